// The adapter start against the Tavrin model: the failure table, the retries, the ready wait
// with and without a cable, version and symbolic names, the EXECUTE FIRMWARE options, the end
// state, the control block as the firmware decoded it, and the queues it registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/host/byte_order.h"
#include "sim/fabric/fabric.h"
#include "tvport/core/chip.h"
#include "tvport/core/init_fw.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/multiqueue.h"
#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::kSecond;
using sim::storport::Adapter;
using sim::tavrin::MailboxRecord;
using sim::tavrin::NvramSpec;
using sim::tavrin::TavrinAdapter;
using sim::tavrin::TavrinConfig;

class InitTest : public TvTest {
  protected:
    void TearDown() override {
        TvTest::TearDown();
        for (auto& m : models_)
            m->disconnect();
    }
    // A configuration with one NVRAM recipe for function 0.
    TavrinConfig Config(uint16_t device, const NvramSpec& nvram = NvramSpec{}) {
        TavrinConfig config = ConfigFor(device);
        config.flash_spec->nvram = {nvram};
        return config;
    }
    // Starts the adapter of `config`, on a switch when `cable` is set. One processor unless the
    // test asks for more, so that one queue pair serves.
    TvDeviceExtension* Boot(TavrinConfig config, bool cable = false,
                            const std::string& parameters = "") {
        auto model = AddAdapter(std::move(config));
        models_.push_back(model);
        model_ = model;
        if (cable) {
            if (!fabric_) {
                fabric_ = std::make_unique<sim::fabric::Fabric>(host);
                sim::fabric::SwitchConfig sw = switch_config_;
                sw.name = "sw1";
                switch_ = &fabric_->add_switch(sw);
            }
            sim::fabric::HostPortConfig hp;
            hp.name = "hba" + std::to_string(models_.size());
            hp.wwpn = Wwpn();
            hp.wwnn = Wwpn() - 0x0100000000000000ull;
            auto port = fabric_->add_host_port(hp);
            fabric_->attach(*port, *switch_);
            model->connect(port);
        }
        if (!parameters.empty())
            SetParameters(parameters);
        if (prepare_)
            prepare_(*model);
        const sim::Nanoseconds begin = host.now();
        adapter_ = Start(*model);
        elapsed_ = host.now() - begin;
        a_ = adapter_ != nullptr ? Ext(adapter_) : nullptr;
        return a_;
    }
    static uint64_t Wwpn() { return 0x210000005E2532A0ull; }  // the default NVRAM port name
    std::vector<MailboxRecord> Commands(uint16_t code) { return MailboxCommands(*model_, 0, code); }
    size_t Logged(uint32_t code, uint32_t* value = nullptr) {
        size_t n = 0;
        for (const sim::EventRecord* r : host.event_log().of_driver("tvport")) {
            if (r->error_code == code) {
                n++;
                if (value != nullptr)
                    *value = r->unique_id;
            }
        }
        return n;
    }
    // From the extended trace's registration, the last command before the drain, on: a 25xx on a
    // switch, one queue pair, the event trace off.
    void StickInterruptStatusAfterTheTraces(uint32_t value) {
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        prepare_ = [value](TavrinAdapter& model) {
            model.faults().interrupt_status_stuck =
                sim::tavrin::TavrinFaults::StuckInterruptStatus{0x0027, value};
        };
    }
    bool Disabled() { return (a_->AdapterFlags & TV_AF_DISABLED) != 0; }
    // Runs the library's start again on the started record, as a restart does (no ready wait).
    BOOLEAN Restart() {
        BOOLEAN ok = FALSE;
        a_->AdapterFlags |= TV_AF_RESTART | TV_AF_POLLING;
        AsDriver(sim::kPassiveLevel, [&] { ok = TvInitializeAdapter(a_); });
        return ok;
    }

    std::function<void(TavrinAdapter&)> prepare_;  // run on the model before the start
    sim::fabric::SwitchConfig switch_config_;      // the switch a cabled start makes
    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::vector<std::shared_ptr<TavrinAdapter>> models_;
    std::shared_ptr<TavrinAdapter> model_;
    Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
    sim::Nanoseconds elapsed_ = 0;
};

// ---- failures --------------------------------------------------------------------------------

