// Received-login service parameters and N_Port registration: the READ_SPARM completion, which
// the recovery work builds. Until then it traces that it is not built. Adapter lock held.
#include "crvstor/fcport/fcport.h"

#include "crvstor/bridge/trace.h"

void FcPortHandleReadSparm(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleReadSparm", Status);
}

void FcPortUnregFabricLoginMulti(BaseDiscoveryObject* Base) {
    FcPortTraceNotBuilt(Base->shared.port, "FcPortUnregFabricLoginMulti", Base->fabricRpi);
}

// Leaving the fabric: the binding stays while ADISC recovery holds the first object or a VPI is
// referenced; otherwise nothing is unregistered until the recovery work builds it.
ULONG FcPortUnBindFromFabric(BaseDiscoveryObject* Base) {
    FcDiscoveryObject* first = FcPortFirstDiscovery(Base);
    if ((first != nullptr && first->AdiscRefCount != 0) || Base->VpiRefCount != 0) {
        CrvDebugTraceAdapter(Base->shared.port->upperContext,
                             "FcPortUnBindFromFabric: AdiscRefCount: %d: VpiRefCount: %d: "
                             "binding not terminated...\n",
                             first != nullptr ? (ULONG)first->AdiscRefCount : 0,
                             (ULONG)Base->VpiRefCount);
        return 0;
    }
    FcPortTraceNotBuilt(Base->shared.port, "FcPortUnBindFromFabric", Base->vpi);
    return 1;
}
