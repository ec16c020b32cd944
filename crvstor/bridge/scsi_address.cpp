// SCSI address binding of the bridge: the SCSI table is not built yet, so no address is ever
// taken and releasing one frees nothing (traced). Adapter lock held.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"

BOOLEAN CrvBindDeleteScsiAddress(CrvDeviceExtension* Adapter, USHORT Address) {
    CrvDebugTraceAdapter(Adapter, "CrvBindDeleteScsiAddress: not built: Address: %X...\n",
                         (ULONG)Address);
    return FALSE;
}
