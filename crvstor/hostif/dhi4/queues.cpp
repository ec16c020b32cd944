// DHI-4 queue creation: engagement of the queue drive (EQs, CQs, WQs, RQs and the MQ created
// with polled subsystem commands, bound to each other and to the ring objects, then armed), the
// default FCFI/VFI registration, INIT_LINK and the two entry-consumption routines. Issues only
// polled commands through the mailbox layer; never touches the completion or submission paths.
#include <fcbytes.h>

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/mgmt/mgmt_services.h"

// ---- command layouts (payload offsets after the 16-byte subsystem header unless said) ----

#define QUE_RESPONSE_QUEUE_ID 16  // u16: the queue id of every create response

#define QUE_CREATE_VALID 0x20000000U  // bit 29 of the size word of EQ and CQ

// CREATE_EQ.
#define QUE_EQ_PAGES 2
#define QUE_EQ_AUTO_VALID 0x10000000U  // word 20 bit 28
#define QUE_EQ_COUNT_2048 (3U << 26)   // word 24 bits 26-28
#define QUE_EQ_DELAY_SHIFT 13          // word 28 bits 13-22
#define QUE_EQ_DELAY_MASK 0x3FFU
#define QUE_EQ_PAGES_OFFSET 36

// CREATE_CQ.
#define QUE_CQ_PAGES 4
#define QUE_CQ_COUNT_1024 (2U << 27)   // word 20 bits 27-28
#define QUE_CQ_EVENT 0x80000000U       // word 20 bit 31
#define QUE_CQ_AUTO_VALID 0x00008000U  // word 20 bit 15
#define QUE_CQ_V0_EQ_SHIFT 22          // word 24 bits 22-29
#define QUE_CQ_V0_EQ_MASK 0xFFU
#define QUE_CQ_PAGES_OFFSET 36

// CREATE_MQ and CREATE_MQ_EXT.
#define QUE_MQ_COUNT_16 (5U << 16)  // bits 16-19
#define QUE_MQ_CQ_SHIFT 22          // bits 22-31
#define QUE_MQ_CQ_MASK 0x3FFU
#define QUE_MQ_VALID 0x80000000U
#define QUE_MQ_EXT_EVENTS 0x00030026U  // link state, FCoE FIP, group 5, FC link, port event

// CREATE_WQ.
#define QUE_WQ_V0_LENGTH 52
#define QUE_WQ_CHUTE_LENGTH 56
#define QUE_WQ_V1_LENGTH 60
#define QUE_WQ_V1_PAGE_SIZE 8192
#define QUE_WQ_V1_PAGE_CODE 2  // byte 20: 8 KB pages
#define QUE_WQ_SIZE_CODE_64 5  // bits 8-11 of word 20
#define QUE_WQ_SIZE_CODE_128 6
#define QUE_WQ_DPP_REQUEST 0x00008000U  // bit 15 of word 20
#define QUE_WQ_V0_PAGES_OFFSET 20
#define QUE_WQ_V1_PAGES_OFFSET 28
// Response fields.
#define QUE_WQ_RSP_DPP_FLAGS 18  // u16, bit 15: direct packet push granted
#define QUE_WQ_RSP_DPP_GRANTED 0x8000
#define QUE_WQ_RSP_DOORBELL_BAR 20     // low nibble; dual chute: u32 doorbell offset in BAR 2
#define QUE_WQ_RSP_DOORBELL_OFFSET 24  // u32
#define QUE_WQ_RSP_CHUTE_FORMAT 26     // dual chute: doorbell format
#define QUE_WQ_RSP_PUSH_BAR 28         // low nibble
#define QUE_WQ_RSP_PUSH_ID 30          // u16, bits 0-4
#define QUE_WQ_RSP_PUSH_OFFSET 32      // u32

// CREATE_RQ.
#define QUE_RQ_V0_COUNT_512 (9U << 16)  // word 20 bits 16-19
#define QUE_RQ_V0_CQ_SHIFT 16           // word 28 bits 16-25
#define QUE_RQ_V0_CQ_MASK 0x3FFU
#define QUE_RQ_V1_FLAG 0x8000          // u16 at 18
#define QUE_RQ_CHUTE_FLAG 0x0001       // u16 at 18, dual-chute form
#define QUE_RQ_V1_PAGE_CODE 1          // byte 20: 4 KB pages
#define QUE_RQ_V1_SIZE_CODE (2U << 8)  // bits 8-11 of word 20
#define QUE_RQ_PAGE_OFFSET 36
#define QUE_RQ_RSP_CHUTE_DOORBELL 20  // u32 offset in BAR 2

// Mailbox commands (MQE offsets).
#define QUE_REG_FCFI_FCFI 6
#define QUE_INIT_VFI_FLAGS 0x1000
#define QUE_REG_VFI_FLAGS 0x1000
#define QUE_REG_VFI_WWPN 12
#define QUE_REG_VFI_EDTOV 32
#define QUE_REG_VFI_RATOV 36
#define QUE_REG_VFI_NPORT_ID 40
#define QUE_INIT_LINK_FLAGS 8
#define QUE_INIT_LINK_SPEED 12

// Values of the Topology parameter; any other selects auto, loop first.
#define QUE_TOPOLOGY_LOOP 0
#define QUE_TOPOLOGY_PT2PT 1
#define QUE_TOPOLOGY_AUTO_PT2PT 3

// INIT_LINK flags.
#define QUE_LINK_LOOP 0x0004
#define QUE_LINK_PT2PT 0x0002
#define QUE_LINK_AUTO_PT2PT 0x0402
#define QUE_LINK_AUTO_LOOP 0x0404
#define QUE_LINK_ENABLE 0x4000
#define QUE_LINK_FIXED_SPEED 0x0800
#define QUE_MBX_INVALID_LINK_SPEED 0x0500

// Doorbell bits.
#define QUE_DOORBELL_ARM 0x20000000U
#define QUE_DOORBELL_IS_EQ 0x00000400U

// Upper events raised here (class 3).
#define QUE_EVENT_VFA_NO_RESOURCE 46
#define QUE_EVENT_INSUFFICIENT_WQS 247

#define QUE_OVERFLOW_CHANNEL 0x80

// Writes the physical addresses of Count pages of PageSize bytes from Low/High at Offset.
static void QuePutPages(PUCHAR Payload, ULONG Offset, ULONG Count, ULONG PageSize, ULONG Low,
                        ULONG High) {
    ULONG64 base = ((ULONG64)High << 32) | Low;
    for (ULONG i = 0; i < Count; i++) {
        ULONG64 page = base + (ULONG64)i * PageSize;
        FcWriteLe32(Payload, Offset + 8 * i, (ULONG)page);
        FcWriteLe32(Payload, Offset + 8 * i + 4, (ULONG)(page >> 32));
    }
}

// Zeroes the request area of Payload and writes the subsystem request header.
static void QueFormatHeader(PUCHAR Payload, USHORT CommandWord, ULONG Version,
                            ULONG RequestLength) {
    CrvSanityZeroMemory(Payload, DHI4_SUBSYSTEM_HEADER_SIZE + RequestLength);
    Dhi4SubsystemRequest* header = (Dhi4SubsystemRequest*)Payload;
    header->opcode = (UCHAR)CommandWord;
    header->subsystem = (UCHAR)(CommandWord >> 8);
    header->requestLength = RequestLength;
    header->version = Version;
}

static void QueUpperEvent(PortObject* Port, UCHAR Severity, UCHAR Code, ULONG Data) {
    if (Port->ops.UpperEventCallback != nullptr) {
        Port->ops.UpperEventCallback(Port, Severity, Code, Data);
    }
}

static void QueWriteDoorbell(PortObject* Port, PULONG Register, ULONG Value) {
    StorPortWriteRegisterUlong(Port->upperContext, Register, Value);
    MemoryBarrier();
}

// ---- what queue creation reads and sets of the bring-up's groups ----

#define QUE_DBG_MODE_COUNT_DOORBELL 0x2  // DbgMode bit 1: WQ doorbells without an index
#define QUE_READ_NV_WWPN 20              // READ_NV: WWPN at MQE 20-27, each word byte-reversed

static UCHAR QueIfType(PortObject* Port) {
    return Dhi4AbGetPort(Port)->ifType;
}

static BOOLEAN QueIsIfType2Or6(PortObject* Port) {
    UCHAR ifType = QueIfType(Port);
    return (BOOLEAN)(ifType == DHI4_IF_TYPE_2 || ifType == DHI4_IF_TYPE_6);
}

// A word of the GET_DHI4_PARAMETERS copy by its payload offset.
static ULONG QueParamWord(PortObject* Port, ULONG PayloadOffset) {
    return FcReadLe32(Dhi4AbGetPort(Port)->parametersCopy,
                      PayloadOffset - DHI4_PARAMETERS_COPY_BASE);
}

// A u16 of the READ_CONFIG copy by its MQE offset.
static USHORT QueReadConfigU16(PortObject* Port, ULONG MqeOffset) {
    return FcReadLe16(Dhi4AbGetPort(Port)->readConfigCopy, MqeOffset - DHI4_READ_CONFIG_COPY_BASE);
}

static ULONG QueParamVersion(PortObject* Port, ULONG Offset) {
    return (QueParamWord(Port, Offset) & DHI4_GP_VERSION_MASK) >> DHI4_GP_VERSION_SHIFT;
}

// Whether the adapter offers auto-valid entries for the queue kind of the word at Offset.
static BOOLEAN QueParamAutoValid(PortObject* Port, ULONG Offset) {
    return (BOOLEAN)((QueParamWord(Port, Offset) & DHI4_GP_AV) != 0);
}

