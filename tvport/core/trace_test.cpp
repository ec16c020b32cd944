// Debug points: packed and text trace records, the ring's wrap and bounds, the inline ring's
// hand-over to an allocated ring, per-queue rings, markers, hand-out sizes, and the software-
// tracing line with its prefix and family tag.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using TraceTest = TvTest;

// Reads the inline ring back as one dword vector per record, so tests can check fields by index:
// marker at 0, flags at 1, sequence at 2, extension address at 3 and 4, and the payload from 5
// when no time stamp is present.
std::vector<std::vector<uint32_t>> InlineRecords(TvDeviceExtension* a) {
    return RingRecords(a->InlineTrace, a->InlineTraceData, TV_TRACE_INLINE_DWORDS);
}

// The format text is not stored in a packed record. Only the arguments follow the five header
// dwords, each in the size its conversion asks for, here 5 + 2 + 1 + 1 = 9 dwords.
TEST_F(TraceTest, PackedRecordStoresArgumentsByConversion) {
    BareRecord a;
    const char* text = "abc";
    void* pointer = reinterpret_cast<void*>(0x1122334455667788ULL);
    TvDebug(TV_DBG_ALWAYS, a.get(), "X: %p %s %x\n", pointer, text, 0x5A5Au);
    auto records = InlineRecords(a.get());
    ASSERT_EQ(records.size(), 1u);
    const uint64_t address = reinterpret_cast<uintptr_t>(a.get());
    const std::vector<uint32_t> expected = {
        0x4E525654, 0x80000000, 1, (uint32_t)(address >> 32), (uint32_t)address,
        0x11223344, 0x55667788,  // %p: high half, then low half
        0x00636261,              // %s: "abc" and its terminator in one dword
        0x5A5A,                  // %x
    };
    EXPECT_EQ(records[0], expected);
}

TEST_F(TraceTest, TimeStampsMakeSevenHeaderDwords) {
    BareRecord a;
    TvDriver.TimeStampLog = 1;
    // Moves the simulated clock on before the record is written. No clock step follows it, so the
    // stamp must equal the system time read afterwards exactly.
    host.run_for(5 * sim::kSecond);
    TvDebug(TV_DBG_ALWAYS, a.get(), "T %d\n", 9);
    auto records = InlineRecords(a.get());
    ASSERT_EQ(records.size(), 1u);
    // The two stamp dwords sit between the address and the payload, so the %d argument moves from
    // index 5 to index 7.
    ASSERT_EQ(records[0].size(), 8u);
    EXPECT_EQ(records[0][1], 0xC0000000u);
    const uint64_t stamp = (uint64_t(records[0][5]) << 32) | records[0][6];
    EXPECT_EQ(stamp, static_cast<uint64_t>(host.system_time()));
    EXPECT_EQ(records[0][7], 9u);
}

TEST_F(TraceTest, TextRecordsHoldAt255Characters) {
    BareRecord a;
    a->ExtraFlags |= TV_XF_TEXT_MODE;
    // 255 characters and the terminator make 256 bytes, or 64 payload dwords, the largest text
    // that is still recorded.
    std::string fits(255, 'f');
    std::string too_long(256, 'g');
    TvDebug(TV_DBG_ALWAYS, a.get(), fits.c_str());
    TvDebug(TV_DBG_ALWAYS, a.get(), too_long.c_str());
    auto records = InlineRecords(a.get());
    ASSERT_EQ(records.size(), 1u);  // the 256-character text writes no record
    EXPECT_EQ(records[0].size(), 5u + 64u);
    EXPECT_EQ(RecordText(records[0]), fits);
    EXPECT_EQ(TvDriver.Sequence, 2u);  // both debug points counted
}

TEST_F(TraceTest, NothingIsRecordedWithoutAnAdapterOrDuringADump) {
    BareRecord a;
    // Passes by returning: without an adapter there is no ring to look at.
    TvWriteTraceRecord(nullptr, "none\n", nullptr);
    a->FwDumpFlag = TV_FWD_IN_PROGRESS;
    TvDebug(TV_DBG_ALWAYS, a.get(), "dumping\n");
    EXPECT_EQ(a->InlineTrace.Next, 0u);
    // The dump check used TV_DBG_ALWAYS so that the dump flag alone could hold the record back.
    // With the flag cleared, only the level can stop the next one: TV_DBG_STARTUP is 2 and
    // DebugLevel is 1.
    a->FwDumpFlag = 0;
    TvDriver.DebugLevel = 1;
    TvDebug(TV_DBG_STARTUP, a.get(), "gated by the level\n");
    EXPECT_EQ(a->InlineTrace.Next, 0u);
}

// One dword of the ring stays unused, so that a full ring does not look like an empty one, where
// First equals Next. Appending a whole ring's worth brings Next round to 0 and pushes First to 1,
// which gives up the oldest dword.
TEST_F(TraceTest, AFullRingKeepsSizeMinusOneDwords) {
    BareRecord a;
    std::vector<ULONG> dwords(TV_TRACE_INLINE_DWORDS);
    for (ULONG i = 0; i < dwords.size(); ++i)
        dwords[i] = i;
    TvAppendTraceRing(a.get(), dwords.data(), (USHORT)dwords.size());
    EXPECT_EQ(a->InlineTrace.Next, 0u);
    EXPECT_EQ(a->InlineTrace.First, 1u);
    EXPECT_EQ(a->TraceBusy, 0);
}

