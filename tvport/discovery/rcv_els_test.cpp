// Received link services on a started adapter, end to end through the Tavrin model and the
// switch: the fabric sends RDP, RLIR, an unknown ELS and ABTS to the port and the test reads
// the answers the port's firmware puts on the wire (payloads written from the LS_ACC layout).
#include "tvport/discovery/rcv_els.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host/pool.h"
#include "tvport/core/io.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/core/uncached.h"
#include "tvport/discovery/fcsp.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::fabric::Sequence;

uint32_t Be32(const Bytes& p, size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}
uint16_t Be16(const Bytes& p, size_t at) {
    return uint16_t(p[at] << 8 | p[at + 1]);
}

class RcvElsTest : public tv::testing::IoTest {
  protected:
    void SetUp() override { Start(Config()); }
    virtual sim::tavrin::TavrinConfig Config() { return tv::testing::ConfigFor(0x2532); }
    void Start(sim::tavrin::TavrinConfig config) {
        before_start_ = [this] {
            fabric_->add_tap([this](const Sequence& s) { seen_.push_back(s); });
        };
        ASSERT_NE(Boot(std::move(config)), nullptr);
        ShareTracing();
        port_id_ = fabric_->find_host_port("hba0")->port_id();
        ASSERT_NE(port_id_, 0u);
        ASSERT_TRUE(RunUntilDiscoveryQuiet(a_));  // start-up's own traffic settles
        seen_.clear();
    }
    // An ELS request from `from` to the port with `payload`.
    void Send(uint32_t from, Bytes payload, uint16_t ox_id) {
        Sequence s;
        s.r_ctl = 0x22;  // unsolicited control
        s.type = 0x01;   // extended link services
        s.d_id = port_id_;
        s.s_id = from;
        s.f_ctl = 0x290000;  // first and last sequence, sequence initiative
        s.ox_id = ox_id;
        s.rx_id = 0xFFFF;
        s.payload = std::move(payload);
        ASSERT_TRUE(fabric_->inject(s));
    }
    // ELS replies the port sent for exchange `ox_id`.
    std::vector<Sequence> Replies(uint16_t ox_id) {
        std::vector<Sequence> out;
        for (const auto& s : seen_)
            if (s.s_id == port_id_ && s.is_els_reply() && s.ox_id == ox_id)
                out.push_back(s);
        return out;
    }
    std::vector<Sequence> seen_;
    uint32_t port_id_ = 0;
};

Bytes Rdp(uint32_t port, size_t extra = 0) {
    Bytes p(20 + extra, 0);
    p[0] = 0x18;
    p[7] = uint8_t(12 + extra);
    p[11] = 0x03;  // N_Port_ID descriptor
    p[15] = 4;
    p[17] = uint8_t(port >> 16);
    p[18] = uint8_t(port >> 8);
    p[19] = uint8_t(port);
    return p;
}

TEST_F(RcvElsTest, UnknownElsIsRefusedWithAFourByteLsRjt) {
    Send(0xFFFFFE, {0x77, 0, 0, 0, 1, 2, 3, 4}, 0x1234);
    host.run_for(100 * sim::kMillisecond);
    const auto r = Replies(0x1234);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, (Bytes{0x01, 0, 0, 0}));
}

// The RDP answer waits for the timer's tick; the fabric port is logged in, so a 25xx-class
// adapter answers with the full payload.
TEST_F(RcvElsTest, RdpIsAnsweredAtTheNextTickWithTheDiagnosticPayload) {
    Send(0xFFFFFE, Rdp(port_id_), 0x2001);
    host.run_for(50 * sim::kMillisecond);
    EXPECT_TRUE(Replies(0x2001).empty()) << "no answer before the tick";
    host.run_for(1500 * sim::kMillisecond);
    const auto r = Replies(0x2001);
    ASSERT_EQ(r.size(), 1u);
    const Bytes& p = r[0].payload;
    ASSERT_EQ(p.size(), 324u);
    EXPECT_EQ(Be32(p, 0), 0x02000000u);
    EXPECT_EQ(Be32(p, 4), 316u);
    // Descriptor tags and lengths, at the offsets of the LS_ACC layout.
    const struct {
        size_t at;
        uint32_t tag, length;
    } descriptors[] = {
        {8, 0x00000001, 4},    {20, 0x00010000, 12},  {40, 0x00010001, 4},   {52, 0x00010002, 28},
        {88, 0x00010003, 16},  {112, 0x00010003, 16}, {136, 0x00010006, 12}, {156, 0x00010007, 12},
        {176, 0x00010007, 12}, {196, 0x00010007, 12}, {216, 0x00010007, 12}, {236, 0x00010007, 12},
        {256, 0x00010008, 60},
    };
    for (const auto& d : descriptors) {
        EXPECT_EQ(Be32(p, d.at), d.tag) << "at " << d.at;
        EXPECT_EQ(Be32(p, d.at + 4), d.length) << "at " << d.at;
    }
    EXPECT_EQ(Be32(p, 16), 0x18000000u) << "the request's first word";
    EXPECT_EQ(p[84], 0x40) << "link statistics read";
    EXPECT_EQ(Bytes(p.begin() + 96, p.begin() + 104), Bytes(a_->NodeName, a_->NodeName + 8));
    EXPECT_EQ(Bytes(p.begin() + 104, p.begin() + 112), Bytes(a_->PortName, a_->PortName + 8));
    // Element types 1..5 in the flag words' top nibble.
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(Be32(p, 156 + 20 * i + 16) >> 28, i + 1) << "element " << i;
    EXPECT_NE(Be16(p, 38) & 0x0010, 0) << "SFP flags";
    EXPECT_EQ(Be16(p, 48), 0x6800) << "a 25xx-class port offers 2, 4 and 8 Gb/s";
}

