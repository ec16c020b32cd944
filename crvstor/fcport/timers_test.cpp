// The FC port layer's ticks on a DHI-2/3 port: timed retries by due tick, NVMe keep-alives on
// the keep-alive period, the link timers of an object and of the base, the discovery phases
// holding the base's timers back, the node reset request taken once, the RPI release, and the
// release of stale objects on tick 0.
#include <gtest/gtest.h>

#include <string>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

// The recorders are plain functions without a context argument, so what they see is kept in file
// statics that SetUp must empty for each test.
static std::vector<std::pair<IocbContext*, ULONG>> startedAt;  // context, object tick
static ULONG currentTick = 0;
// Stands in for the ring's start routine. Nothing is sent or completed, so the context remains the
// test's to inspect and free.
static void RecordStartAt(RingObject*, IocbContext* c) {
    startedAt.push_back({c, currentTick});
}
static std::vector<ULONG> closes;
static BOOLEAN RecordClose(PVOID, ULONG reason) {
    closes.push_back(reason);
    return TRUE;
}
static std::vector<ULONG> resets;
static BOOLEAN RecordReset(FcNodeObject*, ULONG reason) {
    resets.push_back(reason);
    return TRUE;
}

class FcTimers : public FcPortTest {
  protected:
    // The port and its core must exist before the base and its first object can be fetched. Close
    // and start routines are then replaced, so that expiries are recorded and not carried out.
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        b = baseDiscovery();
        b->shared.ops.close = RecordClose;
        d = Discovery0();
        d->shared.ops.close = RecordClose;
        // The link state gates keep-alives and nodeTimersEnabled gates the node pass; without
        // both, the node tests would pass through FcPortTimer with nothing happening.
        d->shared.linkUp = 1;
        d->nodeTimersEnabled = 1;
        ring(2)->ops.StartIocbCommand = RecordStartAt;
        startedAt.clear();
        closes.clear();
        resets.clear();
        currentTick = 0;
    }
    void TickObject(int n) {
        for (int i = 0; i < n; ++i) {
            // FcPortTimer counts before it sends retries, so the recorder must be given the tick
            // the object is about to reach.
            currentTick = d->tickCount + 1;
            FcPortTimer(d, 1);
        }
    }
    // Makes a logged-in node whose reset is only recorded. WWNN and WWPN are derived from the DID,
    // so different DIDs give different names.
    FcNodeObject* Node(ULONG did) {
        UCHAR wwpn[8], wwnn[8];
        FcNodeObject* node = FcPortCreateNodeObject(d, did, Wwn(wwnn, 0x2000000000000000ull | did),
                                                    Wwn(wwpn, 0x2100000000000000ull | did));
        EXPECT_NE(node, nullptr);
        node->ops.reset = RecordReset;
        node->PortLogin = 1;
        return node;
    }
    // Counts the trace records that contain the text, each once however often it occurs in the
    // record.
    size_t Traces(const std::string& text) {
        size_t n = 0;
        for (const std::string& r : CommonRing().records())
            n += r.find(text) != std::string::npos;
        return n;
    }

    BaseDiscoveryObject* b = nullptr;
    FcDiscoveryObject* d = nullptr;
};

TEST_F(FcTimers, TimedRetriesGoOutOnceTheirDueTickHasPassedOldestFirst) {
    IocbContext* waiting[3] = {};
    const ULONG due[3] = {5, 9, 12};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(DhiCommonAllocIocbContext(ring(2), nullptr, nullptr, &waiting[i]),
                  STATUS_SUCCESS);
        waiting[i]->retryDueTick = due[i];
        waiting[i]->retryState = FC_RETRY_STATE_WAITING;
        // Appended in ascending due order, which the retry loop depends on when it stops at the
        // first entry not yet due.
        CrvSanityInsertTailList(&d->timedRetries, &waiting[i]->links);
    }
    // Ticks 1 to 8: the entry due at 5 leaves at 6, and the one due at 9 is still held.
    TickObject(8);
    ASSERT_EQ(startedAt.size(), 1u);
    EXPECT_EQ(startedAt[0].first, waiting[0]);
    EXPECT_EQ(startedAt[0].second, 6u);
    EXPECT_EQ(waiting[0]->retryState & FC_RETRY_STATE_WAITING, 0);
    TickObject(2);
    ASSERT_EQ(startedAt.size(), 2u);
    EXPECT_EQ(startedAt[1].first, waiting[1]);
    EXPECT_EQ(startedAt[1].second, 10u);
    TickObject(3);
    ASSERT_EQ(startedAt.size(), 3u);
    EXPECT_EQ(startedAt[2].second, 13u);
    EXPECT_TRUE(CrvSanityIsListEmpty(&d->timedRetries));
    // The contexts can be freed only now that the list is empty; earlier it would still have
    // linked to them.
    for (IocbContext* c : waiting)
        DhiCommonFreeIocbContext(ring(2), c);
}

