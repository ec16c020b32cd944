// The per-address LUN context and the LUN map entry. One LunContext per SCSI (path, target)
// address lives in the adapter record; the LUN-context code binds them to nodes. Records only.
#pragma once

#include "crvstor/bridge/crvstor.h"

struct IocbContext;

#define CRV_SCSI_PATHS 8
#define CRV_SCSI_TARGETS 128
#define CRV_LUN_CONTEXTS (CRV_SCSI_PATHS * CRV_SCSI_TARGETS)  // index path x 128 + target
#define CRV_LUNS_PER_TARGET 256

// LUN map entry flags.
#define CRV_LUN_MASKED 0x01
#define CRV_LUN_DEFINED 0x02
#define CRV_LUN_VFA_ENABLED 0x80

// One LUN map entry: OS LUN to 8-byte FCP LUN.
struct CrvLunMapEntry {
    USHORT osLun;
    UCHAR flags;        // CRV_LUN_*
    UCHAR vfaPriority;  // 0: use VelvPriority
    ULONG FcLun0;       // wire bytes 4-7
    ULONG FcLun1;       // wire bytes 0-3, wire byte 0 in the least significant byte
};
static_assert(sizeof(CrvLunMapEntry) == 12);
static_assert(FIELD_OFFSET(CrvLunMapEntry, FcLun0) == 4);

struct LunContext {
    CrvDeviceExtension* adapter;  // null until first use
    PVOID node;                   // FcNodeObject or NvmeNodeObject at this address now
    PVOID previousNode;           // DID bind mode
    IocbContext* lunResetContext;
    CrvLunMapEntry* lunMap;  // 256 entries, allocated on first binding
    LIST_ENTRY pendingLunResets;
    UCHAR path;
    UCHAR target;
    UCHAR lunUnderReset;
    UCHAR abortCompletionSeen;  // the LUN reset's abort-all completion has arrived
    UCHAR priority;             // low nibble: QoS priority of the pair
    volatile LONG outstanding;
    ULONG completed;
    ULONG abortTag;
    UCHAR UnMask;
    UCHAR lunMapFromBinding;
    UCHAR targetResetPending;
    UCHAR lunResetPending;
    volatile LONG* LunRef;  // 256 per-LUN outstanding counters
    // The LUN reset's count of aborted commands still to come back: +n at the abort-all
    // completion, -1 per command rejected 0x25, in any order; changed atomically.
    volatile LONG ResetRefCount;
    ULONG targetResetDueTick;  // the tick after which a pending target reset is forgotten
    // Pauses that hold each LUN of the address, of every source (changed under the adapter
    // lock; kept across node changes, as Storport keeps the pause of the unit).
    UCHAR lunPauses[CRV_LUNS_PER_TARGET];
};