TEST_F(RcvElsTest, OnlyTheLatestRdpOfATickIsAnsweredAndTheOlderTerminated) {
    Send(0xFFFFFE, Rdp(port_id_), 0x3001);
    Send(0xFFFFFE, Rdp(port_id_), 0x3002);
    host.run_for(1500 * sim::kMillisecond);
    EXPECT_TRUE(Replies(0x3001).empty());
    ASSERT_EQ(Replies(0x3002).size(), 1u);
    EXPECT_EQ(Replies(0x3002)[0].payload[0], 0x02);
    EXPECT_EQ(CountLines("TvTerminateExchange: RcvExAddr"), 1u);
    EXPECT_FALSE(HasLine("TvTerminateExchange: mbx IOCB failed"));
}

TEST_F(RcvElsTest, RdpLongerThanOneEntryIsRefused) {
    // 24 + 21 bytes: one byte past the first entry, so it comes with a continuation.
    Send(0xFFFFFE, Rdp(port_id_, 1), 0x4001);
    host.run_for(1500 * sim::kMillisecond);
    const auto r = Replies(0x4001);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, (Bytes{0x01, 0, 0, 0}));
}

TEST_F(RcvElsTest, RlirIsStoredRoundRobinAndTheNinthReusesTheOldest) {
    a_->EventRegistration = 1;
    a_->AsyncEventWrite = a_->AsyncEventRead = 0;
    for (int n = 0; n < 9; n++) {
        fabric_->send_rlir(port_id_, 0, uint8_t(n + 1));
        host.run_for(50 * sim::kMillisecond);
    }
    size_t accepted = 0;
    for (const auto& s : seen_)
        if (s.s_id == port_id_ && s.is_els_reply() && s.payload == Bytes{0x02, 0, 0, 0})
            accepted++;
    EXPECT_EQ(accepted, 9u);
    // Each buffer holds the frame as stored (header first, words reversed): the payload's
    // incident code (payload byte 9) is at frame byte 24 + 9, stored at 24 + 10.
    for (int i = 0; i < 8; i++) {
        // The first goes after buffer 0 (the last filled at the start); the ninth reuses 1.
        const uint8_t code = i == 1 ? 9 : i == 0 ? 8 : uint8_t(i);
        EXPECT_EQ(a_->RlirBuffer[i][24 + 10], code) << "buffer " << i;
    }
    // The header as received, its first word (R_CTL 22, D_ID) reversed: the port's AL_PA 00
    // leads, and the buffer holding it is in use all the same (the ninth went to buffer 1).
    ASSERT_EQ(port_id_ & 0xFF, 0u) << "the switch gives an N_Port AL_PA 00";
    for (int i = 0; i < 8; i++) {
        const uint8_t* b = a_->RlirBuffer[i];
        EXPECT_EQ(Bytes(b, b + 4),
                  (Bytes{uint8_t(port_id_), uint8_t(port_id_ >> 8), uint8_t(port_id_ >> 16), 0x22}))
            << "buffer " << i;
    }
    ASSERT_EQ(a_->AsyncEventWrite, 9);
    for (int n = 0; n < 9; n++) {
        const uint8_t* r = a_->AsyncEvents[n];
        EXPECT_EQ(r[0] | r[1] << 8, 0x8200) << n;
        const uint32_t index = r[8] | r[9] << 8 | r[10] << 16 | uint32_t(r[11]) << 24;
        EXPECT_EQ(index, n < 8 ? uint32_t((n + 1) % 8) : 0x80000001u) << n;
    }
}

