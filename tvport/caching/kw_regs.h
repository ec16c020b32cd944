// The caching adapter family's hardware interface as the driver sees it: the BAR0 and BAR1 maps,
// the AsyncEvent0 codes, the mailbox commands and statuses, the layout of the uncached extension,
// the register accessors (every write followed by a full barrier) and the routines the family's
// files call in one another. Holds no state; the family's fields live in the adapter record.
#pragma once

#include "fcbytes.h"
#include "tvport/core/devext.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/discovery/devdb.h"

// ---- BAR0: control registers ------------------------------------------------------------------
#define KW_REG_DOORBELL 0x20A04
#define KW_REG_HOST_STATUS 0x21B70  // Vallor2HostStsReg
#define KW_REG_INTERRUPT_MASK 0x21B74
#define KW_REG_TEMPERATURE 0x184C4  // read once a minute while the temperature is critical
#define KW_REG_PCIE_MODULE_SOURCE 0x40018
#define KW_REG_PCIE_MODULE_TARGET 0x41824

#define KW_STS_MAILBOX 0x00000001
#define KW_STS_RESPONSE 0x00000002
#define KW_STS_EVENT 0x00000004
#define KW_STS_DRIVER_BITS 0x00000007
#define KW_STS_UNREACHABLE 0xFFFFFFFF
// Acknowledgements: only the acknowledged bit is 0.
#define KW_ACK_MAILBOX 0xFFFFFFFE
#define KW_ACK_RESPONSE 0xFFFFFFFD
#define KW_ACK_EVENT 0xFFFFFFFB
#define KW_ACK_ALL 0xFFFFFFF8
#define KW_MASK_ALL_SOURCES 7
#define KW_MASK_NONE 0

// ---- BAR1: shared window ------------------------------------------------------------------------
#define KW_SH_MAILBOX_IN 0x00   // MB0-MB15
#define KW_SH_MAILBOX_OUT 0x40  // MB0-MB7
#define KW_SH_ASYNC_EVENT 0x80  // AsyncEvent0-7
#define KW_SH_REQUEST_IN 0xA0
#define KW_SH_REQUEST_OUT 0xA4
#define KW_SH_RESPONSE_IN 0xA8
#define KW_SH_RESPONSE_OUT 0xAC
#define KW_SH_DEREGISTER_DOORBELL 0xCC  // upper 16 bits
#define KW_SH_HEARTBEAT 0xD0
#define KW_SH_DEREGISTER_FLAG 0xD4
#define KW_SH_RINGS 0x100
#define KW_ENTRY_BYTES 64
#define KW_MAILBOX_IN_REGS 16
#define KW_MAILBOX_OUT_REGS 8

// ---- AsyncEvent0 codes
// ---------------------------------------------------------------------------
#define KW_AE_SYSTEM_ERROR_FIRST 0x8002
#define KW_AE_SYSTEM_ERROR_LAST 0x8004
#define KW_AE_OVER_TEMPERATURE 0x8005
#define KW_AE_NORMAL_TEMPERATURE 0x8006
#define KW_AE_CRITICAL_TEMPERATURE 0x8007
#define KW_AE_PORT_UPDATE 0x8014
#define KW_AE_NOT_STARTED 0x8050
#define KW_AE_STARTING 0x8051
#define KW_AE_STARTED 0x8060
#define KW_AE_INIT_REQUIRED 0x8061
#define KW_AE_REBOOT_REQUIRED 0x8062
#define KW_AE_INIT_FAILURE 0x8401
#define KW_AE_NAND_FAILURE 0x85FD
#define KW_AE_LONG_WAIT_FIRST 0x8600  // recovery waits 600 ticks for these
#define KW_AE_LONG_WAIT_LAST 0x86FF
#define KW_AE_DEREGISTER_FIRST 0x8000  // with BAR1 0xD4 = 1: Deregister Driver first
#define KW_AE_DEREGISTER_LAST 0x80FF
#define KW_PORT_UPDATE_FULL 0xFFFF  // AsyncEvent1 of a full device-list update
#define KW_RSCN_FABRIC 0x03000000   // the fabric-wide port-update word
#define KW_RSCN_SKIP 0xFFFFFFFF     // a queued port-update word to be skipped

