// The discovery driver's pass end and RSCN work on a started 25xx on a switch: the RSCN queue on
// the interrupt-driven path, the RSCN matching, the end of a pass, and the device health checks of
// the retry timer.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/fabric/fabric.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/recovery.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

// Values as the driver's records document them.
constexpr ULONG kAfMailbox = 0x20, kAfPolling = 0x80, kAfPortUpdate = 0x1000;
constexpr ULONG kAfCheckOnline = 0x20000, kAfFullUpdate = 0x40000, kAfNsNpiv = 0x2000;
constexpr ULONG kAfAbort = 0x04000000, kAfMapddb = 0x00200000, kAfConfigRequired = 0x8;
constexpr ULONG kDfInUse = 0x1, kDfPublic = 0x2, kDfNotReady = 0x80000000u;
constexpr ULONG kFabricWide = 0x03000000;
constexpr uint8_t kOffline = 0, kOnline = 1, kNotReady = 2;

class DiscoveryTest : public FlashTest {
  protected:
    // A 25xx on a switch (or on a private loop) with `targets` targets; the record then gets a
    // virtual-port table and device database lent by the test, and the retry timer is stopped
    // so that only the routine under test runs. TearDown puts the driver's own record back.
    void Begin(bool loop = false, int targets = 0) {
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::Loop* l = nullptr;
        if (loop) {
            l = &fabric_->add_loop({"loop1", 4});
        } else {
            sim::fabric::SwitchConfig sw;
            sw.name = "sw1";
            switch_ = &fabric_->add_switch(sw);
        }
        for (int t = 0; t < targets; ++t) {
            sim::fabric::TargetConfig tc;
            tc.name = "tgt" + std::to_string(t);
            tc.wwpn = 0x500A098000000010ull + t;
            tc.wwnn = 0x500A098100000010ull + t;
            tc.luns.push_back(sim::fabric::LunConfig{});
            targets_.push_back(&fabric_->add_target(tc));
            if (l != nullptr)
                fabric_->attach(*targets_.back(), *l);
            else
                fabric_->attach(*targets_.back(), *switch_);
        }
        model_ = AddAdapter(0x2532);
        sim::fabric::HostPortConfig hp;
        hp.name = "hba";
        hp.wwpn = 0x210000E08B2532A0ull;
        hp.wwnn = 0x200000E08B2532A0ull;
        auto port = fabric_->add_host_port(hp);
        if (l != nullptr)
            fabric_->attach(*port, *l);
        else
            fabric_->attach(*port, *switch_);
        model_->connect(port);
        adapter_ = Start(*model_);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        AsDriver(sim::kDispatchLevel,
                 [&] { StorPortNotification(RequestTimerCall, a_, TvRetryTimer, (ULONG)0); });
        host.run_for(sim::kSecond);
        saved_ = *a_;
        vps_.assign(8, TvVpTableEntry{});
        devices_.assign(256, TvDeviceDataEntry{});
        a_->VpTable = vps_.data();
        a_->MaxVp = 8;
        a_->VpCount = 1;
        a_->DeviceDatabase = devices_.data();
        a_->NumDb = 256;
        a_->VPFlags &= ~(TV_VPF_PARTITIONED | TV_VPF_VFCONLY);
        a_->AdapterFlags &= ~(kAfMapddb | TV_AF_MAPDDB_MODE2 | kAfFullUpdate | kAfCheckOnline);
        a_->CurrentVpIndex = 0;
        a_->SnsState = 0;
        a_->RscnIn = a_->RscnOut = 0;
        a_->NewVpIndex = 0xFFFF;
        vps_[0].End = 255;
        vps_[0].State = VP_STATE_ACTIVE;
    }
    void TearDown() override {
        if (a_ != nullptr) {
            model_->faults().mailbox.clear();
            *a_ = saved_;
        }
        FlashTest::TearDown();
        if (model_ != nullptr)
            model_->disconnect();
    }
    // A device entry of port 0 at `index`.
    TvDeviceDataEntry& Device(USHORT index, ULONG flags, uint8_t state, USHORT loop_id = 0x10) {
        TvDeviceDataEntry& d = devices_[index];
        d = TvDeviceDataEntry{};
        d.DeviceFlags = kDfInUse | flags;
        d.LoopId = loop_id;
        d.DeviceState = state;
        d.PortName[0] = 0x50;
        d.PortName[7] = UCHAR(index);
        d.PortId[0] = 0x01;
        d.PortId[1] = 0x02;
        d.PortId[2] = UCHAR(0x10 + index);
        if (vps_[0].NextDeviceSlot <= index)
            vps_[0].NextDeviceSlot = USHORT(index + 1);
        return d;
    }
    ULONG Update() {
        return Run([&] { return TvUpdateDeviceDatabase(a_); });
    }
    size_t Mark() {
        mark_ = model_->state().mailbox_history.size();
        lines_mark_ = Lines().size();
        return mark_;
    }
    size_t Commands(uint16_t code) { return MailboxCommands(*model_, mark_, code).size(); }
    // Lines since Mark() that begin with `prefix`.
    std::vector<std::string> LinesFrom(const std::string& prefix) {
        std::vector<std::string> out;
        const auto all = Lines();
        for (size_t i = lines_mark_; i < all.size(); ++i)
            if (all[i].find(prefix) != std::string::npos)
                out.push_back(all[i].substr(all[i].find(prefix)));
        return out;
    }
    void Queue(std::vector<ULONG> words) {
        a_->RscnIn = a_->RscnOut = 0;
        for (ULONG w : words)
            a_->RscnQueue[a_->RscnIn++] = w;
    }

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::vector<sim::fabric::Target*> targets_;
    TvDeviceExtension saved_{};
    std::vector<TvVpTableEntry> vps_;
    std::vector<TvDeviceDataEntry> devices_;
    size_t mark_ = 0, lines_mark_ = 0;
};