// A FLOGI waiting for its retry goes out again on the tick after its due tick, each time 30 ticks
// later, until its two retries are spent; the third time it is forgotten.
TEST_F(FcTimers, AWaitingFlogiIsResubmittedEveryThirtyTicksUntilItsTwoRetriesAreSpent) {
    IocbContext* c = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(2), nullptr, nullptr, &c), STATUS_SUCCESS);
    c->retryCount = 2;
    c->retryDueTick = 100;
    b->flogiContext = c;
    struct Step {
        ULONG tick;
        size_t resubmitted;  // total so far
        USHORT retriesLeft;
    } steps[] = {{100, 0, 2}, {101, 1, 1}, {131, 1, 1}, {132, 2, 0}, {162, 2, 0}, {163, 2, 0}};
    // Tick 101 sends and sets the due tick to 131, so 131 is quiet and 132 sends again with 162 as
    // the next. At 163 no retry is left.
    for (const Step& k : steps) {
        c->retryState |= FC_RETRY_STATE_WAITING;  // its failed completion queued it again
        // The retry unlinks the context, so its links must form a valid list even though it is not
        // queued anywhere here.
        CrvSanityInitializeListHead(&c->links);
        // The count is set directly, which jumps over the quiet ticks and calls the retry without
        // the rest of the base's timer.
        b->tickCount = k.tick;
        currentTick = k.tick;
        FcPortTimedRetry(b);
        EXPECT_EQ(startedAt.size(), k.resubmitted) << k.tick;
        if (k.tick != 163) {
            ASSERT_EQ(b->flogiContext, c) << k.tick;
            EXPECT_EQ(c->retryCount, k.retriesLeft) << k.tick;
        }
    }
    ASSERT_EQ(startedAt.size(), 2u);
    EXPECT_EQ(startedAt[0].second, 101u);
    EXPECT_EQ(startedAt[1].second, 132u);
    EXPECT_EQ(b->flogiContext, nullptr);  // forgotten at 163
    EXPECT_EQ(Traces("FcPortTimedRetry: BaseDiscoveryObject: FLOGI stalled: port is unresponsive"),
              1u);
    // Forgetting the FLOGI only drops the base's pointer, so the test still has to free the
    // context.
    DhiCommonFreeIocbContext(ring(2), c);
}

TEST_F(FcTimers, KeepAlivesFollowTheNvmeKeepAlivePeriod) {
    adapter()->NVMEKATimeInt = 3;  // 15 seconds
    FcNodeObject* nvme = Node(0x010100);
    nvme->TypeMask = FC_TYPE_NVME_TARGET;
    // An FCP target that is just as logged in must not add any ticks to the list.
    Node(0x010200)->TypeMask = FC_TYPE_FCP_TARGET;
    std::vector<ULONG> at;
    for (int i = 0; i < 45; ++i) {
        // Keep-alives are observed through their trace, by comparing the count before and after
        // each single tick.
        size_t before = Traces("FcPortNvmeIssueKeepAlive");
        TickObject(1);
        if (Traces("FcPortNvmeIssueKeepAlive") != before)
            at.push_back(d->tickCount);
    }
    EXPECT_EQ(at, (std::vector<ULONG>{15, 30, 45}));
    // A link down stops them.
    d->shared.linkUp = 0;
    size_t before = Traces("FcPortNvmeIssueKeepAlive");
    // Ticks 46 to 60 include 60, where the next keep-alive would have been due.
    TickObject(15);
    EXPECT_EQ(Traces("FcPortNvmeIssueKeepAlive"), before);
}

TEST_F(FcTimers, AnObjectsLinkTimerClosesItWithReasonSixOnceItsTickPasses) {
    d->linkTimerActive = 1;
    d->linkTimerDueTick = 40;
    // At tick 40 the due tick is reached but not passed, so nothing closes yet.
    TickObject(40);
    EXPECT_TRUE(closes.empty());
    TickObject(1);
    EXPECT_EQ(closes, std::vector<ULONG>{6});
    EXPECT_EQ(d->linkTimerActive, 0);
    EXPECT_EQ(d->linkTimerExpired, 1);
    // Tick 45 is also a fifth tick; the disarmed timer must not close the object again.
    TickObject(5);
    EXPECT_EQ(closes.size(), 1u);
}

