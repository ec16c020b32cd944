// Queue descriptors and rings: their layout (TvInitMq), the multi-queue pools, index
// publication to the chip and the per-queue submit locks. Which queues exist and how the
// firmware learns of them is the queue set-up's; what goes into the rings is the I/O path's.
#include <wdm.h>

#include "tvport/core/devext.h"
#include "tvport/core/queues.h"
#include "tvport/core/textlib.h"

// Memory comes first: TvAllocMq obtains optional pools, TvInitMq checks that the rings and
// descriptors fit, then carves them up and initialises one descriptor per queue. The submit and
// completion paths then look a queue up, take its lock and publish ring indices, either through a
// doorbell or through a pointer-update ring that the whole adapter shares. The mode bits in Qom
// decide where descriptors and rings live, so they must be settled before the layout and stay
// unchanged until teardown. TvReleaseMqPools undoes TvAllocMq, while TvFreeAll tears down the
// separately allocated NUMA layout.
#define TV_STATUS_NOTHING_TO_FREE 0xC1000001

// Resolves a queue number under either layout: a table of pointers in NUMA mode, one flat array
// otherwise. The result is null for a number at or above NumQueueDescriptors and while the storage
// is not set up, so callers outside the layout code need a null test.
TvQueueDescriptor* TvGetQueueDescriptor(TvDeviceExtension* Adapter, ULONG Queue) {
    if (Queue >= Adapter->NumQueueDescriptors) {
        return nullptr;
    }
    if (Adapter->Qom & TV_QOM_NUMA_PERF) {
        return Adapter->QueueDescriptorTable != nullptr ? Adapter->QueueDescriptorTable[Queue]
                                                        : nullptr;
    }
    return Adapter->QueueDescriptors != nullptr ? &Adapter->QueueDescriptors[Queue] : nullptr;
}

// Alignment must be a power of two, since the mask relies on it. With 256, 0x1001 becomes 0x1100
// and 0x1100 stays as it is.
static ULONG_PTR TvAlignUp(ULONG_PTR Address, ULONG_PTR Alignment) {
    return (Address + Alignment - 1) & ~(Alignment - 1);
}

// The contiguous length that Storport reports is dropped, so the result vouches for the start
// address alone. Using it for a whole ring relies on the ring being physically contiguous.
static ULONG64 TvPhysicalOf(TvDeviceExtension* Adapter, PVOID Address) {
    ULONG length = 0;
    return (ULONG64)StorPortGetPhysicalAddress(Adapter, nullptr, Address, &length).QuadPart;
}

// 0xFF marks an unused entry and gives priority 5. Otherwise the low seven bits are the priority,
// so 0x83 gives 3; bit 7 is evaluated separately in TvSetQueueQos.
static USHORT TvQosPriority(UCHAR Entry) {
    return Entry == 0xFF ? 5 : (USHORT)(Entry & 0x7F);
}

// With four queues, queue 0 gets no role bit, 1 and 2 get FURTHER and 3 gets LAST. A single queue
// gets ONLY instead.
static ULONG TvQueueRoleBits(ULONG Queue, ULONG Count) {
    if (Count == 1) {
        return TV_QD_ROLE_ONLY;
    }
    if (Queue == 0) {
        return 0;
    }
    return Queue == Count - 1 ? TV_QD_ROLE_LAST : TV_QD_ROLE_FURTHER;
}

// QoS group and priority of queue q; Counter is the running 16-bit group counter (starts 0xFFFF).
static VOID TvSetQueueQos(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, ULONG q,
                          USHORT* Counter) {
    const ULONG qom = Adapter->Qom;
    const BOOLEAN shared = (BOOLEAN)((qom & TV_QOM_SHARED_REQUEST_QUEUE) != 0);
    const BOOLEAN full = (BOOLEAN)((qom & TV_QOM_FULL_QOS_GROUPS) != 0);
    const BOOLEAN groups = (BOOLEAN)((qom & TV_QOM_QOS_GROUPS) != 0);
    // At least 1, because the modulo below would otherwise divide by zero.
    const ULONG ncq = Adapter->NumCqs != 0 ? Adapter->NumCqs : 1;
    const USHORT g = Adapter->QosGroupCount;

    // Queue 0 always advances, which wraps the counter from 0xFFFF to group 0. Later queues stay
    // in the current group in three cases: queue 1 in shared mode, a queue inside a block of ncq
    // queues in full mode, and the first ncq queues otherwise.
    BOOLEAN advance = TRUE;
    if (q != 0) {
        if (shared && q == 1) {
            advance = FALSE;
        } else if (!shared && full && (q % ncq) != 0) {
            advance = FALSE;
        } else if (!shared && !full && q < ncq) {
            advance = FALSE;
        }
    }
    if (advance) {
        *Counter = (USHORT)(*Counter + 1);
    }
    // Outside unshared full mode the counter saturates just past the last group. With 4 completion
    // queues, g = 2 and groups on, queues 0-3 stay at 0, queue 4 gets 1, queue 5 gets 2, and
    // queues 6 and later get 3. With groups off it falls back to 0.
    if (!(!shared && full) && *Counter > g) {
        *Counter = groups ? (USHORT)(g + 1) : 0;
    }

    const BOOLEAN byDefault =
        (BOOLEAN)(q == 0 || (shared && q == 1) || !groups || (!shared && q < ncq));
    // These queues use level 0 whatever the counter says. The early return also means that bit 7
    // of level 0 does not set the high-priority flag.
    if (byDefault) {
        Queue->QosGroup = 0;
        Queue->Priority = TvQosPriority(Adapter->QosLevels[0]);
        return;
    }
    // A group beyond the table takes no entry of it: priority as for an unused entry.
    const UCHAR entry = *Counter < TV_QOS_LEVELS ? Adapter->QosLevels[*Counter] : (UCHAR)0xFF;
    Queue->QosGroup = *Counter;
    Queue->Priority = TvQosPriority(entry);
    if (entry != 0xFF && (entry & 0x80)) {
        Queue->Flags |= TV_QD_HIGH_PRIORITY;
    }
}

