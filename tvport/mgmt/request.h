// The management request buffer: the extended request record (SRB_IO_CONTROL, the 88-byte
// extended header, the data from offset 116), its status values, and the one view through which
// every management handler reads and writes a request buffer. The view checks every offset and
// size in 64-bit arithmetic against what the buffer really holds; a handler never touches the
// buffer past it. Any IRQL; no lock.
#pragma once

#include "tvport/core/devext.h"

// ---- the extended request (little-endian, used in place for input and output) ----------------
#pragma pack(push, 1)
struct EXT_IOCTL {
    UCHAR Reserved0[12];       // 0
    USHORT SubCode;            // 12
    USHORT Reserved2;          // 14
    ULONG Status;              // 16
    ULONG DetailStatus;        // 20
    ULONG Reserved1;           // 24: command parameter (flash offset, sub-region)
    ULONG RequestLen;          // 28
    ULONG ResponseLen;         // 32
    ULONG Reserved3;           // 36
    ULONG64 AdapterFilter;     // 40: IOCTL_PQM_CC_DUMP_RCP only
    UCHAR Reserved4[8];        // 48
    USHORT QueryOption;        // 56: EXT_CC_QUERY sub-code 1 only
    USHORT AdapterStatus[15];  // 58
};
struct TvExtIoctlRequest {
    SRB_IO_CONTROL Io;  // 0
    EXT_IOCTL Ext;      // 28
    // the data follow at 116
};
#pragma pack(pop)
static_assert(sizeof(EXT_IOCTL) == 88);
static_assert(FIELD_OFFSET(EXT_IOCTL, SubCode) == 12);
static_assert(FIELD_OFFSET(EXT_IOCTL, Reserved2) == 14);
static_assert(FIELD_OFFSET(EXT_IOCTL, Status) == 16);
static_assert(FIELD_OFFSET(EXT_IOCTL, DetailStatus) == 20);
static_assert(FIELD_OFFSET(EXT_IOCTL, Reserved1) == 24);
static_assert(FIELD_OFFSET(EXT_IOCTL, RequestLen) == 28);
static_assert(FIELD_OFFSET(EXT_IOCTL, ResponseLen) == 32);
static_assert(FIELD_OFFSET(EXT_IOCTL, Reserved3) == 36);
static_assert(FIELD_OFFSET(EXT_IOCTL, AdapterFilter) == 40);
static_assert(FIELD_OFFSET(EXT_IOCTL, Reserved4) == 48);
static_assert(FIELD_OFFSET(EXT_IOCTL, QueryOption) == 56);
static_assert(FIELD_OFFSET(EXT_IOCTL, AdapterStatus) == 58);
static_assert(sizeof(SRB_IO_CONTROL) == 28);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, HeaderLength) == 0);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, Signature) == 4);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, Timeout) == 12);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, ControlCode) == 16);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, ReturnCode) == 20);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, Length) == 24);
static_assert(FIELD_OFFSET(TvExtIoctlRequest, Ext) == 28);
static_assert(sizeof(TvExtIoctlRequest) == 116);

#define TV_MGMT_PAYLOAD 28  // data of a request without the extended header, and of OEM requests
#define TV_MGMT_EXT_PAYLOAD 116  // reply and request data of an extended request
#define TV_MGMT_EXT_HEADER_BYTES 88
#define TV_MGMT_STATUS (TV_MGMT_PAYLOAD + FIELD_OFFSET(EXT_IOCTL, Status))
#define TV_MGMT_DETAIL_STATUS (TV_MGMT_PAYLOAD + FIELD_OFFSET(EXT_IOCTL, DetailStatus))
#define TV_MGMT_RESERVED1 (TV_MGMT_PAYLOAD + FIELD_OFFSET(EXT_IOCTL, Reserved1))
#define TV_MGMT_RESPONSE_LEN (TV_MGMT_PAYLOAD + FIELD_OFFSET(EXT_IOCTL, ResponseLen))