// An ABTS for an RDP held until the tick: the exchange ends and the BA_ACC, sent as the
// driver's entry builds it, echoes the IDs and CS_CTL, comes from the port to the sender, and
// carries F_CTL 0x19 (last and end sequence, sequence initiative) with the exchange-context bit
// the inverse of the ABTS's: the originator's ABTS gets 0x99.
TEST_F(RcvElsTest, AbtsOfAPassedUpExchangeGetsBaAcc) {
    Send(0xFFFFFE, Rdp(port_id_), 0x5001);
    host.run_for(20 * sim::kMillisecond);
    Sequence abts;
    abts.r_ctl = 0x81;
    abts.type = 0;
    abts.d_id = port_id_;
    abts.s_id = 0xFFFFFE;
    abts.cs_ctl = 0x60;
    abts.f_ctl = 0x090000;
    abts.ox_id = 0x5001;
    abts.rx_id = 0xFFFF;
    ASSERT_TRUE(fabric_->inject(abts));
    host.run_for(100 * sim::kMillisecond);
    const Sequence* acc = nullptr;
    for (const auto& s : seen_)
        if (s.s_id == port_id_ && s.r_ctl == 0x84)
            acc = &s;
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->d_id, 0xFFFFFEu);
    EXPECT_EQ(acc->type, 0);
    EXPECT_EQ(acc->cs_ctl, 0x60);
    EXPECT_EQ(acc->f_ctl, 0x990000u);
    EXPECT_EQ(acc->ox_id, 0x5001);
    EXPECT_EQ(acc->rx_id, 0xFFFF);
    ASSERT_GE(acc->payload.size(), 12u);
    EXPECT_EQ(Be16(acc->payload, 4), 0x5001);
    EXPECT_EQ(Be16(acc->payload, 6), 0xFFFF);
    EXPECT_EQ(Be16(acc->payload, 10), 0xFFFF) << "high SEQ_CNT";
    EXPECT_TRUE(HasLine("TvSendAbtsResponse: ABTS response sent"));
    EXPECT_TRUE(model_->state().protocol_errors.empty());

    // The responder's ABTS (bit 23 set) is answered with the bit clear: F_CTL bits 16-23 0x19 in
    // the entry queued on the base ring.
    UCHAR received[64] = {0x54, 1};
    received[20] = uint8_t(port_id_);
    received[21] = uint8_t(port_id_ >> 8);
    received[22] = uint8_t(port_id_ >> 16);
    received[23] = 0x81;
    received[24] = 0x03;  // S_ID 010203
    received[25] = 0x02;
    received[26] = 0x01;
    received[27] = 0x40;  // CS_CTL
    received[30] = 0x89;
    received[38] = 0x02;  // OX_ID 5002
    received[39] = 0x50;
    TvQueueDescriptor* q0 = TvGetQueueDescriptor(a_, 0);
    AsDriver(sim::kDispatchLevel, [&] { TvSendAbtsResponse(a_, received); });
    const USHORT last = USHORT((q0->RequestIn + a_->RequestRingDepth - 1) % a_->RequestRingDepth);
    const UCHAR* e = q0->RequestRing + size_t(last) * 64;
    EXPECT_EQ(e[0], 0x55);
    EXPECT_EQ(e[20] | e[21] << 8 | e[22] << 16, 0x010203) << "D_ID = the ABTS's S_ID";
    EXPECT_EQ(e[23], 0x84);
    EXPECT_EQ(e[27], 0x40);
    EXPECT_EQ(e[28] | e[29] << 8, 0);
    EXPECT_EQ(e[30], 0x19);
    host.run_for(20 * sim::kMillisecond);  // the firmware refuses it: no such exchange
}

// The payload size by class and login state: 136 bytes to a requester the port has no login
// with on a 25xx part, 324 always on the 2031 class.
struct SizeCase {
    uint16_t device;
    size_t bytes;
};
class RdpSizeTest : public RcvElsTest, public ::testing::WithParamInterface<SizeCase> {
  protected:
    sim::tavrin::TavrinConfig Config() override {
        return tv::testing::ConfigFor(GetParam().device);
    }
};

