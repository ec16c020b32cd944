// The WMI provider: the adapter and LUN registration tables, the request entry, the library's
// callbacks, the method tables with their size rules, pended methods and their completion.
#pragma once

#include <scsiwmi.h>

#include "tvport/core/devext.h"
#include "tvport/core/srbext.h"

// Adapter GUID rows (the main family registers all 22, the caching family rows 0-10).
#define MSFC_HBA_STATISTICS_GUID_INDEX 0
#define MSFC_HBA_ADAPTER_ATTRIBUTES_GUID_INDEX 1
#define MSFC_HBA_PORT_ATTRIBUTES_GUID_INDEX 2
#define MSFC_HBA_ADAPTER_METHODS_GUID_INDEX 3
#define MSFC_HBA_PORT_METHODS_GUID_INDEX 4
#define MSFC_HBA_FCP_METHODS_GUID_INDEX 5
#define MSFC_HBA_EVENT_METHODS_GUID_INDEX 6
#define MSFC_ADAPTER_EVENT_GUID_INDEX 7
#define MSFC_PORT_EVENT_GUID_INDEX 8
#define MSFC_TARGET_EVENT_GUID_INDEX 9
#define MSFC_LINK_EVENT_GUID_INDEX 10
#define MSFC_NPIV_FIBRE_PORT_ATTR_GUID_INDEX 11
#define MSFC_NPIV_FIBRE_PORT_METHOD_GUID_INDEX 12
#define TV_NPIV_FIBRE_PORT_ATTR_GUID_INDEX 13
#define TV_NPIV_FIBRE_PORT_METHOD_GUID_INDEX 14
#define TV_EVENT_GUID_INDEX 15
#define TV_QUEUE_MGMT_METHOD_GUID_INDEX 16
#define TV_NPIV_FIBRE_PORT_ATTR_V2_GUID_INDEX 17
#define TAVRINFC_INTERNAL_METHODS_GUID_INDEX 18
#define MSFC_NPIV_FIBRE_PORT_METHOD_EX_GUID_INDEX 19
#define MSFC_NPIV_CAPABILITIES_GUID_INDEX 20
#define TAVRINFC_DRIVER_DUMP_GUID_INDEX 21
#define TV_WMI_GUID_ROWS 22
#define TV_WMI_CACHING_GUID_ROWS 11
// LUN GUID rows (main family only).
#define MSFC_NPIV_LUN_MAP_INFO_GUID_INDEX 0
#define MSFC_NPIV_LUN_MAP_INFO_EX_GUID_INDEX 1
#define TV_WMI_LUN_GUID_ROWS 2

// WmiEventFlags bits: the event classes WMI consumers have enabled.
#define TV_WMI_EVENT_ADAPTER 0x00000001
#define TV_WMI_EVENT_PORT 0x00000002
#define TV_WMI_EVENT_TARGET 0x00000004
#define TV_WMI_EVENT_LINK 0x00000008
#define TV_WMI_EVENT_TV 0x00010000

// Name of the driver image's MOF resource (type "MOFDATA") that the reginfo answer gives.
#define TV_WMI_MOF_RESOURCE u"MofResource"

// The GUIDs of the adapter and LUN rows, in row order.
extern const GUID TvWmiAdapterGuids[TV_WMI_GUID_ROWS];
extern const GUID TvWmiLunGuids[TV_WMI_LUN_GUID_ROWS];

// A WMI request's state while it lives: the library's request context (user context = the SRB)
// and, for a method, the one buffer that holds its input and receives its output. Kept at the
// head of the SRB extension's entry area, which a WMI request does not use for commands.
struct TvWmiRequest {
    SCSIWMI_REQUEST_CONTEXT Context;
    PUCHAR MethodBuffer;
    USHORT InSize;
    USHORT Reserved;
    ULONG OutSize;
};
static_assert(sizeof(TvWmiRequest) <= sizeof(TvSrbExtension::Entries));

FORCEINLINE TvWmiRequest* TvWmiRequestOf(PVOID Srb) {
    return (TvWmiRequest*)TvSrbx(Srb)->Entries;
}

// Posts an answer to the library and returns its status (a callback's result).
FORCEINLINE UCHAR TvWmiAnswer(PSCSIWMI_REQUEST_CONTEXT RequestContext, UCHAR Status, ULONG Size) {
    ScsiPortWmiPostProcess(RequestContext, Status, Size);
    return Status;
}

// A method handler: reads its input from Buffer (InSize bytes, in the request's state), writes
// its output over it and sets *Size (on entry the output room) to the bytes written, or, with
// SRB_STATUS_DATA_OVERRUN, to the size it needs. SRB_STATUS_PENDING leaves the request open for
// its completion routine. Start-I/O context.
typedef UCHAR TV_WMI_METHOD(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Buffer, PULONG Size);

