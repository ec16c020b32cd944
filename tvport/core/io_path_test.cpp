// The SCSI request path end to end: two targets held logged in by the firmware (a disk with four
// LUNs and a tape drive), found by Storport's bus scan, then real traffic through build-I/O,
// start-I/O, the adapter's rings, the fabric and the targets, and back through the interrupt,
// the DPC and response processing to Storport, which checks every completion happens once.
#include <gtest/gtest.h>

#include <map>

#include "tvport/core/io.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::kSecond;
using sim::fabric::LunConfig;
using sim::storport::DataDirection;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

constexpr uint32_t kBlock = 512;

LunConfig Lun(uint64_t number, uint8_t peripheral_type = 0x00) {
    LunConfig lun;
    lun.lun = number;
    lun.peripheral_type = peripheral_type;
    return lun;
}

std::vector<uint8_t> Rw10(uint8_t opcode, uint32_t lba, uint16_t blocks) {
    return {opcode,       0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}
ScsiRequest Write(LunAddress at, uint32_t lba, const std::vector<uint8_t>& data) {
    ScsiRequest r;
    r.address = at;
    r.cdb = Rw10(0x2A, lba, uint16_t(data.size() / kBlock));
    r.direction = DataDirection::Out;
    r.data = data;
    return r;
}
ScsiRequest Read(LunAddress at, uint32_t lba, uint16_t blocks) {
    ScsiRequest r;
    r.address = at;
    r.cdb = Rw10(0x28, lba, blocks);
    r.direction = DataDirection::In;
    r.data.resize(size_t(blocks) * kBlock);
    return r;
}

// How the adapter is started: processors (one queue pair each), device, firmware switches and
// the driver's parameter string.
struct QueueSetup {
    const char* name;
    uint32_t processors;
    uint16_t device_id;
    bool fast_post;
    const char* parameters;
    uint16_t queues;  // completion queues the driver should end up with
};

class IoPathTest : public IoTest {
  protected:
    void Begin(const QueueSetup& setup) {
        host.topology.processors_per_group = setup.processors;
        host.topology.threads_per_core = 1;
        sim::tavrin::TavrinConfig config = ConfigFor(setup.device_id);
        config.fast_post = setup.fast_post;
        ASSERT_NE(Boot(config, setup.parameters), nullptr);
        // Start-up discovery and the timer's retries of its name-server query (the fabric
        // lists no FCP port yet) run their course before the test's targets join.
        ASSERT_TRUE(RunUntilDiscoveryQuiet(a_));
        ShareTracing();
        disk_ = &AddTarget(1, {Lun(0), Lun(1), Lun(2), Lun(3)});
        tape_ = &AddTarget(2, {Lun(0, 0x01)});
        disk_entry_ = Present(*disk_, 0, 0, 0x81);
        tape_entry_ = Present(*tape_, 0, 1, 0x90);  // 0x82 holds the management-server login
        ReadyAndRescan();
    }
    void Begin() { Begin({"one queue", 1, 0x2532, false, "", 1}); }
    TvQueueDescriptor* Q0() { return TvGetQueueDescriptor(a_, 0); }
    // Runs the host until every request in `ids` is done.
    void AwaitAll(const std::vector<uint64_t>& ids) {
        EXPECT_TRUE(host.run_until(
            [&] {
                for (uint64_t id : ids)
                    if (!adapter_->done(id))
                        return false;
                return true;
            },
            host.now() + 30 * kSecond));
    }

    size_t EventLogged(uint32_t code) {
        size_t n = 0;
        for (const sim::EventRecord* e : host.event_log().of_driver("tvport"))
            n += e->unique_id == code || e->error_code == code;
        return n;
    }

    sim::fabric::Target* disk_ = nullptr;
    sim::fabric::Target* tape_ = nullptr;
    TvDeviceDataEntry* disk_entry_ = nullptr;
    TvDeviceDataEntry* tape_entry_ = nullptr;
};

// Storport's scan finds the disk's four LUNs and the tape drive, each with its device type.
TEST_F(IoPathTest, ScanFindsTheDisksLunsAndTheTape) {
    Begin();
    std::map<std::tuple<int, int, int>, uint8_t> found;
    for (const auto& lun : adapter_->luns())
        found[{lun.address.path, lun.address.target, lun.address.lun}] = lun.device_type;
    const std::map<std::tuple<int, int, int>, uint8_t> expected = {
        {{0, 0, 0}, 0x00}, {{0, 0, 1}, 0x00}, {{0, 0, 2}, 0x00},
        {{0, 0, 3}, 0x00}, {{0, 1, 0}, 0x01},
    };
    EXPECT_EQ(found, expected);
    const sim::storport::Lun* disk = adapter_->find_lun({0, 0, 2});
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->blocks, 2097152u);
    EXPECT_EQ(disk->block_size, kBlock);
    EXPECT_NE(tape_entry_->DeviceFlags & TV_DF_SEQUENTIAL, 0u) << "the tape's INQUIRY marks it";
    EXPECT_EQ(disk_entry_->DeviceFlags & TV_DF_SEQUENTIAL, 0u);
}

