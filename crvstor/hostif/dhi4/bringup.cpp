// DHI-4 port bring-up: pre-initialisation, the port constructor, register mapping, the port
// reset and ready protocol, Dhi4AbInitializeAdapter with its command bodies, the VPD and
// region-23 parsers, the supported speed, feature flags, PBD mode, setters and accessors.
// Queue creation, resource pools and the mailbox engine are not here.
#include <fcbytes.h>

#include "crvstor/hostif/dhi4/dhi4_port.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/parameters.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/family.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/mgmt/mgmt_services.h"

// ---- small helpers ----

namespace {

#define BUP_REGION_VPD 14
#define BUP_REGION_22 22
#define BUP_REGION_23 23
#define BUP_REGION_32 32
#define BUP_DUMP_TYPE_REGION 2
// Both VPD and region 23 are requested with this length, and the length returned for region 23 is
// clamped to it before parsing. The dump buffers must be at least this large, because the adapter
// writes the data straight to their physical address.
#define BUP_DUMP_BYTES 1024
#define BUP_REGION32_BYTES 8
// The two signatures are compared with a little-endian read of the first region word, so the first
// character sits in the low byte: 0x52 'R', 0x47 'G', 0x32 '2', 0x32 '2' read as 0x32324752.
#define BUP_REGION22_SIGNATURE 0x32324752U  // "RG22" in memory order
#define BUP_REGION23_SIGNATURE 0x33324752U  // "RG23" in memory order
#define BUP_REGION23_END 0xFF               // record types of region 23
#define BUP_REGION23_FCOE 0xA0              // VLAN and FC-MAP
#define BUP_REGION23_FCF_LIST 0xA1          // sixteen FCF entries
#define BUP_VPD_TAG_IDENTIFIER 0x82         // PCI VPD resource tags
#define BUP_VPD_TAG_READ_ONLY 0x90
// Byte offsets in the READ_NV MQE. Each name takes two 32-bit words, so the port name covers bytes
// 20 to 27 and the node name bytes 28 to 35.
#define BUP_READ_NV_WWPN 20
#define BUP_READ_NV_WWNN 28
#define BUP_VENDOR_LENGTH 4
#define BUP_VENDOR_DATA 8
#define BUP_VENDOR_MINIMUM 24
#define BUP_VENDOR_MAXIMUM 248  // what an MQE can return from byte 8
#define BUP_FIRMWARE_NAME 36
#define BUP_SET_FEATURE_UER 16
#define BUP_SET_FEATURE_MDSD 18
#define BUP_MDSD_PARAMETER 6
#define BUP_HOST_DATA_VERSION 2
// The text buffer is one byte larger, 48 bytes, which leaves room for a terminator and is also a
// multiple of four, as the length sent to the adapter must be.
#define BUP_HOST_DATA_MAX_TEXT 47
#define BUP_AUTH_FUNCTIONS 4
#define BUP_BOOTSTRAP_SIZE DHI4_BOOTSTRAP_REGION_SIZE
// Number of bytes cleared in the QZ context's DMA buffer before GET_DHI4_PARAMETERS. That buffer
// must be at least this long.
#define BUP_PARAMETERS_ZERO 16416

// There is no null check, so the pointer must come from a map that holds the register. The port
// status and UE mask pointers, for instance, are set for some interface types and null for others.
ULONG BupReadRegister(PortObject* Port, PULONG Register) {
    return StorPortReadRegisterUlong(Port->upperContext, Register);
}

// Reports a failed bring-up command to the layer above. The callers pass the mailbox status
// shifted left by eight, so status 0x12 arrives as 0x1200. The callback may be null, in which case
// the event is dropped.
void BupUpperEvent(PortObject* Port, UCHAR Code, ULONG Data) {
    if (Port->ops.UpperEventCallback != nullptr) {
        Port->ops.UpperEventCallback(Port, DHI_EVENT_SEVERITY_ERROR, Code, Data);
    }
}

// Without a parameter table every row reads as 0, so a caller can't tell an absent table from a
// row set to 0.
ULONG BupParam(Dhi4PortObject* Port, ULONG Row) {
    if (Port->paramValues == nullptr) {
        return 0;
    }
    return CrvStorUtilGetParamValue(Port->paramValues, Row);
}

// A null base stays null instead of turning into a small bogus address made of the offset alone.
// Dhi4AbResetPort relies on this when it tests the semaphore pointer to find out whether the
// register can be reached.
PULONG BupRegister(PUCHAR Base, ULONG Offset) {
    return Base == nullptr ? nullptr : (PULONG)(Base + Offset);
}

// Carves Size bytes of uncached memory; FALSE when the pool is exhausted.
BOOLEAN BupAllocUncached(PortObject* Port, ULONG Size, PVOID* Virtual, PULONG Low, PULONG High) {
    // The outputs are written only on success, and the memory is not cleared here. The bring-up
    // steps test their stored pointer before calling, so a re-initialisation reuses the first
    // allocation instead of carving the pool again.
    DhiResourceRequest request;
    CrvSanityZeroMemory(&request, sizeof(request));
    request.size = Size;
    if (!DhiCommonAllocResource(Port->upperContext, DHI_POOL_UNCACHED, &request)) {
        return FALSE;
    }
    *Virtual = request.virtualAddress;
    *Low = request.physicalLow;
    *High = request.physicalHigh;
    return TRUE;
}

// ---- DHI mailbox commands through the bring-up MbxContext ----

PUCHAR BupPrepareMbx(MbxContext* Context, UCHAR Command) {
    // Request and response share this image. The returned pointer is where the caller writes
    // parameters before the issue and where it reads results afterwards. Preparing the next
    // command wipes the previous response, so whatever is needed from it must be copied out first.
    MbxRequest* request = &Context->request;
    CrvSanityZeroMemory(&request->image, sizeof(request->image));
    request->image.header.command = Command;
    return request->image.bytes;
}

// Issues the prepared image polled with request kind 6; the MQE status or the bootstrap
// result.
USHORT BupIssueMbx(PortObject* Port, MbxContext* Context) {
    MbxRequest* request = &Context->request;
    // The command is marked as polled in both the request and the context, so the result is in the
    // image when this returns and the caller can parse it on the next line. All callers treat 0 as
    // success.
    request->flags = DHI_MBX_FLAG_POLLED;
    request->requestType = DHI_MBX_REQUEST_POLLED_TYPE;
    Context->requestType = DHI_MBX_REQUEST_POLLED_TYPE;
    return Dhi4AbIssueMbCommand(request, Port);
}

// DUMP of a non-volatile region into the buffer at Physical. The status; *Returned the length
// the adapter reports.
USHORT BupDumpRegion(PortObject* Port, MbxContext* Context, ULONG Region, ULONG Bytes,
                     ULONG64 Physical, PULONG Returned) {
    PUCHAR mqe = BupPrepareMbx(Context, DHI4_MBX_DUMP);
    // The words from byte 4 on are the dump type, the region, a 24-bit length and the physical
    // address, low half first. For physical address 0x123456000 the low word is 0x23456000 and the
    // high word 0x1. The region data goes to that buffer, while the MQE brings back only the
    // length.
    FcWriteLe32(mqe, 4, BUP_DUMP_TYPE_REGION);
    FcWriteLe32(mqe, 8, Region);
    FcWriteLe32(mqe, 12, Bytes & 0x00FFFFFFU);
    FcWriteLe32(mqe, 16, (ULONG)Physical);
    FcWriteLe32(mqe, 20, (ULONG)(Physical >> 32));
    // The returned length is taken from byte 24, again cut to 24 bits, and is reported as 0 when
    // the command failed. It is the adapter's own figure and is not limited to Bytes here, so a
    // caller that walks the data has to clamp it.
    USHORT status = BupIssueMbx(Port, Context);
    *Returned = status == 0 ? (FcReadLe32(mqe, 24) & 0x00FFFFFFU) : 0;
    return status;
}

// ---- subsystem commands through the bring-up QZMbxContext ----

// Issues the command prepared in Context polled: the status byte or the bootstrap result.
UCHAR BupIssueQz(PortObject* Port, QZMbxContext* Context) {
    // The context must not be freed on completion: the callers read the response from its payload
    // after this returns and then prepare the next command in the same context.
    Context->polled = 1;
    Context->freeAfterCompletion = 0;
    return Dhi4AbIssueQZMbCommand(Context, Port);
}

// COMMON_SET_FEATURE (embedded); the payload holds the response afterwards.
UCHAR BupSetFeature(PortObject* Port, QZMbxContext* Context, ULONG Feature, ULONG Length,
                    ULONG Parameter, PUCHAR* Response) {
    // When the command can't be prepared, DHI4_MBX_POSTED serves as a non-zero failure status and
    // Response is left as it was. A caller must therefore check the status before it touches the
    // response pointer.
    PUCHAR payload =
        Dhi4AbPrepareQZCommand(Context, DHI4_SUB_SET_FEATURE, 0, DHI4_SUB_SET_FEATURE_LENGTH,
                               DHI4_SUB_SET_FEATURE_LENGTH, FALSE);
    if (payload == nullptr) {
        return DHI4_MBX_POSTED;
    }
    FcWriteLe32(payload, 16, Feature);
    FcWriteLe32(payload, 20, Length);
    // The parameter goes into byte 24, and the response later overlays the same bytes. For the UER
    // feature, the word read back from byte 24 is the adapter's answer and no longer the value
    // written here.
    FcWriteLe32(payload, 24, Parameter);
    *Response = payload;
    return BupIssueQz(Port, Context);
}

}  // namespace

// ---- sizes ----

// Find-adapter at PASSIVE; a constant.
ULONG Dhi4AbGetPreInitBufferSize() {
    // This sum has to match the layout that Dhi4AbPreInitialize carves: everything up to the
    // contexts offset, then one MbxContext and directly behind it one QZMbxContext. A buffer sized
    // by any other rule would be overrun when it is cleared.
    return DHI4_PREINIT_CONTEXTS_OFFSET + sizeof(MbxContext) + sizeof(QZMbxContext);
}

// ---- register map ----