TEST_F(TraceTest, PositionsOutsideTheRingNeverStoreOutsideIt) {
    BareRecord a;
    a->InlineTrace.Next = 5000;  // as a concurrent writer could leave them
    a->InlineTrace.First = 7000;
    const ULONG dword = 0xFEEDF00D;
    TvAppendTraceRing(a.get(), &dword, 1);
    // Both positions were brought back to 0 before the store, so the dword lands in slot 0 and
    // only Next moves on.
    EXPECT_EQ(a->InlineTraceData[0], dword);
    EXPECT_EQ(a->InlineTrace.Next, 1u);
    EXPECT_EQ(a->InlineTrace.First, 0u);
}

TEST_F(TraceTest, AWrappedInlineRingMovesToTheAllocatedRingInOrder) {
    BareRecord a;
    a->ExtraFlags |= TV_XF_TEXT_MODE;
    TvInitInlineTraceRing(a.get());
    // Each record takes 10 dwords, five of header and five for its 17 to 19 bytes of text, so 200
    // records write 2000 dwords into 1024 slots. Next ends at 2000 - 1024 = 976, with First just
    // ahead of it at 977.
    for (int i = 0; i < 200; ++i)
        TvDebug(TV_DBG_ALWAYS, a.get(), "record number %d\n", i);
    ASSERT_LT(a->InlineTrace.Next, a->InlineTrace.First);  // wrapped
    auto before = InlineRecords(a.get());

    const ULONG dwords = 4096;
    // The block is filled with ones so that a header field the install leaves unwritten cannot
    // pass as 0. The 64-bit elements give it eight-byte alignment, and the + 1 makes up for the
    // division rounding down.
    std::vector<uint64_t> block((dwords * 4 + TV_TRACE_BLOCK_EXTRA) / 8 + 1, 0xFFFFFFFFFFFFFFFFULL);
    TvInstallTraceRing(a.get(), block.data(), dwords);
    TvTraceBuffer* ring = a->TraceRing;
    ASSERT_EQ(static_cast<void*>(ring), static_cast<void*>(block.data()));
    EXPECT_EQ(ring->Marker, TV_TRACE_MARKER_RUNNING);
    EXPECT_EQ(ring->RingBytes, dwords * 4);
    EXPECT_EQ(ring->VersionFlags, TV_TRACE_VERSION | TV_TRACE_TEXT_MODE);
    // The install straightens the wrapped contents: the oldest dword goes to position 0 and the
    // 1023 dwords held end just below Next.
    EXPECT_EQ(ring->First, 0u);
    EXPECT_EQ(ring->Next, TV_TRACE_INLINE_DWORDS - 1);
    EXPECT_EQ(a->InlineTrace.Marker, TV_TRACE_MARKER_STOPPED);
    EXPECT_EQ(RingRecords(*ring, a->TraceRingData, dwords), before);
    EXPECT_EQ(RecordText(before.back()), "record number 199\n");

    TvDebug(TV_DBG_ALWAYS, a.get(), "after the hand-over\n");
    auto after = RingRecords(*ring, a->TraceRingData, dwords);
    EXPECT_EQ(RecordText(after.back()), "after the hand-over\n");
    EXPECT_EQ(a->TraceRingBytes, dwords * 4);
    EXPECT_EQ(a->TraceChunks, 0u);
}

// A ring smaller than one chunk has a chunk count of 0 and its whole size as the last chunk, as
// the 4096-byte inline ring shows.
TEST_F(TraceTest, HandOutChunksOfTheRingInUse) {
    BareRecord a;
    TvRecordTraceHandout(a.get());
    EXPECT_EQ(a->TraceRingBytes, 4096u);
    EXPECT_EQ(a->TraceChunks, 0u);
    EXPECT_EQ(a->TraceLastChunkBytes, 4096u);
    std::vector<uint64_t> block((32768 * 4 + TV_TRACE_BLOCK_EXTRA) / 8 + 1);
    // The install refreshes the hand-out values itself, so TvRecordTraceHandout is not called a
    // second time.
    TvInstallTraceRing(a.get(), block.data(), 32768);
    EXPECT_EQ(a->TraceChunkBytes, 0xF800u);
    EXPECT_EQ(a->TraceChunks, 3u);             // 131072 / 63488 + 1
    EXPECT_EQ(a->TraceLastChunkBytes, 4096u);  // 131072 mod 63488
}

// Gives a bare adapter record two queue descriptors, each with a trace ring of its own. The
// adapter only points into queues_, so the vector must not be resized while a test runs.
class QueueTraceTest : public TvTest {
  protected:
    QueueTraceTest() : queues_(2) {
        a->QueueDescriptors = queues_.data();
        a->NumQueueDescriptors = 2;
        a->NumRqs = 2;
        for (ULONG q = 0; q < 2; ++q) {
            queues_[q].QueueNumber = q;
            TvWriteTraceHeader(&queues_[q].TraceHeader, 4096,
                               TV_TRACE_VERSION | TV_TRACE_TEXT_MODE | (q << 20), FALSE);
        }
    }
    BareRecord a;
    std::vector<TvQueueDescriptor> queues_;
};

