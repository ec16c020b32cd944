// Driver-internal SCSI commands: the T10 protection rule of completed standard INQUIRYs, the
// probe that asks a LUN again with 255 bytes, and the OEM management interface's SCSI
// pass-through. The probe's records are a small fixed set acquired at find-adapter, so that
// response processing never allocates.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/core/srbext.h"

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

// The OEM SCSI pass-through for the management request Srb: a command to LUN Lun of device entry
// DeviceIndex (bus DeviceIndex / 128, target DeviceIndex mod 128) with CdbLength bytes of Cdb,
// Data and DataLength, and RequestFlags (SRB_FLAGS_*, ignored for operation code 0). The sense
// buffer goes into the request; the request ends through Completion, called with the status
// entry. FALSE, with nothing sent, for an index beyond the device database or of an entry not in
// use, a CDB longer than 16 bytes, or when the command cannot go out now (the caller answers the
// request). Start-I/O context, the lock of the request's queue held.
BOOLEAN TvSendScsiCmd(TvDeviceExtension* Adapter, PVOID Srb, ULONG DeviceIndex, const UCHAR* Cdb,
                      ULONG CdbLength, UCHAR Lun, PVOID Sense, ULONG SenseLength, PVOID Data,
                      ULONG DataLength, ULONG RequestFlags, TV_INTERNAL_COMPLETION* Completion);
// Puts the command record Command (a request block with address, CDB, data and flags) for the
// prepared management request Srb on the request's Queue: the command entry, a continuation
// entry per five further physically contiguous pieces of the data, and the full command handle;
// the owed marker first. FALSE with nothing left behind when it cannot go out. Same context.
BOOLEAN TvSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command);
