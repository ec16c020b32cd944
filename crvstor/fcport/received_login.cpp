// Received-login service parameters: the READ_SPARM that writes our own service parameters
// straight into the answer to a login another port sent us (FLOGI in point-to-point mode, PLOGI,
// a point-to-point re-login) and its completion with the N_Port-to-N_Port follow-up (leaving
// the fabric is unbind.cpp's). Owns the received context's answer payload only. Adapter lock
// held.
#include <fcbytes.h>

#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"

#define FC_LOG_RCV_LOGIN_PARAMS_OK 114

// Service-parameter bytes of a login payload (its ELS word first).
#define FC_RSP_FEATURES 8
// Announces the 16 bytes at FC_RSP_VENDOR_VERSION, so the bit and those bytes are cleared
// together.
#define FC_RSP_VENDOR_VERSION_VALID 0x20
#define FC_RSP_SECURITY_BYTE 9
#define FC_RSP_SECURITY 0x20
#define FC_RSP_FRAME_SIZE 10
// Offsets count from the ELS word, so they are 4 higher than in bare service parameters: the port
// name is at 16 there and at 20 here.
#define FC_RSP_PORT_NAME 20
#define FC_RSP_NODE_NAME 28
#define FC_RSP_CLASS1 36
#define FC_RSP_CLASS1_SIZE 16
// Reaches past the class 1 bytes up to byte 83 and so covers the class 3 frame size at 74 as well.
#define FC_RSP_FLOGI_CLEARED 48  // bytes 36-83 of the answer to a received FLOGI
#define FC_RSP_CLASS3_FRAME_SIZE 74
#define FC_RSP_VENDOR_VERSION 100
#define FC_RSP_VENDOR_VERSION_SIZE 16
// The descriptor takes three words: length at byte 12, low address half at 16, high half at 20.
#define FC_RSP_READ_SPARM_BDE 12  // mailbox image bytes of the 112-byte buffer descriptor

// A READ_SPARM answering a received login that keeps failing is re-issued this many times, then
// the login is refused (command already in progress) rather than retried for ever.
#define FC_RCV_LOGIN_READ_SPARM_RETRIES 3
#define FC_LS_RJT_EXP_IN_PROGRESS 0x19

// For these three types the mailbox owner is the IocbContext of the login to be answered. With any
// other type the owner must not be used as one, and the data belongs to the login template. A new
// type that answers a login has to be added here, or its answer is neither filled in nor refused
// on failure.
static BOOLEAN FcIsOwnerType(ULONG Type) {
    return (BOOLEAN)(Type == FC_MBX_RCV_LOGI_READ_SPARM || Type == FC_MBX_PASSIVE_READ_SPARM ||
                     Type == FC_MBX_PT2PT_RELOGIN_READ_SPARM);
}

// Issues READ_SPARM64 of Type into the received context's answer (response area + 4); Retries
// travels with the mailbox context. FALSE (class 3, code 48 reported) without a context.
static BOOLEAN FcIssueReadSparm(BaseDiscoveryObject* Base, IocbContext* Received, ULONG Type,
                                ULONG Retries, PCSTR NoContextTrace) {
    PortObject* port = Base->shared.port;
    MbxContext* c = FcPortTakeMbxContext(port, &Base->shared, Type, Received);
    if (c == nullptr) {
        CrvDebugTraceAdapter(port->upperContext, NoContextTrace);
        return FALSE;
    }
    // Counts the re-issues made so far, 0 for a first attempt; FcRetryReadSparm reads it back when
    // the command fails.
    c->argument = Retries;
    PUCHAR image = c->request.image.bytes;
    c->request.image.header.command = FC_MBX_CMD_READ_SPARM64;
    // The first 4 bytes of the answer are the ELS word. The adapter writes its parameters right
    // behind it, which makes the FC_RSP offsets fit the response area.
    ULONG64 physical = Received->responsePhysical + 4;
    FcWriteLe32(image, FC_RSP_READ_SPARM_BDE, FC_SERVICE_PARAMS_SIZE);
    FcWriteLe32(image, FC_RSP_READ_SPARM_BDE + 4, (ULONG)physical);
    FcWriteLe32(image, FC_RSP_READ_SPARM_BDE + 8, (ULONG)(physical >> 32));
    USHORT result = FcPortIssueMbxCommand(&c->request, Base->shared.baseObject);
    // With these two results the mailbox context is freed here and FALSE tells the caller that no
    // READ_SPARM is under way. After any other result the context stays with the command and
    // FcPortHandleReadSparm carries on.
    if (result == MBX_BUSY || result == MBX_TIMEOUT) {
        DhiCommonFreeMbxContext(port, c);
        return FALSE;
    }
    return TRUE;
}

