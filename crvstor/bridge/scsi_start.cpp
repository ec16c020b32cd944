// The start of an execute-SCSI request: CDB check, admission against the exchange limit, the
// embedded context, the node behind the address and the command image; the filter that vets
// a built command against its LUN map entry and node; the issue routines of both families
// with the outstanding counters, the per-LUN tag and the per-target throttle. Build-I/O and
// start-I/O at DISPATCH; the counters change only with locked operations.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/hostif/tracking.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/nvme/nvme_io.h"
#include "crvstor/nvme/nvme_services.h"

namespace {

// Subtracted from exchangeLimit when CrvBridgeStartScsiCommand decides whether a command is
// admitted, so that many exchanges stay out of reach of ordinary SCSI requests.
#define SST_EXCHANGE_RESERVE 32
#define SST_LUN_PAUSE_SECONDS 1
#define SST_MSI_NAMED_MASK 0xF  // messages 0-3 may be named in IOCB byte 41
#define SST_IOCB_MESSAGE_BYTE 41
#define SST_IOCB_EMBEDDED_LUN 96  // extended IOCB: the embedded FCP_CMND's LUN
#define SST_BUSY_DIVISOR 8

// Number of completions to ask Storport to wait for: an eighth of the current depth, but at least
// one. 40 outstanding give 5; 5 outstanding give 5 / 8 = 0, which is raised to 1.
ULONG SstBusyCount(LONG Outstanding) {
    ULONG n = (ULONG)Outstanding / SST_BUSY_DIVISOR;
    return n != 0 ? n : 1;
}

// The start-I/O performance parameters of Srb (message and channel); Storport's status.
ULONG SstGetPerfParams(CrvDeviceExtension* Adapter, PVOID Srb,
                       STARTIO_PERFORMANCE_PARAMETERS* Perf) {
    *Perf = {};
    // Storport checks Size, so it has to be filled in after the zeroing and before the call.
    Perf->Size = sizeof(*Perf);
    return StorPortGetStartIoPerfParams(Adapter, (PSCSI_REQUEST_BLOCK)Srb, Perf);
}

BOOLEAN SstTrace(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->DbgMode != 0);
}

void SstSetStatus(PVOID Srb, UCHAR Status) {
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = Status;
}

// The request's CDB and its length; FALSE when FCP_CMND cannot carry it (none, a
// variable-length block, or more than 16 bytes).
BOOLEAN SstCdbFits(PVOID Srb) {
    UCHAR length = 0;
    PUCHAR cdb = CrvSrbGetCdb(Srb, &length);
    return (BOOLEAN)(cdb != nullptr && length != 0 && length <= CRV_FCP_CDB_SIZE);
}

// A request with ownAddress set carries its CDB in the header, and the SRB is then not consulted
// at all. 0xFF stands for "no operation code" when there is no SRB, no CDB or a zero length.
UCHAR SstOperationCode(SrbContext* Request, PVOID Srb) {
    if (Request->header.ownAddress) {
        return Request->header.ownCdb[0];
    }
    UCHAR length = 0;
    PUCHAR cdb = Srb != nullptr ? CrvSrbGetCdb(Srb, &length) : nullptr;
    return cdb != nullptr && length != 0 ? cdb[0] : 0xFF;
}

// Needs both a port login and a clear bridgeDown. bridgeHalted is not part of this test;
// CrvBridgeFilterFCPCommand checks it separately because a halted node is refused differently.
BOOLEAN SstLoggedIn(FcNodeObject* Node) {
    return (BOOLEAN)(Node->PortLogin != 0 && Node->bridgeDown == 0);
}

