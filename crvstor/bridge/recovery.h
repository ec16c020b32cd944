// Taking the adapter out of service and bringing it back (recovery.cpp): Storport's stop and
// restart, the off-line sequence, warm start, the firmware trap, the port's error callbacks
// (slots 21 to 23), the FC port layer's error reporter and the parameter re-read. The entry
// points take the adapter lock themselves; the InSynch and slot callbacks expect it held.
#pragma once

#include "crvstor/bridge/crvstor.h"

// Error report identifiers of the bridge (the low byte of the unique id StorPortLogError gets;
// the caller's value is OR-ed in, usually shifted left by 8); severity in the comment. 0xA0,
// 0xA1 and 0xA3 are in port_init.h, 0xC5 in bridge_hostif.h.
#define CRV_REPORT_ID_SCSI_ADDRESS 0xA2      // caller's
#define CRV_REPORT_ID_REPORT_LUNS 0xA4       // caller's, code x 256
#define CRV_REPORT_ID_FCP_COMPLETION 0xA5    // caller's, code x 256
#define CRV_REPORT_ID_COMPLETION_ERROR 0xA6  // caller's
#define CRV_REPORT_ID_LOCAL_REJECT 0xAD      // 1, code x 256
#define CRV_REPORT_ID_PASSTHRU 0xAE          // 1, pass-through status x 256
#define CRV_REPORT_ID_NODE_TIMEOUT 0xB0      // 2, DID x 256

// Host statuses the error callback (slot 21) tells apart.
#define CRV_HOST_STATUS_NON_FATAL 0
#define CRV_HOST_STATUS_RECOVERABLE_MASK 0x05200000U
#define CRV_HOST_STATUS_OVER_TEMPERATURE 0x100U
#define CRV_HOST_STATUS_NEUTRALIZE 0xFFFFFFFFU

// The FC port layer's event report (the base discovery object's event-report operation).
void CrvBridgeReportFcError(PVOID Discovery, UCHAR Severity, UCHAR Identifier, ULONG Value,
                            ULONG Reserved);

// ScsiStopAdapter (HwAdapterControl, PASSIVE).
void CrvBridgeShutDownAdapter(CrvDeviceExtension* Adapter);
// ScsiRestartAdapter and the management reset and dump requests. TRUE when Srb is held until
// the port is back. Restarted (optional) tells whether the port came back on line.
BOOLEAN CrvBridgeRestartAdapter(CrvDeviceExtension* Adapter, PVOID Srb, ULONG ResetType,
                                BOOLEAN* Restarted = nullptr);
void CrvBridgeGoOffLine(CrvDeviceExtension* Adapter);
void CrvBridgeInitiateOffLine(CrvDeviceExtension* Adapter);
BOOLEAN CrvBridgeInitiateOffLineSynch(PVOID LockArgument, PVOID Adapter);
BOOLEAN CrvBridgeIsQuiesced(CrvDeviceExtension* Adapter);
// Warm start: PnP removal, power-down and the management interlock.
BOOLEAN CrvBridgeStopAdapter(CrvDeviceExtension* Adapter);
void CrvBridgeInitiateWarmStart(CrvDeviceExtension* Adapter, UCHAR Argument);
BOOLEAN CrvBridgeInitiateWarmStartSynch(PVOID LockArgument, PVOID Record);
// The management dump request.
BOOLEAN CrvBridgeForceTrap(CrvDeviceExtension* Adapter);
void CrvBridgeInitiateTrap(CrvDeviceExtension* Adapter);
BOOLEAN CrvBridgeInitiateTrapSynch(PVOID LockArgument, PVOID Adapter);
// Slots 21 to 23, adapter lock held.
void CrvBridgePortErrorHandler(PortObject* Port, CrvDeviceExtension* Adapter, ULONG ErrorStatus);
void CrvBridgeDumpEventHandler(PortObject* Port, CrvDeviceExtension* Adapter, ULONG Flag);
BOOLEAN CrvBridgeRestartEventHandler(PortObject* Port, CrvDeviceExtension* Adapter);
// Run under the lock by the management discovery-reset request.
BOOLEAN CrvBridgeResetDiscovery(PVOID LockArgument, PVOID Adapter);
// After a parameter import.
void CrvBridgeResetParameters(CrvDeviceExtension* Adapter);
