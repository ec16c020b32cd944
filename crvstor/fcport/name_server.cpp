// Name-server work of an N_Port: the CT requests of the registration, query and FDMI steps
// (one builder, FcPortIssueSnsDiscovery), their completion, the GID_FT answer parsed into the
// login sequence, State Change Registration and the symbolic port name. The next step after
// each answer is chosen in els_errors.cpp. Adapter lock held throughout.
#include <fcbytes.h>

#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

// Codes for CrvStorEventLog. The values logged with them are, in order, the CT command sent, the
// number of entries in an answer, one DID from it, and the code of a rejected answer with its
// reason and explanation.
#define FC_LOG_NS_COMMAND 236
#define FC_LOG_NS_DID_COUNT 238
#define FC_LOG_NS_NEXT_DID 239
#define FC_LOG_NS_ERROR 240

// The CT_IU header (wire order).
#define FC_CT_REVISION 0x01
// Byte offsets into the 16-byte header that starts both requests and answers. Command and maximum
// size are two-byte big-endian fields; the others are single bytes.
#define FC_CT_GS_TYPE 4
#define FC_CT_GS_SUBTYPE 5
#define FC_CT_COMMAND 8
#define FC_CT_MAX_SIZE 10
#define FC_CT_REASON 13
#define FC_CT_EXPLANATION 14
#define FC_CT_DIRECTORY_SERVICE 0xFC
#define FC_CT_NAME_SERVER 0x02

#define FC_CT_GID_FT 0x0171
#define FC_CT_RFT_ID 0x0217
#define FC_CT_RFF_ID 0x021F
#define FC_CT_RNN_ID 0x0213
#define FC_CT_RSNN_NN 0x0239
#define FC_CT_RSPN_ID 0x0218
// The maximum size field counts four-byte words: 1088 words are 4352 bytes, and the 4 words of a
// small request are the 16 bytes of FC_CT_SMALL_RESPONSE.
#define FC_CT_GID_FT_MAX_WORDS 1088
#define FC_CT_SMALL_MAX_WORDS 4
#define FC_CT_SMALL_RESPONSE 16

#define FC_CT_REQUEST_WORD5 0x0220000C  // R_CTL 0x02, TYPE 0x20, DF_CTL 0, F_CTL byte 0x0C
#define FC_IOCB_GEN_REQUEST64 0xC2
#define FC_CT_TIMEOUT 10
#define FC_CT_RETRIES 3

// Each GID_FT entry is four bytes, a control byte and a three-byte DID. The entry 80 01 02 03 is
// the last one and names DID 010203.
#define FC_GID_FT_ENTRY_LAST 0x80
// One byte more than the bare header. An answer of 17 to 19 bytes passes this test but still holds
// no whole entry, so the parsing loop adds nothing.
#define FC_GID_FT_MIN_ANSWER 17

// The feature value is a set of bits, target being 1 and initiator 2, so a port in both roles
// registers 3.
#define FC_FC4_FEATURE_INITIATOR 2
#define FC_FC4_FEATURE_TARGET_INITIATOR 3

#define FC_ELS_SCR 0x62
#define FC_SCR_FULL_REGISTRATION 3
#define FC_SCR_PAYLOAD_LENGTH 8
#define FC_SCR_RETRIES 2
// Well-known address at which the fabric accepts State Change Registration; it is not the name
// server's address.
#define FC_DID_FABRIC_CONTROLLER 0xFFFFFD

constexpr FcEventReport FC_EVENT_NS_ERROR = {FC_REPORT_ERROR, 98};
constexpr FcEventReport FC_EVENT_NS_ACCEPT = {FC_REPORT_INFORMATION, 99};
constexpr FcEventReport FC_EVENT_SCR_FAILED = {FC_REPORT_ERROR, 102};

static CrvDeviceExtension* FcAdapterOf(FcDiscoveryObject* Discovery) {
    return Discovery->shared.port->upperContext;
}

