// Tests of the T10 protection command entries (0x68 with its second slot, 0x6A with its CTX_CRC_2
// context) against a fabric LUN with protection type 1: tuples inserted on writes and stored by
// the target, tuples checked and stripped on reads, the statuses and sense of failed checks made
// by the firmware or by the target, refused entry shapes, and the disk array the DIF probe asks.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::command_entry;
using testing::DataSegment;
using testing::DmaBuffer;
using testing::login_entry;
using testing::protected_bytes;
using testing::protected_command_entry;
using testing::protected_host_iu_entry;
using testing::protection_context;
using testing::TavrinBench;

// The guard of the protection information format: CRC-16, polynomial 0x8BB7, MSB first.
uint16_t guard_of(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint16_t(data[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x8BB7 : crc << 1);
    }
    return crc;
}

// Sense bytes of a status entry: the first 28 travel as big-endian dwords from offset 36.
std::vector<uint8_t> sense_of(const std::vector<uint8_t>& st) {
    std::vector<uint8_t> s(28);
    for (size_t i = 0; i < 28; ++i)
        s[i] = st[36 + ((i & ~size_t{3}) + 3 - (i & 3))];
    return s;
}

constexpr uint16_t kHandle = 0x81;
constexpr uint16_t kRead = 0x0002, kWrite = 0x0001;
constexpr uint32_t kBlock = 512, kWireBlock = 520;