// Queue->Doorbell must not be null; the callers test it or have just set it. The barrier keeps
// later memory accesses from moving ahead of the register write.
VOID TvWriteDoorbell(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, ULONG Offset,
                     ULONG Value) {
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Queue->Doorbell + Offset), Value);
    MemoryBarrier();
}

// Places the descriptors; FALSE when they do not fit where the mode puts them.
static BOOLEAN TvPlaceDescriptors(TvDeviceExtension* Adapter, ULONG Count, ULONG DescriptorBytes) {
    // In NUMA mode nothing is placed here: the table and its descriptors must already exist.
    // Checking the first Count slots lets the loop in TvInitMq use the pointers without tests of
    // its own.
    if (Adapter->Qom & TV_QOM_NUMA_PERF) {
        if (Adapter->QueueDescriptorTable == nullptr) {
            return FALSE;
        }
        for (ULONG q = 0; q < Count; q++) {
            if (Adapter->QueueDescriptorTable[q] == nullptr) {
                return FALSE;
            }
        }
        return TRUE;
    }
    // Uses the pool stored by TvAllocMq, so DescriptorBytes must be the size that was allocated
    // there. The product is formed in 64 bits so that it cannot wrap and pass the test.
    if (Adapter->Qom & TV_QOM_POOL_DESCRIPTORS) {
        if (Adapter->PoolQueueDescriptors == nullptr ||
            (ULONG64)Count * sizeof(TvQueueDescriptor) > DescriptorBytes) {
            return FALSE;
        }
        Adapter->QueueDescriptors = (TvQueueDescriptor*)Adapter->PoolQueueDescriptors;
        return TRUE;
    }
    // The inline array must lie inside the extension Storport allocated for this instance.
    const ULONG_PTR first = TvAlignUp((ULONG_PTR)(Adapter + 1), 8);
    const ULONG registered = TvRegisteredExtensionBytes();
    // Both limits count: the fixed maximum of inline descriptors, and the registered size
    // including the structure itself and the up to 7 bytes lost to alignment.
    if (Count > TV_INLINE_QUEUE_DESCRIPTORS ||
        first - (ULONG_PTR)Adapter + (ULONG64)Count * sizeof(TvQueueDescriptor) > registered) {
        return FALSE;
    }
    Adapter->QueueDescriptors = (TvQueueDescriptor*)first;
    return TRUE;
}

// In shared mode queues 0 and 1 have a request ring, and QoS groups add further ones. With
// QosGroupCount 2 that makes queues 0-4, and queue 5 has none. TvInitMq uses this test both to
// count rings and to hand them out, so the two passes agree.
BOOLEAN TvQueueHasRequestRing(TvDeviceExtension* Adapter, ULONG Queue) {
    const ULONG qom = Adapter->Qom;
    return (BOOLEAN)(Queue <= 1 || !(qom & TV_QOM_SHARED_REQUEST_QUEUE) ||
                     ((qom & TV_QOM_QOS_GROUPS) && Queue <= (ULONG)Adapter->QosGroupCount + 2));
}

VOID TvStampResponseRing(TvQueueDescriptor* Queue) {
    for (ULONG e = 0; e < TV_RESPONSE_RING_ENTRIES; e++) {
        PUCHAR entry = Queue->ResponseRing + e * TV_RING_ENTRY_BYTES;
        // The zeroing must come before the marker at byte 60, which it would otherwise wipe out.
        // The marker lets a reader tell an entry the chip has not filled from a real response.
        TvZeroMemory(entry, TV_RING_ENTRY_BYTES);
        *(volatile ULONG*)(entry + 60) = TV_RESPONSE_UNWRITTEN;
    }
}

