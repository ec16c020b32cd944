// Capture: a lab run written as FC-2 frames with delimiters (pcap link type 225) opens in a
// standard protocol analyser; tshark decodes PLOGI, PRLI, GID_FT and FCP_CMND as themselves,
// and long sequences are cut into frames of at most 2,112 payload bytes.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

std::string run(const std::string& command) {
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

bool have_tshark() {
    return std::system("tshark --version > /dev/null 2>&1") == 0;
}

class CaptureTest : public FabricTest {
  protected:
    std::string path =
        ::testing::TempDir() + "fabric_capture_" + std::to_string(::getpid()) + ".pcap";
    void TearDown() override {
        if (!std::getenv("FABRIC_KEEP_CAPTURE"))
            std::remove(path.c_str());
        FabricTest::TearDown();
    }

    // A short run: fabric login, name-server query, target login and one 8 KiB read.
    CaptureStats lab_run(const CaptureLimits& limits = {}) {
        CaptureStats stats;
        lab_steps(limits, &stats);
        return stats;
    }
    void lab_steps(const CaptureLimits& limits, CaptureStats* stats) {
        Switch& sw = add_switch("sw1", 1);
        auto n = nport("hba", make_wwpn(1), &sw, 0);
        add_target("t", make_wwpn(0x10), &sw, {{}}, 1);
        ASSERT_TRUE(fabric.start_capture(path, limits));
        ASSERT_TRUE(n->link_up());
        ASSERT_TRUE(n->flogi());
        ASSERT_TRUE(n->plogi(kDirectoryServer));
        auto gid = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08"));
        ASSERT_TRUE(gid && gid->ct_code() == ct::kAccept);
        ASSERT_TRUE(n->plogi(0x010100));
        ASSERT_TRUE(n->prli(0x010100));
        Bytes read10 = hex("28 00 00 00 00 00 00 00 10 00");
        auto r = n->scsi_retry_ua(0x010100, 0, read10, 8192);
        ASSERT_TRUE(r.completed);
        ASSERT_EQ(r.data.size(), 8192u);
        *stats = fabric.stop_capture();
    }

    Bytes file_bytes() const {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

uint32_t le32_at(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// The records of a pcap file as (captured length, length on the wire); false when the file
// does not end on a whole record.
bool walk_records(const Bytes& file, std::vector<std::pair<uint32_t, uint32_t>>* records) {
    size_t at = 24;
    while (at + 16 <= file.size()) {
        const uint32_t kept = le32_at(file, at + 8), wire = le32_at(file, at + 12);
        records->push_back({kept, wire});
        at += 16 + kept;
    }
    return at == file.size();
}

TEST_F(CaptureTest, SnapshotLengthCutsEachFrameAndKeepsItsLengthOnTheWire) {
    const CaptureStats stats = lab_run({.snaplen = 64, .limit_bytes = 0});
    const Bytes file = file_bytes();
    ASSERT_GE(file.size(), 24u);
    EXPECT_EQ(le32_at(file, 16), 64u);  // the header's snapshot length
    std::vector<std::pair<uint32_t, uint32_t>> records;
    ASSERT_TRUE(walk_records(file, &records));
    size_t full_data_frames = 0, last_data_frames = 0;
    for (auto [kept, wire] : records) {
        EXPECT_EQ(kept, std::min<uint32_t>(wire, 64)) << wire;
        // SOF, header, payload, CRC and EOF: the 8 KiB read is three frames of 2,112 bytes and
        // one of the remaining 1,856.
        full_data_frames += wire == 4 + 24 + 2112 + 4 + 4;
        last_data_frames += wire == 4 + 24 + 1856 + 4 + 4;
    }
    EXPECT_EQ(full_data_frames, 3u);
    EXPECT_EQ(last_data_frames, 1u);
    EXPECT_EQ(stats.frames, records.size());
    EXPECT_EQ(stats.bytes, file.size());
    EXPECT_EQ(stats.frames_not_written, 0u);
}

TEST_F(CaptureTest, TheLimitEndsTheFileOnAWholeRecordAndCountsWhatItLeftOut) {
    constexpr uint64_t kLimit = 1500;
    const CaptureStats stats = lab_run({.snaplen = 65535, .limit_bytes = kLimit});
    const Bytes file = file_bytes();
    EXPECT_LE(file.size(), kLimit);
    std::vector<std::pair<uint32_t, uint32_t>> records;
    ASSERT_TRUE(walk_records(file, &records));
    ASSERT_FALSE(records.empty());
    for (auto [kept, wire] : records)
        EXPECT_EQ(kept, wire);
    EXPECT_EQ(stats.frames, records.size());
    EXPECT_EQ(stats.bytes, file.size());
    // The run's 8 KiB read alone is four frames more than the file holds.
    EXPECT_GE(stats.frames_not_written, 4u);
    EXPECT_GT(stats.limit_reached_at, 0u);
}

TEST_F(CaptureTest, PcapHasTheFc2LinkTypeAndSplitsLongSequencesIntoDelimitedFrames) {
    lab_run();
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), 24u);
    EXPECT_EQ(slice(file, 0, 4), hex("4d 3c b2 a1"));   // nanosecond pcap, little-endian
    EXPECT_EQ(slice(file, 20, 4), hex("e1 00 00 00"));  // link type 225
    // Walk the records: every frame is SOF + 24-byte header + payload + CRC + EOF, with at
    // most 2,112 payload bytes; the 8 KiB read comes as 4 frames of one sequence.
    size_t at = 24, data_frames = 0, max_payload = 0;
    while (at + 16 <= file.size()) {
        uint32_t len =
            uint32_t(file[at + 8]) | file[at + 9] << 8 | file[at + 10] << 16 | file[at + 11] << 24;
        Bytes f = slice(file, at + 16, len);
        at += 16 + len;
        ASSERT_GE(f.size(), 36u);
        EXPECT_EQ(f[0], 0xBC);
        EXPECT_EQ(f[f.size() - 4], 0xBC);
        size_t payload = f.size() - 36;
        max_payload = std::max(max_payload, payload);
        if (f[4] == 0x01 && f[12] == 0x08) {              // solicited FCP data
            EXPECT_EQ(be32(f, 24), 2112u * data_frames);  // relative offset
            ++data_frames;
        }
    }
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(data_frames, 4u);
    EXPECT_EQ(max_payload, 2112u);
}

TEST_F(CaptureTest, TsharkDecodesPlogiPrliGidFtAndFcpCommand) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    lab_run();
    auto count = [&](const std::string& filter) {
        std::string out = run("tshark -r '" + path + "' -Y '" + filter + "' 2>/dev/null | wc -l");
        return std::stoul(out);
    };
    EXPECT_EQ(count("fcels.opcode == 0x03"), 2u);    // PLOGI to the name server and the target
    EXPECT_EQ(count("fcels.opcode == 0x20"), 1u);    // PRLI
    EXPECT_EQ(count("fcdns.opcode == 0x0171"), 1u);  // GID_FT
    EXPECT_GE(count("fc.r_ctl == 0x06 && fcp.dl == 8192 && scsi_sbc.opcode == 0x28"),
              1u);                               // FCP_CMND
    EXPECT_EQ(count("fc.crc.status != 1"), 0u);  // every CRC as the analyser computes it
    EXPECT_EQ(count("_ws.malformed || _ws.expert.severity >= warning"), 0u)
        << run("tshark -r '" + path +
               "' -Y '_ws.malformed || _ws.expert.severity >= warning' -V 2>/dev/null | head -80");
    std::string info = run("tshark -r '" + path + "' 2>/dev/null");
    EXPECT_NE(info.find("PLOGI"), std::string::npos) << info;
    EXPECT_NE(info.find("PRLI"), std::string::npos) << info;
    EXPECT_NE(info.find("GID_FT"), std::string::npos) << info;
    EXPECT_NE(info.find("Read(10)"), std::string::npos) << info;
}

}  // namespace
}  // namespace sim::fabric::testing
