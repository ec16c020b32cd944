// Flash QoS and NPIV configuration: the QoS block cut to 2,064 bytes, its write-back that keeps
// the rest of its sector, the built-in fallback, the OEM QoS table check, and the NPIV block
// turned into virtual-port records.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tavrin/image_builder.h"
#include "tvport/mgmt/flash.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::tavrin::Family;
using FlashConfigTest = FlashTest;

// The step of 7 is odd, so the pattern repeats only after 256 bytes and data shifted by a few
// bytes does not compare equal.
std::vector<uint8_t> Fill(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i)
        out[i] = uint8_t(seed + i * 7);
    return out;
}

// Area and destination start with different non-zero fills, so the test can tell a cleared byte, a
// copied byte and an untouched byte apart.
TEST_F(FlashConfigTest, QosBlockIsReadAs2064BytesAndClearsTheAdaptersArea) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    const uint32_t region =
        sim::tavrin::find_layout_region(Family::k25xx, 0x87)->begin;  // 0x8000 bytes
    // The block in flash is longer than 2,064 bytes on purpose: a read without the cap would go on
    // with pattern bytes and overwrite the 0xEE at index 2064.
    std::vector<uint8_t> block = Fill(0x1000, 9);
    flash().write(region, block.data(), block.size());
    std::vector<uint8_t> area(TV_QOS_AREA_BYTES, 0xAB);
    a->QosArea = area.data();
    std::vector<uint8_t> destination(0x1000, 0xEE);
    EXPECT_TRUE(Run([&] { return TvGetFlashZTQosConfig(a, destination.data()); }));
    EXPECT_EQ(std::vector<uint8_t>(destination.begin(), destination.begin() + 2064),
              std::vector<uint8_t>(block.begin(), block.begin() + 2064));
    EXPECT_EQ(destination[2064], 0xEE);  // nothing beyond the cap
    EXPECT_EQ(area, std::vector<uint8_t>(TV_QOS_AREA_BYTES, 0));
    // The area is a local vector, while the adapter belongs to the fixture and is still there at
    // teardown, so the pointer must not outlive the test body.
    a->QosArea = nullptr;
}

// Seeds 3 and 200 make old and new data differ at every byte of the block, since it starts at
// offset 0 of the sector. Comparing the full 0x10000 bytes then shows both a byte not written and
// a neighbour that changed.
TEST_F(FlashConfigTest, QosWriteRewritesItsSectorKeepingEveryOtherByte) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    const uint32_t region = sim::tavrin::find_layout_region(Family::k25xx, 0x87)->begin;  // 0xF0000
    std::vector<uint8_t> sector = Fill(0x10000, 3);
    flash().write(region & ~0xFFFFu, sector.data(), sector.size());
    std::vector<uint8_t> qos = Fill(TV_QOS_AREA_BYTES, 200);
    EXPECT_TRUE(Run([&] { return TvPutFlashZTQosConfig(a, qos.data()); }));
    std::vector<uint8_t> expected = sector;
    std::memcpy(&expected[region & 0xFFFF], qos.data(), qos.size());
    std::vector<uint8_t> after(0x10000);
    flash().read(region & ~0xFFFFu, after.data(), after.size());
    EXPECT_EQ(after, expected);
}

// Covers both outcomes of a missing region 0x87: a 25xx adapter finds it on the second pass in
// table B, a newer one gets FALSE and keeps its override flag at 0.
TEST_F(FlashConfigTest, WithoutTheRegionOlderFamiliesUseTheBuiltInTable) {
    sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
    sim::tavrin::FlashImage image = sim::tavrin::build_flash(*config.flash_spec);
    std::vector<FltEntry> layout;
    // Only the QoS row is dropped; the remaining rows stay, so it is the region that is missing
    // and not the table.
    for (const FltEntry& e : LayoutOf(Family::k25xx)) {
        if (e.code != 0x87)
            layout.push_back(e);
    }
    WriteFlt(image, 0x141000, layout);
    config.flash = image;
    TvDeviceExtension* a = StartModel(config);
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> destination(TV_QOS_AREA_BYTES);
    EXPECT_TRUE(Run([&] { return TvGetFlashZTQosConfig(a, destination.data()); }));
    EXPECT_EQ(a->UseBuiltInTable, 1);  // for good: every later lookup uses table B
    // A direct lookup, outside the QoS code, shows that the override holds for the layout
    // functions in general.
    EXPECT_EQ(Run([&] { return TvGetLayoutRegionBeg(a, 0x87); }), 0xF0000u);

    TvDeviceExtension* b = StartModel(0x2031);  // the newer families have no fallback
    ASSERT_NE(b, nullptr);
    std::vector<FltEntry> quenna;
    for (const FltEntry& e : LayoutOf(Family::kQuennaFc)) {
        if (e.code != 0x87)
            quenna.push_back(e);
    }
    WriteFlt(flash(), b->FltAddress, quenna);
    // TvFillFltCache reads flash only while the cache is not marked as filled, so a table cached
    // at start would hide the rewritten one.
    ResetFlashState(b);
    EXPECT_FALSE(Run([&] { return TvGetFlashZTQosConfig(b, destination.data()); }));
    EXPECT_EQ(b->UseBuiltInTable, 0);
}

