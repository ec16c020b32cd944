// DHI-4 unsolicited receive on the Corvane model: sequences the adapter splits into frames in
// the header/data RQ pair, assembled in the receive contexts of the rings and delivered once
// (ELS cut at 512 bytes, ECHO through the large buffers, CT bounded by its buffer), FLOGIs to
// the fabric address held, frames for unknown addresses or without an exchange dropped or
// recycled, RQ-full and index-mismatch entries consuming nothing, the receive time-out and
// cancellation. Frames written by hand into the posted buffer drive the interleavings the
// model's whole-sequence delivery cannot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/hostif/dhi4/dhi4_engine_fixture.h"

namespace {

using crv::testing::Dhi4EngineTest;
namespace fc = sim::fabric;

constexpr uint32_t kMe = 0x010200;    // the port's N_Port ID
constexpr uint32_t kPeer = 0x010300;  // a remote port
// End_Sequence bit of the frame header's F_CTL field. HandFrame ORs it into header word 2 below
// the type byte, so it marks the last frame of a sequence.
constexpr uint32_t kEndSequence = 1u << 19;

// Snapshot taken inside the completion routine, because a context's fields change once it is
// queued again. The context pointer is borrowed, so reading through it later shows the context's
// present state, not the state at delivery.
struct Delivery {
    IocbContext* context;
    std::vector<uint8_t> payload;  // what the context's buffer holds
    ULONG length;
    ULONG sId;
    USHORT oxId;
    USHORT rxId;
    ULONG dId;
    bool large;
    bool exchange;
    ULONG iocbWord4;
    ULONG iocbWord5;
    ULONG iocbWord7;
};

// Start brings the port up, Queue supplies contexts, and Receive or HandFrame injects frames and
// flushes the queues. Completed contexts reach Deliver, which appends to deliveries for the test
// to check.
class Dhi4Receive : public Dhi4EngineTest {
  protected:
    // Pass bindMe as false to leave kMe without a VPI, as the FLOGI tests do; frames addressed to
    // kMe need the binding.
    void Start(uint8_t ifType = 2, bool bindMe = true) {
        sim::corvane::Dhi4Config config;
        config.if_type = ifType;
        BringUp(false, config);
        // A fatal assertion inside BringUp returns only from BringUp, so the failure has to be
        // checked here before the port is used.
        ASSERT_FALSE(HasFatalFailure());
        // Whatever bring-up recorded is discarded, since tests compare exact counts of deliveries
        // and upper events.
        deliveries.clear();
        upperEvents.clear();
        if (bindMe) {
            Dhi4IndexPool* pool = &port4()->resources.vpiPool;
            // On an empty list Flink points back at the list head, and CONTAINING_RECORD would
            // turn that into a bogus descriptor.
            ASSERT_FALSE(IsListEmpty(&pool->inUseList));
            auto* vpi = CONTAINING_RECORD(pool->inUseList.Flink, Dhi4VpiDescriptor, links);
            Dhi4AbBindVPI(port(), vpi->vpi, kMe, 0);
        }
    }

    // Count receive contexts on ring Ring with the delivery recorder.
    std::vector<IocbContext*> Queue(UCHAR Ring, int Count) {
        // May hold fewer than Count contexts, because the loop stops when TakeContext returns
        // null. The completion routine and its argument are set before QueueReceive, so a context
        // is ready to complete as soon as it is on the ring.
        std::vector<IocbContext*> queued;
        for (int i = 0; i < Count; ++i) {
            IocbContext* c = TakeContext(Ring);
            if (c == nullptr)
                break;
            c->completionRoutine = Deliver;
            c->completionArgument = this;
            EXPECT_TRUE(port()->rings[Ring]->ops.QueueReceive(port()->rings[Ring], 0, c));
            queued.push_back(c);
        }
        return queued;
    }

