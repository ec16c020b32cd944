// Tests of the Tavrin firmware's FC port: login entries and their failure codes, logout and
// ADISC, SCR and the RSCNs that follow as asynchronous events, and a target's LOGO reported as
// a port update.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/entries.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::login_entry;
using testing::TavrinBench;

// The fixture adds a submit-and-wait helper to the host fixture, and each test builds its own
// bench, so targets, logins and recorded events do not carry over from one test to the next.
class TavrinFcPort : public sim::testing::HostTest {
  protected:
    // Submits one entry and hands back the first response to arrive. When none arrives, 64 bytes
    // of 0xEE stand in, so callers can index the result without a check and a missing answer reads
    // as status 0xEEEE instead of an access outside an empty vector.
    std::vector<uint8_t> run(TavrinBench& bench, const std::vector<uint8_t>& e) {
        bench.submit(e);
        auto got = bench.wait_responses(1);
        return got.empty() ? std::vector<uint8_t>(64, 0xEE) : got[0];
    }
};

TEST_F(TavrinFcPort, LoginBindsHandlesAndRefusesConflictingBindings) {
    TavrinBench bench(host);
    fabric::Target& a = bench.add_target(1);
    fabric::Target& b = bench.add_target(2);
    ASSERT_TRUE(bench.start());
    // The arguments are the entry's handle, the N_Port handle, the option flags, the port ID and a
    // system byte. The response carries the status at byte 8, the failure code at 20 and its
    // parameter at 24, which the checks below read back.
    auto ok = run(bench, login_entry(1, 0x81, 0x0000, a.port_id(), 0x88));
    EXPECT_EQ(le16(&ok[8]), 0u);
    EXPECT_EQ(ok[2], 0x88) << "asynchronous-login system byte echoed";
    // The port ID lies in three bytes, lowest first: 0x010200 would be 00 02 01 at bytes 16 to 18.
    // The bytes promote to int, hence the cast on the other side.
    EXPECT_EQ(ok[16] | (ok[17] << 8) | (ok[18] << 16), int(a.port_id()));

    // Handle 0x81 is a's: logging b in under it names a's port ID.
    auto used = run(bench, login_entry(2, 0x81, 0x0000, b.port_id()));
    EXPECT_NE(le16(&used[8]), 0u);
    EXPECT_EQ(le32(&used[20]), 0x1Bu);
    EXPECT_EQ(used[24] | (used[25] << 8) | (used[26] << 16), int(a.port_id()))
        << "domain at byte 26";

    // a's port ID under another handle names the handle that holds it.
    auto pid = run(bench, login_entry(3, 0x82, 0x0000, a.port_id()));
    EXPECT_EQ(le32(&pid[20]), 0x1Au);
    // For code 0x1A the parameter is a handle, read as a whole dword, while for 0x1B above it was
    // a port ID in three bytes.
    EXPECT_EQ(le32(&pid[24]), 0x81u);

    // Conditional login of an already logged-in port succeeds without a new PLOGI.
    uint64_t els_before = a.counters().els_received;
    auto cond = run(bench, login_entry(4, 0x81, 0x0010, a.port_id()));
    EXPECT_EQ(le16(&cond[8]), 0u);
    EXPECT_TRUE(le32(&cond[20]) & 0x10);
    EXPECT_EQ(a.counters().els_received, els_before);

    // Logout frees the handle: b can now take it.
    auto out = run(bench, login_entry(5, 0x81, 0x0098, 0));
    EXPECT_EQ(le16(&out[8]), 0u);
    // The check that follows asks the target for its own view of the session, so simulated time
    // has to pass for the logout to reach it.
    host.run_for(kMillisecond);
    EXPECT_FALSE(a.logged_in(bench.host_port()->port_id()));
    auto again = run(bench, login_entry(6, 0x81, 0x0000, b.port_id()));
    EXPECT_EQ(le16(&again[8]), 0u);
}

TEST_F(TavrinFcPort, LoginToAnAbsentPortFailsAsATransmitError) {
    TavrinBench bench(host);
    bench.add_target(1);
    ASSERT_TRUE(bench.start());
    // The single target does not have the address 0x01FF00, so nothing answers the login. The
    // status is merely nonzero, and the code at byte 20 tells the cause.
    auto st = run(bench, login_entry(1, 0x90, 0x0000, 0x01FF00));
    EXPECT_NE(le16(&st[8]), 0u);
    EXPECT_EQ(le32(&st[20]), 0x04u);
}

TEST_F(TavrinFcPort, InitiatorWithoutTargetFunctionLogsInWithoutTheTargetBit) {
    TavrinBench bench(host);
    // Both ports are built by hand instead of through the bench's add_target, since the role and
    // the retry flag have to be chosen. They are attached to the switch before the start.
    fabric::TargetConfig tc;
    tc.name = "host2";
    tc.wwpn = fabric::make_wwpn(40);
    tc.wwnn = fabric::make_wwnn(40);
    tc.role = fabric::PortRole::kInitiator;
    fabric::Target& initiator = bench.fabric().add_target(tc);
    bench.fabric().attach(initiator, bench.fabric_switch());
    // This begins as a copy of the initiator's configuration, so the name, both world wide names
    // and the role must be replaced. A field left out would keep the initiator's value.
    fabric::TargetConfig tape = tc;
    tape.name = "tape";
    tape.wwpn = fabric::make_wwpn(41);
    tape.wwnn = fabric::make_wwnn(41);
    tape.role = fabric::PortRole::kTarget;
    tape.retry = true;
    fabric::Target& t = bench.fabric().add_target(tape);
    bench.fabric().attach(t, bench.fabric_switch());
    ASSERT_TRUE(bench.start());
    auto i = run(bench, login_entry(1, 0x81, 0x0000, initiator.port_id()));
    EXPECT_EQ(le16(&i[8]), 0u);
    // The login itself succeeds. What tells the two ports apart is bit 0x10 of the dword at byte
    // 20, clear for the initiator and set for the target below.
    EXPECT_FALSE(le32(&i[20]) & 0x10);
    auto r = run(bench, login_entry(2, 0x82, 0x0000, t.port_id()));
    EXPECT_TRUE(le32(&r[20]) & 0x10);
    EXPECT_TRUE(le32(&r[20]) & 0x100) << "retry bit of a tape-like target";
}

