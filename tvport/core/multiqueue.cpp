// Multi-queue placement and firmware queue set-up: processor groups and NUMA nodes, the NUMA
// tables and descriptor pointer table of find-adapter, Storport's performance options, ring
// placement on the node of each queue's message, registration of queues 1 and up with the
// firmware, the QoS groups' request queues and the message number of a request. The descriptor
// record and its layout belong to queues.cpp; which queues exist is find-adapter's.
#include "tvport/core/multiqueue.h"

#include "tvport/core/errorlog.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/textlib.h"
#include "tvport/discovery/discovery.h"

#define TV_FW_ATTR_MULTI_QUEUE 0x40
// These bits are tested in the 32-bit options 2 word that TvInitMqFw receives; 0x02000000 is bit
// 25, 0x00040000 bit 18, and so on. TvResponseOptions and TvRequestOptions turn each into its own
// MULTI_QUEUE_INIT option.
#define TV_FO2_RESPONSE_BIT25 0x02000000
#define TV_FO2_BIT18 0x00040000
#define TV_FO2_BIT19 0x00080000
#define TV_FO2_BIT20 0x00100000
#define TV_FO2_BIT22 0x00400000
#define TV_NVR_OPERATION_MODE_MASK 0x0000000F
// Request-ring depth of the NUMA layout and of the one-pair fallback. Both store it in
// RequestRingDepth, which sizes the rings, places the out-index shadow word and is reported to the
// firmware, so it must be set before any ring is allocated.
#define TV_NUMA_RING_DEPTH 128
#define TV_ONE_QUEUE_DESCRIPTOR_BYTES sizeof(TvQueueDescriptor)

namespace {

// Each pass clears the lowest set bit, so the loop runs once per set bit and not at all for 0.
// Mask 0x0B goes 0x0B, 0x0A, 0x08, 0 and gives 3.
ULONG TvPopCount(ULONG64 Mask) {
    ULONG n = 0;
    for (; Mask != 0; Mask &= Mask - 1) {
        n++;
    }
    return n;
}

// Lowest set bit of a mask; 64 for an empty one.
ULONG TvLowestBit(ULONG64 Mask) {
    for (ULONG bit = 0; bit < 64; bit++) {
        if (Mask & (1ULL << bit)) {
            return bit;
        }
    }
    return 64;
}

// With this flag the request queues are not paired one to one with the response queues. It decides
// the node of every request ring, which queues TvInitMqFw gives a request queue, where the QoS
// queues begin and whether Storport is offered concurrent channels.
BOOLEAN TvSharedPair(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) != 0);
}

BOOLEAN TvClass26(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) ||
                     (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX));
}

// Descriptor flag 0x100 of the NUMA layout: one message per processor.
ULONG TvNumaQueueFlags(TvDeviceExtension* Adapter) {
    // The match must be exact: 8 processors with 8 messages set the flag, while 8 processors with
    // 9 messages leave it 0. A shared request queue rules it out whatever the counts are.
    return (!TvSharedPair(Adapter) && Adapter->MsixTableSize == Adapter->ProcessorCount)
               ? TV_QD_ALWAYS
               : 0;
}

ULONG TvRequestRingBytes(TvDeviceExtension* Adapter) {
    // The one entry beyond the depth holds the out-index shadow word that TvResetRequestQueue
    // writes on the 27xx class. At depth 128 the entries are 0 to 127 and the shadow starts at
    // entry 128, so dropping the extra entry would put that write past the end of the ring.
    return ((ULONG)Adapter->RequestRingDepth + 1) * TV_RING_ENTRY_BYTES;
}

// Contiguous non-cached memory on a preferred node, zeroed; NULL with the status on failure.
PUCHAR TvAllocateRing(TvDeviceExtension* Adapter, ULONG Bytes, ULONG Node, PULONG Status) {
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    // Lowest 0 and highest with all bits set accept any physical address, and boundary 0 asks for
    // no boundary that the block may not cross. Only the node is a preference that differs between
    // callers.
    lowest.QuadPart = 0;
    highest.QuadPart = -1;
    boundary.QuadPart = 0;
    PVOID ring = nullptr;
    *Status = StorPortAllocateContiguousMemorySpecifyCacheNode(Adapter, Bytes, lowest, highest,
                                                               boundary, MmNonCached, Node, &ring);
    if (*Status != STOR_STATUS_SUCCESS || ring == nullptr) {
        // A success status with no memory is turned into a failure code, so the status that
        // callers log agrees with the NULL they receive.
        if (*Status == STOR_STATUS_SUCCESS) {
            *Status = STOR_STATUS_INSUFFICIENT_RESOURCES;
        }
        return nullptr;
    }
    TvZeroMemory(ring, Bytes);
    return (PUCHAR)ring;
}

// The NUMA node of message Message, as the message-target table holds it; the adapter node for a
// message beyond the table.
ULONG TvMessageNode(TvDeviceExtension* Adapter, ULONG Message) {
    // The table has MsixTableSize entries, so the index is checked before it is read. Until
    // TvFillMessageTargets or the plain fill in TvPerfPostInitQ has run, the entries still hold
    // the zeros from TvPreQ and every message would seem to be on node 0.
    if (Adapter->MessageTargetTable == nullptr || Message >= Adapter->MsixTableSize) {
        return Adapter->AdapterNode;
    }
    return Adapter->MessageTargetTable[Message].Node;
}

// Frees the NUMA table block alone (the pointer table could not be had).
VOID TvFreeNumaTables(TvDeviceExtension* Adapter) {
    // QueueMessageTargets is the base address of the one block that TvPreQ carves into four
    // tables. Freeing it releases all four, and the other three pointers must never be freed on
    // their own.
    if (Adapter->QueueMessageTargets != nullptr) {
        TvFree(Adapter, Adapter->QueueMessageTargets, "pNodeAm");
    }
    TvForgetNumaTables(Adapter);
}

// The NUMA layout is given up: memory back, QOM_NUMA_PERF and its companions clear.
VOID TvDropNumaLayout(TvDeviceExtension* Adapter) {
    Adapter->Qom |= TV_QOM_SEPARATE_LAYOUT;  // so that TvFreeAll walks what exists
    TvFreeAll(Adapter);
    TvForgetNumaTables(Adapter);
    // TV_QOM_NODE_ALLOC_FAILED and TV_QOM_SEPARATE_LAYOUT are not in this mask and survive the
    // call. With TV_QOM_NUMA_PERF clear, TvPerfPostInitQ returns 1 and places nothing.
    Adapter->Qom &= ~(TV_QOM_NUMA_PERF | TV_QOM_POOL_CONTIGUOUS | TV_QOM_POOL_REQUEST_RINGS |
                      TV_QOM_DESCRIPTOR_TABLE);
}

// Fills the node and processor tables from Storport's node affinities.
VOID TvFillNodeTables(TvDeviceExtension* Adapter) {
    ULONG processor = 0;
    for (ULONG node = 0; node < Adapter->NodeCount; node++) {
        GROUP_AFFINITY affinity;
        TvZeroMemory(&affinity, sizeof(affinity));
        const ULONG status = StorPortGetNodeAffinity(Adapter, node, &affinity);
        if (status == STOR_STATUS_SUCCESS) {
            Adapter->NumaNodes[node].Mask = affinity.Mask;
            Adapter->NumaNodes[node].Group = affinity.Group;
            // The second condition keeps writes inside NumaProcessors, which has ProcessorCount
            // entries, when the node masks together hold more bits than that.
            for (ULONG bit = 0; bit < 64 && processor < Adapter->ProcessorCount; bit++) {
                if (affinity.Mask & (1ULL << bit)) {
                    Adapter->NumaProcessors[processor].Node = (USHORT)node;
                    Adapter->NumaProcessors[processor].Group = affinity.Group;
                    processor++;
                }
            }
        }
        TvDebug(TV_DBG_STARTUP, Adapter, "TvPreQ: node %x group %x mask %x #p %x status %x\n", node,
                affinity.Group, (ULONG)affinity.Mask, TvPopCount(affinity.Mask), status);
    }
}

