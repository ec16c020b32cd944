// DHI-2/3 command and response rings: the index protocol, the issue paths behind slots 4, 6 and
// 7, and response processing with its dispatch by response code. Issue runs under the adapter
// lock except the enhanced path's unlocked attempts, which own the ring through its issue
// claim; response processing runs in the interrupt routine (line and shared-message modes
// hold the adapter lock there) or, per message, only for FCP completions without it. Every
// index and tag the adapter hands back is checked before it is used.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/mgmt/mgmt_services.h"

namespace {

// Host-memory words from the host mailbox copy (ring i).
#define HOST_COMMAND_PUT(i) (32 + 2 * (i))
#define HOST_RESPONSE_GET(i) (33 + 2 * (i))
#define ADAPTER_COMMAND_GET(i) (56 + 2 * (i))
#define ADAPTER_RESPONSE_PUT(i) (57 + 2 * (i))

#define CA_RING_PUT(i) (0x8U << (4 * (i)))
#define CA_RING_ROOM(i) (0x1U << (4 * (i)))

#define ENHANCED_ATTEMPTS 257
#define WMI_CLASS_ADAPTER 8
#define WMI_EVENT_TEMPERATURE 4  // adapter event type 4, enabled by bit 2 of the class
#define EVENT_ILLEGAL_TAG 1400
#define EVENT_TAG_FREE_CONTEXT 1401
#define RNG_NO_INDEX 0xFFFFFFFFU

// Response codes of FCP completions, which run without the adapter lock.
BOOLEAN RngIsFcpCompletion(UCHAR Code) {
    switch (Code) {
        case 0x99:
        case 0x9B:
        case 0x9D:
        case 0xF9:
        case 0xFB:
            return TRUE;
        default:
            return FALSE;
    }
}

volatile ULONG* RngHost(PortObject* Port) {
    return (volatile ULONG*)Port->hostMailbox;
}

PULONG RngGroup(Dhi23PortObject* Port) {
    return Port->adapterMemory + Port->hostGroupOffset;
}

void RngReport(PortObject* Port, UCHAR Code, ULONG Data) {
    if (Port->ops.UpperEventCallback != nullptr) {
        Port->ops.UpperEventCallback(Port, DHI_EVENT_SEVERITY_ERROR, Code, Data);
    }
}

// An index or tag the adapter handed back that names nothing: the response is dropped.
void RngTagError(PortObject* Port, ULONG Value, ULONG Limit, UCHAR Code) {
    CrvStorEventLog(Port->upperContext, EVENT_ILLEGAL_TAG, Value, Limit, Code, 0);
    RngReport(Port, DHI_EVENT_TAG_BEYOND_POOL, (ULONG)Code << 8);
}

void RngCallCompletion(IocbContext* Context) {
    if (Context->completionRoutine != nullptr) {
        Context->completionRoutine(Context, Context->completionArgument);
    }
}

BOOLEAN RngTryClaim(Dhi23RingDescriptor* Descriptor) {
    return (BOOLEAN)(InterlockedCompareExchange(&Descriptor->issueClaim, 1, 0) == 0);
}

void RngReleaseClaim(Dhi23RingDescriptor* Descriptor) {
    InterlockedExchange(&Descriptor->issueClaim, 0);
}

// The command image no longer holds a list tag once it was given back, so that a completion
// routine that gives back the tag of its image does not return it a second time.
void RngMarkTagReturned(IocbContext* Context) {
    if (Context->iocb != nullptr) {
        Context->iocb->ioTag = (USHORT)(Context->iocb->ioTag & ~DHI_IOTAG_FROM_LIST);
    }
}

// The context an echoed address names: a pool context on a context boundary, or an outstanding
// context outside the pools, found by its tracking slot or by the IoTag entry that holds it
// (released here, so that the same echo again names nothing). Null for any other address; for
// a free pool context also its pool index in *FreeIndex (RNG_NO_INDEX otherwise).
IocbContext* RngValidateEchoedContext(PortObject* Port, ULONG64 Address, ULONG* FreeIndex) {
    *FreeIndex = RNG_NO_INDEX;
    for (ULONG i = 0; i < DHI_MAX_RINGS; i++) {
        RingObject* ring = Port->rings[i];
        if (ring == nullptr || ring->poolBase == nullptr) {
            continue;
        }
        ULONG64 base = (ULONG64)(ULONG_PTR)ring->poolBase;
        ULONG64 size = (ULONG64)ring->poolCapacity * sizeof(IocbContext);
        if (Address < base || Address >= base + size) {
            continue;
        }
        if ((Address - base) % sizeof(IocbContext) != 0) {
            return nullptr;
        }
        IocbContext* context = (IocbContext*)(ULONG_PTR)Address;
        if (context->state == DHI_CONTEXT_FREE) {
            *FreeIndex = (ULONG)((Address - base) / sizeof(IocbContext));
            return nullptr;
        }
        if (context->trackingSlot == nullptr) {
            DhiCommonClaimListContext(Port, Address);
        }
        return context;
    }
    for (ULONG i = 0; i < DHI_TRACKING_SLOTS; i++) {
        DhiTrackingSlot* slot = &Port->trackingSlots[i];
        if (slot->inUse && (ULONG64)(ULONG_PTR)slot->context == Address) {
            return slot->context;
        }
    }
    return DhiCommonClaimListContext(Port, Address);
}

// A response naming a context of the pool that is free: traced, logged and reported.
void RngFreeContextError(PortObject* Port, ULONG Index, UCHAR Code) {
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(
        adapter,
        "Dhi23AbProcessTaggedResponse:  Tag value: %X: on IOCB response references free list: ulpCommand: %X...\n",
        Index, (ULONG)Code);
    CrvStorEventLog(adapter, EVENT_TAG_FREE_CONTEXT, Index, Code, 0, 0);
    RngReport(Port, DHI_EVENT_TAG_NAMES_FREE_CONTEXT, (ULONG)Code << 8);
}

void RngProcessTaggedResponse(UCHAR Ordinal, PortObject* Port, DhiIocb* Entry) {
    CrvDeviceExtension* adapter = Port->upperContext;
    RingObject* ring = Port->rings[Ordinal];
    UCHAR code = Entry->ulpCommand;
    if (Port->errorAttention || code == DHI_CMD_ABORT_XRI_TAG) {
        return;
    }
    ULONG tag = Entry->ioTag;
    ULONG x = tag & DHI_IOTAG_INDEX_MASK;
    IocbContext* context = nullptr;
    if ((tag & DHI_IOTAG_FROM_LIST) == 0) {
        if (x >= ring->poolSize) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi23AbProcessTaggedResponse: ILLEGAL TAG value: %X, must be less than %X...\n", x,
                (ULONG)ring->poolSize);
            RngTagError(Port, x, ring->poolSize, code);
            return;
        }
        context = &ring->poolBase[x];
        if (context->state == DHI_CONTEXT_FREE) {
            RngFreeContextError(Port, x, code);
            return;
        }
    } else if (Port->dhi3Mode) {
        // DHI-3 mode names list-tagged contexts by the address echoed in bytes 32-39.
        const DhiIocbExtension* extension = (const DhiIocbExtension*)(Entry + 1);
        ULONG64 address = ((ULONG64)extension->contextHigh << 32) | extension->contextLow;
        ULONG index;
        context = RngValidateEchoedContext(Port, address, &index);
        if (index != RNG_NO_INDEX) {
            RngFreeContextError(Port, index, code);
            return;
        }
        if (context == nullptr) {
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbProcessTaggedResponse: Invalid tag pool index: %X...\n", x);
            RngTagError(Port, (ULONG)address, 0, code);
            return;
        }
    } else {
        if (x >= DHI_IOTAG_ENTRIES) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi23AbProcessTaggedResponse: ILLEGAL TAG value: %X, must be less than %X...\n", x,
                (ULONG)DHI_IOTAG_ENTRIES);
            RngTagError(Port, x, DHI_IOTAG_ENTRIES, code);
            return;
        }
        DhiIoTagEntry* entries = Port->ioTagList.entries;
        PVOID link = entries[x].link;
        BOOLEAN free =
            (BOOLEAN)(link == nullptr || ((PUCHAR)link >= (PUCHAR)entries &&
                                          (PUCHAR)link < (PUCHAR)(entries + DHI_IOTAG_ENTRIES)));
        if (free) {
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbProcessTaggedResponse: Invalid tag pool index: %X...\n", x);
            RngReport(Port, DHI_EVENT_TAG_NOT_IN_IOTAG_LIST, (ULONG)code << 8);
            return;
        }
        context = (IocbContext*)link;
        entries[x].link = nullptr;
        DhiCommonFreeIoTag(Port, x);
        RngMarkTagReturned(context);
    }
    if (code == DHI_CMD_ABORT_WQE) {
        DhiCommonFreeIocbContext(context->ring, context);
        return;
    }
    context->response = Entry;
    context->completionPath = Ordinal;
    DhiCommonUntrackCommand(Port, context);
    RngCallCompletion(context);
}

