// Trace rings: the bounded formatter, record layout and timestamps, the append rule at the end
// of the ring, the trace lock, and the life of the rings (allocation, release, detach, and the
// hand-over of a caller's buffer).
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/pool.h"

namespace {

using crv::testing::CrvAdapterTest;
using crv::testing::TraceRing;

// Exercises the formatter, the record writers and the life of the rings on a host fixture with a
// settable clock and a pool that reports blocks still allocated. Format pre-fills its buffer with
// 0x7f and keeps 8 spare bytes, so a missing terminator would show in the result. TraceTest cases
// write into rings the test supplies, while TraceLifetimeTest cases let the driver allocate its
// own and then check that no block is left. Setting CrvDriver.traceLock to 1 stands for a writer
// that never finishes.
std::string Format(size_t size, const char* format, ...) {
    std::string buffer(size + 8, '\x7f');
    va_list arguments;
    va_start(arguments, format);
    CrvSanityFormatStringV(buffer.data(), size, format, arguments);
    va_end(arguments);
    return std::string(buffer.c_str());
}

TEST(TraceFormatTest, ConversionsWithoutWidths) {
    EXPECT_EQ(Format(64, "%%"), "%");
    EXPECT_EQ(Format(64, "%5d", 7), "5d");  // no widths: '5' is written, 'd' is text
    EXPECT_EQ(Format(64, "%X %x", 0xABCDEF12u, 0xABCDEF12u), "ABCDEF12 abcdef12");
    // INT32_MIN has no positive counterpart in 32 bits, so it checks that the negation is done
    // unsigned.
    EXPECT_EQ(Format(64, "%u %d %d", 4294967295u, -5, INT32_MIN), "4294967295 -5 -2147483648");
    EXPECT_EQ(Format(64, "[%c][%s][%s]", 'Q', "abc", static_cast<const char*>(nullptr)),
              "[Q][abc][ ]");
    EXPECT_EQ(Format(64, "%q%"), "q");  // unknown conversion writes its character; a final '%' ends
}

TEST(TraceFormatTest, NumbersUseTheLow32BitsOfTheArgument) {
    EXPECT_EQ(Format(64, "%X", reinterpret_cast<void*>(0x123456789ABCDEF0ull)), "9ABCDEF0");
    // The value is 2^32 + 5; dropping the upper half leaves 5.
    EXPECT_EQ(Format(64, "%u", 0x100000005ull), "5");
}

TEST(TraceFormatTest, BoundsAndStatus) {
    char buffer[16];
    // Size 4 leaves room for three characters and the NUL. Size 7 below is the exact fit for six,
    // which must not be reported as an overflow.
    EXPECT_EQ(CrvSanityFormatString(buffer, 4, "abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(CrvSanityFormatString(buffer, 7, "abcdef"), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abcdef");
    // The fill makes any write visible in the two refused calls that follow.
    std::memset(buffer, 'z', sizeof(buffer));
    EXPECT_EQ(CrvSanityFormatString(buffer, 0, "abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 'z');  // size 0: nothing written
    // The size is refused before any formatting and only byte 0 is written, so a 16-byte buffer
    // can be passed with this false size.
    EXPECT_EQ(CrvSanityFormatString(buffer, 0x80000000ull, "abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], '\0');
}

// 100-ns units since 1601-01-01 for a civil date (UTC).
int64_t Time1601(int year, int month, int day, int hour, int minute, int second) {
    // Counts years from March, so the leap day comes last: January and February belong to the
    // previous year.
    year -= month <= 2;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int yoe = year - era * 400;
    // For 5 March 2024 the month index is 0 and doy is 4. With era 5 and yoe 24, doe is 24 * 365 +
    // 6 + 4 = 8770, and days1970 becomes 730485 + 8770 - 719468 = 19787.
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days1970 = int64_t(era) * 146097 + doe - 719468;
    // 134774 is the number of days from 1601-01-01 to 1970-01-01.
    const int64_t seconds = (days1970 + 134774) * 86400 + hour * 3600 + minute * 60 + second;
    return seconds * 10000000;
}

class TraceTest : public CrvAdapterTest {
  protected:
    TraceTest() : common(4096) {
        // 7:8:9 UTC less the 60-minute bias must show as 6:8:9, which proves the conversion to
        // local time. The single digits also show that nothing is padded.
        host.set_system_time_base(Time1601(2024, 3, 5, 7, 8, 9));
        host.timezone_bias_minutes = 60;  // local time one hour behind
        InstallCommonRing(common);
    }
    TraceRing common;
};

TEST_F(TraceTest, RecordsCarryInstanceAndLocalTime) {
    CrvDebugTraceAdapter(adapter(), "CrvTest: value %d...\n", 42);
    CrvDebugTraceAdapter(nullptr, "CrvTest: no record\n");
    CrvDebugTrace("CrvTest: exported\n");
    auto records = common.records();
    ASSERT_EQ(records.size(), 3u);
    // The three records cover the three prefixes: the adapter's own instance, 47 for a null
    // adapter, and PortX for the call that takes no adapter.
    EXPECT_EQ(records[0], "Port3: 3/5/2024 6:8:9 - CrvTest: value 42...\n");
    EXPECT_EQ(records[1], "Port47: 3/5/2024 6:8:9 - CrvTest: no record\n");
    EXPECT_EQ(records[2], "PortX: 3/5/2024 6:8:9 - CrvTest: exported\n");
}

TEST_F(TraceTest, PerPortRingGetsOnlyItsAdaptersLines) {
    TraceRing port(4096, false);
    adapter()->TraceBuffer = port.header();
    CrvDebugTraceAdapter(adapter(), "CrvTest: mine\n");
    // Without an adapter there is no per-port ring to find, so this line reaches the common ring
    // alone and makes the count there two.
    CrvDebugTraceAdapter(nullptr, "CrvTest: nobody's\n");
    EXPECT_EQ(port.records().size(), 1u);
    EXPECT_TRUE(port.contains("Port3: 3/5/2024 6:8:9 - CrvTest: mine"));
    EXPECT_EQ(common.records().size(), 2u);

    adapter()->TraceBuffer = nullptr;  // PerPortTrace 0: common ring only
    CrvDebugTraceAdapter(adapter(), "CrvTest: common only\n");
    EXPECT_EQ(port.records().size(), 1u);
    EXPECT_TRUE(common.contains("CrvTest: common only"));
}

TEST_F(TraceTest, LongLineIsCutTo255AndRecordTo280) {
    std::string message(300, 'm');
    CrvDebugTraceAdapter(adapter(), "%s", message.c_str());
    const std::string prefix = "Port3: 3/5/2024 6:8:9 - ";
    // The prefix has 24 characters, and 24 + 255 = 279 still fits in a record, so only the cut of
    // the line itself shows here.
    EXPECT_EQ(common.records().at(0), prefix + std::string(255, 'm'));

    // A long date and the instance 47 make the record longer than 280 characters: it is cut.
    host.set_system_time_base(Time1601(2024, 12, 25, 23, 59, 59));
    host.timezone_bias_minutes = 0;
    CrvDebugTraceAdapter(nullptr, "%s", message.c_str());
    const std::string longPrefix = "Port47: 12/25/2024 23:59:59 - ";
    // This prefix has 30 characters, which leaves room for 250 of the line's 255.
    EXPECT_EQ(common.records().at(1), longPrefix + std::string(280 - longPrefix.size(), 'm'));
}

TEST_F(TraceTest, BusyLockDropsTheLineFromBothRings) {
    TraceRing port(4096, false);
    adapter()->TraceBuffer = port.header();
    CrvDriver.traceLock = 1;  // another processor holds the lock for good
    // Nobody releases the lock, so all 256 attempts fail and the call returns without writing. The
    // lock is taken once for both rings, which is why neither gets the line.
    CrvDebugTraceAdapter(adapter(), "CrvTest: lost\n");
    CrvDebugTrace("CrvTest: lost too\n");
    CrvDriver.traceLock = 0;
    EXPECT_TRUE(common.records().empty());
    EXPECT_TRUE(port.records().empty());
    // A dropped line has no lasting effect: the next one is written as soon as the lock is free.
    CrvDebugTraceAdapter(adapter(), "CrvTest: kept\n");
    EXPECT_EQ(common.records().size(), 1u);
}

TEST_F(TraceTest, RecordThatDoesNotFitWrapsAfterBlankFill) {
    TraceRing ring(100);
    CrvTraceBufferHeader* header = ring.header();
    header->used = 90;  // 10 bytes free
    PCHAR text = CrvTraceText(header);
    // 20 bytes do not fit in the 10 left, so bytes 90 to 99 are blanked and the record starts at
    // 0.
    CrvSanityAppendTrace(header, "0123456789abcdefghi");  // 19 characters and the NUL
    EXPECT_EQ(header->used, 20u);
    EXPECT_EQ(header->writePosition, text + 20);
    EXPECT_EQ(std::string(text, 20), std::string("0123456789abcdefghi\0", 20));
    EXPECT_EQ(std::string(text + 90, 10), std::string(10, ' '));

    // With its NUL this is 101 bytes against a capacity of 100. It is refused before anything
    // changes, so used stays at 20.
    CrvSanityAppendTrace(header, std::string(100, 'x').c_str());  // can never fit: dropped
    EXPECT_EQ(header->used, 20u);
    // 99 characters and the NUL are exactly 100 bytes. Only 80 are free behind offset 20, so the
    // record wraps to 0 and fills the ring.
    CrvSanityAppendTrace(header, std::string(99, 'y').c_str());  // exactly the capacity: wraps
    EXPECT_EQ(header->used, 100u);
    EXPECT_EQ(std::string(text, 100), std::string(99, 'y') + std::string(1, '\0'));
}

// ---- ring lifetime, on Storport's pool ----

class TraceLifetimeTest : public CrvAdapterTest {
  protected:
    // Counts the pool blocks still held under the driver's name; 0 at the end of a test means each
    // ring was freed.
    size_t OutstandingBlocks() { return host.pool().outstanding(crv::testing::kDriverName).size(); }
};

TEST_F(TraceLifetimeTest, AllocatedRingsHaveValidHeaders) {
    adapter()->PerPortTrace = 1;
    adapter()->TraceBufSiz = 250000;
    CrvStorAllocateTraceBuffers(adapter());
    CrvTraceBufferHeader* port = adapter()->TraceBuffer;
    CrvTraceBufferHeader* common = CrvSanityGetCommonTrace();
    ASSERT_NE(port, nullptr);
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(adapter()->CommonTraceBuffer, common);
    EXPECT_EQ(std::string(common->magic), "KTX000_TRACE_BUFFER");
    EXPECT_EQ(port->magic[0], 0);
    EXPECT_EQ(port->capacity, 250000u - 48);
    EXPECT_EQ(port->writePosition, CrvTraceText(port));
    EXPECT_EQ(common->capacity, 250000u - 48);
    // The block is larger than the ring by the 512 bytes of slack, which the capacity does not
    // include.
    EXPECT_EQ(host.pool().find(port)->size, 250000u + 512);

    // A later TraceBufSiz does not change a ring already allocated; used stays within it.
    adapter()->TraceBufSiz = 2000000;
    // 2000 records of more than 200 bytes come to over 400000 bytes, so both rings of 249952 bytes
    // wrap at least once.
    std::string line(200, 'l');
    for (int i = 0; i < 2000; i++)
        CrvDebugTraceAdapter(adapter(), "%s", line.c_str());
    EXPECT_EQ(port->capacity, 250000u - 48);
    EXPECT_LE(port->used, port->capacity);
    EXPECT_EQ(port->writePosition, CrvTraceText(port) + port->used);

    CrvStorReleaseTraceBuffers(adapter());
    EXPECT_EQ(adapter()->TraceBuffer, nullptr);
    EXPECT_EQ(adapter()->CommonTraceBuffer, nullptr);
    EXPECT_EQ(CrvSanityGetCommonTrace(), nullptr);
    EXPECT_EQ(OutstandingBlocks(), 0u);
}

TEST_F(TraceLifetimeTest, DetachWithoutTheLockLeavesTheRingAllocated) {
    adapter()->TraceBufSiz = 250000;
    CrvStorAllocateTraceBuffers(adapter());
    CrvTraceBufferHeader* common = adapter()->CommonTraceBuffer;
    CrvDriver.traceLock = 1;  // a writer that never finishes
    // The detach clears the driver-wide pointer first and then fails to get the lock, so the ring
    // is out of reach but still owned by the adapter.
    CrvStorReleaseTraceBuffers(adapter());
    EXPECT_EQ(CrvSanityGetCommonTrace(), nullptr);    // no new writer reaches it
    EXPECT_EQ(adapter()->CommonTraceBuffer, common);  // but it is not freed under the writer
    EXPECT_NE(host.pool().find(common), nullptr);
    CrvDriver.traceLock = 0;
    // The published pointer is already null and no longer matches the adapter's ring, so this call
    // takes the branch that only waits for the lock before freeing.
    CrvStorReleaseTraceBuffers(adapter());  // the next release frees it
    EXPECT_EQ(adapter()->CommonTraceBuffer, nullptr);
    EXPECT_EQ(OutstandingBlocks(), 0u);
}

TEST_F(TraceLifetimeTest, HandOverCopiesIntoLargerAndSmallerBuffersAndNothingIsFreedTwice) {
    adapter()->TraceBufSiz = 250000;
    CrvStorAllocateTraceBuffers(adapter());
    for (int i = 0; i < 10; i++)
        CrvDebugTraceAdapter(adapter(), "CrvTest: before %d\n", i);

    TraceRing larger(400000);
    // The hand-over must come before the install: it copies the old text and frees the driver's
    // ring, while the install only publishes the new one.
    ASSERT_TRUE(CrvSanityHandOverCommonTrace(adapter(), larger.header()));
    CrvSanityInstallCommonTrace(adapter(), larger.header());
    EXPECT_EQ(adapter()->CommonTraceBuffer, nullptr);  // the driver's ring is freed and forgotten
    EXPECT_EQ(OutstandingBlocks(), 0u);
    EXPECT_TRUE(larger.contains("CrvTest: before 9"));
    CrvDebugTraceAdapter(adapter(), "CrvTest: after\n");
    EXPECT_TRUE(larger.contains("CrvTest: after"));
    EXPECT_EQ(larger.header()->writePosition,
              CrvTraceText(larger.header()) + larger.header()->used);

    // A buffer smaller than the text written so far keeps the newest text.
    TraceRing smaller(300);
    ASSERT_TRUE(CrvSanityHandOverCommonTrace(adapter(), smaller.header()));
    CrvSanityInstallCommonTrace(adapter(), smaller.header());
    // The replaced buffer belongs to the caller and was not freed, so its header can still be
    // read. Exactly 20 characters are compared because the mark has no NUL.
    EXPECT_EQ(std::string(larger.header()->magic, 20), "KTX000_INVALID_TRACE");
    EXPECT_EQ(smaller.header()->used, 300u);
    // Searches the raw text area, since the copied tail may begin in the middle of a record.
    EXPECT_TRUE(std::string(CrvTraceText(smaller.header()), 300).find("CrvTest: after") !=
                std::string::npos);
    // The ring is exactly full after the copy, so this record wraps to offset 0.
    CrvDebugTraceAdapter(adapter(), "CrvTest: in the small one\n");
    EXPECT_TRUE(smaller.contains("CrvTest: in the small one"));
    EXPECT_LE(smaller.header()->used, smaller.header()->capacity);

    CrvStorReleaseTraceBuffers(adapter());  // stop: the caller's buffer is detached, not freed
    EXPECT_EQ(CrvSanityGetCommonTrace(), nullptr);
    EXPECT_EQ(OutstandingBlocks(), 0u);
}

TEST_F(TraceLifetimeTest, HandOverThroughAnotherAdapterClearsTheOwnersReference) {
    adapter()->TraceBufSiz = 250000;
    CrvStorAllocateTraceBuffers(adapter());
    CrvDeviceExtension* other = StartAdapter();
    ASSERT_NE(other, nullptr);
    TraceRing ring(100000);
    // The request comes through another adapter, yet the ring must be freed through the one that
    // allocated it and its reference cleared. A stale reference would make that adapter's release
    // free the block a second time.
    ASSERT_TRUE(CrvSanityHandOverCommonTrace(other, ring.header()));
    CrvSanityInstallCommonTrace(other, ring.header());
    EXPECT_EQ(adapter()->CommonTraceBuffer, nullptr);
    CrvStorReleaseTraceBuffers(adapter());  // owns nothing any more: frees nothing
    // Releasing the first adapter must not detach a buffer that the other one handed over.
    EXPECT_EQ(CrvSanityGetCommonTrace(), ring.header());
    CrvStorReleaseTraceBuffers(other);
    EXPECT_EQ(CrvSanityGetCommonTrace(), nullptr);
    EXPECT_EQ(OutstandingBlocks(), 0u);
}

TEST_F(TraceLifetimeTest, HandOverRefusesBufferThatCannotHoldOneRecord) {
    // One byte less than the 281 a full record needs with its NUL; the ring below has exactly
    // enough.
    TraceRing tiny(280);
    EXPECT_FALSE(CrvSanityHandOverCommonTrace(adapter(), tiny.header()));
    TraceRing enough(281);
    EXPECT_TRUE(CrvSanityHandOverCommonTrace(adapter(), enough.header()));
    EXPECT_EQ(enough.header()->used, 0u);  // no ring before: reset
}

TEST_F(TraceLifetimeTest, UnloadDetachesAHandedOverBuffer) {
    TraceRing ring(100000);
    ASSERT_TRUE(CrvSanityHandOverCommonTrace(adapter(), ring.header()));
    CrvSanityInstallCommonTrace(adapter(), ring.header());
    // Enters through the cleanup routine with no adapter release before it, so the detach has to
    // come from the unload path itself.
    CrvStorCleanupTracing(nullptr);
    EXPECT_EQ(CrvSanityGetCommonTrace(), nullptr);
}

}  // namespace
