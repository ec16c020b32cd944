// DHI-4 event and completion queues: the EQ walk of one message, the CQ walk, dispatch of every
// CQE kind, the IOCB and NVMe responses of work-request completions, WQE releases with the
// pending drain, MQ completions and asynchronous events. Runs at DIRQL in the message's
// interrupt routine holding that message's lock (or the interrupt lock), or from the port timer
// under the adapter lock; completion routines are called with that lock held.
#include <fcbytes.h>

#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/hostif/family.h"

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/tracking.h"
#include "crvstor/nvme/nvme_services.h"

namespace {

// Doorbells.
#define CMP_DOORBELL_COUNT_MASK 0x1FFFU
#define CMP_DOORBELL_ARM 0x20000000U
// Same arm bit as CMP_DOORBELL_ARM before the count half is shifted into place: 0x2000 << 16 is
// 0x20000000.
#define CMP_CQ_DOORBELL_ARM_FIELD 0x2000U
#define CMP_EQ_DOORBELL_CLEAR_EQ 0x600U  // bit 9 clears the interrupt, bit 10 marks an EQ

// CQE fields.
#define CMP_CQE_CODE_WQ_COMPLETION 1
#define CMP_CQE_CODE_WQE_RELEASE 2
#define CMP_CQE_CODE_XRI_ABORTED 5
#define CMP_CQE_CODE_OPTIMISED 13
#define CMP_CQE_XB 0x10000000U  // word 3 bit 28

// Completion statuses of a work-request CQE (byte 1).
#define CMP_STATUS_FCP_RSP_ERROR 1
#define CMP_STATUS_LOCAL_REJECT 3
#define CMP_STATUS_ABTS_RESPONSE 0xA
#define CMP_STATUS_FIRST_EXTENDED 0x10
#define CMP_STATUS_PROTECTION 0x16
#define CMP_PROTECTION_BITS 0x17
#define CMP_PROTECTION_PARAMETER 14

// IOCB commands the response rules name.
#define CMP_CMD_SEQUENCE_CONTINUE 0x83
#define CMP_CMD_ELS_REQUEST 0x8A
#define CMP_CMD_XMIT_BLS 0x8C
#define CMP_CMD_ELS_RESPONSE 0x95
#define CMP_CMD_BLS_ACCEPT 0x97
#define CMP_CMD_FCP_READ 0x98
#define CMP_CMD_FCP_WRITE 0x9A
#define CMP_CMD_GEN_REQUEST 0xC2

// Upper-event codes of dropped completions.
#define CMP_EVENT_ILLEGAL_STATE 252
#define CMP_EVENT_NO_CONTEXT 253
#define CMP_EVENT_TAG_MISMATCH 254

// The probe command that completes without a dump.
#define CMP_MBX_PROBE 0x31

// MDSD loopback: the link diagnostic flags that make receive CQs yield after 16 entries.
#define CMP_MDSD_LOOPBACK_MASK 0x8F
#define CMP_MDSD_LOOPBACK 0x84
#define CMP_MDSD_LOOPBACK_BUDGET 16

// Asynchronous events.
#define CMP_ASYNC_LINK_STATE 1
#define CMP_ASYNC_FCOE_FIP 2
#define CMP_ASYNC_GRP5 5
#define CMP_ASYNC_FC_LINK 16
#define CMP_ASYNC_PORT_EVENT 17
#define CMP_LINK_PHYSICAL_DOWN 0
#define CMP_LINK_PHYSICAL_UP 1
#define CMP_LINK_LOGICAL_DOWN 2
#define CMP_LINK_LOGICAL_UP 3
#define CMP_FIP_NEW_FCF 1  // FIP event types (byte 14)
#define CMP_FIP_FCF_DEAD 3
#define CMP_FIP_CLEAR_VIRTUAL_LINK 4
#define CMP_FIP_FCF_MODIFIED 5
// Types of the asynchronous-event up-call (entry 25).
#define CMP_UPCALL_LINK_DOWN 0
#define CMP_UPCALL_LINK_UP 1
#define CMP_UPCALL_FCF_DEAD 2
#define CMP_UPCALL_NEW_FCF 3
#define CMP_UPCALL_CLEAR_VIRTUAL_LINK 4
#define CMP_UPCALL_FCF_MODIFIED 5

PUCHAR CmpBytes(Dhi4Cqe* Cqe) {
    return (PUCHAR)Cqe->word;
}

UCHAR CmpCode(Dhi4Cqe* Cqe) {
    return (UCHAR)((Cqe->word[3] & DHI4_CQE_CODE_MASK) >> DHI4_CQE_CODE_SHIFT);
}

// The barrier after the register write keeps later memory accesses from being moved ahead of the
// doorbell. Both the EQ walk and the CQ walk ring through here, so the order holds for either.
void CmpWriteDoorbell(PortObject* Port, PULONG Register, ULONG Value) {
    StorPortWriteRegisterUlong(Port->upperContext, Register, Value);
    KeMemoryBarrier();
}

// Builds the word that returns Count entries of a CQ and re-arms it in one write. Outside
// interface type 6 the id is split: bits 0-9 stay, bits 10-14 move up by one, and bit 10 stays
// clear, which is the bit an EQ doorbell sets. With id 0x405 and count 3, the upper half gives
// 0x20030000 and the id gives 0x805, so the word is 0x20030805; type 6 gives 0x20030405.
ULONG CmpCqDoorbell(UCHAR IfType, USHORT Id, ULONG Count) {
    ULONG value = ((Count & CMP_DOORBELL_COUNT_MASK) | CMP_CQ_DOORBELL_ARM_FIELD) << 16;
    if (IfType == DHI4_IF_TYPE_6) {
        return value | Id;
    }
    return value | (((ULONG)Id & 0x7C00) << 1) | ((ULONG)Id & 0x3FF);
}

// Outside interface type 6 the low nine id bits stay, bits 9-13 move up by two, and the gap takes
// the two CLEAR_EQ bits. With id 0x203, count 2 and Rearm, the id gives 0x803, the flags make it
// 0xE03, and the word is 0x20020E03. Without Rearm the entries are returned but bit 29 stays
// clear, which the EQ-full path uses before its final arming write.
ULONG CmpEqDoorbell(UCHAR IfType, USHORT Id, ULONG Count, BOOLEAN Rearm) {
    ULONG value = (Count & CMP_DOORBELL_COUNT_MASK) << 16;
    if (IfType == DHI4_IF_TYPE_6) {
        value |= (ULONG)Id & 0xFFF;
    } else {
        value |= (((ULONG)Id & 0x3E00) << 2) | CMP_EQ_DOORBELL_CLEAR_EQ | ((ULONG)Id & 0x1FF);
    }
    return Rearm ? (value | CMP_DOORBELL_ARM) : value;
}

// A report through the upper-event callback, class 3.
void CmpReport(PortObject* Port, UCHAR Code, ULONG Data) {
    if (Port->ops.UpperEventCallback != nullptr) {
        Port->ops.UpperEventCallback(Port, DHI_EVENT_SEVERITY_ERROR, Code, Data);
    }
}

void CmpReportClass(PortObject* Port, UCHAR Severity, UCHAR Code, ULONG Data) {
    if (Port->ops.UpperEventCallback != nullptr) {
        Port->ops.UpperEventCallback(Port, Severity, Code, Data);
    }
}

// The event tag is taken from the port object, not from the caller, so lastEventTag must already
// hold the tag of the current event. Dhi4AbProcessAsynchCQE stores it before it looks at the event
// code.
void CmpUpcall(PortObject* Port, ULONG Data, ULONG Type) {
    if (Port->ops.AsynchEvent != nullptr) {
        Port->ops.AsynchEvent(Port, Port->upperContext, Dhi4AbGetPort(Port)->lastEventTag, Data,
                              Type);
    } else {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbProcessAsynchCQE: no asynchronous event handler: Type: %X...\n",
                             Type);
    }
}

void CmpCallCompletion(IocbContext* Context) {
    if (Context->completionRoutine != nullptr) {
        Context->completionRoutine(Context, Context->completionArgument);
    }
}

// The range check guards the per-path counter array; a context without a ring, or with a path
// outside the table, completes uncounted.
void CmpCountCompletion(IocbContext* Context, UCHAR Path) {
    if (Context->ring != nullptr && Path < DHI4_WQ_TABLE_SIZE) {
        Dhi4AbGetRing(Context->ring)->counters.completionsPerPath[Path]++;
    }
}

