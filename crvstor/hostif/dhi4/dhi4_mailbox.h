// The DHI-4 bootstrap mailbox and mailbox queue (MQ): the QZMbxContext and its two-entry pool,
// the QZ command state of the port object (group 1), the subsystem command table, and the
// routines that issue DHI mailbox requests and subsystem commands (mailbox4.cpp) and the
// semaphore error check (error_check4.cpp). The MQ completion path is not here.
#pragma once

#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_formats.h"

struct QZMbxContext;
struct Dhi4MqDescriptor;

// ---- the subsystem command table ----
// Command word (subsystem << 8 | opcode), request-length word and the payload length the
// driver hands to DHI_CONFIG. Embedded unless marked non-embedded.

#define DHI4_SUB_CREATE_CQ 0x010C
#define DHI4_SUB_CREATE_CQ_LENGTH 68
#define DHI4_SUB_CREATE_EQ 0x010D
#define DHI4_SUB_CREATE_EQ_LENGTH 100
#define DHI4_SUB_CREATE_MQ 0x0115
#define DHI4_SUB_CREATE_MQ_LENGTH 100
#define DHI4_SUB_CREATE_MQ_EXT 0x015A
#define DHI4_SUB_CREATE_MQ_EXT_LENGTH 104
#define DHI4_SUB_CREATE_WQ 0x0C01
#define DHI4_SUB_CREATE_WQ_LENGTH_SHORT 52  // by form: 52, 56 or 60
#define DHI4_SUB_CREATE_WQ_LENGTH_MEDIUM 56
#define DHI4_SUB_CREATE_WQ_LENGTH_LONG 60
#define DHI4_SUB_CREATE_RQ 0x0C05
#define DHI4_SUB_CREATE_RQ_LENGTH 100
#define DHI4_SUB_MODIFY_EQ_DELAY 0x0129
#define DHI4_SUB_MODIFY_EQ_DELAY_LENGTH 116  // a complete MQE (Dhi4AbFormatModifyEQDelay)
#define DHI4_SUB_SOFT_RESET 0x013D
#define DHI4_SUB_SOFT_RESET_LENGTH 16  // always polled
#define DHI4_SUB_GET_PORT_NAME 0x014D
#define DHI4_SUB_GET_PORT_NAME_LENGTH_FC 4  // version 1
#define DHI4_SUB_GET_PORT_NAME_LENGTH_FCOE 0
#define DHI4_SUB_SET_BEACON 0x0145  // embedded in an MbxContext
#define DHI4_SUB_SET_BEACON_LENGTH 4
#define DHI4_SUB_SET_BEACON_PAYLOAD 20
#define DHI4_SUB_SET_HOST_DATA 0x015D
#define DHI4_SUB_QUERY_FW_CONFIG 0x013A  // non-embedded
#define DHI4_SUB_QUERY_FW_CONFIG_LENGTH 156
#define DHI4_SUB_GET_DHI4_PARAMETERS 0x01B5  // non-embedded
#define DHI4_SUB_GET_DHI4_PARAMETERS_LENGTH 100
#define DHI4_SUB_SET_FEATURE 0x01BF
#define DHI4_SUB_SET_FEATURE_LENGTH 32
#define DHI4_SUB_READ_OBJECT 0x01AB
#define DHI4_SUB_READ_OBJECT_LENGTH 128
#define DHI4_SUB_READ_OBJECT_PAYLOAD 144
#define DHI4_SUB_GET_EXTENT_INFO 0x019A  // non-embedded
#define DHI4_SUB_GET_EXTENT_INFO_LENGTH 20
#define DHI4_SUB_ALLOC_EXTENTS 0x019C  // non-embedded
#define DHI4_SUB_ALLOC_EXTENTS_LENGTH 532
#define DHI4_SUB_POST_SGL_PAGES 0x0C03  // non-embedded
#define DHI4_SUB_POST_SGL_PAGES_LENGTH 16412
#define DHI4_SUB_POST_HDR_TEMPLATES 0x0C0B

