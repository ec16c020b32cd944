// The name-server command context on the model: the interrupt-driven registration chain as the
// switch sees it, the translation of every kind of status entry, the retry rule, and the login
// to the name server.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tvport/core/devext.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/recovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"
#include "tvport/testing/tv_fixture.h"

namespace {

constexpr uint64_t kOwnPortName = 0x210000005E2532A0ull;  // the default NVRAM names
constexpr uint64_t kOwnNodeName = 0x200000005E2532A0ull;

int g_callbacks = 0;
VOID CountCallback(TvDeviceExtension*) {
    ++g_callbacks;
}

class SnsContextTest : public tv::testing::IoTest {
  protected:
    void Begin() {
        ASSERT_NE(Boot(0x2532), nullptr);
        // The start-up discovery and the registration the timer starts after it use the same
        // context and ring: they run first, so that the faults below meet only the test's sends.
        ASSERT_TRUE(RunUntilDiscoveryQuiet(a_));
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        g_callbacks = 0;
        // The address the switch gave the adapter, as a discovery pass learns it from GET_ID.
        for (const sim::fabric::NameServerEntry& n : fabric_->name_server_entries())
            if (n.port_name == kOwnPortName)
                own_ = n.port_id;
        ASSERT_NE(own_, 0u);
        SetOwnId(own_);
        a_->RATov = 10;
    }
    void SetOwnId(uint32_t id) {
        a_->AdapterPortId[0] = uint8_t(id >> 16);
        a_->AdapterPortId[1] = uint8_t(id >> 8);
        a_->AdapterPortId[2] = uint8_t(id);
    }
    // Lets the chain run until the context has nothing outstanding.
    void Settle() {
        host.run_until([&] { return a_->SnsResult != TV_SNS_RESULT_PENDING; },
                       host.now() + 5 * sim::kSecond);
        host.run_for(50 * sim::kMillisecond);
    }
    void StartChain() {
        AsDriver(sim::kDispatchLevel,
                 [&] { TvRegisterRcpDeviceIntr(a_, a_->AdapterPortId, 1, TvSnsRfc4ScsiCB); });
    }
    // A GID_FT (or `code`) on the general buffer with `retries` attempts and the counting
    // callback.
    ULONG SendGidFt(SHORT retries, USHORT code = TV_GS_GID_FT) {
        a_->SnsCmd = code;
        a_->SnsRetryCnt = retries;
        a_->SnsCallback = CountCallback;
        a_->SnsBuffer = a_->UncachedRegion[TV_UR_NS_CT];
        a_->SnsBufferPhysical = a_->UncachedRegionPhysical[TV_UR_NS_CT];
        a_->SnsArgument = 8;
        ULONG result = 0;
        AsDriver(sim::kDispatchLevel, [&] {
            result = TvSendIFSns(a_, code, 8, 0, a_->SnsPortId, a_->SnsBuffer,
                                 a_->SnsBufferPhysical, 10, 0x100, 0, 0);
        });
        return result;
    }
    uint32_t own_ = 0;
};

// The chain registers the port's FC-4 type and features and both names, one after the other.
TEST_F(SnsContextTest, RegistrationChainReachesTheSwitch) {
    Begin();
    a_->AdapterState = TV_AS_PORT_UPDATE;  // a pass is running
    a_->ExtendedFlags |= 0x00000400u;      // registrations only: no port list follows
    StartChain();
    EXPECT_EQ(a_->SnsState, 3u) << "a registration sequence starts from idle";
    Settle();
    const sim::fabric::NameServerEntry* e = fabric_->name_server_entry(own_);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->is_fc4_type(0x08));
    ASSERT_EQ(e->fc4_features.count(0x08), 1u);
    EXPECT_EQ(e->fc4_features.at(0x08), 0x02) << "initiator";
    EXPECT_EQ(e->node_name, kOwnNodeName);
    EXPECT_EQ(e->symbolic_node_name, std::string(a_->SymbolicNodeName, a_->SymbolicNodeNameLength));
    EXPECT_EQ(e->symbolic_port_name, "Tavrin Port0 WWPN 21:00:00:00:5e:25:32:a0");
    EXPECT_TRUE(HasLine("TvSendIFSns: SnsCmd 218 Timeout")) << "the last registration";
    EXPECT_EQ(a_->SnsCmd, TV_GS_GFPN_ID) << "then the fabric port's name";
    EXPECT_EQ(a_->SnsTOLmt, 0) << "the completion cleared the watchdog";
    EXPECT_EQ(a_->ExtendedFlags & 0x80000000u, 0u);
    EXPECT_NE(a_->AdapterState, ULONG(TV_AS_READY)) << "a CT completion does not end the update";
}

