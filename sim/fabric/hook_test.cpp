// The host port's sequence hooks: every sequence bound for the port and every one it sends
// passes the hook with its frame class and command, and may be rewritten or dropped there.
#include <algorithm>
#include <vector>

#include "sim/fabric/fabric_testing.h"

namespace sim::fabric::testing {
namespace {

constexpr PortId kHost = 0x010000;
constexpr PortId kTarget = 0x010100;

struct Seen {
    FrameInfo info;
    uint8_t r_ctl = 0;
    PortId s_id = 0;
};

class HookTest : public HostAndTargetTest {
  protected:
    std::vector<Seen> in, out;

    void SetUp() override {
        HostAndTargetTest::SetUp();
        if (HasFatalFailure())
            return;
        settle();
        n->port().set_inbound_hook([this](Sequence& s, const FrameInfo& i) {
            in.push_back({i, s.r_ctl, s.s_id});
            return HookVerdict::kDeliver;
        });
        n->port().set_outbound_hook([this](Sequence& s, const FrameInfo& i) {
            out.push_back({i, s.r_ctl, s.s_id});
            return HookVerdict::kDeliver;
        });
    }

    // The first frame of `c` seen in `v`, or null.
    static const Seen* find(const std::vector<Seen>& v, FrameClass c) {
        auto it = std::find_if(v.begin(), v.end(),
                               [c](const Seen& s) { return s.info.frame_class == c; });
        return it == v.end() ? nullptr : &*it;
    }
};

// Each class, its direction and the command it carries: the request's own for requests, the
// request's for the replies and the FCP frames of its exchange.
TEST_F(HookTest, EveryFrameIsClassifiedWithTheCommandOfItsExchange) {
    ASSERT_TRUE(n->plogi(kTarget));
    ASSERT_TRUE(n->prli(kTarget));
    ASSERT_TRUE(n->plogi(kDirectoryServer));
    // GID_FT for FCP (type 08).
    ASSERT_TRUE(n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08")));
    auto r = n->scsi(kTarget, 0, hex("12 00 00 00 60 00"), 96);
    ASSERT_TRUE(r.completed);
    auto w =
        n->scsi_retry_ua(kTarget, 0, hex("2a 00 00 00 00 00 00 00 01 00"), 0, Bytes(512, 0xA5));
    ASSERT_TRUE(w.completed);
    EXPECT_EQ(w.status, 0);

    struct Case {
        const std::vector<Seen>* list;
        FrameClass frame_class;
        bool to_host;
        bool reply;
        uint16_t command;
    };
    const Case cases[] = {
        {&out, FrameClass::kElsRequest, false, false, 0x03},  // PLOGI
        {&in, FrameClass::kElsReply, true, true, 0x03},       // its LS_ACC
        {&out, FrameClass::kCtRequest, false, false, 0x0171},
        {&in, FrameClass::kCtReply, true, true, 0x0171},
        {&out, FrameClass::kFcpCmnd, false, false, 0x12},  // INQUIRY first
        {&in, FrameClass::kFcpData, true, true, 0x12},
        {&in, FrameClass::kFcpRsp, true, true, 0x12},
        {&in, FrameClass::kFcpXferRdy, true, true, 0x2A},  // WRITE (10)
        {&out, FrameClass::kFcpData, false, false, 0x2A},
    };
    for (const Case& c : cases) {
        const Seen* s = find(*c.list, c.frame_class);
        ASSERT_NE(s, nullptr) << int(c.frame_class);
        EXPECT_EQ(s->info.to_host, c.to_host) << int(c.frame_class);
        EXPECT_EQ(s->info.reply, c.reply) << int(c.frame_class);
        EXPECT_EQ(s->info.command, c.command) << int(c.frame_class);
    }
    // The PRLI accept names PRLI, each write's FCP_RSP names WRITE.
    int prli_replies = 0, write_rsps = 0;
    for (const Seen& s : in) {
        prli_replies += s.info.frame_class == FrameClass::kElsReply && s.info.command == 0x20;
        write_rsps += s.info.frame_class == FrameClass::kFcpRsp && s.info.command == 0x2A;
    }
    EXPECT_EQ(prli_replies, 1);
    int write_cmnds = 0;
    for (const Seen& s : out)
        write_cmnds += s.info.frame_class == FrameClass::kFcpCmnd && s.info.command == 0x2A;
    EXPECT_GE(write_cmnds, 1);
    EXPECT_EQ(write_rsps, write_cmnds) << "one FCP_RSP per WRITE, a unit attention's included";
}

// Fabric-originated requests and the port's answers to them; AUTH_ELS; BLS; link control.
TEST_F(HookTest, UnsolicitedRequestsTheirAnswersBlsAuthAndLinkControl) {
    size_t before = n->unsolicited.size();
    fabric.send_els(kHost, 0x7A);
    ASSERT_TRUE(n->wait_unsolicited(before + 1));
    settle();
    const Seen* req = find(in, FrameClass::kElsRequest);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->info.command, 0x7A);
    EXPECT_FALSE(req->info.reply);
    const Seen* acc = find(out, FrameClass::kElsReply);
    ASSERT_NE(acc, nullptr) << "the scripted port's LS_ACC";
    EXPECT_EQ(acc->info.command, 0x7A);
    EXPECT_FALSE(acc->info.to_host);

    ASSERT_TRUE(fabric.abort_last_request(kHost));
    settle();
    const Seen* abts = find(in, FrameClass::kBls);
    ASSERT_NE(abts, nullptr);
    EXPECT_EQ(abts->info.command, 0x81);
    EXPECT_FALSE(abts->info.reply);

    fabric.send_els(kHost, 0x90);
    settle();
    const Seen* auth = find(in, FrameClass::kAuthEls);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->info.command, 0x90);
    const Seen* auth_acc = find(out, FrameClass::kAuthEls);
    ASSERT_NE(auth_acc, nullptr) << "the LS_ACC to AUTH_ELS is of the AUTH class";
    EXPECT_TRUE(auth_acc->info.reply);

