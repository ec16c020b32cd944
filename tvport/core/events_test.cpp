// Asynchronous events on the adapter model: the model posts each event as the firmware does and
// the interrupt service hands it to the event handler. The adapter DPC is held off from the
// interrupt (the bit that keeps it from being scheduled there) where a test looks at what the
// handler alone leaves; the stop-auto-DMA entry is followed through the DPC to the firmware.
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

class EventTest : public TvTest {
  protected:
    // `cabled`: the adapter's port on a switch of its own (no other port), so that discovery has
    // a fabric to talk to; otherwise no cable.
    void Begin(uint16_t device_id = 0x2532, const std::string& parameters = "dbglevel=3",
               bool cabled = false) {
        SetParameters(parameters);
        model_ = AddAdapter(device_id);
        if (cabled) {
            fabric_ = std::make_unique<sim::fabric::Fabric>(host);
            sim::fabric::Switch& sw = fabric_->add_switch({});
            sim::fabric::HostPortConfig hp;
            hp.name = "hba0";
            hp.wwpn = 0x210000005E2532A0ull;
            hp.wwnn = 0x200000005E2532A0ull;
            auto port = fabric_->add_host_port(hp);
            fabric_->attach(*port, sw);
            model_->connect(port);
        }
        sim::storport::StartOptions options;
        options.scan = false;
        adapter_ = Start(*model_, options);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        host.event_log().clear();
    }
    // The handler alone: the end of the interrupt schedules no adapter DPC.
    void HoldDpc() { a_->AdapterFlags |= TV_AF_INTERRUPTS_HELD; }
    void Event(std::array<uint16_t, 8> mb) {
        a_->DpcRequested = 0;
        model_->post_async(mb);
        host.run_for(kMillisecond);
    }
    std::unique_ptr<sim::fabric::Fabric> fabric_;
    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
};

constexpr ULONG kFullUpdate = 0x00040000, kAbortPass = 0x04000000, kRscnWaiting = 0x01000000;

