// DHI-4 receive queues: posting the port's receive buffers into a header/data RQ pair when the
// queues are created, and the re-posting of each consumed pair. Routing of frames to the receive
// lists of the ring objects is not built yet; the buffer descriptors themselves belong to the
// resource pools (resources.cpp).
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"

#define RCV_DOORBELL_COUNT_SHIFT 16  // RQ doorbell: RQ id in bits 0-15, buffers posted above
#define RCV_CYCLES (DHI4_RQ_ENTRIES / DHI4_RQ_BUFFERS)  // 8

static void RcvWriteRqe(Dhi4RqDescriptor* Rq, ULONG Index, ULONG64 Physical) {
    Dhi4Rqe* entry = (Dhi4Rqe*)(Rq->ring + Index * Rq->entrySize);
    entry->addressLow = (ULONG)Physical;
    entry->addressHigh = (ULONG)(Physical >> 32);
}

// Writes every entry of both RQs once, entry i with buffer i mod 64, so that a consumed buffer
// is re-posted with a doorbell alone: the first seven cycles go back to the free list, the last
// cycle stays on the header RQ's posted list in ring order. Stops early (and posts fewer) when
// the free list runs dry; never writes past the ring. Queue engagement, adapter lock.
BOOLEAN Dhi4AbPopulateRQ(PortObject* Port, Dhi4RqDescriptor* HeaderRq, Dhi4RqDescriptor* DataRq) {
    ULONG entries = (ULONG)HeaderRq->indexLimit + 1;
    if ((ULONG)DataRq->indexLimit + 1 < entries) {
        entries = (ULONG)DataRq->indexLimit + 1;
    }
    ULONG keepFrom = entries > DHI4_RQ_BUFFERS ? entries - DHI4_RQ_BUFFERS : 0;
    ULONG posted = 0;
    for (ULONG i = 0; i < entries; i++) {
        Dhi4RqBufDesc* buffer = Dhi4AbAllocateRQBufDesc(Port);
        if (buffer == nullptr) {
            break;
        }
        RcvWriteRqe(HeaderRq, i, buffer->headerPhysical);
        RcvWriteRqe(DataRq, i, buffer->dataPhysical);
        if (i < keepFrom) {
            Dhi4AbFreeRQBufDesc(Port, buffer);
        } else {
            CrvSanityInsertTailList(&HeaderRq->list, &buffer->links);
            posted++;
        }
    }
    HeaderRq->index = 0;
    DataRq->index = 0;
    StorPortWriteRegisterUlong(Port->upperContext, Dhi4AbGetPort(Port)->registers.rqDoorbell,
                               (ULONG)HeaderRq->rqId | (posted << RCV_DOORBELL_COUNT_SHIFT));
    MemoryBarrier();
    CrvDebugTraceAdapter(
        Port->upperContext,
        "Dhi4AbPopulateRQ: RQId %d: initialized with: %d instances of %d buffers...\n",
        (ULONG)HeaderRq->rqId, (ULONG)RCV_CYCLES, (ULONG)posted);
    return TRUE;
}

// ---- received frames ----

#define RCV_STATUS_RECEIVED 0x10
#define RCV_STATUS_RQ_FULL 0x12
#define RCV_STATUS_RQ_FULL_2 0x13
#define RCV_RB_INDEX_MASK 0x0FFF
#define RCV_REPOST_ONE (1U << RCV_DOORBELL_COUNT_SHIFT)

// The header RQ the receive CQ Cq serves, or null.
static Dhi4RqDescriptor* RcvHeaderRq(PortObject* Port, Dhi4QueueDescriptor* Cq) {
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    for (USHORT r = 0; r + 1 < queues->rqCount && r + 1 < DHI4_MAX_RQS; r += 2) {
        if (queues->rqs[r].cqId == Cq->queueId) {
            return &queues->rqs[r];
        }
    }
    return nullptr;
}

// Until unsolicited frames are routed to the upper layers, every received frame is dropped:
// its buffer pair goes back to the adapter at once, so the RQs never run dry. Runs in the
// receive CQ's flush, under the lock of its message.
void Dhi4AbProcessRQCQE(PortObject* Port, Dhi4Cqe* Cqe, Dhi4QueueDescriptor* Cq) {
    CrvDeviceExtension* adapter = Port->upperContext;
    UCHAR status = (UCHAR)(Cqe->word[0] >> 8);
    ULONG rbIndex = (Cqe->word[0] >> 16) & RCV_RB_INDEX_MASK;
    if (status == RCV_STATUS_RQ_FULL || status == RCV_STATUS_RQ_FULL_2) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessRQCQE: RQ full indication: not advancing host index: Status: %X...\n",
            (ULONG)status);
        return;
    }
    Dhi4RqDescriptor* header = RcvHeaderRq(Port, Cq);
    if (header == nullptr || rbIndex != header->index) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessRQCQE: HostIndex does not match RBIndex: invalid indication...\n");
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbProcessRQCQE: RQ CQE: HostIndex: %d: RBIndex: %d: Status: %X...\n",
            header != nullptr ? (ULONG)header->index : 0xFFFFU, rbIndex, (ULONG)status);
        return;
    }
    Dhi4RqDescriptor* data = header + 1;
    if (CrvSanityIsListEmpty(&header->list)) {
        return;
    }
    PLIST_ENTRY buffer = CrvSanityRemoveHeadList(&header->list);
    if (status != RCV_STATUS_RECEIVED) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbProcessRQCQE: Frame receive error: data invalid: Status: %X...\n",
            (ULONG)status);
    } else {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessRQCQE: unsolicited frames are not routed yet: frame dropped...\n");
    }
    CrvSanityInsertTailList(&header->list, buffer);
    header->index = header->index >= header->indexLimit ? 0 : (USHORT)(header->index + 1);
    data->index = data->index >= header->indexLimit ? 0 : (USHORT)(data->index + 1);
    StorPortWriteRegisterUlong(adapter, Dhi4AbGetPort(Port)->registers.rqDoorbell,
                               (ULONG)header->rqId | RCV_REPOST_ONE);
    MemoryBarrier();
}