// The step a CREATE XRI code asks for, with its trace; 0 for an unknown code.
static ULONG FcStepOfCode(FcDiscoveryObject* Discovery, ULONG Code) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    // Only the low byte selects the case. The bytes above it are a parameter, which the FDMI code
    // alone uses.
    switch (Code & 0xFF) {
        case FC_CT_CODE_QUERY:
            CrvDebugTraceAdapter(adapter, "FcPortInitiateCT: CREATE XRI for CT has completed...\n");
            return FC_CT_STEP_GID_FT_FCP;
        case FC_CT_CODE_REGISTRATION:
            CrvDebugTraceAdapter(
                adapter, "FcPortInitiateCT: CREATE XRI for Registration has completed...\n");
            return FC_CT_STEP_RFT_ID;
        case FC_CT_CODE_RFF_ID:
            CrvDebugTraceAdapter(adapter, "FcPortInitiateCT: Create XRI for RFF_ID...\n");
            return FC_CT_STEP_RFF_ID_FCP;
        case FC_CT_CODE_NVME_RFF_ID:
            CrvDebugTraceAdapter(adapter, "FcPortInitiateCT: Create XRI for NVME_RFF_ID...\n");
            return FC_CT_STEP_RFF_ID_NVME;
        case FC_CT_CODE_NVME_QUERY:
            CrvDebugTraceAdapter(adapter, "FcPortInitiateCT: CREATE XRI for NVME GIDFT...\n");
            return FC_CT_STEP_GID_FT_NVME;
        case FC_CT_CODE_RNN_ID:
            CrvDebugTraceAdapter(
                adapter, "FcPortInitiateCT: Create XRI for symbolic name registration...\n");
            return FC_CT_STEP_RNN_ID;
        case FC_CT_CODE_RSNN_NN:
            CrvDebugTraceAdapter(
                adapter, "FcPortInitiateCT: Create XRI for symbolic node name registration...\n");
            return FC_CT_STEP_RSNN_NN;
        case FC_CT_CODE_RSPN_ID:
            CrvDebugTraceAdapter(
                adapter, "FcPortInnitiateCT: Create XRI for symbolic port name registration...\n");
            return FC_CT_STEP_RSPN_ID;
        case FC_CT_CODE_FDMI:
            CrvDebugTraceAdapter(adapter, "FcPortInitiateCT: Create XRI for FDMI...\n");
            // The FDMI step travels in the second byte of the code: with 0x05 there, the step is
            // 5. A zero byte gives step 0, which the caller treats like an unknown code.
            return (Code >> 8) & 0xFF;
        default:
            CrvDebugTraceAdapter(adapter, "FcPortInitiateCT: Invalid Create XRI type..\n");
            return 0;
    }
}

// FALSE means that there is no node or no fabric login. TRUE is no proof that a request went out:
// an unknown code also returns TRUE with nothing issued, and FcPortIssueSnsDiscovery reports no
// failure back.
BOOLEAN FcPortInitiateCT(FcNodeObject* Node, ULONG Code) {
    if (Node == nullptr) {
        return FALSE;
    }
    FcDiscoveryObject* d = Node->owner;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    CrvDebugTraceAdapter(adapter, "FcPortInitiateCT: Issuing command type %X to device %X...\n",
                         Code, Node->did);
    // FcStartPhysical clears this flag on a private loop, where there is no name server to ask.
    if (!d->shared.fabricLoggedIn) {
        CrvDebugTraceAdapter(adapter, "FcPortInitiateCT: Not logged into fabric...\n");
        return FALSE;
    }
    ULONG step = FcStepOfCode(d, Code);
    if (step == 0) {
        return TRUE;
    }
    FcPortIssueSnsDiscovery(d, step, Node);
    return TRUE;
}

// ---- the CT requests ----

static void FcPutCtHeader(PUCHAR Payload, UCHAR GsType, UCHAR GsSubtype, USHORT Command,
                          USHORT MaxWords) {
    // Writes only the header fields that are not zero, so the caller must have zeroed the payload
    // first. Otherwise bytes from an earlier use of the request area would go out in the gaps.
    Payload[0] = FC_CT_REVISION;
    Payload[FC_CT_GS_TYPE] = GsType;
    Payload[FC_CT_GS_SUBTYPE] = GsSubtype;
    FcWriteBe16(Payload, FC_CT_COMMAND, Command);
    FcWriteBe16(Payload, FC_CT_MAX_SIZE, MaxWords);
}

