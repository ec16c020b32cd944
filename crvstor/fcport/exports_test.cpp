// The discovery exports and accessors on a DHI-2/3 port: the state-handler registry of the base
// and of each object (its 8 slots, the base's copy into objects opened later, removal from every
// copy), the walk of an object's nodes, the lookups that skip objects being deactivated, node
// lookups by RPI and DID, and the node statistics bounded by the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "crvstor/fcport/fcport_fixture.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"

namespace crv::testing {
namespace {

int calls = 0;
void Handler(FcDiscoveryObject*, FcNodeObject*, PVOID, UCHAR, USHORT) {
    calls++;
}
void OtherHandler(FcDiscoveryObject*, FcNodeObject*, PVOID, UCHAR, USHORT) {}

class FcExports : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort(true);
        port()->configScale = 1;
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        b = baseDiscovery();
        calls = 0;
    }
    // A vport object opened by the multiplexed discovery, as phase 1 opens it.
    FcDiscoveryObject* Open(USHORT id) {
        objects.push_back(std::make_unique<VirtObject>());
        b->discoveries[id] = &objects.back()->discovery;
        b->NextDiscId = id;
        EXPECT_TRUE(FcPortOpenDiscoveryMulti(b));
        return FcPortCoreGetDiscovery(b, id);
    }
    int Active(const FcStateHandlerSlot* slots) {
        int n = 0;
        for (int i = 0; i < FC_STATE_HANDLER_SLOTS; i++)
            n += slots[i].active;
        return n;
    }

    BaseDiscoveryObject* b = nullptr;
    std::vector<std::unique_ptr<VirtObject>> objects;
};

TEST_F(FcExports, EachObjectHoldsEightHandlersAndARemovalFreesItsSlot) {
    FcDiscoveryObject* d = Open(3);
    ASSERT_NE(d, nullptr);
    int before = Active(d->stateHandlers);
    int baseBefore = Active(b->stateHandlers);
    for (int i = before; i < FC_STATE_HANDLER_SLOTS; i++)
        EXPECT_TRUE(FcPortCoreRegisterStateHandler(d, Handler, nullptr, 1)) << i;
    EXPECT_FALSE(FcPortCoreRegisterStateHandler(d, OtherHandler, nullptr, 1));  // a ninth
    EXPECT_FALSE(FcPortCoreRegisterStateHandler(nullptr, OtherHandler, nullptr, 1));
    EXPECT_FALSE(FcPortCoreDeRegisterStateHandler(d, OtherHandler));  // never registered
    EXPECT_EQ(Active(d->stateHandlers), 8);                           // eight slots per object
    EXPECT_TRUE(FcPortCoreDeRegisterStateHandler(d, Handler));
    EXPECT_TRUE(FcPortCoreRegisterStateHandler(d, OtherHandler, nullptr, 1));
    EXPECT_EQ(Active(b->stateHandlers), baseBefore);  // the base's slots are its own
}

TEST_F(FcExports, ABaseRegistrationServesLaterObjectsAndItsRemovalReachesEveryCopy) {
    FcDiscoveryObject* early = Open(2);
    ASSERT_TRUE(FcPortCoreRegisterStateHandler(b, Handler, this, 0xFF));
    FcDiscoveryObject* later = Open(4);
    ASSERT_NE(later, nullptr);
    FcPortIndicateStateChange(early, nullptr, FC_STATE_NODE_UP, 0, FC_STATE_MASK_ALL);
    EXPECT_EQ(calls, 0);  // opened before the registration
    FcPortIndicateStateChange(later, nullptr, FC_STATE_NODE_UP, 0, FC_STATE_MASK_ALL);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(FcPortCoreDeRegisterStateHandler(b, Handler));
    FcPortIndicateStateChange(later, nullptr, FC_STATE_NODE_UP, 0, FC_STATE_MASK_ALL);
    EXPECT_EQ(calls, 1);  // the copy went with the base's slot
    FcDiscoveryObject* after = Open(5);
    FcPortIndicateStateChange(after, nullptr, FC_STATE_NODE_UP, 0, FC_STATE_MASK_ALL);
    EXPECT_EQ(calls, 1);
}

