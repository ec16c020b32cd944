// Processor numbering, NUMA nodes, cores and message targets of the machine layouts a lab may
// describe: one and two nodes, nodes within a group, several groups, a node of whole groups.
#include "topology.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace sim {
namespace {

// Arguments run from the outside in: groups, processors in each group, NUMA nodes in the whole
// machine, threads per core.
ProcessorTopology layout(uint16_t groups, uint32_t per_group, uint32_t nodes, uint32_t smt) {
    ProcessorTopology t;
    t.groups = groups;
    t.processors_per_group = per_group;
    t.numa_nodes = nodes;
    t.threads_per_core = smt;
    return t;
}

// One row of the table: a layout, then the expected answers for one processor and one node of it.
// The two are looked up independently, so `node` need not be the node of `index`.
struct PlaceCase {
    const char* name;
    ProcessorTopology topology;
    uint32_t processors;
    uint32_t index;           // a processor to look at
    ProcessorPlace place;     // where it is
    GroupMask core;           // its SMT core
    uint32_t node;            // a node to look at
    GroupMask node_affinity;  // its processors in its first group
};

// The mask of a full group of 64 processors.
constexpr uint64_t kAll = ~0ull;

// In FourNodesInTwoGroups each node has 80 / 4 = 20 processors. Index 45 is number 5 of group 1
// and lies in node 45 / 20 = 2, while node 3 covers 60 to 79, which are bits 20 to 39 of group 1.
// In OneNodeOfTwoGroups the affinity names group 0 only, although the node spans both.
const PlaceCase kPlaces[] = {
    {"OneNode", layout(1, 8, 1, 2), 8, 5, {0, 5, 0}, {0, 0x30}, 0, {0, 0xFF}},
    {"TwoNodesInOneGroup", layout(1, 16, 2, 2), 16, 9, {0, 9, 1}, {0, 0x300}, 1, {0, 0xFF00}},
    {"TwoGroupsOneNodeEach", layout(2, 64, 2, 2), 128, 70, {1, 6, 1}, {1, 0xC0}, 1, {1, kAll}},
    {"FourNodesInTwoGroups",
     layout(2, 40, 4, 1),
     80,
     45,
     {1, 5, 2},
     {1, 0x20},
     3,
     {1, 0xFFFFFull << 20}},
    {"OneNodeOfTwoGroups",
     layout(2, 64, 1, 2),
     128,
     100,
     {1, 36, 0},
     {1, 0x3ull << 36},
     0,
     {0, kAll}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlaceCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class Places : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Places, ProcessorsNodesAndCoresAreNumberedAsWindowsNumbersThem) {
    const PlaceCase& c = GetParam();
    EXPECT_EQ(topology_problem(c.topology), "");
    EXPECT_EQ(processor_count(c.topology), c.processors);
    ProcessorPlace p = place_of(c.topology, c.index);
    EXPECT_EQ(p.group, c.place.group);
    EXPECT_EQ(p.number, c.place.number);
    EXPECT_EQ(p.node, c.place.node);
    uint32_t back = 0;
    ASSERT_TRUE(index_of(c.topology, c.place.group, c.place.number, &back));
    EXPECT_EQ(back, c.index);
    // The group count and the group size are each one past the last valid value, so these two
    // lines check the exact upper bounds.
    EXPECT_FALSE(index_of(c.topology, c.topology.groups, 0, &back));
    EXPECT_FALSE(index_of(c.topology, 0, c.topology.processors_per_group, &back));
    GroupMask core = core_of(c.topology, c.index);
    EXPECT_EQ(core.group, c.core.group);
    EXPECT_EQ(core.mask, c.core.mask);
    GroupMask node = node_affinity(c.topology, c.node);
    EXPECT_EQ(node.group, c.node_affinity.group);
    EXPECT_EQ(node.mask, c.node_affinity.mask);
    EXPECT_EQ(node_affinity(c.topology, c.topology.numa_nodes).mask, 0u);  // no such node
}

// The row's name becomes part of the test name, so names in the table must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Layouts, Places, ::testing::ValuesIn(kPlaces),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Topology, ANodeOfWholeGroupsHasProcessorsInEachOfThem) {
    ProcessorTopology t = layout(2, 64, 1, 2);
    EXPECT_EQ(node_mask_in_group(t, 0, 0), kAll);
    EXPECT_EQ(node_mask_in_group(t, 0, 1), kAll);
    // Same processors, but now a node per group: node 0 ends at index 63 and so has nothing in
    // group 1.
    ProcessorTopology split = layout(2, 64, 2, 2);
    EXPECT_EQ(node_mask_in_group(split, 0, 1), 0u);
    EXPECT_EQ(node_mask_in_group(split, 1, 1), kAll);
}

// topology_problem() returns the first rule broken, so each row satisfies the rules tested before
// its own. The last row passes the group test (16 % 4 is 0) and fails on the node: 16 / 8 = 2
// processors cannot hold a core of 4.
TEST(Topology, LayoutsNoWindowsMachineHasAreRejected) {
    struct Case {
        ProcessorTopology t;
        const char* why;
    } cases[] = {
        {layout(0, 8, 1, 1), "at least one processor group"},
        {layout(1, 65, 1, 1), "1 to 64 processors"},
        {layout(1, 8, 0, 1), "at least one NUMA node"},
        {layout(1, 8, 1, 0), "at least one thread"},
        {layout(1, 16, 3, 1), "cannot split 16 processors evenly"},
        {layout(3, 64, 2, 1), "a NUMA node of 96 processors"},
        {layout(1, 6, 1, 4), "would straddle a group or a node"},
        {layout(1, 16, 8, 4), "would straddle a group or a node"},
    };
    for (const Case& c : cases)
        EXPECT_NE(topology_problem(c.t).find(c.why), std::string::npos) << c.why;
}

// The rows cover as many messages as processors, fewer, more (the targets wrap around), and a
// count that does not divide the processors.
TEST(Topology, MessagesSpreadEvenlyOverEveryProcessor) {
    struct Case {
        ProcessorTopology t;
        uint32_t messages;
        std::vector<uint32_t> targets;  // of messages 0, 1, ...
    } cases[] = {
        {layout(1, 8, 1, 2), 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {layout(1, 16, 2, 2), 4, {0, 4, 8, 12}},  // two messages per node
        {layout(1, 4, 1, 1), 8, {0, 1, 2, 3, 0, 1, 2, 3}},
        {layout(2, 40, 4, 1), 3, {0, 26, 53}},
        {layout(2, 64, 2, 2),
         16,
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120}},
    };
    for (const Case& c : cases) {
        // The length of `targets` sets how many messages are checked, so a row must list all of
        // them to cover its whole grant.
        for (uint32_t m = 0; m < c.targets.size(); ++m) {
            EXPECT_EQ(message_target(c.t, m, c.messages), c.targets[m])
                << "message " << m << " of " << c.messages;
        }
    }
}

TEST(Topology, ProcessorScopeRestoresTheCurrentProcessor) {
    Host host;
    host.set_current_processor(2);
    {
        // The inner block ends the scope's lifetime, so the last check sees the value its
        // destructor put back.
        ProcessorScope scope(host, 9);
        EXPECT_EQ(host.current_processor(), 9);
    }
    EXPECT_EQ(host.current_processor(), 2);
}

}  // namespace
}  // namespace sim
