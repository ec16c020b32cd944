// Processor numbering, NUMA nodes, SMT cores and message targets of a ProcessorTopology. Every
// function is total: a layout that topology_problem() rejects still gives answers within range
// (never a division by zero), so a stand-in cannot crash on one.
#include "topology.h"

#include <algorithm>

namespace sim {

namespace {

// The other functions divide by this value and shift by amounts derived from it, so it is kept
// within 1 to 64 even for a rejected layout.
uint32_t per_group(const ProcessorTopology& t) {
    return std::clamp<uint32_t>(t.processors_per_group, 1, 64);
}

uint32_t groups(const ProcessorTopology& t) {
    return std::max<uint32_t>(1, t.groups);
}

// `count` bits starting at bit `first`: mask_of(4, 2) is 0x30. Shifting a 64-bit value by 64 is
// undefined in C++, so a range that reaches bit 63 takes the branch that shifts all ones instead.
uint64_t mask_of(uint32_t first, uint32_t count) {
    if (count == 0 || first >= 64)
        return 0;
    if (first + count >= 64)
        return ~uint64_t{0} << first;
    return ((uint64_t{1} << count) - 1) << first;
}

}  // namespace

std::string topology_problem(const ProcessorTopology& t) {
    if (t.groups == 0)
        return "at least one processor group is needed";
    if (t.processors_per_group == 0 || t.processors_per_group > 64)
        return "a group holds 1 to 64 processors";
    if (t.numa_nodes == 0)
        return "at least one NUMA node is needed";
    if (t.threads_per_core == 0)
        return "a core has at least one thread";
    // The zero checks above must come first, because the steps from here on divide by these
    // fields. The product is formed in 64 bits.
    uint64_t total = uint64_t{t.groups} * t.processors_per_group;
    if (total > 65536)
        return "more than 65536 processors";
    if (total % t.numa_nodes != 0) {
        return std::to_string(t.numa_nodes) + " NUMA nodes cannot split " + std::to_string(total) +
               " processors evenly";
    }
    // Never zero: with fewer processors than nodes the remainder test above has already returned,
    // so `% node` below is defined.
    uint64_t node = total / t.numa_nodes;
    // Three groups of 64 split over two nodes give 96 per node: 96 % 64 is 32 and 64 % 96 is 64,
    // so neither way fits.
    if (node % t.processors_per_group != 0 && t.processors_per_group % node != 0) {
        return "a NUMA node of " + std::to_string(node) +
               " processors is neither whole groups of " + std::to_string(t.processors_per_group) +
               " nor fits whole into one";
    }
    if (t.processors_per_group % t.threads_per_core != 0 || node % t.threads_per_core != 0) {
        return "cores of " + std::to_string(t.threads_per_core) +
               " threads would straddle a group or a node";
    }
    return {};
}

uint32_t processor_count(const ProcessorTopology& t) {
    return groups(t) * per_group(t);
}

uint32_t node_count(const ProcessorTopology& t) {
    // Capped at the processor count, so that each node has at least one processor.
    return std::clamp<uint32_t>(t.numa_nodes, 1, processor_count(t));
}

uint32_t processors_per_node(const ProcessorTopology& t) {
    return std::max<uint32_t>(1, processor_count(t) / node_count(t));
}

ProcessorPlace place_of(const ProcessorTopology& t, uint32_t index) {
    index = std::min(index, processor_count(t) - 1);
    ProcessorPlace p;
    p.group = static_cast<uint16_t>(index / per_group(t));
    p.number = static_cast<uint8_t>(index % per_group(t));
    // A rejected layout can leave a remainder: 16 processors on 3 nodes give 5 per node, and index
    // 15 would land in node 3. The cap puts it in node 2, the last one.
    p.node = std::min(index / processors_per_node(t), node_count(t) - 1);
    return p;
}

bool index_of(const ProcessorTopology& t, uint16_t group, uint32_t number, uint32_t* index) {
    // On false `*index` is left untouched.
    if (group >= groups(t) || number >= per_group(t))
        return false;
    *index = group * per_group(t) + number;
    return true;
}

uint64_t group_mask(const ProcessorTopology& t, uint16_t group) {
    return group < groups(t) ? mask_of(0, per_group(t)) : 0;
}

uint64_t node_mask_in_group(const ProcessorTopology& t, uint32_t node, uint16_t group) {
    if (node >= node_count(t) || group >= groups(t))
        return 0;
    uint32_t first = node * processors_per_node(t);
    // The last node also takes the remainder of an uneven split, which matches the cap in
    // place_of().
    uint32_t last = node + 1 == node_count(t) ? processor_count(t) : first + processors_per_node(t);
    // Intersects the node's index range with the group's. With 80 processors in two groups and
    // four nodes, node 3 is 60 to 79 and group 1 is 40 to 79, so the result is 20 bits from bit
    // 20.
    uint32_t lo = std::max(first, group * per_group(t));
    uint32_t hi = std::min(last, (group + 1u) * per_group(t));
    return hi > lo ? mask_of(lo - group * per_group(t), hi - lo) : 0;
}

GroupMask node_affinity(const ProcessorTopology& t, uint32_t node) {
    GroupMask g;
    if (node >= node_count(t))
        return g;
    g.group = static_cast<uint16_t>(node * processors_per_node(t) / per_group(t));
    g.mask = node_mask_in_group(t, node, g.group);
    return g;
}

GroupMask core_of(const ProcessorTopology& t, uint32_t index) {
    ProcessorPlace p = place_of(t, index);
    uint32_t smt = std::clamp<uint32_t>(t.threads_per_core, 1, per_group(t));
    // Rounds down to the core's first thread: number 5 with two threads per core gives 4, hence
    // mask 0x30. The min() below cuts off a last core that would pass the end of the group.
    uint32_t first = p.number / smt * smt;
    return GroupMask{p.group, mask_of(first, std::min(smt, per_group(t) - first))};
}

uint32_t message_target(const ProcessorTopology& t, uint32_t message, uint32_t messages) {
    uint64_t n = processor_count(t);
    if (messages == 0)
        return 0;
    if (messages >= n)
        return static_cast<uint32_t>(message % n);
    // Multiplies before dividing, in 64 bits, so the rounding stays even: 3 messages on 80
    // processors go to 0, 26 and 53. A message number past the granted count wraps around first.
    return static_cast<uint32_t>(uint64_t{message % messages} * n / messages);
}

}  // namespace sim
