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

// A context takes a temporary RPI once; DHI-2/3 ports answer 0 and have none.
void FcPortAllocateTempRPI(PortObject* Port, IocbContext* Context) {
    if (Context->tempRpiHeld) {
        return;
    }
    ULONG rpi = Port->ops.AllocateRPI != nullptr ? Port->ops.AllocateRPI(Port) : 0;
    if (rpi != 0) {
        Context->tempRpi = (USHORT)rpi;
        Context->tempRpiHeld = 1;
    }
}

BOOLEAN FcPortIssuePrli(FcDiscoveryObject* Discovery, ULONG NPortId) {
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortIssuePrli", NPortId);
    return FALSE;
}

BOOLEAN FcPortInitiateCT(FcNodeObject* Node, ULONG Step) {
    FcPortTraceNotBuilt(Node->owner->shared.port, "FcPortInitiateCT", Step);
    return FALSE;
}
