// Driver-internal SCSI commands: the T10 protection rule of completed standard INQUIRYs and the
// probe that asks a LUN again with 255 bytes. The probe's records are a small fixed set acquired
// at find-adapter, so that response processing never allocates.
#pragma once

#include "tvport/core/devext.h"

#define TV_DIF_PROBES 4  // probes in flight at once

// Acquires the probe records (find-adapter and Restart, outside crash-dump mode); without them
// no probe is sent. PASSIVE.
VOID TvAllocateDifProbes(TvDeviceExtension* Adapter);
// The protection rule for a completed request, called by the response path when T10 DIF is
// supported (ExtraFlags5 bit 2) once the request's status and transfer length are final. FALSE
// when the request was the driver's own probe: its record is back in the set and nothing more
// is done with it. Response processing (DPC, or inline at device IRQL).
BOOLEAN TvProcDIFCmdComp(TvDeviceExtension* Adapter, PVOID Srb);
// Sends the 255-byte standard INQUIRY for the LUN of Srb on queue 0 from a free probe record;
// none free, or a failed send: no probe, the LUN's bit unchanged. Same contexts.
VOID TvSendDifInquiry(TvDeviceExtension* Adapter, PVOID Srb);
// Puts a driver-originated command (one data segment) on queue 0 with the slot alone as its
// handle, the owed marker first; FALSE with nothing left behind when it cannot go out. The
// caller holds queue 0's lock or runs in response processing.
BOOLEAN TvLumivaultSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command,
                                        TvDeviceDataEntry* Device);