    // Static because the completion routine is a plain function pointer; the fixture comes back
    // through the argument that Queue stored.
    static void Deliver(IocbContext* c, PVOID argument) {
        auto* self = static_cast<Dhi4Receive*>(argument);
        Delivery d{};
        d.context = c;
        d.length = c->payloadLength;
        // With no receive buffer the payload stays empty while length still records what the
        // context reported.
        if (c->receiveBuffer != nullptr)
            d.payload.assign(c->receiveBuffer, c->receiveBuffer + c->payloadLength);
        d.sId = c->receivedSId;
        d.oxId = c->receivedOxId;
        d.rxId = c->receivedRxId;
        d.dId = c->localId;
        // Records the flag alone, not possession of a large buffer: short ECHOs and the fifth long
        // one carry it with largeElsBuffer null.
        d.large = (c->flags & DHI_CONTEXT_FLAG_LARGE_ELS) != 0;
        d.exchange = c->exchange != nullptr;
        auto* w = reinterpret_cast<ULONG*>(c->iocb);
        d.iocbWord4 = w[4];
        d.iocbWord5 = w[5];
        d.iocbWord7 = w[7];
        self->deliveries.push_back(d);
    }

    static fc::Sequence Els(uint32_t to, uint16_t ox, std::vector<uint8_t> payload,
                            uint32_t from = kPeer) {
        fc::Sequence s;
        s.r_ctl = fc::rctl::kElsRequest;
        s.type = fc::fctype::kEls;
        s.s_id = from;
        s.d_id = to;
        s.ox_id = ox;
        // 0xFFFF is the Fibre Channel value for an RX_ID not yet assigned. A test that checks the
        // RX_ID overrides it.
        s.rx_id = 0xFFFF;
        s.f_ctl = fc::fctl::kRequest;
        s.payload = std::move(payload);
        return s;
    }
    // Byte i is 7i + 3 modulo 256, so bytes 1 and 2 are 10 and 17, and values repeat only after
    // 256 bytes; a smaller shift in the copied data therefore shows. Byte 0 is then replaced by
    // the command code, so n must be at least 1.
    static std::vector<uint8_t> Pattern(size_t n, uint8_t first) {
        std::vector<uint8_t> p(n);
        for (size_t i = 0; i < n; ++i)
            p[i] = uint8_t(i * 7 + 3);
        p[0] = first;
        return p;
    }

    // Flushes before returning, so the caller can check deliveries, indexes and lists right away.
    void Receive(const fc::Sequence& s) {
        model().receive_unsolicited(s);
        FlushAll();
    }

    // A frame written into the buffer pair the adapter would fill next, and its receive CQE.
    void HandFrame(uint32_t sId, uint16_t ox, bool last, const std::vector<uint8_t>& payload,
                   uint8_t type = 0x01, uint8_t rctl = 0x22) {
        // RQ 0 is the header queue of the pair. Its list keeps posted buffers in ring order, so
        // the head is the buffer that h->index names. It is only peeked at here; the receive
        // handler takes it off the list when the entry is processed.
        Dhi4RqDescriptor* h = &port4()->queues.rqs[0];
        ASSERT_FALSE(IsListEmpty(&h->list));
        auto* b = CONTAINING_RECORD(h->list.Flink, Dhi4RqBufDesc, links);
        // The six Fibre Channel header words: R_CTL with D_ID, S_ID, type with F_CTL, a zero
        // sequence word, OX_ID with an unassigned RX_ID, and a zero parameter. The destination is
        // fixed to kMe, so the caller must have bound it in Start.
        uint32_t words[6] = {
            uint32_t(rctl) << 24 | kMe,  sId, uint32_t(type) << 24 | (last ? kEndSequence : 0), 0,
            uint32_t(ox) << 16 | 0xFFFF, 0};
        // Headers are stored in big-endian byte order whatever the host's own order. With R_CTL
        // 0x22, word 0 is 0x22010200 and is stored as 22 01 02 00.
        for (int i = 0; i < 6; ++i)
            for (int k = 0; k < 4; ++k)
                b->header[i * 4 + k] = uint8_t(words[i] >> (24 - 8 * k));
        // Nothing here bounds the copy, so the payload must fit in one data buffer; the tests pass
        // at most four bytes.
        std::memcpy(b->data, payload.data(), payload.size());
        // Word 0 is laid out as Dhi4AbProcessRQCQE decodes it: status in bits 8-15 and buffer
        // index from bit 16, so index 5 gives 0x00051000. Using the current h->index makes the
        // entry match the host's position. Word 2 pairs the RQ id with the payload length.
        ASSERT_TRUE(
            model().post_raw_cqe(h->cqId, {0x10u << 8 | uint32_t(h->index) << 16, 0,
                                           h->rqId | uint32_t(payload.size()) << 16, 4u << 16}));
        FlushAll();
    }

