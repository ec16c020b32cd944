// Name-server CT requests: the CT_IU as the driver builds it for the directory service, with
// each command's payload and request length. Any IRQL; no lock (the buffer belongs to the one
// name-server command in flight, or to the caller's mailbox command).
#include "tvport/core/io.h"
#include "tvport/core/response.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"

#define TV_CT_REVISION 0x01
#define TV_GS_TYPE_DIRECTORY 0xFC
#define TV_GS_SUBTYPE_NAME_SERVER 0x02
#define TV_FC4_TYPE_FCP 0x08
#define TV_FC4_FEATURE_INITIATOR 0x02

// The current port's own identifier (domain, area, AL_PA) and node name.
static VOID TvCurrentPortIdentity(TvDeviceExtension* Adapter, const UCHAR** PortId,
                                  const UCHAR** NodeName) {
    if (Adapter->CurrentVpIndex == 0) {
        *PortId = Adapter->AdapterPortId;
        *NodeName = Adapter->NodeName;
        return;
    }
    const TvVpTableEntry* vp = &Adapter->VpTable[Adapter->CurrentVpIndex];
    *PortId = vp->PortId;
    *NodeName = vp->NodeName;
}

static VOID TvPutPortId(PUCHAR At, const UCHAR* PortId) {
    At[0] = PortId[0];
    At[1] = PortId[1];
    At[2] = PortId[2];
}

ULONG TvBuildSnsCtIu(TvDeviceExtension* Adapter, PUCHAR CtIu, USHORT Command, ULONG Argument,
                     ULONG ResponseBytes) {
    // Header and payload are zeroed as a whole, so that no byte of an earlier command or
    // response is sent again (the scope word of GID_FT and GNN_FT is written only when set).
    TvZeroMemory(CtIu, TV_CT_IU_BUILT_BYTES);
    CtIu[0] = TV_CT_REVISION;
    CtIu[4] = TV_GS_TYPE_DIRECTORY;
    CtIu[5] = TV_GS_SUBTYPE_NAME_SERVER;
    CtIu[8] = (UCHAR)(Command >> 8);
    CtIu[9] = (UCHAR)Command;
    if (Command == TV_GS_GA_NXT || Command == TV_GS_GID_FT || Command == TV_GS_GNN_FT) {
        // The response less its header, in words of 4 bytes.
        const ULONG words =
            ResponseBytes > TV_CT_IU_HEADER_BYTES ? (ResponseBytes - TV_CT_IU_HEADER_BYTES) / 4 : 0;
        CtIu[10] = (UCHAR)(words >> 8);
        CtIu[11] = (UCHAR)words;
    }
    const UCHAR argumentId[3] = {(UCHAR)(Argument >> 16), (UCHAR)(Argument >> 8), (UCHAR)Argument};
    const UCHAR* ownId = nullptr;
    const UCHAR* ownNode = nullptr;
    TvCurrentPortIdentity(Adapter, &ownId, &ownNode);
    switch (Command) {
        case TV_GS_GID_FT:
        case TV_GS_GNN_FT:
            if (Argument != 0) {
                FcWriteBe32(CtIu, 16, Argument);
            }
            return 20;
        case TV_GS_GA_NXT:
            TvPutPortId(CtIu + 17, argumentId);
            return TV_CT_IU_LONG_REQUEST;
        case TV_GS_GPN_ID:
        case TV_GS_GFPN_ID:
            TvPutPortId(CtIu + 17, argumentId);
            return 20;
        case TV_GS_RNN_ID:
            TvPutPortId(CtIu + 17, ownId);
            RtlCopyMemory(CtIu + 20, ownNode, 8);
            return 28;
        case TV_GS_RFT_ID:
            TvPutPortId(CtIu + 17, argumentId);
            CtIu[22] = 0x01;  // FC-4 TYPEs bitmap: type 0x08 (FCP) only
            return 52;
        case TV_GS_RFF_ID:
            TvPutPortId(CtIu + 17, argumentId);
            CtIu[22] = TV_FC4_FEATURE_INITIATOR;
            CtIu[23] = TV_FC4_TYPE_FCP;
            return 24;
        case TV_GS_RSPN_ID: {
            TvPutPortId(CtIu + 17, ownId);
            ULONG length = Adapter->SymbolicPortNameLength;
            if (length > TV_CT_SYMBOLIC_NAME_BYTES) {
                length = TV_CT_SYMBOLIC_NAME_BYTES;
            }
            CtIu[20] = (UCHAR)length;
            if (Adapter->CurrentVpIndex == 0) {
                RtlCopyMemory(CtIu + 21, Adapter->SymbolicPortName, length);
            } else if (Adapter->CurrentVpIndex < Adapter->MaxVp) {
                RtlCopyMemory(CtIu + 21, Adapter->VpTable[Adapter->CurrentVpIndex].VirtualName,
                              TV_CT_SYMBOLIC_NAME_BYTES);
            }
            return length + 22;
        }
        case TV_GS_RSNN_NN: {
            RtlCopyMemory(CtIu + 16, ownNode, 8);
            // The field holds 64 bytes; a longer name is sent cut to them.
            ULONG length = Adapter->SymbolicNodeNameLength;
            if (length > TV_CT_SYMBOLIC_NAME_BYTES) {
                length = TV_CT_SYMBOLIC_NAME_BYTES;
            }
            CtIu[24] = (UCHAR)length;
            RtlCopyMemory(CtIu + 25, Adapter->SymbolicNodeName, length);
            return length + 25;
        }
        default:
            TvPutPortId(CtIu + 17, argumentId);
            return TV_CT_IU_LONG_REQUEST;
    }
}

