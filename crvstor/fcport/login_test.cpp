// Node logins on a DHI-2/3 port with a recording entry 14 and ELS ring: the login sequence, the
// PLOGI image, PLOGI -> REG_LOGIN -> PRLI for the roles a remote port can have, PRLI accepts the
// port must refuse, stale answers after a new pass, REG_LOGIN failures, and the pass's reference
// count and contexts on every path.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

constexpr ULONG kTarget = 0x010200;

class FcLogin : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        port()->configScale = 1;
        d = FabricDiscovery0();
        ASSERT_NE(d, nullptr);
        d->ContinuePending = 0;
        freeEls = ring(FC_ELS_RING)->freeCount;
    }

    // Ends a started request: status, word 4, the answer's bytes and received length.
    static void Answer(IocbContext* c, UCHAR status, ULONG word4, const std::vector<UCHAR>& acc) {
        c->response = c->iocb;
        c->iocb->ownerStatus = UCHAR((status << 4) | 3);
        c->iocb->parameter = word4;
        c->iocb->ulpCommand = 0x8B;
        std::memset(c->responseArea, 0, 340);
        if (!acc.empty())
            std::memcpy(c->responseArea, acc.data(), acc.size());
        c->iocb->bde.sizeFlags = ULONG(acc.size());
        c->completionRoutine(c, c->completionArgument);
    }
    std::vector<UCHAR> PlogiAccept(uint64_t wwpn) {
        std::vector<UCHAR> a(116, 0);
        a[0] = 0x02;
        a[10] = 0x08;  // receive size 2048
        UCHAR n[8];
        std::memcpy(&a[20], Wwn(n, wwpn), 8);
        std::memcpy(&a[28], Wwn(n, wwpn ^ 0x0100000000000000ull), 8);
        return a;
    }
    static std::vector<UCHAR> PrliAccept(UCHAR byte6, UCHAR byte18, UCHAR byte19) {
        std::vector<UCHAR> a(20, 0);
        a[0] = 0x02;
        a[1] = 0x10;
        a[3] = 0x14;
        a[4] = 0x08;
        a[6] = byte6;
        a[18] = byte18;
        a[19] = byte19;
        return a;
    }
    static std::vector<UCHAR> Shortened(std::vector<UCHAR> v, size_t n) {
        v.resize(n);
        return v;
    }
    // Completes the last mailbox command (the REG_LOGIN) with the RPI and DID it registered.
    void Register(USHORT rpi, ULONG did, USHORT status = 0) {
        ASSERT_FALSE(issued.empty());
        MbxContext* m = issued.back();
        issued.pop_back();
        ASSERT_EQ(m->request.image.header.command, 0x93);
        std::memcpy(m->request.image.bytes + 4, &rpi, 2);
        std::memcpy(m->request.image.bytes + 8, &did, 4);
        m->request.image.header.status = status;
        m->completionRoutine(m, &m->request);
    }
    // PLOGI to kTarget accepted and registered with RPI 7; the PRLI it leads to, or null.
    IocbContext* LogIn(UCHAR loginType = FC_LOGIN_TYPE_FCP) {
        EXPECT_TRUE(FcPortIssuePlogi(d, kTarget, nullptr, loginType));
        IocbContext* plogi = started.back();
        Answer(plogi, 0, 0, PlogiAccept(0x2100000000000001));
        Register(7, kTarget);
        return started.size() > 1 ? started.back() : nullptr;
    }
    FcNodeObject* Target() { return FcPortFindNode(d, kTarget); }
    // Trace records that contain the text.
    size_t Count(const std::string& text) {
        size_t n = 0;
        for (const std::string& r : CommonRing().records())
            n += r.find(text) != std::string::npos;
        return n;
    }
    std::vector<UCHAR> Codes() {
        std::vector<UCHAR> codes;
        for (const StateEvent& e : states)
            if (e.node != nullptr)
                codes.push_back(e.code);
        return codes;
    }
    bool Reported(UCHAR reportClass, UCHAR code) {
        for (const EventReportRecord& r : reports)
            if (r.reportClass == reportClass && r.code == code)
                return true;
        return false;
    }

    FcDiscoveryObject* d = nullptr;
    USHORT freeEls = 0;
};

