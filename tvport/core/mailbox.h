// The mailbox engine's interface: one 32-word array type for every status and command array,
// the statuses callers test, and TvMailboxCommandEx.
#pragma once

#include "tvport/core/devext.h"

#define TV_MAILBOX_COUNT 32
typedef USHORT TvMailboxWords[TV_MAILBOX_COUNT];

#define TV_MBS_COMPLETE 0x4000
#define TV_MBS_INVALID_COMMAND 0x4001
#define TV_MBS_COMMAND_ERROR 0x4005
#define TV_MBS_PARAMETER_ERROR 0x4006
#define TV_MBS_FATAL 0xF000              // no completion: the engine started a firmware dump

#define TV_MBC_LOAD_RISC_RAM_EXT 0x000B
#define TV_MBC_DUMP_RISC_RAM_EXT 0x000C
#define TV_MBC_STOP_FW 0x0014
#define TV_MBC_FLASH_ACCESS 0x003E
#define TV_MBC_SET_PARAMETERS 0x0059

// Issues one mailbox command: OutCount registers of In written (mailbox 0 upwards), InCount
// answer registers wanted; the answer lands in Out. TRUE only when Out[0] ends 0x4000.
BOOLEAN TvMailboxCommandEx(TvDeviceExtension* Adapter, USHORT* Out, UCHAR OutCount, UCHAR InCount, USHORT* In);
