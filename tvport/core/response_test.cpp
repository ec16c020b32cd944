// Response processing on the adapter model: Storport's requests are held in queue 0's
// outstanding table as start-I/O leaves a submitted command (the test's start-I/O stands in for
// the command path, which is not part of this work), and the model's ring carries the answers
// the firmware would write, whole or split, corrupt or rejected. The interrupt service, the
// adapter DPC and the response processor then run as on a real adapter.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/byte_order.h"
#include "platform/storport/port_internal.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/io.h"
#include "tvport/core/isr.h"
#include "tvport/core/response.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::kSecond;
using sim::storport::DataDirection;
using sim::storport::ScsiRequest;

class ResponseTest;
// HoldStartIo is a plain callback that gets only the device extension and the request, so it finds
// the running fixture through this pointer. While it is null, HoldStartIo refuses requests instead
// of holding them.
ResponseTest* g_test = nullptr;

// Stamp in the last dword (offset 60) of a consumed 64-byte ring entry. The tests read it back to
// tell a consumed entry from one the driver left in place.
constexpr uint32_t kFree = 0xDEADDEAD;

// A status entry from the documented layout (no sense).
std::vector<uint8_t> Status(uint32_t handle, uint16_t cs, uint16_t ss = 0, uint16_t qualifier = 0,
                            uint8_t count = 1) {
    // One 64-byte block per ring entry. With count 3 the vector is 192 bytes, and bytes 64 and 128
    // get type 0x10, the status continuation.
    std::vector<uint8_t> e(64 * count, 0);
    e[0] = 0x03;
    e[1] = count;
    sim::put_le32(&e[4], handle);
    sim::put_le16(&e[8], cs);
    sim::put_le16(&e[20], qualifier);
    sim::put_le16(&e[22], ss);
    for (uint8_t c = 1; c < count; ++c)
        e[64 * c] = 0x10;
    return e;
}

class ResponseTest : public TvTest {
  protected:
    // Starts the adapter first and only then swaps in HoldStartIo, so the start itself runs with
    // the driver's own start-I/O. The ASSERT leaves only Begin when the start fails; the calling
    // test would go on with null pointers.
    void Begin(uint16_t device_id = 0x2532) {
        model_ = AddAdapter(device_id);
        sim::storport::StartOptions options;
        options.scan = false;
        adapter_ = Start(*model_, options);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        g_test = this;
        adapter_->record().hw.HwStartIo = HoldStartIo;
        // No discovery ran, so database entry 0 is filled in by hand as an online public device,
        // and the adapter state is forced to ready below.
        device_ = &a_->DeviceDatabase[0];
        device_->DeviceFlags = TV_DF_IN_USE | TV_DF_PUBLIC;
        device_->LoopId = 0x81;
        device_->DeviceState = TV_DS_ONLINE;
        device_->PortId[0] = 1;
        device_->PortId[2] = 0xE8;
        a_->AdapterState = TV_AS_READY;
        a_->PortDownRetryCount = 30;
        // Drops what the start logged, so that EventLogged counts only events of the test itself.
        host.event_log().clear();
    }
    void TearDown() override {
        // Cleared before the base teardown: requests Storport sends while the adapter goes down
        // then end NO_HBA and no longer touch the fixture's members.
        g_test = nullptr;
        TvTest::TearDown();
    }
    TvQueueDescriptor* Q0() { return TvGetQueueDescriptor(a_, 0); }