// Only traces, reports and counts. The descriptor keeps its state and its owner, and no completion
// routine runs, so an unexpected CQE cannot release an exchange or finish a command.
void CmpIllegalState(PortObject* Port, Dhi4Cqe* Cqe, RqstDesc* Descriptor, USHORT Tag) {
    CrvDeviceExtension* adapter = Port->upperContext;
    PUCHAR b = CmpBytes(Cqe);
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbProcessWQCQE: Illegal RqstDesc state: %d: requestTag: %X...\n",
                         (ULONG)Descriptor->state, (ULONG)Tag);
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbProcessWQCQE: CQE->Header.HWStatus = %X, CQE->Header.ulpStatus = %X, CQE->Header.RequestTag = %X, CQE->Header.CommandSpecific = %X, CQE->Header.ExtendedStatus = %X ...\n",
        (ULONG)b[0], (ULONG)b[1], (ULONG)Tag, Cqe->word[1], Cqe->word[2]);
    CmpReport(Port, CMP_EVENT_ILLEGAL_STATE, (ULONG)Tag << 8);
    Dhi4AbGetPort(Port)->completionErrors++;
}

// Flushes one EQ; Target selects the target-mode rules (EQ 0 for ports other than 0, CQs
// without the receive budget, the twin's trace names).
USHORT CmpFlushEQ(PortObject* Port, USHORT EqOrdinal, BOOLEAN CountStatistics, BOOLEAN Target) {
    // Result is the number of EQEs consumed, not of CQEs; the CQE totals go to cqesProcessed when
    // statistics are wanted. For each EQE the CQ id is translated to an ordinal, that CQ is
    // emptied with its own doorbell, and only after the whole walk is the EQ returned and
    // re-armed.
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4QueueState* queues = &port->queues;
    PCSTR name = Target ? "Dhi4AbFlushTargetEQ" : "Dhi4AbFlushEQ";
    if (Target && Port->portNumber != 0) {
        EqOrdinal = 0;
    }
    if (EqOrdinal >= DHI4_MAX_EQS || EqOrdinal >= queues->eqCount ||
        queues->eqs[EqOrdinal].queueId == DHI4_QUEUE_ID_NONE) {
        return 0;  // a message whose EQ was not created claims nothing
    }
    if (port->restartRequested) {
        // The port reset destroyed the queues in the adapter; until the timer's
        // re-initialisation engages them again their entries and doorbells are stale.
        return 0;
    }
    BOOLEAN statistics = CountStatistics;
    Dhi4QueueDescriptor* eq = &queues->eqs[EqOrdinal];
    // The previous walk stopped at an EQ-full entry, so this one does not rely on EQEs to say
    // which CQs have work: every created CQ is flushed first. The flag is cleared after the sweep,
    // and the walk below may set it again.
    if (eq->flags & DHI4_QUEUE_FLAG_EQ_FULL) {
        CrvDebugTraceAdapter(adapter, "%s: EQ full indication from previous interrupt...\n", name);
        for (USHORT cq = 0; cq < DHI4_MAX_CQS; cq++) {
            if (queues->cqs[cq].ringBytes == 0 || queues->cqs[cq].queueId == DHI4_QUEUE_ID_NONE) {
                continue;
            }
            USHORT flushed = Dhi4AbFlushCQ(Port, cq);
            CrvDebugTraceAdapter(adapter, "%s: Flushed CQ: CQOrdinal: %d: cqeFlushCount: %d...\n",
                                 name, (ULONG)cq, (ULONG)flushed);
            if (statistics) {
                queues->cqesProcessed[EqOrdinal] += flushed;
            }
        }
        eq->flags &= (UCHAR)~DHI4_QUEUE_FLAG_EQ_FULL;
    }
    UCHAR ifType = port->ifType;
    USHORT count = 0;
    Dhi4Eqe* eqe;
    while ((eqe = Dhi4AbGetNextEQE(Port, eq)) != nullptr) {
        ULONG word = eqe->word;
        // A non-zero major code marks an entry that names no CQ but says the EQ was full. The walk
        // ends here and leaves the recovery sweep to the next call through the flag.
        if (word & DHI4_EQE_MAJOR_CODE_MASK) {
            CrvDebugTraceAdapter(adapter, "%s: EQ full indication...\n", name);
            CmpWriteDoorbell(Port, port->registers.eqDoorbell,
                             CmpEqDoorbell(ifType, eq->queueId, count, FALSE));
            eq->flags |= DHI4_QUEUE_FLAG_EQ_FULL;
            // The unarmed doorbell has just returned the entries counted so far. Zeroing the count
            // keeps the arming write after the loop from returning the same entries twice.
            count = 0;
            break;
        }
        // Counted before the CQ id is checked, so that an entry with an unknown id is still
        // returned to the adapter by the doorbell although it is skipped.
        count++;
        USHORT cqId = (USHORT)(word >> DHI4_EQE_RESOURCE_ID_SHIFT);
        USHORT cq = Dhi4AbGetCQOrdinal(Port, cqId);
        if (cq >= DHI4_MAX_CQS || queues->cqs[cq].ringBytes == 0) {
            CrvDebugTraceAdapter(adapter, "%s: EQE names unknown CQId: %X: skipped...\n", name,
                                 (ULONG)cqId);
            port->skippedIds++;
            continue;
        }
        USHORT flushed = Target ? Dhi4AbFlushTargetCQ(Port, cq) : Dhi4AbFlushCQ(Port, cq);
        if (statistics) {
            queues->cqesProcessed[EqOrdinal] += flushed;
        }
    }
    // Written even when no entry was found, because this write also re-arms the EQ; leaving it out
    // on an empty walk would leave the EQ unarmed.
    CmpWriteDoorbell(Port, port->registers.eqDoorbell,
                     CmpEqDoorbell(ifType, eq->queueId, count, TRUE));
    // The counters are indexed by the ordinal actually walked, so a target-mode port other than
    // port 0 adds to the figures of EQ 0.
    if (statistics) {
        if (count > 0) {
            queues->interruptsWithWork[EqOrdinal]++;
        } else {
            queues->interruptsNull[EqOrdinal]++;
        }
    }
    if (DhiDriver.traceTopics != 0) {
        CrvDebugTraceAdapter(adapter, "%s: numFlushed: %d...\n", name, (ULONG)count);
    }
    return count;
}

// Hands each valid entry to Dhi4AbProcessCQE and rings the CQ once at the end for the whole batch,
// arming it at the same time. Completion routines therefore run before the adapter gets the
// entries back. A CQ that is out of range or was not created returns 0 without touching a
// register.
USHORT CmpFlushCQ(PortObject* Port, USHORT CqOrdinal, BOOLEAN Target) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    if (CqOrdinal >= DHI4_MAX_CQS) {
        return 0;
    }
    Dhi4QueueDescriptor* cq = &port->queues.cqs[CqOrdinal];
    if (cq->ringBytes == 0 || cq->queueId == DHI4_QUEUE_ID_NONE) {
        return 0;
    }
    // The mask ignores bits 4-6 of modeByte, so the reported-once bit 0x40 does not matter: 0xC4 &
    // 0x8F is 0x84 and the budget applies, while 0xC1 gives 0x81 and the CQ is walked to its end.
    // The value changes with the FC link events in Dhi4AbProcessAsynchCQE.
    BOOLEAN budget = (BOOLEAN)(!Target && cq->cqKind == DHI4_CQ_KIND_RECEIVE &&
                               (port->modeByte & CMP_MDSD_LOOPBACK_MASK) == CMP_MDSD_LOOPBACK);
    USHORT count = 0;
    Dhi4Cqe* cqe;
    while ((cqe = Dhi4AbGetNextCQE(Port, cq)) != nullptr) {
        Dhi4AbProcessCQE(Port, cqe, cq);
        count++;
        // Entries beyond the sixteenth stay in the ring for a later flush; the doorbell below
        // returns just the ones handled and arms the CQ again.
        if (budget && count >= CMP_MDSD_LOOPBACK_BUDGET) {
            break;
        }
    }
    CmpWriteDoorbell(Port, port->registers.cqDoorbell,
                     CmpCqDoorbell(port->ifType, cq->queueId, count));
    if (DhiDriver.traceTopics != 0) {
        CrvDebugTraceAdapter(Port->upperContext,
                             Target ? "Dhi4AbFlushTargetCQ: numFlushed: %d...\n"
                                    : "Dhi4AbFlushCQ: numFlushed: %d...\n",
                             (ULONG)count);
    }
    return count;
}

