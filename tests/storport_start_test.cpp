// Driver load, registration, find-adapter, start and the bus scan of the Storport stand-in,
// proved with the test miniport on the ramdisk model.
#include <cstring>

#include "port_internal.h"
#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

using sim::fixtures::RamdiskConfig;
using sim::fixtures::RamLunSpec;

TEST_F(StorportTest, RegistrationIsKeptAndTraceSupportIsReported) {
    Miniport* m = load();
    // A null miniport would be dereferenced below, so this check ends the test, while the
    // independent ones after it use EXPECT and report together.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name(), "testmini");
    EXPECT_EQ(m->registry_path(),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testmini");
    ASSERT_EQ(m->registrations().size(), 1u);
    HW_INITIALIZATION_DATA hw = m->registrations()[0];
    EXPECT_EQ(hw.HwInitializationDataSize, 208u);
    EXPECT_EQ(hw.AdapterInterfaceType, PCIBus);
    EXPECT_EQ(hw.DeviceExtensionSize, sizeof(TM_DEVICE_EXTENSION));
    EXPECT_EQ(hw.SrbExtensionSize, sizeof(TM_SRB_EXTENSION));
    EXPECT_TRUE(hw.PortVersionFlags & SP_VER_TRACE_SUPPORT);
    EXPECT_TRUE(m->tracing_registered());
}

TEST_F(StorportTest, PortWithoutTraceSupportGetsNoTraceRegistration) {
    LoadOptions options;
    // Zero clears the SP_VER_TRACE_SUPPORT bit the previous test found set. The load must still
    // succeed, with the flags copied into the registration and no trace provider.
    options.port_version_flags = 0;
    Miniport* m = load(options);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->registrations()[0].PortVersionFlags, 0);
    EXPECT_FALSE(m->tracing_registered());
}

TEST_F(StorportTest, StartedAdapterCarriesVerifiedIo) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->luns().size(), 1u);
    // 64 KiB is 128 blocks of 512 bytes, which is why the reads below ask for 128 blocks. The
    // write takes its length from the data.
    std::vector<uint8_t> data = pattern(64 * 1024, 1);
    ScsiResult w = a->write({0, 0, 0}, 100, data);
    ASSERT_TRUE(w.ok()) << w.port_error << " status " << int(w.srb_status);
    ScsiResult r = a->read({0, 0, 0}, 100, 128);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, data);
    // Reading the model's store directly shows that the data landed at block 100 of the device. A
    // write and a read that were both misplaced would still agree with each other.
    EXPECT_EQ(model().read_blocks(0, 0, 100, 128), data);
}

}  // namespace
}  // namespace sim::storport::testing

