// ELS, CT and RNID pass-through requests of management tools: the request's lengths and
// addresses checked against the buffer the request arrived in, names turned into an N_Port ID
// or a node, the SrbContext filled for the bridge (which issues the frame over the request's own
// buffer), and the completions that write the outcome into the request and complete the SRB.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/ct_els_passthru.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/names_queries.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/hostif/iocb.h"
#include "crvstor/mgmt/mgmt_services.h"

// The ELS request: command and response lengths, the destination (0: by WWPN), the command
// word, the WWPN; the command bytes and then the response at 16, or at 24 after a WWPN.
#define PTQ_ELS_COMMAND_LENGTH 0
#define PTQ_ELS_RESPONSE_LENGTH 4
#define PTQ_ELS_DID 8
#define PTQ_ELS_COMMAND_WORD 12
#define PTQ_ELS_WWPN 16
#define PTQ_ELS_HEADER 16
#define PTQ_ELS_HEADER_BY_NAME 24
// With the 4-byte command word that goes out in front of them, 252 command bytes make at most 256
// bytes handed to the bridge.
#define PTQ_ELS_COMMAND_MAX 252
#define PTQ_ELS_RESPONSE_MIN 4
// An N_Port ID takes 24 bits, so the top byte of the field is free to mark an address that was
// found by name: 0x010200 is stored as 0xFF010200.
#define PTQ_ELS_NAMED_DID 0xFF000000U
#define PTQ_ELS_WORD 4
#define PTQ_LS_RJT 0x01
#define PTQ_LS_RJT_SIZE 8
#define PTQ_LS_RJT_LENGTH 8
#define PTQ_LS_RJT_LENGTH_BY_NAME 16

// The CT request: destination (0: by WWPN), request length, response room, the WWPN; the
// request and then the room for the response at 12, or at 20 after a WWPN.
#define PTQ_CT_DID 0
#define PTQ_CT_REQUEST_LENGTH 4
#define PTQ_CT_RESPONSE_LENGTH 8
#define PTQ_CT_WWPN 12
#define PTQ_CT_HEADER 12
#define PTQ_CT_HEADER_BY_NAME 20

// CT return codes.
#define PTQ_CT_NOT_ON_FABRIC 0xFFFFFFFFU
// These codes share ReturnCode with the response's byte count, which is what a successful CT
// command leaves there.
#define PTQ_CT_BAD_SERVICE 0xFFFFFFFDU
#define PTQ_CT_NOT_ISSUED 0xFFFFFFFCU
#define PTQ_CT_NO_NODE 0xFFFFFFFAU

// ELS return codes.
#define PTQ_RC_SUCCESS 0
#define PTQ_RC_FAILED 1
#define PTQ_RC_NOT_READY 2
#define PTQ_RC_NOT_FOUND 3

// RNID (HBA API): the WWPN, its type, the response room, the response from 16.
#define PTQ_RNID_WWN 0
#define PTQ_RNID_ROOM 12
#define PTQ_RNID_RESPONSE 16
#define PTQ_RNID_FORMAT 0xDF
#define PTQ_HBA_OK 0
#define PTQ_HBA_ERROR 1
#define PTQ_HBA_ILLEGAL_WWN 5
#define PTQ_HBA_MORE_DATA 7

#define PTQ_WWN_SIZE 8

// The SRB ends as SUCCESS whatever became of the command; the outcome travels in ReturnCode. A
// completion must therefore read the SRB's status and write ReturnCode before it calls this, and
// leave the SRB alone afterwards, since it then belongs to Storport again.
static void PtqComplete(CrvDeviceExtension* Adapter, PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    StorPortNotification(RequestComplete, Adapter, Srb);
}

// FALSE means that the bridge does not hold the request; the issuing routines return TRUE only
// once the bridge has accepted it.
static BOOLEAN PtqInvalid(PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
}

// The SRB's status is left as it is, so a caller that has already set PENDING must replace it
// before answering this way.
static BOOLEAN PtqAnswer(PSRB_IO_CONTROL Header, ULONG ReturnCode) {
    Header->ReturnCode = ReturnCode;
    return FALSE;
}