TEST_F(TavrinFcPort, RscnAfterScrBecomesAnAsyncEventPerPage) {
    TavrinBench bench(host);
    fabric::Target& a = bench.add_target(1);
    ASSERT_TRUE(bench.start());
    auto scr = bench.mailbox({0x0070, 3, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(scr);
    ASSERT_EQ(scr->status(), 0x4000);
    const fabric::NameServerEntry* mine =
        bench.fabric().name_server_entry(bench.host_port()->port_id());
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->registered_for_rscn);
    // Events recorded during the start and the registration are dropped, so what the loop finds
    // was caused by the port's departure.
    bench.async_events.clear();
    // The address is noted while the port is still on the fabric, for comparison with the event
    // after it has gone.
    uint32_t gone = a.port_id();
    bench.fabric().disappear(a);
    host.run_for(20 * kMillisecond);
    bench.service();
    bool seen = false;
    for (const auto& e : bench.async_events) {
        if (e[0] != 0x8015)
            continue;
        // Mailbox 1 holds the upper half of the affected-port word and mailbox 2 the lower: 0x0001
        // and 0x0200 give 0x00010200. The top byte is not part of the address, so it is masked off
        // before the comparison.
        uint32_t word = (uint32_t(e[1]) << 16) | e[2];
        if ((word & 0xFFFFFF) == gone)
            seen = true;
    }
    EXPECT_TRUE(seen) << "RSCN for the port that left";
}

TEST_F(TavrinFcPort, TargetLogoIsReportedAsAPortUpdateForItsHandle) {
    TavrinBench bench(host);
    fabric::Target& a = bench.add_target(1);
    ASSERT_TRUE(bench.start());
    auto ok = run(bench, login_entry(1, 0x81, 0x0000, a.port_id()));
    ASSERT_EQ(le16(&ok[8]), 0u);
    bench.async_events.clear();
    a.send_logo(bench.host_port()->port_id());
    host.run_for(5 * kMillisecond);
    bench.service();
    bool seen = false;
    // Mailbox 1 is the handle of the session and mailbox 2 the reason, 7 for a port that logged
    // out. Other events in the list are passed over.
    for (const auto& e : bench.async_events)
        if (e[0] == 0x8014 && e[1] == 0x81 && e[2] == 7)
            seen = true;
    EXPECT_TRUE(seen);
    // The logout clears the login state but leaves the port in the database. Were the record
    // erased, at() would throw here.
    EXPECT_EQ(bench.adapter().state().ports.at(0x81).login_state, 0);
}

// The name server's LOGO is a port update for handle 0x7FC with reason 7 (port logged out) and
// the physical port's VP index: the name-server handle is logged out until the driver logs in to
// it again, and CT entries for it end with "port logged out" (0x29) meanwhile.
TEST_F(TavrinFcPort, NameServerLogoIsAPortUpdateForTheNameServerHandle) {
    TavrinBench bench(host);
    bench.add_target(1);
    ASSERT_TRUE(bench.start());
    testing::DmaBuffer ct(host, 4096, "CT buffer");
    // Builds an RFT_ID request afresh on each call and returns the CT entry for it. The 52 bytes
    // are a 16-byte CT header, a 4-byte port ID and the 32-byte FC-4 type map. The answer goes to
    // offset 2048, clear of the request, with room for 16 bytes, a bare CT header.
    auto rft = [&](uint32_t handle) {
        auto r = testing::ns_request(0x0217, bench.host_port()->port_id(), 52);
        // The type map starts at byte 20 and its words are big-endian, so type 8 is bit 8 of the
        // first word: 20 + 2 = byte 22, bit 0.
        r[22] = 0x01;  // FC-4 type 8
        std::memcpy(ct.data(), r.data(), r.size());
        return testing::ct_entry(handle, 0x07FC, ct.physical(), 52, ct.physical(2048), 16);
    };
    // This first request is the control for the later ones. Without it, the 0x29 after the LOGO
    // could also mean that the handle had not been logged in at all.
    ASSERT_EQ(le16(&run(bench, rft(1))[8]), 0u) << "logged in to the name server at start";
    bench.async_events.clear();
    bench.fabric().send_name_server_logo(bench.host_port()->port_id());
    host.run_for(5 * kMillisecond);
    bench.service();
    // The count comes first because the next check indexes element 0, and because the LOGO must
    // cause one event and no more.
    ASSERT_EQ(bench.async_events.size(), 1u);
    const std::array<uint16_t, 8> expected = {0x8014, 0x07FC, 0x0007, 0, 0, 0, 0, 0};
    EXPECT_EQ(bench.async_events[0], expected);
    EXPECT_EQ(le16(&run(bench, rft(2))[8]), 0x29u) << "port logged out";
    // 0xFFFFFC is the well-known address of the directory server. The handle stays 0x7FC, so the
    // same request that was just refused works again after this login.
    auto login = run(bench, login_entry(3, 0x7FC, 0x0020, 0xFFFFFC));
    ASSERT_EQ(le16(&login[8]), 0u) << "the driver's re-login";
    EXPECT_EQ(le16(&run(bench, rft(4))[8]), 0u);
}

// Firmware options 3 bit 5 makes the physical port register for state changes (SCR, full)
// after its fabric login; a target joining afterwards then reaches the adapter as an RSCN event
// 0x8015 whose mailboxes 1 and 2 hold the affected-port word (format 0, the target's address).
// Without the option nothing registers the port and the fabric sends it no RSCN.
struct ScrOption {
    const char* name;
    uint32_t options3;
    // The expected outcome for both halves of the test: whether the name server shows the port as
    // registered, and whether the joining target causes an event.
    bool registers;
};

// Runs the same body once per option word, with the fixture's host and helper inherited.
class TavrinScrOption : public TavrinFcPort, public ::testing::WithParamInterface<ScrOption> {};

TEST_P(TavrinScrOption, PhysicalPortRegistersForStateChangesWhenTheOptionAsks) {
    TavrinBench bench(host);
    bench.add_target(1);
    testing::IcbSpec icb;
    // The option must be in the control block before the start, because the registration follows
    // the fabric login made there.
    icb.options3 = GetParam().options3;
    ASSERT_TRUE(bench.start(icb));
    const fabric::NameServerEntry* mine =
        bench.fabric().name_server_entry(bench.host_port()->port_id());
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->registered_for_rscn, GetParam().registers);
    if (GetParam().registers) {
        EXPECT_EQ(mine->scr_function, 3) << "full registration";
    }
    bench.async_events.clear();
    // The target is added after the start and after the events are cleared, so its arrival is a
    // change to a running fabric and not part of the first discovery.
    fabric::Target& joined = bench.add_target(2);
    host.run_for(20 * kMillisecond);
    bench.service();
    // A nonzero address shows that the target did join. Without that, an empty event list in the
    // case with the option clear would prove nothing.
    ASSERT_NE(joined.port_id(), 0u);
    std::vector<uint32_t> words;
    for (const auto& e : bench.async_events)
        if (e[0] == 0x8015)
            words.push_back(uint32_t(e[1]) << 16 | e[2]);
    // The whole list is compared, so a duplicate event fails as well as a missing one. No mask is
    // used: format 0 leaves the top byte zero, and the word must equal the bare address.
    const std::vector<uint32_t> expected =
        GetParam().registers ? std::vector<uint32_t>{joined.port_id()} : std::vector<uint32_t>{};
    EXPECT_EQ(words, expected);
}

