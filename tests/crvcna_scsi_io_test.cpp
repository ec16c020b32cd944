// crvcna end to end for SCSI: a Corvane adapter (DHI-4, or DHI-2/3 in either mode with each kind
// of interrupt) on a switch with three FCP targets of four LUNs
// each, one of them addressing its LUNs in flat space. The bridge's discovery DPC brings the FC
// port layer up at the first link attention, the port logs in and discovers the targets, the
// OPEN event ends asynchronous initialisation and reports the bus change, and Storport's scan
// finds every LUN through INQUIRY and REPORT LUNS. Reads and writes of every CDB size then move
// data to and from the targets' RAM; a CHECK CONDITION brings the target's sense back, and a
// target answering BUSY or TASK SET FULL is throttled and recovers. Commands a silent target
// holds are ended by Storport's abort, LUN, target and bus resets, and by Storport's time-out,
// and the class driver's retries read their data. Fabric changes follow: a target that leaves,
// moves or arrives, and a link bounce, with I/O checked around them. The host checks leaks,
// lock rules, SRB completions and DMA throughout.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/fcport/fcport.h"
#include "platform/host/testing.h"
#include "tests/crvcna_scenario.h"

namespace {

using crv::testing::AdapterCase;
using crv::testing::kEveryAdapter;
using sim::storport::CallKind;
using sim::storport::DataDirection;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

constexpr uint32_t kBlockSize = 512;
constexpr uint64_t kBlocks = 1u << 20;  // 512 MiB per LUN, sparse
constexpr unsigned kLuns = 4;

struct TargetCase {
    const char* name;
    uint64_t wwpn;
    sim::fabric::LunAddressing addressing;
};
const TargetCase kTargets[] = {
    {"array1", 0x5000000000000031ULL, sim::fabric::LunAddressing::kPeripheral},
    {"array2", 0x5000000000000032ULL, sim::fabric::LunAddressing::kPeripheral},
    {"vsa", 0x5000000000000033ULL, sim::fabric::LunAddressing::kFlat},
};

// One FCP_CMND as it crossed the fabric: to which port, for which LUN (the 8 wire bytes), with
// which task-management flags (byte 10) and operation code.
struct Command {
    uint32_t d_id;
    std::array<uint8_t, 8> lun;
    uint8_t tmf;
    uint8_t op;
};

class CrvcnaScsiIoLab : public crv::testing::CrvcnaScenario {
  protected:
    // The adapter of the running case.
    virtual const AdapterCase& Adapter() const = 0;

    void SetUp() override {
        crv::testing::CrvcnaScenario::SetUp();
        for (const TargetCase& c : kTargets) {
            sim::fabric::TargetConfig t = ArrayConfig(
                c.name, c.wwpn, c.wwpn ^ 0x0100000000000000ULL, kLuns, kBlocks, kBlockSize);
            for (sim::fabric::LunConfig& lun : t.luns)
                lun.addressing = c.addressing;
            sim::fabric::Target& target = fabric_->add_target(t);
            fabric_->attach(target, *switch_);
            targets_.push_back(&target);
        }
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.type == sim::fabric::fctype::kFcp &&
                s.r_ctl == sim::fabric::rctl::kUnsolicitedCmd && s.payload.size() >= 32) {
                Command c{s.d_id, {}, s.payload[10], s.payload[12]};
                std::copy_n(s.payload.begin(), 8, c.lun.begin());
                commands_.push_back(c);
            }
        });
    }
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        crv::testing::CrvcnaScenario::TearDown();
    }

    // Find-adapter, HwInitialize and the start's scan with the cable in: the scan waits out
    // asynchronous initialisation; discovery then settles, and the rescan that the OPEN event
    // asks for finds the LUNs.
    void Boot() {
        AddAdapter(Adapter());
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        ASSERT_TRUE(host.run_until(
            [&] { return adapter_->luns().size() == 3 * kLuns && !adapter_->rescan_pending(); },
            host.now() + 60 * sim::kSecond));
    }

    // The target whose LUNs the scan found at `target` (by the product names of INQUIRY).
    size_t TargetAt(uint8_t path, uint8_t target) const {
        const sim::storport::Lun* lun = adapter_->find_lun({path, target, 0});
        if (lun == nullptr)
            return SIZE_MAX;
        for (size_t i = 0; i < targets_.size(); ++i)
            if (lun->product == std::string(kTargets[i].name) + " LUN0")
                return i;
        return SIZE_MAX;
    }
    // Where the target's LUNs are: the address whose scan found them.
    LunAddress AddressOf(size_t target, uint8_t lun) const {
        for (uint8_t t = 0; t < 3; ++t)
            if (TargetAt(0, t) == target)
                return {0, t, lun};
        ADD_FAILURE() << "target " << kTargets[target].name << " has no address";
        return {0, 0xFF, lun};
    }

    // Runs the host until every request of `ids` is done, for at most `within`.
    bool WaitFor(const std::vector<uint64_t>& ids, sim::Nanoseconds within) {
        return host.run_until(
            [&] {
                return std::all_of(ids.begin(), ids.end(),
                                   [&](uint64_t id) { return adapter_->done(id); });
            },
            host.now() + within);
    }

    static std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i)
            data[i] = uint8_t(seed * 31 + i * 7 + (i >> 9));
        return data;
    }

    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
    std::vector<sim::fabric::Target*> targets_;
    std::vector<Command> commands_;
};

// A fixture run on every adapter, and one run on every adapter for each case of its own.
template <class Lab>
class OnEveryAdapter : public Lab, public ::testing::WithParamInterface<AdapterCase> {
  protected:
    const AdapterCase& Adapter() const override { return this->GetParam(); }
};
template <class Lab, class Case>
class OnEveryAdapterFor : public Lab,
                          public ::testing::WithParamInterface<std::tuple<AdapterCase, Case>> {
  protected:
    const AdapterCase& Adapter() const override { return std::get<0>(this->GetParam()); }
    const Case& Param() const { return std::get<1>(this->GetParam()); }
};