TEST_F(FcTimers, TheBaseLinkTimerDueAtFortyFiresAtFortyOne) {
    b->linkTimerActive = 1;
    b->linkTimerDueTick = 40;
    // Set so that the test can see the expiry clear it, which the timer of a chained object does
    // not do.
    b->shared.publicLoop = 1;
    for (int i = 0; i < 40; ++i)
        FcPortTimer(b, 1);
    EXPECT_TRUE(closes.empty());
    FcPortTimer(b, 1);
    EXPECT_EQ(closes, std::vector<ULONG>{6});
    EXPECT_EQ(b->shared.publicLoop, 0);
    EXPECT_EQ(b->tickCount, 41u);
}

TEST_F(FcTimers, RequestedPhasesHoldTheBaseTimersBack) {
    b->expectingFan = 1;
    // With due ticks of 0, both timers would fire on the first counted tick, so their silence
    // shows that the phase held them back.
    b->fanDueTick = 0;
    b->linkTimerActive = 1;
    b->linkTimerDueTick = 0;
    b->shared.phaseFlags = 1;
    b->activatedMap[0] = 0;  // nothing to open: phase 1 ends after this tick
    FcPortTimer(b, 1);
    EXPECT_EQ(b->tickCount, 0u);
    EXPECT_EQ(b->expectingFan, 1);
    EXPECT_TRUE(closes.empty());
    EXPECT_EQ(b->shared.phaseFlags, 0);
    // With the phase over, this call counts to 1, and both timers are past due at once.
    FcPortTimer(b, 1);
    EXPECT_EQ(b->tickCount, 1u);
    EXPECT_EQ(b->expectingFan, 0);
    EXPECT_EQ(b->linkTimerExpired, 1);
    ASSERT_FALSE(closes.empty());
    // Only the last close is checked: losing the fabric comes first and may close the base too,
    // while the link timer follows it.
    EXPECT_EQ(closes.back(), 6u);
}

TEST_F(FcTimers, AResetRequestIsTakenOnceByCompareAndSwap) {
    FcNodeObject* asked = Node(0x010300);
    asked->resetRequested = 1;
    FcNodeObject* other = Node(0x010400);
    other->resetRequested = 2;  // not the request value: left alone
    TickObject(4);
    EXPECT_TRUE(resets.empty());  // node timers run every fifth tick
    TickObject(1);
    EXPECT_EQ(resets, std::vector<ULONG>{6});
    EXPECT_EQ(asked->resetRequested, 0);
    EXPECT_EQ(other->resetRequested, 2);
    // Reaches tick 10, the next node pass, where a request that had not been consumed would reset
    // the node a second time.
    TickObject(5);
    EXPECT_EQ(resets.size(), 1u);
}

TEST_F(FcTimers, AReservedRpiIsReleasedAfterItsTick) {
    FcNodeObject* n = Node(0x010500);
    n->RpiReserved = 1;
    n->RpiReleaseTick = 10;
    // Tick 10 does run the node timers, but the release tick has not yet passed; the pass at 15 is
    // the first to act.
    TickObject(10);
    EXPECT_TRUE(resets.empty());
    TickObject(5);
    EXPECT_EQ(resets, std::vector<ULONG>{4});
}

TEST_F(FcTimers, TickZeroFreesTheStaleObjectsOnly) {
    VirtObject* v = FcPortAllocVirtObject(port());
    ASSERT_NE(v, nullptr);
    // Read after the allocation, so it includes this object and must fall by exactly its size once
    // it is freed.
    LONG charged = b->virtMemoryCharged;
    v->discovery.shared.next = nullptr;
    v->discovery.vportConfig = nullptr;
    // Put on the stale list by hand, as the only entry, without ever joining the live chain.
    b->staleList = &v->discovery;
    FcPortTimer(d, 0);  // tick 0 on an object: nothing
    EXPECT_EQ(d->tickCount, 0u);
    FcPortTimer(b, 0);
    EXPECT_EQ(b->staleList, nullptr);
    EXPECT_EQ(b->virtMemoryCharged, charged - LONG(sizeof(VirtObject)));
    EXPECT_EQ(b->tickCount, 0u);
    EXPECT_EQ(FcPortFirstDiscovery(b), d);  // the live chain untouched
}

}  // namespace
}  // namespace crv::testing
