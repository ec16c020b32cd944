// Submission and the SRB lists: prepared entries onto a request ring with a handle slot and the
// doorbell (withdrawn again when the doorbell is refused), the pending, retry and management
// lists, the marker entries, and the delivery of requests the driver ends itself. Callers hold
// the lock that guards the queue (queue 0: the start-I/O lock); nothing here takes one.
#include "tvport/core/iocb.h"
#include "tvport/core/io.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/core/textlib.h"

#define TV_REG_REQUEST_IN 0x1C
#define TV_REG_REQUEST_OUT 0x20
#define TV_REG_OLD_REQUEST_IN 0x10
#define TV_REG_OLD_REQUEST_OUT 0x12
#define TV_DOORBELL_REQUEST_OUT 0x04
#define TV_MGMT_LINK_OFFSET 228  // pended management requests: link in their data buffer

// Marker reasons of TvSendMarkerStorSyn (the completions that ask for one).
#define TV_MKR_LUN_RESET 22
#define TV_MKR_TARGET_RESET 23
#define TV_MKR_DEVICE_RESET 102
#define TV_MKR_CLEAR_TASK_SET 103
#define TV_MKR_ABORT_TASK_SET 104
#define TV_MKR_LUN_RESET2 126

namespace {

// Outcome of putting entries on a ring.
enum TvPostResult { TvPosted, TvRingFull, TvDoorbellRefused };

USHORT TvNextIndex(TvDeviceExtension* Adapter, USHORT Index) {
    return Index + 1 >= Adapter->RequestRingDepth ? 0 : (USHORT)(Index + 1);
}

// The firmware's out index of the queue's request ring, read from the chip.
USHORT TvReadRequestOut(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue) {
    if ((Queue->Flags & TV_QD_OWN_DOORBELL) && Queue->Doorbell != nullptr) {
        if (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) {
            // The shadow word behind the ring's last entry.
            return *(volatile USHORT*)(Queue->RequestRing +
                                       (ULONG)Adapter->RequestRingDepth * TV_RING_ENTRY_BYTES);
        }
        return (USHORT)StorPortReadRegisterUlong(
            Adapter, (PULONG)(Queue->Doorbell + TV_DOORBELL_REQUEST_OUT));
    }
    if (Adapter->AdapterFlags & TV_AF_LAYOUT_24XX) {
        return (USHORT)StorPortReadRegisterUlong(Adapter,
                                                 (PULONG)(Adapter->Regs24 + TV_REG_REQUEST_OUT));
    }
    return StorPortReadRegisterUshort(Adapter,
                                      (PUSHORT)(Adapter->RegsOld + TV_REG_OLD_REQUEST_OUT));
}

}  // namespace

// TRUE when N entries fit from the in index on; one slot always stays empty. The chip's out
// index is read only when the cached one says the ring is full.
BOOLEAN TvRingRoom(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, ULONG N) {
    USHORT index = Queue->RequestIn;
    for (ULONG i = 0; i < N; i++) {
        const USHORT next = TvNextIndex(Adapter, index);
        if (next == Queue->RequestOut) {
            Queue->RequestOut = TvReadRequestOut(Adapter, Queue);
            if (next == Queue->RequestOut) {
                return FALSE;
            }
        }
        index = next;
    }
    return TRUE;
}

namespace {

// Tells the chip the new in index: queue 0's register, or the queue's doorbell page (the
// pointer-update ring on 24xx parts). FALSE when the chip cannot be told.
BOOLEAN TvRingDoorbell(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, USHORT InIndex) {
    if (Queue->QueueNumber == 0 && (Queue->Flags & TV_QD_OWN_DOORBELL) == 0) {
        if (Adapter->AdapterFlags & TV_AF_LAYOUT_24XX) {
            StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + TV_REG_REQUEST_IN),
                                       InIndex);
        } else {
            StorPortWriteRegisterUshort(
                Adapter, (PUSHORT)(Adapter->RegsOld + TV_REG_OLD_REQUEST_IN), InIndex);
        }
        MemoryBarrier();
        return TRUE;
    }
    return TvUpdateReqQueueInPointer(Adapter, Queue, InIndex);
}

