// The example of the README, kept compiling and passing: a driver test written from the
// README alone.
#include <memory>
#include <string>
#include <vector>

#include "port.h"           // sim::storport: Port, Miniport, Adapter
#include "ramdisk_model.h"  // a device model; real adapters come from sim/tavrin, sim/corvane
#include "registry.h"       // host.registry()
#include "testing.h"        // sim::testing::HostTest

class RamdiskTest : public sim::testing::HostTest {};

TEST_F(RamdiskTest, WrittenBlocksReadBackUnchanged) {
    auto model = std::make_shared<sim::fixtures::RamdiskModel>();
    sim::PciFunction& fn = sim::fixtures::add_ramdisk(host, model);  // a PCI function

    // DriverParameter and other values live where Storport reads them.
    host.registry().set_sz(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testmini"
        "\\Parameters\\Device",
        "DriverParameter", "");

    std::string error;
    auto& port = sim::storport::Port::of(host);
    sim::storport::Miniport* miniport = port.load("testmini", {}, &error);  // DriverEntry
    ASSERT_NE(miniport, nullptr) << error;
    sim::storport::Adapter* adapter = miniport->start(fn, {}, &error);  // find, init, scan
    ASSERT_NE(adapter, nullptr) << error;
    ASSERT_FALSE(adapter->luns().empty());

    std::vector<uint8_t> data(8 * 512, 0x5A);
    EXPECT_TRUE(adapter->write({0, 0, 0}, 100, data).ok());
    auto read = adapter->read({0, 0, 0}, 100, 8);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.data, data);

    adapter->stop();     // ScsiStopAdapter; pool still held is reported
    miniport->unload();  // tracing cleanup, module unloaded
}