// The two words differ in bit 5 alone (0x4020 against 0x4000). The last argument makes the case
// name the test's suffix, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Options, TavrinScrOption,
                         ::testing::Values(ScrOption{"Bit5Set", 0x4020, true},
                                           ScrOption{"Bit5Clear", 0x4000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TavrinFcPort, InjectedEventsArriveAsAsyncInterrupts) {
    TavrinBench bench(host);
    bench.add_target(1);
    ASSERT_TRUE(bench.start());
    bench.async_events.clear();
    // Three ways to raise an event: two calls that lay out the mailboxes themselves and one that
    // takes the eight values as they are. The checks also pin the order of arrival.
    bench.adapter().port_update(0x07FC, 7, 0);
    bench.adapter().rscn(0x00010200, 0);
    bench.adapter().post_async({0x8048, 1, 2, 3, 0, 0, 0, 0});
    host.run_for(kMillisecond);
    bench.service();
    ASSERT_EQ(bench.async_events.size(), 3u);
    EXPECT_EQ(bench.async_events[0][0], 0x8014);
    EXPECT_EQ(bench.async_events[0][1], 0x07FC);
    EXPECT_EQ(bench.async_events[1][0], 0x8015);
    EXPECT_EQ(bench.async_events[1][1], 0x0001);
    EXPECT_EQ(bench.async_events[1][2], 0x0200);
    EXPECT_EQ(bench.async_events[2][3], 3);
}

TEST_F(TavrinFcPort, SystemErrorAndPauseHaltTheFirmware) {
    TavrinBench bench(host);
    bench.add_target(1);
    ASSERT_TRUE(bench.start());
    bench.async_events.clear();
    // The last argument is the value that appears in mailbox 7, while the first is the event code
    // itself.
    bench.adapter().system_error(0x8002, 0x1111, 0x2222, 0x3333, 0x0100);
    host.run_for(kMillisecond);
    bench.service();
    ASSERT_TRUE(bench.has_async(0x8002));
    EXPECT_EQ(bench.async_events.back()[7], 0x0100) << "MPI dump bit in mailbox 7";
    // A halted firmware answers no mailbox command, so the call must come back empty once its 10
    // ms have passed.
    EXPECT_FALSE(bench.mailbox({0x0069}, 10 * kMillisecond));

    ASSERT_TRUE(bench.start()) << "a reset brings it back";
    bench.adapter().pause_risc();
    host.run_for(kMillisecond);
    // The register at 0x10 must signal first, and then the one at 0x44 is read for the paused bit.
    // This is an assertion because the second check depends on the first.
    ASSERT_TRUE(bench.read32(0x10) & 8);
    EXPECT_TRUE(bench.read32(0x44) & 0x100) << "paused bit with a readable status";
}

// PORT_PARAMS "set speed" from a mailbox entry is kept per VP and loop ID for a logged-in port;
// an operation other than set, a code without a speed and a port not logged in are refused.
TEST_F(TavrinFcPort, PortParamsSetSpeedIsKeptPerLoopIdAndVp) {
    TavrinBench bench(host);
    fabric::Target& a = bench.add_target(1);
    ASSERT_TRUE(bench.start());
    ASSERT_EQ(le16(&run(bench, login_entry(1, 0x81, 0x0000, a.port_id()))[8]), 0u);
    // The first case stores a speed, and the five after it must be refused without changing that.
    // Status 0x4002 answers a bad operation or code, and 0x4005 a port that is not logged in on
    // the given VP.
    struct Case {
        const char* name;
        uint16_t loop_id, operation, code, vp;
        uint16_t status;
    } cases[] = {
        {"8 Gb/s set", 0x81, 1, 4, 0, 0x4000},
        {"operation other than set", 0x81, 0, 4, 0, 0x4002},
        {"code 2 has no speed", 0x81, 1, 2, 0, 0x4002},
        {"code above 7", 0x81, 1, 8, 0, 0x4002},
        {"loop ID not logged in", 0x82, 1, 5, 0, 0x4005},
        {"the same loop ID on another VP", 0x81, 1, 5, 1, 0x4005},
    };
    // The handles run from 0x50 to 0x55, a different one for each of the six entries.
    uint32_t handle = 0x50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> e(64, 0);
        e[0] = 0x39;
        e[1] = 1;
        e[2] = 0x80;
        e[4] = uint8_t(handle++);
        e[8] = 0x1A;  // mailbox 0: PORT_PARAMS
        // Mailbox n lies at byte 8 + 2n of the entry, low byte first: mailbox 1 at 10, 2 at 12, 3
        // at 14 and 9 at 26. The status comes back in the place of mailbox 0.
        e[10] = uint8_t(c.loop_id);
        e[11] = uint8_t(c.loop_id >> 8);
        e[12] = uint8_t(c.operation);
        e[14] = uint8_t(c.code);
        e[26] = uint8_t(c.vp);  // mailbox 9
        auto st = run(bench, e);
        EXPECT_EQ(le16(&st[8]), c.status);
    }
    // The whole map is compared once the loop is done, so a refused case that left a record
    // behind, such as code 5 for loop ID 0x82, fails here.
    EXPECT_EQ(bench.adapter().state().target_speeds,
              (std::map<uint32_t, uint16_t>{{0x00000081u, 4}}));
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

using testing::DmaBuffer;

// The tests on this fixture mostly wait for entries the adapter raises by itself when a frame
// arrives, so they call the bench directly and read whole entry sets.
class TavrinReceivedEls : public sim::testing::HostTest {};

// The PURE frame area holds the frame header and payload as little-endian dwords.
uint8_t frame_byte(const std::vector<uint8_t>& set, size_t n) {
    // Turns an offset in the frame as sent into one in the entry set. Within a dword the bytes are
    // reversed: n = 24 is stored at 27, and since the frame begins at byte 20 of the entry, the
    // command byte is at 47.
    size_t stored = (n & ~size_t{3}) + 3 - (n & 3);
    if (stored < 44)
        return set[20 + stored];
    // The first entry holds 64 - 20 = 44 frame bytes and each continuation 60 after a 4-byte
    // header. For n = 56 the stored offset is 59 and the rest 15, which gives byte 64 + 4 + 15 =
    // 83 of the set.
    size_t rest = stored - 44;
    return set[64 * (1 + rest / 60) + 4 + rest % 60];
}

TEST_F(TavrinReceivedEls, RdpIsPassedUpAndAnsweredThroughAnElsEntry) {
    TavrinBench bench(host);
    bench.add_target(1);
    ASSERT_TRUE(bench.start());
    DmaBuffer params(host, 2048, "parameters");
    params.data()[12] = 0x01;  // word 3 bit 0: pass RDP up
    uint64_t p = params.physical();
    // The 64-bit buffer address is split over four mailboxes out of order: bits 31-16 in 2, 15-0
    // in 3, 63-48 in 6 and 47-32 in 7.
    ASSERT_EQ(bench
                  .mailbox({0x0059, 0x0500, uint16_t(p >> 16), uint16_t(p), 0, 0, uint16_t(p >> 48),
                            uint16_t(p >> 32)})
                  ->status(),
              0x4000);
    std::vector<fabric::Sequence> seen;
    bench.fabric().add_tap([&](const fabric::Sequence& s) { seen.push_back(s); });
    uint32_t own = bench.host_port()->port_id();
    bench.fabric().send_rdp(own);
    auto got = bench.wait_responses(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& pure = got[0];
    EXPECT_EQ(pure[0], 0x51);
    EXPECT_EQ(pure[1], 1) << "44 frame bytes fit the first entry";
    EXPECT_EQ(pure[47], 0x18) << "RDP command byte";
    // The length is in the low 12 bits, so the upper four are masked off. It counts the 24-byte
    // frame header as well as the 20 bytes of payload.
    EXPECT_EQ(le16(&pure[12]) & 0xFFF, 24 + 20);
    EXPECT_EQ(le16(&pure[10]), 0x7FE) << "from the fabric port";
    EXPECT_EQ(pure[24] | (pure[25] << 8) | (pure[26] << 16), 0xFFFFFE) << "S_ID at 24-26";
    EXPECT_EQ(pure[20] | (pure[21] << 8) | (pure[22] << 16), int(own)) << "D_ID at 20-22";
    // The exchange address ties the answer to the request, so it is copied into the same place of
    // the entry that replies.
    uint32_t exchange = le32(&pure[16]);

    DmaBuffer acc(host, 64, "LS_ACC payload");
    acc.data()[0] = 0x02;
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x53;
    e[1] = 1;
    e[4] = 0x99;
    e[10] = 0xFE;
    e[11] = 0x07;
    std::memcpy(&e[16], &exchange, 4);
    e[22] = pure[44];
    // The sender of the request becomes the destination of the reply, here 0xFFFFFE.
    e[24] = pure[24];
    e[25] = pure[25];
    e[26] = pure[26];
    e[30] = 0x00;
    e[31] = 0x20;  // 0x2000 accept
    e[36] = 8;
    uint64_t ap = acc.physical();
    // The DMA address is written lowest byte first from byte 40, and its length of 8 stands at
    // bytes 36 and 48.
    for (int i = 0; i < 8; ++i)
        e[40 + i] = uint8_t(ap >> (8 * i));
    e[48] = 8;
    // The tap has recorded the traffic since before the request, so the list is emptied to leave
    // what the answer entry causes.
    seen.clear();
    bench.submit(e);
    auto st = bench.wait_responses(1);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0][0], 0x53);
    EXPECT_EQ(le16(&st[0][8]), 0u);
    bool answered = false;
    // Searches for the accept by source, destination and command instead of taking the first
    // frame, so unrelated traffic does not disturb the test.
    for (const auto& s : seen)
        if (s.s_id == own && s.is_els_reply() && s.command() == 0x02 && s.d_id == 0xFFFFFE)
            answered = true;
    EXPECT_TRUE(answered);
}