namespace sim::storport::testing {
namespace {

using sim::fixtures::RamdiskConfig;
using sim::fixtures::RamLunSpec;

TEST_F(StorportTest, FindAdapterGetsThePortConfigurationOfTheFunction) {
    Adapter* a = start("breaks=4;maxxfer=65536");
    ASSERT_NE(a, nullptr);
    const PORT_CONFIGURATION_INFORMATION& c = a->config();
    EXPECT_EQ(c.Length, 224u);
    EXPECT_EQ(c.AdapterInterfaceType, PCIBus);
    EXPECT_EQ(c.SystemIoBusNumber, function().address().bus);
    // A PCI slot number holds the device in bits 0 to 4 and the function in bits 5 to 7: device 3,
    // function 1 gives 3 | 32 = 35.
    EXPECT_EQ(c.SlotNumber, function().address().slot | (function().address().function << 5));
    ASSERT_EQ(c.NumberOfAccessRanges, 1u);
    // AccessRanges points to an array, so it is dereferenced before it is indexed. The count was
    // asserted first, which makes entry 0 valid.
    const ACCESS_RANGE& range = (*c.AccessRanges)[0];
    EXPECT_EQ(static_cast<uint64_t>(range.RangeStart.QuadPart), function().bar_address(0));
    EXPECT_EQ(range.RangeLength, ramdisk::kRegisterWindow);
    EXPECT_TRUE(range.RangeInMemory);
    // The DriverParameter string reached the miniport, which answered with these limits.
    EXPECT_EQ(c.NumberOfPhysicalBreaks, 4u);
    EXPECT_EQ(c.MaximumTransferLength, 65536u);
    EXPECT_TRUE(host.devices().exists(a->device_name()));
    EXPECT_EQ(a->device_name(), "\\\\.\\Scsi0:");
}

TEST_F(StorportTest, FindAdapterIsCalledAgainWhileItAsksForIt) {
    Adapter* a = start("again=2");
    ASSERT_NE(a, nullptr);
    // Two requests to be called again add two calls to the first one, which makes three.
    EXPECT_EQ(query(*a).FindAdapterCalls, 3u);
}

TEST_F(StorportTest, FindAdapterAskingAgainTooOftenFailsTheStart) {
    // The steps are taken one by one here because the test needs the null result and the error
    // text of a start that fails.
    add_model();
    set_parameters("again=100");
    Miniport* m = load();
    std::string error;
    // The number of repeats is bounded: two were accepted above, while a miniport that asks 100
    // times is given up instead of looping.
    EXPECT_EQ(m->start(function(), {}, &error), nullptr);
    EXPECT_NE(error.find("SP_RETURN_NOT_FOUND"), std::string::npos) << error;
}

// Each failure of a Storport call during find-adapter ends the start cleanly: nothing stays
// mapped or registered, nothing leaks, and a second start succeeds.
struct FindFailure {
    // Names the fault to arm and also becomes the test's name suffix, so it must be unique in the
    // list and hold only characters googletest accepts in names.
    const char* point;
    const char* parameters;
};
// googletest finds this overload by argument-dependent lookup and prints the fault point in place
// of the raw bytes of the struct.
void PrintTo(const FindFailure& c, std::ostream* os) {
    *os << c.point;
}

class FindAdapterFailure : public StorportTest,
                           public ::testing::WithParamInterface<FindFailure> {};

TEST_P(FindAdapterFailure, EndsTheStartWithoutLeavingAnything) {
    add_model();
    set_parameters(GetParam().parameters);
    Miniport* m = load();
    ASSERT_NE(m, nullptr);
    // The fault is armed after the load, so it can only hit a call made from the start onwards.
    host.faults().arm(GetParam().point);
    std::string error;
    EXPECT_EQ(m->start(function(), {}, &error), nullptr);
    // Exactly one firing proves that the miniport reached the call and that the start failed with
    // the fault in play, not before it.
    EXPECT_EQ(host.faults().fired(GetParam().point), 1u);
    EXPECT_FALSE(error.empty());
    // These four checks must come before the second start, which sets up an adapter again and
    // would hide anything the failed one left behind.
    EXPECT_EQ(host.dma().mapped_bytes(), 0u);
    EXPECT_TRUE(host.mmio().windows().empty());
    EXPECT_FALSE(host.devices().exists("\\\\.\\Scsi0:"));
    EXPECT_TRUE(host.pool().outstanding("testmini").empty());
    // The same loaded miniport and the same function are used again without disarming the fault:
    // one arming fails one call, so this attempt runs through.
    Adapter* a = m->start(function(), {}, &error);
    ASSERT_NE(a, nullptr) << error;
    EXPECT_TRUE(a->read({0, 0, 0}, 0, 8).ok());
}

INSTANTIATE_TEST_SUITE_P(StorportCalls, FindAdapterFailure,
                         ::testing::Values(FindFailure{"StorPortGetBusData", ""},
                                           FindFailure{"StorPortGetDeviceBase", ""},
                                           FindFailure{"StorPortGetUncachedExtension", ""},
                                           FindFailure{"StorPortGetPhysicalAddress", ""},
                                           FindFailure{"StorPortAllocatePool", ""}),
                         [](const ::testing::TestParamInfo<FindFailure>& info) {
                             return std::string(info.param.point);
                         });

TEST_F(StorportTest, FailedRegistryBufferLeavesTheValueUnreadButStarts) {
    add_model();
    host.registry().set_dword(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testmini\\Parameters\\Device",
        "TestValue", 0x1234);
    set_parameters("");
    Miniport* m = load();
    // Unlike the calls in the list above, this one is not fatal to the start. The registry does
    // hold 0x1234, so a value of 0 below shows that it was not read.
    host.faults().arm("StorPortAllocateRegistryBuffer");
    Adapter* a = m->start(function());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(query(*a).RegistryValue, 0u);
}

TEST_F(StorportTest, RegistryValueIsReadFromTheDeviceParametersKey) {
    host.registry().set_dword(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testmini\\Parameters\\Device",
        "TestValue", 0x1234);
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(query(*a).RegistryValue, 0x1234u);
}

TEST_F(StorportTest, BusScanBuildsTheLunTable) {
    RamdiskConfig config;
    // Each entry gives target, LUN, block count, block size, vendor and product. The last one is
    // therefore found at bus 0, target 2, LUN 1, and its 5,000,000,000 blocks exceed the
    // 4,294,967,296 that 32 bits can count.
    config.luns = {RamLunSpec{0, 0, 2048, 512, "SIMRAM", "DISK ZERO"},
                   RamLunSpec{0, 3, 4096, 4096, "SIMRAM", "DISK THREE"},
                   RamLunSpec{2, 1, 5000000000ull, 512, "BIGCO", "HUGE"}};
    add_model(config);
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->luns().size(), 3u);
    const Lun* zero = a->find_lun({0, 0, 0});
    const Lun* three = a->find_lun({0, 0, 3});
    const Lun* huge = a->find_lun({0, 2, 1});
    // All three lookups are checked together before any of the pointers is dereferenced.
    ASSERT_TRUE(zero && three && huge);
    EXPECT_EQ(zero->product, "DISK ZERO");
    EXPECT_EQ(zero->blocks, 2048u);
    EXPECT_EQ(zero->block_size, 512u);
    EXPECT_EQ(three->blocks, 4096u);
    EXPECT_EQ(three->block_size, 4096u);
    EXPECT_EQ(huge->vendor, "BIGCO");
    EXPECT_EQ(huge->blocks, 5000000000ull);  // READ CAPACITY (16) after the saturated (10)
    EXPECT_EQ(huge->device_type, DIRECT_ACCESS_DEVICE);
    // Target 2 has no LUN 0: it answered INQUIRY with qualifier 3 and still reported LUN 1.
    EXPECT_EQ(a->find_lun({0, 2, 0}), nullptr);
    // Target 1 has no units at all, the other way in which a lookup has to come back empty.
    EXPECT_EQ(a->find_lun({0, 1, 0}), nullptr);
    // Storport keeps LUN extensions of the units it found only.
    EXPECT_NE(StorPortGetLogicalUnit(a->device_extension(), 0, 0, 3), nullptr);
    EXPECT_EQ(StorPortGetLogicalUnit(a->device_extension(), 0, 1, 0), nullptr);
    // Blocks beyond 2^32 are reached with the 16-byte CDBs.
    std::vector<uint8_t> data = pattern(4096, 7);
    // 4096 bytes are 8 blocks, so the write ends at block 4,999,999,997, inside the unit. An
    // address cut to 32 bits would go to block 705,032,694 and the model's data below would not
    // match.
    ASSERT_TRUE(a->write({0, 2, 1}, 4999999990ull, data).ok());
    EXPECT_EQ(model().read_blocks(2, 1, 4999999990ull, 8), data);
}

struct InterruptCase {
    const char* name;
    const char* parameters;
    // Size of the message table given to the model. In message mode it is also the message count
    // expected, whatever the parameters name: the case with vectors=3 and a table of 4 expects 4.
    unsigned vectors;
    // The mode expected once the start is over, not the one seen during find-adapter.
    bool msix;
};
void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the Storport fixture with the parameter interface, so a TEST_P body can use both the host
// and GetParam().
class InterruptModes : public StorportTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptModes, CarryVerifiedIo) {
    RamdiskConfig config;
    config.msix_vectors = GetParam().vectors;
    add_model(config);
    Adapter* a = start(GetParam().parameters);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->msix(), GetParam().msix);
    // Messages are assigned before HwFindAdapter whenever the function has a table; a miniport
    // that then takes the line interrupt has them taken back.
    EXPECT_EQ(query(*a).MsixEnabledAtFind, GetParam().vectors > 0 ? 1u : 0u);
    // For LineWithDpc the table has 4 entries, so messages were on during find-adapter, yet they
    // must be off here and the miniport must report 0 of them.
    EXPECT_EQ(function().msix_enabled(), GetParam().msix);
    EXPECT_EQ(query(*a).Messages, GetParam().msix ? GetParam().vectors : 0u);
    std::vector<uint8_t> data = pattern(256 * 1024, 3);
    ASSERT_TRUE(a->write({0, 0, 0}, 0, data).ok());
    ScsiResult r = a->read({0, 0, 0}, 0, 512);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, data);
    EXPECT_GT(a->counters().interrupts, 0u);
    // Whatever the adapter counted must have been delivered by the function, but the function may
    // have delivered more than the adapter counted, so equality is not asked for.
    EXPECT_GE(function().interrupts_delivered(), a->counters().interrupts);
}

