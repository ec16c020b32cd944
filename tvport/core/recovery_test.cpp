// Recovery, resets and aborts on the simulated host: the task-management and abort entries as
// the firmware reads them, the requests each reset or abort flushes and the order of those it
// keeps, the marker a cleanup owes, task management by mailbox, the bus reset's paths, and
// system-error recovery with its flush statuses, its pause and its end (started again, or
// disabled).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/host/byte_order.h"
#include "tvport/core/io.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/recovery.h"
#include "tvport/core/srbext.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using sim::kMillisecond;
using sim::fabric::LunConfig;
using sim::storport::CallKind;
using sim::storport::DataDirection;
using sim::storport::ScsiRequest;
using tv::testing::IoTest;

// Completions of the test's own requests, by request.
std::map<PVOID, int> g_completions;
VOID CountCompletion(PVOID Srb) {
    g_completions[Srb]++;
}

// A request of the test's own on queue 0, its completion counted.
struct OwnRequest : tv::testing::TestRequest {
    OwnRequest(TvQueueDescriptor* queue, UCHAR path, UCHAR target, UCHAR lun)
        : TestRequest(queue, path, target, lun, CountCompletion) {}
    int completions() const { return g_completions[(PVOID)&srb]; }
};

LunConfig Lun(uint64_t number) {
    LunConfig lun;
    lun.lun = number;
    return lun;
}

class RecoveryTest : public IoTest {
  protected:
    void SetUp() override {
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
        g_completions.clear();
    }
    void Begin(const std::string& parameters = "") {
        ASSERT_NE(Boot(0x2532, parameters), nullptr);
        ShareTracing();
        disk_ = &AddTarget(1, {Lun(0), Lun(1)});
        device_ = Present(*disk_, 0, 0, 0x81);
        a_->AdapterState = TV_AS_READY;
    }
    TvQueueDescriptor* Q0() { return TvGetQueueDescriptor(a_, 0); }
    std::unique_ptr<OwnRequest> Own(UCHAR path, UCHAR target, UCHAR lun) {
        return std::make_unique<OwnRequest>(Q0(), path, target, lun);
    }
    template <class F>
    auto Driver(F fn) -> decltype(fn()) {
        decltype(fn()) result{};
        AsDriver(sim::kDispatchLevel, [&] { result = fn(); });
        return result;
    }
    // The 64 bytes of queue 0's ring entry just before the in index.
    std::vector<uint8_t> LastEntry() {
        const USHORT in = Q0()->RequestIn;
        const USHORT last = in == 0 ? (USHORT)(a_->RequestRingDepth - 1) : (USHORT)(in - 1);
        const uint8_t* e = Q0()->RequestRing + (size_t)last * 64;
        return std::vector<uint8_t>(e, e + 64);
    }
    // Forgets a slot the test's own request holds, so that teardown finds the table as the
    // requests Storport knows left it.
    void Release(OwnRequest& r) {
        for (ULONG s = 0; s < TV_QD_OUTSTANDING_SLOTS; ++s) {
            if (Q0()->Outstanding[s] == (ULONG64)(ULONG_PTR)r.p()) {
                Q0()->Outstanding[s] = 0;
                Q0()->OutstandingCount--;
            }
        }
    }
    void SetNvram16(size_t offset, uint16_t value) { sim::put_le16(&a_->Nvram[offset], value); }

    sim::fabric::Target* disk_ = nullptr;
    TvDeviceDataEntry* device_ = nullptr;
};

