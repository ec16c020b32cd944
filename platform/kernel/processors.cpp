// The processor and NUMA queries of the kernel: the current processor (the host's, which
// Storport sets to the issuing processor around build-I/O and start-I/O, to a message's target
// in its interrupt routine), active groups and processors, nodes and their affinity, and the
// conversions between global indexes and group-relative numbers. Callable at any IRQL.
#include <cstring>

#include "kernel_internal.h"
#include "topology.h"

using namespace sim;
using namespace sim::kernel::detail;

extern "C" ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber) {
    uint32_t index = host().current_processor();
    if (ProcNumber != nullptr) {
        ProcessorPlace p = place_of(host().topology, index);
        ProcNumber->Group = p.group;
        ProcNumber->Number = p.number;
        ProcNumber->Reserved = 0;
    }
    return index;
}

extern "C" USHORT KeGetCurrentNodeNumber(void) {
    return static_cast<USHORT>(place_of(host().topology, host().current_processor()).node);
}

extern "C" ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber) {
    const ProcessorTopology& t = host().topology;
    if (GroupNumber == ALL_PROCESSOR_GROUPS)
        return processor_count(t);
    return static_cast<ULONG>(__builtin_popcountll(group_mask(t, GroupNumber)));
}

extern "C" USHORT KeQueryActiveGroupCount(void) {
    return host().topology.groups;
}

extern "C" USHORT KeQueryHighestNodeNumber(void) {
    return static_cast<USHORT>(node_count(host().topology) - 1);
}

extern "C" void KeQueryNodeActiveAffinity(USHORT NodeNumber, PGROUP_AFFINITY Affinity,
                                          PUSHORT Count) {
    GroupMask g = node_affinity(host().topology, NodeNumber);
    if (Affinity != nullptr) {
        std::memset(Affinity, 0, sizeof *Affinity);
        Affinity->Group = g.group;
        Affinity->Mask = g.mask;
    }
    if (Count != nullptr)
        *Count = static_cast<USHORT>(__builtin_popcountll(g.mask));
}

extern "C" NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PPROCESSOR_NUMBER ProcNumber) {
    const ProcessorTopology& t = host().topology;
    if (ProcNumber == nullptr || ProcIndex >= processor_count(t))
        return STATUS_INVALID_PARAMETER;
    ProcessorPlace p = place_of(t, ProcIndex);
    ProcNumber->Group = p.group;
    ProcNumber->Number = p.number;
    ProcNumber->Reserved = 0;
    return STATUS_SUCCESS;
}

extern "C" ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER ProcNumber) {
    uint32_t index = 0;
    if (ProcNumber == nullptr ||
        !index_of(host().topology, ProcNumber->Group, ProcNumber->Number, &index)) {
        return INVALID_PROCESSOR_INDEX;
    }
    return index;
}