TEST_P(RdpSizeTest, RdpToAPortNotLoggedIn) {
    Send(0x010200, Rdp(port_id_), 0x6001);  // a port the adapter never logged in to
    host.run_for(1500 * sim::kMillisecond);
    const auto r = Replies(0x6001);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].payload.size(), GetParam().bytes);
    EXPECT_EQ(Be32(r[0].payload, 4), GetParam().bytes - 8);
    EXPECT_EQ(Be32(r[0].payload, 112), 0x00010003u) << "the attached port is still named";
}

INSTANTIATE_TEST_SUITE_P(Classes, RdpSizeTest,
                         ::testing::Values(SizeCase{0x2532, 136}, SizeCase{0x2031, 324}),
                         [](const ::testing::TestParamInfo<SizeCase>& i) {
                             return "Device" + std::to_string(i.param.device);
                         });

// An RDP from a port the firmware holds a login with is answered in full (324 bytes) on a 25xx
// part: after PLOGI and PRLI (login state 6), and after the port's PRLO left only the PLOGI
// (state 4).
TEST_F(RcvElsTest, RdpFromALoggedInPortGetsTheFullPayload) {
    sim::fabric::Target& disk = AddTarget(1, {sim::fabric::LunConfig{}});
    model_->hold_login(0x81, disk.port_id());
    // The firmware's login with the port (the first that names it, as the PRLO finds it).
    auto state = [&] {
        for (const auto& [key, port] : model_->state().ports)
            if (port.port_id == disk.port_id())
                return int(port.login_state);
        return 0;
    };
    ASSERT_TRUE(host.run_until([&] { return state() == 6; }, host.now() + sim::kSecond));
    for (bool prlo : {false, true}) {
        SCOPED_TRACE(prlo ? "PLOGI only (state 4)" : "PLOGI and PRLI (state 6)");
        if (prlo) {
            Bytes page(20, 0);
            page[0] = 0x21;  // PRLO
            page[1] = 0x10;  // page length
            page[3] = 20;    // payload length
            page[4] = 0x08;  // FCP
            Send(disk.port_id(), page, 0x6101);
            ASSERT_TRUE(host.run_until([&] { return state() == 4; }, host.now() + sim::kSecond));
        }
        const uint16_t ox_id = prlo ? 0x6103 : 0x6102;
        Send(disk.port_id(), Rdp(port_id_), ox_id);
        host.run_for(1500 * sim::kMillisecond);
        const auto r = Replies(ox_id);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].payload.size(), 324u);
        EXPECT_EQ(Be32(r[0].payload, 4), 316u);
    }
}

class RdpNoSfpTest : public RcvElsTest {
  protected:
    sim::tavrin::TavrinConfig Config() override {
        auto config = tv::testing::ConfigFor(0x2532);
        config.sfp_present = false;
        return config;
    }
};

TEST_F(RdpNoSfpTest, SfpFieldsAreZero) {
    Send(0xFFFFFE, Rdp(port_id_), 0x7001);
    host.run_for(1500 * sim::kMillisecond);
    const auto r = Replies(0x7001);
    ASSERT_EQ(r.size(), 1u);
    const Bytes& p = r[0].payload;
    ASSERT_EQ(p.size(), 324u);
    EXPECT_EQ(Be32(p, 20), 0x00010000u);
    EXPECT_EQ(Bytes(p.begin() + 28, p.begin() + 38), Bytes(10, 0)) << "diagnostics";
    EXPECT_EQ(Be16(p, 38), 0x0010) << "flags: only the always-set bit";
    for (int i = 0; i < 5; i++) {
        const size_t at = 156 + 20 * i;
        EXPECT_EQ(Be32(p, at), 0x00010007u);
        EXPECT_EQ(Bytes(p.begin() + at + 8, p.begin() + at + 16), Bytes(8, 0)) << i;
        EXPECT_EQ(Be32(p, at + 16), uint32_t(i + 1) << 28) << "type only, no alarm " << i;
    }
    EXPECT_EQ(Bytes(p.begin() + 264, p.begin() + 324), Bytes(60, 0)) << "product data";
    EXPECT_TRUE(HasLine("TvSendRDPElsResponse: SFP not present"));
}

