// The IOCTL transport: extended management requests (NRVT) sent as IOCTL_SCSI_MINIPORT to the
// SCSI port devices, the probe that numbers the adapters, and the request senders with their
// failure messages. Each one-shot request opens its port and closes it again.
#include "tvfc/tvfc.h"

static const UCHAR TvNrvtSignature[8] = {'N', 'R', 'V', 'T', 0, 0, 0, 0};

void TvBuildExtRequest(PUCHAR Buffer, ULONG Size, ULONG ControlCode, USHORT SubCode) {
    memset(Buffer, 0, Size);
    TvExtIoctlRequest* r = (TvExtIoctlRequest*)Buffer;
    r->HeaderLength = 28;
    memcpy(r->Signature, TvNrvtSignature, sizeof r->Signature);
    r->Timeout = 5;
    r->ControlCode = ControlCode;
    r->Length = Size - 28;
    r->SubCode = SubCode;
}

HANDLE TvOpenScsiPort(ULONG Port) {
    char name[32];
    _snprintf(name, sizeof name, "\\\\.\\scsi%u:", (unsigned)Port);
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

BOOL TvSendExtRequest(HANDLE Port, PUCHAR Buffer, ULONG Size) {
    DWORD returned = 0;
    return DeviceIoControl(Port, IOCTL_SCSI_MINIPORT_CODE, Buffer, Size, Buffer, Size, &returned,
                           NULL);
}

// One request on one port: opened, sent, closed. False when the port does not open or the
// call fails.
static BOOL TvSendToPort(ULONG Port, PUCHAR Buffer, ULONG Size) {
    HANDLE h = TvOpenScsiPort(Port);
    if (h == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL ok = TvSendExtRequest(h, Buffer, Size);
    CloseHandle(h);
    return ok;
}

// Sends a built request and checks it the way every sender does: the DeviceIoControl message,
// or the Status message, under the sender's name (log only).
static BOOL TvCheckedRequest(const char* Sender, ULONG Port, PUCHAR Buffer, ULONG Size) {
    if (!TvSendToPort(Port, Buffer, Size)) {
        TvPrintMessage(FALSE, "%s: DeviceIoControl failed\n", Sender);
        return FALSE;
    }
    ULONG status = ((TvExtIoctlRequest*)Buffer)->Status;
    if (status != 0) {
        TvPrintMessage(FALSE, "%s: Ioclt failed, pExIoctlStatus 0x%x\n", Sender, status);
        return FALSE;
    }
    return TRUE;
}

// A query of `Size` bytes whose reply data (Length bytes at most) goes to Out.
static BOOL TvQuery(const char* Sender, ULONG Port, USHORT SubCode, ULONG Size, PUCHAR Out,
                    ULONG Length) {
    PUCHAR buffer = (PUCHAR)malloc(Size);
    if (buffer == NULL)
        return FALSE;
    TvBuildExtRequest(buffer, Size, EXT_CC_QUERY, SubCode);
    BOOL ok = TvCheckedRequest(Sender, Port, buffer, Size);
    if (ok) {
        ULONG room = Size - TV_EXT_HEADER_BYTES;
        memcpy(Out, buffer + TV_EXT_HEADER_BYTES, Length < room ? Length : room);
    }
    free(buffer);
    return ok;
}

// A port counts when the probe comes back with the NRVT signature and a Status tvport answers
// with: a miniport of another kind that completes unknown requests is not an adapter of ours.
BOOL TvProbeScsiPort(ULONG Port) {
    UCHAR buffer[TV_EXT_HEADER_BYTES + TV_NODE_REPLY_BYTES];
    TvBuildExtRequest(buffer, sizeof buffer, EXT_CC_QUERY, EXT_SC_QUERY_HBA_NODE);
    ((TvExtIoctlRequest*)buffer)->ResponseLen = TV_NODE_REPLY_BYTES;
    if (!TvSendToPort(Port, buffer, sizeof buffer))
        return FALSE;
    const TvExtIoctlRequest* r = (const TvExtIoctlRequest*)buffer;
    return memcmp(r->Signature, TvNrvtSignature, 4) == 0 && r->Status <= TV_EXT_STATUS_LAST;
}

ULONG TvScsiPortOfInstance(ULONG Instance) {
    ULONG answering = 0;
    for (ULONG port = 0; port < TV_MAX_PORTS; ++port) {
        if (!TvProbeScsiPort(port))
            continue;
        if (answering == Instance)
            return port;
        ++answering;
    }
    return TV_NO_PORT;
}

BOOL TvQueryHbaNode(ULONG Port, PUCHAR Out, ULONG Length) {
    return TvQuery("TvQueryHbaNode", Port, EXT_SC_QUERY_HBA_NODE, 812, Out, Length);
}

BOOL TvQueryHbaPort(ULONG Port, PUCHAR Out, ULONG Length) {
    return TvQuery("TvQueryHbaPort", Port, EXT_SC_QUERY_HBA_PORT, 172, Out, Length);
}

BOOL TvGetHbaDeviceChipProperty(ULONG Port, PUCHAR Out, ULONG Length) {
    return TvQuery("TvGetHbaDeviceChipProperty", Port, EXT_SC_QUERY_CHIP, 196, Out, Length);
}

// A flash request of Length data bytes: the caller's data goes out (layout, write) and the
// reply's comes back into the same buffer (layout, read).
static BOOL TvFlashRequest(const char* Sender, ULONG Port, ULONG Code, USHORT SubCode, PUCHAR Data,
                           ULONG Length, ULONG FlashOffset, BOOL CopyBack) {
    if (Length > 0x7FFFFFFFu - TV_EXT_HEADER_BYTES)
        return FALSE;
    ULONG size = TV_EXT_HEADER_BYTES + Length;
    PUCHAR buffer = (PUCHAR)malloc(size);
    if (buffer == NULL)
        return FALSE;
    TvBuildExtRequest(buffer, size, Code, SubCode);
    TvExtIoctlRequest* r = (TvExtIoctlRequest*)buffer;
    r->RequestLen = Length;
    r->Reserved1 = FlashOffset;
    memcpy(buffer + TV_EXT_HEADER_BYTES, Data, Length);
    BOOL ok = TvCheckedRequest(Sender, Port, buffer, size);
    if (ok && CopyBack)
        memcpy(Data, buffer + TV_EXT_HEADER_BYTES, Length);
    free(buffer);
    return ok;
}

BOOL TvGetOptionRomLayout(ULONG Port, PUCHAR Buffer, ULONG Length) {
    return TvFlashRequest("TvGetOptionRomLayout", Port, INT_CC_GET_OPTION_ROM_LAYOUT, 0, Buffer,
                          Length, 0, TRUE);
}

BOOL TvGetOptionRomOffsetIoctl(ULONG Port, PUCHAR Out, ULONG Length, ULONG FlashOffset) {
    memset(Out, 0, Length);
    return TvFlashRequest("TvGetOptionRomOffsetIoctl", Port, INT_CC_READ_OPTION_ROM, 0xFFFF, Out,
                          Length, FlashOffset, TRUE);
}

BOOL TvUpdateOptionRomOffset(ULONG Port, const UCHAR* Data, ULONG Length, ULONG FlashOffset) {
    return TvFlashRequest("TvUpdateOptionRomOffset", Port, INT_CC_UPDATE_OPTION_ROM, 0xFFFF,
                          (PUCHAR)Data, Length, FlashOffset, FALSE);
}

// Reads Length flash bytes in pieces of 0x10000 while more than that remain, then the rest.
int TvGetOptionRomOffset(ULONG Port, PUCHAR Out, ULONG Length, ULONG FlashOffset) {
    const ULONG piece = 0x10000;
    while (Length > piece) {
        if (!TvGetOptionRomOffsetIoctl(Port, Out, piece, FlashOffset))
            return 0;
        Out += piece;
        FlashOffset += piece;
        Length -= piece;
    }
    return TvGetOptionRomOffsetIoctl(Port, Out, Length, FlashOffset) ? 1 : 0;
}
