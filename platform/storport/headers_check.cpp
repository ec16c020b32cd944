// Compile-only check: a driver translation unit that includes the Storport headers, alone and
// with the kernel headers, built with the driver options (no host headers, freestanding).
#include <storport.h>
#include <ntddk.h>
#include <srb.h>
#include <scsi.h>
#include <ntddscsi.h>

namespace {

// Uses a few declarations of each kind so that a missing or mistyped one fails the build.
[[maybe_unused]] BOOLEAN StorHeadersUse(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                        PSTOR_DPC Dpc) {
    STOR_LOCK_HANDLE handle;
    StorPortAcquireSpinLock(HwDeviceExtension, StartIoLock, nullptr, &handle);
    StorPortReleaseSpinLock(HwDeviceExtension, &handle);
    PVOID block = nullptr;
    if (StorPortAllocatePool(HwDeviceExtension, 64, 0x74736554, &block) == STOR_STATUS_SUCCESS) {
        StorPortFreePool(HwDeviceExtension, block);
    }
    PCDB cdb = SrbGetCdb(Srb);
    ULONG length = 0;
    STOR_PHYSICAL_ADDRESS pa =
        StorPortGetPhysicalAddress(HwDeviceExtension, Srb, SrbGetDataBuffer(Srb), &length);
    StorPortNotification(RequestTimerCall, HwDeviceExtension, (PHW_TIMER) nullptr, (ULONG)1000);
    PERF_CONFIGURATION_DATA perf = {};
    perf.Version = STOR_PERF_VERSION;
    perf.Size = sizeof(perf);
    StorPortInitializePerfOpts(HwDeviceExtension, TRUE, &perf);
    STOR_ADDR_BTL8 address = {};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    StorPortGetSystemPortNumber(HwDeviceExtension, (PSTOR_ADDRESS)&address);
    ULONG old = 0;
    StorPortAcquireMSISpinLock(HwDeviceExtension, 1, &old);
    StorPortReleaseMSISpinLock(HwDeviceExtension, 1, old);
    return (BOOLEAN)(cdb != nullptr && cdb->CDB10.OperationCode == SCSIOP_READ &&
                     pa.QuadPart != 0 &&
                     StorPortIssueDpc(HwDeviceExtension, Dpc, nullptr, nullptr) &&
                     IOCTL_SCSI_MINIPORT == 0x4D008);
}

}  // namespace
