// The trace-ring requests: the inline copies of the common and per-port rings a tool reads, the
// copies to a descriptor a kernel-mode partner names, the common ring's reset and the hand-over
// of the partner's own ring. Start-I/O context; reads clamp the ring's bytes-used to its
// capacity and never leave its text area. A ring the partner hands over stays the partner's:
// crvcna checks its header, writes it, and never frees it.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/mgmt/mgmt_services.h"
#include <fcbytes.h>

// The inline copy: room in / length out, data from payload byte 4.
#define TRD_V2_ROOM 0
#define TRD_V2_DATA 4
#define TRD_V2_SELECT_COMMON 0
#define TRD_V2_SELECT_PORT 1
#define TRD_RC_V2_EXACT 0
#define TRD_RC_V2_NO_RING 1
#define TRD_RC_V2_SHORT_ROOM 2
#define TRD_RC_V2_LARGE_ROOM 3

// The copy descriptor of 0x80000201 and 0x80000401, in the partner's memory.
#define TRD_DESC_ROOM 20
#define TRD_DESC_USED 24
#define TRD_DESC_DESTINATION_32 28
#define TRD_DESC_DESTINATION_64 32
#define TRD_DESC_SIZE 40
#define TRD_ADDRESS_OFFSET_64 32
#define TRD_ADDRESS_OFFSET_32 28
#define TRD_RC_COPIED 1
#define TRD_RC_ROOM_TOO_SMALL 18
#define TRD_RC_NO_PORT_RING 4

// The hand-over of the partner's ring.
#define TRD_RING_ADDRESS_OFFSET 32
#define TRD_RC_RING_REFUSED 2
#define TRD_RC_RESET_DONE 1

static ULONG TrdUsed(CrvTraceBufferHeader* Ring) {
    return Ring->used <= Ring->capacity ? Ring->used : Ring->capacity;
}

// Copies the Count most recent bytes of Ring in order of writing: the bytes before the write
// offset, preceded by the end of the text area when Count exceeds that offset.
static void TrdCopyRecent(CrvTraceBufferHeader* Ring, PUCHAR Out, ULONG Count) {
    PCHAR text = CrvTraceText(Ring);
    ULONG used = TrdUsed(Ring);
    if (Count <= used) {
        RtlCopyMemory(Out, text + (used - Count), Count);
        return;
    }
    ULONG older = Count - used;
    RtlCopyMemory(Out, text + Ring->capacity - older, older);
    RtlCopyMemory(Out + older, text, used);
}

// 0x80000147 (common ring) and 0x80000148 (per-port ring). Start-I/O.
BOOLEAN CrvStorUtilReadTraceBufferV2(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Selector) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, TRD_V2_DATA);
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    ULONG room = FcReadLe32(payload, TRD_V2_ROOM);
    if (CrvStorIoctlGetPayloadRoom(Srb, TRD_V2_DATA, room, 1) == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    CrvTraceBufferHeader* ring = Selector == TRD_V2_SELECT_COMMON ? CrvSanityGetCommonTrace()
                                                                  : CrvStorGetTraceBuffer(Adapter);
    if (ring == nullptr) {
        return CrvStorIoctlAnswer(Srb, TRD_RC_V2_NO_RING);
    }
    ULONG capacity = ring->capacity;
    ULONG count = room < capacity ? room : capacity;
    FcWriteLe32(payload, TRD_V2_ROOM, capacity);
    TrdCopyRecent(ring, payload + TRD_V2_DATA, count);
    return CrvStorIoctlAnswer(Srb, room == capacity  ? TRD_RC_V2_EXACT
                                   : room < capacity ? TRD_RC_V2_SHORT_ROOM
                                                     : TRD_RC_V2_LARGE_ROOM);
}

// The partner's copy descriptor: its address sits at byte 32 (64-bit layout, 64 bits) or 28
// (32-bit layout, 32 bits); null when the request cannot hold it or names none.
static PUCHAR TrdDescriptor(PVOID Srb, BOOLEAN* Layout64) {
    *Layout64 = (BOOLEAN)(CrvStorIoctlPayloadOffset(Srb) == CRV_IOCTL_PAYLOAD_OFFSET_64);
    ULONG64 address = 0;
    if (*Layout64) {
        PUCHAR field = CrvStorIoctlGetRequestBytes(Srb, TRD_ADDRESS_OFFSET_64, sizeof(ULONG64));
        if (field != nullptr) {
            RtlCopyMemory(&address, field, sizeof(address));
        }
    } else {
        PUCHAR field = CrvStorIoctlGetRequestBytes(Srb, TRD_ADDRESS_OFFSET_32, sizeof(ULONG));
        if (field != nullptr) {
            address = FcReadLe32(field);
        }
    }
    return (PUCHAR)(ULONG_PTR)address;
}

