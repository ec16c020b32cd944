// Tests of the Tavrin model's PCI function and register window: configuration space per family,
// the reset machine, the semaphore, the status-block window, the flash registers and the
// adapter-gone fault, driven through registers as the driver drives them.
#include <gtest/gtest.h>

#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::TavrinBench;

// The base class supplies the simulated host that each test hands to its bench; time moves on only
// as the tests and the bench run it.
class TavrinRegisters : public sim::testing::HostTest {};

// One row per device ID: what its configuration space has to show. The capability offsets are
// absolute, and an msi of 0 skips the MSI check.
struct PciCase {
    uint16_t device;
    unsigned pcie_or_pcix_cap;  // capability at 0x4C
    uint8_t cap_id_at_4c;
    unsigned msi;  // 0 none
    unsigned msix;
    bool doorbell;
};

class TavrinPci : public sim::testing::HostTest, public ::testing::WithParamInterface<PciCase> {};

TEST_P(TavrinPci, ConfigurationSpaceHasTheFamilyCapabilityLayout) {
    const PciCase pc = GetParam();
    TavrinConfig cfg;
    cfg.device_id = pc.device;
    cfg.subsystem_id = 0x1234;
    TavrinBench bench(host, cfg);
    PciFunction& fn = bench.function();
    EXPECT_EQ(fn.config_read(0x00, 2), 0x1077u);
    EXPECT_EQ(fn.config_read(0x02, 2), pc.device);
    EXPECT_EQ(fn.config_read(0x2C, 2), 0x1077u);
    EXPECT_EQ(fn.config_read(0x2E, 2), 0x1234u);
    EXPECT_EQ(fn.config_read(0x4C, 1), pc.cap_id_at_4c);
    if (pc.cap_id_at_4c == 0x10) {
        // Device control sits 8 bytes into the capability, so 0x4C + 8 = 0x54. Device control 2 is
        // at 0x4C + 0x28 = 0x74, which attached() makes writable separately.
        EXPECT_EQ(fn.config_read(0x54, 2), 0x2810u) << "PCIe device control at 0x54";
        fn.config_write(0x54, 2, 0x5F10);
        EXPECT_EQ(fn.config_read(0x54, 2), 0x5F10u) << "device control is writable";
        fn.config_write(0x74, 1, 0x06);
        EXPECT_EQ(fn.config_read(0x74, 1), 0x06u) << "completion time-out value";
    } else {
        fn.config_write(0x4E, 1, 0x08);
        EXPECT_EQ(fn.config_read(0x4E, 1), 0x08u) << "PCI-X command";
    }
    if (pc.msi) {
        EXPECT_EQ(fn.config_read(pc.msi, 1), 0x05u);
    }
    // Asserted rather than expected, because the reads and writes below are relative to this
    // offset and would hit unrelated bytes if the capability were elsewhere.
    ASSERT_EQ(fn.config_read(pc.msix, 1), 0x11u);
    uint16_t control = static_cast<uint16_t>(fn.config_read(pc.msix + 2, 2));
    // The low 11 bits of message control hold the table size minus one, hence the + 1.
    EXPECT_EQ((control & 0x7FFu) + 1, bench.adapter().family().msix_table_size);
    // Bit 15 is the MSI-X enable bit; the rest of the control word is written back unchanged.
    fn.config_write(pc.msix + 2, 2, control | 0x8000);
    EXPECT_TRUE(fn.msix_enabled());
    EXPECT_EQ(fn.bar_size(TavrinAdapter::kRegisterBar), 0x1000u);
    if (pc.doorbell) {
        EXPECT_EQ(fn.bar_size(TavrinAdapter::kDoorbellBar), 32u * 4096);
    } else {
        // A family without doorbells must not have the BAR at all, which shows as size 0.
        EXPECT_EQ(fn.bar_size(TavrinAdapter::kDoorbellBar), 0u);
    }
}