// poolcont: every ring allocated now (preferred node 0). FALSE after the first failure.
BOOLEAN TvPreAllocateRings(TvDeviceExtension* Adapter) {
    const ULONG requestBytes = TvRequestRingBytes(Adapter);
    ULONG status = 0;
    for (ULONG q = 0; q < Adapter->NumRqs; q++) {
        // A queue without a request ring of its own keeps the NULL that TvPreQ put in its table
        // entry; TvInitMqAperf then hands that queue no request ring.
        if (!TvQueueHasRequestRing(Adapter, q)) {
            continue;
        }
        Adapter->RequestRingTable[q] = TvAllocateRing(Adapter, requestBytes, 0, &status);
        if (Adapter->RequestRingTable[q] == nullptr) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvPreQ: status %x alloccont rq %x:(%x+1)*%x=%x\n",
                    status, q, Adapter->RequestRingDepth, TV_RING_ENTRY_BYTES, requestBytes);
            // Rings allocated so far stay recorded in the tables. Nothing is freed here; TvPreQ
            // answers FALSE by giving up the whole layout through TvDropNumaLayout.
            return FALSE;
        }
    }
    for (ULONG q = 0; q < Adapter->NumCqs; q++) {
        Adapter->ResponseRingTable[q] =
            TvAllocateRing(Adapter, TV_NUMA_RESPONSE_RING_BYTES, 0, &status);
        if (Adapter->ResponseRingTable[q] == nullptr) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvPreQ: status %x alloccont cq %x:(%x+1)*%x=%x\n",
                    status, q, TV_RESPONSE_RING_ENTRIES, TV_RING_ENTRY_BYTES,
                    TV_NUMA_RESPONSE_RING_BYTES);
            return FALSE;
        }
    }
    return TRUE;
}

// Fills each message's NUMA node from Storport's message targets (the lowest processor of its
// mask). A node or processor outside the tables counts as the adapter node; an empty mask as 0.
VOID TvFillMessageTargets(TvDeviceExtension* Adapter) {
    for (ULONG m = 0; m < Adapter->MsixTableSize; m++) {
        const GROUP_AFFINITY* affinity = &Adapter->MessageAffinity[m];
        TvMessageTarget* target = &Adapter->MessageTargetTable[m];
        // One processor stands for the whole mask: 0x30 gives bit 4, and the node of processor 4
        // becomes the node of the message. 64 means the mask was empty, and the relationship query
        // is skipped as there is no processor to ask about.
        const ULONG bit = TvLowestBit(affinity->Mask);
        if (bit >= 64) {
            target->Node = 0;
            target->NodeGroup = affinity->Group;
            target->Processor = 0;
            continue;
        }
        PROCESSOR_NUMBER number;
        number.Group = affinity->Group;
        number.Number = (UCHAR)bit;
        number.Reserved = 0;
        UCHAR buffer[sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) + 64];
        TvZeroMemory(buffer, sizeof(buffer));
        // The length passes the buffer size into the query and may be changed by it, so it is set
        // anew for each message, like the cleared buffer.
        ULONG length = sizeof(buffer);
        PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX info =
            (PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX)buffer;
        const ULONG status = StorPortGetLogicalProcessorRelationship(
            Adapter, &number, RelationNumaNode, info, &length);
        target->NodeGroup = affinity->Group;
        target->Processor = (USHORT)bit;
        if (status != STOR_STATUS_SUCCESS) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvPerfPostInitQ: %x:get relate status %x\n", m, status);
            // AdapterNode was set by TvInitPerfSupport from the device node that Storport
            // reported, which makes it the best remaining choice when the processor's node cannot
            // be read.
            target->Node = Adapter->AdapterNode;
            continue;
        }
        const ULONG node = info->NumaNode.NodeNumber;
        // HighestNode is itself a valid node, hence the inclusive test, while ProcessorCount is a
        // count and is compared exclusively. With a highest node of 1, node 1 is accepted and node
        // 2 is replaced by the adapter node.
        const BOOLEAN known =
            (BOOLEAN)(node <= Adapter->HighestNode && bit < Adapter->ProcessorCount);
        target->Node = known ? node : Adapter->AdapterNode;
        target->NodeGroup = info->NumaNode.GroupMask.Group;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvPerfPostInitQ: i %02x ProcGroup %02x ProcNum %02x GroupAffMask %08x Node %02x NodeGroup %02x NodeGroupMask %08x\n",
            m, affinity->Group, bit, (ULONG)affinity->Mask, target->Node, target->NodeGroup,
            (ULONG)info->NumaNode.GroupMask.Mask);
    }
}

// The node queue q's request ring goes to.
ULONG TvRequestRingNode(TvDeviceExtension* Adapter, ULONG Q) {
    if (TvSharedPair(Adapter)) {
        return Adapter->AdapterNode;
    }
    // A count of 0 is raised to 1 so that the remainder below cannot divide by zero.
    const ULONG cqs = Adapter->NumCqs != 0 ? Adapter->NumCqs : 1;
    // With full QoS groups, each group has one request queue per response queue, and the remainder
    // finds the message a queue belongs to. With 4 response queues, queue 6 goes to the node of
    // message 2, like queue 2.
    if (Adapter->Qom & TV_QOM_FULL_QOS_GROUPS) {
        return TvMessageNode(Adapter, Q % cqs);
    }
    // Queues at or past NumCqs have no message of the same number, so their rings are placed near
    // the adapter.
    return Q < cqs ? TvMessageNode(Adapter, Q) : Adapter->AdapterNode;
}

// One MULTI_QUEUE_INIT for a response queue (Response) or a request queue of descriptor Queue.
BOOLEAN TvMultiQueueInit(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, BOOLEAN Response,
                         USHORT Options, USHORT CompletionQueue, USHORT VpIndex,
                         TvMailboxWords Out) {
    TvMailboxWords in;
    RtlZeroMemory(in, sizeof(in));
    // Clearing Out first means that a command that fails without returning registers is logged as
    // zeros and not as leftover stack contents.
    RtlZeroMemory(Out, sizeof(TvMailboxWords));
    const ULONG64 physical = Response ? Queue->ResponseRingPhysical : Queue->RequestRingPhysical;
    in[0] = TV_MBC_MULTI_QUEUE_INIT;
    in[1] = Options;
    // The 64-bit ring address is split over four 16-bit registers that are not in sequence. For
    // 0x0000000123456000, in[2] is 0x2345, in[3] is 0x6000, in[6] is 0 and in[7] is 0x0001.
    in[2] = (USHORT)(physical >> 16);
    in[3] = (USHORT)physical;
    in[4] = (USHORT)Queue->QueueNumber;
    in[5] = Response ? (USHORT)TV_MQI_RESPONSE_ENTRIES : Adapter->RequestRingDepth;
    in[6] = (USHORT)(physical >> 48);
    in[7] = (USHORT)(physical >> 32);
    in[8] = Response ? Queue->ResponseIn : Queue->RequestIn;
    in[9] = Response ? Queue->ResponseOut : Queue->RequestOut;
    // Only a request queue names the response queue it completes on and a VP index; for a response
    // queue both registers are 0, whatever the caller passes.
    in[10] = Response ? (USHORT)0 : CompletionQueue;
    in[11] = Response ? (USHORT)0 : VpIndex;
    in[12] = Queue->Priority;
    in[14] = (USHORT)Queue->QueueNumber;  // MSI-X vector: the queue index
    return TvMailboxCommandEx(Adapter, Out, TV_MQI_REGISTERS_OUT, TV_MQI_REGISTERS_IN, in);
}

USHORT TvResponseOptions(TvDeviceExtension* Adapter, ULONG Options2) {
    USHORT options = TV_MQI_RESPONSE_QUEUE;
    options |= (Options2 & TV_FO2_RESPONSE_BIT25) ? TV_MQI_RESPONSE_FROM_OPTIONS2_25 : 0;
    options |= (Options2 & TV_FO2_BIT18) ? TV_MQI_FROM_OPTIONS2_18 : 0;
    options |= (Options2 & TV_FO2_BIT19) ? TV_MQI_FROM_OPTIONS2_19 : 0;
    options |= (Options2 & TV_FO2_BIT20) ? TV_MQI_FROM_OPTIONS2_20 : 0;
    // The test is inverted: the handshake option is set when the adapter does not have
    // TV_XF_MQ_RESPONSE_INTERRUPTS. Request queues registered through TvRequestOptions take the
    // same option from bit 22 of options 2 instead.
    options |=
        (Adapter->ExtraFlags & TV_XF_MQ_RESPONSE_INTERRUPTS) ? 0 : TV_MQI_INTERRUPT_HANDSHAKE;
    return options;
}

// Request-queue options from the control block's options 2, on top of Base.
USHORT TvRequestOptions(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, USHORT Base,
                        ULONG Options2) {
    USHORT options = Base;
    options |= (Options2 & TV_FO2_BIT18) ? TV_MQI_FROM_OPTIONS2_18 : 0;
    options |= (Options2 & TV_FO2_BIT19) ? TV_MQI_FROM_OPTIONS2_19 : 0;
    options |= (Options2 & TV_FO2_BIT20) ? TV_MQI_FROM_OPTIONS2_20 : 0;
    options |= (Options2 & TV_FO2_BIT22) ? TV_MQI_INTERRUPT_HANDSHAKE : 0;
    // Bandwidth mode follows the descriptor flag and not an argument, so a queue set to it by
    // TvInitMqQosFw or TvUpdateMqQosFw is registered the same way again after a restart.
    options |= (Queue->Flags & TV_QD_HIGH_PRIORITY) ? TV_MQI_BANDWIDTH : 0;
    // This must be tested on the same class flag as the shadow word in TvResetRequestQueue, since
    // the option announces the word that function clears.
    options |= (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) ? TV_MQI_OUT_INDEX_SHADOW : 0;
    return options;
}

