// Tests of DHI-4 bring-up: pre-initialisation and construction against the Corvane model
// (names, regions, interface types, the port-status protocol, every initialisation command
// failed in turn), and the parsers and derived settings on fixture data (VPD, region 23,
// supported speed, feature flags, PBD mode, vector count).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/parameters.h"
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"
#include "platform/host/byte_order.h"
#include "platform/host/host.h"
#include "platform/host/mmio.h"
#include "platform/host/pci.h"

namespace {

using crv::testing::Dhi4PortOptions;
using crv::testing::Dhi4PortTest;
using sim::corvane::Dhi4Config;

// The tests that vary the interface type pass the same number here and as Dhi4Config::if_type, so
// that the driver side and the model agree on which registers exist. The default of 2 suits the
// tests that leave if_type alone.
Dhi4PortOptions Options(const std::string& parameters, uint8_t ifType = 2) {
    Dhi4PortOptions o;
    o.parameters = parameters;
    o.ifType = ifType;
    return o;
}

// The bytes of a ULONG pair as they lie in memory.
std::array<uint8_t, 8> Bytes(const ULONG* words) {
    // Copying the raw bytes, rather than shifting them out of each ULONG, makes the comparison
    // independent of host byte order: a name matches only if its first wire byte lies at the
    // lowest address.
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), words, 8);
    return b;
}

// ---- pre-initialisation ----

class Dhi4PreInitTest : public Dhi4PortTest {};

// A non-zero region 32 comes back as the non-volatile WWPN, apart from the WWPN and WWNN that the
// model's own configuration supplies. All three must arrive unswapped. The config leaves fcoe and
// region 22 at their defaults, for which the mode and the signature are both 0.
TEST_F(Dhi4PreInitTest, ReturnsTheModelsNamesInWireOrder) {
    Dhi4Config config;
    config.region32 = {0x21, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
    AttachModel(config);
    Prepare();
    PreInitResult r = PreInitialize(2);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Bytes(r.wwpn), config.wwpn);
    EXPECT_EQ(Bytes(r.wwnn), config.wwnn);
    EXPECT_EQ(Bytes(r.nvWwpn),
              (std::array<uint8_t, 8>{0x21, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x02}));
    EXPECT_EQ(r.fcoeMode, 0);
    EXPECT_EQ(r.region22, 0u);
}

// The expected value is the region's first four bytes read as a little-endian word: 'R' 'G' '2'
// '2' is 52 47 32 32, hence 0x32324752. The bytes after the signature do not enter the result.
struct Region22Case {
    const char* name;
    std::vector<uint8_t> region;
    ULONG expected;
};

class Dhi4Region22Test : public Dhi4PortTest, public ::testing::WithParamInterface<Region22Case> {};

TEST_P(Dhi4Region22Test, SignatureIsReturnedOnlyWhenValid) {
    Dhi4Config config;
    config.region22 = GetParam().region;
    AttachModel(config);
    Prepare();
    PreInitResult r = PreInitialize(2);
    // Checked for every case: a wrong or absent signature gives 0 in region22 but does not fail
    // pre-initialisation.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.region22, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Words, Dhi4Region22Test,
    ::testing::Values(Region22Case{"Valid", {'R', 'G', '2', '2', 1, 2, 3, 4}, 0x32324752},
                      Region22Case{"OtherWord", {'R', 'G', '2', '3', 1, 2, 3, 4}, 0},
                      Region22Case{"Empty", {}, 0}),
    [](const ::testing::TestParamInfo<Region22Case>& info) {
        return std::string(info.param.name);
    });

// The pair holds the interface type and the fcoeMode expected for it. On an FCoE port types 2 and
// 6 report 2 and type 0 reports 1; a port without FCoE reports 0, as the wire-order test shows for
// type 2.
class Dhi4FcoeModeTest : public Dhi4PortTest,
                         public ::testing::WithParamInterface<std::pair<uint8_t, UCHAR>> {};

TEST_P(Dhi4FcoeModeTest, FcoeModeDependsOnInterfaceType) {
    Dhi4Config config;
    config.if_type = GetParam().first;
    config.fcoe = true;
    AttachModel(config);
    Prepare(Options("", GetParam().first));
    PreInitResult r = PreInitialize(GetParam().first);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.fcoeMode, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(IfTypes, Dhi4FcoeModeTest,
                         ::testing::Values(std::pair<uint8_t, UCHAR>{2, 2},
                                           std::pair<uint8_t, UCHAR>{6, 2},
                                           std::pair<uint8_t, UCHAR>{0, 1}),
                         [](const ::testing::TestParamInfo<std::pair<uint8_t, UCHAR>>& info) {
                             return "IfType" + std::to_string(info.param.first);
                         });

TEST_F(Dhi4PreInitTest, NullWwpnFailsPreInitializationButNotConstruction) {
    Dhi4Config config;
    // Only the first four bytes are zero; the last four are not. That is enough for the name to
    // count as null, so the check does not require all eight bytes to be zero.
    config.wwpn = {0, 0, 0, 0, 0x22, 0x33, 0x44, 0x01};
    AttachModel(config);
    Prepare();
    EXPECT_FALSE(PreInitialize(2).ok);
    // The same adapter then constructs normally: the name check belongs to pre-initialisation
    // alone, and construction must not start to depend on it.
    EXPECT_EQ(Construct(), 0);
    EXPECT_NE(port(), nullptr);
}

TEST_F(Dhi4PreInitTest, ReadNvFailureFailsPreInitialization) {
    AttachModel();
    Prepare();
    // The fault is planted after Prepare and before the call, so the READ_NV that
    // pre-initialisation issues is the one that meets it.
    model().faults().fail_mailbox(DHI4_MBX_READ_NV, 1);
    EXPECT_FALSE(PreInitialize(2).ok);
}

TEST_F(Dhi4PreInitTest, UnsupportedInterfaceTypesFailPreInitializationAndInitialization) {
    AttachModel();
    Prepare();
    for (uint8_t ifType : {1, 3, 4, 5, 7}) {
        SCOPED_TRACE(int(ifType));
        EXPECT_FALSE(PreInitialize(ifType).ok);
        // Dhi4AbInitializeAdapter takes the type from the port object, not from an argument, so it
        // is written there for each pass. PreInitialize gets it as a parameter.
        scratch()->ifType = ifType;
        EXPECT_FALSE(Dhi4AbInitializeAdapter(&scratch()->common));
    }
    // Neither entry point may reach the hardware for an unknown type: after five types and two
    // calls each, the bootstrap mailbox has still carried no command.
    EXPECT_EQ(model().state().stats.bmbx_commands, 0u);
}

// ---- the port-status protocol ----

class Dhi4PortStatusTest : public Dhi4PortTest {
  protected:
    // The base SetUp must run first, then the model is attached before Prepare. Pre-initialisation
    // leaves the scratch port with usable register pointers, so the tests below can call the port
    // functions on it directly without constructing a port.
    void SetUp() override {
        Dhi4PortTest::SetUp();
        AttachModel();
        Prepare();
        ASSERT_TRUE(PreInitialize(2).ok);
    }
    // Static because the port object stores a plain function pointer. It keeps only the
    // dump-in-progress argument, the one value these tests compare.
    static void RecordDump(PortObject*, CrvDeviceExtension*, ULONG DumpInProgress) {
        dumps.push_back(DumpInProgress);
    }
    // Shared by all tests of the class and not emptied by SetUp, so each case clears it before its
    // call; otherwise an earlier case's entry would be counted.
    static inline std::vector<ULONG> dumps;
};

// One dump-event case: the recorded dump state and restart flag going in, the callbacks and
// the dump state expected after the port-status check.
struct DumpEventCase {
    const char* name;
    UCHAR dumpState;
    UCHAR needsRestart;
    size_t callbacks;
    UCHAR dumpStateAfter;
};

// A ready port: the dump-event callback runs only for a dump recorded in bit 1 of the error
// and dump state (or in progress), and not while a restart is requested.
TEST_F(Dhi4PortStatusTest, ReadyPortRaisesTheDumpEventOnlyForARecordedDump) {
    // State 0x1 has bit 0 set but not bit 1, so no callback runs, yet the state still drops to 0.
    // With a restart requested, 0x2 survives the call, which keeps the recorded dump for a later
    // pass.
    const DumpEventCase cases[] = {
        {"nothing recorded", 0x1, 0, 0, 0},
        {"dump recorded", 0x2, 0, 1, 0},
        {"restart requested", 0x2, 1, 0, 0x2},
    };
    PortObject* p = &scratch()->common;
    p->ops.DumpEventCallback = RecordDump;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dumps.clear();
        p->dhi4ErrorDumpState = c.dumpState;
        scratch()->needsRestart = c.needsRestart;
        EXPECT_EQ(Dhi4AbPortInitialize(p), 0);
        ASSERT_EQ(dumps.size(), c.callbacks);
        if (c.callbacks != 0) {
            EXPECT_EQ(dumps[0], 0u);  // no dump in progress
        }
        EXPECT_EQ(p->dhi4ErrorDumpState, c.dumpStateAfter);
    }
}

