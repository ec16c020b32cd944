// Node logins: the login sequence a discovery pass logs in from, the ELS request image every ELS
// of this layer is built on with the PLOGI, PRLI and ADISC payloads, PLOGI and its completion,
// the REG_LOGIN / REG_RPI completion, the FCP and NVMe PRLIs and the end of a node's login
// chain, and the temporary RPI of a request. Adapter lock held throughout; nothing here waits.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

// Event-log codes of this file.
#define FC_LOG_SCSI_TARGET_FOUND 204
// Logged for an accepted FCP PRLI whether or not the port is a target; the NVMe handler logs
// nothing.
#define FC_LOG_PRLI_ACCEPTED 103

// PLOGI and ADISC payload bytes.
#define FC_PLOGI_BB_SC_N_BYTE 10
// Same offset as the byte above: in the request we send, byte 10 has its upper four bits cleared,
// while in the accept bytes 10-11 are read as one big-endian number, and then just for a trace.
#define FC_PLOGI_RECEIVE_SIZE 10  // bytes 10-11 of the accept: receive data field size
// The name offsets count from the start of the payload. Code that holds a pointer to the service
// parameters, four bytes further on, has to subtract 4: the WWPN is then at 16 and the WWNN at 24.
#define FC_PLOGI_WWPN 20
#define FC_PLOGI_WWNN 28
#define FC_SPARM_SECURITY_BYTE 9  // of the service parameters (payload byte 4 on)
#define FC_SPARM_SECURITY_BIT 0x20
#define FC_ADISC_WWPN 8
#define FC_ADISC_WWNN 16
#define FC_ADISC_NPORT_ID 24
#define FC_ALPA_MASK 0xFF  // the AL_PA: low byte of an address on a loop

// PRLI accept bytes.
#define FC_PRLI_RESPONSE_BYTE 6
#define FC_PRLI_RESPONSE_CODE_MASK 0x0F
#define FC_PRLI_ACCEPTED 1
#define FC_PRLI_FLAGS_BYTE 18
#define FC_PRLI_FUNCTIONS_BYTE 19
#define FC_PRLI_TARGET_FUNCTION 0x10
#define FC_PRLI_DISCOVERY_FUNCTION 0x08
// Bit 3 is also FC_PRLI_DISCOVERY_FUNCTION. In an NVMe accept it marks a discovery controller, but
// in an FCP accept it makes the answer count as refused.
#define FC_PRLI_FCP_REFUSED_BITS 0x0D  // bits 0, 2, 3 of byte 19

// ELS request image, word 7.
#define FC_ELS_OWNER_LAST 0x03
#define FC_ELS_ONE_BUFFER 0x04
#define FC_ELS_CLASS_3 0x02
#define FC_ELS_CONTEXT_VPI 0x40  // byte 30 bit 6: word 7 bit 22
#define FC_ELS_CONTEXT_VFI 0x80  // bit 23

// REG_LOGIN mailbox words.
#define FC_REG_LOGIN_RPI_BYTE 4
#define FC_REG_LOGIN_DID_BYTE 8

static CrvDeviceExtension* FcAdapterOf(FcDiscoveryObject* Discovery) {
    return Discovery->shared.port->upperContext;
}

// Guards the Dhi4Ab calls of this code; NVMe and RPI binding exist from this level on.
static BOOLEAN FcIsDhi4(PortObject* Port) {
    return DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4;
}

// The level is tested first, so the Dhi4Ab query is not made on a port below DHI level 4.
BOOLEAN FcPortIsNvmeEnabled(PortObject* Port) {
    return FcIsDhi4(Port) && Dhi4AbIsNvmeModeOn(Port);
}

// Object 0 is the physical port. Any other ID switches the request builders to virtual mode: no
// source address in the image, the VPI as context, and the object's own names in the PLOGI
// payload.
BOOLEAN FcPortIsVirtualMode(FcDiscoveryObject* Discovery) {
    return Discovery->discoveryId != 0;
}

// PLOGI and PRLI may go out only while this holds. It is asked again when a registration
// completes, because a virtual-link clear, on this object or on the base, can arrive while the
// mailbox command is outstanding. An object with no base is judged by its own two flags.
BOOLEAN FcPortIsLinkReady(FcDiscoveryObject* Discovery) {
    BaseDiscoveryObject* base = Discovery->base;
    return Discovery->shared.linkUp && !Discovery->vlinkClearLocalEvent &&
           (base == nullptr || !base->vlinkClearPending);
}

// ---- the login sequence ----

// An own address matches the DID itself or, for a bare AL_PA on a loop, the AL_PA it carries: on
// a public loop the fabric's address keeps the granted AL_PA in its low byte.
static BOOLEAN FcIsOwnAddress(ULONG Own, ULONG Did, BOOLEAN Loop) {
    // Only Own is masked here; the caller passes a Did already cut to 24 bits.
    Own &= FC_LOGIN_SEQUENCE_DID_MASK;
    if (Own == Did) {
        return TRUE;
    }
    // On a loop, own address 0x0101DA matches a bare Did of 0xDA, since both end in 0xDA. A Did of
    // 0x0201DA is above 0xFF and so has to match in full; it is another port.
    return Loop && Own != 0 && Did <= FC_ALPA_MASK && (Own & FC_ALPA_MASK) == Did;
}

// The ID belongs to this port: the base object's address (the granted AL_PA on a loop, the
// N_Port ID from FLOGI), the base's or that of any object chained on it.
static BOOLEAN FcIsOwnId(FcDiscoveryObject* Discovery, ULONG Did) {
    BaseDiscoveryObject* base = Discovery->base;
    // With no base there is no chain to search, so this object's own address is the only one
    // compared.
    if (base == nullptr) {
        return FcIsOwnAddress(Discovery->shared.nPortId, Did, Discovery->shared.loop);
    }
    BOOLEAN loop = base->shared.loop;
    BaseObject* object = base->shared.baseObject;
    // The loop flag is taken from the base for the whole search, so chained objects are compared
    // under the base's topology and not their own.
    if ((object != nullptr && FcIsOwnAddress(object->f.myId, Did, loop)) ||
        FcIsOwnAddress(base->shared.nPortId, Did, loop)) {
        return TRUE;
    }
    // Walks the virtual ports too, which keeps one port of this adapter from logging in to
    // another.
    for (FcDiscoveryObject* d = base->shared.next; d != nullptr; d = d->shared.next) {
        if (FcIsOwnAddress(d->shared.nPortId, Did, loop)) {
            return TRUE;
        }
    }
    return FALSE;
}

// The adapter's diagnostic flags as the login sequence reads them.
#define FC_DIAG_FORCE_LOGIN 0x01  // add the own IDs too
#define FC_DIAG_NO_LOGIN 0x02     // add nothing
// The well-known addresses the login sequence leaves out: 0xFFFFF0 to 0xFFFFFF.
#define FC_WELL_KNOWN_LOGIN_MASK 0xFFFFF0

// The smaller of the base's node limit and the size of the sequence. Taking the minimum keeps the
// write index in FcPortAddLoginSequence below FC_LOGIN_SEQUENCE_ENTRIES even when the base allows
// more nodes than that.
static USHORT FcLoginSequenceCapacity(FcDiscoveryObject* Discovery) {
    USHORT max = Discovery->base != nullptr ? Discovery->base->maxNodeObjects
                                            : (USHORT)FC_LOGIN_SEQUENCE_ENTRIES;
    return max > FC_LOGIN_SEQUENCE_ENTRIES ? (USHORT)FC_LOGIN_SEQUENCE_ENTRIES : max;
}