// Counts an issued command: the LUN counter, the target and adapter counts; throttles the
// target when QueueTarget is on and the target reached QueueDepth. The LUN tag.
ULONG SstCount(CrvDeviceExtension* Adapter, IocbContext* Context, LunContext* Lun, UCHAR LunIndex) {
    // Without a LunRef array the per-LUN count is skipped, while the target and adapter counts are
    // still kept. CrvBridgeUncount makes the same test on the way back.
    if (Lun->LunRef != nullptr) {
        InterlockedIncrement(&Lun->LunRef[LunIndex]);
    }
    LONG target = InterlockedIncrement(&Lun->outstanding);
    InterlockedIncrement(&Adapter->outstanding);
    // InterlockedIncrement returns the new value, so this command is included: with QueueDepth 32
    // the 32nd outstanding command is the first to throttle the target. The command itself still
    // goes on to be issued.
    if (Adapter->QueueTarget == 1 && (ULONG)target >= Adapter->QueueDepth) {
        CrvBridgeThrottleTarget(Adapter, Lun->path, Lun->target);
    }
    // Marks the context as counted. CrvBridgeUncount does nothing unless this is set, so it must
    // follow the increments above on every counted command.
    Context->counter0 = 1;
    return CrvBridgeLunTag(Lun->path, Lun->target, LunIndex);
}

// ORs the low four bits of the LUN context's priority into bits 3 to 6 of taskAttribute, leaving
// the attribute in bits 0 to 2 alone: priority 5 adds 5 * 8 = 0x28. The FCP_CMND in requestArea
// must therefore be built before this runs. Without qosMode nothing changes.
void SstQosPriority(CrvDeviceExtension* Adapter, IocbContext* Context, LunContext* Lun,
                    PCSTR Trace) {
    if (!Adapter->switches.qosMode) {
        return;
    }
    CrvFcpCmnd* fcp = CrvFcpCmndOf(Context->requestArea);
    fcp->taskAttribute |= (UCHAR)((Lun->priority & 0x0F) * 8);
    CrvDebugTraceAdapter(Adapter, Trace, (ULONG)fcp->taskAttribute);
}

// The issue body of a DHI-2/3 command; LockHeld: under the adapter lock.
void SstIssueIocb(CrvDeviceExtension* Adapter, IocbContext* Context, BOOLEAN LockHeld) {
    // Fills in what is known only at issue time: the counters, the priority, the node's RPI and
    // the LUN tag. LockHeld merely picks the trace text. A context without an SRB, or whose
    // request has no LunContext, is not counted and gets tag 0.
    PVOID srb = Context->srb;
    SrbContext* request = srb != nullptr ? CrvBridgeGetSrbContext(srb) : nullptr;
    auto* lun = request != nullptr ? (LunContext*)request->header.lunContext : nullptr;
    UCHAR path = 0, target = 0, n = 0;
    if (srb != nullptr) {
        CrvBridgeGetRequestAddress(request, srb, &path, &target, &n);
    }
    ULONG tag = 0;
    if (lun != nullptr) {
        tag = SstCount(Adapter, Context, lun, n);
        SstQosPriority(Adapter, Context, lun,
                       LockHeld ? "CrvBridgeIssueFcpCommandInSynch: fcpCntl1: %X...\n"
                                : "CrvBridgeIssueFcpCommand: fcpCntl1: %X...\n");
    }
    auto* node = (FcNodeObject*)Context->node;
    Context->iocb->ulpContext = node != nullptr ? node->rpi : 0;
    Context->iocb->word3 = tag;
}

}  // namespace

// Numbers each path, target and LUN consecutively, starting at 1, so that 0 remains free for "no
// LUN", the value the issue routines use when there is no LunContext. Path 0, target 0, LUN 0
// gives 1; path 0, target 0, LUN 4 gives 5.
ULONG CrvBridgeLunTag(UCHAR Path, UCHAR Target, UCHAR Lun) {
    return ((ULONG)Path * CRV_SCSI_TARGETS + Target) * CRV_LUNS_PER_TARGET + Lun + 1;
}