    // Advances by one per consumed buffer and returns to zero after the ring's last entry, so
    // comparisons with before + n hold only short of that wrap.
    USHORT HostIndex() { return port4()->queues.rqs[0].index; }
    // The head is not counted, so an empty list gives 0. The list must not change during the walk.
    size_t ListLength(PLIST_ENTRY head) {
        size_t n = 0;
        for (PLIST_ENTRY l = head->Flink; l != head; l = l->Flink)
            ++n;
        return n;
    }
    Dhi4RingObject* Ring(UCHAR n) { return Dhi4AbGetRing(port()->rings[n]); }
    bool Traced(const std::string& text) { return CommonRing().contains(text); }
    int LargeInUse() {
        int n = 0;
        for (auto& b : port4()->largeEls)
            n += b.state == 2;
        return n;
    }

    // In order of completion, which can differ from the order in which the sequences started.
    std::vector<Delivery> deliveries;
};

// ---- ELS assembly ----

TEST_F(Dhi4Receive, LongElsInTwoFramesIsDeliveredOnceCutAt512WithTheExchangeBound) {
    Start();
    Queue(1, 2);
    USHORT before = HostIndex();
    auto payload = Pattern(2600, 0x03);  // two frames: 2,048 and 552 bytes
    auto s = Els(kMe, 0x1234, payload);
    // Replaces the unassigned default, so the RX_ID checks below prove that the value came from
    // the frame header.
    s.rx_id = 0x0456;
    Receive(s);
    EXPECT_EQ(HostIndex(), before + 2);  // both buffers consumed and re-posted
    ASSERT_EQ(deliveries.size(), 1u);
    const Delivery& d = deliveries[0];
    EXPECT_EQ(d.length, 512u);
    EXPECT_EQ(d.payload, std::vector<uint8_t>(payload.begin(), payload.begin() + 512));
    EXPECT_TRUE(Traced("Too much data"));
    EXPECT_EQ(d.sId, kPeer);
    EXPECT_EQ(d.oxId, 0x1234);
    EXPECT_EQ(d.rxId, 0x0456);
    EXPECT_EQ(d.dId, kMe);
    EXPECT_TRUE(d.exchange);
    EXPECT_EQ(d.iocbWord4, kMe);
    // The address fills the low 24 bits; the mask drops the top byte, which this test does not
    // check.
    EXPECT_EQ(d.iocbWord5 & 0xFFFFFF, kPeer);
    EXPECT_EQ(d.iocbWord7 & 0x00300000u, 0x00300000u);
    RqstDesc* x = d.context->exchange;
    EXPECT_EQ(x->sId, kPeer);
    EXPECT_EQ(x->dId, kMe);
    EXPECT_EQ(x->oxId, 0x1234);
    EXPECT_EQ(x->rxId, 0x0456);
    // One of the two queued contexts is still pending, so the second frame joined the first one's
    // context instead of taking another.
    EXPECT_EQ(ListLength(&Ring(1)->pendingReceives), 1u);
    EXPECT_TRUE(IsListEmpty(&Ring(1)->activeReceives));
}

// Both sequences share sender and destination and differ only in OX_ID, so matching on the peer
// alone would mix their bytes.
TEST_F(Dhi4Receive, SecondSequenceOfTheSamePeerGetsItsOwnContextWhileTheFirstIsActive) {
    Start();
    Queue(1, 2);
    HandFrame(kPeer, 0x0010, false, {0x03, 0xA1, 0xA2});
    HandFrame(kPeer, 0x0020, false, {0x03, 0xB1});
    EXPECT_EQ(ListLength(&Ring(1)->activeReceives), 2u);
    EXPECT_TRUE(IsListEmpty(&Ring(1)->pendingReceives));
    // The later sequence ends first, so deliveries must follow the last frames and not the order
    // of activation.
    HandFrame(kPeer, 0x0020, true, {0xB2, 0xB3});
    HandFrame(kPeer, 0x0010, true, {0xA3});
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].oxId, 0x0020);
    EXPECT_EQ(deliveries[0].payload, (std::vector<uint8_t>{0x03, 0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(deliveries[1].oxId, 0x0010);
    EXPECT_EQ(deliveries[1].payload, (std::vector<uint8_t>{0x03, 0xA1, 0xA2, 0xA3}));
    EXPECT_NE(deliveries[0].context, deliveries[1].context);
}

TEST_F(Dhi4Receive, EchoesUseTheFourLargeBuffersAndAFifthFindsNone) {
    Start();
    // Five contexts serve the loop, which leaves one to spare for the sixth ECHO.
    Queue(1, 6);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(Pattern(2048, 0x10));
        // The sequence number in byte 1 makes the payloads differ, so a mix-up between large
        // buffers would fail the comparison.
        sent.back()[1] = uint8_t(i);
        Receive(Els(kMe, uint16_t(0x100 + i), sent.back()));
    }
    ASSERT_EQ(deliveries.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(deliveries[i].large) << i;
        EXPECT_EQ(deliveries[i].payload, sent[i]) << i;
        EXPECT_NE(deliveries[i].context->largeElsBuffer, nullptr) << i;
    }
    // Delivery alone does not release a large buffer: all four stay in use until their contexts
    // are queued again.
    EXPECT_EQ(LargeInUse(), 4);
    // The fifth: flagged, no large buffer, its own buffer naming the ECHO, nothing copied.
    EXPECT_TRUE(deliveries[4].large);
    EXPECT_EQ(deliveries[4].length, 0u);
    EXPECT_EQ(deliveries[4].context->largeElsBuffer, nullptr);
    EXPECT_EQ(deliveries[4].context->requestArea[0], 0x10);
    EXPECT_TRUE(Traced("No SPECIAL ELS buffer available"));
    // Queued again by its owner, a context gives its large buffer back for the next ECHO.
    RingObject* ring = port()->rings[1];
    ASSERT_TRUE(ring->ops.QueueReceive(ring, 0, deliveries[0].context));
    // Read from the live context, not the snapshot: queuing cleared the pointer and the count
    // falls from 4 to 3, which lets the sixth ECHO bring it back to 4.
    EXPECT_EQ(deliveries[0].context->largeElsBuffer, nullptr);
    EXPECT_EQ(LargeInUse(), 3);
    Receive(Els(kMe, 0x200, sent[0]));
    ASSERT_EQ(deliveries.size(), 6u);
    EXPECT_EQ(deliveries[5].payload, sent[0]);
    EXPECT_EQ(LargeInUse(), 4);
}

// At 300 bytes the ECHO fits the context's own buffer, so it is flagged as large without using up
// one of the four large buffers.
TEST_F(Dhi4Receive, ShortEchoStaysInItsOwnBuffer) {
    Start();
    Queue(1, 1);
    auto echo = Pattern(300, 0x10);
    Receive(Els(kMe, 0x0042, echo));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(deliveries[0].large);
    EXPECT_EQ(deliveries[0].payload, echo);
    EXPECT_EQ(deliveries[0].context->largeElsBuffer, nullptr);
    EXPECT_EQ(LargeInUse(), 0);
}

// ---- routing and drops ----

struct FlogiCase {
    uint8_t ifType;
    bool held;
};
class Dhi4ReceiveFlogi : public Dhi4Receive, public ::testing::WithParamInterface<FlogiCase> {};

TEST_P(Dhi4ReceiveFlogi, FlogiToTheFabricAddressIsHeldOnlyWhereTheInterfaceTypeIsNotZero) {
    const FlogiCase& c = GetParam();
    // Starts without binding kMe, so the FLOGI has to be recognised by the well-known fabric
    // address 0xFFFFFE and not by a bound VPI.
    Start(c.ifType, false);
    Queue(1, 1);
    auto flogi = Pattern(116, 0x04);
    Receive(Els(0xFFFFFE, 0x0077, flogi));
    EXPECT_EQ(port4()->deferredFlogiState, c.held ? 1 : 0);
    // A held FLOGI is stored in the port and must not also complete the queued context.
    EXPECT_EQ(deliveries.size(), c.held ? 0u : 1u);
    if (c.held) {
        EXPECT_EQ(0, std::memcmp(port4()->deferredFlogiPayload, flogi.data(), 116));
        // The saved frame keeps the header word layout: S_ID in the low 24 bits of word 1, OX_ID
        // in the upper half of word 4.
        EXPECT_EQ(port4()->deferredFlogiFrame[1] & 0xFFFFFF, kPeer);
        EXPECT_EQ(port4()->deferredFlogiFrame[4] >> 16, 0x0077u);
    }
}
INSTANTIATE_TEST_SUITE_P(InterfaceTypes, Dhi4ReceiveFlogi,
                         ::testing::Values(FlogiCase{2, true}, FlogiCase{6, true},
                                           FlogiCase{0, false}));

// Uses interface type 2, which holds the FLOGI in the parameterised test, so the blocking flag
// alone accounts for the delivery.
TEST_F(Dhi4Receive, FlogiIsDeliveredOnceSavingIsBlocked) {
    Start(2, false);
    Queue(1, 1);
    port4()->flogiSaveBlocked = 1;
    Receive(Els(0xFFFFFE, 0x0078, Pattern(116, 0x04)));
    EXPECT_EQ(port4()->deferredFlogiState, 0);
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(Dhi4Receive, FrameForAnUnknownAddressIsDroppedAndItsBufferReposted) {
    Start();
    Queue(1, 1);
    USHORT before = HostIndex();
    Receive(Els(0x0A0B0C, 0x0001, Pattern(116, 0x03)));
    EXPECT_TRUE(deliveries.empty());
    // A dropped frame has still consumed a buffer pair, so the index must advance or the next
    // receive entry would no longer match it.
    EXPECT_EQ(HostIndex(), before + 1);
    EXPECT_TRUE(Traced("Failed to translate DId to VPI"));
    EXPECT_EQ(ListLength(&Ring(1)->pendingReceives), 1u);
}

TEST_F(Dhi4Receive, NoExchangeAtTheEndRecyclesTheContextAndReportsEvent224) {
    Start();
    Queue(1, 1);
    // Drains the exchange pool until the allocator returns null, so that the sequence assembles
    // normally and fails only when it needs an exchange at its end.
    std::vector<RqstDesc*> taken;
    IocbContext holder{};
    holder.sgeCount = 1;
    holder.IocbType = 0;
    for (RqstDesc* x; (x = Dhi4AbAllocateXRI(port(), &holder)) != nullptr;)
        taken.push_back(x);
    // An empty list would mean that allocation failed from the start, and the test would not show
    // that the pool had been exhausted.
    ASSERT_FALSE(taken.empty());
    Receive(Els(kMe, 0x0031, Pattern(116, 0x03)));
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(Traced("unable to allocate XRI"));
    ASSERT_EQ(upperEvents.size(), 1u);
    EXPECT_EQ(upperEvents[0].severity, 3);
    EXPECT_EQ(upperEvents[0].code, 224);
    EXPECT_EQ(upperEvents[0].data, 0u);
    // The context is back on the pending list despite the failure, ready for the retry below.
    EXPECT_EQ(ListLength(&Ring(1)->pendingReceives), 1u);
    for (RqstDesc* x : taken)
        Dhi4AbFreeXRI(port(), x);
    // The peer's retry finds the context again.
    Receive(Els(kMe, 0x0032, Pattern(116, 0x03)));
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(Dhi4Receive, CtSequenceLongerThanItsBufferKeepsWhatFits) {
    Start();
    auto queued = Queue(3, 1);
    ASSERT_EQ(queued.size(), 1u);
    // Read from the context instead of being fixed here. The comparison below takes this many
    // bytes from the 3000 sent, so the capacity must not exceed that.
    ULONG capacity = queued[0]->payloadSize;
    ASSERT_GT(capacity, 0u);
    fc::Sequence ct;
    ct.r_ctl = fc::rctl::kUnsolicitedCtl;
    ct.type = fc::fctype::kCt;
    ct.s_id = kPeer;
    ct.d_id = kMe;
    ct.ox_id = 0x0500;
    ct.f_ctl = fc::fctl::kRequest;
    ct.payload = Pattern(3000, 0x01);
    Receive(ct);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].length, capacity);
    EXPECT_EQ(deliveries[0].payload,
              std::vector<uint8_t>(ct.payload.begin(), ct.payload.begin() + capacity));
    EXPECT_EQ(deliveries[0].oxId, 0x0500);
    EXPECT_TRUE(Traced("Sequence longer than its buffer"));
}

TEST_F(Dhi4Receive, RqFullAndIndexMismatchEntriesConsumeNothing) {
    Start();
    Queue(1, 1);
    // The first two rows keep the right index and change only the status; the last keeps the good
    // status 0x10 and shifts the index by one, so each row has a single reason for rejection.
    struct Case {
        const char* name;
        uint8_t status;
        int indexShift;
        const char* trace;
    } cases[] = {{"header RQ full", 0x12, 0, "RQ full indication"},
                 {"data RQ full", 0x13, 0, "RQ full indication"},
                 {"index mismatch", 0x10, 1, "HostIndex does not match RBIndex"}};
    Dhi4RqDescriptor* h = &port4()->queues.rqs[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        USHORT before = HostIndex();
        // A consumed buffer moves from the head of the list to its tail, so an unchanged head
        // shows that nothing was taken, alongside the unchanged index.
        PLIST_ENTRY head = h->list.Flink;
        ASSERT_TRUE(model().post_raw_cqe(
            h->cqId, {uint32_t(c.status) << 8 | uint32_t(before + c.indexShift) << 16, 0,
                      h->rqId | 116u << 16, 4u << 16}));
        FlushAll();
        EXPECT_EQ(HostIndex(), before);
        EXPECT_EQ(h->list.Flink, head);
        EXPECT_TRUE(Traced(c.trace));
    }
    EXPECT_TRUE(deliveries.empty());
    // The model's own RQ-full fault: the frame is lost, the next one is delivered.
    model().faults().rq_full_next = 1;
    Receive(Els(kMe, 0x0061, Pattern(116, 0x03)));
    EXPECT_TRUE(deliveries.empty());
    Receive(Els(kMe, 0x0062, Pattern(116, 0x03)));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].oxId, 0x0062);
}

