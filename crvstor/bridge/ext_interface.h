// The bridge's exported interface for other kernel drivers (ext_interface.cpp): IocbContexts of
// a port's rings, the node at a SCSI address, channels and work under the adapter lock. The
// handle is the port's PortObject. Each export but the node lookup refuses silently (null, 0 or
// FALSE, nothing changed) while the adapter is stopped, or removed or powered down and not
// entering hibernation.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include "crvstor/hostif/port_object.h"

struct FcNodeObject;
struct CrvExtChannel;

// The client's channel provider: its open routine gets (provider, channel, 0, 1) and answers
// the channel's slot index.
typedef UCHAR CRV_EXT_OPEN_CHANNEL(PVOID Provider, CrvExtChannel* Channel, ULONG Reserved,
                                   ULONG Count);
struct CrvExtChannelProvider {
    CRV_EXT_OPEN_CHANNEL* open;
};
struct CrvExtChannel {
    CrvExtChannelProvider* provider;
    ULONG slotIndex;  // written by CrvBridgeExtOpenChannel
};

// Run under the adapter lock by CrvBridgeSynchronizeAccess.
typedef UCHAR CRV_EXT_SYNCH_ROUTINE(CrvDeviceExtension* Adapter, PVOID Context);

// Up to DISPATCH; the forms without InSynch take the adapter lock themselves, the InSynch forms
// are for a caller that holds it (inside CrvBridgeSynchronizeAccess's callback).
CRV_EXPORT IocbContext* CrvBridgeExtAllocIocbContext(PortObject* Port, ULONG RingOrdinal);
CRV_EXPORT IocbContext* CrvBridgeExtAllocIocbContextInSynch(PortObject* Port, ULONG RingOrdinal);
CRV_EXPORT UCHAR CrvBridgeExtFreeIocbContext(PortObject* Port, IocbContext* Context);
CRV_EXPORT void CrvBridgeExtFreeIocbContextInSynch(PortObject* Port, IocbContext* Context);
// No lock taken, never refused: the first FCP target of the chained objects at (Path, Target);
// null for Path >= 8, Target >= 128 or without discovery.
CRV_EXPORT FcNodeObject* CrvBridgeExtGetNodeByPathAndTarget(PortObject* Port, ULONG Path,
                                                            ULONG Target);
CRV_EXPORT UCHAR CrvBridgeExtOpenChannel(PortObject* Port, CrvExtChannel* Channel);
CRV_EXPORT UCHAR CrvBridgeSynchronizeAccess(PortObject* Port, PVOID Context,
                                            CRV_EXT_SYNCH_ROUTINE* Callback);