// ---- mailbox
// ---------------------------------------------------------------------------------------
#define KW_MBC_ABOUT_FIRMWARE 0x08
#define KW_MBC_EXECUTE_IOCB 0x54
#define KW_MBC_INIT_FIRMWARE 0x60
#define KW_MBC_DEREGISTER_DRIVER 0x6A
#define KW_MBS_COMPLETE 0x4000
#define KW_MBS_BUSY 0x0004
#define KW_MBS_HARD_FAILURE 0xF000
#define KW_MAILBOX_POLLS 1000000  // 10-µs polls: 10 seconds
#define KW_MAILBOX_POLL_US 10
#define KW_MAILBOX_ATTEMPTS 3

// ---- DPC control word (the core's DpcWord) -----------------------------------------------------
#define KW_DPC_INITIALISED TV_DPC_READY
#define KW_DPC_USE TV_DPC_RESPONSES_IN_DPC

// AdapterState values the family uses as its firmware state word.
#define KW_FW_DOWN 0
#define KW_FW_INITIALISING 1
#define KW_FW_LOOP_UP 3
#define KW_FW_READY 4

// AdapterFlags bits named for the family where the core's name says something else.
#define KW_AF_NOT_INITIALISED TV_AF_POLLING
#define KW_AF_FULL_UPDATE TV_AF_PORT_UPDATE
#define KW_AF_PORT_UPDATE_QUEUED 0x01000000
#define KW_AF_ABORT_UPDATE TV_AF_PORT_UPDATE_MORE
#define KW_AF_GONE_REPORTED (TV_AF_DISABLED | TV_AF_SYSTEM_ERROR)

#define KW_TIMER_PERIOD_US 1000000
#define KW_PAUSE_SECONDS 240
#define KW_INACCESSIBLE_LIMIT 5

// ---- the uncached extension
// ------------------------------------------------------------------------
#define KW_AREA_PASSTHROUGH 0
#define KW_AREA_REQUEST 1
#define KW_AREA_RESPONSE 2
#define KW_AREA_TARGET_DATA 3
#define KW_AREA_DRIVER 4
struct TvKWUncachedAreas {
    UCHAR PassThrough[8496];
    UCHAR Request[768];
    UCHAR Response[10280];
    UCHAR TargetData[1856];
    UCHAR Driver[11856];
};
static_assert(sizeof(TvKWUncachedAreas) == 33256, "the family's uncached layout is 33,256 bytes");
static_assert(FIELD_OFFSET(TvKWUncachedAreas, Request) == 8496);
static_assert(FIELD_OFFSET(TvKWUncachedAreas, Response) == 9264);
static_assert(FIELD_OFFSET(TvKWUncachedAreas, TargetData) == 19544);
static_assert(FIELD_OFFSET(TvKWUncachedAreas, Driver) == 21400);
static_assert(FIELD_OFFSET(TvKWUncachedAreas, Request) % 8 == 0 &&
                  FIELD_OFFSET(TvKWUncachedAreas, TargetData) % 8 == 0,
              "the areas the firmware reads entries from stay 8-byte aligned");
#define KW_UNCACHED_ALIGN 64
#define KW_UNCACHED_MINIMUM 32768

// The family's databases: 128 device entries on one bus; the host table takes what is left of the
// extension the family lays out for itself.
#define KW_DEVICE_CAPACITY 128
#define KW_EXTENSION_BYTES 64512
#define KW_HOST_TABLE_OFFSET 44736  // the host table's place in the family's layout
#define KW_INITIATOR_BUS_ID 128

