// Adapter recovery and the periodic timer as the rest of the driver reaches them.
#pragma once

#include "tvport/core/devext.h"

// System-error recovery: every adapter-level failure ends here (recovery.cpp). FALSE while a
// dump is in progress (nothing done) or when the adapter ends disabled.
BOOLEAN TvProcessSystemError(TvDeviceExtension* Adapter);

// Cleans up after a chip reset: outstanding, pending and retry requests and the port state
// (recovery.cpp). Polling contexts of the adapter start and recovery.
VOID TvCleanupAfterReset(TvDeviceExtension* Adapter);

// Requests Storport sends for recovery (recovery.cpp). Each returns TRUE and leaves its status
// in the request: start-I/O completes an abort answered ABORT_FAILED and a reset answered ERROR;
// any other status means the firmware's answer completes it. Start-I/O lock held.
BOOLEAN TvAbortCommand(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvResetDevice(TvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN TvResetLun(TvDeviceExtension* Adapter, PVOID Srb);
// Flushes the requests a cleanup request names (recovery.cpp); TRUE.
BOOLEAN TvCleanupQueue(TvDeviceExtension* Adapter, PVOID CleanupRequest);

// The driver's only periodic work; re-arms itself every 1,000,000 µs (retry_timer.cpp).
#define TV_RETRY_TIMER_PERIOD_US 1000000
HW_TIMER TvRetryTimer;