void FcPortIssueRcvLogiReadSparm(BaseDiscoveryObject* Base, PortObject* Port,
                                 IocbContext* Received) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortIssueRcvLogiReadSparm: Reading common service parameters...\n");
    FcIssueReadSparm(Base, Received, FC_MBX_RCV_LOGI_READ_SPARM, 0,
                     "FcPortIssueRcvLogiReadSparm: Unable to allocate MbxContext...\n");
}

// The type chosen here selects the branch that FcPortHandleReadSparm takes on completion. On FALSE
// the received login has been neither answered nor refused here.
BOOLEAN FcPortIssueReceivedLoginReadSparm(BaseDiscoveryObject* Base, IocbContext* Received,
                                          ULONG Type) {
    return FcIssueReadSparm(Base, Received, Type, 0,
                            "FcPortIssueRcvLogiReadSparm: Unable to allocate MbxContext...\n");
}

// The names and the fields this port never advertises, in the answer or (types without an
// owner) in the login template.
static void FcFixServiceParameters(BaseObject* Base, PUCHAR P, BOOLEAN Answer) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    // The names travel in opposite directions. An answer gets the names this port object already
    // has; for the template, what the adapter just returned becomes the object's names.
    if (Answer) {
        CrvSanityMemCopy(P + FC_RSP_PORT_NAME, Base->f.wwpn, (LONG)FC_WWN_SIZE);
        CrvSanityMemCopy(P + FC_RSP_NODE_NAME, Base->f.wwnn, (LONG)FC_WWN_SIZE);
    } else {
        CrvSanityMemCopy(Base->f.wwpn, P + FC_RSP_PORT_NAME, (LONG)FC_WWN_SIZE);
        CrvSanityMemCopy(Base->f.wwnn, P + FC_RSP_NODE_NAME, (LONG)FC_WWN_SIZE);
    }
    // Bit and data go together: a set bit would announce a vendor version that the next line has
    // zeroed.
    P[FC_RSP_FEATURES] &= (UCHAR)~FC_RSP_VENDOR_VERSION_VALID;
    CrvSanityZeroMemory(P + FC_RSP_VENDOR_VERSION, FC_RSP_VENDOR_VERSION_SIZE);
    // 0 keeps the adapter's frame size. Otherwise only the high byte of the size is replaced, and
    // in byte 10 only its low four bits, since the upper four are not part of the size: 0x17 with
    // an MSB of 0x08 becomes 0x18.
    if (base->shared.frameSizeMsb != 0) {
        P[FC_RSP_FRAME_SIZE] =
            (UCHAR)((P[FC_RSP_FRAME_SIZE] & 0xF0) | (base->shared.frameSizeMsb & 0x0F));
        P[FC_RSP_CLASS3_FRAME_SIZE] = base->shared.frameSizeMsb;
    }
    CrvSanityZeroMemory(P + FC_RSP_CLASS1, FC_RSP_CLASS1_SIZE);
}

// The common accept for a PLOGI or a re-login. The response area must already hold the parameters
// corrected by FcFixServiceParameters, because this sends them as they are, apart from the
// security bit and the class 1 bytes. Received must not be null.
static void FcAcceptLogin(IocbContext* Received) {
    PUCHAR p = Received->responseArea;
    p[FC_RSP_SECURITY_BYTE] &= (UCHAR)~FC_RSP_SECURITY;
    CrvSanityZeroMemory(p + FC_RSP_CLASS1, FC_RSP_CLASS1_SIZE);
    FcPortAcceptElsCommand(Received, nullptr, FALSE, FALSE, FC_PLOGI_PAYLOAD_LENGTH);
}