// The status of a work-request CQE as the IOCB carries it (4 bits): the protection status and
// every status of 0x10 or more would be truncated, so they become local reject.
UCHAR CmpIocbStatus(UCHAR Status) {
    // An ABTS response counts as success for the IOCB. Other values below 0x10 pass unchanged, so
    // 1 stays 1, while 0x16, which would read as 6 in four bits, becomes 3. Callers that need the
    // exact status must look at the raw CQE byte.
    if (Status == CMP_STATUS_ABTS_RESPONSE) {
        return IOSTAT_SUCCESS;
    }
    if (Status >= CMP_STATUS_FIRST_EXTENDED) {
        return CMP_STATUS_LOCAL_REJECT;
    }
    return Status;
}

// Copies one completed MQ entry back and ends its command; then posts the next one, DHI
// requests before subsystem commands, because the MQ carries one command at a time.
PUCHAR CmpTakeMqe(Dhi4PortObject* Port) {
    // The completed entry is the one at putIndex, and the index moves on only after the slot
    // address is taken. indexLimit is the last valid index, not the entry count: with a limit of
    // 15, index 14 goes to 15 and 15 goes to 0. The result points into the ring, so callers copy
    // what they need before they let another command start.
    Dhi4MqDescriptor* mq = &Port->queues.mq;
    PUCHAR slot = mq->ring + (ULONG)mq->putIndex * DHI4_MQE_SIZE;
    mq->putIndex = mq->putIndex >= mq->indexLimit ? 0 : (USHORT)(mq->putIndex + 1);
    return slot;
}

void CmpDumpMailbox(PortObject* Port, PCSTR MqeText, PCSTR CqeText, const UCHAR* Mqe,
                    Dhi4Cqe* Cqe) {
    // The status sits in bytes 2 and 3 of the MQE, low byte first. A dump is written when either
    // this status or the one in the CQE is non-zero. The first word is put together again for the
    // trace: bytes 0, 0x11, 5, 0 print as 0x51100.
    USHORT mqeStatus = (USHORT)(Mqe[2] | (Mqe[3] << 8));
    if (Mqe[1] != CMP_MBX_PROBE &&
        ((Cqe->word[0] & DHI4_MCQE_STATUS_MASK) != 0 || mqeStatus != 0)) {
        ULONG first = (ULONG)Mqe[0] | ((ULONG)Mqe[1] << 8) | ((ULONG)mqeStatus << 16);
        CrvDebugTraceAdapter(Port->upperContext, MqeText, first);
        CrvDebugTraceAdapter(Port->upperContext, CqeText, Cqe->word[0], Cqe->word[1], Cqe->word[2],
                             Cqe->word[3]);
    }
}

// Must be called with both mailbox paths idle, which both callers check after the completion
// routine has run. At most one request is taken, and it leaves its pending list before it is
// posted. QzFinished only selects the text of the idle trace.
void CmpStartNextMailbox(PortObject* Port, BOOLEAN QzFinished) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    if (!CrvSanityIsListEmpty(&Port->mbxPendingQueue)) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbProcessArmCQE: Initiating pending MbxRequest...\n");
        MbxRequest* next = CONTAINING_RECORD(CrvSanityRemoveHeadList(&Port->mbxPendingQueue),
                                             MbxRequest, queueLinks);
        Dhi4AbPostMbRequest(Port, next);
        return;
    }
    if (!CrvSanityIsListEmpty(&port->qz.pendingList)) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbProcessArmCQE: Initiating pending QZMbxRequest...\n");
        QZMbxContext* next =
            CONTAINING_RECORD(CrvSanityRemoveHeadList(&port->qz.pendingList), QZMbxContext, links);
        Dhi4AbPostQZCommand(Port, next);
        return;
    }
    CrvDebugTraceAdapter(adapter, QzFinished ? "Dhi4AbProcessArmCQE: QZ Mailbox idle...\n"
                                             : "Dhi4AbProcessArmCQE: DHI Mailbox idle...\n");
}

}  // namespace

// DIRQL under the lock of the vector whose CQ reported the aborted exchange.
void Dhi4AbBusyDelayCompletion(PortObject* Port, IocbContext* Context) {
    // Second half of a delayed completion: Dhi4AbProcessWQCQE has already built the response and
    // counted the command, so only untracking and the call-back remain. The delay flag is cleared
    // after the routine returns, so the routine can still see it, and the context must outlive the
    // call. The exchange is detached here but not freed; that is left to the caller.
    DhiCommonUntrackCommand(Port, Context);
    Context->exchange = nullptr;
    CmpCallCompletion(Context);
    Context->flags &= (UCHAR)~DHI_CONTEXT_FLAG_DELAYED_COMPLETION;
}

// Any IRQL; reads the queue table only. Submission, building a WQE.
USHORT Dhi4AbGetCompletionPathCqId(PortObject* Port, UCHAR CompletionPath) {
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    // Path 0 uses the fixed FCP CQ; path n from 1 upwards uses the CQs behind the fixed ones, so
    // path 1 maps to ordinal DHI4_FIXED_CQS. A path whose CQ was not created yields the no-queue
    // id, which the caller has to check before it puts the id into a WQE.
    ULONG ordinal = CompletionPath == 0 ? DHI4_CQ_FCP : (ULONG)DHI4_FIXED_CQS - 1 + CompletionPath;
    if (CompletionPath == DHI4_COMMAND_PATH_NONE || ordinal >= queues->cqCount) {
        return DHI4_QUEUE_ID_NONE;
    }
    return queues->cqs[ordinal].queueId;
}

// The bridge's interrupt routines at DIRQL, under the message's lock (EQ n for message n), or
// the port timer polling EQs under the adapter lock.
USHORT Dhi4AbFlushEQ(PortObject* Port, USHORT EqOrdinal, BOOLEAN CountStatistics) {
    if (Port->targetMode) {
        return Dhi4AbFlushTargetEQ(Port, EqOrdinal, CountStatistics);
    }
    return CmpFlushEQ(Port, EqOrdinal, CountStatistics, FALSE);
}

// As Dhi4AbFlushEQ, on a port in target mode.
USHORT Dhi4AbFlushTargetEQ(PortObject* Port, USHORT EqOrdinal, BOOLEAN CountStatistics) {
    return CmpFlushEQ(Port, EqOrdinal, CountStatistics, TRUE);
}

// DIRQL under the lock of the message whose EQ named the CQ (or the polling port timer).
USHORT Dhi4AbFlushCQ(PortObject* Port, USHORT CqOrdinal) {
    return CmpFlushCQ(Port, CqOrdinal, FALSE);
}

// As Dhi4AbFlushCQ, on a port in target mode.
USHORT Dhi4AbFlushTargetCQ(PortObject* Port, USHORT CqOrdinal) {
    return CmpFlushCQ(Port, CqOrdinal, TRUE);
}

// The CQ walk: DIRQL under the lock of the CQ's message, or the polling port timer.
void Dhi4AbProcessCQE(PortObject* Port, Dhi4Cqe* Cqe, Dhi4QueueDescriptor* Cq) {
    UCHAR code = CmpCode(Cqe);
    if (DhiDriver.traceTopics != 0) {
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbProcessCQE: CompletionType: %x...\n",
                             (ULONG)Cq->cqKind);
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbProcessCQE: CQEType: %x...\n", (ULONG)code);
    }
    // The CQ kind is tested before the code, because the mailbox handler reads word 3 of its
    // entries as flags of its own. Receive entries are also passed on whole, with their code left
    // to the receive handler.
    if (Cq->cqKind == DHI4_CQ_KIND_MAILBOX) {
        Dhi4AbProcessArmCQE(Port, Cqe);
        return;
    }
    if (Cq->cqKind == DHI4_CQ_KIND_RECEIVE) {
        Dhi4AbProcessRQCQE(Port, Cqe, Cq);
        return;
    }
    switch (code) {
        case CMP_CQE_CODE_WQ_COMPLETION:
        case CMP_CQE_CODE_OPTIMISED:
            Dhi4AbProcessWQCQE(Port, Cqe, Cq);
            break;
        case CMP_CQE_CODE_WQE_RELEASE:
            Dhi4AbProcessRelWQE(Port, Cqe, Cq);
            break;
        case CMP_CQE_CODE_XRI_ABORTED:
            Dhi4AbProcessXRIAborted(Port, Cqe);
            break;
        // An unknown code is dropped without a report. CmpFlushCQ still counts the entry, so it
        // goes back to the adapter with the rest.
        default:
            break;
    }
}

