// The caching adapter model driven from test code through its registers, rings and DMA, as the
// family's driver drives it. Offsets, codes and layouts are the documented ones.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/caching_testing.h"

namespace sim::tavrin {
namespace {

using testing::caching_command;
using testing::caching_ioctl;
using testing::CachingBench;
using testing::DataSegment;

// Written as literals and not taken from caching_regs.h, so an offset changed in the model makes
// these tests fail instead of following along.
constexpr uint32_t kDoorbell = 0x20A04, kStatus = 0x21B70, kMask = 0x21B74;

// Base of the adapter tests. A test calls make() itself, so it can set up the configuration first.
// TearDown turns each protocol error the adapter recorded into a failure, so a test that provokes
// one must set expect_protocol_error.
class CachingTest : public sim::testing::HostTest {
  protected:
    void make(CachingConfig config = {}) { bench = std::make_unique<CachingBench>(host, config); }
    void TearDown() override {
        if (bench && !expect_protocol_error) {
            for (const auto& e : bench->adapter().state().protocol_errors)
                ADD_FAILURE() << "protocol error: " << e;
        }
        // The bench was built on the fixture's host, so it goes before the base class takes that
        // down.
        bench.reset();
        HostTest::TearDown();
    }
    const std::vector<std::string>& errors() { return bench->adapter().state().protocol_errors; }
    // Execute IOCB of a firmware IOCTL entry whose response lands in the data area at 0.
    std::vector<uint8_t> run_function(uint16_t function, uint32_t response_bytes,
                                      uint32_t parameters = 0, uint32_t request_bytes = 0) {
        // The request is read from 0x8000 of the data area, where the caller must have put it, and
        // the answer lands at 0, over that of the call before. What comes back is the 64-byte
        // reply entry. Without a reply the test has failed already, and the zeros merely keep the
        // callers' reads in range.
        auto& d = bench->data();
        auto reply =
            bench->execute_iocb(caching_ioctl(0, 0, function, d.physical(0x8000), request_bytes,
                                              d.physical(0), response_bytes, parameters));
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(std::vector<uint8_t>(64));
    }
    std::unique_ptr<CachingBench> bench;
    bool expect_protocol_error = false;
};

// ---- PCI function, firmware states, registers ---------------------------------------------------

TEST_F(CachingTest, FunctionCarriesTheFamilyIdentityAndCapabilities) {
    // The ROM base has bit 0 set, so the test can see the driver's 16-bit write of 0 clear it.
    CachingConfig c;
    c.rom_base = 0xFFFE0001;
    make(c);
    PciFunction& fn = bench->function();
    EXPECT_EQ(fn.device_id(), 0xF001);
    EXPECT_EQ(fn.bar_kind(0), BarKind::Memory32);
    EXPECT_EQ(fn.bar_kind(1), BarKind::Memory32);
    // Room for 0x100 bytes of registers and two rings of 128 entries of 64 bytes, 16640 bytes in
    // all.
    EXPECT_GE(fn.bar_size(1), 0x100u + 256 * 64);
    EXPECT_EQ(fn.config()[0x4C], 0x10) << "PCIe capability at 0x4C, device control at 0x54";
    EXPECT_NE(fn.find_capability(0x05), 0u) << "one MSI message";
    EXPECT_EQ(fn.config_read(0x30, 4), 0xFFFE0001u);
    fn.config_write(0x30, 2, 0x0000);
    EXPECT_EQ(fn.config_read(0x30, 4) & 1, 0u) << "ROM bit 0 is cleared by the driver";
    EXPECT_EQ(fn.config()[0x3D], 1) << "line interrupt";
}

TEST_F(CachingTest, PowerOnWalksStartingToStartedWithRingGeometry) {
    // Unequal depths and doorbells, so that two swapped fields cannot pass.
    CachingConfig c;
    c.start_time = 3 * kSecond;
    c.request_depth = 64;
    c.response_depth = 32;
    c.ring_doorbell = 0x0011;
    c.mailbox_doorbell = 0x0022;
    make(c);
    // The condition is never true, so this just lets one millisecond pass, far less than the start
    // time of three seconds.
    host.run_until([] { return false; }, host.now() + kMillisecond);
    EXPECT_EQ(bench->read1(0x80), 0x8051u);
    // Already readable while the firmware starts, since a driver may have to deregister before the
    // started state publishes the rest.
    EXPECT_EQ(bench->read1(0xCC) >> 16, 0x0022u) << "deregistration doorbell half";
    ASSERT_TRUE(bench->wait_state(0x8060));
    EXPECT_GE(host.now(), 3 * kSecond);
    EXPECT_EQ(bench->read1(0x84), c.request_ring_card_address);
    EXPECT_EQ(bench->read1(0x8C), c.response_ring_card_address);
    EXPECT_EQ(bench->read1(0x94), 64u);
    EXPECT_EQ(bench->read1(0x98), 32u);
    // Both doorbell values share this word, the mailbox one in the upper half and the ring one in
    // the lower.
    EXPECT_EQ(bench->read1(0x9C), 0x00220011u);
}

TEST_F(CachingTest, AboutFirmwareAndInitFirmwareAnswerOnTheMailbox) {
    make();
    ASSERT_TRUE(bench->wait_state(0x8060));
    bench->read_geometry();
    auto about = bench->mailbox({0x08});
    ASSERT_TRUE(about);
    EXPECT_EQ(about->status(), 0x4000u);
    // Four mailbox words carry up to 16 characters; the 17th byte ends the string even if they are
    // all used.
    char text[17] = {};
    for (int i = 0; i < 4; ++i)
        put_le32(reinterpret_cast<uint8_t*>(text), 4 * i, about->mb[1 + i]);
    EXPECT_STREQ(text, "2.1.04.3");
    auto init = bench->mailbox({0x60, 0});
    ASSERT_TRUE(init);
    EXPECT_EQ(init->status(), 0x4000u);
    EXPECT_TRUE(bench->adapter().state().initialised);
    // Deregistration is accepted on an initialised adapter, and the mailbox goes on answering
    // after it.
    auto dereg = bench->mailbox({0x6A});
    EXPECT_EQ(dereg->status(), 0x4000u);
    EXPECT_EQ(bench->mailbox({0x77})->status(), 0x4001u) << "unknown command";
}

TEST_F(CachingTest, StatusBitsAreAcknowledgedOnlyWhenWrittenZeroAndMaskGatesTheLine) {
    make();
    ASSERT_TRUE(bench->wait_state(0x8060));
    bench->read_geometry();
    // The mailbox command is written and rung by hand, so the test itself decides when the status
    // bits are acknowledged.
    bench->write1(0, 0x08);
    bench->write0(kDoorbell, bench->geometry().mailbox_doorbell);
    bench->adapter().post_event(0x8005);
    host.run_until([&] { return bench->read0(kStatus) == 5; }, host.now() + kMillisecond);
    ASSERT_EQ(bench->read0(kStatus), 5u) << "mailbox done and event, visible with the mask closed";
    EXPECT_FALSE(bench->function().line_asserted());
    bench->write0(kMask, 7);
    EXPECT_TRUE(bench->function().line_asserted());
    // Bit 2 is the one zero in this value, so 5 becomes 1: the event is acknowledged and the
    // mailbox bit stays.
    bench->write0(kStatus, 0xFFFFFFFB);
    EXPECT_EQ(bench->read0(kStatus), 1u) << "only the event bit written as 0 is cleared";
    // With no zero bit written nothing is acknowledged, so a driver that writes back all ones
    // loses no interrupt.
    bench->write0(kStatus, 0xFFFFFFFF);
    EXPECT_EQ(bench->read0(kStatus), 1u);
    // Closing the mask drops the line although the mailbox bit is still pending. The mask acts on
    // the line, not on the status.
    bench->write0(kMask, 0);
    EXPECT_FALSE(bench->function().line_asserted());
    bench->write0(kStatus, 0xFFFFFFF8);
    EXPECT_EQ(bench->read0(kStatus), 0u);
}

TEST_F(CachingTest, EventsWaitForTheAcknowledgeOfTheOneBefore) {
    make();
    ASSERT_TRUE(bench->wait_state(0x8060));
    // The code goes to 0x80 and the seven parameters to the words after it, the last at 0x9C. The
    // second event must not overwrite them before the first is acknowledged.
    bench->adapter().post_event(0x8005, {1, 2, 3, 4, 5, 6, 7});
    bench->adapter().post_event(0x8006);
    host.run_until([&] { return false; }, host.now() + kMillisecond);
    EXPECT_EQ(bench->read1(0x80), 0x8005u);
    EXPECT_EQ(bench->read1(0x9C), 7u);
    // Servicing acknowledges the first event, which makes room for the second and raises the event
    // bit again.
    bench->service();
    EXPECT_EQ(bench->read1(0x80), 0x8006u);
    EXPECT_EQ(bench->read0(kStatus) & 4, 4u);
}

TEST_F(CachingTest, HeartbeatAdvancesWhileRunningAndStopsWhenFrozen) {
    CachingConfig c;
    // At two beats a second, the two seconds below must add exactly 4.
    c.heartbeat_period = 500 * kMillisecond;
    make(c);
    ASSERT_TRUE(bench->wait_state(0x8060));
    uint32_t first = bench->read1(0xD0);
    host.run_until([] { return false; }, host.now() + 2 * kSecond);
    EXPECT_EQ(bench->read1(0xD0) - first, 4u);
    bench->adapter().freeze_heartbeat(true);
    uint32_t frozen = bench->read1(0xD0);
    host.run_until([] { return false; }, host.now() + 8 * kSecond);
    EXPECT_EQ(bench->read1(0xD0), frozen);
    bench->adapter().freeze_heartbeat(false);
    host.run_until([] { return false; }, host.now() + kSecond);
    // Counting goes on from the held value. The 16 beats of the frozen eight seconds are not made
    // up, so one second adds 2.
    EXPECT_EQ(bench->read1(0xD0), frozen + 2);
}

// The register writes of the driver's warm reset, in the documented order.
void warm_reset(CachingBench& b) {
    // The order is part of the check: the recovery test compares the first and last recorded
    // writes and the number of them.
    for (uint32_t r : {0x20800u, 0x20808u, 0x20810u, 0x20818u})
        b.write0(r, 0x00000F01);
    for (uint32_t r : {0x20804u, 0x2080Cu, 0x20814u, 0x2081Cu})
        b.write0(r, 0x01010101);
    b.write0(0x20840, 0x011F0101);
    // The end is included, so this makes 115 writes: 0x1C8 / 4 + 1.
    for (uint32_t r = 0x20B00; r <= 0x20CC8; r += 4)
        b.write0(r, 0);
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t w = 0; w < 8; ++w)
            b.write0(0x21850 + 0x100 * j + 4 * w, 0);
    // The last of these lands at 0x21BB4, the upper end of the register range that the model
    // counts as warm-reset registers.
    for (uint32_t j = 0; j < 4; ++j)
        b.write0(0x218B4 + 0x100 * j, 0x3FF);
    b.write0(0x20200, 2);
    b.write0(0x20204, 3);
    b.write0(0x20840, 0);
    b.write0(0x20800, 0x00000F00);
}

// One way for a warm reset to end: the code expected in AsyncEvent0 afterwards, and whether the
// ring geometry is published with it.
struct RecoveryCase {
    uint16_t outcome;
    bool geometry;
};
class CachingRecovery : public CachingTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(CachingRecovery, WarmResetRestartsTheFirmwareAndEndsAsConfigured) {
    CachingConfig c;
    // Long enough for the test to catch the not-started and starting states on the way.
    c.restart_time = 20 * kSecond;
    make(c);
    bench->adapter().faults().recovery_outcome = GetParam().outcome;
    // The reset hits an initialised adapter, which gives the check that `initialised` is false
    // afterwards something to prove.
    ASSERT_TRUE(bench->start());
    warm_reset(*bench);
    const auto& st = bench->adapter().state();
    EXPECT_EQ(st.warm_resets, 1u);
    // The terms follow the loops of warm_reset in order, 164 writes together. A skipped or doubled
    // write shows here.
    ASSERT_EQ(st.warm_reset_writes.size(), 4u + 4 + 1 + 115 + 32 + 4 + 2 + 2);
    EXPECT_EQ(st.warm_reset_writes[0], std::make_pair(0x20800u, 0xF01u));
    EXPECT_EQ(st.warm_reset_writes.back(), std::make_pair(0x20800u, 0xF00u));
    // Read with no time passed since the reset: the state is back at not started and the request
    // out-index at 0.
    EXPECT_EQ(bench->read1(0x80), 0x8050u);
    EXPECT_EQ(bench->read1(0xA4), 0u);
    EXPECT_FALSE(st.initialised);
    host.run_until([] { return false; }, host.now() + 2 * kSecond);
    EXPECT_EQ(bench->read1(0x80), 0x8051u);
    ASSERT_TRUE(bench->wait_state(GetParam().outcome));
    EXPECT_GE(host.now(), 20 * kSecond);
    // 128 is the default request depth, as the configuration sets none. After a failed restart the
    // word stays 0.
    EXPECT_EQ(bench->read1(0x94), GetParam().geometry ? 128u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CachingRecovery,
                         ::testing::Values(RecoveryCase{0x8060, true}, RecoveryCase{0x85FD, false},
                                           RecoveryCase{0x8603, false}),
                         [](const auto& info) {
                             // The code is printed in decimal, so 0x8060 runs as Code32864, 0x85FD
                             // as Code34301 and 0x8603 as Code34307.
                             return "Code" + std::to_string(info.param.outcome);
                         });

TEST_F(CachingTest, RemovedAdapterReadsAllOnes) {
    make();
    ASSERT_TRUE(bench->wait_state(0x8060));
    // Reads of a device that is gone return all ones on the PCI bus. Registers of both windows are
    // checked, including the heartbeat.
    bench->adapter().remove();
    EXPECT_EQ(bench->read0(kStatus), 0xFFFFFFFFu);
    EXPECT_EQ(bench->read1(0x80), 0xFFFFFFFFu);
    EXPECT_EQ(bench->read1(0xD0), 0xFFFFFFFFu);
}

TEST_F(CachingTest, TransientAllOnesReadsHitOnlyTheStatusRegister) {
    make();
    ASSERT_TRUE(bench->wait_state(0x8060));
    // A count of two affected reads. The BAR1 read right below must neither be hit nor use one up,
    // so exactly the next two status reads give all ones and the third is normal.
    bench->adapter().faults().status_all_ones_reads = 2;
    EXPECT_NE(bench->read1(0x00), 0xFFFFFFFFu);  // BAR1 word 0 (MB0) reads normally
    EXPECT_EQ(bench->read0(kStatus), 0xFFFFFFFFu);
    EXPECT_EQ(bench->read0(kStatus), 0xFFFFFFFFu);
    EXPECT_NE(bench->read0(kStatus), 0xFFFFFFFFu);
    EXPECT_EQ(bench->read1(0x80), 0x8060u);
}

// ---- start-up faults and mailbox statuses -----------------------------------------------------

TEST_F(CachingTest, StartUpFaultsHoldTheFirmwareWhereTheSwitchSays) {
    make();
    // Set before any simulated time has passed, so the firmware finds the switch while it is still
    // starting. The same holds for the two cases below.
    bench->adapter().faults().stuck_starting = true;
    EXPECT_FALSE(bench->wait_state(0x8060, 12 * kSecond));
    EXPECT_EQ(bench->read1(0x80), 0x8051u);

    // The old bench is destroyed first. Assignment in make() alone would build the new adapter on
    // the same host while the old one still exists.
    bench.reset();
    make();
    bench->adapter().faults().init_failure = true;
    ASSERT_TRUE(bench->wait_state(0x8401));
    EXPECT_EQ(bench->read1(0x84), 3u);

    bench.reset();
    make();
    bench->adapter().faults().deregistration_needed = true;
    host.run_until([] { return false; }, host.now() + kMillisecond);
    // Accepts any state of the 0x80xx group, so the test does not depend on how far the firmware
    // gets before it waits.
    EXPECT_EQ(bench->read1(0x80) & 0xFF00, 0x8000u);
    EXPECT_EQ(bench->read1(0xD4), 1u);
    // The mailbox answers before the started state. Deregistering clears the flag at 0xD4, and
    // after that the start can go on to 0x8060.
    auto dereg = bench->mailbox({0x6A});
    ASSERT_TRUE(dereg);
    EXPECT_EQ(dereg->status(), 0x4000u);
    EXPECT_EQ(bench->read1(0xD4), 0u);
    ASSERT_TRUE(bench->wait_state(0x8060, 3 * kSecond));
}

TEST_F(CachingTest, MailboxStatusesAreInjectedPerCommandAndAttempt) {
    make();
    auto& f = bench->adapter().faults();
    // A rule holds the command, the attempt it applies to (0 for each one), the status to return,
    // and whether the completion is withheld. Attempts are counted per command, so the two rules
    // for 0x08 hit its first and second call and the third is answered normally.
    f.mailbox.push_back({0x08, 1, 0x0004, false});
    f.mailbox.push_back({0x08, 2, 0x4008, false});
    f.mailbox.push_back({0x60, 0, 0x4005, false});
    f.mailbox.push_back({0x6A, 1, 0, true});
    ASSERT_TRUE(bench->wait_state(0x8060));
    bench->read_geometry();
    EXPECT_EQ(bench->mailbox({0x08})->status(), 0x0004u);
    EXPECT_EQ(bench->mailbox({0x08})->status(), 0x4008u);
    EXPECT_EQ(bench->mailbox({0x08})->status(), 0x4000u) << "third attempt answers";
    EXPECT_EQ(bench->mailbox({0x60, 0})->status(), 0x4005u);
    EXPECT_EQ(bench->mailbox({0x60, 0})->status(), 0x4005u) << "every attempt";
    // The withheld completion shows as an empty result after the wait. The next attempt works
    // again, so one lost answer does not block the mailbox.
    EXPECT_FALSE(bench->mailbox({0x6A}, 100 * kMillisecond)) << "no completion";
    EXPECT_EQ(bench->mailbox({0x6A})->status(), 0x4000u);
}

TEST_F(CachingTest, TargetsAreNumberedFromTheConfiguredFirstIndex) {
    CachingConfig c;
    // Chosen so that two targets fall on either side of a byte border in the bitmap: 1015 is 126 *
    // 8 + 7 and 1016 is 127 * 8.
    c.first_target_index = 1015;
    make(c);
    bench->add_target(1, 1);
    bench->add_target(2, 1);
    ASSERT_TRUE(bench->start_and_discover());
    auto& d = bench->data();
    auto ids = bench->execute_iocb(caching_ioctl(0, 0, 0x81, 0, 0, d.physical(0), 320));
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(d.data()[126], 0x80) << "index 1015: bit 7 of byte 126";
    EXPECT_EQ(d.data()[127], 0x01) << "index 1016: bit 0 of byte 127";
    for (int b = 0; b < 126; ++b)
        ASSERT_EQ(d.data()[b], 0) << b;
}

// ---- targets and the driver-internal firmware functions ---------------------------------------

class CachingFabricTest : public CachingTest {
  protected:
    // Every test of this fixture starts on an initialised adapter that has discovered two targets.
    // Target 1 gets a second LUN, which some tests address as LUN 1.
    void SetUp() override {
        make();
        bench->add_target(1, 2);
        bench->add_target(2, 1);
        ASSERT_TRUE(bench->start_and_discover());
    }
    // Looks the index up by port name, because indexes follow the order of discovery and target 1
    // need not be index 0. 0xFFFF is returned after a recorded failure.
    uint16_t index_of(uint32_t n) {
        for (const auto& t : bench->adapter().state().targets)
            if (t.port_name == fabric::make_wwpn(n))
                return t.index;
        ADD_FAILURE() << "target " << n << " has no index";
        return 0xFFFF;
    }
    // TEST UNIT READY, which takes the target's power-on unit attention; its status entry.
    std::vector<uint8_t> test_unit_ready(uint16_t index, uint8_t lun) {
        // Always uses handle 99, which callers compare with. The first call to a LUN after
        // power-on ends in CHECK CONDITION, so tests that need good status call this once
        // beforehand.
        bench->submit(caching_command(99, index, lun, {0, 0, 0, 0, 0, 0}, 0, 0, {}));
        auto r = bench->wait_responses(1);
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? std::vector<uint8_t>(64) : r[0];
    }
};

TEST_F(CachingFabricTest, TwoTargetsAreNumberedByIndexAndReportedByTheFirmwareFunctions) {
    auto ids = run_function(0x81, 320);
    EXPECT_EQ(le32(ids.data(), 60), 0u) << "IoctlStatus";
    EXPECT_EQ(ids[0], 0x0C);
    EXPECT_EQ(bench->data().data()[0], 0x03) << "bitmap: indexes 0 and 1";
    for (int b = 1; b < 128; ++b)
        ASSERT_EQ(bench->data().data()[b], 0) << b;
    for (uint16_t index = 0; index < 2; ++index) {
        auto info = run_function(0x80, 212, index);
        ASSERT_EQ(le32(info.data(), 60), 0u);
        const uint8_t* d = bench->data().data();
        fabric::Wwn pn = be64(d, 0);
        // Either order of discovery is accepted, but the node name must belong to the same target
        // as the port name.
        EXPECT_TRUE(pn == fabric::make_wwpn(1) || pn == fabric::make_wwpn(2));
        EXPECT_EQ(be64(d, 8),
                  pn == fabric::make_wwpn(1) ? fabric::make_wwnn(1) : fabric::make_wwnn(2));
        EXPECT_EQ(le32(d, 16), 1u) << "online";
    }
    // An index without a target must be refused, not answered with empty data.
    EXPECT_NE(le32(run_function(0x80, 212, 7).data(), 60), 0u) << "no target 7";

    // Get Tgt Info by port name.
    uint8_t* req = bench->data().data() + 0x8000;
    std::memset(req, 0, 268);
    put_le32(req, 4, 8);
    // The name searched for is at byte 12 of the request, in big-endian order like the names in
    // the answers.
    put_be64(req, 12, fabric::make_wwpn(2));
    auto info = run_function(3, 750, 0, 268);
    ASSERT_EQ(le32(info.data(), 60), 0u);
    const uint8_t* d = bench->data().data();
    // The port name, node name and port id follow each other without padding: 0x115 + 8 is 0x11D,
    // and 8 more is 0x125.
    EXPECT_EQ(be64(d, 0x115), fabric::make_wwpn(2));
    EXPECT_EQ(be64(d, 0x11D), fabric::make_wwnn(2));
    fabric::Port* port = bench->fabric().find_port_by_wwpn(fabric::make_wwpn(2));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(be24(d, 0x125), port->port_id());
}

TEST_F(CachingFabricTest, ConfigurationPortAndHostInformation) {
    auto cfg = run_function(1, 684);
    ASSERT_EQ(le32(cfg.data(), 60), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bench->data().data())), "KW-8000");
    EXPECT_EQ(bench->data().data()[492] & 0x20, 0x20) << "extended I/O capability";