TEST_F(EventTest, AdapterStateFollowsLipPortUpdateAndLinkDown) {
    Begin();
    HoldDpc();
    a_->AdapterState = TV_AS_READY;
    a_->AdapterFlags |= TV_AF_PORT_UPDATE | kRscnWaiting;
    Event({0x8010, 0xF7F7, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(a_->AdapterState, TV_AS_LOOP_INIT);
    EXPECT_NE(a_->AdapterFlags & TV_AF_CLEANUP_AFTER_RESET, 0u) << "was past state 2";
    EXPECT_EQ(a_->AdapterFlags & (kFullUpdate | kAbortPass), kFullUpdate | kAbortPass);
    EXPECT_EQ(a_->AdapterFlags & (TV_AF_PORT_UPDATE | kRscnWaiting), 0u) << "dropped";
    EXPECT_EQ(a_->AdapterLoopId, 0xFFFF);
    EXPECT_EQ(a_->EventStats[TV_EVS_LIP].Count, 1u);
    EXPECT_EQ(a_->DpcRequested, 1);

    Event({0x8014, 0xFFFF, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(a_->AdapterState, TV_AS_PORT_UPDATE);
    EXPECT_NE(a_->AdapterFlags & TV_AF_PORT_UPDATE, 0u);
    EXPECT_EQ(a_->NewVpIndex, 0xFFFF);

    Event({0x8012, 1, 0x0002, 0x0003, 0, 0, 0, 0});
    EXPECT_EQ(a_->AdapterState, TV_AS_LINK_DOWN);
    EXPECT_EQ(a_->LinkSpeed, 0);
    EXPECT_EQ(a_->LastLinkDown[0], 0x8012);
    EXPECT_EQ(a_->LastLinkDown[3], 3);
    EXPECT_EQ(a_->LinkDownReason[0], 2);
    EXPECT_EQ(a_->LinkDownTimerArmed, 1u);
    EXPECT_EQ(a_->NsWalkPosition, 0xFFFF) << "the common end of a link down";

    // A port update whose reason is "link down" while the link is down changes nothing.
    const ULONG flags = a_->AdapterFlags;
    Event({0x8014, 0x0001, 0x0000, 0x0B00, 0, 0, 0, 0});
    EXPECT_EQ(a_->AdapterState, TV_AS_LINK_DOWN);
    EXPECT_EQ(a_->AdapterFlags, flags);
    EXPECT_EQ(a_->DpcRequested, 0) << "no DPC requested";
}

// The DPC's update talks to the fabric (GET_ID, the name server), so the adapter is cabled; the
// interrupt-driven pass it starts ends with the adapter ready.
TEST_F(EventTest, PortUpdateLeadsThroughTheDpcToReady) {
    Begin(0x2532, "dbglevel=3", true);
    ASSERT_TRUE(host.run_until([&] { return a_->AdapterState == TV_AS_READY; },
                               host.now() + 10 * sim::kSecond));
    a_->AdapterState = TV_AS_LINK_UP;
    Event({0x8014, 0xFFFF, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(host.run_until([&] { return a_->AdapterState == TV_AS_READY; },
                               host.now() + 10 * sim::kSecond));
    EXPECT_EQ(a_->AdapterFlags & TV_AF_PORT_UPDATE, 0u);
}

TEST_F(EventTest, LinkUpSpeedCodes) {
    Begin();
    HoldDpc();
    // Mailbox 1 to the speed in Gbit/s written as hexadecimal digits; unknown codes are 1.
    const std::pair<uint16_t, UCHAR> codes[] = {{0, 0x01}, {1, 0x02}, {2, 0x01},
                                                {3, 0x04}, {4, 0x08}, {5, 0x16},
                                                {6, 0x32}, {7, 0x64}, {8, 0x01}};
    for (const auto& [mb1, speed] : codes) {
        Event({0x8011, mb1, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(a_->LinkSpeed, speed) << mb1;
        EXPECT_EQ(a_->AdapterState, TV_AS_LINK_UP) << mb1;
    }
}

TEST_F(EventTest, FullRscnQueueTurnsTheNewestIntoAFabricRscn) {
    Begin();
    HoldDpc();
    a_->RscnIn = a_->RscnOut = 0;
    for (uint32_t n = 0; n < 127; ++n)
        Event({0x8015, 0x0001, uint16_t(0x0100 + n), 0, 0, 0, 0, 0});
    EXPECT_EQ(a_->RscnIn, 127u);
    EXPECT_EQ(a_->RscnOut, 0u);
    EXPECT_EQ(a_->RscnQueue[126], 0x0001017Eu);
    EXPECT_EQ(a_->AdapterState, TV_AS_PORT_UPDATE);
    a_->AdapterFlags &= ~kAbortPass;
    Event({0x8015, 0x0001, 0x0300, 0, 0, 0, 0, 0});
    EXPECT_EQ(a_->RscnQueue[127], 0x03000000u);
    EXPECT_EQ(a_->RscnIn, 0u);
    EXPECT_EQ(a_->RscnOut, 1u) << "the oldest is lost";
    EXPECT_NE(a_->AdapterFlags & kAbortPass, 0u) << "a fabric RSCN aborts the current pass";
}

TEST_F(EventTest, RscnForTheOwnPortIdIsIgnoredWhileAFullUpdateIsPending) {
    Begin();
    HoldDpc();
    a_->RscnIn = a_->RscnOut = 0;
    a_->AdapterPortId[0] = 0x01;
    a_->AdapterPortId[1] = 0x02;
    a_->AdapterPortId[2] = 0x03;
    a_->AdapterFlags |= kFullUpdate;
    Event({0x8015, 0x0001, 0x0203, 0, 0, 0, 0, 0});
    EXPECT_EQ(a_->RscnIn, 0u);
    EXPECT_NE(a_->AdapterFlags & kRscnWaiting, 0u);
    a_->AdapterFlags &= ~kFullUpdate;
    Event({0x8015, 0x0001, 0x0203, 0, 0, 0, 0, 0});
    EXPECT_EQ(a_->RscnIn, 1u);
    EXPECT_EQ(a_->RscnQueue[0], 0x00010203u);
}

TEST_F(EventTest, DuringADumpEventsAreRecordedButChangeNoState) {
    Begin();
    HoldDpc();
    a_->EventRegistration = 1;
    a_->AsyncEventWrite = a_->AsyncEventRead = 0;
    a_->AdapterState = TV_AS_READY;
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
    Event({0x8010, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(a_->AdapterState, TV_AS_READY);
    EXPECT_EQ(a_->AsyncEventWrite, 1);
    EXPECT_EQ(sim::le32(a_->AsyncEvents[0]), 0x8010u);
    // A mailbox completion is still captured.
    a_->AdapterFlags |= TV_AF_MAILBOX_OUTSTANDING;
    a_->AdapterFlags &= ~TV_AF_MAILBOX_CAPTURED;
    Event({0x4000, 0x1234, 0, 0, 0, 0, 0, 0});
    EXPECT_NE(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u);
    a_->AdapterFlags &= ~(TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED);
    a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
}

TEST_F(EventTest, SystemErrorsAreCountedAndLoggedAndStartTheDump) {
    struct Case {
        const char* name;
        bool polling;
        int events;
        ULONG flag;
    };
    const Case cases[] = {
        {"during initialisation", true, 1, TV_XF_SYSERR_DURING_INIT},
        {"the third outside it", false, 3, TV_XF_SYSERR_REPEATED},
    };
    Begin();
    HoldDpc();
    for (const Case& c : cases) {
        a_->ExtraFlags &= ~(TV_XF_SYSERR_DURING_INIT | TV_XF_SYSERR_REPEATED);
        a_->SystemErrorCount = 0;
        for (int n = 0; n < c.events; ++n) {
            a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;  // the previous capture is over
            EXPECT_EQ(a_->ExtraFlags & c.flag, 0u) << c.name << " " << n;
            const ULONG polling = a_->AdapterFlags & TV_AF_POLLING;
            if (c.polling) {
                a_->AdapterFlags |= TV_AF_POLLING;
            }
            AsDriver(sim::kDirql, [&] {
                model_->post_async({0x8002, 0x0011, 0x2222, 0x3333, 0, 0, 0, 0});
                TvIsrEventHandler(a_, 0x8002);
            });
            a_->AdapterFlags = (a_->AdapterFlags & ~TV_AF_POLLING) | polling;
        }
        EXPECT_NE(a_->ExtraFlags & c.flag, 0u) << c.name;
        EXPECT_EQ(a_->AdapterState, TV_AS_LINK_DOWN) << c.name;
        EXPECT_EQ(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u) << c.name << ": the dump took it";
    }
    size_t logged = 0;
    for (const sim::EventRecord* e : host.event_log().of_driver("tvport"))
        logged += e->unique_id == 0x80020011u || e->error_code == 0x80020011u;
    EXPECT_GE(logged, 4u);
}

// A receive error (0x8048) is logged and asks for the dump only when the driver parameter fd8048
// is 1; the loaded driver reads the parameter at find-adapter and the event in its interrupt.
struct ReceiveErrorCase {
    const char* name;
    const char* parameters;
    bool reported;
};
class ReceiveErrorEventTest : public EventTest,
                              public ::testing::WithParamInterface<ReceiveErrorCase> {};

TEST_P(ReceiveErrorEventTest, FollowsTheDriverParameter) {
    const ReceiveErrorCase& c = GetParam();
    Begin(0x2532, c.parameters);
    HoldDpc();
    const ULONG dumps = a_->FwDumpCount;
    Event({0x8048, 0x0012, 0x0034, 0x0056, 0, 0, 0, 0});
    size_t logged = 0;
    for (const sim::EventRecord* e : host.event_log().of_driver("tvport"))
        logged += e->unique_id == 0x80480000u || e->error_code == 0x80480000u;
    EXPECT_EQ(logged, c.reported ? 1u : 0u);
    EXPECT_EQ(a_->FwDumpCount - dumps, c.reported ? 1u : 0u)
        << "the dump AdapterFlags bit 8 asks for";
}

INSTANTIATE_TEST_SUITE_P(Fd8048, ReceiveErrorEventTest,
                         ::testing::Values(ReceiveErrorCase{"On", "dbglevel=3;fd8048=1", true},
                                           ReceiveErrorCase{"Absent", "dbglevel=3", false},
                                           ReceiveErrorCase{"Two", "dbglevel=3;fd8048=2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventTest, StopAutoDmaEntryIsPostedByTheDpcAndAnswered) {
    Begin();
    Event({0x8070, 0x0001, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(HasLine("TvIsrEventHandler: KRMD Attention (8070) MB1 1"));
    EXPECT_EQ(a_->WorkFlags & TV_WORK_STOP_AUTO_DMA, 0u) << "the DPC took it";
    EXPECT_TRUE(HasLine("TvIssueStopAutoDmaMbxIocb: Send IOCB success"));
    host.run_for(10 * kMillisecond);
    EXPECT_TRUE(HasLine(
        "TvProcRspQueueMq: Set parameters Mbox Cmd(Auto DMA) Iosb received(status success)"));
    // The entry as it went out on request ring 0.
    TvQueueDescriptor* q = TvGetQueueDescriptor(a_, 0);
    const PUCHAR e =
        q->RequestRing + 64 * ((q->RequestIn + a_->RequestRingDepth - 1) % a_->RequestRingDepth);
    EXPECT_EQ(e[0], 0x39);
    EXPECT_EQ(e[1], 1);
    EXPECT_EQ(e[2], 0x80);
    EXPECT_EQ(FcReadLe16(e + 8), 0x0059);
    EXPECT_EQ(FcReadLe16(e + 10), 0x0300);
}

TEST_F(EventTest, StopAutoDmaReportsAFullRingAndNoFreeSlot) {
    Begin();
    TvQueueDescriptor* q = TvGetQueueDescriptor(a_, 0);
    const TvQueueDescriptor saved_indexes = *q;
    ULONG result = 0;
    sim::storport::detail::AdapterRecord& record = adapter_->record();
    auto issue = [&] {
        AsDriver(sim::kDispatchLevel, [&] {
            STOR_LOCK_HANDLE h{};
            StorPortAcquireSpinLock(a_, StartIoLock, nullptr, &h);
            result = TvIssueStopAutoDmaMbxIocb(a_, 0x0300);
            StorPortReleaseSpinLock(a_, &h);
        });
    };
    (void)record;
    // The next in index would meet the out index the chip reports.
    q->RequestIn = USHORT((q->RequestOut + a_->RequestRingDepth - 1) % a_->RequestRingDepth);
    issue();
    EXPECT_EQ(result, 2u);
    q->RequestIn = saved_indexes.RequestIn;
    q->NextRequestEntry = saved_indexes.NextRequestEntry;
    // Every slot taken.
    std::vector<ULONG64> slots(q->Outstanding, q->Outstanding + q->SlotCount);
    for (ULONG s = 0; s < q->SlotCount; ++s)
        q->Outstanding[s] = AQ_IOCB_SIG_NS_CMD;
    issue();
    EXPECT_EQ(result, 3u);
    std::copy(slots.begin(), slots.end(), q->Outstanding);
    EXPECT_EQ(q->RequestIn, saved_indexes.RequestIn) << "nothing sent";
    // A doorbell that cannot be rung: the entry is withdrawn and the send fails.
    const ULONG flags = q->Flags;
    PUCHAR doorbell = q->Doorbell;
    q->Flags |= TV_QD_OWN_DOORBELL;
    q->Doorbell = nullptr;
    issue();
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(q->RequestIn, saved_indexes.RequestIn);
    EXPECT_EQ(q->NextRequestEntry, saved_indexes.NextRequestEntry);
    for (ULONG s = 0; s < q->SlotCount; ++s)
        EXPECT_NE(q->Outstanding[s], ULONG64(AQ_IOCB_SIG_AUTO_DMA)) << s;
    q->Flags = flags;
    q->Doorbell = doorbell;
}

}  // namespace
}  // namespace tv::testing
