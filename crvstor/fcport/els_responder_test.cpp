// The unsolicited ELS responder on a DHI-2/3 port with a recording entry 14 and receive ring:
// each ELS code a remote port sends, in the object states that tell its answers apart, with the
// answer checked byte for byte; held and crossed FLOGIs; the passive side of point-to-point; the
// service parameters READ_SPARM writes into the answer to a received login, and its bounded
// retry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

using Bytes = std::vector<UCHAR>;

constexpr ULONG kOwnId = 0x010100;
constexpr ULONG kRemote = 0x010200;
constexpr uint64_t kRemoteWwpn = 0x2100000000000002ull;
constexpr uint64_t kRemoteWwnn = 0x2000000000000002ull;
constexpr uint64_t kOwnWwpn = 0x100000005DA1B2C3ull;
constexpr uint64_t kOwnWwnn = 0x200000005DA1B2C3ull;
constexpr USHORT kExchange = 0x1234;

Bytes Be64(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i)
        b[i] = UCHAR(v >> (56 - 8 * i));
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Zeros(size_t n) {
    return Bytes(n, 0);
}
const Bytes kLsAccWord = {0x02, 0, 0, 0};
Bytes LsRjt(UCHAR reason, UCHAR explanation) {
    return {0x01, 0, 0, 0, 0, reason, explanation, 0};
}

class FcElsResponder : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        d = FabricDiscovery0();
        ASSERT_NE(d, nullptr);
        BaseDiscoveryObject* b = baseDiscovery();
        b->bound = 1;
        b->shared.linkUp = 1;
        b->shared.fabricLoggedIn = 1;
        b->shared.nPortId = kOwnId;
        d->shared.state = FC_DISCOVERY_LOCKED;
        d->ContinuePending = 0;
        UCHAR n[8];
        std::memcpy(b->shared.wwpn, Wwn(n, kOwnWwpn), 8);
        std::memcpy(b->shared.wwnn, Wwn(n, kOwnWwnn), 8);
        std::memcpy(d->shared.wwpn, b->shared.wwpn, 8);
        std::memcpy(d->shared.wwnn, b->shared.wwnn, 8);
        std::memcpy(base()->f.wwpn, b->shared.wwpn, 8);
        std::memcpy(base()->f.wwnn, b->shared.wwnn, 8);
        port()->raTov = 10000;
        port()->edTov = 2000;
        started.clear();
    }

    // A received request as the ring completes it: the 0xFF preset, then the payload.
    IocbContext* Arrive(ULONG sId, const Bytes& payload, UCHAR pu = 0, ULONG word4 = 0) {
        IocbContext* c = nullptr;
        EXPECT_EQ(DhiCommonAllocIocbContext(ring(1), nullptr, nullptr, &c), 0);
        if (c == nullptr)
            return nullptr;
        std::memset(c->requestArea, 0, 340);
        c->requestArea[0] = 0xFF;
        if (!payload.empty())
            std::memcpy(c->requestArea, payload.data(), payload.size());
        c->payloadLength = ULONG(payload.size());
        // DHI-4 translates the received entry into the context's own image; a DHI-2/3 ring
        // hands over its response entry, valid during the completion only, while the own
        // image still holds the receive-buffer post.
        DhiIocb* received = ringEntries_ ? &ringEntry_ : c->iocb;
        std::memset(c->iocb, 0, sizeof(DhiIocb));
        std::memset(&ringEntry_, 0, sizeof(DhiIocb));
        if (ringEntries_) {
            c->iocb->ulpCommand = 0xC6;
            c->iocb->word3 = c->ioTag;
        }
        received->word5 = sId;
        received->parameter = word4;
        received->ulpContext = kExchange;
        received->classFlags = UCHAR(DHI_IOCB_CLASS_3 | (pu << 4));
        c->response = ringEntries_ ? &ringEntry_ : nullptr;
        c->completionRoutine = FcPortElsReceiveHandler;
        c->completionArgument = baseDiscovery();
        return c;
    }
    IocbContext* Receive(ULONG sId, const Bytes& payload, UCHAR pu = 0, ULONG word4 = 0) {
        IocbContext* c = Arrive(sId, payload, pu, word4);
        if (c != nullptr)
            FcPortElsReceiveHandler(c, baseDiscovery());
        if (ringEntries_)
            std::memset(&ringEntry_, 0xEE, sizeof(DhiIocb));  // the ring slot holds another entry
        return c;
    }
    // The answer sent on the received exchange: its payload as the buffer list names it.
    Bytes Answer(IocbContext* c) {
        if (started.empty() || started.back() != c)
            return {};
        EXPECT_EQ(c->iocb->ulpCommand, 0x95);
        EXPECT_EQ(c->iocb->ioTag, c->ioTag);  // the adapter's answer names the context by it
        EXPECT_EQ(c->iocb->ulpContext, kExchange);
        EXPECT_EQ(c->iocb->classFlags & 7, DHI_IOCB_CLASS_3);
        EXPECT_EQ(DhiBdeGetFlags(&c->iocb->bde), DHI_BDE_LIST);
        EXPECT_EQ(DhiBdeGetSize(&c->iocb->bde), 12u);
        ULONG size = DhiBdeGetSize(&c->bdeList[0]);
        return Bytes(c->responseArea, c->responseArea + size);
    }
    bool Unanswered(IocbContext* c) {
        return std::find(started.begin(), started.end(), c) == started.end();
    }
    // The last mailbox command, completed with Status after the adapter wrote Sparms at the
    // buffer it names.
    void CompleteMbx(USHORT status, const Bytes& sparms = {}) {
        ASSERT_FALSE(issued.empty());
        MbxContext* m = issued.back();
        issued.pop_back();
        if (!sparms.empty()) {
            auto* owner = static_cast<IocbContext*>(m->owner);
            std::memcpy(owner->responseArea + 4, sparms.data(), sparms.size());
        }
        m->request.image.header.status = status;
        m->completionRoutine(m, &m->request);
    }
    FcNodeObject* LoggedInNode(ULONG did = kRemote) {
        UCHAR p[8], n[8];
        FcNodeObject* node =
            FcPortCreateNodeObject(d, did, Wwn(n, kRemoteWwnn), Wwn(p, kRemoteWwpn));
        EXPECT_NE(node, nullptr);
        if (node != nullptr) {
            node->PortLogin = 1;
            node->ProcessLogin = 1;
            node->rpi = 7;
        }
        return node;
    }
    // 112 bytes of service parameters as READ_SPARM returns them, with every field the answer
    // must clear set.
    static Bytes ReadSparmData() {
        Bytes s(112, 0xAA);
        return s;
    }
    static Bytes Plogi(uint64_t wwpn, uint64_t wwnn, UCHAR code = 0x03) {
        Bytes p(116, 0);
        p[0] = code;
        p[4] = 0x20;
        Bytes a = Be64(wwpn), b = Be64(wwnn);
        std::copy(a.begin(), a.end(), p.begin() + 20);
        std::copy(b.begin(), b.end(), p.begin() + 28);
        return p;
    }
    size_t Count(const std::string& text) {
        size_t n = 0;
        for (const std::string& r : CommonRing().records())
            n += r.find(text) != std::string::npos;
        return n;
    }

    FcDiscoveryObject* d = nullptr;
    bool ringEntries_ = false;  // requests arrive as a DHI-2/3 ring hands them over
    DhiIocb ringEntry_ = {};
};

