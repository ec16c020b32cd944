// Fabric and N_Port login on a DHI-2/3 port with a recording entry 14 and a recording ring 2:
// the FLOGI as built, the accept's time-outs, the N_Port answer's active and passive sides, our
// own port name answering, the R_A_TOV-delayed binding, FLOGI retries on the base's ticks, and
// the context stamping of request images by operation type and family.
#include <gtest/gtest.h>

#include <string>

#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

// Drives a port's fabric login without hardware and checks the state it leaves behind. Recording
// operations take the place of the real ones, so a FLOGI lands in started, mailbox commands in
// issued, reports in reports and close reasons in closes. A test takes a request from Flogi(),
// writes the reply into it with Answer() and runs its completion routine through Complete(). Time
// moves when a test calls BaseTicks(). The vectors and counters outlive a test, so SetUp or the
// test itself must reset them.
static std::vector<ULONG> closes;
static BOOLEAN RecordClose(PVOID, ULONG reason) {
    closes.push_back(reason);
    return TRUE;
}

class FcFabricLogin : public FcPortTest {
  protected:
    // The port must exist and its core be initialised before the operations can be replaced. The
    // two vectors are cleared last, so that nothing recorded earlier counts in the test.
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        b = baseDiscovery();
        b->shared.ops.eventReport = RecordReport;
        b->shared.ops.close = RecordClose;
        // Set by hand, because no link event runs here. With the link down a failed FLOGI would
        // get no retry.
        b->shared.linkUp = 1;
        ring(2)->ops.StartIocbCommand = RecordStart;
        started.clear();
        closes.clear();
    }
    // A state of 0 marks a context that has already gone back to its ring, so freeing it here
    // again would release it twice. What is left must go back before the base fixture takes the
    // port down.
    void TearDown() override {
        for (IocbContext* c : started)
            if (c->state != 0)
                DhiCommonFreeIocbContext(c->ring, c);
        for (MbxContext* c : issued)
            DhiCommonFreeMbxContext(port(), c);
        issued.clear();
        FcPortTest::TearDown();
    }

    // Hands back the newest request, so a second call gives the second FLOGI while the first stays
    // in started. The expectations do not stop the test, hence the null answer when nothing was
    // sent.
    IocbContext* Flogi() {
        EXPECT_TRUE(FcPortIssueFlogiMulti(b));
        EXPECT_FALSE(started.empty());
        return started.empty() ? nullptr : started.back();
    }
    // The FLOGI's answer: status, the parameter word and the accept's bytes.
    void Answer(IocbContext* c, UCHAR status, ULONG parameter, UCHAR features, ULONG raTov,
                ULONG edTov, uint64_t remoteWwpn = 0x2000000000000001ull) {
        // Completed in place, as the host interface completes a request: the response code
        // (the request's code + 1), the status and the parameter word.
        c->iocb->ulpCommand = DHI_CMD_ELS_REQUEST + 1;
        DhiIocbSetStatus(c->iocb, status);
        c->iocb->parameter = parameter;
        // No separate response buffer is given; the accept's bytes go into the context's own
        // response area.
        c->response = nullptr;
        PUCHAR r = c->responseArea;
        // Clearing first makes every field that is not written below read as zero, whatever an
        // earlier use of the context left there.
        std::memset(r, 0, FC_LOGIN_PAYLOAD_SIZE);
        r[0] = 0x02;
        // The tests use three bits of this byte: 0x10 for an F_Port, 0x40 for a clean address and
        // 0x80 for continuously increasing relative offset.
        r[8] = features;
        for (int i = 0; i < 4; ++i) {
            // Both time-outs go out most significant byte first: 10000 is 0x2710, so bytes 12 to
            // 15 become 00 00 27 10.
            r[12 + i] = UCHAR(raTov >> (24 - 8 * i));
            r[16 + i] = UCHAR(edTov >> (24 - 8 * i));
        }
        UCHAR name[8];
        std::memcpy(r + 20, Wwn(name, remoteWwpn), 8);
        std::memcpy(r + 28, Wwn(name, 0x1000000000000002ull), 8);  // the fabric's name
    }
    // The context leaves the list before its routine runs. The routine may free it, or send it
    // again and so record it anew, and that new entry must not be erased.
    void Complete(IocbContext* c) {
        started.erase(std::remove(started.begin(), started.end(), c), started.end());
        c->completionRoutine(c, c->completionArgument);
    }
    // Lists the destination addresses of the REG_LOGIN commands still in issued, in the order they
    // were issued. The mask keeps the 24 address bits of word 2. An empty result means that no
    // binding was started.
    std::vector<ULONG> RegLoginDids() const {
        std::vector<ULONG> dids;
        for (MbxContext* m : issued)
            if (m->request.image.header.command == FC_MBX_CMD_REG_LOGIN64)
                dids.push_back(m->request.image.words[2] & 0xFFFFFF);
        return dids;
    }
    // Calls the timer once per tick instead of jumping ahead, so a deadline is met at its own tick
    // and a resend can set the next one.
    void BaseTicks(int n) {
        for (int i = 0; i < n; ++i)
            FcPortBaseTimer(b, 1);
    }

    BaseDiscoveryObject* b = nullptr;
};