TEST_F(InitTest, EveryFailureOfTheTableEndsDisabledWithItsEventLogEntry) {
    struct Case {
        const char* name;
        uint16_t command;
        unsigned failures;
        uint32_t code;
        size_t issued;  // times the command was issued: a second attempt where the table retries
    } cases[] = {
        {"verify checksum", 0x0007, 2, 0xF0190000, 2},
        {"register test", 0x0006, 1, 0xF0100000, 1},
        {"execute firmware", 0x0002, 1, 0xF0100000, 1},
        {"initialize firmware", 0x0048, 2, 0xF0110000, 2},
        {"firmware state", 0x0069, 2, 0xF0120000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        host.event_log().clear();
        TavrinConfig config = Config(0x2532);
        auto model = AddAdapter(config);
        model->fail_mailbox(c.command, 0x4005, 0, c.failures);
        SetParameters("msevtwrkaround=0");  // the code and the value as logged
        Adapter* adapter = Start(*model);
        ASSERT_NE(adapter, nullptr);  // TRUE to Storport: the failure is the adapter state
        TvDeviceExtension* a = Ext(adapter);
        EXPECT_NE(a->AdapterFlags & TV_AF_DISABLED, 0u);
        EXPECT_EQ(a->AdapterState, 0u);
        EXPECT_EQ(a->NameServerRetryState, 0u);
        EXPECT_EQ(MailboxCommands(*model, 0, c.command).size(), c.issued);
        size_t logged = 0;
        uint32_t value = 0;
        for (const sim::EventRecord* r : host.event_log().of_driver("tvport")) {
            if (r->error_code == c.code) {
                logged++;
                value = r->unique_id;
            }
        }
        EXPECT_EQ(logged, 1u);
        EXPECT_EQ(value, 0x4005u);
        EXPECT_EQ(model->state().interrupt_control, 0u);
    }
    EXPECT_EQ(CountLines("TvInitializeAdapter: FAILED"), std::size(cases));
}

// A start that finds the chip not yet reset resets it first; a reset that fails logs 0xF00B0000
// plus mailbox 0 with (mailbox 1 << 16) | mailbox 2 and fails the start before any attempt:
// the ROM that never leaves its busy value 4, and one whose product ID is not "RCP ".
TEST_F(InitTest, AFailedChipResetBeforeTheAttemptsLogsItsMailboxesAndFails) {
    struct Case {
        const char* name;
        bool rom_never_ready;
        uint32_t code;
        uint32_t value;
    } cases[] = {{"ROM busy", true, 0xF00B0004, 0}, {"not RCP", false, 0xF00B0000, 0x49535020}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        host.event_log().clear();
        ASSERT_NE(Boot(Config(0x2532), false, "msevtwrkaround=0"), nullptr);  // code and value
        const size_t executions = Commands(0x0002).size();
        (c.rom_never_ready ? model_->faults().rom_never_ready : model_->faults().wrong_product_id) =
            true;
        a_->AdapterFlags &= ~TV_AF_CHIP_RESET_DONE;  // as a re-initialisation finds it
        BOOLEAN ok = FALSE;
        AsDriver(sim::kPassiveLevel, [&] { ok = TvInitializeAdapter(a_); });
        EXPECT_TRUE(ok);  // the failure shows in the record, not in the result
        EXPECT_TRUE(Disabled());
        EXPECT_EQ(a_->AdapterState, 0u);
        EXPECT_EQ(a_->NameServerRetryState, 0u);
        uint32_t value = 0xFFFFFFFF;
        EXPECT_EQ(Logged(c.code, &value), 1u);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(Commands(0x0002).size(), executions);  // no attempt was made
    }
}

TEST_F(InitTest, OneFailureOfARetriedCommandIsRetriedAfterAChipReset) {
    for (uint16_t command : {uint16_t(0x0007), uint16_t(0x0048), uint16_t(0x0069)}) {
        SCOPED_TRACE(command);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        auto model = AddAdapter(Config(0x2532));
        model->fail_mailbox(command, 0x4005, 0, 1);
        Adapter* adapter = Start(*model);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(Ext(adapter)->AdapterFlags & TV_AF_DISABLED, 0u);
        EXPECT_GE(MailboxCommands(*model, 0, command).size(), 2u);
        EXPECT_GE(model->state().resets, 2u);  // find-adapter's and the retry's
    }
}

// The first device-database update fatal on every attempt (GET_ID never answered, dumps off):
// each failure resets and retries, the third ends the start disabled. The recovery the declined
// dumps ask for waits for the start, so each of the three attempts reaches its update.
TEST_F(InitTest, ThreeFatalDeviceDatabaseUpdatesEndTheStartDisabled) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    prepare_ = [](TavrinAdapter& model) { model.drop_mailbox(0x0020, 3); };
    ASSERT_NE(Boot(Config(0x2532), true, "fcdmp=0"), nullptr);  // TRUE: the failure is the state
    EXPECT_EQ(CountLines("TvInitializeAdapter: TvUpdateDeviceDatabase failed, RetryCount"), 3u);
    EXPECT_EQ(Commands(0x0020).size(), 3u);
    EXPECT_EQ(Commands(0x0002).size(), 3u);  // the firmware started once per attempt
    EXPECT_EQ(CountLines("TvInitializeAdapter: FAILED"), 1u);
    EXPECT_EQ(CountLines("TvProcessSystemError: Restart RISC"), 0u);  // none inside the start
    EXPECT_TRUE(Disabled());
    EXPECT_EQ(a_->AdapterState, 0u);
    EXPECT_EQ(a_->NameServerRetryState, 0u);
    EXPECT_EQ(model_->state().interrupt_control, 0u);
}

// A recovery asked for during a first start (a declined dump after a command that was never
// answered) runs after the start, not inside it: the timer ticks of the ready wait do no work.
// A retry's chip reset answers the request itself; a start that goes on owes it afterwards.
TEST_F(InitTest, RecoveryAskedForDuringTheFirstStartRunsAfterIt) {
    struct Case {
        const char* name;
        uint16_t command;  // never answered once
        bool recovered;    // recovery runs after the start
    } cases[] = {
        {"soft failure, the start goes on", 0x0008, true},
        {"retried after a chip reset", 0x0048, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        host.debug().clear();
        prepare_ = [&c](TavrinAdapter& model) { model.drop_mailbox(c.command, 1); };
        // No cable: the ready wait runs about 5.5 s, well past the 0.3-s tick of the dump.
        ASSERT_NE(Boot(Config(0x2532), false, "fcdmp=0"), nullptr);
        EXPECT_GT(elapsed_, 2 * kSecond);
        EXPECT_EQ(CountLines("TvProcessSystemError: Restart RISC"), 0u);
        EXPECT_FALSE(Disabled());
        EXPECT_EQ(a_->AdapterFlags & TV_AF_POLLING, 0u);  // the start completed
        EXPECT_NE(a_->AdapterFlags & TV_AF_TIMER_ARMED, 0u);
        const size_t executions = Commands(0x0002).size();
        host.run_for(1500 * kMillisecond);
        EXPECT_EQ(CountLines("TvProcessSystemError: Restart RISC"), c.recovered ? 1u : 0u);
        EXPECT_EQ(Commands(0x0002).size(), executions + (c.recovered ? 1u : 0u));
        EXPECT_EQ(a_->AdapterFlags & TV_AF_RECOVERY_REQUESTED, 0u);
        EXPECT_FALSE(Disabled());
    }
}

TEST_F(InitTest, InvalidNvramFailsAtOnce) {
    NvramSpec nvram;
    nvram.valid_checksum = false;
    ASSERT_NE(Boot(Config(0x2432, nvram)), nullptr);  // a 24xx part has no defaults to fall back on
    EXPECT_NE(a_->AdditionalFlags & TV_ADF_NVRAM_INVALID, 0);
    EXPECT_TRUE(Disabled());
    EXPECT_TRUE(Commands(0x0002).empty());  // the firmware was never started
    EXPECT_TRUE(HasLine("TvInitializeAdapter: FAILED"));
}

TEST_F(InitTest, AFailedFlashLoadIsRetriedWithTheImageSuppliedWithTheDriver) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    TavrinConfig config = Config(0x2532);
    config.flash_spec->firmware->major = 9;  // tells the flash image from the built-in one
    auto model = AddAdapter(config);
    model_ = model;
    model->fail_mailbox(0x000B, 0x4005, 0, 1);   // the first LOAD RISC RAM chunk
    SetParameters("fwload=0;msevtwrkaround=0");  // from flash, the built-in image as the fallback
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    a_ = Ext(adapter);
    EXPECT_FALSE(Disabled());
    EXPECT_EQ(Logged(0xF00F0000), 1u);
    EXPECT_TRUE(HasLine("TvInitializeAdapter: Load risc code failed"));
    EXPECT_EQ(model->state().firmware_version[0], 8u);  // the built-in image runs
    EXPECT_EQ(a_->AdditionalFlags & TV_ADF_FW_FROM_FLASH, 0);
}

