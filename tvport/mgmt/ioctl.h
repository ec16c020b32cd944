// Management requests as start-I/O hands them on: IOCTL_SCSI_MINIPORT requests by signature
// family. Each handler completes the request it is given.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/core/mailbox.h"
#include "tvport/mgmt/request.h"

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
#define IOCTL_PQM_CC_DUMP_RCP 0xF0006C90
#define IOCTL_PQM_CC_SET_TIMESTAMP_LOG 0xF0006C98
#define IOCTL_FORCE_RCP_DUMP 0xF000A144

// A management handler: the adapter, the SRB and the view of its buffer. It reports in the
// extended header (or, for requests without it, the ReturnCode) and leaves the SRB status
// SRB_STATUS_SUCCESS (complete now), SRB_STATUS_PENDING (its completion path completes it) or
// SRB_STATUS_INVALID_REQUEST. Start-I/O context, start-I/O lock held.
typedef VOID TV_MGMT_HANDLER(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request);
// A handler that is not built yet: "Name: not built", then Status 20 with SRB_STATUS_SUCCESS for
// an extended request that holds the Status field, else SRB_STATUS_INVALID_REQUEST.
VOID TvMgmtNotBuilt(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request, PCSTR Name,
                    BOOLEAN Extended);

// The SRB_IO_CONTROL header of a management request, when its buffer holds one. Any IRQL.
PSRB_IO_CONTROL TvIoControlHeader(PVOID Srb);
// A management request (SRB_FUNCTION_IO_CONTROL) after start-I/O's admission: routed by the
// signature family of its header; the management-request flag is set while it is routed.
// Start-I/O context, start-I/O lock held.
VOID TvStartIoControl(TvDeviceExtension* Adapter, PVOID Srb);

// The driver's own IOCTLs (signature NRVT): the first-level codes, then TvInIoctl, then
// TvStartExIoctl; completes the request unless a handler left it pending. TRUE when a dispatcher
// took the code. Start-I/O context, start-I/O lock held.
BOOLEAN TvStartIoctl(TvDeviceExtension* Adapter, PVOID Srb);
// The internal and driver-maintenance codes; FALSE with Status 20 written for any other code.
BOOLEAN TvInIoctl(TvDeviceExtension* Adapter, PVOID Srb);
// The extended codes; FALSE with Status 20 written for any other code. The SCSI and CT
// pass-through requests become pending when their handler leaves Status 0.
BOOLEAN TvStartExIoctl(TvDeviceExtension* Adapter, PVOID Srb);
// The OEM families (ZEVCSMI, MXTOOL, ZQOS, ZQVP, ZEVFC). Start-I/O context, start-I/O lock held.
VOID TvZcsmiIoctl(TvDeviceExtension* Adapter, PVOID Srb);

// The trace-ring and debug-control requests (ioctl_trace.cpp). Start-I/O context, start-I/O
// lock held.
TV_MGMT_HANDLER TvStartIoctlGetTraceBuffer;
TV_MGMT_HANDLER TvStartIoctlGetTraceInitParams;
TV_MGMT_HANDLER TvStartIoctlSetTraceLevel;
TV_MGMT_HANDLER TvStartIoctlSetTimeStampLog;
TV_MGMT_HANDLER TvStartIoctlDumpRcp;
TV_MGMT_HANDLER TvStartIoctlForceRcpDump;

// The trace ring in use: the allocated one when there is one, else the inline ring.
VOID TvCurrentRing(TvDeviceExtension* Adapter, TvTraceBuffer** Header, PULONG* Data, ULONG* Dwords);
// The trace parameters' first 22 bytes (ring bytes, load time, rate 100, version 2, text-mode
// flag); the caller's buffer holds 32, whose rest the caller owns.
VOID TvFillTraceInitParams(TvDeviceExtension* Adapter, PUCHAR Out);
// At DIRQL under the interrupt lock: the first and next indexes at Reply, the ring's dwords from
// first to next in ring order into their places of the image after them, then both indexes 0.
// FALSE, with nothing copied, while an append is under way. DISPATCH_LEVEL.
BOOLEAN TvTakeTraceRing(TvDeviceExtension* Adapter, PUCHAR Reply);
// MBOX_CMD_GENERATE_SYSTEM_ERROR: the firmware stops with a system error, which the adapter core
// turns into a firmware dump. TRUE when the command was taken; Mailbox0 (may be NULL) gets the
// answer's mailbox 0.
BOOLEAN TvGenerateSystemError(TvDeviceExtension* Adapter, USHORT* Mailbox0);

// GET_FW_STATE with InCount answer registers into Out; TRUE when it completed.
BOOLEAN TvGetFwStateWords(TvDeviceExtension* Adapter, UCHAR InCount, TvMailboxWords Out);
// The device-database entries of the physical port's slot range (0 without a database).
ULONG TvPhysicalSlots(TvDeviceExtension* Adapter);

// EXT_CC_QUERY (ext_query.cpp): sub-codes 1-4 and 6-8, each reply cut to Length - 88.
TV_MGMT_HANDLER TvEXTIQuery;
#define TV_QUERY_NODE_BYTES 696
#define TV_QUERY_PORT_BYTES 56
#define TV_QUERY_BEACON_OFFSET 656  // beacon code in the request data, beacon state in the reply
// The node record; RequestData (RequestBytes readable, may be NULL) plays the request data, whose
// beacon query at 656 is answered. The caller has already handed a beacon request to the LED.
VOID TvQueryBuildNode(TvDeviceExtension* Adapter, const UCHAR* RequestData, ULONG RequestBytes,
                      PUCHAR Out);
// The port record; the topology also while the link is down when AlwaysTopology. FALSE when the
// firmware-state command failed (on parts that have it), with Out unusable.
BOOLEAN TvQueryBuildPort(TvDeviceExtension* Adapter, BOOLEAN AlwaysTopology, PUCHAR Out);

// Until the management work lands (standins.cpp): the status of a management request's
// mailbox entry (response path; FALSE with the request refused), and the OEM QoS tag of a
// device that just logged in (discovery).
BOOLEAN TvProcStatusMbxIocb(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry);
UCHAR TvZcsmiAssignQoSTag(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device);