// Receive contexts of ring Ordinal named by bytes 12-13; null (traced under Name) when the
// index is beyond the pool or names a free context.
IocbContext* RngReceiveContext(UCHAR Ordinal, PortObject* Port, DhiIocb* Entry, PCSTR Illegal,
                               PCSTR FreeText, PCSTR Detail) {
    CrvDeviceExtension* adapter = Port->upperContext;
    RingObject* ring = Port->rings[Ordinal];
    ULONG x = Entry->word3 & DHI_IOTAG_INDEX_MASK;
    if (x >= ring->poolSize) {
        CrvDebugTraceAdapter(adapter, Illegal, x, (ULONG)ring->poolSize);
        return nullptr;
    }
    IocbContext* context = &ring->poolBase[x];
    if (context->state == DHI_CONTEXT_FREE) {
        CrvDebugTraceAdapter(adapter, FreeText);
        CrvDebugTraceAdapter(adapter, Detail, (ULONG)Entry->ulpCommand,
                             (ULONG)DhiIocbGetStatus(Entry), x);
        return nullptr;
    }
    return context;
}

// The received length the entry reports, within what the context posted.
static ULONG RngReceivedLength(const IocbContext* Context, ULONG Reported) {
    ULONG posted = Dhi23AbPostedReceiveBytes(Context);
    return Reported < posted ? Reported : posted;
}

