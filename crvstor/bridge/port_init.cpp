// Bridge port initialisation: building the port object with the bridge's callbacks, the
// SrbContext and its embedded IocbContext, pooled contexts and I/O tags, the per-port trace
// switch and the interrupt routines. Construction runs at find-adapter (PASSIVE); the pool and
// tag operations under the adapter lock; the interrupt routines at DIRQL, touching only the
// counters named here before handing over to the host interface.
#include "crvstor/bridge/port_init.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/recovery.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/hostif/tracking.h"

namespace {

#define PIN_IOCB_CLASS_DHI4 2
#define PIN_IOCB_CLASS_2 1  // the Class parameter's value 2
#define PIN_IOCB_CLASS_3 2
#define PIN_CLASS_3 3
#define PIN_FAMILY_CODE_DHI23 2
#define PIN_EVENT_DHI_INIT 401
#define PIN_PCI_SUBSYSTEM_ID_OFFSET 0x2E

BOOLEAN PinIsGone(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->powerRemoved || Adapter->powerHibernating ||
                     Adapter->powerShuttingDown || Adapter->switches.shutDown);
}

void PinCopyParameters(CrvDeviceExtension* Adapter) {
    const CrvParameterValue* v = Adapter->parameterValues;
    Adapter->abortSrbStatus = (UCHAR)v[CRV_ROW_ABORT_STATUS].value;
    Adapter->unavailSrbStatus = (UCHAR)v[CRV_ROW_UNAVAIL_STATUS].value;
    Adapter->QueueTarget = (UCHAR)v[CRV_ROW_QUEUE_TARGET].value;
    Adapter->QueueDepth = v[CRV_ROW_QUEUE_DEPTH].value;
    Adapter->PerfMode = (USHORT)v[CRV_ROW_PERF_MODE].value;
    Adapter->DbgMode = (USHORT)v[CRV_ROW_DBG_MODE].value;
}

// The outcome of a family constructor: on failure the trace, report Report and the instance
// count dropped when no port was built yet (FALSE); on success the port recorded, counted and
// given the bridge's error callback (TRUE).
BOOLEAN PinTakeConstructedPort(CrvDeviceExtension* Adapter, NTSTATUS Status, PortObject* Port,
                               PCSTR Failure, UCHAR Report) {
    if (Status != STATUS_SUCCESS || Port == nullptr) {
        CrvDebugTraceAdapter(Adapter, Failure);
        CrvBridgeReportError(Adapter, 3, Report, 0);
        if (CrvDriver.portCounter == 0) {
            DhiCommonDecrementInstanceCount(FALSE);
        }
        Adapter->portObject = nullptr;
        return FALSE;
    }
    Adapter->portObject = Port;
    CrvDriver.portCounter++;
    Port->ops.ErrorCallback = CrvBridgePortErrorHandler;
    Adapter->ioState.readRevision = Port->readRevWord2;
    return TRUE;
}

void PinSetExchangeLimit(CrvDeviceExtension* Adapter, PortObject* Port) {
    ULONG exchanges = DhiCommonGetIOXRICount(Port);
    Adapter->ioState.exchangeLimit = (USHORT)(exchanges < 0xFFFF ? exchanges : 0xFFFF);
}

}  // namespace

SrbContext* CrvBridgeGetSrbContext(PVOID Srb) {
    return (SrbContext*)CrvSrbGetMiniportArea(Srb);
}

