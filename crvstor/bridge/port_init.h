// The bridge's share of a port: the port object's construction with the bridge's callbacks, the
// SrbContext every SCSI request carries in its SRB extension with the IocbContext embedded in
// it, pooled contexts and I/O tags for internal requests, the per-port trace switch, and the
// interrupt routines behind HwInterrupt and HwMSInterruptRoutine (port_init.cpp).
#pragma once

#include "crvstor/bridge/crvstor.h"
#include "crvstor/hostif/contexts.h"

// ---- SrbContext: the SRB extension's fixed part, at fixed offsets (DMA-visible) ----

#define CRV_SRB_FCP_CMND_OFFSET 256
#define CRV_SRB_FCP_CMND_SIZE 32
#define CRV_SRB_FCP_RSP_OFFSET 320
#define CRV_SRB_FCP_RSP_SIZE 544
#define CRV_SRB_IOCB_OFFSET 864
#define CRV_SRB_WQE_OFFSET 992
#define CRV_SRB_IOCB_CONTEXT_OFFSET 1120
#define CRV_SRB_BDE_LIST_OFFSET 1536
#define CRV_SRB_FIXED_SIZE 1584
#define CRV_SRB_RESPONSE_PAIR_OFFSET 340  // the response buffer of the FCP_CMND pair
#define CRV_SRB_COMMAND_PATH_NONE 0xFF

typedef BOOLEAN CRV_ISSUE_ROUTINE(CrvDeviceExtension* Adapter, PVOID IssueBlock);

// Header fields (bytes 0-255).
struct SrbContextHeader {
    UCHAR marker[8];  // the adapter's WWNN
    CrvDeviceExtension* adapter;
    PVOID lunContext;
    PVOID lunMapOverride;
    IocbContext* context;
    ULONG internalScsiStatus;
    ULONG underrunWord;
    ULONG underrunResidual;
    UCHAR ownAddress;
    UCHAR retryDelayRequest;
    USHORT sgElements;
    UCHAR ringOrdinal;
    UCHAR contextPrepared;
    USHORT discoveryId;
    ULONG64 startTime;
    CRV_ISSUE_ROUTINE* issueRoutine;
    ULONG64 extensionPhysical;
    ULONG retryDelayDueTick;
    LIST_ENTRY retryDelayLinks;
    UCHAR channelToken;
    UCHAR ownPath;
    UCHAR ownTarget;
    UCHAR ownLun;
    UCHAR ownSenseLength;
    UCHAR ownDirection;  // 1 in, 2 out
    union {
        UCHAR ownCdb[16];
        // An ELS pass-through addressed by name sends its command word from the name's last
        // four bytes, kept here and put back at completion (it carries no CDB of its own).
        UCHAR passSavedName[4];
    };
    PVOID ownSense;
    // A LUN reset: its LUN, the status it completes with and the LUN tag of its abort phase.
    UCHAR resetLun;
    UCHAR resetStatus;
    ULONG resetLunTag;
    // A management pass-through (CT, ELS, RNID): the buffers the management layer prepared
    // (the response null: right after the request; descriptor lists only from the kernel
    // partner), the RNID node and format, the caller's completion, and what completion writes
    // back (IOCB status, parameter word in reverse byte order, bytes received).
    PUCHAR passRequest;
    ULONG passRequestLength;
    PUCHAR passResponse;
    ULONG passResponseLength;
    UCHAR passDescriptorLists;
    UCHAR rnidFormat;
    PVOID rnidNode;
    PVOID passRequestList;
    PVOID passResponseList;
    PVOID passCompletion;
    ULONG passCompletionStatus;
    ULONG passStatus;  // 1, 0xFFFFFFFC, 0xFFFFFFFB or 0: for the management reply
    UCHAR passResponseParameter[4];
    ULONG passResponseReceived;
    // A DHI-4 mailbox pass-through and a SCSI pass-through never share a request.
    union {
        // The mailbox pass-through: the buffer the management layer prepared (the mailbox
        // image, then the data), the image and data lengths, and the status of a refusal.
        struct {
            PUCHAR mbxBuffer;
            ULONG mbxBufferLength;
            ULONG mbxImageLength;
            ULONG mbxDataLength;
            ULONG mbxStatus;
        };
        // The SCSI pass-through: its data inside the SRB's own buffer, and the FCP LUN it names
        // (a CrvLunMapEntry that lunMapOverride points at when the request gives one).
        struct {
            PUCHAR ownData;
            ULONG ownDataLength;
            ULONG ownLunMap[3];
        };
    };
};
static_assert(sizeof(SrbContextHeader) <= CRV_SRB_FCP_CMND_OFFSET);