// A port status register that reads as the test sets it (the firmware model never shows dump
// in progress on a ready port), and a port control register that records its writes.
class PortStatusScript : public sim::PciDevice {
  public:
    // Byte offsets in the single 4,096-byte BAR that the test maps below. Status and control are
    // separate registers, so a write to control never changes what status reads back.
    static constexpr uint64_t kStatus = 0x0, kControl = 0x4;
    uint64_t bar_read(int, uint64_t offset, unsigned) override {
        return offset == kStatus ? status : 0;
    }
    void bar_write(int, uint64_t offset, unsigned, uint64_t value) override {
        if (offset == kControl)
            controlWrites.push_back(uint32_t(value));
    }
    uint32_t status = 0;
    std::vector<uint32_t> controlWrites;
};

// A ready port with dump in progress (bit 25) hands that flag to the dump-event callback,
// whatever the recorded dump state; a requested restart still skips the callback.
TEST_F(Dhi4PortStatusTest, DumpInProgressReachesTheDumpEventCallback) {
    // The test keeps its own shared pointer because it goes on changing the status value and
    // reading the recorded writes after the device has been added to the host.
    auto script = std::make_shared<PortStatusScript>();
    sim::PciFunction& fn = host.pci().add(script);
    fn.set_ids(0x10DF, 0xE200, 0x10DF, 0xE200);
    fn.add_bar(0, 4096, sim::BarKind::Memory64);
    auto* window =
        static_cast<uint8_t*>(host.mmio().map(fn, 0, 0, 4096, false, crv::testing::kDriverName));
    ASSERT_NE(window, nullptr);
    PortObject* p = &scratch()->common;
    // Only these two register pointers move to the scripted device. It has to happen after SetUp,
    // since pre-initialisation there ran against the firmware model and set the port up for it.
    scratch()->registers.portStatus = reinterpret_cast<PULONG>(window + PortStatusScript::kStatus);
    scratch()->registers.portControl =
        reinterpret_cast<PULONG>(window + PortStatusScript::kControl);
    p->ops.DumpEventCallback = RecordDump;
    script->status = DHI4_PORT_STATUS_READY | DHI4_PORT_STATUS_DUMP_IN_PROGRESS;
    const DumpEventCase cases[] = {
        {"dump in progress", 0x0, 0, 1, 0},
        {"dump in progress and recorded", 0x2, 0, 1, 0},
        {"restart requested", 0x2, 1, 0, 0x2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dumps.clear();
        script->controlWrites.clear();
        p->dhi4ErrorDumpState = c.dumpState;
        scratch()->needsRestart = c.needsRestart;
        EXPECT_EQ(Dhi4AbPortInitialize(p), 0);
        // Exactly one control write of 0x08000000 is due in every case, the restart case included:
        // a requested restart suppresses the callback but not this write.
        EXPECT_EQ(script->controlWrites, std::vector<uint32_t>{0x08000000u});
        ASSERT_EQ(dumps.size(), c.callbacks);
        if (c.callbacks != 0) {
            EXPECT_EQ(dumps[0], 1u);
        }
        EXPECT_EQ(p->dhi4ErrorDumpState, c.dumpStateAfter);
    }
    // The ring keeps its text across the loop. The wording with DumpState 0 and NeedRestart 0 can
    // only come from the first case, and DIP 1 shows that the flag was read from the scripted
    // status register.
    EXPECT_TRUE(CommonRing().contains(
        "Dhi4PortInitialize: Port ready (DIP 1 DumpState 0 NeedRestart 0)..."));
    // Unmapped last, because the scratch port's status and control pointers still point into this
    // window; no port function may be called on it afterwards.
    host.mmio().unmap(window);
}

TEST_F(Dhi4PortStatusTest, ErrorWithoutResetNeededFailsAtOnce) {
    // The last two arguments say whether a reset is needed and whether the port becomes ready
    // after it. With both false there is nothing to wait for.
    model().raise_port_error(0x11, 0x22, false, false);
    sim::Nanoseconds before = host.now();
    EXPECT_EQ(Dhi4AbPortInitialize(&scratch()->common), 0xFF);
    // host.now() is the simulated clock, so under one second means the function gave up without
    // entering its polling wait. Compare the next test, where the wait lasts 60 seconds of the
    // same clock.
    EXPECT_LT(host.now() - before, sim::kSecond);
    EXPECT_FALSE(Dhi4AbResetPort(&scratch()->common, nullptr));
}

TEST_F(Dhi4PortStatusTest, PortThatNeverBecomesReadyTimesOut) {
    model().raise_port_error(0x11, 0x22, true, false);  // reset needed, never ready
    sim::Nanoseconds before = host.now();
    EXPECT_EQ(Dhi4AbPortInitialize(&scratch()->common), 0xFF);
    // A lower bound only: the port has to be given its full 60 simulated seconds before it is
    // declared not ready, and the exact overrun depends on the polling interval.
    EXPECT_GE(host.now() - before, 60 * sim::kSecond);
    EXPECT_TRUE(CommonRing().contains("Dhi4PortInitialize: Port not ready..."));
}

// The semaphore never reaches POST_STAGE_ARMFW_READY: after 30 s the error check reports the
// unrecoverable error once and the reset fails.
TEST_F(Dhi4PreInitTest, UnrecoverableErrorStopsTheResetAfterThirtySeconds) {
    Dhi4Config config;
    config.if_type = 0;
    AttachModel(config);
    Prepare(Options("", 0));
    ASSERT_TRUE(PreInitialize(0).ok);
    PortObject* p = &scratch()->common;
    // The scratch port has not gone through construction in this test, so the event callback is
    // installed by hand; without it the unrecoverable error could not be observed.
    p->ops.UpperEventCallback = RecordUpperEvent;
    model().raise_unrecoverable_error();
    // Read after the error is raised and before the reset, so that it is the stage the port is
    // stuck at. The low 16 bits are what the event carries, shifted left by 8, in its data.
    const ULONG stage = model().state().semaphore & 0xFFFF;
    sim::Nanoseconds before = host.now();
    EXPECT_FALSE(Dhi4AbResetPort(p, nullptr));
    EXPECT_GE(host.now() - before, 30 * sim::kSecond);
    EXPECT_TRUE(CommonRing().contains(
        "Dhi4AbResetPort: Port failed to reach POST_STAGE_ARMFW_READY: Stage: "));
    EXPECT_EQ(p->errorAttention, 1);
    // The size check matters as much as the contents: the error is reported a single time although
    // the reset waits for 30 seconds, and errorAttention stays at 1 afterwards.
    ASSERT_EQ(upperEvents.size(), 1u);
    EXPECT_EQ(upperEvents[0].code, 246);
    EXPECT_EQ(upperEvents[0].data, stage << 8);
}

TEST_F(Dhi4PortStatusTest, ResetInhibitSucceedsWithoutTouchingTheAdapter) {
    PortObject* p = &scratch()->common;
    p->resetInhibit = 1;
    // Pre-initialisation in SetUp has already issued commands, so the counter is compared with its
    // value here rather than with zero.
    uint64_t before = model().state().stats.bmbx_commands;
    EXPECT_TRUE(Dhi4AbResetPort(p, nullptr));
    EXPECT_EQ(model().state().stats.bmbx_commands, before);
}

// ---- construction ----

class Dhi4ConstructTest : public Dhi4PortTest {};

TEST_F(Dhi4ConstructTest, ConstructorCompletesPhaseOne) {
    AttachModel();
    Prepare();
    ASSERT_EQ(Construct(), 0);
    PortObject* p = port();
    ASSERT_NE(p, nullptr);
    Dhi4PortObject* p4 = port4();
    EXPECT_EQ(p->dhiLevel, DHI_LEVEL_4);
    EXPECT_EQ(p->ops.AllocateAdapter != nullptr, true);
    // The table entries are checked for presence only. These are calls that code outside the port
    // object makes through ops without a further look, so a constructor that leaves one null would
    // show up here first.
    const void* entries[] = {(void*)p->ops.AllocateVFI,        (void*)p->ops.FreeVFI,
                             (void*)p->ops.AllocateVPI,        (void*)p->ops.FreeVPI,
                             (void*)p->ops.AllocateRPI,        (void*)p->ops.FreeRPI,
                             (void*)p->ops.AllocateXRI,        (void*)p->ops.FreeXRI,
                             (void*)p->ops.UpperEventCallback, (void*)p->ops.IssueMbCommand,
                             (void*)p->ops.IssueQZMbCommand,   (void*)p->ops.PortOffLine,
                             (void*)p->ops.PortOnLine,         (void*)p->ops.PortShutdown,
                             (void*)p->ops.EventHandler,       (void*)p->ops.PortTimer};
    for (const void* e : entries)
        EXPECT_NE(e, nullptr);
    EXPECT_EQ(p->ringCount, 4);  // four ring objects
    for (UCHAR r = 0; r < 4; ++r) {
        ASSERT_NE(p->rings[r], nullptr);
        EXPECT_EQ(p->ringTypes[r], r);
    }
    // readNvWords holds the READ_NV names as four ULONGs: words 0 and 1 are the WWPN, words 2 and
    // 3 the WWNN, both in wire order.
    EXPECT_EQ(Bytes(&p->readNvWords[0]), model().config().wwpn);
    EXPECT_EQ(Bytes(&p->readNvWords[2]), model().config().wwnn);
    // The string is built from 16 bytes and then read through c_str(), which bounds the read to
    // the field and still stops at the first NUL. The expected name has 15 characters, so it just
    // fits with its terminator.
    EXPECT_STREQ(std::string(p->firmwareName, 16).c_str(), "DHI4 12.0.193.1");
    EXPECT_EQ(p->familyMask, 0x9000);
    EXPECT_EQ(p4->barCount, 2);
    EXPECT_EQ(p4->linkNumber, 0);
    EXPECT_TRUE(InUncached(p4->bootstrapMailbox, 272));  // the MQE and the MCQE
    // The fixture's uncached memory lies above 4 GiB, so a physical address that lost its upper 32
    // bits on the way to the adapter would make the bring-up commands go wrong.
    EXPECT_GT(uncachedPhysical(), 0xFFFFFFFFull);
    EXPECT_EQ(p->redirectionEnabled, 1);
    EXPECT_EQ(FreeQzContexts(), 2);  // two per port
    // All contexts are free again once construction ends: every command of phase one gives back
    // what it took, on the success path as well as on the failure paths tested below.
    EXPECT_EQ(FreeMbxContexts(), p->mbxTotalCount);
    for (const Dhi4LargeElsBuffer& els : p4->largeEls)
        EXPECT_EQ(els.state, DHI4_LARGE_ELS_FREE);
    EXPECT_TRUE(upperEvents.empty());
    // NPIV and external DIF are on by default; the model grants both.
    EXPECT_EQ(model().state().features_requested, 0x4112u | 0x4u);  // NPIV, ExternalDIF
    EXPECT_EQ(p->npivGranted, 1);
    EXPECT_TRUE(InUncached(p->fcDmaArea, 1119952));  // 257 discovery areas with EnableNPIV
    EXPECT_NE(model().state().host_data.find("Windows FC v"), std::string::npos);
}

// Parameter strings separate their entries with ';'.
struct TargetModeCase {
    const char* name;
    const char* parameters;
    uint8_t ifType;
    bool nvmeConfigured;
    // 32 is what the adapter reports in the initiator cases; in target mode the port overwrites
    // its copy with 1.
    USHORT eqCount;  // as the port keeps READ_CONFIG's
    ULONG mapLimit;
};

class Dhi4TargetModeTest : public Dhi4PortTest,
                           public ::testing::WithParamInterface<TargetModeCase> {};

TEST_P(Dhi4TargetModeTest, TargetModeTakesOneEqKeepsNvmeOffAndMapsFullContexts) {
    const TargetModeCase& c = GetParam();
    Dhi4Config config;
    config.if_type = c.ifType;
    AttachModel(config);
    Prepare(Options(c.parameters, c.ifType));
    ASSERT_EQ(Construct(), 0);
    // The accessor reads the port's stored copy of READ_CONFIG, not the adapter, which is why the
    // target-mode override is visible through it.
    EXPECT_EQ(Dhi4AbGetReadConfigU16(port(), DHI4_RC_EQ_COUNT), c.eqCount);
    // EnableNVME=1 is given in all three cases, yet only the type 2 initiator ends up configured.
    // Target mode and interface type 0 each veto it on their own.
    EXPECT_EQ(Dhi4AbIsNvmeConfigured(port()), c.nvmeConfigured);
    EXPECT_EQ(port()->ring0MapLimit, c.mapLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Dhi4TargetModeTest,
    ::testing::Values(TargetModeCase{"TargetWithNvme", "TargetOption=1;EnableNVME=1", 2, false, 1,
                                     DHI_MAP_LIMIT_TARGET_MODE},
                      TargetModeCase{"InitiatorWithNvme", "EnableNVME=1", 2, true, 32, 0},
                      TargetModeCase{"IfType0WithNvme", "EnableNVME=1", 0, false, 32, 0}),
    [](const ::testing::TestParamInfo<TargetModeCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(Dhi4ConstructTest, LinkSpeedAboveTheAdaptersRevertsToAutomatic) {
    Dhi4Config config;
    config.link_capabilities = 0x0380;  // up to bit 9: 16 Gb/s
    AttachModel(config);
    // DriverTraceMask 15 queues every event code, so that the ring shows it.
    Prepare(Options("LinkSpeed=32;DriverTraceMask=15"));
    // Confirms that the parameter string was parsed before the test relies on it. Without the mask
    // the event might not be queued and the search below would fail for a misleading reason.
    ASSERT_EQ(adapter()->DriverTraceMask, 15u);
    ASSERT_EQ(Construct(), 0);
    // 0 is automatic. The requested 32 exceeds the 16 derived from capability bit 9, so the
    // request is dropped altogether rather than lowered to 16.
    EXPECT_EQ(port()->linkSpeed, 0);
    bool logged = false;
    // The whole ring is searched because the mask queues other events too, so the entry's position
    // is not fixed. Only the low 16 bits of messageId are the event number; the first argument is
    // the speed that was asked for.
    for (const CrvEventLogEntry& e : adapter()->eventRing) {
        logged = logged || ((e.messageId & 0xFFFF) == 1302 && e.arguments[0] == 32);
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(port4()->supportedLinkSpeed, 16);
    ASSERT_EQ(upperEvents.size(), 1u);
    EXPECT_EQ(upperEvents[0].code, DHI_EVENT_LINK_SPEED_ABOVE_MAXIMUM);
    EXPECT_EQ(upperEvents[0].data, 32u << 8);
}

// Same capability word and same LinkSpeed as the previous test, but the adapter reports a
// configured speed of its own. The parameter then stays at 32 and no event is raised, even though
// 32 is above what the capabilities allow.
TEST_F(Dhi4ConstructTest, ConfiguredLinkSpeedSkipsTheSpeedCheck) {
    Dhi4Config config;
    config.link_capabilities = 0x0380;
    config.configured_link_speed = 8;
    AttachModel(config);
    Prepare(Options("LinkSpeed=32"));
    ASSERT_EQ(Construct(), 0);
    EXPECT_EQ(port()->linkSpeed, 32);
    EXPECT_TRUE(upperEvents.empty());
}

TEST_F(Dhi4ConstructTest, MissingBarsFailConstruction) {
    AttachModel();
    Prepare();
    // Removed after Prepare has filled the resources, so that construction is the first code to
    // see the missing mapping. The failed constructor must leave no port behind.
    resources().barBases[0] = nullptr;
    EXPECT_EQ(Construct(), DHI_STATUS_NO_RESOURCES);
    EXPECT_EQ(port(), nullptr);
}

// A second initialisation of a live port must find its earlier memory and use it again. The
// pointers are compared before and after because a fresh allocation on every reset would drain the
// uncached pool, which the exhaustion tests show to be fatal.
TEST_F(Dhi4ConstructTest, ReinitializationReusesBlocksAndReturnsContexts) {
    AttachModel();
    Prepare();
    ASSERT_EQ(Construct(), 0);
    Dhi4PortObject* p4 = port4();
    PVOID bootstrap = p4->bootstrapMailbox;
    PVOID dump = p4->dumpBuffer;
    PVOID area = port()->fcDmaArea;
    ASSERT_TRUE(Dhi4AbInitializeAdapter(port()));
    EXPECT_EQ(p4->bootstrapMailbox, bootstrap);
    EXPECT_EQ(p4->dumpBuffer, dump);
    EXPECT_EQ(port()->fcDmaArea, area);
    EXPECT_EQ(FreeQzContexts(), DHI4_QZ_CONTEXTS);
    EXPECT_EQ(FreeMbxContexts(), port()->mbxTotalCount);
}

// Step 2 with the QZ pool empty: the MbxContext already taken goes back, the status is kept.
TEST_F(Dhi4ConstructTest, EmptyQzPoolFailsInitializationAndReturnsTheMbxContext) {
    AttachModel();
    Prepare();
    ASSERT_EQ(Construct(), 0);
    // Takes every QZ context the port owns, so that the next initialisation finds an MbxContext
    // but no QZ context to go with it.
    QZMbxContext* taken[DHI4_QZ_CONTEXTS] = {};
    for (QZMbxContext*& qz : taken)
        ASSERT_EQ(Dhi4AbAllocQZMbxContext(port(), &qz), 0);
    uint64_t before = model().state().stats.bmbx_commands;
    EXPECT_FALSE(Dhi4AbInitializeAdapter(port()));
    EXPECT_EQ(port()->lastStatus, DHI_STATUS_NO_RESOURCES);
    EXPECT_EQ(FreeMbxContexts(), port()->mbxTotalCount);
    // Sampled after construction, so equality means the failed run gave up before it sent anything
    // to the adapter.
    EXPECT_EQ(model().state().stats.bmbx_commands, before);
    for (QZMbxContext* qz : taken)
        Dhi4AbFreeQZMbxContext(port(), qz);
}

TEST_F(Dhi4ConstructTest, MdsdGrantSetsTheModeByte) {
    Dhi4Config config;
    // Two separate conditions: mdsd is the capability the adapter reports, set_feature_mdsd is its
    // consent when the driver asks for the feature. Together with EnableMDSD=1 they lead to the
    // mode byte.
    config.mdsd = true;
    config.set_feature_mdsd = true;
    AttachModel(config);
    Prepare(Options("EnableMDSD=1"));
    ASSERT_EQ(Construct(), 0);
    EXPECT_EQ(port4()->modeByte, DHI4_MODE_MDSD);
    EXPECT_EQ(model().state().mdsd_parameter, 6u);
    // Mode byte, then the two conditions: the EnableMDSD parameter and the capability bit.
    EXPECT_TRUE(CommonRing().contains("Dhi4AbInitializeAdapter: MDSD State 80 (1 1)..."));
}

// The authentication object is read once, at the port's own PCI function's offset, and only
// for functions 0 to 3.
struct AuthCase {
    const char* name;
    ULONG slot;  // bits 5-7: the PCI function
    // False means that the command is not issued at all; the offset is then unused.
    bool read;
    // The function number times 8,192. For slot 0x40, 0x40 >> 5 is function 2, and 2 x 8,192 =
    // 16,384.
    ULONG offset;
};

class Dhi4AuthObjectTest : public Dhi4PortTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(Dhi4AuthObjectTest, OneReadAtTheFunctionsOffset) {
    Dhi4Config config;
    // Four areas of 8,192 bytes, one for each of functions 0 to 3, so the highest offset used,
    // 24,576, still has a full area behind it.
    config.objects["/driver/auth.cfg"] = std::vector<uint8_t>(4 * 8192, 0x61);
    AttachModel(config);
    Prepare(Options("EnableAUTH=1"));
    // Must be set between Prepare, which provides the adapter extension, and Construct, which
    // derives the function number from it.
    adapter()->pciSlotNumber = GetParam().slot;
    ASSERT_EQ(Construct(), 0);
    // The model files request payloads under their command word, so a missing entry means that
    // bring-up never sent the command.
    const auto& last = model().state().last_subsystem;
    auto it = last.find(DHI4_SUB_READ_OBJECT);
    ASSERT_EQ(it != last.end(), GetParam().read);
    // Expected for function 5 too: the buffer is allocated because EnableAUTH is on, whether or
    // not the read follows. A non-null buffer therefore does not tell that it was filled.
    EXPECT_NE(port4()->authBuffer, nullptr);
    if (GetParam().read) {
        const std::vector<uint8_t>& p = it->second;
        ASSERT_GE(p.size(), 144u);
        // Bytes 20 to 23 hold the read offset, low byte first. The cast keeps the shift of the top
        // byte out of the sign bit. The object name follows at byte 24 and is exactly 16
        // characters long, so it is compared by length.
        EXPECT_EQ(p[20] | p[21] << 8 | p[22] << 16 | uint32_t(p[23]) << 24, GetParam().offset);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 24), 16),
                  "/driver/auth.cfg");
    }
}

INSTANTIATE_TEST_SUITE_P(Functions, Dhi4AuthObjectTest,
                         ::testing::Values(AuthCase{"Function0", 0x00, true, 0},
                                           AuthCase{"Function2", 0x40, true, 16384},
                                           AuthCase{"Function3", 0x60, true, 24576},
                                           AuthCase{"Function5", 0xA0, false, 0}),
                         [](const ::testing::TestParamInfo<AuthCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Dhi4ConstructTest, ExhaustedUncachedMemoryIsFatalWithNoResourcesStatus) {
    AttachModel();
    Prepare();
    ASSERT_EQ(Construct(), 0);
    // Re-initialisation finds the FC port layer's area gone and no memory left for it.
    port()->fcDmaArea = nullptr;
    // Blocks of 64 KiB are taken until the pool refuses one. The FC port layer's area needs over a
    // million bytes, so after that it cannot fit, and the smaller remainder does no harm to this
    // test.
    DhiResourceRequest request{};
    request.size = 64 * 1024;
    while (DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request))
        request.size = 64 * 1024;
    EXPECT_FALSE(Dhi4AbInitializeAdapter(port()));
    EXPECT_EQ(port()->lastStatus, DHI_STATUS_NO_RESOURCES);
    EXPECT_EQ(FreeQzContexts(), DHI4_QZ_CONTEXTS);
    EXPECT_EQ(FreeMbxContexts(), port()->mbxTotalCount);
}

TEST_F(Dhi4ConstructTest, HeaderTemplateAllocationFailureIsFatalWithNoResourcesStatus) {
    Dhi4Config config;
    config.fcoe = true;
    AttachModel(config);
    Prepare();
    ASSERT_EQ(Construct(), 0);
    // The templates exist only because the configuration is FCoE. The check makes sure that the
    // first pass allocated them, so that clearing the pointer below really forces a new
    // allocation.
    ASSERT_NE(port4()->hdrTemplates, nullptr);
    // Re-initialisation finds the templates gone and no uncached memory left for new ones.
    port4()->hdrTemplates = nullptr;
    DhiResourceRequest request{};
    request.size = 64 * 1024;
    while (DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request))
        request.size = 64 * 1024;
    // The first loop can leave almost 64 KiB, and templates for 512 RPIs need only 64 x 512 = 32
    // KiB. A second loop with 4 KiB blocks takes what is left, so that the template allocation
    // cannot succeed.
    request.size = 4 * 1024;
    while (DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request))
        request.size = 4 * 1024;
    EXPECT_FALSE(Dhi4AbInitializeAdapter(port()));
    // The message ties the failure to the template step; the status alone is shared with other
    // allocation failures. The FC area is left in place here, so its step reuses the old block and
    // does not fail first.
    EXPECT_TRUE(
        CommonRing().contains("Dhi4AbInitializeAdapter:  Header template allocation failed..."));
    EXPECT_EQ(port()->lastStatus, DHI_STATUS_NO_RESOURCES);
    EXPECT_EQ(FreeQzContexts(), DHI4_QZ_CONTEXTS);
    EXPECT_EQ(FreeMbxContexts(), port()->mbxTotalCount);
}