namespace {

// Sets the register pointers of IfType from the mapped bases; FALSE for an unknown type.
BOOLEAN BupMapRegisters(Dhi4PortObject* Port, UCHAR IfType, BOOLEAN Full) {
    // The whole map is cleared first, so a register that the interface type or a partial map does
    // not provide stays null. For an unknown type every pointer is null, and Dhi4AbResetPort then
    // refuses to run.
    Dhi4Registers* r = &Port->registers;
    CrvSanityZeroMemory(r, sizeof(*r));
    PUCHAR bar0 = Port->bars[0];
    PUCHAR bar1 = Port->bars[1];
    PUCHAR bar2 = Port->bars[2];
    switch (IfType) {
        // Interface type 0 spreads its registers over three BARs: the semaphore in BAR 1, the
        // bootstrap mailbox and the doorbells in BAR 2, and the UE status and mask registers in
        // BAR 0.
        case DHI4_IF_TYPE_0:
            r->semaphore = BupRegister(bar1, DHI4_IF0_SEMAPHORE);
            r->bootstrapMailbox = BupRegister(bar2, DHI4_IF0_BOOTSTRAP_MAILBOX);
            // Pre-initialisation asks for a partial map, because it sends its commands through the
            // bootstrap mailbox and has no queues whose doorbells it could ring.
            if (Full) {
                r->cqDoorbell = BupRegister(bar2, DHI4_IF0_CQ_DOORBELL);
                r->eqDoorbell = BupRegister(bar2, DHI4_IF0_EQ_DOORBELL);
                r->mqDoorbell = BupRegister(bar2, DHI4_IF0_MQ_DOORBELL);
                r->wqDoorbell = BupRegister(bar2, DHI4_IF0_WQ_DOORBELL);
                r->rqDoorbell = BupRegister(bar2, DHI4_IF0_RQ_DOORBELL);
                r->ueStatusLow = BupRegister(bar0, DHI4_IF0_UE_STATUS_LOW);
                r->ueStatusHigh = BupRegister(bar0, DHI4_IF0_UE_STATUS_HIGH);
                r->ueMaskLow = BupRegister(bar0, DHI4_IF0_UE_MASK_LOW);
                r->ueMaskHigh = BupRegister(bar0, DHI4_IF0_UE_MASK_HIGH);
            }
            return TRUE;
        // Types 2 and 6 share the same control registers in BAR 0, including the status and
        // control registers that type 0 lacks. They differ in the doorbells alone.
        case DHI4_IF_TYPE_2:
        case DHI4_IF_TYPE_6:
            r->semaphore = BupRegister(bar0, DHI4_IF2_SEMAPHORE);
            r->bootstrapMailbox = BupRegister(bar0, DHI4_IF2_BOOTSTRAP_MAILBOX);
            r->portStatus = BupRegister(bar0, DHI4_IF2_PORT_STATUS);
            r->portControl = BupRegister(bar0, DHI4_IF2_PORT_CONTROL);
            r->error1 = BupRegister(bar0, DHI4_IF2_ERROR1);
            r->error2 = BupRegister(bar0, DHI4_IF2_ERROR2);
            if (!Full) {
                return TRUE;
            }
            r->physicalDeviceControl = BupRegister(bar0, DHI4_IF2_PHYSDEV_CONTROL);
            // Type 2 keeps its doorbells in BAR 0 beside the control registers, while type 6 has
            // them in BAR 1 at offsets of its own. Mixing the two would ring addresses in the
            // wrong BAR.
            if (IfType == DHI4_IF_TYPE_2) {
                r->cqDoorbell = BupRegister(bar0, DHI4_IF2_CQ_DOORBELL);
                r->eqDoorbell = BupRegister(bar0, DHI4_IF2_EQ_DOORBELL);
                r->mqDoorbell = BupRegister(bar0, DHI4_IF2_MQ_DOORBELL);
                r->wqDoorbell = BupRegister(bar0, DHI4_IF2_WQ_DOORBELL);
                r->rqDoorbell = BupRegister(bar0, DHI4_IF2_RQ_DOORBELL);
            } else {
                r->cqDoorbell = BupRegister(bar1, DHI4_IF6_CQ_DOORBELL);
                r->eqDoorbell = BupRegister(bar1, DHI4_IF6_EQ_DOORBELL);
                r->mqDoorbell = BupRegister(bar1, DHI4_IF6_MQ_DOORBELL);
                r->wqDoorbell = BupRegister(bar1, DHI4_IF6_WQ_DOORBELL);
                r->rqDoorbell = BupRegister(bar1, DHI4_IF6_RQ_DOORBELL);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

// ---- pre-initialisation ----

// Find-adapter at PASSIVE, on the scratch port, before the port object is built; polled.
BOOLEAN Dhi4AbPreInitialize(CrvDeviceExtension* UpperContext, PortObject* Port, PVOID Buffer,
                            ULONG64 BufferPhysical, PUCHAR Bar0, PUCHAR Bar1, PUCHAR Bar2,
                            PULONG Wwpn, PULONG Wwnn, PULONG NvWwpn, PULONG Region22Word,
                            PUCHAR FcoeMode, UCHAR IfType) {
    // Succeeds once the reset, READ_NV and READ_REV have worked and the port name is present; the
    // region dumps are optional. FcoeMode and NvWwpn are written in some cases only, so the caller
    // must preset them, whereas Region22Word is set to 0 before its dump.
    CRV_ASSERT_IRQL(PASSIVE_LEVEL, PASSIVE_LEVEL);
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    // The common port object lies inside this structure, so clearing it also clears Port. Fields
    // of Port must therefore be filled in after this line.
    CrvSanityZeroMemory(port, sizeof(*port));
    Port->upperContext = UpperContext;
    Port->dhiLevel = DHI_LEVEL_4;
    port->ifType = IfType;
    port->bars[0] = Bar0;
    port->bars[1] = Bar1;
    port->bars[2] = Bar2;
    CrvSanityInitializeListHead(&Port->mbxPendingQueue);
    CrvSanityInitializeListHead(&Port->mbxFreeList);
    CrvSanityInitializeListHead(&port->qz.pendingList);
    CrvSanityInitializeListHead(&port->qz.freeList);
    if (!BupMapRegisters(port, IfType, FALSE)) {
        CrvDebugTraceAdapter(UpperContext,
                             "Dhi4AbPreInitialize: Unsupported interface type: %d...\n",
                             (ULONG)IfType);
        return FALSE;
    }

    // The buffer: dump area, bootstrap mailbox, then one context of each kind, owned by the
    // scratch object.
    PUCHAR buffer = (PUCHAR)Buffer;
    // Buffer must hold at least the size returned by Dhi4AbGetPreInitBufferSize, and it must be
    // physically contiguous, because the physical addresses below are formed by adding the same
    // offsets to BufferPhysical.
    CrvSanityZeroMemory(buffer, Dhi4AbGetPreInitBufferSize());
    PUCHAR dumpArea = buffer + DHI4_PREINIT_DUMP_OFFSET;
    ULONG64 dumpPhysical = BufferPhysical + DHI4_PREINIT_DUMP_OFFSET;
    port->bootstrapMailbox = buffer + DHI4_PREINIT_BOOTSTRAP_OFFSET;
    // The offset is added in 64 bits before the address is split. That way a carry out of the low
    // half, when the buffer lies just below a 4 GB boundary, reaches the high word.
    port->bootstrapPhysicalLow = (ULONG)(BufferPhysical + DHI4_PREINIT_BOOTSTRAP_OFFSET);
    port->bootstrapPhysicalHigh = (ULONG)((BufferPhysical + DHI4_PREINIT_BOOTSTRAP_OFFSET) >> 32);
    MbxContext* mbx = (MbxContext*)(buffer + DHI4_PREINIT_CONTEXTS_OFFSET);
    QZMbxContext* qz = (QZMbxContext*)(buffer + DHI4_PREINIT_CONTEXTS_OFFSET + sizeof(MbxContext));
    // The context pools are set up later by the constructor, so these two contexts are filled in
    // by hand and marked as in use, with the fields that the issue routines expect to find.
    mbx->state = DHI_CONTEXT_IN_USE;
    mbx->self = mbx;
    mbx->port = Port;
    mbx->requestPort = Port;
    qz->inUse = 1;
    qz->port = Port;

    if (!Dhi4AbResetPort(Port, qz)) {
        return FALSE;
    }

    // READ_NV: the names, each word byte-reversed so that the bytes are in wire order.
    PUCHAR mqe = BupPrepareMbx(mbx, DHI4_MBX_READ_NV);
    USHORT status = BupIssueMbx(Port, mbx);
    if (status != 0) {
        CrvDebugTraceAdapter(UpperContext, "Dhi4AbPreInitialize: READ_NV failed: mbStatus: %X...\n",
                             (ULONG)status);
        return FALSE;
    }
    // The copy starts at byte 4 and so leaves out the header word of the MQE. Offsets into
    // readNvCopy are four lower than the MQE offsets.
    CrvSanityMemCopy(port->readNvCopy, mqe + 4, DHI4_READ_NV_COPY);
    for (ULONG i = 0; i < 2; i++) {
        // For example, the bytes 10 00 00 90 are read little-endian as 0x90000010 and reversed to
        // 0x10000090, so that the first byte of the name ends up as the most significant one.
        Wwpn[i] = FcByteSwap32(FcReadLe32(mqe, BUP_READ_NV_WWPN + 4 * i));
        Wwnn[i] = FcByteSwap32(FcReadLe32(mqe, BUP_READ_NV_WWNN + 4 * i));
    }
    // A zero first word is taken as no port name at all, and the second word is not looked at.
    // Without a name pre-initialisation fails, since this is its main result.
    if (Wwpn[0] == 0) {
        CrvDebugTraceAdapter(UpperContext, "Dhi4AbPreInitialize: READ_NV returned NULL WWPN...\n");
        return FALSE;
    }

    mqe = BupPrepareMbx(mbx, DHI4_MBX_READ_REV);
    status = BupIssueMbx(Port, mbx);
    if (status != 0) {
        CrvDebugTraceAdapter(UpperContext, "Dhi4AbPreInitialize: READ_REV failed: mbStatus...\n");
        return FALSE;
    }
    CrvSanityMemCopy(port->readRevCopy, mqe + 4, DHI4_READ_REV_COPY);
    // The output stays untouched on an FC port. On an FCoE port it becomes 1 for interface type 0
    // and 2 for types 2 and 6, the only others that get past the register map.
    if (FcReadLe32(mqe, 4) & DHI4_READ_REV_FCOE) {
        *FcoeMode = IfType == DHI4_IF_TYPE_0 ? 1 : 2;
    }

    ULONG returned = 0;
    // Region 32 is read on types 2 and 6 alone. A failed dump is ignored and leaves NvWwpn as the
    // caller set it. The two words are stored as read, without the byte reversal applied to the
    // READ_NV names.
    if (IfType == DHI4_IF_TYPE_2 || IfType == DHI4_IF_TYPE_6) {
        CrvSanityZeroMemory(dumpArea, DHI4_PREINIT_DUMP_SIZE);
        status =
            BupDumpRegion(Port, mbx, BUP_REGION_32, BUP_REGION32_BYTES, dumpPhysical, &returned);
        if (status == 0) {
            NvWwpn[0] = FcReadLe32(dumpArea, 0);
            NvWwpn[1] = FcReadLe32(dumpArea, 4);
            CrvDebugTraceAdapter(UpperContext, "Dhi4AbPreInitialize: NVWWPN %X %X...\n", NvWwpn[0],
                                 NvWwpn[1]);
        }
    }

    *Region22Word = 0;
    // Cleared again so that bytes left over from region 32 can't be taken for region 22 data if
    // the adapter writes less than was asked for.
    CrvSanityZeroMemory(dumpArea, DHI4_PREINIT_DUMP_SIZE);
    status = BupDumpRegion(Port, mbx, BUP_REGION_22, BUP_DUMP_BYTES, dumpPhysical, &returned);
    if (status != 0) {
        CrvDebugTraceAdapter(UpperContext,
                             "Dhi4AbPreInitialize: Region22 dump failed: mbStatus: %X...\n",
                             (ULONG)status);
        // Region 22 is optional. The names and the revision are already in the caller's hands, so
        // a failed dump still counts as success, with Region22Word left at 0.
        return TRUE;
    }
    ULONG word0 = FcReadLe32(dumpArea, 0);
    CrvDebugTraceAdapter(UpperContext, "Dhi4AbPreInitialize: Region 22 word 0: %X...\n", word0);
    // The output is written only on a match, so the caller sees either 0 or the signature itself,
    // and a non-zero value is enough to say that the region is there.
    if (word0 == BUP_REGION22_SIGNATURE) {
        CrvDebugTraceAdapter(UpperContext, "Dhi4AbPreInitialize: Valid region 22 signature...\n");
        *Region22Word = word0;
    }
    return TRUE;
}

// ---- the constructor ----

// The bridge's port initialisation in find-adapter, at PASSIVE.
NTSTATUS Dhi4AbPortConstructor(PVOID PortMemory, const Dhi4AdapterResources* Resources,
                               PDEVICE_OBJECT DeviceObject, CrvDeviceExtension* UpperContext,
                               const CrvParameterValue* ParamValues,
                               DHI_UPPER_EVENT_CALLBACK* UpperEventCallback, USHORT PciSubsystemId,
                               PortObject** OutPort) {
    // The order is fixed by dependencies: parameters and lists first, then the register bases,
    // then both mailbox context pools, then the adapter bring-up that draws on all of these, and
    // last the rings and the operation table. OutPort stays null until everything has succeeded,
    // so a caller can't pick up a half-built port.
    CRV_ASSERT_IRQL(PASSIVE_LEVEL, PASSIVE_LEVEL);
    *OutPort = nullptr;
    Dhi4PortObject* port = (Dhi4PortObject*)PortMemory;
    PortObject* Port = &port->common;
    // PortMemory must be large enough for a whole Dhi4PortObject. The clearing gives the defaults
    // that later steps count on, such as null buffer pointers that mean not yet allocated and a
    // firmwareInitialized flag of 0.
    CrvSanityZeroMemory(port, sizeof(*port));
    DhiPortHeader* header = DhiCommonGetPortHeader();
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi4AbPortConstructor: Request to construct port object for port %d...\n",
                         header != nullptr ? (ULONG)header->nextPortOrdinal : 0);

    Port->upperContext = UpperContext;
    // The number is read here but the counters in the header advance only at the very end, so a
    // failed construction does not use one up. Without a header the port gets number 0.
    Port->portNumber = header != nullptr ? header->nextPortNumber : 0;
    port->pciSubsystemId = PciSubsystemId;
    Port->dhiLevel = DHI_LEVEL_4;
    Port->deviceObject = DeviceObject;
    port->paramValues = ParamValues;
    // The count is limited to what the array can hold, but the copy below takes the full array
    // whatever the count is. Resources must therefore supply an array of full size.
    port->accessRangeCount = Resources->accessRangeCount < DHI4_ACCESS_RANGES
                                 ? Resources->accessRangeCount
                                 : DHI4_ACCESS_RANGES;
    CrvSanityMemCopy(port->accessRanges, Resources->accessRanges, sizeof(port->accessRanges));
    port->requestedChannels = Resources->requestedChannels;
    port->ifType = Resources->ifType;
    // The bases are stored apart from the bars array that the register map uses. Dhi4AbMapAdapter
    // copies them across, and it can do so again at every re-initialisation because this set is
    // kept.
    for (ULONG i = 0; i < DHI4_BARS; i++) {
        port->bridgeBars[i] = Resources->barBases[i];
    }
    // Only type 6 has this base; on the other types the pointer stays null from the clearing
    // above.
    if (port->ifType == DHI4_IF_TYPE_6) {
        port->dppRegBase = (PUCHAR)CrvStorGetDppRegBase(UpperContext);
    }

    Port->edTov = 2000;
    Port->tovReserved = 0;
    Port->raTov = 2000;
    Port->linkTimingA = 1500;
    Port->linkTimingB = 256;

    Port->pciMaxRead = BupParam(port, CRV_ROW_PCI_MAX_READ);
    // Types 2 and 6 ignore the parameter and use a fixed scale of 4. On type 0 the row is cut to
    // one byte.
    Port->configScale =
        port->ifType != DHI4_IF_TYPE_0 ? 4 : (UCHAR)BupParam(port, CRV_ROW_CONFIG_SCALE);
    Port->enableNpiv = (UCHAR)BupParam(port, CRV_ROW_ENABLE_NPIV);
    Port->targetMode = (UCHAR)BupParam(port, CRV_ROW_TARGET_OPTION);
    Port->topology = (USHORT)BupParam(port, CRV_ROW_TOPOLOGY);
    Port->linkSpeed = (USHORT)BupParam(port, CRV_ROW_LINK_SPEED);
    Port->fcpPoolSize = (USHORT)BupParam(port, CRV_ROW_NUM_FCP_CONTEXT);
    Port->elsPoolSize = (USHORT)BupParam(port, CRV_ROW_NUM_ELS_CONTEXT);
    Port->genPoolSize = (USHORT)BupParam(port, CRV_ROW_NUM_GEN_CONTEXT);
    // This depends on targetMode, so it must come after that row has been read. The same holds for
    // the NVMe setting below.
    Port->ring0MapLimit = Port->targetMode ? DHI_MAP_LIMIT_TARGET_MODE : 0;
    // This is the host's wish alone: any non-zero row counts, except on interface type 0 or in
    // target mode, where it is forced to 0. Whether NVMe really runs is settled in
    // BupGetParameters, which also asks what the adapter can do.
    port->nvmeConfigured = (port->ifType != DHI4_IF_TYPE_0 && !Port->targetMode)
                               ? (UCHAR)(BupParam(port, CRV_ROW_ENABLE_NVME) != 0)
                               : 0;
    port->perfMode = BupParam(port, CRV_ROW_PERF_MODE);
    port->dbgMode = BupParam(port, CRV_ROW_DBG_MODE);
    // FIP starts enabled. BupReadIdentity turns it off or on when the DCBX field of READ_REV is 0
    // or 1, and for the other two values this default remains.
    port->fipEnabled = 1;
    // Zero is a valid link number, so the cleared field would look like link 0. An explicit value
    // for none is needed until BupReadConfig learns the real number.
    port->linkNumber = DHI4_LINK_NUMBER_NONE;
    port->portNameChar = DHI4_PORT_NAME_NONE;
    port->linkEventState = DHI4_LINK_EVENT_STATE_NONE;
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi4AbPortConstructor: Parameterization complete: FIPEnabled: %d...\n",
                         (ULONG)port->fipEnabled);

    // A zeroed list head is not an empty list, so each head has to be initialised after the
    // clearing and before any code walks or extends it.
    CrvSanityInitializeListHead(&Port->mbxPendingQueue);
    CrvSanityInitializeListHead(&Port->mbxFreeList);
    CrvSanityInitializeListHead(&port->qz.pendingList);
    CrvSanityInitializeListHead(&port->qz.freeList);
    CrvSanityInitializeListHead(&port->rdpRequests);
    CrvSanityInitializeListHead(&port->loopbackRecords);
    DhiCommonInitIoTagList(Port);
    DhiCommonInitTrackingList(Port);
    Dhi4AbInitQueueState(Port);
    for (ULONG i = 0; i < DHI_MAX_RINGS; i++) {
        Port->ringTypes[i] = DHI_RING_TYPE_NONE;
    }

    // Installed ahead of the rest of the table because the bring-up below already reports failed
    // commands through it.
    Port->ops.UpperEventCallback = UpperEventCallback;

    if (!Dhi4AbMapAdapter(Port)) {
        CrvDebugTraceAdapter(
            UpperContext,
            "Dhi4AbPortConstructor:  Failed base initialization of on board i/o space...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi4AbPortConstructor:  Base hardware registers mapped...\n");
    // Both context pools must exist before Dhi4AbInitializeAdapter, which takes one context from
    // each for all of its commands.
    if (!DhiCommonInitMbxContextQueue(Port)) {
        CrvDebugTraceAdapter(
            UpperContext, "Dhi4AbPortConstructor:  Failed to initialize mailbox context pool...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi4AbPortConstructor:  Mailbox context pool initialized...\n");
    if (!Dhi4AbInitQZMbxContextQueue(Port)) {
        CrvDebugTraceAdapter(
            UpperContext,
            "Dhi4AbPortConstructor:  Failed to initialize QZ mailbox context pool...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi4AbPortConstructor:  QZ Mailbox context pool initialized...\n");
    if (!Dhi4AbInitializeAdapter(Port)) {
        CrvDebugTraceAdapter(UpperContext,
                             "Dhi4AbPortConstructor:  Failed DHI4 level initialization...\n");
        return DHI_STATUS_NO_RESOURCES;
    }

    // Ring type and ordinal are the same here, and the type is stored before the ring constructor
    // runs. The ring count is set only after all rings are built, so a failure leaves it at 0.
    for (UCHAR ordinal = 0; ordinal < DHI_MAX_RINGS; ordinal++) {
        Port->ringTypes[ordinal] = ordinal;
        if (!Dhi4AbRingConstructor(Port, ordinal, ordinal)) {
            return DHI_STATUS_NO_RESOURCES;
        }
    }
    Port->ringCount = DHI_MAX_RINGS;

    // The bit is set during the bring-up above, when the adapter has accepted the MDSD feature.
    // The test must therefore stay behind Dhi4AbInitializeAdapter; on interface type 0 the byte is
    // still 0.
    if (port->modeByte & DHI4_MODE_MDSD) {
        Dhi4AbInitSpecialElsBuffers(Port);
    }

    Port->ops.AllocateVFI = Dhi4AbAllocateVFI;
    Port->ops.FreeVFI = Dhi4AbFreeVFI;
    Port->ops.AllocateVPI = Dhi4AbAllocateVPI;
    Port->ops.FreeVPI = Dhi4AbFreeVPI;
    Port->ops.AllocateRPI = Dhi4AbAllocateRPI;
    Port->ops.FreeRPI = Dhi4AbFreeRPI;
    Port->ops.AllocateXRI = Dhi4AbAllocateXRI;
    Port->ops.FreeXRI = Dhi4AbFreeXRI;
    Port->ops.IssueMbCommand = Dhi4AbPortSubmitMbCommand;
    Port->ops.IssueQZMbCommand = Dhi4AbPortSubmitQZMbCommand;
    Port->ops.PortOffLine = Dhi4AbPortOffLine;
    Port->ops.PortOnLine = Dhi4AbPortOnLine;
    Port->ops.PortShutdown = Dhi4AbPortShutdown;
    Port->ops.EventHandler = Dhi4AbEventHandler;
    Port->ops.PortTimer = Dhi4AbPortTimer;
    DhiCommonInstallAllocateAdapter(Port);

    *OutPort = Port;
    if (header != nullptr) {
        header->nextPortOrdinal++;
        header->nextPortNumber++;
    }
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi4AbPortConstructor: Constructed port object for port %d...\n",
                         (ULONG)Port->portNumber);
    CrvDebugTraceAdapter(UpperContext,
                         "Dhi4AbPortConstructor: Phase 1 initialization complete...\n");
    return 0;
}

// The port constructor at PASSIVE in find-adapter, or re-initialisation in the port timer under
// the adapter lock.
BOOLEAN Dhi4AbMapAdapter(PortObject* Port) {
    // Nothing is mapped here: the bridge did that beforehand, and this only restores the working
    // bases from the kept set. It also marks the mailbox as idle, so that a busy mark from before
    // a re-initialisation does not block the new commands.
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    Port->mailboxBusy = 0;
    // BAR 0 is the only base that is checked. Another null base produces null register pointers in
    // BupMapRegisters, and on interface type 0 a null BAR 1 shows up as a null semaphore, which
    // makes Dhi4AbResetPort fail.
    if (port->bridgeBars[0] == nullptr) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi4AbMapAdapter: Cannot support initialization without prior address translation...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(
        Port->upperContext,
        "Dhi4AbMapAdapter: Already mapped: Bar0Regs: %X: Bar1Regs: %X: Bar2Regs: %X:...\n",
        (ULONG)(ULONG_PTR)port->bridgeBars[0], (ULONG)(ULONG_PTR)port->bridgeBars[1],
        (ULONG)(ULONG_PTR)port->bridgeBars[2]);
    for (ULONG i = 0; i < DHI4_BARS; i++) {
        port->bars[i] = port->bridgeBars[i];
    }
    return TRUE;
}

// ---- reset and ready protocol ----

// Bring-up at PASSIVE in find-adapter, or re-initialisation in the port timer under the adapter
// lock; spins in stalls at the caller's IRQL.
UCHAR Dhi4AbPortInitialize(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // Type 0 has no port status or control register and both pointers are null in its map, so this
    // must return before the first read.
    if (port->ifType == DHI4_IF_TYPE_0) {
        return 0;
    }
    BOOLEAN ready = FALSE;
    // The first wait accepts the ready bit even when the error bit is set beside it, since the
    // initialise request that follows may clear the error. It gives up early only on an error
    // without the reset-needed bit; an error with that bit keeps it polling.
    for (ULONG poll = 0; poll < DHI4_PORT_READY_POLLS; poll++) {
        StorPortStallExecution(DHI4_POLL_INTERVAL_US);
        ULONG status = BupReadRegister(Port, port->registers.portStatus);
        if (status & DHI4_PORT_STATUS_READY) {
            ready = TRUE;
            break;
        }
        if ((status & DHI4_PORT_STATUS_ERROR) && !(status & DHI4_PORT_STATUS_RESET_NEEDED)) {
            break;
        }
    }
    if (!ready) {
        CrvDebugTraceAdapter(adapter, "Dhi4PortInitialize: Port not ready...\n");
        return 0xFF;
    }

    StorPortWriteRegisterUlong(adapter, port->registers.portControl, DHI4_PORT_CONTROL_INITIALIZE);
    // Keeps the write to the control register ahead of the status reads that follow, so that the
    // polling is about the new request and not the state before it.
    MemoryBarrier();

    ULONG status = 0;
    ready = FALSE;
    // The second wait is stricter: ready counts only without the error bit. Ready, error and
    // reset-needed all set together keep the loop going until the polls run out, after which the
    // two error registers are traced.
    for (ULONG poll = 0; poll < DHI4_PORT_INIT_POLLS; poll++) {
        StorPortStallExecution(DHI4_POLL_INTERVAL_US);
        status = BupReadRegister(Port, port->registers.portStatus);
        if ((status & DHI4_PORT_STATUS_READY) && !(status & DHI4_PORT_STATUS_ERROR)) {
            ready = TRUE;
            break;
        }
        if ((status & DHI4_PORT_STATUS_ERROR) && !(status & DHI4_PORT_STATUS_RESET_NEEDED)) {
            CrvDebugTraceAdapter(adapter, "Dhi4PortInitialize: Unrecoverable port error...\n");
            return 0xFF;
        }
    }
    if (!ready) {
        CrvDebugTraceAdapter(adapter, "Dhi4PortInitialize: Port ready timeout...\n");
        // This looks at the status from the last poll, so it tells a port that stopped with an
        // error from one that merely stayed silent.
        if (status & DHI4_PORT_STATUS_ERROR) {
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbPortInitialize: Port error detected: error1: %X: error2: %X...\n",
                BupReadRegister(Port, port->registers.error1),
                BupReadRegister(Port, port->registers.error2));
        }
        return 0xFF;
    }

    ULONG dumpInProgress = (status & DHI4_PORT_STATUS_DUMP_IN_PROGRESS) ? 1 : 0;
    CrvDebugTraceAdapter(
        adapter, "Dhi4PortInitialize: Port ready (DIP %d DumpState %X NeedRestart %d)...\n",
        dumpInProgress, (ULONG)Port->dhi4ErrorDumpState, (ULONG)port->needsRestart);
    // With a restart pending the function succeeds without touching the dump state, which stays as
    // it is for a later pass. The callback below is not called either.
    if (port->needsRestart) {
        return 0;
    }
    // Nothing to report when no dump is in progress and bit 1 of the state is clear. A state of
    // 0x1 is simply reset to 0, whereas 0x2 leads to the callback even if the port itself no
    // longer shows a dump.
    if (!dumpInProgress && !(Port->dhi4ErrorDumpState & 0x2)) {
        Port->dhi4ErrorDumpState = 0;
        return 0;
    }
    // The callback sees the old dump state, because the state is reset only after it returns. A
    // null callback means that the dump goes unreported, but the state is still cleared.
    if (Port->ops.DumpEventCallback != nullptr) {
        Port->ops.DumpEventCallback(Port, adapter, dumpInProgress);
    }
    Port->dhi4ErrorDumpState = 0;
    return 0;
}

// Bring-up at PASSIVE in find-adapter, or re-initialisation under the adapter lock.
UCHAR Dhi4AbFirmwareInitialize(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    // The handshake is needed on interface type 0 alone and runs once per port object. The scratch
    // port of pre-initialisation has its own flag, so the real port goes through it again.
    if (port->ifType != DHI4_IF_TYPE_0 || port->firmwareInitialized) {
        return 0;
    }
    static const UCHAR magic[8] = {0xFF, 0x12, 0x34, 0xFF, 0xFF, 0x56, 0x78, 0xFF};
    NT_ASSERT(port->bootstrapMailbox != nullptr);
    Dhi4BootstrapRegion* region = (Dhi4BootstrapRegion*)port->bootstrapMailbox;
    // The pattern fills just the first eight bytes, so the rest of the entry is cleared to keep an
    // earlier command from being sent along with it.
    CrvSanityZeroMemory(&region->mqe, sizeof(region->mqe));
    CrvSanityMemCopy(&region->mqe, magic, sizeof(magic));
    UCHAR result = Dhi4AbWriteToBMBX(Port);
    // The flag is set only on success, so a failed handshake is tried again at the next reset.
    if (result == 0) {
        port->firmwareInitialized = 1;
    }
    return result;
}

// Find-adapter at PASSIVE (pre-initialisation and its failure path), the adapter stop, entry 16
// and re-initialisation under the adapter lock; spins in stalls at the caller's IRQL.
BOOLEAN Dhi4AbResetPort(PortObject* Port, QZMbxContext* Context) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // With the reset inhibited this reports success without touching the hardware, so TRUE does
    // not prove that the port was reset.
    if (Port->resetInhibit) {
        return TRUE;
    }
    // The pointer is null before the registers are mapped, for an unknown interface type, or when
    // the BAR that holds the semaphore is not available.
    if (port->registers.semaphore == nullptr) {
        return FALSE;
    }
    if (Dhi4AbPortInitialize(Port) != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbResetPort: Failed port initialization...\n");
        return FALSE;
    }
    ULONG stage = 0;
    BOOLEAN ready = FALSE;
    // Waits for one exact stage value. Anything else, including a stage that reports an error,
    // just uses up polls, and the last value seen goes into the trace.
    for (ULONG poll = 0; poll < DHI4_FW_READY_POLLS; poll++) {
        StorPortStallExecution(DHI4_POLL_INTERVAL_US);
        stage = BupReadRegister(Port, port->registers.semaphore) & DHI4_SEMAPHORE_STAGE_MASK;
        if (stage == DHI4_POST_STAGE_ARMFW_READY) {
            ready = TRUE;
            break;
        }
    }
    if (!ready) {
        // Called for its own effects; the result is not used, because the reset has failed in any
        // case.
        Dhi4AbCheckForError(Port);
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbResetPort: Port failed to reach POST_STAGE_ARMFW_READY: Stage: %X...\n",
            stage);
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbResetPort: Port in POST_STAGE_ARMFW_READY stage...\n");
    if (!Dhi4AbWaitForMBDBReady(Port)) {  // which has run the error check
        CrvDebugTraceAdapter(adapter, "Dhi4AbResetPort: Port not MBDB ready...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbResetPort: MBDB ready...\n");
    // A caller without a context wants the port ready and no more. It gets neither the type 0
    // handshake nor the soft reset, both of which need the command path.
    if (Context == nullptr) {
        return TRUE;
    }
    // On interface type 0 this has to come before the first real command, which is the soft reset
    // below. On the other types it returns 0 at once.
    if (Dhi4AbFirmwareInitialize(Port) != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbResetPort: Failed Firmware initialization...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbResetPort: Firmware-initialized...\n");
    // The left side must be evaluated first: if the command can't be prepared, the context holds
    // nothing valid to send and the issue is skipped.
    if (Dhi4AbPrepareQZCommand(Context, DHI4_SUB_SOFT_RESET, 0, DHI4_SUB_SOFT_RESET_LENGTH,
                               DHI4_SUB_SOFT_RESET_LENGTH, FALSE) == nullptr ||
        BupIssueQz(Port, Context) != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbResetPort: Failed soft reset...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbResetPort: Issued soft reset...\n");
    return TRUE;
}

// ---- adapter initialisation ----

namespace {

// Steps 6 to 8: READ_NV, vendor data and READ_REV. FALSE on a fatal failure (event raised).
BOOLEAN BupReadIdentity(Dhi4PortObject* port, MbxContext* mbx) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    // Three commands share one image here. Each response is copied into the port object before the
    // next prepare clears it, so the copies can't be moved further down.
    PUCHAR mqe = BupPrepareMbx(mbx, DHI4_MBX_READ_NV);
    USHORT status = BupIssueMbx(Port, mbx);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: READ_NV failed...\n");
        BupUpperEvent(Port, DHI4_EVENT_READ_NV_FAILED, (ULONG)status << 8);
        return FALSE;
    }
    CrvSanityMemCopy(port->readNvCopy, mqe + 4, DHI4_READ_NV_COPY);
    // The array holds the port name in elements 0 and 1 and the node name in 2 and 3, each word
    // byte-reversed as in pre-initialisation.
    for (ULONG i = 0; i < 2; i++) {
        Port->readNvWords[i] = FcByteSwap32(FcReadLe32(mqe, BUP_READ_NV_WWPN + 4 * i));
        Port->readNvWords[2 + i] = FcByteSwap32(FcReadLe32(mqe, BUP_READ_NV_WWNN + 4 * i));
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Have READ_NV data: WWPN: %X:%X...\n",
                         Port->readNvWords[0], Port->readNvWords[1]);

    // This is done once per port object. The flag is set even when the command fails or returns
    // too little, so a re-initialisation does not ask again and does not apply the boot data a
    // second time.
    if (!port->vendorDataRead) {
        mqe = BupPrepareMbx(mbx, DHI4_MBX_READ_VENDOR_DATA);
        status = BupIssueMbx(Port, mbx);
        ULONG length = mqe[BUP_VENDOR_LENGTH];
        if (status == 0 && length >= BUP_VENDOR_MINIMUM) {
            // The length is a single byte and can say up to 255, more than lies behind the eight
            // bytes in front of the data. A value of 250 is cut to 248, so that the bridge does
            // not read past the end of the image.
            if (length > BUP_VENDOR_MAXIMUM) {
                length = BUP_VENDOR_MAXIMUM;
            }
            CrvStorGetBootDevice(adapter, (const ULONG*)(mqe + BUP_VENDOR_DATA), length);
            // Read again in case handing over the boot data changed this row of the parameter
            // table; the constructor picked up its value before that.
            Port->topology = (USHORT)BupParam(port, CRV_ROW_TOPOLOGY);
        }
        port->vendorDataRead = 1;
    }

    mqe = BupPrepareMbx(mbx, DHI4_MBX_READ_REV);
    status = BupIssueMbx(Port, mbx);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: READ_REV failed...\n");
        BupUpperEvent(Port, DHI4_EVENT_READ_REV_FAILED, (ULONG)status << 8);
        return FALSE;
    }
    CrvSanityMemCopy(port->readRevCopy, mqe + 4, DHI4_READ_REV_COPY);
    ULONG word1 = FcReadLe32(mqe, 4);
    ULONG word2 = FcReadLe32(mqe, 8);
    // Takes bits 21 and 22. With word1 at 0x00300000, bits 20 and 21 are set, so the trace shows
    // FCoE as 1 and this field as 1, which turns FIP on. A field of 0 turns it off, while 2 and 3
    // leave the present setting alone.
    ULONG dcbx = (word1 >> 21) & 0x3;
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbInitializeAdapter: Have READ_REV data: DHILevel: %d: FCoE: %d: DCBXMode: %X: HwRev1: %X...\n",
        (word1 >> 16) & 0xF, (word1 >> 20) & 0x1, dcbx, word2);
    Port->operationalFwId = word2;
    if (dcbx == 0) {
        port->fipEnabled = 0;
    } else if (dcbx == 1) {
        port->fipEnabled = 1;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: FIP mode setting: FIPEnabled: %d...\n",
                         (ULONG)port->fipEnabled);
    if (word1 & DHI4_READ_REV_FCOE) {
        Port->fcoe = 1;
        Port->familyMask = 0x5000;
    } else {
        Port->fcoe = 0;
        Port->familyMask = 0x9000;
    }
    // A copy of fixed size, taken straight from the response; no terminator is added here.
    CrvSanityMemCopy(Port->firmwareName, mqe + BUP_FIRMWARE_NAME, sizeof(Port->firmwareName));
    return TRUE;
}

// Steps 9 to 12: the dump buffer, the FCoE defaults, VPD and region 23. FALSE when the dump
// buffer cannot be had.
BOOLEAN BupReadRegions(Dhi4PortObject* port, MbxContext* mbx) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    // The buffer is allocated on the first run and kept. Without it neither region can be read, so
    // this is the one failure here that stops the bring-up; a failed dump is only traced.
    if (port->dumpBuffer == nullptr &&
        !BupAllocUncached(Port, DHI4_DUMP_BUFFER_SIZE, &port->dumpBuffer,
                          &port->dumpBufferPhysicalLow, &port->dumpBufferPhysicalHigh)) {
        Port->lastStatus = DHI_STATUS_NO_RESOURCES;
        return FALSE;
    }
    // Defaults for a port whose region 23 is absent or incomplete: VLAN 0 marked as valid and the
    // FC-MAP 0E-FC-00. They are set before the parser runs, because it replaces just the fields it
    // finds, and setting them again on each run drops what an earlier one had parsed.
    CrvSanityZeroMemory(&port->nvFcoe, sizeof(port->nvFcoe));
    port->nvFcoe.vlanValid = 1;
    port->nvFcoe.fcMapValid = 1;
    port->nvFcoe.fcMap[0] = 0x0E;
    port->nvFcoe.fcMap[1] = 0xFC;
    port->nvFcoe.fcMap[2] = 0x00;

    ULONG64 physical = ((ULONG64)port->dumpBufferPhysicalHigh << 32) | port->dumpBufferPhysicalLow;
    PUCHAR dump = (PUCHAR)port->dumpBuffer;
    ULONG returned = 0;
    // The copy into the VPD image below has a fixed size, whatever length the adapter reports.
    // Clearing the buffer makes the bytes behind a short answer read as zero.
    CrvSanityZeroMemory(dump, DHI4_DUMP_BUFFER_SIZE);
    CrvSanityZeroMemory(Port->vpdImage, sizeof(Port->vpdImage));
    USHORT status = BupDumpRegion(Port, mbx, BUP_REGION_VPD, BUP_DUMP_BYTES, physical, &returned);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Dump VPD failed: mbStatus: %X...\n",
                             (ULONG)status);
    } else {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: VPD: ReturnedLength: %d...\n",
                             returned);
        if (returned != 0) {
            Port->vpdPresent = 1;
            CrvSanityMemCopy(Port->vpdImage, dump, DHI_VPD_IMAGE_SIZE);
        }
    }

    // The same buffer has just held the VPD. Without this, its bytes could follow a short region
    // 23 and be walked as records.
    CrvSanityZeroMemory(dump, DHI4_DUMP_BUFFER_SIZE);
    status = BupDumpRegion(Port, mbx, BUP_REGION_23, BUP_DUMP_BYTES, physical, &returned);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: Region 23 dump failed: mbStatus: %X...\n",
                             (ULONG)status);
    } else {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: Region 23 dumped: ReturnedLength: %d...\n",
                             returned);
        // The adapter's figure is limited to what was asked for, then turned into whole words:
        // 1030 becomes 1024 and so 256 words, while 130 gives 32 words and drops the last two
        // bytes.
        if (returned > BUP_DUMP_BYTES) {
            returned = BUP_DUMP_BYTES;
        }
        Dhi4AbParseConfigRegion23(Port, dump, returned / 4);
    }
    Dhi4AbOutputAdapterType(Port);
    return TRUE;
}

