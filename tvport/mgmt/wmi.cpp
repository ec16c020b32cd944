// The WMI provider frame: the registration tables as constant data, the request entry, the
// library's callbacks, data-block sizing, the method tables with their size rules and the
// completion of pended methods. All callbacks run on start-I/O, one request at a time.
#include "tvport/mgmt/wmi.h"

#include "tvport/core/trace.h"

// Standard classes carry the GUIDs published with them; rows 13-18 and 21 are our own.
const GUID TvWmiAdapterGuids[TV_WMI_GUID_ROWS] = {
    {0x27efaba4, 0x362a, 0x4f20, {0x92, 0x0b, 0xed, 0x66, 0xe2, 0x80, 0xfc, 0xf5}},
    {0xf8f3ea26, 0xab2c, 0x4593, {0x8b, 0x84, 0xc5, 0x64, 0x28, 0xe6, 0xbe, 0xdb}},
    {0x61b397fd, 0xf5ae, 0x4950, {0x97, 0x58, 0x0e, 0xe5, 0x98, 0xe3, 0xc6, 0xe6}},
    {0xdf87d4ed, 0x4612, 0x4d12, {0x85, 0xfb, 0x83, 0x57, 0x4e, 0xc3, 0x4b, 0x7c}},
    {0xe693553e, 0xedf6, 0x4d57, {0xbf, 0x08, 0xef, 0xca, 0xae, 0x1a, 0x2e, 0x1c}},
    {0x7a1fc391, 0x5b23, 0x4c19, {0xb0, 0xeb, 0xb1, 0xae, 0xf5, 0x90, 0x50, 0xc3}},
    {0xa251ccb3, 0x5ab0, 0x411b, {0x87, 0x71, 0x54, 0x30, 0xef, 0x53, 0xa2, 0x6c}},
    {0xe9e47403, 0xd1d7, 0x43f8, {0x8e, 0xe3, 0x53, 0xcd, 0xbf, 0xff, 0x56, 0x46}},
    {0x095fbe97, 0x3876, 0x48ef, {0x8a, 0x04, 0x1c, 0x55, 0x93, 0x5d, 0x0d, 0xf5}},
    {0xcfa6ef26, 0x8675, 0x4e27, {0x9a, 0x0b, 0xb4, 0xa8, 0x60, 0xdd, 0xd0, 0xf3}},
    {0xc66015ee, 0x014b, 0x498a, {0x94, 0x51, 0x99, 0xfe, 0xad, 0x0a, 0xb4, 0x51}},
    {0x66902796, 0x54f4, 0x4e24, {0xad, 0x91, 0x0a, 0xb3, 0xb1, 0xad, 0x65, 0xaf}},
    {0x8d49ef4c, 0xc172, 0x45d8, {0xa3, 0x03, 0xc5, 0xfb, 0xc5, 0x60, 0x1f, 0x37}},
    {0x5a7b0d01, 0x6c1e, 0x4e8f, {0x9b, 0x2a, 0x74, 0x76, 0x70, 0x72, 0x6f, 0x0d}},
    {0x5a7b0d01, 0x6c1e, 0x4e8f, {0x9b, 0x2a, 0x74, 0x76, 0x70, 0x72, 0x6f, 0x0e}},
    {0x5a7b0d01, 0x6c1e, 0x4e8f, {0x9b, 0x2a, 0x74, 0x76, 0x70, 0x72, 0x6f, 0x0f}},
    {0x5a7b0d01, 0x6c1e, 0x4e8f, {0x9b, 0x2a, 0x74, 0x76, 0x70, 0x72, 0x6f, 0x10}},
    {0x5a7b0d01, 0x6c1e, 0x4e8f, {0x9b, 0x2a, 0x74, 0x76, 0x70, 0x72, 0x6f, 0x11}},
    {0x5a7b0d01, 0x6c1e, 0x4e8f, {0x9b, 0x2a, 0x74, 0x76, 0x70, 0x72, 0x6f, 0x12}},
    {0x4135419a, 0x2ebe, 0x472b, {0xa8, 0xc8, 0x84, 0x16, 0xca, 0x2a, 0xe1, 0xd8}},
    {0x57d6ff16, 0xdb8a, 0x4205, {0xbd, 0xc0, 0xb6, 0x90, 0xe9, 0xa2, 0xf8, 0x62}},
    {0x5a7b0d01, 0x6c1e, 0x4e8f, {0x9b, 0x2a, 0x74, 0x76, 0x70, 0x72, 0x6f, 0x15}},
};

