// The caching family's request ring in BAR1: slot advance with the full-ring test against the
// firmware's out-index, publication of the in-index and the ring doorbell, and the reservation of
// a prepared command's entries. Callers hold the start-I/O lock or run in the DPC or the timer.
#include "tvport/caching/kw_regs.h"
#include "tvport/core/srbext.h"

namespace {

// The in-index after `In` on a ring of `Depth` entries.
USHORT TvKWNextIndex(USHORT In, USHORT Depth) {
    return (USHORT)(In + 1 >= Depth ? 0 : In + 1);
}

// Is the ring full at `Next`: equal to the cached out-index even after one re-read of BAR1 0xA4.
BOOLEAN TvKWRingFullAt(TvDeviceExtension* Adapter, USHORT Next) {
    TvKWFields* kw = &Adapter->KW;
    if (Next != kw->RequestOutCached) {
        return FALSE;
    }
    kw->RequestOutCached = (USHORT)TvKWRead1(Adapter, KW_SH_REQUEST_OUT);
    return (BOOLEAN)(Next == kw->RequestOutCached);
}

}  // namespace

// One entry: *Entry receives the slot to fill (the old next-slot address); the in-index and the
// next-slot address move on. FALSE, with nothing changed, when the ring is full.
BOOLEAN TvKWAdvanceRequestSlot(TvDeviceExtension* Adapter, PUCHAR* Entry) {
    TvKWFields* kw = &Adapter->KW;
    if (kw->RequestDepth == 0) {
        return FALSE;
    }
    const USHORT next = TvKWNextIndex(kw->RequestIn, kw->RequestDepth);
    if (TvKWRingFullAt(Adapter, next)) {
        return FALSE;
    }
    *Entry = kw->RequestNext;
    kw->RequestIn = next;
    kw->RequestNext = next == 0 ? kw->RequestRing : kw->RequestNext + KW_ENTRY_BYTES;
    return TRUE;
}

// Publishes the in-index the adapter record holds: BAR1 0xA0, then the ring doorbell.
VOID TvKWPublishRequests(TvDeviceExtension* Adapter) {
    TvKWWrite1(Adapter, KW_SH_REQUEST_IN, Adapter->KW.RequestIn);
    TvKWWrite0(Adapter, KW_REG_DOORBELL, Adapter->KW.RingDoorbell);
}

BOOLEAN TvKWReserveReqQueueEntries(TvDeviceExtension* Adapter, PVOID Srb) {
    TvKWFields* kw = &Adapter->KW;
    TvSrbExtension* ext = TvSrbx(Srb);
    const USHORT count = ext->RingSlot;
    ext->RingSlot = kw->RequestIn;
    USHORT in = kw->RequestIn;
    PUCHAR next = kw->RequestNext;
    BOOLEAN room = (BOOLEAN)(kw->RequestDepth != 0 && count != 0 && count < kw->RequestDepth);
    for (USHORT i = 0; room && i < count; i++) {
        in = TvKWNextIndex(in, kw->RequestDepth);
        next = in == 0 ? kw->RequestRing : next + KW_ENTRY_BYTES;
        room = (BOOLEAN)!TvKWRingFullAt(Adapter, in);
    }
    if (!room) {
        ext->RingSlot = TV_RING_SLOT_NONE;
        return FALSE;
    }
    kw->RequestIn = in;
    kw->RequestNext = next;
    return TRUE;
}
