// Completion status on request blocks the test builds: the completion-status table, the SRB and
// SCSI statuses, sense copied from the status entry and its continuations (bounded by the
// request's buffer), residuals, the FCP response code, the driver's own sense data, and the
// post-processing of INQUIRY and REPORT LUNS to LUN 0. Entries are written from the documented
// layout; sense and response information travel as big-endian dwords from offset 36.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/byte_order.h"
#include "tvport/core/response.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

// A classic request block with its extension, data and sense buffers.
struct Request {
    // The block points into its own neighbours: the extension and both vectors. A Request must
    // therefore stay where it was built, and a test that assigns new contents to data has to set
    // DataBuffer again.
    SCSI_REQUEST_BLOCK srb{};
    TvSrbExtension x{};
    std::vector<uint8_t> data;
    std::vector<uint8_t> sense;
    // The CDB must fit the 16 bytes of the classic block. A length of 0 for data or sense gives a
    // null pointer rather than an empty buffer.
    Request(std::vector<uint8_t> cdb, uint32_t length, uint8_t sense_length = 18, uint8_t lun = 0) {
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.Lun = lun;
        srb.CdbLength = uint8_t(cdb.size());
        std::memcpy(srb.Cdb, cdb.data(), cdb.size());
        data.assign(length, 0);
        srb.DataBuffer = length ? data.data() : nullptr;
        srb.DataTransferLength = length;
        // The 0xCC fill lets a test see which sense bytes the driver wrote and which it left
        // alone.
        sense.assign(sense_length, 0xCC);
        srb.SenseInfoBuffer = sense_length ? sense.data() : nullptr;
        srb.SenseInfoBufferLength = sense_length;
        // Stays under the 60 seconds from which a timeout can be given driver-made sense.
        srb.TimeOutValue = 30;
        srb.SrbExtension = &x;
    }
};

// The defaults describe a complete status without any flags, so each test names just the fields
// that matter to it.
struct Entry {
    uint16_t cs = 0;
    uint16_t ss = 0;
    uint32_t fcp_residual = 0;
    uint32_t sense_length = 0;  // as the entry states it (may differ from the bytes given)
    std::vector<uint8_t> rsp_info = {};
    std::vector<uint8_t> sense = {};
};

// A status entry and its continuations, from the documented layout.
std::vector<uint8_t> StatusSet(const Entry& e) {
    // Sense follows the response information directly, and the joined bytes are cut into 28 for
    // the entry and up to 60 for each continuation.
    std::vector<uint8_t> area = e.rsp_info;
    area.insert(area.end(), e.sense.begin(), e.sense.end());
    const size_t first = std::min<size_t>(area.size(), 28);
    // Rounds up to whole continuations: 60 bytes leave 32 after the entry, and (32 + 59) / 60 = 1;
    // exactly 28 bytes leave (0 + 59) / 60 = 0.
    const size_t continuations = (area.size() - first + 59) / 60;
    std::vector<uint8_t> set(64 * (1 + continuations), 0);
    set[0] = 0x03;
    // The count includes the status entry, which is why the driver looks for continuations from 1
    // upwards.
    set[1] = uint8_t(1 + continuations);
    sim::put_le16(&set[8], e.cs);
    sim::put_le16(&set[22], e.ss);
    sim::put_le32(&set[24], e.fcp_residual);
    sim::put_le32(&set[28], e.sense_length);
    sim::put_le32(&set[32], uint32_t(e.rsp_info.size()));
    // Reverses the bytes within each dword: byte 0 goes to offset 39 and byte 3 to offset 36. The
    // driver's in-place swap must bring them back to their natural order.
    for (size_t i = 0; i < first; ++i)
        set[36 + (i & ~size_t{3}) + 3 - (i & 3)] = area[i];
    for (size_t c = 0; c < continuations; ++c) {
        set[64 * (1 + c)] = 0x10;
        set[64 * (1 + c) + 1] = 1;
        const size_t n = std::min<size_t>(60, area.size() - first - 60 * c);
        // Continuation data is stored unswapped, matching the driver, which copies it as it
        // stands.
        std::memcpy(&set[64 * (1 + c) + 4], &area[first + 60 * c], n);
    }
    return set;
}