// ---- the RSCN queue --------------------------------------------------------------------------

TEST_F(DiscoveryTest, InterruptDrivenRscnTakesOneWordPerPass) {
    Begin();
    const ULONG w1 = 0x00010203, w2 = 0x01010200, w3 = 0x02010000;
    struct Case {
        std::vector<ULONG> queue;
        ULONG out;
        ULONG current;
    } cases[] = {{{w1, w1, w2}, 2, w1}, {{w1, kFabricWide, w2, kFabricWide, w3}, 4, kFabricWide}};
    for (const Case& c : cases) {
        Queue(c.queue);
        a_->VpRscnCount = 0;
        a_->SnsState = 9;  // a pass is running: the new one is only noted
        AsDriver(sim::kDispatchLevel, [&] { TvIFProcRscnEntry(a_); });
        a_->SnsState = 0;
        EXPECT_EQ(a_->RscnOut, c.out);
        EXPECT_EQ(a_->CurrentRscn, c.current);
        ASSERT_EQ(a_->VpRscnCount, 1);
        EXPECT_EQ(a_->VpRscnList[0], c.current);
    }
    // The name server logged the port out: the RSCN waits, the queue untouched.
    Queue({w1});
    a_->ExtraFlags5 |= 0x200;
    AsDriver(sim::kDispatchLevel, [&] { TvIFProcRscnEntry(a_); });
    EXPECT_EQ(a_->RscnOut, 0u);
    EXPECT_TRUE(a_->ExtraFlags5 & 0x800);
    a_->ExtraFlags5 &= ~0xA00u;
    // An empty queue only clears the word.
    Queue({});
    a_->CurrentRscn = w2;
    AsDriver(sim::kDispatchLevel, [&] { TvIFProcRscnEntry(a_); });
    EXPECT_EQ(a_->CurrentRscn, 0u);
}

// ---- RSCN matching ----------------------------------------------------------------------------

struct MatchCase {
    ULONG word;
    uint8_t domain, area, al_pa;
    bool mapddb;
    bool expected;
};

class RscnMatching : public TvTest {};

