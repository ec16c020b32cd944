// Routines of later work that the response side, the event handler and the adapter DPC call:
// discovery's and the fabric services' status handlers,
// and management completions. Each is a stand-in that fails safe until
// its work lands (later_handlers.cpp names what replaces it).
#pragma once

#include "tvport/core/devext.h"
#include "tvport/discovery/fabric_priority.h"
#include "tvport/discovery/rcv_els.h"

// Management.
BOOLEAN TvProcStatusMbxIocb(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry);
VOID TvWmiSendEventNotification(TvDeviceExtension* Adapter, USHORT Code, ULONG Word, PVOID Data,
                                ULONG Length);

// The retry timer's callees of later work: each traces and returns (later_handlers.cpp).
// Diagnostics: D-Port results, the MCTP dump (TRUE when captured), one beacon step.
VOID TvDPortDiagCompletion(TvDeviceExtension* Adapter);
BOOLEAN TvRCPDebugDumpMCTP(TvDeviceExtension* Adapter);
VOID TvBlinkLED(TvDeviceExtension* Adapter);
// The WMI library's post-processing of a management request the driver completes.
VOID TvCompleteWmiRequest(TvDeviceExtension* Adapter, PVOID Srb, PVOID RequestContext,
                          BOOLEAN Success, ULONG Size);
