// Find-adapter's interrupt and queue decisions: message-signalled interrupts and their
// synchronisation, the processor count, the queue mode (Qom) with every refusal reason (Qomko),
// the QoS groups and level table, the queue counts and the queue memory with its pools. Lays
// nothing out and touches no ring: TvInitMq does that once the uncached extension exists.
#include "tvport/core/chip.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/isr.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/params.h"
#include "tvport/core/queues.h"
#include "tvport/core/registry_settings.h"

// Narrows the queue setup step by step, each stage reading what the one before left in the adapter
// record. TvFindInterrupts comes first, since its flags steer TvFindProcessorCount and
// TvFindQueueMode; the processor count and the bio-only flag must then be settled before
// TvFindQueueMode, and its counts before TvFindQueueMemory. Qom holds the features still in force,
// while Qomko gathers reasons for the ones given up. Most obstacles are not errors to the caller:
// they shrink the setup, often to one queue pair, and the later stages size whatever remains.
#define TV_MAX_QUEUES 256
#define TV_QOS_GROUP_COUNT 15
#define TV_QOS_TABLE_ENTRIES 17  // entry 0 and one per group up to 16
#define TV_QOS_DEFAULT_LEVEL 5
#define TV_MSIX_CAPABILITY_ID 0x11
#define TV_MSIX_ENABLE 0x8000
#define TV_FW_ATTR_MULTI_QUEUE 0x40
// Both request ring sizes count 0x40-byte entries: 129 * 0x40 = 0x2040 and 65 * 0x40 = 0x1040.
// They belong with a RequestRingDepth of 128 and 64, so a size and its depth have to change
// together.
#define TV_RQ_RING_BYTES 0x2040         // 128 entries and one spare
#define TV_RQ_POOLED_RING_BYTES 0x1040  // 64 entries and one spare
#define TV_CQ_RING_BYTES 0x1000
#define TV_RING_AREA_SLACK 0x40
// Exactly one full-depth request ring, one completion ring and the slack: 0x2040 + 0x1000 + 0x40 =
// 0x3080. Change it along with any of the three.
#define TV_NUMA_RING_AREA_BYTES 0x3080
#define TV_MANY_PROCESSORS 64

namespace {

// Covers table entries 1 to 16 and is therefore read at index i - 1; entry 0 takes the default
// level instead.
const UCHAR kFixedQosLevels[TV_QOS_TABLE_ENTRIES - 1] = {
    0x8A, 0x94, 0x9E, 0xA8, 0xB2, 0xBC, 0xC6, 0xD0, 0xDA, 0xE4, 1, 2, 3, 4, 5, 1};

BOOLEAN TvHasQosGroups(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->Qom & TV_QOM_QOS_GROUPS) != 0);
}

BOOLEAN TvSharedRq(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) != 0);
}

BOOLEAN TvFullGroups(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->Qom & TV_QOM_FULL_QOS_GROUPS) != 0);
}

// One queue pair, with the refusal reason.
VOID TvOneQueue(TvDeviceExtension* Adapter, ULONG Reason) {
    Adapter->RequestedQueues = 1;
    // Clears the whole mode, not just the multi-queue bits, so QoS and pooling go too. Reasons are
    // ORed into Qomko, so an earlier one is kept when a second refusal follows.
    Adapter->Qom = 0;
    Adapter->Qomko |= Reason;
}

// Request queues of the QoS groups for Count completion queues.
ULONG TvQosRequestQueues(TvDeviceExtension* Adapter, ULONG Count) {
    const ULONG groups = Adapter->QosGroupCount;
    // Full groups give every completion queue its own set of request queues, otherwise the groups
    // share one set. With 15 groups and 4 completion queues that is 16 * 4 = 64 against 15 + 4 + 1
    // = 20.
    return TvFullGroups(Adapter) ? (groups + 1) * Count : groups + Count + 1;
}