// Every registration for an address not the port's own is rejected (RSNN_NN names the node
// and is taken): each rejected one is sent twice, and the chain goes on to the next all the same.
TEST_F(SnsContextTest, RejectedRegistrationsAreRetriedOnceAndTheChainGoesOn) {
    Begin();
    SetOwnId(0x7E7E7E);
    StartChain();
    Settle();
    const std::pair<const char*, size_t> failures[] = {
        {"217", 2}, {"21f", 2}, {"213", 2}, {"239", 0}, {"218", 2}};
    for (const auto& [code, expected] : failures) {
        const std::string failed = std::string("TvProcIFSnsStatus24: Failed SnsCmd ") + code;
        size_t n = 0;
        for (const std::string& line : Lines())
            n += line.find(failed) != std::string::npos;
        EXPECT_EQ(n, expected) << code;
    }
    // The physical port's chain goes on to the fabric port's name once RSPN_ID is answered.
    EXPECT_TRUE(HasLine("TvSnsGetFabricNameIntr: Get Fabric 11c name"));
}

// Status entries into the context's result, by entry type, completion status and CT response.
TEST_F(SnsContextTest, CtStatusTranslation) {
    Begin();
    a_->FwDumpFlag |= TV_FWD_DISABLED;  // a dump asked for goes no further
    struct Case {
        uint16_t cs;
        uint16_t response;
        uint8_t reason;
        SHORT retries;
        ULONG result;
        SHORT retries_after;
    };
    const Case cases[] = {
        {0x00, 0x8002, 0, 5, 0, 5},      {0x07, 0x8002, 0, 5, 0, 5},
        {0x15, 0x8002, 0, 5, 0, 5},      {0x00, 0x8001, 0x09, 5, 1, 5},
        {0x15, 0x8001, 0x0B, 5, 1, 0},   {0x2C, 0x8002, 0, 1, 3, 1},
        {0x2C, 0x8002, 0, 0, 0xFFFF, 0}, {0x06, 0x8002, 0, 5, 1, 5},
        {0x28, 0x8001, 0x0B, 5, 1, 5},
    };
    for (const Case& c : cases) {
        PUCHAR ct = a_->UncachedRegion[TV_UR_NS_CT];
        ct[8] = uint8_t(c.response >> 8);
        ct[9] = uint8_t(c.response);
        ct[13] = c.reason;
        a_->SnsBuffer = ct;
        a_->SnsCmd = TV_GS_GID_FT;
        a_->SnsRetryCnt = c.retries;
        a_->SnsResult = TV_SNS_RESULT_PENDING;
        UCHAR entry[64] = {0x29, 1};
        entry[8] = uint8_t(c.cs);
        AsDriver(sim::kDispatchLevel, [&] { TvProcIFSnsStatus24(a_, entry); });
        EXPECT_EQ(a_->SnsResult, c.result) << std::hex << c.cs << " " << c.response;
        EXPECT_EQ(a_->SnsRetryCnt, c.retries_after) << std::hex << c.cs << " " << c.reason;
    }
}

