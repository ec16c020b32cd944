// PCI configuration space as drivers and firmware see it (ids, command, BAR sizing, the
// capability chain) and the function's interrupt sources.
#include "pci.h"

#include <memory>
#include <stdexcept>

#include "testing.h"

namespace sim {
namespace {

using sim::testing::HostTest;

// Checks one simulated PCI function from the outside: configuration space through the reads and
// writes a driver would make, interrupts through the device-side signalling calls. The fixture
// puts a fresh function on the host's bus with a model that ignores BAR accesses and only
// remembers its attachment and the latest configuration write. Tests declare BARs or capabilities
// first and then write registers, because the declarations decide which bits accept a write. The
// interrupt tests connect no service routine; they look at what is waiting with has_pending and
// consume it with take_pending.
struct ConfigWatcher : PciDevice {
    uint64_t bar_read(int, uint64_t, unsigned) override { return 0; }
    void bar_write(int, uint64_t, unsigned, uint64_t) override {}
    void config_written(unsigned offset, unsigned width) override {
        last_offset = offset;
        last_width = width;
    }
    void attached(PciFunction& fn) override { attached_to = &fn; }
    unsigned last_offset = 0, last_width = 0;
    PciFunction* attached_to = nullptr;
};

class PciTest : public HostTest {
  protected:
    // The initialisers run in declaration order, so model must stay declared before fn: the bus is
    // handed the shared pointer while fn is being bound.
    PciTest() : model(std::make_shared<ConfigWatcher>()), fn(host.pci().add(model)) {
        fn.set_ids(0x1A2B, 0x0042, 0x1A2B, 0x0101, 3, 0x0C0400);
    }
    std::shared_ptr<ConfigWatcher> model;
    PciFunction& fn;
};

TEST_F(PciTest, IdsReadBackLittleEndianAndIgnoreWrites) {
    // The lower offset lands in the lower half of the dword: device 0x0042 shifted left by 16,
    // or'ed with vendor 0x1A2B, gives 0x00421A2B.
    EXPECT_EQ(fn.config_read(pcicfg::kVendorId, 4), 0x00421A2Bu);
    EXPECT_EQ(fn.config_read(pcicfg::kSubsystemVendorId, 4), 0x01011A2Bu);
    EXPECT_EQ(fn.config_read(pcicfg::kRevision, 4), 0x0C040003u);  // revision, then class code
    fn.config_write(pcicfg::kVendorId, 4, 0xDEADBEEF);
    // This has to be the last write before the model is examined, since the watcher keeps one
    // offset and would otherwise still hold the vendor id's.
    fn.config_write(pcicfg::kSubsystemId, 2, 0x5555);
    EXPECT_EQ(fn.vendor_id(), 0x1A2B);
    EXPECT_EQ(fn.device_id(), 0x0042);
    EXPECT_EQ(fn.config_read(pcicfg::kSubsystemId, 2), 0x0101u);
    EXPECT_EQ(model->last_offset, unsigned(pcicfg::kSubsystemId));  // the model is told anyway
    EXPECT_EQ(model->attached_to, &fn);
    // The bus hands out slots from 1, so the fixture's function is device 1 on bus 0.
    EXPECT_EQ(fn.name(), "pci 0:1.0");
}

TEST_F(PciTest, ExpansionRomRegisterTakesTheEnableAndAddressBitsOnly) {
    EXPECT_EQ(fn.config_read(0x30, 4), 0u);
    fn.config_write(0x30, 4, 0xFFFFFFFF);
    EXPECT_EQ(fn.config_read(0x30, 4), 0u) << "no ROM register unless the model declares one";
    fn.set_expansion_rom(0xFFFE0001);
    EXPECT_EQ(fn.config_read(0x30, 4), 0xFFFE0001u);
    // Two bytes cover bits 0-15 only, so the upper half 0xFFFE must survive while bit 0 goes to
    // zero.
    fn.config_write(0x30, 2, 0x0000);
    EXPECT_EQ(fn.config_read(0x30, 4), 0xFFFE0000u) << "the lower two bytes: enable cleared";
    // Bits 11-31 of 0x123457FF are 0x12345000, because 0x57FF keeps only 0x5000 above bit 10; the
    // enable bit adds 1.
    fn.config_write(0x30, 4, 0x123457FF);
    EXPECT_EQ(fn.config_read(0x30, 4), 0x12345001u) << "bits 1-10 are reserved";
}

TEST_F(PciTest, CommandRegisterKeepsOnlyItsWritableBits) {
    fn.config_write(pcicfg::kCommand, 2, 0xFFFF);
    EXPECT_EQ(fn.config_read(pcicfg::kCommand, 2),
              0x0547u);  // I/O, memory, master, parity, SERR, INTx disable
    EXPECT_TRUE(fn.bus_master_enabled());
    // A write replaces the whole word rather than setting bits, so writing the memory bit alone
    // turns bus mastering off.
    fn.config_write(pcicfg::kCommand, 2, pcicfg::kCommandMemory);
    EXPECT_FALSE(fn.bus_master_enabled());
}

TEST_F(PciTest, InterruptPinIsIntaAndTheLineIsWritable) {
    EXPECT_EQ(fn.config_read(pcicfg::kInterruptPin, 1), 1u);
    EXPECT_NE(fn.config_read(pcicfg::kInterruptLine, 1), 0u);
    fn.config_write(pcicfg::kInterruptLine, 1, 0x2B);
    fn.config_write(pcicfg::kInterruptPin, 1, 0x04);
    // The two-byte read takes the line in the low byte and the pin in the high byte: 0x2B was
    // accepted, while the pin is still 1 despite the write of 4.
    EXPECT_EQ(fn.config_read(pcicfg::kInterruptLine, 2), 0x012Bu);
}

TEST_F(PciTest, BarSizingReturnsTheSizeMaskAndRestoresTheAddress) {
    fn.add_bar(0, 64 * 1024, BarKind::Memory32);
    fn.add_bar(2, 1024 * 1024, BarKind::Memory64);
    fn.add_bar(4, 256, BarKind::Io);
    struct Case {
        int index;
        uint32_t mask;
    };
    // The mask is the two's complement of the size plus the type bits. For 64 KiB it is
    // 0xFFFF0000; for 1 MiB it is 0xFFF00000 with 4 added for a 64-bit BAR. The high dword is all
    // ones because the size is below 4 GiB.
    const Case cases[] = {
        {0, 0xFFFF0000u},  // 32-bit memory
        {2, 0xFFF00004u},  // 64-bit memory, low dword with type bits
        {3, 0xFFFFFFFFu},  // 64-bit memory, high dword of a 1 MiB BAR
        {4, 0xFFFFFF01u},  // I/O
    };
    for (const Case& c : cases) {
        unsigned reg = pcicfg::kBar0 + 4 * c.index;
        // Drivers save the register, write all ones, read the mask and put the saved value back.
        // The saved value includes the type bits, so the final comparison covers them as well.
        uint32_t assigned = fn.config_read(reg, 4);
        fn.config_write(reg, 4, 0xFFFFFFFFu);
        EXPECT_EQ(fn.config_read(reg, 4), c.mask) << "BAR " << c.index;
        fn.config_write(reg, 4, assigned);
        EXPECT_EQ(fn.config_read(reg, 4), assigned) << "BAR " << c.index;
    }
    EXPECT_EQ(fn.config_read(pcicfg::kBar0 + 4, 4), 0u);  // undeclared BARs are hard-wired zero
    fn.config_write(pcicfg::kBar0 + 4, 4, 0xFFFFFFFFu);
    EXPECT_EQ(fn.config_read(pcicfg::kBar0 + 4, 4), 0u);
}

TEST_F(PciTest, BarAddressesAreNaturallyAlignedAndSixtyFourBitOnesLieAbove4GiB) {
    fn.add_bar(0, 16 * 1024, BarKind::Memory32);
    // A 64-bit BAR at index 1 occupies the registers of BAR 1 and BAR 2, which is why the highest
    // declared index is 2 and bar_count gives 3.
    fn.add_bar(1, 2 * 1024 * 1024, BarKind::Memory64);
    EXPECT_LT(fn.bar_address(0) + fn.bar_size(0), 0x100000000ull);
    EXPECT_EQ(fn.bar_address(0) % (16 * 1024), 0u);
    EXPECT_GE(fn.bar_address(1), 0x100000000ull);
    EXPECT_EQ(fn.bar_address(1) % (2 * 1024 * 1024), 0u);
    // The low four bits of a memory BAR are type flags and not address, so they are masked off
    // before the halves are joined.
    uint64_t from_config = (uint64_t(fn.config_read(pcicfg::kBar0 + 8, 4)) << 32) |
                           (fn.config_read(pcicfg::kBar0 + 4, 4) & ~0xFu);
    EXPECT_EQ(from_config, fn.bar_address(1));
    EXPECT_EQ(fn.bar_count(), 3);
    EXPECT_EQ(fn.bar_size(2), 0u);  // the upper half of BAR 1
    PciFunction& other = host.pci().add(std::make_shared<ConfigWatcher>());
    other.add_bar(0, 16 * 1024, BarKind::Memory32);
    // Both functions draw addresses from the same bus allocator, so the later BAR has to start at
    // or after the end of the earlier one.
    EXPECT_GE(other.bar_address(0), fn.bar_address(0) + fn.bar_size(0));  // no overlap
}

TEST_F(PciTest, InvalidBarDeclarationsAreRefused) {
    struct Case {
        int index;
        uint64_t size;
        BarKind kind;
    };
    const Case cases[] = {
        {0, 3000, BarKind::Memory32},  // not a power of two
        {0, 2048, BarKind::Memory32},  // memory BARs are at least a page
        {0, 8, BarKind::Io},           // below 16 bytes
        {5, 4096, BarKind::Memory64},  // needs two slots
        {6, 4096, BarKind::Memory32},  // no such BAR
    };
    for (const Case& c : cases) {
        EXPECT_THROW(fn.add_bar(c.index, c.size, c.kind), std::invalid_argument)
            << c.index << " " << c.size;
    }
    // Index 0 was only refused so far, so it can be declared now; as a 64-bit BAR it claims slot 1
    // too.
    fn.add_bar(0, 4096, BarKind::Memory64);
    EXPECT_THROW(fn.add_bar(1, 4096, BarKind::Memory32),
                 std::invalid_argument);  // upper half of BAR 0
}

TEST_F(PciTest, CapabilitiesAreChainedInTheOrderAdded) {
    fn.add_bar(0, 64 * 1024, BarKind::Memory64);
    unsigned msi = fn.add_msi_capability(8);
    unsigned msix = fn.add_msix_capability(16);
    unsigned pcie = fn.add_pcie_capability(0x2810);
    EXPECT_TRUE(fn.config_read(pcicfg::kStatus, 2) & pcicfg::kStatusCapabilities);
    std::vector<uint8_t> ids;
    // A capability holds its id in the first byte and the offset of the next one in the second;
    // offset 0 ends the chain.
    for (unsigned off = fn.config_read(pcicfg::kCapabilitiesPointer, 1); off != 0;
         off = fn.config_read(off + 1, 1)) {
        EXPECT_EQ(off % 4, 0u);
        EXPECT_GE(off, 0x40u);
        ids.push_back(static_cast<uint8_t>(fn.config_read(off, 1)));
        // Bounds the walk: a chain that loops back on itself fails here instead of running
        // forever.
        ASSERT_LT(ids.size(), 10u);
    }
    EXPECT_EQ(ids, (std::vector<uint8_t>{pcicfg::kCapMsi, pcicfg::kCapMsix, pcicfg::kCapPcie}));
    EXPECT_EQ(fn.find_capability(pcicfg::kCapMsi), msi);
    EXPECT_EQ(fn.find_capability(pcicfg::kCapMsix), msix);
    EXPECT_EQ(fn.find_capability(pcicfg::kCapPcie), pcie);
    EXPECT_EQ(fn.find_capability(0x09), 0u);
    // Bits 1-3 of message control hold the base-2 logarithm of the vector count, so 8 vectors read
    // as 3.
    EXPECT_EQ((fn.config_read(msi + 2, 2) >> 1) & 7, 3u);  // 8 vectors capable
}

TEST_F(PciTest, MsixCapabilityReportsItsTableAndOnlyEnableAndMaskAreWritable) {
    fn.add_bar(0, 64 * 1024, BarKind::Memory32);
    unsigned cap = fn.add_msix_capability(16);
    EXPECT_EQ(fn.config_read(cap + 2, 2) & 0x7FF, 15u);  // table size - 1
    uint32_t table = fn.config_read(cap + 4, 4);
    uint32_t pba = fn.config_read(cap + 8, 4);
    EXPECT_EQ(table & 7, 0u);  // BIR: BAR 0, the only memory BAR
    // A table entry takes 16 bytes, so 16 entries need 256 bytes. They must fit in the BAR, and
    // the pending-bit array must begin behind them.
    EXPECT_LE((table & ~7u) + 16 * 16, fn.bar_size(0));
    EXPECT_GE(pba & ~7u, (table & ~7u) + 16 * 16);
    fn.config_write(cap + 2, 2, 0xFFFF);
    // Of the 16 ones written, only enable (0x8000) and function mask (0x4000) stick; the size
    // field still reads 15.
    EXPECT_EQ(fn.config_read(cap + 2, 2), 0xC000u | 15u);
    EXPECT_TRUE(fn.msix_enabled());
    fn.config_write(cap + 4, 4, 0);
    EXPECT_EQ(fn.config_read(cap + 4, 4), table);
    // If this cleared the id byte, the chain walk could no longer find the capability.
    fn.config_write(cap, 2, 0);
    EXPECT_EQ(fn.find_capability(pcicfg::kCapMsix), cap);
}

TEST_F(PciTest, PcieDeviceControlIsWritable) {
    unsigned cap = fn.add_pcie_capability(0x2810);
    EXPECT_EQ(fn.config_read(cap + 8, 2), 0x2810u);
    fn.config_write(cap + 8, 2, 0x5020);
    EXPECT_EQ(fn.config_read(cap + 8, 2), 0x5020u);
    fn.config_write(cap + 4, 4, 0xFFFFFFFF);  // device capabilities stay
    EXPECT_EQ(fn.config_read(cap + 4, 4), 0x2u);
}

TEST_F(PciTest, LineIsPendingWhileAssertedUnlessIntxIsDisabledOrMsixIsOn) {
    unsigned cap = fn.add_msix_capability(2);
    fn.set_line(true);
    EXPECT_TRUE(fn.has_pending());
    EXPECT_TRUE(fn.config_read(pcicfg::kStatus, 2) & 0x0008);  // interrupt status
    fn.config_write(pcicfg::kCommand, 2, pcicfg::kCommandIntxDisable);
    EXPECT_FALSE(fn.has_pending());
    // The line is not asserted again here: disabling INTx hides its level without clearing it, so
    // it is pending once more.
    fn.config_write(pcicfg::kCommand, 2, 0);
    uint32_t message = 99;
    EXPECT_TRUE(fn.take_pending(&message));
    EXPECT_EQ(message, 0u);
    EXPECT_TRUE(fn.has_pending());  // level-triggered: still asserted
    fn.config_write(cap + 2, 2, pcicfg::kMsixEnable);
    EXPECT_FALSE(fn.has_pending());
}

TEST_F(PciTest, MsixMessagesAreLostWhileDisabledAndHeldWhileMasked) {
    unsigned cap = fn.add_msix_capability(4);
    fn.signal_msix(2);
    fn.config_write(cap + 2, 2, pcicfg::kMsixEnable);
    EXPECT_FALSE(fn.has_pending());  // signalled while disabled: lost
    fn.set_msix_masked(1, true);
    // A per-message mask holds the message back, and it comes up after unmasking without a second
    // signal.
    fn.signal_msix(1);
    fn.signal_msix(9);  // beyond the table: ignored
    EXPECT_FALSE(fn.has_pending());
    fn.set_msix_masked(1, false);
    EXPECT_TRUE(fn.has_pending());
    // The function mask also only holds messages: message 1 is hidden now and is taken below once
    // the mask bit is cleared.
    fn.config_write(cap + 2, 2, pcicfg::kMsixEnable | pcicfg::kMsixFunctionMask);
    EXPECT_FALSE(fn.has_pending());
    fn.config_write(cap + 2, 2, pcicfg::kMsixEnable);
    uint32_t message = 0;
    ASSERT_TRUE(fn.take_pending(&message));
    EXPECT_EQ(message, 1u);
    // Unlike the line, a message is used up by taking it.
    EXPECT_FALSE(fn.take_pending(&message));
}

TEST_F(PciTest, BusPlacesFunctionsInFreeSlotsAndRefusesATakenAddress) {
    PciFunction& second = host.pci().add(std::make_shared<ConfigWatcher>());
    EXPECT_EQ(second.address().slot, 2u);
    PciFunction& placed = host.pci().add_at(PciAddress{0, 7, 1}, std::make_shared<ConfigWatcher>());
    EXPECT_EQ(host.pci().find(PciAddress{0, 7, 1}), &placed);
    EXPECT_EQ(host.pci().find(PciAddress{0, 7, 0}), nullptr);
    // Slot 2, function 0 belongs to the second function. The refused one must not be left in the
    // list, so the count stays at three.
    EXPECT_THROW(host.pci().add_at(PciAddress{0, 2, 0}, std::make_shared<ConfigWatcher>()),
                 std::invalid_argument);
    EXPECT_EQ(host.pci().functions().size(), 3u);
}

}  // namespace
}  // namespace sim