// The task-management entry of a target and a LUN reset, and the flag a link-down state adds:
// the bytes the firmware reads, from the entry's documented layout.
TEST_F(RecoveryTest, TaskManagementEntryBytes) {
    Begin();
    a_->RATov = 10;
    const UCHAR pid[3] = {0x01, 0x02, 0xEF};  // domain, area, AL_PA
    struct Case {
        const char* name;
        USHORT flags;
        ULONG state;
        uint32_t wire_flags;
    } cases[] = {
        {"target reset", 0x0002, TV_AS_READY, 0x00000002},
        {"LUN reset", 0x0010, TV_AS_READY, 0x00000010},
        {"LUN reset with the link down", 0x0010, TV_AS_LINK_DOWN, 0x80000010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Own(0, 0, 5);
        a_->AdapterState = c.state;
        ASSERT_EQ(
            Driver([&] { return TvSendTMbyIOCB(a_, 0x0123, pid, 5, c.flags, r->p(), 3, device_); }),
            1);
        const std::vector<uint8_t> e = LastEntry();
        std::vector<uint8_t> want(64, 0);
        want[0] = 0x14;
        want[1] = 1;
        sim::put_le32(&want[4], r->ext()->HandleSlot);
        sim::put_le16(&want[8], 0x0123);
        sim::put_le16(&want[14], 11);  // fabric time-out + 1
        want[18] = 5;
        sim::put_le32(&want[24], c.wire_flags);
        want[48] = 0xEF;
        want[49] = 0x02;
        want[50] = 0x01;
        want[51] = 3;
        EXPECT_EQ(e, want);
        EXPECT_EQ(Q0()->Outstanding[r->ext()->HandleSlot], (ULONG64)(ULONG_PTR)r->p());
        Release(*r);
    }
}

// The abort entry names the command by the handle it was sent with and its request queue; the
// abort request holds a slot of its own. Without a request no entry goes out at all.
TEST_F(RecoveryTest, AbortEntryBytesAndAnAbortWithoutARequestIsRefused) {
    Begin();
    a_->CurrentVpIndex = 0x0102;
    const UCHAR pid[3] = {0x0A, 0x0B, 0x0C};
    auto r = Own(0, 0, 0);
    ASSERT_TRUE(
        Driver([&] { return TvSendAbortByIOCB(a_, 0x0081, pid, 0x02010007, 0x0004, r->p()); }));
    std::vector<uint8_t> want(64, 0);
    want[0] = 0x33;
    want[1] = 1;
    sim::put_le32(&want[4], r->ext()->HandleSlot);
    sim::put_le16(&want[8], 0x0081);
    sim::put_le16(&want[10], 0x0004);
    sim::put_le32(&want[12], 0x02010007);
    sim::put_le16(&want[16], 0x02);
    want[48] = 0x0C;
    want[49] = 0x0B;
    want[50] = 0x0A;
    want[51] = 0x02;  // low byte of the current VP index
    EXPECT_EQ(LastEntry(), want);
    Release(*r);

    const USHORT in = Q0()->RequestIn;
    EXPECT_FALSE(Driver([&] { return TvSendAbortByIOCB(a_, 0x0081, pid, 7, 0, nullptr); }));
    EXPECT_EQ(Q0()->RequestIn, in);
    EXPECT_EQ(Q0()->Outstanding[0], 0u);
}

// No free slot: the entry's ring position is given back and the reset ends ERROR, after the
// queued requests of its target (reset device) or LUN (reset LUN) were flushed.
TEST_F(RecoveryTest, AResetThatCannotBeQueuedEndsErrorAndFlushesItsScope) {
    struct Case {
        const char* name;
        BOOLEAN (*reset)(TvDeviceExtension*, PVOID);
        bool other_lun_flushed;
    } cases[] = {{"target reset", TvResetDevice, true}, {"LUN reset", TvResetLun, false}};
    Begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_completions.clear();
        auto same = Own(0, 0, 1);
        auto other_lun = Own(0, 0, 0);
        auto other_target = Own(0, 1, 1);
        for (auto* r : {same.get(), other_lun.get(), other_target.get()})
            AsDriver(sim::kDispatchLevel, [&] { TvQueueCommand(a_, r->p()); });
        std::vector<ULONG64> saved(Q0()->Outstanding, Q0()->Outstanding + TV_QD_OUTSTANDING_SLOTS);
        for (ULONG s = 0; s < TV_QD_OUTSTANDING_SLOTS; ++s)
            if (Q0()->Outstanding[s] == 0)
                Q0()->Outstanding[s] = AQ_IOCB_SIG_FIRST;  // every slot taken
        const USHORT in = Q0()->RequestIn;
        auto reset = Own(0, 0, 1);
        Driver([&] { return c.reset(a_, reset->p()); });
        std::copy(saved.begin(), saved.end(), Q0()->Outstanding);
        EXPECT_EQ(reset->srb.SrbStatus, SRB_STATUS_ERROR);
        EXPECT_EQ(Q0()->RequestIn, in);
        EXPECT_EQ(same->completions(), 1);
        EXPECT_EQ(same->srb.SrbStatus, SRB_STATUS_BUS_RESET);
        EXPECT_EQ(other_lun->completions(), c.other_lun_flushed ? 1 : 0);
        EXPECT_EQ(other_target->completions(), 0);
        Driver([&] { return TvCleanupAfterReset(a_), TRUE; });  // empties the list
        a_->bSendMarkerFlag = 0;
    }
}

