// crvcna on the simulated host: what DriverEntry registers with Storport (with and without
// software-tracing support), the crash-dump load, the find-adapter answer for a Corvane PCI
// function, unload, and the module's export table.
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/port_object.h"
#include "platform/host/event_log.h"
#include "platform/host/pci.h"
#include "platform/host/pool.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"

namespace {

// Checks what crvcna hands to Storport at load time and what it leaves behind at unload. The host
// tests load the module through the simulated Storport port and read back the captured
// HW_INITIALIZATION_DATA, for a normal load, a load without trace support and a crash-dump load.
// One test goes on to start an adapter on a PCI function that reads as zero, then unloads and
// looks for leftover pool. The export test needs no host: it runs nm on the module file and
// compares the names found.
class CrvcnaLoadTest : public sim::testing::HostTest {
  protected:
    // A failed load is only an EXPECT here, because a gtest ASSERT cannot be used in a function
    // that returns a value. The null pointer reaches the caller, so each test asserts on it before
    // using the miniport.
    sim::storport::Miniport* Load(sim::storport::LoadOptions options = {}) {
        std::string error;
        sim::storport::Miniport* miniport =
            sim::storport::Port::of(host).load("crvcna", options, &error);
        EXPECT_NE(miniport, nullptr) << error;
        return miniport;
    }
};

TEST_F(CrvcnaLoadTest, NormalLoadRegistersTheDocumentedInitializationData) {
    sim::storport::Miniport* miniport = Load();
    ASSERT_NE(miniport, nullptr);
    EXPECT_EQ(miniport->entry_status(), STATUS_SUCCESS);
    std::vector<HW_INITIALIZATION_DATA> registrations = miniport->registrations();
    ASSERT_EQ(registrations.size(), 1u);
    const HW_INITIALIZATION_DATA& d = registrations[0];
    EXPECT_EQ(d.HwInitializationDataSize, 208u);
    EXPECT_EQ(d.AdapterInterfaceType, PCIBus);
    EXPECT_NE(d.HwInitialize, nullptr);
    EXPECT_NE(d.HwStartIo, nullptr);
    EXPECT_NE(d.HwInterrupt, nullptr);
    EXPECT_NE(d.HwFindAdapter, nullptr);
    EXPECT_NE(d.HwResetBus, nullptr);
    EXPECT_NE(d.HwAdapterControl, nullptr);
    EXPECT_NE(d.HwBuildIo, nullptr);
    // Optional callbacks the driver does not implement have to stay null, since Storport takes a
    // non-null pointer as a handler it may call.
    EXPECT_EQ(d.HwDmaStarted, nullptr);
    EXPECT_EQ(d.HwAdapterState, nullptr);
    EXPECT_EQ(d.HwFreeAdapterResources, nullptr);
    EXPECT_EQ(d.HwProcessServiceRequest, nullptr);
    EXPECT_EQ(d.HwCompleteServiceIrp, nullptr);
    EXPECT_EQ(d.HwInitializeTracing, nullptr);
    EXPECT_EQ(d.HwCleanupTracing, nullptr);
    EXPECT_EQ(d.HwTracingEnabled, nullptr);
    EXPECT_EQ(d.HwUnitControl, nullptr);
    // The record, the larger port-object variant and 128 bytes for aligning the area.
    ULONG dhi23 = Dhi23AbGetPortObjectSize();
    ULONG dhi4 = Dhi4AbGetPortObjectSize();
    // The extension size is fixed at registration, before any adapter has been found, so it has to
    // hold either port-object variant. With variants of 3000 and 5000 bytes, for example, the
    // expected size is the record plus 5000 plus 128.
    EXPECT_EQ(d.DeviceExtensionSize, sizeof(CrvDeviceExtension) + std::max(dhi23, dhi4) + 128);
    EXPECT_EQ(d.SpecificLuExtensionSize, 8u);
    EXPECT_EQ(d.SrbExtensionSize, 0u);
    EXPECT_EQ(d.NumberOfAccessRanges, 3u);
    EXPECT_EQ(d.MapBuffers, 0);
    // Storport requires this flag and the next three to be TRUE of its miniports.
    EXPECT_EQ(d.NeedPhysicalAddresses, 1);
    EXPECT_EQ(d.TaggedQueuing, 1);
    EXPECT_EQ(d.AutoRequestSense, 1);
    EXPECT_EQ(d.MultipleRequestPerLu, 1);
    EXPECT_EQ(d.ReceiveEvent, 0);
    EXPECT_EQ(d.VendorIdLength, 0);
    EXPECT_EQ(d.VendorId, nullptr);
    EXPECT_EQ(d.DeviceIdLength, 0);
    EXPECT_EQ(d.DeviceId, nullptr);
    EXPECT_EQ(d.FeatureSupport, 8u);  // STOR_FEATURE_DUMP_POINTERS
    EXPECT_EQ(d.SrbTypeFlags, 2u);    // SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK
    EXPECT_EQ(d.AddressTypeFlags, 0u);
    EXPECT_NE(d.PortVersionFlags & SP_VER_TRACE_SUPPORT, 0);
    EXPECT_TRUE(miniport->tracing_registered());
}

TEST_F(CrvcnaLoadTest, LoadWithoutTraceSupportRegistersNoTracing) {
    sim::storport::LoadOptions options;
    // Zero clears SP_VER_TRACE_SUPPORT along with every other version flag. The driver must then
    // skip its tracing registration and still load successfully with one registration.
    options.port_version_flags = 0;
    sim::storport::Miniport* miniport = Load(options);
    ASSERT_NE(miniport, nullptr);
    EXPECT_EQ(miniport->entry_status(), STATUS_SUCCESS);
    EXPECT_EQ(miniport->registrations().size(), 1u);
    EXPECT_FALSE(miniport->tracing_registered());
}

TEST_F(CrvcnaLoadTest, CrashDumpLoadRegistersTheSelfContainedMiniport) {
    // The normal instance is loaded first and stays loaded, so that the dump instance can be
    // compared with it and shown not to disturb it.
    sim::storport::Miniport* normal = Load();
    ASSERT_NE(normal, nullptr);
    sim::storport::LoadOptions options;
    options.crash_dump = true;
    sim::storport::Miniport* dump = Load(options);
    ASSERT_NE(dump, nullptr);
    EXPECT_TRUE(dump->crash_dump());
    EXPECT_NE(dump->module_file(), normal->module_file());
    EXPECT_EQ(dump->entry_status(), STATUS_SUCCESS);
    std::vector<HW_INITIALIZATION_DATA> registrations = dump->registrations();
    ASSERT_EQ(registrations.size(), 1u);
    const HW_INITIALIZATION_DATA& d = registrations[0];
    EXPECT_EQ(d.HwInitializationDataSize, 208u);
    EXPECT_EQ(d.AdapterInterfaceType, PCIBus);
    EXPECT_NE(d.HwInitialize, nullptr);
    EXPECT_NE(d.HwStartIo, nullptr);
    EXPECT_NE(d.HwInterrupt, nullptr);
    EXPECT_NE(d.HwFindAdapter, nullptr);
    EXPECT_NE(d.HwResetBus, nullptr);
    EXPECT_NE(d.HwAdapterControl, nullptr);
    // Without a HwBuildIo routine, Storport passes requests straight to HwStartIo, so the dump
    // miniport has to prepare and issue them there.
    EXPECT_EQ(d.HwBuildIo, nullptr);
    // The same 1464 appears in the debug line checked below; a change to the dump extension's size
    // has to be made in both places.
    EXPECT_EQ(d.DeviceExtensionSize, 1464u);
    EXPECT_EQ(d.SpecificLuExtensionSize, 0u);
    EXPECT_EQ(d.NumberOfAccessRanges, 3u);
    // STOR_MAP_NON_READ_WRITE_BUFFERS: Storport maps data buffers except those of reads and
    // writes. The normal miniport registers 0, which maps none.
    EXPECT_EQ(d.MapBuffers, 2);
    EXPECT_EQ(d.NeedPhysicalAddresses, 1);
    EXPECT_EQ(d.TaggedQueuing, 1);
    EXPECT_EQ(d.AutoRequestSense, 1);
    EXPECT_EQ(d.MultipleRequestPerLu, 1);
    EXPECT_EQ(d.SrbTypeFlags, 2u);  // SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK
    EXPECT_EQ(d.FeatureSupport, 0u);
    EXPECT_FALSE(dump->tracing_registered());
    // Its own handlers, not the normal instance's.
    EXPECT_NE(d.HwFindAdapter, normal->registrations()[0].HwFindAdapter);
    // The dots directly after "DriverEntry" keep this search from counting the two messages below,
    // where a colon follows the name. Each message must appear exactly once.
    EXPECT_EQ(host.debug().count_containing(dump->name(), "CRVCDP: DriverEntry..."), 1u);
    EXPECT_EQ(host.debug().count_containing(
                  dump->name(), "CRVCDP: DriverEntry: DeviceExtensionSize: 1464 bytes..."),
              1u);
    EXPECT_EQ(host.debug().count_containing(
                  dump->name(), "CRVCDP: DriverEntry: StorPortInitialize return status: 0..."),
              1u);
    EXPECT_EQ(normal->registrations().size(), 1u);  // the normal instance is untouched
}

// A Corvane function with the three windows of a DHI-4 adapter; nothing answers behind them.
class SilentCorvaneFunction : public sim::PciDevice {
  public:
    // Every register reads as zero and writes are dropped, so the driver finds the windows but
    // never sees an adapter become ready.
    uint64_t bar_read(int, uint64_t, unsigned) override { return 0; }
    void bar_write(int, uint64_t, unsigned, uint64_t) override {}
};

TEST_F(CrvcnaLoadTest, FindAdapterReportsACorvaneFunctionNotFoundAndUnloadLeavesNoPool) {
    sim::storport::Miniport* miniport = Load();
    ASSERT_NE(miniport, nullptr);
    sim::PciFunction& fn = host.pci().add(std::make_shared<SilentCorvaneFunction>());
    fn.set_ids(0x10DF, 0xE200, 0x10DF, 0xE200);
    // A 64-bit memory BAR occupies two BAR slots, hence the indexes 0, 2 and 4. Three windows also
    // match the registered NumberOfAccessRanges.
    fn.add_bar(0, 16384, sim::BarKind::Memory64);
    fn.add_bar(2, 16384, sim::BarKind::Memory64);
    fn.add_bar(4, 16384, sim::BarKind::Memory64);
    std::string error;
    EXPECT_EQ(miniport->start(fn, {}, &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(miniport->adapters().empty());
    // Unloading comes before the pool check, because memory the module holds until unload would
    // otherwise count as outstanding.
    miniport->unload();
    EXPECT_FALSE(miniport->loaded());
    EXPECT_TRUE(host.pool().outstanding("crvcna").empty());
}

// The symbols the module defines for others, as the dynamic symbol table lists them.
std::set<std::string> DefinedExports(const std::string& path) {
    std::set<std::string> names;
    std::string command = "nm -D --defined-only '" + path + "'";
    // pclose is the deleter, so the pipe is closed on every return path; unique_ptr does not call
    // it when popen gave null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    // An empty set cannot equal the expected names, so a failure to run nm fails the test instead
    // of passing unnoticed.
    if (!pipe)
        return names;
    std::array<char, 512> line;
    while (fgets(line.data(), line.size(), pipe.get()) != nullptr) {
        std::istringstream in(line.data());
        std::string address, type, name;
        // A line such as "0000000000001130 T DriverEntry" yields DriverEntry; a line with fewer
        // than three fields adds nothing.
        if (in >> address >> type >> name)
            names.insert(name);
    }
    return names;
}

// DriverEntry, the trace entry and the upper-driver interface for other kernel drivers, and
// nothing else.
TEST(CrvcnaExportsTest, ModuleExportsDriverEntryTheTraceAndTheUpperDriverInterfaceOnly) {
    std::set<std::string> exports = DefinedExports(sim::module_path("crvcna"));
    // Set equality fails on a missing name and on an extra one alike, so adding or removing an
    // export means updating this list.
    EXPECT_EQ(exports, (std::set<std::string>{
                           "CrvBridgeExtAllocIocbContext", "CrvBridgeExtAllocIocbContextInSynch",
                           "CrvBridgeExtFreeIocbContext", "CrvBridgeExtFreeIocbContextInSynch",
                           "CrvBridgeExtGetNodeByPathAndTarget", "CrvBridgeExtOpenChannel",
                           "CrvBridgeSynchronizeAccess", "CrvDebugTrace", "DriverEntry",
                           "FcPortCoreDeRegisterStateHandler", "FcPortCoreEnumerateNode",
                           "FcPortCoreRegisterStateHandler", "FcPortEnumerateDiscovery"}));
}

}  // namespace