// Writes a length byte followed by the characters without a terminator, and returns the payload
// length so far. A 10-character name at offset 20 puts 10 in byte 20, fills bytes 21 to 30 and
// returns 31.
static ULONG FcPutName(PUCHAR Payload, ULONG Offset, PCSTR Name) {
    ULONG n = CrvSanityStrLen(Name);
    // The length has to fit in one byte. Without the limit, a name of 300 characters would be
    // announced as 44 while 300 were copied.
    if (n > 255) {
        n = 255;
    }
    Payload[Offset] = (UCHAR)n;
    CrvSanityMemCopy(Payload + Offset + 1, Name, (LONG)n);
    return Offset + 1 + n;
}

// The payload of a name-server step; its length (0 for a step this builder does not know).
ULONG FcPortBuildNameServerPayload(FcDiscoveryObject* Discovery, ULONG Step, PUCHAR Payload) {
    // Only the DID bits are kept, so the four-byte port identifier field carries nothing else in
    // its top byte.
    ULONG id = Discovery->shared.nPortId & FC_LOGIN_SEQUENCE_DID_MASK;
    BOOLEAN nvme = FcPortIsNvmeEnabled(Discovery->shared.port);
    USHORT small = FC_CT_SMALL_MAX_WORDS;
    switch (Step) {
        case FC_CT_STEP_GID_FT_FCP:
        case FC_CT_STEP_GID_FT_NVME:
            CrvSanityZeroMemory(Payload, 20);
            FcPutCtHeader(Payload, FC_CT_DIRECTORY_SERVICE, FC_CT_NAME_SERVER, FC_CT_GID_FT,
                          FC_CT_GID_FT_MAX_WORDS);
            // Both queries are the same command and differ in this FC-4 type byte alone, which
            // makes the name server list either the FCP or the NVMe ports.
            Payload[19] = Step == FC_CT_STEP_GID_FT_FCP ? FC_PRLI_TYPE_FCP : FC_PRLI_TYPE_NVME;
            return 20;
        case FC_CT_STEP_RFT_ID:
            CrvSanityZeroMemory(Payload, 52);
            FcPutCtHeader(Payload, FC_CT_DIRECTORY_SERVICE, FC_CT_NAME_SERVER, FC_CT_RFT_ID, small);
            FcWriteBe32(Payload, 16, id);
            // Bytes 20 to 51 are a bitmap of FC-4 types in big-endian words. Type / 32 picks the
            // word and type % 32 the bit: FCP, type 8, is bit 8 of word 0, hence bit 0 of byte 22.
            // NVMe, type 0x28 or 40, is bit 8 of word 1, hence bit 0 of byte 26.
            Payload[22] = 0x01;
            if (nvme) {
                Payload[26] = 0x01;
            }
            return 52;
        case FC_CT_STEP_RFF_ID_FCP:
        case FC_CT_STEP_RFF_ID_NVME:
            CrvSanityZeroMemory(Payload, 24);
            FcPutCtHeader(Payload, FC_CT_DIRECTORY_SERVICE, FC_CT_NAME_SERVER, FC_CT_RFF_ID, small);
            FcWriteBe32(Payload, 16, id);
            if (Step == FC_CT_STEP_RFF_ID_FCP) {
                // Target mode affects the FCP registration only; for NVMe the port registers as an
                // initiator in either mode.
                Payload[22] = Discovery->shared.activateTargetMode ? FC_FC4_FEATURE_TARGET_INITIATOR
                                                                   : FC_FC4_FEATURE_INITIATOR;
                Payload[23] = FC_PRLI_TYPE_FCP;
            } else {
                Payload[22] = FC_FC4_FEATURE_INITIATOR;
                Payload[23] = FC_PRLI_TYPE_NVME;
            }
            return 24;
        case FC_CT_STEP_RNN_ID:
            CrvSanityZeroMemory(Payload, 28);
            FcPutCtHeader(Payload, FC_CT_DIRECTORY_SERVICE, FC_CT_NAME_SERVER, FC_CT_RNN_ID, small);
            FcWriteBe32(Payload, 16, id);
            CrvSanityMemCopy(Payload + 20, Discovery->shared.wwnn, FC_WWN_SIZE);
            return 28;
        // This request is keyed by the node name instead of the port identifier, so the WWNN sits
        // right after the header and the name's length byte follows at 24. Zeroing 25 bytes is
        // enough, because FcPutName writes everything beyond.
        case FC_CT_STEP_RSNN_NN:
            CrvSanityZeroMemory(Payload, 25);
            FcPutCtHeader(Payload, FC_CT_DIRECTORY_SERVICE, FC_CT_NAME_SERVER, FC_CT_RSNN_NN,
                          small);
            CrvSanityMemCopy(Payload + 16, Discovery->shared.wwnn, FC_WWN_SIZE);
            return FcPutName(Payload, 24, Discovery->shared.nodeSymbolicName);
        case FC_CT_STEP_RSPN_ID:
            CrvSanityZeroMemory(Payload, 21);
            FcPutCtHeader(Payload, FC_CT_DIRECTORY_SERVICE, FC_CT_NAME_SERVER, FC_CT_RSPN_ID,
                          small);
            FcWriteBe32(Payload, 16, id);
            // The name comes from FcPortConstructPortSymName, which must have run for this
            // discovery object before the step is issued.
            return FcPutName(Payload, 20, Discovery->portSymbolicName);
        default:
            return 0;
    }
}