TEST_F(SnsContextTest, LoginAndMailboxStatusTranslation) {
    Begin();
    struct Case {
        uint16_t cs;
        uint32_t p0, p1;
        ULONG result;
        std::vector<uint16_t> mb;  // mailbox status words 0-2 (0-1 for a login)
        bool all_ids_used;         // ExtendedFlags 0x2000 afterwards
    };
    const Case cases[] = {
        {0x31, 0x1A, 0x0123, 0x4005, {0x4007, 0x0123}, false},
        {0x31, 0x1B, 0x00AB0456, 0x4005, {0x4008, 0x00AB, 0x0456}, false},
        {0x31, 0x1C, 0, 0x4005, {0x4009}, true},
        {0x31, 0x04, 0x00050006, 0x4005, {0x0004, 0x0006, 0x0005}, true},  // mark stays
        // A good login: bit 4 of parameter 0 clear gives 1, bit 8 set adds 2; the all-IDs-used
        // mark of the failure before is gone.
        {0x00, 0x0000, 0, 0, {0, 1}, false},
        {0x00, 0x0110, 0, 0, {0, 2}, false},
        {0x00, 0x0100, 0, 0, {0, 3}, false},
    };
    for (const Case& c : cases) {
        a_->SnsCmd = 0x006F;
        a_->SnsResult = TV_SNS_RESULT_PENDING;
        a_->MailboxSnapshot[0] = 0;
        UCHAR entry[64] = {0x52, 1};
        FcWriteLe16(entry, 8, c.cs);
        FcWriteLe16(entry, 10, 0x0081);
        FcWriteLe32(entry, 20, c.p0);
        FcWriteLe32(entry, 24, c.p1);
        AsDriver(sim::kDispatchLevel, [&] { TvProcIFSnsStatus24(a_, entry); });
        EXPECT_EQ(a_->SnsResult, c.result) << std::hex << c.p0;
        for (size_t n = c.cs == 0 ? 1 : 0; n < c.mb.size(); ++n)
            EXPECT_EQ(a_->MailboxSnapshot[n], c.mb[n]) << std::hex << c.p0 << " word " << n;
        EXPECT_EQ((a_->ExtendedFlags & 0x2000) != 0, c.all_ids_used) << std::hex << c.p0;
    }
    // A logout's status leaves the result alone.
    a_->SnsResult = TV_SNS_RESULT_PENDING;
    UCHAR logout[64] = {0x52, 1};
    FcWriteLe16(logout, 8, 0x31);
    FcWriteLe16(logout, 12, 0x0098);
    AsDriver(sim::kDispatchLevel, [&] { TvProcIFSnsStatus24(a_, logout); });
    EXPECT_EQ(a_->SnsResult, ULONG(TV_SNS_RESULT_PENDING));
    // A mailbox entry: registers 0-7 become the status words; 0x4000 is success.
    for (uint16_t mb0 : {uint16_t(0x4000), uint16_t(0x4005)}) {
        UCHAR mbx[64] = {0x39, 1};
        for (int n = 0; n < 8; ++n)
            FcWriteLe16(mbx, 8 + 2 * n, uint16_t(n == 0 ? mb0 : 0x1110 + n));
        AsDriver(sim::kDispatchLevel, [&] { TvProcIFSnsStatus24(a_, mbx); });
        EXPECT_EQ(a_->SnsResult, mb0 == 0x4000 ? 0u : 1u);
        EXPECT_EQ(a_->MailboxSnapshot[0], mb0);
        EXPECT_EQ(a_->MailboxSnapshot[7], 0x1117);
    }
}

// An ordinary failure is sent twice in all, then ends the pass; out of resources is resent while
// attempts are left, and with none left the firmware dump takes over with the result pending.
TEST_F(SnsContextTest, RetryRule) {
    Begin();
    a_->FwDumpFlag |= TV_FWD_DISABLED;
    auto& completions = model_->faults().ct_completions;
    completions.assign({0x06, 0x06, 0x06, 0x06});
    ASSERT_EQ(SendGidFt(32), 0u);
    Settle();
    EXPECT_EQ(completions.size(), 2u) << "sent twice";
    EXPECT_EQ(g_callbacks, 0) << "a discovery command that failed on the way has no callback";
    EXPECT_EQ(a_->SnsResult, 1u);

    // A port list the name server rejects (09/07, no port of the type) is sent twice as well,
    // then handed to its callback, so that discovery can walk the name server instead.
    completions.clear();
    for (USHORT list : {USHORT(0x0171), USHORT(0x0173)}) {  // GID_FT, GNN_FT
        SCOPED_TRACE(list);
        sim::fabric::FaultRule reject;
        reject.match.ct_command = list;
        reject.action = sim::fabric::FaultAction::kReject;
        reject.count = 0;
        reject.reason = 0x09;
        reject.explanation = 0x07;
        const sim::fabric::FaultId id = fabric_->add_fault(reject);
        g_callbacks = 0;
        ASSERT_EQ(SendGidFt(32, list), 0u);
        Settle();
        EXPECT_EQ(fabric_->fault_hits(id), 2u) << "sent twice";
        EXPECT_EQ(g_callbacks, 1) << "the rejected list reaches its callback";
        EXPECT_EQ(a_->SnsResult, 1u);
        fabric_->remove_fault(id);
    }
    g_callbacks = 0;

    completions.assign({0x2C, 0x2C, 0x2C, 0x2C, 0x2C, 0x2C});
    ASSERT_EQ(SendGidFt(4), 0u);
    const std::string reset = "TvProcIFSnsStatus24: FW out of resources, reset HBA";
    ASSERT_TRUE(host.run_until([&] { return HasLine(reset); }, host.now() + 2 * sim::kSecond));
    EXPECT_EQ(completions.size(), 2u) << "four attempts";
    EXPECT_EQ(a_->SnsResult, ULONG(TV_SNS_RESULT_PENDING)) << "left to recovery";
    // The recovery restarts the adapter, whose start-up discovery runs before the next send.
    completions.clear();
    ASSERT_TRUE(RunUntilDiscoveryQuiet(a_));

    // A good completion (GA_NXT from the start of the walk) calls the callback once.
    ASSERT_EQ(SendGidFt(32, TV_GS_GA_NXT), 0u);
    Settle();
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_EQ(a_->SnsResult, 0u);

    // No attempt left: nothing is sent.
    a_->SnsRetryCnt = -1;
    ULONG result = 0;
    AsDriver(sim::kDispatchLevel, [&] {
        result = TvSendIFSns(a_, TV_GS_GID_FT, 8, 0, a_->SnsPortId, a_->SnsBuffer,
                             a_->SnsBufferPhysical, 10, 0x100, 0, 0);
    });
    EXPECT_EQ(result, 2u);
    a_->AdapterFlags |= TV_AF_STOPPED;
    EXPECT_EQ(SendGidFt(32), 1u);
    a_->AdapterFlags &= ~TV_AF_STOPPED;
}

