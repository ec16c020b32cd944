// RSCN handling on a DHI-2/3 port with a recording ELS ring: which nodes each page format marks
// for validation, the name-server read an indication starts (or not, for the port's own ID),
// the merge of a new RSCN into the pending one up to 32 pages, the pruning of an RSCN before it
// is pended, and the release of pending RSCNs at the end of a pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

constexpr ULONG kOwnId = 0x010100;

class FcRscn : public FcPortTest {
  protected:
    virtual bool WithNpiv() { return false; }
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort(WithNpiv());
        d = FabricDiscovery0();
        ASSERT_NE(d, nullptr);
        UCHAR n[8], p[8];
        ns = FcPortCreateNodeObject(d, 0xFFFFFC, Wwn(n, 0x20FC000000000001),
                                    Wwn(p, 0x21FC000000000001));
        ns->rpi = 5;
        d->nameServerNode = ns;
        d->nameServerRpi = 5;
        freeEls = ring(FC_ELS_RING)->freeCount;
        // The announced page's node record lives only for the call: its DID is kept here.
        d->stateHandlers[1] = {0, 1, 1, {}, RecordAnnounced, nullptr};
        announced.clear();
    }
    static void RecordAnnounced(FcDiscoveryObject*, FcNodeObject* node, PVOID, UCHAR code,
                                USHORT argument) {
        if (code == 10 && argument == 4)
            announced.push_back(node != nullptr ? node->did : 0xFFFFFFFF);
    }
    static inline std::vector<ULONG> announced;
    void TearDown() override {
        for (IocbContext* c : held)
            DhiCommonFreeIocbContext(c->ring, c);
        held.clear();
        FcPortTest::TearDown();
    }

    FcNodeObject* Node(ULONG did, bool loggedIn = true) {
        FcNodeObject* n = NewNode(d, did);
        if (n != nullptr) {
            n->PortLogin = loggedIn ? 1 : 0;
            n->InNameServerData = 1;
        }
        return n;
    }

    // A received RSCN on the ELS ring: command, page length 4, the payload length field (by
    // default 4 + 4 per page), the pages, and the length the adapter received (by default the
    // whole payload).
    IocbContext* Rscn(const std::vector<ULONG>& pages, int field = -1, int received = -1) {
        IocbContext* c = nullptr;
        EXPECT_EQ(DhiCommonAllocIocbContext(ring(FC_ELS_RING), nullptr, nullptr, &c), 0);
        if (c == nullptr)
            return nullptr;
        held.push_back(c);
        c->receiveBuffer = c->requestArea;
        std::memset(c->requestArea, 0, 340);
        ULONG length = ULONG(4 + 4 * pages.size());
        ULONG f = field < 0 ? length : ULONG(field);
        c->requestArea[0] = 0x61;
        c->requestArea[1] = 4;
        c->requestArea[2] = UCHAR(f >> 8);
        c->requestArea[3] = UCHAR(f);
        for (size_t i = 0; i < pages.size(); ++i)
            for (int b = 0; b < 4; ++b)
                c->requestArea[4 + 4 * i + b] = UCHAR(pages[i] >> (24 - 8 * b));
        c->payloadLength = received < 0 ? length : ULONG(received);
        return c;
    }
    static std::vector<UCHAR> PageBytes(const std::vector<ULONG>& pages) {
        std::vector<UCHAR> out;
        for (ULONG p : pages)
            for (int b = 0; b < 4; ++b)
                out.push_back(UCHAR(p >> (24 - 8 * b)));
        return out;
    }
    // The pages and the payload length field an RSCN context holds now.
    static std::vector<UCHAR> HeldPages(IocbContext* c) {
        ULONG length = (ULONG(c->requestArea[2]) << 8) | c->requestArea[3];
        return std::vector<UCHAR>(c->requestArea + 4, c->requestArea + length);
    }
    static ULONG LengthField(IocbContext* c) {
        return (ULONG(c->requestArea[2]) << 8) | c->requestArea[3];
    }
    void Pend(IocbContext* c) {
        held.erase(std::find(held.begin(), held.end(), c));
        CrvSanityInsertTailList(&d->pendingRscns, &c->links);
    }
    // Name-server reads the ELS ring was given: CT requests with the GID_FT command code.
    size_t GidFtReads() const {
        size_t n = 0;
        for (IocbContext* c : started)
            n += c->requestArea[8] == 0x01 && c->requestArea[9] == 0x71;
        return n;
    }
    std::set<ULONG> Marked() {
        std::set<ULONG> dids;
        for (FcNodeObject* n : nodes)
            if (n->ValidateRequested)
                dids.insert(n->did);
        return dids;
    }

    FcDiscoveryObject* d = nullptr;
    FcNodeObject* ns = nullptr;
    std::vector<FcNodeObject*> nodes;
    std::vector<IocbContext*> held;
    USHORT freeEls = 0;
};

