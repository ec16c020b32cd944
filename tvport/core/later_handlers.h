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

// The retry timer's callees of later work: each traces and returns (later_handlers.cpp).
// Diagnostics: D-Port results, the MCTP dump (TRUE when captured), one beacon step.
VOID TvDPortDiagCompletion(TvDeviceExtension* Adapter);
BOOLEAN TvRCPDebugDumpMCTP(TvDeviceExtension* Adapter);
VOID TvBlinkLED(TvDeviceExtension* Adapter);
// Received ELS: the held RDP request's answer; the EVFP parameter fetch.
VOID TvSendRDPElsResponse(TvDeviceExtension* Adapter, PVOID Request);
VOID TvGetEVFPParameters(TvDeviceExtension* Adapter);
// Target link speed: the management-server login, the query, the speed handed to the firmware.
VOID TvTargetLSLoginToMSIntr(TvDeviceExtension* Adapter);
VOID TvTargetLSIssueCmdIntr(TvDeviceExtension* Adapter, ULONG Option);
VOID TvTargetLSSetLinkSpeedIntr(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device, UCHAR Speed);
// Fabric priority and QoS: the GFO query, a virtual port's QoS before it is created.
VOID TvSendGFO(TvDeviceExtension* Adapter);
VOID TvInitVpWithPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex);
// The WMI library's post-processing of a management request the driver completes.
VOID TvCompleteWmiRequest(TvDeviceExtension* Adapter, PVOID Srb, PVOID RequestContext,
                          BOOLEAN Success, ULONG Size);
// FDMI: the management-server login and the HBA registration.
VOID TvFdmiLoginToMSIntr(TvDeviceExtension* Adapter, ULONG Option);
VOID TvFdmiRegisterHbaIntr(TvDeviceExtension* Adapter, ULONG Option);
