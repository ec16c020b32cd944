// Routines of later work that the response side, the event handler and the adapter DPC call:
// discovery's and the fabric services' status handlers, T10 DIF,
// and management completions. Each is a stand-in that fails safe until
// its work lands (later_handlers.cpp names what replaces it).
#pragma once

#include "tvport/core/devext.h"

#define TV_FCSP_MESSAGE_BYTES 256

// T10 DIF: FALSE when it has taken the completion over.
BOOLEAN TvProcDIFCmdComp(TvDeviceExtension* Adapter, PVOID Srb);
VOID TvSendDifInquiry(TvDeviceExtension* Adapter, PVOID Srb);
// Fabric services.
VOID TvProcIFFdmiStatus(TvDeviceExtension* Adapter, PUCHAR Entry);
VOID TvProcGFOStatus(TvDeviceExtension* Adapter, PUCHAR Entry);
VOID TvTargetLSStatus(TvDeviceExtension* Adapter, PUCHAR Entry);
VOID TvFcspProcessIOSB(TvDeviceExtension* Adapter, PUCHAR Entry);
VOID TvFcspRetrieveReceivedMessage24(TvDeviceExtension* Adapter, PUCHAR Entry, PUCHAR Message);
// FC-SP from the event handler and the response rings. The polled transaction itself is built
// (tvport/discovery/fcsp.h); these stand in until the ring senders of FC-SP exist and the event
// and start-up's FC-SP wait are wired to TvFcspSendAuthNegotiate / TvFcspStartAuthentication.
VOID TvFcspReceiveAuthenticationOnRing(TvDeviceExtension* Adapter, PUCHAR Entry, PUCHAR Message);
VOID TvFcspSendAuthNegotiateOnRing(TvDeviceExtension* Adapter);
VOID TvFcspStartAuthenticationOnEvent(TvDeviceExtension* Adapter);
// Received ELS and ABTS: 1 from TvRcvElsPtResp when it consumed the response.
ULONG TvRcvElsPtResp(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry);
VOID TvProcStatusEls(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry);
VOID TvRcvElsPt24(TvDeviceExtension* Adapter, PUCHAR Entry);
VOID TvTerminateExchange(TvDeviceExtension* Adapter, ULONG Exchange);
VOID TvSendAbtsResponse(TvDeviceExtension* Adapter, PUCHAR Entry);
// Management.
BOOLEAN TvProcStatusMbxIocb(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry);
VOID TvWmiSendEventNotification(TvDeviceExtension* Adapter, USHORT Code, ULONG Word, PVOID Data,
                                ULONG Length);