// The CQ walk, under the lock of the CQ's message; calls the context's completion routine with
// that lock held.
void Dhi4AbProcessWQCQE(PortObject* Port, Dhi4Cqe* Cqe, Dhi4QueueDescriptor* Cq) {
    UNREFERENCED_PARAMETER(Cq);
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // With error attention raised the entry is ignored: no descriptor is freed and no context
    // completed, so the commands it names stay tracked.
    if (Port->errorAttention) {
        return;
    }
    PUCHAR b = CmpBytes(Cqe);
    USHORT tag = (USHORT)(Cqe->word[0] >> 16);
    // Word 0 carries the request tag in its upper half. The masked low part selects the
    // descriptor; the remaining generation bits tell successive uses of the same descriptor apart
    // and are compared further down.
    ULONG index = tag & DHI4_REQUEST_TAG_INDEX_MASK;
    // A set bit means that the adapter still holds the exchange, so its XRI must not be reused
    // yet. This decides at the end whether the descriptor is freed at once or parked in the
    // ABORTING state.
    BOOLEAN xb = (BOOLEAN)((Cqe->word[3] & CMP_CQE_XB) != 0);
    if (b[1] != 0 && CmpCode(Cqe) == CMP_CQE_CODE_WQ_COMPLETION) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbProcessWQCQE: CQE Dump: %X %X %X %X\n", Cqe->word[0],
                             Cqe->word[1], Cqe->word[2], Cqe->word[3]);
    }
    // A tag naming no descriptor of the pool is the adapter's fault: it is dropped.
    if (port->resources.rqstPool == nullptr || index >= port->resources.rqstCount) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbProcessWQCQE: NULL IocbContext: requestTag: %X...\n",
                             (ULONG)tag);
        CmpReport(Port, CMP_EVENT_NO_CONTEXT, (ULONG)tag << 8);
        port->completionErrors++;
        return;
    }
    RqstDesc* descriptor = &port->resources.rqstPool[index];
    // The owner is read before the state switch, because some branches free the descriptor and
    // still need the context afterwards.
    IocbContext* context = descriptor->owner;
    // The descriptor's state, not the CQE, tells what this completion belongs to. Abort scans,
    // multi aborts and loopback frames are finished in their own branches; only ACTIVE and OPEN go
    // on to the normal command completion below.
    switch (descriptor->state) {
        case XRI_STATE_ABORT_SCAN:
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbProcessWQCQE: Host abort complete: requestTag: %X: ulpStatus: %X: ExtendedStatus: %X: CommandSpecific: %X...\n",
                (ULONG)tag, (ULONG)b[1], Cqe->word[2], Cqe->word[1]);
            Dhi4AbProcessAbortComplete(Port, descriptor);
            return;
        case XRI_STATE_MULTI_ABORT:
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbProcessWQCQE: Multi Abort complete: requestTag: %X: ulpStatus: %X: ExtendedStatus: %X: CommandSpecific: %X...\n",
                (ULONG)tag, (ULONG)b[1], Cqe->word[2], Cqe->word[1]);
            Dhi4AbFreeXRI(Port, descriptor);
            if (context != nullptr) {
                // The link to the exchange is cut before the routine runs, since the descriptor
                // has just been freed and may be given to another command.
                context->exchange = nullptr;
                CmpCallCompletion(context);
            }
            return;
        case XRI_STATE_SPECIAL_RSP:
            Dhi4AbCompleteMdsdLoopbackFrame(Port, descriptor);
            return;
        case XRI_STATE_ABORTING:
            // This is the later CQE of an exchange that was parked because it was still busy. A
            // context with the delay flag has not been completed yet and gets its call-back now;
            // for the others only the descriptor is left to release.
            if (context != nullptr && (context->flags & DHI_CONTEXT_FLAG_DELAYED_COMPLETION)) {
                CrvDebugTraceAdapter(
                    adapter,
                    "Dhi4AbProcessWQCQE: WQCQE: requestTag: %X: XRI: %X BusyDelay Completion...\n",
                    (ULONG)tag, (ULONG)descriptor->xriTag);
                Dhi4AbBusyDelayCompletion(Port, context);
            }
            // The exchange is released only once the adapter no longer reports it busy. A CQE that
            // still has the bit set in this state is unexpected, so the descriptor is kept and the
            // entry reported.
            if (!xb) {
                if (DhiDriver.traceTopics != 0) {
                    CrvDebugTraceAdapter(
                        adapter,
                        "Dhi4AbProcessWQCQE: WQCQE: requestTag: %X: XRI: %X: FREEd from secondary CQE...\n",
                        (ULONG)tag, (ULONG)descriptor->xriTag);
                }
                Dhi4AbFreeXRI(Port, descriptor);
                return;
            }
            CmpIllegalState(Port, Cqe, descriptor, tag);
            return;
        case XRI_STATE_ACTIVE:
        case XRI_STATE_OPEN:
            break;
        default:
            CmpIllegalState(Port, Cqe, descriptor, tag);
            return;
    }
    if (context == nullptr) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbProcessWQCQE: NULL IocbContext: requestTag: %X...\n",
                             (ULONG)tag);
        CmpReport(Port, CMP_EVENT_NO_CONTEXT, (ULONG)tag << 8);
        port->completionErrors++;
        return;
    }
    // The whole tag, generation bits included, must be the one the entry was issued with.
    USHORT issued = context->wqe != nullptr ? (USHORT)((PULONG)context->wqe)[9] : (USHORT)index;
    if (context->exchange != descriptor || tag != issued) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessWQCQE: requestTag-RqstDesc mismatch: expected: %X: got: %X: requestTag: %X...\n",
            (ULONG)issued, (ULONG)(ULONG_PTR)context->exchange, (ULONG)tag);
        CmpReport(Port, CMP_EVENT_TAG_MISMATCH, (ULONG)tag << 8);
        port->completionErrors++;
        return;
    }
    UCHAR path = context->completionPath;
    // Done only after the tag has been accepted, so a dropped CQE cannot lower the load figures.
    // The bytes taken off are WQE word 4, the same word that Dhi4AbCQEToNvmeResponse uses as the
    // transfer length.
    if (path < DHI4_MAX_EQS) {
        InterlockedDecrement(&port->queues.outstandingCommands[path]);
        InterlockedAdd64(&port->queues.outstandingBytes[path], -(LONG64)((PULONG)context->wqe)[4]);
    }
    UCHAR type = context->IocbType;
    // The call-back is held back while the adapter still owns the exchange. The response is built
    // now, because this CQE is gone once the walk moves on; the context stays tracked and attached
    // until Dhi4AbBusyDelayCompletion finishes it. During recovery the delay is skipped and the
    // command completes at once.
    if ((context->flags & DHI_CONTEXT_FLAG_DELAYED_COMPLETION) && xb && !Port->recovering) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbProcessWQCQE: WQCQE: requestTag: %X: XRI: %X Busy Delay ...\n",
                             (ULONG)tag, (ULONG)descriptor->xriTag);
        Dhi4AbCQEToNvmeResponse(Port, Cqe, context);
        context->response = context->iocb;
        CmpCountCompletion(context, context->command.path);
        descriptor->state = XRI_STATE_ABORTING;
        return;
    }
    // Untracking comes before the completion routine, because the routine takes over the context
    // and may reuse it.
    DhiCommonUntrackCommand(Port, context);
    if (type >= DHI4_IOCB_TYPE_NVME_FIRST) {
        Dhi4AbCQEToNvmeResponse(Port, Cqe, context);
    } else {
        Dhi4AbCQEToIocb(Port, Cqe, context);
    }
    context->response = context->iocb;
    // For these three types a busy exchange stays linked to the context after completion. In the
    // other cases the link is cleared before the routine runs, so a reused context does not point
    // at an old descriptor.
    BOOLEAN keep =
        (BOOLEAN)(xb && (type == DHI4_IOCB_TYPE_SEQUENCE_SEND || type == DHI4_IOCB_TYPE_TSEND ||
                         type == DHI4_IOCB_TYPE_TRECEIVE));
    if (!keep) {
        context->exchange = nullptr;
    }
    // Counted before the call, since the context may no longer belong to this code once its
    // routine has returned. After the call only the local values and the descriptor are used.
    CmpCountCompletion(context, context->command.path);
    CmpCallCompletion(context);
    if (!xb) {
        Dhi4AbFreeXRI(Port, descriptor);
    } else if (descriptor->state != XRI_STATE_OPEN) {
        descriptor->state = XRI_STATE_ABORTING;
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessWQCQE: WQCQE: requestTag: %X: XRI: %X: Transition to ABORTING state...\n",
            (ULONG)tag, (ULONG)descriptor->xriTag);
    }
}

