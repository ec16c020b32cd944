// Link attention and topology: a link attention becomes a READ_TOPOLOGY whose answer brings the
// base up (speed, loop or point-to-point, ELS receive buffers, CONFIG_LINK and READ_SPARM) or
// closes it; the loop map becomes a login sequence; traffic is released with CLEAR_LA
// (DHI-2/3) or RESUME_RPI (DHI-4); INIT_LINK resets the link. Adapter lock held throughout.
#include <fcbytes.h>

#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/mgmt/mgmt_services.h"

// Identifiers passed to CrvStorEventLog. 4000 marks an attention whose event tag repeats the last
// one handled; 4001 marks a new tag that reports link up while the base already counts the link as
// up.
#define FC_EVENT_LOG_LINK_UP 1303
#define FC_EVENT_LOG_SPURIOUS_SAME_TAG 4000
#define FC_EVENT_LOG_SPURIOUS_NEW_TAG 4001
#define FC_WMI_CLASS_ADAPTER 8
#define FC_WMI_EVENT_LINK 2
#define FC_ELS_RECEIVE_COMMAND 0xC6
#define FC_CONTEXT_KIND_ELS_RECEIVE 4
// Added to the base's tickCount to give fanDueTick, so a base at tick 100 waits for its FAN until
// tick 102.
#define FC_FAN_WAIT_TICKS 2
#define FC_RLS_ACC_LENGTH 32
#define FC_RPS_RJT_UNABLE 0x09  // LS_RJT reason of an RPS whose counters could not be read

// Null means either that the port has no base object or that the base object has no pre-discovery
// object yet; callers that need the base have to test for it.
static BaseDiscoveryObject* FcBaseOf(PortObject* Port) {
    return Port->baseObject != nullptr ? Port->baseObject->f.baseDiscovery : nullptr;
}

// Entry 14 refused the command (busy or time-out): the context goes back to its pool.
static void FcIssueOrReturn(MbxContext* Context, BaseObject* Base) {
    // After this call a caller must leave Context alone: on busy or time-out it has already been
    // freed here, and with any other result it still belongs to the command.
    USHORT result = FcPortIssueMbxCommand(&Context->request, Base);
    if (result == MBX_BUSY || result == MBX_TIMEOUT) {
        CrvDebugTraceAdapter(Base->f.port->upperContext,
                             "FcPortIssueMbxCommand: Command %X not issued: %d...\n",
                             (ULONG)Context->request.image.header.command, (ULONG)result);
        // Freed after the trace, which reads the command byte out of the context.
        DhiCommonFreeMbxContext(Base->f.port, Context);
    }
}

// ---- READ_TOPOLOGY ----

// Slot 24.
void FcPortLinkAttentionUpCallMulti(PortObject* Port, CrvDeviceExtension* Reserved) {
    // First half of link attention handling: it marks the link inactive, drops what belonged to
    // the old link and asks the adapter for the new topology. The answer comes back through
    // FcPortHandleLinkAttention, so no link state is decided here.
    UNREFERENCED_PARAMETER(Reserved);
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter,
                         "FcPortLinkAttentionUpCallMulti: Called on a link attention...\n");
    if (DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4) {
        Dhi4AbSetPassivePlogi(Port, 0);
    }
    // Without a pre-discovery object there is nothing to record the attention in, so the discovery
    // DPC is queued and no READ_TOPOLOGY is issued on this call.
    BaseDiscoveryObject* base = FcBaseOf(Port);
    if (base == nullptr) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortLinkAttentionUpCallMulti: PortId %d not initialized for discovery: queue DPC...\n",
            (ULONG)Port->portNumber);
        CrvBridgeQueueDiscoveryDPC(adapter, 0);
        return;
    }
    BaseObject* object = Port->baseObject;
    // ACTIVE stays off until traffic is released by FcTrafficReleased, or until
    // FcPortHandleLinkAttentionMulti dismisses the attention as a repeat and puts the flag back.
    object->f.linkFlags &= ~(ULONG)FC_LINK_FLAG_ACTIVE;
    base->linkAttentionInProgress = 1;
    IocbContext* flogi = base->pendingReceivedFlogi;
    if (flogi != nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortLinkAttentionUpCallMulti: discarding pending rcvFlogi ...\n");
        // The FLOGI arrived on the link that has just changed, so it is not answered. The base's
        // pointer is cleared first, then the exchange goes back, then the context: the exchange is
        // reached through the context and has to be released before it.
        base->pendingReceivedFlogi = nullptr;
        if (flogi->exchange != nullptr) {
            Port->ops.FreeXRI(Port, flogi->exchange);
            flogi->exchange = nullptr;
        }
        DhiCommonFreeIocbContext(flogi->ring, flogi);
        // The discarded FLOGI had used up one posted receive buffer; this queues another so that
        // the number available for incoming ELS frames does not shrink.
        FcPortQueueElsReceiveBuffer(Port);
    }
    if (base->authenticate != nullptr && base->nodeEvent != nullptr) {
        base->authenticationCode = 1;
        base->nodeEvent(base, nullptr, nullptr);
    }
    MbxContext* c = FcPortTakeMbxContext(Port, &base->shared, FC_MBX_READ_TOPOLOGY, nullptr);
    if (c == nullptr) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortLinkAttentionUpCallMulti: Failed to allocate MbxContext for READ_TOPOLOGY...\n");
        return;
    }
    PUCHAR image = c->request.image.bytes;
    image[1] = FC_MBX_CMD_READ_TOPOLOGY;
    // Describes the buffer for the loop map: its size at byte 16, then the 64-bit physical address
    // as two little-endian words, low half first. An address of 0x123456000 is written as
    // 0x23456000 at byte 20 and 0x1 at byte 24.
    FcWriteLe32(image, 16, FC_DMA_LOOP_MAP_SIZE);
    FcWriteLe32(image, 20, (ULONG)object->f.dmaBase.physical);
    FcWriteLe32(image, 24, (ULONG)(object->f.dmaBase.physical >> 32));
    FcIssueOrReturn(c, object);
    CrvDebugTraceAdapter(adapter, "FcPortLinkAttentionUpCallMulti: Issued READ_TOPOLOGY...\n");
}

