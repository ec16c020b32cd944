// The unsolicited ELS responder: the completion of every received ELS, which decides whether
// the request can be served in the current link state, finds the N_Port it is addressed to and
// runs the handler of its command code; the handlers and their payloads; PLOGI collisions and
// the passive side of point-to-point. Answers go out through els_replies.cpp. Runs in the
// completion path of the ELS ring, in the base timer that replays a held FLOGI and in mailbox
// completions, always under the adapter lock.
#include <fcbytes.h>

#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/mgmt/mgmt_services.h"

// Event-log codes.
#define FC_LOG_ELS_RECEIVED 112
#define FC_LOG_ELS_UNRECOGNIZED 115
#define FC_LOG_RSCN_BEFORE 2000
#define FC_LOG_RSCN_AFTER 2001
#define FC_LOG_RSCN_PAGES 2002
#define FC_LOG_RSCN_DEFERRED 235
#define FC_LOG_LOGO_BEFORE 3000
#define FC_LOG_LOGO_PARTIAL 3001
#define FC_LOG_LOGO_TRANSITION 3002
#define FC_LOG_LOGO_PROCESSED 3003
#define FC_LOG_LOGO_VALIDATION 3004
#define FC_LOG_LOGO_AFTER 3005
#define FC_LOG_LOGO_UNBIND 3006

// LS_RJT reasons and explanations.
#define FC_RJT_LOGICAL_BUSY 0x05
#define FC_RJT_UNABLE 0x09
#define FC_RJT_NOT_SUPPORTED 0x0B
#define FC_RJT_EXP_NONE 0x00
#define FC_RJT_EXP_INVALID_OXRX 0x17
#define FC_RJT_EXP_IN_PROGRESS 0x19
#define FC_RJT_EXP_NO_DATA 0x2A
#define FC_RJT_EXP_NOT_SUPPORTED 0x2C

// Reports.
constexpr FcEventReport FC_EVENT_NO_CONTEXT_RSCN_ANSWER = {FC_REPORT_RESOURCE, 43};
constexpr FcEventReport FC_EVENT_RCV_PLOGI_BIND_FAILED = {FC_REPORT_RESOURCE, 45};
constexpr FcEventReport FC_EVENT_UNRECOGNIZED_ELS = {FC_REPORT_ERROR, 106};
constexpr FcEventReport FC_EVENT_PRLI_UNTYPED = {FC_REPORT_ERROR, 111};
constexpr FcEventReport FC_EVENT_FABRIC_LOGO = {FC_REPORT_INFORMATION, 113};

// WMI ELS event types (class 1).
#define FC_WMI_CLASS_ELS 1
#define FC_WMI_ELS_PLOGI 1
#define FC_WMI_ELS_PRLO 2
#define FC_WMI_ELS_ADISC 4
#define FC_WMI_ELS_LOGO 16
#define FC_WMI_ELS_RSCN 32

// Handler results.
#define FC_ELS_REJECT 0
// A handler may return an answer length, 0 for a refusal or 2 for an answer that goes out later.
// The shortest answer length defined here is 4, so 2 cannot be taken for a length.
#define FC_ELS_ANSWERED_LATER 2
// ACCEPT covers an RSCN that was worked, merged into a held one or had nothing to work. DEFERRED
// means that the context itself now sits on the object's pending list, so the ACC needs another
// context.
#define FC_RSCN_ACCEPT 1
#define FC_RSCN_DEFERRED 2

// Payload offsets.
#define FC_PAYLOAD_PORT_NAME 20  // PLOGI, FLOGI, PDISC
#define FC_PAYLOAD_NODE_NAME 28
#define FC_FLOGI_FEATURES 8
#define FC_FLOGI_F_PORT 0x10
#define FC_PLOGI_SECURITY_BYTE 9
#define FC_PLOGI_SECURITY 0x20
#define FC_LOGO_PORT_NAME 8
#define FC_ADISC_PORT_NAME 8
#define FC_ADISC_NODE_NAME 16
#define FC_ADISC_PORT_ID 24
#define FC_FAN_NAMES 8  // fabric port name, then fabric name
#define FC_FAN_PORT_ID 5
#define FC_FABRIC_PORT_NAME 16  // in the fabric's service parameters (payload byte 4 on)
#define FC_FABRIC_NAME 24
#define FC_RSCN_PAGE_SIZE 4

#define FC_RCV_PLOGI_PU_SHIFT 4  // received image byte 30: bits 4-5 (word 7 bits 20-21)
#define FC_RCV_PLOGI_PU_ID 3
#define FC_CLOSE_XRI_PDISC 12
#define FC_MANAGEMENT_INCIDENT 5
#define FC_NODE_EVENT_LOGGED_OUT 3
#define FC_DHI4_IF_TYPE_0 0

// Lengths of the answers.
#define FC_ACC_LOGO_LENGTH 4
#define FC_ACC_RTV_LENGTH 16
#define FC_ACC_PRLI_LENGTH 20
#define FC_ACC_PDISC_LENGTH 116
#define FC_ACC_ADISC_LENGTH 28
#define FC_ACC_RLS_LENGTH 28
#define FC_ACC_RPS_LENGTH 32
#define FC_ACC_RPL_LENGTH 28
// The length field of an RPL answer without a port entry: command word, list length and index, 3
// words.
#define FC_ACC_RPL_EMPTY_LENGTH 12
#define FC_ACC_RNID_LENGTH 76
#define FC_ACC_RNFT_HEADER 12
#define FC_ACC_BEACON_LENGTH 12
// The SET_BEACON MQE as it comes back: its status, and the embedded command's status and
// additional status (an adapter whose beacon is already in the asked state answers 1 / 0x67).
#define FC_BEACON_MQE_STATUS 2
#define FC_BEACON_SUBCMD_STATUS 28
#define FC_BEACON_SUBCMD_ADDITIONAL 29
#define FC_BEACON_ALREADY_STATUS 1
#define FC_BEACON_ALREADY_ADDITIONAL 0x67
#define FC_ACC_WORD 0x02

// What the dispatch knows of one received request.
struct FcElsRequest {
    IocbContext* context;
    BaseDiscoveryObject* base;
    FcDiscoveryShared* shared;  // the object it is addressed to (the base when defaulted)
    FcDiscoveryObject* object;  // null when the base stands in
    DhiIocb received;           // the received image as it arrived
    // Points into the context, at its receive buffer when it has one and at its request area
    // otherwise, so it must not be read after the context has been answered or discarded.
    PUCHAR payload;
    // Bytes received. Handlers compare it with the end of the field they need, as in 8 + 8 = 16
    // for the port name of a LOGO.
    ULONG length;
    ULONG sId;
    // 0 for the physical port. The "none" value has already been turned into 0 by
    // FcRequestDiscoveryId.
    USHORT discoveryId;
    BOOLEAN translated;  // a virtual object answers
};

static CrvDeviceExtension* FcAdapterOf(FcElsRequest* R) {
    return R->base->shared.port->upperContext;
}

static BOOLEAN FcIsDhi4(PortObject* Port) {
    return DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4;
}

// True when the ID has all bits of the mask set, whatever its remaining bits are.
static BOOLEAN FcIsWellKnown(ULONG Did) {
    return (Did & FC_WELL_KNOWN_MASK) == FC_WELL_KNOWN_MASK;
}

// Both the object with DiscoveryId 0 and a missing object count as not virtual, so callers need no
// null check of their own.
static BOOLEAN FcIsVirtualObject(FcElsRequest* R) {
    return R->object != nullptr && R->object->discoveryId != 0;
}

// The adapter is being reset or restarted: no login may be accepted now.
static BOOLEAN FcAdapterResetting(PortObject* Port) {
    return (BOOLEAN)(Port->restarting || Port->recovering || Port->errorAttention);
}

// Byte 0 becomes the most significant byte, so comparing two results orders the names as WWNs are
// ordered: 20 00 00 00 00 00 00 02 reads as 0x2000000000000002 and is higher than the same name
// ending in 01.
static ULONG64 FcReadWwn(const UCHAR* Name) {
    return ((ULONG64)FcReadBe32(Name, 0) << 32) | FcReadBe32(Name, 4);
}

// Without a discovery object there is no node, so a handler that gets a node back may use
// R->object without testing it.
static FcNodeObject* FcNodeOf(FcElsRequest* R) {
    return R->object != nullptr ? FcPortFindNode(R->object, R->sId) : nullptr;
}

static void FcFireElsEvent(FcElsRequest* R, ULONG Type, const UCHAR* First, const UCHAR* Second) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    if (!CrvWmiIsEventEnabled(adapter, FC_WMI_CLASS_ELS, Type, R->discoveryId)) {
        return;
    }
    // Starts as zeros because either name may be null: a PRLO passes just the node's port name,
    // and the second half of its record then stays zero.
    UCHAR record[2 * FC_WWN_SIZE] = {};
    if (First != nullptr) {
        CrvSanityMemCopy(record, First, (LONG)FC_WWN_SIZE);
    }
    if (Second != nullptr) {
        CrvSanityMemCopy(record + FC_WWN_SIZE, Second, (LONG)FC_WWN_SIZE);
    }
    CrvWmiFireElsEvent(adapter, Type, R->shared->wwpn, record);
}

// The node-event hook of FC-SP, for a node that has an authentication context.
static void FcCallNodeEvent(FcElsRequest* R, FcNodeObject* Node, ULONG Code) {
    BaseDiscoveryObject* base = R->base;
    if (Node->authContext == nullptr || base->nodeEvent == nullptr || R->object == nullptr) {
        return;
    }
    // The hook receives no event code as an argument, so the code is left in the base before the
    // call. The hook's result becomes AuthPending, and while that is set the PRLI, PDISC and ADISC
    // handlers do not accept the node.
    base->authenticationCode = Code;
    Node->AuthPending = (UCHAR)base->nodeEvent(base, R->object, Node);
}

// Two indications are made for one loss: the node's own down state first, then the management
// notice that it is unavailable. LOGO and PRLO both go through here so that the pair stays
// together.
static void FcNodeDown(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    FcPortIndicateStateChange(Discovery, Node, FC_STATE_NODE_DOWN, 0, FC_STATE_MASK_ALL);
    FcPortIndicateStateChange(Discovery, Node, FC_STATE_COMPANION, FC_MANAGEMENT_NODE_UNAVAILABLE,
                              FC_STATE_MASK_ALL);
}

// Drops a held received request: its exchange and context go back, a buffer takes its place.
static void FcDropHeld(IocbContext** Slot) {
    // The slot is emptied before the context is given back, so it does not point at a context that
    // has already gone to the ring again.
    IocbContext* held = *Slot;
    *Slot = nullptr;
    if (held != nullptr) {
        FcPortDiscardReceive(held);
    }
}

// Our N_Port ID is stored in three places: the base block, the object that was addressed and the
// base's own shared part. They must change together, since handlers compare and report the ID from
// whichever shared part they were given.
static void FcSetOwnId(BaseDiscoveryObject* Base, FcDiscoveryShared* Shared, ULONG Id) {
    Base->shared.baseObject->f.myId = Id;
    Shared->nPortId = Id;
    Base->shared.nPortId = Id;
}

// ---- PLOGI ----

static ULONG FcPlogiPt2Pt(FcDiscoveryObject* Discovery, IocbContext* Context);

// Holds a point-to-point PLOGI until its object can serve it, dropping an older one.
static void FcHoldPassivePlogi(FcElsRequest* R, IocbContext** Slot) {
    // The slot may already hold this same context when a held PLOGI comes through again. Dropping
    // it then would discard the very request that is being held, so just a different context is
    // freed.
    if (*Slot != nullptr && *Slot != R->context) {
        CrvDebugTraceAdapter(
            FcAdapterOf(R),
            "FcPortElsPlogiHandler: Point-to-point PLOGI: passive side: free the last pending %X...\n",
            (ULONG)(ULONG_PTR)*Slot);
        FcDropHeld(Slot);
    }
    *Slot = R->context;
}

// The reply image of a request that may be answered after its completion returns: zeroed, with
// the requester's exchange and class. On DHI-2/3 the received entry is a response-ring entry,
// gone once the completion returns, and the context's own image is its receive-buffer post.
static void FcTakeReceivedExchange(FcElsRequest* R) {
    // R->received is a copy made at the start of the receive path, so clearing this image loses
    // nothing even if the request was read from it. Code that answers later passes a null received
    // image and depends on the exchange and class stored here.
    DhiIocb* iocb = R->context->iocb;
    CrvSanityZeroMemory(iocb, sizeof(*iocb));
    iocb->ulpContext = R->received.ulpContext;
    iocb->classFlags = (UCHAR)(R->received.classFlags & DHI_IOCB_CLASS_MASK);
}