class TavrinProtection : public sim::testing::HostTest {
  protected:
    // A started adapter logged in (kHandle) to a target whose LUN 0 is `lun`, its unit attention
    // consumed.
    fabric::Target& bring_up(TavrinBench& bench, fabric::LunConfig lun) {
        fabric::TargetConfig tc;
        tc.name = "array";
        tc.wwpn = fabric::make_wwpn(4);
        tc.wwnn = fabric::make_wwnn(4);
        lun.lun = 0;
        tc.luns.push_back(lun);
        fabric::Target& t = bench.fabric().add_target(tc);
        bench.fabric().attach(t, bench.fabric_switch());
        EXPECT_TRUE(bench.start());
        bench.submit(login_entry(1, kHandle, 0, t.port_id()));
        EXPECT_EQ(bench.wait_responses(1).size(), 1u);
        bench.submit(command_entry(2, kHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
        EXPECT_EQ(bench.wait_responses(1).size(), 1u);
        return t;
    }
    static fabric::LunConfig pi_lun() {
        fabric::LunConfig lc;
        lc.blocks = 2048;
        lc.protection_type = 1;
        return lc;
    }
    std::vector<uint8_t> run(TavrinBench& bench, const std::vector<uint8_t>& entries) {
        bench.submit(entries);
        auto got = bench.wait_responses(1);
        return got.empty() ? std::vector<uint8_t>{} : got[0];
    }
    static void fill(uint8_t* p, size_t n, uint8_t seed) {
        for (size_t i = 0; i < n; ++i)
            p[i] = uint8_t(i * 13 + seed);
    }
    // Every block's stored tuple: guard of its data, application tag 0, reference tag = LBA.
    static void expect_tuples(fabric::Lun& lun, uint64_t lba, uint32_t blocks) {
        std::vector<uint8_t> data(kBlock);
        for (uint32_t i = 0; i < blocks; ++i) {
            lun.read_blocks(lba + i, 1, data.data());
            auto pi = lun.protection(lba + i);
            EXPECT_EQ(be16(&pi[0]), guard_of(data.data(), kBlock)) << "block " << i;
            EXPECT_EQ(be16(&pi[2]), 0u) << "block " << i;
            EXPECT_EQ(be32(&pi[4]), uint32_t(lba + i)) << "block " << i;
        }
    }
};

TEST_F(TavrinProtection, ProtectedWriteCarriesTuplesTheTargetChecksAndStores) {
    TavrinBench bench(host);
    fabric::Target& t = bring_up(bench, pi_lun());
    DmaBuffer out(host, 8 * kBlock, "write data");
    fill(out.data(), out.size(), 5);
    // Six segments: four in the second slot, two in a continuation entry.
    std::vector<DataSegment> segs = {{out.physical(0), 512},     {out.physical(512), 512},
                                     {out.physical(1024), 512},  {out.physical(1536), 512},
                                     {out.physical(2048), 1024}, {out.physical(3072), 1024}};
    auto entry = protected_command_entry(0x10, kHandle, 0, {0x2A, 0x20, 0, 0, 0, 0x20, 0, 0, 8, 0},
                                         kWrite, 8 * kBlock, 0x20, segs);
    ASSERT_EQ(entry.size(), 3 * 64u);
    EXPECT_EQ(le32(&entry[44]), 4160u) << "byte count with eight tuples";
    auto st = run(bench, entry);
    ASSERT_EQ(st.size(), 64u);
    EXPECT_EQ(st[0], 0x03);
    EXPECT_EQ(le32(&st[4]), 0x10u);
    EXPECT_EQ(le16(&st[8]), 0u) << "complete";
    EXPECT_EQ(le16(&st[22]), 0u) << "good";
    std::vector<uint8_t> stored(8 * kBlock);
    t.lun(0)->read_blocks(0x20, 8, stored.data());
    EXPECT_EQ(0, std::memcmp(stored.data(), out.data(), stored.size()));
    expect_tuples(*t.lun(0), 0x20, 8);
}

TEST_F(TavrinProtection, ProtectedReadDeliversTheDataWithoutTuples) {
    TavrinBench bench(host);
    fabric::Target& t = bring_up(bench, pi_lun());
    std::vector<uint8_t> pattern(8 * kBlock);
    fill(pattern.data(), pattern.size(), 9);
    t.lun(0)->write_blocks(0x40, 8, pattern.data());
    DmaBuffer in(host, 8 * kBlock + 128, "read data");
    std::memset(in.data(), 0xEE, in.size());
    auto st =
        run(bench, protected_command_entry(
                       0x11, kHandle, 0, {0x28, 0x20, 0, 0, 0, 0x40, 0, 0, 8, 0}, kRead, 8 * kBlock,
                       0x40, {{in.physical(0), 1536}, {in.physical(1536), 2560}}));
    ASSERT_EQ(st.size(), 64u);
    EXPECT_EQ(le16(&st[8]), 0u);
    EXPECT_EQ(le16(&st[22]), 0u);
    EXPECT_EQ(le32(&st[12]), 0u) << "nothing left untransferred";
    EXPECT_EQ(0, std::memcmp(in.data(), pattern.data(), pattern.size()));
    for (size_t i = pattern.size(); i < in.size(); ++i)
        ASSERT_EQ(in.data()[i], 0xEE) << "written past the data at " << i;
}

// Scheme 11: the command IU and the CTX_CRC_2 context in host memory, the context naming a
// segment list (two segments and the terminator); written, then read back the same way.
TEST_F(TavrinProtection, ContextEntryWritesAndReadsThroughItsSegmentList) {
    TavrinBench bench(host);
    fabric::Target& t = bring_up(bench, pi_lun());
    DmaBuffer iu(host, 64, "command IU");
    DmaBuffer ctx(host, 64, "protection context");
    DmaBuffer list(host, 36, "segment list");
    DmaBuffer out(host, 4 * kBlock, "write data");
    DmaBuffer in(host, 4 * kBlock, "read data");
    fill(out.data(), out.size(), 77);
    auto dsd = [](uint8_t* at, uint64_t address, uint32_t length) {
        for (int i = 0; i < 8; ++i)
            at[i] = uint8_t(address >> (8 * i));
        for (int i = 0; i < 4; ++i)
            at[8 + i] = uint8_t(length >> (8 * i));
    };
    auto command = [&](uint32_t handle, bool read, DmaBuffer& data) {
        std::memset(iu.data(), 0, 64);
        iu.data()[11] = read ? 0x02 : 0x01;
        uint8_t cdb[10] = {uint8_t(read ? 0x28 : 0x2A),
                           0x20,
                           0,
                           0,
                           0x01,
                           0x00,
                           0,
                           0,
                           4,
                           0};  // LBA 0x100, 4 blocks
        std::memcpy(iu.data() + 12, cdb, 10);
        uint32_t fcp_dl = protected_bytes(4 * kBlock);
        for (int i = 0; i < 4; ++i)
            iu.data()[28 + i] = uint8_t(fcp_dl >> (24 - 8 * i));
        dsd(list.data(), data.physical(0), 1024);
        dsd(list.data() + 12, data.physical(1024), 1024);
        std::memset(list.data() + 24, 0, 12);
        protection_context(ctx.data(), handle, 0x100, read, 4 * kBlock, list.physical(), 36);
        return protected_host_iu_entry(handle, kHandle, read ? kRead : kWrite, true, iu.physical(),
                                       fcp_dl, 2, ctx.physical());
    };
    auto w = run(bench, command(0x20, false, out));
    ASSERT_EQ(w.size(), 64u);
    EXPECT_EQ(le32(&w[4]), 0x20u);
    EXPECT_EQ(le16(&w[8]), 0u);
    EXPECT_EQ(le16(&w[22]), 0u);
    expect_tuples(*t.lun(0), 0x100, 4);
    auto r = run(bench, command(0x21, true, in));
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(le16(&r[8]), 0u);
    EXPECT_EQ(0, std::memcmp(in.data(), out.data(), out.size()));
}

struct DifErrorCase {
    const char* name;
    bool read;           // the corrupted data comes from the target (read) or goes to it (write)
    size_t wire_offset;  // byte of the data sequence that is flipped
    uint8_t ascq;        // expected sense: ABORTED COMMAND, ASC 0x10, this ASCQ
    uint32_t blocks_delivered;  // reads: intervals that reach host memory before the bad one
};

class TavrinDifError : public TavrinProtection,
                       public ::testing::WithParamInterface<DifErrorCase> {};

// A tuple that fails its check ends the command with CHECK CONDITION (completion status 0) and
// ABORTED COMMAND sense: made by the firmware on reads, by the target on writes.
TEST_P(TavrinDifError, FailedCheckEndsWithAbortedCommandSense) {
    const DifErrorCase dc = GetParam();
    TavrinBench bench(host);
    fabric::Target& t = bring_up(bench, pi_lun());
    std::vector<uint8_t> pattern(4 * kBlock);
    fill(pattern.data(), pattern.size(), 31);
    t.lun(0)->write_blocks(0x80, 4, pattern.data());
    fabric::FaultRule rule;
    rule.match.r_ctl = fabric::rctl::kSolicitedData;
    rule.match.s_id = dc.read ? t.port_id() : bench.host_port()->port_id();
    rule.action = fabric::FaultAction::kCorrupt;
    rule.corrupt_offset = dc.wire_offset;
    rule.corrupt_xor = 0x5A;
    bench.fabric().add_fault(rule);

    DmaBuffer data(host, 4 * kBlock, "data");
    std::memset(data.data(), 0, data.size());
    if (!dc.read)
        fill(data.data(), data.size(), 99);
    std::vector<uint8_t> cdb = {uint8_t(dc.read ? 0x28 : 0x2A), 0x20, 0, 0, 0, 0x80, 0, 0, 4, 0};
    auto st =
        run(bench, protected_command_entry(0x30, kHandle, 0, cdb, dc.read ? kRead : kWrite,
                                           4 * kBlock, 0x80, {{data.physical(), 4 * kBlock}}));
    ASSERT_EQ(st.size(), 64u);
    EXPECT_EQ(le16(&st[8]), 0u) << "completion status";
    uint16_t ss = le16(&st[22]);
    EXPECT_EQ(ss & 0xFF, 0x02) << "CHECK CONDITION";
    EXPECT_TRUE(ss & 0x0200) << "sense valid";
    auto sense = sense_of(st);
    EXPECT_EQ(sense[2] & 0x0F, 0x0B) << "ABORTED COMMAND";
    EXPECT_EQ(sense[12], 0x10);
    EXPECT_EQ(sense[13], dc.ascq);
    if (dc.read) {
        size_t good = size_t(dc.blocks_delivered) * kBlock;
        EXPECT_EQ(0, std::memcmp(data.data(), pattern.data(), good));
        for (size_t i = good; i < data.size(); ++i)
            ASSERT_EQ(data.data()[i], 0) << "delivered past the bad interval";
    } else {
        std::vector<uint8_t> stored(4 * kBlock);
        t.lun(0)->read_blocks(0x80, 4, stored.data());
        EXPECT_EQ(0, std::memcmp(stored.data(), pattern.data(), stored.size()))
            << "the target stored nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TavrinDifError,
    ::testing::Values(
        DifErrorCase{"ReadGuardOfThirdInterval", true, 2 * kWireBlock + kBlock, 0x01, 2},
        DifErrorCase{"ReadDataOfFourthInterval", true, 3 * kWireBlock + 10, 0x01, 3},
        DifErrorCase{"ReadReferenceTagOfSecondInterval", true, kWireBlock + kBlock + 7, 0x03, 1},
        DifErrorCase{"WriteDataOfFirstInterval", false, 100, 0x01, 0},
        DifErrorCase{"WriteReferenceTagOfThirdInterval", false, 2 * kWireBlock + kBlock + 6, 0x03,
                     0}),
    [](const ::testing::TestParamInfo<DifErrorCase>& info) {
        return std::string(info.param.name);
    });

struct ShapeCase {
    const char* name;
    uint32_t host_bytes;  // offset 76 as written
    uint32_t byte_count;  // offset 44 as written
    bool executed;        // false: handed back with a non-zero entry status
};

class TavrinProtectionShape : public TavrinProtection,
                              public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(TavrinProtectionShape, EntriesThatDoNotDescribeWholeIntervalsAreRefused) {
    const ShapeCase sc = GetParam();
    TavrinBench bench(host);
    bring_up(bench, pi_lun());
    DmaBuffer data(host, 4096, "data");
    std::vector<DataSegment> segs;
    if (sc.host_bytes)
        segs.push_back({data.physical(), sc.host_bytes});
    uint8_t blocks = uint8_t(sc.host_bytes / kBlock);
    auto e = protected_command_entry(0x40, kHandle, 0, {0x28, 0x20, 0, 0, 0, 0, 0, 0, blocks, 0},
                                     sc.host_bytes ? kRead : 0, sc.host_bytes, 0, segs);
    e[44] = uint8_t(sc.byte_count);
    e[45] = uint8_t(sc.byte_count >> 8);
    e[46] = uint8_t(sc.byte_count >> 16);
    auto st = run(bench, e);
    ASSERT_EQ(st.size(), 64u);
    if (sc.executed) {
        EXPECT_EQ(st[0], 0x03);
        EXPECT_EQ(st[3], 0u);
        EXPECT_EQ(le16(&st[8]), 0u);
    } else {
        EXPECT_EQ(st[0], 0x68) << "the request handed back";
        EXPECT_NE(st[3], 0u) << "entry status";
        EXPECT_EQ(le32(&st[4]), 0x40u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TavrinProtectionShape,
                         ::testing::Values(ShapeCase{"OneSlotWithoutData", 0, 0, true},
                                           ShapeCase{"TwoIntervals", 1024, 1040, true},
                                           ShapeCase{"ByteCountWithoutTuples", 1024, 1024, false},
                                           ShapeCase{"PartialInterval", 1000, 1000 + 8, false}),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) {
                             return std::string(info.param.name);
                         });

class TavrinDifProbeTarget : public TavrinProtection, public ::testing::WithParamInterface<bool> {};

// The driver's own standard INQUIRY (system byte 0x8A) reads the 255 bytes that decide DIF: the
// array's vendor identification, byte 4 = 250 and bit 7 of byte 170 as the LUN is set up; a
// 96-byte INQUIRY gets the first 96 bytes only.
TEST_P(TavrinDifProbeTarget, StandardInquiryCarriesTheArraysProtectionByte) {
    const bool dif = GetParam();
    TavrinBench bench(host);
    bring_up(bench, testing::dif_array_lun(0, dif));
    DmaBuffer in(host, 255, "inquiry");
    auto probe = command_entry(0x50, kHandle, 0, {0x12, 0, 0, 0, 0xFF, 0}, kRead, 255,
                               {{in.physical(), 255}});
    probe[2] = 0x8A;
    auto st = run(bench, probe);
    ASSERT_EQ(st.size(), 64u);
    EXPECT_EQ(st[2], 0x8A) << "system byte echoed";
    EXPECT_EQ(le16(&st[8]), 0u) << "all 255 bytes";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data() + 8), 8), "DIFARRAY");
    EXPECT_EQ(in.data()[0] & 0x1F, 0) << "direct access";
    EXPECT_EQ(in.data()[4], 250);
    EXPECT_EQ(in.data()[170] & 0x80, dif ? 0x80 : 0);

    DmaBuffer short_in(host, 96, "short inquiry");
    auto st96 = run(bench, command_entry(0x51, kHandle, 0, {0x12, 0, 0, 0, 96, 0}, kRead, 96,
                                         {{short_in.physical(), 96}}));
    EXPECT_EQ(le16(&st96[8]), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(short_in.data() + 8), 8), "DIFARRAY");
}

INSTANTIATE_TEST_SUITE_P(Dif, TavrinDifProbeTarget, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Enabled" : "Disabled";
                         });

}  // namespace
}  // namespace sim::tavrin