// Builds one descriptor from scratch. TvInitMq must call it in ascending queue order with the same
// Counter, because the QoS group depends on the queues before it. A null ring is allowed and
// leaves that ring's pointers and physical address zero.
VOID TvInitQueueProperties(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, ULONG Q,
                           ULONG ExtraFlags, PUCHAR RequestRing, PUCHAR ResponseRing,
                           USHORT* Counter) {
    const ULONG count = Adapter->NumQueueDescriptors;
    // On 25xx-family parts the firmware attribute is not enough: the doorbell window must be
    // mapped too. Other parts need the attribute alone.
    const BOOLEAN ownDoorbell = (BOOLEAN)((Adapter->FwAttributes & 0x40) &&
                                          (!(Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) ||
                                           Adapter->DoorbellWindow != nullptr));
    const BOOLEAN doorbellPages = (BOOLEAN)(Adapter->DoorbellWindow != nullptr &&
                                            (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX));
    const BOOLEAN queueTrace =
        (BOOLEAN)(!(Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) && Adapter->NumRqs >= 2 &&
                  (Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY));
    // Anything stored in the descriptor earlier is lost, so message and lock settings have to be
    // made after this call. Zero is also the starting state that is relied on: ring indices at 0
    // and BusyWord free.
    TvZeroMemory(Queue, sizeof(*Queue));
    // A plain assignment, so it has to stay ahead of the steps below that OR further bits in,
    // TvSetQueueQos among them.
    Queue->Flags = ExtraFlags | TvQueueRoleBits(Q, count);
    if (ownDoorbell) {
        Queue->Flags |= TV_QD_OWN_DOORBELL;
    }
    if (Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) {
        Queue->Flags |= TV_QD_SHARED_REQUEST_QUEUE;
    }
    TvSetQueueQos(Adapter, Queue, Q, Counter);
    if (RequestRing != nullptr) {
        Queue->RequestRing = RequestRing;
        Queue->RequestRingPhysical = TvPhysicalOf(Adapter, Queue->RequestRing);
    }
    if (ResponseRing != nullptr) {
        Queue->ResponseRing = ResponseRing;
        Queue->ResponseRingPhysical = TvPhysicalOf(Adapter, Queue->ResponseRing);
        TvStampResponseRing(Queue);
    }
    // Both cursors start at the first entry, in step with the zeroed indices; an absent ring
    // leaves its cursor null.
    Queue->NextRequestEntry = Queue->RequestRing;
    Queue->NextResponseEntry = Queue->ResponseRing;
    if (Adapter->ExtendedFlags & TV_EF_MQ2) {
        Queue->ResponseRing2G = Queue->ResponseRing;
    }
    Queue->QueueNumber = Q;
    Queue->SlotCount = TV_QD_OUTSTANDING_SLOTS;
    Queue->Outstanding = Queue->OutstandingTable;
    Queue->Adapter = Adapter;
    // The queue's whole doorbell page must lie inside the window. A window of four pages serves
    // queues 0-3; queue 4 keeps a null doorbell, which the index publishers test for.
    if (doorbellPages && (ULONG64)(Q + 1) * TV_DOORBELL_PAGE_BYTES <= Adapter->DoorbellLength) {
        Queue->Doorbell = Adapter->DoorbellWindow + Q * TV_DOORBELL_PAGE_BYTES;
        // Writes the zeroed indices out, so that the chip starts from the same ring positions as
        // the driver.
        if (Queue->Flags & TV_QD_OWN_DOORBELL) {
            TvWriteDoorbell(Adapter, Queue, TV_DOORBELL_REQUEST_IN, Queue->RequestIn);
            TvWriteDoorbell(Adapter, Queue, TV_DOORBELL_RESPONSE_OUT, Queue->ResponseOut);
        }
    }
    if (queueTrace) {
        const ULONG version =
            TV_TRACE_VERSION | ((Adapter->ExtraFlags & TV_XF_TEXT_MODE) ? TV_TRACE_TEXT_MODE : 0);
        // The queue number is merged into the version word from bit 20 up, so queue 3 adds
        // 0x300000 and the trace areas can be told apart.
        TvWriteTraceHeader(&Queue->TraceHeader, TV_QD_TRACE_DWORDS * 4, version | (Q << 20), FALSE);
    }
    // Physical addresses are printed as separate low and high halves because each %x takes 32
    // bits.
    TvDebug(TV_DBG_STARTUP, Adapter,
            "     pRq %p pRp %p pRqp %x pRpp %x rqi %x rqo %x rpi %x rpo %x ppRqL %x ppRpL %x\n",
            Queue->RequestRing, Queue->ResponseRing, (ULONG)Queue->RequestRingPhysical,
            (ULONG)Queue->ResponseRingPhysical, Queue->RequestIn, Queue->RequestOut,
            Queue->ResponseIn, Queue->ResponseOut, (ULONG)(Queue->RequestRingPhysical >> 32),
            (ULONG)(Queue->ResponseRingPhysical >> 32));
}