// The 128-byte-entry path always speaks CREATE_WQ version 1.
static void QueSetWqVersion(PortObject* Port, ULONG Version) {
    PUCHAR word =
        Dhi4AbGetPort(Port)->parametersCopy + (DHI4_GP_WQ_WORD - DHI4_PARAMETERS_COPY_BASE);
    ULONG value = FcReadLe32(word, 0) & ~DHI4_GP_VERSION_MASK;
    FcWriteLe32(word, 0, value | (Version << DHI4_GP_VERSION_SHIFT));
}

// After INIT_LINK refused the configured speed: the copy reads "suppressed" from then on.
static void QueSetReadConfigLinkSpeed(PortObject* Port, USHORT Speed) {
    FcWriteLe16(Dhi4AbGetPort(Port)->readConfigCopy,
                DHI4_RC_LINK_SPEED - DHI4_READ_CONFIG_COPY_BASE, Speed);
}

static BOOLEAN QueDualChute(PortObject* Port) {
    return (BOOLEAN)(Dhi4AbGetPort(Port)->dualChuteMode != 0);
}

static BOOLEAN QueNvmeMode(PortObject* Port) {
    return (BOOLEAN)(Dhi4AbGetPort(Port)->nvmeModeOn != 0);
}

static ULONG QuePerfMode(PortObject* Port) {
    return Dhi4AbGetPort(Port)->perfMode;
}

static ULONG QueDbgMode(PortObject* Port) {
    return Dhi4AbGetPort(Port)->dbgMode;
}

static PUCHAR QueDppBase(PortObject* Port) {
    return Dhi4AbGetPort(Port)->dppRegBase;
}

static UCHAR QueDppBarIndex(PortObject* Port) {
    return Dhi4AbGetPort(Port)->dppBarIndex;
}

static UCHAR QueBarCount(PortObject* Port) {
    return Dhi4AbGetPort(Port)->barCount;
}

static PUCHAR QueBarBase(PortObject* Port, ULONG Bar) {
    return Bar < DHI4_BARS ? Dhi4AbGetPort(Port)->bars[Bar] : nullptr;
}

static PULONG QueCqDoorbell(PortObject* Port) {
    return Dhi4AbGetPort(Port)->registers.cqDoorbell;
}

static PULONG QueEqDoorbell(PortObject* Port) {
    return Dhi4AbGetPort(Port)->registers.eqDoorbell;
}

static PULONG QueWqDoorbell(PortObject* Port) {
    return Dhi4AbGetPort(Port)->registers.wqDoorbell;
}

static void QueSetRqDoorbell(PortObject* Port, PULONG Register) {
    Dhi4AbGetPort(Port)->registers.rqDoorbell = Register;
}

// The port's WWPN in transmission order, from the READ_NV copy.
static void QueGetWwpn(PortObject* Port, PUCHAR Wwpn) {
    const UCHAR* copy = Dhi4AbGetPort(Port)->readNvCopy + (QUE_READ_NV_WWPN - 4);
    for (ULONG i = 0; i < 4; i++) {
        Wwpn[i] = copy[3 - i];
        Wwpn[4 + i] = copy[7 - i];
    }
}

// ---- rings ----

// Gives the descriptor its ring: allocated (4 KB aligned, uncached) the first time, zeroed on
// every later creation. FALSE when the memory cannot be had.
static BOOLEAN QuePrepareRing(PortObject* Port, PUCHAR* Ring, PULONG Low, PULONG High, PULONG Bytes,
                              ULONG Size) {
    if (*Ring == nullptr || *Bytes < Size) {
        DhiResourceRequest request;
        CrvSanityZeroMemory(&request, sizeof(request));
        request.size = Size;
        if (!Dhi4AbAllocAlignedUncachedMemory(Port, &request)) {
            return FALSE;
        }
        *Ring = (PUCHAR)request.virtualAddress;
        *Low = request.physicalLow;
        *High = request.physicalHigh;
    }
    *Bytes = Size;
    CrvSanityZeroMemory(*Ring, Size);
    return TRUE;
}

// Issues the subsystem payload formatted in Context as an embedded polled command; Length 0
// (a version the driver does not build) is refused like an oversized payload.
static UCHAR QueIssueCreate(PortObject* Port, QZMbxContext* Context, ULONG Length) {
    if (Length == 0) {
        return DHI4_MBX_POSTED;
    }
    Context->payloadLength = Length;
    Context->nonEmbedded = 0;
    Context->polled = 1;
    Context->freeAfterCompletion = 0;
    return Dhi4AbIssueQZMbCommand(Context, Port);
}

// Prepares an EQ or CQ descriptor for its creation: the ring (a failure traced under Name),
// the indexes and the fields every creation sets; the caller sets the flags. FALSE when the
// ring memory cannot be had.
static BOOLEAN QuePrepareQueue(PortObject* Port, Dhi4QueueDescriptor* Queue, USHORT Ordinal,
                               UCHAR Kind, ULONG RingBytes, USHORT Entries, UCHAR EntrySize,
                               PCSTR Name) {
    if (!QuePrepareRing(Port, &Queue->ring, &Queue->physicalLow, &Queue->physicalHigh,
                        &Queue->ringBytes, RingBytes)) {
        CrvDebugTraceAdapter(Port->upperContext, "%s: Failed to allocate BaseAddr...\n", Name);
        return FALSE;
    }
    Queue->index = 0;
    Queue->indexLimit = (USHORT)(Entries - 1);
    Queue->entrySize = EntrySize;
    Queue->ordinal = (UCHAR)Ordinal;
    Queue->cqKind = Kind;
    return TRUE;
}

// The QZ context a create command is formatted in, or null when the pool is empty (traced
// under Name).
static QZMbxContext* QueAllocCreateContext(PortObject* Port, PCSTR Name) {
    QZMbxContext* context = nullptr;
    if (!NT_SUCCESS(Dhi4AbAllocQZMbxContext(Port, &context))) {
        CrvDebugTraceAdapter(Port->upperContext, "%s: Failed to allocate QZMbxContext...\n", Name);
        return nullptr;
    }
    return context;
}

// Issues the create command of Length bytes formatted in Context and returns the queue id the
// adapter answered; DHI4_QUEUE_ID_NONE when the command failed or, with a MapSize, when the id
// is at or past it (both traced under Name, the id as IdName). Context stays taken: the caller
// reads the rest of the response from it and frees it.
static USHORT QueIssueCreateForId(PortObject* Port, QZMbxContext* Context, ULONG Length,
                                  ULONG MapSize, PCSTR Name, PCSTR IdName) {
    CrvDeviceExtension* adapter = Port->upperContext;
    UCHAR status = QueIssueCreate(Port, Context, Length);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter, "%s: failed: mbStatus: %X ...\n", Name, (ULONG)status);
        return DHI4_QUEUE_ID_NONE;
    }
    USHORT id = FcReadLe16(Context->payload, QUE_RESPONSE_QUEUE_ID);
    if (MapSize != 0 && id >= MapSize) {
        CrvDebugTraceAdapter(adapter, "%s: failed: mbStatus: %X ...\n", Name, (ULONG)status);
        CrvDebugTraceAdapter(adapter, "%s: %s %X beyond the id map...\n", Name, IdName, (ULONG)id);
        return DHI4_QUEUE_ID_NONE;
    }
    return id;
}

// ---- maps ----

// The port constructor at PASSIVE, and queue engagement before it creates the queues.
void Dhi4AbInitQueueState(PortObject* Port) {
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    for (ULONG i = 0; i < DHI4_EQ_ID_MAP_SIZE; i++) {
        queues->eqIdToOrdinal[i] = DHI4_ORDINAL_NONE;
    }
    for (ULONG i = 0; i < DHI4_CQ_ID_MAP_SIZE; i++) {
        queues->cqIdToOrdinal[i] = DHI4_ORDINAL_NONE;
    }
    for (ULONG i = 0; i < DHI4_WQ_ID_MAP_SIZE; i++) {
        queues->wqIdToOrdinal[i] = DHI4_ORDINAL_NONE;
    }
    for (ULONG i = 0; i < DHI4_MAX_EQS; i++) {
        queues->eqs[i].queueId = DHI4_QUEUE_ID_NONE;
        queues->eqIds[i] = DHI4_QUEUE_ID_NONE;
    }
    for (ULONG i = 0; i < DHI4_MAX_CQS; i++) {
        queues->cqs[i].queueId = DHI4_QUEUE_ID_NONE;
    }
    for (ULONG i = 0; i < DHI4_MAX_WQS; i++) {
        queues->wqs[i].wqId = DHI4_QUEUE_ID_NONE;
    }
    for (ULONG i = 0; i < DHI4_MAX_RQS; i++) {
        queues->rqs[i].rqId = DHI4_QUEUE_ID_NONE;
    }
    queues->mq.mqId = DHI4_QUEUE_ID_NONE;
    for (ULONG i = 0; i < DHI4_CQ_BINDING_SIZE; i++) {
        queues->cqToEq[i] = (USHORT)(i < DHI4_FIXED_CQS ? 0 : i - DHI4_FIXED_CQS + 1);
        queues->eqFirstCq[i] = DHI4_ORDINAL_NONE;
    }
    for (ULONG i = 0; i < DHI4_REG_FCFI_RQS; i++) {
        queues->regFcfiRqIds[i] = DHI4_QUEUE_ID_NONE;
    }
    queues->eqCount = 0;
    queues->cqCount = 0;
    queues->wqCount = 0;
    queues->rqCount = 0;
}

