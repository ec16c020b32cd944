// Management requests as start-I/O hands them on: IOCTL_SCSI_MINIPORT requests by signature
// family and WMI request blocks. Each handler completes the request it is given.
#pragma once

#include "tvport/core/devext.h"

// The driver's own extended IOCTLs (signature NRVT). Start-I/O context, start-I/O lock held.
VOID TvStartIoctl(TvDeviceExtension* Adapter, PVOID Srb);
// The OEM families (ZEVCSMI, MXTOOL, ZQOS, ZQVP, ZEVFC). Start-I/O context, start-I/O lock held.
VOID TvZcsmiIoctl(TvDeviceExtension* Adapter, PVOID Srb);
// SRB_FUNCTION_WMI. Start-I/O context, start-I/O lock held.
VOID TvWmiSrb(TvDeviceExtension* Adapter, PVOID Srb);
