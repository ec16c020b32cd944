// Management request dispatch: classifies an SRB_IO_CONTROL by signature, picks the handler by
// control code and tells start-I/O whether the request stays pending. Owns the gate every
// request passes (payload bounds, kernel-only codes); never touches adapter state itself.
#include "crvstor/bridge/mgmt_dispatch.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/mailbox.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"

// Control codes the dispatchers handle themselves (masked with CRV_IOCTL_CODE_MASK).
#define MGD_CODE_NO_OPERATION 0x8000011FU
// This code and the next are matched in CrvStorHandleCorvaneIoControl before the table is
// searched, so neither has a row in MgdCorvaneTable.
#define MGD_CODE_READ_TRACE_COMMON 0x80000147U
#define MGD_CODE_READ_TRACE_PORT 0x80000148U
// The ring CrvStorUtilReadTraceBufferV2 copies.
#define MGD_TRACE_V2_COMMON 0
#define MGD_TRACE_V2_PORT 1
// The authentication codes are matched as one range, 0x80000330 to 0x80000336, ahead of the table.
// 0x80000333 lies inside it and is the one code that passes without an authentication context.
#define MGD_CODE_AUTH_FIRST 0x80000330U
#define MGD_CODE_AUTH_ALWAYS 0x80000333U
#define MGD_CODE_AUTH_LAST 0x80000336U
// This code lies outside the range from MGD_CODE_VPORT_CREATE to MGD_CODE_VPORT_FIND, so it
// reaches the virtual-port dispatcher through its own row in MgdCorvaneTable.
#define MGD_CODE_VPORT_TARGET_MAPPING 0x8000020AU
#define MGD_CODE_VPORT_CREATE 0x80000310U
#define MGD_CODE_VPORT_CREATE_FROM_PORT 0x80000311U
#define MGD_CODE_VPORT_DELETE 0x80000312U
#define MGD_CODE_VPORT_RESOURCES 0x80000314U
#define MGD_CODE_VPORT_ATTRIBUTES 0x80000315U
#define MGD_CODE_VPORT_LIST 0x80000316U
#define MGD_CODE_NPIV_RESOURCES 0x80000317U
#define MGD_CODE_VPORT_NOP1 0x80000318U
#define MGD_CODE_VPORT_NOP2 0x80000319U
#define MGD_CODE_VPORT_TABLE 0x8000031AU
// Upper end of the range that MgdFindEntry sends to the virtual-port dispatcher. A virtual-port
// code above it needs a wider range or its own row in MgdCorvaneTable.
#define MGD_CODE_VPORT_FIND 0x8000031BU

// Return code of an authentication request on an adapter without authentication context.
#define MGD_RETURN_NO_AUTH_CONTEXT 11

// Virtual-port index of the HBA API target mapping (bits 20-27 of the control code); the
// physical port is index 255 to the handler.
#define MGD_VPORT_INDEX_SHIFT 20
#define MGD_VPORT_INDEX_MASK 0xFFU
#define MGD_PHYSICAL_PORT_INDEX 255

// The create request (0x80000310) always starts at byte 32 of the request; both creates carry
// the 300-byte virtual-port record.
#define MGD_VPORT_CREATE_OFFSET 32
// With the start at byte 32, a create request must transfer at least 32 + 300 = 332 bytes.
#define MGD_VPORT_RECORD_SIZE 300
// The port description of 0x80000311 ends with the flags word at payload byte 276.
#define MGD_VPORT_FLAGS_OFFSET 276
// 0x8000031B: payload word 2 receives the virtual-port id, 0xFFFFFF when none matches.
#define MGD_VPORT_FIND_RESULT_OFFSET 8
// The caller's word receives 0x00FFFFFF, with the top byte zero, so a comparison with 0xFFFFFFFF
// does not match.
#define MGD_VPORT_NOT_FOUND 0xFFFFFFU

// Entry flags.
#define MGD_KERNEL_ONLY 0x01  // carries a code pointer or a kernel buffer: kernel partner only
#define MGD_VIRTUAL 0x02      // the virtual-port dispatcher

// Row type of both MgdCorvaneTable and MgdVirtualTable. The code is compared after the caller bits
// have been masked off, so rows hold the bare code.
struct MgdEntry {
    ULONG code;
    PCRV_MGMT_HANDLER handler;  // null: the handler is not built yet
    // Passed to MgdNotBuilt for its trace line when the handler is null. It plays no part in the
    // lookup, so it may differ from the handler's own name, as in the no-operation row.
    PCSTR name;
    // Tested in CrvStorHandleCorvaneIoControl only. CrvStorHandleVirtIoctl does not look at the
    // flags of its rows, so setting MGD_KERNEL_ONLY in MgdVirtualTable would have no effect.
    UCHAR flags;
};

