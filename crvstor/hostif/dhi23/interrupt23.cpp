// DHI-2/3 interrupts and the port timer: the analysis of line, shared-message and per-message
// interrupts (registers and the port's attention words only), the processing pass that
// dispatches link, mailbox and ring attentions, the interrupt DPC that takes over the
// per-message work needing the adapter lock, the off-line event (entry 19) and the one-second
// port timer (entry 20) with the heartbeat. A per-message routine holds only its message's
// lock and never takes the adapter lock itself.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"

namespace {

#define HA_LINK 0x20000000U
#define HA_MAILBOX 0x40000000U
// Each ring owns four attention bits, and this is the top one of its group: ring 0 gives 0x8, ring
// 2 gives 0x800 (bit 11), matching the first four entries of IntHaBit.
#define HA_RING_RESPONSE(i) (0x8U << (4 * (i)))
#define HC_COPY_NEVER_RESTORED 0x10000000U  // bit 28
#define INB_ATTENTION_WORD 54
#define INB_COUNTER_WORD 55
#define HEARTBEAT_WORD 41
#define TIMER_CHECK_PERIOD 5
#define MESSAGE_SOURCES 7
#define EVENT_TYPE_OFF_LINE_DONE 0

// HA bit and HC enable bit of each message source (rings 0-3, link, mailbox, error).
const UCHAR IntHaBit[MESSAGE_SOURCES] = {3, 7, 11, 15, 29, 30, 31};
// Indexed by message number in step with IntHaBit, because the two registers place the same source
// differently: message 2 is attention bit 11 but enable bit 3, and the mailbox is bit 30 in one
// and bit 0 in the other. Only link and error share a position.
const UCHAR IntHcBit[MESSAGE_SOURCES] = {1, 2, 3, 4, 29, 0, 31};

// The host-control copy, read from HC when there is none.
ULONG IntHostControl(Dhi23PortObject* Port, PCSTR Trace) {
    // Zero means not read yet. Later calls must use the copy, since the line analysis leaves the
    // register itself at 0 until the processing pass ends.
    if (Port->hostControlCopy == 0) {
        Port->hostControlCopy = Dhi23AbReadRegister(Port, DHI_REG_HC);
        CrvDebugTraceAdapter(Port->common.upperContext, Trace, Port->hostControlCopy);
    }
    // The mask applies to the returned value only. Callers store that value back as the copy,
    // which keeps bit 28 out of every later HC write made from it. A result of 0 tells them that
    // no source is enabled.
    return Port->hostControlCopy & ~HC_COPY_NEVER_RESTORED;
}

BOOLEAN IntAutoCleared(Dhi23PortObject* Port, ULONG Bit) {
    return (BOOLEAN)(((Port->autoClear[0] | Port->autoClear[1]) & Bit) != 0);
}

void IntLinkAttention(PortObject* Port, PCSTR Got, PCSTR Unresolved) {
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter, Got, (ULONG)(ULONG_PTR)Port, (ULONG)(ULONG_PTR)adapter);
    // The attention is dropped with a trace when the port has no link routine; the upper context
    // itself is not tested here.
    if (Port->ops.LinkAttention == nullptr) {
        CrvDebugTraceAdapter(adapter, Unresolved);
        return;
    }
    Port->ops.LinkAttention(Port, adapter);
}

// The per-message work left to the DPC, under the adapter lock.
BOOLEAN IntRunDeferredInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    PortObject* port = (PortObject*)Context;
    Dhi23PortObject* port23 = Dhi23AbGetPort(port);
    // Takes and clears all recorded bits in one step, so a bit added by a message routine during
    // this pass stays for the next one. A run that finds 0 does nothing.
    ULONG bits = (ULONG)InterlockedExchange(&port23->deferredAttention, 0);
    if (bits & HA_LINK) {
        IntLinkAttention(
            port,
            "Dhi23AbProcessInterruptMulti: Got link attention:   PortObject: %X: UpperContext: %X...\n",
            "Dhi23AbProcessInterruptMulti: Unable to resolve link attention: no upper context...\n");
    }
    // Tested again although the message routine already did so: that test ran without the adapter
    // lock, and the command may have gone since.
    if ((bits & HA_MAILBOX) && port->activeMbx != nullptr) {
        Dhi23AbHandleMbxEvent(port);
    }
    for (UCHAR i = 0; i < port->ringCount && i < DHI_MAX_RINGS; i++) {
        if (bits & HA_RING_RESPONSE(i)) {
            // Only response bits are deferred for rings, so the handler receives 8 here: ring 2
            // arrives as 0x800, and 0x800 >> 8 is 8.
            Dhi23AbHandleRingEvent(i, (UCHAR)((bits >> (4 * i)) & 0xF), port);
            port23->responsePasses++;
        }
    }
    return TRUE;
}

