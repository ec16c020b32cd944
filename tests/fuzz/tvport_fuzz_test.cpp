// The network fuzz campaigns against tvport on a 25xx adapter: booted once per campaign to one
// target of two LUNs on a switch, registered for state changes so that RSCNs reach the driver;
// the DH-CHAP campaign on a switch that requires authentication.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/host/registry.h"
#include "tests/fuzz/campaign.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using fuzz::CampaignCase;
using fuzz::kCampaigns;

// The port's and the switch's DH-CHAP secrets, in "KeyDatabase" and in the switch alike.
const uint8_t kHostSecret[16] = {0x3c, 0x1e, 0x5a, 0x7f, 0x90, 0xb2, 0xd4, 0xe6,
                                 0x08, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70};
const uint8_t kSwitchSecret[16] = {0xa5, 0xb6, 0xc7, 0xd8, 0xe9, 0xf0, 0x01, 0x12,
                                   0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a};
constexpr uint64_t kSwitchAuthName = 0x100000005EA00009ull;
constexpr uint64_t kNodeName = 0x200000005E2532A0ull;  // the default NVRAM node name

class TvportFuzzLab : public TvTest {
  protected:
    void TearDown() override {
        TvTest::TearDown();
        if (model_ != nullptr)
            model_->disconnect();
    }
    // A 25xx on a switch with one target of two LUNs; with `dhchap` the switch requires DH-CHAP
    // and the driver has the secrets of both sides ("fcsp=1" and "KeyDatabase").
    void Boot(bool dhchap) {
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::SwitchConfig sw;
        sw.name = "sw1";
        sim::fabric::Switch& fabricSwitch = fabric_->add_switch(sw);
        sim::fabric::Target& target = fabric_->add_target(ArrayConfig(1, 2));
        fabric_->attach(target, fabricSwitch);
        sim::fabric::HostPortConfig hp;
        hp.name = "hba0";
        hp.wwpn = 0x210000005E2532A0ull;  // the default NVRAM port name
        hp.wwnn = kNodeName;
        port_ = fabric_->add_host_port(hp);
        fabric_->attach(*port_, fabricSwitch);
        if (dhchap) {
            sim::fabric::AuthConfig auth;
            auth.required = true;
            auth.host_secret.assign(reinterpret_cast<const char*>(kHostSecret), 16);
            auth.switch_secret.assign(reinterpret_cast<const char*>(kSwitchSecret), 16);
            auth.switch_auth_name = kSwitchAuthName;
            fabricSwitch.set_auth(auth);
            // Two entries of 24 bytes after the 8-byte header: name, then secret.
            std::vector<uint8_t> keys(56);
            keys[0] = 2;
            for (int i = 0; i < 8; i++) {
                keys[8 + i] = uint8_t(kNodeName >> (56 - 8 * i));
                keys[32 + i] = uint8_t(kSwitchAuthName >> (56 - 8 * i));
            }
            std::copy_n(kHostSecret, 16, keys.begin() + 16);
            std::copy_n(kSwitchSecret, 16, keys.begin() + 40);
            host.registry().set_binary(
                "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvport\\Parameters\\Device",
                "KeyDatabase", keys);
            SetParameters("fcsp=1");
        }
        sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
        sim::tavrin::NvramSpec nvram;
        nvram.options3 = 0x4020;  // the firmware registers for state changes
        config.flash_spec->nvram.push_back(nvram);
        model_ = AddAdapter(config);
        model_->connect(port_);
        adapter_ = Start(*model_);
        ASSERT_NE(adapter_, nullptr);
        ASSERT_TRUE(RunUntilDiscoveryQuiet(Ext(adapter_)));
        adapter_->rescan();
        ASSERT_EQ(adapter_->luns().size(), 2u);

        rig_.host = &host;
        rig_.fabric = fabric_.get();
        rig_.port = port_.get();
        rig_.target = &target;
        rig_.adapter = adapter_;
        for (const sim::storport::Lun& lun : adapter_->luns())
            rig_.luns.push_back(lun.address);
        rig_.block_size = adapter_->luns()[0].block_size;
        rig_.set_link = [this](bool up) {
            if (up)
                model_->link_up();
            else
                model_->link_down();
        };
    }
    void RunCampaign(const fuzz::Campaign& campaign) {
        const fuzz::Outcome out =
            fuzz::Run(rig_, campaign, fuzz::SettingsFromEnvironment(campaign.default_iterations));
        EXPECT_FALSE(out.finding.has_value());
        EXPECT_GT(out.mutated, 0u) << "no trigger reached its frame";
    }

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    std::shared_ptr<sim::fabric::HostPort> port_;
    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    fuzz::Rig rig_;
};

