// The trace-ring and debug-control requests on a started adapter: the ring copied in ring order
// and emptied, refusals for a busy ring and for capacities one dword short (by ResponseLen and by
// the buffer itself), the dump-into-trace report read once, the decoding values, the debug level
// and time stamps, and the forced dumps with the adapter filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tvport/mgmt/ioctl.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using tv::testing::IoTest;

// Offsets within the data after the SRB_IO_CONTROL (buffer offset - 28).
constexpr size_t kSubCode = 12;
constexpr size_t kStatus = 16;
constexpr size_t kDetail = 20;
constexpr size_t kResponseLen = 32;
constexpr size_t kFilter = 40;
constexpr size_t kReply = 88;

uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    std::memcpy(d.data() + at, &v, 4);
}

class TraceRequestTest : public IoTest {
  protected:
    void Begin(const std::string& parameters = "") {
        ASSERT_NE(Boot(0x2532, parameters), nullptr);
        ShareTracing();
        a_->AdapterState = TV_AS_READY;
        ring_ = a_->TraceRingData != nullptr ? a_->TraceRing : &a_->InlineTrace;
        data_ = a_->TraceRingData != nullptr ? a_->TraceRingData : a_->InlineTraceData;
        dwords_ = a_->TraceRingData != nullptr ? a_->TraceRingDwords : 1024;
    }
    // The ring holds `pattern(i)` at every index, with the given indexes.
    void Fill(uint32_t first, uint32_t next) {
        for (uint32_t i = 0; i < dwords_; i++)
            data_[i] = 0xA0000000u + i;
        ring_->First = first;
        ring_->Next = next;
    }
    sim::storport::IoctlMiniportResult Read(uint32_t response_len, size_t data_bytes) {
        std::vector<uint8_t> d(data_bytes, 0xEE);
        std::memset(d.data(), 0, kReply);
        Put32(d, kResponseLen, response_len);
        return adapter_->ioctl_miniport("NRVT", 0xF0006C88, d);
    }
    sim::storport::IoctlMiniportResult ReadWhole() {
        return Read(dwords_ * 4, kReply + 8 + dwords_ * 4);
    }
    sim::storport::IoctlMiniportResult Word(uint32_t code, uint16_t value) {
        std::vector<uint8_t> d(kReply + 4, 0);
        std::memcpy(d.data() + kReply, &value, 2);
        return adapter_->ioctl_miniport("NRVT", code, d);
    }
    // Mailbox 0x2A commands the firmware took; the engine does not wait for them, so the
    // doorbell's latency is let pass first.
    size_t SystemErrors() {
        host.run_for(sim::kMillisecond);
        size_t n = 0;
        for (const auto& m : model_->state().mailbox_history)
            n += m.in[0] == 0x002A;
        return n;
    }
    TvTraceBuffer* ring_ = nullptr;
    PULONG data_ = nullptr;
    uint32_t dwords_ = 0;
};

// Indexes as the writer leaves them: empty, part-filled from 0, wrapped (first just past next),
// and a window that starts past 0. Only the dwords from first to next in ring order are copied,
// each to its own place in the image.
TEST_F(TraceRequestTest, RingIsCopiedInRingOrderAndEmptied) {
    Begin();
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t next;
    };
    const uint32_t r = dwords_;
    const Case cases[] = {
        {"empty", 0, 0},   {"from 0", 0, 100}, {"wrapped", 11, 10}, {"full, not wrapped", 0, r - 1},
        {"window", 5, 50},
    };
    for (const Case& c : cases) {
        Fill(c.first, c.next);
        auto reply = ReadWhole();
        ASSERT_EQ(SRB_STATUS(reply.srb_status), SRB_STATUS_SUCCESS) << c.name;
        ASSERT_EQ(reply.data.size(), kReply + 8 + r * 4) << c.name;
        EXPECT_EQ(Get32(reply.data, kStatus), 0u) << c.name;
        EXPECT_EQ(Get32(reply.data, kResponseLen), r * 4) << c.name;
        EXPECT_EQ(Get32(reply.data, kReply), c.first) << c.name;
        EXPECT_EQ(Get32(reply.data, kReply + 4), c.next) << c.name;
        size_t copied = 0;
        for (uint32_t i = 0; i < r; i++) {
            const bool valid =
                c.first <= c.next ? (i >= c.first && i < c.next) : (i >= c.first || i < c.next);
            const uint32_t got = Get32(reply.data, kReply + 8 + i * 4);
            if (valid) {
                EXPECT_EQ(got, 0xA0000000u + i) << c.name << " dword " << i;
                copied++;
            } else {
                EXPECT_EQ(got, 0xEEEEEEEEu) << c.name << " dword " << i << " is not in the ring";
            }
        }
        const size_t expected = c.first <= c.next ? c.next - c.first : r - c.first + c.next;
        EXPECT_EQ(copied, expected) << c.name;
        // The ring restarts empty; whatever the driver wrote since starts at index 0.
        EXPECT_EQ(ring_->First, 0u) << c.name;
    }
}

