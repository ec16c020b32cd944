// An adapter given a read with a long scatter-gather list while the host places every page of a
// buffer apart from the next, so that the SRB extension's descriptor list runs on contiguously
// only to the end of its page.
// - DHI-2/3: the adapter reads the command's BDE list from the extension in one piece; a list of
//   400 elements (over 4,800 bytes) runs past the page, and the read fails with
//   SRB_STATUS_INVALID_REQUEST without reaching the target. DHI-2 (standard command, list of
//   FCP_CMND, FCP_RSP and the data) and DHI-3 (extended command, list of the data) modes.
// - DHI-4 BDE form: the host copies the list into the exchange's SGL, so a list longer than the
//   page's run (240 elements, over the 213 BDEs that fit after byte 1,536) moves all the data;
//   a list the context cannot count (254 elements and FCP_CMND, FCP_RSP: over 255) is refused.
// - DHI-4 SGE-list form: the adapter reads the request's own 16-byte SGEs by DMA, and 242 of
//   them run past the page: refused as on DHI-2/3.
// The same read afterwards, with the pages placed together, moves the target's data. The host
// checks DMA and SRB completions throughout.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "platform/host/dma.h"
#include "tests/crvcna_scenario.h"

namespace {

using crv::testing::AdapterCase;
using crv::testing::kDhi4Adapter;
using sim::storport::DataDirection;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kPage = 4096;
constexpr uint64_t kLba = 0x1000;

struct SgListCase {
    const char* name;
    AdapterCase adapter;
    uint8_t chipType;        // DHI-4: not 0 selects the SGE-list command form
    const char* parameters;  // elements per request: 128 << ExtTransferSize
    uint32_t pages;          // one scatter-gather element each when placed apart
    bool refusedApart;       // the list cannot be carried with the pages apart
    uint32_t pagesTogether;  // the read with the pages placed together (0: the same read)
};

void PrintTo(const SgListCase& c, std::ostream* os) {
    *os << c.name;
}

class CrvcnaSgList : public crv::testing::CrvcnaScenario,
                     public ::testing::WithParamInterface<SgListCase> {
  protected:
    void TearDown() override {
        host.dma().set_discontiguous(false);
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
    }

    // One LUN behind the switch; the case's element count per request exceeds its read's, so
    // that the list, not the element count, is what limits the read.
    void Boot() {
        const SgListCase& k = GetParam();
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
        if (k.adapter.dhi23) {
            AddAdapter(k.adapter);
        } else {
            sim::corvane::Dhi4Config config;
            config.chip_type = k.chipType;
            config.xecb = k.chipType != 0;  // the SGE-list form goes on 128-byte entries
            AddAdapter(config);
        }
        SetParameters(k.parameters);
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        ASSERT_TRUE(host.run_until(
            [&] { return adapter_->luns().size() == 1 && !adapter_->rescan_pending(); },
            host.now() + 60 * sim::kSecond));
        ASSERT_GE(adapter_->config().NumberOfPhysicalBreaks, k.pages);
    }

    ScsiResult Read(uint32_t kPages) {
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

TEST_P(CrvcnaSgList, AListPastTheExtensionsContiguousRunIsCarriedWholeOrRefused) {
    const SgListCase& k = GetParam();
    Boot();
    if (HasFatalFailure())
        return;
    std::vector<uint8_t> ram(size_t(k.pages) * kPage);
    for (size_t i = 0; i < ram.size(); ++i)
        ram[i] = uint8_t(i * 13 + (i >> 12));
    target_->lun(0)->write_blocks(kLba, uint32_t(ram.size() / kBlockSize), ram.data());

    host.dma().set_discontiguous(true);
    unsigned before = reads_;
    ScsiResult apart = Read(k.pages);
    ASSERT_TRUE(apart.completed);
    if (k.refusedApart) {
        EXPECT_EQ(SRB_STATUS(apart.srb_status), SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(apart.class_retries, 0u);
        EXPECT_EQ(reads_, before) << "the read reached the target";
    } else {
        ASSERT_TRUE(apart.ok()) << int(apart.srb_status);
        EXPECT_EQ(apart.data, ram) << "data of an element was not moved";
        ++before;
        EXPECT_EQ(reads_, before);
    }

    host.dma().set_discontiguous(false);
    uint32_t together = k.pagesTogether != 0 ? k.pagesTogether : k.pages;
    ScsiResult read = Read(together);
    ASSERT_TRUE(read.ok()) << int(read.srb_status);
    EXPECT_TRUE(std::equal(read.data.begin(), read.data.end(), ram.begin()));
    EXPECT_EQ(reads_, before + 1);
}

const AdapterCase kDhi2Line = {"Dhi2Line", true, "DhiMode=2", 0, false};
const AdapterCase kDhi3Messages = {"Dhi3Messages", true, "DhiMode=3", 8, true};

const SgListCase kCases[] = {
    {"Dhi2Line", kDhi2Line, 0, "ExtTransferSize=2", 400, true, 0},
    {"Dhi3Messages", kDhi3Messages, 0, "ExtTransferSize=2", 400, true, 0},
    {"Dhi4Bde", kDhi4Adapter, 0, "ExtTransferSize=1", 240, false, 0},
    {"Dhi4BdeOverTheInUseCount", kDhi4Adapter, 0, "ExtTransferSize=1", 254, true, 0},
    // Together, a buffer is one element; an SGE carries at most 64 KB of it.
    {"Dhi4Sgl", kDhi4Adapter, 1, "ExtTransferSize=1", 240, true, 16},
};

INSTANTIATE_TEST_SUITE_P(Families, CrvcnaSgList, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SgListCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