// Step 13: GET_DHI4_PARAMETERS (non-embedded). A failure leaves the copy zeroed.
void BupGetParameters(Dhi4PortObject* port, QZMbxContext* qz) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    // A cleared copy makes every field read as 0 through the accessors. After a failed command the
    // port thus appears to have no optional capability, and the later steps leave MDSD, NVMe and
    // performance hints off without a check of their own.
    CrvSanityZeroMemory(port->parametersCopy, sizeof(port->parametersCopy));
    if (qz->hasDmaBuffer) {
        CrvSanityZeroMemory(qz->dmaBuffer, BUP_PARAMETERS_ZERO);
    }
    PUCHAR payload = Dhi4AbPrepareQZCommand(qz, DHI4_SUB_GET_DHI4_PARAMETERS, 0,
                                            DHI4_SUB_GET_DHI4_PARAMETERS_LENGTH,
                                            DHI4_SUB_GET_DHI4_PARAMETERS_LENGTH, TRUE);
    // A command that could not be prepared is given a non-zero status, so one test below covers
    // both kinds of failure and payload is read only when it is valid.
    UCHAR status = payload == nullptr ? DHI4_MBX_POSTED : BupIssueQz(Port, qz);
    if (status != 0) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbInitializeAdapter: Failed GET_DHI4_PARAMETERS: mbStatus: %X...\n",
            (ULONG)status);
    } else {
        // Only a window of the response is kept, starting at the copy base. The accessors still
        // take payload offsets and subtract the base themselves, so callers need not know about
        // the window.
        CrvSanityMemCopy(port->parametersCopy, payload + DHI4_PARAMETERS_COPY_BASE,
                         DHI4_PARAMETERS_COPY);
        // The interface type in this word is only traced. The code goes on using port->ifType,
        // which came from the bridge with the resources.
        ULONG ifWord = Dhi4AbGetParametersU32(Port, DHI4_GP_IF_TYPE_WORD);
        ULONG cqv = (Dhi4AbGetParametersU32(Port, DHI4_GP_CQ_WORD) & DHI4_GP_VERSION_MASK) >>
                    DHI4_GP_VERSION_SHIFT;
        ULONG wqv = (Dhi4AbGetParametersU32(Port, DHI4_GP_WQ_WORD) & DHI4_GP_VERSION_MASK) >>
                    DHI4_GP_VERSION_SHIFT;
        ULONG rqv = (Dhi4AbGetParametersU32(Port, DHI4_GP_RQ_WORD) & DHI4_GP_VERSION_MASK) >>
                    DHI4_GP_VERSION_SHIFT;
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeAdapter: GET_DHI4_PARAMETERS: IFType: %d: DHIRevision: %d...\n",
            (ifWord >> 12) & 0xF, (ifWord >> 4) & 0xF);
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeAdapter: GET_DHI4_PARAMETERS: WQV min: %d: CQV min: %d: RQV min: %d...\n",
            wqv, cqv, rqv);
        if (port->ifType == DHI4_IF_TYPE_2 || port->ifType == DHI4_IF_TYPE_6) {
            // Both kinds are created in version 1 on these interface types.
            ULONG offsets[2] = {DHI4_GP_WQ_WORD, DHI4_GP_RQ_WORD};
            // Overwrites the version field of the WQ and RQ words in the saved copy and keeps
            // their other bits. Everyone who reads these words through the accessors from now on
            // sees version 1, not the adapter's answer. The CQ word is left alone.
            for (ULONG i = 0; i < 2; i++) {
                ULONG at = offsets[i] - DHI4_PARAMETERS_COPY_BASE;
                ULONG word = FcReadLe32(port->parametersCopy, at);
                word = (word & ~DHI4_GP_VERSION_MASK) | (1U << DHI4_GP_VERSION_SHIFT);
                FcWriteLe32(port->parametersCopy, at, word);
            }
            wqv = 1;
            rqv = 1;
        }
        ULONG features = Dhi4AbGetParametersU32(Port, DHI4_GP_FEATURE_WORD);
        ULONG caps = Dhi4AbGetParametersU32(Port, DHI4_GP_CAPABILITY_WORD);
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeAdapter: GET_DHI4_PARAMETERS: WQV max: %d: CQV max: %d: RQV max: %d...\n",
            wqv, cqv, rqv);
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeAdapter: GET_DHI4_PARAMETERS: PHOFF: %d: PHON: %d: PHWQ: %d...\n",
            (features & DHI4_GP_PHOFF) ? 1 : 0, (features & DHI4_GP_PHON) ? 1 : 0,
            (features & DHI4_GP_PHWQ) ? 1 : 0);
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeAdapter: GET_DHI4_PARAMETERS: PhysXRIMax: %d: PhysRPIMax: %d: PhysVFIMax: %d: PhysVPIMax: %d...\n",
            (ULONG)Dhi4AbGetParametersU16(Port, DHI4_GP_PHYS_XRI_MAX),
            (ULONG)Dhi4AbGetParametersU16(Port, DHI4_GP_PHYS_RPI_MAX),
            (ULONG)Dhi4AbGetParametersU16(Port, DHI4_GP_PHYS_VFI_MAX),
            (ULONG)Dhi4AbGetParametersU16(Port, DHI4_GP_PHYS_VPI_MAX));
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeAdapter: GET_DHI4_PARAMETERS: XECB %d XIB %d NVME %d EQAV: %d CQAV %d...\n",
            (caps & DHI4_GP_XECB) ? 1 : 0, (caps & DHI4_GP_XIB) ? 1 : 0,
            (caps & DHI4_GP_NVME) ? 1 : 0,
            (Dhi4AbGetParametersU32(Port, DHI4_GP_EQ_WORD) & DHI4_GP_AV) ? 1 : 0,
            (Dhi4AbGetParametersU32(Port, DHI4_GP_CQ_WORD) & DHI4_GP_AV) ? 1 : 0);
    }
    // Runs after a failed command too. The cleared copy then shows no NVMe capability, so the mode
    // goes off even if an earlier bring-up had it on. It takes both the adapter's capability and
    // the host's setting.
    port->nvmeModeOn = (UCHAR)(Dhi4AbIsNvmeSupported(Port) && port->nvmeConfigured);
    if (port->nvmeModeOn) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: NVME Mode ON...\n");
    }
}