// The library hands a row's position to the callbacks as GuidIndex, so the order here has to agree
// with the index constants that TvPdoWmiIntGetData switches on.
const GUID TvWmiLunGuids[TV_WMI_LUN_GUID_ROWS] = {
    {0x21763208, 0xfeb5, 0x49bc, {0xa4, 0xe6, 0xf5, 0x6f, 0xdd, 0x8c, 0xcb, 0xd4}},
    {0x684c1fef, 0x3c76, 0x4147, {0xb2, 0x14, 0xe9, 0xaa, 0x06, 0x1a, 0x75, 0x64}},
};

// Each row registers one instance of its class. The builders work out the size of a block at query
// time, so a row carries no size.
#define TV_WMI_ROW(Index, Flags) \
    { &TvWmiAdapterGuids[Index], 1, Flags }
// Row n must point to GUID n, because GuidIndex is the position in this table. Rows marked
// event-only fire events and have no data block to query. Since the caching family uses the front
// part of the table, a new row belongs at the end; inserting one earlier would shift both
// families.
static SCSIWMIGUIDREGINFO TvWmiAdapterRows[TV_WMI_GUID_ROWS] = {
    TV_WMI_ROW(0, 0),
    TV_WMI_ROW(1, 0),
    TV_WMI_ROW(2, 0),
    TV_WMI_ROW(3, 0),
    TV_WMI_ROW(4, 0),
    TV_WMI_ROW(5, 0),
    TV_WMI_ROW(6, 0),
    TV_WMI_ROW(7, WMIREG_FLAG_EVENT_ONLY_GUID),
    TV_WMI_ROW(8, WMIREG_FLAG_EVENT_ONLY_GUID),
    TV_WMI_ROW(9, WMIREG_FLAG_EVENT_ONLY_GUID),
    TV_WMI_ROW(10, WMIREG_FLAG_EVENT_ONLY_GUID),
    TV_WMI_ROW(11, 0),
    TV_WMI_ROW(12, 0),
    TV_WMI_ROW(13, 0),
    TV_WMI_ROW(14, 0),
    TV_WMI_ROW(15, WMIREG_FLAG_EVENT_ONLY_GUID),
    TV_WMI_ROW(16, 0),
    TV_WMI_ROW(17, 0),
    TV_WMI_ROW(18, 0),
    TV_WMI_ROW(19, 0),
    TV_WMI_ROW(20, 0),
    TV_WMI_ROW(21, 0),
};
#undef TV_WMI_ROW

static SCSIWMIGUIDREGINFO TvWmiLunRows[TV_WMI_LUN_GUID_ROWS] = {
    {&TvWmiLunGuids[0], 1, 0},
    {&TvWmiLunGuids[1], 1, 0},
};

// The two set callbacks are declared ahead of their bodies because the library contexts below need
// their addresses.
static UCHAR TvWmiSetDataBlock(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                               ULONG GuidIndex, ULONG InstanceIndex, ULONG BufferSize,
                               PUCHAR Buffer);
static UCHAR TvWmiSetDataItem(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                              ULONG GuidIndex, ULONG InstanceIndex, ULONG DataItemId,
                              ULONG BufferSize, PUCHAR Buffer);

