// The DHI-4 bootstrap mailbox and the issue side of the mailbox queue: DHI mailbox requests
// (entry 14) and subsystem commands in DHI_CONFIG (entry 15), polled through the bootstrap
// region or posted on the MQ one at a time, the QZ pool, and the drain. Runs under the adapter
// lock (or at device IRQL in the interrupt path); never completes an MQ command itself, which is
// the completion path's work.
#include "crvstor/hostif/dhi4/dhi4_port.h"

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/pools.h"

namespace {

// The region bring-up handed over (the pre-initialisation buffer's, then its own block).
Dhi4BootstrapRegion* Dhi4AbBootstrap(Dhi4PortObject* Port) {
    NT_ASSERT(Port->bootstrapMailbox != nullptr);
    return (Dhi4BootstrapRegion*)Port->bootstrapMailbox;
}

ULONG Dhi4AbReadBmbx(Dhi4PortObject* Port) {
    return StorPortReadRegisterUlong(Port->common.upperContext, Port->registers.bootstrapMailbox);
}

void Dhi4AbWriteBmbx(Dhi4PortObject* Port, ULONG Value) {
    StorPortWriteRegisterUlong(Port->common.upperContext, Port->registers.bootstrapMailbox, Value);
    KeMemoryBarrier();
}

// Builds the DHI_CONFIG MQE that carries Context's subsystem command, with the given tag words.
void Dhi4AbFormatQZMqe(QZMbxContext* Context, Dhi4ConfigMqe* Mqe, ULONG Tag) {
    CrvSanityZeroMemory(Mqe, sizeof(*Mqe));
    Mqe->flags = DHI4_MQE_FLAG_SUBSYSTEM;
    Mqe->command = DHI4_MBX_DHI_CONFIG;
    Mqe->payloadLength = Context->payloadLength;
    Mqe->tagLow = Tag;
    Mqe->tagHigh = Tag;
    if (Context->nonEmbedded) {
        Mqe->embedding = 1U << DHI4_CONFIG_SGE_COUNT_SHIFT;
        Mqe->u.sge.addressLow = Context->dmaPhysicalLow;
        Mqe->u.sge.addressHigh = Context->dmaPhysicalHigh;
        Mqe->u.sge.length = DHI4_NON_EMBEDDED_BUFFER_SIZE;
    } else {
        Mqe->embedding = DHI4_CONFIG_EMBEDDED;
        CrvSanityMemCopy(Mqe->u.payload, Context->payload, (LONG)Context->payloadLength);
    }
}

// Whether Context can be carried: an embedded payload must fit the MQE, a non-embedded one
// needs the DMA buffer and must fit it.
BOOLEAN Dhi4AbQZCommandFits(QZMbxContext* Context) {
    if (Context->nonEmbedded) {
        return (BOOLEAN)(Context->hasDmaBuffer && Context->dmaBuffer != nullptr &&
                         Context->payloadLength <= DHI4_NON_EMBEDDED_BUFFER_SIZE);
    }
    return (BOOLEAN)(Context->payloadLength <= DHI4_MQE_EMBEDDED_PAYLOAD_MAX);
}

BOOLEAN Dhi4AbIsMqOutstanding(Dhi4PortObject* Port) {
    return (BOOLEAN)(Port->common.mailboxBusy || Port->qzBusy);
}

}  // namespace

// ---- bootstrap mailbox ----

// Bring-up at PASSIVE, or under the adapter lock; spins in 50 µs stalls at the caller's IRQL.
BOOLEAN Dhi4AbWaitForMBDBReady(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    for (ULONG poll = 0; poll < DHI4_BMBX_POLL_LIMIT; poll++) {
        StorPortStallExecution(DHI4_BMBX_POLL_INTERVAL_US);
        if (Dhi4AbReadBmbx(port) & DHI4_BMBX_READY) {
            return TRUE;
        }
    }
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbWaitForMBDBReady: MBDB ready timeout...\n");
    Dhi4AbCheckForError(Port);
    return FALSE;
}

