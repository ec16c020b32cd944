// testwdm on the simulated host: loaded as a WDM driver with its driver object, its secure control
// device reached from user-mode processes of each token and bitness, user buffers probed under
// __try/__except, and the unload checks.
#include <cstring>
#include <vector>

#include "devices.h"
#include "kernel.h"
#include "testing.h"
#include "tests/fixtures/testwdm/testwdm.h"

namespace {

using sim::kernel::ProcessOptions;
using sim::kernel::ProcessScope;
using sim::kernel::ProcessToken;

class WdmDriverTest : public sim::testing::HostTest {
  protected:
    void SetUp() override {
        sim::kernel::DriverLoad load = sim::kernel::load_driver(host, "testwdm");
        ASSERT_NE(load.driver, nullptr) << load.error;
        driver_ = load.driver;
    }
    void TearDown() override {
        if (driver_ != nullptr)
            sim::kernel::unload_driver(host, driver_);
        HostTest::TearDown();
    }
    sim::IoctlResult send(uint32_t code, const void* in, size_t in_length, void* out,
                          size_t out_length, int8_t mode = UserMode) {
        sim::IoctlRequest request;
        request.code = code;
        request.input = in;
        request.input_length = in_length;
        request.output = out;
        request.output_length = out_length;
        request.requestor_mode = mode;
        return host.devices().ioctl("\\DosDevices\\TestWdm", request);
    }
    uint32_t process(ProcessToken token, bool wow64 = false) {
        ProcessOptions options;
        options.token = token;
        options.wow64 = wow64;
        return sim::kernel::create_process(host, options);
    }
    _DRIVER_OBJECT* driver_ = nullptr;
};

TEST_F(WdmDriverTest, DriverEntryGetsItsDriverObjectAndTheServiceKey) {
    EXPECT_NE(driver_->DriverUnload, nullptr);
    EXPECT_NE(driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL], nullptr);
    ASSERT_NE(driver_->DeviceObject, nullptr);
    EXPECT_EQ(driver_->DeviceObject->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(std::u16string(driver_->DriverExtension->ServiceKeyName.Buffer,
                             driver_->DriverExtension->ServiceKeyName.Length / 2),
              u"testwdm");
}

struct SenderCase {
    const char* name;
    ProcessToken token;
    bool wow64;
    int32_t status;
    uint8_t is32bit;
};
void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.name;
}

class Senders : public WdmDriverTest, public ::testing::WithParamInterface<SenderCase> {};

// The device admits SYSTEM and administrators only; the driver sees the sender's mode and bitness.
TEST_P(Senders, SecureDeviceAdmitsByTokenAndReportsModeAndBitness) {
    const SenderCase& c = GetParam();
    ProcessScope scope(host, process(c.token, c.wow64));
    TW_MODE mode{0xEE, 0xEE, {}};
    sim::IoctlResult r = send(TW_IOCTL_MODE, nullptr, 0, &mode, sizeof mode);
    EXPECT_EQ(r.status, c.status);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(r.returned, sizeof mode);
        EXPECT_EQ(mode.RequestorMode, UserMode);
        EXPECT_EQ(mode.Is32bit, c.is32bit);
    } else {
        EXPECT_EQ(mode.RequestorMode, 0xEE);  // never reached the driver
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wdm, Senders,
    ::testing::Values(SenderCase{"Administrator64", ProcessToken::Administrator, false, 0, 0},
                      SenderCase{"Administrator32", ProcessToken::Administrator, true, 0, 1},
                      SenderCase{"System", ProcessToken::System, false, 0, 0},
                      SenderCase{"User", ProcessToken::User, false, STATUS_ACCESS_DENIED, 0}),
    sim::testing::PrintedName());

TEST_F(WdmDriverTest, KernelModeOpenerIsNotCheckedAndIsSeenAsKernelMode) {
    ProcessScope scope(host, process(ProcessToken::User));
    TW_MODE mode{0xEE, 0xEE, {}};
    sim::IoctlResult r = send(TW_IOCTL_MODE, nullptr, 0, &mode, sizeof mode, KernelMode);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(mode.RequestorMode, KernelMode);
}

// A user request naming its own memory is served; naming kernel memory (or a range running out
// of the process's user range) the probe raises and the driver's handler returns the status.
TEST_F(WdmDriverTest, ProbeOfAUserRequestRaisesForAddressesOutsideTheProcess) {
    uint32_t pid = process(ProcessToken::Administrator);
    ProcessScope scope(host, pid);
    auto* user = static_cast<uint8_t*>(sim::kernel::user_memory(host, pid, 64));
    ASSERT_NE(user, nullptr);
    std::vector<uint8_t> kernel(64, 0);
    struct Case {
        uint8_t* address;
        ULONG length;
        int32_t status;
    } cases[] = {
        {user, 64, STATUS_SUCCESS},
        {user, 0, STATUS_SUCCESS},
        {kernel.data(), 64, STATUS_ACCESS_VIOLATION},
        {user + 32, (1u << 20), STATUS_ACCESS_VIOLATION},
        {user, 0xFFFFFFFFu, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        TW_PROBE probe{reinterpret_cast<ULONG64>(c.address), c.length, 0};
        sim::IoctlResult r = send(TW_IOCTL_PROBE, &probe, sizeof probe, nullptr, 0);
        EXPECT_EQ(r.status, c.status) << "length " << c.length;
    }
    EXPECT_EQ(user[0], 0x5A);
    EXPECT_EQ(user[63], 0x5A);
    EXPECT_EQ(kernel[0], 0);  // the handler ran before anything was written
    // A kernel-mode sender's kernel buffer is used as it is.
    TW_PROBE probe{reinterpret_cast<ULONG64>(kernel.data()), 8, 0};
    EXPECT_EQ(send(TW_IOCTL_PROBE, &probe, sizeof probe, nullptr, 0, KernelMode).status,
              STATUS_SUCCESS);
    EXPECT_EQ(kernel[7], 0x5A);
}

TEST_F(WdmDriverTest, ReferenceKeptAtUnloadIsReported) {
    ProcessScope scope(host, process(ProcessToken::Administrator));
    ASSERT_EQ(send(TW_IOCTL_KEEP_REFERENCE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    ExpectViolation("testwdm: driver unload: object reference leak: 1 reference(s) on object");
    sim::kernel::unload_driver(host, driver_);
    driver_ = nullptr;
}

}  // namespace
