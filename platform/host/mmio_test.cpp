// Register windows: routing to the model by BAR and offset, the inaccessible reservation, and
// the checks on width, alignment and reach.
#include "mmio.h"

#include <memory>
#include <vector>

#include "pci.h"
#include "testing.h"

namespace sim {
namespace {

using sim::testing::HostTest;

// Sends register accesses through the host's MmioSpace to a device model that logs them, and
// compares the log with the accesses expected. The fixture registers the model as a PCI function
// with a 64 KiB BAR 0 and a 16 KiB BAR 2, and the tests map windows onto these. The routine names
// passed to read and write serve as text for violations and do not select a width. A rejected
// access must leave the log as it was, which shows that it did not reach the model.
struct Access {
    bool write;
    int bar;
    uint64_t offset;
    unsigned width;
    // Stays 0 for reads, because the log does not record what the model returned.
    uint64_t value;
    bool operator==(const Access&) const = default;
};

struct RecordingDevice : PciDevice {
    uint64_t bar_read(int bar, uint64_t offset, unsigned width) override {
        log.push_back(Access{false, bar, offset, width, 0});
        return 0x1122334455667788ull;  // wider than any width: the space masks it
    }
    void bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) override {
        log.push_back(Access{true, bar, offset, width, value});
    }
    std::vector<Access> log;
};

class MmioTest : public HostTest {
  protected:
    // Members are built in the order they are declared, so the model exists before it is added to
    // the bus.
    MmioTest() : model(std::make_shared<RecordingDevice>()), fn(host.pci().add(model)) {
        fn.add_bar(0, 64 * 1024, BarKind::Memory64);
        // A 64-bit BAR takes two slots, so index 1 belongs to BAR 0 and the next free index is 2.
        fn.add_bar(2, 16 * 1024, BarKind::Memory32);
    }
    std::shared_ptr<RecordingDevice> model;
    PciFunction& fn;
    MmioSpace& mmio = host.mmio();
};

TEST_F(MmioTest, AccessesReachTheModelAtWindowOffsetPlusDistanceFromBase) {
    auto* base = static_cast<uint8_t*>(mmio.map(fn, 0, 0x1010, 0x100, false, "tvport"));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 4096, 0x010u);  // page offset kept
    EXPECT_TRUE(mmio.is_register_address(base));
    // The window starts at 0x1010, so the model sees 0x1010 + 0x20 = 0x1030, and the low 32 bits
    // of its answer come back.
    EXPECT_EQ(mmio.read("StorPortReadRegisterUlong", base + 0x20, 4), 0x55667788u);
    // The value is cut to two bytes, 0xCDEF, before the model sees it.
    mmio.write("StorPortWriteRegisterUshort", base + 0x42, 2, 0xABCDEF);
    // The last 8 bytes that fit: 0xF8 + 8 is exactly the window's length of 0x100.
    mmio.write("WRITE_REGISTER_ULONG64", base + 0xF8, 8, 7);
    EXPECT_EQ(model->log, (std::vector<Access>{{false, 0, 0x1030, 4, 0},
                                               {true, 0, 0x1052, 2, 0xCDEF},
                                               {true, 0, 0x1108, 8, 7}}));
    const MmioWindow* w = mmio.find(base + 0x80);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->driver, "tvport");
    EXPECT_EQ(w->bar_offset, 0x1010u);
}

TEST_F(MmioTest, DirectDereferenceOfAWindowCrashes) {
    void* base = mmio.map(fn, 2, 0, 4096, false, "tvport");
    ASSERT_NE(base, nullptr);
    // The access is volatile, so it is performed although its result is dropped. EXPECT_DEATH runs
    // it in a child process, and the test itself goes on.
    EXPECT_DEATH((void)*static_cast<volatile uint32_t*>(base), "");
}