// ---- answers that need no node ----

struct SimpleCase {
    const char* name;
    Bytes request;
    Bytes answer;  // empty: no answer at all
};

TEST_F(FcElsResponder, CodesWithoutStateAreAnsweredAsTheTableSays) {
    const SimpleCase cases[] = {
        {"RTV", {0x0E, 0, 0, 0}, {0x02, 0, 0, 0, 0, 0, 0x27, 0x10, 0, 0, 0x07, 0xD0, 0, 0, 0, 0}},
        {"REC", Cat({{0x13, 0, 0, 0}, Zeros(12)}), LsRjt(0x09, 0x17)},
        {"RLS on DHI-2/3", Cat({{0x0F, 0, 0, 0}, Zeros(4)}), LsRjt(0x0B, 0)},
        {"ECHO on DHI-2/3", Cat({{0x10, 0, 0, 0}, Zeros(28)}), LsRjt(0x0B, 0)},
        {"RDP on DHI-2/3", Cat({{0x18, 0, 0, 0}, Zeros(16)}), LsRjt(0x09, 0x2C)},
        {"BEACON on DHI-2/3", Cat({{0x81, 0, 0, 0}, {1, 0, 0, 0}, Zeros(4)}), LsRjt(0x0B, 0)},
        {"unknown code", {0x77, 0, 0, 0}, LsRjt(0x0B, 0)},
        {"ESTC", {0x0C, 0, 0, 0}, {}},
        {"TEST", {0x11, 0, 0, 0}, {}},
        {"FAN off a public loop", Cat({{0x60, 0, 0, 0}, Zeros(20)}), {}},
        {"RPL with an entry", Cat({{0x57, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}),
         Cat({{0x02, 0, 0, 28},
              {0, 0, 0, 1},
              {0, 0, 0, 0},
              {0, 0, 0, 0},
              {0, 0x01, 0x01, 0x00},
              Be64(kOwnWwpn)})},
        {"RPL from index 1", Cat({{0x57, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}),
         Cat({{0x02, 0, 0, 12}, {0, 0, 0, 0}, {0, 0, 0, 1}, Zeros(16)})},
        {"RPL smaller than an entry", Cat({{0x57, 0, 0, 0}, {0, 0, 0, 5}, {0, 0, 0, 0}}),
         Cat({{0x02, 0, 0, 12}, {0, 0, 0, 0}, {0, 0, 0, 0}, Zeros(16)})},
        {"RNID", Cat({{0x78, 0, 0, 0}, {0xDF, 0, 0, 0}}),
         Cat({kLsAccWord,
              {0xDF, 0x10, 0, 0x34},
              Be64(kOwnWwpn),
              Be64(kOwnWwnn),
              Be64(kOwnWwpn),
              Zeros(8),
              {0, 0, 0, 0x0A},
              Zeros(4),
              {0, 0, 0, 1},
              Zeros(24)})},
        {"RSCN", {0x61, 0x04, 0x00, 0x08, 0x00, 0x01, 0x03, 0x00}, kLsAccWord},
        {"RSCN without pages", {0x61, 0x04, 0x00, 0x04}, kLsAccWord},
        {"RLIR", Cat({{0x79, 0, 0, 0}, {0x00, 0x00, 0x00, 0x08}, Zeros(8)}), kLsAccWord},
    };
    for (const SimpleCase& k : cases) {
        started.clear();
        IocbContext* c = Receive(kRemote, k.request);
        ASSERT_NE(c, nullptr) << k.name;
        if (k.answer.empty()) {
            EXPECT_TRUE(Unanswered(c)) << k.name;
        } else {
            EXPECT_EQ(Answer(c), k.answer) << k.name;
            c->completionRoutine(c, c->completionArgument);  // the exchange ends
        }
    }
}

// RNFT: the maximum response length and the first index decide which of the two FC-4 types
// (08 and 20) are listed.
TEST_F(FcElsResponder, RnftListsTheTypesTheLengthAllows) {
    struct Case {
        USHORT maximum;
        UCHAR index;
        Bytes listed;
    };
    const Case cases[] = {
        {16, 0, {0x08, 0x20}}, {12, 0, {0x08}}, {0, 0, {0x08, 0x20}}, {8, 0, {}}, {1, 0, {}},
        {16, 1, {0x20}},       {12, 1, {0x20}}, {16, 2, {}},
    };
    for (const Case& k : cases) {
        started.clear();
        IocbContext* c =
            Receive(kRemote, {0x63, 0, UCHAR(k.maximum >> 8), UCHAR(k.maximum), 0, 0, 0, k.index});
        Bytes expected = {0x02, 0, 0, 0, 0, 0x02, 0, k.index};
        for (UCHAR t : k.listed)
            expected.insert(expected.end(), {t, 0, 0, 0});
        expected.resize(12 + 4 * k.listed.size(), 0);
        EXPECT_EQ(Answer(c), expected) << "maximum " << k.maximum << " index " << int(k.index);
        c->completionRoutine(c, c->completionArgument);
    }
}

// The pages of an RSCN come from the smaller of its payload length and what was received, at
// most 32; each RSCN is accepted with the bare ACC word.
TEST_F(FcElsResponder, RscnPagesAreBoundedByWhatWasReceived) {
    struct Case {
        USHORT lengthField;
        size_t received;
        const char* indicated;  // the page count the RSCN handling is given
    };
    const Case cases[] = {
        {0x000C, 12, "FcPortIndicateRscn: ELS_RSCN command indicated: word count: 2..."},
        {0x000C, 8, "FcPortIndicateRscn: ELS_RSCN command indicated: word count: 1..."},
        // 84 pages received: every one of them
        {0xFFFF, 340, "FcPortIndicateRscn: ELS_RSCN command indicated: word count: 84..."},
    };
    for (const Case& k : cases) {
        started.clear();
        d->fullRediscovery = 0;
        d->rscnPending = 0;  // each case finds the object idle
        Bytes rscn(k.received, 0);
        rscn[0] = 0x61;
        rscn[1] = 0x04;
        rscn[2] = UCHAR(k.lengthField >> 8);
        rscn[3] = UCHAR(k.lengthField);
        size_t before = Count(k.indicated);
        IocbContext* c = Receive(kRemote, rscn);
        EXPECT_EQ(Answer(c), kLsAccWord) << k.received;
        EXPECT_EQ(Count(k.indicated), before + 1) << k.indicated;
        c->completionRoutine(c, c->completionArgument);
    }
}

// A buffer the adapter never wrote still holds its preset: it is dropped without LS_RJT and a
// new receive buffer takes its place.
TEST_F(FcElsResponder, EmptyBufferIsDiscardedWithoutReject) {
    IocbContext* c = Receive(kRemote, {});
    EXPECT_TRUE(Unanswered(c));
    EXPECT_EQ(Count("FcPortElsReceiveHandler: Empty command: PayloadLength: 0"), 1u);
    EXPECT_EQ(Count("FcPortRejectElsCommand:"), 0u);
    EXPECT_EQ(refusedReceives, 1) << "a new receive buffer is posted";
}

TEST_F(FcElsResponder, LinkDownAndUnboundRequestsAreDiscarded) {
    baseDiscovery()->shared.linkUp = 0;
    IocbContext* c = Receive(kRemote, {0x0E, 0, 0, 0});
    EXPECT_TRUE(Unanswered(c));
    EXPECT_EQ(Count("in LinkDown state: code: E"), 1u);
    baseDiscovery()->shared.linkUp = 1;
    baseDiscovery()->bound = 0;
    c = Receive(kRemote, {0x0E, 0, 0, 0});
    EXPECT_TRUE(Unanswered(c));
    EXPECT_EQ(Count("in unbound state: code: E"), 1u);
}

// ---- LOGO ----

TEST_F(FcElsResponder, LogoFromALoggedInNodeUnregistersItAfterTheAccept) {
    FcNodeObject* node = LoggedInNode();
    issued.clear();
    IocbContext* c =
        Receive(kRemote, Cat({{0x05, 0, 0, 0}, {0, 0x01, 0x02, 0x00}, Be64(kRemoteWwpn)}));
    EXPECT_EQ(Answer(c), kLsAccWord);
    EXPECT_EQ(node->PortLogin, 0);
    EXPECT_EQ(node->openXri, FC_XRI_NONE);
    EXPECT_TRUE(issued.empty()) << "nothing is unregistered before the ACC is out";
    c->completionRoutine(c, c->completionArgument);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued.back()->request.image.header.command, 0x14);  // UNREG_LOGIN
    EXPECT_EQ(issued.back()->requestType, 35u);                    // UNREG_ONE_PLOGI
    EXPECT_EQ(node->RpiReserved, 1);
}

// A LOGO naming another port (a previous owner of the address) is accepted but leaves the
// node that holds the address now logged in.
TEST_F(FcElsResponder, LogoWithAForeignPortNameLeavesTheNodeLoggedIn) {
    FcNodeObject* node = LoggedInNode();
    issued.clear();
    IocbContext* c = Receive(
        kRemote, Cat({{0x05, 0, 0, 0}, {0, 0x01, 0x02, 0x00}, Be64(0x21000000000000FFull)}));
    EXPECT_EQ(Answer(c), kLsAccWord);
    c->completionRoutine(c, c->completionArgument);
    EXPECT_EQ(node->PortLogin, 1);
    EXPECT_TRUE(issued.empty());
}

TEST_F(FcElsResponder, LogoInPartialAndTransitionStatesOnlyRequestsAReset) {
    const Bytes logo = Cat({{0x05, 0, 0, 0}, {0, 0x01, 0x02, 0x00}, Be64(kRemoteWwpn)});
    FcNodeObject* node = LoggedInNode();
    node->ProcessLogin = 0;
    node->PrliPending = 1;
    issued.clear();
    IocbContext* c = Receive(kRemote, logo);
    EXPECT_EQ(Answer(c), kLsAccWord);
    c->completionRoutine(c, c->completionArgument);
    EXPECT_EQ(node->LogoDuringPrli, 1);
    EXPECT_EQ(node->PortLogin, 1);
    EXPECT_TRUE(issued.empty());

    node->ProcessLogin = 1;
    node->PrliPending = 0;
    node->LogoDuringPrli = 0;
    d->shared.state = FC_DISCOVERY_OPENING;
    states.clear();
    c = Receive(kRemote, logo);
    EXPECT_EQ(Answer(c), kLsAccWord);
    c->completionRoutine(c, c->completionArgument);
    EXPECT_EQ(node->LogoDuringPrli, 1);
    EXPECT_EQ(node->PortLogin, 1);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front().code, FC_STATE_NODE_DOWN);
    EXPECT_TRUE(issued.empty());
}

