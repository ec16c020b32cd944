// The driver's outer shell as Storport sees it: registration, find-adapter, HwInitialize and
// the passive routine, adapter state and adapter control with stop, restart and the running
// configuration. The routines other Parts own live in their own headers.
#pragma once

#include "tvport/core/devext.h"

// Registration (entry.cpp).
ULONG TvMsPortInitialize(PVOID DriverObject, PVOID RegistryPath, PULONG Context);

// Find-adapter (find_adapter.cpp) and its memory steps (find_memory.cpp).
HW_FIND_ADAPTER TvFindAdapter;
BOOLEAN TvIsZero28Bytes(const UCHAR* Bytes);
BOOLEAN TvEqual32Bytes(const UCHAR* A, const UCHAR* B);
VOID TvFindDumpBuffers(TvDeviceExtension* Adapter);
ULONG TvFindQueuesAndMemory(TvDeviceExtension* Adapter, PCHAR ArgumentString,
                            PPORT_CONFIGURATION_INFORMATION ConfigInfo);
BOOLEAN TvRestartAcquireBlocks(TvDeviceExtension* Adapter);

// Lifecycle (lifecycle.cpp).
HW_INITIALIZE TvPassiveInitialization;
HW_PASSIVE_INITIALIZE_ROUTINE TvPassiveInitRoutine;
HW_ADAPTER_STATE TvAdapterState;
HW_ADAPTER_CONTROL TvAdapterControl;
BOOLEAN TvStopAdapter(TvDeviceExtension* Adapter, PVOID Parameter);
VOID TvFlushQueuesAtStop(TvDeviceExtension* Adapter);
BOOLEAN TvRestartAdapter(TvDeviceExtension* Adapter, PVOID Parameter);
BOOLEAN TvSetRunningConfig(TvDeviceExtension* Adapter);