// Declared ahead because the table below stores its address before the function is defined.
static BOOLEAN MgdNoOperation(CrvDeviceExtension* Adapter, PVOID Srb);

// A handler the management subsystem has not built yet; the management work replaces it.
#define MGD_NOT_BUILT(code, name, flags) \
    { code, nullptr, name, flags }

// Searched from the top by MgdFindEntry, which takes the first row with an equal code. The codes
// are distinct, so the order of rows does not matter, but a duplicate added lower down would never
// be reached. Two codes may share a handler, as 0x8000011C and 0x80000208 do.
static const MgdEntry MgdCorvaneTable[] = {
    {0x80000003, CrvStorIoctlReturnSwDate, "CrvStorIoctlReturnSwDate", 0},
    MGD_NOT_BUILT(0x80000006, "CrvStorIoctlResetAdapter", 0),
    MGD_NOT_BUILT(0x80000127, "CrvStorIoctlResetAdapter", 0),
    MGD_NOT_BUILT(0x80000100, "CrvStorIoctlReturnHbaInfo", 0),
    MGD_NOT_BUILT(0x80000106, "CrvStorIoctlIssueMb", 0),
    MGD_NOT_BUILT(0x80000107, "CrvStorIoctlDiagIlock", 0),
    MGD_NOT_BUILT(0x80000108, "CrvStorIoctlReadReg", 0),
    MGD_NOT_BUILT(0x80000109, "CrvStorIoctlWriteReg", 0),
    MGD_NOT_BUILT(0x8000010A, "CrvStorIoctlReadDhim", 0),
    MGD_NOT_BUILT(0x8000010B, "CrvStorIoctlWriteDhim", 0),
    {0x8000010C, CrvStorIoctlRev, "CrvStorIoctlRev", 0},
    MGD_NOT_BUILT(0x8000010F, "CrvStorIoctlRwTest", 0),
    MGD_NOT_BUILT(0x80000110, "CrvStorIoctlFakeBusReset", 0),
    MGD_NOT_BUILT(0x80000112, "CrvStorIoctlResetDiscovery", 0),
    {0x80000115, CrvStorIoctlInquireParam, "CrvStorIoctlInquireParam", 0},
    {0x80000116, CrvStorIoctlIssueParse, "CrvStorIoctlIssueParse", 0},
    {0x80000117, CrvStorIoctlInquireDrvParams, "CrvStorIoctlInquireDrvParams", 0},
    {0x80000119, CrvStorIoctlInquireStrParams, "CrvStorIoctlInquireStrParams", 0},
    MGD_NOT_BUILT(0x8000011A, "CrvStorIoctlInquireNodeMap", 0),
    MGD_NOT_BUILT(0x8000011B, "CrvStorIoctlInquireScsiId", 0),
    {0x8000011C, CrvStorIoctlSendCtCommand, "CrvStorIoctlSendCtCommand", 0},
    {0x80000208, CrvStorIoctlSendCtCommand, "CrvStorIoctlSendCtCommand", 0},
    {0x8000011D, CrvStorIoctlScsiPassthru, "CrvStorIoctlScsiPassthru", 0},
    MGD_NOT_BUILT(0x8000011E, "CrvStorIoctlInquireNodeList", 0),
    {MGD_CODE_NO_OPERATION, MgdNoOperation, "DhiCommonReturnFalse", 0},
    MGD_NOT_BUILT(0x80000120, "CrvStorIoctlEnableCtReceive", MGD_KERNEL_ONLY),
    {0x80000123, CrvStorIoctlCancelCtReceive, "CrvStorIoctlCancelCtReceive", MGD_KERNEL_ONLY},
    {0x80000124, CrvStorIoctlGetBusNumber, "CrvStorIoctlGetBusNumber", MGD_KERNEL_ONLY},
    {0x80000125, CrvStorIoctlSetDmaAdapter, "CrvStorIoctlSetDmaAdapter", MGD_KERNEL_ONLY},
    {0x80000126, CrvStorIoctlEnumShutdown, "CrvStorIoctlEnumShutdown", MGD_KERNEL_ONLY},
    {0x80000128, CrvStorIoctlSetDumpEnv, "CrvStorIoctlSetDumpEnv", 0},
    {0x80000129, CrvStorIoctlGetDrvDumpRegion, "CrvStorIoctlGetDrvDumpRegion", 0},
    {0x8000012A, CrvStorIoctlDrvDumpEvent, "CrvStorIoctlDrvDumpEvent", 0},
    {0x8000012B, CrvStorIoctlLoopbackTest, "CrvStorIoctlLoopbackTest", 0},
    MGD_NOT_BUILT(0x80000130, "CrvStorIoctlReturnA8AC", 0),
    MGD_NOT_BUILT(0x80000131, "CrvStorIoctlInquireLunInfo", 0),
    {0x80000132, CrvStorIoctlIssueEls, "CrvStorIoctlIssueEls", 0},
    {0x80000133, CrvStorIoctlInquireDownCalls, "CrvStorIoctlInquireDownCalls", MGD_KERNEL_ONLY},
    {0x80000134, CrvStorIoctlFcpPassthru, "CrvStorIoctlFcpPassthru", 0},
    {0x80000135, CrvStorIoctlGetDrvInfo, "CrvStorIoctlGetDrvInfo", 0},
    {0x80000136, CrvStorIoctlGetVpdInfo, "CrvStorIoctlGetVpdInfo", 0},
    MGD_NOT_BUILT(0x80000137, "CrvStorIoctlDirectRegAccess", 0),
    MGD_NOT_BUILT(0x80000138, "CrvStorIoctlBIUDiag", 0),
    MGD_NOT_BUILT(0x8000013A, "CrvStorIoctlGetPortCounters", 0),
    MGD_NOT_BUILT(0x8000013B, "CrvStorIoctlIssueMbWExt", 0),
    {0x8000013C, CrvStorIoctlDebugControl, "CrvStorIoctlDebugControl", 0},
    {0x8000013E, CrvStorIoctlReadEventLog, "CrvStorIoctlReadEventLog", 0},
    MGD_NOT_BUILT(0x8000013F, "CrvStorIoctlGetFcoeParams", 0),
    MGD_NOT_BUILT(0x80000140, "CrvStorIoctlGetFcoeFcfRecord", 0),
    {0x80000141, CrvStorIoctlGetFcfTableEntry, "CrvStorIoctlGetFcfTableEntry", 0},
    MGD_NOT_BUILT(0x80000143, "CrvStorIoctlIssueMbDhi4", 0),
    MGD_NOT_BUILT(0x80000144, "CrvStorIoctlGetTrunkInfo", 0),
    MGD_NOT_BUILT(0x80000149, "CrvStorIoctlSetLunVFA", 0),
    MGD_NOT_BUILT(0x8000014A, "CrvStorIoctlGetVfaLunList", 0),
    MGD_NOT_BUILT(0x8000014B, "CrvStorIoctlVfaTable", 0),
    MGD_NOT_BUILT(0x8000014C, "CrvStorIoctlGetVfaLunListV2", 0),
    MGD_NOT_BUILT(0x8000014D, "CrvStorIoctlSetLunVFAV2", 0),
    MGD_NOT_BUILT(0x8000014E, "CrvStorIoctlSetLunVFAV3", 0),
    MGD_NOT_BUILT(0x8000014F, "CrvStorIoctlVfaTableV2", 0),
    MGD_NOT_BUILT(0x80000150, "CrvStorIoctlGetTrunkInfoEx", 0),
    {0x80000200, CrvStorIoctlTraceBuffer, "CrvStorIoctlTraceBuffer", MGD_KERNEL_ONLY},
    {0x80000201, CrvStorIoctlReadTraceBuffer, "CrvStorIoctlReadTraceBuffer", MGD_KERNEL_ONLY},
    {0x80000202, CrvStorIoctlResetTraceBuffer, "CrvStorIoctlResetTraceBuffer", 0},
    MGD_NOT_BUILT(0x80000203, "CrvStorHbaApiGetAdapterAttributes", 0),
    MGD_NOT_BUILT(0x80000204, "CrvStorHbaApiGetPortAttributes", 0),
    MGD_NOT_BUILT(0x80000205, "CrvStorHbaApiGetPortStatistics", 0),
    MGD_NOT_BUILT(0x80000206, "CrvStorHbaApiGetDiscPortAttributes", 0),
    MGD_NOT_BUILT(0x80000207, "CrvStorHbaApiGetPortAttributesByWwn", 0),
    {MGD_CODE_VPORT_TARGET_MAPPING, CrvStorHandleVirtIoctl, "CrvStorHandleVirtIoctl", MGD_VIRTUAL},
    MGD_NOT_BUILT(0x8000020B, "CrvStorHbaApiFcpPersistentBinding", 0),
    MGD_NOT_BUILT(0x8000020C, "CrvStorHbaApiGetEventBuffer", 0),
    MGD_NOT_BUILT(0x8000020D, "CrvStorHbaApiSetRnidMgmtInfo", 0),
    MGD_NOT_BUILT(0x8000020E, "CrvStorHbaApiGetRnidMgmtInfo", 0),
    {0x8000020F, CrvStorHbaApiSendRnid, "CrvStorHbaApiSendRnid", 0},
    MGD_NOT_BUILT(0x80000213, "CrvStorHbaApiRefreshInfo", 0),
    MGD_NOT_BUILT(0x80000240, "CrvNvmeGetHostNQN", 0),
    MGD_NOT_BUILT(0x80000241, "CrvNvmeSubSysConfig", 0),
    MGD_NOT_BUILT(0x80000242, "CrvNvmeGetSubSysList", 0),
    MGD_NOT_BUILT(0x80000243, "CrvBridgeNvmePassthru", 0),
    MGD_NOT_BUILT(0x80000300, "CrvStorIoctlScsiMap", MGD_KERNEL_ONLY),
    MGD_NOT_BUILT(0x80000301, "CrvStorIoctlLunMasking", 0),
    MGD_NOT_BUILT(0x80000302, "CrvStorIoctlInquireLunList", 0),
    MGD_NOT_BUILT(0x80000303, "CrvStorIoctlLunMapping", 0),
    MGD_NOT_BUILT(0x80000304, "CrvStorIoctlNodeBinding", 0),
    MGD_NOT_BUILT(0x80000305, "CrvStorIoctlMultiLunMasking", 0),
    MGD_NOT_BUILT(0x80000306, "CrvStorIoctlBusChange", 0),
    MGD_NOT_BUILT(0x80000350, "CrvStorIoctlSetIoStatConfig", 0),
    MGD_NOT_BUILT(0x80000351, "CrvStorIoctlSetIoStatTarget", 0),
    MGD_NOT_BUILT(0x80000352, "CrvStorIoctlGetIoStatTarget", 0),
    {0x80000401, CrvStorIoctlReadTraceBufferEx, "CrvStorIoctlReadTraceBufferEx", MGD_KERNEL_ONLY},
    MGD_NOT_BUILT(0x80000500, "CrvStorIoctlResetQueueDepth", 0),
};