    auto port0 = run_function(2, 304, 0);  // byte 49 = port number 0
    ASSERT_EQ(le32(port0.data(), 60), 0u);
    const uint8_t* d = bench->data().data();
    EXPECT_EQ(be64(d, 59), bench->adapter().config().port_name[0]);
    EXPECT_EQ(be64(d, 80), bench->adapter().config().node_name);
    fabric::Port* me = bench->fabric().find_port_by_wwpn(bench->adapter().config().port_name[0]);
    EXPECT_EQ(be24(d, 67), me->port_id());
    // The port number is the second byte of the parameter word, hence the shift. `d` still points
    // at the answer, since each call writes to the same place.
    run_function(2, 304, 1u << 8);  // port 1
    EXPECT_EQ(be64(d, 59), bench->adapter().config().port_name[1]);

    uint8_t* hi = bench->data().data() + 0x8000;
    std::memset(hi, 0, 1036);
    put_le32(hi, 0, 4);
    std::memcpy(hi + 4, "Windows Server", 14);
    std::memcpy(hi + 132, "host1", 5);
    put_le64(hi, 772, 1700000000);
    auto reg = run_function(153, 0, 0, 1036);
    ASSERT_EQ(le32(reg.data(), 60), 0u);
    // The adapter must keep the 1036 bytes exactly as sent, so they are compared with the request
    // itself.
    const auto& kept = bench->adapter().state().host_info;
    ASSERT_EQ(kept.size(), 1036u);
    EXPECT_EQ(std::memcmp(kept.data(), hi, 1036), 0);
}

