// FC port layer objects: node counts by ConfigScale, the per-DiscoveryId name tables, the PRLI
// templates, the stale list and the name-server buffers inside the DMA area.
#include <gtest/gtest.h>

#include <array>

#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

// Each test builds a port with MakePort, runs FcPortCoreInitialize on it and then reads the
// resulting structures directly, through the base objects or the DMA area. Settings that
// initialization derives its tables from, such as configScale and the adapter's WWPN, are written
// between those two calls. Name derivation and name-server buffers run from case tables, with a
// new port for each row. The stale-list test also builds virtual objects by hand, drives them
// through linking, staleness and freeing, and checks that memory charge and node pool return to
// their starting values.
class FcObjects : public FcPortTest {};

TEST_F(FcObjects, ConfigScaleGivesTheNodeCountAndAFreeListOfThatLength) {
    // Scale 0 is the only small pool; 1, 2 and 4 share the 1024 limit, so the count does not grow
    // with the scale.
    const std::pair<UCHAR, USHORT> cases[] = {{0, 128}, {1, 1024}, {2, 1024}, {4, 1024}};
    for (auto [scale, nodes] : cases) {
        EXPECT_EQ(FcPortMaxNodeObjects(scale), nodes) << int(scale);
    }
    MakePort();
    port()->configScale = 0;
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    BaseDiscoveryObject* b = baseDiscovery();
    EXPECT_EQ(b->maxNodeObjects, 128);
    EXPECT_EQ(b->maxNodeObjectsCopy, 128);
    size_t onList = 0;
    // The list is circular and its head sits in the base object, so the walk ends on meeting the
    // head again, which is not itself counted.
    for (PLIST_ENTRY e = b->nodeFreeList.Flink; e != &b->nodeFreeList; e = e->Flink)
        ++onList;
    EXPECT_EQ(onList, 128u);
}

// The name becomes the test's suffix, so it must be a valid identifier part. The entries sample
// only the ids where the derivation is interesting.
struct NameCase {
    const char* name;
    ULONG wwpnHigh;
    // (DiscoveryId, expected high half, usable)
    std::vector<std::tuple<int, uint32_t, bool>> entries;
};

class FcVirtualNames : public FcPortTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(FcVirtualNames, DeriveFromThePortNameAndNeverRepeat) {
    const NameCase& k = GetParam();
    MakePort(true);
    // Only the first four name bytes change here; the low half stays as the fixture set it and
    // must reappear in each sampled entry.
    adapter()->WWPN[0] = k.wwpnHigh;
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    BaseDiscoveryObject* b = baseDiscovery();
    const UCHAR low[4] = {0x5D, 0xA1, 0xB2, 0xC3};
    // The node name does not vary with the id: a fixed 20 00 00 00 followed by the port name's low
    // half.
    const UCHAR wwnn[8] = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xA1, 0xB2, 0xC3};
    for (auto [id, high, usable] : k.entries) {
        const UCHAR* e = b->wwpnTable[id];
        // The table holds bytes in wire order, so 0x20030000 must read 20 03 00 00 whatever the
        // host's byte order.
        EXPECT_EQ(e[0], UCHAR(high >> 24)) << id;
        EXPECT_EQ(e[1], UCHAR(high >> 16)) << id;
        EXPECT_EQ(e[2], UCHAR(high >> 8)) << id;
        EXPECT_EQ(e[3], UCHAR(high)) << id;
        EXPECT_EQ(std::memcmp(e + 4, low, 4), 0) << id;
        EXPECT_EQ(std::memcmp(b->wwnnTable[id], wwnn, 8), 0) << id;
        // A repeated entry still holds its derived name; only this check tells that it must not be
        // used.
        EXPECT_EQ(bool(FcPortIsVirtWwpnUsable(b, USHORT(id))), usable) << id;
    }
}