    // A frame to an address nobody holds is answered with F_RJT.
    n->els(0x010F00, hex("03 00 00 00"), 2 * kMillisecond);
    const Seen* rjt = find(in, FrameClass::kLinkControl);
    ASSERT_NE(rjt, nullptr);
    EXPECT_EQ(rjt->r_ctl, rctl::kFRjt);
}

// A rewritten FCP_RSP reaches the receiver as rewritten; a rewritten FCP_CMND reaches the
// target as rewritten.
TEST_F(HookTest, RewritesInBothDirectionsReachTheirReceivers) {
    ASSERT_TRUE(n->plogi(kTarget));
    ASSERT_TRUE(n->prli(kTarget));
    n->scsi_retry_ua(kTarget, 0, hex("00 00 00 00 00 00"), 0);  // clears the power-on UA
    n->port().set_inbound_hook([](Sequence& s, const FrameInfo& i) {
        if (i.frame_class == FrameClass::kFcpRsp && s.payload.size() > 11)
            s.payload[11] = 0x08;  // BUSY
        return HookVerdict::kDeliver;
    });
    auto busy = n->scsi(kTarget, 0, hex("00 00 00 00 00 00"), 0);
    ASSERT_TRUE(busy.completed);
    EXPECT_EQ(busy.status, 0x08);

    n->port().set_inbound_hook(nullptr);
    n->port().set_outbound_hook([](Sequence& s, const FrameInfo& i) {
        if (i.frame_class == FrameClass::kFcpCmnd && s.payload.size() > 12)
            s.payload[12] = 0xFF;  // no such operation
        return HookVerdict::kDeliver;
    });
    auto bad = n->scsi(kTarget, 0, hex("00 00 00 00 00 00"), 0);
    ASSERT_TRUE(bad.completed);
    EXPECT_EQ(bad.status, 0x02);
    EXPECT_EQ(bad.sense_key(), 0x05);
    EXPECT_EQ(bad.asc(), 0x20);

    n->port().set_outbound_hook(nullptr);
    auto good = n->scsi(kTarget, 0, hex("00 00 00 00 00 00"), 0);
    ASSERT_TRUE(good.completed);
    EXPECT_EQ(good.status, 0x00) << "no hook: nothing rewritten";
}

// A dropped inbound frame never reaches the receiver (nor its count); a dropped outbound one
// never reaches the fabric (no tap sees it), though send() reports it sent.
TEST_F(HookTest, DroppedFramesReachNobody) {
    n->port().set_inbound_hook([](Sequence&, const FrameInfo& i) {
        return i.frame_class == FrameClass::kElsReply ? HookVerdict::kDrop : HookVerdict::kDeliver;
    });
    uint64_t received = n->port().counters().received;
    EXPECT_FALSE(n->els(kTarget, hex("52 00 00 00"), 2 * kMillisecond)) << "no reply arrives";
    settle();
    EXPECT_EQ(n->port().counters().received, received);
    EXPECT_EQ(t.counters().els_received, 1u) << "the request itself went through";

    n->port().set_inbound_hook(nullptr);
    int tapped = 0;
    fabric.add_tap([&](const Sequence& s) { tapped += s.s_id == kHost; });
    n->port().set_outbound_hook([](Sequence&, const FrameInfo&) { return HookVerdict::kDrop; });
    Sequence s;
    s.r_ctl = rctl::kElsRequest;
    s.type = fctype::kEls;
    s.d_id = kTarget;
    s.s_id = kHost;
    s.f_ctl = fctl::kRequest;
    s.ox_id = n->new_ox_id();
    s.payload = hex("03 00 00 00");
    EXPECT_TRUE(n->port().send(s));
    settle();
    EXPECT_EQ(tapped, 0);
    EXPECT_EQ(t.counters().els_received, 1u);
}

}  // namespace
}  // namespace sim::fabric::testing
