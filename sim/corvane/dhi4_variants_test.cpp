// Adapter variants behind configuration switches: interface types 6 and 0, resource extents,
// and FCoE ports with their FCF table and FIP events.
#include <algorithm>

#include <gtest/gtest.h>

#include "sim/corvane/testing/dhi4_fixture.h"

namespace sim::corvane::testing {
namespace {

namespace fc = sim::fabric;

TEST_F(Dhi4Configured, InterfaceType6RingsItsQueuesThroughBar1) {
    Dhi4Config config;
    config.if_type = 6;
    build(config);
    EXPECT_EQ((adapter->function()->config_read(0x58, 4) >> 12) & 0xF, 6u);
    EXPECT_EQ(adapter->function()->bar_count(), 6);
    bring_up();
    start_link();
    fabric_login();
    EXPECT_NE(nport_id, 0u);
    // The IFType 2 doorbell offset of BAR 0 is not a doorbell here.
    uint32_t wqes = uint32_t(adapter->state().stats.wqes);
    driver->write_reg(0, 0x040, ((0u | 0x100) << 16) | driver->wq[1].id);
    host.run_for(1 * kMillisecond);
    EXPECT_EQ(adapter->state().stats.wqes, wqes);
    EXPECT_TRUE(adapter->state().protocol_errors.empty());
}

TEST_F(Dhi4Configured, DirectPacketPushTakesTheWqeFromItsWindow) {
    Dhi4Config config;
    config.if_type = 6;
    config.direct_packet_push = true;
    build(config);
    bring_up();
    start_link();
    // A WQ created with the push bit: the response grants it and names window and doorbell.
    TestQueue q;
    q.entries = 256;
    q.entry_size = 64;
    q.ring = driver->alloc(16384, "test DPP WQ");
    std::vector<uint8_t> p(60);
    put_le16(p.data(), 16, 2);
    put_le16(p.data(), 18, driver->cq[2].id);
    put_le32(p.data(), 20, 2u | (5u << 8) | (1u << 15));
    put_le16(p.data(), 22, 256);
    for (int i = 0; i < 2; ++i) {
        put_le32(p.data(), 28 + 8 * i, uint32_t(q.ring.pa_of(8192u * i)));
        put_le32(p.data(), 32 + 8 * i, uint32_t(q.ring.pa_of(8192u * i) >> 32));
    }
    ASSERT_EQ(driver->subsystem(0x0C01, 1, p, true), 0);
    q.id = le16(p.data(), 16);
    ASSERT_TRUE(le16(p.data(), 18) & (1u << 15));
    uint8_t push_id = p[30] & 0x1F;
    uint32_t window = le32(p.data(), 32);
    uint32_t doorbell = le32(p.data(), 24);
    EXPECT_EQ(p[28] & 0xF, 2);  // window in BAR 2
    EXPECT_EQ(p[20] & 0xF, 1);  // doorbell in BAR 1
    // An abort with nothing to abort, pushed through the window only (the ring slot is left
    // empty to show where the WQE is taken from).
    uint16_t tag = driver->next_tag();
    std::array<uint32_t, 16> w = abort_wqe(1, 0x3F, tag);
    for (int i = 0; i < 8; ++i)
        adapter->function()->device().bar_write(4, window + 8 * i, 8,
                                                uint64_t(w[2 * i]) | uint64_t(w[2 * i + 1]) << 32);
    driver->write_reg(1, doorbell, ((uint32_t(push_id << 2) | 0x600) << 14) | q.id);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
}

TEST_F(Dhi4Configured, DualChuteWqGetsItsOwnDoorbellInBar2) {
    Dhi4Config config;
    config.if_type = 6;
    config.function_mode = 1u << 11;
    build(config);
    bring_up();
    std::vector<uint8_t> fw(156);
    ASSERT_EQ(driver->subsystem(0x013A, 0, fw, false), 0);
    EXPECT_TRUE(le32(fw.data(), 28) & (1u << 11));
    // Dual-chute CREATE_WQ: version 0, u8 page count, byte 17 bit 0.
    TestQueue q;
    q.entries = 256;
    q.entry_size = 64;
    q.ring = driver->alloc(16384, "test chute WQ");
    std::vector<uint8_t> p(56);
    p[16] = 4;
    p[17] = 1;
    put_le16(p.data(), 18, driver->cq[2].id);
    for (int i = 0; i < 4; ++i) {
        put_le32(p.data(), 20 + 8 * i, uint32_t(q.ring.pa_of(4096u * i)));
        put_le32(p.data(), 24 + 8 * i, uint32_t(q.ring.pa_of(4096u * i) >> 32));
    }
    ASSERT_EQ(driver->subsystem(0x0C01, 0, p, true), 0);
    q.id = le16(p.data(), 16);
    uint32_t doorbell = le32(p.data(), 20);
    EXPECT_EQ(p[26], 2);
    // An abort with nothing to abort through the chute doorbell.
    uint16_t tag = driver->next_tag();
    std::array<uint32_t, 16> w = abort_wqe(1, 0, tag);
    for (int i = 0; i < 16; ++i)
        put_le32(q.ring.va, 4 * i, w[i]);
    driver->write_reg(2, doorbell, ((0u | 0x100) << 16) | q.id);
    auto c = driver->wait_work(tag);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status(), 0);
}

TEST_F(Dhi4Configured, DualChuteFormIsRefusedOutsideDualChuteMode) {
    Dhi4Config config;
    config.if_type = 6;
    build(config);
    bring_up();
    std::vector<uint8_t> p(56);
    p[16] = 4;
    p[17] = 1;
    put_le16(p.data(), 18, driver->cq[2].id);
    DmaBlock ring = driver->alloc(16384, "test chute WQ");
    for (int i = 0; i < 4; ++i) {
        put_le32(p.data(), 20 + 8 * i, uint32_t(ring.pa_of(4096u * i)));
        put_le32(p.data(), 24 + 8 * i, uint32_t(ring.pa_of(4096u * i) >> 32));
    }
    EXPECT_NE(driver->subsystem(0x0C01, 0, p, true), 0);
    p[17] = 0;  // the same WQ in the ordinary version-0 form is created
    p.resize(52);
    EXPECT_EQ(driver->subsystem(0x0C01, 0, p, true), 0);
}

TEST_F(Dhi4Configured, InterfaceType0TakesTheInitialiseMagicOnTheBootstrapMailbox) {
    Dhi4Config config;
    config.if_type = 0;
    build(config);
    ASSERT_TRUE(driver->run_until([&] {
        return (driver->read_reg(1, 0xAC) & 0xFFFF) == 0xC000 && (driver->read_reg(2, 0x160) & 1);
    }));
    EXPECT_EQ(driver->read_reg(0, 0x404), 0u);  // no port-status register on this type
    std::array<uint8_t, 256> magic{0xFF, 0x12, 0x34, 0xFF, 0xFF, 0x56, 0x78, 0xFF};
    driver->bmbx(magic);
    EXPECT_TRUE(adapter->state().firmware_initialised);
    auto m = mqe(0x02);
    EXPECT_EQ(driver->bmbx(m), 0);
    // UE status and mask registers in BAR 0.
    driver->write_reg(0, 0xA8, 0xFFFFFFF0);
    adapter->raise_unrecoverable_error(0x4, 0);
    EXPECT_EQ(driver->read_reg(0, 0xA0), 0x4u);
    EXPECT_EQ(driver->read_reg(0, 0xA8), 0xFFFFFFF0u);
    EXPECT_EQ(driver->read_reg(1, 0xAC) & 0xF000, 0xF000u);
}

TEST_F(Dhi4Configured, ResourceExtentsAreReportedAllocatedAndEnforced) {
    Dhi4Config config;
    config.resource_extents = true;
    config.extent_size = 64;
    config.extent_count = 4;
    config.rpi_base = 1000;
    build(config);
    ASSERT_TRUE(driver->wait_ready());
    auto m = mqe(0x0B);
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_TRUE(le32(m.data(), 4) & (1u << 31));
    std::vector<uint8_t> info(20);
    info[16] = 0x22;  // RPI
    ASSERT_EQ(driver->subsystem(0x019A, 0, info, false), 0);
    EXPECT_EQ(le16(info.data(), 16), 4);
    EXPECT_EQ(le16(info.data(), 18), 64);
    std::vector<uint8_t> alloc(532);
    alloc[16] = 0x22;
    put_le16(alloc.data(), 18, 2);
    ASSERT_EQ(driver->subsystem(0x019C, 0, alloc, false), 0);
    EXPECT_EQ(le16(alloc.data(), 18), 2);
    EXPECT_EQ(le16(alloc.data(), 20), 1000);
    EXPECT_EQ(le16(alloc.data(), 22), 1064);
    // An RPI in an allocated extent registers; one outside every extent does not.
    DmaBlock sp = driver->alloc(112, "test service parameters");
    for (uint16_t rpi : {1070, 1130}) {
        m = mqe(0x93);
        put_le16(m.data(), 4, rpi);
        put_le32(m.data(), 8, 0x010200);
        put_le32(m.data(), 12, 112);
        put_le32(m.data(), 16, uint32_t(sp.pa));
        put_le32(m.data(), 20, uint32_t(sp.pa >> 32));
        EXPECT_EQ(driver->bmbx(m), rpi == 1070 ? 0 : 0x0003) << "RPI " << rpi;
    }
}

class Dhi4Fcoe : public Dhi4Lab {
  protected:
    void SetUp() override {
        Dhi4Config config;
        config.fcoe = true;
        config.max_link_speed_gbps = 10;
        net = std::make_unique<fc::Fabric>(host);
        fc::SwitchConfig sc;
        sc.name = "fcf-switch";
        sc.domain = 2;
        sw = &net->add_switch(sc);
        fcoe = &net->add_fcoe_network("lan");
        fc::FcfConfig fcf;
        fcf.index = 3;
        fcf.priority = 128;
        fcf.vlans = {1002};
        fcf.mac = {0x0E, 0xFC, 0x00, 0x12, 0x34, 0x56};
        fcf.fka_adv_period_ms = 4000;
        forwarder = &fcoe->add_fcf(*sw, fcf);
        adapter = add_dhi4_adapter(host, config);
        port = adapter->create_port(*net, "cna0");
        net->attach(*port, *fcoe);
        driver = std::make_unique<Dhi4TestDriver>(host, *adapter->function());
        driver->enable_bus_master();
    }