// ---- request and response entries -------------------------------------------------------------
#define KW_ET_STATUS 0x01
#define KW_ET_CONTINUATION 0x03  // request continuation: five segments or the CDB beyond 16
#define KW_ET_STATUS_CONTINUATION 0x04
#define KW_ET_TASK_MANAGEMENT 0x05
#define KW_ET_COMMAND 0x07
#define KW_ET_ABORT 0x08  // abort request, and its abort-status answer
#define KW_ET_REMOTE_NOTIFICATION 0x0A
#define KW_ET_IOCTL 0x0B
#define KW_ET_IOCTL_REPLY 0x0C
#define KW_ET_HANDLE_LIST 0x0D
#define KW_HANDLE_LIST_MAX 15
#define KW_SEGMENTS_PER_CONTINUATION 5
#define KW_CDB_MAX 76  // 16 in the command entry and 60 in one continuation
#define KW_SEGMENTS_WITHOUT_EXTENDED_IO 128
// The prepared entries live in the request record: 104 of them. A request of B physical breaks
// has B + 1 list elements and needs 1 + ceil(B / 5) entries, one more with a long CDB, so 510
// breaks is the most that always fits.
#define KW_EXTENSION_ENTRIES (sizeof(((TvSrbExtension*)nullptr)->Entries) / KW_ENTRY_BYTES)
#define KW_MAX_PHYSICAL_BREAKS ((ULONG)(KW_EXTENSION_ENTRIES - 2) * KW_SEGMENTS_PER_CONTINUATION)
static_assert(KW_EXTENSION_ENTRIES == 104);
static_assert(1 + (KW_MAX_PHYSICAL_BREAKS + 4) / 5 + 1 <= KW_EXTENSION_ENTRIES);
#define KW_CMD_DATA_IN 0x0002
#define KW_CMD_DATA_OUT 0x0001
#define KW_CMD_LONG_CDB 0x0010
#define KW_LUN_FLAT 0x40
#define KW_SYSTEM_DRIVER 0x80  // system-defined byte of the driver's own requests
#define KW_TM_FW_DOWN 0x80000000
// Status entry: completion status, residual, state flags, SCSI status word, sense length, sense.
#define KW_ST_CS 12
#define KW_ST_RESIDUAL 16
#define KW_ST_STATE_FLAGS 22
#define KW_ST_SS 26
#define KW_ST_SENSE_LENGTH 28
#define KW_ST_SENSE 32
#define KW_ST_SENSE_BYTES 32
#define KW_CONT_SENSE_BYTES 60
#define KW_SS_RESPONSE_VALID 0x0100
#define KW_SS_SENSE_VALID 0x0200
#define KW_SS_RESIDUAL_OVER 0x0400
#define KW_SS_RESIDUAL_UNDER 0x0800
#define KW_CS_DATA_OVERRUN 0x07  // SCS_DATA_OVERRUN
#define KW_CS_TIMEOUT 0x06
#define KW_CS_DATA_UNDERRUN 0x15  // SCS_DATA_UNDERRUN
#define KW_CS_QUEUE_FULL 0x1C
#define KW_CS_TABLE_ROWS 43
#define KW_EF_CS4_BUSY 0x00400000  // completion status 4 reports SCSI status BUSY
// Firmware reply entries (type 0x0C): requester, function, IoctlStatus.
#define KW_RP_REQUESTER 8
#define KW_RP_FUNCTION 12
#define KW_RP_IOCTL_STATUS 60
#define KW_REQ_PORT_UPDATE 1
#define KW_REQ_PORT_INFO 2
#define KW_REQ_MANAGEMENT 3
#define KW_REQ_HOST_INFO 4
#define KW_REQ_PASSTHROUGH 5
#define KW_REQ_CONFIG_INFO 6
#define KW_FN_GET_TGT_INFO 3
#define KW_FN_GET_TGT_NODE_INFO 0x80
#define KW_FN_GET_TGT_NODE_IDS 0x81

// The active command table is the family's one queue descriptor's OutstandingTable: each slot
// holds the owner (a request, the adapter record or an internal signature) in its low 48 bits
// and, in its top byte, the kind of entry and whether the slot raised the outstanding count.
#define KW_SLOTS TV_QD_OUTSTANDING_SLOTS
#define KW_SLOT_SCSI 1
#define KW_SLOT_INTERNAL_SCSI 2
#define KW_SLOT_TVOVQ 3
#define KW_SLOT_CT_PASSTHROUGH 4
#define KW_SLOT_ABORT 5
#define KW_SLOT_TASK_MANAGEMENT 6
#define KW_SLOT_KIND_MASK 0x7
#define KW_SLOT_COUNTED 0x8
FORCEINLINE ULONG64 TvKWSlotValue(PVOID Owner, ULONG Kind) {
    return ((ULONG64)(ULONG_PTR)Owner & 0x0000FFFFFFFFFFFFull) | ((ULONG64)Kind << 56);
}
// The owner of a slot value: bits 0-47 sign-extended (canonical addresses), NULL when free.
FORCEINLINE PVOID TvKWSlotOwner(ULONG64 Value) {
    return (PVOID)(ULONG_PTR)(((LONG64)(Value << 16)) >> 16);
}
FORCEINLINE ULONG TvKWSlotKind(ULONG64 Value) {
    return (ULONG)(Value >> 56);
}

// The register dump's reason when the caller (the lock-free response pass) has set
// KWFLAG_REBOOT_REQUIRED and the timer recovers under the start-I/O lock.
#define KW_DUMP_DEFER_RECOVERY 0x8FFB

