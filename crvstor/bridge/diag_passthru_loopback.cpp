// The loopback and read/write tests of the diagnostic pass-through: the login to the port's own
// N_Port ID, the frames sent to it and taken back, and what each test leaves behind when it
// ends. Every context is taken and issued under the adapter lock and every descriptor is built
// from the SRB's own buffer; the management layer holds the request and is told when it ends.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/ct_els_passthru.h"
#include "crvstor/bridge/diag_passthru.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/mailbox.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/hostif/tracking.h"

// IOCB commands and frame-header words (R_CTL in bits 24-31, TYPE 16-23, DF_CTL 8-15, F_CTL
// bits 0-7).
#define DGL_CMD_XMIT_SEQUENCE 0x82
#define DGL_CMD_XMIT_CONTINUE 0x83
#define DGL_LOOPBACK_WORD5 0x02E20084U  // R_CTL 0x02, TYPE 0xE2, F_CTL 0x84
#define DGL_RCTL_UNSOLICITED_DATA 0x02
#define DGL_RW_TYPE_DHI4 0xF0
#define DGL_RW_TYPE_DHI23 0x20
#define DGL_RW_FCTL_LAST 0x80
#define DGL_WORD7_LOW 0x07  // owner, last entry, one BDE (the list)
#define DGL_CLASS_MASK 0x07

#define DGL_TRANSMIT_TIMEOUT 30

// Rings: the loopback's, the read/write receive ring and the read/write transmit ordinal.
#define DGL_LOOPBACK_RING 0
#define DGL_RW_RECEIVE_RING 3
#define DGL_RW_TRANSMIT_RING 2
#define DGL_RW_RECEIVES 32
#define DGL_DHI4_LOOPBACK_POOL 1  // the ELS ring: its contexts have a payload area

// The REG_LOGIN image of a DHI-2/3 test login (its first 64 words are issued): the RPI in the
// low half of word 1.
#define DGL_REG_LOGIN_WORDS (DHI_MBX_IMAGE_SIZE / sizeof(ULONG))
#define DGL_MBX_STATUS_OFFSET 2

// ---- common ----

static BOOLEAN DglIsDhi4(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(DhiCommonGetDhiLevel(Adapter->portObject) >= DHI_LEVEL_4);
}

static RingObject* DglRing(CrvDeviceExtension* Adapter, ULONG Ordinal) {
    PortObject* port = Adapter->portObject;
    return port != nullptr && Ordinal < port->ringCount ? port->rings[Ordinal] : nullptr;
}

static CrvDiagTest* DglLoopback(CrvDeviceExtension* Adapter) {
    return &Adapter->ioState.loopbackTest;
}

static CrvDiagTest* DglRwTest(CrvDeviceExtension* Adapter) {
    return &Adapter->ioState.rwTest;
}

// The test's frame (and, for the loopback, the echo area after it) lies in the SRB's buffer.
static BOOLEAN DglBufferValid(PVOID Srb, const CrvDiagTest* Request, ULONG Copies) {
    auto* base = (PUCHAR)CrvSrbGetDataBuffer(Srb);
    ULONG size = CrvSrbGetDataTransferLength(Srb);
    PUCHAR buffer = Request->buffer;
    if (base == nullptr || buffer == nullptr || buffer < base || buffer > base + size ||
        Request->length == 0) {
        return FALSE;
    }
    ULONG room = size - (ULONG)(buffer - base);
    return (BOOLEAN)(Request->length <= room / Copies);
}

// BDEs over Length bytes of the SRB's buffer at Data, one per physical run cut at pages,
// after the Count already in the list. FALSE when the buffer is not mapped or the list is full.
static BOOLEAN DglAppendBdes(CrvDeviceExtension* Adapter, IocbContext* Context, PVOID Srb,
                             PUCHAR Data, ULONG Length, UCHAR Flags, PULONG Count) {
    for (ULONG done = 0; done < Length;) {
        ULONG64 address = 0;
        ULONG piece = CrvBridgeDiagMapRun(Adapter, Srb, Data + done, Length - done, &address);
        if (piece == 0 || *Count >= Context->bdeCapacity) {
            return FALSE;
        }
        DhiBdeSet(&Context->bdeList[*Count], piece, Flags, address);
        (*Count)++;
        done += piece;
    }
    return TRUE;
}

