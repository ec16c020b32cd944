// The one-second timer on the simulated host, tick by tick under virtual time: adapter presence
// and the vanish count, the disabled adapter's flush and its re-enable attempt, the name-server
// and login-descriptor watchdogs, name-server re-login, what a pending system error leaves out,
// and the deferred creation of virtual ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tvport/core/io.h"
#include "tvport/core/queues.h"
#include "tvport/core/recovery.h"
#include "tvport/core/srbext.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMicrosecond;
using sim::kMillisecond;
using sim::fabric::LunConfig;

constexpr uint32_t kHostStatus = 0x44;  // RISC-to-host status, the register presence reads
constexpr uint32_t kControlDmaShutdown = 0x00000010;  // control/status bit 4 as the chip keeps it

// Completions of the test's own requests, by request, with what the chip's DMA was doing then.
struct Seen {
    int count = 0;
    bool dma_was_shut = false;
};
std::map<PVOID, Seen> g_seen;
sim::tavrin::TavrinAdapter* g_model = nullptr;
VOID CountCompletion(PVOID Srb) {
    Seen& s = g_seen[Srb];
    s.count++;
    s.dma_was_shut = g_model != nullptr && (g_model->state().control_status & kControlDmaShutdown);
}

// A request of the test's own on queue 0 for `device`, its completion counted.
struct OwnRequest : TestRequest {
    OwnRequest(TvQueueDescriptor* queue, TvDeviceDataEntry* device, ULONG timeout)
        : TestRequest(queue, 0, 0, 0, CountCompletion) {
        srb.TimeOutValue = timeout;
        ext()->Device = device;
    }
    const Seen& seen() { return g_seen[(PVOID)&srb]; }
};

LunConfig Lun(uint64_t number) {
    LunConfig lun;
    lun.lun = number;
    return lun;
}