// The RPI count is capped at 1,024 before the templates are sized, so that the largest
// POST_HDR_TEMPLATES (16 pages, 148 bytes) stays embedded in the MQE.
TEST_F(Dhi4ConstructTest, LargestRpiCountPostsSixteenTemplatePagesInTheMqe) {
    Dhi4Config config;
    config.fcoe = true;
    // Well above the cap. 1,024 RPIs x 64 bytes are 65,536 bytes, or 16 pages of 4,096; uncapped,
    // 4,000 RPIs would need 63 pages and a far longer request.
    config.rpi_count = 4000;
    AttachModel(config);
    Prepare();
    ASSERT_EQ(Construct(), 0);
    const std::vector<uint8_t>& t = model().state().last_subsystem.at(DHI4_SUB_POST_HDR_TEMPLATES);
    // 20 bytes precede the page list, whose entries take 8 bytes each: 20 + 8 x 16 = 148. The page
    // count itself sits in bytes 18 and 19.
    ASSERT_EQ(t.size(), 20u + 8 * 16);
    EXPECT_EQ(t[18] | t[19] << 8, 16);
    EXPECT_EQ(port4()->hdrTemplatesBytes, 64u * 1024);
}

// The request-length word and the payload length (the MQE's) of every subsystem command the
// bring-up issues, as the command table gives them; the adapter keeps each request as it came.
struct CommandLength {
    // The opcode is the low byte and the subsystem the high byte, the order in which they open the
    // payload.
    USHORT word;
    // For READ_OBJECT, SET_HOST_DATA and GET_PORT_NAME this is 16 less than the payload length,
    // since the 16-byte header is not counted. For the other commands in the table the two are
    // equal, so one cannot be derived from the other by a common rule.
    ULONG requestLength;
    ULONG payloadLength;
    ULONG version;
};

