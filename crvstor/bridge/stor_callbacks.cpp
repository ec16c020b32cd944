// Request and control callbacks. While find-adapter reports every adapter as not found
// Storport calls none of these; they answer as an adapter without a port object would, so
// that nothing is left pending if one is called.
#include "crvstor/bridge/stor_callbacks.h"

BOOLEAN CrvStorInitialize(PVOID DeviceExtension) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    return FALSE;
}

BOOLEAN CrvStorBuildIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(Srb);
    return TRUE;  // start-I/O answers
}

BOOLEAN CrvStorStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    Srb->SrbStatus = SRB_STATUS_NO_HBA;
    StorPortNotification(RequestComplete, DeviceExtension, Srb);
    return TRUE;
}

BOOLEAN CrvStorInterrupt(PVOID DeviceExtension) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    return FALSE;
}

BOOLEAN CrvStorResetBus(PVOID DeviceExtension, ULONG PathId) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(PathId);
    return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS CrvStorAdapterControl(PVOID DeviceExtension,
                                                  SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                  PVOID Parameters) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    if (ControlType == ScsiQuerySupportedControlTypes) {
        PSCSI_SUPPORTED_CONTROL_TYPE_LIST list = (PSCSI_SUPPORTED_CONTROL_TYPE_LIST)Parameters;
        for (ULONG i = 0; i < list->MaxControlType; i++) {
            list->SupportedTypeList[i] = FALSE;
        }
    }
    return ScsiAdapterControlSuccess;
}