// Before a request queue is registered: indexes 0 (doorbell in-index fenced) and, on the 27xx
// class, the out-index shadow word behind the ring's last entry.
VOID TvResetRequestQueue(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue) {
    // TvMultiQueueInit sends these indexes to the firmware, so they have to be 0 before the
    // command. The entry pointer and the doorbell are moved back with them; otherwise driver and
    // hardware would start at different places in the ring.
    Queue->RequestIn = 0;
    Queue->RequestOut = 0;
    Queue->NextRequestEntry = Queue->RequestRing;
    if (Queue->Doorbell != nullptr) {
        TvWriteDoorbell(Adapter, Queue, TV_DOORBELL_REQUEST_IN, 0);
    }
    // The shadow starts right after the last usable entry, at depth times the entry size, inside
    // the extra entry counted by TvRequestRingBytes. The whole 32-bit word is cleared first, then
    // its first 16 bits get the out index, so no index from an earlier run is left to be read.
    if ((Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) && Queue->RequestRing != nullptr) {
        volatile ULONG* shadow =
            (volatile ULONG*)(Queue->RequestRing +
                              (ULONG)Adapter->RequestRingDepth * TV_RING_ENTRY_BYTES);
        *shadow = 0;
        *(volatile USHORT*)shadow = Queue->RequestOut;
    }
}

VOID TvResetResponseQueue(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue) {
    Queue->ResponseIn = 0;
    Queue->ResponseOut = 0;
    Queue->NextResponseEntry = Queue->ResponseRing;
    if (Queue->Doorbell != nullptr) {
        TvWriteDoorbell(Adapter, Queue, TV_DOORBELL_RESPONSE_OUT, 0);
    }
    // Both branches mark the ring as free before the queue is registered, because the firmware may
    // write to it as soon as the command is accepted. Without the marks, entries left from an
    // earlier run could be taken for new responses. The entry size decides which marking applies.
    if (Adapter->ExtendedFlags & TV_EF_MQ2) {
        // 4-byte fast-post entries: 1,024 words, each free with 0xDEAD in its upper half.
        for (ULONG e = 0; e < TV_RESPONSE_RING_BYTES / 4; e++) {
            ((volatile ULONG*)Queue->ResponseRing)[e] = 0xDEAD0000;
        }
    } else {
        TvStampResponseRing(Queue);
    }
}

VOID TvLogMqFailure(TvDeviceExtension* Adapter, const TvMailboxWords Out) {
    TvLogError(Adapter, nullptr, TV_ERR_FW_MQ_SETUP, Out[0]);
}

// The QoS request queues' range [First, End) as registration walks it, cut to NumQds.
VOID TvQosQueueRange(TvDeviceExtension* Adapter, PCSTR Caller, PULONG First, PULONG End) {
    const ULONG levels = Adapter->QosGroupCount;
    const ULONG cqs = Adapter->NumCqs;
    if (TvSharedPair(Adapter)) {
        *First = 2;
        *End = levels + 3;
    } else {
        *First = cqs;
        *End = (Adapter->Qom & TV_QOM_FULL_QOS_GROUPS) ? (levels + 1) * cqs : cqs + 1 + levels;
    }
    // The cut keeps the callers' loops within the descriptors that exist. If it brings End down to
    // First or below, their loops simply run zero times.
    if (*End > Adapter->NumQueueDescriptors) {
        TvDebug(TV_DBG_ERROR, Adapter, "%s: exnq %x > NumQds %x\n", Caller, *End,
                Adapter->NumQueueDescriptors);
        *End = Adapter->NumQueueDescriptors;
    }
}

// One queue pair in the record's room, on the ring area find-adapter kept for it: the NUMA
// layout is freed, `Qom` keeps only the node-allocation failure.
VOID TvFallBackToOneQueuePair(TvDeviceExtension* Adapter) {
    Adapter->Qom |= TV_QOM_SEPARATE_LAYOUT;
    TvFreeAll(Adapter);
    TvForgetNumaTables(Adapter);
    // This is an AND with a single bit, so it clears every other Qom flag, including multi-queue,
    // QoS groups and shared request queue. Later code then sees a plain one-queue adapter.
    Adapter->Qom &= TV_QOM_NODE_ALLOC_FAILED;
    Adapter->NumCqs = 1;
    Adapter->NumRqs = 1;
    // With one descriptor, TvInitMqFw returns 1 at once and the QoS functions return FALSE, so
    // nothing beyond queue 0 is announced to the firmware.
    Adapter->NumQueueDescriptors = 1;
    Adapter->RequestRingDepth = TV_NUMA_RING_DEPTH;
    if (!TvInitMq(Adapter, 0, 0, TV_ONE_QUEUE_DESCRIPTOR_BYTES)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvPostInitQueues: one queue pair could not be laid out Qom %x\n", Adapter->Qom);
        Adapter->NumQueueDescriptors = 0;
    }
}

}  // namespace

// Returns FALSE only when the group count itself cannot be read, and in that case leaves the
// adapter's fields unchanged.
BOOLEAN TvEnumGroup(TvDeviceExtension* Adapter) {
    USHORT groups = 0;
    ULONG status = StorPortGetActiveGroupCount(Adapter, &groups);
    if (status != STOR_STATUS_SUCCESS) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnumGroup: act grp cnt status %x\n", status);
        return FALSE;
    }
    ULONG processors = 0;
    for (USHORT g = 0; g < groups; g++) {
        KAFFINITY mask = 0;
        status = StorPortGetGroupAffinity(Adapter, g, &mask);
        // A group whose mask cannot be read counts as 0 processors and does not fail the whole
        // enumeration.
        const ULONG count = status == STOR_STATUS_SUCCESS ? TvPopCount(mask) : 0;
        processors += count;
        TvDebug(TV_DBG_STARTUP, Adapter, "TvEnumGroup: grp %x gmsk %x #p %x status %x\n", g,
                (ULONG)mask, count, status);
    }
    Adapter->ProcessorGroupCount = groups;
    Adapter->ProcessorGroup = 0;
    // The stored count is the sum over all groups, not that of group 0: groups of 64 and 16
    // processors store 80.
    Adapter->GroupProcessorCount = (USHORT)processors;
    return TRUE;
}

// Decides whether placement by node is worth doing and stores the node numbers the tables are
// sized with. TvPreQ treats FALSE as NUMA not being used. With the test flag, a one-node machine
// passes the two node-count checks, but a failing Storport query still refuses.
BOOLEAN TvEnum(TvDeviceExtension* Adapter) {
    const BOOLEAN testNuma = (BOOLEAN)((Adapter->Qom & TV_QOM_TEST_NUMA) != 0);
    ULONG highest = 0;
    ULONG status = StorPortGetHighestNodeNumber(Adapter, &highest);
    if (status != STOR_STATUS_SUCCESS) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: hi node status %x\n", status);
        return FALSE;
    }
    if (highest == 0 && !testNuma) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: hinode %02x\n", highest);
        return FALSE;
    }
    ULONG active = 0;
    status = StorPortGetActiveNodeCount(Adapter, &active);
    if (status != STOR_STATUS_SUCCESS) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: act node cnt status %x\n", status);
        return FALSE;
    }
    Adapter->HighestNode = (USHORT)highest;
    // The count covers every node number up to the highest, active or not, because the tables are
    // indexed by node number. With a highest node of 3 and two active nodes it is 4, which is why
    // the active count is tested separately.
    Adapter->NodeCount = (USHORT)(highest + 1);
    // `testnuma` places by node even on a machine with one node.
    if (active < 2 && !testNuma) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: NUMA is disabled because NumActiveNodes %d <= %d\n",
                active, 1);
        return FALSE;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: nnodes %02x hinode %02x\n", Adapter->NodeCount,
            highest);
    // More nodes than messages is only logged. Some nodes then have no message of their own, but
    // placement still goes ahead.
    if (Adapter->NodeCount > Adapter->MsixTableSize) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: nnode %02x > nummsimsg %02x\n", Adapter->NodeCount,
                Adapter->MsixTableSize);
    }

    PROCESSOR_NUMBER current;
    TvZeroMemory(&current, sizeof(current));
    status = StorPortGetCurrentProcessorNumber(Adapter, &current);
    if (status != STOR_STATUS_SUCCESS) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: curr proc status %x\n", status);
        return FALSE;
    }
    USHORT groups = 0;
    status = StorPortGetActiveGroupCount(Adapter, &groups);
    if (status != STOR_STATUS_SUCCESS) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: act grp cnt status %x\n", status);
        return FALSE;
    }
    UCHAR buffer[sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) + 64];
    TvZeroMemory(buffer, sizeof(buffer));
    ULONG length = sizeof(buffer);
    PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX info =
        (PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX)buffer;
    // The node found here is only logged, yet a failure still refuses NUMA. TvFillMessageTargets
    // depends on the same query for the node of each message.
    status =
        StorPortGetLogicalProcessorRelationship(Adapter, &current, RelationNumaNode, info, &length);
    if (status != STOR_STATUS_SUCCESS) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: get relate status %x\n", status);
        return FALSE;
    }
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvEnum: curr proc group:number %02x:%02x ngrps %02x nnodes %02x hinode %02x node %02x len %x\n",
        current.Group, current.Number, groups, Adapter->NodeCount, highest,
        info->NumaNode.NodeNumber, length);
    for (USHORT g = 0; g < groups; g++) {
        KAFFINITY mask = 0;
        status = StorPortGetGroupAffinity(Adapter, g, &mask);
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: grp %02x gmsk %08x #p %02x status %x\n", g,
                (ULONG)mask, TvPopCount(mask), status);
    }
    for (ULONG node = 0; node < Adapter->NodeCount; node++) {
        GROUP_AFFINITY affinity;
        TvZeroMemory(&affinity, sizeof(affinity));
        status = StorPortGetNodeAffinity(Adapter, node, &affinity);
        TvDebug(TV_DBG_ERROR, Adapter, "TvEnum: node %02x group %02x mask %08x #p %02x status %x\n",
                node, affinity.Group, (ULONG)affinity.Mask, TvPopCount(affinity.Mask), status);
    }
    return (BOOLEAN)(status == STOR_STATUS_SUCCESS);
}

