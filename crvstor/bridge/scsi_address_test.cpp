// SCSI address binding on a port whose FC port layer is initialised: the addresses FCP targets
// get from automatic mapping, the persistent binding table, a boot-from-SAN target (named or on
// a loop) and the Hyper-V bind mode; a full table; the two path kinds kept apart; a returning DID
// taking its predecessor's address; out-of-range indexes refused; address validation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/bridge/port_events.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

// Reads as path 255, target 255, outside the table of 8 paths by 128 targets, so it cannot collide
// with an address a target could get.
constexpr USHORT kNone = 0xFFFF;

struct TargetSpec {
    ULONG did;
    uint64_t wwpn;
    USHORT expected;  // path in bits 0-7, target in bits 8-15; kNone: not mapped
    bool bound;       // persistently bound
};

// One row of the persistent table. In flags, bit 13 (0x2000) says the entry carries an address,
// and bits 14-15 select what the identity is: 0x2000 goes with a DID, 0xA000 with a port name. A
// row with 0x8000 alone therefore binds nothing.
struct BindingSpec {
    USHORT path;
    USHORT target;
    USHORT flags;
    uint64_t wwn;  // 0: the DID below
    ULONG did;
};

struct AddressCase {
    const char* name;
    // Goes into autoMapEffective; with 0, a target gets an address only from a matching binding.
    UCHAR autoMap;
    // A CRV_BIND_MODE_* value: 2 matches by port name, 3 by DID, 4 is Hyper-V.
    UCHAR bindMode;
    bool boot;
    bool bootByWwpn;
    uint64_t bootWwpn;
    ULONG bootDid;
    std::vector<BindingSpec> bindings;
    std::vector<TargetSpec> targets;  // assigned in this order
};

// Rows are positional, in the field order of AddressCase. Expected addresses read target first:
// 0x0501 is path 1, target 5. In the boot rows the boot target arrives second and still gets
// 0x0000, so that address must be kept back from the first arrival, which gets 0x0100. In the loop
// row the target number is the position of the AL_PA in the loop-ID table: 0xEF is 0, 0xE8 is 1
// and 0x01 is 125, hence 0x7D00. Hyper-V starts at path 7 and counts targets upward within it.
const AddressCase kCases[] = {
    {"AutomaticMappingFillsPathZeroFromTargetZero",
     2,
     2,
     false,
     false,
     0,
     0,
     {},
     {{0x010200, 0x2100000000000001, 0x0000, false},
      {0x010300, 0x2100000000000002, 0x0100, false},
      {0x010400, 0x2100000000000003, 0x0200, false}}},
    {"BootTargetByNameTakesAddressZeroOthersStartAtOne",
     2,
     2,
     true,
     true,
     0x2100000000000002,
     0,
     {},
     {{0x010200, 0x2100000000000001, 0x0100, false},
      {0x010300, 0x2100000000000002, 0x0000, false},
      {0x010400, 0x2100000000000003, 0x0200, false}}},
    {"BootTargetByDidTakesAddressZero",
     3,
     3,
     true,
     false,
     0,
     0x010300,
     {},
     {{0x010200, 0x2100000000000001, 0x0100, false},
      {0x010300, 0x2100000000000002, 0x0000, false}}},
    {"WwpnBindingGivesItsAddressAndMarksTheNodeBound",
     2,
     2,
     false,
     false,
     0,
     0,
     {{1, 5, 0xA000, 0x2100000000000002, 0}},
     {{0x010200, 0x2100000000000001, 0x0000, false}, {0x010300, 0x2100000000000002, 0x0501, true}}},
    {"DidBindingInDidModeWithoutAutomaticMapping",
     0,
     3,
     false,
     false,
     0,
     0,
     {{2, 9, 0x2000, 0, 0x010300}},
     {{0x010200, 0x2100000000000001, kNone, false}, {0x010300, 0x2100000000000002, 0x0902, true}}},
    {"WithoutAutomaticMappingOrTableNothingIsMapped",
     0,
     2,
     false,
     false,
     0,
     0,
     {},
     {{0x010200, 0x2100000000000001, kNone, false}}},
    {"AnEntryWithoutItsAddressBitIsNotABinding",
     0,
     2,
     false,
     false,
     0,
     0,
     {{1, 5, 0x8000, 0x2100000000000001, 0}},
     {{0x010200, 0x2100000000000001, kNone, false}}},
    {"BootDidOnALoopGivesEveryNodeItsLoopId",
     2,
     2,
     true,
     false,
     0,
     0x0000E8,
     {},
     {{0x0000E8, 0x2100000000000001, 0x0100, true},
      {0x0000EF, 0x2100000000000002, 0x0000, true},
      {0x000001, 0x2100000000000003, 0x7D00, true}}},
    {"HyperVModeAddressesDownwardFromPathSeven",
     2,
     4,
     false,
     false,
     0,
     0,
     {},
     {{0x010200, 0x2100000000000001, 0x0007, false},
      {0x010300, 0x2100000000000002, 0x0107, false}}},
};