// Takes a context, builds the payload for the step, describes request and response to the adapter
// and starts the command. If the request cannot be built, discovery is moved on with
// FcPortStartDiscovery instead of waiting for an answer that would never come. Node must not be
// null, as its DID and RPI are read without a test.
void FcPortIssueSnsDiscovery(FcDiscoveryObject* Discovery, ULONG Step, FcNodeObject* Node) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    PortObject* port = Discovery->shared.port;
    CrvDebugTraceAdapter(adapter, "FcPortIssueSnsDiscovery: Issuing command type %X...\n", Step);
    IocbContext* c = FcPortTakeElsContext(Discovery);
    if (c == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueSnsDiscovery: Could not get context...\n");
        FcPortReportEvent(&Discovery->shared, FC_EVENT_NO_IOCB_CONTEXT, 0);
        FcPortStartDiscovery(Discovery);
        return;
    }
    ULONG length;
    // By default the answer lands in the context's own response area with room for 16 bytes. FDMI
    // steps keep that area but offer its full size, and GID_FT replaces the address too.
    ULONG64 response = c->responsePhysical;
    ULONG responseSize = FC_CT_SMALL_RESPONSE;
    if (FcPortIsFdmiStep(Step)) {
        length = FcPortBuildFdmiPayload(Discovery, Step, c->requestArea, DHI_CONTEXT_AREA_SIZE);
        responseSize = DHI_CONTEXT_AREA_SIZE;
    } else {
        length = FcPortBuildNameServerPayload(Discovery, Step, c->requestArea);
    }
    // A port list can be far longer than a context area, so GID_FT answers go to the DMA buffer
    // that belongs to this discoveryId. If there is none, the context must be given back before
    // leaving.
    if (Step == FC_CT_STEP_GID_FT_FCP || Step == FC_CT_STEP_GID_FT_NVME) {
        FcNameServerBuffer buffer;
        if (!FcPortGetNameServerBuffer(Discovery->shared.baseObject, Discovery->discoveryId,
                                       &buffer)) {
            FcPortFreeElsContext(c);
            FcPortStartDiscovery(Discovery);
            return;
        }
        // Joins the two halves of the physical address: high 0x1 and low 0x2000 give 0x100002000.
        // The cast comes before the shift, as shifting a 32-bit value by 32 is undefined.
        response = ((ULONG64)buffer.physicalHigh << 32) | buffer.physicalLow;
        responseSize = FC_DMA_GIDFT_SIZE;
    }
    // Zero from either builder means there is nothing to send for this step, so the context goes
    // back unused and discovery continues.
    if (length == 0) {
        FcPortFreeElsContext(c);
        FcPortStartDiscovery(Discovery);
        return;
    }
    if (Step == FC_CT_STEP_RFT_ID) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueSnsDiscovery: Issuing RFT_ID for Did: %X...\n",
                             Discovery->shared.nPortId);
    } else if (Step == FC_CT_STEP_RFF_ID_FCP || Step == FC_CT_STEP_RFF_ID_NVME) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueSnsDiscovery: Issuing RFF_ID for Did: %X...\n",
                             Discovery->shared.nPortId);
    }
    // FcPortCtResponseHandler works from these fields: the node decides which server the answer
    // belongs to, and retryCount how often the request may be queued again.
    c->ioType = Step;
    c->node = Node;
    c->did = Node->did;
    c->retryCount = FC_CT_RETRIES;
    c->retryState = 0;
    // Entry 0 is the request the adapter reads, entry 1 the response it writes. Only the second
    // carries the inbound flag, so the order and the flags must stay together.
    DhiBdeSet(&c->bdeList[0], length, 0, c->requestPhysical);
    DhiBdeSet(&c->bdeList[1], responseSize, DHI_BDE_INBOUND, response);
    c->bdesInUse = 2;
    DhiIocb* iocb = c->iocb;
    CrvSanityZeroMemory(iocb, sizeof(*iocb));
    // The IOCB points at the list and not at the data, so its size is that of the two list entries
    // in bytes, and the address is the list's physical one.
    DhiBdeSet(&iocb->bde, 2 * sizeof(DhiBde), DHI_BDE_LIST, c->bdeListPhysical);
    iocb->word5 = FC_CT_REQUEST_WORD5;
    iocb->ioTag = c->ioTag;
    // The RPI names the login the request runs under, so the node must already be logged in.
    iocb->ulpContext = Node->rpi;
    // The high four bits are where the completion finds the status; the value set here leaves them
    // zero.
    iocb->ownerStatus = 0x03 | 0x04;
    iocb->ulpCommand = FC_IOCB_GEN_REQUEST64;
    iocb->classFlags = 0x02;
    iocb->timeout = FC_CT_TIMEOUT;
    c->IocbType = DHI4_IOCB_TYPE_CT_REQUEST;
    c->payloadLength = length;
    c->maxResponseLength = responseSize;
    // The completion argument is the port here, while the SCR request passes the base object. Each
    // handler casts it without a check, so routine and argument must be changed together.
    c->completionRoutine = FcPortCtResponseHandler;
    c->completionArgument = port;
    CrvStorEventLog(adapter, FC_LOG_NS_COMMAND, 0, 0, FcReadBe16(c->requestArea, FC_CT_COMMAND), 0);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortIssueSnsDiscovery: Issuing command: Type: %X: Context: %X: Index: %X: response size: %d...\n",
        Step, (ULONG)(ULONG_PTR)c, (ULONG)c->ioTag, responseSize);
    FcPortStartElsRequest(c);
}