// Step 14: QUERY_FW_CONFIG (non-embedded) and the chute flags.
void BupQueryFwConfig(Dhi4PortObject* port, QZMbxContext* qz) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    // Both flags start at 0 and may rise only in the dual-chute branch below, so after a failure
    // or in another function mode neither chute counts as available.
    port->chute0Available = 0;
    port->chute1Available = 0;
    CrvSanityZeroMemory(port->fwConfigCopy, sizeof(port->fwConfigCopy));
    PUCHAR payload =
        Dhi4AbPrepareQZCommand(qz, DHI4_SUB_QUERY_FW_CONFIG, 0, DHI4_SUB_QUERY_FW_CONFIG_LENGTH,
                               DHI4_SUB_QUERY_FW_CONFIG_LENGTH, TRUE);
    UCHAR status = payload == nullptr ? DHI4_MBX_POSTED : BupIssueQz(Port, qz);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: Failed QUERY_FW_CONFIG: mbStatus: %X...\n",
                             (ULONG)status);
        return;
    }
    CrvSanityMemCopy(port->fwConfigCopy, payload + DHI4_FW_CONFIG_COPY_BASE, DHI4_FW_CONFIG_COPY);
    ULONG functionMode = FcReadLe32(payload, DHI4_FC_FUNCTION_MODE);
    ULONG chute0 = FcReadLe32(payload, DHI4_FC_CHUTE0_MODE);
    ULONG chute1 = FcReadLe32(payload, DHI4_FC_CHUTE1_MODE);
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbInitializeAdapter: QUERY_FW_CONFIG: ConfigNumber: %X: AsicRevision: %X: PhysicalPort: %X...\n",
        FcReadLe32(payload, DHI4_FC_CONFIG_NUMBER), FcReadLe32(payload, DHI4_FC_ASIC_REVISION),
        FcReadLe32(payload, DHI4_FC_PHYSICAL_PORT));
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbInitializeAdapter: QUERY_FW_CONFIG: FunctionMode: %X: Chute0Mode: %X: Chute1Mode: %X...\n",
        functionMode, chute0, chute1);
    // The two chute words are evaluated only when the function mode says that both chutes exist.
    // Otherwise their available bits are ignored and just traced.
    if (functionMode & DHI4_FC_DUAL_CHUTE) {
        port->dualChuteMode = 1;
        port->chute0Available = (chute0 & DHI4_FC_CHUTE_AVAILABLE) ? 1 : 0;
        port->chute1Available = (chute1 & DHI4_FC_CHUTE_AVAILABLE) ? 1 : 0;
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbInitializeAdapter: In DUAL_CHUTE_MODE: Chute0Available: %d: Chute1Available: %d...\n",
            (ULONG)port->chute0Available, (ULONG)port->chute1Available);
    }
}