// 130 RDPs before a tick: the table holds 129; the 130th is refused at once, the latest
// recorded one is answered and the 128 before it are terminated.
TEST_F(RcvElsTest, ARdpBeyondTheExchangeTableIsRefusedAtOnce) {
    for (uint16_t n = 0; n < 130; n++)
        Send(0xFFFFFE, Rdp(port_id_), uint16_t(0x8000 + n));
    host.run_for(100 * sim::kMillisecond);
    ASSERT_EQ(Replies(0x8000 + 129).size(), 1u);
    EXPECT_EQ(Replies(0x8000 + 129)[0].payload, (Bytes{0x01, 0, 0, 0}));
    host.run_for(1500 * sim::kMillisecond);
    ASSERT_EQ(Replies(0x8000 + 128).size(), 1u);
    EXPECT_EQ(Replies(0x8000 + 128)[0].payload.size(), 324u);
    for (uint16_t n = 0; n < 128; n++)
        EXPECT_TRUE(Replies(uint16_t(0x8000 + n)).empty()) << n;
    EXPECT_EQ(CountLines("TvTerminateExchange: RcvExAddr"), 128u);
    EXPECT_FALSE(HasLine("TvTerminateExchange: mbx IOCB failed"));
}

// A received EVFP is answered by START_EVFP_RESPONSE only: one reply on its exchange.
TEST_F(RcvElsTest, ReceivedEvfpIsAnsweredOnce) {
    fabric_->send_evfp(port_id_);
    host.run_for(200 * sim::kMillisecond);
    size_t replies = 0;
    for (const auto& s : seen_)
        if (s.s_id == port_id_ && s.is_els_reply())
            replies++;
    EXPECT_EQ(replies, 1u);
}

// An RLIR longer than the 252 bytes a buffer keeps: the frame is cut there, the seconds counter
// follows it, and the answer is still LS_ACC.
TEST_F(RcvElsTest, OversizedRlirIsCutAtTheBuffer) {
    Bytes payload(300);
    for (size_t k = 0; k < payload.size(); k++)
        payload[k] = uint8_t(k * 3 + 1);
    payload[0] = 0x79;
    const uint16_t before = a_->RlirLast;
    Send(0xFFFFFE, payload, 0x9001);
    host.run_for(50 * sim::kMillisecond);
    const auto r = Replies(0x9001);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, (Bytes{0x02, 0, 0, 0}));
    const uint8_t* b = a_->RlirBuffer[(before + 1) % 8];
    // Stored as the firmware stores frames: each 4-byte group reversed, the header first.
    for (size_t j = 24; j < 252; j++) {
        const size_t wire = j / 4 * 4 + 3 - j % 4;
        EXPECT_EQ(b[j], payload[wire - 24]) << "byte " << j;
    }
    const uint32_t seconds = b[252] | b[253] << 8 | b[254] << 16 | uint32_t(b[255]) << 24;
    EXPECT_EQ(seconds, a_->TimerTicks);
}

// The EVFP query of the timer: with VSAN enabled and the parameters needed, GET_ID; a port
// with a virtual fabric identifier keeps VSAN on, takes the identifier and asks for the VSAN
// parameters (an EVFP entry, operation 0x10); one without has VSAN turned off and 0x800 set.
struct VfCase {
    const char* name;
    uint16_t vf_id;
};
class EvfpQueryTest : public RcvElsTest, public ::testing::WithParamInterface<VfCase> {
  protected:
    sim::tavrin::TavrinConfig Config() override {
        auto config = tv::testing::ConfigFor(0x2532);
        config.port_vf_id = GetParam().vf_id;
        return config;
    }
};