// ---- the CT pass-through sender ------------------------------------------------------------

#define TV_NS_LOOP_ID 0x07FC

ULONG TvSendSrblessCtCommandToRcp24(TvDeviceExtension* Adapter, UCHAR Server,
                                    ULONG64 CommandPhysical, ULONG CommandLength,
                                    ULONG64 ResponsePhysical, ULONG ResponseLength, USHORT Timeout,
                                    UCHAR VpIndex) {
    TvCtPassThroughIocb entry;
    TvZeroMemory(&entry, sizeof(entry));
    entry.EntryType = TV_ET_CT_PASSTHROUGH;
    entry.EntryCount = 1;
    entry.SystemDefined = TV_SYS_RING;
    entry.NPortHandle = Server == TV_CT_SERVER_MANAGEMENT ? TvGetVpMsLoopId(Adapter, VpIndex)
                                                          : (USHORT)TV_NS_LOOP_ID;
    entry.CommandSegments = 1;
    entry.VpIndex = VpIndex;
    entry.Timeout = Timeout;
    entry.ResponseSegments = 1;
    entry.ResponseByteCount = ResponseLength;
    entry.CommandByteCount = CommandLength;
    entry.CommandAddressLow = (ULONG)CommandPhysical;
    entry.CommandAddressHigh = (ULONG)(CommandPhysical >> 32);
    entry.CommandLength = CommandLength;
    entry.ResponseAddressLow = (ULONG)ResponsePhysical;
    entry.ResponseAddressHigh = (ULONG)(ResponsePhysical >> 32);
    entry.ResponseLength = ResponseLength;
    ULONG signature = AQ_IOCB_SIG_NS_CMD;
    if (CommandPhysical != 0 && CommandPhysical == Adapter->UncachedRegionPhysical[TV_UR_SHARED]) {
        signature = AQ_IOCB_SIG_FDMI;
    } else if (CommandPhysical != 0 &&
               CommandPhysical == Adapter->UncachedRegionPhysical[TV_UR_GFO]) {
        signature = AQ_IOCB_SIG_GFO;
    }
    const ULONG result = TvPostInternalEntry(Adapter, (PUCHAR)&entry, signature);
    if (result == TV_POST_RING_FULL) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendSrblessCtCommandToRcp24: Request Q is full\n");
    } else if (result == TV_POST_NO_SLOT) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendSrblessCtCommandToRcp24: No tag handles left\n");
    }
    return result;
}

ULONG TvSendSrblessCtCommandToRcp(TvDeviceExtension* Adapter, UCHAR Server, ULONG64 CommandPhysical,
                                  ULONG CommandLength, ULONG64 ResponsePhysical,
                                  ULONG ResponseLength, USHORT Timeout, UCHAR VpIndex) {
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendSrblessCtCommandToRcp: Error sending marker\n");
        return TV_CT_SEND_MARKER_FAILED;
    }
    return TvSendSrblessCtCommandToRcp24(Adapter, Server, CommandPhysical, CommandLength,
                                         ResponsePhysical, ResponseLength, Timeout, VpIndex);
}

// ---- mailbox-style commands as request entries ---------------------------------------------

#define TV_MBC_LOGIN_FABRIC_PORT 0x006F
#define TV_MBC_LOGOUT_FABRIC_PORT 0x0071

ULONG TvSendSrblessMbxCommandToRcp24(TvDeviceExtension* Adapter, const USHORT* Words,
                                     UCHAR VpIndex) {
    UCHAR raw[64];
    TvZeroMemory(raw, sizeof(raw));
    const USHORT command = Words[0];
    if (command == TV_MBC_LOGIN_FABRIC_PORT || command == TV_MBC_LOGOUT_FABRIC_PORT) {
        TvLoginIocb* login = (TvLoginIocb*)raw;
        login->EntryType = TV_ET_LOGIN;
        login->EntryCount = 1;
        login->SystemDefined = TV_SYS_RING;
        login->NPortHandle = Words[1];
        login->ControlFlags = (USHORT)(Words[4] << 4);
        login->VpIndex = VpIndex;
        login->PortId[0] = (UCHAR)Words[3];         // AL_PA
        login->PortId[1] = (UCHAR)(Words[3] >> 8);  // area
        login->PortId[2] = (UCHAR)Words[2];         // domain
    } else {
        TvMailboxIocb* mbx = (TvMailboxIocb*)raw;
        mbx->EntryType = TV_ET_MAILBOX;
        mbx->EntryCount = 1;
        mbx->SystemDefined = TV_SYS_MAILBOX_FORM;
        for (ULONG n = 0; n < 4; n++) {
            mbx->Mailbox0to3[n] = Words[n];
        }
        mbx->Mailbox6 = Words[6];
        mbx->Mailbox7 = Words[7];
        mbx->Mailbox9 = Words[9];
        mbx->Mailbox10 = Words[4];
    }
    const ULONG signature =
        command == TV_MBC_LOGOUT_FABRIC_PORT ? AQ_IOCB_SIG_LOGOUT : AQ_IOCB_SIG_NS_CMD;
    return TvPostInternalEntry(Adapter, raw, signature);
}

ULONG TvSendSrblessMbxCommandToRcp(TvDeviceExtension* Adapter, const USHORT* Words, UCHAR VpIndex) {
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        return TV_CT_SEND_MARKER_FAILED;
    }
    return TvSendSrblessMbxCommandToRcp24(Adapter, Words, VpIndex);
}
