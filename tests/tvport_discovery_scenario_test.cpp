// tvport's target discovery end to end, as a user sees it: a 25xx booted on a switched fabric
// finds its targets by itself (start-up update, name-server registrations, logins), Storport's
// scan finds their LUNs and a verified workload runs; a private loop's targets come from the
// firmware's port list.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tvport/discovery/devdb.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kSecond;

constexpr ULONG kDfPublic = 0x00000002;         // device flags bit 1
constexpr ULONG kDfInitiatorOnly = 0x40000000;  // bit 30
constexpr uint8_t kOnline = 1;
constexpr uint32_t kNameServer = 0xFFFFFC;
// Name-server registrations (CT command codes).
constexpr uint16_t kRftId = 0x0217, kRffId = 0x021F, kRnnId = 0x0213, kRsnnNn = 0x0239;

std::array<UCHAR, 8> Msb(sim::fabric::Wwn w) {
    std::array<UCHAR, 8> b{};
    for (int i = 0; i < 8; i++)
        b[i] = UCHAR(w >> (56 - 8 * i));
    return b;
}

class DiscoveryScenario : public TvTest {
  protected:
    void TearDown() override {
        TvTest::TearDown();
        if (model_ != nullptr)
            model_->disconnect();
    }
    // A switch with `targets` four-LUN arrays (n = 1 ..) and, with `initiator`, one other
    // initiator port; the 25xx's NVRAM asks its firmware for the state-change registration
    // (options 3 bit 5), as the sixteen-target lab does. The adapter starts without a scan.
    void Build(int targets, bool initiator) {
        if (fabric_ == nullptr)
            fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        if (loop_ == nullptr) {
            sim::fabric::SwitchConfig sw;
            sw.name = "sw1";
            switch_ = &fabric_->add_switch(sw);
        }
        for (int n = 1; n <= targets; n++)
            Join(uint32_t(n));
        if (initiator) {
            sim::fabric::TargetConfig c;
            c.name = "host2";
            c.wwpn = sim::fabric::make_wwpn(0x200);
            c.wwnn = sim::fabric::make_wwnn(0x200);
            c.role = sim::fabric::PortRole::kInitiator;
            initiator_ = &fabric_->add_target(c);
            Attach(*initiator_);
        }
        sim::fabric::HostPortConfig hp;
        hp.name = "hba0";
        hp.wwpn = 0x210000005E2532A0ull;  // the default NVRAM port name
        hp.wwnn = 0x200000005E2532A0ull;
        auto port = fabric_->add_host_port(hp);
        Attach(*port);
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.type == 0x20 && s.d_id == kNameServer && s.payload.size() >= 10 &&
                (s.f_ctl & 0x800000) == 0)
                ct_[s.s_id].push_back(uint16_t(s.payload[8] << 8 | s.payload[9]));
        });
        sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
        sim::tavrin::NvramSpec nvram;
        nvram.options3 = 0x4020;
        nvram.login_retry_count = login_retries_;
        config.flash_spec->nvram.push_back(nvram);
        model_ = AddAdapter(config);
        model_->connect(port);
        SetParameters("dbglevel=3");
        sim::storport::StartOptions options;
        options.scan = false;
        adapter_ = Start(*model_, options);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
    }
    // Target n: four LUNs, attached to the switch.
    sim::fabric::Target& Join(uint32_t n) {
        const sim::fabric::TargetConfig c = ArrayConfig(n, 4);
        sim::fabric::Target& t = fabric_->add_target(c);
        targets_[n] = &t;
        Attach(t);
        return t;
    }
    void Attach(sim::fabric::Port& p) {
        if (loop_ != nullptr)
            fabric_->attach(p, *loop_);
        else
            fabric_->attach(p, *switch_);
    }
    // Until the adapter is ready with no name-server command and no login outstanding.
    bool Settled(sim::Nanoseconds within = 20 * kSecond) {
        return host.run_until(
            [&] {
                return a_->AdapterState == TV_AS_READY && a_->SnsState == 0 && a_->IoDescUsage == 0;
            },
            host.now() + within);
    }
    // The device entry (in use) with target n's port name, or nullptr.
    TvDeviceDataEntry* DeviceOf(uint32_t n) {
        const auto name = Msb(targets_[n]->wwpn());
        for (ULONG i = 0; i < a_->NumDb; i++) {
            TvDeviceDataEntry& d = a_->DeviceDatabase[i];
            if ((d.DeviceFlags & TV_DF_IN_USE) && std::memcmp(d.PortName, name.data(), 8) == 0)
                return &d;
        }
        return nullptr;
    }
    // Storport's bus-change log from entry `from` of the call log on.
    std::vector<uint64_t> BusChanges(size_t from = 0) {
        std::vector<uint64_t> buses;
        const auto& log = adapter_->call_log();
        for (size_t i = from; i < log.size(); i++)
            if (log[i].kind == sim::storport::CallKind::BusChangeDetected)
                buses.push_back(log[i].value);
        return buses;
    }
    uint32_t OwnId() const {
        return uint32_t(a_->AdapterPortId[0]) << 16 | uint32_t(a_->AdapterPortId[1]) << 8 |
               a_->AdapterPortId[2];
    }

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    sim::fabric::Loop* loop_ = nullptr;  // set by a private-loop test before Build
    std::map<uint32_t, sim::fabric::Target*> targets_;
    sim::fabric::Target* initiator_ = nullptr;
    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
    uint16_t login_retries_ = 8;                    // NVRAM word 0x24, the default image's value
    std::map<uint32_t, std::vector<uint16_t>> ct_;  // CT command codes to the name server, by S_ID
};