// The caching family registers the first 11 rows of the same table.
static SCSI_WMILIB_CONTEXT TvWmiAdapterContext = {
    TV_WMI_GUID_ROWS,  TvWmiAdapterRows, TvWmiQueryRegInfo,  TvWmiQueryDataBlock,
    TvWmiSetDataBlock, TvWmiSetDataItem, TvWmiExecuteMethod, TvWmiFunctionControl,
};
// Differs from the full context in its row count alone. Rows 0 to 10 are visible, and the library
// finds no match for a GUID further down, so the callbacks are shared without a check of the
// family.
static SCSI_WMILIB_CONTEXT TvWmiCachingContext = {
    TV_WMI_CACHING_GUID_ROWS, TvWmiAdapterRows, TvWmiQueryRegInfo,  TvWmiQueryDataBlock,
    TvWmiSetDataBlock,        TvWmiSetDataItem, TvWmiExecuteMethod, TvWmiFunctionControl,
};
// LUN requests can register and query. The entries for setting data, running methods and switching
// events are null because the LUN classes offer none of these.
static SCSI_WMILIB_CONTEXT TvWmiLunContext = {
    TV_WMI_LUN_GUID_ROWS,
    TvWmiLunRows,
    TvWmiQueryRegInfo,
    TvPdoWmiQueryDataBlock,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Static storage, because TvWmiQueryRegInfo hands out a pointer to it that is used after the
// callback has returned.
static WCHAR TvWmiMofName[] = TV_WMI_MOF_RESOURCE;

// Rounds up to a multiple of 8, for example 19 to 24 and 196 to 200. A sum beyond 32 bits is held
// at 0xFFFFFFF8, the largest multiple of 8 that fits, so a huge total can't turn into a small
// size.
static ULONG TvAlign8(ULONG64 Value) {
    const ULONG64 rounded = (Value + 7) & ~7ull;
    return rounded > 0xFFFFFFF8ull ? 0xFFFFFFF8u : (ULONG)rounded;
}

PSCSI_WMILIB_CONTEXT TvWmiAdapterLibrary(TvDeviceExtension* Adapter) {
    return TvIsCachingFamily(Adapter) ? &TvWmiCachingContext : &TvWmiAdapterContext;
}

// Starts with all events switched off; TvWmiFunctionControl sets a bit when a consumer enables
// that event class.
VOID TvWmiInitialize(TvDeviceExtension* Adapter) {
    Adapter->WmiEventFlags = 0;
}

// Reads the WMI fields from either SRB form, picks a provider and lets the library call back into
// this file. A request that finishes at once is completed here with the size and status from its
// context, and a pended one is left alone. TRUE is returned on every path, since the SRB has been
// taken over even when it was refused.
BOOLEAN TvWmiSrb(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    UCHAR subFunction = 0;
    UCHAR flags = 0;
    PVOID dataPath = nullptr;
    // An extended SRB keeps the WMI fields in a separate extension block, which may be absent; a
    // classic SRB is itself the WMI request block. Both branches fill the same three locals, so
    // the rest does not depend on the form.
    if (((PSCSI_REQUEST_BLOCK)Srb)->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        const SRBEX_DATA_WMI* block = (const SRBEX_DATA_WMI*)TvSrbx(Srb)->ExWmiData;
        if (block == nullptr) {
            SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
            StorPortNotification(RequestComplete, Adapter, Srb);
            return TRUE;
        }
        subFunction = block->WMISubFunction;
        flags = block->WMIFlags;
        dataPath = block->DataPath;
    } else {
        const SCSI_WMI_REQUEST_BLOCK* block = (const SCSI_WMI_REQUEST_BLOCK*)Srb;
        subFunction = block->WMISubFunction;
        flags = block->WMIFlags;
        dataPath = block->DataPath;
    }
    TvWmiRequest* request = TvWmiRequestOf(Srb);
    // The context lives with the SRB and must outlast this call if a method pends. It is cleared
    // first so that no status or size of an earlier use shows through.
    RtlZeroMemory(request, sizeof(*request));
    // The callbacks receive the context and not the SRB. TvWmiQueryInstances and
    // TvWmiFunctionControl get the SRB back from here, so it has to be set before the dispatch.
    request->Context.UserContext = Srb;
    PSCSI_WMILIB_CONTEXT library = nullptr;
    // The flag separates requests to the adapter from requests to a LUN. A null library after this
    // choice means a LUN request on the caching family.
    if ((flags & SRB_WMI_FLAGS_ADAPTER_REQUEST) != 0) {
        library = TvWmiAdapterLibrary(Adapter);
    } else if (!TvIsCachingFamily(Adapter)) {
        library = &TvWmiLunContext;
    }
    if (library == nullptr) {
        // The caching family has no LUN provider: success with no data.
        SrbSetDataTransferLength(Srb, 0);
        SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    } else {
        if (ScsiPortWmiDispatchFunction(library, subFunction, Adapter, &request->Context, dataPath,
                                        SrbGetDataTransferLength(Srb), SrbGetDataBuffer(Srb))) {
            return TRUE;  // pended: its completion routine finishes it
        }
        // Size and status are read from the context that the callbacks filled in, and are put into
        // the SRB before the completion below. After that notification the SRB belongs to the port
        // driver again and must not be touched.
        SrbSetDataTransferLength(Srb, ScsiPortWmiGetReturnSize(&request->Context));
        SrbSetSrbStatus(Srb, ScsiPortWmiGetReturnStatus(&request->Context));
    }
    StorPortNotification(RequestComplete, Adapter, Srb);
    return TRUE;
}

// Puts the outcome of a request into its context and copies the result to the SRB. It does not
// notify the port driver, so the code that finishes a pended method still has to complete the SRB.
// A pending status changes nothing, which allows a handler to pass its status through
// unconditionally.
VOID TvCompleteWmiRequest(TvDeviceExtension* Adapter, PVOID Srb, PVOID RequestContext,
                          UCHAR SrbStatus, ULONG Size) {
    UNREFERENCED_PARAMETER(Adapter);
    if (SrbStatus == SRB_STATUS_PENDING) {
        return;
    }
    // A completion path that has just the SRB may pass NULL; the context set up by TvWmiSrb is
    // then found through the SRB.
    PSCSIWMI_REQUEST_CONTEXT context = RequestContext != nullptr
                                           ? (PSCSIWMI_REQUEST_CONTEXT)RequestContext
                                           : &TvWmiRequestOf(Srb)->Context;
    // Must come first: the two getters below return what this call has stored in the context.
    ScsiPortWmiPostProcess(context, SrbStatus, Size);
    SrbSetSrbStatus(Srb, ScsiPortWmiGetReturnStatus(context));
    SrbSetDataTransferLength(Srb, ScsiPortWmiGetReturnSize(context));
}

// Supplies the name of the MOF resource, which describes the classes; the registry path is left as
// the library set it.
UCHAR TvWmiQueryRegInfo(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                        PUNICODE_STRING* RegistryPath, PWCHAR* MofResourceName) {
    UNREFERENCED_PARAMETER(DeviceContext);
    UNREFERENCED_PARAMETER(RequestContext);
    UNREFERENCED_PARAMETER(RegistryPath);
    *MofResourceName = TvWmiMofName;
    return TRUE;
}

// Contract of a block builder: Size holds the room on entry and the bytes used on return. If the
// room is too small, the builder stores the needed size, returns SRB_STATUS_DATA_OVERRUN and
// leaves Buffer alone. That last rule matters because the sizing pass calls it with size 0 and a
// null Buffer.
typedef UCHAR TV_WMI_BUILDER(TvDeviceExtension* Adapter, ULONG GuidIndex, PVOID Srb,
                             ULONG InstanceIndex, PULONG Size, PUCHAR Buffer);

// Instance count 1 builds in place; any other count sizes every instance first (each on the
// 8-byte boundary after the one before) and builds only when the buffer holds them all.
static UCHAR TvWmiQueryInstances(TvDeviceExtension* Adapter,
                                 PSCSIWMI_REQUEST_CONTEXT RequestContext, ULONG GuidIndex,
                                 ULONG InstanceIndex, ULONG InstanceCount,
                                 PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer,
                                 TV_WMI_BUILDER* Build) {
    PVOID srb = RequestContext->UserContext;
    if (InstanceCount == 1) {
        ULONG size = BufferAvail;
        const UCHAR status = Build(Adapter, GuidIndex, srb, InstanceIndex, &size, Buffer);
        // On an overrun the size is what would be needed and not the length of a built instance,
        // so it goes into the answer but not into the length array.
        if (status != SRB_STATUS_DATA_OVERRUN && InstanceLengthArray != nullptr) {
            InstanceLengthArray[0] = size;
        }
        return TvWmiAnswer(RequestContext, status, size);
    }
    // Without instances there is nothing to build. The answer is an error if a length array was
    // given and an overrun of size 0 if not.
    if (InstanceCount == 0) {
        return TvWmiAnswer(
            RequestContext,
            InstanceLengthArray != nullptr ? SRB_STATUS_ERROR : SRB_STATUS_DATA_OVERRUN, 0);
    }
    // Summed in 64 bits, so many instances can't wrap the total and slip past the comparison with
    // BufferAvail.
    ULONG64 total = 0;
    for (ULONG i = 0; i < InstanceCount; i++) {
        ULONG size = 0;
        // The status is ignored in this pass, as an overrun is the normal answer to size 0. A
        // builder that fails reports size 0 here, and its error comes out in the second pass.
        Build(Adapter, GuidIndex, srb, InstanceIndex + i, &size, nullptr);
        // Every instance counts with its padding, the last one included: two blocks of 196 bytes
        // take 200 each, 400 in all. The length array keeps the unpadded 196.
        total += TvAlign8(size);
        if (InstanceLengthArray != nullptr) {
            InstanceLengthArray[i] = size;
        }
    }
    // Without a length array the sizes have nowhere to go, so the request is treated like one with
    // too small a buffer. The answer carries the total, which lets the caller come back with
    // enough room.
    if (InstanceLengthArray == nullptr || BufferAvail < total) {
        return TvWmiAnswer(RequestContext, SRB_STATUS_DATA_OVERRUN, TvAlign8(total));
    }
    UCHAR status = SRB_STATUS_SUCCESS;
    ULONG offset = 0;
    for (ULONG i = 0; i < InstanceCount && status == SRB_STATUS_SUCCESS; i++) {
        // The room given to the builder is the size it asked for in the first pass. If it now
        // needed more, it would report an overrun and the loop would stop instead of running into
        // the next instance.
        ULONG size = InstanceLengthArray[i];
        status = Build(Adapter, GuidIndex, srb, InstanceIndex + i, &size, Buffer + offset);
        offset += TvAlign8(size);
    }
    return TvWmiAnswer(RequestContext, status, offset);
}

// DeviceContext is the adapter that TvWmiSrb passed to the dispatch. TvWmiIntGetData already has
// the builder signature and is passed directly.
UCHAR TvWmiQueryDataBlock(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                          ULONG GuidIndex, ULONG InstanceIndex, ULONG InstanceCount,
                          PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer) {
    return TvWmiQueryInstances((TvDeviceExtension*)DeviceContext, RequestContext, GuidIndex,
                               InstanceIndex, InstanceCount, InstanceLengthArray, BufferAvail,
                               Buffer, TvWmiIntGetData);
}

// Drops the instance index so that the LUN builder fits the common signature; each LUN class
// registers a single instance.
static UCHAR TvPdoBuild(TvDeviceExtension* Adapter, ULONG GuidIndex, PVOID Srb, ULONG InstanceIndex,
                        PULONG Size, PUCHAR Buffer) {
    UNREFERENCED_PARAMETER(InstanceIndex);
    return TvPdoWmiIntGetData(Adapter, GuidIndex, Srb, Size, Buffer);
}

UCHAR TvPdoWmiQueryDataBlock(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                             ULONG GuidIndex, ULONG InstanceIndex, ULONG InstanceCount,
                             PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer) {
    return TvWmiQueryInstances((TvDeviceExtension*)DeviceContext, RequestContext, GuidIndex,
                               InstanceIndex, InstanceCount, InstanceLengthArray, BufferAvail,
                               Buffer, TvPdoBuild);
}

// A data block whose builder is not built yet (the HBA attribute, statistics and NPIV
// attribute issues replace it): an error with no data.
static UCHAR TvWmiBlockNotBuilt(TvDeviceExtension* Adapter, PCSTR Name, PULONG Size) {
    TvNotBuilt(Adapter, Name);
    *Size = 0;
    return SRB_STATUS_ERROR;
}

// Size of a block that grows by Each bytes per port in use past the second.
static ULONG TvWmiPortSized(TvDeviceExtension* Adapter, ULONG Base, ULONG Each) {
    const ULONG ports = Adapter->VpCount;
    return ports < 2 ? Base : Base + Each * (ports - 2);
}

// First finds the size of the block, then checks the room, and touches Buffer after that. This
// order is what makes the function usable for the sizing pass of TvWmiQueryInstances.
UCHAR TvWmiIntGetData(TvDeviceExtension* Adapter, ULONG GuidIndex, PVOID Srb, ULONG InstanceIndex,
                      PULONG Size, PUCHAR Buffer) {
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(InstanceIndex);
    ULONG needed = 0;
    PCSTR builder = nullptr;
    switch (GuidIndex) {
        case MSFC_HBA_STATISTICS_GUID_INDEX:
            needed = 136;
            builder = "TvWmiHbaGetPortStatistics";
            break;
        // The two attribute blocks return before the size check, so a query for them gets the
        // error at once and never an overrun with a needed size.
        case MSFC_HBA_ADAPTER_ATTRIBUTES_GUID_INDEX:
            return TvWmiBlockNotBuilt(Adapter, "TvWmiHbaGetAdapterAttributes", Size);
        case MSFC_HBA_PORT_ATTRIBUTES_GUID_INDEX:
            return TvWmiBlockNotBuilt(Adapter, "TvWmiHbaGetAdapterPortAttributes", Size);
        case MSFC_NPIV_FIBRE_PORT_ATTR_GUID_INDEX:
            needed = TvWmiPortSized(Adapter, 196, 176);
            builder = "TvWmiNPIVGetPrimaryPortAttributes";
            break;
        case TV_NPIV_FIBRE_PORT_ATTR_GUID_INDEX:
            needed = TvWmiPortSized(Adapter, 536, 240);
            builder = "TvWmiGetPrimaryPortAttributes";
            break;
        case TV_NPIV_FIBRE_PORT_ATTR_V2_GUID_INDEX:
            needed = TvWmiPortSized(Adapter, 560, 248);
            builder = "TvWmiGetPrimaryPortAttributesV2";
            break;
        case MSFC_NPIV_CAPABILITIES_GUID_INDEX:
        case MSFC_HBA_ADAPTER_METHODS_GUID_INDEX:
        case MSFC_HBA_PORT_METHODS_GUID_INDEX:
        case MSFC_HBA_FCP_METHODS_GUID_INDEX:
        case MSFC_HBA_EVENT_METHODS_GUID_INDEX:
        case MSFC_NPIV_FIBRE_PORT_METHOD_GUID_INDEX:
        case TV_NPIV_FIBRE_PORT_METHOD_GUID_INDEX:
        case TV_QUEUE_MGMT_METHOD_GUID_INDEX:
        case TAVRINFC_INTERNAL_METHODS_GUID_INDEX:
        case MSFC_NPIV_FIBRE_PORT_METHOD_EX_GUID_INDEX:
        case TAVRINFC_DRIVER_DUMP_GUID_INDEX:
            // The classes grouped here share a block of 4 bytes and name no builder, so they are
            // answered at the end of this function.
            needed = 4;
            break;
        // The event classes have no case above and end up here too, as they carry no data that
        // could be queried.
        default:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvWmiIntGetData: Invalid GuidIndex 0x%x\n", GuidIndex);
            *Size = 0;
            return SRB_STATUS_ERROR;
    }
    if (*Size < needed) {
        *Size = needed;
        return SRB_STATUS_DATA_OVERRUN;
    }
    // Reached when the room is large enough. A caller with too little room has already been told
    // the real size, and the error follows when it returns with a bigger buffer.
    if (builder != nullptr) {
        return TvWmiBlockNotBuilt(Adapter, builder, Size);
    }
    // The one 4-byte block with content: the first two bytes stay 0 and the second two hold half
    // of MaxVp, so a MaxVp of 254 is reported as 127.
    if (GuidIndex == MSFC_NPIV_CAPABILITIES_GUID_INDEX) {
        RtlZeroMemory(Buffer, 4);
        *(PUSHORT)(Buffer + 2) = (USHORT)(Adapter->MaxVp / 2);
    }
    *Size = 4;  // a method-only class: an empty instance
    return SRB_STATUS_SUCCESS;
}

// The LUN counterpart of TvWmiIntGetData, with the same order of size, room and build. Both blocks
// have a fixed size that does not depend on the ports in use, and each names a builder, so no path
// returns success.
UCHAR TvPdoWmiIntGetData(TvDeviceExtension* Adapter, ULONG GuidIndex, PVOID Srb, PULONG Size,
                         PUCHAR Buffer) {
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Buffer);
    ULONG needed = 0;
    PCSTR builder = nullptr;
    switch (GuidIndex) {
        case MSFC_NPIV_LUN_MAP_INFO_GUID_INDEX:
            needed = 19;
            builder = "TvWmiNPIVGetLUNMappingInformation";
            break;
        case MSFC_NPIV_LUN_MAP_INFO_EX_GUID_INDEX:
            needed = 20;
            builder = "TvWmiNPIVGetLUNMappingInformationEx";
            break;
        default:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvPdoWmiIntGetData: Invalid GuidIndex 0x%x\n",
                    GuidIndex);
            *Size = 0;
            return SRB_STATUS_ERROR;
    }
    // In a query for several instances, 19 is rounded up to 24 and 20 also to 24, so the padding
    // hides the difference between the two blocks; the length array still shows it.
    if (*Size < needed) {
        *Size = needed;
        return SRB_STATUS_DATA_OVERRUN;
    }
    return TvWmiBlockNotBuilt(Adapter, builder, Size);
}