// The key is the pair of signature class and code, because the small code numbers repeat between
// classes: code 4 belongs to both CRV_SIGNATURE_ZQOS and CRV_SIGNATURE_MXTOOL.
struct MgdOemEntry {
    UCHAR signatureClass;
    ULONG code;
    PCRV_MGMT_HANDLER handler;  // null: the handler is not built yet
    PCSTR name;
};

// An OEM handler the management subsystem has not built yet; the management work replaces it.
#define MGD_OEM_NOT_BUILT(signatureClass, code, name) \
    { signatureClass, code, nullptr, name }

// Every row has a null handler, so a match ends in MgdNotBuilt. It completes with the same SRB
// status as an unknown code, and the trace line is what tells the two apart.
static const MgdOemEntry MgdOemTable[] = {
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZEVCSMI, 1, "CrvOemCsmiGetDriverInfo"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZEVCSMI, 2, "CrvOemCsmiGetCntlrConfig"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZEVCSMI, 3, "CrvOemCsmiGetCntlrStatus"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZEVFC, 1, "CrvOemFcGetLunInfo"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZEVFC, 2, "CrvOemFcScsiPassthru"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZEVFC, 3, "CrvOemFcGetTargetInfo"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZQOS, 4, "CrvZevSetQosConfig"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZQOS, 5, "CrvZevGetQosConfig"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZQOS, 6, "CrvZevSetQosGlobalFlag"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_ZQOS, 7, "CrvZevGetQosGlobalFlag"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_MXTOOL, 4, "CrvOemToolSetLogMode"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_MXTOOL, 5, "CrvOemToolSetQueueDepth"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_MXTOOL, 6, "CrvOemToolResetLun"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_MXTOOL, 7, "CrvOemToolResetLun"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_MXTOOL, 8, "CrvOemToolResetTarget"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_MXTOOL, 9, "CrvOemToolSetDeviceBusy"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_MXTOOL, 10, "CrvOemToolSetDeviceReady"),
    MGD_OEM_NOT_BUILT(CRV_SIGNATURE_MXTOOL, 11, "CrvOemFcScsiPassthru"),
};