// Works down a list of cases: virtual port, well-known or loopback sender, adapter reset,
// discovery in transition, point-to-point, and last the normal registration of the sender. It
// returns a refusal, which the dispatcher turns into LS_RJT, or "answered later"; an ACC is not
// sent from here directly, because a mailbox command has to run first or the request is held.
static ULONG FcPortElsPlogiHandler(FcElsRequest* R) {
    IocbContext* c = R->context;
    BaseDiscoveryObject* base = R->base;
    PortObject* port = base->shared.port;
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    FcDiscoveryShared* s = R->shared;
    CrvDebugTraceAdapter(
        adapter, "FcPortElsPlogiHandler: Processing ELS_PLOGI: DID: %X: DiscoveryId: %d..\n",
        R->sId, (ULONG)R->discoveryId);
    FcFireElsEvent(R, FC_WMI_ELS_PLOGI, R->payload + FC_PAYLOAD_PORT_NAME,
                   R->payload + FC_PAYLOAD_NODE_NAME);
    // A sender with our own N_Port ID is this port logging in to itself. It is grouped with the
    // well-known addresses, which lets it through on a virtual port and spares it a node and a
    // registration.
    BOOLEAN loopbackLogin = R->sId == s->nPortId;
    BOOLEAN wellKnown = R->sId >= FC_WELL_KNOWN_MASK || loopbackLogin;
    // A virtual port takes no login from an ordinary N_Port. R->translated is set in this case, so
    // the dispatcher answers "not supported" and not "logical busy".
    if (FcIsVirtualObject(R) && !wellKnown) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsPlogiHandler: cannot accept logins on VirtualId: %d...\n",
                             (ULONG)R->discoveryId);
        return FC_ELS_REJECT;
    }
    // Bits 4 and 5 say what the parameter word holds: class flags of 0x30 give 3, meaning that it
    // carries an ID assigned to us. The ID is parked in c->did with a valid bit, so FcPlogiPt2Pt
    // can still tell "no ID given" from an ID even when the PLOGI was held in between.
    UCHAR pu = (UCHAR)((R->received.classFlags >> FC_RCV_PLOGI_PU_SHIFT) & 3);
    c->did = pu == FC_RCV_PLOGI_PU_ID
                 ? (R->received.parameter & FC_LOGIN_SEQUENCE_DID_MASK) | FC_RCV_PLOGI_ID_VALID
                 : 0;
    // Done ahead of every path that holds the request or answers it from a mailbox completion,
    // since the received entry may be gone by then.
    FcTakeReceivedExchange(R);
    // On the passive side our own ID is still to be taken from this PLOGI, so a match between the
    // sender's ID and nPortId proves nothing. The shortcut below would answer without registering
    // the peer.
    BOOLEAN passive = base->shared.pointToPoint && base->passiveSide;
    if (passive) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsPlogiHandler: Passive side skips Loopback login or WellKnown check...\n");
    } else if (wellKnown) {
        CrvDebugTraceAdapter(adapter, loopbackLogin
                                          ? "FcPortElsPlogiHandler: Loopback login...\n"
                                          : "FcPortElsPlogiHandler: WellKnown id login...\n");
        FcPortIssueRcvLogiReadSparm(base, port, c);
        return FC_ELS_ANSWERED_LATER;
    }
    BOOLEAN pt2pt = s->pointToPoint != 0;
    // Point-to-point logins are let through during a reset. Others are refused as busy by the
    // dispatcher.
    if (FcAdapterResetting(port) && !pt2pt) {
        CrvDebugTraceAdapter(
            adapter, "FcPortElsPlogiHandler: cannot accept logins during adapter reset...\n");
        return FC_ELS_REJECT;
    }
    FcNodeObject* node = FcNodeOf(R);
    BOOLEAN rscn = R->object != nullptr && R->object->rscnPending;
    // With an authentication extension the login is not deferred for a discovery in transition.
    // The context is marked instead and given its DiscoveryId; FcPortElsReceiveHandler clears the
    // mark for the next request that uses the context.
    if (base->authenticationExtension != nullptr) {
        if (node != nullptr) {
            node->SecurityBitRcv =
                (UCHAR)((R->payload[FC_PLOGI_SECURITY_BYTE] & FC_PLOGI_SECURITY) != 0);
        }
        c->flags |= FC_CONTEXT_FLAG_AUTH_LOGIN;
        c->discoveryId = R->discoveryId;
    } else if ((s->state != FC_DISCOVERY_LOCKED || rscn) && !pt2pt) {
        // ID 1 is also the one under which the FLOGI handler looks up its point-to-point peer.
        // Such a PLOGI, arriving before the discovery object exists, is kept on the base instead
        // of being refused or answered.
        if (R->object == nullptr && R->sId == 1) {
            CrvDebugTraceAdapter(
                adapter, "FcPortElsPlogiHandler: Insufficient context: reject request...\n");
            FcHoldPassivePlogi(R, &base->pointToPointPendingPlogi);
            return FC_ELS_ANSWERED_LATER;
        }
        CrvDebugTraceAdapter(
            adapter, "FcPortElsPlogiHandler: In transition state: %d: perform deferred accept...\n",
            (ULONG)s->state);
        // While discovery is unsettled, the PLOGI is answered without creating a node or starting
        // a registration for the sender here.
        FcPortIssueRcvLogiReadSparm(base, port, c);
        return FC_ELS_ANSWERED_LATER;
    }
    // Taken without a fabric login when the link is point-to-point or at least no loop. The
    // request needs an object that is not closed; until then it waits, on the base if there is no
    // object and on the object if that is still closed.
    if (!s->fabricLoggedIn && (pt2pt || !s->loop)) {
        // The peer is already registered, so its PLOGI is answered and no second registration is
        // started.
        if (node != nullptr && node->PortLogin && passive) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortElsPlogiHandler: Point-to-point PLOGI: passive side: already in PortLogin state...\n");
            FcPortIssueRcvLogiReadSparm(base, port, c);
            return FC_ELS_ANSWERED_LATER;
        }
        if (R->object == nullptr) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortElsPlogiHandler: Point-to-point PLOGI: passive side: insufficient context...\n");
            FcHoldPassivePlogi(R, &base->pointToPointPendingPlogi);
            return FC_ELS_ANSWERED_LATER;
        }
        // Any state but closed will do: FcPlogiPt2Pt sets the address and starts the registration
        // itself.
        if (s->state != FC_DISCOVERY_CLOSED) {
            return FcPlogiPt2Pt(R->object, c);
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsPlogiHandler: Point-to-point PLOGI: passive side: incomplete discovery state...\n");
        FcHoldPassivePlogi(R, &R->object->pointToPointPendingPlogi);
        return FC_ELS_ANSWERED_LATER;
    }
    // From here on the sender needs a node, and a node needs an owning object, which the base
    // cannot replace.
    if (R->object == nullptr) {
        return FC_ELS_REJECT;
    }
    // Tells a node made for this request from one that was known before. The state flags of a new
    // node say nothing about an earlier login, so the test below must skip it.
    BOOLEAN created = FALSE;
    if (node == nullptr) {
        node = FcPortCreateNodeObject(R->object, R->sId, R->payload + FC_PAYLOAD_NODE_NAME,
                                      R->payload + FC_PAYLOAD_PORT_NAME);
        if (node == nullptr) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortElsPlogiHandler: Unable to allocate node object...\n");
            return FC_ELS_REJECT;
        }
        // A node made for this PLOGI is not logged in until its login is registered.
        node->PortLogin = 0;
        created = TRUE;
    }
    // A known node that is logged in, being registered or waiting for its exchanges gets its
    // answer without another registration, which would compete with the one that exists.
    if (!created && (node->PortLogin || node->RegPending || node->XriPending)) {
        FcPortIssueRcvLogiReadSparm(base, port, c);
        return FC_ELS_ANSWERED_LATER;
    }
    // The normal path for a new login. If a login to this node is pending already, the code below
    // just answers the PLOGI and leaves the registration to that login.
    if (!node->PlogiPending) {
        CrvDebugTraceAdapter(adapter, "FcPortElsPlogiHandler: Issuing REG_LOGIN...\n");
        c->ioType = FC_IOTYPE_RCV_PLOGI;
        // The address skips the 4-byte command word, so that the mailbox command sees the sender's
        // service parameters. The I/O type is set before the call because the context travels with
        // the command.
        if (!FcPortBindToNport(base, R->object, c, R->sId, c->requestPhysical + 4)) {
            CrvDebugTraceAdapter(
                adapter, "FcPortElsPlogiHandler: Failed to initiate Nport binding operation...\n");
            FcPortReportEvent(s, FC_EVENT_RCV_PLOGI_BIND_FAILED, 0);
            return FC_ELS_REJECT;
        }
        // Set after the bind was accepted, so a failed bind leaves no mark behind. A repeated
        // PLOGI from this node now takes the branch above and is not bound twice.
        node->RegPending = 1;
        return FC_ELS_ANSWERED_LATER;
    }
    CrvDebugTraceAdapter(
        adapter, "FcPortElsPlogiHandler: auto-accept: login is already pending for: %X...\n",
        R->sId);
    FcPortIssueRcvLogiReadSparm(base, port, c);
    return FC_ELS_ANSWERED_LATER;
}

// The passive side of a point-to-point PLOGI: our N_Port ID from the peer, then the
// registration of the peer (REG_VFI first when the port asks for it on DHI-4).
static ULONG FcPlogiPt2Pt(FcDiscoveryObject* Discovery, IocbContext* Context) {
    // Reads what it needs from the context (receivedSId, did, requestPhysical) and not from an
    // FcElsRequest, because a held PLOGI comes here later through FcPortElsPlogiHandlerPt2Pt, when
    // the request record no longer exists.
    BaseDiscoveryObject* base = Discovery->base;
    PortObject* port = Discovery->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    ULONG sId = Context->receivedSId;
    ULONG ownId;
    if (Context->did & FC_RCV_PLOGI_ID_VALID) {
        ownId = Context->did & FC_LOGIN_SEQUENCE_DID_MASK;
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsPlogiHandlerPt2Pt: Point-to-point PLOGI: passive side: retrieving ID %d...\n",
            ownId);
    } else {
        // The peer gave us no ID, so the next one after its own is taken: a peer with ID 1 makes
        // us 2. The mask keeps the sum within the ID field.
        ownId = (sId + 1) & FC_LOGIN_SEQUENCE_DID_MASK;
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsPlogiHandlerPt2Pt: Point-to-point PLOGI: passive side: assigning ID of %d...\n",
            ownId);
    }
    FcNodeObject* node = FcPortFindNode(Discovery, sId);
    // The active side has to know its peer already; a PLOGI from an unknown sender is refused
    // there. On the passive side an unknown sender is the normal first contact and goes on.
    if (node == nullptr && base->activeSide) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsPlogiHandlerPt2Pt: Point-to-point PLOGI: (Active %d) unable to correlate DID...\n",
            (ULONG)base->activeSide);
        return FC_ELS_REJECT;
    }
    // For an existing or running login, and for any known peer on the active side, our address
    // must not change. The PLOGI is answered through a separate mailbox type, and neither the ID
    // nor the reference count is touched.
    if (node != nullptr &&
        (node->PortLogin || node->PlogiPending || node->RegPending || base->activeSide)) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsPlogiHandlerPt2Pt: Point-to-point PLOGI: already logged in to: %d (Node %X %d %d %d)...\n",
            sId, (ULONG)(ULONG_PTR)node, (ULONG)node->PortLogin, (ULONG)node->PlogiPending,
            (ULONG)node->RegPending);
        if (!FcPortIssueReceivedLoginReadSparm(base, Context, FC_MBX_PT2PT_RELOGIN_READ_SPARM)) {
            return FC_ELS_REJECT;
        }
        return FC_ELS_ANSWERED_LATER;
    }
    // The address has to be in place before the mailbox commands below, since they register it or
    // rely on it.
    FcSetOwnId(base, &Discovery->shared, ownId);
    // While this count is not zero, FcRscnHandle treats the object as busy and holds an RSCN back.
    Discovery->DiscoveryRefCount++;
    CrvDebugTraceAdapter(adapter, "FcPortElsPlogiHandlerPt2Pt: Discovery ref count: %d...\n",
                         (ULONG)Discovery->DiscoveryRefCount);
    // The completions find their object through the context: FcPortHandlePassivePlogi reads it
    // back from here after REG_VFI.
    Context->discovery = Discovery;
    Context->discoveryId = Discovery->discoveryId;
    Context->ioType = FC_IOTYPE_RCV_PLOGI_PT2PT;
    if (FcIsDhi4(port)) {
        // With this mark set, REG_VFI has to come first and the binding to the peer follows from
        // its completion, FcPortHandlePassivePlogi. Without it the binding starts at once.
        if (Dhi4AbGetPassivePlogi(port)) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortElsPlogiHandlerPt2Pt: rcvd Plogi for PassivePlogi ...\n");
            if (!FcPortBindIssueRegVFI(base, Context, Context->requestPhysical + 4,
                                       FcPortHandlePassivePlogi)) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortElsPlogiHandlerPt2Pt: Failed to initiate PassivePlogi RegVFI ...\n");
                return FC_ELS_REJECT;
            }
            // Cleared once REG_VFI has been issued. If issuing fails, the mark stays, and the next
            // PLOGI tries REG_VFI again.
            Dhi4AbSetPassivePlogi(port, 0);
            return FC_ELS_ANSWERED_LATER;
        }
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsPlogiHandlerPt2Pt: Initiating Nport binding operation...\n");
        if (!FcPortBindToNport(base, Discovery, Context, sId, Context->requestPhysical + 4)) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortElsPlogiHandlerPt2Pt: Failed to initiate Nport binding operation...\n");
            FcPortReportEvent(&Discovery->shared, FC_EVENT_RCV_PLOGI_BIND_FAILED, 0);
            return FC_ELS_REJECT;
        }
    } else {
        // On DHI-2/3 the link is configured with the new address first and the peer is registered
        // after that.
        FcPortIssueNPortConfigLink(Discovery);
        CrvDebugTraceAdapter(adapter, "FcPortElsPlogiHandlerPt2Pt: Issuing REG_LOGIN...\n");
        if (!FcPortBindIssueRegLogin(base, Context, sId, Discovery->discoveryId,
                                     Context->requestPhysical + 4, FcPortHandleRegLoginPort)) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortElsPlogiHandlerPt2Pt: Unable to allocate context...\n");
            FcPortReportEvent(&Discovery->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
            return FC_ELS_REJECT;
        }
    }
    // The node may be missing here, when an unknown peer logs in to the passive side. For a known
    // one, ProcessLogin is cleared because the new port login needs a new PRLI.
    if (node != nullptr) {
        node->RegPending = 1;
        node->ProcessLogin = 0;
    }
    return FC_ELS_ANSWERED_LATER;
}