// ---- the login sequence ----

TEST_F(FcLogin, LoginSequenceKeepsWhatAPassMayLogInTo) {
    struct Add {
        ULONG did;
        UCHAR type;
        bool added;
    };
    const Add adds[] = {
        {0x010200, 0, true},   // FCP
        {0x010200, 0, true},   // the same FCP ID again: a second entry
        {0x010300, 1, true},   // NVMe only
        {0x010200, 1, false},  // NVMe finds the FCP entry: becomes FCP and NVMe
        {0x010100, 0, false},  // own N_Port ID
        {0x000000, 0, false},  // no ID
        {0xFFFFFC, 0, false},  // name server
        {0xFFFFF0, 0, false},  // the lowest well-known address
        {0xFFFFEF, 0, true},   // just below the well-known addresses
    };
    for (const Add& a : adds)
        EXPECT_EQ(bool(FcPortAddLoginSequence(d, a.did, FALSE, a.type)), a.added) << a.did;
    const ULONG expected[] = {0x02010200, 0x00010200, 0x01010300, 0x00FFFFEF};
    ASSERT_EQ(d->LoginSequenceRefCount, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d->loginSequence[i], expected[i]) << i;
    EXPECT_TRUE(FcPortAddLoginSequence(d, 0x010100, TRUE, 0));  // forced: own ID allowed
}

