// StorPortExtendedFunction: pool, contiguous memory, MSI-X message locks and information,
// performance options and start-I/O parameters, system events, processor groups, NUMA nodes
// and processor relationships from the host's topology, and the system port number.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "dma.h"
#include "event_log.h"
#include "pool.h"
#include "port_internal.h"

using namespace sim;
using namespace sim::storport;
using namespace sim::storport::detail;

namespace {

constexpr uint32_t kContiguousTag = 0x6D437453;  // 'StCm'
constexpr ULONG kSupportedPerfV2 = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS;
constexpr ULONG kSupportedPerfV3 = kSupportedPerfV2 | STOR_PERF_INTERRUPT_MESSAGE_RANGES;
constexpr ULONG kSupportedPerfV4 = kSupportedPerfV3 | STOR_PERF_ADV_CONFIG_LOCALITY | STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO;

uint32_t processor_total(const Host& host) {
    return std::max<uint32_t>(1, host.topology.groups * host.topology.processors_per_group);
}

KAFFINITY mask_of(uint32_t first, uint32_t count) {
    KAFFINITY mask = 0;
    for (uint32_t i = 0; i < count && first + i < 64; ++i) mask |= KAFFINITY{1} << (first + i);
    return mask;
}

uint32_t node_of(const Host& host, uint32_t index) {
    uint32_t nodes = std::max<uint32_t>(1, host.topology.numa_nodes);
    uint32_t per_node = std::max<uint32_t>(1, processor_total(host) / nodes);
    return std::min(index / per_node, nodes - 1);
}

ULONG allocate_pool(AdapterRecord& a, ULONG bytes, ULONG tag, PVOID* buffer) {
    Host& host = Host::current();
    const char* call = "StorPortAllocatePool";
    if (buffer == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    if (!host.require_irql_at_most(call, kDispatchLevel)) return STOR_STATUS_INVALID_IRQL;
    if (host.faults().fire(call)) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    *buffer = allocate_adapter_pool(a, bytes, tag, PoolKind::NonPaged);
    return *buffer != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
}

ULONG free_pool(PVOID buffer) {
    Host& host = Host::current();
    const char* call = "StorPortFreePool";
    if (!host.require_irql_at_most(call, kDispatchLevel)) return STOR_STATUS_INVALID_IRQL;
    return host.pool().free(call, buffer, 0, PoolKind::NonPaged) ? STOR_STATUS_SUCCESS : STOR_STATUS_INVALID_PARAMETER;
}

ULONG allocate_contiguous(AdapterRecord& a, SIZE_T bytes, PVOID* buffer) {
    Host& host = Host::current();
    const char* call = "StorPortAllocateContiguousMemorySpecifyCacheNode";
    if (buffer == nullptr || bytes == 0) return STOR_STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    if (!host.require_irql_at_most(call, kDispatchLevel)) return STOR_STATUS_INVALID_IRQL;
    if (host.faults().fire(call)) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    void* memory = allocate_adapter_pool(a, bytes, kContiguousTag, PoolKind::Contiguous, kPageSize);
    if (memory == nullptr) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    std::memset(memory, 0, bytes);
    if (!host.dma().map(memory, bytes, "contiguous memory", true)) {
        host.pool().free(call, memory, kContiguousTag, PoolKind::Contiguous);
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    *buffer = memory;
    return STOR_STATUS_SUCCESS;
}

ULONG free_contiguous(PVOID base, SIZE_T bytes) {
    Host& host = Host::current();
    const char* call = "StorPortFreeContiguousMemorySpecifyCache";
    if (!host.require_irql_at_most(call, kDispatchLevel)) return STOR_STATUS_INVALID_IRQL;
    const PoolBlock* block = host.pool().find(base);
    if (block == nullptr || block->kind != PoolKind::Contiguous) {
        host.pool().free(call, base, 0, PoolKind::Contiguous);  // reports the unknown block
        return STOR_STATUS_INVALID_PARAMETER;
    }
    host.dma().unmap(base, bytes);
    host.pool().free(call, base, 0, PoolKind::Contiguous);
    return STOR_STATUS_SUCCESS;
}

ULONG message_spin_lock(AdapterRecord& a, bool acquire, ULONG message, ULONG* old_irql, ULONG restore) {
    Host& host = Host::current();
    const char* call = acquire ? "StorPortAcquireMSISpinLock" : "StorPortReleaseMSISpinLock";
    PortLock* lock = message_lock(a, message);
    if (lock == nullptr) {
        host.violation(call, "no such message", "message " + std::to_string(message) + " is not one Storport granted (" +
                                                    std::to_string(a.msix ? a.messages : 0) + " granted)");
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (acquire) {
        if (old_irql == nullptr) return STOR_STATUS_INVALID_PARAMETER;
        *old_irql = host.irql();
        return host.locks().acquire(call, lock, lock->name, lock->rank, kDirql) ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
    }
    return host.locks().release(call, lock, static_cast<int>(restore)) ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
}

ULONG message_information(AdapterRecord& a, ULONG message, PMESSAGE_INTERRUPT_INFORMATION info) {
    Host& host = Host::current();
    if (info == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    if (host.faults().fire("StorPortGetMSIInfo")) return STOR_STATUS_UNSUCCESSFUL;
    if (!a.msix || message >= a.messages) return STOR_STATUS_INVALID_PARAMETER;
    std::memset(info, 0, sizeof *info);
    info->MessageId = message;
    info->MessageData = 0x4000 + message;
    info->MessageAddress.QuadPart = 0xFEE00000;
    info->InterruptVector = 0x60 + message;
    info->InterruptLevel = kDirql;
    info->InterruptMode = Latched;
    return STOR_STATUS_SUCCESS;
}

// Query fills in what this port supports for the caller's version; set keeps the options.
ULONG performance_options(AdapterRecord& a, BOOLEAN query, PPERF_CONFIGURATION_DATA data) {
    Host& host = Host::current();
    if (data == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    if (host.faults().fire("StorPortInitializePerfOpts")) return STOR_STATUS_UNSUCCESSFUL;
    if (data->Version < STOR_PERF_VERSION_2) return STOR_STATUS_UNSUPPORTED_VERSION;
    ULONG version = std::min<ULONG>(data->Version, STOR_PERF_VERSION_4);
    ULONG supported = version >= STOR_PERF_VERSION_4 ? kSupportedPerfV4 : version == STOR_PERF_VERSION_3 ? kSupportedPerfV3 : kSupportedPerfV2;
    if (query) {
        data->Version = version;
        data->Size = sizeof(PERF_CONFIGURATION_DATA);
        data->Flags = supported;
        data->ConcurrentChannels = processor_total(host);
        data->FirstRedirectionMessageNumber = 0;
        data->LastRedirectionMessageNumber = a.msix && a.messages > 0 ? a.messages - 1 : 0;
        return STOR_STATUS_SUCCESS;
    }
    if ((data->Flags & ~supported) != 0) return STOR_STATUS_INVALID_PARAMETER;
    if ((data->Flags & STOR_PERF_INTERRUPT_MESSAGE_RANGES) &&
        (data->FirstRedirectionMessageNumber > data->LastRedirectionMessageNumber ||
         (a.msix && data->LastRedirectionMessageNumber >= a.messages))) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    a.perf = *data;
    a.perf.Version = version;
    a.perf_set = true;
    return STOR_STATUS_SUCCESS;
}

// The message and channel a request started on the current processor completes on.
ULONG start_io_parameters(AdapterRecord& a, PSCSI_REQUEST_BLOCK srb, PSTARTIO_PERFORMANCE_PARAMETERS params) {
    Host& host = Host::current();
    if (params == nullptr || srb == nullptr || params->Size < sizeof(STARTIO_PERFORMANCE_PARAMETERS)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (host.faults().fire("StorPortGetStartIoPerfParams")) return STOR_STATUS_UNSUCCESSFUL;
    if (!a.perf_set || !(a.perf.Flags & (STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS))) {
        return STOR_STATUS_UNSUCCESSFUL;
    }
    uint32_t processor = host.current_processor();
    ULONG first = 0;
    ULONG count = a.msix ? a.messages : 1;
    if (a.perf.Flags & STOR_PERF_INTERRUPT_MESSAGE_RANGES) {
        first = a.perf.FirstRedirectionMessageNumber;
        count = a.perf.LastRedirectionMessageNumber - first + 1;
    }
    params->MessageNumber = a.msix ? first + processor % std::max<ULONG>(count, 1) : 0;
    ULONG channels = (a.perf.Flags & STOR_PERF_CONCURRENT_CHANNELS) ? std::max<ULONG>(a.perf.ConcurrentChannels, 1) : 1;
    params->ChannelNumber = processor % channels;
    return STOR_STATUS_SUCCESS;
}

ULONG log_system_event(AdapterRecord& a, PSTOR_LOG_EVENT_DETAILS details, PULONG maximum) {
    Host& host = Host::current();
    (void)maximum;
    if (details == nullptr || details->InterfaceRevision != STOR_CURRENT_LOG_INTERFACE_REVISION ||
        details->Size < sizeof(STOR_LOG_EVENT_DETAILS) || details->StringCount > STOR_LOG_EVENT_MAX_STRING_COUNT ||
        (details->StringCount != 0 && details->StringList == nullptr) ||
        (details->DumpDataSize != 0 && details->DumpData == nullptr)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (host.faults().fire("StorPortLogSystemEvent")) return STOR_STATUS_UNSUCCESSFUL;
    EventRecord e;
    e.source = EventSource::StorPortLogSystemEvent;
    e.driver = a.instance;
    e.time = host.now();
    e.error_code = details->ErrorCode;
    e.unique_id = details->UniqueId;
    e.path_id = details->PathId;
    e.target_id = details->TargetId;
    e.lun = details->LunId;
    for (ULONG i = 0; i < details->StringCount; ++i) e.strings.push_back(utf8_of_wide(details->StringList[i]));
    const auto* words = static_cast<const uint8_t*>(details->DumpData);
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
    if (length == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    uint32_t per_group = std::max<uint32_t>(1, t.processors_per_group);
    uint32_t index = host.current_processor();
    if (number != nullptr) {
        if (number->Group >= t.groups || number->Number >= per_group) return STOR_STATUS_INVALID_PARAMETER;
        index = number->Group * per_group + number->Number;
    }
    uint16_t group = static_cast<uint16_t>(index / per_group);
    uint32_t in_group = index % per_group;
    ULONG header = FIELD_OFFSET(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
    ULONG needed;
    switch (type) {
        case RelationProcessorCore:
        case RelationProcessorPackage: needed = header + sizeof(PROCESSOR_RELATIONSHIP); break;
        case RelationNumaNode: needed = header + sizeof(NUMA_NODE_RELATIONSHIP); break;
        case RelationGroup:
            needed = header + FIELD_OFFSET(GROUP_RELATIONSHIP, GroupInfo) + t.groups * sizeof(PROCESSOR_GROUP_INFO);
            break;
        default: return STOR_STATUS_INVALID_PARAMETER;
    }
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        return STOR_STATUS_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 0, needed);
    buffer->Relationship = type;
    buffer->Size = needed;
    uint32_t smt = std::max<uint32_t>(1, t.threads_per_core);
    switch (type) {
        case RelationProcessorCore:
            buffer->Processor.Flags = smt > 1 ? LTP_PC_SMT : 0;
            buffer->Processor.GroupCount = 1;
            buffer->Processor.GroupMask[0].Group = group;
            buffer->Processor.GroupMask[0].Mask = mask_of(in_group / smt * smt, std::min(smt, per_group - in_group / smt * smt));
            break;
        case RelationProcessorPackage:
            buffer->Processor.GroupCount = 1;
            buffer->Processor.GroupMask[0].Group = group;
            buffer->Processor.GroupMask[0].Mask = mask_of(0, per_group);
            break;
        case RelationNumaNode: {
            uint32_t node = node_of(host, index);
            uint32_t nodes = std::max<uint32_t>(1, t.numa_nodes);
            uint32_t per_node = std::max<uint32_t>(1, processor_total(host) / nodes);
            uint32_t first = node * per_node;
            uint32_t last = node + 1 == nodes ? processor_total(host) : first + per_node;
            buffer->NumaNode.NodeNumber = node;
            buffer->NumaNode.GroupCount = 1;
            buffer->NumaNode.GroupMask.Group = group;
            uint32_t lo = std::max(first, group * per_group);
            uint32_t hi = std::min(last, (group + 1u) * per_group);
            buffer->NumaNode.GroupMask.Mask = hi > lo ? mask_of(lo - group * per_group, hi - lo) : 0;
            break;
        }
        case RelationGroup:
            buffer->Group.MaximumGroupCount = t.groups;
            buffer->Group.ActiveGroupCount = t.groups;
            for (uint16_t g = 0; g < t.groups; ++g) {
                buffer->Group.GroupInfo[g].MaximumProcessorCount = static_cast<UCHAR>(per_group);
                buffer->Group.GroupInfo[g].ActiveProcessorCount = static_cast<UCHAR>(per_group);
                buffer->Group.GroupInfo[g].ActiveProcessorMask = mask_of(0, per_group);
            }
            break;
        default: break;
    }
    *length = needed;
    return STOR_STATUS_SUCCESS;
}

}  // namespace

extern "C" ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, ...) {
    Host& host = Host::current();
    AdapterRecord* a = adapter_of("StorPortExtendedFunction", HwDeviceExtension);
    if (a == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, HwDeviceExtension);
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    const ProcessorTopology& t = host.topology;
    switch (FunctionCode) {
        case ExtFunctionAllocatePool: {
            ULONG bytes = va_arg(args, ULONG);
            ULONG tag = va_arg(args, ULONG);
            PVOID* buffer = va_arg(args, PVOID*);
            status = allocate_pool(*a, bytes, tag, buffer);
            break;
        }
        case ExtFunctionFreePool:
            status = free_pool(va_arg(args, PVOID));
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
            if (number == nullptr) {
                status = STOR_STATUS_INVALID_PARAMETER;
                break;
            }
            uint32_t per_group = std::max<uint32_t>(1, t.processors_per_group);
            number->Group = static_cast<USHORT>(host.current_processor() / per_group);
            number->Number = static_cast<UCHAR>(host.current_processor() % per_group);
            number->Reserved = 0;
            status = STOR_STATUS_SUCCESS;
            break;
        }
        case ExtFunctionGetActiveGroupCount: {
            PUSHORT groups = va_arg(args, PUSHORT);
            if (groups != nullptr) *groups = t.groups;
            status = groups != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INVALID_PARAMETER;
            break;
        }
        case ExtFunctionGetGroupAffinity: {
            USHORT group = static_cast<USHORT>(va_arg(args, int));
            PKAFFINITY mask = va_arg(args, PKAFFINITY);
            if (mask == nullptr || group >= t.groups) {
                status = STOR_STATUS_INVALID_PARAMETER;
                break;
            }
            *mask = mask_of(0, t.processors_per_group);
            status = STOR_STATUS_SUCCESS;
            break;
        }
        case ExtFunctionGetActiveNodeCount: {
            PULONG nodes = va_arg(args, PULONG);
            if (nodes != nullptr) *nodes = std::max<uint32_t>(1, t.numa_nodes);
            status = nodes != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INVALID_PARAMETER;
            break;
        }
        case ExtFunctionGetNodeAffinity: {
            ULONG node = va_arg(args, ULONG);
            PGROUP_AFFINITY affinity = va_arg(args, PGROUP_AFFINITY);
            uint32_t nodes = std::max<uint32_t>(1, t.numa_nodes);
            if (affinity == nullptr || node >= nodes) {
                status = STOR_STATUS_INVALID_PARAMETER;
                break;
            }
            uint32_t per_node = std::max<uint32_t>(1, processor_total(host) / nodes);
            uint32_t per_group = std::max<uint32_t>(1, t.processors_per_group);
            uint32_t first = node * per_node;
            uint32_t count = node + 1 == nodes ? processor_total(host) - first : per_node;
            std::memset(affinity, 0, sizeof *affinity);
            affinity->Group = static_cast<USHORT>(first / per_group);
            uint32_t in_group = first % per_group;
            affinity->Mask = mask_of(in_group, std::min(count, per_group - in_group));
            status = STOR_STATUS_SUCCESS;
            break;
        }
        case ExtFunctionGetHighestNodeNumber: {
            PULONG highest = va_arg(args, PULONG);
            if (highest != nullptr) *highest = std::max<uint32_t>(1, t.numa_nodes) - 1;
            status = highest != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INVALID_PARAMETER;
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
            (void)va_arg(args, PHYSICAL_ADDRESS);  // lowest: all host memory qualifies
            (void)va_arg(args, PHYSICAL_ADDRESS);  // highest: the host has memory above 4 GiB only
            (void)va_arg(args, PHYSICAL_ADDRESS);  // boundary
            (void)va_arg(args, int);               // cache type
            (void)va_arg(args, ULONG);             // preferred node
            PVOID* buffer = va_arg(args, PVOID*);
            status = allocate_contiguous(*a, bytes, buffer);
            break;
        }
        case ExtFunctionFreeContiguousMemorySpecifyCache: {
            PVOID base = va_arg(args, PVOID);
            SIZE_T bytes = va_arg(args, SIZE_T);
            (void)va_arg(args, int);
            status = free_contiguous(base, bytes);
            break;
        }
        case ExtFunctionGetSystemPortNumber: {
            auto address = va_arg(args, PSTOR_ADDRESS);
            if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8) {
                status = STOR_STATUS_INVALID_PARAMETER;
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