TEST_F(DiscoveryScenario, SixteenTargetsAreFoundLoggedInScannedAndCarryVerifiedIo) {
    Build(16, true);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(a_->CurrRcpConfig, 3) << "an F_Port";

    // Every array online in the device database as a public device; the initiator kept in the
    // host database only.
    std::set<ULONG> slots;
    for (uint32_t n = 1; n <= 16; n++) {
        SCOPED_TRACE(n);
        TvDeviceDataEntry* d = DeviceOf(n);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->DeviceState, kOnline);
        EXPECT_NE(d->DeviceFlags & kDfPublic, 0u);
        const uint32_t id = targets_[n]->port_id();
        EXPECT_EQ(d->PortId[0], UCHAR(id >> 16));
        EXPECT_EQ(d->PortId[1], UCHAR(id >> 8));
        EXPECT_EQ(d->PortId[2], UCHAR(id));
        EXPECT_EQ(std::memcmp(d->NodeName, Msb(targets_[n]->wwnn()).data(), 8), 0);
        slots.insert(ULONG(d - a_->DeviceDatabase));
    }
    EXPECT_EQ(slots.size(), 16u);
    const auto initiator = Msb(initiator_->wwpn());
    int kept = 0;
    for (USHORT h = 0; h <= a_->LastHostSlot; h++) {
        const TvHostDataEntry& e = a_->HostDatabase[h];
        if ((e.HostFlags & TV_DF_IN_USE) && std::memcmp(e.PortName, initiator.data(), 8) == 0) {
            kept++;
            EXPECT_NE(e.HostFlags & kDfInitiatorOnly, 0u) << "an initiator";
        }
    }
    EXPECT_EQ(kept, 1);
    for (ULONG i = 0; i < a_->NumDb; i++) {
        const TvDeviceDataEntry& d = a_->DeviceDatabase[i];
        if (d.DeviceFlags & TV_DF_IN_USE) {
            EXPECT_NE(std::memcmp(d.PortName, initiator.data(), 8), 0) << "not presented";
        }
    }

    // The adapter registers itself with the name server once the timer's delay has passed.
    ASSERT_TRUE(host.run_until(
        [&] {
            const sim::fabric::NameServerEntry* e = fabric_->name_server_entry(OwnId());
            return e != nullptr && e->is_fc4_type(0x08) && !e->symbolic_node_name.empty();
        },
        host.now() + 60 * kSecond));
    ASSERT_TRUE(Settled()) << "AS " << int(a_->AdapterState) << " SnsState " << a_->SnsState
                           << " IoDescUsage " << a_->IoDescUsage;
    const sim::fabric::NameServerEntry* own = fabric_->name_server_entry(OwnId());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->is_fc4_type(0x08));
    EXPECT_EQ(own->fc4_features.count(0x08), 1u);
    EXPECT_FALSE(own->symbolic_node_name.empty());
    const std::vector<uint16_t>& sent = ct_[OwnId()];
    for (uint16_t code : {kRftId, kRffId, kRnnId, kRsnnNn})
        EXPECT_GE(std::count(sent.begin(), sent.end(), code), 1) << std::hex << code;

    // Start-up leaves the first look at the buses to Storport's own scan; anything the
    // registrations' passes notify is bus 0, once.
    const std::vector<uint64_t> startup = BusChanges();
    EXPECT_LE(startup.size(), 1u);
    for (uint64_t bus : startup)
        EXPECT_EQ(bus, 0u);

    // Storport's scan finds the 64 LUNs, and each carries a write read back intact.
    adapter_->rescan();
    ASSERT_EQ(adapter_->luns().size(), 64u);
    uint8_t seed = 1;
    for (const sim::storport::Lun& lun : adapter_->luns()) {
        SCOPED_TRACE(::testing::Message()
                     << int(lun.address.target) << ":" << int(lun.address.lun));
        const std::vector<uint8_t> data = TestPattern(8 * lun.block_size, seed++);
        ASSERT_TRUE(adapter_->write(lun.address, 100 + seed, data).ok());
        sim::storport::ScsiResult r = adapter_->read(lun.address, 100 + seed, 8);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.data, data);
    }
}