// The frame-sending IOCB of the tests: command, frame-header word, class, I/O tag, time-out,
// the BDE list and the login's RPI as the exchange context.
static void DglStartTransmit(CrvDeviceExtension* Adapter, IocbContext* Context, UCHAR Command,
                             ULONG Word5, ULONG Rpi, ULONG Did, ULONG Count, ULONG Length) {
    DhiIocb* iocb = Context->iocb;
    RtlZeroMemory(iocb, sizeof(*iocb));
    DhiBdeSet(&iocb->bde, Count * sizeof(DhiBde), DHI_BDE_LIST, Context->bdeListPhysical);
    iocb->word5 = Word5;
    iocb->ioTag = Context->ioTag;
    iocb->ulpContext = (USHORT)Rpi;
    iocb->ownerStatus = DGL_WORD7_LOW;
    iocb->ulpCommand = Command;
    iocb->classFlags = (UCHAR)(Adapter->switches.iocbClass & DGL_CLASS_MASK);
    iocb->timeout = DGL_TRANSMIT_TIMEOUT;
    Context->bdesInUse = (UCHAR)Count;
    Context->IocbType = DHI4_IOCB_TYPE_SEQUENCE_SEND;
    Context->payloadLength = Length;
    Context->did = Did;
    Context->response = nullptr;
}

// The receive IOCB of the tests over the BDEs already in the context's list.
static void DglStartReceive(CrvDeviceExtension* Adapter, IocbContext* Context, ULONG Count,
                            PDHI_IOCB_COMPLETION Completion) {
    CrvBridgeBuildQueueReceive(Context, Count);
    Context->payloadLength = 0;
    Context->receiveOffset = 0;
    Context->completionRoutine = Completion;
    Context->completionArgument = Adapter;
    Context->readyToIssue = 1;
}

static IocbContext* DglTakeContext(RingObject* Ring) {
    IocbContext* context = nullptr;
    if (Ring == nullptr || DhiCommonAllocIocbContext(Ring, nullptr, nullptr, &context) != 0) {
        return nullptr;
    }
    return context;
}

// Releases the RPI registered for a test (none when the test used an existing login).
static void DglReleaseTestRpi(CrvDeviceExtension* Adapter, CrvDiagTest* Request) {
    if (Request->node != nullptr || Request->rpi == 0 || Request->rpi == FC_RPI_NONE) {
        return;
    }
    if (DglIsDhi4(Adapter)) {
        FcPortBindIssueRWUnRegRPI(Adapter->portObject, (USHORT)Request->rpi);
    } else {
        FcPortUnRegRPI(Adapter->portObject, (USHORT)Request->rpi);
    }
    Request->rpi = 0;
}

// Resets a test's ring after an error. A DHI-2/3 ring reset discards what the ring holds, so
// the SCSI commands on it are completed first with a local reject, which the completion path
// retries; the reset also takes back the ring's pool contexts. On DHI-4 the reset cancels the
// ring's posted receives only.
static void DglResetRing(CrvDeviceExtension* Adapter, RingObject* Ring) {
    PortObject* port = Adapter->portObject;
    if (DglIsDhi4(Adapter)) {
        Ring->ops.ResetRing(Ring, 0);
        return;
    }
    DhiCommonFlushTrackedRingCommands(port, Ring);
    DhiCommonFlushWaitCommands(port, Ring->ordinal);
    Dhi23AbResetRWRing(Ring);
}