INSTANTIATE_TEST_SUITE_P(
    Storport, InterruptModes,
    ::testing::Values(InterruptCase{"LineWithDpc", "msix=0", 4, false},
                      InterruptCase{"LineInline", "msix=0;irq=inline", 4, false},
                      InterruptCase{"LineWithoutTable", "", 0, false},
                      InterruptCase{"MessagesPerMessageLocks", "msix=1;vectors=4", 4, true},
                      InterruptCase{"MessagesInterruptLock", "msix=all;vectors=2", 2, true},
                      InterruptCase{"MessagesInlineRequest", "msix=1;irq=inline;vectors=3", 4,
                                    true}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(StorportTest, MessagesGrantedAreLimitedByTheTableAndTheRequest) {
    RamdiskConfig config;
    config.msix_vectors = 16;
    add_model(config);
    StartOptions options;
    // The table offers 16 messages and the start allows 3, so the smaller number is granted. The
    // port and the miniport must agree on it.
    options.msix_messages = 3;
    Adapter* a = start("msix=1", options);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->message_count(), 3u);
    EXPECT_EQ(query(*a).Messages, 3u);
}

TEST_F(StorportTest, LineInterruptHostLeavesMsixDisabledDuringFindAdapter) {
    RamdiskConfig config;
    config.msix_vectors = 4;
    add_model(config);
    StartOptions options;
    // The host's refusal outweighs both the four-entry table and msix=1. In InterruptModes a table
    // meant messages were enabled at find-adapter; here they are never turned on.
    options.allow_msix = false;
    Adapter* a = start("msix=1", options);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(query(*a).MsixEnabledAtFind, 0u);
    EXPECT_FALSE(a->msix());
    EXPECT_FALSE(function().msix_enabled());
}

TEST_F(StorportTest, CrashDumpLoadSharesNothingWithTheFirstLoad) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> data = pattern(8192, 11);
    ASSERT_TRUE(a->write({0, 0, 0}, 64, data).ok());
    // Taken while the first instance is running, then passed on through StartOptions as the only
    // thing handed from it to the dump instance.
    std::optional<MINIPORT_DUMP_POINTERS> pointers = a->dump_pointers({0, 0, 0});
    ASSERT_TRUE(pointers.has_value());
    EXPECT_EQ(pointers->Version, DUMP_MINIPORT_VERSION_1);
    EXPECT_EQ(pointers->Size, sizeof(MINIPORT_DUMP_POINTERS));

    LoadOptions dump;
    dump.crash_dump = true;
    Miniport* d = load(dump);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name(), "testmini#dump");
    EXPECT_TRUE(d->crash_dump());
    // miniport_ still refers to the first load. Different module files mean two separate images,
    // each with its own globals, which the DriverEntry counts below rely on.
    EXPECT_NE(d->module_file(), miniport_->module_file());
    EXPECT_EQ(d->registrations()[0].DeviceExtensionSize, TM_DUMP_EXTENSION_SIZE);
    StartOptions options;
    options.dump_pointers = pointers;
    std::string error;
    // Starts on the function the first adapter still holds, without stopping that adapter, since a
    // crash would not stop it either.
    Adapter* da = d->start(function(), options, &error);
    ASSERT_NE(da, nullptr) << error;
    EXPECT_FALSE(da->msix());
    auto* ext = da->extension<TM_DEVICE_EXTENSION>();
    EXPECT_TRUE(ext->DumpMode);
    EXPECT_TRUE(ext->DumpDataValid);
    EXPECT_EQ(ext->DriverEntryCount, 1u);  // its own globals: one DriverEntry call
    EXPECT_TRUE(ext->CrashDumpGlobal);
    // The dump instance is polled and reads what the first instance wrote.
    ScsiResult r = da->read({0, 0, 0}, 64, 16);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, data);
    EXPECT_GT(da->counters().interrupts, 0u);
    // The first instance's globals were not touched by the second load. (Its device now
    // belongs to the dump instance, as after a crash: only its own state is asked for.)
    TM_QUERY q = query(*a);
    EXPECT_EQ(q.DriverEntryCount, 1u);
    EXPECT_EQ(q.CrashDump, 0u);
}

