// crvcna answering the requests a remote port sends: an adapter logged in to a switch
// (the test drives the bridge's one-second ticks until DiscoveryId 0's object has settled), then
// a target on the same switch, unknown to the name server, sends PLOGI, PRLI, ADISC, ECHO, RTV,
// RLS, RNFT, ABTS, RNID, PDISC and LOGO to the port. Each answer is what the target receives on the
// wire.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "tests/crvcna_scenario.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kTargetWwpn = 0x2100000000000777ull;
constexpr uint64_t kTargetWwnn = 0x2000000000000777ull;
const Bytes kOwnWwpn = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
const Bytes kOwnWwnn = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};

Bytes Slice(const Bytes& b, size_t offset, size_t length) {
    if (offset >= b.size())
        return {};
    return Bytes(b.begin() + offset, b.begin() + std::min(b.size(), offset + length));
}

class CrvcnaFcElsResponder : public crv::testing::CrvcnaScenario {
  protected:
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
    }

    // The adapter started with its cable pulled, plugged in, and the ticks run until
    // DiscoveryId 0's object has logged in to the name server and settled.
    void BringUp(sim::corvane::Dhi4Config config = {}) {
        SetParameters("EnableFDMI=0");
        AddAdapter(config);
        Settle();
    }
    void BringUp(const crv::testing::AdapterCase& c) {
        if (!c.dhi23) {
            BringUp();
            return;
        }
        AddAdapter(c);
        SetParameters("EnableFDMI=0");
        Settle();
    }
    void Settle() {
        SetCable(false);
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        SetCable(true);
        host.run_for(500 * sim::kMillisecond);
        for (int i = 0; i < 4; ++i)
            Tick();
        FcDiscoveryObject* d = FcPortFirstDiscovery(base());
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
        ownId_ = a_->portObject->baseObject->f.myId & 0xFFFFFF;
    }
    void Tick() {
        ULONG tick = a_->tickCount;
        ASSERT_TRUE(
            host.run_until([&] { return a_->tickCount != tick; }, host.now() + 2 * sim::kSecond));
        host.run_for(900 * sim::kMillisecond);
    }
    BaseDiscoveryObject* base() { return a_->portObject->baseObject->f.baseDiscovery; }

    // A target that does not register with the name server, so that discovery leaves it alone.
    sim::fabric::Target& AddTarget() {
        sim::fabric::TargetConfig config;
        config.name = "tgt";
        config.wwpn = kTargetWwpn;
        config.wwnn = kTargetWwnn;
        config.register_with_name_server = false;
        sim::fabric::Target& t = fabric_->add_target(config);
        fabric_->attach(t, *switch_);
        host.run_for(200 * sim::kMillisecond);
        return t;
    }
    // Sends one request and runs the host until the target has its answer.
    const sim::fabric::Target::Answer* Ask(sim::fabric::Target& t,
                                           const std::function<void()>& send) {
        size_t before = t.answers().size();
        send();
        host.run_until([&] { return t.answers().size() > before; }, host.now() + 3 * sim::kSecond);
        return t.answers().size() > before ? &t.answers().back() : nullptr;
    }

    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
    ULONG ownId_ = 0;
};

// The same requests on every family: the DHI-2/3 adapter hands them over in receive buffers
// posted on its ELS ring (DHI-2 mode) or in its receive-buffer queue (DHI-3 mode). ECHO and
// RLS are served on DHI-4 only: a DHI-2/3 port answers both with LS_RJT (command not
// supported); the ABTS answer is a DHI-4 port's.
class CrvcnaFcElsResponderOn : public CrvcnaFcElsResponder,
                               public ::testing::WithParamInterface<crv::testing::AdapterCase> {};

const Bytes kNotSupported = {0x01, 0, 0, 0, 0, 0x0B, 0, 0};

