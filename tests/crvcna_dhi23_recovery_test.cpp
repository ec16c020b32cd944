// crvcna on a DHI-2/3 Corvane adapter, in DHI-2 and DHI-3 modes with the line interrupt, one
// message and several, recovering from the error attentions its firmware raises while a
// written-then-verified workload runs through Storport. A firmware reset request is
// recoverable: what was outstanding ends ABORTED, the class driver sends it again, the port
// is reset, re-initialised in its mode and logs in again, and every request ends good with its
// data. A firmware trap is not: the port is disabled, what was outstanding and what comes after
// ends NO_HBA and the paths are reported again, until Storport restarts the adapter. The host
// checks leaks, lock rules, SRB completions and DMA throughout.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "platform/host/event_log.h"
#include "platform/host/testing.h"
#include "tests/crvcna_recovery_lab.h"

namespace {

using crv::testing::AdapterCase;
using sim::storport::DataDirection;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

constexpr uint32_t kIoBlocks = 16;
constexpr unsigned kRequests = 6;  // writes, and as many reads

// Host status bits of an error attention.
constexpr uint32_t kHsResetRequested = 1u << 26;
constexpr uint32_t kHsFirmwareTrap = 1u << 29;

constexpr uint8_t kElsFlogi = 0x04;

// The port's reports through the upper-event callback, as the bridge logs them (severity 0
// reaches the log with LogErrors 0): code | value.
constexpr uint32_t kReportOffLine = 25;
constexpr uint32_t kReportOnLine = 26;
constexpr uint32_t kReportResetRequested = 31;

std::vector<AdapterCase> Dhi23Adapters() {
    std::vector<AdapterCase> cases;
    for (const AdapterCase& c : crv::testing::kEveryAdapter)
        if (c.dhi23)
            cases.push_back(c);
    return cases;
}

class CrvcnaDhi23Recovery : public crv::testing::CrvcnaRecoveryLab,
                            public ::testing::WithParamInterface<AdapterCase> {
  protected:
    // The writes of a workload go to LUN 1, its reads to LUN 0.
    struct Workload {
        std::vector<uint64_t> writes, reads;
        uint8_t seed = 0;
    };

    void SetUp() override {
        crv::testing::CrvcnaRecoveryLab::SetUp();
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            flogis_ += s.type == sim::fabric::fctype::kEls &&
                       s.r_ctl == sim::fabric::rctl::kElsRequest && !s.payload.empty() &&
                       s.payload[0] == kElsFlogi;
        });
    }
    Dhi23PortObject* Port23() const { return reinterpret_cast<Dhi23PortObject*>(a_->portObject); }
    // The per-port trace ring (PerPortTrace=1) as text.
    std::string Trace() const {
        CrvTraceBufferHeader* ring = a_->TraceBuffer;
        if (ring == nullptr)
            return {};
        return std::string(CrvTraceText(ring), ring->capacity);
    }
    // The identifiers crvcna logged through StorPortLogError, in order.
    std::vector<uint32_t> LoggedIds() {
        std::vector<uint32_t> ids;
        for (const sim::EventRecord* e : host.event_log().of_driver("crvcna"))
            if (e->source == sim::EventSource::StorPortLogError)
                ids.push_back(e->unique_id);
        return ids;
    }

    static std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i)
            data[i] = uint8_t(seed * 29 + i * 11 + (i >> 9));
        return data;
    }
    static uint64_t LbaOf(unsigned i) { return 1024 + i * 64; }
    // READ (10) or WRITE (10) of kIoBlocks blocks at `lba`.
    static std::vector<uint8_t> Cdb(bool write, uint64_t lba) {
        std::vector<uint8_t> cdb(10, 0);
        cdb[0] = write ? 0x2A : 0x28;
        for (int i = 0; i < 4; ++i)
            cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
        cdb[8] = kIoBlocks;
        return cdb;
    }

    // Writes of a pattern to LUN 1 and reads of what LUN 0 holds, all sent as the class driver
    // sends them, left in flight with the adapter.
    Workload StartWorkload(uint8_t seed) {
        Workload w;
        w.seed = seed;
        for (unsigned i = 0; i < kRequests; ++i) {
            std::vector<uint8_t> ram = Pattern(kIoBlocks * kBlockSize, uint8_t(seed + 0x40 + i));
            target_->lun(0)->write_blocks(LbaOf(i), kIoBlocks, ram.data());
            ScsiRequest r;
            r.address = LunAddress{0, 0, 1};
            r.cdb = Cdb(true, LbaOf(i));
            r.direction = DataDirection::Out;
            r.data = Pattern(kIoBlocks * kBlockSize, uint8_t(seed + i));
            w.writes.push_back(adapter_->submit_class(r));
            ScsiRequest q;
            q.address = LunAddress{0, 0, 0};
            q.cdb = Cdb(false, LbaOf(i));
            q.direction = DataDirection::In;
            q.data.resize(kIoBlocks * kBlockSize);
            w.reads.push_back(adapter_->submit_class(q));
        }
        return w;
    }
    bool Done(const Workload& w, sim::Nanoseconds within) {
        return host.run_until(
            [&] {
                auto done = [&](uint64_t id) { return adapter_->done(id); };
                return std::all_of(w.writes.begin(), w.writes.end(), done) &&
                       std::all_of(w.reads.begin(), w.reads.end(), done);
            },
            host.now() + within);
    }
    // Every request of the workload and the first statuses they saw.
    std::vector<ScsiResult> Results(const Workload& w) {
        std::vector<ScsiResult> all;
        for (uint64_t id : w.writes)
            all.push_back(adapter_->take_result(id));
        for (uint64_t id : w.reads)
            all.push_back(adapter_->take_result(id));
        return all;
    }
    // What the workload wrote is in LUN 1's RAM and reads back through Storport.
    void ExpectWritten(const Workload& w) {
        for (unsigned i = 0; i < kRequests; ++i) {
            SCOPED_TRACE(testing::Message() << "write " << i);
            std::vector<uint8_t> expected = Pattern(kIoBlocks * kBlockSize, uint8_t(w.seed + i));
            std::vector<uint8_t> ram(expected.size());
            target_->lun(1)->read_blocks(LbaOf(i), kIoBlocks, ram.data());
            EXPECT_TRUE(ram == expected);
            ScsiResult back = adapter_->read(LunAddress{0, 0, 1}, LbaOf(i), kIoBlocks);
            ASSERT_TRUE(back.ok()) << std::hex << int(back.srb_status);
            EXPECT_TRUE(back.data == expected);
        }
    }

    // A firmware reset request raised while a workload is in flight, with `parameters` after
    // the trace and log settings the checks read. Every request ends good after one retry of
    // the class driver, whose first status was `firstStatus`.
    void RecoverFromResetRequest(const std::string& parameters, UCHAR firstStatus) {
        SetParameters("PerPortTrace=1;LogErrors=0" + parameters);
        Boot(GetParam());
        ASSERT_NE(a_->TraceBuffer, nullptr);
        host.event_log().clear();
        const uint64_t resets = Resets();
        const unsigned flogis = flogis_;
        DelayCompletions(3 * sim::kSecond);  // the workload is in flight at the error
        Workload w = StartWorkload(1);
        host.run_for(10 * sim::kMillisecond);
        ASSERT_EQ(adapter_->outstanding(), 2 * kRequests);
        model23_->raise_error_attention(kHsResetRequested);
        DelayCompletions(0);
        ASSERT_TRUE(Done(w, 120 * sim::kSecond));

        unsigned retried = 0;
        std::vector<ScsiResult> results = Results(w);
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "request " << i);
            const ScsiResult& r = results[i];
            EXPECT_TRUE(r.ok()) << std::hex << int(r.srb_status);
            if (r.class_retries != 0) {
                EXPECT_EQ(SRB_STATUS(r.first_srb_status), firstStatus);
                ++retried;
            }
            if (i >= kRequests) {  // a read: what LUN 0 holds
                EXPECT_TRUE(r.data == Pattern(kIoBlocks * kBlockSize,
                                              uint8_t(w.seed + 0x40 + (i - kRequests))));
            }
        }
        EXPECT_EQ(retried, 2 * kRequests);  // all were with the adapter at the error

        EXPECT_GT(Resets(), resets);
        EXPECT_GT(flogis_, flogis);  // logged in to the fabric again
        EXPECT_EQ(model23_->state().dhi3, std::string(GetParam().parameters) == "DhiMode=3");
        EXPECT_EQ(a_->portObject->errorAttention, 0);
        EXPECT_EQ(Port23()->disabled, 0);
        EXPECT_EQ(a_->offLine, 0);
        EXPECT_EQ(a_->devState, 1u);  // DEV_READY

        const std::string trace = Trace();
        const size_t requested =
            trace.find("Dhi23AbProcessErrorAttention: Reset requested by FirmWare");
        ASSERT_NE(requested, std::string::npos);
        const size_t closed = trace.find("FcPortForceCloseDiscovery:", requested);
        const size_t failed =
            trace.find("Dhi23AbPortOffLine: Failed to enter OFFLine state...", requested);
        const size_t onLine = trace.find(
            "Dhi23AbPortOnLine: Now in OnLine state: Port has been reinitialized...", requested);
        EXPECT_NE(closed, std::string::npos);
        EXPECT_NE(failed, std::string::npos);
        EXPECT_NE(onLine, std::string::npos);
        EXPECT_TRUE(closed < failed && failed < onLine);
        EXPECT_EQ(trace.find("Dhi23AbPortOffLine: Now in OFFLine state", requested),
                  std::string::npos);
        std::vector<uint32_t> logged = LoggedIds();
        auto at = std::find(logged.begin(), logged.end(), kReportResetRequested);
        ASSERT_NE(at, logged.end());
        EXPECT_NE(std::find(at, logged.end(), kReportOnLine), logged.end());
        EXPECT_EQ(std::find(logged.begin(), logged.end(), kReportOffLine), logged.end());

        ASSERT_TRUE(WaitForLuns());
        ExpectWritten(w);
        EXPECT_EQ(adapter_->outstanding(), 0u);
        EXPECT_EQ(a_->outstanding, 0);
    }

    unsigned flogis_ = 0;
};

