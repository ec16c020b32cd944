// The DHI-2/3 mailbox engine behind entry 14: one active request, a first-in first-out queue of
// pending ones, polled and interrupt-driven completion, and the time-out supervision the port
// timer runs. The mailbox is the first 256 bytes of the adapter memory window until CONFIG_PORT
// and the host copy afterwards. Every routine runs under the adapter lock (issue from the upper
// layers, mailbox attention from the interrupt path, supervision from the timer); polled waits
// stall at the caller's IRQL. Never frees a context on the shutting-down and drain paths.
#include "crvstor/hostif/dhi23/dhi23_port.h"

#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"

#define DHI23_MBX_NOT_OWNER_RETRIES 2000  // 100 ms of 50 µs stalls
#define DHI23_MBX_OFF_LINE_FLAGS 0x41     // through the upper layer first, then no reset
#define CRV_EVENT_MAILBOX_NOT_RESPONDING 310

namespace {

// Commands whose failures are expected and not traced.
BOOLEAN Dhi23AbIsQuietFailure(UCHAR Command) {
    // Only the trace is held back: the failing status still reaches the completion routine. The
    // interrupt path alone asks this, so a polled command traces any non-zero status, whatever its
    // command.
    switch (Command) {
        case 0x14:
        case 0x16:
        case MBX_HEARTBEAT:
        case 0x95:
            return TRUE;
        default:
            return FALSE;
    }
}

volatile ULONG* Dhi23AbHostMailbox(Dhi23PortObject* Port) {
    return (volatile ULONG*)Port->common.hostMailbox;
}

ULONG Dhi23AbReadMailboxWord0(Dhi23PortObject* Port) {
    if (Port->mailboxInHostMemory) {
        return Dhi23AbHostMailbox(Port)[0];
    }
    return StorPortReadRegisterUlong(Port->common.upperContext, Port->adapterMailbox);
}

// Copies Words words of the mailbox, from wherever it lives now, into Image.
void Dhi23AbCopyMailboxIn(Dhi23PortObject* Port, DhiMailbox* Image, ULONG Words) {
    if (Port->mailboxInHostMemory) {
        volatile ULONG* copy = Dhi23AbHostMailbox(Port);
        for (ULONG i = 0; i < Words; i++) {
            Image->words[i] = copy[i];
        }
        return;
    }
    for (ULONG i = 0; i < Words; i++) {
        Image->words[i] =
            StorPortReadRegisterUlong(Port->common.upperContext, Port->adapterMailbox + i);
    }
}

// Hands the owner bits back: bit 1 of byte 0 cleared in the image and in the mailbox.
void Dhi23AbReleaseMailbox(Dhi23PortObject* Port, DhiMailbox* Image) {
    // The image's word 0 must already hold the adapter's answer on the interrupt path, because in
    // adapter memory the whole word is written back from the image. In the host copy only byte 0
    // is touched.
    Image->header.owner &= (UCHAR)~DHI_MBX_OWNER_HOST_SET;
    if (Port->mailboxInHostMemory) {
        volatile UCHAR* owner = (volatile UCHAR*)Port->common.hostMailbox;
        *owner = (UCHAR)(*owner & ~DHI_MBX_OWNER_HOST_SET);
    } else {
        StorPortWriteRegisterUlong(Port->common.upperContext, Port->adapterMailbox,
                                   Image->words[0]);
    }
}

void Dhi23AbCallCompletion(MbxRequest* Request) {
    MbxContext* context = DhiCommonGetMbxContext(Request);
    if (context->completionRoutine != nullptr) {
        context->completionRoutine(context, Request);
    }
}

void Dhi23AbActivate(Dhi23PortObject* Port, MbxRequest* Request) {
    // The deadline runs from the moment a request becomes active, not from when it was queued, so
    // time spent waiting behind another command does not count against it.
    Port->common.activeMbx = Request;
    Port->mailboxDeadline = Port->tickCount + DHI_MBX_DEADLINE_TICKS;
}

// The pending queue's head becomes active and is started; with none the mailbox goes idle.
// Returns the request started, or null.
MbxRequest* Dhi23AbStartNextPending(Dhi23PortObject* Port) {
    // Only the bookkeeping happens here; the callers hand the returned request to
    // Dhi23AbAddMailBox themselves. While a request follows, mailboxBusy stays 1, so commands
    // issued in between line up behind it.
    PortObject* common = &Port->common;
    if (CrvSanityIsListEmpty(&common->mbxPendingQueue)) {
        common->activeMbx = nullptr;
        common->mailboxBusy = 0;
        return nullptr;
    }
    MbxRequest* next = CONTAINING_RECORD(CrvSanityRemoveHeadList(&common->mbxPendingQueue),
                                         MbxRequest, queueLinks);
    Dhi23AbActivate(Port, next);
    return next;
}

}  // namespace

