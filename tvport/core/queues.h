// Queue descriptors: one TvQueueDescriptor per request/response queue pair shared with the
// firmware, and the accessor every user goes through (descriptor array or pointer table).
// Also lays descriptors and rings out, owns the multi-queue pools, publishes ring indexes to the
// chip and serialises submitters of one queue. What goes into the rings belongs elsewhere.
#pragma once

#include "tvport/core/trace.h"

// Descriptor flag bits.
#define TV_QD_SHARED_REQUEST_QUEUE 0x00000001  // `Qom` 0x4: one shared request queue
#define TV_QD_ROLE_MASK 0x0000000E  // role bits (0x0C only queue, 0x06 further, 0x0A last)
#define TV_QD_MARKER_NEEDED 0x00000008
#define TV_QD_OWN_DOORBELL 0x00000010
#define TV_QD_HIGH_PRIORITY 0x00000020
#define TV_QD_ALWAYS 0x00000100      // set on every descriptor; submission needs no sync
#define TV_QD_REGISTERED 0x00080000  // registered with the firmware (MULTI_QUEUE_INIT)
#define TV_QD_MSIX_LOCK 0x00100000

#define TV_QD_ROLE_ONLY 0x0000000C
#define TV_QD_ROLE_FURTHER 0x00000006
#define TV_QD_ROLE_LAST 0x0000000A

#define TV_QD_OUTSTANDING_SLOTS 1024
#define TV_QD_TRACE_DWORDS 1024

// Ring geometry shared with the firmware.
#define TV_RING_ENTRY_BYTES 64
#define TV_RESPONSE_RING_ENTRIES 64
#define TV_RESPONSE_RING_BYTES (TV_RESPONSE_RING_ENTRIES * TV_RING_ENTRY_BYTES)
#define TV_RESPONSE_UNWRITTEN \
    0xDEADDEAD  // last dword of a response entry the firmware has not written
#define TV_DOORBELL_PAGE_BYTES 4096
#define TV_DOORBELL_REQUEST_IN 0x00
#define TV_DOORBELL_RESPONSE_OUT 0x0C
#define TV_NUMA_RESPONSE_RING_BYTES \
    (65 * TV_RING_ENTRY_BYTES)          // per-queue response ring with one spare
#define TV_INLINE_QUEUE_DESCRIPTORS 34  // descriptors that fit after the record's fixed part

// Pointer-update ring (24xx parts): 512 four-byte entries.
#define TV_PTRUPD_ENTRIES 512
#define TV_PTRUPD_RESPONSE_OUT 0x80  // byte 3: response-queue out index (0: request in index)
#define TV_REG_PTRUPD_PRODUCER 0x2C
#define TV_REG_PTRUPD_CONSUMER 0x30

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
    // Response-side state and statistics (diagnostic counters, updated without a lock).
    PUCHAR NextFastPostEntry;  // next 4-byte fast-post entry
    ULONG64 BytesRequested;
    ULONG GoodRequestQueue;  // completed without error, counted on the request queue
    ULONG GoodHoldingQueue;  // and on the holding queue
    ULONG ErrorCompletions;
    USHORT TargetResets;
    USHORT LunResets;
    ULONG SentCount;       // commands given a slot of the outstanding table
    ULONG CompletedCount;  // commands whose slot was given back (answered, or ended by the driver)
    UCHAR Reserved[72];    // to the record's documented size
};
static_assert(sizeof(TvQueueDescriptor) == 12840, "queue descriptor is 12,840 bytes");
static_assert(FIELD_OFFSET(TvQueueDescriptor, RequestIn) == 48);
static_assert(FIELD_OFFSET(TvQueueDescriptor, RequestRingPhysical) == 56);
static_assert(FIELD_OFFSET(TvQueueDescriptor, OutstandingTable) == 224);

// Queue q's descriptor through whichever form is active: the pointer table with QOM_NUMA_PERF,
// else the descriptor array. NULL when q is not below the descriptor count or nothing is laid
// out. Any IRQL.
TvQueueDescriptor* TvGetQueueDescriptor(TvDeviceExtension* Adapter, ULONG Queue);

// Bytes of the device extension Storport allocated for this instance: the registration's size
// (the small one for a crash-dump instance), whatever `dump` says. Any IRQL (find_memory.cpp).
ULONG TvRegisteredExtensionBytes();

