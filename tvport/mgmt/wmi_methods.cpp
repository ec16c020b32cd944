// WMI method dispatch: every method row with its minimum input and output sizes as data, the
// handlers built so far, and the small helpers the methods share. Start-I/O context.
#include "tvport/mgmt/ioctl.h"
#include "tvport/mgmt/wmi.h"

#include "tvport/core/mailbox.h"
#include "tvport/core/trace.h"
#include "tvport/discovery/devdb.h"

// How a row's minimum output is found.
enum TvWmiOutRule : UCHAR {
    TvOutFixed,       // MinOut (the size reported, Needed, when that differs)
    // Both sizes are picked at run time by adapter family, so rows with this rule leave MinOut at
    // 0 and TvWmiMinOut supplies the number.
    TvOutCtPassThru,  // 4124, or 4108 for the caching family
    TvOutQueues,      // 104 + 80 per queue descriptor past the first
    TvOutTraceRing,   // 16 + 4 per ring dword
    TvOutExtTrace,    // 72 + the selected firmware trace buffer
};

// Row flags.
#define TV_WMF_QUIET 0x01    // not served, answered without a debug line
// These rows also set MinIn to at least 28, so the byte being compared is known to exist by the
// time it is read.
#define TV_WMF_OPCODE 0x02   // the input's first byte must be OpCode (after the size checks)
#define TV_WMF_EXTRACE 0x04  // CommandCode at 0 selects the trace buffer (1 or 3)

// One row describes one method, keyed by GuidIndex and MethodId together. TvWmiExecuteMethod
// applies the fields in a fixed order: MinIn, the trace selector, the minimum output, then OpCode,
// and only after these does it look at Handler.
struct TvWmiMethodRow {
    UCHAR GuidIndex;
    UCHAR MethodId;
    UCHAR Flags;
    TvWmiOutRule OutRule;
    ULONG MinIn;
    ULONG MinOut;
    // Separates the size tested from the size reported. The report-LUNs row tests 269 but reports
    // 2069: a 268-byte output buffer is refused with 2069 as the size needed, while a 300-byte one
    // passes the check.
    ULONG Needed;  // 0: MinOut
    UCHAR OpCode;
    TV_WMI_METHOD* Handler;  // null: not served, or not built when Name is set
    PCSTR Name;
};

// Serves a method that returns no data: success with a size of zero is the whole answer. Buffer is
// never touched, which fits a row whose minimum sizes are both 0.
static UCHAR TvWmiRefreshInformation(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer,
                                     PULONG Size) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Buffer);
    *Size = 0;
    return SRB_STATUS_SUCCESS;
}

// A method with a name but no handler. It still goes through the size checks, so a caller with
// short buffers gets the size answer before the not-built one.
#define TV_M(Row, Method, MinIn, MinOut, Name) \
    { Row, Method, 0, TvOutFixed, MinIn, MinOut, 0, 0, nullptr, Name }