TEST_F(CachingFabricTest, MalformedHostInformationIsAProtocolError) {
    expect_protocol_error = true;
    uint8_t* hi = bench->data().data() + 0x8000;
    std::memset(hi, 0, 1036);
    put_le32(hi, 0, 4);
    // First a wrong length with a good first word, then the right length with a wrong first word.
    // Each must fail, record an error of its own, and leave the stored information empty.
    EXPECT_NE(le32(run_function(153, 0, 0, 1000).data(), 60), 0u);
    put_le32(hi, 0, 5);
    EXPECT_NE(le32(run_function(153, 0, 0, 1036).data(), 60), 0u);
    EXPECT_EQ(errors().size(), 2u);
    EXPECT_TRUE(bench->adapter().state().host_info.empty());
}

TEST_F(CachingFabricTest, LostAndReturningTargetRaisesPortUpdates) {
    fabric::Target* t2 = bench->fabric().find_target("tgt2");
    uint16_t index = index_of(2);
    ASSERT_NE(index, 0xFFFF);
    // The loss reaches the adapter through the fabric. The adapter answers with an update whose
    // second parameter is 2, and the bench keeps it behind the event code, at position 2 with the
    // index at 3.
    bench->fabric().disappear(*t2);
    ASSERT_TRUE(host.run_until(
        [&] {
            bench->service();
            return !bench->events.empty() && bench->events.back()[0] == 0x8014 &&
                   bench->events.back()[2] == 2;
        },
        host.now() + 2 * kSecond));
    EXPECT_EQ(bench->events.back()[3], index);
    // A lost target is still known: the function succeeds and reports it as not online, unlike an
    // index that was never given out.
    EXPECT_EQ(le32(run_function(0x80, 212, index).data(), 60), 0u);
    EXPECT_EQ(le32(bench->data().data(), 16), 0u) << "not online";
    bench->fabric().reappear(*t2);
    ASSERT_TRUE(host.run_until(
        [&] {
            bench->service();
            // The last event is the logout until the new one arrives, so the list is not empty
            // here and the wait ends on the login update, with 1 in this place.
            return bench->events.back()[0] == 0x8014 && bench->events.back()[2] == 1;
        },
        host.now() + 2 * kSecond));
    // login_target finds the old entry by port name, so the returning target gets no second index.
    EXPECT_EQ(bench->events.back()[3], index) << "the target keeps its index";
}