// Lays out the descriptors and rings for the current queue count (at least 1): descriptors in
// the inline array or the descriptor pool (or the pointer table's, QOM_NUMA_PERF), rings in the
// queue ring area or the two ring pools; flags, QoS group and priority, indexes 0, doorbells,
// stamped response entries, per-queue trace headers, and the pointer-update ring. FALSE, with
// nothing laid out, when the descriptors or rings would not fit where they go. PASSIVE or
// under the adapter's start-up serialisation; no lock.
BOOLEAN TvInitMq(TvDeviceExtension* Adapter, ULONG RequestPoolBytes, ULONG CompletionPoolBytes,
                 ULONG DescriptorBytes);
// Allocates each non-zero pool (request and completion with 4,096 bytes for alignment) and writes
// the sizes back as allocated, or 0. The ring pools are contiguous memory the firmware reaches by
// DMA; the descriptor pool is pool. On any failure frees what it allocated and returns FALSE.
// PASSIVE (find-adapter).
BOOLEAN TvAllocMq(TvDeviceExtension* Adapter, PULONG RequestPoolBytes, PULONG CompletionPoolBytes,
                  PULONG DescriptorBytes);
// Whether queue q gets a request ring: queues 0 and 1 always, all queues without the shared
// request queue, and with QoS groups the queues up to the group count + 2. Any IRQL.
BOOLEAN TvQueueHasRequestRing(TvDeviceExtension* Adapter, ULONG Queue);
// Gives descriptor q its per-queue properties on the rings supplied (either may be NULL): zeroed,
// flags (Flags plus role, own-doorbell and shared bits), QoS group and priority, ring addresses,
// indexes 0, queue number, slots, doorbell page and its index words, stamped response entries and
// the per-queue trace header. Counter is the running QoS group counter (starts 0xFFFF). PASSIVE
// or under the adapter's start-up serialisation; no lock.
VOID TvInitQueueProperties(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, ULONG Q,
                           ULONG Flags, PUCHAR RequestRing, PUCHAR ResponseRing, USHORT* Counter);
// Zeroes the 64 response entries of the queue's ring and stamps each as not written. No lock.
VOID TvStampResponseRing(TvQueueDescriptor* Queue);
// Writes one index word of the queue's doorbell page, followed by a full fence. No lock.
VOID TvWriteDoorbell(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, ULONG Offset,
                     ULONG Value);
// Frees the three multi-queue pools and clears their pointers and sizes. PASSIVE.
VOID TvReleaseMqPools(TvDeviceExtension* Adapter);
// Frees one pool block; Storport's status, 0xC1000001 for a null address. PASSIVE.
ULONG TvFree(TvDeviceExtension* Adapter, PVOID Address, PCSTR Name);
// Frees the separately allocated layout (QOM separate layout): the NUMA tables, the per-queue
// rings of the ring tables (contiguous memory), the descriptor block and the pointer table, and
// clears each pointer it frees (the descriptors' ring pointers too);
// the status of the last free, 0xC1000001 when that layout is not in use. PASSIVE.
ULONG TvFreeAll(TvDeviceExtension* Adapter);
// Clears the record's pointers into the NUMA table block and the bits that say it exists
// (`Qom` separate layout and message targets); the caller has freed the block. No lock.
VOID TvForgetNumaTables(TvDeviceExtension* Adapter);
// Publish a request in index / the response out index: doorbell page on 25xx parts and later,
// else the pointer-update ring. FALSE when that ring is full, or for a request queue without a
// doorbell page on a part that needs one (nothing written). Caller holds
// the queue's lock (request) or consumes its responses (response).
BOOLEAN TvUpdateReqQueueInPointer(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue,
                                  USHORT InIndex);
BOOLEAN TvUpdateRspQueueOutPointer(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue);
// Serialise the submitters of one queue: queue 0 on Storport's start-I/O lock, others on their
// MSI-X message lock or the busy-word spin lock. Returns 0 or the refused MSI-X lock's status;
// after a refusal the caller must not touch the ring (the release then does nothing).
// DISPATCH or below.
ULONG TvAcquireQueueLock(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue,
                         PSTOR_LOCK_HANDLE LockHandle);
VOID TvReleaseQueueLock(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue,
                        PSTOR_LOCK_HANDLE LockHandle);