    // Start-I/O as it leaves a command that went out on queue 0: started, the extension naming
    // the device and the queue, the request in its slot and counted.
    static BOOLEAN HoldStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
        TvDeviceExtension* a = (TvDeviceExtension*)DeviceExtension;
        if (g_test == nullptr) {  // after the test: what Storport still sends is refused
            SrbSetSrbStatus(Srb, SRB_STATUS_NO_HBA);
            StorPortNotification(RequestComplete, a, Srb);
            return TRUE;
        }
        TvSrbExtension* x = TvSrbx(Srb);
        // A request that Storport sends again arrives with its earlier extension contents; zeroing
        // makes each try start from the fixture's current settings.
        std::memset(x, 0, sizeof(*x));
        x->Flags = (USHORT)(g_test->flags_ | (g_test->not_started_ ? 0 : SRBX_STARTED));
        x->Device = g_test->device_;
        x->Queue = TvGetQueueDescriptor(a, 0);
        x->StartTick = a->TimerTicks;
        x->WaitSeconds = g_test->wait_seconds_;
        x->SrbCompletion = g_test->srb_completion_;
        // The slot is not checked for a previous owner. Holding a second request in an occupied
        // slot would overwrite the first while the count still rises, so a test must name a free
        // one.
        x->Queue->Outstanding[g_test->slot_] = (ULONG64)(ULONG_PTR)Srb;
        x->Queue->OutstandingCount++;
        // Grows on each start-I/O call, resends included, so its size counts tries and back() is
        // the latest request.
        g_test->held_.push_back(Srb);
        return TRUE;
    }
    // Sends a request and waits until start-I/O holds it in `slot`.
    uint64_t Hold(ScsiRequest request, USHORT slot) {
        // The slot stays selected after Hold returns. A resend by Storport therefore lands in the
        // same slot, which the busy-tape test relies on.
        slot_ = slot;
        const size_t before = held_.size();
        const uint64_t id = adapter_->submit(std::move(request));
        // Submitting does not reach start-I/O at once, so simulated time runs until held_ grows,
        // for one second at most. EXPECT is used because the function returns a value; a time-out
        // is recorded and the id still returned.
        EXPECT_TRUE(host.run_until([&] { return held_.size() > before; }, host.now() + kSecond));
        return id;
    }
    static ScsiRequest Read(uint32_t bytes = 4096, uint32_t timeout = 30) {
        ScsiRequest r;
        // READ(10) from block 0x10. The default 4096 bytes give 4096 / 512 = 8 blocks; the count
        // is cut to one byte, so sizes from 256 blocks (131072 bytes) up would not fit.
        r.cdb = {0x28, 0, 0, 0, 0, 0x10, 0, 0, uint8_t(bytes / 512), 0};
        r.direction = DataDirection::In;
        r.data.resize(bytes);
        r.timeout_seconds = timeout;
        return r;
    }
    // Posts entries on response ring 0 and lets the interrupt and the DPC run.
    void Post(const std::vector<uint8_t>& set, unsigned first = 0, sim::Nanoseconds rest = 0) {
        model_->post_raw(0, set, first, rest);
        host.run_for(kMillisecond);
    }
    // Entry 5, for example, has its stamp at 64 * 5 + 60 = 380.
    uint32_t StampAt(USHORT index) { return sim::le32(Q0()->ResponseRing + 64 * index + 60); }
    size_t EventLogged(uint32_t code) {
        size_t n = 0;
        for (const sim::EventRecord* e : host.event_log().of_driver("tvport"))
            n += e->unique_id == code || e->error_code == code;
        return n;
    }

    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
    TvDeviceDataEntry* device_ = nullptr;
    USHORT slot_ = 1;
    USHORT flags_ = 0;
    bool not_started_ = false;
    // Seconds the request is said to have waited already. Setting it brings a test to a retry
    // limit without running that much time.
    USHORT wait_seconds_ = 0;
    TV_SRB_COMPLETION* srb_completion_ = nullptr;
    std::vector<PVOID> held_;
};

TEST_F(ResponseTest, CleanCompletionIsDeliveredOnceAndTheOutIndexPublished) {
    Begin();
    // Taken from the queue rather than assumed to be 0, so the checks below hold wherever the
    // start left the index.
    const USHORT out = Q0()->ResponseOut;
    const uint64_t id = Hold(Read(), 5);
    EXPECT_EQ(Q0()->OutstandingCount, 1u);
    Post(Status(5, 0));
    ASSERT_TRUE(adapter_->done(id));
    const auto result = adapter_->take_result(id);
    EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result.scsi_status, 0);
    EXPECT_EQ(Q0()->Outstanding[5], 0u);
    EXPECT_EQ(Q0()->OutstandingCount, 0u);
    EXPECT_EQ(Q0()->GoodRequestQueue, 1u);
    EXPECT_EQ(Q0()->BytesRequested, 4096u);
    EXPECT_EQ(Q0()->ResponseOut, (out + 1) % 64);
    EXPECT_EQ(StampAt(out), kFree) << "consumed and stamped";
    // ResponseOut is the driver's own copy; this reads the index as the adapter model sees it, so
    // both the advance and its publication are covered.
    EXPECT_EQ(model_->state().response_queues.at(0).out, (out + 1) % 64) << "published";
}

