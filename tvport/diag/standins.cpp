// Stand-ins for the diagnostics the retry timer already calls: D-Port results and the MCTP dump.
// None is reached while the flags that start its work stay clear; each traces "Name: not built" and
// changes nothing. The diagnostics work deletes them.
#include "tvport/diag/dump.h"

VOID TvDPortDiagCompletion(TvDeviceExtension* Adapter) {
    TvNotBuilt(Adapter, "TvDPortDiagCompletion");
}

BOOLEAN TvRCPDebugDumpMCTP(TvDeviceExtension* Adapter) {
    TvNotBuilt(Adapter, "TvRCPDebugDumpMCTP");
    return FALSE;
}
