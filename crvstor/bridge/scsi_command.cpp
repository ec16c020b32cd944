// The SCSI path's entries until node lookup and command building exist: no node is found at
// any address (the answer the path gives for an address without a node), and no command is
// built, so the filter, which vets a built command against its node, lets nothing through.
#include "crvstor/bridge/scsi_command.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"

UCHAR CrvBridgeStartScsiCommand(CrvDeviceExtension* Adapter, PVOID Srb) {
    UCHAR path = 0, target = 0, lun = 0;
    CrvSrbGetAddress(Srb, &path, &target, &lun);
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeStartScsiCommand: No node: Path: %d: Target: %d: Lun: %d...\n",
                         (ULONG)path, (ULONG)target, (ULONG)lun);
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
    return CRV_START_SCSI_STATUS;
}

BOOLEAN CrvBridgeFilterFCPCommand(CrvDeviceExtension* Adapter, PVOID Srb) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeFilterFCPCommand: No node to issue to...\n");
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
    return TRUE;
}