// ---- the ready wait --------------------------------------------------------------------------

TEST_F(InitTest, WithoutACableTheWaitStopsAfterTenStepsUnlessExemptOrTurnedOff) {
    struct Case {
        const char* name;
        uint16_t subsystem;
        uint16_t host_params2;
        sim::Nanoseconds at_least;
        sim::Nanoseconds at_most;
        bool cut_off;
    } cases[] = {
        {"cut off", 0x015C, 0, 5400 * kMillisecond, 6 * kSecond, true},
        {"NVRAM 0x102 bit 11 waits the budget (2 x 8 steps)", 0x015C, 0x0800, 8700 * kMillisecond,
         9500 * kMillisecond, false},
        {"exempt subsystem waits its 50 steps", 0x0165, 0, 27 * kSecond, 29 * kSecond, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        host.debug().clear();
        NvramSpec nvram;
        nvram.login_timeout = 2;
        nvram.login_retry_count = 8;
        nvram.host_params2 = c.host_params2;
        TavrinConfig config = Config(0x2532, nvram);
        config.subsystem_vendor_id = 0x1077;
        config.subsystem_id = c.subsystem;
        ASSERT_NE(Boot(config), nullptr);
        EXPECT_GE(elapsed_, c.at_least);
        EXPECT_LE(elapsed_, c.at_most);
        EXPECT_EQ(HasLine("TvInitializeAdapter: No cable detected, TimeCount a"), c.cut_off);
        EXPECT_TRUE(HasLine("LIP NOT complete/Link NOT up"));
        EXPECT_FALSE(Disabled());  // no cable is no failure
        EXPECT_EQ(a_->LinkUp, 0);
    }
}

TEST_F(InitTest, InitresetRetriesOnceWhenTheBudgetRunsOut) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    NvramSpec nvram;
    nvram.login_timeout = 1;
    nvram.login_retry_count = 2;
    nvram.host_params2 = 0x0800;  // no cut-off: the whole budget is spent
    ASSERT_NE(Boot(Config(0x2532, nvram), false, "initreset=1"), nullptr);
    EXPECT_EQ(CountLines("TvInitializeAdapter: RISC not ready, try again"), 1u);
    EXPECT_EQ(Commands(0x0002).size(), 2u);  // the firmware was started twice
    EXPECT_FALSE(Disabled());
}

TEST_F(InitTest, WithACableTheFirmwareLogsInAndReportsReady) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    ASSERT_NE(Boot(Config(0x2532), true), nullptr);
    EXPECT_LT(elapsed_, 1 * kSecond);
    EXPECT_TRUE(HasLine("TvInitializeAdapter: FW state is ready (LIP complete/Link up) in 1 sec"));
    EXPECT_EQ(a_->FwState[0], 3);
    EXPECT_EQ(a_->LinkUp, 1);
    EXPECT_EQ(model_->state().fw_state, sim::tavrin::fw_state::kReady);
    EXPECT_NE(model_->state().port_id, 0u);  // FLOGI accepted by the switch
}

TEST_F(InitTest, RestartSkipsTheReadyWaitAndTheTimerIsRequestedOnce) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    ASSERT_NE(Boot(Config(0x2532)), nullptr);
    EXPECT_NE(a_->AdapterFlags & TV_AF_TIMER_ARMED, 0u);
    ASSERT_TRUE(adapter_->timer_armed());
    host.run_for(400 * kMillisecond);
    const sim::Nanoseconds due = adapter_->timer_due();
    const size_t states = Commands(0x0069).size();
    EXPECT_TRUE(Restart());
    EXPECT_EQ(Commands(0x0069).size(), states);  // no GET_FW_STATE: no ready wait
    EXPECT_EQ(adapter_->timer_due(), due);       // not requested again
    EXPECT_EQ(a_->AdapterFlags & (TV_AF_RESTART | TV_AF_POLLING), 0u);
}

TEST_F(InitTest, RestartThroughAdapterControlPausesForTheLoginTime) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    ASSERT_NE(Boot(Config(0x2532)), nullptr);
    const size_t states = Commands(0x0069).size();
    SCSI_ADAPTER_CONTROL_STATUS status = ScsiAdapterControlUnsuccessful;
    AsDriver(sim::kPassiveLevel, [&] {
        TvAdapterControl(a_, ScsiStopAdapter, nullptr);
        status = TvAdapterControl(a_, ScsiRestartAdapter, nullptr);
    });
    EXPECT_EQ(status, ScsiAdapterControlSuccess);
    EXPECT_EQ(Commands(0x0069).size(), states);
    EXPECT_TRUE(adapter_->paused());
    EXPECT_EQ(a_->PauseSeconds, 30 * 8);  // NVRAM login time-out x retry count
    EXPECT_FALSE(Disabled());
}

// ---- what the firmware reports ------------------------------------------------------------------

TEST_F(InitTest, VersionTextAndSymbolicNames) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    ASSERT_NE(Boot(Config(0x2532)), nullptr);
    EXPECT_STREQ(a_->FwVersionText, "8.08.01");
    EXPECT_STREQ(a_->SymbolicNodeName, "TVN2532 FW:v8.08.01 DVR:v2.1.4.10");
    EXPECT_EQ(a_->SymbolicNodeNameLength, 33);
    EXPECT_STREQ(a_->SymbolicPortName, "Tavrin Port0 WWPN 21:00:00:00:5e:25:32:a0");
    EXPECT_EQ(a_->SymbolicPortNameLength, 41);

    struct Case {
        const char* model;  // the record's model text (find-adapter takes 8 NVRAM bytes)
        const char* node;
    } cases[] = {
        {"ABCDEFGHIJKLMNOP",
         "ABCDEFGHIJKLMNOP FW:v8.08.01 DVR:v2.1.4.10"},  // 28 characters before the append
    };
    for (const Case& c : cases) {
        std::memcpy(a_->ModelText, c.model, 16);  // a 16-character model, as no NVRAM holds
        EXPECT_TRUE(Restart());
        EXPECT_STREQ(a_->SymbolicNodeName, c.node);
        EXPECT_EQ(a_->SymbolicNodeNameLength, std::strlen(c.node));
    }
}

