// The miniport callbacks crvcna registers with Storport. Declarations only; find-adapter
// lives in find_adapter.cpp, the request and control callbacks in stor_callbacks.cpp.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include <srb.h>

ULONG CrvStorFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                         PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                         PBOOLEAN Again);
BOOLEAN CrvStorInitialize(PVOID DeviceExtension);
BOOLEAN CrvStorBuildIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
BOOLEAN CrvStorStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
BOOLEAN CrvStorInterrupt(PVOID DeviceExtension);
BOOLEAN CrvStorResetBus(PVOID DeviceExtension, ULONG PathId);
SCSI_ADAPTER_CONTROL_STATUS CrvStorAdapterControl(PVOID DeviceExtension,
                                                  SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                  PVOID Parameters);