// The QoS groups and level table, and the final queue counts (CQ, RQ, descriptors).
VOID TvFindQosGroups(TvDeviceExtension* Adapter) {
    TvZeroMemory(Adapter->QosLevels, sizeof(Adapter->QosLevels));
    if (!TvHasQosGroups(Adapter)) {
        // Without QoS the queue counts that TvFindQueueMode set stand as they are; only the group
        // count, the level table and the full-groups bit are put in order.
        Adapter->QosGroupCount = 1;
        for (ULONG i = 0; i < TV_QOS_TABLE_ENTRIES; i++) {
            Adapter->QosLevels[i] = TV_QOS_DEFAULT_LEVEL;
        }
        Adapter->Qom &= ~TV_QOM_FULL_QOS_GROUPS;
        return;
    }
    Adapter->QosGroupCount = TV_QOS_GROUP_COUNT;
    Adapter->QosLevels[0] = TV_QOS_DEFAULT_LEVEL;
    for (ULONG i = 1; i < TV_QOS_TABLE_ENTRIES; i++) {
        Adapter->QosLevels[i] =
            (Adapter->Qom & TV_QOM_FIXED_QOS_TABLE) ? kFixedQosLevels[i - 1] : (UCHAR)1;
    }

    const ULONG requestCount = Adapter->NumRqs;  // as the queue mode left it
    ULONG cq = Adapter->RequestedQueues;
    ULONG rq = TvQosRequestQueues(Adapter, cq);
    if (TvFullGroups(Adapter)) {
        Adapter->Qom |= TV_QOM_POOL_REQUEST_RINGS;
    }
    // A shared request queue makes the count independent of the completion queues: 15 groups
    // always give 18, replacing the per-group figure worked out above.
    if (TvSharedRq(Adapter)) {
        rq = Adapter->QosGroupCount + 3;
    }

    // Each queue needs a doorbell page of its own, so the larger of the two counts decides. Eight
    // completion queues with 15 full groups need 128 pages; with fewer, QoS is dropped and a
    // single pair is left, not a smaller set of groups.
    const ULONG pages = Adapter->DoorbellLength / TV_DOORBELL_PAGE_BYTES;
    if (pages < cq || pages < rq) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFindAdapter: nq/qosq cq-%d or rq-%d > %d MB2 range limit, def to no qos\n", cq,
                rq, pages);
        TvLogError(Adapter, nullptr, TV_ERR_DOORBELL_TOO_SMALL, pages);
        Adapter->Qom &= ~TV_QOM_QOS_GROUPS;
        Adapter->Qomko |= (pages < cq ? TV_QOMKO_CQ_BEYOND_DOORBELL : 0) |
                          (pages < rq ? TV_QOMKO_RQ_BEYOND_DOORBELL : 0);
        cq = 1;
        rq = 1;
        Adapter->RequestedQueues = 1;
    }
    if (cq > TV_MAX_QUEUES) {
        // In shared mode only the completion queues need capping here, because the request queue
        // count is a small fixed figure that does not grow with them.
        if (TvSharedRq(Adapter)) {
            Adapter->Qomko |= TV_QOMKO_CQ_ABOVE_MAX2;
            cq = TV_MAX_QUEUES;
        } else {
            Adapter->Qomko |= TV_QOMKO_CQ_ABOVE_MAX;
            cq = Adapter->NumCqs;
            if (cq > TV_MAX_QUEUES) {
                Adapter->Qomko |= TV_QOMKO_CQ_ABOVE_MAX2;
                Adapter->QosGroupCount = 1;
                Adapter->Qom &= ~(TV_QOM_QOS_GROUPS | TV_QOM_POOL_REQUEST_RINGS);
                cq = TV_MAX_QUEUES;
            }
            rq = TvQosRequestQueues(Adapter, requestCount);
        }
    }
    // Full groups reach this limit quickly: 16 completion queues give 16 * 16 = 256 and still fit,
    // 17 give 272. QoS is then given up to keep the completion queues, and each of them gets one
    // request queue.
    if (rq > TV_MAX_QUEUES) {
        Adapter->Qomko |= TV_QOMKO_RQ_ABOVE_MAX;
        Adapter->QosGroupCount = 1;
        Adapter->Qom &= ~TV_QOM_QOS_GROUPS;
        BOOLEAN done = FALSE;
        if (!TvSharedRq(Adapter)) {
            Adapter->Qomko |= TV_QOMKO_RQ_ABOVE_MAX2;
            rq = cq;
            done = (BOOLEAN)(cq <= TV_MAX_QUEUES);
        }
        if (!done) {
            Adapter->Qom &= ~(TV_QOM_FULL_QOS_GROUPS | TV_QOM_POOL_REQUEST_RINGS);
            Adapter->Qom |= TV_QOM_SHARED_REQUEST_QUEUE;
            rq = 2;
        }
    }

    ULONG qd;
    // One descriptor can serve a completion queue and a request queue of the same index, so the
    // larger count is enough here: 4 completion and 18 shared request queues take 18 descriptors.
    if (!TvHasQosGroups(Adapter) || TvSharedRq(Adapter)) {
        qd = rq > cq ? rq : cq;
    } else {
        qd = TvFullGroups(Adapter) ? (Adapter->QosGroupCount + 1U) * cq
                                   : Adapter->QosGroupCount + cq + 1;
    }
    Adapter->NumCqs = (USHORT)cq;
    Adapter->NumRqs = (USHORT)rq;
    Adapter->NumQueueDescriptors = (USHORT)qd;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvFindAdapter: QoS %x QoSg %x Qom %x Qomko %x NumCqs %x NumRqs %x NumQds %x\n",
            (ULONG)TvHasQosGroups(Adapter), Adapter->QosGroupCount, Adapter->Qom, Adapter->Qomko,
            Adapter->NumCqs, Adapter->NumRqs, Adapter->NumQueueDescriptors);
}

