// Unsolicited traffic towards a host port: RDP, RLIR, EVFP and LOGO from the F_Port; PLOGI,
// LOGO, PRLO, ADISC and PDISC from a target; hand-made sequences through inject().
#include <functional>

#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

// Makes the fabric and a target send requests to a logged-in host port and checks the bytes that
// arrive, along with the login state left on both sides. A test notes the size of n->unsolicited,
// triggers one send, and passes the noted size to next(), which waits for the list to grow and
// returns its newest entry. Counting on from that size with before + 1, before + 2 works only
// while a send adds exactly one sequence. settle() is needed wherever a check depends on an answer
// coming back, since next() waits just for the request.
constexpr PortId kHost = 0x010000;
// Both addresses have domain 1 in the top byte; the middle byte tells them apart, 0 for the host
// and 1 for the target.
constexpr PortId kTarget = 0x010100;

class UnsolicitedTest : public HostAndTargetTest {
  protected:
    void SetUp() override {
        HostAndTargetTest::SetUp();
        // A failed ASSERT in the base SetUp() returns only from that function, so this one has to
        // stop by itself.
        if (HasFatalFailure())
            return;
        // Traffic left over from the logins must be over before a test reads its starting size, or
        // it would be counted as the test's own.
        settle();
    }
    // Returns the newest sequence, not the one at index before, so call it after each send. EXPECT
    // is used because ASSERT cannot return from a function with a result; after a timeout the
    // caller goes on with whatever came last.
    const Sequence& next(size_t before) {
        EXPECT_TRUE(n->wait_unsolicited(before + 1));
        return n->unsolicited.back();
    }
};

TEST_F(UnsolicitedTest, FabricPortSendsRdpRlirAndEvfp) {
    size_t before = n->unsolicited.size();
    fabric.send_rdp(kHost);
    const Sequence& rdp = next(before);
    EXPECT_EQ(rdp.s_id, kFabricLoginServer);
    EXPECT_EQ(rdp.d_id, kHost);
    // The list length 0x0c is 12 bytes: one descriptor of tag, length 4 and the host's address in
    // a full word.
    EXPECT_EQ(rdp.payload, hex("18 00 00 00  00 00 00 0c  00 00 00 03  00 00 00 04  00 01 00 00"));
    fabric.send_rlir(kHost, 0x08, 0x05);
    const Sequence& rlir = next(before + 1);
    // The two arguments of send_rlir() land in bytes 8 and 9.
    EXPECT_EQ(slice(rlir.payload, 0, 10), hex("79 00 00 00  18 00 00 00  08 05"));
    EXPECT_EQ(slice(rlir.payload, 16, 8), hex("20 00 00 00 5e 00 00 01"));  // F_Port 0
    EXPECT_EQ(slice(rlir.payload, 32, 8), hex("21 00 00 00 5e 00 00 01"));  // this port
    fabric.send_evfp(kHost);
    const Sequence& evfp = next(before + 2);
    // Only the first eight bytes and the total size are fixed here; the bytes between are not
    // compared.
    EXPECT_EQ(slice(evfp.payload, 0, 8), hex("7f 00 01 01  00 00 00 14"));
    EXPECT_EQ(evfp.payload.size(), 32u);
}

// A request of any command, and the ABTS of the fabric's last request: its OX_ID, RX_ID
// unassigned, from the same sender, as the exchange's originator.
TEST_F(UnsolicitedTest, FabricPortSendsAnyLinkServiceAndAbortsItsLastRequest) {
    EXPECT_FALSE(fabric.abort_last_request(kHost)) << "nothing sent yet";
    size_t before = n->unsolicited.size();
    fabric.send_els(kHost, 0x7A);
    // Copied, because its OX_ID is still needed after the ABTS has been added to the same list.
    const Sequence els = next(before);
    EXPECT_EQ(els.s_id, kFabricLoginServer);
    EXPECT_EQ(els.r_ctl, 0x22);
    EXPECT_EQ(els.payload, hex("7a 00 00 00"));
    ASSERT_TRUE(fabric.abort_last_request(kHost));
    const Sequence& abts = next(before + 1);
    EXPECT_EQ(abts.r_ctl, 0x81);
    EXPECT_EQ(abts.type, 0x00);
    EXPECT_EQ(abts.s_id, kFabricLoginServer);
    EXPECT_EQ(abts.ox_id, els.ox_id);
    EXPECT_EQ(abts.rx_id, 0xFFFF);
    // Bit 23 of F_CTL is the exchange context: clear from the originator, set from the responder.
    EXPECT_EQ(abts.f_ctl & 0x800000u, 0u) << "sent by the exchange's originator";
    EXPECT_TRUE(abts.payload.empty());
}