// Step 15, second half: the authentication object, read once per load of the extension.
void BupReadAuthObject(Dhi4PortObject* port, QZMbxContext* qz) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    // The second call asks for the state before anything is done, and a non-zero answer ends the
    // function. The state is moved on further down, once the buffer is in hand, so a failed
    // allocation leaves it unchanged.
    if (!CrvStorIsAuthEnabled(adapter) || CrvAuthSetConfigState(adapter, 0, 0) != 0) {
        return;
    }
    // In a PCI slot number the low five bits are the device and the next three the function. Slot
    // number 0x43 is device 3, function 2, and its object therefore starts at twice the buffer
    // size.
    ULONG function = (CrvStorGetSlotNumber(adapter) >> 5) & 0x7;
    ULONG offset = function * DHI4_AUTH_BUFFER_SIZE;
    UCHAR status = 0;
    if (port->authBuffer == nullptr &&
        !BupAllocUncached(Port, DHI4_AUTH_BUFFER_SIZE, &port->authBuffer,
                          &port->authBufferPhysicalLow, &port->authBufferPhysicalHigh)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: Done ReadAuthObject %X (offset %X)...\n",
                             (ULONG)status, offset);
        return;
    }
    CrvAuthSetConfigState(adapter, 1, 1);
    // The first word is cleared so that a reader of the buffer finds 0 there when the read fails
    // or when this function has no object.
    FcWriteLe32((PUCHAR)port->authBuffer, 0, 0);
    // One read, at this function's own offset; functions beyond 3 have no object.
    if (function < BUP_AUTH_FUNCTIONS) {
        PUCHAR payload =
            Dhi4AbPrepareQZCommand(qz, DHI4_SUB_READ_OBJECT, 0, DHI4_SUB_READ_OBJECT_LENGTH,
                                   DHI4_SUB_READ_OBJECT_PAYLOAD, FALSE);
        if (payload == nullptr) {
            status = DHI4_MBX_POSTED;
        } else {
            static const char name[] = "/driver/auth.cfg";
            // The length is cut to 24 bits and the offset selects this function's part of the
            // object. The name is stored from byte 24 without its terminator and must end before
            // byte 128, where the count of one buffer descriptor stands, followed by the length
            // and the two address halves.
            FcWriteLe32(payload, 16, DHI4_AUTH_BUFFER_SIZE & 0x00FFFFFFU);
            FcWriteLe32(payload, 20, offset);
            CrvSanityMemCopy(payload + 24, name, sizeof(name) - 1);
            FcWriteLe32(payload, 128, 1);
            FcWriteLe32(payload, 132, DHI4_AUTH_BUFFER_SIZE & 0x00FFFFFFU);
            FcWriteLe32(payload, 136, port->authBufferPhysicalLow);
            FcWriteLe32(payload, 140, port->authBufferPhysicalHigh);
            status = BupIssueQz(Port, qz);
        }
        if (status != 0) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbInitializeAdapter: COMMON_READ_OBJECT AUTH failed %X (offset %X)...\n",
                (ULONG)status, offset);
        } else {
            // The buffer is handed on for evaluation only after a successful read; on failure just
            // the trace tells of it, and the bring-up goes on.
            CrvAuthReadConfigObject(adapter);
        }
    }
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbInitializeAdapter: Done ReadAuthObject %X (offset %X)...\n",
                         (ULONG)status, offset);
}

// Steps 15 and 16: MDSD and authentication (IFType 2 and 6) or UER (IFType 0).
void BupSetFeatures(Dhi4PortObject* port, QZMbxContext* qz) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    PUCHAR response = nullptr;
    if (port->ifType != DHI4_IF_TYPE_0) {
        // Cleared first, so each bring-up decides anew. The mode is set only if the host wants it,
        // the adapter reports the capability and the command succeeds. The constructor looks at it
        // later to set up the special ELS buffers.
        port->modeByte = 0;
        ULONG capability =
            (Dhi4AbGetParametersU32(Port, DHI4_GP_CAPABILITY_WORD) & DHI4_GP_MDSD) ? 1 : 0;
        ULONG enabled = CrvStorIsMdsdEnabled(adapter) ? 1 : 0;
        if (enabled && capability) {
            UCHAR status =
                BupSetFeature(Port, qz, BUP_SET_FEATURE_MDSD, 4, BUP_MDSD_PARAMETER, &response);
            if (status != 0) {
                CrvDebugTraceAdapter(
                    adapter, "Dhi4AbInitializeAdapter: COMMON_SET_FEATURE MDSD failed (%X)...\n",
                    (ULONG)status);
            } else {
                port->modeByte = DHI4_MODE_MDSD;
            }
        }
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: MDSD State %X (%X %X)...\n",
                             (ULONG)port->modeByte, enabled, capability);
        BupReadAuthObject(port, qz);
        return;
    }
    // The type 0 path. Support is withdrawn before the question is asked, so a failed or negative
    // answer leaves it off, and the two time limits below are meaningful only while this flag is
    // 1.
    port->uerSupported = 0;
    port->tpeState = 0;
    UCHAR status = BupSetFeature(Port, qz, BUP_SET_FEATURE_UER, 8, 1, &response);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: COMMON_SET_FEATURE UER failed (%X)...\n",
                             (ULONG)status);
    } else if (!(FcReadLe32(response, 24) & 1)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: COMMON_SET_FEATURE UER Not Supported...\n");
    } else {
        USHORT ue2rp = FcReadLe16(response, 28);
        USHORT ue2sr = FcReadLe16(response, 30);
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: COMMON_SET_FEATURE UE2RP: %X  UE2SR: %X\n",
                             (ULONG)ue2rp, (ULONG)ue2sr);
        port->uerSupported = 1;
        // The values are divided by 1000 and lose their remainder: 2500 becomes 2, and anything
        // below 1000 becomes 0. The largest 16-bit value gives 65, so the byte can't overflow.
        port->ue2ReadyPollSeconds = (UCHAR)(ue2rp / 1000);
        port->ue2SoftResetSeconds = (UCHAR)(ue2sr / 1000);
    }
}

// Step 17: COMMON_SET_HOST_DATA with the driver version; the result is only traced.
void BupSetHostData(Dhi4PortObject* port, QZMbxContext* qz) {
    PortObject* Port = &port->common;
    CHAR text[BUP_HOST_DATA_MAX_TEXT + 1];
    CrvSanityZeroMemory(text, sizeof(text));
    PCSTR prefix = Port->fcoe ? "Windows FCoE v" : "Windows FC v";
    ULONG prefixLength = CrvSanityStrLen(prefix);
    ULONG versionLength = CrvSanityStrLen(CRV_DRIVER_VERSION_TEXT);
    // Both loops stop at 47 characters. As the buffer has 48 bytes and was cleared, the text keeps
    // at least one zero at its end even when the version text is cut.
    ULONG length = 0;
    for (ULONG i = 0; i < prefixLength && length < BUP_HOST_DATA_MAX_TEXT; i++) {
        text[length++] = prefix[i];
    }
    for (ULONG i = 0; i < versionLength && length < BUP_HOST_DATA_MAX_TEXT; i++) {
        text[length++] = CRV_DRIVER_VERSION_TEXT[i];
    }
    // Rounds up to a multiple of four with at least one byte for the terminator. The prefix
    // "Windows FC v" has 12 characters; with a version text of 9 the sum is 25 and the result 24,
    // for 21 characters of text. The result, capped at 48, is thus larger than the number of
    // characters copied.
    ULONG dataLength = (prefixLength + 4 + versionLength) & ~3U;
    if (dataLength > BUP_HOST_DATA_MAX_TEXT + 1) {
        dataLength = (BUP_HOST_DATA_MAX_TEXT + 1) & ~3U;
    }
    ULONG requestLength = DHI4_SUB_SET_HOST_DATA_LENGTH(dataLength);
    // The request length follows from the rounded data length, so that has to be final before the
    // command is prepared.
    PUCHAR payload = Dhi4AbPrepareQZCommand(qz, DHI4_SUB_SET_HOST_DATA, 0, requestLength,
                                            DHI4_SUB_PAYLOAD_WITH_HEADER(requestLength), FALSE);
    UCHAR status = DHI4_MBX_POSTED;
    if (payload != nullptr) {
        FcWriteLe32(payload, 16, BUP_HOST_DATA_VERSION);
        FcWriteLe32(payload, 20, dataLength);
        CrvSanityMemCopy(payload + 24, text, length);
        status = BupIssueQz(Port, qz);
    }
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbInitializeAdapter: COMMON_SET_HOST_DATA Driver Version (%X)...\n",
                         (ULONG)status);
}

// Step 18: REQUEST_FEATURES. FALSE on failure.
BOOLEAN BupRequestFeatures(Dhi4PortObject* port, MbxContext* mbx) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    BOOLEAN if26 = (BOOLEAN)(port->ifType == DHI4_IF_TYPE_2 || port->ifType == DHI4_IF_TYPE_6);
    BOOLEAN externalDif = (BOOLEAN)(if26 && CrvStorIsExternalDifEnabled(adapter));
    ULONG requested = DHI4_FEATURES_BASE;
    if (Port->enableNpiv) {
        requested |= DHI4_FEATURE_NPIV;
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: Issuing REQUEST_FEATURES: NPIV enable...\n");
    }
    // Hints are requested only if the adapter offers them. The word comes from the
    // GET_DHI4_PARAMETERS copy, so that step must have run before; if it failed, the word is 0 and
    // the bit is not requested.
    if (Dhi4AbGetParametersU32(Port, DHI4_GP_FEATURE_WORD) & DHI4_GP_PHON) {
        requested |= DHI4_FEATURE_PERF_HINTS;
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Requesting performance hints...\n");
    }
    if (externalDif) {
        requested |= DHI4_FEATURE_DIF;
    }
    PUCHAR mqe = BupPrepareMbx(mbx, DHI4_MBX_REQUEST_FEATURES);
    // The wish goes into byte 8 and the adapter's answer is read from byte 12. What follows goes
    // by the answer, because the adapter may grant less than it was asked for.
    FcWriteLe32(mqe, 8, requested);
    USHORT status = BupIssueMbx(Port, mbx);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: REQUEST_FEATURES failed: mbStatus: %X...\n",
                             (ULONG)status);
        return FALSE;
    }
    ULONG enabled = FcReadLe32(mqe, 12);
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbInitializeAdapter: REQUEST_FEATURES issued: featuresRequested: %X: featuresEnabled: %X...\n",
        requested, enabled);
    // This is kept apart from enableNpiv, which remains the host's setting. The two differ when
    // the adapter does not grant the feature.
    Port->npivGranted = (enabled & DHI4_FEATURE_NPIV) ? 1 : 0;
    port->perfHintsEnabled = 0;
    port->perfHintsWqMode = 0;
    if (enabled & DHI4_FEATURE_PERF_HINTS) {
        port->perfHintsEnabled = 1;
        port->perfHintsWqMode =
            (Dhi4AbGetParametersU32(Port, DHI4_GP_FEATURE_WORD) & DHI4_GP_PHWQ) ? 1 : 0;
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbInitializeAdapter: Enabling performance hints: WQ mode: %d...\n",
            (ULONG)port->perfHintsWqMode);
    }
    // The bridge is told the outcome in every case, so that DIF is off both when it was not
    // requested and when it was requested but not granted.
    if (externalDif) {
        if (enabled & DHI4_FEATURE_DIF) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Palisade Enabled ...\n");
            CrvStorSetDifEnabled(adapter, 1);
        } else {
            CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Palisade Disabled ...\n");
            CrvStorSetDifEnabled(adapter, 0);
        }
    } else {
        CrvStorSetDifEnabled(adapter, 0);
    }
    CrvSanityMemCopy(port->requestFeaturesCopy, mqe + 4, DHI4_REQUEST_FEATURES_COPY);
    return TRUE;
}