TEST_F(RscnMatching, WordAgainstTheDevicesPortId) {
    BareRecord r;
    TvDeviceExtension* a = r.get();
    ULONG list[128] = {};
    a->VpRscnList = list;
    const MatchCase cases[] = {
        // port format
        {0x00123456, 0x12, 0x34, 0x56, false, true},
        {0x00123456, 0x12, 0x34, 0x57, false, false},
        {0x00123456, 0x13, 0x34, 0x56, false, false},
        {0x00123456, 0x99, 0xF4, 0x56, true, true},  // mapddb: low 4 bits of the area, AL_PA
        {0x00123456, 0x12, 0x35, 0x56, true, false},
        // area format
        {0x01123400, 0x12, 0x34, 0x99, false, true},
        {0x01123400, 0x12, 0x35, 0x00, false, false},
        {0x01123400, 0x13, 0x34, 0x00, false, false},
        {0x01123400, 0x77, 0xA4, 0x01, true, true},
        // domain format
        {0x02120000, 0x12, 0x99, 0x99, false, true},
        {0x02120000, 0x13, 0x00, 0x00, false, false},
        {0x02120000, 0x13, 0x00, 0x00, true, false},
        // fabric format
        {0x03000000, 0x55, 0x66, 0x77, false, true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.word << " " << int(c.domain) << " "
                                          << int(c.area) << " " << int(c.al_pa) << " " << c.mapddb);
        a->AdapterFlags = c.mapddb ? kAfMapddb : 0;
        a->CurrentRscn = c.word;
        a->CurrentVpIndex = 0;
        TvDeviceDataEntry d{};
        d.DeviceFlags = kDfInUse | kDfPublic;
        d.PortId[0] = c.domain;
        d.PortId[1] = c.area;
        d.PortId[2] = c.al_pa;
        EXPECT_EQ(TvMatchRscnInfo(a, &d, (c.word >> 24) << 8) != 0, c.expected);
        // The list form applies the same rule to each word.
        a->VpRscnList[0] = 0x00FFFFFF;  // matches nothing here
        a->VpRscnList[1] = c.word;
        a->VpRscnCount = 2;
        a->CurrentVpIndex = 1;
        a->CurrentRscn = 0x00EEEEEE;
        EXPECT_EQ(TvMatchRscnInfo(a, &d, 0) != 0, c.expected) << "list form";
        a->VpRscnCount = 0;
        d.DeviceFlags &= ~kDfPublic;
        EXPECT_FALSE(TvMatchRscnInfo(a, &d, (c.word >> 24) << 8)) << "a loop device never";
        EXPECT_FALSE(TvMatchVpRscnInfo(a, &d));
    }
}

TEST_F(RscnMatching, WordNamingAnActiveVirtualPort) {
    BareRecord r;
    TvDeviceExtension* a = r.get();
    std::vector<TvVpTableEntry> vps(4);
    a->VpTable = vps.data();
    a->MaxVp = 4;
    a->VpCount = 3;
    vps[1].State = VP_STATE_ACTIVE;
    vps[1].PortId[0] = 0x0A;
    vps[1].PortId[1] = 0x0B;
    vps[1].PortId[2] = 0x0C;
    vps[2].State = VP_STATE_INACTIVE;
    vps[2].PortId[0] = 0x0D;
    vps[2].PortId[1] = 0x0E;
    vps[2].PortId[2] = 0x0F;
    const struct {
        ULONG word;
        ULONG mark;
        bool expected;
        bool marked;
    } cases[] = {
        {0x000A0B0C, 1, true, true},   {0x000A0B0C, 0, true, false},  {0x010A0B00, 1, true, false},
        {0x000A0B0D, 1, false, false}, {0x000D0E0F, 1, false, false},  // not active
        {0x030A0B0C, 1, false, false},                                 // fabric format
        {0x020A0000, 1, false, false},  // domain format: no exact address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.word);
        vps[1].VpSlotFlags = 0;
        EXPECT_EQ(TvMatchRscnToActiveVp(a, c.word, c.mark) != 0, c.expected);
        EXPECT_EQ((vps[1].VpSlotFlags & 0x2) != 0, c.marked);
    }
    a->VpCount = 1;
    EXPECT_FALSE(TvMatchRscnToActiveVp(a, 0x000A0B0C, 1)) << "fewer than two ports";
}

// ---- device health ----------------------------------------------------------------------------