// ---- PRLI, PRLO ----

TEST_F(FcElsResponder, PrliFromATargetIsAcceptedWithOurInitiatorFunction) {
    FcNodeObject* node = LoggedInNode();
    node->ProcessLogin = 0;
    Bytes prli = {0x20, 0x10, 0x00, 0x14, 0x08, 0x00, 0x20, 0x00, 0, 0,
                  0,    0,    0,    0,    0,    0,    0,    0,    0, 0x12};
    IocbContext* c = Receive(kRemote, prli);
    EXPECT_EQ(Answer(c), (Bytes{0x02, 0x10, 0x00, 0x14, 0x08, 0x00, 0x21, 0x00, 0, 0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0, 0x22}));
    EXPECT_EQ(node->ProcessLogin, 1);
    EXPECT_EQ(node->TypeMask & FC_TYPE_FCP_TARGET, FC_TYPE_FCP_TARGET);
}

TEST_F(FcElsResponder, PrliWithoutImagePairOrFromAStrangerIsRefused) {
    Bytes noPair = {0x20, 0x10, 0x00, 0x14, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12};
    IocbContext* c = Receive(kRemote, noPair);
    EXPECT_EQ(Answer(c), LsRjt(0x05, 0));
    c->completionRoutine(c, c->completionArgument);
    FcNodeObject* node = LoggedInNode();
    node->PortLogin = 0;
    Bytes prli = noPair;
    prli[6] = 0x20;
    c = Receive(kRemote, prli);
    EXPECT_EQ(Answer(c), LsRjt(0x05, 0));
}

