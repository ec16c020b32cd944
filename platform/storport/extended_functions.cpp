// StorPortExtendedFunction: pool, contiguous memory (within the address range and boundary
// asked for, the preferred node kept), MSI-X message locks and information, performance
// options with message targets and start-I/O parameters, system events, processor groups,
// NUMA nodes and processor relationships from the host's topology (each query a fault
// point), and the system port number.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "dma.h"
#include "event_log.h"
#include "pool.h"
#include "port_internal.h"
#include "topology.h"

using namespace sim;
using namespace sim::storport;
using namespace sim::storport::detail;

namespace {

constexpr uint32_t kContiguousTag = 0x6D437453;  // 'StCm'
// Each mask contains the one before it, so a caller with a newer version can still use every
// option of the older ones.
constexpr ULONG kSupportedPerfV2 = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS;
constexpr ULONG kSupportedPerfV3 = kSupportedPerfV2 | STOR_PERF_INTERRUPT_MESSAGE_RANGES;
constexpr ULONG kSupportedPerfV4 = kSupportedPerfV3 | STOR_PERF_ADV_CONFIG_LOCALITY |
                                   STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO;

// A topology query: invalid arguments first, then the fault point named for the routine, then
// the answer.
template <class Fill>
ULONG answer_query(bool valid, const char* routine, Fill fill) {
    if (!valid)
        return STOR_STATUS_INVALID_PARAMETER;
    if (Host::current().faults().fire(routine))
        return STOR_STATUS_UNSUCCESSFUL;
    // The callback runs only after both checks, so it may write through the caller's pointer
    // without testing it, and a refused query leaves the caller's output untouched.
    fill();
    return STOR_STATUS_SUCCESS;
}

// The call is counted before any check, so refused calls count too. From the point where the
// output pointer is known to be usable, it is cleared first, and each later failure therefore
// leaves the caller with null and not with a stale address.
ULONG allocate_pool(AdapterRecord& a, ULONG bytes, ULONG tag, PVOID* buffer) {
    Host& host = Host::current();
    count_pool_call(a);
    const char* call = "StorPortAllocatePool";
    if (buffer == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    if (!host.require_irql_at_most(call, kDispatchLevel))
        return STOR_STATUS_INVALID_IRQL;
    if (host.faults().fire(call))
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    *buffer = allocate_adapter_pool(a, bytes, tag, PoolKind::NonPaged);
    return *buffer != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
}

ULONG free_pool(AdapterRecord& a, PVOID buffer) {
    Host& host = Host::current();
    count_pool_call(a);
    const char* call = "StorPortFreePool";
    if (!host.require_irql_at_most(call, kDispatchLevel))
        return STOR_STATUS_INVALID_IRQL;
    // The DMA mapping goes first, while the block still exists; after the free its address could
    // belong to another allocation.
    unmap_pool_for_dma(a, buffer);
    // The miniport's free call carries no tag, so zero is passed in its place. The pool's answer
    // decides the status, and a block it refuses becomes an invalid parameter.
    return host.pool().free(call, buffer, 0, PoolKind::NonPaged) ? STOR_STATUS_SUCCESS
                                                                 : STOR_STATUS_INVALID_PARAMETER;
}

// Page-aligned pool mapped as one physical run that honours the caller's address range and
// boundary; the block remembers what was asked (node, cache type, limits) for tests.
ULONG allocate_contiguous(AdapterRecord& a, SIZE_T bytes, const ContiguousAllocation& request,
                          PVOID* buffer) {
    Host& host = Host::current();
    count_pool_call(a);
    const char* call = "StorPortAllocateContiguousMemorySpecifyCacheNode";
    // A zero length is refused here, before the output is cleared, so in that case the caller's
    // pointer keeps its old value.
    if (buffer == nullptr || bytes == 0)
        return STOR_STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    if (!host.require_irql_at_most(call, kDispatchLevel))
        return STOR_STATUS_INVALID_IRQL;
    if (host.faults().fire(call))
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    void* memory = allocate_adapter_pool(a, bytes, kContiguousTag, PoolKind::Contiguous, kPageSize);
    if (memory == nullptr)
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    std::memset(memory, 0, bytes);
    DmaLimits limits{request.lowest, request.highest, request.boundary};
    // The pool block exists before its physical placement is known. If no run fits the limits, the
    // block is given back with the same tag and kind, so a failed call leaves no allocation behind
    // and the caller still sees null.
    if (!host.dma().map_within(memory, bytes, "contiguous memory", limits)) {
        host.pool().free(call, memory, kContiguousTag, PoolKind::Contiguous);
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    ContiguousAllocation& block = a.contiguous[memory];
    // The whole request is copied first and the actual address and size are filled in after it;
    // the other way round, the copy would overwrite them.
    block = request;
    block.address = memory;
    block.bytes = bytes;
    // The physical start is read back from the mapping made above, so the record holds the address
    // that was really assigned within the limits.
    host.dma().translate(memory, &block.physical, nullptr);
    *buffer = memory;
    return STOR_STATUS_SUCCESS;
}

ULONG free_contiguous(AdapterRecord& a, PVOID base, SIZE_T bytes) {
    Host& host = Host::current();
    count_pool_call(a);
    const char* call = "StorPortFreeContiguousMemorySpecifyCache";
    if (!host.require_irql_at_most(call, kDispatchLevel))
        return STOR_STATUS_INVALID_IRQL;
    const PoolBlock* block = host.pool().find(base);
    // The kind is checked before the mapping is touched, so ordinary pool passed to this routine
    // is refused with its mapping and record left alone.
    if (block == nullptr || block->kind != PoolKind::Contiguous) {
        host.pool().free(call, base, 0, PoolKind::Contiguous);  // reports the unknown block
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // Teardown order matters: the mapping is removed while the memory still exists, then the block
    // is freed, and last the adapter's record of it is erased so that the address can be recorded
    // again by a later allocation.
    host.dma().unmap(base, bytes);
    host.pool().free(call, base, 0, PoolKind::Contiguous);
    a.contiguous.erase(base);
    return STOR_STATUS_SUCCESS;
}

// One routine serves both directions: old_irql is used only when acquiring and restore only when
// releasing. The caller keeps the IRQL it receives from the acquire and hands it back at the
// release.
ULONG message_spin_lock(AdapterRecord& a, bool acquire, ULONG message, ULONG* old_irql,
                        ULONG restore) {
    Host& host = Host::current();
    const char* call = acquire ? "StorPortAcquireMSISpinLock" : "StorPortReleaseMSISpinLock";
    PortLock* lock = message_lock(a, message);
    // Without MSI-X no messages are granted, which is why the text below reports zero then,
    // whatever a.messages holds.
    if (lock == nullptr) {
        host.violation(call, "no such message",
                       "message " + std::to_string(message) + " is not one Storport granted (" +
                           std::to_string(a.msix ? a.messages : 0) + " granted)");
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (acquire) {
        if (old_irql == nullptr)
            return STOR_STATUS_INVALID_PARAMETER;
        *old_irql = host.irql();
        // The old IRQL is stored before this call, because taking the lock raises the processor to
        // kDirql and the earlier level could no longer be read.
        return host.locks().acquire(call, lock, lock->name, lock->rank, kDirql)
                   ? STOR_STATUS_SUCCESS
                   : STOR_STATUS_UNSUCCESSFUL;
    }
    return host.locks().release(call, lock, static_cast<int>(restore)) ? STOR_STATUS_SUCCESS
                                                                       : STOR_STATUS_UNSUCCESSFUL;
}

ULONG message_information(AdapterRecord& a, ULONG message, PMESSAGE_INTERRUPT_INFORMATION info) {
    Host& host = Host::current();
    if (info == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    if (host.faults().fire("StorPortGetMSIInfo"))
        return STOR_STATUS_UNSUCCESSFUL;
    // Message numbers start at zero, so with 4 granted messages 0 to 3 are accepted and 4 is
    // refused. An adapter without MSI-X gets a refusal for any number.
    if (!a.msix || message >= a.messages)
        return STOR_STATUS_INVALID_PARAMETER;
    std::memset(info, 0, sizeof *info);
    info->MessageId = message;
    // Data and vector are derived from the message number, so each message has its own pair:
    // message 3 gets data 0x4003 and vector 0x63. The address is the same for all of them.
    info->MessageData = 0x4000 + message;
    info->MessageAddress.QuadPart = 0xFEE00000;
    info->InterruptVector = 0x60 + message;
    info->InterruptLevel = kDirql;
    info->InterruptMode = Latched;
    return STOR_STATUS_SUCCESS;
}

// Query fills in what this port supports for the caller's version; set keeps the options.
// From version 4 both report the adapter's NUMA node in DeviceNode, and a set with
// STOR_PERF_ADV_CONFIG_LOCALITY fills MessageTargets with the affinity of every granted
// message.
ULONG performance_options(AdapterRecord& a, BOOLEAN query, PPERF_CONFIGURATION_DATA data) {
    Host& host = Host::current();
    if (data == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    if (host.faults().fire("StorPortInitializePerfOpts"))
        return STOR_STATUS_UNSUCCESSFUL;
    // Versions below 2 are refused, while versions above 4 are treated as 4. A query therefore
    // returns the version actually served, which may be lower than the one the caller asked for.
    if (data->Version < STOR_PERF_VERSION_2)
        return STOR_STATUS_UNSUPPORTED_VERSION;
    ULONG version = std::min<ULONG>(data->Version, STOR_PERF_VERSION_4);
    ULONG supported = version >= STOR_PERF_VERSION_4   ? kSupportedPerfV4
                      : version == STOR_PERF_VERSION_3 ? kSupportedPerfV3
                                                       : kSupportedPerfV2;
    if (query) {
        data->Version = version;
        data->Size = sizeof(PERF_CONFIGURATION_DATA);
        data->Flags = supported;
        data->ConcurrentChannels = processor_count(host.topology);
        data->FirstRedirectionMessageNumber = 0;
        // The last message number is inclusive, so 8 granted messages give 7. Without MSI-X both
        // ends of the range are zero.
        data->LastRedirectionMessageNumber = a.msix && a.messages > 0 ? a.messages - 1 : 0;
        if (version >= STOR_PERF_VERSION_4)
            data->DeviceNode = a.function->numa_node();
        return STOR_STATUS_SUCCESS;
    }
    // One unsupported flag refuses the whole set. A version 2 caller that asks for interrupt
    // message ranges fails here, because that flag enters the mask at version 3.
    if ((data->Flags & ~supported) != 0)
        return STOR_STATUS_INVALID_PARAMETER;
    // The kept range is used later without another check, so it must be in order, and with MSI-X
    // its end must be a granted message.
    if ((data->Flags & STOR_PERF_INTERRUPT_MESSAGE_RANGES) &&
        (data->FirstRedirectionMessageNumber > data->LastRedirectionMessageNumber ||
         (a.msix && data->LastRedirectionMessageNumber >= a.messages))) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    bool locality = (data->Flags & STOR_PERF_ADV_CONFIG_LOCALITY) != 0;
    if (locality && data->MessageTargets == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    // Nothing is stored until every check has passed, so a refused set leaves the earlier options
    // in force. From here on, perf_set lets start_io_parameters answer.
    a.perf = *data;
    a.perf.Version = version;
    a.perf.MessageTargets = nullptr;  // the miniport's array; Storport does not keep it
    a.perf_set = true;
    if (version >= STOR_PERF_VERSION_4)
        data->DeviceNode = a.function->numa_node();
    unsigned messages = a.msix ? a.messages : 0;
    // The caller's array needs one element per granted message, since the loop writes them all.
    // Without the locality flag, or without MSI-X, it writes none and the array may be null.
    for (unsigned m = 0; locality && m < messages; ++m) {
        ProcessorPlace p = place_of(host.topology, message_target(host.topology, m, messages));
        std::memset(&data->MessageTargets[m], 0, sizeof(GROUP_AFFINITY));
        data->MessageTargets[m].Group = p.group;
        // The mask bit is the processor's number within its group, not its index in the system:
        // number 5 gives mask 0x20.
        data->MessageTargets[m].Mask = KAFFINITY{1} << p.number;
    }
    return STOR_STATUS_SUCCESS;
}

// The message a request issued on `processor` completes on, among messages first..last: the
// one delivered to that processor, else the one delivered to the nearest processor below it,
// else the one delivered to the lowest processor (the lowest message number among equals).
ULONG message_for_processor(const AdapterRecord& a, ULONG first, ULONG last, uint32_t processor) {
    // The first message is the initial candidate, so the range must not be empty, and a.messages
    // must not be zero because the targets are computed from it. The caller ensures both.
    const ProcessorTopology& t = Host::current().topology;
    ULONG best = first;
    uint32_t best_target = message_target(t, first, a.messages);
    for (ULONG m = first + 1; m <= last; ++m) {
        uint32_t target = message_target(t, m, a.messages);
        bool best_below = best_target <= processor;
        // The first clause prefers the highest target at or below the processor; the second
        // applies only while no such target has been found and moves towards the lowest one. With
        // targets 0, 2, 4 and 6, processor 5 gets the message for 4. With targets 6 and 4,
        // processor 1 also gets the one for 4. The strict comparisons keep the earlier message on
        // a tie.
        if ((target <= processor && (!best_below || target > best_target)) ||
            (!best_below && target < best_target)) {
            best = m;
            best_target = target;
        }
    }
    return best;
}

// The message and channel for a request the miniport holds: those of the processor that
// issued it, wherever build-I/O or start-I/O runs.
ULONG start_io_parameters(AdapterRecord& a, PSCSI_REQUEST_BLOCK srb,
                          PSTARTIO_PERFORMANCE_PARAMETERS params) {
    Host& host = Host::current();
    if (params == nullptr || srb == nullptr ||
        params->Size < sizeof(STARTIO_PERFORMANCE_PARAMETERS)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (host.faults().fire("StorPortGetStartIoPerfParams"))
        return STOR_STATUS_UNSUCCESSFUL;
    // The miniport must first have set options with at least one of these two flags; a query alone
    // does not count, as it stores nothing.
    if (!a.perf_set ||
        !(a.perf.Flags & (STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS))) {
        return STOR_STATUS_UNSUCCESSFUL;
    }
    const RequestRecord* r = request_of_srb(a, srb);
    if (r == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    ULONG first = 0;
    ULONG last = a.msix && a.messages > 0 ? a.messages - 1 : 0;
    // A range given at set time replaces the default of all granted messages, which restricts
    // completions to the messages the miniport reserved for redirection.
    if (a.perf.Flags & STOR_PERF_INTERRUPT_MESSAGE_RANGES) {
        first = a.perf.FirstRedirectionMessageNumber;
        last = a.perf.LastRedirectionMessageNumber;
    }
    params->MessageNumber =
        a.msix && a.messages > 0 ? message_for_processor(a, first, last, r->processor) : 0;
    // The channel count comes from the miniport and may be zero, so it is raised to at least one
    // before the remainder is taken. With 4 channels, a request from processor 9 gets channel 1.
    ULONG channels = (a.perf.Flags & STOR_PERF_CONCURRENT_CHANNELS)
                         ? std::max<ULONG>(a.perf.ConcurrentChannels, 1)
                         : 1;
    params->ChannelNumber = r->processor % channels;
    return STOR_STATUS_SUCCESS;
}

ULONG log_system_event(AdapterRecord& a, PSTOR_LOG_EVENT_DETAILS details, PULONG maximum) {
    Host& host = Host::current();
    (void)maximum;
    // Counts and pointers are checked together, so the loops below can read both lists: a null
    // list is accepted only with a count of zero.
    if (details == nullptr || details->InterfaceRevision != STOR_CURRENT_LOG_INTERFACE_REVISION ||
        details->Size < sizeof(STOR_LOG_EVENT_DETAILS) ||
        details->StringCount > STOR_LOG_EVENT_MAX_STRING_COUNT ||
        (details->StringCount != 0 && details->StringList == nullptr) ||
        (details->DumpDataSize != 0 && details->DumpData == nullptr)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (host.faults().fire("StorPortLogSystemEvent"))
        return STOR_STATUS_UNSUCCESSFUL;
    EventRecord e;
    e.source = EventSource::StorPortLogSystemEvent;
    e.driver = a.instance;
    e.time = host.now();
    e.error_code = details->ErrorCode;
    e.unique_id = details->UniqueId;
    e.path_id = details->PathId;
    e.target_id = details->TargetId;
    e.lun = details->LunId;
    // The strings are converted into the record's own storage, so the event does not depend on the
    // miniport's buffers after the call.
    for (ULONG i = 0; i < details->StringCount; ++i)
        e.strings.push_back(utf8_of_wide(details->StringList[i]));
    const auto* words = static_cast<const uint8_t*>(details->DumpData);
    // Dump data is taken in whole 32-bit words, so 8 bytes give two words. The copy through memcpy
    // puts no alignment demand on the miniport's buffer.
    for (ULONG off = 0; off + 4 <= details->DumpDataSize; off += 4) {
        uint32_t w;
        std::memcpy(&w, words + off, 4);
        e.dump_data.push_back(w);
    }
    host.event_log().add(std::move(e));
    return STOR_STATUS_SUCCESS;
}

ULONG processor_relationship(PPROCESSOR_NUMBER number, LOGICAL_PROCESSOR_RELATIONSHIP type,
                             PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, PULONG length) {
    Host& host = Host::current();
    const ProcessorTopology& t = host.topology;
    if (length == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    // A null processor number means the processor making the call; otherwise index_of replaces
    // this index or the call is refused.
    uint32_t index = host.current_processor();
    if (number != nullptr && !index_of(t, number->Group, number->Number, &index))
        return STOR_STATUS_INVALID_PARAMETER;
    // The relationship structures share a union, so the offset of Processor is the header size for
    // the other types as well.
    ULONG header = FIELD_OFFSET(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
    ULONG needed;
    switch (type) {
        case RelationProcessorCore:
        case RelationProcessorPackage:
            needed = header + sizeof(PROCESSOR_RELATIONSHIP);
            break;
        case RelationNumaNode:
            needed = header + sizeof(NUMA_NODE_RELATIONSHIP);
            break;
        // The structure declares a single GroupInfo element, so the size is counted from that
        // array's offset, with one element for each group.
        case RelationGroup:
            needed = header + FIELD_OFFSET(GROUP_RELATIONSHIP, GroupInfo) +
                     t.groups * sizeof(PROCESSOR_GROUP_INFO);
            break;
        default:
            return STOR_STATUS_INVALID_PARAMETER;
    }
    if (host.faults().fire("StorPortGetLogicalProcessorRelationship"))
        return STOR_STATUS_UNSUCCESSFUL;
    // A caller may pass a null buffer to learn the size, then call again with enough room. The
    // length is written in both cases, with the same value.
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        return STOR_STATUS_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 0, needed);
    buffer->Relationship = type;
    buffer->Size = needed;
    ProcessorPlace place = place_of(t, index);
    switch (type) {
        case RelationProcessorCore: {
            GroupMask core = core_of(t, index);
            buffer->Processor.Flags = t.threads_per_core > 1 ? LTP_PC_SMT : 0;
            buffer->Processor.GroupCount = 1;
            buffer->Processor.GroupMask[0].Group = core.group;
            buffer->Processor.GroupMask[0].Mask = core.mask;
            break;
        }
        // The topology has no separate package level here: a package is reported as the
        // processor's whole group.
        case RelationProcessorPackage:
            buffer->Processor.GroupCount = 1;
            buffer->Processor.GroupMask[0].Group = place.group;
            buffer->Processor.GroupMask[0].Mask = group_mask(t, place.group);
            break;
        case RelationNumaNode:
            buffer->NumaNode.NodeNumber = place.node;
            buffer->NumaNode.GroupCount = 1;
            buffer->NumaNode.GroupMask.Group = place.group;
            // The node's mask is limited to the group of the processor asked about, because this
            // answer has room for one group only.
            buffer->NumaNode.GroupMask.Mask = node_mask_in_group(t, place.node, place.group);
            break;
        case RelationGroup:
            buffer->Group.MaximumGroupCount = t.groups;
            buffer->Group.ActiveGroupCount = t.groups;
            for (uint16_t g = 0; g < t.groups; ++g) {
                buffer->Group.GroupInfo[g].MaximumProcessorCount =
                    static_cast<UCHAR>(t.processors_per_group);
                buffer->Group.GroupInfo[g].ActiveProcessorCount =
                    static_cast<UCHAR>(t.processors_per_group);
                buffer->Group.GroupInfo[g].ActiveProcessorMask = group_mask(t, g);
            }
            break;
        // Other types were already refused when the size was computed, so a new type needs a case
        // in both switches.
        default:
            break;
    }
    *length = needed;
    return STOR_STATUS_SUCCESS;
}

}  // namespace

extern "C" ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE FunctionCode,
                                          PVOID HwDeviceExtension, ...) {
    Host& host = Host::current();
    AdapterRecord* a = adapter_of("StorPortExtendedFunction", HwDeviceExtension);
    if (a == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, HwDeviceExtension);
    // Each case sets the status and breaks instead of returning, so that va_end below runs on
    // every path after va_start.
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    const ProcessorTopology& t = host.topology;
    switch (FunctionCode) {
        case ExtFunctionAllocatePool: {
            // Arguments are read in separate statements, in the order the miniport passed them.
            // Several va_arg reads inside one call would have no defined order and could swap
            // values.
            ULONG bytes = va_arg(args, ULONG);
            ULONG tag = va_arg(args, ULONG);
            PVOID* buffer = va_arg(args, PVOID*);
            status = allocate_pool(*a, bytes, tag, buffer);
            break;
        }
        case ExtFunctionFreePool:
            status = free_pool(*a, va_arg(args, PVOID));
            break;
        case ExtFunctionAcquireMSISpinLock: {
            ULONG message = va_arg(args, ULONG);
            PULONG old = va_arg(args, PULONG);
            status = message_spin_lock(*a, true, message, old, 0);
            break;
        }
        case ExtFunctionReleaseMSISpinLock: {
            ULONG message = va_arg(args, ULONG);
            ULONG old = va_arg(args, ULONG);
            status = message_spin_lock(*a, false, message, nullptr, old);
            break;
        }
        case ExtFunctionGetMessageInterruptInformation: {
            ULONG message = va_arg(args, ULONG);
            auto info = va_arg(args, PMESSAGE_INTERRUPT_INFORMATION);
            status = message_information(*a, message, info);
            break;
        }
        case ExtFunctionInitializePerformanceOptimizations: {
            // BOOLEAN is promoted to int when passed through the ellipsis, so it must be read as
            // int and narrowed. The USHORT group number below is read the same way.
            BOOLEAN query = static_cast<BOOLEAN>(va_arg(args, int));
            auto data = va_arg(args, PPERF_CONFIGURATION_DATA);
            status = performance_options(*a, query, data);
            break;
        }
        case ExtFunctionGetStartIoPerformanceParameters: {
            auto srb = va_arg(args, PSCSI_REQUEST_BLOCK);
            auto params = va_arg(args, PSTARTIO_PERFORMANCE_PARAMETERS);
            status = start_io_parameters(*a, srb, params);
            break;
        }
        case ExtFunctionLogSystemEvent: {
            auto details = va_arg(args, PSTOR_LOG_EVENT_DETAILS);
            PULONG maximum = va_arg(args, PULONG);
            status = log_system_event(*a, details, maximum);
            break;
        }
        case ExtFunctionGetCurrentProcessorNumber: {
            auto number = va_arg(args, PPROCESSOR_NUMBER);
            status = answer_query(number != nullptr, "StorPortGetCurrentProcessorNumber", [&] {
                ProcessorPlace p = place_of(t, host.current_processor());
                number->Group = p.group;
                number->Number = p.number;
                number->Reserved = 0;
            });
            break;
        }
        case ExtFunctionGetActiveGroupCount: {
            PUSHORT groups = va_arg(args, PUSHORT);
            status = answer_query(groups != nullptr, "StorPortGetActiveGroupCount",
                                  [&] { *groups = t.groups; });
            break;
        }
        case ExtFunctionGetGroupAffinity: {
            USHORT group = static_cast<USHORT>(va_arg(args, int));
            PKAFFINITY mask = va_arg(args, PKAFFINITY);
            // The group is checked together with the pointer, so group_mask is asked only about
            // groups that exist: with 2 groups, 0 and 1 pass.
            status = answer_query(mask != nullptr && group < t.groups, "StorPortGetGroupAffinity",
                                  [&] { *mask = group_mask(t, group); });
            break;
        }
        case ExtFunctionGetActiveNodeCount: {
            PULONG nodes = va_arg(args, PULONG);
            status = answer_query(nodes != nullptr, "StorPortGetActiveNodeCount",
                                  [&] { *nodes = node_count(t); });
            break;
        }
        case ExtFunctionGetNodeAffinity: {
            ULONG node = va_arg(args, ULONG);
            PGROUP_AFFINITY affinity = va_arg(args, PGROUP_AFFINITY);
            status = answer_query(affinity != nullptr && node < node_count(t),
                                  "StorPortGetNodeAffinity", [&] {
                                      GroupMask g = node_affinity(t, node);
                                      std::memset(affinity, 0, sizeof *affinity);
                                      affinity->Group = g.group;
                                      affinity->Mask = g.mask;
                                  });
            break;
        }
        case ExtFunctionGetHighestNodeNumber: {
            PULONG highest = va_arg(args, PULONG);
            status = answer_query(highest != nullptr, "StorPortGetHighestNodeNumber",
                                  [&] { *highest = node_count(t) - 1; });
            break;
        }
        case ExtFunctionGetLogicalProcessorRelationship: {
            auto number = va_arg(args, PPROCESSOR_NUMBER);
            auto type = static_cast<LOGICAL_PROCESSOR_RELATIONSHIP>(va_arg(args, int));
            auto buffer = va_arg(args, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX);
            PULONG length = va_arg(args, PULONG);
            status = processor_relationship(number, type, buffer, length);
            break;
        }
        case ExtFunctionAllocateContiguousMemorySpecifyCacheNode: {
            SIZE_T bytes = va_arg(args, SIZE_T);
            ContiguousAllocation request;
            // The three addresses have the same type, so the compiler cannot notice a swap;
            // lowest, highest and boundary must be read in this order.
            request.lowest = static_cast<uint64_t>(va_arg(args, PHYSICAL_ADDRESS).QuadPart);
            request.highest = static_cast<uint64_t>(va_arg(args, PHYSICAL_ADDRESS).QuadPart);
            request.boundary = static_cast<uint64_t>(va_arg(args, PHYSICAL_ADDRESS).QuadPart);
            request.cache_type = static_cast<MEMORY_CACHING_TYPE>(va_arg(args, int));
            request.preferred_node = va_arg(args, ULONG);
            PVOID* buffer = va_arg(args, PVOID*);
            status = allocate_contiguous(*a, bytes, request, buffer);
            break;
        }
        case ExtFunctionFreeContiguousMemorySpecifyCache: {
            PVOID base = va_arg(args, PVOID);
            SIZE_T bytes = va_arg(args, SIZE_T);
            (void)va_arg(args, int);
            // The cache type was read only to consume the argument and plays no part in the free.
            status = free_contiguous(*a, base, bytes);
            break;
        }
        case ExtFunctionGetSystemPortNumber: {
            auto address = va_arg(args, PSTOR_ADDRESS);
            if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8) {
                status = STOR_STATUS_INVALID_PARAMETER;
                break;
            }
            // Each failing call uses up one of the configured failures: with a value of 2, two
            // calls with a valid address fail and the third gets the port number. Calls refused
            // above for a bad address do not use one up.
            if (a->port_number_failures != 0) {
                --a->port_number_failures;
                status = STOR_STATUS_UNSUCCESSFUL;
                break;
            }
            address->Port = static_cast<USHORT>(a->port_number);
            status = STOR_STATUS_SUCCESS;
            break;
        }
        default:
            status = STOR_STATUS_NOT_IMPLEMENTED;
            break;
    }
    va_end(args);
    return status;
}