// Lengths that depend on the command's contents. GET_PORT_NAME and COMMON_SET_HOST_DATA carry
// their request length plus the 16-byte header as payload length.
#define DHI4_SUB_SET_HOST_DATA_LENGTH(TextLength) ((ULONG)(TextLength) + 8)
#define DHI4_SUB_PAYLOAD_WITH_HEADER(RequestLength) \
    ((ULONG)(RequestLength) + DHI4_SUBSYSTEM_HEADER_SIZE)
#define DHI4_SUB_POST_HDR_TEMPLATES_LENGTH(Pages) (20 + 8 * (ULONG)(Pages))

// MODIFY_EQ_DELAY body (one EQ per command), at payload byte 16.
#define DHI4_MODIFY_EQ_DELAY_ENTRIES_OFFSET 16
#define DHI4_MODIFY_EQ_DELAY_EQ_ID_OFFSET 20
#define DHI4_MODIFY_EQ_DELAY_PHASE_OFFSET 24
#define DHI4_MODIFY_EQ_DELAY_MULTIPLIER_OFFSET 28

// DHI mailbox command codes of the DHI-4 host interface (MQE byte 1).
#define DHI4_MBX_READ_NV 0x02
#define DHI4_MBX_INIT_LINK 0x05
#define DHI4_MBX_READ_CONFIG 0x0B
#define DHI4_MBX_READ_REV 0x11
#define DHI4_MBX_READ_LNK_STAT 0x12
#define DHI4_MBX_DUMP 0x17
#define DHI4_MBX_REQUEST_FEATURES 0x9D
#define DHI4_MBX_REG_VFI 0x9F
#define DHI4_MBX_REG_FCFI 0xA0
#define DHI4_MBX_INIT_VFI 0xA3
#define DHI4_MBX_READ_VENDOR_DATA 0xA5

// ---- results of the issue routines ----
// Besides a polled command's own status: the bootstrap mailbox never became ready, and the
// command was posted on the MQ or queued behind another (or, for a subsystem command, refused
// as oversized).
#define DHI4_MBX_BOOTSTRAP_TIMEOUT 0xFE
#define DHI4_MBX_POSTED 0xFF

// ---- the bootstrap mailbox register ----

#define DHI4_BMBX_READY 0x00000001U
#define DHI4_BMBX_HIGH_HALF 0x00000002U
#define DHI4_BMBX_ADDRESS_MASK 0xFFFFFFFCU  // bits 31-2 carry the address bits
#define DHI4_BMBX_LOW_MASK 0x3FFFFFFCU      // low half: address bits 31-4 in bits 29-2
#define DHI4_BMBX_POLL_INTERVAL_US 50
#define DHI4_BMBX_POLL_LIMIT 600000  // 30 seconds

// Value of the high-half write: address bits 63-34 in bits 31-2, bit 1 set.
FORCEINLINE ULONG Dhi4AbBmbxHighWord(ULONG64 Physical) {
    return ((ULONG)(Physical >> 32) & DHI4_BMBX_ADDRESS_MASK) | DHI4_BMBX_HIGH_HALF;
}
// Value of the low-half write: address bits 33-32 in bits 31-30, bits 31-4 in bits 29-2.
FORCEINLINE ULONG Dhi4AbBmbxLowWord(ULONG64 Physical) {
    ULONG low = (ULONG)Physical;
    ULONG high = (ULONG)(Physical >> 32);
    return ((low >> 2) & DHI4_BMBX_LOW_MASK) | (high << 30);
}

// ---- the MQ doorbell ----

#define DHI4_MQ_DOORBELL_ID_MASK 0x0000FFFFU
#define DHI4_MQ_DOORBELL_POSTED_SHIFT 16  // bits 16-29: entries posted

// Deadline of a subsystem command on the MQ, in port-timer ticks.
#define DHI4_QZ_DEADLINE_TICKS 30

