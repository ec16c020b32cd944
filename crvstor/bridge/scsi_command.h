// The SCSI path of the bridge: the FCP command images (fcp_images.cpp), the start, filter and
// issue of a command (scsi_start.cpp), its completion and error mapping (scsi_complete.cpp)
// and the LUN contexts, LUN map and REPORT LUNS probe (lun_map.cpp).
#pragma once

#include "crvstor/bridge/bridge_hostif.h"

#include "crvstor/bridge/crvstor.h"
#include "crvstor/bridge/lun_context.h"

struct SrbContext;
struct CrvBindingTable;

#define CRV_START_SCSI_STATUS 0  // the SRB status says what to do (0: issue from start-I/O)
#define CRV_START_SCSI_BUILT 1   // a DHI-4 command is built and may be issued
#define CRV_START_SCSI_NVME 2    // the NVMe path took the request

// Error report of a request whose scatter-gather list the adapter cannot be given.
#define CRV_REPORT_SG_LIST 202

// What an issue routine receives; it clears srb when it took the command.
struct CrvIssueBlock {
    PVOID srb;
    PVOID context;
};

// ---- FCP_CMND IU (32 bytes, wire order) ----

#define CRV_FCP_CDB_SIZE 16

#pragma pack(push, 1)
struct CrvFcpCmnd {
    UCHAR lun[8];                 // bytes 0-7: FCP_LUN
    UCHAR reserved8;              // byte 8: command reference number, 0
    UCHAR taskAttribute;          // byte 9: bits 0-2 attribute, bits 3-6 priority
    UCHAR taskManagement;         // byte 10: task-management flags
    UCHAR control;                // byte 11: RDDATA 2, WRDATA 1
    UCHAR cdb[CRV_FCP_CDB_SIZE];  // bytes 12-27
    UCHAR dataLength[4];          // bytes 28-31: FCP_DL, big-endian
};
#pragma pack(pop)
static_assert(sizeof(CrvFcpCmnd) == 32);
static_assert(FIELD_OFFSET(CrvFcpCmnd, lun) == 0);
static_assert(FIELD_OFFSET(CrvFcpCmnd, taskAttribute) == 9);
static_assert(FIELD_OFFSET(CrvFcpCmnd, taskManagement) == 10);
static_assert(FIELD_OFFSET(CrvFcpCmnd, control) == 11);
static_assert(FIELD_OFFSET(CrvFcpCmnd, cdb) == 12);
static_assert(FIELD_OFFSET(CrvFcpCmnd, dataLength) == 28);

#define CRV_FCP_RDDATA 0x02
#define CRV_FCP_WRDATA 0x01
#define CRV_FCP_ATTRIBUTE_SIMPLE 0
#define CRV_FCP_ATTRIBUTE_HEAD 1
#define CRV_FCP_ATTRIBUTE_ORDERED 2

// The FCP_CMND at the start of a context's request area.
FORCEINLINE CrvFcpCmnd* CrvFcpCmndOf(PUCHAR Area) {
    return (CrvFcpCmnd*)Area;
}

// ---- FCP_RSP IU (wire order), inside the 64 bytes every builder hands the adapter ----

#define CRV_FCP_RSP_AREA 64

#pragma pack(push, 1)
struct CrvFcpRsp {
    UCHAR reserved0[8];
    UCHAR retryDelay[2];      // bytes 8-9: status qualifier, bits 0-13 the retry delay timer
    UCHAR flags;              // byte 10: CRV_FCP_RSP_* below
    UCHAR scsiStatus;         // byte 11
    UCHAR residual[4];        // bytes 12-15: FCP_RESID, big-endian
    UCHAR senseLength[4];     // bytes 16-19: FCP_SNS_LEN, big-endian
    UCHAR responseLength[4];  // bytes 20-23: FCP_RSP_LEN, big-endian
    UCHAR info[CRV_FCP_RSP_AREA - 24];  // byte 24: FCP_RSP_INFO, then FCP_SNS_INFO
};
#pragma pack(pop)
static_assert(sizeof(CrvFcpRsp) == CRV_FCP_RSP_AREA);
static_assert(FIELD_OFFSET(CrvFcpRsp, retryDelay) == 8);
static_assert(FIELD_OFFSET(CrvFcpRsp, flags) == 10);
static_assert(FIELD_OFFSET(CrvFcpRsp, scsiStatus) == 11);
static_assert(FIELD_OFFSET(CrvFcpRsp, residual) == 12);
static_assert(FIELD_OFFSET(CrvFcpRsp, senseLength) == 16);
static_assert(FIELD_OFFSET(CrvFcpRsp, responseLength) == 20);
static_assert(FIELD_OFFSET(CrvFcpRsp, info) == 24);

