// Request and control callbacks: the interrupt entries, power and Plug and Play requests,
// adapter control, the release of an adapter's resources and the request counters, and
// HwInitialize, build-I/O and start-I/O with the non-I/O functions and the crash-dump pointers.
// Until the SCSI path exists no node stands behind any address: SCSI commands and node requests
// are answered SRB_STATUS_INVALID_TARGET_ID, and management and WMI requests are refused.
#include "crvstor/bridge/stor_callbacks.h"

#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/msix.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_events.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/recovery.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/mgmt/mgmt_services.h"

namespace {

#define CBK_SUPPORTED_CONTROL_TYPES 5  // query, stop, restart, set boot and running config
#define CBK_STATE_INITIALIZING 6
#define CBK_DHI_LEVEL_4 4
#define CBK_STATE_ASYNC_INIT0 8
#define CBK_STATE_ASYNC_INIT1 9
#define CBK_ASYNC_INIT_PAUSE_SECONDS 600
// The largest positive signed 64-bit value, so a counter stays non-negative even for a reader that
// treats it as signed.
#define CBK_COUNTER_LIMIT 0x7FFFFFFFFFFFFFFFULL

// Counts up to the limit and then starts over: 0x7FFFFFFFFFFFFFFE becomes 0x7FFFFFFFFFFFFFFF, and
// the next count gives 0.
void CbkCount(ULONG64* Counter) {
    *Counter = *Counter >= CBK_COUNTER_LIMIT ? 0 : *Counter + 1;
}

CrvDeviceExtension* CbkAdapter(PVOID DeviceExtension) {
    return (CrvDeviceExtension*)DeviceExtension;
}

#define CBK_DUMP_CONTEXT_BYTES 8  // the boot target's WWPN, wire order
#define CBK_DUMP_POINTERS_VERSION 0x100
#define CBK_DUMP_MAXIMUM_TRANSFER 0xFFFFFF

// The WWPN of the FC node bound at (Path, Target), wire order. FALSE when no node is there.
BOOLEAN CbkGetNodeWwpn(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target, PUCHAR Wwpn) {
    // Wwpn is written only on the way to TRUE. On FALSE the buffer keeps what it held, which is
    // why CbkDumpPointers zeroes it before the call.
    auto* node = (FcNodeObject*)CrvBridgeGetFcNodeByScsiAddress(Adapter, Path, Target, FALSE);
    if (node == nullptr) {
        return FALSE;
    }
    FcPortGetNodeWWPN(node, Wwpn);
    return TRUE;
}

// DUMP_POINTERS: the header the crash-dump stack reads and, as its private data, the 8-byte
// DumpContext with the WWPN of the boot target at the request's address (zero when no node is
// there). Start-I/O lock held.
void CbkDumpPointers(CrvDeviceExtension* Adapter, PVOID Srb, UCHAR Path, UCHAR Target, UCHAR Lun) {
    CRV_ASSERT_IRQL(DISPATCH_LEVEL, DISPATCH_LEVEL);
    // SrbStatus has the same offset in both request forms, so it can be set through the classic
    // type here and in the functions below. The data buffer and its length are placed differently
    // and go through the CrvSrb readers.
    PSCSI_REQUEST_BLOCK srb = (PSCSI_REQUEST_BLOCK)Srb;
    PMINIPORT_DUMP_POINTERS pointers = (PMINIPORT_DUMP_POINTERS)CrvSrbGetDataBuffer(Srb);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorStartIoFunctional: DumpPointers: %X Path %d Target %d Lun %d DumpContext %X...\n",
        (ULONG)(ULONG_PTR)pointers, (ULONG)Path, (ULONG)Target, (ULONG)Lun,
        (ULONG)(ULONG_PTR)Adapter->DumpContext);
    // Tested before anything is written, because the header is filled in place in the request's
    // own buffer.
    if (pointers == nullptr || CrvSrbGetDataTransferLength(Srb) < sizeof(MINIPORT_DUMP_POINTERS)) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    // The context is allocated once and kept on the adapter, so a repeated request finds it and
    // reuses it without a second allocation.
    if (Adapter->DumpContext == nullptr &&
        StorPortAllocatePool(Adapter, CBK_DUMP_CONTEXT_BYTES, CRV_POOL_TAG,
                             &Adapter->DumpContext) != STOR_STATUS_SUCCESS) {
        // Makes the null test below a sure sign of failure, whatever the allocator left in the
        // pointer.
        Adapter->DumpContext = nullptr;
    }
    pointers->Version = CBK_DUMP_POINTERS_VERSION;
    pointers->Size = sizeof(MINIPORT_DUMP_POINTERS);
    pointers->MaximumTransferLength = CBK_DUMP_MAXIMUM_TRANSFER;
    // A failed allocation does not fail the request: the status stays SUCCESS and the version,
    // size and transfer limit are filled in, but the dump stack gets no private data.
    if (Adapter->DumpContext == nullptr) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorStartIoFunctional: DumpPointers: failed to allocate dumpContext (%X)...\n",
            (ULONG)(ULONG_PTR)Adapter->DumpContext);
        pointers->MiniportPrivateDumpData = nullptr;
        return;
    }
    PUCHAR wwpn = (PUCHAR)Adapter->DumpContext;
    // A reused context may still hold the WWPN of an earlier request's target. Without the
    // zeroing, that WWPN would pass for this target's when no node is found.
    RtlZeroMemory(wwpn, CBK_DUMP_CONTEXT_BYTES);
    if (CbkGetNodeWwpn(Adapter, Path, Target, wwpn)) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorStartIoFunctional: DumpPointers: SetDumpContext %X %X...\n",
                             FcReadBe32(wwpn, 0), FcReadBe32(wwpn, 4));
    } else {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorStartIoFunctional: DumpPointers: Cannot find the corresponding node...\n");
    }
    // The dump stack receives the adapter's own memory, not a copy, so the context must stay
    // allocated until SRB_FUNCTION_FREE_DUMP_POINTERS or CrvStorFreeResources gives it back.
    pointers->MiniportPrivateDumpData = Adapter->DumpContext;
}

