// Start-up of the caching family on the caching adapter model: keywords, version and symbolic
// name, the start waits, deregistration, ring geometry checks and the crash-dump start.
#include <cstring>

#include "tvport/caching/caching.h"
#include "tvport/testing/kw_fixture.h"

using namespace tv::testing;
using sim::kSecond;

namespace {

// The tests share the fixture's model_ (simulated adapter), adapter_ (Storport side) and a_ (the
// driver's device extension). Where a fault or a special start is needed, a test adds the model
// itself and sets the fault before starting; the table-driven tests call ResetDriverState before
// each case.
class KwStartTest : public KwFixture {};

TEST_F(KwStartTest, FindsInitialisesAndArmsTheTimer) {
    ASSERT_NE(Boot(), nullptr);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_FAMILY);
    EXPECT_TRUE(a_->AdapterFlags & TV_AF_TIMER_ARMED);
    EXPECT_EQ(a_->AdapterFlags & TV_AF_POLLING, 0u);  // "not initialised" cleared by INIT
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_HEARTBEAT);
    EXPECT_TRUE(model_->state().initialised);
    EXPECT_EQ(model_->state().mask, 7u);
    // The rings the firmware reported: request ring at BAR1 + 0x100, response ring behind it.
    EXPECT_EQ(a_->KW.RequestDepth, 128);
    // The depth reported is 128 entries of 64 bytes, so the response ring must begin exactly 8,192
    // bytes after the request ring, with no gap.
    EXPECT_EQ(a_->KW.ResponseRing - a_->KW.RequestRing, 128 * 64);
    EXPECT_EQ(a_->KW.RequestRing - a_->KW.Bar1, 0x100);
    // The uncached areas from a 64-byte boundary, in the documented order and sizes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a_->KW.Area[0]) % 64, 0u);
    // Running sums of the sizes of the first four areas: 0, 8496, 9264, 19544 and 21400. The size
    // of the fifth area is not covered here.
    const size_t offsets[5] = {0, 8496, 8496 + 768, 8496 + 768 + 10280, 8496 + 768 + 10280 + 1856};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(size_t(a_->KW.Area[i] - a_->KW.Area[0]), offsets[i]) << i;
    EXPECT_EQ(a_->NumDb, 128);
    EXPECT_EQ(adapter_->config().MaximumTransferLength, 0x2000000u);
    EXPECT_EQ(adapter_->config().NumberOfBuses, 1);
    EXPECT_EQ(model_->state().protocol_errors.size(), 0u);
}

TEST_F(KwStartTest, KeywordsFollowTheFamilyRules) {
    struct Case {
        const char* parameters;
        ULONG breaks;
        UCHAR scheme;
        ULONG srb_extension;
        USHORT depth;
        bool ts_logged;
    } cases[] = {
        {"", 128, 10, 13348, 254, false},
        {"ts=0", 128, 10, 13348, 254, true},
        {"ts=8", 128, 10, 13348, 254, true},
        {"ts=1", 16, 10, 13348, 254, true},
        // 512 and 1,024 breaks would need more command entries than the request record holds.
        {"ts=7", 510, 10, 13348, 254, true},
        {"ts=6", 510, 10, 13348, 254, true},
        {"ts=5", 256, 10, 13348, 254, true},
        {"bs=15", 128, 10, 13348, 254, false},
        {"bs=20", 128, 20, 12528, 254, false},
        {"qd=0", 128, 10, 13348, 254, false},
        {"qd=300", 128, 10, 13348, 254, false},
        {"qd=1", 128, 10, 13348, 1, false},
        {"qd=-5", 128, 10, 13348, 254, false},
    };
    // Values out of range fall back to a default instead of failing the start: ts=8 keeps 128
    // breaks, bs=15 keeps scheme 10, and qd of 0, 300 or -5 keeps a depth of 254. Scheme 20 also
    // shrinks the SRB extension from 13348 to 12528 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        ResetDriverState();
        // The log must be empty for each case, because HasLine would otherwise find the "ts" line
        // of an earlier one: bs=15 expects no such line, yet runs straight after ts=5, which logs
        // it.
        host.debug().clear();
        ASSERT_NE(Boot({}, c.parameters), nullptr);
        EXPECT_EQ(adapter_->config().NumberOfPhysicalBreaks, c.breaks);
        EXPECT_EQ(a_->CommandScheme, c.scheme);
        EXPECT_EQ(adapter_->config().SrbExtensionSize, c.srb_extension);
        EXPECT_EQ(a_->LunQueueDepth, c.depth);
        EXPECT_EQ(HasLine("TvKWFindAdapter: ts "), c.ts_logged);
        adapter_->stop();
    }
}

