// Chip reset, adapter start and the performance options HwInitialize asks Storport for: the
// routines of the reset, start and queue-setup work that the lifecycle and find-adapter call.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/core/multiqueue.h"

// Soft-resets the chip; TRUE when the RISC came back (chip_reset.cpp).
BOOLEAN TvResetRcp(TvDeviceExtension* Adapter);
// Shuts the chip's DMA down (control/status 0x10030) and waits for the DMA-active bit 17 to
// clear, as the reset's first step does; the control/status value of the last poll. Any IRQL.
ULONG TvShutdownDma(TvDeviceExtension* Adapter);
// Takes the hardware semaphore shared by the card's functions; always ends holding it,
// acquired or forced (chip_reset.cpp).
VOID TvI2CAcquireSemaphore(TvDeviceExtension* Adapter);
// Loads the firmware image into RISC RAM; TRUE when an image was loaded, or on 2031 parts when
// the firmware loaded itself (fw_load.cpp).
BOOLEAN TvLoadRiscCodeEx24(TvDeviceExtension* Adapter);
// Loads and starts the firmware; TRUE also when the start failed (reported through the
// adapter-disabled bit) (init_adapter.cpp).
BOOLEAN TvInitializeAdapter(TvDeviceExtension* Adapter);