#define CBK_WMI_CLASS_BOARD 4
#define CBK_BOARD_EVENT_LUN_RESET 8
#define CBK_BOARD_EVENT_TARGET_RESET 16
#define CBK_BOARD_EVENT_BUS_RESET 32
#define CBK_ALL_LUNS 0xFFFFFFFFU
#define CBK_RESET_EVENT_RECORD 16

// The board event of a reset request, when the management layer has it enabled for the node's
// N_Port (the physical port for a bus reset) and that N_Port's WWPN is known: the node's WWPN
// and the LUN as its record (none for a bus reset).
void CbkFireResetEvent(CrvDeviceExtension* Adapter, ULONG Type, FcNodeObject* Node, ULONG Lun) {
    // A null node, as a bus reset passes it, and a node without an owner both give id 0, the
    // physical port.
    USHORT id = (Node != nullptr && Node->owner != nullptr) ? Node->owner->discoveryId : 0;
    UCHAR portWwpn[FC_WWN_SIZE];
    // The WWPN is fetched only when the event is enabled, and portWwpn has no defined content
    // until that call succeeds, so either failure has to leave here.
    if (!CrvWmiIsEventEnabled(Adapter, CBK_WMI_CLASS_BOARD, Type, id) ||
        !FcPortGetVirtWWPN(Adapter->portObject, id, portWwpn)) {
        return;
    }
    if (Node == nullptr) {
        CrvWmiFireBoardEvent(Adapter, Type, portWwpn, nullptr);
        return;
    }
    // Bytes 0 to 7 take the node's WWPN, 8 to 11 the LUN in little-endian order, and 12 to 15 stay
    // zero. LUN 5 is stored as 05 00 00 00, and the CBK_ALL_LUNS of a target reset as FF FF FF FF.
    UCHAR record[CBK_RESET_EVENT_RECORD] = {};
    FcPortGetNodeWWPN(Node, record);
    FcWriteLe32(record, FC_WWN_SIZE, Lun);
    CrvWmiFireBoardEvent(Adapter, Type, portWwpn, record);
}

// Frees the DumpContext and clears its reference (nothing when there is none).
void CbkFreeDumpContext(CrvDeviceExtension* Adapter) {
    // Both the dump stack's free request and CrvStorFreeResources come here, possibly for the same
    // context. The cleared pointer turns the second call into a no-op.
    if (Adapter->DumpContext != nullptr) {
        StorPortFreePool(Adapter, Adapter->DumpContext);
        Adapter->DumpContext = nullptr;
    }
}

// Hands the port the present value of powerRemoved, so callers must settle that flag first: 1 for
// a removal or D3, 0 after a return to D0.
void CbkNotifyRemoval(CrvDeviceExtension* Adapter) {
    if (Adapter->portObject != nullptr) {
        DhiCommonNotifySurpriseRemoval(Adapter->portObject, Adapter->powerRemoved);
    }
}

}  // namespace

// HwInitialize: the message layout and performance options, then discovery start. Only DHI-4
// adapters are found, so only they get here.
BOOLEAN CrvStorInitialize(PVOID DeviceExtension) {
    CrvDeviceExtension* adapter = CbkAdapter(DeviceExtension);
    adapter->devState = CBK_STATE_INITIALIZING;
    CrvStorGetMSICapabilities(adapter);
    if (adapter->EnableNPIV) {
        CrvStorUtilBuildNpivWwnTable(adapter);
    }
    // The branches treat a failed discovery start differently: for DHI-4 it becomes the return
    // value and fails the initialization, while for the other levels it is traced and TRUE is
    // still returned.
    if (adapter->DHILevel == CBK_DHI_LEVEL_4) {
        return CrvStorInitializeDHI4(adapter);
    }
    if (!CrvBridgeStartDiscovery(adapter)) {
        CrvDebugTraceAdapter(adapter, "CrvStorInitialize: Failed to initiate discovery...\n");
    }
    return TRUE;
}

BOOLEAN CrvStorInitializeDHI4(CrvDeviceExtension* Adapter) {
    if (!CrvBridgeStartDHI4Discovery(Adapter)) {
        CrvDebugTraceAdapter(Adapter, "CrvStorInitializeDHI4: Failed to initiate discovery...\n");
        return FALSE;
    }
    return TRUE;
}