class Dhi4CommandLengthTest : public Dhi4PortTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Dhi4CommandLengthTest, SubsystemCommandsCarryTheTablesLengths) {
    const bool fcoe = GetParam();
    Dhi4Config config;
    config.fcoe = fcoe;
    config.mdsd = true;
    config.set_feature_mdsd = true;
    config.objects["/driver/auth.cfg"] = std::vector<uint8_t>(8192, 0x61);
    AttachModel(config);
    Prepare(Options("EnableMDSD=1;EnableAUTH=1"));
    ASSERT_EQ(Construct(), 0);

    // COMMON_SET_HOST_DATA: data length = (prefix + 4 + version text) with the low two bits
    // cleared; request length = data length + 8; payload length = request length + 16.
    const ULONG prefix = fcoe ? 14 : 12;  // "Windows FCoE v" / "Windows FC v"
    // Adding 4 before clearing the low two bits gives a multiple of four that is always greater
    // than the text length, so a terminating NUL has room. A text of 22 characters gives 26, cut
    // to 24; one of 24 gives 28.
    const ULONG data = (prefix + 4 + ULONG(std::strlen(CRV_DRIVER_VERSION_TEXT))) & ~3u;
    // POST_HDR_TEMPLATES: max(64 x 512 RPIs, 4,096) bytes in 4,096-byte pages: 8 pages.
    const ULONG templates = 20 + 8 * 8;
    // GET_PORT_NAME is the one command whose form depends on the port: version 0 with no data on
    // FCoE, version 1 with 4 bytes on FC. The feature and object commands appear because the
    // parameters above switch them on.
    std::vector<CommandLength> expected = {
        {DHI4_SUB_SOFT_RESET, 16, 16, 0},
        {DHI4_SUB_GET_DHI4_PARAMETERS, 100, 100, 0},
        {DHI4_SUB_QUERY_FW_CONFIG, 156, 156, 0},
        {DHI4_SUB_SET_FEATURE, 32, 32, 0},
        {DHI4_SUB_READ_OBJECT, 128, 144, 0},
        {DHI4_SUB_SET_HOST_DATA, data + 8, data + 24, 0},
        fcoe ? CommandLength{DHI4_SUB_GET_PORT_NAME, 0, 16, 0}
             : CommandLength{DHI4_SUB_GET_PORT_NAME, 4, 20, 1},
    };
    // Only an FCoE port posts header templates; on FC the command is never sent and would have no
    // entry to find.
    if (fcoe)
        expected.push_back({DHI4_SUB_POST_HDR_TEMPLATES, templates, templates, 0});
    const auto& last = model().state().last_subsystem;
    for (const CommandLength& c : expected) {
        SCOPED_TRACE(std::to_string(c.word));
        auto it = last.find(c.word);
        ASSERT_NE(it, last.end());
        const std::vector<uint8_t>& p = it->second;
        EXPECT_EQ(p.size(), c.payloadLength);
        ASSERT_GE(p.size(), 16u);
        EXPECT_EQ(p[0] | p[1] << 8, c.word);  // opcode, then subsystem
        EXPECT_EQ(p[8] | p[9] << 8 | p[10] << 16 | uint32_t(p[11]) << 24, c.requestLength);
        EXPECT_EQ(p[12], c.version);
    }
    const std::vector<uint8_t>& host = last.at(DHI4_SUB_SET_HOST_DATA);
    EXPECT_EQ(host[16], 2);  // driver version
    EXPECT_EQ(host[20] | host[21] << 8, data);
    // Read as a C string, so the terminator inside the padded data ends it. The data begins at
    // byte 24, after the 16-byte header and 8 bytes that include the version and the length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host.data() + 24)),
              std::string(fcoe ? "Windows FCoE v" : "Windows FC v") + CRV_DRIVER_VERSION_TEXT);
    EXPECT_EQ(port()->fcoe, fcoe ? 1 : 0);
    EXPECT_EQ(port()->familyMask, fcoe ? 0x5000 : 0x9000);
    if (fcoe) {
        const std::vector<uint8_t>& t = last.at(DHI4_SUB_POST_HDR_TEMPLATES);
        EXPECT_EQ(t[18] | t[19] << 8, 8);  // page count
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, Dhi4CommandLengthTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Fcoe" : "Fc";
                         });

