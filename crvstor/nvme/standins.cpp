// NVMe routines the SCSI path calls before the NVMe layer builds them; each traces that it is
// not built and does the safe thing. The NVMe work deletes each one as it builds it. Declared
// in nvme/nvme_services.h.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/nvme/nvme_services.h"

// No NVMe node exists yet, so none is reset (the caller completes).
BOOLEAN CrvBridgeResetNvmeNode(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node,
                               UCHAR Flag) {
    UNREFERENCED_PARAMETER(Node);
    UNREFERENCED_PARAMETER(Flag);
    CrvTraceNotBuilt(Adapter, "CrvBridgeResetNvmeNode");
    if (Srb != nullptr) {
        ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
    }
    return FALSE;
}
