// Discovery object lifecycle: the state-change events every layer raises, and the open,
// close, reset and activation operations the core installs, which the fabric-discovery work
// builds. Until then each of those traces that it is not built and reports no success.
// Adapter lock held.
#include "crvstor/fcport/fcport.h"

// Calls every active slot whose type mask shares a bit with Mask, in slot order.
void FcPortIndicateStateChange(FcDiscoveryObject* Discovery, FcNodeObject* Node, UCHAR Code,
                               USHORT Argument, UCHAR Mask) {
    for (ULONG i = 0; i < FC_STATE_HANDLER_SLOTS; i++) {
        FcStateHandlerSlot* slot = &Discovery->stateHandlers[i];
        if (slot->active && (slot->typeMask & Mask) && slot->callback != nullptr) {
            slot->callback(Discovery, Node, slot->context, Code, Argument);
        }
    }
}

static PortObject* FcPortOfShared(PVOID Discovery) {
    return ((FcDiscoveryShared*)Discovery)->port;
}

BOOLEAN FcPortCloseDiscoveryMulti(PVOID Discovery, ULONG Reason) {
    FcPortTraceNotBuilt(FcPortOfShared(Discovery), "FcPortCloseDiscoveryMulti", Reason);
    return FALSE;
}

BOOLEAN FcPortResetDiscoveryMulti(PVOID Discovery, ULONG Reason) {
    FcPortTraceNotBuilt(FcPortOfShared(Discovery), "FcPortResetDiscoveryMulti", Reason);
    return FALSE;
}

BOOLEAN FcPortActivateDiscovery(PVOID Discovery, ULONG Argument) {
    FcPortTraceNotBuilt(FcPortOfShared(Discovery), "FcPortActivateDiscovery", Argument);
    return FALSE;
}

BOOLEAN FcPortDeActivateDiscovery(PVOID Discovery, ULONG Argument) {
    FcPortTraceNotBuilt(FcPortOfShared(Discovery), "FcPortDeActivateDiscovery", Argument);
    return FALSE;
}

BOOLEAN FcPortDisableDiscoveryMulti(PVOID Discovery, ULONG Argument) {
    FcPortTraceNotBuilt(FcPortOfShared(Discovery), "FcPortDisableDiscoveryMulti", Argument);
    return FALSE;
}

BOOLEAN FcPortForceCloseDiscovery(PVOID TraceTarget, BaseDiscoveryObject* Base) {
    FcPortTraceNotBuilt(Base->shared.port, "FcPortForceCloseDiscovery",
                        (ULONG)(ULONG_PTR)TraceTarget);
    return FALSE;
}

BOOLEAN FcPortOpenDiscovery(BaseObject* Base, FcDiscoveryObject* Discovery) {
    FcPortTraceNotBuilt(Base->f.port, "FcPortOpenDiscovery", (ULONG)(ULONG_PTR)Discovery);
    return FALSE;
}

void FcPortStartDiscovery(FcDiscoveryObject* Discovery) {
    if (Discovery != nullptr) {
        FcPortTraceNotBuilt(Discovery->shared.port, "FcPortStartDiscovery", Discovery->discoveryId);
    }
}