// Any IRQL; reads the id map only.
USHORT Dhi4AbGetEQOrdinal(PortObject* Port, USHORT EqId) {
    if (EqId >= DHI4_EQ_ID_MAP_SIZE) {
        return DHI4_ORDINAL_NONE;
    }
    return Dhi4AbGetPort(Port)->queues.eqIdToOrdinal[EqId];
}

// Any IRQL; reads the id map only. The CQ walk and submission.
USHORT Dhi4AbGetCQOrdinal(PortObject* Port, USHORT CqId) {
    if (CqId >= DHI4_CQ_ID_MAP_SIZE) {
        return DHI4_ORDINAL_NONE;
    }
    return Dhi4AbGetPort(Port)->queues.cqIdToOrdinal[CqId];
}

// Any IRQL; reads the id map only. The CQ walk.
USHORT Dhi4AbGetWQOrdinal(PortObject* Port, USHORT WqId) {
    if (WqId >= DHI4_WQ_ID_MAP_SIZE) {
        return DHI4_ORDINAL_NONE;
    }
    return Dhi4AbGetPort(Port)->queues.wqIdToOrdinal[WqId];
}

// Forgets the ids of an earlier engagement: after a port reset the adapter hands out new ones,
// and an old id must not be taken for a live queue. Rings stay allocated.
static void QueForgetQueueIds(PortObject* Port) {
    Dhi4AbInitQueueState(Port);
}

// ---- EQ ----

// Any IRQL; formats Payload only, for queue engagement.
ULONG Dhi4AbFormatCreateEQ(PortObject* Port, PUCHAR Payload, Dhi4QueueDescriptor* Eq) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    BOOLEAN autoValid = (BOOLEAN)((Eq->flags & DHI4_QUEUE_FLAG_AUTO_VALID) != 0);
    QueFormatHeader(Payload, DHI4_SUB_CREATE_EQ, autoValid ? 2 : 0, DHI4_SUB_CREATE_EQ_LENGTH);
    FcWriteLe16(Payload, 16, QUE_EQ_PAGES);
    FcWriteLe32(Payload, 20, QUE_CREATE_VALID | (autoValid ? QUE_EQ_AUTO_VALID : 0));
    FcWriteLe32(Payload, 24, QUE_EQ_COUNT_2048);
    ULONG delay = port->queues.eqDelayMultiplier[Eq->ordinal] & QUE_EQ_DELAY_MASK;
    FcWriteLe32(Payload, 28, delay << QUE_EQ_DELAY_SHIFT);
    QuePutPages(Payload, QUE_EQ_PAGES_OFFSET, QUE_EQ_PAGES, DHI4_QUEUE_PAGE_SIZE, Eq->physicalLow,
                Eq->physicalHigh);
    return DHI4_SUB_CREATE_EQ_LENGTH;
}

// Queue engagement: HwStorInitialize at DIRQL under the interrupt lock, or re-initialisation in
// the port timer under the adapter lock; polled.
USHORT Dhi4AbCreateEQ(PortObject* Port, USHORT Ordinal) {
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    if (Ordinal >= DHI4_MAX_EQS) {
        return DHI4_QUEUE_ID_NONE;
    }
    Dhi4QueueDescriptor* eq = &queues->eqs[Ordinal];
    if (!QuePrepareQueue(Port, eq, Ordinal, 0, DHI4_EQ_RING_BYTES, DHI4_EQ_ENTRIES,
                         DHI4_EQ_ENTRY_SIZE, "Dhi4AbCreateEQ")) {
        return DHI4_QUEUE_ID_NONE;
    }
    eq->flags = DHI4_QUEUE_FLAG_PHASE;
    if (QueParamAutoValid(Port, DHI4_GP_EQ_WORD)) {
        eq->flags |= DHI4_QUEUE_FLAG_AUTO_VALID;
    }

    QZMbxContext* context = QueAllocCreateContext(Port, "Dhi4AbCreateEQ");
    if (context == nullptr) {
        return DHI4_QUEUE_ID_NONE;
    }
    USHORT id = QueIssueCreateForId(Port, context, Dhi4AbFormatCreateEQ(Port, context->payload, eq),
                                    DHI4_EQ_ID_MAP_SIZE, "Dhi4AbCreateEQ", "EQId");
    if (id != DHI4_QUEUE_ID_NONE) {
        eq->queueId = id;
        queues->eqIdToOrdinal[id] = Ordinal;
        queues->eqIds[Ordinal] = id;
    }
    Dhi4AbFreeQZMbxContext(Port, context);
    return id;
}

// ---- CQ ----

// Any IRQL; formats Payload only, for queue engagement.
ULONG Dhi4AbFormatCreateCQ(PortObject* Port, PUCHAR Payload, Dhi4QueueDescriptor* Cq, USHORT EqId) {
    ULONG version = QueParamVersion(Port, DHI4_GP_CQ_WORD);
    if (version != 0 && version != 2) {
        return 0;
    }
    QueFormatHeader(Payload, DHI4_SUB_CREATE_CQ, version, DHI4_SUB_CREATE_CQ_LENGTH);
    FcWriteLe16(Payload, 16, QUE_CQ_PAGES);
    ULONG sizeWord = QUE_CQ_COUNT_1024 | QUE_CREATE_VALID | QUE_CQ_EVENT;
    if ((Cq->flags & DHI4_QUEUE_FLAG_AUTO_VALID) != 0) {
        sizeWord |= QUE_CQ_AUTO_VALID;
    }
    FcWriteLe32(Payload, 20, sizeWord);
    if (version == 2) {
        FcWriteLe16(Payload, 18, 1);  // 4 KB pages
        FcWriteLe16(Payload, 24, EqId);
    } else {
        FcWriteLe32(Payload, 24, ((ULONG)EqId & QUE_CQ_V0_EQ_MASK) << QUE_CQ_V0_EQ_SHIFT);
    }
    QuePutPages(Payload, QUE_CQ_PAGES_OFFSET, QUE_CQ_PAGES, DHI4_QUEUE_PAGE_SIZE, Cq->physicalLow,
                Cq->physicalHigh);
    return DHI4_SUB_CREATE_CQ_LENGTH;
}

// Queue engagement: HwStorInitialize at DIRQL under the interrupt lock, or re-initialisation in
// the port timer under the adapter lock; polled.
USHORT Dhi4AbCreateCQ(PortObject* Port, USHORT Ordinal, USHORT EqId, UCHAR Kind) {
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    if (Ordinal >= DHI4_MAX_CQS) {
        return DHI4_QUEUE_ID_NONE;
    }
    Dhi4QueueDescriptor* cq = &queues->cqs[Ordinal];
    if (!QuePrepareQueue(Port, cq, Ordinal, Kind, DHI4_CQ_RING_BYTES, DHI4_CQ_ENTRIES,
                         DHI4_CQ_ENTRY_SIZE, "Dhi4AbCreateCQ")) {
        return DHI4_QUEUE_ID_NONE;
    }
    cq->flags = DHI4_QUEUE_FLAG_PHASE;
    if (QueParamVersion(Port, DHI4_GP_CQ_WORD) == 2 && QueParamAutoValid(Port, DHI4_GP_CQ_WORD)) {
        cq->flags |= DHI4_QUEUE_FLAG_AUTO_VALID;
    }

    QZMbxContext* context = QueAllocCreateContext(Port, "Dhi4AbCreateCQ");
    if (context == nullptr) {
        return DHI4_QUEUE_ID_NONE;
    }
    USHORT id =
        QueIssueCreateForId(Port, context, Dhi4AbFormatCreateCQ(Port, context->payload, cq, EqId),
                            DHI4_CQ_ID_MAP_SIZE, "Dhi4AbCreateCQ", "CQId");
    if (id != DHI4_QUEUE_ID_NONE) {
        cq->queueId = id;
        queues->cqIdToOrdinal[id] = Ordinal;
    }
    Dhi4AbFreeQZMbxContext(Port, context);
    return id;
}

// ---- MQ ----

// Any IRQL; formats Payload only, for queue engagement.
ULONG Dhi4AbFormatCreateMQ(PortObject* Port, PUCHAR Payload, Dhi4MqDescriptor* Mq, USHORT CqId) {
    UNREFERENCED_PARAMETER(Port);
    QueFormatHeader(Payload, DHI4_SUB_CREATE_MQ, 0, DHI4_SUB_CREATE_MQ_LENGTH);
    FcWriteLe16(Payload, 16, 1);
    FcWriteLe32(Payload, 20, QUE_MQ_COUNT_16 | (((ULONG)CqId & QUE_MQ_CQ_MASK) << QUE_MQ_CQ_SHIFT));
    FcWriteLe32(Payload, 24, QUE_MQ_VALID);
    QuePutPages(Payload, 36, 1, DHI4_QUEUE_PAGE_SIZE, Mq->physicalLow, Mq->physicalHigh);
    return DHI4_SUB_CREATE_MQ_LENGTH;
}

