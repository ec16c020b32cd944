// Queue descriptors: the accessor every user of a queue goes through. The layout, pools, locks
// and index publication of the queues join this file with the queue work (T2).
#include "tvport/core/devext.h"
#include "tvport/core/queues.h"

TvQueueDescriptor* TvGetQueueDescriptor(TvDeviceExtension* Adapter, ULONG Queue) {
    if (Queue >= Adapter->NumQueueDescriptors) {
        return nullptr;
    }
    if (Adapter->Qom & TV_QOM_NUMA_PERF) {
        return Adapter->QueueDescriptorTable != nullptr ? Adapter->QueueDescriptorTable[Queue] : nullptr;
    }
    return Adapter->QueueDescriptors != nullptr ? &Adapter->QueueDescriptors[Queue] : nullptr;
}