// 0x2422 is the only PCI-X row, and the last three devices have no MSI capability. The generated
// test names come from the device ID.
INSTANTIATE_TEST_SUITE_P(Families, TavrinPci,
                         ::testing::Values(PciCase{0x2422, 0x4C, 0x07, 0x64, 0x7C, false},
                                           PciCase{0x2432, 0x4C, 0x10, 0x64, 0x7C, false},
                                           PciCase{0x2532, 0x4C, 0x10, 0x88, 0xA0, true},
                                           PciCase{0x2031, 0x4C, 0x10, 0, 0x90, true},
                                           PciCase{0x2261, 0x4C, 0x10, 0, 0x90, true},
                                           PciCase{0x2289, 0x4C, 0x10, 0, 0x90, true}),
                         [](const ::testing::TestParamInfo<PciCase>& info) {
                             return testing::device_case_name(info.param.device);
                         });

TEST_F(TavrinRegisters, SoftResetRunsResetThenRomAndReleasesTheSemaphore) {
    TavrinBench bench(host);
    // Lets the reset started by attaching finish; otherwise its late events would mix with the
    // steps checked below.
    host.run_for(5 * kMillisecond);
    bench.write32(0x54, 0x7010);
    // Bit 16 allows the change and bit 0 takes the semaphore, so the reset further down has
    // something to release.
    bench.write32(0xD8, 0x00010001);
    EXPECT_EQ(bench.read32(0xD8) & 1, 1u) << "semaphore taken";

    // DMA shutdown without the reset bit: bit 17 must read set at once and fall after the shutdown
    // time, which 20 microseconds outlast.
    bench.write32(0x08, 0x00010030);
    EXPECT_TRUE(bench.read32(0x08) & 0x20000) << "DMA still active right after the shutdown";
    host.run_for(20 * kMicrosecond);
    EXPECT_FALSE(bench.read32(0x08) & 0x20000);

    // Adds bit 0, which turns the shutdown into a soft reset. Mailbox 0 reads 0 here as well, so
    // that value means "ready" only once the reset bit is clear.
    bench.write32(0x08, 0x00010031);
    EXPECT_EQ(bench.read32(0x08) & 1, 1u) << "reset running";
    EXPECT_EQ(bench.read_mailbox(0), 0u);
    // Lands between the two boot stages: the reset bit is already clear, but mailbox 0 still holds
    // 0x0004 because the ROM delay is running.
    host.run_for(60 * kMicrosecond);
    EXPECT_EQ(bench.read32(0x08) & 1, 0u);
    EXPECT_NE(bench.read_mailbox(0) & 0x7BFF, 0u) << "ROM still coming up";
    host.run_for(300 * kMicrosecond);
    EXPECT_EQ(bench.read_mailbox(0) & 0x7BFF, 0u);
    EXPECT_EQ(bench.read_mailbox(1), 0x5243);
    EXPECT_EQ(bench.read_mailbox(2), 0x5020);
    // Outside window 0x7010 the semaphore register reads 0 anyway, so the window has to be
    // selected for this zero to prove a release.
    bench.write32(0x54, 0x7010);
    EXPECT_EQ(bench.read32(0xD8) & 1, 0u) << "the reset released the semaphore";
    EXPECT_EQ(bench.adapter().state().risc, RiscState::kRom);
}

TEST_F(TavrinRegisters, ResetFaultsShowAsTheDriverSeesThem) {
    {
        TavrinBench bench(host);
        bench.adapter().faults().wrong_product_id = true;
        // The ROM does come up here, so the helper's failure is due to the product ID and not to a
        // time-out; the mailbox check below shows the difference.
        EXPECT_FALSE(bench.reset_chip());
        EXPECT_EQ(bench.read_mailbox(0) & 0x7BFF, 0u) << "ROM answered, with another product ID";
    }
    {
        TavrinBench bench(host);
        bench.adapter().faults().reset_hangs = true;
        EXPECT_FALSE(bench.reset_chip());
        // With the hang, the reset bit never falls, so the chip does not get as far as the ROM
        // stage.
        EXPECT_EQ(bench.read32(0x08) & 1, 1u);
    }
}

