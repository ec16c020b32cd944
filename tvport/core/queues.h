// Queue descriptors: one TvQueueDescriptor per request/response queue pair shared with the
// firmware, and the accessor every user goes through (descriptor array or pointer table).
// The record is complete in field order; its layout, locks and index publication
// (TvInitMq, TvAllocMq, TvUpdate*Pointer, the queue locks) come with the queue work (T2).
#pragma once

#include "tvport/core/trace.h"

// Descriptor flag bits.
#define TV_QD_SHARED_REQUEST_QUEUE 0x00000001  // `Qom` 0x4: one shared request queue
#define TV_QD_ROLE_MASK 0x0000000E             // role bits (0x0C only queue, 0x06 further, 0x0A last)
#define TV_QD_MARKER_NEEDED 0x00000008
#define TV_QD_OWN_DOORBELL 0x00000010
#define TV_QD_HIGH_PRIORITY 0x00000020
#define TV_QD_ALWAYS 0x00000100                // set on every descriptor; submission needs no sync
#define TV_QD_QOS_ENABLED 0x00080000
#define TV_QD_MSIX_LOCK 0x00100000

#define TV_QD_OUTSTANDING_SLOTS 1024
#define TV_QD_TRACE_DWORDS 1024

// Fields in order as the queue layout keeps them.
struct TvQueueDescriptor {
    ULONG Flags;
    ULONG OutstandingCount;
    ULONG PendingCount;
    ULONG RetryCount;
    PUCHAR RequestRing;
    PUCHAR ResponseRing;
    PUCHAR NextRequestEntry;
    PUCHAR NextResponseEntry;
    USHORT RequestIn;
    USHORT RequestOut;
    USHORT ResponseIn;
    USHORT ResponseOut;
    ULONG64 RequestRingPhysical;
    ULONG64 ResponseRingPhysical;
    PVOID PendingHead;  // requests linked through TvSrbExtension.Link; empty when the head is 0
    PVOID PendingTail;
    PVOID RetryHead;
    PVOID RetryTail;
    PUCHAR ResponseRing2G;
    PUCHAR Doorbell;
    STOR_DPC Dpc;
    ULONG QueueNumber;
    USHORT Priority;
    USHORT VpIndex;
    USHORT QosGroup;
    ULONG NextHandle;
    ULONG SlotCount;
    ULONG64* Outstanding;
    ULONG64 OutstandingTable[TV_QD_OUTSTANDING_SLOTS];
    ULONG64 InterruptCount;
    MESSAGE_INTERRUPT_INFORMATION MsiInfo;
    volatile LONG BusyWord;
    ULONG SavedIrql;
    TvDeviceExtension* Adapter;
    TvTraceBuffer TraceHeader;  // per-queue trace ring, present when its marker is set
    ULONG TraceData[TV_QD_TRACE_DWORDS];
};

// Queue q's descriptor through whichever form is active: the pointer table with QOM_NUMA_PERF,
// else the descriptor array. NULL when q is not below the descriptor count or nothing is laid
// out. Any IRQL.
TvQueueDescriptor* TvGetQueueDescriptor(TvDeviceExtension* Adapter, ULONG Queue);
