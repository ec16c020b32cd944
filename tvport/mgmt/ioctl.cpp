// Management requests. Until the management interfaces land (a later issue) every IOCTL and WMI
// request is answered SRB_STATUS_INVALID_REQUEST; the real handlers replace these bodies.
#include "tvport/mgmt/ioctl.h"

static VOID TvRefuseManagementRequest(TvDeviceExtension* Adapter, PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    StorPortNotification(RequestComplete, Adapter, Srb);
}

VOID TvStartIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TvRefuseManagementRequest(Adapter, Srb);  // placeholder until the management interfaces
}

VOID TvZcsmiIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TvRefuseManagementRequest(Adapter, Srb);  // placeholder until the OEM interfaces
}

VOID TvWmiSrb(TvDeviceExtension* Adapter, PVOID Srb) {
    TvRefuseManagementRequest(Adapter, Srb);  // placeholder until the WMI provider
}