// The own N_Port ID (that of the first FcDiscoveryObject, or the base's while the chain is
// empty) and its logged-in node, if any; orphans are never in the node lookup.
static FcNodeObject* DglOwnLogin(CrvDeviceExtension* Adapter, PULONG OwnId) {
    BaseDiscoveryObject* base = Adapter->ioState.baseDiscovery;
    if (base == nullptr) {
        *OwnId = 0;
        return nullptr;
    }
    FcDiscoveryObject* first = FcPortFirstDiscovery(base);
    *OwnId = first != nullptr ? first->shared.nPortId : base->shared.nPortId;
    if (first == nullptr) {
        return nullptr;
    }
    FcNodeObject* node = FcPortFindNode(first, *OwnId);
    return node != nullptr && node->PortLogin ? node : nullptr;
}

// Registers a login to the own N_Port ID for a test. Adapter lock held.
static BOOLEAN DglRegisterRpi(CrvDeviceExtension* Adapter, CrvDiagTest* Request) {
    PortObject* port = Adapter->portObject;
    if (DglIsDhi4(Adapter)) {
        USHORT rpi = FcPortBindIssueRWRegRPI(port);
        Request->rpi = rpi == FC_RPI_NONE ? 0 : rpi;
        return (BOOLEAN)(Request->rpi != 0);
    }
    ULONG image[DGL_REG_LOGIN_WORDS];
    FcPortFormatRegLogin((PUCHAR)image, port->baseObject, Request->ownId);
    CrvStorIssueMailBox(image, DHI_MBX_POLLED_COPY_WORDS, Adapter);
    USHORT status = *(USHORT*)((PUCHAR)image + DGL_MBX_STATUS_OFFSET);
    if (status != 0) {
        Request->rpi = 0;
        return FALSE;
    }
    Request->rpi = image[1] & 0xFFFF;
    return (BOOLEAN)(Request->rpi != 0);
}

// The login a test uses: an existing one, else one registered for it.
static BOOLEAN DglGetRpi(CrvDeviceExtension* Adapter, PVOID Srb, CrvDiagTest* Test,
                         PCRV_SYNCH_ROUTINE Register) {
    CrvDiagTest* request = Test;
    FcNodeObject* node = DglOwnLogin(Adapter, &request->ownId);
    request->node = node;
    if (node != nullptr) {
        request->rpi = node->rpi;
        return (BOOLEAN)(request->rpi != 0);
    }
    request->rpi = 0;
    CrvSanityRunSynchronized(Adapter, Register, Srb, Adapter->perMessageLock,
                             Adapter->completionPathMask);
    return (BOOLEAN)(request->rpi != 0);
}

// ---- loopback test ----

// Ends the held loopback test through the management layer's routine. Adapter lock held.
static void DglEndLoopback(CrvDeviceExtension* Adapter, ULONG Error) {
    PVOID srb = Adapter->ioState.heldLoopbackSrb;
    if (srb == nullptr) {
        return;
    }
    auto* end = (CRV_LOOPBACK_END*)DglLoopback(Adapter)->end;
    if (end == nullptr) {
        // Nobody to tell: the test still ends, so nothing it holds stays behind.
        CrvBridgeLBCleanup(Adapter, CrvBridgeGetSrbContext(srb), (UCHAR)Error);
        return;
    }
    end(Adapter, srb, Error);
}

static BOOLEAN DglLBRegisterSynch(PVOID LockArgument, PVOID Srb) {
    return CrvBridgeLBRegisterRpiInSynch((CrvDeviceExtension*)LockArgument, Srb);
}

BOOLEAN CrvBridgeLBRegisterRpiInSynch(CrvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Srb);
    return DglRegisterRpi(Adapter, DglLoopback(Adapter));
}

// Start-I/O (management request).
BOOLEAN CrvBridgeLBGetRpi(CrvDeviceExtension* Adapter, PVOID Srb) {
    if (Adapter->portObject == nullptr || !DglBufferValid(Srb, DglLoopback(Adapter), 2)) {
        return FALSE;
    }
    return DglGetRpi(Adapter, Srb, DglLoopback(Adapter), DglLBRegisterSynch);
}

