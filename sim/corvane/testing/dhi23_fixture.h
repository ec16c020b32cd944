// A DHI-2/3 adapter on a small lab network for the model's tests: one switch, one target with a
// LUN, the adapter's host port on the switch, and the DHI-2/3 test driver. The helpers run the
// steps crvcna's DHI-2/3 host interface and FC port layer run (reset, identification,
// CONFIG_PORT, rings, interrupts, link, fabric and node logins), through registers and DMA only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/corvane/dhi23_adapter.h"
#include "sim/corvane/testing/dhi23_test_driver.h"
#include "sim/corvane/testing/lab_network.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane::testing {

// Mailbox words by index.
inline uint32_t word_of(const std::array<uint8_t, 256>& m, unsigned i) {
    return le32(m.data(), 4 * i);
}
inline void set_word(std::array<uint8_t, 256>& m, unsigned i, uint32_t v) {
    put_le32(m.data(), 4 * i, v);
}

class Dhi23Lab : public sim::testing::HostTest {
  protected:
    static constexpr fabric::Wwn kTargetWwpn = fabric::make_wwpn(0x200);

    void build(Dhi23Config config = {}) {
        net = std::make_unique<fabric::Fabric>(host);
        LabNetwork lab = build_lab_network(*net, kTargetWwpn, fabric::make_wwnn(0x200));
        sw = lab.sw;
        target = lab.target;
        adapter = add_dhi23_adapter(host, config);
        port = adapter->create_port(*net, "hba0");
        net->attach(*port, *sw);
        driver = std::make_unique<Dhi23TestDriver>(host, *adapter->function());
        driver->enable_bus_master();
    }

    static std::array<uint8_t, 256> mbx(uint8_t code) {
        std::array<uint8_t, 256> m{};
        m[1] = code;
        return m;
    }

    // Reset, READ_REV, READ_NV, CONFIG_PORT and the four rings, all polled in adapter memory
    // until CONFIG_PORT moves the mailbox to the host copy.
    void bring_up(bool dhi3, uint32_t features = 0) {
        ASSERT_TRUE(driver->reset(true));
        auto m = mbx(0x11);
        set_word(m, 1, 0x88000000);
        ASSERT_EQ(driver->mailbox(m), 0);
        ASSERT_TRUE(word_of(m, 1) & (1u << 30));
        m = mbx(0x02);
        ASSERT_EQ(driver->mailbox(m), 0);
        ASSERT_EQ(driver->config_port(dhi3, features), 0);
        for (unsigned i = 0; i < 4; ++i)
            ASSERT_EQ(driver->config_ring(i), 0);
    }

    // Interrupts on, ELS receive buffers on ring 1, INIT_LINK; waits for the link attention.
    void start_link(bool msix, uint16_t flags = 0x4402) {
        ASSERT_TRUE(driver->enable_interrupts(msix));
        driver->post_buffers(1, els_buffers, els_buffer_size);
        auto m = mbx(0x05);
        m[8] = uint8_t(flags);
        m[9] = uint8_t(flags >> 8);
        ASSERT_EQ(driver->mailbox(m), 0);
        ASSERT_TRUE(driver->run_until([&] { return driver->link_attentions > 0; }));
    }

    // READ_LA into a fresh 128-byte loop-map buffer.
    std::array<uint8_t, 256> read_la() {
        DmaBlock map = driver->alloc(128, "test loop map");
        auto m = mbx(0x15);
        set_word(m, 4, 128);
        set_word(m, 5, uint32_t(map.pa));
        set_word(m, 6, uint32_t(map.pa >> 32));
        EXPECT_EQ(driver->mailbox(m), 0);
        return m;
    }

    // REG_LOGIN of `did` with the service parameters of an accept; the RPI from word 1.
    uint16_t reg_login(uint32_t did, const std::vector<uint8_t>& accept, uint16_t vpi = 0) {
        DmaBlock sp = driver->alloc(112, "test service parameters");
        std::memcpy(sp.va, accept.data() + 4, 112);
        auto m = mbx(0x93);
        set_word(m, 2, did);
        set_word(m, 3, 112);
        set_word(m, 4, uint32_t(sp.pa));
        set_word(m, 5, uint32_t(sp.pa >> 32));
        m[24] = uint8_t(vpi);
        EXPECT_EQ(driver->mailbox(m), 0);
        EXPECT_EQ(word_of(m, 2), did);
        return uint16_t(word_of(m, 1));
    }