// The SrbContext of a pass-through, cleared of an earlier request's outcome.
static SrbContextHeader* PtqPrepare(CrvDeviceExtension* Adapter, PVOID Srb) {
    SrbContextHeader* request = &CrvBridgeGetSrbContext(Srb)->header;
    request->adapter = Adapter;
    request->passDescriptorLists = 0;
    request->passRequestList = nullptr;
    request->passResponseList = nullptr;
    // The completions take a status of IOSTAT_LS_RJT here as a reject from the remote port, so a
    // value left by an earlier request could produce a reply that nobody sent.
    request->passCompletionStatus = 0;
    request->passStatus = 0;
    request->passResponseReceived = 0;
    RtlZeroMemory(request->passResponseParameter, sizeof(request->passResponseParameter));
    return request;
}

// Carries the name in and the findings out of the synchronized callback. wwpn points into the
// request's own payload. When no node matches, did and logged keep the values the caller gave
// them, 0 and FALSE.
struct PtqNameLookup {
    const UCHAR* wwpn;
    FcNodeObject* node;
    ULONG did;       // the node's address, logged in or not
    BOOLEAN logged;  // the node is logged in
};

// The address and login state are copied while the lock is held, so both belong to the same
// moment. TRUE does not mean that a node was found; callers test node for that.
static BOOLEAN PtqLookupSynch(PVOID LockArgument, PVOID Context) {
    auto* lookup = (PtqNameLookup*)Context;
    lookup->node = CrvBridgeGetNodeByWwpn((CrvDeviceExtension*)LockArgument, lookup->wwpn);
    if (lookup->node != nullptr) {
        lookup->did = lookup->node->did;
        lookup->logged = CrvBridgeIsNodeLoggedIn(lookup->node);
    }
    return TRUE;
}

// The node the name names, looked up under the adapter lock.
static void PtqLookup(CrvDeviceExtension* Adapter, PtqNameLookup* Lookup) {
    CrvSanityRunSynchronized(Adapter, PtqLookupSynch, Lookup, Adapter->perMessageLock,
                             CRV_ALL_MESSAGES);
}

// ---- ELS ----

static void CrvStorCompleteElsCommand(CrvDeviceExtension* Adapter, PVOID Srb);

// Start-I/O.
BOOLEAN CrvStorIoctlIssueEls(CrvDeviceExtension* Adapter, PVOID Srb) {
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PTQ_ELS_HEADER);
    // This first check covers just the 16 fixed bytes, enough to read the lengths, the address and
    // the command word. The WWPN and the data are covered by the second check, once the layout is
    // known.
    if (payload == nullptr) {
        return PtqInvalid(Srb);
    }
    ULONG commandLength = FcReadLe32(payload, PTQ_ELS_COMMAND_LENGTH);
    ULONG responseLength = FcReadLe32(payload, PTQ_ELS_RESPONSE_LENGTH);
    ULONG did = FcReadLe32(payload, PTQ_ELS_DID);
    BOOLEAN byName = (BOOLEAN)(did == 0);
    ULONG dataOffset = byName ? PTQ_ELS_HEADER_BY_NAME : PTQ_ELS_HEADER;
    // The response is written over the command bytes, so the buffer needs room for the larger of
    // the two and not for their sum. By name, with a 100-byte command and a 200-byte response,
    // that is 24 + 200 = 224 payload bytes.
    ULONG larger = commandLength > responseLength ? commandLength : responseLength;
    if (commandLength > PTQ_ELS_COMMAND_MAX || responseLength < PTQ_ELS_RESPONSE_MIN ||
        CrvStorIoctlGetPayloadRoom(Srb, dataOffset, 1, larger) == nullptr) {
        return PtqInvalid(Srb);
    }
    if (!CrvBridgeIsDiscoveryComplete(Adapter)) {
        return PtqAnswer(header, PTQ_RC_NOT_READY);
    }
    if (byName) {
        PtqNameLookup lookup = {payload + PTQ_ELS_WWPN, nullptr, 0, FALSE};
        PtqLookup(Adapter, &lookup);
        // Login is not required here, unlike for CT: a known node with a nonzero address is
        // enough.
        if (lookup.node == nullptr || lookup.did == 0) {
            return PtqAnswer(header, PTQ_RC_NOT_FOUND);
        }
        did = lookup.did;
    }
    UCHAR code = payload[PTQ_ELS_COMMAND_WORD];
    // Just these three command codes pass. The test comes before the first write to the payload,
    // so a refused request keeps its bytes unchanged.
    if (code != 0x10 && code != 0x18 && code != 0x81) {
        return PtqInvalid(Srb);
    }
    // The code is the word's first byte; the other three are cleared so that the tool's values in
    // them do not go out.
    payload[PTQ_ELS_COMMAND_WORD + 1] = 0;
    payload[PTQ_ELS_COMMAND_WORD + 2] = 0;
    payload[PTQ_ELS_COMMAND_WORD + 3] = 0;
    SrbContextHeader* request = PtqPrepare(Adapter, Srb);
    // The command word goes out right before the command bytes: after a name, from the name's
    // last four bytes (put back at completion), so that the name itself is never sent.
    PUCHAR commandWord = payload + dataOffset - PTQ_ELS_WORD;
    // With an address, commandWord is payload + 12, where the word already stands. With a name it
    // is payload + 20, inside the WWPN at 16 to 23, so those four bytes must be saved before the
    // word is copied over them.
    if (byName) {
        CrvSanityMemCopy(request->passSavedName, commandWord, PTQ_ELS_WORD);
        CrvSanityMemCopy(commandWord, payload + PTQ_ELS_COMMAND_WORD, PTQ_ELS_WORD);
        // Only the copy in the request gets the mark; the local did, which goes to the bridge,
        // stays a plain address.
        FcWriteLe32(payload, PTQ_ELS_DID, did | PTQ_ELS_NAMED_DID);
    }
    request->passRequest = commandWord;
    request->passRequestLength = commandLength + PTQ_ELS_WORD;
    request->passResponse = payload + dataOffset;
    request->passResponseLength = responseLength;
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorIoctlIssueEls: Command length: %d: Response length: %d: Did: %X: Code: %X...\n",
        commandLength, responseLength, did, (ULONG)code);
    // PENDING is set before the issue, because the completion may run before the call returns and
    // a later write would overwrite its status.
    SrbSetSrbStatus(Srb, SRB_STATUS_PENDING);
    if (CrvBridgeIssueElsCommand(Adapter, Srb, did, CrvStorCompleteElsCommand)) {
        return TRUE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorIoctlIssueEls: Failed to issue command...\n");
    // The bridge did not take the command, so the name's last four bytes are put back here instead
    // of in the completion.
    if (byName) {
        CrvSanityMemCopy(commandWord, request->passSavedName, PTQ_ELS_WORD);
    }
    return PtqInvalid(Srb);
}