// Entry for a PLOGI that was held. There is no dispatcher behind it to send the LS_RJT, so a
// refusal is answered here, with a null received image because the exchange was moved into the
// context's own image when the PLOGI arrived.
void FcPortElsPlogiHandlerPt2Pt(FcDiscoveryObject* Discovery, IocbContext* Received) {
    if (FcPlogiPt2Pt(Discovery, Received) == FC_ELS_REJECT) {
        FcPortRejectElsCommand(Received, nullptr, FC_RJT_LOGICAL_BUSY, FC_RJT_EXP_NONE);
    }
}

// Second half of the passive PLOGI on DHI-4, entered when REG_VFI completes. The received PLOGI is
// the owner of the mailbox context. A failure must be answered from here, since the dispatcher
// returned long ago.
void FcPortHandlePassivePlogi(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    IocbContext* c = (IocbContext*)DhiCommonGetMbxContext(Request)->owner;
    // With no owner there is no request left to answer.
    if (c == nullptr) {
        return;
    }
    if (Status != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortPassivePlogi: Bad mbStatus...\n");
        FcPortRejectElsCommand(c, nullptr, FC_RJT_LOGICAL_BUSY, FC_RJT_EXP_NONE);
        return;
    }
    FcDiscoveryObject* d = (FcDiscoveryObject*)c->discovery;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortHandlePassivePlogi: Initiating Nport binding operation (DiscObj %X VFI %X VPI %X)...\n",
        (ULONG)(ULONG_PTR)d, (ULONG)base->vfi, (ULONG)d->vpi);
    c->ioType = FC_IOTYPE_RCV_PLOGI_PT2PT;
    // The PLOGI arrived before the N_Port had an address, on VPI 0; its ACC leaves from the
    // object's VPI, which REG_VFI has just bound to the address the PLOGI gave us.
    c->contextTag = (USHORT)d->vpi;
    // The same binding that FcPlogiPt2Pt starts directly when no REG_VFI is needed, with the
    // sender's service parameters again taken from payload byte 4.
    if (!FcPortBindToNport(base, d, c, c->receivedSId, c->requestPhysical + 4)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortPassivePlogi: Failed to initiate Nport binding operation...\n");
        FcPortReportEvent(&d->shared, FC_EVENT_RCV_PLOGI_BIND_FAILED, 0);
        FcPortRejectElsCommand(c, nullptr, FC_RJT_LOGICAL_BUSY, FC_RJT_EXP_NONE);
    }
}

// ---- FLOGI (N_Port-to-N_Port) ----

static ULONG FcPortElsFlogiHandler(FcElsRequest* R) {
    BaseDiscoveryObject* base = R->base;
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    CrvDebugTraceAdapter(adapter, "FcPortElsFlogiHandler: Processing ELS_FLOGI from DID: %X...\n",
                         R->sId);
    // A FLOGI from a peer makes sense just on a link without fabric or loop. A bound base, a loop
    // or a fabric login rules that out, and the dispatcher answers "unable".
    if (base->bound || base->shared.loop || base->shared.fabricLoggedIn) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsFlogiHandler: Illegal state for Nport-to-Nport FLOGI...\n");
        return FC_ELS_REJECT;
    }
    CrvDebugTraceAdapter(adapter, "FcPortElsFlogiHandler: Received Nport-to-Nport FLOGI...\n");
    // Set before the resets and the answer. From now on FcFlogiServedNow takes a further FLOGI
    // without comparing names while the link is up, and the PLOGI handler follows its
    // point-to-point rules.
    base->shared.pointToPoint = 1;
    FcDiscoveryObject* first = FcPortFirstDiscovery(base);
    // Logins that still exist when the peer sends a new FLOGI belong to its earlier session, so
    // both sides reset discovery before answering. The base marker is excluded because it stands
    // for no real discovery object.
    BOOLEAN logins = first != nullptr && !first->shared.baseMarker && first->LoginRefCount != 0;
    if (logins && base->activeSide) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsFlogiHandler: Initiating reciprocal discovery reset on active side...\n");
        FcPortResetDiscoveryMulti(base, 0);
    } else if (logins) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsFlogiHandler: Initiating reciprocal discovery reset on passive side...\n");
        FcPortResetDiscoveryMulti(base, 0);
        // The passive side looks for its peer under ID 1. A PRLI still outstanding to it belongs
        // to the session just reset and is marked as cancelled.
        FcNodeObject* peer = FcPortFindNode(first, 1);
        if (peer != nullptr && peer->PrliPending) {
            peer->PrliCanceled = 1;
        }
    }
    FcPortIssueRcvLogiReadSparm(base, base->shared.port, R->context);
    return FC_ELS_ANSWERED_LATER;
}

// ---- LOGO ----

static void FcPortElsFabricLogoHandler(FcElsRequest* R) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    CrvDebugTraceAdapter(adapter, "FcPortElsFabricLogoHandler: Fabric LOGO DiscoveryId: %d...\n",
                         (ULONG)R->discoveryId);
    // A virtual port does not act on a fabric LOGO here. The caller still accepts it, since
    // FcPortElsLogoHandler returns TRUE in any case for this sender.
    if (FcIsVirtualObject(R)) {
        return;
    }
    FcPortReportEvent(R->shared, FC_EVENT_FABRIC_LOGO, 0);
    BaseDiscoveryObject* base = R->object != nullptr ? R->object->base : R->base;
    if (base != nullptr) {
        CrvDebugTraceAdapter(
            adapter, "FcPortElsFabricLogoHandler: Issuing discovery reset on base object...\n");
        // Marked before the reset is called, so that the reset can tell that the fabric login
        // itself is lost.
        base->FabricLoginReset = 1;
        base->shared.ops.reset(base, 0);
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortElsFabricLogoHandler: Issuing discovery reset...\n");
    R->shared->ops.reset(R->object, 0);
}

// TRUE makes the dispatcher send an ACC, FALSE an LS_RJT. A LOGO that changes nothing is accepted
// as well. When the login has to go, it is closed in the node now, and the node and mailbox type
// are left in the context, from which FcPortElsLogoUnregLogin later releases the registration.
static BOOLEAN FcPortElsLogoHandler(FcElsRequest* R) {
    IocbContext* c = R->context;
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    if (R->sId == FC_DID_FABRIC) {
        FcPortElsFabricLogoHandler(R);
        return TRUE;
    }
    FcNodeObject* node = FcNodeOf(R);
    // An unknown sender has no login here to end, so its LOGO is simply accepted.
    if (node == nullptr) {
        return TRUE;
    }
    FcDiscoveryObject* d = R->object;
    // A LOGO that names another port comes from a previous owner of the address: the node
    // that holds it now stays logged in.
    if (R->length < FC_LOGO_PORT_NAME + FC_WWN_SIZE ||
        CrvSanityMemCompare(R->payload + FC_LOGO_PORT_NAME, node->wwpn, FC_WWN_SIZE) != 0) {
        CrvDebugTraceAdapter(
            adapter, "FcPortElsLogoHandler: LOGO names another port: DID: %X: node kept...\n",
            R->sId);
        return TRUE;
    }
    FcFireElsEvent(R, FC_WMI_ELS_LOGO, node->wwpn, R->payload + FC_LOGO_PORT_NAME);
    FcCallNodeEvent(R, node, FC_NODE_EVENT_LOGGED_OUT);
    if (!node->PortLogin) {
        return TRUE;
    }
    // The port login exists but the PRLI is still outstanding. The LOGO is noted in the node and
    // accepted; the login flags are left alone.
    if (!node->ProcessLogin && node->PrliPending) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsLogoHandler: LOGO in partial login state: DID: %X: reset requested...\n",
            node->did);
        CrvStorEventLog(adapter, FC_LOG_LOGO_PARTIAL, node->did, 0, 0, 0);
        node->LogoDuringPrli = 1;
        return TRUE;
    }
    // Discovery counts as settled when it is locked and no RSCN is pending under a fabric login.
    // For example, a locked object with rscnPending set is in transition on a fabric, but not
    // without a fabric login.
    BOOLEAN transition =
        d->shared.state != FC_DISCOVERY_LOCKED || (d->rscnPending && d->shared.fabricLoggedIn);
    // A node under validation is left out because it has its own handling below, with its own
    // mailbox type.
    if (transition && !node->Adisc) {
        node->LogoDuringPrli = 1;
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsLogoHandler: LOGO in transition state: %d: DID: %X: reset requested...\n",
            (ULONG)d->shared.state, node->did);
        CrvStorEventLog(adapter, FC_LOG_LOGO_TRANSITION, node->did, d->shared.state, 0, 0);
        FcNodeDown(d, node);
        return TRUE;
    }
    // The one path that refuses a LOGO. It comes before any change to the node, so the sender can
    // repeat the LOGO after the reset and find the login as it was.
    if (FcAdapterResetting(d->shared.port)) {
        CrvDebugTraceAdapter(
            adapter, "FcPortElsLogoHandler: cannot accept logouts during adapter reset...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "FcPortElsLogoHandler: Processing ELS_LOGO, remote ID: %X...\n",
                         R->sId);
    CrvStorEventLog(adapter, FC_LOG_LOGO_PROCESSED, R->sId, 0, 0, 0);
    // The login ends in our records before the ACC leaves. A PRLI or PDISC that comes in before
    // the registration is released is then refused, as its handler tests PortLogin.
    node->PortLogin = 0;
    node->ProcessLogin = 0;
    node->openXri = FC_XRI_NONE;
    c->node = node;
    c->did = node->did;
    // The type chosen here tells the later unbind what should follow. A node under validation gets
    // the relogin type, a well-known address other than our own gets the plain logout type and
    // loses its login reference, and any other node gets the type for a new PLOGI.
    if (node->Adisc) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsLogoHandler: ELS_LOGO received during node validation...\n");
        CrvStorEventLog(adapter, FC_LOG_LOGO_VALIDATION, node->did, 0, 0, 0);
        node->LogoDuringAdisc = 1;
        c->ioType = FC_MBX_UNREG_ONE_RELOGI;
    } else if (FcIsWellKnown(R->sId) && R->sId != d->shared.nPortId) {
        c->ioType = FC_MBX_UNREG_LOGO;
        node->HasLoginRef = 0;
    } else {
        c->ioType = FC_MBX_UNREG_ONE_PLOGI;
    }
    // The object keeps the RPIs of the name and management servers apart from their nodes. They
    // have to be forgotten with the login, or they would still name a registration that is going
    // away.
    if (node == d->nameServerNode) {
        CrvDebugTraceAdapter(adapter, "FcPortElsLogoHandler: Name server node logged out...\n");
        d->nameServerRpi = FC_RPI_NONE;
    } else if (node == d->managementServerNode) {
        CrvDebugTraceAdapter(adapter, "FcPortElsLogoHandler: Mgmt server node logged out...\n");
        d->managementServerRpi = FC_RPI_NONE;
    }
    FcNodeDown(d, node);
    return TRUE;
}

