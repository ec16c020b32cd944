// DHI-4 request contexts: the DMA block of an IocbContext (BDE list, payload areas, WQE and IOCB
// images), the lookup of a received exchange on a ring, and the MDSD diagnostic loopback that
// answers a received frame with a SEND_FRAME on a fresh exchange. The WQ insertion itself and
// the pending drain belong to submission and completion.
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/hostif/dhi4/resources_internal.h"

namespace {

#define DHI4_CONTEXT_FIXED_AREAS 192  // the WQE (128) and IOCB (64) images
#define DHI4_CONTEXT_WQE_AREA 128
#define DHI4_CONTEXT_NVME_PAYLOAD 1364  // a 1,024-byte first area and a 340-byte second
#define DHI4_CONTEXT_NVME_FIRST_AREA 1024
#define DHI4_NVME_RING_TYPE 2

// SEND_FRAME work queue entry of the loopback answer.
#define DHI4_SEND_FRAME_COMMAND 0xE1
#define DHI4_SEND_FRAME_WORD9_HIGH 0x2E41
#define DHI4_SEND_FRAME_WORD10_CLEAR 0x00000100U
#define DHI4_SEND_FRAME_WORD10_SET 0x00204880U
#define DHI4_SEND_FRAME_WORD11_CLEAR 0x00000005U
#define DHI4_SEND_FRAME_WORD11_SET 0xFFFF000AU
#define DHI4_BDE_LENGTH_MASK 0x00FFFFFFU

}  // namespace

// Block of L = 12 x (n + 2) bytes of BDE list, the payload areas (680 bytes, or 1,364 for the
// NVMe ring, none for n = 0), then the 128-byte WQE image and the 64-byte IOCB image. PASSIVE
// (pool construction).
BOOLEAN Dhi4AbInitIocbRequestContext(PortObject* Port, IocbContext* Context, USHORT BdeCount,
                                     PVOID Buffer, ULONG PhysicalLow, ULONG PhysicalHigh) {
    ULONG listSize = ((ULONG)BdeCount + DHI_CONTEXT_EXTRA_BDES) * sizeof(DhiBde);
    BOOLEAN nvme = Context->ring != nullptr && Context->ring->type == DHI4_NVME_RING_TYPE &&
                   Dhi4ResIsNvmeConfigured(Port);
    ULONG extra = 0;
    if (BdeCount != 0) {
        extra = nvme ? DHI4_CONTEXT_NVME_PAYLOAD : DHI_CONTEXT_PAYLOAD_SIZE;
    }
    ULONG blockSize = listSize + DHI4_CONTEXT_FIXED_AREAS + extra;

    PUCHAR block = nullptr;
    ULONG64 physical = 0;
    if (!DhiCommonGetContextBlock(Port, Buffer, PhysicalLow, PhysicalHigh, blockSize,
                                  "Dhi4AbInitIocbRequestContext", &block, &physical)) {
        return FALSE;
    }
    Context->bdeCapacity = (USHORT)(BdeCount + DHI_CONTEXT_EXTRA_BDES);
    ULONG firstArea = nvme ? DHI4_CONTEXT_NVME_FIRST_AREA : DHI_CONTEXT_AREA_SIZE;
    DhiCommonLayOutContextBlock(Context, block, physical, listSize, extra, firstArea);
    Context->wqe = block + listSize + extra;
    Context->wqePhysical = physical + listSize + extra;
    Context->iocb = (DhiIocb*)(block + listSize + extra + DHI4_CONTEXT_WQE_AREA);
    Context->iocbPhysical = 0;  // the IOCB image never goes to the adapter on DHI-4
    Context->receiveStaging = nullptr;
    return TRUE;
}

