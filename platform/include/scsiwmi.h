// The SCSI miniport WMI library: the registration record a miniport keeps per context (its
// GUID rows and six callbacks), the per-request context the library keeps in the caller's
// memory, and the library's routines. Implemented by the wmilib stand-in library.
//
// Convention: a callback returns an SRB status byte. SRB_STATUS_PENDING (0) means the request
// stays open: the miniport finishes it later with ScsiPortWmiPostProcess and completes the
// SRB itself, and ScsiPortWmiDispatchFunction returns TRUE. Any other value means the callback
// has already posted its answer with ScsiPortWmiPostProcess.
#pragma once

#include <ntdef.h>
#include <srb.h>
#include <wmistr.h>

typedef struct _SCSIWMIGUIDREGINFO {
    LPCGUID Guid;
    ULONG InstanceCount;
    ULONG Flags;  // WMIREG_FLAG_*; a row with WMIREG_FLAG_REMOVE_GUID is not registered
} SCSIWMIGUIDREGINFO, *PSCSIWMIGUIDREGINFO;
static_assert(sizeof(SCSIWMIGUIDREGINFO) == 16);

// Kept by the caller (typically in the SRB extension) for the life of one request.
typedef struct _SCSIWMI_REQUEST_CONTEXT {
    PVOID UserContext;  // the caller's (the SRB, usually); the library does not touch it
    ULONG BufferSize;
    PUCHAR Buffer;
    UCHAR MinorFunction;
    UCHAR ReturnStatus;  // the SRB status the request ends with, set by ScsiPortWmiPostProcess
    ULONG ReturnSize;    // bytes of the buffer the answer uses
} SCSIWMI_REQUEST_CONTEXT, *PSCSIWMI_REQUEST_CONTEXT;
static_assert(sizeof(SCSIWMI_REQUEST_CONTEXT) == 32);

typedef enum _SCSIWMI_ENABLE_DISABLE_CONTROL {
    ScsiWmiEventControl,      // enable or disable events of the GUID
    ScsiWmiDataBlockControl,  // enable or disable data collection of the GUID
} SCSIWMI_ENABLE_DISABLE_CONTROL;

// The registry path is left unset (NULL) unless the miniport names one; the MOF resource name
// is a UTF-16 string of the driver image's "MOFDATA" resource, or NULL for none.
typedef UCHAR (*PSCSIWMI_QUERY_REGINFO)(PVOID DeviceContext,
                                        PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                        PUNICODE_STRING* RegistryPath, PWCHAR* MofResourceName);
// Instances InstanceIndex .. InstanceIndex + InstanceCount - 1 go to Buffer, each starting on
// an 8-byte boundary after the previous one; their lengths go to InstanceLengthArray.
typedef UCHAR (*PSCSIWMI_QUERY_DATABLOCK)(PVOID DeviceContext,
                                          PSCSIWMI_REQUEST_CONTEXT RequestContext, ULONG GuidIndex,
                                          ULONG InstanceIndex, ULONG InstanceCount,
                                          PULONG InstanceLengthArray, ULONG BufferAvail,
                                          PUCHAR Buffer);
typedef UCHAR (*PSCSIWMI_SET_DATABLOCK)(PVOID DeviceContext,
                                        PSCSIWMI_REQUEST_CONTEXT RequestContext, ULONG GuidIndex,
                                        ULONG InstanceIndex, ULONG BufferSize, PUCHAR Buffer);
typedef UCHAR (*PSCSIWMI_SET_DATAITEM)(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                       ULONG GuidIndex, ULONG InstanceIndex, ULONG DataItemId,
                                       ULONG BufferSize, PUCHAR Buffer);
// One buffer: the input parameters on entry, the output parameters on return.
typedef UCHAR (*PSCSIWMI_EXECUTE_METHOD)(PVOID DeviceContext,
                                         PSCSIWMI_REQUEST_CONTEXT RequestContext, ULONG GuidIndex,
                                         ULONG InstanceIndex, ULONG MethodId, ULONG InBufferSize,
                                         ULONG OutBufferSize, PUCHAR Buffer);
typedef UCHAR (*PSCSIWMI_FUNCTION_CONTROL)(PVOID DeviceContext,
                                           PSCSIWMI_REQUEST_CONTEXT RequestContext, ULONG GuidIndex,
                                           SCSIWMI_ENABLE_DISABLE_CONTROL Function, BOOLEAN Enable);

typedef struct _SCSIWMILIB_CONTEXT {
    ULONG GuidCount;
    PSCSIWMIGUIDREGINFO GuidList;
    PSCSIWMI_QUERY_REGINFO QueryWmiRegInfo;
    PSCSIWMI_QUERY_DATABLOCK QueryWmiDataBlock;
    PSCSIWMI_SET_DATABLOCK SetWmiDataBlock;
    PSCSIWMI_SET_DATAITEM SetWmiDataItem;
    PSCSIWMI_EXECUTE_METHOD ExecuteWmiMethod;
    PSCSIWMI_FUNCTION_CONTROL WmiFunctionControl;
} SCSI_WMILIB_CONTEXT, *PSCSI_WMILIB_CONTEXT;
static_assert(sizeof(SCSI_WMILIB_CONTEXT) == 64);

extern "C" {

// Decodes the WNODE of a WMI request (MinorFunction: an IRP_MN_* sub-function), finds its
// GUID row and calls the matching callback. TRUE when the request is pending.
BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT WmiLibInfo, UCHAR MinorFunction,
                                    PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                    PVOID DataPath, ULONG BufferSize, PVOID Buffer);
// Records the answer. SRB_STATUS_DATA_OVERRUN with the size needed in BufferUsed becomes the
// buffer-too-small answer (a WNODE_TOO_SMALL) carrying the size the whole WNODE needs.
VOID ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT RequestContext, UCHAR SrbStatus,
                            ULONG BufferUsed);
UCHAR ScsiPortWmiGetReturnStatus(PSCSIWMI_REQUEST_CONTEXT RequestContext);
ULONG ScsiPortWmiGetReturnSize(PSCSIWMI_REQUEST_CONTEXT RequestContext);
// Fires an event of `Guid`, instance `InstanceIndex`, carrying EventDataSize bytes copied from
// EventData; PathId 0xFF makes it an adapter event, otherwise it is the LUN's. The caller's
// buffer is only read. Any IRQL.
VOID ScsiPortWmiFireLogicalUnitEvent(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                     UCHAR Lun, LPCGUID Guid, ULONG InstanceIndex,
                                     ULONG EventDataSize, PVOID EventData);

}  // extern "C"

#define ScsiPortWmiFireAdapterEvent(HwDeviceExtension, Guid, InstanceIndex, EventDataSize, \
                                    EventData)                                             \
    ScsiPortWmiFireLogicalUnitEvent(HwDeviceExtension, 0xFF, 0, 0, Guid, InstanceIndex,    \
                                    EventDataSize, EventData)