namespace {

// Issues a built command: the start time, the filter, the issue routine. TRUE when the routine
// took the command. The command's channel token is released after every attempt, whether the
// command was filtered, refused or taken.
BOOLEAN CbkIssue(CrvDeviceExtension* Adapter, SrbContext* Context, PVOID Srb) {
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    Context->header.startTime = (ULONG64)now.QuadPart;
    BOOLEAN taken = FALSE;
    // The filter comes first, so a command it stops does not reach the issue routine. A context
    // without a routine counts as not taken.
    if (CrvBridgeFilterFCPCommand(Adapter, Srb) == CRV_FILTER_PASSED &&
        Context->header.issueRoutine != nullptr) {
        CrvIssueBlock block = {Srb, &Context->context};
        Context->header.issueRoutine(Adapter, &block);
        // The routine answers through the block: srb set to null means it took the command, while
        // srb still in place leaves the command for the caller to finish.
        taken = (BOOLEAN)(block.srb == nullptr);
    }
    // The token is set to NONE after the free because a request can pass here twice: one not taken
    // from CrvStorBuildIo may be issued again from CrvStorStartIo, and the same token must not be
    // freed a second time.
    if (Context->header.channelToken != CRV_SRB_COMMAND_PATH_NONE &&
        Adapter->portObject != nullptr) {
        Dhi4AbFreeChannelToken(Adapter->portObject, Context->header.channelToken);
        Context->header.channelToken = CRV_SRB_COMMAND_PATH_NONE;
    }
    return taken;
}

// With the notification the request goes back to StorPort and may be reused at once, so callers
// return right after this and do not touch the request or its context again.
void CbkComplete(CrvDeviceExtension* Adapter, PVOID Srb, UCHAR Status) {
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = Status;
    StorPortNotification(RequestComplete, Adapter, Srb);
}

// After a removal or power-down released the adapter's memory, its nodes and LUN records are
// gone: requests are answered without reading them.
BOOLEAN CbkReleased(CrvDeviceExtension* Adapter) {
    // Both conditions are needed. A D3 for sleep or hibernation also sets powerRemoved, but
    // CrvStorFreeResources then keeps the pool, so this reads FALSE and the records still count as
    // present.
    return (BOOLEAN)(Adapter->powerRemoved && Adapter->mainPool == nullptr);
}

BOOLEAN CbkInAsyncInit(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->devState == CBK_STATE_ASYNC_INIT0 ||
                     Adapter->devState == CBK_STATE_ASYNC_INIT1);
}

// Prepares the SrbContext: a context another adapter or an earlier life left (its marker is
// not this adapter's WWNN) is cleared whole; so is any non-I/O request's. TRUE when the request
// is an execute-SCSI one.
BOOLEAN CbkPrepareContext(CrvDeviceExtension* Adapter, SrbContext* Context, PVOID Srb) {
    BOOLEAN io = (BOOLEAN)(CrvSrbGetFunction(Srb) == SRB_FUNCTION_EXECUTE_SCSI);
    // RtlCompareMemory returns the number of leading bytes that match, so only a result equal to
    // the marker's size means that the whole marker is this adapter's.
    BOOLEAN ours = (BOOLEAN)(RtlCompareMemory(Context->header.marker, Adapter->WWNN,
                                              sizeof(Context->header.marker)) ==
                             sizeof(Context->header.marker));
    if (!ours || !io) {
        // Clearing everything also nulls header.context, which CrvStorStartIo takes as the sign to
        // set up the command context of a non-I/O request.
        CrvSanityZeroMemory(Context, sizeof(*Context));
    } else {
        // In a known context only the header behind the marker is cleared, and the rest of the
        // SrbContext keeps its content from the last use. The arithmetic relies on the marker
        // being the first field of the header.
        CrvSanityZeroMemory((PUCHAR)&Context->header + sizeof(Context->header.marker),
                            sizeof(Context->header) - sizeof(Context->header.marker));
    }
    RtlCopyMemory(Context->header.marker, Adapter->WWNN, sizeof(Context->header.marker));
    // Has to follow the clearing, so that CbkIssue finds NONE until a token is really assigned.
    Context->header.channelToken = CRV_SRB_COMMAND_PATH_NONE;
    Context->header.adapter = Adapter;
    return io;
}

}  // namespace

