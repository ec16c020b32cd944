// The discovery object lifecycle on a DHI-2/3 port with a recording entry 14: the state
// transitions and their events, a pass whose PLOGIs all stay home, closes with and without
// logins (the base recycled either way), the reopen of an object opened while CLOSING, FCP-2
// nodes held across a link down, the end-of-pass node table, the cancellation of timed requests
// and the reference counts that never wrap.
#include <gtest/gtest.h>

#include <string>

#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

static std::vector<USHORT> eventHandlerCalls;
static void RecordEventHandler(PortObject*, USHORT type) {
    eventHandlerCalls.push_back(type);
}

struct Completed {
    IocbContext* context;
    UCHAR status;
    USHORT retries;
};
static std::vector<Completed> completed;
static void RecordCompletion(IocbContext* c, PVOID) {
    completed.push_back({c, DhiIocbGetStatus(c->iocb), c->retryCount});
}

class FcDiscovery : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        b = baseDiscovery();
        b->shared.ops.eventReport = RecordReport;
        port()->ops.EventHandler = RecordEventHandler;
        d = Discovery0();
        d->shared.ops.close = FcPortCloseDiscovery;
        d->shared.linkUp = 1;
        d->shared.state = FC_DISCOVERY_CLOSED;  // as a new object starts
        eventHandlerCalls.clear();
        completed.clear();
    }
    void TearDown() override {
        for (MbxContext* c : issued)
            DhiCommonFreeMbxContext(port(), c);
        issued.clear();
        FcPortTest::TearDown();
    }

    FcNodeObject* Node(ULONG did, bool loggedIn = true) {
        UCHAR wwpn[8], wwnn[8];
        FcNodeObject* n = FcPortCreateNodeObject(d, did, Wwn(wwnn, 0x2000000000000000ull | did),
                                                 Wwn(wwpn, 0x2100000000000000ull | did));
        EXPECT_NE(n, nullptr);
        if (n != nullptr)
            n->PortLogin = 0;  // creation marks it; the tests say which are logged in
        if (n != nullptr && loggedIn) {
            n->PortLogin = 1;
            n->rpi = USHORT(did & 0xFF);
            d->LoginRefCount++;
        }
        return n;
    }
    std::vector<UCHAR> Codes() const {
        std::vector<UCHAR> codes;
        for (const StateEvent& e : states)
            codes.push_back(e.code);
        return codes;
    }
    // The DIDs of the ELS requests of one command the ELS ring was given, in order.
    static std::vector<ULONG> Sent(UCHAR command) {
        std::vector<ULONG> dids;
        for (IocbContext* c : started)
            if (c->requestArea[0] == command)
                dids.push_back(c->iocb->word5 & 0xFFFFFF);
        return dids;
    }
    // The types and DIDs of the unregistrations entry 14 was given, in order.
    std::vector<std::pair<ULONG, ULONG>> UnRegs() const {
        std::vector<std::pair<ULONG, ULONG>> out;
        for (MbxContext* c : issued)
            if (c->request.image.header.command == FC_MBX_CMD_UNREG_LOGIN)
                out.push_back({c->request.requestType, c->argument});
        return out;
    }
    size_t Unregistrations() const {
        size_t n = 0;
        for (MbxContext* c : issued)
            n += c->request.image.header.command == FC_MBX_CMD_UNREG_LOGIN;
        return n;
    }

    BaseDiscoveryObject* b = nullptr;
    FcDiscoveryObject* d = nullptr;
};

// ---- transitions ----

struct Transition {
    const char* name;
    UCHAR from;
    int logins;  // LoginRefCount before the event
    int event;   // 0 open, 1 last POLL de-reference, 2 close (link down), 3 UNREG de-reference
    UCHAR to;
    bool result;  // open and close only
};

class FcDiscoveryTransitions : public FcDiscovery,
                               public ::testing::WithParamInterface<Transition> {};