TEST_P(EvfpQueryTest, GetIdDecidesTheVsanQuery) {
    PUCHAR vsan_parameters = a_->UncachedRegion[TV_UR_EVFP];
    vsan_parameters[0] = 0;
    a_->VPFlags |= TV_VPF_VSAN | TV_VPF_GET_ID;
    host.run_for(1500 * sim::kMillisecond);
    EXPECT_EQ(a_->VPFlags & TV_VPF_GET_ID, 0u) << "asked once";
    const bool vsan = GetParam().vf_id != 0;
    EXPECT_EQ((a_->VPFlags & TV_VPF_VSAN) != 0, vsan);
    if (vsan) {
        EXPECT_EQ(a_->VpTable[0].VfId, GetParam().vf_id);
        EXPECT_TRUE(HasLine("TvGetEVFPParameters: VSAN is enabled. VP0 using Port VF_ID 123h"));
        EXPECT_EQ(vsan_parameters[0], 0x40) << "GET_VSAN_PARAMETERS filled the EVFP buffer";
    } else {
        EXPECT_NE(a_->VPFlags & 0x800, 0u) << "no virtual fabric";
        EXPECT_TRUE(HasLine("TvGetEVFPParameters: VSAN is NOT enabled."));
        EXPECT_EQ(vsan_parameters[0], 0) << "no VSAN query";
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, EvfpQueryTest,
                         ::testing::Values(VfCase{"WithVfId", 0x0123}, VfCase{"WithoutVfId", 0}),
                         [](const ::testing::TestParamInfo<VfCase>& i) {
                             return std::string(i.param.name);
                         });

// The Buffer Credit descriptor: this port's credit from the firmware's buffer-credit parameters
// (40 here), the attached port's from the fabric login's accept (the switch's 16), round trip 0.
class RdpCreditTest : public RcvElsTest {
  protected:
    sim::tavrin::TavrinConfig Config() override {
        auto config = tv::testing::ConfigFor(0x2532);
        config.bb_credit = 40;
        return config;
    }
};

TEST_F(RdpCreditTest, BufferCreditWordsAreOwnAndAttachedPortsCredits) {
    EXPECT_EQ(a_->AttachedPortBBCredit, 16) << "kept from the FLOGI accept";
    const size_t first = model_->state().mailbox_history.size();
    Send(0xFFFFFE, Rdp(port_id_), 0x7101);
    host.run_for(1500 * sim::kMillisecond);
    const auto r = Replies(0x7101);
    ASSERT_EQ(r.size(), 1u);
    const Bytes& p = r[0].payload;
    ASSERT_EQ(p.size(), 324u);
    EXPECT_EQ(Be32(p, 136), 0x00010006u);
    EXPECT_EQ(Be32(p, 140), 12u);
    EXPECT_EQ(Be32(p, 144), 40u);
    EXPECT_EQ(Be32(p, 148), 16u);
    EXPECT_EQ(Be32(p, 152), 0u);
    const auto reads = tv::testing::MailboxCommands(*model_, first, 0x005A);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].in[1], 0x0700) << "the buffer-credit parameters";
    EXPECT_EQ(reads[0].in[8], 0x1C);
}

// ---- the management ELS pass-through ------------------------------------------------------

// A management ELS pass-through request: the SRB_IO_CONTROL header and the extended header
// (116 bytes), the answer header (32 bytes) and `room` response bytes, then guard bytes the
// completion must not touch. Ended through its own routine; never marked started.
struct ElsPtRequest {
    static constexpr size_t kHeader = 116;
    static constexpr size_t kAnswer = 148;
    static constexpr size_t kGuard = 64;
    SCSI_REQUEST_BLOCK srb{};
    std::vector<uint64_t> extension;
    Bytes buffer;
    explicit ElsPtRequest(size_t room, uint32_t asked)
        : extension(TV_SRB_EXTENSION_SIZE / 8 + 1), buffer(kAnswer + room + kGuard, 0xA5) {
        std::fill(buffer.begin(), buffer.begin() + kAnswer + room, 0);
        FcWriteLe32(buffer.data(), 120, asked);  // the answer header's response length
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_IO_CONTROL;
        srb.TimeOutValue = 30;
        srb.DataBuffer = buffer.data();
        srb.DataTransferLength = ULONG(kAnswer + room);
        srb.SrbExtension = extension.data();
        x()->Flags = SRBX_OWN_COMPLETION;
        x()->SrbCompletion = &ElsPtRequest::Done;
        x()->HandleSlot = TV_HANDLE_NONE;
    }
    TvSrbExtension* x() { return reinterpret_cast<TvSrbExtension*>(extension.data()); }
    uint32_t Word(size_t at) const { return FcReadLe32(buffer.data(), ULONG(at)); }
    static VOID Done(PVOID Srb) { completions.push_back(Srb); }
    static std::vector<PVOID> completions;
};
std::vector<PVOID> ElsPtRequest::completions;

constexpr ULONG kTestTag = 0x74506C45;

