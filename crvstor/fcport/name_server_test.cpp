// Name-server and FDMI requests on a DHI-2/3 port with a recording ELS ring: the CT payloads of
// each step against their documented bytes, the GID_FT answer into the login sequence, the step
// that follows each answer, the FDMI fallbacks, and the attribute values the port reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

class FcNameServer : public FcPortTest {
  protected:
    void SetUp() override {
        // The base fixture runs first because MakePort and FabricDiscovery0 build on it. If an
        // ASSERT fails in here, gtest skips the test body, so the tests can use d without a null
        // check of their own.
        FcPortTest::SetUp();
        MakePort();
        d = FabricDiscovery0();
        ASSERT_NE(d, nullptr);
        UCHAR n[8], p[8];
        // The port's own names. The payload cases expect these bytes in big-endian order through
        // kWwnn and kWwpn, so a change here must be made there too.
        Wwn(d->shared.wwnn, 0x200000005DA1B2C3);
        Wwn(d->shared.wwpn, 0x100000005DA1B2C3);
        ns = FcPortCreateNodeObject(d, 0xFFFFFC, Wwn(n, 0x20FC000000000001),
                                    Wwn(p, 0x21FC000000000001));
        // The two rpi values differ on purpose: the payload test reads them back from ulpContext,
        // 5 for name-server requests and 6 for management-server ones, which shows which node a
        // request was built for.
        ns->rpi = 5;
        d->nameServerNode = ns;
        d->nameServerRpi = 5;
        ms = FcPortCreateNodeObject(d, 0xFFFFFA, Wwn(n, 0x20FA000000000001),
                                    Wwn(p, 0x21FA000000000001));
        ms->rpi = 6;
        d->managementServerNode = ms;
        d->managementServerRpi = 6;
    }
    // The step of the last CT request the ring was given, or 0.
    ULONG LastStep() { return started.empty() ? 0 : started.back()->ioType; }
    // Ends the last CT request with status 0 and a CT response code.
    void Accept(USHORT code = 0x8002) {
        // The context is taken before its completion runs, because the response handler may start
        // the next request and then started.back() is a different one.
        IocbContext* c = started.back();
        c->response = c->iocb;
        // The status sits in the upper four bits of ownerStatus, so 3 means status 0 with only low
        // bits set. The error tests below shift their status left by four for the same reason.
        c->iocb->ownerStatus = 3;
        c->iocb->parameter = 0;
        std::memset(c->responseArea, 0, 16);
        c->responseArea[0] = 1;
        // The response code goes into bytes 8 and 9, high byte first: 0x8002 is an accept and
        // 0x8001 a reject.
        c->responseArea[8] = UCHAR(code >> 8);
        c->responseArea[9] = UCHAR(code);
        // The size equals the 16 header bytes just built, so the answer carries no payload after
        // the header.
        c->iocb->bde.sizeFlags = 16;
        c->completionRoutine(c, c->completionArgument);
    }
    // Set by SetUp for each test. The nodes belong to the discovery object, and the fixture does
    // not free them itself.
    FcDiscoveryObject* d = nullptr;
    FcNodeObject* ns = nullptr;
    FcNodeObject* ms = nullptr;
};

// ---- CT payloads ----

// The code that asks FcPortInitiateCT for a name-server step.
ULONG StepCode(ULONG step) {
    // The code handed to FcPortInitiateCT is not the step it produces, and the distance varies:
    // code 24 gives step 23, while code 27 gives step 28 and code 11 gives step 3. A new
    // name-server step needs its own entry here.
    switch (step) {
        case 3:
            return 11;
        case 32:
            return 31;
        case 23:
            return 24;
        case 28:
            return 27;
        case 30:
            return 29;
        case 34:
            return 33;
        case 36:
            return 35;
        case 38:
            return 37;
        // FDMI steps, 41 and up, do not come through here; the payload test derives their code
        // with FC_CT_FDMI_CODE instead.
        default:
            return 0;
    }
}

