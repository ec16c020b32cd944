// The beacon LED: a management request turns beaconing on or off; while it is on the retry
// timer runs one blink step a second. Start-I/O context or the retry timer; the mailbox commands
// wait in the caller's context; takes no lock (the phase and flag are plain bytes).
#pragma once

#include "tvport/core/devext.h"

#define TV_BEACON_ON 0x01ED0017
#define TV_BEACON_OFF 0x01ED00FF

// A beacon request: by family to the routine that drives that family's LEDs. Codes other than
// the two beacon codes change nothing.
VOID TvProcessLED(TvDeviceExtension* Adapter, ULONG BeaconCode);
// The 27xx class: the firmware blinks by itself after one LED configuration command.
VOID TvProcessLEDTollis(TvDeviceExtension* Adapter, ULONG BeaconCode);
// Quenna FC: LED registers through the firmware's remote-register commands.
VOID TvProcessLEDquenna(TvDeviceExtension* Adapter, ULONG BeaconCode);
// One blink step (retry timer, while the beacon is on).
VOID TvBlinkLED(TvDeviceExtension* Adapter);
VOID TvBlinkLEDquenna(TvDeviceExtension* Adapter);