TEST_F(Dhi4Receive, FrameWithoutAPendingContextIsDropped) {
    Start();
    // No context has been queued, so the frame finds the pending list empty; its buffer must still
    // go back to the adapter.
    USHORT before = HostIndex();
    Receive(Els(kMe, 0x0071, Pattern(116, 0x03)));
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(HostIndex(), before + 1);
    EXPECT_TRUE(Traced("Pending receive queue empty"));
}

struct AbtsCall {
    USHORT oxId;
    IocbContext* context;
};
// Lives outside the fixture because the abort entry's signature carries no argument to reach it.
// It outlasts a single test, so a test clears it before use.
std::vector<AbtsCall> abtsCalls;
void RecordAbts(PortObject*, CrvDeviceExtension*, USHORT OxId, PVOID Context) {
    abtsCalls.push_back({OxId, static_cast<IocbContext*>(Context)});
}

TEST_F(Dhi4Receive, AbtsReachesTheAbortEntryWithAndWithoutAPendingContext) {
    Start();
    abtsCalls.clear();
    port()->ops.AbortedExchange = RecordAbts;
    fc::Sequence abts;
    abts.r_ctl = fc::rctl::kBlsAbts;
    abts.type = fc::fctype::kBls;
    abts.s_id = kPeer;
    abts.d_id = kMe;
    abts.ox_id = 0x1234;
    abts.rx_id = 0x5678;
    abts.f_ctl = fc::fctl::kRequest;
    Receive(abts);
    ASSERT_EQ(abtsCalls.size(), 1u);
    EXPECT_EQ(abtsCalls[0].oxId, 0x1234);
    // With no context pending the abort is still reported, with its OX_ID and a null context.
    EXPECT_EQ(abtsCalls[0].context, nullptr);
    auto queued = Queue(1, 1);
    Receive(abts);
    ASSERT_EQ(abtsCalls.size(), 2u);
    ASSERT_EQ(abtsCalls[1].context, queued[0]);
    EXPECT_EQ(queued[0]->receivedSId, kPeer);
    EXPECT_EQ(queued[0]->receivedOxId, 0x1234);
    EXPECT_EQ(queued[0]->receivedRxId, 0x5678);
    EXPECT_EQ(queued[0]->localId, kMe);
    // The abort reaches the upper layer through AbortedExchange alone; the context's completion
    // routine is not called.
    EXPECT_TRUE(deliveries.empty());
}

