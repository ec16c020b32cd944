// Discovery start and the one-second timer (discovery_start.cpp, timer.cpp): HwInitialize's
// queue engagement and asynchronous initialisation, the discovery DPCs that bring up the FC port
// layer, and the timer that runs every periodic task of the bridge.
#pragma once

#include "crvstor/bridge/crvstor.h"

struct FcDiscoveryObject;

#define CRV_TIMER_INTERVAL_US 1000000

// Engages the queues with the granted message count (v vectors, v + 3 CQs, 2 WQs, 1 RQ pair)
// and the EQ delay limit, loads the SCSI address table, installs the FC port layer's up-calls,
// enters DEV_ASYNCH_INIT0, arms the timer and asks for a bus scan of path 0. FALSE without a
// port object or when the engagement failed. PASSIVE (HwInitialize).
BOOLEAN CrvBridgeStartDHI4Discovery(CrvDeviceExtension* Adapter);
// HwInitialize of a DHI-2/3 adapter: the link start and interrupt enable with the granted
// messages, then the common discovery start. FALSE without a port or when messages were
// granted and none could be used.
BOOLEAN CrvBridgeStartDiscovery(CrvDeviceExtension* Adapter);

// Issues the discovery DPC of DiscoveryId (its identifier slot as first argument). Any IRQL up
// to device level; the link-attention up-call calls it under the adapter lock.
void CrvBridgeQueueDiscoveryDPC(CrvDeviceExtension* Adapter, UCHAR DiscoveryId);

// Discovery DPC (DISPATCH, adapter lock not held): starts the FC port layer for DiscoveryId,
// writes the bridge's settings into the base, registers the state handler and continues the
// deferred link event under the lock. FALSE for a duplicate event (the port already holds a
// discovery reference for it, or its start is running), an identifier outside the port's table,
// and a failed start (devState DEV_FAILED).
BOOLEAN CrvBridgeStartDiscoveryDPC(CrvDeviceExtension* Adapter, ULONG DiscoveryId);
// Under the adapter lock (Context: the port object): the port's ContinueAsynchEvent slot.
BOOLEAN CrvBridgeContinueLinkEvent(PVOID LockArgument, PVOID Context);

// Storport timer routine (DISPATCH): re-armed while devState is 1, 5, 8 or 9.
void CrvBridgeTimer(PVOID HwDeviceExtension);
// The timer's part outside the lock: the event-log drain and the base's tick 0.
void CrvBridgeTimerTasks(CrvDeviceExtension* Adapter);
// Under the adapter lock (Context: the port object): the DHI-4 error checks. Always TRUE.
BOOLEAN CrvBridgeCheckPortErrorsInSynch(PVOID LockArgument, PVOID Context);
// The timer body (Context: the adapter), under the lock in the normal states. Always TRUE.
BOOLEAN CrvBridgeTimerFunctionSynch(PVOID LockArgument, PVOID Context);
// Index 0 with a null object: the adapter-wide check (the tick count advances); index 1, 2, ...:
// the node-timer and changed-path check of one discovery object. Adapter lock held.
void CrvBridgeTimeCheck(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery, USHORT Index);
// Under the adapter lock (Context: the adapter): hands the adapter's virtual-port request to the
// base's activate operation (activate, query) or deactivate operation. FALSE without a port
// object, while initialising, with EnableNPIV off, or without a base discovery object.
BOOLEAN CrvBridgeSynchVirtDiscovery(PVOID LockArgument, PVOID Context);