// StorPort calls this without the start-I/O lock. CRV_BUILD_IO_START_IO sends the request on to
// CrvStorStartIo; CRV_BUILD_IO_DONE ends its way here, because it is completed or was taken over.
// For SCSI commands SrbStatus carries the verdict between the two: PENDING means built and ready
// to issue, while with any other value start-I/O only completes the request.
BOOLEAN CrvStorBuildIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    CrvDeviceExtension* adapter = CbkAdapter(DeviceExtension);
    SrbContext* context = CrvBridgeGetSrbContext(Srb);
    // CrvStorStartIo makes the same test and completes such a request with SRB_STATUS_ERROR.
    if (context == nullptr) {
        return CRV_BUILD_IO_START_IO;
    }
    // Non-I/O requests need only a fresh context here; the rest of their work is done under the
    // start-I/O lock.
    if (!CbkPrepareContext(adapter, context, Srb)) {
        return CRV_BUILD_IO_START_IO;
    }
    PortObject* port = adapter->portObject;
    // The null test has to come before the error-attention check below, which reads the port.
    // Leaving here also keeps released LUN records and the command build out of reach.
    if (port == nullptr || CbkInAsyncInit(adapter) || CbkReleased(adapter)) {
        return CRV_BUILD_IO_START_IO;  // start-I/O answers
    }
    if (DhiCommonIsErrorAttention(port)) {
        // The request is completed on the spot, so DONE must follow: start-I/O would otherwise
        // complete it a second time.
        CbkComplete(adapter, Srb, SRB_STATUS_NO_HBA);
        return CRV_BUILD_IO_DONE;
    }
    // Placed after the checks above, so requests answered for a gone or failed adapter are not
    // counted, while those refused below for their scatter-gather list are.
    CrvStorCountSrb(adapter, Srb);
    PSTOR_SCATTER_GATHER_LIST list = StorPortGetScatterGatherList(adapter, Srb);
    ULONG length = CrvSrbGetDataTransferLength(Srb);
    if (list != nullptr && list->NumberOfElements > adapter->MaxFcpExtents) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvStorBuildIo: Invalid sctter-gather list size: %d: cannot be greater than: %d...\n",
            list->NumberOfElements, adapter->MaxFcpExtents);
        CrvBridgeReportError(adapter, 3, CRV_REPORT_SG_LIST, 0);
        // A status other than PENDING keeps start-I/O from issuing the command; it completes the
        // request with this status as it stands.
        Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return CRV_BUILD_IO_START_IO;
    }
    // A null list is accepted only without data: a command with transfer length 0 goes on with
    // sgElements 0, while one with 512 bytes is refused.
    if (list == nullptr && length != 0) {
        CrvDebugTraceAdapter(
            adapter, "CrvStorBuildIo: NULL ScatterGatherList with %d byte transfer length...\n",
            length);
        Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return CRV_BUILD_IO_START_IO;
    }
    context->header.sgElements = (USHORT)(list != nullptr ? list->NumberOfElements : 0);
    UCHAR path = 0, target = 0, lun = 0;
    CrvSrbGetAddress(Srb, &path, &target, &lun);
    // Path and target are flattened into one index: path 0 gives the target number itself, and
    // path 1, target 3 gives CRV_SCSI_TARGETS + 3. An address beyond the table gets a null
    // lunContext instead of a pointer past its end.
    ULONG slot = (ULONG)path * CRV_SCSI_TARGETS + target;
    context->header.lunContext = slot < CRV_LUN_CONTEXTS ? &adapter->lunContexts[slot] : nullptr;
    // Set before the call, because setting it afterwards would overwrite a status that the build
    // leaves for start-I/O to complete.
    Srb->SrbStatus = SRB_STATUS_PENDING;
    UCHAR result = CrvBridgeStartScsiCommand(adapter, Srb);
    // The NVMe path has taken the request over: it is neither issued nor completed here, and
    // start-I/O does not see it.
    if (result == CRV_START_SCSI_NVME) {
        return CRV_BUILD_IO_DONE;
    }
    // When the build ended in a status, start-I/O has only to complete the request. Without
    // per-message capability a built command waits for start-I/O, which issues it under its lock.
    if (result == CRV_START_SCSI_STATUS || !adapter->perMessageCapable) {
        return CRV_BUILD_IO_START_IO;
    }
    // A command that is not taken here goes on to start-I/O, which tries once more if SrbStatus is
    // still PENDING and otherwise completes it.
    return CbkIssue(adapter, context, Srb) ? CRV_BUILD_IO_DONE : CRV_BUILD_IO_START_IO;
}

// Start-I/O lock. Every request is completed here unless its path keeps it pending.
BOOLEAN CrvStorStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    CRV_ASSERT_IRQL(DISPATCH_LEVEL, DISPATCH_LEVEL);
    CrvDeviceExtension* adapter = CbkAdapter(DeviceExtension);
    SrbContext* context = CrvBridgeGetSrbContext(Srb);
    if (context == nullptr) {
        CrvDebugTraceAdapter(adapter, "CrvStorStartIo: NULL SrbContext...\n");
        CbkComplete(adapter, Srb, SRB_STATUS_ERROR);
        return TRUE;
    }
    UCHAR function = CrvSrbGetFunction(Srb);
    BOOLEAN io = (BOOLEAN)(function == SRB_FUNCTION_EXECUTE_SCSI);
    // The first SCSI command during asynchronous initialization moves the state on and asks for a
    // pause of 600 seconds. It and the commands after it are answered BUSY, so the system can
    // retry them. The state change keeps later commands from asking for the pause again.
    if (io && adapter->devState == CBK_STATE_ASYNC_INIT0) {
        CrvDebugTraceAdapter(adapter,
                             "CrvStorStartIo: devState: DEV_ASYNCH_INIT0 -> DEV_ASYNCH_INIT1...\n");
        adapter->devState = CBK_STATE_ASYNC_INIT1;
        CrvBridgePauseAdapter(adapter, CBK_ASYNC_INIT_PAUSE_SECONDS);
        CbkComplete(adapter, Srb, SRB_STATUS_BUSY);
        return TRUE;
    }
    if (io && adapter->devState == CBK_STATE_ASYNC_INIT1) {
        CrvDebugTraceAdapter(adapter, "CrvStorStartIo: devState: DEV_ASYNCH_INIT1...\n");
        CbkComplete(adapter, Srb, SRB_STATUS_BUSY);
        return TRUE;
    }
    PortObject* port = adapter->portObject;
    // Power and PnP requests still reach an adapter without a port (a failed restart forgot
    // it), so that its removal releases what find-adapter took.
    BOOLEAN release = (BOOLEAN)(function == SRB_FUNCTION_POWER || function == SRB_FUNCTION_PNP);
    // Leaves a port that is not null for the error-attention test below. Power and PnP requests
    // skip both tests, so their handlers have to cope with a null port themselves.
    if (!release && (port == nullptr || CbkReleased(adapter))) {
        CbkComplete(adapter, Srb, SRB_STATUS_NO_HBA);
        return TRUE;
    }
    // I/O controls still get through while error attention is raised; SCSI commands, aborts and
    // resets do not.
    if (!release && function != SRB_FUNCTION_IO_CONTROL && DhiCommonIsErrorAttention(port)) {
        CbkComplete(adapter, Srb, SRB_STATUS_NO_HBA);
        return TRUE;
    }
    if (io) {
        // PENDING here means that CrvStorBuildIo built the command and nobody has taken it yet. A
        // command refused during the build, or not taken now, falls through and is completed with
        // the status it carries.
        if (Srb->SrbStatus == SRB_STATUS_PENDING && CbkIssue(adapter, context, Srb)) {
            return TRUE;  // the completion path completes it
        }
        StorPortNotification(RequestComplete, adapter, Srb);
        return TRUE;
    }
    // CbkPrepareContext cleared the context of a non-I/O request, so this is normally null on
    // arrival. The reset cases of CrvStorStartIoFunctional run on the command context set up here.
    if (context->header.context == nullptr) {
        context->header.adapter = adapter;
        CrvBridgeInitIocbContext(adapter, Srb);
        CrvBridgeInitBdeList(adapter, &context->context, Srb);
        context->header.context = &context->context;
    }
    // A pending request is left alone, because another path completes it later; notifying StorPort
    // here as well would complete it twice.
    if (CrvStorStartIoFunctional(adapter, Srb) != CRV_REQUEST_COMPLETE) {
        return TRUE;
    }
    StorPortNotification(RequestComplete, adapter, Srb);
    return TRUE;
}