// ---- every initialisation command failed in turn ----

struct StepFault {
    // One command to fail and what construction should make of it. Fatal and event are
    // independent: SoftReset and RequestFeatures stop the bring-up without an upper event, and no
    // tolerated step raises one.
    const char* name;
    bool subsystem;
    // A full opcode and subsystem word when subsystem is true, otherwise a mailbox opcode, which
    // is cut to 8 bits when the fault is planted.
    uint16_t command;
    bool fatal;
    int event;                    // upper-event code of a fatal step, or -1
    bool fcoe;                    // the step runs on FCoE ports only
    const char* parameters = "";  // what makes the step run
};

class Dhi4InitFaultTest : public Dhi4PortTest, public ::testing::WithParamInterface<StepFault> {};

TEST_P(Dhi4InitFaultTest, FailedStepIsFatalOrToleratedAndContextsComeBack) {
    const StepFault& f = GetParam();
    Dhi4Config config;
    config.fcoe = f.fcoe;
    // The model is given vendor data, feature grants and the authentication object for all cases,
    // so that a step fails only because of the planted fault and not for want of data.
    config.vendor_data.assign(32, 0x5A);
    config.set_feature_uer = true;
    config.mdsd = true;
    config.set_feature_mdsd = true;
    config.objects["/driver/auth.cfg"] = std::vector<uint8_t>(8192, 0x61);
    AttachModel(config);
    Prepare(Options(f.parameters));
    // Small enough for the 8-bit subsystem status as well as the 16-bit mailbox status. The upper
    // event carries it shifted left by 8, so 3 arrives as 0x300.
    constexpr uint16_t kStatus = 0x0003;
    if (f.subsystem) {
        model().faults().fail_subsystem(f.command, uint8_t(kStatus));
    } else {
        model().faults().fail_mailbox(uint8_t(f.command), kStatus);
    }
    NTSTATUS status = Construct();
    if (f.fatal) {
        // The constructor reports the same status for every fatal step; which command failed shows
        // only in the upper event, where there is one.
        EXPECT_EQ(status, DHI_STATUS_NO_RESOURCES);
        EXPECT_EQ(port(), nullptr);
    } else {
        EXPECT_EQ(status, 0);
        EXPECT_NE(port(), nullptr);
    }
    if (f.event >= 0) {
        ASSERT_EQ(upperEvents.size(), 1u);
        EXPECT_EQ(upperEvents[0].severity, DHI_EVENT_SEVERITY_ERROR);
        EXPECT_EQ(upperEvents[0].code, f.event);
        EXPECT_EQ(upperEvents[0].data, ULONG(kStatus) << 8);
    } else {
        EXPECT_TRUE(upperEvents.empty());
    }
    // A fault leaves the list when a command meets it. Without this check a tolerated step that no
    // longer ran would pass, because success and the absence of events are all that is expected of
    // it.
    EXPECT_TRUE(model().faults().mailbox.empty()) << "the step was never issued";
    EXPECT_EQ(FreeQzContexts(), DHI4_QZ_CONTEXTS);
    // Goes through port4() because port() is null after a fatal step, while the context counts
    // must be checked on that path too.
    EXPECT_EQ(FreeMbxContexts(), port4()->common.mbxTotalCount);
}

