// Register and port buffer accesses: a register buffer covers consecutive registers, a port
// buffer repeats the one port, each access reaching the device model at its own offset.
#include <storport.h>

#include <memory>
#include <vector>

#include "mmio.h"
#include "pci.h"
#include "testing.h"

namespace {

// Answers a read with its offset and records every access.
class OffsetDevice : public sim::PciDevice {
  public:
    uint64_t bar_read(int, uint64_t offset, unsigned) override {
        reads.push_back(offset);
        return offset;
    }
    void bar_write(int, uint64_t offset, unsigned, uint64_t value) override {
        writes.push_back({offset, value});
    }
    std::vector<uint64_t> reads;
    std::vector<std::pair<uint64_t, uint64_t>> writes;
};

class RegisterBufferTest : public sim::testing::HostTest {
  protected:
    RegisterBufferTest() {
        device = std::make_shared<OffsetDevice>();
        sim::PciFunction& fn = host.pci().add(device);
        fn.add_bar(0, 4096, sim::BarKind::Memory32);
        window = host.mmio().map(fn, 0, 0, 4096, false, "test");
    }
    std::shared_ptr<OffsetDevice> device;
    void* window = nullptr;
};

TEST_F(RegisterBufferTest, RegisterBuffersWalkConsecutiveRegistersAndPortBuffersRepeatOne) {
    ULONG values[3] = {};
    StorPortReadRegisterBufferUlong(nullptr, static_cast<PULONG>(window) + 4, values, 3);
    EXPECT_EQ(device->reads, (std::vector<uint64_t>{0x10, 0x14, 0x18}));
    EXPECT_EQ(values[2], 0x18u);

    device->reads.clear();
    StorPortReadPortBufferUlong(nullptr, static_cast<PULONG>(window) + 4, values, 3);
    EXPECT_EQ(device->reads, (std::vector<uint64_t>{0x10, 0x10, 0x10}));

    USHORT out[2] = {0xAAAA, 0xBBBB};
    StorPortWriteRegisterBufferUshort(nullptr, static_cast<PUSHORT>(window) + 1, out, 2);
    StorPortWritePortBufferUshort(nullptr, static_cast<PUSHORT>(window) + 1, out, 2);
    using W = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(device->writes, (std::vector<W>{{2, 0xAAAA}, {4, 0xBBBB}, {2, 0xAAAA}, {2, 0xBBBB}}));
}

}  // namespace
