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

BOOLEAN FcPortUnBindFromVport(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery) {
    FcPortTraceNotBuilt(Base->shared.port, "FcPortUnBindFromVport", Discovery->discoveryId);
    return TRUE;
}

ULONG FcPortCreateRegVirtual(PortObject* Port, FcDiscoveryObject* Discovery) {
    FcPortTraceNotBuilt(Port, "FcPortCreateRegVirtual", Discovery->discoveryId);
    return 0;
}

BOOLEAN FcPortActivateDiscovery(PVOID Discovery, ULONG Argument) {
    FcPortTraceNotBuilt(((FcDiscoveryShared*)Discovery)->port, "FcPortActivateDiscovery", Argument);
    return FALSE;
}

BOOLEAN FcPortDeActivateDiscovery(PVOID Discovery, ULONG Argument) {
    FcPortTraceNotBuilt(((FcDiscoveryShared*)Discovery)->port, "FcPortDeActivateDiscovery",
                        Argument);
    return FALSE;
}

// The FLOGI context the UPDATE_VPI carried goes back; nothing else follows until it is built.
void FcPortHandleFabricUpdateVPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleFabricUpdateVPI", Status);
    IocbContext* login = (IocbContext*)DhiCommonGetMbxContext(Request)->owner;
    if (login != nullptr) {
        DhiCommonFreeIocbContext(login->ring, login);
    }
}