// Builds the NUMA layout in a fixed order: node and message tables, pointer table, the rings if
// they are wanted at once, then the descriptors. Each failure undoes what came before it. 0 means
// the layout stands, TV_MQ_STATUS_NOT_USED that it was not wanted or its rings could not be had,
// and other values are allocation failures. In all cases but 0, TV_QOM_NUMA_PERF ends up clear.
ULONG TvPreQ(TvDeviceExtension* Adapter) {
    // One queue pair (`nq` 1 or any refusal of multi-queue) has nothing to place.
    if (Adapter->NumQueueDescriptors < 2 || !TvEnum(Adapter)) {
        Adapter->Qom &= ~TV_QOM_NUMA_PERF;  // the descriptor array serves
        return TV_MQ_STATUS_NOT_USED;
    }
    const ULONG nodes = Adapter->NodeCount;
    const ULONG messages = Adapter->MsixTableSize;
    const ULONG processors = Adapter->ProcessorCount;
    // Four tables share one allocation: nodes, message affinities, processors and message targets.
    // The sizes summed here and the pointers derived below must list the same parts; adding to
    // only one of them would let the last table run past the block.
    const ULONG tableBytes = nodes * (ULONG)sizeof(TvNumaNodeEntry) +
                             messages * (ULONG)sizeof(GROUP_AFFINITY) +
                             processors * (ULONG)sizeof(TvNumaProcessorEntry) +
                             messages * (ULONG)sizeof(TvMessageTarget);
    Adapter->Qom |= TV_QOM_SEPARATE_LAYOUT;
    PVOID block = nullptr;
    ULONG status = StorPortAllocatePool(Adapter, tableBytes, TV_TAG_MQ_NUMA, &block);
    if (status != STOR_STATUS_SUCCESS || block == nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvPreQ: status %x NUMA tables sz %x\n", status, tableBytes);
        TvForgetNumaTables(Adapter);
        Adapter->Qomko |= TV_QOMKO_NUMA_TABLES;
        Adapter->Qom &= ~TV_QOM_NUMA_PERF;
        // Success is 0, which TvRestartNumaQueues reads as a layout that is ready. A missing block
        // therefore has to be reported as a failure code even when the allocation claimed success.
        return status != STOR_STATUS_SUCCESS ? status : STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    TvZeroMemory(block, tableBytes);
    Adapter->QueueMessageTargets = block;
    Adapter->NumaNodes = (TvNumaNodeEntry*)block;
    // Each pointer starts where the previous table ends. With 2 nodes, 8 messages and 16
    // processors, the block holds 2, 8, 16 and 8 entries in that order. A MessageAffinity that is
    // not NULL also makes TvInitPerfSupport ask Storport for locality.
    Adapter->MessageAffinity = (GROUP_AFFINITY*)(Adapter->NumaNodes + nodes);
    Adapter->NumaProcessors = (TvNumaProcessorEntry*)(Adapter->MessageAffinity + messages);
    Adapter->MessageTargetTable = (TvMessageTarget*)(Adapter->NumaProcessors + processors);
    TvFillNodeTables(Adapter);

    const ULONG qds = Adapter->NumQueueDescriptors;
    // One allocation holds the descriptor pointers, one slot per processor, the request rings and
    // the response rings. With 8 descriptors, 16 processors, 8 request and 8 response queues that
    // is 40 pointers, with the request rings at index 24 and the response rings at 32.
    const ULONG pointers = qds + processors + Adapter->NumRqs + Adapter->NumCqs;
    PVOID table = nullptr;
    status =
        StorPortAllocatePool(Adapter, pointers * (ULONG)sizeof(PVOID), TV_TAG_MQ_TABLE, &table);
    if (status != STOR_STATUS_SUCCESS || table == nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvPreQ: status %x qd table sz %x\n", status,
                pointers * (ULONG)sizeof(PVOID));
        // Only the NUMA tables exist at this point, so they alone are freed and the full teardown
        // of TvDropNumaLayout is not needed.
        TvFreeNumaTables(Adapter);
        Adapter->Qomko |= TV_QOMKO_POINTER_TABLE;
        Adapter->Qom &= ~TV_QOM_NUMA_PERF;
        return status != STOR_STATUS_SUCCESS ? status : STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    TvZeroMemory(table, pointers * sizeof(PVOID));
    Adapter->QueueDescriptorTable = (TvQueueDescriptor**)table;
    Adapter->RequestRingTable = (PUCHAR*)((PVOID*)table + qds + processors);
    Adapter->ResponseRingTable = Adapter->RequestRingTable + Adapter->NumRqs;
    Adapter->Qom |= TV_QOM_DESCRIPTOR_TABLE;
    // The depth has to be stored before TvPreAllocateRings runs, because TvRequestRingBytes
    // computes the ring size from it.
    Adapter->RequestRingDepth = TV_NUMA_RING_DEPTH;

    if ((Adapter->Qom & TV_QOM_POOL_CONTIGUOUS) && !TvPreAllocateRings(Adapter)) {
        // This flag outlives TvDropNumaLayout and tells later code that the rings could not be
        // allocated. The result is TV_MQ_STATUS_NOT_USED and not an error status, though
        // TvRestartNumaQueues still treats it as a reason to fall back.
        Adapter->Qom |= TV_QOM_NODE_ALLOC_FAILED;
        Adapter->Qom &= ~TV_QOM_DESCRIPTOR_TABLE;
        TvDropNumaLayout(Adapter);
        Adapter->Qom &= ~TV_QOM_POOL_REQUEST_RINGS;
        return TV_MQ_STATUS_NOT_USED;
    }

    PVOID descriptors = nullptr;
    const ULONG descriptorBytes = qds * (ULONG)sizeof(TvQueueDescriptor);
    status = StorPortAllocatePool(Adapter, descriptorBytes, TV_TAG_MQ_DESCRIPTOR, &descriptors);
    if (status != STOR_STATUS_SUCCESS || descriptors == nullptr) {
        // No descriptors: the NUMA layout is given up for the descriptor array.
        TvDebug(TV_DBG_ERROR, Adapter, "TvPreQ: status %x qd sz %x\n", status, descriptorBytes);
        TvDropNumaLayout(Adapter);
        Adapter->Qomko |= TV_QOMKO_POINTER_TABLE;
        return status != STOR_STATUS_SUCCESS ? status : STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    TvZeroMemory(descriptors, descriptorBytes);
    Adapter->QueueDescriptorBlock = descriptors;
    // The descriptors lie one after another in a single block, and the table only points into it.
    // The block is what gets freed, never an entry of the table.
    for (ULONG q = 0; q < qds; q++) {
        Adapter->QueueDescriptorTable[q] = (TvQueueDescriptor*)descriptors + q;
    }
    // The rings and descriptors are this layout's own: no multi-queue pool serves them.
    Adapter->Qom &=
        ~(TV_QOM_POOL_REQUEST_RINGS | TV_QOM_POOL_COMPLETION_RINGS | TV_QOM_POOL_DESCRIPTORS);
    return 0;
}

// Lays the descriptors on rings that TvPreAllocateRings has already allocated, so it belongs to
// the contiguous-pool case alone. TvInitPerfSupport calls it once Storport has given message
// targets; TvPostInitQueues and TvRestartNumaQueues call it otherwise.
VOID TvInitMqAperf(TvDeviceExtension* Adapter) {
    // One counter is passed by address to every call in the loop, so its value carries over from
    // queue to queue and the queues must be initialised in ascending order.
    USHORT counter = 0xFFFF;
    const ULONG flags = TvNumaQueueFlags(Adapter);
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        // The bound is needed because there can be more descriptors than request queues. The
        // response-ring table follows directly after the request-ring table, so reading entry
        // NumRqs would return the first response ring as a request ring.
        PUCHAR request = (q < Adapter->NumRqs && TvQueueHasRequestRing(Adapter, q))
                             ? Adapter->RequestRingTable[q]
                             : nullptr;
        PUCHAR response = q < Adapter->NumCqs ? Adapter->ResponseRingTable[q] : nullptr;
        TvInitQueueProperties(Adapter, Adapter->QueueDescriptorTable[q], q, flags, request,
                              response, &counter);
    }
}

// Asks Storport what it supports, then requests a matching set, and if that is refused tries once
// more with DPC redirection alone. It returns 0 when either set is accepted. Run it after TvPreQ,
// whose MessageAffinity table Storport fills here, and before TvPostInitQueues, which places rings
// by the result.
ULONG TvInitPerfSupport(TvDeviceExtension* Adapter) {
    PERF_CONFIGURATION_DATA query;
    TvZeroMemory(&query, sizeof(query));
    query.Version = STOR_PERF_VERSION_4;
    query.Size = sizeof(query);
    ULONG status = StorPortInitializePerfOpts(Adapter, TRUE, &query);
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvPassiveInitialization: InitializePerfOpts query ret %x, v %x sz %x flg %x ch %x\n",
            status, query.Version, query.Size, query.Flags, query.ConcurrentChannels);
    if (status != STOR_STATUS_SUCCESS) {
        // With this flag clear, TvGetMid stops asking Storport for a message number and returns
        // TV_MQ_INVALID_MESSAGE for every request.
        Adapter->ExtraFlags &= ~TV_XF_MSIX_MQ;
        return status;
    }

    // Locality needs two things: a structure version that has the message-target field, and a
    // table for Storport to write into. Without the NUMA tables the remaining options are still
    // requested.
    const BOOLEAN locality =
        (BOOLEAN)(query.Version >= STOR_PERF_VERSION_4 && Adapter->MessageAffinity != nullptr);
    PERF_CONFIGURATION_DATA set;
    TvZeroMemory(&set, sizeof(set));
    // The version returned by the query is sent back, so the request is made at the level Storport
    // reported and not at the one this code first asked about.
    set.Version = query.Version;
    set.Size = sizeof(set);
    set.ConcurrentChannels = query.ConcurrentChannels;
    set.Flags = STOR_PERF_DPC_REDIRECTION;
    const ULONG mode = FcReadLe32(&Adapter->Nvram[TV_NVR_FW_OPTIONS2]) & TV_NVR_OPERATION_MODE_MASK;
    if (mode == 5 || mode == 6) {
        set.Flags |= STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO;
    }
    if (Adapter->NumCqs >= 2) {
        const BOOLEAN range = (BOOLEAN)(Adapter->FirstMsg != 0);
        if (range) {
            set.Flags |= STOR_PERF_INTERRUPT_MESSAGE_RANGES;
            set.FirstRedirectionMessageNumber = Adapter->FirstMsg;
            set.LastRedirectionMessageNumber = Adapter->LastMsg;
        }
        if (locality) {
            set.Flags |= STOR_PERF_ADV_CONFIG_LOCALITY;
            // Storport writes the affinity of each message into this table during the call. It is
            // the adapter's own table and not a local one because TvFillMessageTargets reads it
            // later.
            set.MessageTargets = Adapter->MessageAffinity;
            // Locality is requested together with a message range, so one is made up when FirstMsg
            // is 0. It starts at message 0 and covers the smaller of the two counts: 8 response
            // queues with 16 messages give messages 0 to 7.
            if (!range) {
                const ULONG last = Adapter->NumCqs < Adapter->MsixTableSize
                                       ? Adapter->NumCqs
                                       : Adapter->MsixTableSize;
                set.Flags |= STOR_PERF_INTERRUPT_MESSAGE_RANGES;
                set.FirstRedirectionMessageNumber = 0;
                set.LastRedirectionMessageNumber = last - 1;
            }
        }
        // Concurrent channels are left out when requests share a queue, since the channels would
        // then all lead to the same request ring.
        if (!TvSharedPair(Adapter)) {
            set.Flags |= STOR_PERF_CONCURRENT_CHANNELS;
        }
    }
    TvDebug(
        TV_DBG_ALWAYS, Adapter,
        "TvInitPerfSupport: OspInitializePerfOpts LastMsg-%x flg-%x 1RedirMsg-%x LRedirMsg-%x ver-%x\n",
        set.LastRedirectionMessageNumber, set.Flags, set.FirstRedirectionMessageNumber,
        set.LastRedirectionMessageNumber, set.Version);
    status = StorPortInitializePerfOpts(Adapter, FALSE, &set);
    if (status == STOR_STATUS_SUCCESS) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitPerfSupport: OspInitializePerfOpts query ret %x Node %x\n", status,
                set.DeviceNode);
        if (locality) {
            // A node number above the highest known one is replaced by 0, which keeps AdapterNode
            // usable both as a table index and as a preferred node for allocation.
            Adapter->AdapterNode =
                (USHORT)(set.DeviceNode <= Adapter->HighestNode ? set.DeviceNode : 0);
            for (ULONG m = 0; m < Adapter->MsixTableSize; m++) {
                TvDebug(TV_DBG_STARTUP, Adapter,
                        "TvInitPerfSupport: OspInitializePerfOpts e->pMsgTgt %x:%x:%x\n", m,
                        Adapter->MessageAffinity[m].Group, (ULONG)Adapter->MessageAffinity[m].Mask);
            }
            Adapter->Qom |= TV_QOM_MESSAGE_TARGETS;
            // In the contiguous-pool case the rings have existed since TvPreQ, so the descriptors
            // can be laid on them at once. Without that pool, TvPerfPostInitQ first has to
            // allocate the rings on the nodes learned here.
            if ((Adapter->Qom & TV_QOM_POOL_CONTIGUOUS) &&
                !(Adapter->Qom & TV_QOM_NODE_ALLOC_FAILED)) {
                TvInitMqAperf(Adapter);
            }
        }
        // All three conditions are needed before a request's message number may choose its queue:
        // multi-queue mode, MSI-X, and at least two response queues to choose between.
        if ((Adapter->Qom & TV_QOM_MULTI_QUEUE) && (Adapter->ExtraFlags & TV_XF_MSIX) &&
            Adapter->NumCqs >= 2) {
            Adapter->ExtraFlags |= TV_XF_MSIX_MQ;
        }
        return 0;
    }

    // Refused: DPC redirection alone, without ranges or targets.
    PERF_CONFIGURATION_DATA plain;
    TvZeroMemory(&plain, sizeof(plain));
    plain.Version = query.Version;
    plain.Size = sizeof(plain);
    plain.Flags = STOR_PERF_DPC_REDIRECTION;
    status = StorPortInitializePerfOpts(Adapter, FALSE, &plain);
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvInitPerfSupport: OspInitializePerfOpts flg %x query ret %x\n", plain.Flags, status);
    // With the flag clear, TvPerfPostInitQ puts every message on node 0 and does not read the
    // affinity table, which was not filled by an accepted request.
    Adapter->Qom &= ~TV_QOM_MESSAGE_TARGETS;
    if (status != STOR_STATUS_SUCCESS) {
        Adapter->ExtraFlags &= ~TV_XF_MSIX_MQ;
        return status;
    }
    return 0;
}