TEST_F(StorportTest, UnloadStopsAdaptersAndRemovesTheirDevices) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    // The name is copied before the unload so that the lookup afterwards does not depend on the
    // stopped adapter.
    std::string name = a->device_name();
    miniport_->unload();
    EXPECT_FALSE(miniport_->loaded());
    // The Adapter object outlives the unload, so its state can still be asked for.
    EXPECT_EQ(a->state(), Adapter::State::Stopped);
    EXPECT_FALSE(host.devices().exists(name));
    EXPECT_FALSE(function().interrupt_connected());
    EXPECT_EQ(host.dma().mapped_bytes(), 0u);
}

}  // namespace
}  // namespace sim::storport::testing

namespace sim::storport::testing {
namespace {

TEST_F(StorportTest, RefusedPassiveInitializationLeavesTheMiniportToStartAtOnce) {
    add_model();
    set_parameters("");
    Miniport* m = load();
    host.faults().arm("StorPortEnablePassiveInitialization");
    Adapter* a = m->start(function());
    ASSERT_NE(a, nullptr);
    // Shows that the miniport did ask for passive initialization and was refused; otherwise the
    // zero DPC count below would prove nothing.
    EXPECT_EQ(host.faults().fired("StorPortEnablePassiveInitialization"), 1u);
    EXPECT_TRUE(a->read({0, 0, 0}, 0, 8).ok());
    TM_QUERY q = query(*a);
    EXPECT_EQ(q.Dpcs, 0u);  // no passive routine: no DPC, completions inline
    EXPECT_GT(q.Completions, 0u);
}

}  // namespace
}  // namespace sim::storport::testing

