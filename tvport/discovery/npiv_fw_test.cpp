// Virtual ports and the firmware: the name check, the VP control count rule, and the ring
// builders on the model's queue 0 (entry bytes written from the documented layouts, a full ring,
// no free handle, a refused doorbell).
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/byte_order.h"
#include "tvport/core/queues.h"
#include "tvport/core/response.h"
#include "tvport/discovery/npiv.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

TEST(VpNameCheck, AcceptsOnlyTheNaaFormsOfAPortName) {
    struct Case {
        uint8_t byte0, byte1;
        bool valid;
    };
    const Case cases[] = {
        {0x10, 0x00, true},  {0x10, 0x01, false}, {0x11, 0x00, false}, {0x00, 0x00, false},
        {0x70, 0x00, false}, {0x21, 0x00, true},  {0x2F, 0x55, true},  {0x50, 0x01, true},
        {0x60, 0x00, true},  {0xC0, 0x00, false},
    };
    for (const Case& c : cases) {
        const UCHAR name[8] = {c.byte0, c.byte1, 0, 0x5E, 0x10, 0x10, 0x20, 0x30};
        EXPECT_EQ(TvVpPortNameValid(name) != FALSE, c.valid)
            << std::hex << int(c.byte0) << " " << int(c.byte1);
    }
}