// The queue mode of a part that could run several queues: the parameters and every refusal.
VOID TvFindMultiQueueMode(TvDeviceExtension* Adapter, PCHAR S) {
    // Starts from the full set of features and takes bits away as parameters or hardware rule them
    // out. The plain assignment drops earlier mode bits, so nothing may be set in Qom before this
    // point.
    Adapter->Qom = TV_QOM_POOL_COMPLETION_RINGS | TV_QOM_POOL_DESCRIPTORS | TV_QOM_QOS_GROUPS;
    const ULONG qos = TvReadParameter(S, TV_PARAM_QOS);
    if (qos == 0) {
        Adapter->Qomko |= TV_QOMKO_QOS_OFF;
        Adapter->Qom &= ~TV_QOM_QOS_GROUPS;
    } else if (qos == 2) {
        Adapter->Qom |= TV_QOM_FIXED_QOS_TABLE;
    }

    Adapter->SharedRequestQueue = 1;
    const LONG orq = TvParameterRaw(S, TV_PARAM_ORQ);
    if (orq != TV_PARAM_ABSENT) {
        Adapter->SharedRequestQueue = orq != 0 ? 1 : 0;
        TvDebug(TV_DBG_STARTUP, Adapter, "TvFindAdapter: orq %x\n", (ULONG)orq);
    }
    // Comes after the orq parameter on purpose: bio-only rules out a shared request queue even
    // when orq asks for one.
    if (Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY) {
        Adapter->SharedRequestQueue = 0;
    }
    if (Adapter->SharedRequestQueue) {
        Adapter->Qom |= TV_QOM_SHARED_REQUEST_QUEUE;
    }

    const LONG nq = TvParameterRaw(S, TV_PARAM_NQ);
    // Zero means no fixed number was asked for, so an explicit nq of 0 acts like an absent one and
    // the processor count is used below.
    Adapter->RequestedQueues = nq == TV_PARAM_ABSENT ? 0 : (ULONG)nq;
    if (nq != TV_PARAM_ABSENT) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvFindAdapter: nq %d\n", nq);
    }
    if (Adapter->RequestedQueues == 1) {
        TvOneQueue(Adapter, TV_QOMKO_NQ_ONE);
    }

    // Full groups are considered only with QoS on and request queues not shared. This has to
    // follow the orq and nq handling, which can change both conditions.
    if (TvHasQosGroups(Adapter) && !TvSharedRq(Adapter)) {
        TvApplyParameter(Adapter, S, TV_PARAM_FULLGRP);
    }
    const ULONG mqv0 = TvReadParameter(S, TV_PARAM_MQV0);
    if (mqv0 >= 1 && mqv0 <= 15) {
        Adapter->MqVp0Queue = (USHORT)mqv0;
    }
    // Full groups override nq: with nq 4 on 16 processors, 16 queues are requested. A processor
    // count of all ones counts as unknown and gives one queue.
    if (Adapter->RequestedQueues == 0 || TvFullGroups(Adapter)) {
        Adapter->RequestedQueues =
            Adapter->ProcessorCount == 0xFFFFFFFF ? 1 : Adapter->ProcessorCount;
    }
    // Trims before the doorbell check below, so that check sees the reduced number: 32 processors
    // with 16 table entries ask for 16 pages, not 32. An empty table gives 0 here and is refused
    // further down.
    if (Adapter->RequestedQueues > Adapter->MsixTableSize) {
        Adapter->Qom |= TV_QOM_QUEUES_CUT_TO_MSIX;
        Adapter->RequestedQueues = Adapter->MsixTableSize;
    }
    TvGetRegpMsgRange(Adapter, S);
    TvGetRegpNumaPerf(Adapter, S);

    const ULONG pages = Adapter->DoorbellLength / TV_DOORBELL_PAGE_BYTES;
    // The first failing check decides the reason. Each refusal clears Qom, so mode bits gathered
    // so far survive only when all four checks pass.
    if (Adapter->MsixTableSize == 0) {
        TvOneQueue(Adapter, TV_QOMKO_NO_MSIX_TABLE);
    } else if (!(Adapter->ExtendedFlags & TV_EF_FAMILY_25XX)) {
        TvOneQueue(Adapter, TV_QOMKO_24XX);
    } else if (Adapter->DoorbellWindow == nullptr) {
        TvOneQueue(Adapter, TV_QOMKO_NO_DOORBELL);
    } else if (pages < Adapter->RequestedQueues) {
        TvLogError(Adapter, nullptr, TV_ERR_DOORBELL_TOO_SMALL, TV_ERR_DOORBELL_TOO_SMALL);
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: MB2 range queue limit %d < nq %d\n", pages,
                Adapter->RequestedQueues);
        TvOneQueue(Adapter, TV_QOMKO_DOORBELL_TOO_SMALL);
    }
}

}  // namespace

