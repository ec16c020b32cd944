// A DHI-4 adapter on a small lab network for the model's tests: one switch, one target with a
// LUN, the adapter's host port on the switch, and the test driver. The helpers run the steps
// crvcna's host interface and FC port layer run (bring-up, queue engagement, link, fabric
// login, node login), each through registers, queues and DMA only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/corvane/testing/dhi4_test_driver.h"
#include "sim/corvane/testing/lab_network.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane::testing {

class Dhi4Lab : public sim::testing::HostTest {
  protected:
    static constexpr fabric::Wwn kTargetWwpn = fabric::make_wwpn(0x100);
    static constexpr uint16_t kVfi = 0, kVpi = 0, kNameServerRpi = 1, kTargetRpi = 2;

    // Builds the lab; `config` lets a test change the adapter before it is attached.
    void build(Dhi4Config config = {}) {
        net = std::make_unique<fabric::Fabric>(host);
        LabNetwork lab = build_lab_network(*net, kTargetWwpn, fabric::make_wwnn(0x100));
        sw = lab.sw;
        target = lab.target;
        adapter = add_dhi4_adapter(host, config);
        port = adapter->create_port(*net, "hba0");
        net->attach(*port, *sw);
        driver = std::make_unique<Dhi4TestDriver>(host, *adapter->function(), config.if_type);
        driver->enable_bus_master();
    }

    // A lab of the test's own making: `wire` builds the network and attaches the adapter's
    // port (created with the adapter's names) where it likes.
    void build_custom(Dhi4Config config,
                      const std::function<void(fabric::Fabric&, fabric::HostPort&)>& wire) {
        net = std::make_unique<fabric::Fabric>(host);
        adapter = add_dhi4_adapter(host, config);
        port = adapter->create_port(*net, "hba0");
        wire(*net, *port);
        driver = std::make_unique<Dhi4TestDriver>(host, *adapter->function(), config.if_type);
        driver->enable_bus_master();
    }

    std::array<uint8_t, 256> mqe(uint8_t code) {
        std::array<uint8_t, 256> m{};
        m[1] = code;
        return m;
    }

    // Port initialise, soft reset, SGL pages and the queues; no link yet.
    void bring_up() {
        ASSERT_TRUE(driver->initialise_port());
        std::vector<uint8_t> p(16);
        ASSERT_EQ(driver->subsystem(0x013D, 0, p, true), 0);  // SOFT_RESET
        ASSERT_TRUE(driver->post_sgl_pages(0, 64));
        ASSERT_TRUE(driver->engage_queues());
    }

    // REG_FCFI, INIT_VFI and REG_VFI of the default VPI, then INIT_LINK, all polled; waits for
    // the link-up attention.
    void start_link(uint16_t init_link_flags = 0x4404) {
        auto m = mqe(0xA0);
        put_le16(m.data(), 8, 0xFFFF);
        put_le16(m.data(), 10, driver->rq[0].id);
        put_le16(m.data(), 12, 0xFFFF);
        put_le16(m.data(), 14, 0xFFFF);
        ASSERT_EQ(driver->bmbx(m), 0);
        fcfi = le16(m.data(), 6);
        m = mqe(0xA3);
        put_le16(m.data(), 4, kVfi);
        put_le16(m.data(), 6, 0x1000);
        put_le16(m.data(), 8, fcfi);
        put_le16(m.data(), 10, kVpi);
        ASSERT_EQ(driver->bmbx(m), 0);
        reg_vfi(0, false);
        m = mqe(0x05);
        put_le16(m.data(), 8, init_link_flags);
        ASSERT_EQ(driver->bmbx(m), 0);
        ASSERT_TRUE(wait_link_event(1));
    }

    // READ_TOPOLOGY on the MQ into a fresh 128-byte loop-map buffer.
    std::array<uint8_t, 256> read_topology(DmaBlock* map_out = nullptr) {
        DmaBlock map = driver->alloc(128, "test loop map");
        auto m = mqe(0x95);
        put_le32(m.data(), 16, 128);
        put_le32(m.data(), 20, uint32_t(map.pa));
        put_le32(m.data(), 24, uint32_t(map.pa >> 32));
        EXPECT_EQ(driver->mq_command(m), 0);
        if (map_out)
            *map_out = map;
        return m;
    }

    void reg_vfi(uint32_t nport_id, bool on_mq) {
        auto m = mqe(0x9F);
        put_le16(m.data(), 4, kVfi);
        put_le16(m.data(), 6, 1u << 12);
        put_le16(m.data(), 8, fcfi);
        put_le16(m.data(), 10, kVpi);
        std::memcpy(m.data() + 12, adapter->config().wwpn.data(), 8);
        put_le32(m.data(), 32, 2000);
        put_le32(m.data(), 36, 2);
        put_le32(m.data(), 40, nport_id);
        ASSERT_EQ(on_mq ? driver->mq_command(m) : driver->bmbx(m), 0);
    }