// Any IRQL; formats Payload only, for queue engagement.
ULONG Dhi4AbFormatCreateMQExt(PortObject* Port, PUCHAR Payload, Dhi4MqDescriptor* Mq, USHORT CqId) {
    ULONG version = QueParamVersion(Port, DHI4_GP_MQ_WORD);
    if (version > 1) {
        return 0;
    }
    QueFormatHeader(Payload, DHI4_SUB_CREATE_MQ_EXT, version, DHI4_SUB_CREATE_MQ_EXT_LENGTH);
    FcWriteLe16(Payload, 16, 1);
    FcWriteLe32(Payload, 20, QUE_MQ_EXT_EVENTS);
    if (version == 1) {
        FcWriteLe16(Payload, 18, CqId);
        FcWriteLe32(Payload, 24, QUE_MQ_COUNT_16);
    } else {
        FcWriteLe32(Payload, 24,
                    QUE_MQ_COUNT_16 | (((ULONG)CqId & QUE_MQ_CQ_MASK) << QUE_MQ_CQ_SHIFT));
    }
    FcWriteLe32(Payload, 28, QUE_MQ_VALID);
    QuePutPages(Payload, 40, 1, DHI4_QUEUE_PAGE_SIZE, Mq->physicalLow, Mq->physicalHigh);
    return DHI4_SUB_CREATE_MQ_EXT_LENGTH;
}

typedef ULONG QUE_FORMAT_MQ(PortObject* Port, PUCHAR Payload, Dhi4MqDescriptor* Mq, USHORT CqId);

// The create step both MQ forms share; Name is the creating function's trace prefix.
static USHORT QueCreateMQ(PortObject* Port, USHORT CqId, QUE_FORMAT_MQ* Format, PCSTR Name) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4MqDescriptor* mq = &Dhi4AbGetPort(Port)->queues.mq;
    if (!QuePrepareRing(Port, &mq->ring, &mq->physicalLow, &mq->physicalHigh, &mq->ringBytes,
                        DHI4_MQ_RING_BYTES)) {
        CrvDebugTraceAdapter(adapter, "%s: Failed to allocate BaseAddr...\n", Name);
        return DHI4_QUEUE_ID_NONE;
    }
    mq->putIndex = 0;
    mq->indexLimit = DHI4_MQ_ENTRIES - 1;
    mq->entrySize = DHI4_MQ_ENTRY_SIZE;
    mq->mqId = DHI4_QUEUE_ID_NONE;
    mq->cqId = CqId;
    CrvSanityInitializeListHead(&mq->list);

    QZMbxContext* context = QueAllocCreateContext(Port, Name);
    if (context == nullptr) {
        return DHI4_QUEUE_ID_NONE;
    }
    USHORT id = QueIssueCreateForId(Port, context, Format(Port, context->payload, mq, CqId), 0,
                                    Name, nullptr);
    if (id != DHI4_QUEUE_ID_NONE) {
        mq->mqId = id;
    }
    Dhi4AbFreeQZMbxContext(Port, context);
    return id;
}

// Queue engagement: HwStorInitialize at DIRQL under the interrupt lock, or re-initialisation in
// the port timer under the adapter lock; polled.
USHORT Dhi4AbCreateMQExt(PortObject* Port, USHORT CqId) {
    return QueCreateMQ(Port, CqId, Dhi4AbFormatCreateMQExt, "Dhi4AbCreateMQExt");
}

// Queue engagement: HwStorInitialize at DIRQL under the interrupt lock, or re-initialisation in
// the port timer under the adapter lock; polled.
USHORT Dhi4AbCreateMQ(PortObject* Port, USHORT CqId) {
    return QueCreateMQ(Port, CqId, Dhi4AbFormatCreateMQ, "Dhi4AbCreateMQ");
}

// ---- WQ ----

// Any IRQL; formats Payload only, for queue engagement.
ULONG Dhi4AbFormatCreateWQ(PortObject* Port, PUCHAR Payload, Dhi4WqDescriptor* Wq, USHORT CqId) {
    if (QueDualChute(Port) && Wq->entrySize == DHI4_WQ_ENTRY_SIZE) {
        QueFormatHeader(Payload, DHI4_SUB_CREATE_WQ, 0, QUE_WQ_CHUTE_LENGTH);
        ULONG pages = Wq->ringBytes / DHI4_QUEUE_PAGE_SIZE;
        Payload[16] = (UCHAR)pages;
        Payload[17] |= 0x01;
        FcWriteLe16(Payload, 18, CqId);
        QuePutPages(Payload, QUE_WQ_V0_PAGES_OFFSET, pages, DHI4_QUEUE_PAGE_SIZE, Wq->physicalLow,
                    Wq->physicalHigh);
        return QUE_WQ_CHUTE_LENGTH;
    }
    ULONG version = QueParamVersion(Port, DHI4_GP_WQ_WORD);
    if (version == 0 && Wq->entrySize == DHI4_WQ_ENTRY_SIZE) {
        QueFormatHeader(Payload, DHI4_SUB_CREATE_WQ, 0, QUE_WQ_V0_LENGTH);
        ULONG pages = Wq->ringBytes / DHI4_QUEUE_PAGE_SIZE;
        FcWriteLe16(Payload, 16, (USHORT)pages);
        FcWriteLe16(Payload, 18, CqId);
        QuePutPages(Payload, QUE_WQ_V0_PAGES_OFFSET, pages, DHI4_QUEUE_PAGE_SIZE, Wq->physicalLow,
                    Wq->physicalHigh);
        return QUE_WQ_V0_LENGTH;
    }
    if (version != 1) {
        return 0;
    }
    QueFormatHeader(Payload, DHI4_SUB_CREATE_WQ, 1, QUE_WQ_V1_LENGTH);
    ULONG pages = Wq->ringBytes / QUE_WQ_V1_PAGE_SIZE;
    FcWriteLe16(Payload, 16, (USHORT)pages);
    FcWriteLe16(Payload, 18, CqId);
    ULONG word20 =
        QUE_WQ_V1_PAGE_CODE |
        ((Wq->entrySize == DHI4_WQ128_ENTRY_SIZE ? QUE_WQ_SIZE_CODE_128 : QUE_WQ_SIZE_CODE_64)
         << 8);
    if (QueDppBase(Port) != nullptr) {
        word20 |= QUE_WQ_DPP_REQUEST;
    }
    FcWriteLe32(Payload, 20, word20);
    FcWriteLe16(Payload, 22, DHI4_WQ_ENTRIES);
    QuePutPages(Payload, QUE_WQ_V1_PAGES_OFFSET, pages, QUE_WQ_V1_PAGE_SIZE, Wq->physicalLow,
                Wq->physicalHigh);
    return QUE_WQ_V1_LENGTH;
}

// Makes Wq (null: none) the only WQ of rings 1 to 3, which WQ 1 serves.
static void QueSetSharedRingWQ(PortObject* Port, Dhi4WqDescriptor* Wq) {
    for (UCHAR r = 1; r < DHI_MAX_RINGS; r++) {
        if (Port->rings[r] != nullptr) {
            Dhi4RingObject* ring = Dhi4AbGetRing(Port->rings[r]);
            ring->wqTable[0] = Wq;
            ring->wqCount = Wq != nullptr ? 1 : 0;
        }
    }
}

// Binds the WQ of Ordinal to the ring objects: WQ 1 serves rings 1 to 3, every other WQ serves
// ring 0 under its channel id (with the channel's interlocked list holding it).
static void QueBindWQ(PortObject* Port, Dhi4WqDescriptor* Wq) {
    if (Wq->ordinal == 1) {
        QueSetSharedRingWQ(Port, Wq);
        return;
    }
    if (Port->rings[0] == nullptr) {
        return;
    }
    Dhi4RingObject* ring = Dhi4AbGetRing(Port->rings[0]);
    ring->wqTable[Wq->channelId] = Wq;
    ring->wqCount++;
    if (Wq->channelId < DHI4_COMMAND_PATHS) {
        InitializeSListHead(&ring->pathLists[Wq->channelId]);
        InterlockedPushEntrySList(&ring->pathLists[Wq->channelId], &Wq->pathLink);
    }
}

// Undoes QueBindWQ for a WQ the adapter did not create, so that its ordinal can serve another
// channel without the old channel's table entry or list still naming it.
static void QueUnbindWQ(PortObject* Port, Dhi4WqDescriptor* Wq) {
    if (Wq->ordinal == 1) {
        QueSetSharedRingWQ(Port, nullptr);
        return;
    }
    if (Port->rings[0] == nullptr) {
        return;
    }
    Dhi4RingObject* ring = Dhi4AbGetRing(Port->rings[0]);
    if (ring->wqTable[Wq->channelId] == Wq) {
        ring->wqTable[Wq->channelId] = nullptr;
        ring->wqCount--;
        if (Wq->channelId < DHI4_COMMAND_PATHS) {
            InitializeSListHead(&ring->pathLists[Wq->channelId]);
        }
    }
}

// Clears every WQ binding of the four rings before the WQs are created again.
static void QueClearRingBindings(PortObject* Port) {
    for (UCHAR r = 0; r < DHI_MAX_RINGS; r++) {
        if (Port->rings[r] == nullptr) {
            continue;
        }
        Dhi4RingObject* ring = Dhi4AbGetRing(Port->rings[r]);
        for (ULONG i = 0; i < DHI4_WQ_TABLE_SIZE; i++) {
            ring->wqTable[i] = nullptr;
        }
        for (ULONG i = 0; i < DHI4_COMMAND_PATHS; i++) {
            InitializeSListHead(&ring->pathLists[i]);
        }
        ring->wqCount = 0;
    }
}