// FALSE where the DID is excluded, the sequence is full or an NVMe add only marked an FCP entry.
BOOLEAN FcPortAddLoginSequence(FcDiscoveryObject* Discovery, ULONG Did, BOOLEAN Force,
                               UCHAR LoginType) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    // The bits above the DID hold the login type in a stored entry, so anything the caller left
    // there must go before the two are combined.
    Did &= FC_LOGIN_SEQUENCE_DID_MASK;
    // Force lifts the own-ID test alone. The no-login flag, a zero DID and the well-known range
    // below still refuse the add.
    if (adapter->diagFlags & FC_DIAG_FORCE_LOGIN) {
        Force = TRUE;
    }
    if (!Force && FcIsOwnId(Discovery, Did)) {
        return FALSE;
    }
    // The mask covers the last sixteen addresses: 0xFFFFFC & 0xFFFFF0 is 0xFFFFF0 and is refused,
    // while 0xFFFFEF gives 0xFFFFE0 and passes. Logins to the name server and the management
    // server therefore do not come from this sequence.
    if ((adapter->diagFlags & FC_DIAG_NO_LOGIN) || Did == 0 ||
        (Did & FC_WELL_KNOWN_LOGIN_MASK) == FC_WELL_KNOWN_LOGIN_MASK) {
        return FALSE;
    }
    // A count of zero means a new sequence is starting, so the slot index and the refusal count of
    // the previous one are cleared here and not by the caller.
    if (Discovery->LoginSequenceRefCount == 0) {
        Discovery->nextLoginSlot = 0;
        Discovery->loginSequenceRefused = 0;
    }
    if (Discovery->LoginSequenceRefCount >= FcLoginSequenceCapacity(Discovery)) {
        // The post-increment makes just the first refusal of a sequence write a trace; later ones
        // are only counted, so a large fabric does not flood the trace.
        if (Discovery->loginSequenceRefused++ == 0) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAddLoginSequence(%X): login sequence full: %d entries: Id: %X refused...\n",
                (ULONG)Discovery->discoveryId, (ULONG)Discovery->LoginSequenceRefCount, Did);
        }
        return FALSE;
    }
    // An NVMe add first looks for the same DID among the FCP entries, so that a port offering both
    // protocols gets one PLOGI. The entry becomes FC_LOGIN_TYPE_BOTH, the count stays as it is,
    // and FALSE tells the caller that no entry was added.
    if (LoginType == FC_LOGIN_TYPE_NVME) {
        for (ULONG i = 0; i < Discovery->LoginSequenceRefCount; i++) {
            ULONG entry = Discovery->loginSequence[i];
            // The scan ends at the first pure NVMe entry, so it relies on the FCP DIDs being added
            // before the NVMe ones. Entries already merged to BOTH do not stop it.
            if ((entry >> FC_LOGIN_SEQUENCE_TYPE_SHIFT) == FC_LOGIN_TYPE_NVME) {
                break;
            }
            if ((entry & FC_LOGIN_SEQUENCE_DID_MASK) == Did) {
                Discovery->loginSequence[i] =
                    Did | ((ULONG)FC_LOGIN_TYPE_BOTH << FC_LOGIN_SEQUENCE_TYPE_SHIFT);
                CrvDebugTraceAdapter(
                    adapter, "FcPortAddLoginSequence(%X): Id: %X added to existed FCP Did...\n",
                    (ULONG)Discovery->discoveryId, Did);
                return FALSE;
            }
        }
    } else {
        // Any type other than NVMe is stored as FCP, so BOTH enters the sequence only through the
        // merge above.
        LoginType = FC_LOGIN_TYPE_FCP;
    }
    Discovery->loginSequence[Discovery->LoginSequenceRefCount] =
        Did | ((ULONG)LoginType << FC_LOGIN_SEQUENCE_TYPE_SHIFT);
    Discovery->LoginSequenceRefCount++;
    // Kept equal to the count, one past the entry just written.
    Discovery->nextLoginSlot = Discovery->LoginSequenceRefCount;
    CrvDebugTraceAdapter(
        adapter, "FcPortAddLoginSequence(%X): Id: %X added to login sequence: Count: %d...\n",
        (ULONG)Discovery->discoveryId, Did, (ULONG)Discovery->LoginSequenceRefCount);
    return TRUE;
}

// ---- request contexts and the ELS request image ----

IocbContext* FcPortTakeElsContext(FcDiscoveryObject* Discovery) {
    RingObject* ring = Discovery->shared.baseObject->f.rings[FC_ELS_RING];
    IocbContext* c = nullptr;
    // A missing ring has to be tested before the allocator gets it. The three ways to fail give
    // the caller the same null, and nothing needs undoing.
    if (ring == nullptr || DhiCommonAllocIocbContext(ring, nullptr, nullptr, &c) != 0 ||
        c == nullptr) {
        return nullptr;
    }
    // The bookkeeping is put into a known state here, as the completion paths decide by it:
    // discovery, discoveryId and discoverySequence tell a stale answer from a current one, and
    // ioType tells whose login it was.
    c->node = nullptr;
    c->discovery = Discovery;
    c->retryCount = 0;
    c->retryDelay = 0;
    c->retryState = 0;
    c->channel = 0;
    c->savedCompletion = nullptr;
    c->ioType = FC_IOTYPE_NONE;
    c->did = 0;
    // A snapshot of the pass number. If the object starts another pass before the answer arrives,
    // the numbers differ and FcCurrentObject drops the answer.
    c->discoverySequence = Discovery->DiscoverySequence;
    c->discoveryId = Discovery->discoveryId;
    c->dueTick = 0;
    c->channelXri = FC_XRI_NONE;
    c->elsCommand = 0;
    c->loginType = 0;
    // Clears only these two flags and leaves the other bits of the context as the allocator set
    // them.
    c->flags &= (UCHAR) ~(DHI_CONTEXT_FLAG_RETRY_QUEUED | DHI_CONTEXT_FLAG_SPECIAL_ERRORS);
    return c;
}

// A context goes back to the ring it was taken from. Anything still needed from it or from its
// response area has to be read before this call.
void FcPortFreeElsContext(IocbContext* Context) {
    DhiCommonFreeIocbContext(Context->ring, Context);
}

// May be called more than once for a request: a context that already holds an RPI keeps it, so a
// second call cannot leak the first one. PLOGI on a virtual port does this, calling it once itself
// and once through FcPortBuildElsRequest.
void FcPortAllocateTempRPI(PortObject* Port, IocbContext* Context) {
    if (Context->tempRpiHeld) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "FcPortAllocateTempRPI: IocbContext: %X: already has TempRPI: %X...\n",
                             (ULONG)(ULONG_PTR)Context, (ULONG)Context->tempRpi);
        return;
    }
    // DHI-2/3 ports have no temporary RPIs: their hook is absent or answers 0.
    ULONG rpi = Port->ops.AllocateRPI != nullptr ? Port->ops.AllocateRPI(Port) : 0;
    // Zero is the answer for no RPI, so it is not recorded as held. The caller is not told and
    // carries on without one.
    if (rpi != 0) {
        Context->tempRpi = (USHORT)rpi;
        Context->tempRpiHeld = 1;
    }
}

// An explicit timeout on the object wins, with no floor applied. Otherwise it is derived from
// R_A_TOV in milliseconds: 10000 gives 2 * 10000 / 1000 = 20 seconds.
UCHAR FcPortElsTimeout(FcDiscoveryObject* Discovery) {
    if (Discovery->shared.elsTimeout != 0) {
        return Discovery->shared.elsTimeout;
    }
    // Twice R_A_TOV, never below the 2 seconds a request needs to be answered at all.
    ULONG seconds = 2 * Discovery->shared.port->raTov / 1000;
    // The division drops fractions, so short values need the floor: 700 ms gives 1400 / 1000 = 1,
    // which is raised to the floor.
    if (seconds < FC_ELS_TIMEOUT_FLOOR) {
        seconds = FC_ELS_TIMEOUT_FLOOR;
    }
    // The result must fit the one-byte timeout field. 200000 ms would give 400 seconds, which a
    // plain cast would turn into 144; it is held at 255 instead.
    return (UCHAR)(seconds > 0xFF ? 0xFF : seconds);
}

// Builds the image around a payload the caller writes to requestArea itself. ContextField reaches
// the image only on the physical port; a virtual port's discovery ID takes its place. Completion
// routine and argument are left for the caller to set before the start.
void FcPortBuildElsRequest(FcDiscoveryObject* Discovery, IocbContext* Context, ULONG Did,
                           USHORT ContextField, ULONG PayloadLength) {
    PortObject* port = Discovery->shared.port;
    BOOLEAN virtualMode = FcPortIsVirtualMode(Discovery);
    // Two descriptors, the request going out and the response coming in, form a list in the
    // context. The image does not point at the buffers but at that list, hence its length of two
    // descriptors below.
    DhiBdeSet(&Context->bdeList[0], PayloadLength, 0, Context->requestPhysical);
    DhiBdeSet(&Context->bdeList[1], FC_ELS_RESPONSE_SIZE, DHI_BDE_INBOUND,
              Context->responsePhysical);
    Context->bdesInUse = 2;
    DhiIocb* iocb = Context->iocb;
    // Clears what an earlier use left in the image. Adjustments such as FcPortSetControlFields
    // have to come after this function, or they would be wiped here.
    CrvSanityZeroMemory(iocb, sizeof(*iocb));
    DhiBdeSet(&iocb->bde, 2 * sizeof(DhiBde), DHI_BDE_LIST, Context->bdeListPhysical);
    // The source address goes in only for the physical port. A virtual port is identified by the
    // VPI in ulpContext and leaves this word zero.
    iocb->parameter = virtualMode ? 0 : (Discovery->shared.nPortId & FC_LOGIN_SEQUENCE_DID_MASK);
    iocb->word5 = Did & FC_LOGIN_SEQUENCE_DID_MASK;
    iocb->ioTag = Context->ioTag;
    // For a PRLI the physical port puts the node's RPI here. In virtual mode that RPI is dropped
    // in favour of the VPI, and classFlags must say so: 0x02 | 0x40 = 0x42 instead of 0x02.
    iocb->ulpContext = virtualMode ? Discovery->discoveryId : ContextField;
    iocb->ownerStatus = FC_ELS_OWNER_LAST | FC_ELS_ONE_BUFFER;
    iocb->ulpCommand = FC_IOCB_ELS_REQUEST64;
    iocb->classFlags = FC_ELS_CLASS_3 | (virtualMode ? FC_ELS_CONTEXT_VPI : 0);
    iocb->timeout = FcPortElsTimeout(Discovery);
    Context->IocbType = DHI4_IOCB_TYPE_ELS_REQUEST;
    Context->maxResponseLength = FC_ELS_RESPONSE_SIZE;
    Context->payloadLength = PayloadLength;
    // FcPortPlogiResponseHandler finds the node again by this DID, so it is stored masked, just as
    // it went into word 5.
    Context->did = Did & FC_LOGIN_SEQUENCE_DID_MASK;
    if (virtualMode) {
        FcPortAllocateTempRPI(port, Context);
    }
}