// The name is the handler's identifier turned into a string, so the two can't drift apart.
#define TV_H(Row, Method, MinIn, MinOut, Handler) \
    { Row, Method, 0, TvOutFixed, MinIn, MinOut, 0, 0, Handler, #Handler }
// Leaving both Handler and Name null is what marks the method as not served; the flag only
// suppresses the debug line. The caller gets SRB_STATUS_ERROR either way.
#define TV_QUIET(Row, Method) \
    { Row, Method, TV_WMF_QUIET, TvOutFixed, 0, 0, 0, 0, nullptr, nullptr }
// Row order carries no meaning, because the lookup scans the whole table. Each GuidIndex and
// MethodId pair must stay unique: the scan doesn't stop at a match, so a later duplicate would
// silently replace the earlier row.
static const TvWmiMethodRow TvWmiMethods[] = {
    // MSFC_HBAAdapterMethods
    TV_M(3, 1, 8, 124, "GetDiscoveredPortAttributes"),
    TV_M(3, 2, 8, 124, "GetPortAttributesByWWN"),
    {3, 3, 0, TvOutFixed, 0, 0, 0, 0, TvWmiRefreshInformation, "RefreshInformation"},
    {3, 4, 0, TvOutCtPassThru, 16, 0, 0, 0, nullptr, "TvWmiHbaSendCTPassThru"},
    TV_M(3, 5, 12, 84, "TvWMISendRNID"),
    TV_M(3, 6, 24, 16, "TvWMISendRNIDV2"),
    TV_M(3, 7, 0, 64, "TvWMIGetRNIDMgmtInfo"),
    TV_M(3, 8, 56, 4, "TvWMISetRNIDMgmtInfo"),
    TV_M(3, 9, 24, 4120, "TvWMISendRPL"),
    TV_M(3, 10, 32, 76, "TvWMISendRPS"),
    TV_M(3, 11, 20, 16, "TvWMISendSRL"),
    TV_M(3, 12, 18, 16, "TvWMISendLIRR"),
    TV_M(3, 13, 9, 48, "TvWMIGetFC4Statistics"),
    {3, 14, 0, TvOutFixed, 0, 0, 0, 0, nullptr, nullptr},
    {3, 15, TV_WMF_OPCODE, TvOutFixed, 32, 269, 0, 0x12, nullptr, "TvWmiHbaSendScsiInquiry"},
    {3, 16, TV_WMF_OPCODE, TvOutFixed, 40, 21, 0, 0x25, nullptr, "TvWmiHbaSendReadCapacity"},
    {3, 17, TV_WMF_OPCODE, TvOutFixed, 28, 269, 2069, 0xA0, nullptr, "TvWmiSendScsiReportLuns"},
    TV_M(3, 18, 0, 28, "TvWmiGetEventBuffer"),
    TV_M(3, 19, 16, 40, "TvWMISendRLS"),
    // MSFC_HBAPortMethods, MSFC_HBAFCPInfo
    TV_M(4, 1, 0, 0, "ResetStatistics"),
    TV_M(5, 1, 12, 0, "TvWMIGetTargetMapping"),
    TV_QUIET(5, 2),
    TV_QUIET(5, 3),
    TV_QUIET(5, 4),
    TV_QUIET(5, 5),
    TV_QUIET(5, 6),
    TV_QUIET(5, 7),
    TV_QUIET(5, 8),
    // MSFC_EventControl
    TV_QUIET(6, 10),
    TV_QUIET(6, 11),
    TV_M(6, 20, 8, 4, "TvWMIEnablePortEventNotification"),
    TV_M(6, 21, 8, 4, "TvWMIDisablePortEventNotification"),
    TV_M(6, 30, 0, 4, "TvWMIEnableLinkEventNotification"),
    TV_M(6, 31, 0, 4, "TvWMIDisableLinkEventNotification"),
    // The virtual-port methods
    TV_M(12, 1, 32, 4, "TvWmiMSFCCreateVP"),
    TV_M(12, 2, 8, 4, "TvWMIMSFCRemoveVP"),
    TV_M(19, 3, 160, 4, "TvWmiMSFCCreateVPEx"),
    TV_M(19, 5, 8, 4, "TvWMIMSFCRemoveVPEx"),
    TV_M(19, 6, 8, 4, "TvWMIMSFCRescanVPEx"),
    TV_M(14, 1, 160, 4, "TvWmiCreateVP"),
    TV_M(14, 2, 160, 4, "TvWMIModifyVP"),
    TV_M(14, 3, 8, 4, "TvWMIRemoveVP"),
    TV_M(14, 4, 0, 8, "TvWMIGetVSANFeautureList"),
    TV_M(14, 5, 0, 516, "TvWMIGetVFIDBitMap"),
    // TV_QueueMgmtMethods
    {16, 1, 0, TvOutQueues, 0, 0, 0, 0, TvWmiGetQueueStatistics, "TvWmiGetQueueStatistics"},
    // TavrinFC_InternalMethods
    TV_M(18, 1, 0, 1572904, "TvWmiGetFDData"),
    TV_H(18, 2, 0, 262156, TvWmiGetData),
    {18, 3, 0, TvOutTraceRing, 0, 0, 0, 0, TvWmiGetTraceBuffer, "TvWmiGetTraceBuffer"},
    TV_H(18, 4, 0, 40, TvWmiGetTraceBufferInitParams),
    TV_H(18, 5, 0, 0, TvWmiForceFwDump),
    {18, 6, TV_WMF_EXTRACE, TvOutExtTrace, 4, 0, 0, 0, TvWmiGetExtFwTrace, "TvWmiGetExtFwTrace"},
    TV_H(18, 7, 0, 24, TvWmiGetTraceBufferInfo),
    TV_H(18, 8, 0, 63516, TvWmiGetTraceBufferChunks),
    TV_H(18, 9, 0, 20, TvWmiGetTraceStreamInfo),
    TV_H(18, 10, 0, 63508, TvWmiGetTraceStream),
    // TavrinFC_Driver_Dump
    TV_M(21, 1, 0, 80, "TvWmiGetDumpTableInfo"),
    TV_M(21, 2, 4, 20, "TvWmiRequestObject"),
    TV_M(21, 3, 0, 63520, "TvWmiGetObjectPieces"),
    TV_M(21, 8, 0, 20, "TvWmiForceFWMiniDump"),
    TV_H(21, 9, 0, 20, TvWmiClearFWMiniDump),
};
#undef TV_M
#undef TV_H
#undef TV_QUIET

// The rows that have methods, with the name their invalid-method line gives (null: no line).
struct TvWmiMethodGuid {
    UCHAR GuidIndex;
    // Passed to TvDebug for the invalid-method line alone; an unknown GuidIndex is logged at
    // TV_DBG_ALWAYS instead.
    USHORT DebugLevel;
    PCSTR IndexName;
};
// A GuidIndex used in TvWmiMethods must also appear here. The dispatcher consults this table first
// and rejects an index it can't find, so method rows added under a new index would otherwise be
// unreachable.
static const TvWmiMethodGuid TvWmiMethodGuids[] = {
    {3, TV_DBG_ALWAYS, "MSFC_HBA_ADAPTER_METHODS_GUID_INDEX"},
    {4, TV_DBG_ALWAYS, "MSFC_HBA_PORT_METHODS_GUID_INDEX"},
    {5, TV_DBG_ALWAYS, "MSFC_HBA_FCP_METHODS_GUID_INDEX"},
    {6, TV_DBG_ALWAYS, "MSFC_HBA_EVENT_METHODS_GUID_INDEX"},
    {12, TV_DBG_ALWAYS, "MSFC_NPIV_FIBRE_PORT_METHOD_GUID_INDEX"},
    {14, TV_DBG_STARTUP, "TV_NPIV_FIBRE_PORT_METHOD_GUID_INDEX"},
    {16, TV_DBG_ALWAYS, "TV_QUEUE_MGMT_METHOD_GUID_INDEX"},
    {18, TV_DBG_ALWAYS, "TAVRINFC_INTERNAL_METHODS_GUID_INDEX"},
    {19, TV_DBG_ALWAYS, "MSFC_NPIV_FIBRE_PORT_METHOD_EX_GUID_INDEX"},
    {21, TV_DBG_ALWAYS, nullptr},
};

// Gives the smallest output buffer the row accepts. Buffer is read only under TvOutExtTrace, so
// the caller must already have checked that four input bytes are present and that they hold an
// accepted trace code.
static ULONG TvWmiMinOut(TvDeviceExtension* Adapter, const TvWmiMethodRow* Row,
                         const UCHAR* Buffer) {
    switch (Row->OutRule) {
        case TvOutCtPassThru:
            return TvIsCachingFamily(Adapter) ? 4108 : 4124;
        case TvOutQueues: {
            // The fixed 104 bytes already include one descriptor: three queues need 104 + 80 * 2 =
            // 264. With zero queues the guard keeps the unsigned subtraction from wrapping, and
            // the minimum stays 104.
            const ULONG queues = Adapter->NumQueueDescriptors;
            return 104 + 80 * (queues != 0 ? queues - 1 : 0);
        }
        case TvOutTraceRing:
            // With no separate ring allocated, the size falls back to the inline dword count. A
            // ring of 1024 dwords would need 16 + 4 * 1024 = 4112 bytes.
            return 16 + 4 * (Adapter->TraceRing != nullptr ? Adapter->TraceRingDwords
                                                           : TV_TRACE_INLINE_DWORDS);
        case TvOutExtTrace:
            return 72 + TvWmiExtTraceBytes(Adapter, FcReadLe32(Buffer));
        default:
            return Row->MinOut;
    }
}

// Finds the row for the method, checks the buffers against it, then runs its handler. Each outcome
// except a pending one is answered through TvWmiAnswer, whose last argument is the size to report.
// The order of the checks matters, since later ones read input bytes that earlier ones proved
// present.
UCHAR TvWmiExecuteMethod(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                         ULONG GuidIndex, ULONG InstanceIndex, ULONG MethodId, ULONG InBufferSize,
                         ULONG OutBufferSize, PUCHAR Buffer) {
    UNREFERENCED_PARAMETER(InstanceIndex);
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceContext;
    PVOID srb = RequestContext->UserContext;
    TvWmiRequest* request = TvWmiRequestOf(srb);
    request->MethodBuffer = Buffer;
    // InSize is 16 bits wide, so larger inputs are clamped: 0x12345 is stored as 0xFFFF, where a
    // plain cast would leave 0x2345. The MinIn check below uses the full InBufferSize, not this
    // copy.
    request->InSize = (USHORT)(InBufferSize > 0xFFFF ? 0xFFFF : InBufferSize);
    request->OutSize = OutBufferSize;

    const TvWmiMethodGuid* guid = nullptr;
    for (const TvWmiMethodGuid& g : TvWmiMethodGuids) {
        if (g.GuidIndex == GuidIndex) {
            guid = &g;
        }
    }
    if (guid == nullptr) {
        TvDebug(TV_DBG_ALWAYS, adapter, "TvWmiExecuteMethod: Invalid GuidIndex 0x%x\n", GuidIndex);
        return TvWmiAnswer(RequestContext, SRB_STATUS_ERROR, 0);
    }
    const TvWmiMethodRow* row = nullptr;
    for (const TvWmiMethodRow& r : TvWmiMethods) {
        // The row's UCHAR fields are widened for the comparison, so a MethodId of 0x101 doesn't
        // match method 1.
        if (r.GuidIndex == GuidIndex && r.MethodId == MethodId) {
            row = &r;
        }
    }
    // A missing row and a row without handler and name end the same way. A row that has only a
    // name passes on to the buffer checks.
    if (row == nullptr || (row->Handler == nullptr && row->Name == nullptr)) {
        if (guid->IndexName != nullptr && (row == nullptr || (row->Flags & TV_WMF_QUIET) == 0)) {
            TvDebug(guid->DebugLevel, adapter, "TvWmiExecuteMethod: %s invalid MethodId 0x%x\n",
                    guid->IndexName, MethodId);
        }
        return TvWmiAnswer(RequestContext, SRB_STATUS_ERROR, 0);
    }
    // Must come before anything dereferences Buffer. A short input is a plain error with size 0,
    // unlike a short output, which reports the size needed.
    if (InBufferSize < row->MinIn) {
        return TvWmiAnswer(RequestContext, SRB_STATUS_ERROR, 0);
    }
    // The code picks which trace buffer TvWmiMinOut measures, so other values have to be refused
    // before the minimum is computed. The row's MinIn of 4 covers this read.
    if ((row->Flags & TV_WMF_EXTRACE) != 0) {
        const ULONG code = *(const ULONG*)Buffer;
        if (code != 1 && code != 3) {
            return TvWmiAnswer(RequestContext, SRB_STATUS_ERROR, 0);
        }
    }
    const ULONG minOut = TvWmiMinOut(adapter, row, Buffer);
    // The overrun status with a nonzero size tells the caller how large a buffer to retry with.
    // Needed takes precedence over the computed minimum when the row sets it.
    if (OutBufferSize < minOut) {
        return TvWmiAnswer(RequestContext, SRB_STATUS_DATA_OVERRUN,
                           row->Needed != 0 ? row->Needed : minOut);
    }
    // Comes after the output check, so a request with both a wrong opcode and a short output
    // buffer is answered with the overrun.
    if ((row->Flags & TV_WMF_OPCODE) != 0 && Buffer[0] != row->OpCode) {
        return TvWmiAnswer(RequestContext, SRB_STATUS_INVALID_REQUEST, 0);
    }
    if (row->Handler == nullptr) {
        // Its issue replaces the entry with the handler.
        TvNotBuilt(adapter, row->Name);
        return TvWmiAnswer(RequestContext, SRB_STATUS_ERROR, 0);
    }
    // Carries the size both ways: the handler receives the output buffer's capacity and leaves the
    // number of bytes to report.
    ULONG size = OutBufferSize;
    const UCHAR status = row->Handler(adapter, srb, Buffer, &size);
    // No answer is posted for a pending request, and size is a local that ends with this call. A
    // handler that returns pending must therefore not keep the Size pointer for later use.
    if (status == SRB_STATUS_PENDING) {
        TvDebug(TV_DBG_FLOW, adapter, "TvWmiExecuteMethod: Request is pending \n");
        return SRB_STATUS_PENDING;
    }
    TvDebug(
        TV_DBG_STARTUP, adapter,
        "TvWmiExecuteMethod: calling ScsiPortWmiPostProcess with status %02x sizeNeeded %08x \n",
        status, size);
    return TvWmiAnswer(RequestContext, status, size);
}

// Clears just the TV_FWD_DONE bit, leaving the other bits of FwDumpFlag as they were, and stores a
// zero status in the first dword. The row's MinOut of 20 guarantees room for that write, and the
// reported 20 bytes equal the five uint32 outputs the MOF declares for this method.
UCHAR TvWmiClearFWMiniDump(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    Adapter->FwDumpFlag &= (USHORT)~TV_FWD_DONE;
    *(PULONG)Buffer = 0;
    *Size = 20;
    return SRB_STATUS_SUCCESS;
}

// The AL_PA values of NL_Ports in ascending order, then two zero bytes.
static const UCHAR TvAlpaTable[128] = {
    0x01, 0x02, 0x04, 0x08, 0x0F, 0x10, 0x17, 0x18, 0x1B, 0x1D, 0x1E, 0x1F, 0x23, 0x25, 0x26, 0x27,
    0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x39, 0x3A, 0x3C, 0x43,
    0x45, 0x46, 0x47, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x59,
    0x5A, 0x5C, 0x63, 0x65, 0x66, 0x67, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x71, 0x72, 0x73, 0x74,
    0x75, 0x76, 0x79, 0x7A, 0x7C, 0x80, 0x81, 0x82, 0x84, 0x88, 0x8F, 0x90, 0x97, 0x98, 0x9B, 0x9D,
    0x9E, 0x9F, 0xA3, 0xA5, 0xA6, 0xA7, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xB1, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB9, 0xBA, 0xBC, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xD1,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD9, 0xDA, 0xDC, 0xE0, 0xE1, 0xE2, 0xE4, 0xE8, 0xEF, 0x00, 0x00,
};

// Tells whether Value occurs in TvAlpaTable between First and Last, both inclusive. It reports
// presence only, not the position found. The search depends on the table staying in ascending
// order.
BOOLEAN TvBinarySearchAlpa(TvDeviceExtension* Adapter, UCHAR Value, ULONG First, ULONG Last) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvBinarySearchAlpa: value %x first %d last %d\n", Value, First,
            Last);
    // Index 125 is the last usable entry; the two zero bytes after it would break the ascending
    // order. Comparing with both ends of the range rejects outside values without searching.
    if (First > Last || Last >= 126 || Value < TvAlpaTable[First] || Value > TvAlpaTable[Last]) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvBinarySearchAlpa: Value not found %d \n", Value);
        return FALSE;
    }
    LONG first = (LONG)First;
    LONG last = (LONG)Last;
    // Tracing 0x03 over indexes 0 to 3: middle 1 holds 0x02, so first becomes 2; middle 2 holds
    // 0x04, so last becomes 1 and the loop ends with last below first.
    while (first < last) {
        const LONG middle = (first + last) / 2;
        if (TvAlpaTable[middle] == Value) {
            TvDebug(TV_DBG_FLOW, Adapter, "TvBinarySearchAlpa: Value found %d \n", Value);
            return TRUE;
        }
        if (Value > TvAlpaTable[middle]) {
            first = middle + 1;
        } else {
            last = middle - 1;
        }
    }
    // The loop stops without testing the entry where first and last meet. For 0x08 over indexes 0
    // to 3, first moves to 2 and then 3, and only this comparison finds it.
    const BOOLEAN found = last >= 0 && TvAlpaTable[last] == Value;
    if (found) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvBinarySearchAlpa: Value found %d \n", Value);
    } else {
        TvDebug(TV_DBG_FLOW, Adapter, "TvBinarySearchAlpa: Value not found %d \n", Value);
    }
    return found;
}

