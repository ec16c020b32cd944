// Every fault hook is observable: the per-sequence rules (drop, delay, duplicate, corrupt,
// reject, busy, with skip/count and matching), and the element hooks (target modes, a target
// that goes away and comes back under a new ID, silent well-known servers).
#include <map>

#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

// Drives a scripted host port against a modelled switch and target, and checks what injected
// faults look like from the host's side. Per-sequence rules go in through add_fault and are
// exercised mostly with ECHO, while target modes, disappearance and silent servers are set on the
// elements themselves. Received frames show what came back, and the target's counters show whether
// a request got through. The fixture logs in to the target before a test adds its fault, so login
// traffic cannot use up a rule.
constexpr PortId kTarget = 0x010100;

class FaultTest : public HostAndTargetTest {
  protected:
    // A fatal assertion in the base SetUp leaves just that function, so HasFatalFailure has to
    // stop this one before it uses a port that is not logged in.
    void SetUp() override {
        HostAndTargetTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(n->plogi(kTarget));
        ASSERT_TRUE(n->prli(kTarget));
        n->scsi_retry_ua(kTarget, 0, hex("00 00 00 00 00 00"), 0);  // clear the power-on UA
    }
    // Sends an ECHO carrying "abcd" and waits up to 10 ms; the result is empty when no answer
    // arrives, which is how the drop and silence tests detect a loss.
    std::optional<Sequence> echo() {
        return n->els(kTarget, hex("10 00 00 00 61 62 63 64"), 10 * kMillisecond);
    }
    // Counts answers by OX_ID among all frames received so far, so a second answer to a finished
    // exchange is counted too.
    size_t replies_to(uint16_t ox) {
        return size_t(
            std::count_if(n->received.begin(), n->received.end(),
                          [ox](const Sequence& s) { return s.ox_id == ox && s.from_responder(); }));
    }
};

TEST_F(FaultTest, DropLosesTheSequenceOnceThenLetsTrafficThrough) {
    FaultMatch m;
    m.els_command = els::kEcho;
    // The rule sets no count, and the second echo below shows that it then applies to a single
    // sequence.
    FaultId f = fabric.add_fault({m, FaultAction::kDrop});
    EXPECT_FALSE(echo());
    EXPECT_EQ(fabric.fault_hits(f), 1u);
    EXPECT_TRUE(echo());
}

TEST_F(FaultTest, SkipLetsTheFirstMatchesThrough) {
    FaultMatch m;
    m.els_command = els::kEcho;
    FaultRule r{m, FaultAction::kDrop};
    // Echo 1 is skipped, echo 2 is dropped, and echo 3 passes because the rule is used up.
    r.skip = 1;
    fabric.add_fault(r);
    EXPECT_TRUE(echo());
    EXPECT_FALSE(echo());
    EXPECT_TRUE(echo());
}

TEST_F(FaultTest, DelayHoldsTheSequenceForTheGivenTime) {
    FaultMatch m;
    m.els_command = els::kEcho;
    FaultRule r{m, FaultAction::kDelay};
    // Must stay below the 10 ms that echo() waits, or the delayed exchange would look like a lost
    // one.
    r.delay = 3 * kMillisecond;
    fabric.add_fault(r);
    Nanoseconds start = host.now();
    ASSERT_TRUE(echo());
    EXPECT_GE(host.now() - start, 3 * kMillisecond);
    start = host.now();
    ASSERT_TRUE(echo());
    EXPECT_LT(host.now() - start, kMillisecond);
}

TEST_F(FaultTest, DuplicateDeliversTheSequenceTwice) {
    FaultMatch m;
    m.els_command = els::kEcho;
    fabric.add_fault({m, FaultAction::kDuplicate});
    uint64_t before = t.counters().els_received;
    auto r = echo();
    ASSERT_TRUE(r);
    // echo() returns with the first answer, so simulated time must run on for the second copy and
    // its answer to arrive.
    settle();
    EXPECT_EQ(t.counters().els_received, before + 2);
    EXPECT_EQ(replies_to(r->ox_id), 2u);
}

TEST_F(FaultTest, CorruptFlipsTheChosenPayloadByte) {
    FaultMatch m;
    m.els_command = els::kEcho;
    FaultRule r{m, FaultAction::kCorrupt};
    // Index 5 of the request holds 0x62; XOR with 0x20 gives 0x42, which the target echoes back at
    // the same index.
    r.corrupt_offset = 5;
    r.corrupt_xor = 0x20;
    fabric.add_fault(r);
    auto e = echo();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload, hex("02 00 00 00 61 42 63 64"));  // 'b' became 'B'
}

// One kind of traffic with the refusal expected for it. The tail stays empty for F_RJT, whose
// reason is checked in the frame's parameter instead.
struct RejectCase {
    const char* name;
    FaultMatch match;
    uint8_t reason, explanation;
    uint8_t expected_r_ctl;
    Bytes expected_tail;  // payload bytes the answer must end with
};