// Non-I/O functions; CRV_REQUEST_PENDING when the request stays pending. WMI is not built yet: its
// requests are refused.
BOOLEAN CrvStorStartIoFunctional(CrvDeviceExtension* Adapter, PVOID Srb) {
    PSCSI_REQUEST_BLOCK srb = (PSCSI_REQUEST_BLOCK)Srb;
    // A placeholder that the cases below replace before they return CRV_REQUEST_COMPLETE, since
    // CrvStorStartIo then completes the request with whatever status it finds.
    srb->SrbStatus = SRB_STATUS_PENDING;
    UCHAR function = CrvSrbGetFunction(Srb);
    UCHAR path = 0, target = 0, lun = 0;
    CrvSrbGetAddress(Srb, &path, &target, &lun);
    switch (function) {
        case SRB_FUNCTION_IO_CONTROL:
            return CrvStorHandleIoControl(Adapter, Srb);
        case SRB_FUNCTION_WMI:
            CrvDebugTraceAdapter(
                Adapter,
                "CrvStorStartIoFunctional: Management request not supported: code: %X...\n",
                (ULONG)function);
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return CRV_REQUEST_COMPLETE;
        case SRB_FUNCTION_ABORT_COMMAND:
        case SRB_FUNCTION_TERMINATE_IO: {
            CrvDebugTraceAdapter(Adapter, "CrvStorStartIoFunctional: Command abort request...\n");
            // The lookup serves only to refuse an address with no node behind it; the abort itself
            // works from the victim request and not from the node.
            if (CrvBridgeGetFcNodeByScsiAddress(Adapter, path, target, TRUE) == nullptr) {
                srb->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
                return CRV_REQUEST_COMPLETE;
            }
            auto* victim = (PSCSI_REQUEST_BLOCK)CrvSrbGetNextSrb(Srb);
            // A victim that is no longer PENDING has finished, so nothing is left to abort. The
            // classic cast also serves an extended victim, because SrbStatus lies at the same
            // offset in both forms.
            if (victim == nullptr || victim->SrbStatus != SRB_STATUS_PENDING) {
                srb->SrbStatus = SRB_STATUS_ABORT_FAILED;
                return CRV_REQUEST_COMPLETE;
            }
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            if (!CrvBridgeBuildAbort(Adapter, victim)) {
                srb->SrbStatus = SRB_STATUS_ABORT_FAILED;  // it completed meanwhile
            }
            return CRV_REQUEST_COMPLETE;
        }
        case SRB_FUNCTION_RESET_BUS:
            CrvDebugTraceAdapter(Adapter, "CrvStorStartIoFunctional: Bus reset request...\n");
            // With a null node the event is reported for the physical port and carries no record.
            CbkFireResetEvent(Adapter, CBK_BOARD_EVENT_BUS_RESET, nullptr, 0);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            CrvStorResetBus(Adapter, path);
            // Tells StorPort about the reset once the nodes on the path have been handled, and
            // before this request itself is completed.
            StorPortNotification(ResetDetected, Adapter);
            return CRV_REQUEST_COMPLETE;
        case SRB_FUNCTION_RESET_DEVICE:
        case SRB_FUNCTION_RESET_LOGICAL_UNIT: {
            BOOLEAN lunReset = (BOOLEAN)(function == SRB_FUNCTION_RESET_LOGICAL_UNIT);
            if (lunReset) {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvStorStartIoFunctional: LUN reset request: Path: %d: Target: %d: Lun: %d...\n",
                    (ULONG)path, (ULONG)target, (ULONG)lun);
            } else {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvStorStartIoFunctional: Target reset request: Path: %d: Target: %d...\n",
                    (ULONG)path, (ULONG)target);
            }
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            auto* node =
                (FcNodeObject*)CrvBridgeGetFcNodeByScsiAddress(Adapter, path, target, TRUE);
            SrbContext* request = CrvBridgeGetSrbContext(Srb);
            if (node == nullptr) {
                srb->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
                return CRV_REQUEST_COMPLETE;
            }
            // Branches off before the board event and the FC context are touched. The NVMe
            // routine's own return value decides whether the request stays pending.
            if (node->flags & FC_NODE_NVME) {
                return CrvBridgeResetNvmeNode(Adapter, Srb, (NvmeNodeObject*)node, 1);
            }
            // Raised before the reset is tried, so the event says that a reset was requested and
            // not how it ended.
            CbkFireResetEvent(Adapter,
                              lunReset ? CBK_BOARD_EVENT_LUN_RESET : CBK_BOARD_EVENT_TARGET_RESET,
                              node, lunReset ? (ULONG)lun : CBK_ALL_LUNS);
            if (request != nullptr) {
                request->header.discoveryId = node->owner != nullptr ? node->owner->discoveryId : 0;
            }
            // CrvStorStartIo has set header.context for this request. Without it the reset has
            // nothing to run on, and the request ends in ERROR although the event has already gone
            // out.
            IocbContext* context = request != nullptr ? request->header.context : nullptr;
            if (context == nullptr) {
                srb->SrbStatus = SRB_STATUS_ERROR;
                return CRV_REQUEST_COMPLETE;
            }
            context->srb = Srb;
            // Of these two, only the LUN reset can keep the request pending, through its return
            // value. A target reset is answered as complete as soon as CrvBridgeResetNode returns.
            if (lunReset) {
                return CrvBridgeResetLun(Adapter, context, node);
            }
            CrvBridgeResetNode(Adapter, context, node);
            return CRV_REQUEST_COMPLETE;
        }
        case SRB_FUNCTION_POWER:
            CrvStorPowerStateNotification(Adapter, Srb);
            return CRV_REQUEST_COMPLETE;
        case SRB_FUNCTION_PNP:
            CrvStorPnPStateNotification(Adapter, Srb);
            return CRV_REQUEST_COMPLETE;
        case SRB_FUNCTION_DUMP_POINTERS:
            CbkDumpPointers(Adapter, Srb, path, target, lun);
            return CRV_REQUEST_COMPLETE;
        case SRB_FUNCTION_FREE_DUMP_POINTERS:
            CrvDebugTraceAdapter(Adapter, "CrvStorStartIoFunctional: Free DumpContext %X...\n",
                                 (ULONG)(ULONG_PTR)Adapter->DumpContext);
            CbkFreeDumpContext(Adapter);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return CRV_REQUEST_COMPLETE;
        default:
            CrvDebugTraceAdapter(Adapter,
                                 "CrvStorStartIoFunctional: Unsupported function: code: %X...\n",
                                 (ULONG)function);
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return CRV_REQUEST_COMPLETE;
    }
}