// Second half of a LOGO: it takes node, type and ID from the context that FcPortElsLogoHandler
// filled in, so that handler must have reached its end for this context.
void FcPortElsLogoUnregLogin(IocbContext* Context) {
    FcNodeObject* node = (FcNodeObject*)Context->node;
    FcDiscoveryObject* d = node->owner;
    CrvDeviceExtension* adapter = d->shared.port->upperContext;
    ULONG type = Context->ioType;
    CrvDebugTraceAdapter(adapter,
                         "FcPortElsLogoUnregLogin: UNREG_LOGIN to Did: %X: MbType: %d...\n",
                         Context->did, type);
    CrvDebugTraceAdapter(
        adapter,
        node->LogoDuringAdisc
            ? "FcPortElsLogoUnregLogin: Adisc-LOGO: Unconditionally unbinding from nport...\n"
            : "FcPortElsLogoUnregLogin: Non-specific-LOGO: Unconditionally unbinding from nport...\n");
    // The reference is dropped before the unbind, so the context does not lead back to this node
    // afterwards.
    Context->node = nullptr;
    if (!FcPortUnBindFromNport(node, FC_UNBIND_KEEP_RPI, type, d, FALSE)) {
        CrvDebugTraceAdapter(
            adapter, "FcPortElsLogoUnregLogin: Unable to initiate Nport unbind operation...\n");
        FcPortReportEvent(&d->shared, FC_EVENT_UNBIND_NOT_ISSUED, 0);
        return;
    }
    CrvStorEventLog(adapter, FC_LOG_LOGO_UNBIND, Context->did, type, 0, 0);
    // The RPI is kept with the node for a limited number of ticks, counted by the object's own
    // tick counter. After a failed unbind the code has already returned and nothing is reserved.
    node->RpiReserved = 1;
    node->RpiReleaseTick = d->tickCount + FC_RPI_RELEASE_TICKS;
}

// ---- PRLI, PRLO ----

static ULONG FcPortElsPrliHandler(FcElsRequest* R) {
    // Returns 20, the length of the ACC, or 0 for a refusal. Some refusals come after the response
    // area has been filled; that does no harm, because the dispatcher then sends an LS_RJT
    // instead.
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    PUCHAR p = R->payload;
    CrvDebugTraceAdapter(adapter, "FcPortElsPrliHandler: Received ELS_PRLI: DiscoveryId: %d...\n",
                         (ULONG)R->discoveryId);
    const UCHAR unusable = 0x0D;  // byte 19 bits 0, 2 and 3
    // The length test comes first because byte 19 is the last of the 20 bytes needed; a shorter
    // payload must not reach the flag tests.
    if (R->length < FC_ACC_PRLI_LENGTH || (p[6] & FC_PRLI_ESTABLISH_IMAGE_PAIR) == 0 ||
        (p[19] & unusable) != 0) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsPrliHandler: Received PRLI from untyped source...\n");
        FcPortReportEvent(R->shared, FC_EVENT_PRLI_UNTYPED, 0);
        return FC_ELS_REJECT;
    }
    CrvDebugTraceAdapter(adapter, "FcPortElsPrliHandler: Processing request from: %X...\n", R->sId);
    // Byte 19 holds the sender's roles, and both may be set. A value of 0x12 passes the test above
    // (0x12 & 0x0D is 0) and marks the sender as a target.
    BOOLEAN target = (p[19] & 0x10) != 0;
    BOOLEAN initiator = (p[19] & FC_PRLI_INITIATOR_FUNCTION) != 0;
    if (target) {
        CrvDebugTraceAdapter(adapter, "FcPortElsPrliHandler: Received PRLI from FCP TARGET...\n");
    }
    if (initiator) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsPrliHandler: Received PRLI from FCP INITIATOR...\n");
        // Virtual ports do not serve other initiators. A sender at a well-known address is let
        // through even if it sets that role.
        if (FcIsVirtualObject(R) && !FcIsWellKnown(R->sId)) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortElsPrliHandler: Rejecting PRLI from virtual fabric INITIATOR: DiscoveryId: %d...\n",
                (ULONG)R->discoveryId);
            return FC_ELS_REJECT;
        }
    }
    PUCHAR a = R->context->responseArea;
    CrvSanityZeroMemory(a, FC_ELS_RESPONSE_SIZE);
    a[0] = FC_ACC_WORD;
    a[1] = FC_PRLI_FCP_PAGE_LENGTH;
    FcWriteBe16(a, 2, FC_PRLI_FCP_PAYLOAD_LENGTH);
    a[4] = FC_PRLI_TYPE_FCP;
    a[6] = 0x21;  // image pair established, request executed
    a[19] = FC_PRLI_READ_XFER_RDY_DISABLED;
    FcNodeObject* node = FcNodeOf(R);
    if (node != nullptr) {
        // A PRLI is good just on top of a finished port login. While authentication is pending or
        // the login is gone, the sender is refused.
        if (node->AuthPending || !node->PortLogin) {
            return FC_ELS_REJECT;
        }
        // Roles are added to those already known and not replaced, so a node that has appeared as
        // both target and initiator keeps both bits.
        node->TypeMask |=
            (UCHAR)((target ? FC_TYPE_FCP_TARGET : 0) | (initiator ? FC_TYPE_FCP_INITIATOR : 0));
        node->ProcessLogin = 1;
        if (target) {
            // Just a target that already has a mapping is reported as up. The indication without a
            // node that follows is made for each target, mapped or not.
            if (node->mapped) {
                FcPortIndicateStateChange(R->object, node, FC_STATE_NODE_UP, 0, FC_STATE_MASK_ALL);
                FcPortIndicateStateChange(R->object, node, FC_STATE_COMPANION,
                                          FC_MANAGEMENT_NODE_AVAILABLE, FC_STATE_MASK_ALL);
            }
            // OPEN for the object.
            FcPortIndicateStateChange(R->object, nullptr, FC_STATE_PASS_SETTLED, 0,
                                      FC_STATE_MASK_ALL);
        }
        // Nodes marked for FCP-2 recovery also get the confirmed completion and retry bits in the
        // answer.
        if (node->Fcp2Recovery) {
            a[19] |= FC_PRLI_CONFIRMED_COMPLETION;
            a[18] |= FC_PRLI_RETRY | FC_PRLI_TASK_RETRY_ID;
        }
    } else if (R->base->authenticationExtension != nullptr) {
        // An unknown sender may get an ACC when authentication is not in use. With the extension
        // present there is no node to check, so it is refused.
        return FC_ELS_REJECT;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortElsPrliHandler: Responding to DID: %X: ActivateTargetMode: %d...\n",
                         R->sId, (ULONG)R->shared->activateTargetMode);
    // Bits 4 to 6 are cleared and built again: the initiator role is always set, the target role
    // 0x10 just when target mode is active. Flags set above in the other bits stay as they are.
    a[19] = (UCHAR)((a[19] & ~0x70) | (R->shared->activateTargetMode ? 0x10 : 0) |
                    FC_PRLI_INITIATOR_FUNCTION);
    return FC_ACC_PRLI_LENGTH;
}

// Ends the process login by dropping the whole registration and asking for a new login. Unlike
// LOGO, the unbind is started here, before the answer is sent. A sender that is unknown or not
// logged in gets the same ACC, without any change to a node.
static BOOLEAN FcPortElsPrloHandler(FcElsRequest* R) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    CrvDebugTraceAdapter(adapter, "FcPortElsPrloHandler: Processing ELS_PRLO...\n");
    FcNodeObject* node = FcNodeOf(R);
    if (node != nullptr) {
        FcFireElsEvent(R, FC_WMI_ELS_PRLO, node->wwpn, nullptr);
        if (node->PortLogin) {
            FcDiscoveryObject* d = R->object;
            CrvDebugTraceAdapter(adapter, "FcPortElsPrloHandler: Processing ELS_PRLO: Did: %X...\n",
                                 node->did);
            FcCallNodeEvent(R, node, FC_NODE_EVENT_LOGGED_OUT);
            // While Adisc is set, a LOGO from this node is handled as one that came during
            // validation and not as one in transition.
            node->Adisc = 1;
            FcNodeDown(d, node);
            CrvDebugTraceAdapter(
                adapter,
                "FcPortElsPrloHandler: Issuing UNREG_LOGIN with request to re-login: Rpi: %X...\n",
                (ULONG)node->rpi);
            if (!FcPortUnBindFromNport(node, FC_UNBIND_KEEP_RPI, FC_MBX_UNREG_ONE_PLOGI, d, TRUE)) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortElsPrloHandler: Unable to initiate nport unbinding operation...\n");
                FcPortReportEvent(&d->shared, FC_EVENT_UNBIND_NOT_ISSUED, 0);
                // The dispatcher turns this into an LS_RJT. The node has already been reported
                // down at this point.
                return FALSE;
            }
            // The same time-limited reservation of the RPI as after a LOGO, made after the unbind
            // was issued.
            node->RpiReserved = 1;
            node->RpiReleaseTick = d->tickCount + FC_RPI_RELEASE_TICKS;
        }
    }
    PUCHAR a = R->context->responseArea;
    CrvSanityZeroMemory(a, FC_ELS_RESPONSE_SIZE);
    a[0] = FC_ACC_WORD;
    a[1] = FC_PRLI_FCP_PAGE_LENGTH;
    FcWriteBe16(a, 2, FC_PRLI_FCP_PAYLOAD_LENGTH);
    a[4] = FC_PRLI_TYPE_FCP;
    a[6] = 0x01;  // request executed
    return TRUE;
}

// ---- PDISC, ADISC ----

static ULONG FcPortElsPdiscHandler(FcElsRequest* R) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    CrvDebugTraceAdapter(adapter, "FcPortElsPdiscHandler: Received ELS_PDISC...\n");
    FcNodeObject* node = FcNodeOf(R);
    if (node == nullptr || node->AuthPending) {
        return FC_ELS_REJECT;
    }
    // Comes before the login test, so an exchange left open for the node is closed even when the
    // PDISC itself is then refused.
    if (node->openXri != FC_XRI_NONE) {
        FcPortIssueCloseXri(R->object, FC_CLOSE_XRI_PDISC, node->openXri);
        node->openXri = FC_XRI_NONE;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortElsPdiscHandler: Processing request from: %X: Login: %X...\n",
                         R->sId, (ULONG)node->PortLogin);
    if (!node->PortLogin) {
        return FC_ELS_REJECT;
    }
    // The port name of the request against the node's port name (its filing name may be the
    // node name, in bind mode 1).
    BOOLEAN match =
        R->length >= FC_PAYLOAD_PORT_NAME + FC_WWN_SIZE &&
        CrvSanityMemCompare(R->payload + FC_PAYLOAD_PORT_NAME, node->wwpn, FC_WWN_SIZE) == 0;
    CrvDebugTraceAdapter(adapter,
                         "FcPortElsPdiscHandler: Processing request from: %X: WWNMatch: %X...\n",
                         R->sId, (ULONG)match);
    // The answer is our own login service parameters, 116 bytes from the template. They are copied
    // before the match is used; on a mismatch the refusal leaves them unused.
    CrvSanityMemCopy(R->context->responseArea,
                     R->base->shared.baseObject->f.loginTemplate.virtualAddress,
                     (LONG)FC_ACC_PDISC_LENGTH);
    return match ? FC_ACC_PDISC_LENGTH : FC_ELS_REJECT;
}

