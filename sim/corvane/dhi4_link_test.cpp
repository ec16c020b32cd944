// Link behaviour of the DHI-4 model on each attachment: loops with their map, point-to-point,
// INIT_LINK's topology selection and link reset, the loop's LIP, NPIV logins of virtual ports,
// and the link-error counters.
#include <gtest/gtest.h>

#include "sim/corvane/testing/dhi4_fixture.h"

namespace sim::corvane::testing {
namespace {

namespace fc = sim::fabric;

class Dhi4Link : public Dhi4Lab {};

// The number n goes into the name and into both world wide names, so targets on one fabric need
// different numbers: 1 gives "tgt1" with port and node names built from 0x201.
fc::TargetConfig loop_target(uint32_t n) {
    fc::TargetConfig t;
    t.name = "tgt" + std::to_string(n);
    t.wwpn = fc::make_wwpn(0x200 + n);
    t.wwnn = fc::make_wwnn(0x200 + n);
    return t;
}

TEST_F(Dhi4Link, LoopAttentionReportsTheLoopTopologyAlpaAndMap) {
    // Set inside the build callback and used again further down, where the test needs the loop
    // itself to start a LIP.
    fc::Loop* loop = nullptr;
    build_custom({}, [&](fc::Fabric& f, fc::HostPort& p) {
        loop = &f.add_loop({"loop0", 4});
        f.attach(p, *loop);
        f.attach(f.add_target(loop_target(1)), *loop);
        f.attach(f.add_target(loop_target(2)), *loop);
    });
    bring_up();
    start_link();
    DmaBlock map;
    auto m = read_topology(&map);
    EXPECT_EQ(m[8], 1);
    EXPECT_EQ(m[12], 2);  // loop
    EXPECT_EQ(m[15], port->link().al_pa);
    std::vector<uint8_t> expected = port->link().loop_map;
    // One entry for each port on the loop: the host port and the two targets.
    ASSERT_EQ(expected.size(), 3u);
    // The low 24 bits count the bytes of the map, its leading count byte included: three entries
    // give 4 here, while the first byte of the buffer holds 3.
    EXPECT_EQ(le32(m.data(), 16) & 0xFFFFFF, 1u + expected.size());
    EXPECT_EQ(map.va[0], expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), map.va + 1));
    EXPECT_EQ(m[33], 0x10);  // 4 Gb/s

    // A LIP while up is a new attention with a new tag; the link stays up.
    uint32_t tag = adapter->state().event_tag;
    // The adapter's link handler does not return early for an FC link that is already up, so it
    // runs link_changed(true) once more, which adds one to the tag and ends no exchanges.
    loop->lip();
    ASSERT_TRUE(wait_link_event(1));
    EXPECT_EQ(adapter->state().event_tag, tag + 1);
    EXPECT_TRUE(adapter->state().link_up);
}

TEST_F(Dhi4Link, PointToPointAttentionIsNotALoop) {
    build_custom({}, [&](fc::Fabric& f, fc::HostPort& p) {
        f.connect_point_to_point(p, f.add_target(loop_target(3)));
    });
    bring_up();
    start_link();
    auto m = read_topology();
    EXPECT_EQ(m[8], 1);
    EXPECT_EQ(m[12], 1);
    // Off a loop the adapter clears its loop map, so the reported length is zero.
    EXPECT_EQ(le32(m.data(), 16) & 0xFFFFFF, 0u);
}

TEST_F(Dhi4Link, LoopOnlySelectionOnASwitchPortKeepsTheLinkDown) {
    build();
    bring_up();
    auto m = mqe(0x05);
    // The adapter masks the flags with 0x0406. 0x4004 leaves 0x0004, which turns away any
    // attachment that is not a loop, so the fabric's link-up is ignored; the command itself still
    // succeeds.
    put_le16(m.data(), 8, 0x4004);
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_FALSE(wait_link_event(1, 100 * kMillisecond));
    EXPECT_FALSE(adapter->state().link_up);
    m = read_topology();
    EXPECT_EQ(m[8], 2);
}

TEST_F(Dhi4Link, InitLinkWhileUpResetsTheLinkWithTwoNewTags) {
    build();
    bring_up();
    start_link();
    uint32_t tag = adapter->state().event_tag;
    auto m = mqe(0x05);
    // 0x4404 masked with 0x0406 leaves 0x0404, which matches neither single-topology selection, so
    // the switch port is accepted again.
    put_le16(m.data(), 8, 0x4404);
    ASSERT_EQ(driver->mq_command(m), 0);
    ASSERT_TRUE(wait_link_event(2));
    ASSERT_TRUE(wait_link_event(1));
    // One tag for the drop and one for the return. A link-down report from the fabric adds none,
    // because drop_link does nothing once the link is down.
    EXPECT_EQ(adapter->state().event_tag, tag + 2);
}