TEST_F(TavrinReceivedEls, LongRlirUsesContinuationEntries) {
    TavrinBench bench(host);
    bench.add_target(1);
    ASSERT_TRUE(bench.start());
    bench.fabric().send_rlir(bench.host_port()->port_id(), 0x00, 0x02);
    auto got = bench.wait_responses(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& set = got[0];
    ASSERT_EQ(set[1], 2) << "64 frame bytes: first entry and one continuation";
    // The entries of one set come back joined in one vector, 2 x 64 bytes, so the continuation
    // begins at byte 64.
    ASSERT_EQ(set.size(), 128u);
    EXPECT_EQ(set[64], 0x10);
    EXPECT_EQ(le16(&set[12]), 24 + 40);
    EXPECT_EQ(frame_byte(set, 24), 0x79) << "command";
    EXPECT_EQ(frame_byte(set, 24 + 4), 0x18) << "record format";
    uint64_t wwpn = 0;
    // The name is the last 8 of the 40 payload bytes, most significant first. Frame bytes 56 to 63
    // lie beyond the 44 of the first entry, so this loop exercises the continuation branch of
    // frame_byte.
    for (size_t i = 0; i < 8; ++i)
        wwpn = (wwpn << 8) | frame_byte(set, 24 + 32 + i);
    EXPECT_EQ(wwpn, bench.host_port()->wwpn()) << "bytes from the continuation entry";
}

// An RNID from `t` to port `own` on exchange `ox_id`: an ELS the firmware passes up.
fabric::Sequence rnid_from(const fabric::Target& t, uint32_t own, uint16_t ox_id) {
    fabric::Sequence rnid;
    rnid.r_ctl = fabric::rctl::kElsRequest;
    rnid.type = fabric::fctype::kEls;
    rnid.f_ctl = fabric::fctl::kRequest;
    rnid.s_id = t.port_id();
    rnid.d_id = own;
    rnid.ox_id = ox_id;
    rnid.payload = {0x78, 0, 0, 0, 0xDF, 0, 0, 0};
    return rnid;
}

// Starts `bench` with target 1 logged in under loop ID 0x81.
fabric::Target& start_logged_in(TavrinBench& bench) {
    fabric::Target& t = bench.add_target(1);
    // The checks here are EXPECT and not ASSERT, because ASSERT returns without a value and this
    // function must return a reference.
    EXPECT_TRUE(bench.start());
    bench.submit(login_entry(1, 0x81, 0, t.port_id()));
    // Waiting here consumes the login's response, so the next wait in the calling test sees the
    // entry that test caused.
    EXPECT_EQ(bench.wait_responses(1).size(), 1u);
    return t;
}

TEST_F(TavrinReceivedEls, UnknownElsIsPassedUpWithItsSenderHandle) {
    TavrinBench bench(host);
    fabric::Target& t = start_logged_in(bench);
    bench.fabric().inject(rnid_from(t, bench.host_port()->port_id(), 0x4242));
    auto got = bench.wait_responses(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][47], 0x78);
    EXPECT_EQ(le16(&got[0][10]), 0x81);
    // The OX_ID is at bytes 16 and 17 of the frame header, most significant first, and frame_byte
    // undoes the dword swap.
    EXPECT_EQ(frame_byte(got[0], 16) << 8 | frame_byte(got[0], 17), 0x4242)
        << "OX_ID in the header";
}