void FcPortHandleLinkAttention(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    if (CrvWmiIsEventEnabled(adapter, FC_WMI_CLASS_ADAPTER, FC_WMI_EVENT_LINK, 0)) {
        // The event data points at the topology type byte inside the mailbox image, so it has to
        // be fired while Request is still valid.
        CrvWmiFireAdapterEvent(adapter, FC_WMI_EVENT_LINK, &Request->image.bytes[FC_TOPO_TYPE]);
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleLinkAttention: Multiplex discovery in effect...\n");
    FcPortHandleLinkAttentionMulti(Base, Request, Status);
}

// Common path for a real link down and for diagnostic mode. The base is marked down before its
// close routine runs, so that the close already sees the link as gone.
static void FcLinkDown(BaseObject* Object, BaseDiscoveryObject* Base) {
    Object->f.linkState = FC_LINK_STATE_PROCESSED;
    Base->shared.linkUp = 0;
    Base->shared.linkDownSeen = 1;
    ULONG reason = FC_CLOSE_LINK_DOWN;
    // Bit 0 selects the alternate close reason for one link down. The whole field is zeroed, not
    // just the bit, so the next link down uses the normal reason again unless the bit is set anew.
    if (Base->shared.phaseFlags2 & 1) {
        Base->shared.phaseFlags2 = 0;
        reason = FC_CLOSE_LINK_DOWN_ALTERNATE;
    }
    Base->shared.ops.close(Base, reason);
}

// Ends the base's fabric login. DHI-4 drops it in the driver's own state and closes the base;
// earlier levels go through an unregistration of the fabric login instead.
void FcPortLoseFabric(BaseDiscoveryObject* Base) {
    if (DhiCommonGetDhiLevel(Base->shared.port) >= DHI_LEVEL_4) {
        // Both flags are cleared before the close because FcPortCloseDiscoveryMulti, given a
        // link-down reason, leaves discovery open under the link timer while the base is a public
        // loop logged in to the fabric.
        Base->shared.fabricLoggedIn = 0;
        Base->shared.publicLoop = 0;
        Base->fabricLost = 1;
        Base->shared.ops.close(Base, FC_CLOSE_LINK_DOWN);
    } else {
        FcPortUnregFabricLoginMulti(Base);
    }
}

// Second half of link attention handling, run on the READ_TOPOLOGY answer. The checks go from the
// most to the least restrictive: repeated tag, diagnostic mode, unknown type, link down, and then
// link up, which either continues to discovery or, if the link was already up, resets.
void FcPortHandleLinkAttentionMulti(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Status);
    PortObject* port = Base->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    if (base == nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleLinkAttentionMulti: Have no pre-discovery object...\n");
        return;
    }
    const UCHAR* result = Request->image.bytes;
    ULONG tag = FcReadLe32(result, FC_TOPO_EVENT_TAG);
    base->linkAttentionInProgress = 0;
    CrvDebugTraceAdapter(
        adapter, "FcPortHandleLinkAttentionMulti: Completed READ_TOPOLOGY mailbox command...\n");
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleLinkAttentionMulti: eventTag: %X: linkEventTag: %X...\n", tag,
                         Base->f.linkEventTag);
    // A repeated tag means this event was already handled. With linkEventTag 5 and an answer of 5,
    // nothing is closed or rediscovered; ACTIVE, which the up-call cleared, is restored so that
    // traffic can go on.
    if (tag == Base->f.linkEventTag) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleLinkAttentionMulti: Dismissing LA Interrupt\n");
        FcPortReportEvent(&base->shared, FC_EVENT_LINK_ATTENTION_DISMISSED, 0);
        CrvStorEventLog(adapter, FC_EVENT_LOG_SPURIOUS_SAME_TAG, tag, 0, 0, 0);
        Base->f.linkFlags |= FC_LINK_FLAG_ACTIVE | FC_LINK_FLAG_UP;
        return;
    }
    ULONG oldTag = Base->f.linkEventTag;
    // Stored before the type is examined, so a repeat of any later outcome, link down included, is
    // dismissed by the test above. FcPortIssueClearLaMulti also sends this tag back to the
    // adapter. The old value is kept for the log entry below.
    Base->f.linkEventTag = tag;
    Base->f.trunkConfig = result[FC_TOPO_TRUNK];
    UCHAR type = result[FC_TOPO_TYPE];
    // DHI-2/3 ports have no diagnostic mode byte.
    UCHAR mode = DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4 ? Dhi4AbGetModeByte(port) : 0;
    // A port in a diagnostic mode is handled as link down even when the type byte says up, so no
    // discovery starts on it.
    if (mode & DHI4_MODE_DIAGNOSTIC_MASK) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleLinkAttentionMulti: In Diag mode %X (%X)...\n",
                             (ULONG)mode, (ULONG)type);
        FcLinkDown(Base, base);
        return;
    }
    // Neither state can be acted on: the event is reported and the base keeps the link state it
    // had, with the new tag already recorded.
    if (type != FC_TOPO_LINK_UP && type != FC_TOPO_LINK_DOWN) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleLinkAttentionMulti: Link is neither UP nor DOWN, but in state %X...\n",
            (ULONG)type);
        FcPortReportEvent(&base->shared, FC_EVENT_LINK_NEITHER_UP_NOR_DOWN, 0);
        return;
    }
    if (type == FC_TOPO_LINK_DOWN) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleLinkAttentionMulti: Link DOWN: Object: %X...\n",
                             (ULONG)(ULONG_PTR)base);
        FcLinkDown(Base, base);
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleLinkAttentionMulti: Link UP: Object: %X...\n",
                         (ULONG)(ULONG_PTR)base);
    // The mailbox image is the whole result; the rest of the saved area stays zero.
    CrvSanityZeroMemory(base->savedTopology, sizeof(base->savedTopology));
    // FcPortContinueLinkAttentionMulti takes the topology from this copy and not from the request,
    // which lets it run later, when the mailbox context may have been reused.
    CrvSanityMemCopy(base->savedTopology, result, DHI_MBX_IMAGE_SIZE);
    if (!base->shared.linkUp) {
        // The link is back, so the timer started when it went down must not expire any more, and a
        // FAN expected on the earlier link is no longer waited for.
        base->linkTimerActive = 0;
        base->expectingFan = 0;
        FcPortContinueLinkAttentionMulti(base);
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleLinkAttentionMulti: Link already up...\n");
    FcPortReportEvent(&base->shared, FC_EVENT_LINK_ALREADY_UP, 0);
    CrvStorEventLog(adapter, FC_EVENT_LOG_SPURIOUS_NEW_TAG, oldTag, tag, 0, 0);
    // A new tag while the link is already up means that no link down was seen in between, for
    // example tag 5 followed by tag 6. The base is reset instead of running the link-up steps on
    // top of the existing state.
    base->shared.ops.reset(base, 0);
}