TEST_F(KwStartTest, TheDumpParameterReachesTheFamilyThroughAgain) {
    struct Case {
        const char* parameters;
        ULONG extension;
        ULONG bus_change;
    } cases[] = {{"dump=1", 31744, TV_BUS_CHANGE_NEVER}, {"", 64512, TV_BUS_CHANGE_EVERY_PASS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        ResetDriverState();
        ASSERT_NE(Boot({}, c.parameters), nullptr);
        // The dump setting reduces the extension from 64512 bytes (63 KiB) to 31744 (31 KiB), so
        // the keyword has to be known before the size is reported to Storport.
        EXPECT_EQ(adapter_->config().DeviceExtensionSize, c.extension);
        EXPECT_EQ(a_->BusChangeMode, c.bus_change);
        EXPECT_TRUE(HasLine("TvKWFindAdapter: [END] [ReturnStatus 1 Again 1]"));
        adapter_->stop();
    }
}

TEST_F(KwStartTest, DpcAndHangResetKeywords) {
    // Three keywords in one semicolon-separated string. dpc works by clearing a bit when 0, while
    // disablereset and bind each set one when 1.
    ASSERT_NE(Boot({}, "dpc=0;disablereset=1;bind=1"), nullptr);
    EXPECT_EQ(a_->DpcWord & KW_DPC_USE, 0);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_NO_HANG_RESET);
    EXPECT_TRUE(a_->ExtendedFlags & TV_EF_BIND_PID);
    EXPECT_TRUE(HasLine("TvKWFindAdapter: Disable reset card if FW hang"));
}

TEST_F(KwStartTest, VersionTextGivesFieldsAndSymbolicName) {
    ASSERT_NE(Boot(), nullptr);  // the model answers About Firmware with "2.1.04.3"
    EXPECT_EQ(a_->FwVersion[0], 2);
    EXPECT_EQ(a_->FwVersion[1], 1);
    EXPECT_EQ(a_->FwVersion[2], 4);
    EXPECT_EQ(a_->FwVersion[3], 3);
    // Built from the stored length, so the check does not depend on a terminator after the name.
    const std::string name(a_->SymbolicNodeName, a_->SymbolicNodeNameLength);
    EXPECT_NE(name.find(" FW:v2.01.04.03 DVR:v"), std::string::npos) << name;
    EXPECT_TRUE(HasLine("TvKWInitAdapter: Firmware version 2.1.04.3"));
}

TEST_F(KwStartTest, ModelAndVersionOf32CharactersGetNoDriverSuffix) {
    struct Case {
        const char* version;
        const char* model;
        bool suffix;
    } cases[] = {
        {"v100.200.255.7", "ABCDEFGHIJKLMNOP", false},  // 16 + " FW:v100.200.255.07" = 35
        {"2.1.04.3", "ABCDEFGHIJKLMNOP", true},         // 16 + 15 = 31
        {"2.1.100.3", "ABCDEFGHIJKLMNOP", false},       // 16 + 16 = 32
    };
    // The driver suffix is added only while model plus firmware text stay below 32 characters. The
    // pair 31 and 32 pins the limit: a third field of 100 instead of 04 adds the one character
    // that removes the suffix.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ResetDriverState();
        sim::tavrin::CachingConfig config;
        config.version = c.version;
        ASSERT_NE(Boot(config), nullptr);
        // The configuration reply will set the adapter's own model name; a 16-character one here.
        std::memcpy(a_->ModelText, c.model, 16);
        // Boot has already built a name from the old model text, so the function runs again to
        // pick up the replaced one.
        AsDriver(sim::kPassiveLevel, [&] { TvKWSymbolicNodeName(a_); });
        const std::string name(a_->SymbolicNodeName, a_->SymbolicNodeNameLength);
        EXPECT_EQ(name.find(" DVR:v") != std::string::npos, c.suffix) << name;
        // rfind with position 0 matches only at the start, so this checks that the name begins
        // with the model.
        EXPECT_EQ(name.rfind(c.model, 0), 0u) << name;
        adapter_->stop();
    }
}

TEST_F(KwStartTest, StuckStartingLeavesThePollToTheTimer) {
    sim::tavrin::CachingConfig config;
    config.start_time = 30 * kSecond;  // "starting" beyond the ten one-second waits
    ASSERT_NE(Boot(config), nullptr);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_POLL_FW_STARTED);
    EXPECT_TRUE(a_->AdapterFlags & TV_AF_TIMER_ARMED);
    // One line per wait: the start gives up after ten seconds of simulated time, well before the
    // 30 seconds the firmware needs.
    EXPECT_EQ(CountLines("TvKWInitAdapter: wait one second, AsyncEventReg 0 = 805"), 10u);
    EXPECT_TRUE(HasLine("TvKWInitAdapter: FW not started"));
    EXPECT_EQ(CountMailbox(0x60), 0u);
    // The timer finds "started" and finishes the start as a re-initialisation.
    ASSERT_TRUE(host.run_until([&] { return CountMailbox(0x60) == 1; }, host.now() + 30 * kSecond));
    // run_until returns as soon as the 0x60 command is counted. The extra second lets the rest of
    // the re-initialisation finish before its flags are checked.
    RunFor(kSecond);
    EXPECT_EQ(a_->CachingFamily & (KWFLAG_POLL_FW_STARTED | KWFLAG_REINIT), 0u);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_HEARTBEAT);
    EXPECT_TRUE(HasLine("TvKWTimer: Poll AsyncEvent0 = 8060 KWFLAG_POLL_FW_STARTED"));
    EXPECT_EQ(model_->state().mask, 7u);
}