// Lowers a counter by one but not below zero, which a plain InterlockedDecrement could not
// promise. If another processor changes the value between the read and the exchange, the exchange
// returns what it saw and the loop tries again from there: 3 read, 2 seen, then 2 becomes 1. A
// counter already at zero is left alone and traced.
void CrvBridgeDecrementCount(CrvDeviceExtension* Adapter, volatile LONG* Counter, PCSTR Name) {
    LONG value = *Counter;
    while (value > 0) {
        LONG seen = InterlockedCompareExchange(Counter, value - 1, value);
        if (seen == value) {
            return;
        }
        value = seen;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeDecrementCount: %s already 0...\n", Name);
}

// Takes back what SstCount added. LunIndex must be the one the command was counted with, or the
// wrong LUN's counter drops.
void CrvBridgeUncount(CrvDeviceExtension* Adapter, IocbContext* Context, LunContext* Lun,
                      UCHAR LunIndex) {
    if (!Context->counter0) {
        return;
    }
    // Cleared before the counters are lowered, so a second call for the same context returns at
    // the test above instead of lowering them twice.
    Context->counter0 = 0;
    CrvBridgeDecrementCount(Adapter, &Adapter->outstanding, "adapter outstanding");
    if (Lun != nullptr) {
        CrvBridgeDecrementCount(Adapter, &Lun->outstanding, "target outstanding");
        if (Lun->LunRef != nullptr) {
            CrvBridgeDecrementCount(Adapter, &Lun->LunRef[LunIndex], "LUN outstanding");
        }
    }
}

// Prepares a request up to the built command but neither counts nor issues it. For the refusals
// decided here SrbStatus is set first and CRV_START_SCSI_STATUS is returned, so the caller
// completes the SRB with that status. CRV_START_SCSI_BUILT means an FCP command is ready for the
// filter; an NVMe node returns its own builder's result instead.
UCHAR CrvBridgeStartScsiCommand(CrvDeviceExtension* Adapter, PVOID Srb) {
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    // Cleared first so that a request refused early has no context; CrvBridgeFilterFCPCommand
    // refuses such a request rather than use a context left from before.
    request->header.context = nullptr;
    request->header.ringOrdinal = 0;
    request->header.adapter = Adapter;
    if (!SstCdbFits(Srb)) {
        UCHAR length = 0;
        CrvSrbGetCdb(Srb, &length);
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeStartScsiCommand: CDB not carried by FCP_CMND: length: %d...\n",
            (ULONG)length);
        SstSetStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return CRV_START_SCSI_STATUS;
    }
    // Read once, so the high-water mark, the admission test and the busy count below all work from
    // the same depth. The depth is raised later, in SstCount at issue, so passing the test here
    // reserves nothing.
    LONG outstanding = Adapter->outstanding;
    if ((ULONG)outstanding > Adapter->outstandingHighWater) {
        Adapter->outstandingHighWater = (ULONG)outstanding;
    }
    // Signed on purpose: an exchangeLimit under the reserve has to come out negative. A limit of
    // 1024 gives 992, so a depth of 992 still admits a command and 993 does not. A limit of 16
    // gives -16, which even a depth of 0 exceeds, so nothing is admitted.
    LONG limit = (LONG)Adapter->ioState.exchangeLimit - SST_EXCHANGE_RESERVE;
    // The flag keeps this message from being repeated for each refused request.
    if (limit < 0 && !Adapter->admissionClosedReported) {
        Adapter->admissionClosedReported = 1;
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeStartScsiCommand: Exchange limit: %d: below the reserve: no command is admitted...\n",
            (ULONG)Adapter->ioState.exchangeLimit);
    }
    // The limit is tested first, so CrvBridgeInitIocbContext is not called for a request that is
    // over it. Both failures end the same way, as a BUSY that Storport sends again later.
    if ((LONG)(outstanding & 0xFFFF) > limit || !CrvBridgeInitIocbContext(Adapter, Srb)) {
        // StorPortBusy holds the adapter's queue until the given number of requests complete. With
        // nothing outstanding no completion would come to release it, so only the SRB status is
        // set then.
        if (outstanding != 0) {
            if (SstTrace(Adapter)) {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvBridgeStartScsiCommand: No resource error: Execute auto-throttle: current depth: %d: maxXRI: %d...\n",
                    (ULONG)outstanding, (ULONG)Adapter->ioState.exchangeLimit);
            }
            StorPortBusy(Adapter, SstBusyCount(outstanding));
        }
        request->header.context = nullptr;
        SstSetStatus(Srb, SRB_STATUS_BUSY);
        return CRV_START_SCSI_STATUS;
    }
    IocbContext* context = request->header.context;
    // Set only once the embedded context has been initialised; the refusals above leave it
    // untouched.
    request->header.contextPrepared = 1;
    // A successful address lookup is not enough: the context must also have a node, because
    // everything below reads it.
    if (!CrvBridgeSetLunContext(Adapter, Srb) || context->node == nullptr) {
        SstSetStatus(Srb, SRB_STATUS_INVALID_TARGET_ID);
        return CRV_START_SCSI_STATUS;
    }
    auto* node = (FcNodeObject*)context->node;
    // 0xFFFF serves as the mark for a node with no owning discovery object. Such a node cannot
    // take I/O, and the request ends with SRB_STATUS_INVALID_TARGET_ID.
    USHORT discoveryId = node->owner != nullptr ? node->owner->discoveryId : 0xFFFF;
    request->header.discoveryId = discoveryId;
    if (discoveryId == 0xFFFF) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeStartScsiCommand: Invalid FcNodeObject: %X...\n",
                             (ULONG)(ULONG_PTR)node);
        // Breaks the link from the LunContext to the ownerless node. CrvBridgeThrottleTarget, for
        // one, tests lun->node and returns early once it is null.
        auto* lun = (LunContext*)node->lunContext;
        if (lun != nullptr) {
            lun->node = nullptr;
        }
        SstSetStatus(Srb, SRB_STATUS_INVALID_TARGET_ID);
        return CRV_START_SCSI_STATUS;
    }
    CrvBridgeInitBdeList(Adapter, context, Srb);
    if (node->flags & FC_NODE_NVME) {
        return (UCHAR)CrvBridgeBuildNvmeCommand(Adapter, context);
    }
    return CrvBridgeBuildScsiCommand(Adapter, context) ? CRV_START_SCSI_BUILT
                                                       : CRV_START_SCSI_STATUS;
}