// CrvFcpRsp::flags.
#define CRV_FCP_RSP_LEN_VALID 0x01
#define CRV_FCP_SNS_LEN_VALID 0x02
#define CRV_FCP_RESID_OVER 0x04
#define CRV_FCP_RESID_UNDER 0x08
#define CRV_FCP_RETRY_DELAY_MASK 0x3FFF
#define CRV_FCP_RSP_CODE_BYTE 3        // the response code within FCP_RSP_INFO
#define CRV_FCP_RSP_CODE_MIN_LENGTH 4  // FCP_RSP_LEN that carries a response code
#define CRV_FCP_RSP_CODE_TMF_COMPLETE 0

FORCEINLINE CrvFcpRsp* CrvFcpRspOf(PUCHAR Area) {
    return (CrvFcpRsp*)Area;
}

// FCP command codes (IOCB and WQE byte 29).
#define CRV_FCP_CMD_WRITE 0x98
#define CRV_FCP_CMD_READ 0x9A
#define CRV_FCP_CMD_NO_DATA 0x9C

// IocbType of the two DHI-4 forms (the IOCB forms use 1).
#define CRV_IOCB_TYPE_DHI4_BDE 0
#define CRV_IOCB_TYPE_DHI4_SGL 15

// ---- FCP images (fcp_images.cpp); build-I/O, any processor, the request's extension only ----

// The adapter time-out byte of a request time-out in seconds; Clamp (DHI-2/3 with SrbTimeout
// 1) turns "none" and anything above 60 into 60.
UCHAR CrvBridgeFcpTimeoutByte(ULONG TimeOutValue, BOOLEAN Clamp);
// TRUE on DHI-4 (issue with CrvBridgeIssueDHI4FCPCommand), FALSE on DHI-2/3.
BOOLEAN CrvBridgeBuildScsiCommand(CrvDeviceExtension* Adapter, IocbContext* Context);
void CrvBridgeBuildScsiCommandExtended(CrvDeviceExtension* Adapter, IocbContext* Context);
BOOLEAN CrvBridgeBuildDHI4ScsiCommand(CrvDeviceExtension* Adapter, IocbContext* Context);
BOOLEAN CrvBridgeBuildDHI4ScsiCommandSgl(CrvDeviceExtension* Adapter, IocbContext* Context);

// The request's path, target and LUN: the SrbContext's own address when it carries one.
void CrvBridgeGetRequestAddress(SrbContext* Request, PVOID Srb, PUCHAR Path, PUCHAR Target,
                                PUCHAR Lun);
// The LunContext of (Path, Target), null beyond path 7 or target 127.
LunContext* CrvBridgeGetLunContext(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target);

// ---- start, filter, issue (scsi_start.cpp) ----

UCHAR CrvBridgeStartScsiCommand(CrvDeviceExtension* Adapter, PVOID Srb);
// What the filter says of a built command.
#define CRV_FILTER_REFUSED TRUE  // not to be issued: the SRB status says why
#define CRV_FILTER_PASSED FALSE
BOOLEAN CrvBridgeFilterFCPCommand(CrvDeviceExtension* Adapter, PVOID Srb);
// Both issue routines take a CrvIssueBlock; the InSynch forms run under the adapter lock.
BOOLEAN CrvBridgeIssueFcpCommand(CrvDeviceExtension* Adapter, PVOID IssueBlock);
BOOLEAN CrvBridgeIssueFcpCommandInSynch(PVOID LockArgument, PVOID IssueBlock);
BOOLEAN CrvBridgeIssueIocbInSynch(PVOID LockArgument, PVOID Context);
// Always TRUE; the block's srb is cleared when the entry went to a work queue, else the SRB
// status is BUSY and every count it added is undone.
BOOLEAN CrvBridgeIssueDHI4FCPCommand(CrvDeviceExtension* Adapter, PVOID IssueBlock);
// StorPortDeviceBusy for every LUN of (Path, Target) with commands outstanding.
void CrvBridgeThrottleTarget(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target);
// The tag every FCP command of one LUN carries (never 0): (path x 128 + target) x 256 + LUN + 1.
ULONG CrvBridgeLunTag(UCHAR Path, UCHAR Target, UCHAR Lun);
// A locked decrement that stops at 0 (traced).
void CrvBridgeDecrementCount(CrvDeviceExtension* Adapter, volatile LONG* Counter, PCSTR Name);
// Undoes the counts of a counted command (adapter, target, LUN) and clears its counted flag.
void CrvBridgeUncount(CrvDeviceExtension* Adapter, IocbContext* Context, LunContext* Lun,
                      UCHAR LunIndex);

// ---- completion (scsi_complete.cpp); completion processing, any message ----

