// Compile-only check: a driver translation unit that includes the WMI library's headers with
// the Storport headers, built with the driver options (no host headers, freestanding).
#include <storport.h>
#include <scsiwmi.h>
#include <wmistr.h>

namespace {

[[maybe_unused]] BOOLEAN WmiHeadersUse(PSCSI_WMILIB_CONTEXT Context, PVOID HwDeviceExtension,
                                       PSCSIWMI_REQUEST_CONTEXT Request,
                                       PSCSI_WMI_REQUEST_BLOCK Srb, LPCGUID Guid) {
    BOOLEAN pending =
        ScsiPortWmiDispatchFunction(Context, Srb->WMISubFunction, HwDeviceExtension, Request,
                                    Srb->DataPath, Srb->DataTransferLength, Srb->DataBuffer);
    if (!pending) {
        Srb->SrbStatus = ScsiPortWmiGetReturnStatus(Request);
        Srb->DataTransferLength = ScsiPortWmiGetReturnSize(Request);
    }
    UCHAR data[8] = {};
    ScsiPortWmiFireAdapterEvent(HwDeviceExtension, Guid, 0, sizeof data, data);
    return (BOOLEAN)(pending && WMIREG_FLAG_EVENT_ONLY_GUID == 0x40 &&
                     WMIREG_FLAG_REMOVE_GUID == 0x10000);
}

}  // namespace
