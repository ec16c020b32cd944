// Node objects: creation under DID and name, orphans, recycling and moves, the hashes, name
// descriptors, validation and the open-channel operation.
#include <gtest/gtest.h>

#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

// Each test starts on a freshly initialised port whose discovery 0 already has an N_Port ID, so
// nodes can be created directly, with no fabric login run first.
class FcNodes : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        // Set before FcPortCoreInitialize runs. The exhaustion tests below rely on this
        // configuration yielding exactly 1024 nodes and 1024 name descriptors.
        port()->configScale = 1;
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        d = Discovery0();
        d->shared.nPortId = 0x010100;
    }
    // The node name is the port name with bit 56 flipped, so 0x2100000000000001 gets the node name
    // 0x2000000000000001. Two different port names therefore never share a node name by accident.
    FcNodeObject* Create(ULONG did, uint64_t wwpn) {
        UCHAR n[8], p[8];
        return FcPortCreateNodeObject(d, did, Wwn(n, wwpn ^ 0x0100000000000000ull), Wwn(p, wwpn));
    }
    // Checks the back pointer as well as the lookup, since a descriptor may still be filed while
    // it points at another node.
    bool FindByName(uint64_t wwpn, FcNodeObject* node) {
        UCHAR p[8];
        FcNameDescriptor* name = FcPortFindName(d, Wwn(p, wwpn));
        return name != nullptr && name->node == node;
    }
    std::vector<UCHAR> StateCodes() {
        std::vector<UCHAR> codes;
        for (const StateEvent& e : states)
            codes.push_back(e.code);
        return codes;
    }
    // Gives a node back to the base free list as the stale-object release does.
    void ReturnToFreeList(FcNodeObject* node) {
        // Only the node itself is released here. Its name descriptor stays filed and d's counters
        // stay as they were, which is the state the descriptor reuse test needs.
        node->flags &= UCHAR(~FC_NODE_IN_USE);
        node->owner = nullptr;
        // A node has a single list entry, so it must leave its present list before it can be
        // linked into the free list.
        RemoveEntryList(&node->links);
        InsertTailList(&baseDiscovery()->nodeFreeList, &node->links);
    }
    FcDiscoveryObject* d = nullptr;
};

TEST_F(FcNodes, ANewNodeIsFiledUnderItsDidAndName) {
    FcNodeObject* node = Create(0x010203, 0x2100000000000001);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(FcPortFindNode(d, 0x010203), node);
    EXPECT_TRUE(FindByName(0x2100000000000001, node));
    EXPECT_EQ(node->flags & FC_NODE_IN_USE, FC_NODE_IN_USE);
    EXPECT_EQ(node->owner, d);
    EXPECT_EQ(node->PortLogin, 1);
    // 0xFFFF stands for "no exchange open"; the validation and open-channel tests below use the
    // same value.
    EXPECT_EQ(node->openXri, 0xFFFF);
    // The bucket is the sum of the DID bytes modulo 128, here 1 + 2 + 3 = 6.
    EXPECT_EQ(node->bucket, (0x01u + 0x02 + 0x03) & 127);
    EXPECT_EQ(node->ops.validate, FcPortValidateNode);
    EXPECT_EQ(node->ops.openChannel, FcPortOpenChannel);
    EXPECT_EQ(d->NodeCount, 1);
    // The base is no discovery context for lookups.
    EXPECT_EQ(FcPortFindNode(reinterpret_cast<FcDiscoveryObject*>(baseDiscovery()), 0x010203),
              nullptr);
}