// Completion path, adapter lock held.
static void CrvStorCompleteElsCommand(CrvDeviceExtension* Adapter, PVOID Srb) {
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PTQ_ELS_HEADER);
    SrbContextHeader* request = &CrvBridgeGetSrbContext(Srb)->header;
    // The address field no longer tells the two layouts apart, since a request by name has had the
    // found address written into it. The place of the command word does: payload + 20 after a
    // name, payload + 12 otherwise.
    BOOLEAN byName = (BOOLEAN)(request->passRequest == payload + PTQ_ELS_WWPN + PTQ_ELS_WORD);
    // The name is restored before the outcome is looked at, so the tool gets it back after success
    // and failure alike.
    if (byName) {
        CrvSanityMemCopy(request->passRequest, request->passSavedName, PTQ_ELS_WORD);
    }
    ULONG returnCode = PTQ_RC_SUCCESS;
    if (SrbGetSrbStatus(Srb) != SRB_STATUS_SUCCESS) {
        returnCode = PTQ_RC_FAILED;
        ULONG dataOffset = byName ? PTQ_ELS_HEADER_BY_NAME : PTQ_ELS_HEADER;
        // The remote port's LS_RJT becomes the reply, where the request holds room for it.
        if (request->passCompletionStatus == IOSTAT_LS_RJT &&
            CrvStorIoctlGetPayload(Srb, dataOffset + PTQ_LS_RJT_SIZE) != nullptr) {
            // Issuing guaranteed as little as 4 response bytes, while the reject takes 8, hence
            // the test of the room just above.
            PUCHAR reply = payload + dataOffset;
            // The reply becomes 01 00 00 00, followed by the four bytes the bridge kept in
            // passResponseParameter.
            RtlZeroMemory(reply, PTQ_ELS_WORD);
            reply[0] = PTQ_LS_RJT;
            CrvSanityMemCopy(reply + PTQ_ELS_WORD, request->passResponseParameter, PTQ_ELS_WORD);
            FcWriteLe32(payload, PTQ_ELS_RESPONSE_LENGTH,
                        byName ? PTQ_LS_RJT_LENGTH_BY_NAME : PTQ_LS_RJT_LENGTH);
            if (byName) {
                // Takes the mark off again: 0xFF010200 becomes 0x00010200.
                FcWriteLe32(payload, PTQ_ELS_DID,
                            FcReadLe32(payload, PTQ_ELS_DID) & ~PTQ_ELS_NAMED_DID);
            }
            // A reject is still an answer from the remote port, so the tool sees success and
            // recognises the reject by the reply's first byte.
            returnCode = PTQ_RC_SUCCESS;
        }
    }
    header->ReturnCode = returnCode;
    CrvDebugTraceAdapter(Adapter, "CrvStorCompleteElsCommand: SrbStatus: %X  ReturnCode: %X...\n",
                         (ULONG)SrbGetSrbStatus(Srb), returnCode);
    PtqComplete(Adapter, Srb);
}

