// The bridge's exported interface on a DHI-2/3 port: which exports an adapter in each state
// refuses (stopped, removed, removed while entering hibernation), what the context, channel and
// synchronised-call exports do when served, and the bounds of the node lookup by SCSI address.
#include "crvstor/bridge/ext_interface.h"

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

// The exports take plain function pointers, so the callbacks count in globals, which SetUp resets
// for each test.
int synchCalls = 0;
UCHAR Synch(CrvDeviceExtension*, PVOID Context) {
    synchCalls++;
    // Echoes the byte the context points to: getting 7 back proves that the context went in and
    // the result came out.
    return *(UCHAR*)Context;
}
int opens = 0;
UCHAR Open(PVOID, CrvExtChannel*, ULONG reserved, ULONG count) {
    opens++;
    // Slot 5 is answered only for the arguments 0 and 1, so a wrong call shows as slot 0.
    return reserved == 0 && count == 1 ? 5 : 0;
}

class CrvExtInterface : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        synchCalls = 0;
        opens = 0;
    }
};

// Runs the same calls in four adapter states. Removal refuses service unless hibernation is being
// entered, so the running and hibernating cases are served and the other two are not.
TEST_F(CrvExtInterface, AnUnusableAdapterRefusesEveryExportButTheNodeLookup) {
    struct Case {
        const char* name;
        bool stopped, removed, hibernating;
        bool served;
    };
    const Case cases[] = {
        {"Running", false, false, false, true},
        {"Stopped", true, false, false, false},
        {"RemovedOrPoweredDown", false, true, false, false},
        {"EnteringHibernation", false, true, true, true},
    };
    FcDiscoveryObject* d = Discovery0();
    FcNodeObject* n = NewNode(d, 0x010200);
    n->TypeMask = FC_TYPE_FCP_TARGET;
    n->flags |= FC_NODE_SCSI_ADDRESS_HELD;
    n->scsiAddress = CRV_SCSI_ADDRESS(1, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter()->switches.stopped = c.stopped;
        adapter()->powerRemoved = c.removed;
        adapter()->powerHibernating = c.hibernating;
        USHORT free = ring(1)->freeCount;
        IocbContext* locked = CrvBridgeExtAllocIocbContext(port(), 1);
        IocbContext* inSynch = CrvBridgeExtAllocIocbContextInSynch(port(), 1);
        EXPECT_EQ(locked != nullptr, c.served);
        EXPECT_EQ(inSynch != nullptr, c.served);
        if (c.served) {
            EXPECT_EQ(locked->completionArgument, adapter());
            // Both forms draw from the same ring: two contexts are gone here and both are back
            // after the two frees.
            EXPECT_EQ(ring(1)->freeCount, free - 2);
            EXPECT_EQ(CrvBridgeExtFreeIocbContext(port(), locked), TRUE);
            CrvBridgeExtFreeIocbContextInSynch(port(), inSynch);
            EXPECT_EQ(ring(1)->freeCount, free);
        }
        CrvExtChannelProvider provider = {Open};
        // 0xAA is a marker that must survive a refused open, while a served one overwrites it with
        // 5.
        CrvExtChannel channel = {&provider, 0xAA};
        EXPECT_EQ(CrvBridgeExtOpenChannel(port(), &channel), c.served ? 5 : 0);
        EXPECT_EQ(channel.slotIndex, c.served ? 5u : 0xAAu);
        UCHAR answer = 7;
        EXPECT_EQ(CrvBridgeSynchronizeAccess(port(), &answer, Synch), c.served ? 7 : 0);
        EXPECT_EQ(CrvBridgeExtGetNodeByPathAndTarget(port(), 1, 2), n);  // never refused
    }
    // Two of the four states are served, so each callback ran twice; a refusal must not reach the
    // client's code at all.
    EXPECT_EQ(synchCalls, 2);
    EXPECT_EQ(opens, 2);
    // Returns the adapter to the running state before the fixture is torn down.
    adapter()->switches.stopped = 0;
    adapter()->powerRemoved = 0;
    adapter()->powerHibernating = 0;
}

TEST_F(CrvExtInterface, TheNodeLookupSearchesOnlyAddressesThatExist) {
    FcDiscoveryObject* d = Discovery0();
    FcNodeObject* last = NewNode(d, 0x010200);
    last->TypeMask = FC_TYPE_FCP_TARGET;
    last->flags |= FC_NODE_SCSI_ADDRESS_HELD;
    // The highest valid address; target 128 and path 8 in the checks below each lie one step
    // outside.
    last->scsiAddress = CRV_SCSI_ADDRESS(7, 127);
    FcNodeObject* initiator = NewNode(d, 0x010300);
    // This node holds an address inside the range, so its type alone keeps it from being found at
    // (0, 3).
    initiator->TypeMask = FC_TYPE_FCP_INITIATOR;
    initiator->flags |= FC_NODE_SCSI_ADDRESS_HELD;
    initiator->scsiAddress = CRV_SCSI_ADDRESS(0, 3);
    EXPECT_EQ(CrvBridgeExtGetNodeByPathAndTarget(port(), 7, 127), last);
    EXPECT_EQ(CrvBridgeExtGetNodeByPathAndTarget(port(), 7, 128), nullptr);
    EXPECT_EQ(CrvBridgeExtGetNodeByPathAndTarget(port(), 8, 127), nullptr);
    EXPECT_EQ(CrvBridgeExtGetNodeByPathAndTarget(port(), 0, 3), nullptr);  // not a target
    // A valid address that no node holds: the search runs to its end and gives null.
    EXPECT_EQ(CrvBridgeExtGetNodeByPathAndTarget(port(), 6, 127), nullptr);
}

}  // namespace
}  // namespace crv::testing
