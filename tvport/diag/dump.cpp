// Firmware dump. Until the dump entry lands (T2) a request for a dump does nothing.
#include "tvport/diag/dump.h"

VOID TvRCPDebugDump24(TvDeviceExtension* Adapter, USHORT Reason) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Reason);  // placeholder until the dump entry (T2)
}