// Gbit/s of a READ_TOPOLOGY speed code.
USHORT FcPortLinkSpeedFromCode(UCHAR Code) {
    // Codes are compared as whole values, not as bits: 0x90 gives 32, although it contains the
    // bits of both 0x10 and 0x80.
    static const struct {
        UCHAR code;
        USHORT gbps;
    } speeds[] = {{0x08, 2},  {0x10, 4},  {0x20, 8},   {0x80, 16},
                  {0x90, 32}, {0xA0, 64}, {0xB0, 128}, {0xC0, 256}};
    for (ULONG i = 0; i < ARRAYSIZE(speeds); i++) {
        if (speeds[i].code == Code) {
            return speeds[i].gbps;
        }
    }
    // A code outside the table, zero included, counts as 1 Gbit/s.
    return 1;
}

// Link up; also the continuation of FCoE link-up and of a re-initialised discovery.
void FcPortContinueLinkAttentionMulti(BaseDiscoveryObject* Base) {
    // Works from savedTopology alone. It records speed and topology in the base, decides whether
    // an existing fabric login survives, passes the link state on to the discovery objects and
    // then starts discovery. The loop branch can return early, in which case neither the objects
    // are updated nor discovery is started here.
    PortObject* port = Base->shared.port;
    BaseObject* object = Base->shared.baseObject;
    CrvDeviceExtension* adapter = port->upperContext;
    const UCHAR* result = Base->savedTopology;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortContinueLinkAttentionMulti: Possibly asynchronous continuation of LA handling...\n");
    BOOLEAN loop = result[FC_TOPO_TOPOLOGY] == FC_TOPO_LOOP;
    Base->shared.linkSpeed = FcPortLinkSpeedFromCode(result[FC_TOPO_SPEED]);
    CrvDebugTraceAdapter(adapter, "FcPortContinueLinkAttentionMulti: Link speed: %d Gbit...\n",
                         (ULONG)Base->shared.linkSpeed);
    CrvStorEventLog(adapter, FC_EVENT_LOG_LINK_UP, FcReadLe32(result, FC_TOPO_EVENT_TAG),
                    Base->shared.linkSpeed, loop ? 1 : 0, 0);
    object->f.linkState = FC_LINK_STATE_PROCESSED;
    // LOOP is cleared here and set again in the loop branch below. FcPortInitiateDiscoveryMulti
    // chooses the CONFIG_LINK address by this flag, so one left over from an earlier loop would
    // put a stale address on a point-to-point link.
    object->f.linkFlags = (object->f.linkFlags & ~(ULONG)FC_LINK_FLAG_LOOP) | FC_LINK_FLAG_UP;
    Base->shared.linkUp = 1;
    Base->linkUp = 1;
    // The N_Port-to-N_Port role belongs to one link; it is forgotten here so that the new link
    // negotiates it afresh.
    Base->shared.nPortToNPort = 0;
    Base->passiveSide = 0;
    Base->activeSide = 0;
    Base->shared.rprtLevel = 0;
    if (loop) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortContinueLinkAttentionMulti: Found FCAL topology in multiplex mode...\n");
        // On a loop the AL_PA from the topology answer is the port's address at once; there is no
        // need to wait for a login to assign one.
        object->f.myId = result[FC_TOPO_ALPA];
        Base->shared.nPortId = object->f.myId;
        Base->shared.loop = 1;
        Base->shared.pointToPoint = 0;
        object->f.linkFlags |= FC_LINK_FLAG_LOOP;
        // The low 24 bits of the buffer descriptor word are the byte count, and the top byte is
        // masked off: 0x40000080 gives a map length of 128. FcPortHandleLoopOpen later hands this
        // length to FcPortHandleLoopMap.
        Base->loopMapLength = FcReadLe32(result, FC_TOPO_MAP_BDE) & 0x00FFFFFF;
        BOOLEAN lBit = (result[FC_TOPO_FLAGS] & 1) != 0;
        CrvDebugTraceAdapter(adapter, "FcPortContinueLinkAttentionMulti: LBit: %d...\n",
                             (ULONG)lBit);
        // The fabric login may still hold, so the base waits for the fabric's FAN to confirm it.
        // Discovery does not start on this call; expectingFan and fanDueTick hold the wait and its
        // limit.
        if (!lBit && Base->shared.fabricLoggedIn) {
            CrvDebugTraceAdapter(adapter, "FcPortContinueLinkAttentionMulti: Expecting FAN...\n");
            Base->expectingFan = 1;
            Base->fanDueTick = Base->tickCount + FC_FAN_WAIT_TICKS;
            return;
        }
        if (!lBit && Base->fanReceived) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortContinueLinkAttentionMulti: FAN already received...\n");
            return;
        }
        // With the L bit set the old fabric login is not kept. FcPortLoseFabric takes it down, and
        // this call ends before discovery.
        if (lBit && Base->shared.fabricLoggedIn) {
            FcPortLoseFabric(Base);
            return;
        }
    } else {
        CrvDebugTraceAdapter(adapter,
                             "FcPortContinueLinkAttentionMulti: Point-to-Point topology...\n");
        Base->shared.loop = 0;
        Base->shared.pointToPoint = 1;
        // A public loop's logins do not carry over to a point-to-point link. The flag is cleared
        // before the close, since a base still marked as a public loop can be left open by it.
        if (Base->shared.publicLoop) {
            CrvDebugTraceAdapter(
                adapter, "FcPortContinueLinkAttentionMulti: Transitioning from public loop...\n");
            Base->shared.publicLoop = 0;
            Base->shared.ops.close(Base, FC_CLOSE_LINK_DOWN);
        }
    }
    // This has to come after the close above, because FcPortCloseDiscoveryMulti clears linkUp in
    // the objects it closes; copied earlier, the new link state would be lost again.
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(Base); d != nullptr; d = d->shared.next) {
        d->shared.linkUp = 1;
        d->shared.pointToPoint = Base->shared.pointToPoint;
        d->shared.loop = Base->shared.loop;
        d->shared.publicLoop = Base->shared.publicLoop;
        d->shared.nPortToNPort = Base->shared.nPortToNPort;
    }
    if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
        USHORT fcfi = Dhi4AbGetDefaultFCFI(port);
        CrvDebugTraceAdapter(
            adapter, "FcPortContinueLinkAttentionMulti: Set BaseDiscoveryObject FCFI %X...\n",
            (ULONG)fcfi);
        Base->fcfi = fcfi;
        Base->fcfiValid = 1;
    }
    CrvDebugTraceAdapter(adapter, "FcPortContinueLinkAttentionMulti: Initiating discovery...\n");
    FcPortInitiateDiscoveryMulti(Base);
}