// ---- SCSI through the rings ---------------------------------------------------------------------

std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t blocks) {
    // READ(10) and WRITE(10) share this layout: block address at byte 2, block count at byte 7,
    // both big-endian.
    std::vector<uint8_t> cdb(10, 0);
    cdb[0] = op;
    put_be32(cdb.data(), 2, lba);
    put_be16(cdb.data(), 7, blocks);
    return cdb;
}

TEST_F(CachingFabricTest, WriteAndReadThroughTheRingsAreCheckedAgainstTheTarget) {
    fabric::Lun* lun = bench->fabric().find_target("tgt1")->luns()[1];
    uint16_t index = index_of(1);
    // Takes the unit attention away first; otherwise the WRITE would end in CHECK CONDITION
    // without storing anything.
    test_unit_ready(index, 1);
    auto& d = bench->data();
    // 7 is odd, so any 256 bytes in a row are all different. Data moved by a wrong offset, such as
    // the 1000 bytes of the first segment, cannot match by chance.
    for (int i = 0; i < 4096; ++i)
        d.data()[i] = uint8_t(i * 7 + 3);
    // WRITE(10) of 8 blocks from two segments.
    bench->submit(caching_command(5, index, 1, rw10(0x2A, 100, 8), 0x0001, 4096,
                                  {{d.physical(0), 1000}, {d.physical(1000), 3096}}));
    auto r = bench->wait_responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], 0x0D) << "handle list";
    EXPECT_EQ(r[0][2], 1);
    EXPECT_EQ(le32(r[0].data(), 4), 5u);
    std::vector<uint8_t> stored(4096);
    // Read from the LUN directly, so a fault that the READ path shares with the WRITE path cannot
    // hide here.
    lun->read_blocks(100, 8, stored.data());
    EXPECT_EQ(std::memcmp(stored.data(), d.data(), 4096), 0);

    // READ(10) back in seven segments (two continuation entries).
    std::vector<DataSegment> segs;
    // Six segments of 600 bytes and one of 496 make 4096. Their borders do not fall on blocks, so
    // the split within a block is tested too.
    for (int i = 0; i < 7; ++i)
        segs.push_back({d.physical(0x4000 + i * 600), i < 6 ? 600u : 4096u - 3600});
    bench->submit(caching_command(6, index, 1, rw10(0x28, 100, 8), 0x0002, 4096, segs));
    r = bench->wait_responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], 0x0D);
    EXPECT_EQ(le32(r[0].data(), 4), 6u);
    // The READ goes to 0x4000, away from the pattern at 0, which makes this a comparison of two
    // separate copies.
    EXPECT_EQ(std::memcmp(d.data() + 0x4000, d.data(), 4096), 0);
    EXPECT_EQ(bench->read1(0xA4), bench->request_in()) << "all four entries consumed";
}