// HwInterrupt. DIRQL under the interrupt lock.
BOOLEAN CrvStorInterrupt(PVOID DeviceExtension) {
    CRV_ASSERT_IRQL(CRV_DEVICE_LEVEL, HIGH_LEVEL);
    // The result goes back to the system, which needs it on a shared interrupt line to know
    // whether this adapter raised the interrupt.
    return CrvBridgeInterrupt(CbkAdapter(DeviceExtension));
}

// HwMSInterruptRoutine. DIRQL holding the message's lock.
BOOLEAN CrvStorMSInterrupt(PVOID DeviceExtension, ULONG MessageId) {
    CRV_ASSERT_IRQL(CRV_DEVICE_LEVEL, HIGH_LEVEL);
    // A message-signalled interrupt is not shared with other devices, so one that is not claimed
    // is only traced and still reported as handled.
    if (!CrvBridgeMSInterrupt(CbkAdapter(DeviceExtension), MessageId)) {
        CrvDebugTraceAdapter(CbkAdapter(DeviceExtension),
                             "CrvStorMSInterrupt: I thought this was for me: MessageId: %d...\n",
                             MessageId);
    }
    return TRUE;
}

BOOLEAN CrvStorResetBus(PVOID DeviceExtension, ULONG PathId) {
    CrvDebugTraceAdapter(CbkAdapter(DeviceExtension), "CrvStorResetBus: Enter: PathId: %d...\n",
                         PathId);
    // PathId is narrowed to the UCHAR width that paths have in the requests. The result is TRUE
    // whatever the node resets achieve.
    CrvBridgeResetNodes(CbkAdapter(DeviceExtension), (UCHAR)PathId);
    return TRUE;
}