// Chooses the message interrupt routine and its synchronisation and hands both to the port driver
// through ConfigInfo. An adapter without the MSI-capable flag returns early with ConfigInfo
// untouched, though its MSI-X table size has already been recorded.
VOID TvFindInterrupts(TvDeviceExtension* Adapter, PCHAR S,
                      PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    // The table size field of MSI-X message control holds the number of entries less one: a
    // control word of 0x800F means 16 entries, and the largest field value means 2048.
    Adapter->MsixTableSize = Adapter->MsixCapability == TV_MSIX_CAPABILITY_ID
                                 ? (USHORT)((Adapter->MsixControl & 0x7FF) + 1)
                                 : 0;
    if (!(Adapter->ExtraFlags & TV_XF_MSI_CAPABLE)) {
        return;
    }
    PVOID table = nullptr;
    StorPortNotification(GetExtendedFunctionTable, Adapter, &table);
    Adapter->ExtFunctionTable = table;

    // Without the extended function table there is no message routine, whatever the msix parameter
    // says: none of its values can put one back.
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE routine = table != nullptr ? TvMsiIsr : nullptr;
    INTERRUPT_SYNCHRONIZATION_MODE mode = (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX)
                                              ? InterruptSynchronizePerMessage
                                              : InterruptSynchronizeAll;
    const LONG msix = TvParameterRaw(S, TV_PARAM_MSIX);
    if (msix == 0) {
        mode = InterruptSynchronizeAll;
    } else if (msix == 1) {
        mode = InterruptSynchronizePerMessage;
    } else if (msix == 2) {
        routine = nullptr;
    }
    // Routine and mode must be withdrawn together, whether the routine was ruled out above or the
    // capability is not enabled. This also overrides a per-message mode asked for with msix 1.
    if (routine == nullptr || !(Adapter->MsixControl & TV_MSIX_ENABLE)) {
        routine = nullptr;
        mode = InterruptSupportNone;
    }
    // Taken from the final mode, not from the parameter, because TvFindProcessorCount relies on
    // this flag for its locking choice.
    if (mode == InterruptSynchronizePerMessage) {
        Adapter->ExtraFlags |= TV_XF_MSI_PER_MESSAGE;
    } else {
        Adapter->ExtraFlags &= ~TV_XF_MSI_PER_MESSAGE;
    }
    if (routine != nullptr) {
        Adapter->ExtraFlags |= TV_XF_MSIX;
    }
    ConfigInfo->HwMSInterruptRoutine = routine;
    ConfigInfo->InterruptSynchronizationMode = mode;
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: mc %x mmc %x mxcap %x mxc %x extraflags %x\n",
            Adapter->MsiControl, Adapter->MsiControlNext, Adapter->MsixCapability,
            Adapter->MsixControl, Adapter->ExtraFlags);
}