// The CQ walk, under the lock of the CQ's message; touches only the context and its IOCB.
BOOLEAN Dhi4AbCQEToIocb(PortObject* Port, Dhi4Cqe* Cqe, IocbContext* Context) {
    // Rewrites the command IOCB in place into its response. Parameter starts as CQE word 2 and is
    // replaced for FCP errors and protection errors; the raw status byte picks the rule, while the
    // four-bit status goes into the owner byte without disturbing its other bits.
    CrvDeviceExtension* adapter = Port->upperContext;
    DhiIocb* iocb = Context->iocb;
    PULONG words = (PULONG)iocb;
    UCHAR raw = CmpBytes(Cqe)[1];
    UCHAR status = CmpIocbStatus(raw);
    iocb->parameter = Cqe->word[2];
    words[15] = 0;
    UCHAR c = iocb->ulpCommand;
    // These commands keep their command code and get no length or residual handling; only status
    // and parameter are set. The other commands leave through the end of the method, where the
    // code is raised by one.
    if (c == CMP_CMD_SEQUENCE_CONTINUE || c == CMP_CMD_XMIT_BLS || c == CMP_CMD_ELS_RESPONSE ||
        c == CMP_CMD_BLS_ACCEPT) {
        iocb->ownerStatus = (UCHAR)((iocb->ownerStatus & ~DHI_IOCB_STATUS_MASK) |
                                    (status << DHI_IOCB_STATUS_SHIFT));
        return TRUE;
    }
    if (c == CMP_CMD_FCP_READ || c == CMP_CMD_FCP_WRITE) {
        if (raw == CMP_STATUS_FCP_RSP_ERROR) {
            // CQE word 1 is the number of bytes moved, and the parameter becomes the residual: a
            // request for 4096 bytes with 3584 moved gives 512. Without a request area the
            // requested length counts as 0.
            ULONG fcpDl = Context->requestArea != nullptr
                              ? FcReadBe32(Context->requestArea + DHI4_FCP_DL_OFFSET)
                              : 0;
            ULONG transferred = Cqe->word[1];
            // The subtraction is unsigned, so 600 bytes moved on a request for 512 would wrap to a
            // huge residual; it is reported as 0 instead.
            if (transferred > fcpDl) {
                CrvDebugTraceAdapter(
                    adapter,
                    "Dhi4AbCQEToIocb: FCP_RSP_ERR: transferred: %d: beyond fcpDl: %d: residual 0...\n",
                    transferred, fcpDl);
                iocb->parameter = 0;
            } else {
                iocb->parameter = fcpDl - transferred;
            }
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbCQEToIocb: FCP_RSP_ERR: fcpDl: %d: ulpCommand: %X: CommandSpecific: %d...\n",
                fcpDl, (ULONG)c, transferred);
        } else if (raw == CMP_STATUS_PROTECTION && (iocb->parameter & CMP_PROTECTION_BITS) != 0) {
            // The error bits are saved in word 15 before the parameter is overwritten with the
            // fixed reason: 0x2B & 0x17 leaves 3. If none of the masked bits is set, the status is
            // already local reject through CmpIocbStatus and the parameter keeps the raw value.
            words[15] = iocb->parameter & CMP_PROTECTION_BITS;
            iocb->parameter = CMP_PROTECTION_PARAMETER;
            status = CMP_STATUS_LOCAL_REJECT;
        }
    } else if ((c == CMP_CMD_GEN_REQUEST || c == CMP_CMD_ELS_REQUEST) && raw == 0) {
        // The received length, as a DHI-2/3 completion reports it in word 0: the ELS handlers
        // check an accept's length before they read it.
        ULONG length = Cqe->word[1];
        // A length above what the context can hold is cut to its maximum, so 300 with a limit of
        // 256 is reported as 256. Only the size bits of the BDE word are replaced; its flags stay.
        if (length > Context->maxResponseLength) {
            length = Context->maxResponseLength;
        }
        iocb->bde.sizeFlags =
            (iocb->bde.sizeFlags & ~DHI_BDE_SIZE_MASK) | (length & DHI_BDE_SIZE_MASK);
        if (c == CMP_CMD_GEN_REQUEST) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbCQEToIocb: Completed GEN_REQUEST: Response payload size: %d: ulpStatus: %X...\n",
                length, (ULONG)raw);
        }
    }
    iocb->ownerStatus =
        (UCHAR)((iocb->ownerStatus & ~DHI_IOCB_STATUS_MASK) | (status << DHI_IOCB_STATUS_SHIFT));
    // The response code is the request code plus one, so an FCP read 0x98 comes back as 0x99 and a
    // write 0x9A as 0x9B. The tests above must use the saved request code, because the field
    // changes here.
    iocb->ulpCommand = (UCHAR)(c + 1);
    return TRUE;
}

namespace {

// The submission-queue head a good NVMe completion reports, for the queue the command went to.
void CmpUpdateSQHead(PortObject* Port, IocbContext* Context, USHORT Head) {
    if (Context->nvmeRequest != nullptr) {
        FcPortUpdateSQHead(Port, (NvmeQueueEntry*)Context->nvmeRequest, Head);
    }
}

}  // namespace

// The CQ walk, under the lock of the CQ's message; touches only the context's NVMe response.
void Dhi4AbCQEToNvmeResponse(PortObject* Port, Dhi4Cqe* Cqe, IocbContext* Context) {
    // Cleared first, so that a reused context cannot keep the flag from an earlier command. It is
    // set again only where the 32-byte extended response has been built here or was received from
    // the other side.
    Context->flags &= (UCHAR)~DHI4_CONTEXT_FLAG_RESPONSE_BUILT;
    PULONG response = (PULONG)Context->nvmeCompletion;
    if (response == nullptr) {
        return;
    }
    // For this type the caller gets the raw CQE; there is no extended response to evaluate and no
    // submission-queue head to pass on.
    if (Context->IocbType == DHI4_IOCB_TYPE_NVME_RESPONSE) {
        CrvSanityMemCopy(response, Cqe->word, sizeof(Dhi4Cqe));
        return;
    }
    PUCHAR b = CmpBytes(Cqe);
    PUCHAR extended = Context->responseArea;
    ULONG transfer = ((PULONG)Context->wqe)[4];
    // An optimised completion stands for a good response that was not stored in memory, so the
    // extended response is put together from the CQE. The buffer is zeroed first, which also
    // leaves the NVMe status in bytes 30 and 31 at success.
    if (CmpCode(Cqe) == CMP_CQE_CODE_OPTIMISED) {
        if (extended != nullptr) {
            CrvSanityZeroMemory(extended, 32);
            extended[2] = 0x08;
            extended[3] = 0x00;
            // Turns CQE word 2 into big-endian order: 0x12 becomes the bytes 00 00 00 12. The
            // transfer length after it is written the same way, so 4096 becomes 00 00 10 00.
            for (ULONG i = 0; i < 4; i++) {
                extended[4 + i] = b[11 - i];
            }
            extended[8] = (UCHAR)(transfer >> 24);
            extended[9] = (UCHAR)(transfer >> 16);
            extended[10] = (UCHAR)(transfer >> 8);
            extended[11] = (UCHAR)transfer;
            CrvSanityMemCopy(extended + 16, &Cqe->word[1], 4);
            extended[20] = b[0];
            extended[21] = b[1];
            extended[24] = b[12];
            extended[25] = b[13];
        }
        response[0] = 0;
        // This CQE form is treated as a complete transfer, so the length is taken from the WQE and
        // not from the entry. It must be stored even when there is no response area, because the
        // caller reads this response array.
        response[1] = transfer;
        response[2] = 0;
        response[3] = Cqe->word[3];
        Context->flags |= DHI4_CONTEXT_FLAG_RESPONSE_BUILT;
        CmpUpdateSQHead(Port, Context, (USHORT)(b[12] | (b[13] << 8)));
        return;
    }
    CrvSanityMemCopy(response, Cqe->word, sizeof(Dhi4Cqe));
    // An extended response is evaluated only when the status says that one arrived, at least 32
    // bytes are reported and there is an area that holds it. Otherwise the copied CQE alone is the
    // result.
    if (b[1] != CMP_STATUS_FCP_RSP_ERROR || Cqe->word[2] < 32 || extended == nullptr) {
        return;
    }
    Context->flags |= DHI4_CONTEXT_FLAG_RESPONSE_BUILT;
    // A non-zero first byte leaves the error status of the CQE in place, with the extended
    // response marked as present for the caller.
    if (extended[0] != 0) {
        return;
    }
    USHORT status = (USHORT)(extended[30] | (extended[31] << 8));
    // Bit 0 of the NVMe status word is the phase tag, so it is shifted out: 0x0001 is success,
    // 0x0004 is status code 2. If the code is zero and the big-endian length equals the requested
    // one, the error status only meant that a response was present; words 0 and 2 are cleared and
    // the command counts as good.
    if (((status >> 1) & 0xFF) == 0 && FcReadBe32(extended + 8) == transfer) {
        response[0] = 0;
        response[2] = 0;
        CmpUpdateSQHead(Port, Context, (USHORT)(extended[24] | (extended[25] << 8)));
    }
}