// A return of 28 means that the answer is ready. With 0 the dispatcher discards the request
// without sending an LS_RJT, so the sender sees no reply to an ADISC from an unknown or changed
// node.
static ULONG FcPortElsAdiscHandler(FcElsRequest* R) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    CrvDebugTraceAdapter(adapter, "FcPortElsAdiscHandler: Processing ELS_ADISC: DID: %X...\n",
                         R->sId);
    FcFireElsEvent(R, FC_WMI_ELS_ADISC, R->payload + FC_ADISC_PORT_NAME,
                   R->payload + FC_ADISC_NODE_NAME);
    FcNodeObject* node = FcNodeOf(R);
    if (node != nullptr && !node->AuthPending && node->PortLogin) {
        FcDiscoveryObject* d = R->object;
        // With target mode active a logged-in node is not confirmed by ADISC. It is reset with a
        // LOGO instead.
        if (R->shared->activateTargetMode) {
            CrvDebugTraceAdapter(
                adapter, "FcPortElsAdiscHandler: Issuing LOGO reset to DID: %X...\n", R->sId);
            FcPortResetNode(node, FC_NODE_RESET_LOGO);
            return FC_ELS_REJECT;
        }
        // Both names end at byte 24 (16 + 8), so this length covers them. The sender's port ID,
        // which follows, is not needed for the comparison.
        BOOLEAN same =
            R->length >= FC_ADISC_PORT_ID &&
            CrvSanityMemCompare(R->payload + FC_ADISC_PORT_NAME, node->wwpn, FC_WWN_SIZE) == 0 &&
            CrvSanityMemCompare(R->payload + FC_ADISC_NODE_NAME, node->wwnn, FC_WWN_SIZE) == 0;
        if (same) {
            PUCHAR a = R->context->responseArea;
            // Clearing first leaves bytes 4-7 zero. Our port name, node name and port ID then fill
            // bytes 8 to 27, which makes the 28 bytes returned.
            CrvSanityZeroMemory(a, FC_ACC_ADISC_LENGTH);
            CrvSanityMemCopy(a + FC_ADISC_PORT_NAME, R->shared->wwpn, (LONG)FC_WWN_SIZE);
            CrvSanityMemCopy(a + FC_ADISC_NODE_NAME, R->shared->wwnn, (LONG)FC_WWN_SIZE);
            FcWriteBe32(a, FC_ADISC_PORT_ID, R->shared->nPortId & FC_LOGIN_SEQUENCE_DID_MASK);
            CrvDebugTraceAdapter(adapter, "FcPortElsAdiscHandler: command ACCEPT...\n");
            return FC_ACC_ADISC_LENGTH;
        }
        // Other names behind a known address mean that the node there has changed, so its login is
        // dropped. While discovery is still running or an RSCN is pending that is left out, and
        // the request just goes unanswered.
        if (d->shared.state == FC_DISCOVERY_LOCKED && !d->rscnPending) {
            CrvDebugTraceAdapter(adapter, "FcPortElsAdiscHandler: Names mismatched...\n");
            FcPortUnLogin(node, FC_UNBIND_REASON_LOGOUT);
        } else {
            CrvDebugTraceAdapter(
                adapter, "FcPortElsAdiscHandler: Discovery in transition: UNLogin suppressed...\n");
        }
    }
    CrvDebugTraceAdapter(adapter, "FcPortElsAdiscHandler: command REJECT...\n");
    return FC_ELS_REJECT;
}

// ---- ECHO, RTV, RLS, RPS, RPL, RNID, RNFT ----

// DHI-4: the received data goes back as it came, from the buffer it landed in.
static BOOLEAN FcPortElsEchoHandler(FcElsRequest* R) {
    // Builds the response IOCB itself instead of using the common accept routine, because the data
    // to send lies in the receive buffer. The dispatcher calls it for contexts with a large ELS
    // buffer.
    IocbContext* c = R->context;
    PortObject* port = c->port;
    PUCHAR data = R->payload;
    ULONG64 physical = c->requestPhysical;
    Dhi4LargeElsBuffer* large = (Dhi4LargeElsBuffer*)c->largeElsBuffer;
    // The payload may lie in the separate large buffer, which has a physical address of its own.
    // The adapter must be given the address that belongs to the buffer the data is really in.
    if (large != nullptr && data == (PUCHAR)large->virtualAddress) {
        physical = ((ULONG64)large->physicalHigh << 32) | large->physicalLow;
    }
    // The first byte is the one changed, from the ECHO code to LS_ACC. All other bytes go back as
    // received.
    data[0] = FC_ACC_WORD;
    DhiIocb* iocb = c->iocb;
    CrvSanityZeroMemory(iocb, sizeof(*iocb));
    // One list entry describes the data, and the IOCB's own descriptor points at that list, so the
    // count in bdesInUse and the count in the IOCB must both be 1.
    DhiBdeSet(&c->bdeList[0], R->length, DHI_BDE_OUTBOUND, physical);
    DhiBdeSet(&iocb->bde, sizeof(DhiBde), DHI_BDE_LIST, c->bdeListPhysical);
    c->bdesInUse = 1;
    iocb->ownerStatus =
        DHI_IOCB_OWNER | DHI_IOCB_LAST_ENTRY | (UCHAR)(1 << DHI_IOCB_BDE_COUNT_SHIFT);
    iocb->ulpCommand = DHI_CMD_ELS_RESPONSE;
    // Taken from the copy of the received image, since the context's own image has just been
    // cleared. Exchange and class must be those of the request, or the sender cannot match the
    // answer.
    iocb->ulpContext = R->received.ulpContext;
    iocb->classFlags = (UCHAR)(R->received.classFlags & DHI_IOCB_CLASS_MASK);
    c->response = nullptr;
    FcPortAllocateTempRPI(port, c);
    c->IocbType = DHI4_IOCB_TYPE_ELS_RESPONSE;
    c->completionRoutine = FcPortElsResponseComplete;
    CrvDebugTraceAdapter(
        port->upperContext,
        "FcPortElsEchoHandler: Have set up response: IocbContext %X ulpContext: %X...\n",
        (ULONG)(ULONG_PTR)c, (ULONG)iocb->ulpContext);
    // The context belongs to the ring from here on. Its IOCB, completion routine and buffer list
    // must be complete before this call.
    c->ring->ops.StartIocbCommand(c->ring, c);
    return TRUE;
}

// The two timeouts go into bytes 4-7 and 8-11; the last word of the 16 bytes stays zero.
static void FcPortElsRtvHandler(FcElsRequest* R) {
    PortObject* port = R->base->shared.port;
    PUCHAR a = R->context->responseArea;
    CrvSanityZeroMemory(a, FC_ACC_RTV_LENGTH);
    FcWriteBe32(a, 4, port->raTov);
    FcWriteBe32(a, 8, port->edTov);
}

// Starts the link statistics command shared by RLS and RPS. The received request is recorded as
// the owner of the mailbox context, and the type decides how the completion answers it. Callers
// compare the result with null and use it for nothing else.
static MbxContext* FcIssueReadLnkStat(FcElsRequest* R, ULONG Type) {
    PortObject* port = R->base->shared.port;
    MbxContext* m = FcPortTakeMbxContext(port, R->shared, Type, R->context);
    if (m == nullptr) {
        return nullptr;
    }
    m->request.image.header.command = FC_MBX_CMD_READ_LNK_STAT;
    USHORT result = FcPortIssueMbxCommand(&m->request, R->base->shared.baseObject);
    // Busy and timeout are the results treated as "not issued": no completion will use the
    // context, so it is freed here and the caller refuses the request.
    if (result == MBX_BUSY || result == MBX_TIMEOUT) {
        DhiCommonFreeMbxContext(port, m);
        return nullptr;
    }
    return m;
}

static BOOLEAN FcPortElsRlsHandler(FcElsRequest* R) {
    if (FcIssueReadLnkStat(R, FC_MBX_ELS_RLS) == nullptr) {
        CrvDebugTraceAdapter(FcAdapterOf(R),
                             "FcPortElsRlsHandler: Unable to allocate MbxContext...\n");
        return FALSE;
    }
    return TRUE;
}

// Answers the RLS request that owns the mailbox context. The received image passed on is null, as
// the receive path has long returned.
void FcPortElsRlsMbxCompletion(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    CrvDebugTraceAdapter(Base->f.port->upperContext,
                         "FcPortElsRlsMbxCompletion: Enter with mbStatus = %X...\n", (ULONG)Status);
    IocbContext* c = (IocbContext*)DhiCommonGetMbxContext(Request)->owner;
    if (c == nullptr) {
        return;
    }
    if (Status != 0) {
        FcPortRejectElsCommand(c, nullptr, FC_RJT_UNABLE, FC_RJT_EXP_NONE);
        return;
    }
    PUCHAR a = c->responseArea;
    CrvSanityZeroMemory(a, FC_ACC_RLS_LENGTH);
    // Copies six counters from mailbox words 2-7 to answer bytes 4-27: i = 0 moves word 2 to byte
    // 4, i = 5 moves word 7 to byte 24, which ends at the 28 bytes announced below.
    for (ULONG i = 0; i < 6; i++) {
        FcWriteBe32(a, 4 + 4 * i, Request->image.words[2 + i]);
    }
    FcPortAcceptElsCommand(c, nullptr, FALSE, FALSE, FC_ACC_RLS_LENGTH);
}

static ULONG FcPortElsRpsHandler(FcElsRequest* R) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    PUCHAR p = R->payload;
    CrvDebugTraceAdapter(adapter, "FcPortElsRnftHandler: Processing ELS_RPS...\n");
    static const UCHAR zero[FC_WWN_SIZE] = {};
    // The request may name a port by number (selector 1, and only port 0 exists here) or by port
    // name (selector 2, which must be ours). Selector and 8-byte value end at byte 12, hence the
    // length test.
    BOOLEAN thisPort =
        R->length >= 12 &&
        ((p[3] == 1 && CrvSanityMemCompare(p + 4, zero, 8) == 0) ||
         (p[3] == 2 && CrvSanityMemCompare(p + 4, R->shared->wwpn, FC_WWN_SIZE) == 0));
    if (!thisPort) {
        return FC_ELS_REJECT;
    }
    PUCHAR a = R->context->responseArea;
    CrvSanityZeroMemory(a, FC_ACC_RPS_LENGTH);
    a[0] = FC_ACC_WORD;
    // Status byte: 0x10 for a loop or 0x20 for any other topology, plus 4 when the link is down
    // and 8 when logged in to the fabric. A switched link that is up and logged in gives 0x28, a
    // loop that is down without login 0x14.
    UCHAR status = R->shared->loop ? 0x10 : 0x20;
    if (!R->shared->linkUp) {
        status += 4;
    }
    if (R->shared->fabricLoggedIn) {
        status |= 8;
    }
    a[7] = status;
    // The answer waits for the link statistics, so the exchange has to be saved first. If the
    // command cannot be issued, the dispatcher still refuses from R->received, which this does not
    // change.
    FcTakeReceivedExchange(R);
    CrvDebugTraceAdapter(adapter, "FcPortElsRspHandler: Issuing MBX_READ_LNK_STAT...\n");
    if (FcIssueReadLnkStat(R, FC_MBX_RPS_READ_LNK_STAT) == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortElsRpsHandler: Unable to allocate context...\n");
        return FC_ELS_REJECT;
    }
    return FC_ELS_ANSWERED_LATER;
}

// This port has a single entry to list. It is given when the list is asked for from index 0 and
// the size limit is 0, meaning none, or at least 6. With a limit of 4, or from index 1, the answer
// says 12 bytes and no entries.
static void FcPortElsRplHandler(FcElsRequest* R) {
    PUCHAR p = R->payload;
    CrvDebugTraceAdapter(FcAdapterOf(R), "FcPortElsRnftHandler: Processing ELS_RPL...\n");
    USHORT maximum = FcReadBe16(p, 6);
    ULONG index = FcReadBe32(p, 8) & FC_LOGIN_SEQUENCE_DID_MASK;
    BOOLEAN entry = index == 0 && (maximum == 0 || maximum >= 6);
    PUCHAR a = R->context->responseArea;
    CrvSanityZeroMemory(a, FC_ACC_RPL_LENGTH);
    a[0] = FC_ACC_WORD;
    FcWriteBe16(a, 2, entry ? FC_ACC_RPL_LENGTH : FC_ACC_RPL_EMPTY_LENGTH);
    FcWriteBe32(a, 4, entry ? 1 : 0);
    FcWriteBe32(a, 8, index);
    if (entry) {
        FcWriteBe32(a, 16, R->shared->nPortId & FC_LOGIN_SEQUENCE_DID_MASK);
        CrvSanityMemCopy(a + 20, R->shared->wwpn, (LONG)FC_WWN_SIZE);
    }
}

