// The trace-ring and driver-dump requests: the inline copies of the common and per-port rings a
// tool reads, the copies to a descriptor a kernel-mode partner names, the common ring's reset and
// the hand-over of the partner's own ring, then the firmware dump's report, regions and
// environment. Start-I/O context; reads clamp the ring's bytes-used to its capacity and never leave
// its text area. A ring the partner hands over stays the partner's: crvcna checks its header,
// writes it, and never frees it.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/diag_passthru.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/recovery.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/iocb.h"
#include "crvstor/hostif/mailbox.h"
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

// ---- driver dumps ----

#define TRD_DUMP_EVENT_WORD 0
#define TRD_DUMP_AVAILABLE_BIT 0x80000000U
#define TRD_RC_DUMP_BUSY 3

// The region request: region, byte offset, word count in / words out, then the words.
#define TRD_REGION_NUMBER 0
#define TRD_REGION_OFFSET 4
#define TRD_REGION_COUNT 8
#define TRD_REGION_DATA 12
#define TRD_RC_REGION_DONE 0
#define TRD_RC_REGION_INVALID 1
#define TRD_RC_REGION_OFFSET 2
#define TRD_REGION_ADAPTER_RECORD 7
#define TRD_REGION_ADAPTER_RECORD_BYTES 245936U

#define TRD_ENV_FLAG 0
#define TRD_ENV_QUERY 0
#define TRD_ENV_RESTART 1
#define TRD_ENV_TRAP 2
#define TRD_ENV_STOP 3
#define TRD_ENV_FORCED_DUMP 4
#define TRD_RC_ENV_NOT_SUPPORTED 0xFFFFFFFFU
#define TRD_RC_ENV_NONE 0
#define TRD_RC_ENV_NO_DUMP 1
#define TRD_RC_ENV_DUMP_READY 2
#define TRD_RC_ENV_STOPPED 3
#define TRD_RC_ENV_DUMP_PENDING 4
#define TRD_TRAP_POLLS 300000
#define TRD_TRAP_POLL_US 100
#define TRD_FORCED_DUMP_SECONDS 30

static BOOLEAN TrdIsDhi4(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->DHILevel == DHI_LEVEL_4);
}

// The DHI-4 ports of interface type 0 keep no dump the driver can report.
static BOOLEAN TrdIsDhi4TypeZero(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(TrdIsDhi4(Adapter) && Adapter->IFType == 0);
}

// 0x8000012A. Start-I/O.
BOOLEAN CrvStorIoctlDrvDumpEvent(CrvDeviceExtension* Adapter, PVOID Srb) {
    if (TrdIsDhi4TypeZero(Adapter)) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIoctlDrvDumpEvent: QZ DHI4 Port not supported...\n");
        return CrvStorIoctlRefuse(Srb);
    }
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, sizeof(ULONG));
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    FcWriteLe32(payload, TRD_DUMP_EVENT_WORD, 0);
    CrvStorIoctlAnswer(Srb, 0);
    CrvBridgeSwitches* switches = &Adapter->switches;
    if (TrdIsDhi4(Adapter)) {
        FcWriteLe32(payload, TRD_DUMP_EVENT_WORD, switches->trapState ? TRD_DUMP_AVAILABLE_BIT : 0);
        switches->trapState = 0;
        return FALSE;
    }
    if (switches->driverDumpRegion || switches->dumpHold) {
        return CrvStorIoctlAnswer(Srb, TRD_RC_DUMP_BUSY);
    }
    FcWriteLe32(payload, TRD_DUMP_EVENT_WORD, switches->trapState ? TRD_DUMP_AVAILABLE_BIT : 0);
    return FALSE;
}

struct TrdRegion {
    PUCHAR base;      // null: the region is absent
    ULONG size;       // bytes the region reports
    ULONG available;  // bytes of it behind base; the rest reads as zero
    BOOLEAN words;    // copied word by word (adapter and register images)
};