// Sets the processor count and the bio-only choice that follows from it. A crash dump stops at one
// processor and reads neither the registry nor the parameters; a failed group enumeration also
// leaves the count at 1.
VOID TvFindProcessorCount(TvDeviceExtension* Adapter, PCHAR S) {
    Adapter->ProcessorCount = 1;
    if (TvDriver.CrashDump) {
        return;
    }
    TvLoadNpParamFromRegistry(Adapter);
    if (TvEnumGroup(Adapter) && Adapter->ProcessorGroupCount != 0) {
        Adapter->ProcessorCount = Adapter->GroupProcessorCount;
        // Strictly more than 64: a group of 64 keeps the normal mode, 65 turns bio-only on by
        // default.
        if (Adapter->ProcessorCount > TV_MANY_PROCESSORS) {
            Adapter->ExtraFlags4 |= TV_XF4_BIO_ONLY | TV_XF4_MANY_PROCESSORS;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: updated np=%d\n", Adapter->ProcessorCount);
    }
    // Default for bio-only with per-message interrupts; the parameter string is applied later so
    // that it can have the last word.
    if ((Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY) && (Adapter->ExtraFlags & TV_XF_MSI_PER_MESSAGE)) {
        Adapter->ExtraFlags4 |= TV_XF4_MSILOCK;
    }
    if (S != nullptr) {
        const LONG bioOnly = TvParameterRaw(S, TV_PARAM_BIOONLY);
        // A value of 2 forces bio-only, 1 allows it only above 64 processors, and 0 turns it off
        // even there. An absent or other value keeps the default from the processor count.
        if (bioOnly == 2 || (bioOnly == 1 && (Adapter->ExtraFlags4 & TV_XF4_MANY_PROCESSORS))) {
            Adapter->ExtraFlags4 |= TV_XF4_BIO_ONLY;
        } else if (bioOnly == 0 || bioOnly == 1) {
            Adapter->ExtraFlags4 &= (USHORT)~TV_XF4_BIO_ONLY;
        }
        if ((Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY) &&
            (Adapter->ExtraFlags & TV_XF_MSI_PER_MESSAGE)) {
            TvApplyParameter(Adapter, S, TV_PARAM_MSILOCK);
        }
        Adapter->ExtraFlags4 |= TV_XF4_PARAMETER_STRING;
    }
    if (Adapter->ExtraFlags4 & (TV_XF4_BIO_ONLY | TV_XF4_MANY_PROCESSORS)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: grp %x gnp %x ef4 %x\n",
                Adapter->ProcessorGroup, Adapter->GroupProcessorCount, Adapter->ExtraFlags4);
    }
}