TEST_F(FcExports, TheNodeWalkCountsOnlyTheObjectsNodesInUse) {
    FcDiscoveryObject* d = Open(3);
    FcDiscoveryObject* other = Open(6);
    FcNodeObject* a = NewNode(d, 0x010200);
    NewNode(other, 0x010300);
    FcNodeObject* c = NewNode(d, 0x010400);
    ASSERT_TRUE(a && c);
    EXPECT_EQ(FcPortCoreEnumerateNode((FcDiscoveryObject*)(PVOID)b, 0), nullptr);
    std::vector<FcNodeObject*> walked;
    for (USHORT n = 0; FcNodeObject* node = FcPortCoreEnumerateNode(d, n); n++)
        walked.push_back(node);
    EXPECT_EQ(walked, (std::vector<FcNodeObject*>{a, c}));  // the base's array order
}

TEST_F(FcExports, LookupsSkipAnObjectBeingDeactivated) {
    FcDiscoveryObject* d = Open(3);
    Wwn(d->shared.wwpn, 0x2F00000000000003ull);
    UCHAR wwpn[8];
    Wwn(wwpn, 0x2F00000000000003ull);
    EXPECT_EQ(FcPortCoreGetDiscovery(b, 3), d);
    EXPECT_EQ(FcPortFindDiscoveryByWWPN(b, wwpn), d);
    EXPECT_EQ(FcPortCoreGetDiscovery(d, 77), d);  // an object answers for itself
    d->beingDeactivated = 1;
    EXPECT_EQ(FcPortCoreGetDiscovery(b, 3), nullptr);
    EXPECT_EQ(FcPortFindDiscoveryByWWPN(b, wwpn), nullptr);
    EXPECT_FALSE(FcPortGetVirtWWPN(port(), 3, wwpn));
    EXPECT_FALSE(FcPortCoreIsDiscoveryActive(d));
    EXPECT_EQ(FcPortGetDiscoveryId(nullptr), 0xFFFF);
    EXPECT_EQ(FcPortGetNodeDiscoveryId(nullptr), 0xFFFF);
}

TEST_F(FcExports, NodesAreFoundByRpiInTheirObjectAndByDidOnlyWhenLoggedIn) {
    FcDiscoveryObject* d0 = Open(0);
    FcDiscoveryObject* d3 = Open(3);
    FcNodeObject* n0 = NewNode(d0, 0x010200);
    FcNodeObject* n3 = NewNode(d3, 0x010300);
    n0->rpi = 9;
    n3->rpi = 9;
    EXPECT_EQ(FcPortFindNodeByRPI(port(), 3, 9), n3);
    EXPECT_EQ(FcPortFindNodeByRPI(port(), 0, 9), n0);
    EXPECT_EQ(FcPortFindNodeByRPI(port(), 0, 10), nullptr);
    EXPECT_EQ(FcPortFindNodeByRPI(port(), 8, 9), nullptr);
    EXPECT_EQ(FcPortGetRPIByDID(port(), 0x010200), 0xFFFF);  // not logged in
    n0->PortLogin = 1;
    EXPECT_EQ(FcPortGetRPIByDID(port(), 0x010200), 9);
    EXPECT_EQ(FcPortGetRPIByDID(port(), 0x010300), 0xFFFF);  // not in the first object
}

std::vector<std::pair<FcNodeObject*, ULONG>> nodeResets;
BOOLEAN RecordNodeReset(FcNodeObject* Node, ULONG Reason) {
    nodeResets.push_back({Node, Reason});
    return TRUE;
}