// A failed READ_SPARM: re-issued in a new context with its type, owner and image, at most
// FC_RCV_LOGIN_READ_SPARM_RETRIES times; then the received login is refused.
static void FcRetryReadSparm(BaseObject* Base, MbxContext* Failed, USHORT Status) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    PortObject* port = Base->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparm: Bad mbStatus...\n");
    // The mailbox status sits above the low byte of the event data: status 3 is reported as 0x300.
    FcPortReportEvent(&base->shared, FC_EVENT_READ_SPARM_RECEIVED_LOGIN_FAILED, (ULONG)Status << 8);
    IocbContext* owner = (IocbContext*)Failed->owner;
    // Refusing a login is only possible when the owner really is a received login, so every reject
    // below depends on this.
    BOOLEAN hasOwner = FcIsOwnerType(Failed->requestType) && owner != nullptr;
    // The first attempt carries 0 and the re-issues 1, 2 and 3, so the fourth failure in a row
    // ends here. Types without a received login just stop, as there is nothing to refuse.
    if (Failed->argument >= FC_RCV_LOGIN_READ_SPARM_RETRIES) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleReadSparm: Giving up after %d retries: Type: %d...\n",
                             Failed->argument, Failed->requestType);
        if (hasOwner) {
            FcPortRejectElsCommand(owner, nullptr, FC_LS_RJT_UNABLE, FC_LS_RJT_EXP_IN_PROGRESS);
        }
        return;
    }
    // The same type and owner go into the new context, so its completion takes the same path and
    // answers the same login. Failed itself is not released here.
    MbxContext* c = FcPortTakeMbxContext(port, &base->shared, Failed->requestType, Failed->owner);
    if (c == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparm: Unable to allocate MbxContext...\n");
        if (hasOwner) {
            FcPortRejectElsCommand(owner, nullptr, FC_LS_RJT_UNABLE, FC_LS_RJT_EXP_IN_PROGRESS);
        }
        return;
    }
    c->argument = Failed->argument + 1;
    // Copying the whole image keeps the buffer descriptor, so the data again lands in the same
    // answer. The copy also brings the failed status along, which is why it is zeroed before the
    // command is issued.
    c->request.image = Failed->request.image;
    c->request.image.header.status = 0;
    USHORT result = FcPortIssueMbxCommand(&c->request, Base);
    // No further attempt follows from here, so the login is refused now; otherwise the other port
    // would get no answer to it.
    if ((result == MBX_BUSY || result == MBX_TIMEOUT)) {
        DhiCommonFreeMbxContext(port, c);
        if (hasOwner) {
            FcPortRejectElsCommand(owner, nullptr, FC_LS_RJT_UNABLE, FC_LS_RJT_EXP_IN_PROGRESS);
        }
    }
}

// The follow-up of an answered FLOGI in N_Port-to-N_Port mode: our own PLOGI towards the peer,
// then a new pass when the object had settled.
static void FcNPortToNPortFollowUp(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    if (!Base->shared.nPortToNPort) {
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparm: NPort-NPort connectivity...\n");
    if (Discovery == nullptr) {
        return;
    }
    // The PLOGI needs both the object's permission and a CONFIG_LINK already issued. In loopback
    // it goes to our own N_Port ID, otherwise to the next one up: with ID 1, the peer is 2.
    if (Discovery->pointToPointPlogiAllowed && Base->nPortConfigLinkIssued) {
        if (Base->loopback) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleReadSparm: Active-passive side of NPort-NPort: issue PLOGI...\n");
            FcPortIssuePlogi(Discovery, Discovery->shared.nPortId, nullptr, FC_LOGIN_TYPE_FCP);
        } else {
            CrvDebugTraceAdapter(
                adapter, "FcPortHandleReadSparm: Active side of NPort-NPort: issue PLOGI...\n");
            FcPortIssuePlogi(Discovery, Discovery->shared.nPortId + 1, nullptr, FC_LOGIN_TYPE_FCP);
        }
    }
    // Independent of the PLOGI above: a locked object is reset even when none was allowed, as long
    // as the optional reset hook is set.
    if (Discovery->shared.state == FC_DISCOVERY_LOCKED && Base->shared.ops.reset != nullptr) {
        Base->shared.ops.reset(Base, 0);
    }
}