// Copies Ring's whole text area to the descriptor's destination when its room holds it.
static void TrdCopyToDescriptor(CrvTraceBufferHeader* Ring, PUCHAR Descriptor, BOOLEAN Layout64,
                                PVOID Srb) {
    ULONG capacity = Ring->capacity;
    if (FcReadLe32(Descriptor, TRD_DESC_ROOM) < capacity) {
        FcWriteLe32(Descriptor, TRD_DESC_ROOM, capacity);
        CrvStorIoctlAnswer(Srb, TRD_RC_ROOM_TOO_SMALL);
        return;
    }
    ULONG64 destination = 0;
    if (Layout64) {
        RtlCopyMemory(&destination, Descriptor + TRD_DESC_DESTINATION_64, sizeof(destination));
    } else {
        destination = FcReadLe32(Descriptor, TRD_DESC_DESTINATION_32);
    }
    if (destination == 0) {
        return;
    }
    RtlCopyMemory((PVOID)(ULONG_PTR)destination, CrvTraceText(Ring), capacity);
    FcWriteLe32(Descriptor, TRD_DESC_USED, TrdUsed(Ring));
    FcWriteLe32(Descriptor, TRD_DESC_ROOM, capacity);
    CrvStorIoctlAnswer(Srb, TRD_RC_COPIED);
}

// 0x80000201 (kernel callers only). Start-I/O.
BOOLEAN CrvStorIoctlReadTraceBuffer(CrvDeviceExtension* Adapter, PVOID Srb) {
    CrvDebugTraceAdapter(Adapter,
                         "CrvStorIoctlReadTraceBuffer: calling CrvStorUtilReadTraceBuffer...\n");
    BOOLEAN layout64 = FALSE;
    PUCHAR descriptor = TrdDescriptor(Srb, &layout64);
    if (descriptor == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    CrvTraceBufferHeader* ring = CrvSanityGetCommonTrace();
    if (ring != nullptr) {
        TrdCopyToDescriptor(ring, descriptor, layout64, Srb);
    }
    return FALSE;
}

// 0x80000401 (kernel callers only). Start-I/O: the per-port ring, created on first use.
BOOLEAN CrvStorIoctlReadTraceBufferEx(CrvDeviceExtension* Adapter, PVOID Srb) {
    CrvDebugTraceAdapter(
        Adapter, "CrvStorIoctlReadTraceBufferEx: calling CrvStorUtilReadTraceBufferEx...\n");
    BOOLEAN layout64 = FALSE;
    PUCHAR descriptor = TrdDescriptor(Srb, &layout64);
    if (descriptor == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    CrvStorIoctlAnswer(Srb, TRD_RC_NO_PORT_RING);
    CrvTraceBufferHeader* ring = CrvStorGetTraceBuffer(Adapter);
    if (ring != nullptr) {
        TrdCopyToDescriptor(ring, descriptor, layout64, Srb);
    }
    return FALSE;
}

// 0x80000202. Start-I/O: the common ring emptied.
BOOLEAN CrvStorIoctlResetTraceBuffer(CrvDeviceExtension* Adapter, PVOID Srb) {
    CrvTraceBufferHeader* ring = CrvSanityGetCommonTrace();
    if (ring != nullptr) {
        RtlZeroMemory(CrvTraceText(ring), ring->capacity);
        ring->used = 0;
        ring->writePosition = CrvTraceText(ring);
        CrvDebugTraceAdapter(Adapter, "CrvStorIoctlResetTraceBuffer: Trace Buffer Reset...\n");
    }
    return CrvStorIoctlAnswer(Srb, TRD_RC_RESET_DONE);
}

// A ring the partner hands over must be one: the magic, some capacity, bytes used within it
// and a write address inside its text area.
static BOOLEAN TrdIsUsableRing(CrvTraceBufferHeader* Ring) {
    if (CrvSanityMemCompare(Ring->magic, CRV_TRACE_MAGIC, sizeof(CRV_TRACE_MAGIC)) != 0 ||
        Ring->capacity == 0 || Ring->used > Ring->capacity) {
        return FALSE;
    }
    PCHAR text = CrvTraceText(Ring);
    return (BOOLEAN)(Ring->writePosition >= text && Ring->writePosition <= text + Ring->capacity);
}

struct TrdInstall {
    CrvDeviceExtension* adapter;
    CrvTraceBufferHeader* ring;
};

// Adapter lock held.
static BOOLEAN CrvStorIoctlTraceBufferInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* install = (TrdInstall*)Context;
    CrvSanityInstallCommonTrace(install->adapter, install->ring);
    CrvDebugTraceAdapter(install->adapter,
                         "CrvStorIoctlTraceBufferInSynch: Trace Buffer pointer: %X: size: %d...\n",
                         (ULONG)(ULONG_PTR)install->ring, install->ring->capacity);
    return TRUE;
}

// 0x80000200 (kernel callers only). Start-I/O: the partner's ring becomes the common ring,
// with what the current one holds.
BOOLEAN CrvStorIoctlTraceBuffer(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR field = CrvStorIoctlGetRequestBytes(Srb, TRD_RING_ADDRESS_OFFSET, sizeof(ULONG64));
    if (field == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    ULONG64 address = 0;
    RtlCopyMemory(&address, field, sizeof(address));
    auto* ring = (CrvTraceBufferHeader*)(ULONG_PTR)address;
    if (ring == nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIoctlTraceBuffer: Trace Buffer is NULL...\n");
        return FALSE;
    }
    if (!TrdIsUsableRing(ring) || !CrvSanityHandOverCommonTrace(Adapter, ring)) {
        return CrvStorIoctlAnswer(Srb, TRD_RC_RING_REFUSED);
    }
    TrdInstall install = {Adapter, ring};
    CrvSanityRunSynchronized(Adapter, CrvStorIoctlTraceBufferInSynch, &install,
                             Adapter->perMessageLock, CRV_ALL_MESSAGES);
    return FALSE;
}