// No class can be written, so the index is traced and refused whatever it is. The refusal is
// recorded through the context, from where TvWmiSrb takes it.
static UCHAR TvWmiSetDataBlock(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                               ULONG GuidIndex, ULONG InstanceIndex, ULONG BufferSize,
                               PUCHAR Buffer) {
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(BufferSize);
    UNREFERENCED_PARAMETER(Buffer);
    TvDebug(TV_DBG_ALWAYS, (TvDeviceExtension*)DeviceContext,
            "TvWmiSetDataBlock: Invalid GuidIndex 0x%x\n", GuidIndex);
    return TvWmiAnswer(RequestContext, SRB_STATUS_ERROR, 0);
}

// Single items are refused in the same way as whole blocks, so a change to a data block has no
// effect by either route.
static UCHAR TvWmiSetDataItem(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                              ULONG GuidIndex, ULONG InstanceIndex, ULONG DataItemId,
                              ULONG BufferSize, PUCHAR Buffer) {
    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(DataItemId);
    UNREFERENCED_PARAMETER(BufferSize);
    UNREFERENCED_PARAMETER(Buffer);
    TvDebug(TV_DBG_ALWAYS, (TvDeviceExtension*)DeviceContext,
            "TvWmiSetDataItem: Invalid GuidIndex 0x%x\n", GuidIndex);
    return TvWmiAnswer(RequestContext, SRB_STATUS_ERROR, 0);
}