// Bring-up at PASSIVE, or under the adapter lock; spins at the caller's IRQL until it executed.
UCHAR Dhi4AbWriteToBMBX(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    ULONG64 physical = ((ULONG64)port->bootstrapPhysicalHigh << 32) | port->bootstrapPhysicalLow;
    // The register carries address bits 63-4 only.
    NT_ASSERT((physical & (DHI4_BOOTSTRAP_ALIGNMENT - 1)) == 0);
    Dhi4AbWriteBmbx(port, Dhi4AbBmbxHighWord(physical));
    if (!Dhi4AbWaitForMBDBReady(Port)) {
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbWriteToBMBX: BMBX_READY timeout...\n");
        return DHI4_MBX_BOOTSTRAP_TIMEOUT;
    }
    // The low half starts execution of the MQE.
    Dhi4AbWriteBmbx(port, Dhi4AbBmbxLowWord(physical));
    if (!Dhi4AbWaitForMBDBReady(Port)) {
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbWriteToBMBX: BMBX_READY timeout...\n");
        return DHI4_MBX_BOOTSTRAP_TIMEOUT;
    }
    (void)Dhi4AbCheckForError(Port);
    return 0;
}

// ---- DHI mailbox requests ----

// Adapter lock held, or DIRQL in the MQ completion that posts the next pending request.
void Dhi4AbPostMbRequest(PortObject* Port, MbxRequest* Request) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    MbxContext* context = DhiCommonGetMbxContext(Request);
    Port->activeMbx = Request;
    Port->mailboxBusy = 1;
    port->mailboxDeadline = port->tickCount + context->timeout;
    Dhi4AbPostMQE(Port, &port->queues.mq, (const Dhi4Mqe*)Request->image.bytes);
}

// Adapter lock held, or PASSIVE bring-up (polled); called by entry 14, bring-up, queue engagement
// and the bridge's diagnostic mailbox.
USHORT Dhi4AbIssueMbCommand(MbxRequest* Request, PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // A context reused after a drain must not report its next completion as drained.
    Request->flags &= ~DHI_MBX_FLAG_DRAINED;
    if (Request->flags & DHI_MBX_FLAG_POLLED) {
        Dhi4BootstrapRegion* region = Dhi4AbBootstrap(port);
        CrvSanityZeroMemory(region, sizeof(*region));
        CrvSanityMemCopy(&region->mqe, Request->image.bytes, DHI4_MQE_SIZE);
        if (Dhi4AbWriteToBMBX(Port) != 0) {
            return DHI4_MBX_BOOTSTRAP_TIMEOUT;
        }
        CrvSanityMemCopy(Request->image.bytes, &region->mqe, DHI4_MQE_SIZE);
        USHORT status = Request->image.header.status;
        if ((region->mcqe.word0 & DHI4_MCQE_STATUS_MASK) != 0 || status != 0) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbIssueMbCommand:MQE Dump: %X \n",
                                 Request->image.words[0]);
            Dhi4Mcqe* mcqe = &region->mcqe;
            CrvDebugTraceAdapter(adapter, "Dhi4AbIssueMbCommand:CQE Dump: %X %X %X %X\n",
                                 mcqe->word0, mcqe->tagLow, mcqe->tagHigh, mcqe->flags);
        }
        return status;
    }
    if (Dhi4AbIsMqOutstanding(port)) {
        if (port->qzBusy) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbIssueMbCommand: QZMailBoxLocked...\n");
        }
        CrvSanityInsertTailList(&Port->mbxPendingQueue, &Request->queueLinks);
        return DHI4_MBX_POSTED;
    }
    Dhi4AbPostMbRequest(Port, Request);
    return DHI4_MBX_POSTED;
}

// Entry 14. Adapter lock held.
USHORT Dhi4AbPortSubmitMbCommand(PortObject* Port, MbxContext* Context) {
    return Dhi4AbIssueMbCommand(DhiCommonPrepareMbxSubmission(Context), Port);
}

// ---- subsystem commands ----