BOOLEAN CrvBridgeInitializePort(CrvDeviceExtension* Adapter, PVOID ObjectPool,
                                ULONG InterruptInformation) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeInitializePort: Enter: devExt: %X...\n",
                         (ULONG)(ULONG_PTR)Adapter);
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeInitializePort: Pre-initialization free pool size: %d...\n",
                         DhiCommonQueryFreeResource(Adapter, DHI_POOL_NONPAGED));
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeInitializePort: Pre-initialization free uncached size: %d...\n",
                         DhiCommonQueryFreeResource(Adapter, DHI_POOL_UNCACHED));
    Dhi23AdapterResources resources;
    CrvSanityZeroMemory(&resources, sizeof(resources));
    for (ULONG i = 0; i < DHI23_ACCESS_RANGES && i < CRV_ACCESS_RANGES; i++) {
        resources.accessRanges[i].start = Adapter->accessRanges[i].start;
        resources.accessRanges[i].length = Adapter->accessRanges[i].length;
        resources.accessRanges[i].inMemory = Adapter->accessRanges[i].inMemory;
    }
    resources.familyCode = PIN_FAMILY_CODE_DHI23;
    resources.flags = InterruptInformation;
    resources.adapterMemory = (PULONG)Adapter->bar0;
    resources.registers = (PULONG)Adapter->bar1;
    CrvParameterValue* v = Adapter->parameterValues;
    v[CRV_ROW_NUM_GEN_CONTEXT].value = Adapter->NumGenContext;
    v[CRV_ROW_NUM_FCP_CONTEXT].value = Adapter->NumFcpContext;
    CrvStorEventLog(Adapter, PIN_EVENT_DHI_INIT, Adapter->pciDeviceId, Adapter->messageCount, 0, 0);
    PortObject* port = nullptr;
    NTSTATUS status =
        Dhi23AbPortConstructor(ObjectPool, &resources, nullptr, Adapter, Adapter->parameterValues,
                               CrvBridgeReportDhiError, Adapter->pciDeviceId, &port);
    if (!PinTakeConstructedPort(Adapter, status, port,
                                "CrvBridgeInitializePort: Failed to construct Port Object...\n",
                                CRV_REPORT_DHI23_PORT_FAILED)) {
        return FALSE;
    }
    Adapter->ioState.hostMailbox = port->hostMailbox;
    Adapter->switches.iocbClass =
        v[CRV_ROW_CLASS].value == PIN_CLASS_3 ? PIN_IOCB_CLASS_3 : PIN_IOCB_CLASS_2;
    PinCopyParameters(Adapter);
    PinSetExchangeLimit(Adapter, port);
    Adapter->switches.mailboxReady = 1;
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeInitializePort: Post-initialization free pool size: %d...\n",
                         DhiCommonQueryFreeResource(Adapter, DHI_POOL_NONPAGED));
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeInitializePort: Post-initialization free uncached size: %d...\n",
                         DhiCommonQueryFreeResource(Adapter, DHI_POOL_UNCACHED));
    return TRUE;
}

BOOLEAN CrvBridgeInitializeDHI4Port(CrvDeviceExtension* Adapter, PVOID ObjectPool,
                                    ULONG InterruptInformation, ULONG64 ProcessorCount) {
    UNREFERENCED_PARAMETER(InterruptInformation);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeInitializeDHI4Port: Enter: devExt: %X...\n",
                         (ULONG)(ULONG_PTR)Adapter);
    Dhi4AdapterResources resources;
    CrvSanityZeroMemory(&resources, sizeof(resources));
    resources.accessRangeCount = DHI4_ACCESS_RANGES;
    for (ULONG i = 0; i < DHI4_ACCESS_RANGES; i++) {
        resources.accessRanges[i].RangeStart.QuadPart = (LONGLONG)Adapter->accessRanges[i].start;
        resources.accessRanges[i].RangeLength = Adapter->accessRanges[i].length;
        resources.accessRanges[i].RangeInMemory = Adapter->accessRanges[i].inMemory;
    }
    resources.requestedChannels = (ULONG)ProcessorCount;
    resources.ifType = Adapter->IFType;
    resources.barBases[0] = (PUCHAR)Adapter->bar0;
    resources.barBases[1] = (PUCHAR)Adapter->bar1;
    resources.barBases[2] = (PUCHAR)Adapter->bar2;
    PortObject* port = nullptr;
    NTSTATUS status =
        Dhi4AbPortConstructor(ObjectPool, &resources, nullptr, Adapter, Adapter->parameterValues,
                              CrvBridgeReportDhiError, Adapter->pciSubSystemId, &port);
    if (!PinTakeConstructedPort(Adapter, status, port,
                                "CrvBridgeInitializeDHI4Port: Failed to construct Port Object...\n",
                                CRV_REPORT_DHI4_PORT_FAILED)) {
        return FALSE;
    }
    port->ops.DumpEventCallback = CrvBridgeDumpEventHandler;
    port->ops.RestartEventCallback = CrvBridgeRestartEventHandler;
    Adapter->switches.iocbClass = PIN_IOCB_CLASS_DHI4;
    PinCopyParameters(Adapter);
    Dhi4AbSetTraceModes(port, Adapter->DbgMode, Adapter->PerfMode);
    Dhi4AbUpdateFeatureFlags(port);
    Dhi4AbSetPBDMode(port);
    Adapter->AutoDelay = (UCHAR)Adapter->parameterValues[CRV_ROW_AUTO_DELAY].value;
    port->autoDelay = Adapter->AutoDelay;
    PinSetExchangeLimit(Adapter, port);
    return TRUE;
}