// The completion routine and its argument have to be in the context by now, since the request
// belongs to the ring from this call on.
void FcPortStartElsRequest(IocbContext* Context) {
    Context->ring->ops.StartIocbCommand(Context->ring, Context);
}

// The template carries the physical port's parameters, shared by all objects of the base, so it is
// copied and then patched in the copy. Only a virtual port needs its own names written over those
// of the template.
void FcPortBuildPlogiPayload(FcDiscoveryObject* Discovery, PUCHAR Payload) {
    BaseObject* base = Discovery->shared.baseObject;
    CrvSanityMemCopy(Payload, base->f.loginTemplate.virtualAddress, (LONG)FC_LOGIN_PAYLOAD_SIZE);
    Payload[0] = FC_ELS_PLOGI;
    Payload[1] = Payload[2] = Payload[3] = 0;
    // Clears the upper four bits of the byte and keeps the lower four: 0xF3 becomes 0x03.
    Payload[FC_PLOGI_BB_SC_N_BYTE] &= 0x0F;
    if (FcPortIsVirtualMode(Discovery)) {
        CrvSanityMemCopy(Payload + FC_PLOGI_WWPN, Discovery->shared.wwpn, (LONG)FC_WWN_SIZE);
        CrvSanityMemCopy(Payload + FC_PLOGI_WWNN, Discovery->shared.wwnn, (LONG)FC_WWN_SIZE);
    }
}

// Built from zeros instead of a template, so the bytes not written below go out as zero. The names
// come from the discovery object in both modes, unlike in the PLOGI payload.
void FcPortBuildAdiscPayload(FcDiscoveryObject* Discovery, PUCHAR Payload) {
    CrvSanityZeroMemory(Payload, FC_ADISC_PAYLOAD_LENGTH);
    Payload[0] = FC_ELS_ADISC;
    CrvSanityMemCopy(Payload + FC_ADISC_WWPN, Discovery->shared.wwpn, (LONG)FC_WWN_SIZE);
    CrvSanityMemCopy(Payload + FC_ADISC_WWNN, Discovery->shared.wwnn, (LONG)FC_WWN_SIZE);
    // Big-endian on the wire: address 0x010203 becomes the bytes 00 01 02 03.
    FcWriteBe32(Payload, FC_ADISC_NPORT_ID, Discovery->shared.nPortId & FC_LOGIN_SEQUENCE_DID_MASK);
}

// ---- PLOGI ----

BOOLEAN FcPortIssuePlogi(FcDiscoveryObject* Discovery, ULONG Did, IocbContext* Request,
                         UCHAR LoginType) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    PortObject* port = Discovery->shared.port;
    BaseDiscoveryObject* base = Discovery->base;
    // FALSE from here or from one of the tests below means nothing was sent. A Request passed in
    // has not been freed or changed then and stays the caller's to dispose of.
    if (!FcPortIsLinkReady(Discovery)) {
        CrvDebugTraceAdapter(
            adapter, "FcPortIssuePlogi: PLOGI not issued for %X: state: %d:%d:%d:%d...\n", Did,
            (ULONG)Discovery->shared.linkUp, (ULONG)Discovery->vlinkClearLocalEvent,
            base != nullptr ? (ULONG)base->vlinkClearPending : 0, (ULONG)Discovery->shared.state);
        return FALSE;
    }
    FcNodeObject* node = FcPortFindNode(Discovery, Did);
    if (node != nullptr) {
        // The lookup can return a node whose DID is not the one asked for; logging in on its
        // behalf would mark the wrong node as pending.
        if (node->did != Did) {
            CrvDebugTraceAdapter(adapter, "FcPortIssuePlogi: Id mismatch...\n");
            return FALSE;
        }
        if (node->PortLogin) {
            CrvDebugTraceAdapter(
                adapter, "FcPortIssuePlogi: PLOGI not needed for %X: already logged in...\n", Did);
            return FALSE;
        }
        // The two flags cover the whole life of a login in progress: PlogiPending from the send to
        // the accept, RegPending from there to the REG_LOGIN completion. Testing only one would
        // let a second PLOGI out in the other half.
        if (node->PlogiPending || node->RegPending) {
            CrvDebugTraceAdapter(
                adapter, "FcPortIssuePlogi: PLOGI not needed for %X: login pending...\n", Did);
            return FALSE;
        }
        FcPortIndicateStateChange(Discovery, node, FC_STATE_PROGRESS, 0, FC_STATE_MASK_ALL);
    }
    // A caller that brings a Request, such as a channel login, keeps its own ioType, which later
    // decides where the completion goes. A context taken here starts as a discovery PLOGI.
    IocbContext* c = Request;
    if (c == nullptr) {
        c = FcPortTakeElsContext(Discovery);
        if (c == nullptr) {
            FcPortReportEvent(&Discovery->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
            return FALSE;
        }
        c->ioType = FC_IOTYPE_PLOGI;
    }
    FcPortAllocateTempRPI(port, c);
    c->flags |= DHI_CONTEXT_FLAG_SPECIAL_ERRORS;
    c->discovery = Discovery;
    c->node = node;
    c->did = Did;
    c->loginType = LoginType;
    // Set again even though FcPortTakeElsContext did so, because a Request from the caller may
    // have been prepared under another object or in an earlier pass.
    c->discoveryId = Discovery->discoveryId;
    c->discoverySequence = Discovery->DiscoverySequence;
    c->retryCount = Discovery->shared.pointToPoint ? FC_PLOGI_RETRIES_PT2PT : FC_PLOGI_RETRIES;
    c->elsCommand = FC_ELS_PLOGI;
    // The old login state goes before the request is sent, and PlogiPending must be set because
    // the response handler ignores an answer for a node without it. A DID with no node yet is
    // allowed: the node is then created when the registration completes.
    if (node != nullptr) {
        node->PortLogin = 0;
        node->ProcessLogin = 0;
        node->ValidateRequested = 0;
        node->PlogiPending = 1;
        node->LoginType = LoginType;
    }
    // The type is settled before the reference is counted below. A name-server login becomes one
    // of two types, depending on whether a channel asked for it, and REG_LOGIN completion later
    // branches on that.
    if (Did == FC_DID_NAME_SERVER) {
        c->ioType = (Request != nullptr && Request->ioType == FC_IOTYPE_CHANNEL_PLOGI)
                        ? FC_IOTYPE_NS_CHANNEL_PLOGI
                        : FC_IOTYPE_NS_PLOGI;
    } else if (Did == FC_DID_MANAGEMENT_SERVER && Request == nullptr) {
        c->ioType = FC_IOTYPE_MGMT_PLOGI;
    }
    // Only a discovery PLOGI holds the pass open. The hold is dropped with
    // FcPortDeRefDiscovery(FC_DEREF_POLL) when the PLOGI, the registration or the PRLI after it
    // ends; a type added to this test needs the same release in those places.
    if (c->ioType == FC_IOTYPE_PLOGI) {
        Discovery->DiscoveryRefCount++;
    }
    FcPortBuildPlogiPayload(Discovery, c->requestArea);
    // The context field is 0 as there is no RPI for this login yet; REG_LOGIN assigns it after the
    // accept.
    FcPortBuildElsRequest(Discovery, c, Did, 0, FC_PLOGI_PAYLOAD_LENGTH);
    // Must follow FcPortBuildElsRequest, which zeroes the image.
    FcPortSetControlFields(port, base, Discovery, c->iocb, FC_OPTYPE_VPI);
    c->completionRoutine = FcPortPlogiResponseHandler;
    c->completionArgument = Discovery->shared.baseObject;
    FcPortStartElsRequest(c);
    return TRUE;
}