// ---- QZMbxContext ----

#define DHI4_QZ_CONTEXTS 2
#define DHI4_QZ_PAYLOAD_SIZE 280

typedef void DHI4_QZ_COMPLETION(QZMbxContext* Context);
typedef DHI4_QZ_COMPLETION* PDHI4_QZ_COMPLETION;

// One subsystem command in flight.
struct QZMbxContext {
    // 1.
    LIST_ENTRY links;  // the free list, or the QZ pending list while queued
    // 2.
    UCHAR inUse;
    USHORT index;
    // 3. the embedded payload; after a polled embedded command, its response
    UCHAR payload[DHI4_QZ_PAYLOAD_SIZE];
    // 4.
    ULONG payloadLength;  // MQE payload length
    // 5. - 7.
    UCHAR polled;               // 1: bootstrap mailbox and wait; 0: the MQ
    UCHAR freeAfterCompletion;  // the completion path returns the context to the pool
    UCHAR hasDmaBuffer;
    UCHAR nonEmbedded;  // the payload is in the DMA buffer
    // 8. request and response of non-embedded commands, in place
    PVOID dmaBuffer;
    ULONG dmaPhysicalLow;
    ULONG dmaPhysicalHigh;
    // 9. the issuer's own; never set or read by the mailbox layer
    PVOID issuerContext;
    ULONG issuerArgument;
    // 10.
    PortObject* port;
    // 11.
    PDHI4_QZ_COMPLETION completionRoutine;  // asynchronous commands
    // 12. the issuer's own, likewise
    PVOID issuerSecond;
    // 13. the FC port layer's completion of its FCF commands, called by its trampolines.
    void (*fcfCompletion)(PortObject* Port, QZMbxContext* Context, UCHAR Status);
};

// QZ command state (group 1 of the DHI-4 port part).
struct Dhi4QzState {
    LIST_ENTRY pendingList;  // subsystem commands waiting for the MQ, oldest first
    LIST_ENTRY freeList;     // allocation takes the head, free appends
    QZMbxContext* poolBase;
    USHORT totalCount;
    USHORT freeCount;
};

// The payload a subsystem command carries: the DMA buffer of a non-embedded command, else the
// context's payload area.
FORCEINLINE PUCHAR Dhi4AbGetQZPayload(QZMbxContext* Context) {
    return Context->nonEmbedded ? (PUCHAR)Context->dmaBuffer : Context->payload;
}

// ---- the routines (mailbox4.cpp) ----
// Everything here runs under the adapter lock, or at device IRQL in the interrupt path; polled
// commands spin in 50 µs stalls at the caller's IRQL with that lock held.

// Polls the bootstrap mailbox register until its ready bit reads 1, at most 30 seconds. FALSE
// on time-out (traced, and the port's error check runs).
BOOLEAN Dhi4AbWaitForMBDBReady(PortObject* Port);
// Hands the MQE in the bootstrap region to the adapter (high half, then low half of the
// region's address) and waits for it to execute. 0, or DHI4_MBX_BOOTSTRAP_TIMEOUT.
UCHAR Dhi4AbWriteToBMBX(PortObject* Port);

// Issues the image of an MbxContext request. Polled (DHI_MBX_FLAG_POLLED): through the
// bootstrap mailbox, returning the MQE status or DHI4_MBX_BOOTSTRAP_TIMEOUT; the first 256
// image bytes hold the completed MQE. Otherwise posted on the MQ or queued behind the command
// outstanding there: DHI4_MBX_POSTED. Clears the drained bit of an earlier use.
USHORT Dhi4AbIssueMbCommand(MbxRequest* Request, PortObject* Port);
// Entry 14: issues the context's request asynchronously (request type and auto-free taken
// from the context).
USHORT Dhi4AbPortSubmitMbCommand(PortObject* Port, MbxContext* Context);

