// Register protocol, bootstrap mailbox, command statuses and the mailbox fault hooks of the
// DHI-4 model, driven by the test driver.
#include <gtest/gtest.h>

#include "sim/corvane/testing/dhi4_fixture.h"

namespace sim::corvane::testing {
namespace {

// Drives a simulated adapter through its registers and bootstrap mailbox, then compares what the
// driver reads back with the model's own state. Tests on this fixture start with a newly built
// port whose power-on self test has not finished, so those that need a working mailbox first call
// wait_ready(), initialise_port() or bring_up(). The Dhi4Configured tests call build() themselves,
// because their configuration must be filled in before the adapter exists. Faults are armed
// through adapter->faults() ahead of the command they are meant to hit.
class Dhi4Bringup : public Dhi4Lab {
  protected:
    void SetUp() override { build(); }
};

TEST_F(Dhi4Bringup, PortBecomesReadyOnlyAfterPowerOnSelfTest) {
    EXPECT_NE(driver->read_reg(0, 0x400) & 0xFFFF, 0xC000u);
    EXPECT_EQ(driver->read_reg(0, 0x404) & (1u << 23), 0u);
    EXPECT_EQ(driver->read_reg(0, 0x160) & 1, 0u);
    ASSERT_TRUE(driver->wait_ready());
    // The whole register is compared, not just bit 23, so an error bit set beside it would fail
    // the test.
    EXPECT_EQ(driver->read_reg(0, 0x404), 1u << 23);
}

TEST_F(Dhi4Bringup, PortInitialiseForgetsQueuesAndIsReadyAgainAfterReset) {
    bring_up();
    // Without this guard the emptiness checks below would also pass on a port that never had any
    // queues.
    ASSERT_FALSE(adapter->state().eqs.empty());
    driver->write_reg(0, 0x408, 0x08000000);
    EXPECT_EQ(driver->read_reg(0, 0x404) & (1u << 23), 0u);
    EXPECT_TRUE(adapter->state().eqs.empty());
    EXPECT_TRUE(adapter->state().sgl_pages.empty());
    EXPECT_TRUE(driver->wait_ready());
}

TEST_F(Dhi4Bringup, SoftResetForgetsRegistrationsButStaysReady) {
    bring_up();
    start_link();
    ASSERT_FALSE(adapter->state().fcfis.empty());
    // Sixteen bytes hold just the subsystem header; this command has no body.
    std::vector<uint8_t> p(16);
    ASSERT_EQ(driver->subsystem(0x013D, 0, p, true), 0);
    EXPECT_TRUE(adapter->state().fcfis.empty());
    EXPECT_TRUE(adapter->state().vfis.empty());
    EXPECT_FALSE(adapter->state().link_up);
    // Unlike port initialise, the mailbox keeps its ready bit, so the next command goes out
    // without another wait_ready().
    EXPECT_EQ(driver->read_reg(0, 0x160) & 1, 1u);
    auto m = mqe(0x11);
    EXPECT_EQ(driver->bmbx(m), 0);
}

TEST_F(Dhi4Bringup, BootstrapWriteWhileNotReadyIsRefused) {
    // Set before the write, because this test provokes a protocol error on purpose.
    expect_protocol_errors = true;
    // Before power-on self test ends the register is not ready.
    driver->write_reg(0, 0x160, 2);
    ASSERT_EQ(adapter->state().protocol_errors.size(), 1u);
    ExpectWarning("bootstrap mailbox written while not ready");
}

// Statuses of DHI commands the firmware refuses, each from a fresh port.
struct StatusCase {
    const char* name;
    uint8_t code;
    // Works on the image mqe(code) returned, so a case writes just the operands it needs; an empty
    // lambda sends that image as it is.
    std::function<void(std::array<uint8_t, 256>&)> fill;
    uint16_t status;
};

TEST_F(Dhi4Bringup, RefusedCommandsReturnTheirStatus) {
    bring_up();
    // The cases run in order on the one port brought up above, so a new case must not disturb what
    // later ones rely on.
    const StatusCase cases[] = {
        {"unknown command", 0x16, [](auto&) {}, 0x0002},
        {"INIT_LINK at 64 Gb/s on a 32 Gb/s port", 0x05,
         [](auto& m) {
             // 0x0804 is fixed speed (0x0800) plus loop (0x0004). That passes the flag checks in
             // check_mqe(), which leaves the speed code at byte 12 as the reason for the refusal.
             put_le16(m.data(), 8, 0x0804);
             put_le32(m.data(), 12, 23);
         },
         0x0500},
        {"INIT_LINK with an unknown speed code", 0x05,
         [](auto& m) {
             put_le16(m.data(), 8, 0x0804);
             put_le32(m.data(), 12, 3);
         },
         0x0500},
        {"REG_RPI of RPI 0", 0x93,
         [](auto& m) {
             put_le16(m.data(), 4, 0);
             put_le32(m.data(), 8, 0x010200);
             // 112 is the length check_mqe() demands in the parameter buffer word, so the RPI
             // remains the only thing to refuse.
             put_le32(m.data(), 12, 112);
         },
         0x0003},
        {"REG_RPI beyond READ_CONFIG's range", 0x93,
         [](auto& m) {
             put_le16(m.data(), 4, 600);
             put_le32(m.data(), 8, 0x010200);
             put_le32(m.data(), 12, 112);
         },
         0x0003},
        {"REG_FCFI naming a payload RQ", 0xA0,
         [this](auto& m) {
             put_le16(m.data(), 8, 0xFFFF);
             // The queue id exists only after bring_up(), hence the captured fixture; the other
             // three slots hold 0xFFFF.
             put_le16(m.data(), 10, driver->rq[1].id);
             put_le16(m.data(), 12, 0xFFFF);
             put_le16(m.data(), 14, 0xFFFF);
         },
         0x0003},
        {"REG_VFI without INIT_VFI", 0x9F,
         [](auto& m) {
             put_le16(m.data(), 4, 3);
             // 0x1000 is the flags value check_mqe() requires, so the request gets past the field
             // checks and fails on the VFI itself.
             put_le16(m.data(), 6, 0x1000);
         },
         0x0003},
        {"UNREG_VPI of a VPI never registered", 0x97, [](auto& m) { put_le16(m.data(), 8, 9); },
         0x0020},
        {"READ_VENDOR_DATA without vendor data", 0xA5, [](auto&) {}, 0x0001},
    };
    for (const StatusCase& c : cases) {
        auto m = mqe(c.code);
        c.fill(m);
        EXPECT_EQ(driver->bmbx(m), c.status) << c.name;
    }
}

TEST_F(Dhi4Bringup, FailedMailboxCommandReturnsTheInjectedStatusOnce) {
    ASSERT_TRUE(driver->wait_ready());
    adapter->faults().fail_mailbox(0x0B, 0x0004);
    auto m = mqe(0x0B);
    EXPECT_EQ(driver->bmbx(m), 0x0004);
    // bmbx() leaves the answer in the array it is given, so the second attempt starts from a fresh
    // image. It succeeds because the injected fault was used up by the first.
    m = mqe(0x0B);
    EXPECT_EQ(driver->bmbx(m), 0);
}

TEST_F(Dhi4Bringup, HungBootstrapCommandNeverBecomesReady) {
    ASSERT_TRUE(driver->wait_ready());
    adapter->faults().hang_mailbox(0x11);
    auto m = mqe(0x11);
    // 0xFFFE is what bmbx() returns when the command has not completed within the given limit,
    // here 30 seconds.
    EXPECT_EQ(driver->bmbx(m, nullptr, 30 * kSecond), 0xFFFE);
    EXPECT_EQ(driver->read_reg(0, 0x160) & 1, 0u);
}

TEST_F(Dhi4Bringup, RefusedQueueCreationCreatesNothing) {
    ASSERT_TRUE(driver->initialise_port());
    // Armed before the EQ and CQ are created; both still succeed, which shows that the fault is
    // tied to this one command.
    adapter->faults().fail_subsystem(0x0C01, 0x04, 0x00);
    auto e = driver->create_eq();
    ASSERT_TRUE(e);
    auto c = driver->create_cq(e->id);
    ASSERT_TRUE(c);
    EXPECT_FALSE(driver->create_wq(c->id));
    EXPECT_TRUE(adapter->state().wqs.empty());
    // The same request now passes: the fault is spent and the refused attempt left nothing behind.
    EXPECT_TRUE(driver->create_wq(c->id));
}

TEST_F(Dhi4Bringup, NonEmbeddedCommandReportsStatusInItsBuffer) {
    ASSERT_TRUE(driver->wait_ready());
    adapter->faults().fail_subsystem(0x013A, 0x03, 0x01);
    std::vector<uint8_t> p(156);
    // The last argument selects the non-embedded form. The main status is the return value; the
    // additional status has to be fetched separately.
    EXPECT_EQ(driver->subsystem(0x013A, 0, p, false), 0x03);
    EXPECT_EQ(driver->last_additional_status(), 0x01);
}

TEST_F(Dhi4Bringup, UnsupportedFeaturesAndObjectsAreRefused) {
    ASSERT_TRUE(driver->wait_ready());
    std::vector<uint8_t> feature(32);
    put_le32(feature.data(), 16, 18);
    EXPECT_NE(driver->subsystem(0x01BF, 0, feature, true), 0);
    std::vector<uint8_t> object(144);
    // The name is exactly 16 characters, so no terminator is copied; the zero-filled vector
    // supplies it.
    std::memcpy(object.data() + 24, "/driver/auth.cfg", 16);
    put_le32(object.data(), 128, 1);
    // The final 128 is the request length: 128 plus the 16-byte header makes the 144-byte payload.
    EXPECT_NE(driver->subsystem(0x01AB, 0, object, true, false, 128), 0);
    EXPECT_EQ(driver->last_additional_status(), 0x02);
}

TEST_F(Dhi4Configured, ReadObjectReturnsConfiguredObjectBytes) {
    Dhi4Config config;
    config.objects["/driver/auth.cfg"] = std::vector<uint8_t>(300, 0x5A);
    build(config);
    ASSERT_TRUE(driver->wait_ready());
    DmaBlock buffer = driver->alloc(8192, "test object");
    std::vector<uint8_t> p(144);
    put_le32(p.data(), 16, 8192);
    std::memcpy(p.data() + 24, "/driver/auth.cfg", 16);
    put_le32(p.data(), 128, 1);
    put_le32(p.data(), 132, 8192);
    put_le32(p.data(), 136, uint32_t(buffer.pa));
    put_le32(p.data(), 140, uint32_t(buffer.pa >> 32));
    ASSERT_EQ(driver->subsystem(0x01AB, 0, p, true, false, 128), 0);
    // Word 16 carried the wanted length, 8192, on the way in and holds the number of bytes
    // actually read on return.
    EXPECT_EQ(le32(p.data(), 16), 300u);
    EXPECT_EQ(buffer.va[0], 0x5A);
    EXPECT_EQ(buffer.va[299], 0x5A);
    // The first byte after the object is still zero, so the read stopped at 300 and did not fill
    // the buffer.
    EXPECT_EQ(buffer.va[300], 0x00);
}

TEST_F(Dhi4Configured, DumpReturnsConfiguredRegionAndSfpPage) {
    Dhi4Config config;
    config.region23 = {'R', 'G', '2', '3', 0, 0, 0, 0};
    config.sfp_a2.assign(256, 0x77);
    build(config);
    ASSERT_TRUE(driver->wait_ready());
    DmaBlock buffer = driver->alloc(1024, "test dump");
    auto m = mqe(0x17);
    put_le32(m.data(), 4, 2);
    put_le32(m.data(), 8, 23);
    put_le32(m.data(), 12, 1024);
    put_le32(m.data(), 16, uint32_t(buffer.pa));
    put_le32(m.data(), 20, uint32_t(buffer.pa >> 32));
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_EQ(le32(m.data(), 24) & 0xFFFFFF, 8u);
    // The bytes 52 47 32 33 ("RG23") read as a little-endian word give 0x33324752.
    EXPECT_EQ(le32(buffer.va, 0), 0x33324752u);
    m = mqe(0x17);
    put_le32(m.data(), 4, 3);
    put_le16(m.data(), 8, 0xA2);
    put_le32(m.data(), 12, 256);
    // The SFP page goes 256 bytes into the same buffer, so it occupies bytes 256 to 511.
    put_le32(m.data(), 16, uint32_t(buffer.pa + 256));
    put_le32(m.data(), 20, uint32_t((buffer.pa + 256) >> 32));
    ASSERT_EQ(driver->bmbx(m), 0);
    EXPECT_EQ(le32(m.data(), 24) & 0xFFFFFF, 256u);
    EXPECT_EQ(buffer.va[256], 0x77);
    EXPECT_EQ(buffer.va[511], 0x77);
}

TEST_F(Dhi4Bringup, PortErrorInjectionShowsInPortStatusAndErrorRegisters) {
    ASSERT_TRUE(driver->wait_ready());
    adapter->raise_port_error(2, 2, true, true);
    // An exact match on 0x81800000: the ready bit stays set alongside the two error bits.
    EXPECT_EQ(driver->read_reg(0, 0x404), (1u << 31) | (1u << 24) | (1u << 23));
    EXPECT_EQ(driver->read_reg(0, 0x40C), 2u);
    EXPECT_EQ(driver->read_reg(0, 0x410), 2u);
    // The driver's restart: port initialise clears the error.
    driver->write_reg(0, 0x408, 0x08000000);
    ASSERT_TRUE(driver->wait_ready());
    EXPECT_EQ(driver->read_reg(0, 0x404), 1u << 23);
}

TEST_F(Dhi4Bringup, UnrecoverableErrorShowsInSemaphoreAndStopsTheMailbox) {
    ASSERT_TRUE(driver->wait_ready());
    adapter->raise_unrecoverable_error();
    EXPECT_EQ(driver->read_reg(0, 0x400) & 0xF000, 0xF000u);
    auto m = mqe(0x11);
    // The mailbox no longer answers, so the call runs into its one-second limit.
    EXPECT_EQ(driver->bmbx(m, nullptr, 1 * kSecond), 0xFFFE);
    adapter->begin_recovery();
    EXPECT_EQ(driver->read_reg(0, 0x400) & 0xF000, 0xE000u);
    host.run_for(1 * kSecond);  // still recovering when the driver's next check comes
    EXPECT_EQ(driver->read_reg(0, 0x400) & 0xF000, 0xE000u);
    EXPECT_TRUE(driver->wait_ready());
}

TEST_F(Dhi4Bringup, FirmwareDumpReportsDumpInProgressThenResetNeeded) {
    ASSERT_TRUE(driver->wait_ready());
    driver->write_reg(0, 0x414, 6);
    // Read once, so that both bits are judged from the same moment; bit 24 follows later, once the
    // dump has run.
    uint32_t s = driver->read_reg(0, 0x404);
    EXPECT_TRUE(s & (1u << 25));
    EXPECT_TRUE(s & (1u << 31));
    EXPECT_EQ(driver->read_reg(0, 0x410), 2u);
    EXPECT_TRUE(driver->run_until([&] { return driver->read_reg(0, 0x404) & (1u << 24); }));
}

TEST_F(Dhi4Bringup, ModifyEqDelaySetsTheMultiplierOfTheNamedEq) {
    bring_up();
    std::vector<uint8_t> p(116);
    put_le32(p.data(), 16, 1);
    put_le32(p.data(), 20, driver->eq.id);
    // Word 24, the phase, is left at 0 because check_subsystem() accepts no other value.
    put_le32(p.data(), 28, 40);
    ASSERT_EQ(driver->subsystem(0x0129, 0, p, true, true), 0);
    EXPECT_EQ(adapter->state().eqs[0].delay_multiplier, 40u);
    put_le32(p.data(), 20, 0x1FF);  // no such EQ
    EXPECT_NE(driver->subsystem(0x0129, 0, p, true, true), 0);
}

TEST_F(Dhi4Bringup, BeaconAlreadyInTheAskedStateAnswersAdditionalStatus0x67) {
    ASSERT_TRUE(driver->wait_ready());
    std::vector<uint8_t> p(20);
    p[16] = 0x40;  // FC port, physical port 0
    p[17] = 1;
    ASSERT_EQ(driver->subsystem(0x0145, 0, p, true, false, 4), 0);
    EXPECT_TRUE(adapter->state().beacon_on);
    // Asking for the state the beacon already has gives status 1 and leaves it on; only a real
    // change returns 0.
    EXPECT_EQ(driver->subsystem(0x0145, 0, p, true, false, 4), 1);
    EXPECT_EQ(driver->last_additional_status(), 0x67);
    p[17] = 0;
    EXPECT_EQ(driver->subsystem(0x0145, 0, p, true, false, 4), 0);
    EXPECT_FALSE(adapter->state().beacon_on);
}

TEST_F(Dhi4Bringup, PhysicalDeviceRestartResetsTheFirmware) {
    bring_up();
    driver->write_reg(0, 0x414, 2);
    EXPECT_EQ(driver->read_reg(0, 0x404) & (1u << 23), 0u);
    EXPECT_TRUE(adapter->state().eqs.empty());
    EXPECT_TRUE(driver->wait_ready());
}

TEST_F(Dhi4Bringup, SurpriseRemovedFunctionReadsAllOnes) {
    adapter->surprise_remove();
    EXPECT_EQ(driver->read_reg(0, 0x404), 0xFFFFFFFFu);
    EXPECT_EQ(driver->read_reg(0, 0x400), 0xFFFFFFFFu);
    EXPECT_EQ(adapter->state().stats.writes_after_removal, 0u);
    driver->write_reg(0, 0x404, 0);  // a write to a removed function reaches nothing
    EXPECT_EQ(adapter->state().stats.writes_after_removal, 1u);
    EXPECT_EQ(driver->read_reg(0, 0x404), 0xFFFFFFFFu);
}

TEST_F(Dhi4Bringup, SglPagesOutsideTheXriRangeAreRefused) {
    ASSERT_TRUE(driver->wait_ready());
    EXPECT_FALSE(driver->post_sgl_pages(500, 64));  // 500..563 crosses XRI count 512
    // The batch is refused as a whole: even XRIs 500 to 511, which are in range, are not
    // registered.
    EXPECT_TRUE(adapter->state().sgl_pages.empty());
    // 448 + 64 = 512, so this block ends exactly on the last valid XRI, 511.
    EXPECT_TRUE(driver->post_sgl_pages(448, 64));
}

}  // namespace
}  // namespace sim::corvane::testing
