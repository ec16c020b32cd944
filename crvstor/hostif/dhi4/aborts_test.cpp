// DHI-4 aborts on the Corvane model: the abort-by-tag scan and its WQEs, completion after the
// last per-exchange abort, scans stopped on a busy WQ and resumed (on ring 0 and on another
// ring), the ring abort of pending requests, XRI-aborted entries and the BA_ACC entry.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/hostif/dhi4/dhi4_engine_fixture.h"
#include "crvstor/hostif/tracking.h"

namespace {

using crv::testing::Dhi4EngineTest;

// The scan and the ring abort both compare the full 32-bit tag, so near values such as kTag + 1
// and kTag + 7 serve as tags that must not match.
constexpr ULONG kTag = 0x00012345;

// Exchanges are set up by hand here and their commands never enter a WQ, so the model's WQE count
// moves only for what the abort code itself writes.
class Dhi4Aborts : public Dhi4EngineTest {
  protected:
    RingObject* Ring(UCHAR n) { return port()->rings[n]; }
    Dhi4RingCounters& Counters(UCHAR n) { return Dhi4AbGetRing(Ring(n))->counters; }
    Dhi4WqDescriptor* Wq(UCHAR ring, ULONG path) {
        // An entry can be null when the ring has no WQ for that path, so a test that depends on
        // one asserts it before use.
        return Dhi4AbGetRing(Ring(ring))->wqTable[path];
    }

    // An exchange as the submission path leaves an outstanding command: active, carrying Tag,
    // on the WQ of Path.
    RqstDesc* Active(ULONG Tag, UCHAR Path) {
        IocbContext* c = TakeContext(0);
        EXPECT_NE(c, nullptr);
        c->IocbType = 1;
        c->sgeCount = 1;
        RqstDesc* d = Dhi4AbAllocateXRI(port(), c);
        EXPECT_NE(d, nullptr);
        // The scan passes over descriptors that are unowned or not in XRI_STATE_ACTIVE. Without
        // this state neither the tag nor the path set below would ever be looked at.
        d->state = XRI_STATE_ACTIVE;
        d->abortTag = Tag;
        d->commandPath = Path;
        // No completion arrives for these commands, so the context is remembered and TearDown
        // gives its exchange back.
        victims_.push_back(c);
        return d;
    }

    // An abort request of IocbType 7 for Tag on ring Ordinal.
    IocbContext* Abort(UCHAR Ordinal, ULONG Tag) {
        IocbContext* c = TakeContext(Ordinal);
        EXPECT_NE(c, nullptr);
        c->IocbType = 7;
        // Any command other than 0x0E makes the scan match by abort tag. Word 5 is then taken
        // whole as that tag.
        c->iocb->ulpCommand = 0x8C;
        c->iocb->word5 = Tag;
        c->iocb->parameter = 7;  // overwritten with 0 at completion
        // When nothing carries the tag, the request completes inside this call and the returned
        // context no longer has an exchange.
        Ring(Ordinal)->ops.StartIocbCommand(Ring(Ordinal), c);
        return c;
    }

    // The WQE last written to Wq.
    std::array<uint32_t, 16> LastWqe(Dhi4WqDescriptor* wq) {
        // hostIndex is the next slot to be written, so the last WQE lies one slot before it,
        // wrapping at 0. With an indexLimit of 63, hostIndex 5 gives slot 4 and hostIndex 0 gives
        // slot 63.
        ULONG index = wq->hostIndex == 0 ? wq->indexLimit : wq->hostIndex - 1;
        std::array<uint32_t, 16> w{};
        std::memcpy(w.data(), wq->ring + index * wq->entrySize, sizeof(w));
        return w;
    }

    void TearDown() override {
        for (IocbContext* c : victims_) {
            // A context whose exchange was already freed holds null here, which keeps an exchange
            // from being freed twice.
            if (c->exchange != nullptr)
                Dhi4AbFreeXRI(port(), c->exchange);
        }
        Dhi4EngineTest::TearDown();
    }

    // Contexts are kept rather than descriptors, because the context's exchange pointer tells
    // whether there is still something to free.
    std::vector<IocbContext*> victims_;