// Sorts a CT completion: management-server answers go to the FDMI handler whatever their status,
// good name-server answers are passed on for processing, and errors are either retried or end the
// step.
void FcPortCtResponseHandler(IocbContext* Context, PVOID Argument) {
    PortObject* port = (PortObject*)Argument;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    CrvDeviceExtension* adapter = port->upperContext;
    DhiIocb* r = FcPortResponseOf(Context);
    CrvDebugTraceAdapter(adapter,
                         "FcPortCtResponseHandler: Completion for %X: DiscoveryId: %d...\n",
                         Context->ioType, (ULONG)d->discoveryId);
    FcNodeObject* node = (FcNodeObject*)Context->node;
    // Both node and RPI must match, so a completion from a login whose RPI is no longer the
    // recorded one is not taken for an FDMI answer.
    if (node != nullptr && node == d->managementServerNode && node->rpi == d->managementServerRpi) {
        FcPortFdmiResponseHandler(Context, port);
        return;
    }
    // The status is the high four bits of the byte: 0x37 gives status 3.
    UCHAR status = (UCHAR)(r->ownerStatus >> 4);
    if (status == 0) {
        FcPortAsynchResponseHandler(Context, port);
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortCtResponseHandler: error response from %X: %X, %X...\n",
                         Context->did, (ULONG)status, r->parameter);
    ULONG residual = r->bde.sizeFlags & 0x00FFFFFF;
    // An error with this code and a residual that is not zero still counts as an answer and goes
    // down the same path as success. This test has to come before the retry, or the same query
    // would be sent again for an answer already received.
    if ((r->parameter & 0xFF) == 1 && residual != 0) {
        CrvDebugTraceAdapter(
            adapter, "FcPortCtResponseHandler: Overrun condition: residual: %d...\n", residual);
        FcPortAsynchResponseHandler(Context, port);
        return;
    }
    // A retry makes sense only while attempts are left, the node still holds the name server's
    // current RPI and the link is ready. If one of these fails, the step is given up below.
    if (Context->retryCount != 0 && node != nullptr && node->rpi == d->nameServerRpi &&
        FcPortIsLinkReady(d)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortCtResponseHandler: Queueing retry: IocbContext: %X...\n",
                             (ULONG)(ULONG_PTR)Context);
        Context->retryCount--;
        Context->retryState = FC_RETRY_STATE_WAITING;
        // The due time is at least one tick ahead: at tick 100 a delay of 0 gives 101, a delay of
        // 5 gives 105.
        Context->retryDueTick = d->tickCount + (Context->retryDelay != 0 ? Context->retryDelay : 1);
        Context->flags |= DHI_CONTEXT_FLAG_RETRY_QUEUED;
        // From here the context belongs to the timedRetries list, which is why this path returns
        // without freeing it.
        CrvSanityInsertTailList(&d->timedRetries, &Context->links);
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortCtResponseHandler: Sequence aborted...\n");
    // Discovery moves on without this answer. The context is freed only afterwards, so requests
    // started by that call cannot be handed the same context.
    FcPortStartDiscovery(d);
    FcPortFreeElsContext(Context);
}

