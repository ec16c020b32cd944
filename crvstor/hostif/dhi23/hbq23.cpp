// Receive-buffer queues (HBQs) of the DHI-2/3 rings and the ring resets: building and
// configuring the queues, lending buffers through slot 5, the receive-buffer responses, the
// reclaim that takes lent buffers back, and the resets of slot 8 and of the read/write test.
// Every routine runs under the adapter lock; the mailbox commands here are polled. Indexes and
// tags the adapter hands back are checked before they are used.
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/pools.h"

#define MBX_RESET_RING 0x0A
#define MBX_PAUSE_HBQ 0x7D
#define MBX_RESUME_HBQ 0x7E

// Host-memory words (from the host mailbox) where the adapter publishes each queue's get index.
#define DHI23_HBQ_GET_WORD 64
// Adapter-memory words after the host-group offset where the host publishes each put index.
#define DHI23_HBQ_PUT_WORD 16

#define DHI23_HBQ_ID(Ordinal, Queue) (2 * (ULONG)(Ordinal) + (Queue))
#define DHI23_HBQ_QUEUE_SHIFT 16
#define DHI23_HBQ_QUEUE_MASK 0x00FF0000U
#define DHI23_RESPONSE_SIZE_DHI3 64  // receive-queue responses come only in DHI-3 mode

// CONFIG_HBQ: image bytes and the profiles of word 10, by ring ordinal.
#define DHI23_CONFIG_HBQ_BYTE_5 5
#define DHI23_CONFIG_HBQ_BYTE_6 6
#define DHI23_CONFIG_HBQ_RING_MASK_BYTE 8
#define DHI23_CONFIG_HBQ_ID_OFFSET 10
#define DHI23_CONFIG_HBQ_ENTRIES_OFFSET 14
#define DHI23_CONFIG_HBQ_ADDRESS_WORD 4
#define DHI23_CONFIG_HBQ_PROFILE_WORD 10
#define DHI23_HBQ_PROFILE_RING0_TARGET 0x08FF06FFU
#define DHI23_HBQ_PROFILE_RING0 0xE2FF04F8U
#define DHI23_HBQ_PROFILE_RING1 0x01FE22FFU
#define DHI23_HBQ_PROFILE_RING2 0x05FF04FFU
#define DHI23_HBQ_PROFILE_RING3 0x20FF04F8U
// Pause and resume HBQ: the id at bytes 6-7. RESET_RING: the ordinal in word 1.
#define DHI23_PAUSE_HBQ_ID_OFFSET 6
#define DHI23_RESET_RING_ORDINAL_WORD 1

#define CRV_EVENT_TAG_OUT_OF_RANGE 1400

// Failure texts of the ring resets (the read/write reset shares the slot-8 texts).
static const CHAR kResetRingNoContext[] = "Dhi23AbResetRing: Failed to allocate MbxContext...\n";
static const CHAR kResetRingFailed[] =
    "Dhi23AbResetRing: Failed to issue mailbox command: status: %X...\n";
static const CHAR kResetErbmNoContext[] =
    "Dhi23AbResetRingERBM: Failed to allocate MbxContext...\n";
static const CHAR kResetErbmFailed[] = "Dhi23AbResetRingERBM: Failed to issue mailbox command...\n";
static const CHAR kResetRwPauseFailed[] = "Dhi23AbResetRWRing: Failed to issue pause HBQ...\n";

namespace {

// A value the adapter handed back lies outside what it may name: logged and reported as the
// response path's own tag errors are, and never used.
void Dhi23AbReportTagOutOfRange(PortObject* Port, ULONG Value, ULONG Limit, UCHAR Command) {
    CrvStorEventLog(Port->upperContext, CRV_EVENT_TAG_OUT_OF_RANGE, Value, Limit, Command, 0);
    Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_TAG_BEYOND_POOL, 0);
}