// Returns 0 when rings and descriptors are in place, 1 when this layout does not apply, and 2 on a
// failure that the caller must answer with TvFallBackToOneQueuePair. It can run again on an
// existing layout, since rings already in the tables are used again.
UCHAR TvPerfPostInitQ(TvDeviceExtension* Adapter) {
    const ULONG qom = Adapter->Qom;
    if (!(qom & TV_QOM_NUMA_PERF) || !(qom & TV_QOM_SEPARATE_LAYOUT) ||
        (qom & TV_QOM_POOL_CONTIGUOUS)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvPerfPostInitQ:Qom %x NUMA NOT enabled\n", qom);
        return 1;
    }
    if (Adapter->MessageTargetTable == nullptr || Adapter->QueueDescriptorTable == nullptr) {
        return 2;
    }
    if (qom & TV_QOM_MESSAGE_TARGETS) {
        TvFillMessageTargets(Adapter);
    } else {
        for (ULONG m = 0; m < Adapter->MsixTableSize; m++) {
            Adapter->MessageTargetTable[m].Node = 0;
        }
    }

    const ULONG requestBytes = TvRequestRingBytes(Adapter);
    const ULONG flags = TvNumaQueueFlags(Adapter);
    USHORT counter = 0xFFFF;
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        ULONG status = 0;
        PUCHAR request = nullptr;
        PUCHAR response = nullptr;
        if (q < Adapter->NumRqs && TvQueueHasRequestRing(Adapter, q)) {
            const ULONG node = TvRequestRingNode(Adapter, q);
            // A second start (recovery) keeps the rings it placed before.
            request = Adapter->RequestRingTable[q];
            // A kept ring is cleared by hand because only TvAllocateRing zeroes new memory; old
            // request entries would otherwise still be in it. It also stays on its earlier node,
            // even if the message target has changed since.
            if (request != nullptr) {
                TvZeroMemory(request, requestBytes);
            } else {
                request = TvAllocateRing(Adapter, requestBytes, node, &status);
            }
            if (request == nullptr) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvPerfPostInitQ(1): status %x AllocCont Node %02x rq %02x:(%02x+1)*%x=%x\n",
                    status, node, q, Adapter->RequestRingDepth, TV_RING_ENTRY_BYTES, requestBytes);
                Adapter->Qomko |= TV_QOMKO_NODE_REQUEST_RING;
                // Rings placed before the failure stay in the tables for the caller's fallback to
                // release. The two records differ: Qomko tells which kind of ring failed, and the
                // Qom bit is the one flag the fallback keeps.
                Adapter->Qom = (Adapter->Qom & ~TV_QOM_DESCRIPTOR_TABLE) | TV_QOM_NODE_ALLOC_FAILED;
                return 2;
            }
            Adapter->RequestRingTable[q] = request;
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvPerfPostInitQ: AllocCont Node %02x rq %02x size %04x rqt[%02x]=%p \n", node,
                    q, requestBytes, q, request);
        }
        if (q < Adapter->NumCqs) {
            // Queue q is registered with its own index as MSI-X vector, so its response ring goes
            // to the node that handles message q, where the entries are read.
            const ULONG node = TvMessageNode(Adapter, q);
            response = Adapter->ResponseRingTable[q];
            if (response == nullptr) {
                response = TvAllocateRing(Adapter, TV_NUMA_RESPONSE_RING_BYTES, node, &status);
            }
            if (response == nullptr) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvPerfPostInitQ: status %x AllocCont Node %02x cq %02x:(%02x+1)*%x=%x\n",
                        status, node, q, TV_RESPONSE_RING_ENTRIES, TV_RING_ENTRY_BYTES,
                        TV_NUMA_RESPONSE_RING_BYTES);
                Adapter->Qomko |= TV_QOMKO_NODE_RESPONSE_RING;
                Adapter->Qom = (Adapter->Qom & ~TV_QOM_DESCRIPTOR_TABLE) | TV_QOM_NODE_ALLOC_FAILED;
                return 2;
            }
            Adapter->ResponseRingTable[q] = response;
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvPerfPostInitQ: AllocCont Node %02x cq %02x size %x rqt[%02x]=%p \n", node, q,
                    TV_NUMA_RESPONSE_RING_BYTES, q, response);
        }
        TvInitQueueProperties(Adapter, Adapter->QueueDescriptorTable[q], q, flags, request,
                              response, &counter);
    }
    return 0;
}