TEST_F(FcElsResponder, PrloIsAcceptedAndTheLoginUnregistered) {
    FcNodeObject* node = LoggedInNode();
    issued.clear();
    IocbContext* c = Receive(
        kRemote, {0x21, 0x10, 0x00, 0x14, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Answer(c), Cat({{0x02, 0x10, 0x00, 0x14}, {0x08, 0x00, 0x01, 0x00}, Zeros(12)}));
    EXPECT_EQ(node->Adisc, 1);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued.back()->request.image.header.command, 0x14);
}

// ---- ADISC, PDISC ----

Bytes Adisc(uint64_t wwpn, uint64_t wwnn) {
    return Cat({{0x52, 0, 0, 0}, Zeros(4), Be64(wwpn), Be64(wwnn), {0, 0x01, 0x02, 0x00}});
}

TEST_F(FcElsResponder, AdiscWithTheNodesNamesIsAccepted) {
    LoggedInNode();
    IocbContext* c = Receive(kRemote, Adisc(kRemoteWwpn, kRemoteWwnn));
    EXPECT_EQ(
        Answer(c),
        Cat({kLsAccWord, Zeros(4), Be64(kOwnWwpn), Be64(kOwnWwnn), {0x00, 0x01, 0x01, 0x00}}));
}

TEST_F(FcElsResponder, AdiscWithChangedNamesGetsNoAnswerAndForcesTheNodeOut) {
    FcNodeObject* node = LoggedInNode();
    issued.clear();
    IocbContext* c = Receive(kRemote, Adisc(kRemoteWwpn, 0x20000000000000EEull));
    EXPECT_TRUE(Unanswered(c));
    EXPECT_EQ(Count("FcPortElsAdiscHandler: Names mismatched"), 1u);
    EXPECT_EQ(Count("being forced out of configuration"), 1u);
    EXPECT_EQ(node->ForcedOut, 1);
    ASSERT_EQ(issued.size(), 1u);  // the login is unregistered: UNREG_LOGIN
    EXPECT_EQ(issued.back()->request.image.header.command, 0x14);
}

