// Pool accounting: fill pattern and alignment, the checks on free, and the leak report.
#include "pool.h"

#include <cstring>

#include "host.h"
#include "testing.h"

namespace sim {
namespace {

using sim::testing::HostTest;

// The tests drive the host's PoolTracker as a driver would, allocating, damaging and freeing
// blocks, then compare the violations it reports. A test names a fragment of the expected message
// with ExpectViolation before the call that raises it, and reads host.violations() where the
// wording or the count matters. Blocks go back before a test ends, because the end of a test
// reports what is still held; the last test relies on that. Tag packs four characters low byte
// first, so "TvDx" becomes 0x78447654, and its array parameter rejects literals of another length
// at compile time.
constexpr uint32_t Tag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

class PoolTest : public HostTest {
  protected:
    // The tracker belongs to the fixture's host, so what it reports shows up in host.violations().
    PoolTracker& pool = host.pool();
};

// The alignment of 4096 is far above the default of 16, so the address check cannot pass merely
// because of the default.
TEST_F(PoolTest, NewBlocksAreFilledAlignedAndTracked) {
    auto* p =
        static_cast<uint8_t*>(pool.allocate(100, Tag("TvDx"), PoolKind::NonPaged, "tvport", 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    // The loop stops at the size asked for: from byte 100 on the block holds guard bytes with a
    // different fill.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], kPoolAllocFill);
    const PoolBlock* block = pool.find(p);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 100u);
    EXPECT_EQ(block->driver, "tvport");
    // Both zero-size blocks are held at once, so distinct addresses show that each has a byte of
    // its own.
    void* empty1 = pool.allocate(0, Tag("TvDx"), PoolKind::Paged, "tvport");
    void* empty2 = pool.allocate(0, Tag("TvDx"), PoolKind::Paged, "tvport");
    EXPECT_NE(empty1, empty2);
    EXPECT_TRUE(pool.free("StorPortFreePool", p, Tag("TvDx"), PoolKind::NonPaged));
    EXPECT_TRUE(pool.free("ExFreePoolWithTag", empty1, 0, PoolKind::Paged));  // tag 0: not checked
    EXPECT_TRUE(pool.free("ExFreePoolWithTag", empty2, 0, PoolKind::Paged));
    EXPECT_EQ(pool.find(p), nullptr);
    EXPECT_EQ(PoolTracker::tag_text(Tag("TvDx")), "TvDx");
    // The low byte comes first: 0x43, 0x42 and 0x41 give "CBA", and the zero byte on top is shown
    // as a dot.
    EXPECT_EQ(PoolTracker::tag_text(0x00414243), "CBA.");
}

TEST_F(PoolTest, FreeOfAnUnknownPointerOrTwiceIsAViolation) {
    void* p = pool.allocate(64, Tag("TvIo"), PoolKind::NonPaged, "tvport");
    ASSERT_TRUE(pool.free("StorPortFreePool", p, Tag("TvIo"), PoolKind::NonPaged));
    // The first free was correct, so this message belongs to the second one. It includes the
    // routine's name, which comes from the `call` argument.
    ExpectViolation("StorPortFreePool: free of memory that was not allocated");
    EXPECT_FALSE(pool.free("StorPortFreePool", p, Tag("TvIo"), PoolKind::NonPaged));
    int local = 0;
    ExpectViolation("free of memory that was not allocated");
    // A stack address was never in the pool. Tag 0 switches the tag check off, leaving the address
    // as the one thing to object to.
    EXPECT_FALSE(pool.free("StorPortFreePool", &local, 0, PoolKind::NonPaged));
}

TEST_F(PoolTest, FreeOfAPointerIntoABlockNamesTheBlock) {
    auto* p = static_cast<uint8_t*>(pool.allocate(64, Tag("TvIo"), PoolKind::NonPaged, "tvport"));
    // The offset is p + 16 minus the block's start, and the size is the 64 bytes asked for,
    // without the guard bytes.
    ExpectViolation("points 16 bytes into block 'TvIo' of 64 bytes");
    EXPECT_FALSE(pool.free("StorPortFreePool", p + 16, 0, PoolKind::NonPaged));
    EXPECT_NE(pool.find(p), nullptr);  // the block is left alone
    // The rejected free released nothing, so the block has to be returned here or the end of the
    // test would report it as a leak.
    pool.free("StorPortFreePool", p, 0, PoolKind::NonPaged);
}

TEST_F(PoolTest, TagAndKindMismatchesAreViolationsAndTheBlockIsReleased) {
    struct Case {
        uint32_t tag;
        PoolKind kind;
        const char* rule;
    };
    // Each case gets one argument wrong and keeps the other right, so it raises exactly one
    // violation.
    const Case cases[] = {
        {Tag("Oops"), PoolKind::NonPaged, "pool tag mismatch: block at"},
        {Tag("TvDx"), PoolKind::Contiguous, "pool kind mismatch"},
    };
    for (const Case& c : cases) {
        void* p = pool.allocate(32, Tag("TvDx"), PoolKind::NonPaged, "tvport");
        ExpectViolation(c.rule);
        EXPECT_FALSE(pool.free("ExFreePoolWithTag", p, c.tag, c.kind));
        // The block is gone although free returned false: a mismatch is reported, but the memory
        // is still taken back.
        EXPECT_EQ(pool.find(p), nullptr);
    }
    // The indexes 0 and 1 follow the order of `cases`; reordering or adding cases means changing
    // them too.
    EXPECT_NE(host.violations()[0].message.find("freed with tag 'Oops', allocated with 'TvDx'"),
              std::string::npos);
    EXPECT_NE(host.violations()[1].message.find(
                  "freed as contiguous memory, allocated as non-paged pool"),
              std::string::npos);
}

TEST_F(PoolTest, LeakReportListsTheDriversBlocksByTagAndReleasesThem) {
    pool.allocate(64, Tag("TvDx"), PoolKind::NonPaged, "tvport");
    pool.allocate(100, Tag("TvIo"), PoolKind::NonPaged, "tvport");
    void* other = pool.allocate(8, Tag("CrvA"), PoolKind::NonPaged, "crvcna");
    pool.allocate(36, Tag("TvIo"), PoolKind::Paged, "tvport");
    // The sum is 64 + 100 + 36 = 200, from the sizes asked for. Guard bytes do not count, nor do
    // the 8 bytes of the other driver.
    EXPECT_EQ(pool.outstanding_bytes("tvport"), 200u);
    // These are copies of the records, taken before the report below releases the blocks
    // themselves.
    std::vector<PoolBlock> blocks = pool.outstanding("tvport");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_LT(blocks[0].sequence, blocks[1].sequence);
    EXPECT_EQ(blocks[0].tag, Tag("TvDx"));

    ExpectViolation("pool memory not freed");
    EXPECT_EQ(pool.report_leaks("tvport", "adapter stop"), 3u);
    ASSERT_EQ(host.violations().size(), 1u);
    // Blocks are grouped by tag whatever their kind: the non-paged 100 bytes and the paged 36
    // bytes make 136 bytes of 'TvIo' in 2 blocks.
    EXPECT_EQ(host.violations()[0].text(),
              "tvport: adapter stop: pool memory not freed: 3 blocks, 200 bytes still allocated: "
              "'TvDx' 64 bytes, 'TvIo' 136 bytes in 2 blocks");
    EXPECT_EQ(pool.outstanding_bytes("tvport"), 0u);
    EXPECT_NE(pool.find(other), nullptr);
    EXPECT_EQ(pool.report_leaks("tvport", "driver unload"), 0u);  // nothing left: no report
    EXPECT_EQ(host.violations().size(), 1u);
    pool.free("ExFreePoolWithTag", other, Tag("CrvA"), PoolKind::NonPaged);
}

TEST_F(PoolTest, LeakReportCanKeepTheBlocks) {
    void* p = pool.allocate(16, Tag("TvDx"), PoolKind::NonPaged, "tvport");
    // With one block the message says "1 block", and the tag's entry carries no block count.
    ExpectViolation("1 block, 16 bytes still allocated: 'TvDx' 16 bytes");
    pool.report_leaks("tvport", "adapter stop", false);
    EXPECT_NE(pool.find(p), nullptr);
    // A report without release must leave the block's record intact, so a later free with the
    // right tag and kind still succeeds.
    EXPECT_TRUE(pool.free("StorPortFreePool", p, Tag("TvDx"), PoolKind::NonPaged));
}

// Guard bytes follow the size asked for whatever the rounding: the first byte past it is found
// at free, with and without room left before the alignment.
TEST_F(PoolTest, AWritePastTheSizeAskedForIsFoundAtFree) {
    struct Case {
        size_t size;
        size_t alignment;
        size_t written;  // offset of the byte written
        const char* detail;
    };
    const Case cases[] = {
        {100, 16, 100, "block 'TvDx' of 100 bytes at 0x"},  // within the rounding to 112
        {64, 16, 64, "block 'TvDx' of 64 bytes at 0x"},     // no rounding at all
        {4096, 4096, 4100, "block 'TvDx' of 4096 bytes at 0x"},
    };
    for (const Case& c : cases) {
        auto* p = static_cast<uint8_t*>(
            pool.allocate(c.size, Tag("TvDx"), PoolKind::NonPaged, "tvport", c.alignment));
        // Zero differs from the guard fill, so the write is visible. The offsets stay within the
        // 32 guard bytes, so the test does not touch foreign memory.
        p[c.written] = 0;
        ExpectViolation("tvport: StorPortFreePool: pool written past its end: " +
                        std::string(c.detail));
        // Violations pile up over the cases, so each case compares with the count before its own
        // free.
        size_t before = host.violations().size();
        EXPECT_FALSE(pool.free("StorPortFreePool", p, Tag("TvDx"), PoolKind::NonPaged));
        ASSERT_EQ(host.violations().size(), before + 1);
        // The distance counts from 1: byte 100 of a 100-byte block is 1 past the end, and byte
        // 4100 of a 4096-byte block is 5 past it.
        std::string where = "was written at byte " + std::to_string(c.written) + ", " +
                            std::to_string(c.written - c.size + 1) + " past the " +
                            std::to_string(c.size) + " bytes asked for";
        EXPECT_NE(host.violations().back().message.find(where), std::string::npos)
            << host.violations().back().message;
    }
    void* clean = pool.allocate(100, Tag("TvDx"), PoolKind::NonPaged, "tvport");
    std::memset(clean, 0, 100);  // up to the last byte asked for: fine
    EXPECT_TRUE(pool.free("StorPortFreePool", clean, Tag("TvDx"), PoolKind::NonPaged));
}

// A block still held is checked when its driver's pool is checked (at unload), in its name.
TEST_F(PoolTest, AWritePastTheEndOfAHeldBlockIsFoundByTheCheck) {
    auto* p = static_cast<uint8_t*>(pool.allocate(20, Tag("CrvA"), PoolKind::NonPaged, "crvcna"));
    void* other = pool.allocate(20, Tag("TvDx"), PoolKind::NonPaged, "tvport");
    // Byte 25 is the sixth guard byte of a 20-byte block, so the check has to look beyond the
    // first one.
    p[25] = 1;
    static_cast<uint8_t*>(other)[20] = 1;  // another driver's: not this check's
    ExpectViolation("crvcna: driver unload: pool written past its end: block 'CrvA' of 20 bytes");
    EXPECT_EQ(pool.check("crvcna", "driver unload"), 1u);
    EXPECT_EQ(host.violations().size(), 1u);
    // The check leaves held blocks in place, so the guards are repaired before the frees, which
    // would otherwise report the damage again. Six bytes from offset 20 reach the damaged byte 25.
    std::memset(p + 20, kPoolGuardFill, 6);
    static_cast<uint8_t*>(other)[20] = kPoolGuardFill;
    pool.free("ExFreePoolWithTag", p, 0, PoolKind::NonPaged);
    pool.free("ExFreePoolWithTag", other, 0, PoolKind::NonPaged);
}

// Freed memory is poisoned and not handed out again at once: a write into it is found when the
// memory is reused, and the report names who freed it.
TEST_F(PoolTest, AWriteIntoFreedPoolIsFoundWhenTheMemoryIsReused) {
    auto* p = static_cast<uint8_t*>(pool.allocate(64, Tag("TvIo"), PoolKind::NonPaged, "tvport"));
    pool.free("StorPortFreePool", p, Tag("TvIo"), PoolKind::NonPaged);
    // Reading through p after the free works because the tracker keeps the memory in quarantine.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(p[i], kPoolFreePoison);
    p[8] = 0;
    ExpectViolation("tvport: pool reuse: freed pool written: block 'TvIo' of 64 bytes at 0x");
    size_t before = host.violations().size();
    size_t frees = 0;
    // Every round adds a small freed block to the quarantine until p, the oldest, is pushed out
    // and its poison is checked. The limit of 256 blocks is reached long before the byte limit.
    // The cap on rounds ends the loop if no report comes.
    while (host.violations().size() == before && frees < 100000) {
        void* q = pool.allocate(16, Tag("TvIo"), PoolKind::NonPaged, "tvport");
        EXPECT_NE(q, static_cast<void*>(p));
        pool.free("StorPortFreePool", q, Tag("TvIo"), PoolKind::NonPaged);
        ++frees;
    }
    EXPECT_GT(frees, 1u);  // kept a while, not checked at the next free
    ASSERT_EQ(host.violations().size(), before + 1);
    EXPECT_NE(host.violations().back().message.find(
                  "freed by StorPortFreePool, was written at byte 8 after it was freed"),
              std::string::npos);
}

TEST_F(PoolTest, TheCheckFindsWritesIntoFreedPoolOfItsDriverOnly) {
    auto* mine =
        static_cast<uint8_t*>(pool.allocate(32, Tag("TvIo"), PoolKind::NonPaged, "tvport"));
    auto* theirs =
        static_cast<uint8_t*>(pool.allocate(32, Tag("CrvA"), PoolKind::NonPaged, "crvcna"));
    pool.free("ExFreePool", mine, 0, PoolKind::NonPaged);
    pool.free("ExFreePool", theirs, 0, PoolKind::NonPaged);
    // Offset 31 is the last byte of the block, so the poison check must cover the whole size.
    mine[31] = 0;
    ExpectViolation("tvport: driver unload: freed pool written: block 'TvIo' of 32 bytes");
    EXPECT_EQ(pool.check("tvport", "driver unload"), 1u);
    // Of the two freed blocks, the checked one was released even though it was damaged.
    EXPECT_EQ(pool.quarantined(), 1u);  // the other driver's freed block is still kept
    // Nothing is damaged here, yet the check still releases the driver's freed block, which
    // empties the quarantine.
    EXPECT_EQ(pool.check("crvcna", "driver unload"), 0u);
    EXPECT_EQ(pool.quarantined(), 0u);
}

TEST_F(PoolTest, ASecondFreeNamesTheBlockAndWhoFreedItFirst) {
    void* p = pool.allocate(64, Tag("TvIo"), PoolKind::NonPaged, "tvport");
    pool.free("StorPortFreePool", p, Tag("TvIo"), PoolKind::NonPaged);
    ExpectViolation("free of memory that was not allocated");
    // The second free goes through another routine, so the name found in the message below can
    // only be that of the first.
    pool.free("ExFreePoolWithTag", p, Tag("TvIo"), PoolKind::NonPaged);
    EXPECT_NE(
        host.violations().back().message.find("was freed already: block 'TvIo' of 64 bytes at 0x"),
        std::string::npos);
    EXPECT_NE(host.violations().back().message.find(", freed by StorPortFreePool"),
              std::string::npos);
}

// The fixture's own end: pool a driver still holds when the test ends is reported in its name.
TEST_F(PoolTest, PoolLeftWhenTheTestEndsIsReported) {
    // The block is deliberately not freed, and byte 16 is its first guard byte, so the end of the
    // test has two things to report.
    void* p = pool.allocate(16, Tag("TvDx"), PoolKind::NonPaged, "tvport");
    static_cast<uint8_t*>(p)[16] = 0;
    ExpectViolation("tvport: test end: pool written past its end: block 'TvDx' of 16 bytes");
    ExpectViolation(
        "tvport: test end: pool memory not freed: 1 block, 16 bytes still allocated: 'TvDx' 16 "
        "bytes");
}

}  // namespace
}  // namespace sim