// Context-based way in: the request comes from DhiCommonPrepareMbxSubmission, and the result of
// Dhi23AbIssueMbCommand is passed back unchanged.
USHORT Dhi23AbPortSubmitMbCommand(PortObject* Port, MbxContext* Context) {
    return Dhi23AbIssueMbCommand(DhiCommonPrepareMbxSubmission(Context), Port);
}

// Starts the request if the mailbox is idle. Otherwise a polled request is refused with MBX_BUSY
// and any other joins the queue. A polled call returns the mailbox status or MBX_TIMEOUT; an
// interrupt-driven one returns MBX_ACCEPTED at once and learns its status through the completion
// routine.
USHORT Dhi23AbIssueMbCommand(MbxRequest* Request, PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    BOOLEAN polled = (BOOLEAN)((Request->flags & DHI_MBX_FLAG_POLLED) != 0);
    UCHAR command = Request->image.header.command;

    // A context reused after a drain must not report its next completion as drained.
    Request->flags &= ~(DHI_MBX_FLAG_HC_SAVED | DHI_MBX_FLAG_DRAINED);
    if (!port->mailboxInHostMemory) {
        (void)StorPortReadRegisterUlong(adapter, port->adapterMailbox);  // dummy read
    }
    if (!Port->mailboxBusy) {
        // The request must be active before the adapter is rung, because the attention handler and
        // the timer find it only through activeMbx.
        Dhi23AbActivate(port, Request);
        Port->mailboxBusy = 1;
        if (command != MBX_HEARTBEAT) {
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbIssueMbCommand: Submit command: %X to mailbox for port: %X...\n",
                (ULONG)command, (ULONG)Port->portNumber);
        }
        Dhi23AbAddMailBox(Port, Request);
    } else if (polled) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbIssueMbCommand: Attempting synchronous command to locked mailbox: MBX_BUSY...\n");
        // Nothing has been queued or written to the adapter at this point, so the caller still
        // holds the request and has to issue it again itself.
        return MBX_BUSY;
    } else {
        if (command != MBX_HEARTBEAT) {
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbIssueMbCommand: Queue command: %X to mailbox for port: %X...\n",
                (ULONG)command, (ULONG)Port->portNumber);
        }
        // A queued request is sent when the command ahead of it finishes, either from
        // Dhi23AbHandleMbxEvent or from the end of a polled command below.
        CrvSanityInsertTailList(&Port->mbxPendingQueue, &Request->queueLinks);
    }
    if (!polled) {
        return MBX_ACCEPTED;
    }

    BOOLEAN complete = FALSE;
    // Completion needs three things together: the attention bit, the mailbox interrupt switched
    // off in host control, and the adapter's owner bit clear. The attention bit is tested first,
    // so a silent adapter costs one register read per poll.
    for (ULONG poll = 0; poll < DHI_MBX_POLL_LIMIT; poll++) {
        ULONG attention = Dhi23AbReadRegister(port, DHI_REG_HA);
        if ((attention & DHI_HA_MAILBOX) &&
            !(Dhi23AbReadRegister(port, DHI_REG_HC) & DHI_HC_MAILBOX_INTERRUPT) &&
            !(Dhi23AbReadMailboxWord0(port) & DHI_MBX_OWNER_ADAPTER)) {
            complete = TRUE;
            break;
        }
        StorPortStallExecution(DHI_MBX_POLL_INTERVAL_US);
    }

    USHORT result;
    if (!complete) {
        // This write starts from the full saved value, so it also gives back a mailbox interrupt
        // enable that was switched off. Dropping DHI_MBX_FLAG_HC_SAVED afterwards keeps the
        // restore further down from overwriting the acknowledge bit.
        Dhi23AbWriteRegister(port, DHI_REG_HC,
                             Request->savedHostControl | DHI_HC_MAILBOX_TIMEOUT_ACK);
        StorPortStallExecution(DHI_MBX_POLL_INTERVAL_US);
        Request->flags &= ~DHI_MBX_FLAG_HC_SAVED;
        result = MBX_TIMEOUT;
    } else {
        // The polling path acknowledges its own attention, since Dhi23AbHandleMbxEvent returns
        // early for a polled request. Left set, the bit could be taken for the answer to the next
        // command.
        Dhi23AbWriteRegister(port, DHI_REG_HA, DHI_HA_MAILBOX);
        Dhi23AbCopyMailboxIn(port, &Request->image, DHI_MBX_POLLED_COPY_WORDS);
        // The caller gets the raw mailbox status. Neither the completion routine nor the automatic
        // free runs for a polled request, so its context stays with the issuer.
        result = Request->image.header.status;
        if (result != 0) {
            CrvDebugTraceAdapter(adapter,
                                 "Dhi23AbIssueMbCommand: MBX command failed with status %X...\n",
                                 (ULONG)result);
        }
    }
    if (Request->flags & DHI_MBX_FLAG_HC_SAVED) {
        Dhi23AbWriteRegister(port, DHI_REG_HC, Request->savedHostControl);
    }
    Dhi23AbReleaseMailbox(port, &Request->image);
    // The queue moves on after a time-out just as after an answer; otherwise the pending requests
    // would have nothing to start them.
    MbxRequest* next = Dhi23AbStartNextPending(port);
    if (next != nullptr) {
        Dhi23AbAddMailBox(Port, next);
    } else {
        CrvDebugTraceAdapter(adapter, "Dhi23AbIssueMbCommand: Mailbox idle...\n");
    }
    return result;
}

