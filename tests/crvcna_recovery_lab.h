// Fixture of the crvcna recovery scenarios: the scenario network (tests/crvcna_scenario.h) with
// one FCP target of two LUNs of 512-byte blocks, the adapter of a case started through Storport
// and scanned, and the requests the scenarios keep in flight. The host checks leaks at the end.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "tests/crvcna_scenario.h"

namespace crv::testing {

class CrvcnaRecoveryLab : public CrvcnaScenario {
  protected:
    static constexpr uint32_t kBlockSize = 512;
    static constexpr unsigned kLuns = 2;

    void SetUp() override {
        CrvcnaScenario::SetUp();
        target_ = &fabric_->add_target(ArrayConfig(
            "array1", 0x5000000000000031ULL, 0x5100000000000031ULL, kLuns, 1u << 16, kBlockSize));
        fabric_->attach(*target_, *switch_);
    }
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        CrvcnaScenario::TearDown();
    }

    void Boot(const AdapterCase& c = kDhi4Adapter) {
        AddAdapter(c);
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        ASSERT_TRUE(WaitForLuns());
    }
    bool WaitForLuns(sim::Nanoseconds within = 60 * sim::kSecond) {
        return host.run_until(
            [&] { return adapter_->luns().size() == kLuns && !adapter_->rescan_pending(); },
            host.now() + within);
    }

    // Reads in flight on both LUNs, through the class driver's retries.
    std::vector<uint64_t> SubmitReads(unsigned count) {
        std::vector<uint64_t> ids;
        for (unsigned i = 0; i < count; ++i) {
            sim::storport::ScsiRequest r;
            r.address = sim::storport::LunAddress{0, 0, uint8_t(i % kLuns)};
            r.cdb = {0x28, 0, 0, 0, 0, uint8_t(i * 8), 0, 0, 8, 0};
            r.direction = sim::storport::DataDirection::In;
            r.data.resize(8 * kBlockSize);
            ids.push_back(adapter_->submit_class(r));
        }
        return ids;
    }
    bool AllDone(const std::vector<uint64_t>& ids, sim::Nanoseconds within) {
        return host.run_until(
            [&] {
                return std::all_of(ids.begin(), ids.end(),
                                   [&](uint64_t id) { return adapter_->done(id); });
            },
            host.now() + within);
    }
    // A write and its read-back on LUN 1.
    void ExpectDataMoves(uint8_t seed) {
        std::vector<uint8_t> data(16 * kBlockSize);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(seed + i * 13);
        ASSERT_TRUE(adapter_->write(sim::storport::LunAddress{0, 0, 1}, 4096, data).ok());
        sim::storport::ScsiResult back =
            adapter_->read(sim::storport::LunAddress{0, 0, 1}, 4096, 16);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.data, data);
    }

    sim::fabric::Target* target_ = nullptr;
    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
};

}  // namespace crv::testing