TEST_F(CachingFabricTest, TheLastCommandSetIsKeptAndInjectedEntriesArriveAsTheyAre) {
    uint16_t index = index_of(1);
    test_unit_ready(index, 1);
    auto& d = bench->data();
    bench->submit(caching_command(7, index, 1, rw10(0x28, 0, 8), 0x0002, 4096,
                                  {{d.physical(0), 2048}, {d.physical(2048), 2048}}));
    ASSERT_EQ(bench->wait_responses(1).size(), 1u);
    const auto& set = bench->adapter().state().last_command_set;
    // The first segment fits in the command entry and the second takes a continuation, so the set
    // is two entries of 64 bytes.
    ASSERT_EQ(set.size(), 128u) << "the command entry and its continuation";
    EXPECT_EQ(set[0], 0x07);
    EXPECT_EQ(set[64], 0x03);
    EXPECT_EQ(le32(set.data(), 64 + 12), 2048u) << "the second segment's length";

    std::vector<uint8_t> two(128, 0);
    // The first entry has a type that is not among the response types, the second is a handle list
    // with one handle. Both must arrive unchanged, so tests can feed a driver entries the adapter
    // would not make itself.
    two[0] = 0x55, two[1] = 1, two[4] = 0xAB;
    two[64] = 0x0D, two[64 + 2] = 1, two[64 + 4] = 0x7F;
    bench->adapter().inject_response(two);
    auto r = bench->wait_responses(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], std::vector<uint8_t>(two.begin(), two.begin() + 64));
    EXPECT_EQ(r[1], std::vector<uint8_t>(two.begin() + 64, two.end()));
}