// The port's own address comes from the base object (the granted AL_PA on a loop, the FLOGI's
// N_Port ID), even before the objects carry it; on a loop a bare AL_PA is the address's low byte.
TEST_F(FcLogin, TheOwnAddressIsNeverALogin) {
    struct Case {
        const char* name;
        ULONG myId;
        UCHAR loop;
        ULONG did;
        bool added;
    };
    const Case cases[] = {
        {"private loop: own AL_PA", 0xE8, 1, 0xE8, false},
        {"private loop: another AL_PA", 0xE8, 1, 0xE4, true},
        {"public loop: own AL_PA", 0x020001, 1, 0x01, false},
        {"public loop: own full address", 0x020001, 1, 0x020001, false},
        {"public loop: another AL_PA", 0x020001, 1, 0x23, true},
        {"fabric: a low address is no AL_PA", 0x020001, 0, 0x01, true},
        {"fabric: own N_Port ID", 0x020001, 0, 0x020001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d->LoginSequenceRefCount = 0;
        d->shared.nPortId = 0;  // the walk on a loop runs before the object holds its address
        baseDiscovery()->shared.nPortId = 0;
        baseDiscovery()->shared.loop = c.loop;
        port()->baseObject->f.myId = c.myId;
        EXPECT_EQ(bool(FcPortAddLoginSequence(d, c.did, FALSE, 0)), c.added);
        EXPECT_TRUE(FcPortAddLoginSequence(d, c.did, TRUE, 0));  // forced: always added
    }
    // Another object chained on the base: its address is the port's own too.
    port()->baseObject->f.myId = 0x020001;
    baseDiscovery()->shared.loop = 0;
    auto other = std::make_unique<FcDiscoveryObject>();
    other->shared.nPortId = 0x020002;
    d->shared.next = other.get();
    EXPECT_FALSE(FcPortAddLoginSequence(d, 0x020002, FALSE, 0));
    EXPECT_TRUE(FcPortAddLoginSequence(d, 0x020003, FALSE, 0));
    d->shared.next = nullptr;
}

// The adapter's diagnostic flags: bit 0 forces every add (the own ID too), bit 1 stops every
// add, forced or not.
TEST_F(FcLogin, DiagnosticFlagsForceOrStopTheLoginSequence) {
    const struct {
        UCHAR flags;
        BOOLEAN force;
        ULONG did;
        bool added;
    } kCases[] = {
        {0x00, FALSE, 0x010100, false}, {0x01, FALSE, 0x010100, true},
        {0x02, FALSE, 0x010200, false}, {0x02, TRUE, 0x010200, false},
        {0x03, FALSE, 0x010100, false}, {0x04, FALSE, 0x010200, true},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(int(k.flags));
        d->LoginSequenceRefCount = 0;
        adapter()->diagFlags = k.flags;
        EXPECT_EQ(bool(FcPortAddLoginSequence(d, k.did, k.force, 0)), k.added);
    }
    adapter()->diagFlags = 0;
}

TEST_F(FcLogin, AFullLoginSequenceRefusesAndCountsTheRest) {
    USHORT max = baseDiscovery()->maxNodeObjects;
    for (ULONG i = 0; i < max; ++i)
        ASSERT_TRUE(FcPortAddLoginSequence(d, 0x020000 + i, FALSE, 0));
    EXPECT_FALSE(FcPortAddLoginSequence(d, 0x030000, FALSE, 0));
    EXPECT_FALSE(FcPortAddLoginSequence(d, 0x030001, FALSE, 0));
    EXPECT_EQ(d->LoginSequenceRefCount, max);
    EXPECT_EQ(d->loginSequenceRefused, 2);
    EXPECT_EQ(Count("login sequence full"), 1u);  // traced once per pass
}

// ---- PLOGI ----

TEST_F(FcLogin, PlogiImageCarriesTheTemplateAndBothIds) {
    ASSERT_TRUE(FcPortIssuePlogi(d, kTarget, nullptr, FC_LOGIN_TYPE_FCP));
    ASSERT_EQ(started.size(), 1u);
    IocbContext* c = started[0];
    const UCHAR* p = c->requestArea;
    EXPECT_EQ(p[0], 0x03);
    EXPECT_EQ(p[1] | p[2] | p[3], 0);
    EXPECT_EQ(p[10] & 0xF0, 0);  // no BB_SC_N
    EXPECT_EQ(c->bdeList[0].sizeFlags, 116u);
    EXPECT_EQ(c->bdeList[1].sizeFlags, 340u | (0x08u << 24));
    DhiIocb* i = c->iocb;
    EXPECT_EQ(i->bde.sizeFlags, 24u | (0x40u << 24));
    EXPECT_EQ(i->parameter & 0xFFFFFF, 0x010100u);
    EXPECT_EQ(i->word5 & 0xFFFFFF, kTarget);
    EXPECT_EQ(i->ulpContext, 0);
    EXPECT_EQ(i->ulpCommand, 0x8A);
    EXPECT_EQ(i->classFlags & 0x07, 2);
    EXPECT_GE(i->timeout, 2);
    EXPECT_EQ(c->retryCount, 2);
    EXPECT_EQ(d->DiscoveryRefCount, 1);
}

TEST_F(FcLogin, ElsTimeoutFallsBackToTwiceRaTovButNeverBelowTwoSeconds) {
    struct Case {
        UCHAR elsTimeout;
        ULONG raTov;
        UCHAR expected;
    };
    for (Case k : {Case{4, 10000, 4}, Case{0, 10000, 20}, Case{0, 400, 2}, Case{0, 0, 2}}) {
        d->shared.elsTimeout = k.elsTimeout;
        port()->raTov = k.raTov;
        EXPECT_EQ(FcPortElsTimeout(d), k.expected) << int(k.elsTimeout) << " " << k.raTov;
    }
}

TEST_F(FcLogin, PointToPointPlogiIsRetriedSixteenTimes) {
    d->shared.pointToPoint = 1;
    ASSERT_TRUE(FcPortIssuePlogi(d, 0x000002, nullptr, FC_LOGIN_TYPE_FCP));
    EXPECT_EQ(started.back()->retryCount, 16);
}

TEST_F(FcLogin, PlogiIsRefusedWhileTheLinkIsDownOrTheNodeIsLoggedIn) {
    d->shared.linkUp = 0;
    EXPECT_FALSE(FcPortIssuePlogi(d, kTarget, nullptr, 0));
    d->shared.linkUp = 1;
    LogIn();
    EXPECT_FALSE(FcPortIssuePlogi(d, kTarget, nullptr, 0));
}

// ---- PLOGI -> REG_LOGIN -> PRLI by role ----

struct RoleCase {
    const char* name;
    UCHAR byte18, byte19;
    UCHAR typeMask;
    bool processLogin;
    bool nodeUp;
    bool fcp2;
    bool initiatorTarget;
};

class FcLoginRoles : public FcLogin, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(FcLoginRoles, PrliAcceptClassifiesTheRemotePort) {
    const RoleCase& k = GetParam();
    IocbContext* prli = LogIn();
    ASSERT_NE(prli, nullptr);
    FcNodeObject* n = Target();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->rpi, 7);
    EXPECT_EQ(n->PortLogin, 1);
    EXPECT_EQ(n->PrliPending, 1);
    EXPECT_EQ(prli->requestArea[0], 0x20);
    EXPECT_EQ(prli->iocb->ulpContext, 7);  // the node's RPI
    Answer(prli, 0, 0, PrliAccept(0x21, k.byte18, k.byte19));
    EXPECT_EQ(n->TypeMask, k.typeMask);
    EXPECT_EQ(n->ProcessLogin, k.processLogin);
    EXPECT_EQ(n->Fcp2Recovery, k.fcp2);
    EXPECT_EQ(n->InitiatorTarget, k.initiatorTarget);
    EXPECT_EQ(n->PrliPending, 0);
    std::vector<UCHAR> up = {2, 10};
    std::vector<UCHAR> codes = Codes();
    EXPECT_EQ(codes.size() >= 2 && std::vector<UCHAR>(codes.end() - 2, codes.end()) == up,
              k.nodeUp);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(d->LoginRefCount, 1);
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcLoginRoles,
    ::testing::Values(RoleCase{"FcpTarget", 0x00, 0x12, 1, true, true, false, false},
                      RoleCase{"Fcp2Target", 0x03, 0x12, 1, true, true, true, false},
                      RoleCase{"Initiator", 0x00, 0x22, 2, true, false, false, false},
                      RoleCase{"TargetAndInitiator", 0x00, 0x32, 3, true, true, false, true}),
    [](const ::testing::TestParamInfo<RoleCase>& info) { return std::string(info.param.name); });