// The reset request is found by the port timer's error check within five ticks: the port
// error callback ends what is outstanding for a retry, the port goes off line, is reset and
// re-initialised in the same mode and logs in to the fabric again; the class driver's retries
// then carry every write and read through, once each, with the data the target holds.
//
// The off-line step is the one the port and the FC port layer define for this family: the port
// is in error attention, so the off-line hook force-closes discovery, which reports nothing to
// the port's event handler; the one-second wait for the upper layer's off-line done runs out,
// the adapter is reset all the same and the on-line step re-initialises it (code 26), without
// code 25.
TEST_P(CrvcnaDhi23Recovery, AFirmwareResetRequestEndsEveryRequestOfAVerifiedWorkloadGood) {
    // Flushed as aborted by the port (reason 0x16) while the port is not yet in error
    // attention: AbortStatus, whose default is ABORTED (2). BUS_RESET, the status the forced
    // completion is given, is for the management requests held for the adapter.
    RecoverFromResetRequest("", SRB_STATUS_ABORTED);
}

// The flushed commands take the AbortStatus parameter: 9 (SRB_STATUS_TIMEOUT), which the class
// driver also sends again.
TEST_P(CrvcnaDhi23Recovery, TheCommandsAResetRequestFlushesEndWithTheAbortStatusParameter) {
    RecoverFromResetRequest(";AbortStatus=9", SRB_STATUS_TIMEOUT);
}

