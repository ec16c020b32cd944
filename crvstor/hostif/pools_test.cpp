// Dynamic resources of a port (allocation with the driver's tag, chaining, freeing one block,
// releasing all) and the two resource pools (layout, rounding, exhaustion, the port header).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/hostif/port_fixture.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/pool.h"

namespace {

using crv::testing::CrvAdapterTest;

// Fixture for the dynamic-resource chain alone. It uses a zeroed PortObject that was never built
// as a port; only upperContext is set, because the allocation and release routines trace through
// it.
class DynResTest : public CrvAdapterTest {
  protected:
    DynResTest() { port.upperContext = adapter(); }
    void TearDown() override {
        // The release must come before the base teardown, since it still traces through the
        // adapter and returns blocks to the simulated pool. On an empty chain it does nothing, so
        // a test may already have released everything itself.
        DhiCommonReleaseDynRes(&port);
        CrvAdapterTest::TearDown();
    }
    // Number of pool blocks the driver holds now. The tests compare it with absolute counts, so it
    // has to be 0 when a test begins.
    size_t Blocks() { return host.pool().outstanding(crv::testing::kDriverName).size(); }
    PortObject port = {};
};

TEST_F(DynResTest, BlocksCarryTheDriverTagAndAreChained) {
    PVOID a = DhiCommonAllocDynRes(&port, 1);
    PVOID b = DhiCommonAllocDynRes(&port, 40000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    // The payload begins right behind the block header, so the address the pool handed out lies
    // sizeof(DhiDynResBlock) bytes lower.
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
    // New blocks go to the head, so the chain reads c, b, a. Freeing b takes a block out of the
    // middle and has to link c to a.
    DhiCommonFreeDynRes(&port, b);
    EXPECT_EQ(Blocks(), 2u);
    int unknown = 0;
    // The address is only compared with each payload address and never dereferenced, so a stack
    // variable will do; the walk ends at the null link.
    DhiCommonFreeDynRes(&port, &unknown);
    DhiCommonFreeDynRes(&port, b);  // already gone
    EXPECT_EQ(Blocks(), 2u);
    EXPECT_NE(host.pool().find(static_cast<char*>(a) - sizeof(DhiDynResBlock)), nullptr);
    EXPECT_NE(host.pool().find(static_cast<char*>(c) - sizeof(DhiDynResBlock)), nullptr);
}

TEST_F(DynResTest, ExhaustedPoolGivesNull) {
    // Makes the pool allocation fail. The block is linked only after the null check, so the chain
    // must still be empty afterwards.
    host.faults().arm("ExAllocatePoolWithTag");
    EXPECT_EQ(DhiCommonAllocDynRes(&port, 64), nullptr);
    EXPECT_EQ(port.dynResChain, nullptr);
}

TEST_F(DynResTest, LargeBlocksAreTraced) {
    crv::testing::TraceRing& common = CommonRing();
    // Neither block is freed inside the test, because the release traces every block and would
    // raise the record count. TearDown frees them after the checks.
    DhiCommonAllocDynRes(&port, 100);
    DhiCommonAllocDynRes(&port, 32768);
    // The threshold is compared with the rounded payload: 100 becomes 104 and stays silent, while
    // 32768 is already a multiple of 8 and gives the single record.
    EXPECT_EQ(common.records().size(), 1u);
    EXPECT_TRUE(common.contains("DhiCommonAllocDynRes: Allocated block: Size: 32768..."));
}

}  // namespace

// ---- resource pools ----

namespace {

using crv::testing::DhiPortTest;
using crv::testing::PortOptions;

class ResourcePoolTest : public DhiPortTest {
  protected:
    void SetUp() override {
        PortOptions options;
        // Without rings nothing has been carved from the uncached pool, which the layout test
        // relies on when it expects all bytes behind the header room to be free.
        options.buildRings = false;
        BuildPort(options);
    }
    // Reads the pool pointer from the adapter on each call, because a further DhiCommonInitialize
    // replaces it. There is no range check: kind must be 0 or 1.
    DhiResourcePool* pool(unsigned kind) {
        return static_cast<DhiResourcePool*>(adapter()->resourcePools[kind]);
    }
    uint64_t PhysicalCursor() {
        // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32
        // would be undefined.
        return (uint64_t{pool(1)->physicalCursorHigh} << 32) | pool(1)->physicalCursorLow;
    }
};

TEST_F(ResourcePoolTest, InitializeLaysBothPoolsAfterTheirHeaderRoom) {
    DhiResourcePool* nonpaged = pool(DHI_POOL_NONPAGED);
    DhiResourcePool* uncached = pool(DHI_POOL_UNCACHED);
    ASSERT_NE(nonpaged, nullptr);
    ASSERT_NE(uncached, nullptr);
    // Measured from the pool header and not from the region passed in, because the nonpaged base
    // may have been rounded up to 8 first.
    EXPECT_EQ(nonpaged->start, reinterpret_cast<PUCHAR>(nonpaged) + 4096);
    EXPECT_FALSE(nonpaged->hasPhysicalAddresses);
    EXPECT_TRUE(uncached->hasPhysicalAddresses);
    EXPECT_EQ(uncached->start, static_cast<PUCHAR>(adapter()->uncachedExtension) + 4096);
    uint64_t start = (uint64_t{uncached->physicalStartHigh} << 32) | uncached->physicalStartLow;
    EXPECT_EQ(start, uncachedPhysical() + 4096);
    EXPECT_GT(start, 0xFFFFFFFFull);  // above 4 GiB: a truncated address would show
    // The uncached pool has given nothing yet; the nonpaged one holds the MbxContext pool.
    EXPECT_EQ(uncached->freeBytes, adapter()->uncachedSize - 4096);
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED), uncached->freeBytes);
    EXPECT_TRUE(InMainPool(port()->mbxPoolBase, 512 * sizeof(MbxContext)));
}