  public:
    // Public because a test body belongs to a derived class and reaches this through a Dhi4Aborts
    // pointer, which protected access does not allow.
    ULONG seenAbortCompletions_ = 0;
};

// Field by field, from the abort entry's documented layout: criterion 1, command 0x0F, the
// exchange in word 8, the request's own tag in word 9, word 10 bit 9 only of bits 7-9, command
// type 8 with the default CQ.
void ExpectXriAbortWqe(const std::array<uint32_t, 16>& w, USHORT Xri, USHORT RequestTag) {
    EXPECT_EQ(w[3], 0x00000100u);
    EXPECT_EQ((w[7] >> 8) & 0xFF, 0x0Fu);
    // One WQE image serves the whole scan: word 8 is rewritten for each victim, while word 9 keeps
    // naming the abort request.
    EXPECT_EQ(w[8], uint32_t(Xri));
    EXPECT_EQ(w[9] & 0xFFFF, uint32_t(RequestTag));
    EXPECT_EQ(w[10] & 0x380u, 0x200u);
    EXPECT_EQ(w[11] & 0xF, 8u);
    EXPECT_EQ(w[11] >> 16, 0xFFFFu);
}

TEST_F(Dhi4Aborts, TagOnThreeExchangesOfTwoWqsIssuesThreeAbortsAndCompletesAfterTheThird) {
    BringUp(false);
    ASSERT_NE(Wq(0, 0), nullptr);
    ASSERT_NE(Wq(0, 1), nullptr);
    RqstDesc* a = Active(kTag, 0);
    RqstDesc* b = Active(kTag, 1);
    RqstDesc* c = Active(kTag, 1);
    Active(kTag + 1, 0);  // another LUN's command stays
    // Read after the victims are set up, so that the difference checked at the end counts abort
    // WQEs alone.
    uint64_t before = model().state().stats.wqes;
    IocbContext* abort = Abort(0, kTag);
    // Three aborts are outstanding, so the request's reference count is 3 and it must wait even
    // though its scan has reached the end of the pool.
    ASSERT_TRUE(completions.empty());
    ASSERT_NE(abort->exchange, nullptr);
    EXPECT_EQ(abort->exchange->state, XRI_STATE_ABORT_SCAN);
    EXPECT_EQ(Counters(0).abortsIssued, 3u);
    EXPECT_EQ(Counters(0).abortRequests, 1u);
    USHORT requestTag = abort->exchange->requestTag;
    ExpectXriAbortWqe(LastWqe(Wq(0, 0)), a->xriTag, requestTag);
    // This WQ received two aborts, b's and then c's, as the scan walks the descriptor pool
    // upwards. Only the last can be read back here; b's is covered by the count of three.
    ExpectXriAbortWqe(LastWqe(Wq(0, 1)), c->xriTag, requestTag);
    (void)b;
    // Completed only once every per-exchange abort has come back.
    abort->completionRoutine = [](IocbContext* ctx, PVOID self) {
        auto* t = static_cast<Dhi4Aborts*>(self);
        // The counter is raised before the request is ended, so the value seen inside the routine
        // shows which completion triggered it. An early end would leave 1 or 2 here.
        t->seenAbortCompletions_ = Dhi4AbGetRing(ctx->ring)->counters.abortCompletions;
        // The usual recording must still run, since the wait below ends only when completions is
        // filled.
        Record(ctx, self);
    };
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }));
    EXPECT_EQ(seenAbortCompletions_, 3u);
    // The abort request has an exchange of its own but no WQE of its own: the three WQEs are the
    // three per-exchange aborts.
    EXPECT_EQ(model().state().stats.wqes - before, 3u);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, 0);
    EXPECT_EQ(completions[0].parameter, 0u);
    EXPECT_FALSE(completions[0].hadExchange);
    EXPECT_EQ(Counters(0).abortCyclesCompleted, 1u);
}