// A 16-character model and the running firmware's version: the driver version is appended only
// while the text is below 32 characters (31 gets it, exactly 32 and more do not).
struct VersionCase {
    const char* name;
    uint16_t major;
    uint8_t minor, subminor;
    const char* node;
};
class LongVersionTest : public InitTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(LongVersionTest, TheDriverVersionFollowsOnlyBelow32Characters) {
    const VersionCase& c = GetParam();
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    TavrinConfig config = Config(0x2532);
    config.flash_spec->firmware->major = c.major;
    config.flash_spec->firmware->minor = c.minor;
    config.flash_spec->firmware->subminor = c.subminor;
    ASSERT_NE(Boot(config, false, "fwload=0"), nullptr);
    ASSERT_EQ(model_->state().firmware_version[0], c.major);  // the flash image runs
    std::memcpy(a_->ModelText, "ABCDEFGHIJKLMNOP", 16);
    EXPECT_TRUE(Restart());
    EXPECT_STREQ(a_->SymbolicNodeName, c.node);
    EXPECT_EQ(a_->SymbolicNodeNameLength, std::strlen(c.node));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongVersionTest,
    ::testing::Values(
        VersionCase{"ThirtyFour", 65535, 255, 255, "ABCDEFGHIJKLMNOP FW:v65535.255.255"},
        VersionCase{"ThirtyTwo", 100, 255, 255, "ABCDEFGHIJKLMNOP FW:v100.255.255"},
        VersionCase{"ThirtyOne", 10, 255, 255, "ABCDEFGHIJKLMNOP FW:v10.255.255 DVR:v2.1.4.10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitTest, ExecuteFirmwareOptionsWordFollowsTheNvram) {
    struct Case {
        const char* name;
        uint16_t device;
        uint16_t credits;   // NVRAM word 0x196
        uint8_t min_speed;  // NVRAM byte 0xC0
        uint16_t mb4;
        uint16_t mb11;
    } cases[] = {
        {"25xx credits", 0x2532, 0x0009, 0, 0x0001, 0},
        {"27xx credits", 0x2261, 0x0009, 0, 0x2001, 0},  // ((0x0008) << 10) | 1
        {"credits not enabled", 0x2532, 0x0008, 0, 0x0000, 0},
        {"24xx has no credits", 0x2432, 0x0009, 0, 0x0000, 0},
        {"minimum speed", 0x2532, 0, 3, 0x0010, 3},
        {"minimum speed out of range", 0x2532, 0, 6, 0x0000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        NvramSpec nvram;
        nvram.patches = {{0x196, {uint8_t(c.credits), uint8_t(c.credits >> 8)}},
                         {0xC0, {c.min_speed}}};
        ASSERT_NE(Boot(Config(c.device, nvram)), nullptr);
        auto executes = Commands(0x0002);
        ASSERT_FALSE(executes.empty());
        EXPECT_EQ(executes.back().in[4], c.mb4);
        EXPECT_EQ(executes.back().in[11], c.mb11);
        EXPECT_EQ(model_->state().execute_options, c.mb4);
    }
}

TEST_F(InitTest, The27xxClassTakesItsMaximumSpeedFromExecuteFirmware) {
    const std::pair<uint8_t, USHORT> cases[] = {{2, 100}, {1, 50}, {0, 22}, {7, 22}};
    for (const auto& [code, speed] : cases) {
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        TavrinConfig config = Config(0x2261);
        config.max_speed_code = code;
        ASSERT_NE(Boot(config), nullptr);
        EXPECT_EQ(a_->MaxSupportedSpeed, speed) << int(code);
    }
}

TEST_F(InitTest, AFailedAboutFirmwareOnlyWritesItsMessage) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    auto model = AddAdapter(Config(0x2532));
    model->fail_mailbox(0x0008, 0x4005, 0, 1);
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(Ext(adapter)->AdapterFlags & TV_AF_DISABLED, 0u);
    EXPECT_TRUE(HasLine("TvInitializeAdapter: MBOX_CMD_ABOUT_FIRMWARE cmd Failed Status 4005"));
}

// ---- drain -----------------------------------------------------------------------------------

// An interrupt status that never clears once the firmware is up: the drain gives it one second
// of 100-us steps, writes its message and the start goes on to the end.
TEST_F(InitTest, AnInterruptStatusThatNeverClearsIsDrainedForOneSecond) {
    StickInterruptStatusAfterTheTraces(0x00000008);
    // Cabled, the start takes well under a second without the fault.
    ASSERT_NE(Boot(Config(0x2532), true, "fctb=0"), nullptr);
    EXPECT_EQ(Commands(0x0027).size(), 1u);
    EXPECT_TRUE(
        HasLine("TvInitializeAdapter: interrupt status did not clear in 1000000 us, going on"));
    EXPECT_GE(elapsed_, 1 * kSecond);
    EXPECT_LT(elapsed_, 2 * kSecond);
    EXPECT_FALSE(Disabled());
    EXPECT_EQ(a_->LinkUp, 1);
    EXPECT_NE(a_->AdapterFlags & TV_AF_TIMER_ARMED, 0u);
    EXPECT_EQ(a_->AdapterFlags & TV_AF_POLLING, 0u);
    EXPECT_EQ(a_->MarkerFlag, 1u);
}

// All ones in the drain: the adapter is gone, the start takes the failure path without a retry.
TEST_F(InitTest, AnAllOnesInterruptStatusInTheDrainFailsTheStart) {
    StickInterruptStatusAfterTheTraces(0xFFFFFFFF);
    ASSERT_NE(Boot(Config(0x2532), true, "fctb=0"), nullptr);  // TRUE: the failure is the state
    EXPECT_TRUE(HasLine("TvInitializeAdapter: adapter unreachable, interrupt status ffffffff"));
    EXPECT_TRUE(HasLine("TvInitializeAdapter: FAILED"));
    EXPECT_TRUE(Disabled());
    EXPECT_EQ(a_->AdapterState, 0u);
    EXPECT_EQ(a_->NameServerRetryState, 0u);
    EXPECT_EQ(Commands(0x0002).size(), 1u);  // one EXECUTE FIRMWARE: no second attempt
    EXPECT_EQ(model_->state().interrupt_control, 0u);
    EXPECT_EQ(a_->AdapterFlags & TV_AF_TIMER_ARMED, 0u);
}

TEST_F(InitTest, EndStateEnablesInterruptsOnlyWhenTheDpcsAreReady) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    ASSERT_NE(Boot(Config(0x2532)), nullptr);
    EXPECT_EQ(a_->AdapterFlags & (TV_AF_POLLING | TV_AF_RESTART), 0u);
    EXPECT_EQ(a_->MarkerFlag, 1u);
    EXPECT_NE(a_->ExtraFlags & TV_XF_INIT_COMPLETE, 0u);
    for (bool ready : {false, true}) {
        model_->bar_write(TavrinAdapter::kRegisterBar, 0x0C, 4, 0);
        if (ready) {
            a_->DpcWord |= TV_DPC_READY;
        } else {
            a_->DpcWord &= (USHORT)~TV_DPC_READY;
        }
        EXPECT_TRUE(Restart());
        EXPECT_EQ(model_->state().interrupt_control, ready ? 8u : 0u) << ready;
    }
    a_->AdapterFlags |= TV_AF_INTERRUPTS_HELD;  // held off: not even with the DPCs ready
    model_->bar_write(TavrinAdapter::kRegisterBar, 0x0C, 4, 0);
    EXPECT_TRUE(Restart());
    EXPECT_EQ(model_->state().interrupt_control, 0u);
}

TEST_F(InitTest, FirmwareTraceBuffersAreRegisteredAndFilledByTheFirmware) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    ASSERT_NE(Boot(Config(0x2532), false, "fwtb=1;fctb=1"), nullptr);
    auto traces = Commands(0x0027);
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].in[1], 4);
    EXPECT_EQ(traces[0].in[6], 1);  // 16 KB in 16-KB units
    EXPECT_EQ(traces[1].in[1], 8);
    EXPECT_EQ(traces[1].in[6], 16);    // 16 KB in 1-KB units
    EXPECT_EQ(traces[1].in[9], 2048);  // the NVRAM frame size
    EXPECT_EQ(traces[1].in[10], 2048);
    const uint64_t physical = a_->UncachedRegionPhysical[TV_UR_FW_TRACE];
    EXPECT_EQ(traces[0].in[2] | uint64_t(traces[0].in[3]) << 16 | uint64_t(traces[0].in[4]) << 32 |
                  uint64_t(traces[0].in[5]) << 48,
              physical);
    // The firmware's records are in the driver's buffers: the enable record, then commands.
    ULONG magic = 0;
    std::memcpy(&magic, a_->UncachedRegion[TV_UR_FW_TRACE], 4);
    EXPECT_EQ(magic, 0x45575446u);
    std::memcpy(&magic, a_->UncachedRegion[TV_UR_FC_TRACE], 4);
    EXPECT_EQ(magic, 0x45434654u);
    EXPECT_EQ(a_->FceAnswer[0], 0x4000);
    EXPECT_EQ(a_->FceAnswer[2], 0x0100);
}

