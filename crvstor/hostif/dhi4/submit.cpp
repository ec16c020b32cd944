// DHI-4 work queue submission: insertion into a WQ with its doorbell, the translated path of
// ring slot 4 and the fast path of slot 7. A WQ is owned through its path list entry, its busy
// word, or the lock its pending drain runs under (the message lock of the vector whose EQ serves
// the WQ's CQ, or the interrupt lock); pending lists are changed only by the owner of that lock
// or by callers holding the adapter lock, which includes it.
#include "crvstor/hostif/dhi4/dhi4_wqe.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/tracking.h"

namespace {

#define INS_WQ_DOORBELL_COUNT_ONLY 0x10000U
#define INS_WQ_DOORBELL_ONE 0x100U
#define INS_DPP_DOORBELL_BASE 0x600U
#define INS_DPP_DOORBELL_SHIFT 14

struct InsNames {
    PCSTR full;
    PCSTR wqec;
};

// Steps 2-7 of both insertion forms: room, WQEC, copy, doorbell, index.
BOOLEAN InsInsert(PortObject* Port, Dhi4WqDescriptor* Wq, PULONG Wqe, ULONG CopyBytes,
                  ULONG SlotBytes, BOOLEAN WqIdHint, const InsNames& Names) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    ULONG next = Wq->hostIndex >= Wq->indexLimit ? 0 : Wq->hostIndex + 1;
    // The consumer index is written by WQE releases on another vector: read it atomically.
    ULONG consumer = (ULONG)InterlockedCompareExchange((volatile LONG*)&Wq->consumerIndex, 0, 0);
    if (next == consumer) {
        CrvDebugTraceAdapter(adapter, Names.full, (Wqe[7] >> DHI4_WQE7_COMMAND_SHIFT) & 0xFF,
                             Wqe[6] & 0xFFFF, Wqe[9] & 0xFFFF);
        return FALSE;
    }
    if (WqIdHint && port->perfHintsEnabled && port->perfHintsWqMode) {
        Wqe[10] = (Wqe[10] & ~DHI4_WQE10_WQ_ID_MASK) | ((ULONG)Wq->wqId * 2);
    }
    Wq->inserts++;
    if (--Wq->wqecCountdown == 0) {
        if ((Wq->hostIndex % DHI4_WQEC_INTERVAL) != DHI4_WQEC_INTERVAL - 1) {
            CrvDebugTraceAdapter(adapter, Names.wqec, Wq->hostIndex);
        }
        Wq->wqecRequests++;
        Wq->wqecCountdown = DHI4_WQEC_INTERVAL;
        Wqe[11] |= DHI4_WQE11_WQEC;
    } else {
        Wqe[11] &= ~DHI4_WQE11_WQEC;
    }
    PUCHAR slot = Wq->ring + (SIZE_T)Wq->hostIndex * SlotBytes;
    CrvSanityMemCopy(slot, Wqe, (LONG)CopyBytes);
    if (Wq->flags & DHI4_WQ_FLAG_DPP) {
        const ULONG64* source = (const ULONG64*)Wqe;
        for (ULONG i = 0; i < SlotBytes / sizeof(ULONG64); i++) {
            StorPortWriteRegisterUlong64(adapter, (PULONG64)Wq->dppWindow + i, source[i]);
        }
        KeMemoryBarrier();
        ULONG value = ((((ULONG)Wq->flags & DHI4_WQ_FLAG_DPP_ID_MASK) | INS_DPP_DOORBELL_BASE)
                       << INS_DPP_DOORBELL_SHIFT) |
                      Wq->wqId;
        StorPortWriteRegisterUlong(adapter, Wq->dppDoorbell, value);
    } else if (Wq->doorbellFormat == DHI4_WQ_DOORBELL_COUNT_ONLY) {
        StorPortWriteRegisterUlong(adapter, Wq->doorbell, Wq->wqId | INS_WQ_DOORBELL_COUNT_ONLY);
    } else {
        ULONG value = (((Wq->hostIndex & 0xFF) | INS_WQ_DOORBELL_ONE) << 16) | Wq->wqId;
        StorPortWriteRegisterUlong(adapter, Wq->doorbell, value);
    }
    KeMemoryBarrier();
    Wq->hostIndex = next;
    return TRUE;
}

