// The kernel's processor and NUMA queries and its tick count, on machines of one and several
// groups and nodes.
#include <string>

#include "testing.h"

#include <wdm.h>

namespace {

using ProcessorsTest = sim::testing::HostTest;

// The processor tests give the fixture's host a topology built by layout, then compare the kernel
// queries with values worked out by hand from it. The queries read the topology from the host on
// every call, so a test has to set it first and may replace it between cases. The tick test leaves
// the topology alone and moves simulated time with run_for instead.
sim::ProcessorTopology layout(uint16_t groups, uint32_t per_group, uint32_t nodes) {
    sim::ProcessorTopology t;
    t.groups = groups;
    t.processors_per_group = per_group;
    t.numa_nodes = nodes;
    t.threads_per_core = 2;
    return t;
}

TEST_F(ProcessorsTest, TheCurrentProcessorIsTheHostsInEveryGroup) {
    host.topology = layout(2, 64, 2);
    host.set_current_processor(70);
    // The 9s differ from every expected value, so a field left unwritten would show, Reserved
    // included. Index 70 is 64 + 6: number 6 of group 1, which is also node 1 when two nodes share
    // two groups.
    PROCESSOR_NUMBER number{9, 9, 9};
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(&number), 70u);
    EXPECT_EQ(number.Group, 1);
    EXPECT_EQ(number.Number, 6);
    EXPECT_EQ(number.Reserved, 0);
    EXPECT_EQ(KeGetCurrentNodeNumber(), 1);
    host.set_current_processor(3);
    // The number is optional; the index is returned without it.
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 3u);
    EXPECT_EQ(KeGetCurrentNodeNumber(), 0);
}

TEST_F(ProcessorsTest, CountsAndNodeAffinityFollowTheTopology) {
    struct Case {
        const char* name;
        sim::ProcessorTopology t;
        ULONG all, in_group_1;
        USHORT groups, highest_node;
        USHORT node;  // the last node: its primary group, mask and count
        USHORT node_group;
        KAFFINITY node_mask;
        USHORT node_count;
    } cases[] = {
        {"one node", layout(1, 8, 1), 8, 0, 1, 0, 0, 0, 0xFF, 8},
        {"two nodes of one group each", layout(2, 64, 2), 128, 64, 2, 1, 1, 1, ~0ull, 64},
        {"four nodes in two groups", layout(2, 40, 4), 80, 40, 2, 3, 3, 1, 0xFFFFFull << 20, 20},
    };
    for (const Case& c : cases) {
        host.topology = c.t;
        EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), c.all) << c.name;
        EXPECT_EQ(KeQueryActiveProcessorCountEx(1), c.in_group_1) << c.name;
        EXPECT_EQ(KeQueryActiveGroupCount(), c.groups) << c.name;
        EXPECT_EQ(KeQueryHighestNodeNumber(), c.highest_node) << c.name;
        GROUP_AFFINITY affinity{};
        USHORT count = 0;
        KeQueryNodeActiveAffinity(c.node, &affinity, &count);
        EXPECT_EQ(affinity.Group, c.node_group) << c.name;
        EXPECT_EQ(affinity.Mask, c.node_mask) << c.name;
        EXPECT_EQ(count, c.node_count) << c.name;
        // Both outputs still hold the last node's values here, so the zeros prove that they are
        // overwritten for a node out of range.
        KeQueryNodeActiveAffinity(static_cast<USHORT>(c.node + 1), &affinity,
                                  &count);  // no such node
        EXPECT_EQ(affinity.Mask, 0u) << c.name;
        EXPECT_EQ(count, 0) << c.name;
    }
}

TEST_F(ProcessorsTest, IndexesAndNumbersConvertBothWaysAndRefuseWhatDoesNotExist) {
    host.topology = layout(2, 64, 2);
    PROCESSOR_NUMBER number{};
    ASSERT_EQ(KeGetProcessorNumberFromIndex(70, &number), STATUS_SUCCESS);
    EXPECT_EQ(number.Group, 1);
    EXPECT_EQ(number.Number, 6);
    EXPECT_EQ(KeGetProcessorIndexFromNumber(&number), 70u);
    // Two groups of 64 end at index 127, so 128 is the first one refused. The two numbers below
    // are likewise one past the last group and one past the last processor of a group.
    EXPECT_EQ(KeGetProcessorNumberFromIndex(128, &number), STATUS_INVALID_PARAMETER);
    PROCESSOR_NUMBER missing_group{2, 0, 0};
    PROCESSOR_NUMBER missing_number{0, 64, 0};
    EXPECT_EQ(KeGetProcessorIndexFromNumber(&missing_group), INVALID_PROCESSOR_INDEX);
    EXPECT_EQ(KeGetProcessorIndexFromNumber(&missing_number), INVALID_PROCESSOR_INDEX);
}

TEST_F(ProcessorsTest, TheTickCountAdvancesOncePerClockTick) {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 0);
    host.run_for(sim::kSecond);  // 64 ticks of 15.625 ms
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 64);
    // The total is now 1015 ms, short of tick 65 at 1015.625 ms; one more millisecond crosses it.
    host.run_for(15 * sim::kMillisecond);
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 64);
    host.run_for(sim::kMillisecond);
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 65);
}

}  // namespace
