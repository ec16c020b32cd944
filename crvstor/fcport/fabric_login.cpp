// Fabric and N_Port login: the READ_SPARM completions that start FLOGI or the N_Port-to-N_Port
// login, the start of base discovery once bound, and the registration and unregistration of an
// N_Port login with the adapter (REG_RPI or REG_LOGIN, UNREG_RPI or UNREG_LOGIN). Adapter lock
// held.
#include "crvstor/fcport/fcport.h"

#include "crvstor/bridge/trace.h"

static void FcRestoreActivationAndStart(BaseDiscoveryObject* Base) {
    Base->shared.phaseFlags |= 1;
    Base->shared.ops.timer = FcPortTimer;
    Base->DiscoveryCount = 0;
    Base->NextDiscId = 0;
    Base->baseDiscoveryStarted = 1;
    Base->disabled = 0;
    FcPortRestoreActivationVirtIds(Base);
    Base->activatedMap[0] |= 1;
}

void FcPortInitiateBaseDiscovery(BaseDiscoveryObject* Base) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    CrvDebugTraceAdapter(adapter,
                         "FcPortInitiateBaseDiscovery: Initiating base discovery: Object: %X...\n",
                         (ULONG)(ULONG_PTR)Base);
    FcRestoreActivationAndStart(Base);
    if (Base->authenticate != nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortInitiateBaseDiscovery: Initiating fabric authentication...\n");
        if (Base->authenticate(Base, nullptr, nullptr)) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortInitiateBaseDiscovery: Fabric authentication pending...\n");
            Base->authenticationPending = 1;
            Base->shared.phaseFlags = 0;
            return;
        }
        CrvDebugTraceAdapter(adapter,
                             "FcPortInitiateBaseDiscovery: Base authentication failed to pend: "
                             "status: %X...\n",
                             Base->authenticationCode);
        if (Base->authenticationCode != FC_AUTH_CODE_PROCEED) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortInitiateBaseDiscovery: Unable to continue discovery due "
                                 "to lack of authentication...\n");
            Base->shared.phaseFlags = 0;
            if (Base->disable != nullptr) {
                Base->disable(Base, 0);
            }
        }
    }
    FcPortTerminatePollSequenceMulti(Base);
}

// ---- N_Port registration ----

BOOLEAN FcPortBindToNport(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                          IocbContext* Login, ULONG NPortId, ULONG64 Physical) {
    PortObject* port = Base->shared.port;
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindToNport: Enter: NportId: %X...\n", NPortId);
    if ((NPortId & FC_WELL_KNOWN_MASK) != FC_WELL_KNOWN_MASK) {
        Discovery->shared.registeredNPortCount++;
    }
    if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
        return FcPortBindIssueRegRPI(Base, Discovery, Login, NPortId, Physical,
                                     FcPortHandleRegLoginPort);
    }
    return FcPortBindIssueRegLogin(Base, Login, NPortId, Discovery->discoveryId, Physical,
                                   FcPortHandleRegLoginPort);
}

BOOLEAN FcPortUnBindFromNport(FcNodeObject* Node, ULONG Mode, ULONG Reason, PVOID Owner,
                              BOOLEAN RequireLogin) {
    FcDiscoveryObject* d = Node->owner;
    PortObject* port = d->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BOOLEAN releaseOnly = Mode == FC_UNBIND_RELEASE_ONLY;
    BOOLEAN dhi4 = DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4;
    CrvDebugTraceAdapter(adapter, "FcPortUnBindFromNport: Enter: NportId: %X: RPI: %X...\n",
                         Node->did, (ULONG)Node->rpi);
    if (!Node->PortLogin && !releaseOnly && RequireLogin) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortUnBindFromNport: FcNodeObject: %X: DID:%X: not in PortLogin "
                             "state...\n",
                             (ULONG)(ULONG_PTR)Node, Node->did);
        return FALSE;
    }
    if (!releaseOnly && (Node->did & FC_WELL_KNOWN_MASK) != FC_WELL_KNOWN_MASK) {
        FcPortDecrementCount(port, &d->shared.registeredNPortCount, "registeredNPortCount");
    }
    if (dhi4 && releaseOnly) {
        CrvDebugTraceAdapter(adapter, "FcPortUnBindFromNport: RPI: %X: released...\n",
                             (ULONG)Node->rpi);
        if (Node->rpi != 0) {
            port->ops.FreeRPI(port, Node->rpi);
        }
        return TRUE;
    }
    BOOLEAN issued;
    if (dhi4) {
        if (Node->rpi == 0) {
            // Never registered: nothing for the adapter to forget.
            CrvDebugTraceAdapter(adapter,
                                 "FcPortUnBindFromNport: DID: %X: holds no RPI: released "
                                 "locally...\n",
                                 Node->did);
            issued = TRUE;
        } else {
            issued = FcPortBindIssueUnRegRPI(d, Node, Reason, Owner, FcPortHandleUnRegLogin);
            if (issued && Mode != FC_UNBIND_KEEP_RPI) {
                port->ops.FreeRPI(port, Node->rpi);
            }
        }
    } else {
        issued = FcPortBindIssueUnRegLogin(d, Node, Mode, Reason, Owner, FcPortHandleUnRegLogin);
    }
    if (issued && Reason == FC_UNBIND_REASON_LOGOUT) {
        Node->PortLogin = 0;
    }
    return issued;
}

void FcPortHandleReadSparmPort(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleReadSparmPort", Status);
}

void FcPortHandleReadSparmFabric(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleReadSparmFabric", Status);
}

void FcPortHandleRegLoginFabricMulti(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleRegLoginFabricMulti", Status);
}

// DHI-4 only: the context of a request image (word 6 bits 16-31) and its type (word 7 bits
// 22-23: 1 VPI, 2 VFI, 3 FCFI) by operation type.
void FcPortSetControlFields(PortObject* Port, BaseDiscoveryObject* Base,
                            FcDiscoveryObject* Discovery, DhiIocb* Image, ULONG OpType) {
    if (DhiCommonGetDhiLevel(Port) < DHI_LEVEL_4) {
        return;
    }
    USHORT context = 0;
    UCHAR type = 0;
    switch (OpType) {
        case FC_OPTYPE_BASE:
            if (Base->fcfiValid && !Base->fabricInitialized) {
                context = Base->fcfi;
                type = 3;
            } else if (Base->fabricInitialized) {
                context = Base->vpi;
                type = 1;
            } else {
                CrvDebugTraceAdapter(Port->upperContext,
                                     "FcPortSetControlFields: Invalid state for OPTYPE_BASE...\n");
            }
            break;
        case FC_OPTYPE_VFI:
            context = Discovery->vfi;
            type = 2;
            break;
        case FC_OPTYPE_VPI:
            context = Discovery->vpi;
            type = 1;
            break;
        default:
            break;
    }
    Image->ulpContext = context;
    Image->classFlags = (UCHAR)((Image->classFlags & 0x3F) | (type << 6));
}