BOOLEAN CrvBridgeInitIocbContext(CrvDeviceExtension* Adapter, PVOID Srb) {
    SrbContext* srbContext = CrvBridgeGetSrbContext(Srb);
    if (srbContext == nullptr || srbContext->header.adapter == nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeInitIocbContext: NULL device extension...\n");
        return FALSE;
    }
    CrvDeviceExtension* adapter = srbContext->header.adapter;
    PortObject* port = adapter->portObject;
    IocbContext* context = &srbContext->context;
    srbContext->header.ringOrdinal = 0;
    context->completionArgument = adapter;
    context->counter0 = 0;  // the counted flag
    context->internalCompletion = nullptr;
    context->ring = port != nullptr ? port->rings[0] : nullptr;
    context->ioTag = DHI_IOTAG_FROM_LIST;
    context->port = port;
    context->srb = Srb;
    context->completionPath = 0;
    srbContext->header.context = context;
    return TRUE;
}

// The physical address of an area of the SRB extension and the bytes that run on contiguously.
static ULONG64 PinAreaPhysical(CrvDeviceExtension* Adapter, PUCHAR Area, ULONG* Run) {
    ULONG length = 0;
    ULONG64 physical =
        (ULONG64)StorPortGetPhysicalAddress(Adapter, nullptr, Area, &length).QuadPart;
    if (Run != nullptr) {
        *Run = length;
    }
    return physical;
}

void CrvBridgeInitBdeList(CrvDeviceExtension* Adapter, IocbContext* Context, PVOID Srb) {
    UCHAR cdbLength = 0;
    if (CrvSrbGetFunction(Srb) == SRB_FUNCTION_EXECUTE_SCSI || !CrvSrbIsExtended(Srb)) {
        CrvSrbGetCdb(Srb, &cdbLength);
    }
    if (Context->ring == nullptr || Context->ring->mapLimit != 0) {
        return;
    }
    SrbContext* srbContext = CrvBridgeGetSrbContext(Srb);
    PUCHAR base = (PUCHAR)srbContext;
    ULONG length = 0;
    ULONG64 physical =
        (ULONG64)StorPortGetPhysicalAddress(Adapter, nullptr, base, &length).QuadPart;
    srbContext->header.extensionPhysical = physical;
    Context->bdeList = (DhiBde*)(base + CRV_SRB_BDE_LIST_OFFSET);
    // Every area the adapter reads or writes gets the physical address of its own bytes: the
    // extension's pages need not be physically adjacent, so the extension's own address plus
    // the offset would reach memory of another owner once an area lies on a later page.
    ULONG listRun = 0;
    Context->bdeListPhysical = PinAreaPhysical(Adapter, base + CRV_SRB_BDE_LIST_OFFSET, &listRun);
    // FCP_CMND, FCP_RSP and one entry per scatter-gather element the adapter accepts: what the
    // extension's list holds on either family, and what the host interface may read of it. A
    // DHI-2/3 adapter reads the list in one piece, so there it holds no more than its physical
    // run does. A DHI-4 BDE list is read by the host, which copies into the exchange's SGL no
    // more BDEs than the context's in-use count (a byte) holds.
    ULONG capacity = Adapter->MaxFcpExtents + DHI_CONTEXT_EXTRA_BDES;
    ULONG limit =
        DhiCommonGetDhiLevel(Context->port) >= DHI_LEVEL_4 ? MAXUCHAR : listRun / sizeof(DhiBde);
    if (limit < capacity) {
        capacity = limit;
    }
    Context->bdeCapacity = (USHORT)capacity;
    Context->requestArea = base + CRV_SRB_FCP_CMND_OFFSET;
    Context->requestPhysical = PinAreaPhysical(Adapter, (PUCHAR)Context->requestArea, nullptr);
    Context->fcpResponseArea = base + CRV_SRB_FCP_RSP_OFFSET;
    Context->fcpResponsePhysical =
        PinAreaPhysical(Adapter, (PUCHAR)Context->fcpResponseArea, nullptr);
    Context->responseArea = base + CRV_SRB_FCP_CMND_OFFSET + CRV_SRB_RESPONSE_PAIR_OFFSET;
    Context->responsePhysical = PinAreaPhysical(Adapter, (PUCHAR)Context->responseArea, nullptr);
    Context->iocb = (DhiIocb*)(base + CRV_SRB_IOCB_OFFSET);
    Context->iocbPhysical = PinAreaPhysical(Adapter, (PUCHAR)Context->iocb, nullptr);
    Context->wqe = base + CRV_SRB_WQE_OFFSET;
    Context->wqePhysical = PinAreaPhysical(Adapter, (PUCHAR)Context->wqe, nullptr);
    // The FCP_CMND's CDB field (bytes 12-27) keeps only the request's CDB.
    ULONG used = cdbLength < 16 ? cdbLength : 16;
    CrvSanityZeroMemory(srbContext->fcpCmnd + 12 + used, 16 - used);
    Context->completionPath = 0;
    Context->command.path = CRV_SRB_COMMAND_PATH_NONE;
    Context->command.priority = 0;
}