// ---- the GID_FT answer ----

static void FcResetLoginSequence(FcDiscoveryObject* Discovery) {
    // Empties the sequence by its counters. The slots themselves are not wiped, so their contents
    // mean nothing until they are filled again.
    Discovery->nextLoginSlot = 0;
    Discovery->nextLoginOrdinal = 0;
    Discovery->LoginSequenceRefCount = 0;
    Discovery->loginSequenceRefused = 0;
}

// Turns a GID_FT answer into login sequence entries. TRUE means at least one DID was added; FALSE
// covers a rejected answer, an empty one, and one whose DIDs were all skipped or refused.
BOOLEAN FcPortHandleNameServerResponse(FcDiscoveryObject* Discovery, const UCHAR* Response,
                                       ULONG Length, BOOLEAN Nvme) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    ULONG id = Discovery->discoveryId;
    // Only the FCP answer starts a new sequence, and the NVMe answer is appended to it. The FCP
    // answer must therefore be handled first, or it would wipe the NVMe entries.
    if (!Nvme) {
        FcResetLoginSequence(Discovery);
    }
    // Limits a reported length to the size of the DMA buffer, so the loop below cannot read past
    // its end.
    if (Length > FC_DMA_GIDFT_SIZE) {
        Length = FC_DMA_GIDFT_SIZE;
    }
    // An answer too short to hold a header gets code 0, which is not an accept, and takes the
    // rejection path with reason and explanation 0.
    USHORT code = Length >= 16 ? FcReadBe16(Response, FC_CT_COMMAND) : 0;
    if (code != FC_CT_ACCEPT) {
        UCHAR reason = Length >= 16 ? Response[FC_CT_REASON] : 0;
        UCHAR explanation = Length >= 16 ? Response[FC_CT_EXPLANATION] : 0;
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleNameServerResponse(%X): Error on Name Server Response: %X: %X: %X...\n",
            id, (ULONG)code, (ULONG)reason, (ULONG)explanation);
        // Reason and explanation share one logged value, with the reason in the low byte: reason
        // 0x09 and explanation 0x07 are logged as 0x0709.
        CrvStorEventLog(adapter, FC_LOG_NS_ERROR, 0, 0, code, reason | ((ULONG)explanation << 8));
        FcPortReportEvent(&Discovery->shared, FC_EVENT_NS_ERROR, 0);
        return FALSE;
    }
    // The subtraction cannot wrap, because an answer under 16 bytes has already returned. The
    // count comes from the length alone: 28 bytes give 3, even if the last-entry flag ends the
    // list sooner.
    ULONG count = (Length - 16) / 4;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortHandleNameServerResponse(%X): Name Server Response: Size: %d: count: %d...\n", id,
        Length, count);
    FcPortReportEvent(&Discovery->shared, FC_EVENT_NS_ACCEPT, 0);
    CrvStorEventLog(adapter, FC_LOG_NS_DID_COUNT, 0, 0, count, 0);
    if (Length < FC_GID_FT_MIN_ANSWER) {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleNameServerResponse (%X): %d Dids added to login sequence...\n",
            id, 0U);
        return FALSE;
    }
    ULONG added = 0;
    BOOLEAN last = FALSE;
    ULONG offset = 16;
    // The flag is tested before the next entry is read, so the entry carrying it is still used.
    // With a length of 24, entries at 16 and 20 are read; the one at 24 would end at 28 and is
    // not.
    for (; offset + 4 <= Length && !last; offset += 4) {
        // Read before the DID is tested, so that a closing entry with DID 0 still ends the list.
        last = (Response[offset] & FC_GID_FT_ENTRY_LAST) != 0;
        ULONG did = FcReadBe32(Response, offset) & FC_LOGIN_SEQUENCE_DID_MASK;
        if (did == 0) {
            continue;
        }
        CrvStorEventLog(adapter, FC_LOG_NS_NEXT_DID, 0, 0, did, 0);
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleNameServerResponse(%X): Did: %X: retrieved from name server...\n",
            id, did);
        FcNodeObject* node = FcPortFindNode(Discovery, did);
        // A port whose node has Adisc set is already being validated, so it gets no login entry
        // here and does not count as added.
        if (node != nullptr && node->Adisc) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleNameServerResponse (%X): Did: %X: validation requested or pending...\n",
                id, did);
            continue;
        }
        // Counts only what the sequence accepted, so DIDs it refuses can leave the result FALSE
        // even though the name server listed ports.
        if (FcPortAddLoginSequence(Discovery, did, FALSE,
                                   Nvme ? FC_LOGIN_TYPE_NVME : FC_LOGIN_TYPE_FCP)) {
            added++;
        }
    }
    if (!last && Length == FC_DMA_GIDFT_SIZE) {
        // The answer filled the buffer without its last entry: the name server knows more ports
        // than one query returns. What fitted is used.
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleNameServerResponse(%X): answer fills the %d-byte buffer without the last entry: further DIDs not retrieved...\n",
            id, Length);
    }
    // This counter is reset together with the sequence, so after an NVMe answer it can still
    // include DIDs refused from the FCP answer before it.
    if (Discovery->loginSequenceRefused != 0) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleNameServerResponse(%X): %d Dids refused: login sequence full...\n", id,
            (ULONG)Discovery->loginSequenceRefused);
    }
    CrvDebugTraceAdapter(
        adapter, "FcPortHandleNameServerResponse (%X): %d Dids added to login sequence...\n", id,
        added);
    return added != 0;
}