TEST_F(ResourcePoolTest, RequestsAreRoundedTo16AndUncachedOnesTo128) {
    struct Case {
        UCHAR kind;
        ULONG size;
        ULONG granted;
    } cases[] = {
        {DHI_POOL_NONPAGED, 1, 16},  {DHI_POOL_NONPAGED, 16, 16},   {DHI_POOL_NONPAGED, 17, 32},
        {DHI_POOL_UNCACHED, 1, 128}, {DHI_POOL_UNCACHED, 128, 128}, {DHI_POOL_UNCACHED, 129, 256},
    };
    // The uncached size is rounded twice: 129 becomes 144 at the 16-byte step and then 256 at the
    // 128-byte step.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pool " << int(c.kind) << " size " << c.size);
        ULONG before = DhiCommonQueryFreeResource(adapter(), c.kind);
        // Cursor and physical address are saved before the call, because the request receives the
        // old values and the pool then moves on by the granted size.
        PUCHAR cursor = pool(c.kind)->cursor;
        uint64_t physical = PhysicalCursor();
        DhiResourceRequest request{};
        request.size = c.size;
        ASSERT_TRUE(DhiCommonAllocResource(adapter(), c.kind, &request));
        EXPECT_EQ(request.size, c.granted);
        EXPECT_EQ(request.virtualAddress, cursor);
        EXPECT_EQ(before - DhiCommonQueryFreeResource(adapter(), c.kind), c.granted);
        // Physical addresses are filled in for the uncached pool only; for the nonpaged pool the
        // two fields keep what the caller put there.
        if (c.kind == DHI_POOL_UNCACHED) {
            EXPECT_EQ((uint64_t{request.physicalHigh} << 32) | request.physicalLow, physical);
            EXPECT_EQ(PhysicalCursor(), physical + c.granted);
            EXPECT_TRUE(InUncached(request.virtualAddress, request.size));
        } else {
            EXPECT_TRUE(InMainPool(request.virtualAddress, request.size));
        }
    }
}

TEST_F(ResourcePoolTest, UncachedVirtualAndPhysicalAddressesStayInStep) {
    DhiResourceRequest request{};
    request.size = 300;
    ASSERT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request));
    uint64_t physical = (uint64_t{request.physicalHigh} << 32) | request.physicalLow;
    // Distance from the start of the region, header room included. For the first block it is 4096,
    // and the physical address must lie equally far from its own base.
    auto offset = static_cast<PUCHAR>(request.virtualAddress) -
                  static_cast<PUCHAR>(adapter()->uncachedExtension);
    EXPECT_EQ(physical, uncachedPhysical() + static_cast<uint64_t>(offset));
    ULONG length = 0;
    // A second opinion from the port driver's own translation, independent of the cursor
    // arithmetic in the pool.
    STOR_PHYSICAL_ADDRESS translated =
        StorPortGetPhysicalAddress(adapter(), nullptr, request.virtualAddress, &length);
    EXPECT_EQ(static_cast<uint64_t>(translated.QuadPart), physical);
}