// Type 29: a received FLOGI, or a PLOGI accepted at once.
static void FcAnswerReceivedLogin(BaseDiscoveryObject* Base, IocbContext* Owner) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvStorEventLog(adapter, FC_LOG_RCV_LOGIN_PARAMS_OK, 0, 0, 0, 0);
    FcDiscoveryObject* d = nullptr;
    if (Owner != nullptr && (Owner->flags & FC_CONTEXT_FLAG_AUTH_LOGIN)) {
        d = FcPortCoreGetDiscovery(Base, Owner->discoveryId);
        FcNodeObject* node = d != nullptr ? FcPortFindNode(d, Owner->receivedSId) : nullptr;
        // If the sender has no node or there is no hook, the login falls through to the ordinary
        // accept, and d keeps whatever object was found.
        if (node != nullptr && Base->endPointCheck != nullptr) {
            node->AuthPending = (UCHAR)Base->endPointCheck(Base, d, node);
            node->AuthAttempted = 0;
            // While authentication is pending neither the accept nor the follow-up is done here.
            if (node->AuthPending) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortHandleReadSparm: End-point authentication pending: Did: %X...\n",
                    node->did);
                return;
            }
            // The hook has answered the login.
            FcNPortToNPortFollowUp(Base, d);
            return;
        }
    }
    if (Owner != nullptr) {
        PUCHAR p = Owner->responseArea;
        p[FC_RSP_SECURITY_BYTE] &= (UCHAR)~FC_RSP_SECURITY;
        // A FLOGI answer is sent in the fabric's name, so the local ID is set and marked valid
        // before the accept goes out. The clearing also removes the class 3 frame size that
        // FcFixServiceParameters may have written at byte 74.
        if (Owner->elsCommand == FC_ELS_FLOGI) {
            CrvSanityZeroMemory(p + FC_RSP_CLASS1, FC_RSP_FLOGI_CLEARED);
            Owner->localId = FC_DID_FABRIC;
            Owner->localIdValid = 1;
            CrvDebugTraceAdapter(adapter,
                                 "FcPortHandleReadSparm: Requesting ELS response SId: %X...\n",
                                 Owner->localId);
        }
        FcPortAcceptElsCommand(Owner, nullptr, FALSE, FALSE, FC_PLOGI_PAYLOAD_LENGTH);
    }
    if (d == nullptr) {
        // Without authentication the received login names no object: DiscoveryId 0 answers.
        d = FcPortCoreGetDiscovery(Base, 0);
    }
    FcNPortToNPortFollowUp(Base, d);
}

