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
// What build-I/O answers Storport.
#define CRV_BUILD_IO_START_IO TRUE  // Storport hands the request to start-I/O
#define CRV_BUILD_IO_DONE FALSE     // completed here, or taken by a path that completes it
BOOLEAN CrvStorBuildIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
BOOLEAN CrvStorStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// What a start-I/O handler answers its caller.
#define CRV_REQUEST_PENDING TRUE    // the request's path completes it later
#define CRV_REQUEST_COMPLETE FALSE  // the caller completes it with the SRB status set
// Non-I/O functions of start-I/O: CRV_REQUEST_PENDING or CRV_REQUEST_COMPLETE.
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