BOOLEAN InsTakeBusy(Dhi4WqDescriptor* Wq) {
    return (BOOLEAN)(InterlockedCompareExchange(&Wq->busy, 1, 0) == 0);
}

void InsReleaseBusy(Dhi4WqDescriptor* Wq) {
    InterlockedExchange(&Wq->busy, 0);
}

// The lock the pending drain of Wq runs under.
struct InsDrainLock {
    STOR_LOCK_HANDLE handle;
    UCHAR perMessage;
    ULONG mask;
    BOOLEAN held;
};

void InsAcquireDrainLock(PortObject* Port, Dhi4WqDescriptor* Wq, InsDrainLock* Lock) {
    CrvDeviceExtension* adapter = Port->upperContext;
    USHORT message = Dhi4AbGetWqMessage(Port, Wq);
    Lock->perMessage = (UCHAR)(adapter->perMessageLock != 0 && message < 32);
    Lock->mask = Lock->perMessage ? (1U << message) : CRV_ALL_MESSAGES;
    CrvSanityAcquireStorSpinLock(adapter, InterruptLock, &Lock->handle, Lock->perMessage,
                                 Lock->mask);
    Lock->held = TRUE;
}

void InsReleaseDrainLock(PortObject* Port, InsDrainLock* Lock) {
    if (Lock->held) {
        CrvSanityReleaseStorSpinLock(Port->upperContext, &Lock->handle, Lock->perMessage,
                                     Lock->mask);
        Lock->held = FALSE;
    }
}

}  // namespace

// Any IRQL; reads the queue bindings only. The submitter choosing the lock of a WQ's drain.
USHORT Dhi4AbGetWqMessage(PortObject* Port, Dhi4WqDescriptor* Wq) {
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    USHORT cq = Dhi4AbGetCQOrdinal(Port, Wq->cqId);
    if (cq >= DHI4_CQ_BINDING_SIZE) {
        return DHI4_ORDINAL_NONE;
    }
    return queues->cqToEq[cq];
}

// The WQ's owner (its path list entry, its busy word or its drain lock): submission, the
// pending drain, and the exchange-recovery and receive paths.
BOOLEAN Dhi4AbInsWQ(PortObject* Port, Dhi4WqDescriptor* Wq, PVOID Wqe, ULONG Trim) {
    if (Wq->entrySize > DHI4_WQ_ENTRY_SIZE) {
        return Dhi4AbInsWQ128(Port, Wq, Wqe, 0);
    }
    static const InsNames names = {"Dhi4AbInsWQ: WQ full: Op: %X: XRITag: %X: RequestTag: %X...\n",
                                   "Dhi4AbInsWQ: Illegal WQEC index: %X...\n"};
    NT_ASSERT(Trim == 0 || Trim == DHI4_WQE_TRIM_FAST);
    return InsInsert(Port, Wq, (PULONG)Wqe, DHI4_WQE_BYTES - Trim, DHI4_WQ_ENTRY_SIZE, TRUE, names);
}

// As Dhi4AbInsWQ, for a WQ of 128-byte entries.
BOOLEAN Dhi4AbInsWQ128(PortObject* Port, Dhi4WqDescriptor* Wq, PVOID Wqe, ULONG Trim) {
    UNREFERENCED_PARAMETER(Trim);
    static const InsNames names = {
        "Dhi4AbInsWQ128: WQ full: Op: %X: XRITag: %X: RequestTag: %X...\n",
        "Dhi4AbInsWQ128: Illegal WQEC index: %X...\n"};
    if (Wq->doorbell == nullptr) {
        Wq->doorbell = Dhi4AbGetPort(Port)->registers.wqDoorbell;
    }
    return InsInsert(Port, Wq, (PULONG)Wqe, DHI4_WQ128_ENTRY_SIZE, DHI4_WQ128_ENTRY_SIZE, FALSE,
                     names);
}

// The WQ's owner, holding its busy word or its drain lock (or the adapter lock, which includes it).
void Dhi4AbQueuePendingWQE(Dhi4WqDescriptor* Wq, IocbContext* Context) {
    CrvSanityInsertTailList(&Wq->pendingRequests, &Context->links);
    Wq->pendingCount++;
    Wq->flags |= DHI4_WQ_FLAG_PENDING;
}

