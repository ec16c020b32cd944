// Leaving the fabric: the DHI-2/3 fabric UNREG_LOGIN and, on DHI-4, the release of the base's
// VPI, VFI and FCFI in that order with the binding completions that walk the chain. Node logins
// are unbound by the close paths, not here. Adapter lock held; the completions run in the
// mailbox completion path with it held.
#include "crvstor/fcport/fcport.h"

#include <fcbytes.h>

#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

#define FC_INDEX_NONE 0xFFFF
#define FC_MBS_NOT_REGISTERED 0x20  // UNREG_VPI of a VPI the adapter no longer holds: released
#define FC_BIND_INDEX_OFFSET 8      // the index of UNREG_VPI, UNREG_VFI and UNREG_FCFI

constexpr FcEventReport FC_EVENT_UNREG_BASE_VPI_FAILED = {FC_REPORT_ERROR, 61};
constexpr FcEventReport FC_EVENT_UNREG_BASE_VPI_FAILED_AGAIN = {FC_REPORT_RESOURCE, 199};

static BOOLEAN FcIsDhi4Port(PortObject* Port) {
    return DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4;
}

// The index an UNREG_VPI, UNREG_VFI or UNREG_FCFI named: what its completion gives back, even
// when the object has taken a new one since.
static USHORT FcUnRegIndex(MbxRequest* Request) {
    return FcReadLe16(Request->image.bytes, FC_BIND_INDEX_OFFSET);
}

// UNREG_LOGIN of the fabric's RPI (DHI-2/3), owned by the base: image bytes 4-5 the RPI, the
// flags and the VPI zero.
static BOOLEAN FcIssueFabricUnRegLogin(BaseDiscoveryObject* Base, ULONG Type, PCSTR IssuingTrace,
                                       PCSTR NoContextTrace) {
    PortObject* port = Base->shared.port;
    MbxContext* c = FcPortTakeMbxContext(port, &Base->shared, Type, Base);
    if (c == nullptr) {
        CrvDebugTraceAdapter(port->upperContext, NoContextTrace);
        return FALSE;
    }
    c->argument = FC_DID_FABRIC;
    c->request.image.header.command = FC_MBX_CMD_UNREG_LOGIN;
    FcWriteLe16(c->request.image.bytes, 4, Base->fabricRpi);
    CrvDebugTraceAdapter(port->upperContext, IssuingTrace);
    USHORT result = FcPortIssueMbxCommand(&c->request, Base->shared.baseObject);
    if (result == MBX_BUSY || result == MBX_TIMEOUT) {
        DhiCommonFreeMbxContext(port, c);
        return FALSE;
    }
    return TRUE;
}

// The last step of the DHI-4 chain once VPI and VFI are released.
static void FcUnBindFcfi(BaseDiscoveryObject* Base, PCSTR IssueTrace, PCSTR InsufficientTrace) {
    PortObject* port = Base->shared.port;
    if (!port->fcoe) {
        FcPortFCUnRegFCFI(port, Base);
        return;
    }
    if (Dhi4AbIsFCFIMode(port) && Base->fcfiValid) {
        if (IssueTrace != nullptr) {
            CrvDebugTraceAdapter(port->upperContext, IssueTrace, (ULONG)Base->fcfi);
        }
        FcPortBindIssueUnRegFCFI(Base, FcPortHandleUnRegFCFI);
    } else if (InsufficientTrace != nullptr) {
        CrvDebugTraceAdapter(port->upperContext, InsufficientTrace);
    }
}

// Non-zero when the unbinding is done or under way; 0 while ADISC recovery holds the first
// object or virtual ports hold VPI references (the binding stays).
ULONG FcPortUnBindFromFabric(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BOOLEAN deferredFreed = FALSE;
    if (Base->deferredFlogi != nullptr) {
        IocbContext* deferred = Base->deferredFlogi;
        Base->deferredFlogi = nullptr;
        DhiCommonFreeIocbContext(deferred->ring, deferred);
        deferredFreed = TRUE;
    }
    FcDiscoveryObject* first = FcPortFirstDiscovery(Base);
    if (FcIsDhi4Port(port)) {
        if (first != nullptr && Base->shared.loop && !Base->shared.fabricLoggedIn) {
            FcPortDeRefDiscovery(first, FC_DEREF_LOOP_CLOSE);
        }
        if ((first != nullptr && first->AdiscRefCount != 0) || Base->VpiRefCount != 0) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortUnBindFromFabric: AdiscRefCount: %d: VpiRefCount: %d: binding not terminated...\n",
                first != nullptr ? (ULONG)first->AdiscRefCount : 0, (ULONG)Base->VpiRefCount);
            return 0;
        }
        CrvDebugTraceAdapter(adapter,
                             "FcPortUnBindFromFabric: Enter: FCFI: %X: VFI: %X: VPI: %X...\n",
                             (ULONG)Base->fcfi, (ULONG)Base->vfi, (ULONG)Base->vpi);
        if (Base->vpi != FC_INDEX_NONE) {
            FcPortBindIssueUnRegVPI(Base, nullptr, FcPortHandleUnBindBaseVPI);
        } else if (Base->vfi != FC_INDEX_NONE) {
            FcPortBindIssueUnRegVFI(Base, FcPortHandleUnRegVFI);
        } else {
            FcUnBindFcfi(
                Base, "FcPortUnBindFromFabric: Issue UNREG_FCFI: FCFI: %X...\n",
                "FcPortUnBindFromFabric: Insufficient discovery context: no further action taken...\n");
        }
        Base->shared.fabricLoggedIn = 0;
        return 1;
    }
    if (Base->shared.fabricLoggedIn) {
        CrvDebugTraceAdapter(adapter, "FcPortUnBindFromFabric: De-registering base discovery...\n");
        Base->shared.fabricLoggedIn = 0;
        Base->shared.publicLoop = 0;
        Base->bound = 0;
        if (!deferredFreed) {
            FcIssueFabricUnRegLogin(Base, FC_MBX_UNREG_FABRIC_LOGIN,
                                    "FcPortUnBindFromFabric: Issuing UNREG_ONE for Fabric...\n",
                                    "FcPortUnBindFromFabric: Unable to allocate MbxContext...\n");
        }
        return 1;
    }
    if (first != nullptr && (Base->shared.loop || Base->shared.nPortToNPort)) {
        FcPortDeRefDiscovery(first, FC_DEREF_LOOP_CLOSE);
    }
    return 1;
}

