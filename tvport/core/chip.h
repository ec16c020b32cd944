// Chip reset, adapter start and the performance options HwInitialize asks Storport for: the
// routines of the reset, start and queue-setup work that the lifecycle and find-adapter call.
#pragma once

#include "tvport/core/devext.h"

// Soft-resets the chip; TRUE when the RISC came back (chip_reset.cpp).
BOOLEAN TvResetRcp(TvDeviceExtension* Adapter);
// Takes the hardware semaphore shared by the card's functions; always ends holding it,
// acquired or forced (chip_reset.cpp).
VOID TvI2CAcquireSemaphore(TvDeviceExtension* Adapter);
// Loads the firmware image into RISC RAM; TRUE when an image was loaded, or on 2031 parts when
// the firmware loaded itself (fw_load.cpp).
BOOLEAN TvLoadRiscCodeEx24(TvDeviceExtension* Adapter);
// Loads and starts the firmware; TRUE also when the start failed (reported through the
// adapter-disabled bit) (init_adapter.cpp).
BOOLEAN TvInitializeAdapter(TvDeviceExtension* Adapter);
// Storport's performance options for the queues; 0 or the status of the last failed call
// (queue_setup.cpp).
ULONG TvInitPerfSupport(TvDeviceExtension* Adapter);

// Processor groups for queue placement: TRUE when enumerated, with the group count and the
// processors of the group used (queue_setup.cpp). PASSIVE (find-adapter).
BOOLEAN TvEnumGroup(TvDeviceExtension* Adapter);
// NUMA-aware queue set-up before the firmware runs (QOM_NUMA_PERF): 0 when it laid the queues out
// itself, else a Storport status (0xC1000001 when NUMA placement is not used) (queue_setup.cpp).
ULONG TvPreQ(TvDeviceExtension* Adapter);