TEST_F(FcNodes, ADidTakenByAnotherNameOrphansTheOldNodeWhichIsRecycledWhenItsNameReturns) {
    FcNodeObject* a = Create(0x010200, 0x2100000000000001);
    // Same DID, different port name: the DID goes to the new node, while the old one is kept as an
    // orphan so that its name can claim it again later.
    FcNodeObject* b = Create(0x010200, 0x2100000000000002);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(d->OrphanCount, 1u);
    EXPECT_NE(a->flags2 & FC_NODE_ORPHAN, 0);
    EXPECT_EQ(FcPortFindNode(d, 0x010200), b);
    // Orphaning raises exactly one state change, code 4, and it is raised for the displaced node
    // and not for the new one.
    EXPECT_EQ(StateCodes(), std::vector<UCHAR>{4});
    EXPECT_EQ(states[0].node, a);
    // The old name at a third DID: its node comes back from the orphan list.
    states.clear();
    FcNodeObject* again = Create(0x010300, 0x2100000000000001);
    EXPECT_EQ(again, a);
    EXPECT_EQ(d->OrphanCount, 0u);
    EXPECT_EQ(a->flags2 & FC_NODE_ORPHAN, 0);
    EXPECT_EQ(a->did, 0x010300u);
    EXPECT_EQ(FcPortFindNode(d, 0x010300), a);
    EXPECT_EQ(FcPortFindNode(d, 0x010200), b);
    EXPECT_EQ(d->orphans.Flink, &d->orphans);
}

TEST_F(FcNodes, AnOrphanWhoseNameIsNotFiledIsRecycledZeroedInsteadOfAFreeNode) {
    FcNodeObject* a = Create(0x010200, 0x2100000000000001);
    Create(0x010200, 0x2100000000000002);
    ASSERT_EQ(d->OrphanCount, 1u);
    // Without a name descriptor only the orphan list knows the name.
    RemoveEntryList(&d->names[0].links);
    // The removed entry is linked to itself, so that a later removal of the same descriptor
    // touches no neighbour. The test counts on the first Create having taken descriptor 0.
    InitializeListHead(&d->names[0].links);
    // A marker: it can read zero at the end only if the recycled node was wiped before it was
    // filled in again.
    a->RegPending = 1;
    PLIST_ENTRY firstFree = baseDiscovery()->nodeFreeList.Flink;
    FcNodeObject* again = Create(0x010400, 0x2100000000000001);
    EXPECT_EQ(again, a);
    // An unchanged head of the free list shows that the orphan was used and no free node was
    // consumed.
    EXPECT_EQ(baseDiscovery()->nodeFreeList.Flink, firstFree);
    EXPECT_EQ(d->OrphanCount, 0u);
    EXPECT_EQ(a->RegPending, 0);
    EXPECT_EQ(a->did, 0x010400u);
}

TEST_F(FcNodes, AKnownNameAtANewDidMovesItsNodeAndRaisesInvalidAndCompanion) {
    FcNodeObject* a = Create(0x010200, 0x2100000000000001);
    // Login steps pending at the old DID mean nothing at the new one, so the move has to clear
    // both flags.
    a->PlogiPending = 1;
    a->ProcessLogin = 1;
    states.clear();
    FcNodeObject* moved = Create(0x020200, 0x2100000000000001);
    EXPECT_EQ(moved, a);
    EXPECT_EQ(a->did, 0x020200u);
    EXPECT_EQ(FcPortFindNode(d, 0x020200), a);
    EXPECT_EQ(FcPortFindNode(d, 0x010200), nullptr);
    EXPECT_EQ(a->PlogiPending, 0);
    EXPECT_EQ(a->ProcessLogin, 0);
    // The order matters: code 3 for the old address comes first, then the companion code 10, which
    // carries 3 as its argument.
    ASSERT_EQ(StateCodes(), (std::vector<UCHAR>{3, 10}));
    EXPECT_EQ(states[1].argument, 3);
    EXPECT_EQ(d->NodeCount, 1);
}

TEST_F(FcNodes, DidsWhoseBytesSumAlikeShareABucketAndAreBothFound) {
    // 0xEF is 239, and 239 & 127 = 111 = 0x6F. The sum ignores which byte holds the value, so
    // 0x0000EF and 0x00EF00 collide and the lookup must compare whole DIDs.
    EXPECT_EQ(FcPortNodeBucket(0x0000EF), 0x6Fu);
    EXPECT_EQ(FcPortNodeBucket(0x00EF00), 0x6Fu);
    FcNodeObject* a = Create(0x0000EF, 0x2100000000000001);
    FcNodeObject* b = Create(0x00EF00, 0x2100000000000002);
    EXPECT_EQ(FcPortFindNode(d, 0x0000EF), a);
    EXPECT_EQ(FcPortFindNode(d, 0x00EF00), b);
    EXPECT_EQ(d->OrphanCount, 0u);
}

