// The compact forms of a polled driver that runs everything through the bootstrap mailbox:
// request-length words without the 16-byte header, one-page queues, and an MQ created only so
// that asynchronous events reach its CQ (never rung, its ring memory never written).
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "sim/corvane/testing/dhi4_fixture.h"

namespace sim::corvane::testing {
namespace {

class Dhi4Compact : public Dhi4Lab {
  protected:
    virtual Dhi4Config Config() { return {}; }
    void SetUp() override {
        Dhi4Config config = Config();
        build(config);
        driver->enable_bus_master();
        if (config.if_type == 0) {
            // No port-status register: the semaphore's stage and the mailbox's ready bit, then
            // the initialise magic.
            ASSERT_TRUE(driver->run_until([&] {
                return (driver->read_reg(1, 0xAC) & 0xFFFF) == 0xC000 &&
                       (driver->read_reg(2, 0x160) & 1);
            }));
            std::array<uint8_t, 256> magic{0xFF, 0x12, 0x34, 0xFF, 0xFF, 0x56, 0x78, 0xFF};
            driver->bmbx(magic);
        } else {
            ASSERT_TRUE(driver->wait_ready());
        }
        page_ = driver->alloc(4096, "compact queues");
        cq_page_ = driver->alloc(4096, "compact cq");
    }

    // An embedded request of `body` bytes after the header, the length word counting the body.
    uint8_t Compact(uint16_t word, uint8_t version, std::vector<uint8_t>& p) {
        uint32_t body = uint32_t(p.size() - 16);
        return driver->subsystem(word, version, p, true, false, body);
    }
    static void Put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[at + i] = uint8_t(v >> (8 * i));
    }
    static void Put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
        p[at] = uint8_t(v);
        p[at + 1] = uint8_t(v >> 8);
    }
    static void PutAddress(std::vector<uint8_t>& p, size_t at, uint64_t a) {
        Put32(p, at, uint32_t(a));
        Put32(p, at + 4, uint32_t(a >> 32));
    }

    // EQ of 1,024 entries on one page, a 256-entry CQ on it; their ids.
    std::pair<uint16_t, uint16_t> EqAndCq() {
        std::vector<uint8_t> eq(100, 0);
        Put16(eq, 16, 1);
        Put32(eq, 20, 1u << 29);
        Put32(eq, 24, 2u << 26);
        Put32(eq, 28, 0x40u << 13);
        PutAddress(eq, 36, page_.pa);
        EXPECT_EQ(Compact(0x010D, 0, eq), 0);
        uint16_t eqId = uint16_t(eq[16] | eq[17] << 8);
        std::vector<uint8_t> cq(68, 0);
        Put16(cq, 16, 1);
        Put32(cq, 20, (1u << 29) | (1u << 31));
        Put32(cq, 24, uint32_t(eqId) << 22);
        PutAddress(cq, 36, cq_page_.pa);
        EXPECT_EQ(Compact(0x010C, 0, cq), 0);
        return {eqId, uint16_t(cq[16] | cq[17] << 8)};
    }

    DmaBlock page_;
    DmaBlock cq_page_;
};

TEST_F(Dhi4Compact, OnePageQueuesOfTheCompactFormAreCreatedWithTheirSizes) {
    auto [eqId, cqId] = EqAndCq();
    ASSERT_EQ(adapter->state().eqs.size(), 1u);
    EXPECT_EQ(adapter->state().eqs[0].id, eqId);
    EXPECT_EQ(adapter->state().eqs[0].ring.entries, 1024u);
    ASSERT_EQ(adapter->state().cqs.size(), 1u);
    EXPECT_EQ(adapter->state().cqs[0].id, cqId);
    EXPECT_EQ(adapter->state().cqs[0].ring.entries, 256u);
    EXPECT_EQ(adapter->state().cqs[0].eq_id, eqId);
    std::vector<uint8_t> nop(24, 0);
    std::memset(nop.data() + 16, 0xFF, 8);
    EXPECT_EQ(Compact(0x0121, 0, nop), 0);
    EXPECT_TRUE(adapter->state().protocol_errors.empty());
}

TEST_F(Dhi4Compact, WrongFieldOfACompactRequestIsRefused) {
    expect_protocol_errors = true;
    std::vector<uint8_t> eq(100, 0);
    Put16(eq, 16, 2);  // two pages: not the compact EQ
    Put32(eq, 20, 1u << 29);
    Put32(eq, 24, 2u << 26);
    PutAddress(eq, 36, page_.pa);
    EXPECT_EQ(Compact(0x010D, 0, eq), 0x03);
    EXPECT_TRUE(adapter->state().eqs.empty());
    ASSERT_EQ(adapter->state().protocol_errors.size(), 1u);
    EXPECT_NE(adapter->state().protocol_errors[0].find("CREATE_EQ page count"), std::string::npos);
    ExpectWarning("CREATE_EQ page count");
}