// Writes the request into the mailbox and rings the adapter. Callers have already made it the
// active request; nothing here checks for that.
void Dhi23AbAddMailBox(PortObject* Port, MbxRequest* Request) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    if (Request->flags & DHI_MBX_FLAG_POLLED) {
        ULONG hostControl = Dhi23AbReadRegister(port, DHI_REG_HC);
        // Saved even when the interrupt was already off, because the time-out path builds its host
        // control write from this value. DHI_MBX_FLAG_HC_SAVED is set only when the interrupt was
        // really switched off, so only then is it restored.
        Request->savedHostControl = hostControl;
        if (hostControl & DHI_HC_MAILBOX_INTERRUPT) {
            Dhi23AbWriteRegister(port, DHI_REG_HC, hostControl & ~DHI_HC_MAILBOX_INTERRUPT);
            Request->flags |= DHI_MBX_FLAG_HC_SAVED;
        }
        Dhi23AbWriteRegister(port, DHI_REG_HA, DHI_HA_MAILBOX);  // a stale mailbox attention
    }
    Request->image.header.owner |= DHI_MBX_OWNER_BITS;
    if (!port->mailboxInHostMemory) {
        // Word 0, which carries the owner bit, goes last.
        for (ULONG i = 1; i < DHI_MBX_SUBMIT_WORDS; i++) {
            StorPortWriteRegisterUlong(adapter, port->adapterMailbox + i, Request->image.words[i]);
        }
        StorPortWriteRegisterUlong(adapter, port->adapterMailbox, Request->image.words[0]);
    } else {
        volatile ULONG* copy = Dhi23AbHostMailbox(port);
        for (ULONG i = 0; i < DHI_MBX_SUBMIT_WORDS; i++) {
            copy[i] = Request->image.words[i];
        }
        // The barrier orders the stores to the host copy before the register write below, so the
        // adapter is not told to fetch a command that is only partly visible.
        KeMemoryBarrier();
    }
    Dhi23AbWriteRegister(port, DHI_REG_CA, DHI_CA_MAILBOX);
    if (port->autoClear[0] != 0) {
        // The mask leaves the error attention alone. With a response bit 0x8 and the error bit
        // both pending, only 0x8 is written back and the error stays set for its own handling.
        ULONG attention = Dhi23AbReadRegister(port, DHI_REG_HA) & DHI_HA_CLEARABLE;
        if (attention != 0) {
            CrvDebugTraceAdapter(adapter, "Dhi23AbAddMailBox: Found attention condition: %X...\n",
                                 attention);
            Dhi23AbWriteRegister(port, DHI_REG_HA, attention);
        }
    }
}

