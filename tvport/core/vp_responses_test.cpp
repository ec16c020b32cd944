// Virtual-port response entries on the adapter model: the entries the firmware would write are
// put on response ring 0 and reach the driver through its interrupt, the adapter DPC and the
// real response-queue processor. Slots of answered requests hold the signature the VP builders
// leave in them.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/byte_order.h"
#include "tvport/core/queues.h"
#include "tvport/core/response.h"
#include "tvport/discovery/npiv.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;

std::vector<uint8_t> Entry(uint8_t type, uint32_t handle = 0) {
    std::vector<uint8_t> e(64, 0);
    e[0] = type;
    e[1] = 1;
    sim::put_le32(&e[4], handle);
    return e;
}

// A VP modify answer (type 0x31): status at 10, command at 12, VP index at 14.
std::vector<uint8_t> ModifyAnswer(uint32_t slot, uint16_t status, uint8_t command, uint8_t vp) {
    std::vector<uint8_t> e = Entry(0x31, slot);
    sim::put_le16(&e[10], status);
    e[12] = command;
    e[14] = vp;
    return e;
}

// A port-ID report (type 0x32).
std::vector<uint8_t> Report(uint8_t format, uint8_t vp, uint8_t status, uint32_t port_id = 0,
                            uint8_t flags = 0) {
    std::vector<uint8_t> e = Entry(0x32);
    e[10] = vp;
    e[11] = status;
    e[12] = uint8_t(port_id);
    e[13] = uint8_t(port_id >> 8);
    e[14] = uint8_t(port_id >> 16);
    e[15] = format;
    e[17] = flags;
    return e;
}