struct SrbContext {
    SrbContextHeader header;
    UCHAR headerPad[CRV_SRB_FCP_CMND_OFFSET - sizeof(SrbContextHeader)];
    UCHAR fcpCmnd[CRV_SRB_FCP_CMND_SIZE];
    UCHAR fcpCmndPad[CRV_SRB_FCP_RSP_OFFSET - CRV_SRB_FCP_CMND_OFFSET - CRV_SRB_FCP_CMND_SIZE];
    UCHAR fcpRsp[CRV_SRB_FCP_RSP_SIZE];
    UCHAR iocb[CRV_SRB_WQE_OFFSET - CRV_SRB_IOCB_OFFSET];
    UCHAR wqe[CRV_SRB_IOCB_CONTEXT_OFFSET - CRV_SRB_WQE_OFFSET];
    union {
        IocbContext context;
        UCHAR contextArea[DHI_IOCB_CONTEXT_MAX_SIZE];
    };
    UCHAR descriptors[CRV_SRB_FIXED_SIZE - CRV_SRB_BDE_LIST_OFFSET];  // and one per element
};
static_assert(FIELD_OFFSET(SrbContext, fcpCmnd) == CRV_SRB_FCP_CMND_OFFSET);
static_assert(FIELD_OFFSET(SrbContext, fcpRsp) == CRV_SRB_FCP_RSP_OFFSET);
static_assert(FIELD_OFFSET(SrbContext, iocb) == CRV_SRB_IOCB_OFFSET);
static_assert(FIELD_OFFSET(SrbContext, wqe) == CRV_SRB_WQE_OFFSET);
static_assert(FIELD_OFFSET(SrbContext, context) == CRV_SRB_IOCB_CONTEXT_OFFSET);
static_assert(FIELD_OFFSET(SrbContext, descriptors) == CRV_SRB_BDE_LIST_OFFSET);
static_assert(sizeof(SrbContext) == CRV_SRB_FIXED_SIZE);

// The SrbContext of a request (the miniport context of an extended SRB, else its extension).
SrbContext* CrvBridgeGetSrbContext(PVOID Srb);

// ---- port construction (find-adapter, PASSIVE) ----

BOOLEAN CrvBridgeInitializePort(CrvDeviceExtension* Adapter, PVOID ObjectPool,
                                ULONG InterruptInformation);
BOOLEAN CrvBridgeInitializeDHI4Port(CrvDeviceExtension* Adapter, PVOID ObjectPool,
                                    ULONG InterruptInformation, ULONG64 ProcessorCount);

// ---- per-request contexts ----

// Prepares the embedded IocbContext of a SCSI request; FALSE without an adapter in the
// SrbContext. The request's own path.
BOOLEAN CrvBridgeInitIocbContext(CrvDeviceExtension* Adapter, PVOID Srb);
// Points the context at the extension's areas and clears the CDB's unused bytes.
void CrvBridgeInitBdeList(CrvDeviceExtension* Adapter, IocbContext* Context, PVOID Srb);

// Callbacks of CrvSanityRunSynchronized (the lock argument is ignored); adapter lock held.
// CrvBridgeAllocIocbContext: FALSE when the ring of the SrbContext's ordinal has no context
// left (reported 0xA3); the SrbContext's context is then null.
BOOLEAN CrvBridgeAllocIocbContext(PVOID LockArgument, PVOID Srb);
struct CrvAllocContextRequest {
    IocbContext* result;
    ULONG ringOrdinal;
};
BOOLEAN CrvBridgeAllocIocbContextInSynch(CrvDeviceExtension* Adapter,
                                         CrvAllocContextRequest* Request);
BOOLEAN CrvBridgeFreeIocbContext(PVOID LockArgument, PVOID Context);
// Takes a tag from the port's list when the context asks for one (bit 15 of its tag). FALSE,
// with nothing ORed in, when the list is empty: the caller must not issue.
BOOLEAN CrvBridgeAllocIoTagInSynch(PVOID LockArgument, PVOID Context);
BOOLEAN CrvBridgeFreeIoTagInSynch(PVOID LockArgument, PVOID Context);

// ---- per-port trace ----

// The caller allocates the ring outside the lock (CrvStorAllocatePortTraceRing) into
// preparedTraceBuffer; the callback publishes it. A ring already present is kept, and the
// prepared one stays the caller's to free. FALSE when no ring could be had.
BOOLEAN CrvBridgeEnablePerPortTrace(PVOID LockArgument, PVOID Adapter);
// Unpublishes the ring into preparedTraceBuffer; the caller frees it after leaving the lock
// with CrvStorFreeDetachedTraceRing.
BOOLEAN CrvBridgeDisablePerPortTrace(PVOID LockArgument, PVOID Adapter);

void CrvBridgeSetDmaAdapter(PortObject* Port);

// ---- interrupts (DIRQL) ----

BOOLEAN CrvBridgeInterrupt(CrvDeviceExtension* Adapter);
BOOLEAN CrvBridgeMSInterrupt(CrvDeviceExtension* Adapter, ULONG MessageId);

// Error report identifiers of construction and pools.
#define CRV_REPORT_DHI4_PORT_FAILED 0xA0
#define CRV_REPORT_DHI23_PORT_FAILED 0xA1
#define CRV_REPORT_NO_IOCB_CONTEXT 0xA3
