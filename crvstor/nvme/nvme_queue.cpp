// Submission queue records of NVMe nodes: index arithmetic, the admin queue slot, the rotation
// of I/O queues through the interlocked lists A and B, and the head and tail updates of the
// issue and completion paths. Runs on any processor at DISPATCH or above; takes no lock: the
// lists are interlocked, sequence counters and heads change by atomic operations only.
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/nvme/nvme_node.h"

#define NVQ_CMD_IU_CONNECTION_ID 8
#define NVQ_CMD_IU_SEQUENCE 16
#define NVQ_CMD_IU_STAMP_BYTES 12  // connection id and sequence number
#define NVQ_WQE_STAMP_OFFSET 68    // where an embedded IU keeps them
#define NVQ_FULL_QUEUES_MAX 3

namespace {

USHORT NvqDistance(ULONG From, ULONG To, ULONG Size) {
    return (USHORT)((To + Size - From) % Size);
}

}  // namespace

BOOLEAN NvmNextTail(PortObject* Port, NvmeQueueEntry* Queue, PUSHORT NextTail) {
    ULONG size = Queue->size;
    if (size == 0) {
        return FALSE;
    }
    USHORT next = (USHORT)((Queue->tail + 1U) % size);
    if (next == (USHORT)Queue->head && !(Dhi4AbGetDbgMode(Port) & NVM_DBG_NO_SQ_FULL_CHECK)) {
        return FALSE;
    }
    *NextTail = next;
    return TRUE;
}

void NvmStampCommandIu(NvmeQueueEntry* Queue, PUCHAR CommandIu) {
    RtlCopyMemory(CommandIu + NVQ_CMD_IU_CONNECTION_ID, Queue->connectionId, 8);
    ULONG sequence = (ULONG)InterlockedIncrement(&Queue->sequence) - 1;
    NvmPutBe32(CommandIu + NVQ_CMD_IU_SEQUENCE, sequence);
}

// Admin commands of the association procedures. Null when the admin queue is full (reported).
NvmeQueueEntry* FcPortNvmeGetAdminQEntry(NvmeNodeObject* Node, PUSHORT NextTail,
                                         IocbContext* Context) {
    NvmeNodeObjectBody* node = NvmBody(Node);
    NvmeQueueEntry* admin = &node->adminQueue;
    if (!NvmNextTail(node->port, admin, NextTail)) {
        CrvDebugTraceAdapter(node->port->upperContext,
                             "FcPortNvmeGetAdminQEntry: NvmeNode %X AdminQ Full (%X)\n",
                             (ULONG)(ULONG_PTR)node, (ULONG)admin->tail);
        CrvBridgeReportDhiError(node->port, 1, NVM_REPORT_IDENTIFIER_QUEUE, NVM_REPORT_ADMIN_FULL);
        return nullptr;
    }
    if (Context != nullptr) {
        NvmStampCommandIu(admin, NvmContextCommandIu(Context));
    }
    return admin;
}