TEST_F(Dhi4Link, VirtualPortLogsInWithFdiscAndSendsFromItsOwnId) {
    build();
    bring_up();
    start_link();
    fabric_login();
    // FDISC from VPI 1 (S_ID 0 given in word 4), then REG_VPI with the new N_Port ID.
    const uint64_t vport_wwpn = 0x2001000011223344ull, vport_wwnn = 0x2002000011223344ull;
    constexpr uint16_t kVport = 1;
    auto m = mqe(0xA4);
    put_le16(m.data(), 4, kVport);
    put_le16(m.data(), 6, kVfi);
    ASSERT_EQ(driver->mq_command(m), 0);
    auto fdisc = driver->els_request(0xFFFFFE, make_login(0x51, vport_wwpn, vport_wwnn), kVport, 1,
                                     0x05000000);
    ASSERT_TRUE(fdisc);
    ASSERT_EQ(fdisc->cqe.status(), 0);
    // The accept's new N_Port ID is in the low 24 bits of completion word 2.
    uint32_t vport_id = fdisc->cqe.w[2] & 0xFFFFFF;
    EXPECT_NE(vport_id, nport_id);
    m = mqe(0x96);
    put_le32(m.data(), 8, vport_id);
    // The name goes in most significant byte first, 0x20 at byte 12 and 0x44 at byte 19, unlike
    // the little-endian fields around it.
    for (int i = 0; i < 8; ++i)
        m[12 + i] = uint8_t(vport_wwpn >> (56 - 8 * i));
    put_le16(m.data(), 24, kVport);
    put_le16(m.data(), 26, kVfi);
    ASSERT_EQ(driver->mq_command(m), 0);
    EXPECT_EQ(adapter->state().vpis.at(kVport).nport_id, vport_id);
    // The physical port's N_Port ID is not disturbed by the FDISC accept.
    EXPECT_EQ(adapter->state().nport_id, nport_id);

    std::vector<uint32_t> sources;
    // Added after the FDISC, so the list holds only the source IDs of sequences sent to the
    // directory server from here on.
    net->add_tap([&](const fc::Sequence& s) {
        if (s.d_id == fc::kDirectoryServer)
            sources.push_back(s.s_id);
    });
    auto plogi = driver->els_request(0xFFFFFC, make_login(0x03, vport_wwpn, vport_wwnn), kVport, 1);
    ASSERT_TRUE(plogi);
    EXPECT_EQ(plogi->cqe.status(), 0);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0], vport_id);
}

TEST_F(Dhi4Configured, ReadLinkStatusReportsTheErrorCountersAndFec) {
    Dhi4Config config;
    config.fec = true;
    build(config);
    ASSERT_TRUE(driver->wait_ready());
    // The values all differ, so a counter reported in the wrong place fails the checks below.
    adapter->set_link_errors({1, 2, 3, 4, 5, 6}, 70, 8);
    auto m = mqe(0x12);
    ASSERT_EQ(driver->bmbx(m), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(le32(m.data(), 8 + 4 * i), uint32_t(i + 1)) << i;
    EXPECT_TRUE(le32(m.data(), 4) & (1u << 29));
    EXPECT_EQ(le32(m.data(), 88), 70u);
    EXPECT_EQ(le32(m.data(), 92), 8u);
}

TEST_F(Dhi4Link, ReadSparmWritesThePortsNamesIntoTheServiceParameters) {
    build();
    ASSERT_TRUE(driver->wait_ready());
    DmaBlock sp = driver->alloc(112, "test sparm");
    auto m = mqe(0x8D);
    put_le32(m.data(), 12, 112);
    put_le32(m.data(), 16, uint32_t(sp.pa));
    // The buffer's 64-bit address is split, low word first.
    put_le32(m.data(), 20, uint32_t(sp.pa >> 32));
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_TRUE(
        std::equal(adapter->config().wwpn.begin(), adapter->config().wwpn.end(), sp.va + 16));
    EXPECT_TRUE(
        std::equal(adapter->config().wwnn.begin(), adapter->config().wwnn.end(), sp.va + 24));
    EXPECT_EQ(sp.va[64], 0x80);                   // class 3 valid
    // Big-endian, unlike the mailbox words: 2048 is 0x08 followed by 0x00.
    EXPECT_EQ(sp.va[70] << 8 | sp.va[71], 2048);  // class 3 receive data field size
}

}  // namespace
}  // namespace sim::corvane::testing