// A context index the adapter named: inside the ring's pool, or traced with Text (index, pool
// size) and reported as a tag error.
BOOLEAN Dhi23AbIsTagInPool(RingObject* Ring, ULONG Index, UCHAR Command, PCSTR Text) {
    if (Index < Ring->poolSize) {
        return TRUE;
    }
    PortObject* port = Ring->ops.port;
    CrvDebugTraceAdapter(port->upperContext, Text, Index, (ULONG)Ring->poolSize);
    Dhi23AbReportTagOutOfRange(port, Index, Ring->poolSize, Command);
    return FALSE;
}

// The adapter's get index of Hbq, read from host memory.
ULONG Dhi23AbReadHbqGet(Dhi23HbqObject* Hbq, UCHAR Queue) {
    volatile ULONG* host = (volatile ULONG*)Hbq->port->hostMailbox;
    return host[DHI23_HBQ_GET_WORD + DHI23_HBQ_ID(Hbq->ring->ordinal, Queue)];
}

void Dhi23AbWriteHbqPut(Dhi23HbqObject* Hbq) {
    StorPortWriteRegisterUlong(Hbq->port->upperContext, Hbq->putLocation, Hbq->putIndex);
}

// Empties the queue's bookkeeping (nothing is completed) and recomputes its put location.
void Dhi23AbClearHbq(Dhi23PortObject* Port, RingObject* Ring, UCHAR Queue) {
    Dhi23HbqObject* hbq = &Ring->hbq[Queue];
    hbq->paused = 0;
    hbq->putIndex = 0;
    hbq->posted = 0;
    hbq->completed = 0;
    hbq->waiting = 0;
    hbq->outstanding = 0;
    CrvSanityInitializeListHead(&hbq->waitingList);
    hbq->port = &Port->common;
    hbq->ring = Ring;
    hbq->lastIndex = DHI23_HBQ_ENTRIES - 1;
    hbq->putLocation = Port->adapterMemory + Port->hostGroupOffset + DHI23_HBQ_PUT_WORD +
                       DHI23_HBQ_ID(Ring->ordinal, Queue);
}

MbxContext* Dhi23AbTakeMbxContext(PortObject* Port) {
    MbxContext* context = nullptr;
    if (DhiCommonAllocMbxContext(Port, 0, nullptr, &context) != STATUS_SUCCESS) {
        return nullptr;
    }
    CrvSanityZeroMemory(&context->request.image, sizeof(context->request.image));
    context->requestType = DHI_MBX_REQUEST_POLLED_TYPE;
    context->autoFree = 0;
    context->completionRoutine = nullptr;
    return context;
}

USHORT Dhi23AbIssuePolled(PortObject* Port, MbxContext* Context) {
    MbxRequest* request = DhiCommonPrepareMbxSubmission(Context);
    request->flags |= DHI_MBX_FLAG_POLLED;
    return Dhi23AbIssueMbCommand(request, Port);
}

// One polled ring command (pause or resume of the ring's first queue, RESET_RING) with a
// context of its own. FALSE, traced with the caller's texts, when no MbxContext is left or the
// adapter refuses it (the failure text may show the status).
BOOLEAN Dhi23AbRunRingCommand(RingObject* Ring, UCHAR Command, PCSTR NoContextText,
                              PCSTR FailureText) {
    PortObject* port = Ring->ops.port;
    MbxContext* context = Dhi23AbTakeMbxContext(port);
    if (context == nullptr) {
        CrvDebugTraceAdapter(port->upperContext, "%s", NoContextText);
        return FALSE;
    }
    DhiMailbox* image = &context->request.image;
    image->header.command = Command;
    if (Command == MBX_RESET_RING) {
        image->words[DHI23_RESET_RING_ORDINAL_WORD] = Ring->ordinal;
    } else {
        USHORT id = (USHORT)DHI23_HBQ_ID(Ring->ordinal, 0);
        CrvSanityMemCopy(&image->bytes[DHI23_PAUSE_HBQ_ID_OFFSET], &id, sizeof(id));
    }
    USHORT status = Dhi23AbIssuePolled(port, context);
    DhiCommonFreeMbxContext(port, context);
    if (status != 0) {
        CrvDebugTraceAdapter(port->upperContext, FailureText, (ULONG)status);
        return FALSE;
    }
    return TRUE;
}