TEST_F(TavrinRegisters, SemaphoreHeldOrForcedByAnotherFunction) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    auto& faults = bench.adapter().faults();
    // An absolute time, not a duration: the other function's hold ends 100 ms from now, and the
    // 150 ms run below passes it.
    faults.semaphore_other_until = host.now() + 100 * kMillisecond;
    bench.write32(0x54, 0x7010);
    bench.write32(0xD8, 0x00010001);
    EXPECT_EQ(bench.read32(0xD8) & 1, 0u) << "held elsewhere";
    host.run_for(150 * kMillisecond);
    // The first attempt was refused and is not remembered, so the hold running out is not enough;
    // the request has to be repeated.
    bench.write32(0xD8, 0x00010001);
    EXPECT_EQ(bench.read32(0xD8) & 1, 1u);
    bench.write32(0xD8, 0x00010000);
    EXPECT_EQ(bench.read32(0xD8) & 1, 0u) << "released";

    faults.semaphore_force_until = host.now() + kSecond;
    EXPECT_TRUE(bench.read32(0xD8) & 0x8000) << "force flag of another function";
    // Bit 31 with bit 15 clear drops the force flag, and it also ends the other function's timed
    // flag, which would otherwise last a full second.
    bench.write32(0xD8, 0x80000000);
    EXPECT_FALSE(bench.read32(0xD8) & 0x8000) << "cleared by the driver";
    // Forcing sets both bits in one write, with no request through bits 16 and 0.
    bench.write32(0xD8, 0x80008000);
    EXPECT_EQ(bench.read32(0xD8) & 0x8001, 0x8001u) << "forced acquisition";
    // The stored semaphore is still 0x8001 here, so reading 0 shows that the window hides it.
    bench.write32(0x54, 0x7C00);
    EXPECT_EQ(bench.read32(0xD8), 0u) << "only reachable through window 0x7010";
}

TEST_F(TavrinRegisters, StatusBlockWindowOpensAndReportsParity) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    bench.write32(0x54, 0x7C00);
    bench.write32(0xC0, 1);
    EXPECT_EQ(bench.read32(0xC0) & 1, 1u);
    EXPECT_EQ(bench.read32(0xC8) & 8, 0u);
    // Closes the window before the faults are set, so the bit read below comes from the write of 3
    // alone.
    bench.write32(0xC0, 0);
    bench.adapter().faults().ram_parity = true;
    bench.adapter().faults().window_never_opens = true;
    // A non-zero value would normally open the window; the fault stores 3 as 2, so bit 0 stays
    // clear.
    bench.write32(0xC0, 3);
    EXPECT_EQ(bench.read32(0xC0) & 1, 0u);
    EXPECT_EQ(bench.read32(0xC8) & 8, 8u);
    EXPECT_EQ(bench.read32(0x54), 0x7C00u);
}

TEST_F(TavrinRegisters, FlashRegistersDeliverFlashDwordsWithTheHandshake) {
    TavrinBench bench(host);
    // The layout table's first dword: version 1, length (two little-endian words).
    uint32_t flt = 0x141000;
    uint32_t expected = bench.adapter().flash().dword_le(flt);
    EXPECT_EQ(expected & 0xFFFF, 1u);
    // The register takes a dword address: 0x141000 / 4 = 0x50400, so 0x7FF50400 is written. Bit 31
    // is clear in a read request and turns to 1 when the data is there.
    bench.write32(0x00, 0x7FF00000 + flt / 4);
    EXPECT_FALSE(bench.read32(0x00) & 0x80000000u) << "data not ready at once";
    EXPECT_EQ(bench.read_flash_dword(flt / 4), expected);

    bench.adapter().faults().flash_never_ready = true;
    // Without the ready bit the helper gives up and returns 0, which differs from the non-zero
    // dword read before.
    EXPECT_EQ(bench.read_flash_dword(flt / 4), 0u);
}