// Copies N prepared entries onto the ring from its in index (wrapping at the depth), with
// `ResponseQueue` in byte 3 of the first, and rings the doorbell. A refused doorbell withdraws
// the entries: the copied slots are cleared and the in index and next-entry pointer stay.
TvPostResult TvPostEntries(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entries,
                           ULONG N, USHORT* FirstIndex) {
    if (Queue->RequestRing == nullptr || !TvRingRoom(Adapter, Queue, N)) {
        return TvRingFull;
    }
    USHORT index = Queue->RequestIn;
    *FirstIndex = index;
    for (ULONG i = 0; i < N; i++) {
        RtlCopyMemory(Queue->RequestRing + (ULONG)index * TV_RING_ENTRY_BYTES,
                      Entries + i * TV_RING_ENTRY_BYTES, TV_RING_ENTRY_BYTES);
        index = TvNextIndex(Adapter, index);
    }
    MemoryBarrier();
    if (!TvRingDoorbell(Adapter, Queue, index)) {
        USHORT slot = Queue->RequestIn;
        for (ULONG i = 0; i < N; i++) {
            TvZeroMemory(Queue->RequestRing + (ULONG)slot * TV_RING_ENTRY_BYTES,
                         TV_RING_ENTRY_BYTES);
            slot = TvNextIndex(Adapter, slot);
        }
        return TvDoorbellRefused;
    }
    Queue->RequestIn = index;
    Queue->NextRequestEntry = Queue->RequestRing + (ULONG)index * TV_RING_ENTRY_BYTES;
    return TvPosted;
}

// A free slot of the queue's outstanding table after the last one given out; TV_DB_NONE when
// every slot is taken.
ULONG TvTakeHandleSlot(TvQueueDescriptor* Queue, PVOID Srb) {
    const ULONG slots = Queue->SlotCount != 0 ? Queue->SlotCount : TV_QD_OUTSTANDING_SLOTS;
    ULONG slot = Queue->NextHandle;
    for (ULONG n = 0; n < slots; n++) {
        slot = slot + 1 >= slots ? 0 : slot + 1;
        if (Queue->Outstanding[slot] == 0) {
            Queue->Outstanding[slot] = (ULONG64)(ULONG_PTR)Srb;
            Queue->NextHandle = slot;
            Queue->OutstandingCount++;
            Queue->SentCount++;
            return slot;
        }
    }
    return TV_DB_NONE;
}

VOID TvReleaseHandleSlot(TvQueueDescriptor* Queue, ULONG Slot) {
    Queue->Outstanding[Slot] = 0;
    if (Queue->OutstandingCount != 0) {
        Queue->OutstandingCount--;
        Queue->CompletedCount++;
    }
}

BOOLEAN TvValidMessage(TvDeviceExtension* Adapter, ULONG MessageId) {
    return MessageId != TV_MQ_INVALID_MESSAGE && MessageId < Adapter->NumCqs;
}

// A marker entry in `Entry`: modifier, loop ID and FCP LUN as given.
VOID TvFormatMarker(TvMarkerIocb* Entry, UCHAR Modifier, USHORT LoopId, const UCHAR* FcpLun) {
    TvZeroMemory(Entry, sizeof(*Entry));
    Entry->EntryType = TV_ET_MARKER;
    Entry->EntryCount = 1;
    Entry->LoopId = LoopId;
    Entry->Modifier = Modifier;
    if (FcpLun != nullptr) {
        RtlCopyMemory(Entry->FcpLun, FcpLun, sizeof(Entry->FcpLun));
    }
}

// Posts one marker on queue 0; the flag that asks for one is cleared only when it went out.
BOOLEAN TvPostMarker(TvDeviceExtension* Adapter, TvMarkerIocb* Entry) {
    TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, 0);
    if (queue == nullptr) {
        return FALSE;
    }
    queue->RequestOut = TvReadRequestOut(Adapter, queue);
    USHORT first = 0;
    if (TvPostEntries(Adapter, queue, (PUCHAR)Entry, 1, &first) != TvPosted) {
        return FALSE;
    }
    Adapter->bSendMarkerFlag = 0;
    return TRUE;
}