class VpResponseTest : public IoTest {
  protected:
    void SetUp() override {
        host.topology.processors_per_group = 1;  // queue 0 alone
        host.topology.threads_per_core = 1;
    }
    void Begin(uint16_t device_id = 0x2532) {
        ASSERT_NE(Boot(device_id), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        q_ = TvGetQueueDescriptor(a_, 0);
        ASSERT_NE(q_, nullptr);
        ASSERT_GE(a_->VpCount, 8) << "the default table has room for the VPs the tests name";
    }
    void Post(const std::vector<uint8_t>& e) {
        model_->post_raw(0, e);
        host.run_for(kMillisecond);
    }
    // A slot as a VP builder leaves it: the signature, counted.
    void Own(ULONG slot, ULONG signature) {
        q_->Outstanding[slot] = signature;
        q_->OutstandingCount++;
    }
    TvVpTableEntry& Vp(ULONG index) { return a_->VpTable[index]; }
    TvQueueDescriptor* q_ = nullptr;
};

// An enable's answer moves the VP's state; anything but an enable, or an index the table does
// not have, changes nothing; the slot is freed either way.
TEST_F(VpResponseTest, ModifyAnswerSetsTheStateOfAnEnable) {
    Begin();
    struct Case {
        const char* name;
        ULONG signature;
        uint8_t command;
        uint16_t status;
        USHORT expected;
    };
    const Case cases[] = {
        {"accepted", AQ_IOCB_SIG_VP_MODIFY, 1, 0x0000, VP_STATE_ENABLING},
        {"retry", AQ_IOCB_SIG_VP_MODIFY, 1, 0x0009, VP_STATE_ENABLE_PENDING},
        {"refused", AQ_IOCB_SIG_VP_CONTROL, 1, 0x0005, VP_STATE_INACTIVE},
        {"not an enable", AQ_IOCB_SIG_VP_MODIFY, 0, 0x0000, VP_STATE_ACTIVE},
        {"another owner", AQ_IOCB_SIG_RVP_RIDF, 1, 0x0000, VP_STATE_ACTIVE},
    };
    for (const Case& c : cases) {
        Vp(3).State = VP_STATE_ACTIVE;
        Own(0x21, c.signature);
        const ULONG outstanding = q_->OutstandingCount;
        Post(ModifyAnswer(0x21, c.status, c.command, 3));
        EXPECT_EQ(Vp(3).State, c.expected) << c.name;
        EXPECT_EQ(q_->Outstanding[0x21], 0u) << c.name;
        EXPECT_EQ(q_->OutstandingCount, outstanding - 1) << c.name;
    }
    EXPECT_TRUE(HasLine(
        "TvProcRspQueueMq: Activate VP 3 failed with Status 9; set state to activate (retry)"));
    EXPECT_TRUE(
        HasLine("TvProcRspQueueMq: Activate VP 3 failed with Status 5; set state to not active"));
}

// The firmware's "retry" (status 9) to the timer's enable: the timer sends it again on its
// next tick, and the VP comes up.
TEST_F(VpResponseTest, RetryAnswerIsEnabledAgainOnTheNextTick) {
    Begin();
    ASSERT_EQ(Vp(0).State, VP_STATE_ACTIVE);
    // VP 2 as start-up leaves a configured VP: enable pending, creation deferred to the timer.
    const UCHAR port[8] = {0x21, 0x02, 0x00, 0x5E, 0x10, 0xAA, 0x00, 0x02};
    std::memcpy(Vp(2).PortName, port, 8);
    std::memcpy(Vp(2).NodeName, port, 8);
    Vp(2).NodeName[0] = 0x20;
    Vp(2).State = VP_STATE_ENABLE_PENDING;
    Vp(2).VpSlotFlags |= 0x0010;
    model_->faults().vp_modify_statuses.push_back(0x0009);
    const std::string sent = "TvRetryTimer: Creating VP 02 PN 2102005E10AA0002";
    ASSERT_TRUE(host.run_until([&] { return CountLines(sent) == 1 && Vp(2).VpSlotFlags & 0x10; },
                               host.now() + 2 * sim::kSecond));
    EXPECT_EQ(Vp(2).State, VP_STATE_ENABLE_PENDING);
    EXPECT_TRUE(HasLine("Activate VP 2 failed with Status 9; set state to activate (retry)"));
    const sim::Nanoseconds answered = host.now();
    ASSERT_TRUE(host.run_until([&] { return Vp(2).State == VP_STATE_ACTIVE; },
                               answered + 3 * sim::kSecond));
    EXPECT_EQ(CountLines(sent), 2u);
    EXPECT_LE(host.now() - answered, sim::kSecond + 100 * kMillisecond) << "the next tick";
    EXPECT_FALSE(Vp(2).VpSlotFlags & 0x10);
    EXPECT_NE(Vp(2).PortId[0] | Vp(2).PortId[1] | Vp(2).PortId[2], 0);
}

// Two VPs left to the timer by start-up: one is enabled per tick, and each acquires its own
// port ID from the fabric.
TEST_F(VpResponseTest, DeferredVpsAreEnabledOnePerTick) {
    Begin();
    ASSERT_EQ(Vp(0).State, VP_STATE_ACTIVE);
    for (UCHAR v : {2, 3}) {
        const UCHAR port[8] = {0x21, v, 0x00, 0x5E, 0x10, 0xAA, 0x00, v};
        std::memcpy(Vp(v).PortName, port, 8);
        std::memcpy(Vp(v).NodeName, port, 8);
        Vp(v).NodeName[0] = 0x20;
        Vp(v).State = VP_STATE_ENABLE_PENDING;
        Vp(v).VpSlotFlags |= 0x0010;
    }
    const std::string first = "TvRetryTimer: Creating VP 02 PN";
    const std::string second = "TvRetryTimer: Creating VP 03 PN";
    ASSERT_TRUE(
        host.run_until([&] { return CountLines(first) == 1; }, host.now() + 2 * sim::kSecond));
    const sim::Nanoseconds sent = host.now();
    EXPECT_EQ(CountLines(second), 0u) << "one VP per tick";
    ASSERT_TRUE(host.run_until([&] { return CountLines(second) == 1; }, sent + 2 * sim::kSecond));
    EXPECT_GE(host.now() - sent, 900 * kMillisecond) << "on the next tick";
    ASSERT_TRUE(host.run_until(
        [&] { return Vp(2).State == VP_STATE_ACTIVE && Vp(3).State == VP_STATE_ACTIVE; },
        host.now() + 3 * sim::kSecond));
    EXPECT_NE(std::memcmp(Vp(2).PortId, Vp(3).PortId, 3), 0) << "each its own port ID";
    EXPECT_EQ(CountLines(first), 1u);
    EXPECT_EQ(CountLines(second), 1u);
}

TEST_F(VpResponseTest, ModifyAnswerForAnIndexBeyondTheTableChangesNothing) {
    Begin();
    const UCHAR count = a_->VpCount;
    std::vector<uint8_t> image((uint8_t*)a_->VpTable,
                               (uint8_t*)a_->VpTable + sizeof(TvVpTableEntry) * a_->MaxVp);
    Own(0x22, AQ_IOCB_SIG_VP_MODIFY);
    Post(ModifyAnswer(0x22, 0x0005, 1, count));
    EXPECT_EQ(std::memcmp(image.data(), a_->VpTable, image.size()), 0);
    EXPECT_EQ(q_->Outstanding[0x22], 0u);
}

// A report for a VP stores its port ID and flags the registrations due; a failed one leaves it
// inactive and puts the removal (VP control command 8 for that VP) on queue 0's ring.
TEST_F(VpResponseTest, PortIdReportActivatesOrRemovesTheVp) {
    Begin();
    Vp(2).State = VP_STATE_ENABLING;
    Vp(2).VpSlotFlags = 0x0046;  // bits 1, 2 and 6 as an RSCN, a port update and a create left
    Post(Report(1, 2, 0, 0x010203));
    EXPECT_EQ(Vp(2).State, VP_STATE_ACTIVE);
    EXPECT_EQ(Vp(2).PortId[0], 0x01);  // domain, area, AL_PA
    EXPECT_EQ(Vp(2).PortId[1], 0x02);
    EXPECT_EQ(Vp(2).PortId[2], 0x03);
    EXPECT_EQ(Vp(2).VpSlotFlags, 0x0009) << "name-server and FDMI registration due";
    EXPECT_NE(a_->VPFlags & 0x1u, 0u) << "a port-ID report was received";

    const USHORT in = q_->RequestIn;
    Vp(3).State = VP_STATE_ENABLING;
    Post(Report(1, 3, 1));
    host.run_for(10 * kMillisecond);  // the firmware answers the removal
    EXPECT_EQ(Vp(3).State, VP_STATE_INACTIVE);
    ASSERT_EQ(q_->RequestIn, (in + 1) % a_->RequestRingDepth);
    const uint8_t* e = q_->RequestRing + in * 64;  // what the firmware read
    const uint32_t slot = sim::le32(e + 4);
    uint8_t expected[64] = {0x30, 1, 0x80, 0};
    sim::put_le32(&expected[4], slot);
    expected[12] = 8;     // command 8
    expected[14] = 1;     // one VP
    expected[16] = 0x04;  // VP 3: bit 2 of map word 0
    EXPECT_EQ(std::memcmp(e, expected, 64), 0);
    EXPECT_TRUE(HasLine("TvWMIRemoveVPRepIDAcqFail: TvWmiVPControlIocb24 succeeded"));
    EXPECT_TRUE(HasLine("TvProcRspQueueMq: Receive IOCB_ET_30_VP AQ_IOCB_SIG_RVP_RIDF cs=0"));
    EXPECT_EQ(q_->Outstanding[slot], 0u);
}

TEST_F(VpResponseTest, ReportForAnIndexAtVpCountChangesNoEntry) {
    Begin();
    std::vector<uint8_t> image((uint8_t*)a_->VpTable,
                               (uint8_t*)a_->VpTable + sizeof(TvVpTableEntry) * a_->MaxVp);
    const USHORT in = q_->RequestIn;
    Post(Report(1, a_->VpCount, 1));
    EXPECT_EQ(std::memcmp(image.data(), a_->VpTable, image.size()), 0);
    EXPECT_EQ(q_->RequestIn, in) << "no removal for an entry the table does not have";
}

// Before a format-0 report the lowest reported index follows the reports; format 0 starts over
// and its bit stops the tracking.
TEST_F(VpResponseTest, LowestReportedIndexUntilTheFormatZeroReport) {
    Begin();
    a_->VPFlags &= ~0x3u;
    a_->NewVpIndex = 0xFFFF;
    for (uint8_t vp : {5, 3, 4}) {
        a_->VpScan = 7;
        Post(Report(1, vp, 0, 0x010200u | vp));
        EXPECT_EQ(a_->VpScan, vp == 4 ? 7 : 0) << int(vp);
    }
    EXPECT_EQ(a_->NewVpIndex, 3);
    a_->VpAcquisition = 0x55;
    a_->VpRscnCount = 2;
    Post(Report(0, 0, 0));
    EXPECT_EQ(a_->NewVpIndex, 0xFFFF);
    EXPECT_EQ(a_->VpAcquisition, 0u);
    EXPECT_EQ(a_->VpRscnCount, 0);
    EXPECT_NE(a_->VPFlags & 0x2u, 0u);
    Post(Report(1, 2, 0, 0x010202));
    EXPECT_EQ(a_->NewVpIndex, 0xFFFF) << "not tracked once format 0 was seen";
}

// The physical port's report starts the count of the FLOGI accept: 116 bytes are 60 + 56 over
// two continuation entries; the first one's BB credit is kept.
TEST_F(VpResponseTest, FlogiAcceptOfOneHundredSixteenBytesTakesTwoContinuations) {
    Begin();
    a_->ExtraFlags5 |= 0x4000;
    std::vector<uint8_t> report = Report(1, 0, 0, 0x010100);
    sim::put_le16(&report[38], 116);
    Post(report);
    EXPECT_NE(a_->ExtraFlags5 & 0x8000, 0u);
    std::vector<uint8_t> first = Entry(0x6F);
    sim::put_le16(&first[8], 40);
    Post(first);
    EXPECT_EQ(a_->AttachedPortBBCredit, 40);
    EXPECT_EQ(a_->FlogiAccRemaining, 56);
    EXPECT_EQ(a_->FlogiAccOffset, 60);
    std::vector<uint8_t> second = Entry(0x6F);
    sim::put_le16(&second[8], 99);
    Post(second);
    EXPECT_EQ(a_->AttachedPortBBCredit, 40) << "only the first entry carries the credit";
    EXPECT_EQ(a_->FlogiAccRemaining, 0);
    EXPECT_EQ(a_->FlogiAccOffset, 116);
    EXPECT_EQ(a_->ExtraFlags5 & 0x8000, 0u);
    EXPECT_TRUE(HasLine("TvProcRspQueueMq: This is the last IOCB for FLOGI ACC payload"));
    // A VP's report ends a collection that is running.
    Post(report);
    Post(Report(1, 1, 0, 0x010101));
    EXPECT_EQ(a_->ExtraFlags5 & 0x8000, 0u);
}

// 300 bytes (the size in bits 0 to 8 of its word; the bits above are not part of it) are five
// full continuation entries: the fifth, with exactly 60 bytes left, is the last; a sixth entry
// finds no collection running.
TEST_F(VpResponseTest, FlogiAcceptOfThreeHundredBytesTakesFiveContinuations) {
    Begin();
    a_->ExtraFlags5 |= 0x4000;
    std::vector<uint8_t> report = Report(1, 0, 0, 0x010100);
    sim::put_le16(&report[38], 0xFE00 | 300);
    Post(report);
    ASSERT_NE(a_->ExtraFlags5 & 0x8000, 0u);
    EXPECT_EQ(a_->FlogiAccRemaining, 300);
    size_t last_lines = 0;
    for (int n = 1; n <= 6; n++) {
        SCOPED_TRACE(n);
        if (n == 6)
            last_lines =
                CountLines("TvProcRspQueueMq: This is the last IOCB for FLOGI ACC payload");
        Post(Entry(0x6F));
        const int taken = n < 5 ? n : 5;
        EXPECT_EQ(a_->FlogiAccRemaining, 300 - 60 * taken);
        EXPECT_EQ(a_->FlogiAccOffset, 60 * taken);
        EXPECT_EQ((a_->ExtraFlags5 & 0x8000) != 0, n < 5);
    }
    EXPECT_NE(last_lines, 0u) << "the fifth was the last";
    EXPECT_EQ(CountLines("TvProcRspQueueMq: This is the last IOCB for FLOGI ACC payload"),
              last_lines)
        << "the sixth is not collected";
}

// With fabric-assigned names enabled, the physical port's report swaps the active port name in
// and back out.
TEST_F(VpResponseTest, FabricAssignedPortNameSwapsAndReverts) {
    Begin();
    a_->ExtraFlags3 |= 0x2000;
    const uint8_t own[8] = {0x21, 0, 0, 0x5E, 0x10, 0x10, 0x20, 0x30};
    const uint8_t assigned[8] = {0x2F, 1, 2, 3, 4, 5, 6, 7};
    std::memcpy(a_->OriginalPortName, own, 8);
    std::vector<uint8_t> report = Report(1, 0, 0, 0x010100, 0x40);
    std::memcpy(&report[40], assigned, 8);
    Post(report);
    EXPECT_EQ(std::memcmp(a_->PortName, assigned, 8), 0);
    Post(Report(1, 0, 0, 0x010100, 0x00));
    EXPECT_EQ(std::memcmp(a_->PortName, own, 8), 0);
}

// EVFP results: only the EVFP exchange on a 25xx-class adapter changes the flags (bit 11 done,
// bit 30 virtual fabrics on the link).
struct EvfpCase {
    const char* name;
    uint16_t device;
    ULONG signature;
    uint16_t status;
    uint8_t flags;
    uint32_t param0, param1;
    ULONG set, cleared;  // of bits 11 and 30, starting from bit 30 set and bit 11 clear
};
class VpEvfpTest : public VpResponseTest, public ::testing::WithParamInterface<EvfpCase> {};

TEST_P(VpEvfpTest, ResultChangesTheVirtualFabricFlags) {
    const EvfpCase& c = GetParam();
    Begin(c.device);
    a_->VPFlags = (a_->VPFlags | 0x40000000u) & ~0x800u;
    const ULONG before = a_->VPFlags;
    Own(0x30, c.signature);
    std::vector<uint8_t> e = Entry(0x79, 0x30);
    sim::put_le16(&e[8], c.status);
    e[18] = c.flags;
    sim::put_le32(&e[32], c.param0);
    sim::put_le32(&e[36], c.param1);
    Post(e);
    EXPECT_EQ(a_->VPFlags, (before | c.set) & ~c.cleared);
    EXPECT_EQ(q_->Outstanding[0x30], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VpEvfpTest,
    ::testing::Values(
        EvfpCase{"vsan parameters", 0x2532, AQ_IOCB_SIG_EVFP, 0, 0x10, 0, 0, 0x800, 0},
        EvfpCase{"initiate only", 0x2532, AQ_IOCB_SIG_EVFP, 0, 0x20, 0, 0, 0, 0},
        EvfpCase{"response", 0x2532, AQ_IOCB_SIG_EVFP, 0, 0x40, 0, 0, 0x800, 0},
        EvfpCase{"sync reject", 0x2532, AQ_IOCB_SIG_EVFP, 0, 0x80, 0, 0, 0x800, 0x40000000},
        EvfpCase{"failed", 0x2532, AQ_IOCB_SIG_EVFP, 0x31, 0x20, 7, 8, 0x800, 0x40000000},
        EvfpCase{"vsan not enabled", 0x2532, AQ_IOCB_SIG_EVFP, 0x31, 0x20, 0x31, 0x32, 0, 0},
        EvfpCase{"not the exchange", 0x2532, AQ_IOCB_SIG_VP_CONTROL, 0, 0x80, 0, 0, 0, 0},
        EvfpCase{"24xx adapter", 0x2432, AQ_IOCB_SIG_EVFP, 0, 0x80, 0, 0, 0, 0}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ')
                ch = '_';
        return n;
    });

}  // namespace
}  // namespace tv::testing
