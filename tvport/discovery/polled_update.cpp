// The synchronous half of discovery: requests handed to the firmware by the mailbox command
// EXECUTE_COMMAND_IOCB, waited for in the caller's context. Callers serialise mailbox commands
// (start-up, the start-I/O lock, the adapter DPC or the timer); no lock is taken here.
#include "tvport/core/mailbox.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"

#define TV_EXEC_ENTRY_BYTES 0x0040

BOOLEAN TvExecuteIocbByMailbox(TvDeviceExtension* Adapter, ULONG64 EntryPhysical, USHORT* Out) {
    TvMailboxWords in = {};
    in[0] = TV_MBC_EXECUTE_COMMAND_IOCB;
    in[1] = TV_EXEC_ENTRY_BYTES;
    in[2] = (USHORT)(EntryPhysical >> 16);
    in[3] = (USHORT)EntryPhysical;
    in[6] = (USHORT)(EntryPhysical >> 48);
    in[7] = (USHORT)(EntryPhysical >> 32);
    return TvMailboxCommandEx(Adapter, Out, 8, 1, in);
}

ULONG TvLogoutPublicDevice(TvDeviceExtension* Adapter, USHORT VpIndex, USHORT LoopId,
                           USHORT Option) {
    // The request entry and, in the 64 bytes after it, the status entry the firmware writes.
    PUCHAR area = Adapter->UncachedRegion[TV_UR_PORT_DB];
    TvLoginIocb* request = (TvLoginIocb*)area;
    const TvLoginIocb* status = (const TvLoginIocb*)(area + sizeof(TvLoginIocb));
    TvZeroMemory(area, 2 * sizeof(TvLoginIocb));
    request->EntryType = TV_ET_LOGIN;
    request->EntryCount = 1;
    request->NPortHandle = LoopId;
    request->VpIndex = (UCHAR)(VpIndex == TV_VP_CURRENT ? Adapter->CurrentVpIndex : VpIndex);
    request->ControlFlags = Option != 0 ? Option : TV_LCF_LOGOUT;
    if ((Option & TV_LCF_LOGOUT_EXTRA_MASK) == TV_LCF_LOGOUT_EXTRA) {
        FcWriteLe16(area, 20, 20);
        FcWriteLe16(area, 22, 0x2410);
        FcWriteLe16(area, 24, 0x2000);
        FcWriteLe16(area, 26, 0);
        const UCHAR* own = Adapter->AdapterPortId;
        FcWriteLe32(area, 36, ((ULONG)own[0] << 16) | ((ULONG)own[1] << 8) | own[2]);
    }
    TvMailboxWords out = {};
    BOOLEAN good =
        TvExecuteIocbByMailbox(Adapter, Adapter->UncachedRegionPhysical[TV_UR_PORT_DB], out);
    if (good && status->CompletionStatus != TV_LCS_COMPLETE) {
        // A completion error reads as a command error; reason 9 says the handle was not logged
        // in.
        out[0] = TV_MBS_COMMAND_ERROR;
        out[1] = status->IoParam[0] == TV_LIOP_NOT_LOGGED_IN ? TV_LIOP_NOT_LOGGED_IN : 0;
        good = FALSE;
    }
    Adapter->LastMbxStatus[0] = good ? TV_MBS_COMPLETE : out[0];
    Adapter->LastMbxStatus[1] = good ? 0 : out[1];
    if (good) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvLogoutPublicDevice: Logout LID %04x is successful\n",
                LoopId);
        return TV_DISC_DONE;
    }
    if (out[0] == TV_MBS_FATAL) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvLogoutPublicDevice: Logout LID %04x fatal error\n",
                LoopId);
        return TV_DISC_FATAL;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvLogoutPublicDevice: Logout LID %04x error, MbStatus %x\n",
            LoopId, out[0]);
    return TV_DISC_FAILED;
}

// Until the polled fabric update lands: nothing is learnt or logged in, each reports failure.
ULONG TvUpdateDeviceData(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template, UCHAR AddOption) {
    UNREFERENCED_PARAMETER(Template);
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceData: option %x, not updated yet\n", AddOption);
    return TV_DISC_FAILED;
}
ULONG TvUpdateFlPortsAllVps(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return TV_DISC_DONE;
}
ULONG TvUpdateFlPorts(TvDeviceExtension* Adapter, USHORT Port) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateFlPorts: port %x, not updated yet\n", Port);
    return TV_DISC_FAILED;
}
ULONG TvGetLoginState(TvDeviceExtension* Adapter, USHORT VpIndex, USHORT LoopId,
                      PUSHORT LoginState) {
    UNREFERENCED_PARAMETER(VpIndex);
    *LoginState = 0;
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetLoginState: LID %04x, not read yet\n", LoopId);
    return TV_DISC_FAILED;
}
ULONG TvGetFabricNodeName(TvDeviceExtension* Adapter, USHORT LoopId) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetFabricNodeName: LID %04x, not read yet\n", LoopId);
    return TV_DISC_FAILED;
}
