// The management request view: every handler's access to a request buffer goes through these
// routines, which compare offsets and sizes in 64-bit arithmetic with what the buffer holds.
// Any IRQL; touches only the request buffer and the SRB's DataTransferLength.
#include "tvport/mgmt/request.h"

#include "tvport/core/textlib.h"

// Both sizes are the same because input and output share the SRB's data buffer. Without a buffer
// they are 0, so every later access is refused, while Original still keeps the SRB's length.
VOID TvMgmtFromSrb(TvMgmtRequest* Request, PVOID Srb) {
    Request->Srb = Srb;
    Request->Buffer = (PUCHAR)SrbGetDataBuffer(Srb);
    const ULONG length = Request->Buffer != nullptr ? SrbGetDataTransferLength(Srb) : 0;
    Request->InBytes = length;
    Request->OutBytes = length;
    Request->Original = SrbGetDataTransferLength(Srb);
}

// With no SRB recorded, TvMgmtSetTransferLength does nothing for this view.
VOID TvMgmtFromBuffer(TvMgmtRequest* Request, PVOID Buffer, ULONG InBytes, ULONG OutBytes) {
    Request->Srb = nullptr;
    Request->Buffer = (PUCHAR)Buffer;
    Request->InBytes = Buffer != nullptr ? InBytes : 0;
    Request->OutBytes = Buffer != nullptr ? OutBytes : 0;
    Request->Original = 0;
}

// Offset is compared first, so the subtraction can't wrap. With 116 bytes, offset 100 and size 17,
// 17 > 16 gives NULL. Size 0 at the very end yields a non-null pointer to no bytes.
static PVOID TvMgmtSpan(PUCHAR Buffer, ULONG Bytes, ULONG64 Offset, ULONG64 Size) {
    if (Buffer == nullptr || Offset > Bytes || Size > (ULONG64)Bytes - Offset) {
        return nullptr;
    }
    return Buffer + Offset;
}

PVOID TvMgmtIn(const TvMgmtRequest* Request, ULONG64 Offset, ULONG64 Size) {
    return TvMgmtSpan(Request->Buffer, Request->InBytes, Offset, Size);
}

PVOID TvMgmtOut(const TvMgmtRequest* Request, ULONG64 Offset, ULONG64 Size) {
    return TvMgmtSpan(Request->Buffer, Request->OutBytes, Offset, Size);
}

// Taken from the writable range, because callers change the header in place.
PSRB_IO_CONTROL TvMgmtIoHeader(const TvMgmtRequest* Request) {
    return (PSRB_IO_CONTROL)TvMgmtOut(Request, 0, sizeof(SRB_IO_CONTROL));
}

EXT_IOCTL* TvMgmtExtHeader(const TvMgmtRequest* Request) {
    return (EXT_IOCTL*)TvMgmtOut(Request, TV_MGMT_PAYLOAD, sizeof(EXT_IOCTL));
}

BOOLEAN TvMgmtGetRoom(const TvMgmtRequest* Request, TvMgmtRoom* Room) {
    Room->Data = 0;
    Room->Request = 0;
    Room->Response = 0;
    const PSRB_IO_CONTROL io = TvMgmtIoHeader(Request);
    const EXT_IOCTL* ext = TvMgmtExtHeader(Request);
    if (io == nullptr || ext == nullptr) {
        return FALSE;
    }
    // Can't wrap: the extended header was found, so OutBytes is at least 116.
    const ULONG held = Request->OutBytes - TV_MGMT_EXT_PAYLOAD;
    // Length counts the 88 header bytes too; a value of 88 or less gives 0 instead of wrapping.
    // With OutBytes 216 and Length 288, held is 100 and claimed 200, so Data becomes 100.
    const ULONG claimed =
        io->Length > TV_MGMT_EXT_HEADER_BYTES ? io->Length - TV_MGMT_EXT_HEADER_BYTES : 0;
    Room->Data = claimed < held ? claimed : held;
    Room->Request = ext->RequestLen < held ? ext->RequestLen : held;
    Room->Response = ext->ResponseLen < held ? ext->ResponseLen : held;
    return TRUE;
}

BOOLEAN TvMgmtSetStatus(const TvMgmtRequest* Request, ULONG Status) {
    PUCHAR at = (PUCHAR)TvMgmtOut(Request, TV_MGMT_STATUS, sizeof(ULONG));
    if (at == nullptr) {
        return FALSE;
    }
    FcWriteLe32(at, 0, Status);
    return TRUE;
}

// Needs 52 bytes. If just the status fits, neither value is written.
BOOLEAN TvMgmtSetStatusDetail(const TvMgmtRequest* Request, ULONG Status, ULONG Detail) {
    PUCHAR at = (PUCHAR)TvMgmtOut(Request, TV_MGMT_STATUS, 2 * sizeof(ULONG));
    if (at == nullptr) {
        return FALSE;
    }
    FcWriteLe32(at, 0, Status);
    FcWriteLe32(at, sizeof(ULONG), Detail);
    return TRUE;
}

VOID TvMgmtSetReturnCode(const TvMgmtRequest* Request, ULONG ReturnCode) {
    PSRB_IO_CONTROL io = TvMgmtIoHeader(Request);
    if (io != nullptr) {
        io->ReturnCode = ReturnCode;
    }
}

VOID TvMgmtSetTransferLength(const TvMgmtRequest* Request, ULONG64 Bytes) {
    if (Request->Srb == nullptr) {
        return;
    }
    // The comparison is made in 64 bits before the cast, so a huge Bytes ends at Original and is
    // not truncated.
    SrbSetDataTransferLength(Request->Srb,
                             (ULONG)(Bytes < Request->Original ? Bytes : Request->Original));
}