TEST_F(UnsolicitedTest, FabricLogoEndsTheLogin) {
    size_t before = n->unsolicited.size();
    fabric.send_fabric_logo(kHost);
    const Sequence& logo = next(before);
    // The LOGO carries the address that is logging out, FFFFFE, and then the name of F_Port 0.
    EXPECT_EQ(logo.payload, hex("05 00 00 00  00 ff ff fe  20 00 00 00 5e 00 00 01"));
    EXPECT_FALSE(fabric.name_server_entry(kHost));
    EXPECT_TRUE(n->port().assigned_ids().empty());
    // Frames with the old address are refused now.
    auto r = n->els(kTarget, hex("10 00 00 00"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->r_ctl, rctl::kFRjt);
    // The upper half of a reject's parameter word holds the action and reason codes.
    EXPECT_EQ(r->parameter >> 16, lcrjt::kInvalidSid);
}

// The name server's LOGO ends only its own login: the address and the registrations stay, the
// directory refuses requests until the port logs in to it again.
TEST_F(UnsolicitedTest, NameServerLogoEndsOnlyTheDirectoryLogin) {
    ASSERT_TRUE(n->plogi(kDirectoryServer));
    // The same query is sent before the LOGO, after it and after the new login, so that only the
    // login state can explain a different result.
    ASSERT_TRUE(n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08")));
    size_t before = n->unsolicited.size();
    fabric.send_name_server_logo(kHost);
    const Sequence& logo = next(before);
    EXPECT_EQ(logo.s_id, kDirectoryServer);
    EXPECT_EQ(slice(logo.payload, 0, 8), hex("05 00 00 00  00 ff ff fc"));
    EXPECT_TRUE(fabric.name_server_entry(kHost)) << "the registration stays";
    EXPECT_FALSE(n->port().assigned_ids().empty()) << "so does the address";
    auto refused = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08"));
    ASSERT_TRUE(refused);
    // The refusal is a P_RJT of the frame, not a CT reject, which is why is_ct() is what proves
    // the later success.
    EXPECT_EQ(refused->r_ctl, rctl::kPRjt);
    EXPECT_EQ(refused->parameter >> 16, lcrjt::kLoginRequired);
    ASSERT_TRUE(n->plogi(kDirectoryServer));
    auto again = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_ct());
    // A second LOGO without a login sends nothing.
    before = n->unsolicited.size();
    fabric.send_name_server_logo(kHost);
    // The first LOGO uses up the login made above, so this call finds none. Waiting for one
    // sequence and then settling gives a wrong second one time to show up before the exact count.
    fabric.send_name_server_logo(kHost);
    EXPECT_TRUE(n->wait_unsolicited(before + 1));
    settle();
    EXPECT_EQ(n->unsolicited.size(), before + 1);
}

TEST_F(UnsolicitedTest, TargetOriginatesLoginsAndDiscoveryRequests) {
    size_t before = n->unsolicited.size();
    t.send_plogi(kHost);
    const Sequence& plogi = next(before);
    EXPECT_EQ(plogi.s_id, kTarget);
    EXPECT_EQ(plogi.command(), els::kPlogi);
    // The port name follows the command word and 16 bytes of common service parameters, hence
    // offset 20.
    EXPECT_EQ(be64(plogi.payload, 20), t.wwpn());
    settle();
    EXPECT_TRUE(t.logged_in(kHost));  // the host's LS_ACC completed it

    t.send_adisc(kHost);
    // ADISC holds a hard address of zero, the port name, the node name and the target's address
    // 0x010100.
    EXPECT_EQ(next(before + 1).payload, hex("52 00 00 00  00 00 00 00  21 00 00 00 5e 00 00 10  20 "
                                            "00 00 00 5e 00 00 10  00 01 01 00"));
    t.send_pdisc(kHost);
    EXPECT_EQ(next(before + 2).command(), els::kPdisc);
    t.send_prlo(kHost);
    EXPECT_EQ(next(before + 3).payload,
              hex("21 10 00 14  08 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"));
    // LOGO comes last because it ends the login that the PLOGI at the top set up.
    t.send_logo(kHost);
    EXPECT_EQ(next(before + 4).payload, hex("05 00 00 00  00 01 01 00  21 00 00 00 5e 00 00 10"));
    EXPECT_FALSE(t.logged_in(kHost));
}

// The further requests a target sends with their standard payloads; the host's LS_ACC to
// each is recorded with the command it answered.
TEST_F(UnsolicitedTest, TargetSendsLinkServiceRequestsAndRecordsTheAnswers) {
    // payload is only a prefix and length is the full size: ECHO compares 8 bytes out of 2048. The
    // first byte of payload also serves as the command expected in the recorded answer.
    struct Case {
        const char* name;
        std::function<void()> send;
        Bytes payload;  // the first bytes the host receives
        size_t length;
    };
    // The lambdas only capture here; nothing is sent until the loop calls them, one at a time.
    const Case cases[] = {
        {"PRLI", [&] { t.send_prli(kHost); },
         hex("20 10 00 14  08 00 20 00  00 00 00 00  00 00 00 00  00 00 00 12"), 20},
        {"ECHO", [&] { t.send_echo(kHost); }, hex("10 00 00 00  04 05 06 07"), 2048},
        {"RTV", [&] { t.send_rtv(kHost); }, hex("0e 00 00 00"), 4},
        {"RLS", [&] { t.send_rls(kHost); }, hex("0f 00 00 00  00 01 01 00"), 8},
        {"RPS", [&] { t.send_rps(kHost, 0x2100000000000099ull); },
         hex("56 00 00 02  21 00 00 00 00 00 00 99"), 12},
        {"RPS own", [&] { t.send_rps(kHost); }, hex("56 00 00 01  00 00 00 00 00 00 00 00"), 12},
        {"RPL", [&] { t.send_rpl(kHost, 6, 0x000102); },
         hex("57 00 00 00  00 00 00 06  00 00 01 02"), 12},
        {"RNID", [&] { t.send_rnid(kHost); }, hex("78 00 00 00  df 00 00 00"), 8},
        {"RNFT", [&] { t.send_rnft(kHost, 16, 1); }, hex("63 00 00 10  00 00 00 01"), 8},
        {"LIRR", [&] { t.send_lirr(kHost, 2); }, hex("7a 00 00 00  02 00 00 00"), 8},
        {"BEACON", [&] { t.send_beacon(kHost, 1, 5); },
         hex("81 00 00 00  01 00 00 00  00 00 00 05"), 12},
    };
    size_t before = n->unsolicited.size();
    for (const Case& k : cases) {
        size_t answers = t.answers().size();
        k.send();
        const Sequence& r = next(before);
        // One request adds one sequence, so the count is stepped instead of read again.
        ++before;
        EXPECT_EQ(r.s_id, kTarget) << k.name;
        EXPECT_EQ(r.payload.size(), k.length) << k.name;
        EXPECT_EQ(slice(r.payload, 0, k.payload.size()), k.payload) << k.name;
        // next() returns once the host has the request; the LS_ACC still has to travel back to the
        // target.
        settle();
        // ASSERT, since the lines below read the last answer and would otherwise look at the
        // previous case's.
        ASSERT_EQ(t.answers().size(), answers + 1) << k.name;
        EXPECT_EQ(t.answers().back().command, k.payload[0]) << k.name;
        EXPECT_EQ(t.answers().back().from, kHost) << k.name;
        EXPECT_EQ(t.answers().back().r_ctl, rctl::kElsReply) << k.name;
        EXPECT_EQ(t.answers().back().payload[0], 0x02) << k.name;
    }
}

TEST_F(UnsolicitedTest, InjectDeliversAHandMadeSequence) {
    Sequence s;
    s.r_ctl = rctl::kElsRequest;
    s.type = fctype::kEls;
    s.d_id = kHost;
    s.s_id = kFabricController;
    s.f_ctl = fctl::kRequest;
    s.ox_id = 0x4242;
    // An RSCN with page length 4 and total length 0x0c, 12 bytes: the command word, a port page
    // for 0x010100 and an area page for area 0x0200.
    s.payload = hex("61 04 00 0c  00 01 01 00  01 02 00 00");
    size_t before = n->unsolicited.size();
    ASSERT_TRUE(fabric.inject(s));
    EXPECT_EQ(next(before).payload, s.payload);
    // No port has this address, and inject() reports that by returning false.
    s.d_id = 0x0A0B0C;
    EXPECT_FALSE(fabric.inject(s));
}

}  // namespace
}  // namespace sim::fabric::testing