// Any IRQL; touches only the context. Bring-up, queue engagement and the resource routines.
PUCHAR Dhi4AbPrepareQZCommand(QZMbxContext* Context, USHORT CommandWord, ULONG Version,
                              ULONG RequestLength, ULONG PayloadLength, BOOLEAN NonEmbedded) {
    ULONG room = NonEmbedded ? DHI4_NON_EMBEDDED_BUFFER_SIZE : DHI4_MQE_EMBEDDED_PAYLOAD_MAX;
    if ((NonEmbedded && (!Context->hasDmaBuffer || Context->dmaBuffer == nullptr)) ||
        PayloadLength > room || PayloadLength < DHI4_SUBSYSTEM_HEADER_SIZE) {
        return nullptr;
    }
    Context->nonEmbedded = NonEmbedded ? 1 : 0;
    Context->payloadLength = PayloadLength;
    PUCHAR payload = Dhi4AbGetQZPayload(Context);
    CrvSanityZeroMemory(payload, NonEmbedded ? PayloadLength : DHI4_QZ_PAYLOAD_SIZE);
    Dhi4SubsystemRequest* header = (Dhi4SubsystemRequest*)payload;
    header->opcode = (UCHAR)(CommandWord & 0xFF);
    header->subsystem = (UCHAR)(CommandWord >> 8);
    header->requestLength = RequestLength;
    header->version = Version;
    return payload;
}

// Adapter lock held, or DIRQL in the MQ completion that posts the next pending command.
void Dhi4AbPostQZCommand(PortObject* Port, QZMbxContext* Context) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    Dhi4ConfigMqe mqe;
    Dhi4AbFormatQZMqe(Context, &mqe, DHI4_CONFIG_TAG_MQ);
    port->qzBusy = 1;
    port->mailboxDeadline = port->tickCount + DHI4_QZ_DEADLINE_TICKS;
    port->activeQz = Context;
    Dhi4AbPostMQE(Port, &port->queues.mq, (const Dhi4Mqe*)&mqe);
}

// Adapter lock held, or PASSIVE bring-up (polled); called by entry 15, bring-up, queue engagement
// and the resource routines.
UCHAR Dhi4AbIssueQZMbCommand(QZMbxContext* Context, PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // An embedded payload ends at MQE byte 255; a non-embedded one needs its buffer.
    if (!Dhi4AbQZCommandFits(Context)) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbIssueQZMbCommand: oversize payload: %d bytes...\n",
                             Context->payloadLength);
        return DHI4_MBX_POSTED;
    }
    if (Context->polled) {
        Dhi4BootstrapRegion* region = Dhi4AbBootstrap(port);
        CrvSanityZeroMemory(region, sizeof(*region));
        Dhi4AbFormatQZMqe(Context, (Dhi4ConfigMqe*)&region->mqe, DHI4_CONFIG_TAG_BOOTSTRAP);
        if (Dhi4AbWriteToBMBX(Port) != 0) {
            return DHI4_MBX_BOOTSTRAP_TIMEOUT;
        }
        if (Context->nonEmbedded) {
            return ((Dhi4SubsystemResponse*)Context->dmaBuffer)->status;
        }
        // At most the 232 bytes the MQE holds come back.
        Dhi4ConfigMqe* completed = (Dhi4ConfigMqe*)&region->mqe;
        CrvSanityMemCopy(Context->payload, completed->u.payload, DHI4_MQE_EMBEDDED_PAYLOAD_MAX);
        return ((Dhi4SubsystemResponse*)Context->payload)->status;
    }
    if (Dhi4AbIsMqOutstanding(port)) {
        if (Port->mailboxBusy) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbIssueQZMbCommand: MailBoxLocked...\n");
        }
        CrvSanityInsertTailList(&port->qz.pendingList, &Context->links);
        return DHI4_MBX_POSTED;
    }
    Dhi4AbPostQZCommand(Port, Context);
    return DHI4_MBX_POSTED;
}