// Works in two passes: count the rings and check that everything fits, then assign addresses.
// Every FALSE return comes before the first change to the adapter, so a failed call leaves the
// previous layout fields as they were. The byte counts must be the ones TvAllocMq wrote back.
BOOLEAN TvInitMq(TvDeviceExtension* Adapter, ULONG RequestPoolBytes, ULONG CompletionPoolBytes,
                 ULONG DescriptorBytes) {
    const ULONG count = Adapter->NumQueueDescriptors != 0 ? Adapter->NumQueueDescriptors : 1;
    const ULONG depth = Adapter->RequestRingDepth;
    // 27xx-class parts get one entry beyond the ring depth, so a depth of 128 takes the room of
    // 129 entries.
    const ULONG requestBytes =
        depth * TV_RING_ENTRY_BYTES +
        ((Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) ? TV_RING_ENTRY_BYTES : 0);
    const BOOLEAN requestPool = (BOOLEAN)((Adapter->Qom & TV_QOM_POOL_REQUEST_RINGS) != 0);
    const BOOLEAN completionPool = (BOOLEAN)((Adapter->Qom & TV_QOM_POOL_COMPLETION_RINGS) != 0);

    ULONG requestRings = 0;
    ULONG responseRings = 0;
    // Not every queue owns both rings, so they are counted separately. The conditions must match
    // those of the placement loop below, or the cursors would run past the checked space.
    for (ULONG q = 0; q < count; q++) {
        requestRings += TvQueueHasRequestRing(Adapter, q) ? 1 : 0;
        responseRings += q < Adapter->NumCqs ? 1 : 0;
    }

    // Ring cursors: the queue ring area starts on the next 64-byte boundary strictly above its
    // address; a pool starts on the next 256-byte boundary at or above its address.
    const ULONG_PTR areaStart = Adapter->QueueRingArea != nullptr
                                    ? (((ULONG_PTR)Adapter->QueueRingArea + 64) & ~(ULONG_PTR)63)
                                    : 0;
    // The strict rounding costs up to 64 bytes: an area of 0x1000 bytes at 0x1000 starts its rings
    // at 0x1040 and leaves 0xFC0 for them.
    const ULONG_PTR areaEnd = (ULONG_PTR)Adapter->QueueRingArea + Adapter->QueueRingAreaBytes;
    ULONG_PTR areaNeed = 0;
    areaNeed += requestPool ? 0 : (ULONG_PTR)requestRings * requestBytes;
    areaNeed += completionPool ? 0 : (ULONG_PTR)responseRings * TV_RESPONSE_RING_BYTES;
    // When both kinds of ring come from pools the need is zero, and a missing queue ring area is
    // no error.
    if (areaNeed != 0 && (areaStart == 0 || areaStart + areaNeed > areaEnd)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMq: rings %x exceed the queue ring area %x\n",
                (ULONG)areaNeed, Adapter->QueueRingAreaBytes);
        return FALSE;
    }
    const ULONG_PTR requestPoolStart = TvAlignUp((ULONG_PTR)Adapter->PoolRequestRings, 256);
    const ULONG_PTR completionPoolStart = TvAlignUp((ULONG_PTR)Adapter->PoolCompletionRings, 256);
    // The bytes skipped for alignment count against the pool size; the 4096 that TvAllocMq adds to
    // each ring pool cover them. The null tests come first, since the start computed from a null
    // pool means nothing.
    if ((requestPool && (Adapter->PoolRequestRings == nullptr ||
                         requestPoolStart - (ULONG_PTR)Adapter->PoolRequestRings +
                                 (ULONG64)requestRings * requestBytes >
                             RequestPoolBytes)) ||
        (completionPool && (Adapter->PoolCompletionRings == nullptr ||
                            completionPoolStart - (ULONG_PTR)Adapter->PoolCompletionRings +
                                    (ULONG64)responseRings * TV_RESPONSE_RING_BYTES >
                                CompletionPoolBytes))) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMq: rings exceed the pools rq %x cq %x\n",
                RequestPoolBytes, CompletionPoolBytes);
        return FALSE;
    }
    if (!TvPlaceDescriptors(Adapter, count, DescriptorBytes)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitMq: %d descriptors do not fit sz %x\n", count,
                DescriptorBytes);
        return FALSE;
    }
    // Must be stored before the loop: TvGetQueueDescriptor refuses numbers at or above it, and the
    // role bits are derived from it.
    Adapter->NumQueueDescriptors = (USHORT)count;

    ULONG_PTR requestCursor = requestPool ? requestPoolStart : areaStart;
    // When both kinds share the area, the response rings follow all request rings. Three request
    // rings of 0x2000 bytes from 0x1040 put the first response ring at 0x7040. With the request
    // rings in a pool, the responses start at the beginning of the area.
    ULONG_PTR responseCursor =
        completionPool ? completionPoolStart
                       : areaStart + (requestPool ? 0 : (ULONG_PTR)requestRings * requestBytes);
    TvDebug(TV_DBG_STARTUP, Adapter, "n %02d sz snc %x strq %x stcq %x pnc %x &pdata %x\n", count,
            Adapter->QueueRingAreaBytes, RequestPoolBytes, CompletionPoolBytes,
            (ULONG)(ULONG_PTR)Adapter->QueueRingArea, (ULONG)areaStart);
    TvDebug(TV_DBG_STARTUP, Adapter, "     pbrqp %x perqp %x pbcqp %x pecqp %x\n",
            (ULONG)requestCursor, (ULONG)(requestCursor + (ULONG_PTR)requestRings * requestBytes),
            (ULONG)responseCursor,
            (ULONG)(responseCursor + (ULONG_PTR)responseRings * TV_RESPONSE_RING_BYTES));

    USHORT counter = 0xFFFF;
    // A cursor moves only when a queue takes a ring, so rings are packed without gaps and a ring's
    // position need not equal its queue number.
    for (ULONG q = 0; q < count; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        PUCHAR requestRing = nullptr;
        PUCHAR responseRing = nullptr;
        if (TvQueueHasRequestRing(Adapter, q)) {
            requestRing = (PUCHAR)requestCursor;
            requestCursor += requestBytes;
        }
        if (q < Adapter->NumCqs) {
            responseRing = (PUCHAR)responseCursor;
            responseCursor += TV_RESPONSE_RING_BYTES;
        }
        TvInitQueueProperties(Adapter, queue, q, TV_QD_ALWAYS, requestRing, responseRing, &counter);
    }
    TvDebug(TV_DBG_STARTUP, Adapter,
            "     sz stqd %04x sde %04x pde %x &pdata %x pbqd %x peqd %x\n",
            (ULONG)sizeof(TvQueueDescriptor), (ULONG)sizeof(TvDeviceExtension),
            (ULONG)(ULONG_PTR)Adapter, (ULONG)areaStart,
            (ULONG)(ULONG_PTR)TvGetQueueDescriptor(Adapter, 0),
            (ULONG)(ULONG_PTR)(TvGetQueueDescriptor(Adapter, count - 1) + 1));

    // The pointer-update ring sits at the start of the uncached extension and begins empty, with
    // producer and consumer equal. Without that extension the ring is null, and TvPublishIndex
    // returns FALSE on parts that depend on it.
    Adapter->PtrUpdRing = (PULONG)Adapter->UncachedExtension;
    Adapter->PtrUpdEntry = Adapter->PtrUpdRing;
    Adapter->PtrUpdIndex = 0;
    Adapter->PtrUpdConsumer = 0;
    Adapter->PtrUpdRingPhysical =
        Adapter->PtrUpdRing != nullptr ? TvPhysicalOf(Adapter, Adapter->PtrUpdRing) : 0;
    return TRUE;
}

