// Stopping and restarting the adapter (stop_restart.cpp). Until offline, trap and restart
// handling is built, stop quiesces the port and restart refuses, so that no request or DMA
// runs on memory that is being released. Start-I/O lock or adapter control (PASSIVE).
#pragma once

#include "crvstor/bridge/crvstor.h"

// Marks the adapter stopped and shut down and resets the port, so that the adapter writes no
// memory from then on.
void CrvBridgeStopAdapter(CrvDeviceExtension* Adapter);
// ScsiStopAdapter.
void CrvBridgeShutDownAdapter(CrvDeviceExtension* Adapter);
// ScsiRestartAdapter: FALSE when refused or failed (always, until restart is built).
BOOLEAN CrvBridgeRestartAdapter(CrvDeviceExtension* Adapter, PVOID Context, ULONG Flags);
