// A DHI-2/3 adapter given a read whose scatter-gather list its FCP command cannot carry: the
// adapter reads the command's BDE list from the SRB extension in one physically contiguous
// piece, and with the host placing every page of a buffer apart from the next, a list of 400
// elements (over 4,800 bytes) runs past the extension's page. The request fails with
// SRB_STATUS_INVALID_REQUEST without reaching the target or the adapter, and the same read
// afterwards, with the pages placed together, moves the target's data. Both DHI-2 (standard
// command, list of FCP_CMND, FCP_RSP and the data) and DHI-3 (extended command, list of the
// data) modes. The host checks DMA and SRB completions throughout.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "platform/host/dma.h"
#include "tests/crvcna_scenario.h"

namespace {

using crv::testing::AdapterCase;
using sim::storport::DataDirection;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPages = 400;  // one scatter-gather element each when placed apart
constexpr uint64_t kLba = 0x1000;

class CrvcnaDhi23SgList : public crv::testing::CrvcnaScenario,
                          public ::testing::WithParamInterface<AdapterCase> {
  protected:
    void TearDown() override {
        host.dma().set_discontiguous(false);
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
    }

    // One LUN behind the switch; 516 elements per request (ExtTransferSize 2), so that the
    // list, not the element count, is what limits the read.
    void Boot() {
        sim::fabric::TargetConfig t = ArrayConfig("array1", 0x5000000000000031ULL,
                                                  0x5100000000000031ULL, 1, 1u << 20, kBlockSize);
        target_ = &fabric_->add_target(t);
        fabric_->attach(*target_, *switch_);
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.type == sim::fabric::fctype::kFcp &&
                s.r_ctl == sim::fabric::rctl::kUnsolicitedCmd && s.payload.size() >= 32 &&
                s.payload[12] == 0x28)
                ++reads_;
        });
        AddAdapter(GetParam());
        SetParameters("ExtTransferSize=2");
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        ASSERT_TRUE(host.run_until(
            [&] { return adapter_->luns().size() == 1 && !adapter_->rescan_pending(); },
            host.now() + 60 * sim::kSecond));
        ASSERT_GE(adapter_->config().NumberOfPhysicalBreaks, kPages);
    }

    ScsiResult Read() {
        ScsiRequest r;
        r.address = {0, adapter_->luns()[0].address.target, 0};
        uint32_t blocks = kPages * kPage / kBlockSize;
        r.cdb = {0x28,
                 0,
                 0,
                 0,
                 uint8_t(kLba >> 8),
                 uint8_t(kLba),
                 0,
                 uint8_t(blocks >> 8),
                 uint8_t(blocks),
                 0};
        r.direction = DataDirection::In;
        r.data.assign(size_t(kPages) * kPage, 0);
        return adapter_->execute(r);
    }

    sim::storport::Adapter* adapter_ = nullptr;
    sim::fabric::Target* target_ = nullptr;
    unsigned reads_ = 0;
};

TEST_P(CrvcnaDhi23SgList, AListPastTheExtensionsContiguousRunFailsTheRequest) {
    Boot();
    if (HasFatalFailure())
        return;
    std::vector<uint8_t> ram(size_t(kPages) * kPage);
    for (size_t i = 0; i < ram.size(); ++i)
        ram[i] = uint8_t(i * 13 + (i >> 12));
    target_->lun(0)->write_blocks(kLba, uint32_t(ram.size() / kBlockSize), ram.data());

    host.dma().set_discontiguous(true);
    unsigned before = reads_;
    ScsiResult refused = Read();
    ASSERT_TRUE(refused.completed);
    EXPECT_EQ(SRB_STATUS(refused.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(refused.class_retries, 0u);
    EXPECT_EQ(reads_, before) << "the read reached the target";

    host.dma().set_discontiguous(false);
    ScsiResult read = Read();
    ASSERT_TRUE(read.ok()) << int(read.srb_status);
    EXPECT_EQ(read.data, ram);
    EXPECT_EQ(reads_, before + 1);
}

const AdapterCase kModes[] = {
    {"Dhi2Line", true, "DhiMode=2", 0, false},
    {"Dhi3Messages", true, "DhiMode=3", 8, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, CrvcnaDhi23SgList, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<AdapterCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