// Steps 19 and 20: READ_CONFIG and the port name. FALSE when READ_CONFIG failed.
BOOLEAN BupReadConfig(Dhi4PortObject* port, MbxContext* mbx, QZMbxContext* qz) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    PUCHAR mqe = BupPrepareMbx(mbx, DHI4_MBX_READ_CONFIG);
    USHORT status = BupIssueMbx(Port, mbx);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: READ_CONFIG failed...\n");
        BupUpperEvent(Port, DHI4_EVENT_READ_CONFIG_FAILED, (ULONG)status << 8);
        return FALSE;
    }
    // From here on the Dhi4AbGetReadConfig accessors return real values; before this copy is
    // filled in, a new port reads 0 for every field. Supported speed and resource counts are
    // derived from it, so this step must come before them.
    CrvSanityMemCopy(port->readConfigCopy, mqe + DHI4_READ_CONFIG_COPY_BASE, DHI4_READ_CONFIG_COPY);
    // In target mode the EQ count is replaced in the saved copy itself. Everything that reads the
    // count later, such as Dhi4AbGetMaxInterruptVectors, then finds one EQ without knowing about
    // target mode.
    if (Port->targetMode) {
        FcWriteLe16(port->readConfigCopy, DHI4_RC_EQ_COUNT - DHI4_READ_CONFIG_COPY_BASE, 1);
    }
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbInitializeAdapter: Have READ_CONFIG4 data: FCFICount: %d...\n",
                         (ULONG)Dhi4AbGetReadConfigU16(Port, DHI4_RC_FCFI_COUNT));
    CrvDebugTraceAdapter(
        adapter, "Dhi4AbInitializeAdapter: Have READ_CONFIG4 data: RQCount: %d: EQCount: %d...\n",
        (ULONG)Dhi4AbGetReadConfigU16(Port, DHI4_RC_RQ_COUNT),
        (ULONG)Dhi4AbGetReadConfigU16(Port, DHI4_RC_EQ_COUNT));
    CrvDebugTraceAdapter(
        adapter, "Dhi4AbInitializeAdapter: Have READ_CONFIG4 data: WQCount: %d: CQCount: %d...\n",
        (ULONG)Dhi4AbGetReadConfigU16(Port, DHI4_RC_WQ_COUNT),
        (ULONG)Dhi4AbGetReadConfigU16(Port, DHI4_RC_CQ_COUNT));
    port->bbcRecoveryEnabled = 0;
    // Recovery needs both a non-zero value in the third four-bit field of the credit word and the
    // host's consent.
    if (Dhi4AbGetBBSCN(Port, 2) != 0 && CrvStorIsBbcRecoveryEnabled(adapter)) {
        port->bbcRecoveryEnabled = 1;
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: BB Credit Recovery Enabled \n");
    }

    // Bits 0 to 5 hold the link number, bit 8 says that it is valid, and bits 12 to 15 are the
    // trunk configuration. The word 0x3102 means link 2, valid, with trunk bits 3.
    ULONG link = Dhi4AbGetReadConfigU32(Port, DHI4_RC_LINK_WORD);
    ULONG linkNumber = link & 0x3F;
    // The name response has one byte for each of four links, so a number of 4 or more is not used
    // as an index. In that case, or if the valid bit is clear, link number and port name are left
    // as they were.
    if ((link & 0x100) && linkNumber < 4) {
        port->linkNumber = (UCHAR)linkNumber;
        ULONG requestLength =
            Port->fcoe ? DHI4_SUB_GET_PORT_NAME_LENGTH_FCOE : DHI4_SUB_GET_PORT_NAME_LENGTH_FC;
        PUCHAR payload =
            Dhi4AbPrepareQZCommand(qz, DHI4_SUB_GET_PORT_NAME, Port->fcoe ? 0 : 1, requestLength,
                                   DHI4_SUB_PAYLOAD_WITH_HEADER(requestLength), FALSE);
        UCHAR qzStatus = DHI4_MBX_POSTED;
        if (payload != nullptr) {
            if (!Port->fcoe) {
                FcWriteLe32(payload, 16, 1);
            }
            qzStatus = BupIssueQz(Port, qz);
        }
        if (qzStatus != 0) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: GET_PORT_NAME failed (%X)...\n",
                                 (ULONG)qzStatus);
        } else {
            // The response overlays the request, so the names begin at byte 16, where an FC port
            // had just written its parameter.
            port->portNameChar = payload[16 + linkNumber];
        }
    }
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbInitializeAdapter: LinkNum %X PortName %X  TrunkConfig %X\n",
                         (ULONG)port->linkNumber, (ULONG)port->portNameChar, (link >> 12) & 0xF);
    // The four trunk bits stay in the upper half of the byte: 0x3102 shifted right by eight is
    // 0x31, and the mask leaves 0x30. The trace above shows the same bits as 3.
    port->trunkConfig = (UCHAR)((link >> 8) & 0xF0);
    return TRUE;
}

// Step 22: the FC port layer's DMA area, the scratch page and the large-ELS buffers. FALSE
// when the DMA area cannot be had.
BOOLEAN BupAllocateAreas(Dhi4PortObject* port) {
    PortObject* Port = &port->common;
    if (Port->fcDmaArea == nullptr) {
        // The size depends on the NPIV setting at the first allocation. Later runs keep the area
        // as it is, so the setting must not be turned on afterwards in the belief that the area
        // would grow.
        ULONG size = Port->enableNpiv ? DHI4_FC_DMA_AREA_SIZE_NPIV : DHI4_FC_DMA_AREA_SIZE;
        PVOID area = nullptr;
        ULONG low = 0;
        ULONG high = 0;
        if (!BupAllocUncached(Port, size, &area, &low, &high)) {
            Port->lastStatus = DHI_STATUS_NO_RESOURCES;
            return FALSE;
        }
        CrvSanityZeroMemory(area, size);
        // The port fields are set only after a successful allocation and clearing, so a non-null
        // pointer means that the address is valid as well.
        Port->fcDmaArea = area;
        Port->fcDmaPhysical = ((ULONG64)high << 32) | low;
    }
    // The scratch page is optional. If the pool can't provide it, the pointer stays null and the
    // bring-up continues, so its users have to check the pointer; the next run tries again.
    if (Port->scratchPage == nullptr) {
        PVOID page = nullptr;
        if (BupAllocUncached(Port, DHI_SCRATCH_PAGE_SIZE, &page, &Port->scratchPhysicalLow,
                             &Port->scratchPhysicalHigh)) {
            Port->scratchPage = page;
        }
    }
    // Buffers that already exist are put back to free, whatever their state was, since a
    // re-initialisation ends any earlier use. A failed allocation leaves the entry marked as not
    // allocated, to be tried on the next run, and does not fail the step.
    for (ULONG i = 0; i < DHI4_LARGE_ELS_BUFFERS; i++) {
        Dhi4LargeElsBuffer* els = &port->largeEls[i];
        if (els->state == DHI4_LARGE_ELS_NOT_ALLOCATED) {
            if (BupAllocUncached(Port, DHI4_LARGE_ELS_BUFFER_SIZE, &els->virtualAddress,
                                 &els->physicalLow, &els->physicalHigh)) {
                els->state = DHI4_LARGE_ELS_FREE;
            }
        } else {
            els->state = DHI4_LARGE_ELS_FREE;
        }
    }
    return TRUE;
}

// Step 23: RPI header templates of an FCoE port. FALSE (traced) on failure.
BOOLEAN BupPostHeaderTemplates(Dhi4PortObject* port, QZMbxContext* qz) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    // Offset 0 of this copy is byte 4 of the READ_REV response, the word from which
    // BupReadIdentity sets the fcoe flag. An FC port needs no templates and succeeds at once.
    if (!(FcReadLe32(port->readRevCopy, 0) & DHI4_READ_REV_FCOE)) {
        return TRUE;
    }
    if (port->hdrTemplates == nullptr) {
        // The size follows from the number of RPIs, with one page as the minimum, so the resource
        // counts must be settled before this step. The area is allocated once and keeps its size
        // on later runs.
        ULONG bytes = (ULONG)port->resources.rpiCount * DHI4_HDR_TEMPLATE_BYTES_PER_RPI;
        if (bytes < DHI4_HDR_TEMPLATE_PAGE_SIZE) {
            bytes = DHI4_HDR_TEMPLATE_PAGE_SIZE;
        }
        DhiResourceRequest request;
        CrvSanityZeroMemory(&request, sizeof(request));
        request.size = bytes;
        if (!Dhi4AbAllocAlignedUncachedMemory(Port, &request)) {
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbInitializeAdapter:  Header template allocation failed...\n");
            Port->lastStatus = DHI_STATUS_NO_RESOURCES;
            return FALSE;
        }
        port->hdrTemplates = request.virtualAddress;
        port->hdrTemplatesPhysicalLow = request.physicalLow;
        port->hdrTemplatesPhysicalHigh = request.physicalHigh;
        port->hdrTemplatesBytes = bytes;
    }
    // Rounds up to whole pages: one byte more than a page counts as two. The cap then keeps the
    // list of addresses within what one request may carry.
    ULONG pages =
        (port->hdrTemplatesBytes + DHI4_HDR_TEMPLATE_PAGE_SIZE - 1) / DHI4_HDR_TEMPLATE_PAGE_SIZE;
    if (pages > DHI4_HDR_TEMPLATE_MAX_PAGES) {
        pages = DHI4_HDR_TEMPLATE_MAX_PAGES;
    }
    // The length counts the header: the page addresses start at payload byte 20.
    ULONG requestLength = DHI4_SUB_POST_HDR_TEMPLATES_LENGTH(pages);
    PUCHAR payload = Dhi4AbPrepareQZCommand(qz, DHI4_SUB_POST_HDR_TEMPLATES, 0, requestLength,
                                            requestLength, FALSE);
    UCHAR status = DHI4_MBX_POSTED;
    if (payload != nullptr) {
        ULONG64 base =
            ((ULONG64)port->hdrTemplatesPhysicalHigh << 32) | port->hdrTemplatesPhysicalLow;
        FcWriteLe16(payload, 16, port->resources.rpiBase);
        FcWriteLe16(payload, 18, (USHORT)pages);
        for (ULONG i = 0; i < pages; i++) {
            // The page address is computed in 64 bits so that an area crossing a 4 GB boundary
            // gets the right high word. Each entry takes eight bytes: page 0 at bytes 20 and 24,
            // page 1 at 28 and 32.
            ULONG64 page = base + (ULONG64)i * DHI4_HDR_TEMPLATE_PAGE_SIZE;
            FcWriteLe32(payload, 20 + 8 * i, (ULONG)page);
            FcWriteLe32(payload, 24 + 8 * i, (ULONG)(page >> 32));
        }
        status = BupIssueQz(Port, qz);
    }
    if (status != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Failed POST_HDR_TEMPLATES...\n");
        BupUpperEvent(Port, DHI4_EVENT_POST_HDR_TEMPLATES_FAILED, (ULONG)status << 8);
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Completed POST_HDR_TEMPLATES...\n");
    return TRUE;
}

// Every step after the contexts were taken; FALSE on a fatal one.
BOOLEAN BupInitializeSteps(Dhi4PortObject* port, MbxContext* mbx, QZMbxContext* qz) {
    PortObject* Port = &port->common;
    CrvDeviceExtension* adapter = Port->upperContext;
    // The reset comes first, since it brings the port to the point where it accepts mailbox
    // commands. It is given the QZ context and therefore ends with the type 0 handshake and a soft
    // reset.
    if (!Dhi4AbResetPort(Port, qz)) {
        return FALSE;
    }
    // Only type 0 has UE mask registers; on the other types these pointers are null and must not
    // be read. The masks are saved after the reset, so they show the values the port came up with.
    if (port->ifType == DHI4_IF_TYPE_0) {
        port->savedUeMaskLow = BupReadRegister(Port, port->registers.ueMaskLow);
        port->savedUeMaskHigh = BupReadRegister(Port, port->registers.ueMaskHigh);
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbInitializeAdapter: SavedUEMaskLo: %X: SavedUEMaskHi: %X...\n",
                             port->savedUeMaskLow, port->savedUeMaskHigh);
        Port->temperatureKind = DHI_TEMPERATURE_NOT_AVAILABLE;
    }
    Port->temperatureCritical = 0;
    if (!BupReadIdentity(port, mbx) || !BupReadRegions(port, mbx)) {
        return FALSE;
    }
    // These four steps return nothing, because their failure is tolerated. Their order still
    // matters: the parameters come first, as the MDSD decision and the feature request both read
    // the saved copy.
    BupGetParameters(port, qz);
    BupQueryFwConfig(port, qz);
    BupSetFeatures(port, qz);
    BupSetHostData(port, qz);
    if (!BupRequestFeatures(port, mbx) || !BupReadConfig(port, mbx, qz)) {
        return FALSE;
    }
    port->logicalLinkSpeed = 0;
    // Relies on the READ_CONFIG copy for the capability and the configured speed, so it must stay
    // behind BupReadConfig.
    Dhi4AbSetSupportedSpeed(Port);
    Dhi4AbInitializeResourceExtents(Port, qz);
    if (!Dhi4AbInitializeResourcePools(Port, qz)) {
        return FALSE;
    }
    // The templates come last because they depend on the RPI range of the resource pools. A
    // failure to get the DMA area skips them.
    return BupAllocateAreas(port) && BupPostHeaderTemplates(port, qz);
}

}  // namespace