void IntDefer(PortObject* Port, ULONG Bits) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    // The bits must be recorded before the DPC is issued, or it could run and find nothing. The OR
    // merges work from messages running at the same time under different locks, so one DPC can
    // serve several of them.
    InterlockedOr(&port->deferredAttention, (LONG)Bits);
    if (port->interruptDpcReady) {
        StorPortIssueDpc(Port->upperContext, &port->interruptDpc, Port, nullptr);
    }
}

}  // namespace

// DISPATCH: the per-message work that needs the adapter lock.
void Dhi23AbInterruptDpc(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID SystemArgument1,
                         PVOID SystemArgument2) {
    CRV_ASSERT_IRQL(DISPATCH_LEVEL, DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument2);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)HwDeviceExtension;
    PortObject* port = (PortObject*)SystemArgument1;
    // The pointer is compared before it is used, so a DPC queued for a port the adapter no longer
    // holds ends without touching that port.
    if (port == nullptr || adapter->portObject != port) {
        return;
    }
    CrvSanityRunSynchronized(adapter, IntRunDeferredInSynch, port, adapter->perMessageLock,
                             CRV_ALL_MESSAGES);
}

// DIRQL under the interrupt lock (line or single message).
BOOLEAN Dhi23AbAnalyzeInterrupt(PortObject* Port) {
    CRV_ASSERT_IRQL(CRV_DEVICE_LEVEL, HIGH_LEVEL);
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    ULONG attention;
    volatile ULONG* host = (volatile ULONG*)Port->hostMailbox;
    // A changed counter means the host-memory copy of the attention word is new, which spares a
    // register read. With an unchanged counter the register decides.
    if (port->inbActive && host != nullptr && host[INB_COUNTER_WORD] != port->inbLastCounter) {
        attention = host[INB_ATTENTION_WORD];
        port->inbLastCounter = host[INB_COUNTER_WORD];
    } else {
        attention = Dhi23AbReadRegister(port, DHI_REG_HA);
    }
    // Zero means this adapter raised nothing; all ones is what a read returns when the device no
    // longer answers on the bus. FALSE leaves both registers untouched.
    if (attention == 0 || attention == 0xFFFFFFFFU || port->needsReset) {
        return FALSE;
    }
    port->pendingAttention |= attention;
    ULONG enabled =
        IntHostControl(port, "Dhi23AbAnalyzeInterrupt: HcCopy: %X read from hostControl...\n");
    if (enabled == 0) {
        port->pendingAttention = 0;
        return FALSE;
    }
    port->hostControlCopy = enabled;
    // Masks every source until Dhi23AbProcessInterrupt writes the copy back, so a TRUE return must
    // be followed by that call. The copy is saved first because the register no longer holds the
    // enables.
    Dhi23AbWriteRegister(port, DHI_REG_HC, 0);
    // Cleared before the rings are processed, so that attention raised during the pass sets its
    // bit anew instead of being wiped afterwards.
    Dhi23AbWriteRegister(port, DHI_REG_HA, attention & DHI_HA_CLEARABLE);
    return TRUE;
}

