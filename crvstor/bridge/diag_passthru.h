// The bridge's side of the diagnostic pass-through: the DHI-4 mailbox and configuration-object
// pass-through of a management request and its completion.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include "crvstor/hostif/contexts.h"

// Refusal statuses of the mailbox pass-through (the request's status word).
#define CRV_MBX_PASSTHRU_ERROR_ATTENTION 0
#define CRV_MBX_PASSTHRU_NOT_ALLOWED 1
#define CRV_MBX_PASSTHRU_NO_CONTEXT 3
#define CRV_MBX_PASSTHRU_SGE_COUNT 6
#define CRV_MBX_PASSTHRU_PORT_BYTE 7

// Issues the request's mailbox image (buffer, image and data lengths in its SrbContext) on a
// DHI-4 port, the data placed by the driver from the SRB's own buffer. TRUE when issued (the
// caller holds the request; the completion completes it); FALSE with the status word set.
// Adapter lock held.
BOOLEAN CrvBridgeIssuePassthru(CrvDeviceExtension* Adapter, PVOID Srb, USHORT Timeout);
// Completion of an issued pass-through: the completed image back into the held request.
void CrvBridgeMbxPassthruComplete(MbxContext* Context, MbxRequest* Request);
// Fills the BDEs of a configuration-object request (header Header) over Length bytes of the
// SRB's buffer at Data; other requests pass unchanged. FALSE with the status word set.
BOOLEAN CrvBridgeFillConfigObjectBdes(CrvDeviceExtension* Adapter, PVOID Srb, PUCHAR Header,
                                      PUCHAR Data, ULONG Length, UCHAR Embedded);
// The mailbox time-out (seconds) of a configuration request header.
USHORT CrvBridgeGetPassthruTimeout(CrvDeviceExtension* Adapter, const UCHAR* Header);
