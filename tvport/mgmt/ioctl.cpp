// Management requests. Until the management interfaces land (a later issue) every IOCTL and WMI
// request but the NPIV request is answered SRB_STATUS_INVALID_REQUEST; the real handlers and the
// management dispatch replace these bodies.
#include "tvport/mgmt/ioctl.h"

#include "tvport/discovery/npiv.h"

#define TV_EXT_DETAIL_STATUS 48  // DetailStatus in the extended header

static VOID TvRefuseManagementRequest(TvDeviceExtension* Adapter, PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    StorPortNotification(RequestComplete, Adapter, Srb);
}

// The one route the management dispatch has so far: the NPIV request. The handler reports in
// the extended header's Status; the SRB succeeds so that the caller gets its buffer back.
static VOID TvInIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    TvStartIoctlVP(Adapter, Srb);
    PUCHAR buffer = (PUCHAR)SrbGetDataBuffer(Srb);
    if (SrbGetSrbStatus(Srb) == SRB_STATUS_SUCCESS &&
        SrbGetDataTransferLength(Srb) >= TV_EXT_DETAIL_STATUS + sizeof(ULONG)) {
        FcWriteLe32(buffer, TV_EXT_DETAIL_STATUS, 0);
    }
    StorPortNotification(RequestComplete, Adapter, Srb);
}

VOID TvStartIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    PSRB_IO_CONTROL header = (PSRB_IO_CONTROL)SrbGetDataBuffer(Srb);
    if (header != nullptr && header->ControlCode == IOCTL_PQM_CC_VP) {
        TvInIoctl(Adapter, Srb);
        return;
    }
    TvRefuseManagementRequest(Adapter, Srb);  // every other code until the management dispatch
}

VOID TvZcsmiIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvRefuseManagementRequest(Adapter, Srb);  // placeholder until the OEM interfaces
}

VOID TvWmiSrb(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvRefuseManagementRequest(Adapter, Srb);  // placeholder until the WMI provider
}
