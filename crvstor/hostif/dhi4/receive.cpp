// DHI-4 receive queues: posting the port's receive buffers into a header/data RQ pair when the
// queues are created, the routing of each received frame to the receive context of its ring that
// assembles the sequence (ELS, FC-NVMe link services, FCP, CT, ABTS, the diagnostics' loopback
// frames), the re-posting of each consumed pair, the receive contexts' time-out and
// cancellation, and the special ELS buffers of the MDSD loopback. The buffer descriptors
// themselves belong to the resource pools (resources.cpp).
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/nvme/nvme_services.h"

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

namespace {

#define RCV_STATUS_RECEIVED 0x10
#define RCV_STATUS_RQ_FULL 0x12
#define RCV_STATUS_RQ_FULL_2 0x13
#define RCV_RB_INDEX_SHIFT 16  // CQE word 0: the RQ index of the buffer in bits 16-27
#define RCV_RB_INDEX_MASK 0x0FFF
#define RCV_LENGTH_SHIFT 16  // CQE word 2: the payload length in bits 16-31
#define RCV_REPOST_ONE (1U << RCV_DOORBELL_COUNT_SHIFT)

// The frame header.
#define RCV_HEADER_WORDS 6
#define RCV_ID_MASK 0x00FFFFFFU
#define RCV_FCTL_END_SEQUENCE 0x080000U
#define RCV_RCTL_ABTS 0x81
#define RCV_RCTL_NVME_LS 0x32
#define RCV_TYPE_BLS 0x00
#define RCV_TYPE_ELS 0x01
#define RCV_TYPE_FCP 0x08
#define RCV_TYPE_FCP_TARGET 0xE2
#define RCV_TYPE_CT 0x20
#define RCV_TYPE_NVME 0x28
#define RCV_TYPE_LOOPBACK 0xF0

// The rings (by ordinal) whose receive contexts take each kind of frame.
#define RCV_FCP_RING 0
#define RCV_ELS_RING 1
#define RCV_CT_RING 3

#define RCV_ELS_CUT 512  // ELS and FC-NVMe link-service sequences are cut here
#define RCV_ELS_ECHO 0x10
#define RCV_ELS_FLOGI 0x04
#define RCV_FABRIC_ID 0xFFFFFE
#define RCV_DEADLINE_TICKS 5
#define RCV_MDSD_MASK 0x8F  // mode byte: MDSD granted and the loopback diagnostic running
#define RCV_MDSD_LOOPBACK 0x84
#define RCV_SPECIAL_ELS_TYPE 17
#define RCV_EVENT_NO_XRI 224
#define RCV_IOCB_RECEIVED_BITS 0x00300000U  // IOCB word 7 bits 20-21 of a received ELS

struct RcvFrame {
    ULONG words[RCV_HEADER_WORDS];  // the header in host order
    UCHAR rCtl;
    UCHAR type;
    ULONG dId;
    ULONG sId;
    ULONG fCtl;
    USHORT oxId;
    USHORT rxId;
    PUCHAR data;
    ULONG length;
    USHORT vpi;
    BOOLEAN last;
};

void RcvTraceHeader(CrvDeviceExtension* Adapter, PCSTR Format, const RcvFrame* F) {
    CrvDebugTraceAdapter(Adapter, Format, (ULONG)F->rCtl, (ULONG)F->type, F->fCtl, F->sId, F->dId,
                         (ULONG)F->oxId, (ULONG)F->rxId);
}

// Copies Length bytes to Offset of a Capacity-byte buffer and drops what does not fit; the
// count of bytes kept.
ULONG RcvCopy(PUCHAR Buffer, ULONG Capacity, ULONG Offset, const UCHAR* Data, ULONG Length) {
    if (Buffer == nullptr || Offset >= Capacity) {
        return 0;
    }
    ULONG n = Length < Capacity - Offset ? Length : Capacity - Offset;
    RtlCopyMemory(Buffer + Offset, Data, n);
    return n;
}

// The context an unfinished sequence of (S_ID, OX_ID) holds, or the first pending one (taken
// only when UsePending), or null.
IocbContext* RcvTakeContext(RingObject* Ring, const RcvFrame* F, BOOLEAN UsePending) {
    IocbContext* context = Dhi4AbTakeRingExchange(Ring, F->sId, F->oxId);
    if (context != nullptr) {
        context->state = DHI_CONTEXT_IN_USE;
        return context;
    }
    PLIST_ENTRY pending = &Dhi4AbGetRing(Ring)->pendingReceives;
    if (!UsePending || CrvSanityIsListEmpty(pending)) {
        return nullptr;
    }
    context = CONTAINING_RECORD(CrvSanityRemoveHeadList(pending), IocbContext, links);
    // Off the receive queue, the context is its receiver's until it is freed or posted again.
    context->state = DHI_CONTEXT_IN_USE;
    Dhi4AbReleaseLargeElsBuffer(Ring->ops.port, context);
    return context;
}

// A frame that does not end its sequence: the context waits on the active list for the next.
void RcvActivate(PortObject* Port, RingObject* Ring, IocbContext* Context, const RcvFrame* F) {
    Context->receiveOffset += F->length;
    Context->receivedSId = F->sId;
    Context->receivedOxId = F->oxId;
    Context->receiveDeadline = Dhi4AbGetPort(Port)->tickCount + RCV_DEADLINE_TICKS;
    CrvSanityInsertTailList(&Dhi4AbGetRing(Ring)->activeReceives, &Context->links);
}

// Records the received exchange in the context and its IOCB image.
void RcvRecordExchange(IocbContext* Context, const RcvFrame* F) {
    Context->receivedRxId = F->rxId;
    Context->receivedSId = F->sId;
    Context->receivedOxId = F->oxId;
    Context->localId = F->dId;
    Context->remoteId = F->sId;
    Context->contextTag = F->vpi;
}

// Binds a fresh exchange to a finished ELS or FC-NVMe sequence: the ids in its descriptor and
// the virtual port of the VPI. FALSE when none is free.
BOOLEAN RcvBindExchange(PortObject* Port, IocbContext* Context, const RcvFrame* F) {
    Context->sgeCount = 1;
    RqstDesc* exchange = Port->ops.AllocateXRI(Port, Context);
    if (exchange == nullptr) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi4AbProcessRQCQE: Recycling IocbContext: %X: unable to allocate XRI...\n",
            (ULONG)(ULONG_PTR)Context);
        return FALSE;
    }
    Context->exchange = exchange;
    exchange->owner = Context;
    exchange->dId = F->dId;
    exchange->sId = F->sId;
    exchange->oxId = F->oxId;
    exchange->rxId = F->rxId;
    Dhi4VpiDescriptor* vpi = Dhi4AbGetVPIDescriptor(Port, F->vpi);
    Context->discoveryId = vpi != nullptr ? vpi->discoveryId : 0;
    return TRUE;
}

