// The DHI-4 port timer (entry 20), the port-status and unrecoverable-error checks with their
// recovery, the port state changes of entries 16 to 18, re-initialisation after a restart
// request, the forced dump and the beacon command. Everything runs under the adapter lock; the
// restarts call entries 16 and 17 synchronously inside the checks. Once the port is known to be
// surprise-removed, nothing here touches its registers or mailbox again.
#include <fcbytes.h>

#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/hostif/family.h"

namespace {

// Moderation divides its counts by its own MOD_PERIOD_TICKS, also 5, to get rates per second, so
// the two values have to change together. PortOnLine sets tickCount to 0, which puts the first
// pass on the fifth tick after it.
#define PTM_MODERATION_PERIOD 5
#define PTM_ERROR_PAUSE_SECONDS 60
#define PTM_MAILBOX_GRACE_TICKS 30
#define PTM_TPE_READY_EXTRA_TICKS 30

// Upper events (class 3 unless noted).
#define PTM_EVENT_CRITICAL_TEMPERATURE 30
#define PTM_EVENT_CRITICAL_TEMPERATURE_DATA 0xFFFFFF00U
#define PTM_EVENT_NO_XRI 224
#define PTM_EVENT_MAILBOX_NOT_RESPONDING 240
#define PTM_EVENT_SHUTDOWN 241  // class 0
#define PTM_EVENT_OFF_LINE 242  // class 0
#define PTM_EVENT_ON_LINE 243   // class 0
#define PTM_EVENT_ERROR1 244
#define PTM_EVENT_ERROR2 245
#define PTM_EVENT_UNRECOVERABLE 255
#define PTM_EVENTLOG_MAILBOX_NOT_RESPONDING 310

// Error 1 and error 2 codes of the port-status path.
#define PTM_ERROR1_TEMPERATURE 1
#define PTM_ERROR2_TEMPERATURE 0x00080000U
// The low byte of error2 is ignored in the temperature test: 0x00080012 masks to 0x00080000 and
// matches, 0x00090000 does not.
#define PTM_ERROR2_TEMPERATURE_MASK 0xFFFFFF00U
#define PTM_ERROR1_FIRMWARE 2
#define PTM_ERROR2_ALL_FIRMWARE_RESET 0
#define PTM_ERROR2_USER_DUMP 2

// TPE states of the unrecoverable-error recovery.
#define PTM_TPE_IDLE 0
// The recovery goes from idle to waiting for the recovering state, then to waiting for firmware
// ready, and back to idle on success or teardown. Detection may enter at either waiting state.
#define PTM_TPE_WAIT_RECOVERY 1
#define PTM_TPE_WAIT_READY 2

// The deferred FLOGI as the port timer replays it.
#define PTM_FLOGI_RING 1
#define PTM_FABRIC_ID 0xFFFFFE
#define PTM_RX_ID_NONE 0xFFFF
#define PTM_ID_MASK 0x00FFFFFFU
#define PTM_IOCB_RECEIVED_BITS 0x00300000U
// This value extends the deferred-FLOGI states of the port. It must not compare below
// DHI4_DEFERRED_FLOGI_DELIVER, because the replay returns early for anything lower and the second
// try would be lost.
#define PTM_FLOGI_NO_CONTEXT 3  // no receive context on the first try

// SET_BEACON.
#define PTM_MBX_REQUEST_KIND 6
#define PTM_SFP_PAGE_A0 0xA0
#define PTM_SFP_PAGE_SIZE 256
#define PTM_DUMP_TYPE_SFP 3
#define PTM_RDP_FAILED 0x80
#define PTM_RDP_REJECT_REASON 0x09
#define PTM_BEACON_EMBEDDED 1
#define PTM_BEACON_PAYLOAD_LENGTH 20
#define PTM_BEACON_COMMAND 0x0145
#define PTM_BEACON_REQUEST_LENGTH 4
#define PTM_BEACON_BODY_OFFSET 40  // MQE byte of the body
#define PTM_BEACON_PORT_MASK 0x3F
#define PTM_BEACON_FC_PORT 0x40

// The callback is optional, and without one the event is dropped. Callers that pass a register
// value or a command code shift it left by 8 first, so the low byte of Data is 0 and the top byte
// of a full 32-bit value is lost.
void PtmEvent(PortObject* Port, UCHAR Severity, UCHAR Code, ULONG Data) {
    if (Port->ops.UpperEventCallback != nullptr) {
        Port->ops.UpperEventCallback(Port, Severity, Code, Data);
    }
}

void PtmErrorCallback(PortObject* Port, ULONG HostStatus) {
    if (Port->ops.ErrorCallback != nullptr) {
        Port->ops.ErrorCallback(Port, Port->upperContext, HostStatus);
    }
}

// An unmapped register reads as 0. The unrecoverable-error check therefore sees no error bits in a
// missing status register, and the semaphore waits run on to their tick limits unless 0 is itself
// the state they look for.
ULONG PtmRead(PortObject* Port, PULONG Register) {
    return Register != nullptr ? StorPortReadRegisterUlong(Port->upperContext, Register) : 0;
}

// The error paths pause Storport once per error and end that pause exactly once, whichever way
// the recovery ends, so the adapter-wide pause count stays balanced.
void PtmPauseForError(Dhi4PortObject* Port) {
    // The flag makes a second error during a running recovery join the pause already held instead
    // of adding another one to the adapter's count.
    if (!Port->errorPauseHeld) {
        Port->errorPauseHeld = 1;
        CrvBridgePauseAdapter(Port->common.upperContext, PTM_ERROR_PAUSE_SECONDS);
    }
}

// Does nothing when no pause is held, so each exit of a recovery can call it without knowing
// whether the pause was taken or has already been ended.
void PtmEndErrorPause(Dhi4PortObject* Port) {
    if (Port->errorPauseHeld) {
        Port->errorPauseHeld = 0;
        CrvBridgeResumeAdapter(Port->common.upperContext);
    }
}

// Off line without reset and on line again (which resets while needs-restart is set): the
// restart of both error checks. TRUE when the port was reset.
BOOLEAN PtmRestart(Dhi4PortObject* Port) {
    // Expects the caller to have settled errorAttention. It leaves shuttingDown set, and the
    // callers clear it once the restart has succeeded.
    PortObject* port = &Port->common;
    if (port->ops.RestartEventCallback != nullptr) {
        port->ops.RestartEventCallback(port, port->upperContext);
    }
    port->shuttingDown = 1;
    // This flag is both the order and the answer: it makes PortOnLine reset the port, and
    // PortOnLine clears it only after Dhi4AbResetPort has succeeded.
    Port->needsRestart = 1;
    // The off-line step notifies and drains but leaves the reset to PortOnLine, so the port is
    // reset once and not twice.
    port->ops.PortOffLine(port, DHI4_OFFLINE_NOTIFY_AND_DRAIN | DHI4_OFFLINE_NO_RESET);
    // Bringing the port on line only sets restartRequested. The queues and rings are rebuilt by
    // Dhi4AbReInitialize in the next timer tick, so a TRUE result means reset, not yet ready for
    // I/O.
    port->ops.PortOnLine(port, DHI4_ONLINE_BRING_UP);
    PtmEndErrorPause(Port);
    return (BOOLEAN)(Port->needsRestart == 0);
}

// The final step of the port-status check: the port is given up.
UCHAR PtmPortUnrecoverable(Dhi4PortObject* Port) {
    // Error attention goes up before the callback, so whatever the callback runs already finds the
    // port marked. The returned 1 becomes the result of the port-status check.
    Port->common.errorAttention = 1;
    PtmErrorCallback(&Port->common, DHI4_HOST_STATUS_UNRECOVERABLE);
    PtmEndErrorPause(Port);
    return 1;
}

// The teardown of the unrecoverable-error path.
UCHAR PtmUeTeardown(Dhi4PortObject* Port) {
    // needsRestart stays set after the teardown, so a later PortOnLine resets the port before
    // using it. shuttingDown is held only around the notification and the drain.
    PortObject* port = &Port->common;
    Port->needsRestart = 1;
    port->shuttingDown = 1;
    PtmErrorCallback(port, DHI4_HOST_STATUS_UNRECOVERABLE);
    port->ops.PortOffLine(port, DHI4_OFFLINE_NOTIFY_AND_DRAIN | DHI4_OFFLINE_NO_RESET);
    port->shuttingDown = 0;
    PtmEndErrorPause(Port);
    return port->errorAttention;
}

// TPE limits in ticks; a limit of 0 gives no attempt.
ULONG PtmLimitLessOne(UCHAR Limit) {
    // The test for 0 prevents an unsigned wrap: a limit of 10 gives 9, while 0 gives 0 instead of
    // 0xFFFFFFFF, which would wait practically for ever.
    return Limit > 0 ? (ULONG)Limit - 1 : 0;
}

// One step for each call of the error check. The count starts at 1 on detection, so with
// ue2SoftResetSeconds at 10 the limit is 9 and the eighth call after detection tears the port
// down, unless the semaphore shows the recovering state first.
UCHAR PtmTpeWaitRecovery(Dhi4PortObject* Port) {
    PortObject* port = &Port->common;
    Port->tpeTicks++;
    ULONG semaphore = PtmRead(port, Port->registers.semaphore);
    CrvDebugTraceAdapter(port->upperContext, "Dhi4AbCheckForUError: TPEState1 %X UE2SR %X (%X)..\n",
                         (ULONG)Port->tpeTicks, (ULONG)Port->ue2SoftResetSeconds, semaphore);
    if ((semaphore & DHI4_SEMAPHORE_STATE_MASK) == DHI4_SEMAPHORE_STATE_RECOVERING) {
        // tpeTicks is not restarted here, so the ready wait that follows is measured from the
        // detection of the error and not from this change of state.
        Port->tpeState = PTM_TPE_WAIT_READY;
        return port->errorAttention;
    }
    if (Port->tpeTicks < PtmLimitLessOne(Port->ue2SoftResetSeconds)) {
        return port->errorAttention;
    }
    Port->tpeState = PTM_TPE_IDLE;
    return PtmUeTeardown(Port);
}

// The semaphore is left unread until the poll time has passed. With ue2ReadyPollSeconds at 20,
// ticks up to 20 just wait, ticks 21 to 49 look for firmware ready and wait on if it is missing,
// and tick 50 looks once more before giving up.
UCHAR PtmTpeWaitReady(Dhi4PortObject* Port) {
    PortObject* port = &Port->common;
    CrvDeviceExtension* adapter = port->upperContext;
    Port->tpeTicks++;
    CrvDebugTraceAdapter(adapter, "Dhi4AbCheckForUError: TPEState2 %X UE2RP %X ..\n",
                         (ULONG)Port->tpeTicks, (ULONG)Port->ue2ReadyPollSeconds);
    if (Port->tpeTicks <= Port->ue2ReadyPollSeconds) {
        return port->errorAttention;
    }
    ULONG semaphore = PtmRead(port, Port->registers.semaphore);
    if ((semaphore & DHI4_SEMAPHORE_STAGE_MASK) == DHI4_POST_STAGE_ARMFW_READY) {
        Port->tpeState = PTM_TPE_IDLE;
        // With error attention down, the timer can again get past its early exit. A failed restart
        // has to raise it again before PtmUeTeardown, because that function returns this flag as
        // the result of the check.
        port->errorAttention = 0;
        if (!PtmRestart(Port)) {
            port->errorAttention = 1;
            CrvDebugTraceAdapter(adapter, "Dhi4AbCheckUEPortError: TPE RESTART failed...\n");
            return PtmUeTeardown(Port);
        }
        CrvDebugTraceAdapter(adapter, "Dhi4AbCheckUEPortError: TPE RESTART succeeeded...\n");
        port->shuttingDown = 0;
        return port->errorAttention;
    }
    if ((ULONG)Port->tpeTicks < (ULONG)Port->ue2ReadyPollSeconds + PTM_TPE_READY_EXTRA_TICKS) {
        return port->errorAttention;
    }
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbCheckUEPortError: TPE RESTART failed due to no READY set...\n");
    Port->tpeState = PTM_TPE_IDLE;
    return PtmUeTeardown(Port);
}

// Step 5 of the timer: the DHI mailbox request did not complete by its deadline.
void PtmNeutralizeMailbox(Dhi4PortObject* Port) {
    PortObject* port = &Port->common;
    CrvDeviceExtension* adapter = port->upperContext;
    // Byte 1 of the mailbox image is the command code. It is read first because the checks and the
    // pool rebuild below may take the active request away; without an active request 0 is
    // reported.
    ULONG command = port->activeMbx != nullptr ? port->activeMbx->image.bytes[1] : 0;
    CrvDebugTraceAdapter(adapter, "Dhi4AbPortTimer: Mailbox not responding: Neutralize...\n");
    PtmEvent(port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_MAILBOX_NOT_RESPONDING, command << 8);
    CrvStorEventLog(adapter, PTM_EVENTLOG_MAILBOX_NOT_RESPONDING, command, 0, 0, 0);
    // The interface type decides which of the two does any work: the first returns at once unless
    // the type is 0, the second returns at once when it is. Calling both covers either kind of
    // port.
    Dhi4AbCheckForUError(port);
    Dhi4AbCheckForPortError(port);
    // The timeout is reported to the host only when neither check found an adapter error. A cause
    // found by one of them stands, and no second status follows it from here.
    if (!port->errorAttention) {
        port->errorAttention = 1;
        PtmErrorCallback(port, DHI_HOST_STATUS_MAILBOX_TIMEOUT);
    }
    DhiCommonReInitMbxContextQueue(port);
    Dhi4AbReInitQZMailbox(port);
    CrvDebugTraceAdapter(adapter, "Dhi4AbPortTimer: Severe error: cannot continue: DISABLE...\n");
    // The timer tests this flag before calling this routine, so one stuck request is handled once.
    // needsRestart stays set, so the next PortOnLine begins with a reset.
    Port->mailboxNeutralized = 1;
    Port->needsRestart = 1;
    port->shuttingDown = 1;
    port->ops.PortOffLine(port, DHI4_OFFLINE_NOTIFY_AND_DRAIN | DHI4_OFFLINE_NO_RESET);
    port->shuttingDown = 0;
}

// Step 6 of the timer: a FLOGI that arrived before the port could take it is handed to the
// unsolicited ELS path on a receive context of ring 1.
void PtmReplayDeferredFlogi(Dhi4PortObject* Port) {
    // Runs at most one state step per tick. A FLOGI saved since the last tick is only marked for
    // delivery now and goes out on a later tick, which gives the port at least one further period
    // to become able to take it.
    PortObject* port = &Port->common;
    if (Port->deferredFlogiState == DHI4_DEFERRED_FLOGI_SAVED) {
        Port->deferredFlogiState = DHI4_DEFERRED_FLOGI_DELIVER;
        return;
    }
    if (Port->deferredFlogiState < DHI4_DEFERRED_FLOGI_DELIVER) {
        return;
    }
    RingObject* ring = port->rings[PTM_FLOGI_RING];
    PLIST_ENTRY pending = ring != nullptr ? &Dhi4AbGetRing(ring)->pendingReceives : nullptr;
    if (pending == nullptr || CrvSanityIsListEmpty(pending)) {
        // Without a free receive context the first miss moves the state to PTM_FLOGI_NO_CONTEXT
        // and the next tick tries again. A second miss sets it to none and the FLOGI is dropped.
        Port->deferredFlogiState = Port->deferredFlogiState == DHI4_DEFERRED_FLOGI_DELIVER
                                       ? PTM_FLOGI_NO_CONTEXT
                                       : DHI4_DEFERRED_FLOGI_NONE;
        return;
    }
    // From here on the context is on no list, so both ways out must place it: back to the ring
    // when no exchange is available, or to its completion routine.
    IocbContext* context = CONTAINING_RECORD(CrvSanityRemoveHeadList(pending), IocbContext, links);
    context->state = DHI_CONTEXT_IN_USE;
    Dhi4AbReleaseLargeElsBuffer(port, context);
    // The saved words are Fibre Channel header words. A word 1 of 0x00010203 gives source
    // 0x010203, and a word 4 of 0x1234FFFF gives OX_ID 0x1234 from its upper half.
    ULONG sId = Port->deferredFlogiFrame[1] & PTM_ID_MASK;
    USHORT oxId = (USHORT)(Port->deferredFlogiFrame[4] >> 16);
    context->sgeCount = 1;
    context->receivedSId = sId;
    context->receivedOxId = oxId;
    context->receivedRxId = PTM_RX_ID_NONE;
    context->remoteId = sId;
    // A FLOGI is addressed to the fabric's well-known address, so that address stands as the local
    // side here, in the IOCB parameter and in the exchange, whatever ID the port itself has.
    context->localId = PTM_FABRIC_ID;
    context->contextTag = Port->deferredFlogiVpi;
    context->discoveryId = 0;
    context->iocb->parameter = PTM_FABRIC_ID;
    // Only the low 24 bits take the source ID; the upper byte of the word keeps what the IOCB
    // already held.
    context->iocb->word5 = (context->iocb->word5 & ~PTM_ID_MASK) | sId;
    ((PULONG)context->iocb)[7] |= PTM_IOCB_RECEIVED_BITS;
    context->response = context->iocb;
    ULONG length = DHI4_DEFERRED_FLOGI_PAYLOAD;
    // The copy is limited to what the receive buffer holds, and payloadLength reports the
    // shortened length, so the consumer does not read past the copied bytes.
    if (context->payloadSize < length) {
        length = context->payloadSize;
    }
    RtlCopyMemory(context->receiveBuffer, Port->deferredFlogiPayload, length);
    context->payloadLength = length;
    context->receiveOffset = 0;
    RqstDesc* exchange = port->ops.AllocateXRI(port, context);
    if (exchange == nullptr) {
        CrvDebugTraceAdapter(
            port->upperContext,
            "Dhi4AbPortTimer: Recycling IocbContext: %X: unable to allocate XRI...\n",
            (ULONG)(ULONG_PTR)context);
        // Without an exchange the context goes back to its ring and the event is the only trace of
        // the FLOGI. The state still becomes none below, so there is no further try.
        ring->ops.QueueReceive(ring, 0, context);
        PtmEvent(port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_NO_XRI, 0);
    } else {
        context->exchange = exchange;
        exchange->owner = context;
        exchange->dId = PTM_FABRIC_ID;
        exchange->sId = sId;
        exchange->oxId = oxId;
        exchange->rxId = PTM_RX_ID_NONE;
        // The completion runs synchronously and takes the frame from the context, so the IDs, the
        // payload and the links between context and exchange must all be in place before this
        // call.
        context->completionRoutine(context, context->completionArgument);
    }
    Port->deferredFlogiState = DHI4_DEFERRED_FLOGI_NONE;
}

}  // namespace