// The CQ walk, under the lock of the CQ's message (which serves the released WQ).
void Dhi4AbProcessRelWQE(PortObject* Port, Dhi4Cqe* Cqe, Dhi4QueueDescriptor* Cq) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    // Word 2 holds the queue id above the new consumer index: 0x00120020 releases WQ 0x12 up to
    // index 0x20. The index is checked against the ring's last valid index before it is stored, so
    // the room calculation never works with a position outside the ring.
    USHORT wqId = (USHORT)(Cqe->word[2] >> 16);
    USHORT index = (USHORT)Cqe->word[2];
    USHORT ordinal = Dhi4AbGetWQOrdinal(Port, wqId);
    if (ordinal >= DHI4_MAX_WQS || index > port->queues.wqs[ordinal].indexLimit) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbProcessRelWQE: unknown WQId: %X or index: %X: skipped...\n",
                             (ULONG)wqId, (ULONG)index);
        port->skippedIds++;
        return;
    }
    Dhi4WqDescriptor* wq = &port->queues.wqs[ordinal];
    // The new index has to be stored before the pending requests are drained at the end of the
    // method, because it is what gives Dhi4AbInsWQ room for them.
    InterlockedExchange((volatile LONG*)&wq->consumerIndex, (LONG)index);
    wq->releasedEntries += DHI4_WQEC_INTERVAL;
    wq->releases++;
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbProcessRelWQE: CQId: %X: WQId: %X: newIndex: %X...\n",
                         (ULONG)Cq->queueId, (ULONG)wqId, (ULONG)index);
    Dhi4AbProcessWQPendingRequests(Port, wq);
}

// The WQE release in the CQ walk, under the lock of the vector that serves the WQ; a pending
// list that does not empty keeps the WQ's busy flag.
void Dhi4AbProcessWQPendingRequests(PortObject* Port, Dhi4WqDescriptor* Wq) {
    CrvDeviceExtension* adapter = Port->upperContext;
    // Abort scans go before ordinary requests, and those of the overflow WQ, found through ring 0,
    // go on at the release of any WQ. The comparison with overflow below keeps the same list from
    // being worked on twice.
    RingObject* ring0 = Port->rings[0];
    Dhi4WqDescriptor* overflow =
        ring0 != nullptr ? Dhi4AbGetRing(ring0)->wqTable[DHI4_OVERFLOW_PATH] : nullptr;
    if (overflow != nullptr) {
        Dhi4AbProcessWQPendingAborts(Port, overflow);
    }
    // Scans waiting on the released WQ's own list go on as well.
    if (Wq != overflow && !CrvSanityIsListEmpty(&Wq->pendingAborts)) {
        Dhi4AbProcessWQPendingAborts(Port, Wq);
    }
    while (!CrvSanityIsListEmpty(&Wq->pendingRequests)) {
        // The head is only looked at, and it is unlinked after its WQE has gone in. If the WQ is
        // full again, the request is therefore still first in line and the order of submission is
        // kept.
        IocbContext* context = CONTAINING_RECORD(Wq->pendingRequests.Flink, IocbContext, links);
        if (!Dhi4AbInsWQ(Port, Wq, context->wqe, 0)) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbProcessWQPendingRequests: Unable to insert WQE: CommandPath: %d...\n",
                (ULONG)context->command.path);
            return;  // busy and pending stay until the next release
        }
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbProcessWQPendingRequests: Initiated pending WQE: CommandPath: %d...\n",
            (ULONG)context->command.path);
        Wq->drainedCount++;
        if (ring0 != nullptr && context->command.path < DHI4_WQ_TABLE_SIZE) {
            Dhi4AbGetRing(ring0)->counters.postsPerPath[context->command.path]++;
        }
        CrvSanityRemoveEntryList(&context->links);
    }
    // An empty list with the pending flag set (nothing was queued, or another path emptied it)
    // also ends here, so that the WQ is usable again.
    if (Wq->flags & DHI4_WQ_FLAG_PENDING) {
        Wq->flags &= (UCHAR)~DHI4_WQ_FLAG_PENDING;
        InterlockedExchange(&Wq->busy, 0);
    }
}

// The MQ's CQ walk: DIRQL under the lock of that CQ's message, or the polling port timer.
void Dhi4AbProcessArmCQE(PortObject* Port, Dhi4Cqe* Cqe) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    ULONG flags = Cqe->word[3];
    // Events share the CQ of the mailbox queue and are sorted out first, so they cannot be taken
    // for the completion of the active command.
    if (flags & DHI4_MCQE_ASYNC_EVENT) {
        Dhi4AbProcessAsynchCQE(Port, Cqe);
        return;
    }
    // The adapter has taken the entry but not finished the command. The active request and the MQ
    // index stay untouched until the completing CQE arrives.
    if ((flags & DHI4_MCQE_CONSUMED) && !(flags & DHI4_MCQE_COMPLETED)) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbProcessArmCQE: Extended MB command consumed but not completed...\n");
        return;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbProcessArmCQE: TagLo: %X: TagHi: %X...\n", Cqe->word[1],
                         Cqe->word[2]);
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbProcessArmCQE: MailBoxLocked: %d: QZMailBoxLocked: %d...\n",
                         (ULONG)Port->mailboxBusy, (ULONG)port->qzBusy);
    // The CQE is not matched by a tag: it belongs to whichever command is active, which works
    // because the MQ carries one at a time. If neither kind is active, the entry is dropped and
    // the MQ index does not move.
    if (Port->mailboxBusy && Port->activeMbx != nullptr) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbProcessArmCQE: DHI MCQE...\n");
        MbxRequest* request = Port->activeMbx;
        PUCHAR mqe = CmpTakeMqe(port);
        CmpDumpMailbox(Port, "Dhi4AbProcessArmCQE: DHI MQE Dump: %X \n",
                       "Dhi4AbProcessArmCQE: DHI CQE Dump: %X %X %X %X\n", mqe, Cqe);
        CrvSanityMemCopy(request->image.bytes, mqe, DHI4_MQE_SIZE);
        MbxContext* context = DhiCommonGetMbxContext(request);
        // Read before the completion routine runs, because the routine may reuse the request. With
        // this flag set the context is freed here afterwards, so the routine must not free it
        // itself.
        BOOLEAN autoFree = (BOOLEAN)((request->flags & DHI_MBX_FLAG_AUTO_FREE) != 0);
        // The mailbox is marked idle before the call-back, so that the routine can issue a
        // follow-up command directly. That is also why the busy flags are tested again before a
        // pending request is started.
        Port->activeMbx = nullptr;
        Port->mailboxBusy = 0;
        if (context->completionRoutine != nullptr) {
            context->completionRoutine(context, request);
        }
        if (autoFree) {
            DhiCommonFreeMbxContext(Port, context);
        }
        if (!Port->mailboxBusy && !port->qzBusy) {
            CmpStartNextMailbox(Port, FALSE);
        }
        return;
    }
    if (port->qzBusy && port->activeQz != nullptr) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbProcessArmCQE: QZ MCQE...\n");
        QZMbxContext* context = port->activeQz;
        PUCHAR mqe = CmpTakeMqe(port);
        CmpDumpMailbox(Port, "Dhi4AbProcessArmCQE: QZ MQE Dump: %X \n",
                       "Dhi4AbProcessArmCQE: QZ CQE Dump: %X %X %X %X\n", mqe, Cqe);
        // A non-embedded command keeps its payload outside the MQE, so there is nothing in the
        // ring slot to copy back.
        if (!context->nonEmbedded) {
            // At most the 232 payload bytes the MQE holds come back.
            CrvSanityMemCopy(context->payload, mqe + DHI4_MQE_PAYLOAD_OFFSET,
                             DHI4_MQE_EMBEDDED_PAYLOAD_MAX);
        }
        // Same order as for the DHI mailbox: save the free flag, release the active slot, then
        // call the routine, then free. A routine that posts another command keeps the pending one
        // from being started below.
        BOOLEAN autoFree = context->freeAfterCompletion;
        port->activeQz = nullptr;
        port->qzBusy = 0;
        if (context->completionRoutine != nullptr) {
            context->completionRoutine(context);
        }
        if (autoFree) {
            Dhi4AbFreeQZMbxContext(Port, context);
        }
        if (!Port->mailboxBusy && !port->qzBusy) {
            CmpStartNextMailbox(Port, TRUE);
        }
    }
}

