// Processor topology and the MSI-X layout: the processor figures find-adapter sizes the queues
// by, the messages Storport granted, the interrupt synchronisation mode, Storport's performance
// options and the map from messages to completion paths. PASSIVE, before interrupts are enabled;
// nothing else touches these fields until then.
#include "crvstor/bridge/msix.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"

namespace {

// Fallback figures that MsxSetDefaults stores together: used when the topology query gives
// nothing, and again when ConfigScale is zero on a machine with more than 16 processors.
#define MSX_DEFAULT_PROCESSORS 16
#define MSX_DEFAULT_GROUPS 1
#define MSX_DEFAULT_NODES 4
#define MSX_DEFAULT_CORES 8
// Bounds both the reported processorCount and the indexes used into messageMaps.processorNode.
#define MSX_MAX_PROCESSORS 128
#define MSX_MAX_MESSAGES 128
// Serves as both the query limit and the required minimum when processorCount is 0, which happens
// when no group affinity could be read.
#define MSX_MESSAGES_WITHOUT_TOPOLOGY 8
// Processor indexes are group * 64 + number. CrvStorGetProcessorConfiguration splits an index this
// way and MsxFirstProcessor rebuilds it, so both must use the same factor or node lookups go to
// the wrong entry.
#define MSX_PROCESSORS_PER_GROUP 64

#define MSX_PCI_CAPABILITY_POINTER 0x34
#define MSX_PCI_CAPABILITY_FIRST 0x40
#define MSX_PCI_CAPABILITY_STEPS 48
#define MSX_PCI_CAPABILITY_MSIX 0x11

#define MSX_OSTRIN_CHIP_ID 0x11004549U
#define MSX_OSTRIN_BIU_OFFSET 8192
#define MSX_OSTRIN_BIU_STRIDE 16

#define MSX_DHI23_LAST_MESSAGE 3
#define MSX_PERF_MODE_CONCURRENT_CHANNELS 0x0001

// Bit n of entry k set means that message n takes over the path of message n - 2^k. Entry 0 is
// empty, so mode 0 redirects nothing; entry 1 has bits 2, 3, 6, 7 and so on, which sends message 2
// to path 0 and message 3 to path 1.
const ULONG MsxRedirectionTable[] = {0x00000000U, 0xCCCCCCCCU, 0xF0F0F0F0U, 0xFF00FF00U};
#define MSX_REDIRECTION_STEPS (sizeof(MsxRedirectionTable) / sizeof(MsxRedirectionTable[0]))

void MsxSetDefaults(CrvDeviceExtension* Adapter) {
    Adapter->processorCount = MSX_DEFAULT_PROCESSORS;
    Adapter->groupCount = MSX_DEFAULT_GROUPS;
    Adapter->nodeCount = MSX_DEFAULT_NODES;
    Adapter->coreCount = MSX_DEFAULT_CORES;
}

// Each pass clears the lowest set bit, so the loop runs once per processor in the mask: 1011
// binary takes three passes and returns 3.
ULONG MsxPopulation(KAFFINITY Mask) {
    ULONG n = 0;
    for (; Mask != 0; Mask &= Mask - 1) {
        n++;
    }
    return n;
}

// The first processor of a target affinity, as a processor index; FALSE for an empty mask.
BOOLEAN MsxFirstProcessor(const GROUP_AFFINITY* Target, PULONG Processor) {
    for (ULONG bit = 0; bit < MSX_PROCESSORS_PER_GROUP; bit++) {
        // The cast to KAFFINITY comes before the shift because bit runs to 63, past the width of
        // an int. Group 1 with lowest bit 3 gives processor 67.
        if (Target->Mask & ((KAFFINITY)1 << bit)) {
            *Processor = (ULONG)Target->Group * MSX_PROCESSORS_PER_GROUP + bit;
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN MsxIsDhi4(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->DHILevel == 4);
}

}  // namespace

// Fills the processor, core, group and node counts and the processor-to-node table.
// CrvStorGetMSICapabilities sizes its message query by processorCount and reads topologyAware and
// processorNode, so this has to run before it.
void CrvStorGetProcessorConfiguration(CrvDeviceExtension* Adapter) {
    // Defaults go in first so that the early return below still leaves usable counts.
    MsxSetDefaults(Adapter);
    USHORT groups = 0;
    if (StorPortGetActiveGroupCount(Adapter, &groups) != STOR_STATUS_SUCCESS || groups == 0) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorGetProcessorConfiguration: Processor topology query not supported on current OS version...\n");
        return;
    }
    Adapter->topologyAware = 1;
    ULONG total = 0;
    for (USHORT g = 0; g < groups; g++) {
        KAFFINITY mask = 0;
        // A group whose affinity cannot be read adds nothing to total, and the remaining groups
        // are still counted.
        if (StorPortGetGroupAffinity(Adapter, g, &mask) == STOR_STATUS_SUCCESS) {
            ULONG count = MsxPopulation(mask);
            CrvDebugTraceAdapter(Adapter,
                                 "CrvStorGetProcessorConfiguration: Group: %d: processors: %d...\n",
                                 (ULONG)g, count);
            total += count;
        }
    }
    ULONG nodes = 0;
    ULONG previousNode = 0;
    BOOLEAN smt = FALSE;
    // Asks for the node and the core of each processor in index order. A failed query ends the
    // walk with the nodes found so far, while processorCount still comes from total.
    for (ULONG i = 0; i < total; i++) {
        PROCESSOR_NUMBER number = {};
        number.Group = (USHORT)(i / MSX_PROCESSORS_PER_GROUP);
        number.Number = (UCHAR)(i % MSX_PROCESSORS_PER_GROUP);
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX info;
        ULONG length = sizeof(info);
        if (StorPortGetLogicalProcessorRelationship(Adapter, &number, RelationNumaNode, &info,
                                                    &length) != STOR_STATUS_SUCCESS) {
            break;
        }
        ULONG node = info.NumaNode.NodeNumber;
        // The length is both input and output of the query, so it is set back to the full buffer
        // size before the second call. That call reuses info, which is why the node number is
        // saved first.
        length = sizeof(info);
        if (StorPortGetLogicalProcessorRelationship(Adapter, &number, RelationProcessorCore, &info,
                                                    &length) != STOR_STATUS_SUCCESS) {
            break;
        }
        if (info.Processor.Flags & LTP_PC_SMT) {
            smt = TRUE;
        }
        // Counts changes of node between neighbouring processors: 0-7 on node 0 and 8-15 on node 1
        // give 2. The result equals the number of distinct nodes only when each node's processors
        // have consecutive indexes.
        if (i == 0 || node != previousNode) {
            nodes++;
        }
        previousNode = node;
        // total is not capped yet and can pass 128 (three full groups make 192). Processors beyond
        // the table still count towards nodes but get no entry.
        if (i < MSX_MAX_PROCESSORS) {
            Adapter->messageMaps.processorNode[i] = (UCHAR)node;
        }
    }
    Adapter->processorCount = (USHORT)(total < MSX_MAX_PROCESSORS ? total : MSX_MAX_PROCESSORS);
    // One processor with the SMT flag is enough to halve the count, taken after the cap: 24
    // processors report 12 cores.
    Adapter->coreCount = smt ? (USHORT)(Adapter->processorCount / 2) : Adapter->processorCount;
    Adapter->groupCount = (UCHAR)groups;
    Adapter->nodeCount = (UCHAR)nodes;
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorGetProcessorConfiguration: processorCount: %d: coreCount: %d: groupCount: %d: nodeCount: %d...\n",
        (ULONG)Adapter->processorCount, (ULONG)Adapter->coreCount, (ULONG)Adapter->groupCount,
        (ULONG)Adapter->nodeCount);
    // With ConfigScale zero, 32 processors are reported as 16, with 8 cores, 1 group and 4 nodes.
    // topologyAware and the processorNode entries keep what the walk found.
    if (Adapter->ConfigScale == 0 && Adapter->processorCount > MSX_DEFAULT_PROCESSORS) {
        MsxSetDefaults(Adapter);
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorGetProcessorConfiguration: Downsifted processor count for ConfigScale zero to: %d...\n",
            (ULONG)Adapter->processorCount);
    }
}