VOID TvFindQueueMode(TvDeviceExtension* Adapter, PCHAR S) {
    Adapter->MaxCqs = TV_MAX_QUEUES;
    Adapter->MaxRqs = TV_MAX_QUEUES;
    Adapter->Qom = 0;
    Adapter->Qomko = 0;
    if (TvDriver.CrashDump) {
        TvOneQueue(Adapter, TV_QOMKO_CRASH_DUMP);
    } else if (!(Adapter->ExtraFlags & TV_XF_MSIX) ||
               !(Adapter->FwAttributes & TV_FW_ATTR_MULTI_QUEUE)) {
        // Reports the most basic cause first. A control word with the enable bit set, on firmware
        // that supports several queues, but without TV_XF_MSIX, ends as TV_QOMKO_MSIX_NOT_USED.
        const ULONG reason = !(Adapter->MsixControl & TV_MSIX_ENABLE) ? TV_QOMKO_MSIX_NOT_ENABLED
                             : !(Adapter->FwAttributes & TV_FW_ATTR_MULTI_QUEUE)
                                 ? TV_QOMKO_FW_NO_MULTI_QUEUE
                                 : TV_QOMKO_MSIX_NOT_USED;
        TvOneQueue(Adapter, reason);
    } else {
        TvFindMultiQueueMode(Adapter, S);
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: did %x cv %x nq 0x%x nsg %x\n",
            Adapter->DeviceId, Adapter->MsixControl, Adapter->RequestedQueues,
            Adapter->MsixTableSize);
    if (Adapter->RequestedQueues == 0) {
        Adapter->RequestedQueues = 1;  // an MSI-X table cut to nothing still leaves queue 0
    }
    Adapter->NumCqs = (USHORT)Adapter->RequestedQueues;
    // Any reason bit keeps this flag clear, even the one for QoS switched off by parameter.
    // Reasons that TvFindQosGroups adds later do not take it back.
    if (Adapter->Qomko == 0) {
        Adapter->Qom |= TV_QOM_MULTI_QUEUE;
    }
    // One completion queue does not rule out QoS: a single processor with 15 unshared groups still
    // ends with 17 request queues once TvFindQosGroups has run. The counts here are final only
    // without QoS.
    if (Adapter->NumCqs == 1) {
        Adapter->NumRqs = 1;
        Adapter->NumQueueDescriptors = 1;
        if (!TvHasQosGroups(Adapter)) {
            Adapter->Qom &= ~TV_QOM_SHARED_REQUEST_QUEUE;
        }
    } else {
        Adapter->NumRqs = TvSharedRq(Adapter) ? 2 : Adapter->NumCqs;
        Adapter->NumQueueDescriptors =
            Adapter->NumRqs > Adapter->NumCqs ? Adapter->NumRqs : Adapter->NumCqs;
        TvGetRegpLimitMsg(Adapter, S);
        TvGetRegpPoolCont(Adapter, S);
        if (Adapter->ExtraFlags & TV_XF_MSIX) {
            Adapter->ExtraFlags |= TV_XF_MSIX_MQ;
        }
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: Qom %x Qomko %x NumCqs %x NumRqs %x NumQds %x\n",
            Adapter->Qom, Adapter->Qomko, Adapter->NumCqs, Adapter->NumRqs,
            Adapter->NumQueueDescriptors);
    // Has to come last, since it starts from the mode bits and counts settled above and may
    // overwrite all three counts.
    TvFindQosGroups(Adapter);
}

// Reduces the mode and the counts to one pair after pools were refused. The three arguments say
// which pools to record as missing in Qomko; the pool bits are cleared whatever they are. The
// depth returns to 128 because 64 belongs to the pooled ring.
VOID TvFallBackToOneQueue(TvDeviceExtension* Adapter, BOOLEAN NoRequestPool,
                          BOOLEAN NoCompletionPool, BOOLEAN NoDescriptorPool) {
    Adapter->Qomko |= (NoRequestPool ? TV_QOMKO_NO_RQ_POOL : 0) |
                      (NoCompletionPool ? TV_QOMKO_NO_CQ_POOL : 0) |
                      (NoDescriptorPool ? TV_QOMKO_NO_QD_POOL : 0);
    Adapter->Qom &= ~(TV_QOM_POOL_REQUEST_RINGS | TV_QOM_POOL_COMPLETION_RINGS |
                      TV_QOM_POOL_DESCRIPTORS | TV_QOM_QOS_GROUPS | TV_QOM_FIXED_QOS_TABLE);
    Adapter->RequestedQueues = 1;
    Adapter->NumCqs = 1;
    Adapter->NumRqs = 1;
    Adapter->NumQueueDescriptors = 1;
    Adapter->QosGroupCount = 1;
    Adapter->RequestRingDepth = 128;
}