// One ring pool: contiguous memory the firmware reaches by DMA, as every ring must be.
static PVOID TvAllocRingPool(TvDeviceExtension* Adapter, ULONG Bytes, PULONG Status) {
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    lowest.QuadPart = 0;
    // All ones as the upper limit accepts any physical address, and a boundary of zero sets no
    // restriction on crossing one.
    highest.QuadPart = -1;
    boundary.QuadPart = 0;
    PVOID pool = nullptr;
    *Status = StorPortAllocateContiguousMemorySpecifyCacheNode(Adapter, Bytes, lowest, highest,
                                                               boundary, MmNonCached, 0, &pool);
    return *Status == STOR_STATUS_SUCCESS ? pool : nullptr;
}

// Size and cache type must repeat those of the allocation. A null pool is skipped and the slot is
// cleared afterwards, so a second call does nothing.
static VOID TvFreeRingPool(TvDeviceExtension* Adapter, PVOID* Pool, ULONG* Bytes) {
    if (*Pool != nullptr) {
        StorPortFreeContiguousMemorySpecifyCache(Adapter, *Pool, *Bytes, MmNonCached);
    }
    *Pool = nullptr;
    *Bytes = 0;
}

// The sizes go in and out: zero means the pool is not wanted, success returns the enlarged ring
// sizes, and failure returns zeros for all three. The adapter's fields are written only once
// everything has succeeded. They are overwritten without a release, so existing pools must go
// through TvReleaseMqPools first.
BOOLEAN TvAllocMq(TvDeviceExtension* Adapter, PULONG RequestPoolBytes, PULONG CompletionPoolBytes,
                  PULONG DescriptorBytes) {
    // Null from the start, because the failure path hands both ring pools to TvFreeRingPool
    // whether or not they were reached.
    PVOID request = nullptr;
    PVOID completion = nullptr;
    PVOID descriptors = nullptr;
    ULONG requestSize = 0;
    ULONG completionSize = 0;
    ULONG status;
    if (*RequestPoolBytes != 0) {
        // The extra 4096 bytes leave room for the 256-byte alignment in TvInitMq, so a request for
        // 0x8000 allocates 0x9000. The enlarged size is also the one needed for the free.
        requestSize = *RequestPoolBytes + 4096;
        request = TvAllocRingPool(Adapter, requestSize, &status);
        if (request == nullptr) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvAllocMq: Rq status %x sz %x\n", status, requestSize);
            goto Failed;
        }
        *RequestPoolBytes = requestSize;
        TvDebug(TV_DBG_STARTUP, Adapter, "TvAllocMq: OK: Rq sz strq %x ptemp %p\n", requestSize,
                request);
    }
    if (*CompletionPoolBytes != 0) {
        completionSize = *CompletionPoolBytes + 4096;
        completion = TvAllocRingPool(Adapter, completionSize, &status);
        if (completion == nullptr) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvAllocMq: Cq status %x sz %x \n", status,
                    completionSize);
            goto Failed;
        }
        *CompletionPoolBytes = completionSize;
        TvDebug(TV_DBG_STARTUP, Adapter, "TvAllocMq: OK: Cq sz stcq %x ptemp %p\n", completionSize,
                completion);
    }
    // Allocated last, so a failure here leaves only the ring pools to undo. No slack is added, as
    // TvInitMq uses this pool from its first byte.
    if (*DescriptorBytes != 0) {
        const ULONG size = *DescriptorBytes;
        status = StorPortAllocatePool(Adapter, size, TV_TAG_MQ_DESCRIPTOR, &descriptors);
        if (status != STOR_STATUS_SUCCESS || descriptors == nullptr) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvAllocMq: Qd status %x sz %x\n", status, size);
            goto Failed;
        }
        TvDebug(TV_DBG_STARTUP, Adapter, "TvAllocMq: OK: Qd sz stqd %x ptemp %p\n", size,
                descriptors);
    }
    Adapter->PoolRequestRings = request;
    Adapter->PoolCompletionRings = completion;
    Adapter->PoolQueueDescriptors = descriptors;
    Adapter->PoolRequestRingBytes = requestSize;
    Adapter->PoolCompletionRingBytes = completionSize;
    return TRUE;

