// tvport's recovery end to end, on the discovery the driver runs itself: a 25xx on a switch with
// eight arrays, found, logged in and scanned, carries a verified workload of reads and writes
// through the class-driver layer while the link bounces, a target is lost, targets answer busy,
// the firmware fails or loses commands, the adapter is pulled, and Storport resets and aborts.
// Storport checks that every request completes once; unload checks that no pool is left.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::kSecond;
using sim::Nanoseconds;
using sim::storport::DataDirection;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

constexpr uint32_t kTargets = 8;
constexpr uint32_t kBlocks = 8;  // per request, 512-byte blocks
constexpr uint32_t kBlockSize = 512;

std::vector<uint8_t> Rw10(uint8_t opcode, uint32_t lba, uint16_t blocks) {
    return {opcode,       0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}

// What the workload saw: requests that ended good, final failures by SRB status (per SCSI
// target), class-driver re-sends, and reads whose data differed from what was written.
struct Tally {
    unsigned good = 0;
    unsigned retried = 0;
    unsigned mismatches = 0;
    Nanoseconds first_failure = 0;                          // when the first failed request ended
    std::map<uint8_t, std::map<uint8_t, unsigned>> failed;  // target -> SRB status -> count
    unsigned Failed() const {
        unsigned n = 0;
        for (const auto& [target, statuses] : failed)
            for (const auto& [status, count] : statuses)
                n += count;
        return n;
    }
};

// A scheduled step of a run: `at` from the workload's start.
struct Step {
    Nanoseconds at;
    std::function<void()> run;
};

class RecoveryScenario : public TvTest {
  protected:
    void TearDown() override {
        TvTest::TearDown();
        if (model_ != nullptr)
            model_->disconnect();
    }

    // Eight two-LUN arrays on a switch; the adapter's NVRAM asks for state-change registration
    // (options 3 bit 5). Discovery runs on its own; Storport's scan then finds the 16 LUNs.
    void Build() {
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::SwitchConfig sw;
        sw.name = "sw1";
        switch_ = &fabric_->add_switch(sw);
        for (uint32_t n = 1; n <= kTargets; n++) {
            sim::fabric::TargetConfig c;
            c.name = "array" + std::to_string(n);
            c.wwpn = sim::fabric::make_wwpn(0x300 + n);
            c.wwnn = sim::fabric::make_wwnn(0x300 + n);
            for (uint64_t lun = 0; lun < 2; lun++) {
                sim::fabric::LunConfig l;
                l.lun = lun;
                l.blocks = 65536;
                c.luns.push_back(l);
            }
            targets_.push_back(&fabric_->add_target(c));
            fabric_->attach(*targets_.back(), *switch_);
        }
        sim::fabric::HostPortConfig hp;
        hp.name = "hba0";
        hp.wwpn = 0x210000005E2532A0ull;  // the default NVRAM port name
        hp.wwnn = 0x200000005E2532A0ull;
        auto port = fabric_->add_host_port(hp);
        fabric_->attach(*port, *switch_);
        sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
        sim::tavrin::NvramSpec nvram;
        nvram.options3 = 0x4020;
        config.flash_spec->nvram.push_back(nvram);
        model_ = AddAdapter(config);
        model_->connect(port);
        SetParameters("dbglevel=3");
        sim::storport::StartOptions options;
        options.scan = false;
        adapter_ = Start(*model_, options);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
        ASSERT_TRUE(RunUntilDiscoveryQuiet(a_));
        ASSERT_TRUE(AllOnline());
        adapter_->rescan();
        ASSERT_EQ(adapter_->luns().size(), 2 * kTargets);
        for (const sim::storport::Lun& lun : adapter_->luns())
            luns_.push_back(LunState{lun.address, 0, false, false, 0, {}, 0});
    }

    // Every array's device entry is online.
    bool AllOnline() {
        unsigned online = 0;
        for (ULONG i = 0; i < a_->NumDb; i++) {
            const TvDeviceDataEntry& d = a_->DeviceDatabase[i];
            online += (d.DeviceFlags & TV_DF_IN_USE) && d.DeviceState == TV_DS_ONLINE;
        }
        return online == kTargets;
    }
    bool RunUntilAllOnline(Nanoseconds within) {
        return host.run_until([&] { return a_->AdapterState == TV_AS_READY && AllOnline(); },
                              host.now() + within);
    }
    // The SCSI target Storport's scan gave array n (1 ..): the entry with its port ID.
    UCHAR TargetOf(uint32_t n) {
        const uint32_t id = targets_[n - 1]->port_id();
        for (ULONG i = 0; i < a_->NumDb; i++) {
            const TvDeviceDataEntry& d = a_->DeviceDatabase[i];
            if ((d.DeviceFlags & TV_DF_IN_USE) &&
                (uint32_t(d.PortId[0]) << 16 | uint32_t(d.PortId[1]) << 8 | d.PortId[2]) == id)
                return UCHAR(i % TV_SCSI_IDS_PER_BUS);
        }
        ADD_FAILURE() << "array " << n << " not in the device database";
        return 0xFF;
    }
    TvDeviceDataEntry& EntryOf(uint32_t n) { return a_->DeviceDatabase[TargetOf(n)]; }
    ULONG Parked() {
        ULONG n = 0;
        for (ULONG q = 0; const TvQueueDescriptor* d = TvGetQueueDescriptor(a_, q); q++)
            n += d->RetryCount;
        return n;
    }

    // The workload: on every LUN, one class request at a time, every `pace`: a write of a fresh
    // pattern, then a read of it checked byte for byte, over `span`; `steps` happen at their
    // times. Then the host runs until every request has ended.
    Tally Drive(Nanoseconds span, std::vector<Step> steps = {}, uint32_t timeout_seconds = 60,
                Nanoseconds pace = 20 * kMillisecond) {
        Tally tally;
        const Nanoseconds start = host.now();
        const Nanoseconds end = start + span;
        size_t next_step = 0;
        auto issue = [&](LunState& s) {
            ScsiRequest r;
            r.address = s.address;
            r.timeout_seconds = timeout_seconds;
            if (!s.reading)
                s.generation++;
            const uint32_t lba = (s.generation % 64) * kBlocks;
            if (!s.reading) {
                s.written = TestPattern(kBlocks * kBlockSize, uint8_t(s.generation));
                r.cdb = Rw10(0x2A, lba, kBlocks);
                r.direction = DataDirection::Out;
                r.data = s.written;
            } else {
                r.cdb = Rw10(0x28, lba, kBlocks);
                r.direction = DataDirection::In;
                r.data.resize(kBlocks * kBlockSize);
            }
            s.id = adapter_->submit_class(r);
            s.busy = true;
            s.due = host.now() + pace;
        };
        auto reap = [&](LunState& s) {
            if (!s.busy || !adapter_->done(s.id))
                return;
            s.busy = false;
            const ScsiResult r = adapter_->take_result(s.id);
            tally.retried += r.class_retries > 0;
            if (!r.ok()) {
                tally.failed[s.address.target][SRB_STATUS(r.srb_status)]++;
                if (tally.first_failure == 0)
                    tally.first_failure = host.now();
                s.reading = false;  // what a failed write left is unknown: write again
                return;
            }
            tally.good++;
            if (s.reading && r.data != s.written)
                tally.mismatches++;
            s.reading = !s.reading;
        };
        for (;;) {
            while (next_step < steps.size() && host.now() >= start + steps[next_step].at)
                steps[next_step++].run();
            bool any = false;
            Nanoseconds wake = UINT64_MAX;
            for (LunState& s : luns_) {
                reap(s);
                if (!s.busy && host.now() < end && host.now() >= s.due)
                    issue(s);
                any |= s.busy;
                if (!s.busy && host.now() < end)
                    wake = std::min(wake, s.due);
            }
            if (next_step < steps.size())
                wake = std::min(wake, start + steps[next_step].at);
            if (!any && wake == UINT64_MAX)
                break;
            auto done = [&] {
                for (LunState& s : luns_)
                    if (s.busy && adapter_->done(s.id))
                        return true;
                return false;
            };
            if (wake == UINT64_MAX) {
                if (!host.run_until(done, host.now() + 600 * kSecond)) {
                    ADD_FAILURE() << "requests still outstanding";
                    break;
                }
            } else {
                host.run_until(done, std::max(wake, host.now()));
            }
        }
        return tally;
    }
    // A workload that met no fault: every request good, its data intact.
    void ExpectAllGood(const Tally& t, unsigned at_least = 2 * kTargets) {
        EXPECT_GE(t.good, at_least);
        EXPECT_EQ(t.Failed(), 0u) << [&] {
            std::string out;
            for (const auto& [target, statuses] : t.failed)
                for (const auto& [status, count] : statuses)
                    out += " target " + std::to_string(target) + " status " +
                           std::to_string(status) + " x" + std::to_string(count);
            return out;
        }();
        EXPECT_EQ(t.mismatches, 0u);
    }

    struct LunState {
        LunAddress address;
        uint64_t id = 0;
        bool busy = false;
        bool reading = false;
        uint32_t generation = 0;
        std::vector<uint8_t> written;
        Nanoseconds due = 0;
    };

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::vector<sim::fabric::Target*> targets_;
    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
    std::vector<LunState> luns_;
};

// A link bounce shorter than the port-down time: the requests that meet the link down wait on
// the retry lists (or are ended for the class driver to send again) and every one ends good
// once discovery has the targets online again.
TEST_F(RecoveryScenario, ALinkBounceShorterThanThePortDownTimeResumesEveryRequest) {
    Build();
    ASSERT_GT(a_->PortDownRetryCount, 2);
    ULONG parked = 0;
    const Tally t = Drive(6 * kSecond, {{1 * kSecond, [&] { model_->link_down(); }},
                                        {1500 * kMillisecond, [&] { parked = Parked(); }},
                                        {2 * kSecond, [&] { model_->link_up(); }}});
    EXPECT_GT(parked, 0u) << "requests waited on the retry lists during the bounce";
    ExpectAllGood(t, 8 * kTargets);
    EXPECT_TRUE(AllOnline());
    EXPECT_EQ(Parked(), 0u);
}

// A target lost for good goes offline once PortDownRetryCount seconds have passed; its requests
// end SELECTION_TIMEOUT, the other targets' end good throughout. When it returns, discovery
// brings it back online and it carries data again.
TEST_F(RecoveryScenario,
       ALostTargetGoesOfflineAfterThePortDownTimeAndItsRequestsEndSelectionTimeout) {
    Build();
    const UCHAR lost = TargetOf(3);
    const TvDeviceDataEntry& entry = EntryOf(3);
    const Nanoseconds limit = a_->PortDownRetryCount * kSecond;
    Nanoseconds gone = 0;
    const Tally t = Drive(limit + 6 * kSecond, {{kSecond, [&] {
                                                     gone = host.now();
                                                     fabric_->disappear(*targets_[2]);
                                                 }}});
    for (const auto& [target, statuses] : t.failed) {
        EXPECT_EQ(target, lost) << "only the lost target's requests fail";
        for (const auto& [status, count] : statuses)
            EXPECT_EQ(status, SRB_STATUS_SELECTION_TIMEOUT) << count;
    }
    EXPECT_GT(t.Failed(), 0u);
    EXPECT_EQ(t.mismatches, 0u);
    EXPECT_GT(t.good, 8 * kTargets);
    EXPECT_EQ(entry.DeviceState, TV_DS_OFFLINE);
    // Nothing fails before the count-down ends (at a one-second tick).
    EXPECT_GE(t.first_failure + kSecond, gone + limit);

    fabric_->reappear(*targets_[2]);
    ASSERT_TRUE(RunUntilAllOnline(30 * kSecond));
    ExpectAllGood(Drive(2 * kSecond));
}

// Busy and queue-full targets: their requests are retried until the target answers again and
// then end good; a target that stays busy past a request's time-out ends it with an error.
TEST_F(RecoveryScenario, BusyAndQueueFullTargetsAreRetriedUntilTheyAnswer) {
    Build();
    struct Case {
        const char* name;
        sim::fabric::TargetMode mode;
        Nanoseconds spell;
    } cases[] = {
        {"busy", sim::fabric::TargetMode::kBusy, 3 * kSecond},
        // Storport re-sends a queue-full answer itself, 100 times 10 ms apart.
        {"queue full", sim::fabric::TargetMode::kQueueFull, 500 * kMillisecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tally t = Drive(6 * kSecond,
                              {{kSecond, [&] { targets_[1]->set_mode(c.mode); }},
                               {kSecond + c.spell,
                                [&] { targets_[1]->set_mode(sim::fabric::TargetMode::kNormal); }}});
        ExpectAllGood(t, 8 * kTargets);
    }
    // A target that stays busy: its request ends with an error by its own time-out, without
    // Storport's time-out and resets.
    targets_[1]->set_mode(sim::fabric::TargetMode::kBusy);
    ScsiRequest r;
    r.address = luns_[2].address;
    ASSERT_EQ(r.address.target, TargetOf(2));
    r.cdb = Rw10(0x28, 0, kBlocks);
    r.direction = DataDirection::In;
    r.data.resize(kBlocks * kBlockSize);
    r.timeout_seconds = 30;
    const uint64_t id = adapter_->submit(r);
    ASSERT_TRUE(host.run_until([&] { return adapter_->done(id); }, host.now() + 31 * kSecond));
    EXPECT_NE(SRB_STATUS(adapter_->take_result(id).srb_status), SRB_STATUS_SUCCESS);
    EXPECT_FALSE(adapter_->recovering());
    targets_[1]->set_mode(sim::fabric::TargetMode::kNormal);
}

// Firmware failures and lost commands end in recovery: the requests the adapter held are ended
// for the class driver, the adapter is reset, initialised and rediscovers its targets, and the
// workload goes on with every request ending good.
struct Failure {
    const char* name;
    std::function<void(RecoveryScenario*)> inject;
    bool meets_requests;  // workload requests are in flight during the recovery
};
void PrintTo(const Failure& f, std::ostream* os) {
    *os << f.name;
}

class RecoveryFailureScenario : public RecoveryScenario,
                                public ::testing::WithParamInterface<Failure> {
  public:
    sim::tavrin::TavrinAdapter& model() { return *model_; }
    sim::storport::Adapter& adapter() { return *adapter_; }
    sim::fabric::Fabric& fabric() { return *fabric_; }
    uint32_t PortIdOf(uint32_t n) { return targets_[n - 1]->port_id(); }
};

TEST_P(RecoveryFailureScenario, EndsInRecoveryAndTheWorkloadContinues) {
    Build();
    const size_t recoveries = CountLines("TvProcessSystemError: Restart RISC");
    const size_t resets = MailboxCommands(*model_, 0, 0x0048).size();  // INITIALIZE_FIRMWARE
    const Tally t = Drive(40 * kSecond, {{kSecond, [&] { GetParam().inject(this); }}});
    EXPECT_EQ(CountLines("TvProcessSystemError: Restart RISC"), recoveries + 1) << "one recovery";
    EXPECT_GT(MailboxCommands(*model_, 0, 0x0048).size(), resets) << "initialised again";
    EXPECT_EQ(a_->AdapterFlags & TV_AF_DISABLED, 0u);
    EXPECT_TRUE(AllOnline()) << "rediscovered";
    ExpectAllGood(t, 8 * kTargets);
    if (GetParam().meets_requests) {
        EXPECT_GT(t.retried, 0u) << "held requests were ended for the class driver";
    }
    ExpectAllGood(Drive(2 * kSecond));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RecoveryFailureScenario,
    ::testing::Values(
        Failure{"SystemError",
                [](RecoveryScenario* t) {
                    static_cast<RecoveryFailureScenario*>(t)->model().system_error();
                },
                true},
        // The loop reset of Storport's bus reset is never answered: a mailbox time-out. The
        // workload waits for the reset, which Storport sends with the units' queues held.
        Failure{"MailboxTimeout",
                [](RecoveryScenario* t) {
                    auto* s = static_cast<RecoveryFailureScenario*>(t);
                    sim::tavrin::MailboxFault lost;
                    lost.command = 0x0072;  // RESET_LIP
                    lost.kind = sim::tavrin::MailboxFault::Kind::kNoAnswer;
                    s->model().faults().mailbox.push_back(lost);
                    (void)s->adapter().send_function(SRB_FUNCTION_RESET_BUS, std::nullopt,
                                                     sim::storport::SrbKind::Default, 120);
                },
                false},
        // An RSCN's name-server pass whose CT requests the firmware never answers.
        Failure{"UnansweredNameServerRequests",
                [](RecoveryScenario* t) {
                    auto* s = static_cast<RecoveryFailureScenario*>(t);
                    s->model().drop_status_of(0x29, 1);
                    s->fabric().send_rscn_to_registered({0x00010000});
                },
                true},
        // A login (or address check) the firmware never answers, after an RSCN for one array.
        Failure{"UnansweredLogin",
                [](RecoveryScenario* t) {
                    auto* s = static_cast<RecoveryFailureScenario*>(t);
                    s->model().drop_status_of(0x52, 1);
                    s->fabric().send_rscn_to_registered({s->PortIdOf(4)});
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// A pulled adapter: its registers read all ones, it is disabled, and every request it held and
// every later one ends NO_HBA, which the class driver does not send again.
TEST_F(RecoveryScenario, ARemovedAdapterIsDisabledAndEveryRequestEndsNoHba) {
    Build();
    const Tally t = Drive(4 * kSecond, {{kSecond, [&] { model_->vanish(); }}});
    EXPECT_NE(a_->AdapterFlags & TV_AF_DISABLED, 0u);
    EXPECT_EQ(t.mismatches, 0u);
    unsigned no_hba = 0;
    for (const auto& [target, statuses] : t.failed)
        for (const auto& [status, count] : statuses) {
            EXPECT_EQ(status, SRB_STATUS_NO_HBA);
            no_hba += count;
        }
    EXPECT_GE(no_hba, 2 * kTargets) << "every LUN's requests after the removal";
}

// Storport's own LUN, target and bus resets and an abort in the middle of the workload: the
// requests they end are sent again by the class driver and every request ends good.
TEST_F(RecoveryScenario, StorportsResetsAndAbortsDuringTheWorkloadLeaveEveryRequestGood) {
    Build();
    const UCHAR t2 = TargetOf(2), t5 = TargetOf(5);
    std::vector<ScsiResult> answers;
    const Tally t = Drive(
        8 * kSecond,
        {{kSecond,
          [&] {
              answers.push_back(
                  adapter_->send_function(SRB_FUNCTION_RESET_LOGICAL_UNIT, LunAddress{0, t2, 1}));
          }},
         {2 * kSecond,
          [&] {
              answers.push_back(
                  adapter_->send_function(SRB_FUNCTION_RESET_DEVICE, LunAddress{0, t5, 0}));
          }},
         {3 * kSecond, [&] { answers.push_back(adapter_->send_function(SRB_FUNCTION_RESET_BUS)); }},
         {5 * kSecond, [&] {
              // A request its target never answers, aborted.
              targets_[6]->set_mode(sim::fabric::TargetMode::kSilent);
              ScsiRequest r;
              r.address = LunAddress{0, TargetOf(7), 1};
              r.cdb = Rw10(0x28, 4096, kBlocks);
              r.direction = DataDirection::In;
              r.data.resize(kBlocks * kBlockSize);
              const uint64_t victim = adapter_->submit(r);
              host.run_for(50 * kMillisecond);
              answers.push_back(adapter_->abort(victim));
              targets_[6]->set_mode(sim::fabric::TargetMode::kNormal);
              EXPECT_TRUE(
                  host.run_until([&] { return adapter_->done(victim); }, host.now() + 5 * kSecond));
              EXPECT_NE(SRB_STATUS(adapter_->take_result(victim).srb_status), SRB_STATUS_SUCCESS);
          }}});
    ASSERT_EQ(answers.size(), 4u);
    for (const ScsiResult& r : answers) {
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);
    }
    ExpectAllGood(t, 8 * kTargets);
    ASSERT_TRUE(RunUntilAllOnline(30 * kSecond));
    ExpectAllGood(Drive(2 * kSecond));
}

}  // namespace
}  // namespace tv::testing