static void MgdSetSrbStatus(PVOID Srb, UCHAR Status) {
    SrbSetSrbStatus(Srb, Status);
}

// The answer of a handler the management subsystem has not built yet.
static BOOLEAN MgdNotBuilt(CrvDeviceExtension* Adapter, PVOID Srb, PCSTR Name, ULONG Code) {
    CrvDebugTraceAdapter(Adapter, "CrvStorIoctl: %s not built: code: %X...\n", Name, Code);
    // The dispatchers store success before they pick a handler, and FALSE alone would let the
    // request complete with it. The status therefore has to be overwritten here.
    MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
}

// 0x8000011F: nothing to do; the request completes with success.
static BOOLEAN MgdNoOperation(CrvDeviceExtension* Adapter, PVOID Srb) {
    // The SRB is left alone on purpose: its status is already the success that
    // CrvStorHandleCorvaneIoControl stored before the lookup.
    UNREFERENCED_PARAMETER(Srb);
    return DhiCommonReturnFalse(Adapter->portObject);
}

// Returns the start of the request's data buffer, or null when there is no buffer or it is shorter
// than the header. The result is not a copy, so writes to Timeout or ReturnCode land in the
// request's own buffer. The signature and the header's Length field are not examined; bounds come
// from the SRB's transfer length.
PSRB_IO_CONTROL CrvStorIoctlGetHeader(PVOID Srb) {
    PVOID buffer = CrvSrbGetDataBuffer(Srb);
    if (buffer == nullptr || CrvSrbGetDataTransferLength(Srb) < sizeof(SRB_IO_CONTROL)) {
        return nullptr;
    }
    return (PSRB_IO_CONTROL)buffer;
}