// Resets the fields of a WQ descriptor that creation clears.
static void QueResetWQ(Dhi4WqDescriptor* Wq, USHORT Ordinal, USHORT CqId, UCHAR ChannelId,
                       USHORT EntrySize) {
    Wq->pathLink.Next = nullptr;
    Wq->doorbell = nullptr;
    Wq->hostIndex = 0;
    Wq->consumerIndex = 0;
    Wq->indexLimit = DHI4_WQ_ENTRIES - 1;
    Wq->wqecCountdown = DHI4_WQEC_INTERVAL;
    Wq->flags = 0;
    Wq->busy = 0;
    Wq->doorbellFormat = DHI4_WQ_DOORBELL_INDEXED;
    Wq->ordinal = (UCHAR)Ordinal;
    Wq->channelId = ChannelId;
    Wq->wqId = DHI4_QUEUE_ID_NONE;
    Wq->cqId = CqId;
    Wq->entrySize = EntrySize;
    CrvSanityInitializeListHead(&Wq->pendingRequests);
    Wq->pendingCount = 0;
    Wq->drainedCount = 0;
    CrvSanityInitializeListHead(&Wq->pendingAborts);
    Wq->inserts = 0;
    Wq->lockedInserts = 0;
    Wq->wqecRequests = 0;
    Wq->releasedEntries = 0;
    Wq->releases = 0;
    Wq->dppWindow = nullptr;
    Wq->dppDoorbell = nullptr;
}

// Direct packet push after a successful creation: on only when the adapter granted it and both
// of the BARs it names are mapped by this port.
static void QueApplyDirectPacketPush(PortObject* Port, Dhi4WqDescriptor* Wq,
                                     const UCHAR* Response) {
    CrvDeviceExtension* adapter = Port->upperContext;
    PUCHAR pushBase = QueDppBase(Port);
    Wq->flags &= (UCHAR) ~(DHI4_WQ_FLAG_DPP | DHI4_WQ_FLAG_DPP_ID_MASK);
    if (pushBase == nullptr ||
        (FcReadLe16(Response, QUE_WQ_RSP_DPP_FLAGS) & QUE_WQ_RSP_DPP_GRANTED) == 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbCreateWQ: DPP Disabled...\n");
        return;
    }
    ULONG pushId = FcReadLe16(Response, QUE_WQ_RSP_PUSH_ID) & 0x1F;
    ULONG pushBar = Response[QUE_WQ_RSP_PUSH_BAR] & 0x0F;
    ULONG pushOffset = FcReadLe32(Response, QUE_WQ_RSP_PUSH_OFFSET);
    ULONG doorbellBar = Response[QUE_WQ_RSP_DOORBELL_BAR] & 0x0F;
    ULONG doorbellOffset = FcReadLe32(Response, QUE_WQ_RSP_DOORBELL_OFFSET);
    Wq->flags |= (UCHAR)(pushId << DHI4_WQ_FLAG_DPP_ID_SHIFT);
    CrvDebugTraceAdapter(adapter,
                         "Dhi4AbCreateWQ: DPP Enabled: Id %X DPPReg %X %X DBReg %X %X...\n", pushId,
                         pushBar, pushOffset, doorbellBar, doorbellOffset);
    PUCHAR doorbellBase = doorbellBar < QueBarCount(Port) ? QueBarBase(Port, doorbellBar) : nullptr;
    if (pushBar == QueDppBarIndex(Port) && doorbellBase != nullptr) {
        Wq->flags |= DHI4_WQ_FLAG_DPP;
        Wq->dppWindow = pushBase + pushOffset;
        Wq->dppDoorbell = (PULONG)(doorbellBase + doorbellOffset);
    } else {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbCreateWQ: DPP Out of Range: reverted to Disabled...\n");
    }
}

// The create step of both WQ forms; Name is the creating function's trace prefix.
static USHORT QueCreateWQ(PortObject* Port, USHORT Ordinal, USHORT CqId, UCHAR ChannelId,
                          USHORT EntrySize, PCSTR Name) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    CrvDebugTraceAdapter(adapter, "%s: Ordinal: %d: CQId: %d: ChannelId: %d...\n", Name,
                         (ULONG)Ordinal, (ULONG)CqId, (ULONG)ChannelId);
    if (Ordinal >= DHI4_MAX_WQS) {
        return DHI4_QUEUE_ID_NONE;
    }
    Dhi4WqDescriptor* wq = &queues->wqs[Ordinal];
    ULONG ringBytes =
        EntrySize == DHI4_WQ128_ENTRY_SIZE ? DHI4_WQ128_RING_BYTES : DHI4_WQ_RING_BYTES;
    if (!QuePrepareRing(Port, &wq->ring, &wq->physicalLow, &wq->physicalHigh, &wq->ringBytes,
                        ringBytes)) {
        CrvDebugTraceAdapter(adapter, "%s: Failed to allocate BaseAddr...\n", Name);
        return DHI4_QUEUE_ID_NONE;
    }
    QueResetWQ(wq, Ordinal, CqId, ChannelId, EntrySize);
    QueBindWQ(Port, wq);

    QZMbxContext* context = QueAllocCreateContext(Port, Name);
    if (context == nullptr) {
        QueUnbindWQ(Port, wq);
        return DHI4_QUEUE_ID_NONE;
    }
    USHORT id =
        QueIssueCreateForId(Port, context, Dhi4AbFormatCreateWQ(Port, context->payload, wq, CqId),
                            DHI4_WQ_ID_MAP_SIZE, Name, "WQId");
    if (id == DHI4_QUEUE_ID_NONE) {
        QueUnbindWQ(Port, wq);
        Dhi4AbFreeQZMbxContext(Port, context);
        return id;
    }

    const UCHAR* response = context->payload;
    wq->wqId = id;
    queues->wqIdToOrdinal[id] = Ordinal;
    wq->doorbellFormat = DHI4_WQ_DOORBELL_INDEXED;
    wq->doorbell = QueWqDoorbell(Port);
    if (QueDualChute(Port) && EntrySize == DHI4_WQ_ENTRY_SIZE) {
        wq->doorbell =
            (PULONG)(QueBarBase(Port, 2) + FcReadLe32(response, QUE_WQ_RSP_DOORBELL_BAR));
        wq->doorbellFormat = response[QUE_WQ_RSP_CHUTE_FORMAT];
    }
    QueApplyDirectPacketPush(Port, wq, response);
    if (EntrySize == DHI4_WQ_ENTRY_SIZE && (QueDbgMode(Port) & QUE_DBG_MODE_COUNT_DOORBELL) != 0) {
        wq->doorbellFormat = DHI4_WQ_DOORBELL_COUNT_ONLY;
    }
    Dhi4AbFreeQZMbxContext(Port, context);
    return id;
}

// Queue engagement: HwStorInitialize at DIRQL under the interrupt lock, or re-initialisation in
// the port timer under the adapter lock; polled.
USHORT Dhi4AbCreateWQ128(PortObject* Port, USHORT Ordinal, USHORT CqId, UCHAR ChannelId) {
    QueSetWqVersion(Port, 1);
    return QueCreateWQ(Port, Ordinal, CqId, ChannelId, DHI4_WQ128_ENTRY_SIZE, "Dhi4AbCreateWQ128");
}

// Queue engagement: HwStorInitialize at DIRQL under the interrupt lock, or re-initialisation in
// the port timer under the adapter lock; polled.
USHORT Dhi4AbCreateWQ(PortObject* Port, USHORT Ordinal, USHORT CqId, UCHAR ChannelId) {
    if (QueIsIfType2Or6(Port) && !Port->targetMode &&
        ((QuePerfMode(Port) & DHI4_PERF_MODE_WQE128) != 0 || QueNvmeMode(Port)) && Ordinal != 1) {
        return Dhi4AbCreateWQ128(Port, Ordinal, CqId, ChannelId);
    }
    return QueCreateWQ(Port, Ordinal, CqId, ChannelId, DHI4_WQ_ENTRY_SIZE, "Dhi4AbCreateWQ");
}

// ---- RQ ----

// Any IRQL; formats Payload only, for queue engagement.
ULONG Dhi4AbFormatCreateRQ(PortObject* Port, PUCHAR Payload, Dhi4RqDescriptor* Rq, USHORT CqId) {
    ULONG bufferSize =
        (Rq->ordinal & 1) == 0 ? DHI4_RQ_HEADER_BUFFER_SIZE : DHI4_RQ_DATA_BUFFER_SIZE;
    BOOLEAN chute = QueDualChute(Port);
    ULONG version = chute ? 0 : QueParamVersion(Port, DHI4_GP_RQ_WORD);
    if (version > 1) {
        return 0;
    }
    QueFormatHeader(Payload, DHI4_SUB_CREATE_RQ, version, DHI4_SUB_CREATE_RQ_LENGTH);
    FcWriteLe16(Payload, 16, 1);
    if (version == 0) {
        FcWriteLe16(Payload, 18, chute ? QUE_RQ_CHUTE_FLAG : 0);
        FcWriteLe32(Payload, 20, QUE_RQ_V0_COUNT_512);
        FcWriteLe32(
            Payload, 28,
            (bufferSize & 0xFFFF) | (((ULONG)CqId & QUE_RQ_V0_CQ_MASK) << QUE_RQ_V0_CQ_SHIFT));
    } else {
        FcWriteLe16(Payload, 18, QUE_RQ_V1_FLAG);
        FcWriteLe32(Payload, 20, QUE_RQ_V1_PAGE_CODE | QUE_RQ_V1_SIZE_CODE);
        FcWriteLe16(Payload, 22, DHI4_RQ_ENTRIES);
        FcWriteLe16(Payload, 30, CqId);
        FcWriteLe32(Payload, 32, bufferSize);
    }
    QuePutPages(Payload, QUE_RQ_PAGE_OFFSET, 1, DHI4_QUEUE_PAGE_SIZE, Rq->physicalLow,
                Rq->physicalHigh);
    return DHI4_SUB_CREATE_RQ_LENGTH;
}