// Start-I/O lock. A request for a single LUN succeeds and changes nothing: only the adapter's
// own request (its adapter-request flag) stops the adapter and releases its memory.
void CrvStorPowerStateNotification(CrvDeviceExtension* Adapter, PVOID Srb) {
    // Preset because CrvSrbGetPower leaves its outputs untouched on FALSE. The status is SUCCESS
    // from the start, so an extended request without a power block also succeeds and changes
    // nothing.
    STOR_DEVICE_POWER_STATE state = StorPowerDeviceUnspecified;
    STOR_POWER_ACTION action = StorPowerActionNone;
    BOOLEAN forAdapter = FALSE;
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = SRB_STATUS_SUCCESS;
    if (!CrvSrbGetPower(Srb, &state, &action, &forAdapter) || !forAdapter) {
        return;
    }
    // The flags of an earlier D3 are cleared first, so the CbkNotifyRemoval call below tells the
    // port 0, meaning no longer removed.
    if (state == StorPowerDeviceD0) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorPowerStateNotification: Now in power state D0: PowerAction: %X...\n",
            (ULONG)action);
        Adapter->powerRemoved = 0;
        Adapter->powerHibernating = 0;
        Adapter->offLine = 0;
    }
    // D0 and the states between it and D3 end here, with the port notified but no stop and no
    // release of memory.
    if (state != StorPowerDeviceD3) {
        CbkNotifyRemoval(Adapter);
        return;
    }
    // Sleep is treated like hibernation. The flag stays set until the next D0 and makes
    // CrvStorFreeResources return at once, so the adapter's memory is kept through both.
    if (action == StorPowerActionSleep || action == StorPowerActionHibernate) {
        Adapter->powerHibernating = 1;
    } else if (action == StorPowerActionShutdown || action == StorPowerActionShutdownReset ||
               action == StorPowerActionShutdownOff) {
        Adapter->powerShuttingDown = 1;
    }
    if (Adapter->powerHibernating && Adapter->portObject != nullptr) {
        DhiCommonSetHibernateMode(Adapter->portObject);
    }
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorPowerStateNotification: Now in power state D3: PowerAction: %X: InHibernate: %d...\n",
        (ULONG)action, (ULONG)Adapter->powerHibernating);
    // The order matters. The flag goes up first, so that CbkReleased holds as soon as the pool is
    // gone. The stop comes before the release, so that the adapter is not still writing to memory
    // being freed. The port is told last, with the flag already set.
    Adapter->powerRemoved = 1;
    CrvBridgeStopAdapter(Adapter);
    CrvStorFreeResources(Adapter);
    CbkNotifyRemoval(Adapter);
}

void CrvStorPnPStateNotification(CrvDeviceExtension* Adapter, PVOID Srb) {
    STOR_PNP_ACTION action = (STOR_PNP_ACTION)0;
    BOOLEAN forAdapter = FALSE;
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = SRB_STATUS_SUCCESS;
    // An extended request without a PnP block leaves here with the SUCCESS set above and no change
    // to the adapter.
    if (!CrvSrbGetPnp(Srb, &action, &forAdapter)) {
        return;
    }
    CrvDebugTraceAdapter(
        Adapter, "CrvStorPnPStateNotification: Called for PnP state change: PnPAction: %X...\n",
        (ULONG)action);
    // Other actions are only traced, together with the address they name, and still succeed.
    if (action != StorRemoveDevice && action != StorSurpriseRemoval) {
        UCHAR path = 0, target = 0, lun = 0;
        CrvSrbGetAddress(Srb, &path, &target, &lun);
        CrvDebugTraceAdapter(
            Adapter, "CrvStorPnPStateNotification: Unsupported PnP indication: value: %X...\n",
            (ULONG)action);
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorPnpStateNotification: PathId: %d: TargetId: %d: Lun: %d...\n",
                             (ULONG)path, (ULONG)target, (ULONG)lun);
        return;
    }
    if (!forAdapter) {
        return;  // a LUN going away leaves the adapter running
    }
    CrvDebugTraceAdapter(Adapter,
                         action == StorRemoveDevice
                             ? "CrvStorPnPStateNotification: Device removal indicated...\n"
                             : "CrvStorPnPStateNotification: Surprise removal indicated...\n");
    // From here on a removal and a surprise removal are handled alike; only the trace text tells
    // them apart. Flags, stop, release and notification follow the same order as for D3, for the
    // same reasons.
    Adapter->offLine = 0;
    Adapter->powerRemoved = 1;
    Adapter->powerSurpriseRemoved = 1;
    CrvBridgeStopAdapter(Adapter);
    CrvStorFreeResources(Adapter);
    CbkNotifyRemoval(Adapter);
}