// The abort of one command (IOCB 0x0E from ring 2, word 5 = RPI << 16 | I/O tag) aborts the
// exchange of the SRB it names on that login, on the ring-0 WQ the command went to, and nothing
// else: not the other commands of the same LUN (same abort tag, same I/O tag flag), nor a command
// of that SRB's address on another login.
TEST_F(Dhi4Aborts, AbortOfOneCommandTakesOnlyThatSrbsExchange) {
    BringUp(false);
    FcNodeObject node{}, other{};
    node.rpi = 7;
    other.rpi = 9;
    // The scan only compares SRB addresses and never reads through them, so plain integers are
    // enough.
    int srbs[2] = {};
    RqstDesc* victim = Active(kTag, 1);
    RqstDesc* sibling = Active(kTag, 1);
    RqstDesc* elsewhere = Active(kTag, 0);
    victim->node = sibling->node = &node;
    elsewhere->node = &other;
    victim->owner->srb = &srbs[0];
    sibling->owner->srb = &srbs[1];
    // Same SRB address as the victim but on the login with RPI 9, so only the RPI comparison keeps
    // this exchange out.
    elsewhere->owner->srb = &srbs[0];
    for (RqstDesc* d : {victim, sibling, elsewhere})
        d->owner->ioTag = 0x8000;
    IocbContext* c = TakeContext(2);
    ASSERT_NE(c, nullptr);
    c->IocbType = 7;
    c->iocb->ulpCommand = 0x0E;
    // Word 5 becomes 0x00078000. The scan shifts it right by 16 and gets RPI 7, which matches node
    // and not other.
    c->iocb->word5 = (7u << 16) | 0x8000u;
    c->srb = &srbs[0];
    Ring(2)->ops.StartIocbCommand(Ring(2), c);
    ASSERT_NE(c->exchange, nullptr);
    // The abort is counted on the ring of the request, although its WQE goes to a WQ in ring 0's
    // table.
    EXPECT_EQ(Counters(2).abortsIssued, 1u);
    // Ring 2 has no WQ for command path 1, so the one in the table of the ring that submitted the
    // victim is used.
    ExpectXriAbortWqe(LastWqe(Wq(0, 1)), victim->xriTag, c->exchange->requestTag);
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].status, 0);
    EXPECT_EQ(Counters(2).abortCompletions, 1u);
    for (RqstDesc* d : {victim, sibling, elsewhere})
        d->owner->srb = nullptr;
}

TEST_F(Dhi4Aborts, ScanStoppedOnABusyWqResumesAtTheNextTickAndCompletes) {
    BringUp(false);
    RqstDesc* a = Active(kTag, 0);
    RqstDesc* b = Active(kTag, 1);
    // The scan gives up after its bounded number of attempts and stores the position of b's
    // descriptor, not the one after it, so b is tried again later.
    Wq(0, 1)->busy = 1;  // held by another submitter
    IocbContext* abort = Abort(0, kTag);
    ASSERT_NE(abort->exchange, nullptr);
    RqstDesc* d = abort->exchange;
    EXPECT_EQ(Counters(0).abortsIssued, 1u);
    ExpectXriAbortWqe(LastWqe(Wq(0, 0)), a->xriTag, d->requestTag);
    // The first abort's completion alone does not end the request: its scan is unfinished.
    ASSERT_TRUE(RunAndFlush([&] { return Counters(0).abortCompletions == 1; }));
    // The reference count fell from 1 to 0 with the scan short of the pool's end. The resumption
    // tried from that completion meets the same busy WQ, so the request stays on its pending list.
    EXPECT_TRUE(completions.empty());
    Wq(0, 1)->busy = 0;
    Dhi4AbPortTimer(port());
    // The scan goes on from its stored position. Starting again at 0 would abort a a second time,
    // as its exchange is still active.
    EXPECT_EQ(Counters(0).abortsIssued, 2u);
    ExpectXriAbortWqe(LastWqe(Wq(0, 1)), b->xriTag, d->requestTag);
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].status, 0);
    EXPECT_EQ(Counters(0).abortCompletions, 2u);
}