// A send that cannot get onto the ring spends the attempts at once and reports it.
TEST_F(SnsContextTest, RingFullSpendsTheAttempts) {
    Begin();
    model_->faults().request_ring_stalled = true;
    ULONG sent = 0;
    while (sent <= a_->RequestRingDepth && SendGidFt(0) == 0)
        ++sent;
    EXPECT_EQ(SendGidFt(3), 2u);
    EXPECT_EQ(a_->SnsRetryCnt, -1);
    AsDriver(sim::kDispatchLevel, [&] {
        EXPECT_NE(TvRegisterRcpNodeNameIntr(a_, a_->AdapterPortId, 8, CountCallback), 0u);
    });
    EXPECT_NE(a_->ExtendedFlags & 0x80000000u, 0u) << "the timer resends";
}

TEST_F(SnsContextTest, NameServerLogin) {
    Begin();
    a_->ExtraFlags5 |= TV_XF5_NS_LOGIN_NEEDED | TV_XF5_NS_LOGIN_BUSY;
    a_->LoginNSRetryCnt = 3;
    a_->LoginNSTickCnt = 44;
    model_->faults().login_failures.push_back({});
    BOOLEAN queued = FALSE;
    AsDriver(sim::kDispatchLevel, [&] { queued = TvLoginToNSIntr(a_); });
    ASSERT_TRUE(queued);
    host.run_until([&] { return !(a_->ExtraFlags5 & TV_XF5_NS_LOGIN_BUSY); },
                   host.now() + 5 * sim::kSecond);
    EXPECT_EQ(a_->LoginNSRetryCnt, 4u) << "a failure counts";
    EXPECT_NE(a_->ExtraFlags5 & TV_XF5_NS_LOGIN_NEEDED, 0u);

    a_->ExtraFlags5 |= TV_XF5_NS_LOGIN_BUSY;
    AsDriver(sim::kDispatchLevel, [&] { queued = TvLoginToNSIntr(a_); });
    ASSERT_TRUE(queued);
    host.run_until([&] { return !(a_->ExtraFlags5 & TV_XF5_NS_LOGIN_BUSY); },
                   host.now() + 5 * sim::kSecond);
    EXPECT_EQ(a_->ExtraFlags5 & TV_XF5_NS_LOGIN_NEEDED, 0u);
    EXPECT_EQ(a_->LoginNSRetryCnt, 0u);
    EXPECT_EQ(a_->LoginNSTickCnt, 0);
    EXPECT_TRUE(model_->state().ports.count(0x7FC)) << "the firmware holds the login";
}

// The outstanding count is the number of entries the firmware holds: a name-server CT and a
// name-server login count out when their status arrives, and one whose status never comes
// counts out when recovery empties its slot.
TEST_F(SnsContextTest, DriverEntriesCountOutWhenTheyEndOrAreFlushed) {
    Begin();
    TvQueueDescriptor* q0 = TvGetQueueDescriptor(a_, 0);
    ASSERT_EQ(q0->OutstandingCount, 0u) << "nothing in flight once discovery is quiet";
    ASSERT_EQ(SendGidFt(2), 0u);
    EXPECT_EQ(q0->OutstandingCount, 1u);
    Settle();
    EXPECT_EQ(q0->OutstandingCount, 0u) << "the CT's status counted it out";

    BOOLEAN queued = FALSE;
    AsDriver(sim::kDispatchLevel, [&] { queued = TvLoginToNSIntr(a_); });
    ASSERT_TRUE(queued);
    EXPECT_EQ(q0->OutstandingCount, 1u);
    host.run_for(100 * sim::kMillisecond);
    EXPECT_EQ(q0->OutstandingCount, 0u) << "the login's status counted it out";

    model_->drop_status_of(0x29);
    ASSERT_EQ(SendGidFt(0), 0u);
    host.run_for(100 * sim::kMillisecond);
    ASSERT_EQ(q0->OutstandingCount, 1u) << "its status withheld";
    AsDriver(sim::kDispatchLevel, [&] { TvProcessSystemError(a_); });
    EXPECT_EQ(q0->OutstandingCount, 0u) << "the flush counted it out";
}

}  // namespace