// CONFIG_HBQ for queue 0 of Ring; the ring's ERBM byte records the outcome. FALSE only when no
// MbxContext is left.
BOOLEAN Dhi23AbConfigureHbq(PortObject* Port, RingObject* Ring, PCSTR Name) {
    if (!Dhi23AbGetPort(Port)->erbmActive) {
        // CONFIG_PORT did not grant ERBM (or fell back to DHI-2 mode): the adapter refuses
        // CONFIG_HBQ, so the ring posts its buffers as commands without asking.
        Ring->erbmConfigured = 0;
        CrvDebugTraceAdapter(Port->upperContext, "%s: Failed to configure ERBM...\n", Name);
        return TRUE;
    }
    MbxContext* context = Dhi23AbTakeMbxContext(Port);
    if (context == nullptr) {
        return FALSE;
    }
    Dhi23AbFormatConfigHBQ(&context->request.image, Ring, Ring->ordinal, 0);
    USHORT status = Dhi23AbIssuePolled(Port, context);
    Ring->erbmConfigured = (UCHAR)(status == 0);
    DhiCommonFreeMbxContext(Port, context);
    CrvDebugTraceAdapter(Port->upperContext, "%s: ConfigHBQ complete: status: %X: RingId: %d...\n",
                         Name, (ULONG)status, (ULONG)Ring->ordinal);
    if (Ring->erbmConfigured) {
        CrvDebugTraceAdapter(Port->upperContext, "%s: ERBM Configured...\n", Name);
    } else {
        CrvDebugTraceAdapter(Port->upperContext, "%s: Failed to configure ERBM...\n", Name);
    }
    return TRUE;
}

// Returns every context of the ring's pool still in use (state 1) to the pool; the count.
ULONG Dhi23AbFreeInUseContexts(RingObject* Ring) {
    ULONG freed = 0;
    for (USHORT i = 0; i < Ring->poolSize; i++) {
        IocbContext* context = &Ring->poolBase[i];
        if (context->state == DHI_CONTEXT_IN_USE) {
            DhiCommonFreeIocbContext(Ring, context);
            freed++;
        }
    }
    return freed;
}

// The common end of the ring resets: the processing flag, the reset-cleared list and the
// waiting queue are emptied without completing their contexts (the bridge flushed the waiting
// commands before it reset the rings).
void Dhi23AbClearRingQueues(RingObject* Ring) {
    Ring->processing = 0;
    CrvSanityInitializeListHead(&Ring->resetList);
    CrvSanityInitializeListHead(&Ring->waitQueue);
}

// A context the reclaim takes back: status 6 in its own image, which becomes its response.
void Dhi23AbReturnReclaimed(RingObject* Ring, IocbContext* Context, UCHAR FreeContexts) {
    DhiCommonSetHostStatus(Context, IOSTAT_REMOTE_PORT_CONDITION);
    if (FreeContexts) {
        DhiCommonFreeIocbContext(Ring, Context);
    }
}

}  // namespace