Failed:
    // A size can already be set although its allocation failed; the helper then skips the free and
    // just clears it.
    TvFreeRingPool(Adapter, &request, &requestSize);
    TvFreeRingPool(Adapter, &completion, &completionSize);
    *RequestPoolBytes = 0;
    *CompletionPoolBytes = 0;
    *DescriptorBytes = 0;
    return FALSE;
}

VOID TvReleaseMqPools(TvDeviceExtension* Adapter) {
    TvFreeRingPool(Adapter, &Adapter->PoolRequestRings, &Adapter->PoolRequestRingBytes);
    TvFreeRingPool(Adapter, &Adapter->PoolCompletionRings, &Adapter->PoolCompletionRingBytes);
    // This block came from StorPortAllocatePool, so it takes the ordinary pool free and not the
    // contiguous one used for the rings.
    if (Adapter->PoolQueueDescriptors != nullptr) {
        TvFree(Adapter, Adapter->PoolQueueDescriptors, "qd pool");
        Adapter->PoolQueueDescriptors = nullptr;
    }
}

// Does not clear the caller's pointer, so callers that keep one must do that themselves. Null
// returns a distinct status without calling Storport; a failed free is traced under Name and its
// status passed on.
ULONG TvFree(TvDeviceExtension* Adapter, PVOID Address, PCSTR Name) {
    if (Address == nullptr) {
        return TV_STATUS_NOTHING_TO_FREE;
    }
    const ULONG status = StorPortFreePool(Adapter, Address);
    if (status != STOR_STATUS_SUCCESS) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFree: status %x free %x %s\n", status,
                (ULONG)(ULONG_PTR)Address, Name);
    }
    return status;
}

// Frees one per-queue ring (contiguous memory) and clears its table slot.
static ULONG TvFreeRing(TvDeviceExtension* Adapter, PUCHAR* Slot, SIZE_T Bytes, PCSTR Table,
                        ULONG Queue) {
    const ULONG status =
        StorPortFreeContiguousMemorySpecifyCache(Adapter, *Slot, Bytes, MmNonCached);
    // The trace reads the address from the slot, so it has to precede the clearing. The slot is
    // cleared even when the free failed, which rules out a second attempt on the same address.
    if (status != STOR_STATUS_SUCCESS) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFree: status %x free %x %s:%x\n", status,
                (ULONG)(ULONG_PTR)*Slot, Table, Queue);
    }
    *Slot = nullptr;
    return status;
}