// Entry 15. Adapter lock held.
UCHAR Dhi4AbPortSubmitQZMbCommand(PortObject* Port, QZMbxContext* Context) {
    Context->polled = 0;
    Context->freeAfterCompletion = 1;
    return Dhi4AbIssueQZMbCommand(Context, Port);
}

// ---- the MQ ----

// Adapter lock held, or DIRQL in the MQ completion path; one command on the MQ at a time.
BOOLEAN Dhi4AbPostMQE(PortObject* Port, Dhi4MqDescriptor* Mq, const Dhi4Mqe* Mqe) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    NT_ASSERT(Mq->ring != nullptr);
    PUCHAR slot = Mq->ring + (ULONG)Mq->putIndex * DHI4_MQE_SIZE;
    CrvSanityMemCopy(slot, Mqe, DHI4_MQE_SIZE);
    KeMemoryBarrier();
    ULONG doorbell =
        ((ULONG)Mq->mqId & DHI4_MQ_DOORBELL_ID_MASK) | (1U << DHI4_MQ_DOORBELL_POSTED_SHIFT);
    StorPortWriteRegisterUlong(Port->upperContext, port->registers.mqDoorbell, doorbell);
    return TRUE;
}

// Adapter lock held: the port timer's mailbox-shutdown step and entry 16.
void Dhi4AbDrainMailboxQueue(PortObject* Port) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbDrainMailboxQueue: Mailbox command shutdown: drain the queue...\n");
    MbxRequest* request = Port->activeMbx;
    if (request == nullptr) {
        return;
    }
    for (;;) {
        Port->activeMbx = request;
        DhiCommonCompleteDrainedMbx(request);
        if (CrvSanityIsListEmpty(&Port->mbxPendingQueue)) {
            break;
        }
        PLIST_ENTRY next = CrvSanityRemoveHeadList(&Port->mbxPendingQueue);
        request = CONTAINING_RECORD(next, MbxRequest, queueLinks);
    }
    Port->activeMbx = nullptr;
    Port->mailboxBusy = 0;
}

// ---- the QZ pool ----

// PASSIVE: the port constructor, or re-initialisation in the port timer under the adapter lock.
BOOLEAN Dhi4AbInitQZMbxContextQueue(PortObject* Port) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    ULONG size = DHI4_QZ_CONTEXTS * sizeof(QZMbxContext);
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbInitQZMbxContextQueue: Initializing QZMBX context pool: size: %d bytes...\n", size);
    DhiResourceRequest request;
    CrvSanityZeroMemory(&request, sizeof(request));
    request.size = size;
    if (!DhiCommonAllocResource(adapter, DHI_POOL_NONPAGED, &request)) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbInitMbxContextQueue: Failed to allocate pool...\n");
        return FALSE;
    }
    QZMbxContext* pool = (QZMbxContext*)request.virtualAddress;
    CrvSanityZeroMemory(pool, size);
    Dhi4QzState* qz = &port->qz;
    CrvSanityInitializeListHead(&qz->freeList);
    CrvSanityInitializeListHead(&qz->pendingList);
    qz->poolBase = pool;
    qz->totalCount = 0;
    qz->freeCount = 0;
    for (USHORT i = 0; i < DHI4_QZ_CONTEXTS; i++) {
        QZMbxContext* context = &pool[i];
        context->index = i;
        context->port = Port;
        CrvSanityInsertTailList(&qz->freeList, &context->links);
        qz->totalCount++;
        qz->freeCount++;
        // Without its buffer the context still carries embedded commands.
        DhiResourceRequest buffer;
        CrvSanityZeroMemory(&buffer, sizeof(buffer));
        buffer.size = DHI4_NON_EMBEDDED_BUFFER_SIZE;
        if (DhiCommonAllocResource(adapter, DHI_POOL_UNCACHED, &buffer)) {
            context->dmaBuffer = buffer.virtualAddress;
            context->dmaPhysicalLow = buffer.physicalLow;
            context->dmaPhysicalHigh = buffer.physicalHigh;
            context->hasDmaBuffer = 1;
        }
    }
    return TRUE;
}