// Gives every queue its ring and descriptor after start-up has learned the message targets. Only 2
// reports a fallback to one queue pair; 0 means the rings were placed here, and 1 that there was
// nothing to place by node.
UCHAR TvPostInitQueues(TvDeviceExtension* Adapter) {
    // On a restart the rings and descriptors are left alone here; TvRestartNumaQueues rebuilds
    // them if the table has been lost.
    if (Adapter->AdapterFlags & TV_AF_RESTART) {
        return 1;
    }
    const ULONG qom = Adapter->Qom;
    if ((qom & TV_QOM_NUMA_PERF) && (qom & TV_QOM_SEPARATE_LAYOUT) &&
        (qom & TV_QOM_POOL_CONTIGUOUS)) {
        // The rings exist since find-adapter; the descriptors are laid on them at HwInitialize
        // when Storport gave the message targets, else here.
        TvQueueDescriptor* first = TvGetQueueDescriptor(Adapter, 0);
        // A first descriptor without a request ring shows that TvInitMqAperf has not run yet, as
        // TvInitPerfSupport skips it without message targets. Testing for it avoids initialising
        // the descriptors a second time.
        if (first != nullptr && first->RequestRing == nullptr) {
            TvInitMqAperf(Adapter);
        }
        return 1;
    }
    const UCHAR result = TvPerfPostInitQ(Adapter);
    if (result != 2) {
        return result;
    }
    TvFallBackToOneQueuePair(Adapter);
    return 2;
}

// Rebuilds the layout when NUMA placement is still wanted but its descriptor table is gone. TRUE
// means the queues were laid out anew, possibly as a single pair, so the caller cannot assume the
// earlier queue counts still hold.
BOOLEAN TvRestartNumaQueues(TvDeviceExtension* Adapter) {
    if (!(Adapter->Qom & TV_QOM_NUMA_PERF) || Adapter->QueueDescriptorTable != nullptr) {
        return FALSE;
    }
    // Every nonzero result leads to the fallback, TV_MQ_STATUS_NOT_USED included, because by then
    // there is no descriptor table to go on with.
    if (TvPreQ(Adapter) != 0) {
        TvFallBackToOneQueuePair(Adapter);
        return TRUE;
    }
    if (Adapter->Qom & TV_QOM_POOL_CONTIGUOUS) {
        TvInitMqAperf(Adapter);
    } else if (TvPerfPostInitQ(Adapter) == 2) {
        TvFallBackToOneQueuePair(Adapter);
    }
    return TRUE;
}