void RngProcessUnsolicitedResponse(UCHAR Ordinal, PortObject* Port, DhiIocb* Entry) {
    UCHAR code = Entry->ulpCommand;
    if (code != DHI_RSP_RECEIVE_C1 && code != DHI_RSP_RECEIVE_C9 && code != DHI_RSP_RECEIVE_CD) {
        return;
    }
    if (code == DHI_RSP_RECEIVE_C9) {
        DhiIocbSetStatus(Entry, IOSTAT_LOCAL_REJECT);
    }
    IocbContext* context = RngReceiveContext(
        Ordinal, Port, Entry,
        "Dhi23AbProcessUnsolicitedResponse:  Illegal tag value: %X, must be less than %X...\n",
        "Dhi23AbProcessUnsolicitedResponse:  Tag value on IOCB response references free list...\n",
        "Dhi23AbProcessUnsolicitedResponse:  Command code: %X: Command status: %X: Index: %X...\n");
    if (context == nullptr) {
        return;
    }
    Port->rings[Ordinal]->unsolicitedCompletions++;
    context->response = Entry;
    context->payloadLength = RngReceivedLength(context, DhiBdeGetSize(&Entry->bde));
    RngCallCompletion(context);
}

void RngProcessDiscardedResponse(UCHAR Ordinal, PortObject* Port, DhiIocb* Entry) {
    RngReport(Port, DHI_EVENT_DISCARDED_RESPONSE, 0);
    IocbContext* context = RngReceiveContext(
        Ordinal, Port, Entry,
        "Dhi23AbProcessDiscardedResponse:  Illegal tag value: %X, must be less than %X...\n",
        "Dhi23AbProcessDiscardedResponse:  Tag value on IOCB response references free list...\n",
        "Dhi23AbProcessDiscardedResponse:  Command code: %X: Command status: %X: Index: %X...\n");
    if (context == nullptr) {
        return;
    }
    CrvDebugTraceAdapter(
        Port->upperContext,
        "Dhi23AbProcessDiscardedResponse: Generating IOSTAT_LOCAL_REJECT: Index: %X: OpCode: %X...\n",
        Entry->word3 & DHI_IOTAG_INDEX_MASK, (ULONG)Entry->ulpCommand);
    DhiIocbSetStatus(Entry, IOSTAT_LOCAL_REJECT);
    context->payloadLength = 0;
    context->response = Entry;
    RngCallCompletion(context);
}

