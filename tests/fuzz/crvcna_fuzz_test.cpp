// The network fuzz campaigns against crvcna on a DHI-4 adapter and on a DHI-2/3 adapter in
// DHI-3 and DHI-2 mode: booted once per campaign to one target of two LUNs on a switch.
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/crvcna_scenario.h"
#include "tests/fuzz/campaign.h"

namespace {

using crv::testing::AdapterCase;

const AdapterCase kFuzzAdapters[] = {
    crv::testing::kDhi4Adapter,
    {"Dhi3", true, "DhiMode=3", 8, true},
    {"Dhi2", true, "DhiMode=2", 8, true},
};

using fuzz::CampaignCase;
using fuzz::kCampaigns;

// Boots the adapter of a case to one target of two LUNs and hands the campaign its rig.
class CrvcnaFuzzLab : public crv::testing::CrvcnaScenario {
  protected:
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        crv::testing::CrvcnaScenario::TearDown();
    }
    void Boot(const AdapterCase& c) {
        sim::fabric::Target& target = fabric_->add_target(
            ArrayConfig("array1", 0x5000000000000041ULL, 0x5100000000000041ULL, 2, 1u << 16, 512));
        fabric_->attach(target, *switch_);
        AddAdapter(c);
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        ASSERT_TRUE(host.run_until(
            [&] { return adapter_->luns().size() == 2 && !adapter_->rescan_pending(); },
            host.now() + 60 * sim::kSecond));
        rig_.host = &host;
        rig_.fabric = fabric_.get();
        rig_.port = port_.get();
        rig_.target = &target;
        rig_.adapter = adapter_;
        for (const sim::storport::Lun& lun : adapter_->luns())
            rig_.luns.push_back(lun.address);
        rig_.set_link = [this](bool up) { SetCable(up); };
    }
    sim::storport::Adapter* adapter_ = nullptr;
    fuzz::Rig rig_;
};

class CrvcnaFuzz : public CrvcnaFuzzLab,
                   public ::testing::WithParamInterface<std::tuple<AdapterCase, CampaignCase>> {};

TEST_P(CrvcnaFuzz, SurvivesTheCampaignAndStaysUsable) {
    Boot(std::get<0>(GetParam()));
    ASSERT_FALSE(HasFailure());
    const fuzz::Campaign campaign = std::get<1>(GetParam()).make();
    const fuzz::Outcome out =
        fuzz::Run(rig_, campaign, fuzz::SettingsFromEnvironment(campaign.default_iterations));
    EXPECT_FALSE(out.finding.has_value());
    EXPECT_GT(out.mutated, 0u) << "no trigger reached its frame";
}

// The checks themselves: a cable that is pulled and never comes back (the recovery's link
// bounce included) leaves the port unusable, which the tenth iteration's verified write reports
// with the replay line; and a frame the stimulus never provokes is no mutation.
TEST_F(CrvcnaFuzzLab, APortLeftUnusableIsAFindingWithItsReplay) {
    Boot(crv::testing::kDhi4Adapter);
    ASSERT_FALSE(HasFailure());
    bool pulled = false;
    rig_.set_link = [&](bool) {
        if (!pulled)
            SetCable(false);
        pulled = true;
    };
    fuzz::Campaign campaign;
    campaign.name = "cable";
    campaign.triggers = {{"pull", sim::fabric::FrameClass::kBls, 0, [&](fuzz::Rig& r) {
                              r.set_link(false);
                              return std::vector<uint64_t>{};
                          }}};
    fuzz::Settings settings;
    settings.seed = 7;
    settings.iterations = 12;
    fuzz::Outcome out;
    {
        ::testing::TestPartResultArray failures;
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        out = fuzz::Run(rig_, campaign, settings);
        ASSERT_EQ(failures.size(), 1);
        EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("stayed unusable"),
                  std::string::npos);
    }
    ASSERT_TRUE(out.finding.has_value());
    EXPECT_NE(out.finding->find("FUZZ_SEED=7 FUZZ_ITERS=10"), std::string::npos) << *out.finding;
    EXPECT_NE(out.finding->find("iteration 9, trigger pull, no frame mutated"), std::string::npos)
        << *out.finding;
    EXPECT_EQ(out.iterations, 9u);
    EXPECT_EQ(out.mutated, 0u);
    // Put the cable back so that the stop finds the port as a user would.
    SetCable(true);
    host.run_for(30 * sim::kSecond);
}

INSTANTIATE_TEST_SUITE_P(Campaigns, CrvcnaFuzz,
                         ::testing::Combine(::testing::ValuesIn(kFuzzAdapters),
                                            ::testing::ValuesIn(kCampaigns)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