class WorkloadTest : public IoPathTest, public ::testing::WithParamInterface<QueueSetup> {};

// Writes to every LUN from every processor, then reads of what was written mixed with writes of
// new data, then reads of those: every request completes once with success, every read returns
// the bytes written and the targets hold them.
TEST_P(WorkloadTest, MixedReadsAndWritesCompleteOnceWithTheirData) {
    const QueueSetup& setup = GetParam();
    Begin(setup);
    ASSERT_EQ(a_->NumCqs, setup.queues);
    const uint64_t completed_before = adapter_->counters().completed;

    struct Io {
        LunAddress at;
        uint32_t lba;
        uint16_t blocks;
        std::vector<uint8_t> data;
    };
    std::vector<Io> first, second;
    uint8_t seed = 1;
    for (uint8_t lun = 0; lun < 4; ++lun) {
        for (uint32_t k = 0; k < 6; ++k) {
            const uint16_t blocks = uint16_t(1 + (k * 3 + lun) % 16);  // 512 bytes to 8 KiB
            first.push_back({{0, 0, lun},
                             1000 * k + 10 * lun,
                             blocks,
                             TestPattern(size_t(blocks) * kBlock, seed++)});
            second.push_back({{0, 0, lun},
                              500000 + 1000 * k + 10 * lun,
                              blocks,
                              TestPattern(size_t(blocks) * kBlock, seed++)});
        }
    }
    uint32_t processor = 0;
    auto submit = [&](ScsiRequest r) {
        r.processor = processor++ % setup.processors;
        return adapter_->submit(std::move(r));
    };
    auto check_read = [&](uint64_t id, const Io& io) {
        ScsiResult r = adapter_->take_result(id);
        EXPECT_TRUE(r.ok()) << int(r.srb_status);
        EXPECT_EQ(r.data, io.data) << "LUN " << int(io.at.lun) << " LBA " << io.lba;
    };

    std::vector<uint64_t> writes;
    for (const Io& io : first)
        writes.push_back(submit(Write(io.at, io.lba, io.data)));
    AwaitAll(writes);
    for (uint64_t id : writes)
        EXPECT_TRUE(adapter_->take_result(id).ok());

    std::vector<uint64_t> reads, all;
    writes.clear();
    for (size_t i = 0; i < first.size(); ++i) {
        reads.push_back(submit(Read(first[i].at, first[i].lba, first[i].blocks)));
        writes.push_back(submit(Write(second[i].at, second[i].lba, second[i].data)));
        all.push_back(reads.back());
        all.push_back(writes.back());
    }
    AwaitAll(all);
    for (size_t i = 0; i < first.size(); ++i) {
        check_read(reads[i], first[i]);
        EXPECT_TRUE(adapter_->take_result(writes[i]).ok());
    }

    reads.clear();
    for (const Io& io : second)
        reads.push_back(submit(Read(io.at, io.lba, io.blocks)));
    AwaitAll(reads);
    for (size_t i = 0; i < second.size(); ++i)
        check_read(reads[i], second[i]);

    for (const Io& io : second) {
        std::vector<uint8_t> stored(io.data.size());
        disk_->lun(io.at.lun)->read_blocks(io.lba, io.blocks, stored.data());
        EXPECT_EQ(stored, io.data);
    }
    const uint64_t requests = 4 * first.size();
    EXPECT_EQ(adapter_->counters().completed - completed_before, requests);
    EXPECT_EQ(adapter_->outstanding(), 0u);
    for (USHORT q = 0; q < a_->NumQueueDescriptors; ++q)
        EXPECT_EQ(TvGetQueueDescriptor(a_, q)->OutstandingCount, 0u) << "queue " << q;
    EXPECT_TRUE(model_->state().protocol_errors.empty());

    // Every response queue carried part of the traffic, and every holding queue's count is back
    // to zero.
    for (uint16_t q = 0; q < setup.queues; ++q)
        EXPECT_GT(model_->state().response_queues.at(q).posted, 0u) << "response queue " << q;
    if (setup.fast_post) {
        for (uint16_t q = 1; q < setup.queues; ++q) {
            EXPECT_TRUE(model_->state().response_queues.at(q).fast_post) << q;
            EXPECT_GT(model_->state().response_queues.at(q).posted, 0u) << q;
        }
    }
}

