// crvcna end to end on FCoE: a DHI-4 FCoE port with FIP on an Ethernet segment where two
// forwarders of the switch advertise themselves, priority 0x80 and 0x90, and an FCP target
// behind the switch. The port reads the FCF table, selects and registers the better forwarder,
// logs in through it and carries I/O; when that forwarder goes away the port leaves the fabric,
// reads the table again and comes back through the other one. The host checks leaks, lock
// rules, SRB completions and DMA throughout.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "platform/host/testing.h"
#include "tests/crvcna_scenario.h"

namespace {

using sim::storport::DataDirection;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

constexpr uint32_t kBlockSize = 512;
constexpr unsigned kLuns = 2;
constexpr uint16_t kBest = 1;    // FCF index of priority 0x80
constexpr uint16_t kSecond = 2;  // FCF index of priority 0x90

class CrvcnaFcoe : public crv::testing::CrvcnaScenario {
  protected:
    void SetUp() override {
        crv::testing::CrvcnaScenario::SetUp();
        lan_ = &fabric_->add_fcoe_network("lan");
        for (auto [index, priority] : {std::pair<uint16_t, uint8_t>{kSecond, 0x90},
                                       std::pair<uint16_t, uint8_t>{kBest, 0x80}}) {
            sim::fabric::FcfConfig f;
            f.index = index;
            f.priority = priority;
            f.vlans = {1002};
            f.mac = {0x0E, 0xFC, 0x00, 0x00, 0x00, uint8_t(index)};
            lan_->add_fcf(*switch_, f);
        }
        fabric_->attach(*port_, *lan_);
        target_ = &fabric_->add_target(ArrayConfig(
            "array1", 0x5000000000000041ULL, 0x5100000000000041ULL, kLuns, 1u << 16, kBlockSize));
        fabric_->attach(*target_, *switch_);
    }
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
    }

    void Boot(bool fip = true) {
        sim::corvane::Dhi4Config config;
        config.fcoe = true;
        config.dcbx_mode = fip ? 1 : 0;
        config.max_link_speed_gbps = 10;
        AddAdapter(config);
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        ASSERT_TRUE(Settle());
    }
    bool Settle() {
        return host.run_until(
            [&] { return adapter_->luns().size() == kLuns && !adapter_->rescan_pending(); },
            host.now() + 120 * sim::kSecond);
    }

    static std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i)
            data[i] = uint8_t(seed * 29 + i * 5 + (i >> 9));
        return data;
    }
    // WRITE (10) then READ (10) of 8 blocks on every LUN: the target's RAM holds what was
    // written and the read brings it back.
    void CheckIo(uint8_t seed) {
        constexpr uint32_t kBlocks = 8;
        for (uint8_t l = 0; l < kLuns; ++l) {
            const uint64_t lba = 100 + seed;
            std::vector<uint8_t> cdb(10, 0);
            cdb[0] = 0x2A;
            cdb[5] = uint8_t(lba);
            cdb[8] = kBlocks;
            ScsiRequest w;
            w.address = {0, 0, l};
            w.cdb = cdb;
            w.direction = DataDirection::Out;
            w.data = Pattern(kBlocks * kBlockSize, uint8_t(seed + l));
            uint64_t id = adapter_->submit(w);
            ASSERT_TRUE(
                host.run_until([&] { return adapter_->done(id); }, host.now() + 60 * sim::kSecond));
            ScsiResult res = adapter_->take_result(id);
            EXPECT_TRUE(res.ok()) << std::hex << int(res.srb_status);
            std::vector<uint8_t> ram(kBlocks * kBlockSize);
            target_->lun(l)->read_blocks(lba, kBlocks, ram.data());
            EXPECT_TRUE(ram == w.data);

            ScsiRequest r;
            r.address = {0, 0, l};
            r.cdb = cdb;
            r.cdb[0] = 0x28;
            r.direction = DataDirection::In;
            r.data.resize(kBlocks * kBlockSize);
            id = adapter_->submit(r);
            ASSERT_TRUE(
                host.run_until([&] { return adapter_->done(id); }, host.now() + 60 * sim::kSecond));
            res = adapter_->take_result(id);
            EXPECT_TRUE(res.ok()) << std::hex << int(res.srb_status);
            EXPECT_TRUE(res.data == ram);
        }
    }

    sim::fabric::FcoeNetwork* lan_ = nullptr;
    sim::fabric::Target* target_ = nullptr;
    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
};

TEST_F(CrvcnaFcoe, TheBestForwarderIsRegisteredAndCarriesIo) {
    Boot();
    EXPECT_EQ(port_->selected_fcf(), std::optional<uint16_t>(kBest));
    EXPECT_EQ(model_->state().fcfis.size(), 1u);
    EXPECT_EQ(model_->state().fcfis.begin()->second.fcf_index, kBest);
    EXPECT_EQ(model_->state().fcfis.begin()->second.vlan_word, 1002u | (1u << 12));
    CheckIo(1);
    EXPECT_EQ(a_->outstanding, 0);
}

TEST_F(CrvcnaFcoe, LosingTheForwarderMovesThePortToTheNextOne) {
    Boot();
    ASSERT_EQ(port_->selected_fcf(), std::optional<uint16_t>(kBest));
    CheckIo(2);
    lan_->remove_fcf(kBest);
    ASSERT_TRUE(host.run_until(
        [&] {
            return port_->selected_fcf() == std::optional<uint16_t>(kSecond) &&
                   model_->state().fcfis.size() == 1 &&
                   model_->state().fcfis.begin()->second.fcf_index == kSecond;
        },
        host.now() + 60 * sim::kSecond));
    ASSERT_TRUE(Settle());
    CheckIo(3);
    EXPECT_EQ(a_->outstanding, 0);
}

// Without FIP the port adds its own FCF record (the default FC-MAP, VLAN 0) and registers it;
// the forwarder using that FC-MAP carries the logins.
TEST_F(CrvcnaFcoe, WithoutFipTheAddedRecordIsRegisteredAndCarriesIo) {
    Boot(false);
    ASSERT_EQ(model_->state().added_fcfs.size(), 1u);
    ASSERT_EQ(model_->state().fcfis.size(), 1u);
    EXPECT_EQ(model_->state().fcfis.begin()->second.fcf_index, 0);
    EXPECT_TRUE(port_->selected_fcf().has_value());
    CheckIo(4);
}

// The forwarder clears the port's virtual link: the port closes its discovery, asks for FCF
// discovery, and two ticks later reads the FCF table again, re-selects the forwarder, logs in
// through it anew and carries I/O again.
TEST_F(CrvcnaFcoe, AClearedVirtualLinkEndsLoggedInAgainThroughTheReselectedForwarder) {
    Boot();
    ASSERT_EQ(port_->selected_fcf(), std::optional<uint16_t>(kBest));
    CheckIo(5);
    const uint64_t els = target_->counters().els_received;
    sim::fabric::Fcf* best = lan_->fcf(kBest);
    ASSERT_NE(best, nullptr);
    best->clear_virtual_links(*port_);
    // The implicit LOGO ended every login: the target hears the port's logins again.
    ASSERT_TRUE(host.run_until([&] { return target_->counters().els_received > els; },
                               host.now() + 60 * sim::kSecond));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(port_->selected_fcf(), std::optional<uint16_t>(kBest));
    CheckIo(6);
    EXPECT_EQ(a_->outstanding, 0);
}

}  // namespace
