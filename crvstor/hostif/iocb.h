// The IOCB image: the one request and completion currency of the upper layers (copied into the
// DHI-2/3 command rings, translated to and from DHI-4 queue entries), its buffer descriptor,
// completion statuses, command and response codes, and the completion contract by which a
// completion routine tells an adapter response from one the host interface made itself.
// A hardware format: every offset below is binding.
#pragma once

#include "crvstor/bridge/crvstor.h"

struct IocbContext;

// ---- buffer descriptor (BDE) ----

struct DhiBde {
    ULONG sizeFlags;  // bits 0-23 size in bytes, bits 24-31 flags
    ULONG addressLow;
    ULONG addressHigh;
};
static_assert(sizeof(DhiBde) == 12);
static_assert(FIELD_OFFSET(DhiBde, sizeFlags) == 0);
static_assert(FIELD_OFFSET(DhiBde, addressLow) == 4);
static_assert(FIELD_OFFSET(DhiBde, addressHigh) == 8);

#define DHI_BDE_SIZE_MASK 0x00FFFFFFU
#define DHI_BDE_FLAGS_SHIFT 24
#define DHI_BDE_OUTBOUND 0x00   // a buffer the adapter reads
#define DHI_BDE_IMMEDIATE 0x01  // bytes inside the IOCB at the offset in word 1
#define DHI_BDE_INBOUND 0x08    // a buffer the adapter writes
#define DHI_BDE_FCP_RSP 0x0C    // inbound FCP_RSP buffer of the extended FCP form
#define DHI_BDE_LIST 0x40       // words 1-2 address a list of BDEs; size = 12 x entries

FORCEINLINE void DhiBdeSet(DhiBde* Bde, ULONG Size, UCHAR Flags, ULONG64 Address) {
    Bde->sizeFlags = (Size & DHI_BDE_SIZE_MASK) | ((ULONG)Flags << DHI_BDE_FLAGS_SHIFT);
    Bde->addressLow = (ULONG)Address;
    Bde->addressHigh = (ULONG)(Address >> 32);
}
FORCEINLINE ULONG DhiBdeGetSize(const DhiBde* Bde) {
    return Bde->sizeFlags & DHI_BDE_SIZE_MASK;
}
FORCEINLINE UCHAR DhiBdeGetFlags(const DhiBde* Bde) {
    return (UCHAR)(Bde->sizeFlags >> DHI_BDE_FLAGS_SHIFT);
}

// ---- the 32-byte base image (command and response) ----

#define DHI_IOCB_BASE_SIZE 32
#define DHI_IOCB_EXTENDED_COMMAND_SIZE 128  // DHI-3 command: base and extension
#define DHI_IOCB_EXTENDED_RESPONSE_SIZE 64  // DHI-3 response

struct DhiIocb {
    DhiBde bde;   // words 0-2; response: a posted receive buffer, bits 0-23 bytes received
    ULONG word3;  // FCP: the abort tag; receive responses: bits 0-12 the pool index
    union {
        ULONG parameter;          // word 4 (fcpi_parm): transfer length, residual, ...
        UCHAR parameterBytes[4];  // byte 16 local reject or LS_RJT fields
    };
    union {
        ULONG word5;             // remote N_Port ID, frame header word, abort tag
        UCHAR frameHeader[4];    // F_CTL (bits 16-23), DF_CTL, TYPE, R_CTL
        USHORT asynchHalves[2];  // asynchronous status: VPI, event code
    };
    USHORT ioTag;       // bytes 24-25
    USHORT ulpContext;  // bytes 26-27: RPI, exchange id, or the asynchronous value
    UCHAR ownerStatus;  // byte 28: bit 0 owner, bit 1 last entry, bits 2-3 BDEs, 4-7 status
    UCHAR ulpCommand;   // byte 29: command or response code
    UCHAR classFlags;   // byte 30: bits 0-2 class code, 4-5 FCP read check, 6-7 recovery/type
    UCHAR timeout;      // byte 31: seconds, 0 none
};
static_assert(sizeof(DhiIocb) == DHI_IOCB_BASE_SIZE);
static_assert(FIELD_OFFSET(DhiIocb, bde) == 0);
static_assert(FIELD_OFFSET(DhiIocb, word3) == 12);
static_assert(FIELD_OFFSET(DhiIocb, parameter) == 16);
static_assert(FIELD_OFFSET(DhiIocb, parameterBytes) == 16);
static_assert(FIELD_OFFSET(DhiIocb, word5) == 20);
static_assert(FIELD_OFFSET(DhiIocb, ioTag) == 24);
static_assert(FIELD_OFFSET(DhiIocb, ulpContext) == 26);
static_assert(FIELD_OFFSET(DhiIocb, ownerStatus) == 28);
static_assert(FIELD_OFFSET(DhiIocb, ulpCommand) == 29);
static_assert(FIELD_OFFSET(DhiIocb, classFlags) == 30);
static_assert(FIELD_OFFSET(DhiIocb, timeout) == 31);