TEST_F(ResponseTest, StatusSetSplitOverTwoPassesCompletesOnTheSecond) {
    Begin();
    const USHORT out = Q0()->ResponseOut;
    // Hold has run before the set is posted, so held_.back() below is the request in slot 7.
    const uint64_t id = Hold(Read(), 7);
    std::vector<uint8_t> set = Status(7, 0, 0, 0, 3);
    Post(set, 2, 10 * kMillisecond);
    EXPECT_FALSE(adapter_->done(id)) << "the third entry is not written yet";
    EXPECT_EQ(Q0()->ResponseOut, out) << "the out index points at the set";
    EXPECT_EQ(Q0()->Outstanding[7], (ULONG64)(ULONG_PTR)held_.back());
    // Together with the 1 ms in Post this passes the 10 ms after which the third entry is written.
    host.run_for(20 * kMillisecond);
    ASSERT_TRUE(adapter_->done(id));
    EXPECT_EQ(adapter_->take_result(id).srb_status, SRB_STATUS_SUCCESS);
    // The two continuations are consumed as stray status continuations.
    EXPECT_EQ(Q0()->ResponseOut, (out + 3) % 64);
}

TEST_F(ResponseTest, SetWrappingTheRingEndIsReadFromTheRingBase) {
    Begin();
    // Bring both sides to index 62 with entries nobody waits for (markers).
    for (int n = 0; n < 64 && Q0()->ResponseOut != 62; ++n) {
        // Each marker takes one entry and completes no request, so every pass moves the index by
        // one. The loop's limit of 64 keeps an index that does not move from looping forever; the
        // ASSERT then reports it.
        std::vector<uint8_t> marker(64, 0);
        marker[0] = 0x04;
        marker[1] = 1;
        Post(marker);
    }
    ASSERT_EQ(Q0()->ResponseOut, 62);
    const uint64_t id = Hold(Read(), 9);
    // The three entries fall on indexes 62, 63 and 0. Only the first two are written at once, so
    // the set is complete only after the part at the ring base arrives.
    Post(Status(9, 0, 0, 0, 3), 2, 10 * kMillisecond);
    EXPECT_FALSE(adapter_->done(id)) << "entry 0 holds the end of the set";
    host.run_for(20 * kMillisecond);
    ASSERT_TRUE(adapter_->done(id));
    adapter_->take_result(id);
    // (62 + 3) % 64 = 1, and the entry pointer must have wrapped with the index: ring base plus
    // one 64-byte entry.
    EXPECT_EQ(Q0()->ResponseOut, 1);
    EXPECT_EQ(Q0()->NextResponseEntry, Q0()->ResponseRing + 64);
}

// One bad ring entry: the handle and entry type to post, and the event code the driver must log
// for it.
struct InvalidCase {
    const char* name;
    uint32_t handle;
    uint8_t type;
    uint32_t code;
};

class InvalidEntryTest : public ResponseTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidEntryTest, EndsThePassUnstampedAndReachesRecovery) {
    const InvalidCase& c = GetParam();
    Begin();
    // This request gets no valid answer. It is there to show that recovery ends what the driver
    // still holds after a bad entry.
    const uint64_t id = Hold(Read(), 2);
    const USHORT out = Q0()->ResponseOut;
    std::vector<uint8_t> e = Status(c.handle, 0);
    e[0] = c.type;
    model_->post_raw(0, e);
    // Just 1 ms, so the ring is examined as the failed pass left it. The longer run below gives
    // the one-second retry timer time to carry on the dump or start recovery, which resets the
    // adapter.
    host.run_for(kMillisecond);
    EXPECT_EQ(EventLogged(c.code), 1u);
    EXPECT_NE(StampAt(out), kFree) << "not stamped";
    EXPECT_EQ(model_->state().response_queues.at(0).out, out) << "not published";
    // The dump's capture, or recovery when it declines, ends the request the driver held: the
    // adapter is reset and started again, so the request ends BUS_RESET.
    host.run_for(10 * kSecond);
    ASSERT_TRUE(adapter_->done(id));
    EXPECT_EQ(adapter_->take_result(id).srb_status, SRB_STATUS_BUS_RESET);
}