// The fabric went away under a DHI-2/3 port: closes the base and unregisters the fabric login;
// the completion logs in to the fabric again. TRUE when the UNREG_LOGIN went out.
BOOLEAN FcPortUnregFabricLoginMulti(BaseDiscoveryObject* Base) {
    Base->shared.fabricLoggedIn = 0;
    Base->shared.publicLoop = 0;
    CrvDebugTraceAdapter(Base->shared.port->upperContext,
                         "FcPortUnregFabricLogin: Request to un-reg login to fabric...\n");
    Base->shared.ops.close(Base, FC_CLOSE_LINK_DOWN);
    return FcIssueFabricUnRegLogin(Base, FC_MBX_UNREG_FABRIC_LOGIN_MULTI,
                                   "FcPortUnregFabricLoginMulti: Issuing UNREG_DO_FLOGI_MULTI...\n",
                                   "FcPortUnregFabricLoginMulti: Unable to allocate context...\n");
}

// UNREG_RPI of every RPI of a VPI completed: the VPI itself goes next (a virtual port's, or the
// base's again after its first UNREG_VPI failed).
void FcPortHandleUnBindAllNports(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    MbxContext* m = DhiCommonGetMbxContext(Request);
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    FcDiscoveryShared* owner = (FcDiscoveryShared*)m->owner;
    if (owner != nullptr && !owner->baseMarker) {
        FcDiscoveryObject* d = (FcDiscoveryObject*)owner;
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleUnBindAllNports: MbStatus: %X: Releasing VPI: %X...\n",
                             (ULONG)Status, (ULONG)d->vpi);
        d->shared.discoveryDead = 1;
        FcPortBindIssueUnRegVPI(d->base, d, FcPortHandleUnRegVPI);
        return;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleUnBindAllNports: MbStatus: %X: Releasing Base VPI: %X...\n",
                         (ULONG)Status, (ULONG)base->vpi);
    base->shared.discoveryDead = 1;
    FcPortBindIssueUnRegVPI(base, nullptr, FcPortHandleUnBindBaseVPI);
}

// UNREG_VPI of the base's VPI completed. Status 0x20 (not registered) counts as released. A
// first failure unregisters every RPI and tries again (DiscoveryDead marks the second try); a
// second is reported and the chain goes on to UNREG_VFI.
void FcPortHandleUnBindBaseVPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    PortObject* port = Base->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    USHORT vpi = FcUnRegIndex(Request);
    CrvDebugTraceAdapter(adapter, "FcPortHandleUnBindBaseVPI: MbStatus: %X: Releasing VPI: %X...\n",
                         (ULONG)Status, (ULONG)vpi);
    if (Status != 0 && Status != FC_MBS_NOT_REGISTERED) {
        if (!base->shared.discoveryDead) {
            FcPortReportEvent(&base->shared, FC_EVENT_UNREG_BASE_VPI_FAILED, 0);
            if (FcPortBindIssueUnRegRPIAll(base, nullptr, FcPortHandleUnBindAllNports)) {
                return;
            }
        } else {
            FcPortReportEvent(&base->shared, FC_EVENT_UNREG_BASE_VPI_FAILED_AGAIN, 0);
        }
    }
    // Cleared after a second failure too: the VPI is given up, and a base left dead would
    // never send FLOGI again.
    base->shared.discoveryDead = 0;
    port->ops.FreeVPI(port, vpi);
    base->bound = 0;
    base->fabricInitialized = 0;
    base->shared.fabricLoggedIn = 0;
    base->shared.publicLoop = 0;
    if (base->vpi == vpi) {
        base->vpi = FC_INDEX_NONE;
    }
    if (base->vfi != FC_INDEX_NONE) {
        FcPortBindIssueUnRegVFI(base, FcPortHandleUnRegVFI);
    } else {
        FcUnBindFcfi(base, nullptr, nullptr);
    }
}

// UNREG_VFI completed: the VFI goes back to the port, then the FCFI (FC: at once; FCoE in FCFI
// mode: UNREG_FCFI) unless a fabric-login reset asks for discovery to start again.
void FcPortHandleUnRegVFI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    PortObject* port = Base->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    USHORT vfi = FcUnRegIndex(Request);
    CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegVFI: mbStatus: %X: Releasing VFI: %X...\n",
                         (ULONG)Status, (ULONG)vfi);
    port->ops.FreeVFI(port, vfi);
    if (base->vfi == vfi) {
        base->vfi = FC_INDEX_NONE;
    }
    if (!port->fcoe) {
        FcPortFCUnRegFCFI(port, base);
        return;
    }
    if (base->FabricLoginReset) {
        base->FabricLoginReset = 0;
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleUnRegVFI: Reinitializing discovery for object: %X...\n",
                             (ULONG)(ULONG_PTR)base);
        FcPortReInitializeDiscovery(base, nullptr);
        return;
    }
    if (Dhi4AbIsFCFIMode(port)) {
        FcPortBindIssueUnRegFCFI(base, FcPortHandleUnRegFCFI);
    }
}