// The capability list is walked at most 48 steps, through dword-aligned pointers inside the
// 256 bytes copied at find-adapter, so that a list that loops or points outside ends the walk.
ULONG CrvStorGetMSIXInfo(CrvDeviceExtension* Adapter) {
    const UCHAR* config = Adapter->pciConfig;
    ULONG pointer = config[MSX_PCI_CAPABILITY_POINTER];
    for (ULONG step = 0; step < MSX_PCI_CAPABILITY_STEPS; step++) {
        // A next pointer of 0, the normal end of the list, also fails the lower bound. The highest
        // offset that passes is 252, whose dword ends exactly at byte 256.
        if (pointer < MSX_PCI_CAPABILITY_FIRST || (pointer & 3) != 0 ||
            pointer + sizeof(ULONG) > sizeof(Adapter->pciConfig)) {
            break;
        }
        if (config[pointer] == MSX_PCI_CAPABILITY_MSIX) {
            ULONG value;
            // The low byte of the returned dword is the capability ID 0x11, so a found capability
            // cannot be confused with the 0 that means not found.
            RtlCopyMemory(&value, config + pointer, sizeof(value));
            return value;
        }
        pointer = config[pointer + 1];
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorGetMSIXInfo: MSIXInfo not found...\n");
    return 0;
}

// Counts the granted messages, settles whether each gets its own lock, negotiates Storport's
// performance options and then records locality and completion paths. Fewer messages than the
// minimum end the work before the options and the maps are touched.
void CrvStorGetMSICapabilities(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    Adapter->perMessageCapable = 0;
    if (!Adapter->msiVectored) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorGetMSICapabilities: Driver is not MSI-vectored: exiting...\n");
        return;
    }
    // TargetOption rules out per-message operation whatever the port reports.
    Adapter->perMessageCapable =
        (UCHAR)(Adapter->TargetOption ? 0 : DhiCommonIsRedirectionEnabled(port));
    ULONG limit = MSX_MESSAGES_WITHOUT_TOPOLOGY;
    if (Adapter->processorCount != 0) {
        limit =
            Adapter->processorCount < MSX_MAX_MESSAGES ? Adapter->processorCount : MSX_MAX_MESSAGES;
    }
    // With 16 processors the limit is 16 and the minimum 2. With one processor the limit is 1,
    // below the minimum, so such an adapter leaves at the check further down without per-message
    // mode.
    ULONG minimum = Adapter->processorCount == 0 ? MSX_MESSAGES_WITHOUT_TOPOLOGY : 2;

    Adapter->messageCount = 0;
    // Messages are numbered from 0 without gaps, so the first failed query marks the end and
    // messageCount is the number of successes before it.
    for (ULONG n = 0; n < limit; n++) {
        MESSAGE_INTERRUPT_INFORMATION info;
        ULONG status = StorPortGetMSIInfo(Adapter, n, &info);
        if (status != STOR_STATUS_SUCCESS) {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvStorGetMSICapabilities: StorPortGetMSIInfo failed: msiNumber: %d: status: %X...\n",
                n, status);
            break;
        }
        // On this chip each message's address and data are also written to the adapter's own
        // registers, 16 bytes apart: message 3 goes to offset 8192 + 48 = 8240. The barrier after
        // the four writes orders them before later accesses.
        if (Adapter->chipId == MSX_OSTRIN_CHIP_ID && Adapter->controlRegisterBase != nullptr) {
            PULONG biu = (PULONG)((PUCHAR)Adapter->controlRegisterBase + MSX_OSTRIN_BIU_OFFSET +
                                  n * MSX_OSTRIN_BIU_STRIDE);
            ULONG values[4] = {info.MessageAddress.LowPart, (ULONG)info.MessageAddress.HighPart,
                               info.MessageData, 0};
            CrvDebugTraceAdapter(
                Adapter,
                "CrvStorGetMSICapabilities: Writing values: %X:%X:%X:%X to Ostrin BIU base + %X...\n",
                values[0], values[1], values[2], values[3],
                MSX_OSTRIN_BIU_OFFSET + n * MSX_OSTRIN_BIU_STRIDE);
            for (ULONG i = 0; i < 4; i++) {
                StorPortWriteRegisterUlong(Adapter, biu + i, values[i]);
            }
            KeMemoryBarrier();
        } else {
            CrvDebugTraceAdapter(Adapter,
                                 "CrvStorGetMSICapabilities: msiNumber: %d: MessageData: %X...\n",
                                 n, info.MessageData);
        }
        Adapter->messageCount++;
    }
    // A partial grant falls back to a single message. With processorCount 0 the minimum is 8, so 5
    // granted messages become 1; a count of 0 stays 0.
    if (Adapter->messageCount != 0 && Adapter->messageCount != 1 &&
        Adapter->messageCount < minimum) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorGetMSICapabilities: Downshifting number message from %d to 1\n",
            Adapter->messageCount);
        Adapter->messageCount = 1;
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorGetMSICapabilities: Number of messages: %d\n",
                         Adapter->messageCount);
    // The minimum is at least 2, so a count of 0 or 1 ends here, with no performance options set
    // and no selection mask given to the port.
    if (Adapter->messageCount < minimum) {
        Adapter->perMessageCapable = 0;
        return;
    }

    PERF_CONFIGURATION_DATA perf;
    RtlZeroMemory(&perf, sizeof(perf));
    perf.Version = STOR_PERF_VERSION_4;
    perf.Size = sizeof(perf);
    // TRUE makes this a query. Its answer is only traced: the fields are filled in again below and
    // the flags requested do not depend on it.
    ULONG status = StorPortInitializePerfOpts(Adapter, TRUE, &perf);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorGetMSICapabilities: Query performance options: status: %X: supported: %X...\n",
        status, perf.Flags);
    GROUP_AFFINITY targets[MSX_MAX_MESSAGES];
    // Zeroed so that an entry Storport does not fill has an empty mask, which MsxFirstProcessor
    // rejects. The array must stay in scope through the set call, which writes to it through
    // MessageTargets.
    RtlZeroMemory(targets, sizeof(targets));
    perf.Version = STOR_PERF_VERSION_4;
    perf.Size = sizeof(perf);
    perf.Flags = STOR_PERF_DPC_REDIRECTION;
    perf.MessageTargets = nullptr;
    if (Adapter->perMessageCapable) {
        Adapter->perMessageLock = 1;
        perf.Flags |= STOR_PERF_INTERRUPT_MESSAGE_RANGES;
        perf.FirstRedirectionMessageNumber = 0;
        // The locality flag and the MessageTargets pointer go together: the flag asks Storport to
        // report each message's target affinity in that array.
        if (Adapter->topologyAware) {
            perf.Flags |= STOR_PERF_ADV_CONFIG_LOCALITY;
            perf.MessageTargets = targets;
        }
        if (MsxIsDhi4(Adapter)) {
            // The port needs three CQs beside the vectors' own; at least one message stays.
            ULONG vectors = Dhi4AbGetMaxInterruptVectors(port, (USHORT)(Adapter->messageCount + 3));
            // For 16 messages the port is asked for 19 vectors; an answer of 12 cuts messageCount
            // to 12 and the range to 0-11. The reduction has to precede the lines that use
            // messageCount for the last message, the channels and the port's count.
            if (vectors < Adapter->messageCount) {
                Adapter->messageCount = vectors != 0 ? vectors : 1;
            }
            perf.LastRedirectionMessageNumber = Adapter->messageCount - 1;
            if (Adapter->PerfMode & MSX_PERF_MODE_CONCURRENT_CHANNELS) {
                perf.Flags |= STOR_PERF_CONCURRENT_CHANNELS;
                perf.ConcurrentChannels = Adapter->messageCount;
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvStorGetMSICapabilities: MultiSynch, concurent channels, enabled: %d concurrent channels\n",
                    Adapter->messageCount);
            } else {
                CrvDebugTraceAdapter(
                    Adapter, "CrvStorGetMSICapabilities: use of concurent channels disabled\n");
            }
        } else {
            perf.LastRedirectionMessageNumber = MSX_DHI23_LAST_MESSAGE;
        }
        DhiCommonSetMSIMessageCount(port, (UCHAR)Adapter->messageCount);
        CrvDebugTraceAdapter(Adapter, "CrvStorGetMSICapabilities: Redirection range: %d - %d...\n",
                             perf.FirstRedirectionMessageNumber, perf.LastRedirectionMessageNumber);
    }
    // FALSE applies the options. The status is only traced, and mapping goes on after a failure.
    status = StorPortInitializePerfOpts(Adapter, FALSE, &perf);
    CrvDebugTraceAdapter(
        Adapter, "CrvStorGetMSICapabilities: Set performance options: status: %X: flags: %X...\n",
        status, perf.Flags);
    if (Adapter->topologyAware) {
        for (ULONG n = 0; n < limit && n < Adapter->messageCount; n++) {
            ULONG processor = 0;
            // A message without a target affinity keeps its earlier locality entries. Without
            // per-message mode Storport gets no array, so every mask is empty and the loop records
            // nothing.
            if (!MsxFirstProcessor(&targets[n], &processor)) {
                continue;
            }
            // Processors beyond the node table are treated as being on node 0.
            UCHAR node =
                processor < MSX_MAX_PROCESSORS ? Adapter->messageMaps.processorNode[processor] : 0;
            Adapter->messageMaps.firstProcessor[n] = (UCHAR)processor;
            Adapter->messageMaps.messageNode[n] = node;
            Adapter->messageMaps.completionPath[n] = (UCHAR)n;
            CrvDebugTraceAdapter(
                Adapter,
                "CrvStorGetMSICapabilities:  Locality info for msiNumber: %d: Mask: %X: Group: %X: procNum: %d: node: %d...\n",
                n, (ULONG)targets[n].Mask, (ULONG)targets[n].Group, processor, (ULONG)node);
        }
    }
    // Passes the query limit rather than messageCount, so with 16 processors and 8 granted
    // messages the paths and the mask are worked out for 16.
    CrvStorMapRedirectionPaths(Adapter, limit);
}