// Bytes from 18 on hold their own index, so a piece copied to the wrong place or in the wrong
// order shows up in a comparison. At least 14 bytes must be asked for, as ASCQ is written at byte
// 13.
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq, size_t bytes = 18) {
    std::vector<uint8_t> s(bytes, 0);
    for (size_t i = 18; i < bytes; ++i)
        s[i] = uint8_t(i);
    s[0] = 0x70;
    s[2] = key;
    // The additional length excludes the first eight bytes: 10 for 18 bytes, 52 for 60.
    s[7] = uint8_t(bytes - 8);
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// Provides one adapter record, one device and one response ring, new for each test. Several
// Complete calls within a test share them, so history, flags and ring position carry over from
// call to call.
class CompletionTest : public TvTest {
  protected:
    void SetUp() override {
        TvTest::SetUp();
        ResetDriverState();
        // A recognisable value that the history test looks for in each record.
        device_.LoopId = 0x81;
        device_.DeviceState = TV_DS_ONLINE;
        ring_.assign(64 * 64, 0);
        // Each slot starts with the unwritten signature in its last dword, the state a consumed
        // continuation must return to.
        for (int i = 0; i < 64; ++i)
            sim::put_le32(&ring_[64 * i + 60], TV_RESPONSE_UNWRITTEN);
        // Backing the descriptor with 64-bit words gives it suitable alignment; the extra word
        // covers the remainder of the division.
        queue_.assign(sizeof(TvQueueDescriptor) / 8 + 1, 0);
        Q()->ResponseRing = ring_.data();
        Q()->NextResponseEntry = ring_.data();
    }
    TvQueueDescriptor* Q() { return reinterpret_cast<TvQueueDescriptor*>(queue_.data()); }
    // Puts the set on the ring at the queue's position as the response processor meets it (the
    // status entry taken, the pointer on the next) and runs TvSetErrorStatus on it.
    void Complete(Request& r, const Entry& e) {
        // The set is written in one piece from the current position and does not wrap, so the
        // position plus the entries must stay within the 64 slots. Loops over cases can set
        // ResponseOut back to 0 for this.
        const std::vector<uint8_t> set = StatusSet(e);
        const size_t at = Q()->ResponseOut;
        std::memcpy(&ring_[64 * at], set.data(), set.size());
        // Index and pointer are both moved past the status entry, so the driver finds the first
        // continuation, if any, at NextResponseEntry.
        Q()->ResponseOut = uint16_t(at + 1);
        Q()->NextResponseEntry = ring_.data() + 64 * (at + 1);
        r.x.Device = &device_;
        AsDriver(sim::kDispatchLevel, [&] {
            EXPECT_TRUE(TvSetErrorStatus(record_.get(), &r.srb,
                                         reinterpret_cast<TvStatusEntry*>(&ring_[64 * at]), Q()));
        });
    }
    BareRecord record_;
    TvDeviceDataEntry device_{};
    std::vector<uint8_t> ring_;
    std::vector<uint64_t> queue_;
};

TEST(CompletionStatusTable, EachFirmwareStatusMapsToItsSrbStatus) {
    // The 43 entries, written from the requirement, and the first value beyond.
    const UCHAR kSuccess = 0x01, kSel = 0x0A, kErr = 0x04, kReset = 0x0E, kTimeout = 0x09,
                kOverrun = 0x12, kRejected = 0x0D;
    // Written as plain numbers instead of taken from the driver's table, so an accidental change
    // there is caught. The last element, index 43, belongs to status 0x2B, the first one the table
    // does not hold.
    const UCHAR expected[44] = {
        kSuccess, kSel, kErr, kErr,      kSel, kReset, kTimeout, kOverrun,  kErr, kErr, kErr,
        kErr,     kErr, kErr, kRejected, kErr, kErr,   kErr,     kRejected, kErr, kErr, kOverrun,
        kErr,     kErr, kErr, kErr,      kErr, kErr,   kErr,     kErr,      kErr, kErr, kErr,
        kErr,     kErr, kErr, kErr,      kErr, kErr,   kErr,     kSel,      kSel, kSel, kErr};
    for (ULONG cs = 0; cs < 44; ++cs)
        EXPECT_EQ(TvCompletionSrbStatus(cs), expected[cs]) << std::hex << cs;
    // The largest 16-bit status must take the same fallback instead of indexing past the table.
    EXPECT_EQ(TvCompletionSrbStatus(0xFFFF), kErr);
}

// One row gives the request, the entry and the adapter flags, followed by the four results to be
// checked.
struct StatusCase {
    const char* name;
    std::vector<uint8_t> cdb;
    uint32_t length;
    Entry entry;
    ULONG extended_flags;
    UCHAR srb_status;
    UCHAR scsi_status;
    uint32_t transferred;
    bool recorded;  // a history record was written
};

TEST_F(CompletionTest, StatusesResidualsAndTheHistory) {
    // Eight blocks of 512 bytes make the 4096-byte transfer used in the rows.
    const std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0, 0x10, 0, 0, 8, 0};
    const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 96, 0};
    const std::vector<uint8_t> report = {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    // Queue full expects SCSI status 0x08 although the entry carries 0, because the driver
    // substitutes BUSY. The two short INQUIRY and REPORT LUNS rows check that the length is still
    // corrected, 96 - 60 = 36 and 256 - 240 = 16, when no history record is written.
    const StatusCase cases[] = {
        {"underrun without the flag empties the transfer",
         read10,
         4096,
         {.cs = 0x15, .fcp_residual = 1024},
         0,
         0x12,
         0,
         0,
         true},
        {"underrun with the flag takes off the residual",
         read10,
         4096,
         {.cs = 0x15, .ss = 0x0800, .fcp_residual = 1024},
         0,
         0x12,
         0,
         3072,
         true},
        {"short INQUIRY is not recorded",
         inquiry,
         96,
         {.cs = 0x15, .ss = 0x0800, .fcp_residual = 60},
         0,
         0x12,
         0,
         36,
         false},
        {"short REPORT LUNS is not recorded",
         report,
         256,
         {.cs = 0x15, .ss = 0x0800, .fcp_residual = 240},
         0,
         0x12,
         0,
         16,
         false},
        {"queue full is an error", read10, 4096, {.cs = 0x1C}, 0, 0x04, 0x08, 4096, true},
        {"queue full with qf2bsy is busy",
         read10,
         4096,
         {.cs = 0x1C},
         TV_EF_QF2BSY,
         0x05,
         0x08,
         4096,
         true},
        {"port configuration changed", read10, 4096, {.cs = 0x2A}, 0, 0x0A, 0, 4096, true},
        {"beyond the table", read10, 4096, {.cs = 0x2B}, 0, 0x04, 0, 4096, true},
        {"complete with a residual flag is an overrun",
         read10,
         4096,
         {.cs = 0, .ss = 0x0400, .fcp_residual = 512},
         0,
         0x12,
         0,
         3584,
         true},
        {"complete with only BUSY is an error",
         read10,
         4096,
         {.cs = 0, .ss = 0x08},
         0,
         0x04,
         0x08,
         4096,
         true},
    };
    for (const StatusCase& c : cases) {
        Request r(c.cdb, c.length);
        record_->ExtendedFlags = c.extended_flags;
        // A completion moves the index by at most one, so comparing it with this value shows
        // whether a record was written, and the old value is the slot to examine.
        const USHORT before = record_->HistoryIndex;
        Complete(r, c.entry);
        EXPECT_EQ(r.srb.SrbStatus, c.srb_status) << c.name;
        EXPECT_EQ(r.srb.ScsiStatus, c.scsi_status) << c.name;
        EXPECT_EQ(r.srb.DataTransferLength, c.transferred) << c.name;
        EXPECT_EQ(record_->HistoryIndex != before, c.recorded) << c.name;
        if (c.recorded) {
            const TvFailedCompletion& h = record_->History[before];
            EXPECT_EQ(h.Srb, &r.srb) << c.name;
            EXPECT_EQ(h.CompletionStatus, c.entry.cs) << c.name;
            EXPECT_EQ(h.Cdb[0], c.cdb[0]) << c.name;
            EXPECT_EQ(h.LoopId, 0x81) << c.name;
        }
    }
}