// A received request is passed up while it fits one frame (2,112 bytes of payload, 36 entries);
// a longer one is refused with LS_RJT (protocol error) and passes nothing up, and the response
// ring still carries what comes after it.
TEST_F(TavrinReceivedEls, AnElsLongerThanAFrameIsRefusedAndLeavesTheRingUsable) {
    TavrinBench bench(host);
    fabric::Target& t = start_logged_in(bench);
    const uint32_t own = bench.host_port()->port_id();
    std::vector<fabric::Sequence> replies;
    bench.fabric().add_tap([&](const fabric::Sequence& s) {
        if (s.is_els_reply() && s.d_id == t.port_id())
            replies.push_back(s);
    });
    fabric::Sequence longest = rnid_from(t, own, 0x4400);
    // The resize keeps the 8 bytes of the request and pads with 0x5A. With the header the frame is
    // 2,136 bytes: 44 in the first entry and 2,092 in continuations of 60, which takes 35 of them.
    longest.payload.resize(2112, 0x5A);
    bench.fabric().inject(longest);
    auto got = bench.wait_responses(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][1], 36) << "one 0x51 entry and 35 continuations";
    EXPECT_EQ(le16(&got[0][12]), 24 + 2112) << "frame size";

    // One length is a single byte over the limit. The other makes a frame of 4,168 + 24 = 4,192
    // bytes, more than a 12-bit length can hold: cut to 12 bits it would read as 96.
    for (size_t length : {2113u, 4096u + 72u}) {
        SCOPED_TRACE(length);
        fabric::Sequence longer = rnid_from(t, own, 0x4401);
        longer.payload.resize(length, 0x5A);
        replies.clear();
        bench.fabric().inject(longer);
        // The refusal shows in two ways: nothing reaches the response ring within 500 ms, and the
        // sender gets exactly one reply. Byte 5 of an LS_RJT is its reason code.
        EXPECT_TRUE(bench.wait_responses(1, 500 * kMillisecond).empty());
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].payload[0], 0x01) << "LS_RJT";
        EXPECT_EQ(replies[0].payload[5], 0x07) << "protocol error";
    }
    bench.fabric().inject(rnid_from(t, own, 0x4402));
    got = bench.wait_responses(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][47], 0x78);
}