void Dhi23AbFormatConfigHBQ(DhiMailbox* Image, RingObject* Ring, UCHAR Ordinal, UCHAR Queue) {
    PortObject* port = Ring->ops.port;
    Dhi23HbqObject* hbq = &Ring->hbq[Queue];
    CrvSanityZeroMemory(Image, sizeof(*Image));
    Image->header.command = MBX_CONFIG_HBQ;
    Image->bytes[DHI23_CONFIG_HBQ_BYTE_5] = 1;
    Image->bytes[DHI23_CONFIG_HBQ_BYTE_6] = 1;
    Image->bytes[DHI23_CONFIG_HBQ_RING_MASK_BYTE] = (UCHAR)((1U << Ordinal) & 0xF);
    USHORT id = (USHORT)DHI23_HBQ_ID(Ordinal, Queue);
    USHORT entries = DHI23_HBQ_ENTRIES;
    CrvSanityMemCopy(&Image->bytes[DHI23_CONFIG_HBQ_ID_OFFSET], &id, sizeof(id));
    CrvSanityMemCopy(&Image->bytes[DHI23_CONFIG_HBQ_ENTRIES_OFFSET], &entries, sizeof(entries));
    Image->words[DHI23_CONFIG_HBQ_ADDRESS_WORD] = (ULONG)hbq->entriesPhysical;
    Image->words[DHI23_CONFIG_HBQ_ADDRESS_WORD + 1] = (ULONG)(hbq->entriesPhysical >> 32);
    ULONG profile = 0;
    switch (Ordinal) {
        case 0:
            profile = port->targetMode ? DHI23_HBQ_PROFILE_RING0_TARGET : DHI23_HBQ_PROFILE_RING0;
            break;
        case 1:
            profile = DHI23_HBQ_PROFILE_RING1;
            break;
        case 2:
            profile = DHI23_HBQ_PROFILE_RING2;
            break;
        case 3:
            profile = DHI23_HBQ_PROFILE_RING3;
            break;
        default:
            CrvDebugTraceAdapter(port->upperContext,
                                 "Dhi23AbFormatConfigHBQ: Unsupported ring type...\n");
            break;
    }
    Image->words[DHI23_CONFIG_HBQ_PROFILE_WORD] = profile;
}

// Slot 5. Adapter lock held.
BOOLEAN Dhi23AbQueueReceive(RingObject* Ring, UCHAR Queue, IocbContext* Context) {
    PortObject* port = Ring->ops.port;
    if (Context != nullptr) {
        if (Context->state != DHI_CONTEXT_IN_USE) {
            CrvDebugTraceAdapter(
                port->upperContext,
                "Dhi23AbQueueReceive: Trying to queue request with illegal allocation state: %X: index: %X...\n",
                (ULONG)Context->state, (ULONG)Context->ioTag);
            return FALSE;
        }
    }
    if (!Ring->erbmConfigured) {
        if (Context != nullptr) {
            Ring->ops.StartIocbCommand(Ring, Context);
        }
        return TRUE;  // a refill has no queue to fill
    }
    if (Queue >= DHI23_HBQ_PER_RING) {
        return FALSE;  // the ring has two queues
    }
    Dhi23HbqObject* hbq = &Ring->hbq[Queue];
    if (Context != nullptr) {
        if (hbq->paused) {
            return FALSE;
        }
        CrvSanityInsertTailList(&hbq->waitingList, &Context->links);
        Context->state = DHI_CONTEXT_ON_RECEIVE_QUEUE;
        hbq->waiting++;
    }

    while (!CrvSanityIsListEmpty(&hbq->waitingList)) {
        ULONG get = Dhi23AbReadHbqGet(hbq, Queue);
        if (get > hbq->lastIndex) {
            Dhi23AbReportTagOutOfRange(port, get, DHI23_HBQ_ENTRIES, DHI_CMD_QUEUE_RECEIVE);
            break;
        }
        ULONG next = hbq->putIndex == hbq->lastIndex ? 0 : hbq->putIndex + 1;
        if (next == get) {
            break;  // full: the rest waits until the adapter's get index moves
        }
        IocbContext* context =
            CONTAINING_RECORD(CrvSanityRemoveHeadList(&hbq->waitingList), IocbContext, links);
        context->state = DHI_CONTEXT_IN_USE;
        hbq->waiting--;
        // The entry names the context by its own I/O tag, the value a post's word 3 carries.
        Dhi23HbqEntry* staging = (Dhi23HbqEntry*)context->receiveStaging;
        staging->bde = context->iocb->bde;
        staging->word3 = ((ULONG)Queue << DHI23_HBQ_QUEUE_SHIFT) |
                         (ULONG)(context->ioTag & DHI_IOTAG_INDEX_MASK);
        hbq->entries[hbq->putIndex] = *staging;
        KeMemoryBarrier();
        hbq->putIndex = next;
        Dhi23AbWriteHbqPut(hbq);
        hbq->posted++;
        hbq->outstanding++;
    }
    return TRUE;
}