TEST_F(KwStartTest, InitialisationFailureArmsNoTimer) {
    model_ = AddCaching();
    model_->faults().init_failure = true;
    adapter_ = StartCaching(*model_);
    // A failed firmware start still yields an adapter object, so the failure has to be read from
    // the unarmed timer, the log line and the absence of command 0x60.
    ASSERT_NE(adapter_, nullptr);
    a_ = Ext(adapter_);
    EXPECT_EQ(a_->AdapterFlags & TV_AF_TIMER_ARMED, 0u);
    EXPECT_TRUE(HasLine("TvKWInitAdapter: Fw Initialization Failure (8401), MB1= 3"));
    EXPECT_EQ(CountMailbox(0x60), 0u);
}

TEST_F(KwStartTest, DeregistersWhenTheFirmwareAsks) {
    model_ = AddCaching();
    model_->faults().deregistration_needed = true;
    RunFor(sim::kMillisecond);  // the firmware asks before the driver arrives
    adapter_ = StartCaching(*model_);
    ASSERT_NE(adapter_, nullptr);
    const auto& commands = model_->state().mailbox_commands;
    ASSERT_GE(commands.size(), 2u);
    // Order matters here: 0x6A must be the very first mailbox command, ahead of the single 0x60
    // that initialises the firmware.
    EXPECT_EQ(commands.front(), 0x6A);
    EXPECT_EQ(CountMailbox(0x60), 1u);
    EXPECT_TRUE(model_->state().initialised);
}

TEST_F(KwStartTest, RingDepthsThatDoNotFitTheWindowFailTheStart) {
    struct Case {
        uint16_t request, response;
        uint64_t bar1;
    } cases[] = {
        {1024, 1024, 0x10000},  // 0x100 + 2,048 × 64 bytes > 64 KiB
        {1023, 0, 0x10000},     // a response depth of 0
        {0, 16, 0x10000},
        {65535, 65535, 0x10000},
    };
    // The case {0, 16} would need only 0x100 + 1,024 bytes, so it is refused for its zero depth
    // and not for its size. With 65535 twice, the rings would take 131,070 × 64 = 8,388,480 bytes
    // against a window of 65,536.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ResetDriverState();
        sim::tavrin::CachingConfig config;
        config.request_depth = c.request;
        config.response_depth = c.response;
        config.bar1_size = c.bar1;
        ASSERT_NE(Boot(config), nullptr);
        EXPECT_EQ(CountMailbox(0x60), 0u);  // no INIT FIRMWARE with rings past the window
        EXPECT_EQ(a_->AdapterFlags & TV_AF_TIMER_ARMED, 0u);
        // A refused geometry leaves the depth at 0, so the rejected value is not kept in the
        // extension.
        EXPECT_EQ(a_->KW.RequestDepth, 0);
        adapter_->stop();
    }
}