// Runs between the build and the issue. CRV_FILTER_PASSED means the command may go to its issue
// routine; CRV_FILTER_REFUSED means it must not be issued. The statuses chosen here are written to
// Srb even when the context has been detached from it below.
BOOLEAN CrvBridgeFilterFCPCommand(CrvDeviceExtension* Adapter, PVOID Srb) {
    if (Srb == nullptr) {
        return CRV_FILTER_REFUSED;
    }
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    if (request == nullptr || request->header.context == nullptr) {
        return CRV_FILTER_REFUSED;
    }
    IocbContext* context = request->header.context;
    UCHAR path = 0, target = 0, n = 0;
    CrvBridgeGetRequestAddress(request, Srb, &path, &target, &n);
    UCHAR op = SstOperationCode(request, Srb);
    PortObject* port = context->port;
    BOOLEAN dhi4 = (BOOLEAN)(DhiCommonGetDhiLevel(port) >= 4);
    // Only ports below DHI level 4 are refused on offLine here; a level 4 port goes on to the node
    // checks.
    if (!dhi4 && Adapter->offLine) {
        SstSetStatus(Srb, SRB_STATUS_NO_HBA);
        return CRV_FILTER_REFUSED;
    }
    PVOID mapped = Srb;
    if (context->counter0) {
        // A task-management command: not counted, completed to the reset's own routine.
        context->counter0 = 0;
        // With context->srb null the issue routines find no request and no LunContext, so the
        // command is not counted, gets tag 0 and asks for no performance parameters.
        context->srb = nullptr;
        mapped = nullptr;
    }
    CrvLunMapEntry buffer;
    CrvLunMapEntry* entry =
        CrvBridgeHandleLunMapping(Adapter, mapped, context, &buffer, op, path, target, n);
    // No status is written for this refusal; whatever SrbStatus holds after the mapping call
    // stands.
    if (entry == nullptr) {
        return CRV_FILTER_REFUSED;
    }
    auto* node = (FcNodeObject*)context->node;
    auto* lun = (LunContext*)request->header.lunContext;
    if (SstLoggedIn(node) && !node->bridgeHalted) {
        // Holds back only the LUN being reset; other LUNs of the same target carry on.
        if (dhi4 && lun != nullptr && lun->lunResetPending && lun->lunUnderReset == n) {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeFilterFCPCommand: Lun reset pending for PTL: %d:%d:%d: returning SRB_STATUS_BUSY...\n",
                (ULONG)path, (ULONG)target, (ULONG)n);
            SstSetStatus(Srb, SRB_STATUS_BUSY);
            return CRV_FILTER_REFUSED;
        }
        // An NVMe command leaves here, before the FCP_CMND LUN and the IOCB recovery bits below
        // are touched.
        if (node->flags & FC_NODE_NVME) {
            return CRV_FILTER_PASSED;
        }
        PUCHAR iocb = (PUCHAR)context->iocb;
        // Decides where the command's LUN field lives. Unless the IOCB carries the FCP_CMND as
        // immediate data, it is in requestArea, and the LUN goes there as two words, FcLun1 first.
        // Otherwise it is inside the IOCB and is written bytewise in the other branch.
        if ((iocb[28] & 0x02) != 0 || iocb[3] != DHI_BDE_IMMEDIATE) {
            CrvFcpCmnd* fcp = CrvFcpCmndOf(context->requestArea);
            FcWriteLe32(fcp->lun, 0, entry->FcLun1);
            FcWriteLe32(fcp->lun, 4, entry->FcLun0);
            if (dhi4 && context->IocbType == CRV_IOCB_TYPE_DHI4_SGL &&
                (DhiCommonGetPortFeatures(port) & DHI_PORT_FEATURE_EMBED_FCP_CMND)) {
                // Must come after the two LUN words are written, so that the FCP_CMND handed to
                // the WQE already holds the mapped LUN.
                Dhi4AbWqeSetImmediateFcpCmnd(context->wqe, context->requestArea,
                                             CRV_SRB_FCP_CMND_SIZE);
            }
        } else {
            PUCHAR lunBytes = iocb + SST_IOCB_EMBEDDED_LUN;
            CrvSanityZeroMemory(lunBytes, 8);
            // Writes each word with its highest byte first, FcLun1 into bytes 0 to 3 and FcLun0
            // into bytes 4 to 7. FcLun1 = 0x00050000 becomes 00 05 00 00. A zero word is skipped
            // because the field has just been cleared.
            for (ULONG i = 0; i < 4; i++) {
                if (entry->FcLun1 != 0) {
                    lunBytes[3 - i] = (UCHAR)(entry->FcLun1 >> (8 * i));
                }
                if (entry->FcLun0 != 0) {
                    lunBytes[7 - i] = (UCHAR)(entry->FcLun0 >> (8 * i));
                }
            }
        }
        if (Adapter->DbgMode != 0) {
            CrvDebugTraceAdapter(Adapter, "CrvBridgeFilterFCPCommand: fcLun0: %X: fcLun1: %X...\n",
                                 entry->FcLun0, entry->FcLun1);
        }
        // The recovery bits are cleared before being set from the node, so a value already in the
        // IOCB cannot survive a node whose Fcp2Recovery is off.
        iocb[30] &= (UCHAR)~DHI_IOCB_RECOVERY_MASK;
        if (node->Fcp2Recovery) {
            iocb[30] |= DHI_IOCB_FCP_ERROR_RECOVERY;
        }
        return CRV_FILTER_PASSED;
    }
    // Reached when the node is not logged in or is halted. BUSY is the default, so that Storport
    // retries; the code below replaces it in one case only.
    SstSetStatus(Srb, SRB_STATUS_BUSY);
    // A halted node is refused without a pause, except for LUN 0 when bridgeHaltedLun is set. That
    // case and a node that is merely not logged in go on to the LUN pause.
    if (node->bridgeHalted && (n != 0 || !node->bridgeHaltedLun)) {
        return CRV_FILTER_REFUSED;
    }
    if (CrvBridgeHoldLun(Adapter, path, target, n, SST_LUN_PAUSE_SECONDS)) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeFilterFCPCommand: Node: %X: PAUSED: Path: %d: Target: %d: Lun: %d...\n",
            (ULONG)(ULONG_PTR)node, (ULONG)path, (ULONG)target, (ULONG)n);
        return CRV_FILTER_REFUSED;
    }
    CrvDebugTraceAdapter(
        Adapter, "CrvBridgeFilterFCPCommand: Unable to pause: Path: %d: Target: %d: Lun: %d...\n",
        (ULONG)path, (ULONG)target, (ULONG)n);
    // When the LUN could not be paused, a node that is not halted turns the retry into
    // SRB_STATUS_INVALID_TARGET_ID. A halted one keeps BUSY.
    if (!node->bridgeHalted) {
        SstSetStatus(Srb, SRB_STATUS_INVALID_TARGET_ID);
    }
    return CRV_FILTER_REFUSED;
}