struct PayloadCase {
    const char* name;
    ULONG step;
    // Length of the whole request including the 16-byte CT header. RSNN_NN, for example, is 29: 16
    // for the header, 8 for the node name, 1 for the text length and 4 for "NODE".
    ULONG length;
    std::vector<std::pair<ULONG, std::vector<UCHAR>>> bytes;  // offset, expected bytes
};

class FcNameServerPayload : public FcNameServer,
                            public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(FcNameServerPayload, StepPayloadMatchesItsLayout) {
    const PayloadCase& k = GetParam();
    // Both symbolic names must be in place before the request is made, since the payload is built
    // during the call. Their lengths decide the expected sizes of the RSNN_NN and RSPN_ID cases.
    std::strcpy(d->shared.nodeSymbolicName, "NODE");
    std::strcpy(d->portSymbolicName, "PORT1");
    // Steps from 41 up are FDMI and go to the management server; the lower ones go to the name
    // server. The same limit picks the expected rpi below.
    ASSERT_TRUE(FcPortInitiateCT(k.step >= 41 ? ms : ns,
                                 k.step >= 41 ? FC_CT_FDMI_CODE(k.step) : StepCode(k.step)));
    ASSERT_EQ(started.size(), 1u);
    IocbContext* c = started[0];
    EXPECT_EQ(c->ioType, k.step);
    // Only the low 24 bits of sizeFlags hold the length; the upper byte carries flags and is
    // masked off.
    EXPECT_EQ(c->bdeList[0].sizeFlags & 0xFFFFFF, k.length);
    EXPECT_EQ(c->iocb->ulpCommand, 0xC2);
    EXPECT_EQ(c->iocb->ulpContext, k.step >= 41 ? 6 : 5);
    EXPECT_EQ(c->iocb->word5, 0x0220000Cu);
    EXPECT_EQ(c->iocb->timeout, 10);
    EXPECT_EQ(c->retryCount, 3);
    // Only the listed ranges are compared. A byte that no case lists can change without failing
    // this test, so new layout rules need an entry of their own.
    for (const auto& [offset, expected] : k.bytes)
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(c->requestArea[offset + i], expected[i]) << "byte " << offset + i;
}

// The first six bytes of a request, compared at offset 0. The management-server variant differs
// from this one only in bytes 4 and 5.
const std::vector<UCHAR> kNsHeader = {0x01, 0, 0, 0, 0xFC, 0x02};
const std::vector<UCHAR> kMsHeader = {0x01, 0, 0, 0, 0xFA, 0x10};
// The port's own ID 0x010100, widened to four bytes by a leading zero. The GID_FT case
// OwnIdLeftOut relies on the same ID.
const std::vector<UCHAR> kOwnId = {0x00, 0x01, 0x01, 0x00};
const std::vector<UCHAR> kWwnn = {0x20, 0, 0, 0, 0x5D, 0xA1, 0xB2, 0xC3};
const std::vector<UCHAR> kWwpn = {0x10, 0, 0, 0, 0x5D, 0xA1, 0xB2, 0xC3};