// The MQ's CQ walk: DIRQL under the lock of that CQ's message, or the polling port timer;
// the up-calls run with that lock held.
void Dhi4AbProcessAsynchCQE(PortObject* Port, Dhi4Cqe* Cqe) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    PUCHAR b = CmpBytes(Cqe);
    UCHAR code = b[13];
    UCHAR type = b[14];
    // Stored before the event is decoded, because CmpUpcall passes this field on as the tag of the
    // event.
    port->lastEventTag = Cqe->word[2];
    switch (code) {
        case CMP_ASYNC_LINK_STATE: {
            static const UCHAR speeds[] = {0, 0, 0, 1, 10, 20, 25, 40, 100};
            UCHAR status = b[1];
            port->linkStatus = status;
            // The speed code indexes the table, so code 6 gives 25; codes 0 to 2 and codes behind
            // the end of the table give 0.
            port->linkSpeedGbps = b[3] < sizeof(speeds) ? speeds[b[3]] : 0;
            port->qosSpeed = (USHORT)(b[6] | (b[7] << 8));
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbProcessAsynchCQE: LINK_STATE event: LinkStatus: %d: QosSpeed: %d...\n",
                (ULONG)status, (ULONG)port->qosSpeed);
            CrvDebugTraceAdapter(adapter,
                                 "Dhi4AbProcessAsynchCQE: linkStatus: %X: eventTag: %X...\n",
                                 (ULONG)status, port->lastEventTag);
            // Both down states raise the same link-down up-call, but link up is reported only for
            // the logical state; a physical link that has come up is just traced.
            switch (status) {
                case CMP_LINK_PHYSICAL_DOWN:
                    CrvDebugTraceAdapter(adapter,
                                         "Dhi4AbProcessAsynchCQE: Physical link down...\n");
                    CmpUpcall(Port, 0, CMP_UPCALL_LINK_DOWN);
                    break;
                case CMP_LINK_LOGICAL_DOWN:
                    CrvDebugTraceAdapter(adapter, "Dhi4AbProcessAsynchCQE: Logical link down...\n");
                    CmpUpcall(Port, 0, CMP_UPCALL_LINK_DOWN);
                    break;
                case CMP_LINK_LOGICAL_UP:
                    CrvDebugTraceAdapter(adapter, "Dhi4AbProcessAsynchCQE: Logical link up...\n");
                    CmpUpcall(Port, 0, CMP_UPCALL_LINK_UP);
                    break;
                case CMP_LINK_PHYSICAL_UP:
                    CrvDebugTraceAdapter(adapter, "Dhi4AbProcessAsynchCQE: Physical link up...\n");
                    break;
                default:
                    CrvDebugTraceAdapter(adapter,
                                         "Dhi4AbProcessAsynchCQE: Unrecognized linkStatus...\n");
                    break;
            }
            return;
        }
        case CMP_ASYNC_FCOE_FIP: {
            ULONG index = Cqe->word[0];
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbProcessAsynchCQE: FCOE_FIP event: eventType: %X: eventTag: %X: Index: %X...\n",
                (ULONG)type, port->lastEventTag, index);
            // A new FCF is announced with 0 as data, while a dead or modified one passes the index
            // from word 0. For a cleared virtual link that index names a VPI, which is translated
            // to its discovery id, or to 0 if there is no such descriptor.
            switch (type) {
                case CMP_FIP_NEW_FCF:
                    CmpUpcall(Port, 0, CMP_UPCALL_NEW_FCF);
                    break;
                case CMP_FIP_FCF_DEAD:
                    CmpUpcall(Port, index, CMP_UPCALL_FCF_DEAD);
                    break;
                case CMP_FIP_FCF_MODIFIED:
                    CmpUpcall(Port, index, CMP_UPCALL_FCF_MODIFIED);
                    break;
                case CMP_FIP_CLEAR_VIRTUAL_LINK: {
                    Dhi4VpiDescriptor* vpi = Dhi4AbGetVPIDescriptor(Port, index);
                    CmpUpcall(Port, vpi != nullptr ? vpi->discoveryId : 0,
                              CMP_UPCALL_CLEAR_VIRTUAL_LINK);
                    break;
                }
                default:
                    break;
            }
            return;
        }
        case CMP_ASYNC_GRP5:
            if (type == 1) {
                port->qosSpeed = (USHORT)(b[6] | (b[7] << 8));
                CrvDebugTraceAdapter(
                    adapter,
                    "Dhi4AbProcessAsynchCQE: GRP5_EVENT_TYPE_QOS_SPEED: New QosSpeed: %d...\n",
                    (ULONG)port->qosSpeed);
            }
            return;
        case CMP_ASYNC_FC_LINK: {
            UCHAR attention = b[1];
            UCHAR topology = b[2];
            port->currentLinkSpeed = b[3];
            // The low four bits describe the current loopback mode and are rebuilt by each FC link
            // event. The upper bits survive, among them 0x80, which enables the mode handling
            // below, and 0x40, which remembers that the mode was reported.
            port->modeByte &= (UCHAR)~0x0F;
            // Attention 1 blocks further saving of a FLOGI and turns one already saved into one to
            // be delivered. The up-call at the end of this case comes after that, so its receiver
            // finds the new state.
            if (attention == 1) {
                port->flogiSaveBlocked = 1;
                if (port->deferredFlogiState == DHI4_DEFERRED_FLOGI_SAVED) {
                    port->deferredFlogiState = DHI4_DEFERRED_FLOGI_DELIVER;
                }
            } else if (attention == 7) {
                port->trunkConfig = topology;
                // Bytes 6 and 7 are a little-endian speed that is divided by 100: 0x0C80 is 3200
                // and gives 32. With topology 3 the report data is then 0x200300.
                port->logicalLinkSpeed = (USHORT)((b[6] | (b[7] << 8)) / 100);
                CrvDebugTraceAdapter(adapter,
                                     "Dhi4AbProcessAsynchCQE: Trunking 0x%X Logical Speed %d\n",
                                     (ULONG)topology, (ULONG)port->logicalLinkSpeed);
                CmpReport(Port, 57, ((((ULONG)port->logicalLinkSpeed << 8) | topology)) << 8);
            } else {
                if (attention == 6) {
                    CmpReport(Port, 56, 0);
                }
                // For attentions other than 1 and 7 a saved FLOGI is discarded and saving is
                // allowed again, so a frame from the earlier link is not delivered on the next
                // one.
                port->flogiSaveBlocked = 0;
                port->deferredFlogiState = DHI4_DEFERRED_FLOGI_NONE;
                if (port->modeByte & 0x80) {
                    if (attention == 4) {
                        port->modeByte |= 0x01;
                        // Bit 0x40 makes the report a one-time event: it is set with the first
                        // report, and later events find it set and stay silent.
                        if (port->modeByte & 0x40) {
                            port->modeByte |= 0x40;
                        } else {
                            port->modeByte |= 0x40;
                            CmpReport(Port, 47, 0x400);
                        }
                    } else if (attention == 5) {
                        UCHAR extra = (UCHAR)(b[5] & 0x7F);
                        if ((port->modeByte & 0x40) == 0) {
                            port->modeByte |= 0x40;
                            // The report data packs the extra code, the topology and the
                            // attention: 0x29 with topology 1 gives 0x29010500.
                            CmpReport(Port, 47, ((((ULONG)extra << 8) | topology) << 16) | 0x500);
                        }
                        // The low bits were cleared above, so exactly one of the modes 2, 4 or 3
                        // results. Code 0x29 with an odd topology gives 4; together with bit 0x80
                        // this is the value at which CmpFlushCQ limits receive CQs to 16 entries.
                        if (extra != 0x29) {
                            port->modeByte |= 0x02;
                        } else if (topology & 1) {
                            port->modeByte |= 0x04;
                        } else {
                            port->modeByte |= 0x03;
                        }
                    }
                }
            }
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbProcessAsynchCQE: FC Link type %X Speed %X Topology %X FlogiBufState %d MDSDState %X...\n",
                (ULONG)attention, (ULONG)b[3], (ULONG)topology, (ULONG)port->deferredFlogiState,
                (ULONG)port->modeByte);
            CmpUpcall(Port, topology, attention);
            return;
        }
        case CMP_ASYNC_PORT_EVENT:
            if (type == 9) {
                CrvDebugTraceAdapter(
                    adapter,
                    "Dhi4AbProcessAsynchCQE: MisCfgPort (LinkNum %X PortName %X CurrState %X State %X Effect %X)...\n",
                    (ULONG)port->linkNumber, (ULONG)port->portNameChar,
                    (ULONG)(port->linkNumber < DHI4_MISCFG_LINKS
                                ? port->misCfgState[port->linkNumber]
                                : 0),
                    Cqe->word[0], Cqe->word[1]);
                UCHAR link = port->linkNumber;
                if (link < DHI4_MISCFG_LINKS) {
                    // Words 0 and 1 carry one byte for each link, state and effect; link 2 of
                    // 0x00020000 has state 2.
                    UCHAR state = (UCHAR)(Cqe->word[0] >> (8 * link));
                    UCHAR effect = (UCHAR)(Cqe->word[1] >> (8 * link));
                    // The event covers several links, so it is reported only when this port's own
                    // state byte has changed. A new effect with the same state raises no report.
                    if (state != port->misCfgState[link]) {
                        port->misCfgState[link] = state;
                        // Name character, effect and state are packed above an empty low byte:
                        // 0x30, 4 and 2 give 0x30040200. The severity comes from bits 1 and 2 of
                        // the effect: 4 gives 2, an error; 2 gives 1; the other values are a
                        // warning.
                        ULONG data = ((((((ULONG)port->portNameChar << 8) | effect) << 8) | state))
                                     << 8;
                        UCHAR severity = ((effect >> 1) & 3) == 2   ? DHI_EVENT_SEVERITY_ERROR
                                         : ((effect >> 1) & 3) == 1 ? 1
                                                                    : DHI_EVENT_SEVERITY_WARNING;
                        CmpReportClass(Port, severity, 225, data);
                    }
                }
            } else if (type == 2) {
                CrvDebugTraceAdapter(adapter,
                                     "Dhi4AbProcessAsynchCQE: Over-Temperature warning: %dC...\n",
                                     Cqe->word[0]);
                port->overTemperature = 1;
                Port->temperatureValue = Cqe->word[0];
                Port->temperatureKind = DHI_TEMPERATURE_WARNING;
                CmpReport(Port, DHI_EVENT_TEMPERATURE_WARNING, Cqe->word[0] << 8);
            } else if (type == 3) {
                CrvDebugTraceAdapter(
                    adapter, "Dhi4AbProcessAsynchCQE: Normal-Temperature notification: %dC...\n",
                    Cqe->word[0]);
                Port->temperatureValue = Cqe->word[0];
                Port->temperatureKind = DHI_TEMPERATURE_SAFE;
                CmpReport(Port, DHI_EVENT_TEMPERATURE_SAFE, Cqe->word[0] << 8);
            } else {
                CrvDebugTraceAdapter(
                    adapter, "Dhi4AbProcessAsynchCQE: Unrecognized DHI Port Event Type: %X...\n",
                    (ULONG)type);
            }
            return;
        default:
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbProcessAsynchCQE: Unrecognized condition: eventCode: %X...\n",
                (ULONG)code);
            return;
    }
}