// The region's memory on a DHI-2/3 port. Region 7 is the adapter record: its size is the
// documented one, and what lies beyond the record this driver allocates reads as zero.
static BOOLEAN TrdFindRegion(CrvDeviceExtension* Adapter, ULONG Number, TrdRegion* Region) {
    static const ULONG kSizes[] = {16, 4096, 128, 256, 32, 32, 16384};
    static const BOOLEAN kWords[] = {TRUE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE};
    PortObject* port = Adapter->portObject;
    if (Number == TRD_REGION_ADAPTER_RECORD) {
        ULONG record = CrvStorGetDeviceExtensionSize();
        Region->base = (PUCHAR)Adapter;
        Region->size = TRD_REGION_ADAPTER_RECORD_BYTES;
        Region->available = record < Region->size ? record : Region->size;
        Region->words = FALSE;
        return TRUE;
    }
    if (Number >= ARRAYSIZE(kSizes) || port == nullptr) {
        return FALSE;
    }
    PVOID base = nullptr;
    switch (Number) {
        case 0:
            base = Dhi23AbGetErrorRegisters(port);
            break;
        case 1:
            base = Dhi23AbGetErrorMemoryCopy(port);
            break;
        case 2:
            base = Dhi23AbGetPcb(port);
            break;
        case 3:
            base = Dhi23AbGetErrorMailboxCopy(port);
            break;
        case 4:
            base = Dhi23AbGetRingPointerArea(port);
            break;
        case 5:
            base = Dhi23AbGetPortGroupArea(port);
            break;
        default:
            base = Dhi23AbGetHostRingMemory(port);
            break;
    }
    Region->base = (PUCHAR)base;
    Region->size = kSizes[Number];
    Region->available = kSizes[Number];
    Region->words = kWords[Number];
    return (BOOLEAN)(base != nullptr);
}

static void TrdCopyRegion(const TrdRegion* Region, ULONG Offset, PUCHAR Out, ULONG Words) {
    for (ULONG i = 0; i < Words; i++) {
        ULONG at = Offset + i * sizeof(ULONG);
        if (at >= Region->available) {
            RtlZeroMemory(Out + i * sizeof(ULONG), sizeof(ULONG));
        } else if (Region->words) {
            ULONG word = ((volatile ULONG*)Region->base)[at / sizeof(ULONG)];
            RtlCopyMemory(Out + i * sizeof(ULONG), &word, sizeof(word));
        } else {
            for (ULONG b = 0; b < sizeof(ULONG); b++) {
                Out[i * sizeof(ULONG) + b] = Region->base[at + b];
            }
        }
    }
}

// 0x80000129. Start-I/O. Region 7 holds kernel addresses: kernel-mode callers only.
BOOLEAN CrvStorIoctlGetDrvDumpRegion(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, TRD_REGION_DATA);
    ULONG count = payload != nullptr ? FcReadLe32(payload, TRD_REGION_COUNT) : 0;
    if (payload == nullptr ||
        CrvStorIoctlGetPayloadRoom(Srb, TRD_REGION_DATA, count, sizeof(ULONG)) == nullptr) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorIoctlGetDrvDumpRegion: Invalid request: Length: %d...\n",
                             CrvSrbGetDataTransferLength(Srb));
        return CrvStorIoctlRefuse(Srb);
    }
    if (TrdIsDhi4(Adapter)) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIoctlGetDrvDumpRegion: DHI4 Port not supported...\n");
        return CrvStorIoctlAnswer(Srb, TRD_RC_REGION_INVALID);
    }
    Adapter->switches.driverDumpRegion = 1;
    ULONG number = FcReadLe32(payload, TRD_REGION_NUMBER);
    TrdRegion region = {};
    if (number > TRD_REGION_ADAPTER_RECORD ||
        (number == TRD_REGION_ADAPTER_RECORD && !CrvStorIoctlIsKernelCaller(Srb)) ||
        !TrdFindRegion(Adapter, number, &region)) {
        return CrvStorIoctlAnswer(Srb, TRD_RC_REGION_INVALID);
    }
    ULONG offset = FcReadLe32(payload, TRD_REGION_OFFSET) & ~(ULONG)(sizeof(ULONG) - 1);
    if (offset >= region.size) {
        return CrvStorIoctlAnswer(Srb, TRD_RC_REGION_OFFSET);
    }
    if (count == 0) {
        FcWriteLe32(payload, TRD_REGION_COUNT, region.size / sizeof(ULONG));
        return CrvStorIoctlAnswer(Srb, TRD_RC_REGION_DONE);
    }
    ULONG left = (region.size - offset) / sizeof(ULONG);
    ULONG words = count < left ? count : left;
    TrdCopyRegion(&region, offset, payload + TRD_REGION_DATA, words);
    FcWriteLe32(payload, TRD_REGION_COUNT, words);
    return CrvStorIoctlAnswer(Srb, TRD_RC_REGION_DONE);
}

struct TrdForcedDump {
    CrvDeviceExtension* adapter;
    PVOID srb;
    BOOLEAN started;
};