// Cases that need a parameter to run carry it with them: without EnableMDSD=1 or EnableAUTH=1 the
// command would not be issued and the fault would stay unused. PostHdrTemplates asks for an FCoE
// port for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Steps, Dhi4InitFaultTest,
    ::testing::Values(
        StepFault{"SoftReset", true, DHI4_SUB_SOFT_RESET, true, -1, false},
        StepFault{"ReadNv", false, DHI4_MBX_READ_NV, true, DHI4_EVENT_READ_NV_FAILED, false},
        StepFault{"VendorData", false, DHI4_MBX_READ_VENDOR_DATA, false, -1, false},
        StepFault{"ReadRev", false, DHI4_MBX_READ_REV, true, DHI4_EVENT_READ_REV_FAILED, false},
        StepFault{"DumpRegions", false, DHI4_MBX_DUMP, false, -1, false},
        StepFault{"GetParameters", true, DHI4_SUB_GET_DHI4_PARAMETERS, false, -1, false},
        StepFault{"QueryFwConfig", true, DHI4_SUB_QUERY_FW_CONFIG, false, -1, false},
        StepFault{"SetFeatureMdsd", true, DHI4_SUB_SET_FEATURE, false, -1, false, "EnableMDSD=1"},
        StepFault{"ReadAuthObject", true, DHI4_SUB_READ_OBJECT, false, -1, false, "EnableAUTH=1"},
        StepFault{"SetHostData", true, DHI4_SUB_SET_HOST_DATA, false, -1, false},
        StepFault{"RequestFeatures", false, DHI4_MBX_REQUEST_FEATURES, true, -1, false},
        StepFault{"ReadConfig", false, DHI4_MBX_READ_CONFIG, true, DHI4_EVENT_READ_CONFIG_FAILED,
                  false},
        StepFault{"GetPortName", true, DHI4_SUB_GET_PORT_NAME, false, -1, false},
        StepFault{"PostHdrTemplates", true, DHI4_SUB_POST_HDR_TEMPLATES, true,
                  DHI4_EVENT_POST_HDR_TEMPLATES_FAILED, true}),
    [](const ::testing::TestParamInfo<StepFault>& info) { return std::string(info.param.name); });

// The parameter is true when the adapter refuses the feature and false when it grants it.
class Dhi4UerTest : public Dhi4PortTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Dhi4UerTest, UerRefusalIsToleratedAndGrantSetsItsLimits) {
    bool fail = GetParam();
    Dhi4Config config;
    config.if_type = 0;
    config.set_feature_uer = true;
    AttachModel(config);
    Prepare(Options("", 0));
    ASSERT_TRUE(PreInitialize(0).ok);  // find-adapter's pass first, as on a real start
    // Planted after pre-initialisation, so that the refusal falls into construction, where the
    // feature is requested.
    if (fail)
        model().faults().fail_subsystem(DHI4_SUB_SET_FEATURE, 2);
    ASSERT_EQ(Construct(), 0);
    EXPECT_EQ(port4()->uerSupported, fail ? 0 : 1);
    // The two limits, in seconds, come from the adapter's grant. After a refusal they stay 0, so
    // code that uses them has to look at uerSupported first.
    EXPECT_EQ(port4()->ue2ReadyPollSeconds, fail ? 0 : 30);
    EXPECT_EQ(port4()->ue2SoftResetSeconds, fail ? 0 : 10);
    EXPECT_EQ(port4()->barCount, 3);
    EXPECT_EQ(port4()->firmwareInitialized, 1);
    EXPECT_EQ(port()->temperatureKind, DHI_TEMPERATURE_NOT_AVAILABLE);
}

INSTANTIATE_TEST_SUITE_P(IfType0, Dhi4UerTest, ::testing::Values(false, true));

// ---- parsers and derived settings on fixture data ----

class Dhi4ParserTest : public Dhi4PortTest {
  protected:
    // No model is attached: the functions under test work on memory alone. Clearing the whole port
    // object means that a field still at 0 was not written by the parser. The context and the
    // callback must be set after the memset, which would wipe them.
    void SetUp() override {
        Dhi4PortTest::SetUp();
        std::memset(scratch(), 0, sizeof(Dhi4PortObject));
        scratch()->common.upperContext = adapter();
        scratch()->common.ops.UpperEventCallback = RecordUpperEvent;
    }
    PortObject* p() { return &scratch()->common; }
};

// A VPD image: identifier string, read-only tag with Keywords, end tag.
std::vector<uint8_t> VpdImage(const std::vector<std::pair<std::string, std::string>>& keywords) {
    // Tag 0x82 with a 16-bit length of 5, low byte first, then the text. The parser has to step
    // over this block by its length to reach the read-only tag 0x90 behind it.
    std::vector<uint8_t> v = {0x82, 5, 0, 'C', 'a', 'r', 'd', '1'};
    std::vector<uint8_t> body;
    for (const auto& [key, value] : keywords) {
        body.push_back(uint8_t(key[0]));
        body.push_back(uint8_t(key[1]));
        // The length is one byte, so a value can have at most 255 characters; a longer one would
        // give a malformed image.
        body.push_back(uint8_t(value.size()));
        body.insert(body.end(), value.begin(), value.end());
    }
    v.push_back(0x90);
    // The size of all keywords together, low byte first. It can only be written once the body is
    // complete, hence the separate vector.
    v.push_back(uint8_t(body.size()));
    v.push_back(uint8_t(body.size() >> 8));
    v.insert(v.end(), body.begin(), body.end());
    v.push_back(0x78);
    return v;
}

TEST_F(Dhi4ParserTest, VpdKeywordsFillTheirFields) {
    // V3 is empty and leaves its present flag at 0. XX has no field and is passed over. V4 stands
    // after both, so finding it proves that the walk carries on past each of them.
    std::vector<uint8_t> image = VpdImage({{"PN", "P-100"},
                                           {"SN", "SER123"},
                                           {"V1", "Dual port 32G adapter"},
                                           {"V2", "CV-3202"},
                                           {"V3", ""},
                                           {"XX", "ignored"},
                                           {"V4", "extra"}});
    std::memcpy(p()->vpdImage, image.data(), image.size());
    p()->vpdPresent = 1;
    Dhi4AbOutputAdapterType(p());
    EXPECT_EQ(p()->vpdSnPresent, 1);
    EXPECT_STREQ(p()->vpdSerialNumber, "SER123");
    EXPECT_EQ(p()->vpdV1Present, 1);
    EXPECT_STREQ(p()->vpdModelDescription, "Dual port 32G adapter");
    EXPECT_EQ(p()->vpdV2Present, 1);
    EXPECT_STREQ(p()->vpdModelName, "CV-3202");
    EXPECT_EQ(p()->vpdV3Present, 0);
    EXPECT_EQ(p()->vpdV4Present, 1);
    EXPECT_STREQ(p()->vpdV4, "extra");
}