// Takes a free large-ELS buffer for an ECHO context, or leaves it without one.
void RcvTakeLargeEls(PortObject* Port, IocbContext* Context) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    Context->requestArea[0] = RCV_ELS_ECHO;
    Context->receiveBuffer = nullptr;
    for (ULONG i = 0; i < DHI4_LARGE_ELS_BUFFERS; i++) {
        Dhi4LargeElsBuffer* els = &port->largeEls[i];
        if (els->state == DHI4_LARGE_ELS_FREE) {
            els->state = DHI4_LARGE_ELS_IN_USE;
            els->owner = Context;
            Context->largeElsBuffer = els;
            Context->receiveBuffer = (PUCHAR)els->virtualAddress;
            return;
        }
    }
}

void RcvDeliverEls(PortObject* Port, RingObject* Ring, IocbContext* Context, const RcvFrame* F) {
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbProcessRQCQE: Have valid VPI translation: SId: %X: VPI: %X...\n",
                         F->sId, (ULONG)F->vpi);
    BOOLEAN first = Context->receiveOffset == 0;
    if (first && F->length != 0 && F->data[0] == RCV_ELS_ECHO) {
        Context->flags |= DHI_CONTEXT_FLAG_LARGE_ELS;
        if (F->length > RCV_ELS_CUT) {
            RcvTakeLargeEls(Port, Context);
        }
    }
    if (Context->flags & DHI_CONTEXT_FLAG_LARGE_ELS) {
        // An ECHO keeps its first frame only.
        if (first && Context->receiveBuffer != nullptr) {
            ULONG capacity = Context->largeElsBuffer != nullptr ? DHI4_LARGE_ELS_BUFFER_SIZE
                                                                : Context->payloadSize;
            Context->payloadLength =
                RcvCopy(Context->receiveBuffer, capacity, 0, F->data, F->length);
        }
    } else {
        ULONG capacity = Context->payloadSize < RCV_ELS_CUT ? Context->payloadSize : RCV_ELS_CUT;
        ULONG kept =
            RcvCopy(Context->receiveBuffer, capacity, Context->receiveOffset, F->data, F->length);
        if (kept < F->length) {
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbProcessRQCQE: Too much data (PayLoadLength %X dataLength %X)...\n",
                Context->receiveOffset + F->length, F->length);
        }
        Context->payloadLength += kept;
    }
    RcvRecordExchange(Context, F);
    DhiIocb* iocb = Context->iocb;
    iocb->word5 = F->sId & RCV_ID_MASK;
    iocb->parameter = F->dId;
    ((PULONG)iocb)[7] |= RCV_IOCB_RECEIVED_BITS;
    if (!F->last) {
        RcvActivate(Port, Ring, Context, F);
        return;
    }
    if ((Context->flags & DHI_CONTEXT_FLAG_LARGE_ELS) && Context->receiveBuffer == nullptr) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbProcessRQCQE: No SPECIAL ELS buffer available...\n");
        Context->receiveBuffer = Context->requestArea;
    }
    if (!RcvBindExchange(Port, Context, F)) {
        Ring->ops.QueueReceive(Ring, 0, Context);  // gives back a large-ELS buffer too
        Port->ops.UpperEventCallback(Port, DHI_EVENT_SEVERITY_ERROR, RCV_EVENT_NO_XRI, 0);
        return;
    }
    Context->completionRoutine(Context, Context->completionArgument);
}