// Adapter lock held: one forced dump at a time; the bridge completes the one it holds.
static BOOLEAN TrdStartForcedDumpSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* dump = (TrdForcedDump*)Context;
    CrvDeviceExtension* adapter = dump->adapter;
    if (adapter->ioState.heldUiDumpSrb != nullptr || adapter->portObject == nullptr) {
        dump->started = FALSE;
        return TRUE;
    }
    CrvStorIoctlAnswer(dump->srb, TRD_RC_ENV_DUMP_PENDING);
    adapter->ioState.uiDumpDueTick = adapter->tickCount + TRD_FORCED_DUMP_SECONDS;
    adapter->ioState.heldUiDumpSrb = dump->srb;
    Dhi4AbForceDump(adapter->portObject);
    dump->started = TRUE;
    return TRUE;
}

static BOOLEAN TrdDumpEnvDhi4(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Flag) {
    switch (Flag) {
        case TRD_ENV_QUERY:
            return CrvStorIoctlAnswer(Srb, Adapter->ioState.heldUiDumpSrb != nullptr
                                               ? TRD_RC_ENV_DUMP_PENDING
                                               : TRD_RC_ENV_NONE);
        case TRD_ENV_RESTART:
        case TRD_ENV_TRAP:
        case TRD_ENV_STOP:
            return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_NOT_SUPPORTED);
        case TRD_ENV_FORCED_DUMP: {
            TrdForcedDump dump = {Adapter, Srb, FALSE};
            CrvSanityRunSynchronized(Adapter, TrdStartForcedDumpSynch, &dump,
                                     Adapter->perMessageLock, CRV_ALL_MESSAGES);
            if (!dump.started) {
                return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_NONE);
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

static BOOLEAN TrdDumpEnvDhi23(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Flag) {
    CrvBridgeSwitches* switches = &Adapter->switches;
    switch (Flag) {
        case TRD_ENV_QUERY:
            return CrvStorIoctlAnswer(Srb, !switches->trapState || switches->dumpHold
                                               ? TRD_RC_ENV_NO_DUMP
                                               : TRD_RC_ENV_DUMP_READY);
        case TRD_ENV_RESTART:
            if (switches->trapState && switches->dumpHold) {
                CrvDebugTraceAdapter(Adapter, "CrvStorIoctlSetDumpEnv: Restarting adapter...\n");
                CrvBridgeRestartAdapter(Adapter, nullptr, 0);
                switches->dumpHold = 0;
                return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_NO_DUMP);
            }
            if (switches->warmStartDone) {
                return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_STOPPED);
            }
            if (switches->trapState) {
                return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_DUMP_READY);
            }
            switches->dumpHold = 0;
            return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_NO_DUMP);
        case TRD_ENV_TRAP:
            if (switches->trapState) {
                return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_DUMP_READY);
            }
            CrvDebugTraceAdapter(Adapter, "CrvStorIoctlSetDumpEnv: Initiating firmware trap...\n");
            CrvBridgeForceTrap(Adapter);
            for (ULONG i = 0; i < TRD_TRAP_POLLS && !*(volatile UCHAR*)&switches->trapState; i++) {
                StorPortStallExecution(TRD_TRAP_POLL_US);
            }
            return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_DUMP_READY);
        case TRD_ENV_STOP:
            if (switches->trapState) {
                CrvDebugTraceAdapter(Adapter, "CrvStorIoctlSetDumpEnv: Stopping adapter...\n");
                if (!switches->warmStartDone) {
                    CrvBridgeInitiateWarmStart(Adapter, 0);
                }
                switches->dumpHold = 1;
            }
            return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_STOPPED);
        case TRD_ENV_FORCED_DUMP:
            return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_NOT_SUPPORTED);
        default:
            return FALSE;
    }
}

// 0x80000128. Start-I/O; the trap waits here for the firmware's dump, 30 seconds at most.
BOOLEAN CrvStorIoctlSetDumpEnv(CrvDeviceExtension* Adapter, PVOID Srb) {
    if (TrdIsDhi4TypeZero(Adapter)) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIoctlSetDumpEnv: QZ DHI4 Port not supported...\n");
        return CrvStorIoctlAnswer(Srb, TRD_RC_ENV_NOT_SUPPORTED);
    }
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, sizeof(ULONG));
    if (payload == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    ULONG flag = FcReadLe32(payload, TRD_ENV_FLAG);
    CrvDebugTraceAdapter(Adapter, "CrvStorIoctlSetDumpEnv: envFlag: %d...\n", flag);
    return TrdIsDhi4(Adapter) ? TrdDumpEnvDhi4(Adapter, Srb, flag)
                              : TrdDumpEnvDhi23(Adapter, Srb, flag);
}