class FaultRejectTest : public FaultTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(FaultRejectTest, FabricAnswersOnBehalfOfTheDestination) {
    const RejectCase& c = GetParam();
    FaultRule r{c.match, FaultAction::kReject};
    r.reason = c.reason;
    r.explanation = c.explanation;
    fabric.add_fault(r);
    ASSERT_TRUE(n->plogi(kDirectoryServer));
    // Sampled after all logins, so an unchanged count at the end shows that no ELS request reached
    // the target.
    uint64_t before = t.counters().els_received;
    std::optional<Sequence> answer;
    // The field set in the match selects the traffic to send: ELS, CT, or a raw FCP command when
    // neither code is set.
    if (c.match.els_command)
        answer = echo();
    else if (c.match.ct_command)
        answer = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08"));
    else {
        // A zeroed 32-byte command is enough here, because the fabric refuses it before the target
        // would parse it.
        Sequence s;
        s.r_ctl = rctl::kUnsolicitedCmd;
        s.type = fctype::kFcp;
        s.d_id = kTarget;
        s.s_id = n->id();
        s.f_ctl = fctl::kRequest;
        s.payload.assign(32, 0);
        answer = n->exchange(s);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->r_ctl, c.expected_r_ctl);
    // F_RJT has its reason in the top half of the parameter: 0x03 becomes 0x00030000. Other
    // answers are compared by their last bytes; the length 99 is clamped by slice, so it means "to
    // the end".
    if (c.expected_r_ctl == rctl::kFRjt)
        EXPECT_EQ(answer->parameter, uint32_t(c.reason) << 16);
    else
        EXPECT_EQ(slice(answer->payload, answer->payload.size() - c.expected_tail.size(), 99),
                  c.expected_tail);
    EXPECT_EQ(t.counters().els_received, before);
}

FaultMatch els_match(uint8_t code) {
    FaultMatch m;
    m.els_command = code;
    return m;
}
FaultMatch ct_match(uint16_t code) {
    FaultMatch m;
    m.ct_command = code;
    return m;
}
FaultMatch fcp_match() {
    FaultMatch m;
    m.r_ctl = rctl::kUnsolicitedCmd;
    return m;
}

// For ELS the tail is the whole 8-byte LS_RJT. For CT it is the second half of the 16-byte header,
// starting with the reject code 0x8001.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultRejectTest,
    ::testing::Values(RejectCase{"Els", els_match(els::kEcho), 0x09, 0x2A, rctl::kElsReply,
                                 hex("01 00 00 00 00 09 2a 00")},
                      RejectCase{"Ct", ct_match(0x0171), 0x05, 0x00, rctl::kSolicitedCtl,
                                 hex("80 01 00 00 00 05 00 00")},
                      RejectCase{"Fcp", fcp_match(), 0x03, 0x00, rctl::kFRjt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, BusyAnswersWithFabricBusy) {
    fabric.add_fault({els_match(els::kEcho), FaultAction::kBusy});
    auto e = echo();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->r_ctl, rctl::kFBsy);
}

TEST_F(FaultTest, ReplyMatchDropsOnlyTheAnswer) {
    FaultMatch m;
    // Matching on the reply direction and the target's S_ID lets the request through, so the
    // target counts it although the host sees no answer.
    m.reply = true;
    m.s_id = kTarget;
    fabric.add_fault({m, FaultAction::kDrop});
    uint64_t before = t.counters().els_received;
    EXPECT_FALSE(echo());
    EXPECT_EQ(t.counters().els_received, before + 1);
}

TEST_F(FaultTest, ScsiOpcodeMatchHitsOnlyThatCommand) {
    FaultMatch m;
    // 0x28 is READ(10); the TEST UNIT READY sent first has opcode 0x00 and must neither be dropped
    // nor use up the rule.
    m.scsi_opcode = 0x28;
    fabric.add_fault({m, FaultAction::kDrop});
    auto tur = n->scsi(kTarget, 0, hex("00 00 00 00 00 00"), 0, {}, 0, 5 * kMillisecond);
    EXPECT_TRUE(tur.completed);
    auto rd =
        n->scsi(kTarget, 0, hex("28 00 00 00 00 00 00 00 01 00"), 512, {}, 0, 5 * kMillisecond);
    EXPECT_FALSE(rd.completed);
}

struct ModeCase {
    const char* name;
    TargetMode mode;
    uint8_t status;
};

class TargetModeTest : public FaultTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TargetModeTest, CommandsCompleteWithTheModesStatus) {
    t.set_mode(GetParam().mode);
    // Asks for 512 bytes so that a status without data leaves a residual of exactly 512.
    auto r = n->scsi(kTarget, 0, hex("28 00 00 00 00 00 00 00 01 00"), 512);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.flags & 0x08, 0x08);  // nothing moved: the whole FCP_DL is residual
    EXPECT_EQ(r.residual, 512u);
}