// Unlinks Srb from the list Head..Tail; stops at an entry that is not a request (it carries no
// link). FALSE when Srb is not found.
BOOLEAN TvUnlinkRequest(TvDeviceExtension* Adapter, PVOID* Head, PVOID* Tail, ULONG* Count,
                        PVOID Srb) {
    PVOID previous = nullptr;
    for (PVOID entry = *Head; TvIsSrbEntry(Adapter, entry); entry = TvSrbx(entry)->Link) {
        if (entry != Srb) {
            previous = entry;
            continue;
        }
        TvSrbExtension* extension = TvSrbx(entry);
        if (previous == nullptr) {
            *Head = extension->Link;
        } else {
            TvSrbx(previous)->Link = extension->Link;
        }
        if (*Tail == entry) {
            *Tail = previous;
        }
        extension->Link = nullptr;
        if (*Count != 0) {
            (*Count)--;
        }
        return TRUE;
    }
    return FALSE;
}

VOID TvAppend(PVOID* Head, PVOID* Tail, ULONG* Count, PVOID Srb) {
    TvSrbx(Srb)->Link = nullptr;
    if (*Head == nullptr) {
        *Head = Srb;
    } else {
        TvSrbx(*Tail)->Link = Srb;
    }
    *Tail = Srb;
    (*Count)++;
}

// Flushes one list of a queue. A list entry that is not a request (a driver-internal signature,
// or the adapter record) carries no link, so nothing behind it can be reached: it is unlinked,
// and the flush goes on with the next list instead of leaving the list in place.
VOID TvFlushList(TvDeviceExtension* Adapter, PVOID* Head, PVOID* Tail, ULONG* Count,
                 UCHAR SrbStatus) {
    for (PVOID entry = *Head; entry != nullptr; entry = *Head) {
        if (!TvIsSrbEntry(Adapter, entry)) {
            *Head = nullptr;
            *Tail = nullptr;
            *Count = 0;
            return;
        }
        TvUnlinkRequest(Adapter, Head, Tail, Count, entry);
        SrbSetSrbStatus(entry, SrbStatus);
        TvDeliverRequest(Adapter, entry);
    }
}

}  // namespace

VOID TvDeliverRequest(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    const BOOLEAN own = (extension->Flags & (SRBX_OWN_COMPLETION | SRBX_OWN_COMPLETION2)) != 0;
    if ((extension->Flags & SRBX_STARTED) == 0) {
        extension->Flags |= SRBX_EARLY_STATUS;
        if (own && extension->SrbCompletion != nullptr) {
            extension->SrbCompletion(Srb);
        } else if ((extension->Flags & SRBX_INTERNAL) && extension->InternalCompletion != nullptr) {
            extension->InternalCompletion(Adapter, Srb, nullptr);
        }
        return;
    }
    if (own) {
        if (extension->SrbCompletion != nullptr) {
            extension->SrbCompletion(Srb);
        }
    } else if (extension->Flags & SRBX_INTERNAL) {
        if (extension->InternalCompletion != nullptr) {
            extension->InternalCompletion(Adapter, Srb, nullptr);
        }
    } else {
        StorPortNotification(RequestComplete, Adapter, Srb);
    }
}

VOID TvFlushQueues(TvDeviceExtension* Adapter, UCHAR SrbStatus, BOOLEAN Outstanding) {
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue == nullptr) {
            continue;
        }
        if (Outstanding && queue->Outstanding != nullptr) {
            for (ULONG slot = 0; slot < TV_QD_OUTSTANDING_SLOTS; slot++) {
                PVOID entry = (PVOID)(ULONG_PTR)queue->Outstanding[slot];
                if (!TvIsSrbEntry(Adapter, entry)) {
                    continue;  // free, or a driver-internal request's signature
                }
                TvReleaseHandleSlot(queue, slot);
                TvSrbx(entry)->HandleSlot = TV_DB_NONE;
                SrbSetSrbStatus(entry, SrbStatus);
                TvDeliverRequest(Adapter, entry);
            }
        }
        TvFlushList(Adapter, &queue->PendingHead, &queue->PendingTail, &queue->PendingCount,
                    SrbStatus);
        TvFlushList(Adapter, &queue->RetryHead, &queue->RetryTail, &queue->RetryCount, SrbStatus);
    }
}

VOID TvQueueCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvQueueDescriptor* queue = TvSrbx(Srb)->Queue;
    TvAppend(&queue->PendingHead, &queue->PendingTail, &queue->PendingCount, Srb);
    Adapter->DpcRequested = 1;
}

VOID TvQueueCommandTop(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    TvQueueDescriptor* queue = extension->Queue;
    extension->Link = queue->PendingHead;
    queue->PendingHead = Srb;
    if (queue->PendingTail == nullptr) {
        queue->PendingTail = Srb;
    }
    queue->PendingCount++;
    Adapter->DpcRequested = 1;
}