// Entry 20: once a second, adapter lock held.
// Step 7: the RDP reads for every queued request, once per cycle, and then the answers.
static void PtmRdpCycle(PortObject* Port) {
    // A cycle spans several ticks. The first allocates the shared context and starts the reads,
    // later ones wait for rdpReadStatus, and the last answers the whole list and frees the
    // context. A non-null rdpContext marks a cycle in progress, and requests queued meanwhile are
    // answered from the same data.
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    if (CrvSanityIsListEmpty(&port->rdpRequests)) {
        return;
    }
    if (port->rdpContext == nullptr) {
        MbxContext* context = nullptr;
        if (DhiCommonAllocMbxContext(Port, 0, nullptr, &context) == STATUS_SUCCESS &&
            context != nullptr) {
            // The status is cleared before the read is issued, so neither an old result is taken
            // for this cycle nor a new one overwritten.
            port->rdpReadStatus = 0;
            port->rdpContext = context;
            Dhi4AbReadSfpPage(Port, PTM_SFP_PAGE_A0);
            return;
        }
        // No context means no reads can start, so the waiting requests are rejected now instead of
        // being held for a later tick.
        while (!CrvSanityIsListEmpty(&port->rdpRequests)) {
            PLIST_ENTRY entry = CrvSanityRemoveHeadList(&port->rdpRequests);
            FcPortRejectElsCommand(CONTAINING_RECORD(entry, IocbContext, links), nullptr,
                                   PTM_RDP_REJECT_REASON, 0);
        }
        return;
    }
    UCHAR status = port->rdpReadStatus;
    if (status == 0) {
        return;  // reads in progress
    }
    auto* pages = (PUCHAR)port->dumpBuffer;
    // readConfigCopy starts at DHI4_READ_CONFIG_COPY_BASE of the full response, so the base is
    // subtracted to turn the response offset into an index of the copy.
    ULONG capability =
        FcReadLe32(port->readConfigCopy, DHI4_RC_LINK_CAPABILITY - DHI4_READ_CONFIG_COPY_BASE);
    BOOLEAN first = TRUE;
    while (!CrvSanityIsListEmpty(&port->rdpRequests)) {
        // The entry is unlinked before it is answered, because the answer may let the context be
        // reused and its links must no longer belong to this list.
        PLIST_ENTRY entry = CrvSanityRemoveHeadList(&port->rdpRequests);
        IocbContext* request = CONTAINING_RECORD(entry, IocbContext, links);
        // The status is one value for the whole cycle, so either all the requests queued by now
        // are rejected or all are answered.
        if (status & PTM_RDP_FAILED) {
            FcPortRejectElsCommand(request, nullptr, PTM_RDP_REJECT_REASON, 0);
        } else {
            FcPortElsRdpResponse(Port, port->rdpContext->request.image.bytes, request, pages,
                                 pages + PTM_SFP_PAGE_SIZE, capability, first);
            first = FALSE;
        }
    }
    port->rdpReadStatus = 0;
    // Freed after the loop because the responses read from the context's mailbox image. Clearing
    // the pointer afterwards lets the next queued request start a new cycle.
    DhiCommonFreeMbxContext(Port, port->rdpContext);
    port->rdpContext = nullptr;
}