class ElsPassThroughTest : public RcvElsTest {
  protected:
    void SetUp() override {
        RcvElsTest::SetUp();
        ElsPtRequest::completions.clear();
        TvDriver.DebugLevel = TV_DBG_STARTUP;
    }
    // The pass-through's pool blocks as its sender keeps them: the request, and `bytes` of
    // response starting with `first`.
    void GiveBuffers(ULONG bytes, UCHAR first) {
        AsDriver(sim::kDispatchLevel, [&] {
            ASSERT_EQ(StorPortAllocatePool(a_, 64, kTestTag, &a_->ElsPtRequestBuffer),
                      STOR_STATUS_SUCCESS);
            ASSERT_EQ(StorPortAllocatePool(a_, bytes, kTestTag, &a_->ElsPtResponseBuffer),
                      STOR_STATUS_SUCCESS);
        });
        a_->ElsPtResponseBytes = bytes;
        auto* r = static_cast<UCHAR*>(a_->ElsPtResponseBuffer);
        for (ULONG i = 0; i < bytes; i++)
            r[i] = UCHAR(0x40 + i);
        r[0] = first;
        response_ = Bytes(r, r + bytes);
    }
    void ExpectBuffersFreed() {
        EXPECT_EQ(a_->ElsPtRequestBuffer, nullptr);
        EXPECT_EQ(a_->ElsPtResponseBuffer, nullptr);
        EXPECT_EQ(a_->ElsPtResponseBytes, 0u);
        EXPECT_EQ(host.pool().containing(request_block_), nullptr);
        EXPECT_EQ(host.pool().containing(response_block_), nullptr);
    }
    void Complete(ElsPtRequest& r, USHORT cs, USHORT sub, ULONG residual) {
        request_block_ = a_->ElsPtRequestBuffer;
        response_block_ = a_->ElsPtResponseBuffer;
        UCHAR entry[64] = {0x53, 1};
        FcWriteLe16(entry, 8, cs);
        FcWriteLe16(entry, 22, sub);
        FcWriteLe32(entry, 24, residual);
        AsDriver(sim::kDispatchLevel, [&] { TvProcStatusEls(a_, &r.srb, entry); });
    }
    Bytes response_;
    PVOID request_block_ = nullptr;
    PVOID response_block_ = nullptr;
};

// Each completion status as the request sees it: the request status, the detail words of a
// failed exchange, the accept/reject word and the transfer length.
TEST_F(ElsPassThroughTest, CompletionStatusesBecomeTheRequestsStatus) {
    const ULONG full = ElsPtRequest::kAnswer + 64;
    const struct {
        USHORT cs;
        ULONG residual;
        uint32_t status;
        bool delivered;
        ULONG transfer;
        const char* line;
    } cases[] = {
        {0x00, 0, 0, true, full, "TvProcStatusEls: SCS_COMPLETE, acc/rjt 2"},
        {0x07, 0, 0, true, full, "TvProcStatusEls: SCS_DATA_OVERRUN, acc/rjt 2"},
        {0x15, 20, 0, true, full - 20, "TvProcStatusEls: SCS_DATA_UNDERRUN, acc/rjt 2"},
        {0x15, full + 1, 0, true, full, "SCS_DATA_UNDERRUN"},  // a residual beyond the length
        {0x28, 0, 1, false, 116, "TvProcStatusEls: CompletionStatus 28"},
        {0x29, 0, 1, false, 116, "TvProcStatusEls: CompletionStatus 29"},
        {0x2A, 0, 1, false, 116, "TvProcStatusEls: CompletionStatus 2a"},
        {0x06, 0, 14, false, 116, "TvProcStatusEls: CompletionStatus 6"},
        {0x31, 0, 22, false, 116, "TvProcStatusEls: CompletionStatus 31 subCode1 9"},
        {0x04, 0, 22, false, 116, "TvProcStatusEls: CompletionStatus 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cs);
        ElsPtRequest r(64, 32 + 64);
        GiveBuffers(128, 0x02);
        Complete(r, c.cs, 0x0009, c.residual);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.srb.ScsiStatus, 0);
        EXPECT_EQ(r.Word(44), c.status);
        EXPECT_EQ(r.srb.DataTransferLength, c.transfer);
        EXPECT_TRUE(HasLine(c.line));
        if (c.delivered) {
            EXPECT_EQ(FcReadLe16(r.buffer.data(), 116), 0x02) << "the first response byte";
            EXPECT_EQ(r.Word(48), 0u);
        } else {
            EXPECT_EQ(r.Word(48), c.cs);
            EXPECT_EQ(r.Word(52), 0x0009u) << "the entry's word at 22";
        }
        EXPECT_EQ(Bytes(r.buffer.begin() + 148, r.buffer.begin() + 212),
                  Bytes(response_.begin(), response_.begin() + 64));
        ExpectBuffersFreed();
    }
    EXPECT_TRUE(ElsPtRequest::completions.empty()) << "the caller delivers the request";
}

