// NPIV virtual-port discovery: the REG_VPI and UNREG_VPI completions, which the NPIV work
// builds. Until then each traces that it is not built. Adapter lock held.
#include "crvstor/fcport/fcport.h"

void FcPortHandleRegVPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleRegVPI", Status);
}

void FcPortHandleUnRegVPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleUnRegVPI", Status);
}