// Entry 19. Device IRQL or DPC.
void Dhi4AbEventHandler(PortObject* Port, USHORT EventType) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter, "Dhi4AbEventHandler: Event type: %d...\n", (ULONG)EventType);
    if (EventType != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbEventHandler: Unrecognized event type: %X...\n",
                             (ULONG)EventType);
        return;
    }
    // Without the notify setting the event is only remembered in offLinePending; nothing else
    // happens in this call.
    if (port->offLineNotify) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbEventHandler: Notifying of off line event...\n");
    } else {
        port->offLinePending = 1;
    }
}

// Re-initialisation in the port timer, adapter lock held.
BOOLEAN Dhi4AbReInitQZMailbox(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    Dhi4QzState* qz = &port->qz;
    // Starts the QZ mailbox from nothing: both lists are emptied and each pool context goes back
    // on the free list. Contexts that were pending or active are reclaimed without their
    // completion routines being called, so nobody may still be waiting for one. Without a pool the
    // lists stay empty and the call still succeeds.
    port->qzBusy = 0;
    port->activeQz = nullptr;
    CrvSanityInitializeListHead(&qz->pendingList);
    CrvSanityInitializeListHead(&qz->freeList);
    qz->freeCount = 0;
    qz->totalCount = 0;
    if (qz->poolBase == nullptr) {
        return TRUE;
    }
    for (USHORT i = 0; i < DHI4_QZ_CONTEXTS; i++) {
        QZMbxContext* context = &qz->poolBase[i];
        context->index = i;
        context->inUse = 0;
        CrvSanityInsertTailList(&qz->freeList, &context->links);
        qz->freeCount++;
        qz->totalCount++;
    }
    return TRUE;
}

// The probe's completion only traces: a probe that never completes is caught by the mailbox
// time-out of the port timer.
static void Dhi4AbTestResponseCompletion(MbxContext* Context, MbxRequest* Request) {
    UNREFERENCED_PARAMETER(Request);
    PortObject* port = Context->port;
    CrvDebugTraceAdapter(port->upperContext, "Dhi4AbTestResponseCompletion: PortId: %d...\n",
                         (ULONG)port->portNumber);
}

// The port timer's mailbox probe, every fifth tick; adapter lock held.
BOOLEAN Dhi4AbTestResponse(PortObject* Port) {
    // FALSE means that no probe could be sent, because the port is failed, recovering or removed,
    // or because no context was available. A disabled heartbeat returns TRUE without sending
    // anything, so TRUE is no proof that a probe is on its way.
    if (Port->errorAttention || Port->recovering || Port->surpriseRemoved) {
        return FALSE;
    }
    if (Port->heartbeatDisable) {
        return TRUE;
    }
    MbxContext* context = nullptr;
    if (DhiCommonAllocMbxContext(Port, 0, nullptr, &context) != STATUS_SUCCESS) {
        return FALSE;
    }
    // The zeroed image needs only its command byte, which is byte 1 of the MQE, the byte
    // CmpDumpMailbox tests to leave probes out of the dumps. The context is set to free itself and
    // is not touched after it has been issued.
    CrvSanityZeroMemory(context->request.image.bytes, DHI4_MQE_SIZE);
    context->request.image.bytes[1] = CMP_MBX_PROBE;
    context->autoFree = 1;
    context->completionRoutine = Dhi4AbTestResponseCompletion;
    Port->ops.IssueMbCommand(Port, context);
    return TRUE;
}

// Any IRQL; one register read. Entry 16 and the adapter validation of the common layer.
BOOLEAN Dhi4AbIsPortResponsive(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    if (Port->surpriseRemoved || Port->errorAttention) {
        return FALSE;
    }
    // Only interface type 2 is checked through its status register; the other types count as
    // responsive once the two flags above are clear. A register read of all ones is what a PCI
    // device that no longer answers returns.
    if (port->ifType != DHI4_IF_TYPE_2) {
        return TRUE;
    }
    return (BOOLEAN)(StorPortReadRegisterUlong(Port->upperContext, port->registers.portStatus) !=
                     0xFFFFFFFFU);
}