std::string AdapterName(const ::testing::TestParamInfo<AdapterCase>& info) {
    return info.param.name;
}
template <class Case>
std::string AdapterAndCaseName(
    const ::testing::TestParamInfo<std::tuple<AdapterCase, Case>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class CrvcnaScsiIo : public OnEveryAdapter<CrvcnaScsiIoLab> {};

// The port's LUN list: every target at the addresses the binding hands out in discovery order
// with automatic mapping and no binding table (path 0, targets 0, 1, 2), each with its four
// LUNs; the flat-space target's LUNs travel as 40 nn 00 00 00 00 00 00, the others' as
// 00 nn 00 00 00 00 00 00.
TEST_P(CrvcnaScsiIo, TheScanFindsEveryLunAtItsAddressInTheTargetsOwnAddressing) {
    Boot();
    EXPECT_EQ(a_->devState, 1u);  // DEV_READY
    std::set<size_t> seen;
    for (uint8_t t = 0; t < 3; ++t) {
        size_t target = TargetAt(0, t);
        ASSERT_NE(target, SIZE_MAX) << "no target at path 0 target " << int(t);
        seen.insert(target);
        for (uint8_t l = 0; l < kLuns; ++l) {
            const sim::storport::Lun* lun = adapter_->find_lun({0, t, l});
            ASSERT_NE(lun, nullptr) << int(t) << ":" << int(l);
            EXPECT_EQ(lun->product,
                      std::string(kTargets[target].name) + " LUN" + std::to_string(l));
            EXPECT_EQ(lun->blocks, kBlocks);
            EXPECT_EQ(lun->block_size, kBlockSize);
        }
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(adapter_->luns().size(), 3 * kLuns);

    // Every command the scan sent to a LUN carried the LUN in the target's addressing (the
    // driver's own REPORT LUNS probe goes to LUN 0 before the addressing is known).
    std::vector<size_t> inquiries(targets_.size());
    for (const Command& c : commands_) {
        size_t t = 0;
        while (t < targets_.size() && targets_[t]->port_id() != c.d_id)
            ++t;
        ASSERT_LT(t, targets_.size());
        if (c.op != 0x12)
            continue;
        ++inquiries[t];
        bool flat = kTargets[t].addressing == sim::fabric::LunAddressing::kFlat;
        EXPECT_EQ(c.lun[0], flat ? 0x40 : 0x00) << kTargets[t].name;
        EXPECT_LT(c.lun[1], kLuns);
        for (int i = 2; i < 8; ++i)
            EXPECT_EQ(c.lun[i], 0) << kTargets[t].name;
    }
    for (size_t t = 0; t < targets_.size(); ++t)
        EXPECT_GE(inquiries[t], kLuns) << kTargets[t].name;

    // Asynchronous initialisation ended with the adapter's pause resumed and a bus change.
    const auto& log = adapter_->call_log();
    EXPECT_GE(std::count_if(log.begin(), log.end(),
                            [](const auto& e) {
                                return e.kind == CallKind::BusChangeDetected && e.value == 0;
                            }),
              2);
    EXPECT_FALSE(adapter_->paused());
    EXPECT_EQ(a_->adapterPauses, 0);
}

// A read or a write of one CDB size: the operation code and the LBA and length fields as the
// SCSI block commands place them.
std::vector<uint8_t> Cdb(int size, bool write, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> cdb(size_t(size), 0);
    switch (size) {
        case 6:
            cdb[0] = write ? 0x0A : 0x08;
            cdb[1] = uint8_t(lba >> 16 & 0x1F);
            cdb[2] = uint8_t(lba >> 8);
            cdb[3] = uint8_t(lba);
            cdb[4] = uint8_t(blocks == 256 ? 0 : blocks);  // 0 means 256 blocks
            break;
        case 10:
            cdb[0] = write ? 0x2A : 0x28;
            for (int i = 0; i < 4; ++i)
                cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
            cdb[7] = uint8_t(blocks >> 8);
            cdb[8] = uint8_t(blocks);
            break;
        default:
            cdb[0] = write ? 0x8A : 0x88;
            for (int i = 0; i < 8; ++i)
                cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
            for (int i = 0; i < 4; ++i)
                cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
            break;
    }
    return cdb;
}

struct IoCase {
    int cdbSize;
    size_t target;  // index into kTargets
    uint8_t lun;
    uint64_t lba;
    uint32_t blocks;  // 0: the adapter's maximum transfer length
};
const IoCase kIo[] = {
    {6, 0, 1, 100, 1},      {6, 2, 3, 0xFFF00, 256},  // READ/WRITE (6) of 256 blocks (count 0)
    {10, 1, 2, 5000, 64},   {10, 2, 0, 70000, 7},    {10, 0, 0, 2048, 0},
    {16, 2, 1, 1000000, 8}, {16, 1, 3, 300000, 0},   {16, 0, 2, 12345, 129},
};

// Every case's write at once, then every case's read at once: what the writes sent is in the
// targets' RAM, and what the reads brought back is what the RAM held.
TEST_P(CrvcnaScsiIo, ReadsAndWritesOfEveryCdbSizeMoveTheTargetsData) {
    Boot();
    const uint32_t maxBlocks = adapter_->config().MaximumTransferLength / kBlockSize;
    ASSERT_GT(maxBlocks, 256u);
    auto blocksOf = [&](const IoCase& c) { return c.blocks != 0 ? c.blocks : maxBlocks; };
    auto lunOf = [&](const IoCase& c) { return targets_[c.target]->lun(c.lun); };

    std::vector<uint64_t> ids;
    for (size_t i = 0; i < std::size(kIo); ++i) {
        const IoCase& c = kIo[i];
        ScsiRequest r;
        r.address = AddressOf(c.target, c.lun);
        r.cdb = Cdb(c.cdbSize, true, c.lba, blocksOf(c));
        r.direction = DataDirection::Out;
        r.data = Pattern(size_t(blocksOf(c)) * kBlockSize, uint8_t(i + 1));
        ids.push_back(adapter_->submit(r));
    }
    ASSERT_TRUE(WaitFor(ids, 30 * sim::kSecond));
    for (size_t i = 0; i < std::size(kIo); ++i) {
        const IoCase& c = kIo[i];
        SCOPED_TRACE(testing::Message() << "write " << c.cdbSize << " of " << blocksOf(c));
        ScsiResult res = adapter_->take_result(ids[i]);
        EXPECT_TRUE(res.ok()) << std::hex << int(res.srb_status);
        EXPECT_EQ(res.transferred, blocksOf(c) * kBlockSize);
        std::vector<uint8_t> ram(size_t(blocksOf(c)) * kBlockSize);
        lunOf(c)->read_blocks(c.lba, blocksOf(c), ram.data());
        EXPECT_TRUE(ram == Pattern(ram.size(), uint8_t(i + 1)));
    }

    ids.clear();
    for (size_t i = 0; i < std::size(kIo); ++i) {
        const IoCase& c = kIo[i];
        std::vector<uint8_t> ram = Pattern(size_t(blocksOf(c)) * kBlockSize, uint8_t(0x80 + i));
        lunOf(c)->write_blocks(c.lba, blocksOf(c), ram.data());
        ScsiRequest r;
        r.address = AddressOf(c.target, c.lun);
        r.cdb = Cdb(c.cdbSize, false, c.lba, blocksOf(c));
        r.direction = DataDirection::In;
        r.data.resize(ram.size());
        ids.push_back(adapter_->submit(r));
    }
    ASSERT_TRUE(WaitFor(ids, 30 * sim::kSecond));
    for (size_t i = 0; i < std::size(kIo); ++i) {
        const IoCase& c = kIo[i];
        SCOPED_TRACE(testing::Message() << "read " << c.cdbSize << " of " << blocksOf(c));
        ScsiResult res = adapter_->take_result(ids[i]);
        EXPECT_TRUE(res.ok()) << std::hex << int(res.srb_status);
        EXPECT_EQ(res.transferred, blocksOf(c) * kBlockSize);
        EXPECT_TRUE(res.data == Pattern(size_t(blocksOf(c)) * kBlockSize, uint8_t(0x80 + i)));
    }
    EXPECT_EQ(a_->outstanding, 0);
}

// A read past the last block: the target's CHECK CONDITION with ILLEGAL REQUEST, LOGICAL BLOCK
// ADDRESS OUT OF RANGE (05/21/00) comes back as SRB_STATUS_ERROR with AUTOSENSE_VALID, on a
// peripheral-addressed and on the flat-space target.
TEST_P(CrvcnaScsiIo, ACheckConditionBringsTheTargetsSenseBack) {
    Boot();
    for (size_t t : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(kTargets[t].name);
        ScsiRequest r;
        r.address = AddressOf(t, 1);
        r.cdb = Cdb(10, false, kBlocks, 8);
        r.direction = DataDirection::In;
        r.data.resize(8 * kBlockSize);
        ScsiResult res = adapter_->execute(r);
        ASSERT_TRUE(res.completed);
        EXPECT_EQ(res.srb_status, 0x84);
        EXPECT_EQ(res.scsi_status, 0x02);
        ASSERT_GE(res.sense.size(), 14u);
        EXPECT_EQ(res.sense[0] & 0x7F, 0x70);
        EXPECT_EQ(res.sense[2] & 0x0F, 0x05);
        EXPECT_EQ(res.sense[12], 0x21);
        EXPECT_EQ(res.sense[13], 0x00);
    }
    EXPECT_EQ(a_->outstanding, 0);
}

struct BusyCase {
    const char* name;
    sim::fabric::TargetMode mode;
    uint8_t scsiStatus;
};

class CrvcnaScsiBusy : public OnEveryAdapterFor<CrvcnaScsiIoLab, BusyCase> {};

// The target answers every command with BUSY or TASK SET FULL for 300 ms: its LUNs with commands
// outstanding are held (StorPortDeviceBusy for one completion each), the requests come back
// BUSY and Storport sends them again until the target takes them; another target's reads carry
// on untouched, and the counters end at zero.
TEST_P(CrvcnaScsiBusy, ABusyTargetIsThrottledAndRecovers) {
    const BusyCase& k = Param();
    Boot();
    const size_t busy = 1, other = 2;
    for (uint8_t l = 0; l < kLuns; ++l) {
        std::vector<uint8_t> ram = Pattern(16 * kBlockSize, uint8_t(l));
        targets_[busy]->lun(l)->write_blocks(64, 16, ram.data());
    }
    targets_[busy]->set_mode(k.mode);
    host.schedule(
        300 * sim::kMillisecond,
        [&] { targets_[busy]->set_mode(sim::fabric::TargetMode::kNormal); }, "target ready again");
    std::vector<uint64_t> ids, others;
    for (uint8_t l = 0; l < kLuns; ++l) {
        ScsiRequest r;
        r.address = AddressOf(busy, l);
        r.cdb = Cdb(10, false, 64, 16);
        r.direction = DataDirection::In;
        r.data.resize(16 * kBlockSize);
        ids.push_back(adapter_->submit(r));
        r.address = AddressOf(other, l);
        others.push_back(adapter_->submit(r));
    }
    ASSERT_TRUE(WaitFor(others, 100 * sim::kMillisecond));
    for (uint64_t id : others) {
        ScsiResult res = adapter_->take_result(id);
        EXPECT_TRUE(res.ok());
        EXPECT_EQ(res.busy_retries, 0u);
    }
    ASSERT_TRUE(WaitFor(ids, 5 * sim::kSecond));
    for (uint8_t l = 0; l < kLuns; ++l) {
        SCOPED_TRACE(int(l));
        ScsiResult res = adapter_->take_result(ids[l]);
        EXPECT_TRUE(res.ok()) << std::hex << int(res.srb_status);
        EXPECT_EQ(res.first_srb_status, SRB_STATUS_BUSY);
        EXPECT_EQ(res.first_scsi_status, k.scsiStatus);
        EXPECT_GT(res.busy_retries, 0u);
        EXPECT_TRUE(res.data == Pattern(16 * kBlockSize, l));
    }
    LunAddress at = AddressOf(busy, 0);
    size_t held = 0;
    for (const auto& e : adapter_->call_log())
        if (e.kind == CallKind::DeviceBusy) {
            ASSERT_TRUE(e.address.has_value());
            EXPECT_EQ(e.address->target, at.target);  // only the busy target is held
            EXPECT_EQ(e.value, 1u);                   // fewer than 8 outstanding: 1
            ++held;
        }
    EXPECT_GT(held, 0u);
    EXPECT_EQ(a_->outstanding, 0);
    EXPECT_EQ(a_->lunContexts[at.path * 128 + at.target].outstanding, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CrvcnaScsiBusy,
    ::testing::Combine(::testing::ValuesIn(kEveryAdapter),
                       ::testing::Values(BusyCase{"Busy", sim::fabric::TargetMode::kBusy, 0x08},
                                         BusyCase{"TaskSetFull",
                                                  sim::fabric::TargetMode::kQueueFull, 0x28})),
    AdapterAndCaseName<BusyCase>);

// The crash-dump hand-over names the boot target: the DumpContext holds the WWPN, in wire order,
// of the target logged in at the request's address, and stays zero where no target stands.
TEST_P(CrvcnaScsiIo, DumpPointersCarryTheWwpnOfTheTargetAtTheAddress) {
    Boot();
    for (size_t t = 0; t < targets_.size(); ++t) {
        SCOPED_TRACE(kTargets[t].name);
        std::optional<MINIPORT_DUMP_POINTERS> pointers = adapter_->dump_pointers(AddressOf(t, 0));
        ASSERT_TRUE(pointers.has_value());
        ASSERT_NE(pointers->MiniportPrivateDumpData, nullptr);
        uint8_t expected[8];
        for (int i = 0; i < 8; ++i)
            expected[i] = uint8_t(kTargets[t].wwpn >> (56 - 8 * i));
        EXPECT_EQ(std::memcmp(pointers->MiniportPrivateDumpData, expected, 8), 0);
    }
    std::optional<MINIPORT_DUMP_POINTERS> empty = adapter_->dump_pointers({0, 7, 0});
    ASSERT_TRUE(empty.has_value());
    ASSERT_NE(empty->MiniportPrivateDumpData, nullptr);
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(empty->MiniportPrivateDumpData, zero, 8), 0);
}

// ---- aborts and resets ----------------------------------------------------------------------

// Reads held by a silent target, then ended by an abort or a reset: the class driver sends each
// aborted read again and gets the target's data.
class CrvcnaScsiResetLab : public CrvcnaScsiIoLab {
  protected:
    static constexpr uint32_t kReadBlocks = 16;

    // A read of the class driver of kReadBlocks at an LBA of its own, with its data in the RAM.
    uint64_t HeldRead(size_t target, uint8_t lun, uint8_t seed) {
        uint64_t lba = 4096 + uint64_t(seed) * kReadBlocks;
        std::vector<uint8_t> ram = Pattern(kReadBlocks * kBlockSize, seed);
        targets_[target]->lun(lun)->write_blocks(lba, kReadBlocks, ram.data());
        ScsiRequest r;
        r.address = AddressOf(target, lun);
        r.cdb = Cdb(10, false, lba, kReadBlocks);
        r.direction = DataDirection::In;
        r.data.resize(kReadBlocks * kBlockSize);
        r.timeout_seconds = 30;  // the resets, not Storport's time-out, end these
        seeds_.push_back(seed);
        uint64_t id = adapter_->submit_class(r);
        ids_.push_back(id);
        return id;
    }
    // Every held read first came back with `first` (aborted by the adapter: the AbortStatus
    // default, SRB_STATUS_ABORTED; its login unregistered under a target reset: BUS_RESET), was
    // sent again and read the data its LBA holds.
    void ExpectRetriedWithData(const std::vector<uint64_t>& ids,
                               uint8_t first = SRB_STATUS_ABORTED) {
        ASSERT_TRUE(WaitFor(ids, 5 * sim::kSecond)) << "aborted reads did not come back";
        for (uint64_t id : ids) {
            size_t i = size_t(std::find(ids_.begin(), ids_.end(), id) - ids_.begin());
            ASSERT_LT(i, ids_.size());
            SCOPED_TRACE(testing::Message() << "read " << i);
            ScsiResult res = adapter_->take_result(id);
            EXPECT_TRUE(res.ok()) << std::hex << int(res.srb_status);
            EXPECT_EQ(SRB_STATUS(res.first_srb_status), first);
            EXPECT_GE(res.class_retries, 1u);
            EXPECT_TRUE(res.data == Pattern(kReadBlocks * kBlockSize, seeds_[i]));
        }
    }
    // The task-management commands sent to a target, by their flags and LUN byte.
    std::vector<std::pair<uint8_t, uint8_t>> TaskManagement(size_t target) const {
        std::vector<std::pair<uint8_t, uint8_t>> tmfs;
        for (const Command& c : commands_)
            if (c.d_id == targets_[target]->port_id() && c.tmf != 0)
                tmfs.push_back({c.tmf, c.lun[1]});
        return tmfs;
    }
    void Hold(std::initializer_list<size_t> targets) {
        for (size_t t : targets)
            targets_[t]->set_mode(sim::fabric::TargetMode::kSilent);
    }
    void Release(std::initializer_list<size_t> targets) {
        host.run_for(200 * sim::kMillisecond);
        for (size_t t : targets)
            targets_[t]->set_mode(sim::fabric::TargetMode::kNormal);
    }
    size_t Logged(CallKind kind) const {
        const auto& log = adapter_->call_log();
        return size_t(
            std::count_if(log.begin(), log.end(), [&](const auto& e) { return e.kind == kind; }));
    }
    void ExpectNoStorportRecovery() {
        EXPECT_EQ(adapter_->counters().timeouts, 0u);
        EXPECT_EQ(Logged(CallKind::ResetLogicalUnit), 0u);
        EXPECT_EQ(Logged(CallKind::ResetDevice), 0u);
    }
    void ExpectSettled() {
        host.run_for(500 * sim::kMillisecond);
        EXPECT_EQ(a_->outstanding, 0);
        for (sim::fabric::Target* t : targets_)
            EXPECT_EQ(t->open_exchanges(), 0u) << t->config().name;
        EXPECT_EQ(a_->forcedSynchronisation, 0);
        EXPECT_TRUE(host.violations().empty());
    }

    std::vector<uint64_t> ids_;
    std::vector<uint8_t> seeds_;
};

// LUN reset of LUN 1 while three reads of LUN 1 and one of LUN 2 are with the target: the task
// management command (FCP_CMND byte 10 = 0x10) goes to LUN 1, the abort phase ends only LUN 1's
// reads, and the reset completes SUCCESS. LUN 2's read stays with the target until its own LUN
// reset. The same whether the adapter reports the abort's own completion right after the aborted
// commands or only after their exchanges' XRI-aborted entries.
struct LunResetCase {
    const char* name;
    bool abortCompletionLast;
};

class CrvcnaScsiReset : public OnEveryAdapter<CrvcnaScsiResetLab> {};
class CrvcnaScsiLunReset : public OnEveryAdapterFor<CrvcnaScsiResetLab, LunResetCase> {};

TEST_P(CrvcnaScsiLunReset, ALunResetAbortsOnlyThatLunsCommandsAndTheyAreRetried) {
    Boot();
    if (model_ != nullptr)
        model_->faults().abort_completion_after_xri_aborted = Param().abortCompletionLast;
    const size_t t = 0;
    Hold({t});
    std::vector<uint64_t> lun1 = {HeldRead(t, 1, 1), HeldRead(t, 1, 2), HeldRead(t, 1, 3)};
    std::vector<uint64_t> lun2 = {HeldRead(t, 2, 4)};
    Release({t});
    ASSERT_EQ(targets_[t]->open_exchanges(), 4u);

    ScsiResult reset = adapter_->send_function(SRB_FUNCTION_RESET_LOGICAL_UNIT, AddressOf(t, 1));
    ASSERT_TRUE(reset.completed);
    EXPECT_EQ(SRB_STATUS(reset.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(TaskManagement(t), (std::vector<std::pair<uint8_t, uint8_t>>{{0x10, 1}}));
    ExpectRetriedWithData(lun1);
    EXPECT_FALSE(adapter_->done(lun2[0]));
    EXPECT_EQ(targets_[t]->open_exchanges(), 1u);

    reset = adapter_->send_function(SRB_FUNCTION_RESET_LOGICAL_UNIT, AddressOf(t, 2));
    EXPECT_EQ(SRB_STATUS(reset.srb_status), SRB_STATUS_SUCCESS);
    ExpectRetriedWithData(lun2);
    EXPECT_EQ(TaskManagement(t), (std::vector<std::pair<uint8_t, uint8_t>>{{0x10, 1}, {0x10, 2}}));
    EXPECT_FALSE(adapter_->device_paused(AddressOf(t, 1)));  // resumed after the abort phase
    ExpectNoStorportRecovery();
    ExpectSettled();
}

// The XRI-aborted entries are DHI-4's; a DHI-2/3 adapter ends the aborted commands itself.
INSTANTIATE_TEST_SUITE_P(
    AbortCompletionOrder, CrvcnaScsiLunReset,
    ::testing::Values(std::tuple(crv::testing::kDhi4Adapter,
                                 LunResetCase{"AbortCompletesAfterTheXriAbortedEntries", true})),
    AdapterAndCaseName<LunResetCase>);
INSTANTIATE_TEST_SUITE_P(EveryAdapter, CrvcnaScsiLunReset,
                         ::testing::Combine(::testing::ValuesIn(kEveryAdapter),
                                            ::testing::Values(LunResetCase{
                                                "AbortCompletesAfterTheCommands", false})),
                         AdapterAndCaseName<LunResetCase>);

// The LUN reset's task-management answer: an FCP_RSP with FCP_RSP_LEN valid and the response
// code in byte 3 of its response information. Code 0 (task management complete) resets the LUN
// and the SRB completes SUCCESS; a code saying the target did not reset it (5 failed, 9
// incorrect LUN) completes it ERROR. The abort phase runs either way and ends the held read,
// which the class driver sends again.
struct TmfCodeCase {
    const char* name;
    uint8_t responseCode;
    uint8_t srbStatus;
};

class CrvcnaScsiTmfAnswer : public OnEveryAdapterFor<CrvcnaScsiResetLab, TmfCodeCase> {};

TEST_P(CrvcnaScsiTmfAnswer, TheResponseCodeOfTheAnswerDecidesTheLunResetsStatus) {
    Boot();
    const size_t t = 2;
    Hold({t});
    std::vector<uint64_t> held = {HeldRead(t, 1, 1)};
    Release({t});
    targets_[t]->set_task_management_code(Param().responseCode);

    ScsiResult reset = adapter_->send_function(SRB_FUNCTION_RESET_LOGICAL_UNIT, AddressOf(t, 1));
    ASSERT_TRUE(reset.completed);
    EXPECT_EQ(SRB_STATUS(reset.srb_status), Param().srbStatus);
    EXPECT_EQ(TaskManagement(t), (std::vector<std::pair<uint8_t, uint8_t>>{{0x10, 1}}));
    targets_[t]->set_task_management_code(std::nullopt);
    ExpectRetriedWithData(held);
    ExpectSettled();
}

INSTANTIATE_TEST_SUITE_P(
    ResponseCodes, CrvcnaScsiTmfAnswer,
    ::testing::Combine(::testing::ValuesIn(kEveryAdapter),
                       ::testing::Values(TmfCodeCase{"Complete", 0x00, SRB_STATUS_SUCCESS},
                                         TmfCodeCase{"Failed", 0x05, SRB_STATUS_ERROR},
                                         TmfCodeCase{"IncorrectLun", 0x09, SRB_STATUS_ERROR})),
    AdapterAndCaseName<TmfCodeCase>);

// Target reset of a target with reads of LUNs 0 and 3 outstanding: task management 0x20, the
// SRB completes SUCCESS, and the node reset that follows unregisters the login, which ends the
// target's reads (invalid RPI with a target reset pending: BUS_RESET); they are retried well
// before their own time-out, and the other targets are not touched.
TEST_P(CrvcnaScsiReset, ATargetResetEndsEveryCommandOfTheTarget) {
    Boot();
    const size_t t = 1;
    Hold({t});
    std::vector<uint64_t> held = {HeldRead(t, 0, 1), HeldRead(t, 3, 2), HeldRead(t, 3, 3)};
    Release({t});
    ASSERT_EQ(targets_[t]->open_exchanges(), 3u);

    ScsiResult reset = adapter_->send_function(SRB_FUNCTION_RESET_DEVICE, AddressOf(t, 0));
    ASSERT_TRUE(reset.completed);
    EXPECT_EQ(SRB_STATUS(reset.srb_status), SRB_STATUS_SUCCESS);
    ExpectRetriedWithData(held, SRB_STATUS_BUS_RESET);
    ASSERT_EQ(TaskManagement(t).size(), 1u);
    EXPECT_EQ(TaskManagement(t)[0].first, 0x20);
    EXPECT_TRUE(TaskManagement(0).empty());
    EXPECT_TRUE(TaskManagement(2).empty());
    ExpectNoStorportRecovery();
    ExpectSettled();
}

// A bus reset of path 0 resets every mapped FCP target on it (one task management 0x20 each)
// and the commands that were in flight at two of them come back and are retried. Every target's
// re-login gets a new RPI while the old ones are still reserved, so releasing them ends nothing.
TEST_P(CrvcnaScsiReset, ABusResetResetsEveryTargetOfThePath) {
    Boot();
    Hold({0, 2});
    std::vector<uint64_t> held = {HeldRead(0, 0, 1), HeldRead(0, 1, 2), HeldRead(2, 3, 3)};
    Release({0, 2});

    ScsiResult reset = adapter_->send_function(SRB_FUNCTION_RESET_BUS);
    ASSERT_TRUE(reset.completed);
    EXPECT_EQ(SRB_STATUS(reset.srb_status), SRB_STATUS_SUCCESS);
    ExpectRetriedWithData(held, SRB_STATUS_BUS_RESET);
    for (size_t t = 0; t < targets_.size(); ++t) {
        SCOPED_TRACE(kTargets[t].name);
        ASSERT_EQ(TaskManagement(t).size(), 1u);
        EXPECT_EQ(TaskManagement(t)[0].first, 0x20);
    }
    ExpectNoStorportRecovery();
    ExpectSettled();
}

// Storport's abort of one command: the command the target holds is aborted on the wire (ABTS),
// comes back aborted and is retried; no reset follows.
TEST_P(CrvcnaScsiReset, AnAbortEndsTheOneCommandItNames) {
    Boot();
    const size_t t = 2;
    Hold({t});
    uint64_t victim = HeldRead(t, 0, 1);
    std::vector<uint64_t> others = {HeldRead(t, 0, 2)};
    Release({t});
    ASSERT_EQ(targets_[t]->open_exchanges(), 2u);

    ScsiResult abort = adapter_->abort(victim);
    ASSERT_TRUE(abort.completed);
    EXPECT_EQ(SRB_STATUS(abort.srb_status), SRB_STATUS_SUCCESS);
    ExpectRetriedWithData({victim});
    EXPECT_EQ(targets_[t]->counters().abts_received, 1u);
    EXPECT_FALSE(adapter_->done(others[0]));  // the other read of the LUN is still held
    EXPECT_TRUE(TaskManagement(t).empty());
    ExpectNoStorportRecovery();

    // The other read is ended by a LUN reset so that the test leaves nothing outstanding.
    adapter_->send_function(SRB_FUNCTION_RESET_LOGICAL_UNIT, AddressOf(t, 0));
    ExpectRetriedWithData(others);
    ExpectSettled();
}

// A read the target never sees (the fabric drops its FCP_CMND). With a TimeOutValue of 10 s the
// adapter times the exchange out itself at 8 s (the timeout byte is TimeOutValue - 2) and the
// read comes back COMMAND_TIMEOUT; above 257 s the adapter has no time-out, so the read runs
// past Storport's: Storport logs the time-out and resets the LUN, whose abort phase ends the
// read. Either way the class driver sends it again and the data arrives, and the recovery goes
// no further than the LUN.
struct TimeoutCase {
    const char* name;
    uint32_t timeoutSeconds;
    uint8_t firstStatus;  // SRB status of the lost read
    sim::Nanoseconds after;
    bool storportReset;  // Storport's time-out and its LUN reset
};

class CrvcnaScsiTimeout : public OnEveryAdapterFor<CrvcnaScsiResetLab, TimeoutCase> {};

TEST_P(CrvcnaScsiTimeout, ACommandTheTargetNeverAnswersIsEndedAndRetried) {
    const TimeoutCase& k = Param();
    Boot();
    const size_t t = 1;
    std::vector<uint8_t> ram = Pattern(kReadBlocks * kBlockSize, 9);
    targets_[t]->lun(2)->write_blocks(777, kReadBlocks, ram.data());
    sim::fabric::FaultRule rule;
    rule.match.d_id = targets_[t]->port_id();
    rule.match.scsi_opcode = 0x28;
    rule.action = sim::fabric::FaultAction::kDrop;
    fabric_->add_fault(rule);

    ScsiRequest r;
    r.address = AddressOf(t, 2);
    r.cdb = Cdb(10, false, 777, kReadBlocks);
    r.direction = DataDirection::In;
    r.data.resize(kReadBlocks * kBlockSize);
    r.timeout_seconds = k.timeoutSeconds;
    const sim::Nanoseconds start = host.now();
    ScsiResult res = adapter_->execute_class(r);
    ASSERT_TRUE(res.completed);
    EXPECT_TRUE(res.ok()) << std::hex << int(res.srb_status);
    EXPECT_EQ(SRB_STATUS(res.first_srb_status), k.firstStatus);
    EXPECT_TRUE(res.data == ram);
    EXPECT_EQ(res.class_retries, 1u);
    EXPECT_GE(host.now() - start, k.after - sim::kSecond);  // Storport counts whole seconds
    EXPECT_LT(host.now() - start, k.after + 2 * sim::kSecond);

    EXPECT_EQ(adapter_->counters().timeouts, k.storportReset ? 1u : 0u);
    EXPECT_EQ(Logged(CallKind::RequestTimeout), k.storportReset ? 1u : 0u);
    EXPECT_EQ(Logged(CallKind::ResetLogicalUnit), k.storportReset ? 1u : 0u);
    EXPECT_EQ(Logged(CallKind::ResetDevice), 0u);
    EXPECT_EQ(Logged(CallKind::ResetBus), 0u);
    for (const auto& e : adapter_->call_log())
        if (e.kind == CallKind::ResetComplete) {
            ASSERT_TRUE(e.address.has_value());
            EXPECT_EQ(e.address->lun, 2);
            EXPECT_EQ(SRB_STATUS(e.result), SRB_STATUS_SUCCESS);
        }
    EXPECT_EQ(TaskManagement(t), k.storportReset
                                     ? (std::vector<std::pair<uint8_t, uint8_t>>{{0x10, 2}})
                                     : (std::vector<std::pair<uint8_t, uint8_t>>{}));
    ExpectSettled();
}

INSTANTIATE_TEST_SUITE_P(
    TimeOutValues, CrvcnaScsiTimeout,
    ::testing::Combine(
        ::testing::ValuesIn(kEveryAdapter),
        ::testing::Values(TimeoutCase{"AdapterTimesOutAtTimeOutValueLessTwo", 10,
                                      SRB_STATUS_COMMAND_TIMEOUT, 8 * sim::kSecond, false},
                          TimeoutCase{"StorportTimesOutAndResetsTheLun", 300, SRB_STATUS_ABORTED,
                                      300 * sim::kSecond, true})),
    AdapterAndCaseName<TimeoutCase>);

// A target that stops answering altogether, task management included, under a read whose
// TimeOutValue (300 s) leaves the adapter no time-out of its own: Storport's whole escalation
// runs. Its LUN reset outlasts Storport's 10-s limit (the task management command waits out
// its own 10-s time-out against the silent target), the target reset completes at once, and
// HwResetBus resets every target of the path; once the target answers again the class driver's
// retry reads the data, and nothing is left outstanding.
TEST_P(CrvcnaScsiReset, StorportsEscalationAgainstASilentTargetEndsWithTheDataRead) {
    Boot();
    const size_t t = 0;
    std::vector<uint8_t> ram = Pattern(kReadBlocks * kBlockSize, 5);
    targets_[t]->lun(1)->write_blocks(2048, kReadBlocks, ram.data());
    Hold({t});
    ScsiRequest r;
    r.address = AddressOf(t, 1);
    r.cdb = Cdb(10, false, 2048, kReadBlocks);
    r.direction = DataDirection::In;
    r.data.resize(kReadBlocks * kBlockSize);
    r.timeout_seconds = 300;
    uint64_t id = adapter_->submit_class(r);
    // Answering again once HwResetBus has run (time-out at 300 s, LUN reset limit 10 s).
    host.schedule(
        313 * sim::kSecond, [&] { targets_[t]->set_mode(sim::fabric::TargetMode::kNormal); },
        "target answers again");
    ASSERT_TRUE(WaitFor({id}, 400 * sim::kSecond));
    ScsiResult res = adapter_->take_result(id);
    EXPECT_TRUE(res.ok()) << std::hex << int(res.srb_status);
    EXPECT_TRUE(res.data == ram);
    EXPECT_GE(res.class_retries, 1u);

    EXPECT_EQ(adapter_->counters().timeouts, 1u);
    EXPECT_EQ(Logged(CallKind::ResetLogicalUnit), 1u);
    EXPECT_EQ(Logged(CallKind::ResetDevice), 1u);
    ASSERT_EQ(Logged(CallKind::ResetBus), 1u);
    for (const auto& e : adapter_->call_log())
        if (e.kind == CallKind::ResetBus) {
            EXPECT_EQ(e.value, 0u);   // path 0
            EXPECT_EQ(e.result, 1u);  // HwResetBus returned TRUE
        }
    // The silent target: the LUN reset and the target reset Storport sent, whose pending state
    // makes the bus reset's own target reset of it a no-op; the others: the bus reset's.
    EXPECT_EQ(TaskManagement(t), (std::vector<std::pair<uint8_t, uint8_t>>{{0x10, 1}, {0x20, 0}}));
    for (size_t other : {size_t(1), size_t(2)})
        EXPECT_EQ(TaskManagement(other), (std::vector<std::pair<uint8_t, uint8_t>>{{0x20, 0}}));
    // The protection INQUIRY each node-up sent the still silent target ends at its own
    // 10-s time-out.
    host.run_for(11 * sim::kSecond);
    ExpectSettled();
}

INSTANTIATE_TEST_SUITE_P(Adapters, CrvcnaScsiIo, ::testing::ValuesIn(kEveryAdapter), AdapterName);
INSTANTIATE_TEST_SUITE_P(Adapters, CrvcnaScsiReset, ::testing::ValuesIn(kEveryAdapter),
                         AdapterName);

}  // namespace

// ---- fabric changes ----

class CrvcnaFabricChange : public OnEveryAdapter<CrvcnaScsiIoLab> {
  protected:
    // Writes a pattern to LUN `lun` of every target in `which`, reads it back and checks both
    // the target's RAM and the data returned.
    void CheckIo(const std::vector<size_t>& which, uint8_t seed, uint8_t lun = 1) {
        constexpr uint32_t kIoBlocks = 16;
        const uint64_t lba = 4096 + seed;
        std::vector<uint64_t> ids;
        for (size_t t : which) {
            ScsiRequest r;
            r.address = AddressOf(t, lun);
            r.cdb = Cdb(10, true, lba, kIoBlocks);
            r.direction = DataDirection::Out;
            r.data = Pattern(kIoBlocks * kBlockSize, uint8_t(seed + t));
            ids.push_back(adapter_->submit(r));
        }
        ASSERT_TRUE(WaitFor(ids, 60 * sim::kSecond));
        for (size_t i = 0; i < which.size(); ++i) {
            ScsiResult res = adapter_->take_result(ids[i]);
            EXPECT_TRUE(res.ok()) << kTargets[which[i]].name << std::hex << int(res.srb_status);
            std::vector<uint8_t> ram(kIoBlocks * kBlockSize);
            targets_[which[i]]->lun(lun)->read_blocks(lba, kIoBlocks, ram.data());
            EXPECT_TRUE(ram == Pattern(ram.size(), uint8_t(seed + which[i])));
        }
        ids.clear();
        for (size_t t : which) {
            ScsiRequest r;
            r.address = AddressOf(t, lun);
            r.cdb = Cdb(10, false, lba, kIoBlocks);
            r.direction = DataDirection::In;
            r.data.resize(kIoBlocks * kBlockSize);
            ids.push_back(adapter_->submit(r));
        }
        ASSERT_TRUE(WaitFor(ids, 60 * sim::kSecond));
        for (size_t i = 0; i < which.size(); ++i) {
            ScsiResult res = adapter_->take_result(ids[i]);
            EXPECT_TRUE(res.ok()) << kTargets[which[i]].name << std::hex << int(res.srb_status);
            EXPECT_TRUE(res.data == Pattern(kIoBlocks * kBlockSize, uint8_t(seed + which[i])));
        }
    }
    // Runs until no rescan is pending and Luns LUNs are listed.
    bool Settle(size_t luns, sim::Nanoseconds within = 60 * sim::kSecond) {
        return host.run_until(
            [&] { return adapter_->luns().size() == luns && !adapter_->rescan_pending(); },
            host.now() + within);
    }
};

TEST_P(CrvcnaFabricChange, ATargetThatLeavesIsRemovedAfterTheRscnAndTheOthersKeepTheirData) {
    Boot();
    LunAddress gone = AddressOf(1, 0);
    fabric_->disappear(*targets_[1]);
    ASSERT_TRUE(Settle(2 * kLuns));
    EXPECT_EQ(adapter_->find_lun(gone), nullptr);
    CheckIo({0, 2}, 0x10);
    EXPECT_EQ(a_->outstanding, 0);
}

TEST_P(CrvcnaFabricChange, ATargetThatMovesToANewPortIdKeepsItsScsiAddress) {
    Boot();
    LunAddress before = AddressOf(1, 0);
    uint32_t oldId = targets_[1]->port_id();
    fabric_->disappear(*targets_[1]);
    ASSERT_TRUE(Settle(2 * kLuns));
    fabric_->reappear(*targets_[1], true);
    ASSERT_TRUE(Settle(3 * kLuns));
    EXPECT_NE(targets_[1]->port_id(), oldId);
    EXPECT_EQ(AddressOf(1, 0).target, before.target);
    CheckIo({0, 1, 2}, 0x20);
    EXPECT_EQ(a_->outstanding, 0);
}

TEST_P(CrvcnaFabricChange, ANewTargetIsFoundAndCarriesIo) {
    Boot();
    sim::fabric::TargetConfig t;
    t.name = "array4";
    t.wwpn = 0x5000000000000034ULL;
    t.wwnn = t.wwpn ^ 0x0100000000000000ULL;
    sim::fabric::LunConfig lun;
    lun.blocks = kBlocks;
    lun.block_size = kBlockSize;
    lun.product = "array4 LUN0";
    t.luns.push_back(lun);
    sim::fabric::Target& added = fabric_->add_target(t);
    fabric_->attach(added, *switch_);
    ASSERT_TRUE(Settle(3 * kLuns + 1));
    const sim::storport::Lun* found = adapter_->find_lun({0, 3, 0});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->product, "array4 LUN0");
    ScsiRequest w;
    w.address = {0, 3, 0};
    w.cdb = Cdb(10, true, 77, 8);
    w.direction = DataDirection::Out;
    w.data = Pattern(8 * kBlockSize, 0x44);
    uint64_t id = adapter_->submit(w);
    ASSERT_TRUE(WaitFor({id}, 30 * sim::kSecond));
    EXPECT_TRUE(adapter_->take_result(id).ok());
    std::vector<uint8_t> ram(8 * kBlockSize);
    added.lun(0)->read_blocks(77, 8, ram.data());
    EXPECT_TRUE(ram == Pattern(ram.size(), 0x44));
    CheckIo({0, 1, 2}, 0x30);
}

TEST_P(CrvcnaFabricChange, ALinkBounceRecoversEveryLun) {
    Boot();
    std::vector<LunAddress> before;
    for (size_t t = 0; t < targets_.size(); ++t)
        before.push_back(AddressOf(t, 0));
    BaseDiscoveryObject* base = a_->portObject->baseObject->f.baseDiscovery;
    uint16_t vfi = base->vfi;
    // The DHI-4 port's fabric binding (its VFI) is left and bound anew; DHI-2/3 has none.
    auto bound = [&](uint16_t v) {
        return model_ == nullptr || (base->bound && model_->state().vfis.count(v));
    };
    ASSERT_TRUE(bound(vfi));
    unsigned flogis = 0;
    fabric_->add_tap([&](const sim::fabric::Sequence& s) {
        flogis += s.type == sim::fabric::fctype::kEls &&
                  s.r_ctl == sim::fabric::rctl::kElsRequest && !s.payload.empty() &&
                  s.payload[0] == 0x04;
    });
    SetCable(false);
    host.run_for(2 * sim::kSecond);
    EXPECT_FALSE(LinkUp());
    if (model_ != nullptr) {
        EXPECT_FALSE(model_->state().vfis.count(vfi));  // the port left the fabric
    }
    SetCable(true);
    // Logged in to the fabric again and bound anew.
    ASSERT_TRUE(host.run_until([&] { return flogis >= 1 && bound(base->vfi); },
                               host.now() + 60 * sim::kSecond));
    ASSERT_TRUE(Settle(3 * kLuns, 120 * sim::kSecond));
    for (size_t t = 0; t < targets_.size(); ++t)
        EXPECT_EQ(AddressOf(t, 0).target, before[t].target) << kTargets[t].name;
    for (uint8_t l = 0; l < kLuns; ++l)
        CheckIo({0, 1, 2}, uint8_t(0x40 + l), l);
    EXPECT_EQ(a_->outstanding, 0);
}

// A target logs out and, after the RSCN that names it, logs in again with a PRLI accept that no
// longer offers the target function. Its LUNs were paused at the logout for ten minutes; they are
// resumed when the node time-out ends, the write held meanwhile completes, and the rescan
// removes the LUNs.
TEST_P(CrvcnaFabricChange, ATargetThatLogsInAgainWithoutItsTargetRoleHasItsLunsResumed) {
    Boot();
    const LunAddress held = AddressOf(1, 0);
    const uint32_t did = targets_[1]->port_id();
    port_->set_inbound_hook([&](sim::fabric::Sequence& s, const sim::fabric::FrameInfo& i) {
        constexpr uint8_t kTargetFunction = 0x10;  // word 3 of the service parameter page
        if (i.frame_class == sim::fabric::FrameClass::kElsReply && i.command == 0x20 &&
            s.s_id == did && s.payload.size() >= 20 && s.payload[0] == 0x02)
            s.payload[19] &= uint8_t(~kTargetFunction);
        return sim::fabric::HookVerdict::kDeliver;
    });
    targets_[1]->send_logo(port_->port_id());
    ASSERT_TRUE(host.run_until([&] { return adapter_->device_paused(held); },
                               host.now() + 5 * sim::kSecond));
    ScsiRequest w;
    w.address = held;
    w.cdb = Cdb(10, true, 64, 8);
    w.direction = DataDirection::Out;
    w.data = Pattern(8 * kBlockSize, 0x51);
    const uint64_t id = adapter_->submit(w);
    fabric_->send_rscn({did}, port_->port_id());
    // NodeTimeOut is 30 s by default; a few ticks more for the timer and the rescan.
    ASSERT_TRUE(WaitFor({id}, 45 * sim::kSecond)) << "the write waits out the pause";
    EXPECT_FALSE(adapter_->take_result(id).ok()) << "the port is no target any more";
    EXPECT_FALSE(adapter_->device_paused(held));
    ASSERT_TRUE(Settle(2 * kLuns));
    EXPECT_EQ(adapter_->find_lun(held), nullptr);
    CheckIo({0, 2}, 0x50);
    port_->set_inbound_hook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Adapters, CrvcnaFabricChange, ::testing::ValuesIn(kEveryAdapter),
                         AdapterName);
