// Chip reset, adapter start and the performance options HwInitialize asks Storport for: the
// routines of the reset, start and queue-setup work that the lifecycle and find-adapter call.
#pragma once

#include "tvport/core/devext.h"

// Soft-resets the chip; TRUE when the RISC came back (chip_reset.cpp).
BOOLEAN TvResetRcp(TvDeviceExtension* Adapter);
// Loads and starts the firmware; TRUE also when the start failed (reported through the
// adapter-disabled bit) (init_adapter.cpp).
BOOLEAN TvInitializeAdapter(TvDeviceExtension* Adapter);
// Storport's performance options for the queues; 0 or the status of the last failed call
// (queue_setup.cpp).
ULONG TvInitPerfSupport(TvDeviceExtension* Adapter);