TEST_F(InitTest, TemplateSizingReadsTheDumpTemplateFromTheImageInFlash) {
    struct Case {
        const char* name;
        std::optional<sim::tavrin::DumpTemplateSpec> dump_template;
        bool valid;
        const char* line;
    } cases[] = {
        {"valid", sim::tavrin::DumpTemplateSpec{64, 0, 0}, true,
         "TvInitializeAdapter: 3rd array is valid"},
        {"bad checksum", sim::tavrin::DumpTemplateSpec{64, 1, 0}, false,
         "TvTpDumpValidateTemplateArray: Not valid checksum"},
        {"length past the region", sim::tavrin::DumpTemplateSpec{64, 0, 0x01000000}, false,
         "outside the image"},
        {"too short to hold a template", sim::tavrin::DumpTemplateSpec{64, 0, 4}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        host.debug().clear();
        TavrinConfig config = Config(0x2261);  // 27xx class
        config.flash_spec->firmware->dump_template = c.dump_template;
        ASSERT_NE(Boot(config), nullptr);
        EXPECT_FALSE(Disabled());  // optional: a failed sizing only writes its message
        EXPECT_NE(a_->DumpTemplateWord & TV_DTW_SIZED, 0);
        EXPECT_EQ((a_->DumpTemplateWord & TV_DTW_FW_TEMPLATE) != 0, c.valid);
        EXPECT_EQ(a_->FwDumpTemplate != nullptr, c.valid);
        if (c.valid) {
            EXPECT_EQ(a_->FwDumpTemplateBytes, (7u + 64u + 1u) * 4u);
            // The template walk is not built yet: no dump size, no dump buffer.
            EXPECT_TRUE(HasLine(
                "TvInitializeAdapter: fail walking through template to calculate fw dump data size"));
        }
        EXPECT_EQ(a_->DumpTemplateWord & TV_DTW_FW_DUMP_BUFFER, 0);
        EXPECT_EQ(a_->FwDumpData, nullptr);
        if (c.line != nullptr) {
            EXPECT_TRUE(HasLine(c.line));
        }
    }
    // Sized once: a second start leaves the word and the template as they are.
    const PVOID kept = a_->FwDumpTemplate;
    EXPECT_TRUE(Restart());
    EXPECT_EQ(a_->FwDumpTemplate, kept);
    // Not on the 25xx class.
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    ASSERT_NE(Boot(Config(0x2532)), nullptr);
    EXPECT_EQ(a_->DumpTemplateWord, 0);
}

// ---- the control block ---------------------------------------------------------------------

TEST_F(InitTest, ControlBlockGeometryAndDriverVersionPerFamily) {
    struct Case {
        uint16_t device;
        bool pointer_update;
        bool driver_version;
    } cases[] = {{0x2432, true, false}, {0x2532, false, true}, {0x2261, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        ASSERT_NE(Boot(Config(c.device)), nullptr);
        ASSERT_TRUE(model_->state().icb.has_value());
        const sim::tavrin::Icb& icb = *model_->state().icb;
        EXPECT_EQ(icb.pointer_update_entries, c.pointer_update ? 512 : 0);
        EXPECT_EQ(icb.pointer_update_ring, c.pointer_update ? a_->PtrUpdRingPhysical : 0u);
        EXPECT_EQ(icb.response_entries, 64);
        EXPECT_EQ(icb.request_depth, a_->RequestRingDepth);
        EXPECT_EQ(icb.request_ring, TvGetQueueDescriptor(a_, 0)->RequestRingPhysical);
        EXPECT_EQ(icb.response_ring, TvGetQueueDescriptor(a_, 0)->ResponseRingPhysical);
        EXPECT_EQ(icb.frame_size, 2048);
        EXPECT_EQ(icb.login_timeout, 30);
        EXPECT_EQ(icb.login_retry, 8);
        EXPECT_EQ(icb.options1 & 0x10, 0u);
        EXPECT_NE(icb.options3 & 0x4, 0u);
        bool sent = false;
        for (const auto& p : model_->state().set_parameters)
            sent = sent || p[1] == 0x0907;
        EXPECT_EQ(sent, c.driver_version);
        if (c.driver_version) {
            const auto& block = model_->state().driver_version;
            ASSERT_GE(block.size(), 12u);
            EXPECT_EQ(block[0] | block[1] << 8 | block[2] << 16 | block[3] << 24, 0x00110307);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[4])), "2.1.4.10");
        }
    }
}