void RcvDeliverNvme(PortObject* Port, RingObject* Ring, IocbContext* Context, const RcvFrame* F) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbProcessRQCQE: Receiving NVME LS: SId: %X VPI: %X...\n", F->sId,
                         (ULONG)F->vpi);
    ULONG capacity = Context->payloadSize < RCV_ELS_CUT ? Context->payloadSize : RCV_ELS_CUT;
    ULONG kept =
        RcvCopy(Context->receiveBuffer, capacity, Context->receiveOffset, F->data, F->length);
    if (kept < F->length) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi4AbProcessRQCQE: NVME LS too much data (PayLoadLength %X dataLength %X)...\n",
            Context->receiveOffset + F->length, F->length);
    }
    Context->payloadLength += kept;
    if (!F->last) {
        RcvActivate(Port, Ring, Context, F);
        return;
    }
    RcvRecordExchange(Context, F);
    if (!RcvBindExchange(Port, Context, F)) {
        Ring->ops.QueueReceive(Ring, 0, Context);
        return;
    }
    FcPortNvmeLSHandler(Context);
}

// FCP, target-mode and CT sequences: each frame at the receive offset, bounded by the
// context's buffer; CopyPayload is false for the read/write test's frames.
void RcvDeliverSequence(PortObject* Port, RingObject* Ring, IocbContext* Context, const RcvFrame* F,
                        BOOLEAN CopyPayload) {
    if (CopyPayload) {
        ULONG kept = RcvCopy(Context->receiveBuffer, Context->payloadSize, Context->receiveOffset,
                             F->data, F->length);
        if (kept < F->length) {
            CrvDebugTraceAdapter(
                Port->upperContext,
                "Dhi4AbProcessRQCQE: Sequence longer than its buffer: dropped %d bytes: SId: %X: OXId: %X...\n",
                F->length - kept, F->sId, (ULONG)F->oxId);
        }
        Context->payloadLength += kept;
    }
    if (!F->last) {
        RcvActivate(Port, Ring, Context, F);
        return;
    }
    Context->receivedSId = F->sId;
    Context->receivedOxId = F->oxId;
    Context->completionRoutine(Context, Context->completionArgument);
}

void RcvRouteFcp(PortObject* Port, const RcvFrame* F) {
    RingObject* ring = Port->rings[RCV_FCP_RING];
    IocbContext* context = RcvTakeContext(ring, F, TRUE);
    if (context == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbProcessRQCQE: Pending receive queue empty...\n");
        RcvTraceHeader(
            Port->upperContext,
            "Dhi4AbProcessRQCQE: RCtl: %X: Type: %X: FCtl: %X: SId: %X: DId: %X: OXId: %X: RXId: %X...\n",
            F);
        return;
    }
    context->iocb->ulpContext = F->oxId;
    context->iocb->word5 = F->sId;
    RcvDeliverSequence(Port, ring, context, F, TRUE);
}