// ---- ELS receive buffers, CONFIG_LINK, READ_SPARM ----

BOOLEAN FcPortQueueElsReceiveBuffer(PortObject* Port) {
    // Takes a context from ring 1, makes its request area the landing buffer for one incoming ELS
    // frame and gives it to the ring. FcPortElsReceiveHandler gets it back when a frame arrives.
    // FALSE means nothing was queued and no context is left for the caller to free.
    BaseDiscoveryObject* base = FcBaseOf(Port);
    RingObject* ring = Port->baseObject->f.rings[1];
    IocbContext* c = nullptr;
    if (ring == nullptr || DhiCommonAllocIocbContext(ring, nullptr, nullptr, &c) != 0 ||
        c == nullptr) {
        // The base may still be null at this point, so the event is then reported without a
        // discovery object.
        FcPortReportEvent(base != nullptr ? &base->shared : nullptr, FC_EVENT_NO_IOCB_CONTEXT, 0);
        return FALSE;
    }
    DhiIocb* iocb = c->iocb;
    CrvSanityZeroMemory(iocb, sizeof(*iocb));
    iocb->ulpCommand = FC_ELS_RECEIVE_COMMAND;
    // The adapter writes the frame into the buffer; word 3 names the context in the response.
    DhiBdeSet(&iocb->bde, DHI_CONTEXT_AREA_SIZE, DHI_BDE_INBOUND, c->requestPhysical);
    iocb->word3 = c->ioTag;
    // Hands the IOCB to the adapter with a count of one buffer descriptor, the one set above.
    iocb->ownerStatus = DHI_IOCB_OWNER | (1 << DHI_IOCB_BDE_COUNT_SHIFT);
    c->IocbType = FC_CONTEXT_KIND_ELS_RECEIVE;
    c->maxResponseLength = DHI_CONTEXT_AREA_SIZE;
    c->completionRoutine = FcPortElsReceiveHandler;
    c->completionArgument = base;
    // Once queued, the context belongs to the ring until its completion routine runs; when the
    // ring refuses it, it is freed here.
    if (!ring->ops.QueueReceive(ring, 0, c)) {
        DhiCommonFreeIocbContext(ring, c);
        return FALSE;
    }
    return TRUE;
}