    // A word of the host mailbox copy and what follows it (ring indexes, INB words, HBQ gets).
    uint32_t get_host_word(unsigned word) const {
        const uint8_t* p = driver->host_mailbox_va() + 4 * word;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    // A single BDE in command words 0-2 (BDE count 1).
    static void set_iocb_bde(std::vector<uint8_t>& c, uint8_t flags, uint32_t size, uint64_t pa) {
        const uint32_t w[3] = {(uint32_t(flags) << 24) | size, uint32_t(pa), uint32_t(pa >> 32)};
        for (int i = 0; i < 3; ++i)
            for (int b = 0; b < 4; ++b)
                c[4 * i + b] = uint8_t(w[i] >> (8 * b));
        c[28] |= 1u << 2;
    }

    uint64_t own_name(const std::array<uint8_t, 8>& n) const {
        uint64_t w = 0;
        for (uint8_t b : n)
            w = w << 8 | b;
        return w;
    }
    std::vector<uint8_t> login(uint8_t command) const {
        return make_login(command, own_name(adapter->config().names.wwpn),
                          own_name(adapter->config().names.wwnn));
    }

    // FLOGI, fabric REG_LOGIN, name-server and target PLOGI with REG_LOGIN, PRLI, CLEAR_LA and
    // the target's power-on unit attention: an FCP-ready target at target_rpi.
    void login_target() {
        auto flogi = driver->els_request(0xFFFFFE, login(0x04));
        ASSERT_TRUE(flogi);
        ASSERT_EQ(flogi->rsp.status(), 0);
        nport_id = flogi->rsp.word(4) & 0xFFFFFF;
        reg_login(0xFFFFFE, flogi->payload);
        auto ns = driver->els_request(0xFFFFFC, login(0x03));
        ASSERT_TRUE(ns);
        name_server_rpi = reg_login(0xFFFFFC, ns->payload);
        auto plogi = driver->els_request(target->port_id(), login(0x03));
        ASSERT_TRUE(plogi);
        ASSERT_EQ(plogi->rsp.status(), 0);
        target_rpi = reg_login(target->port_id(), plogi->payload);
        auto prli = driver->els_request(target->port_id(), make_prli_fcp_initiator(), target_rpi);
        ASSERT_TRUE(prli);
        ASSERT_EQ(prli->rsp.status(), 0);
        auto la = read_la();
        auto m = mbx(0x16);
        set_word(m, 1, word_of(la, 1));
        ASSERT_EQ(driver->mailbox(m), 0);
        std::array<uint8_t, 16> tur{};
        auto ua = driver->fcp(target_rpi, tur, 0, false);
        ASSERT_TRUE(ua);
        ASSERT_EQ(ua->rsp.status(), 1);
    }

    void TearDown() override {
        if (adapter && !expect_protocol_errors) {
            for (const std::string& e : adapter->state().protocol_errors)
                ADD_FAILURE() << "protocol error: " << e;
        }
        driver.reset();
        if (adapter)
            adapter->attach_port(nullptr);
        port.reset();
        net.reset();
        sim::testing::HostTest::TearDown();
    }

    std::unique_ptr<fabric::Fabric> net;
    fabric::Switch* sw = nullptr;
    fabric::Target* target = nullptr;
    std::shared_ptr<Dhi23Adapter> adapter;
    std::shared_ptr<fabric::HostPort> port;
    std::unique_ptr<Dhi23TestDriver> driver;
    uint32_t nport_id = 0;
    // The receive buffers start_link posts on ring 1.
    unsigned els_buffers = 4;
    uint32_t els_buffer_size = 340;
    uint16_t name_server_rpi = 0, target_rpi = 0;
    bool expect_protocol_errors = false;
};

}  // namespace sim::corvane::testing