BOOLEAN TvDequeueCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvQueueDescriptor* queue = TvSrbx(Srb)->Queue;
    if (queue == nullptr) {
        return FALSE;
    }
    return TvUnlinkRequest(Adapter, &queue->PendingHead, &queue->PendingTail, &queue->PendingCount,
                           Srb);
}

BOOLEAN TvDequeueTop(TvDeviceExtension* Adapter, PVOID* Srb, ULONG QueueIndex) {
    *Srb = nullptr;
    TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, Adapter->NumRqs < 2 ? 0 : QueueIndex);
    if (queue == nullptr || !TvIsSrbEntry(Adapter, queue->PendingHead)) {
        return FALSE;
    }
    PVOID head = queue->PendingHead;
    TvUnlinkRequest(Adapter, &queue->PendingHead, &queue->PendingTail, &queue->PendingCount, head);
    *Srb = head;
    return TRUE;
}

BOOLEAN TvQueueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    TvQueueDescriptor* queue = TvSrbx(Srb)->Queue;
    TvAppend(&queue->RetryHead, &queue->RetryTail, &queue->RetryCount, Srb);
    return TRUE;
}

BOOLEAN TvDequeueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvQueueDescriptor* queue = TvSrbx(Srb)->Queue;
    if (queue == nullptr) {
        return FALSE;
    }
    return TvUnlinkRequest(Adapter, &queue->RetryHead, &queue->RetryTail, &queue->RetryCount, Srb);
}

BOOLEAN TvDequeueIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    PVOID previous = nullptr;
    for (PVOID entry = Adapter->MgmtListHead; entry != nullptr;) {
        PVOID* link = (PVOID*)((PUCHAR)SrbGetDataBuffer(entry) + TV_MGMT_LINK_OFFSET);
        if (entry == Srb) {
            if (previous == nullptr) {
                Adapter->MgmtListHead = *link;
            } else {
                *(PVOID*)((PUCHAR)SrbGetDataBuffer(previous) + TV_MGMT_LINK_OFFSET) = *link;
            }
            if (Adapter->MgmtListTail == entry) {
                Adapter->MgmtListTail = previous;
            }
            *link = nullptr;
            return TRUE;
        }
        previous = entry;
        entry = *link;
    }
    return FALSE;
}

BOOLEAN TvSendCommandToRcpMq(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    const ULONG mid = extension->MessageId;
    const BOOLEAN validMid = TvValidMessage(Adapter, mid);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)extension->Device;

    // 1. The response queue the firmware answers on, byte 3 of the command entry.
    UCHAR responseQueue = 0;
    if ((Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) == 0) {
        const UCHAR qos = device != nullptr && Adapter->VpTable != nullptr
                              ? Adapter->VpTable[device->VpIndex].QosIndex
                              : (UCHAR)0;
        if ((Adapter->Qom & TV_QOM_FIXED_QOS_TABLE) && qos != 0 && validMid) {
            responseQueue = (UCHAR)mid;
        }
    } else if (validMid) {
        responseQueue = (UCHAR)mid;
    }
    // 2. The queue whose outstanding table holds the command, and the ring it goes to.
    TvQueueDescriptor* holding = TvGetQueueDescriptor(Adapter, validMid ? mid : 0);
    TvQueueDescriptor* queue = extension->Queue;
    extension->RingSlot = TV_DB_NONE;
    extension->HandleSlot = TV_DB_NONE;
    if (holding == nullptr || queue == nullptr) {
        return FALSE;
    }
    const ULONG n = extension->EntryCount;

    // 3. A marker first when one is owed.
    if ((holding->Flags & TV_QD_MARKER_NEEDED) && !TvSendMarkerSp(Adapter, Srb)) {
        TvDebugQueue(TV_DBG_ERROR, Adapter, holding,
                     "%x:%x:TvSendCommandToRcpMQ: (f2) TvSendMarkerSp fails for Srb %p\n",
                     Adapter->DeviceId, Adapter->SlotNumber, Srb);
        return FALSE;
    }
    if (!TvRingRoom(Adapter, queue, n)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendCommandToRcpMq: requestQ full pqd_req %p\n", queue);
        return FALSE;
    }
    // 4. The handle: slot, holding queue, request queue.
    const ULONG slot = TvTakeHandleSlot(holding, Srb);
    if (slot == TV_DB_NONE) {
        return FALSE;
    }
    const ULONG handle =
        slot | ((holding->QueueNumber & 0xFF) << 16) | ((queue->QueueNumber & 0xFF) << 24);
    TvIocb* entry = (TvIocb*)extension->Entries;
    entry->Handle = handle;
    entry->ResponseQueue = responseQueue;
    if (entry->EntryType == TV_ET_COMMAND_IU_CRC) {
        const STOR_PHYSICAL_ADDRESS context = {
            .QuadPart = (LONGLONG)((TvIuCommandIocb*)entry)->ContextAddress};
        TvCrcContext* crc = (TvCrcContext*)StorPortGetVirtualAddress(Adapter, context);
        if (crc != nullptr) {
            crc->Handle = handle;
        }
    }
    // 5. Onto the ring; a refused doorbell gives the slot back.
    USHORT first = 0;
    if (TvPostEntries(Adapter, queue, extension->Entries, n, &first) != TvPosted) {
        TvReleaseHandleSlot(holding, slot);
        return FALSE;
    }
    extension->HandleSlot = (USHORT)slot;
    extension->RingSlot = first;
    return TRUE;
}

