// Pool, time, version, register mapping, exported-routine lookup and assertions: each with the
// level rule Windows sets for it.
#include <cstdint>
#include <memory>

#include "kernel.h"
#include "mmio.h"
#include "pci.h"
#include "pool.h"
#include "testing.h"

#include <wdm.h>

namespace {

using ServicesTest = sim::testing::HostTest;

// The first letter sits in the lowest byte, so the tag reads in order in little-endian memory.
constexpr ULONG kTag = 0x41767243;  // 'CrvA'

// ---- pool --------------------------------------------------------------------------------

TEST_F(ServicesTest, PoolBlocksAreTrackedPerDriverAndAlignedAsWindowsAlignsThem) {
    sim::DriverScope scope(host, "crvcna");
    // A block smaller than a page is aligned to 16 bytes, while one of a page or more starts on a
    // 4096-byte boundary. The sizes 40 and 8192 cover both rules.
    void* small = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTag);
    void* large = ExAllocatePoolWithTag(PagedPool, 8192, kTag);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 4096, 0u);
    EXPECT_EQ(host.pool().find(small)->kind, sim::PoolKind::NonPaged);
    EXPECT_EQ(host.pool().find(large)->kind, sim::PoolKind::Paged);
    // The total counts the bytes asked for, 8232 here, without rounding up for alignment.
    EXPECT_EQ(host.pool().outstanding_bytes("crvcna"), 40u + 8192u);
    ExFreePoolWithTag(small, kTag);
    ExFreePool(large);
    EXPECT_TRUE(host.pool().outstanding("crvcna").empty());
}

TEST_F(ServicesTest, PoolLevelRulesFollowThePoolType) {
    uint8_t previous = host.raise_irql(sim::kDispatchLevel);
    void* nonpaged = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);  // allowed at DISPATCH_LEVEL
    EXPECT_NE(nonpaged, nullptr);
    ExFreePoolWithTag(nonpaged, kTag);
    ExpectViolation("ExAllocatePoolWithTag: IRQL");
    // Paged memory may have to be brought in from disk, which cannot happen at DISPATCH_LEVEL, so
    // both allocating and freeing it there are violations. The nonpaged block above goes through
    // both calls without one.
    void* paged = ExAllocatePoolWithTag(PagedPool, 16, kTag);
    ExpectViolation("ExFreePoolWithTag: IRQL");
    ExFreePoolWithTag(paged, kTag);
    host.lower_irql(previous);
}

TEST_F(ServicesTest, NonPagedPoolAtDeviceLevelIsAViolation) {
    ExpectViolation("ExAllocatePoolWithTag: IRQL: called at");
    uint8_t previous = host.raise_irql(sim::kDirql);
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    // The level is restored before the free, because freeing at device level would raise a
    // violation of its own.
    host.lower_irql(previous);
    if (p != nullptr)
        ExFreePoolWithTag(p, kTag);
}

TEST_F(ServicesTest, PoolTagsAndFreesAreChecked) {
    ExpectViolation("ExAllocatePoolWithTag: pool tag");
    // A tag of zero is reported. The block is then released with ExFreePool, which takes no tag to
    // compare.
    void* untagged = ExAllocatePoolWithTag(NonPagedPoolNx, 16, 0);
    ExFreePool(untagged);
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    ExpectViolation("ExFreePoolWithTag");  // the tracker names the tag mismatch
    ExFreePoolWithTag(p, 0x5A5A5A5A);
    ExpectViolation("free of a NULL pointer");
    ExFreePool(nullptr);
}

TEST_F(ServicesTest, FailureInjectionMakesAllocationReturnNull) {
    // The counts let one call through and then fail one, so the first allocation succeeds, the
    // second returns null and the fault has fired once.
    host.faults().arm("ExAllocatePoolWithTag", 1, 1);
    void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag), nullptr);
    EXPECT_EQ(host.faults().fired("ExAllocatePoolWithTag"), 1u);
    ExFreePoolWithTag(first, kTag);
}

// ---- time --------------------------------------------------------------------------------