class TvportFuzz : public TvportFuzzLab, public ::testing::WithParamInterface<CampaignCase> {};

TEST_P(TvportFuzz, SurvivesTheCampaignAndStaysUsable) {
    Boot(false);
    ASSERT_FALSE(HasFailure());
    RunCampaign(GetParam().make());
}

// The AUTH_ELS messages of the switch, at its re-authentication and at the fabric login after a
// link bounce; a failed authentication must never lock the port out of the next one.
TEST_F(TvportFuzzLab, SurvivesTheDhChapCampaignAndStaysUsable) {
    Boot(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(Ext(adapter_)->FcspWord & TV_FCSP_AUTHENTICATED, 0u);
    RunCampaign(fuzz::DhChapCampaign());
}

// The name server's accept of the port's PLOGI after a link bounce is lost or garbled on the
// wire: the login is retried or the name server answers anyway, and the LUNs carry I/O again
// without another bounce.
class TvportNameServerLogin : public TvportFuzzLab,
                              public ::testing::WithParamInterface<fuzz::Mutation> {};

TEST_P(TvportNameServerLogin, ALostOrGarbledAcceptAtLinkUpIsRecovered) {
    Boot(false);
    ASSERT_FALSE(HasFailure());
    bool hit = false;
    port_->set_inbound_hook([&](sim::fabric::Sequence& s, const sim::fabric::FrameInfo& i) {
        if (hit || i.frame_class != sim::fabric::FrameClass::kElsReply || i.command != 0x03 ||
            s.s_id != 0xFFFFFC)
            return sim::fabric::HookVerdict::kDeliver;
        hit = true;
        return fuzz::Apply(GetParam(), s.payload) ? sim::fabric::HookVerdict::kDeliver
                                                  : sim::fabric::HookVerdict::kDrop;
    });
    model_->link_down();
    host.run_for(2 * sim::kSecond);
    model_->link_up();
    host.run_for(60 * sim::kSecond);
    ASSERT_TRUE(hit);
    port_->set_inbound_hook(nullptr);
    for (const sim::storport::Lun& lun : adapter_->luns()) {
        std::vector<uint8_t> data(8 * 512, uint8_t(0x5A + lun.address.lun));
        sim::storport::ScsiResult w = adapter_->write(lun.address, 200, data);
        EXPECT_TRUE(w.ok()) << std::hex << unsigned(w.srb_status);
        sim::storport::ScsiResult r = adapter_->read(lun.address, 200, 8);
        EXPECT_TRUE(r.ok() && r.data == data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accepts, TvportNameServerLogin,
    ::testing::Values(fuzz::Mutation{fuzz::MutationKind::kDrop, 0, 0, 0},
                      fuzz::Mutation{fuzz::MutationKind::kCommandByte, 0, 0, 0x01},  // LS_RJT
                      fuzz::Mutation{fuzz::MutationKind::kCommandByte, 0, 0, 0x00},
                      fuzz::Mutation{fuzz::MutationKind::kTruncate, 0, 0, 0},
                      fuzz::Mutation{fuzz::MutationKind::kTruncate, 0, 0, 4},
                      fuzz::Mutation{fuzz::MutationKind::kTruncate, 0, 0, 20},
                      fuzz::Mutation{fuzz::MutationKind::kSetField, 4, 4, 0xFFFFFFFF},
                      fuzz::Mutation{fuzz::MutationKind::kSetField, 20, 4, 0},   // port name
                      fuzz::Mutation{fuzz::MutationKind::kSetField, 68, 4, 0}),  // class 3
    [](const auto& info) { return sim::testing::CaseName(info.param.describe()); });

INSTANTIATE_TEST_SUITE_P(Campaigns, TvportFuzz, ::testing::ValuesIn(kCampaigns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::testing