// The adapter gave up aborting an exchange of the node at (Vpi, Rpi): the node is reset as an
// unresponsive target. The adapter lock is held (a response other than FCP).
void RngAbtsTimeout(PortObject* Port, USHORT Vpi, USHORT Rpi) {
    FcNodeObject* node = FcPortFindNodeByRPI(Port, Vpi, Rpi);
    if (node != nullptr && node->ops.reset != nullptr) {
        node->ops.reset(node, FC_NODE_RESET_REQUESTED);
    }
}

void RngProcessAsynchStatus(PortObject* Port, DhiIocb* Entry) {
    CrvDeviceExtension* adapter = Port->upperContext;
    ULONG event = Entry->asynchHalves[DHI_IOCB_ASYNCH_EVENT];
    ULONG value = Entry->ulpContext;
    switch (event) {
        case DHI_ASYNCH_TEMPERATURE_WARNING:
        case DHI_ASYNCH_TEMPERATURE_SAFE: {
            BOOLEAN warning = (BOOLEAN)(event == DHI_ASYNCH_TEMPERATURE_WARNING);
            CrvDebugTraceAdapter(
                adapter,
                warning
                    ? "Dhi23AbProcessAsynchStatus: Over-temperature warning: tempValue: %d...\n"
                    : "Dhi23AbProcessAsynchStatus: Returned to safe temperature: tempValue: %d...\n",
                value);
            ULONG kind = warning ? DHI_TEMPERATURE_WARNING : DHI_TEMPERATURE_SAFE;
            if (CrvWmiIsEventEnabled(adapter, WMI_CLASS_ADAPTER, WMI_EVENT_TEMPERATURE, 0)) {
                ULONG data[2] = {kind, value};
                CrvWmiFireAdapterEvent(adapter, WMI_EVENT_TEMPERATURE, data);
            }
            Port->temperatureValue = value;
            Port->temperatureKind = kind;
            RngReport(Port, warning ? DHI_EVENT_TEMPERATURE_WARNING : DHI_EVENT_TEMPERATURE_SAFE,
                      value << 8);
            break;
        }
        case DHI_ASYNCH_ABTS_TIMEOUT:
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbProcessAsynchStatus: ABTS timeout event: VPI: %X: RPI: %X...\n",
                (ULONG)Entry->asynchHalves[DHI_IOCB_ASYNCH_VPI], value);
            RngAbtsTimeout(Port, Entry->asynchHalves[DHI_IOCB_ASYNCH_VPI], (USHORT)value);
            break;
        default:
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbProcessAsynchStatus: Unspecificed event: eventCode: %X...\n",
                event);
            break;
    }
}

}  // namespace

ULONG Dhi23AbPostedReceiveBytes(const IocbContext* Context) {
    const DhiBde* bde = Context->iocb != nullptr ? &Context->iocb->bde : nullptr;
    if (bde == nullptr) {
        return 0;
    }
    if ((DhiBdeGetFlags(bde) & DHI_BDE_LIST) == 0) {
        return DhiBdeGetSize(bde);
    }
    ULONG64 total = 0;
    for (ULONG i = 0; Context->bdeList != nullptr && i < Context->bdesInUse; i++) {
        total += DhiBdeGetSize(&Context->bdeList[i]);
    }
    return total > MAXULONG ? MAXULONG : (ULONG)total;
}

