// The machine's processors as Windows numbers them: groups of up to 64 logical processors,
// NUMA nodes that split the processors evenly in index order, SMT siblings at adjacent
// numbers, and the processor each MSI-X message of a device is delivered to. Pure functions
// of a ProcessorTopology (host.h); the kernel and Storport stand-ins answer their topology
// queries from here, so every caller sees the same machine.
#pragma once

#include <cstdint>
#include <string>

#include "host.h"

namespace sim {

// A processor's place: its group and number within the group, its NUMA node.
struct ProcessorPlace {
    uint16_t group = 0;
    uint8_t number = 0;
    uint32_t node = 0;
};

// Processors of one group as a group-relative mask.
struct GroupMask {
    uint16_t group = 0;
    uint64_t mask = 0;
};

// Why the layout cannot be a Windows machine (empty when it can): at least one group of 1-64
// processors, at least one node and one thread per core; the nodes split the processors into
// equal parts that are whole groups or fit whole into one group; SMT siblings never straddle
// a group or a node.
std::string topology_problem(const ProcessorTopology& t);

uint32_t processor_count(const ProcessorTopology& t);  // active processors, all groups
uint32_t node_count(const ProcessorTopology& t);
uint32_t processors_per_node(const ProcessorTopology& t);

// Global processor index (group-major) to its place and back; false for a place that does
// not exist.
ProcessorPlace place_of(const ProcessorTopology& t, uint32_t index);
bool index_of(const ProcessorTopology& t, uint16_t group, uint32_t number, uint32_t* index);

uint64_t group_mask(const ProcessorTopology& t, uint16_t group);  // every processor of it
// The node's processors in its first group (a node of several whole groups reports the
// first one, as Windows reports a node's primary group).
GroupMask node_affinity(const ProcessorTopology& t, uint32_t node);
// The node's processors within `group` (0 when it has none there).
uint64_t node_mask_in_group(const ProcessorTopology& t, uint32_t node, uint16_t group);
// The SMT siblings of a processor, itself included.
GroupMask core_of(const ProcessorTopology& t, uint32_t index);

// The processor that message `message` of a device granted `messages` messages is delivered
// to. Messages spread evenly over all processors in index order (and so over the nodes and
// groups): with M messages on N processors, message m goes to processor m * N / M; with more
// messages than processors, to processor m mod N.
uint32_t message_target(const ProcessorTopology& t, uint32_t message, uint32_t messages);

// Runs the enclosed code on processor `index`: the host's current processor is set and
// restored on leaving.
class ProcessorScope {
  public:
    ProcessorScope(Host& host, uint32_t index) : host_(host), saved_(host.current_processor()) {
        host.set_current_processor(static_cast<uint16_t>(index));
    }
    ~ProcessorScope() { host_.set_current_processor(saved_); }
    ProcessorScope(const ProcessorScope&) = delete;
    ProcessorScope& operator=(const ProcessorScope&) = delete;

  private:
    Host& host_;
    uint16_t saved_;
};

}  // namespace sim