TEST_F(CachingFabricTest, CheckConditionAndUnderrunComeAsStatusEntries) {
    uint16_t index = index_of(2);
    auto& d = bench->data();
    // The first command to this LUN is meant to meet the unit attention here, so no call goes
    // before it.
    auto ua = test_unit_ready(index, 0);
    EXPECT_EQ(ua[0], 0x01);
    EXPECT_EQ(le32(ua.data(), 4), 99u);
    EXPECT_EQ(le16(ua.data(), 12), 0u) << "completion status: complete";
    // The low byte is the SCSI status, 0x02, and 0x0200 is the flag that says the sense length is
    // valid. The sense itself starts at byte 32.
    EXPECT_EQ(le16(ua.data(), 26), 0x0202) << "CHECK CONDITION, sense length valid";
    EXPECT_EQ(ua[32 + 2] & 0x0F, 0x06) << "UNIT ATTENTION";
    EXPECT_EQ(ua[32 + 12], 0x29);
    // Good status without residual comes back as a handle list, not as a status entry.
    EXPECT_EQ(test_unit_ready(index, 0)[0], 0x0D) << "the second one is good";

    // A READ beyond the last block: CHECK CONDITION with sense.
    bench->submit(
        caching_command(9, index, 0, rw10(0x28, 4000, 1), 0x0002, 512, {{d.physical(0), 512}}));
    auto r = bench->wait_responses(1);
    ASSERT_EQ(r.size(), 1u);
    const uint8_t* st = r[0].data();
    EXPECT_EQ(st[0], 0x01);
    EXPECT_EQ(le32(st, 4), 9u);
    EXPECT_EQ(le16(st, 26) & 0xFF, 0x02) << "CHECK CONDITION";
    EXPECT_EQ(le16(st, 26) & 0x0200, 0x0200) << "sense length valid";
    uint32_t sense = le32(st, 28);
    // 14 bytes reach past the additional sense code and its qualifier at 12 and 13.
    ASSERT_GE(sense, 14u);
    EXPECT_EQ(st[32 + 2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
    // The status entry holds 32 bytes of sense and each continuation 60, rounded up. 18 bytes need
    // one entry; 100 bytes need 1 + (68 + 59) / 60, which is 3.
    EXPECT_EQ(st[1], sense > 32 ? 1 + (sense - 32 + 59) / 60 : 1);

    // INQUIRY asking for more than the target has: underrun with the residual.
    std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 255, 0};
    bench->submit(caching_command(10, index, 0, inquiry, 0x0002, 255, {{d.physical(0), 255}}));
    r = bench->wait_responses(1);
    ASSERT_EQ(r.size(), 1u);
    st = r[0].data();
    EXPECT_EQ(st[0], 0x01);
    EXPECT_EQ(le16(st, 12), 0x15) << "data underrun";
    EXPECT_EQ(le16(st, 26) & 0x0800, 0x0800) << "residual under";
    // Strictly between 0 and 255: some data came, but less than asked for. The text check below
    // shows that it really reached the buffer.
    EXPECT_GT(le32(st, 16), 0u);
    EXPECT_LT(le32(st, 16), 255u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data() + 8), 5), "SIMFC");
}

TEST_F(CachingFabricTest, FirmwareIoctlOnTheRingIsAnsweredWithAReplyAndItsData) {
    auto& d = bench->data();
    // The same firmware function as through the mailbox, now on the ring. The answer goes to 0x100
    // and the reply entry repeats the handle, the requester and the function.
    bench->submit(caching_ioctl(33, 3, 1, 0, 0, d.physical(0x100), 684));
    auto r = bench->wait_responses(1);
    ASSERT_EQ(r.size(), 1u);
    const uint8_t* e = r[0].data();
    EXPECT_EQ(e[0], 0x0C);
    EXPECT_EQ(le32(e, 4), 33u);
    EXPECT_EQ(le32(e, 8), 3u) << "requester echoed";
    EXPECT_EQ(le16(e, 12), 1u);
    EXPECT_EQ(le32(e, 60), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data() + 0x100)), "KW-8000");

    // Keyed by the firmware function number, here 1, so the next request of that function returns
    // this status.
    bench->adapter().faults().ioctl_status[1] = 0x0009;
    bench->submit(caching_ioctl(34, 3, 1, 0, 0, d.physical(0x100), 684));
    r = bench->wait_responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(le32(r[0].data(), 60), 9u) << "IoctlStatus on request";
}

TEST_F(CachingFabricTest, CompletionFaultsShapeTheNextStatusEntry) {
    uint16_t index = index_of(1);
    // Without the pending unit attention this command would end well, so what the entries below
    // show comes from the faults.
    test_unit_ready(index, 0);
    auto& f = bench->adapter().faults();
    for (uint16_t cs : {0x01, 0x04, 0x05, 0x06, 0x07, 0x15, 0x1C, 0x28, 0x29, 0x2A, 0x31}) {
        // Set anew in each round because a fault applies to one response. The same holds for the
        // other next_ switches.
        f.next_completion_status = cs;
        auto st = test_unit_ready(index, 0);
        EXPECT_EQ(st[0], 0x01) << cs;
        EXPECT_EQ(le16(st.data(), 12), cs);
    }
    f.next_entry_status = 0x02;
    EXPECT_EQ(test_unit_ready(index, 0)[3], 0x02) << "entry status";
    f.next_handle_foreign = true;
    EXPECT_EQ(le32(test_unit_ready(index, 0).data(), 4), 99u + 0x400);
    // Makes 7 the last handle completed. The stale fault must then bring back 7 and not the 99 of
    // the new command.
    bench->submit(caching_command(7, index, 0, {0, 0, 0, 0, 0, 0}, 0, 0, {}));
    ASSERT_EQ(le32(bench->wait_responses(1).at(0).data(), 4), 7u);
    f.next_handle_stale = true;
    EXPECT_EQ(le32(test_unit_ready(index, 0).data(), 4), 7u) << "the last handle again";

    // 100 bytes of sense: 32 in the status entry, 60 and 8 in two continuations, which follow in
    // a later pass.
    std::vector<uint8_t> sense(100);
    // 100 different values, so a piece of sense copied from the wrong offset is noticed.
    for (size_t i = 0; i < sense.size(); ++i)
        sense[i] = uint8_t(0x70 + i);
    f.next_sense = sense;
    f.split_sense_continuations = true;
    bench->submit(caching_command(8, index, 0, {0, 0, 0, 0, 0, 0}, 0, 0, {}));
    // Waits for the response in-index to move and takes what is there, which catches the status
    // entry before its continuations follow.
    host.run_until([&] { return bench->read1(0xA8) != bench->response_out(); },
                   host.now() + kSecond);
    auto first = bench->take_responses();
    ASSERT_EQ(first.size(), 1u) << "the status entry alone";
    // The count already includes both continuations, so a driver can tell that more entries are to
    // come.
    EXPECT_EQ(first[0][1], 3) << "entry count";
    EXPECT_EQ(le32(first[0].data(), 28), 100u);
    EXPECT_EQ(std::memcmp(first[0].data() + 32, sense.data(), 32), 0);
    auto rest = bench->wait_responses(2);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0][0], 0x04);
    EXPECT_EQ(std::memcmp(rest[0].data() + 4, sense.data() + 32, 60), 0);
    // 32 and 60 bytes went before, so the last piece starts at 92 and has 8 bytes.
    EXPECT_EQ(std::memcmp(rest[1].data() + 4, sense.data() + 92, 8), 0);
}