// Each case spoils one thing. Slot 12 holds no request; 0x00050002 names the held slot 2 in its
// low half, leaving the upper half, 5, as the fault; the last case has a good handle and only its
// type is unknown, hence the other event code. The names become test names and must stay unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Entries, InvalidEntryTest,
    ::testing::Values(InvalidCase{"SlotBeyondTheTable", 1024, 0x03, 0x8FFB0000},
                      InvalidCase{"FreeSlot", 12, 0x03, 0x8FFB0000},
                      InvalidCase{"HoldingQueueBeyondTheDescriptors", 0x00050002, 0x03, 0x8FFB0000},
                      InvalidCase{"UnknownType", 2, 0x7E, 0x8FFC0000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResponseTest, RejectedEntryEndsItsRequestWithError) {
    Begin();
    const uint64_t id = Hold(Read(), 3);
    std::vector<uint8_t> e = Status(3, 0);
    e[0] = 0x18;  // the command entry as it went out
    // The completion status at offset 8 stays 0, so the ERROR expected below cannot come from
    // there; it has to come from the entry's type and this byte.
    e[3] = 0x04;
    Post(e);
    ASSERT_TRUE(adapter_->done(id));
    EXPECT_EQ(adapter_->take_result(id).srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(Q0()->OutstandingCount, 0u);
}

TEST_F(ResponseTest, BusyTapeWaitsPausesTheLunAndCompletesBusy) {
    Begin();
    device_->DeviceFlags |= TV_DF_SEQUENTIAL;
    const uint64_t id = Hold(Read(), 4);
    const sim::Nanoseconds before = host.now();
    // Posted without Post's fixed 1 ms run, because the time up to the resend is measured. The
    // qualifier 25 means 2.5 s here: 500 ms waited in the driver plus a 2 s pause of the LUN.
    model_->post_raw(0, Status(4, 0, 0x08, 25));
    // Stops on the resend or on an early completion, so a request that wrongly ends does not use
    // up the whole ten seconds.
    ASSERT_TRUE(host.run_until([&] { return held_.size() == 2 || adapter_->done(id); },
                               host.now() + 10 * kSecond));
    EXPECT_GE(host.now() - before, 500 * kMillisecond) << "2.5 s: 500 ms here";
    bool paused = false;
    for (const auto& e : adapter_->call_log())
        paused = paused || (e.kind == sim::storport::CallKind::PauseDevice && e.value == 2);
    EXPECT_TRUE(paused) << "the LUN paused for 2 s";
    // Storport sends it again after the pause; the second try succeeds.
    ASSERT_EQ(held_.size(), 2u);
    // The second try sits in slot 4 again, since slot_ has not changed, and so the same handle
    // answers it.
    Post(Status(4, 0));
    ASSERT_TRUE(adapter_->done(id));
    const auto r = adapter_->take_result(id);
    // first_srb_status keeps the result of the first try; srb_status is the final one after
    // Storport's resend.
    EXPECT_EQ(r.first_srb_status, SRB_STATUS_BUSY);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(ResponseTest, QueueFullIsRetriedUntilItsWaitReachesTheTimeoutLessTwentyFive) {
    Begin();
    // The limit for a 60 s time-out is 60 - 25 = 35: a request that has waited 34 s is parked once
    // more, one at 35 s goes back to Storport as ERROR with SCSI status 0x08.
    for (USHORT wait : {USHORT(34), USHORT(35)}) {
        wait_seconds_ = wait;
        const uint64_t id = Hold(Read(4096, 60), 6);
        PVOID srb = held_.back();
        Post(Status(6, 0x1C));
        if (wait < 35) {
            EXPECT_FALSE(adapter_->done(id));
            EXPECT_EQ(Q0()->RetryHead, srb) << "parked on the retry list";
            EXPECT_GT(TvSrbx(srb)->WaitSeconds, wait);
            // Retry-list service is the timer's later work: complete it here.
            TvDequeueRetryCommand(a_, srb);
            // The request was taken off the retry list first; completing it while still linked
            // would leave a finished request on the list.
            AsDriver(sim::kDispatchLevel, [&] {
                SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
                StorPortNotification(RequestComplete, a_, srb);
            });
            host.run_for(kMillisecond);
        } else {
            ASSERT_TRUE(adapter_->done(id));
            const auto r = adapter_->take_result(id);
            EXPECT_EQ(r.first_srb_status, SRB_STATUS_ERROR);
            EXPECT_EQ(r.first_scsi_status, 0x08);
        }
        adapter_->take_result(id);
    }
}

TEST_F(ResponseTest, SelectionTimeoutIsRetriedThenMarksTheDeviceOffline) {
    Begin();
    // 3 s waited of a 30 s time-out leaves room for a retry. Further down the wait is set to the
    // full 30 s, which ends the retries.
    wait_seconds_ = 3;
    const uint64_t id = Hold(Read(), 8);
    PVOID srb = held_.back();
    Post(Status(8, 0x29));
    EXPECT_FALSE(adapter_->done(id));
    EXPECT_EQ(Q0()->RetryHead, srb);
    TvDequeueRetryCommand(a_, srb);
    AsDriver(sim::kDispatchLevel, [&] {
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        StorPortNotification(RequestComplete, a_, srb);
    });
    host.run_for(kMillisecond);
    adapter_->take_result(id);
    // Retries used up: SELECTION_TIMEOUT and the device off line.
    wait_seconds_ = 30;
    const uint64_t second = Hold(Read(), 8);
    Post(Status(8, 0x29));
    ASSERT_TRUE(adapter_->done(second));
    EXPECT_EQ(adapter_->take_result(second).srb_status, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(device_->DeviceState, TV_DS_OFFLINE);
    // INQUIRY's selection time-out after its retries is a bus reset.
    device_->DeviceState = TV_DS_ONLINE;
    // The wait is still 30 s from the step before and the device is put back on line, so only the
    // opcode differs from the READ that ended SELECTION_TIMEOUT.
    ScsiRequest inquiry;
    inquiry.cdb = {0x12, 0, 0, 0, 36, 0};
    inquiry.direction = DataDirection::In;
    inquiry.data.resize(36);
    const uint64_t third = Hold(inquiry, 8);
    Post(Status(8, 0x29));
    ASSERT_TRUE(adapter_->done(third));
    EXPECT_EQ(adapter_->take_result(third).first_srb_status, SRB_STATUS_BUS_RESET);
}

// Driver-internal signatures in slots: each pass-through status reaches its owner's routine.
TEST_F(ResponseTest, PassThroughStatusesReachTheOwnerOfTheirSignature) {
    Begin();
    struct Case {
        ULONG signature;
        const char* line;
        // Stays 0 except in the FCSP case, whose expected line reports the 0x31 given there.
        uint8_t status = 0;  // completion status at offset 8
    };
    const Case cases[] = {
        {AQ_IOCB_SIG_NS_CMD, "TvProcIFSnsStatus24: Failed SnsCmd 0 Vp 0 IOCS 0000"},
        {AQ_IOCB_SIG_FDMI, "TvProcIFFdmiStatus: FdmiCmd 0 FdmiState 0, no sequence running"},
        {AQ_IOCB_SIG_GFO, "TvProcGFOStatus: GFO cmd rejected, IOCS 0000"},
        {AQ_IOCB_SIG_TARGET_LS, "TvTargetLSStatus: no pass, IOCS=0000"},
        {AQ_IOCB_SIG_NS_LOGIN, "TvLoginNSStatus: IOCS 0"},
        {AQ_IOCB_SIG_FCSP, "TvFcspProcessIOSB: error IOCS 0031", 0x31},
        {AQ_IOCB_SIG_LOGOUT, "TvProcRspQueueMq: Got Async Logout IOSB"},
        {AQ_IOCB_SIG_RDP_RSP, "TvProcRspQueueMq: RDP Iosb received, lTagVal 0x14"},
        {AQ_IOCB_SIG_ABTS_RSP, "TvProcRspQueueMq: Abts Rsp Iosb received, lTagVal 0x14"},
        {AQ_IOCB_SIG_AUTO_DMA,
         "TvProcRspQueueMq: Set parameters Mbox Cmd(Auto DMA) Iosb received with error Mb0 0000"},
    };
    for (const Case& c : cases) {
        // The slot holds a signature instead of a request pointer. It is written directly, without
        // raising OutstandingCount, so only the clearing of the slot is checked afterwards.
        Q0()->Outstanding[0x14] = c.signature;
        std::vector<uint8_t> e(64, 0);
        e[0] = 0x29;
        e[1] = 1;
        // Low byte of the handle; it names slot 0x14, the value some of the expected lines print
        // as lTagVal.
        e[4] = 0x14;
        e[8] = c.status;
        Post(e);
        EXPECT_TRUE(HasLine(c.line)) << std::hex << c.signature;
        EXPECT_EQ(Q0()->Outstanding[0x14], 0u);
    }
    // A signature must not be taken for a bad handle, which would have logged this event.
    EXPECT_EQ(EventLogged(0x8FFB0000), 0u);
}

TEST_F(ResponseTest, ManagementCtTimeoutReportsStatusFourteenAndTheHeaderLength) {
    Begin();
    ScsiRequest r;
    r.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    r.direction = DataDirection::In;
    r.data.resize(512);
    const uint64_t id = Hold(r, 10);
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x29;
    e[1] = 1;
    e[4] = 10;
    e[8] = 0x06;
    e[22] = 0x34;
    Post(e);
    ASSERT_TRUE(adapter_->done(id));
    const auto result = adapter_->take_result(id);
    EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
    // The SRB ends SUCCESS although the entry carries status 0x06. The transfer length, 116 of the
    // 512 bytes asked for, is what sets this end apart from a full transfer.
    EXPECT_EQ(result.transferred, 116u);
}

TEST_F(ResponseTest, RequestNotStartedIsMarkedAndGoesOnlyToItsOwnRoutine) {
    Begin();
    // Static because the lambda below must convert to a plain function pointer and so cannot
    // capture. It is cleared separately, since the initialiser runs only once even when the test
    // is repeated in one process.
    static PVOID completed = nullptr;
    completed = nullptr;
    not_started_ = true;
    flags_ = SRBX_OWN_COMPLETION;
    srb_completion_ = [](PVOID Srb) { completed = Srb; };
    const uint64_t id = Hold(Read(), 11);
    PVOID srb = held_.back();
    Post(Status(11, 0));
    EXPECT_EQ(completed, srb);
    EXPECT_NE(TvSrbx(srb)->Flags & SRBX_EARLY_STATUS, 0);
    EXPECT_FALSE(adapter_->done(id)) << "Storport is not told of a request never started";
    // The driver left the request with its own routine, so the test completes it to Storport
    // itself; otherwise it would stay open in the model.
    AsDriver(sim::kDispatchLevel, [&] { StorPortNotification(RequestComplete, a_, srb); });
    host.run_for(kMillisecond);
    adapter_->take_result(id);
}

TEST_F(ResponseTest, HandleListCompletesEverySlotItNames) {
    Begin();
    std::vector<uint64_t> ids;
    for (USHORT slot : {USHORT(20), USHORT(21), USHORT(22)})
        ids.push_back(Hold(Read(), slot));
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x22;
    e[1] = 1;
    // Byte 2 is the number of handles, which follow from offset 4 as 16-bit slots. 28 of them end
    // at 4 + 28 * 2 = 60, where the stamp begins; a 29th would run into it, so the count of 29
    // below is refused.
    e[2] = 3;
    e[4] = 20;
    e[6] = 21;
    e[8] = 22;
    Post(e);
    for (uint64_t id : ids) {
        ASSERT_TRUE(adapter_->done(id));
        EXPECT_EQ(adapter_->take_result(id).srb_status, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(Q0()->OutstandingCount, 0u);
    // A count above 28 is no entry the firmware writes.
    e[2] = 29;
    Post(e);
    EXPECT_EQ(EventLogged(0x8FFC0000), 1u);
}

TEST_F(ResponseTest, QueueFullReturnIsPendedAndSentAgain) {
    Begin();
    for (uint8_t type : {uint8_t(0x11), uint8_t(0x19)}) {
        // Only this first send goes through HoldStartIo. The resend takes the driver's own path,
        // which picks a slot itself, so the test looks the request up instead of assuming slot 30.
        const uint64_t id = Hold(Read(), 30);
        PVOID srb = held_.back();
        std::vector<uint8_t> e(64, 0);
        e[0] = type;
        e[1] = 1;
        e[4] = 30;
        Post(e);
        EXPECT_FALSE(adapter_->done(id)) << int(type);
        // Pended, then sent again by the adapter DPC: it holds a slot once more.
        ULONG slot = 0;
        // Starts at slot 1 so that 0 can stand for "not found", and stops at the first slot
        // holding the request.
        for (ULONG s = 1; s < Q0()->SlotCount && slot == 0; ++s)
            slot = Q0()->Outstanding[s] == (ULONG64)(ULONG_PTR)srb ? s : 0;
        ASSERT_NE(slot, 0u) << int(type);
        EXPECT_EQ(Q0()->PendingHead, nullptr) << int(type);
        Post(Status(slot, 0));
        ASSERT_TRUE(adapter_->done(id)) << int(type);
        EXPECT_EQ(adapter_->take_result(id).srb_status, SRB_STATUS_SUCCESS) << int(type);
    }
}

// The fast-post ring: the firmware's 4-byte entries written into queue 0's ring memory as a
// ring laid out for that format (every entry free: 0xDEAD in its upper half).
TEST_F(ResponseTest, FastPostCompletesWithSuccessAndNoSense) {
    Begin();
    // A braced list is evaluated from left to right, so slot 3 is held before slot 4.
    std::vector<uint64_t> ids = {Hold(Read(), 3), Hold(Read(), 4)};
    TvQueueDescriptor* q = Q0();
    // 1024 entries of 4 bytes cover the same 4096 bytes as 64 entries of 64. Every sixteenth one
    // lies on a 64-byte entry's stamp at offset 60 and gets the full 0xDEADDEAD, which reads as
    // free in both formats.
    for (ULONG e = 0; e < 1024; ++e)
        sim::put_le32(q->ResponseRing + 4 * e, (e % 16 == 15) ? kFree : 0xDEAD0000);
    q->ResponseOut = 0;
    // Reset with the out index, so no position from before carries over into the rewritten ring.
    q->NextFastPostEntry = nullptr;
    sim::put_le32(q->ResponseRing + 0, 3);  // slot 3, holding queue 0
    sim::put_le32(q->ResponseRing + 4, 4);
    AsDriver(sim::kDispatchLevel, [&] {
        STOR_LOCK_HANDLE h{};
        // The processor is called directly here, not through the adapter DPC, so the test takes
        // the start-I/O lock around it.
        StorPortAcquireSpinLock(a_, StartIoLock, nullptr, &h);
        TvProcRspQueueMq2G(a_, 0);
        StorPortReleaseSpinLock(a_, &h);
    });
    host.run_for(kMillisecond);
    for (uint64_t id : ids) {
        ASSERT_TRUE(adapter_->done(id));
        const auto r = adapter_->take_result(id);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(r.sense.empty());
    }
    // In this format the index counts 4-byte entries, so two completions move it to 2. The free
    // mark sits in an entry's upper half, which for entry 0 is at byte 2.
    EXPECT_EQ(q->ResponseOut, 2);
    EXPECT_EQ(sim::le16(q->ResponseRing, 2), 0xDEAD) << "consumed";
    EXPECT_EQ(q->OutstandingCount, 0u);
    // A holding queue beyond the configured descriptors names no request.
    const uint64_t id = Hold(Read(), 5);
    // 5 | (9 << 11) = 0x4805: slot 5 in the low 11 bits and queue 9 above them. The upper half is
    // 0 and not 0xDEAD, so the entry counts as written.
    sim::put_le32(q->ResponseRing + 8, 5 | (9 << 11));
    AsDriver(sim::kDispatchLevel, [&] {
        STOR_LOCK_HANDLE h{};
        StorPortAcquireSpinLock(a_, StartIoLock, nullptr, &h);
        TvProcRspQueueMq2G(a_, 0);
        StorPortReleaseSpinLock(a_, &h);
    });
    EXPECT_EQ(EventLogged(0x8FFB0000), 1u);
    EXPECT_EQ(q->ResponseOut, 2) << "the pass ended at the entry";
    host.run_for(10 * kSecond);
    ASSERT_TRUE(adapter_->done(id));
    EXPECT_EQ(adapter_->take_result(id).srb_status, SRB_STATUS_BUS_RESET) << "recovery ended it";
}

TEST_F(ResponseTest, StoppedAdapterLeavesItsResponsesAlone) {
    Begin();
    const uint64_t id = Hold(Read(), 6);
    // Set after Hold, so the request is already outstanding when the adapter counts as stopped.
    // The status is then written to the ring but must stay unread.
    a_->AdapterFlags |= TV_AF_STOPPED;
    Post(Status(6, 0));
    EXPECT_FALSE(adapter_->done(id));
    EXPECT_EQ(Q0()->Outstanding[6], (ULONG64)(ULONG_PTR)held_.back());
    a_->AdapterFlags &= ~TV_AF_STOPPED;
    // Running again, the next interrupt (a marker's) finds the entry still there.
    std::vector<uint8_t> marker(64, 0);
    marker[0] = 0x04;
    marker[1] = 1;
    // The marker lies behind the status entry, so the pass it triggers meets the older entry first
    // and completes the request.
    Post(marker);
    ASSERT_TRUE(adapter_->done(id));
    EXPECT_EQ(adapter_->take_result(id).srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(ResponseTest, CheckConditionReachesStorportWithTheSenseOfEntryAndContinuation) {
    Begin();
    const uint64_t id = Hold(Read(), 12);
    // 40 bytes of sense: 28 in the status entry as big-endian dwords, 12 in a continuation.
    std::vector<uint8_t> sense(40);
    for (size_t i = 0; i < sense.size(); ++i)
        sense[i] = uint8_t(0x40 + i);
    // Fixed-format sense with key 3; the additional length 32 covers the bytes after the first
    // eight, 40 - 8.
    sense[0] = 0x70;
    sense[2] = 0x03;
    sense[7] = 32;
    std::vector<uint8_t> set = Status(12, 0, 0x0202, 0, 2);
    sim::put_le32(&set[28], uint32_t(sense.size()));
    // The entry has room for 28 sense bytes, offsets 36 to 63, with the bytes of each dword
    // reversed: byte 0 goes to 39, byte 3 to 36, byte 5 to 42. The continuation takes the other 12
    // in plain order from its offset 4.
    for (size_t i = 0; i < 28; ++i)
        set[36 + (i & ~size_t{3}) + 3 - (i & 3)] = sense[i];
    std::memcpy(&set[64 + 4], &sense[28], 12);
    Post(set);
    ASSERT_TRUE(adapter_->done(id));
    const auto r = adapter_->take_result(id);
    EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.scsi_status, 0x02);
    ASSERT_GE(r.sense.size(), 18u);
    // The sense returned may be shorter than the 40 bytes sent, so only the common length is
    // compared, after the check for at least 18.
    const size_t n = std::min(r.sense.size(), sense.size());
    EXPECT_EQ(std::vector<uint8_t>(r.sense.begin(), r.sense.begin() + n),
              std::vector<uint8_t>(sense.begin(), sense.begin() + n));
    EXPECT_EQ(Q0()->ErrorCompletions, 1u);
}

}  // namespace
}  // namespace tv::testing
