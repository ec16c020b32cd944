// The OEM SCSI pass-through on the model: a management request carries a command to a device
// entry's LUN on its own request queue, its data described piece by physically contiguous piece,
// and ends through the completion routine it was given; refused requests and commands that
// cannot go out leave the rings and tables as they were.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/dma.h"
#include "tvport/core/internal_scsi.h"
#include "tvport/core/io.h"
#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

constexpr uint32_t kBlock = 512;
constexpr ULONG kDevice = 5;  // bus 0, target 5
constexpr USHORT kLoopId = 0x81;
// In this adapter's mode (one request queue for I/O) queue 1 is the request ring the firmware
// reads besides queue 0; the request's message names response queue 2, whose table holds it.
constexpr ULONG kQueue = 1;
constexpr ULONG kMessage = 2;

struct Completion {
    PVOID srb;
    UCHAR srb_status;
    std::vector<uint8_t> entry;
};
std::vector<Completion>* g_completions = nullptr;

VOID RecordCompletion(TvDeviceExtension* Adapter, PVOID Srb, PVOID Entry) {
    UNREFERENCED_PARAMETER(Adapter);
    Completion c{Srb, SrbGetSrbStatus(Srb), {}};
    if (Entry != nullptr)
        c.entry.assign(static_cast<uint8_t*>(Entry), static_cast<uint8_t*>(Entry) + 64);
    g_completions->push_back(std::move(c));
}

// A management request as start-I/O hands it to the OEM interface: an SRB_IO_CONTROL block with
// a 30-second time-out, its extension on `queue` with message `message`. Never marked started,
// so nothing of it reaches Storport.
struct MgmtRequest {
    SCSI_REQUEST_BLOCK srb{};
    std::vector<uint64_t> extension;
    MgmtRequest(TvQueueDescriptor* queue, ULONG message)
        : extension(TV_SRB_EXTENSION_SIZE / 8 + 1) {
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_IO_CONTROL;
        srb.TimeOutValue = 30;
        srb.SrbExtension = extension.data();
        x()->Queue = queue;
        x()->MessageId = message;
        x()->HandleSlot = TV_HANDLE_NONE;
    }
    TvSrbExtension* x() { return reinterpret_cast<TvSrbExtension*>(extension.data()); }
    PVOID p() { return &srb; }
};

// Test memory handed to the adapter from the middle of a page, every page on a physical page of
// its own: 0x2000 bytes from offset 0x800 lie in three pieces (0x800, 0x1000, 0x800 bytes).
class SplitBuffer {
  public:
    SplitBuffer(sim::Host& host, size_t bytes) : host_(host), memory_(bytes + 3 * sim::kPageSize) {
        uintptr_t at = reinterpret_cast<uintptr_t>(memory_.data());
        at = (at + sim::kPageSize - 1) & ~uintptr_t(sim::kPageSize - 1);
        data_ = reinterpret_cast<uint8_t*>(at) + 0x800;
        bytes_ = bytes;
        host_.dma().set_discontiguous(true);
        EXPECT_TRUE(host_.dma().map(data_, bytes_, "OEM pass-through data"));
        host_.dma().set_discontiguous(false);
    }
    ~SplitBuffer() { host_.dma().unmap(data_, bytes_); }
    uint8_t* data() { return data_; }
    ULONG size() const { return ULONG(bytes_); }
    std::vector<sim::DmaSegment> pieces() const { return host_.dma().segments(data_, bytes_); }

  private:
    sim::Host& host_;
    std::vector<uint8_t> memory_;
    uint8_t* data_ = nullptr;
    size_t bytes_ = 0;
};

uint64_t Le64(const UCHAR* p, size_t at) {
    return uint64_t(FcReadLe32(p, ULONG(at))) | uint64_t(FcReadLe32(p, ULONG(at + 4))) << 32;
}