namespace sim::storport::testing {
namespace {

// What the miniport's start-I/O saw of each request's SRB extension.
struct ExtensionSeen {
    // The miniport's own routine, which the observer calls on. It must be set before the observer
    // is installed.
    PHW_STARTIO original = nullptr;
    unsigned requests = 0;
    unsigned off_page_start = 0;  // extensions that did not begin on a page
    unsigned split = 0;           // extensions whose bytes were not one physical run
};
// Global because HwStartIo is a plain function pointer with no room for test state. The test
// resets it before use.
ExtensionSeen extension_seen;

// Stands in for HwStartIo with the same signature: it records what it sees and returns the
// original routine's answer, so requests complete as usual.
BOOLEAN observed_start_io(PVOID extension, PSCSI_REQUEST_BLOCK srb) {
    ExtensionSeen& s = extension_seen;
    PVOID context = SrbGetMiniportContext(srb);
    // A request without an extension has nothing to measure and is passed on uncounted.
    if (context != nullptr) {
        ++s.requests;
        // The comparison adds 0 or 1: an address ending in 0x800 leaves 2048 and counts, one
        // ending in 0x000 does not.
        s.off_page_start += reinterpret_cast<uintptr_t>(context) % 4096 != 0;
        ULONG run = 0;
        // The call reports how many bytes from this address are physically contiguous. With run
        // starting at 0, a lookup that reports no length counts as split too.
        StorPortGetPhysicalAddress(extension, nullptr, context, &run);
        s.split += run < 4096;
    }
    return s.original(extension, srb);
}

// Miniports place the structures their adapter reads at fixed offsets of the SRB extension
// and take each one's physical address: an extension of up to a page is one physical run
// wherever the port's record keeps it, request after request (more than the retired records
// Storport keeps, so reused records are seen too).
TEST_F(StorportTest, AnSrbExtensionOfAPageOrLessIsOnePhysicalRun) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    // Raised to a whole page, the largest size the rule covers, for the requests that follow. A
    // smaller extension could pass by luck of placement.
    a->record().srb_extension_size = 4096;
    extension_seen = ExtensionSeen{};
    // Saved before the swap on the next line. In the opposite order the observer would store
    // itself and call itself without end.
    extension_seen.original = a->record().hw.HwStartIo;
    a->record().hw.HwStartIo = observed_start_io;
    for (unsigned i = 0; i < 300; ++i) {
        ScsiResult r = a->read({0, 0, 0}, i, 1);
        ASSERT_TRUE(r.ok()) << i;
    }
    // The miniport's own routine is put back so that later requests, such as those of the
    // teardown, bypass the observer.
    a->record().hw.HwStartIo = extension_seen.original;
    // At least one request per read must have been seen, or the two zero counts below would hold
    // without any evidence.
    EXPECT_GE(extension_seen.requests, 300u);
    EXPECT_EQ(extension_seen.off_page_start, 0u);
    EXPECT_EQ(extension_seen.split, 0u);
}

}  // namespace
}  // namespace sim::storport::testing
