// The EQ/CQ engine of the DHI-4 model: arming, doorbell counts, interrupt delivery per vector
// and on the INTx line, auto-valid phase, overflow, the MQ's completions and asynchronous
// events, WQE releases.
#include <gtest/gtest.h>

#include "sim/corvane/testing/dhi4_fixture.h"

namespace sim::corvane::testing {
namespace {

class Dhi4Queues : public Dhi4Lab {
  protected:
    void SetUp() override { build(); }

    // EQ, one mailbox CQ on it and the MQ, nothing armed.
    void small_queues() {
        ASSERT_TRUE(driver->initialise_port());
        auto e = driver->create_eq();
        ASSERT_TRUE(e);
        driver->eq = *e;
        auto c = driver->create_cq(e->id);
        ASSERT_TRUE(c);
        driver->cq[0] = *c;
        auto m = driver->create_mq_ext(c->id);
        ASSERT_TRUE(m);
        driver->mq = *m;
    }

    // Posts a probe MQE without waiting.
    void post_probe() {
        std::array<uint8_t, 256> m{};
        m[1] = 0x31;
        std::memcpy(driver->mq.ring.va + size_t(driver->mq.index) * 256, m.data(), 256);
        driver->write_reg(0, 0x140, driver->mq.id | (1u << 16));
        driver->mq.index = (driver->mq.index + 1) % 16;
    }