// Builds the port, then lets a test set the adapter's mapping fields, load a binding table with
// Bindings, create logged-in targets with Target and hand them to the bridge. Address state lives
// in the adapter, so within a test each assignment sees the addresses taken before it.
class ScsiAddressTest : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        d = FabricDiscovery0();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests use d
        // unchecked.
        ASSERT_NE(d, nullptr);
        adapter()->ioState.baseDiscovery = baseDiscovery();
    }

    // Makes a node that looks like a logged-in FCP target without any login exchange. The node
    // name is the port name with one bit flipped (0x2100000000000001 gives 0x2000000000000001), so
    // a match on the wrong name cannot pass unnoticed.
    FcNodeObject* Target(ULONG did, uint64_t wwpn) {
        UCHAR wwnn[8], port[8];
        FcNodeObject* n =
            FcPortCreateNodeObject(d, did, Wwn(wwnn, wwpn ^ 0x0100000000000000), Wwn(port, wwpn));
        EXPECT_NE(n, nullptr);
        n->TypeMask = FC_TYPE_FCP_TARGET;
        n->PortLogin = 1;
        n->ProcessLogin = 1;
        return n;
    }

    // Replaces the adapter's table and applies it through CrvBindUpdateScsiTable, even when specs
    // is empty. The adapter gets a raw pointer into entries, which is why the vector is a fixture
    // member and the pointer is set again after every assign. The table's own flags are left
    // alone, so a test that needs them sets them first.
    void Bindings(const std::vector<BindingSpec>& specs) {
        entries.assign(specs.size(), CrvBindingEntry{});
        for (size_t i = 0; i < specs.size(); ++i) {
            entries[i].path = specs[i].path;
            entries[i].target = specs[i].target;
            entries[i].flags = specs[i].flags;
            if (specs[i].wwn != 0)
                Wwn(*reinterpret_cast<UCHAR(*)[8]>(entries[i].identity), specs[i].wwn);
            else
                std::memcpy(entries[i].identity, &specs[i].did, 4);
        }
        adapter()->bindingTable.entries = entries.empty() ? nullptr : entries.data();
        adapter()->bindingTable.count = USHORT(entries.size());
        CrvBindUpdateScsiTable(adapter(), &adapter()->bindingTable);
    }

    bool Used(USHORT address) const {
        // The table is laid out path by path, 128 targets each: 0x0501 is slot 1 * 128 + 5 = 133.
        return adapter_()->scsiTable[(address & 0xFF) * 128 + (address >> 8)] != 0;
    }
    CrvDeviceExtension* adapter_() const { return const_cast<ScsiAddressTest*>(this)->adapter(); }

    FcDiscoveryObject* d = nullptr;
    std::vector<CrvBindingEntry> entries;
};

class ScsiAddressCases : public ScsiAddressTest,
                         public ::testing::WithParamInterface<AddressCase> {};

