// Pool accounting: fill pattern and alignment, the checks on free, and the leak report.
#include "pool.h"

#include <cstring>

#include "host.h"
#include "testing.h"

namespace sim {
namespace {

using sim::testing::HostTest;

constexpr uint32_t Tag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

class PoolTest : public HostTest {
protected:
    PoolTracker& pool = host.pool();
};

TEST_F(PoolTest, NewBlocksAreFilledAlignedAndTracked) {
    auto* p = static_cast<uint8_t*>(pool.allocate(100, Tag("TvDx"), PoolKind::NonPaged, "tvport", 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], kPoolAllocFill);
    const PoolBlock* block = pool.find(p);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 100u);
    EXPECT_EQ(block->driver, "tvport");
    void* empty1 = pool.allocate(0, Tag("TvDx"), PoolKind::Paged, "tvport");
    void* empty2 = pool.allocate(0, Tag("TvDx"), PoolKind::Paged, "tvport");
    EXPECT_NE(empty1, empty2);
    EXPECT_TRUE(pool.free("StorPortFreePool", p, Tag("TvDx"), PoolKind::NonPaged));
    EXPECT_TRUE(pool.free("ExFreePoolWithTag", empty1, 0, PoolKind::Paged));  // tag 0: not checked
    EXPECT_TRUE(pool.free("ExFreePoolWithTag", empty2, 0, PoolKind::Paged));
    EXPECT_EQ(pool.find(p), nullptr);
    EXPECT_EQ(PoolTracker::tag_text(Tag("TvDx")), "TvDx");
    EXPECT_EQ(PoolTracker::tag_text(0x00414243), "CBA.");
}

TEST_F(PoolTest, FreeOfAnUnknownPointerOrTwiceIsAViolation) {
    void* p = pool.allocate(64, Tag("TvIo"), PoolKind::NonPaged, "tvport");
    ASSERT_TRUE(pool.free("StorPortFreePool", p, Tag("TvIo"), PoolKind::NonPaged));
    ExpectViolation("StorPortFreePool: free of memory that was not allocated");
    EXPECT_FALSE(pool.free("StorPortFreePool", p, Tag("TvIo"), PoolKind::NonPaged));
    int local = 0;
    ExpectViolation("free of memory that was not allocated");
    EXPECT_FALSE(pool.free("StorPortFreePool", &local, 0, PoolKind::NonPaged));
}

TEST_F(PoolTest, FreeOfAPointerIntoABlockNamesTheBlock) {
    auto* p = static_cast<uint8_t*>(pool.allocate(64, Tag("TvIo"), PoolKind::NonPaged, "tvport"));
    ExpectViolation("points 16 bytes into block 'TvIo' of 64 bytes");
    EXPECT_FALSE(pool.free("StorPortFreePool", p + 16, 0, PoolKind::NonPaged));
    EXPECT_NE(pool.find(p), nullptr);  // the block is left alone
    pool.free("StorPortFreePool", p, 0, PoolKind::NonPaged);
}

TEST_F(PoolTest, TagAndKindMismatchesAreViolationsAndTheBlockIsReleased) {
    struct Case {
        uint32_t tag;
        PoolKind kind;
        const char* rule;
    };
    const Case cases[] = {
        {Tag("Oops"), PoolKind::NonPaged, "pool tag mismatch: block at"},
        {Tag("TvDx"), PoolKind::Contiguous, "pool kind mismatch"},
    };
    for (const Case& c : cases) {
        void* p = pool.allocate(32, Tag("TvDx"), PoolKind::NonPaged, "tvport");
        ExpectViolation(c.rule);
        EXPECT_FALSE(pool.free("ExFreePoolWithTag", p, c.tag, c.kind));
        EXPECT_EQ(pool.find(p), nullptr);
    }
    EXPECT_NE(host.violations()[0].message.find("freed with tag 'Oops', allocated with 'TvDx'"), std::string::npos);
    EXPECT_NE(host.violations()[1].message.find("freed as contiguous memory, allocated as non-paged pool"),
              std::string::npos);
}

TEST_F(PoolTest, LeakReportListsTheDriversBlocksByTagAndReleasesThem) {
    pool.allocate(64, Tag("TvDx"), PoolKind::NonPaged, "tvport");
    pool.allocate(100, Tag("TvIo"), PoolKind::NonPaged, "tvport");
    void* other = pool.allocate(8, Tag("CrvA"), PoolKind::NonPaged, "crvcna");
    pool.allocate(36, Tag("TvIo"), PoolKind::Paged, "tvport");
    EXPECT_EQ(pool.outstanding_bytes("tvport"), 200u);
    std::vector<PoolBlock> blocks = pool.outstanding("tvport");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_LT(blocks[0].sequence, blocks[1].sequence);
    EXPECT_EQ(blocks[0].tag, Tag("TvDx"));

    ExpectViolation("pool memory not freed");
    EXPECT_EQ(pool.report_leaks("tvport", "adapter stop"), 3u);
    ASSERT_EQ(host.violations().size(), 1u);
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
    ExpectViolation("1 block, 16 bytes still allocated: 'TvDx' 16 bytes");
    pool.report_leaks("tvport", "adapter stop", false);
    EXPECT_NE(pool.find(p), nullptr);
    EXPECT_TRUE(pool.free("StorPortFreePool", p, Tag("TvDx"), PoolKind::NonPaged));
}

}  // namespace
}  // namespace sim
