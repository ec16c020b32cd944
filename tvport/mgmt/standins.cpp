// Stand-ins for the management routines that other parts of the driver already call: the
// mailbox-entry completion of a management request and the OEM QoS tag. Each traces "Name: not
// built" and fails safe; the management work deletes it.
#include "tvport/mgmt/ioctl.h"
#include "tvport/mgmt/wmi.h"

// Nothing can be copied back, so the request is refused.
BOOLEAN TvProcStatusMbxIocb(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry) {
    UNREFERENCED_PARAMETER(Entry);
    TvNotBuilt(Adapter, "TvProcStatusMbxIocb");
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
}

// No device gets a QoS tag (the branch for a table that is not valid).
UCHAR TvZcsmiAssignQoSTag(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device) {
    UNREFERENCED_PARAMETER(Adapter);
    Device->DeviceFlags &= ~TV_DF_QOS_TAGGED;
    return 0;
}