// ---- State Change Registration ----

BOOLEAN FcPortIssueRscnRegistration(FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    PortObject* port = Discovery->shared.port;
    // FALSE is returned only when no context is available. Unlike FcPortIssueSnsDiscovery, this
    // method does not restart discovery then, so the caller has to act on the result.
    IocbContext* c = FcPortTakeElsContext(Discovery);
    if (c == nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortIssueRscnRegistration: Could not get IocbContext...\n");
        FcPortReportEvent(&Discovery->shared, FC_EVENT_NO_IOCB_CONTEXT, 0);
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortIssueRscnRegistration: Issuing ELS_CMD_SCR: DiscoveryId: %d...\n",
                         (ULONG)Discovery->discoveryId);
    PUCHAR p = c->requestArea;
    CrvSanityZeroMemory(p, FC_SCR_PAYLOAD_LENGTH);
    // The ELS command code is the first byte of the payload and the registration function the last
    // of its 8 bytes. Those between are reserved and must stay zero.
    p[0] = FC_ELS_SCR;
    p[7] = FC_SCR_FULL_REGISTRATION;
    c->elsCommand = FC_ELS_SCR;
    c->retryCount = FC_SCR_RETRIES;
    if (FcPortIsVirtualMode(Discovery)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortIssueRscnRegistration: Virtual mode: DiscoveryId: %d...\n",
                             (ULONG)Discovery->discoveryId);
    }
    FcPortBuildElsRequest(Discovery, c, FC_DID_FABRIC_CONTROLLER, 0, FC_SCR_PAYLOAD_LENGTH);
    FcPortSetControlFields(port, Discovery->base, Discovery, c->iocb, FC_OPTYPE_VPI);
    // The Fabric Controller has no node object here whose RPI could be used, so a temporary one is
    // allocated for this request. That has to happen before the request is started.
    FcPortAllocateTempRPI(port, c);
    c->completionRoutine = FcPortScrResponseHandler;
    c->completionArgument = Discovery->shared.baseObject;
    FcPortStartElsRequest(c);
    return TRUE;
}