// Acts only on the separate layout and returns at once otherwise. The result is the status of the
// last free performed, or the nothing-to-free code if there was none; failures along the way show
// up in the trace.
ULONG TvFreeAll(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_STARTUP, Adapter, "TvFreeAll : Qom %x\n", Adapter->Qom);
    if (!(Adapter->Qom & TV_QOM_SEPARATE_LAYOUT)) {
        return TV_STATUS_NOTHING_TO_FREE;
    }
    ULONG status = TV_STATUS_NOTHING_TO_FREE;
    if (Adapter->QueueMessageTargets != nullptr) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvFreeAll: free pNodeAm %p\n",
                Adapter->QueueMessageTargets);
        status = TvFree(Adapter, Adapter->QueueMessageTargets, "pNodeAm");
        // Also clears the layout flag tested on entry. The rest of this call goes on regardless,
        // but a later call returns immediately.
        TvForgetNumaTables(Adapter);
    }
    // The rings are reached through the ring tables of the pointer table; descriptors that point
    // at them lose their pointers as well, so that nothing uses a freed ring.
    const ULONG count = Adapter->NumQueueDescriptors;
    if (Adapter->RequestRingTable != nullptr) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvFreeAll: free rqt entries %p\n",
                Adapter->RequestRingTable);
        // The size must equal that of the allocation: one entry more than the depth on all parts
        // here, unlike the 27xx-only extra entry in TvInitMq.
        const SIZE_T bytes = ((SIZE_T)Adapter->RequestRingDepth + 1) * TV_RING_ENTRY_BYTES;
        for (ULONG q = 0; q < Adapter->NumRqs; q++) {
            if (Adapter->RequestRingTable[q] != nullptr) {
                status = TvFreeRing(Adapter, &Adapter->RequestRingTable[q], bytes, "rqt", q);
            }
        }
    }
    if (Adapter->ResponseRingTable != nullptr) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvFreeAll: free cqt entries %p\n",
                Adapter->ResponseRingTable);
        // These rings have their own size constant, which is not the one TvInitMq uses to lay out
        // response rings in a pool or the ring area.
        for (ULONG q = 0; q < Adapter->NumCqs; q++) {
            if (Adapter->ResponseRingTable[q] != nullptr) {
                status = TvFreeRing(Adapter, &Adapter->ResponseRingTable[q],
                                    TV_NUMA_RESPONSE_RING_BYTES, "cqt", q);
            }
        }
    }
    if (Adapter->QueueDescriptorTable != nullptr) {
        for (ULONG q = 0; q < count; q++) {
            TvQueueDescriptor* queue = Adapter->QueueDescriptorTable[q];
            if (queue != nullptr) {
                queue->RequestRing = nullptr;
                queue->NextRequestEntry = nullptr;
                queue->ResponseRing = nullptr;
                queue->ResponseRing2G = nullptr;
                queue->NextResponseEntry = nullptr;
            }
        }
    }
    // Has to wait until the loop above is done, since that loop writes through the descriptor
    // pointers.
    if (Adapter->QueueDescriptorBlock != nullptr) {
        status = TvFree(Adapter, Adapter->QueueDescriptorBlock, "qd block");
        Adapter->QueueDescriptorBlock = nullptr;
    }
    // The ring tables are part of this allocation, so their pointers are cleared and not freed,
    // and the ring loops had to run before it. With the table gone, TvGetQueueDescriptor returns
    // null in NUMA mode.
    if (Adapter->QueueDescriptorTable != nullptr) {
        status = TvFree(Adapter, Adapter->QueueDescriptorTable, "qd table");
        Adapter->QueueDescriptorTable = nullptr;
        Adapter->RequestRingTable = nullptr;
        Adapter->ResponseRingTable = nullptr;
        Adapter->Qom &= ~TV_QOM_DESCRIPTOR_TABLE;
    }
    return status;
}

// Only drops pointers and flags and frees nothing; the caller must have released the
// QueueMessageTargets block first, or its address is lost.
VOID TvForgetNumaTables(TvDeviceExtension* Adapter) {
    Adapter->QueueMessageTargets = nullptr;
    Adapter->NumaNodes = nullptr;
    Adapter->MessageAffinity = nullptr;
    Adapter->NumaProcessors = nullptr;
    Adapter->MessageTargetTable = nullptr;
    Adapter->Qom &= ~(TV_QOM_SEPARATE_LAYOUT | TV_QOM_MESSAGE_TARGETS);
}

// Publishes one index: doorbell on 25xx parts and later, else an entry of the pointer-update ring.
static BOOLEAN TvPublishIndex(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue,
                              ULONG DoorbellOffset, USHORT Index, UCHAR Kind) {
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) {
        // Returns TRUE although nothing was published, so FALSE stays reserved for a
        // pointer-update ring that is missing or full. TvUpdateReqQueueInPointer catches this case
        // earlier because its caller has to know.
        if (Queue->Doorbell == nullptr) {
            // No doorbell page was laid out for this queue: the chip cannot learn the index.
            TvDebug(TV_DBG_ERROR, Adapter, "TvUpdatePointer: q %d has no doorbell\n",
                    Queue->QueueNumber);
            return TRUE;
        }
        TvWriteDoorbell(Adapter, Queue, DoorbellOffset, Index);
        return TRUE;
    }
    if (Adapter->PtrUpdRing == nullptr) {
        return FALSE;
    }
    // One entry stays unused so that a full ring differs from an empty one: equal indices mean
    // empty, and a producer about to reach the consumer means full. These fields belong to the
    // adapter and no lock is taken here, so holding one queue's lock does not protect them against
    // another queue.
    const USHORT next =
        Adapter->PtrUpdIndex == TV_PTRUPD_ENTRIES - 1 ? 0 : (USHORT)(Adapter->PtrUpdIndex + 1);
    // The remembered consumer index can only lag behind the chip, so the slow register read is
    // needed just when the ring looks full. If it is still full after that, the update is refused
    // with nothing changed.
    if (next == Adapter->PtrUpdConsumer) {
        Adapter->PtrUpdConsumer =
            StorPortReadRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + TV_REG_PTRUPD_CONSUMER));
        if (next == Adapter->PtrUpdConsumer) {
            return FALSE;
        }
    }
    *(volatile ULONG*)Adapter->PtrUpdEntry =
        (ULONG)Index | ((Queue->QueueNumber & 0xFF) << 16) | ((ULONG)Kind << 24);
    // The entry just written packs index, queue number and kind: index 5 of queue 2 with kind 0 is
    // 0x00020005. The queue number is cut to 8 bits.
    Adapter->PtrUpdIndex = next;
    Adapter->PtrUpdEntry = next == 0 ? Adapter->PtrUpdRing : Adapter->PtrUpdEntry + 1;
    // The entry must be visible in memory before the producer register moves, or the chip could
    // fetch a stale one.
    MemoryBarrier();
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + TV_REG_PTRUPD_PRODUCER), next);
    MemoryBarrier();
    return TRUE;
}