// Queue engagement: HwStorInitialize at DIRQL under the interrupt lock, or re-initialisation in
// the port timer under the adapter lock; polled.
USHORT Dhi4AbCreateRQ(PortObject* Port, USHORT Ordinal, USHORT CqId) {
    CrvDeviceExtension* adapter = Port->upperContext;
    if (Ordinal >= DHI4_MAX_RQS) {
        return DHI4_QUEUE_ID_NONE;
    }
    Dhi4RqDescriptor* rq = &Dhi4AbGetPort(Port)->queues.rqs[Ordinal];
    if (!QuePrepareRing(Port, &rq->ring, &rq->physicalLow, &rq->physicalHigh, &rq->ringBytes,
                        DHI4_RQ_RING_BYTES)) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbCreateRQ: Failed to allocate BaseAddr...\n");
        return DHI4_QUEUE_ID_NONE;
    }
    rq->index = 0;
    rq->indexLimit = DHI4_RQ_ENTRIES - 1;
    rq->entrySize = DHI4_RQ_ENTRY_SIZE;
    rq->ordinal = (UCHAR)Ordinal;
    rq->rqId = DHI4_QUEUE_ID_NONE;
    rq->cqId = CqId;
    CrvSanityInitializeListHead(&rq->list);

    QZMbxContext* context = QueAllocCreateContext(Port, "Dhi4AbCreateRQ");
    if (context == nullptr) {
        return DHI4_QUEUE_ID_NONE;
    }
    UCHAR status =
        QueIssueCreate(Port, context, Dhi4AbFormatCreateRQ(Port, context->payload, rq, CqId));
    USHORT id = DHI4_QUEUE_ID_NONE;
    if (status != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbCreateRQ: failed: mbStatus: %X...\n", (ULONG)status);
    } else {
        id = FcReadLe16(context->payload, QUE_RESPONSE_QUEUE_ID);
        rq->rqId = id;
        if (QueDualChute(Port)) {
            QueSetRqDoorbell(Port,
                             (PULONG)(QueBarBase(Port, 2) +
                                      FcReadLe32(context->payload, QUE_RQ_RSP_CHUTE_DOORBELL)));
        }
    }
    Dhi4AbFreeQZMbxContext(Port, context);
    return id;
}

// ---- arming ----

// Any IRQL; computes the doorbell value only, for engagement's arming.
ULONG Dhi4AbCqArmDoorbell(UCHAR IfType, USHORT CqId) {
    if (IfType == DHI4_IF_TYPE_6) {
        return (ULONG)CqId | QUE_DOORBELL_ARM;
    }
    return ((ULONG)CqId & 0x3FF) | (((ULONG)CqId & 0x7C00) << 1) | QUE_DOORBELL_ARM;
}

// Any IRQL; computes the doorbell value only, for engagement's arming.
ULONG Dhi4AbEqArmDoorbell(UCHAR IfType, USHORT EqId) {
    if (IfType == DHI4_IF_TYPE_6) {
        return ((ULONG)EqId & 0xFFF) | QUE_DOORBELL_ARM;
    }
    return ((ULONG)EqId & 0x1FF) | (((ULONG)EqId & 0x3E00) << 2) | QUE_DOORBELL_IS_EQ |
           QUE_DOORBELL_ARM;
}

// Arms every CQ, then every EQ, created by the engagement.
static void QueArmQueues(PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    UCHAR ifType = QueIfType(Port);
    for (USHORT j = 0; j < queues->cqCount; j++) {
        USHORT id = queues->cqs[j].queueId;
        QueWriteDoorbell(Port, QueCqDoorbell(Port), Dhi4AbCqArmDoorbell(ifType, id));
        if (ifType == DHI4_IF_TYPE_6) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbEngageQDrive: T6CQ %d armed: CQId: %X...\n",
                                 (ULONG)j, (ULONG)id);
        } else {
            CrvDebugTraceAdapter(adapter, "Dhi4AbEngageQDrive: CQ %d armed: CQId: %X...\n",
                                 (ULONG)j, (ULONG)id);
        }
    }
    for (USHORT i = 0; i < queues->eqCount; i++) {
        USHORT id = queues->eqs[i].queueId;
        QueWriteDoorbell(Port, QueEqDoorbell(Port), Dhi4AbEqArmDoorbell(ifType, id));
        if (ifType == DHI4_IF_TYPE_6) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbEngageQDrive: T6EQ %d armed: EQId: %X...\n",
                                 (ULONG)i, (ULONG)id);
        } else {
            CrvDebugTraceAdapter(adapter, "Dhi4AbEngageQDrive: EQ %d armed: EQId: %X...\n",
                                 (ULONG)i, (ULONG)id);
        }
    }
}

// ---- engagement ----

static USHORT QueMin(USHORT A, USHORT B) {
    return A < B ? A : B;
}

// Steps 5 to 10: base, channel, VFA and overflow WQs. FALSE when too few were created.
static BOOLEAN QueCreateWQs(PortObject* Port, USHORT BaseWqCount) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    Dhi4QueueState* queues = &port->queues;
    USHORT ordinal = 0;
    QueClearRingBindings(Port);

    for (USHORT i = 0; i < BaseWqCount && (USHORT)(i + 1) < queues->cqCount; i++) {
        USHORT cqId = queues->cqs[i + 1].queueId;
        USHORT id = Dhi4AbCreateWQ(Port, ordinal, cqId, 0);
        if (id == DHI4_QUEUE_ID_NONE) {
            break;
        }
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbEngageQDrive: Created base WQ: WQId: %X: Default CQId: %X...\n",
                             (ULONG)id, (ULONG)cqId);
        ordinal++;
    }

    Dhi4AbInitChannelTokenList(Port);
    ULONG normalTokens = port->tokens.normalCount;
    ULONG vfaTokens = port->tokens.vfaCount;
    USHORT fcpCqId = queues->cqs[DHI4_CQ_FCP].queueId;

    for (ULONG channel = 1; channel < normalTokens; channel++) {
        USHORT id = Dhi4AbCreateWQ(Port, ordinal, fcpCqId, (UCHAR)channel);
        if (id == DHI4_QUEUE_ID_NONE) {
            break;
        }
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbEngageQDrive: Created channel WQ: WQId: %X: Default CQId: %X...\n",
            (ULONG)id, (ULONG)fcpCqId);
        ordinal++;
    }

    if (Port->vfaMode != 0) {
        if (vfaTokens == 0) {
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbEngageQDrive: VFA Not enough resource to create channel WQ....\n");
            QueUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, QUE_EVENT_VFA_NO_RESOURCE, 0);
        }
        for (ULONG k = 0; k < vfaTokens; k++) {
            ULONG channel = normalTokens + k;
            USHORT id = Dhi4AbCreateWQ(Port, ordinal, fcpCqId, (UCHAR)channel);
            if (id == DHI4_QUEUE_ID_NONE) {
                continue;
            }
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbEngageQDrive: Created VFA WQ: WQId: %X: Default CQId: %X ChannelId %X...\n",
                (ULONG)id, (ULONG)fcpCqId, channel);
            ordinal++;
        }
    }

    USHORT overflowId = Dhi4AbCreateWQ(Port, ordinal, fcpCqId, QUE_OVERFLOW_CHANNEL);
    if (overflowId != DHI4_QUEUE_ID_NONE) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbEngageQDrive: Created overflow WQ: WQId: %X: Default CQId: %X...\n",
            (ULONG)overflowId, (ULONG)fcpCqId);
        ordinal++;
    }

    if (ordinal < vfaTokens + BaseWqCount + normalTokens) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbEngageQDrive: Insufficient WQs: needed: %d: available: %d: advertised: %d...\n",
            (ULONG)BaseWqCount + normalTokens, (ULONG)ordinal,
            (ULONG)QueReadConfigU16(Port, DHI4_RC_WQ_COUNT));
        QueUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, QUE_EVENT_INSUFFICIENT_WQS, 0);
        return FALSE;
    }
    queues->wqCount = ordinal;
    return TRUE;
}