BOOLEAN TvReserveReqQueueEntries(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    TvQueueDescriptor* queue = extension->Queue;
    const ULONG n = extension->RingSlot;
    if (queue == nullptr || queue->RequestRing == nullptr || !TvRingRoom(Adapter, queue, n)) {
        extension->RingSlot = TV_DB_NONE;
        return FALSE;
    }
    extension->RingSlot = queue->RequestIn;
    USHORT index = queue->RequestIn;
    for (ULONG i = 0; i < n; i++) {
        index = TvNextIndex(Adapter, index);
    }
    queue->RequestIn = index;
    queue->NextRequestEntry = queue->RequestRing + (ULONG)index * TV_RING_ENTRY_BYTES;
    if (extension->HandleSlot == TV_HANDLE_MARKER) {
        Adapter->bSendMarkerFlag = 0;
    }
    return TRUE;
}

BOOLEAN TvSendOrQueueCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    TvQueueDescriptor* queue = extension->Queue;
    extension->StartTick = Adapter->TimerTicks;
    if (queue->PendingHead != nullptr) {
        // Behind the older requests, in order.
        extension->RingSlot = TV_RING_SLOT_PENDING;
        TvQueueCommand(Adapter, Srb);
        PVOID head = nullptr;
        while (TvIsSrbEntry(Adapter, queue->PendingHead)) {
            head = queue->PendingHead;
            TvDequeueCommand(Adapter, head);
            if (!TvSendCommandToRcpMq(Adapter, head)) {
                TvQueueCommandTop(Adapter, head);
                if (head == Srb) {
                    extension->RingSlot = TV_RING_SLOT_PENDING;
                }
                break;
            }
        }
    } else if (!TvSendCommandToRcpMq(Adapter, Srb)) {
        TvQueueCommand(Adapter, Srb);
    }
    if ((Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) == 0 && Adapter->DpcRequested == 1) {
        Adapter->DpcRequested = 0;
    }
    return TRUE;
}

BOOLEAN TvSendMarker(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvSendMarker: [BEG] \n");
    TvMarkerIocb marker;
    TvFormatMarker(&marker, TV_MK_ALL, 0, nullptr);
    return TvPostMarker(Adapter, &marker);
}

BOOLEAN TvSendMarkerSp(TvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Srb);
    TvDebug(TV_DBG_FLOW, Adapter, "TvSendMarkerSp: [BEG]\n");
    if (Adapter->bSendMarkerFlag != 1) {
        return TRUE;
    }
    if (!TvSendMarker(Adapter)) {
        return FALSE;
    }
    TvDebug(TV_DBG_STARTUP, Adapter, "TvSendMarkerSp: Marker sent\n");
    return TRUE;
}

BOOLEAN TvSendLunMarker(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device, UCHAR Lun) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvSendLunMarker: LUN %02x\n", Lun);
    UCHAR fcpLun[8];
    if (!TvFcpLun(Device, (ULONG)Device->BaseLun + Lun, fcpLun)) {
        return FALSE;
    }
    TvMarkerIocb marker;
    TvFormatMarker(&marker, TV_MK_DEVICE_LUN, Device->LoopId, fcpLun);
    if (!TvPostMarker(Adapter, &marker)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendLunMarker: Request Q is full\n");
        return FALSE;
    }
    return TRUE;
}