TEST_F(FcElsResponder, AdiscInTargetModeGetsNoAnswerAndTheNodeALogo) {
    LoggedInNode();
    d->shared.activateTargetMode = 1;
    IocbContext* c = Receive(kRemote, Adisc(kRemoteWwpn, kRemoteWwnn));
    EXPECT_TRUE(Unanswered(c));
    EXPECT_EQ(Count("FcPortResetNode: Reset request for node"), 1u);
    EXPECT_EQ(Count("FcPortResetNode: Request to issue logo to node"), 1u);
    EXPECT_EQ(Count("FcPortElsAdiscHandler: command REJECT"), 0u);
    // The LOGO goes out: 0x05, our N_Port ID, our WWPN.
    ASSERT_FALSE(started.empty());
    IocbContext* logo = started.back();
    ASSERT_NE(logo, c);
    EXPECT_EQ(Bytes(logo->requestArea, logo->requestArea + 16),
              Cat({{0x05, 0, 0, 0}, {0x00, 0x01, 0x01, 0x00}, Be64(kOwnWwpn)}));
}

// In bind mode 1 a node is filed by its node name; PDISC still compares the port name.
TEST_F(FcElsResponder, PdiscComparesThePortNameInBindModeOne) {
    d->shared.bindMode = FC_BIND_BY_WWNN;
    LoggedInNode();
    PUCHAR t = base()->f.loginTemplate.virtualAddress;
    for (int i = 0; i < 116; ++i)
        t[i] = UCHAR(i);
    IocbContext* c = Receive(kRemote, Plogi(kRemoteWwpn, kRemoteWwnn, 0x50));
    Bytes expected(t, t + 116);
    expected[0] = 0x02;
    expected[1] = expected[2] = expected[3] = 0;
    EXPECT_EQ(Answer(c), expected);
    c->completionRoutine(c, c->completionArgument);
    c = Receive(kRemote, Plogi(kRemoteWwnn, kRemoteWwnn, 0x50));  // the filing name
    EXPECT_EQ(Answer(c), LsRjt(0x09, 0));
}

// ---- LIRR, RPS ----

TEST_F(FcElsResponder, LirrRegistersKnownFunctionsOnly) {
    FcNodeObject* node = LoggedInNode();
    IocbContext* c = Receive(kRemote, {0x7A, 0, 0, 0, 0x01, 0, 0, 0});
    EXPECT_EQ(Answer(c), kLsAccWord);
    EXPECT_EQ(node->LirrRegistered, 1);
    EXPECT_EQ(node->LirrFunction, 1);
    c->completionRoutine(c, c->completionArgument);
    c = Receive(kRemote, {0x7A, 0, 0, 0, 0x03, 0, 0, 0});
    EXPECT_EQ(Answer(c), LsRjt(0x09, 0));
    c->completionRoutine(c, c->completionArgument);
    c = Receive(kRemote, {0x7A, 0, 0, 0, 0xFF, 0, 0, 0});
    EXPECT_EQ(Answer(c), kLsAccWord);
    EXPECT_EQ(node->LirrRegistered, 0);
}