// Builds the WMI state while the adapter is found: no event class enabled. The registration
// tables are constant data chosen by family at each request.
VOID TvWmiInitialize(TvDeviceExtension* Adapter);
// SRB_FUNCTION_WMI of either request-block kind: dispatched through the library with the
// adapter or LUN context and completed unless a method left it pending. Start-I/O context.
BOOLEAN TvWmiSrb(TvDeviceExtension* Adapter, PVOID Srb);
// Posts a pended (or function-control) request's outcome to the library and copies the
// library's status and size into the SRB; status 0 does nothing. A null RequestContext means
// the SRB's own. The caller completes the SRB afterwards.
VOID TvCompleteWmiRequest(TvDeviceExtension* Adapter, PVOID Srb, PVOID RequestContext,
                          UCHAR SrbStatus, ULONG Size);

// The library callbacks (exposed for the tests of the frame).
UCHAR TvWmiQueryRegInfo(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                        PUNICODE_STRING* RegistryPath, PWCHAR* MofResourceName);
UCHAR TvWmiQueryDataBlock(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                          ULONG GuidIndex, ULONG InstanceIndex, ULONG InstanceCount,
                          PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer);
UCHAR TvPdoWmiQueryDataBlock(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                             ULONG GuidIndex, ULONG InstanceIndex, ULONG InstanceCount,
                             PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer);
UCHAR TvWmiExecuteMethod(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                         ULONG GuidIndex, ULONG InstanceIndex, ULONG MethodId, ULONG InBufferSize,
                         ULONG OutBufferSize, PUCHAR Buffer);
UCHAR TvWmiFunctionControl(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                           ULONG GuidIndex, SCSIWMI_ENABLE_DISABLE_CONTROL Function,
                           BOOLEAN Enable);
// One instance of an adapter or LUN data block (SRB status; *Size in: room, out: bytes or need).
UCHAR TvWmiIntGetData(TvDeviceExtension* Adapter, ULONG GuidIndex, PVOID Srb, ULONG InstanceIndex,
                      PULONG Size, PUCHAR Buffer);
UCHAR TvPdoWmiIntGetData(TvDeviceExtension* Adapter, ULONG GuidIndex, PVOID Srb, PULONG Size,
                         PUCHAR Buffer);

// The library context of an adapter request: 22 rows, or 11 for the caching family.
PSCSI_WMILIB_CONTEXT TvWmiAdapterLibrary(TvDeviceExtension* Adapter);

// TavrinFC_InternalMethods (wmi_internal.cpp): the whole trace ring (then emptied), its
// decoding values, a forced firmware dump, the ring in 63,488-byte chunks, and the ring as a
// stream of the dwords written since the last read.
TV_WMI_METHOD TvWmiGetTraceBuffer;
TV_WMI_METHOD TvWmiGetTraceBufferInitParams;
TV_WMI_METHOD TvWmiForceFwDump;
TV_WMI_METHOD TvWmiGetTraceBufferInfo;
TV_WMI_METHOD TvWmiGetTraceBufferChunks;
TV_WMI_METHOD TvWmiGetTraceStreamInfo;
TV_WMI_METHOD TvWmiGetTraceStream;
// Adapter facts by CommandCode (1, 2, 4, 8, 16, 32); the extended or FC event firmware trace
// (stopped, copied, zeroed and restarted); TV_QueueMgmtMethods' per-queue counters.
TV_WMI_METHOD TvWmiGetData;
TV_WMI_METHOD TvWmiGetExtFwTrace;
TV_WMI_METHOD TvWmiGetQueueStatistics;
// Bytes of the firmware trace buffer CommandCode 1 (extended) or 3 (FC events) selects; 0 when
// it was not set up.
ULONG TvWmiExtTraceBytes(TvDeviceExtension* Adapter, ULONG CommandCode);

// Row 21 method 9: clears the dump-done bit and answers Status 0 in a 20-byte reply.
TV_WMI_METHOD TvWmiClearFWMiniDump;
// Whether Value is one of the 126 AL_PA values of NL_Ports, searched between First and Last.
BOOLEAN TvBinarySearchAlpa(TvDeviceExtension* Adapter, UCHAR Value, ULONG First, ULONG Last);

// The first device entry of the physical port whose port name is that of the device the
// request's SRB extension refers to: TRUE with its index, else FALSE with 0xFFFF.
BOOLEAN TvWmiFindDeviceByPortName(TvDeviceExtension* Adapter, TvSrbExtension* Extension,
                                  PUSHORT Index);
// One debug line per device entry in use of the physical port, or of the current virtual port.
VOID TvWmiPrintDeviceDatabase(TvDeviceExtension* Adapter);
// GET_ID, so that the firmware reports the virtual ports' port IDs; only logs the answer.
BOOLEAN IssueGetId(TvDeviceExtension* Adapter);

// A firmware event (or, with code 0x8200, a received RLIR frame: 24-byte header, then the
// payload) as at most one WMI event of an enabled class (wmi_events.cpp). Event and response
// paths; no lock.
VOID TvWmiSendEventNotification(TvDeviceExtension* Adapter, USHORT Code, ULONG Word, PVOID Data,
                                ULONG Length);