// The payload starts at a different offset for a caller that sets the 64-bit bit in its control
// code. Without a readable header the ordinary offset is returned, so the result says nothing
// about whether the payload is present; CrvStorIoctlHasRoom decides that.
ULONG CrvStorIoctlPayloadOffset(PVOID Srb) {
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    if (header != nullptr && (header->ControlCode & CRV_IOCTL_64BIT_CALLER) != 0) {
        return CRV_IOCTL_PAYLOAD_OFFSET_64;
    }
    return CRV_IOCTL_PAYLOAD_OFFSET;
}

// Does no bounds check and cannot report failure, so the caller must already know that the buffer
// exists and reaches the payload. CrvStorIoctlGetPayload is the variant that checks and returns
// null.
PUCHAR CrvStorIoctlGetIoctlBuffer(CrvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    return (PUCHAR)CrvSrbGetDataBuffer(Srb) + CrvStorIoctlPayloadOffset(Srb);
}

// Tells whether a fixed part ending at FixedEnd, followed by Count elements, fits in the transfer
// length. FixedEnd is measured from PayloadOffset, and PayloadOffset from the start of the request
// including its header.
BOOLEAN CrvStorIoctlHasRoom(PVOID Srb, ULONG PayloadOffset, ULONG64 FixedEnd, ULONG Count,
                            ULONG ElementSize) {
    // The limit on FixedEnd is what keeps the 64-bit sum below from wrapping; a larger value is
    // refused rather than truncated.
    if (CrvStorIoctlGetHeader(Srb) == nullptr || FixedEnd > MAXULONG) {
        return FALSE;
    }
    // The casts make the arithmetic 64 bits wide before it can overflow. With all four inputs at
    // 0xFFFFFFFF the sum is exactly 2^64 - 1, so it cannot wrap. In 32 bits, a Count of 0x40000000
    // with 4-byte elements would come out as 0.
    ULONG64 end = (ULONG64)PayloadOffset + FixedEnd + (ULONG64)Count * ElementSize;
    // A request that ends exactly at the transfer length fits.
    return (BOOLEAN)(end <= CrvSrbGetDataTransferLength(Srb));
}

// Offset counts from the start of the request, not from the payload, so the 64-bit caller bit does
// not shift it. An offset inside the header is refused, which keeps the returned range from
// overlapping the header fields.
PUCHAR CrvStorIoctlGetRequestBytes(PVOID Srb, ULONG Offset, ULONG Length) {
    if (Offset < sizeof(SRB_IO_CONTROL) || !CrvStorIoctlHasRoom(Srb, Offset, Length, 0, 0)) {
        return nullptr;
    }
    return (PUCHAR)CrvSrbGetDataBuffer(Srb) + Offset;
}

// Returns the start of the payload, not the start of the elements, or null when the whole does not
// fit. For example, FixedEnd 16, Count 4 and ElementSize 8 require 16 + 32 = 48 bytes after the
// payload offset.
PUCHAR CrvStorIoctlGetPayloadRoom(PVOID Srb, ULONG64 FixedEnd, ULONG Count, ULONG ElementSize) {
    ULONG offset = CrvStorIoctlPayloadOffset(Srb);
    if (!CrvStorIoctlHasRoom(Srb, offset, FixedEnd, Count, ElementSize)) {
        return nullptr;
    }
    return (PUCHAR)CrvSrbGetDataBuffer(Srb) + offset;
}

PUCHAR CrvStorIoctlGetPayload(PVOID Srb, ULONG Length) {
    return CrvStorIoctlGetPayloadRoom(Srb, Length, 0, 0);
}

// Returns FALSE so that a handler can refuse and finish in one return statement, with the request
// not left pending.
BOOLEAN CrvStorIoctlRefuse(PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
}

// Reports through the header's ReturnCode and leaves the SRB status as it was. The header is used
// without a null test, so call this only after CrvStorIoctlGetHeader or one of the payload checks
// has succeeded.
BOOLEAN CrvStorIoctlAnswer(PVOID Srb, ULONG ReturnCode) {
    CrvStorIoctlGetHeader(Srb)->ReturnCode = ReturnCode;
    return FALSE;
}