TEST_F(FcElsResponder, RpsForThisPortIsAnsweredWithTheLinkCounters) {
    issued.clear();
    IocbContext* c = Receive(kRemote, Cat({{0x56, 0, 0, 2}, Be64(kOwnWwpn)}));
    EXPECT_TRUE(Unanswered(c));
    ASSERT_EQ(issued.size(), 1u);
    MbxContext* m = issued.back();
    EXPECT_EQ(m->request.image.header.command, 0x12);
    for (ULONG i = 0; i < 6; ++i)
        m->request.image.words[2 + i] = 0x11 * (i + 1);
    CompleteMbx(0);
    EXPECT_EQ(Answer(c), Cat({kLsAccWord,
                              {0, 0, 0, 0x28},
                              {0, 0, 0, 0x11},
                              {0, 0, 0, 0x22},
                              {0, 0, 0, 0x33},
                              {0, 0, 0, 0x44},
                              {0, 0, 0, 0x55},
                              {0, 0, 0, 0x66}}));
    c->completionRoutine(c, c->completionArgument);
    c = Receive(kRemote, Cat({{0x56, 0, 0, 2}, Be64(kRemoteWwpn)}));  // another port's name
    EXPECT_EQ(Answer(c), LsRjt(0x09, 0));
}

// A request answered after its completion returned (READ_SPARM for a PLOGI, READ_LNK_STAT for
// an RPS) still goes out on the requester's exchange when the ring entry it came in is gone.
TEST_F(FcElsResponder, LaterAnswersKeepTheExchangeOfARingEntryThatIsGone) {
    ringEntries_ = true;
    FcNodeObject* node = LoggedInNode();
    node->PortLogin = 0;
    node->PlogiPending = 1;
    issued.clear();
    IocbContext* plogi = Receive(kRemote, Plogi(kRemoteWwpn, kRemoteWwnn));
    EXPECT_TRUE(Unanswered(plogi));
    CompleteMbx(0, ReadSparmData());
    EXPECT_EQ(Answer(plogi).size(), 116u);
    plogi->completionRoutine(plogi, plogi->completionArgument);
    IocbContext* rps = Receive(kRemote, Cat({{0x56, 0, 0, 2}, Be64(kOwnWwpn)}));
    EXPECT_TRUE(Unanswered(rps));
    CompleteMbx(0);
    EXPECT_EQ(Answer(rps).size(), 32u);
}

// ---- PLOGI ----

// A PLOGI from a port we are logging in to ourselves is accepted at once with our service
// parameters: names in bytes 20-35, what we never advertise cleared.
TEST_F(FcElsResponder, PlogiCollisionIsAcceptedWithOurServiceParameters) {
    FcNodeObject* node = LoggedInNode();
    node->PortLogin = 0;
    node->PlogiPending = 1;
    issued.clear();
    IocbContext* c = Receive(kRemote, Plogi(kRemoteWwpn, kRemoteWwnn));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued.back()->request.image.header.command, 0x8D);
    EXPECT_EQ(issued.back()->requestType, 29u);
    EXPECT_TRUE(Unanswered(c));
    CompleteMbx(0, ReadSparmData());
    Bytes a = Answer(c);
    ASSERT_EQ(a.size(), 116u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), kLsAccWord);
    EXPECT_EQ(a[8], 0xAA & ~0x20);  // no vendor version level
    EXPECT_EQ(a[9], 0xAA & ~0x20);  // no security bit
    EXPECT_EQ(a[10] >> 4, 0);       // BB_SC_N
    EXPECT_EQ(Bytes(a.begin() + 20, a.begin() + 36), Cat({Be64(kOwnWwpn), Be64(kOwnWwnn)}));
    EXPECT_EQ(Bytes(a.begin() + 36, a.begin() + 52), Zeros(16));
    EXPECT_EQ(Bytes(a.begin() + 100, a.begin() + 116), Zeros(16));
}

TEST_F(FcElsResponder, PlogiFromANewPortIsRegisteredBeforeItIsAnswered) {
    issued.clear();
    IocbContext* c = Receive(kRemote, Plogi(kRemoteWwpn, kRemoteWwnn));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued.back()->request.image.header.command, 0x93);  // REG_LOGIN
    EXPECT_EQ(c->ioType, ULONG(FC_IOTYPE_RCV_PLOGI));
    FcNodeObject* node = FcPortFindNode(d, kRemote);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->RegPending, 1);
    EXPECT_TRUE(Unanswered(c));
}

TEST_F(FcElsResponder, PlogiInTransitionIsAcceptedWithoutRegistration) {
    d->shared.state = FC_DISCOVERY_OPENING;
    issued.clear();
    IocbContext* c = Receive(kRemote, Plogi(kRemoteWwpn, kRemoteWwnn));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued.back()->requestType, 29u);
    CompleteMbx(0, ReadSparmData());
    EXPECT_EQ(Answer(c).size(), 116u);
    EXPECT_EQ(FcPortFindNode(d, kRemote), nullptr);
}

