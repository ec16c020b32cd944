// The bridge's LUN links of a node (Bind mode 3): not built yet; unlinking traces and changes
// nothing. Adapter lock held.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"

void CrvBridgeUnLinkFcNodeObject(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeUnLinkFcNodeObject: not built: DID: %X...\n",
                         Node->did);
}

void CrvBridgeUnLinkPrevFcNodeObject(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeUnLinkPrevFcNodeObject: not built: DID: %X...\n",
                         Node->did);
}