static BOOLEAN DglQueueLoopbackReceiveSynch(PVOID LockArgument, PVOID Srb) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    CrvDiagTest* request = DglLoopback(adapter);
    RingObject* ring = DglRing(adapter, DGL_LOOPBACK_RING);
    if (ring == nullptr || adapter->ioState.loopbackReceive != nullptr) {
        return FALSE;
    }
    // On DHI-4 the receive path copies the echo into the context's own payload area, which
    // ring 0's contexts do not have: the context comes from the ELS ring's pool and waits on
    // ring 0, where the frames of the loopback's TYPE arrive.
    RingObject* pool = DglIsDhi4(adapter) ? DglRing(adapter, DGL_DHI4_LOOPBACK_POOL) : ring;
    IocbContext* context = DglTakeContext(pool);
    if (context == nullptr) {
        return FALSE;
    }
    ULONG count = 0;
    if ((DglIsDhi4(adapter) && request->length > context->payloadSize) ||
        !DglAppendBdes(adapter, context, Srb, request->buffer + request->length, request->length,
                       DHI_BDE_INBOUND, &count)) {
        DhiCommonFreeIocbContext(pool, context);
        return FALSE;
    }
    DglStartReceive(adapter, context, count, CrvBridgeLoopbackReceiveComplete);
    context->srb = Srb;
    adapter->ioState.loopbackReceive = context;
    adapter->ioState.loopbackTicks = 0;
    ring->ops.QueueReceive(ring, 0, context);
    CrvDebugTraceAdapter(adapter, "CrvBridgeQueueLoopbackReceive: Queued receive: index: %X...\n",
                         (ULONG)context->ioTag);
    return TRUE;
}

// Start-I/O (management request).
BOOLEAN CrvBridgeQueueLoopbackReceive(CrvDeviceExtension* Adapter, PVOID Srb) {
    if (Adapter->TargetOption != 0 || !DglBufferValid(Srb, DglLoopback(Adapter), 2)) {
        return FALSE;
    }
    return CrvSanityRunSynchronized(Adapter, DglQueueLoopbackReceiveSynch, Srb,
                                    Adapter->perMessageLock, Adapter->completionPathMask);
}

static BOOLEAN DglIssueLoopbackSynch(PVOID LockArgument, PVOID Srb) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    CrvDiagTest* request = DglLoopback(adapter);
    RingObject* ring = DglRing(adapter, DGL_LOOPBACK_RING);
    IocbContext* context = DglTakeContext(ring);
    if (context == nullptr) {
        return FALSE;
    }
    ULONG count = 0;
    if (!DglAppendBdes(adapter, context, Srb, request->buffer, request->length, DHI_BDE_OUTBOUND,
                       &count)) {
        DhiCommonFreeIocbContext(ring, context);
        return FALSE;
    }
    DglStartTransmit(adapter, context, DGL_CMD_XMIT_SEQUENCE, DGL_LOOPBACK_WORD5, request->rpi,
                     request->ownId, count, request->length);
    context->srb = Srb;
    context->node = request->node;
    context->completionRoutine = CrvBridgeIssueLoopbackComplete;
    context->completionArgument = adapter;
    request->transmit = context;
    CrvBridgeIssueIocbInSynch(adapter, context);
    return TRUE;
}

// Start-I/O (management request), after the receive is queued.
BOOLEAN CrvBridgeIssueLoopback(CrvDeviceExtension* Adapter, PVOID Srb) {
    if (!DglBufferValid(Srb, DglLoopback(Adapter), 2) || DglLoopback(Adapter)->rpi == 0) {
        return FALSE;
    }
    return CrvSanityRunSynchronized(Adapter, DglIssueLoopbackSynch, Srb, Adapter->perMessageLock,
                                    Adapter->completionPathMask);
}

