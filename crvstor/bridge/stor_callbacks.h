// The miniport callbacks crvcna registers with Storport and the routines behind them.
// Declarations only; find-adapter lives in find_adapter.cpp, the request and control callbacks
// in stor_callbacks.cpp.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include <srb.h>

ULONG CrvStorFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                         PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                         PBOOLEAN Again);
BOOLEAN CrvStorInitialize(PVOID DeviceExtension);
BOOLEAN CrvStorInitializeDHI4(CrvDeviceExtension* Adapter);
BOOLEAN CrvStorBuildIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
BOOLEAN CrvStorStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// Non-I/O functions of start-I/O; TRUE when the request stays pending.
BOOLEAN CrvStorStartIoFunctional(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvStorInterrupt(PVOID DeviceExtension);
BOOLEAN CrvStorMSInterrupt(PVOID DeviceExtension, ULONG MessageId);
BOOLEAN CrvStorResetBus(PVOID DeviceExtension, ULONG PathId);
SCSI_ADAPTER_CONTROL_STATUS CrvStorAdapterControl(PVOID DeviceExtension,
                                                  SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                  PVOID Parameters);

// Power and PnP requests (either SRB form); requests for a single LUN succeed unchanged.
void CrvStorPowerStateNotification(CrvDeviceExtension* Adapter, PVOID Srb);
void CrvStorPnPStateNotification(CrvDeviceExtension* Adapter, PVOID Srb);
// Releases what find-adapter took; what is already released is skipped.
void CrvStorFreeResources(CrvDeviceExtension* Adapter);
// Control, read and write request counters (each wraps to 0 past 2^63 - 1).
void CrvStorCountSrb(CrvDeviceExtension* Adapter, PVOID Srb);
void CrvStorResetFC4Counters(CrvDeviceExtension* Adapter);