// Issues a subsystem command of Context (payload prepared, payloadLength and nonEmbedded set).
// Polled: the response status byte (payload byte 4), or DHI4_MBX_BOOTSTRAP_TIMEOUT; the
// payload (embedded: at most 232 bytes copied back) holds the response. Asynchronous:
// DHI4_MBX_POSTED. An embedded payload of more than 232 bytes is refused (traced,
// DHI4_MBX_POSTED, nothing issued or queued).
UCHAR Dhi4AbIssueQZMbCommand(QZMbxContext* Context, PortObject* Port);
// Entry 15: asynchronous and free-after-completion, then Dhi4AbIssueQZMbCommand.
UCHAR Dhi4AbPortSubmitQZMbCommand(PortObject* Port, QZMbxContext* Context);

// Clears the payload that Context will carry, writes the subsystem request header and sets the
// payload length and form; returns the payload (the DMA buffer when NonEmbedded). Null, with
// nothing changed, when a non-embedded command is asked of a context without a DMA buffer or
// PayloadLength does not fit where the payload goes.
PUCHAR Dhi4AbPrepareQZCommand(QZMbxContext* Context, USHORT CommandWord, ULONG Version,
                              ULONG RequestLength, ULONG PayloadLength, BOOLEAN NonEmbedded);

// Copies the 256-byte Mqe into the slot of Mq's ring at its put index and rings the MQ doorbell
// for one entry. The put index is advanced by the completion path. TRUE.
BOOLEAN Dhi4AbPostMQE(PortObject* Port, Dhi4MqDescriptor* Mq, const Dhi4Mqe* Mqe);

// The MQ-idle steps of the two issue rules, for the issue routines and for the completion path
// that starts the next pending command: the command becomes the active one of its kind, its
// kind's busy flag is set, the deadline is the tick count plus the context's time-out (a DHI
// request) or 30 (a subsystem command), and its MQE is posted.
void Dhi4AbPostMbRequest(PortObject* Port, MbxRequest* Request);
void Dhi4AbPostQZCommand(PortObject* Port, QZMbxContext* Context);

// Completes the active DHI request and then every pending one, oldest first, with status 0
// and the drained bit, each made the active request while its completion runs; then the MQ's
// DHI side is idle. Nothing happens without an active request. Subsystem commands stay.
void Dhi4AbDrainMailboxQueue(PortObject* Port);

// The QZ pool: two contexts from the nonpaged pool, each with a 64 KB uncached DMA buffer when
// one can be had (without it a context serves embedded commands only). FALSE when the
// contexts themselves cannot be had. PASSIVE (construction).
BOOLEAN Dhi4AbInitQZMbxContextQueue(PortObject* Port);
// 0, or STATUS_INSUFFICIENT_RESOURCES when no context is free. Non-embedded cleared.
NTSTATUS Dhi4AbAllocQZMbxContext(PortObject* Port, QZMbxContext** Context);
void Dhi4AbFreeQZMbxContext(PortObject* Port, QZMbxContext* Context);

// The port's 1,024-byte DMA dump buffer for the management path; FALSE when not allocated.
BOOLEAN Dhi4AbGetMailboxDmaBuffer(PortObject* Port, PVOID* Virtual, PULONG64 Physical);

// Builds a complete embedded MODIFY_EQ_DELAY MQE for one EQ into Mqe; returns the payload
// length (116). The caller posts it.
ULONG Dhi4AbFormatModifyEQDelay(PortObject* Port, Dhi4Mqe* Mqe, USHORT EqId, ULONG DelayMultiplier);

// ---- the error check (error_check4.cpp) ----

// When the semaphore register shows POST_STAGE_ARMFW_UE (bits 12-15 = 0xF): traced, upper event
// (3, 246, stage << 8) and error attention set. Returns the error-attention flag. Any IRQL
// up to device level; adapter lock held.
UCHAR Dhi4AbCheckForError(PortObject* Port);