    uint32_t eqe(unsigned i) { return le32(driver->eq.ring.va, 4 * i); }
    uint32_t cqe_word3(unsigned i) { return le32(driver->cq[0].ring.va, 16 * i + 12); }
};

TEST_F(Dhi4Queues, UnarmedCqWritesEntriesButRaisesNoEqeUntilArmed) {
    small_queues();
    driver->arm_eq(driver->eq);
    post_probe();
    host.run_for(1 * kMillisecond);
    EXPECT_TRUE(cqe_word3(0) & (1u << 31));  // MCQE written
    EXPECT_TRUE(cqe_word3(0) & (1u << 28));  // completed
    EXPECT_EQ(eqe(0), 0u);
    // Arming a CQ that holds an entry raises its EQE at once.
    driver->arm_cq(driver->cq[0]);
    EXPECT_EQ(eqe(0), (uint32_t(driver->cq[0].id) << 16) | 1u);
    // Only one EQE per arming: the next completion adds no EQE until the CQ is re-armed.
    post_probe();
    host.run_for(1 * kMillisecond);
    EXPECT_EQ(eqe(1), 0u);
}

TEST_F(Dhi4Queues, RawEntriesAreWrittenAsGivenAndRaiseTheirEqe) {
    small_queues();
    driver->arm_cq(driver->cq[0]);
    driver->arm_eq(driver->eq);
    // A work completion naming request tag 0xFFF with status 0x1F, on the mailbox CQ.
    ASSERT_TRUE(adapter->post_raw_cqe(driver->cq[0].id, {0x0FFF1F00u, 0x11u, 0x22u, 0x00010000u}));
    EXPECT_EQ(le32(driver->cq[0].ring.va, 0), 0x0FFF1F00u);
    EXPECT_EQ(le32(driver->cq[0].ring.va, 4), 0x11u);
    EXPECT_EQ(cqe_word3(0), 0x80010000u);  // code 1, the valid bit added
    EXPECT_EQ(eqe(0), (uint32_t(driver->cq[0].id) << 16) | 1u);
    // An EQE naming a CQ id that was never created.
    ASSERT_TRUE(adapter->post_raw_eqe(driver->eq.id, 0x7FFF0000u));
    EXPECT_EQ(eqe(1), 0x7FFF0001u);
    // Queues that do not exist take nothing.
    EXPECT_FALSE(adapter->post_raw_cqe(0x7FFF, {0, 0, 0, 0}));
    EXPECT_FALSE(adapter->post_raw_eqe(0x7FFF, 0x10000u));
    EXPECT_TRUE(adapter->state().protocol_errors.empty());
}

TEST_F(Dhi4Queues, DoorbellReleasingMoreEntriesThanWrittenIsAProtocolError) {
    expect_protocol_errors = true;
    small_queues();
    driver->arm_cq(driver->cq[0], 3);
    ASSERT_EQ(adapter->state().protocol_errors.size(), 1u);
    EXPECT_NE(adapter->state().protocol_errors[0].find("releases 3"), std::string::npos);
}

TEST_F(Dhi4Queues, EqSignalsItsOwnMsixVector) {
    ASSERT_TRUE(driver->initialise_port());
    driver->enable_msix();
    std::vector<uint32_t> vectors;
    adapter->function()->connect_interrupt(
        [&](uint32_t message) {
            vectors.push_back(message);
            return true;
        },
        "test");
    auto e0 = driver->create_eq(), e1 = driver->create_eq();
    ASSERT_TRUE(e0 && e1);
    auto c = driver->create_cq(e1->id);  // the mailbox CQ reports to the second EQ
    ASSERT_TRUE(c);
    auto m = driver->create_mq_ext(c->id);
    ASSERT_TRUE(m);
    driver->eq = *e1;
    driver->cq[0] = *c;
    driver->mq = *m;
    driver->arm_cq(*c);
    driver->arm_eq(*e0);
    driver->arm_eq(*e1);
    post_probe();
    host.run_for(1 * kMillisecond);
    ASSERT_EQ(vectors.size(), 1u);
    EXPECT_EQ(vectors[0], 1u);
    adapter->function()->disconnect_interrupt();
}

TEST_F(Dhi4Queues, IntxLineStaysAssertedUntilTheEqDoorbellClearsIt) {
    small_queues();
    driver->arm_cq(driver->cq[0]);
    driver->arm_eq(driver->eq);
    post_probe();
    host.run_for(1 * kMillisecond);
    EXPECT_TRUE(adapter->function()->line_asserted());
    // Consume the EQE: doorbell with count 1, clear-interrupt and re-arm.
    driver->arm_eq(driver->eq, 1);
    EXPECT_FALSE(adapter->function()->line_asserted());
}

TEST_F(Dhi4Queues, ReArmedEqWithUnconsumedEntriesSignalsAgain) {
    small_queues();
    driver->arm_cq(driver->cq[0]);
    driver->arm_eq(driver->eq);
    post_probe();
    host.run_for(1 * kMillisecond);
    ASSERT_EQ(adapter->state().eqs[0].interrupts, 1u);
    driver->arm_eq(driver->eq, 0);  // re-armed without releasing the entry
    EXPECT_EQ(adapter->state().eqs[0].interrupts, 2u);
}

TEST_F(Dhi4Queues, MqCompletionCarriesTheTagsOfADhiConfigCommand) {
    small_queues();
    driver->arm_cq(driver->cq[0]);
    driver->arm_eq(driver->eq);
    std::vector<uint8_t> p(156);
    ASSERT_EQ(driver->subsystem(0x013A, 0, p, false, true), 0);
    // Read the MCQE just consumed: status 0, tags 0xFFFFFFFF, completed and valid.
    EXPECT_EQ(le32(driver->cq[0].ring.va, 0), 0u);
    EXPECT_EQ(le32(driver->cq[0].ring.va, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(driver->cq[0].ring.va, 8), 0xFFFFFFFFu);
    EXPECT_EQ(cqe_word3(0) & (1u << 28), 1u << 28);
}

TEST_F(Dhi4Queues, ConsumeOnlyCompletionCarriesOnlyTheConsumedBit) {
    small_queues();
    driver->arm_cq(driver->cq[0]);
    driver->arm_eq(driver->eq);
    adapter->faults().consume_only_mailbox(0x31);
    std::array<uint8_t, 256> m{};
    m[1] = 0x31;
    Cqe mcqe;
    driver->mq_command(m, &mcqe);
    EXPECT_TRUE(mcqe.w[3] & (1u << 27));
    EXPECT_FALSE(mcqe.w[3] & (1u << 28));
}

TEST_F(Dhi4Queues, HungMqCommandBlocksTheCommandsBehindIt) {
    small_queues();
    driver->arm_cq(driver->cq[0]);
    driver->arm_eq(driver->eq);
    adapter->faults().hang_mailbox(0x31);
    post_probe();
    post_probe();
    host.run_for(10 * kMillisecond);
    driver->service();
    EXPECT_TRUE(driver->mcqes.empty());
    EXPECT_EQ(adapter->state().stats.mq_commands, 1u);
}

TEST_F(Dhi4Configured, AutoValidCqFlipsItsPhaseOnWrap) {
    Dhi4Config config;
    config.cq_version = 2;
    config.cq_auto_valid = true;
    config.eq_auto_valid = true;
    build(config);
    ASSERT_TRUE(driver->initialise_port());
    auto e = driver->create_eq(true);
    ASSERT_TRUE(e);
    driver->eq = *e;
    auto c = driver->create_cq(e->id, 2, true);
    ASSERT_TRUE(c);
    driver->cq[0] = *c;
    auto m = driver->create_mq_ext(c->id);
    ASSERT_TRUE(m);
    driver->mq = *m;
    driver->arm_cq(driver->cq[0]);
    driver->arm_eq(driver->eq);
    for (int i = 0; i < 1026; ++i) {
        std::array<uint8_t, 256> probe{};
        probe[1] = 0x31;
        ASSERT_EQ(driver->mq_command(probe), 0) << i;
    }
    // Entries 0 and 1 of the second lap carry valid bit 0; entry 2 still has the first lap's 1.
    EXPECT_EQ(le32(c->ring.va, 12) >> 31, 0u);
    EXPECT_EQ(le32(c->ring.va, 16 + 12) >> 31, 0u);
    EXPECT_EQ(le32(c->ring.va, 32 + 12) >> 31, 1u);
    // The auto-valid EQ keeps its entries' valid bits: the first lap still reads 1.
    EXPECT_EQ(le32(e->ring.va, 0) & 1, 1u);
    EXPECT_EQ(driver->eqes_seen, adapter->state().eqs[0].entries_written);
}

TEST_F(Dhi4Queues, AutoValidCqRefusedWhenTheAdapterDoesNotOfferIt) {
    ASSERT_TRUE(driver->initialise_port());
    auto e = driver->create_eq();
    ASSERT_TRUE(e);
    EXPECT_FALSE(driver->create_cq(e->id, 2, true));
}

TEST_F(Dhi4Queues, CqVersion1IsRefused) {
    ASSERT_TRUE(driver->initialise_port());
    auto e = driver->create_eq();
    ASSERT_TRUE(e);
    expect_protocol_errors = true;
    EXPECT_FALSE(driver->create_cq(e->id, 1));
    ASSERT_EQ(adapter->state().protocol_errors.size(), 1u);
    EXPECT_NE(adapter->state().protocol_errors[0].find("version 1"), std::string::npos);
}

TEST_F(Dhi4Queues, EqOverflowIndicationCarriesAMajorCode) {
    small_queues();
    driver->arm_cq(driver->cq[0]);
    driver->arm_eq(driver->eq);
    adapter->faults().eq_overflow_next = true;
    post_probe();
    host.run_for(1 * kMillisecond);
    EXPECT_EQ((eqe(0) >> 1) & 7, 1u);
    EXPECT_TRUE(adapter->state().eqs[0].overflowed);
    // Further entries are lost until the driver has drained the EQ...
    driver->arm_cq(driver->cq[0], 1);
    post_probe();
    host.run_for(1 * kMillisecond);
    EXPECT_EQ(eqe(1), 0u);
    // ...and once it has, re-arming the CQ that still holds an entry raises its EQE again.
    driver->arm_eq(driver->eq, 1);
    driver->arm_cq(driver->cq[0], 0);
    EXPECT_EQ(eqe(1), (uint32_t(driver->cq[0].id) << 16) | 1u);
}

TEST_F(Dhi4Queues, LinkEventsArriveAsAsynchronousEntriesWithANewTagEach) {
    bring_up();
    start_link();
    uint32_t up_tag = adapter->state().event_tag;
    adapter->set_cable(false);
    ASSERT_TRUE(wait_link_event(2));
    EXPECT_EQ(adapter->state().event_tag, up_tag + 1);
    adapter->set_cable(true);
    ASSERT_TRUE(wait_link_event(1));
    EXPECT_EQ(adapter->state().event_tag, up_tag + 2);
}

TEST_F(Dhi4Queues, PortEventIsPostedWithCodeAndType) {
    small_queues();
    driver->arm_cq(driver->cq[0]);
    driver->arm_eq(driver->eq);
    adapter->post_port_event(2, 95);
    host.run_for(1 * kMillisecond);
    driver->service();
    ASSERT_EQ(driver->async_events.size(), 1u);
    const Cqe& ev = driver->async_events.front();
    EXPECT_EQ(uint8_t(ev.w[3] >> 8), 17);
    EXPECT_EQ(uint8_t(ev.w[3] >> 16), 2);
    EXPECT_EQ(ev.w[0], 95u);
}

}  // namespace
}  // namespace sim::corvane::testing
