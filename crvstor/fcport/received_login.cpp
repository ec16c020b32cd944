// Received-login service parameters and N_Port registration: the READ_SPARM completion, which
// the recovery work builds. Until then it traces that it is not built. Adapter lock held.
#include "crvstor/fcport/fcport.h"

void FcPortHandleReadSparm(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleReadSparm", Status);
}

void FcPortUnregFabricLoginMulti(BaseDiscoveryObject* Base) {
    FcPortTraceNotBuilt(Base->shared.port, "FcPortUnregFabricLoginMulti", Base->fabricRpi);
}