// Task-management entry 0x05: target at 12, LUN at 21, control flags at 28.
std::vector<uint8_t> task_management(uint32_t handle, uint16_t target, uint8_t lun,
                                     uint32_t control) {
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x05;
    e[1] = 1;
    put_le32(e.data(), 4, handle);
    put_le16(e.data(), 12, target);
    put_le16(e.data(), 18, 31);
    // One byte at offset 21, enough for the small LUN numbers used in these tests.
    e[21] = lun;
    put_le32(e.data(), 28, control);
    return e;
}

TEST_F(CachingFabricTest, TaskManagementAndAbortsAreAnsweredOnTheRingAndByMailbox) {
    uint16_t index = index_of(1);
    bench->submit(task_management(20, index, 0, 0x02));
    auto r = bench->wait_responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], 0x01);
    EXPECT_EQ(le32(r[0].data(), 4), 20u);
    EXPECT_EQ(le16(r[0].data(), 12), 0u) << "target reset done";
    // The same kind of entry given by mailbox. Its status entry comes back with the mailbox
    // command and does not pass through the response ring.
    auto by_mailbox = bench->execute_iocb(task_management(21, index, 1, 0x80000010));
    ASSERT_TRUE(by_mailbox);
    EXPECT_EQ((*by_mailbox)[0], 0x01) << "status entry right after the entry";
    EXPECT_EQ(le32(by_mailbox->data(), 4), 21u);
    EXPECT_EQ(le16(by_mailbox->data(), 12), 0u) << "LUN reset done, bit 31 ignored";

    // A READ and the abort of it in one pass: the READ ends with completion status 5.
    test_unit_ready(index, 0);
    auto& d = bench->data();
    // The READ and both aborts are published together, so the READ is still outstanding when its
    // abort is reached.
    auto set =
        caching_command(30, index, 0, rw10(0x28, 0, 8), 0x0002, 4096, {{d.physical(0), 4096}});
    std::vector<uint8_t> abort(64, 0);
    abort[0] = 0x08;
    abort[1] = 1;
    // Byte 4 is the abort's own handle, byte 16 the handle of the command to end. The buffer is
    // changed for the second abort after the first was copied into the set.
    put_le32(abort.data(), 4, 31);
    put_le16(abort.data(), 12, index);
    put_le32(abort.data(), 16, 30);
    set.insert(set.end(), abort.begin(), abort.end());
    put_le32(abort.data(), 4, 32);
    put_le32(abort.data(), 16, 777);  // nothing outstanding under that handle
    set.insert(set.end(), abort.begin(), abort.end());
    bench->submit(set);
    r = bench->wait_responses(3);
    ASSERT_EQ(r.size(), 3u);
    // The aborted READ is reported first and the abort after it, so a driver sees the command
    // finished before it learns that the abort worked.
    EXPECT_EQ(r[0][0], 0x01);
    EXPECT_EQ(le32(r[0].data(), 4), 30u);
    EXPECT_EQ(le16(r[0].data(), 12), 0x05) << "aborted";
    EXPECT_EQ(r[1][0], 0x08);
    EXPECT_EQ(le32(r[1].data(), 4), 31u);
    EXPECT_EQ(le16(r[1].data(), 12), 0u) << "the command was aborted";
    EXPECT_EQ(le32(r[2].data(), 4), 32u);
    EXPECT_NE(le16(r[2].data(), 12), 0u) << "no such command";

    // A command for an index the firmware never gave out.
    bench->submit(caching_command(40, 900, 0, {0, 0, 0, 0, 0, 0}, 0, 0, {}));
    r = bench->wait_responses(1);
    ASSERT_EQ(r.size(), 1u);
    // start_scsi finds no target under 900 and ends the command as port unavailable without
    // sending anything to the fabric.
    EXPECT_EQ(le16(r[0].data(), 12), 0x28) << "port unavailable";
}

TEST_F(CachingFabricTest, LateFirmwareReplyComesAfterTheDelay) {
    bench->adapter().faults().ioctl_reply_delay = 60 * kSecond;
    bench->submit(caching_ioctl(40, 3, 1, 0, 0, bench->data().physical(0), 684));
    // Nothing may come within 50 seconds. The further 20 reach to 70 and so cover the delay of 60.
    EXPECT_TRUE(bench->wait_responses(1, 50 * kSecond).empty());
    auto r = bench->wait_responses(1, 20 * kSecond);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(le32(r[0].data(), 4), 40u);
}

TEST_F(CachingFabricTest, CtPassThroughReachesTheNameServer) {
    // GID_FT for FCP, as a management tool sends it.
    uint8_t* req = bench->data().data() + 0x8000;
    // A 16-byte CT header and a 4-byte body, whose last byte is the FC-4 type 8 for FCP.
    std::memset(req, 0, 20);
    req[0] = 0x01;
    req[4] = 0xFC;
    req[5] = 0x02;
    put_be16(req, 8, 0x0171);
    req[19] = 0x08;
    auto reply = run_function(0xA8, 2048, 0, 20);
    EXPECT_EQ(le32(reply.data(), 60), 0u);
    EXPECT_EQ(le16(reply.data(), 16), 0x15u) << "shorter than the room";
    uint16_t actual = le16(reply.data(), 18);
    // Each target takes 4 bytes after the 16-byte header, 24 in all. The adapter's own port is not
    // among them.
    EXPECT_EQ(actual, 16u + 2 * 4) << "header and the two targets";
    EXPECT_EQ(be16(bench->data().data(), 8), 0x8002) << "accept";
    // The same request with room for 20 of the 24 bytes: the status changes from underrun to
    // overrun (7), and the length tells what was stored.
    reply = run_function(0xA8, 20, 0, 20);
    EXPECT_EQ(le16(reply.data(), 16), 7u) << "cut to the room";
    EXPECT_EQ(le16(reply.data(), 18), 20u);
}

// ---- rings: strictness, never overrunning, stalls ---------------------------------------------

