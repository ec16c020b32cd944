// Per-target link speed: the pass that learns each fabric target's speed (GFPN_ID, GPSC) and
// sets the recorded speeds in the firmware (discovery/target_link_speed.cpp). The retry timer
// starts it; the response-queue processing continues it. One entry is outstanding at a time.
#pragma once

#include "tvport/core/devext.h"

// TglsState: the step in flight.
#define TV_TGLS_IDLE 0
#define TV_TGLS_MS_LOGIN 1
#define TV_TGLS_GFPN 2
#define TV_TGLS_GPSC 3
#define TV_TGLS_SET_SPEED 4

// The CT request of Command bytes at CommandPhysical to the name server (Server 0) or the
// management server of the device's port (1), for the device at LinkSpeedIndex: 0 sent,
// 2 ring full, 3 no free slot. No marker is sent first.
ULONG TvTargetLSSendSrblessCtCommandToRcp(TvDeviceExtension* Adapter, UCHAR Server,
                                          ULONG64 CommandPhysical, ULONG CommandLength,
                                          ULONG64 ResponsePhysical, ULONG ResponseLength,
                                          USHORT Timeout);
// A mailbox-style command as a request entry (a login of the TargetLS port, or a mailbox entry):
// 0 sent, 2 ring full, 3 no free slot.
ULONG TvTargetLSSendSrblessMbxCommandToRcp(TvDeviceExtension* Adapter, const USHORT* Words);

// The steps: the management-server login of the TargetLS port, GFPN_ID (Step 2) or GPSC (3) for
// the device at LinkSpeedIndex, and the speed of Device set in the firmware. Timer or response
// context.
VOID TvTargetLSLoginToMSIntr(TvDeviceExtension* Adapter);
VOID TvTargetLSIssueCmdIntr(TvDeviceExtension* Adapter, UCHAR Step);
VOID TvTargetLSSetLinkSpeedIntr(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device, UCHAR Speed);
// Completion of every entry of the pass (response processing).
VOID TvTargetLSStatus(TvDeviceExtension* Adapter, PUCHAR Entry);