// Slot 4. Adapter lock held (the callers' InSynch paths), or the completion path of the vector
// that serves the ring's WQ.
void Dhi4AbStartIocbCommand(RingObject* Ring, IocbContext* Context) {
    PortObject* port = Ring->ops.port;
    Dhi4RingObject* ring = Dhi4AbGetRing(Ring);
    Dhi4WqDescriptor* wq = ring->wqTable[0];
    if (Ring->ordinal == 0) {
        Context->command.path = DHI4_OVERFLOW_PATH;
        wq = ring->wqTable[DHI4_OVERFLOW_PATH];
    }
    if (wq == nullptr || !Dhi4AbIocbToWQE(port, Context)) {
        if (wq == nullptr) {
            CrvDebugTraceAdapter(port->upperContext,
                                 "Dhi4AbStartIocbCommand: no WQ bound to ring: %d...\n",
                                 (ULONG)Ring->ordinal);
            Dhi4AbSetLocalReject(Context, DHI_REASON_NO_RESOURCES);
        }
        if (Context->completionRoutine != nullptr) {
            Context->completionRoutine(Context, Context->completionArgument);
        }
        return;
    }
    Context->flags &= (UCHAR)~DHI_CONTEXT_FLAG_DELAYED_COMPLETION;
    if (Context->IocbType == DHI4_IOCB_TYPE_ABORT) {
        CrvSanityInsertTailList(&wq->pendingAborts, &Context->links);
        return;
    }
    DhiCommonTrackCommand(port, Context);
    BOOLEAN taken = InsTakeBusy(wq);
    if (taken && (wq->flags & DHI4_WQ_FLAG_PENDING) == 0 &&
        Dhi4AbInsWQ(port, wq, Context->wqe, 0)) {
        InsReleaseBusy(wq);
        return;
    }
    // A caller that took the busy word keeps it: the drain releases it with the last entry.
    Dhi4AbQueuePendingWQE(wq, Context);
}