TEST_F(QueueTraceTest, BioOnlyRecordsGoToTheQueuesOwnRing) {
    a->ExtraFlags4 |= TV_XF4_BIO_ONLY;
    // A preset value shows who counts: the per-queue record carries 41 and leaves it alone, and
    // the next record in the adapter's ring raises it to 42.
    TvDriver.Sequence = 41;
    TvDebugQueue(TV_DBG_ALWAYS, a.get(), &queues_[1], "q1 %d\n", 7);
    auto own = RingRecords(queues_[1].TraceHeader, queues_[1].TraceData, TV_QD_TRACE_DWORDS);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0][1], 0xA0000001u);        // adapter address, per-queue, queue 1
    EXPECT_EQ(own[0][2], 41u);                // the sequence is not incremented
    EXPECT_EQ(RecordText(own[0]), "q1 7\n");  // always text, even in packed mode
    EXPECT_TRUE(InlineRecords(a.get()).empty());

    TvDebugQueue(TV_DBG_ALWAYS, a.get(), &queues_[0], "q0\n");  // queue 0: the adapter's ring
    auto shared = InlineRecords(a.get());
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0][1], 0x80000000u);
    EXPECT_EQ(shared[0][2], 42u);

    // Queue 0's own ring is stamped as well, although its records go to the adapter's ring.
    TvStampQueueTraceMarkers(a.get(), FALSE);
    EXPECT_EQ(queues_[0].TraceHeader.Marker, TV_TRACE_MARKER_STOPPED);
    EXPECT_EQ(queues_[1].TraceHeader.Marker, TV_TRACE_MARKER_STOPPED);
}

TEST_F(QueueTraceTest, WithoutBioOnlyEveryQueueSharesTheAdaptersRing) {
    TvDebugQueue(TV_DBG_ALWAYS, a.get(), &queues_[1], "q1\n");
    EXPECT_EQ(InlineRecords(a.get()).size(), 1u);
    EXPECT_EQ(queues_[1].TraceHeader.Next, 0u);
    TvStampQueueTraceMarkers(a.get(), FALSE);  // per-queue rings are not in use: untouched
    EXPECT_EQ(queues_[1].TraceHeader.Marker, TV_TRACE_MARKER_RUNNING);
}

// The cases pile up the flags of earlier families, so the newest family has to be tested first: an
// adapter with both the 25xx and 26xx bits must give "26".
TEST_F(TraceTest, FamilyTagsFirstMatchWins) {
    struct Case {
        ULONG extended;
        USHORT extra4;
        ULONG extra5;
        const char* tag;
    } cases[] = {
        {0, 0, 0, "24"},
        {TV_EF_FAMILY_25XX, 0, 0, "25"},
        {TV_EF_FAMILY_25XX | TV_EF_FAMILY_26XX, 0, 0, "26"},
        {TV_EF_FAMILY_25XX | TV_EF_FAMILY_26XX, TV_XF4_CLASS_27XX, 0, "27"},
        {TV_EF_FAMILY_25XX | TV_EF_FAMILY_26XX, TV_XF4_CLASS_27XX, TV_XF5_FLASH_WINDOW, "28"},
    };
    for (const Case& c : cases) {
        BareRecord a;
        a->ExtendedFlags = c.extended;
        a->ExtraFlags4 = c.extra4;
        a->ExtraFlags5 = c.extra5;
        EXPECT_STREQ(TvFamilyTag(a.get()), c.tag);
    }
}

TEST_F(TraceTest, TheLineCarriesPrefixAddressAndACutMessage) {
    auto model = AddAdapter(0x2532);
    sim::storport::Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    ShareTracing();
    // Drops whatever starting the adapter has written, so that the count of three below covers
    // these debug points only.
    host.debug().clear();
    TvDeviceExtension* a = Ext(adapter);
    AsDriver(sim::kPassiveLevel, [&] {
        TvDebug(TV_DBG_ALWAYS, a, "TvUnit: value %x\n", 0xABCu);
        TvDebug(TV_DBG_ALWAYS, nullptr, "TvUnit: no adapter\n");
        std::string message = "TvUnit: " + std::string(300, 'm');
        TvDebug(TV_DBG_ALWAYS, a, message.c_str());
    });
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "Tv25:%016llX ",
                  (unsigned long long)reinterpret_cast<uintptr_t>(a));
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(prefix) + "TvUnit: value abc");
    EXPECT_EQ(lines[1], "TvUnit: no adapter");
    // The limit covers the whole line, prefix included: 22 characters of prefix leave 232 for the
    // 308-character message.
    EXPECT_EQ(lines[2].size(), 254u);  // 255 bytes with the terminator
    EXPECT_EQ(lines[2].substr(0, 22), prefix);
}

}  // namespace
}  // namespace tv::testing