class TimerTest : public IoTest {
  protected:
    void SetUp() override {
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        g_seen.clear();
    }
    void TearDown() override {
        g_model = nullptr;
        IoTest::TearDown();
    }
    void Begin() {
        ASSERT_NE(Boot(0x2532), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        g_model = model_.get();
        disk_ = &AddTarget(1, {Lun(0)});
        device_ = Present(*disk_, 0, 0, 0x81);
        a_->AdapterState = TV_AS_READY;
        host.debug().clear();
    }
    // Lets the name-server registration the timer starts after start-up run first.
    void Settle() {
        ASSERT_TRUE(host.run_until(
            [&] { return (a_->ExtraFlags & TV_XF_FDMI_REQUESTED) == 0 && a_->SnsState == 0; },
            host.now() + 60 * sim::kSecond));
        host.run_for(2 * sim::kSecond);
    }
    TvQueueDescriptor* Q0() { return TvGetQueueDescriptor(a_, 0); }
    // Runs the host through the next `n` ticks of the timer (each just past its due time).
    void Ticks(int n) {
        for (int i = 0; i < n; i++) {
            ASSERT_TRUE(adapter_->timer_armed()) << "tick " << i << ": the timer was not re-armed";
            host.run_for(adapter_->timer_due() - host.now() + kMicrosecond);
        }
    }
    void Driver(const std::function<void()>& fn) { AsDriver(sim::kDispatchLevel, fn); }
    sim::tavrin::TavrinFaults::AllOnesReads& Lost() { return model_->faults().all_ones_reads; }
    bool Disabled() const { return (a_->AdapterFlags & TV_AF_DISABLED) != 0; }
    size_t Pauses() {
        size_t n = 0;
        for (const auto& e : adapter_->call_log())
            n += e.kind == sim::storport::CallKind::Pause;
        return n;
    }

    sim::fabric::Target* disk_ = nullptr;
    TvDeviceDataEntry* device_ = nullptr;
};

// The host status register read all ones on a tick: once (the second read good) counts the tick,
// twice disables at once; a good tick starts the count again. Lost reads per tick, and the tick
// on which the adapter ends disabled (0: never).
struct PresenceCase {
    const char* name;
    std::string lost_reads;
    int disabled_on;
};
class PresenceTest : public TimerTest, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(PresenceTest, VanishCountDisablesTheAdapter) {
    const PresenceCase& c = GetParam();
    Begin();
    Settle();  // no start-up work in the ticks counted
    int disabled_on = 0;
    for (size_t tick = 0; tick < c.lost_reads.size() && disabled_on == 0; tick++) {
        Lost().offset = kHostStatus;
        Lost().count = unsigned(c.lost_reads[tick] - '0');
        Ticks(1);
        Lost().count = 0;
        if (Disabled())
            disabled_on = int(tick) + 1;
    }
    EXPECT_EQ(disabled_on, c.disabled_on);
    if (c.disabled_on != 0) {
        EXPECT_NE(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u);
        EXPECT_EQ(a_->VanishCount, 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timer, PresenceTest,
    ::testing::Values(PresenceCase{"OneLostReadPerTickDisablesOnTheSixth", "1111111", 6},
                      PresenceCase{"FiveLostTicksAreNotEnough", "11111", 0},
                      PresenceCase{"TwoLostReadsInOneTickDisableAtOnce", "2", 1},
                      PresenceCase{"AGoodTickStartsTheCountAgain", "11111011111", 0},
                      PresenceCase{"TwoLostReadsAfterSomeLostTicks", "112", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A disabled adapter whose registers still answer (a temperature shutdown keeps the firmware
// running) has its DMA shut down before any request it holds ends NO_HBA: outstanding, pending
// and waiting for a retry, on the first disabled tick.
TEST_F(TimerTest, DisabledAdapterEndsEveryRequestNoHbaAfterItsDmaIsShutDown) {
    Begin();
    OwnRequest pending(Q0(), device_, 30);
    OwnRequest waiting(Q0(), device_, 30);
    OwnRequest outstanding(Q0(), device_, 30);
    Driver([&] {
        TvQueueCommand(a_, pending.p());
        TvQueueRetryCommand(a_, waiting.p());
    });
    // The slot a submitted request holds, as the submission leaves it.
    Q0()->Outstanding[7] = (ULONG64)(ULONG_PTR)outstanding.p();
    Q0()->OutstandingCount++;
    ASSERT_EQ(model_->state().control_status & kControlDmaShutdown, 0u);

    a_->AdapterFlags |= TV_AF_DISABLED;  // what the temperature-shutdown event sets
    Ticks(1);
    for (OwnRequest* r : {&pending, &waiting, &outstanding}) {
        EXPECT_EQ(r->seen().count, 1);
        EXPECT_TRUE(r->seen().dma_was_shut) << "completed while the chip could still write";
        EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_NO_HBA);
    }
    EXPECT_EQ(Q0()->OutstandingCount, 0u);
    EXPECT_EQ(Q0()->Outstanding[7], 0u);
    EXPECT_EQ(Q0()->PendingHead, nullptr);
    EXPECT_EQ(Q0()->RetryHead, nullptr);
    EXPECT_EQ(CountLines("TvRetryTimer: Adapter/RCP chip disabled"), 1u);
    Ticks(5);
    EXPECT_EQ(CountLines("TvRetryTimer: Adapter/RCP chip disabled"), 5u) << "at most five";
}

// Every 240 seconds of a disabled adapter, one that was not found gone is recovered and comes
// back enabled; one whose registers read all ones stays disabled and is not reset.
TEST_F(TimerTest, ReenableAttemptAfter240SecondsStartsOnlyAPresentAdapter) {
    Begin();
    struct Case {
        const char* name;
        bool gone;
    } cases[] = {{"present", false}, {"gone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.gone) {
            Lost().offset = kHostStatus;  // the timer's own presence check finds it gone
            Lost().always = true;
            Ticks(1);
            ASSERT_TRUE(Disabled());
            ASSERT_EQ(a_->VanishCount, 5u);
        } else {
            a_->AdapterFlags |= TV_AF_DISABLED;
            Ticks(1);
        }
        Ticks(238);
        EXPECT_TRUE(Disabled()) << "before the 240th disabled tick";
        const size_t pauses = Pauses();
        Ticks(1);
        EXPECT_EQ(Disabled(), c.gone);
        EXPECT_EQ(Pauses() - pauses, c.gone ? 0u : 1u) << "the attempt's recovery under a pause";
        EXPECT_EQ(a_->LoopDownCount, 0u);
        Ticks(5);  // the start after the attempt's recovery
        EXPECT_EQ(Disabled(), c.gone);
    }
    EXPECT_EQ(a_->AdapterLoopId, 0xFFFF);
    Lost().always = false;
}

// A name-server command in flight counts one tick at a time; the firmware's own time-out is its
// limit, and it counts as lost (recovery) only two ticks beyond it.
TEST_F(TimerTest, NameServerWatchdogRecoversTwoTicksBeyondTheLimit) {
    Begin();
    // The command discovery would have in flight.
    a_->SnsState = 1;
    a_->SnsCmd = 0x71;
    a_->SnsTOLmt = 3;
    a_->SnsTOCnt = 0;
    const UCHAR errors = a_->SystemErrorCount;
    Ticks(5);
    EXPECT_EQ(a_->SnsTOCnt, 5);
    EXPECT_EQ(a_->SystemErrorCount, errors);
    Ticks(1);
    EXPECT_TRUE(HasLine("TvRetryTimer: Fatal error, Sns cmd 71 timed out (cnt 6 > limit 3)"));
    EXPECT_EQ(a_->SystemErrorCount, errors + 1);
    EXPECT_EQ(a_->SnsState, 0u) << "recovery ends the command";
    EXPECT_FALSE(Disabled());
}

// With a fabric time-out of 10 s the descriptor limit is 25 ticks: a descriptor times out on its
// 26th; while the link is ready, or while a name-server pass waits for it, that ends in
// recovery, otherwise only the descriptor ends.
TEST_F(TimerTest, LoginDescriptorTimesOutOnTick26WithAFabricTimeoutOf10) {
    Begin();
    struct Case {
        ULONG state;
        ULONG sns_state;  // a name-server pass waiting for the login
        bool recovers;
    } cases[] = {
        {TV_AS_PORT_UPDATE, 0, false}, {TV_AS_READY, 0, true}, {TV_AS_PORT_UPDATE, 9, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.state << " " << c.sns_state);
        host.debug().clear();
        a_->RATov = 10;
        // A descriptor as the login work takes one: in use, counted in the usage word.
        a_->IoDescs[3] = {};
        a_->IoDescs[3].IoDescFlags = TV_IOD_IN_USE | (3 << 1);
        a_->IoDescs[3].Signature = 0x00010003;
        a_->IoDescUsage = 1 << 1;
        const UCHAR errors = a_->SystemErrorCount;
        a_->AdapterState = c.state;
        Ticks(25);
        EXPECT_NE(a_->IoDescs[3].IoDescFlags & TV_IOD_IN_USE, 0) << "alive after 25 ticks";
        EXPECT_EQ(a_->IoDescs[3].IoDescAge, 25);
        a_->AdapterState = c.state;
        a_->SnsState = c.sns_state;
        Ticks(1);
        EXPECT_EQ(a_->IoDescs[3].IoDescFlags & TV_IOD_IN_USE, 0);
        EXPECT_EQ(a_->SystemErrorCount, errors + (c.recovers ? 1 : 0));
    }
}

// After the name server logged the port out, a re-login is tried every 22 ticks (on the first,
// the 23rd, the 45th) while fewer than 21 attempts have failed (the name server refuses each one
// here); an RSCN received after 21 failures starts the attempts afresh.
TEST_F(TimerTest, NameServerReloginEvery22TicksUntil21Attempts) {
    Begin();
    Settle();  // the refusals below meet only the re-logins
    struct Case {
        ULONG failed_before;
        bool rscn;
        int ticks;
        size_t relogins;
        ULONG failed_after;
    } cases[] = {{0, false, 43, 2, 2},
                 {0, false, 45, 3, 3},
                 {19, false, 45, 2, 21},
                 {21, false, 45, 0, 21},
                 {21, true, 45, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.failed_before << (c.rscn ? " rscn " : " ") << c.ticks);
        host.debug().clear();
        model_->faults().login_failures.assign(4, {});
        a_->ExtraFlags5 |= 0x00000200;  // the logout event's "name server logged us out"
        a_->LoginNSRetryCnt = c.failed_before;
        a_->LoginNSTickCnt = 0;
        if (c.rscn) {
            a_->RscnQueue[a_->RscnIn % 128] = 0x00010203;
            a_->RscnIn = (a_->RscnIn + 1) % 128;
            Driver([&] { TvIFProcRscnEntry(a_); });
            EXPECT_NE(a_->ExtraFlags5 & 0x00000800, 0u) << "the RSCN waits for the login";
        }
        Ticks(c.ticks);
        host.run_for(100 * kMillisecond);  // the last refusal
        EXPECT_EQ(CountLines("TvRetryTimer: Re-login Name Server"), c.relogins);
        EXPECT_EQ(a_->LoginNSRetryCnt, c.failed_after);
        a_->RscnOut = a_->RscnIn;
        a_->ExtraFlags5 &= ~0x00000800u;
    }
    model_->faults().login_failures.clear();
}

// With a system error pending only the presence, pause and watchdog work runs: the retry queue
// waits, so a not-ready device's request with a time-out of 3 ends TIMEOUT only once the error
// is gone (on the first tick otherwise).
TEST_F(TimerTest, ASystemErrorPendingHoldsTheRetryQueue) {
    Begin();
    device_->DeviceState = TV_DS_NOT_READY;
    OwnRequest r(Q0(), device_, 3);
    Driver([&] { TvQueueRetryCommand(a_, r.p()); });
    a_->AdapterFlags |= TV_AF_SYSTEM_ERROR;  // as the event handler leaves it for the DPC
    const ULONG64 ticks = a_->WorkingTicks;
    Ticks(3);
    EXPECT_EQ(a_->WorkingTicks, ticks + 3);
    EXPECT_EQ(r.seen().count, 0);
    a_->AdapterFlags &= ~TV_AF_SYSTEM_ERROR;
    Ticks(1);
    EXPECT_EQ(r.seen().count, 1);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_TIMEOUT);
}

// Virtual ports waiting for their deferred creation are created one per tick, lowest first.
TEST_F(TimerTest, DeferredVirtualPortsAreCreatedOnePerTickLowestFirst) {
    Begin();
    ASSERT_GE(a_->MaxVp, 5);
    a_->VpTable[0].State = 2;  // the physical port active
    a_->VPFlags |= 0x00000800;
    for (USHORT vp : {4, 2}) {
        a_->VpTable[vp].State = 6;  // enable pending, creation deferred
        a_->VpTable[vp].VpSlotFlags |= 0x0010;
    }
    a_->VpTable[3].State = 6;  // enable pending without the deferred creation
    // The VP modify entries (type 0x31) on request ring 0: VP index (byte 14), command 1 (byte 12)
    // and options 0x38 (byte 16).
    auto modified = [&] {
        std::vector<int> vps;
        for (ULONG i = 0; i < a_->RequestRingDepth; ++i) {
            const PUCHAR e = Q0()->RequestRing + 64 * i;
            if (e[0] == 0x31) {
                EXPECT_EQ(e[12], 1) << "enable";
                EXPECT_EQ(e[16], 0x38) << "options";
                vps.push_back(e[14]);
            }
        }
        std::sort(vps.begin(), vps.end());
        return vps;
    };
    Ticks(1);
    EXPECT_EQ(modified(), std::vector<int>{2});
    Ticks(1);
    EXPECT_EQ(modified(), (std::vector<int>{2, 4}));
    EXPECT_EQ(a_->VpTable[2].VpSlotFlags & 0x0010, 0);
}

// Once a logout has freed a login after the firmware ran out of them, the ready link's tick marks
// every offline public device for relogin (not ready, needs login, no retries counted); an
// initiator-only host entry and a device still online are left alone.
TEST_F(TimerTest, FreedLoginMarksOfflinePublicDevicesForRelogin) {
    Begin();
    TvDeviceDataEntry* offline = &a_->DeviceDatabase[1];
    *offline = *device_;
    offline->DeviceFlags = TV_DF_IN_USE | TV_DF_PUBLIC;
    offline->DeviceState = TV_DS_OFFLINE;
    offline->IoDescSlot = 0x3FFF;  // three retries, no descriptor
    offline->LoginRetryCnt = 4;
    if (a_->VpTable != nullptr && a_->VpTable[0].NextDeviceSlot < 2)
        a_->VpTable[0].NextDeviceSlot = 2;  // the entries discovery would have allocated
    device_->DeviceFlags |= TV_DF_PUBLIC;
    TvHostDataEntry* initiator = &a_->HostDatabase[0];
    *initiator = {};
    initiator->HostFlags = TV_DF_IN_USE | TV_DF_PUBLIC | TV_DF_INITIATOR_ONLY;
    a_->ExtendedFlags |= 0x00002000 | 0x00000200;  // out of logins, and a logout since
    a_->SnsState = 9;  // a pass running: the marking is seen before a relogin scan takes it
    Ticks(1);
    EXPECT_EQ(offline->DeviceState, TV_DS_NOT_READY);
    EXPECT_NE(offline->DeviceFlags & 0x80000000u, 0u);
    EXPECT_EQ(offline->IoDescSlot, 0x0FFF);
    EXPECT_EQ(offline->LoginRetryCnt, 0);
    EXPECT_EQ(device_->DeviceState, TV_DS_ONLINE);
    EXPECT_EQ(device_->DeviceFlags & 0x80000000u, 0u);
    EXPECT_EQ(initiator->HostState, TV_DS_OFFLINE);
    EXPECT_EQ(initiator->HostFlags & 0x80000000u, 0u);
    EXPECT_EQ(a_->ExtendedFlags & (0x00002000 | 0x00000200), 0u);
}

// The tick of a stopped adapter does nothing but re-arm, and neither does one without its
// descriptor table; the ticks after them work again.
TEST_F(TimerTest, EveryTickReArms) {
    Begin();
    a_->AdapterFlags |= TV_AF_STOPPED;
    const ULONG64 ticks = a_->WorkingTicks;
    Ticks(2);
    EXPECT_EQ(a_->WorkingTicks, ticks);
    a_->AdapterFlags &= ~TV_AF_STOPPED;
    Ticks(2);
    EXPECT_EQ(a_->WorkingTicks, ticks + 2);
    EXPECT_EQ(adapter_->timer_due() - host.now(), 1000 * kMillisecond - kMicrosecond);
    // The NUMA layout's pointer table gone, as a Stop leaves it (the record poked for it).
    const ULONG qom = a_->Qom;
    TvQueueDescriptor** table = a_->QueueDescriptorTable;
    a_->Qom |= TV_QOM_NUMA_PERF;
    a_->QueueDescriptorTable = nullptr;
    Ticks(2);
    EXPECT_EQ(CountLines("TvRetryTimer: NULL qdt"), 2u);
    EXPECT_EQ(a_->WorkingTicks, ticks + 2);
    a_->Qom = qom;
    a_->QueueDescriptorTable = table;
    Ticks(1);
    EXPECT_EQ(a_->WorkingTicks, ticks + 3);
}

}  // namespace
}  // namespace tv::testing