void CrvBridgeFCPCompletionHandler(IocbContext* Context, PVOID Adapter);
void CrvBridgeProcessFCPCompletion(IocbContext* Context, PortObject* Port,
                                   CrvDeviceExtension* Adapter);
void CrvBridgeHandleScsiError(IocbContext* Context, PortObject* Port, CrvDeviceExtension* Adapter);
BOOLEAN CrvBridgeHandleLocalError(IocbContext* Context, PortObject* Port,
                                  CrvDeviceExtension* Adapter);
void CrvBridgeCompleteScsiCommand(IocbContext* Context, PortObject* Port);
void CrvBridgeAddLatencySample(CrvDeviceExtension* Adapter, PVOID Srb);
// Completes the held requests that are due (all of them with FlushAll).
void CrvBridgeFlushRetryDelay(CrvDeviceExtension* Adapter, BOOLEAN FlushAll);
void CrvBridgeCopyPassthruStatus(PVOID Srb);
void CrvBridgeResetNodeStatistics(CrvDeviceExtension* Adapter, FcNodeObject* Node);
// QueueDepth, or a quarter of it (at least 1) with QueueTarget 1.
ULONG CrvBridgeLunQueueDepth(CrvDeviceExtension* Adapter);

// ---- LUN contexts and maps (lun_map.cpp) ----

// FcNodeObject::lunFlags.
#define CRV_NODE_LUN_MAP_BUILT 0x0001    // REPORT LUNS answered, failed or not possible
#define CRV_NODE_LUN_VSA 0x0002          // flat-space addressing
#define CRV_NODE_LUN_DIF_PROBED 0x0004   // protection probe done
#define CRV_NODE_LUN_DIF_ACTIVE 0x0008   // protection active (vendor-specific INQUIRY bytes)
#define CRV_NODE_LUN_DIF_VENDOR 0x0010   // protection-capable vendor
#define CRV_NODE_LUN_DIF_REPROBE 0x0020  // the target reported changed INQUIRY data
#define CRV_NODE_LUN_DIF_PAUSED 0x0040   // the adapter is paused for the re-probe

// 1 when the request's context has a node.
ULONG CrvBridgeSetLunContext(CrvDeviceExtension* Adapter, PVOID Srb);
// The LUN map entry to use, or null with the SRB status set (Srb null: task management).
CrvLunMapEntry* CrvBridgeHandleLunMapping(CrvDeviceExtension* Adapter, PVOID Srb,
                                          IocbContext* Context, CrvLunMapEntry* Buffer, UCHAR Op,
                                          UCHAR Path, UCHAR Target, UCHAR Lun);
void CrvBridgeBuildDefaultLunMap(CrvDeviceExtension* Adapter, FcNodeObject* Node, LunContext* Lun);
BOOLEAN CrvBridgeIssueReportLunCommand(CrvDeviceExtension* Adapter, FcNodeObject* Node);
void CrvBridgeStartProbeCommand(CrvDeviceExtension* Adapter, FcNodeObject* Node, IocbContext* c,
                                const UCHAR Cdb[16], ULONG TransferLength, ULONG BufferLength,
                                ULONG Bdes, UCHAR Timeout, void (*Completion)(IocbContext*, PVOID));
void CrvBridgeReportLunCompletion(IocbContext* Context, PVOID Port);
void CrvBridgeGetVfa(CrvDeviceExtension* Adapter, FcNodeObject* Node, LunContext* Lun);
// FALSE when the VFA table is full (or Lun is 256 or above).
BOOLEAN CrvBridgeSetVfa(CrvDeviceExtension* Adapter, FcNodeObject* Node, ULONG Lun, ULONG State,
                        UCHAR Priority);
void CrvBridgeResetQueueDepth(CrvDeviceExtension* Adapter);
// The node (FcNodeObject, or with AnyKind an NVMe node) at (Path, Target), or null.
PVOID CrvBridgeGetFcNodeByScsiAddress(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target,
                                      BOOLEAN AnyKind);
// Path in the low byte, target in the high byte; 0xFFFF when the node has no address.
USHORT CrvBridgeGetScsiAddress(FcNodeObject* Node);
// Adapter-wide pauses: CrvBridgePauseAdapter and CrvBridgeResumeAdapter (bridge_hostif.h).

// ---- protection information (protection.cpp) ----

// The logical block size assumed until a READ CAPACITY (16) answer gives the LUN's own.
#define CRV_PROTECTION_DEFAULT_BLOCK 512