// A pooled context of ring Ordinal bound to Srb (null for internal requests), or null with
// report 0xA3 when the ring has none left.
static IocbContext* PinTakePooledContext(CrvDeviceExtension* Adapter, ULONG Ordinal, PVOID Srb) {
    RingObject* ring = DhiCommonGetRingObject((UCHAR)Ordinal, Adapter->portObject);
    IocbContext* context = nullptr;
    if (ring == nullptr ||
        DhiCommonAllocIocbContext(ring, nullptr, nullptr, &context) != STATUS_SUCCESS) {
        CrvBridgeReportError(Adapter, 2, CRV_REPORT_NO_IOCB_CONTEXT, 0);
        return nullptr;
    }
    context->srb = Srb;
    context->completionArgument = Adapter;
    context->counter0 = 0;  // the counted flag
    context->internalCompletion = nullptr;
    context->completionRoutine = nullptr;
    return context;
}

BOOLEAN CrvBridgeAllocIocbContext(PVOID LockArgument, PVOID Srb) {
    UNREFERENCED_PARAMETER(LockArgument);
    SrbContext* srbContext = CrvBridgeGetSrbContext(Srb);
    CrvDeviceExtension* adapter = srbContext != nullptr ? srbContext->header.adapter : nullptr;
    if (adapter == nullptr || adapter->portObject == nullptr) {
        CrvDebugTraceAdapter(adapter, "CrvBridgeAllocIocbContext: NULL device extension...\n");
        return FALSE;
    }
    srbContext->header.context = PinTakePooledContext(adapter, srbContext->header.ringOrdinal, Srb);
    return (BOOLEAN)(srbContext->header.context != nullptr);
}

BOOLEAN CrvBridgeAllocIocbContextInSynch(CrvDeviceExtension* Adapter,
                                         CrvAllocContextRequest* Request) {
    Request->result = Adapter->portObject != nullptr
                          ? PinTakePooledContext(Adapter, Request->ringOrdinal, nullptr)
                          : nullptr;
    return TRUE;
}

BOOLEAN CrvBridgeFreeIocbContext(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    IocbContext* context = (IocbContext*)Context;
    DhiCommonFreeIocbContext(context->ring, context);
    return TRUE;
}

BOOLEAN CrvBridgeAllocIoTagInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    IocbContext* context = (IocbContext*)Context;
    if ((context->ioTag & DHI_IOTAG_FROM_LIST) == 0) {
        return TRUE;
    }
    ULONG tag = DhiCommonAllocIoTag(context->port);
    if (tag == DHI_IOTAG_NONE) {
        CrvDebugTraceAdapter(context->port->upperContext,
                             "CrvBridgeAllocIoTagInSynch: no I/O tag left...\n");
        return FALSE;
    }
    context->ioTag = (USHORT)(context->ioTag | tag);
    if (context->iocb != nullptr) {
        context->iocb->ioTag = context->ioTag;
    }
    return TRUE;
}

BOOLEAN CrvBridgeFreeIoTagInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    IocbContext* context = (IocbContext*)Context;
    if (context->ioTag & DHI_IOTAG_FROM_LIST) {
        DhiCommonFreeIoTag(context->port, context->ioTag & (DHI_IOTAG_FROM_LIST - 1));
    }
    return TRUE;
}

