// The interrupt-driven update on a started 25xx on a switch, with the fabric's name server and
// real logins: a pass by each port-list method finds and logs in every target and skips the
// adapter's own port; a second pass after a target left and another joined ends with the new
// one online and the one gone not ready for the online check; queuing rules of known ports.
#include <gtest/gtest.h>

#include "sim/fabric/fabric.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/iodesc.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kSecond;

constexpr ULONG kDfInUse = 0x00000001, kDfPublic = 0x00000002, kDfAdisc = 0x00080000;
constexpr ULONG kDfLogin = 0x02000000, kDfSequential = 0x20000000, kDfRelogin = 0x80000000;
constexpr ULONG kAfCheckOnline = 0x00020000;
constexpr uint8_t kOnline = 1, kNotReady = 2;

class IntrUpdateTest : public IoTest {
  protected:
    void Begin(const std::string& parameters = "") {
        // The loaded driver's lines too: FDMI runs first, so the pass goes on in its context.
        ASSERT_NE(Boot(0x2532, parameters.empty() ? "dbglevel=3" : parameters + ";dbglevel=3"),
                  nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        host.run_for(2 * kSecond);
        a_->RATov = 10;
        a_->SnsState = 0;
        a_->AdapterState = TV_AS_PORT_UPDATE;
        a_->FabricNamePrefixSwitch = 0xFFFF;
        // What the discovery driver's GET_ID leaves: the own address on a fabric.
        const uint32_t own = model_->state().port_id;
        ASSERT_NE(own, 0u);
        a_->AdapterPortId[0] = uint8_t(own >> 16);
        a_->AdapterPortId[1] = uint8_t(own >> 8);
        a_->AdapterPortId[2] = uint8_t(own);
        a_->CurrRcpConfig = 1;
        a_->LoopIdBase = 0x81;
    }
    // One pass for the physical port, run to its end.
    void Pass() {
        AsDriver(sim::kDispatchLevel, [&] { EXPECT_EQ(TvUpdateFlPortsIntrVp(a_, 0), 0u); });
        host.run_for(5 * kSecond);
    }
    TvDeviceDataEntry* DeviceOf(const sim::fabric::Target& t) {
        for (USHORT i = 0; i < a_->VpTable[0].NextDeviceSlot; i++) {
            TvDeviceDataEntry& d = a_->DeviceDatabase[i];
            bool same = (d.DeviceFlags & kDfInUse) != 0;
            for (int b = 0; b < 8 && same; b++)
                same = d.PortName[b] == uint8_t(t.config().wwpn >> (56 - 8 * b));
            if (same)
                return &d;
        }
        return nullptr;
    }
    int Devices() {
        int n = 0;
        for (USHORT i = 0; i < a_->VpTable[0].NextDeviceSlot; i++)
            n += (a_->DeviceDatabase[i].DeviceFlags & kDfInUse) != 0;
        return n;
    }
    bool PassEnded() const {
        return a_->AdapterState == TV_AS_READY && a_->NameServerRetryState == 2 &&
               (a_->IoDescUsage & 0x0FFE) == 0;
    }
};

struct Method {
    const char* name;
    const char* parameters;
    ULONG extended;      // ExtendedFlags bit 30: GID_FT
    const char* marker;  // the trace line of the list the pass used
};

class IntrUpdateMethod : public IntrUpdateTest, public ::testing::WithParamInterface<Method> {};

TEST_P(IntrUpdateMethod, PassFindsAndLogsInEveryTarget) {
    Begin(GetParam().parameters);
    a_->ExtendedFlags = (a_->ExtendedFlags & ~0x40000000u) | GetParam().extended;
    std::vector<sim::fabric::Target*> targets;
    for (uint32_t n = 1; n <= 3; n++)
        targets.push_back(&AddTarget(n, {sim::fabric::LunConfig{}}));
    Pass();
    for (auto* t : targets) {
        TvDeviceDataEntry* d = DeviceOf(*t);
        ASSERT_NE(d, nullptr) << t->config().name;
        EXPECT_EQ(d->DeviceState, kOnline) << t->config().name;
        EXPECT_TRUE(d->DeviceFlags & kDfPublic);
        const uint32_t id = t->port_id();
        EXPECT_EQ(d->PortId[0], uint8_t(id >> 16));
        EXPECT_EQ(d->PortId[1], uint8_t(id >> 8));
        EXPECT_EQ(d->PortId[2], uint8_t(id));
        EXPECT_EQ(d->NodeName[7], uint8_t(t->config().wwnn)) << "node name from the name server";
    }
    EXPECT_EQ(Devices(), 3) << "the adapter's own port is not a device";
    EXPECT_TRUE(HasLine(GetParam().marker));
    EXPECT_TRUE(PassEnded());
    host.run_for(1100 * sim::kMillisecond);  // the pass, or the next tick's check, notifies
    std::vector<uint64_t> buses;
    for (const auto& e : adapter_->call_log())
        if (e.kind == sim::storport::CallKind::BusChangeDetected)
            buses.push_back(e.value);
    EXPECT_EQ(buses, std::vector<uint64_t>{0}) << "bus 0, once, for the new devices";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, IntrUpdateMethod,
    ::testing::Values(Method{"GnnFt", "", 0, "TvSnsGnnftIntrCB: GNN_FT success"},
                      Method{"GidFt", "", 0x40000000u, "TvSnsGidftIntrCB: GID_FT success"},
                      Method{"GaNxt", "snsget=2", 0,
                             "TvSnsProcGanEntry: Done, wrapped back with PID2 <= PID1"}),
    [](const auto& info) { return std::string(info.param.name); });

// No port of the fabric registered an FC-4 type (the targets never do, the adapter's own RFT_ID
// is refused): the name server rejects GNN_FT and GID_FT with 09/07, and the pass falls back to
// the GA_NXT walk, which finds the targets, unless the port-list method forbids the walk.
struct NoFc4Case {
    const char* name;
    const char* parameters;
    ULONG extended;  // ExtendedFlags bit 30: GID_FT
    bool found;
};
class NoFc4Registration : public IntrUpdateTest, public ::testing::WithParamInterface<NoFc4Case> {};

TEST_P(NoFc4Registration, TargetsAreFoundByTheWalkWhereTheMethodAllowsIt) {
    before_start_ = [this] {
        sim::fabric::FaultRule refuse;
        refuse.match.ct_command = 0x0217;  // RFT_ID
        refuse.action = sim::fabric::FaultAction::kReject;
        refuse.count = 0;
        fabric_->add_fault(refuse);
    };
    Begin(GetParam().parameters);
    a_->ExtendedFlags = (a_->ExtendedFlags & ~0x40000000u) | GetParam().extended;
    std::vector<sim::fabric::Target*> targets;
    for (uint32_t n = 1; n <= 2; n++) {
        sim::fabric::TargetConfig config;
        config.name = "tgt" + std::to_string(n);
        config.wwpn = sim::fabric::make_wwpn(n);
        config.wwnn = sim::fabric::make_wwnn(n);
        config.register_with_name_server = false;
        config.luns = {sim::fabric::LunConfig{}};
        sim::fabric::Target& t = fabric_->add_target(config);
        fabric_->attach(t, *switch_);
        ASSERT_TRUE(host.run_until([&] { return t.port_id() != 0; }, host.now() + kSecond));
        targets.push_back(&t);
    }
    for (const auto& e : fabric_->name_server_entries())
        ASSERT_FALSE(e.is_fc4_type(0x08)) << std::hex << e.port_id << " registered FCP";
    Pass();
    EXPECT_TRUE(PassEnded());
    for (auto* t : targets) {
        TvDeviceDataEntry* d = DeviceOf(*t);
        if (GetParam().found) {
            ASSERT_NE(d, nullptr) << t->config().name;
            EXPECT_EQ(d->DeviceState, kOnline) << t->config().name;
        } else {
            EXPECT_EQ(d, nullptr) << t->config().name;
        }
    }
    EXPECT_EQ(HasLine("TvSnsGanIntr: Looking for PID > 000000"), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Methods, NoFc4Registration,
                         ::testing::Values(NoFc4Case{"GnnFt", "", 0, true},
                                           NoFc4Case{"GidFt", "", 0x40000000u, true},
                                           NoFc4Case{"GidFtOrWalk", "snsget=5", 0x40000000u, true},
                                           NoFc4Case{"GnnFtOnly", "snsget=1", 0, false},
                                           NoFc4Case{"GidFtOnly", "snsget=4", 0x40000000u, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntrUpdateTest, TargetLeavesAnotherJoinsAndTheSecondPassSeesBoth) {
    Begin();
    auto& stays = AddTarget(1, {sim::fabric::LunConfig{}});
    auto& leaves = AddTarget(2, {sim::fabric::LunConfig{}});
    Pass();
    ASSERT_TRUE(PassEnded());
    ASSERT_NE(DeviceOf(leaves), nullptr);
    fabric_->detach(leaves);
    auto& joins = AddTarget(3, {sim::fabric::LunConfig{}});
    host.run_for(kSecond);
    a_->AdapterState = TV_AS_PORT_UPDATE;
    a_->AdapterFlags &= ~kAfCheckOnline;
    a_->SnsState = 0;
    Pass();
    EXPECT_TRUE(PassEnded());
    ASSERT_NE(DeviceOf(joins), nullptr);
    EXPECT_EQ(DeviceOf(joins)->DeviceState, kOnline);
    EXPECT_EQ(DeviceOf(stays)->DeviceState, kOnline);
    TvDeviceDataEntry* gone = DeviceOf(leaves);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->DeviceState, kNotReady);
    EXPECT_FALSE(gone->DeviceFlags & kDfRelogin) << "reported as gone, not retried";
    EXPECT_TRUE(a_->AdapterFlags & kAfCheckOnline) << "the timer checks the devices";
}

TEST_F(IntrUpdateTest, UpdateRequestedDuringAPassWaitsForTheTimer) {
    Begin();
    a_->SnsState = 9;
    const ULONG before = a_->ExtendedFlags;
    AsDriver(sim::kDispatchLevel, [&] { EXPECT_EQ(TvUpdateFlPortsIntrVp(a_, 0), 0u); });
    EXPECT_TRUE(a_->ExtendedFlags & 0x00040000u);
    EXPECT_EQ(before & 0x00040000u, 0u);
    EXPECT_EQ(a_->SnsState, 9u);
}

// How a port found again is queued: tape-class devices get an ADISC, others a login; a moved
// port is logged out first and logged in at its new address.
TEST_F(IntrUpdateTest, KnownPortsAreQueuedByKind) {
    Begin();
    auto& tape = AddTarget(4, {sim::fabric::LunConfig{}});
    auto& disk = AddTarget(5, {sim::fabric::LunConfig{}});
    struct Case {
        sim::fabric::Target* target;
        ULONG flags;
        bool moved;
        ULONG queued;
    } cases[] = {{&tape, kDfSequential, false, kDfAdisc},
                 {&disk, 0, false, kDfLogin},
                 {&disk, 0, true, kDfLogin}};
    for (const Case& c : cases) {
        const USHORT index = a_->VpTable[0].NextDeviceSlot;
        TvDeviceDataEntry& d = a_->DeviceDatabase[index];
        d = TvDeviceDataEntry{};
        d.DeviceFlags = kDfInUse | kDfPublic | c.flags;
        d.LoopId = 0x00A0;
        const uint32_t id = c.target->port_id();
        d.PortId[0] = uint8_t(id >> 16);
        d.PortId[1] = uint8_t(id >> 8);
        d.PortId[2] = uint8_t(id) ^ (c.moved ? 0x40 : 0);
        for (int b = 0; b < 8; b++)
            d.PortName[b] = uint8_t(c.target->config().wwpn >> (56 - 8 * b));
        d.IoDescSlot = 0x0FFF;
        d.DeviceState = kOnline;
        a_->VpTable[0].NextDeviceSlot = USHORT(index + 1);
        TvDeviceDataEntry t{};
        t.LoopId = 0xFFFF;
        t.PortId[0] = uint8_t(id >> 16);
        t.PortId[1] = uint8_t(id >> 8);
        t.PortId[2] = uint8_t(id);
        std::memcpy(t.PortName, d.PortName, 8);
        ULONG result = 99;
        AsDriver(sim::kDispatchLevel, [&] { result = TvUpdateDeviceDataIntr(a_, &t, 0); });
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(d.DeviceFlags & (kDfAdisc | kDfLogin), c.queued) << index;
        EXPECT_EQ(d.PortId[2], uint8_t(id)) << "the address the name server gave";
        EXPECT_EQ(d.DeviceState, kNotReady);
        d = TvDeviceDataEntry{};
        a_->VpTable[0].NextDeviceSlot = index;
    }
}

// A port found again while an RSCN is being worked: queued for its login when the word names
// its address (its port, or the whole fabric), left alone when the word names another port.
TEST_F(IntrUpdateTest, KnownPortUnderAnRscnIsQueuedOnlyWhenTheWordNamesIt) {
    Begin();
    auto& disk = AddTarget(5, {sim::fabric::LunConfig{}});
    const uint32_t id = disk.port_id();
    struct Case {
        const char* name;
        ULONG rscn;
        ULONG queued;
    } cases[] = {{"fabric-wide", 0x03000000, kDfLogin},
                 {"its port", id, kDfLogin},
                 {"its domain", 0x02000000 | (id & 0xFF0000), kDfLogin},
                 {"another port", id ^ 0x40, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const USHORT index = a_->VpTable[0].NextDeviceSlot;
        TvDeviceDataEntry& d = a_->DeviceDatabase[index];
        d = TvDeviceDataEntry{};
        d.DeviceFlags = kDfInUse | kDfPublic;
        d.LoopId = 0x00A0;
        d.PortId[0] = uint8_t(id >> 16);
        d.PortId[1] = uint8_t(id >> 8);
        d.PortId[2] = uint8_t(id);
        for (int b = 0; b < 8; b++)
            d.PortName[b] = uint8_t(disk.config().wwpn >> (56 - 8 * b));
        d.IoDescSlot = 0x0FFF;
        d.DeviceState = kOnline;
        a_->VpTable[0].NextDeviceSlot = USHORT(index + 1);
        // The list's template: address and name only, as the name server reports the port.
        TvDeviceDataEntry t{};
        t.LoopId = 0xFFFF;
        std::memcpy(t.PortId, d.PortId, 3);
        std::memcpy(t.PortName, d.PortName, 8);
        a_->CurrentRscn = c.rscn;
        ULONG result = 99;
        AsDriver(sim::kDispatchLevel, [&] { result = TvUpdateDeviceDataIntr(a_, &t, 0); });
        a_->CurrentRscn = 0;
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(d.DeviceFlags & (kDfAdisc | kDfLogin), c.queued);
        d = TvDeviceDataEntry{};
        a_->VpTable[0].NextDeviceSlot = index;
    }
}

// GA_NXT answers 010200, 010300, then one not above the second (010100, or 010300 again): the
// walk stops at the third and the login phase starts for the two ports it found.
class GaNxtEnd : public IntrUpdateTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(GaNxtEnd, WalkStopsWhenTheAnswerIsNotAboveThePrevious) {
    Begin();
    const uint32_t answers[] = {0x010200, 0x010300, GetParam()};
    std::vector<UCHAR> r(608, 0);
    a_->NsWalkPortId = 0;
    a_->SnsState = 9;
    for (size_t i = 0; i < 3; i++) {
        r[8] = 0x80;
        r[9] = 0x02;
        r[16] = 1;  // N_Port
        r[17] = uint8_t(answers[i] >> 16);
        r[18] = uint8_t(answers[i] >> 8);
        r[19] = uint8_t(answers[i]);
        r[27] = uint8_t(0x40 + i);   // port name
        r[291] = uint8_t(0x50 + i);  // node name
        AsDriver(sim::kDispatchLevel, [&] { TvSnsProcGanEntry(a_, r.data()); });
        if (i < 2) {
            EXPECT_EQ(a_->NsWalkPortId, answers[i]);
        }
    }
    EXPECT_EQ(a_->NsWalkPortId, 0x010300u) << "the wrapped answer is not taken";
    EXPECT_EQ(a_->SnsCmd, TV_SNS_CMD_LOGIN) << "the login phase runs";
    int queued = 0;
    for (USHORT h = 0; h <= a_->LastHostSlot; h++) {
        const TvHostDataEntry& e = a_->HostDatabase[h];
        if ((e.HostFlags & kDfInUse) && e.PortId[0] == 0x01)
            queued += e.PortName[7] == 0x40 || e.PortName[7] == 0x41;
    }
    EXPECT_EQ(queued, 2);
    a_->SnsCallback = nullptr;  // the walk's own late answers are not followed
}

INSTANTIATE_TEST_SUITE_P(Answers, GaNxtEnd, ::testing::Values(0x010100u, 0x010300u),
                         [](const auto& info) {
                             return info.param == 0x010100u ? std::string("Below")
                                                            : std::string("Equal");
                         });

// A registration on its own (register only, ExtendedFlags bit 10) ends at the list step: its
// state 3 becomes 0 and no list is asked for, so that the next pass can start.
TEST_F(IntrUpdateTest, RegistrationOnItsOwnLeavesTheNameServerContextIdle) {
    Begin();
    host.run_for(2 * sim::kSecond);
    a_->SnsState = 3;
    a_->ExtendedFlags |= 0x400;
    AsDriver(sim::kDispatchLevel, [&] { TvSnsGetList(a_); });
    EXPECT_EQ(a_->SnsState, 0u);
    EXPECT_EQ(a_->ExtendedFlags & 0x400, 0u);
    EXPECT_TRUE(HasLine("TvSnsGetList: Register only"));
}

}  // namespace
}  // namespace tv::testing