// The object the context was issued for, when it is still the one of its DiscoveryId and the
// answer belongs to the current pass; otherwise the context is freed and null returned.
static FcDiscoveryObject* FcCurrentObject(IocbContext* Context, BaseObject* Base, PCSTR Routine) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    // The ID is checked against the table size before it is used as an index; one out of range
    // counts as stale.
    FcDiscoveryObject* current =
        Context->discoveryId < FC_DISCOVERY_IDS ? base->discoveries[Context->discoveryId] : nullptr;
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    // Compares the pointer with the table before following it. The object may have been deleted or
    // replaced while the request was out, so d must not be dereferenced, not even for a trace,
    // until it has matched.
    if (current != d || d == nullptr) {
        CrvDebugTraceAdapter(adapter, "%s: Stale Discovery Object %X (%X)...\n", Routine,
                             (ULONG)(ULONG_PTR)d, (ULONG)(ULONG_PTR)current);
        FcPortFreeElsContext(Context);
        return nullptr;
    }
    // Same object but a later pass: the answer would otherwise act on the reference count and
    // nodes of a pass it does not belong to.
    if (Context->discoverySequence != d->DiscoverySequence) {
        CrvDebugTraceAdapter(
            adapter,
            "%s: Stale PLOGI for DID: %X: DiscoverySequence: %d: current DiscoverySequence: %d...\n",
            Routine, Context->did, Context->discoverySequence, d->DiscoverySequence);
        FcPortFreeElsContext(Context);
        return nullptr;
    }
    return d;
}

// These two types carry a context owned by a channel, so on failure it is given back and not
// freed.
static BOOLEAN FcIsChannelLogin(IocbContext* Context) {
    return Context->ioType == FC_IOTYPE_CHANNEL_PLOGI ||
           Context->ioType == FC_IOTYPE_NS_CHANNEL_PLOGI;
}

// A channel login that ends here goes back to its channel with no exchange.
static void FcGiveBackChannelLogin(FcNodeObject* Node, IocbContext* Context) {
    // FcPortIssuePlogi replaced the completion routine with its own, so the channel's is put back
    // first. FC_XRI_NONE is what tells the channel that it got no exchange.
    Context->completionRoutine = Context->savedCompletion;
    FcPortChannelXriComplete(Node, Context, FC_XRI_NONE);
}

// No name-server query follows a failed name-server login: the chain's hold goes and the pass
// ends with what it has.
static void FcNameServerLoginFailed(FcDiscoveryObject* Discovery) {
    FcPortReleaseNameServerHold(Discovery);
    FcPortDeRefDiscovery(Discovery, FC_DEREF_NULL);
}

// Ends a PLOGI for good, once no retry is left. The ioType decides who gets the context and which
// hold is released: discovery drops its pass reference, the name server its own hold, a channel
// gets its context back, and the remaining types are only freed.
static void FcPlogiFailed(FcDiscoveryObject* Discovery, FcNodeObject* Node, IocbContext* Context) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    CrvDebugTraceAdapter(adapter, "FcPortPlogiResponseHandler: Exhausted retries for PLOGI...\n");
    if (Node != nullptr) {
        // Lets a later FcPortIssuePlogi try this node again; with the flag left set it would be
        // refused as pending.
        Node->PlogiPending = 0;
    }
    FcPortReportEvent(&Discovery->shared, FC_EVENT_PLOGI_RETRIES_EXHAUSTED, 0);
    switch (Context->ioType) {
        case FC_IOTYPE_NS_PLOGI:
            CrvDebugTraceAdapter(adapter,
                                 "FcPortPlogiResponseHandler: Name server login failed...\n");
            FcPortFreeElsContext(Context);
            FcNameServerLoginFailed(Discovery);
            // A virtual port whose name-server login failed is still reported through the hook, if
            // one is installed, but with null in place of a third argument. This comes after the
            // pass has been released.
            if (FcPortIsVirtualMode(Discovery) && Discovery->base->vportActivated != nullptr) {
                Discovery->base->vportActivated(Discovery->base, Discovery, nullptr);
            }
            return;
        case FC_IOTYPE_PLOGI:
            CrvDebugTraceAdapter(adapter, "FcPortPlogiResponseHandler: Port login failed...\n");
            FcPortFreeElsContext(Context);
            FcPortDeRefDiscovery(Discovery, FC_DEREF_POLL);
            return;
        case FC_IOTYPE_CHANNEL_PLOGI:
        case FC_IOTYPE_NS_CHANNEL_PLOGI:
            CrvDebugTraceAdapter(adapter, "FcPortPlogiResponseHandler: Channel login failed...\n");
            FcGiveBackChannelLogin(Node, Context);
            return;
        default:
            FcPortFreeElsContext(Context);
            return;
    }
}

// Runs when a PLOGI ends. It drops stale answers, then those no longer wanted, then handles
// errors, and on an accept passes the context to FcPortBindToNport for registration. The login
// does not count yet at that point: PortLogin is set only in FcRecordRegistration.
void FcPortPlogiResponseHandler(IocbContext* Context, PVOID Argument) {
    BaseObject* base = (BaseObject*)Argument;
    FcDiscoveryObject* d = FcCurrentObject(Context, base, "FcPortPlogiResponseHandler");
    if (d == nullptr) {
        return;
    }
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    // Looked up again by DID and not taken from Context->node, since a node may have been created
    // or removed while the PLOGI was out. Null is valid here and is tested for below.
    FcNodeObject* node = FcPortFindNode(d, Context->did);
    if (node != nullptr && node->PortLogin) {
        // The node became logged in by another route in the meantime. A channel can use that login
        // at once, so its context goes to FcPortOpenChannel and must not be freed here.
        if (FcIsChannelLogin(Context)) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortPlogiResponseHandler: Channel login duplicated...\n");
            FcPortOpenChannel(node, Context, TRUE, Context->channel);
        } else {
            FcPortFreeElsContext(Context);
        }
        return;
    }
    // A node that exists but no longer waits has had its login called off, so even an accept must
    // not register it.
    if (node != nullptr && !node->PlogiPending) {
        CrvDebugTraceAdapter(
            adapter, "FcPortPlogiResponseHandler: PLOGI not pending: ignoring response...\n");
        FcPortFreeElsContext(Context);
        return;
    }
    if (FcPortElsCommandError(Context)) {
        // FALSE means a retry was queued and the context is in use again. It must not be freed,
        // and PlogiPending stays set for the next answer.
        if (!FcPortHandleElsError(Context, base)) {
            FcPortResponseOf(Context)->parameter = 0;
            return;
        }
        FcPlogiFailed(d, node, Context);
        return;
    }
    PUCHAR accept = Context->responseArea;
    CrvDebugTraceAdapter(adapter,
                         "FcPortPlogiResponseHandler: Receive data field size: %d: DID: %X...\n",
                         (ULONG)FcReadBe16(accept, FC_PLOGI_RECEIVE_SIZE), Context->did);
    if (node != nullptr) {
        node->PlogiPending = 0;
    }
    // The DID sits above a free low byte in the event word: 0x010203 is reported as 0x01020300.
    FcPortReportEvent(&d->shared, FC_EVENT_PLOGI_ACCEPTED, Context->did << 8);
    // Passes the bus address of the service parameters, which begin after the 4-byte command word
    // of the accept. FcPortHandleRegLoginPort steps over the same 4 bytes when it reads the names.
    if (!FcPortBindToNport(base->f.baseDiscovery, d, Context, Context->did,
                           Context->responsePhysical + 4)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortPlogiResponseHandler: Unable to allocate context...\n");
        FcPortReportEvent(&d->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
        // No registration was started, so a channel login ends here and its context returns to the
        // channel.
        if (FcIsChannelLogin(Context)) {
            FcGiveBackChannelLogin(node, Context);
        } else {
            FcPortFreeElsContext(Context);
            if (Context->ioType == FC_IOTYPE_PLOGI) {
                FcPortDeRefDiscovery(d, FC_DEREF_POLL);
            }
        }
        return;
    }
    // Set only once the registration is under way; from here until FcRecordRegistration or the
    // error handler clears it, it keeps another PLOGI from being sent to this node.
    if (node != nullptr) {
        node->RegPending = 1;
    }
}

// ---- REG_LOGIN / REG_RPI ----

static FcDiscoveryObject* FcLoginObject(IocbContext* Login) {
    return Login != nullptr ? (FcDiscoveryObject*)Login->discovery : nullptr;
}

// Common completion of the login mailbox commands: it filters out a reset, sends failures to one
// handler, and splits successes into fabric logins and port logins by the request type.
void FcPortHandleRegLogin(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    CrvDebugTraceAdapter(Base->f.port->upperContext,
                         "FcPortHandleRegLogin: Completion: type: %d: status: %X...\n",
                         Request->requestType, (ULONG)Status);
    // During a reset the completion is dropped before anything is looked up, so no node is changed
    // and no follow-up command is sent.
    if (base->shared.state == FC_DISCOVERY_CLOSED && base->reinitialize) {
        CrvDebugTraceAdapter(
            Base->f.port->upperContext,
            "FcPortHandleRegLogin: Ignoring REG_LOGIN completion: reset in progress...\n");
        return;
    }
    if (Status != 0) {
        FcPortHandleRegLoginError(Base, Request, Status);
        return;
    }
    if (Request->requestType == FC_MBTYPE_FABRIC_LOGIN) {
        FcPortHandleRegLoginFabricMulti(Base, Request, Status);
        return;
    }
    FcPortHandleRegLoginPort(Base, Request, Status);
}