// An OEM QoS table from its documented layout.
std::vector<uint8_t> QosTable(uint16_t entries, int checksum_delta = 0) {
    // A 16-byte header and 32 bytes for each entry: 64 entries make 16 + 2,048 = 2,064 bytes,
    // exactly the size of the QoS area.
    std::vector<uint8_t> t(16 + 32 * entries, 0);
    std::memcpy(t.data(), "ZQOS", 4);
    FcWriteLe16(&t[4], 1);
    FcWriteLe16(&t[6], uint16_t(t.size()));
    FcWriteLe16(&t[10], entries);
    FcWriteLe16(&t[12], 32);
    // Non-zero contents make the checksum depend on the entries.
    for (size_t i = 16; i < t.size(); ++i)
        t[i] = uint8_t(i);
    uint16_t sum = 0;
    for (size_t w = 0; w < t.size() / 2; ++w) {
        // Word 4, at byte 8, is the checksum itself and stays out of the sum. A checksum_delta
        // other than 0 moves the stored value off the right one by that amount.
        if (w != 4)
            sum = uint16_t(sum + FcReadLe16(&t[2 * w]));
    }
    FcWriteLe16(&t[8], uint16_t(0u - sum + checksum_delta));
    return t;
}

// A result of 0 accepts the table and 3 refuses it. The largest good table passes with a limit of
// 2,064 and is refused when the limit is one byte less.
TEST_F(FlashConfigTest, OemQosTableCheck) {
    BareRecord a;
    std::vector<uint8_t> good = QosTable(64);
    EXPECT_EQ(TvZcsmiCheckValidQoSData(a.get(), good.data(), 2064), 0u);
    EXPECT_EQ(TvZcsmiCheckValidQoSData(a.get(), good.data(), 2063), 3u);  // longer than allowed
    std::vector<uint8_t> sum = QosTable(2, 1);
    EXPECT_EQ(TvZcsmiCheckValidQoSData(a.get(), sum.data(), 2064), 3u);
    std::vector<uint8_t> too_many = QosTable(2);
    // One more than the 64 entries that fit into 2,064 bytes.
    FcWriteLe16(&too_many[10], 65);
    EXPECT_EQ(TvZcsmiCheckValidQoSData(a.get(), too_many.data(), 2064), 3u);
    std::vector<uint8_t> signature = QosTable(1);
    signature[0] = 'X';
    EXPECT_EQ(TvZcsmiCheckValidQoSData(a.get(), signature.data(), 2064), 3u);
}

// Lends the adapter a virtual-port table and an NPIV area that are owned by the fixture, so tests
// can set records up beforehand and look at them afterwards.
class NpivTest : public FlashTest {
  protected:
    // The entries go into the first NPIV block of the flash image. The record count includes
    // record 0, so a count of 4 leaves three records for virtual ports.
    TvDeviceExtension* StartWith(std::vector<sim::tavrin::NpivEntrySpec> entries, USHORT records) {
        sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
        config.flash_spec->npiv_blocks[0] = std::move(entries);
        TvDeviceExtension* a = StartModel(config);
        if (a == nullptr)
            return nullptr;
        // Both vectors are filled afresh on each call, so a second start within one test begins
        // with unused records again.
        vps_.assign(records, TvVpTableEntry{});
        vps_[0].State = VP_STATE_ENABLE_PENDING;  // the physical port
        area_.assign(TV_NPIV_AREA_BYTES, 0);
        a->VpTable = vps_.data();  // the table and area the memory layout gives
        a->MaxVp = records;
        a->VpCount = 1;
        a->NpivArea = area_.data();
        a->NpivAreaBytes = TV_NPIV_AREA_BYTES;
        return a;
    }
    void TearDown() override {
        // The pointers are dropped before the base teardown runs, because the memory behind them
        // belongs to this fixture and not to the adapter.
        if (a_ != nullptr) {
            a_->VpTable = nullptr;
            a_->NpivArea = nullptr;
        }
        FlashTest::TearDown();
    }
    std::vector<TvVpTableEntry> vps_;
    std::vector<uint8_t> area_;
};