// One processor, so that queue 0 alone serves; the firmware stops consuming request entries,
// so that what a builder leaves on the ring can be read.
class VpRingTest : public IoTest {
  protected:
    void SetUp() override {
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
    }
    void Begin(uint16_t device_id = 0x2532) {
        ASSERT_NE(Boot(device_id), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        model_->faults().request_ring_stalled = true;
        a_->bSendMarkerFlag = 0;
        q_ = TvGetQueueDescriptor(a_, 0);
        ASSERT_NE(q_, nullptr);
    }
    bool Control(USHORT vp, USHORT command, USHORT count, ULONG owner = AQ_IOCB_SIG_VP_CONTROL) {
        TvVpRingControlRequest r = {vp, command, count};
        BOOLEAN sent = FALSE;
        AsDriver(sim::kDispatchLevel,
                 [&] { sent = TvWmiVPControlIocb24(a_, (PVOID)(ULONG_PTR)owner, &r); });
        return sent != FALSE;
    }
    const uint8_t* At(USHORT index) const { return q_->RequestRing + index * 64; }
    bool IsZero(USHORT index) const {
        const uint8_t zero[64] = {};
        return std::memcmp(At(index), zero, 64) == 0;
    }
    TvQueueDescriptor* q_ = nullptr;
};

// The count rule of VP control: 0 sends nothing, VpCount or more becomes VpCount - 1, and only
// commands 0 and 8 to 11 are sent.
TEST_F(VpRingTest, ControlCountAndCommandRules) {
    Begin();
    const USHORT vps = a_->VpCount;
    struct Case {
        USHORT command, count;
        bool sent;
        USHORT sent_count;
    };
    const Case cases[] = {
        {0, 0, false, 0}, {11, vps, true, USHORT(vps - 1)},
        {8, 3, true, 3},  {10, 200, true, USHORT(vps - 1)},
        {5, 1, false, 0}, {12, 1, false, 0},
    };
    for (const Case& c : cases) {
        const USHORT in = q_->RequestIn;
        EXPECT_EQ(Control(2, c.command, c.count), c.sent) << c.command << "/" << c.count;
        if (!c.sent) {
            EXPECT_EQ(q_->RequestIn, in);
            continue;
        }
        EXPECT_EQ(sim::le16(At(in) + 12), c.command);
        EXPECT_EQ(sim::le16(At(in) + 14), c.sent_count);
    }
}

// The index map has one bit per VP: VP n is bit (n - 1) % 16 of word (n - 1) / 16, over 32
// bytes.
TEST_F(VpRingTest, ControlMapBitsNameTheVp) {
    Begin();
    struct Case {
        USHORT vp;
        unsigned byte;
        uint8_t value;
    };
    const Case cases[] = {
        {1, 16, 0x01}, {16, 17, 0x80}, {17, 18, 0x01}, {20, 18, 0x08}, {200, 40, 0x80}};
    for (const Case& c : cases) {
        const USHORT in = q_->RequestIn;
        const ULONG next = q_->OutstandingCount;
        ASSERT_TRUE(Control(c.vp, VP_CONTROL_DISABLE_VP, 1));
        uint8_t expected[64] = {0x30, 1, 0x80, 0};
        std::memcpy(&expected[4], At(in) + 4, 4);
        expected[12] = 11;
        expected[14] = 1;
        expected[c.byte] = c.value;
        EXPECT_EQ(std::memcmp(At(in), expected, 64), 0) << c.vp;
        EXPECT_EQ(q_->Outstanding[sim::le32(At(in) + 4)], (ULONG64)AQ_IOCB_SIG_VP_CONTROL);
        EXPECT_EQ(q_->OutstandingCount, next + 1);
    }
}

// Ring-form VP modify: bit 13 always; with virtual fabrics on a 25xx-class adapter the WMI form
// takes the physical port's VF ID for 0, sets the VF ID flag and hop count 15; the timer's form
// without virtual fabrics sends no VSAN fields.
TEST_F(VpRingTest, ModifyEntryBytes) {
    Begin();
    const uint8_t port[8] = {0x21, 0x03, 0, 0x5E, 0x10, 0x10, 0x20, 0x30};
    const uint8_t node[8] = {0x20, 0x03, 0, 0x5E, 0x10, 0x10, 0x20, 0x30};
    TvVpRingModifyRequest r = {};
    r.VpIndex = 3;
    r.Command = 1;
    r.Options = 0x08;
    std::memcpy(r.PortName, port, 8);
    std::memcpy(r.NodeName, node, 8);
    r.VsanFlags = 0x0002;  // priority given
    r.Priority = 5;
    r.HopCount = 4;

    a_->VPFlags |= 0x40000000;
    a_->VpTable[0].VfId = 0x123;
    USHORT in = q_->RequestIn;
    BOOLEAN sent = FALSE;
    AsDriver(sim::kDispatchLevel,
             [&] { sent = TvWmiVPModifyIocb24(a_, (PVOID)(ULONG_PTR)0x5A5A0000, &r); });
    ASSERT_TRUE(sent);
    uint8_t wmi[64] = {0x31, 1, 0x80, 0};
    std::memcpy(&wmi[4], At(in) + 4, 4);
    sim::put_le16(&wmi[8], 0x2007);  // bit 13, VF ID, priority and hop count given
    wmi[12] = 1;
    wmi[13] = 1;
    wmi[14] = 3;
    wmi[16] = 0x38;
    std::memcpy(&wmi[20], port, 8);
    std::memcpy(&wmi[28], node, 8);
    sim::put_le16(&wmi[56], 0x5123);
    wmi[61] = 15;
    EXPECT_EQ(std::memcmp(At(in), wmi, 64), 0);
    EXPECT_EQ(r.VfId, 0x123) << "the physical port's VF ID written back";

    a_->VPFlags &= ~0x40000000u;
    r.VfId = 0x77;
    r.Options = 0x38;
    in = q_->RequestIn;
    AsDriver(sim::kDispatchLevel, [&] { sent = TvSendVPModifyIocb24(a_, &r); });
    ASSERT_TRUE(sent);
    uint8_t timer[64] = {0x31, 1, 0x80, 0};
    const uint32_t slot = sim::le32(At(in) + 4);
    sim::put_le32(&timer[4], slot);
    sim::put_le16(&timer[8], 0x2000);
    timer[12] = 1;
    timer[13] = 1;
    timer[14] = 3;
    timer[16] = 0x38;
    std::memcpy(&timer[20], port, 8);
    std::memcpy(&timer[28], node, 8);
    EXPECT_EQ(std::memcmp(At(in), timer, 64), 0);
    EXPECT_EQ(q_->Outstanding[slot], (ULONG64)AQ_IOCB_SIG_VP_MODIFY);
}

// A full ring, no free handle and a refused doorbell leave the ring, the slots and the count as
// they were.
TEST_F(VpRingTest, FailedPostLeavesRingAndSlotsAsTheyWere) {
    Begin();
    // Full: the stalled firmware never moves its out index.
    while (Control(2, VP_CONTROL_DISABLE_VP, 1)) {
    }
    EXPECT_TRUE(HasLine("TvWmiSendScsiCommandToRcp: Error - Request Q is full"));
    const USHORT in = q_->RequestIn;
    const ULONG count = q_->OutstandingCount;
    const ULONG next = q_->NextHandle;
    EXPECT_FALSE(Control(2, VP_CONTROL_DISABLE_VP, 1));
    EXPECT_EQ(q_->RequestIn, in);
    EXPECT_EQ(q_->OutstandingCount, count);
    EXPECT_EQ(q_->NextHandle, next);
    EXPECT_TRUE(IsZero(in));
}

TEST_F(VpRingTest, NoFreeHandleOrRefusedDoorbellQueuesNothing) {
    Begin();
    const ULONG slots = q_->SlotCount != 0 ? q_->SlotCount : TV_QD_OUTSTANDING_SLOTS;
    std::vector<ULONG64> saved(q_->Outstanding, q_->Outstanding + slots);
    for (ULONG s = 0; s < slots; ++s)
        if (q_->Outstanding[s] == 0)
            q_->Outstanding[s] = 0x1;  // taken
    USHORT in = q_->RequestIn;
    ULONG count = q_->OutstandingCount;
    EXPECT_FALSE(Control(2, VP_CONTROL_DISABLE_VP, 1));
    EXPECT_EQ(q_->RequestIn, in);
    EXPECT_EQ(q_->OutstandingCount, count);
    EXPECT_TRUE(IsZero(in));
    std::copy(saved.begin(), saved.end(), q_->Outstanding);

    const ULONG flags = q_->Flags;
    PUCHAR doorbell = q_->Doorbell;
    q_->Flags |= TV_QD_OWN_DOORBELL;
    q_->Doorbell = nullptr;  // no page: the index cannot be published
    EXPECT_FALSE(Control(2, VP_CONTROL_DISABLE_VP, 1));
    q_->Flags = flags;
    q_->Doorbell = doorbell;
    EXPECT_EQ(q_->RequestIn, in);
    EXPECT_EQ(q_->OutstandingCount, count);
    EXPECT_TRUE(IsZero(in));
    for (ULONG s = 0; s < slots; ++s)
        EXPECT_EQ(q_->Outstanding[s], saved[s]) << s;
}

// Bit 5 (a pended create) is taken once: the second caller finds it gone.
TEST_F(VpRingTest, PendedCreateIsTakenByOneCallerOnly) {
    Begin();
    a_->VpTable[4].VpSlotFlags = 0x0061;
    BOOLEAN first = FALSE, second = TRUE;
    AsDriver(sim::kDispatchLevel, [&] {
        first = TvTakePendedCreate(a_, 4);
        second = TvTakePendedCreate(a_, 4);
    });
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(a_->VpTable[4].VpSlotFlags, 0x0041) << "only bit 5 cleared";
}

}  // namespace
}  // namespace tv::testing

