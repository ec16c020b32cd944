// The mailbox engine's interface: one 32-word array type for every status and command array,
// the statuses callers test, the mailbox and interrupt registers with their accessors, and
// TvMailboxCommandEx.
#pragma once

#include "tvport/core/devext.h"

#define TV_MAILBOX_COUNT 32
typedef USHORT TvMailboxWords[TV_MAILBOX_COUNT];

#define TV_MBS_COMPLETE 0x4000
#define TV_MBS_INVALID_COMMAND 0x4001
#define TV_MBS_COMMAND_ERROR 0x4005
#define TV_MBS_PARAMETER_ERROR 0x4006
#define TV_MBS_FATAL 0xF000           // no completion: the engine started a firmware dump
#define TV_MBS_PORT_ID_USED 0x4007    // the port ID is logged in under another loop ID
#define TV_MBS_LOOP_ID_USED 0x4008    // the loop ID is in use by another port
#define TV_MBS_ALL_IDS_IN_USE 0x4009  // no login resources left
#define TV_MBS_NOT_LOGGED_IN 0x400A   // the firmware is not logged in to the name server
#define TV_MBS_BUSY 0x0004

#define TV_MBC_WRITE_REMOTE_REG 0x0001
#define TV_MBC_DUMP_RISC_RAM 0x0005
#define TV_MBC_MAILBOX_REGISTER_TEST 0x0006
#define TV_MBC_ABOUT_FIRMWARE 0x0008
#define TV_MBC_READ_REMOTE_REG 0x0009
#define TV_MBC_LOAD_RISC_RAM_EXT 0x000B
#define TV_MBC_DUMP_RISC_RAM_EXT 0x000C
#define TV_MBC_STOP_FW 0x0014
#define TV_MBC_GET_ADAPTER_ID 0x0020
#define TV_MBC_GET_RETRY_COUNT 0x0022
#define TV_MBC_GENERATE_SYSTEM_ERROR 0x002A
#define TV_MBC_RESTART_NIC_FW 0x003D
#define TV_MBC_FLASH_ACCESS 0x003E
#define TV_MBC_WIDE_0044 0x0044  // with 0x45: OutCount 2 stands for 22, mailboxes 18-19 back
#define TV_MBC_WIDE_0045 0x0045
#define TV_MBC_EXECUTE_COMMAND_IOCB 0x0054
#define TV_MBC_SET_PARAMETERS 0x0059
#define TV_MBC_GET_PORT_NAME 0x006A
#define TV_MBC_RATOV_WAIT_006F 0x006F  // with 0x54: a firmware time-out of 2 x R_A_TOV + 1 s

// The mailbox and interrupt registers of the 24xx-style window (byte offsets).
#define TV_REG_INTERRUPT_STATUS 0x10
#define TV_REG_RISC_TO_HOST 0x44
#define TV_REG_HCCR 0x48
#define TV_REG_MAILBOX(n) (0x80 + 2 * (n))

#define TV_ISR_RISC_INTERRUPT \
    0x00000008                       // interrupt status: the RISC has an interrupt for the host
#define TV_R2H_INTERRUPT 0x00008000  // RISC-to-host status bits
#define TV_R2H_PAUSED 0x00000100
#define TV_R2H_KIND_MASK 0x000000FF
// RISC-to-host kinds (the low byte of the status).
#define TV_R2H_ROM_MAILBOX 0x01  // ROM mailbox completion
#define TV_R2H_ROM_MAILBOX_ERROR 0x02
#define TV_R2H_MAILBOX 0x10  // firmware mailbox completion
#define TV_R2H_MAILBOX_ERROR 0x11
#define TV_R2H_ASYNC_EVENT 0x12                // asynchronous event in mailbox 0
#define TV_R2H_RESPONSE_QUEUE0 0x13            // response update of queue 0
#define TV_R2H_RESPONSE_QUEUE_MQ 0x14          // response update of a multi-queue queue
#define TV_HCCR_SET_HOST_INTERRUPT 0x50000000  // the mailbox doorbell
#define TV_HCCR_CLEAR_RISC_INTERRUPT 0xA0000000
#define TV_HCCR_HOST_INTERRUPT_PENDING 0x00000040

// One access to the 24xx-style window: a 32-bit register at byte offset Offset, or mailbox
// register Index. A write is followed by a memory barrier, so that it is ordered before what
// the caller does next. Any IRQL; no lock.
FORCEINLINE ULONG TvReadRegister24(TvDeviceExtension* Adapter, ULONG Offset) {
    return StorPortReadRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + Offset));
}
FORCEINLINE VOID TvWriteRegister24(TvDeviceExtension* Adapter, ULONG Offset, ULONG Value) {
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + Offset), Value);
    MemoryBarrier();
}
FORCEINLINE USHORT TvReadMailbox24(TvDeviceExtension* Adapter, ULONG Index) {
    return StorPortReadRegisterUshort(Adapter, (PUSHORT)(Adapter->Regs24 + TV_REG_MAILBOX(Index)));
}

// The poll loop's stall and the budgets in 10-µs units (W / 100000 is seconds).
#define TV_MB_POLL_STALL_US 50
#define TV_MB_WAIT_PER_SECOND 100000
#define TV_MB_WAIT_INTERRUPTS 700000  // 7 s
#define TV_MB_WAIT_SHORT 200000       // 2 s
#define TV_MB_REISSUE_BUDGET 16

// The four-entry history both mailbox engines keep; none of them writes while a firmware dump is
// in progress. Open records time, command and wait budget in the entry under way; close stores
// the final status and moves the index on (4 wraps to 0); print logs the four entries.
VOID TvMbOpenHistory(TvDeviceExtension* Adapter, USHORT Command, ULONG Wait);
VOID TvMbCloseHistory(TvDeviceExtension* Adapter, USHORT Status);
VOID TvMbPrintHistory(TvDeviceExtension* Adapter);

// Issues one mailbox command: OutCount registers of In written (mailbox 0 upwards), InCount
// answer registers wanted; the answer lands in Out. TRUE only when Out[0] ends 0x4000.
// Out[0] 0xF000 means a hard failure (a firmware dump was started); 0x4005 written by the
// engine an ignored time-out. Callers serialise their commands; no lock is taken. Any IRQL up
// to DIRQL (the caller's context); busy-waits in 50-µs stalls and may run TvIsr24 itself.
BOOLEAN TvMailboxCommandEx(TvDeviceExtension* Adapter, USHORT* Out, UCHAR OutCount, UCHAR InCount,
                           USHORT* In);