// Posts receive buffers and then starts the mailbox chain CONFIG_LINK, READ_SPARM. The buffers
// come first so that an ELS frame arriving as soon as the link is configured finds somewhere to
// land.
BOOLEAN FcPortInitiateDiscoveryMulti(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    BaseObject* object = Base->shared.baseObject;
    Base->discoveryInitiated = 1;
    CrvBridgeHandleManagementEvent(port->upperContext, &Base->shared, nullptr, 0);
    // Buffers stay posted across ordinary link changes, and the flag stops a second link up from
    // posting a second set. An off-line close clears it, so the next start posts them again.
    if (!Base->shared.elsBuffersPosted) {
        ULONG posted = 0;
        // The count is tested before the call, so no buffer beyond elsReceiveBufferCount is
        // queued, and the first refusal ends the loop.
        while (posted < Base->shared.elsReceiveBufferCount && FcPortQueueElsReceiveBuffer(port)) {
            posted++;
        }
        Base->shared.elsBuffersPosted = 1;
        CrvDebugTraceAdapter(port->upperContext,
                             "FcPortInitiateDiscoveryMulti: Queued %d ELS receive buffers...\n",
                             posted);
    }
    // Off a loop the port has no address yet, so CONFIG_LINK goes out with 0 instead of whatever
    // myId still holds.
    ULONG myId = (object->f.linkFlags & FC_LINK_FLAG_LOOP) ? object->f.myId : 0;
    return FcPortBindIssueConfigLink(port, myId, FcPortHandleConfigLinkPort);
}

static void FcReadServiceParameters(BaseObject* Base, FC_BIND_COMPLETION* Completion) {
    // The parameters are read straight into the login template, 4 bytes in: a Fibre Channel login
    // payload starts with a command word, and the service parameters follow it.
    FcPortBindIssueReadSparm(Base->f.baseDiscovery, Base->f.loginTemplate.physical + 4, Completion);
}

// Differs from FcPortHandleConfigLinkFabric in the READ_SPARM completion it passes on, which is
// what keeps the port and fabric chains apart.
void FcPortHandleConfigLinkPort(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Status);
    CrvDebugTraceAdapter(Base->f.port->upperContext,
                         "FcPortHandleConfigLinkPort: Reading service parameters...\n");
    FcReadServiceParameters(Base, FcPortHandleReadSparmPort);
}

void FcPortHandleConfigLinkFabric(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Status);
    CrvDebugTraceAdapter(Base->f.port->upperContext,
                         "FcPortHandleConfigLinkFabric: Reading service parameters...\n");
    FcReadServiceParameters(Base, FcPortHandleReadSparmFabric);
}

void FcPortFormatConfigLink(PUCHAR Image, BaseObject* Base, ULONG Address) {
    FcPortFillConfigLink(Image, Base->f.port, Address, "FcPortFormatConfigLink");
}

// CONFIG_LINK for a single discovery object on an N_Port-to-N_Port link, once its nPortId is
// known. The object travels with the context, and FcPortHandleConfigLinkMulti takes it from there
// to send the PLOGI.
void FcPortIssueNPortConfigLink(FcDiscoveryObject* Discovery) {
    BaseDiscoveryObject* base = Discovery->base;
    PortObject* port = Discovery->shared.port;
    MbxContext* c =
        FcPortTakeMbxContext(port, &Discovery->shared, FC_MBX_NPORT_CONFIG_LINK, Discovery);
    if (c == nullptr) {
        CrvDebugTraceAdapter(port->upperContext,
                             "FcPortIssueNPortConfigLink: Unable to allocate MbxContext...\n");
        return;
    }
    CrvDebugTraceAdapter(
        port->upperContext,
        "FcPortIssueNPortConfigLink: Issuing CONFIG_LINK for DID: %X: DiscoveryId: %d...\n",
        Discovery->shared.nPortId, (ULONG)Discovery->discoveryId);
    FcPortFormatConfigLink(c->request.image.bytes, Discovery->shared.baseObject,
                           Discovery->shared.nPortId);
    FcIssueOrReturn(c, Discovery->shared.baseObject);
    base->nPortConfigLinkIssued = 1;
}

// CONFIG_LINK completion through the dispatcher: an N_Port-to-N_Port object logs in to its peer.
void FcPortHandleConfigLinkMulti(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Status);
    MbxContext* context = DhiCommonGetMbxContext(Request);
    FcDiscoveryObject* d = (FcDiscoveryObject*)context->owner;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    // The owner is usable only if it is a real discovery object. A null owner, the base itself or
    // an object carrying the base marker means that the command was not issued for an
    // N_Port-to-N_Port login.
    if (d == nullptr || (PVOID)d == (PVOID)base || d->shared.baseMarker) {
        return;
    }
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortHandleConfigLink: NPort-NPort connectivity...\n");
    // Just the addresses 0 and 1 qualify: the peer is reached by adding 1 to the own address, so
    // the side holding the higher one does not log in from here.
    if (!d->pointToPointPlogiAllowed || d->shared.nPortId >= 2) {
        return;
    }
    // With loopback set the PLOGI goes to the port's own address, otherwise to the next one: a
    // port with address 1 logs in to 1 in the first case and to 2 in the second.
    if (base->loopback) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleConfigLinkMulti: Active-passive side of NPort-NPort: issue PLOGI...\n");
        FcPortIssuePlogi(d, d->shared.nPortId, nullptr, FC_LOGIN_TYPE_FCP);
    } else {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleConfigLinkMulti: Active side of NPort-NPort: issue PLOGI...\n");
        FcPortIssuePlogi(d, d->shared.nPortId + 1, nullptr, FC_LOGIN_TYPE_FCP);
    }
}

// ---- INIT_LINK ----