// Looks up the device attached to the request by its eight-byte port name and yields the index of
// the first matching slot. A null Extension or Device counts as not found, and Index then holds
// TV_DB_NONE, so it is set on each path.
BOOLEAN TvWmiFindDeviceByPortName(TvDeviceExtension* Adapter, TvSrbExtension* Extension,
                                  PUSHORT Index) {
    *Index = TV_DB_NONE;
    const TvDeviceDataEntry* wanted =
        Extension != nullptr ? (const TvDeviceDataEntry*)Extension->Device : nullptr;
    if (wanted != nullptr) {
        const ULONG slots = TvPhysicalSlots(Adapter);
        for (ULONG i = 0; i < slots; i++) {
            // RtlCompareMemory returns the number of bytes that match, so equality is 8 here, not
            // 0 as with memcmp.
            if (RtlCompareMemory(Adapter->DeviceDatabase[i].PortName, wanted->PortName, 8) == 8) {
                *Index = (USHORT)i;
                TvDebug(TV_DBG_STARTUP, Adapter, " Found device in DDB with index %04X\n", i);
                return TRUE;
            }
        }
    }
    TvDebug(TV_DBG_STARTUP, Adapter, " Not found device in DDB \n");
    return FALSE;
}

VOID TvWmiPrintDeviceDatabase(TvDeviceExtension* Adapter) {
    // Leaves early when the lines would not be shown, which saves walking the database for
    // nothing.
    if (TvDriver.DebugLevel < TV_DBG_STARTUP || Adapter->DeviceDatabase == nullptr) {
        return;
    }
    ULONG first = 0;
    ULONG end = TvPhysicalSlots(Adapter);
    const USHORT vp = Adapter->CurrentVpIndex;
    // A nonzero current virtual port narrows the listing to its own slots. End is inclusive, hence
    // the added one: Beg 10 and End 19 give the loop 10 up to but not including 20. Otherwise the
    // physical slots are listed.
    if (vp != 0 && Adapter->VpTable != nullptr && vp < Adapter->MaxVp) {
        first = Adapter->VpTable[vp].Beg;
        end = (ULONG)Adapter->VpTable[vp].End + 1;
    }
    // Whichever range was chosen, the loop must not index past the NumDb entries of the database.
    if (end > Adapter->NumDb) {
        end = Adapter->NumDb;
    }
    for (ULONG i = first; i < end; i++) {
        const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[i];
        if ((e->DeviceFlags & TV_DF_IN_USE) == 0) {
            continue;
        }
        const UCHAR* n = e->NodeName;
        const UCHAR* p = e->PortName;
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvWmiCompleteTargetMapping: Device flags %08X for PortId %02X%02X%02X NN:%02X%02X%02X%02X%02X%02X%02X%02X PN:%02X%02X%02X%02X%02X%02X%02X%02X \n",
            e->DeviceFlags, e->PortId[0], e->PortId[1], e->PortId[2], n[0], n[1], n[2], n[3], n[4],
            n[5], n[6], n[7], p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    }
}

// Issues the get-adapter-ID mailbox command and returns whether it succeeded. The returned words
// go only to the debug trace, so a caller learns nothing from it but the result.
BOOLEAN IssueGetId(TvDeviceExtension* Adapter) {
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_GET_ADAPTER_ID;
    in[4] = 0;
    in[9] = 0;
    if (TvMailboxCommandEx(Adapter, out, 11, 2, in)) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "IssueGetId: MB1 %04x MB2 %04x MB3 %04x MB6 %04x MB7 %04x\n", out[1], out[2],
                out[3], out[6], out[7]);
        return TRUE;
    }
    // On failure out[0] holds the status. Only a command error has out[1] printed as a reason; the
    // other two branches leave it out. All three end in FALSE.
    if (out[0] == TV_MBS_FATAL) {
        TvDebug(TV_DBG_ERROR, Adapter, "IssueGetId: GET_ID fatal error\n");
    } else if (out[0] == TV_MBS_COMMAND_ERROR) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "IssueGetId: GET_ID failed, Status %x Reason %x (1=link down, 5=no fabric, 7=f/w not rdy)\n",
            out[0], out[1]);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "IssueGetId: GET_ID failed, Status %x\n", out[0]);
    }
    return FALSE;
}
