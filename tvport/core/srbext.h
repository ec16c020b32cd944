// TvSrbExtension: the per-request record Storport allocates with every SRB (the SRB extension;
// for an extended request Storport passes it in the miniport-context field), and its flag
// bits. Field order is the request path's; build-I/O fills it. Records only, no code.
#pragma once

#include "tvport/core/tvport.h"

// Flags bits.
#define SRBX_OWN_COMPLETION 0x0002  // driver-internal request: completion goes to SrbCompletion
#define SRBX_DIF_PROBE 0x0004
#define SRBX_MASKED_LUN 0x0008
#define SRBX_INTERNAL 0x0010  // driver-internal request: completion goes to InternalCompletion
#define SRBX_OWN_COMPLETION2 0x0080  // as SRBX_OWN_COMPLETION
#define SRBX_STATUS_SET 0x0100
#define SRBX_LUN0_DISCOVERY 0x0200
#define SRBX_STARTED 0x0400       // accepted for submission: may be completed to Storport
#define SRBX_EARLY_STATUS 0x0800  // a status was set while SRBX_STARTED was clear
#define SRBX_BUILT_NOT_READY 0x1000
#define SRBX_OEM_PASSTHROUGH 0x2000  // OEM SCSI pass-through: ends through InternalCompletion
#define SRBX_BUILT 0x4000
#define SRBX_NOT_SCSI 0x8000

// RingSlot and HandleSlot values.
#define TV_RING_SLOT_NONE 0xFFFF     // no room, or not reserved
#define TV_RING_SLOT_PENDING 0xFFFE  // held on the pending list behind older requests
#define TV_HANDLE_NONE 0xFFFF
#define TV_HANDLE_MARKER 0xEEEE  // a marker entry: no table slot

// Completion routine of a driver-internal request, called with the request alone.
typedef VOID TV_SRB_COMPLETION(PVOID Srb);
// Completion routine called with the adapter, the request and the response entry (or NULL).
typedef VOID TV_INTERNAL_COMPLETION(TvDeviceExtension* Adapter, PVOID Srb, PVOID ResponseEntry);

struct TvSrbExtension {
    PVOID Link;  // next request on the driver list that holds this one; 0 at the tail
    USHORT RingSlot;
    USHORT HandleSlot;
    USHORT WaitSeconds;
    USHORT Flags;
    PVOID Device;  // TvDeviceDataEntry of the target
    ULONG MessageId;
    TvQueueDescriptor* Queue;
    PVOID ExScsiData;
    PVOID ExAddress;
    PVOID ExCdb;
    PVOID ExWmiData;
    union {
        PVOID ExIoInfo;
        TV_INTERNAL_COMPLETION* InternalCompletion;
    };
    PVOID ExBidirectional;
    ULONG ExFlags;
    union {
        PVOID WmiCompletion;
        struct {
            ULONG WmiCompletionLow;
            ULONG StartTick;
        };
    };
    ULONG EntryCount;
    TV_SRB_COMPLETION* SrbCompletion;
    // The command entry and its continuation entries, or the command entry, IU, response area,
    // protection context and segment list; only the registered size is there (see below).
    UCHAR Entries[(TV_SRB_EXTENSION_SIZE - 120) & ~7];
};

// The extension sizes registered per `bs` value (10 and 12 get TV_SRB_EXTENSION_SIZE).
#define TV_SRBX_BYTES_BS11 6748
#define TV_SRBX_BYTES_BS20 6384
#define TV_SRBX_ENTRY_ROOM(Bytes)                                            \
    (((Bytes) < sizeof(TvSrbExtension) ? (Bytes) : sizeof(TvSrbExtension)) - \
     FIELD_OFFSET(TvSrbExtension, Entries))

static_assert(FIELD_OFFSET(TvSrbExtension, Entries) == 120);
static_assert(sizeof(TvSrbExtension) <= TV_SRB_EXTENSION_SIZE);
// The largest command each scheme can build at its break limit fits its registered size:
// scheme 10 at 129 breaks (1 + 26 entries; protected 2 + 25), `bs` 20 at 257 (1 + 52; 2 + 51),
// scheme 11 at 513 with the entry, IU, response area, context, 514 descriptors and one chain
// descriptor per page the list crosses.
static_assert(FIELD_OFFSET(TvSrbExtension, Entries) + 27 * 64 <= TV_SRB_EXTENSION_SIZE);
static_assert(FIELD_OFFSET(TvSrbExtension, Entries) + 53 * 64 <= TV_SRBX_BYTES_BS20);
static_assert(FIELD_OFFSET(TvSrbExtension, Entries) + 64 + 36 + 240 + 64 + (514 + 2) * 12 + 12 <=
              TV_SRBX_BYTES_BS11);

// Driver-internal request signatures kept in the places that otherwise hold a request pointer
// (AQ_IOCB_SIG_NS_CMD and the others of the response path).
#define AQ_IOCB_SIG_FIRST 0x010CBD01
#define AQ_IOCB_SIG_LAST 0x010CBD11

// TRUE when a list or table entry is a request: not empty, not a driver-internal signature and
// not the adapter record itself.
FORCEINLINE BOOLEAN TvIsSrbEntry(TvDeviceExtension* Adapter, PVOID Entry) {
    const ULONG_PTR value = (ULONG_PTR)Entry;
    return Entry != nullptr && Entry != (PVOID)Adapter &&
           !(value >= AQ_IOCB_SIG_FIRST && value <= AQ_IOCB_SIG_LAST);
}

// The request's extension, from either SRB kind.
FORCEINLINE TvSrbExtension* TvSrbx(PVOID Srb) {
    return (TvSrbExtension*)SrbGetMiniportContext(Srb);
}
