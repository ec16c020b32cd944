// Adapter recovery and the periodic timer as the rest of the driver reaches them.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/discovery/devdb.h"  // TvDeviceHighWater

struct TvQueueDescriptor;

// System-error recovery: every adapter-level failure ends here (recovery.cpp). FALSE while a
// dump is in progress (nothing done) or when the adapter ends disabled.
BOOLEAN TvProcessSystemError(TvDeviceExtension* Adapter);

// Requests Storport sends for recovery (recovery.cpp). Each returns TRUE and leaves its status
// in the request: start-I/O completes it unless the status is PENDING (the firmware's answer
// completes it then). Start-I/O lock held.
BOOLEAN TvAbortCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvResetDevice(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvResetLun(TvDeviceExtension* Adapter, PVOID Srb);
// Flushes with BUS_RESET the pending and retry requests a TvCleanupRequest names, keeping the
// others in order (recovery.cpp); TRUE.
BOOLEAN TvCleanupQueue(TvDeviceExtension* Adapter, PVOID CleanupRequest);

// Storport's timer calls recovery under a pause of LoginTimeout x RetryCnt seconds (each 0 taken
// as 1), formed in 32 bits and held at 0xFFFF; TRUE (recovery.cpp).
BOOLEAN TvStorProcSysError(TvDeviceExtension* Adapter, PVOID Unused);
// Empties Queue's outstanding table: each request ends with Status, driver-internal signatures
// and the adapter's own slots are only cleared, each logged as recovery (or, with Timer, as the
// retry timer's flush of a disabled adapter) logs it. Start-I/O lock or timer context.
VOID TvFlushOutstanding(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, UCHAR Status,
                        BOOLEAN Timer);
// The pause of a recovery or restart: LoginTimeout x RetryCnt from NVRAM as above.
ULONG TvRecoveryPauseSeconds(TvDeviceExtension* Adapter);
// Pending and retry requests of queue 0 end BUS_RESET and a marker is owed; nothing when one is
// already owed (recovery.cpp).
VOID TvCleanupAfterReset(TvDeviceExtension* Adapter);

// Match levels of a cleanup request.
#define TV_MATCH_PATH 0
#define TV_MATCH_TARGET 1
#define TV_MATCH_LUN 2
// Which requests a task-management completion cleans up: the target's or the LUN's.
#define TV_CLEANUP_TARGET_RESET 1
#define TV_CLEANUP_LUN_RESET 2
// A cleanup request: the reference request and how much of its address must match.
struct TvCleanupRequest {
    PVOID Srb;
    ULONG Level;
};
// 1 when Srb's address matches Reference's at Level, else 0.
ULONG TvMatchSrbs(TvDeviceExtension* Adapter, PVOID Srb, PVOID Reference, ULONG Level);
// The cleanup after a task-management completion: the queued requests of Srb's target
// (TV_CLEANUP_TARGET_RESET) or LUN end BUS_RESET.
VOID TvCleanupQueue(TvDeviceExtension* Adapter, PVOID Srb, ULONG Kind);
// Searches the outstanding tables for the request the abort names and sends an abort entry for
// it; TRUE when the entry was queued.
BOOLEAN TvAbortActiveQueue(TvDeviceExtension* Adapter, PVOID AbortSrb);

// Task-management flags and the entries that carry them on queue 0's request ring.
#define TV_TM_TARGET_RESET 0x0002
#define TV_TM_LUN_RESET 0x0010
#define TV_TM_LINK_DOWN 0x80000000  // added while the adapter state is link down
#define TV_ET_TASK_MANAGEMENT 0x14
#define TV_ET_ABORT 0x33

#pragma pack(push, 1)
struct TvTaskMgmtIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    ULONG Handle;  // slot of the requesting request in queue 0's table; 0 by mailbox
    USHORT NPortHandle;
    USHORT Reserved10;
    USHORT Reserved12;
    USHORT Timeout;  // seconds: the fabric time-out + 1
    UCHAR Lun[8];    // the LUN number in byte 2
    ULONG ControlFlags;
    UCHAR Reserved28[20];
    UCHAR PortId[3];  // AL_PA, area, domain
    UCHAR VpIndex;
    UCHAR Reserved52[12];
};
static_assert(sizeof(TvTaskMgmtIocb) == 64);
static_assert(FIELD_OFFSET(TvTaskMgmtIocb, Handle) == 4);
static_assert(FIELD_OFFSET(TvTaskMgmtIocb, NPortHandle) == 8);
static_assert(FIELD_OFFSET(TvTaskMgmtIocb, Timeout) == 14);
static_assert(FIELD_OFFSET(TvTaskMgmtIocb, Lun) == 16);
static_assert(FIELD_OFFSET(TvTaskMgmtIocb, ControlFlags) == 24);
static_assert(FIELD_OFFSET(TvTaskMgmtIocb, PortId) == 48);
static_assert(FIELD_OFFSET(TvTaskMgmtIocb, VpIndex) == 51);

struct TvAbortIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    USHORT Reserved2;
    ULONG Handle;  // slot of the abort request in queue 0's table
    USHORT NPortHandle;
    USHORT Options;
    ULONG HandleToAbort;  // as it was placed in the command's entry
    USHORT RequestQueue;  // bits 24-31 of that handle
    UCHAR Reserved18[30];
    UCHAR PortId[3];  // AL_PA, area, domain
    UCHAR VpIndex;
    UCHAR Reserved52[12];
};
static_assert(sizeof(TvAbortIocb) == 64);
static_assert(FIELD_OFFSET(TvAbortIocb, Handle) == 4);
static_assert(FIELD_OFFSET(TvAbortIocb, NPortHandle) == 8);
static_assert(FIELD_OFFSET(TvAbortIocb, Options) == 10);
static_assert(FIELD_OFFSET(TvAbortIocb, HandleToAbort) == 12);
static_assert(FIELD_OFFSET(TvAbortIocb, RequestQueue) == 16);
static_assert(FIELD_OFFSET(TvAbortIocb, PortId) == 48);
static_assert(FIELD_OFFSET(TvAbortIocb, VpIndex) == 51);
#pragma pack(pop)

// Entries on queue 0 (port ID domain first). TRUE / 1 when the entry was queued; an abort
// without a request is refused.
BOOLEAN TvSendAbortByIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId,
                          ULONG HandleToAbort, USHORT Options, PVOID Srb);
UCHAR TvSendTMbyIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId, UCHAR Lun,
                     USHORT ControlFlags, PVOID Srb, UCHAR VpIndex, PVOID Device);
// Task management by EXECUTE_COMMAND_IOCB: FALSE with status 0xF000 when the mailbox command
// failed; TRUE otherwise, status 0x4005 when the target answered with a non-zero completion.
// MailboxStatus holds TV_MAILBOX_COUNT words, as every answer array of the mailbox engine.
BOOLEAN TvSendTMByMb24(TvDeviceExtension* Adapter, ULONG NPortHandle, const UCHAR* PortId,
                       UCHAR Lun, USHORT ControlFlags, USHORT* MailboxStatus);

// The driver's only periodic work; re-arms itself every 1,000,000 µs (retry_timer.cpp).
#define TV_RETRY_TIMER_PERIOD_US 1000000
HW_TIMER TvRetryTimer;
// One pass over every queue's retry list: a ready device's requests go out again with their
// time-out less the seconds waited, a not-ready one's wait a second more until their time-out
// (then TIMEOUT), an offline one's end SELECTION_TIMEOUT; 1 (retry_timer.cpp).
UCHAR TvRetryQueue(TvDeviceExtension* Adapter, PVOID Unused);