// Status values of the extended header.
#define EXT_STATUS_OK 0
#define EXT_STATUS_ERROR 1
#define EXT_STATUS_BUSY 2
#define EXT_STATUS_INVALID_PARAM 6
#define EXT_STATUS_DATA_OVERRUN 7
#define EXT_STATUS_DEV_NOT_FOUND 9
#define EXT_STATUS_MAILBOX 11
#define EXT_STATUS_UNSUPPORTED_SUBCODE 12
#define EXT_STATUS_INVALID_REQUEST 13
#define EXT_STATUS_NO_RESPONSE 14
#define EXT_STATUS_SCSI_STATUS 15
#define EXT_STATUS_BUFFER_TOO_SMALL 16
#define EXT_STATUS_NO_MEMORY 17
#define EXT_STATUS_UNSUPPORTED 20
#define EXT_STATUS_DEVICE_NOT_READY 21
#define EXT_STATUS_DEVICE_OFFLINE 22
#define EXT_STATUS_HBA_NOT_READY 23
#define EXT_STATUS_HBA_QUEUE_FULL 24
#define EXT_STATUS_FLASH_WRITE 25
#define EXT_STATUS_LOCK 26
#define EXT_STATUS_READ_ONLY 28
#define EXT_STATUS_NO_DUMP 35
#define EXT_STATUS_DUMP_FULL 36
#define EXT_STATUS_DUMP_BUSY 37

// ---- the view -----------------------------------------------------------------------------------
// One request buffer as a handler may use it. For an SRB the buffer is the SRB's data buffer and
// both sizes are the SRB's DataTransferLength at dispatch (the port has bounded it by the
// caller's buffer); for a WMI method buffer they are the library's in and out sizes.
struct TvMgmtRequest {
    PVOID Srb;       // NULL for a WMI method buffer
    PUCHAR Buffer;   // NULL when the request has none
    ULONG InBytes;   // bytes that may be read
    ULONG OutBytes;  // bytes that may be written
    ULONG Original;  // the SRB's DataTransferLength at dispatch
};

// The capacities of an extended request: each caller-supplied length clamped to the bytes the
// buffer really holds past offset 116.
struct TvMgmtRoom {
    ULONG Data;      // Length - 88
    ULONG Request;   // RequestLen
    ULONG Response;  // ResponseLen
};

// The view of an SRB's buffer (classic or SRB_EX).
VOID TvMgmtFromSrb(TvMgmtRequest* Request, PVOID Srb);
// The view of a method buffer of InBytes to read and OutBytes to write.
VOID TvMgmtFromBuffer(TvMgmtRequest* Request, PVOID Buffer, ULONG InBytes, ULONG OutBytes);
// Bytes [Offset, Offset + Size) of the buffer for reading or writing, or NULL when any of them
// lies outside it.
PVOID TvMgmtIn(const TvMgmtRequest* Request, ULONG64 Offset, ULONG64 Size);
PVOID TvMgmtOut(const TvMgmtRequest* Request, ULONG64 Offset, ULONG64 Size);
// The SRB_IO_CONTROL of the request, or NULL when the buffer does not hold it.
PSRB_IO_CONTROL TvMgmtIoHeader(const TvMgmtRequest* Request);
// The extended header, or NULL when the buffer does not hold all 116 header bytes.
EXT_IOCTL* TvMgmtExtHeader(const TvMgmtRequest* Request);
// The capacities of an extended request; FALSE (all 0) without the whole extended header.
BOOLEAN TvMgmtGetRoom(const TvMgmtRequest* Request, TvMgmtRoom* Room);
// Writes Status when the buffer holds it; FALSE when it does not.
BOOLEAN TvMgmtSetStatus(const TvMgmtRequest* Request, ULONG Status);
// Writes Status and DetailStatus when the buffer holds them; FALSE when it does not.
BOOLEAN TvMgmtSetStatusDetail(const TvMgmtRequest* Request, ULONG Status, ULONG Detail);
// Writes the SRB_IO_CONTROL ReturnCode when the buffer holds it.
VOID TvMgmtSetReturnCode(const TvMgmtRequest* Request, ULONG ReturnCode);
// Sets the SRB's DataTransferLength, never above its value at dispatch.
VOID TvMgmtSetTransferLength(const TvMgmtRequest* Request, ULONG64 Bytes);