// LoginType 2 sends the NVMe PRLI first and then, on the same context, the FCP PRLI, whether the
// NVMe PRLI was accepted or failed; the node keeps the roles of both answers.
TEST_F(FcLogin, LoginTypeBothSendsNvmePrliFirstThenFcpPrliOnTheSameContext) {
    struct Case {
        const char* name;
        bool nvmeAccepted;
        UCHAR typeMask;
    } cases[] = {{"NvmeRefused", false, 1}, {"NvmeAccepted", true, 1 | 4}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        IocbContext* prli = LogIn(FC_LOGIN_TYPE_BOTH);
        ASSERT_NE(prli, nullptr);
        FcNodeObject* n = Target();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->LoginType, FC_LOGIN_TYPE_BOTH);
        // NVMe first: payload length 24, type 0x28.
        EXPECT_EQ(prli->requestArea[0], 0x20);
        EXPECT_EQ(prli->requestArea[3], 0x18);
        EXPECT_EQ(prli->requestArea[4], 0x28);
        size_t before = started.size();
        // An NVMe target's accept, or one with response code 2.
        std::vector<UCHAR> acc(24, 0);
        acc[0] = 0x02, acc[1] = 0x14, acc[3] = 0x18, acc[4] = 0x28;
        acc[6] = k.nvmeAccepted ? 0x01 : 0x02;
        acc[19] = 0x10;
        Answer(prli, 0, 0, acc);
        ASSERT_EQ(started.size(), before + 1);
        EXPECT_EQ(started.back(), prli);  // the same context
        EXPECT_EQ(prli->requestArea[3], 0x14);
        EXPECT_EQ(prli->requestArea[4], 0x08);
        EXPECT_EQ(n->PrliPending, 1);
        Answer(prli, 0, 0, PrliAccept(0x21, 0, 0x12));
        EXPECT_EQ(n->TypeMask, k.typeMask);
        EXPECT_EQ(n->PrliPending, 0);
        EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
        // Back to idle for the next case.
        n->PortLogin = 0, n->ProcessLogin = 0, n->TypeMask = 0;
        started.clear();
    }
}