// The port constructor at PASSIVE in find-adapter, or re-initialisation in the port timer under
// the adapter lock; every command is polled.
BOOLEAN Dhi4AbInitializeAdapter(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter, "Dhi4AbInitializeAdapter: Enter: PortObject: %X...\n",
                         (ULONG)(ULONG_PTR)Port);
    // Sets the number of BARs and the index of the DPP BAR for the type. Unknown types are turned
    // away here, before any register is mapped or memory taken.
    switch (port->ifType) {
        case DHI4_IF_TYPE_0:
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbInitializeAdapter: Initializing for interface type zero...\n");
            port->barCount = 3;
            port->dppBarIndex = 0;
            break;
        case DHI4_IF_TYPE_2:
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbInitializeAdapter: Initializing for interface type two...\n");
            port->barCount = 2;
            port->dppBarIndex = 0;
            break;
        case DHI4_IF_TYPE_6:
            CrvDebugTraceAdapter(adapter,
                                 "Dhi4AbInitializeAdapter: Initializing for interface type 6...\n");
            port->barCount = 3;
            port->dppBarIndex = 2;
            break;
        default:
            CrvDebugTraceAdapter(adapter,
                                 "Dhi4AbInitializeAdapter: Unsupported interface type: %d...\n",
                                 (ULONG)port->ifType);
            return FALSE;
    }
    // The full map includes the doorbells. The result can be ignored, because the switch above
    // lets through only types that the map knows.
    BupMapRegisters(port, port->ifType, TRUE);

    // The mailbox region is allocated once and reused at re-initialisation. It has to be in place
    // before the reset, as the type 0 handshake and all polled commands go through it.
    if (port->bootstrapMailbox == nullptr) {
        PVOID region = nullptr;
        if (!BupAllocUncached(Port, BUP_BOOTSTRAP_SIZE, &region, &port->bootstrapPhysicalLow,
                              &port->bootstrapPhysicalHigh)) {
            Port->lastStatus = DHI_STATUS_NO_RESOURCES;
            return FALSE;
        }
        port->bootstrapMailbox = region;
    }
    MbxContext* mbx = nullptr;
    NTSTATUS status = DhiCommonAllocMbxContext(Port, 0, nullptr, &mbx);
    if (status != 0) {
        Port->lastStatus = status;
        return FALSE;
    }
    QZMbxContext* qz = nullptr;
    status = Dhi4AbAllocQZMbxContext(Port, &qz);
    if (status != 0) {
        Port->lastStatus = status;
        // The first context is handed back here because the common release further down is not
        // reached when the second one can't be had.
        DhiCommonFreeMbxContext(Port, mbx);
        return FALSE;
    }

    // Both contexts go back on every path: the QZ pool has two, and re-initialisation runs
    // this function again.
    BOOLEAN done = BupInitializeSteps(port, mbx, qz);
    Dhi4AbFreeQZMbxContext(Port, qz);
    DhiCommonFreeMbxContext(Port, mbx);
    if (!done) {
        return FALSE;
    }
    // These lists start afresh only after a successful bring-up. Whatever they held before a
    // re-initialisation is dropped here and not completed, so their owners must have dealt with it
    // by then.
    DhiCommonInitTrackingList(Port);
    Port->redirectionEnabled = 1;
    CrvSanityInitializeListHead(&port->rdpRequests);
    port->rdpContext = nullptr;
    return TRUE;
}

// ---- parsers ----

namespace {

// Copies a VPD keyword value into Field (zero-filled first, cut to its size).
void BupCopyVpdValue(PCHAR Field, ULONG FieldSize, const UCHAR* Value, ULONG Length) {
    // A value shorter than the field is followed by zeros, but one that fills it has no
    // terminator. Readers must therefore go by the field size, as the traces in
    // Dhi4AbOutputAdapterType do.
    CrvSanityZeroMemory(Field, FieldSize);
    if (Length > FieldSize) {
        Length = FieldSize;
    }
    CrvSanityMemCopy(Field, Value, (LONG)Length);
}

}  // namespace

// Bring-up at PASSIVE, or re-initialisation under the adapter lock; traces and records only.
void Dhi4AbOutputAdapterType(PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    if (!Port->vpdPresent) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbOutputAdapterType: VPD not valid...\n");
        return;
    }
    const UCHAR* vpd = Port->vpdImage;
    const ULONG size = DHI_VPD_IMAGE_SIZE;
    ULONG at = 0;
    // Each tag needs its three header bytes inside the image; values are copied only from
    // within it.
    while (at + 3 <= size) {
        UCHAR tag = vpd[at];
        // The length is little-endian and does not count the three header bytes. The bytes 82 10
        // 00 at offset 0 describe 16 bytes of body, so the next tag is at offset 19.
        ULONG length = (ULONG)vpd[at + 1] | ((ULONG)vpd[at + 2] << 8);
        ULONG body = at + 3;
        if (tag == BUP_VPD_TAG_IDENTIFIER) {
            at = body + length;
            continue;
        }
        // Any tag other than the identifier string and the read-only section ends the walk, be it
        // the end tag, a writable section or zero bytes.
        if (tag != BUP_VPD_TAG_READ_ONLY) {
            break;
        }
        ULONG end = body + length;
        // A section that claims to run past the image is cut at its end, which keeps the keyword
        // headers read below inside the array.
        if (end > size) {
            end = size;
        }
        ULONG k = body;
        while (k + 3 <= end) {
            UCHAR c0 = vpd[k];
            UCHAR c1 = vpd[k + 1];
            // A keyword entry is two name characters, one length byte and the value. "SN" with
            // length 10 takes 13 bytes in all. Since at least three bytes are consumed each time,
            // the loop ends even on a run of zeros.
            ULONG valueLength = vpd[k + 2];
            const UCHAR* value = vpd + k + 3;
            // Can't go negative, because the loop condition keeps k + 3 within the image. A value
            // that claims more than is left is copied only as far as the image goes, and the
            // advance below then ends the loop.
            ULONG available = size - (k + 3);
            ULONG copy = valueLength < available ? valueLength : available;
            // An empty serial number still counts as present and gives a field of zeros, whereas
            // an empty V keyword is skipped and its flag stays as it was.
            if (c0 == 'S' && c1 == 'N') {
                BupCopyVpdValue(Port->vpdSerialNumber, sizeof(Port->vpdSerialNumber), value, copy);
                Port->vpdSnPresent = 1;
            } else if (c0 == 'V' && valueLength != 0) {
                if (c1 == '1') {
                    BupCopyVpdValue(Port->vpdModelDescription, sizeof(Port->vpdModelDescription),
                                    value, copy);
                    Port->vpdV1Present = 1;
                } else if (c1 == '2') {
                    BupCopyVpdValue(Port->vpdModelName, sizeof(Port->vpdModelName), value, copy);
                    Port->vpdV2Present = 1;
                } else if (c1 == '3') {
                    BupCopyVpdValue(Port->vpdV3, sizeof(Port->vpdV3), value, copy);
                    Port->vpdV3Present = 1;
                } else if (c1 == '4') {
                    BupCopyVpdValue(Port->vpdV4, sizeof(Port->vpdV4), value, copy);
                    Port->vpdV4Present = 1;
                }
            }
            k += 3 + valueLength;
        }
        // Uses the length as stated, not the cut one, so an oversized section puts the position
        // beyond the image and stops the outer loop.
        at = body + length;
    }
    // One buffer serves all three traces and is sized for the description. The model and serial
    // number sizes must not exceed DHI_VPD_V1_SIZE, or their copies and terminators would run over
    // it.
    CHAR text[DHI_VPD_V1_SIZE + 1];
    if (Port->vpdV1Present) {
        CrvSanityMemCopy(text, Port->vpdModelDescription, DHI_VPD_V1_SIZE);
        text[DHI_VPD_V1_SIZE] = 0;
        CrvDebugTraceAdapter(adapter, "Dhi4AbOutputAdapterType: Description:   %s...\n", text);
    }
    if (Port->vpdV2Present) {
        CrvSanityMemCopy(text, Port->vpdModelName, DHI_VPD_V2_SIZE);
        text[DHI_VPD_V2_SIZE] = 0;
        CrvDebugTraceAdapter(adapter, "Dhi4AbOutputAdapterType: Model:         %s...\n", text);
    }
    if (Port->vpdSnPresent) {
        CrvSanityMemCopy(text, Port->vpdSerialNumber, DHI_VPD_SN_SIZE);
        text[DHI_VPD_SN_SIZE] = 0;
        CrvDebugTraceAdapter(adapter, "Dhi4AbOutputAdapterType: Serial Number: %s...\n", text);
    }
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock; parses the region copy only.
void Dhi4AbParseConfigRegion23(PortObject* Port, const UCHAR* Region, ULONG WordCount) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    // The walk never leaves the dump area, whatever length the adapter reported.
    ULONG limit = WordCount * 4;
    // The test looks at the word count and not at the product, which could wrap for a huge count.
    // In that case the limit is replaced by the buffer size.
    if (WordCount > DHI4_DUMP_BUFFER_SIZE / 4) {
        limit = DHI4_DUMP_BUFFER_SIZE;
    }
    // The length is checked first, so the signature is read only if four bytes are there. Without
    // the signature the defaults set by BupReadRegions stay in force.
    if (limit < 4 || FcReadLe32(Region, 0) != BUP_REGION23_SIGNATURE) {
        return;
    }
    ULONG words = limit / 4;
    // Records start after two words: the signature and one that is not looked at.
    ULONG index = 2;
    while (index < words) {
        const UCHAR* record = Region + index * 4;
        UCHAR type = record[0];
        ULONG length = record[1];
        if (type == BUP_REGION23_END) {
            break;
        }
        // A record is used only when every byte read of it lies inside the data.
        ULONG at = index * 4;
        if (type == BUP_REGION23_FCOE && at + 10 <= limit) {
            // The VLAN is taken over only if bit 0 of byte 3 is set, and it is cut to 12 bits, so
            // 0x1064 gives 0x064. Otherwise the former VLAN stays. The FC-MAP is taken from the
            // record in either case.
            if (record[3] & 1) {
                port->nvFcoe.vlanValid = 1;
                port->nvFcoe.vlanId = (USHORT)(FcReadLe16(record, 8) & 0x0FFF);
            }
            port->nvFcoe.fcMap[0] = record[4];
            port->nvFcoe.fcMap[1] = record[5];
            port->nvFcoe.fcMap[2] = record[6];
        } else if (type == BUP_REGION23_FCF_LIST && at + 4 + 16 * 20 <= limit) {
            // A four-byte record header is followed by sixteen entries of 20 bytes: flags, VLAN at
            // byte 2, fabric name at 4 and switch name at 12. The first entry with bit 0 set wins,
            // and the break leaves only this inner loop.
            for (ULONG e = 0; e < 16; e++) {
                const UCHAR* entry = record + 4 + e * 20;
                if (FcReadLe16(entry, 0) & 1) {
                    port->nvFcoe.fcfFlags = entry[0];
                    port->nvFcoe.fcfVlanId = FcReadLe16(entry, 2);
                    CrvSanityMemCopy(port->nvFcoe.fabricName, entry + 4, 8);
                    CrvSanityMemCopy(port->nvFcoe.switchName, entry + 12, 8);
                    break;
                }
            }
        }
        // The length counts words and leaves out the record's own header word. A record at word 2
        // with length 3 is followed by one at word 6. A length of 0 still advances by one, so the
        // walk can't stand still.
        index += length + 1;
    }
}

// ---- derived settings ----

// Any IRQL; computes from its argument only.
ULONG Dhi4AbSupportedSpeedFromCapability(ULONG Capability) {
    static const struct {
        ULONG bit;
        ULONG speed;
    } table[] = {{13, 256}, {12, 128}, {11, 64}, {10, 32}, {9, 16},
                 {8, 10},   {7, 8},    {6, 4},   {5, 3},   {3, 2}};
    // The table runs from the highest bit down, so the fastest speed wins. A capability of 0xE0
    // has bits 7, 6 and 5 set and yields 8.
    for (ULONG i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
        if (Capability & (1U << table[i].bit)) {
            return table[i].speed;
        }
    }
    // Reached when none of the table's bits is set. Within this range that leaves 3 to 7 and 16 to
    // 23, which give 1; the values 8 to 15 have bit 3 set and have already returned 2. All else, 0
    // included, gives 0.
    return (Capability >= 3 && Capability <= 23) ? 1 : 0;
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock.
void Dhi4AbSetSupportedSpeed(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    ULONG capability = Dhi4AbGetLinkCapabilities(Port);
    ULONG speed = Dhi4AbSupportedSpeedFromCapability(capability);
    USHORT configured = Dhi4AbGetReadConfigLinkSpeed(Port);
    // The parameter row is read for the trace alone. The decision below uses Port->linkSpeed,
    // which the constructor filled from the same row.
    ULONG parameter = BupParam(port, CRV_ROW_LINK_SPEED);
    port->supportedLinkSpeed = (USHORT)speed;
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbSetSupportedSpeed: Supported link speed is: %d: LMTCopy: %X LinkSpeed %X %X...\n",
        speed, capability, (ULONG)configured, parameter);
    // The check applies only while the adapter reports no configured speed of its own. With a
    // setting of 32 and a maximum of 16 the setting is dropped, and the callback receives 0x2000.
    // If the maximum is unknown and so 0, any fixed setting is dropped.
    if (configured == 0 && Port->linkSpeed > speed) {
        ULONG value = Port->linkSpeed;
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbSetSupportedSpeed: Invalid linkSpeed selection: %X: reverting to auto...\n",
            value);
        CrvStorEventLog(adapter, DHI4_EVENT_LOG_LINK_SPEED_REVERTED, value, 0, 0, 0);
        if (Port->ops.UpperEventCallback != nullptr) {
            Port->ops.UpperEventCallback(Port, DHI_EVENT_SEVERITY_ERROR,
                                         DHI_EVENT_LINK_SPEED_ABOVE_MAXIMUM, value << 8);
        }
        // Zero stands for automatic selection. This changes the port's working value and not the
        // parameter table.
        Port->linkSpeed = 0;
    }
    if (Port->linkSpeed != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbSetSupportedSpeed: Operational link speed is: %d...\n",
                             (ULONG)Port->linkSpeed);
    } else {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbSetSupportedSpeed: Operational link speed is: AUTO...\n");
    }
}