// Folds messages onto fewer completion paths according to MSIXMode and gives the port the mask of
// paths in use. Without topology the port gets all ones and the adapter's map, mask and applied
// mode stay as they were.
void CrvStorMapRedirectionPaths(CrvDeviceExtension* Adapter, ULONG MessageLimit) {
    PortObject* port = Adapter->portObject;
    if (!Adapter->topologyAware) {
        DhiCommonSetMSIXSelectionMask(port, 0xFFFFFFFFU);
        return;
    }
    UCHAR* path = Adapter->messageMaps.completionPath;
    ULONG limit = MessageLimit < MSX_MAX_MESSAGES ? MessageLimit : MSX_MAX_MESSAGES;
    // Starting again from the identity map discards earlier folding, since the steps below work in
    // place on path.
    for (ULONG n = 0; n < limit; n++) {
        path[n] = (UCHAR)n;
    }
    // Steps accumulate up to and including MSIXMode. For 8 messages, mode 1 gives paths
    // 0,1,0,1,4,5,4,5 and mode 2 then copies the first four over the last four, giving
    // 0,1,0,1,0,1,0,1. Modes above 3 act like 3 because the table ends there.
    for (ULONG k = 0; k <= Adapter->MSIXMode && k < MSX_REDIRECTION_STEPS; k++) {
        ULONG distance = 1U << k;
        for (ULONG n = 0; n < limit; n++) {
            // The 32-bit pattern repeats for higher messages, so message 34 follows 32. The lowest
            // set bit of each entry is at least its distance, so the second test matters only if
            // the table changes; it keeps n - distance from wrapping.
            if ((MsxRedirectionTable[k] & (1U << (n % 32))) != 0 && n >= distance) {
                path[n] = path[n - distance];
            }
        }
    }
    ULONG mask = 0;
    for (ULONG n = 0; n < limit; n++) {
        // The mask has 32 bits, so paths 32 apart share one: path 33 sets bit 1. The mode 1
        // example above gives 0x33.
        mask |= 1U << (path[n] % 32);
        CrvDebugTraceAdapter(
            Adapter, "CrvStorMapRedirectionPaths: msiNumber: %d: maps to completion path: %d\n", n,
            (ULONG)path[n]);
    }
    Adapter->completionPathMask = mask;
    DhiCommonSetMSIXSelectionMask(port, mask);
    Adapter->msixModeApplied = Adapter->MSIXMode;
}