// Issues a DHI-2/3 command in the form CrvSanityRunSynchronized calls; LockArgument is the adapter
// and IssueBlock the CrvIssueBlock. CrvBridgeIssueFcpCommand comes here whenever it cannot use its
// direct path.
BOOLEAN CrvBridgeIssueFcpCommandInSynch(PVOID LockArgument, PVOID IssueBlock) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* block = (CrvIssueBlock*)IssueBlock;
    auto* context = (IocbContext*)block->context;
    PortObject* port = context->port;
    RingObject* ring = context->ring;
    SstIssueIocb(adapter, context, TRUE);
    if (!port->dhi3Mode && ring->ordinal == 0 && DhiCommonGetDhiLevel(port) < 4) {
        ULONG tag = DhiCommonAllocIoTag(port);
        if (tag != DHI_IOTAG_NONE) {
            // The allocated number is ORed in, so bits already in ioTag are kept, and the IOCB is
            // updated to match. Both must be done before the ring starts the command.
            context->ioTag = (USHORT)(context->ioTag | tag);
            context->iocb->ioTag = context->ioTag;
        }
    }
    ring->ops.StartIocbCommand(ring, context);
    // A null block->srb tells the caller that the ring took the command and the SRB is no longer
    // the caller's to complete.
    block->srb = nullptr;
    return TRUE;
}