TEST_P(FcDiscoveryTransitions, FollowTheLifecycleTable) {
    const Transition& t = GetParam();
    d->shared.state = t.from;
    for (int i = 0; i < t.logins; ++i)
        Node(0x010100 + i);
    if (t.event == 1)
        d->DiscoveryRefCount = 1;
    bool result = false;
    switch (t.event) {
        case 0:
            result = FcPortOpenDiscovery(base(), d);
            break;
        case 1:
            FcPortDeRefDiscovery(d, FC_DEREF_POLL);
            break;
        case 2:
            result = FcPortCloseDiscovery(d, FC_CLOSE_LINK_DOWN);
            break;
        case 3:
            FcPortDeRefDiscovery(d, FC_DEREF_UNREG);
            break;
    }
    EXPECT_EQ(d->shared.state, t.to);
    if (t.event == 0 || t.event == 2) {
        EXPECT_EQ(result, t.result);
    }
    EXPECT_EQ(d->DiscoveryRefCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcDiscoveryTransitions,
    ::testing::Values(
        Transition{"ClosedOpens", FC_DISCOVERY_CLOSED, 0, 0, FC_DISCOVERY_OPENING, true},
        Transition{"OpeningStays", FC_DISCOVERY_OPENING, 0, 0, FC_DISCOVERY_OPENING, false},
        Transition{"LockedStays", FC_DISCOVERY_LOCKED, 0, 0, FC_DISCOVERY_LOCKED, false},
        Transition{"ClosingStays", FC_DISCOVERY_CLOSING, 1, 0, FC_DISCOVERY_CLOSING, false},
        Transition{"OpeningLocks", FC_DISCOVERY_OPENING, 0, 1, FC_DISCOVERY_LOCKED, false},
        Transition{"LockedRelocks", FC_DISCOVERY_LOCKED, 0, 1, FC_DISCOVERY_LOCKED, false},
        Transition{"OpeningWithLoginsCloses", FC_DISCOVERY_OPENING, 2, 2, FC_DISCOVERY_CLOSING,
                   false},
        Transition{"LockedWithLoginsCloses", FC_DISCOVERY_LOCKED, 1, 2, FC_DISCOVERY_CLOSING,
                   false},
        Transition{"LockedWithoutLoginsClosed", FC_DISCOVERY_LOCKED, 0, 2, FC_DISCOVERY_CLOSED,
                   true},
        Transition{"ClosingLastUnregCloses", FC_DISCOVERY_CLOSING, 1, 3, FC_DISCOVERY_CLOSED,
                   false},
        Transition{"ClosingOneOfTwoStays", FC_DISCOVERY_CLOSING, 2, 3, FC_DISCOVERY_CLOSING, false},
        Transition{"LockedUnregStays", FC_DISCOVERY_LOCKED, 1, 3, FC_DISCOVERY_LOCKED, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FcDiscovery, TheLockRaisesPassSettledAndLogsTheEndOfDiscovery) {
    d->shared.state = FC_DISCOVERY_OPENING;
    base()->f.myId = 0x020300;
    d->DiscoveryRefCount = 2;
    adapter()->switches.resetActive = 1;  // a restart waits for the end of the pass
    FcPortDeRefDiscovery(d, FC_DEREF_POLL);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_OPENING);  // one PLOGI still out
    EXPECT_TRUE(states.empty());
    FcPortDeRefDiscovery(d, FC_DEREF_POLL);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->shared.nPortId, 0x020300u);  // refreshed on OPENING -> LOCKED
    EXPECT_EQ(Codes(), std::vector<UCHAR>{0});
    EXPECT_EQ(adapter()->switches.resetActive, 0);  // the bridge heard of the end of the pass
}

TEST_F(FcDiscovery, ReferenceCountsNeverWrapAndAStrayDeReferenceStillLocks) {
    d->shared.state = FC_DISCOVERY_OPENING;
    d->DiscoveryRefCount = 0;
    FcPortDeRefDiscovery(d, FC_DEREF_POLL);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    d->LoginRefCount = 0;
    FcPortDeRefDiscovery(d, FC_DEREF_UNREG);
    FcPortDeRefDiscovery(d, 7);
    EXPECT_EQ(d->LoginRefCount, 0);
    b->DiscoveryCount = 0;
    FcPortRecycleBaseDiscovery(b);
    EXPECT_EQ(b->DiscoveryCount, 0);
}

// ---- a pass ----

TEST_F(FcDiscovery, APassWhosePlogisAllStayHomeValidatesItsNodesAndLocksAtOnce) {
    // With the object's link down no PLOGI goes out, so the pass ends with a NULL de-reference:
    // the logged-in nodes it names are validated, the pass locks.
    FcNodeObject* a = Node(0x010200);
    FcNodeObject* n = Node(0x010300, false);
    ASSERT_TRUE(FcPortOpenDiscovery(base(), d));
    const ULONG dids[] = {0x010200, 0x010300, 0x010400};
    for (ULONG i = 0; i < 3; ++i)
        d->loginSequence[i] = dids[i] | (i == 0 ? 1u << FC_LOGIN_SEQUENCE_TYPE_SHIFT : 0);
    d->LoginSequenceRefCount = 3;
    d->shared.linkUp = 0;
    FcPortStartDiscovery(d);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->LoginSequenceRefCount, 0);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(a->InCurrentConfig, 1);
    EXPECT_EQ(a->LoginType, 1);
    EXPECT_EQ(n->InCurrentConfig, 1);
    EXPECT_TRUE(Sent(0x03).empty());
    EXPECT_EQ(Sent(0x52), std::vector<ULONG>{0x010200});  // ADISC of the logged-in one
    // Pass started (8), node invalid before its validation (3, 10), pass settled (0).
    std::vector<UCHAR> codes = Codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), 8);
    EXPECT_EQ(codes.back(), 0);
}