// ---- CT ----

static void CrvStorCompleteCtCommand(CrvDeviceExtension* Adapter, PVOID Srb);

// The whole 32-bit value is compared, so an address with anything in its top byte, such as
// 0x01FFFFFC, does not match.
static BOOLEAN PtqIsFabricService(ULONG Did) {
    return (BOOLEAN)(Did == 0xFFFFF8 || Did == 0xFFFFFA || Did == 0xFFFFFB || Did == 0xFFFFFC);
}

// Start-I/O.
BOOLEAN CrvStorIoctlSendCtCommand(CrvDeviceExtension* Adapter, PVOID Srb) {
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PTQ_CT_HEADER);
    if (payload == nullptr) {
        return PtqInvalid(Srb);
    }
    ULONG did = FcReadLe32(payload, PTQ_CT_DID);
    ULONG requestLength = FcReadLe32(payload, PTQ_CT_REQUEST_LENGTH);
    ULONG responseLength = FcReadLe32(payload, PTQ_CT_RESPONSE_LENGTH);
    ULONG dataOffset = did == 0 ? PTQ_CT_HEADER_BY_NAME : PTQ_CT_HEADER;
    // Unlike ELS, the response room follows the request, so both lengths count. The sum is taken
    // in 64 bits because a request length of 0xFFFFFFFF plus 12 would wrap to 11 in 32 bits and
    // pass as a small offset.
    if (CrvStorIoctlGetPayloadRoom(Srb, (ULONG64)dataOffset + requestLength, 1, responseLength) ==
        nullptr) {
        return PtqInvalid(Srb);
    }
    if (!CrvBridgeIsDiscoveryComplete(Adapter) || !CrvBridgeLoggedInToFabric(Adapter)) {
        return PtqAnswer(header, PTQ_CT_NOT_ON_FABRIC);
    }
    // A tool may give an address only for these services; another port has to be named by its
    // WWPN, which lets the login be checked below.
    if (did != 0 && !PtqIsFabricService(did)) {
        return PtqAnswer(header, PTQ_CT_BAD_SERVICE);
    }
    if (did == 0) {
        PtqNameLookup lookup = {payload + PTQ_CT_WWPN, nullptr, 0, FALSE};
        PtqLookup(Adapter, &lookup);
        if (lookup.node == nullptr || !lookup.logged || lookup.did == 0) {
            return PtqAnswer(header, PTQ_CT_NO_NODE);
        }
        did = lookup.did;
    }
    SrbContextHeader* request = PtqPrepare(Adapter, Srb);
    request->passRequest = payload + dataOffset;
    request->passRequestLength = requestLength;
    request->passResponse = nullptr;
    request->passResponseLength = responseLength;
    SrbSetSrbStatus(Srb, SRB_STATUS_PENDING);
    if (CrvBridgeIssueCtCommand(Adapter, Srb, did, CrvStorCompleteCtCommand)) {
        return TRUE;
    }
    // PtqAnswer leaves the status alone, so PENDING is replaced first. The SRB itself succeeds and
    // the return code reports that nothing was issued, whereas ELS fails the SRB in this case.
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    return PtqAnswer(header, PTQ_CT_NOT_ISSUED);
}

// Completion path, adapter lock held.
static void CrvStorCompleteCtCommand(CrvDeviceExtension* Adapter, PVOID Srb) {
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    SrbContextHeader* request = &CrvBridgeGetSrbContext(Srb)->header;
    UCHAR status = SrbGetSrbStatus(Srb);
    if (status == SRB_STATUS_SUCCESS) {
        // Never more than the room the request gave.
        header->ReturnCode = request->passResponseReceived < request->passResponseLength
                                 ? request->passResponseReceived
                                 : request->passResponseLength;
    } else {
        // The status is widened with its sign, so one with the top bit set becomes a large value:
        // 0x84 turns into 0xFFFFFF84, far from a plausible byte count.
        header->ReturnCode = (ULONG)(LONG)(CHAR)status;
    }
    PtqComplete(Adapter, Srb);
}