// The node of a completed REG_LOGIN: RPI, DID and state set, the login registered.
static void FcRecordRegistration(FcDiscoveryObject* Discovery, FcNodeObject* Node,
                                 IocbContext* Login, PUCHAR Image, const UCHAR* Sparms) {
    PortObject* port = Discovery->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // The RPI is the low 16 bits of the word at byte 4, little-endian. The DID at byte 8 shares
    // its word with other bits and is masked to 24.
    USHORT rpi = FcReadLe16(Image, FC_REG_LOGIN_RPI_BYTE);
    ULONG did = FcReadLe32(Image, FC_REG_LOGIN_DID_BYTE) & FC_LOGIN_SEQUENCE_DID_MASK;
    // A mismatch is only traced: the RPI from the completed mailbox command is the one recorded,
    // whatever the context had reserved.
    if (FcIsDhi4(port)) {
        if (Login->tempRpiHeld && Login->tempRpi != rpi) {
            CrvDebugTraceAdapter(
                adapter, "FcPortHandleRegLoginPort: RPI: %X: does not match TempRPI: %X...\n",
                (ULONG)rpi, (ULONG)Login->tempRpi);
        } else if (!Login->tempRpiHeld) {
            CrvDebugTraceAdapter(
                adapter, "FcPortHandleRegLoginPort: RPI: %X: was not used as a TempRPI...\n",
                (ULONG)rpi);
        }
    }
    // From here the node counts as logged in. RegPending goes and PortLogin comes in the same
    // step, so there is no moment in which FcPortIssuePlogi would find neither and send again.
    Node->rpi = rpi;
    Node->RegPending = 0;
    Node->did = did;
    Node->PortLogin = 1;
    Node->ForcedOut = 0;
    // Registered in this pass, so seen by it: the pass's end keeps it (only logins it did not
    // see are purged, with or without an RSCN).
    Node->InCurrentConfig = 1;
    Node->InNameServerData = 1;
    // Only a discovery PLOGI on a fabric knows from the login sequence which protocol to try. For
    // the others the type follows the port: with NVMe on it is BOTH, so FcPortIssuePrli tries the
    // NVMe PRLI first and then the FCP one.
    if (Discovery->shared.fabricLoggedIn && !Discovery->shared.pointToPoint &&
        Login->ioType == FC_IOTYPE_PLOGI) {
        Node->LoginType = Login->loginType;
    } else {
        Node->LoginType = FcPortIsNvmeEnabled(port) ? FC_LOGIN_TYPE_BOTH : FC_LOGIN_TYPE_FCP;
    }
    // The RPI is the node's now: the context no longer frees it.
    Login->tempRpiHeld = 0;
    if (FcIsDhi4(port)) {
        Dhi4AbBindRPI(port, rpi, Discovery->vpi, did);
    }
    // Reduced to 0 or 1 because the bit itself, 0x20, is not what the node flags hold.
    UCHAR security = (UCHAR)((Sparms[FC_SPARM_SECURITY_BYTE] & FC_SPARM_SECURITY_BIT) != 0);
    // The bit is kept apart by direction: from a PLOGI the other port sent, or from its accept to
    // ours.
    if (Login->ioType == FC_IOTYPE_RCV_PLOGI || Login->ioType == FC_IOTYPE_RCV_PLOGI_PT2PT) {
        Node->SecurityBitRcv = security;
    } else {
        Node->SecurityBitOrig = security;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleRegLoginPort: New RPI for node: %X: RPI: %X: Did: %X...\n",
                         (ULONG)(ULONG_PTR)Node, (ULONG)rpi, did);
}

// The flag makes this safe to repeat: a node that registers again while it holds its reference is
// not counted twice in LoginRefCount.
static void FcTakeLoginRef(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    if (!Node->HasLoginRef) {
        Node->HasLoginRef = 1;
        Discovery->LoginRefCount++;
    }
}

// MbType 2: a discovery PLOGI. FALSE when the context was handed on.
static void FcRegisteredDiscoveryPlogi(FcDiscoveryObject* Discovery, FcNodeObject* Node,
                                       IocbContext* Login) {
    // Login stays with the caller, which frees it after this returns whichever path was taken. The
    // pass reference from FcPortIssuePlogi is either released here or carried on by the PRLI or
    // the pending authentication.
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    PortObject* port = Discovery->shared.port;
    BaseDiscoveryObject* base = Discovery->base;
    // The pass changed while REG_LOGIN was out. The adapter now holds a registration nobody wants,
    // so on DHI-4 it is unregistered and its RPI freed, and no PRLI follows.
    if (Login->discoverySequence != Discovery->DiscoverySequence) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleRegLoginPort: Stale REG_LOGIN for DID: %X: DiscoverySequence: %d: current DiscoverySequence: %d...\n",
            Node->did, Login->discoverySequence, Discovery->DiscoverySequence);
        if (FcIsDhi4(port)) {
            FcPortBindIssueUnRegRPI(Discovery, Node, FC_MBX_UNREG_ONE_PLOGI, Discovery,
                                    FcPortHandleUnRegLogin);
            port->ops.FreeRPI(port, Node->rpi);
        }
        Node->PortLogin = 0;
        return;
    }
    FcTakeLoginRef(Discovery, Node);
    if (base != nullptr && base->authenticate != nullptr) {
        // TRUE means the answer comes later. The function then returns without releasing the pass,
        // so discovery keeps waiting for this node. FALSE means it is settled, and
        // authenticationCode tells how.
        BOOLEAN answer = base->authenticate(base, Discovery, Node);
        Node->AuthAttempted = 1;
        Node->AuthPending = (UCHAR)answer;
        if (Node->AuthPending) {
            CrvDebugTraceAdapter(
                adapter, "FcPortHandleRegLoginPort: End-point authentication pending: Did: %X...\n",
                Node->did);
            return;
        }
        // Not pending is not yet permission: any code but FC_AUTH_CODE_PROCEED ends this node's
        // chain and logs it out before a PRLI is sent.
        if (base->authenticationCode != FC_AUTH_CODE_PROCEED) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleRegLoginPort: PLOGI to Did: %X: not issued due to lack of authentication...\n",
                Node->did);
            FcPortDeRefDiscovery(Discovery, FC_DEREF_POLL);
            FcPortUnLogin(Node, FC_UNBIND_REASON_LOGOUT);
            return;
        }
    }
    // Tested again because the link was last checked when the PLOGI went out, before the accept
    // and the mailbox command.
    if (!FcPortIsLinkReady(Discovery)) {
        FcPortDeRefDiscovery(Discovery, FC_DEREF_POLL);
        FcPortUnLogin(Node, FC_UNBIND_REASON_LOGOUT);
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleRegLoginPort: PRLI not issued: invalid link state: LoginRefCount: %d...\n",
            (ULONG)Discovery->LoginRefCount);
        return;
    }
    // On TRUE the PRLI takes over the pass reference, and FcPortPrliCompletion or FcPrliFailed
    // drops it. On FALSE nobody else will, so it is dropped here.
    if (!FcPortIssuePrli(Discovery, Node->did)) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleRegLoginPort: PRLI failed to pend...\n");
        FcPortReportEvent(&Discovery->shared, FC_EVENT_PRLI_NOT_SENT, 0);
        FcPortDeRefDiscovery(Discovery, FC_DEREF_POLL);
    }
}