TEST_F(TavrinRegisters, FlashWritesNeedWriteEnableAndAnUnprotectedPart) {
    TavrinBench bench(host);
    // Byte address 0x1C0000 is dword 0x70000; the checks multiply by 4 again to get the byte
    // address back.
    const uint32_t dw = 0x1C0000 / 4;  // dump area of the 25xx layout
    // The data register must be loaded first, because writing the address with bit 31 set starts
    // the write. For writes the handshake runs the other way from reads: bit 31 clears when the
    // work is done.
    auto write = [&](uint32_t address, uint32_t data) {
        bench.write32(0x04, data);
        bench.write32(0x00, address | 0x80000000u);
        host.run_for(10 * kMicrosecond);
        EXPECT_FALSE(bench.read32(0x00) & 0x80000000u) << "write finished";
    };
    write(0x7FF00000 + dw, 0x12345678);
    // The three attempts lift one barrier at a time. An erased dword reads 0xFFFFFFFF, so the
    // unchanged value proves that the write was dropped.
    EXPECT_EQ(bench.adapter().flash().dword_le(dw * 4), 0xFFFFFFFFu) << "no write enable";
    bench.write32(0x08, 0x2);
    write(0x7FF00000 + dw, 0x12345678);
    EXPECT_EQ(bench.adapter().flash().dword_le(dw * 4), 0xFFFFFFFFu) << "part still protected";
    write(0x7FFD0101, 0x00);  // write status register: unprotect
    write(0x7FF00000 + dw, 0x12345678);
    EXPECT_EQ(bench.adapter().flash().dword_le(dw * 4), 0x12345678u);
    // Sector erase with a three-byte address, most significant byte first.
    uint32_t a = dw * 4;
    // For byte address 0x1C0000 this gives 0x1C: the top address byte moves to the lowest data
    // byte, the middle one stays in place and the low one goes to the top, both 0 here.
    write(0x7FFD03D8, ((a >> 16) & 0xFF) | (a & 0xFF00) | ((a & 0xFF) << 16));
    EXPECT_EQ(bench.adapter().flash().dword_le(dw * 4), 0xFFFFFFFFu);
    // The helper adds the 0x7FF00000 base itself, so the base is subtracted to reach an address in
    // another space.
    EXPECT_EQ(bench.read_flash_dword(0x7FFD0005 - 0x7FF00000), 0u)
        << "status register read, not busy";
}

TEST_F(TavrinRegisters, NvramPartOf24xxIsReachedThroughTheNvramSpace) {
    TavrinConfig cfg;
    cfg.device_id = 0x2432;
    TavrinBench bench(host, cfg);
    // NVRAM of function 0 at dword 0x80: signature "RCP ".
    bench.write32(0x00, 0x7FFE0080);
    host.run_for(10 * kMicrosecond);
    // Asserted because the data register is meaningful only once the ready bit is set.
    ASSERT_TRUE(bench.read32(0x00) & 0x80000000u);
    // Read from the lowest byte up, 0x52 0x43 0x50 0x20 spells the signature.
    EXPECT_EQ(bench.read32(0x04), 0x20504352u);
}

TEST_F(TavrinRegisters, VanishedAdapterReadsAllOnes) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    bench.adapter().vanish();
    EXPECT_EQ(bench.read32(0x44), 0xFFFFFFFFu);
    // Only the low half is compared. The mailbox read below is 16 bits wide, so its all-ones value
    // is 0xFFFF.
    EXPECT_EQ(bench.read32(0x10) & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(bench.read32(0x54), 0xFFFFFFFFu);
    EXPECT_EQ(bench.read_mailbox(0), 0xFFFFu);
    EXPECT_EQ(bench.function().config_read(0x00, 2), 0xFFFFu);
}

// Lost reads: once, for n reads, only of one register, or on every read; the adapter itself
// keeps running, so the register reads its value again afterwards.
TEST_F(TavrinRegisters, LostReadsReturnAllOnesAsAsked) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    const uint32_t good = bench.read32(0x44);
    // If the healthy value were all ones too, the checks below could not tell a lost read from a
    // good one.
    ASSERT_NE(good, 0xFFFFFFFFu);
    auto& lost = bench.adapter().faults().all_ones_reads;

    lost.count = 1;
    EXPECT_EQ(bench.read32(0x44), 0xFFFFFFFFu);
    EXPECT_EQ(bench.read32(0x44), good) << "one read only";

    lost.count = 3;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bench.read32(0x44), 0xFFFFFFFFu) << "read " << i;
    EXPECT_EQ(bench.read32(0x44), good);

    lost.count = 1;
    lost.offset = 0x44;
    // This read must not use up the count of 1, or the next read of 0x44 would no longer be lost.
    EXPECT_NE(bench.read32(0x54), 0xFFFFFFFFu) << "another register is not lost";
    EXPECT_EQ(bench.read32(0x44), 0xFFFFFFFFu);
    EXPECT_EQ(bench.read32(0x44), good);
    // With the offset still set, "always" would affect register 0x44 only, and the mailbox check
    // below would fail.
    lost.offset.reset();

    lost.always = true;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(bench.read32(0x44), 0xFFFFFFFFu);
    EXPECT_EQ(bench.read_mailbox(0), 0xFFFFu);
    lost.always = false;
    // Turning "always" off is enough, since the count is back at 0 and lost reads do not latch
    // anything.
    EXPECT_EQ(bench.read32(0x44), good);
    EXPECT_NE(bench.function().config_read(0x00, 2), 0xFFFFu) << "config space still answers";
}