// Starts the command directly when the port is in DHI-3 mode, is not a target and no
// synchronisation is forced; otherwise it goes through CrvBridgeIssueFcpCommandInSynch. The return
// value is TRUE either way, so callers learn the outcome from block->srb.
BOOLEAN CrvBridgeIssueFcpCommand(CrvDeviceExtension* Adapter, PVOID IssueBlock) {
    auto* block = (CrvIssueBlock*)IssueBlock;
    auto* context = (IocbContext*)block->context;
    PortObject* port = context->port;
    RingObject* ring = context->ring;
    PVOID srb = context->srb;
    if (!port->targetMode && Adapter->forcedSynchronisation == 0 && port->dhi3Mode) {
        RingObject* chosen = ring;
        if (Adapter->perMessageCapable && srb != nullptr &&
            CrvSrbGetFunction(srb) == SRB_FUNCTION_EXECUTE_SCSI) {
            STARTIO_PERFORMANCE_PARAMETERS perf;
            ULONG result = SstGetPerfParams(Adapter, srb, &perf);
            if (result == STOR_STATUS_SUCCESS) {
                PUCHAR iocb = (PUCHAR)context->iocb;
                // Messages 0 to 3 are named as they are and any other becomes 0: message 2 stays
                // 2, message 5 gives 0. The range test comes first, which also keeps the shift
                // within the word.
                iocb[SST_IOCB_MESSAGE_BYTE] =
                    (UCHAR)(perf.MessageNumber <= 3 &&
                                    ((1U << perf.MessageNumber) & SST_MSI_NAMED_MASK)
                                ? perf.MessageNumber
                                : 0);
                if (SstTrace(Adapter)) {
                    CrvDebugTraceAdapter(
                        Adapter,
                        "CrvBridgeIssueFcpCommand: Have performance parameters: channelNumber: %d: msiNumber: %d: ringNumber: %d...\n",
                        perf.ChannelNumber, perf.MessageNumber, (ULONG)ring->ordinal);
                }
                // Channel 0, a channel beyond the ring table and one without a ring all keep the
                // ring the context already had.
                if (perf.ChannelNumber != 0 && perf.ChannelNumber < DHI_MAX_RINGS &&
                    port->rings[perf.ChannelNumber] != nullptr) {
                    chosen = port->rings[perf.ChannelNumber];
                    // The context must name the ring it is really started on, so this changes
                    // together with chosen.
                    context->ring = chosen;
                }
            } else {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvBridgeIssueFcpCommand: Failed to get performance parameters: result: %d...\n",
                    result);
            }
        }
        SstIssueIocb(Adapter, context, FALSE);
        chosen->ops.StartIocbCommand(chosen, context);
        block->srb = nullptr;
        return TRUE;
    }
    CrvSanityRunSynchronized(Adapter, CrvBridgeIssueFcpCommandInSynch, block,
                             Adapter->perMessageLock, Adapter->completionPathMask);
    return TRUE;
}

