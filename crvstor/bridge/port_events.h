// Port events (port_events.cpp): the FC port layer's state-change events turned into Storport
// state, node pauses and node timers, changed-path reports (bus change or Hyper-V state change),
// the HBA API event ring, and the adapter's counted pause. Adapter lock held unless noted.
#pragma once

#include "crvstor/bridge/crvstor.h"

struct FcDiscoveryObject;
struct FcDiscoveryShared;
struct FcNodeObject;

// State-change event codes the FC port layer raises.
#define CRV_EVENT_OPEN 0
#define CRV_EVENT_CLOSE 1
#define CRV_EVENT_NODE_UP 2
#define CRV_EVENT_NODE_DOWN 3
#define CRV_EVENT_NEW_NODE 4
#define CRV_EVENT_ABORT 5
#define CRV_EVENT_REINITIALIZE 7
#define CRV_EVENT_PROGRESS 8
#define CRV_EVENT_UNAVAILABLE 9
#define CRV_EVENT_MANAGEMENT 10
#define CRV_EVENT_RESTART 11

// HBA API event types.
#define CRV_HBA_EVENT_LINK_UP 2
#define CRV_HBA_EVENT_LINK_DOWN 3

#define CRV_NODE_PAUSE_SECONDS 600
#define CRV_AUTO_CONFIG_ALL_PATHS 0x00FF

// Registers CrvBridgeHandleEvent (type mask 1, the adapter as context) on the port's first
// discovery object, or on the base while the chain is empty. Discovery DPC.
void CrvBridgeRegisterEventHandler(CrvDeviceExtension* Adapter);
void CrvBridgeHandleEvent(FcDiscoveryObject* Discovery, FcNodeObject* Node, PVOID Context,
                          UCHAR Code, USHORT Argument);
void CrvBridgeHandleOpenEvent(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery);
void CrvBridgeHandleCloseEvent(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery);
void CrvBridgeHandleNodeUp(CrvDeviceExtension* Adapter, FcNodeObject* Node);
void CrvBridgeHandleNodeDown(CrvDeviceExtension* Adapter, FcNodeObject* Node);
void CrvBridgeHandleNewNode(CrvDeviceExtension* Adapter, FcNodeObject* Node);
void CrvBridgeHandleAbortEvent(CrvDeviceExtension* Adapter, USHORT Xri);
void CrvBridgeHandleProgress(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery);
void CrvBridgeHandleRestartEvent(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery);
void CrvBridgeHandleReinitializeEvent(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery);
// Also called by the FC port layer with the base (a link event) and by the completion path.
void CrvBridgeHandleManagementEvent(CrvDeviceExtension* Adapter, FcDiscoveryShared* Discovery,
                                    FcNodeObject* Node, ULONG Kind);

// Sets the forced-report flag when the last bus change was reported fewer than 91 ticks ago.
void CrvBridgeCheckReportChange(CrvDeviceExtension* Adapter);
// Storport's HwStateChange callback: reports the highest deferred Hyper-V path, if any.
void CrvBridgeStateChangeDetected(PVOID HwDeviceExtension, PVOID Context, SHORT AddressType,
                                  PVOID Address, ULONG Status);
// Management bus-change request: every path 0-7 at the next tick. Always TRUE.
BOOLEAN CrvBridgeSynchBusChange(PVOID LockArgument, PVOID Context);

// Reports every path of Mask below path 8 (a bus change, or a Hyper-V state change that is
// deferred while one is in progress); Reporter names the caller in the failure trace.
void CrvBridgeReportChangedPaths(CrvDeviceExtension* Adapter, USHORT Mask, PCSTR Reporter);

// Puts a link event into the HBA API ring; dropped when the producer's slot is still unread.
void CrvBridgeQueueHbaEvent(CrvDeviceExtension* Adapter, ULONG Type, ULONG Information,
                            ULONG Extra);

// Pauses and resumes of a node's LUNs 0-255.
void CrvBridgePauseNode(CrvDeviceExtension* Adapter, FcNodeObject* Node, PCSTR Reporter);
void CrvBridgeResumeNode(CrvDeviceExtension* Adapter, FcNodeObject* Node);

// Adapter-wide pauses are counted by CrvBridgePauseAdapter/CrvBridgeResumeAdapter (scsi_command.h).