std::vector<uint8_t> Rw10(uint8_t opcode, uint32_t lba, uint16_t blocks) {
    return {opcode,       0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}

class OemPassThroughTest : public IoTest {
  protected:
    void SetUp() override {
        host.topology.processors_per_group = 4;
        host.topology.threads_per_core = 1;
        ASSERT_NE(Boot(0x2532), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_STARTUP;
        sim::fabric::LunConfig lun0, lun1;
        lun1.lun = 1;
        target_ = &AddTarget(1, {lun0, lun1});
        entry_ = Present(*target_, 0, kDevice, kLoopId);
        ReadyAndRescan();  // the scan takes the LUNs' first unit attentions
        ASSERT_GT(a_->NumCqs, kMessage);
        q_ = TvGetQueueDescriptor(a_, kQueue);
        holding_ = TvGetQueueDescriptor(a_, kMessage);
        ASSERT_NE(q_, nullptr);
        ASSERT_NE(holding_, nullptr);
        g_completions = &completions_;
    }
    void TearDown() override {
        g_completions = nullptr;
        IoTest::TearDown();
    }
    BOOLEAN Send(MgmtRequest& r, const std::vector<uint8_t>& cdb, UCHAR lun, void* data,
                 ULONG bytes, ULONG flags, ULONG device = kDevice) {
        BOOLEAN sent = FALSE;
        AsDriver(sim::kDispatchLevel, [&] {
            sent = TvSendScsiCmd(a_, r.p(), device, cdb.data(), ULONG(cdb.size()), lun, sense_,
                                 sizeof(sense_), data, bytes, flags, RecordCompletion);
        });
        return sent;
    }
    const UCHAR* Entry(USHORT index) const { return q_->RequestRing + index * 64; }
    bool EntryIsZero(USHORT index) const {
        const UCHAR zero[64] = {};
        return std::memcmp(Entry(index), zero, 64) == 0;
    }
    // Runs the host until `n` completions have come in.
    void AwaitCompletions(size_t n) {
        EXPECT_TRUE(host.run_until([&] { return completions_.size() >= n; },
                                   host.now() + 10 * sim::kSecond));
    }

    sim::fabric::Target* target_ = nullptr;
    TvDeviceDataEntry* entry_ = nullptr;
    TvQueueDescriptor* q_ = nullptr;        // the ring the request goes to
    TvQueueDescriptor* holding_ = nullptr;  // the table that holds it
    std::vector<Completion> completions_;
    UCHAR sense_[32] = {};
};

// A write and a read over a buffer in three physical pieces: one command entry with the first
// piece and one continuation entry with the other two, on request queue 1 with the full handle
// (slot, holding queue 2, request queue 1), each completing once through its routine.
TEST_F(OemPassThroughTest, DataInThreePiecesTravelsInOneCommandAndOneContinuation) {
    SplitBuffer buffer(host, 16 * kBlock);
    const auto pieces = buffer.pieces();
    ASSERT_EQ(pieces.size(), 3u);
    const std::vector<uint8_t> pattern = TestPattern(buffer.size(), 7);
    struct Case {
        uint8_t opcode;
        ULONG flags;
        uint16_t control;
    } cases[] = {{0x2A, SRB_FLAGS_DATA_OUT, 0x0001}, {0x28, SRB_FLAGS_DATA_IN, 0x0002}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.opcode));
        if (c.opcode == 0x2A)
            std::memcpy(buffer.data(), pattern.data(), pattern.size());
        else
            std::memset(buffer.data(), 0, buffer.size());
        completions_.clear();
        MgmtRequest r(q_, kMessage);
        const USHORT in = q_->RequestIn;
        const ULONG outstanding = holding_->OutstandingCount;
        ASSERT_TRUE(Send(r, Rw10(c.opcode, 8, 16), 1, buffer.data(), buffer.size(), c.flags));
        EXPECT_EQ(holding_->OutstandingCount, outstanding + 1);
        const UCHAR* e = Entry(in);
        EXPECT_EQ(e[0], 0x18);
        EXPECT_EQ(e[1], 2) << "the command and one continuation";
        EXPECT_EQ(e[2], 0x84);
        const ULONG handle = FcReadLe32(e, 4);
        EXPECT_EQ(handle >> 16, (kQueue << 8) | kMessage) << "request queue and holding queue";
        EXPECT_EQ(holding_->Outstanding[handle & 0xFFFF], ULONG64(uintptr_t(r.p())));
        EXPECT_EQ(r.x()->HandleSlot, handle & 0xFFFF);
        EXPECT_EQ(FcReadLe16(e, 8), kLoopId);
        EXPECT_EQ(FcReadLe16(e, 10), 25) << "30 s less 5";
        EXPECT_EQ(FcReadLe16(e, 12), 3) << "three segments";
        EXPECT_EQ(FcReadLe16(e, 24), c.control);
        EXPECT_EQ(FcReadLe32(e, 44), buffer.size());
        EXPECT_EQ(Le64(e, 52), pieces[0].physical);
        EXPECT_EQ(FcReadLe32(e, 60), pieces[0].length);
        const UCHAR* k = Entry(USHORT((in + 1) % a_->RequestRingDepth));
        EXPECT_EQ(k[0], 0x0A);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(Le64(k, 4 + 12 * i), pieces[1 + i].physical);
            EXPECT_EQ(FcReadLe32(k, 12 + 12 * i), pieces[1 + i].length);
        }
        EXPECT_EQ(Le64(k, 28), 0u) << "no fourth segment";

        AwaitCompletions(1);
        host.run_for(100 * sim::kMillisecond);
        ASSERT_EQ(completions_.size(), 1u) << "completed once";
        EXPECT_EQ(completions_[0].srb, r.p());
        EXPECT_EQ(completions_[0].srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(FcReadLe32(completions_[0].entry.data(), 4), handle);
        EXPECT_EQ(holding_->OutstandingCount, outstanding);
    }
    std::vector<uint8_t> stored(pattern.size());
    target_->lun(1)->read_blocks(8, 16, stored.data());
    EXPECT_EQ(stored, pattern) << "written to LUN 1";
    EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size()), pattern)
        << "read back";
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

