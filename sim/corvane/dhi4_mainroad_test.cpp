// The main road of a DHI-4 FC port, driven by the test driver through registers, doorbells,
// queue entries and DMA: reset and bootstrap bring-up, queue creation, link, fabric login,
// name server, target login and FCP I/O with data checked against the target's LUN.
#include <gtest/gtest.h>

#include "sim/corvane/testing/dhi4_fixture.h"

namespace sim::corvane::testing {
namespace {

class Dhi4MainRoad : public Dhi4Lab {
  protected:
    void SetUp() override { build(); }
};

TEST_F(Dhi4MainRoad, ScratchPadAnnouncesDhi4InterfaceType2) {
    uint32_t scratch = adapter->function()->config_read(0x58, 4);
    EXPECT_EQ(scratch >> 29, 0b110u);
    EXPECT_EQ((scratch >> 12) & 0xF, 2u);
    EXPECT_EQ((scratch >> 4) & 0xF, 4u);
}

TEST_F(Dhi4MainRoad, ResetToLinkUpFabricLoginNameServerTargetAndFcpIo) {
    // Port-status protocol: ready, initialise, ready again; then the bootstrap mailbox.
    ASSERT_TRUE(driver->initialise_port());
    EXPECT_EQ(driver->read_reg(0, 0x400) & 0xFFFF, 0xC000u);
    std::vector<uint8_t> reset(16);
    ASSERT_EQ(driver->subsystem(0x013D, 0, reset, true), 0);

    // READ_NV: WWPN at MQE 20-27 and WWNN at 28-35, each word byte-reversed.
    auto m = mqe(0x02);
    ASSERT_EQ(driver->bmbx(m), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m[20 + i], adapter->config().wwpn[3 - i]);
        EXPECT_EQ(m[24 + i], adapter->config().wwpn[7 - i]);
        EXPECT_EQ(m[28 + i], adapter->config().wwnn[3 - i]);
    }
    // READ_REV: DHI level 4, FC.
    m = mqe(0x11);
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_EQ((le32(m.data(), 4) >> 16) & 0xF, 4u);
    EXPECT_EQ(le32(m.data(), 4) & (1u << 20), 0u);
    // READ_CONFIG: resources and queue counts.
    m = mqe(0x0B);
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_EQ(le16(m.data(), 50), 512);  // XRI count
    EXPECT_EQ(le16(m.data(), 54), 512);  // RPI count
    EXPECT_GT(le16(m.data(), 70), 0);    // EQ count
    EXPECT_GT(le16(m.data(), 74), 3);    // CQ count
    // REQUEST_FEATURES with NPIV: granted.
    m = mqe(0x9D);
    put_le32(m.data(), 8, 0x4112);
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_TRUE(le32(m.data(), 12) & 0x2);
    // DUMP of region 14 (no VPD): length 0; READ_VENDOR_DATA fails.
    DmaBlock dump = driver->alloc(1024, "test dump");
    m = mqe(0x17);
    put_le32(m.data(), 4, 2);
    put_le32(m.data(), 8, 14);
    put_le32(m.data(), 12, 1024);
    put_le32(m.data(), 16, uint32_t(dump.pa));
    put_le32(m.data(), 20, uint32_t(dump.pa >> 32));
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_EQ(le32(m.data(), 24) & 0xFFFFFF, 0u);
    m = mqe(0xA5);
    EXPECT_NE(driver->bmbx(m), 0);
    // GET_DHI4_PARAMETERS (non-embedded): IFType 2.
    std::vector<uint8_t> params(100);
    ASSERT_EQ(driver->subsystem(0x01B5, 0, params, false), 0);
    EXPECT_EQ((le32(params.data(), 20) >> 12) & 0xF, 2u);

    // Queues, SGL pages, default fabric indexes and the link.
    ASSERT_TRUE(driver->post_sgl_pages(0, 64));
    EXPECT_EQ(adapter->state().sgl_pages.size(), 64u);
    ASSERT_TRUE(driver->engage_queues());
    EXPECT_EQ(adapter->state().cqs.size(), 4u);
    EXPECT_EQ(adapter->state().wqs.size(), 2u);
    EXPECT_EQ(adapter->state().rqs.size(), 2u);
    ASSERT_TRUE(adapter->state().mq.has_value());
    start_link();