BOOLEAN Dhi23AbIssueIocbCommand(RingObject* Ring, IocbContext* Context) {
    PortObject* common = Ring->ops.port;
    Dhi23PortObject* port = Dhi23AbGetPort(common);
    CrvDeviceExtension* adapter = common->upperContext;
    if (Context->ring != Ring) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbIssueIocbCommand: Invalid IocbContext...\n");
        return FALSE;
    }
    UCHAR i = Ring->ordinal;
    DhiIocb* image = Context->iocb;
    image->ioTag = (USHORT)(image->ioTag | ((ULONG)i << DHI_IOTAG_RING_SHIFT));
    // DHI-3 mode: every command carries its context's address, whichever entry queued it; a
    // list-tagged response finds its context only by this echo.
    if (common->dhi3Mode) {
        DhiIocbExtension* extension = (DhiIocbExtension*)(image + 1);
        ULONG64 address = (ULONG64)(ULONG_PTR)Context;
        extension->contextLow = (ULONG)address;
        extension->contextHigh = (ULONG)(address >> 32);
    }
    // DHI-2 mode: a list tag stores its context in the tag's IoTag entry. In DHI-3 mode every
    // list tag stays 0x8000 and the context is recorded below, once the command is sure to go.
    BOOLEAN listTagged = (BOOLEAN)((image->ioTag & DHI_IOTAG_FROM_LIST) != 0);
    if (listTagged && !common->dhi3Mode) {
        ULONG x = image->ioTag & DHI_IOTAG_INDEX_MASK;
        if (x >= DHI_IOTAG_ENTRIES) {
            CrvDebugTraceAdapter(adapter, "Dhi23AbIssueIocbCommand: Invalid IocbContext...\n");
            return FALSE;
        }
        common->ioTagList.entries[x].link = Context;
    }
    volatile ULONG* host = RngHost(common);
    Dhi23RingDescriptor* d = &port->ringDescriptors[i];
    ULONG put = host[HOST_COMMAND_PUT(i)];
    ULONG get = host[ADAPTER_COMMAND_GET(i)];
    if (put > d->lastCommandIndex || get > d->lastCommandIndex) {
        RngTagError(common, get, d->lastCommandIndex + 1, image->ulpCommand);
        return FALSE;
    }
    ULONG next = put == d->lastCommandIndex ? 0 : put + 1;
    if (next == get) {
        if (!Ring->ringFullReported && (port->autoClear[0] | port->autoClear[1]) == 0) {
            Dhi23AbWriteRegister(port, DHI_REG_CA, CA_RING_ROOM(i));
            Ring->ringFullReported = 1;
        }
        Ring->queuedRingFull++;
        return FALSE;
    }
    // A DHI-3 list-tagged command is recognised by its echo only while its tracking slot or an
    // IoTag entry names it; with neither left it waits for the next response pass.
    if (DhiCommonTrackCommand(common, Context) == nullptr && listTagged && common->dhi3Mode &&
        !DhiCommonHoldListContext(common, Context)) {
        return FALSE;
    }
    Context->commandSlot = (USHORT)put;
    RtlCopyMemory(d->commandBase + put * port->commandEntrySize, image, port->commandEntrySize);
    KeMemoryBarrier();
    host[HOST_COMMAND_PUT(i)] = next;
    StorPortWriteRegisterUlong(adapter, RngGroup(port) + 2 * i, next);
    if (!port->crpActive) {
        Dhi23AbWriteRegister(port, DHI_REG_CA, CA_RING_PUT(i));
    }
    if ((Context->flags & DHI_CONTEXT_FLAG_DIRECT_ISSUE) == 0) {
        CrvSanityRemoveEntryList(&Context->links);
    }
    Ring->issued++;
    Context->readyToIssue = 0;
    return TRUE;
}

void Dhi23AbFlushRingQueue(RingObject* Ring, UCHAR Count) {
    Dhi23RingDescriptor* d = Ring->descriptor;
    // An unlocked issuer owns the ring now: the queue stays for the next pass.
    if (!RngTryClaim(d)) {
        return;
    }
    while (!CrvSanityIsListEmpty(&Ring->waitQueue)) {
        IocbContext* head = CONTAINING_RECORD(Ring->waitQueue.Flink, IocbContext, links);
        head->flags &= (UCHAR)~DHI_CONTEXT_FLAG_DIRECT_ISSUE;
        if (!Dhi23AbIssueIocbCommand(Ring, head)) {
            break;
        }
        if (Count) {
            Ring->issuedFromWaitQueue++;
        }
    }
    RngReleaseClaim(d);
}