// The name-server chain holds the pass open until its query's PLOGIs start: the object never
// locks in between, the hold is given back once, and a pass without targets still locks.
TEST_F(FcDiscovery, TheNameServerHoldKeepsThePassOpenUntilItsPlogisStart) {
    struct Case {
        const char* name;
        UCHAR dids;
        bool closeFirst;
    };
    const Case cases[] = {
        {"no target", 0, false}, {"two targets", 2, false}, {"closed before the query", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d->shared.state = FC_DISCOVERY_CLOSED;
        d->DiscoveryRefCount = 0;
        ASSERT_TRUE(FcPortOpenDiscovery(base(), d));
        FcPortTakeNameServerHold(d);
        FcPortTakeNameServerHold(d);  // taken once however often it is asked for
        EXPECT_EQ(d->DiscoveryRefCount, 1);
        FcPortDeRefDiscovery(d, FC_DEREF_NULL);  // e.g. a registration step that went nowhere
        EXPECT_EQ(d->shared.state, FC_DISCOVERY_OPENING);
        if (c.closeFirst) {
            FcPortCloseDiscovery(d, FC_CLOSE_LINK_DOWN);
            EXPECT_EQ(d->DiscoveryRefCount, 0);
            FcPortReleaseNameServerHold(d);
            EXPECT_EQ(d->DiscoveryRefCount, 0);
            continue;
        }
        d->LoginSequenceRefCount = c.dids;
        for (ULONG i = 0; i < c.dids; ++i)
            d->loginSequence[i] = 0x010500 + i;
        FcPortStartDiscovery(d);
        EXPECT_EQ(d->DiscoveryRefCount, c.dids);  // the PLOGIs, no longer the hold
        for (ULONG i = 0; i < c.dids; ++i)
            FcPortDeRefDiscovery(d, FC_DEREF_POLL);
        EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
        EXPECT_EQ(d->DiscoveryRefCount, 0);
        FcPortReleaseNameServerHold(d);
        EXPECT_EQ(d->DiscoveryRefCount, 0);
        for (IocbContext* p : started)
            FcPortFreeElsContext(p);
        started.clear();
    }
}

// At most 32 discovery PLOGIs are in flight: a 40-DID pass sends 32, continues with the other 8
// when the first 32 have ended, and locks when those have too.
TEST_F(FcDiscovery, AFortyDidPassSendsThirtyTwoThenTheRemainingEight) {
    ASSERT_TRUE(FcPortOpenDiscovery(base(), d));
    for (ULONG i = 0; i < 40; ++i)
        d->loginSequence[i] = 0x010100 + i;
    d->LoginSequenceRefCount = 40;
    FcPortStartDiscovery(d);
    EXPECT_EQ(Sent(0x03).size(), 32u);
    EXPECT_EQ(d->DiscoveryRefCount, 32);
    EXPECT_EQ(d->continuation, 1);
    for (int i = 0; i < 31; ++i)
        FcPortDeRefDiscovery(d, FC_DEREF_POLL);
    EXPECT_EQ(Sent(0x03).size(), 32u);  // nothing more while one is still out
    FcPortDeRefDiscovery(d, FC_DEREF_POLL);
    std::vector<ULONG> sent = Sent(0x03);
    ASSERT_EQ(sent.size(), 40u);
    for (ULONG i = 0; i < 40; ++i)
        EXPECT_EQ(sent[i], 0x010100 + i);  // in the sequence's order
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_OPENING);
    for (int i = 0; i < 8; ++i)
        FcPortDeRefDiscovery(d, FC_DEREF_POLL);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(d->continuation, 0);
    for (IocbContext* p : started)
        FcPortFreeElsContext(p);
    started.clear();
}