// TRUE when the operation code is sent with a protection seed; *Read tells its direction.
BOOLEAN CrvBridgeIsProtectedOperation(UCHAR Opcode, PBOOLEAN Read);
// The wire length of Length data bytes with 8 bytes of protection per block (0 means 512).
ULONG CrvBridgeProtectedLength(ULONG Length, ULONG BlockSize);
// Writes the seed SGE at Sge (16 bytes) and sets the CDB's protect field; FALSE for an operation
// that carries no protection.
BOOLEAN CrvBridgeAddDifSge(CrvDeviceExtension* Adapter, IocbContext* Context, PVOID Sge);
// Records the logical block size of a READ CAPACITY (16) answer that passed.
void CrvBridgeNoteReadCapacity(LunContext* Lun, PVOID Srb);
BOOLEAN CrvBridgeIssueDIFInquiry(CrvDeviceExtension* Adapter, FcNodeObject* Node);
void CrvBridgeDIFInquiryCompletion(IocbContext* Context, PVOID Port);

// ---- aborts, task management and resets (resets.cpp) ----
// Issued from start-I/O (or the port's paths) under the adapter lock where noted; the
// completions run in the completion path.

// The abort of the command Srb names; FALSE when that command is no longer outstanding (its
// tracking slot no longer holds its context), TRUE otherwise (issued or not).
BOOLEAN CrvBridgeBuildAbort(CrvDeviceExtension* Adapter, PVOID Srb);
// CrvSanityRunSynchronized callback; TRUE when the abort was issued.
BOOLEAN CrvBridgeBuildAbortSingle(PVOID LockArgument, PVOID Record);
void CrvBridgeAbortSingleCompletion(IocbContext* Context, PVOID Adapter);
// TRUE: the LUN reset is in progress and its SRB completes later; FALSE: complete it now.
BOOLEAN CrvBridgeResetLun(CrvDeviceExtension* Adapter, IocbContext* Context, FcNodeObject* Node);
BOOLEAN CrvBridgeIssueTaskMgmtCommand(CrvDeviceExtension* Adapter, IocbContext* Context,
                                      void (*Completion)(IocbContext*, PVOID));
void CrvBridgeLunResetComplete(IocbContext* Context, PVOID Argument);
BOOLEAN CrvBridgeBuildAbortXriCommand(CrvDeviceExtension* Adapter, ULONG LunTag, LunContext* Lun,
                                      IocbContext* Context, UCHAR LunId);
void CrvBridgeAbortXriCompletion(IocbContext* Context, PVOID Adapter);
// A command of a LUN in its reset's abort phase came back rejected 0x25 (completion path Path).
void CrvBridgeLunResetCommandAborted(CrvDeviceExtension* Adapter, LunContext* Lun, UCHAR Path);
void CrvBridgeIssuePendingAbort(LunContext* Lun);
// TRUE when the target reset was issued (the SRB status says what happened otherwise).
BOOLEAN CrvBridgeResetNode(CrvDeviceExtension* Adapter, IocbContext* Context, FcNodeObject* Node);
void CrvBridgeTargetResetComplete(IocbContext* Context, PVOID Argument);
void CrvBridgeForceRequestCompletionSynch(CrvDeviceExtension* Adapter, LunContext* Lun, UCHAR Path,
                                          UCHAR Target, UCHAR LunId, BOOLEAN LockHeld);
BOOLEAN CrvBridgeForceRequestCompletion(PVOID LockArgument, PVOID Record);
// The number of target resets started on Path.
ULONG CrvBridgeResetNodes(CrvDeviceExtension* Adapter, UCHAR Path);
BOOLEAN CrvBridgeForceRequestCompletionAbsolute(CrvDeviceExtension* Adapter, UCHAR SrbStatus,
                                                BOOLEAN Pause);
void CrvBridgeForceRequestCompletionAbsoluteInSynch(CrvDeviceExtension* Adapter, UCHAR SrbStatus);
void CrvBridgeFlushWaitingRequests(CrvDeviceExtension* Adapter, UCHAR SrbStatus);
BOOLEAN CrvBridgeForceQuiesce(CrvDeviceExtension* Adapter);
// The one-second timer: forgets a target reset that was not answered within its time-out.
void CrvBridgeExpireTargetReset(CrvDeviceExtension* Adapter, LunContext* Lun);

// Per-LUN pauses of every source, counted in the address's LunContext: StorPortPauseDevice on
// the first, StorPortResumeDevice on the last. A pause Storport refuses counts nothing (FALSE);
// a resume with no pause to end does nothing (FALSE). Adapter lock held.
BOOLEAN CrvBridgePauseLun(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target, UCHAR Lun,
                          ULONG Seconds);
BOOLEAN CrvBridgeResumeLun(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target, UCHAR Lun);
// A short pause that Storport ends by itself and that no resume ends: while a counted pause
// holds the LUN it is left out (its time-out would replace the counted one's) and TRUE.
// Takes the adapter lock.
BOOLEAN CrvBridgeHoldLun(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target, UCHAR Lun,
                         ULONG Seconds);
