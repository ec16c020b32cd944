// The caching family's command path end to end on the caching adapter model: the device list
// filled from the firmware's reports, Storport's scan, verified I/O, the status mapping of the
// firmware's answers, the pending and retry queues, aborts and resets.
#include <cstring>

#include "platform/host/dma.h"
#include "tvport/caching/caching.h"
#include "tvport/testing/kw_fixture.h"

using namespace tv::testing;
using sim::kMillisecond;
using sim::kSecond;
using sim::storport::DataDirection;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;

namespace {

// The step of 7 is odd, so any 256 consecutive bytes all differ, and two patterns with different
// seeds differ at every position. Seed 0x31 gives 0x31, 0x38, 0x3F and so on, wrapping at 256.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; i++)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

// Builds a READ(10) with the block address big-endian in CDB bytes 2 to 5 and the block count in
// bytes 7 and 8. The buffer is sized from the same count at 512 bytes a block, so 56 blocks ask
// for 28,672 bytes and the CDB and the buffer agree.
ScsiRequest Read10(LunAddress at, uint32_t lba, uint16_t blocks, uint32_t timeout = 10) {
    ScsiRequest r;
    r.address = at;
    r.cdb = {0x28,         0, (uint8_t)(lba >> 24),   (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
             (uint8_t)lba, 0, (uint8_t)(blocks >> 8), (uint8_t)blocks,      0};
    r.direction = DataDirection::In;
    r.data.resize(size_t(blocks) * 512);
    r.timeout_seconds = timeout;
    return r;
}

class KwIoTest : public KwIoFixture {};

// Follows discovery from the firmware's target state to the device database, then to Storport's
// LUN list, and ends with data written and read back on each LUN. Three targets with two LUNs each
// must give three database entries and six LUNs.
TEST_F(KwIoTest, TheFirmwaresTargetsBecomeLunsAndCarryVerifiedIo) {
    ASSERT_NE(BootOnFabric(3, 2), nullptr);
    EXPECT_EQ(a_->AdapterState, (ULONG)KW_FW_READY);
    ASSERT_EQ(a_->DeviceCount, 3);
    for (USHORT d = 0; d < 3; d++) {
        const TvDeviceDataEntry& e = a_->DeviceDatabase[d];
        EXPECT_EQ(e.DeviceState, TV_DS_ONLINE) << d;
        // The firmware numbers targets from index 0: loop ID index + 1, port ID 00/00/index + 1.
        EXPECT_EQ(e.LoopId, d + 1);
        EXPECT_EQ(e.PortId[0], 0);
        EXPECT_EQ(e.PortId[2], d + 1);
        // The database keeps the port name as bytes, most significant first, so shifting them in
        // one by one gives the 64-bit number the model uses.
        uint64_t wwpn = 0;
        for (int i = 0; i < 8; i++)
            wwpn = (wwpn << 8) | e.PortName[i];
        EXPECT_EQ(wwpn, model_->state().targets[d].port_name) << d;
    }
    // Three targets found during start-up are announced to Storport with a single bus change, not
    // one for each target.
    EXPECT_EQ(adapter_->counters().bus_changes, 1u);
    ASSERT_EQ(adapter_->luns().size(), 6u);
    for (const auto& lun : adapter_->luns()) {
        // The seed differs for each LUN, from 0 for target 0 LUN 0 to 33 for target 2 LUN 1. Data
        // coming back from another LUN would therefore not match.
        const std::vector<uint8_t> data =
            Pattern(8 * 512, (uint8_t)(lun.address.target * 16 + lun.address.lun));
        ASSERT_TRUE(adapter_->write(lun.address, 40, data).ok());
        auto back = adapter_->read(lun.address, 40, 8);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.data, data);
    }
    EXPECT_TRUE(model_->state().protocol_errors.empty());
    // With all I/O finished the count must be back at zero; a tag left behind would show here.
    EXPECT_EQ(a_->KW.Queue->OutstandingCount, 0u);
}

// The command entry as the firmware received it: the last type-0x07 entry.
class KwEntryTest : public KwIoFixture {
  protected:
    void SetUp() override { ASSERT_NE(BootOnFabric(1, 2), nullptr); }
    // Returns a copy, so the entry a test holds does not change when a later command replaces the
    // model's record.
    std::array<uint8_t, 64> LastCommand() { return model_->state().last_request.at(0x07); }
    // Entry fields are little-endian: bytes 0x10, 0x27 read as 0x2710, or 10,000.
    static unsigned U16(const std::array<uint8_t, 64>& e, int at) { return e[at] | e[at + 1] << 8; }
};

TEST_F(KwEntryTest, TimeOutInTheEntryFollowsTheShortMarginRule) {
    // Start-up always selects the short margin: T - R - 3 above 5 seconds, 0 above 6,553.
    struct Case {
        uint32_t t;
        unsigned expect;
    } cases[] = {{30, 27}, {5, 5}, {6, 3}, {10000, 0}, {6556, 6553}, {6557, 0}};
    // Nothing is parked here, so R is 0. T = 30 gives 27 and T = 6 gives 3, while T = 5 is not
    // above 5 and passes unchanged. 6,556 - 3 is 6,553, still allowed; 6,557 - 3 is 6,554, so the
    // entry carries 0.
    for (const Case& c : cases) {
        auto r = adapter_->execute(Read10({0, 0, 0}, 0, 1, c.t));
        ASSERT_TRUE(r.ok()) << c.t;
        EXPECT_EQ(U16(LastCommand(), 14), c.expect) << "T=" << c.t;
    }
}

// The base is added to the request's LUN on the way into the entry. The test writes LUN 1 first
// under base 0, then reads it as LUN 0 under base 1, so both the entry byte and the data show the
// shift.
TEST_F(KwEntryTest, LunBaseAppliesToEverythingButReportLuns) {
    std::vector<uint8_t> lun1 = Pattern(512, 0x31);
    ASSERT_TRUE(adapter_->write({0, 0, 1}, 9, lun1).ok());
    a_->DeviceDatabase[0].BaseLun = 1;  // as a LUN-mapping setting would leave it
    auto r = adapter_->execute(Read10({0, 0, 0}, 9, 1));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(LastCommand()[21], 1);
    EXPECT_EQ(r.data, lun1);  // LUN 0 of the request is LUN 1 of the array
    ScsiRequest rl;
    rl.address = {0, 0, 0};
    // Bytes 6 to 9 hold the allocation length big-endian: 0x00001000, the 4,096 bytes of the
    // buffer.
    rl.cdb = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};
    rl.direction = DataDirection::In;
    rl.data.resize(4096);
    // The result is not looked at because only the entry matters: the LUN byte must stay 0
    // although the base is still 1.
    adapter_->execute(rl);
    EXPECT_EQ(LastCommand()[21], 0);
    // The flag changes how the LUN is written, putting 0x40 in byte 20 ahead of the number. The
    // base still applies, so LUN 1 with base 1 gives 2 in byte 21.
    a_->DeviceDatabase[0].DeviceFlags |= TV_DF_FLAT_LUN;
    // Only completion is required, not success, because the target was set up with two LUNs and
    // the shifted LUN 2 is not one of them.
    ASSERT_TRUE(adapter_->execute(Read10({0, 0, 1}, 9, 1)).completed);
    EXPECT_EQ(LastCommand()[20], 0x40);
    EXPECT_EQ(LastCommand()[21], 2);
    a_->DeviceDatabase[0].BaseLun = 0;
    a_->DeviceDatabase[0].DeviceFlags &= ~TV_DF_FLAT_LUN;
}