TEST_F(InitTest, ADriverVersionOfThirtyCharactersIsSentAsTwentyFour) {
    std::vector<UCHAR> area(2048, 0xAA);
    TvFillDriverVersionBlock(area.data(), "123456789012345678901234567890");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&area[4]), 24), "123456789012345678901234");
    EXPECT_EQ(area[28], 0);  // no terminator written, the rest of the area zeroed
    EXPECT_EQ(area[0] | area[1] << 8 | area[2] << 16 | area[3] << 24, 0x00110307);
}

TEST_F(InitTest, NodeNameFromThePortNameWhenTheNvramHasNone) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    NvramSpec nvram;
    nvram.node_name_valid = false;  // firmware options 1 bit 14 clear
    ASSERT_NE(Boot(Config(0x2532, nvram)), nullptr);
    const sim::tavrin::Icb& icb = *model_->state().icb;
    const sim::tavrin::Name port = {0x21, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
    const sim::tavrin::Name node = {0x20, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
    EXPECT_EQ(icb.port_name, port);
    EXPECT_EQ(icb.node_name, node);
    EXPECT_NE(icb.options1 & 0x4000, 0u);
    EXPECT_EQ(std::memcmp(a_->NodeName, node.data(), 8), 0);
}

TEST_F(InitTest, VirtualPortEntriesFollowTheTableStates) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    ASSERT_NE(Boot(Config(0x2532)), nullptr);
    ASSERT_NE(a_->VpTable, nullptr);
    ASSERT_GE(a_->MaxVp, 4);
    // The table as virtual-port work leaves it (poked: that work is not built yet).
    for (ULONG i = 0; i < a_->MaxVp; i++)
        a_->VpTable[i].State = VP_STATE_UNUSED;
    a_->VpTable[0].State = VP_STATE_ACTIVE;
    const USHORT states[] = {VP_STATE_ACTIVE, VP_STATE_ENABLE_PENDING, VP_STATE_DELETED};
    for (ULONG i = 1; i <= 3; i++) {
        a_->VpTable[i].State = states[i - 1];
        std::memset(a_->VpTable[i].PortName, int(0x10 + i), 8);
        std::memset(a_->VpTable[i].NodeName, int(0x20 + i), 8);
    }
    std::memset(TvGetQueueDescriptor(a_, 0)->RequestRing, 0xAA,
                a_->RequestRingDepth * 64);  // stale ring data
    ASSERT_TRUE(Restart());
    const sim::tavrin::Icb& icb = *model_->state().icb;
    ASSERT_EQ(icb.vps.size(), 2u);
    EXPECT_EQ(icb.vps[0].options, 0x38);
    EXPECT_EQ(icb.vps[0].port_name[0], 0x11);
    EXPECT_EQ(icb.vps[0].node_name[7], 0x21);
    EXPECT_EQ(icb.vps[1].options, 0x30);
    EXPECT_EQ(icb.vps[1].port_name[0], 0x12);
    // The third entry (state 3) and everything behind it: zero.
    for (size_t at = 132 + 2 * 20; at < icb.raw.size(); ++at)
        ASSERT_EQ(icb.raw[at], 0) << at;

    // Every entry inactive, as find-adapter leaves the table: all of them counted, none named.
    for (ULONG i = 0; i < a_->MaxVp; i++)
        a_->VpTable[i].State = VP_STATE_INACTIVE;
    std::memset(TvGetQueueDescriptor(a_, 0)->RequestRing, 0xAA, a_->RequestRingDepth * 64);
    ASSERT_TRUE(Restart());
    const sim::tavrin::Icb& all = *model_->state().icb;
    EXPECT_EQ(all.vps.size(), size_t(a_->MaxVp - 1));
    EXPECT_EQ(all.raw.size(),
              132 + 20 * size_t(a_->MaxVp - 1) > 1412 ? 132 + 20 * size_t(a_->MaxVp - 1) : 1412);
    for (size_t at = 132; at < all.raw.size(); ++at)
        ASSERT_EQ(all.raw[at], 0) << at;
}

TEST_F(InitTest, InitializeFirmwareCodeFollowsTheAttributes) {
    const std::pair<uint32_t, uint16_t> cases[] = {{0x04, 0x0048}, {0x40, 0x0048}, {0x00, 0x0060}};
    for (const auto& [attributes, code] : cases) {
        SCOPED_TRACE(attributes);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        TavrinConfig config = Config(0x2261);  // the 27xx class starts from the flash image
        config.flash_spec->firmware->attributes = attributes;
        ASSERT_NE(Boot(config), nullptr);
        ASSERT_TRUE(model_->state().icb.has_value());
        EXPECT_EQ(model_->state().icb->command, code);
    }
}

TEST_F(InitTest, FirmwareOptions2ChangesPerFamily) {
    struct Case {
        uint16_t device;
        uint32_t set;
        uint32_t clear;
    } cases[] = {
        {0x2532, 0x40C00000, 0x033C0000},  // 25xx: bits 22, 23, 30; 18-21, 24, 25 clear
        {0x2261, 0x40400000, 0x03BC0000},  // 26xx class: bit 23 stays clear
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        NvramSpec nvram;
        nvram.options2 = 0x033C1020;  // the bits the driver clears set in the NVRAM
        ASSERT_NE(Boot(Config(c.device, nvram)), nullptr);
        const uint32_t options2 = model_->state().icb->options2;
        EXPECT_EQ(options2 & c.set, c.set);
        EXPECT_EQ(options2 & c.clear, 0u);
        EXPECT_EQ(options2 & 0x800, 0u);  // no FC-SP
    }
}