// The RDP context prepared as an asynchronous request with Completion.
static PUCHAR PtmPrepareRdpRead(PortObject* Port, PDHI_MBX_COMPLETION Completion, UCHAR Command) {
    // Requires rdpContext to be set. The image is zeroed here, so callers must fill in their
    // command fields after this call and not before.
    MbxContext* context = Dhi4AbGetPort(Port)->rdpContext;
    // The same context carries the reads of a cycle one after another, so completion must not
    // release it; PtmRdpCycle frees it at the end.
    context->autoFree = 0;
    context->requestType = PTM_MBX_REQUEST_KIND;
    context->owner = nullptr;
    context->completionRoutine = Completion;
    PUCHAR mqe = context->request.image.bytes;
    CrvSanityZeroMemory(mqe, sizeof(context->request.image.bytes));
    mqe[1] = Command;
    return mqe;
}

// TRUE means only that the command was handed over. Whether the read worked is known in the
// completion routine, which is chosen by page.
BOOLEAN Dhi4AbReadSfpPage(PortObject* Port, USHORT Page) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    PUCHAR mqe = PtmPrepareRdpRead(
        Port,
        Page == PTM_SFP_PAGE_A0 ? Dhi4AbElsRdpPageA0MbxCompletion : Dhi4AbElsRdpPageA2MbxCompletion,
        DHI4_MBX_DUMP);
    mqe[4] = PTM_DUMP_TYPE_SFP;
    mqe[7] =
        (UCHAR)FcReadLe32(port->fwConfigCopy, DHI4_FC_PHYSICAL_PORT - DHI4_FW_CONFIG_COPY_BASE);
    FcWriteLe16(mqe, 8, Page);
    FcWriteLe32(mqe, 12, PTM_SFP_PAGE_SIZE);
    ULONG64 physical = ((ULONG64)port->dumpBufferPhysicalHigh << 32) | port->dumpBufferPhysicalLow;
    if (Page != PTM_SFP_PAGE_A0) {
        // The second page lands directly behind the first: with the buffer at 0x10000, page A0
        // fills 0x10000 to 0x100FF and the other page starts at 0x10100. PtmRdpCycle relies on
        // this layout when it passes both pages on.
        physical += PTM_SFP_PAGE_SIZE;
    }
    FcWriteLe32(mqe, 16, (ULONG)physical);
    FcWriteLe32(mqe, 20, (ULONG)(physical >> 32));
    Port->ops.IssueMbCommand(Port, port->rdpContext);  // entry 14: submitted on the MQ
    return TRUE;
}