// The INIT_LINK speed code of a LinkSpeed parameter in Gbit/s.
static ULONG FcInitLinkSpeedCode(ULONG Gbps) {
    // From 16 Gbit/s on, the code differs from the speed, so 32 becomes 20, while lower speeds are
    // their own code. An unlisted value is passed through unchanged.
    switch (Gbps) {
        case 16:
            return 17;
        case 32:
            return 20;
        case 64:
            return 23;
        case 128:
            return 26;
        case 256:
            return 29;
        default:
            return Gbps;  // 1, 2, 4 and 8 as they are
    }
}

// Builds the whole INIT_LINK image. The speed is taken from the adapter's READ_CONFIG value if
// there is one, then from the port's LinkSpeed parameter, and is otherwise left to automatic
// selection.
void FcPortFormatInitLink(PUCHAR Image, PortObject* Port, UCHAR Alpa) {
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvSanityZeroMemory(Image, DHI_MBX_IMAGE_SIZE);
    Image[1] = FC_MBX_CMD_INIT_LINK;
    Image[4] = Alpa;
    // Two bytes of the image carry the flags, so just the low 16 bits of the port's flags are
    // used.
    ULONG flags = Port->initLinkFlags & 0xFFFF;
    USHORT forced =
        DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4 ? Dhi4AbGetReadConfigLinkSpeed(Port) : 0;
    if (forced != 0) {
        CrvDebugTraceAdapter(
            adapter, "FcPortFormatInitLink: Forcing link speed to ReadConfig LinkSpeed: %X...\n",
            (ULONG)forced);
        // The READ_CONFIG value is written as it stands, without FcInitLinkSpeedCode. A value of
        // 0xFFFF sets neither a speed nor the fixed-speed flag, and the port's own LinkSpeed is
        // not consulted either.
        if (forced < 0xFFFF) {
            FcWriteLe32(Image, 12, forced);
            flags |= FC_INIT_LINK_FIXED_SPEED;
        }
    } else if (Port->linkSpeed != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortFormatInitLink: Forcing link speed to: %d...\n",
                             (ULONG)Port->linkSpeed);
        FcWriteLe32(Image, 12, FcInitLinkSpeedCode(Port->linkSpeed));
        flags |= FC_INIT_LINK_FIXED_SPEED;
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortFormatInitLink: Using auto link speed selection...\n");
    }
    // The flags go out low byte first: 0x0402 puts 0x02 in byte 8 and 0x04 in byte 9.
    Image[8] = (UCHAR)flags;
    Image[9] = (UCHAR)(flags >> 8);
}

// INIT_LINK topology flags of a Topology parameter.
ULONG FcPortTopologyFlags(USHORT Topology) {
    // The two automatic settings, 2 and 3, add 0x0400 to the flag of the topology they try first:
    // 0x0004 for loop, 0x0002 for point-to-point.
    switch (Topology) {
        case 0:
            return 0x0004;
        case 1:
            return 0x0002;
        case 3:
            return 0x0402;
        default:
            return 0x0404;  // 2 and anything else: loop first
    }
}

void FcPortResetDiscoveryByLink(FcDiscoveryShared* Discovery) {
    // With the link down there is nothing to reset, and the call returns without touching the
    // port's flags.
    if (!Discovery->linkUp) {
        return;
    }
    PortObject* port = Discovery->port;
    static const PCSTR traces[] = {
        "FcPortResetDiscoveryByLink:   Topology select: AL...\n",
        "FcPortResetDiscoveryByLink:   Topology select: Pt2Pt...\n",
        "FcPortResetDiscoveryByLink:   Topology select: Auto, AL...\n",
        "FcPortResetDiscoveryByLink:   Topology select: Auto, Pt2Pt...\n"};
    USHORT topology = port->topology;
    // A topology above 3 uses entry 2, which matches the default case of FcPortTopologyFlags; the
    // clamp also keeps the index inside the array.
    CrvDebugTraceAdapter(port->upperContext, traces[topology <= 3 ? topology : 2]);
    // Only the topology bits are replaced. The result is stored in the port, and this must happen
    // before FcPortFormatInitLink, which reads the flags from there.
    port->initLinkFlags =
        (port->initLinkFlags & ~(ULONG)FC_INIT_LINK_TOPOLOGY_MASK) | FcPortTopologyFlags(topology);
    MbxContext* c = FcPortTakeMbxContext(port, nullptr, 0, nullptr);
    if (c == nullptr) {
        return;
    }
    FcPortFormatInitLink(c->request.image.bytes, port, 0);
    FcIssueOrReturn(c, Discovery->baseObject);
}

// ---- loops ----

void FcPortHandleLoopOpen(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    CrvDebugTraceAdapter(Base->f.port->upperContext,
                         "FcPortHandleLoopOpen: Enter with mbStatus = %X...\n", (ULONG)Status);
    // After a failed open neither the binding nor the login sequence is touched, and no pass
    // starts.
    if (Status != 0) {
        return;
    }
    FcDiscoveryObject* d = FcPortFirstDiscovery(base);
    if (d != nullptr) {
        // The first discovery object takes over the base's VFI and VPI once; bound keeps later
        // loop opens from doing it again.
        if (!base->bound) {
            base->bound = 1;
            d->vfi = base->vfi;
            d->vpi = base->vpi;
        }
        // The loop map fills the login sequence before the pass starts, because
        // FcPortStartDiscovery sends its PLOGIs from that sequence.
        FcPortHandleLoopMap(Base, base->loopMapLength);
        FcPortOpenDiscovery(Base, d);
    } else {
        base->bound = 1;
    }
    FcPortStartDiscovery(d);
}