// The RDP and FC-SP parameter block: word 3 bit 0 always, word 15 130 on 25xx parts and later
// with FC-SP enabled and virtual fabrics on (VPFlags 0x40000000), else 2; word 18 bit 0 with
// FC-SP. The control block, sent after the block, enables FC-SP from NVRAM firmware options 2
// bit 11, so the block of the next start (a restart here) carries it.
TEST_F(InitTest, RdpAndFcspBlockFollowsFcspAndVirtualFabrics) {
    struct Case {
        uint16_t device;
        bool fcsp;
        const char* parameters;
        bool virtual_fabrics;  // VPFlags 0x40000000 after find-adapter
        uint32_t word15;
        uint32_t word18;
    } cases[] = {
        {0x2532, true, "vsan=1", true, 130, 1},
        {0x2532, true, "vsan=0", false, 2, 1},
        {0x2532, false, "vsan=1", true, 2, 0},
        {0x2422, true, "vsan=1", false, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << c.device << " " << c.fcsp << " " << c.parameters);
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        NvramSpec nvram;
        nvram.options2 = c.fcsp ? 0x1820 : 0x1020;
        ASSERT_NE(Boot(Config(c.device, nvram), false, c.parameters), nullptr);
        ASSERT_TRUE(Restart());
        EXPECT_EQ((a_->VPFlags & 0x40000000u) != 0, c.virtual_fabrics);
        const std::vector<uint8_t>& block = model_->state().parameters_rdp;
        ASSERT_GE(block.size(), 76u);
        EXPECT_EQ(sim::le32(block.data(), 12) & 1, 1u);
        EXPECT_EQ(sim::le32(block.data(), 60), c.word15);
        EXPECT_EQ(sim::le32(block.data(), 72) & 1, c.word18);
    }
}