// Turns a good REG_LOGIN into a usable node: finds or creates it from the DID and names, records
// the RPI, then starts what the type of login calls for. Unless a case hands the login context on,
// it is freed at the end.
void FcPortHandleRegLoginPort(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    if (Status != 0) {
        FcPortHandleRegLoginError(Base, Request, Status);
        return;
    }
    MbxContext* m = DhiCommonGetMbxContext(Request);
    IocbContext* login = (IocbContext*)m->owner;
    FcDiscoveryObject* d = FcLoginObject(login);
    if (d == nullptr) {
        return;
    }
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    PUCHAR image = Request->image.bytes;
    // The other port's parameters are in the accept when we sent the PLOGI, but in the request
    // area when it sent one to us. Both start after a 4-byte command word.
    const UCHAR* sparms = login->responseArea + 4;
    if (login->ioType == FC_IOTYPE_RCV_PLOGI || login->ioType == FC_IOTYPE_RCV_PLOGI_PT2PT) {
        sparms = login->requestArea + 4;
    }
    ULONG did = FcReadLe32(image, FC_REG_LOGIN_DID_BYTE) & FC_LOGIN_SEQUENCE_DID_MASK;
    FcNodeObject* node =
        FcPortCreateNodeObject(d, did, sparms + FC_PLOGI_WWNN - 4, sparms + FC_PLOGI_WWPN - 4);
    // With no node the chain stops here, so a discovery PLOGI has to give up its pass reference or
    // the pass would wait for it without end.
    if (node == nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleRegLoginPort: Unable to create node object...\n");
        FcPortReportEvent(&d->shared, FC_EVENT_NO_NODE_AT_REG_LOGIN, 0);
        if (login->ioType == FC_IOTYPE_PLOGI) {
            FcPortDeRefDiscovery(d, FC_DEREF_POLL);
        }
        FcPortFreeElsContext(login);
        return;
    }
    // Has to come before FcRecordRegistration, which overwrites node->rpi; afterwards the old RPI
    // could no longer be found to release it.
    if (node->RpiReserved) {
        FcPortResetNode(node, FC_RESET_RELEASE_OLD_RPI);
    }
    FcRecordRegistration(d, node, login, image, sparms);
    BOOLEAN handedOn = FALSE;
    switch (Request->requestType) {
        case FC_IOTYPE_PLOGI:
            FcRegisteredDiscoveryPlogi(d, node, login);
            break;
        case FC_IOTYPE_NS_PLOGI:
        case FC_IOTYPE_NS_CHANNEL_PLOGI:
            // A virtual-link clear came in during registration. The login is undone and no
            // name-server query is sent; the context is freed below like the others.
            if (!FcPortIsLinkReady(d)) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortHandleRegLoginPort: sns plogi: operation cancelled by vlink_clear: DiscoveryId: %d...\n",
                    (ULONG)d->discoveryId);
                FcPortUnLogin(node, FC_UNBIND_REASON_LOGOUT);
                break;
            }
            d->nameServerNode = node;
            d->nameServerRpi = node->rpi;
            FcTakeLoginRef(d, node);
            // Both kinds record the name-server node, but only the plain login goes on to register
            // with the name server. The channel one gives its context to the channel.
            if (Request->requestType == FC_IOTYPE_NS_CHANNEL_PLOGI) {
                FcPortOpenChannel(node, login, TRUE, login->channel);
                handedOn = TRUE;
            } else {
                FcPortInitiateCT(node, FC_CT_CODE_REGISTRATION);
            }
            break;
        case FC_IOTYPE_FLOGI:
            // Marks the process login as done without a PRLI, so FcPortIssuePrli will answer that
            // none is needed.
            node->ProcessLogin = 1;
            break;
        case FC_IOTYPE_RCV_PLOGI:
        case FC_IOTYPE_RCV_PLOGI_PT2PT: {
            // The received PLOGI is answered with our service parameters once READ_SPARM has
            // written them into its ACC.
            BOOLEAN pt2pt = Request->requestType == FC_IOTYPE_RCV_PLOGI_PT2PT;
            // On a point-to-point link a new PLOGI voids the earlier process login. Both flags
            // must go, or FcPortIssuePrli would refuse to send the next PRLI.
            if (pt2pt) {
                node->ProcessLogin = 0;
                node->PrliPending = 0;
            }
            FcTakeLoginRef(d, node);
            // Success leaves the context with READ_SPARM, failure gives it to
            // FcPortDiscardReceive. In both cases it is no longer ours, which is why handedOn is
            // set after the test and not inside it.
            if (!FcPortIssueReceivedLoginReadSparm(
                    Base->f.baseDiscovery, login,
                    pt2pt ? FC_MBX_PASSIVE_READ_SPARM : FC_MBX_RCV_LOGI_READ_SPARM)) {
                FcPortDiscardReceive(login);
            }
            handedOn = TRUE;
            break;
        }
        case FC_IOTYPE_MGMT_PLOGI:
            d->managementServerNode = node;
            d->managementServerRpi = node->rpi;
            FcTakeLoginRef(d, node);
            FcPortInitiateCT(node, FcPortFdmiStartCode(d));
            break;
        case FC_IOTYPE_CHANNEL_PLOGI:
            node->ChannelLogin = 1;
            FcTakeLoginRef(d, node);
            FcPortOpenChannel(node, login, TRUE, login->channel);
            handedOn = TRUE;
            break;
        default:
            break;
    }
    // Freeing a context that was handed on would pull it from under a running request, so a new
    // case that passes login along must set handedOn.
    if (!handedOn) {
        FcPortFreeElsContext(login);
    }
}

// Failure of the registration after an accepted PLOGI. The node's login state is cleared so that
// it can log in again, and the context is disposed of by request type, much as FcPlogiFailed does
// it.
void FcPortHandleRegLoginError(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    MbxContext* m = DhiCommonGetMbxContext(Request);
    IocbContext* login = (IocbContext*)m->owner;
    FcDiscoveryObject* d = FcLoginObject(login);
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    if (Status == FC_MBXERR_RPI_FULL) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleRegLoginError: Got MBXERR_RPI_FULL...\n");
    } else if (Status == FC_MBXERR_NO_RESOURCES) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleRegLoginError: Got MBXERR_NO_RESOURCES...\n");
    }
    if (d == nullptr) {
        return;
    }
    FcPortReportEvent(&d->shared, FC_EVENT_NO_CONTEXT_REG_LOGIN, (ULONG)Status << 8);
    // Found by the DID of the login, as the failed command has no RPI to offer. There may be no
    // node, since a first login creates it only on success.
    FcNodeObject* node = FcPortFindNode(d, login->did);
    if (node != nullptr) {
        node->PortLogin = 0;
        node->ProcessLogin = 0;
        node->Adisc = 0;
        node->ValidateRequested = 0;
        node->LogoDuringAdisc = 0;
        node->RegPending = 0;
    }
    switch (Request->requestType) {
        case FC_IOTYPE_PLOGI:
            FcPortFreeElsContext(login);
            FcPortDeRefDiscovery(d, FC_DEREF_POLL);
            return;
        case FC_IOTYPE_NS_PLOGI:
            FcPortFreeElsContext(login);
            FcNameServerLoginFailed(d);
            return;
        // The other port is still waiting for an answer to its PLOGI, so the context is used to
        // send a reject instead of being freed.
        case FC_IOTYPE_RCV_PLOGI:
            FcPortRejectElsCommand(login, nullptr, FC_LS_RJT_UNABLE, 0);
            return;
        case FC_IOTYPE_CHANNEL_PLOGI:
        case FC_IOTYPE_NS_CHANNEL_PLOGI:
            FcGiveBackChannelLogin(node, login);
            return;
        default:
            FcPortFreeElsContext(login);
            return;
    }
}

// ---- PRLI ----