// Uses the cycle's context again and overwrites its image, so the previous command on it must have
// completed before this is called.
BOOLEAN Dhi4AbReadLinkStatus(PortObject* Port, PDHI_MBX_COMPLETION Completion) {
    PtmPrepareRdpRead(Port, Completion, DHI4_MBX_READ_LNK_STAT);
    Port->ops.IssueMbCommand(Port, Dhi4AbGetPort(Port)->rdpContext);
    return TRUE;
}

void Dhi4AbPortTimer(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    port->tickCount++;
    // This block stands before the error-attention exit, so it also runs while the port is in
    // error attention.
    if (port->tickCount % PTM_MODERATION_PERIOD == 0) {
        Dhi4AbModerateInterrupts(Port);
        Dhi4AbTestResponse(Port);
        for (UCHAR i = 0; i < DHI_MAX_RINGS; i++) {
            if (Port->rings[i] != nullptr) {
                Dhi4AbCheckActiveReceive(Port->rings[i]);
            }
        }
    }
    // Dhi4AbReInitialize clears restartRequested itself at its start, so a failed restart is not
    // repeated on every tick. portFailed, set on failure, makes PortOffLine return without doing
    // anything until a later restart succeeds.
    if (port->restartRequested && Dhi4AbReInitialize(Port) != STATUS_SUCCESS) {
        // The restart failed: the port stays disabled in error attention and the bridge ends
        // what it holds.
        port->portFailed = 1;
        PtmEvent(Port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_UNRECOVERABLE, 0);
        PtmPortUnrecoverable(port);
    }
    if (Port->errorAttention) {
        return;
    }
    // A pending drain takes the whole tick: the deadline test, the FLOGI replay and the RDP cycle
    // wait for a later one.
    if (Port->drainMailboxQueue) {
        Dhi4AbDrainMailboxQueue(Port);
        return;
    }
    // The comparison is strict, so a deadline of 130 expires at tick 131.
    if (Port->mailboxBusy && Port->activeMbx != nullptr &&
        port->mailboxDeadline < port->tickCount && !port->mailboxNeutralized) {
        PtmNeutralizeMailbox(port);
        return;
    }
    PtmReplayDeferredFlogi(port);
    PtmRdpCycle(Port);
    Dhi4AbResumeStalledAborts(Port);
}