// Mailbox attention. The completed image comes from wherever the mailbox lives now (the host
// copy after CONFIG_PORT, the adapter memory window before it).
void Dhi23AbHandleMbxEvent(PortObject* Port) {
    // The attention bit is not cleared here: the caller acknowledges it before calling.
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    MbxRequest* active = Port->activeMbx;
    if (active == nullptr) {
        CrvDebugTraceAdapter(
            adapter, "DhiAbHandleMailBoxEvent: MailBox interrupt with no MailBox pending...\n");
        Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_WARNING, DHI_EVENT_MAILBOX_NOT_PENDING, 0);
        return;
    }
    if (active->flags & DHI_MBX_FLAG_POLLED) {
        return;  // its issuer polls for it
    }
    if (Port->shuttingDown) {
        // One request is completed per call, without reading the mailbox and without freeing its
        // context even if it is marked for automatic freeing. mailboxBusy stays 1 meanwhile, so a
        // command issued from a completion routine is queued and completed in its turn.
        DhiCommonCompleteDrainedMbx(active);
        if (CrvSanityIsListEmpty(&Port->mbxPendingQueue)) {
            Port->activeMbx = nullptr;
            Port->mailboxBusy = 0;
        } else {
            // Becomes active without being started; the next call completes it the same way.
            Port->activeMbx = CONTAINING_RECORD(CrvSanityRemoveHeadList(&Port->mbxPendingQueue),
                                                MbxRequest, queueLinks);
        }
        return;
    }

    ULONG word0 = Dhi23AbReadMailboxWord0(port);
    if (word0 & DHI_MBX_OWNER_ADAPTER) {
        // The wait runs its full length with no look at the mailbox in between, followed by a
        // single second read. An owner bit that clears after 30 ms is still noticed only after 100
        // ms.
        for (ULONG i = 0; i < DHI23_MBX_NOT_OWNER_RETRIES; i++) {
            StorPortStallExecution(DHI_MBX_POLL_INTERVAL_US);
        }
        word0 = Dhi23AbReadMailboxWord0(port);
        if (word0 & DHI_MBX_OWNER_ADAPTER) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi23AbHandleMbxEvent: MBATT NOT OWNER: Word 0: %X:   PortObject: %X: UpperContext: %X...\n",
                word0, (ULONG)(ULONG_PTR)Port, (ULONG)(ULONG_PTR)adapter);
            // The request stays active and the mailbox busy, so a later attention can still
            // complete it, or the supervision deadline catches it.
            return;
        }
    }

    // The copy has to come before the release: in adapter memory the release writes word 0 back
    // from this image.
    Dhi23AbCopyMailboxIn(port, &active->image, DHI_MBX_WORDS);
    Dhi23AbReleaseMailbox(port, &active->image);
    // Command and status are taken into locals because the completion routine may reuse the
    // context and the free below may hand it back before the last trace needs the command.
    UCHAR command = active->image.header.command;
    USHORT status = active->image.header.status;
    if (status != 0 && !Dhi23AbIsQuietFailure(command)) {
        // Status goes in the upper half and the command in byte 1: status 5 for command 0x21
        // prints as 52100.
        CrvDebugTraceAdapter(adapter, "Dhi23AbHandleMbxEvent: Have errors: CMD/Status: %X...\n",
                             ((ULONG)status << 16) | ((ULONG)command << 8));
    }
    // Read before the callback, which is free to change the request's flags.
    BOOLEAN autoFree = (BOOLEAN)((active->flags & DHI_MBX_FLAG_AUTO_FREE) != 0);
    Dhi23AbCallCompletion(active);
    if (autoFree) {
        DhiCommonFreeMbxContext(Port, DhiCommonGetMbxContext(active));
    }

    // The mailbox counts as busy until here, so a command issued by the completion routine was
    // queued rather than written over the mailbox, and it can be the one started now.
    MbxRequest* next = Dhi23AbStartNextPending(port);
    if (next == nullptr) {
        if (command != MBX_HEARTBEAT) {
            CrvDebugTraceAdapter(adapter, "Dhi23AbHandleMbxEvent: Mailbox idle: port: %X...\n",
                                 (ULONG)Port->portNumber);
        }
        return;
    }
    if (next->image.header.command != MBX_HEARTBEAT) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbHandleMbxEvent: Submit PENDING command: %X to mailbox for port: %X...\n",
            (ULONG)next->image.header.command, (ULONG)Port->portNumber);
    }
    Dhi23AbAddMailBox(Port, next);
}