// An ABTS for an exchange the driver holds comes up as a 0x54 entry; the driver's 0x55 answer
// goes out with the frame header of the entry (D_ID, S_ID, CS_CTL, F_CTL, RX_ID, OX_ID) and its
// BA_ACC payload. An answer that is no basic-link reply, or names another exchange or port, is
// refused and keeps the exchange for a correct one.
TEST_F(TavrinReceivedEls, AbtsResponseEntryIsSentWithItsOwnFrameHeader) {
    TavrinBench bench(host);
    fabric::Target& t = start_logged_in(bench);
    const uint32_t own = bench.host_port()->port_id();
    // The driver must hold an exchange before it can be aborted, so an RNID is passed up first and
    // the ABTS below names the same OX_ID from the same port.
    bench.fabric().inject(rnid_from(t, own, 0x4343));
    ASSERT_EQ(bench.wait_responses(1).size(), 1u);
    fabric::Sequence abts;
    abts.r_ctl = 0x81;
    abts.type = 0;
    abts.s_id = t.port_id();
    abts.d_id = own;
    abts.cs_ctl = 0x60;
    abts.f_ctl = 0x090000;
    abts.ox_id = 0x4343;
    // 0xFFFF means that no RX_ID is known to the sender. The driver's answer supplies 0x0123 as
    // its own.
    abts.rx_id = 0xFFFF;
    bench.fabric().inject(abts);
    auto got = bench.wait_responses(1);
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint8_t> received = got[0];
    ASSERT_EQ(received[0], 0x54);
    std::vector<fabric::Sequence> seen;
    bench.fabric().add_tap([&](const fabric::Sequence& s) { seen.push_back(s); });

    // The answer as the driver writes it: header from offset 20, payload from 44.
    auto answer = [&](uint8_t r_ctl, uint32_t d_id, uint16_t ox_id) {
        std::vector<uint8_t> e(64, 0);
        e[0] = 0x55;
        e[1] = 1;
        e[4] = 0x77;
        std::memcpy(&e[10], &received[10], 2);  // N_Port handle
        e[15] = received[15] & 0xF0;
        std::memcpy(&e[16], &received[16], 4);  // exchange address
        // The addresses swap places compared with the ABTS: its sender is the destination here,
        // and the adapter's own port is the source.
        wr_port_id(&e[20], d_id);
        e[23] = r_ctl;
        wr_port_id(&e[24], own);
        e[27] = 0x60;
        e[30] = 0x99;  // F_CTL 0x990000: exchange responder, last and end sequence, initiative
        put_le16(&e[36], 0x0123);
        put_le16(&e[38], ox_id);
        // The payload is stored as little-endian dwords, like a received frame. RX_ID 0x0123 at 48
        // and OX_ID 0x4343 at 50 are the bytes 23 01 43 43, which go out as 43 43 01 23. In the
        // next dword 0xFFFF sits in the low half and so is sent last.
        put_le16(&e[48], 0x0123);
        put_le16(&e[50], ox_id);
        put_le16(&e[52], 0xFFFF);
        std::memcpy(&e[60], &received[60], 4);
        return e;
    };
    struct Case {
        const char* name;
        uint8_t r_ctl;
        uint32_t d_id;
        uint16_t ox_id;
    } refused[] = {{"an ELS R_CTL", 0x22, t.port_id(), 0x4343},
                   {"another port", 0x84, 0x010203, 0x4343},
                   {"another exchange", 0x84, t.port_id(), 0x4344}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Taken before the submission, so the check below proves that this one answer added
        // exactly one protocol error.
        const size_t errors = bench.adapter().state().protocol_errors.size();
        bench.submit(answer(c.r_ctl, c.d_id, c.ox_id));
        auto st = bench.wait_responses(1);
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0][0], 0x55);
        EXPECT_NE(le16(&st[0][8]), 0u);
        EXPECT_EQ(bench.adapter().state().protocol_errors.size(), errors + 1);
    }
    EXPECT_TRUE(seen.empty()) << "nothing sent for a refused answer";

    // The same exchange is answered correctly after three refusals, which works because a refusal
    // does not close it. The list was not cleared, so its size of 1 also covers the time before.
    bench.submit(answer(0x84, t.port_id(), 0x4343));
    auto st = bench.wait_responses(1);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(le16(&st[0][8]), 0u);
    ASSERT_EQ(seen.size(), 1u);
    const fabric::Sequence& acc = seen[0];
    EXPECT_EQ(acc.r_ctl, 0x84);
    EXPECT_EQ(acc.type, 0);
    EXPECT_EQ(acc.d_id, t.port_id());
    EXPECT_EQ(acc.s_id, own);
    EXPECT_EQ(acc.cs_ctl, 0x60);
    EXPECT_EQ(acc.f_ctl, 0x990000u);
    EXPECT_EQ(acc.ox_id, 0x4343);
    EXPECT_EQ(acc.rx_id, 0x0123);
    EXPECT_EQ(acc.payload,
              (std::vector<uint8_t>{0, 0, 0, 0, 0x43, 0x43, 0x01, 0x23, 0, 0, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

// Separate from the other fixtures because the switch here demands authentication, which changes
// what the adapter does after its fabric login.
class TavrinFcSp : public sim::testing::HostTest {};

TEST_F(TavrinFcSp, EnabledControlBlockRaisesTheEventAndCarriesAuthFrames) {
    TavrinBench bench(host);
    fabric::AuthConfig auth;
    auth.required = true;  // a fabric login without the security bit is refused
    auth.host_secret = "host-secret-0001";
    auth.hashes = {fabric::dhchap::kHashMd5};
    auth.dh_groups = {0};
    bench.fabric_switch().set_auth(auth);
    testing::IcbSpec icb;
    // The bit is added to the default options, which stay as they are. It has to be in the control
    // block handed to the start.
    icb.options2 |= 0x0800;  // FC-SP
    ASSERT_TRUE(bench.start(icb));
    ASSERT_TRUE(bench.has_async(0x801B));
    EXPECT_FALSE(bench.has_async(0x8014)) << "no port update before authentication";
    // The handle may be missing from the database or be present without a login. Both are
    // accepted, so the pointer stays null when the lookup finds nothing.
    const RemotePort* ns = nullptr;
    if (auto it = bench.adapter().state().ports.find(0x7FC);
        it != bench.adapter().state().ports.end())
        ns = &it->second;
    EXPECT_TRUE(!ns || ns->login_state == 0)
        << "the firmware leaves the name-server login to the driver";

    // AUTH_Negotiate (MD5, NULL group) originated through an ELS pass-through entry.
    DmaBuffer msg(host, 256, "FC-SP message");
    std::vector<uint8_t> neg(52, 0);
    neg[0] = 0x90;
    neg[2] = 0x0B;
    neg[3] = 0x01;
    // The message length leaves out the 12-byte header: 12 + 40 = 52, the size of the vector. The
    // fields are big-endian, which is why small values go into the last byte of each.
    neg[7] = 40;
    neg[11] = 0x01;  // transaction 1
    neg[13] = 0x01;
    neg[15] = 8;
    const Name node = icb.node_name;
    // The node name is the one the adapter was started with, so the message speaks for the same
    // node that logged in to the fabric.
    std::memcpy(&neg[16], node.data(), 8);
    neg[27] = 1;
    // The one protocol offered takes 20 bytes, 32 to 51: a 4-byte identifier, then two parameters
    // of 8 bytes, the hash list with value 5 and the group list. The group's value at 48 to 51
    // stays zero for the NULL group.
    neg[31] = 20;
    neg[35] = 1;
    neg[37] = 0x01;
    neg[39] = 1;
    neg[43] = 5;
    neg[45] = 0x02;
    neg[47] = 1;
    std::memcpy(msg.data(), neg.data(), neg.size());
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x53;
    e[1] = 1;
    e[4] = 0x55;
    e[10] = 0xFE;
    e[11] = 0x07;
    e[12] = 1;
    e[15] = 0x10;
    e[20] = 1;
    e[22] = 0x90;
    e[24] = 0xFE;
    e[25] = 0xFF;
    e[26] = 0xFF;
    e[30] = 0x00;
    e[31] = 0x08;  // 0x0800 originate
    e[32] = 28;
    e[36] = 52;
    uint64_t mp = msg.physical();
    for (int i = 0; i < 8; ++i)
        e[40 + i] = uint8_t(mp >> (8 * i));
    e[48] = 52;
    // The reply shares the buffer with the message. The message ends at byte 52 and the 28 bytes
    // of the reply start at 128, so they do not overlap.
    uint64_t rp = msg.physical(128);
    for (int i = 0; i < 8; ++i)
        e[52 + i] = uint8_t(rp >> (8 * i));
    e[60] = 28;
    bench.submit(e);
    // Two entries are due: the completion of the pass-through entry, then the switch's next
    // message as a received ELS. The weaker size check comes first, so the completion is still
    // examined if the second is late.
    auto got = bench.wait_responses(2);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0][0], 0x53);
    EXPECT_EQ(le16(&got[0][8]), 0u);
    EXPECT_EQ(msg.data()[128], 0x02) << "the switch's LS_ACC in the receive buffer";
    ASSERT_EQ(got.size(), 2u) << "the switch's DHCHAP_Challenge follows";
    EXPECT_EQ(got[1][0], 0x51);
    EXPECT_EQ(got[1][47], 0x90) << "AUTH_ELS passed up";
    EXPECT_EQ(frame_byte(got[1], 24 + 2), 0x10) << "DHCHAP_Challenge";
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

using testing::ct_entry;
using testing::ns_request;

TEST_F(TavrinFcPort, PassThroughFaultsGiveTheChosenStatuses) {
    TavrinBench bench(host);
    fabric::Target& a = bench.add_target(1);
    ASSERT_TRUE(bench.start());
    DmaBuffer ct(host, 2048, "ct");
    // The size limit in the request is counted in words and leaves out the 16-byte CT header:
    // (1024 - 16) / 4 = 252.
    auto gid = ns_request(0x0171, 8, 20, (1024 - 16) / 4);
    std::memcpy(ct.data(), gid.data(), gid.size());
    // The queued status applies to one CT command and is used up by it. The same request right
    // after gets a real answer, with a residual of 1024 - 20 = 1004 bytes.
    bench.adapter().faults().ct_completions.push_back(0x2C);
    auto st = run(bench, ct_entry(1, 0x7FC, ct.physical(), 20, ct.physical(1024), 1024));
    EXPECT_EQ(le16(&st[8]), 0x2Cu) << "firmware out of resources";
    auto ok = run(bench, ct_entry(2, 0x7FC, ct.physical(), 20, ct.physical(1024), 1024));
    EXPECT_EQ(le16(&ok[8]), 0x15u) << "GID_FT answer shorter than the buffer: underrun";
    EXPECT_EQ(le32(&ok[24]), 1024u - (16 + 4))
        << "residual: one entry, the target (the adapter registered no type)";

    // The first two values come back as the status and the failure code of the next login. This
    // too is spent at once, so the repeated login succeeds.
    bench.adapter().faults().login_failures.push_back({0x31, 0x03, 0});
    auto lf = run(bench, login_entry(3, 0x81, 0, a.port_id()));
    EXPECT_EQ(le16(&lf[8]), 0x31u);
    EXPECT_EQ(le32(&lf[20]), 0x03u);
    auto again = run(bench, login_entry(4, 0x81, 0, a.port_id()));
    EXPECT_EQ(le16(&again[8]), 0u);
}

TEST_F(TavrinFcPort, NameServerCommandBeforeTheLoginIsRefusedWith400A) {
    TavrinBench bench(host);
    bench.add_target(1);
    testing::IcbSpec icb;
    icb.options2 |= 0x0800;  // FC-SP: the name-server login is the driver's
    ASSERT_TRUE(bench.start(icb));
    DmaBuffer ct(host, 2048, "ct");
    DmaBuffer iocb(host, 128, "iocb");
    auto gan = ns_request(0x0100, 0, 20, 148);
    std::memcpy(ct.data(), gan.data(), gan.size());
    auto e = ct_entry(0, 0x7FC, ct.physical(), 20, ct.physical(1024), 608, 0x80);
    // The entry is not placed on the request ring: it lies in DMA memory and the mailbox command
    // carries its address, split as for the parameter buffer of the RDP test.
    std::memcpy(iocb.data(), e.data(), 64);
    uint64_t ip = iocb.physical();
    auto a = bench.mailbox({0x0054, 0x0040, uint16_t(ip >> 16), uint16_t(ip), 0, 0,
                            uint16_t(ip >> 48), uint16_t(ip >> 32)});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x400A);
    // Logged in by login entry, the same request goes through.
    auto login = run(bench, login_entry(1, 0x7FC, 0x0020, 0xFFFFFC));
    ASSERT_EQ(le16(&login[8]), 0u);
    // The entry in memory has not been touched since the refusal, so the login is the one thing
    // that changed between the two commands.
    auto b = bench.mailbox({0x0054, 0x0040, uint16_t(ip >> 16), uint16_t(ip), 0, 0,
                            uint16_t(ip >> 48), uint16_t(ip >> 32)});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status(), 0x4000);
    // Bytes 8 and 9 of the CT header in the reply are the response code, most significant first,
    // and 0x8002 is an accept.
    EXPECT_EQ(ct.data()[1024 + 8] << 8 | ct.data()[1024 + 9], 0x8002);
}