TEST_F(DiscoveryTest, NotReadyDeviceGoesOfflineOnTheCheckAfterThePortDownCount) {
    Begin();
    a_->PortDownRetryCount = 30;
    a_->BusChangeMode = 0;
    TvDeviceDataEntry& d = Device(0, kDfNotReady, kNotReady);
    d.ReportedLuns[0] = 0xAA;
    d.IoDescSlot = 0x3FFF;
    a_->AdapterFlags |= kAfCheckOnline;
    for (int tick = 1; tick <= 30; ++tick) {
        EXPECT_TRUE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
        ASSERT_EQ(d.DeviceState, kNotReady) << "tick " << tick;
        EXPECT_EQ(d.LoginRetryCnt, tick);
        EXPECT_TRUE(a_->AdapterFlags & kAfCheckOnline);
    }
    EXPECT_TRUE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
    EXPECT_EQ(d.DeviceState, kOffline) << "the 31st check";
    EXPECT_EQ(d.LoginRetryCnt, 0);
    EXPECT_EQ(d.DeviceFlags & kDfNotReady, 0u);
    EXPECT_EQ(d.ReportedLuns[0], 0) << "OfflineWord";
    EXPECT_EQ(d.IoDescSlot, 0x0FFF) << "retries cleared, the descriptor kept";
    EXPECT_FALSE(a_->AdapterFlags & kAfCheckOnline);
}

TEST_F(DiscoveryTest, OfflineMarkingLogsPublicDevicesOutAndAFatalLogoutStopsTheTick) {
    Begin();
    a_->PortDownRetryCount = 0;
    a_->BusChangeMode = 0;
    Device(0, kDfPublic, kNotReady, 0x85);
    a_->AdapterFlags |= kAfCheckOnline;
    Mark();
    EXPECT_TRUE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
    EXPECT_EQ(Commands(0x0054), 1u) << "a logout by mailbox";
    EXPECT_EQ(devices_[0].DeviceState, kOffline);

    Device(0, kDfPublic, kNotReady, 0x85);
    a_->AdapterFlags |= kAfCheckOnline;
    model_->drop_mailbox(0x0054);
    a_->FwDumpFlag |= TV_FWD_DISABLED;  // the dumps stop at their entry, which traces it
    EXPECT_FALSE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
    EXPECT_EQ(devices_[0].DeviceState, kNotReady) << "left for the recovery";
    EXPECT_EQ(CountLines("TvRCPDebugDump24: skipping fw dump by user's request"), 2u)
        << "the mailbox engine's dump and the check's";
}

TEST_F(DiscoveryTest, BusChangeAfterTheOnlineCheckFollowsTheMode) {
    Begin();
    a_->NBus = 1;
    const struct {
        ULONG mode, not_ready, added;
        bool notified;
    } cases[] = {
        {0, 0, 1, false}, {1, 1, 1, false}, {1, 0, 0, false}, {1, 0, 1, true}, {2, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << c.not_ready << " " << c.added);
        a_->BusChangeMode = c.mode;
        a_->NotReadyCount = c.not_ready;
        a_->AddedCount = c.added;
        a_->AdapterFlags |= kAfCheckOnline;
        const ULONG64 before = a_->BusChangeCount;
        EXPECT_TRUE(Run([&] { return TvCheckOnlineDevice(a_, 0); }));
        EXPECT_EQ(a_->BusChangeCount != before, c.notified);
        EXPECT_EQ(a_->AddedCount, 0u);
    }
}

TEST_F(DiscoveryTest, LinkDownTooLongMarksEveryDeviceOfflineUnlessAnUpdateRuns) {
    Begin();
    a_->NBus = 1;
    a_->BusChangeMode = 2;
    TvDeviceDataEntry& loopDevice = Device(0, 0, kOnline, 0x21);
    TvDeviceDataEntry& fabric = Device(1, kDfPublic, kOnline, 0x85);
    a_->AdapterState = TV_AS_PORT_UPDATE;
    a_->LinkDownTimerArmed = 1;
    EXPECT_TRUE(Run([&] { return TvMarkDeviceOffline(a_, 0); }));
    EXPECT_EQ(loopDevice.DeviceState, kOnline) << "a running update stops the marking";
    EXPECT_EQ(a_->LinkDownTimerArmed, 0u);

    a_->AdapterState = TV_AS_LINK_DOWN;
    a_->LinkDownTimerArmed = 1;
    const ULONG64 before = a_->BusChangeCount;
    Mark();
    EXPECT_TRUE(Run([&] { return TvMarkDeviceOffline(a_, 0); }));
    EXPECT_EQ(loopDevice.DeviceState, kOffline);
    EXPECT_EQ(loopDevice.LoopId, 0x00FF);
    EXPECT_EQ(loopDevice.PortId[2], 0);
    EXPECT_EQ(fabric.DeviceState, kOffline);
    EXPECT_EQ(fabric.LoopId, 0x85) << "a public device keeps its loop ID";
    EXPECT_EQ(Commands(0x0054), 1u) << "the public one logged out";
    EXPECT_EQ(a_->NotReadyCount, 0u);
    EXPECT_EQ(a_->BusChangeCount, before + 1);
}