// An abort flushes the LUN's queued requests. Its command not with the firmware, it stays
// SUCCESS and sends nothing; its command outstanding but no slot free for the abort's own entry,
// it ends ABORT_FAILED with the ring position given back.
TEST_F(RecoveryTest, AbortWithoutItsCommandOutstandingStaysSuccessAndWithoutRoomFails) {
    Begin();
    auto victim = Own(0, 0, 1);
    auto queued = Own(0, 0, 1);
    AsDriver(sim::kDispatchLevel, [&] { TvQueueCommand(a_, queued->p()); });
    auto abort = Own(0, 0, 1);
    abort->srb.Function = SRB_FUNCTION_ABORT_COMMAND;
    abort->srb.NextSrb = &victim->srb;
    const USHORT in = Q0()->RequestIn;
    Driver([&] { return TvAbortCommand(a_, abort->p()); });
    EXPECT_EQ(abort->srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Q0()->RequestIn, in) << "no abort entry";
    EXPECT_EQ(queued->completions(), 1) << "the LUN's queued request flushed";
    EXPECT_EQ(victim->completions(), 0);

    std::vector<ULONG64> saved(Q0()->Outstanding, Q0()->Outstanding + TV_QD_OUTSTANDING_SLOTS);
    bool placed = false;
    for (ULONG s = 0; s < TV_QD_OUTSTANDING_SLOTS; ++s) {
        if (Q0()->Outstanding[s] != 0)
            continue;
        const bool here = !placed && s != 0;
        Q0()->Outstanding[s] = here ? (ULONG64)(ULONG_PTR)victim->p() : AQ_IOCB_SIG_FIRST;
        placed |= here;
    }
    ASSERT_TRUE(placed);
    abort->srb.SrbStatus = 0;
    Driver([&] { return TvAbortCommand(a_, abort->p()); });
    std::copy(saved.begin(), saved.end(), Q0()->Outstanding);
    EXPECT_EQ(abort->srb.SrbStatus, SRB_STATUS_ABORT_FAILED);
    EXPECT_EQ(Q0()->RequestIn, in);
    EXPECT_EQ(victim->completions(), 0);
}

TEST_F(RecoveryTest, MatchLevels) {
    Begin();
    auto ref = Own(1, 2, 3);
    struct Case {
        UCHAR path, target, lun;
        ULONG level;
        ULONG match;
    } cases[] = {
        {1, 9, 9, 0, 1}, {2, 2, 3, 0, 0}, {1, 2, 9, 1, 1}, {1, 9, 3, 1, 0},
        {1, 2, 3, 2, 1}, {1, 2, 4, 2, 0}, {1, 2, 3, 3, 0},
    };
    for (const Case& c : cases) {
        auto r = Own(c.path, c.target, c.lun);
        EXPECT_EQ(TvMatchSrbs(a_, r->p(), ref->p(), c.level), c.match)
            << int(c.path) << "/" << int(c.target) << "/" << int(c.lun) << " level " << c.level;
    }
}