// Byte 16 and its neighbours after a rejected request.
#define DHI_IOCB_LOCAL_REJECT_BYTE 0  // parameterBytes index: local reject reason
#define DHI_IOCB_LS_RJT_EXPLANATION_BYTE 1
#define DHI_IOCB_LS_RJT_REASON_BYTE 2
// Halves of word 5 in an asynchronous status entry.
#define DHI_IOCB_ASYNCH_VPI 0
#define DHI_IOCB_ASYNCH_EVENT 1

// Byte 28.
#define DHI_IOCB_OWNER 0x01
#define DHI_IOCB_LAST_ENTRY 0x02
#define DHI_IOCB_BDE_COUNT_SHIFT 2
#define DHI_IOCB_BDE_COUNT_MASK 0x0C
#define DHI_IOCB_STATUS_SHIFT 4
#define DHI_IOCB_STATUS_MASK 0xF0

// Byte 30.
#define DHI_IOCB_CLASS_MASK 0x07
#define DHI_IOCB_CLASS_3 2
#define DHI_IOCB_READ_CHECK 0x20
#define DHI_IOCB_FCP_ERROR_RECOVERY 0x40
#define DHI_IOCB_RECOVERY_MASK 0xC0  // bits 6-7

// ---- the DHI-3 extension (command bytes 32-127, response bytes 32-63) ----

struct DhiIocbExtension {
    ULONG contextLow;  // bytes 32-39: the IocbContext's address, echoed in the response
    ULONG contextHigh;
    UCHAR embeddedBdeCount;  // byte 40 (extended FCP form)
    UCHAR reserved41[3];
    ULONG firstBufferWord;  // byte 44: first returned receive buffer (tag, received bytes)
    UCHAR remainder[80];    // bytes 48-127
};

struct DhiIocbImage {
    DhiIocb base;
    DhiIocbExtension extension;
};
static_assert(sizeof(DhiIocbImage) == DHI_IOCB_EXTENDED_COMMAND_SIZE);
static_assert(FIELD_OFFSET(DhiIocbImage, extension.contextLow) == 32);
static_assert(FIELD_OFFSET(DhiIocbImage, extension.contextHigh) == 36);
static_assert(FIELD_OFFSET(DhiIocbImage, extension.embeddedBdeCount) == 40);
static_assert(FIELD_OFFSET(DhiIocbImage, extension.firstBufferWord) == 44);

// Returned receive buffers of a DHI-3 response: 16 bytes each from byte 44; bits 0-12 of the
// first halfword of each group are the buffer's context tag.
#define DHI_IOCB_RECEIVE_BUFFER_OFFSET 44
#define DHI_IOCB_RECEIVE_BUFFER_STRIDE 16

// ---- I/O tag (bytes 24-25) ----

#define DHI_IOTAG_INDEX_MASK 0x1FFF  // pool index, or IoTag-list entry with bit 15
#define DHI_IOTAG_RING_SHIFT 13      // bits 13-14: ring ordinal, ORed in at issue
#define DHI_IOTAG_RING_MASK 0x6000
#define DHI_IOTAG_FROM_LIST 0x8000  // the tag names an entry of the port's IoTag list

// ---- completion status (byte 28 bits 4-7) and local reject reasons (byte 16) ----

#define IOSTAT_SUCCESS 0
#define IOSTAT_FCP_RSP_ERROR 1
#define IOSTAT_REMOTE_STOP 2
#define IOSTAT_LOCAL_REJECT 3
#define IOSTAT_REMOTE_PORT_CONDITION 6  // also receive buffers the host takes back
#define IOSTAT_FABRIC_CONDITION 7
#define IOSTAT_LS_RJT 9