// On the 26xx and 27xx classes an NVRAM asking for a fabric-assigned port name sets it in the
// control block, keeps the port name from before, and GET_ID then reads the name the switch
// assigned from mailboxes 16-19; the 25xx class asks for none and reads no further registers.
TEST_F(InitTest, FabricAssignedPortNameOnTheNewerFamiliesOnly) {
    struct Case {
        uint16_t device;
        bool enabled;
        uint64_t assigned;             // what the switch assigns on the adapter's F_Port
        std::array<uint16_t, 4> name;  // mailboxes 16-19 as the driver reads them
    } cases[] = {{0x2031, true, 0x2F00'1122'3344'5566ull, {0x2F00, 0x1122, 0x3344, 0x5566}},
                 {0x2261, true, 0x2F01'0000'0000'0A01ull, {0x2F01, 0, 0, 0x0A01}},
                 {0x2532, false, 0x2F02'0000'0000'0A02ull, {0xBEEF, 0xBEEF, 0xBEEF, 0xBEEF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        switch_config_.assigned_port_names = {{0, c.assigned}};  // a switch of its own each time
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        NvramSpec nvram;
        nvram.options1 |= 0x40;
        ASSERT_NE(Boot(Config(c.device, nvram), true), nullptr);
        EXPECT_EQ((a_->ExtraFlags3 & TV_XF3_FABRIC_PORT_NAME) != 0, c.enabled);
        EXPECT_EQ(HasLine("TvInitializeAdapter: FA_WWPN is enabled"), c.enabled);
        ASSERT_TRUE(model_->state().icb);
        if (c.enabled) {
            EXPECT_NE(model_->state().icb->options1 & 0x40, 0u);
            EXPECT_EQ(std::memcmp(a_->OriginalPortName, a_->PortName, 8), 0);
        }
        TvMailboxWords in{};
        TvMailboxWords out;
        for (USHORT& w : out)
            w = 0xBEEF;
        in[0] = TV_MBC_GET_ADAPTER_ID;
        BOOLEAN ok = FALSE;
        AsDriver(sim::kPassiveLevel, [&] { ok = TvMailboxCommandEx(a_, out, 11, 20, in); });
        ASSERT_TRUE(ok);
        EXPECT_EQ((out[7] & 0x4000) != 0, c.enabled);
        for (unsigned i = 0; i < 4; i++) {
            EXPECT_EQ(out[16 + i], c.name[i]) << i;
        }
        host.debug().clear();
        model_->disconnect();
        fabric_.reset();
        switch_ = nullptr;
    }
}

TEST_F(InitTest, ExecutionThrottleFromTheResourceCounts) {
    struct Case {
        uint16_t device;
        bool fail;
        uint16_t throttle;
    } cases[] = {{0x2532, false, 2048}, {0x2532, true, 0xFFFF}, {0x2261, false, 0xFFFF}};
    for (const Case& c : cases) {
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        auto model = AddAdapter(Config(c.device));
        if (c.fail)
            model->fail_mailbox(0x0042, 0x4005, 0, 1);
        ASSERT_NE(Start(*model), nullptr);
        EXPECT_EQ(model->state().icb->execution_throttle, c.throttle) << c.device << " " << c.fail;
    }
}

// ---- queue registration ---------------------------------------------------------------------

TEST_F(InitTest, TheSharedRequestPairRegistersResponseQueuesAndRequestQueueOne) {
    struct Case {
        uint16_t device;
        uint16_t shared_options;  // request queue 1's mailbox 1
    } cases[] = {{0x2532, 0x00C0},
                 {0x2261, 0x20C0}};  // 0x40: options 2 bit 22; 27xx: the out-index shadow
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        host.topology.processors_per_group = 8;
        ASSERT_NE(Boot(Config(c.device), false, "orq=1;nq=8;qos=0"), nullptr);
        ASSERT_EQ(a_->NumCqs, 8);
        std::vector<uint16_t> responses, requests;
        for (const MailboxRecord& r : Commands(0x001F)) {
            ((r.in[1] & 0x0002) ? responses : requests).push_back(r.in[4]);
            if (r.in[1] & 0x0002) {
                EXPECT_EQ(r.in[5], 64);
                EXPECT_EQ(r.in[14], r.in[4]);  // vector = queue index
                const TvQueueDescriptor* q = TvGetQueueDescriptor(a_, r.in[4]);
                EXPECT_EQ(r.in[3], USHORT(q->ResponseRingPhysical));
                EXPECT_EQ(r.in[7], USHORT(q->ResponseRingPhysical >> 32));
            } else {
                EXPECT_EQ(r.in[1], c.shared_options);
                EXPECT_EQ(r.in[5], a_->RequestRingDepth);
                EXPECT_EQ(r.in[10], 1);  // completed on response queue 1
            }
        }
        EXPECT_EQ(responses, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(requests, (std::vector<uint16_t>{1}));
        EXPECT_EQ(model_->state().response_queues.size(), 8u);
        EXPECT_EQ(model_->state().request_queues.size(), 2u);
        EXPECT_NE(TvGetQueueDescriptor(a_, 1)->Flags & TV_QD_REGISTERED, 0u);
        EXPECT_EQ(TvGetQueueDescriptor(a_, 2)->Flags & TV_QD_REGISTERED, 0u);
    }
}

TEST_F(InitTest, OwnRequestQueuesAreCompletedOnTheirOwnResponseQueue) {
    host.topology.processors_per_group = 4;
    ASSERT_NE(Boot(Config(0x2532), false, "orq=0;nq=4;qos=0"), nullptr);
    std::vector<uint16_t> requests;
    for (const MailboxRecord& r : Commands(0x001F)) {
        if (r.in[1] & 0x0002)
            continue;
        requests.push_back(r.in[4]);
        EXPECT_EQ(r.in[10], r.in[4]);
        EXPECT_EQ(r.in[1] & 0x0080, 0);
    }
    EXPECT_EQ(requests, (std::vector<uint16_t>{1, 2, 3}));
}

// The QoS request queues of the fixed level table, registered at the start: shared request
// queues (0x0080) completed on response queue 0, the interrupt handshake from options 2 bit 22
// (0x0040), the out-index shadow on the 27xx class (0x2000), and the bandwidth option (0x0100)
// exactly for the levels with bit 7; mailbox 12 a level's low seven bits, the vector the queue.
TEST_F(InitTest, FixedTableQosQueuesAreSharedRequestQueuesCompletedOnQueueZero) {
    // The fixed table's levels without bit 7: bandwidth values and plain priorities.
    const std::vector<uint16_t> bandwidth = {0x0A, 0x14, 0x1E, 0x28, 0x32,
                                             0x3C, 0x46, 0x50, 0x5A, 0x64};
    const std::vector<uint16_t> plain = {1, 2, 3, 4, 5};
    struct Case {
        uint16_t device;
        uint16_t options;  // without the bandwidth bit
    } cases[] = {{0x2532, 0x00C0}, {0x2261, 0x20C0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        host.topology.processors_per_group = 2;
        ASSERT_NE(Boot(Config(c.device), false, "orq=0;nq=2;qos=2"), nullptr);
        size_t qos_queues = 0, bandwidth_queues = 0;
        for (const MailboxRecord& r : Commands(0x001F)) {
            if ((r.in[1] & 0x0002) || r.in[4] < 2)
                continue;  // response queues and the two queue pairs' request queues
            ++qos_queues;
            const bool wide = (r.in[1] & 0x0100) != 0;
            bandwidth_queues += wide ? 1 : 0;
            EXPECT_EQ(r.in[1] & ~0x0100, c.options) << r.in[4];
            EXPECT_EQ(r.in[10], 0) << r.in[4];
            EXPECT_EQ(r.in[11], 0) << r.in[4];
            EXPECT_EQ(r.in[14], r.in[4]);
            const std::vector<uint16_t>& values = wide ? bandwidth : plain;
            EXPECT_NE(std::find(values.begin(), values.end(), r.in[12]), values.end())
                << r.in[4] << ": " << r.in[12];
        }
        EXPECT_GE(qos_queues, 2u);
        EXPECT_GE(bandwidth_queues, 1u);
        EXPECT_LT(bandwidth_queues, qos_queues);
    }
}

// A QoS group registered on demand: its request queues use 0x4080 on the 26xx class and later
// (0x0080 before), the interrupt handshake only where the response interrupt handshake is kept
// (the 26xx class with MSI-X turns it off), the out-index shadow on the 27xx class; mailbox 11
// names the group (0 for the last one), mailbox 12 its level (1 in the default table).
TEST_F(InitTest, AQosGroupRegisteredOnDemandCarriesItsGroupAndTheFamilysSharedOption) {
    struct Case {
        uint16_t device;
        uint16_t options;
    } cases[] = {{0x2532, 0x00C0}, {0x2031, 0x4080}, {0x2261, 0x6080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        host.topology.processors_per_group = 2;
        ASSERT_NE(Boot(Config(c.device), false, "orq=0;nq=2"), nullptr);
        const USHORT levels = a_->QosGroupCount;
        for (USHORT group : {USHORT(1), USHORT(levels + 1)}) {
            SCOPED_TRACE(group);
            const size_t before = model_->state().mailbox_history.size();
            BOOLEAN ok = FALSE;
            AsDriver(sim::kPassiveLevel, [&] { ok = TvInitMqQosFw(a_, group); });
            EXPECT_TRUE(ok);
            const std::vector<MailboxRecord> sent = MailboxCommands(*model_, before, 0x001F);
            ASSERT_FALSE(sent.empty());
            for (const MailboxRecord& r : sent) {
                EXPECT_EQ(r.in[1], c.options);
                EXPECT_EQ(r.in[10], 0);
                EXPECT_EQ(r.in[11], group == levels + 1 ? 0 : group);
                EXPECT_EQ(r.in[12], 1);
                EXPECT_EQ(r.in[14], r.in[4]);
            }
        }
    }
}

TEST_F(InitTest, AFailedQueueRegistrationLogsAndFailsTheStart) {
    host.topology.processors_per_group = 4;
    auto model = AddAdapter(Config(0x2532));
    model_ = model;
    model->fail_mailbox(0x001F, 0x4005, 0, 1);
    SetParameters("orq=0;nq=4;qos=0;msevtwrkaround=0");
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    a_ = Ext(adapter);
    EXPECT_TRUE(Disabled());
    uint32_t value = 0;
    EXPECT_EQ(Logged(0xF0110000, &value), 1u);
    EXPECT_EQ(value, 0x4005u);
    EXPECT_TRUE(HasLine("TvInitMqFw: MBOX_CMD_MULTI_QUEUE_INIT cmd failed"));
}

TEST_F(InitTest, ARestartRegistersOnlyTheQosQueuesRegisteredBefore) {
    host.topology.processors_per_group = 2;
    ASSERT_NE(Boot(Config(0x2532), false, "orq=0;nq=2;qos=2"), nullptr);
    ASSERT_NE(a_->Qom & TV_QOM_FIXED_QOS_TABLE, 0u);
    // The QoS request queues behind the two queue pairs, registered at the start.
    std::vector<uint16_t> first;
    for (const MailboxRecord& r : Commands(0x001F)) {
        if (!(r.in[1] & 0x0002) && r.in[4] >= 2)
            first.push_back(r.in[4]);
    }
    ASSERT_GE(first.size(), 2u);
    // One of them loses its registration (as a deleted QoS group leaves it): a restart skips it.
    TvGetQueueDescriptor(a_, first[0])->Flags &= ~TV_QD_REGISTERED;
    const size_t before = model_->state().mailbox_history.size();
    ASSERT_TRUE(Restart());
    std::vector<uint16_t> again;
    for (const MailboxRecord& r : MailboxCommands(*model_, before, 0x001F)) {
        if (!(r.in[1] & 0x0002) && r.in[4] >= 2)
            again.push_back(r.in[4]);
    }
    EXPECT_EQ(again, std::vector<uint16_t>(first.begin() + 1, first.end()));
}

}  // namespace
}  // namespace tv::testing