// ---- time-out and cancellation ----

TEST_F(Dhi4Receive, IdleActiveContextReturnsToPendingAfterMoreThanFiveTicks) {
    Start();
    Queue(1, 1);
    ULONG start = port4()->tickCount;
    HandFrame(kPeer, 0x0090, false, {0x03, 1, 2, 3});
    ASSERT_EQ(ListLength(&Ring(1)->activeReceives), 1u);
    // Saved while the context is active, so the reset of its offset and length can be checked
    // after it has moved to the other list.
    IocbContext* c = CONTAINING_RECORD(Ring(1)->activeReceives.Flink, IocbContext, links);
    // The limit is exclusive: five idle ticks keep the context active, and the sixth sends it back
    // to pending.
    port4()->tickCount = start + 5;
    Dhi4AbCheckActiveReceive(port()->rings[1]);
    EXPECT_EQ(ListLength(&Ring(1)->activeReceives), 1u);
    port4()->tickCount = start + 6;
    Dhi4AbCheckActiveReceive(port()->rings[1]);
    EXPECT_TRUE(IsListEmpty(&Ring(1)->activeReceives));
    ASSERT_EQ(ListLength(&Ring(1)->pendingReceives), 1u);
    EXPECT_EQ(c->receiveOffset, 0u);
    EXPECT_EQ(c->payloadLength, 0u);
    EXPECT_TRUE(Traced("deactivated and returned to pending queue"));
    // The late last frame starts a new sequence of its own in the returned context.
    HandFrame(kPeer, 0x0090, true, {0x04});
    // Only the late byte is delivered, since the offset was reset; the four bytes received before
    // the time-out must not reappear.
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].payload, std::vector<uint8_t>{0x04});
}

TEST_F(Dhi4Receive, CancelEmptiesBothListsWithoutCallingTheContexts) {
    Start();
    Queue(1, 3);
    // Makes one of the three contexts active and leaves two pending, so the reset has entries to
    // cancel on both lists.
    HandFrame(kPeer, 0x00A0, false, {0x03});
    ASSERT_EQ(ListLength(&Ring(1)->activeReceives), 1u);
    RingObject* ring = port()->rings[1];
    EXPECT_TRUE(ring->ops.ResetRing(ring, 0));
    EXPECT_TRUE(IsListEmpty(&Ring(1)->activeReceives));
    EXPECT_TRUE(IsListEmpty(&Ring(1)->pendingReceives));
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(Traced("Canceled active receive"));
    EXPECT_TRUE(Traced("Canceled pending receive"));
}

}  // namespace