// Adapter lock held (the response processing calls the completion routines holding it).
void Dhi23AbProcessReceiveBuffer(RingObject* Ring, DhiIocb* Entry) {
    PortObject* port = Ring->ops.port;
    CrvDeviceExtension* adapter = port->upperContext;
    if (DhiIocbGetStatus(Entry) != IOSTAT_SUCCESS ||
        (Entry->ownerStatus & DHI_IOCB_BDE_COUNT_MASK) == 0) {
        return;
    }
    ULONG index = Entry->word3 & DHI_IOTAG_INDEX_MASK;
    if (!Dhi23AbIsTagInPool(
            Ring, index, Entry->ulpCommand,
            "Dhi23AbProcessReceiveBuffer:  Illegal tag value: %X, must be less than %X...\n")) {
        return;
    }
    ULONG queue = (Entry->word3 & DHI23_HBQ_QUEUE_MASK) >> DHI23_HBQ_QUEUE_SHIFT;
    if (queue >= DHI23_HBQ_PER_RING) {
        Dhi23AbReportTagOutOfRange(port, queue, DHI23_HBQ_PER_RING, Entry->ulpCommand);
        return;
    }
    Dhi23HbqObject* hbq = &Ring->hbq[queue];
    IocbContext* context = &Ring->poolBase[index];
    if (context->state != DHI_CONTEXT_IN_USE && !hbq->paused) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbProcessReceiveBuffer:  Illegal allocation state: %X...\n",
                             (ULONG)context->state);
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbProcessReceiveBuffer:  Command code: %X: ulpStatus: %X: Tag32: %X: Context: %X: Port: %X: Ref: %d...\n",
            (ULONG)Entry->ulpCommand, (ULONG)DhiIocbGetStatus(Entry), Entry->word3,
            (ULONG)(ULONG_PTR)context, (ULONG)(ULONG_PTR)port, hbq->outstanding);
        return;
    }
    Ring->receiveCompletions++;
    context->response = Entry;
    if (Entry->ulpCommand != DHI_RSP_RECEIVE_QUEUE_EMPTY && !hbq->paused) {
        hbq->completed++;
        if (hbq->outstanding != 0) {
            hbq->outstanding--;
        }
        ULONG reported = ((DhiIocbImage*)Entry)->extension.firstBufferWord;  // word 11
        ULONG posted = Dhi23AbPostedReceiveBytes(context);
        context->payloadLength = reported < posted ? reported : posted;
        if (context->completionRoutine != nullptr) {
            context->completionRoutine(context, context->completionArgument);
        }
        Dhi23AbQueueReceive(Ring, (UCHAR)queue, nullptr);
        return;
    }
    Dhi23AbProcessReturnedReceiveBuffer(Ring, context, (UCHAR)queue);
}