// A trap disables the port: the error callback's fatal path ends what is outstanding with
// NO_HBA, which the class driver does not retry, takes the adapter off line and reports every
// path again; requests sent while it is off line end NO_HBA too, and nothing restarts the port
// on its own. Storport's restart of the adapter (stop, then restart) resets and
// re-initialises it; it logs in again, the LUNs come back and a new workload is carried.
TEST_P(CrvcnaDhi23Recovery, AFirmwareTrapEndsTheWorkloadNoHbaUntilStorportRestartsTheAdapter) {
    Boot(GetParam());
    const uint64_t busChanges = adapter_->counters().bus_changes;
    DelayCompletions(3 * sim::kSecond);
    Workload w = StartWorkload(2);
    host.run_for(10 * sim::kMillisecond);
    ASSERT_EQ(adapter_->outstanding(), 2 * kRequests);
    model23_->raise_error_attention(kHsFirmwareTrap, 0x1234, 0x5678);
    DelayCompletions(0);
    ASSERT_TRUE(Done(w, 30 * sim::kSecond));
    for (const ScsiResult& r : Results(w)) {
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_NO_HBA);
        EXPECT_EQ(r.class_retries, 0u);
    }
    EXPECT_EQ(a_->offLine, 1);
    EXPECT_EQ(a_->switches.trapState, 1);  // the firmware's dump is there to be fetched
    EXPECT_EQ(a_->portObject->errorAttention, 1);
    EXPECT_EQ(Port23()->disabled, 1);
    EXPECT_EQ(Port23()->errorHostInfo1, 0x1234u);
    EXPECT_EQ(Port23()->errorHostInfo2, 0x5678u);

    // Off line for as long as nobody restarts it: new requests end NO_HBA at once, and the
    // paths were reported again.
    const uint64_t resets = Resets();
    const unsigned flogis = flogis_;
    host.run_for(20 * sim::kSecond);
    EXPECT_GT(adapter_->counters().bus_changes, busChanges);
    ScsiResult late = adapter_->read(LunAddress{0, 0, 1}, 0, 1);
    ASSERT_TRUE(late.completed);
    EXPECT_EQ(SRB_STATUS(late.srb_status), SRB_STATUS_NO_HBA);
    EXPECT_EQ(Resets(), resets);
    EXPECT_EQ(flogis_, flogis);

    ASSERT_TRUE(adapter_->restart());
    ASSERT_TRUE(host.run_until([&] { return flogis_ > flogis; }, host.now() + 30 * sim::kSecond));
    ASSERT_TRUE(WaitForLuns(120 * sim::kSecond));
    EXPECT_GT(Resets(), resets);
    EXPECT_EQ(model23_->state().dhi3, std::string(GetParam().parameters) == "DhiMode=3");
    EXPECT_EQ(a_->offLine, 0);
    EXPECT_EQ(a_->switches.trapState, 0);
    EXPECT_EQ(a_->portObject->errorAttention, 0);
    EXPECT_EQ(Port23()->disabled, 0);
    EXPECT_EQ(a_->devState, 1u);

    Workload again = StartWorkload(3);
    ASSERT_TRUE(Done(again, 60 * sim::kSecond));
    for (const ScsiResult& r : Results(again))
        EXPECT_TRUE(r.ok()) << std::hex << int(r.srb_status);
    ExpectWritten(again);
    EXPECT_EQ(adapter_->outstanding(), 0u);
}

// Storport's restart of an adapter whose re-initialisation fails (READ_REV refused): the
// adapter is failed (devState 7) and keeps no port; what is sent afterwards ends NO_HBA, and
// the stop that follows releases everything.
TEST_P(CrvcnaDhi23Recovery, ARestartWhoseReinitialisationFailsLeavesTheAdapterFailed) {
    Boot(GetParam());
    model23_->faults().fail_mailbox(0x11, 0x0001);  // READ_REV
    adapter_->restart();
    EXPECT_EQ(a_->devState, 7u);  // DEV_FAILED
    EXPECT_EQ(a_->portObject, nullptr);
    ScsiResult late = adapter_->read(LunAddress{0, 0, 1}, 0, 1);
    ASSERT_TRUE(late.completed);
    EXPECT_EQ(SRB_STATUS(late.srb_status), SRB_STATUS_NO_HBA);
}

INSTANTIATE_TEST_SUITE_P(Adapters, CrvcnaDhi23Recovery, ::testing::ValuesIn(Dhi23Adapters()),
                         [](const ::testing::TestParamInfo<AdapterCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