TEST_F(Dhi4ParserTest, VpdValuesAreCutToTheirFieldAndToTheImage) {
    std::string longName(200, 'N');  // V2 holds 80
    std::vector<uint8_t> image = VpdImage({{"V2", longName}, {"SN", ""}});
    std::memcpy(p()->vpdImage, image.data(), image.size());
    p()->vpdPresent = 1;
    Dhi4AbOutputAdapterType(p());
    // All 80 bytes are 'N', so a value of that length or more fills the field without a
    // terminator; readers must bound their access by the field size.
    EXPECT_EQ(std::string(p()->vpdModelName, DHI_VPD_V2_SIZE), std::string(DHI_VPD_V2_SIZE, 'N'));
    // SN comes after the cut value, so the walk must advance by the stated 200 bytes and not by
    // the 80 copied. Unlike V3, an empty SN still sets its present flag.
    EXPECT_EQ(p()->vpdSnPresent, 1);
    EXPECT_EQ(p()->vpdSerialNumber[0], 0);

    // A keyword whose value runs past byte 1,023: copied only up to the end of the image.
    std::memset(p()->vpdImage, 0, DHI_VPD_IMAGE_SIZE);
    // Filled with a non-zero pattern so that the zeros expected after the value can only have been
    // written by the parser.
    std::memset(p()->vpdSerialNumber, 0x55, DHI_VPD_SN_SIZE);
    uint8_t* v = p()->vpdImage;
    v[0] = 0x90;
    // The tag claims 65,535 bytes, far more than the image holds, so the tag length never stops
    // the walk and only the image bound can.
    sim::put_le16(v, 1, 0xFFFF);
    for (size_t k = 0; k < 4; ++k) {  // four filler keywords of 254 bytes: bytes 3 to 1,018
        v[3 + 254 * k] = 'X';
        v[4 + 254 * k] = 'X';
        v[5 + 254 * k] = 251;
    }
    // The fillers end at 3 + 4 x 254 = 1,019, which is also 1,024 - 5. Key and length take bytes
    // 1,019 to 1,021, leaving two bytes of image for a value that claims 60.
    const size_t at = DHI_VPD_IMAGE_SIZE - 5;
    v[at] = 'S';
    v[at + 1] = 'N';
    v[at + 2] = 60;
    v[at + 3] = 'A';
    v[at + 4] = 'B';
    uint8_t after = p()->vpdV3Present;  // the byte beside the image must stay as it was
    Dhi4AbOutputAdapterType(p());
    EXPECT_EQ(p()->vpdSnPresent, 1);
    // Two bytes copied and the other 62 of the field zeroed, not left at 0x55.
    EXPECT_EQ(std::string(p()->vpdSerialNumber, DHI_VPD_SN_SIZE),
              std::string("AB") + std::string(62, '\0'));
    EXPECT_EQ(p()->vpdV3Present, after);
}

TEST_F(Dhi4ParserTest, AbsentVpdLeavesTheFieldsAlone) {
    // The image itself is well formed, so the flag alone decides that nothing is parsed.
    p()->vpdPresent = 0;
    std::vector<uint8_t> image = VpdImage({{"SN", "X"}});
    std::memcpy(p()->vpdImage, image.data(), image.size());
    Dhi4AbOutputAdapterType(p());
    EXPECT_EQ(p()->vpdSnPresent, 0);
}

// Region 23 with the signature and the given records, in 1,024 bytes.
std::vector<uint8_t> Region23(const std::vector<std::vector<uint8_t>>& records) {
    // The signature takes bytes 0 to 3, bytes 4 to 7 stay zero and the records start at byte 8,
    // one directly after the other. 0xFF in place of a record type ends the list.
    std::vector<uint8_t> r(1024, 0);
    std::memcpy(r.data(), "RG23", 4);
    size_t at = 8;
    for (const auto& rec : records) {
        std::memcpy(r.data() + at, rec.data(), rec.size());
        at += rec.size();
    }
    r[at] = 0xFF;
    return r;
}

// Byte 1 counts the words after the first, so 2 stands for 12 bytes in all. The flag is in byte 3,
// the FC map in bytes 4 to 6 and the VLAN in bytes 8 and 9, low byte first.
std::vector<uint8_t> RecordA0(uint16_t vlan, bool valid, std::array<uint8_t, 3> fcMap) {
    std::vector<uint8_t> rec(12, 0);
    rec[0] = 0xA0;
    rec[1] = 2;  // (2 + 1) words
    rec[3] = valid ? 1 : 0;
    rec[4] = fcMap[0];
    rec[5] = fcMap[1];
    rec[6] = fcMap[2];
    sim::put_le16(rec.data(), 8, vlan);
    return rec;
}

// 0xA1 with sixteen entries; Valid lists the entries whose flag bit 0 is set.
std::vector<uint8_t> RecordA1(const std::vector<int>& valid) {
    // 4 + 16 x 20 = 324 bytes, or 81 words, so the length byte becomes 80.
    std::vector<uint8_t> rec(4 + 16 * 20, 0);
    rec[0] = 0xA1;
    rec[1] = uint8_t(rec.size() / 4 - 1);
    for (int e = 0; e < 16; ++e) {
        uint8_t* entry = rec.data() + 4 + 20 * e;
        bool on = std::find(valid.begin(), valid.end(), e) != valid.end();
        // Bit 1 is set in every entry, so a parser that takes any non-zero flag word for valid
        // would pick entry 0. Only bit 0 tells the entries apart.
        sim::put_le16(entry, 0, on ? 0x0003 : 0x0002);
        // The VLAN and both names are derived from the index, so that the stored values show which
        // entry was taken.
        sim::put_le16(entry, 2, uint16_t(100 + e));
        std::memset(entry + 4, 0x10 + e, 8);
        std::memset(entry + 12, 0x20 + e, 8);
    }
    return rec;
}

TEST_F(Dhi4ParserTest, Region23FillsFcoeParametersAndKeepsTheFirstValidFcfEntry) {
    std::vector<uint8_t> r =
        Region23({RecordA0(0x1234, true, {0x0E, 0xFC, 0x01}), RecordA1({2, 5})});
    Dhi4AbParseConfigRegion23(p(), r.data(), ULONG(r.size() / 4));
    const Dhi4NvFcoeParams* nv = Dhi4AbGetNonVolatileFCoEParams(p());
    EXPECT_EQ(nv->vlanValid, 1);
    // The record carries 0x1234, but a VLAN identifier has 12 bits, so the top four are dropped.
    EXPECT_EQ(nv->vlanId, 0x234);
    EXPECT_EQ(nv->fcMap[2], 0x01);
    EXPECT_EQ(nv->fcfFlags, 0x03);
    // Entry 2 gives VLAN 102 and names of 0x12 and 0x22 bytes. Entry 5 is valid too, but must not
    // replace it.
    EXPECT_EQ(nv->fcfVlanId, 102);
    EXPECT_EQ(nv->fabricName[0], 0x12);
    EXPECT_EQ(nv->switchName[7], 0x22);
}

TEST_F(Dhi4ParserTest, Region23WithoutSignatureChangesNothing) {
    std::vector<uint8_t> r = Region23({RecordA0(0x55, true, {1, 2, 3})});
    // Turns the signature into "RG22", so a single wrong byte is enough to reject the whole
    // region, valid record included.
    r[3] = '2';
    Dhi4AbParseConfigRegion23(p(), r.data(), ULONG(r.size() / 4));
    EXPECT_EQ(Dhi4AbGetNonVolatileFCoEParams(p())->vlanId, 0);
    EXPECT_EQ(Dhi4AbGetNonVolatileFCoEParams(p())->fcMap[0], 0);
}

// Region 23 whose only useful record is an 0xA0 at byte Offset, after a filler record.
std::vector<uint8_t> Region23At(size_t offset) {
    std::vector<uint8_t> r(1024, 0);
    std::memcpy(r.data(), "RG23", 4);
    r[8] = 0x01;
    r[9] = uint8_t(offset / 4 - 3);  // the filler spans words 2 to offset / 4 - 1
    // The stored length is one less than the record's words. For offset 1,012 it is 250: the
    // filler covers 251 words, 2 to 252, and the next record starts at word 253.
    std::vector<uint8_t> a0 = RecordA0(0x0123, true, {0x0E, 0xFC, 0x07});
    // For an offset near the end only the bytes that fit are copied: at 1,020 that is the first
    // word of the record.
    std::memcpy(r.data() + offset, a0.data(), std::min(a0.size(), r.size() - offset));
    return r;
}

TEST_F(Dhi4ParserTest, Region23RecordEndingAtTheDataIsParsed) {
    std::vector<uint8_t> r = Region23At(1024 - 12);
    // The length is passed in words, not bytes. The record occupies 1,012 to 1,023 and ends
    // exactly at the limit, which must still count as inside; no 0xFF end mark follows it.
    Dhi4AbParseConfigRegion23(p(), r.data(), 1024 / 4);
    EXPECT_EQ(Dhi4AbGetNonVolatileFCoEParams(p())->vlanId, 0x123);
    EXPECT_EQ(Dhi4AbGetNonVolatileFCoEParams(p())->fcMap[2], 0x07);
}