static void FcPortElsRnidHandler(FcElsRequest* R) {
    CrvDebugTraceAdapter(FcAdapterOf(R), "FcPortElsRnidHandler: Processing ELS_RNID...\n");
    // The payload adds up to 76 bytes: an 8-byte header, 16 (0x10) bytes of common names and 52
    // (0x34) bytes of specific data from byte 24. A change to one part must be carried into its
    // length byte and FC_ACC_RNID_LENGTH.
    PUCHAR a = R->context->responseArea;
    CrvSanityZeroMemory(a, FC_ACC_RNID_LENGTH);
    a[4] = 0xDF;  // topology discovery format
    a[5] = 0x10;  // common identification length
    a[7] = 0x34;  // specific identification length
    CrvSanityMemCopy(a + 8, R->shared->wwpn, (LONG)FC_WWN_SIZE);
    CrvSanityMemCopy(a + 16, R->shared->wwnn, (LONG)FC_WWN_SIZE);
    CrvSanityMemCopy(a + 24, R->shared->wwpn, (LONG)FC_WWN_SIZE);
    FcWriteBe32(a, 40, 0x0000000A);
    FcWriteBe32(a, 48, 0x00000001);
    // Bytes 54-55 and 56-71 (the RNID port and address values) stay zero: the management layer
    // sets no values for them.
}

static ULONG FcPortElsRnftHandler(FcElsRequest* R) {
    static const UCHAR types[] = {FC_PRLI_TYPE_FCP, 0x20};
    const ULONG count = sizeof(types);
    PUCHAR p = R->payload;
    ULONG maximum = FcReadBe16(p, 2);
    ULONG index = p[7];
    ULONG entries;
    // Finds the end of the range to list. Without a limit both types fit; up to 8 bytes leave room
    // for the header alone; otherwise each further 4 bytes hold one type. A limit of 12 from index
    // 0 gives (12 - 8) / 4 + 0 = 1, so just the first type is listed; from index 1 it gives 2, so
    // just the second.
    if (maximum == 0) {
        entries = count;
    } else if (maximum <= 8) {
        entries = 0;
    } else {
        entries = (maximum - 8) / 4 + index;
        entries = entries < count ? entries : count;
    }
    PUCHAR a = R->context->responseArea;
    CrvSanityZeroMemory(a, FC_ELS_RESPONSE_SIZE);
    a[0] = FC_ACC_WORD;
    // The total number of types, even when the limit lets fewer be listed, so the sender can ask
    // again from a later index.
    a[5] = (UCHAR)count;
    a[7] = (UCHAR)index;
    ULONG listed = 0;
    // An index beyond the last type leaves the loop without a pass and the answer without entries.
    for (ULONG i = index; i < entries; i++) {
        a[8 + 4 * listed] = types[i];
        listed++;
    }
    return FC_ACC_RNFT_HEADER + 4 * listed;
}

// ---- RLIR, LIRR, FAN, RSCN, BEACON ----

static void FcPortElsRlirHandler(FcElsRequest* R) {
    // The incident record itself is not read. Its arrival is passed on as a management notice, and
    // the dispatcher accepts the request with or without an object.
    CrvDebugTraceAdapter(FcAdapterOf(R), "FcPortElsRlirHandler: Processing ELS_RLIR...\n");
    if (R->object != nullptr) {
        FcPortIndicateStateChange(R->object, nullptr, FC_STATE_COMPANION, FC_MANAGEMENT_INCIDENT,
                                  FC_STATE_MASK_ALL);
    }
}

// Registers the sender for link incident records (functions 1 and 2) or removes it (0xFF). Any
// other function, a sender without a login or a short payload returns FALSE and gets an LS_RJT.
static BOOLEAN FcPortElsLirrHandler(FcElsRequest* R) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    CrvDebugTraceAdapter(adapter, "FcPortElsLirrHandler: Processing ELS_LIRR...\n");
    FcNodeObject* node = FcNodeOf(R);
    UCHAR function = R->payload[4];
    if (node == nullptr || !node->PortLogin || R->length < 8 || R->payload[5] != 0 ||
        function == 0) {
        return FALSE;
    }
    if (function == 1 || function == 2) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsLirrHandler: LIRR registration: DID: %X: Function: %X...\n",
                             R->sId, (ULONG)function);
        // The first registration stands: a second one with another function is accepted, but the
        // stored function does not change until the node has deregistered.
        if (!node->LirrRegistered) {
            node->LirrRegistered = 1;
            node->LirrFunction = function;
        }
        return TRUE;
    }
    if (function == 0xFF) {
        CrvDebugTraceAdapter(adapter, "FcPortElsLirrHandler: LIRR deregistration: DID: %X...\n",
                             R->sId);
        node->LirrRegistered = 0;
        return TRUE;
    }
    return FALSE;
}

// Tells a public-loop port, after a loop initialisation, whether it is still on the same fabric.
// Matching names keep the login and may bring a new address; other names give the fabric up. The
// dispatcher sends no answer in either case.
static void FcPortElsFanHandler(FcElsRequest* R) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    FcDiscoveryObject* d = R->object;
    BaseDiscoveryObject* base = d != nullptr ? d->base : nullptr;
    if (d == nullptr || base == nullptr || !d->shared.fabricLoggedIn || !d->shared.publicLoop) {
        CrvDebugTraceAdapter(adapter, "FcPortElsFanHandler: Improper state for FAN handling...\n");
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortElsFanHandler: Processing ELS_FAN, remote ID: %X...\n",
                         R->sId);
    // Recorded for any FAN that comes in the right state, before its names are checked.
    base->fanReceived = 1;
    const UCHAR* saved = base->shared.fabricServiceParams;
    BOOLEAN valid = R->length >= FC_FAN_NAMES + 2 * FC_WWN_SIZE &&
                    CrvSanityMemCompare(R->payload + FC_FAN_NAMES, saved + FC_FABRIC_PORT_NAME,
                                        FC_WWN_SIZE) == 0 &&
                    CrvSanityMemCompare(R->payload + FC_FAN_NAMES + FC_WWN_SIZE,
                                        saved + FC_FABRIC_NAME, FC_WWN_SIZE) == 0;
    if (!valid) {
        CrvDebugTraceAdapter(adapter, "FcPortElsFanHandler: Invalid FAN: Unreg fabric login...\n");
        FcPortLoseFabric(base);
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortElsFanHandler: Valid FAN: Setup for config link...\n");
    // The FAN supplies the upper 16 bits of the address, and the low byte, our loop address, is
    // kept: bytes 01 02 with an own ID of 0x0304EF give 0x0102EF.
    ULONG id = ((ULONG)FcReadBe16(R->payload, FC_FAN_PORT_ID) << 8) | (d->shared.nPortId & 0xFF);
    FcSetOwnId(base, &d->shared, id);
    // While a link attention is being handled, the new ID is stored but no CONFIG_LINK is issued
    // from here.
    if (!base->linkAttentionInProgress) {
        FcPortBindIssueConfigLink(base->shared.port, id, FcPortHandleConfigLinkFabric);
    }
}

// The pages of an RSCN, from its payload length and what was received.
static ULONG FcRscnPages(FcElsRequest* R) {
    // The page size stands in byte 1 and must be 4, because the pages are counted and walked in
    // that step.
    if (R->length < FC_RSCN_PAGE_SIZE || R->payload[1] != FC_RSCN_PAGE_SIZE) {
        return 0;
    }
    ULONG length = FcReadBe16(R->payload, 2);
    // The smaller of the stated and the received length counts, so that pages beyond the received
    // data are not used. A stated 12 with 12 received is 3 words, less the command word 2 pages;
    // with 8 received it is 1 page.
    length = length < R->length ? length : R->length;
    ULONG pages = length / FC_RSCN_PAGE_SIZE;
    // A stated length below 4 gives no words at all; the test keeps the subtraction from wrapping
    // to a huge count.
    return pages != 0 ? pages - 1 : 0;
}

// Either starts rediscovery for the listed pages or, on a busy object, folds them into what is
// already waiting. One context is held at a time: the first RSCN is put on the list, later ones
// are merged into it, and when a merge fails the details are given up in favour of a full
// rediscovery.
static ULONG FcRscnHandle(FcElsRequest* R, BOOLEAN FireEvent) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    CrvDebugTraceAdapter(adapter, "FcPortElsRscnHandler: Processing ELS_RSCN: DiscoveryId: %d...\n",
                         (ULONG)R->discoveryId);
    ULONG pages = FcRscnPages(R);
    if (FireEvent &&
        CrvWmiIsEventEnabled(adapter, FC_WMI_CLASS_ELS, FC_WMI_ELS_RSCN, R->discoveryId)) {
        CrvWmiFireElsEvent(adapter, FC_WMI_ELS_RSCN, R->shared->wwpn, R->payload);
    }
    CrvStorEventLog(adapter, FC_LOG_RSCN_PAGES, pages, 0, 0, 0);
    FcDiscoveryObject* d = R->object;
    if (pages == 0 || d == nullptr || !d->shared.fabricLoggedIn) {
        return FC_RSCN_ACCEPT;
    }
    // The object must be settled and have no discovery, validation or logout still counted. A new
    // pass started earlier would run into the one in progress.
    BOOLEAN idle = d->shared.state == FC_DISCOVERY_LOCKED && !d->rscnPending &&
                   !d->ContinuePending && d->ValidationRefCount == 0 && d->DiscoveryRefCount == 0 &&
                   d->UnLoginRefCount == 0;
    if (idle) {
        CrvDebugTraceAdapter(adapter, "FcPortElsRscnHandler: RSCN in process...\n");
        // A full rediscovery owed from a failed merge is carried out with the next RSCN. It is
        // asked for with a page count of 0; an RSCN that really has no pages has returned above,
        // so the two cannot be confused. The mark is cleared first because this call settles it.
        BOOLEAN everything = d->fullRediscovery != 0;
        d->fullRediscovery = 0;
        if (FcPortIndicateRscn(d, R->payload + FC_RSCN_PAGE_SIZE, everything ? 0 : pages)) {
            d->rscnPending = 1;
        }
        return FC_RSCN_ACCEPT;
    }
    // Everything will be rediscovered anyway, so the pages of this RSCN add nothing.
    if (d->fullRediscovery) {
        return FC_RSCN_ACCEPT;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortElsRscnHandler: RSCN in process, DEFERring command handling...\n");
    CrvStorEventLog(adapter, FC_LOG_RSCN_DEFERRED, pages, 0, 0, 0);
    // The pages are merged into the held RSCN and this context is not kept, so it can carry its
    // own ACC in the usual way.
    if (!CrvSanityIsListEmpty(&d->pendingRscns)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsRscnHandler: Have pending RSCN: Will attempt merge...\n");
        if (!FcPortMergeRscnDids(d, R->context)) {
            d->fullRediscovery = 1;
        }
        d->rscnPending = 1;
        return FC_RSCN_ACCEPT;
    }
    // When the filter decides against holding the request, it is accepted and nothing stays
    // pending for it.
    if (!FcPortPendRscnFilter(d, R->context)) {
        return FC_RSCN_ACCEPT;
    }
    // The context is now owned by the list. The caller must not answer with it or repost it, which
    // is what the DEFERRED result says.
    CrvSanityInsertTailList(&d->pendingRscns, &R->context->links);
    d->rscnPending = 1;
    return FC_RSCN_DEFERRED;
}

// An RSCN Discovery held pending, handled again when its pass ends: its answer went out when
// it was deferred, so only the pages are worked (pended again when the object is still busy).
ULONG FcPortElsRscnHandler(FcDiscoveryObject* Discovery, IocbContext* Context, BOOLEAN FireEvent) {
    // Rebuilds the request record from what the receive path stored in the context. The received
    // image stays zero, which is enough because nothing is sent from this path.
    FcElsRequest r = {};
    r.context = Context;
    r.base = FcPortBaseOfBlock(Discovery->shared.baseObject);
    r.shared = &Discovery->shared;
    r.object = Discovery;
    r.payload = Context->receiveBuffer != nullptr ? Context->receiveBuffer : Context->requestArea;
    r.length = Context->payloadLength;
    r.sId = Context->receivedSId;
    r.discoveryId = Discovery->discoveryId;
    // PENDED tells the caller that the context is back on the object's list and so is not free to
    // be released; DONE means that it is no longer needed here.
    return FcRscnHandle(&r, FireEvent) == FC_RSCN_DEFERRED ? FC_RSCN_PENDED : FC_RSCN_DONE;
}