// DIRQL holding the message's lock; the messages share one processing pass.
BOOLEAN Dhi23AbAnalyzeMSInterrupt(PortObject* Port, ULONG MessageId) {
    CRV_ASSERT_IRQL(CRV_DEVICE_LEVEL, HIGH_LEVEL);
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    if (port->needsReset || MessageId >= MESSAGE_SOURCES) {
        return FALSE;
    }
    // The message number alone names the source and HA is not read: message 1 becomes bit 7, 0x80,
    // the response bit of ring 1.
    ULONG bit = 1U << IntHaBit[MessageId];
    port->pendingAttention = bit;
    ULONG enabled =
        IntHostControl(port, "Dhi23AbAnalyzeMSInterrupt: HcCopy: %X read from hostControl...\n");
    if (enabled == 0) {
        port->pendingAttention = 0;
        return FALSE;
    }
    port->hostControlCopy = enabled;
    if (port->hcWorkaround) {
        // Masks this one source and leaves the others enabled; for message 1 that is enable bit 2,
        // 0x4. The processing pass restores it.
        Dhi23AbWriteRegister(port, DHI_REG_HC, enabled & ~(1U << IntHcBit[MessageId]));
    }
    // A source listed in either autoClear word needs no write to drop its attention bit.
    if (!IntAutoCleared(port, bit) && (bit & DHI_HA_CLEARABLE) != 0) {
        Dhi23AbWriteRegister(port, DHI_REG_HA, bit);
    }
    return TRUE;
}

// DIRQL holding only this message's lock.
ULONG Dhi23AbAnalyzeMSInterruptMulti(PortObject* Port, ULONG MessageId) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    if (DhiDriver.traceTopics & DHI_TRACE_INTERRUPTS) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi23AbAnalyzeMSInterrupt: MessageId: %d: Irql: %d...\n", MessageId,
                             (ULONG)KeGetCurrentIrql());
    }
    if (port->needsReset || MessageId >= MESSAGE_SOURCES) {
        return 0;
    }
    // The bit is returned to the caller rather than kept in pendingAttention, which messages under
    // different locks would overwrite for each other. A source outside the clearable set yields 0,
    // and Dhi23AbProcessInterruptMulti then does nothing.
    ULONG bit = (1U << IntHaBit[MessageId]) & DHI_HA_CLEARABLE;
    ULONG enabled =
        IntHostControl(port, "Dhi23AbAnalyzeMSInterrupt: HcCopy: %X read from hostControl...\n");
    if (enabled == 0) {
        return 0;
    }
    port->hostControlCopy = enabled;
    if (bit != 0 && !IntAutoCleared(port, bit)) {
        Dhi23AbWriteRegister(port, DHI_REG_HA, bit);
    }
    return bit;
}

// DIRQL under the interrupt lock, after one of the first two analyses.
void Dhi23AbProcessInterrupt(PortObject* Port) {
    CRV_ASSERT_IRQL(CRV_DEVICE_LEVEL, HIGH_LEVEL);
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    ULONG pending = port->pendingAttention;
    // One mask serves both tests because link is bit 29 in HA and in HC alike.
    if ((pending & HA_LINK) && (port->hostControlCopy & HA_LINK)) {
        IntLinkAttention(
            Port,
            "Dhi23AbInterruptDPC: Got link attention:   PortObject: %X: UpperContext: %X...\n",
            "Dhi23AbProcessInterrupt: Unable to resolve link attention: no upper context...\n");
    }
    if (Port->activeMbx != nullptr && (pending & HA_MAILBOX)) {
        Dhi23AbHandleMbxEvent(Port);
    }
    for (UCHAR i = 0; i < Port->ringCount && i < DHI_MAX_RINGS; i++) {
        // Only the response bit starts a pass, but the handler gets the whole group: pending 0xB0
        // calls ring 1 with 0xB, while 0x30 is skipped.
        if (pending & HA_RING_RESPONSE(i)) {
            Dhi23AbHandleRingEvent(i, (UCHAR)((pending >> (4 * i)) & 0xF), Port);
            port->responsePasses++;
        }
    }
    port->pendingAttention = 0;
    // Comes last, so the sources masked by the analysis are enabled again only after the pending
    // bits are handled and cleared.
    Dhi23AbWriteRegister(port, DHI_REG_HC, port->hostControlCopy);
}