// Bridge timer under the adapter lock (or directly while the adapter is not in a normal state).
UCHAR Dhi4AbCheckForPortError(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // Interface type 0 is left to Dhi4AbCheckForUError. A port whose status register is not mapped
    // is reported as free of errors.
    if (port->ifType == DHI4_IF_TYPE_0 || port->registers.portStatus == nullptr) {
        return 0;
    }
    if (Port->surpriseRemoved) {
        return 1;
    }
    ULONG status = PtmRead(Port, port->registers.portStatus);
    // A PCI read from a device that is gone returns all ones. surpriseRemoved is set before the
    // port is given up, so the error callback already finds it, and later checks return 1 without
    // reading a register.
    if (status == 0xFFFFFFFFU) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbCheckForPortError: PortStatus not accessible assume surprise removal...\n");
        PtmEvent(Port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_UNRECOVERABLE, 0);
        Port->surpriseRemoved = 1;
        return PtmPortUnrecoverable(port);
    }
    if (!(status & DHI4_PORT_STATUS_ERROR)) {
        return 0;
    }
    ULONG error1 = PtmRead(Port, port->registers.error1);
    ULONG error2 = PtmRead(Port, port->registers.error2);
    BOOLEAN temperature =
        (BOOLEAN)(error1 == PTM_ERROR1_TEMPERATURE &&
                  (error2 & PTM_ERROR2_TEMPERATURE_MASK) == PTM_ERROR2_TEMPERATURE);
    // Taken before the flag is set just below, so that the end of this function can tell the first
    // sight of the temperature error from a repeat.
    BOOLEAN reportedBefore = (BOOLEAN)(Port->temperatureCritical != 0);
    if (temperature && !reportedBefore) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbCheckForPortError: Critical Temperature %X ...\n",
                             error2);
        port->attentionWord |= DHI4_ATTENTION_CRITICAL_TEMPERATURE;
        Port->temperatureCritical = 1;
        Port->temperatureKind = DHI_TEMPERATURE_FATAL;
        Port->temperatureValue = 0xFFFFFFFFU;
        PtmEvent(Port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_CRITICAL_TEMPERATURE,
                 PTM_EVENT_CRITICAL_TEMPERATURE_DATA);
    }
    // The error bit stays up over many polls, so pausing, extending the deadline and logging are
    // tied to the state still being 0. Later polls of the same error skip this block.
    if (Port->dhi4ErrorDumpState == 0) {
        Port->dhi4ErrorDumpState = DHI4_ERROR_STATE_HANDLING;
        PtmPauseForError(port);
        if (Port->mailboxBusy && Port->activeMbx != nullptr) {
            // A command caught by the error gets 30 more ticks from now: at tick 100 its deadline
            // becomes 130, whatever it was before.
            port->mailboxDeadline = port->tickCount + PTM_MAILBOX_GRACE_TICKS;
        }
        if (error1 == PTM_ERROR1_FIRMWARE && error2 == PTM_ERROR2_ALL_FIRMWARE_RESET) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbCheckForPortError: All Firmware Reset detected: portStatus: %X ...\n",
                status);
        } else if (error1 == PTM_ERROR1_FIRMWARE && error2 == PTM_ERROR2_USER_DUMP) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbCheckForPortError: User Initiated dump detected: portStatus: %X ...\n",
                status);
            Port->dhi4ErrorDumpState |= DHI4_ERROR_STATE_USER_DUMP;
        } else if (!temperature) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbCheckForPortError: Port error detected: portStatus: %X: error1: %X: error2: %X...\n",
                status, error1, error2);
            PtmEvent(Port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_ERROR1, error1 << 8);
            PtmEvent(Port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_ERROR2, error2 << 8);
        }
    }
    // A port that needs a reset but is not ready yet is left as it is, with the pause still held,
    // and the next poll looks again. Once ready it is restarted, and success clears both flags so
    // that the check returns 0.
    if (status & DHI4_PORT_STATUS_RESET_NEEDED) {
        ULONG ready = (status & DHI4_PORT_STATUS_READY) ? 1 : 0;
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbCheckForPortError: Recoverable error: can continue: Ready: %d...\n",
            ready);
        if (ready) {
            if (!PtmRestart(port)) {
                CrvDebugTraceAdapter(adapter, "Dhi4AbCheckForPortError: RESTART failed...\n");
                PtmEvent(Port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_UNRECOVERABLE, 0);
                Port->errorAttention = 1;
                PtmErrorCallback(Port, DHI4_HOST_STATUS_UNRECOVERABLE);
            } else {
                Port->shuttingDown = 0;
                Port->errorAttention = 0;
            }
        }
        return Port->errorAttention;
    }
    // An error that needs no reset and was handled before ends here. The first poll of a critical
    // temperature falls through and gives the port up; the next ones find reportedBefore set and
    // just return 1.
    if ((temperature && reportedBefore) || Port->errorAttention) {
        PtmEndErrorPause(port);
        return 1;
    }
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbCheckForPortError: Port Unrecoverable error detected: portStatus: %X: error1: %X: error2: %X...\n",
        status, error1, error2);
    PtmEvent(Port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_UNRECOVERABLE, 0);
    return PtmPortUnrecoverable(port);
}