    // Waits for an FC link attention (asynchronous event code 16) of `type` (1 up, 2 down).
    bool wait_link_event(uint8_t type, Nanoseconds timeout = 5 * kSecond) {
        return driver->run_until(
            [&] {
                driver->service();
                for (auto it = driver->async_events.begin(); it != driver->async_events.end();
                     ++it) {
                    if (uint8_t(it->w[3] >> 8) == 16 && uint8_t(it->w[0] >> 8) == type) {
                        driver->async_events.erase(it);
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }

    uint64_t own_wwpn() const {
        uint64_t w = 0;
        for (uint8_t b : adapter->config().wwpn)
            w = w << 8 | b;
        return w;
    }
    uint64_t own_wwnn() const {
        uint64_t w = 0;
        for (uint8_t b : adapter->config().wwnn)
            w = w << 8 | b;
        return w;
    }

    // FLOGI with the FCFI context, then REG_VFI with the assigned N_Port ID.
    void fabric_login() {
        auto r = driver->els_request(0xFFFFFE, make_login(0x04, own_wwpn(), own_wwnn()), fcfi, 3);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->cqe.status(), 0);
        ASSERT_GE(r->response.size(), 116u);
        ASSERT_EQ(r->response[0], 0x02);
        nport_id = r->cqe.w[2] & 0xFFFFFF;
        reg_vfi(nport_id, true);
    }

    // PLOGI to `did` from the default VPI and REG_RPI of `rpi` with the accept's parameters.
    void node_login(uint32_t did, uint16_t rpi) {
        auto r = driver->els_request(did, make_login(0x03, own_wwpn(), own_wwnn()), kVpi, 1);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->cqe.status(), 0);
        ASSERT_EQ(r->response.at(0), 0x02);
        DmaBlock sp = driver->alloc(112, "test service parameters");
        std::memcpy(sp.va, r->response.data() + 4, 112);
        auto m = mqe(0x93);
        put_le16(m.data(), 4, rpi);
        put_le32(m.data(), 8, did);
        put_le32(m.data(), 12, 112);
        put_le32(m.data(), 16, uint32_t(sp.pa));
        put_le32(m.data(), 20, uint32_t(sp.pa >> 32));
        put_le16(m.data(), 24, kVpi);
        ASSERT_EQ(driver->mq_command(m), 0);
    }

    // Everything up to an FCP-ready target: bring-up, link, FLOGI, name server, target login.
    void login_target() {
        bring_up();
        start_link();
        fabric_login();
        node_login(0xFFFFFC, kNameServerRpi);
        node_login(target->port_id(), kTargetRpi);
        auto r = driver->els_request(target->port_id(), make_prli_fcp_initiator(), kVpi, 1);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->cqe.status(), 0);
        // The first command after the login meets the target's power-on unit attention.
        std::array<uint8_t, 16> tur{};
        auto ua = driver->fcp(kTargetRpi, tur, 0, 0, false);
        ASSERT_TRUE(ua);
        ASSERT_EQ(ua->cqe.status(), 1);
    }

    // Keeps every sequence the port sends from now on in `sent` (once it has an N_Port ID).
    void record_sent() {
        net->add_tap([this](const fabric::Sequence& s) {
            if (s.s_id == nport_id && nport_id)
                sent.push_back(s);
        });
    }

    // The last sequence of that R_CTL the port sent (record_sent); null if none.
    const fabric::Sequence* sent_with(uint8_t r_ctl) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->r_ctl == r_ctl)
                return &*it;
        return nullptr;
    }

    // An abort WQE for `what` by `criterion` (1 by XRI, 2 by request tag), completing with
    // `tag`.
    std::array<uint32_t, 16> abort_wqe(uint8_t criterion, uint32_t what, uint16_t tag) {
        std::array<uint32_t, 16> w{};
        w[3] = uint32_t(criterion) << 8;
        w[6] = driver->next_xri();
        w[7] = 0x0Fu << 8;
        w[8] = what;
        w[9] = tag;
        w[10] = 1u << 9;
        w[11] = 8 | 0xFFFF0000u;
        return w;
    }

    // Sense key of an FCP_RSP with sense data (FCP_RSP_INFO length at 20, sense after it).
    static uint8_t sense_key(const std::vector<uint8_t>& rsp) {
        uint32_t info = be32(rsp.data() + 20);
        return rsp.at(24 + info + 2) & 0x0F;
    }

    // The network goes before the host: the adapter (kept by the host's PCI bus) lets go of its
    // port first.
    void TearDown() override {
        if (adapter && !expect_protocol_errors) {
            for (const std::string& e : adapter->state().protocol_errors)
                ADD_FAILURE() << "protocol error: " << e;
        }
        if (adapter)
            adapter->attach_port(nullptr);
        port.reset();
        driver.reset();
        net.reset();
        sim::testing::HostTest::TearDown();
    }

    std::unique_ptr<fabric::Fabric> net;
    fabric::Switch* sw = nullptr;
    fabric::Target* target = nullptr;
    std::shared_ptr<Dhi4Adapter> adapter;
    std::shared_ptr<fabric::HostPort> port;
    std::unique_ptr<Dhi4TestDriver> driver;
    uint16_t fcfi = 0;
    uint32_t nport_id = 0;
    bool expect_protocol_errors = false;  // a test that makes the firmware refuse writes
    std::vector<fabric::Sequence> sent;   // what the port sent, once record_sent() is called
};

// Tests that change the adapter's configuration build the lab themselves.
class Dhi4Configured : public Dhi4Lab {};

}  // namespace sim::corvane::testing