void Dhi23AbProcessReturnedReceiveBuffer(RingObject* Ring, IocbContext* Context, UCHAR Queue) {
    PortObject* port = Ring->ops.port;
    CrvDeviceExtension* adapter = port->upperContext;
    Dhi23HbqObject* hbq = &Ring->hbq[Queue];
    DhiIocb* entry = Context->response;
    ULONG count = (entry->ownerStatus & DHI_IOCB_BDE_COUNT_MASK) >> DHI_IOCB_BDE_COUNT_SHIFT;
    CrvDebugTraceAdapter(
        adapter,
        "Dhi23AbProcessReturnedReceiveBuffer: Processing returned buffer(s): Ring: %d: Count: %d: CommandRef: %d...\n",
        (ULONG)Ring->ordinal, count, hbq->outstanding);
    if (!hbq->paused) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbProcessReturnedReceiveBuffer: Processing returned buffer(s): HBQ not paused: unexpected return...\n");
        return;
    }
    DhiIocbSetStatus(entry, IOSTAT_LOCAL_REJECT);
    CrvDebugTraceAdapter(adapter,
                         "Dhi23AbProcessReturnedReceiveBuffer:  Context: %X: Index: %X...\n",
                         (ULONG)(ULONG_PTR)Context, (ULONG)Context->ioTag);
    if (hbq->outstanding != 0) {
        hbq->outstanding--;
    }
    ULONG further = 0;
    if (entry->ulpCommand == DHI_RSP_RECEIVE_QUEUE_EMPTY) {
        further = (count > 1 ? count : 1) - 1;
        for (ULONG j = 0; j < further; j++) {
            ULONG offset = DHI_IOCB_RECEIVE_BUFFER_OFFSET + DHI_IOCB_RECEIVE_BUFFER_STRIDE * j;
            if (offset + sizeof(USHORT) > DHI23_RESPONSE_SIZE_DHI3) {
                Dhi23AbReportTagOutOfRange(port, offset, DHI23_RESPONSE_SIZE_DHI3,
                                           entry->ulpCommand);
                break;
            }
            USHORT tag = 0;
            CrvSanityMemCopy(&tag, (PUCHAR)entry + offset, sizeof(tag));
            ULONG index = tag & DHI_IOTAG_INDEX_MASK;
            if (!Dhi23AbIsTagInPool(
                    Ring, index, entry->ulpCommand,
                    "Dhi23AbProcessReturnedReceiveBuffer:  Illegal tag value: %X, must be less than %X...\n")) {
                continue;
            }
            if (hbq->outstanding != 0) {
                hbq->outstanding--;
            }
        }
    }
    if (further == 0 && hbq->outstanding != 0) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbProcessReturnedReceiveBuffer: No additional buffers: CommandRef: %d...\n",
            hbq->outstanding);
        return;
    }
    CrvDebugTraceAdapter(adapter,
                         "Dhi23AbProcessReturnedReceiveBuffer: Exiting: CommandRef: %d...\n",
                         hbq->outstanding);
    if (hbq->outstanding == 0) {
        hbq->paused = 0;
        CrvDebugTraceAdapter(
            adapter, "Dhi23AbProcessReturnedReceiveBuffer: HBQ: Ident: %X: No longer paused...\n",
            DHI23_HBQ_ID(Ring->ordinal, Queue));
    }
}

// Ring construction (PASSIVE, find-adapter) with the port's mailbox idle.
BOOLEAN Dhi23AbConstructHBQObjects(PortObject* Port, RingObject* Ring) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    if (!port->dhi3Resources) {
        return TRUE;
    }
    DhiResourceRequest request;
    CrvSanityZeroMemory(&request, sizeof(request));
    request.size = DHI23_HBQ_PER_RING * DHI23_HBQ_MEMORY_SIZE;
    if (!DhiCommonAllocResource(Port->upperContext, DHI_POOL_UNCACHED, &request)) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi23AbConstructHBQObjects: Resource allocation failure...\n");
        return FALSE;
    }
    ULONG64 physical = ((ULONG64)request.physicalHigh << 32) | request.physicalLow;
    for (UCHAR q = 0; q < DHI23_HBQ_PER_RING; q++) {
        Dhi23HbqObject* hbq = &Ring->hbq[q];
        Dhi23AbClearHbq(port, Ring, q);
        hbq->entries = (Dhi23HbqEntry*)((PUCHAR)request.virtualAddress + q * DHI23_HBQ_MEMORY_SIZE);
        hbq->entriesPhysical = physical + q * DHI23_HBQ_MEMORY_SIZE;
        CrvSanityZeroMemory(hbq->entries, DHI23_HBQ_MEMORY_SIZE);
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi23AbConstructHBQObjects: Constructed HBQ Object %d for RingId: %d...\n", (ULONG)q,
            (ULONG)Ring->ordinal);
    }
    // Queue 1 is built but never configured: every poster uses queue 0.
    return Dhi23AbConfigureHbq(Port, Ring, "Dhi23AbConstructHBQObjects");
}