// Thirteen completions with a ring of twelve leave the index at 13 % 12 = 1, with the thirteenth
// record in slot 0.
TEST_F(CompletionTest, HistoryKeepsTwelveRecordsAndWraps) {
    for (int n = 0; n < 13; ++n) {
        // The loop number goes into CDB byte 5 so that each record can be told from the others.
        Request r({0x28, 0, 0, 0, 0, uint8_t(n), 0, 0, 1, 0}, 512);
        Complete(r, {.cs = 0x02});
    }
    EXPECT_EQ(record_->HistoryIndex, 1);
    EXPECT_EQ(record_->History[0].Cdb[5], 12) << "the thirteenth replaced the first";
    EXPECT_EQ(record_->History[11].Cdb[5], 11);
}

TEST_F(CompletionTest, MarkerFlagAfterTimeoutAndDeviceOfflineWithMapddb) {
    Request r({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
    // A timeout raises the marker flag on its own; the MAPDDB option is not needed for that.
    Complete(r, {.cs = 0x06});
    EXPECT_EQ(r.srb.SrbStatus, 0x09);
    EXPECT_EQ(record_->SendMarkerFlag, 1);
    // Cleared so that the second completion has to set it again by itself.
    record_->SendMarkerFlag = 0;
    record_->AdapterFlags |= TV_AF_MAPDDB;
    Request s({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
    // Status 0x04 with MAPDDB on takes the device offline as well as raising the flag.
    Complete(s, {.cs = 0x04});
    EXPECT_EQ(s.srb.SrbStatus, 0x0A);
    EXPECT_EQ(record_->SendMarkerFlag, 1);
    EXPECT_EQ(device_.DeviceState, TV_DS_OFFLINE);
}

TEST_F(CompletionTest, SenseOfSixtyBytesIsTakenFromTheEntryAndOneContinuation) {
    // The 96-byte buffer is larger than the sense, so the stated length of 60 is what limits the
    // copy.
    Request r({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 96);
    const std::vector<uint8_t> sense = FixedSense(0x03, 0x11, 0x00, 60);
    // 0x0202 combines SCSI status 0x02, CHECK CONDITION, with the sense-valid flag. 28 bytes come
    // from the entry and 32 from the continuation.
    Complete(r, {.ss = 0x0202, .sense_length = 60, .sense = sense});
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.srb.ScsiStatus, 0x02);
    EXPECT_EQ(r.srb.SenseInfoBufferLength, 60);
    EXPECT_EQ(std::vector<uint8_t>(r.sense.begin(), r.sense.begin() + 60), sense);
    EXPECT_EQ(r.sense[60], 0xCC) << "nothing past the sense";
    // The continuation was consumed here: stamped free, the pointer past it.
    EXPECT_EQ(sim::le32(&ring_[64 + 60]), TV_RESPONSE_UNWRITTEN);
    // Slot 0 was the status entry and slot 1 the continuation, so the next one to read is slot 2.
    EXPECT_EQ(Q()->ResponseOut, 2);
}

TEST_F(CompletionTest, SenseIsBoundedByTheRequestBuffer) {
    struct Case {
        const char* name;
        uint32_t stated;  // sense length in the entry
        size_t given;     // sense bytes behind it
        uint8_t buffer;
        uint8_t copied;
        uint16_t out_after;  // the continuation is left to the response processor
    };
    // In the first two rows the buffer is full after 18 of the 28 bytes in the entry, so the
    // continuation is not consumed. The second row would give 5 bytes if 0x105 were cut to its low
    // byte. In the third the stated length is the smaller value.
    const Case cases[] = {
        {"18-byte buffer takes 18 from the entry", 60, 60, 18, 18, 1},
        {"length above 255 is compared in full", 0x105, 60, 18, 18, 1},
        {"buffer beyond the stated length", 20, 20, 96, 20, 1},
    };
    for (const Case& c : cases) {
        Request r({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, c.buffer);
        // Each case reuses the start of the ring; Complete sets the pointer to match the index.
        Q()->ResponseOut = 0;
        Complete(r, {.ss = 0x0202,
                     .sense_length = c.stated,
                     .sense = FixedSense(0x03, 0x11, 0x00, c.given)});
        EXPECT_EQ(r.srb.SenseInfoBufferLength, c.copied) << c.name;
        EXPECT_EQ(r.sense[0], 0x70) << c.name;
        if (c.buffer > c.copied) {
            // The first byte after the copy still has its fill value, so the copy stopped at the
            // stated length.
            EXPECT_EQ(r.sense[c.copied], 0xCC) << c.name;
        }
        EXPECT_EQ(Q()->ResponseOut, c.out_after) << c.name;
    }
}

TEST_F(CompletionTest, ResponseInformationLengthIsClampedAndGivesTheResponseCode) {
    struct Case {
        const char* name;
        std::vector<uint8_t> rsp;
        uint32_t stated;
        UCHAR srb_status;
    };
    // In the third row byte 3 does hold a 5, but the stated length of 2 says it is not there, so
    // the driver must not use it. In the last row the stated 40 is clamped to the 28 bytes the
    // entry holds.
    const Case cases[] = {
        {"response code 0 succeeds", {0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_STATUS_SUCCESS},
        {"response code 2 fails", {0, 0, 0, 2, 0, 0, 0, 0}, 8, SRB_STATUS_ERROR},
        {"shorter than 4 bytes has no code", {0, 0, 0, 5}, 2, SRB_STATUS_SUCCESS},
        {"length 40 is read within the entry", std::vector<uint8_t>(28, 0), 40, SRB_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        Request r({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
        Q()->ResponseOut = 0;
        // Complete is not used here, because the stated response length has to be changed after
        // the entry is built, to differ from the bytes really present.
        Entry e{.ss = 0x0100, .rsp_info = c.rsp};
        std::vector<uint8_t> set = StatusSet(e);
        sim::put_le32(&set[32], c.stated);
        std::memcpy(ring_.data(), set.data(), 64);
        r.x.Device = &device_;
        AsDriver(sim::kDispatchLevel, [&] {
            TvSetErrorStatus(record_.get(), &r.srb, reinterpret_cast<TvStatusEntry*>(ring_.data()),
                             Q());
        });
        EXPECT_EQ(r.srb.SrbStatus, c.srb_status) << c.name;
    }
    // CHECK CONDITION after 40 bytes of response information: the sense starts after the
    // 24 bytes the entry can hold of it.
    Request r({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
    // 24 bytes of response information plus 4 of sense fill the 28-byte area exactly, so no
    // continuation is needed.
    std::vector<uint8_t> rsp(24, 0);
    // 0x0302 sets response-valid and sense-valid on a CHECK CONDITION. That combination lowers the
    // limit from 28 to 24 and leaves the final dword for the sense.
    Entry e{.ss = 0x0302, .sense_length = 4, .rsp_info = rsp, .sense = {0x70, 0, 0x05, 0}};
    std::vector<uint8_t> set = StatusSet(e);
    sim::put_le32(&set[32], 40);
    Q()->ResponseOut = 0;
    std::memcpy(ring_.data(), set.data(), 64);
    r.x.Device = &device_;
    AsDriver(sim::kDispatchLevel, [&] {
        TvSetErrorStatus(record_.get(), &r.srb, reinterpret_cast<TvStatusEntry*>(ring_.data()),
                         Q());
    });
    // All four sense bytes arrive. They are too few for the driver to read fixed-format codes, so
    // no drop rule applies.
    EXPECT_EQ(r.srb.SenseInfoBufferLength, 4);
    EXPECT_EQ(r.sense[2], 0x05);
}

TEST_F(CompletionTest, RecoveredErrorOnAnUnflaggedUnderrunIsAnOverrunWithoutSense) {
    // Both requests differ only in the sense key: RECOVERED ERROR becomes an overrun with no data,
    // while MEDIUM ERROR remains an error with valid sense.
    Request r({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096);
    Complete(r,
             {.cs = 0x15, .ss = 0x0202, .sense_length = 18, .sense = FixedSense(0x01, 0x18, 0x00)});
    // An exact comparison, so it also proves that the autosense flag is gone.
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(r.srb.DataTransferLength, 0u);
    Request s({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096);
    Complete(s,
             {.cs = 0x15, .ss = 0x0202, .sense_length = 18, .sense = FixedSense(0x03, 0x11, 0x00)});
    EXPECT_EQ(s.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
}

TEST_F(CompletionTest, IllegalRequest4B82AndProtectionErrorsOnADifLunAreDropped) {
    Request r({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
    // No LUN is in the DIF map yet, which shows that 4B/82 is dropped regardless of it.
    Complete(r, {.ss = 0x0202, .sense_length = 18, .sense = FixedSense(0x05, 0x4B, 0x82)});
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(r.srb.ScsiStatus, 0);
    // The fill value shows that the dropped sense did not reach the host's buffer.
    EXPECT_EQ(r.sense[0], 0xCC);
    // A guard error counts as dropped only on a LUN the driver checks itself.
    Request s({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 18, 3);
    Complete(s, {.ss = 0x0202, .sense_length = 18, .sense = FixedSense(0x0B, 0x10, 0x01)});
    // LUN 3 is not in the map, so its guard error is passed on with CHECK CONDITION intact.
    EXPECT_EQ(s.srb.ScsiStatus, 0x02);
    // Bit 3 of byte 0 stands for LUN 3; the same sense is now dropped.
    device_.DifLunMap[0] = 1 << 3;
    Request t({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 18, 3);
    Complete(t, {.ss = 0x0202, .sense_length = 18, .sense = FixedSense(0x0B, 0x10, 0x01)});
    EXPECT_EQ(t.srb.ScsiStatus, 0);
    EXPECT_EQ(t.srb.SrbStatus, SRB_STATUS_ERROR);
}

TEST_F(CompletionTest, DriverSenseNeedsEighteenBytes) {
    Request r({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 18);
    // The key 0x14 has a bit above the low four, which must not reach the flag bits of byte 2.
    AsDriver(sim::kDispatchLevel, [&] { TvSetSenseData(record_.get(), &r.srb, 0x14, 0x4B, 0x06); });
    const std::vector<uint8_t> expected = {0xF0, 0, 0x04, 0,    0,    0, 0, 10, 0,
                                           0,    0, 0,    0x4B, 0x06, 0, 0, 0,  0};
    EXPECT_EQ(r.sense, expected) << "key in the low four bits";
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.srb.ScsiStatus, 0x02);
    // Fourteen bytes would hold the codes but not the full 18-byte form. The request still fails
    // with CHECK CONDITION, without the autosense flag, and the buffer keeps its fill.
    Request s({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 14);
    AsDriver(sim::kDispatchLevel, [&] { TvSetSenseData(record_.get(), &s.srb, 0x04, 0x4B, 0x06); });
    EXPECT_EQ(s.srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(s.srb.ScsiStatus, 0x02);
    EXPECT_EQ(s.sense, std::vector<uint8_t>(14, 0xCC));
}

TEST_F(CompletionTest, InquiryOfAMaskedLunZeroReportsQualifierOneAndTapesAreMarked) {
    Request r({0x12, 0, 0, 0, 36, 0}, 36);
    r.data[0] = 0x00;
    // Starts without the HiSup bit, so that 0x02 | 0x10 = 0x12 shows the driver added it.
    r.data[3] = 0x02;
    r.x.Device = &device_;
    // Bit 0 of the first byte masks LUN 0.
    device_.LunMask[0] = 0x01;
    AsDriver(sim::kDispatchLevel, [&] { TvIsrPostProc(record_.get(), &r.srb); });
    EXPECT_EQ(r.data[0], 0x20);
    EXPECT_EQ(r.data[3], 0x12) << "HiSup set on a disk's LUN 0";
    // The mask must be lifted before the tape case: the qualifier rewrite would otherwise turn
    // 0x01 into 0x21, and the device would not be marked as a tape.
    device_.LunMask[0] = 0;
    Request tape({0x12, 0, 0, 0, 36, 0}, 36);
    tape.data[0] = 0x01;
    tape.x.Device = &device_;
    AsDriver(sim::kDispatchLevel, [&] { TvIsrPostProc(record_.get(), &tape.srb); });
    EXPECT_NE(device_.DeviceFlags & TV_DF_SEQUENTIAL, 0u);
    EXPECT_EQ(tape.data[0], 0x01);
}

// What a target answers that is not a connected unit's standard INQUIRY says nothing of the
// device: a VPD page whose byte 0 reads 01 (its byte 3 is the page length, left as sent) and a
// standard answer of qualifier 1 or 3 leave a disk a disk.
TEST_F(CompletionTest, OnlyAConnectedUnitsStandardInquiryMarksATape) {
    struct Case {
        std::vector<uint8_t> cdb;
        uint8_t byte0;
        uint8_t lun;
    };
    // Device type 1 stands in the low five bits of each byte 0, so the type alone would mark a
    // tape. The EVPD bit in the first two rows and the qualifier in the last two are what must
    // prevent it.
    const Case cases[] = {
        {{0x12, 0x01, 0x83, 0, 64, 0}, 0x01, 0},  // device identification page
        {{0x12, 0x01, 0x00, 0, 64, 0}, 0x01, 1},  // supported pages
        {{0x12, 0, 0, 0, 36, 0}, 0x21, 1},        // qualifier 1: not connected
        {{0x12, 0, 0, 0, 36, 0}, 0x61, 2},        // qualifier 3: no unit
    };
    for (const Case& c : cases) {
        // The driver does not clear the sequential flag itself, so one wrongly marked case would
        // otherwise make the following ones fail too.
        device_.DeviceFlags = 0;
        Request r(c.cdb, 64, 18, c.lun);
        r.data[0] = c.byte0;
        r.data[3] = 0x0C;
        r.x.Device = &device_;
        AsDriver(sim::kDispatchLevel, [&] { TvIsrPostProc(record_.get(), &r.srb); });
        EXPECT_EQ(device_.DeviceFlags & TV_DF_SEQUENTIAL, 0u)
            << int(c.cdb[1]) << " " << int(c.byte0);
        EXPECT_EQ(r.data[3], 0x0C) << "the answer is left as the target sent it";
    }
    // A disk's VPD page at LUN 0: byte 3 is its length, never the HiSup bit.
    Request vpd({0x12, 0x01, 0x83, 0, 64, 0}, 64);
    // Byte 0 is 0, a connected disk at LUN 0, so the EVPD bit is the one thing that keeps HiSup
    // out. Were it set, the page length 0x20 would become 0x30.
    vpd.data[3] = 0x20;
    vpd.x.Device = &device_;
    AsDriver(sim::kDispatchLevel, [&] { TvIsrPostProc(record_.get(), &vpd.srb); });
    EXPECT_EQ(vpd.data[3], 0x20);
}

// REPORT LUNS data: `luns` 8-byte entries with LUN n in byte 1 (and `flat` in byte 0).
std::vector<uint8_t> ReportLuns(unsigned luns, uint8_t flat = 0) {
    // The list length is written into its lowest byte alone, so at most 31 LUNs can be described.
    std::vector<uint8_t> d(8 + 8 * luns, 0);
    d[3] = uint8_t(8 * luns);
    for (unsigned n = 0; n < luns; ++n) {
        d[8 + 8 * n] = flat;
        d[8 + 8 * n + 1] = uint8_t(n);
    }
    return d;
}

TEST_F(CompletionTest, ReportLunsHidesTheLunsBelowTheBaseAndRebuildsTheMap) {
    struct Case {
        const char* name;
        USHORT base;
        unsigned luns;
        bool shortened;
        uint8_t list_length;
        uint32_t map_word;  // LUNs 0-31 reported
    };
    // Base 2 takes 16 from the 80 bytes, and the map then comes from the eight entries still in
    // the list, 0xFF. Base 10 covers exactly the whole list, which is not shortened.
    const Case cases[] = {
        {"ten LUNs with base 2 are reported as eight", 2, 10, true, 64, 0xFF},
        {"no base", 0, 10, false, 80, 0x3FF},
        {"base at the list's end", 10, 10, false, 80, 0x3FF},
    };
    for (const Case& c : cases) {
        device_.BaseLun = c.base;
        // Every bit starts set, so a bit that the rebuild fails to clear is visible, up to the
        // last byte of the map.
        std::memset(device_.ReportedLuns, 0xFF, sizeof(device_.ReportedLuns));  // stale map
        std::vector<uint8_t> data = ReportLuns(c.luns);
        BOOLEAN shortened = FALSE;
        AsDriver(sim::kDispatchLevel, [&] {
            shortened = TvISRPostProcForLunMapping(record_.get(), 0xA0, ULONG(data.size()),
                                                   data.data(), &device_);
        });
        EXPECT_EQ(bool(shortened), c.shortened) << c.name;
        EXPECT_EQ(data[3], c.list_length) << c.name;
        EXPECT_EQ(sim::le32(device_.ReportedLuns), c.map_word) << c.name;
        EXPECT_EQ(device_.ReportedLuns[31], 0) << c.name << ": the whole map is rebuilt";
    }
    // Anything but REPORT LUNS is left alone.
    std::vector<uint8_t> data = ReportLuns(4);
    // INQUIRY data goes in with a valid buffer and device, so the opcode is what ends the call.
    EXPECT_FALSE(
        TvISRPostProcForLunMapping(record_.get(), 0x12, ULONG(data.size()), data.data(), &device_));
}

// The LUN LIST LENGTH comes from the target: the map is rebuilt only when the bytes transferred
// hold the whole list (L + 8), however large L is. Every row carries the same two LUN entries.
TEST_F(CompletionTest, ReportLunsListLengthIsCheckedAgainstTheBytesTransferred) {
    struct Case {
        const char* name;
        uint32_t list;  // LUN LIST LENGTH as the target wrote it
        USHORT base;
        uint32_t transferred;
        bool rebuilt;
        uint32_t written_list;  // bytes 0-3 afterwards
    };
    // A list of 16 needs 24 bytes, exactly what the first row transfers. In the last two rows the
    // base shortens the list first, 0xFFFFFFF8 - 8 = 0xFFFFFFF0 and 0xFFFFFFFF - 8 = 0xFFFFFFF7,
    // so the header changes while the map does not.
    const Case cases[] = {
        {"two entries, all transferred", 16, 0, 24, true, 16},
        {"one entry more than transferred", 24, 0, 24, false, 24},
        {"eight bytes of header only", 16, 0, 8, false, 16},
        {"0xFFFFFFF8 (L + 8 wraps to 0)", 0xFFFFFFF8, 0, 24, false, 0xFFFFFFF8},
        {"0xFFFFFFFC", 0xFFFFFFFC, 0, 24, false, 0xFFFFFFFC},
        {"0xFFFFFFFF", 0xFFFFFFFF, 0, 24, false, 0xFFFFFFFF},
        {"0x80000000", 0x80000000, 0, 24, false, 0x80000000},
        {"0xFFFFFFF8 above a base of 1", 0xFFFFFFF8, 1, 24, false, 0xFFFFFFF0},
        {"0xFFFFFFFF above a base of 1", 0xFFFFFFFF, 1, 24, false, 0xFFFFFFF7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_.BaseLun = c.base;
        // The pattern differs from both an empty and a correct map, so an untouched map can be
        // told from a rebuilt one.
        std::memset(device_.ReportedLuns, 0xA5, sizeof(device_.ReportedLuns));  // stale map
        // Exactly the bytes transferred, so that a read past them is seen.
        std::vector<uint8_t> data = ReportLuns(2);
        data.resize(c.transferred);
        // Replaces the length that ReportLuns wrote; the entries behind it stay the same.
        sim::put_be32(data.data(), c.list);
        AsDriver(sim::kDispatchLevel, [&] {
            TvISRPostProcForLunMapping(record_.get(), 0xA0, c.transferred, data.data(), &device_);
        });
        EXPECT_EQ(sim::be32(data.data()), c.written_list);
        if (c.rebuilt) {
            EXPECT_EQ(sim::le32(device_.ReportedLuns), 0x3u) << "LUNs 0 and 1";
            EXPECT_EQ(device_.ReportedLuns[31], 0);
        } else {
            EXPECT_EQ(sim::le32(device_.ReportedLuns), 0xA5A5A5A5u) << "the map is left alone";
        }
    }
}

// A target answering REPORT LUNS to LUN 0 with exactly the allocation length and a LUN LIST
// LENGTH of 0xFFFFFFF8: the clean completion's post-processing stays within the 24 bytes.
TEST_F(CompletionTest, ReportLunsLengthFFFFFFF8OnACleanCompletionStaysInTheData) {
    const std::vector<uint8_t> answer = {0xff, 0xff, 0xff, 0xf8, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Request r({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0}, uint32_t(answer.size()));
    // The assignment may give the vector new storage, so the request's pointer is set again on the
    // next line.
    r.data = answer;
    r.srb.DataBuffer = r.data.data();
    r.x.Device = &device_;
    // Without a base the header is not rewritten, so the whole answer can be compared with what
    // was sent.
    device_.BaseLun = 0;
    std::memset(device_.ReportedLuns, 0xA5, sizeof(device_.ReportedLuns));
    AsDriver(sim::kDispatchLevel, [&] { TvIsrPostProc(record_.get(), &r.srb); });
    EXPECT_EQ(r.data, answer) << "the host sees the target's answer";
    EXPECT_EQ(sim::le32(device_.ReportedLuns), 0xA5A5A5A5u);
}

TEST_F(CompletionTest, ReportLunsToLunZeroLearnsTheAddressingMethod) {
    // The flat case runs first on the same device, so the second pass has to clear a flag that is
    // really set. Two LUNs make a list of 16 bytes, enough for the driver to read the addressing
    // method.
    for (uint8_t flat : {uint8_t(0x40), uint8_t(0x00)}) {
        std::vector<uint8_t> luns = ReportLuns(2, flat);
        Request r({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, uint32_t(luns.size()));
        r.data = luns;
        r.srb.DataBuffer = r.data.data();
        r.x.Device = &device_;
        device_.BaseLun = 0;
        AsDriver(sim::kDispatchLevel, [&] { TvIsrPostProc(record_.get(), &r.srb); });
        EXPECT_EQ((device_.DeviceFlags & TV_DF_FLAT_LUN) != 0, flat != 0) << int(flat);
    }
}

}  // namespace
}  // namespace tv::testing