TEST_F(FcElsResponder, PlogiDuringAnAdapterResetIsRefusedAsBusy) {
    port()->restarting = 1;
    IocbContext* c = Receive(kRemote, Plogi(kRemoteWwpn, kRemoteWwnn));
    EXPECT_EQ(Answer(c), LsRjt(0x05, 0));
}

// A READ_SPARM that keeps failing is re-issued three times, then the login is refused.
TEST_F(FcElsResponder, ReadSparmThatKeepsFailingEndsInReject) {
    d->shared.state = FC_DISCOVERY_OPENING;
    baseDiscovery()->shared.ops.eventReport = RecordReport;
    issued.clear();
    IocbContext* c = Receive(kRemote, Plogi(kRemoteWwpn, kRemoteWwnn));
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(issued.size(), 1u) << attempt;
        reports.clear();
        CompleteMbx(0x0F);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].reportClass, 2);
        EXPECT_EQ(reports[0].code, 55);
        EXPECT_EQ(reports[0].argument, 0x0F00u);
        EXPECT_TRUE(Unanswered(c));
    }
    ASSERT_EQ(issued.size(), 1u);
    CompleteMbx(0x0F);
    EXPECT_TRUE(issued.empty());
    EXPECT_EQ(Answer(c), LsRjt(0x09, 0x19));
}

// ---- point to point ----

class FcElsPointToPoint : public FcElsResponder {
  protected:
    void SetUp() override {
        FcElsResponder::SetUp();
        BaseDiscoveryObject* b = baseDiscovery();
        b->bound = 0;
        b->shared.fabricLoggedIn = 0;
        b->shared.nPortToNPort = 1;
        b->shared.nPortId = 0;
        d->shared.fabricLoggedIn = 0;
        d->shared.nPortId = 0;
        d->shared.state = FC_DISCOVERY_OPENING;
    }
};

// The passive side takes its N_Port ID from the PLOGI and registers the peer (CONFIG_LINK,
// then REG_LOGIN of type 43 for S_ID 1).
TEST_F(FcElsPointToPoint, PassivePlogiTakesItsIdAndRegistersThePeer) {
    BaseDiscoveryObject* b = baseDiscovery();
    b->shared.pointToPoint = 1;
    b->passiveSide = 1;
    d->shared.pointToPoint = 1;
    d->shared.state = FC_DISCOVERY_OPENING;
    issued.clear();
    USHORT refs = d->DiscoveryRefCount;
    IocbContext* c = Receive(0x000001, Plogi(kRemoteWwpn, kRemoteWwnn), 3, 0x000002);
    EXPECT_EQ(d->shared.nPortId, 2u);
    EXPECT_EQ(b->shared.nPortId, 2u);
    EXPECT_EQ(base()->f.myId, 2u);
    EXPECT_EQ(d->DiscoveryRefCount, refs + 1);
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(issued[0]->request.image.header.command, 0x07);  // CONFIG_LINK
    EXPECT_EQ(issued[1]->request.image.header.command, 0x93);  // REG_LOGIN
    EXPECT_EQ(issued[1]->requestType, 43u);
    EXPECT_EQ(c->ioType, ULONG(FC_IOTYPE_RCV_PLOGI_PT2PT));
    EXPECT_TRUE(Unanswered(c));
}

// Without an ID in the frame the passive side takes the peer's plus one.
TEST_F(FcElsPointToPoint, PassivePlogiWithoutAnIdTakesThePeersPlusOne) {
    baseDiscovery()->shared.pointToPoint = 1;
    d->shared.pointToPoint = 1;
    d->shared.state = FC_DISCOVERY_OPENING;
    Receive(0x0000E1, Plogi(kRemoteWwpn, kRemoteWwnn));
    EXPECT_EQ(d->shared.nPortId, 0xE2u);
}

// A received FLOGI in point-to-point mode: READ_SPARM, then a 116-byte ACC with our names in
// bytes 20-35, bytes 36-83 zero, sent from FFFFFE.
TEST_F(FcElsPointToPoint, FlogiIsAnsweredWithOurServiceParametersFromTheFabricAddress) {
    baseDiscovery()->shared.pointToPoint = 1;
    issued.clear();
    IocbContext* c = Receive(0x000000, Plogi(kRemoteWwpn, kRemoteWwnn, 0x04));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued.back()->request.image.header.command, 0x8D);
    CompleteMbx(0, ReadSparmData());
    Bytes a = Answer(c);
    ASSERT_EQ(a.size(), 116u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), kLsAccWord);
    EXPECT_EQ(Bytes(a.begin() + 20, a.begin() + 36), Cat({Be64(kOwnWwpn), Be64(kOwnWwnn)}));
    EXPECT_EQ(Bytes(a.begin() + 36, a.begin() + 84), Zeros(48));
    EXPECT_EQ(c->localId, 0xFFFFFEu);
    EXPECT_EQ(c->localIdValid, 1);
}

