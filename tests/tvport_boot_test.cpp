// Booting tvport on the simulated host: registration as Storport sees it, the crash-dump
// instance, software tracing, find-adapter on a 25xx-class and a 27xx-class adapter with the
// passive start and the bus scan, the trace ring in text and packed mode, and unload with no
// pool left.
#include <cstring>
#include <vector>

#include "platform/host/pool.h"
#include "tvport/core/tv2xver.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::storport::Adapter;
using sim::storport::LoadOptions;
using sim::storport::Miniport;
using sim::storport::StartOptions;

using BootTest = TvTest;

TEST_F(BootTest, DriverEntryRegistersTheTabledInitializationData) {
    Miniport* m = Load();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->entry_status(), 0);
    ASSERT_EQ(m->registrations().size(), 1u);
    const HW_INITIALIZATION_DATA hw = m->registrations()[0];
    EXPECT_EQ(hw.HwInitializationDataSize, 208u);
    EXPECT_EQ(hw.AdapterInterfaceType, PCIBus);
    EXPECT_NE(hw.HwInitialize, nullptr);
    EXPECT_NE(hw.HwStartIo, nullptr);
    EXPECT_NE(hw.HwInterrupt, nullptr);
    EXPECT_NE(hw.HwFindAdapter, nullptr);
    EXPECT_NE(hw.HwResetBus, nullptr);
    EXPECT_NE(hw.HwAdapterState, nullptr);
    EXPECT_NE(hw.HwAdapterControl, nullptr);
    EXPECT_NE(hw.HwBuildIo, nullptr);
    EXPECT_EQ(hw.HwDmaStarted, nullptr);
    EXPECT_EQ(hw.DeviceExtensionSize, 475392u);
    EXPECT_EQ(hw.SpecificLuExtensionSize, 0u);
    EXPECT_EQ(hw.SrbExtensionSize, 6820u);
    EXPECT_EQ(hw.NumberOfAccessRanges, 3u);
    EXPECT_EQ(hw.MapBuffers, STOR_MAP_NON_READ_WRITE_BUFFERS);
    EXPECT_TRUE(hw.NeedPhysicalAddresses && hw.TaggedQueuing && hw.AutoRequestSense &&
                hw.MultipleRequestPerLu);
    EXPECT_EQ(hw.FeatureSupport, (ULONG)STOR_FEATURE_DUMP_POINTERS);
    EXPECT_EQ(hw.SrbTypeFlags, (ULONG)SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK);
    EXPECT_EQ(hw.AddressTypeFlags, (ULONG)ADDRESS_TYPE_FLAG_BTL8);
    EXPECT_TRUE(m->tracing_registered());
    EXPECT_TRUE(HasLine("DriverEntry: [END] [Status 0]"));
}

TEST_F(BootTest, SoftwareTracingIsRegisteredOnlyWhenThePortSupportsIt) {
    LoadOptions options;
    options.port_version_flags = 0;
    Miniport* m = Load(options);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->tracing_registered());
    auto model = AddAdapter(0x2532);
    ASSERT_NE(Start(*model), nullptr);
    EXPECT_TRUE(Lines().empty());  // no provider: no line is sent
}

TEST_F(BootTest, TheCrashDumpInstanceTakesTheDumpExtensionAndItsBootTarget) {
    LoadOptions options;
    options.crash_dump = true;
    Miniport* dump = Load(options);
    ASSERT_NE(dump, nullptr);
    ASSERT_EQ(dump->registrations().size(), 1u);
    EXPECT_EQ(dump->registrations()[0].DeviceExtensionSize, 64512u);

    // What the normal instance hands over: MINIPORT_MAPPINGS with the boot target at byte 8.
    const UCHAR target[8] = {0x21, 0, 0, 0x5E, 0x24, 0x11, 0x22, 0x33};
    std::vector<uint64_t> mappings(5, 0);
    mappings[0] = 0x0100;
    mappings[1] = reinterpret_cast<uintptr_t>(target);
    Adapter* adapter = StartDumpInstance(dump, 0x2532, mappings);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(std::memcmp(Ext(adapter)->BootTargetWWPN, target, 8), 0);
}

