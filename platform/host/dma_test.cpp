// The DMA address space: byte-exact reach of what was handed out, shared pages, nesting,
// discontiguous runs, translation and device transfers.
#include "dma.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "host.h"
#include "testing.h"

namespace sim {
namespace {

using sim::testing::HostTest;

// Page-aligned host memory, so that tests control where buffers fall within pages.
struct Pages {
    // The byte count is a multiple of kPageSize, as std::aligned_alloc requires of a size for that
    // alignment: 8 pages give 32,768 bytes.
    explicit Pages(size_t count)
        : size(count * kPageSize),
          base(static_cast<uint8_t*>(std::aligned_alloc(kPageSize, size))) {
        // Zero is the "untouched" value that tests look for after a refused device write, so the
        // memory must not start with leftover heap contents.
        std::memset(base, 0, size);
    }
    ~Pages() { std::free(base); }
    // Declared before base because members are initialised in declaration order and base is
    // allocated from this value; swapped, aligned_alloc would read an uninitialised size.
    size_t size;
    uint8_t* base;
};

// GoogleTest builds a new fixture object for every test, so a test starts with zeroed pages that
// no earlier test has mapped, and may leave its own mappings in place when it ends.
class DmaTest : public HostTest {
  protected:
    DmaSpace& dma = host.dma();
    Pages pages{8};
    // When va is not mapped this records a test failure but returns 0 and lets the test go on, so
    // a later mismatch against address 0 usually means that the translation failed. The run length
    // is asked for and dropped.
    uint64_t physical_of(const void* va) {
        uint64_t pa = 0;
        uint32_t run = 0;
        EXPECT_TRUE(dma.translate(va, &pa, &run));
        return pa;
    }
};

TEST_F(DmaTest, PhysicalAddressesLieAbove4GiBAndKeepThePageOffset) {
    dma.map(pages.base + 100, 50, "SRB data");
    uint64_t pa = physical_of(pages.base + 100);
    EXPECT_GE(pa, 0x100000000ull);
    EXPECT_EQ(pa % kPageSize, 100u);
    // Byte 149 of the page is the buffer's last one (100 + 50 - 1), so the whole buffer translates
    // linearly from its start.
    EXPECT_EQ(physical_of(pages.base + 149), pa + 49);
}

TEST_F(DmaTest, OnlyTheBytesHandedOutAreReachableNotTheRestOfTheirPage) {
    uint8_t* buffer = pages.base + 50;
    dma.map(buffer, 100, "SRB data");
    uint64_t pa = physical_of(buffer);
    uint8_t data[100];
    std::memset(data, 0x5A, sizeof data);
    EXPECT_TRUE(dma.write(pa, data, 100));
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(buffer[99], 0x5A);
    EXPECT_FALSE(dma.is_mapped(buffer - 1, 1));
    EXPECT_FALSE(dma.is_mapped(buffer + 100, 1));
    // Both results may be null when just the verdict matters.
    EXPECT_FALSE(dma.translate(buffer + 100, nullptr, nullptr));

    struct Case {
        uint64_t physical;
        size_t length;
        const char* reaches;
    };
    char before[32], after[32], start[32];
    std::snprintf(start, sizeof start, "0x%llx", static_cast<unsigned long long>(pa));
    std::snprintf(before, sizeof before, "0x%llx", static_cast<unsigned long long>(pa - 1));
    std::snprintf(after, sizeof after, "0x%llx", static_cast<unsigned long long>(pa + 100));
    // The cases overlap the buffer on purpose: two of them have one good byte and one bad, the
    // third has 100 good and one bad, so a transfer that copied the good part first would show up.
    // The address expected after "reaches" is the first byte outside the mapping: for pa + 99 with
    // length 2 that is pa + 100, not the start of the access.
    const Case cases[] = {
        {pa - 1, 2, before},  // one byte before the buffer
        {pa + 99, 2, after},  // one byte past its end, still inside the page
        {pa, 101, after},
    };
    for (const Case& c : cases) {
        ExpectViolation("DMA outside handed-out memory");
        // The permitted write above, which filled the buffer with 0x5A, must be wiped before the
        // check that a refused write leaves zeros.
        std::memset(buffer, 0, 100);
        // Taken before the access so that the check below proves exactly one new violation, which
        // makes back() the message of this case and not of an earlier one.
        size_t violations = host.violations().size();
        EXPECT_FALSE(dma.write(c.physical, data, c.length));
        EXPECT_EQ(buffer[0], 0) << "nothing is transferred";
        ASSERT_EQ(host.violations().size(), violations + 1);
        const std::string& message = host.violations().back().message;
        EXPECT_NE(message.find(std::to_string(c.length) + " bytes"), std::string::npos) << message;
        EXPECT_NE(message.find(std::string("reaches ") + c.reaches), std::string::npos) << message;
        EXPECT_NE(message.find(std::string("'SRB data' at ") + start), std::string::npos)
            << message;
        EXPECT_NE(message.find("(100 bytes"), std::string::npos) << message;
    }
}

TEST_F(DmaTest, ViolationNamesTheDriverThatHandedOutTheNearestBuffer) {
    {
        // The scope closes before the faulty read, so the driver name in the message has to come
        // from the mapping, which recorded it when the buffer was handed out, and not from
        // whichever driver is current at the time of the access.
        DriverScope scope(host, "tvport");
        dma.map(pages.base, 64, "uncached extension");
    }
    ExpectViolation("tvport: DMA read: DMA outside handed-out memory");
    uint8_t sink[8];
    // The buffer holds bytes 0 to 63, so offset 64 is the first byte past it and still in the same
    // page.
    EXPECT_FALSE(dma.read(physical_of(pages.base) + 64, sink, 8));
}

TEST_F(DmaTest, BuffersInOnePageShareItsPhysicalPageUntilTheLastIsUnmapped) {
    uint8_t* a = pages.base + 16;
    uint8_t* b = pages.base + 2048;
    dma.map(a, 32, "a");
    dma.map(b, 64, "b");
    uint64_t pa = physical_of(a);
    uint64_t pb = physical_of(b);
    EXPECT_EQ(pa / kPageSize, pb / kPageSize);
    // Sharing the physical page keeps the distance between the buffers: 2048 - 16 = 2032 bytes,
    // the same as between their virtual addresses.
    EXPECT_EQ(pb - pa, 2048u - 16u);
    // The total counts handed-out bytes, 32 + 64, not the 4096 of the page they share.
    EXPECT_EQ(dma.mapped_bytes(), 96u);
    dma.unmap(a, 32);
    EXPECT_FALSE(dma.is_mapped(a, 1));
    // The page still holds b's range, so removing a must neither free the page nor move b to
    // another physical address.
    EXPECT_EQ(physical_of(b), pb);
    dma.unmap(b, 64);
    EXPECT_FALSE(dma.translate(b, nullptr, nullptr));
    EXPECT_EQ(dma.host_pointer(pb, 1), nullptr);
    EXPECT_EQ(dma.mapped_bytes(), 0u);
}

// Unmapping one of several buffers in a page, first, middle or last, leaves the others
// reachable under their own names, and only the one unmapped stops being reachable.
TEST_F(DmaTest, UnmappingOneOfThreeBuffersInAPageKeepsTheOthersAndTheirNames) {
    struct Buffer {
        size_t offset;
        size_t length;
        const char* owner;
    };
    const Buffer buffers[] = {{0, 64, "first"}, {1024, 128, "second"}, {3072, 256, "third"}};
    for (size_t gone = 0; gone < 3; ++gone) {
        for (const Buffer& b : buffers)
            dma.map(pages.base + b.offset, b.length, b.owner);
        // Rounds down to the start of the physical page. It is computed before the unmap because
        // in the first pass the buffer at offset 0 is the one that goes, and translating
        // pages.base would then fail.
        uint64_t page = physical_of(pages.base) / kPageSize * kPageSize;
        dma.unmap(pages.base + buffers[gone].offset, buffers[gone].length);
        for (size_t i = 0; i < 3; ++i) {
            const Buffer& b = buffers[i];
            EXPECT_EQ(dma.is_mapped(pages.base + b.offset, b.length), i != gone) << b.owner;
            if (i == gone)
                continue;
            // One byte past the buffer: the violation names this buffer as the nearest.
            ExpectViolation("DMA outside handed-out memory");
            uint8_t byte = 0;
            // The bytes read are at page offsets 64, 1152 and 3328, each directly behind its
            // buffer and in a gap that no other buffer covers, so the nearest mapping is
            // unambiguous.
            EXPECT_FALSE(dma.read(page + b.offset + b.length, &byte, 1));
            const std::string& message = host.violations().back().message;
            EXPECT_NE(message.find(std::string("nearest mapping: '") + b.owner + "'"),
                      std::string::npos)
                << message;
        }
        // The two remaining buffers go too, so that the next pass maps all three into an empty
        // page; a leftover range would nest with the new one and stay reachable after its unmap.
        for (size_t i = 0; i < 3; ++i) {
            if (i != gone)
                dma.unmap(pages.base + buffers[i].offset, buffers[i].length);
        }
        EXPECT_EQ(dma.mapped_bytes(), 0u);
    }
}

// A page whose last buffer is unmapped is out of every device's reach at once, and its physical
// page goes to the next buffer placed there, page by page or as part of a contiguous run.
TEST_F(DmaTest, AnUnmappedPageIsUnreachableAndItsPhysicalPageIsHandedOutAgain) {
    uint8_t* first = pages.base;
    uint8_t* second = pages.base + 2 * kPageSize;
    ASSERT_TRUE(dma.map(first, kPageSize, "SRB data buffer"));
    uint64_t pa = physical_of(first);
    dma.unmap(first, kPageSize);
    ExpectViolation("DMA outside handed-out memory");
    // Not zero, so that a write that slipped through would change first[0], which is still 0 from
    // the allocation.
    uint8_t byte = 1;
    EXPECT_FALSE(dma.write(pa, &byte, 1));
    EXPECT_EQ(first[0], 0);
    // Moves the placement back to the freed page. That page is idle, kept for the virtual page of
    // first, and has to be given up when second needs the physical address.
    dma.place_next(pa);
    ASSERT_TRUE(dma.map(second, kPageSize, "SRB data buffer"));
    EXPECT_EQ(physical_of(second), pa);
    dma.unmap(second, kPageSize);
    dma.place_next(pa);
    // The same page now has to start a contiguous run for two virtual pages, so the idle entry
    // left by second must not block it or break the run.
    ASSERT_TRUE(dma.map(first, 2 * kPageSize, "uncached extension", true));
    EXPECT_EQ(physical_of(first), pa);
    EXPECT_EQ(physical_of(first + kPageSize), pa + kPageSize);
}

TEST_F(DmaTest, MappingsNestAndEachNeedsItsOwnUnmap) {
    dma.map(pages.base, 512, "first");
    dma.map(pages.base, 512, "second");
    // Both mappings cover the same 512 bytes; this takes away one of the two ranges, and the other
    // keeps every byte reachable.
    dma.unmap(pages.base, 512);
    EXPECT_TRUE(dma.is_mapped(pages.base, 512));
    dma.unmap(pages.base, 512);
    EXPECT_FALSE(dma.is_mapped(pages.base, 1));
}

TEST_F(DmaTest, UnmapOfARangeThatWasNotMappedIsAViolationAndChangesNothing) {
    dma.map(pages.base, 512, "buffer");
    ExpectViolation("DMA unmap: unmap of memory that was not mapped");
    // The 256 bytes are mapped, but as part of a range of 512. An unmap has to name the same start
    // and length as a map, so it cannot trim a buffer.
    dma.unmap(pages.base, 256);
    EXPECT_TRUE(dma.is_mapped(pages.base, 512));
}

TEST_F(DmaTest, ConsecutivePagesAreOneRunUnlessDiscontiguous) {
    struct Case {
        bool discontiguous;
        bool contiguous_request;
        size_t segments;
    };
    // By default neighbouring pages merge into one segment; discontiguous mode gives one segment
    // per page touched; a contiguous request overrides the mode and gets one again.
    const Case cases[] = {{false, false, 1}, {true, false, 3}, {true, true, 1}};
    for (const Case& c : cases) {
        // This also drops idle pages. Without that, the buffer of the previous pass, mapped again
        // at the same address, would get back its old physical pages and their layout instead of
        // that of the new mode.
        dma.set_discontiguous(c.discontiguous);
        uint8_t* buffer = pages.base + 4000;  // three pages: 96 bytes, a full page, the rest
        size_t length = 96 + kPageSize + 100;
        ASSERT_TRUE(dma.map(buffer, length, "SRB data", c.contiguous_request));
        std::vector<DmaSegment> segments = dma.segments(buffer, length);
        ASSERT_EQ(segments.size(), c.segments) << c.discontiguous << c.contiguous_request;
        size_t total = 0;
        for (const DmaSegment& s : segments)
            total += s.length;
        EXPECT_EQ(total, length);
        if (c.segments == 3) {
            EXPECT_EQ(segments[0].length, 96u);
            EXPECT_EQ(segments[1].length, kPageSize);
            EXPECT_NE(segments[0].physical + 96, segments[1].physical);  // a gap
            uint32_t run = 0;
            dma.translate(buffer, nullptr, &run);
            EXPECT_EQ(run, 96u);
        }
        // The limit of 10 is below the shortest run here, 96 bytes, so the capped result is 10 in
        // all three cases.
        uint32_t capped = 0;
        dma.translate(buffer, nullptr, &capped, 10);
        EXPECT_EQ(capped, 10u);
        dma.unmap(buffer, length);
    }
}

TEST_F(DmaTest, ContiguousRequestFailsWhenASharedPageBreaksTheRun) {
    dma.set_discontiguous(true);
    dma.map(pages.base + 10, 10, "neighbour");              // pages 0 and 1 get physical pages
    dma.map(pages.base + kPageSize + 10, 10, "neighbour");  // with a gap between them
    // A page in use keeps its physical page, so these two cannot be moved together and the request
    // has to fail as a whole.
    EXPECT_FALSE(dma.map(pages.base, 2 * kPageSize, "contiguous", true));
    // Byte 0 belongs to the refused mapping alone, the neighbour starting at byte 10, so this
    // shows that nothing of the failed attempt stayed behind.
    EXPECT_FALSE(dma.is_mapped(pages.base, 1));
    EXPECT_TRUE(dma.is_mapped(pages.base + 10, 10));
}

TEST_F(DmaTest, TransfersAcrossDiscontiguousPagesLandAtTheRightAddresses) {
    dma.set_discontiguous(true);
    // Starts 8 bytes before a page line, so the 16 bytes split into two segments of 8.
    uint8_t* buffer = pages.base + kPageSize - 8;
    dma.map(buffer, 16, "SRB data");
    std::vector<DmaSegment> segments = dma.segments(buffer, 16);
    ASSERT_EQ(segments.size(), 2u);
    const uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t second[8] = {9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_TRUE(dma.write(segments[0].physical, first, 8));
    EXPECT_TRUE(dma.write(segments[1].physical, second, 8));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(buffer[i], i + 1);
    uint8_t back[8];
    EXPECT_TRUE(dma.read(segments[1].physical, back, 8));
    EXPECT_EQ(std::memcmp(back, second, 8), 0);
    ExpectViolation("DMA outside handed-out memory");
    EXPECT_FALSE(dma.read(segments[0].physical, back, 9));           // runs into the gap
    EXPECT_EQ(dma.host_pointer(segments[0].physical, 16), nullptr);  // not one physical run
    EXPECT_EQ(dma.host_pointer(segments[1].physical, 8), buffer + 8);
}

TEST_F(DmaTest, SegmentsOfABufferWithAnUnmappedByteAreEmpty) {
    dma.map(pages.base, 100, "a");
    // One byte too many empties the whole result; the 100 mapped bytes are not returned as a
    // partial list.
    EXPECT_TRUE(dma.segments(pages.base, 101).empty());
    EXPECT_EQ(dma.segments(pages.base, 100).size(), 1u);
}

// ---- placement and limits -------------------------------------------------------------------

TEST_F(DmaTest, PlacedPagesGoBelow4GiBAndABufferMayCrossTheLine) {
    dma.place_next(0x80000000);
    dma.map(pages.base, 100, "SRB extension");
    EXPECT_EQ(physical_of(pages.base), 0x80000000u);
    dma.place_next(0xFFFFF000);
    dma.map(pages.base + kPageSize, 2 * kPageSize, "SRB data buffer");
    std::vector<DmaSegment> s = dma.segments(pages.base + kPageSize, 2 * kPageSize);
    ASSERT_EQ(s.size(), 1u);  // one physical run from 0xFFFFF000 to 0x100000FFF
    EXPECT_EQ(s[0].physical, 0xFFFFF000u);
    EXPECT_EQ(s[0].length, 2 * kPageSize);
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The address is 8 bytes below 4 GiB, so 8 bytes land at the end of the buffer's first page
    // and 8 at the start of its second, which begins at pages.base + 2 * kPageSize.
    EXPECT_TRUE(dma.write(0xFFFFFFF8, data, sizeof data));  // a device write across 4 GiB
    EXPECT_EQ(std::memcmp(pages.base + 2 * kPageSize - 8, data, sizeof data), 0);
}

TEST_F(DmaTest, PlacementSkipsPagesInUseAndNeverGoesBelowTheFirstMegabyte) {
    dma.place_next(0x40000000);
    dma.map(pages.base, kPageSize, "first");
    // The same placement again: 0x40000000 is taken by the first buffer, so the search moves up
    // one page.
    dma.place_next(0x40000000);
    dma.map(pages.base + kPageSize, kPageSize, "second");
    EXPECT_EQ(physical_of(pages.base + kPageSize), 0x40001000u);
    // An address below kLowestPhysicalAddress is raised to it.
    dma.place_next(0);
    dma.map(pages.base + 2 * kPageSize, kPageSize, "third");
    EXPECT_EQ(physical_of(pages.base + 2 * kPageSize), kLowestPhysicalAddress);
}

TEST_F(DmaTest, ContiguousRunsStayWithinTheirLimits) {
    constexpr uint64_t k4G = 0x100000000ull;
    // The run is three pages, 0x3000 bytes. Placed at 0x10E000 it would end at 0x111000 and cross
    // 0x110000, so a 64-KiB boundary pushes its start there. The range 0x200000 to 0x201FFF holds
    // two pages, and a boundary of 0x2000 leaves room for two between multiples, so both are
    // refused. When nothing fits from the placement upward, the search restarts at the lowest page
    // allowed, which is how a run placed above 4 GiB ends up at kLowestPhysicalAddress.
    struct Case {
        const char* what;
        uint64_t place;  // the placement before the mapping
        DmaLimits limits;
        bool fits;
        uint64_t physical;  // where the three pages land
    } cases[] = {
        {"no limits: at the placement, across 4 GiB", k4G - kPageSize, {}, true, k4G - kPageSize},
        {"a 4-GiB boundary moves the run past the line",
         k4G - kPageSize,
         {0, UINT64_MAX, k4G},
         true,
         k4G},
        {"below 4 GiB when placed above it",
         k4G + 0x100000,
         {0, k4G - 1, 0},
         true,
         kLowestPhysicalAddress},
        {"at or above the lowest address",
         0x200000,
         {0x300000000, UINT64_MAX, 0},
         true,
         0x300000000},
        {"a 64-KiB boundary moves the run to the next multiple",
         0x10E000,
         {0, UINT64_MAX, 0x10000},
         true,
         0x110000},
        {"no room between lowest and highest", 0x200000, {0x200000, 0x201FFF, 0}, false, 0},
        {"a boundary smaller than the run", 0x200000, {0, UINT64_MAX, 0x2000}, false, 0},
    };
    for (const Case& c : cases) {
        Pages run(3);
        dma.place_next(c.place);
        EXPECT_EQ(dma.map_within(run.base, 3 * kPageSize, "contiguous memory", c.limits), c.fits)
            << c.what;
        // A refused request has mapped nothing, so skipping the unmap below is correct, and the
        // physical address in the case is not looked at.
        if (!c.fits) {
            EXPECT_FALSE(dma.is_mapped(run.base, 1)) << c.what;
            continue;
        }
        uint64_t pa = 0;
        uint32_t length = 0;
        ASSERT_TRUE(dma.translate(run.base, &pa, &length)) << c.what;
        EXPECT_EQ(pa, c.physical) << c.what;
        EXPECT_EQ(length, 3 * kPageSize) << c.what;
        // Must come before run goes out of scope and frees the memory behind the mapping; it also
        // frees the physical pages for later cases.
        dma.unmap(run.base, 3 * kPageSize);
    }
}

TEST_F(DmaTest, ARunAlreadyMappedOutsideTheLimitsIsRefused) {
    dma.map(pages.base, 100, "SRB extension");  // above 4 GiB
    // The range begins in the page that already holds the SRB extension, so its first physical
    // page is fixed above 4 GiB, while the limits end at the last byte below it. With default
    // limits the same range is accepted and continues from that page.
    EXPECT_FALSE(
        dma.map_within(pages.base + 200, 2 * kPageSize, "contiguous memory", {0, 0xFFFFFFFF, 0}));
    EXPECT_TRUE(dma.map_within(pages.base + 200, 2 * kPageSize, "contiguous memory", {}));
}

// Which bytes of a watched buffer devices wrote: 8,000 bytes from offset 1,000 of a page, so
// that the buffer spans three pages (page lines at buffer offsets 3,096 and 7,192).
struct WatchCase {
    const char* what;
    std::vector<ByteRun> writes;     // offset, length within the buffer
    std::vector<ByteRun> unwritten;  // what the DMA space reports
};

TEST_F(DmaTest, AWatchedBufferReportsTheBytesNoDeviceWrote) {
    // Writes are recorded per page, but the report is per buffer: the hole from 3000 to 3200 spans
    // the page line at 3096 and still comes back as one run. Overlapping and touching writes merge
    // in whatever order they arrive: 10 to 60, 40 to 90 and 0 to 10 leave a single run from 90,
    // 7,910 bytes long.
    const WatchCase cases[] = {
        {"nothing written", {}, {{0, 8000}}},
        {"written whole in one transfer", {{0, 8000}}, {}},
        {"written whole page by page", {{0, 3096}, {3096, 4096}, {7192, 808}}, {}},
        {"two holes", {{0, 100}, {200, 100}}, {{100, 100}, {300, 7700}}},
        {"a write across a page line", {{3000, 200}}, {{0, 3000}, {3200, 4800}}},
        {"overlapping writes", {{10, 50}, {40, 50}, {0, 10}}, {{90, 7910}}},
        {"a hole across a page line", {{0, 3000}, {3200, 4800}}, {{3000, 200}}},
        {"the last byte only", {{7999, 1}}, {{0, 7999}}},
    };
    uint8_t* buffer = pages.base + 1000;
    std::vector<uint8_t> bytes(8000, 0xA5);
    for (const WatchCase& c : cases) {
        ASSERT_TRUE(dma.map(buffer, 8000, "SRB data buffer")) << c.what;
        // Has to follow the map, since a watch needs a mapped range. Every pass uses the same
        // buffer, so it also makes each case start with no byte counted as written.
        dma.watch_writes(buffer, 8000);
        for (const ByteRun& w : c.writes)
            ASSERT_TRUE(dma.write(physical_of(buffer + w.offset), bytes.data(), w.length))
                << c.what;
        std::vector<ByteRun> runs = dma.unwritten_runs(buffer, 8000);
        // Fatal on a mismatch, because the loop below indexes c.unwritten by the size of runs.
        ASSERT_EQ(runs.size(), c.unwritten.size()) << c.what;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].offset, c.unwritten[i].offset) << c.what << ", run " << i;
            EXPECT_EQ(runs[i].length, c.unwritten[i].length) << c.what << ", run " << i;
        }
        dma.unmap(buffer, 8000);
    }
}