TEST_F(DiscoveryTest, RemoteLoginCheckSetsDevicesNotReadyWhenTheQueryFails) {
    Begin();
    a_->VpCount = 2;
    vps_[1].State = VP_STATE_INACTIVE;
    Device(0, kDfPublic, kOnline, 0x85);
    TvDeviceDataEntry& other = Device(1, kDfPublic, kOnline, 0x86);
    other.VpIndex = 1;
    Device(2, 0, kOnline, 0x21);
    // The login-state query of the polled update reports failure until it lands.
    EXPECT_EQ(Run([&] { return TvCheckRemoteLogin(a_); }), 1u);
    EXPECT_EQ(devices_[0].DeviceState, kNotReady);
    EXPECT_EQ(other.DeviceState, kOnline) << "its port is not active";
    EXPECT_EQ(devices_[2].DeviceState, kOnline) << "a loop device";
}

TEST_F(DiscoveryTest, VirtualPortDatabaseCheckReadsThePortDatabase) {
    Begin(false, 2);
    a_->CurrRcpConfig = 3;  // what GET_ID leaves on a switch
    const USHORT held = 0x90;
    model_->hold_login(held, targets_[0]->port_id());
    host.run_for(sim::kSecond);
    TvDeviceDataEntry& good = Device(0, kDfPublic, kOnline, held);
    TvDeviceDataEntry& gone = Device(1, kDfPublic, kOnline, 0x91);
    TvDeviceDataEntry& offline = Device(2, kDfPublic, kOffline, 0x92);
    vps_[0].VpSlotFlags = 0x4;
    a_->VPFlags |= 0x2000;
    Mark();
    Run([&] {
        TvCheckDeviceDatabaseVp(a_);
        return 0;
    });
    const auto reads = MailboxCommands(*model_, mark_, 0x0064);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].in[1], held);
    EXPECT_EQ(reads[0].in[9], 0);
    EXPECT_EQ(good.DeviceState, kOnline) << "logged in: process login complete";
    EXPECT_EQ(gone.DeviceState, kNotReady) << "not found";
    EXPECT_EQ(offline.DeviceState, kOffline) << "offline and answered 0x4006";
    EXPECT_EQ(vps_[0].VpSlotFlags & 0x4, 0) << "marks cleared";
    EXPECT_FALSE(a_->VPFlags & 0x2000);
    EXPECT_TRUE(a_->AdapterFlags & kAfCheckOnline) << "the gone one is counted down";

    // A hard failure: tried again on the next tick, the marks kept.
    vps_[0].VpSlotFlags = 0x4;
    good.DeviceState = kOnline;
    model_->drop_mailbox(0x0064);
    a_->FwDumpFlag |= TV_FWD_DISABLED;  // the engine's dump stops at its entry
    Run([&] {
        TvCheckDeviceDatabaseVp(a_);
        return 0;
    });
    EXPECT_TRUE(a_->VPFlags & 0x2000);
    EXPECT_EQ(vps_[0].VpSlotFlags & 0x4, 0x4);
    EXPECT_EQ(good.DeviceState, kOnline);

    // A mailbox command outstanding: next tick, nothing read.
    a_->VPFlags &= ~0x2000u;
    a_->AdapterFlags |= kAfMailbox;
    Mark();
    Run([&] {
        TvCheckDeviceDatabaseVp(a_);
        return 0;
    });
    a_->AdapterFlags &= ~kAfMailbox;
    EXPECT_EQ(Commands(0x0064), 0u);
    EXPECT_TRUE(a_->VPFlags & 0x2000);
    a_->VPFlags &= ~0x2000u;
}