// Decides by the RequestorMode of the IRP behind the SRB. A request with no original IRP counts as
// not coming from the kernel, so the kernel-only codes are refused to it.
BOOLEAN CrvStorIoctlIsKernelCaller(PVOID Srb) {
    PIRP irp = (PIRP)SrbGetOriginalRequest(Srb);
    return (BOOLEAN)(irp != nullptr && irp->RequestorMode == KernelMode);
}

// Start-I/O; at most DISPATCH.
BOOLEAN CrvStorHandleIoControl(CrvDeviceExtension* Adapter, PVOID Srb) {
    CRV_ASSERT_IRQL(PASSIVE_LEVEL, DISPATCH_LEVEL);
    // Success is the starting status: a handler with nothing to report simply returns FALSE, and
    // each failure path must overwrite it.
    MgdSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    // The dispatchers below use the header without testing it for null, so an accepted class must
    // imply that the whole header is present.
    UCHAR signatureClass = CrvStorIoctlValidateSignature(Adapter, Srb);
    switch (signatureClass) {
        case CRV_SIGNATURE_KT6000:
            return CrvStorHandleCorvaneIoControl(Adapter, Srb);
        case CRV_SIGNATURE_ZEVCSMI:
        case CRV_SIGNATURE_ZEVFC:
        case CRV_SIGNATURE_ZQOS:
        case CRV_SIGNATURE_MXTOOL:
            return CrvStorHandleOemIoControl(Adapter, Srb, signatureClass);
        default:
            MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
            return FALSE;
    }
}

// Looks in MgdCorvaneTable first and falls back to the virtual-port range, so a row in the table
// takes precedence over the range. Returns null for an unknown code.
static const MgdEntry* MgdFindEntry(ULONG Code) {
    for (const MgdEntry& entry : MgdCorvaneTable) {
        if (entry.code == Code) {
            return &entry;
        }
    }
    // The range is wider than the set of known codes. 0x80000313, for instance, is passed on here
    // and then rejected by CrvStorHandleVirtIoctl, which has no row for it.
    if (Code >= MGD_CODE_VPORT_CREATE && Code <= MGD_CODE_VPORT_FIND) {
        // Static because its address outlives the call. The one entry stands for every code in the
        // range, so its code field is not the request's code; callers must keep using their own
        // masked value.
        static const MgdEntry virtualEntry = {MGD_CODE_VPORT_CREATE, CrvStorHandleVirtIoctl,
                                              "CrvStorHandleVirtIoctl", MGD_VIRTUAL};
        return &virtualEntry;
    }
    return nullptr;
}

// Start-I/O; at most DISPATCH.
BOOLEAN CrvStorHandleCorvaneIoControl(CrvDeviceExtension* Adapter, PVOID Srb) {
    CRV_ASSERT_IRQL(PASSIVE_LEVEL, DISPATCH_LEVEL);
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    if (CrvStorIsManagementTraceOn()) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorHandleCorvaneIoControl: Processing sub-ioctl: code: %X...\n",
                             header->ControlCode);
    }
    MgdSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    // The default is written into the request itself, so handlers that read the header afterwards
    // find it there.
    if (header->Timeout == 0) {
        header->Timeout = CRV_IOCTL_DEFAULT_TIMEOUT;
    }
    // Only this copy is masked. The header keeps the full control code, because the 64-bit caller
    // bit and the virtual-port index are still read from it later.
    ULONG code = header->ControlCode & CRV_IOCTL_CODE_MASK;
    if (code == MGD_CODE_READ_TRACE_COMMON) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIoctl: calling CrvStorUtilReadTraceBufferV2...\n");
        return CrvStorUtilReadTraceBufferV2(Adapter, Srb, MGD_TRACE_V2_COMMON);
    }
    if (code == MGD_CODE_READ_TRACE_PORT) {
        CrvDebugTraceAdapter(Adapter, "CrvStorIoctl: calling CrvStorUtilReadTempBufferV2...\n");
        return CrvStorUtilReadTraceBufferV2(Adapter, Srb, MGD_TRACE_V2_PORT);
    }
    if (code >= MGD_CODE_AUTH_FIRST && code <= MGD_CODE_AUTH_LAST) {
        // With no context, 0x80000330 completes with SRB status success and ReturnCode 11, so the
        // caller has to look at ReturnCode to see the refusal. 0x80000333 goes on to the line
        // below instead.
        if (code != MGD_CODE_AUTH_ALWAYS && Adapter->authContext == nullptr) {
            header->ReturnCode = MGD_RETURN_NO_AUTH_CONTEXT;
            return FALSE;
        }
        return MgdNotBuilt(Adapter, Srb, "CrvAuthIoctl", code);
    }
    const MgdEntry* entry = MgdFindEntry(code);
    if (entry == nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorHandleCorvaneIoControl: Unrecognized sub-ioctl: code: %X...\n", code);
        MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    // The gate comes before the handler test and the call, so no table handler marked kernel-only
    // runs for another caller. A new row whose payload carries a code pointer or kernel buffer
    // needs the flag, since nothing later in this dispatcher checks it.
    if ((entry->flags & MGD_KERNEL_ONLY) != 0 && !CrvStorIoctlIsKernelCaller(Srb)) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorHandleCorvaneIoControl: Kernel caller required: code: %X...\n", code);
        MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    if (entry->handler == nullptr) {
        return MgdNotBuilt(Adapter, Srb, entry->name, code);
    }
    // The handler's result goes straight back to start-I/O, so each handler decides for itself
    // whether the request stays pending.
    return entry->handler(Adapter, Srb);
}