void Dhi23AbStartIocbCommand(RingObject* Ring, IocbContext* Context) {
    // Pool contexts of the FC port layer are in use from their allocation; SRB contexts are
    // marked ready by their builder.
    if (Context->ring != Ring ||
        (Context->readyToIssue == 0 && Context->state != DHI_CONTEXT_IN_USE)) {
        CrvDebugTraceAdapter(Ring->ops.port->upperContext,
                             "Dhi23AbStartIocbCommand: Invalid IocbContext...\n");
        return;
    }
    Context->flags &= (UCHAR)~DHI_CONTEXT_FLAG_DIRECT_ISSUE;
    CrvSanityInsertTailList(&Ring->waitQueue, &Context->links);
    Dhi23AbFlushRingQueue(Ring, FALSE);
}

static BOOLEAN RngStartEnhancedInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    IocbContext* context = (IocbContext*)Context;
    context->flags &= (UCHAR)~DHI_CONTEXT_FLAG_DIRECT_ISSUE;
    context->ring->queuedRingFull++;
    Dhi23AbStartIocbCommand(context->ring, context);
    return TRUE;
}

void Dhi23AbStartEnhancedIocbCommand(RingObject* Ring, IocbContext* Context) {
    PortObject* common = Ring->ops.port;
    if (Context->ring == Ring && CrvSanityIsListEmpty(&Ring->waitQueue)) {
        Context->flags |= DHI_CONTEXT_FLAG_DIRECT_ISSUE;
        Dhi23RingDescriptor* d = Ring->descriptor;
        for (ULONG attempt = 1; attempt <= ENHANCED_ATTEMPTS; attempt++) {
            if (!RngTryClaim(d)) {
                continue;
            }
            BOOLEAN issued = Dhi23AbIssueIocbCommand(Ring, Context);
            RngReleaseClaim(d);
            if (issued) {
                Ring->fastPathRetries += attempt - 1;
                return;
            }
        }
        Ring->fastPathRetries += ENHANCED_ATTEMPTS;
    }
    if (Ring->issueUnderLock) {
        CrvDeviceExtension* adapter = common->upperContext;
        CrvSanityRunSynchronized(adapter, RngStartEnhancedInSynch, Context, adapter->perMessageLock,
                                 1U << Ring->ordinal);
        return;
    }
    RngStartEnhancedInSynch(common->upperContext, Context);
}

BOOLEAN Dhi23AbStartEnhancedIocbSlot(RingObject* Ring, IocbContext* Context) {
    Dhi23AbStartEnhancedIocbCommand(Ring, Context);
    return TRUE;
}

void Dhi23AbRingAbortAll(RingObject* Ring, ULONG Tag) {
    PortObject* port = Ring->ops.port;
    BOOLEAN found = TRUE;
    // Completion routines may free contexts: the scan starts again after each one.
    while (found) {
        found = FALSE;
        for (PLIST_ENTRY e = Ring->waitQueue.Flink; e != &Ring->waitQueue; e = e->Flink) {
            IocbContext* context = CONTAINING_RECORD(e, IocbContext, links);
            if (context->iocb->word3 != Tag) {
                continue;
            }
            CrvSanityRemoveEntryList(&context->links);
            DhiCommonSetHostReject(context, DHI_REASON_ABORT_REQUESTED);
            if (context->iocb->ioTag & DHI_IOTAG_FROM_LIST) {
                DhiCommonFreeIoTag(port, context->iocb->ioTag & DHI_IOTAG_INDEX_MASK);
                RngMarkTagReturned(context);
            }
            CrvDebugTraceAdapter(port->upperContext,
                                 "Dhi23AbRingAbortAll: Aborted command: context: %X...\n",
                                 (ULONG)(ULONG_PTR)context);
            RngCallCompletion(context);
            found = TRUE;
            break;
        }
    }
}