// Slot 7. Build-I/O or start-I/O without the adapter lock; the overflow WQ is used under its
// drain lock.
BOOLEAN Dhi4AbStartWQECommand(RingObject* Ring, IocbContext* Context) {
    PortObject* port = Ring->ops.port;
    Dhi4PortObject* port4 = Dhi4AbGetPort(port);
    CrvDeviceExtension* adapter = port->upperContext;
    Dhi4RingObject* ring = Dhi4AbGetRing(Ring);
    UCHAR path = Context->command.path;
    Dhi4WqDescriptor* wq = nullptr;
    PSLIST_ENTRY popped = nullptr;
    if (path < DHI4_COMMAND_PATHS) {
        popped = InterlockedPopEntrySList(&ring->pathLists[path]);
        if (popped != nullptr) {
            wq = CONTAINING_RECORD(popped, Dhi4WqDescriptor, pathLink);
        } else {
            ring->counters.collisionsPerPath[path]++;
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbStartWQECommand: Collided on WQ: WQId: %d...\n",
                ring->wqTable[path] != nullptr ? (ULONG)ring->wqTable[path]->wqId : 0xFFFFU);
        }
    } else {
        ring->counters.requestsWithoutPath++;
    }
    BOOLEAN fallback = (BOOLEAN)(wq == nullptr);
    if (fallback) {
        path = DHI4_OVERFLOW_PATH;
        Context->command.path = path;
        wq = ring->wqTable[DHI4_OVERFLOW_PATH];
    }
    UCHAR poppedPath = (UCHAR)(popped != nullptr ? path : 0);

    Dhi4AbBDECountToSGECount(port, Context);
    RqstDesc* descriptor = wq != nullptr ? Dhi4AbAllocateXRI(port, Context) : nullptr;
    if (descriptor == nullptr) {
        if (popped != nullptr) {
            InterlockedPushEntrySList(&ring->pathLists[poppedPath], popped);
        }
        return FALSE;
    }
    PULONG w = (PULONG)Context->wqe;
    Dhi4AbTransferSGL(Context, descriptor, DHI4_SGL_FCP_FIRST_DATA);
    if (Context->IocbType == DHI4_IOCB_TYPE_NVME_FAST) {
        if (Context->requestArea != nullptr) {
            *(PUSHORT)(Context->requestArea + 26) = descriptor->xriTag;
        }
        if (w[10] & DHI4_WQE10_WQE128) {
            w[20] |= (ULONG)descriptor->xriTag << 16;
        }
        if ((port4->dbgMode & 0x40) == 0) {
            Context->flags |= DHI_CONTEXT_FLAG_DELAYED_COMPLETION;
        }
    } else {
        Context->flags &= (UCHAR)~DHI_CONTEXT_FLAG_DELAYED_COMPLETION;
    }
    descriptor->completionObject = Context->nvmeCompletion;
    descriptor->state = XRI_STATE_ACTIVE;
    descriptor->abortTag = w[8];
    descriptor->commandPath = path;
    if (Context->IocbType < DHI4_IOCB_TYPE_NVME_FIRST) {
        descriptor->node = Context->node;  // the FC node an unresponsive-target report names
    }
    w[6] = (w[6] & 0xFFFF0000U) | descriptor->xriTag;
    w[9] = (w[9] & 0xFFFF0000U) | descriptor->requestTag |
           ((descriptor->generation & DHI4_REQUEST_TAG_GENERATION_MASK)
            << DHI4_REQUEST_TAG_GENERATION_SHIFT);
    UCHAR completionPath = Context->completionPath;
    USHORT cqId = Dhi4AbGetCompletionPathCqId(port, completionPath);
    w[11] = (w[11] & 0x0000FFFFU) | ((ULONG)cqId << DHI4_WQE11_CQ_ID_SHIFT);
    ULONG trim = DHI4_WQE_TRIM_FAST;
    if (port4->perfHintsEnabled && Context->bdesInUse > 2) {
        w[13] = Context->bdeList[2].sizeFlags;
        w[14] = Context->bdeList[2].addressLow;
        w[15] = Context->bdeList[2].addressHigh;
        trim = 0;
    } else if (port4->pbdeEnabled) {
        trim = 0;
    }
    if (completionPath < DHI4_MAX_EQS) {
        InterlockedIncrement(&port4->queues.outstandingCommands[completionPath]);
        InterlockedAdd64(&port4->queues.outstandingBytes[completionPath], (LONG64)w[4]);
    }
    DhiCommonTrackCommand(port, Context);
    if (DhiDriver.traceTopics != 0) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbStartWQECommand: CommandPath: %d: CompletionPath: %d: CQId: %X...\n",
            (ULONG)path, (ULONG)completionPath, (ULONG)cqId);
        CrvDebugTraceAdapter(adapter, "Dhi4AbStartWQECommand: WQE: requestTag: %X: XRI: %X...\n",
                             w[9] & 0xFFFF, (ULONG)descriptor->xriTag);
    }

    InsDrainLock lock = {};
    if (fallback) {
        InsAcquireDrainLock(port, wq, &lock);
    }
    BOOLEAN taken = InsTakeBusy(wq);
    if (taken && (wq->flags & DHI4_WQ_FLAG_PENDING) == 0 && Dhi4AbInsWQ(port, wq, w, trim)) {
        ring->counters.postsPerPath[path]++;
        InsReleaseBusy(wq);
        InsReleaseDrainLock(port, &lock);
        if (popped != nullptr) {
            InterlockedPushEntrySList(&ring->pathLists[poppedPath], popped);
        }
        return TRUE;
    }
    if (!lock.held) {
        InsAcquireDrainLock(port, wq, &lock);
    }
    BOOLEAN posted = FALSE;
    if ((wq->flags & DHI4_WQ_FLAG_PENDING) == 0 && Dhi4AbInsWQ(port, wq, w, trim)) {
        ring->counters.postsPerPath[path]++;
        wq->lockedInserts++;
        if (taken) {
            InsReleaseBusy(wq);
        }
        posted = TRUE;
    } else {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbStartWQECommand: Unable to insert WQE: requestTag: %X: XRI: %X: CommandPath: %d...\n",
            w[9] & 0xFFFF, (ULONG)descriptor->xriTag, (ULONG)path);
        if (Context->IocbType == DHI4_IOCB_TYPE_NVME_FAST) {
            if (taken) {
                InsReleaseBusy(wq);
            }
            DhiCommonUntrackCommand(port, Context);
            Dhi4AbFreeXRI(port, descriptor);
            Context->exchange = nullptr;
        } else {
            Dhi4AbQueuePendingWQE(wq, Context);
            posted = TRUE;
        }
    }
    InsReleaseDrainLock(port, &lock);
    if (popped != nullptr) {
        InterlockedPushEntrySList(&ring->pathLists[poppedPath], popped);
    }
    return posted;
}