// The bridge's discovery start in HwStorInitialize, at DIRQL under the interrupt lock, or
// re-initialisation in the port timer under the adapter lock; every command is polled.
BOOLEAN Dhi4AbEngageQDrive(PortObject* Port, USHORT VectorCount, USHORT CqCount, USHORT BaseWqCount,
                           USHORT RqPairCount, USHORT MaxEqDelay) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    Dhi4QueueState* queues = &port->queues;

    MbxContext* mbx = nullptr;
    NTSTATUS status = DhiCommonAllocMbxContext(Port, 0, nullptr, &mbx);
    if (!NT_SUCCESS(status)) {
        Port->lastStatus = status;
        return FALSE;
    }
    mbx->requestType = DHI_MBX_REQUEST_POLLED_TYPE;
    Port->maxEqDelay = MaxEqDelay;
    queues->engagedVectorCount = VectorCount;
    queues->engagedCqCount = CqCount;
    queues->engagedBaseWqCount = BaseWqCount;
    queues->engagedRqPairCount = RqPairCount;
    queues->engagedMaxEqDelay = MaxEqDelay;
    QueForgetQueueIds(Port);

    // Counts: the CQs stay within the binding tables, the EQs within the EQ table, and neither
    // count wraps below the three CQs that share EQ 0 with the mailbox CQ.
    USHORT cqs =
        QueMin(QueMin(CqCount, QueReadConfigU16(Port, DHI4_RC_CQ_COUNT)), DHI4_CQ_BINDING_SIZE);
    USHORT eqs = cqs > 3 ? QueMin(QueReadConfigU16(Port, DHI4_RC_EQ_COUNT), (USHORT)(cqs - 3)) : 0;
    eqs = QueMin(eqs, DHI4_MAX_EQS);
    USHORT rqs = QueMin((USHORT)(2 * QueMin(RqPairCount, DHI4_MAX_RQS / 2)), DHI4_MAX_RQS);
    Port->msiMessagesInUse = eqs;
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbEngageQDrive: Q counts: %d EQs: %d CQs: %d WQs: %d RQs: MaxEQDelay: %d: AutoDelay: %d...\n",
        (ULONG)eqs, (ULONG)cqs, (ULONG)BaseWqCount, (ULONG)RqPairCount, (ULONG)MaxEqDelay,
        (ULONG)Port->autoDelay);
    if (cqs < DHI4_FIXED_CQS) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbEngageQDrive: Too few CQs: %d: the fixed roles need %d...\n",
                             (ULONG)cqs, (ULONG)DHI4_FIXED_CQS);
        DhiCommonFreeMbxContext(Port, mbx);
        return FALSE;
    }

    // Step 3: EQs (in target mode each EQ is created once per port number, the last id kept).
    USHORT repeats = Port->targetMode ? (USHORT)(Port->portNumber + 1) : 1;
    USHORT eqCount = 0;
    for (USHORT i = 0; i < eqs; i++) {
        queues->eqDelayMultiplier[i] = 0;
        USHORT id = DHI4_QUEUE_ID_NONE;
        for (USHORT r = 0; r < repeats; r++) {
            id = Dhi4AbCreateEQ(Port, i);
            if (id == DHI4_QUEUE_ID_NONE) {
                break;
            }
        }
        if (id == DHI4_QUEUE_ID_NONE) {
            break;
        }
        CrvDebugTraceAdapter(adapter, "Dhi4AbEngageQDrive: Created EQ: EQId: %X...\n", (ULONG)id);
        eqCount++;
    }
    if (eqCount == 0) {
        DhiCommonFreeMbxContext(Port, mbx);
        return FALSE;
    }
    queues->eqCount = eqCount;

    // Step 4: CQs. A CQ whose EQ was not created ends the loop like a refused creation.
    USHORT cqCount = 0;
    for (USHORT j = 0; j < cqs; j++) {
        USHORT eqOrdinal = queues->cqToEq[j];
        if (eqOrdinal >= eqCount) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbEngageQDrive: CQ %d: EQ %d not created...\n",
                                 (ULONG)j, (ULONG)eqOrdinal);
            break;
        }
        USHORT eqId = queues->eqs[eqOrdinal].queueId;
        UCHAR kind = j == DHI4_CQ_MAILBOX   ? DHI4_CQ_KIND_MAILBOX
                     : j == DHI4_CQ_RECEIVE ? DHI4_CQ_KIND_RECEIVE
                                            : DHI4_CQ_KIND_WORK;
        USHORT id = Dhi4AbCreateCQ(Port, j, eqId, kind);
        if (id == DHI4_QUEUE_ID_NONE) {
            break;
        }
        CrvDebugTraceAdapter(adapter, "Dhi4AbEngageQDrive: Created CQ: CQId: %X: EQId: %X...\n",
                             (ULONG)id, (ULONG)eqId);
        if (j != 0 && queues->eqFirstCq[eqOrdinal] == DHI4_ORDINAL_NONE) {
            queues->eqFirstCq[eqOrdinal] = j;
        }
        cqCount++;
    }
    if (cqCount == 0) {
        DhiCommonFreeMbxContext(Port, mbx);
        return FALSE;
    }
    queues->cqCount = cqCount;
    if (cqCount < DHI4_FIXED_CQS) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbEngageQDrive: Too few CQs: %d: the fixed roles need %d...\n",
                             (ULONG)cqCount, (ULONG)DHI4_FIXED_CQS);
        DhiCommonFreeMbxContext(Port, mbx);
        return FALSE;
    }

    // Steps 5 to 10.
    if (!QueCreateWQs(Port, BaseWqCount)) {
        DhiCommonFreeMbxContext(Port, mbx);
        return FALSE;
    }

    // Step 11: RQ pairs on the receive CQ; the header RQs are the REG_FCFI receive queues.
    USHORT receiveCqId = queues->cqs[DHI4_CQ_RECEIVE].queueId;
    USHORT rqCount = 0;
    for (USHORT r = 0; r < rqs; r++) {
        USHORT id = Dhi4AbCreateRQ(Port, r, receiveCqId);
        if (id == DHI4_QUEUE_ID_NONE) {
            break;
        }
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbEngageQDrive: Created RQ: RQId: %X: Default CQId: %X...\n",
                             (ULONG)id, (ULONG)receiveCqId);
        if ((r & 1) == 0) {
            queues->regFcfiRqIds[r / 2] = id;
        }
        rqCount++;
    }
    if (rqCount == 0) {
        DhiCommonFreeMbxContext(Port, mbx);
        return FALSE;
    }
    queues->rqCount = rqCount;
    if (rqCount >= 2) {
        Dhi4AbPopulateRQ(Port, &queues->rqs[0], &queues->rqs[1]);
    } else {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbEngageQDrive: No data RQ: receive buffers not posted...\n");
    }

    // Step 12: the MQ reports to the mailbox CQ.
    USHORT mailboxCqId = queues->cqs[DHI4_CQ_MAILBOX].queueId;
    USHORT mqId = Dhi4AbCreateMQExt(Port, mailboxCqId);
    if (mqId == DHI4_QUEUE_ID_NONE) {
        mqId = Dhi4AbCreateMQ(Port, mailboxCqId);
    }
    if (mqId == DHI4_QUEUE_ID_NONE) {
        DhiCommonFreeMbxContext(Port, mbx);
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbEngageQDrive: Created MQ: MQId: %X...\n", (ULONG)mqId);

    // Step 13, then the fabric indexes and the link (their outcome does not change ours; the
    // context goes back to its pool in Dhi4AbIssueInitLink).
    QueArmQueues(Port);
    FcPortInvalidateVFI(Port);
    Dhi4AbRegDefaultVPI(Port, mbx);
    Dhi4AbIssueInitLink(Port, mbx);
    return TRUE;
}

// ---- default FCFI, VFI and VPI ----

// Issues the MQE in Context's image polled; the status of the MQE.
static USHORT QueIssuePolled(PortObject* Port, MbxContext* Context) {
    Context->request.requestType = DHI_MBX_REQUEST_POLLED_TYPE;
    Context->request.flags |= DHI_MBX_FLAG_POLLED;
    return Dhi4AbIssueMbCommand(&Context->request, Port);
}

static PUCHAR QuePrepareMqe(MbxContext* Context, UCHAR Command) {
    PUCHAR mqe = Context->request.image.bytes;
    CrvSanityZeroMemory(mqe, DHI4_MQE_SIZE);
    mqe[1] = Command;
    return mqe;
}

// Any IRQL; formats Mqe only.
void Dhi4AbFormatRegVFI(Dhi4Mqe* Mqe, PortObject* Port, USHORT Vfi, USHORT Fcfi, USHORT Vpi) {
    PUCHAR mqe = (PUCHAR)Mqe;
    CrvSanityZeroMemory(mqe, DHI4_MQE_SIZE);
    mqe[1] = DHI4_MBX_REG_VFI;
    FcWriteLe16(mqe, 4, Vfi);
    FcWriteLe16(mqe, 6, QUE_REG_VFI_FLAGS);
    FcWriteLe16(mqe, 8, Fcfi);
    FcWriteLe16(mqe, 10, Vpi);
    QueGetWwpn(Port, mqe + QUE_REG_VFI_WWPN);
    FcWriteLe32(mqe, QUE_REG_VFI_EDTOV, Port->edTov);
    FcWriteLe32(mqe, QUE_REG_VFI_RATOV, Port->raTov / 1000);
    FcWriteLe32(mqe, QUE_REG_VFI_NPORT_ID, 0);
}

// The end of queue engagement (same context as Dhi4AbEngageQDrive); polled.
BOOLEAN Dhi4AbRegDefaultVPI(PortObject* Port, MbxContext* Context) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    if (Port->fcoe) {
        return TRUE;
    }
    MbxContext* mbx = Context;
    if (mbx == nullptr) {
        NTSTATUS status = DhiCommonAllocMbxContext(Port, 0, nullptr, &mbx);
        if (!NT_SUCCESS(status)) {
            Port->lastStatus = status;
            return FALSE;
        }
    }
    USHORT vfi = (USHORT)Port->ops.AllocateVFI(Port);
    USHORT vpi = (USHORT)Port->ops.AllocateVPI(Port);
    BOOLEAN done = FALSE;

    PUCHAR mqe = QuePrepareMqe(mbx, DHI4_MBX_REG_FCFI);
    FcWriteLe16(mqe, 4, 0);
    FcWriteLe16(mqe, 8, queues->regFcfiRqIds[1]);
    FcWriteLe16(mqe, 10, queues->regFcfiRqIds[0]);
    FcWriteLe16(mqe, 12, queues->regFcfiRqIds[3]);
    FcWriteLe16(mqe, 14, queues->regFcfiRqIds[2]);
    USHORT status = QueIssuePolled(Port, mbx);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbRegDefaultVPI: RegFCFI failed: mbStatus: %X...\n",
                             (ULONG)status);
    } else {
        queues->defaultFcfi = FcReadLe16(mqe, QUE_REG_FCFI_FCFI);
        CrvDebugTraceAdapter(adapter, "Dhi4AbRegDefaultVPI: RegFCFI (%X) done...\n",
                             (ULONG)queues->defaultFcfi);

        mqe = QuePrepareMqe(mbx, DHI4_MBX_INIT_VFI);
        FcWriteLe16(mqe, 4, vfi);
        FcWriteLe16(mqe, 6, QUE_INIT_VFI_FLAGS);
        FcWriteLe16(mqe, 8, queues->defaultFcfi);
        FcWriteLe16(mqe, 10, vpi);
        status = QueIssuePolled(Port, mbx);
        if (status != 0) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbRegDefaultVPI: InitVFI failed: mbStatus: %X...\n",
                                 (ULONG)status);
        } else {
            CrvDebugTraceAdapter(adapter, "Dhi4AbRegDefaultVPI: InitVFI done...\n");
            Dhi4AbFormatRegVFI((Dhi4Mqe*)mbx->request.image.bytes, Port, vfi, queues->defaultFcfi,
                               vpi);
            status = QueIssuePolled(Port, mbx);
            if (status != 0) {
                CrvDebugTraceAdapter(adapter,
                                     "Dhi4AbRegDefaultVPI: RegVFI failed: mbStatus: %X...\n",
                                     (ULONG)status);
            } else {
                CrvDebugTraceAdapter(adapter,
                                     "Dhi4AbRegDefaultVPI: RegVFI done: VFI: %X: VPI: %X...\n",
                                     (ULONG)vfi, (ULONG)vpi);
                Dhi4AbBindVPI(Port, vpi, 0, 0);
                done = TRUE;
            }
        }
    }
    if (Context == nullptr) {
        DhiCommonFreeMbxContext(Port, mbx);
    }
    return done;
}