// Bridge timer under the adapter lock (or directly while the adapter is not in a normal state).
UCHAR Dhi4AbCheckForUError(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    if (port->ifType != DHI4_IF_TYPE_0) {
        return 0;
    }
    if (Port->surpriseRemoved) {
        return 1;
    }
    // The recovery states must be tested before error attention. Detection raises errorAttention
    // and leaves it up while waiting, so with the order reversed each later call would return 1
    // and the recovery would not advance.
    if (port->tpeState == PTM_TPE_WAIT_RECOVERY) {
        return PtmTpeWaitRecovery(port);
    }
    if (port->tpeState == PTM_TPE_WAIT_READY) {
        return PtmTpeWaitReady(port);
    }
    if (Port->errorAttention) {
        return 1;
    }
    ULONG low = PtmRead(Port, port->registers.ueStatusLow);
    ULONG high = PtmRead(Port, port->registers.ueStatusHigh);
    // Bits set in the saved masks are ignored. With a low mask of 0x4, a status of 0x4 is no
    // error, while 0x5 leaves 0x1 and starts the error path.
    if ((low & ~port->savedUeMaskLow) == 0 && (high & ~port->savedUeMaskHigh) == 0) {
        return 0;
    }
    CrvDebugTraceAdapter(
        adapter, "Dhi4AbCheckForUError: UE detected: SavedUEMaskLo: %X: SavedUEMaskHi: %X...\n",
        port->savedUeMaskLow, port->savedUeMaskHigh);
    CrvDebugTraceAdapter(adapter, "Dhi4AbCheckForUError: UE detected: UELo: %X: UEHi: %X..\n", low,
                         high);
    PtmEvent(Port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_ERROR1, low << 8);
    PtmEvent(Port, DHI_EVENT_SEVERITY_ERROR, PTM_EVENT_ERROR2, high << 8);
    Port->errorAttention = 1;
    if (port->uerSupported) {
        port->tpeState = PTM_TPE_WAIT_RECOVERY;
        // The tick of detection counts as the first one, which is why the wait functions raise the
        // count before they compare it.
        port->tpeTicks = 1;
        ULONG semaphore = PtmRead(Port, port->registers.semaphore);
        if ((semaphore & DHI4_SEMAPHORE_STATE_MASK) == DHI4_SEMAPHORE_STATE_RECOVERING) {
            port->tpeState = PTM_TPE_WAIT_READY;
        } else if (!(1 < PtmLimitLessOne(port->ue2SoftResetSeconds))) {
            // Waiting pays only if the limit less one is above 1: a ue2SoftResetSeconds of 3 gives
            // 2 and waits, 2 gives 1 and goes straight to the teardown. A semaphore already
            // recovering skips this test.
            port->tpeState = PTM_TPE_IDLE;
        }
        CrvDebugTraceAdapter(adapter, "Dhi4AbCheckForUError: TPESupport %X (%X)..\n",
                             (ULONG)port->tpeState, semaphore);
        if (port->tpeState != PTM_TPE_IDLE) {
            // The pause is taken only when a recovery is really waited for. PtmTpeWaitRecovery and
            // PtmTpeWaitReady end it through the restart or the teardown.
            PtmPauseForError(port);
            return 1;
        }
    }
    return PtmUeTeardown(port);
}