BOOLEAN CrvBridgeEnablePerPortTrace(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Context;
    adapter->PerPortTrace = 1;
    if (adapter->TraceBuffer != nullptr) {
        return TRUE;  // already on: the prepared ring stays the caller's
    }
    if (adapter->preparedTraceBuffer == nullptr) {
        return FALSE;
    }
    adapter->TraceBuffer = adapter->preparedTraceBuffer;
    adapter->preparedTraceBuffer = nullptr;
    CrvDebugTraceAdapter(
        adapter, "CrvBridgeEnablePerPortTrace: Per-port trace is now enabled on Port%d ...\n",
        CrvStorGetAdapterInstance(adapter));
    return TRUE;
}

BOOLEAN CrvBridgeDisablePerPortTrace(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Context;
    adapter->preparedTraceBuffer = adapter->TraceBuffer;
    adapter->TraceBuffer = nullptr;
    adapter->PerPortTrace = 0;
    CrvDebugTraceAdapter(
        adapter, "CrvBridgeEnablePerPortTrace: Per-port trace is now disabled on Port%d ...\n",
        CrvStorGetAdapterInstance(adapter));
    return TRUE;
}

void CrvBridgeSetDmaAdapter(PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    DhiCommonSetDmaAdapter(Port, (PDEVICE_OBJECT)adapter->ioState.deviceObject,
                           (PDMA_ADAPTER)adapter->ioState.dmaAdapter);
}

// A DHI-2/3 response pass under the interrupt lock, which is the adapter lock here: the
// completion work it runs takes the lock in place instead of asking Storport for it again.
static void PinProcessUnderInterruptLock(CrvDeviceExtension* Adapter, PortObject* Port) {
    Adapter->interruptHoldsAdapterLock = 1;
    Dhi23AbProcessInterrupt(Port);
    Adapter->interruptHoldsAdapterLock = 0;
}

// HwInterrupt. DIRQL under the interrupt lock.
BOOLEAN CrvBridgeInterrupt(CrvDeviceExtension* Adapter) {
    if (PinIsGone(Adapter) || Adapter->portObject == nullptr) {
        return FALSE;
    }
    PortObject* port = Adapter->portObject;
    if (port->dhiLevel == DHI_LEVEL_4) {
        return (BOOLEAN)(Dhi4AbFlushEQ(port, 0, TRUE) != 0);
    }
    if (!Dhi23AbAnalyzeInterrupt(port)) {
        return FALSE;
    }
    PinProcessUnderInterruptLock(Adapter, port);
    return TRUE;
}

// HwMSInterruptRoutine's body. DIRQL holding the message's lock.
BOOLEAN CrvBridgeMSInterrupt(CrvDeviceExtension* Adapter, ULONG MessageId) {
    if (PinIsGone(Adapter)) {
        return FALSE;
    }
    PortObject* port = Adapter->portObject;
    if (port == nullptr) {
        return TRUE;
    }
    Adapter->messageInterrupts++;
    if (port->dhiLevel == DHI_LEVEL_4) {
        // A message whose EQ was never created claims nothing.
        if (!Dhi4AbMessageHasEq(port, MessageId)) {
            return FALSE;
        }
        Dhi4AbFlushEQ(port, (USHORT)MessageId, TRUE);
        return TRUE;
    }
    if (port->msiMessagesInUse <= 1) {
        BOOLEAN ours = Dhi23AbAnalyzeInterrupt(port);
        if (Adapter->messageInterrupts == 1) {
            CrvDebugTraceAdapter(
                Adapter, "CrvStorMSInterrupt: devExt: %X: MSI count: %d: MessageId: %d...\n",
                (ULONG)(ULONG_PTR)Adapter, (ULONG)Adapter->messageInterrupts, MessageId);
        }
        if (ours) {
            PinProcessUnderInterruptLock(Adapter, port);
        }
        return TRUE;
    }
    if (Adapter->perMessageLock) {
        Dhi23AbProcessInterruptMulti(port, Dhi23AbAnalyzeMSInterruptMulti(port, MessageId));
    } else if (Dhi23AbAnalyzeMSInterrupt(port, MessageId)) {
        PinProcessUnderInterruptLock(Adapter, port);
    }
    return TRUE;
}