// Rooms of the driver data area: the synchronous Execute IOCB entry of the full update with its
// reply, and the mailbox task-management entry with its status (64 + 64 bytes each).
#define KW_DRIVER_EXEC_IOCB 0x2D00
#define KW_DRIVER_TM_IOCB 0x2D80
static_assert(KW_DRIVER_TM_IOCB + 128 <= sizeof(((TvKWUncachedAreas*)nullptr)->Driver));

// A target as the firmware reports it: the leading 32 bytes of a device entry, of which the
// flags, loop ID, node name, port ID, state and port name are filled.
struct TvKWTargetRecord {
    ULONG DeviceFlags;
    USHORT LoopId;
    USHORT BaseLun;
    UCHAR NodeName[8];
    UCHAR PortId[3];
    UCHAR QueueSelector;
    UCHAR VpIndex;
    UCHAR DeviceState;
    USHORT LoginRetryCnt;
    UCHAR PortName[8];
};
static_assert(sizeof(TvKWTargetRecord) == 32);
static_assert(FIELD_OFFSET(TvKWTargetRecord, PortId) == FIELD_OFFSET(TvDeviceDataEntry, PortId));
static_assert(FIELD_OFFSET(TvKWTargetRecord, DeviceState) ==
              FIELD_OFFSET(TvDeviceDataEntry, DeviceState));
static_assert(FIELD_OFFSET(TvKWTargetRecord, PortName) ==
              FIELD_OFFSET(TvDeviceDataEntry, PortName));

// ---- register access
// ----------------------------------------------------------------------------------
FORCEINLINE ULONG TvKWRead0(TvDeviceExtension* Adapter, ULONG Offset) {
    return StorPortReadRegisterUlong(Adapter, (PULONG)(Adapter->KW.Bar0 + Offset));
}
FORCEINLINE VOID TvKWWrite0(TvDeviceExtension* Adapter, ULONG Offset, ULONG Value) {
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->KW.Bar0 + Offset), Value);
    KeMemoryBarrier();
}
FORCEINLINE ULONG TvKWRead1(TvDeviceExtension* Adapter, ULONG Offset) {
    return StorPortReadRegisterUlong(Adapter, (PULONG)(Adapter->KW.Bar1 + Offset));
}
FORCEINLINE VOID TvKWWrite1(TvDeviceExtension* Adapter, ULONG Offset, ULONG Value) {
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->KW.Bar1 + Offset), Value);
    KeMemoryBarrier();
}
FORCEINLINE BOOLEAN TvKWDpcMode(const TvDeviceExtension* Adapter) {
    return (Adapter->DpcWord & (KW_DPC_INITIALISED | KW_DPC_USE)) ==
           (KW_DPC_INITIALISED | KW_DPC_USE);
}

// ---- routines the family's files call in one another -------------------------------------------
// Rings (kw_rings.cpp). Callers hold the start-I/O lock or run in the DPC or timer.
BOOLEAN TvKWAdvanceRequestSlot(TvDeviceExtension* Adapter, PUCHAR* Entry);
VOID TvKWPublishRequests(TvDeviceExtension* Adapter);
BOOLEAN TvKWReserveReqQueueEntries(TvDeviceExtension* Adapter, PVOID Srb);

// Mailbox (kw_mailbox.cpp).
BOOLEAN TvKWMailboxCmdEx(TvDeviceExtension* Adapter, ULONG* Out, UCHAR InCount, UCHAR OutCount,
                         const ULONG* In);

// Start-up (kw_start.cpp).
VOID TvKWSymbolicNodeName(TvDeviceExtension* Adapter);
BOOLEAN TvKWPassiveInitRoutine(PVOID DeviceExtension);
BOOLEAN TvKWMsiIsr(PVOID DeviceExtension, ULONG MessageId);

// Interrupt and DPC (kw_isr_dpc.cpp).
VOID TvKWAdapterDpc(PSTOR_DPC Dpc, PVOID DeviceExtension, PVOID Argument1, PVOID Argument2);
VOID TvKWDpcRoutine(TvDeviceExtension* Adapter, PVOID Unused);
VOID TvKWMarkQueuedUpdatesSkipped(TvDeviceExtension* Adapter);
// Firmware state ready after an update; with Notify the bus-change bits go to Storport.
VOID TvKWBecomeReady(TvDeviceExtension* Adapter, BOOLEAN Notify);

// Timer (kw_timer.cpp). DISPATCH, under the start-I/O lock.
VOID TvKWTimer(PVOID DeviceExtension);