// ---- the mailbox forms on the model ------------------------------------------------------------

namespace tv::testing {
namespace {

class VpMailboxTest : public IoTest {
  protected:
    void Begin(uint16_t device_id = 0x2532) {
        ASSERT_NE(Boot(device_id), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        area_ = a_->UncachedRegion[TV_UR_VP_MAILBOX];
        ASSERT_NE(area_, nullptr);
    }
    ULONG Modify(UCHAR vp, UCHAR command) {
        TvVpModifyRequest r = {};
        r.Command = command;
        r.VpIndex = vp;
        std::memcpy(r.PortName, kPort, 8);
        std::memcpy(r.NodeName, kNode, 8);
        ULONG result = 9;
        AsDriver(sim::kPassiveLevel, [&] { result = TvIssueVPModify(a_, &r); });
        return result;
    }
    ULONG Control(const TvVpControlRequest& r) {
        ULONG result = 9;
        AsDriver(sim::kPassiveLevel, [&] { result = TvIssueVPControl(a_, &r); });
        return result;
    }
    ULONG Database(USHORT vp) {
        ULONG result = 9;
        AsDriver(sim::kPassiveLevel, [&] { result = TvGetVPDatabaseEntry(a_, vp); });
        return result;
    }
    static constexpr uint8_t kPort[8] = {0x21, 0x02, 0, 0x5E, 0x10, 0x10, 0x20, 0x30};
    static constexpr uint8_t kNode[8] = {0x20, 0x02, 0, 0x5E, 0x10, 0x10, 0x20, 0x30};
    PUCHAR area_ = nullptr;
};

// An enable by mailbox: the entry as laid out, the FDISC it leads to, and the database entry
// read back with its names in table order.
TEST_F(VpMailboxTest, EnableByMailboxLogsTheVpInAndTheDatabaseEntryReadsBack) {
    Begin();
    ASSERT_EQ(Modify(2, 1), 0u);
    uint8_t expected[64] = {0x31, 1, 0x80, 0};
    expected[12] = 1;
    expected[13] = 1;
    expected[14] = 2;
    expected[16] = 0x38;
    std::memcpy(&expected[20], kPort, 8);
    std::memcpy(&expected[28], kNode, 8);
    EXPECT_EQ(std::memcmp(area_, expected, 64), 0);
    host.run_for(3 * sim::kSecond);
    EXPECT_EQ(a_->VpTable[2].State, VP_STATE_ACTIVE) << "the port-ID report came";
    std::memset(a_->VpTable[2].PortName, 0, 8);
    std::memset(a_->VpTable[2].PortId, 0, 3);
    ASSERT_EQ(Database(2), TV_VPDB_OK);
    EXPECT_EQ(a_->VpTable[2].State, VP_STATE_ACTIVE);
    EXPECT_EQ(std::memcmp(a_->VpTable[2].PortName, kPort, 8), 0);
    EXPECT_EQ(std::memcmp(a_->VpTable[2].NodeName, kNode, 8), 0);
    EXPECT_NE(a_->VpTable[2].PortId[0] | a_->VpTable[2].PortId[1] | a_->VpTable[2].PortId[2], 0);
}

TEST_F(VpMailboxTest, FailuresOfModifyAndDatabaseEntry) {
    Begin();
    EXPECT_EQ(Modify(0, 1), 1u) << "the firmware refuses index 0 in its answer entry";
    model_->fail_mailbox(0x0054, 0x4005);
    EXPECT_EQ(Modify(2, 1), 1u) << "a refused mailbox";
    a_->VpTable[9].State = VP_STATE_ENABLING;
    EXPECT_EQ(Database(9), TV_VPDB_FIRMWARE_ERROR) << "an index the firmware does not know";
    EXPECT_EQ(a_->VpTable[9].State, VP_STATE_INACTIVE);
    EXPECT_TRUE(HasLine("TvGetVPDatabaseEntry: GET_VP_DATABASE_ENTRY failed, Status 4006"));
}

// Control by mailbox: a count of 0 sends nothing; VpCount becomes VpCount - 1; the VSAN words
// go only into a 25xx-class entry.
class VpMailboxControlTest : public VpMailboxTest,
                             public ::testing::WithParamInterface<uint16_t> {};

TEST_P(VpMailboxControlTest, CountRuleAndVsanWords) {
    const uint16_t device = GetParam();
    Begin(device);
    TvVpControlRequest r = {};
    r.Command = VP_CONTROL_DISABLE_VP;
    r.IndexMap[0] = 0x0002;  // VP 2
    r.VsanFlags = 0x0007;
    r.VfId = 0x123;
    r.Priority = 5;
    r.HopCount = 9;
    const size_t sent = CountLines("TvIssueVPControl: VPCnt");
    EXPECT_EQ(Control(r), 0u);
    EXPECT_EQ(CountLines("TvIssueVPControl: VPCnt"), sent) << "nothing sent for a count of 0";
    r.VpCount = a_->VpCount;
    ASSERT_EQ(Control(r), 0u);
    uint8_t expected[64] = {0x30, 1, 0x80, 0};
    sim::put_le16(&expected[12], 11);
    sim::put_le16(&expected[14], uint16_t(a_->VpCount - 1));
    expected[16] = 0x02;
    if (device == 0x2532) {
        sim::put_le16(&expected[48], 7);
        sim::put_le16(&expected[50], 0x5123);
        expected[55] = 9;
    }
    EXPECT_EQ(std::memcmp(area_, expected, 64), 0);
    r.Command = 3;
    EXPECT_EQ(Control(r), 1u) << "command 3 is not a VP control command";
}

INSTANTIATE_TEST_SUITE_P(Families, VpMailboxControlTest, ::testing::Values(0x2532, 0x2432));

}  // namespace
}  // namespace tv::testing
