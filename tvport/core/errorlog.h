// The system event-log entries of the driver: TvLogError and the driver's 32-bit error codes.
// Callers name a code (plus a low-order detail where their work says so) and a unique value.
#pragma once

#include "tvport/core/devext.h"

#define TV_ERR_UNCACHED_REFUSED 0xE0010000  // uncached memory refused at find time
#define TV_ERR_MAP_FAILED 0xE0020000        // register window mapping failed
#define TV_ERR_NO_NVRAM_REGION 0xF0230000   // no (valid) NVRAM region in the flash layout
#define TV_ERR_NO_FW_REGION 0xF0260000      // no firmware region / no valid option-ROM layout
#define TV_ERR_DOORBELL_TOO_SMALL 0xF0270000
#define TV_ERR_RESET_FAILED 0xF00B0000  // + mailbox 0: the chip reset before the start failed
#define TV_ERR_FW_VERIFY 0xF0190000     // Verify Checksum failed on a later attempt
#define TV_ERR_FW_LOAD 0xF00F0000
#define TV_ERR_FW_EXECUTE 0xF0100000
#define TV_ERR_FW_MQ_SETUP 0xF0110000
#define TV_ERR_FW_INIT 0xF0120000
#define TV_ERR_REGISTERS 0xF0200000
#define TV_ERR_RISC_PAUSED 0xF0220000  // + HCCR or window status low 16 bits
#define TV_ERR_FW_LOAD_RAM 0xF0240000
#define TV_ERR_MAILBOX_TIMEOUT 0x4FFF0000
#define TV_ERR_INVALID_INTERRUPT 0x8FFA0000
#define TV_ERR_INVALID_HANDLE 0x8FFB0000
#define TV_ERR_INVALID_HANDLE2 0x8FFC0000
#define TV_ERR_RECEIVE 0x80480000
#define TV_ERR_TEMPERATURE 0x80700000
#define TV_ERR_TARGET_RESET 0x40050002
#define TV_ERR_CACHING_REGISTER_DUMP 0x80050000

// Logs one system event-log entry for the adapter (StorPortLogError) with the path, target and
// LUN of the request (a plain SRB's fields or an SRB_EX's BTL8 address; 0 without a request).
// With the event-log work-around on (default) the entry carries code 0 and the driver's code
// as its unique value. Any IRQL Storport allows for StorPortLogError.
VOID TvLogError(TvDeviceExtension* Adapter, PVOID Srb, ULONG ErrorCode, ULONG UniqueId);