// Targets are created and assigned one at a time, so the order in the case decides who finds which
// address free.
TEST_P(ScsiAddressCases, EachTargetGetsTheAddressItsBindingGives) {
    const AddressCase& k = GetParam();
    CrvDeviceExtension* a = adapter();
    a->autoMapEffective = k.autoMap;
    d->shared.bindMode = k.bindMode;
    a->bootDevice.enabled = k.boot;
    a->bootDevice.byWwpn = k.bootByWwpn;
    Wwn(*reinterpret_cast<UCHAR(*)[8]>(a->bootDevice.wwpn), k.bootWwpn);
    a->bootDevice.did = k.bootDid;
    Bindings(k.bindings);
    for (const TargetSpec& t : k.targets) {
        FcNodeObject* n = Target(t.did, t.wwpn);
        BOOLEAN assigned = CrvBridgeAssignNode(d, n);
        SCOPED_TRACE(::testing::Message() << "DID " << std::hex << t.did);
        if (t.expected == kNone) {
            EXPECT_FALSE(assigned);
            EXPECT_FALSE(n->mapped);
            EXPECT_FALSE(n->flags & FC_NODE_SCSI_ADDRESS_HELD);
            // Skips the checks below: kNone would make Used index slot 255 * 128 + 255, far beyond
            // the 1024 in the table.
            continue;
        }
        // Ends the whole case on failure, since the addresses of later targets depend on this one
        // having been taken.
        ASSERT_TRUE(assigned);
        EXPECT_TRUE(n->mapped);
        EXPECT_TRUE(n->flags & FC_NODE_SCSI_ADDRESS_HELD);
        EXPECT_EQ(n->scsiAddress, t.expected);
        EXPECT_EQ(n->persistentlyBound != 0, t.bound);
        EXPECT_TRUE(Used(t.expected));
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Bindings, ScsiAddressCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Marks every slot directly instead of creating 1024 nodes. Both messages are expected: one from
// the search that finds nothing, one from the caller that gives up on the node.
TEST_F(ScsiAddressTest, AFullTableLeavesTheNextTargetUnmappedAndReportsIt) {
    adapter()->autoMapEffective = 2;
    d->shared.bindMode = 2;
    std::memset(adapter()->scsiTable, 1, sizeof(adapter()->scsiTable));
    FcNodeObject* n = Target(0x010200, 0x2100000000000001);
    EXPECT_FALSE(CrvBridgeAssignNode(d, n));
    EXPECT_FALSE(n->mapped);
    EXPECT_TRUE(CommonRing().contains(
        "CrvBindGetNextFreeAddr: No SCSI addresses are available: table is full..."));
    EXPECT_TRUE(CommonRing().contains("CrvBridgeAssignAddr: Failed to assign SCSI address"));
}

TEST_F(ScsiAddressTest, NormalAndHyperVAddressesNeverShareAPath) {
    CrvDeviceExtension* a = adapter();
    USHORT address = 0;
    // Paths 0-6 full of normal addresses: the normal search ends there and path 7 stays free.
    ASSERT_TRUE(CrvBindGetNextHyperVAddr(a, &address));
    EXPECT_EQ(address, 0x0007);
    ASSERT_TRUE(CrvBindAddScsiAddress(a, address));
    for (ULONG p = 0; p < 7; ++p)
        for (ULONG t = 0; t < 128; ++t)
            a->scsiTable[p * 128 + t] = 1;
    // Path 7 has a single target taken, so the refusal comes from the path belonging to Hyper-V
    // and not from a lack of free slots.
    EXPECT_FALSE(CrvBindGetNextFreeAddr(a, &address));
    // A path used by normal addresses stops the Hyper-V search from reaching below it.
    std::memset(a->scsiTable, 0, sizeof(a->scsiTable));
    // The path masks are stored apart from the table, so clearing the table alone would leave path
    // 7 claimed by the first half of the test.
    a->ioState.hyperVPathMask = 0;
    a->ioState.normalPathMask = 0;
    ASSERT_TRUE(CrvBindGetNextFreeAddr(a, &address));
    EXPECT_EQ(address, 0x0000);
    for (ULONG p = 1; p < 8; ++p)
        for (ULONG t = 0; t < 128; ++t)
            a->scsiTable[p * 128 + t] = 1;
    // Paths 1-7 are full but path 0 is still almost empty; what bars it is the normal address just
    // searched out there.
    EXPECT_FALSE(CrvBindGetNextHyperVAddr(a, &address));
}

TEST_F(ScsiAddressTest, AReturningDidInDidModeTakesItsPredecessorsAddress) {
    adapter()->autoMapEffective = 3;
    d->shared.bindMode = 3;
    FcNodeObject* first = Target(0x010200, 0x2100000000000001);
    FcNodeObject* gone = Target(0x010300, 0x2100000000000002);
    ASSERT_TRUE(CrvBridgeAssignNode(d, first));
    ASSERT_TRUE(CrvBridgeAssignNode(d, gone));
    ASSERT_EQ(gone->scsiAddress, 0x0100);
    // The slot of address 0x0100, path 0 and target 1, filled by hand to tie a LUN to the node
    // that is about to go.
    LunContext* lun = &adapter()->lunContexts[0 * 128 + 1];
    lun->path = 0;
    lun->target = 1;
    lun->node = gone;
    // A new port name at the same DID: the old node is orphaned and detached.
    FcNodeObject* back = Target(0x010300, 0x2100000000000009);
    ASSERT_NE(back, gone);
    // Has to run before back is assigned: it unmaps gone but leaves it noted in previousNode, the
    // state from which the handover starts. Once back holds the address, previousNode is null
    // again.
    CrvBridgeHandleNewNode(adapter(), gone);
    EXPECT_EQ(lun->previousNode, gone);
    EXPECT_FALSE(gone->mapped);
    ASSERT_TRUE(CrvBridgeAssignNode(d, back));
    EXPECT_EQ(back->scsiAddress, 0x0100);
    EXPECT_TRUE(back->flags & FC_NODE_SCSI_ADDRESS_HELD);
    EXPECT_FALSE(gone->flags & FC_NODE_SCSI_ADDRESS_HELD);
    EXPECT_EQ(lun->previousNode, nullptr);
    // The address was handed over, not taken anew: the next target still gets 0x0200.
    FcNodeObject* next = Target(0x010400, 0x2100000000000003);
    ASSERT_TRUE(CrvBridgeAssignNode(d, next));
    EXPECT_EQ(next->scsiAddress, 0x0200);
}

TEST_F(ScsiAddressTest, AddressesAtOrBeyondPathEightOrTargetOneTwentyEightAreRefused) {
    CrvDeviceExtension* a = adapter();
    // Each value breaks a limit differently. 0x0008 is path 8, slot 1024, one past the end. 0x8000
    // is target 128 on path 0, slot 128, which lies inside the table but belongs to path 1, target
    // 0, so a check of the slot number alone would miss it.
    for (USHORT address : {USHORT(0x0008), USHORT(0x8000), USHORT(0xFFFF)}) {
        EXPECT_FALSE(CrvBindAddScsiAddress(a, address)) << address;
        EXPECT_FALSE(CrvBindDeleteScsiAddress(a, address)) << address;
    }
    // The highest valid address, path 7 and target 127, is slot 1023. Adding a taken address or
    // deleting a free one returns FALSE.
    EXPECT_TRUE(CrvBindAddScsiAddress(a, 0x7F07));
    EXPECT_FALSE(CrvBindAddScsiAddress(a, 0x7F07));
    EXPECT_TRUE(CrvBindDeleteScsiAddress(a, 0x7F07));
    EXPECT_FALSE(CrvBindDeleteScsiAddress(a, 0x7F07));
    // A binding beyond the table marks nothing; one inside does.
    Bindings({{8, 0, 0xA000, 0x2100000000000001, 0}, {3, 127, 0xA000, 0x2100000000000002, 0}});
    for (ULONG i = 0; i < 1024; ++i)
        EXPECT_EQ(a->scsiTable[i], i == 3 * 128 + 127 ? 1 : 0) << i;
}

TEST_F(ScsiAddressTest, BindingTableFlagsSetTheLunSwitches) {
    std::vector<BindingSpec> none;
    // Set before Bindings, which applies them. The LUN switches follow the table flags even with
    // no entries, and lunAutomap is inverted: it is on when the flags are clear.
    adapter()->bindingTable.flags = 0x0002 | 0x0004;
    Bindings(none);
    EXPECT_EQ(adapter()->lunMaskOverride, 1);
    EXPECT_EQ(adapter()->lunAutomap, 0);
    adapter()->bindingTable.flags = 0;
    Bindings(none);
    EXPECT_EQ(adapter()->lunMaskOverride, 0);
    EXPECT_EQ(adapter()->lunAutomap, 1);
}

TEST_F(ScsiAddressTest, BindModeComesFromTheFirstEntrysBindType) {
    struct {
        USHORT flags;
        UCHAR mode;
        UCHAR type;
    } rows[] = {{0x2000, 3, 0}, {0x6000, 1, 1}, {0xA000, 2, 2}, {0xE000, 0, 2}};
    EXPECT_EQ(CrvBindGetBindMode(adapter()), 0);  // no table
    for (const auto& r : rows) {
        Bindings({{0, 1, r.flags, 0x2100000000000001, 0}});
        EXPECT_EQ(CrvBindGetBindMode(adapter()), r.mode) << r.flags;
        EXPECT_EQ(CrvBindGetBindType(adapter(), 0), r.type) << r.flags;
    }
}

TEST_F(ScsiAddressTest, ValidationAnswersByPathTargetAndWhoIsThere) {
    adapter()->autoMapEffective = 2;
    d->shared.bindMode = 2;
    FcNodeObject* n = Target(0x010200, 0x2100000000000001);
    ASSERT_TRUE(CrvBridgeAssignNode(d, n));
    struct {
        ULONG path, target;
        ULONG status;
        // In order: path out of range, target out of range, a valid address with nobody there, and
        // the mapped target.
        bool found;
    } rows[] = {{8, 0, 7, false}, {0, 200, 33, false}, {0, 5, 10, false}, {0, 0, 1, true}};
    for (const auto& r : rows) {
        // A value no answer uses, so the check also proves that Status is written when the call
        // returns FALSE.
        ULONG status = 0xDEAD;
        EXPECT_EQ(CrvBridgeValidateScsiAddress(adapter(), r.path, r.target, &status) != 0, r.found);
        EXPECT_EQ(status, r.status) << r.path << ":" << r.target;
    }
    // The node stays mapped at 0:0, yet the answer is the same selection timeout as for an empty
    // address.
    n->ValidationRef = 1;  // a validation pending makes the target unusable
    ULONG status = 0;
    EXPECT_FALSE(CrvBridgeValidateScsiAddress(adapter(), 0, 0, &status));
    EXPECT_EQ(status, 10u);
}

}  // namespace
}  // namespace crv::testing
