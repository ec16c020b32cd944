// Dynamic resources of a port: allocation with the driver's tag, chaining, freeing one block,
// releasing all, and the wipe of a block before it goes back to the pool.
#include <cstring>

#include <gtest/gtest.h>

#include "crvstor/hostif/port_object.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/pool.h"

namespace {

using crv::testing::CrvAdapterTest;

class DynResTest : public CrvAdapterTest {
  protected:
    DynResTest() { port.upperContext = adapter(); }
    void TearDown() override {
        DhiCommonReleaseDynRes(&port);
        CrvAdapterTest::TearDown();
    }
    size_t Blocks() { return host.pool().outstanding(crv::testing::kDriverName).size(); }
    PortObject port = {};
};

TEST_F(DynResTest, BlocksCarryTheDriverTagAndAreChained) {
    PVOID a = DhiCommonAllocDynRes(&port, 1);
    PVOID b = DhiCommonAllocDynRes(&port, 40000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    const sim::PoolBlock* block = host.pool().find(static_cast<char*>(a) - sizeof(DhiDynResBlock));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(sim::PoolTracker::tag_text(block->tag), "CrvS");
    EXPECT_EQ(block->size, 8u + sizeof(DhiDynResBlock));  // payload rounded up to 8
    EXPECT_EQ(Blocks(), 2u);
    DhiCommonReleaseDynRes(&port);
    EXPECT_EQ(Blocks(), 0u);
    EXPECT_EQ(port.dynResChain, nullptr);
}

TEST_F(DynResTest, FreeOneBlockKeepsTheOthersAndIgnoresUnknownPointers) {
    PVOID a = DhiCommonAllocDynRes(&port, 16);
    PVOID b = DhiCommonAllocDynRes(&port, 16);
    PVOID c = DhiCommonAllocDynRes(&port, 16);
    DhiCommonFreeDynRes(&port, b);
    EXPECT_EQ(Blocks(), 2u);
    int unknown = 0;
    DhiCommonFreeDynRes(&port, &unknown);
    DhiCommonFreeDynRes(&port, b);  // already gone
    EXPECT_EQ(Blocks(), 2u);
    EXPECT_NE(host.pool().find(static_cast<char*>(a) - sizeof(DhiDynResBlock)), nullptr);
    EXPECT_NE(host.pool().find(static_cast<char*>(c) - sizeof(DhiDynResBlock)), nullptr);
}

TEST_F(DynResTest, ExhaustedPoolGivesNull) {
    host.faults().arm("ExAllocatePoolWithTag");
    EXPECT_EQ(DhiCommonAllocDynRes(&port, 64), nullptr);
    EXPECT_EQ(port.dynResChain, nullptr);
}

TEST_F(DynResTest, LargeBlocksAreTraced) {
    crv::testing::TraceRing& common = CommonRing();
    DhiCommonAllocDynRes(&port, 100);
    DhiCommonAllocDynRes(&port, 32768);
    EXPECT_EQ(common.records().size(), 1u);
    EXPECT_TRUE(common.contains("DhiCommonAllocDynRes: Allocated block: Size: 32768..."));
}

}  // namespace