// Releases what find-adapter took, skipping what is already released; nothing while
// hibernating, so that memory survives for the dump path. PASSIVE or the start-I/O lock, after
// the port was stopped.
void CrvStorFreeResources(CrvDeviceExtension* Adapter) {
    if (Adapter->powerHibernating) {
        return;
    }
    PortObject* port = Adapter->portObject;
    // The pool pointer doubles as the mark of a finished release. Dynamic resources are released
    // while the pool still exists, and the ring objects are cleared after it is gone. A second
    // call, such as a removal after a power-down, skips all of this.
    if (Adapter->mainPool != nullptr) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorFreeResources: Requesting release of dynamic resources...\n");
        if (port != nullptr) {
            DhiCommonReleaseDynRes(port);
        }
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorFreeResources: Releasing %d byte main driver pool...\n",
                             Adapter->mainPoolSize);
        StorPortFreePool(Adapter, Adapter->mainPool);
        Adapter->mainPool = nullptr;
        if (port != nullptr) {
            DhiCommonClearRingObjects(port);
        }
    }
    // The two tables of an entry are tested separately, as one may be there without the other.
    // Each pointer is cleared after its free, so a repeated call passes over it.
    for (ULONG i = 0; i < CRV_LUN_CONTEXTS; i++) {
        LunContext* lun = &Adapter->lunContexts[i];
        if (lun->lunMap != nullptr) {
            StorPortFreePool(Adapter, lun->lunMap);
            lun->lunMap = nullptr;
            CrvDebugTraceAdapter(Adapter,
                                 "CrvStorFreeResources: Released LunMap for NportId: %d...\n", i);
        }
        if (lun->LunRef != nullptr) {
            StorPortFreePool(Adapter, (PVOID)lun->LunRef);
            lun->LunRef = nullptr;
            CrvDebugTraceAdapter(Adapter,
                                 "CrvStorFreeResources: Released LunRef for NportId: %d...\n", i);
        }
    }
    if (Adapter->qosTable != nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvStorFreeResources: Releasing QoSConfigTable...\n");
        StorPortFreePool(Adapter, Adapter->qosTable);
        Adapter->qosTable = nullptr;
    }
    CrvNvmeFreeResources(Adapter);
    // A DumpContext the dump stack never asked to free goes with the adapter.
    CbkFreeDumpContext(Adapter);
    CrvStorReleaseTraceBuffers(Adapter);
    // The unmap needs the length of the mapping, which is taken from access range 2. The cleared
    // pointer keeps the range from being unmapped twice.
    if (Adapter->DPPRegBase != nullptr) {
        CrvSanityUnmapIoSpace(Adapter->DPPRegBase, Adapter->accessRanges[2].length);
        Adapter->DPPRegBase = nullptr;
    }
    // Only a topology-aware adapter's extension is handed back here, through the routine for
    // contiguous memory, which has to be given the size and cache type used for the allocation.
    // Otherwise the pointer is left as it is.
    if (Adapter->topologyAware && Adapter->uncachedExtension != nullptr) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorFreeResources: Releasing %d byte uncached extension...\n",
                             Adapter->uncachedSize);
        StorPortFreeContiguousMemorySpecifyCache(Adapter, Adapter->uncachedExtension,
                                                 Adapter->uncachedSize, MmCached);
        Adapter->uncachedExtension = nullptr;
    }
}

void CrvStorCountSrb(CrvDeviceExtension* Adapter, PVOID Srb) {
    ULONG flags = CrvSrbGetFlags(Srb);
    BOOLEAN data = (BOOLEAN)(CrvSrbGetDataTransferLength(Srb) != 0);
    // A direction counts only when there is data: a command with SRB_FLAGS_DATA_IN and length 0 is
    // a control request. If both direction flags are set, the read branch comes first and takes
    // the request.
    if (data && (flags & SRB_FLAGS_DATA_IN)) {
        CbkCount(&Adapter->readRequests);
    } else if (data && (flags & SRB_FLAGS_DATA_OUT)) {
        CbkCount(&Adapter->writeRequests);
    } else {
        CbkCount(&Adapter->controlRequests);
    }
}

void CrvStorResetFC4Counters(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvStorResetFC4Counters: Reset FC-4 counters to 0\n");
    Adapter->controlRequests = 0;
    Adapter->readRequests = 0;
    Adapter->writeRequests = 0;
}

// PASSIVE. A refused or failed restart is reported as unsuccessful.
SCSI_ADAPTER_CONTROL_STATUS CrvStorAdapterControl(PVOID DeviceExtension,
                                                  SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                  PVOID Parameters) {
    CrvDeviceExtension* adapter = CbkAdapter(DeviceExtension);
    // Answered ahead of the port test, so the list is filled in even for an adapter without a
    // port.
    if (ControlType == ScsiQuerySupportedControlTypes) {
        PSCSI_SUPPORTED_CONTROL_TYPE_LIST list = (PSCSI_SUPPORTED_CONTROL_TYPE_LIST)Parameters;
        // The caller's MaxControlType bounds the writes. With 8, entries 0 to 4 become TRUE and 5
        // to 7 FALSE; with 3, only entries 0 to 2 are written.
        for (ULONG i = 0; i < list->MaxControlType; i++) {
            list->SupportedTypeList[i] = (BOOLEAN)(i < CBK_SUPPORTED_CONTROL_TYPES);
        }
        return ScsiAdapterControlSuccess;
    }
    CrvDebugTraceAdapter(adapter, "CrvStorAdapterControl: Called with control type: %d...\n",
                         (ULONG)ControlType);
    // Without a port there is nothing to stop, so the call succeeds without doing anything.
    if (adapter->portObject == nullptr) {
        return ScsiAdapterControlSuccess;
    }
    if (ControlType == ScsiStopAdapter) {
        // Stops the port but keeps the memory, which is released only by the power and PnP
        // handlers.
        CrvBridgeShutDownAdapter(adapter);
    } else if (ControlType == ScsiRestartAdapter) {
        BOOLEAN restarted = FALSE;
        CrvBridgeRestartAdapter(adapter, nullptr, 0, &restarted);
        if (!restarted) {
            return ScsiAdapterControlUnsuccessful;
        }
    }
    // The two set-configuration types also end up here: they are accepted, as the query promised,
    // but nothing is done for them.
    return ScsiAdapterControlSuccess;
}