// Accepts the port refuses: too short, wrong code, no image pair, byte 19 bits 0, 2 or 3.
TEST_F(FcLogin, PrliAcceptsWithoutAnImagePairOrWithRefusedBitsAreFailures) {
    struct Bad {
        const char* name;
        std::vector<UCHAR> accept;
    };
    const Bad bad[] = {
        {"WriteXferRdyDisabled", PrliAccept(0x21, 0, 0x13)},
        {"Bit2", PrliAccept(0x21, 0, 0x16)},
        {"NoImagePair", PrliAccept(0x01, 0, 0x12)},
        {"ResponseCode2", PrliAccept(0x22, 0, 0x12)},
        {"Short", Shortened(PrliAccept(0x21, 0, 0x12), 16)},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        reports.clear();
        IocbContext* prli = LogIn();
        ASSERT_NE(prli, nullptr);
        Answer(prli, 0, 0, b.accept);
        FcNodeObject* n = Target();
        EXPECT_EQ(n->ProcessLogin, 0);
        EXPECT_EQ(n->TypeMask, 0);
        EXPECT_EQ(n->DeleteRequested, 1);  // forced out with LOGO
        EXPECT_TRUE(Reported(2, 90));
        EXPECT_EQ(d->DiscoveryRefCount, 0);
        // Back to idle for the next case.
        n->PortLogin = 0;
        n->DeleteRequested = 0;
        started.clear();
    }
}

TEST_F(FcLogin, PrliFailureWithLogoDuringPrliEndsTheChainAndLeavesTheReLoginItsOwnHold) {
    IocbContext* prli = LogIn();
    ASSERT_NE(prli, nullptr);
    Target()->LogoDuringPrli = 1;
    Answer(prli, 3, 0x11, {});  // local reject: no retry asked for (LOGO seen)
    EXPECT_EQ(Target()->LogoDuringPrli, 0);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    // The re-login unregisters the login first; its completion sends the PLOGI.
    ASSERT_FALSE(issued.empty());
    EXPECT_EQ(issued.back()->request.image.header.command, FC_MBX_CMD_UNREG_LOGIN);
    EXPECT_EQ(issued.back()->request.requestType, 35u);
    EXPECT_EQ(Target()->RpiReserved, 1);
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
}

TEST_F(FcLogin, PrliLinkDownFailureOnlyDropsThePassReference) {
    IocbContext* prli = LogIn();
    ASSERT_NE(prli, nullptr);
    Answer(prli, 3, 0x1A, {});
    EXPECT_EQ(Target()->DeleteRequested, 0);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
}

TEST_F(FcLogin, PlogiRetriesExhaustedEndTheNodesPartOfThePass) {
    ASSERT_TRUE(FcPortIssuePlogi(d, kTarget, nullptr, FC_LOGIN_TYPE_FCP));
    IocbContext* c = started.back();
    // LS_RJT "command not supported": never retried.
    Answer(c, 9, 0x0B << 16, {});
    EXPECT_TRUE(Reported(2, 73));
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
}