TEST_F(FcNodes, TheNameServerCreatedTwiceIsTheSameUnchangedNodeWithoutAName) {
    FcNodeObject* ns = Create(0xFFFFFC, 0x2000000000000FFC);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(d->nameServerNode, ns);
    EXPECT_NE(ns->TypeMask & FC_TYPE_FCP_INITIATOR, 0);
    // All 1024 descriptors are still available, so the well-known address took none.
    EXPECT_EQ(d->namesAvailable, 1024u);
    // A marker that would be lost if the second Create, made with a different port name,
    // initialised the node again.
    ns->rpi = 7;
    FcNodeObject* again = Create(0xFFFFFC, 0x2000000000000AAA);
    EXPECT_EQ(again, ns);
    EXPECT_EQ(ns->rpi, 7);
    EXPECT_EQ(d->NodeCount, 1);
    EXPECT_EQ(d->OrphanCount, 0u);
    FcNodeObject* ms = Create(0xFFFFFA, 0x2000000000000FFA);
    EXPECT_EQ(d->managementServerNode, ms);
}

TEST_F(FcNodes, WithEveryNodeInUseTheNextNameFindsNoNodeAndReports119) {
    for (ULONG i = 0; i < 1024; ++i)
        ASSERT_NE(Create(0x020000 + i, 0x2100000000000000ull + i), nullptr) << i;
    reports.clear();
    // Both DID and name are new and there are no orphans, so neither a move nor a recycle can
    // supply a node and the request has to fail.
    EXPECT_EQ(Create(0x030000, 0x2200000000000000ull), nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reportClass, 2);
    EXPECT_EQ(reports[0].code, 119);
}

TEST_F(FcNodes, NameDescriptorsOfFreedNodesAreReusedForTheNextNames) {
    for (ULONG i = 0; i < 1024; ++i)
        ASSERT_NE(Create(0x020000 + i, 0x2100000000000000ull + i), nullptr) << i;
    EXPECT_EQ(d->namesAvailable, 0u);
    // DID 0x020005 was created with the name 0x2100000000000005. Once this node is free, its
    // descriptor is the one that can be reclaimed although namesAvailable is 0.
    FcNodeObject* gone = FcPortFindNode(d, 0x020005);
    ReturnToFreeList(gone);
    FcNodeObject* fresh = Create(0x030000, 0x2200000000000000ull);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh, gone);  // the freed node, taken from the free list
    EXPECT_TRUE(FindByName(0x2200000000000000ull, fresh));
    UCHAR p[8];
    // The reclaimed descriptor must no longer answer to its former name, while the neighbour
    // checked next keeps its own.
    EXPECT_EQ(FcPortFindName(d, Wwn(p, 0x2100000000000005ull)), nullptr);
    EXPECT_TRUE(FindByName(0x2100000000000006ull, FcPortFindNode(d, 0x020006)));
}

TEST_F(FcNodes, ValidationNeedsALoggedInNodeAndClosesItsExchange) {
    FcNodeObject* node = Create(0x010200, 0x2100000000000001);
    node->PortLogin = 0;
    EXPECT_FALSE(FcPortValidateNode(node, TRUE));
    node->PortLogin = 1;
    node->ForcedOut = 1;
    EXPECT_FALSE(FcPortValidateNode(node, TRUE));
    // Both refusals happen before any state change is raised, so a refused validation leaves no
    // trace.
    EXPECT_TRUE(states.empty());
    node->ForcedOut = 0;
    node->openXri = 0x44;
    EXPECT_TRUE(FcPortValidateNode(node, TRUE));
    EXPECT_EQ(node->openXri, 0xFFFF);
    EXPECT_EQ(StateCodes(), (std::vector<UCHAR>{3, 10, 8}));  // invalid, management, progress
    EXPECT_EQ(d->ValidationRefCount, 1);
    EXPECT_EQ(node->ValidationRef, 1);
    // The ADISC to the node, then the CLOSE_XRI of its exchange.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0]->requestArea[0], 0x52);
    EXPECT_EQ(started[1]->iocb->ulpCommand, 0x11);
    EXPECT_EQ(started[1]->iocb->ulpContext, 0x44);
}

