// Build-I/O. Until request preparation lands (T4) every request goes on to start-I/O, which
// answers it.
#include "tvport/core/io.h"

BOOLEAN TvBuildIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(Srb);
    return TRUE;  // placeholder until request preparation (T4)
}