TEST_F(KwStartTest, MappingAndMemoryFailuresEndFindAdapterWithTheirCodes) {
    struct Case {
        const char* point;
        unsigned skip;
        const char* line;
        uint32_t code;
    } cases[] = {
        {"StorPortGetDeviceBase", 0, "TvKWFindAdapter: Fail to map BAR0", 0xE0020000},
        {"StorPortGetDeviceBase", 1, "TvKWFindAdapter: Fail to map BAR1", 0xE0020000},
        {"StorPortGetUncachedExtension", 0, "TvKWFindAdapter: Fail to allocate noncached memory",
         0xE0010000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ResetDriverState();
        host.debug().clear();
        host.event_log().clear();
        SetParameters("");
        model_ = AddCaching();
        // The driver is loaded once and then reused by the later cases.
        if (miniport_ == nullptr)
            Load();
        ShareTracing();
        // The skip count lets earlier calls succeed. With skip 1 the first StorPortGetDeviceBase
        // call maps BAR0 and the second, for BAR1, fails.
        host.faults().arm(c.point, 1, c.skip);
        std::string error;
        sim::storport::StartOptions options;
        options.scan = false;
        EXPECT_EQ(miniport_->start(*model_->function(), options, &error), nullptr);
        EXPECT_TRUE(HasLine(c.line));
        // Status 2 is SP_RETURN_ERROR, and Again 0 tells Storport not to call for a further
        // adapter.
        EXPECT_TRUE(HasLine("TvKWFindAdapter: [END] [ReturnStatus 2 Again 0]"));
        // Exactly one entry is expected per case, which holds because the event log is cleared at
        // the top of the loop. The assertion also guards the index below.
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_EQ(Errors()[0]->unique_id, c.code);
    }
}

TEST_F(KwStartTest, WindowsShorterThanTheRegistersAreRefused) {
    // The model's control window is 512 KiB; the family reaches up to BAR0 0x41AFF.
    model_ = AddCaching();
    sim::storport::Adapter* adapter = StartCaching(*model_);
    ASSERT_NE(adapter, nullptr);
    ShareTracing();
    const PORT_CONFIGURATION_INFORMATION& given = adapter->config();
    // A copy of the access ranges, so that one length can be shortened for the second find while
    // the adapter's own configuration keeps the full windows.
    std::vector<ACCESS_RANGE> ranges(&(*given.AccessRanges)[0],
                                     &(*given.AccessRanges)[0] + given.NumberOfAccessRanges);
    ASSERT_GE(ranges.size(), 2u);
    // 0x41000 ends 0xB00 bytes before the last register the family reaches, so a window only
    // slightly too short must be refused as well.
    ranges[0].RangeLength = 0x41000;
    BOOLEAN again = FALSE;
    host.debug().clear();
    EXPECT_EQ(Refind(adapter, "", &again, nullptr, &ranges), (ULONG)SP_RETURN_ERROR);
    EXPECT_TRUE(HasLine("TvKWFindAdapter: windows too short (len 41000"));
    EXPECT_EQ(Ext(adapter)->KW.Bar0, nullptr);  // nothing was mapped
    // The whole windows again, so that Storport's stop finds a found adapter.
    EXPECT_EQ(Refind(adapter, "", &again), (ULONG)SP_RETURN_FOUND);
}

TEST_F(KwStartTest, RefusedPassiveInitialisationStillUsesTheDpc) {
    // Makes the StorPortEnablePassiveInitialization call fail, so the start has to set up its DPC
    // without that callback.
    host.faults().arm("StorPortEnablePassiveInitialization");
    ASSERT_NE(Boot(), nullptr);
    EXPECT_TRUE(a_->DpcWord & KW_DPC_INITIALISED);
    EXPECT_EQ(model_->state().mask, 7u);
    // A full update reaches the device-list work through the DPC.
    model_->post_event(0x8014, {0xFFFF, 0, 0});
    RunFor(kSecond / 10);
    EXPECT_GE(CountMailbox(KW_MBC_EXECUTE_IOCB), 1u);
    EXPECT_EQ(model_->state().status & 4, 0u);
    // The mask is back at 7 after the event, so interrupts remain enabled once the DPC has done
    // its work.
    EXPECT_EQ(model_->state().mask, 7u);
}

TEST_F(KwStartTest, CrashDumpLoadPollsTheInterruptForEightSeconds) {
    sim::storport::LoadOptions options;
    options.crash_dump = true;
    sim::storport::Miniport* dump = Load(options);
    ASSERT_NE(dump, nullptr);
    model_ = AddCaching();
    MINIPORT_DUMP_POINTERS pointers{};
    // Storport's dump start identifies the structure by Version and Size, so both are filled in
    // before it is passed on.
    pointers.Version = DUMP_MINIPORT_VERSION_1;
    pointers.Size = sizeof(pointers);
    sim::storport::StartOptions start;
    start.scan = false;
    start.dump_pointers = pointers;
    const sim::Nanoseconds began = host.now();
    std::string error;
    // Started through the miniport loaded in crash-dump mode, not through the fixture's usual
    // start helper.
    adapter_ = dump->start(*model_->function(), start, &error);
    ASSERT_NE(adapter_, nullptr) << error;
    a_ = Ext(adapter_);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_FAMILY);
    EXPECT_TRUE(model_->state().initialised);
    // 200 polls of 40 ms make 8 seconds. The time is read from the simulated host clock, so the
    // test does not really wait that long.
    EXPECT_GE(host.now() - began, 200 * 40 * sim::kMillisecond);
    EXPECT_EQ(a_->NumDb, 128);
    // The host database lies inside the device extension, so the end of its last entry must not
    // pass the 64512 bytes counted from a_. The casts make this a comparison in bytes.
    EXPECT_LE(reinterpret_cast<PUCHAR>(a_->HostDatabase + a_->NumHost),
              reinterpret_cast<PUCHAR>(a_) + 64512);
}

}  // namespace
