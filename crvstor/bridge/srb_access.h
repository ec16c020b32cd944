// One reader for both request forms: the classic SCSI_REQUEST_BLOCK and the STORAGE_REQUEST_BLOCK
// (function 0x28), whose fields are read from their own places, its address block and its
// extended-data blocks (srb_access.cpp). Any IRQL; reads the request only.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include <srb.h>

BOOLEAN CrvSrbIsExtended(PVOID Srb);
// The request's own function (SRB_FUNCTION_*), flags, transfer length and data buffer.
UCHAR CrvSrbGetFunction(PVOID Srb);
// The request an abort names (NextSrb of either form).
PVOID CrvSrbGetNextSrb(PVOID Srb);
ULONG CrvSrbGetFlags(PVOID Srb);
ULONG CrvSrbGetDataTransferLength(PVOID Srb);
PVOID CrvSrbGetDataBuffer(PVOID Srb);
// The time-out in seconds, and the queue tag the request asks for (SRB_*_TAG_REQUEST; 0 when
// the request does not enable queue action).
ULONG CrvSrbGetTimeOutValue(PVOID Srb);
UCHAR CrvSrbGetQueueAction(PVOID Srb);
// Path, target and LUN (an extended request without a BTL8 address reads 0, 0, 0).
void CrvSrbGetAddress(PVOID Srb, PUCHAR Path, PUCHAR Target, PUCHAR Lun);
// The SrbContext area: the miniport context of an extended request, else the SRB extension.
PVOID CrvSrbGetMiniportArea(PVOID Srb);
// The first extended-data block of Type that lies inside the request and is at least MinimumSize
// bytes long (counting its Type and Length), or null; null for a classic request.
PVOID CrvSrbGetExData(PVOID Srb, ULONG Type, ULONG MinimumSize);
// The CDB and its length: a classic request's own; for an extended request the first CDB16 or
// CDB32 block, a variable-length block ending the search with length 0 and no CDB.
PUCHAR CrvSrbGetCdb(PVOID Srb, PUCHAR Length);
// What completion writes back: the SCSI status, the transfer length, the sense buffer (its
// address and length; null/0 when the request has none) and the sense length returned.
void CrvSrbSetScsiStatus(PVOID Srb, UCHAR Status);
void CrvSrbSetDataTransferLength(PVOID Srb, ULONG Length);
PVOID CrvSrbGetSenseBuffer(PVOID Srb, PUCHAR Length);
void CrvSrbSetSenseLength(PVOID Srb, UCHAR Length);
// Power and PnP requests: the device power state, the power action, the PnP action and whether
// the request is for the adapter itself (its adapter-request flag).
BOOLEAN CrvSrbGetPower(PVOID Srb, STOR_DEVICE_POWER_STATE* State, STOR_POWER_ACTION* Action,
                       PBOOLEAN ForAdapter);
BOOLEAN CrvSrbGetPnp(PVOID Srb, STOR_PNP_ACTION* Action, PBOOLEAN ForAdapter);