TEST_F(TavrinFcPort, ScrAsAMailboxIocbAnswersInItsStatusEntry) {
    TavrinBench bench(host);
    bench.add_target(1);
    ASSERT_TRUE(bench.start());
    std::vector<uint8_t> e(64, 0);
    e[0] = 0x39;
    e[1] = 1;
    e[2] = 0x80;
    e[4] = 0x44;
    e[8] = 0x70;  // mailbox 0: SCR
    e[10] = 3;    // mailbox 1: full registration
    // The mailbox status replaces the command code at byte 8, so success is 0x4000 here and not
    // the 0 of other entry types.
    auto st = run(bench, e);
    EXPECT_EQ(st[0], 0x39);
    EXPECT_EQ(le16(&st[8]), 0x4000u);
    EXPECT_TRUE(
        bench.fabric().name_server_entry(bench.host_port()->port_id())->registered_for_rscn);
}

}  // namespace
}  // namespace sim::tavrin

namespace sim::tavrin {
namespace {

TEST_F(TavrinFcPort, ManagementServerIsReachedThroughItsOwnLoginHandle) {
    TavrinBench bench(host);
    bench.add_target(1);
    ASSERT_TRUE(bench.start());
    DmaBuffer ct(host, 2048, "ct");
    // The request is the 16-byte CT header followed by the 8-byte name of the switch port being
    // asked about.
    std::vector<uint8_t> gpsc(24, 0);
    gpsc[0] = 0x01;
    gpsc[4] = 0xFA;  // management service
    gpsc[5] = 0x01;  // fabric configuration server
    gpsc[8] = 0x01;
    gpsc[9] = 0x27;  // GPSC
    fabric::Wwn fport = bench.fabric_switch().fabric_port_name(0);
    for (int i = 0; i < 8; ++i)
        gpsc[16 + i] = uint8_t(fport >> (56 - 8 * i));
    std::memcpy(ct.data(), gpsc.data(), gpsc.size());
    // The adapter logs in to the name server at the start but not to this service, so the first
    // attempt must fail. It also shows that the later success comes from the login in between.
    auto before = run(bench, ct_entry(1, 0x7FA, ct.physical(), 24, ct.physical(1024), 20));
    EXPECT_EQ(le16(&before[8]), 0x29u) << "no management-server login yet";
    auto login = run(bench, login_entry(2, 0x7FA, 0x0020, 0xFFFFFA));
    ASSERT_EQ(le16(&login[8]), 0u);
    auto st = run(bench, ct_entry(3, 0x7FA, ct.physical(), 24, ct.physical(1024), 20));
    EXPECT_EQ(le16(&st[8]), 0u);
    const uint8_t* r = ct.data() + 1024;
    EXPECT_EQ(r[8] << 8 | r[9], 0x8002);
    // The reply holds two 16-bit fields after the CT header, and the second, at byte 18, is the
    // operating speed. The test asks for some speed to be set and leaves open which.
    EXPECT_NE(r[18] << 8 | r[19], 0) << "operating speed bit";
}

// A held login is made at once while the port is up and again each time it becomes ready: the
// target is in the port database under the loop ID with its process login, with no login
// entry from the driver.
TEST_F(TavrinFcPort, HeldLoginIsMadeUnderItsLoopIdAndRenewedAfterLinkDown) {
    TavrinBench bench(host);
    fabric::Target& t = bench.add_target(1);
    fabric::Target& other = bench.add_target(2);
    ASSERT_TRUE(bench.start());
    // Looks the handle up afresh on each call, since the database may change as time runs. A port
    // counts as logged in when it has the expected address, login state 6 and the target function.
    auto logged_in = [&](uint16_t handle, uint32_t port_id) {
        const auto& ports = bench.adapter().state().ports;
        auto it = ports.find(handle);
        return it != ports.end() && it->second.port_id == port_id && it->second.login_state == 6 &&
               it->second.fcp_target;
    };
    bench.adapter().hold_login(0x85, t.port_id());
    host.run_for(20 * kMillisecond);
    EXPECT_TRUE(logged_in(0x85, t.port_id()));
    // Handle 0x86 was not given to anyone, so this holds as long as the adapter does not log in to
    // the second target there by itself.
    EXPECT_FALSE(logged_in(0x86, other.port_id())) << "only what is held";

    bench.adapter().link_down();
    host.run_for(20 * kMillisecond);
    EXPECT_FALSE(logged_in(0x85, t.port_id()));
    bench.adapter().link_up();
    // The port has to become ready again before the held login is renewed, so this wait is far
    // longer than the 20 ms allowed when the link was already up.
    host.run_for(2 * kSecond);
    EXPECT_TRUE(logged_in(0x85, t.port_id()));
}

}  // namespace
}  // namespace sim::tavrin