void RcvRouteCt(PortObject* Port, const RcvFrame* F, BOOLEAN Loopback) {
    CrvDeviceExtension* adapter = Port->upperContext;
    if (!Loopback && CrvStorIsBlackHoleEnabled(adapter)) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbProcessRQCQE: Received Non Loopback frame with BlackHole enabled...\n");
        return;
    }
    RingObject* ring = Port->rings[RCV_CT_RING];
    BOOLEAN testMode = Port->rwTestMode != 0;
    IocbContext* context = RcvTakeContext(ring, F, Loopback ? testMode : !testMode);
    if (context == nullptr) {
        return;
    }
    if (!Loopback) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbProcessRQCQE: Unsolicited CT frame: dataLength: %d ...\n", F->length);
    }
    if (!F->last && !Loopback) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbProcessRQCQE: Incomplete CT IU: next ReceiveOffset: %d ...\n",
                             context->receiveOffset + F->length);
    } else if (F->last) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessRQCQE: Coalesced CT IU: total length: %d: SId: %X: OXId: %X ...\n",
            context->receiveOffset + F->length, F->sId, (ULONG)F->oxId);
    }
    context->iocb->ulpContext = F->oxId;
    context->iocb->word5 = F->sId;
    RcvDeliverSequence(Port, ring, context, F, !Loopback);
}

// An ABTS goes to the FC port layer's abort entry with the first pending ELS context, if any,
// describing it; the context stays on the pending list for the answer to take.
void RcvRouteAbts(PortObject* Port, const RcvFrame* F) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbProcessRQCQE: Received ABTS: SId: %X: OXId: %X...\n", F->sId,
                         (ULONG)F->oxId);
    PLIST_ENTRY pending = &Dhi4AbGetRing(Port->rings[RCV_ELS_RING])->pendingReceives;
    IocbContext* context = nullptr;
    if (!CrvSanityIsListEmpty(pending)) {
        context = CONTAINING_RECORD(pending->Flink, IocbContext, links);
        RcvRecordExchange(context, F);
    }
    Port->ops.AbortedExchange(Port, Port->upperContext, F->oxId, context);
}

// The MDSD loopback diagnostic: the frame goes back as it came from a special ELS buffer.
void RcvLoopBack(PortObject* Port, const RcvFrame* F) {
    CrvDeviceExtension* adapter = Port->upperContext;
    PLIST_ENTRY head = &Dhi4AbGetPort(Port)->loopbackRecords;
    if (CrvSanityIsListEmpty(head)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbProcessRQCQE: MDSD LB unable to allocate IocbContext...\n");
        return;
    }
    Dhi4SpecialElsBuffer* record =
        CONTAINING_RECORD(CrvSanityRemoveHeadList(head), Dhi4SpecialElsBuffer, links);
    record->state = DHI4_SPECIAL_ELS_IN_USE;
    IocbContext* context = record->context;
    context->localId = F->dId;
    context->remoteId = F->sId;
    context->receivedSId = F->sId;
    context->receivedOxId = F->oxId;
    context->receivedRxId = F->rxId;
    context->payloadLength =
        RcvCopy((PUCHAR)record->buffer, DHI4_SPECIAL_ELS_BUFFER_SIZE, 0, F->data, F->length);
    context->sgeCount = 1;
    RqstDesc* exchange = Port->ops.AllocateXRI(Port, context);
    if (exchange == nullptr) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessRQCQE: MDSD LB recycling IocbContext: %X: unable to allocate XRI...\n",
            (ULONG)(ULONG_PTR)context);
        record->state = DHI4_SPECIAL_ELS_FREE;
        CrvSanityInsertTailList(head, &record->links);
        return;
    }
    context->exchange = exchange;
    exchange->owner = context;
    Dhi4AbSendMdsdLoopbackFrame(Port, context, F->words);
}