// ---- the page filter ----

struct FilterCase {
    const char* name;
    ULONG page;
    bool local;
    std::set<ULONG> marked;
};

class FcRscnFilter : public FcRscn, public ::testing::WithParamInterface<FilterCase> {};

// Logged-in nodes 010200, 0102EF (area 0102), 010300 (area 0103), 020200 (domain 02); 010400 is
// not logged in. The port is 010100.
TEST_P(FcRscnFilter, MarksTheLoggedInNodesThePageCovers) {
    const FilterCase& t = GetParam();
    ns->PortLogin = 0;  // the name server stays out of this table
    for (ULONG did : {0x010200u, 0x0102EFu, 0x010300u, 0x020200u})
        nodes.push_back(Node(did));
    nodes.push_back(Node(0x010400, false));
    EXPECT_EQ(FcPortRscnDidFilter(d, t.page), t.local);
    EXPECT_EQ(Marked(), t.marked);
    // Every node it marked went down first: NODE DOWN, then MANAGEMENT "unavailable".
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states[0].code, 10);
    EXPECT_EQ(states[0].argument, 4);
    EXPECT_EQ(announced, std::vector<ULONG>{t.page});
    std::vector<ULONG> down;
    for (size_t i = 1; i + 1 < states.size(); i += 2) {
        EXPECT_EQ(states[i].code, 3);
        EXPECT_EQ(states[i + 1].code, 10);
        EXPECT_EQ(states[i + 1].argument, 3);
        down.push_back(states[i].node->did);
    }
    EXPECT_EQ(std::set<ULONG>(down.begin(), down.end()), t.marked);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reportClass, 1);
    EXPECT_EQ(reports[0].code, 107);
    EXPECT_EQ(reports[0].argument, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, FcRscnFilter,
    ::testing::Values(FilterCase{"PortOfALoggedInNode", 0x00010200, false, {0x010200}},
                      // The event qualifier in the format byte does not change the port it names.
                      FilterCase{"PortWithEventQualifier", 0x04010200, false, {0x010200}},
                      FilterCase{"PortNotLoggedIn", 0x00010400, false, {}},
                      FilterCase{"PortUnknown", 0x00050505, false, {}},
                      FilterCase{"OwnPort", 0x00010100, true, {}},
                      FilterCase{"Area0102", 0x01010200, false, {0x010200, 0x0102EF}},
                      // A non-zero port byte makes any page a port page.
                      FilterCase{"AreaFormatWithPortByte", 0x010102EF, false, {0x0102EF}},
                      FilterCase{"Domain01", 0x02010000, false, {0x010200, 0x0102EF, 0x010300}},
                      FilterCase{"Domain02", 0x02020000, false, {0x020200}},
                      FilterCase{
                          "Fabric", 0x03000000, false, {0x010200, 0x0102EF, 0x010300, 0x020200}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FcRscn, AnAreaPageTakesEveryNodeOutOfTheNameServerData) {
    FcNodeObject* inArea = Node(0x010200);
    FcNodeObject* elsewhere = Node(0x020200);
    FcPortRscnDidFilter(d, 0x01010200);
    EXPECT_EQ(inArea->InNameServerData, 0);
    EXPECT_EQ(elsewhere->InNameServerData, 0);
    EXPECT_EQ(elsewhere->ValidateRequested, 0);
}

// ---- the indication ----

TEST_F(FcRscn, AnRscnNamingOnlyTheOwnPortStartsNoNameServerRead) {
    FcNodeObject* n = Node(0x010200);
    std::vector<UCHAR> pages = PageBytes({0x00010100});
    EXPECT_FALSE(FcPortIndicateRscn(d, pages.data(), 1));
    EXPECT_EQ(GidFtReads(), 0u);
    EXPECT_EQ(n->InNameServerData, 1);
}

TEST_F(FcRscn, ARemotePageOrEverythingStartsTheNameServerRead) {
    for (ULONG count : {1u, 0u}) {
        SCOPED_TRACE(count);
        started.clear();
        FcNodeObject* n = Node(0x020200);
        n->InNameServerData = 1;
        std::vector<UCHAR> pages = PageBytes({0x00010100, 0x00010200});
        // One own page and one remote page: the read starts.
        EXPECT_TRUE(FcPortIndicateRscn(d, pages.data(), count == 0 ? 0 : 2));
        EXPECT_EQ(GidFtReads(), 1u);
        EXPECT_EQ(n->InNameServerData, 0);
        EXPECT_EQ(started.back()->did, 0xFFFFFCu);
        for (IocbContext* c : started)
            DhiCommonFreeIocbContext(c->ring, c);
    }
}

// An RSCN handled at once on an idle object is worked whole: a logged-in node named only past
// the 32nd page is validated like one named on the first.
TEST_F(FcRscn, AnIdleObjectWorksEveryPageOfALongRscn) {
    FcNodeObject* first = Node(0x020001);
    FcNodeObject* late = Node(0x020024);
    std::vector<ULONG> pages;
    for (ULONG i = 1; i <= 40; ++i)
        pages.push_back(0x00020000 | i);
    IocbContext* c = Rscn(pages);
    ASSERT_NE(c, nullptr);
    d->shared.state = FC_DISCOVERY_LOCKED;
    d->shared.fabricLoggedIn = 1;
    FcPortElsRscnHandler(d, c, FALSE);
    EXPECT_EQ(d->rscnPending, 1);
    EXPECT_EQ(announced.size(), 40u);
    EXPECT_EQ(first->ValidateRequested, 1);
    EXPECT_EQ(late->ValidateRequested, 1);
    for (IocbContext* r : started)
        DhiCommonFreeIocbContext(r->ring, r);
}

TEST_F(FcRscn, WithoutANameServerLoginNoReadIsReportedStarted) {
    d->nameServerNode = nullptr;
    std::vector<UCHAR> pages = PageBytes({0x00010200});
    EXPECT_FALSE(FcPortIndicateRscn(d, pages.data(), 1));
    EXPECT_EQ(GidFtReads(), 0u);
}

// The same port with the name-server buffers of the virtual ports.
class FcRscnVport : public FcRscn {
  protected:
    bool WithNpiv() override { return true; }
};

// A virtual port's read waits for its object's next tick instead of a stall in the RSCN path;
// a read that cannot go out then ends the RSCN it answered.
TEST_F(FcRscnVport, AVirtualPortsReadStartsOnItsObjectsNextTick) {
    d->discoveryId = 3;
    Node(0x020200);
    std::vector<UCHAR> pages = PageBytes({0x00020200});
    EXPECT_TRUE(FcPortIndicateRscn(d, pages.data(), 1));
    EXPECT_EQ(GidFtReads(), 0u);
    FcPortTimer(d, 1);
    EXPECT_EQ(GidFtReads(), 1u);
    EXPECT_EQ(started.back()->did, 0xFFFFFCu);
    FcPortTimer(d, 1);
    EXPECT_EQ(GidFtReads(), 1u);  // once
    for (IocbContext* c : started)
        DhiCommonFreeIocbContext(c->ring, c);

    started.clear();
    EXPECT_TRUE(FcPortIndicateRscn(d, pages.data(), 1));
    d->rscnPending = 1;  // as the responder marks it
    d->nameServerNode = nullptr;
    FcPortTimer(d, 1);
    EXPECT_EQ(GidFtReads(), 0u);
    EXPECT_EQ(d->rscnPending, 0);
}

// ---- merging into the pending RSCN ----

static std::vector<ULONG> Ports(ULONG first, ULONG count) {
    std::vector<ULONG> pages;
    for (ULONG i = 0; i < count; ++i)
        pages.push_back(0x00020000 + ((first + i) << 8));
    return pages;
}

TEST_F(FcRscn, MergingFivePagesIntoThirtyStopsAtThirtyTwoAndTheNextMergeFails) {
    IocbContext* pending = Rscn(Ports(0, 30));
    Pend(pending);
    IocbContext* next = Rscn(Ports(30, 5));
    EXPECT_TRUE(FcPortMergeRscnDids(d, next));
    std::vector<ULONG> expected = Ports(0, 32);
    EXPECT_EQ(HeldPages(pending), PageBytes(expected));
    EXPECT_EQ(LengthField(pending), 132u);
    EXPECT_EQ(pending->payloadLength, 132u);
    // Full: the next merge fails and leaves the pending RSCN as it was.
    IocbContext* another = Rscn(Ports(40, 1));
    EXPECT_FALSE(FcPortMergeRscnDids(d, another));
    EXPECT_EQ(HeldPages(pending), PageBytes(expected));
    held.push_back(pending);
    CrvSanityInitializeListHead(&d->pendingRscns);
}

TEST_F(FcRscn, AMergeSkipsPagesAlreadyPendingAndTheOwnPort) {
    IocbContext* pending = Rscn({0x00020100, 0x01030000});
    Pend(pending);
    // The second page repeats a pending page byte for byte; 0x00010100 is the port itself;
    // 0x00030000 differs from the pending area page in its format byte.
    IocbContext* next = Rscn({0x00020300, 0x01030000, 0x00010100, 0x00030000});
    EXPECT_TRUE(FcPortMergeRscnDids(d, next));
    EXPECT_EQ(HeldPages(pending), PageBytes({0x00020100, 0x01030000, 0x00020300, 0x00030000}));
    EXPECT_EQ(LengthField(pending), 20u);
    held.push_back(pending);
    CrvSanityInitializeListHead(&d->pendingRscns);
}

TEST_F(FcRscn, NothingPendingToMergeIntoAsksForAFullRediscovery) {
    IocbContext* next = Rscn({0x00020300});
    EXPECT_FALSE(FcPortMergeRscnDids(d, next));
}

// ---- pruning before pending ----

TEST_F(FcRscn, PruningDropsTheOwnPortKeepingTheOrder) {
    IocbContext* c = Rscn({0x00020100, 0x00010100, 0x02030000});
    EXPECT_TRUE(FcPortPendRscnFilter(d, c));
    EXPECT_EQ(HeldPages(c), PageBytes({0x00020100, 0x02030000}));
    EXPECT_EQ(LengthField(c), 12u);
    EXPECT_EQ(d->fullRediscovery, 0);
    EXPECT_FALSE(FcPortPendRscnFilter(d, Rscn({0x00010100})));
    EXPECT_FALSE(FcPortPendRscnFilter(d, Rscn({})));
}

TEST_F(FcRscn, AFortyPageRscnIsPendedWithThirtyTwoAndAFullRediscoveryLater) {
    IocbContext* c = Rscn(Ports(0, 40));
    EXPECT_TRUE(FcPortPendRscnFilter(d, c));
    EXPECT_EQ(HeldPages(c), PageBytes(Ports(0, 32)));
    EXPECT_EQ(LengthField(c), 132u);
    EXPECT_EQ(d->fullRediscovery, 1);
}

TEST_F(FcRscn, PagesAreCountedFromWhatWasReceivedAndFromFourBytePagesOnly) {
    // The length field claims ten pages; four arrived.
    IocbContext* shortFrame = Rscn(Ports(0, 10), -1, 20);
    EXPECT_TRUE(FcPortPendRscnFilter(d, shortFrame));
    EXPECT_EQ(HeldPages(shortFrame), PageBytes(Ports(0, 4)));
    // The length field is the shorter one.
    IocbContext* shortField = Rscn(Ports(0, 10), 12);
    EXPECT_TRUE(FcPortPendRscnFilter(d, shortField));
    EXPECT_EQ(HeldPages(shortField), PageBytes(Ports(0, 2)));
    IocbContext* badPageLength = Rscn(Ports(0, 2));
    badPageLength->requestArea[1] = 8;
    EXPECT_FALSE(FcPortPendRscnFilter(d, badPageLength));
    IocbContext* runt = Rscn({}, -1, 2);
    EXPECT_FALSE(FcPortPendRscnFilter(d, runt));
}

// ---- release at the end of a pass ----

TEST_F(FcRscn, UnPendWaitsForTerminationsInFlight) {
    IocbContext* c = Rscn({0x00020100});
    Pend(c);
    d->rscnPending = 1;
    d->UnLoginRefCount = 1;
    FcPortUnPendRscn(d);
    EXPECT_EQ(d->rscnPending, 1);
    EXPECT_FALSE(CrvSanityIsListEmpty(&d->pendingRscns));
    held.push_back(c);
    CrvSanityInitializeListHead(&d->pendingRscns);
}

TEST_F(FcRscn, UnPendHandsThePendingRscnOnAndFreesItWhenDone) {
    d->shared.state = FC_DISCOVERY_LOCKED;  // idle: the RSCN is handled at once
    Pend(Rscn({0x00020100}));
    d->rscnPending = 1;
    FcPortUnPendRscn(d);
    EXPECT_TRUE(CrvSanityIsListEmpty(&d->pendingRscns));
    for (IocbContext* c : started)
        DhiCommonFreeIocbContext(c->ring, c);
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
}

TEST_F(FcRscn, OffLinePendingDropsEveryPendingRscnAndRunsTheOffLineUpCall) {
    Pend(Rscn({0x00020100}));
    Pend(Rscn({0x00020200}));
    d->rscnPending = 1;
    d->shared.offlinePending = 1;
    FcPortUnPendRscn(d);
    EXPECT_TRUE(started.empty());  // neither RSCN was worked: no name-server read
    EXPECT_FALSE(CommonRing().contains("FcPortUnPendRscn: Processing pending ELS_CMD_RSCN"));
    EXPECT_TRUE(CrvSanityIsListEmpty(&d->pendingRscns));
    EXPECT_EQ(d->rscnPending, 0);
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, freeEls);
    EXPECT_TRUE(CommonRing().contains("FcPortOffLineUpCall: Closing discovery"));
}

}  // namespace
}  // namespace crv::testing