// The expected values are the SCSI status codes BUSY (0x08) and TASK SET FULL (0x28).
INSTANTIATE_TEST_SUITE_P(Modes, TargetModeTest,
                         ::testing::Values(ModeCase{"Busy", TargetMode::kBusy, 0x08},
                                           ModeCase{"QueueFull", TargetMode::kQueueFull, 0x28}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, QueueDepthBeyondTheTargetsGivesTaskSetFull) {
    TargetConfig c;
    c.name = "shallow";
    c.wwpn = make_wwpn(0x20);
    c.queue_depth = 1;
    c.luns = {{}};
    // F_Port 2 of domain 1 gives the address 0x010200 used below; ports 0 and 1 are taken by the
    // fixture.
    fabric.attach(fabric.add_target(c), sw, 2);
    settle();
    ASSERT_TRUE(n->plogi(0x010200));
    ASSERT_TRUE(n->prli(0x010200));
    n->scsi_retry_ua(0x010200, 0, hex("00 00 00 00 00 00"), 0);
    // Two commands at once: the second finds the task set full.
    Sequence cmd;
    cmd.r_ctl = rctl::kUnsolicitedCmd;
    cmd.type = fctype::kFcp;
    cmd.d_id = 0x010200;
    cmd.s_id = n->id();
    cmd.f_ctl = fctl::kRequest;
    cmd.payload.assign(32, 0);
    // Sent straight through the port without waiting for an answer, so the first command still
    // occupies the single queue slot when the second arrives.
    for (uint16_t ox : {0x700, 0x701}) {
        cmd.ox_id = ox;
        n->port().send(cmd);
    }
    settle();
    // Keyed by OX_ID to tell the two commands apart; byte 11 of the FCP_RSP payload is the SCSI
    // status.
    std::map<uint16_t, uint8_t> status;
    for (const Sequence& s : n->received)
        if (s.r_ctl == rctl::kCommandStatus && (s.ox_id == 0x700 || s.ox_id == 0x701))
            status[s.ox_id] = s.payload[11];
    EXPECT_EQ(status[0x700], 0x00);
    EXPECT_EQ(status[0x701], 0x28);
}

TEST_F(FaultTest, SilentTargetHoldsExchangesUntilItAbortsThem) {
    t.set_mode(TargetMode::kSilent);
    auto r = n->scsi(kTarget, 0, hex("00 00 00 00 00 00"), 0, {}, 0, 5 * kMillisecond);
    EXPECT_FALSE(r.completed);
    EXPECT_FALSE(echo());
    // Just the SCSI command is held open; the unanswered ECHO adds no exchange.
    EXPECT_EQ(t.open_exchanges(), 1u);
    // Taken before the abort, so that the wait below ends on a new frame and not on an earlier
    // unsolicited one.
    size_t before = n->unsolicited.size();
    t.set_mode(TargetMode::kNormal);
    t.abort_open_exchanges(n->id());
    ASSERT_TRUE(n->wait_unsolicited(before + 1));
    const Sequence& abts = n->unsolicited.back();
    EXPECT_EQ(abts.r_ctl, rctl::kBlsAbts);
    // The target is the responder of the host's command exchange, so its ABTS carries the
    // responder's direction bit.
    EXPECT_TRUE(abts.from_responder());
    EXPECT_EQ(t.open_exchanges(), 0u);
}

TEST_F(FaultTest, TargetThatDisappearsIsUnreachableAndReturnsUnderANewId) {
    fabric.disappear(t);
    // Still sent to the old address, which the fabric now refuses with F_RJT instead of leaving
    // the host to time out.
    auto gone = echo();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->r_ctl, rctl::kFRjt);
    fabric.reappear(t, true);
    settle();
    ASSERT_TRUE(n->plogi(kDirectoryServer));
    // Asks the name server for the port ID that belongs to the target's port name, as a host would
    // to find it again.
    auto gid = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0121, hex("21 00 00 00 5e 00 00 10"));
    ASSERT_TRUE(gid);
    ASSERT_EQ(gid->ct_code(), ct::kAccept);
    // The accept has a 16-byte CT header and one control byte before the 24-bit port ID, hence
    // offset 17.
    PortId now = be24(gid->payload, 17);
    EXPECT_NE(now, kTarget);
    EXPECT_EQ(now, t.port_id());
    EXPECT_FALSE(t.logged_in(n->id()));  // the old login went with the old address
}

TEST_F(FaultTest, SilentServersNeverAnswer) {
    // Both server logins are made while the servers still answer, so a missing reply later is due
    // to the silence and not to a missing login.
    ASSERT_TRUE(n->plogi(kDirectoryServer));
    ASSERT_TRUE(n->plogi(kManagementServer));
    sw.set_name_server_silent(true);
    EXPECT_FALSE(n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08")));
    sw.set_name_server_silent(false);
    // The same query succeeds without a new PLOGI, so silence did not end the login.
    EXPECT_TRUE(n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08")));
    sw.set_management_server_silent(true);
    EXPECT_FALSE(n->ct(kManagementServer, 0xFA, 0x10, 0x0300, hex("21 00 00 00 5e 00 00 01")));
    sw.set_login_server_silent(true);
    EXPECT_FALSE(n->flogi());
}

}  // namespace
}  // namespace sim::fabric::testing