// The bridge's issue path, any processor. Every connected queue serves once before any serves
// again: a used or full queue goes onto the list not being drawn from.
NvmeQueueEntry* FcPortNvmeAllocIOQ(NvmeNodeObject* Node, PUSHORT QueueSlot, IocbContext* Context) {
    NvmeNodeObjectBody* node = NvmBody(Node);
    PortObject* port = node->port;
    ULONG fullQueues = 0;
    for (;;) {
        UCHAR selector = node->ioqSelector & 1;
        PSLIST_ENTRY link = InterlockedPopEntrySList(&node->ioqLists[selector]);
        if (link == nullptr) {
            selector ^= 1;
            node->ioqSelector = selector;
            link = InterlockedPopEntrySList(&node->ioqLists[selector]);
        }
        if (link == nullptr) {
            InterlockedIncrement(&node->ioqExhaustEvents);
            CrvBridgeReportDhiError(port, 1, NVM_REPORT_IDENTIFIER_QUEUE, NVM_REPORT_IOQ_EXHAUSTED);
            return nullptr;
        }
        NvmeQueueEntry* queue = CONTAINING_RECORD(link, NvmeQueueEntry, link);
        if (NvmNextTail(port, queue, QueueSlot)) {
            if (Context != nullptr) {
                PUCHAR iu = NvmContextCommandIu(Context);
                NvmStampCommandIu(queue, iu);
                if (!(Dhi4AbGetDbgMode(port) & NVM_DBG_IU_BY_REFERENCE) &&
                    Context->wqe != nullptr) {
                    RtlCopyMemory((PUCHAR)Context->wqe + NVQ_WQE_STAMP_OFFSET,
                                  iu + NVQ_CMD_IU_CONNECTION_ID, NVQ_CMD_IU_STAMP_BYTES);
                }
            }
            return queue;
        }
        InterlockedIncrement(&node->ioqFullEvents);
        InterlockedPushEntrySList(&node->ioqLists[selector ^ 1], &queue->link);
        if (++fullQueues == NVQ_FULL_QUEUES_MAX) {
            CrvDebugTraceAdapter(port->upperContext, "FcPortNvmeAllocIOQ: NvmeNode %X IOQ Full\n",
                                 (ULONG)(ULONG_PTR)node);
            CrvBridgeReportDhiError(port, 1, NVM_REPORT_IDENTIFIER_QUEUE, NVM_REPORT_IOQ_FULL);
            InterlockedIncrement(&node->ioqExhaustEvents);
            return nullptr;
        }
    }
}

// After every post attempt that followed FcPortNvmeAllocIOQ; QueueSlot only after a good post.
void FcPortNvmeFreeQEntry(NvmeNodeObject* Node, NvmeQueueEntry* Entry, PUSHORT QueueSlot) {
    NvmeNodeObjectBody* node = NvmBody(Node);
    if (QueueSlot != nullptr) {
        Entry->tail = *QueueSlot;
    }
    InterlockedPushEntrySList(&node->ioqLists[(node->ioqSelector & 1) ^ 1], &Entry->link);
}

// The DHI-4 issue path: the queue's next tail, FALSE when it is full.
ULONG FcPortNvmeGetIOQEntry(PortObject* Port, NvmeQueueEntry* Queue, PUSHORT Slot) {
    return NvmNextTail(Port, Queue, Slot);
}

// The DHI-4 issue path, after the post, under the work queue's posting lock.
void FcPortUpdateSQTail(PortObject* Port, NvmeQueueEntry* Queue, USHORT Tail) {
    UNREFERENCED_PARAMETER(Port);
    Queue->tail = (USHORT)(Queue->size != 0 ? Tail % Queue->size : 0);
}

// The completion path, any processor. A head only ever moves forward, towards the tail, modulo
// the queue size: one that lies outside the entries in flight is stale and only counted. A
// concurrent update is retried, never dropped.
void FcPortUpdateSQHead(PortObject* Port, NvmeQueueEntry* Queue, USHORT Head) {
    UNREFERENCED_PARAMETER(Port);
    ULONG size = Queue->size;
    if (size == 0 || Head >= size) {
        InterlockedIncrement(&Queue->staleHeads);
        return;
    }
    if (Queue->type == NVM_QUEUE_TYPE_ADMIN) {
        InterlockedExchange(&Queue->head, Head);
        return;
    }
    for (;;) {
        LONG current = Queue->head;
        USHORT ahead = NvqDistance((ULONG)current, Head, size);
        if (ahead == 0) {
            return;
        }
        if (ahead > NvqDistance((ULONG)current, Queue->tail, size)) {
            InterlockedIncrement(&Queue->staleHeads);
            return;
        }
        if (InterlockedCompareExchange(&Queue->head, Head, current) == current) {
            return;
        }
        InterlockedIncrement(&Queue->headContention);
    }
}