// Response processing (kw_response.cpp): 2 asks for system-error recovery.
ULONG TvKWProcessResponseQueue(TvDeviceExtension* Adapter);
// Device list and port updates (kw_devlist.cpp): 2 ends the DPC at once.
ULONG TvKWUpdateDeviceDB(TvDeviceExtension* Adapter);
VOID TvKWProcPortUpdate(TvDeviceExtension* Adapter);
// Command entries (kw_command.cpp): the largest command the extension and the ring hold, and
// the builder (FALSE: no SRB, too many segments without extended I/O, or larger than the limit).
ULONG TvKWMaxCommandEntries(TvDeviceExtension* Adapter);
// The first 16 CDB bytes of either SRB kind, zero-filled past the CDB.
VOID TvKWCdb16(PVOID Srb, PUCHAR Cdb);
BOOLEAN TvKWPrepareIocbBs10(TvDeviceExtension* Adapter, PVOID Srb);
// Command path (kw_io.cpp). Start-I/O lock held.
BOOLEAN TvKWRetryQueue(TvDeviceExtension* Adapter);
BOOLEAN TvKWStartCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvKWSendCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvKWGetReqQueueIndexNTag(TvDeviceExtension* Adapter, PVOID Srb);
VOID TvKWQueueCommand(TvDeviceExtension* Adapter, PVOID Srb);
VOID TvKWQueueCommandTop(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvKWQueueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvKWDequeueCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvKWDequeueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvKWDequeueTop(TvDeviceExtension* Adapter, PVOID* Srb);
// The completion rule: completed to Storport, or handed to its callback, as start-I/O allows.
VOID TvKWFinishRequest(TvDeviceExtension* Adapter, PVOID Srb);
// A free slot of the active command table from the one after the last handed out; KW_SLOTS
// when none is free. Nothing is taken.
ULONG TvKWFindFreeSlot(TvDeviceExtension* Adapter);
// Takes slot Slot for Owner (kind KW_SLOT_*), raising the outstanding count.
VOID TvKWTakeSlot(TvDeviceExtension* Adapter, ULONG Slot, PVOID Owner, ULONG Kind);
// Copies one 64-byte entry onto the ring slot (aligned 32-bit writes, a barrier after each).
VOID TvKWWriteRingEntry(TvDeviceExtension* Adapter, PUCHAR Slot, const UCHAR* Entry);
// Aborts and task management (kw_abort.cpp).
BOOLEAN TvKWAbortCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvKWCleanupQueue(TvDeviceExtension* Adapter, PVOID Key, ULONG Kind);
// Finishes everything the driver holds (the active command table, the pending and retry
// queues) with Status; the outstanding count becomes 0.
VOID TvKWCompleteHeld(TvDeviceExtension* Adapter, UCHAR Status);
// Status mapping (kw_response.cpp).
VOID TvKWSetErrorStatus(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Status);
// Device list second stage and merge (kw_devlist.cpp).
VOID TvKWProcPortUpdCont(TvDeviceExtension* Adapter, PUCHAR Reply);
VOID TvKWProcPortUpdComp(TvDeviceExtension* Adapter, PUCHAR Reply);
ULONG TvKWUpdateDevice(TvDeviceExtension* Adapter);
ULONG TvKWSendGetTgtInfo(TvDeviceExtension* Adapter, const UCHAR* PortName);
ULONG TvKWUpdateDeviceData(TvDeviceExtension* Adapter, const TvKWTargetRecord* Record, ULONG Unused,
                           PUCHAR Changed);
USHORT TvKWGetAvailDeviceData(TvDeviceExtension* Adapter, const TvKWTargetRecord* Record);
USHORT TvKWFindDeviceByPortId(TvDeviceExtension* Adapter, const UCHAR* PortId);
USHORT TvKWFindDeviceByPortName(TvDeviceExtension* Adapter, const UCHAR* PortName);
VOID TvKWZeroOutWWNInDeviceDatabase(TvDeviceExtension* Adapter, const UCHAR* PortName);
// Recovery (kw_recovery.cpp).
VOID TvKWProcessSystemError(TvDeviceExtension* Adapter);
VOID TvKWCleanupAfterReset(TvDeviceExtension* Adapter);
VOID TvKWCleanupActiveCmd(TvDeviceExtension* Adapter);
// Host information and port identity (kw_identity.cpp).
BOOLEAN TvGetPortInfo(TvDeviceExtension* Adapter);
BOOLEAN TvRegHostInfo(TvDeviceExtension* Adapter);
// Management (kw_ioctl.cpp): the current request's time-out; TRUE when one was pending.
BOOLEAN TvKWIoctlTimeout(TvDeviceExtension* Adapter);