// The bridge's port initialisation in find-adapter, at PASSIVE.
void Dhi4AbUpdateFeatureFlags(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    ULONG caps = Dhi4AbGetParametersU32(Port, DHI4_GP_CAPABILITY_WORD);
    // Target mode or an adapter without this capability rules out the 128-byte form and forces the
    // IU to be passed by reference. It also applies after a failed GET_DHI4_PARAMETERS, because
    // the capability word then reads 0.
    if (Port->targetMode || !(caps & DHI4_GP_XECB)) {
        port->perfMode &= ~DHI4_PERF_MODE_WQE128;
        port->dbgMode |= DHI4_DBG_MODE_IU_BY_REFERENCE;
    }
    // Offsets 4 and 8 of the copy are bytes 8 and 12 of the READ_REV response. The keep bit
    // prevents the change for this one revision only; it has no influence on the rule above.
    if (!(port->dbgMode & DHI4_DBG_MODE_KEEP_IU_MODE) && FcReadLe32(port->readRevCopy, 4) == 13 &&
        FcReadLe32(port->readRevCopy, 8) == 0) {
        port->dbgMode |= DHI4_DBG_MODE_IU_BY_REFERENCE;
    }
}

// The bridge's port initialisation in find-adapter, at PASSIVE.
void Dhi4AbSetPBDMode(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    ULONG caps = Dhi4AbGetParametersU32(Port, DHI4_GP_CAPABILITY_WORD);
    // All three conditions must hold: interface type 6, the adapter's capability and no veto in
    // the debug mode. The capability word is filled in by the bring-up, so calling this earlier
    // would turn the mode off.
    if (port->ifType == DHI4_IF_TYPE_6 && (caps & DHI4_GP_XIB) &&
        !(port->dbgMode & DHI4_DBG_MODE_NO_PBDE)) {
        port->pbdeEnabled = 1;
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbSetPBDMode: PBDE ON...\n");
    } else {
        port->pbdeEnabled = 0;
    }
}

// ---- setters ----

// Find-adapter at PASSIVE; nothing else touches the port yet.
void Dhi4AbSetNvmeDisabled(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    // Clearing the configured flag matters as much as the mode itself: BupGetParameters computes
    // the mode from it and would otherwise switch NVMe on again at the next re-initialisation.
    port->nvmeConfigured = 0;
    port->nvmeModeOn = 0;
}

// The FC port layer, adapter lock held, or find-adapter at PASSIVE.
void Dhi4AbSetPassivePlogi(PortObject* Port, UCHAR On) {
    Dhi4AbGetPort(Port)->passivePlogi = On ? 1 : 0;
}

// Bring-up at PASSIVE in find-adapter, where the uncached extension is carved.
BOOLEAN Dhi4AbAllocUncachedMemory(PortObject* Port, DhiResourceRequest* Request) {
    // Draws on the same pool as the bring-up's own allocations. The caller fills in the size
    // beforehand and finds the addresses in the request when this returns TRUE.
    return DhiCommonAllocResource(Port->upperContext, DHI_POOL_UNCACHED, Request);
}

// ---- accessors ----
// Any IRQL: each reads the port object only (the bridge, the FC port layer and the resource,
// queue and completion work).

UCHAR Dhi4AbGetIFType(PortObject* Port) {
    return Dhi4AbGetPort(Port)->ifType;
}

// The host's setting after the constructor's checks. Dhi4AbIsNvmeSupported gives the adapter's
// side, and Dhi4AbIsNvmeModeOn tells whether both agreed at the last bring-up.
BOOLEAN Dhi4AbIsNvmeConfigured(PortObject* Port) {
    return Dhi4AbGetPort(Port)->nvmeConfigured != 0;
}

BOOLEAN Dhi4AbIsNvmeModeOn(PortObject* Port) {
    return Dhi4AbGetPort(Port)->nvmeModeOn != 0;
}

// Reads the saved parameters, so it returns FALSE before GET_DHI4_PARAMETERS has run and also when
// that command failed.
BOOLEAN Dhi4AbIsNvmeSupported(PortObject* Port) {
    return (Dhi4AbGetParametersU32(Port, DHI4_GP_CAPABILITY_WORD) & DHI4_GP_NVME) != 0;
}

BOOLEAN Dhi4AbIsVfaSupported(PortObject* Port) {
    return (Dhi4AbGetParametersU32(Port, DHI4_GP_FEATURE_WORD) & DHI4_GP_VFA) != 0;
}

// The selector picks one of the three lowest four-bit fields of the credit word: with 0x0A50,
// selector 2 gives 0xA and selector 1 gives 5. A larger selector gives 0, the same as an empty
// field.
ULONG Dhi4AbGetBBSCN(PortObject* Port, UCHAR Selector) {
    if (Selector > 2) {
        return 0;
    }
    return (Dhi4AbGetReadConfigU32(Port, DHI4_RC_BB_CREDIT_WORD) >> (4 * Selector)) & 0xF;
}

BOOLEAN Dhi4AbIsBbcRecoveryEnabled(PortObject* Port) {
    return Dhi4AbGetPort(Port)->bbcRecoveryEnabled != 0;
}

BOOLEAN Dhi4AbIsFIPEnabled(PortObject* Port) {
    return Dhi4AbGetPort(Port)->fipEnabled != 0;
}

// A plain addition without interlocking, so callers that may run at the same time need a common
// lock. A negative Delta gives references back.
void Dhi4AbAddFCFReadRef(PortObject* Port, LONG Delta) {
    Dhi4AbGetPort(Port)->fcfReadRef += Delta;
}

LONG Dhi4AbGetFCFReadRef(PortObject* Port) {
    return Dhi4AbGetPort(Port)->fcfReadRef;
}

// Copies the FCF entry found in region 23. If none was marked as valid, all fields are 0, because
// BupReadRegions clears the parameters at each bring-up before the parser runs.
void Dhi4AbGetFCoEConfigInfo(PortObject* Port, Dhi4FcoeConfigInfo* Info) {
    const Dhi4NvFcoeParams* nv = &Dhi4AbGetPort(Port)->nvFcoe;
    CrvSanityZeroMemory(Info, sizeof(*Info));
    Info->flags = nv->fcfFlags;
    Info->vlanId = nv->fcfVlanId;
    CrvSanityMemCopy(Info->fabricName, nv->fabricName, sizeof(Info->fabricName));
    CrvSanityMemCopy(Info->switchName, nv->switchName, sizeof(Info->switchName));
}

USHORT Dhi4AbGetDefaultFCFI(PortObject* Port) {
    return Dhi4AbGetPort(Port)->queues.defaultFcfi;
}

USHORT Dhi4AbGetReadConfigLinkSpeed(PortObject* Port) {
    return Dhi4AbGetReadConfigU16(Port, DHI4_RC_LINK_SPEED);
}

ULONG Dhi4AbGetLinkCapabilities(PortObject* Port) {
    return Dhi4AbGetReadConfigU32(Port, DHI4_RC_LINK_CAPABILITY);
}

UCHAR Dhi4AbGetLinkSpeed(PortObject* Port) {
    return Dhi4AbGetPort(Port)->currentLinkSpeed;
}

void Dhi4AbGetLinkQosSpeed(PortObject* Port, PUCHAR Status, PUSHORT Speed) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    *Status = port->linkStatus;
    *Speed = port->logicalLinkSpeed;
}

// The trunk value carries its bits in the upper half of the byte, as BupReadConfig stored them.
void Dhi4AbGetLinkInfo(PortObject* Port, PUCHAR Status, PUCHAR Trunk, PUSHORT Speed) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    *Status = port->linkStatus;
    *Trunk = port->trunkConfig;
    *Speed = port->logicalLinkSpeed;
}

ULONG Dhi4AbGetLastEventTag(PortObject* Port) {
    ULONG tag = Dhi4AbGetPort(Port)->lastEventTag;
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbGetLastEventTag: LastEventTag: %X...\n", tag);
    return tag;
}

BOOLEAN Dhi4AbGetPassivePlogi(PortObject* Port) {
    return Dhi4AbGetPort(Port)->passivePlogi != 0;
}

// Returns the array inside the port object and not a copy, so the caller sees later changes and
// must not use it longer than the port exists.
PUSHORT Dhi4AbGetFCFIRQIds(PortObject* Port) {
    return Dhi4AbGetPort(Port)->queues.regFcfiRqIds;
}

// Null until BupReadAuthObject has allocated the buffer. A non-null pointer does not prove a
// successful read; the first word is 0 when there was none.
PVOID Dhi4AbGetAuthObjectBuffer(PortObject* Port) {
    return Dhi4AbGetPort(Port)->authBuffer;
}

// With 16 requested, 10 CQs and 8 EQs the smaller of the first two is 10, three are set aside, and
// the result is 7. Note that the three also come off the request: 8 requested with plenty of CQs
// gives 5. Before READ_CONFIG the result is 0.
USHORT Dhi4AbGetMaxInterruptVectors(PortObject* Port, USHORT Requested) {
    USHORT cqs = Dhi4AbGetReadConfigU16(Port, DHI4_RC_CQ_COUNT);
    USHORT eqs = Dhi4AbGetReadConfigU16(Port, DHI4_RC_EQ_COUNT);
    USHORT smaller = Requested < cqs ? Requested : cqs;
    // Three CQs have fixed roles beside the vectors' own; fewer leave no vector.
    USHORT vectors = smaller > 3 ? (USHORT)(smaller - 3) : 0;
    return vectors < eqs ? vectors : eqs;
}

// Hands out the live structure, so a write through the pointer changes the port's own settings. It
// lasts until the next bring-up restores the defaults and parses region 23 again.
Dhi4NvFcoeParams* Dhi4AbGetNonVolatileFCoEParams(PortObject* Port) {
    return &Dhi4AbGetPort(Port)->nvFcoe;
}

// Null unless the port has interface type 6, the only one for which the constructor asks the
// bridge for this base.
PUCHAR Dhi4AbGetDppRegBase(PortObject* Port) {
    return Dhi4AbGetPort(Port)->dppRegBase;
}

// The Width bytes at Offset of a copy that holds Size bytes from Base on, or null when any of
// them lies outside it.
static const UCHAR* BupCopyField(const UCHAR* Copy, ULONG Base, ULONG Size, ULONG Offset,
                                 ULONG Width) {
    // Offsets are those of the full response, not of the copy. For 8 bytes kept from offset 4 on,
    // a 4-byte field at 8 ends exactly at 12 and is found at Copy + 4, while one at 10 would end
    // at 14 and gives null.
    if (Offset < Base || Offset + Width > Base + Size) {
        return nullptr;
    }
    return Copy + (Offset - Base);
}

static const UCHAR* BupReadConfigField(PortObject* Port, ULONG MqeOffset, ULONG Width) {
    return BupCopyField(Dhi4AbGetPort(Port)->readConfigCopy, DHI4_READ_CONFIG_COPY_BASE,
                        DHI4_READ_CONFIG_COPY, MqeOffset, Width);
}

static const UCHAR* BupParametersField(PortObject* Port, ULONG PayloadOffset, ULONG Width) {
    return BupCopyField(Dhi4AbGetPort(Port)->parametersCopy, DHI4_PARAMETERS_COPY_BASE,
                        DHI4_PARAMETERS_COPY, PayloadOffset, Width);
}

// A field outside the saved window reads as 0, just like one that is really 0. When a new offset
// is used, the window must be checked to cover it, because nothing reports the difference.
ULONG Dhi4AbGetReadConfigU32(PortObject* Port, ULONG MqeOffset) {
    const UCHAR* field = BupReadConfigField(Port, MqeOffset, 4);
    return field != nullptr ? FcReadLe32(field, 0) : 0;
}

USHORT Dhi4AbGetReadConfigU16(PortObject* Port, ULONG MqeOffset) {
    const UCHAR* field = BupReadConfigField(Port, MqeOffset, 2);
    return field != nullptr ? FcReadLe16(field, 0) : 0;
}

// Takes offsets from the start of the GET_DHI4_PARAMETERS payload. On interface types 2 and 6 the
// WQ and RQ words come back with the version that BupGetParameters put in.
ULONG Dhi4AbGetParametersU32(PortObject* Port, ULONG PayloadOffset) {
    const UCHAR* field = BupParametersField(Port, PayloadOffset, 4);
    return field != nullptr ? FcReadLe32(field, 0) : 0;
}

USHORT Dhi4AbGetParametersU16(PortObject* Port, ULONG PayloadOffset) {
    const UCHAR* field = BupParametersField(Port, PayloadOffset, 2);
    return field != nullptr ? FcReadLe16(field, 0) : 0;
}

// All values come from the saved READ_CONFIG copy, so they are 0 before that command has
// succeeded, and the EQ count is 1 in target mode whatever the adapter said.
void Dhi4AbGetReadConfigCounts(PortObject* Port, Dhi4ReadConfigCounts* Counts) {
    Counts->extentsInUse =
        (Dhi4AbGetReadConfigU32(Port, DHI4_RC_EXTENTS_WORD) & DHI4_RC_EXTENTS_IN_USE) ? 1 : 0;
    Counts->xriBase = Dhi4AbGetReadConfigU16(Port, DHI4_RC_XRI_BASE);
    Counts->xriCount = Dhi4AbGetReadConfigU16(Port, DHI4_RC_XRI_COUNT);
    Counts->rpiBase = Dhi4AbGetReadConfigU16(Port, DHI4_RC_RPI_BASE);
    Counts->rpiCount = Dhi4AbGetReadConfigU16(Port, DHI4_RC_RPI_COUNT);
    Counts->vpiBase = Dhi4AbGetReadConfigU16(Port, DHI4_RC_VPI_BASE);
    Counts->vpiCount = Dhi4AbGetReadConfigU16(Port, DHI4_RC_VPI_COUNT);
    Counts->vfiBase = Dhi4AbGetReadConfigU16(Port, DHI4_RC_VFI_BASE);
    Counts->vfiCount = Dhi4AbGetReadConfigU16(Port, DHI4_RC_VFI_COUNT);
    Counts->fcfiCount = Dhi4AbGetReadConfigU16(Port, DHI4_RC_FCFI_COUNT);
    Counts->rqCount = Dhi4AbGetReadConfigU16(Port, DHI4_RC_RQ_COUNT);
    Counts->eqCount = Dhi4AbGetReadConfigU16(Port, DHI4_RC_EQ_COUNT);
    Counts->wqCount = Dhi4AbGetReadConfigU16(Port, DHI4_RC_WQ_COUNT);
    Counts->cqCount = Dhi4AbGetReadConfigU16(Port, DHI4_RC_CQ_COUNT);
}
