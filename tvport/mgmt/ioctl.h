// Management requests as start-I/O hands them on: IOCTL_SCSI_MINIPORT requests by signature
// family and WMI request blocks. Each handler completes the request it is given.
#pragma once

#include "tvport/core/devext.h"

// Control codes start-I/O's admission lets through during a dump, a flash access or while the
// adapter is disabled.
#define TV_IOCTL_TRACE_COPY 0xF0006C88
#define TV_IOCTL_TRACE_LEVEL 0xF0006C8C
#define TV_IOCTL_TRACE_PARAMETERS 0xF0006C94
#define TV_IOCTL_QUERY 0xF0001001
#define TV_IOCTL_OPTION_ROM_WRITE 0xF000100D
#define TV_IOCTL_NVRAM_READ 0xF000100F
#define TV_IOCTL_NVRAM_WRITE 0xF0001010
#define TV_IOCTL_OPTION_ROM_READ 0xF0001012
#define TV_IOCTL_OPTION_ROM_LAYOUT 0xF0001015

// The SRB_IO_CONTROL header of a management request, when its buffer holds one. Any IRQL.
PSRB_IO_CONTROL TvIoControlHeader(PVOID Srb);
// A management request (SRB_FUNCTION_IO_CONTROL) after start-I/O's admission: routed by the
// signature family of its header; the management-request flag is set while it is routed.
// Start-I/O context, start-I/O lock held.
VOID TvStartIoControl(TvDeviceExtension* Adapter, PVOID Srb);

// The driver's own extended IOCTLs (signature NRVT). Start-I/O context, start-I/O lock held.
VOID TvStartIoctl(TvDeviceExtension* Adapter, PVOID Srb);
// The OEM families (ZEVCSMI, MXTOOL, ZQOS, ZQVP, ZEVFC). Start-I/O context, start-I/O lock held.
VOID TvZcsmiIoctl(TvDeviceExtension* Adapter, PVOID Srb);
// SRB_FUNCTION_WMI. Start-I/O context, start-I/O lock held.
VOID TvWmiSrb(TvDeviceExtension* Adapter, PVOID Srb);

// Until the management work lands (standins.cpp): the status of a management request's
// mailbox entry (response path; FALSE with the request refused), and the OEM QoS tag of a
// device that just logged in (discovery).
BOOLEAN TvProcStatusMbxIocb(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry);
UCHAR TvZcsmiAssignQoSTag(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device);