    // Waits for an asynchronous event of `code` (and `type` for FIP events).
    std::optional<Cqe> wait_event(uint8_t code, int type = -1) {
        std::optional<Cqe> found;
        driver->run_until([&] {
            driver->service();
            for (auto it = driver->async_events.begin(); it != driver->async_events.end(); ++it) {
                if (uint8_t(it->w[3] >> 8) != code ||
                    (type >= 0 && uint8_t(it->w[3] >> 16) != type))
                    continue;
                found = *it;
                driver->async_events.erase(it);
                return true;
            }
            return false;
        });
        return found;
    }

    fc::FcoeNetwork* fcoe = nullptr;
    fc::Fcf* forwarder = nullptr;
};

TEST_F(Dhi4Fcoe, FcoePortReadsTheFcfTableRegistersTheFcfAndLogsIn) {
    bring_up();
    auto m = mqe(0x11);
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_TRUE(le32(m.data(), 4) & (1u << 20));
    m = mqe(0x05);
    put_le16(m.data(), 8, 0x4404);
    ASSERT_EQ(driver->bmbx(m), 0);
    auto up = wait_event(1);
    ASSERT_TRUE(up);
    // LINK_STATE: physical up first, then logical up.
    EXPECT_EQ(uint8_t(up->w[0] >> 8), 1);
    auto logical = wait_event(1);
    ASSERT_TRUE(logical);
    EXPECT_EQ(uint8_t(logical->w[0] >> 8), 3);
    EXPECT_EQ(uint8_t(logical->w[0] >> 24), 4);  // 10 Gb/s

    // READ_FCF_TABLE from the first entry: the one forwarder, last in the table.
    std::vector<uint8_t> read(580);
    put_le16(read.data(), 16, 0xFFFF);
    ASSERT_EQ(driver->subsystem(0x0C08, 0, read, false, true), 0);
    EXPECT_EQ(le16(read.data(), 20), 0xFFFF);
    const uint8_t* record = read.data() + 24;
    EXPECT_EQ(le32(record, 4), 4000u);  // FIP keep-alive advertisement period
    EXPECT_EQ(le32(record, 8), 128u);
    const uint8_t mac[6] = {0x0E, 0xFC, 0x00, 0x12, 0x34, 0x56};  // the forwarder's MAC
    EXPECT_TRUE(std::equal(mac, mac + 6, record + 12));
    EXPECT_EQ(record[18], 1);  // available
    EXPECT_EQ(record[31], 1);  // valid
    EXPECT_EQ(le16(record, 32), 3);
    EXPECT_TRUE(le32(record, 36 + 4 * (1002 / 32)) & (1u << (1002 % 32)));
    // A forced next index is answered as given; the record itself is the same.
    adapter->faults().fcf_next_index[3] = 3;
    std::vector<uint8_t> again(580);
    put_le16(again.data(), 16, 3);
    ASSERT_EQ(driver->subsystem(0x0C08, 0, again, false, true), 0);
    EXPECT_EQ(le16(again.data(), 20), 3);
    EXPECT_TRUE(std::equal(record, record + 64, again.data() + 24));
    EXPECT_EQ(adapter->state().stats.fcf_table_reads, 2u);
    adapter->faults().fcf_next_index.clear();

    // REG_FCFI on a VLAN the FCF does not carry is refused; on its VLAN it registers.
    m = mqe(0xA0);
    put_le16(m.data(), 4, 3);
    put_le16(m.data(), 8, 0xFFFF);
    put_le16(m.data(), 10, driver->rq[0].id);
    put_le16(m.data(), 12, 0xFFFF);
    put_le16(m.data(), 14, 0xFFFF);
    put_le32(m.data(), 32, 1001 | (1u << 12));
    EXPECT_EQ(driver->mq_command(m), 0x0003);
    put_le32(m.data(), 32, 1002 | (1u << 12));
    ASSERT_EQ(driver->mq_command(m), 0);
    fcfi = le16(m.data(), 6);
    EXPECT_EQ(port->selected_fcf(), std::optional<uint16_t>(3));

    m = mqe(0xA3);
    put_le16(m.data(), 4, kVfi);
    put_le16(m.data(), 6, 0x1000);
    put_le16(m.data(), 8, fcfi);
    put_le16(m.data(), 10, kVpi);
    ASSERT_EQ(driver->mq_command(m), 0);
    fabric_login();
    EXPECT_EQ(nport_id >> 16, 2u);

    // The forwarder goes away: an FCOE_FIP event of type 3 (FCF dead) naming it.
    forwarder->set_available(false);
    auto dead = wait_event(2, 3);
    ASSERT_TRUE(dead);
    EXPECT_EQ(dead->w[0], 3u);
}

TEST_F(Dhi4Fcoe, WithoutFipRegFcfiOnAnAddedRecordUsesTheForwarderOfItsFcMap) {
    bring_up();
    // ADD_FCF_TABLE records: FCF MAC 0E:FC:00:FF:FF:FE (the forwarder's FC-MAP), valid; and one
    // under an FC-MAP no forwarder uses.
    auto add = [&](uint16_t index, uint8_t map_low) {
        std::vector<uint8_t> p(576);
        put_le16(p.data(), 16, index);
        uint8_t* r = p.data() + 20;
        const uint8_t mac[6] = {0x0E, 0xFC, map_low, 0xFF, 0xFF, 0xFE};
        std::memcpy(r + 12, mac, 6);
        r[28] = 0x0E;
        r[29] = 0xFC;
        r[30] = map_low;
        r[31] = 1;
        return driver->subsystem(0x0C09, 0, p, false, true);
    };
    ASSERT_EQ(add(0, 0x00), 0);
    ASSERT_EQ(add(1, 0x05), 0);
    auto reg = [&](uint16_t index, uint32_t vlan_word) {
        auto m = mqe(0xA0);
        put_le16(m.data(), 4, index);
        put_le16(m.data(), 8, 0xFFFF);
        put_le16(m.data(), 10, driver->rq[0].id);
        put_le16(m.data(), 12, 0xFFFF);
        put_le16(m.data(), 14, 0xFFFF);
        put_le32(m.data(), 32, vlan_word);
        return driver->mq_command(m);
    };
    EXPECT_EQ(reg(1, 0), 0x0003);                  // FC-MAP 0E:FC:05: nobody answers
    EXPECT_EQ(reg(0, 1001 | (1u << 12)), 0x0003);  // the forwarder does not carry VLAN 1001
    EXPECT_FALSE(port->selected_fcf());
    EXPECT_EQ(reg(0, 1u << 12), 0);  // VLAN 0: priority-tagged, heard on the segment
    EXPECT_EQ(port->selected_fcf(), std::optional<uint16_t>(3));
    EXPECT_EQ(reg(0, 1002 | (1u << 12)), 0);
}

TEST_F(Dhi4Fcoe, RediscoverFcfReportsEveryForwarderAsNew) {
    bring_up();
    auto m = mqe(0x05);
    ASSERT_EQ(driver->bmbx(m), 0);
    ASSERT_TRUE(wait_event(1));
    std::vector<uint8_t> p(26);
    ASSERT_EQ(driver->subsystem(0x0C10, 0, p, true, true), 0);
    auto found = wait_event(2, 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->w[0], 3u);
}

}  // namespace
}  // namespace sim::corvane::testing