// Level 1 flushes every LUN of one target from the pending and the retry list; the others keep
// their order.
TEST_F(RecoveryTest, CleanupAtTargetLevelKeepsTheOthersInOrder) {
    Begin();
    std::vector<std::unique_ptr<OwnRequest>> pending, retry;
    const UCHAR targets[] = {0, 1, 0, 2, 0, 1};
    for (UCHAR i = 0; i < 6; ++i) {
        pending.push_back(Own(0, targets[i], i));
        retry.push_back(Own(0, targets[i], i));
        AsDriver(sim::kDispatchLevel, [&] {
            TvQueueCommand(a_, pending.back()->p());
            TvQueueRetryCommand(a_, retry.back()->p());
        });
    }
    auto ref = Own(0, 0, 7);
    TvCleanupRequest request{ref->p(), TV_MATCH_TARGET};
    EXPECT_TRUE(Driver([&] { return TvCleanupQueue(a_, &request); }));
    for (UCHAR i = 0; i < 6; ++i) {
        const int want = targets[i] == 0 ? 1 : 0;
        EXPECT_EQ(pending[i]->completions(), want) << "pending " << int(i);
        EXPECT_EQ(retry[i]->completions(), want) << "retry " << int(i);
        if (want) {
            EXPECT_EQ(pending[i]->srb.SrbStatus, SRB_STATUS_BUS_RESET);
        }
    }
    const std::vector<PVOID> kept_pending = {pending[1]->p(), pending[3]->p(), pending[5]->p()};
    const std::vector<PVOID> kept_retry = {retry[1]->p(), retry[3]->p(), retry[5]->p()};
    std::vector<PVOID> seen;
    for (PVOID e = Q0()->PendingHead; e != nullptr; e = TvSrbx(e)->Link)
        seen.push_back(e);
    EXPECT_EQ(seen, kept_pending);
    EXPECT_EQ(Q0()->PendingTail, pending[5]->p());
    EXPECT_EQ(Q0()->PendingCount, 3u);
    seen.clear();
    for (PVOID e = Q0()->RetryHead; e != nullptr; e = TvSrbx(e)->Link)
        seen.push_back(e);
    EXPECT_EQ(seen, kept_retry);
    Driver([&] { return TvCleanupAfterReset(a_), TRUE; });
}