// At run time: a target joins (the switch's RSCN), one leaves, and a fabric-wide RSCN arrives
// while the leaver's pass runs. That pass is aborted and run again for the fabric-wide word.
// The joiner ends online; the leaver stays not ready while the one-second timer counts it down
// and goes offline once PortDownRetryCount seconds have passed. A pass that leaves no device
// counting notifies bus 0 once; passes while one counts leave the notice to the count-down's end.
TEST_F(DiscoveryScenario, JoinerLeaverAndAFabricWideRscnDuringAPass) {
    Build(3, false);
    ASSERT_TRUE(Settled());
    auto pass_over = [&] {
        host.run_for(50 * sim::kMillisecond);
        return Settled();
    };

    size_t from = adapter_->call_log().size();
    Join(4);
    ASSERT_TRUE(pass_over());
    ASSERT_NE(DeviceOf(4), nullptr);
    EXPECT_EQ(DeviceOf(4)->DeviceState, TV_DS_ONLINE) << "the joiner";
    // A notice comes from the pass, or from the timer's check of the next second.
    host.run_for(kSecond + 100 * sim::kMillisecond);
    EXPECT_EQ(BusChanges(from), std::vector<uint64_t>{0}) << "one notice for the joiner's pass";

    from = adapter_->call_log().size();
    fabric_->disappear(*targets_[3]);
    ASSERT_TRUE(host.run_until([&] { return a_->SnsState != 0; }, host.now() + kSecond))
        << "the leaver's pass runs";
    fabric_->send_rscn_to_registered({0x03000000});
    ASSERT_TRUE(pass_over());
    const sim::Nanoseconds passEnd = host.now();
    EXPECT_TRUE(HasLine("abort current update"));
    EXPECT_TRUE(HasLine("TvIFProcComplete: Abort port update"));
    EXPECT_TRUE(HasLine("TvIFProcRscnEntry: Process RSCN 03000000"));
    for (uint32_t n : {1u, 2u, 4u})
        EXPECT_EQ(DeviceOf(n)->DeviceState, TV_DS_ONLINE) << n;
    ASSERT_NE(DeviceOf(3), nullptr);
    EXPECT_EQ(DeviceOf(3)->DeviceState, TV_DS_NOT_READY) << "the leaver";
    EXPECT_TRUE(BusChanges(from).empty()) << "the leaver counts down: no notice from its passes";

    const sim::Nanoseconds limit = a_->PortDownRetryCount * kSecond;
    ASSERT_GT(limit, 2 * kSecond);
    host.run_until([] { return false; }, passEnd + limit - kSecond);
    EXPECT_EQ(DeviceOf(3)->DeviceState, TV_DS_NOT_READY) << "still counting";
    ASSERT_TRUE(host.run_until([&] { return DeviceOf(3)->DeviceState == TV_DS_OFFLINE; },
                               passEnd + limit + 3 * kSecond));
    host.run_for(kSecond);
    EXPECT_EQ(BusChanges(from), std::vector<uint64_t>{0}) << "one notice when the count ends";
}

// The timer's name-server retries are bounded by the NVRAM login retry count, in seconds.
TEST_F(DiscoveryScenario, NameServerRetryLimitIsTheNvramLoginRetryCount) {
    login_retries_ = 5;
    Build(1, false);
    EXPECT_EQ(a_->NameServerRetryLimit, 5u);
}

// A private loop of three enclosures (the private-loop lab's shape): no fabric, so the targets
// come from the firmware's port list, each a loop device online under its loop ID, and their
// LUNs carry data.
TEST_F(DiscoveryScenario, PrivateLoopTargetsComeFromThePortList) {
    fabric_ = std::make_unique<sim::fabric::Fabric>(host);
    loop_ = &fabric_->add_loop({"loop1", 4});
    Build(3, false);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(a_->CurrRcpConfig, 0) << "a private loop";
    for (uint32_t n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        TvDeviceDataEntry* d = DeviceOf(n);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->DeviceState, kOnline);
        EXPECT_EQ(d->DeviceFlags & kDfPublic, 0u) << "a loop device";
        EXPECT_LT(d->LoopId, 0x7F0);
        EXPECT_EQ(d->PortId[2], UCHAR(targets_[n]->port_id()));
    }
    EXPECT_TRUE(HasLine("TvUpdateDeviceDatabase: SCSI device at ID "));
    adapter_->rescan();
    ASSERT_EQ(adapter_->luns().size(), 12u);
    const sim::storport::Lun& lun = adapter_->luns().back();
    const std::vector<uint8_t> data = TestPattern(8 * lun.block_size, 9);
    ASSERT_TRUE(adapter_->write(lun.address, 64, data).ok());
    sim::storport::ScsiResult r = adapter_->read(lun.address, 64, 8);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, data);
}

}  // namespace
}  // namespace tv::testing