// A READ past the end of a LUN: the target's CHECK CONDITION reaches Storport with its sense
// (ILLEGAL REQUEST, LOGICAL BLOCK ADDRESS OUT OF RANGE), on whichever queue answers.
TEST_P(WorkloadTest, CheckConditionArrivesWithTheTargetsSense) {
    const QueueSetup& setup = GetParam();
    Begin(setup);
    ScsiRequest r = Read({0, 0, 3}, 2097152 - 2, 4);  // two blocks beyond the last LBA
    r.processor = setup.processors - 1;
    ScsiResult result = adapter_->execute(r, 5 * kSecond);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(result.scsi_status, 0x02);
    ASSERT_GE(result.sense.size(), 14u);
    EXPECT_EQ(result.sense[0] & 0x7F, 0x70) << "fixed format, current error";
    EXPECT_EQ(result.sense[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
    EXPECT_EQ(result.sense[12], 0x21);
    EXPECT_EQ(result.sense[13], 0x00);
    // The LUN goes on serving.
    EXPECT_TRUE(adapter_->read({0, 0, 3}, 0, 8).ok());
}

INSTANTIATE_TEST_SUITE_P(Queues, WorkloadTest,
                         ::testing::Values(QueueSetup{"OneQueue", 1, 0x2532, false, "", 1},
                                           QueueSetup{"EightMsixQueues", 8, 0x2532, false, "", 8},
                                           QueueSetup{"EightQueuesFastPost", 8, 0x2031, true,
                                                      "mq2=1", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A status entry naming no request the driver holds: the error 0x8FFB0000 is logged once, and
// the firmware dump, or the recovery it hands over to, ends the request the entry was for; it
// reaches Storport once.
struct CorruptHandle {
    const char* name;
    uint32_t handle;
};

class CorruptHandleTest : public IoPathTest, public ::testing::WithParamInterface<CorruptHandle> {};

TEST_P(CorruptHandleTest, IsLoggedAndEndsInRecovery) {
    Begin();
    host.event_log().clear();
    model_->faults().stale_handle = GetParam().handle;
    const uint64_t id = adapter_->submit(Read({0, 0, 1}, 64, 8));
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(EventLogged(0x8FFB0000), 1u);
    EXPECT_FALSE(adapter_->done(id)) << "an entry naming no request completes nothing";
    ASSERT_TRUE(host.run_until([&] { return adapter_->done(id); }, host.now() + 10 * kSecond));
    // System-error recovery ends what the firmware held with BUS_RESET (0x0E) on an adapter
    // without the NO_HBA option.
    EXPECT_EQ(adapter_->take_result(id).srb_status, 0x0E);
    EXPECT_EQ(Q0()->OutstandingCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Handles, CorruptHandleTest,
                         ::testing::Values(CorruptHandle{"SlotBeyondTheTable", 0x00000400},
                                           CorruptHandle{"FreeSlot", 0x000003FF},
                                           CorruptHandle{"HoldingQueueBeyondTheDescriptors",
                                                         0x00090001}),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests the driver keeps for its retry timer: a target's BUSY and the fabric's busy answer
// (queue full) while the request's time-out leaves more than 25 seconds, and a device not
// ready. Each waits on the queue's retry list with its wait count: one second for an answer
// within the same tick, none for a request never sent. With a 10-second time-out BUSY ends at
// once with ERROR and SCSI status BUSY.
struct Parked {
    const char* name;
    std::function<void(IoPathTest*)> arrange;  // and undone by `restore`
    uint32_t timeout;
    bool parked;
    uint16_t wait;
    uint64_t commands;  // reaching the target
};

class RetryListTest : public IoPathTest, public ::testing::WithParamInterface<Parked> {
  public:
    TvDeviceDataEntry* disk_entry() { return disk_entry_; }
    sim::fabric::Target* disk() { return disk_; }
    sim::fabric::Fabric* fabric() { return fabric_.get(); }
};

TEST_P(RetryListTest, RequestWaitsWithItsCount) {
    const Parked& c = GetParam();
    Begin();
    c.arrange(this);
    const uint64_t before = disk_->counters().commands;
    ScsiRequest r = Read({0, 0, 2}, 8, 8);
    r.timeout_seconds = c.timeout;
    const uint64_t id = adapter_->submit(r);
    host.run_for(20 * kMillisecond);
    EXPECT_EQ(disk_->counters().commands - before, c.commands);
    TvQueueDescriptor* q = Q0();
    if (!c.parked || adapter_->done(id)) {
        ASSERT_TRUE(adapter_->done(id));
        EXPECT_FALSE(c.parked) << "completed instead of waiting on the retry list";
        const ScsiResult result = adapter_->take_result(id);
        EXPECT_EQ(result.first_srb_status, SRB_STATUS_ERROR);
        EXPECT_EQ(result.first_scsi_status, 0x08);
        EXPECT_EQ(q->RetryCount, 0u);
        return;
    }
    EXPECT_FALSE(adapter_->done(id));
    ASSERT_EQ(q->RetryCount, 1u);
    ASSERT_NE(q->RetryHead, nullptr);
    EXPECT_EQ(((const UCHAR*)SrbGetCdb(q->RetryHead))[0], 0x28) << "the READ";
    EXPECT_EQ(TvSrbx(q->RetryHead)->WaitSeconds, c.wait);
    EXPECT_EQ(q->OutstandingCount, 0u) << "not with the firmware";
    GiveUpOutstanding();
    ASSERT_TRUE(adapter_->done(id));
    EXPECT_EQ(adapter_->take_result(id).srb_status, SRB_STATUS_NO_HBA);
    EXPECT_EQ(q->RetryCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RetryListTest,
    ::testing::Values(
        Parked{"TargetBusy",
               [](IoPathTest* t) {
                   static_cast<RetryListTest*>(t)->disk()->set_mode(sim::fabric::TargetMode::kBusy);
               },
               60, true, 1, 1},
        Parked{"TargetBusyShortTimeout",
               [](IoPathTest* t) {
                   static_cast<RetryListTest*>(t)->disk()->set_mode(sim::fabric::TargetMode::kBusy);
               },
               10, false, 0, 1},
        Parked{"FabricBusyIsQueueFull",
               [](IoPathTest* t) {
                   auto* test = static_cast<RetryListTest*>(t);
                   sim::fabric::FaultRule rule;
                   rule.match.d_id = test->disk()->port_id();
                   rule.match.scsi_opcode = 0x28;
                   rule.action = sim::fabric::FaultAction::kBusy;
                   rule.count = 0;
                   test->fabric()->add_fault(rule);
               },
               60, true, 1, 0},
        Parked{"DeviceNotReady",
               [](IoPathTest* t) {
                   static_cast<RetryListTest*>(t)->disk_entry()->DeviceState = TV_DS_NOT_READY;
               },
               60, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the retry timer, aborts and recovery with real traffic ------------------------------------

class RecoveryPathTest : public IoPathTest {
  protected:
    // Writes a pattern to the disk's LUN 0 at `lba` and returns it.
    std::vector<uint8_t> Written(uint32_t lba, uint16_t blocks, uint8_t seed) {
        std::vector<uint8_t> data = TestPattern(size_t(blocks) * kBlock, seed);
        EXPECT_TRUE(adapter_->execute(Write({0, 0, 0}, lba, data)).ok());
        return data;
    }
    // The part of rediscovery the test does: once the firmware is logged in to the disk again
    // and the port update has ended, the adapter is ready and the disk online.
    void Rediscover() {
        ASSERT_TRUE(host.run_until(
            [&] {
                auto it = model_->state().ports.find(0x81);
                return it != model_->state().ports.end() && it->second.login_state == 6;
            },
            host.now() + 10 * kSecond));
        host.run_until([&] { return a_->AdapterState == TV_AS_READY; }, host.now() + 10 * kSecond);
        host.run_for(100 * kMillisecond);
        a_->AdapterState = TV_AS_READY;
        disk_entry_->DeviceState = TV_DS_ONLINE;
    }
    // Runs the host until the request is done or `limit` has passed.
    bool Await(uint64_t id, sim::Nanoseconds limit) {
        return host.run_until([&] { return adapter_->done(id); }, host.now() + limit);
    }
};

// A request parked on the retry list goes out again from the timer once the cause is gone and
// completes with its data: a target that answered BUSY, and a device that was not ready during a
// link bounce shorter than the port-down time (discovery's marking done by the test; the link
// down ends what was queued BUS_RESET, and the class driver's retry is the one that waits).
TEST_F(RecoveryPathTest, ARetriedRequestCompletesWithItsData) {
    Begin();
    const std::vector<uint8_t> data = Written(64, 8, 7);
    struct Case {
        const char* name;
        bool busy;
    } cases[] = {{"busy target", true}, {"link bounce", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.busy) {
            disk_->set_mode(sim::fabric::TargetMode::kBusy);
        } else {
            disk_entry_->DeviceState = TV_DS_NOT_READY;
            model_->link_down();
        }
        ScsiRequest r = Read({0, 0, 0}, 64, 8);
        r.timeout_seconds = 60;
        const uint64_t id = c.busy ? adapter_->submit(r) : adapter_->submit_class(r);
        host.run_for(500 * kMillisecond);
        ASSERT_FALSE(adapter_->done(id));
        host.run_for(2 * kSecond);
        EXPECT_EQ(Q0()->RetryCount, 1u);
        EXPECT_FALSE(adapter_->done(id)) << "still waiting for its target";
        if (c.busy) {
            disk_->set_mode(sim::fabric::TargetMode::kNormal);
        } else {
            model_->link_up();
            Rediscover();
        }
        ASSERT_TRUE(Await(id, 3 * kSecond));
        const ScsiResult result = adapter_->take_result(id);
        EXPECT_EQ(SRB_STATUS(result.srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(result.data, data);
        EXPECT_EQ(Q0()->RetryCount, 0u);
    }
}

// A target that is lost while its request waits: once discovery has marked it offline the next
// tick ends the request SELECTION_TIMEOUT.
TEST_F(RecoveryPathTest, ALostTargetsWaitingRequestEndsSelectionTimeout) {
    Begin();
    disk_entry_->DeviceState = TV_DS_NOT_READY;
    ScsiRequest r = Read({0, 0, 0}, 0, 8);
    r.timeout_seconds = 60;
    const uint64_t id = adapter_->submit(r);
    host.run_for(3 * kSecond);
    ASSERT_FALSE(adapter_->done(id));
    disk_entry_->DeviceState = TV_DS_OFFLINE;  // the port-down time has passed
    ASSERT_TRUE(Await(id, 1100 * kMillisecond));
    EXPECT_EQ(SRB_STATUS(adapter_->take_result(id).srb_status), SRB_STATUS_SELECTION_TIMEOUT);
}

// Storport's abort of a request the target never answers: the abort entry goes to the firmware,
// the victim ends once and the abort succeeds; a request that has already left the driver is not
// looked for. The disk answers again afterwards.
TEST_F(RecoveryPathTest, StorportsAbortEndsTheOutstandingRequestOnce) {
    Begin();
    disk_->set_mode(sim::fabric::TargetMode::kSilent);
    const uint64_t victim = adapter_->submit(Read({0, 0, 1}, 0, 8));
    host.run_for(50 * kMillisecond);
    ASSERT_FALSE(adapter_->done(victim));
    ASSERT_EQ(Q0()->OutstandingCount, 1u);
    const ScsiResult abort = adapter_->abort(victim);
    EXPECT_TRUE(abort.completed);
    EXPECT_EQ(SRB_STATUS(abort.srb_status), SRB_STATUS_SUCCESS);
    ASSERT_TRUE(Await(victim, 5 * kSecond));
    EXPECT_NE(SRB_STATUS(adapter_->take_result(victim).srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Q0()->OutstandingCount, 0u);
    disk_->set_mode(sim::fabric::TargetMode::kNormal);
    EXPECT_TRUE(adapter_->read({0, 0, 1}, 0, 8).ok());
}

// A request whose target never answers times out in Storport, whose resets end it once; the
// workload goes on after them.
TEST_F(RecoveryPathTest, StorportsResetsAfterARequestTimeOutEndItOnce) {
    Begin();
    disk_->set_mode(sim::fabric::TargetMode::kSilent);
    ScsiRequest r = Read({0, 0, 2}, 0, 8);
    r.timeout_seconds = 10;
    const uint64_t id = adapter_->submit(r);
    ASSERT_TRUE(Await(id, 120 * kSecond));
    EXPECT_NE(SRB_STATUS(adapter_->take_result(id).srb_status), SRB_STATUS_SUCCESS);
    host.run_until([&] { return !adapter_->recovering(); }, host.now() + 60 * kSecond);
    disk_->set_mode(sim::fabric::TargetMode::kNormal);
    a_->AdapterState = TV_AS_READY;  // rediscovery after a bus reset is discovery's
    disk_entry_->DeviceState = TV_DS_ONLINE;
    EXPECT_TRUE(adapter_->read({0, 0, 2}, 0, 8).ok());
}

// A firmware system error ends in recovery: the requests the firmware held end BUS_RESET, the
// class driver sends them again, and once the restarted adapter is ready (discovery's part done
// by the test) they complete with their data.
TEST_F(RecoveryPathTest, AFirmwareSystemErrorEndsInRecoveryAndTheWorkloadContinues) {
    Begin();
    const std::vector<uint8_t> data = Written(128, 8, 9);
    disk_->set_mode(sim::fabric::TargetMode::kSilent);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4; i++) {
        ScsiRequest r = Read({0, 0, 0}, 128, 8);
        r.timeout_seconds = 60;
        ids.push_back(adapter_->submit_class(r));
    }
    host.run_for(50 * kMillisecond);
    const UCHAR errors = a_->SystemErrorCount;
    model_->system_error();
    ASSERT_TRUE(host.run_until([&] { return a_->SystemErrorCount == errors + 1; },
                               host.now() + 5 * kSecond));
    ASSERT_TRUE(host.run_until([&] { return (a_->AdapterFlags & TV_AF_RESTART) == 0; },
                               host.now() + 30 * kSecond));
    EXPECT_EQ(a_->AdapterFlags & TV_AF_DISABLED, 0u);
    disk_->set_mode(sim::fabric::TargetMode::kNormal);
    Rediscover();
    AwaitAll(ids);
    for (uint64_t id : ids) {
        const ScsiResult result = adapter_->take_result(id);
        EXPECT_EQ(SRB_STATUS(result.srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(result.data, data);
    }
}

// A mailbox command the firmware never answers (the loop reset of Storport's bus reset) ends in
// the firmware dump and recovery; the adapter comes back and the disk answers again.
TEST_F(RecoveryPathTest, AnUnansweredMailboxCommandEndsInRecoveryAndTheWorkloadContinues) {
    Begin();
    const std::vector<uint8_t> data = Written(192, 8, 11);
    sim::tavrin::MailboxFault lost;
    lost.command = 0x0072;  // RESET_LIP
    lost.kind = sim::tavrin::MailboxFault::Kind::kNoAnswer;
    model_->faults().mailbox.push_back(lost);
    const UCHAR errors = a_->SystemErrorCount;
    (VOID) adapter_->send_function(SRB_FUNCTION_RESET_BUS, LunAddress{0, 0, 0});
    ASSERT_TRUE(host.run_until([&] { return a_->SystemErrorCount == errors + 1; },
                               host.now() + 120 * kSecond));
    ASSERT_TRUE(host.run_until([&] { return (a_->AdapterFlags & TV_AF_RESTART) == 0; },
                               host.now() + 30 * kSecond));
    EXPECT_EQ(a_->AdapterFlags & TV_AF_DISABLED, 0u);
    Rediscover();
    ScsiRequest r = Read({0, 0, 0}, 192, 8);
    const ScsiResult result = adapter_->execute_class(r);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.data, data);
}

// An adapter pulled from the bus: its registers read all ones twice in one tick, it is disabled
// at once and every request it held, and every later one, ends NO_HBA.
TEST_F(RecoveryPathTest, ARemovedAdapterIsDisabledAndEveryRequestEndsNoHba) {
    Begin();
    disk_->set_mode(sim::fabric::TargetMode::kSilent);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; i++)
        ids.push_back(adapter_->submit(Read({0, 0, 3}, uint32_t(8 * i), 8)));
    host.run_for(50 * kMillisecond);
    model_->vanish();
    AwaitAll(ids);
    EXPECT_NE(a_->AdapterFlags & TV_AF_DISABLED, 0u);
    for (uint64_t id : ids)
        EXPECT_EQ(SRB_STATUS(adapter_->take_result(id).srb_status), SRB_STATUS_NO_HBA);
    EXPECT_EQ(SRB_STATUS(adapter_->read({0, 0, 3}, 0, 8).srb_status), SRB_STATUS_NO_HBA);
}

}  // namespace
}  // namespace tv::testing