TEST_F(DiscoveryTest, NameServerRetryRunsEveryFourthSecondUntilTheLimit) {
    Begin();
    a_->NameServerRetryLimit = 8;
    a_->NameServerRetryState = 1;
    a_->AdapterState = TV_AS_PORT_UPDATE;
    a_->LinkDownTimerArmed = 0;
    a_->NameServerRetrySeconds = 4;
    EXPECT_TRUE(Run([&] { return TvCheckNameServer(a_, 0); }));
    EXPECT_EQ(CountLines("TvCheckNameServer: Retry name server query, 4 seconds "), 1u);
    EXPECT_EQ(a_->AdapterState, TV_AS_READY) << "after a complete update";
    EXPECT_EQ(a_->LinkDownTimerArmed, 1u);
    EXPECT_EQ(a_->NameServerRetrySeconds, 5u);
    EXPECT_TRUE(Run([&] { return TvCheckNameServer(a_, 0); }));
    EXPECT_EQ(CountLines("TvCheckNameServer: Retry name server query, 5 seconds "), 0u)
        << "every fourth second only";
    a_->NameServerRetrySeconds = 8;
    EXPECT_TRUE(Run([&] { return TvCheckNameServer(a_, 0); }));
    EXPECT_EQ(a_->NameServerRetryState, 3u) << "given up at the limit";
    EXPECT_EQ(a_->NameServerRetrySeconds, 0u);
}

// ---- the end of an interrupt-driven pass -------------------------------------------------------

TEST_F(DiscoveryTest, PassEndAbortFreesTheDescriptorsAndTakesTheNextRscn) {
    Begin();
    a_->AdapterFlags |= kAfAbort;
    a_->SnsState = 9;
    a_->IoDescUsage = 0x0003;
    a_->IoDescs[0].IoDescFlags = TV_IOD_IN_USE;
    Queue({0x00010203});
    a_->VpRscnCount = 0;
    a_->ExtraFlags5 &= ~0x200u;
    AsDriver(sim::kDispatchLevel, [&] { TvIFProcComplete(a_); });
    EXPECT_FALSE(a_->AdapterFlags & kAfAbort);
    EXPECT_EQ(a_->IoDescs[0].IoDescFlags & TV_IOD_IN_USE, 0);
    EXPECT_EQ(a_->IoDescUsage & 0x0001, 0);
    EXPECT_EQ(a_->RscnOut, 1u) << "the waiting RSCN is taken";
    ASSERT_EQ(a_->VpRscnCount, 1);
    EXPECT_EQ(a_->VpRscnList[0], 0x00010203u);
}

TEST_F(DiscoveryTest, PassEndMarksNotReadyDevicesForTheCheckAndRunsAWaitingUpdate) {
    Begin();
    Device(0, kDfPublic, kNotReady, 0x85);
    a_->AdapterFlags |= kAfPortUpdate | kAfFullUpdate | kAfPolling;
    a_->SnsState = 9;
    Mark();
    AsDriver(sim::kPassiveLevel, [&] { TvIFProcComplete(a_); });
    a_->AdapterFlags &= ~kAfPolling;
    EXPECT_TRUE(a_->AdapterFlags & kAfCheckOnline);
    EXPECT_EQ(a_->SnsState, 0u);
    EXPECT_FALSE(a_->AdapterFlags & kAfPortUpdate) << "the update asked for meanwhile runs";
}

TEST_F(DiscoveryTest, FailedFabricPortCheckEndsThePassForTheTimerToRestart) {
    Begin();
    a_->BrocadeSwitch = 0xFFFF;
    a_->ExtendedFlags &= ~0x00040000u;
    a_->AdapterFlags &= ~kAfPortUpdate;
    model_->fail_mailbox(0x006A, 0x4005);
    Mark();
    AsDriver(sim::kDispatchLevel, [&] { EXPECT_EQ(TvUpdateFlPortsIntrVp(a_, 0), 0u); });
    EXPECT_EQ(Commands(0x006A), 1u);
    EXPECT_TRUE(a_->ExtendedFlags & 0x00040000u) << "the delayed-update bit";
    EXPECT_EQ(a_->SnsState, 0u);
    EXPECT_EQ(LinesFrom("TvIFProcComplete: EF ").size(), 1u) << "the pass ended";
    a_->ExtendedFlags &= ~0x00040000u;
}

}  // namespace
}  // namespace tv::testing