// A FLOGI from the fabric's address waits for the link event that tells whether it may be
// answered; the port timer delivers it. TRUE when the frame was kept.
BOOLEAN RcvSaveFlogi(PortObject* Port, const RcvFrame* F) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    if (port->ifType == 0 || port->flogiSaveBlocked || F->dId != RCV_FABRIC_ID ||
        F->type != RCV_TYPE_ELS || !F->last || F->length < DHI4_DEFERRED_FLOGI_PAYLOAD ||
        F->data[0] != RCV_ELS_FLOGI) {
        return FALSE;
    }
    RtlCopyMemory(port->deferredFlogiPayload, F->data, DHI4_DEFERRED_FLOGI_PAYLOAD);
    RtlCopyMemory(port->deferredFlogiFrame, F->words, sizeof(port->deferredFlogiFrame));
    port->deferredFlogiVpi = F->vpi;
    port->deferredFlogiState = DHI4_DEFERRED_FLOGI_SAVED;
    return TRUE;
}

void RcvRoute(PortObject* Port, const RcvFrame* F) {
    CrvDeviceExtension* adapter = Port->upperContext;
    switch (F->type) {
        case RCV_TYPE_BLS:
            if (F->rCtl == RCV_RCTL_ABTS && Port->ops.AbortedExchange != nullptr) {
                RcvRouteAbts(Port, F);
            }
            return;
        case RCV_TYPE_ELS: {
            RingObject* ring = Port->rings[RCV_ELS_RING];
            IocbContext* context = RcvTakeContext(ring, F, TRUE);
            if (context == nullptr) {
                CrvDebugTraceAdapter(adapter,
                                     "Dhi4AbProcessRQCQE: Pending receive queue empty...\n");
                return;
            }
            RcvDeliverEls(Port, ring, context, F);
            return;
        }
        case RCV_TYPE_FCP:
        case RCV_TYPE_FCP_TARGET:
            RcvRouteFcp(Port, F);
            return;
        case RCV_TYPE_CT:
            RcvRouteCt(Port, F, FALSE);
            return;
        case RCV_TYPE_LOOPBACK:
            RcvRouteCt(Port, F, TRUE);
            return;
        case RCV_TYPE_NVME: {
            if (F->rCtl != RCV_RCTL_NVME_LS) {
                return;
            }
            RingObject* ring = Port->rings[RCV_ELS_RING];
            IocbContext* context = RcvTakeContext(ring, F, TRUE);
            if (context != nullptr) {
                RcvDeliverNvme(Port, ring, context, F);
            }
            return;
        }
        default:
            return;
    }
}

// Reads the frame header and payload of a consumed buffer pair.
void RcvParse(const Dhi4RqBufDesc* Buffer, const Dhi4Cqe* Cqe, RcvFrame* F) {
    for (ULONG i = 0; i < RCV_HEADER_WORDS; i++) {
        F->words[i] = FcReadBe32(Buffer->header, i * sizeof(ULONG));
    }
    F->rCtl = (UCHAR)(F->words[0] >> 24);
    F->dId = F->words[0] & RCV_ID_MASK;
    F->sId = F->words[1] & RCV_ID_MASK;
    F->type = (UCHAR)(F->words[2] >> 24);
    F->fCtl = F->words[2] & RCV_ID_MASK;
    F->oxId = (USHORT)(F->words[4] >> 16);
    F->rxId = (USHORT)F->words[4];
    F->last = (F->fCtl & RCV_FCTL_END_SEQUENCE) != 0;
    F->data = Buffer->data;
    F->length = Cqe->word[2] >> RCV_LENGTH_SHIFT;
    if (F->length > DHI4_RQ_DATA_BUFFER_SIZE) {
        F->length = DHI4_RQ_DATA_BUFFER_SIZE;  // never read past the data buffer
    }
}

// The header RQ the receive CQ Cq serves, or null.
Dhi4RqDescriptor* RcvHeaderRq(PortObject* Port, Dhi4QueueDescriptor* Cq) {
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    for (USHORT r = 0; r + 1 < queues->rqCount && r + 1 < DHI4_MAX_RQS; r += 2) {
        if (queues->rqs[r].cqId == Cq->queueId) {
            return &queues->rqs[r];
        }
    }
    return nullptr;
}

}  // namespace

