// The WMI provider's registration, made once per find-adapter.
#pragma once

#include "tvport/core/devext.h"

VOID TvWmiInitialize(TvDeviceExtension* Adapter);

// Until the WMI provider lands (standins.cpp): an event for the management clients, and the WMI
// library's post-processing of a management request the driver completes.
VOID TvWmiSendEventNotification(TvDeviceExtension* Adapter, USHORT Code, ULONG Word, PVOID Data,
                                ULONG Length);
VOID TvCompleteWmiRequest(TvDeviceExtension* Adapter, PVOID Srb, PVOID RequestContext,
                          BOOLEAN Success, ULONG Size);