// Completion path, adapter lock held.
void CrvBridgeIssueLoopbackComplete(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    PVOID srb = Context->srb;
    DhiIocb* r = FcPortResponseOf(Context);
    UCHAR status = (UCHAR)(r->ownerStatus >> DHI_IOCB_STATUS_SHIFT);
    BOOLEAN held = (BOOLEAN)(srb != nullptr && srb == adapter->ioState.heldLoopbackSrb);
    if (held) {
        DglLoopback(adapter)->transmit = nullptr;
    }
    DhiCommonFreeIocbContext(Context->ring, Context);
    if (held && status != 0) {
        CrvDebugTraceAdapter(
            adapter, "CrvBridgeIssueLoopbackComplete: Error completing command: %X: %X...\n",
            (ULONG)status, r->parameter);
        DglEndLoopback(adapter, CRV_LOOPBACK_ERROR);
    }
}

// What came back is what was sent: a good receive status and the same bytes. On DHI-4 the
// receive path copies the sequence into the context's receive buffer; on DHI-2/3 the adapter
// writes it through the receive BDEs into the echo area and reports the count.
static BOOLEAN DglEchoMatches(CrvDeviceExtension* Adapter, IocbContext* Context,
                              const CrvDiagTest* Request) {
    DhiIocb* r = FcPortResponseOf(Context);
    if ((r->ownerStatus >> DHI_IOCB_STATUS_SHIFT) != 0) {
        return FALSE;
    }
    const UCHAR* echo;
    ULONG length;
    if (DglIsDhi4(Adapter)) {
        echo = Context->receiveBuffer;
        length = Context->payloadLength;
    } else {
        echo = Request->buffer + Request->length;
        length = DhiBdeGetSize(&r->bde);
    }
    return (BOOLEAN)(echo != nullptr && length == Request->length &&
                     RtlCompareMemory(echo, Request->buffer, length) == length);
}

// Completion path, adapter lock held.
void CrvBridgeLoopbackReceiveComplete(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    CrvDebugTraceAdapter(adapter, "CrvBridgeLoopbackReceiveComplete: Completed loopback OP...\n");
    PVOID srb = adapter->ioState.heldLoopbackSrb;
    BOOLEAN ours = (BOOLEAN)(adapter->ioState.loopbackReceive == Context);
    if (ours) {
        adapter->ioState.loopbackReceive = nullptr;
    }
    BOOLEAN matches =
        srb != nullptr && ours && DglEchoMatches(adapter, Context, DglLoopback(adapter));
    if (srb != nullptr && ours && DglIsDhi4(adapter)) {
        // The echo goes into the request's receive area as on DHI-2/3, where the adapter
        // writes it there itself.
        CrvDiagTest* request = DglLoopback(adapter);
        ULONG length =
            Context->payloadLength < request->length ? Context->payloadLength : request->length;
        if (Context->receiveBuffer != nullptr && length != 0) {
            CrvSanityMemCopy(request->buffer + request->length, Context->receiveBuffer, length);
        }
    }
    DhiCommonFreeIocbContext(Context->ring, Context);
    if (srb != nullptr && ours) {
        DglEndLoopback(adapter, matches ? CRV_LOOPBACK_SUCCESS : CRV_LOOPBACK_ERROR);
    }
}

