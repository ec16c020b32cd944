// Per-target link speed on a started adapter: GFPN_ID and GPSC against the switch's servers, the
// operating-speed words of the targets' F_Ports, and the speeds the firmware model holds per loop
// ID after the set-speed chain (tables written from the documented encodings).
#include "tvport/discovery/target_link_speed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tvport/testing/tv_fixture.h"

namespace {

constexpr ULONG kPending = 0x80;          // DeviceFlags bit 7
constexpr ULONG kElsewhere = 0x100;       // DeviceFlags bit 8
constexpr ULONG kPassRequested = 0x2000;  // ExtraFlags bit 13
constexpr ULONG kTgls = 0x4000;           // ExtraFlags bit 14
constexpr ULONG kReady = 0x40000;         // ExtraFlags bit 18

class TargetLinkSpeedTest : public tv::testing::IoTest {
  protected:
    void Begin() {
        ASSERT_NE(Boot(0x2532, "dbglevel=3"), nullptr);  // the loaded driver's flow lines too
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.type == 0x20 && s.payload.size() >= 10 && (s.f_ctl & 0x800000) == 0)
                ct_.push_back(uint16_t(s.payload[8] << 8 | s.payload[9]));
        });
        // The name-server registration the timer starts after start-up runs first.
        ASSERT_TRUE(host.run_until(
            [&] { return (a_->ExtraFlags & TV_XF_FDMI_REQUESTED) == 0 && a_->SnsState == 0; },
            host.now() + 60 * sim::kSecond));
        host.run_for(2 * sim::kSecond);
        ct_.clear();
        a_->RATov = 10;
        a_->CurrRcpConfig = 1;
        a_->ExtraFlags |= kTgls;
    }
    // A target on its own F_Port whose GPSC answer is `word`; its device entry at SCSI ID `id`
    // under loop ID 0x181 + id (clear of the loop IDs the driver reserves for its own logins).
    TvDeviceDataEntry* Target(UCHAR id, uint16_t word, ULONG flags = kPending) {
        sim::fabric::Target& t = AddTarget(0x40 + id, {{}});
        const sim::fabric::NameServerEntry* e = fabric_->name_server_entry(t.port_id());
        EXPECT_NE(e, nullptr);
        for (unsigned port = 0; port < 64; port++)
            if (e != nullptr && switch_->fabric_port_name(port) == e->fabric_port_name)
                switch_->set_gpsc_speed_word(port, word);
        return Present(t, 0, id, USHORT(0x181 + id), flags);
    }
    // Starts the pass as the timer does once its delay has run out, and lets it end.
    void Pass() {
        a_->ExtraFlags |= kPassRequested;
        a_->LinkSpeedDelay = 36;
        host.run_for(1100 * sim::kMillisecond);
        host.run_until([&] { return a_->TglsState == TV_TGLS_IDLE; },
                       host.now() + 30 * sim::kSecond);
        EXPECT_EQ(a_->TglsState, TV_TGLS_IDLE);
    }
    std::map<uint32_t, uint16_t> Speeds() { return model_->state().target_speeds; }
    size_t Count(uint16_t code) {
        size_t n = 0;
        for (uint16_t c : ct_)
            n += c == code;
        return n;
    }
    std::vector<uint16_t> ct_;  // CT command codes the adapter sent
};

// Every GPSC word maps to its speed code and every code to its firmware code; 10 Gb/s has none,
// so that device is skipped and the later ones still get theirs; 0x0200 is not a speed.
TEST_F(TargetLinkSpeedTest, GpscWordsAndFirmwareCodes) {
    Begin();
    const struct {
        uint16_t word;
        UCHAR speed;    // TargetLinkSpeed recorded
        int firmware;   // PORT_PARAMS code, -1 none
        ULONG pending;  // bit 7 afterwards
    } cases[] = {
        {0x8000, 0x01, 0, 0},  {0x4000, 0x02, 1, 0},         {0x2000, 0x04, 3, 0},
        {0x0800, 0x08, 4, 0},  {0x1000, 0x10, -1, kPending}, {0x0400, 0x16, 5, 0},
        {0x0100, 0x32, 6, 0},  {0x0200, 0x00, -1, 0},        {0x6000, 0x02, 1, 0},
        {0x0000, 0x00, -1, 0},
    };
    std::vector<TvDeviceDataEntry*> d;
    for (size_t i = 0; i < std::size(cases); i++)
        d.push_back(Target(UCHAR(i), cases[i].word));
    a_->MsLoginByte = 0;
    Pass();
    std::map<uint32_t, uint16_t> expected;
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d[i]->TargetLinkSpeed, cases[i].speed);
        EXPECT_EQ(d[i]->DeviceFlags & kPending, cases[i].pending);
        if (cases[i].firmware >= 0)
            expected[0x181 + i] = uint16_t(cases[i].firmware);
    }
    EXPECT_EQ(Speeds(), expected);
    EXPECT_EQ(Count(0x011C), std::size(cases));
    EXPECT_EQ(Count(0x0127), std::size(cases));
    EXPECT_EQ(a_->MsLoginByte, 1);
    EXPECT_TRUE(HasLine("TvTargetLSSetLinkSpeedIntr: LID 0185 linkSpeed=16, Not valid linkSpeed"));
}