TEST_F(ServicesTest, TimeToTimeFieldsSplitsKnownDates) {
    // Times count units of 100 ns from the start of 1601. The fields run from year to milliseconds
    // and end with the weekday, where 0 is Sunday. In the second case the last seven digits,
    // 2500000, are a quarter of a second, or 250 ms.
    struct Case {
        LONGLONG time;
        TIME_FIELDS expected;
    } cases[] = {
        {0, {1601, 1, 1, 0, 0, 0, 0, 1}},                            // a Monday
        {133536879302500000LL, {2024, 2, 29, 13, 45, 30, 250, 4}},   // Thursday, leap day
        {126227807999990000LL, {2000, 12, 31, 23, 59, 59, 999, 0}},  // Sunday, day 366
    };
    for (const Case& c : cases) {
        LARGE_INTEGER t;
        t.QuadPart = c.time;
        TIME_FIELDS f{};
        RtlTimeToTimeFields(&t, &f);
        EXPECT_EQ(f.Year, c.expected.Year);
        EXPECT_EQ(f.Month, c.expected.Month);
        EXPECT_EQ(f.Day, c.expected.Day);
        EXPECT_EQ(f.Hour, c.expected.Hour);
        EXPECT_EQ(f.Minute, c.expected.Minute);
        EXPECT_EQ(f.Second, c.expected.Second);
        EXPECT_EQ(f.Milliseconds, c.expected.Milliseconds);
        EXPECT_EQ(f.Weekday, c.expected.Weekday);
    }
}

TEST_F(ServicesTest, LocalTimeSubtractsTheBiasAndClocksFollowVirtualTime) {
    host.set_system_time_base(133536879302500000LL);  // 2024-02-29 13:45:30.250 UTC
    host.timezone_bias_minutes = 300;                 // five hours west of UTC
    LARGE_INTEGER system, local;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, host.system_time());
    ExSystemTimeToLocalTime(&system, &local);
    // The bias is in minutes and is subtracted from system time: 300 minutes are 180000000000
    // units of 100 ns, which turns 13:45 into 8:45.
    EXPECT_EQ(system.QuadPart - local.QuadPart, 300LL * 60 * 10000000);
    TIME_FIELDS f{};
    RtlTimeToTimeFields(&local, &f);
    EXPECT_EQ(f.Hour, 8);
    // A negative bias lies east of UTC, so local time is now one hour ahead of system time.
    host.timezone_bias_minutes = -60;
    ExSystemTimeToLocalTime(&system, &local);
    EXPECT_EQ(local.QuadPart - system.QuadPart, 60LL * 60 * 10000000);

    // In units of 100 ns this is a clock tick of 15.625 ms.
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    ULONGLONG before = KeQueryInterruptTime();
    // Virtual time moves on by 3 ms, or 30000 units of 100 ns. Interrupt time and system time must
    // both advance by exactly that much.
    host.run_for(3 * sim::kMillisecond);
    EXPECT_EQ(KeQueryInterruptTime() - before, 30000u);
    LARGE_INTEGER later;
    KeQuerySystemTimePrecise(&later);
    EXPECT_EQ(later.QuadPart - system.QuadPart, 30000);
}

// ---- version -----------------------------------------------------------------------------

TEST_F(ServicesTest, GetVersionReportsTheConfiguredVersionInBothRecordSizes) {
    RTL_OSVERSIONINFOEXW ex{};
    // The size field tells RtlGetVersion which record it was given, so it must be set before the
    // call. The cast alone would not reveal the longer record.
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwMinorVersion, 0u);
    EXPECT_EQ(ex.dwBuildNumber, 20348u);
    EXPECT_EQ(ex.dwPlatformId, ULONG(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(ex.wProductType, VER_NT_SERVER);

    sim::kernel::OsVersion older;
    older.major = 6;
    older.minor = 1;
    older.build = 7601;
    older.product_type = VER_NT_WORKSTATION;
    older.csd_version = "Service Pack 1";
    older.service_pack_major = 1;
    // The new version applies to the calls that follow, so both record sizes are read again below
    // and must agree with it.
    sim::kernel::set_os_version(host, older);
    RTL_OSVERSIONINFOW basic{};
    basic.dwOSVersionInfoSize = sizeof(basic);
    ASSERT_EQ(RtlGetVersion(&basic), STATUS_SUCCESS);
    EXPECT_EQ(basic.dwMajorVersion, 6u);
    EXPECT_EQ(basic.dwMinorVersion, 1u);
    EXPECT_EQ(std::u16string(basic.szCSDVersion), u"Service Pack 1");
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
    EXPECT_EQ(ex.wServicePackMajor, 1);
    // 100 matches neither record, whose sizes are 276 and 284 bytes, so the call is refused.
    basic.dwOSVersionInfoSize = 100;
    EXPECT_EQ(RtlGetVersion(&basic), STATUS_INVALID_PARAMETER);
}

// ---- exported routines -------------------------------------------------------------------

TEST_F(ServicesTest, SystemRoutineAddressFindsExportsByExactName) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"RtlQueryRegistryValuesEx");
    // The lookup gives the address of the very routine this test links against, so calling through
    // the pointer is the same as calling it by name.
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx));
    RtlInitUnicodeString(&name, u"ExFreePoolWithTag");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&ExFreePoolWithTag));
    // Names are matched by case, so the lower-case spelling finds nothing.
    RtlInitUnicodeString(&name, u"rtlqueryregistryvaluesex");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    // A name that is not exported gives null, which a driver must check before it calls through
    // the result.
    RtlInitUnicodeString(&name, u"ExAllocatePool2");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
}