// The end of a loopback test (the management layer's end routine, adapter lock held).
void CrvBridgeLBCleanup(CrvDeviceExtension* Adapter, SrbContext* Request, UCHAR Error) {
    CrvDiagTest* request = DglLoopback(Adapter);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeLBCleanup: Context %X Rpi %d Node %X\n",
                         (ULONG)(ULONG_PTR)Request, request->rpi, (ULONG)(ULONG_PTR)request->node);
    Adapter->ioState.heldLoopbackSrb = nullptr;
    Adapter->ioState.loopbackTicks = 0;
    IocbContext* receive = Adapter->ioState.loopbackReceive;
    Adapter->ioState.loopbackReceive = nullptr;
    RingObject* ring = DglRing(Adapter, DGL_LOOPBACK_RING);
    if (Error != 0 && ring != nullptr) {
        DglResetRing(Adapter, ring);
        if (!DglIsDhi4(Adapter)) {
            receive = nullptr;  // the reset took the ring's contexts back
            request->transmit = nullptr;
        }
    }
    if (receive != nullptr) {
        DhiCommonFreeIocbContext(receive->ring, receive);
    }
    if (request->transmit != nullptr) {
        // Still with the adapter: its completion finds no held test and only frees it.
        request->transmit->srb = nullptr;
        request->transmit = nullptr;
    }
    DglReleaseTestRpi(Adapter, request);
}

// ---- read/write test ----

// Ends the held read/write test through the management layer's routine. Adapter lock held.
static void DglEndRwTest(CrvDeviceExtension* Adapter, ULONG CommandWord, ULONG ParameterWord,
                         ULONG Error) {
    PVOID srb = Adapter->ioState.heldRwTestSrb;
    if (srb == nullptr) {
        return;
    }
    auto* end = (CRV_RW_TEST_END*)DglRwTest(Adapter)->end;
    if (end == nullptr) {
        CrvBridgeRwCleanup(Adapter, CrvBridgeGetSrbContext(srb), (UCHAR)Error);
        return;
    }
    end(Adapter, srb, CommandWord, ParameterWord, Error, TRUE);
}

static BOOLEAN DglRWRegisterSynch(PVOID LockArgument, PVOID Srb) {
    return CrvBridgeRWRegisterRpiInSynch((CrvDeviceExtension*)LockArgument, Srb);
}

BOOLEAN CrvBridgeRWRegisterRpiInSynch(CrvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Srb);
    return DglRegisterRpi(Adapter, DglRwTest(Adapter));
}

// Start-I/O (management request).
BOOLEAN CrvBridgeRWInitialize(CrvDeviceExtension* Adapter, PVOID Srb) {
    if (Adapter->portObject == nullptr || !DglBufferValid(Srb, DglRwTest(Adapter), 1)) {
        return FALSE;
    }
    if (!DglGetRpi(Adapter, Srb, DglRwTest(Adapter), DglRWRegisterSynch)) {
        return FALSE;
    }
    DhiCommonSetRwTestMode(Adapter->portObject);
    Adapter->ioState.rwTestTicks = 0;
    return TRUE;
}

static BOOLEAN DglPostRwReceiveSynch(PVOID LockArgument, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    RingObject* ring = DglRing(adapter, DGL_RW_RECEIVE_RING);
    IocbContext* context = DglTakeContext(ring);
    if (context == nullptr) {
        return FALSE;
    }
    DglStartReceive(adapter, context, 0, CrvBridgeRwReceiveComplete);
    DhiCommonFillScratchBdes(adapter->portObject, context);
    context->bdesInUse = (UCHAR)(DhiBdeGetSize(&context->iocb->bde) / sizeof(DhiBde));
    CrvBridgeIssueReceive(adapter, context);
    return TRUE;
}

BOOLEAN CrvBridgePostRwReceive(CrvDeviceExtension* Adapter) {
    return CrvSanityRunSynchronized(Adapter, DglPostRwReceiveSynch, nullptr,
                                    Adapter->perMessageLock, Adapter->completionPathMask);
}

// Start-I/O (management request).
void CrvBridgeStartRwReceive(CrvDeviceExtension* Adapter) {
    if (Adapter->blackHole) {
        return;
    }
    for (ULONG i = 0; i < DGL_RW_RECEIVES && CrvBridgePostRwReceive(Adapter); i++) {
    }
    Adapter->blackHole = 1;
}