// The word at offset 28 carries the data direction. A read with queue actions enabled gives
// exactly 0x0002, the data-in bit, and a command without data gives 0.
TEST_F(KwEntryTest, TaskAttributeAndDirection) {
    auto r = Read10({0, 0, 0}, 0, 1);
    r.extra_flags = SRB_FLAGS_QUEUE_ACTION_ENABLE;
    ASSERT_TRUE(adapter_->execute(r).ok());
    EXPECT_EQ(U16(LastCommand(), 28), 0x0002u);
    ScsiRequest tur;
    tur.address = {0, 0, 0};
    tur.cdb = {0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(adapter_->execute(tur).ok());
    EXPECT_EQ(U16(LastCommand(), 28), 0u);
    EXPECT_EQ(U16(LastCommand(), 16), 0u);  // no segments without data
}

// The command entry holds the first list element and each continuation up to five more. Twelve
// elements leave eleven for continuations, which takes three of them and makes four entries; 128
// elements leave 127, which takes 26 and makes 27.
TEST_F(KwEntryTest, SegmentsFillContinuationEntriesFiveAtATime) {
    struct Case {
        uint32_t pages;
        unsigned entries;  // 1 + ceil((n - 1) / 5) for n list elements
    } cases[] = {{1, 1}, {6, 2}, {7, 3}, {11, 3}, {12, 4}, {128, 27}};
    host.dma().set_discontiguous(true);  // every page its own element
    for (const Case& c : cases) {
        // Eight blocks of 512 bytes fill one 4,096-byte page, so the page count fixes the element
        // count once pages are discontiguous.
        auto r = adapter_->execute(Read10({0, 0, 0}, 0, (uint16_t)(c.pages * 8)));
        ASSERT_TRUE(r.ok()) << c.pages;
        const auto e = LastCommand();
        EXPECT_EQ(U16(e, 16), c.pages) << "one element per page";
        EXPECT_EQ(e[1], c.entries) << c.pages << " pages";
        // The byte count needs its third byte for the larger cases: 128 pages are 524,288 bytes,
        // or 0x80000, whose low 16 bits are zero.
        EXPECT_EQ(e[48] | e[49] << 8 | e[50] << 16, c.pages * 4096);
    }
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

// The largest request the record holds is built; the limit follows from the extension (104
// entries) and the ring, and Storport is never offered a list that could exceed it.
TEST_F(KwEntryTest, TheBreakLimitKeepsEveryCommandInsideTheRecord) {
    // 510 elements need the command entry and 102 continuations, since 509 / 5 rounds up to 102.
    // One more for a long CDB makes the 104 entries the record can hold.
    EXPECT_LE(a_->NumPhysicalBreaks, 510u);
    EXPECT_EQ(TvKWMaxCommandEntries(a_), 104u);  // ring of 128: the record is the limit
    a_->KW.RequestDepth = 16;  // as a firmware reporting a small ring would leave it
    // One ring slot stays empty, so a ring of 16 can take 15 entries at most and becomes the
    // tighter limit of the two.
    EXPECT_EQ(TvKWMaxCommandEntries(a_), 15u);
    // The depth goes back to the real ring size before the fixture shuts the adapter down with it.
    a_->KW.RequestDepth = 128;
}

// A CDB longer than 16 bytes travels in a long-CDB continuation, and only with extended I/O.
TEST_F(KwEntryTest, LongCdbsTravelInTheirOwnContinuationWithExtendedIo) {
    // Each CDB byte gets its own value so that a wrong offset or a lost byte in the continuation
    // shows in the comparison. Bytes 0 and 7 are then overwritten, since a variable-length CDB
    // states in byte 7 how many bytes follow the first eight: 24 for a length of 32.
    auto longCdb = [](size_t length) {
        ScsiRequest r;
        r.address = {0, 0, 1};
        r.cdb.assign(length, 0);
        for (size_t i = 0; i < length; i++)
            r.cdb[i] = (uint8_t)(0xA0 + i);
        r.cdb[0] = 0x7F;  // variable-length CDB
        r.cdb[7] = (uint8_t)(length - 8);
        r.direction = DataDirection::In;
        r.data.resize(512);
        return r;
    };
    // Without extended I/O nothing beyond 16 bytes is sent.
    const uint64_t before = model_->state().scsi_commands;
    // The refusal must come from the driver itself, so the model's command counter may not move,
    // and the port model must find nothing wrong in how the request was finished.
    auto refused = adapter_->execute(longCdb(32));
    EXPECT_TRUE(refused.port_error.empty()) << refused.port_error;
    EXPECT_EQ(SRB_STATUS(refused.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(model_->state().scsi_commands, before);

    a_->CachingFamily |= KWFLAG_EXTENDED_IO;  // as the configuration reply's capability sets it
    struct Case {
        size_t length;
        // The boundary is 16 + 60 = 76, so 76 bytes is the longest CDB sent and 77 the shortest
        // refused even with extended I/O on.
        bool sent;  // 16 bytes in the command entry and at most 60 in one continuation
    } cases[] = {{32, true}, {76, true}, {77, false}, {200, false}};
    for (const Case& c : cases) {
        const uint64_t sent = model_->state().scsi_commands;
        // The request is kept because the bytes in the entries are compared with its CDB after the
        // command has finished.
        const ScsiRequest r = longCdb(c.length);
        auto done = adapter_->execute(r);
        ASSERT_TRUE(done.completed) << c.length;
        EXPECT_TRUE(done.port_error.empty()) << done.port_error;
        if (!c.sent) {
            EXPECT_EQ(SRB_STATUS(done.srb_status), SRB_STATUS_INVALID_REQUEST) << c.length;
            EXPECT_EQ(model_->state().scsi_commands, sent) << c.length;
            continue;
        }
        // The set holds all entries of the last command back to back, 64 bytes each, so offsets
        // from 64 onwards fall in the continuation.
        const std::vector<uint8_t>& set = model_->state().last_command_set;
        ASSERT_EQ(set.size(), 128u) << c.length << ": one segment and the CDB's continuation";
        EXPECT_EQ(set[1], 2) << "the entry count includes the continuation";
        EXPECT_EQ(set[18] | set[19] << 8, (int)c.length);
        EXPECT_EQ(set[28] | set[29] << 8, 0x0012) << "long CDB, data in";
        // The first 16 CDB bytes sit in the command entry at offset 32. The rest starts at 68,
        // behind the continuation's four-byte header, so a 32-byte CDB fills bytes 68 to 83.
        EXPECT_TRUE(std::equal(r.cdb.begin(), r.cdb.begin() + 16, set.begin() + 32));
        EXPECT_EQ(set[64], 0x03);
        EXPECT_EQ(set[65], 1);
        EXPECT_TRUE(std::equal(r.cdb.begin() + 16, r.cdb.end(), set.begin() + 68)) << c.length;
        EXPECT_EQ(set[16] | set[17] << 8, 1) << "the data segment stays in the command entry";
        EXPECT_EQ(set[60] | set[61] << 8, 512);
    }
    // The flag is cleared again because the configuration reply did not set it for this boot.
    a_->CachingFamily &= ~KWFLAG_EXTENDED_IO;
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

class KwBreaksTest : public KwIoFixture {};

// The element limit is the driver's own check. Storport is told 256 breaks and may hand over a
// list of 129, so the request has to be refused when it arrives, while 128 elements still go
// through.
TEST_F(KwBreaksTest, MoreThan128ElementsWithoutExtendedIoAreRefused) {
    ASSERT_NE(BootOnFabric(1, 1, {}, "ts=5"), nullptr);  // 256 breaks
    host.dma().set_discontiguous(true);
    auto r = Read10({0, 0, 0}, 0, 128 * 8);
    // Starting 512 bytes into a page makes 524,288 bytes touch 129 pages: 3,584 bytes in the
    // first, 127 full pages, and 512 bytes in the last.
    r.data_offset = 512;  // 128 pages from mid-page: 129 elements
    auto done = adapter_->execute(r);
    EXPECT_TRUE(done.port_error.empty()) << done.port_error;
    EXPECT_EQ(SRB_STATUS(done.srb_status), SRB_STATUS_INVALID_REQUEST);
    // Proves that a list of 129 really reached the driver; otherwise the refusal above could have
    // had another cause.
    EXPECT_EQ(adapter_->counters().largest_sg_list, 129u);
    r.data_offset = 0;  // 128 elements
    EXPECT_TRUE(adapter_->execute(r).ok());
}

TEST_F(KwBreaksTest, TsSevenIsHeldToWhatTheRecordHolds) {
    ASSERT_NE(BootOnFabric(1, 1, {}, "ts=7"), nullptr);
    // 1,024 breaks would need 207 entries; 510 breaks need 1 + 102 (+1 long CDB).
    EXPECT_EQ(a_->NumPhysicalBreaks, 510u);
    // The limit Storport works with must be the reduced value too, or it could build lists that
    // the record cannot hold.
    EXPECT_EQ(adapter_->config().NumberOfPhysicalBreaks, 510u);
}

// ---- responses --------------------------------------------------------------------------------

class KwResponseTest : public KwIoFixture {
  protected:
    void SetUp() override { ASSERT_NE(BootOnFabric(1, 2), nullptr); }
};

// Feeds firmware completion statuses through the response path one at a time and checks the SRB
// status Storport sees. Different causes can share a result: 0x0E and 0x12 both give 0x0D, and
// 0x2B, 0x30 and 0x10 all end as the general error 0x04.
TEST_F(KwResponseTest, CompletionStatusesMapThroughTheSharedTable) {
    struct Case {
        uint16_t cs;
        uint8_t srb;
    } cases[] = {{0x01, 0x0A}, {0x05, 0x0E}, {0x06, 0x09}, {0x0E, 0x0D}, {0x12, 0x0D},
                 {0x2A, 0x0A}, {0x2B, 0x04}, {0x30, 0x04}, {0x10, 0x04}};
    for (const Case& c : cases) {
        // The fault is set again for every case because it applies to the next completion alone.
        model_->faults().next_completion_status = c.cs;
        auto r = adapter_->execute(Read10({0, 0, 1}, 0, 1));
        ASSERT_TRUE(r.completed) << c.cs;
        // SRB_STATUS masks off the flag bits, such as the one for valid sense data, so only the
        // status code is compared.
        EXPECT_EQ(SRB_STATUS(r.srb_status), c.srb) << "cs " << c.cs;
    }
    EXPECT_EQ(a_->KW.Queue->OutstandingCount, 0u);
}

// The completion status that gives a read SRB_STATUS_SELECTION_TIMEOUT is changed for an INQUIRY.
// The mapping depends on the command's opcode as well as on the firmware's answer.
TEST_F(KwResponseTest, InquirySelectionTimeOutBecomesBusReset) {
    model_->faults().next_completion_status = 0x01;
    ScsiRequest inq;
    inq.address = {0, 0, 1};
    inq.cdb = {0x12, 0, 0, 0, 36, 0};
    inq.direction = DataDirection::In;
    inq.data.resize(36);
    auto r = adapter_->execute(inq);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_BUS_RESET);
}

// The firmware sends 100 sense bytes but the request has room for 96. The copy must stop at the
// buffer's end while the entries carrying the surplus are still taken off the ring, or the next
// pass would start in the middle of an answer.
TEST_F(KwResponseTest, LongSenseIsBoundedByTheBufferAndEveryContinuationIsConsumed) {
    std::vector<uint8_t> sense(100);
    for (size_t i = 0; i < sense.size(); i++)
        sense[i] = (uint8_t)(0x70 + i);
    sense[0] = 0x70;
    model_->faults().next_sense = sense;
    auto r = Read10({0, 0, 1}, 0, 1);
    r.sense_length = 96;
    auto done = adapter_->execute(r);
    ASSERT_TRUE(done.completed);
    // The whole status byte is compared here because the flag for valid sense data is part of the
    // expected result.
    EXPECT_EQ(done.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(done.scsi_status, 0x02);
    ASSERT_EQ(done.sense.size(), 96u);
    EXPECT_TRUE(std::equal(done.sense.begin(), done.sense.end(), sense.begin()));
    // Both continuation entries were consumed: the next command completes normally.
    EXPECT_TRUE(adapter_->execute(Read10({0, 0, 1}, 0, 1)).ok());
    // Equal indexes mean the driver has consumed everything the firmware placed on the response
    // ring.
    EXPECT_EQ(model_->state().response_out, model_->state().response_in);
    // The entry before HistoryIndex in a ring of 12. Adding 11 instead of subtracting 1 keeps the
    // sum from going negative: index 0 gives entry 11. It still shows the check condition after
    // the good read that followed.
    EXPECT_EQ(a_->History[(a_->HistoryIndex + 11) % 12].ScsiStatus, 0x02);
}

// The status entry arrives before its sense continuations. The request may not complete until they
// are in, since its sense buffer would otherwise be incomplete.
TEST_F(KwResponseTest, ContinuationsArrivingLaterAreWaitedFor) {
    std::vector<uint8_t> sense(80, 0x11);
    sense[0] = 0x70;
    model_->faults().next_sense = sense;
    model_->faults().split_sense_continuations = true;
    auto r = Read10({0, 0, 1}, 0, 1);
    auto done = adapter_->execute(r);
    ASSERT_TRUE(done.completed);
    // The expected length is the smaller of what was sent and what the buffer holds, so the check
    // does not depend on the header's buffer size.
    ASSERT_EQ(done.sense.size(), std::min<size_t>(80, SENSE_BUFFER_SIZE));
    EXPECT_TRUE(std::equal(done.sense.begin(), done.sense.end(), sense.begin()));
}

// Without the residual flag there is no trustworthy count of the missing bytes, so none of the
// 4,096 requested are reported as delivered.
TEST_F(KwResponseTest, UnderrunWithoutTheResidualFlagDeliversNothing) {
    model_->faults().next_completion_status = 0x15;
    auto r = adapter_->execute(Read10({0, 0, 1}, 0, 8));
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(r.transferred, 0u);
}

// Two short transfers with different outcomes: REPORT LUNS ends as a success and INQUIRY as an
// overrun, yet both must report the exact number of bytes that arrived.
TEST_F(KwResponseTest, ShortAnswersKeepWhatArrived) {
    // REPORT LUNS of two LUNs into 4,096 bytes: an underrun the Part counts as success.
    ScsiRequest rl;
    rl.address = {0, 0, 1};
    rl.cdb = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};
    rl.direction = DataDirection::In;
    rl.data.resize(4096);
    auto r = adapter_->execute(rl);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);
    // An eight-byte header and eight bytes for each of the two LUNs, 24 in all.
    EXPECT_EQ(r.transferred, 8u + 2 * 8);
    // A standard INQUIRY of LUN 1 with room for 255 bytes: DATA_OVERRUN with the bytes sent.
    ScsiRequest inq;
    inq.address = {0, 0, 1};
    inq.cdb = {0x12, 0, 0, 0, 0xFF, 0};
    inq.direction = DataDirection::In;
    inq.data.resize(255);
    auto i = adapter_->execute(inq);
    EXPECT_EQ(SRB_STATUS(i.srb_status), SRB_STATUS_DATA_OVERRUN);
    // At least six bytes must have arrived before byte 4 can be relied on below.
    ASSERT_GT(i.transferred, 5u);
    // Byte 4 of standard INQUIRY data counts the bytes after the first five, so adding 5 gives the
    // full length of the answer.
    EXPECT_EQ(i.transferred, i.data[4] + 5u);
}

TEST_F(KwResponseTest, BusyIsRetriedWhileTheTimeOutAllowsThenReported) {
    sim::fabric::Target* target = fabric_->targets()[0];
    target->set_mode(sim::fabric::TargetMode::kBusy);
    // T = 30: five re-queues (limit 30 - 25), then SRB_STATUS_ERROR with SCSI status BUSY.
    // (A command without data: the answer carries no residual flag beside the status.)
    ScsiRequest tur;
    tur.address = {0, 0, 1};
    tur.cdb = {0, 0, 0, 0, 0, 0};
    tur.timeout_seconds = 30;
    // The counter is read before and after because start-up has already sent commands of its own.
    const uint64_t before = model_->state().scsi_commands;
    auto r = adapter_->execute(tur);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
    EXPECT_EQ(r.scsi_status, 0x08);
    // The first attempt and five re-queues make six commands at the firmware for one request from
    // Storport.
    EXPECT_EQ(model_->state().scsi_commands - before, 6u);
    // T = 25: reported at once.
    const uint64_t again = model_->state().scsi_commands;
    // The limit is now 25 - 25 = 0, so the first BUSY is final.
    tur.timeout_seconds = 25;
    r = adapter_->execute(tur);
    EXPECT_EQ(model_->state().scsi_commands - again, 1u);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
    target->set_mode(sim::fabric::TargetMode::kNormal);
}

// A time-out of 20 leaves no room for re-queues, so queue full goes straight up as an error with
// SCSI status BUSY. With the option set, the driver answers SRB BUSY even at 60 seconds, where it
// could have re-queued, and leaves the repeat to Storport.
TEST_F(KwResponseTest, QueueFullAtShortTimeOutIsErrorOrBusyWithTheOption) {
    model_->faults().next_completion_status = 0x1C;
    auto r = adapter_->execute(Read10({0, 0, 1}, 0, 1, 20));
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
    EXPECT_EQ(r.scsi_status, 0x08);
    a_->ExtendedFlags |= TV_EF_QF2BSY;  // the queue-full-as-busy option
    model_->faults().next_completion_status = 0x1C;
    r = adapter_->execute(Read10({0, 0, 1}, 0, 1, 60));  // not re-queued by the driver
    EXPECT_EQ(r.busy_retries, 1u);                       // answered BUSY; Storport sent it again
    EXPECT_TRUE(r.ok());
    a_->ExtendedFlags &= ~TV_EF_QF2BSY;
}

// The firmware rejected the entry itself instead of running the command. The request must still be
// finished and its tag given back, and the read after it shows the adapter keeps working.
TEST_F(KwResponseTest, EntryStatusFailsTheRequest) {
    model_->faults().next_entry_status = 0x04;
    auto r = adapter_->execute(Read10({0, 0, 1}, 0, 1));
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
    EXPECT_TRUE(HasLine("TvKWProcessResponseQueue: Entry status error"));
    EXPECT_TRUE(adapter_->execute(Read10({0, 0, 1}, 0, 1)).ok());
}

// A handle that matches no outstanding command means the driver and the firmware disagree. The
// response pass only marks the adapter for a restart; the recovery is started later from the
// timer.
TEST_F(KwResponseTest, AForeignHandleLeavesRecoveryToTheTimer) {
    model_->faults().next_handle_foreign = true;
    model_->faults().next_completion_status = 0x02;  // a status entry, not a handle list
    // Submitted without waiting, because the answer carries a wrong handle and this request is not
    // completed by it.
    const uint64_t id = adapter_->submit(Read10({0, 0, 1}, 0, 1));
    host.run_until([&] { return (a_->CachingFamily & KWFLAG_REBOOT_REQUIRED) != 0; },
                   host.now() + kSecond);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_REBOOT_REQUIRED);
    EXPECT_TRUE(HasLine("TvKWProcessResponseQueue: Invalid handle, Tag 4"));
    EXPECT_FALSE(HasLine("TvKWProcessSystemError: not built"));  // not from the pass
    EXPECT_EQ(Errors().size() > 0, true);
    // The recovery line was absent just before this tick and must be present after it, which ties
    // the recovery to the timer.
    Tick();
    EXPECT_TRUE(HasLine("TvKWProcessSystemError: not built"));  // the timer's recovery
    (void)id;
}

// An entry of an unknown type names no command, so it can be dropped without harm to a request.
// The pass logs it, moves past it and, unlike with a bad handle, does not ask for a restart.
TEST_F(KwResponseTest, AnUnknownEntryTypeIsLoggedAndSkipped) {
    std::vector<uint8_t> odd(64, 0);
    odd[0] = 0x55;
    odd[1] = 1;
    odd[4] = 0x21;
    // These two bytes form the last word, number 31, and print as 1234. The dump labels its lines
    // in hex, so the line with words 24 to 31 starts with 18.
    odd[62] = 0x34, odd[63] = 0x12;
    model_->inject_response(odd);
    host.run_until(
        [&] { return model_->state().response_out == model_->state().response_in; },
        host.now() + kSecond);
    EXPECT_EQ(model_->state().response_out, model_->state().response_in) << "consumed";
    EXPECT_TRUE(HasLine("TvKWProcessResponseQueue: Invalid entry in response Q"));
    EXPECT_TRUE(HasLine(" Type 55"));
    // The entry as 16-bit words, eight to a line, by word index.
    EXPECT_TRUE(HasLine("TvKWProcessResponseQueue: 0:    0155 0000 0021 0000 0000 0000 0000 0000"));
    EXPECT_TRUE(HasLine("TvKWProcessResponseQueue: 18:    0000 0000 0000 0000 0000 0000 0000 1234"));
    EXPECT_FALSE(a_->CachingFamily & KWFLAG_REBOOT_REQUIRED);
    EXPECT_TRUE(adapter_->execute(Read10({0, 0, 1}, 0, 1)).ok());
}

// A handle list completes several commands in one entry. The list here names a live command, a
// free slot and another live command, so the pass must finish the first, stop at the second and
// never reach the third.
TEST_F(KwResponseTest, AHandleListStopsAtAFreeSlotWithTheHandlesBeforeItCompleted) {
    fabric_->targets()[0]->set_mode(sim::fabric::TargetMode::kSilent);  // nothing is answered
    // The short run lets the command reach the firmware before its handle is read from bytes 4 to
    // 7 of the entry, low byte first.
    auto send = [&](uint32_t lba, uint32_t* handle) {
        const uint64_t id = adapter_->submit(Read10({0, 0, 1}, lba, 1, 60));
        RunFor(10 * kMillisecond);
        const auto& e = model_->state().last_request.at(0x07);
        *handle = e[4] | e[5] << 8 | e[6] << 16 | (uint32_t)e[7] << 24;
        return id;
    };
    uint32_t h1 = 0, h3 = 0;
    const uint64_t first = send(1, &h1);
    const uint64_t third = send(3, &h3);
    ASSERT_NE(h1, h3);
    // A slot near the end of the 1,024-entry table; the checks below make sure that neither
    // command took it and that it is free.
    const uint32_t freeSlot = 0x3FE;
    ASSERT_TRUE(freeSlot != h1 && freeSlot != h3);
    ASSERT_EQ(a_->KW.Queue->OutstandingTable[freeSlot], 0u);  // observed only
    std::vector<uint8_t> list(64, 0);
    list[0] = 0x0D;
    list[1] = 1;
    // Byte 2 is the number of handles in the list, and the 32-bit handles start at byte 4.
    list[2] = 3;
    const uint32_t handles[3] = {h1, freeSlot, h3};
    std::memcpy(&list[4], handles, sizeof(handles));
    const uint16_t out = model_->state().response_out;
    model_->inject_response(list);
    host.run_until([&] { return (a_->CachingFamily & KWFLAG_REBOOT_REQUIRED) != 0; },
                   host.now() + kSecond);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_REBOOT_REQUIRED);
    EXPECT_TRUE(HasLine("TvKWProcessResponseQueue: Invalid handle, Tag 3fe Type d, SystemDefined 3, index 1"));
    ASSERT_TRUE(adapter_->done(first));
    auto r = adapter_->take_result(first);
    // The target never answers in this mode, so this success can have come only from the injected
    // list.
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_FALSE(adapter_->done(third)) << "the pass ended at the free slot";
    EXPECT_EQ(model_->state().response_out, out) << "the entry stays unconsumed";
    EXPECT_FALSE(Errors().empty());
}

// ---- the device list ------------------------------------------------------------------------

class KwDeviceListTest : public KwIoFixture {
  protected:
    void SetUp() override { ASSERT_NE(BootOnFabric(2, 1), nullptr); }
    // Builds a target record whose names are derived from the tag. Two different tags differ in
    // every name byte and in the last port ID byte, so records cannot match each other by
    // accident.
    TvKWTargetRecord Record(uint8_t tag, USHORT loop, uint8_t state) {
        TvKWTargetRecord r = {};
        r.LoopId = loop;
        for (int i = 0; i < 8; i++) {
            r.PortName[i] = (UCHAR)(0x50 + tag + i);
            r.NodeName[i] = (UCHAR)(0x20 + tag + i);
        }
        r.PortId[0] = 0x01;
        r.PortId[1] = 0x02;
        r.PortId[2] = tag;
        r.DeviceState = state;
        return r;
    }
};

// The entry of a lost target is kept and marked offline, not removed. When the port name returns
// at a new address the same entry is updated, so the target keeps its number and Storport finds
// the LUN where it was.
TEST_F(KwDeviceListTest, ATargetLeavesAndReturnsAtANewAddress) {
    sim::fabric::Target& t = *fabric_->targets()[1];
    const size_t changes = adapter_->counters().bus_changes;
    fabric_->disappear(t);
    host.run_until([&] { return a_->DeviceDatabase[1].DeviceState == TV_DS_OFFLINE; },
                   host.now() + 5 * kSecond);
    EXPECT_EQ(a_->DeviceDatabase[1].DeviceState, TV_DS_OFFLINE);
    EXPECT_EQ(adapter_->counters().bus_changes, changes + 1);
    // An offline target is answered with a selection time-out even though its entry is still in
    // the database.
    auto r = adapter_->execute(Read10({0, 1, 0}, 0, 1));
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SELECTION_TIMEOUT);
    fabric_->reappear(t, true);
    host.run_until([&] { return a_->DeviceDatabase[1].DeviceState == TV_DS_ONLINE; },
                   host.now() + 5 * kSecond);
    EXPECT_EQ(a_->DeviceDatabase[1].DeviceState, TV_DS_ONLINE);
    EXPECT_EQ(a_->DeviceCount, 2);  // the same entry, found by its port name
    EXPECT_TRUE(HasLine("TvKWUpdateDeviceData: PID changed"));
    EXPECT_EQ(adapter_->counters().bus_changes, changes + 2);
    EXPECT_TRUE(adapter_->execute(Read10({0, 1, 0}, 0, 1)).ok());
    // A target the firmware reports gone that the database never held still ends the update.
    model_->post_event(0x8014, {0x0001, 0x0002, 0x0050});
    RunFor(100 * kMillisecond);
    EXPECT_EQ(a_->KW.PortUpdateState, 0);
    EXPECT_EQ(a_->AdapterState, (ULONG)KW_FW_READY);
    // Even a report that matches no entry raises a bus change when its update ends.
    EXPECT_EQ(adapter_->counters().bus_changes, changes + 3);
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

TEST_F(KwDeviceListTest, AnUnchangedReportRaisesNoBusChange) {
    AsDriver(sim::kDispatchLevel, [&] {
        TvKWTargetRecord same = {};
        const TvDeviceDataEntry& e = a_->DeviceDatabase[0];
        // The record's layout is the leading part of a database entry, so copying that many bytes
        // gives a report identical to what is stored.
        std::memcpy(&same, &e, sizeof(same));
        // Preset to 1 so that the function has to clear it to pass; a function that left it alone
        // would fail.
        UCHAR changed = 1;
        EXPECT_EQ(TvKWUpdateDeviceData(a_, &same, 0, &changed), 0u);
        EXPECT_EQ(changed, 0);
        TvKWTargetRecord fresh = Record(0x30, 9, TV_DS_ONLINE);
        changed = 1;
        EXPECT_EQ(TvKWUpdateDeviceData(a_, &fresh, 0, &changed), 0u);
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(a_->DeviceCount, 3);
        EXPECT_EQ(a_->DeviceDatabase[2].LoopId, 9);
        // A new entry starts with all of the low 12 bits of this field set, not with zero.
        EXPECT_EQ(a_->DeviceDatabase[2].IoDescSlot & 0xFFF, 0xFFF);
    });
}

// With the bind option an entry is found by its port ID instead of its port name. The report
// carries entry 0's address and entry 1's name, so entry 0 takes the name and entry 1 loses both
// of its names, which keeps one port name from appearing twice.
TEST_F(KwDeviceListTest, BindTracksByPortIdAndRenamesInPlace) {
    AsDriver(sim::kDispatchLevel, [&] {
        a_->DeviceCount = 0;  // an empty database for the records below
        TvKWTargetRecord a = Record(0x10, 1, TV_DS_ONLINE);
        TvKWTargetRecord b = Record(0x11, 2, TV_DS_ONLINE);
        TvKWUpdateDeviceData(a_, &a, 0, nullptr);
        TvKWUpdateDeviceData(a_, &b, 0, nullptr);
        a_->ExtendedFlags |= TV_EF_BIND_PID;
        // Entry 0's address now answers with entry 1's port name.
        TvKWTargetRecord renamed = a;
        std::memcpy(renamed.PortName, b.PortName, 8);
        EXPECT_EQ(TvKWUpdateDeviceData(a_, &renamed, 0, nullptr), 0u);
        EXPECT_EQ(a_->DeviceCount, 2);
        EXPECT_EQ(std::memcmp(a_->DeviceDatabase[0].PortName, b.PortName, 8), 0);
        const UCHAR zero[8] = {};
        EXPECT_EQ(std::memcmp(a_->DeviceDatabase[1].PortName, zero, 8), 0);
        EXPECT_EQ(std::memcmp(a_->DeviceDatabase[1].NodeName, zero, 8), 0);
        a_->ExtendedFlags &= ~TV_EF_BIND_PID;
    });
}

// The database holds 128 targets. The next new one must be turned away with return code 3 and the
// count left as it is, since an entry at index 128 would lie outside the table.
TEST_F(KwDeviceListTest, TheHundredTwentyNinthTargetIsRefused) {
    AsDriver(sim::kDispatchLevel, [&] {
        a_->DeviceCount = 0;
        for (unsigned n = 0; n < 128; n++) {
            TvKWTargetRecord r = Record((uint8_t)n, (USHORT)(n + 1), TV_DS_ONLINE);
            // Makes each name unique, so every record is a new target and not an update of an
            // earlier one.
            r.PortName[0] = (UCHAR)n;
            ASSERT_EQ(TvKWUpdateDeviceData(a_, &r, 0, nullptr), 0u) << n;
        }
        TvKWTargetRecord extra = Record(0xEE, 200, TV_DS_ONLINE);
        EXPECT_EQ(TvKWUpdateDeviceData(a_, &extra, 0, nullptr), 3u);
        EXPECT_EQ(a_->DeviceCount, 128);
        // Back to the two targets found at start-up before other driver code runs again.
        a_->DeviceCount = 2;
    });
    EXPECT_TRUE(HasLine("TvKWUpdateDeviceData: Out of device slots in DB"));
}

// When a reported target carries the adapter's own port name, the port ID in the target data is
// ignored and the adapter's own is stored. The two differ here, AA/BB/CC against 01/0A/00, so the
// source is plain from the result.
TEST_F(KwDeviceListTest, TheAdaptersOwnPortNameGetsItsOwnPortId) {
    AsDriver(sim::kDispatchLevel, [&] {
        PUCHAR data = a_->KW.Area[KW_AREA_TARGET_DATA];
        // The target data is laid out as the firmware would leave it: port name at 0x115, eight
        // bytes later the node name at 0x11D, and eight bytes after that the three-byte port ID at
        // 0x125.
        std::memcpy(data + 0x115, a_->PortName, 8);
        std::memset(data + 0x11D, 0x77, 8);
        data[0x125] = 0xAA, data[0x126] = 0xBB, data[0x127] = 0xCC;
        a_->AdapterPortId[0] = 0x01, a_->AdapterPortId[1] = 0x0A, a_->AdapterPortId[2] = 0x00;
        UCHAR reply[64] = {0x0C, 1};
        reply[4] = 0x20;  // index 0x20, login state 1
        reply[6] = 1;
        reply[12] = 3;
        TvKWProcPortUpdComp(a_, reply);
        const USHORT at = TvKWFindDeviceByPortName(a_, a_->PortName);
        ASSERT_NE(at, 0xFFFF);
        // The firmware counts from 0 and loop IDs from 1, so index 0x20 becomes loop ID 0x21.
        EXPECT_EQ(a_->DeviceDatabase[at].LoopId, 0x21);
        EXPECT_EQ(a_->DeviceDatabase[at].PortId[1], 0x0A);
        EXPECT_EQ(a_->DeviceDatabase[at].PortId[2], 0x00);
    });
}

class KwIndexTest : public KwIoFixture {};

// Index 1016 is 127 * 8 + 0, in the last byte of the bitmap, where a scan that stops one byte
// early would miss the target. Loop ID 1017 is 0x3F9, which gives the port ID 00/03/F9.
TEST_F(KwIndexTest, TheLastBitOfTheNodeBitmapIsATargetLikeAnyOther) {
    sim::tavrin::CachingConfig config;
    config.first_target_index = 1016;  // bit 0 of the bitmap's byte 127
    ASSERT_NE(BootOnFabric(1, 2, config), nullptr);
    ASSERT_EQ(a_->DeviceCount, 1);
    const TvDeviceDataEntry& e = a_->DeviceDatabase[0];
    EXPECT_EQ(e.DeviceState, TV_DS_ONLINE);
    EXPECT_EQ(e.LoopId, 1017);
    EXPECT_EQ(e.PortId[0], 0x00);
    EXPECT_EQ(e.PortId[1], 0x03);
    EXPECT_EQ(e.PortId[2], 0xF9);
    ASSERT_EQ(adapter_->luns().size(), 2u);
    const std::vector<uint8_t> data = Pattern(4 * 512, 0x42);
    ASSERT_TRUE(adapter_->write({0, 0, 1}, 7, data).ok());
    // Read before the next command replaces the entry. Index 1016 is 0x3F8, so both bytes of the
    // field are in use.
    const auto& cmd = model_->state().last_request.at(0x07);
    EXPECT_EQ(cmd[12] | cmd[13] << 8, 1016) << "the command names the firmware's index";
    auto back = adapter_->read({0, 0, 1}, 7, 4);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.data, data);
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

// ---- aborts and task management ---------------------------------------------------------------

class KwAbortTest : public KwIoFixture {
  protected:
    void SetUp() override { ASSERT_NE(BootOnFabric(2, 2), nullptr); }
};

// The target stays silent, so the command can end only through the abort. The abort request
// succeeds, while the aborted command itself is returned to Storport with a bus reset status.
TEST_F(KwAbortTest, AnOutstandingCommandIsAbortedByItsAbortEntry) {
    fabric_->targets()[0]->set_mode(sim::fabric::TargetMode::kSilent);
    const uint64_t victim = adapter_->submit(Read10({0, 0, 1}, 0, 1, 60));
    RunFor(10 * kMillisecond);
    ASSERT_FALSE(adapter_->done(victim));
    auto abort = adapter_->abort(victim);
    EXPECT_EQ(SRB_STATUS(abort.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(HasLine("TvKWProcessResponseQueue: ABORT cmd successful"));
    host.run_until([&] { return adapter_->done(victim); }, host.now() + kSecond);
    auto r = adapter_->take_result(victim);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_BUS_RESET);
    // The abort entry names its victim by handle; the low bytes of the two are compared. The
    // victim was the last command sent, so its entry is still the one recorded.
    EXPECT_EQ(model_->state().last_request.at(0x08)[16], model_->state().last_request.at(0x07)[4]);
    fabric_->targets()[0]->set_mode(sim::fabric::TargetMode::kNormal);
    EXPECT_EQ(a_->KW.Queue->OutstandingCount, 0u);
}

// A command parked for a target that is not ready has no entry at the firmware, so no abort entry
// needs to be answered. The driver finishes it directly, which is why it must be done as soon as
// the abort returns, with no further run of the clock.
TEST_F(KwAbortTest, AParkedCommandIsFinishedByTheCleanUpAndTheAbortAtOnce) {
    a_->DeviceDatabase[0].DeviceState = TV_DS_NOT_READY;  // as a target awaiting confirmation
    const uint64_t other = adapter_->submit(Read10({0, 0, 0}, 0, 1, 60));
    const uint64_t victim = adapter_->submit(Read10({0, 0, 1}, 0, 1, 60));
    RunFor(10 * kMillisecond);
    ASSERT_FALSE(adapter_->done(victim));
    auto abort = adapter_->abort(victim);
    EXPECT_EQ(SRB_STATUS(abort.srb_status), SRB_STATUS_SUCCESS);
    ASSERT_TRUE(adapter_->done(victim));
    EXPECT_EQ(SRB_STATUS(adapter_->take_result(victim).srb_status), SRB_STATUS_BUS_RESET);
    EXPECT_FALSE(adapter_->done(other));  // another LUN's command stays parked
    a_->DeviceDatabase[0].DeviceState = TV_DS_ONLINE;
    // The parked command is sent again once the target is back online, and the three seconds leave
    // time for that.
    host.run_until([&] { return adapter_->done(other); }, host.now() + 3 * kSecond);
    EXPECT_TRUE(adapter_->take_result(other).ok());
}

// The entries name the target by the firmware's index, one less than the loop ID. Byte 28 tells
// the two resets apart, 0x10 for a logical unit and 0x02 for a target, and byte 21 carries the
// LUN.
TEST_F(KwAbortTest, ResetsAreAnsweredByTheirTaskManagementEntries) {
    auto lun = adapter_->send_function(SRB_FUNCTION_RESET_LOGICAL_UNIT, LunAddress{0, 1, 1});
    EXPECT_EQ(SRB_STATUS(lun.srb_status), SRB_STATUS_SUCCESS);
    auto tm = model_->state().last_request.at(0x05);
    EXPECT_EQ(tm[12] | tm[13] << 8, 1);  // loop ID 2 is target number 1
    EXPECT_EQ(tm[21], 1);
    EXPECT_EQ(tm[28], 0x10);
    EXPECT_EQ(tm[31], 0);
    auto dev = adapter_->send_function(SRB_FUNCTION_RESET_DEVICE, LunAddress{0, 0, 0});
    EXPECT_EQ(SRB_STATUS(dev.srb_status), SRB_STATUS_SUCCESS);
    tm = model_->state().last_request.at(0x05);
    EXPECT_EQ(tm[12] | tm[13] << 8, 0);  // loop ID 1 is target number 0
    EXPECT_EQ(tm[28], 0x02);
    EXPECT_TRUE(HasLine("TvKWProcessResponseQueue: TARGET RESET cmd to Tid 0"));
    // While the firmware is down the flags carry bit 31.
    AsDriver(sim::kDispatchLevel, [&] {
        // The adapter state is changed only around the one call and put back before anything else
        // can act on it.
        const ULONG state = a_->AdapterState;
        a_->AdapterState = KW_FW_DOWN;
        const UCHAR pid[3] = {};
        EXPECT_TRUE(TvKWSendTMbyIOCB(a_, 1, pid, 0, 0x10, a_, 0, nullptr));
        a_->AdapterState = state;
    });
    RunFor(10 * kMillisecond);
    // Byte 31 is the top byte of the 32-bit flags that start at byte 28, so bit 31 shows as 0x80.
    EXPECT_EQ(model_->state().last_request.at(0x05)[31], 0x80);
    EXPECT_TRUE(adapter_->execute(Read10({0, 0, 0}, 0, 1)).ok());
}

// With the firmware taking nothing, the ring is filled until the send function itself reports no
// room. A reset from Storport must then come back as an error at once, since no entry was placed
// that could ever be answered.
TEST_F(KwAbortTest, ATargetResetWithTheRingFullFailsAtOnce) {
    model_->faults().ring_stalled = true;
    AsDriver(sim::kDispatchLevel, [&] {
        const UCHAR pid[3] = {};
        ULONG placed = 0;
        while (TvKWSendTMbyIOCB(a_, 1, pid, 0, 0x10, a_, 0, nullptr))
            placed++;
        // A ring of 128 takes 127 entries; one slot stays free so that a full ring and an empty
        // one have different indexes.
        EXPECT_EQ(placed, 127u);  // depth - 1
    });
    EXPECT_TRUE(HasLine("TvKWSendTMbyIOCB: Error - Request Q is full"));
    auto dev = adapter_->send_function(SRB_FUNCTION_RESET_DEVICE, LunAddress{0, 0, 0});
    EXPECT_EQ(SRB_STATUS(dev.srb_status), SRB_STATUS_ERROR);
    EXPECT_TRUE(HasLine("TvResetDevice: TARGET RESET cmd failed, out of IOCBs"));
    model_->faults().ring_stalled = false;
}

// The return value says only that the mailbox command was carried out. Whether the firmware
// accepted it is in the status: 0x4000 for the existing target and 0x4005 for loop ID 0x300, with
// TRUE returned both times.
TEST_F(KwAbortTest, MailboxTaskManagementReportsTheFirmwaresRefusal) {
    USHORT status = 0;
    const UCHAR pid[3] = {};
    AsDriver(sim::kPassiveLevel,
             [&] { EXPECT_TRUE(TvKWSendTMByMb24(a_, 1, pid, 0, 0x10, &status)); });
    EXPECT_EQ(status, 0x4000);
    AsDriver(sim::kPassiveLevel,
             [&] { EXPECT_TRUE(TvKWSendTMByMb24(a_, 0x300, pid, 0, 0x10, &status)); });
    EXPECT_EQ(status, 0x4005);  // no target at that index
}

// ---- the pending queue ------------------------------------------------------------------------

class KwQueueTest : public KwIoFixture {
  protected:
    void SetUp() override { ASSERT_NE(BootOnFabric(1, 1), nullptr); }
};

// Of 140 one-entry commands 127 fit on the ring and 13 wait in the driver's pending queue. All
// must complete once the firmware resumes, without Storport sending any of them again.
TEST_F(KwQueueTest, AFullRingHoldsCommandsInOrderUntilTheFirmwareTakesThem) {
    model_->faults().ring_stalled = true;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 140; i++)
        ids.push_back(adapter_->submit(Read10({0, 0, 0}, (uint32_t)i, 1, 60)));
    RunFor(10 * kMillisecond);
    EXPECT_NE(a_->KW.Queue->PendingHead, nullptr);
    EXPECT_EQ(a_->KW.Queue->OutstandingCount, 127u);  // depth - 1 one-entry commands
    model_->faults().ring_stalled = false;
    // The firmware resumes at the next doorbell; the next interrupt's DPC drains the queue.
    AsDriver(sim::kDispatchLevel, [&] { TvKWPublishRequests(a_); });
    // The event is used for its interrupt: the DPC behind it is what moves waiting commands to the
    // ring.
    model_->post_event(0x8014, {0xFFFF, 0, 0});
    host.run_until(
        [&] {
            for (uint64_t id : ids)
                if (!adapter_->done(id))
                    return false;
            return true;
        },
        host.now() + 10 * kSecond);
    for (uint64_t id : ids)
        EXPECT_TRUE(adapter_->take_result(id).ok());
    EXPECT_EQ(a_->KW.Queue->PendingHead, nullptr);
    EXPECT_EQ(a_->KW.Queue->OutstandingCount, 0u);
}

// A command for a target that is not ready is held in the driver and retried until its count
// reaches the time-out less 4. At 25 seconds it must still be held, and by 28 it must have been
// given back.
TEST_F(KwQueueTest, ANotReadyTargetParksCommandsUntilItsTimeOutIsSpent) {
    a_->DeviceDatabase[0].DeviceState = TV_DS_NOT_READY;  // as a target awaiting confirmation
    const uint64_t id = adapter_->submit(Read10({0, 0, 0}, 0, 1, 30));
    // Taken after the submit so that only a BUSY answer from the parking counts against it.
    const uint64_t busy = adapter_->counters().busy_retries;
    RunFor(25 * kSecond);
    EXPECT_FALSE(HasLine("return SELTO"));
    EXPECT_EQ(adapter_->counters().busy_retries, busy);
    RunFor(3 * kSecond);
    // Finished BUSY at retry count 26 (30 - 4); Storport sends it again.
    EXPECT_TRUE(HasLine("retrycnt=1a, ds=2 not rdy, return SELTO 5"));
    EXPECT_EQ(adapter_->counters().busy_retries, busy + 1);
    a_->DeviceDatabase[0].DeviceState = TV_DS_ONLINE;
    host.run_until([&] { return adapter_->done(id); }, host.now() + 3 * kSecond);
    EXPECT_TRUE(adapter_->take_result(id).ok());
}

// Time spent parked is taken off the time-out, so the firmware does not hold the command longer
// than Storport will wait for it.
TEST_F(KwQueueTest, ACommandParkedTenSecondsCarriesTheRemainingTimeOut) {
    a_->DeviceDatabase[0].DeviceState = TV_DS_NOT_READY;
    const uint64_t id = adapter_->submit(Read10({0, 0, 0}, 0, 1, 60));
    // The extra half second keeps the state change away from a whole-second boundary, where one
    // retry more or less would shift the expected value.
    RunFor(10 * kSecond + 500 * kMillisecond);
    a_->DeviceDatabase[0].DeviceState = TV_DS_ONLINE;
    host.run_until([&] { return adapter_->done(id); }, host.now() + 2 * kSecond);
    EXPECT_TRUE(adapter_->take_result(id).ok());
    auto e = model_->state().last_request.at(0x07);
    EXPECT_EQ(e[14] | e[15] << 8, 47);  // 60 - 10 - 3
}

// Shutdown and bus reset succeed, while a function code the driver does not know and an I/O
// control with a foreign signature are both refused as invalid requests.
TEST_F(KwQueueTest, TheOtherFunctionsAreAnsweredAsTheTableSays) {
    EXPECT_EQ(
        SRB_STATUS(adapter_->send_function(SRB_FUNCTION_SHUTDOWN, LunAddress{0, 0, 0}).srb_status),
        SRB_STATUS_SUCCESS);
    EXPECT_EQ(SRB_STATUS(adapter_->send_function(SRB_FUNCTION_RESET_BUS).srb_status),
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(SRB_STATUS(adapter_->send_function(0x30, LunAddress{0, 0, 0}).srb_status),
              SRB_STATUS_INVALID_REQUEST);
    auto io = adapter_->ioctl_miniport("NOTOVQ", 1, std::vector<uint8_t>(16));
    EXPECT_EQ(io.srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(HasLine("TvKWStartIo: Unsupported function 30"));
}

// Tags are indexes into a table of 1,024 slots, and a non-zero slot is taken. With the whole table
// filled the ring has room but no command can be sent, so both requests wait until a slot is
// cleared.
TEST_F(KwQueueTest, WithEveryTagTakenCommandsWaitInOrderForOne) {
    TvQueueDescriptor* q = a_->KW.Queue;
    for (ULONG slot = 0; slot < 1024; slot++)  // driver commands without requests hold them all
        q->OutstandingTable[slot] = TvKWSlotValue(a_, KW_SLOT_INTERNAL_SCSI);
    const uint64_t first = adapter_->submit(Read10({0, 0, 0}, 1, 1, 60));
    const uint64_t second = adapter_->submit(Read10({0, 0, 0}, 2, 1, 60));
    RunFor(10 * kMillisecond);
    EXPECT_TRUE(HasLine("TvKWGetReqQueueIndexNTag: No tag slot"));
    EXPECT_FALSE(adapter_->done(first));
    ASSERT_NE(q->PendingHead, nullptr);
    const uint64_t sent = model_->state().scsi_commands;
    // Any slot would do, but 700 is 0x2BC, so both handle bytes checked below are non-zero.
    q->OutstandingTable[700] = 0;                // one tag comes free
    model_->post_event(0x8014, {0xFFFF, 0, 0});  // the next DPC drains the queue
    host.run_until([&] { return adapter_->done(first); }, host.now() + kSecond);
    EXPECT_TRUE(adapter_->take_result(first).ok());
    // Only one tag was free, so by the time the first command is done just one has reached the
    // firmware.
    EXPECT_EQ(model_->state().scsi_commands, sent + 1);
    EXPECT_EQ(
        model_->state().last_request.at(0x07)[4] | model_->state().last_request.at(0x07)[5] << 8,
        700);
    // The freed tag serves the next command in turn.
    host.run_until([&] { return adapter_->done(second); }, host.now() + kSecond);
    EXPECT_TRUE(adapter_->take_result(second).ok());
    // Clears the markers placed at the start, recognised by their owner being the adapter itself,
    // and leaves slots with another owner alone.
    for (ULONG slot = 0; slot < 1024; slot++)
        if (TvKWSlotOwner(q->OutstandingTable[slot]) == a_)
            q->OutstandingTable[slot] = 0;
}

// A port update needs a ring entry of its own. When there is none, its event word must stay queued
// and the flag must stay set, so that the timer can start the update later and no change in the
// fabric is lost.
TEST_F(KwQueueTest, APortUpdateMeetingAFullRingIsTriedAgain) {
    model_->faults().ring_stalled = true;
    AsDriver(sim::kDispatchLevel, [&] {
        const UCHAR pid[3] = {};
        // The loop has no body because the call itself fills the ring, ending when it finds no
        // room.
        while (TvKWSendTMbyIOCB(a_, 1, pid, 0, 0x10, a_, 0, nullptr)) {
        }
    });
    model_->post_event(0x8014, {0x0001, 0x0001, 0x0000});
    RunFor(10 * kMillisecond);
    EXPECT_TRUE(a_->AdapterFlags & KW_AF_PORT_UPDATE_QUEUED);
    EXPECT_EQ(a_->KW.PortUpdateState, 0);
    EXPECT_NE(a_->RscnOut, a_->RscnIn);  // the word waits at the head of the queue
    model_->faults().ring_stalled = false;
    // The firmware takes up a stalled ring at the next doorbell, and publishing the requests rings
    // it.
    AsDriver(sim::kDispatchLevel, [&] { TvKWPublishRequests(a_); });
    RunFor(2 * kSecond);  // the timer starts it again
    EXPECT_EQ(a_->RscnOut, a_->RscnIn);
    EXPECT_FALSE(a_->AdapterFlags & KW_AF_PORT_UPDATE_QUEUED);
    EXPECT_EQ(a_->KW.PortUpdateState, 0);
    EXPECT_TRUE(HasLine("TvKWProcPortUpdComp: Tgt 0: PortName"));
}

// Seven elements need three entries: one element in the command entry, five in the first
// continuation and one in the second. With the ring index at 126 the third entry has to go to slot
// 0, so a build that ran on past the end would miss it.
TEST_F(KwQueueTest, AMultiEntryCommandWrapsAtTheRingsEnd) {
    const std::vector<uint8_t> data = Pattern(7 * 4096, 0x5A);
    // Written before pages are made discontiguous, so the data is already in place when the
    // wrapping read fetches it.
    ASSERT_TRUE(adapter_->write({0, 0, 0}, 64, data).ok());
    ScsiRequest tur;
    tur.address = {0, 0, 0};
    tur.cdb = {0, 0, 0, 0, 0, 0};
    const uint16_t depth = 128;  // the model's request ring
    // Each command without data moves the index on by one entry. The bound of two turns ends the
    // loop if the index never reaches 126, and the check after it then fails.
    for (int i = 0; i < 2 * depth && model_->state().request_in != depth - 2; i++)
        ASSERT_TRUE(adapter_->execute(tur).ok());
    ASSERT_EQ(model_->state().request_in, depth - 2);
    host.dma().set_discontiguous(true);  // seven pages, seven elements: three entries
    auto r = adapter_->execute(Read10({0, 0, 0}, 64, 56));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(model_->state().request_in, 1) << "entries at 126, 127 and 0";
    const std::vector<uint8_t>& set = model_->state().last_command_set;
    ASSERT_EQ(set.size(), 3u * 64);
    EXPECT_EQ(set[1], 3);
    EXPECT_EQ(set[64], 0x03);
    EXPECT_EQ(set[128], 0x03);
    // The second continuation starts at 128. Four header bytes and an eight-byte address come
    // before the length, which must be one full page.
    EXPECT_EQ(set[128 + 4 + 8] | set[128 + 4 + 9] << 8, 4096) << "the seventh element";
    EXPECT_TRUE(model_->state().protocol_errors.empty());
    EXPECT_EQ(a_->KW.Queue->OutstandingCount, 0u);
}

}  // namespace