// Ring re-initialisation (Dhi23AbReInitialize), mailbox idle.
BOOLEAN Dhi23AbReinitializeHBQObjects(PortObject* Port, RingObject* Ring) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    if (!port->dhi3Resources || Ring->hbq[0].entries == nullptr) {
        return TRUE;
    }
    for (UCHAR q = 0; q < DHI23_HBQ_PER_RING; q++) {
        Dhi23AbClearHbq(port, Ring, q);
    }
    return Dhi23AbConfigureHbq(Port, Ring, "Dhi23AbReinitializeHBQObjects");
}

void Dhi23AbReclaimHBQContext(RingObject* Ring, UCHAR Queue, UCHAR FreeContexts) {
    PortObject* port = Ring->ops.port;
    CrvDeviceExtension* adapter = port->upperContext;
    Dhi23HbqObject* hbq = &Ring->hbq[Queue];
    ULONG id = DHI23_HBQ_ID(Ring->ordinal, Queue);
    CrvDebugTraceAdapter(
        adapter,
        "Dhi23AbReclaimHBQContext: Initiating reclaim for HBQ: context: %X: Id: %X: CommandRef: %d...\n",
        (ULONG)(ULONG_PTR)hbq, id, hbq->outstanding);

    ULONG reclaimed = 0;
    while (!CrvSanityIsListEmpty(&hbq->waitingList)) {
        IocbContext* context =
            CONTAINING_RECORD(CrvSanityRemoveHeadList(&hbq->waitingList), IocbContext, links);
        hbq->waiting--;
        context->state = DHI_CONTEXT_IN_USE;
        Dhi23AbReturnReclaimed(Ring, context, FreeContexts);
        reclaimed++;
    }
    CrvDebugTraceAdapter(
        adapter, "Dhi23AbReclaimHBQContext: Reclaimed %d requests from waiting command queue...\n",
        reclaimed);

    // The entries between the adapter's get and the host's put were never taken.
    reclaimed = 0;
    ULONG get = Dhi23AbReadHbqGet(hbq, Queue);
    if (get > hbq->lastIndex) {
        Dhi23AbReportTagOutOfRange(port, get, DHI23_HBQ_ENTRIES, DHI_CMD_QUEUE_RECEIVE);
    } else {
        for (ULONG slot = get; slot != hbq->putIndex;
             slot = slot == hbq->lastIndex ? 0 : slot + 1) {
            ULONG index = hbq->entries[slot].word3 & DHI_IOTAG_INDEX_MASK;
            if (index >= Ring->poolSize) {
                Dhi23AbReportTagOutOfRange(port, index, Ring->poolSize, DHI_CMD_QUEUE_RECEIVE);
                continue;
            }
            IocbContext* context = &Ring->poolBase[index];
            if (hbq->outstanding != 0) {
                hbq->outstanding--;
            }
            Dhi23AbReturnReclaimed(Ring, context, FreeContexts);
            reclaimed++;
        }
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbReclaimHBQContext: Reclaimed %d requests from HBQ...\n",
                         reclaimed);

    hbq->putIndex = 0;
    Dhi23AbWriteHbqPut(hbq);
    if (hbq->outstanding != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbReclaimHBQContext: HBQ: Ident: %X: paused...\n", id);
        hbq->paused = 1;
    }
    CrvDebugTraceAdapter(
        adapter,
        "Dhi23AbReclaimHBQContext: HBQObject: %X: HBQ Id: %d: is RESET: %d contextFreed: CommandRef: %d...\n",
        (ULONG)(ULONG_PTR)hbq, id, reclaimed, hbq->outstanding);
}

// Slot 8. Adapter lock held (the bridge's port-error and restart handling).
BOOLEAN Dhi23AbResetRing(RingObject* Ring, UCHAR FreeContexts) {
    PortObject* port = Ring->ops.port;
    CrvDeviceExtension* adapter = port->upperContext;
    if (Ring->erbmConfigured) {
        return Dhi23AbResetRingERBM(Ring, FreeContexts);
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbResetRing: RingObject: %X: Ring Id: %d...\n",
                         (ULONG)(ULONG_PTR)Ring, (ULONG)Ring->ordinal);
    if (!port->recovering &&
        !Dhi23AbRunRingCommand(Ring, MBX_RESET_RING, kResetRingNoContext, kResetRingFailed)) {
        return FALSE;
    }
    Dhi23AbClearRingQueues(Ring);
    ULONG freed = FreeContexts ? Dhi23AbFreeInUseContexts(Ring) : 0;
    CrvDebugTraceAdapter(
        adapter, "Dhi23AbResetRing: RingObject: %X: Ring Id: %d: is RESET: %d contextFreed...\n",
        (ULONG)(ULONG_PTR)Ring, (ULONG)Ring->ordinal, freed);
    return TRUE;
}