BOOLEAN TvSendMarkerStorSyn(TvDeviceExtension* Adapter, PVOID Srb, ULONG Reason, ULONG Unused) {
    UNREFERENCED_PARAMETER(Unused);
    TvDebug(TV_DBG_FLOW, Adapter, "TvSendMarkerStorSyn: [BEG]\n");
    TvSrbExtension* extension = TvSrbx(Srb);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)extension->Device;
    UCHAR modifier = TV_MK_ALL;
    switch (Reason) {
        case TV_MKR_LUN_RESET:
        case TV_MKR_CLEAR_TASK_SET:
        case TV_MKR_ABORT_TASK_SET:
        case TV_MKR_LUN_RESET2:
            modifier = TV_MK_DEVICE_LUN;
            break;
        case TV_MKR_TARGET_RESET:
        case TV_MKR_DEVICE_RESET:
            modifier = TV_MK_DEVICE;
            break;
        default:
            break;
    }
    if (device == nullptr) {
        modifier = TV_MK_ALL;
    }
    UCHAR fcpLun[8] = {};
    USHORT loopId = 0;
    if (modifier != TV_MK_ALL) {
        loopId = device->LoopId;
    }
    if (modifier == TV_MK_DEVICE_LUN) {
        UCHAR path = 0;
        UCHAR target = 0;
        UCHAR lun = 0;
        TvSrbAddress(Srb, &path, &target, &lun);
        if (!TvFcpLun(device, (ULONG)device->BaseLun + lun, fcpLun)) {
            modifier = TV_MK_DEVICE;  // a LUN the device cannot be addressed with: the device
        }
    }
    extension->RingSlot = 1;
    extension->HandleSlot = TV_HANDLE_MARKER;
    if (!TvReserveReqQueueEntries(Adapter, Srb)) {
        return FALSE;
    }
    TvQueueDescriptor* queue = extension->Queue;
    TvMarkerIocb* marker =
        (TvMarkerIocb*)(queue->RequestRing + (ULONG)extension->RingSlot * TV_RING_ENTRY_BYTES);
    TvFormatMarker(marker, modifier, loopId, modifier == TV_MK_DEVICE_LUN ? fcpLun : nullptr);
    MemoryBarrier();
    // A refused doorbell leaves the reserved entry in the ring: it goes with the next doorbell.
    (VOID) TvRingDoorbell(Adapter, queue, queue->RequestIn);
    Adapter->bSendMarkerFlag = 0;
    TvDebug(TV_DBG_ERROR, Adapter, "TvSendMarkerStorSyn: Setting marker flag OFF %d\n", Reason);
    TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:TvSendMarkerStorSyn: Marker sent\n", Adapter->DeviceId,
            Adapter->SlotNumber);
    return TRUE;
}

ULONG TvPostInternalEntry(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Signature) {
    ULONG slot = 0;
    switch (TvSendEntryOnQueue0(Adapter, Entry, (PVOID)(ULONG_PTR)Signature, TRUE, &slot)) {
        case TvEntrySent:
            return TV_POST_SENT;
        case TvEntryNoSlot:
            return TV_POST_NO_SLOT;
        default:
            return TV_POST_RING_FULL;
    }
}

TvEntrySendResult TvSendEntryOnQueue0(TvDeviceExtension* Adapter, PUCHAR Entry, PVOID Owner,
                                      BOOLEAN TakeSlot, PULONG Slot) {
    *Slot = 0;
    TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, 0);
    if (queue == nullptr || queue->RequestRing == nullptr || !TvRingRoom(Adapter, queue, 1)) {
        return TvEntryRingFull;
    }
    if (TakeSlot) {
        *Slot = queue->Outstanding != nullptr ? TvTakeHandleSlot(queue, Owner) : TV_DB_NONE;
        if (*Slot == TV_DB_NONE) {
            *Slot = 0;
            return TvEntryNoSlot;
        }
    }
    if (TakeSlot) {
        ((TvIocb*)Entry)->Handle = *Slot;
    }
    USHORT first = 0;
    if (TvPostEntries(Adapter, queue, Entry, 1, &first) != TvPosted) {
        if (TakeSlot) {
            TvReleaseHandleSlot(queue, *Slot);
        }
        return TvEntryDoorbellRefused;
    }
    return TvEntrySent;
}