TEST_F(Dhi4Aborts, ScanOfAnotherRingStoppedOnABusyWqResumesAtThatWqsRelease) {
    BringUp(false);
    Active(kTag, 0);
    Dhi4WqDescriptor* shared = Wq(1, 0);
    ASSERT_NE(shared, nullptr);
    // This is the same descriptor as shared: the WQ whose busy word stops the scan is also the one
    // whose list holds the request. The victim was submitted on ring 0, but the abort request's
    // own ring is looked up first.
    Dhi4WqDescriptor* victimWq = Dhi4AbGetRing(Ring(1))->wqTable[0];
    victimWq->busy = 1;
    IocbContext* abort = Abort(1, kTag);
    ASSERT_NE(abort->exchange, nullptr);
    // Zero aborts issued does not mean nothing to abort. The request may end at once only if the
    // scan has also reached the end of the pool.
    EXPECT_EQ(Counters(1).abortsIssued, 0u);
    EXPECT_FALSE(CrvSanityIsListEmpty(&shared->pendingAborts));
    victimWq->busy = 0;
    // A WQE release of that WQ (its consumer index unchanged).
    USHORT cq = port4()->queues.cqs[DHI4_CQ_ELS_CT].queueId;
    // Word 2 carries the WQ id in its high half and the consumer index in its low half.
    ASSERT_TRUE(model().post_raw_cqe(
        cq, {0, 0, (uint32_t(victimWq->wqId) << 16) | victimWq->consumerIndex, 0x00020000u}));
    EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_ELS_CT), 1);
    EXPECT_EQ(Counters(1).abortsIssued, 1u);
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].status, 0);
    EXPECT_TRUE(CrvSanityIsListEmpty(&shared->pendingAborts));
}

TEST_F(Dhi4Aborts, DirectAbortOfTheNvmeLayerWaitsOnItsRingsPathZeroWqUntilItsAbortsComplete) {
    BringUp(false);
    Active(kTag, 0);
    Active(kTag, 0);
    IocbContext* c = TakeContext(1);
    c->abortTag = kTag + 7;  // nothing carries it
    // FALSE means the request was not queued and its exchange is already freed, so the same
    // context can be used again below.
    EXPECT_FALSE(Dhi4AbBuildAbort(port(), c));
    EXPECT_EQ(c->exchange, nullptr);
    c->abortTag = kTag;
    ASSERT_TRUE(Dhi4AbBuildAbort(port(), c));
    EXPECT_EQ(Counters(1).abortsIssued, 2u);
    // The request waits on the list through its own links, so the context must not be put on
    // another list until it completes.
    EXPECT_EQ(Wq(1, 0)->pendingAborts.Flink, &c->links);
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].context, c);
    EXPECT_EQ(completions[0].status, 0);
    EXPECT_TRUE(CrvSanityIsListEmpty(&Wq(1, 0)->pendingAborts));
}

TEST_F(Dhi4Aborts, NothingCarryingTheTagCompletesAtOnce) {
    BringUp(false);
    Active(kTag + 1, 0);
    uint64_t before = model().state().stats.wqes;
    Abort(0, kTag);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, 0);
    // Abort had set the parameter to 7, so 0 shows that it was written even on this immediate
    // path.
    EXPECT_EQ(completions[0].parameter, 0u);
    EXPECT_FALSE(completions[0].hadExchange);
    EXPECT_EQ(model().state().stats.wqes, before);
}

TEST_F(Dhi4Aborts, RingAbortCompletesOnlyPendingRequestsWithTheTagAndReturnsWhatTheyHeld) {
    BringUp(false);
    Dhi4WqDescriptor* wq = Wq(0, DHI4_OVERFLOW_PATH);
    ASSERT_NE(wq, nullptr);
    auto pending = [&](ULONG tag) {
        IocbContext* c = TakeContext(0);
        c->IocbType = 1;
        c->sgeCount = 1;
        c->completionPath = DHI4_COMMAND_PATH_NONE;
        RqstDesc* d = Dhi4AbAllocateXRI(port(), c);
        d->state = XRI_STATE_ACTIVE;
        d->abortTag = tag;
        c->iocb->word3 = tag;
        // The number is stored together with the flag bit: number 5 is held as 0x8005. Completion
        // frees 5 and leaves 0x8000, the flag alone.
        c->ioTag = USHORT(DHI_IOTAG_FROM_LIST | DhiCommonAllocIoTag(port()));
        DhiCommonTrackCommand(port(), c);
        Dhi4AbQueuePendingWQE(wq, c);
        return c;
    };
    IocbContext* hit1 = pending(kTag);
    // Placed between the two hits, so the walk must pass over it, both on its way and after each
    // restart from the head of the list.
    IocbContext* other = pending(kTag + 1);
    IocbContext* hit2 = pending(kTag);
    // The exchange and the two tag numbers are saved now because completing the requests clears
    // them from the contexts.
    RqstDesc* d1 = hit1->exchange;
    USHORT tag1 = hit1->ioTag & 0x7FFF;
    USHORT tag2 = hit2->ioTag & 0x7FFF;
    Dhi4AbRingAbortAll(Ring(0), kTag);
    ASSERT_EQ(completions.size(), 2u);
    for (const auto& done : completions) {
        EXPECT_EQ(done.status, 3);
        // The low byte holds the reason for the local reject, here that an abort was requested.
        EXPECT_EQ(done.parameter & 0xFF, 0x16u);
        EXPECT_FALSE(done.hadExchange);
        EXPECT_EQ(done.context->trackingSlot, nullptr);
        EXPECT_EQ(done.context->ioTag, DHI_IOTAG_FROM_LIST);
    }
    EXPECT_EQ(completions[0].context, hit1);
    EXPECT_EQ(completions[1].context, hit2);
    EXPECT_EQ(d1->owner, nullptr);  // the exchange is free again
    // Both tags are back on the list (last freed first).
    EXPECT_EQ(DhiCommonAllocIoTag(port()), ULONG(tag2));
    EXPECT_EQ(DhiCommonAllocIoTag(port()), ULONG(tag1));
    // The other request still waits; a ring abort of ring 1 touches nothing.
    EXPECT_EQ(wq->pendingRequests.Flink, &other->links);
    // The ring abort acts on ring 0 only and returns at once for any other ordinal, even though a
    // request with this tag is waiting.
    Dhi4AbRingAbortAll(Ring(1), kTag + 1);
    EXPECT_EQ(completions.size(), 2u);
    victims_.push_back(other);
    DhiCommonUntrackCommand(port(), other);
}