// Old entries stay in loginSequence; with the count at zero they no longer belong to the sequence,
// and new ones overwrite them from slot 0.
static void FcResetLoginSequence(FcDiscoveryObject* Discovery) {
    Discovery->nextLoginOrdinal = 0;
    Discovery->nextLoginSlot = 0;
    Discovery->LoginSequenceRefCount = 0;
}

// Kept in ascending order, because FcPortLoginAllLoopAddresses picks its scan direction purely by
// index.
const UCHAR FcLoopAddresses[FC_LOOP_TABLE_SIZE] = {
    0x01, 0x02, 0x04, 0x08, 0x0F, 0x10, 0x17, 0x18, 0x1B, 0x1D, 0x1E, 0x1F, 0x23, 0x25, 0x26, 0x27,
    0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x39, 0x3A, 0x3C, 0x43,
    0x45, 0x46, 0x47, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x59,
    0x5A, 0x5C, 0x63, 0x65, 0x66, 0x67, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x71, 0x72, 0x73, 0x74,
    0x75, 0x76, 0x79, 0x7A, 0x7C, 0x80, 0x81, 0x82, 0x84, 0x88, 0x8F, 0x90, 0x97, 0x98, 0x9B, 0x9D,
    0x9E, 0x9F, 0xA3, 0xA5, 0xA6, 0xA7, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xB1, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB9, 0xBA, 0xBC, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xD1,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD9, 0xDA, 0xDC, 0xE0, 0xE1, 0xE2, 0xE4, 0xE8, 0xEF, 0xF0, 0xF0};

// Used when the adapter supplied no loop map: every one of the FC_LOOP_ADDRESSES table entries
// becomes a login target, and the addresses where nobody answers are found out by the PLOGIs.
void FcPortLoginAllLoopAddresses(BaseObject* Base) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    FcDiscoveryObject* d = FcPortFirstDiscovery(base);
    if (d == nullptr) {
        return;
    }
    FcResetLoginSequence(d);
    for (ULONG i = 0; i < FC_LOOP_ADDRESSES; i++) {
        // scanDown mirrors the index, so the first round takes the last of the FC_LOOP_ADDRESSES
        // entries and the last round takes entry 0.
        ULONG index = base->shared.scanDown ? FC_LOOP_ADDRESSES - 1 - i : i;
        FcPortAddLoginSequence(d, FcLoopAddresses[index], FALSE, 0);
    }
}

// The map the adapter wrote at DMA byte 0: count, then the AL_PAs. The walk never reads past
// the map's 128 bytes nor past the length the adapter reported.
ULONG FcPortHandleLoopMap(BaseObject* Base, ULONG MapLength) {
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    const UCHAR* map = Base->f.dmaBase.virtualAddress + FC_DMA_LOOP_MAP_OFFSET;
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleLoopMap: Local port address: %X, Map length: %d...\n",
                         Base->f.myId, MapLength);
    // An empty map says nothing about who is on the loop, so all addresses are tried. The return
    // value is then the marker FC_LOOP_MAP_ALL and not a number of nodes.
    if (MapLength == 0 || map[0] == 0) {
        FcPortLoginAllLoopAddresses(Base);
        return FC_LOOP_MAP_ALL;
    }
    FcDiscoveryObject* d = FcPortFirstDiscovery(base);
    if (d == nullptr) {
        return 0;
    }
    // Byte 0 holds the count, so one byte less than the length is left for entries; MapLength is
    // not zero here, so this cannot wrap. A length of 4 with a count byte of 9 is cut to 3
    // entries.
    ULONG limit = MapLength - 1;
    if (limit > FC_DMA_LOOP_MAP_SIZE - 1) {
        limit = FC_DMA_LOOP_MAP_SIZE - 1;
    }
    ULONG count = map[0];
    if (count > limit) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleLoopMap: Map count %d beyond map of %d entries...\n",
                             count, limit);
        count = limit;
    }
    FcResetLoginSequence(d);
    CrvDebugTraceAdapter(adapter, "FcPortHandleLoopMap: Have ALPA map with %d valid entries...\n",
                         count);
    // Marking addresses in a table indexed by the byte value sorts them and drops duplicates in
    // one step; with 256 slots any byte from the map is a valid index.
    UCHAR present[256] = {};
    for (ULONG i = 1; i <= count; i++) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleLoopMap: Entry %d: Value: %X...\n", i,
                             (ULONG)map[i]);
        present[map[i]] = 1;
    }
    BOOLEAN single = count == 1;
    ULONG installed = 0;
    // Visits 1 to 255, or 255 down to 1 with scanDown, so an AL_PA of 0 in the map gets no login
    // entry.
    for (ULONG step = 1; step <= 255; step++) {
        ULONG v = base->shared.scanDown ? 256 - step : step;
        if (!present[v]) {
            continue;
        }
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleLoopMap: Valid entry for device %d, byte 0: %d, word: %X...\n", v,
            (ULONG)map[0], v);
        FcPortAddLoginSequence(d, v, single, 0);
        FcNodeObject* node = FcPortFindNode(d, v);
        if (node != nullptr) {
            CrvDebugTraceAdapter(adapter, "FcPortHandleLoopMap: Found node at: %X...\n", v);
            // The port's own address is left out of the returned count unless it is the map's
            // single entry. The login sequence entry has already been added above: with three
            // mapped addresses, one of them the port's own with a node object, three are added and
            // 2 is returned.
            if (node->did == Base->f.myId && !single) {
                continue;
            }
        }
        installed++;
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleLoopMap: Have %d nodes installed...\n", installed);
    return installed;
}