// Registers queues 1 and up; queue 0 is not handled here. It returns 1 on success and also when
// the firmware lacks multi-queue or there are fewer than two descriptors. 0 means a mailbox
// command failed; the queues after it are then not registered, and those before it stay as they
// are.
UCHAR TvInitMqFw(TvDeviceExtension* Adapter, ULONG FirmwareOptions2) {
    if (!(Adapter->FirmwareAttributes & TV_FW_ATTR_MULTI_QUEUE) ||
        Adapter->NumQueueDescriptors < 2) {
        return 1;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqFw: NumCqs %x\n", Adapter->NumCqs);
    TvMailboxWords out;
    const BOOLEAN shared = TvSharedPair(Adapter);
    const USHORT responseOptions = TvResponseOptions(Adapter, FirmwareOptions2);
    for (ULONG q = 1; q < Adapter->NumCqs; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        // The response queue is reset and registered before the request queue of the same number,
        // because the request queue's command names it as its completion queue and it must exist
        // by then.
        TvResetResponseQueue(Adapter, queue);
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqFw: (pqd + %d) %p\n", q, queue);
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqFw: Cq Qid %d Flags %x\n", q, queue->Flags);
        if (!TvMultiQueueInit(Adapter, queue, TRUE, responseOptions, 0, 0, out)) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitMqFw: MBOX_CMD_MULTI_QUEUE_INIT cmd failed\n");
            TvLogMqFailure(Adapter, out);
            return 0;
        }
        // In the shared layout only queue 1 carries a request queue; response queues 2 and up are
        // registered alone. With 4 response queues that makes three response queues and one
        // request queue here.
        if (shared && q != 1) {
            continue;
        }
        const USHORT base = (shared && q == 1) ? (USHORT)TV_MQI_SHARED_REQUEST_QUEUE : (USHORT)0;
        TvResetRequestQueue(Adapter, queue);
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqFw: Rq Qid %d VP %02x\n", q, queue->VpIndex);
        if (!TvMultiQueueInit(Adapter, queue, FALSE,
                              TvRequestOptions(Adapter, queue, base, FirmwareOptions2), (USHORT)q,
                              queue->VpIndex, out)) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitMqFw: MBOX_CMD_MULTI_QUEUE_INIT cmd failed\n");
            TvLogMqFailure(Adapter, out);
            return 0;
        }
        queue->Flags |= TV_QD_REGISTERED;
    }

    // Two request queues on one response queue: queue 1's request queue completes on queue 0.
    if (Adapter->NumRqs > 1 && Adapter->NumCqs == 1 && shared) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, 1);
        const USHORT base = TvClass26(Adapter) ? (USHORT)TV_MQI_SHARED_REQUEST_26XX
                                               : (USHORT)TV_MQI_SHARED_REQUEST_QUEUE;
        TvResetRequestQueue(Adapter, queue);
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqFw: Rq Qid %d VP %02x\n", 1, queue->VpIndex);
        if (!TvMultiQueueInit(Adapter, queue, FALSE,
                              TvRequestOptions(Adapter, queue, base, FirmwareOptions2), 0,
                              queue->VpIndex, out)) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitMqFw: MBOX_CMD_MULTI_QUEUE_INIT cmd failed\n");
            TvLogMqFailure(Adapter, out);
            return 0;
        }
        queue->Flags |= TV_QD_REGISTERED;
    }

    // TvInitMqQosFw and TvUpdateMqQosFw set TV_QOM_FIXED_QOS_TABLE once a QoS queue has been
    // accepted, which lets this block register such queues again when the firmware is set up anew.
    if ((Adapter->Qom & TV_QOM_QOS_GROUPS) && (Adapter->Qom & TV_QOM_FIXED_QOS_TABLE)) {
        ULONG first = 0;
        ULONG end = 0;
        TvQosQueueRange(Adapter, "TvInitMqFw", &first, &end);
        for (ULONG q = first; q < end; q++) {
            TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
            // On a restart, TV_QD_REGISTERED still tells which queues were active before it. The
            // flag must not be cleared on the way here, or those queues would be left out.
            if ((Adapter->AdapterFlags & TV_AF_RESTART) && !(queue->Flags & TV_QD_REGISTERED)) {
                TvDebug(TV_DBG_STARTUP, Adapter,
                        "TvInitMqFw: reinit q# %d qflgs %x skip non-active qos queue\n", q,
                        queue->Flags);
                continue;
            }
            if (queue->RequestRing == nullptr) {
                continue;  // no ring to announce
            }
            TvResetRequestQueue(Adapter, queue);
            const USHORT options =
                TvRequestOptions(Adapter, queue, TV_MQI_SHARED_REQUEST_QUEUE, FirmwareOptions2);
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitMqFw: QoSq Qid %d Vp %d, Qos %x, Flags %x qosgid %d\n", q,
                    queue->VpIndex, queue->Priority, options, queue->QosGroup);
            if (!TvMultiQueueInit(Adapter, queue, FALSE, options, 0, queue->VpIndex, out)) {
                TvDebug(TV_DBG_ALWAYS, Adapter,
                        "TvInitMqFw: MBOX_CMD_MULTI_QUEUE_INIT cmd failed - q#%d - %x %x\n", q,
                        out[0], out[1]);
                TvLogMqFailure(Adapter, out);
                return 0;
            }
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvInitMqFw: MBOX_CMD_MULTI_QUEUE_INIT cmd OK - q#%d\n", q);
            queue->Flags |= TV_QD_REGISTERED;
        }
    }
    return 1;
}

// Registers every queue of one group that is not active yet. Groups run from 0 to levels + 1,
// where the last is the group without QoS. Queues already active are passed over, so a repeated
// call succeeds without sending a command; a failed command or a missing ring ends the walk with
// FALSE.
BOOLEAN TvInitMqQosFw(TvDeviceExtension* Adapter, USHORT Group) {
    const ULONG levels = Adapter->QosGroupCount;
    if (Group > levels + 1) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqQosFw: QoSg (%d) > %d\n", Group, levels + 1);
        return FALSE;
    }
    if (!(Adapter->FirmwareAttributes & TV_FW_ATTR_MULTI_QUEUE) ||
        Adapter->NumQueueDescriptors < 2 || !(Adapter->Qom & TV_QOM_QOS_GROUPS)) {
        return FALSE;
    }
    const BOOLEAN last = (BOOLEAN)(Group == levels + 1);
    ULONG first = 0;
    ULONG end = 0;
    TvQosQueueRange(Adapter, "TvInitMqQosFw", &first, &end);
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqQosFw: NumCqs %d,  Qom 0x%x,qos begq %d, exnq %d\n",
            Adapter->NumCqs, Adapter->Qom, first, end);
    const USHORT base = TvClass26(Adapter) ? (USHORT)TV_MQI_SHARED_REQUEST_26XX
                                           : (USHORT)TV_MQI_SHARED_REQUEST_QUEUE;
    // 0xFF marks a group with no entry in the level table. The test for it below keeps its set
    // bits from being read as the bandwidth flag.
    const UCHAR entry = Group < TV_QOS_LEVELS ? Adapter->QosLevels[Group] : (UCHAR)0xFF;
    for (ULONG q = first; q < end; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue->QosGroup != Group) {
            continue;
        }
        if (queue->RequestRing == nullptr) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitMqQosFw: Qd %d NULL pRequestQueue pointer\n", q);
            return FALSE;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqQosFw: (pqd + %d) %p, qosgid %d\n", q, queue,
                Group);
        if (queue->Flags & TV_QD_REGISTERED) {
            if (last) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvInitMqQosFw: q-%d nonQoS queue already initialized\n", q);
            } else {
                TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqQosFw: q-%d is active skip queue init\n",
                        q);
            }
            continue;
        }
        // The flags are set before the options are built, because the bandwidth option is taken
        // from TV_QD_HIGH_PRIORITY. TV_QD_REGISTERED is taken back if the command fails.
        queue->Flags |= TV_QD_REGISTERED;
        if (entry != 0xFF && (entry & TV_QOS_BANDWIDTH)) {
            queue->Flags |= TV_QD_HIGH_PRIORITY;
        }
        TvResetRequestQueue(Adapter, queue);
        USHORT options = base;
        options |=
            (Adapter->ExtraFlags & TV_XF_MQ_RESPONSE_INTERRUPTS) ? 0 : TV_MQI_INTERRUPT_HANDSHAKE;
        options |= (queue->Flags & TV_QD_HIGH_PRIORITY) ? TV_MQI_BANDWIDTH : 0;
        options |= (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) ? TV_MQI_OUT_INDEX_SHADOW : 0;
        // The group without QoS is announced with VP index 0. With 3 levels, group 4 sends 0 and
        // group 2 sends 2.
        const USHORT vp = last ? (USHORT)0 : Group;
        // TvMultiQueueInit reads the priority from the descriptor, so the new value has to be
        // stored there before the command. The old one is kept to be put back if the firmware
        // refuses.
        const USHORT saved = queue->Priority;
        queue->Priority = (USHORT)(entry & TV_QOS_VALUE_MASK);
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvInitMqQosFw: QoSg %d, QoS 0x%02x, Qid %d Flags 0x%x qosgid %d mb[1] %x mb[12] %x\n",
            Group, entry, q, queue->Flags, queue->QosGroup, options, queue->Priority);
        TvMailboxWords out;
        if (!TvMultiQueueInit(Adapter, queue, FALSE, options, 0, vp, out)) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvInitMqQosFw: MBOX_CMD_MULTI_QUEUE_INIT cmd failed\n");
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitMqQosFw: mb0 %x mb1 %x mb2 %x\n", out[0], out[1],
                    out[2]);
            TvLogMqFailure(Adapter, out);
            queue->Flags &= ~TV_QD_REGISTERED;
            queue->Priority = saved;
            return FALSE;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMqQosFw: MBOX_CMD_MULTI_QUEUE_INIT cmd OK q#%d\n", q);
        // Records that a QoS queue is now active, so that TvInitMqFw registers it again on a
        // restart.
        Adapter->Qom |= TV_QOM_FIXED_QOS_TABLE;
        queue->VpIndex = Group;
    }
    return TRUE;
}

// The QoS request queues exist and can be changed: firmware multi-queue, two or more
// descriptors, QoS groups.
static BOOLEAN TvQosQueuesUsable(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->FirmwareAttributes & TV_FW_ATTR_MULTI_QUEUE) &&
                     Adapter->NumQueueDescriptors >= 2 && (Adapter->Qom & TV_QOM_QOS_GROUPS));
}

// MULTI_QUEUE_INIT of an update or a delete: the registers the tables of the two forms name,
// the others 0.
static BOOLEAN TvMqiChange(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, USHORT Options,
                           UCHAR Value, TvMailboxWords Out) {
    TvMailboxWords in;
    RtlZeroMemory(in, sizeof(in));
    RtlZeroMemory(Out, sizeof(TvMailboxWords));
    in[0] = TV_MBC_MULTI_QUEUE_INIT;
    in[1] = Options;
    in[4] = (USHORT)Queue->QueueNumber;
    if (Options & TV_MQI_DELETE) {
        const ULONG64 physical = Queue->RequestRingPhysical;
        in[2] = (USHORT)(physical >> 16);
        in[3] = (USHORT)physical;
        in[5] = Adapter->RequestRingDepth;
        in[6] = (USHORT)(physical >> 48);
        in[7] = (USHORT)(physical >> 32);
    } else {
        in[12] = (USHORT)(Value & TV_QOS_VALUE_MASK);
    }
    return TvMailboxCommandEx(Adapter, Out, TV_MQI_REGISTERS_OUT, TV_MQI_REGISTERS_IN, in);
}