// Issues a command that has no CrvIssueBlock: Context is the IocbContext itself. It is not counted
// and gets no LUN tag here, and an I/O tag is allocated only when ioTag carries
// DHI_IOTAG_FROM_LIST.
BOOLEAN CrvBridgeIssueIocbInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* context = (IocbContext*)Context;
    PortObject* port = context->port;
    if (context->ioTag & DHI_IOTAG_FROM_LIST) {
        ULONG tag = DhiCommonAllocIoTag(port);
        if (tag != DHI_IOTAG_NONE) {
            context->ioTag = (USHORT)(context->ioTag | tag);
            context->iocb->ioTag = context->ioTag;
        }
    }
    context->ring->ops.StartIocbCommand(context->ring, context);
    return TRUE;
}

// Issues SCSI and NVMe commands on a DHI-4 port. It returns TRUE in every case: a null block->srb
// means the command was taken, while an unchanged one means it was not and the SRB has been given
// SRB_STATUS_BUSY for the caller to complete.
BOOLEAN CrvBridgeIssueDHI4FCPCommand(CrvDeviceExtension* Adapter, PVOID IssueBlock) {
    auto* block = (CrvIssueBlock*)IssueBlock;
    auto* context = (IocbContext*)block->context;
    PVOID srb = context->srb;
    SrbContext* request = srb != nullptr ? CrvBridgeGetSrbContext(srb) : nullptr;
    UCHAR path = 0, target = 0, n = 0;
    if (srb != nullptr) {
        CrvBridgeGetRequestAddress(request, srb, &path, &target, &n);
    }
    if (Adapter->perMessageCapable && srb != nullptr) {
        STARTIO_PERFORMANCE_PARAMETERS perf;
        ULONG result = SstGetPerfParams(Adapter, srb, &perf);
        if (result == STOR_STATUS_SUCCESS) {
            ULONG message = perf.MessageNumber;
            // Used as it stands when there is no topology map or the message lies beyond it. The
            // cast keeps the low eight bits only.
            UCHAR completion = (UCHAR)message;
            if (Adapter->topologyAware && message < sizeof(Adapter->messageMaps.completionPath)) {
                completion = Adapter->messageMaps.completionPath[message];
            }
            context->completionPath = completion;
            // This comparison has to come before SstQosPriority, which ORs the priority into the
            // same byte: a priority of 2 adds 0x10, and a simple command would no longer compare
            // equal. Commands with other attributes keep the command path they had.
            if ((Adapter->PerfMode & 1) &&
                CrvFcpCmndOf(context->requestArea)->taskAttribute == CRV_FCP_ATTRIBUTE_SIMPLE) {
                context->command.path = (UCHAR)perf.ChannelNumber;
            }
            if (SstTrace(Adapter)) {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvBridgeIssueDHI4FCPCommand: Have perf params: CommandPath: %d: CompletionPath: %d...\n",
                    (ULONG)context->command.path, (ULONG)completion);
            }
        } else {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeIssueFcpCommand: Failed to get performance parameters: result: %X...\n",
                result);
        }
    }
    auto* lun = request != nullptr ? (LunContext*)request->header.lunContext : nullptr;
    ULONG tag = 0;
    if (lun != nullptr) {
        tag = SstCount(Adapter, context, lun, n);
        // An NVMe command is tagged as LUN 0 of its target, although it was counted under its own
        // LUN index just above.
        if (Dhi4AbWqeIsNvme(context->wqe)) {
            tag = CrvBridgeLunTag(lun->path, lun->target, 0);
        }
        SstQosPriority(Adapter, context, lun, "CrvBridgeIssueDHI4FcpCommand: fcpCntl1: %X...\n");
    }
    BOOLEAN nvme = (BOOLEAN)(context->IocbType == DHI4_IOCB_TYPE_NVME_FAST);
    auto* node = (FcNodeObject*)context->node;
    auto* nvmeNode = nvme ? (NvmeNodeObject*)context->node : nullptr;
    NvmeQueueEntry* queue = nullptr;
    USHORT slot = 0;
    if (nvme) {
        // The node of an NVMe command is its NvmeNodeObject; the login is its FC node's.
        node = nvmeNode != nullptr ? nvmeNode->fcNode : nullptr;
        queue = nvmeNode != nullptr ? NvmTakeIoQueue(context, &slot) : nullptr;
        if (queue == nullptr) {
            CrvDebugTraceAdapter(Adapter, "CrvBridgeIssueDHI4FCPCommand: no IOQ: %X %X...\n",
                                 (ULONG)path, (ULONG)target);
            // Uncounted before the throttle, because CrvBridgeThrottleTarget derives its numbers
            // from LunRef. Were this command still included, Storport could be told to wait for a
            // completion that will not come.
            CrvBridgeUncount(Adapter, context, lun, n);
            CrvBridgeThrottleTarget(Adapter, path, target);
            SstSetStatus(srb, SRB_STATUS_BUSY);
            return TRUE;
        }
    }
    // The RPI, tag and recovery setting must be in the WQE before the ring starts it. Recovery is
    // left out for NVMe commands.
    Dhi4AbWqeSetRpi(context->wqe, (USHORT)(node != nullptr ? node->rpi : 0));
    Dhi4AbWqeSetTag(context->wqe, tag);
    if (!nvme) {
        Dhi4AbWqeSetRecovery(context->wqe, (BOOLEAN)(node != nullptr && node->Fcp2Recovery));
    }
    if (context->ring->ops.StartWQECommand(context->ring, context)) {
        // The queue taken for an NVMe command is given back on both outcomes: with its slot when
        // the command was started, and without one when it was not, where the context's
        // nvmeRequest is cleared too.
        if (queue != nullptr) {
            NvmReturnIoQueue(nvmeNode, queue, &slot);
        }
        block->srb = nullptr;
        return TRUE;
    }
    if (queue != nullptr) {
        NvmReturnIoQueue(nvmeNode, queue, nullptr);
        context->nvmeRequest = nullptr;
    }
    // Done before the depth is read, so the busy count is based on the other commands only.
    CrvBridgeUncount(Adapter, context, lun, n);
    LONG outstanding = Adapter->outstanding;
    if (SstTrace(Adapter)) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeIssueDHI4FCPCommand: No resource error: Execute auto-throttle: current depth: %d...\n",
            (ULONG)outstanding);
    }
    StorPortBusy(Adapter, SstBusyCount(outstanding));
    SstSetStatus(srb, SRB_STATUS_BUSY);
    return TRUE;
}

// Asks Storport to hold back each LUN of the target that has commands outstanding. It does nothing
// for an unknown target, one without a node or counters, or a halted node.
void CrvBridgeThrottleTarget(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target) {
    LunContext* lun = CrvBridgeGetLunContext(Adapter, Path, Target);
    if (lun == nullptr || lun->node == nullptr || lun->LunRef == nullptr ||
        ((FcNodeObject*)lun->node)->bridgeHalted) {
        return;
    }
    for (ULONG n = 0; n < CRV_LUNS_PER_TARGET; n++) {
        LONG c = lun->LunRef[n];
        // An idle LUN is skipped, since it has no completion that could end the busy state.
        // Otherwise the wait is an eighth of the LUN's own count, at least one: 20 outstanding
        // give 2, and 7 give 1.
        if (c != 0) {
            StorPortDeviceBusy(Adapter, Path, Target, (UCHAR)n, (ULONG)(c < 8 ? 1 : c / 8));
        }
    }
}