BOOLEAN FcPortIssuePrli(FcDiscoveryObject* Discovery, ULONG Did) {
    // TRUE means a PRLI is on its way and its handlers will release the pass; on FALSE nothing was
    // sent and the caller still has that to do.
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    FcNodeObject* node = FcPortFindNode(Discovery, Did);
    if (node == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortIssuePrli: Issuing PRLI to non-existent node...\n");
        FcPortReportEvent(&Discovery->shared, FC_EVENT_PRLI_UNKNOWN_NODE, Did << 8);
        return FALSE;
    }
    // A done or running process login is refused here, so two answers cannot both complete the
    // same node.
    if (node->ProcessLogin || node->PrliPending) {
        CrvDebugTraceAdapter(adapter, "FcPortIssuePrli: PRLI not needed...\n");
        return FALSE;
    }
    IocbContext* c = FcPortTakeElsContext(Discovery);
    if (c == nullptr) {
        FcPortReportEvent(&Discovery->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
        return FALSE;
    }
    // The old types are kept for FcPortPrliCompletion to compare with, and the mask restarts at
    // zero because the answers only add bits. Without the reset a role the port has given up would
    // remain.
    node->SavedTypeMask = node->TypeMask;
    node->PrliPending = 1;
    node->TypeMask = 0;
    // Both the NVMe-only and the BOTH type begin with the NVMe PRLI; its handler sends the FCP one
    // afterwards for BOTH.
    if (node->LoginType != FC_LOGIN_TYPE_FCP) {
        FcPortIssueNvmePrli(Discovery, node, c);
    } else {
        FcPortIssueFcpPrli(Discovery, node, c);
    }
    return TRUE;
}

// Common send path of both PRLIs. It sets all it depends on, retries included, because
// FcPortNvmePrliResponseHandler passes in the context of the finished NVMe PRLI to carry the FCP
// one.
static void FcIssuePrliWith(FcDiscoveryObject* Discovery, FcNodeObject* Node, IocbContext* Context,
                            const UCHAR* Template, ULONG Length, PDHI_IOCB_COMPLETION Completion) {
    PortObject* port = Discovery->shared.port;
    CrvSanityMemCopy(Context->requestArea, Template, (LONG)Length);
    Context->node = Node;
    Context->did = Node->did;
    Context->elsCommand = FC_ELS_PRLI;
    Context->retryCount = FC_PRLI_RETRIES;
    Context->retryState = 0;
    Context->discoveryId = Discovery->discoveryId;
    Context->discoverySequence = Discovery->DiscoverySequence;
    FcPortBuildElsRequest(Discovery, Context, Node->did, Node->rpi, Length);
    // In virtual mode the image just built carries the VPI instead of the node's RPI, so the
    // control fields are filled in here. The physical port needs only the RPI already in
    // ulpContext.
    if (FcPortIsVirtualMode(Discovery)) {
        FcPortSetControlFields(port, Discovery->base, Discovery, Context->iocb, FC_OPTYPE_VPI);
    }
    Context->completionRoutine = Completion;
    Context->completionArgument = Discovery->shared.baseObject;
    FcPortStartElsRequest(Context);
}

// Works on a local copy, since the template is shared by the objects of the base and the target
// bit differs between them.
void FcPortIssueFcpPrli(FcDiscoveryObject* Discovery, FcNodeObject* Node, IocbContext* Context) {
    UCHAR payload[FC_PRLI_FCP_LENGTH];
    BaseObject* base = Discovery->shared.baseObject;
    CrvSanityMemCopy(payload, base->f.fcpPrliTemplate.virtualAddress, (LONG)FC_PRLI_FCP_LENGTH);
    if (Discovery->shared.activateTargetMode) {
        payload[FC_PRLI_FUNCTIONS_BYTE] |= FC_PRLI_TARGET_FUNCTION;
    } else {
        // Cleared explicitly, so the result depends on this object's mode and not on what the
        // template holds.
        payload[FC_PRLI_FUNCTIONS_BYTE] &= (UCHAR)~FC_PRLI_TARGET_FUNCTION;
    }
    FcIssuePrliWith(Discovery, Node, Context, payload, FC_PRLI_FCP_LENGTH,
                    FcPortFcpPrliResponseHandler);
}

// The template is sent as it stands; unlike the FCP one, no bit depends on the object's mode.
void FcPortIssueNvmePrli(FcDiscoveryObject* Discovery, FcNodeObject* Node, IocbContext* Context) {
    BaseObject* base = Discovery->shared.baseObject;
    FcIssuePrliWith(Discovery, Node, Context, base->f.nvmePrliTemplate.virtualAddress,
                    FC_PRLI_NVME_LENGTH, FcPortNvmePrliResponseHandler);
}

// The answer is in the right pass and its node still waits for it: the node, else null (the
// context freed).
static FcNodeObject* FcPendingPrliNode(IocbContext* Context, BaseObject* Base, PCSTR Routine) {
    FcDiscoveryObject* d = FcCurrentObject(Context, Base, Routine);
    if (d == nullptr) {
        return nullptr;
    }
    FcNodeObject* node = (FcNodeObject*)Context->node;
    // A node that stopped waiting has had its PRLI settled elsewhere. The answer is dropped before
    // it can change the types or release the pass a second time.
    if (node == nullptr || !node->PrliPending) {
        CrvDebugTraceAdapter(FcAdapterOf(d), "%s: PRLI not pending: ignoring response...\n",
                             Routine);
        FcPortFreeElsContext(Context);
        return nullptr;
    }
    return node;
}

// The count is in the low 24 bits and the top byte holds flags: 0x01000014 means 20 bytes.
static ULONG FcReceivedLength(IocbContext* Context) {
    return FcPortResponseOf(Context)->bde.sizeFlags & 0x00FFFFFF;
}

// A PRLI that failed, after any retry was ruled out: the node's pass ends as its flags say.
static void FcPrliFailed(FcDiscoveryObject* Discovery, FcNodeObject* Node, IocbContext* Context,
                         PCSTR Routine) {
    // Each way out releases the pass exactly once, either directly or through
    // FcPortPrliCompletion. An exit added here has to do the same.
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    DhiIocb* r = FcPortResponseOf(Context);
    // Worked out before the context is freed, because the response it reads belongs to that
    // context. The status is the upper four bits of ownerStatus.
    BOOLEAN linkDown = (UCHAR)(r->ownerStatus >> 4) == IOSTAT_LOCAL_REJECT &&
                       r->parameterBytes[DHI_IOCB_LOCAL_REJECT_BYTE] == FC_IOERR_LINK_DOWN;
    Node->PrliPending = 0;
    FcPortFreeElsContext(Context);
    // Tested first: a LOGO from the port explains the failure, so the answer is a new login and
    // not a LOGO from our side.
    if (Node->LogoDuringPrli) {
        CrvDebugTraceAdapter(adapter, "%s: Failed PRLI connected to received LOGO: ReLogin...\n",
                             Routine);
        Node->LogoDuringPrli = 0;
        // The re-login starts a PLOGI of its own, which holds the pass from here on; this chain
        // ends now, so the pass is not held up by one for ever.
        FcPortReLogin(Node, FALSE);
        FcPortDeRefDiscovery(Discovery, FC_DEREF_POLL);
        return;
    }
    if (Node->PrliCanceled) {
        CrvDebugTraceAdapter(adapter, "%s: New Nport-FLOGI has canceled pending PRLI...\n",
                             Routine);
        Node->PrliCanceled = 0;
        FcPortDeRefDiscovery(Discovery, FC_DEREF_POLL);
        return;
    }
    // With the link down or the login already gone there is nothing to log out of, so only the
    // pass is released.
    if (linkDown || !Node->PortLogin) {
        FcPortDeRefDiscovery(Discovery, FC_DEREF_POLL);
        return;
    }
    // The NVMe PRLI succeeded and only the FCP one after it failed. The port is still a usable
    // NVMe target, so the chain ends as a success with the types found so far.
    if (FcPortIsNvmeEnabled(Discovery->shared.port) && (Node->TypeMask & FC_TYPE_NVME_TARGET)) {
        FcPortPrliCompletion(Discovery, Node);
        return;
    }
    // A port that accepts the PLOGI but no PRLI is of no use, so it is logged out and its node
    // marked for deletion.
    FcPortIssueLogo(Discovery, Node->did);
    Node->DeleteRequested = 1;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortFcpPrliResponseHandler: Forced out invalid login on DiscoveryId: %d: DiscoveryRefCount %d...\n",
        (ULONG)Discovery->discoveryId, (ULONG)Discovery->DiscoveryRefCount);
    FcPortDeRefDiscovery(Discovery, FC_DEREF_POLL);
}

// A PRLI error: TRUE when a retry was queued (the handler must leave the context alone).
static BOOLEAN FcPrliRetryQueued(FcNodeObject* Node, IocbContext* Context, BaseObject* Base,
                                 PCSTR Routine) {
    DhiIocb* r = FcPortResponseOf(Context);
    CrvDebugTraceAdapter(
        Base->f.port->upperContext,
        "%s: PRLI failed: Status: %X: Word4: %X: response code: %X...\n", Routine,
        (ULONG)(r->ownerStatus >> 4), r->parameter,
        (ULONG)(Context->responseArea[FC_PRLI_RESPONSE_BYTE] & FC_PRLI_RESPONSE_CODE_MASK));
    // Once the port has logged out or the PRLI was cancelled, a retry would use a login that is no
    // longer good, so the error handler is not asked.
    if (Node->LogoDuringPrli || Node->PrliCanceled) {
        return FALSE;
    }
    // Only a failed command can be retried. An answer that arrived but was refused or too short
    // has no command error and goes straight to FcPrliFailed.
    return FcPortElsCommandError(Context) && !FcPortHandleElsError(Context, Base);
}

// Ends the FCP PRLI, whether it was sent alone or after the NVMe one. Since TypeMask is only added
// to, the types found by an earlier NVMe accept are still there when FcPortPrliCompletion judges
// the node.
void FcPortFcpPrliResponseHandler(IocbContext* Context, PVOID Argument) {
    static const char kName[] = "FcPortFcpPrliResponseHandler";
    BaseObject* base = (BaseObject*)Argument;
    FcNodeObject* node = FcPendingPrliNode(Context, base, kName);
    if (node == nullptr) {
        return;
    }
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    PUCHAR a = Context->responseArea;
    // The length is checked before the bytes are read, so a short answer cannot pass on leftovers
    // in the buffer. Function byte 0x10 passes, as 0x10 & 0x0D is 0; 0x18 leaves 0x08 and is
    // refused.
    BOOLEAN accepted =
        !FcPortElsCommandError(Context) && FcReceivedLength(Context) >= FC_PRLI_FCP_LENGTH &&
        (a[FC_PRLI_RESPONSE_BYTE] & FC_PRLI_RESPONSE_CODE_MASK) == FC_PRLI_ACCEPTED &&
        (a[FC_PRLI_RESPONSE_BYTE] & FC_PRLI_ESTABLISH_IMAGE_PAIR) != 0 &&
        (a[FC_PRLI_FUNCTIONS_BYTE] & FC_PRLI_FCP_REFUSED_BITS) == 0;
    if (!accepted) {
        if (FcPrliRetryQueued(node, Context, base, kName)) {
            return;
        }
        // A failure caused by a LOGO or a cancellation is expected and is not reported as an
        // event.
        if (!node->LogoDuringPrli && !node->PrliCanceled) {
            FcPortReportEvent(&d->shared, FC_EVENT_FCP_PRLI_FAILED, node->did << 8);
        }
        FcPrliFailed(d, node, Context, kName);
        return;
    }
    UCHAR functions = a[FC_PRLI_FUNCTIONS_BYTE];
    if (functions & FC_PRLI_TARGET_FUNCTION) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortFcpPrliResponseHandler: found Scsi TARGET: DID: %X, RPI: %X: DiscoveryId: %d...\n",
            node->did, (ULONG)node->rpi, (ULONG)d->discoveryId);
        CrvStorEventLog(adapter, FC_LOG_SCSI_TARGET_FOUND, FcReadBe32(node->wwnn, 0),
                        FcReadBe32(node->wwnn, 4), node->did, node->rpi);
        // Both bits are required; a target that offers only one of them is not enabled for
        // recovery.
        if ((a[FC_PRLI_FLAGS_BYTE] & (FC_PRLI_RETRY | FC_PRLI_TASK_RETRY_ID)) ==
            (FC_PRLI_RETRY | FC_PRLI_TASK_RETRY_ID)) {
            node->Fcp2Recovery = 1;
            CrvDebugTraceAdapter(
                adapter, "FcPortFcpPrliResponseHandler: Node enabled for FCP2 Recovery...\n");
        }
        node->TypeMask |= FC_TYPE_FCP_TARGET;
        FcPortReportEvent(&d->shared, FC_EVENT_FCP_TARGET_FOUND, node->did << 8);
        // The accept's own bit is tested as well because the initiator type is entered in TypeMask
        // only further down.
        if ((node->TypeMask & FC_TYPE_FCP_INITIATOR) || (functions & FC_PRLI_INITIATOR_FUNCTION)) {
            node->InitiatorTarget = 1;
        }
    }
    if (functions & FC_PRLI_INITIATOR_FUNCTION) {
        node->TypeMask |= FC_TYPE_FCP_INITIATOR;
    }
    CrvStorEventLog(adapter, FC_LOG_PRLI_ACCEPTED, node->did, node->TypeMask, node->Fcp2Recovery,
                    0);
    node->PrliPending = 0;
    // The last use of the accept is behind us; functions was copied out of it and the rest works
    // on the node.
    FcPortFreeElsContext(Context);
    // The PRLI was accepted but a new FLOGI has overtaken it, so the node is not brought up and
    // only the pass is released.
    if (node->PrliCanceled) {
        CrvDebugTraceAdapter(adapter, "%s: New Nport-FLOGI has canceled pending PRLI...\n", kName);
        node->PrliCanceled = 0;
        FcPortDeRefDiscovery(d, FC_DEREF_POLL);
        return;
    }
    FcPortPrliCompletion(d, node);
}

