// Find-adapter. The host-interface level comes from the scratch-pad register in configuration
// space and the personality (FC or FCoE, and the service name) from the PCI identity. The rest
// of adapter start-up is not built yet: every adapter is reported as not found and nothing of
// the device extension or the configuration is touched, so Storport starts no adapter and calls
// none of the other callbacks. PASSIVE.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/find_adapter.h"
#include "crvstor/bridge/stor_callbacks.h"
#include "crvstor/bridge/trace.h"

namespace {

#define FND_SCRATCH_PAD_OFFSET 0x58
#define FND_SCRATCH_VALID_MASK 0xE0000000U
#define FND_SCRATCH_VALID 0xC0000000U  // 110b in bits 31-29
#define FND_SCRATCH_IF_TYPE_SHIFT 12
#define FND_SCRATCH_CHIP_TYPE_SHIFT 8
#define FND_SCRATCH_LEVEL_SHIFT 4
#define FND_SCRATCH_FIELD_MASK 0xF
#define FND_SCRATCH_FLAG 0x1

#define FND_LEVEL_DHI23 3
#define FND_LEVEL_DHI4 4

#define FND_VENDOR_VARNEL 0x10DF
#define FND_DEVICE_VARNEL_PROTO 0xE2FF
#define FND_VENDOR_XA 0x19A2
#define FND_DEVICE_XA_PROTO 0x0704
#define FND_DEVICE_XB_PROTO 0x0714

#define FND_DEVICE_FCOE 0xFE05
#define FND_DEVICE_FCOE_BY_SUBSYSTEM 0xFE12
#define FND_SUBVENDOR_FCOE 0x1137
#define FND_SUBSYSTEM_FCOE 0x004B

ULONG FndConfigDword(CrvDeviceExtension* Adapter, ULONG Offset) {
    ULONG value;
    RtlCopyMemory(&value, Adapter->pciConfig + Offset, sizeof(value));
    return value;
}

void FndSetServiceName(CrvDeviceExtension* Adapter, PCSTR Name) {
    ULONG n = 0;
    for (; Name[n] != '\0' && n + 1 < CRV_SERVICE_NAME_LENGTH; n++) {
        Adapter->serviceName[n] = Name[n];
    }
    Adapter->serviceName[n] = '\0';
    Adapter->serviceNameLength = n + 1;
}

}  // namespace

void CrvStorSetPersonality(CrvDeviceExtension* Adapter) {
    BOOLEAN fcoe = (BOOLEAN)(Adapter->pciDeviceId == FND_DEVICE_FCOE ||
                             (Adapter->pciDeviceId == FND_DEVICE_FCOE_BY_SUBSYSTEM &&
                              Adapter->pciSubVendorId == FND_SUBVENDOR_FCOE &&
                              Adapter->pciSubSystemId == FND_SUBSYSTEM_FCOE));
    Adapter->fcoePersonality = fcoe ? 1 : 0;
    FndSetServiceName(Adapter, fcoe ? "crvcna" : "crvfc");
}

BOOLEAN CrvStorIsDHI4Port(CrvDeviceExtension* Adapter) {
    ULONG scratch = FndConfigDword(Adapter, FND_SCRATCH_PAD_OFFSET);
    ULONG vendor = Adapter->pciVendorId, device = Adapter->pciDeviceId;
    ULONG subVendor = Adapter->pciSubVendorId, subSystem = Adapter->pciSubSystemId;
    CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  Checking for DHI4 Port: scratchPadInfo: %X...\n", scratch);
    if ((scratch & FND_SCRATCH_VALID_MASK) != FND_SCRATCH_VALID) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  Invalid scratchpad signature for DHI level checking: assuming kestane DHI...\n");
        return FALSE;
    }
    Adapter->DHILevel = (UCHAR)((scratch >> FND_SCRATCH_LEVEL_SHIFT) & FND_SCRATCH_FIELD_MASK);
    Adapter->chipType = (UCHAR)((scratch >> FND_SCRATCH_CHIP_TYPE_SHIFT) & FND_SCRATCH_FIELD_MASK);
    Adapter->IFType = (UCHAR)((scratch >> FND_SCRATCH_IF_TYPE_SHIFT) & FND_SCRATCH_FIELD_MASK);
    Adapter->scratchPadFlag = (UCHAR)(scratch & FND_SCRATCH_FLAG);
    CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  Valid scratchPadSignature: %X: DHILevel: %X: chipType: %X: IFType: %X...\n", scratch, (ULONG)Adapter->DHILevel, (ULONG)Adapter->chipType, (ULONG)Adapter->IFType);
    if (Adapter->DHILevel == FND_LEVEL_DHI23) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  Found DHI3 Port: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n", vendor, device, subVendor, subSystem);
        return FALSE;
    }
    if (Adapter->DHILevel == FND_LEVEL_DHI4) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  Found DHI4 Port: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n", vendor, device, subVendor, subSystem);
        return TRUE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  Strange scratchpad value: valid non-kestane signature with invalid DHI level...\n");
    if (vendor == FND_VENDOR_VARNEL && device == FND_DEVICE_VARNEL_PROTO) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  Recognized PCI Id with invalid DHI level on proto-VARNEL port...\n");
        CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  Found Varnel DHI4 Port by ID: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n", vendor, device, subVendor, subSystem);
    } else if (vendor == FND_VENDOR_XA &&
               (device == FND_DEVICE_XA_PROTO || device == FND_DEVICE_XB_PROTO)) {
        CrvDebugTraceAdapter(Adapter, device == FND_DEVICE_XA_PROTO ? "CrvStorIsDHI4Port:  Recognized PCI Id with invalid DHI level on proto-XA port...\n" : "CrvStorIsDHI4Port:  Recognized PCI Id with invalid DHI level on proto-XB port...\n");
        CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  Found DHI4 Port by ID: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n", vendor, device, subVendor, subSystem);
    } else {
        CrvDebugTraceAdapter(Adapter, "CrvStorIsDHI4Port:  DHI level invalid with: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X: assume DHI4...\n", vendor, device, subVendor, subSystem);
    }
    return TRUE;
}

ULONG CrvStorFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                         PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                         PBOOLEAN Again) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(HwContext);
    UNREFERENCED_PARAMETER(BusInformation);
    UNREFERENCED_PARAMETER(ArgumentString);
    UNREFERENCED_PARAMETER(ConfigInfo);
    UNREFERENCED_PARAMETER(Again);
    return SP_RETURN_NOT_FOUND;
}