// The task attribute comes from the management request's queue action only when the command's
// flags enable queue actions, and the flags count only for a non-zero operation code.
TEST_F(OemPassThroughTest, TaskAttributeFollowsTheRequestsQueueAction) {
    const struct {
        uint8_t opcode;
        bool enable;
        UCHAR action;
        uint8_t attribute;
    } cases[] = {
        {0x1B, true, 0x21, 1},  {0x1B, true, 0x22, 2}, {0x1B, true, 0x20, 0},
        {0x1B, false, 0x21, 0}, {0x00, true, 0x21, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.action));
        completions_.clear();
        MgmtRequest r(q_, kMessage);
        r.srb.QueueAction = c.action;
        const USHORT in = q_->RequestIn;
        const ULONG flags =
            SRB_FLAGS_NO_DATA_TRANSFER | (c.enable ? SRB_FLAGS_QUEUE_ACTION_ENABLE : 0);
        ASSERT_TRUE(Send(r, {c.opcode, 0, 0, 0, 1, 0}, 0, nullptr, 0, flags));
        EXPECT_EQ(Entry(in)[1], 1);
        EXPECT_EQ(Entry(in)[26], c.attribute);
        EXPECT_EQ(FcReadLe16(Entry(in), 12), 0) << "no segments";
        AwaitCompletions(1);
    }
}

// The sense buffer goes with the request: a CHECK CONDITION leaves its sense there and the
// request still ends through its routine.
TEST_F(OemPassThroughTest, SenseOfACheckConditionReachesTheRequestsBuffer) {
    sim::tavrin::ForcedCompletion check;
    check.scsi_status = 0x02;
    check.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0};
    model_->faults().completions.push_back(check);
    MgmtRequest r(q_, kMessage);
    ASSERT_TRUE(Send(r, {0x1B, 0, 0, 0, 1, 0}, 0, nullptr, 0, SRB_FLAGS_NO_DATA_TRANSFER));
    EXPECT_EQ(r.srb.SenseInfoBuffer, static_cast<PVOID>(sense_));
    AwaitCompletions(1);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(sense_[2] & 0x0F, 0x05);
    EXPECT_EQ(sense_[12], 0x24);
}