TEST_F(CachingTest, ResponsesWaitForRoomAndAStalledFirmwareStopsConsuming) {
    CachingConfig c;
    // A ring of 4 holds 3 entries, because a fourth would make the in-index equal the out-index,
    // which means empty.
    c.response_depth = 4;
    make(c);
    ASSERT_TRUE(bench->start());
    auto& d = bench->data();
    std::vector<uint8_t> set;
    for (uint32_t h = 0; h < 5; ++h) {
        // The five requests may share one data buffer, since only their replies and handles are
        // looked at.
        auto e = caching_ioctl(h, 3, 1, 0, 0, d.physical(0), 684);
        set.insert(set.end(), e.begin(), e.end());
    }
    bench->submit(set);
    host.run_until([] { return false; }, host.now() + kMillisecond);
    EXPECT_EQ(bench->read1(0xA4), 5u) << "all consumed";
    // The requests are consumed even though the response ring is full. Two replies have to wait
    // inside the adapter until the driver moves the out-index.
    EXPECT_EQ(bench->read1(0xA8), 3u) << "depth - 1 responses, no more";
    auto first = bench->take_responses();
    EXPECT_EQ(first.size(), 3u);
    host.run_until([] { return false; }, host.now() + kMillisecond);
    auto rest = bench->take_responses();
    ASSERT_EQ(rest.size(), 2u);
    // The held replies come in order, so the last has handle 4.
    EXPECT_EQ(le32(rest[1].data(), 4), 4u);

    bench->adapter().faults().ring_stalled = true;
    bench->submit(caching_ioctl(9, 3, 1, 0, 0, d.physical(0), 684));
    host.run_until([] { return false; }, host.now() + kMillisecond);
    // The new request is published at in-index 6, but the out-index stays at 5 while the stall
    // lasts.
    EXPECT_EQ(bench->read1(0xA4), 5u) << "stalled";
    bench->adapter().faults().ring_stalled = false;
    // Rung again after the stall ends, so the adapter looks at the ring and takes the waiting
    // request.
    bench->write0(kDoorbell, bench->geometry().ring_doorbell);
    EXPECT_EQ(bench->wait_responses(1).size(), 1u);
}

// One driver mistake: the name becomes the test name, `error` is a piece of text expected in the
// first recorded error, and `act` makes the mistake on a started bench. `act` is a plain function
// pointer, so its lambdas cannot capture anything.
struct StrictCase {
    const char* name;
    const char* error;
    void (*act)(CachingBench&);
};

const StrictCase kStrict[] = {
    {"RequestIndexPastOut", "published past the firmware's out-index",
     [](CachingBench& b) {
         b.write1(0xA0, 127);  // 127 entries: the most a ring of 128 holds
         b.write1(0xA0, 0);    // one more would meet the out-index
     }},
    {"RequestIndexBeyondDepth", "request in-index 128",
     [](CachingBench& b) { b.write1(0xA0, 128); }},
    {"ResponseOutPastIn", "response out-index 1", [](CachingBench& b) { b.write1(0xAC, 1); }},
    {"WriteIntoResponseRing", "into the response ring",
     [](CachingBench& b) { b.write1(0x100 + 128 * 64, 0); }},
    {"WriteBeyondTheRings", "beyond the response ring",
     [](CachingBench& b) { b.write1(0x100 + 256 * 64, 0); }},
    {"ReadOutsideBar0", "outside the window", [](CachingBench& b) { b.read0(0x80000); }},
    {"FirmwareRegisterWritten", "only the firmware writes",
     [](CachingBench& b) { b.write1(0xA4, 0); }},
    {"UnknownDoorbellValue", "neither the ring", [](CachingBench& b) { b.write0(0x20A04, 0x77); }},
    {"MailboxZeroNotLast", "must be written last",
     [](CachingBench& b) {
         // MB0 holds the command and must come last, so the write to MB1 after it is the mistake.
         b.write1(0, 0x08);
         b.write1(4, 0);
         b.write0(0x20A04, b.geometry().mailbox_doorbell);
     }},
    {"DoorbellWhileCommandRuns", "still runs",
     [](CachingBench& b) {
         b.write1(0, 0x08);
         b.write0(0x20A04, b.geometry().mailbox_doorbell);
         // No simulated time passes between the two doorbells, so the first command cannot have
         // finished.
         b.write1(0, 0x08);
         b.write0(0x20A04, b.geometry().mailbox_doorbell);
     }},
    {"CommandEntryCountWrong", "entry count 1 for 2 data segments",
     [](CachingBench& b) {
         // Two segments need a continuation. The count is set to 1 and the set cut to one entry,
         // so the count agrees with what is sent but not with the segments it announces.
         auto set = caching_command(1, 0, 0, {0x28}, 0x0002, 1024,
                                    {{b.data().physical(0), 512}, {b.data().physical(512), 512}});
         set[1] = 1;
         set.resize(64);
         b.submit(set);
         // Lets time pass so that the entry is processed. The responses do not matter here and are
         // ignored.
         b.wait_responses(1);
     }},
    {"CommandSegmentsShort", "transfer length is 4096",
     [](CachingBench& b) {
         // One segment of 512 bytes for a transfer of 4096.
         b.submit(caching_command(1, 0, 0, {0x28}, 0x0002, 4096, {{b.data().physical(0), 512}}));
         b.wait_responses(1);
     }},
    {"TaskManagementControlUnknown", "task-management entry with control flags",
     [](CachingBench& b) {
         std::vector<uint8_t> e(64, 0);
         e[0] = 0x05;
         e[1] = 1;
         // A control value that the task-management entry does not accept, unlike the 0x02 and
         // 0x10 used by the task-management test.
         put_le32(e.data(), 28, 0x04);
         b.submit(e);
         b.wait_responses(1);
     }},
    {"IoctlLengthsDisagree", "firmware IOCTL entry",
     [](CachingBench& b) {
         auto e = caching_ioctl(1, 3, 1, 0, 0, b.data().physical(0), 684);
         // Overwrites one of the places that hold the response length, so that 600 stands against
         // the 684 given above.
         put_le16(e.data(), 18, 600);
         b.submit(e);
         b.wait_responses(1);
     }},
};

class CachingStrictness : public CachingTest, public ::testing::WithParamInterface<StrictCase> {};

TEST_P(CachingStrictness, DriverFaultIsAProtocolError) {
    make();
    ASSERT_TRUE(bench->start());
    // Set only after start() has succeeded, so errors recorded by a failed start are still
    // reported in TearDown.
    expect_protocol_error = true;
    GetParam().act(*bench);
    ASSERT_FALSE(errors().empty());
    // The first error is compared. One recorded earlier, during start(), would therefore fail the
    // test as well.
    EXPECT_NE(errors()[0].find(GetParam().error), std::string::npos) << errors()[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, CachingStrictness, ::testing::ValuesIn(kStrict),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::tavrin