// Publishes the index passed in and leaves Queue->RequestIn alone. FALSE means the chip was not
// told, which on parts without doorbells also happens when the pointer-update ring is full.
BOOLEAN TvUpdateReqQueueInPointer(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue,
                                  USHORT InIndex) {
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) && Queue->Doorbell == nullptr) {
        // Without a doorbell page the chip never learns of the entries: the sender withdraws.
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdatePointer: q %d has no doorbell\n",
                Queue->QueueNumber);
        return FALSE;
    }
    return TvPublishIndex(Adapter, Queue, TV_DOORBELL_REQUEST_IN, InIndex, 0);
}

// Takes the index from the descriptor, so the caller must advance ResponseOut before calling.
BOOLEAN TvUpdateRspQueueOutPointer(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue) {
    return TvPublishIndex(Adapter, Queue, TV_DOORBELL_RESPONSE_OUT, Queue->ResponseOut,
                          TV_PTRUPD_RESPONSE_OUT);
}

// Acquire and release both ask this, so the flags it reads must not change while a lock is held;
// otherwise the release would pick a different lock.
static BOOLEAN TvUsesMsixLock(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue) {
    return (BOOLEAN)((Adapter->ExtraFlags & TV_XF_MSI_PER_MESSAGE) &&
                     (Adapter->ExtraFlags4 & TV_XF4_MSILOCK) && (Queue->Flags & TV_QD_MSIX_LOCK));
}

// Uses one of three locks: the StartIo lock for queue 0, the message's MSI lock where enabled, and
// a spin on BusyWord for the rest. Zero means the lock is held; only the MSI path can fail.
// LockHandle is used for queue 0 alone and must be passed unchanged to TvReleaseQueueLock.
ULONG TvAcquireQueueLock(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue,
                         PSTOR_LOCK_HANDLE LockHandle) {
    if (Queue->QueueNumber == 0) {
        TvZeroMemory(LockHandle, sizeof(*LockHandle));
        StorPortAcquireSpinLock(Adapter, StartIoLock, nullptr, LockHandle);
        Queue->BusyWord = 1;
        return 0;
    }
    if (TvUsesMsixLock(Adapter, Queue)) {
        ULONG irql = 0;
        const ULONG status = StorPortAcquireMSISpinLock(Adapter, Queue->MsiInfo.MessageId, &irql);
        if (status != STOR_STATUS_SUCCESS) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvAcquireQueueLock: q %d msg %d status %x\n",
                    Queue->QueueNumber, Queue->MsiInfo.MessageId, status);
            return status;
        }
        // Stored in the descriptor only once the lock is owned, so a waiting processor cannot
        // overwrite the holder's level.
        Queue->SavedIrql = irql;
        Queue->BusyWord = 1;
        return 0;
    }
    // Whoever changes BusyWord from 0 to 1 owns the queue. The lock is not recursive, so a second
    // acquire by the holder would spin forever, and this path does not raise the IRQL.
    while (InterlockedCompareExchange(&Queue->BusyWord, 1, 0) != 0) {
        MemoryBarrier();  // another submitter holds the queue
    }
    return 0;
}

VOID TvReleaseQueueLock(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue,
                        PSTOR_LOCK_HANDLE LockHandle) {
    if (Queue->QueueNumber == 0) {
        // Cleared while the lock is still held; done afterwards, it could erase the mark of the
        // next owner.
        Queue->BusyWord = 0;
        StorPortReleaseSpinLock(Adapter, LockHandle);
        return;
    }
    if (TvUsesMsixLock(Adapter, Queue)) {
        if (Queue->BusyWord == 0) {
            return;  // the acquire was refused: nothing is held
        }
        Queue->BusyWord = 0;
        StorPortReleaseMSISpinLock(Adapter, Queue->MsiInfo.MessageId, Queue->SavedIrql);
        return;
    }
    // The interlocked write is a full barrier, so changes made under the lock are visible before
    // another processor sees the queue as free.
    InterlockedExchange(&Queue->BusyWord, 0);
}