// One row gives the node's state before the call, the channel asked for, and the expected result,
// queueing and flags afterwards.
struct ChannelCase {
    const char* name;
    ULONG did;
    UCHAR portLogin;
    UCHAR generic;
    USHORT openXri;
    UCHAR xriPending;
    UCHAR channel;
    bool result;
    bool queued;
    bool channelRequest;  // the request is recorded as the node's channel request
    UCHAR xriPendingAfter;
    UCHAR genericAfter;
};

class FcOpenChannel : public FcNodes, public ::testing::WithParamInterface<ChannelCase> {};

// Never expected to run; only its address matters, to show that the call leaves the request's
// completion routine in place.
static void Marker(IocbContext*, PVOID) {}

TEST_P(FcOpenChannel, Branches) {
    const ChannelCase& k = GetParam();
    FcNodeObject* node = Create(k.did, 0x2100000000000001);
    ASSERT_NE(node, nullptr);
    node->PortLogin = k.portLogin;
    node->genericChannel = k.generic;
    node->openXri = k.openXri;
    node->XriPending = k.xriPending;
    IocbContext* request = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(2), nullptr, nullptr, &request), 0);
    request->completionRoutine = Marker;
    request->retryCount = 3;
    EXPECT_EQ(bool(FcPortOpenChannel(node, request, FALSE, k.channel)), k.result);
    EXPECT_EQ(request->channel, k.channel);
    EXPECT_EQ(node->channelQueue.Flink == &request->links, k.queued);
    EXPECT_EQ(node->channelRequest == request, k.channelRequest);
    EXPECT_EQ(node->XriPending, k.xriPendingAfter);
    EXPECT_EQ(node->genericChannel, k.genericAfter);
    EXPECT_EQ(request->completionRoutine, Marker);
    // A queued request must be unlinked before its context is freed, or the node's queue would
    // keep pointing at a returned context.
    if (k.queued)
        RemoveEntryList(&request->links);
    DhiCommonFreeIocbContext(ring(2), request);
}

// The row names become suffixes of the test names, so each must be unique and consist of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, FcOpenChannel,
    ::testing::Values(
        ChannelCase{"GenericRequest", 0x010200, 1, 1, 0xFFFF, 0, 1, true, false, false, 0, 1},
        ChannelCase{"OpenExchange", 0x010200, 1, 0, 0x20, 0, 1, true, false, false, 0, 0},
        ChannelCase{"ExchangePendingQueues", 0x010200, 1, 0, 0xFFFF, 1, 1, false, true, false, 1,
                    0},
        ChannelCase{"NotLoggedIn", 0x010200, 0, 0, 0xFFFF, 0, 1, false, false, false, 0, 0},
        // A well-known address that is not logged in is logged in through PLOGI first.
        ChannelCase{"WellKnownForcesLogin", 0xFFFFFC, 0, 0, 0xFFFF, 0, 1, false, false, true, 1, 1},
        // CREATE_XRI cannot be issued yet: the request is given up with no retries left.
        ChannelCase{"LoggedInNeedsExchange", 0x010200, 1, 0, 0xFFFF, 0, 2, false, false, true, 1,
                    0},
        ChannelCase{"LoggedInWithoutChannel", 0x010200, 1, 0, 0xFFFF, 0, 0, true, false, true, 0,
                    0}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

TEST_F(FcNodes, AGivenUpChannelRequestHasNoRetriesLeft) {
    FcNodeObject* node = Create(0x010200, 0x2100000000000001);
    IocbContext* request = nullptr;
    // Allocated before the ring is drained, since afterwards there would be no context left for
    // the request itself.
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(2), nullptr, nullptr, &request), 0);
    request->retryCount = 3;
    std::vector<IocbContext*> dry = DrainRing(2);  // no context for the CREATE_XRI
    EXPECT_FALSE(FcPortOpenChannel(node, request, FALSE, 2));
    for (IocbContext* c : dry)
        DhiCommonFreeIocbContext(ring(2), c);
    // Zero retries tell the request's owner not to try again, and the node no longer refers to the
    // request, so freeing it below leaves no dangling pointer.
    EXPECT_EQ(request->retryCount, 0);
    EXPECT_EQ(node->channelRequest, nullptr);
    DhiCommonFreeIocbContext(ring(2), request);
}

}  // namespace
}  // namespace crv::testing
