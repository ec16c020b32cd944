// The NPIV management request through IOCTL_SCSI_MINIPORT on the model (a switch with NPIV),
// and the state-change reports of the virtual ports' buses.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/byte_order.h"
#include "platform/storport/port.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/npiv.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

// Offsets in the data after the 28-byte SRB_IO_CONTROL header.
constexpr size_t kSubCode = 12, kStatus = 16, kDetail = 20, kData = 88;

struct Name {
    uint8_t b[8];
};
constexpr Name kVpA = {{0x21, 0x05, 0x00, 0x5E, 0x10, 0xAA, 0x00, 0x01}};
constexpr Name kVpB = {{0x21, 0x06, 0x00, 0x5E, 0x10, 0xAA, 0x00, 0x02}};

class NpivIoctlTest : public IoTest {
  protected:
    void Begin() {
        ASSERT_NE(Boot(0x2532), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
    }
    // A request of `sub_code` with the fixed data part and `extra` bytes of room after it.
    static std::vector<uint8_t> Request(uint16_t sub_code, size_t extra = 0) {
        std::vector<uint8_t> d(kData + 32 + extra, 0);
        sim::put_le16(&d[kSubCode], sub_code);
        sim::put_le32(&d[kDetail], 0x5A5A5A5A);
        return d;
    }
    static void SetNames(std::vector<uint8_t>& d, const Name& port) {
        std::memcpy(&d[kData], port.b, 8);
        std::memcpy(&d[kData + 8], port.b, 8);
        d[kData + 8] = 0x20;
    }
    static void Lookup(std::vector<uint8_t>& d, uint8_t mode, uint16_t option, uint16_t id = 0) {
        sim::put_le16(&d[kData + 16], option);
        sim::put_le16(&d[kData + 18], id);
        d[kData + 20] = mode;
    }
    sim::storport::IoctlMiniportResult Send(std::vector<uint8_t> d) {
        auto r = adapter_->ioctl_miniport("NRVT", 0xF0006CC0, std::move(d));
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        return r;
    }
    uint32_t StatusOf(const sim::storport::IoctlMiniportResult& r) {
        return r.data.size() >= kStatus + 4 ? sim::le32(&r.data[kStatus]) : 0xFFFFFFFF;
    }
    uint32_t Add(const Name& port) {
        std::vector<uint8_t> d = Request(INT_SC_VP_ADD);
        SetNames(d, port);
        const uint32_t s = StatusOf(Send(d));
        host.run_for(3 * sim::kSecond);  // FDISC and the port-ID report
        return s;
    }
    int IndexOf(const Name& port) {
        for (int v = 0; v < a_->MaxVp; ++v)
            if (std::memcmp(a_->VpTable[v].PortName, port.b, 8) == 0)
                return v;
        return -1;
    }
};

TEST_F(NpivIoctlTest, CreateQueryDisableAndDelete) {
    Begin();
    ASSERT_EQ(a_->VPFlags & 0x20u, 0u) << "no VP configured at start: not partitioned yet";
    ASSERT_EQ(Add(kVpA), 0u);
    const int a = IndexOf(kVpA);
    ASSERT_EQ(a, 1) << "the first free entry";
    EXPECT_EQ(a_->VpTable[a].State, VP_STATE_ACTIVE);
    EXPECT_STREQ(a_->VpTable[a].VirtualName, "TAVRIN Virtual Port");
    EXPECT_NE(a_->VPFlags & 0x20u, 0u);
    EXPECT_EQ(a_->PartitionPorts, a_->MaxVp);
    const size_t partitions = CountLines("TvChangePPandVPDeviceSlots: start 1");
    ASSERT_EQ(Add(kVpB), 0u);
    EXPECT_EQ(IndexOf(kVpB), 2);
    EXPECT_EQ(CountLines("TvChangePPandVPDeviceSlots: start 1"), partitions) << "once only";

    // QUERY_VP by name answers the index, the names and the state.
    std::vector<uint8_t> q = Request(INT_SC_VP_QUERY_VP);
    SetNames(q, kVpA);
    Lookup(q, 1, 0);
    auto r = Send(q);
    ASSERT_EQ(StatusOf(r), 0u);
    EXPECT_EQ(sim::le16(&r.data[kData + 18]), a);
    EXPECT_EQ(sim::le16(&r.data[kData + 16]), 2) << "active";
    EXPECT_EQ(sim::le32(&r.data[kDetail]), 0u) << "DetailStatus 0";

    // Disable (MODIFY option 1): the firmware is told, the VP becomes inactive.
    std::vector<uint8_t> m = Request(INT_SC_VP_MODIFY);
    Lookup(m, 2, 1, uint16_t(a));
    EXPECT_EQ(StatusOf(Send(m)), 0u);
    EXPECT_EQ(a_->VpTable[a].State, VP_STATE_INACTIVE);
    EXPECT_TRUE(HasLine("TvIssueVPControl: VPCnt 1 Command b"));

    // A create with the inactive VP's name enables it again at its old index.
    ASSERT_EQ(Add(kVpA), 0u);
    EXPECT_EQ(IndexOf(kVpA), a);
    EXPECT_EQ(a_->VpTable[a].State, VP_STATE_ACTIVE);

    // DELETE option 1 of an inactive VP: state 3 and its counters zeroed, no command.
    a_->VpTable[a].State = VP_STATE_INACTIVE;
    a_->VpTable[a].Fc4Stats[0] = 7;
    a_->VpTable[a].Fc4Stats[4] = 9;
    const size_t controls = CountLines("TvIssueVPControl: VPCnt");
    std::vector<uint8_t> del = Request(INT_SC_VP_DELETE);
    SetNames(del, kVpA);
    Lookup(del, 1, 1);
    EXPECT_EQ(StatusOf(Send(del)), 0u);
    EXPECT_EQ(a_->VpTable[a].State, VP_STATE_DELETED);
    EXPECT_EQ(a_->VpTable[a].Fc4Stats[0], 0u);
    EXPECT_EQ(a_->VpTable[a].Fc4Stats[4], 0u);
    EXPECT_EQ(CountLines("TvIssueVPControl: VPCnt"), controls);

    // DELETE with option 0 enables the VP.
    Lookup(del, 1, 0);
    EXPECT_EQ(StatusOf(Send(del)), 0u);
    host.run_for(3 * sim::kSecond);
    EXPECT_EQ(a_->VpTable[a].State, VP_STATE_ACTIVE);
}

// The Status of each refusal, and nothing sent where nothing may be.
TEST_F(NpivIoctlTest, RefusalsAndTheirStatus) {
    Begin();
    const Name physical = [&] {
        Name n{};
        std::memcpy(n.b, a_->VpTable[0].PortName, 8);
        return n;
    }();
    EXPECT_EQ(Add(physical), 1u) << "the physical port's name";
    EXPECT_EQ(Add({{0x70, 0, 0, 0x5E, 0x10, 0, 0, 1}}), 6u) << "NAA 7";
    EXPECT_EQ(Add({{0x10, 0x01, 0, 0x5E, 0x10, 0, 0, 1}}), 6u) << "NAA 1, byte 1 set";

    // Index 0 cannot be modified or deleted.
    std::vector<uint8_t> m = Request(INT_SC_VP_MODIFY);
    Lookup(m, 2, 1, 0);
    EXPECT_EQ(StatusOf(Send(m)), 6u);
    // Not found, or an unknown lookup mode.
    Lookup(m, 2, 1, 0x7777);
    EXPECT_EQ(StatusOf(Send(m)), 1u);
    Lookup(m, 3, 1, 1);
    EXPECT_EQ(StatusOf(Send(m)), 1u);

    // Every entry active: Status 1 and no VP modify sent.
    for (int v = 1; v < a_->MaxVp; ++v)
        a_->VpTable[v].State = VP_STATE_ACTIVE;
    const size_t modifies = CountLines("TvIssueVPModify: VPId");
    EXPECT_EQ(Add(kVpB), 1u);
    EXPECT_EQ(CountLines("TvIssueVPModify: VPId"), modifies);

    EXPECT_EQ(StatusOf(Send(Request(7))), 12u) << "unknown sub-code";
    // Any other control code of the signature stays refused.
    EXPECT_EQ(adapter_->ioctl_miniport("NRVT", 0xF0006C00, Request(1)).srb_status,
              SRB_STATUS_INVALID_REQUEST);
}

TEST_F(NpivIoctlTest, RefusedDisableLeavesTheVpActive) {
    Begin();
    ASSERT_EQ(Add(kVpA), 0u);
    const int a = IndexOf(kVpA);
    ASSERT_EQ(a_->VpTable[a].State, VP_STATE_ACTIVE);
    model_->fail_mailbox(0x0054, 0x4005);
    std::vector<uint8_t> m = Request(INT_SC_VP_MODIFY);
    SetNames(m, kVpA);
    Lookup(m, 1, 1);
    EXPECT_EQ(StatusOf(Send(m)), 1u);
    EXPECT_EQ(a_->VpTable[a].State, VP_STATE_ACTIVE);
}

TEST_F(NpivIoctlTest, QueriesOfThePhysicalPort) {
    Begin();
    std::vector<uint8_t> q = Request(INT_SC_VP_QUERY_VP);
    Lookup(q, 2, 0, 0);
    auto r = Send(q);
    ASSERT_EQ(StatusOf(r), 0u);
    EXPECT_EQ(std::memcmp(&r.data[kData], a_->VpTable[0].PortName, 8), 0);

    // QUERY_PP: the firmware has NPIV, the fabric (as its GET_ID bit would say) does not.
    a_->FirmwareAttributes |= 0x4;
    a_->VPFlags &= ~(0x10u | 0x40000000u);  // and no virtual fabrics: bit 3 stays clear
    std::vector<uint8_t> pp = Request(INT_SC_VP_QUERY_PP, 30 * a_->VpCount);
    pp[kData] = 0xA6;  // bits 1 and 2 as a caller might send them, bits 4-7 kept
    r = Send(pp);
    ASSERT_EQ(StatusOf(r), 0u);
    EXPECT_EQ(r.data[kData], 0xA1);
    EXPECT_EQ(sim::le16(&r.data[kData + 2]), a_->MaxVp);
    EXPECT_EQ(sim::le16(&r.data[kData + 4]), a_->VpCount);
    EXPECT_EQ(std::memcmp(&r.data[kData + 6], a_->VpTable[0].PortName, 8), 0);
    EXPECT_EQ(sim::le16(&r.data[kData + 6 + 18]), 0) << "Id of the physical port";
}

// A reply that would not fit is refused with Status 16 and nothing written.
TEST_F(NpivIoctlTest, ShortBufferIsRefusedWithNothingWritten) {
    Begin();
    struct Case {
        uint16_t sub_code;
        size_t length;  // data bytes after the header
    };
    const size_t ports = a_->VpCount;
    const Case cases[] = {
        {INT_SC_VP_QUERY_PP, kData + 32},                  // 6 + 30 x VpCount needed
        {INT_SC_VP_QUERY_PP, kData + 6 + 30 * ports - 1},  // one byte short
        {INT_SC_VP_QUERY_VP, kData + 20},                  // no whole fixed part
        {INT_SC_VP_ADD, kData + 16},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> d(c.length, 0xEE);
        std::memset(d.data(), 0, kData);
        sim::put_le16(&d[kSubCode], c.sub_code);
        auto r = Send(d);
        EXPECT_EQ(StatusOf(r), 16u) << c.sub_code << "/" << c.length;
        ASSERT_EQ(r.data.size(), c.length);
        for (size_t i = kData; i < c.length; ++i)
            ASSERT_EQ(r.data[i], 0xEE) << c.sub_code << " byte " << i;
    }
}

// ---- the VP buses' state-change reports --------------------------------------------------------

class NpivBusTest : public NpivIoctlTest {
  protected:
    // One call, then Storport's rescan and its callback (it refuses a second report meanwhile).
    void Notify() {
        AsDriver(sim::kDispatchLevel, [&] { TvNotifyNPIVBus(a_); });
        host.run_for(500 * sim::kMillisecond);
    }
    uint64_t Changes() { return adapter_->counters().state_changes; }
};

TEST_F(NpivBusTest, VpBusesAreReportedOnceAndRemovedOnesOnePerCall) {
    Begin();
    for (int v = 1; v < a_->MaxVp; ++v)
        a_->VpTable[v].VpSlotFlags &= ~0x0300;
    a_->VpTable[1].Beg = 128;  // two VPs on bus 1
    a_->VpTable[2].Beg = 192;
    a_->VpTable[1].VpSlotFlags |= 0x0100;
    a_->VpTable[2].VpSlotFlags |= 0x0100;
    uint64_t before = Changes();
    Notify();
    EXPECT_EQ(Changes(), before + 1);
    EXPECT_EQ(CountLines("notifying OS of this bus 1 status"), 1u);

    a_->VpTable[1].VpSlotFlags &= ~0x0100;
    a_->VpTable[2].VpSlotFlags &= ~0x0100;
    a_->VpTable[3].Beg = 256;  // two removed VPs, buses 2 and 3
    a_->VpTable[4].Beg = 384;
    a_->VpTable[3].VpSlotFlags |= 0x0200;
    a_->VpTable[4].VpSlotFlags |= 0x0200;
    before = Changes();
    Notify();
    EXPECT_EQ(Changes(), before + 1);
    EXPECT_EQ(a_->VpTable[3].VpSlotFlags & 0x0200, 0);
    EXPECT_NE(a_->VpTable[4].VpSlotFlags & 0x0200, 0);

    // A refused port-number query keeps bit 9 for the next call.
    adapter_->fail_port_number(1);
    before = Changes();
    Notify();
    EXPECT_EQ(Changes(), before);
    EXPECT_NE(a_->VpTable[4].VpSlotFlags & 0x0200, 0);
    Notify();
    EXPECT_EQ(Changes(), before + 1);
    EXPECT_EQ(a_->VpTable[4].VpSlotFlags & 0x0200, 0);
    EXPECT_TRUE(HasLine("TvHW_STATE_CHANGE: Status"));
}

}  // namespace
}  // namespace tv::testing
