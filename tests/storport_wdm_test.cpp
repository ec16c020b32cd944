// A WDM driver beside a Storport miniport: testwdm finds testmini's port through the
// storage-port interface notification, sends it kernel-mode IOCTLs through \Device\ScsiPort0,
// reads the PDO's maker and takes a DMA adapter there, logs an error entry, serves user-mode
// requests on its secure device, enumerates children the PnP manager starts and removes, hears
// of a port that arrives while it waits, and unloads with nothing left.
#include <cstring>

#include "event_log.h"
#include "kernel.h"
#include "storport_fixture.h"
#include "tests/fixtures/testwdm/testwdm.h"

namespace sim::storport::testing {
namespace {

using kernel::ProcessOptions;
using kernel::ProcessScope;
using kernel::ProcessToken;

class WdmBesidePortTest : public StorportTest {
  protected:
    void TearDown() override {
        // Stays null when a test's driver load failed, since the tests store the driver after
        // checking it.
        if (wdm_ != nullptr)
            kernel::unload_driver(host, wdm_);
        // The base class cleans up last, so testwdm is unloaded while the fixture's host and port
        // are still in place.
        StorportTest::TearDown();
    }
    IoctlResult send(uint32_t code, const void* in, size_t in_length, void* out,
                     size_t out_length) {
        IoctlRequest request;
        request.code = code;
        request.input = in;
        request.input_length = in_length;
        request.output = out;
        request.output_length = out_length;
        // Marks the request as coming from user mode. The tests enter an administrator's process
        // before sending, because the device is a secure one.
        request.requestor_mode = UserMode;
        return host.devices().ioctl("\\DosDevices\\TestWdm", request);
    }
    TW_STATUS status() {
        TW_STATUS s{};
        // EXPECT and not ASSERT, because googletest's ASSERT returns without a value and cannot be
        // used in a function that returns one. After a failure the caller gets the zeroed
        // structure.
        EXPECT_EQ(send(TW_IOCTL_STATUS, nullptr, 0, &s, sizeof s).status, STATUS_SUCCESS);
        return s;
    }
    // Creates a new process and returns its id; it has no effect on who sends requests until the
    // caller enters it with a ProcessScope.
    uint32_t admin() {
        ProcessOptions options;
        options.token = ProcessToken::Administrator;
        return kernel::create_process(host, options);
    }
    _DRIVER_OBJECT* wdm_ = nullptr;
};

TEST_F(WdmBesidePortTest, FindsThePortSendsKernelRequestsAndLogsIt) {
    StartOptions options;
    options.manufacturer = "Corvane";
    // The port is running before testwdm loads, so the driver must learn of an interface that
    // already exists.
    ASSERT_NE(start("", options), nullptr);
    kernel::DriverLoad wdm = kernel::load_driver(host, "testwdm");
    ASSERT_NE(wdm.driver, nullptr) << wdm.error;
    wdm_ = wdm.driver;
    host.run_for(kMillisecond);  // the existing interface is announced as the host runs
    ProcessScope scope(host, admin());
    TW_STATUS s = status();
    EXPECT_EQ(s.Arrivals, 1u);
    EXPECT_EQ(s.PortsSeen, 1u);
    EXPECT_EQ(s.LastPortStatus, STATUS_SUCCESS);
    // This is the mode of testwdm's own request to the port. The status request that fetches it is
    // sent in user mode, so the two cannot be confused.
    EXPECT_EQ(s.LastRequestorMode, KernelMode);
    EXPECT_EQ(std::u16string(s.Manufacturer), u"Corvane");
    EXPECT_EQ(s.MapRegisters, 129u);
    // 0xFFFFFFFF is the last address below 4 GiB. Both physical addresses lie above it, so a
    // driver that kept them in 32 bits would fail here.
    EXPECT_GT(s.CommonBuffer, 0xFFFFFFFFull);
    EXPECT_GT(s.PoolPhysical, 0xFFFFFFFFull);
    EXPECT_EQ(s.NxPool, 1);
    std::vector<const EventRecord*> entries = host.event_log().of_driver("testwdm");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->source, EventSource::IoErrorLogEntry);
    EXPECT_EQ(entries[0]->error_code, 0x40000003u);
    EXPECT_EQ(entries[0]->strings, std::vector<std::string>{"ScsiPort0"});
    EXPECT_EQ(entries[0]->text, "ScsiPort0 found by testwdm.\r\n");
}

TEST_F(WdmBesidePortTest, OldKernelGetsPlainNonPagedPool) {
    kernel::OsVersion old;
    old.major = 6;
    old.minor = 1;
    // Version 6.1 is set before the driver loads. Non-executable nonpaged pool came with 6.2, so
    // the driver has to fall back to the plain type.
    kernel::set_os_version(host, old);
    ASSERT_NE(start(), nullptr);
    kernel::DriverLoad wdm = kernel::load_driver(host, "testwdm");
    ASSERT_NE(wdm.driver, nullptr) << wdm.error;
    wdm_ = wdm.driver;
    host.run_for(kMillisecond);
    ProcessScope scope(host, admin());
    EXPECT_EQ(status().NxPool, 0);
}

TEST_F(WdmBesidePortTest, ArrivalIsDeliveredWhileTheDriverWaits) {
    kernel::DriverLoad wdm = kernel::load_driver(host, "testwdm");
    ASSERT_NE(wdm.driver, nullptr) << wdm.error;
    wdm_ = wdm.driver;
    add_model();
    Miniport* mini = load();
    ASSERT_NE(mini, nullptr);
    Adapter* started = nullptr;
    // The start is only scheduled here and runs when simulated time reaches it, inside the wait
    // request below. The lambda writes to started by reference, so that variable must outlive the
    // event.
    host.schedule(
        2 * kSecond, [&] { started = mini->start(function()); }, "test: port arrives");
    ProcessScope scope(host, admin());
    Nanoseconds before = host.now();
    EXPECT_EQ(send(TW_IOCTL_WAIT_ARRIVAL, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_NE(started, nullptr);
    // The port arrives after 2 seconds. Returning before 3 shows that the arrival ended the wait,
    // not the 60-second time-out.
    EXPECT_LT(host.now() - before, 3 * kSecond);
    EXPECT_EQ(status().PortsSeen, 1u);
    // No further arrival: the next wait ends by its 60-second time-out.
    EXPECT_EQ(send(TW_IOCTL_WAIT_ARRIVAL, nullptr, 0, nullptr, 0).status, STATUS_TIMEOUT);
}

TEST_F(WdmBesidePortTest, ChildrenAreStartedWithTheirIdsDroppedAndRemovedWithTheParent) {
    kernel::DriverLoad wdm = kernel::load_driver(host, "testwdm");
    ASSERT_NE(wdm.driver, nullptr) << wdm.error;
    wdm_ = wdm.driver;
    _DEVICE_OBJECT* root = kernel::start_root_device(host, wdm_, u"ROOT\\TESTWDM");
    ASSERT_NE(root, nullptr);
    ProcessScope scope(host, admin());
    ASSERT_EQ(send(TW_IOCTL_ADD_CHILD, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(send(TW_IOCTL_ADD_CHILD, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    // The additions take effect as the host runs, so the list of children is read after this step.
    host.run_for(kMillisecond);
    std::vector<kernel::ChildDevice> children = kernel::children(host, root);
    ASSERT_EQ(children.size(), 2u);
    const std::u16string id = u"SW\\{6f3c1d2a-8b4e-4c71-9a05-2d7e9b1c4f60}";
    for (size_t i = 0; i < children.size(); ++i) {
        EXPECT_TRUE(children[i].started);
        EXPECT_EQ(children[i].device_id, id);
        EXPECT_EQ(children[i].hardware_ids, std::vector<std::u16string>{id});
        EXPECT_EQ(children[i].compatible_ids, std::vector<std::u16string>{id});
        // Instance ids follow the order of addition, and they are what tells the two children
        // apart, as their other ids are equal.
        EXPECT_EQ(children[i].instance_id, i == 0 ? u"0" : u"1");
        EXPECT_EQ(children[i].description, u"testwdm child function");
        EXPECT_TRUE(children[i].silent_install);
        EXPECT_EQ(children[i].legacy_bus_type, PNPBus);
    }
    // A paging file on the second child: it refuses to go until the usage ends.
    _DEVICE_OBJECT* second = children[1].pdo;
    EXPECT_EQ(kernel::usage_notification(host, second, DeviceUsageTypePaging, true),
              STATUS_SUCCESS);
    EXPECT_EQ(kernel::query_remove(host, second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kernel::usage_notification(host, second, DeviceUsageTypePaging, false),
              STATUS_SUCCESS);
    // Ending the paging use makes the same query succeed. It is a query and removes nothing: the
    // child is still listed after the drop below.
    EXPECT_EQ(kernel::query_remove(host, second), STATUS_SUCCESS);

    // The input selects the child to drop. With 0 the first one goes, and the device left must be
    // the second.
    ULONG first = 0;
    ASSERT_EQ(send(TW_IOCTL_DROP_CHILD, &first, sizeof first, nullptr, 0).status, STATUS_SUCCESS);
    host.run_for(kMillisecond);
    children = kernel::children(host, root);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].pdo, second);

    // One child is still present at this point, so the empty list below shows that it goes
    // together with its parent.
    kernel::remove_device(host, root, true);  // surprise removal of the parent
    EXPECT_TRUE(kernel::children(host, root).empty());
    EXPECT_FALSE(host.devices().exists("\\Device\\TestWdmBus"));
}

}  // namespace
}  // namespace sim::storport::testing