namespace {

// Sizes the rings and descriptors and acquires the pools; returns the bytes of the ring area.
ULONG TvSizeQueueMemory(TvDeviceExtension* Adapter, PULONG DescriptorBytes) {
    const BOOLEAN rqPool = (BOOLEAN)((Adapter->Qom & TV_QOM_POOL_REQUEST_RINGS) != 0);
    const BOOLEAN cqPool = (BOOLEAN)((Adapter->Qom & TV_QOM_POOL_COMPLETION_RINGS) != 0);
    const BOOLEAN qdPool = (BOOLEAN)((Adapter->Qom & TV_QOM_POOL_DESCRIPTORS) != 0);
    // The slack is added once for all rings, not per ring: four rings take 4 * 0x2040 + 0x40 =
    // 0x8140 bytes unpooled and 0x4140 pooled.
    ULONG rqBytes = Adapter->NumRqs * (rqPool ? TV_RQ_POOLED_RING_BYTES : TV_RQ_RING_BYTES) +
                    TV_RING_AREA_SLACK;
    ULONG cqBytes = Adapter->NumCqs * TV_CQ_RING_BYTES;
    ULONG qdBytes = Adapter->NumQueueDescriptors * (ULONG)sizeof(TvQueueDescriptor);
    *DescriptorBytes = qdBytes;
    ULONG area;

    if (!rqPool && !cqPool && !qdPool) {
        area = cqBytes + TV_RING_AREA_SLACK + rqBytes;
        Adapter->MqRequestBytes = rqBytes;
        Adapter->MqCompletionBytes = cqBytes;
        Adapter->MqDescriptorBytes = qdBytes;
        Adapter->MqInlineDescriptorBytes = qdBytes;
    } else {
        // A kind that is not pooled asks for 0 bytes. The sizes go in by address, and the values
        // found there after the call are the ones recorded below.
        ULONG strq = rqPool ? rqBytes : 0;
        ULONG stcq = cqPool ? cqBytes : 0;
        ULONG stqd = qdPool ? qdBytes : 0;
        if (TvAllocMq(Adapter, &strq, &stcq, &stqd)) {
            if (rqPool) {
                Adapter->RequestRingDepth = 64;
            }
            // A pooled kind keeps room for a single ring or descriptor in the area, whatever its
            // count. With all three pooled that is 0x1040 + 0x1000 + 0x40 bytes plus one
            // descriptor.
            area = (rqPool ? TV_RQ_POOLED_RING_BYTES : Adapter->NumRqs * TV_RQ_RING_BYTES) +
                   (cqPool ? TV_CQ_RING_BYTES : cqBytes) +
                   (qdPool ? (ULONG)sizeof(TvQueueDescriptor) : qdBytes) + TV_RING_AREA_SLACK;
            Adapter->MqRequestBytes = rqPool ? strq : rqBytes;
            Adapter->MqCompletionBytes = cqPool ? stcq : cqBytes;
            Adapter->MqDescriptorBytes = qdPool ? stqd : qdBytes;
            // A pooled layout keeps room for one descriptor in the record: the one-queue
            // fallback of a restart whose pools are refused.
            Adapter->MqInlineDescriptorBytes = qdPool ? (ULONG)sizeof(TvQueueDescriptor) : qdBytes;
        } else {
            // TvAllocMq gives one answer for all pools, so every pool that was asked for is
            // recorded as missing, not just the one that failed.
            TvFallBackToOneQueue(Adapter, rqPool, cqPool, qdPool);
            rqBytes = TV_RQ_RING_BYTES + TV_RING_AREA_SLACK;
            cqBytes = TV_CQ_RING_BYTES;
            qdBytes = sizeof(TvQueueDescriptor);
            area = TV_NUMA_RING_AREA_BYTES;
            Adapter->MqRequestBytes = rqBytes;
            Adapter->MqCompletionBytes = cqBytes;
            Adapter->MqDescriptorBytes = qdBytes;
            Adapter->MqInlineDescriptorBytes = qdBytes;
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvFindAdapter: No Pool QoSg %x Qom %x Qomko %x NumCqs %x NumRqs %x NumQds %x strq %x stcq %x stqd %x\n",
                Adapter->QosGroupCount, Adapter->Qom, Adapter->Qomko, Adapter->NumCqs,
                Adapter->NumRqs, Adapter->NumQueueDescriptors, strq, stcq, stqd);
        }
    }

