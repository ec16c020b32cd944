// The network fuzz campaigns against tvport on a 25xx adapter: booted once per campaign to one
// target of two LUNs on a switch, registered for state changes so that RSCNs reach the driver.
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/fuzz/campaign.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using fuzz::CampaignCase;
using fuzz::kCampaigns;

class TvportFuzz : public TvTest, public ::testing::WithParamInterface<CampaignCase> {
  protected:
    void TearDown() override {
        TvTest::TearDown();
        if (model_ != nullptr)
            model_->disconnect();
    }
    std::unique_ptr<sim::fabric::Fabric> fabric_;
    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
};

TEST_P(TvportFuzz, SurvivesTheCampaignAndStaysUsable) {
    fabric_ = std::make_unique<sim::fabric::Fabric>(host);
    sim::fabric::SwitchConfig sw;
    sw.name = "sw1";
    sim::fabric::Switch& fabricSwitch = fabric_->add_switch(sw);
    sim::fabric::Target& target = fabric_->add_target(ArrayConfig(1, 2));
    fabric_->attach(target, fabricSwitch);
    sim::fabric::HostPortConfig hp;
    hp.name = "hba0";
    hp.wwpn = 0x210000005E2532A0ull;  // the default NVRAM port name
    hp.wwnn = 0x200000005E2532A0ull;
    auto port = fabric_->add_host_port(hp);
    fabric_->attach(*port, fabricSwitch);
    sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
    sim::tavrin::NvramSpec nvram;
    nvram.options3 = 0x4020;  // the firmware registers for state changes
    config.flash_spec->nvram.push_back(nvram);
    model_ = AddAdapter(config);
    model_->connect(port);
    adapter_ = Start(*model_);
    ASSERT_NE(adapter_, nullptr);
    ASSERT_TRUE(RunUntilDiscoveryQuiet(Ext(adapter_)));
    adapter_->rescan();
    ASSERT_EQ(adapter_->luns().size(), 2u);

    fuzz::Rig rig;
    rig.host = &host;
    rig.fabric = fabric_.get();
    rig.port = port.get();
    rig.target = &target;
    rig.adapter = adapter_;
    for (const sim::storport::Lun& lun : adapter_->luns())
        rig.luns.push_back(lun.address);
    rig.block_size = adapter_->luns()[0].block_size;
    rig.set_link = [this](bool up) {
        if (up)
            model_->link_up();
        else
            model_->link_down();
    };
    const fuzz::Campaign campaign = GetParam().make();
    const fuzz::Outcome out =
        fuzz::Run(rig, campaign, fuzz::SettingsFromEnvironment(campaign.default_iterations));
    EXPECT_FALSE(out.finding.has_value());
    EXPECT_GT(out.mutated, 0u) << "no trigger reached its frame";
}

INSTANTIATE_TEST_SUITE_P(Campaigns, TvportFuzz, ::testing::ValuesIn(kCampaigns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::testing