BOOLEAN Dhi23AbResetRingERBM(RingObject* Ring, UCHAR FreeContexts) {
    PortObject* port = Ring->ops.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "Dhi23AbResetRingERBM: RingObject: %X: Ring Id: %d...\n",
                         (ULONG)(ULONG_PTR)Ring, (ULONG)Ring->ordinal);
    if (!port->recovering &&
        !Dhi23AbRunRingCommand(Ring, MBX_PAUSE_HBQ, kResetErbmNoContext, kResetErbmFailed)) {
        return FALSE;
    }
    Dhi23AbReclaimHBQContext(Ring, 0, FreeContexts);
    ULONG freed = FreeContexts ? Dhi23AbFreeInUseContexts(Ring) : 0;
    CrvDebugTraceAdapter(
        adapter,
        "Dhi23AbResetRingERBM: RingObject: %X: Ring Id: %d: is RESET: %d contextFreed...\n",
        (ULONG)(ULONG_PTR)Ring, (ULONG)Ring->ordinal, freed);
    if (!port->recovering &&
        !Dhi23AbRunRingCommand(Ring, MBX_RESUME_HBQ, kResetErbmNoContext, kResetErbmFailed)) {
        return FALSE;
    }
    return TRUE;
}

// The read/write test's reset (diagnostic pass-through). Adapter lock held.
BOOLEAN Dhi23AbResetRWRing(RingObject* Ring) {
    PortObject* port = Ring->ops.port;
    Dhi23PortObject* port23 = Dhi23AbGetPort(port);
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "Dhi23AbResetRWRing: RingObject: %X: Ring Id: %d...\n",
                         (ULONG)(ULONG_PTR)Ring, (ULONG)Ring->ordinal);
    if (!port->recovering) {
        if (Ring->erbmConfigured &&
            !Dhi23AbRunRingCommand(Ring, MBX_PAUSE_HBQ, kResetRingNoContext, kResetRwPauseFailed)) {
            return FALSE;
        }
        if (!Dhi23AbRunRingCommand(Ring, MBX_RESET_RING, kResetRingNoContext, kResetRingFailed)) {
            return FALSE;
        }
    }
    if (Ring->erbmConfigured) {
        for (UCHAR q = 0; q < DHI23_HBQ_PER_RING; q++) {
            // Waiting buffers leave their list in use, so that the pool takes them back below.
            for (PLIST_ENTRY e = Ring->hbq[q].waitingList.Flink; e != &Ring->hbq[q].waitingList;
                 e = e->Flink) {
                CONTAINING_RECORD(e, IocbContext, links)->state = DHI_CONTEXT_IN_USE;
            }
            Dhi23AbClearHbq(port23, Ring, q);
            Dhi23AbWriteHbqPut(&Ring->hbq[q]);
        }
    }
    Dhi23AbClearRingQueues(Ring);
    ULONG freed = Dhi23AbFreeInUseContexts(Ring);
    CrvDebugTraceAdapter(
        adapter, "Dhi23AbResetRing: RingObject: %X: Ring Id: %d: is RESET: %d contextFreed...\n",
        (ULONG)(ULONG_PTR)Ring, (ULONG)Ring->ordinal, freed);
    if (!port->recovering && Ring->erbmConfigured &&
        !Dhi23AbRunRingCommand(Ring, MBX_RESUME_HBQ, kResetRingNoContext, kResetErbmFailed)) {
        return FALSE;
    }
    return TRUE;
}