// Ends the NVMe PRLI. For a node of type BOTH it is only the first half: whatever the answer, the
// FCP PRLI normally follows on the same context, and the completion is left to that one.
void FcPortNvmePrliResponseHandler(IocbContext* Context, PVOID Argument) {
    static const char kName[] = "FcPortNvmePrliResponseHandler";
    BaseObject* base = (BaseObject*)Argument;
    FcNodeObject* node = FcPendingPrliNode(Context, base, kName);
    if (node == nullptr) {
        return;
    }
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    PUCHAR a = Context->responseArea;
    // Unlike for FCP, neither the image-pair bit nor the refused function bits are looked at.
    BOOLEAN accepted = !FcPortElsCommandError(Context) &&
                       FcReceivedLength(Context) >= FC_PRLI_NVME_LENGTH &&
                       (a[FC_PRLI_RESPONSE_BYTE] & FC_PRLI_RESPONSE_CODE_MASK) == FC_PRLI_ACCEPTED;
    if (!accepted) {
        if (FcPrliRetryQueued(node, Context, base, kName)) {
            return;
        }
        // PrliPending stays set and the context is not freed, since the FCP PRLI goes out on it at
        // once and its handler expects both. A LOGO or cancellation rules this out.
        if (node->LoginType == FC_LOGIN_TYPE_BOTH && node->PortLogin && !node->LogoDuringPrli &&
            !node->PrliCanceled) {
            CrvDebugTraceAdapter(
                adapter, "FcPortNvmePrliResponseHandler: failed NVMEPRLI; now try FCP Prli ...\n");
            FcPortIssueFcpPrli(d, node, Context);
            return;
        }
        FcPrliFailed(d, node, Context, kName);
        return;
    }
    UCHAR functions = a[FC_PRLI_FUNCTIONS_BYTE];
    if (functions & FC_PRLI_TARGET_FUNCTION) {
        node->TypeMask |= FC_TYPE_NVME_TARGET;
        FcPortNvmeBuildTrAddr(node);
        // An entry that points to itself is on no list. The test keeps a node that repeats its
        // PRLI from being linked and counted twice.
        if (IsListEmpty(&node->nvmeTargetLinks)) {
            CrvSanityInsertTailList(&d->nvmeTargetNodes, &node->nvmeTargetLinks);
            d->nvmeTargetCount++;
        }
    }
    if (functions & FC_PRLI_DISCOVERY_FUNCTION) {
        node->TypeMask |= FC_TYPE_NVME_DISCOVERY;
        // Has links of its own, so a port that is both target and discovery controller can be on
        // both lists.
        if (IsListEmpty(&node->nvmeDiscoveryLinks)) {
            CrvSanityInsertTailList(&d->nvmeDiscoveryNodes, &node->nvmeDiscoveryLinks);
            d->nvmeDiscoveryCount++;
        }
    }
    if (functions & FC_PRLI_INITIATOR_FUNCTION) {
        node->TypeMask |= FC_TYPE_NVME_INITIATOR;
    }
    // Checked before the FCP PRLI is sent, so a cancelled login does not start another request.
    if (node->PrliCanceled) {
        node->PrliPending = 0;
        FcPortFreeElsContext(Context);
        CrvDebugTraceAdapter(adapter, "%s: New Nport-FLOGI has canceled pending PRLI...\n", kName);
        node->PrliCanceled = 0;
        FcPortDeRefDiscovery(d, FC_DEREF_POLL);
        return;
    }
    // The pass stays held and PrliPending set: the FCP handler finishes both, even if the FCP PRLI
    // fails.
    if (node->LoginType == FC_LOGIN_TYPE_BOTH) {
        FcPortIssueFcpPrli(d, node, Context);
        return;
    }
    node->PrliPending = 0;
    FcPortFreeElsContext(Context);
    FcPortPrliCompletion(d, node);
}

// Successful end of a node's login chain: works out what changed since the last PRLI, marks the
// process login done, reports a pure FCP target as up, and releases the pass. SavedTypeMask must
// still hold the types from before FcPortIssuePrli cleared them.
void FcPortPrliCompletion(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    Node->TypeChanged = 0;
    Node->FcpTypeGone = 0;
    BOOLEAN wasFcp = (Node->SavedTypeMask & FC_TYPE_FCP_TARGET) != 0;
    BOOLEAN isFcp = (Node->TypeMask & FC_TYPE_FCP_TARGET) != 0;
    // A lost FCP role sets FcpTypeGone as well as TypeChanged, whereas a lost NVMe role further
    // down is only traced.
    if (wasFcp && !isFcp) {
        CrvDebugTraceAdapter(adapter, "FcPortPrliCompletion: FCP type disappeared...\n");
        Node->TypeChanged = 1;
        Node->FcpTypeGone = 1;
    } else if (!wasFcp && isFcp) {
        CrvDebugTraceAdapter(adapter, "FcPortPrliCompletion: FCP type added...\n");
        Node->TypeChanged = 1;
    }
    BOOLEAN wasNvme = (Node->SavedTypeMask & FC_TYPE_NVME_TARGET) != 0;
    BOOLEAN isNvme = (Node->TypeMask & FC_TYPE_NVME_TARGET) != 0;
    if (wasNvme && !isNvme) {
        CrvDebugTraceAdapter(adapter, "FcPortPrliCompletion: NVME type disappeared...\n");
    } else if (!wasNvme && isNvme) {
        CrvDebugTraceAdapter(adapter, "FcPortPrliCompletion: NVME type added...\n");
        Node->TypeChanged = 1;
    }
    // Initiator bits are left out: a port that is only an initiator offers nothing to send I/O to.
    UCHAR usable =
        Node->TypeMask & (FC_TYPE_FCP_TARGET | FC_TYPE_NVME_TARGET | FC_TYPE_NVME_DISCOVERY);
    if (usable != 0) {
        Node->ProcessLogin = 1;
        // An exact comparison: FCP target alone is reported here, but a node that is also an NVMe
        // target or discovery controller is not.
        if (usable == FC_TYPE_FCP_TARGET) {
            FcPortIndicateStateChange(Discovery, Node, FC_STATE_NODE_UP, 0, FC_STATE_MASK_ALL);
            FcPortIndicateStateChange(Discovery, Node, FC_STATE_COMPANION,
                                      FC_MANAGEMENT_NODE_AVAILABLE, FC_STATE_MASK_ALL);
        }
    } else if (Discovery->discoveryId == 0) {
        CrvDebugTraceAdapter(
            adapter, "FcPortPrliCompletion: Initiator only discovered on DiscoveryId 0...\n");
        // On the physical port a node with no usable role still counts as process-logged-in, so no
        // further PRLI is sent to it. On a virtual port the flag stays as it was.
        Node->ProcessLogin = 1;
    }
    // Releases the hold taken for the discovery PLOGI. It comes last, since it can end the pass
    // and the node's state should be final by then.
    FcPortDeRefDiscovery(Discovery, FC_DEREF_POLL);
}