TEST_F(BootTest, A25xxAndA27xxAdapterAreFoundStartedAndScannedEmpty) {
    auto first = AddAdapter(0x2532);
    auto second = AddAdapter(0x2261);
    Load();
    StartOptions options;
    options.scan = true;
    std::string error;
    Adapter* a25 = TryStart(*first, &error, options);
    ASSERT_NE(a25, nullptr) << error;
    Adapter* a27 = TryStart(*second, &error, options);
    ASSERT_NE(a27, nullptr) << error;
    for (Adapter* adapter : {a25, a27}) {
        EXPECT_EQ(adapter->state(), Adapter::State::Started);
        EXPECT_TRUE(adapter->luns().empty());  // no fabric, no targets
        EXPECT_EQ(Ext(adapter)->AdapterFlags & TV_AF_DISABLED, 0u);
        EXPECT_EQ(adapter->config().MaximumTransferLength, 0x80000u);
        EXPECT_EQ(adapter->config().NumberOfBuses, 8);  // 1,024 device entries in the pool
    }
    EXPECT_EQ(CountLines("TvFindAdapter: WWPN 21-00-00-00-5e-25-32-a0"), 2u);
    EXPECT_EQ(CountLines("TvGetBootImageVersions(24): Fw "), 2u);
    EXPECT_TRUE(HasLine("Tv25:"));
    EXPECT_TRUE(HasLine("Tv27:"));
    for (Adapter* adapter : {a25, a27})
        adapter->stop();
    miniport_->unload();
    EXPECT_TRUE(host.pool().outstanding("tvport").empty());
}

// The "TvFindAdapter: [BEG]" record of the adapter's inline ring, in the ring's mode.
std::vector<uint32_t> BeginRecord(TvDeviceExtension* a, bool text) {
    for (const auto& record :
         RingRecords(a->InlineTrace, a->InlineTraceData, TV_TRACE_INLINE_DWORDS)) {
        if (text && RecordText(record).rfind("TvFindAdapter: [BEG] DrVer", 0) == 0)
            return record;
        // Packed: the version text (three dwords with its terminator), then 132, 32, the record's
        // size and the uncached size.
        if (!text && record.size() == 5 + 3 + 4 && record[8] == 132 && record[9] == 32 &&
            record[11] == 31784) {
            return record;
        }
    }
    return {};
}

TEST_F(BootTest, TheTraceRingHoldsFindAdaptersRecordsInTextAndPackedMode) {
    auto textModel = AddAdapter(0x2532);
    auto packedModel = AddAdapter(0x2532);
    SetParameters("dbglevel=1");
    Adapter* text = Start(*textModel);
    SetParameters("msgfile=1");
    Adapter* packed = Start(*packedModel);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(packed, nullptr);

    TvDeviceExtension* t = Ext(text);
    // Find-adapter hands the records over to the allocated ring and stops the inline one.
    EXPECT_EQ(t->InlineTrace.Marker, TV_TRACE_MARKER_STOPPED);
    ASSERT_NE(t->TraceRing, nullptr);
    EXPECT_EQ(t->TraceRing->Marker, TV_TRACE_MARKER_RUNNING);
    EXPECT_EQ(t->InlineTrace.VersionFlags, TV_TRACE_VERSION | TV_TRACE_TEXT_MODE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->InlineTrace.DriverVersion), 8),
              TV_DRIVER_VERSION);
    std::vector<uint32_t> record = BeginRecord(t, true);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record[1], 0x80000000u);
    EXPECT_EQ((uint64_t(record[3]) << 32) | record[4], reinterpret_cast<uintptr_t>(t));

    TvDeviceExtension* p = Ext(packed);
    EXPECT_EQ(p->InlineTrace.VersionFlags, (ULONG)TV_TRACE_VERSION);
    record = BeginRecord(p, false);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[5])), TV_DRIVER_VERSION);
    EXPECT_EQ(record[10], sizeof(TvDeviceExtension));
}

}  // namespace
}  // namespace tv::testing