TEST_P(CrvcnaFcElsResponderOn, ATargetsRequestsGetTheirAnswers) {
    const crv::testing::AdapterCase& c = GetParam();
    BringUp(c);
    if (HasFatalFailure())
        return;
    sim::fabric::Target& t = AddTarget();

    // PLOGI: registered, then accepted with our service parameters (names in bytes 20-35).
    const sim::fabric::Target::Answer* a = Ask(t, [&] { t.send_plogi(ownId_); });
    ASSERT_NE(a, nullptr) << "PLOGI unanswered";
    EXPECT_EQ(a->command, 0x03);
    ASSERT_EQ(a->payload.size(), 116u);
    EXPECT_EQ(Slice(a->payload, 0, 4), (Bytes{0x02, 0, 0, 0}));
    EXPECT_EQ(Slice(a->payload, 20, 8), kOwnWwpn);
    EXPECT_EQ(Slice(a->payload, 28, 8), kOwnWwnn);
    EXPECT_EQ(a->payload[9] & 0x20, 0);   // no security bit
    EXPECT_EQ(a->payload[10] & 0xF0, 0);  // BB_SC_N 0
    EXPECT_EQ(a->payload[8] & 0x20, 0);   // no valid vendor version level
    EXPECT_EQ(Slice(a->payload, 100, 4), Bytes(4, 0));
    EXPECT_EQ(Slice(a->payload, 108, 4), Bytes(4, 0));
    EXPECT_TRUE(t.logged_in(ownId_));
    FcNodeObject* node = FcPortFindNode(FcPortFirstDiscovery(base()), t.port_id());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->PortLogin, 1);

    // PRLI from an FCP target: image pair established, we answer as an initiator.
    a = Ask(t, [&] { t.send_prli(ownId_); });
    ASSERT_NE(a, nullptr) << "PRLI unanswered";
    EXPECT_EQ(a->payload, (Bytes{0x02, 0x10, 0x00, 0x14, 0x08, 0x00, 0x21, 0x00, 0, 0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0, 0x22}));
    EXPECT_EQ(node->ProcessLogin, 1);

    // ADISC with the names it logged in with: our names and address.
    a = Ask(t, [&] { t.send_adisc(ownId_); });
    ASSERT_NE(a, nullptr) << "ADISC unanswered";
    Bytes adisc = {0x02, 0, 0, 0, 0, 0, 0, 0};
    adisc.insert(adisc.end(), kOwnWwpn.begin(), kOwnWwpn.end());
    adisc.insert(adisc.end(), kOwnWwnn.begin(), kOwnWwnn.end());
    adisc.insert(adisc.end(), {0, UCHAR(ownId_ >> 16), UCHAR(ownId_ >> 8), UCHAR(ownId_)});
    EXPECT_EQ(a->payload, adisc);

    // ECHO of 2,048 bytes comes back as it was sent, LS_ACC in its first byte.
    a = Ask(t, [&] { t.send_echo(ownId_, 2048); });
    ASSERT_NE(a, nullptr) << "ECHO unanswered";
    if (c.dhi23) {
        EXPECT_EQ(a->payload, kNotSupported);
    } else {
        ASSERT_EQ(a->payload.size(), 2048u);
        EXPECT_EQ(a->payload[0], 0x02);
        bool same = true;
        for (size_t i = 4; i < a->payload.size(); ++i)
            same = same && a->payload[i] == uint8_t(i);
        EXPECT_TRUE(same);
    }

    // RTV: the switch's time-outs in milliseconds. RLS: the adapter's six link error counters.
    a = Ask(t, [&] { t.send_rtv(ownId_); });
    ASSERT_NE(a, nullptr) << "RTV unanswered";
    EXPECT_EQ(a->payload, (Bytes{0x02, 0, 0, 0, 0, 0, 0x27, 0x10, 0, 0, 0x07, 0xD0, 0, 0, 0, 0}));
    if (c.dhi23)
        model23_->set_link_errors({1, 2, 3, 4, 5, 0x01020304});
    else
        model_->set_link_errors({1, 2, 3, 4, 5, 0x01020304}, 0, 0);
    a = Ask(t, [&] { t.send_rls(ownId_); });
    ASSERT_NE(a, nullptr) << "RLS unanswered";
    if (c.dhi23)
        EXPECT_EQ(a->payload, kNotSupported);
    else
        EXPECT_EQ(a->payload, (Bytes{0x02, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,    2,    0,    0,
                                     0,    3, 0, 0, 0, 4, 0, 0, 0, 5, 0x01, 0x02, 0x03, 0x04}));
    // RNFT with room for both FC-4 types lists FCP and NVMe.
    a = Ask(t, [&] { t.send_rnft(ownId_, 16, 0); });
    ASSERT_NE(a, nullptr) << "RNFT unanswered";
    EXPECT_EQ(a->payload,
              (Bytes{0x02, 0, 0, 0, 0, 0x02, 0, 0, 0x08, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0}));

    // RNID: the topology-discovery identification of this port.
    a = Ask(t, [&] { t.send_rnid(ownId_); });
    ASSERT_NE(a, nullptr) << "RNID unanswered";
    // Every other byte is 0: the port and address values nothing has set included.
    Bytes rnid = {0x02, 0, 0, 0, 0xDF, 0x10, 0, 0x34};
    rnid.insert(rnid.end(), kOwnWwpn.begin(), kOwnWwpn.end());
    rnid.insert(rnid.end(), kOwnWwnn.begin(), kOwnWwnn.end());
    rnid.insert(rnid.end(), kOwnWwpn.begin(), kOwnWwpn.end());
    rnid.resize(76, 0);
    rnid[43] = 0x0A;
    rnid[51] = 0x01;
    EXPECT_EQ(a->payload, rnid);

    // PDISC from the logged-in target: our service parameters. LOGO: the bare ACC word; the
    // login is unregistered and, the target being an ordinary N_Port, logged in again by PLOGI.
    a = Ask(t, [&] { t.send_pdisc(ownId_); });
    ASSERT_NE(a, nullptr) << "PDISC unanswered";
    ASSERT_EQ(a->payload.size(), 116u);
    EXPECT_EQ(Slice(a->payload, 0, 4), (Bytes{0x02, 0, 0, 0}));
    EXPECT_EQ(Slice(a->payload, 20, 8), kOwnWwpn);
    a = Ask(t, [&] { t.send_logo(ownId_); });
    ASSERT_NE(a, nullptr) << "LOGO unanswered";
    EXPECT_EQ(a->payload, (Bytes{0x02, 0, 0, 0}));
    host.run_until([&] { return t.logged_in(ownId_); }, host.now() + 3 * sim::kSecond);
    EXPECT_TRUE(t.logged_in(ownId_)) << "no PLOGI after the LOGO";
    host.run_for(500 * sim::kMillisecond);
    EXPECT_EQ(node->PortLogin, 1);

    if (c.dhi23)
        return;
    // ABTS for an exchange no node holds: BA_ACC with the exchange's OX_ID and RX_ID and the
    // whole SEQ_CNT range. The ABTS borrows a receive buffer posted on the ELS ring (ring 1)
    // and its answer gives one back.
    auto posted = [&] {
        PLIST_ENTRY head = &Dhi4AbGetRing(a_->portObject->rings[1])->pendingReceives;
        size_t n = 0;
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink)
            ++n;
        return n;
    };
    const size_t postedBefore = posted();
    a = Ask(t, [&] { t.send_abts(ownId_, 0x4321, 0xFFFF); });
    ASSERT_NE(a, nullptr) << "ABTS unanswered";
    EXPECT_EQ(a->r_ctl, 0x84);
    EXPECT_EQ(a->from, ownId_);
    EXPECT_EQ(a->payload, (Bytes{0, 0, 0, 0, 0x43, 0x21, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF}));
    host.run_for(100 * sim::kMillisecond);
    EXPECT_EQ(posted(), postedBefore);
}