TEST_F(FcDiscovery, GivenTheBaseTheStartContinuesWithItsFirstObject) {
    ASSERT_TRUE(FcPortOpenDiscovery(base(), d));
    d->LoginSequenceRefCount = 0;
    FcPortStartDiscovery((FcDiscoveryObject*)b);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
}

// ---- closing ----

TEST_F(FcDiscovery, ACloseWithoutLoginsRecyclesTheBaseAndCallsTheEventHandler) {
    d->shared.state = FC_DISCOVERY_LOCKED;
    b->DiscoveryCount = 1;
    EXPECT_TRUE(FcPortCloseDiscovery(d, FC_CLOSE_LINK_DOWN));
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSED);
    EXPECT_EQ(d->shared.closeReason, FC_CLOSE_LINK_DOWN);
    EXPECT_EQ(b->DiscoveryCount, 0);
    EXPECT_EQ(eventHandlerCalls, std::vector<USHORT>{0});
    EXPECT_EQ(Unregistrations(), 0u);
}

TEST_F(FcDiscovery, BothWaysToClosedGiveTheBaseItsObjectBack) {
    // Through CLOSING: the last UNREG closes it and recycles the base once.
    Node(0x010500);
    d->shared.state = FC_DISCOVERY_LOCKED;
    b->DiscoveryCount = 1;
    EXPECT_FALSE(FcPortCloseDiscovery(d, FC_CLOSE_LINK_DOWN));
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSING);
    EXPECT_EQ(Unregistrations(), 1u);
    EXPECT_EQ(b->DiscoveryCount, 1);
    FcPortDeRefDiscovery(d, FC_DEREF_UNREG);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSED);
    EXPECT_EQ(b->DiscoveryCount, 0);
    EXPECT_EQ(eventHandlerCalls, std::vector<USHORT>{0});
}

TEST_F(FcDiscovery, AnOpenWhileClosingReopensTheObjectWhenItCloses) {
    Node(0x010600);
    d->shared.state = FC_DISCOVERY_LOCKED;
    FcPortCloseDiscovery(d, FC_CLOSE_LINK_DOWN);
    ASSERT_EQ(d->shared.state, FC_DISCOVERY_CLOSING);
    EXPECT_FALSE(FcPortOpenDiscovery(base(), d));
    EXPECT_EQ(d->ContinuePending, 1);
    FcPortDeRefDiscovery(d, FC_DEREF_UNREG);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_OPENING);
    EXPECT_EQ(d->ContinuePending, 0);
}