// An ABTS time-out reported by a DHI-2/3 adapter (asynchronous status 0x102 with the VPI and the
// RPI) resets the node with that RPI in the object of that DiscoveryId as unresponsive (6); an
// RPI or a VPI that names no node changes nothing.
TEST_F(FcExports, AnAbtsTimeOutResetsTheNodeAtItsVpiAndRpi) {
    FcDiscoveryObject* d0 = Open(0);
    FcDiscoveryObject* d3 = Open(3);
    FcNodeObject* n0 = NewNode(d0, 0x010200);
    FcNodeObject* n3 = NewNode(d3, 0x010300);
    n0->rpi = 9;
    n3->rpi = 9;
    n0->ops.reset = RecordNodeReset;
    n3->ops.reset = RecordNodeReset;
    const struct {
        USHORT vpi, rpi;
        FcNodeObject* reset;
    } kCases[] = {
        {3, 9, n3}, {0, 9, n0}, {0, 10, nullptr}, {8, 9, nullptr}, {0xFFFF, 0xFFFF, nullptr}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.vpi);
        nodeResets.clear();
        DhiIocb entry{};
        entry.ulpCommand = DHI_RSP_ASYNCH_STATUS;
        entry.asynchHalves[DHI_IOCB_ASYNCH_VPI] = k.vpi;
        entry.asynchHalves[DHI_IOCB_ASYNCH_EVENT] = 0x102;
        entry.ulpContext = k.rpi;
        Dhi23AbProcessCompletion(1, port(), &entry);
        if (k.reset == nullptr) {
            EXPECT_TRUE(nodeResets.empty());
        } else {
            EXPECT_EQ(nodeResets, (std::vector<std::pair<FcNodeObject*, ULONG>>{{k.reset, 6}}));
        }
    }
}

TEST_F(FcExports, NodeStatisticsCopyOnlyTheWholeEntriesThatFit) {
    FcDiscoveryObject* d = Open(0);
    std::vector<FcNodeObject*> nodes;
    for (ULONG did : {0x010200u, 0x010300u, 0x010400u, 0x010500u, 0x010600u}) {
        nodes.push_back(NewNode(d, did));
        nodes.back()->mapped = 1;
        nodes.back()->scsiAddress = 0xFFFF;
    }
    nodes[1]->mapped = 0;        // not mapped: left out
    nodes[2]->nodeTimedOut = 1;  // its node timer expired: left out
    std::vector<UCHAR> out(2 * 88 + 87, 0xEE);
    ULONG count = 99;
    ASSERT_TRUE(FcPortGetAllNodeStats(adapter(), b, 0, out.data(), ULONG(out.size()), &count));
    ASSERT_EQ(count, 2u);
    std::vector<ULONG> seen;
    for (ULONG i = 0; i < count; i++) {
        ULONG low = ULONG(out[i * 88 + 5]) << 16 | ULONG(out[i * 88 + 6]) << 8 | out[i * 88 + 7];
        seen.push_back(low);
        for (int k = 8; k < 88; k++)
            EXPECT_EQ(out[i * 88 + k], 0) << i << ":" << k;  // no counters table yet
    }
    std::vector<ULONG> eligible = {0x010200, 0x010500, 0x010600};
    for (ULONG s : seen)
        EXPECT_NE(std::find(eligible.begin(), eligible.end(), s), eligible.end()) << s;
    EXPECT_EQ(out[2 * 88], 0xEE);  // nothing written past the last whole entry
    count = 99;
    EXPECT_FALSE(FcPortGetAllNodeStats(adapter(), b, 9, out.data(), ULONG(out.size()), &count));
    EXPECT_EQ(count, 0u);
}

TEST_F(FcExports, ThePortTableAnswersForItsPortsOnly) {
    ULONG number = base()->f.portNumber;
    EXPECT_EQ(FcPortEnumerateDiscovery(number), b);
    EXPECT_EQ(FcPortEnumerateDiscovery(FC_PORT_DISCOVERY_TABLE_SIZE), nullptr);
    EXPECT_EQ(FcPortEnumerateDiscovery(0xFFFFFFFF), nullptr);
}

}  // namespace
}  // namespace crv::testing