// ResponseLen one dword short, and ResponseLen right but a buffer (Length) one dword short:
// Status 16, nothing copied, the ring left as it was.
TEST_F(TraceRequestTest, RoomOneDwordShortIsRefusedAndLeavesTheRing) {
    Begin();
    const uint32_t r = dwords_;
    struct Case {
        const char* name;
        uint32_t response_len;
        size_t data_bytes;
        uint32_t detail;
    };
    const Case cases[] = {
        {"ResponseLen", r * 4 - 1, kReply + 8 + r * 4, 0},
        {"ResponseLen 0", 0, kReply + 8 + r * 4, 0},
        {"Length", r * 4, kReply + 8 + r * 4 - 4, 8 + r * 4},
        {"Length without the indexes", r * 4, kReply + r * 4, 8 + r * 4},
        {"Length 88", 0xFFFFFFFF, kReply, 8 + r * 4},
    };
    for (const Case& c : cases) {
        Fill(0, 100);
        auto reply = Read(c.response_len, c.data_bytes);
        ASSERT_EQ(SRB_STATUS(reply.srb_status), SRB_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(Get32(reply.data, kStatus), 16u) << c.name;
        EXPECT_EQ(Get32(reply.data, kDetail), c.detail) << c.name;
        EXPECT_EQ(ring_->First, 0u) << c.name;
        EXPECT_GE(ring_->Next, 100u) << c.name << ": the ring was not reset";
        for (size_t i = kReply; i < reply.data.size(); i++) {
            ASSERT_EQ(reply.data[i], 0xEE) << c.name << " byte " << i;
        }
    }
}

TEST_F(TraceRequestTest, BusyRingAnswersStatus2WithoutACopy) {
    Begin();
    Fill(0, 100);
    a_->TraceBusy = 1;  // an append under way, as an interrupted writer leaves it
    auto reply = ReadWhole();
    a_->TraceBusy = 0;
    EXPECT_EQ(Get32(reply.data, kStatus), 2u);
    EXPECT_EQ(Get32(reply.data, kReply), 0xEEEEEEEEu);
    EXPECT_GE(ring_->Next, 100u);
}

// The dump-into-trace flag (dump state bit 2) is reported once, after the capture has ended.
TEST_F(TraceRequestTest, DumpIntoTraceIsReportedExactlyOnceAfterTheCapture) {
    Begin();
    a_->FwDumpFlag |= TV_FWD_TO_TRACE | TV_FWD_IN_PROGRESS;  // the capture still running
    EXPECT_EQ(Get32(ReadWhole().data, kDetail), 0u);
    a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;  // the capture has ended
    EXPECT_EQ(Get32(ReadWhole().data, kDetail), 1u);
    EXPECT_EQ(Get32(ReadWhole().data, kDetail), 0u);
    EXPECT_EQ(a_->FwDumpFlag & TV_FWD_TO_TRACE, 0u);
}

TEST_F(TraceRequestTest, InitParamsDescribeTheRing) {
    Begin();
    std::vector<uint8_t> d(kReply + 32, 0xEE);
    std::memset(d.data(), 0, kReply);
    auto reply = adapter_->ioctl_miniport("NRVT", 0xF0006C94, d);
    ASSERT_EQ(SRB_STATUS(reply.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Get32(reply.data, kStatus), 0u);
    EXPECT_EQ(Get32(reply.data, kResponseLen), 32u);
    EXPECT_EQ(Get32(reply.data, kReply), dwords_ * 4);
    EXPECT_EQ(Get32(reply.data, kReply + 4), ring_->LoadTimeHigh);  // as the ring header says
    EXPECT_EQ(Get32(reply.data, kReply + 8), ring_->LoadTimeLow);
    EXPECT_EQ(Get32(reply.data, kReply + 12), 100u);
    EXPECT_EQ(Get32(reply.data, kReply + 16), 2u);
    EXPECT_EQ(reply.data[kReply + 20] | reply.data[kReply + 21] << 8,
              (a_->ExtraFlags & TV_XF_TEXT_MODE) ? 1 : 0);
    for (size_t i = kReply + 22; i < kReply + 32; i++)
        EXPECT_EQ(reply.data[i], 0xEE) << i;

    // Room for 31 reply bytes only: refused with the size the reply needs.
    std::vector<uint8_t> short_request(kReply + 31, 0xEE);
    std::memset(short_request.data(), 0, kReply);
    auto refused = adapter_->ioctl_miniport("NRVT", 0xF0006C94, short_request);
    EXPECT_EQ(Get32(refused.data, kStatus), 16u);
    EXPECT_EQ(Get32(refused.data, kDetail), 32u);
    for (size_t i = kReply; i < refused.data.size(); i++)
        EXPECT_EQ(refused.data[i], 0xEE) << i;
}

// The level is driver-wide and the level message is written at level 2 with the old level.
TEST_F(TraceRequestTest, TraceLevelGatesTheDebugPoints) {
    Begin("dbglevel=1");
    const std::string ioctl_line = "TvStartIo: Ioctl";  // a level-3 debug point of every request
    const std::string level_line = "TvStartIoctlSetTraceLevel: traceLevel";
    Word(0xF0006C8C, 3);
    EXPECT_EQ(CountLines(level_line), 0u) << "written under the old level 1";
    size_t before = CountLines(ioctl_line);
    Word(0xF0001045, 0);
    EXPECT_EQ(CountLines(ioctl_line) - before, 1u);
    Word(0xF0006C8C, 1);
    EXPECT_EQ(CountLines(level_line + " 1"), 1u) << "written under the old level 3";
    before = CountLines(ioctl_line);
    Word(0xF0001045, 0);
    EXPECT_EQ(CountLines(ioctl_line), before);

    // No u16 in the request: Status 16, the level stays.
    auto refused = adapter_->ioctl_miniport("NRVT", 0xF0006C8C, std::vector<uint8_t>(kReply, 0));
    EXPECT_EQ(Get32(refused.data, kStatus), 16u);
    before = CountLines(ioctl_line);
    Word(0xF0001045, 0);
    EXPECT_EQ(CountLines(ioctl_line), before);
}

// Records written after the flag is set carry the time-stamp bit of their flags word.
TEST_F(TraceRequestTest, TimeStampFlagReachesTheRecords) {
    Begin("dbglevel=3");
    auto stamped = [&](uint16_t value) {
        Word(0xF0006C98, value);
        Fill(0, 0);
        Word(0xF0001045, 0);  // writes its level-3 records
        const uint32_t next = ring_->Next;
        size_t records = 0;
        size_t with_time = 0;
        for (uint32_t i = 0; i + 1 < next; i++) {
            if (data_[i] == 0x4E525654u) {  // "TVRN"
                records++;
                with_time += (data_[i + 1] & 0x40000000u) != 0;
            }
        }
        EXPECT_GT(records, 0u);
        return records == with_time && records != 0;
    };
    EXPECT_TRUE(stamped(7));
    EXPECT_FALSE(stamped(0));
}

TEST_F(TraceRequestTest, DumpRcpFilterAndCounters) {
    Begin();
    const uint64_t identity = reinterpret_cast<uintptr_t>(a_);
    struct Case {
        const char* name;
        uint64_t filter;
        uint16_t subcode;
        bool dump;
    };
    const Case cases[] = {
        {"another adapter", identity ^ 0x10, 1, false},
        {"high dword differs", identity ^ 0x1234567800000000ull, 1, true},
        {"any adapter", 0, 0, true},
    };
    for (const Case& c : cases) {
        a_->SystemErrorCount = 2;
        a_->FwDumpCount = 3;
        a_->ExtraFlags |= TV_XF_SYSERR_REPEATED;
        std::vector<uint8_t> d(kReply, 0);
        std::memcpy(d.data() + kSubCode, &c.subcode, 2);
        std::memcpy(d.data() + kFilter, &c.filter, 8);
        const size_t before = SystemErrors();
        auto reply = adapter_->ioctl_miniport("NRVT", 0xF0006C90, d);
        EXPECT_EQ(SRB_STATUS(reply.srb_status), SRB_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(reply.return_code, 0u) << c.name;
        EXPECT_EQ(Get32(reply.data, kStatus), 0u) << c.name;
        EXPECT_EQ(SystemErrors() - before, c.dump ? 1u : 0u) << c.name;
        if (!c.dump) {  // (a forced dump's system error counts again at once)
            EXPECT_EQ(a_->SystemErrorCount, 0) << c.name;
            EXPECT_EQ(a_->FwDumpCount, 0) << c.name;
            EXPECT_EQ(a_->ExtraFlags & TV_XF_SYSERR_REPEATED, 0u) << c.name;
            EXPECT_NE(a_->FwDumpFlag & TV_FWD_TO_TRACE, 0u) << c.name << ": SubCode 1";
        }
        host.run_for(60 * sim::kSecond);  // a forced dump's capture and recovery run their course
    }
}

TEST_F(TraceRequestTest, ForceRcpDumpReachesTheFirmwareAndLeavesTheCounters) {
    Begin();
    a_->FwDumpCount = 2;
    const size_t before = SystemErrors();
    auto reply = adapter_->ioctl_miniport("NRVT", 0xF000A144, {});
    EXPECT_EQ(SRB_STATUS(reply.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(reply.return_code, 0u);
    EXPECT_EQ(a_->FwDumpCount, 2) << "the request itself leaves the counter";
    EXPECT_EQ(SystemErrors() - before, 1u);
    EXPECT_TRUE(HasLine("TvStartIoctlForceRcpDump:"));
    EXPECT_EQ(a_->FwDumpCount, 3) << "the firmware's system error reached the dump entry";
    host.run_for(60 * sim::kSecond);
}

}  // namespace
