// The caching family's management requests (TVOVQ), carried to the firmware as firmware IOCTL
// requests when the family's management work lands. Start-I/O lock held.
#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"

// Stand-in until the family's management: refused by the driver itself.
BOOLEAN TvStartIoctlKW(TvDeviceExtension* Adapter, PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    StorPortNotification(RequestComplete, Adapter, Srb);
    return TRUE;
}

// Stand-in until the family's management: no request is ever current, so none times out.
BOOLEAN TvKWIoctlTimeout(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return FALSE;
}
