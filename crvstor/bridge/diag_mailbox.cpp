// The DHI-4 management mailbox of the diagnostic pass-through. Until the DHI-4 mailbox exists
// no mailbox context can be taken on a DHI-4 port, so every request ends as that failure does.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/hostif/mailbox.h"

ULONG CrvBridgeIssueDhi4Mailbox(PULONG Image, PVOID Reserved, CrvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Image);
    UNREFERENCED_PARAMETER(Reserved);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeIssueDhi4Mailbox: Unable to allocate MbxContext...\n");
    return MBX_FAILED;
}