// ---- XRI-aborted entries ----

TEST_F(Dhi4Aborts, XriAbortedForAnExchangeNotAbortingChangesNothing) {
    BringUp(false);
    RqstDesc* d = Active(kTag, 0);
    IocbContext* owner = d->owner;
    USHORT cq = port4()->queues.cqs[DHI4_CQ_FCP].queueId;
    // The XRI sits in the low half of word 2, and the 5 in word 3 marks the entry as XRI-aborted.
    ASSERT_TRUE(model().post_raw_cqe(cq, {0, 0, d->xriTag, 0x00050000u}));
    EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_FCP), 1);
    EXPECT_EQ(d->state, XRI_STATE_ACTIVE);
    EXPECT_EQ(d->owner, owner);
    EXPECT_EQ(owner->exchange, d);
    EXPECT_TRUE(completions.empty());
}

struct XriAbortedCase {
    const char* name;
    // 0x0300 puts 3, a local reject, in byte 1.
    uint32_t word0;  // status in byte 1
    uint32_t word1;  // byte 4
    bool withNode;
    bool detectionOff;
    LONG resetRequested;
    bool active = false;  // the exchange is still active: flagged all the same, left alone
};

// The second to fifth rows each change one condition of the first, which shows that every one of
// them is needed for the flag. The last two keep the exchange active to show that flagging does
// not depend on its state.
const XriAbortedCase kXriAborted[] = {
    {"UnresponsiveTargetIsFlaggedForReset", 0x0300, 2, true, false, 1},
    {"AnotherRejectDetailIsNot", 0x0300, 1, true, false, 0},
    {"SuccessIsNot", 0x0000, 2, true, false, 0},
    {"WithoutANodeNothingIsFlagged", 0x0300, 2, false, false, 0},
    {"DetectionSwitchedOff", 0x0300, 2, true, true, 0},
    {"AnActiveExchangeIsFlaggedAndKept", 0x0300, 2, true, false, 1, true},
    {"AnActiveExchangeWithSuccessIsNot", 0x0000, 2, true, false, 0, true},
};

class Dhi4XriAborted : public Dhi4Aborts, public ::testing::WithParamInterface<XriAbortedCase> {};