TEST_F(MmioTest, AccessOutsideEveryWindowIsAViolationAndReadsAllOnes) {
    auto* base = static_cast<uint8_t*>(mmio.map(fn, 2, 0, 0x1000, false, "tvport"));
    struct Case {
        unsigned width;
        uint64_t ones;
    };
    const Case cases[] = {{1, 0xFF}, {2, 0xFFFF}, {4, 0xFFFFFFFF}, {8, UINT64_MAX}};
    for (const Case& c : cases) {
        ExpectViolation("register access outside a mapped window");
        // The distance 0x2000 is a multiple of all four widths and lies in the guard gap after the
        // window, so the only check that can fail is the one for a window.
        EXPECT_EQ(mmio.read("StorPortReadRegisterUlong", base + 0x2000, c.width), c.ones);
    }
    ExpectViolation("is outside every mapped window; nearest: BAR 2 of pci 0:1.0");
    mmio.write("StorPortWriteRegisterUlong", base - 0x1000, 4, 1);  // in the guard gap before it
    EXPECT_TRUE(model->log.empty());
    EXPECT_EQ(host.violations().back().call, "StorPortWriteRegisterUlong");
}

TEST_F(MmioTest, AccessStraddlingTheWindowEndIsAViolation) {
    auto* window = static_cast<uint8_t*>(mmio.map(fn, 0, 0x200, 6, false, "tvport"));
    mmio.read("StorPortReadRegisterUlong", window, 4);
    ExpectViolation("runs past the end of the window of BAR 0 of pci 0:1.0");
    // Offset 4 is aligned, but four bytes from there reach offset 7 and the window ends after
    // offset 5. The model has seen only the read before it.
    EXPECT_EQ(mmio.read("StorPortReadRegisterUlong", window + 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(model->log.size(), 1u);
}

TEST_F(MmioTest, UnalignedAndOddWidthAccessesAreViolations) {
    auto* base = static_cast<uint8_t*>(mmio.map(fn, 0, 0, 0x100, false, "tvport"));
    ExpectViolation("unaligned register access: 4-byte read");
    // The base is page aligned, so base + 2 is not a multiple of 4.
    EXPECT_EQ(mmio.read("StorPortReadRegisterUlong", base + 2, 4), 0xFFFFFFFFu);
    ExpectViolation("register access width");
    mmio.write("StorPortWriteRegisterBufferUchar", base, 3, 0);
    EXPECT_TRUE(model->log.empty());
}

TEST_F(MmioTest, WindowsAreSeparatedAndUnmappedOnesAreGone) {
    auto* a = static_cast<uint8_t*>(mmio.map(fn, 0, 0, 0x1000, false, "tvport"));
    auto* b = static_cast<uint8_t*>(mmio.map(fn, 2, 0, 0x1000, false, "crvcna"));
    EXPECT_GT(b, a + 0x1000);  // a guard gap lies between
    EXPECT_EQ(mmio.find(a + 0x1000), nullptr);
    EXPECT_TRUE(mmio.unmap(a));
    // The first call removed the record, so the same address no longer matches.
    EXPECT_FALSE(mmio.unmap(a));
    ExpectViolation("outside every mapped window");
    // The address is still inside the reservation, but no window covers it and the remaining one
    // belongs to the other driver.
    mmio.read("StorPortReadRegisterUlong", a, 4);
    mmio.unmap_all("crvcna");
    EXPECT_TRUE(mmio.windows().empty());
}

TEST_F(MmioTest, BusAddressMapsInsideItsBarOnly) {
    uint64_t bar = fn.bar_address(2);
    auto* base = static_cast<uint8_t*>(mmio.map_bus_address(bar + 0x100, 0x100, false, "tvport"));
    ASSERT_NE(base, nullptr);
    mmio.read("StorPortReadRegisterUchar", base, 1);
    EXPECT_EQ(model->log.back(), (Access{false, 2, 0x100, 1, 0}));
    // The start lies inside the BAR, but 0x3F00 + 0x200 = 0x4100 exceeds its 0x4000 bytes.
    EXPECT_EQ(mmio.map_bus_address(bar + 0x3F00, 0x200, false, "tvport"),
              nullptr);  // overruns the BAR
    EXPECT_EQ(mmio.map_bus_address(0x1234, 0x10, false, "tvport"), nullptr);
    EXPECT_EQ(mmio.map_bus_address(bar, 0x10, true, "tvport"), nullptr);  // not an I/O BAR
    EXPECT_EQ(mmio.map(fn, 1, 0, 0x10, false, "tvport"), nullptr);        // upper half of BAR 0
}

}  // namespace
}  // namespace sim