// An extended management request has no SCSI data block of its own: the pass-through keeps one
// in the request's extension with the CDB and the sense buffer.
TEST_F(OemPassThroughTest, ExtendedRequestGetsItsScsiBlockInTheExtension) {
    std::vector<uint64_t> memory(32, 0);
    auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(memory.data());
    ex->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    ex->SrbFunction = SRB_FUNCTION_IO_CONTROL;
    ex->SrbLength = ULONG(memory.size() * sizeof(uint64_t));
    ex->TimeOutValue = 30;
    std::vector<uint64_t> extension(TV_SRB_EXTENSION_SIZE / 8 + 1, 0);
    ex->MiniportContext = extension.data();
    auto* x = reinterpret_cast<TvSrbExtension*>(extension.data());
    x->Queue = q_;
    x->MessageId = kMessage;
    const std::vector<uint8_t> cdb = {0x1B, 0, 0, 0, 1, 0};
    BOOLEAN sent = FALSE;
    AsDriver(sim::kDispatchLevel, [&] {
        sent =
            TvSendScsiCmd(a_, ex, kDevice, cdb.data(), ULONG(cdb.size()), 0, sense_, sizeof(sense_),
                          nullptr, 0, SRB_FLAGS_NO_DATA_TRANSFER, RecordCompletion);
    });
    ASSERT_TRUE(sent);
    auto* block = static_cast<PSRBEX_DATA_SCSI_CDB16>(x->ExScsiData);
    ASSERT_NE(block, nullptr);
    const auto* base = reinterpret_cast<uint8_t*>(extension.data());
    EXPECT_GE(reinterpret_cast<uint8_t*>(block), base + FIELD_OFFSET(TvSrbExtension, Entries) + 64)
        << "after the command entry";
    EXPECT_LE(reinterpret_cast<uint8_t*>(block + 1), base + TV_SRB_EXTENSION_SIZE);
    EXPECT_EQ(block->Type, SrbExDataTypeScsiCdb16);
    EXPECT_EQ(block->SenseInfoBuffer, static_cast<PVOID>(sense_));
    EXPECT_EQ(block->SenseInfoBufferLength, sizeof(sense_));
    EXPECT_EQ(block->CdbLength, 6);
    EXPECT_EQ(std::vector<uint8_t>(block->Cdb, block->Cdb + 6), cdb);
    EXPECT_EQ(x->Flags, SRBX_OEM_PASSTHROUGH);
    AwaitCompletions(1);
    EXPECT_EQ(completions_.size(), 1u);
}

// A request start-I/O has marked started stays started, so that a flush after a reset can still
// end it (without the mark it would only be marked and never completed).
TEST_F(OemPassThroughTest, AStartedRequestStaysStarted) {
    MgmtRequest r(q_, kMessage);
    r.x()->Flags = SRBX_STARTED | SRBX_NOT_SCSI;
    ASSERT_TRUE(Send(r, {0x1B, 0, 0, 0, 1, 0}, 0, nullptr, 0, SRB_FLAGS_NO_DATA_TRANSFER));
    EXPECT_EQ(r.x()->Flags, SRBX_OEM_PASSTHROUGH | SRBX_STARTED);
    AwaitCompletions(1);
}