// One received frame: routed to the receive context that assembles its sequence, then its
// buffer pair goes back to the adapter. Runs in the receive CQ's flush, under the lock of its
// message (which the adapter lock excludes).
void Dhi4AbProcessRQCQE(PortObject* Port, Dhi4Cqe* Cqe, Dhi4QueueDescriptor* Cq) {
    CrvDeviceExtension* adapter = Port->upperContext;
    UCHAR status = (UCHAR)(Cqe->word[0] >> 8);
    ULONG rbIndex = (Cqe->word[0] >> RCV_RB_INDEX_SHIFT) & RCV_RB_INDEX_MASK;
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
    PLIST_ENTRY link = CrvSanityRemoveHeadList(&header->list);
    Dhi4RqBufDesc* buffer = CONTAINING_RECORD(link, Dhi4RqBufDesc, links);
    if (status != RCV_STATUS_RECEIVED) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbProcessRQCQE: Frame receive error: data invalid: Status: %X...\n",
            (ULONG)status);
    } else {
        RcvFrame frame;
        RcvParse(buffer, Cqe, &frame);
        if ((Dhi4AbGetPort(Port)->modeByte & RCV_MDSD_MASK) == RCV_MDSD_LOOPBACK) {
            RcvLoopBack(Port, &frame);
        } else {
            frame.vpi = Dhi4AbGetVPIFromSId(Port, frame.dId);
            if (frame.vpi == DHI4_VPI_NONE) {
                RcvTraceHeader(
                    adapter,
                    "Dhi4AbProcessRQCQE: Failed to translate DId to VPI: RCtl: %X: Type: %X: FCtl: %X: SId: %X: DId: %X: OXId: %X: RXId: %X...\n",
                    &frame);
            } else if (!RcvSaveFlogi(Port, &frame)) {
                RcvRoute(Port, &frame);
            }
        }
    }
    CrvSanityInsertTailList(&header->list, link);
    header->index = header->index >= header->indexLimit ? 0 : (USHORT)(header->index + 1);
    data->index = data->index >= header->indexLimit ? 0 : (USHORT)(data->index + 1);
    StorPortWriteRegisterUlong(adapter, Dhi4AbGetPort(Port)->registers.rqDoorbell,
                               (ULONG)header->rqId | RCV_REPOST_ONE);
    MemoryBarrier();
}

// ---- receive contexts ----

void Dhi4AbReleaseLargeElsBuffer(PortObject* Port, IocbContext* Context) {
    UNREFERENCED_PARAMETER(Port);
    Dhi4LargeElsBuffer* els = (Dhi4LargeElsBuffer*)Context->largeElsBuffer;
    // Only the holder gives a buffer back, so a stale pointer never frees another's.
    if (els != nullptr && els->owner == Context && els->state == DHI4_LARGE_ELS_IN_USE) {
        els->state = DHI4_LARGE_ELS_FREE;
        els->owner = nullptr;
    }
    Context->largeElsBuffer = nullptr;
    Context->receiveBuffer = Context->requestArea;
    Context->flags &= (UCHAR)~DHI_CONTEXT_FLAG_LARGE_ELS;
}

// The port timer, adapter lock held (which excludes the receive vector). A context whose
// sequence stopped arriving goes back to the pending list with nothing received; an ECHO's
// large buffer is given back with it.
void Dhi4AbCheckActiveReceive(RingObject* Ring) {
    PortObject* port = Ring->ops.port;
    ULONG now = Dhi4AbGetPort(port)->tickCount;
    PLIST_ENTRY head = &Dhi4AbGetRing(Ring)->activeReceives;
    PLIST_ENTRY link = head->Flink;
    while (link != head) {
        PLIST_ENTRY next = link->Flink;
        IocbContext* context = CONTAINING_RECORD(link, IocbContext, links);
        if ((LONG)(now - context->receiveDeadline) > 0) {
            CrvSanityRemoveEntryList(link);
            CrvDebugTraceAdapter(
                port->upperContext,
                "Dhi4AbCheckActiveReceive: IocbContext: %X deactivated and returned to pending queue: Object: %X...\n",
                (ULONG)(ULONG_PTR)context, (ULONG)(ULONG_PTR)Ring);
            Ring->ops.QueueReceive(Ring, 0, context);
        }
        link = next;
    }
}