// A cleanup completes pending and retry requests BUS_RESET and owes a marker; a second one
// before the marker went out completes nothing.
TEST_F(RecoveryTest, ASecondCleanupBeforeTheMarkerCompletesNothing) {
    Begin();
    a_->bSendMarkerFlag = 0;
    auto first = Own(0, 0, 0);
    auto second = Own(0, 0, 1);
    AsDriver(sim::kDispatchLevel, [&] {
        TvQueueCommand(a_, first->p());
        TvQueueRetryCommand(a_, second->p());
    });
    first->ext()->WaitSeconds = 4;
    Driver([&] { return TvCleanupAfterReset(a_), TRUE; });
    EXPECT_EQ(first->completions(), 1);
    EXPECT_EQ(second->completions(), 1);
    EXPECT_EQ(second->srb.SrbStatus, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(first->ext()->WaitSeconds, 0);
    EXPECT_EQ(a_->bSendMarkerFlag, 1u);

    auto late = Own(0, 0, 0);
    AsDriver(sim::kDispatchLevel, [&] { TvQueueCommand(a_, late->p()); });
    Driver([&] { return TvCleanupAfterReset(a_), TRUE; });
    EXPECT_EQ(late->completions(), 0);
    EXPECT_EQ(Q0()->PendingHead, late->p());
    a_->bSendMarkerFlag = 0;
    Driver([&] { return TvCleanupAfterReset(a_), TRUE; });
}

// Task management by mailbox, executed by the firmware on the logged-in target: done (0x4000),
// answered with a non-zero completion (0x4005, still TRUE), or the mailbox failing (0xF000).
TEST_F(RecoveryTest, TaskManagementByMailboxReportsTheCompletionInTheStatus) {
    Begin();
    struct Case {
        const char* name;
        USHORT loop_id;
        bool fail_mailbox;
        BOOLEAN result;
        USHORT status;
    } cases[] = {
        {"done", 0x81, false, TRUE, 0x4000},
        {"no such port", 0x0123, false, TRUE, 0x4005},
        {"mailbox fails", 0x81, true, FALSE, 0xF000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fail_mailbox)
            model_->fail_mailbox(TV_MBC_EXECUTE_COMMAND_IOCB, 0x4006);
        TvMailboxWords status{};
        const BOOLEAN ok = Driver([&] {
            return TvSendTMByMb24(a_, c.loop_id, device_->PortId, 0, TV_TM_TARGET_RESET, status);
        });
        EXPECT_EQ(ok, c.result);
        EXPECT_EQ(status[0], c.status);
    }
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

// The pause around the timer's recovery: LoginTimeout x RetryCnt from NVRAM, each 0 taken as
// 1, held at 0xFFFF; one pause and one resume.
TEST_F(RecoveryTest, RecoveryUnderAPauseOfLoginTimeoutTimesRetryCount) {
    Begin();
    struct Case {
        uint16_t login, retry;
        uint64_t seconds;
    } cases[] = {{0, 0, 1}, {20, 8, 160}, {0, 30, 30}, {300, 300, 0xFFFF}};
    for (const Case& c : cases) {
        SetNvram16(TV_NVR_LOGIN_TIMEOUT, c.login);
        SetNvram16(TV_NVR_RETRY_COUNT, c.retry);
        const size_t first = adapter_->call_log().size();
        EXPECT_TRUE(Driver([&] { return TvStorProcSysError(a_, nullptr); }));
        std::vector<uint64_t> pauses;
        size_t resumes = 0;
        for (size_t i = first; i < adapter_->call_log().size(); ++i) {
            const auto& e = adapter_->call_log()[i];
            if (e.kind == CallKind::Pause)
                pauses.push_back(e.value);
            if (e.kind == CallKind::Resume && !e.by_storport)
                resumes++;
        }
        EXPECT_EQ(pauses, std::vector<uint64_t>{c.seconds}) << c.login << " x " << c.retry;
        EXPECT_EQ(resumes, 1u);
        EXPECT_EQ(a_->AdapterFlags & TV_AF_PAUSED, 0u);
        a_->AdapterState = TV_AS_READY;
    }
}

// Recovery ends what the driver holds: BUS_RESET while the adapter is enabled, NO_HBA once it
// is disabled; an adapter that answers all ones, or one recovered during a restart, ends
// disabled (its requests BUS_RESET first), a present one is reset and started again.
struct EndCase {
    const char* name;
    bool gone;
    bool disabled;
    uint8_t status;
    bool ends_disabled;
    bool restarting = false;  // AdapterFlags bit 15: a restart is in progress
};
class RecoveryEndTest : public RecoveryTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RecoveryEndTest, FlushStatusesAndTheEnd) {
    const EndCase& c = GetParam();
    Begin();
    ScsiRequest tur;
    tur.address = {0, 0, 0};
    tur.cdb = {0, 0, 0, 0, 0, 0};
    tur.direction = DataDirection::None;
    model_->faults().drop_status_entries = 1;  // the request stays with the driver
    const uint64_t id = adapter_->submit(tur);
    host.run_for(5 * kMillisecond);
    ASSERT_FALSE(adapter_->done(id));
    auto pending = Own(0, 0, 1);
    auto retry = Own(0, 0, 1);
    AsDriver(sim::kDispatchLevel, [&] {
        TvQueueCommand(a_, pending->p());
        TvQueueRetryCommand(a_, retry->p());
    });
    if (c.disabled)
        a_->AdapterFlags |= TV_AF_DISABLED;
    if (c.restarting)
        a_->AdapterFlags |= TV_AF_RESTART;
    if (c.gone)
        model_->vanish();
    const ULONG errors = a_->SystemErrorCount;
    const uint64_t resets = model_->state().resets;
    Driver([&] { return TvProcessSystemError(a_); });
    host.run_for(5 * kMillisecond);
    ASSERT_TRUE(adapter_->done(id));
    EXPECT_EQ(adapter_->take_result(id).srb_status, c.status);
    EXPECT_EQ(pending->completions(), 1);
    EXPECT_EQ(retry->completions(), 1);
    EXPECT_EQ(retry->srb.SrbStatus, c.status);
    EXPECT_EQ(Q0()->OutstandingCount, 0u);
    EXPECT_EQ(a_->SystemErrorCount, errors + 1);
    EXPECT_EQ((a_->AdapterFlags & TV_AF_DISABLED) != 0, c.ends_disabled);
    EXPECT_EQ(HasLine("TvProcessSystemError: RCP Regs not accessible"), c.gone);
    if (!c.ends_disabled) {
        EXPECT_EQ(a_->AdapterFlags & (TV_AF_RESTART | TV_AF_POLLING), 0u);
        EXPECT_GT(model_->state().resets, resets);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, RecoveryEndTest,
    ::testing::Values(EndCase{"Present", false, false, SRB_STATUS_BUS_RESET, false},
                      EndCase{"Gone", true, false, SRB_STATUS_BUS_RESET, true},
                      EndCase{"AlreadyDisabled", false, true, SRB_STATUS_NO_HBA, true},
                      EndCase{"DuringARestart", false, false, SRB_STATUS_BUS_RESET, true, true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A bus reset with `rstbus` 2 resets the loop but leaves the lists and the marker flag alone;
// otherwise the lists are flushed and a marker is owed.
struct RstbusCase {
    const char* name;
    const char* parameters;
    int completions;
    ULONG marker;
};
class BusResetTest : public RecoveryTest, public ::testing::WithParamInterface<RstbusCase> {};

TEST_P(BusResetTest, CleanupFollowsRstbus) {
    const RstbusCase& c = GetParam();
    Begin(c.parameters);
    a_->bSendMarkerFlag = 0;
    auto queued = Own(0, 0, 0);
    AsDriver(sim::kDispatchLevel, [&] { TvQueueCommand(a_, queued->p()); });
    const size_t first = model_->state().mailbox_history.size();
    EXPECT_TRUE(Driver([&] { return TvResetBus(a_, 0); }));
    EXPECT_EQ(tv::testing::MailboxCommands(*model_, first, 0x0072).size(), 1u);
    EXPECT_EQ(queued->completions(), c.completions);
    EXPECT_EQ(a_->bSendMarkerFlag, c.marker);
    a_->bSendMarkerFlag = 0;
    Driver([&] { return TvCleanupAfterReset(a_), TRUE; });
}

INSTANTIATE_TEST_SUITE_P(Recovery, BusResetTest,
                         ::testing::Values(RstbusCase{"Rstbus2LeavesTheLists", "rstbus=2", 0, 0},
                                           RstbusCase{"Rstbus1CleansUp", "rstbus=1", 1, 1}),
                         [](const ::testing::TestParamInfo<RstbusCase>& info) {
                             return std::string(info.param.name);
                         });

// With target resets enabled (and no LIP asked for) the bus reset sends one by mailbox to each
// online device but tapes, and no loop reset.
TEST_F(RecoveryTest, BusResetSendsTargetResetsToOnlineDevicesButTapes) {
    Begin();
    SetNvram16(TV_NVR_HOST_PARAMS, 0x0800);
    sim::fabric::Target& tape = AddTarget(2, {Lun(0)});
    TvDeviceDataEntry* tape_entry = Present(tape, 0, 1, 0x82, 0x20000000);
    sim::fabric::Target& away = AddTarget(3, {Lun(0)});
    TvDeviceDataEntry* away_entry = Present(away, 0, 2, 0x83);
    away_entry->DeviceState = TV_DS_OFFLINE;
    ASSERT_NE(a_->VpTable, nullptr);
    a_->VpTable[0].NextDeviceSlot = 3;
    const size_t first = model_->state().mailbox_history.size();
    EXPECT_TRUE(Driver([&] { return TvResetBus(a_, 0); }));
    const auto resets = tv::testing::MailboxCommands(*model_, first, 0x0054);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_TRUE(tv::testing::MailboxCommands(*model_, first, 0x0072).empty());
    EXPECT_EQ(CountLines("TvResetBus: Target reset to DeviceSlot 0 LID 0081"), 1u);
    EXPECT_EQ(CountLines("TvResetBus: Skipping target reset to DeviceSlot 1 LID 0082"), 1u);
    EXPECT_EQ(CountLines("TvResetBus: Skipping target reset to DeviceSlot 2 LID 0083"), 1u);
    EXPECT_NE(tape_entry->DeviceFlags & TV_DF_IN_USE, 0u);
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

// A loop reset the firmware refuses with command error (0x4005) is logged and the bus reset goes
// on; any other failure starts a firmware dump and fails the bus reset.
TEST_F(RecoveryTest, AFailedLoopResetDumpsUnlessTheCommandWasRefused) {
    Begin();
    struct Case {
        uint16_t status;
        bool dump;
    } cases[] = {{0x4005, false}, {0x4006, true}};
    for (const Case& c : cases) {
        model_->fail_mailbox(0x0072, c.status);
        EXPECT_EQ(Driver([&] { return TvResetBus(a_, 0); }), c.dump ? FALSE : TRUE)
            << std::hex << c.status;
        EXPECT_TRUE(HasLine("TvResetBus: RESET_LIP cmd failed"));
        EXPECT_EQ((a_->FwDumpFlag & TV_FWD_IN_PROGRESS) != 0, c.dump) << std::hex << c.status;
    }
    host.run_for(2 * sim::kSecond);  // the capture runs in the timer and ends in recovery
}

// The retry queue by device state: a not-ready device's request waits one second per pass while
// its time-out allows (TO above 3, W below TO - 4), then ends TIMEOUT; an offline device's ends
// SELECTION_TIMEOUT on the first pass.
TEST_F(RecoveryTest, RetryQueueWaitsForANotReadyDeviceUntilItsTimeOut) {
    Begin();
    struct Case {
        UCHAR state;
        ULONG timeout;
        int passes_kept;  // passes after which the request is still queued
        uint8_t status;
    } cases[] = {
        {TV_DS_NOT_READY, 3, 0, SRB_STATUS_TIMEOUT},
        {TV_DS_NOT_READY, 4, 0, SRB_STATUS_TIMEOUT},
        {TV_DS_NOT_READY, 5, 1, SRB_STATUS_TIMEOUT},
        {TV_DS_NOT_READY, 30, 26, SRB_STATUS_TIMEOUT},
        {TV_DS_OFFLINE, 30, 0, SRB_STATUS_SELECTION_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " TO " << c.timeout);
        g_completions.clear();
        auto r = Own(0, 0, 0);
        r->srb.TimeOutValue = c.timeout;
        r->ext()->Device = device_;
        device_->DeviceState = c.state;
        AsDriver(sim::kDispatchLevel, [&] { TvQueueRetryCommand(a_, r->p()); });
        int pass = 0;
        while (r->completions() == 0 && pass < 100) {
            Driver([&] { return TvRetryQueue(a_, nullptr); });
            pass++;
        }
        EXPECT_EQ(pass, c.passes_kept + 1);
        EXPECT_EQ(r->srb.SrbStatus, c.status);
        EXPECT_EQ(Q0()->RetryHead, nullptr);
    }
    device_->DeviceState = TV_DS_ONLINE;
}

// A ready device's request goes out again with the loop ID and port ID the device has now and
// the firmware time-out less the seconds it waited: TO - W - 3 with `ulpto`, TO - W - 5 without
// (TO above 25); a request that waited too long for its rule keeps the time-out it was built with
// (TO 30 built with 27 under `ulpto`), not a longer one.
TEST_F(RecoveryTest, RetryQueueResubmitsWithTheTimeOutLessTheWait) {
    Begin();
    struct Case {
        bool ulpto;
        ULONG timeout;
        USHORT waited;
        uint16_t wire_timeout;
    } cases[] = {{true, 30, 4, 23}, {false, 30, 4, 21}, {false, 20, 4, 20},
                 {true, 5, 1, 5},   {true, 30, 28, 27}, {false, 40, 36, 35}};
    // The firmware's answers would go to requests the test has taken back from the table.
    model_->faults().drop_status_entries = std::size(cases);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ulpto " << c.ulpto << " TO " << c.timeout);
        if (c.ulpto)
            a_->ExtendedFlags |= TV_EF_ULPTO;
        else
            a_->ExtendedFlags &= ~TV_EF_ULPTO;
        auto r = Own(0, 0, 0);
        r->srb.TimeOutValue = c.timeout;
        r->srb.SrbFlags = SRB_FLAGS_NO_DATA_TRANSFER;
        r->ext()->Device = device_;
        r->ext()->MessageId = 0;
        ASSERT_TRUE(Driver([&] { return TvBuildCommand(a_, r->p()); }));
        // What the entry held when it was queued is stale now.
        sim::put_le16(r->ext()->Entries + 8, 0x0EEE);
        r->ext()->WaitSeconds = c.waited;
        AsDriver(sim::kDispatchLevel, [&] { TvQueueRetryCommand(a_, r->p()); });
        Driver([&] { return TvRetryQueue(a_, nullptr); });
        EXPECT_EQ(Q0()->RetryHead, nullptr);
        const std::vector<uint8_t> e = LastEntry();
        EXPECT_EQ(e[0], 0x18);
        EXPECT_EQ(sim::le16(&e[8]), 0x81);
        EXPECT_EQ(sim::le16(&e[10]), c.wire_timeout);
        EXPECT_EQ(e[48], device_->PortId[2]);
        EXPECT_EQ(e[50], device_->PortId[0]);
        Release(*r);
    }
    host.run_for(10 * kMillisecond);
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

// With `mapddb` on a loop, recovery forgets the device database (the topology is read before
// recovery resets it); on a fabric the entries stay. A disabled adapter, so that no start
// rebuilds the database afterwards.
TEST_F(RecoveryTest, MappedDatabaseIsClearedOnlyOnALoop) {
    Begin();
    struct Case {
        USHORT topology;
        bool cleared;
    } cases[] = {{TV_TOPOLOGY_LOOP, true}, {3, false}};
    const TvDeviceDataEntry saved = *device_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topology);
        host.debug().clear();
        *device_ = saved;
        a_->DeviceCount = 1;
        a_->AdapterFlags |= TV_AF_MAPDDB | TV_AF_DISABLED;
        a_->CurrRcpConfig = c.topology;
        Driver([&] { return TvProcessSystemError(a_); });
        EXPECT_EQ(HasLine("TvProcessSystemError: MAP_DDB Clear device DB, LID 0081"), c.cleared);
        EXPECT_EQ(device_->DeviceFlags & TV_DF_IN_USE, c.cleared ? 0u : TV_DF_IN_USE);
        EXPECT_EQ(a_->DeviceCount, c.cleared ? 0 : 1);
        EXPECT_EQ(a_->CurrRcpConfig, 0xFFFF) << "no topology known until the next GET_ID";
    }
    *device_ = saved;
}

// Target and LUN resets through Storport: the entry goes out on queue 0, the firmware executes
// it on the target and its status entry completes the request.
// Each reset's completion through the response path sends the marker its kind owes, on the
// request's queue: a LUN reset names the device and the LUN (modifier 0, LUN in byte 18), a
// target reset the device (modifier 1), both by the device's loop ID.
TEST_F(RecoveryTest, ResetsThroughStorportCompleteWithTheFirmwaresAnswer) {
    Begin();
    struct Case {
        uint8_t function;
        uint8_t modifier;
        uint8_t lun_byte;
    } cases[] = {{SRB_FUNCTION_RESET_LOGICAL_UNIT, 0, 1}, {SRB_FUNCTION_RESET_DEVICE, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.function));
        std::vector<USHORT> in;
        for (ULONG q = 0; q < a_->NumQueueDescriptors; q++)
            in.push_back(a_->QueueDescriptors[q].RequestIn);
        const sim::storport::ScsiResult r =
            adapter_->send_function(c.function, sim::storport::LunAddress{0, 0, 1});
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(Q0()->OutstandingCount, 0u);
        // The marker entries written since (the ring keeps what the driver wrote).
        std::vector<std::vector<uint8_t>> markers;
        for (ULONG q = 0; q < a_->NumQueueDescriptors; q++) {
            const TvQueueDescriptor& d = a_->QueueDescriptors[q];
            for (USHORT i = in[q]; i != d.RequestIn; i = USHORT((i + 1) % a_->RequestRingDepth)) {
                const uint8_t* e = d.RequestRing + size_t(i) * 64;
                if (e[0] == 0x04)
                    markers.emplace_back(e, e + 64);
            }
        }
        ASSERT_EQ(markers.size(), 1u);
        EXPECT_EQ(sim::le16(markers[0].data() + 8), 0x81) << "the device's loop ID";
        EXPECT_EQ(markers[0][10], c.modifier);
        EXPECT_EQ(markers[0][18], c.lun_byte);
    }
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

}  // namespace