TEST_F(Dhi4Compact, EventsOnlyMqDeliversEventsAndIsNeverRungOrWritten) {
    auto [eqId, cqId] = EqAndCq();
    (void)eqId;
    // The MQ shares the EQ's page, as the polled driver lays it out.
    std::vector<uint8_t> mq(104, 0);
    Put16(mq, 16, 1);
    Put16(mq, 18, cqId);
    Put32(mq, 20, 0x10006);  // link, FIP and FC events
    Put32(mq, 24, 5u << 16);
    PutAddress(mq, 40, page_.pa);
    ASSERT_EQ(Compact(0x015A, 1, mq), 0);
    ASSERT_TRUE(adapter->state().mq.has_value());
    EXPECT_TRUE(adapter->state().mq->events_only);
    std::vector<uint8_t> before(page_.va, page_.va + 4096);
    // Ringing it is the driver's fault: refused, nothing executed or written.
    expect_protocol_errors = true;
    driver->write_reg(0, 0x140, uint32_t(adapter->state().mq->id) | (1u << 16));
    driver->run_until([] { return false; }, kSecond);
    ASSERT_EQ(adapter->state().protocol_errors.size(), 1u);
    ExpectWarning("created for events only");
    EXPECT_EQ(adapter->state().stats.mq_commands, 0u);
    EXPECT_EQ(std::memcmp(before.data(), page_.va, 4096), 0);
}

TEST_F(Dhi4Compact, FullFormStillNeedsTheMqValidBit) {
    expect_protocol_errors = true;
    auto [eqId, cqId] = EqAndCq();
    (void)eqId;
    std::vector<uint8_t> mq(104, 0);
    Put16(mq, 16, 1);
    Put16(mq, 18, cqId);
    Put32(mq, 20, 0x10006);
    Put32(mq, 24, 5u << 16);
    PutAddress(mq, 40, page_.pa);
    EXPECT_EQ(driver->subsystem(0x015A, 1, mq, true), 0x03);  // length word 104: the full form
    EXPECT_FALSE(adapter->state().mq.has_value());
    ExpectWarning("CREATE_MQ_EXT word 28");
}

// The plain MQ has no event map: on IFType 0 it carries the link-state, FIP and FC link events
// (codes 1, 2, 16) and nothing else; on the other types it carries none.
class Dhi4PlainMq : public Dhi4Compact, public ::testing::WithParamInterface<uint8_t> {
  protected:
    Dhi4Config Config() override {
        Dhi4Config c;
        c.if_type = GetParam();
        return c;
    }
    // The async entries on the CQ page, by event code.
    std::vector<uint8_t> AsyncCodes() {
        std::vector<uint8_t> codes;
        for (unsigned e = 0; e < 256; ++e) {
            const uint8_t* cqe = cq_page_.va + 16 * e;
            uint32_t w3 = uint32_t(cqe[12]) | uint32_t(cqe[13]) << 8 | uint32_t(cqe[14]) << 16 |
                          uint32_t(cqe[15]) << 24;
            if ((w3 & 0xC0000000u) == 0xC0000000u)  // valid, asynchronous
                codes.push_back(cqe[13]);
        }
        return codes;
    }
};

TEST_P(Dhi4PlainMq, CarriesLinkEventsOnlyOnInterfaceTypeZero) {
    auto [eqId, cqId] = EqAndCq();
    (void)eqId;
    std::vector<uint8_t> mq(100, 0);
    Put16(mq, 16, 1);
    Put32(mq, 20, (5u << 16) | (uint32_t(cqId) << 22));
    PutAddress(mq, 36, page_.pa);
    ASSERT_EQ(Compact(0x0115, 0, mq), 0);
    ASSERT_TRUE(adapter->state().mq.has_value());
    EXPECT_FALSE(adapter->state().mq->extended);
    adapter->post_link_attention(1, 1);  // FC link event, code 16
    adapter->post_port_event(9, 0x1);    // port event, code 17: never on a plain MQ
    driver->run_until([] { return false; }, 10 * kMillisecond);
    std::vector<uint8_t> expected;
    if (GetParam() == 0)
        expected = {16};
    EXPECT_EQ(AsyncCodes(), expected);
}

INSTANTIATE_TEST_SUITE_P(InterfaceTypes, Dhi4PlainMq, ::testing::Values(0, 2, 6),
                         [](const auto& info) { return "IfType" + std::to_string(info.param); });

}  // namespace
}  // namespace sim::corvane::testing