// Slot 8, adapter lock held. The contexts are only unlinked; their owner takes them back.
void Dhi4AbCancelOutstandingReceives(RingObject* Ring) {
    PortObject* port = Ring->ops.port;
    Dhi4RingObject* ring = Dhi4AbGetRing(Ring);
    while (!CrvSanityIsListEmpty(&ring->activeReceives)) {
        IocbContext* context =
            CONTAINING_RECORD(CrvSanityRemoveHeadList(&ring->activeReceives), IocbContext, links);
        Dhi4AbReleaseLargeElsBuffer(port, context);
        CrvDebugTraceAdapter(
            port->upperContext,
            "Dhi4AbCancelOutstandingReceives: Canceled active receive: Context: %X...\n",
            (ULONG)(ULONG_PTR)context);
    }
    while (!CrvSanityIsListEmpty(&ring->pendingReceives)) {
        IocbContext* context =
            CONTAINING_RECORD(CrvSanityRemoveHeadList(&ring->pendingReceives), IocbContext, links);
        CrvDebugTraceAdapter(
            port->upperContext,
            "Dhi4AbCancelOutstandingReceives: Canceled pending receive: Context: %X...\n",
            (ULONG)(ULONG_PTR)context);
    }
}

// ---- special ELS buffers of the MDSD loopback ----

BOOLEAN Dhi4AbInitSpecialElsBuffers(PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4ResourceState* res = &Dhi4AbGetPort(Port)->resources;
    if (res->specialEls == nullptr) {
        DhiResourceRequest request;
        CrvSanityZeroMemory(&request, sizeof(request));
        request.size = DHI4_SPECIAL_ELS_BUFFERS * sizeof(Dhi4SpecialElsBuffer);
        if (!DhiCommonAllocResource(adapter, DHI_POOL_NONPAGED, &request)) {
            CrvDebugTraceAdapter(adapter,
                                 "Dhi4AbInitSpecialElsBuffers: Failed to allocate records...\n");
            return FALSE;
        }
        CrvSanityZeroMemory(request.virtualAddress, request.size);
        res->specialEls = (Dhi4SpecialElsBuffer*)request.virtualAddress;
    }
    BOOLEAN complete = TRUE;
    for (USHORT i = 0; i < DHI4_SPECIAL_ELS_BUFFERS; i++) {
        Dhi4SpecialElsBuffer* record = &res->specialEls[i];
        if (record->state == DHI4_SPECIAL_ELS_NOT_BUILT) {
            DhiResourceRequest buffer;
            CrvSanityZeroMemory(&buffer, sizeof(buffer));
            buffer.size = DHI4_SPECIAL_ELS_BUFFER_SIZE;
            DhiResourceRequest context;
            CrvSanityZeroMemory(&context, sizeof(context));
            context.size = sizeof(IocbContext);
            if (!DhiCommonAllocResource(adapter, DHI_POOL_UNCACHED, &buffer) ||
                !DhiCommonAllocResource(adapter, DHI_POOL_NONPAGED, &context)) {
                CrvDebugTraceAdapter(adapter,
                                     "Dhi4AbInitSpecialElsBuffers: Failed to build entry: %d...\n",
                                     (ULONG)i);
                complete = FALSE;
                break;
            }
            IocbContext* c = (IocbContext*)context.virtualAddress;
            CrvSanityZeroMemory(c, sizeof(*c));
            c->port = Port;
            c->ring = Port->rings[RCV_ELS_RING];
            c->ioTag = i;
            c->IocbType = RCV_SPECIAL_ELS_TYPE;
            c->state = DHI_CONTEXT_IN_USE;
            if (!Dhi4AbInitIocbRequestContext(Port, c, 0, nullptr, 0, 0)) {
                complete = FALSE;
                break;
            }
            c->receiveBuffer = (PUCHAR)buffer.virtualAddress;
            record->context = c;
            record->buffer = buffer.virtualAddress;
            record->physical = ((ULONG64)buffer.physicalHigh << 32) | buffer.physicalLow;
            record->state = DHI4_SPECIAL_ELS_FREE;
        }
    }
    PLIST_ENTRY head = &Dhi4AbGetPort(Port)->loopbackRecords;
    CrvSanityInitializeListHead(head);
    for (USHORT i = 0; i < DHI4_SPECIAL_ELS_BUFFERS; i++) {
        if (res->specialEls[i].state == DHI4_SPECIAL_ELS_FREE) {
            CrvSanityInsertTailList(head, &res->specialEls[i].links);
        }
    }
    return complete;
}
