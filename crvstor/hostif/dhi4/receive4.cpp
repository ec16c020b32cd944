// DHI-4 receive queues: posting the port's receive buffers into a header/data RQ pair when the
// queues are created. Frame processing and the receive lists of the ring objects are not here;
// the buffer descriptors themselves belong to the resource pools (resources.cpp).
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"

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
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbPopulateRQ: RQId %d: initialized with: %d instances of %d buffers...\n", (ULONG)HeaderRq->rqId, (ULONG)RCV_CYCLES, (ULONG)posted);
    return TRUE;
}