TEST_F(Dhi4ParserTest, Region23RecordPastTheDataIsSkipped) {
    // The same record with the data one word shorter than it.
    std::vector<uint8_t> r = Region23At(1024 - 12);
    Dhi4AbParseConfigRegion23(p(), r.data(), 1024 / 4 - 2);
    EXPECT_EQ(Dhi4AbGetNonVolatileFCoEParams(p())->vlanValid, 0);
    // An 0xA1 record whose sixteen entries would run past the returned length.
    std::vector<uint8_t> a1 = Region23({RecordA1({0})});
    Dhi4AbParseConfigRegion23(p(), a1.data(), 2 + 10);  // 2 words of header, 10 of the record
    // Entry 0 is valid and lies wholly inside the twelve words given, but it is not taken: a
    // record that does not fit is skipped as a whole, not read as far as it goes.
    EXPECT_EQ(Dhi4AbGetNonVolatileFCoEParams(p())->fcfFlags, 0);
    // A length beyond the dump area is bounded by it: the record in the last word is skipped
    // and nothing past the 1,024 bytes is read (the buffer ends there).
    std::vector<uint8_t> last = Region23At(1020);
    // Four times this word count is 2^32, which a ULONG cannot hold, so the count has to be
    // bounded before it is turned into bytes.
    Dhi4AbParseConfigRegion23(p(), last.data(), 0x40000000);
    EXPECT_EQ(Dhi4AbGetNonVolatileFCoEParams(p())->vlanValid, 0);
}

TEST_F(Dhi4ParserTest, SupportedSpeedFollowsTheHighestCapabilityBit) {
    // Besides the plain steps, the table pins bits that carry no speed. 0x0017 gives 1 although
    // bit 4 is set, and 0x0018 gives 2 from bit 3, so bit 4 is passed over. 0x0002 gives 0 while
    // 0x0003 gives 1, so bit 1 is ignored and bit 0 counts.
    const struct {
        ULONG capability;
        ULONG speed;
    } cases[] = {{0x2000, 256}, {0x1000, 128}, {0x0800, 64}, {0x0780, 32},
                 {0x0380, 16},  {0x0100, 10},  {0x0080, 8},  {0x0040, 4},
                 {0x0020, 3},   {0x0008, 2},   {0x0004, 1},  {0x0017, 1},
                 {0x0003, 1},   {0x0002, 0},   {0x0000, 0},  {0x0018, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(Dhi4AbSupportedSpeedFromCapability(c.capability), c.speed)
            << std::hex << c.capability;
    }
}

struct FeatureCase {
    const char* name;
    UCHAR targetMode;
    ULONG caps;  // GET_DHI4_PARAMETERS capability word
    // The two words act as major and minor revision: 13 and 0 form the revision 13.0 of the case
    // names.
    ULONG readRev8, readRev12;
    ULONG perfIn, dbgIn;
    ULONG perfOut, dbgOut;
};

TEST_F(Dhi4ParserTest, FeatureFlagsFollowTargetModeXecbAndRevision) {
    // Without XECB, or in target mode, perf bit 2 is cleared and dbg 0x10 set: 0x05 becomes 0x01,
    // the other bits staying. Revision 13.0 keeps the perf bit and sets only dbg 0x10, unless dbg
    // bit 0 is already on. Revision 13.1 changes nothing.
    const FeatureCase cases[] = {
        {"xecb initiator", 0, DHI4_GP_XECB, 2, 0, 0x04, 0x00, 0x04, 0x00},
        {"no xecb", 0, 0, 2, 0, 0x05, 0x00, 0x01, 0x10},
        {"target mode", 1, DHI4_GP_XECB, 2, 0, 0x04, 0x00, 0x00, 0x10},
        {"revision 13.0", 0, DHI4_GP_XECB, 13, 0, 0x04, 0x00, 0x04, 0x10},
        {"revision 13.0 with dbg bit 0", 0, DHI4_GP_XECB, 13, 0, 0x04, 0x01, 0x04, 0x01},
        {"revision 13.1", 0, DHI4_GP_XECB, 13, 1, 0x04, 0x00, 0x04, 0x00},
    };
    for (const FeatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The scratch port is shared by all cases and the call changes perfMode and dbgMode in
        // place, so every input is written again on each pass.
        Dhi4PortObject* s = scratch();
        s->common.targetMode = c.targetMode;
        // The constants are offsets in the command's payload, while the port keeps a copy that
        // starts at the base offset; the difference is the position in the copy.
        sim::put_le32(s->parametersCopy, DHI4_GP_CAPABILITY_WORD - DHI4_PARAMETERS_COPY_BASE,
                      c.caps);
        sim::put_le32(s->readRevCopy, 4, c.readRev8);
        sim::put_le32(s->readRevCopy, 8, c.readRev12);
        s->perfMode = c.perfIn;
        s->dbgMode = c.dbgIn;
        Dhi4AbUpdateFeatureFlags(p());
        EXPECT_EQ(s->perfMode, c.perfOut);
        EXPECT_EQ(s->dbgMode, c.dbgOut);
    }
}

TEST_F(Dhi4ParserTest, PbdModeNeedsIfType6XibAndNoDbgBit5) {
    const struct {
        UCHAR ifType;
        ULONG caps;
        ULONG dbg;
        UCHAR on;
    } cases[] = {
        {6, DHI4_GP_XIB, 0, 1}, {6, DHI4_GP_XIB, 0x20, 0}, {6, 0, 0, 0}, {2, DHI4_GP_XIB, 0, 0}};
    for (const auto& c : cases) {
        Dhi4PortObject* s = scratch();
        s->ifType = c.ifType;
        sim::put_le32(s->parametersCopy, DHI4_GP_CAPABILITY_WORD - DHI4_PARAMETERS_COPY_BASE,
                      c.caps);
        s->dbgMode = c.dbg;
        // Preset to the opposite of the expected value, so that the call has to write the byte in
        // both directions: it must switch the mode off as well as on.
        s->pbdeEnabled = 1 - c.on;
        Dhi4AbSetPBDMode(p());
        EXPECT_EQ(s->pbdeEnabled, c.on) << int(c.ifType) << " " << c.caps << " " << c.dbg;
    }
}

TEST_F(Dhi4ParserTest, MaxInterruptVectorsSaturateAtZero) {
    // The results fit the smallest of requested - 3, CQs - 3 and EQs: 8 requested gives 5, 16 CQs
    // give 13, and 4 EQs give 4. With 2 requested or no CQs the subtraction would wrap in unsigned
    // arithmetic, so it has to stop at 0.
    const struct {
        USHORT requested, cqs, eqs, expected;
    } cases[] = {{8, 64, 32, 5}, {64, 16, 32, 13}, {64, 64, 4, 4},
                 {2, 64, 32, 0}, {8, 3, 32, 0},    {8, 0, 0, 0}};
    for (const auto& c : cases) {
        Dhi4PortObject* s = scratch();
        sim::put_le16(s->readConfigCopy, DHI4_RC_CQ_COUNT - DHI4_READ_CONFIG_COPY_BASE, c.cqs);
        sim::put_le16(s->readConfigCopy, DHI4_RC_EQ_COUNT - DHI4_READ_CONFIG_COPY_BASE, c.eqs);
        EXPECT_EQ(Dhi4AbGetMaxInterruptVectors(p(), c.requested), c.expected)
            << c.requested << " " << c.cqs << " " << c.eqs;
    }
}

TEST_F(Dhi4ParserTest, BbscnSelectsOneNibble) {
    // Index n selects bits 4n to 4n + 3, so 0xCBA yields A, B and C from the low end. Index 3
    // reads the empty nibble above them.
    sim::put_le32(scratch()->readConfigCopy, DHI4_RC_BB_CREDIT_WORD - DHI4_READ_CONFIG_COPY_BASE,
                  0x00000CBA);
    EXPECT_EQ(Dhi4AbGetBBSCN(p(), 0), 0xAu);
    EXPECT_EQ(Dhi4AbGetBBSCN(p(), 1), 0xBu);
    EXPECT_EQ(Dhi4AbGetBBSCN(p(), 2), 0xCu);
    EXPECT_EQ(Dhi4AbGetBBSCN(p(), 3), 0u);
}

}  // namespace