// Entry 17. Adapter lock held.
void Dhi4AbPortOnLine(PortObject* Port, UCHAR Action) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    Port->onLineStatus = 0;
    // A firmware restart only writes the control register and returns. It neither clears
    // needsRestart nor requests a re-initialisation.
    if (Action == DHI4_ONLINE_FIRMWARE_RESTART) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbPortOnLine: Firmware restart requested...\n");
        if (port->registers.physicalDeviceControl != nullptr && !Port->surpriseRemoved) {
            StorPortWriteRegisterUlong(adapter, port->registers.physicalDeviceControl,
                                       DHI4_PHYSDEV_RESTART);
            MemoryBarrier();
        }
        return;
    }
    if (port->needsRestart) {
        if (Port->surpriseRemoved || !Dhi4AbResetPort(Port, nullptr)) {
            // needsRestart is left set on this path, which is how PtmRestart sees that the port
            // did not come back. onLineStatus carries the reason to other callers.
            Port->onLineStatus = (ULONG)DHI_STATUS_DEVICE_ERROR;
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbPortOnLine: Adapter failed to reset: cannot reinitialize...\n");
            return;
        }
        port->needsRestart = 0;
        CrvDebugTraceAdapter(adapter, "Dhi4AbPortOnLine: Port reset: reinitializing...\n");
    } else {
        CrvDebugTraceAdapter(adapter, "Dhi4AbPortOnLine: Port not in need of reset...\n");
    }
    port->tickCount = 0;
    port->restartRequested = 1;
    PtmEvent(Port, DHI_EVENT_SEVERITY_INFO, PTM_EVENT_ON_LINE, 0);
}

// Entry 16. Adapter lock held.
void Dhi4AbPortOffLine(PortObject* Port, UCHAR Flags) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // A port whose re-initialisation failed is not taken off line again; neither the hook nor the
    // drain runs for it.
    if (port->portFailed) {
        return;
    }
    if (Flags & DHI4_OFFLINE_NOTIFY_AND_DRAIN) {
        port->offLineNotify = 0;
        port->offLinePending = 0;
        if (Port->ops.OffLineHook != nullptr) {
            Port->ops.OffLineHook(Port, adapter);
        }
        Dhi4AbDrainMailboxQueue(Port);
    }
    // The error paths leave here: they want the notification and the drain, while the reset
    // belongs to a later PortOnLine.
    if (Flags & DHI4_OFFLINE_NO_RESET) {
        return;
    }
    if (!Dhi4AbIsPortResponsive(Port)) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbPortOffLine: HBA not present...\n");
        return;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbPortOffLine: Resetting adapter...\n");
    Dhi4AbResetPort(Port, nullptr);
    CrvDebugTraceAdapter(adapter, "Dhi4AbPortOffLine: Adapter reset...\n");
    if (!(Flags & DHI4_OFFLINE_NOTIFY_AND_DRAIN)) {
        PtmEvent(Port, DHI_EVENT_SEVERITY_INFO, PTM_EVENT_OFF_LINE, 0);
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbPortOffLine: Now in OFFLine state: Port has been reinitialized...\n");
    } else {
        CrvDebugTraceAdapter(adapter, "Dhi4AbPortOffLine: Failed to enter OFFLine state...\n");
    }
}

// Entry 18. Adapter lock held. Wait is not used on DHI-4.
void Dhi4AbPortShutdown(PortObject* Port, UCHAR Hibernate, UCHAR Wait) {
    UNREFERENCED_PARAMETER(Wait);
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbPortShutdown: Hibernate: %d: Shutting down: %d: Removed: %d...\n",
                         (ULONG)Hibernate, (ULONG)Port->shuttingDown, (ULONG)port->removed);
    // Asked once, before the reset, and kept for the event at the end, so the shutdown event is
    // sent for a port that answered on entry.
    BOOLEAN responsive = Dhi4AbIsPortResponsive(Port);
    if (responsive) {
        port->needsRestart = 1;
        QZMbxContext* context = nullptr;
        // The reset is given a context of its own, which is returned right after it. If none can
        // be had, the reset is left out but the instance accounting below still runs.
        if (Dhi4AbAllocQZMbxContext(Port, &context) != STATUS_SUCCESS || context == nullptr) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbPortShutdown: failed to reset due to context allocation failure...\n");
        } else {
            Dhi4AbResetPort(Port, context);
            Dhi4AbFreeQZMbxContext(Port, context);
        }
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbPortShutdown: Shutdown reset complete: port state cleared...\n");
    } else {
        CrvDebugTraceAdapter(adapter, "Dhi4AbPortShutdown: HBA not present...\n");
    }
    // The removed flag keeps the instance count right when shutdown is called more than once: the
    // first call while shutting down decrements it, later ones skip the block.
    if (Port->shuttingDown && !port->removed) {
        DhiCommonDecrementInstanceCount(FALSE);
        port->removed = 1;
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbPortShutdown: Object: %X removed: New instance count: %d...\n",
                             (ULONG)(ULONG_PTR)Port, (ULONG)*DhiCommonGetInstanceCount());
    }
    if (responsive) {
        PtmEvent(Port, DHI_EVENT_SEVERITY_INFO, PTM_EVENT_SHUTDOWN, 0);
    }
}

void Dhi4AbResetRingCounters(RingObject* Ring) {
    Dhi4RingObject* ring = Dhi4AbGetRing(Ring);
    ring->wqCount = 0;
    CrvSanityZeroMemory(&ring->counters, sizeof(ring->counters));
}