#define DHI_REASON_ABORT_REQUESTED 0x16
#define DHI_REASON_NO_RESOURCES 0x11

// ---- command codes (byte 29) the system issues ----

#define DHI_CMD_ABORT_XRI_TAG 0x0E
#define DHI_CMD_ABORT_WQE 0x0F
#define DHI_CMD_CLOSE_XRI 0x11
#define DHI_CMD_CREATE_XRI 0x12
#define DHI_CMD_XMIT_SEQUENCE 0x82
#define DHI_CMD_XMIT_SEQUENCE_OPEN 0x83
#define DHI_CMD_ELS_REQUEST 0x8A
#define DHI_CMD_ABORT_LUN 0x8C
#define DHI_CMD_ELS_RESPONSE 0x95
#define DHI_CMD_BLS_RESPONSE 0x97
#define DHI_CMD_FCP_WRITE 0x98
#define DHI_CMD_FCP_READ 0x9A
#define DHI_CMD_FCP_COMMAND 0x9C
#define DHI_CMD_GEN_REQUEST 0xC2
#define DHI_CMD_QUEUE_RECEIVE 0xC6
#define DHI_CMD_FCP_WRITE_PROTECTED 0xF8
#define DHI_CMD_FCP_READ_PROTECTED 0xFA

// ---- unsolicited and receive entry codes ----

#define DHI_RSP_IGNORED_01 0x01
#define DHI_RSP_IGNORED_81 0x81
#define DHI_RSP_EXCHANGE_ABORTED 0x17
#define DHI_RSP_ASYNCH_STATUS 0x7C
#define DHI_RSP_RECEIVE_QUEUE_B5 0xB5
#define DHI_RSP_RECEIVE_QUEUE_B7 0xB7
#define DHI_RSP_RECEIVE_QUEUE_EMPTY 0xCA
#define DHI_RSP_RECEIVE_C1 0xC1
#define DHI_RSP_RECEIVE_C9 0xC9
#define DHI_RSP_RECEIVE_CD 0xCD

// Asynchronous status events (bytes 22-23 of a 0x7C entry).
#define DHI_ASYNCH_TEMPERATURE_WARNING 0x100
#define DHI_ASYNCH_TEMPERATURE_SAFE 0x101
#define DHI_ASYNCH_ABTS_TIMEOUT 0x102

// The response code the adapter answers Command with: the code plus one, except the four that
// come back unchanged.
FORCEINLINE UCHAR DhiCommonGetResponseCode(UCHAR Command) {
    switch (Command) {
        case DHI_CMD_XMIT_SEQUENCE_OPEN:
        case DHI_CMD_ABORT_LUN:
        case DHI_CMD_ELS_RESPONSE:
        case DHI_CMD_BLS_RESPONSE:
            return Command;
        default:
            return (UCHAR)(Command + 1);
    }
}

FORCEINLINE UCHAR DhiIocbGetStatus(const DhiIocb* Iocb) {
    return (UCHAR)((Iocb->ownerStatus & DHI_IOCB_STATUS_MASK) >> DHI_IOCB_STATUS_SHIFT);
}
FORCEINLINE void DhiIocbSetStatus(DhiIocb* Iocb, UCHAR Status) {
    Iocb->ownerStatus = (UCHAR)((Iocb->ownerStatus & ~DHI_IOCB_STATUS_MASK) |
                                ((Status << DHI_IOCB_STATUS_SHIFT) & DHI_IOCB_STATUS_MASK));
}

// ---- the completion contract (iocb.cpp) ----

// A completion the host interface makes itself for a command that never reached the adapter
// or never came back: Status goes into the context's own image, which becomes its response;
// the command code stays. Any IRQL.
void DhiCommonSetHostStatus(IocbContext* Context, UCHAR Status);
// The same with local reject (status 3) and Reason in byte 16.
void DhiCommonSetHostReject(IocbContext* Context, UCHAR Reason);
// TRUE when the context's response is its own image (a host-made completion), FALSE when it
// points at an adapter response.
BOOLEAN DhiCommonIsHostCompletion(const IocbContext* Context);