const crv::testing::AdapterCase kResponderAdapters[] = {
    crv::testing::kDhi4Adapter,
    {"Dhi2Line", true, "DhiMode=2", 0, false},
    {"Dhi3Messages", true, "DhiMode=3", 8, true},
};

INSTANTIATE_TEST_SUITE_P(Adapters, CrvcnaFcElsResponderOn, ::testing::ValuesIn(kResponderAdapters),
                         [](const ::testing::TestParamInfo<crv::testing::AdapterCase>& info) {
                             return std::string(info.param.name);
                         });

// BEACON on a DHI-4 port: the adapter's beacon is set through SET_BEACON and the ACC echoes
// request bytes 4 to 11 behind the ACC word.
TEST_F(CrvcnaFcElsResponder, BeaconSetsTheAdaptersBeaconAndIsAccepted) {
    BringUp();
    if (HasFatalFailure())
        return;
    sim::fabric::Target& t = AddTarget();
    const struct {
        uint8_t operation;
        bool on;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.operation));
        const sim::fabric::Target::Answer* a = Ask(t, [&] { t.send_beacon(ownId_, c.operation); });
        ASSERT_NE(a, nullptr) << "BEACON unanswered";
        ASSERT_EQ(a->payload.size(), 12u);
        EXPECT_EQ(Slice(a->payload, 0, 5), (Bytes{0x02, 0, 0, 0, c.operation}));
        EXPECT_EQ(Slice(a->payload, 10, 2), (Bytes{0, 0}));  // duration
        EXPECT_EQ(model_->state().beacon_on, c.on);
    }
}