TEST_F(DmaTest, AWatchCountsOnlyItsOwnBytesSinceItBeganWhileMapped) {
    // ByteRun has no equality operator, so the runs are turned into pairs, which the test macros
    // can compare and print.
    auto unwritten = [&](const uint8_t* va, size_t length) {
        std::vector<std::pair<size_t, size_t>> out;
        for (const ByteRun& r : dma.unwritten_runs(va, length))
            out.emplace_back(r.offset, r.length);
        return out;
    };
    using Runs = std::vector<std::pair<size_t, size_t>>;
    uint8_t* buffer = pages.base + 1000;
    std::vector<uint8_t> bytes(8000, 0x3C);
    ASSERT_TRUE(dma.map(pages.base, 1000, "SRB extension"));  // shares the buffer's first page
    ASSERT_TRUE(dma.map(buffer, 8000, "SRB data buffer"));
    ASSERT_TRUE(dma.write(physical_of(buffer), bytes.data(), 8000));  // before the watch
    dma.watch_writes(buffer, 8000);
    EXPECT_EQ(unwritten(buffer, 8000), (Runs{{0, 8000}}));
    // The neighbour's bytes lie in a watched page, so this write falls next to the buffer's own
    // range and must not leak into its report.
    ASSERT_TRUE(dma.write(physical_of(pages.base), bytes.data(), 1000));  // the neighbour
    EXPECT_EQ(unwritten(buffer, 8000), (Runs{{0, 8000}}));
    ASSERT_TRUE(dma.write(physical_of(buffer), bytes.data(), 8000));
    EXPECT_EQ(unwritten(buffer, 8000), Runs{});
    // Resets the record for buffer offsets 4000 to 4099 alone; the rest of the buffer still counts
    // as written.
    dma.watch_writes(buffer + 4000, 100);  // watched afresh: those bytes are forgotten
    EXPECT_EQ(unwritten(buffer, 8000), (Runs{{4000, 100}}));
    dma.unmap(buffer, 8000);  // the first page stays, mapped for the neighbour
    // The surviving first page must not make its part of the buffer look written: with the range
    // no longer mapped, the whole of it is reported.
    EXPECT_EQ(unwritten(buffer, 8000), (Runs{{0, 8000}}));
}

}  // namespace
}  // namespace sim