// The port timer after a restart request; every command polled.
NTSTATUS Dhi4AbReInitialize(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    port->reinitializing = 0;
    // Cleared before anything can fail, so one request gives one attempt. queuesEngaged is cleared
    // here too and set again only at the very end, so each failing return leaves the queues marked
    // as not engaged.
    port->restartRequested = 0;
    port->firmwareInitialized = 0;
    port->queuesEngaged = 0;
    if (!Dhi4AbMapAdapter(Port)) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbReInitialize:  Failed base initialization of on board i/o space...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbReInitialize:  Base hardware registers mapped...\n");
    // The mailbox and QZ lists are emptied by the two pool rebuilds; the index and buffer pools
    // and the extent lists by the adapter initialisation that follows.
    if (!DhiCommonReInitMbxContextQueue(Port) || !Dhi4AbReInitQZMailbox(Port)) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbReInitialize: Failed to re-initialize mailbox context pool...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbReInitialize: Mailbox context pool re-initialized...\n");
    Dhi4AbCaptureFCFTableResponse(Port, 0, 0, 0, 0, 0, 0, 0);
    // What the previous run learnt is learnt again, not inherited.
    Port->vpdPresent = 0;
    port->dualChuteMode = 0;
    port->chute0Available = 0;
    port->chute1Available = 0;
    port->linkNumber = DHI4_LINK_NUMBER_NONE;
    if (!Dhi4AbInitializeAdapter(Port)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbReInitialize:  Failed DHI4 level re-initialization...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    // The walk stops at the first slot of type none, so the ring types must be filled from index 0
    // without gaps; a ring behind a gap would not be rebuilt.
    for (UCHAR i = 0; i < DHI_MAX_RINGS && Port->ringTypes[i] != DHI_RING_TYPE_NONE; i++) {
        // The receive lists are emptied while their links are still those of the old contexts.
        if (Port->rings[i] != nullptr) {
            Dhi4AbCancelOutstandingReceives(Port->rings[i]);
        }
        DhiCommonReInitializeRing(Port, Port->ringTypes[i], i);
        // The ring pointer is read again after the rebuild, so the counters cleared are those of
        // the ring now in the slot.
        if (Port->rings[i] != nullptr) {
            Dhi4AbResetRingCounters(Port->rings[i]);
        }
    }
    if (port->modeByte & DHI4_MODE_MDSD) {
        Dhi4AbInitSpecialElsBuffers(Port);
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbReInitialize: IOCB context pool re-initialized...\n");
    Dhi4QueueState* queues = &port->queues;
    // The counts were remembered in the queue state, so the port returns with the same layout of
    // vectors and queues as before the restart.
    if (!Dhi4AbEngageQDrive(Port, queues->engagedVectorCount, queues->engagedCqCount,
                            queues->engagedBaseWqCount, queues->engagedRqPairCount,
                            queues->engagedMaxEqDelay)) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbReInitialize: Failed to engage Q drive...\n");
        return DHI4_STATUS_QUEUES_NOT_ENGAGED;
    }
    Dhi4AbSetPBDMode(Port);
    // Reached only when every step has succeeded. From here PortOffLine works on the port again.
    port->portFailed = 0;
    port->queuesEngaged = 1;
    return STATUS_SUCCESS;
}

// Management path, adapter lock held.
void Dhi4AbForceDump(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbForceDump: %X...\n", (ULONG)(ULONG_PTR)Port);
    // The register may be unmapped on some ports, and a removed port must not be written to; in
    // both cases the request is dropped after the trace. Nothing here waits for the dump.
    if (port->registers.physicalDeviceControl != nullptr && !Port->surpriseRemoved) {
        StorPortWriteRegisterUlong(Port->upperContext, port->registers.physicalDeviceControl,
                                   DHI4_PHYSDEV_DUMP);
        MemoryBarrier();
    }
}

void Dhi4AbFormatSetBeacon(PortObject* Port, Dhi4Mqe* Mqe, ULONG State) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvSanityZeroMemory(Mqe, DHI4_MQE_SIZE);
    Dhi4ConfigMqe* mqe = (Dhi4ConfigMqe*)Mqe;
    mqe->command = DHI4_MBX_DHI_CONFIG;
    mqe->embedding = PTM_BEACON_EMBEDDED;
    mqe->payloadLength = PTM_BEACON_PAYLOAD_LENGTH;
    Dhi4SubsystemRequest* header = (Dhi4SubsystemRequest*)mqe->u.payload;
    // The combined value 0x0145 is split into opcode 0x45 and subsystem 0x01.
    header->opcode = (UCHAR)(PTM_BEACON_COMMAND & 0xFF);
    header->subsystem = (UCHAR)(PTM_BEACON_COMMAND >> 8);
    header->requestLength = PTM_BEACON_REQUEST_LENGTH;
    ULONG physicalPort =
        FcReadLe32(port->fwConfigCopy, DHI4_FC_PHYSICAL_PORT - DHI4_FW_CONFIG_COPY_BASE);
    PUCHAR body = (PUCHAR)Mqe + PTM_BEACON_BODY_OFFSET;
    // The low six bits hold the physical port and bit 6 marks a port that is not FCoE: port 2
    // gives 0x42 on Fibre Channel and 0x02 on FCoE.
    body[0] =
        (UCHAR)((physicalPort & PTM_BEACON_PORT_MASK) | (Port->fcoe ? 0 : PTM_BEACON_FC_PORT));
    // Any State other than 1 is sent as 0, so an unexpected value switches the beacon off.
    body[1] = State == 1 ? 1 : 0;
}

// ELS responder, adapter lock held.
BOOLEAN Dhi4AbSetBeacon(IocbContext* ElsContext, PDHI_MBX_COMPLETION Completion, ULONG State) {
    PortObject* port = ElsContext->port;
    MbxContext* context = nullptr;
    if (DhiCommonAllocMbxContext(port, 0, nullptr, &context) != STATUS_SUCCESS ||
        context == nullptr) {
        // FALSE means that nothing was issued and Completion will not run, so the caller still has
        // to answer the ELS itself.
        return FALSE;
    }
    // The context is not released automatically, so Completion has to free it. The owner set below
    // lets it find the ELS request that is waiting.
    context->autoFree = 0;
    context->requestType = PTM_MBX_REQUEST_KIND;
    context->owner = ElsContext;
    context->completionRoutine = Completion;
    Dhi4AbFormatSetBeacon(port, (Dhi4Mqe*)context->request.image.bytes, State);
    Dhi4AbIssueMbCommand(DhiCommonPrepareMbxSubmission(context), port);
    return TRUE;
}

void Dhi4AbQueueRdpRequest(PortObject* Port, IocbContext* Context) {
    // Only queues: the request is picked up by PtmRdpCycle in a timer tick, in order of arrival.
    // The context is linked through its links field, so it must not be on another list at this
    // point.
    CrvSanityInsertTailList(&Dhi4AbGetPort(Port)->rdpRequests, &Context->links);
}
