// Adapter recovery and the periodic timer as the rest of the driver reaches them.
#pragma once

#include "tvport/core/devext.h"

// System-error recovery: every adapter-level failure ends here (recovery.cpp). FALSE while a
// dump is in progress (nothing done) or when the adapter ends disabled.
BOOLEAN TvProcessSystemError(TvDeviceExtension* Adapter);

// Cleans up after a chip reset: outstanding, pending and retry requests and the port state
// (recovery.cpp). Polling contexts of the adapter start and recovery.
VOID TvCleanupAfterReset(TvDeviceExtension* Adapter);

// The driver's only periodic work; re-arms itself every 1,000,000 µs (retry_timer.cpp).
#define TV_RETRY_TIMER_PERIOD_US 1000000
HW_TIMER TvRetryTimer;
