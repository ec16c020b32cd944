// Node login sequence: the login-sequence entries, PLOGI and the REG_LOGIN completion, which
// the fabric-discovery work builds. Until then each traces that it is not built and reports no
// success. Adapter lock held.
#include "crvstor/fcport/fcport.h"

BOOLEAN FcPortAddLoginSequence(FcDiscoveryObject* Discovery, ULONG Did, BOOLEAN AllowOwn,
                               UCHAR LoginType) {
    UNREFERENCED_PARAMETER(AllowOwn);
    UNREFERENCED_PARAMETER(LoginType);
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortAddLoginSequence", Did);
    return FALSE;
}

void FcPortHandleRegLogin(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleRegLogin", Status);
}

BOOLEAN FcPortIssuePlogi(FcDiscoveryObject* Discovery, ULONG Did, IocbContext* Request) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortIssuePlogi", Did);
    return FALSE;
}

void FcPortConstructPortSymName(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery) {
    FcPortTraceNotBuilt(Base->shared.port, "FcPortConstructPortSymName", Discovery->discoveryId);
}

void FcPortHandleRegLoginPort(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleRegLoginPort", Status);
}