TEST_P(Dhi4XriAborted, BusyExchangeIsFreedAndAnUnresponsiveTargetFlagged) {
    const XriAbortedCase& k = GetParam();
    BringUp(false);
    FcNodeObject node{};
    node.did = 0x010300;
    RqstDesc* d = Active(kTag, 0);
    IocbContext* owner = d->owner;
    d->node = k.withNode ? &node : nullptr;
    if (!k.active) {
        d->state = XRI_STATE_ABORTING;
        // With the owner no longer pointing at the descriptor, no delayed completion is run and
        // the entry just frees the exchange.
        d->owner->exchange = nullptr;  // the command completed busy
    }
    port4()->unresponsiveTargetDetectionOff = k.detectionOff ? 1 : 0;
    USHORT cq = port4()->queues.cqs[DHI4_CQ_FCP].queueId;
    ASSERT_TRUE(model().post_raw_cqe(cq, {k.word0, k.word1, d->xriTag, 0x00050000u}));
    EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_FCP), 1);
    // The node is flagged before the exchange's state is checked, so this holds for the active
    // rows too.
    EXPECT_EQ(node.resetRequested, k.resetRequested);
    if (k.active) {
        EXPECT_EQ(d->state, XRI_STATE_ACTIVE);
        EXPECT_EQ(d->owner, owner);
        EXPECT_EQ(owner->exchange, d);
        d->node = nullptr;
        return;
    }
    EXPECT_EQ(d->owner, nullptr);
    EXPECT_EQ(d->state, XRI_STATE_IDLE);
}

INSTANTIATE_TEST_SUITE_P(Entries, Dhi4XriAborted, ::testing::ValuesIn(kXriAborted),
                         [](const ::testing::TestParamInfo<XriAbortedCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique, which the rows have to respect.
                             return std::string(info.param.name);
                         });

// ---- BA_ACC ----

TEST_F(Dhi4Aborts, BlsAcceptCarriesOxIdHighRxIdLowAndTheFullSequenceCountRange) {
    BringUp(false);
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    c->IocbType = 16;
    c->receivedOxId = 0x1234;
    c->receivedRxId = 0x5678;
    c->localId = 0x010100;
    c->remoteId = 0x010300;
    c->contextTag = 0x0042;
    c->optionalWord = 0xABCD;
    ASSERT_TRUE(Dhi4AbXmitBlsResponse(Ring(1), c));
    ASSERT_NE(c->exchange, nullptr);
    std::array<uint32_t, 16> w = LastWqe(Wq(1, 0));
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0x12345678u);
    EXPECT_EQ(w[2], 0x0000FFFFu);
    EXPECT_EQ(w[4], 0x010100u);
    EXPECT_EQ(w[5], 0x010300u);
    // The context tag goes in the high half and the response's own XRI in the low half.
    EXPECT_EQ(w[6], (0x0042u << 16) | c->exchange->xriTag);
    EXPECT_EQ((w[7] >> 8) & 0xFF, 0x97u);
    EXPECT_EQ(w[7] & 0x0C, 0x04u);    // bit 2 set, bit 3 clear
    EXPECT_EQ((w[7] >> 16) & 7, 2u);  // class field 010
    EXPECT_EQ(w[9] & 0xFFFF, uint32_t(c->exchange->requestTag));
    EXPECT_EQ(w[10] & 0x200, 0x200u);
    EXPECT_EQ(w[11], 0xFFFF0008u);
    EXPECT_EQ(w[12], 0xABCDu);
    // Registered before the wait, so that the exchange is still given back if the assertion below
    // ends the test early.
    victims_.push_back(c);
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }));
}

TEST_F(Dhi4Aborts, BlsAcceptOnABusyWqFailsAndTheTickMakesTheWqUsableAgain) {
    BringUp(false);
    Dhi4WqDescriptor* wq = Wq(1, 0);
    // The response tries the busy word only once, so a held WQ makes it fail without waiting.
    wq->busy = 1;
    IocbContext* c = TakeContext(1);
    c->IocbType = 16;
    EXPECT_FALSE(Dhi4AbXmitBlsResponse(Ring(1), c));
    EXPECT_EQ(c->exchange, nullptr);
    EXPECT_EQ(c->trackingSlot, nullptr);
    // The flag is set although no request was queued, which leaves a WQ that is marked pending
    // with an empty list.
    EXPECT_NE(wq->flags & DHI4_WQ_FLAG_PENDING, 0);
    // The timer looks for exactly that state, a pending flag with nothing queued, and runs the
    // drain, which clears the flag and releases the busy word.
    Dhi4AbPortTimer(port());
    EXPECT_EQ(wq->flags & DHI4_WQ_FLAG_PENDING, 0);
    EXPECT_EQ(wq->busy, 0);
    // After FALSE the context still belongs to the caller, so the test has to return it itself.
    DhiCommonFreeIocbContext(Ring(1), c);
}

}  // namespace
