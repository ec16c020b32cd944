// The bridge half of crvcna's exported interface: other kernel drivers take and return
// IocbContexts of a port's rings, find the node at a SCSI address, open channels and run their
// own work under the adapter lock, with the port's PortObject as handle.
#include "crvstor/bridge/ext_interface.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/lun_context.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/fcport/fcport.h"

// Stopped, or removed or powered down without entering hibernation.
static BOOLEAN ExtIsUnusable(PortObject* Port) {
    // A null Port ends up as a null adapter, so the exports that start with this test need no null
    // check of their own for Port.
    CrvDeviceExtension* adapter = Port != nullptr ? Port->upperContext : nullptr;
    if (adapter == nullptr) {
        return TRUE;
    }
    return (BOOLEAN)(adapter->switches.stopped ||
                     (adapter->powerRemoved && !adapter->powerHibernating));
}

// Hands back what Routine returns, which CrvBridgeSynchronizeAccess passes on to its client.
static UCHAR ExtRunLocked(CrvDeviceExtension* Adapter, PCRV_SYNCH_ROUTINE Routine, PVOID Context) {
    return CrvSanityRunSynchronized(Adapter, Routine, Context, Adapter->perMessageLock,
                                    CRV_ALL_MESSAGES);
}

// Adapts the allocator to the lock routine's signature. The context itself travels back in the
// request, so the BOOLEAN goes unused.
static BOOLEAN ExtAllocSynch(PVOID LockArgument, PVOID Context) {
    return CrvBridgeAllocIocbContextInSynch((CrvDeviceExtension*)LockArgument,
                                            (CrvAllocContextRequest*)Context);
}

IocbContext* CrvBridgeExtAllocIocbContext(PortObject* Port, ULONG RingOrdinal) {
    if (ExtIsUnusable(Port)) {
        return nullptr;
    }
    // The result starts as null, so an allocation that supplies no context returns null to the
    // client.
    CrvAllocContextRequest request = {nullptr, RingOrdinal};
    ExtRunLocked(Port->upperContext, ExtAllocSynch, &request);
    return request.result;
}

IocbContext* CrvBridgeExtAllocIocbContextInSynch(PortObject* Port, ULONG RingOrdinal) {
    if (ExtIsUnusable(Port)) {
        return nullptr;
    }
    CrvAllocContextRequest request = {nullptr, RingOrdinal};
    CrvBridgeAllocIocbContextInSynch(Port->upperContext, &request);
    return request.result;
}

UCHAR CrvBridgeExtFreeIocbContext(PortObject* Port, IocbContext* Context) {
    if (ExtIsUnusable(Port) || Context == nullptr) {
        return FALSE;
    }
    ExtRunLocked(Port->upperContext, CrvBridgeFreeIocbContext, Context);
    // TRUE says that the context was handed to CrvBridgeFreeIocbContext; that routine's own answer
    // is not passed on.
    return TRUE;
}

void CrvBridgeExtFreeIocbContextInSynch(PortObject* Port, IocbContext* Context) {
    if (ExtIsUnusable(Port) || Context == nullptr) {
        return;
    }
    CrvBridgeFreeIocbContext(Port->upperContext, Context);
}

// The address being looked for, carried through the untyped context of the node enumeration.
struct ExtAddressSearch {
    ULONG path;
    ULONG target;
};

// scsiAddress holds the path in its low byte and the target above it: 0x0201 is path 1, target 2.
// A node without the held flag is passed over whatever its address field contains.
static BOOLEAN ExtTargetAt(FcNodeObject* Node, PVOID Context) {
    ExtAddressSearch* s = (ExtAddressSearch*)Context;
    return (Node->TypeMask & FC_TYPE_FCP_TARGET) && (Node->flags & FC_NODE_SCSI_ADDRESS_HELD) &&
           (Node->scsiAddress & 0xFF) == s->path && (Node->scsiAddress >> 8) == s->target;
}

FcNodeObject* CrvBridgeExtGetNodeByPathAndTarget(PortObject* Port, ULONG Path, ULONG Target) {
    // The highest address let through is path 7, target 127, which is 7 * 128 + 127 = 1023, the
    // last of 1024.
    if (Port == nullptr || Path >= CRV_SCSI_PATHS || Target >= CRV_SCSI_TARGETS ||
        Path * CRV_SCSI_TARGETS + Target >= CRV_SCSI_PATHS * CRV_SCSI_TARGETS) {
        return nullptr;
    }
    BaseDiscoveryObject* base = FcPortGetBaseDiscovery(Port);
    if (base == nullptr) {
        return nullptr;
    }
    ExtAddressSearch search = {Path, Target};
    // Discovery objects are searched in chain order and the first match ends the search.
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(base); d != nullptr; d = d->shared.next) {
        FcNodeObject* node = FcPortCoreEnumerateNode(d, ExtTargetAt, &search);
        if (node != nullptr) {
            return node;
        }
    }
    return nullptr;
}

static BOOLEAN ExtOpenChannelInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvExtChannel* channel = (CrvExtChannel*)Context;
    UCHAR slot = channel->provider->open(channel->provider, channel, 0, 1);
    // Stored while the adapter lock is still held. The export reads the slot from here, so it does
    // not depend on the lock routine's return value.
    channel->slotIndex = slot;
    return slot;
}

UCHAR CrvBridgeExtOpenChannel(PortObject* Port, CrvExtChannel* Channel) {
    if (ExtIsUnusable(Port) || Channel == nullptr || Channel->provider == nullptr ||
        Channel->provider->open == nullptr) {
        // A refusal leaves slotIndex as the client set it.
        return 0;
    }
    ExtRunLocked(Port->upperContext, ExtOpenChannelInSynch, Channel);
    return (UCHAR)Channel->slotIndex;
}

// Lives on the stack of CrvBridgeSynchronizeAccess, which is enough because the callback has
// finished before that function returns.
struct ExtSynchCall {
    CRV_EXT_SYNCH_ROUTINE* callback;
    PVOID context;
};

// Turns the untyped lock argument into the adapter pointer the client's callback expects, so the
// callback is called through its true type.
static BOOLEAN ExtSynchTrampoline(PVOID LockArgument, PVOID Context) {
    ExtSynchCall* call = (ExtSynchCall*)Context;
    return call->callback((CrvDeviceExtension*)LockArgument, call->context);
}

UCHAR CrvBridgeSynchronizeAccess(PortObject* Port, PVOID Context, CRV_EXT_SYNCH_ROUTINE* Callback) {
    if (ExtIsUnusable(Port) || Callback == nullptr) {
        return FALSE;
    }
    ExtSynchCall call = {Callback, Context};
    // The callback's own result is returned, so a callback that answers 0 looks the same to the
    // client as a refusal.
    return ExtRunLocked(Port->upperContext, ExtSynchTrampoline, &call);
}