// The template is given 0x40 in byte 8, and the FLOGI must show 0x80 in the top two bits: one bit
// set, the other dropped. Checking the template afterwards proves that the change was made to the
// request's copy.
TEST_F(FcFabricLogin, TheFlogiIsTheTemplateWithCiroAndWithoutTheCleanAddressBit) {
    PUCHAR t = base()->f.loginTemplate.virtualAddress;
    t[8] = 0x40;  // what READ_SPARM left
    t[20] = 0x10;
    IocbContext* c = Flogi();
    ASSERT_NE(c, nullptr);
    const UCHAR* p = c->requestArea;
    EXPECT_EQ(p[0], 0x04);
    EXPECT_EQ(p[1] | p[2] | p[3], 0);
    EXPECT_EQ(p[8] & 0xC0, 0x80);
    EXPECT_EQ(t[8], 0x40);  // the template keeps its own bit
    EXPECT_EQ(p[20], 0x10);
    EXPECT_EQ(c->iocb->ulpCommand, 0x8A);
    EXPECT_EQ(c->iocb->timeout, 20);
    EXPECT_EQ(c->iocb->classFlags & 0x07, 2);  // class 3
    // The well-known address of the fabric's F_Port, where a FLOGI is sent.
    EXPECT_EQ(c->iocb->word5, 0xFFFFFEu);
    EXPECT_EQ(c->iocb->parameter, 0x07000000u);  // not a loop: source 0
    EXPECT_EQ(c->bdesInUse, 2);
    EXPECT_EQ(c->bdeList[0].sizeFlags & 0xFFFFFF, 116u);
    EXPECT_EQ(c->bdeList[1].sizeFlags & 0xFFFFFF, 340u);
    EXPECT_EQ(c->retryCount, 2);
    // The completion handler takes a FLOGI as expected only while this pointer names it, as the
    // late-answer tests show.
    EXPECT_EQ(b->flogiContext, c);
    EXPECT_EQ(b->shared.ops.timer, FcPortTimer);
}

// One accept and what the port must make of it. Times are in milliseconds except the ELS time-out,
// which is twice the R_A_TOV in whole seconds, counting at least one second: 10000 gives 20, 65536
// gives 2 * 65 = 130, and 500 gives 2.
struct AcceptTimes {
    const char* name;
    ULONG raTov, edTov;    // in the accept
    ULONG wantRa, wantEd;  // kept by the port
    UCHAR wantElsTimeout;  // seconds
};

class FcFlogiAccept : public FcFabricLogin, public ::testing::WithParamInterface<AcceptTimes> {};