TEST_F(FcDiscovery, Fcp2NodesStayLoggedInAcrossALinkDownUnderTheLinkTimer) {
    FcNodeObject* fcp2 = Node(0x010700);
    fcp2->Fcp2Recovery = 1;
    FcNodeObject* plain = Node(0x010800);
    FcNodeObject* pending = Node(0x010900, false);
    pending->PlogiPending = 1;
    d->DiscoveryRefCount = 1;
    d->shared.state = FC_DISCOVERY_LOCKED;
    d->shared.linkTimeOut = 30;
    d->tickCount = 100;
    EXPECT_FALSE(FcPortCloseDiscovery(d, FC_CLOSE_LINK_DOWN));
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSING);
    // The FCP-2 node is kept for ADISC recovery; the other is unregistered keeping its RPI.
    EXPECT_EQ(fcp2->AdiscRef, 1);
    EXPECT_EQ(fcp2->PortLogin, 1);
    EXPECT_EQ(d->AdiscRefCount, 1);
    EXPECT_EQ(plain->Adisc, 1);
    EXPECT_EQ(plain->RpiReserved, 1);
    EXPECT_EQ(plain->RpiReleaseTick, 220u);
    EXPECT_EQ(plain->PortLogin, 0);
    EXPECT_EQ(Unregistrations(), 1u);
    // The PLOGI in flight no longer counts.
    EXPECT_EQ(pending->PlogiPending, 0);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(d->linkTimerActive, 1);
    EXPECT_EQ(d->linkTimerDueTick, 130u);
    // Closing (1) and its companion (10, argument 1).
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0].code, 1);
    EXPECT_EQ(states[1].code, 10);
    EXPECT_EQ(states[1].argument, 1);
    // The plain node's UNREG brings LoginRefCount to AdiscRefCount: CLOSED.
    FcPortDeRefDiscovery(d, FC_DEREF_UNREG);
    EXPECT_EQ(d->LoginRefCount, 1);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSED);
}

TEST_F(FcDiscovery, ACloseThatBypassesRecoveryUnregistersFcp2NodesToo) {
    FcNodeObject* fcp2 = Node(0x010A00);
    fcp2->Fcp2Recovery = 1;
    d->shared.state = FC_DISCOVERY_LOCKED;
    FcPortCloseDiscovery(d, FC_CLOSE_RESET_TARGET_MODE);
    EXPECT_EQ(fcp2->Fcp2Recovery, 0);
    EXPECT_EQ(fcp2->AdiscRef, 0);
    EXPECT_EQ(fcp2->RpiReserved, 0);  // released, not kept
    EXPECT_EQ(d->AdiscRefCount, 0);
    EXPECT_EQ(Unregistrations(), 1u);
    EXPECT_EQ(d->linkTimerActive, 0);
}

TEST_F(FcDiscovery, DisableLeavesDiscoveryIdZeroAlone) {
    d->shared.state = FC_DISCOVERY_LOCKED;
    Node(0x010B00);
    EXPECT_FALSE(FcPortDisableDiscovery(d, 0));
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->disableRequested, 0);
    EXPECT_EQ(Unregistrations(), 0u);
}

TEST_F(FcDiscovery, ForceCloseForgetsEveryLoginWithoutAMailbox) {
    FcNodeObject* n = Node(0x010C00);
    n->Fcp2Recovery = 1;
    n->AdiscRef = 1;
    d->AdiscRefCount = 1;
    d->DiscoveryRefCount = 3;
    d->shared.state = FC_DISCOVERY_LOCKED;
    b->DiscoveryCount = 1;
    EXPECT_TRUE(FcPortForceCloseDiscovery(b, b));
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSED);
    EXPECT_EQ(n->PortLogin, 0);
    EXPECT_EQ(n->Fcp2Recovery, 0);
    EXPECT_EQ(d->LoginRefCount + d->DiscoveryRefCount + d->AdiscRefCount, 0);
    EXPECT_EQ(b->DiscoveryCount, 0);
    EXPECT_TRUE(issued.empty());
}