// DIRQL holding only the message's lock. FCP completions of ring 0 run here; link attention,
// mailbox completion and every other ring's responses go to the interrupt DPC, which takes the
// adapter lock from DISPATCH.
void Dhi23AbProcessInterruptMulti(PortObject* Port, ULONG Attention) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    if (Attention == 0) {
        return;
    }
    ULONG deferred = 0;
    if ((Attention & HA_LINK) && (port->hostControlCopy & HA_LINK)) {
        deferred |= HA_LINK;
    }
    if ((Attention & HA_MAILBOX) && Port->activeMbx != nullptr) {
        deferred |= HA_MAILBOX;
    }
    for (UCHAR i = 0; i < Port->ringCount && i < DHI_MAX_RINGS; i++) {
        ULONG bit = HA_RING_RESPONSE(i);
        if ((Attention & bit) == 0) {
            continue;
        }
        if (DhiDriver.traceTopics & DHI_TRACE_INTERRUPTS) {
            CrvDebugTraceAdapter(Port->upperContext,
                                 "Dhi23AbProcessInterruptMulti: Attention on ring %d...\n",
                                 (ULONG)i);
        }
        // Ring 0 is tried here first, and a FALSE result sends it to the DPC like any other ring.
        // The pass is then counted there, not here.
        if (i == 0 &&
            Dhi23AbHandleRingEvent(i, (UCHAR)((Attention >> (4 * i)) & 0xF), Port, TRUE)) {
            port->responsePasses++;
            continue;
        }
        deferred |= bit;
    }
    if (deferred != 0) {
        IntDefer(Port, deferred);
    }
    if (port->hcWorkaround) {
        Dhi23AbWriteRegister(port, DHI_REG_HC, port->hostControlCopy);
    }
}

void Dhi23AbEventHandler(PortObject* Port, USHORT EventType) {
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter, "Dhi23AbEventHandler: Event type: %d...\n", (ULONG)EventType);
    if (EventType == EVENT_TYPE_OFF_LINE_DONE) {
        Dhi23AbGetPort(Port)->offLineDone = 1;
        return;
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbEventHandler: Unrecognized event type: %X...\n",
                         (ULONG)EventType);
}

// The answer is not examined. The sender sets autoFree, so there is no context to release here
// either.
static void IntHeartbeatDone(MbxContext* Context, MbxRequest* Request) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Request);
}

BOOLEAN Dhi23AbTimerHeartbeat(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    // In these states no heartbeat is attempted and the stored pass count and word stay as they
    // were.
    if (Port->errorAttention || Port->restarting || Port->surpriseRemoved ||
        port->mailboxNeutralized || !port->mailboxInHostMemory) {
        return FALSE;
    }
    // Signs of life are tried from cheapest to dearest: response passes since the last check, then
    // a changed heartbeat word, and only with neither a mailbox command. With 10 passes stored and
    // 12 now, 12 is stored and nothing is sent.
    if (port->responsePasses != port->heartbeatPassCount) {
        port->heartbeatPassCount = port->responsePasses;
        return TRUE;
    }
    ULONG word =
        StorPortReadRegisterUlong(Port->upperContext, port->adapterMemory + HEARTBEAT_WORD);
    if (word != port->heartbeatWord) {
        port->heartbeatWord = word;
        return TRUE;
    }
    // Tested after the two passive checks, so those keep their stored values current even when the
    // command is disabled.
    if (Port->heartbeatDisable) {
        return TRUE;
    }
    MbxContext* context = nullptr;
    if (DhiCommonAllocMbxContext(Port, FALSE, nullptr, &context) != STATUS_SUCCESS) {
        return FALSE;
    }
    context->autoFree = 1;
    context->completionRoutine = IntHeartbeatDone;
    context->requestType = DHI_MBX_REQUEST_POLLED_TYPE;
    // Cleared before the command code is set, so every other field of the image goes out as zero.
    CrvSanityZeroMemory(&context->request.image, sizeof(context->request.image));
    context->request.image.header.command = MBX_HEARTBEAT;
    Port->ops.IssueMbCommand(Port, context);
    return TRUE;
}

void Dhi23AbPortTimer(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    port->tickCount++;
    // True at tick counts 5, 10, 15 and so on. The error check runs first because the heartbeat
    // declines once errorAttention is set.
    if (port->tickCount % TIMER_CHECK_PERIOD == 0) {
        Dhi23AbCheckForError(Port);
        Dhi23AbTimerHeartbeat(Port);
    }
    // Runs on every tick, not just each fifth, and reads errorAttention after the error check so
    // that a state found in this tick already counts.
    if (!Port->errorAttention) {
        Dhi23AbSuperviseMailbox(Port);
    }
}