// The deferred RSCN keeps its context on the pending list: its exchange moves to a new context,
// which carries the ACC.
static void FcAnswerDeferredRscn(FcElsRequest* R) {
    IocbContext* held = R->context;
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    RingObject* ring = held->ring;
    IocbContext* answer = nullptr;
    // Without a second context no ACC goes out and the event is reported. The RSCN itself stays on
    // the pending list and will still be worked.
    if (DhiCommonAllocIocbContext(ring, nullptr, nullptr, &answer) != 0 || answer == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler:  Unable to allocate context...\n");
        FcPortReportEvent(R->shared, FC_EVENT_NO_CONTEXT_RSCN_ANSWER, 0);
        return;
    }
    CrvDebugTraceAdapter(
        adapter, "FcPortElsReceiveHandler: Deferring RSCN, created new context for response...\n");
    answer->elsCommand = held->elsCommand;
    answer->receivedSId = held->receivedSId;
    answer->receivedOxId = held->receivedOxId;
    answer->receivedRxId = held->receivedRxId;
    answer->localId = held->localId;
    answer->remoteId = held->remoteId;
    answer->discovery = held->discovery;
    answer->node = nullptr;
    // An exchange may have just one owner, as it is freed through the context that holds it. After
    // the move the held context has none, so discarding it later does not free the exchange of the
    // answer.
    if (held->exchange != nullptr) {
        if (FcIsDhi4(held->port)) {
            // On DHI-4 the exchange also has to be tied to its new context, and the tag with the
            // VPI goes along so that the ACC leaves from the right port.
            Dhi4AbTieXriToContext(held->exchange, answer);
            answer->contextTag = held->contextTag;
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler:  Init VPI %X (%X)...\n",
                                 (ULONG)answer->contextTag, (ULONG)(ULONG_PTR)answer);
        } else {
            answer->exchange = held->exchange;
        }
        held->exchange = nullptr;
    }
    FcPortAcceptElsCommand(answer, &R->received, TRUE, FALSE, FC_ACC_LOGO_LENGTH);
}

// The SET_BEACON completion: the prepared ACC, or LS_RJT when the adapter refused.
static void FcPortElsBeaconMbxCompletion(MbxContext* Context, MbxRequest* Request) {
    // Reads the outcome straight from the returned mailbox bytes. The owner, when there is one, is
    // the BEACON request, whose ACC the handler had already prepared in the response area.
    PUCHAR mqe = Request->image.bytes;
    USHORT mbStatus = FcReadLe16(mqe, FC_BEACON_MQE_STATUS);
    UCHAR status = mqe[FC_BEACON_SUBCMD_STATUS];
    UCHAR additional = mqe[FC_BEACON_SUBCMD_ADDITIONAL];
    CrvDebugTraceAdapter(
        Context->port->upperContext,
        "FcPortElsBeaconMbxCompletion: Command complete: mbStatus: %X Subcmd Status: %X, Subcmd addl Status: %X ...\n",
        (ULONG)mbStatus, (ULONG)status, (ULONG)additional);
    auto* c = (IocbContext*)Context->owner;
    if (c != nullptr) {
        // An adapter that is already in the requested state reports an error, but the sender has
        // what it asked for. Status 1 with additional status 0x67 is therefore accepted like
        // success.
        if (mbStatus == 0 ||
            (status == FC_BEACON_ALREADY_STATUS && additional == FC_BEACON_ALREADY_ADDITIONAL)) {
            FcPortAcceptElsCommand(c, nullptr, FALSE, FALSE, FC_ACC_BEACON_LENGTH);
        } else {
            FcPortRejectElsCommand(c, nullptr, FC_RJT_UNABLE, FC_RJT_EXP_NONE);
        }
    }
    // Reached on every path, also when the request has no owner any more, so the mailbox context
    // is given back once per command.
    DhiCommonFreeMbxContext(Context->port, Context);
}

static ULONG FcPortElsBeaconHandler(FcElsRequest* R) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    UCHAR subcommand = R->payload[4];
    if (R->length < FC_ACC_BEACON_LENGTH || (subcommand != 1 && subcommand != 2)) {
        CrvDebugTraceAdapter(adapter, "FcPortElsBeaconHandler: Invalid subcmd  %X...\n",
                             (ULONG)subcommand);
        return FC_ELS_REJECT;
    }
    USHORT duration = FcReadBe16(R->payload, 10);
    // Subcommand 1 is taken only with a duration of 0. Subcommand 2 passes whatever its duration
    // field holds.
    if (subcommand == 1 && duration != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortElsBeaconHandler: Invalid duration value  %X...\n",
                             (ULONG)duration);
        return FC_ELS_REJECT;
    }
    // The ACC is finished before the mailbox command is issued, because the completion sends it as
    // it stands. Bytes 4-11 repeat the request.
    PUCHAR a = R->context->responseArea;
    CrvSanityZeroMemory(a, FC_ACC_BEACON_LENGTH);
    a[0] = FC_ACC_WORD;
    CrvSanityMemCopy(a + 4, R->payload + 4, FC_ACC_BEACON_LENGTH - 4);
    // A command that could not be issued is refused here with "unable". The result is still
    // "answered later", or the dispatcher would send a second LS_RJT for the same request.
    if (!Dhi4AbSetBeacon(R->context, FcPortElsBeaconMbxCompletion, subcommand)) {
        FcPortRejectElsCommand(R->context, &R->received, FC_RJT_UNABLE, FC_RJT_EXP_NONE);
    }
    return FC_ELS_ANSWERED_LATER;
}

// ---- dispatch ----

static void FcAccept(FcElsRequest* R, BOOLEAN Zero, BOOLEAN Keep, ULONG Length) {
    FcPortAcceptElsCommand(R->context, &R->received, Zero, Keep, Length);
}

static void FcReject(FcElsRequest* R, UCHAR Reason, UCHAR Explanation) {
    FcPortRejectElsCommand(R->context, &R->received, Reason, Explanation);
}

// LS_ACC of Length bytes (the handler's first word kept when Keep), or LS_RJT when Length is 0.
static void FcAcceptOrReject(FcElsRequest* R, ULONG Length, BOOLEAN Keep, UCHAR Reason,
                             UCHAR Explanation) {
    if (Length != 0) {
        FcAccept(R, FALSE, Keep, Length);
    } else {
        FcReject(R, Reason, Explanation);
    }
}

// The request of a code without a handler: the AUTH-ELS hook may take it; an empty buffer is
// dropped, anything else refused.
static void FcUnrecognized(FcElsRequest* R, UCHAR Code) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    // When the hook takes the request, the context is in its hands and must not be answered or
    // discarded here.
    if (R->base->receivedAuthEls != nullptr &&
        FcPortHandleAuthEls(R->base, R->base->shared.port, R->context)) {
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: Unrecognized command, code: %X...\n",
                         (ULONG)Code);
    CrvStorEventLog(adapter, FC_LOG_ELS_UNRECOGNIZED, Code, R->sId, 0, 0);
    FcPortReportEvent(R->shared, FC_EVENT_UNRECOGNIZED_ELS, (ULONG)Code << 8);
    // An empty buffer holds no request to refuse. Its status is traced, and the context goes back
    // for the next receive without an answer.
    if (Code == FC_ELS_EMPTY) {
        CrvDebugTraceAdapter(
            adapter, "FcPortElsReceiveHandler: Empty command: PayloadLength: %d...\n", R->length);
        CrvDebugTraceAdapter(
            adapter, "FcPortElsReceiveHandler: ERROR: ulpStatus: %X: statLocalError: %X...\n",
            (ULONG)(R->received.ownerStatus >> DHI_IOCB_STATUS_SHIFT),
            (ULONG)R->received.parameterBytes[DHI_IOCB_LOCAL_REJECT_BYTE]);
        FcPortDiscardReceive(R->context);
        return;
    }
    FcReject(R, FC_RJT_NOT_SUPPORTED, FC_RJT_EXP_NONE);
}

// Each case must bring its request to one end: ACC, LS_RJT, discard, or a handler that has taken
// over the answer. The context may be gone after any of these, so logging and tests come before
// them.
static void FcDispatch(FcElsRequest* R, UCHAR Code) {
    CrvDeviceExtension* adapter = FcAdapterOf(R);
    PortObject* port = R->base->shared.port;
    BOOLEAN dhi4 = FcIsDhi4(port);
    IocbContext* c = R->context;
    switch (Code) {
        case FC_ELS_PLOGI:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_PLOGI...\n");
            if (FcPortElsPlogiHandler(R) == FC_ELS_REJECT) {
                FcReject(R, R->translated ? FC_RJT_NOT_SUPPORTED : FC_RJT_LOGICAL_BUSY,
                         FC_RJT_EXP_NONE);
            }
            return;
        case FC_ELS_FLOGI:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_FLOGI...\n");
            if (FcPortElsFlogiHandler(R) == FC_ELS_REJECT) {
                FcReject(R, FC_RJT_UNABLE, FC_RJT_EXP_NONE);
            }
            return;
        case FC_ELS_LOGO: {
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_LOGO...\n");
            CrvStorEventLog(adapter, FC_LOG_LOGO_BEFORE, R->sId, 0, 0, 0);
            // The LOGO handler updates the node first and the ACC is sent last, because the
            // handler leaves the node and mailbox type for the later unbind in this same context.
            BOOLEAN accepted = FcPortElsLogoHandler(R);
            CrvStorEventLog(adapter, FC_LOG_LOGO_AFTER, R->sId, accepted, 0, 0);
            if (accepted) {
                FcAccept(R, TRUE, FALSE, FC_ACC_LOGO_LENGTH);
            } else {
                FcReject(R, FC_RJT_LOGICAL_BUSY, FC_RJT_EXP_NONE);
            }
            return;
        }
        case FC_ELS_ESTC:
        case FC_ELS_TEST:
            CrvDebugTraceAdapter(adapter,
                                 "FcPortElsReceiveHandler: ELS_CMD %X (No response required)...\n",
                                 (ULONG)Code);
            FcPortDiscardReceive(c);
            return;
        case FC_ELS_RTV:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_RTV...\n");
            FcPortElsRtvHandler(R);
            FcAccept(R, FALSE, FALSE, FC_ACC_RTV_LENGTH);
            return;
        case FC_ELS_RLS:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_RLS...\n");
            if (!dhi4) {
                FcReject(R, FC_RJT_NOT_SUPPORTED, FC_RJT_EXP_NONE);
            } else if (!FcPortElsRlsHandler(R)) {
                FcReject(R, FC_RJT_UNABLE, FC_RJT_EXP_NO_DATA);
            }
            return;
        case FC_ELS_ECHO:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_ECHO (DHI %X)...\n",
                                 (ULONG)DhiCommonGetDhiLevel(port));
            if (!dhi4) {
                // ECHO needs DHI-4 and a context with a large ELS buffer. The flag is tested
                // first, so the handler does not run on a context without one.
                FcReject(R, FC_RJT_NOT_SUPPORTED, FC_RJT_EXP_NONE);
            } else if ((c->flags & DHI_CONTEXT_FLAG_LARGE_ELS) == 0 || !FcPortElsEchoHandler(R)) {
                FcReject(R, FC_RJT_UNABLE, FC_RJT_EXP_NONE);
            }
            return;
        case FC_ELS_REC:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_REC...\n");
            FcReject(R, FC_RJT_UNABLE, FC_RJT_EXP_INVALID_OXRX);
            return;
        case FC_ELS_RDP: {
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_RDP (DHI %X)...\n",
                                 (ULONG)DhiCommonGetDhiLevel(port));
            // RDP is served on DHI-4 over native Fibre Channel, with an interface type other than
            // 0. The D_ID is passed along so that the handler knows which of our addresses was
            // asked.
            BOOLEAN served = dhi4 && !port->fcoe && Dhi4AbGetIfType(port) != FC_DHI4_IF_TYPE_0;
            if (served) {
                ULONG receivedFor = R->received.parameter & 0x00FFFFFF;  // D_ID (word 4)
                if (FcPortElsRdpHandler(R->context, R->base->shared.baseObject, R->payload,
                                        R->length, receivedFor) != FC_ELS_ANSWERED_LATER) {
                    FcReject(R, FC_RJT_NOT_SUPPORTED, FC_RJT_EXP_NONE);
                }
            } else {
                FcReject(R, FC_RJT_UNABLE, FC_RJT_EXP_NOT_SUPPORTED);
            }
            return;
        }
        case FC_ELS_PRLI: {
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_PRLI...\n");
            ULONG length = FcPortElsPrliHandler(R);
            // The first word is kept because the handler has put the page and payload lengths into
            // it beside the accept code.
            FcAcceptOrReject(R, length, TRUE,
                             FcIsVirtualObject(R) ? FC_RJT_NOT_SUPPORTED : FC_RJT_LOGICAL_BUSY,
                             FC_RJT_EXP_NONE);
            return;
        }
        case FC_ELS_PRLO:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_PRLO...\n");
            FcAcceptOrReject(R, FcPortElsPrloHandler(R) ? FC_ACC_PRLI_LENGTH : 0, TRUE,
                             FC_RJT_UNABLE, FC_RJT_EXP_NONE);
            return;
        case FC_ELS_PDISC: {
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_PDISC...\n");
            FcAcceptOrReject(R, FcPortElsPdiscHandler(R), FALSE, FC_RJT_UNABLE, FC_RJT_EXP_NONE);
            return;
        }
        case FC_ELS_ADISC:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_ADISC...\n");
            // A refused ADISC gets no LS_RJT: the context is discarded, so the request stays
            // without an answer from us.
            if (FcPortElsAdiscHandler(R) == FC_ACC_ADISC_LENGTH) {
                FcAccept(R, FALSE, FALSE, FC_ACC_ADISC_LENGTH);
            } else {
                FcPortDiscardReceive(c);
            }
            return;
        case FC_ELS_RPS:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_RPS...\n");
            if (FcPortElsRpsHandler(R) == FC_ELS_REJECT) {
                FcReject(R, FC_RJT_UNABLE, FC_RJT_EXP_NONE);
            }
            return;
        case FC_ELS_RPL:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_RPL...\n");
            FcPortElsRplHandler(R);
            // 28 bytes are sent even when no entry is listed. The handler's first word is kept
            // because its length field, 28 or 12, tells the sender how much of that counts.
            FcAccept(R, FALSE, TRUE, FC_ACC_RPL_LENGTH);
            return;
        case FC_ELS_FAN:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_FAN...\n");
            FcPortElsFanHandler(R);
            FcPortDiscardReceive(c);
            return;
        case FC_ELS_RSCN: {
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_RSCN...\n");
            CrvStorEventLog(adapter, FC_LOG_RSCN_BEFORE, R->sId, 0, 0, 0);
            ULONG result = FcRscnHandle(R, TRUE);
            CrvStorEventLog(adapter, FC_LOG_RSCN_AFTER, R->sId, result, 0, 0);
            // The held context must not carry the ACC, so a new one does. In all other cases the
            // request's own context is free to be used.
            if (result == FC_RSCN_DEFERRED) {
                FcAnswerDeferredRscn(R);
            } else {
                FcAccept(R, TRUE, FALSE, FC_ACC_LOGO_LENGTH);
            }
            return;
        }
        case FC_ELS_RNFT: {
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_RNFT...\n");
            ULONG length = FcPortElsRnftHandler(R);
            FcAccept(R, FALSE, FALSE, length);
            return;
        }
        case FC_ELS_RNID:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_RNID...\n");
            FcPortElsRnidHandler(R);
            FcAccept(R, FALSE, FALSE, FC_ACC_RNID_LENGTH);
            return;
        case FC_ELS_RLIR:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_RLIR...\n");
            FcPortElsRlirHandler(R);
            FcAccept(R, FALSE, FALSE, FC_ACC_LOGO_LENGTH);
            return;
        case FC_ELS_LIRR:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_LIRR...\n");
            FcAcceptOrReject(R, FcPortElsLirrHandler(R) ? FC_ACC_LOGO_LENGTH : 0, FALSE,
                             FC_RJT_UNABLE, FC_RJT_EXP_NONE);
            return;
        case FC_ELS_BEACON:
            CrvDebugTraceAdapter(adapter, "FcPortElsReceiveHandler: ELS_CMD_BEACON (DHI %X)...\n",
                                 (ULONG)DhiCommonGetDhiLevel(port));
            // The handler is not called below DHI-4, since it depends on a DHI-4 mailbox command.
            // Its own failures to issue that command do not come back as a refusal.
            if (!dhi4 || FcPortElsBeaconHandler(R) == FC_ELS_REJECT) {
                FcReject(R, FC_RJT_NOT_SUPPORTED, FC_RJT_EXP_NONE);
            }
            return;
        default:
            FcUnrecognized(R, Code);
            return;
    }
}