// Start-I/O; at most DISPATCH.
BOOLEAN CrvStorHandleOemIoControl(CrvDeviceExtension* Adapter, PVOID Srb, UCHAR Class) {
    CRV_ASSERT_IRQL(PASSIVE_LEVEL, DISPATCH_LEVEL);
    // An offline adapter is turned away before the table is searched, but only below DHI level 4;
    // at that level the offLine field is not considered here.
    if (Adapter->DHILevel != DHI_LEVEL_4 && Adapter->offLine != 0) {
        MgdSetSrbStatus(Srb, SRB_STATUS_NO_HBA);
        return FALSE;
    }
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    if (header->Timeout == 0) {
        header->Timeout = CRV_IOCTL_DEFAULT_TIMEOUT;
    }
    for (const MgdOemEntry& entry : MgdOemTable) {
        // Unlike the Corvane path, the control code is compared unmasked, so a request with any
        // additional bit set matches no row.
        if (entry.signatureClass == Class && entry.code == header->ControlCode) {
            if (entry.handler == nullptr) {
                return MgdNotBuilt(Adapter, Srb, entry.name, header->ControlCode);
            }
            return entry.handler(Adapter, Srb);
        }
    }
    MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
}

// The virtual-port request's code, without the caller bits.
static ULONG MgdVirtualCode(PVOID Srb) {
    // Reads the code again from the header because handlers receive only the adapter and the SRB,
    // not the code the dispatcher has already masked.
    return CrvStorIoctlGetHeader(Srb)->ControlCode & CRV_IOCTL_CODE_MASK;
}