    // READ_TOPOLOGY on the MQ: link up, not a loop, the switch port's speed.
    DmaBlock map = driver->alloc(128, "test loop map");
    m = mqe(0x95);
    put_le32(m.data(), 16, 128);
    put_le32(m.data(), 20, uint32_t(map.pa));
    put_le32(m.data(), 24, uint32_t(map.pa >> 32));
    ASSERT_EQ(driver->mq_command(m), 0);
    EXPECT_EQ(m[8], 1);
    EXPECT_NE(m[12], 2);
    EXPECT_EQ(m[33], 0x80);  // 16 Gb/s
    EXPECT_EQ(le32(m.data(), 4), adapter->state().event_tag);

    // FLOGI: accepted by an F_Port, the assigned N_Port ID in completion word 2.
    auto flogi = driver->els_request(0xFFFFFE, make_login(0x04, own_wwpn(), own_wwnn()), fcfi, 3);
    ASSERT_TRUE(flogi);
    ASSERT_EQ(flogi->cqe.status(), 0);
    ASSERT_EQ(flogi->response.at(0), 0x02);
    EXPECT_TRUE(flogi->response.at(8) & 0x10);  // F_Port
    nport_id = flogi->cqe.w[2] & 0xFFFFFF;
    EXPECT_EQ(nport_id >> 16, 1u);  // domain 1
    EXPECT_EQ(nport_id, port->port_id());
    reg_vfi(nport_id, true);
    EXPECT_EQ(adapter->state().vfis.at(kVfi).nport_id, nport_id);

    // Name server: PLOGI, REG_RPI, GID_FT for FCP finds the target.
    node_login(0xFFFFFC, kNameServerRpi);
    auto gid = driver->ct_request(kNameServerRpi, make_gid_ft(0x08));
    ASSERT_TRUE(gid);
    ASSERT_EQ(gid->cqe.status(), 0);
    ASSERT_GE(gid->response.size(), 20u);
    EXPECT_EQ(gid->response[8] << 8 | gid->response[9], 0x8002);
    bool found = false, last = false;
    for (size_t o = 16; o + 4 <= gid->response.size() && !last; o += 4) {
        uint32_t id = be32(gid->response.data() + o) & 0xFFFFFF;
        last = gid->response[o] & 0x80;
        found = found || id == target->port_id();
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(last);

    // Target: PLOGI, REG_RPI, PRLI.
    node_login(target->port_id(), kTargetRpi);
    EXPECT_EQ(adapter->state().rpis.at(kTargetRpi).did, target->port_id());
    auto prli = driver->els_request(target->port_id(), make_prli_fcp_initiator(), kVpi, 1);
    ASSERT_TRUE(prli);
    ASSERT_EQ(prli->cqe.status(), 0);
    EXPECT_EQ(prli->response.at(0), 0x02);
    EXPECT_TRUE(target->process_logged_in(nport_id));

    // The target's power-on unit attention comes back as an FCP_RSP error with sense
    // (key 6) in the FCP_RSP buffer; the second TEST UNIT READY is clean.
    std::array<uint8_t, 16> tur{};
    auto ua = driver->fcp(kTargetRpi, tur, 0, 0, false);
    ASSERT_TRUE(ua);
    EXPECT_EQ(ua->cqe.status(), 1);
    EXPECT_EQ(ua->rsp[11], 0x02);     // CHECK CONDITION
    ASSERT_TRUE(ua->rsp[10] & 0x02);  // FCP_SNS_LEN_VALID
    uint32_t rsp_info = be32(ua->rsp.data() + 20);
    EXPECT_EQ(ua->rsp[24 + rsp_info + 2] & 0x0F, 0x06);  // UNIT ATTENTION
    auto ready = driver->fcp(kTargetRpi, tur, 0, 0, false);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->cqe.status(), 0);

    // FCP WRITE(10) of 8 blocks at LBA 16, then READ(10) of the same blocks.
    std::vector<uint8_t> pattern(4096);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i * 7 + 3);
    std::array<uint8_t, 16> write10{0x2A, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    auto wr = driver->fcp(kTargetRpi, write10, 0, 4096, false, pattern);
    ASSERT_TRUE(wr);
    EXPECT_EQ(wr->cqe.status(), 0);
    EXPECT_EQ(wr->cqe.w[1], 4096u);
    std::vector<uint8_t> stored(4096);
    target->lun(0)->read_blocks(16, 8, stored.data());
    EXPECT_EQ(stored, pattern);

    std::array<uint8_t, 16> read10{0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    auto rd = driver->fcp(kTargetRpi, read10, 0, 4096, true);
    ASSERT_TRUE(rd);
    EXPECT_EQ(rd->cqe.status(), 0);
    EXPECT_EQ(rd->cqe.w[1], 4096u);
    EXPECT_EQ(rd->data, pattern);
    EXPECT_TRUE(adapter->state().protocol_errors.empty());
}

}  // namespace
}  // namespace sim::corvane::testing