// An active queue gets an update command and any other queue of the group a full registration. The
// priority comes from QosLevels, so the caller must have stored the new level there first;
// Bandwidth only chooses the mode. On a failure, queues of the group handled earlier keep their
// new setting.
BOOLEAN TvUpdateMqQosFw(TvDeviceExtension* Adapter, USHORT Group, UCHAR Bandwidth) {
    const ULONG levels = Adapter->QosGroupCount;
    if (Group > levels) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateMqQosFw: QoSg %d > nqosg %d\n", Group, levels);
        return FALSE;
    }
    if (!TvQosQueuesUsable(Adapter)) {
        return FALSE;
    }
    ULONG first = 0;
    ULONG end = 0;
    TvQosQueueRange(Adapter, "TvUpdateMqQosFw", &first, &end);
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateMqQosFw: NumCqs %d Qom 0x%x qos begq %d exnq %d\n",
            Adapter->NumCqs, Adapter->Qom, first, end);
    const UCHAR value = Adapter->QosLevels[Group];
    const USHORT priority = (USHORT)(value & TV_QOS_VALUE_MASK);
    for (ULONG q = first; q < end; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue->QosGroup != Group) {
            continue;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateMqQosFw: (pqd + %d) %p, qosgid %d\n", q, queue,
                Group);
        TvMailboxWords out;
        // Both conditions are needed for the short update form. A queue that is not registered, or
        // has VP index 0, takes the registration path below.
        if ((queue->Flags & TV_QD_REGISTERED) && queue->VpIndex != 0) {
            const USHORT options =
                (USHORT)(TV_MQI_UPDATE_QOS | (Bandwidth ? TV_MQI_BANDWIDTH : (USHORT)0));
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvUpdateMqQosFw: vp %d, QoSg %d, QoS 0x%02x, Qid %d Flags 0x%x qosgid %d mb[1] %x mb[12] %x\n",
                queue->VpIndex, Group, value, q, queue->Flags, queue->QosGroup, options, priority);
            if (!TvMqiChange(Adapter, queue, options, value, out)) {
                TvDebug(TV_DBG_ALWAYS, Adapter,
                        "TvUpdateMqQosFw: MBOX_CMD_MULTI_QUEUE_INIT cmd failed\n");
                TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateMqQosFw: mb0 %x mb1 %x mb2 %x\n", out[0],
                        out[1], out[2]);
                TvLogMqFailure(Adapter, out);
                return FALSE;
            }
            // The descriptor changes only after the firmware has accepted the command, so the
            // recorded priority and mode are those in force.
            queue->Priority = priority;
            queue->Flags = Bandwidth ? (queue->Flags | TV_QD_HIGH_PRIORITY)
                                     : (queue->Flags & ~TV_QD_HIGH_PRIORITY);
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateMqQosFw: MBOX_CMD_MULTI_QUEUE_INIT cmd OK q#%d flgs 0x%x\n", q,
                    queue->Flags);
            continue;
        }
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateMqQosFw: q-%d is not an active QoS queue, need to initialize (flgs %x vp %d)\n",
            q, queue->Flags, queue->VpIndex);
        if (queue->RequestRing == nullptr) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvUpdateMqQosFw: (init) Qd %d NULL pRequestQueue pointer\n", q);
            return FALSE;
        }
        queue->Flags |= TV_QD_REGISTERED;
        TvResetRequestQueue(Adapter, queue);
        USHORT options = TV_MQI_SHARED_REQUEST_QUEUE;
        options |=
            (Adapter->ExtraFlags & TV_XF_MQ_RESPONSE_INTERRUPTS) ? 0 : TV_MQI_INTERRUPT_HANDSHAKE;
        // The option is taken from Bandwidth directly because the descriptor's TV_QD_HIGH_PRIORITY
        // flag is not changed until the command has succeeded.
        options |= Bandwidth ? TV_MQI_BANDWIDTH : (USHORT)0;
        options |= (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) ? TV_MQI_OUT_INDEX_SHADOW : 0;
        const USHORT saved = queue->Priority;
        queue->Priority = priority;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateMqQosFw: (init) QoSg %d, Qos 0x%x, Qid %d flgs %x qosgid %d mb[1] %x mb[12] %x\n",
            Group, value, q, queue->Flags, queue->QosGroup, options, priority);
        if (!TvMultiQueueInit(Adapter, queue, FALSE, options, 0, Group, out)) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvUpdateMqQosFw: (init) MBOX_CMD_MULTI_QUEUE_INIT cmd failed\n");
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateMqQosFw: (init) mb0 %x mb1 %x mb2 %x\n",
                    out[0], out[1], out[2]);
            TvLogMqFailure(Adapter, out);
            queue->Flags &= ~TV_QD_REGISTERED;
            queue->Priority = saved;
            return FALSE;
        }
        Adapter->Qom |= TV_QOM_FIXED_QOS_TABLE;
        queue->VpIndex = Group;
        queue->Flags = Bandwidth ? (queue->Flags | TV_QD_HIGH_PRIORITY)
                                 : (queue->Flags & ~TV_QD_HIGH_PRIORITY);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateMqQosFw: (init) MBOX_CMD_MULTI_QUEUE_INIT cmd OK q#%d flgs 0x%x\n", q,
                queue->Flags);
    }
    return TRUE;
}

// Removes the active request queues of a group from the firmware and keeps their rings and
// descriptors, so TvInitMqQosFw or TvUpdateMqQosFw can register them again. Inactive queues are
// skipped, and a group with no queues in the range also gives TRUE.
BOOLEAN TvDeleteMqQos(TvDeviceExtension* Adapter, USHORT Group) {
    if (!TvQosQueuesUsable(Adapter)) {
        return FALSE;
    }
    ULONG first = 0;
    ULONG end = 0;
    TvQosQueueRange(Adapter, "TvDeleteMqQos", &first, &end);
    for (ULONG q = first; q < end; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue->QosGroup != Group) {
            continue;
        }
        if (!(queue->Flags & TV_QD_REGISTERED)) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvDeleteMqQos: q-%d is not active skip queue removal\n",
                    q);
            continue;
        }
        // The queue counts as inactive from before the command is sent. If the firmware refuses,
        // the flag is set again, since the queue then still exists there.
        queue->Flags &= ~TV_QD_REGISTERED;
        TvMailboxWords out;
        if (!TvMqiChange(Adapter, queue, TV_MQI_DELETE, 0, out)) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvDeleteMqQos: MBOX_CMD_MULTI_QUEUE_INIT cmd failed to delete queue\n");
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvDeleteMqQos: mb0 %x mb1 %x mb2 %x\n", out[0], out[1],
                    out[2]);
            queue->Flags |= TV_QD_REGISTERED;
            return FALSE;
        }
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvDeleteMqQos: MBOX_CMD_MULTI_QUEUE_INIT cmd OK q#%d deleted\n", q);
        // TvUpdateMqQosFw takes VP index 0 as not active, so the next update of this group
        // registers the queue afresh.
        queue->VpIndex = 0;
    }
    return TRUE;
}

// The message number also serves as the index of the response queue. TV_MQ_INVALID_MESSAGE means
// that Storport gave no answer or was not asked; a number that was given but matches no queue
// becomes 0.
ULONG TvGetMid(TvDeviceExtension* Adapter, PVOID Srb) {
    if (!(Adapter->ExtraFlags & TV_XF_MSIX_MQ)) {
        return TV_MQ_INVALID_MESSAGE;
    }
    STARTIO_PERFORMANCE_PARAMETERS params;
    TvZeroMemory(&params, sizeof(params));
    params.Version = STOR_STARTIO_PERF_VERSION;
    params.Size = sizeof(params);
    // Presetting the numbers keeps an unfilled field from being read as message 0, which is a
    // valid queue.
    params.MessageNumber = TV_MQ_INVALID_MESSAGE;
    params.ChannelNumber = TV_MQ_INVALID_MESSAGE;
    if (StorPortGetStartIoPerfParams(Adapter, (PSCSI_REQUEST_BLOCK)Srb, &params) !=
        STOR_STATUS_SUCCESS) {
        return TV_MQ_INVALID_MESSAGE;
    }
    // With 4 response queues, message 3 is returned as it is, while message 6 falls through and
    // the request goes to queue 0, which exists in every layout.
    if (params.MessageNumber < Adapter->NumCqs) {
        return params.MessageNumber;
    }
    if (Adapter->Qom & TV_QOM_LOG_INVALID_MID) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvGetMid: invalid mid %x\n", params.MessageNumber);
    }
    return 0;
}