// ---- adapter event log ----

// The request: the caller's 256-byte mailbox, the u32 length n of the data area at +256 and the
// data area from +260.
#define TRD_EVT_MAILBOX 0
#define TRD_EVT_LENGTH 256
#define TRD_EVT_DATA 260
#define TRD_EVT_MAILBOX_WORD1_CLEAR (1U << 29)
// The descriptor list the adapter reads lives in the SRB extension's IOCB context area, which a
// mailbox request never uses.
#define TRD_EVT_MAX_PIECES (DHI_IOCB_CONTEXT_MAX_SIZE / sizeof(DhiBde))

struct TrdEventLog {
    CrvDeviceExtension* adapter;
    PVOID srb;
    PULONG mailbox;
    PUCHAR data;
    ULONG length;
    BOOLEAN refused;
};

// The data area's physically contiguous pieces as inbound BDEs in List; their count, or
// TRD_EVT_MAX_PIECES + 1 when there are more or the area is not mapped.
static ULONG TrdDescribeData(TrdEventLog* Request, DhiBde* List) {
    ULONG pieces = 0;
    for (ULONG done = 0; done < Request->length;) {
        ULONG64 address = 0;
        ULONG piece = CrvBridgeDiagMapRun(Request->adapter, Request->srb, Request->data + done,
                                          Request->length - done, &address);
        if (piece == 0 || pieces == TRD_EVT_MAX_PIECES) {
            return TRD_EVT_MAX_PIECES + 1;
        }
        DhiBdeSet(&List[pieces++], piece, DHI_BDE_INBOUND, address);
        done += piece;
    }
    return pieces;
}

// Adapter lock held. Words 3-5 of the caller's mailbox describe the data area: its one piece, or
// the list of its pieces (also for none).
static BOOLEAN CrvStorIoctlReadEvtLogInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    TrdEventLog* request = (TrdEventLog*)Context;
    SrbContext* context = CrvBridgeGetSrbContext(request->srb);
    DhiBde* list = (DhiBde*)context->contextArea;
    ULONG pieces = TrdDescribeData(request, list);
    if (pieces > TRD_EVT_MAX_PIECES) {
        request->refused = TRUE;
        return TRUE;
    }
    request->mailbox[1] &= ~TRD_EVT_MAILBOX_WORD1_CLEAR;
    DhiBde* words = (DhiBde*)&request->mailbox[3];
    if (pieces == 1) {
        *words = list[0];
    } else {
        ULONG run = pieces * sizeof(DhiBde);
        ULONG64 address =
            (ULONG64)StorPortGetPhysicalAddress(request->adapter, nullptr, list, &run).QuadPart;
        DhiBdeSet(words, pieces * sizeof(DhiBde), DHI_BDE_LIST, address);
    }
    CrvStorIssueMailBox(request->mailbox, DHI_MBX_POLLED_COPY_WORDS, request->adapter);
    CrvDebugTraceAdapter(request->adapter,
                         "CrvStorIoctlReadEvtLogInSynch: operation complete...\n");
    return TRUE;
}

// 0x8000013E, DHI-2/3 ports. Start-I/O. The mailbox status in the caller's mailbox tells the
// outcome; a data area the descriptor room cannot describe, and the commands whose words carry
// the port's own host addresses, are refused.
BOOLEAN CrvStorIoctlReadEventLog(CrvDeviceExtension* Adapter, PVOID Srb) {
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, TRD_EVT_DATA);
    if (payload == nullptr || TrdIsDhi4(Adapter)) {
        return CrvStorIoctlRefuse(Srb);
    }
    ULONG length = FcReadLe32(payload, TRD_EVT_LENGTH);
    if (CrvStorIoctlGetPayloadRoom(Srb, TRD_EVT_DATA, length, 1) == nullptr) {
        return CrvStorIoctlRefuse(Srb);
    }
    PULONG mailbox = (PULONG)(payload + TRD_EVT_MAILBOX);
    if (CrvStorMailboxCarriesHostAddresses(((DhiMailbox*)mailbox)->header.command)) {
        return CrvStorIoctlRefuse(Srb);
    }
    TrdEventLog request = {Adapter, Srb, mailbox, payload + TRD_EVT_DATA, length, FALSE};
    CrvSanityRunSynchronized(Adapter, CrvStorIoctlReadEvtLogInSynch, &request,
                             Adapter->perMessageLock, CRV_ALL_MESSAGES);
    if (request.refused) {
        return CrvStorIoctlRefuse(Srb);
    }
    return FALSE;
}