// Completion path, adapter lock held: counts the frame, ends the test at the expected count
// and posts the buffer again.
void CrvBridgeRwReceiveComplete(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    PVOID srb = adapter->ioState.heldRwTestSrb;
    if (srb != nullptr) {
        CrvDiagTest* request = DglRwTest(adapter);
        request->received++;
        if (request->received == request->expected) {
            DglEndRwTest(adapter, 0, 0, 0);
        }
    }
    CrvBridgeRepostReceive(adapter, Context);
}

// The frame-header word of a read/write frame: F_CTL 0x80 on the last sequence.
static ULONG DglRwWord5(CrvDeviceExtension* Adapter, USHORT Remaining) {
    ULONG type = DglIsDhi4(Adapter) ? DGL_RW_TYPE_DHI4 : DGL_RW_TYPE_DHI23;
    return ((ULONG)DGL_RCTL_UNSOLICITED_DATA << 24) | (type << 16) |
           (Remaining == 1 ? DGL_RW_FCTL_LAST : 0);
}

// Adapter lock held (the caller's).
BOOLEAN CrvBridgeIssueRwTest(CrvDeviceExtension* Adapter, PVOID Srb, USHORT Repeat, ULONG Slot) {
    CrvDiagTest* request = DglRwTest(Adapter);
    if (Slot >= CRV_RW_TEST_SLOTS || Repeat == 0 || Adapter->ioState.rwSlots[Slot] != nullptr ||
        !DglBufferValid(Srb, request, 1)) {
        return FALSE;
    }
    CrvBridgeGetSrbContext(Srb)->header.ringOrdinal = DGL_RW_TRANSMIT_RING;
    CrvAllocContextRequest take = {nullptr, DGL_RW_TRANSMIT_RING};
    if (!CrvBridgeAllocIocbContextInSynch(Adapter, &take) || take.result == nullptr) {
        return FALSE;
    }
    IocbContext* context = take.result;
    ULONG count = 0;
    if (!DglAppendBdes(Adapter, context, Srb, request->buffer, request->length, DHI_BDE_OUTBOUND,
                       &count)) {
        CrvBridgeFreeIocbContext(Adapter, context);
        return FALSE;
    }
    DglStartTransmit(Adapter, context, DGL_CMD_XMIT_SEQUENCE, DglRwWord5(Adapter, Repeat),
                     request->rpi, request->ownId, count, request->length);
    context->srb = Srb;
    context->completionRoutine = CrvBridgeIssueRwTestComplete;
    context->completionArgument = Adapter;
    context->internalCompletion = CrvBridgeIssueRwTestComplete;
    context->retryCount = Repeat;
    context->channel = (UCHAR)Slot;
    Adapter->ioState.rwSlots[Slot] = context;
    CrvBridgeIssueIocbInSynch(Adapter, context);
    return TRUE;
}

static void DglReleaseRwSlot(CrvDeviceExtension* Adapter, IocbContext* Context) {
    if (Context->channel < CRV_RW_TEST_SLOTS &&
        Adapter->ioState.rwSlots[Context->channel] == Context) {
        Adapter->ioState.rwSlots[Context->channel] = nullptr;
    }
    CrvBridgeFreeIocbContext(Adapter, Context);
}