// Of two N_Ports that FLOGI each other the one with the lower WWPN holds the received FLOGI;
// a name whose first byte is 0x80 or more is the larger.
TEST_F(FcElsPointToPoint, CrossedFlogisAreHeldByTheLowerName) {
    struct Case {
        uint64_t remote;
        bool held;
    };
    const Case cases[] = {
        {0x0FFFFFFFFFFFFFFFull, false},  // below ours: answered now
        {0x100000005DA1B2C4ull, true},   // just above
        {0x8000000000000000ull, true},   // first byte 0x80: larger, not negative
        {kOwnWwpn, false},               // equal: not lower
    };
    for (const Case& k : cases) {
        issued.clear();
        baseDiscovery()->pendingReceivedFlogi = nullptr;
        baseDiscovery()->shared.pointToPoint = 0;  // an answered FLOGI made the base point-to-point
        IocbContext* c = Receive(0x000000, Plogi(k.remote, kRemoteWwnn, 0x04));
        EXPECT_EQ(baseDiscovery()->pendingReceivedFlogi == c, k.held) << std::hex << k.remote;
        EXPECT_EQ(issued.empty(), k.held) << std::hex << k.remote;
        if (!k.held) {
            CompleteMbx(0, ReadSparmData());
            c->completionRoutine(c, c->completionArgument);
        } else {
            baseDiscovery()->pendingReceivedFlogi = nullptr;
            FcPortDiscardReceive(c);
        }
    }
}

// A FLOGI held while the link is down is answered when the base timer finds the link up; any
// other request that arrives first drops it.
TEST_F(FcElsPointToPoint, HeldFlogiIsReplayedByTheTimerOrDroppedByTheNextRequest) {
    BaseDiscoveryObject* b = baseDiscovery();
    b->shared.pointToPoint = 1;
    b->shared.linkUp = 0;
    issued.clear();
    IocbContext* c = Receive(0x000000, Plogi(kRemoteWwpn, kRemoteWwnn, 0x04));
    EXPECT_EQ(b->pendingReceivedFlogi, c);
    b->shared.linkUp = 1;
    FcPortBaseTimer(b, 1);
    EXPECT_EQ(b->pendingReceivedFlogi, nullptr);
    ASSERT_EQ(issued.size(), 1u);  // served: READ_SPARM for the answer
    CompleteMbx(0, ReadSparmData());
    EXPECT_EQ(Answer(c).size(), 116u);
    c->completionRoutine(c, c->completionArgument);

    b->shared.linkUp = 0;
    c = Receive(0x000000, Plogi(kRemoteWwpn, kRemoteWwnn, 0x04));
    ASSERT_EQ(b->pendingReceivedFlogi, c);
    b->shared.linkUp = 1;
    started.clear();
    IocbContext* other = Receive(kRemote, {0x0E, 0, 0, 0});
    EXPECT_EQ(b->pendingReceivedFlogi, nullptr);
    EXPECT_TRUE(Unanswered(c));
    EXPECT_EQ(Count("with pending rcvFlogi"), 1u);
    EXPECT_EQ(Answer(other).size(), 16u);
}

// Held while a DHI-2/3 ring entry carried it: the replay reads the requester's address and
// exchange as they arrived, not what the ring slot holds by then.
TEST_F(FcElsPointToPoint, HeldFlogiFromARingEntryIsReplayedAsItArrived) {
    ringEntries_ = true;
    BaseDiscoveryObject* b = baseDiscovery();
    b->shared.pointToPoint = 1;
    b->shared.linkUp = 0;
    issued.clear();
    IocbContext* c = Receive(kRemote, Plogi(kRemoteWwpn, kRemoteWwnn, 0x04));
    ASSERT_EQ(b->pendingReceivedFlogi, c);
    b->shared.linkUp = 1;
    FcPortBaseTimer(b, 1);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(c->receivedSId, kRemote);
    CompleteMbx(0, ReadSparmData());
    EXPECT_EQ(Answer(c).size(), 116u);
}

// A FLOGI still held when its due tick passes with the link down is refused.
TEST_F(FcElsPointToPoint, HeldFlogiPastItsTickWithTheLinkDownIsRefused) {
    BaseDiscoveryObject* b = baseDiscovery();
    b->shared.linkUp = 0;
    IocbContext* c = Receive(0x000000, Plogi(kRemoteWwpn, kRemoteWwnn, 0x04));
    ASSERT_EQ(b->pendingReceivedFlogi, c);
    FcPortBaseTimer(b, 1);
    EXPECT_TRUE(Unanswered(c)) << "not yet due";
    b->tickCount += 2;
    FcPortBaseTimer(b, 1);
    EXPECT_EQ(b->pendingReceivedFlogi, nullptr);
    EXPECT_EQ(Answer(c), LsRjt(0x09, 0x19));
}

}  // namespace
}  // namespace crv::testing