TEST_F(FcDiscovery, TheBaseCloseClosesEveryObjectAndLeavesAPublicLoopIntact) {
    // A public loop logged in to the fabric: discovery is left as it is under the link timer.
    d->shared.state = FC_DISCOVERY_LOCKED;
    Node(0x010D00);
    b->shared.fabricLoggedIn = 1;
    b->shared.publicLoop = 1;
    b->shared.linkTimeOut = 30;
    b->tickCount = 7;
    EXPECT_TRUE(FcPortCloseDiscoveryMulti(b, FC_CLOSE_LINK_DOWN));
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(Codes(), (std::vector<UCHAR>{1, 10}));
    EXPECT_EQ(b->linkTimerActive, 1);
    EXPECT_EQ(b->linkTimerDueTick, 37u);
    EXPECT_EQ(Unregistrations(), 0u);

    // Otherwise every object closes with the same reason and loses its active bit.
    states.clear();
    b->shared.publicLoop = 0;
    b->activeMap[0] = 1;
    EXPECT_TRUE(FcPortCloseDiscoveryMulti(b, FC_CLOSE_LINK_DOWN));
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSING);
    EXPECT_EQ(d->shared.closeReason, FC_CLOSE_LINK_DOWN);
    EXPECT_EQ(d->shared.linkUp, 0);
    EXPECT_EQ(d->shared.linkDownSeen, 1);
    EXPECT_EQ(b->activeMap[0], 0u);
    // The node's login and then the fabric's.
    EXPECT_EQ(Unregistrations(), 2u);
}

TEST_F(FcDiscovery, AnOffLineCloseForgetsTheBasesLinkAndBinding) {
    b->shared.linkUp = 1;
    b->bound = 1;
    b->shared.fabricLoggedIn = 1;
    b->shared.elsBuffersPosted = 1;
    FcPortCloseDiscoveryMulti(b, FC_CLOSE_OFF_LINE);
    EXPECT_EQ(b->shared.linkUp, 0);
    EXPECT_EQ(b->bound, 0);
    EXPECT_EQ(b->shared.fabricLoggedIn, 0);
    EXPECT_EQ(b->shared.elsBuffersPosted, 0);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSED);
    EXPECT_EQ(d->shared.offlinePending, 1);
    // Opened again, the object re-initialises before it opens.
    states.clear();
    EXPECT_TRUE(FcPortOpenDiscovery(base(), d));
    EXPECT_EQ(d->shared.offlinePending, 0);
    EXPECT_EQ(Codes(), std::vector<UCHAR>{7});
}

// ---- the end of a pass ----

struct NodeAtPassEnd {
    const char* name;
    bool inNameServer, validateRequested, logoDuringPrli, portLogin;
    int outcome;  // 0 nothing, 1 validated, 2 reset, 3 purged
};

class FcDiscoveryPassEnd : public FcDiscovery,
                           public ::testing::WithParamInterface<NodeAtPassEnd> {};