// Completion path, adapter lock held: the next sequence of the chain on the same exchange, or
// the end of the chain.
void CrvBridgeIssueRwTestComplete(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    PVOID srb = Context->srb;
    if (srb == nullptr || srb != adapter->ioState.heldRwTestSrb ||
        Context->internalCompletion == nullptr) {
        DglReleaseRwSlot(adapter, Context);
        return;
    }
    DhiIocb* r = FcPortResponseOf(Context);
    UCHAR status = (UCHAR)(r->ownerStatus >> DHI_IOCB_STATUS_SHIFT);
    if (status != 0) {
        CrvDebugTraceAdapter(
            adapter, "CrvBridgeIssueRwTestComplete: Error completing command: %X: %X: Did: %X...\n",
            (ULONG)status, r->parameter, Context->did);
        ULONG commandWord = ((PULONG)r)[7];
        ULONG parameterWord = r->parameter;
        DglReleaseRwSlot(adapter, Context);
        DglEndRwTest(adapter, commandWord, parameterWord, CRV_RW_TEST_TRANSMIT_ERROR);
        return;
    }
    adapter->ioState.rwTestTicks = 0;
    Context->retryCount--;
    if (Context->retryCount == 0) {
        DglReleaseRwSlot(adapter, Context);
        return;
    }
    // The continuation runs on the exchange the response named.
    USHORT exchange = r->ulpContext;
    DhiIocb* iocb = Context->iocb;
    iocb->ulpCommand = DGL_CMD_XMIT_CONTINUE;
    iocb->ulpContext = exchange;
    iocb->word5 = DglRwWord5(adapter, Context->retryCount);
    iocb->ownerStatus = DGL_WORD7_LOW;
    Context->response = nullptr;
    CrvBridgeIssueIocbInSynch(adapter, Context);
}

// The end of a read/write test (the management layer's end routine, adapter lock held).
void CrvBridgeRwCleanup(CrvDeviceExtension* Adapter, SrbContext* Request, UCHAR TestError) {
    UNREFERENCED_PARAMETER(Request);
    CrvDiagTest* request = DglRwTest(Adapter);
    if (TestError != 0) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeRwCleanup: rwErr: %d...\n", (ULONG)TestError);
    }
    Adapter->ioState.heldRwTestSrb = nullptr;
    Adapter->ioState.rwTestTicks = 0;
    PortObject* port = Adapter->portObject;
    DhiCommonClearRwTestMode(port);
    for (ULONG i = 0; i < CRV_RW_TEST_SLOTS; i++) {
        IocbContext* context = Adapter->ioState.rwSlots[i];
        if (context != nullptr) {
            context->internalCompletion = nullptr;  // its completion only frees it
            Adapter->ioState.rwSlots[i] = nullptr;
        }
    }
    if (Adapter->offLine != 0 || Adapter->switches.shutDown != 0 ||
        Adapter->switches.resetActive != 0) {
        return;
    }
    if (!DglIsDhi4(Adapter) && TestError != 0) {
        Adapter->blackHole = 0;
        RingObject* ring = DglRing(Adapter, DGL_RW_RECEIVE_RING);
        if (ring != nullptr) {
            DglResetRing(Adapter, ring);
        }
    }
    FcNodeObject* node = (FcNodeObject*)request->node;
    if (node != nullptr) {
        if (!DglIsDhi4(Adapter) && TestError == 0) {
            FcPortDeleteLogin(node);
        }
        return;
    }
    DglReleaseTestRpi(Adapter, request);
}

// ---- time-outs ----

// The bridge timer's tick for the held tests (adapter lock held): a loopback without its echo
// for 5 ticks ends with error 5; a read/write test with its own login whose transmits stopped
// completing for 5 ticks ends with test error 4.
void CrvBridgeDiagTimeCheck(CrvDeviceExtension* Adapter) {
    if (Adapter->ioState.heldLoopbackSrb != nullptr &&
        ++Adapter->ioState.loopbackTicks >= CRV_DIAG_TIMEOUT_TICKS) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeTimeCheck: Loopback receive timeout event...\n");
        DglEndLoopback(Adapter, CRV_LOOPBACK_TIMEOUT);
    }
    PVOID rw = Adapter->ioState.heldRwTestSrb;
    if (rw != nullptr && DglRwTest(Adapter)->rpi != 0 &&
        ++Adapter->ioState.rwTestTicks >= CRV_DIAG_TIMEOUT_TICKS) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeTimeCheck: RWSrb receive timeout event...\n");
        DglEndRwTest(Adapter, 0, 0, CRV_RW_TEST_TIMEOUT);
    }
}