// ---- register mapping --------------------------------------------------------------------

class Registers : public sim::PciDevice {
  public:
    // The value encodes the BAR and the offset, so a read proves where it arrived: BAR 2 at offset
    // 0x1008 gives 0xB208. Writes are dropped and cannot change it.
    uint64_t bar_read(int bar, uint64_t offset, unsigned) override {
        return 0xA000 + uint64_t(bar) * 0x100 + offset;
    }
    void bar_write(int, uint64_t, unsigned, uint64_t) override {}
};

TEST_F(ServicesTest, MapIoSpaceMapsADeviceRangeByBusAddress) {
    sim::PciFunction& fn = host.pci().add(std::make_shared<Registers>());
    fn.add_bar(2, 0x4000, sim::BarKind::Memory64);
    PHYSICAL_ADDRESS address;
    // The range starts 0x1000 into the BAR, so offset 8 in the window reaches the device as
    // 0x1008.
    address.QuadPart = static_cast<LONGLONG>(fn.bar_address(2) + 0x1000);
    sim::DriverScope scope(host, "crvcna");
    PVOID window = MmMapIoSpace(address, 0x1000, MmWriteCombined);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(host.mmio().read("test", static_cast<char*>(window) + 8, 4),
              0xA000u + 0x200 + 0x1008);
    MmUnmapIoSpace(window, 0x1000);
    EXPECT_EQ(host.mmio().find(window), nullptr);

    PVOID ex = MmMapIoSpaceEx(address, 0x100, PAGE_READWRITE | PAGE_NOCACHE);
    ASSERT_NE(ex, nullptr);
    // A protection that allows execution is refused with null, and no violation is expected for
    // it.
    EXPECT_EQ(MmMapIoSpaceEx(address, 0x100, PAGE_EXECUTE_READWRITE), nullptr);
    ExpectViolation("MmUnmapIoSpace: register mapping: unmap of 64 bytes from a mapping of 256");
    // The size must match the one mapped: 0x40 is 64 bytes, while the mapping has 0x100, or 256.
    MmUnmapIoSpace(ex, 0x40);

    PHYSICAL_ADDRESS nowhere;
    nowhere.QuadPart = 0x10;
    // No device range covers this address, so the mapping fails with null.
    EXPECT_EQ(MmMapIoSpace(nowhere, 0x100, MmNonCached), nullptr);
    host.faults().arm("MmMapIoSpace");
    EXPECT_EQ(MmMapIoSpace(address, 0x100, MmNonCached), nullptr);
    ExpectViolation("unmap of an address that no mapping starts at");
    // This window was unmapped earlier in the test, so a second unmap finds no mapping that starts
    // there.
    MmUnmapIoSpace(window, 0x1000);
}

// ---- assertions --------------------------------------------------------------------------

TEST_F(ServicesTest, FailedAssertionIsAViolationNamingTheExpression) {
    int outstanding = 3;
    // NT_ASSERT gives the outcome as a value, and execution goes on after a failure, so code
    // behind it still runs.
    EXPECT_EQ(NT_ASSERT(outstanding == 3), TRUE);
    // The message contains the expression as written in the source, so this text must change
    // together with the assertion below.
    ExpectViolation("RtlAssert: assertion failed: outstanding == 0 at");
    EXPECT_EQ(NT_ASSERT(outstanding == 0), FALSE);
}

}  // namespace