// The receive path under the lock of the receive CQ's message, or the upper layers under the
// adapter lock (which excludes that vector).
IocbContext* Dhi4AbTakeRingExchange(RingObject* Ring, ULONG Key1, ULONG Key2) {
    PLIST_ENTRY head = &Dhi4AbGetRing(Ring)->activeReceives;
    for (PLIST_ENTRY link = head->Flink; link != head; link = link->Flink) {
        IocbContext* context = CONTAINING_RECORD(link, IocbContext, links);
        if (context->receivedSId == Key1 && (ULONG)context->receivedOxId == Key2) {
            CrvSanityRemoveEntryList(link);
            return context;
        }
    }
    return nullptr;
}

// The MDSD receive path, under the lock of the receive CQ's message.
BOOLEAN Dhi4AbSendMdsdLoopbackFrame(PortObject* Port, IocbContext* Context,
                                    const ULONG* FrameWords) {
    RqstDesc* exchange = Context->exchange;
    ULONG length = Context->payloadLength & DHI4_BDE_LENGTH_MASK;
    Dhi4SpecialElsBuffer* record = Dhi4ResGetSpecialEls(Port, Context);
    NT_ASSERT(record != nullptr);
    ULONG64 payload = record != nullptr ? record->physical : 0;
    PULONG w = (PULONG)Context->wqe;
    // The whole WQE area: a WQ of 128-byte entries copies all of it into its slot.
    CrvSanityZeroMemory(w, DHI4_CONTEXT_WQE_AREA);
    w[0] = length;
    w[1] = (ULONG)payload;
    w[2] = (ULONG)(payload >> 32);
    w[3] = length;
    w[4] = FrameWords[0];
    w[5] = FrameWords[1];
    w[6] = exchange->xriTag;
    w[7] = (ULONG)DHI4_SEND_FRAME_COMMAND << 8;
    w[9] = exchange->requestTag | ((ULONG)DHI4_SEND_FRAME_WORD9_HIGH << 16);
    w[10] = (w[10] & ~DHI4_SEND_FRAME_WORD10_CLEAR) | DHI4_SEND_FRAME_WORD10_SET;
    w[11] = (w[11] & ~DHI4_SEND_FRAME_WORD11_CLEAR) | DHI4_SEND_FRAME_WORD11_SET;
    w[12] = FrameWords[2];
    w[13] = FrameWords[3];
    w[14] = FrameWords[4];
    w[15] = FrameWords[5];
    exchange->state = XRI_STATE_SPECIAL_RSP;
    Context->command.path = DHI4_COMMAND_PATH_NONE;

    Dhi4WqDescriptor* wq = Dhi4AbGetRing(Context->ring)->wqTable[0];
    NT_ASSERT(wq != nullptr);
    BOOLEAN taken = InterlockedCompareExchange(&wq->busy, 1, 0) == 0;
    if (taken && (wq->flags & DHI4_WQ_FLAG_PENDING) == 0 && Dhi4AbInsWQ(Port, wq, w, 0)) {
        InterlockedExchange(&wq->busy, 0);
        return TRUE;
    }
    // The busy word, when taken here, stays taken until the pending drain has emptied the list.
    Dhi4AbQueuePendingWQE(wq, Context);
    return FALSE;
}

// The CQ walk, under the lock of the CQ's message: the SEND_FRAME's completion.
void Dhi4AbCompleteMdsdLoopbackFrame(PortObject* Port, RqstDesc* Descriptor) {
    IocbContext* context = Descriptor->owner;
    Dhi4AbFreeXRI(Port, Descriptor);
    if (context == nullptr) {
        return;
    }
    context->exchange = nullptr;
    Dhi4SpecialElsBuffer* record = Dhi4ResGetSpecialEls(Port, context);
    if (record == nullptr) {
        return;
    }
    record->state = DHI4_SPECIAL_ELS_FREE;
    CrvSanityInsertTailList(&Dhi4AbGetPort(Port)->loopbackRecords, &record->links);
}

// Any IRQL; reads the resource state only.
Dhi4SpecialElsBuffer* Dhi4ResGetSpecialEls(PortObject* Port, IocbContext* Context) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    if (res->specialEls == nullptr || Context->ioTag >= DHI4_SPECIAL_ELS_BUFFERS) {
        return nullptr;
    }
    return &res->specialEls[Context->ioTag];
}