TEST_F(TavrinRegisters, GpioWritesAreRecorded) {
    TavrinBench bench(host);
    bench.write32(0x4C, 0x00140014);
    bench.write32(0x4C, 0x00140000);
    const auto& w = bench.adapter().state().gpio_writes;
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], 0x00140014u);
    // The register shows the last value, while the list keeps both writes in order.
    EXPECT_EQ(bench.read32(0x4C), 0x00140000u);
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

TEST_F(TavrinRegisters, InterruptControlGatesTheLineButNotTheStatus) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    unsigned delivered = 0;
    bench.function().connect_interrupt(
        [&](uint32_t id) {
            EXPECT_EQ(id, 0u) << "line interrupt";
            // Returning false tells the host that the interrupt is not from this device. Otherwise
            // the handler counts it and writes the clear command, which lowers the line; without
            // that the line would stay raised.
            if (!(bench.read32(0x10) & 8))
                return false;
            ++delivered;
            bench.write32(0x48, 0xA0000000);
            return true;
        },
        "line-test");
    bench.write_mailbox(0, 0x0006);
    bench.write32(0x48, 0x50000000);
    host.run_for(kMillisecond);
    EXPECT_EQ(delivered, 0u) << "interrupts disabled";
    EXPECT_TRUE(bench.read32(0x10) & 8) << "still pending in the status register";
    // The host-interrupt flag has dropped, so the firmware accepted the command although its
    // answer could not be delivered yet.
    EXPECT_TRUE(bench.read32(0x48) == 0) << "the command was taken";
    // The answer is still the current interrupt, so setting the enable bit raises the line at
    // once, with no new command.
    bench.write32(0x0C, 8);
    host.run_for(kMillisecond);
    EXPECT_EQ(delivered, 1u);
    EXPECT_FALSE(bench.read32(0x10) & 8);
    // The handler refers to locals of this test, so it is removed before they go out of scope.
    bench.function().disconnect_interrupt();
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

// The interrupt status stays at the chosen value once the answer to the named command has been
// taken, and the reset clears it; the other registers still show the chip as it is.
TEST_F(TavrinRegisters, StuckInterruptStatusHoldsFromTheNamedAnswerToTheReset) {
    // One value looks like a permanently pending interrupt, the other like a register that reads
    // all ones.
    for (uint32_t value : {0x00000008u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        TavrinBench bench(host);
        // Set before the reset on purpose: a soft reset clears the stuck value but leaves the
        // fault itself armed.
        bench.adapter().faults().interrupt_status_stuck =
            TavrinFaults::StuckInterruptStatus{0x0006, value};
        ASSERT_TRUE(bench.reset_chip());
        ASSERT_TRUE(bench.mailbox({0x0002, 0x1234}));  // another command does not arm it
        EXPECT_EQ(bench.read32(0x10), 0u);
        bench.write_mailbox(0, 0x0006);
        bench.write32(0x48, 0x50000000);
        host.run_for(kMillisecond);
        EXPECT_EQ(bench.read32(0x10), 8u) << "the answer itself is seen as it is";
        // Clearing the interrupt is the step that makes the value stick; the read before it still
        // showed the real status.
        bench.write32(0x48, 0xA0000000);
        EXPECT_EQ(bench.read32(0x10), value);
        EXPECT_EQ(bench.read32(0x44) & 0x8000u, 0u) << "no interrupt pending in R2H";
        EXPECT_EQ(bench.read_mailbox(0), 0x4000u);
        host.run_for(kMillisecond);
        // Still stuck a millisecond later, so the value does not wear off with time; the reset
        // below is what ends it.
        EXPECT_EQ(bench.read32(0x10), value);
        ASSERT_TRUE(bench.reset_chip());
        EXPECT_EQ(bench.read32(0x10), 0u);
    }
}

}  // namespace
}  // namespace sim::tavrin