TEST_P(FcDiscoveryPassEnd, SettlesEachNodeByWhatThePassFound) {
    const NodeAtPassEnd& t = GetParam();
    FcNodeObject* n = Node(0x011100, t.portLogin);
    n->InNameServerData = t.inNameServer;
    n->ValidateRequested = t.validateRequested;
    n->LogoDuringPrli = t.logoDuringPrli;
    d->rscnPending = 1;
    FcPortHandleDiscoveryDone(d);
    EXPECT_EQ(Sent(0x52).size(), t.outcome == 1 ? 1u : 0u);
    // A reset unregisters to log in again (35); a purge terminates the login (52).
    std::vector<std::pair<ULONG, ULONG>> expected;
    if (t.outcome == 2)
        expected = {{35, 0x011100}};
    if (t.outcome == 3)
        expected = {{52, 0x011100}};
    EXPECT_EQ(UnRegs(), expected);
    if (t.outcome == 2) {
        EXPECT_EQ(n->LogoDuringPrli, 0);
    }
    // The RSCN path raises the settled event first and resumes pending RSCNs, unless a
    // termination is still out.
    EXPECT_EQ(Codes().front(), 0);
    EXPECT_EQ(d->UnLoginRefCount, t.outcome == 3 ? 1 : 0);
    EXPECT_EQ(d->rscnPending, t.outcome == 3 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcDiscoveryPassEnd,
    ::testing::Values(NodeAtPassEnd{"FoundUntouched", true, false, false, true, 0},
                      NodeAtPassEnd{"FoundValidateRequested", true, true, false, true, 1},
                      NodeAtPassEnd{"FoundLogoDuringPrli", true, false, true, true, 2},
                      NodeAtPassEnd{"GoneLogoDuringPrliPurged", false, false, true, true, 3},
                      NodeAtPassEnd{"GoneLoggedInPurged", false, false, false, true, 3},
                      NodeAtPassEnd{"GoneNotLoggedIn", false, false, false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FcDiscovery, InNPortToNPortModeLogoDuringPrliResetsTheNodeOutsideTheNameServerData) {
    FcNodeObject* n = Node(0x000001);
    n->LogoDuringPrli = 1;
    d->shared.nPortToNPort = 1;
    d->rscnPending = 1;
    FcPortHandleDiscoveryDone(d);
    EXPECT_EQ(UnRegs(), (std::vector<std::pair<ULONG, ULONG>>{{35, 0x000001}}));
}

TEST_F(FcDiscovery, WithoutRscnsThePassFlushesRetiredNodesAndSettles) {
    Node(0x011200)->InCurrentConfig = 1;
    Node(0x011300);  // logged in but no longer named by the pass
    FcPortHandleDiscoveryDone(d);
    EXPECT_EQ(UnRegs(), (std::vector<std::pair<ULONG, ULONG>>{{52, 0x011300}}));
    // The purge reports the node gone before the pass settles.
    EXPECT_EQ(Codes(), (std::vector<UCHAR>{9, 3, 10, 0}));
}

// ---- timed requests ----

TEST_F(FcDiscovery, CancelTimerEndsTimedRetriesWithALocalRejectAndNoRetriesLeft) {
    RingObject* r = ring(0);
    ASSERT_NE(r, nullptr);
    IocbContext* waiting[2] = {};
    for (IocbContext*& c : waiting) {
        ASSERT_EQ(DhiCommonAllocIocbContext(r, nullptr, nullptr, &c), STATUS_SUCCESS);
        c->retryCount = 5;
        c->completionRoutine = RecordCompletion;
        CrvSanityInsertTailList(&d->timedRetries, &c->links);
    }
    d->linkTimerActive = 1;
    d->rscnPending = 1;
    FcPortCancelTimer(d);
    ASSERT_EQ(completed.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(completed[i].context, waiting[i]);
        EXPECT_EQ(completed[i].status, 3);
        EXPECT_EQ(completed[i].retries, 0);
        DhiCommonFreeIocbContext(r, waiting[i]);
    }
    EXPECT_TRUE(CrvSanityIsListEmpty(&d->timedRetries));
    EXPECT_EQ(d->linkTimerActive, 0);
    EXPECT_EQ(d->rscnPending, 0);
}

TEST_F(FcDiscovery, ReInitializeRaisesItsEventAndEmptiesTheWaitingLists) {
    d->shared.offlinePending = 1;
    d->shared.closedByOffLine = 1;
    d->DiscoveryRefCount = 4;
    d->shared.state = FC_DISCOVERY_CLOSED;
    ASSERT_TRUE(FcPortOpenDiscovery(base(), d));
    EXPECT_EQ(d->shared.offlinePending, 0);
    EXPECT_EQ(d->shared.closedByOffLine, 0);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(Codes(), std::vector<UCHAR>{7});
}

}  // namespace
}  // namespace crv::testing