// Refused before anything is sent: an index at or beyond the device database, an entry not in
// use, a CDB longer than 16 bytes.
TEST_F(OemPassThroughTest, RefusedRequestsSendNothing) {
    const struct {
        const char* name;
        ULONG device;
        size_t cdb_bytes;
        const char* line;
    } cases[] = {
        {"beyond the database", ULONG(a_->NumDb), 6, "TvSendScsiCmd: device index"},
        {"far beyond", 0xFFFFFFFF, 6, "TvSendScsiCmd: device index"},
        {"entry not in use", kDevice + 1, 6, "not in use"},
        {"CDB of 17 bytes", kDevice, 17, "TvSendScsiCmd: CDB length 17 above 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MgmtRequest r(q_, kMessage);
        const USHORT in = q_->RequestIn;
        std::memset(q_->RequestRing + in * 64, 0, 64);  // past the in index: not the firmware's
        const ULONG outstanding = holding_->OutstandingCount;
        std::vector<uint8_t> cdb(c.cdb_bytes, 0);
        cdb[0] = 0x1B;
        EXPECT_FALSE(Send(r, cdb, 0, nullptr, 0, SRB_FLAGS_NO_DATA_TRANSFER, c.device));
        EXPECT_TRUE(HasLine(c.line));
        EXPECT_EQ(q_->RequestIn, in);
        EXPECT_TRUE(EntryIsZero(in));
        EXPECT_EQ(holding_->OutstandingCount, outstanding);
    }
    host.run_for(sim::kSecond);
    EXPECT_TRUE(completions_.empty());
}

// A command that cannot go out leaves the ring position, the ring and the outstanding table as
// they were and reports the full queue: no free slot, a refused doorbell, and a ring with room for
// the command entry but not its continuation.
TEST_F(OemPassThroughTest, CommandsThatCannotGoOutLeaveNothingBehind) {
    SplitBuffer buffer(host, 16 * kBlock);
    const std::vector<uint8_t> write = Rw10(0x2A, 8, 16);
    auto expect_nothing_sent = [&](MgmtRequest& r) {
        const USHORT in = q_->RequestIn;
        const USHORT next = USHORT((in + 1) % a_->RequestRingDepth);
        // Earlier rounds' entries past the in index (not the firmware's) are cleared first.
        std::memset(q_->RequestRing + in * 64, 0, 64);
        std::memset(q_->RequestRing + next * 64, 0, 64);
        const ULONG outstanding = holding_->OutstandingCount;
        EXPECT_FALSE(Send(r, write, 0, buffer.data(), buffer.size(), SRB_FLAGS_DATA_OUT));
        EXPECT_EQ(q_->RequestIn, in);
        EXPECT_TRUE(EntryIsZero(in));
        EXPECT_TRUE(EntryIsZero(next));
        EXPECT_EQ(holding_->OutstandingCount, outstanding);
        for (ULONG s = 0; s < TV_QD_OUTSTANDING_SLOTS; s++)
            EXPECT_NE(holding_->Outstanding[s], ULONG64(reinterpret_cast<uintptr_t>(r.p())));
        EXPECT_TRUE(HasLine("TvSendScsiCmd: Request queue full ... try later"));
    };

    // Every slot of the holding queue's table taken (the test fills the table's free slots).
    {
        const ULONG slots =
            holding_->SlotCount != 0 ? holding_->SlotCount : TV_QD_OUTSTANDING_SLOTS;
        std::vector<ULONG64> saved(holding_->Outstanding, holding_->Outstanding + slots);
        for (ULONG s = 0; s < slots; ++s)
            if (holding_->Outstanding[s] == 0)
                holding_->Outstanding[s] = 0x010CBD0F;
        MgmtRequest r(q_, kMessage);
        expect_nothing_sent(r);
        std::copy(saved.begin(), saved.end(), holding_->Outstanding);
    }
    // The doorbell refused: the queue's doorbell page is gone.
    {
        PUCHAR doorbell = q_->Doorbell;
        q_->Doorbell = nullptr;
        MgmtRequest r(q_, kMessage);
        expect_nothing_sent(r);
        q_->Doorbell = doorbell;
    }
    // The firmware stops taking entries; commands without data fill the ring until one entry of
    // room is left.
    model_->faults().request_ring_stalled = true;
    std::vector<std::unique_ptr<MgmtRequest>> parked;
    while (TvRingRoom(a_, q_, 2)) {
        parked.push_back(std::make_unique<MgmtRequest>(q_, kMessage));
        ASSERT_TRUE(
            Send(*parked.back(), {0x1B, 0, 0, 0, 1, 0}, 0, nullptr, 0, SRB_FLAGS_NO_DATA_TRANSFER));
        ASSERT_LT(parked.size(), size_t(a_->RequestRingDepth));
    }
    MgmtRequest r(q_, kMessage);
    expect_nothing_sent(r);
    MgmtRequest last(q_, kMessage);
    EXPECT_TRUE(Send(last, {0x1B, 0, 0, 0, 1, 0}, 0, nullptr, 0, SRB_FLAGS_NO_DATA_TRANSFER))
        << "the one entry of room was left";
    GiveUpOutstanding();  // the parked requests leave the tables while they exist
}

}  // namespace
}  // namespace tv::testing
