// The caching adapter family's hardware interface as the driver sees it: the BAR0 and BAR1 maps,
// the AsyncEvent0 codes, the mailbox commands and statuses, the layout of the uncached extension,
// the register accessors (every write followed by a full barrier) and the routines the family's
// files call in one another. Holds no state; the family's fields live in the adapter record.
#pragma once

#include "tvport/core/devext.h"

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

// Timer (kw_timer.cpp). DISPATCH, under the start-I/O lock.
VOID TvKWTimer(PVOID DeviceExtension);

// Response processing (kw_response.cpp): 2 asks for system-error recovery.
ULONG TvKWProcessResponseQueue(TvDeviceExtension* Adapter);
// Device list and port updates (kw_devlist.cpp): 2 ends the DPC at once.
ULONG TvKWUpdateDeviceDB(TvDeviceExtension* Adapter);
VOID TvKWProcPortUpdate(TvDeviceExtension* Adapter);
// Command path (kw_command.cpp).
VOID TvKWRetryQueue(TvDeviceExtension* Adapter);
// Recovery (kw_recovery.cpp).
VOID TvKWProcessSystemError(TvDeviceExtension* Adapter);
VOID TvKWCleanupAfterReset(TvDeviceExtension* Adapter);
VOID TvKWCleanupActiveCmd(TvDeviceExtension* Adapter);
// Host information and port identity (kw_identity.cpp).
BOOLEAN TvGetPortInfo(TvDeviceExtension* Adapter);
BOOLEAN TvRegHostInfo(TvDeviceExtension* Adapter);
// Management (kw_ioctl.cpp): the current request's time-out; TRUE when one was pending.
BOOLEAN TvKWIoctlTimeout(TvDeviceExtension* Adapter);
