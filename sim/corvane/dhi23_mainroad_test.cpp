// The main road of the DHI-2/3 model, driven through registers and DMA as crvcna's DHI-2/3 host
// interface and FC port layer drive it: reset to FCP data checked on a lab network, in DHI-2
// and DHI-3 mode, with line, single MSI and MSI-X interrupts.
#include "sim/corvane/testing/dhi23_fixture.h"

namespace sim::corvane::testing {
namespace {

struct RoadCase {
    const char* name;
    bool dhi3;
    bool msix;
    bool msi = false;  // single MSI with the line routine, no CONFIG_MSI
};

class Dhi23MainRoad : public Dhi23Lab, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(Dhi23MainRoad, ResetToLinkUpFabricLoginNameServerTargetAndFcpData) {
    const RoadCase& c = GetParam();
    build();
    // Scratch pad: valid register, DHI level 3; BAR 0 adapter memory, BAR 1 the registers.
    uint32_t scratch = adapter->function()->config_read(0x58, 4);
    EXPECT_EQ(scratch >> 29, 0b110u);
    EXPECT_EQ((scratch >> 4) & 0xF, 3u);

    // Reset with the RESTART image: both ready bits; the mailbox word 0 cleared.
    ASSERT_TRUE(driver->reset(true));
    EXPECT_EQ(driver->reg(8) & 0x00C00000, 0x00C00000u);
    EXPECT_EQ(driver->mem(0), 0u);

    // READ_REV: valid, the feature level and family the type table reads, the firmware name.
    auto m = mbx(0x11);
    set_word(m, 1, 0x88000000);
    ASSERT_EQ(driver->mailbox(m), 0);
    EXPECT_TRUE(word_of(m, 1) & (1u << 30));
    EXPECT_EQ(m[27], 9);
    EXPECT_EQ((word_of(m, 7) >> 20) & 0xF, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 36), 11), "DHI3 2.82A0");

    // READ_NV: WWPN and WWNN in wire order in words 5-8.
    m = mbx(0x02);
    ASSERT_EQ(driver->mailbox(m), 0);
    const uint8_t wwpn[8] = {0x10, 0x00, 0x00, 0x00, 0x5D, 0x23, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(m.data() + 20, wwpn, 8), 0);
    EXPECT_EQ(m[28], 0x20);

    // CONFIG_PORT in the asked mode; after it the mailbox lives in the host copy.
    ASSERT_EQ(driver->config_port(c.dhi3, 0), 0);
    EXPECT_EQ(driver->granted, 0x800u);
    EXPECT_EQ(adapter->state().dhi3, c.dhi3);
    EXPECT_EQ(adapter->state().host_mailbox, driver->host_mailbox());
    for (unsigned i = 0; i < 4; ++i)
        ASSERT_EQ(driver->config_ring(i), 0);
    EXPECT_EQ(adapter->state().rings[1].masks, std::vector<uint32_t>{0x01FE22FF});

    // READ_CONFIG from the host copy: the exchange and login limits.
    m = mbx(0x0B);
    ASSERT_EQ(driver->mailbox(m), 0);
    EXPECT_EQ(word_of(m, 12) & 0xFFFF, 2048u);
    EXPECT_EQ(word_of(m, 14) & 0xFFFF, 512u);

    // Interrupts, receive buffers, INIT_LINK and the link attention; READ_LA says up, fabric.
    if (c.msi)
        driver->enable_msi();
    start_link(c.msix);
    auto la = read_la();
    EXPECT_EQ(la[8], 1);
    EXPECT_EQ(la[12], 1);
    EXPECT_EQ(la[33], 0x20);  // 8 Gb/s
    EXPECT_EQ(word_of(la, 1), adapter->state().event_tag);

    // CONFIG_LINK, READ_SPARM with the port's names.
    m = mbx(0x07);
    set_word(m, 4, 2000);
    set_word(m, 5, 1500);
    set_word(m, 6, 2);
    set_word(m, 7, 256);
    ASSERT_EQ(driver->mailbox(m), 0);
    DmaBlock sp = driver->alloc(112, "test service parameters");
    m = mbx(0x8D);
    set_word(m, 3, 112);
    set_word(m, 4, uint32_t(sp.pa));
    set_word(m, 5, uint32_t(sp.pa >> 32));
    ASSERT_EQ(driver->mailbox(m), 0);
    EXPECT_EQ(std::memcmp(sp.va + 16, wwpn, 8), 0);

    // FLOGI on ring 2: the accept's D_ID (the assigned N_Port ID) in word 4; the fabric
    // REG_LOGIN returns the RPI in word 1.
    auto flogi = driver->els_request(0xFFFFFE, login(0x04));
    ASSERT_TRUE(flogi);
    ASSERT_EQ(flogi->rsp.code(), 0x8B);
    ASSERT_EQ(flogi->rsp.status(), 0);
    EXPECT_EQ(flogi->payload[0], 0x02);
    EXPECT_EQ(flogi->rsp.word(0) & 0xFFFFFF, 116u);  // the accept: code and service parameters
    nport_id = flogi->rsp.word(4) & 0xFFFFFF;
    EXPECT_EQ(nport_id, port->port_id());
    uint16_t fabric_rpi = reg_login(0xFFFFFE, flogi->payload);
    EXPECT_NE(fabric_rpi, 0);

