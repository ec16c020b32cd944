// Stand-ins for routines of the NVMe and management code that the SCSI path calls before they
// exist; each traces and does the safe thing.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/mgmt/mgmt_services.h"
#include "crvstor/nvme/nvme_services.h"

// The NVMe layer replaces it: a node's own address only, as no NVMe node exists yet.
PVOID CrvNvmeFindNode(FcNodeObject* Node, USHORT ScsiAddress) {
    if ((Node->flags & FC_NODE_SCSI_ADDRESS_HELD) && Node->scsiAddress == ScsiAddress) {
        return Node;
    }
    return nullptr;
}

// The NVMe layer replaces it: never reached while no node is an NVMe node; refused if it is.
ULONG CrvBridgeBuildNvmeCommand(CrvDeviceExtension* Adapter, IocbContext* Context) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeBuildNvmeCommand: not built...\n");
    if (Context->srb != nullptr) {
        ((PSCSI_REQUEST_BLOCK)Context->srb)->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
    }
    return CRV_START_SCSI_STATUS;
}

// Management replaces it: no OEM QoS table is read yet, so every pair has priority 0.
UCHAR CrvZevGetPriority(CrvDeviceExtension* Adapter, const UCHAR* InitiatorWwpn,
                        const UCHAR* TargetWwpn) {
    UNREFERENCED_PARAMETER(InitiatorWwpn);
    UNREFERENCED_PARAMETER(TargetWwpn);
    CrvDebugTraceAdapter(Adapter, "CrvZevGetPriority: not built: priority 0...\n");
    return 0;
}

// The NVMe layer replaces it: no NVMe node exists yet, so none is reset (the caller completes).
BOOLEAN CrvBridgeResetNvmeNode(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node,
                               UCHAR Flag) {
    UNREFERENCED_PARAMETER(Node);
    UNREFERENCED_PARAMETER(Flag);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeResetNvmeNode: not built...\n");
    if (Srb != nullptr) {
        ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
    }
    return FALSE;
}