// Registration does not gate discovery: once the error handler has let the completion through,
// success and failure both lead on to the name-server query. A failure only adds an event report.
void FcPortScrResponseHandler(IocbContext* Context, PVOID Argument) {
    BaseObject* base = (BaseObject*)Argument;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    DhiIocb* r = FcPortResponseOf(Context);
    UCHAR status = (UCHAR)(r->ownerStatus >> 4);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortScrResponseHandler: response from: %X: ulpStatus: %X: statLocalError: %X...\n",
        Context->did, (ULONG)status, (ULONG)r->parameterBytes[DHI_IOCB_LOCAL_REJECT_BYTE]);
    // FALSE from FcPortHandleElsError means that this completion is not to be finished here. The
    // method then leaves at once, without freeing the context or starting the query.
    if (FcPortElsCommandError(Context) && !FcPortHandleElsError(Context, base)) {
        return;
    }
    if (status != 0) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortScrResponseHandler: State Change Registration FAILed...\n");
        FcPortReportEvent(&d->shared, FC_EVENT_SCR_FAILED, 0);
    } else {
        CrvDebugTraceAdapter(adapter,
                             "FcPortScrResponseHandler: State Change Registration SUCCESSful...\n");
    }
    // Freed before the query, which takes a context of its own. Context must not be read from here
    // on; d was fetched at the top for that reason.
    FcPortFreeElsContext(Context);
    CrvDebugTraceAdapter(
        adapter, "FcPortScrResponseHandler: Initiating name server read: DiscoveryId: %d...\n",
        (ULONG)d->discoveryId);
    // The query code becomes the FCP GID_FT step. Without a name-server node there is nothing to
    // ask, so discovery goes on directly.
    if (d->nameServerNode != nullptr) {
        FcPortInitiateCT(d->nameServerNode, FC_CT_CODE_QUERY);
    } else {
        FcPortStartDiscovery(d);
    }
}

// Builds the port's symbolic name from its WWPN, its discovery id and, if there is one, its
// virtual port name. The RSPN_ID step later registers the result.
void FcPortConstructPortSymName(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    USHORT id = Discovery->discoveryId;
    const UCHAR* wwpn = Discovery->shared.wwpn;
    // The eight WWPN bytes are split in big-endian order: 10 00 00 00 AA BB CC DD gives high
    // 0x10000000 and low 0xAABBCCDD. The helper below takes the low half first.
    ULONG high = FcReadBe32(wwpn, 0);
    ULONG low = FcReadBe32(wwpn, 4);
    // The range test protects the array index: FC_DISCOVERY_ID_NONE or any other id beyond the
    // table gives no virtual port name instead of a read past its end.
    PCSTR vportName = id < FC_DISCOVERY_IDS ? Base->vportName[id] : nullptr;
    CHAR name[CRV_SYMBOLIC_NAME_SIZE];
    CrvSanityMakeSymbolicName(low, high, id, vportName, name);
    // The whole field is cleared first, so a shorter new name leaves no tail of a longer old one
    // behind its terminator.
    CrvSanityZeroMemory(Discovery->portSymbolicName, sizeof(Discovery->portSymbolicName));
    CrvSanityStrCopy(Discovery->portSymbolicName, name);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortConstructPortSymName: discoveryId: %d: loaded with node symbolic name: %s...\n",
        (ULONG)id, Discovery->shared.nodeSymbolicName);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortConstructPortSymName: discoveryId: %d: loaded with port symbolic name: %s...\n",
        (ULONG)id, Discovery->portSymbolicName);
}