// 0x8000020A: the HBA API target mapping of the physical port (index 0) or a virtual port.
static BOOLEAN MgdVportTargetMapping(CrvDeviceExtension* Adapter, PVOID Srb) {
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    ULONG code = MgdVirtualCode(Srb);
    // For control code 0x8030020A the shift gives 0x803 and the mask leaves index 3. The index
    // must come from the full control code, since the masked one has to equal 0x8000020A to get
    // here.
    ULONG index = (header->ControlCode >> MGD_VPORT_INDEX_SHIFT) & MGD_VPORT_INDEX_MASK;
    // Index 0 in the control code means the physical port, which is traced as 255; other values
    // are used as they are.
    if (index == 0) {
        CrvDebugTraceAdapter(Adapter, "CrvStorHandleVirtIoctl: target mapping: index: %d...\n",
                             (ULONG)MGD_PHYSICAL_PORT_INDEX);
        return MgdNotBuilt(Adapter, Srb, "CrvStorHbaApiFcpTargetMapping", code);
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorHandleVirtIoctl: target mapping: index: %d...\n", index);
    return MgdNotBuilt(Adapter, Srb, "CrvVirtualFcpTargetMapping", code);
}

// 0x80000310: a create carrying the whole virtual-port record; a reservation while NPIV is off.
static BOOLEAN MgdVportCreate(CrvDeviceExtension* Adapter, PVOID Srb) {
    ULONG code = MgdVirtualCode(Srb);
    // Only the presence of the record matters here, so the returned pointer is dropped. The test
    // precedes the NPIV branch, so a short request is refused in both modes.
    if (CrvStorIoctlGetRequestBytes(Srb, MGD_VPORT_CREATE_OFFSET, MGD_VPORT_RECORD_SIZE) ==
        nullptr) {
        MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    if (Adapter->EnableNPIV == 0) {
        return MgdNotBuilt(Adapter, Srb, "CrvVirtualReserveVport", code);
    }
    return MgdNotBuilt(Adapter, Srb, "CrvVirtualCreateVport", code);
}

// 0x80000311: a create from a port description that reaches its flags word.
static BOOLEAN MgdVportCreateFromPort(CrvDeviceExtension* Adapter, PVOID Srb) {
    // The flags word ends at 276 + 4 = 280, so the payload must have at least 280 bytes.
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, MGD_VPORT_FLAGS_OFFSET + sizeof(ULONG));
    if (payload == nullptr) {
        MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    // The create request is built from the description (names unless flag bit 1 is set) for
    // the creator, which the virtual-port management work brings.
    return MgdNotBuilt(Adapter, Srb, "CrvVirtualCreateVport", MgdVirtualCode(Srb));
}

// 0x80000312: with NPIV off there is nothing to delete, and the request succeeds.
static BOOLEAN MgdVportDelete(CrvDeviceExtension* Adapter, PVOID Srb) {
    // Returning FALSE without touching the SRB leaves the success status that the dispatcher
    // stored earlier.
    if (Adapter->EnableNPIV == 0) {
        return FALSE;
    }
    return MgdNotBuilt(Adapter, Srb, "CrvVirtualDeleteVport", MgdVirtualCode(Srb));
}

// 0x80000318 and 0x80000319: nothing to do; the request completes with success.
static BOOLEAN MgdVportNoOperation(CrvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    return FALSE;
}

// 0x8000031B: the virtual-port id of the WWPN in the payload, or all ones in word 2.
static BOOLEAN MgdVportFind(CrvDeviceExtension* Adapter, PVOID Srb) {
    // Requires 8 + 4 = 12 payload bytes: the 8-byte WWPN that is searched for and the result word
    // behind it.
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, MGD_VPORT_FIND_RESULT_OFFSET + 4);
    if (payload == nullptr) {
        MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    // An id of 0 means that no virtual port matched, so 0 is never reported to the caller as an
    // id.
    ULONG id = CrvVirtualFindVportByWwn(payload, &Adapter->vportTable);
    ULONG result = id != 0 ? id : MGD_VPORT_NOT_FOUND;
    // Copied as bytes because the payload pointer carries no alignment guarantee. The result goes
    // to bytes 8 to 11 and leaves the WWPN in front of it intact.
    RtlCopyMemory(payload + MGD_VPORT_FIND_RESULT_OFFSET, &result, sizeof(result));
    // A miss is reported twice, by the result word and by the SRB status, and the word is written
    // first so that it is filled in either way.
    if (id == 0) {
        MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    }
    return FALSE;
}

// A row is reachable only if MgdFindEntry routes its code here, by the range or by a row in
// MgdCorvaneTable. Adding a code outside the range to this table alone has no effect.
static const MgdEntry MgdVirtualTable[] = {
    MGD_NOT_BUILT(MGD_CODE_VPORT_LIST, "CrvVirtualListVports", 0),
    {MGD_CODE_VPORT_TARGET_MAPPING, MgdVportTargetMapping, "CrvStorHbaApiFcpTargetMapping", 0},
    {MGD_CODE_VPORT_CREATE, MgdVportCreate, "CrvVirtualCreateVport", 0},
    {MGD_CODE_VPORT_CREATE_FROM_PORT, MgdVportCreateFromPort, "CrvVirtualCreateVport", 0},
    {MGD_CODE_VPORT_DELETE, MgdVportDelete, "CrvVirtualDeleteVport", 0},
    MGD_NOT_BUILT(MGD_CODE_VPORT_RESOURCES, "CrvVirtualGetVportResources", 0),
    MGD_NOT_BUILT(MGD_CODE_VPORT_ATTRIBUTES, "CrvVirtualGetVportAttributes", 0),
    MGD_NOT_BUILT(MGD_CODE_NPIV_RESOURCES, "CrvVirtualGetNpivResources", 0),
    MGD_NOT_BUILT(MGD_CODE_VPORT_TABLE, "CrvVirtualGetVportTable", 0),
    {MGD_CODE_VPORT_NOP1, MgdVportNoOperation, "MgdVportNoOperation", 0},
    {MGD_CODE_VPORT_NOP2, MgdVportNoOperation, "MgdVportNoOperation", 0},
    {MGD_CODE_VPORT_FIND, MgdVportFind, "CrvVirtualFindVportByWwn", 0},
};

// Start-I/O; at most DISPATCH.
BOOLEAN CrvStorHandleVirtIoctl(CrvDeviceExtension* Adapter, PVOID Srb) {
    CRV_ASSERT_IRQL(PASSIVE_LEVEL, DISPATCH_LEVEL);
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    // The header arrives with whatever the caller left in ReturnCode, so it is cleared before any
    // handler runs. The Corvane dispatcher does not do this for its other handlers.
    header->ReturnCode = 0;
    ULONG code = MgdVirtualCode(Srb);
    for (const MgdEntry& entry : MgdVirtualTable) {
        if (entry.code == code) {
            if (entry.handler == nullptr) {
                return MgdNotBuilt(Adapter, Srb, entry.name, code);
            }
            return entry.handler(Adapter, Srb);
        }
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorHandleVirtIoctl: Unrecognized sub-ioctl: code: %X...\n",
                         code);
    // Reached by a code inside the routed range that has no row, such as 0x80000313. It replaces
    // the success status stored by the Corvane dispatcher.
    MgdSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
}