// A name-server login that fails, at its PLOGI or at its registration, ends the chain that held
// the pass: the hold goes back and the object locks with nothing in flight.
TEST_F(FcLogin, AFailedNameServerLoginEndsThePass) {
    for (bool atRegistration : {false, true}) {
        SCOPED_TRACE(atRegistration ? "registration refused" : "PLOGI refused");
        d->shared.state = FC_DISCOVERY_OPENING;
        FcPortTakeNameServerHold(d);
        ASSERT_TRUE(FcPortIssuePlogi(d, 0xFFFFFC, nullptr, FC_LOGIN_TYPE_FCP));
        EXPECT_EQ(started.back()->ioType, 4u);  // the name-server login
        if (atRegistration) {
            Answer(started.back(), 0, 0, PlogiAccept(0x20FFFC0000000001));
            Register(2, 0xFFFFFC, 13);
        } else {
            Answer(started.back(), 9, 0x0B << 16, {});  // LS_RJT "command not supported"
        }
        EXPECT_EQ(d->DiscoveryRefCount, 0);
        EXPECT_EQ(d->nameServerHold, 0);
        EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
        EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
    }
}

TEST_F(FcLogin, AnswersOfAnOldPassAreDroppedWithoutTouchingTheNode) {
    UCHAR n[8], p[8];
    FcNodeObject* node =
        FcPortCreateNodeObject(d, kTarget, Wwn(n, 0x2000000000000009), Wwn(p, 0x2100000000000009));
    node->PortLogin = 0;
    ASSERT_TRUE(FcPortIssuePlogi(d, kTarget, nullptr, FC_LOGIN_TYPE_FCP));
    IocbContext* c = started.back();
    FcPortClearPendingLogins(d);
    EXPECT_EQ(node->PlogiPending, 0);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    Answer(c, 0, 0, PlogiAccept(0x2100000000000001));
    EXPECT_TRUE(issued.empty());  // no REG_LOGIN
    EXPECT_EQ(node->RegPending, 0);
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
}

TEST_F(FcLogin, RegLoginFailuresClearTheLoginAndFreeTheContext) {
    for (USHORT status : {USHORT(12), USHORT(13)}) {
        SCOPED_TRACE(status);
        reports.clear();
        ASSERT_TRUE(FcPortIssuePlogi(d, kTarget, nullptr, FC_LOGIN_TYPE_FCP));
        Answer(started.back(), 0, 0, PlogiAccept(0x2100000000000001));
        Register(7, kTarget, status);
        EXPECT_TRUE(Reported(3, 40));
        EXPECT_EQ(d->DiscoveryRefCount, 0);
        EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
        EXPECT_EQ(Count(status == 12 ? "MBXERR_RPI_FULL" : "MBXERR_NO_RESOURCES"), 1u);
    }
}

// The authenticate hook's answer: pending ends the completion, a refusal other than "proceed"
// logs the node out; the PLOGI context goes back in both cases.
static UCHAR hookAnswer = 0;
static BOOLEAN Authenticate(BaseDiscoveryObject* Base, FcDiscoveryObject*, FcNodeObject*) {
    Base->authenticationCode = 3;
    return hookAnswer;
}

TEST_F(FcLogin, RegLoginContextIsFreedWhenAuthenticationIsPendingOrRefused) {
    baseDiscovery()->authenticate = Authenticate;
    for (UCHAR answer : {UCHAR(1), UCHAR(0)}) {
        SCOPED_TRACE(int(answer));
        hookAnswer = answer;
        started.clear();
        IocbContext* prli = LogIn();
        EXPECT_EQ(prli, nullptr);  // no PRLI either way
        EXPECT_EQ(Target()->AuthAttempted, 1);
        EXPECT_EQ(Target()->AuthPending, answer);
        EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
        EXPECT_EQ(d->DiscoveryRefCount, answer ? 1 : 0);  // pending keeps the pass
        Target()->PortLogin = 0;
        Target()->RegPending = 0;
        d->DiscoveryRefCount = 0;
    }
    baseDiscovery()->authenticate = nullptr;
}

}  // namespace
}  // namespace crv::testing
