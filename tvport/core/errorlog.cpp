// TvLogError: the driver's one road into the system event log. Reads the request's address
// and the adapter's work-around bit; writes nothing into the adapter record.
#include "tvport/core/errorlog.h"

VOID TvLogError(TvDeviceExtension* Adapter, PVOID Srb, ULONG ErrorCode, ULONG UniqueId) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLogError: [BEG] \n");
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    if (Srb != nullptr) {
        PSTORAGE_REQUEST_BLOCK extended = SrbAsExtended(Srb);
        if (extended == nullptr) {
            PSCSI_REQUEST_BLOCK srb = (PSCSI_REQUEST_BLOCK)Srb;
            path = srb->PathId;
            target = srb->TargetId;
            lun = srb->Lun;
        } else {
            PSTOR_ADDRESS address = SrbGetAddress(extended);
            if (address != nullptr && address->Type == STOR_ADDRESS_TYPE_BTL8) {
                PSTOR_ADDR_BTL8 btl = (PSTOR_ADDR_BTL8)address;
                path = btl->Path;
                target = btl->Target;
                lun = btl->Lun;
            }
        }
    }
    if (Adapter->ExtraFlags & TV_XF_EVTLOG_WORKAROUND) {
        UniqueId = ErrorCode;
        ErrorCode = 0;
    }
    StorPortLogError(Adapter, (PSCSI_REQUEST_BLOCK)Srb, path, target, lun, ErrorCode, UniqueId);
}