// Type 41: the passive side of N_Port-to-N_Port registered the peer's PLOGI.
static void FcAnswerPassivePlogi(BaseDiscoveryObject* Base, IocbContext* Owner) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Owner->discovery;
    // With baseMarker set the pointer is not used as a discovery object; the one named by the
    // received discoveryId takes its place.
    if (d == nullptr || d->shared.baseMarker) {
        d = FcPortCoreGetDiscovery(Base, Owner->discoveryId);
    }
    ULONG did = Owner->receivedSId;
    FcNodeObject* node = d != nullptr ? FcPortFindNode(d, did) : nullptr;
    BOOLEAN auth = Base->authenticationExtension != nullptr && Base->endPointCheck != nullptr;
    // Without authentication, or for a sender without a node, the PLOGI is accepted directly in
    // the else branch, even when no discovery object was found.
    if (auth && node != nullptr) {
        node->AuthPending = (UCHAR)Base->endPointCheck(Base, d, node);
        node->AuthAttempted = 1;
        if (node->AuthPending) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleReadSparm: PTP End-point authentication pending: Did: %X...\n", did);
            return;
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleReadSparm: PTP End-point authentication failed to pend: Did: %X: status: %X...\n",
            did, Base->authenticationCode);
        // Not pending means the outcome is already known. Only FC_AUTH_CODE_PROCEED goes on
        // towards the PRLI; any other code drops the reference and logs the node out. d is valid
        // here because the node was found through it.
        if (Base->authenticationCode != FC_AUTH_CODE_PROCEED) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleReadSparm: PLOGI to Did: %X: not issued due to lack of authentication...\n",
                did);
            FcPortDeRefDiscovery(d, FC_DEREF_POLL);
            FcPortUnLogin(node, FC_UNBIND_REASON_LOGOUT);
            return;
        }
    } else {
        FcAcceptLogin(Owner);
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparm: Passive side of NPort-NPort DID: %X...\n",
                         did);
    if (d == nullptr) {
        return;
    }
    // A peer that set the security bit gets no PRLI from here, so the reference is given back.
    if (auth && node != nullptr && node->SecurityBitRcv) {
        FcPortDeRefDiscovery(d, FC_DEREF_POLL);
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleReadSparm: Passive side of NPort-NPort: no PRLI: LoginRefCount: %d...\n",
            (ULONG)d->LoginRefCount);
        return;
    }
    CrvDebugTraceAdapter(
        adapter,
        "FcPortHandleReadSparm: Passive side of NPort-NPort: issue PRLI: LoginRefCount: %d...\n",
        (ULONG)d->LoginRefCount);
    // Waits 20 * 50 microseconds, 1 ms in all, between the accept and the PRLI on this adapter
    // level. It is a busy wait under the adapter lock, so making it longer holds up everything
    // else that needs the lock.
    if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
        for (ULONG i = 0; i < 20; i++) {
            StorPortStallExecution(50);
        }
    }
    // FALSE means no PRLI is outstanding that could finish this login, so the reference is dropped
    // here.
    if (!FcPortIssuePrli(d, did)) {
        FcPortDeRefDiscovery(d, FC_DEREF_POLL);
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleReadSparm: Passive side of NPort-NPort: PRLI failed to pend: LoginRefCount: %d...\n",
            (ULONG)d->LoginRefCount);
    }
}

// Completion of every READ_SPARM issued above. A failure goes to the retry. On success the
// parameters are corrected first and the type is handled second, because the answering functions
// send the response area as they find it.
void FcPortHandleReadSparm(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    MbxContext* m = DhiCommonGetMbxContext(Request);
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparm: Enter with mbStatus = %X...\n",
                         (ULONG)Status);
    if (Status != 0) {
        FcRetryReadSparm(Base, m, Status);
        return;
    }
    ULONG type = Request->requestType;
    // Null for types that answer no login, and then the data is taken from the login template
    // instead of a response area.
    IocbContext* owner = FcIsOwnerType(type) ? (IocbContext*)m->owner : nullptr;
    if (owner != nullptr) {
        FcFixServiceParameters(Base, owner->responseArea, TRUE);
    } else {
        FcFixServiceParameters(Base, Base->f.loginTemplate.virtualAddress, FALSE);
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparm: Mailbox->Type = %X...\n", type);
    switch (type) {
        case FC_MBX_RCV_LOGI_READ_SPARM:
            FcAnswerReceivedLogin(base, owner);
            break;
        case FC_MBX_PASSIVE_READ_SPARM:
            // The passive and re-login answers use the owner without checking it, so the check has
            // to stay here.
            if (owner != nullptr) {
                FcAnswerPassivePlogi(base, owner);
            }
            break;
        case FC_MBX_PT2PT_RELOGIN_READ_SPARM:
            if (owner != nullptr) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortHandleReadSparm: Responding to NPort-NPort re-login: DID: %X...\n",
                    owner->receivedSId);
                FcAcceptLogin(owner);
            }
            break;
        // Types without a received login end up here too; their template and names have already
        // been updated above, so only a trace is left.
        default:
            CrvDebugTraceAdapter(adapter,
                                 "FcPortHandleReadSparm: Unrecognized action type: %d...\n", type);
            break;
    }
}