// A speed already known (the registry's database, bit 8) is not queried but pushed; on a loop
// topology, or with per-target speed off, recorded speeds are only pushed.
TEST_F(TargetLinkSpeedTest, KnownSpeedsArePushedWithoutQueries) {
    Begin();
    TvDeviceDataEntry* known = Target(0, 0x0400, kElsewhere);
    known->TargetLinkSpeed = 0x08;
    TvDeviceDataEntry* open = Target(1, 0x0400);
    a_->CurrRcpConfig = 1;
    Pass();
    EXPECT_EQ(Count(0x011C), 1u) << "only the device without a speed is queried";
    EXPECT_EQ(Speeds(), (std::map<uint32_t, uint16_t>{{0x181, 4}, {0x182, 5}}));

    const struct {
        const char* name;
        UCHAR topology;
        bool enabled;
    } modes[] = {{"loop", 0, true}, {"loop via fabric code 2", 2, true}, {"feature off", 1, false}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        ct_.clear();
        open->TargetLinkSpeed = 0;
        open->DeviceFlags |= kPending;
        known->TargetLinkSpeed = 0x02;
        a_->CurrRcpConfig = m.topology;
        a_->ExtraFlags = m.enabled ? (a_->ExtraFlags | kTgls) : (a_->ExtraFlags & ~kTgls);
        Pass();
        EXPECT_TRUE(ct_.empty());
        EXPECT_EQ(Speeds().at(0x181), 1u) << "2 Gb/s pushed";
        EXPECT_EQ(open->TargetLinkSpeed, 0);
    }
}

// After the first query the walk takes a device that is not online when its work is pending,
// and a virtual port's device without the bit; the walk skips one whose speed is known.
TEST_F(TargetLinkSpeedTest, WalkAfterTheFirstQuery) {
    Begin();
    TvDeviceDataEntry* first = Target(0, 0x0800);
    TvDeviceDataEntry* offline = Target(1, 0x0400);
    offline->DeviceState = 0;
    TvDeviceDataEntry* vp = Target(2, 0x2000, 0);
    vp->VpIndex = 1;
    TvDeviceDataEntry* plain = Target(3, 0x2000, 0);  // physical port, nothing pending
    a_->MsLoginByte = 0;
    Pass();
    EXPECT_EQ(first->TargetLinkSpeed, 0x08);
    EXPECT_EQ(offline->TargetLinkSpeed, 0x16) << "queried although not online";
    EXPECT_TRUE(HasLine("TvTargetLSIssueCmdIntr: Send GFPN TargetPN=" +
                        [&] {
                            char b[32];
                            const UCHAR* n = vp->PortName;
                            std::snprintf(b, sizeof b, "%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x",
                                          n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
                            return std::string(b);
                        }()))
        << "the virtual port's device is queried";
    EXPECT_EQ(plain->TargetLinkSpeed, 0) << "not pending, physical port";
    EXPECT_EQ(CountLines("TvTargetLSIssueCmdIntr: Send GFPN"), 3u);
    EXPECT_TRUE(HasLine("TvRetryTimer: Send TvTargetLSLoginToMSIntr at wDeviceIndex=0"));
}

// A refused management-server login ends the pass before any query.
TEST_F(TargetLinkSpeedTest, FailedManagementServerLoginEndsThePass) {
    Begin();
    Target(0, 0x0800);
    a_->MsLoginByte = 0;
    model_->faults().login_failures.push_back({});
    Pass();
    EXPECT_TRUE(ct_.empty());
    EXPECT_TRUE(Speeds().empty());
    EXPECT_EQ(a_->MsLoginByte, 0);
    EXPECT_TRUE(HasLine("TvTargetLSStatus: login to MS unsuccessful"));
}

// The entry being queried is released and its successor moved into its slot while the GPSC is
// out: the answer is not given to the successor, which is queried for its own speed.
TEST_F(TargetLinkSpeedTest, CompactedDeviceIsNotConfusedWithItsSuccessor) {
    Begin();
    TvDeviceDataEntry* a = Target(0, 0x8000);  // 1 Gb/s
    TvDeviceDataEntry* b = Target(1, 0x0400);  // 16 Gb/s
    a_->MsLoginByte = 0;
    a_->ExtraFlags |= kPassRequested;
    a_->LinkSpeedDelay = 36;
    host.run_until([&] { return a_->TglsState == TV_TGLS_GPSC; }, host.now() + 5 * sim::kSecond);
    ASSERT_EQ(a_->TglsState, TV_TGLS_GPSC);
    *a = *b;  // the release of entry 0 moved entry 1 down
    *b = {};
    a_->VpTable[0].NextDeviceSlot = 1;
    host.run_until([&] { return a_->TglsState == TV_TGLS_IDLE; }, host.now() + 10 * sim::kSecond);
    EXPECT_EQ(a->TargetLinkSpeed, 0x16) << "its own GPSC answer";
    EXPECT_EQ(Speeds(), (std::map<uint32_t, uint16_t>{{0x182, 5}}));
}

// The pass starts on the 37th tick after the request; "tgls ioctl ready" follows after 38.
TEST_F(TargetLinkSpeedTest, TimerStartsThePassOnThe37thTickAndReportsReady) {
    Begin();
    Target(0, 0x0800);
    a_->MsLoginByte = 1;
    a_->ExtraFlags &= ~kReady;
    a_->LinkSpeedDelay = 0;
    a_->ExtraFlags |= kPassRequested;
    host.run_for(35 * sim::kSecond + 500 * sim::kMillisecond);
    EXPECT_EQ(Count(0x011C), 0u);
    host.run_for(2 * sim::kSecond);
    EXPECT_EQ(Count(0x011C), 1u);
    EXPECT_EQ(a_->ExtraFlags & kReady, 0u);
    host.run_for(3 * sim::kSecond);
    EXPECT_NE(a_->ExtraFlags & kReady, 0u);
    EXPECT_EQ(a_->LinkSpeedDelay, 0);
}

}  // namespace