// The copy takes no more than the request asks for, its buffer holds, or the response block has.
TEST_F(ElsPassThroughTest, ResponseCopyStaysWithinEveryBuffer) {
    const struct {
        const char* name;
        size_t room;
        uint32_t asked;
        ULONG block;
        uint32_t copied;
    } cases[] = {
        {"as asked", 64, 32 + 40, 128, 40},
        {"asks beyond its buffer", 64, 32 + 1000, 128, 64},
        {"asks beyond the response", 64, 32 + 64, 16, 16},
        {"asks for nothing", 64, 0, 128, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ElsPtRequest r(c.room, c.asked);
        GiveBuffers(c.block, 0x01);
        Complete(r, 0x00, 0, 0);
        EXPECT_EQ(r.Word(120), c.copied + 32) << "the response length";
        EXPECT_EQ(Bytes(r.buffer.begin() + 148, r.buffer.begin() + 148 + c.copied),
                  Bytes(response_.begin(), response_.begin() + c.copied));
        EXPECT_EQ(Bytes(r.buffer.begin() + 148 + c.copied, r.buffer.begin() + 148 + c.room),
                  Bytes(c.room - c.copied, 0));
        EXPECT_EQ(Bytes(r.buffer.end() - ElsPtRequest::kGuard, r.buffer.end()),
                  Bytes(ElsPtRequest::kGuard, 0xA5))
            << "nothing past the request's buffer";
        EXPECT_EQ(FcReadLe16(r.buffer.data(), 116), 0x01) << "LS_RJT";
        ExpectBuffersFreed();
    }
}

// End to end: an ECHO to a target goes out as an ELS pass-through on queue 0 with the request
// in its slot; the target's answer comes back through the response path, which fills the request
// and delivers it once.
TEST_F(ElsPassThroughTest, EchoAnswerIsCopiedAndTheRequestDeliveredOnce) {
    sim::fabric::Target& target = AddTarget(1, {sim::fabric::LunConfig{}});
    Present(target, 0, 0, 0x81);
    GiveBuffers(256, 0);
    std::fill(response_.begin(), response_.end(), 0);
    std::memset(a_->ElsPtResponseBuffer, 0, 256);
    const Bytes echo = {0x10, 0, 0, 0, 'p', 'i', 'n', 'g', 1, 2, 3, 4};
    std::memcpy(a_->ElsPtRequestBuffer, echo.data(), echo.size());
    ElsPtRequest r(64, 32 + 64);
    request_block_ = a_->ElsPtRequestBuffer;
    response_block_ = a_->ElsPtResponseBuffer;
    ULONG64 tx = 0, rx = 0;
    AsDriver(sim::kDispatchLevel, [&] {
        ULONG n = 0;
        tx = ULONG64(StorPortGetPhysicalAddress(a_, nullptr, a_->ElsPtRequestBuffer, &n).QuadPart);
        rx = ULONG64(StorPortGetPhysicalAddress(a_, nullptr, a_->ElsPtResponseBuffer, &n).QuadPart);
    });
    const uint32_t id = target.port_id();
    TvElsPassThroughIocb e{};
    e.EntryType = 0x53;
    e.EntryCount = 1;
    e.NPortHandle = 0x81;
    e.TxDsdCount = 1;
    e.RxDsdCount = 1;
    e.ElsOpcode = 0x10;
    e.DestinationId[0] = uint8_t(id);
    e.DestinationId[1] = uint8_t(id >> 8);
    e.DestinationId[2] = uint8_t(id >> 16);
    e.ControlFlags = 0x0800;
    e.RxByteCount = 256;
    e.TxByteCount = ULONG(echo.size());
    e.TxAddress = tx;
    e.TxLength = ULONG(echo.size());
    e.RxAddress = rx;
    e.RxLength = 256;
    TvEntrySendResult sent = TvEntryRingFull;
    AsDriver(sim::kDispatchLevel, [&] {
        ULONG slot = 0;
        sent = TvSendEntryOnQueue0(a_, reinterpret_cast<PUCHAR>(&e), &r.srb, TRUE, &slot);
    });
    ASSERT_EQ(sent, TvEntrySent);
    host.run_until([&] { return !ElsPtRequest::completions.empty(); }, host.now() + sim::kSecond);
    host.run_for(100 * sim::kMillisecond);
    ASSERT_EQ(ElsPtRequest::completions.size(), 1u) << "delivered once";
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.Word(44), 0u);
    EXPECT_EQ(FcReadLe16(r.buffer.data(), 116), 0x02) << "LS_ACC";
    EXPECT_EQ(r.Word(120), 32u + 64u);
    Bytes want = {0x02, 0, 0, 0, 'p', 'i', 'n', 'g', 1, 2, 3, 4};
    want.resize(64, 0);
    EXPECT_EQ(Bytes(r.buffer.begin() + 148, r.buffer.begin() + 212), want);
    ExpectBuffersFreed();
}

}  // namespace