    // Name server: PLOGI, REG_LOGIN, GID_FT finds the target.
    auto ns = driver->els_request(0xFFFFFC, login(0x03));
    ASSERT_TRUE(ns);
    ASSERT_EQ(ns->rsp.status(), 0);
    name_server_rpi = reg_login(0xFFFFFC, ns->payload);
    auto gid = driver->ct_request(name_server_rpi, make_gid_ft(0x08));
    ASSERT_TRUE(gid);
    ASSERT_EQ(gid->rsp.code(), 0xC3);
    ASSERT_EQ(gid->rsp.status(), 0);
    EXPECT_GE(gid->rsp.word(4), 20u);                          // response length
    EXPECT_EQ(gid->rsp.word(0) & 0xFFFFFF, gid->rsp.word(4));  // and the bytes received
    EXPECT_EQ(gid->payload[8] << 8 | gid->payload[9], 0x8002);
    EXPECT_EQ(be32(gid->payload.data() + 16) & 0xFFFFFF, target->port_id());

    // Target: PLOGI, REG_LOGIN, PRLI; CLEAR_LA with the attention's tag.
    auto plogi = driver->els_request(target->port_id(), login(0x03));
    ASSERT_TRUE(plogi);
    target_rpi = reg_login(target->port_id(), plogi->payload);
    EXPECT_EQ(adapter->state().rpis.at(target_rpi).did, target->port_id());
    auto prli = driver->els_request(target->port_id(), make_prli_fcp_initiator(), target_rpi);
    ASSERT_TRUE(prli);
    ASSERT_EQ(prli->rsp.status(), 0);
    EXPECT_EQ(prli->rsp.word(0) & 0xFFFFFF, 20u);  // bytes received: the FCP page's accept
    EXPECT_TRUE(target->process_logged_in(nport_id));
    m = mbx(0x16);
    set_word(m, 1, word_of(la, 1));
    ASSERT_EQ(driver->mailbox(m), 0);

    // Unit attention: status 1 with the FCP_RSP in its buffer, the residual in word 4.
    std::array<uint8_t, 16> tur{};
    auto ua = driver->fcp(target_rpi, tur, 0, false);
    ASSERT_TRUE(ua);
    EXPECT_EQ(ua->rsp.code(), 0x9D);
    EXPECT_EQ(ua->rsp.status(), 1);
    EXPECT_EQ(ua->fcp_rsp[11], 0x02);

    // WRITE(10) of 8 blocks at LBA 16, then READ(10) of them: the data comes back.
    std::vector<uint8_t> pattern(4096);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i * 13 + 5);
    std::array<uint8_t, 16> write10{0x2A, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    auto wr = driver->fcp(target_rpi, write10, 4096, false, pattern);
    ASSERT_TRUE(wr);
    EXPECT_EQ(wr->rsp.code(), 0x99);
    EXPECT_EQ(wr->rsp.status(), 0);
    std::vector<uint8_t> stored(4096);
    target->lun(0)->read_blocks(16, 8, stored.data());
    EXPECT_EQ(stored, pattern);
    std::array<uint8_t, 16> read10{0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    auto rd = driver->fcp(target_rpi, read10, 4096, true);
    ASSERT_TRUE(rd);
    EXPECT_EQ(rd->rsp.code(), 0x9B);
    EXPECT_EQ(rd->rsp.status(), 0);
    EXPECT_EQ(rd->payload, pattern);
    EXPECT_EQ(rd->rsp.bytes.size(), c.dhi3 ? 64u : 32u);

    // DHI-3 mode also takes the extended form: three data BDEs embedded, four in a list.
    if (c.dhi3) {
        for (unsigned pieces : {1u, 3u, 4u}) {
            SCOPED_TRACE(pieces);
            auto ext = driver->fcp_extended_read(target_rpi, read10, 4096, pieces);
            ASSERT_TRUE(ext);
            EXPECT_EQ(ext->rsp.code(), 0x9B);
            EXPECT_EQ(ext->rsp.status(), 0);
            EXPECT_EQ(ext->payload, pattern);
        }
        EXPECT_TRUE(adapter->state().protocol_errors.empty());
    }

    // The interrupts came the asked way: messages 0 (ring 0), 2 (ring 2), 4 (link) and 5
    // (mailbox) with MSI-X; message 0 alone, through the line routine, with single MSI; else
    // the line.
    if (c.msi) {
        EXPECT_TRUE(adapter->function()->msi_enabled());
        EXPECT_GT(driver->line_interrupts, 0u);
        EXPECT_TRUE(driver->messages.empty());
        EXPECT_FALSE(adapter->state().msi_configured);
    } else if (c.msix) {
        EXPECT_EQ(driver->line_interrupts, 0u);
        for (uint32_t message : {0u, 2u, 4u, 5u})
            EXPECT_GT(driver->messages[message], 0u) << "message " << message;
        EXPECT_EQ(driver->messages[1], 0u);
    } else {
        EXPECT_GT(driver->line_interrupts, 0u);
        EXPECT_TRUE(driver->messages.empty());
    }
}

const RoadCase kRoads[] = {{"Dhi2Line", false, false},      {"Dhi2Msix", false, true},
                           {"Dhi3Line", true, false},       {"Dhi3Msix", true, true},
                           {"Dhi2Msi", false, false, true}, {"Dhi3Msi", true, false, true}};

INSTANTIATE_TEST_SUITE_P(Modes, Dhi23MainRoad, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::corvane::testing