// ---- INIT_LINK ----

// The INIT_LINK speed code of a LinkSpeed setting in Gb/s.
static ULONG QueLinkSpeedCode(USHORT Speed) {
    switch (Speed) {
        case 256:
            return 29;
        case 128:
            return 26;
        case 64:
            return 23;
        case 32:
            return 20;
        case 16:
            return 17;
        default:
            return Speed;
    }
}

// Any IRQL; formats Mqe only.
void Dhi4AbFormatInitLink(Dhi4Mqe* Mqe, PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    PUCHAR mqe = (PUCHAR)Mqe;
    ULONG flags = Port->initLinkFlags;
    CrvDebugTraceAdapter(adapter, "Dhi4AbFormatInitLink: Link flags: %X...\n", flags);
    CrvSanityZeroMemory(mqe, DHI4_MQE_SIZE);
    mqe[1] = DHI4_MBX_INIT_LINK;
    mqe[4] = 0;
    if (!Port->fcoe) {
        USHORT configured = QueReadConfigU16(Port, DHI4_RC_LINK_SPEED);
        if (configured != 0) {
            CrvDebugTraceAdapter(adapter,
                                 "Dhi4AbFormatInitLink: Using ReadConfig link speed: %X...\n",
                                 (ULONG)configured);
            if (configured != 0xFFFF) {
                flags |= QUE_LINK_FIXED_SPEED;
                FcWriteLe32(mqe, QUE_INIT_LINK_SPEED, configured);
            }
        } else if (Port->linkSpeed == 0) {
            CrvDebugTraceAdapter(adapter,
                                 "Dhi4AbFormatInitLink: Using auto link speed selection...\n");
        } else {
            CrvDebugTraceAdapter(adapter, "Dhi4AbFormatInitLink: Forcing link speed to: %d...\n",
                                 (ULONG)Port->linkSpeed);
            flags |= QUE_LINK_FIXED_SPEED;
            FcWriteLe32(mqe, QUE_INIT_LINK_SPEED, QueLinkSpeedCode(Port->linkSpeed));
        }
    }
    FcWriteLe16(mqe, QUE_INIT_LINK_FLAGS, (USHORT)flags);
}

// The end of queue engagement (same context as Dhi4AbEngageQDrive).
BOOLEAN Dhi4AbIssueInitLink(PortObject* Port, MbxContext* Context) {
    CrvDeviceExtension* adapter = Port->upperContext;
    MbxContext* mbx = Context;
    if (mbx == nullptr) {
        NTSTATUS status = DhiCommonAllocMbxContext(Port, 0, nullptr, &mbx);
        if (!NT_SUCCESS(status)) {
            Port->lastStatus = status;
            return FALSE;
        }
    }
    if (!Port->fcoe) {
        if (CrvStorUtilGetPersistLnkDn(adapter)) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbIssueInitLink: In persistent link down state: not intializing link...\n");
            Port->persistentLinkDown = 1;
            DhiCommonFreeMbxContext(Port, mbx);
            return FALSE;
        }
        Port->persistentLinkDown = 0;
        switch (Port->topology) {
            case QUE_TOPOLOGY_LOOP:
                Port->initLinkFlags = QUE_LINK_LOOP;
                CrvDebugTraceAdapter(adapter, "Dhi4AbIssueInitLink:   Topology select: AL...\n");
                break;
            case QUE_TOPOLOGY_PT2PT:
                Port->initLinkFlags = QUE_LINK_PT2PT;
                CrvDebugTraceAdapter(adapter, "Dhi4AbIssueInitLink:   Topology select: Pt2Pt...\n");
                break;
            case QUE_TOPOLOGY_AUTO_PT2PT:
                Port->initLinkFlags = QUE_LINK_AUTO_PT2PT;
                CrvDebugTraceAdapter(adapter,
                                     "Dhi4AbIssueInitLink:   Topology select: Auto, Pt2Pt...\n");
                break;
            default:
                Port->initLinkFlags = QUE_LINK_AUTO_LOOP;
                CrvDebugTraceAdapter(adapter,
                                     "Dhi4AbIssueInitLink:   Topology select: Auto, AL...\n");
                break;
        }
        Port->initLinkFlags |= QUE_LINK_ENABLE;
    }

    Dhi4Mqe* mqe = (Dhi4Mqe*)mbx->request.image.bytes;
    Dhi4AbFormatInitLink(mqe, Port);
    USHORT status = QueIssuePolled(Port, mbx);
    if (status == QUE_MBX_INVALID_LINK_SPEED) {
        USHORT configured = QueReadConfigU16(Port, DHI4_RC_LINK_SPEED);
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbIssueInitLink: Invalid link speed: %X %X: forcing auto linkSpeed...\n",
            (ULONG)configured, (ULONG)Port->linkSpeed);
        QueUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_INIT_LINK_AUTO_FAILED, 0x50000);
        if (configured != 0) {
            QueSetReadConfigLinkSpeed(Port, 0xFFFF);
        } else {
            Port->linkSpeed = 0;
        }
        Dhi4AbFormatInitLink(mqe, Port);
        status = QueIssuePolled(Port, mbx);
    }
    DhiCommonFreeMbxContext(Port, mbx);
    if (status == 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbIssueInitLink: INIT_LINK done...\n");
        return TRUE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbIssueInitLink: INIT_LINK failed: mbStatus: %X...\n",
                         (ULONG)status);
    QueUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_INIT_LINK_FAILED, (ULONG)status << 8);
    return FALSE;
}

// ---- entry consumption ----

// The index after Index, 0 past the limit; in auto-valid mode the wrap flips the expected phase.
static USHORT QueAdvance(Dhi4QueueDescriptor* Queue) {
    USHORT next = (USHORT)(Queue->index + 1);
    if (next > Queue->indexLimit) {
        next = 0;
        if ((Queue->flags & DHI4_QUEUE_FLAG_AUTO_VALID) != 0) {
            Queue->flags ^= DHI4_QUEUE_FLAG_PHASE;
        }
    }
    return next;
}

static BOOLEAN QueEntryValid(Dhi4QueueDescriptor* Queue, BOOLEAN ValidBit) {
    if ((Queue->flags & DHI4_QUEUE_FLAG_AUTO_VALID) != 0) {
        return (BOOLEAN)(ValidBit == ((Queue->flags & DHI4_QUEUE_FLAG_PHASE) != 0));
    }
    return ValidBit;
}

// The EQ walk: DIRQL under the lock of the EQ's message, or the polling port timer.
Dhi4Eqe* Dhi4AbGetNextEQE(PortObject* Port, Dhi4QueueDescriptor* Eq) {
    UNREFERENCED_PARAMETER(Port);
    Dhi4Eqe* entry = (Dhi4Eqe*)(Eq->ring + (ULONG)Eq->index * Eq->entrySize);
    ULONG word = *(volatile ULONG*)&entry->word;
    if (!QueEntryValid(Eq, (BOOLEAN)((word & DHI4_EQE_VALID) != 0))) {
        return nullptr;
    }
    if ((Eq->flags & DHI4_QUEUE_FLAG_AUTO_VALID) == 0) {
        entry->word = word & ~DHI4_EQE_VALID;
    }
    Eq->index = QueAdvance(Eq);
    return entry;
}

// The CQ walk: DIRQL under the lock of the CQ's message, or the polling port timer.
Dhi4Cqe* Dhi4AbGetNextCQE(PortObject* Port, Dhi4QueueDescriptor* Cq) {
    UNREFERENCED_PARAMETER(Port);
    Dhi4Cqe* entry = (Dhi4Cqe*)(Cq->ring + (ULONG)Cq->index * Cq->entrySize);
    ULONG word = *(volatile ULONG*)&entry->word[3];
    if (!QueEntryValid(Cq, (BOOLEAN)((word & DHI4_CQE_VALID) != 0))) {
        return nullptr;
    }
    if ((Cq->flags & DHI4_QUEUE_FLAG_AUTO_VALID) == 0) {
        entry->word[3] = word & ~DHI4_CQE_VALID;
    }
    Cq->index = QueAdvance(Cq);
    return entry;
}