// The DiscoveryId a request is addressed to (0xFFFF counts as 0).
static USHORT FcRequestDiscoveryId(PortObject* Port, IocbContext* Context, DhiIocb* Received) {
    // DHI-4 has the ID in the context already. DHI-3 with NPIV carries it in the upper half of an
    // extension word, so 0x00050000 gives 5. Without either, every request belongs to the physical
    // port, ID 0.
    USHORT id = 0;
    if (FcIsDhi4(Port)) {
        id = Context->discoveryId;
    } else if (Port->enableNpiv && Port->dhi3Granted) {
        id = (USHORT)(((const DhiIocbImage*)Received)->extension.contextHigh >> 16);
    }
    return id == FC_DISCOVERY_ID_NONE ? 0 : id;
}

// A request the base timer replays is read again from the context's own image: on DHI-2/3 the
// received entry is a response-ring entry, gone once the completion returns. The word that
// names the DiscoveryId (DHI-3 with NPIV) comes along.
static void FcKeepReceivedImage(PortObject* Port, IocbContext* Context, const DhiIocb* Received) {
    // Nothing to save on DHI-4 or when the request was already read from the context's own image,
    // as when a replayed FLOGI is held once more.
    if (FcIsDhi4(Port) || Received == Context->iocb) {
        return;
    }
    auto* own = (DhiIocbImage*)Context->iocb;
    own->base = *Received;
    if (Port->enableNpiv && Port->dhi3Granted) {
        own->extension.contextHigh = ((const DhiIocbImage*)Received)->extension.contextHigh;
    }
    // With no response entry recorded, the replay takes the image saved above instead of a ring
    // entry that may have been reused.
    Context->response = nullptr;
}

// A received FLOGI that may be answered now: we are point-to-point, or the requester is no
// F_Port and our WWPN is not the lower of the two (the lower one waits for the other's answer).
static BOOLEAN FcFlogiServedNow(FcElsRequest* R) {
    // Covers a link that is down, so such a FLOGI is held and not discarded like other requests.
    if (!R->base->shared.linkUp) {
        return FALSE;
    }
    if (R->base->shared.pointToPoint) {
        return TRUE;
    }
    if (R->length < FC_PAYLOAD_PORT_NAME + FC_WWN_SIZE) {
        return FALSE;
    }
    // The names are compared as numbers. With our name ending in 02 and the peer's in 01 we answer
    // now; the other way round the FLOGI is held. Equal names count as ours not being lower.
    return (R->payload[FC_FLOGI_FEATURES] & FC_FLOGI_F_PORT) == 0 &&
           FcReadWwn(R->base->shared.wwpn) >= FcReadWwn(R->payload + FC_PAYLOAD_PORT_NAME);
}

// The base can take requests: bound to the fabric (or a loop), its VFI initialised (DHI-4), or
// logged in to an N_Port peer.
static BOOLEAN FcBaseBound(BaseDiscoveryObject* Base) {
    return (BOOLEAN)(Base->bound || Base->fabricInitialized || Base->shared.nPortToNPort);
}

// Entry for each received ELS. It records the request in the context, clears out an older held
// FLOGI, checks link and base state, finds the addressed object and dispatches by command code.
// The timer replays a held FLOGI through here too, so each step must also work for a context that
// has been through before.
void FcPortElsReceiveHandler(IocbContext* Context, PVOID Base) {
    BaseDiscoveryObject* base = (BaseDiscoveryObject*)Base;
    PortObject* port = Context->port;
    CrvDeviceExtension* adapter = port->upperContext;
    DhiIocb* image = FcPortResponseOf(Context);
    FcElsRequest r = {};
    r.context = Context;
    r.base = base;
    r.shared = &base->shared;
    // Copied by value, because handlers clear the context's own image and a ring entry does not
    // outlast this call.
    r.received = *image;
    r.payload = Context->receiveBuffer != nullptr ? Context->receiveBuffer : Context->requestArea;
    r.length = Context->payloadLength;
    r.sId = image->word5 & FC_LOGIN_SEQUENCE_DID_MASK;
    UCHAR code = r.payload[0];
    // Contexts are used again for later receives, so node, object and login mark from an earlier
    // request are replaced before any handler can read them.
    Context->elsCommand = code;
    Context->receivedSId = r.sId;
    Context->node = nullptr;
    Context->discovery = base;
    Context->flags &= (UCHAR)~FC_CONTEXT_FLAG_AUTH_LOGIN;
    r.discoveryId = FcRequestDiscoveryId(port, Context, image);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortElsReceiveHandler: Received ELS request from remote port: elsCode: %X: remoteID: %X: DiscoveryId: %d...\n",
        (ULONG)code, r.sId, (ULONG)r.discoveryId);
    CrvStorEventLog(adapter, FC_LOG_ELS_RECEIVED, code, r.sId, 0, 0);

    // Any new request ends the wait of a held FLOGI. If the held context is this one, it is the
    // replay: the slot is emptied and the FLOGI is judged again. A different context is discarded,
    // as the newer request replaces it.
    IocbContext* pending = base->pendingReceivedFlogi;
    if (pending != nullptr) {
        base->pendingReceivedFlogi = nullptr;
        if (pending != Context) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortElsReceiveHandler: Received ELS (%X) with pending rcvFlogi (%X)...\n",
                (ULONG)code, (ULONG)(ULONG_PTR)pending);
            FcPortDiscardReceive(pending);
        }
    }
    if (code == FC_ELS_FLOGI) {
        if (!FcFlogiServedNow(&r)) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortElsReceiveHandler: rcvFlogi in LinkDown state: delaying %X %X (%X)...\n",
                r.sId, (ULONG)base->shared.linkUp, (ULONG)(ULONG_PTR)Context);
            // Due at the next tick of the base. If the FLOGI still cannot be served then, it comes
            // back to this point and is held for another tick.
            Context->dueTick = base->tickCount + 1;
            FcKeepReceivedImage(port, Context, image);
            base->pendingReceivedFlogi = Context;
            return;
        }
    } else if (!base->shared.linkUp) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsReceiveHandler: Received ELS request in LinkDown state: code: %X: discarding...\n",
            (ULONG)code);
        FcPortDiscardReceive(Context);
        return;
    }
    // Applies to a FLOGI as well, once it has passed the test above. The sender gets no answer,
    // neither here nor when the link is down.
    if (!FcBaseBound(base)) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsReceiveHandler: Received ELS request in unbound state: code: %X: discarding...\n",
            (ULONG)code);
        FcPortDiscardReceive(Context);
        return;
    }
    // Picks the port that will answer. From here the names and addresses in the answers are those
    // of the object found, and the base's own when it has to stand in.
    FcDiscoveryObject* d = FcPortCoreGetDiscovery(base, r.discoveryId);
    if (d != nullptr) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsReceiveHandler: Translating context: Object: %X: DiscoveryId: %d...\n",
            (ULONG)(ULONG_PTR)d, (ULONG)r.discoveryId);
        r.object = d;
        r.shared = &d->shared;
        r.translated = d->discoveryId != 0;
        Context->discovery = d;
    } else {
        // No object has this ID. The authentication hook is asked before the request is dropped or
        // given to the base.
        if (base->receivedAuthEls != nullptr && FcPortHandleAuthEls(base, port, Context)) {
            return;
        }
        // On a fabric or loop an unknown ID belongs to no port of ours, so the request is dropped.
        // On a link without either, the object may just not exist yet; the base then stands in,
        // which is how an early point-to-point PLOGI gets held.
        if (base->shared.fabricLoggedIn || base->shared.loop) {
            CrvDebugTraceAdapter(
                adapter, "FcPortElsReceiveHandler: Failed to translate DiscoveryId: %d...\n",
                (ULONG)r.discoveryId);
            FcPortDiscardReceive(Context);
            return;
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsReceiveHandler: Defaulting to base discovery object for received ELS...\n");
    }
    Context->discoveryId = r.discoveryId;
    FcDispatch(&r, code);
}

// Gives a received context back. The exchange is released first, so that the next request in this
// context starts without one. If the ring does not take the context as a receive buffer, it is
// freed, so the caller must not use it afterwards in either case.
void FcPortRequeueReceive(IocbContext* Context) {
    PortObject* port = Context->port;
    if (Context->exchange != nullptr) {
        port->ops.FreeXRI(port, Context->exchange);
        Context->exchange = nullptr;
    }
    RingObject* ring = Context->ring;
    if (!ring->ops.QueueReceive(ring, 0, Context)) {
        DhiCommonFreeIocbContext(ring, Context);
    }
}