// ---- RNID (HBA API) ----

static void CrvHbaApiSendRnidComplete(CrvDeviceExtension* Adapter, PVOID Srb);

// Start-I/O.
BOOLEAN CrvStorHbaApiSendRnid(CrvDeviceExtension* Adapter, PVOID Srb) {
    CrvDebugTraceAdapter(Adapter, "CrvStorHbaApiSendRnid: DataTransferLength= %d",
                         CrvSrbGetDataTransferLength(Srb));
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PTQ_RNID_RESPONSE);
    if (payload == nullptr) {
        return PtqInvalid(Srb);
    }
    // On the way in this field is the tool's claim of how much room it has, checked next against
    // the real buffer; at completion the same field receives the response's size.
    ULONG room = FcReadLe32(payload, PTQ_RNID_ROOM);
    if (CrvStorIoctlGetPayloadRoom(Srb, PTQ_RNID_RESPONSE, 1, room) == nullptr) {
        return PtqAnswer(header, PTQ_HBA_MORE_DATA);
    }
    if (!CrvBridgeIsDiscoveryComplete(Adapter)) {
        return PtqAnswer(header, PTQ_HBA_ERROR);
    }
    PtqNameLookup lookup = {payload + PTQ_RNID_WWN, nullptr, 0, FALSE};
    PtqLookup(Adapter, &lookup);
    if (lookup.node == nullptr) {
        return PtqAnswer(header, PTQ_HBA_ILLEGAL_WWN);
    }
    SrbContextHeader* request = PtqPrepare(Adapter, Srb);
    // The bridge is given the node and a fixed format instead of an address and command bytes,
    // which is why passRequest is left null.
    request->rnidNode = lookup.node;
    request->rnidFormat = PTQ_RNID_FORMAT;
    request->passRequest = nullptr;
    request->passRequestLength = 0;
    request->passResponse = payload + PTQ_RNID_RESPONSE;
    request->passResponseLength = room;
    SrbSetSrbStatus(Srb, SRB_STATUS_PENDING);
    if (CrvBridgeSendRnid(Adapter, Srb, CrvHbaApiSendRnidComplete)) {
        return TRUE;
    }
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    return PtqAnswer(header, PTQ_HBA_ERROR);
}

// Completion path, adapter lock held.
static void CrvHbaApiSendRnidComplete(CrvDeviceExtension* Adapter, PVOID Srb) {
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    PUCHAR payload = CrvStorIoctlGetPayload(Srb, PTQ_RNID_RESPONSE);
    SrbContextHeader* request = &CrvBridgeGetSrbContext(Srb)->header;
    // This size is reported even when the command failed; only a reject turned into a reply
    // replaces it.
    ULONG size = request->passResponseReceived;
    ULONG returnCode = PTQ_HBA_OK;
    if (SrbGetSrbStatus(Srb) != SRB_STATUS_SUCCESS) {
        returnCode = PTQ_HBA_ERROR;
        if (request->passCompletionStatus == IOSTAT_LS_RJT &&
            request->passResponseLength >= PTQ_LS_RJT_SIZE) {
            PUCHAR reply = payload + PTQ_RNID_RESPONSE;
            // The little-endian 1 gives the bytes 01 00 00 00, the same reject header as the ELS
            // completion builds. The room test above relies on passResponseLength having been
            // checked against the buffer at issue.
            FcWriteLe32(reply, 0, 1);
            CrvSanityMemCopy(reply + PTQ_ELS_WORD, request->passResponseParameter, PTQ_ELS_WORD);
            size = PTQ_LS_RJT_SIZE;
            returnCode = PTQ_HBA_OK;
        }
    }
    // For example, a tool that offered 256 bytes finds 8 here after a reject.
    FcWriteLe32(payload, PTQ_RNID_ROOM, size);
    header->ReturnCode = returnCode;
    CrvDebugTraceAdapter(Adapter, "CrvHbaApiSendRnidComplete: rsplen= %d", size);
    PtqComplete(Adapter, Srb);
}