// Adapter lock held, or PASSIVE bring-up; bring-up, queue engagement and the resource routines.
NTSTATUS Dhi4AbAllocQZMbxContext(PortObject* Port, QZMbxContext** Context) {
    Dhi4QzState* qz = &Dhi4AbGetPort(Port)->qz;
    if (CrvSanityIsListEmpty(&qz->freeList)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (qz->freeCount == 0) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi4AbAllocQZMbxContext: Free count is zero with non-empty list...\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PLIST_ENTRY entry = CrvSanityRemoveHeadList(&qz->freeList);
    QZMbxContext* context = CONTAINING_RECORD(entry, QZMbxContext, links);
    qz->freeCount--;
    context->nonEmbedded = 0;
    context->inUse = 1;
    *Context = context;
    return STATUS_SUCCESS;
}

// Adapter lock held, PASSIVE bring-up, or the MQ completion of an auto-free command at DIRQL. A
// second free would link the entry into the list twice; a context goes back only while in use.
void Dhi4AbFreeQZMbxContext(PortObject* Port, QZMbxContext* Context) {
    Dhi4QzState* qz = &Dhi4AbGetPort(Port)->qz;
    if (!Context->inUse) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi4AbFreeQZMbxContext: Request to free context which is not in use...\n");
        return;
    }
    CrvSanityInsertTailList(&qz->freeList, &Context->links);
    qz->freeCount++;
    Context->inUse = 0;
}

// ---- helpers for other layers ----

// For the management path, adapter lock held; any IRQL. The buffer is the caller's to serialise.
BOOLEAN Dhi4AbGetMailboxDmaBuffer(PortObject* Port, PVOID* Virtual, PULONG64 Physical) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    if (port->dumpBuffer == nullptr) {
        return FALSE;
    }
    *Virtual = port->dumpBuffer;
    *Physical = ((ULONG64)port->dumpBufferPhysicalHigh << 32) | port->dumpBufferPhysicalLow;
    return TRUE;
}

// Any IRQL; formats Mqe only, for the interrupt-moderation code, which posts it itself.
ULONG Dhi4AbFormatModifyEQDelay(PortObject* Port, Dhi4Mqe* Mqe, USHORT EqId,
                                ULONG DelayMultiplier) {
    UNREFERENCED_PARAMETER(Port);
    Dhi4ConfigMqe* mqe = (Dhi4ConfigMqe*)Mqe;
    CrvSanityZeroMemory(mqe, sizeof(*mqe));
    mqe->flags = DHI4_MQE_FLAG_SUBSYSTEM;
    mqe->command = DHI4_MBX_DHI_CONFIG;
    mqe->embedding = DHI4_CONFIG_EMBEDDED;
    mqe->payloadLength = DHI4_SUB_MODIFY_EQ_DELAY_LENGTH;
    PUCHAR payload = mqe->u.payload;
    Dhi4SubsystemRequest* header = (Dhi4SubsystemRequest*)payload;
    header->opcode = (UCHAR)(DHI4_SUB_MODIFY_EQ_DELAY & 0xFF);
    header->subsystem = (UCHAR)(DHI4_SUB_MODIFY_EQ_DELAY >> 8);
    header->requestLength = DHI4_SUB_MODIFY_EQ_DELAY_LENGTH;
    ULONG entries = 1;
    ULONG eqId = EqId;
    CrvSanityMemCopy(payload + DHI4_MODIFY_EQ_DELAY_ENTRIES_OFFSET, &entries, sizeof(entries));
    CrvSanityMemCopy(payload + DHI4_MODIFY_EQ_DELAY_EQ_ID_OFFSET, &eqId, sizeof(eqId));
    CrvSanityMemCopy(payload + DHI4_MODIFY_EQ_DELAY_MULTIPLIER_OFFSET, &DelayMultiplier,
                     sizeof(DelayMultiplier));
    return DHI4_SUB_MODIFY_EQ_DELAY_LENGTH;
}