// Offsets count from the start of the CT header, so the body of each request begins at 16. RSPN_ID
// adds up to 26: 16 for the header, 4 for the port ID, 1 for the length byte and 5 for "PORT1".
// The symbolic names are sent with a length byte in front and no terminator.
INSTANTIATE_TEST_SUITE_P(
    Steps, FcNameServerPayload,
    ::testing::Values(
        PayloadCase{"GidFtFcp", 3, 20, {{0, kNsHeader}, {8, {0x01, 0x71, 0x04, 0x40}}, {19, {8}}}},
        PayloadCase{"GidFtNvme", 32, 20, {{8, {0x01, 0x71, 0x04, 0x40}}, {19, {0x28}}}},
        PayloadCase{"RftId",
                    23,
                    52,
                    {{0, kNsHeader}, {8, {0x02, 0x17, 0, 4}}, {16, kOwnId}, {22, {1}}, {26, {0}}}},
        PayloadCase{"RffIdFcp", 28, 24, {{8, {0x02, 0x1F, 0, 4}}, {16, kOwnId}, {22, {2, 0x08}}}},
        PayloadCase{"RffIdNvme", 30, 24, {{8, {0x02, 0x1F, 0, 4}}, {22, {2, 0x28}}}},
        PayloadCase{"RnnId", 34, 28, {{8, {0x02, 0x13, 0, 4}}, {16, kOwnId}, {20, kWwnn}}},
        PayloadCase{"RsnnNn",
                    36,
                    29,
                    {{8, {0x02, 0x39, 0, 4}}, {16, kWwnn}, {24, {4, 'N', 'O', 'D', 'E'}}}},
        PayloadCase{"RspnId",
                    38,
                    26,
                    {{8, {0x02, 0x18, 0, 4}}, {16, kOwnId}, {20, {5, 'P', 'O', 'R', 'T', '1'}}}},
        PayloadCase{"Dhba", 41, 24, {{0, kMsHeader}, {8, {0x03, 0x00, 0, 4}}, {16, kWwpn}}},
        PayloadCase{"Dprt", 43, 24, {{0, kMsHeader}, {8, {0x03, 0x10, 0, 4}}, {16, kWwpn}}}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

TEST_F(FcNameServer, ActivatedTargetModeRegistersInitiatorAndTargetFeatures) {
    d->shared.activateTargetMode = 1;
    FcPortInitiateCT(ns, 27);
    // Byte 22 of RFF_ID is 2 in the plain RffIdFcp case above; activated target mode adds the
    // lowest bit and makes it 3.
    EXPECT_EQ(started.back()->requestArea[22], 3);
}

// A TRUE result does not prove that a request went out. Both calls leave the ring empty, but the
// missing login returns FALSE and the unknown code returns TRUE, so a caller that waits for a
// completion cannot go by the result alone.
TEST_F(FcNameServer, NoCtIsSentBeforeTheFabricLogin) {
    d->shared.fabricLoggedIn = 0;
    EXPECT_FALSE(FcPortInitiateCT(ns, 11));
    EXPECT_TRUE(started.empty());
    d->shared.fabricLoggedIn = 1;
    EXPECT_TRUE(FcPortInitiateCT(ns, 99));  // unknown code: nothing sent, not an error
    EXPECT_TRUE(started.empty());
}

// ---- the GID_FT answer ----

struct GidFtCase {
    const char* name;
    std::vector<UCHAR> answer;
    // Passed to the handler apart from the size of the answer, so a case can claim fewer bytes
    // than it holds: ShorterThan17 has 20 bytes but reports 16.
    ULONG length;
    bool result;
    // The DIDs expected in the login sequence, in the order of the answer. The test compares the
    // order as well as the content.
    std::vector<ULONG> dids;
};

class FcGidFt : public FcNameServer, public ::testing::WithParamInterface<GidFtCase> {};

// Builds a GID_FT answer: a 16-byte header, then each entry as four bytes, high byte first. The
// low 24 bits of an entry are the DID and the top bit marks the last one, so 0x80010300 becomes 80
// 01 03 00 and ends the list with DID 0x010300.
std::vector<UCHAR> Answer(std::initializer_list<ULONG> entries, USHORT code = 0x8002) {
    std::vector<UCHAR> a(16, 0);
    a[0] = 1;
    a[8] = UCHAR(code >> 8);
    a[9] = UCHAR(code);
    for (ULONG e : entries)
        for (int i = 3; i >= 0; --i)
            a.push_back(UCHAR(e >> (8 * i)));
    return a;
}

TEST_P(FcGidFt, AnswerFillsTheLoginSequence) {
    const GidFtCase& k = GetParam();
    EXPECT_EQ(bool(FcPortHandleNameServerResponse(d, k.answer.data(), k.length, FALSE)), k.result);
    std::vector<ULONG> dids;
    // The entries are masked to 24 bits, so whatever the handler keeps in the top byte of a login
    // sequence entry is not checked here.
    for (ULONG i = 0; i < d->LoginSequenceRefCount; ++i)
        dids.push_back(d->loginSequence[i] & 0xFFFFFF);
    EXPECT_EQ(dids, k.dids);
}

// A zero DID is skipped and does not end the list, whereas the last-entry mark does: in
// StopsAtTheLastEntry the length of 24 covers a second entry, yet 0x010300 is not taken. Sixteen
// bytes are a header without room for an entry and count as a failure, as does a reject code even
// with a well-formed entry behind it.
INSTANTIATE_TEST_SUITE_P(
    Answers, FcGidFt,
    ::testing::Values(
        GidFtCase{"TwoEntriesLastMarked",
                  Answer({0x00010200, 0x80010300}),
                  24,
                  true,
                  {0x010200, 0x010300}},
        GidFtCase{"FirstDidZero", Answer({0x00000000, 0x80010300}), 24, true, {0x010300}},
        GidFtCase{"ShorterThan17", Answer({0x80010200}), 16, false, {}},
        GidFtCase{"StopsAtTheLastEntry", Answer({0x80010200, 0x00010300}), 24, true, {0x010200}},
        GidFtCase{"Rejected", Answer({0x80010200}, 0x8001), 20, false, {}},
        GidFtCase{"OwnIdLeftOut", Answer({0x00010100, 0x80010400}), 24, true, {0x010400}}),
    [](const ::testing::TestParamInfo<GidFtCase>& info) { return std::string(info.param.name); });

TEST_F(FcNameServer, FullBufferWithoutTheLastEntryIsUsedAndTraced) {
    std::vector<UCHAR> a = Answer({});
    // Fills the buffer to 4352 bytes: 16 for the header and 1,084 entries of four bytes. The DIDs
    // run from 0x020000 to 0x02043B, so the top bit is never set and none of them equals the
    // port's own ID.
    for (ULONG i = 0; a.size() < 4352; ++i)
        for (int b = 3; b >= 0; --b)
            a.push_back(UCHAR((0x020000 + i) >> (8 * b)));
    EXPECT_TRUE(FcPortHandleNameServerResponse(d, a.data(), 4352, FALSE));
    // The sequence holds at most maxNodeObjects entries. The surplus is refused and traced, and
    // the call still succeeds with those that fitted.
    EXPECT_EQ(d->LoginSequenceRefCount, baseDiscovery()->maxNodeObjects);  // 1,084 offered
    EXPECT_TRUE(CommonRing().contains("without the last entry"));
    EXPECT_TRUE(CommonRing().contains("Dids refused: login sequence full"));
}

TEST_F(FcNameServer, NodeUnderValidationIsNotAddedAgain) {
    UCHAR n[8], p[8];
    FcNodeObject* node =
        FcPortCreateNodeObject(d, 0x010200, Wwn(n, 0x2000000000000002), Wwn(p, 0x2100000000000002));
    // The Adisc bit marks the node as being validated. Its DID is offered in the answer below but
    // must not enter the login sequence, which leaves 0x010300 as the only entry.
    node->Adisc = 1;
    std::vector<UCHAR> a = Answer({0x00010200, 0x80010300});
    EXPECT_TRUE(FcPortHandleNameServerResponse(d, a.data(), 24, FALSE));
    EXPECT_EQ(d->LoginSequenceRefCount, 1);
    EXPECT_EQ(d->loginSequence[0] & 0xFFFFFF, 0x010300u);
}

// ---- the step after each answer ----

struct NextCase {
    const char* name;
    ULONG step;
    // Settings copied into the discovery object and the port before the step is issued, since the
    // choice of the next step depends on them.
    UCHAR enableFdmi, keenSan, fcoe;
    ULONG next;  // the step requested next; 0 none
};

class FcNextStep : public FcNameServer, public ::testing::WithParamInterface<NextCase> {};

TEST_P(FcNextStep, AcceptedAnswerAsksForTheNextStep) {
    const NextCase& k = GetParam();
    d->shared.enableFdmi = k.enableFdmi;
    d->shared.enableKeenSan = k.keenSan;
    port()->fcoe = k.fcoe;
    // FcPortIssueSnsDiscovery takes the step itself, unlike FcPortInitiateCT, which takes a code
    // for it.
    FcPortIssueSnsDiscovery(d, k.step, k.step >= 41 ? ms : ns);
    ASSERT_EQ(started.size(), 1u);
    // Read while the first request is still out, so its context is already missing from the count.
    // With a next step the count must come back to this value, and without one it must be one
    // higher; a lower figure means a leaked context.
    USHORT free = ring(FC_ELS_RING)->freeCount;
    Accept();
    // Without a second request LastStep would still name the step just answered, so the size check
    // turns that case into 0.
    EXPECT_EQ(started.size() > 1 ? LastStep() : 0u, k.next);
    // The answered request went back; the next one holds a context of its own.
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, free + 1 - (started.size() > 1 ? 1 : 0));
}

// After DPRT, enableFdmi 2 leads to the FDMI-2 RHBA, step 45. Keen SAN leads there as well with
// enableFdmi 1, but only on FC: with fcoe set the same settings give step 42. After step 45 the
// port type matters again, with 47 on FC and 49 on FCoE.
INSTANTIATE_TEST_SUITE_P(Table, FcNextStep,
                         ::testing::Values(NextCase{"RftIdThenRffId", 23, 0, 0, 0, 28},
                                           NextCase{"RffIdWithoutNvmeThenRnnId", 28, 0, 0, 0, 34},
                                           NextCase{"NvmeRffIdThenRnnId", 30, 0, 0, 0, 34},
                                           NextCase{"RnnIdThenRsnnNn", 34, 0, 0, 0, 36},
                                           NextCase{"RsnnNnThenRspnId", 36, 0, 0, 0, 38},
                                           NextCase{"DhbaThenDprt", 41, 1, 0, 0, 43},
                                           NextCase{"DprtFdmi1ThenRhba1", 43, 1, 0, 0, 42},
                                           NextCase{"DprtFdmi2ThenRhba2", 43, 2, 0, 0, 45},
                                           NextCase{"DprtKeenSanOnFcThenRhba2", 43, 1, 1, 0, 45},
                                           NextCase{"DprtKeenSanOnFcoeThenRhba1", 43, 1, 1, 1, 42},
                                           NextCase{"Rhba1ThenRpa1", 42, 1, 0, 0, 44},
                                           NextCase{"Rhba2KeenSanOnFcThenKeenRpa", 45, 2, 1, 0, 47},
                                           NextCase{"Rhba2OnFcoeThenRpa2", 45, 2, 1, 1, 49},
                                           NextCase{"Rpa2EndsTheSequence", 49, 2, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<NextCase>& info) {
                             return std::string(info.param.name);
                         });

// A name-server request the adapter ends with an error is queued for a retry one tick on and
// sent again by the timed retry after that tick, not at once.
TEST_F(FcNameServer, AFailedRequestIsRetriedAfterItsDueTick) {
    // The start tick fixes the due time: a failure at tick 50 is due at 51, and the retry goes out
    // only once the tick count is past that, at 52.
    d->tickCount = 50;
    FcPortIssueSnsDiscovery(d, 23, ns);
    ASSERT_EQ(started.size(), 1u);
    IocbContext* c = started.back();
    USHORT retries = c->retryCount;
    ASSERT_GT(retries, 0);
    c->response = c->iocb;
    c->iocb->ownerStatus = 3 << 4;  // local reject
    c->iocb->parameter = 0x11;
    c->completionRoutine(c, c->completionArgument);
    ASSERT_FALSE(IsListEmpty(&d->timedRetries)) << "no retry queued";
    // A queued retry uses up one of the request's retries at the time of the failure, not when it
    // is sent again.
    EXPECT_EQ(c->retryCount, retries - 1);
    d->tickCount = 51;
    FcPortTimedRetry(d);
    EXPECT_EQ(started.size(), 1u);  // due at 51: not yet
    d->tickCount = 52;
    FcPortTimedRetry(d);
    EXPECT_EQ(started.size(), 2u);
    // The retry sends the same context again, so its remaining retry count goes along with it.
    EXPECT_EQ(started.back(), c);
    EXPECT_TRUE(IsListEmpty(&d->timedRetries));
}

// A CT request that ends with an error status, parameter low byte 1 and a residual is an overrun
// taken as success: RFT_ID's accept leads to RFF_ID (FCP). Without the residual or with another
// parameter it is a failure, queued for retry, and no next step is issued.
TEST_F(FcNameServer, AnOverrunWithAResidualIsASuccessAndTheNextStepIsIssued) {
    // Only the low byte of the parameter counts: 0x201 ends in 1 and passes, while 0x100 ends in 0
    // and fails. Two different error statuses, 3 and 1, appear among the successes, so the status
    // value is not what decides.
    struct Case {
        UCHAR status;
        ULONG parameter;
        ULONG residual;
        bool success;
    } cases[] = {
        {3, 0x01, 0x40, true},  {1, 0x201, 1, true},     {3, 0x01, 0, false},
        {3, 0x02, 0x40, false}, {3, 0x100, 0x40, false},
    };
    // Counts matching trace records. The ring keeps the records of earlier cases, so each case
    // compares the difference from its own starting count.
    auto Overruns = [this] {
        size_t n = 0;
        for (const std::string& r : CommonRing().records())
            n += r.find("FcPortCtResponseHandler: Overrun condition: residual: ") !=
                 std::string::npos;
        return n;
    };
    for (const Case& k : cases) {
        started.clear();
        // A failed case leaves its request on the retry list. Resetting the head drops it, so that
        // the checks on an empty list below speak for the current case only.
        InitializeListHead(&d->timedRetries);
        size_t overrunsBefore = Overruns();
        FcPortIssueSnsDiscovery(d, 23, ns);
        ASSERT_EQ(started.size(), 1u);
        IocbContext* c = started.back();
        c->response = c->iocb;
        c->iocb->ownerStatus = UCHAR(k.status << 4);
        c->iocb->parameter = k.parameter;
        std::memset(c->responseArea, 0, 16);
        // Each case gets the same accept header, so only status, parameter and residual can make
        // the outcome differ.
        c->responseArea[0] = 1;
        c->responseArea[8] = 0x80;
        c->responseArea[9] = 0x02;
        // For a request that ended with an error this field holds the residual, not a received
        // length as in Accept.
        c->iocb->bde.sizeFlags = k.residual;
        c->completionRoutine(c, c->completionArgument);
        SCOPED_TRACE(::testing::Message()
                     << int(k.status) << ":" << k.parameter << ":" << k.residual);
        EXPECT_EQ(Overruns() - overrunsBefore, k.success ? 1u : 0u);
        if (k.success) {
            EXPECT_EQ(LastStep(), 28u);
            EXPECT_TRUE(IsListEmpty(&d->timedRetries));
        } else {
            EXPECT_EQ(started.size(), 1u);
            EXPECT_FALSE(IsListEmpty(&d->timedRetries));
        }
    }
}

TEST_F(FcNameServer, RspnIdAnswerSendsScrToTheFabricController) {
    FcPortIssueSnsDiscovery(d, 38, ns);
    Accept();
    ASSERT_EQ(started.size(), 2u);
    IocbContext* scr = started.back();
    const UCHAR expected[8] = {0x62, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(std::memcmp(scr->requestArea, expected, 8), 0);
    // The low 24 bits of word5 are the destination DID, here 0xFFFFFD, the fabric controller. The
    // request is therefore addressed by DID and not to the name-server node that was just
    // answered.
    EXPECT_EQ(scr->iocb->word5 & 0xFFFFFF, 0xFFFFFDu);
    EXPECT_EQ(scr->retryCount, 2);
}

TEST_F(FcNameServer, RegisteredAfterFdmi2AndKeenSanPortAttributes) {
    d->shared.enableFdmi = 2;
    FcPortIssueSnsDiscovery(d, 49, ms);
    Accept();
    // The two results live in different objects: fdmiRegistered in this port's discovery object,
    // rprtLevel in the base discovery object.
    EXPECT_EQ(d->shared.fdmiRegistered, 1);
    EXPECT_EQ(baseDiscovery()->shared.rprtLevel, 2);
}

// FDMI answers that shorten the sequence: a rejected RHBA FDMI-2 falls back to FDMI-1, a
// rejected Keen SAN RPA to the plain FDMI-2 one.
TEST_F(FcNameServer, RejectedFdmi2StepsFallBack) {
    struct Case {
        ULONG step;
        ULONG next;
    };
    for (Case k : {Case{45, 42}, Case{47, 49}}) {
        started.clear();
        FcPortIssueSnsDiscovery(d, k.step, ms);
        // A reject must lead directly to the fallback step. The size check below would also pass
        // for a repeat of the same step, so LastStep is what proves the fallback.
        Accept(0x8001);
        ASSERT_EQ(started.size(), 2u) << k.step;
        EXPECT_EQ(LastStep(), k.next) << k.step;
    }
}

TEST_F(FcNameServer, Rhba1PayloadListsTheFdmi1AttributesWithinTheRequestArea) {
    FcPortIssueSnsDiscovery(d, 42, ms);
    IocbContext* c = started.back();
    const UCHAR* p = c->requestArea;
    ULONG length = c->bdeList[0].sizeFlags & 0xFFFFFF;
    ASSERT_LE(length, 340u);
    EXPECT_EQ(p[8], 0x02);
    EXPECT_EQ(p[9], 0x00);
    // The body starts with the 8-byte HBA identifier at 16, followed by a 4-byte port count at 24
    // and the 8-byte port name at 28. The attribute count is then at 36 and the first attribute at
    // 40.
    EXPECT_EQ(std::memcmp(p + 16, p + 28, 8), 0);  // HBA identifier = the registered port
    EXPECT_EQ(p[27], 1);                           // one port
    // Walk the attributes: the count matches, types ascend within FDMI-1, lengths pad to 4.
    ULONG count = ULONG(p[36]) << 24 | p[37] << 16 | p[38] << 8 | p[39];
    ULONG at = 40, seen = 0;
    std::vector<USHORT> types;
    // Each attribute starts with a 2-byte type and a 2-byte length, and the length includes these
    // four bytes, so adding it leads straight to the next attribute. The loop condition keeps the
    // header read inside the payload.
    while (at + 4 <= length) {
        USHORT type = USHORT(p[at] << 8 | p[at + 1]);
        USHORT len = USHORT(p[at + 2] << 8 | p[at + 3]);
        ASSERT_EQ(len % 4, 0);
        types.push_back(type);
        at += len;
        ++seen;
    }
    // Ending exactly at the length shows that no attribute runs past the payload and that no bytes
    // are left over behind the last one.
    EXPECT_EQ(at, length);
    EXPECT_EQ(seen, count);
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0], 0x0001);
    EXPECT_EQ(types[1], 0x0002);
    // The first attribute takes 12 bytes, 4 of header and 8 of name, so the second starts at 52
    // and its text at 56. The string is read up to a NUL, which the padding has to supply.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 40 + 12 + 4)), "Corvane Corporation");
    for (USHORT t : types)
        EXPECT_LE(t, 0x000B);
}

// The OS Name and Version attribute (0x000A) of RHBA: the system's name by version and kind,
// with " for x64" after it for a workstation or version 6.0 and never after "Unknown".
TEST_F(FcNameServer, RhbaOsNameAttributeNamesTheSystemAndMarksX64WhereTheNameDoesNotTellIt) {
    const struct {
        ULONG major, minor;
        BOOLEAN server;
        const char* text;
    } kCases[] = {
        {10, 0, TRUE, "Windows 2016"},
        {10, 0, FALSE, "Windows 10 for x64"},
        {6, 0, TRUE, "Windows 2008 for x64"},
        {6, 0, FALSE, "Windows Vista for x64"},
        {6, 1, TRUE, "Windows 2008 R2"},
        {6, 3, FALSE, "Windows 8.1 for x64"},
        {5, 2, FALSE, "Unknown"},
        {6, 9, TRUE, "Unknown"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.text);
        adapter()->osMajor = k.major;
        adapter()->osMinor = k.minor;
        adapter()->osIsServer = k.server;
        // The payload is built straight into a local buffer, so this test needs no request, ring
        // entry or answer.
        UCHAR p[512];
        ULONG length = FcPortBuildFdmiPayload(d, 42, p, sizeof(p));
        // Stays empty when the attribute is missing, which then fails the comparison after the
        // loop.
        std::string found;
        for (ULONG at = 40; at + 4 <= length;) {
            USHORT type = USHORT(p[at] << 8 | p[at + 1]);
            USHORT len = USHORT(p[at + 2] << 8 | p[at + 3]);
            if (type == 0x000A) {
                found.assign(reinterpret_cast<const char*>(p + at + 4));
                // The text is padded to a multiple of four with at least one NUL. "Windows 2016"
                // has 12 characters, so it takes 16 bytes and the attribute 20; "Unknown" has 7,
                // takes 8 and gives 12.
                EXPECT_EQ(len, 4 + (found.size() + 4) / 4 * 4);
            }
            at += len;
        }
        EXPECT_EQ(found, k.text);
    }
}

TEST(FcFdmiValues, OptionRomVersionAndCurrentSpeed) {
    CHAR text[16];
    // The first byte gives the two version numbers, one per four bits. The second splits into two
    // bits for a digit, two for a letter and four for a number: 0x27 and 0x52 give 2.7, then 1, A
    // and 2. In the third case letter bits of 0 give N, followed by 12.
    FcPortFormatRomVersion(0x27, 0x52, text);
    EXPECT_STREQ(text, "2.71A2");
    FcPortFormatRomVersion(0xAB, 0xF0, text);  // 10.11, d 3, letter X with n 0: left out
    EXPECT_STREQ(text, "10.113");
    FcPortFormatRomVersion(0x10, 0x0C, text);
    EXPECT_STREQ(text, "1.00N12");
    EXPECT_EQ(FcPortCurrentSpeedBits(16, FALSE), 0x20u);
    EXPECT_EQ(FcPortCurrentSpeedBits(10, FALSE), 0x4u);
    // The flag selects another set of speeds: 16 has bit 0x20 with FALSE but gives 0x8000 with
    // TRUE, the same value that speed 3 gets with FALSE.
    EXPECT_EQ(FcPortCurrentSpeedBits(25, TRUE), 0x20000u);
    EXPECT_EQ(FcPortCurrentSpeedBits(3, FALSE), 0x8000u);
    EXPECT_EQ(FcPortCurrentSpeedBits(16, TRUE), 0x8000u);
}

}  // namespace
}  // namespace crv::testing