// RDP from the F_Port: the port answers the fabric with an ACC carrying every descriptor the
// adapter can fill (the switch is a fabric): the request's command word, the port's names, the
// link error counters as the adapter counts them and, when it reports FEC, the FEC counters;
// with FEC the accept is the full 340 bytes.
TEST_F(CrvcnaFcElsResponder, TheFabricsRdpGetsItsAcceptWithAndWithoutFec) {
    std::vector<sim::fabric::Sequence> replies;
    fabric_->add_tap([&](const sim::fabric::Sequence& s) {
        if (s.s_id == ownId_ && s.d_id == 0xFFFFFE && s.r_ctl == 0x23)
            replies.push_back(s);
    });
    for (bool fec : {false, true}) {
        SCOPED_TRACE(fec);
        sim::corvane::Dhi4Config config;
        config.fec = fec;
        BringUp(config);
        if (HasFatalFailure())
            return;
        model_->set_link_errors({11, 12, 13, 14, 15, 16}, 77, 3);
        replies.clear();
        fabric_->send_rdp(ownId_);
        // The pages are read by the port timer.
        for (int i = 0; i < 3 && replies.empty(); ++i)
            Tick();
        ASSERT_EQ(replies.size(), 1u) << "RDP unanswered";
        const Bytes& p = replies[0].payload;
        size_t length = fec ? 340 : 324;
        ASSERT_EQ(p.size(), length);
        EXPECT_EQ(Slice(p, 0, 8),
                  (Bytes{0x02, 0, 0, 0, 0, 0, UCHAR((length - 8) >> 8), UCHAR(length - 8)}));
        EXPECT_EQ(Slice(p, 8, 12), (Bytes{0, 0, 0, 1, 0, 0, 0, 4, 0x18, 0, 0, 0}));
        // Request information (12), SFP (20), port speed (12), then the link errors (36): the
        // six counters and the port type word.
        size_t errors = 8 + 12 + 20 + 12;
        EXPECT_EQ(Slice(p, errors, 8), (Bytes{0, 1, 0, 2, 0, 0, 0, 28}));
        EXPECT_EQ(Slice(p, errors + 8, 28),
                  (Bytes{0, 0,  0, 11, 0, 0,  0, 12, 0, 0,  0,    13, 0, 0,
                         0, 14, 0, 0,  0, 15, 0, 0,  0, 16, 0x40, 0,  0, 0}));
        size_t names = errors + 36;
        EXPECT_EQ(Slice(p, names, 8), (Bytes{0, 1, 0, 3, 0, 0, 0, 16}));
        EXPECT_EQ(Slice(p, names + 8, 8), kOwnWwnn);
        EXPECT_EQ(Slice(p, names + 16, 8), kOwnWwpn);
        // The attached port's names, then FEC or the buffer credit.
        size_t next = names + 48;
        if (fec)
            EXPECT_EQ(Slice(p, next, 16), (Bytes{0, 1, 0, 5, 0, 0, 0, 8, 0, 0, 0, 77, 0, 0, 0, 3}));
        else
            EXPECT_EQ(Slice(p, next, 4), (Bytes{0, 1, 0, 6}));
        adapter_->stop();
        adapter_ = nullptr;
        model_->attach_port(nullptr);
        model_.reset();
    }
}

}  // namespace