// The accept's parameter word carries the assigned address, which must reach both the base and its
// discovery object. The first report carries it shifted left by 8: 0x020300 becomes 0x02030000.
TEST_P(FcFlogiAccept, KeepsUsableTimeOutsAndBindsWithRegLogin) {
    const AcceptTimes& t = GetParam();
    IocbContext* c = Flogi();
    Answer(c, 0, 0x020300, 0x10, t.raTov, t.edTov);
    Complete(c);
    EXPECT_EQ(base()->f.myId, 0x020300u);
    EXPECT_EQ(b->shared.nPortId, 0x020300u);
    EXPECT_EQ(port()->raTov, t.wantRa);
    EXPECT_EQ(port()->edTov, t.wantEd);
    EXPECT_EQ(b->shared.elsTimeout, t.wantElsTimeout);
    EXPECT_EQ(b->flogiContext, nullptr);
    EXPECT_EQ(RegLoginDids(), std::vector<ULONG>{0xFFFFFE});  // DHI-2/3: the fabric login
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].reportClass, 1);
    EXPECT_EQ(reports[0].code, 67);
    EXPECT_EQ(reports[0].argument, 0x02030000u);
}

// The R_A_TOV limit is inclusive: 65536 is kept, while 0x20000 (131072) falls back to 2000. Zero
// falls back to 2000 for either time, but a small value such as 500 is kept as it came.
INSTANTIATE_TEST_SUITE_P(
    Times, FcFlogiAccept,
    ::testing::Values(AcceptTimes{"Usual", 10000, 2000, 10000, 2000, 20},
                      AcceptTimes{"RaTovBeyondRange", 0x20000, 2000, 2000, 2000, 4},
                      AcceptTimes{"RaTovAtTheLimit", 65536, 2000, 65536, 2000, 130},
                      AcceptTimes{"BothZero", 0, 0, 2000, 2000, 4},
                      AcceptTimes{"RaTovUnderOneSecond", 500, 1000, 500, 1000, 2},
                      AcceptTimes{"RaTovOneSecond", 1000, 1000, 1000, 1000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Two port names and whether the local port must become the active side, which is the case when
// its name is the greater one.
struct Sides {
    const char* name;
    uint64_t local, remote;
    bool active;
};

class FcFlogiNport : public FcFabricLogin, public ::testing::WithParamInterface<Sides> {};

// Without the F_Port bit the answer comes from another N_Port, so there is no fabric to register
// with and no REG_LOGIN. The active side takes address 1, while the passive side stays at 0.
TEST_P(FcFlogiNport, AnNPortAnswerPicksTheSideByPortName) {
    const Sides& s = GetParam();
    UCHAR local[8];
    std::memcpy(b->shared.wwpn, Wwn(local, s.local), 8);
    IocbContext* c = Flogi();
    Answer(c, 0, 0, 0x80, 0, 2000, s.remote);  // no F_Port bit
    Complete(c);
    EXPECT_EQ(b->shared.nPortToNPort, 1);
    EXPECT_EQ(b->activeSide, s.active ? 1 : 0);
    EXPECT_EQ(b->passiveSide, s.active ? 0 : 1);
    EXPECT_EQ(base()->f.myId, s.active ? 1u : 0u);
    EXPECT_TRUE(RegLoginDids().empty());
    EXPECT_EQ(b->shared.phaseFlags & 1, 1);  // base discovery started on both sides
    EXPECT_EQ(c->state, 0);                  // the context went back
}

// The names must compare as unsigned numbers in both halves. A signed compare would take
// 0xC000000000000000 as negative and make that port passive, and would take the low half
// 0xF0000000 as smaller than 1 and make the local port active.
INSTANTIATE_TEST_SUITE_P(
    Pairs, FcFlogiNport,
    ::testing::Values(
        Sides{"LowerHighHalfIsPassive", 0x1000000000000000ull, 0x2000000000000000ull, false},
        Sides{"HighBitSetIsActive", 0xC000000000000000ull, 0x2000000000000000ull, true},
        Sides{"LowHalfDecides", 0x2000000000000002ull, 0x2000000000000001ull, true},
        Sides{"LowHalfUnsigned", 0x2000000000000001ull, 0x20000000F0000000ull, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FcFabricLogin, OurOwnPortNameAnsweringClosesWithReasonNine) {
    IocbContext* c = Flogi();
    uint64_t own = 0;
    // Packs the name with its first byte highest, so that Answer() writes back the same eight
    // bytes the port holds.
    for (int i = 0; i < 8; ++i)
        own = own << 8 | b->shared.wwpn[i];
    Answer(c, 0, 0, 0x80, 0, 2000, own);
    Complete(c);
    EXPECT_EQ(closes, std::vector<ULONG>{9});
    EXPECT_EQ(b->shared.nPortToNPort, 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().reportClass, 3);
    EXPECT_EQ(reports.back().code, 200);
    EXPECT_EQ(b->shared.phaseFlags & 1, 0);
}

// The link goes down after the FLOGI was sent, so its failure is final: the context is forgotten,
// discoveryInitiated is cleared and event 66 is reported. The flag is set by hand so that its
// clearing can be seen.
TEST_F(FcFabricLogin, AFailedFlogiWithoutARetryEndsThePollSequence) {
    IocbContext* c = Flogi();
    Answer(c, IOSTAT_LS_RJT, 0, 0, 0, 0);
    b->discoveryInitiated = 1;
    b->shared.linkUp = 0;  // with the link down no retry is left
    Complete(c);
    EXPECT_EQ(b->flogiContext, nullptr);
    EXPECT_EQ(b->discoveryInitiated, 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().reportClass, 2);
    EXPECT_EQ(reports.back().code, 66);
    EXPECT_TRUE(RegLoginDids().empty());
}

// While retries are left, a failure must look like no failure from outside: no event 66 and
// discoveryInitiated untouched. The same context is sent again, not a new one.
TEST_F(FcFabricLogin, AFailedFlogiWithRetriesLeftIsKeptAndSentAgainOnTheBaseTick) {
    IocbContext* c = Flogi();
    Answer(c, IOSTAT_LS_RJT, 0, 0, 0, 0);
    b->discoveryInitiated = 1;
    reports.clear();
    Complete(c);
    EXPECT_EQ(b->flogiContext, c);
    EXPECT_EQ(b->discoveryInitiated, 1);
    for (const auto& r : reports)
        EXPECT_FALSE(r.reportClass == 2 && r.code == 66);
    BaseTicks(2);
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back(), c);
}

// The second FLOGI takes over flogiContext, so the first answer is dropped although its status is
// good. Its context is still freed, and the second one stays expected.
TEST_F(FcFabricLogin, ALateAnswerToAForgottenFlogiIsDropped) {
    IocbContext* first = Flogi();
    IocbContext* second = Flogi();
    Answer(first, 0, 0x020300, 0x10, 10000, 2000);
    Complete(first);
    EXPECT_EQ(b->flogiContext, second);
    EXPECT_EQ(first->state, 0);
    EXPECT_TRUE(RegLoginDids().empty());
}

// The sends fall on ticks 0, 31 and 62, with deadlines at 30, 61 and 92. At tick 93 the two
// retries are used up, so nothing more is sent and the pointer is cleared.
TEST_F(FcFabricLogin, AFlogiThatNeverCompletesIsSentAgainEveryThirtyTicksTwiceThenForgotten) {
    // Due 30 ticks after it was sent; a deadline has passed once the tick is beyond it.
    Flogi();
    BaseTicks(30);
    EXPECT_EQ(started.size(), 1u);
    BaseTicks(1);  // tick 31
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(b->flogiContext, started.back());
    BaseTicks(30);  // tick 61: due at 61
    EXPECT_EQ(started.size(), 2u);
    BaseTicks(1);
    EXPECT_EQ(started.size(), 3u);
    BaseTicks(30);
    EXPECT_EQ(b->flogiContext, started.back());
    BaseTicks(1);
    EXPECT_EQ(started.size(), 3u);
    EXPECT_EQ(b->flogiContext, nullptr);  // stalled: forgotten
    // The earlier copies' late answers are context breaks.
    IocbContext* late = started[1];
    Answer(late, 0, 0x020300, 0x10, 10000, 2000);
    Complete(late);
    EXPECT_TRUE(RegLoginDids().empty());
}

// A count of 255 is not used up by resending. Four periods of 31 ticks give four resends after the
// first send, where an ordinary FLOGI would have been forgotten at tick 93.
TEST_F(FcFabricLogin, AfterAnAuthenticationResetTheFlogiRetriesWithoutEnd) {
    b->FabricLoginReset = 1;
    Flogi();
    EXPECT_EQ(b->flogiContext->retryCount, 255);
    BaseTicks(31 * 4);
    EXPECT_EQ(started.size(), 5u);  // at ticks 31, 62, 93 and 124
    ASSERT_NE(b->flogiContext, nullptr);
    EXPECT_EQ(b->flogiContext->retryCount, 255);
}

// The port held 0x020100 and now gets 0x020300, so the accept is parked in deferredFlogi. An
// R_A_TOV of 10000 ms is ten ticks, and the binding goes out at tick 11, once the deadline is
// passed.
TEST_F(FcFabricLogin, AFabricIdentityChangeDelaysTheBindingByRaTov) {
    FcDiscoveryObject* d = Discovery0();
    d->shared.nPortId = 0x020100;
    IocbContext* c = Flogi();
    Answer(c, 0, 0x020300, 0x10, 10000, 2000);  // another address, no clean-address bit
    Complete(c);
    EXPECT_TRUE(RegLoginDids().empty());
    EXPECT_EQ(b->deferredFlogi, c);
    BaseTicks(10);
    EXPECT_TRUE(RegLoginDids().empty());
    BaseTicks(1);
    EXPECT_EQ(RegLoginDids(), std::vector<ULONG>{0xFFFFFE});
    EXPECT_EQ(b->deferredFlogi, nullptr);
}

TEST_F(FcFabricLogin, WithTheCleanAddressBitTheBindingIsNotDelayed) {
    FcDiscoveryObject* d = Discovery0();
    d->shared.nPortId = 0x020100;
    IocbContext* c = Flogi();
    // 0x50 is the F_Port bit 0x10 with the clean-address bit 0x40, which lifts the delay although
    // the address changed.
    Answer(c, 0, 0x020300, 0x50, 10000, 2000);
    Complete(c);
    EXPECT_EQ(RegLoginDids(), std::vector<ULONG>{0xFFFFFE});
    EXPECT_EQ(b->deferredFlogi, nullptr);
}

TEST_F(FcFabricLogin, TheFabricRegLoginConfiguresTheLinkAndReturnsTheFlogi) {
    IocbContext* c = Flogi();
    Answer(c, 0, 0x020300, 0x10, 10000, 2000);
    Complete(c);
    ASSERT_EQ(RegLoginDids().size(), 1u);
    MbxContext* reg = issued.back();
    reg->request.image.words[1] = 0x1234;  // the fabric RPI
    // Taken out before its routine runs, because that routine adds CONFIG_LINK to the same list.
    // Left in, the context freed below would also be freed a second time by TearDown.
    issued.pop_back();
    reg->completionRoutine(reg, &reg->request);
    DhiCommonFreeMbxContext(port(), reg);
    EXPECT_EQ(b->fabricRpi, 0x1234);
    EXPECT_EQ(b->shared.fabricLoggedIn, 1);
    ASSERT_FALSE(issued.empty());
    EXPECT_EQ(issued.back()->request.image.header.command, FC_MBX_CMD_CONFIG_LINK);
    EXPECT_EQ(c->state, 0);
}

// ---- authentication ----

static ULONG authAnswer = 0;
// Leaves its code in the base before returning, since FALSE alone does not tell a refusal that may
// proceed from one that must stop.
static BOOLEAN NotPending(BaseDiscoveryObject* Base, FcDiscoveryObject*, FcNodeObject*) {
    Base->authenticationCode = authAnswer;
    return FALSE;
}
static BOOLEAN Pending(BaseDiscoveryObject*, FcDiscoveryObject*, FcNodeObject*) {
    return TRUE;
}
static int disables = 0;
static BOOLEAN RecordDisable(PVOID, ULONG) {
    disables++;
    return TRUE;
}

// One answer of the authentication hook and its effect. The code has no part in the pending case,
// because Pending does not store it.
struct AuthCase {
    const char* name;
    bool pending;
    ULONG code;
    bool proceeds;  // phase 1 stays requested
    bool disabled;
};

class FcBaseAuthentication : public FcFabricLogin,
                             public ::testing::WithParamInterface<AuthCase> {};

// A pending answer holds phase 1 back without disabling the port. Of the refusals, code 1 lets
// discovery go on, while 2 and 4 disable the port once.
TEST_P(FcBaseAuthentication, OnlyARefusalOtherThanProceedStopsBaseDiscovery) {
    const AuthCase& t = GetParam();
    b->authenticate = t.pending ? Pending : NotPending;
    authAnswer = t.code;
    b->disable = RecordDisable;
    disables = 0;
    FcPortInitiateBaseDiscovery(b);
    EXPECT_EQ((b->shared.phaseFlags & 1) != 0, t.proceeds);
    EXPECT_EQ(disables, t.disabled ? 1 : 0);
    EXPECT_EQ(b->authenticationPending, t.pending ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, FcBaseAuthentication,
                         ::testing::Values(AuthCase{"Pending", true, 0, false, false},
                                           AuthCase{"RefusedButProceed", false, 1, true, false},
                                           AuthCase{"RefusedTerminate", false, 2, false, true},
                                           AuthCase{"RefusedReset", false, 4, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FcFabricLogin, WithoutFcSpBaseDiscoveryStartsPhaseOne) {
    FcPortInitiateBaseDiscovery(b);
    EXPECT_EQ(b->shared.phaseFlags & 1, 1);
    EXPECT_EQ(b->baseDiscoveryStarted, 1);
    EXPECT_EQ(b->activatedMap[0] & 1, 1u);
    EXPECT_EQ(b->shared.ops.timer, FcPortTimer);
}

// ---- context stamping ----

struct Stamp {
    const char* name;
    UCHAR level, operation;
    UCHAR fcfiValid, fabricInitialized;
    USHORT wantValue;
    UCHAR wantType;
};

class FcControlFields : public FcFabricLogin, public ::testing::WithParamInterface<Stamp> {};

// The four identifiers differ, so the stamped value shows which one was chosen. The image starts
// with 0x7777 to tell an untouched context from one written as 0, and the low six bits of
// classFlags must survive.
TEST_P(FcControlFields, StampTheContextByOperationTypeOnDhi4Only) {
    const Stamp& s = GetParam();
    port()->dhiLevel = s.level;
    FcDiscoveryObject* d = Discovery0();
    d->vfi = 0x21;
    d->vpi = 0x31;
    b->fcfi = 0x11;
    b->vpi = 0x41;
    b->fcfiValid = s.fcfiValid;
    b->fabricInitialized = s.fabricInitialized;
    DhiIocb image = {};
    image.ulpContext = 0x7777;
    image.classFlags = 0x02;
    FcPortSetControlFields(port(), b, d, &image, s.operation);
    EXPECT_EQ(image.ulpContext, s.wantValue);
    EXPECT_EQ(image.classFlags >> 6, s.wantType);
    EXPECT_EQ(image.classFlags & 0x3F, 0x02);
}

// Operation 0 uses the FCFI until the fabric is initialised, then the base's VPI, and 0 when
// neither holds. Operations 1 and 2 take the discovery's VFI and VPI, and 3 clears the field.
INSTANTIATE_TEST_SUITE_P(Table, FcControlFields,
                         ::testing::Values(Stamp{"BaseFcfi", DHI_LEVEL_4, 0, 1, 0, 0x11, 3},
                                           Stamp{"BaseVpiOnceInitialised", DHI_LEVEL_4, 0, 1, 1,
                                                 0x41, 1},
                                           Stamp{"BaseWithoutState", DHI_LEVEL_4, 0, 0, 0, 0, 0},
                                           Stamp{"Vfi", DHI_LEVEL_4, 1, 1, 1, 0x21, 2},
                                           Stamp{"Vpi", DHI_LEVEL_4, 2, 1, 1, 0x31, 1},
                                           Stamp{"Other", DHI_LEVEL_4, 3, 1, 1, 0, 0},
                                           Stamp{"Dhi3Untouched", DHI_LEVEL_3, 2, 1, 1, 0x7777, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace crv::testing