// Switches one event class on or off in WmiEventFlags. The flags hold one bit per class and no
// count, so enabling twice and disabling once leaves the event off.
UCHAR TvWmiFunctionControl(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                           ULONG GuidIndex, SCSIWMI_ENABLE_DISABLE_CONTROL Function,
                           BOOLEAN Enable) {
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceContext;
    // Zero stands for a GUID that is not an event class; it makes the test below fail and leaves
    // the flags untouched.
    ULONG bit = 0;
    switch (GuidIndex) {
        case MSFC_ADAPTER_EVENT_GUID_INDEX:
            bit = TV_WMI_EVENT_ADAPTER;
            break;
        case MSFC_PORT_EVENT_GUID_INDEX:
            bit = TV_WMI_EVENT_PORT;
            break;
        case MSFC_TARGET_EVENT_GUID_INDEX:
            bit = TV_WMI_EVENT_TARGET;
            break;
        case MSFC_LINK_EVENT_GUID_INDEX:
            bit = TV_WMI_EVENT_LINK;
            break;
        case TV_EVENT_GUID_INDEX:
            bit = TV_WMI_EVENT_TV;
            break;
        default:
            break;
    }
    UCHAR status = SRB_STATUS_ERROR;
    // Both conditions are needed: a request to enable data collection is an error even for an
    // event GUID, and event control is an error for a data class.
    if (Function == ScsiWmiEventControl && bit != 0) {
        if (Enable) {
            adapter->WmiEventFlags |= bit;
        } else {
            adapter->WmiEventFlags &= ~bit;
        }
        status = SRB_STATUS_SUCCESS;
    }
    // Stores the status with size 0 in the context and the SRB, using the SRB that TvWmiSrb left
    // in UserContext. When the dispatch returns as not pended, TvWmiSrb reads the same values and
    // completes the request, so no notification may be sent from here.
    TvCompleteWmiRequest(adapter, RequestContext->UserContext, RequestContext, status, 0);
    return status;
}