TEST_F(ResourcePoolTest, ExhaustedPoolRefusesAndTraces) {
    crv::testing::TraceRing& common = CommonRing();
    ULONG available = DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED);
    DhiResourceRequest request{};
    // One byte too many rounds up to 128 too many. The refusal leaves both pool and request
    // unchanged, so the trace shows the size as asked.
    request.size = available + 1;
    EXPECT_FALSE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request));
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED), available);
    EXPECT_TRUE(common.contains(
        "DhiCommonAllocResource: Request for " + std::to_string(available + 1) +
        " bytes failed: " + std::to_string(available) + " bytes available: HasPhysAddr: 1..."));
    // This fits only because the remainder is a multiple of 128. With 1000 bytes left, a request
    // for 1000 would round to 1024 and be refused.
    request.size = available;  // exactly what is left
    EXPECT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request));
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED), 0u);
    EXPECT_TRUE(common.contains("DhiCommonAllocResource: Request for " + std::to_string(available) +
                                " bytes granted: 0 bytes remaining: HasPhysAddr: 1..."));
    request.size = 1;
    EXPECT_FALSE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request));
    request.size = 16;
    EXPECT_FALSE(DhiCommonAllocResource(adapter(), 2, &request));  // no such pool
}

TEST_F(ResourcePoolTest, PortHeaderIsCreatedOnceAndAfterADropAgain) {
    crv::testing::TraceRing& common = CommonRing();
    DhiPortHeader* header = DhiCommonGetPortHeader();
    // Building the port has already run DhiCommonInitialize once, hence the count of 1.
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(*DhiCommonGetInstanceCount(), 1);
    header->nextPortNumber = 5;
    // The pool headers are written into these buffers, so they must outlive the queries below.
    std::vector<uint8_t> region0(8192), region1(8192);
    DhiCommonInitialize(adapter(), region0.data(), region1.data(), 8192, 8192, 0x200000000ull);
    EXPECT_EQ(*DhiCommonGetInstanceCount(), 2);
    EXPECT_EQ(DhiCommonGetPortHeader(), header);
    EXPECT_EQ(header->nextPortNumber, 5);  // kept
    EXPECT_FALSE(common.contains("DhiCommonInitialize: Initializing Port Header"));

    // A drop value of 0 only counts down; the header goes away only with a nonzero value, as in
    // the second call.
    DhiCommonDecrementInstanceCount(0);
    EXPECT_EQ(*DhiCommonGetInstanceCount(), 1);
    EXPECT_EQ(DhiCommonGetPortHeader(), header);
    DhiCommonDecrementInstanceCount(1);
    EXPECT_EQ(*DhiCommonGetInstanceCount(), 0);
    EXPECT_EQ(DhiCommonGetPortHeader(), nullptr);
    DhiCommonDecrementInstanceCount(0);
    EXPECT_EQ(*DhiCommonGetInstanceCount(), 0);  // never below 0

    // The header uses the same static storage as before, so the 5 written above disappears only
    // because that storage is zeroed again.
    DhiCommonInitialize(adapter(), region0.data(), region1.data(), 8192, 8192, 0x200000000ull);
    ASSERT_NE(DhiCommonGetPortHeader(), nullptr);
    EXPECT_EQ(DhiCommonGetPortHeader()->nextPortNumber, 0);  // a new header
    EXPECT_TRUE(common.contains("DhiCommonInitialize: Initializing Port Header"));
    EXPECT_TRUE(common.contains("DhiCommonInitialize: New instance count: 1..."));
    // The pools now live in the small regions: header room only, then 4 KiB each.
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_NONPAGED), 8192u - 8 - 4096);
    // The nonpaged pool has 4088 bytes and this one 4096: only the nonpaged base is aligned, at a
    // cost of 8 bytes.
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED), 8192u - 4096);
}

TEST_F(ResourcePoolTest, RegionSmallerThanTheHeaderRoomGrantsNothing) {
    std::vector<uint8_t> region0(2048), region1(2048);
    // Each region still has to hold the pool header itself. The start pointer lies beyond the 2048
    // bytes, but with no free bytes a nonempty request never gets it.
    DhiCommonInitialize(adapter(), region0.data(), region1.data(), 2048, 2048, 0x200000000ull);
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_NONPAGED), 0u);
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED), 0u);
    DhiResourceRequest request{};
    request.size = 1;
    EXPECT_FALSE(DhiCommonAllocResource(adapter(), DHI_POOL_NONPAGED, &request));
}

}  // namespace
