// crvcna recovery end to end: a Corvane adapter on a switch with one FCP target of two LUNs.
// On every adapter (DHI-4, and DHI-2/3 in both modes with each kind of interrupt) the firmware
// reports a critical temperature and the adapter is failed with every request completed,
// Storport's stop and restart bring it back, and a surprise removal completes what is
// outstanding and touches no hardware. On DHI-4 the firmware also reports an all-firmware reset
// and the port restarts and carries I/O again, and the interrupt delay follows the load. The
// host checks leaks, lock rules, SRB completions and DMA throughout.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/port_object.h"
#include "platform/host/testing.h"
#include "tests/crvcna_recovery_lab.h"

namespace {

using crv::testing::AdapterCase;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;

// DHI-2/3 host status of a fatal over-temperature; the temperature is in adapter-memory word 44.
constexpr uint32_t kHsFatalTemperature = 1u << 8;

// The scenarios of one family.
class CrvcnaRecovery : public crv::testing::CrvcnaRecoveryLab {};

// The scenarios every adapter runs.
class CrvcnaEveryAdapterRecovery : public crv::testing::CrvcnaRecoveryLab,
                                   public ::testing::WithParamInterface<AdapterCase> {};

// Error 1 = 2 and error 2 = 0 with reset needed and ready: the port restarts through off line
// and on line, re-initialises on the next tick, logs in again and carries I/O. DHI-4 only: the
// port-status error is that family's; a DHI-2/3 firmware asks for its reset with an error
// attention instead (crvcna_dhi23_recovery_test.cpp).
TEST_F(CrvcnaRecovery, AllFirmwareResetRestartsThePortAndIoContinues) {
    Boot();
    uint64_t resets = model_->state().stats.resets;
    model_->faults().work_completion_delay = 3 * sim::kSecond;  // reads in flight at the error
    std::vector<uint64_t> ids = SubmitReads(8);
    host.run_for(10 * sim::kMillisecond);
    ASSERT_GT(adapter_->outstanding(), 0u);
    model_->raise_port_error(2, 0, true, true);
    ASSERT_TRUE(AllDone(ids, 120 * sim::kSecond));
    model_->faults().work_completion_delay = 0;
    for (uint64_t id : ids)
        EXPECT_TRUE(adapter_->take_result(id).ok()) << id;
    host.run_for(20 * sim::kSecond);
    EXPECT_GT(model_->state().stats.resets, resets);  // the port was reset, engaged again
    ASSERT_TRUE(WaitForLuns());
    EXPECT_EQ(a_->devState, 1u);  // DEV_READY
    EXPECT_EQ(a_->offLine, 0);
    ExpectDataMoves(7);
    EXPECT_FALSE(adapter_->paused());
    EXPECT_EQ(a_->adapterPauses, 0);
    EXPECT_EQ(adapter_->outstanding(), 0u);
    for (const std::string& e : model_->state().protocol_errors)
        ADD_FAILURE() << "firmware refused: " << e;
}

// A critical temperature: on DHI-4 error 1 = 1 with error 2 in the critical-temperature range
// and no reset asked for, on DHI-2/3 an error attention with HS bit 8 (the temperature in word
// 44). The port is unrecoverable, the adapter goes off line and every request is completed,
// without the trap state (the firmware has not trapped, there is no dump to fetch); Storport's
// pause for the error is ended.
TEST_P(CrvcnaEveryAdapterRecovery, CriticalTemperatureFailsTheAdapterWithEveryRequestCompleted) {
    Boot(GetParam());
    DelayCompletions(3 * sim::kSecond);  // reads in flight at the error
    std::vector<uint64_t> ids = SubmitReads(8);
    host.run_for(10 * sim::kMillisecond);
    ASSERT_GT(adapter_->outstanding(), 0u);
    if (model23_ != nullptr)
        model23_->raise_error_attention(kHsFatalTemperature, 0, 0, 105);
    else
        model_->raise_port_error(1, 0x00080040, false, false);
    ASSERT_TRUE(AllDone(ids, 120 * sim::kSecond));
    DelayCompletions(0);
    for (uint64_t id : ids)
        EXPECT_FALSE(adapter_->take_result(id).ok()) << id;
    host.run_for(3 * sim::kSecond);
    EXPECT_EQ(a_->offLine, 1);
    ASSERT_NE(a_->portObject, nullptr);
    EXPECT_EQ(a_->portObject->temperatureCritical, 1);
    if (model23_ != nullptr) {
        EXPECT_EQ(a_->portObject->temperatureValue, 105u);
    }
    EXPECT_EQ(a_->switches.trapState, 0);
    EXPECT_EQ(adapter_->outstanding(), 0u);
    EXPECT_FALSE(adapter_->paused());
    EXPECT_EQ(a_->adapterPauses, 0);
}

// ScsiStopAdapter then ScsiRestartAdapter, asked for while reads are in flight: Storport lets
// them finish first, then the port is shut down, brought back on line, re-initialised by the
// timer and logs in again.
TEST_P(CrvcnaEveryAdapterRecovery, StopAndRestartBringThePortBackWithNothingOutstanding) {
    Boot(GetParam());
    ExpectDataMoves(3);
    DelayCompletions(2 * sim::kSecond);
    std::vector<uint64_t> ids = SubmitReads(6);
    host.run_for(10 * sim::kMillisecond);
    ASSERT_GT(adapter_->outstanding(), 0u);
    ASSERT_TRUE(adapter_->restart());
    DelayCompletions(0);
    EXPECT_EQ(adapter_->outstanding(), 0u);
    for (uint64_t id : ids) {
        ASSERT_TRUE(adapter_->done(id)) << id;
        EXPECT_TRUE(adapter_->take_result(id).ok()) << id;
    }
    host.run_for(20 * sim::kSecond);  // re-initialisation on the next tick, then log in again
    ASSERT_TRUE(WaitForLuns());
    EXPECT_EQ(a_->switches.stopped, 0);
    EXPECT_EQ(a_->switches.shutDown, 0);
    ExpectDataMoves(11);
    EXPECT_EQ(adapter_->outstanding(), 0u);
}

// The function disappears with reads in flight: the removal completes them all, and nothing
// is written to the adapter afterwards, neither by the timer nor by the stop that follows.
TEST_P(CrvcnaEveryAdapterRecovery, SurpriseRemovalCompletesWhatIsOutstanding) {
    Boot(GetParam());
    DelayCompletions(5 * sim::kSecond);  // keep the reads in flight
    std::vector<uint64_t> ids = SubmitReads(6);
    host.run_for(10 * sim::kMillisecond);
    ASSERT_GT(adapter_->outstanding(), 0u);
    SurpriseRemove();
    EXPECT_EQ(adapter_->pnp(StorSurpriseRemoval), SRB_STATUS_SUCCESS);
    ASSERT_TRUE(AllDone(ids, 60 * sim::kSecond));
    EXPECT_EQ(adapter_->outstanding(), 0u);
    EXPECT_EQ(a_->switches.stopped, 1);
    host.run_for(5 * sim::kSecond);  // port timer ticks on the removed function
    adapter_->stop();
    adapter_ = nullptr;
    EXPECT_EQ(WritesAfterRemoval(), 0u);
}

// AutoDelay (on by default): the port timer's moderation raises the EQ delay of the vectors that
// carry a deep queue of I/O and lowers it again once they are idle. DHI-4 only: a DHI-2/3 port
// has no event queues to moderate.
TEST_F(CrvcnaRecovery, InterruptDelayMovesWithTheLoad) {
    Boot();
    auto maxDelay = [&] {
        uint32_t d = 0;
        for (const auto& eq : model_->state().eqs)
            d = std::max(d, eq.delay_multiplier);
        return d;
    };
    uint32_t idle = maxDelay();
    model_->faults().work_completion_delay = 20 * sim::kMillisecond;
    std::vector<uint64_t> ids;
    uint32_t loaded = 0;
    sim::Nanoseconds end = host.now() + 6 * sim::kSecond;  // a moderation period and more
    while (host.now() < end) {
        while (adapter_->outstanding() + adapter_->queued() < 48) {
            // One-block reads, all issued from processor 0: one vector carries the whole queue.
            ScsiRequest r;
            r.address = LunAddress{0, 0, uint8_t(ids.size() % kLuns)};
            r.cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
            r.direction = sim::storport::DataDirection::In;
            r.data.resize(kBlockSize);
            r.processor = 0;
            ids.push_back(adapter_->submit(r));
        }
        host.run_for(sim::kMillisecond);
        loaded = std::max(loaded, maxDelay());
    }
    ASSERT_TRUE(AllDone(ids, 30 * sim::kSecond));
    model_->faults().work_completion_delay = 0;
    EXPECT_GT(loaded, idle);
    host.run_for(30 * sim::kSecond);
    EXPECT_LT(maxDelay(), loaded);
    EXPECT_EQ(adapter_->outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Adapters, CrvcnaEveryAdapterRecovery,
                         ::testing::ValuesIn(crv::testing::kEveryAdapter),
                         [](const ::testing::TestParamInfo<AdapterCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
