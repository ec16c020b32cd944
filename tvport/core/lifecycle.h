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
// The locally assigned per-adapter name (NAA 3, PCI bus, device, function) for node and port name
// alike, where the adapter has none of its own. Any IRQL.
VOID TvLocalName(TvDeviceExtension* Adapter, PUCHAR Name);
BOOLEAN TvEqual32Bytes(const UCHAR* A, const UCHAR* B);
VOID TvFindDumpBuffers(TvDeviceExtension* Adapter);
ULONG TvFindQueuesAndMemory(TvDeviceExtension* Adapter, PCHAR ArgumentString,
                            PPORT_CONFIGURATION_INFORMATION ConfigInfo);
// Restart: acquires again every block find-adapter acquires and Stop released, with find's sizes
// and set-up (the trace ring started empty); a refused block leaves its feature as a find
// without it leaves it. TRUE when every block came back. PASSIVE.
BOOLEAN TvRestartAcquireBlocks(TvDeviceExtension* Adapter);
// Releases every pool block find-adapter acquires and clears its pointer (also the dump and
// queue bits that name them). PASSIVE.
VOID TvReleaseFindBlocks(TvDeviceExtension* Adapter);
// The virtual-port table at find time: entry 0, the configured ports from flash and the
// registry, the slot partition, the rest inactive (find_memory.cpp). PASSIVE.
VOID TvFindSetupVpTable(TvDeviceExtension* Adapter);
// Its naming and state steps for the VpCount entries already configured.
VOID TvNameVirtualPorts(TvDeviceExtension* Adapter);

// Find-adapter's interrupt and queue decisions (find_queues.cpp), in this order. PASSIVE.
VOID TvFindInterrupts(TvDeviceExtension* Adapter, PCHAR ArgumentString,
                      PPORT_CONFIGURATION_INFORMATION ConfigInfo);
VOID TvFindProcessorCount(TvDeviceExtension* Adapter, PCHAR ArgumentString);
// Qom, Qomko, the queue counts, the QoS groups and level table.
VOID TvFindQueueMode(TvDeviceExtension* Adapter, PCHAR ArgumentString);
// Sizes the queue memory and acquires its pools; returns the bytes of the uncached ring area
// and leaves the sizes for TvInitMq in the record. Grows DeviceExtensionSize by the descriptor
// bytes when nq is not 1.
ULONG TvFindQueueMemory(TvDeviceExtension* Adapter, PCHAR ArgumentString,
                        PPORT_CONFIGURATION_INFORMATION ConfigInfo);
// The fallback when the multi-queue pools are refused (find or restart): one queue of each kind
// with depth 128, no pool, QoS or fixed-table bit, and the missing pools recorded in Qomko.
VOID TvFallBackToOneQueue(TvDeviceExtension* Adapter, BOOLEAN NoRequestPool,
                          BOOLEAN NoCompletionPool, BOOLEAN NoDescriptorPool);

// Lifecycle (lifecycle.cpp).
HW_INITIALIZE TvPassiveInitialization;
HW_PASSIVE_INITIALIZE_ROUTINE TvPassiveInitRoutine;
HW_ADAPTER_STATE TvAdapterState;
HW_ADAPTER_CONTROL TvAdapterControl;
BOOLEAN TvStopAdapter(TvDeviceExtension* Adapter, PVOID Parameter);
VOID TvFlushQueuesAtStop(TvDeviceExtension* Adapter);
BOOLEAN TvRestartAdapter(TvDeviceExtension* Adapter, PVOID Parameter);
BOOLEAN TvSetRunningConfig(TvDeviceExtension* Adapter);