// Names differ only in their last byte, which is how the tests recognise the entry a record came
// from.
sim::tavrin::NpivEntrySpec Entry(uint16_t flags, uint8_t last, uint16_t vfid = 0, uint8_t qos = 0,
                                 uint8_t priority = 0) {
    sim::tavrin::NpivEntrySpec e;
    e.flags = flags;
    e.vfid = vfid;
    e.qos = qos;
    e.san_priority = priority;
    e.port_name = {0x21, 0, 0, 0x11, 0x22, 0x33, 0x44, last};
    e.node_name = {0x20, 0, 0, 0x11, 0x22, 0x33, 0x44, last};
    return e;
}

// The first used entry takes record 1. For the fourth entry record 1 is already pending and record
// 2 is active, so it takes record 3; the count goes from 1 to 3.
TEST_F(NpivTest, UsedEntriesBecomeVirtualPortsToBeCreated) {
    TvDeviceExtension* a = StartWith(
        {Entry(1, 0x01, 5, 3, 2), Entry(0xFFFF, 0x02), Entry(0, 0x03), Entry(1, 0x04)}, 4);
    ASSERT_NE(a, nullptr);
    vps_[2].State = VP_STATE_ACTIVE;  // taken: the second used entry goes to record 3
    EXPECT_TRUE(Run([&] { return TvGetFlashNPIVConfig(a); }));
    EXPECT_EQ(a->VpCount, 3);
    const TvVpTableEntry& first = vps_[1];
    EXPECT_EQ(first.State, VP_STATE_ENABLE_PENDING);
    EXPECT_NE(first.VpSlotFlags & TV_VPS_DEFER_CREATE, 0);
    EXPECT_EQ(first.PortName[7], 0x01);
    EXPECT_EQ(first.NodeName[0], 0x20);
    EXPECT_EQ(first.VsanFlags, TV_VSAN_VFID_VALID | TV_VSAN_PRIORITY_VALID);
    EXPECT_EQ(first.VfId, 5);
    EXPECT_EQ(first.Priority, 2);
    EXPECT_EQ(first.HopCount, 0);
    EXPECT_EQ(vps_[3].PortName[7], 0x04);  // erased (0xFFFF) and unused entries were skipped
    EXPECT_EQ(vps_[2].State, VP_STATE_ACTIVE);
}

// With two records just record 1 is free: the first entry takes it, the other two find none, and
// the call still returns TRUE with a count of 2.
TEST_F(NpivTest, SurplusEntriesAreSkippedAndAnErasedBlockCreatesNothing) {
    TvDeviceExtension* a = StartWith({Entry(1, 1), Entry(1, 2), Entry(1, 3)}, 2);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(Run([&] { return TvGetFlashNPIVConfig(a); }));
    EXPECT_EQ(a->VpCount, 2);
    EXPECT_EQ(vps_[1].PortName[7], 1);

    TvDeviceExtension* b = StartWith({}, 4);  // every entry erased, checksum right
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(Run([&] { return TvGetFlashNPIVConfig(b); }));
    EXPECT_EQ(b->VpCount, 1);
    EXPECT_EQ(vps_[1].State, VP_STATE_UNUSED);
}

TEST_F(NpivTest, ABlockThatDoesNotCheckOutIsRefused) {
    TvDeviceExtension* a = StartWith({Entry(1, 1)}, 4);
    ASSERT_NE(a, nullptr);
    const uint32_t region = sim::tavrin::find_layout_region(Family::k25xx, 0x29)->begin;
    uint8_t spoil = 0x5A;
    // Offset 100 lies past the 16-byte header, so the signature still matches and it is the
    // checksum that refuses the block.
    flash().write(region + 100, &spoil, 1);
    EXPECT_FALSE(Run([&] { return TvGetFlashNPIVConfig(a); }));
    EXPECT_EQ(vps_[1].State, VP_STATE_UNUSED);

    uint8_t signature[2] = {0x12, 0x34};
    // The signature is tested before the sum, so this call is turned away at the earlier check.
    flash().write(region, signature, 2);
    EXPECT_FALSE(Run([&] { return TvGetFlashNPIVConfig(a); }));

    // A region smaller than the 6,160 bytes the checksum covers.
    std::vector<FltEntry> layout;
    // Each row is copied, so the smaller size affects only the table written below. 0x1000 is
    // 4,096 bytes, which ends the call before the area is read.
    for (FltEntry e : LayoutOf(Family::k25xx)) {
        if (e.code == 0x29)
            e.size = 0x1000;
        layout.push_back(e);
    }
    WriteFlt(flash(), a->FltAddress, layout);
    ResetFlashState(a);
    EXPECT_FALSE(Run([&] { return TvGetFlashNPIVConfig(a); }));
}

}  // namespace
}  // namespace tv::testing
