// Fabric and N_Port login: the READ_SPARM completions that start FLOGI or the N_Port-to-N_Port
// login, which the fabric-discovery work builds. Until then each traces that it is not built
// and starts nothing. Adapter lock held.
#include "crvstor/fcport/fcport.h"

void FcPortHandleReadSparmPort(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleReadSparmPort", Status);
}

void FcPortHandleReadSparmFabric(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleReadSparmFabric", Status);
}