// Timer-driven check with two jobs: emptying the mailbox queue on request, and taking the port out
// of use when the active command passes its deadline. It does nothing while an error attention is
// being handled or the mailbox is idle.
void Dhi23AbSuperviseMailbox(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    if (Port->errorAttention || !Port->mailboxBusy || Port->activeMbx == nullptr) {
        return;
    }
    if (Port->drainMailboxQueue) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbPortTimer: Mailbox command shutdown: drain the queue...\n");
        MbxRequest* request = Port->activeMbx;
        // Everything is completed in this one pass, active request first, then the queue in order.
        // activeMbx and mailboxBusy stay set during the callbacks, so a command issued from one
        // joins the tail and is drained too.
        while (request != nullptr) {
            Port->activeMbx = request;
            DhiCommonCompleteDrainedMbx(request);
            request = CrvSanityIsListEmpty(&Port->mbxPendingQueue)
                          ? nullptr
                          : CONTAINING_RECORD(CrvSanityRemoveHeadList(&Port->mbxPendingQueue),
                                              MbxRequest, queueLinks);
        }
        Port->activeMbx = nullptr;
        Port->mailboxBusy = 0;
        return;
    }
    // The deadline tick itself still counts as waiting: a command started at tick 0 with deadline
    // 30 is given up at tick 31. mailboxNeutralized makes the steps below a one-time action.
    if (port->tickCount <= port->mailboxDeadline || port->mailboxNeutralized) {
        return;
    }
    // Read now because the context pool and queue are rebuilt below, after which activeMbx no
    // longer leads to the command.
    UCHAR command = Port->activeMbx->image.header.command;
    CrvDebugTraceAdapter(adapter, "Dhi23AbPortTimer: Mailbox not responding: Neutralize...\n");
    Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_MAILBOX_NOT_RESPONDING,
                            (ULONG)command << 8);
    CrvStorEventLog(adapter, CRV_EVENT_MAILBOX_NOT_RESPONDING, command, 0, 0, 0);
    if (Port->ops.ErrorCallback != nullptr) {
        Port->ops.ErrorCallback(Port, adapter, DHI_HOST_STATUS_MAILBOX_TIMEOUT);
    }
    // Outstanding requests go back to the pool without a completion call; their issuers hear of
    // the failure only through the callbacks above.
    DhiCommonReInitMbxContextQueue(Port);
    CrvDebugTraceAdapter(adapter, "Dhi23AbPortTimer: Severe error: cannot continue: DISABLE...\n");
    port->disabled = 1;
    port->mailboxNeutralized = 1;
    // While PortOffLine runs, a mailbox attention takes the shutting-down branch and completes
    // requests as drained instead of reading a mailbox that has stopped answering.
    Port->shuttingDown = 1;
    if (Port->ops.PortOffLine != nullptr) {
        Port->ops.PortOffLine(Port, DHI23_MBX_OFF_LINE_FLAGS);
    }
    Port->shuttingDown = 0;
    Dhi23AbWriteRegister(port, DHI_REG_HC, 0);
}

// Copies between Buffer and the extension area of the host copy, to the host copy when ToHost is
// non-zero. WordCount is cut to DHI_MBX_EXTENSION_WORDS, so asking for 600 words moves 512.
// Without a host copy it returns silently and Buffer is left unchanged, which a reading caller
// cannot tell from the call itself.
void Dhi23AbCopyMailboxExtension(PortObject* Port, PULONG Buffer, ULONG WordCount, UCHAR ToHost) {
    if (Port->hostMailbox == nullptr) {
        return;
    }
    ULONG count = WordCount < DHI_MBX_EXTENSION_WORDS ? WordCount : DHI_MBX_EXTENSION_WORDS;
    volatile ULONG* extension =
        (volatile ULONG*)((PUCHAR)Port->hostMailbox + DHI_MBX_HOST_EXTENSION_OFFSET);
    for (ULONG i = 0; i < count; i++) {
        if (ToHost) {
            extension[i] = Buffer[i];
        } else {
            Buffer[i] = extension[i];
        }
    }
}