void Dhi23AbProcessCompletion(UCHAR Ordinal, PortObject* Port, DhiIocb* Entry) {
    RingObject* ring = Port->rings[Ordinal];
    switch (Entry->ulpCommand) {
        case DHI_RSP_RECEIVE_QUEUE_B5:
        case DHI_RSP_RECEIVE_QUEUE_B7:
        case DHI_RSP_RECEIVE_QUEUE_EMPTY:
            Dhi23AbProcessReceiveBuffer(ring, Entry);  // counts the entry it accepts
            break;
        case DHI_RSP_IGNORED_01:
        case DHI_RSP_IGNORED_81:
        case DHI_RSP_RECEIVE_C1:
        case DHI_RSP_RECEIVE_C9:
        case DHI_RSP_RECEIVE_CD:
            RngProcessUnsolicitedResponse(Ordinal, Port, Entry);
            break;
        case DHI_RSP_EXCHANGE_ABORTED:
            if (Port->ops.AbortedExchange != nullptr) {
                Port->ops.AbortedExchange(Port, Port->upperContext, Entry->ulpContext, nullptr);
            }
            break;
        case DHI_RSP_ASYNCH_STATUS:
            RngProcessAsynchStatus(Port, Entry);
            break;
        default:
            RngProcessTaggedResponse(Ordinal, Port, Entry);
            break;
    }
}

BOOLEAN Dhi23AbHandleRingEvent(UCHAR Ordinal, UCHAR Nibble, PortObject* Port, UCHAR InMessageIsr) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    if (Ordinal >= DHI_MAX_RINGS || Port->rings[Ordinal] == nullptr ||
        Port->hostMailbox == nullptr) {
        return TRUE;
    }
    RingObject* ring = Port->rings[Ordinal];
    Dhi23RingDescriptor* d = &port->ringDescriptors[Ordinal];
    ring->processing = 1;
    ring->ringFullReported = 0;
    if (Nibble & DHI23_RING_FLAG_ROOM) {
        d->flags |= DHI23_RING_FLAG_ROOM;
    }
    volatile ULONG* host = RngHost(Port);
    ULONG get = host[HOST_RESPONSE_GET(Ordinal)];
    ULONG consumed = 0;
    BOOLEAN complete = TRUE;
    while (consumed < DHI23_RING_ENTRIES) {
        ULONG put = host[ADAPTER_RESPONSE_PUT(Ordinal)];
        if (put > d->lastResponseIndex || get > d->lastResponseIndex) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi23AbHandleRingEvent: Ring %d index out of range: get: %X: put: %X...\n",
                (ULONG)Ordinal, get, put);
            RngTagError(Port, put, d->lastResponseIndex + 1, 0);
            break;
        }
        if (get == put) {
            break;
        }
        DhiIocb* entry = (DhiIocb*)(d->responseBase + get * port->responseEntrySize);
        if (InMessageIsr && !RngIsFcpCompletion(entry->ulpCommand)) {
            complete = FALSE;  // the interrupt DPC continues from here under the lock
            break;
        }
        if (entry->ownerStatus & DHI_IOCB_LAST_ENTRY) {
            if (!ring->discardingChain) {
                Dhi23AbProcessCompletion(Ordinal, Port, entry);
            } else {
                CrvDebugTraceAdapter(adapter,
                                     "Dhi23AbHandleRingEvent: Last entry in discarded chain...\n");
                CrvDebugTraceAdapter(adapter, "Dhi23AbHandleRingEvent:  Opcode: %X...\n",
                                     (ULONG)entry->ulpCommand);
                ring->discardingChain = 0;
                RngProcessDiscardedResponse(Ordinal, Port, entry);
            }
        } else {
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbHandleRingEvent:  Have incomplete response, will discard...\n");
            CrvDebugTraceAdapter(adapter, "Dhi23AbHandleRingEvent:  Opcode: %X...\n",
                                 (ULONG)entry->ulpCommand);
            ring->discardingChain = 1;
        }
        get = get == d->lastResponseIndex ? 0 : get + 1;
        consumed++;
    }
    if (consumed != 0) {
        host[HOST_RESPONSE_GET(Ordinal)] = get;
        StorPortWriteRegisterUlong(adapter, RngGroup(port) + 2 * Ordinal + 1, get);
    }
    ring->processing = 0;
    if (!InMessageIsr && !CrvSanityIsListEmpty(&ring->waitQueue)) {
        Dhi23AbFlushRingQueue(ring, TRUE);
    } else if (InMessageIsr && !CrvSanityIsListEmpty(&ring->waitQueue)) {
        complete = FALSE;
    }
    if (consumed == DHI23_RING_ENTRIES) {
        ring->responsesFullPass++;
    } else if (consumed != 0) {
        ring->responsesPartialPass++;
    } else {
        ring->responsesEmptyPass++;
    }
    return complete;
}