    return area;
}

// What the queue memory decides besides its size: bio-only, the record's size value, `mq2`.
VOID TvFinishQueueMemory(TvDeviceExtension* Adapter, PCHAR S,
                         PPORT_CONFIGURATION_INFORMATION ConfigInfo, ULONG descriptorBytes) {
    // Runs after the sizing, so it judges the request queues that are really left: a fallback to
    // one pair no longer meets this condition.
    if ((Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY) && Adapter->NumRqs > 1 && !TvSharedRq(Adapter)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: bio only enabled (ef4 %x)\n",
                Adapter->ExtraFlags4);
        Adapter->ExtendedFlags |= TV_EF_QF2BSY;
    }
    // After a pool fallback descriptorBytes still holds the size for the former queue count, but
    // RequestedQueues is then 1 and it is not added.
    if (Adapter->RequestedQueues != 1) {
        ConfigInfo->DeviceExtensionSize += descriptorBytes;
    }
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) && Adapter->NumCqs > 1) {
        const LONG mq2 = TvParameterRaw(S, TV_PARAM_MQ2);
        if (mq2 == 1 || mq2 == 2) {
            Adapter->ExtendedFlags |= TV_EF_MQ2;
            if (mq2 == 2) {
                // Message 0 stays outside the range: 8 request queues give messages 1 to 7. With
                // mq2 1 the range is left as it was.
                Adapter->FirstMsg = 1;
                Adapter->LastMsg = (USHORT)(Adapter->NumRqs - 1);
            }
        } else {
            Adapter->ExtendedFlags &= ~TV_EF_MQ2;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: mq2g %x ncq %x ef %x 1st %x lst %x\n",
                (ULONG)mq2, Adapter->NumCqs, Adapter->ExtendedFlags, Adapter->FirstMsg,
                Adapter->LastMsg);
    }
}

}  // namespace

// Returns the bytes of the ring area and records the size of each kind in the adapter. It also
// adjusts ConfigInfo and flags, so it is not a pure calculation and needs the final counts from
// TvFindQueueMode.
ULONG TvFindQueueMemory(TvDeviceExtension* Adapter, PCHAR S,
                        PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    Adapter->RequestRingDepth = 128;
    Adapter->MqRequestBytes = 0;
    Adapter->MqCompletionBytes = 0;
    Adapter->MqDescriptorBytes = 0;
    ULONG area;
    ULONG descriptorBytes;
    // TvPreQ is called only when the NUMA bit is set. If it returns 0, no pool is acquired and the
    // area holds one ring of each kind; any other result falls back to the ordinary sizing.
    if ((Adapter->Qom & TV_QOM_NUMA_PERF) && TvPreQ(Adapter) == 0) {
        Adapter->Qom |= TV_QOM_SEPARATE_LAYOUT;
        Adapter->MqDescriptorBytes = sizeof(TvQueueDescriptor);
        Adapter->MqInlineDescriptorBytes = sizeof(TvQueueDescriptor);
        area = TV_NUMA_RING_AREA_BYTES;
        descriptorBytes = sizeof(TvQueueDescriptor);
    } else {
        area = TvSizeQueueMemory(Adapter, &descriptorBytes);
    }
    TvFinishQueueMemory(Adapter, S, ConfigInfo, descriptorBytes);
    return area;
}