// ---- traffic release ----

void FcPortIssueClearLaMulti(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    BaseObject* object = Base->shared.baseObject;
    // Recorded before the deferral test, so the base remembers the tag even when CLEAR_LA is not
    // sent on this call.
    Base->clearLaEventTag = object->f.linkEventTag;
    FcDiscoveryObject* d = FcPortFirstDiscovery(Base);
    // Logins kept for ADISC recovery are still being checked, so the link attention stays
    // uncleared and traffic held back. Nothing is queued for later here; releasing traffic takes
    // another call once AdiscRefCount has reached zero.
    if (Base->VpiRefCount == 0 && d != nullptr && d->AdiscRefCount != 0) {
        CrvDebugTraceAdapter(
            port->upperContext,
            "FcPortIssueClearLaMulti: Deferring CLEAR_LA_MULTI with AdiscRefCount: %d...\n",
            (ULONG)d->AdiscRefCount);
        return;
    }
    MbxContext* c = FcPortTakeMbxContext(port, &Base->shared, FC_MBX_CLEAR_LA, nullptr);
    if (c == nullptr) {
        CrvDebugTraceAdapter(port->upperContext,
                             "FcPortIssueClearLaMulti: Unable to allocate MbxContext...\n");
        return;
    }
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortIssueClearLaMulti: Issuing CLEAR_LA_MULTI...\n");
    c->request.image.header.command = FC_MBX_CMD_CLEAR_LA;
    // The tag tells the adapter which link attention is being cleared.
    FcWriteLe32(c->request.image.bytes, 4, object->f.linkEventTag);
    FcIssueOrReturn(c, object);
}

// The point where the link counts as usable again: it restores the ACTIVE flag that
// FcPortLinkAttentionUpCallMulti cleared and ends the link-down condition. DHI-2/3 gets here when
// CLEAR_LA completes, DHI-4 directly from FcPortReleaseTraffic.
static void FcTrafficReleased(BaseDiscoveryObject* Base) {
    BaseObject* object = Base->shared.baseObject;
    object->f.linkFlags |= FC_LINK_FLAG_ACTIVE | FC_LINK_FLAG_RELEASED;
    object->f.linkState = FC_LINK_STATE_RELEASED;
    Base->clearLaNeeded = 0;
    Base->shared.linkDownSeen = 0;
}

void FcPortHandleClearLaMulti(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Status);
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    FcTrafficReleased(base);
    CrvDebugTraceAdapter(Base->f.port->upperContext,
                         "FcPortHandleClearLaMulti: Complete: object: %X...\n",
                         (ULONG)(ULONG_PTR)base);
}

// Forgets which event the last CLEAR_LA was for. linkEventTag is left alone, so recognition of
// repeated attentions is not affected.
void FcPortResetEventTag(PortObject* Port) {
    BaseDiscoveryObject* base = FcBaseOf(Port);
    if (base != nullptr) {
        base->clearLaEventTag = 0xFFFFFFFF;
    }
}

// A null Discovery means the call is for the base as a whole. DHI-4 releases the link state at
// once and resumes a single RPI if both an object and a node are given; DHI-2/3 sends CLEAR_LA for
// the base call and does nothing for a call that names an object.
void FcPortReleaseTraffic(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                          FcNodeObject* Node) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortReleaseTraffic: Enter...\n");
    if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
        // DHI-4 has no CLEAR_LA completion to wait for, so the state changes here, before
        // RESUME_RPI is issued.
        FcTrafficReleased(Base);
        if (Discovery != nullptr && Node != nullptr) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortReleaseTraffic: DHI4 mode: releasing traffic on RPI: %X: DiscoveryId: %d...\n",
                (ULONG)Node->rpi, (ULONG)Discovery->discoveryId);
            FcPortBindIssueResumeRPI(Base, Discovery, Node->rpi, Node, FcPortHandleResumeRPI);
        } else {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortReleaseTraffic: DHI4 base mode: no action taken...\n");
        }
        return;
    }
    if (Discovery == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortReleaseTraffic: DHI3 base mode: clear traffic...\n");
        FcPortIssueClearLaMulti(Base);
    }
}

// READ_LNK_STAT answering a received RPS: the six counters, big-endian, into the ACC.
void FcPortHandleReadLnkStat(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadLnkStat: Enter with mbStatus = %X...\n",
                         (ULONG)Status);
    // The context's owner is the received RPS, kept open while the counters were being read; both
    // paths below use it to send the reply.
    IocbContext* received = (IocbContext*)DhiCommonGetMbxContext(Request)->owner;
    if (Status != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleReadLnkStat: Bad mbStatus...\n");
        // The received RPS still ends its exchange: refused, as an RLS whose read failed.
        if (received != nullptr) {
            FcPortRejectElsCommand(received, nullptr, FC_RPS_RJT_UNABLE, 0);
        }
        return;
    }
    PUCHAR payload = received->responseArea;
    for (ULONG i = 0; i < 6; i++) {
        // Image words 2 to 7 go to payload bytes 8 to 31: i = 0 writes at 8 and i = 5 at 28, which
        // fills the reply exactly to FC_RLS_ACC_LENGTH, 32 bytes.
        FcWriteBe32(payload, 8 + 4 * i, Request->image.words[2 + i]);
    }
    FcPortAcceptElsCommand(received, nullptr, FALSE, TRUE, FC_RLS_ACC_LENGTH);
}
