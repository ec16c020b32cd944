// The device namespace: names, links and IOCTL routing.
#include "devices.h"

#include "host.h"
#include "testing.h"

namespace sim {
namespace {

using sim::testing::HostTest;

// Checks name lookup, link chains and handler calls through the DeviceNamespace that the fixture's
// host supplies. The handlers built here return a fixed status and echo the request's input length
// as the returned count, so a test can tell which handler ran and that the request reached it.
// Each test registers the devices and links it needs.
IoctlHandler answer(int32_t status) {
    return [status](const IoctlRequest& r) { return IoctlResult{status, r.input_length}; };
}

class DevicesTest : public HostTest {
  protected:
    DeviceNamespace& devices = host.devices();
};

TEST_F(DevicesTest, NamesCompareCaseInsensitivelyAndAreUnique) {
    EXPECT_TRUE(devices.add("\\Device\\ScsiPort0", "tvport", answer(0)));
    EXPECT_FALSE(devices.add("\\device\\SCSIPORT0", "crvcna", answer(1)));
    EXPECT_TRUE(devices.exists("\\DEVICE\\scsiport0"));
    IoctlRequest request{0x4D008, nullptr, 12, nullptr, 0};
    IoctlResult result = devices.ioctl("\\device\\scsiport0", request);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.returned, 12u);
    EXPECT_EQ(devices.names(), (std::vector<std::string>{"\\Device\\ScsiPort0"}));
}

TEST_F(DevicesTest, LinksResolveThroughChainsAndLoopsAreRefused) {
    devices.add("\\Device\\ScsiPort0", "tvport", answer(7));
    EXPECT_TRUE(devices.add_link("\\DosDevices\\Scsi0:", "\\Device\\ScsiPort0"));
    EXPECT_TRUE(devices.add_link("\\\\.\\Scsi0:", "\\DosDevices\\Scsi0:"));
    EXPECT_EQ(devices.ioctl("\\\\.\\SCSI0:", IoctlRequest{}).status, 7);
    EXPECT_FALSE(devices.add_link("\\DosDevices\\scsi0:", "\\Device\\Other"));  // taken
    EXPECT_TRUE(devices.add_link("\\A", "\\B"));
    // \A already leads to \B, so this link would close a loop. The next one points at itself, as
    // its two names differ only in case.
    EXPECT_FALSE(devices.add_link("\\B", "\\A"));
    EXPECT_FALSE(devices.add_link("\\C", "\\c"));
    EXPECT_FALSE(devices.exists("\\A"));  // dangling
    // Cuts the middle of the chain: the outer link stays stored, but its target name no longer
    // leads anywhere.
    EXPECT_TRUE(devices.remove_link("\\DosDevices\\Scsi0:"));
    EXPECT_FALSE(devices.exists("\\\\.\\Scsi0:"));
}

TEST_F(DevicesTest, MissingDeviceAnswersObjectNameNotFound) {
    EXPECT_EQ(devices.ioctl("\\Device\\Nothing", IoctlRequest{}).status,
              static_cast<int32_t>(0xC0000034u));
}

TEST_F(DevicesTest, OwnerRemovalTakesItsDevicesOnlyAndAHandlerMayRemoveItsOwnDevice) {
    devices.add("\\Device\\Mine", "tvport", answer(0));
    devices.add("\\Device\\Theirs", "crvcna", answer(0));
    // The handler erases its own entry while it runs. Status 5 still comes back because ioctl
    // calls a copy of the handler.
    devices.add("\\Device\\Once", "crvcna", [this](const IoctlRequest&) {
        devices.remove("\\Device\\Once");
        return IoctlResult{5, 0};
    });
    EXPECT_EQ(devices.ioctl("\\Device\\Once", IoctlRequest{}).status, 5);
    EXPECT_FALSE(devices.exists("\\Device\\Once"));
    devices.remove_owner("crvcna");
    EXPECT_EQ(devices.names(), (std::vector<std::string>{"\\Device\\Mine"}));
}

}  // namespace
}  // namespace sim