// Entry 0 is the port's own name. The others expect 0x20 in byte 0 and the id ORed with the port's
// byte 1 in byte 1. With byte 1 = 0x01, id 2 gives 0x03 and id 3 gives 0x03 again, so 3 is the
// duplicate, while id 4 gives a new 0x05.
INSTANTIATE_TEST_SUITE_P(
    Tables, FcVirtualNames,
    ::testing::Values(
        NameCase{"Naa1",
                 0x10000000,
                 {{0, 0x10000000, true}, {1, 0x20010000, true}, {255, 0x20FF0000, true}}},
        // Byte 1 all ones: every derived entry is 0x20FF0000; only the first of them is kept.
        NameCase{"ByteOneAllOnes",
                 0x10FF0000,
                 {{0, 0x10FF0000, true},
                  {1, 0x20FF0000, true},
                  {2, 0x20FF0000, false},
                  {255, 0x20FF0000, false}}},
        // NAA 2 with byte 1 = 01: entry 1 repeats entry 0; entry 3 repeats entry 2.
        NameCase{"EntryOneRepeatsThePort",
                 0x20010000,
                 {{0, 0x20010000, true},
                  {1, 0x20010000, false},
                  {2, 0x20030000, true},
                  {3, 0x20030000, false},
                  {4, 0x20050000, true}}}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(FcObjects, PrliTemplatesHoldTheirWireBytes) {
    MakePort();
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    // The arrays start as zeros and are compared whole, so a stray byte anywhere in a template
    // fails too.
    std::array<UCHAR, 340> fcp{}, nvme{};
    // The lengths fit together: a 4-byte header and one 0x10-byte page make 0x14 here, and a
    // 0x14-byte page makes 0x18 for NVMe.
    fcp[0] = 0x20;
    fcp[1] = 0x10;
    fcp[2] = 0x00;
    fcp[3] = 0x14;
    fcp[4] = 0x08;
    fcp[6] = 0x20;
    fcp[18] = 0x03;
    fcp[19] = 0xA2;
    nvme[0] = 0x20;
    nvme[1] = 0x14;
    nvme[2] = 0x00;
    nvme[3] = 0x18;
    nvme[4] = 0x28;
    nvme[19] = 0x20;
    auto* area = static_cast<UCHAR*>(port()->fcDmaArea);
    EXPECT_EQ(std::memcmp(area + 468, fcp.data(), 340), 0);
    EXPECT_EQ(std::memcmp(area + 808, nvme.data(), 340), 0);
    // Virtual and physical addresses must use the same offset into the area. The templates adjoin:
    // 468 + 340 = 808.
    EXPECT_EQ(base()->f.fcpPrliTemplate.virtualAddress, area + 468);
    EXPECT_EQ(base()->f.nvmePrliTemplate.physical, port()->fcDmaPhysical + 808);
    EXPECT_EQ(base()->f.loginTemplate.physical, port()->fcDmaPhysical + 128);
}

struct BufferCase {
    bool npiv;
    USHORT id;
    bool given;
};

class FcNameServerBuffers : public FcPortTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(FcNameServerBuffers, AreGivenOnlyInsideTheAllocatedArea) {
    const BufferCase& k = GetParam();
    MakePort(k.npiv);
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    FcNameServerBuffer buffer = {};
    ASSERT_EQ(bool(FcPortGetNameServerBuffer(base(), k.id, &buffer)), k.given);
    if (k.given) {
        // Each id owns one 4352-byte slot starting at 1488, so id 255 begins at 1111248. The ull
        // suffix keeps the arithmetic in 64 bits.
        ULONG64 physical = port()->fcDmaPhysical + 1488 + 4352ull * k.id;
        EXPECT_EQ(buffer.virtualAddress,
                  static_cast<UCHAR*>(port()->fcDmaArea) + 1488 + 4352 * k.id);
        EXPECT_EQ(buffer.physicalLow, ULONG(physical));
        EXPECT_EQ(buffer.physicalHigh, ULONG(physical >> 32));
        // The buffer length is in the low 24 bits; the top byte is masked off and not checked.
        EXPECT_EQ(buffer.bdeWord & 0xFFFFFF, 4352u);
    }
}

// Without NPIV only id 0 has a buffer; with it, 255 is the last one and 256 is refused.
INSTANTIATE_TEST_SUITE_P(Ids, FcNameServerBuffers,
                         ::testing::Values(BufferCase{false, 0, true}, BufferCase{false, 1, false},
                                           BufferCase{false, 256, false}, BufferCase{true, 0, true},
                                           BufferCase{true, 1, true}, BufferCase{true, 255, true},
                                           BufferCase{true, 256, false}));

TEST_F(FcObjects, TwoStaleObjectsGoToTheStaleListInOneTickWithTheirNodesFreed) {
    MakePort(true);
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    BaseDiscoveryObject* b = baseDiscovery();
    FcDiscoveryObject* keep = Discovery0();
    const LONG charged = b->virtMemoryCharged;
    FcDiscoveryObject* objects[2];
    for (int i = 0; i < 2; ++i) {
        VirtObject* v = FcPortAllocVirtObject(port());
        ASSERT_NE(v, nullptr);
        std::memset(v, 0, sizeof(*v));
        objects[i] = &v->discovery;
        // The copy brings the base's marker along, so it is cleared: this object is not the base.
        objects[i]->shared = b->shared;
        objects[i]->shared.baseMarker = 0;
        objects[i]->base = b;
        FcPortInitializeDiscoveryNames(objects[i]);
        // The id must be set before linking, since the linked object is expected to carry it: the
        // second one ends up with discoveryId 2.
        b->NextDiscId = USHORT(i + 1);
        FcPortLinkDiscoveryObject(b, objects[i]);
        b->discoveries[i + 1] = objects[i];
    }
    EXPECT_EQ(b->virtMemoryCharged, charged + 2 * LONG(sizeof(VirtObject)));
    EXPECT_EQ(b->DiscoveryCount, 3);
    EXPECT_EQ(objects[1]->discoveryId, 2);
    EXPECT_EQ(objects[1]->shared.elsBuffersPosted, 1);
    EXPECT_EQ(std::memcmp(objects[1]->shared.wwpn, b->wwpnTable[2], 8), 0);

    UCHAR n[8], p[8];
    FcNodeObject* mapped = FcPortCreateNodeObject(objects[0], 0x010200, Wwn(n, 0x2000000000000001),
                                                  Wwn(p, 0x2100000000000001));
    FcNodeObject* defaulted = FcPortCreateNodeObject(
        objects[0], 0x010300, Wwn(n, 0x2000000000000002), Wwn(p, 0x2100000000000002));
    FcNodeObject* unmapped = FcPortCreateNodeObject(
        objects[1], 0x010400, Wwn(n, 0x2000000000000003), Wwn(p, 0x2100000000000003));
    ASSERT_TRUE(mapped && defaulted && unmapped);
    // The three nodes cover mapped, mapped with defaulted, and neither; all hold an address, so
    // any difference afterwards comes from those two bytes.
    mapped->mapped = 1;
    mapped->flags |= FC_NODE_SCSI_ADDRESS_HELD;
    defaulted->mapped = 1;
    defaulted->defaulted = 1;
    defaulted->flags |= FC_NODE_SCSI_ADDRESS_HELD;
    unmapped->flags |= FC_NODE_SCSI_ADDRESS_HELD;
    // Both are marked before the single call, so unlinking one neighbour must not lose the other.
    objects[0]->stale = 1;
    objects[1]->stale = 1;

    FcPortLinkStaleDiscoveryObjects(b);

    EXPECT_EQ(b->shared.next, keep);
    EXPECT_EQ(keep->shared.next, nullptr);
    ASSERT_EQ(b->staleList, objects[0]);
    EXPECT_EQ(objects[0]->shared.next, objects[1]);
    EXPECT_EQ(objects[1]->shared.next, nullptr);
    EXPECT_EQ(b->discoveries[1], nullptr);
    EXPECT_EQ(b->discoveries[2], nullptr);
    size_t free = 0;
    for (PLIST_ENTRY e = b->nodeFreeList.Flink; e != &b->nodeFreeList; e = e->Flink)
        ++free;
    EXPECT_EQ(free, b->maxNodeObjects);
    for (FcNodeObject* node : {mapped, defaulted, unmapped}) {
        // The nodes stay readable after being freed because they go back to the base's pool.
        EXPECT_EQ(node->flags & FC_NODE_IN_USE, 0);
        EXPECT_EQ(node->owner, nullptr);
    }
    // Only the mapped node whose second mapping byte is clear gives its address back.
    EXPECT_EQ(mapped->flags & FC_NODE_SCSI_ADDRESS_HELD, 0);
    EXPECT_EQ(mapped->mapped, 0);
    EXPECT_NE(defaulted->flags & FC_NODE_SCSI_ADDRESS_HELD, 0);
    EXPECT_NE(unmapped->flags & FC_NODE_SCSI_ADDRESS_HELD, 0);

    FcPortFreeVirtObject(port(), CONTAINING_RECORD(objects[0], VirtObject, discovery));
    FcPortFreeVirtObject(port(), CONTAINING_RECORD(objects[1], VirtObject, discovery));
    EXPECT_EQ(b->virtMemoryCharged, charged);
}

TEST_F(FcObjects, RequestedMapAndNamesAreQueriedAndTheVfiInvalidated) {
    MakePort(true);
    FcPortInvalidateVFI(port());  // no base yet: nothing to touch
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    BaseDiscoveryObject* b = baseDiscovery();
    // Each map word covers 32 ids, so id 35 is word 1, bit 3.
    b->requestedMap[1] = 1u << 3;  // DiscoveryId 35
    EXPECT_EQ(FcPortIsVirtIdInUse(b, 35), 1u);
    EXPECT_EQ(FcPortIsVirtIdInUse(b, 34), 0u);
    EXPECT_EQ(FcPortIsVirtIdInUse(b, 300), 0u);
    auto query = std::make_unique<FcVirtNamesQuery>();
    EXPECT_TRUE(FcPortQueryVirtNames(b, query.get()));
    EXPECT_EQ(query->requestedMap[1], 1u << 3);
    EXPECT_EQ(query->wwpn[1][1], 0x01);
    EXPECT_EQ(query->wwnn[200][0], 0x20);
    // A value other than 0xFFFF first, so that the invalidation is visible.
    b->vfi = 5;
    FcPortInvalidateVFI(port());
    EXPECT_EQ(b->vfi, 0xFFFF);
}

}  // namespace
}  // namespace crv::testing
