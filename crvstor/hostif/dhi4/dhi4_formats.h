// DHI-4 hardware formats shared by the bootstrap mailbox, the MQ and the completion path: the
// MQE, its DHI_CONFIG form, the subsystem command header, the MCQE, the bootstrap region and the
// RQE. Layouts only (little-endian, as the adapter reads them); no code that issues commands.
#pragma once

#include "crvstor/hostif/port_object.h"

#define DHI4_MQE_SIZE 256
#define DHI4_MCQE_SIZE 16
#define DHI4_BOOTSTRAP_REGION_SIZE 272  // the MQE followed by the MCQE
#define DHI4_BOOTSTRAP_ALIGNMENT 16

// The embedded payload of a DHI_CONFIG MQE occupies bytes 24 to 255.
#define DHI4_MQE_PAYLOAD_OFFSET 24
#define DHI4_MQE_EMBEDDED_PAYLOAD_MAX (DHI4_MQE_SIZE - DHI4_MQE_PAYLOAD_OFFSET)  // 232

#define DHI4_MQE_FLAG_SUBSYSTEM 0x01  // byte 0 bit 0: built by the subsystem-command path
#define DHI4_MBX_DHI_CONFIG 0x9B

// DHI_CONFIG word 4.
#define DHI4_CONFIG_EMBEDDED 0x00000001U
#define DHI4_CONFIG_SGE_COUNT_SHIFT 3
#define DHI4_CONFIG_SGE_COUNT_MASK 0x000000F8U
#define DHI4_CONFIG_TAG_MQ 0xFFFFFFFFU         // tag words of a command queued on the MQ
#define DHI4_CONFIG_TAG_BOOTSTRAP 0x00000000U  // tag words of a bootstrap-mailbox command
#define DHI4_NON_EMBEDDED_BUFFER_SIZE 65536

// Subsystems of the subsystem command header; the command word carries the subsystem in its
// high byte and the opcode in its low byte.
#define DHI4_SUBSYSTEM_COMMON 0x01
#define DHI4_SUBSYSTEM_FCOE 0x0C
#define DHI4_SUBSYSTEM_HEADER_SIZE 16
#define DHI4_COMMAND_WORD(Subsystem, Opcode) ((USHORT)(((Subsystem) << 8) | (Opcode)))

// MCQE flags word (word 3).
#define DHI4_MCQE_CONSUMED 0x08000000U
#define DHI4_MCQE_COMPLETED 0x10000000U
#define DHI4_MCQE_ASYNC_EVENT 0x40000000U
#define DHI4_MCQE_VALID 0x80000000U
#define DHI4_MCQE_STATUS_MASK 0x0000FFFFU

// Event queue entry (one 32-bit word).
#define DHI4_EQE_VALID 0x00000001U
#define DHI4_EQE_MAJOR_CODE_MASK 0x0000000EU  // non-zero: the EQ overflowed
#define DHI4_EQE_RESOURCE_ID_SHIFT 16         // bits 16-31: the CQ id

// Completion queue entry word 3.
#define DHI4_CQE_VALID 0x80000000U
#define DHI4_CQE_CODE_SHIFT 16  // bits 16-23 (byte 14)
#define DHI4_CQE_CODE_MASK 0x00FF0000U

// Scatter-gather entry word 2 and word 3.
#define DHI4_SGE_OFFSET_MASK 0x000FFFFFU
#define DHI4_SGE_TYPE_SHIFT 27
#define DHI4_SGE_TYPE_MASK 0x78000000U
#define DHI4_SGE_TYPE_DATA 0x0
#define DHI4_SGE_TYPE_SKIP 0xC
#define DHI4_SGE_LAST 0x80000000U
#define DHI4_SGE_LENGTH_MASK 0x0001FFFFU
#define DHI4_SGE_LENGTH_MAX 0x10000

#pragma pack(push, 1)

// Mailbox queue entry: the generic view every mailbox command shares.
struct Dhi4Mqe {
    UCHAR flags;    // bit 0: subsystem-command path
    UCHAR command;  // mailbox command code
    USHORT status;  // written by the adapter; 0 = success
    UCHAR body[DHI4_MQE_SIZE - 4];
};
static_assert(sizeof(Dhi4Mqe) == DHI4_MQE_SIZE);
static_assert(FIELD_OFFSET(Dhi4Mqe, command) == 1);
static_assert(FIELD_OFFSET(Dhi4Mqe, status) == 2);
static_assert(FIELD_OFFSET(Dhi4Mqe, body) == 4);

// The one scatter entry of a non-embedded DHI_CONFIG command.
struct Dhi4ConfigSge {
    ULONG addressLow;
    ULONG addressHigh;
    ULONG length;  // 65,536
};
static_assert(sizeof(Dhi4ConfigSge) == 12);

// DHI_CONFIG (0x9B): carries a subsystem command, embedded or through a DMA buffer.
struct Dhi4ConfigMqe {
    UCHAR flags;
    UCHAR command;  // 0x9B
    USHORT status;
    ULONG embedding;      // bit 0 embedded; bits 3-7 scatter-entry count
    ULONG payloadLength;  // bytes of subsystem payload
    ULONG tagLow;
    ULONG tagHigh;
    ULONG reserved;
    union {
        UCHAR payload[DHI4_MQE_EMBEDDED_PAYLOAD_MAX];
        Dhi4ConfigSge sge;
    } u;
};
static_assert(sizeof(Dhi4ConfigMqe) == DHI4_MQE_SIZE);
static_assert(FIELD_OFFSET(Dhi4ConfigMqe, embedding) == 4);
static_assert(FIELD_OFFSET(Dhi4ConfigMqe, payloadLength) == 8);
static_assert(FIELD_OFFSET(Dhi4ConfigMqe, tagLow) == 12);
static_assert(FIELD_OFFSET(Dhi4ConfigMqe, tagHigh) == 16);
static_assert(FIELD_OFFSET(Dhi4ConfigMqe, reserved) == 20);
static_assert(FIELD_OFFSET(Dhi4ConfigMqe, u.payload) == DHI4_MQE_PAYLOAD_OFFSET);
static_assert(FIELD_OFFSET(Dhi4ConfigMqe, u.sge.length) == 32);

// Subsystem command header as the driver writes it (request form).
struct Dhi4SubsystemRequest {
    UCHAR opcode;
    UCHAR subsystem;
    USHORT reserved;
    ULONG timeout;  // left 0
    ULONG requestLength;
    ULONG version;  // 0, 1 or 2
};
static_assert(sizeof(Dhi4SubsystemRequest) == DHI4_SUBSYSTEM_HEADER_SIZE);
static_assert(FIELD_OFFSET(Dhi4SubsystemRequest, timeout) == 4);
static_assert(FIELD_OFFSET(Dhi4SubsystemRequest, requestLength) == 8);
static_assert(FIELD_OFFSET(Dhi4SubsystemRequest, version) == 12);

// The same 16 bytes as the adapter overwrites them (response form).
struct Dhi4SubsystemResponse {
    UCHAR opcode;
    UCHAR subsystem;
    USHORT reserved;
    UCHAR status;  // 0 = success
    UCHAR additionalStatus;
    USHORT reserved2;
    ULONG responseLength;
    ULONG actualResponseLength;
};
static_assert(sizeof(Dhi4SubsystemResponse) == DHI4_SUBSYSTEM_HEADER_SIZE);
static_assert(FIELD_OFFSET(Dhi4SubsystemResponse, status) == 4);
static_assert(FIELD_OFFSET(Dhi4SubsystemResponse, additionalStatus) == 5);
static_assert(FIELD_OFFSET(Dhi4SubsystemResponse, responseLength) == 8);
static_assert(FIELD_OFFSET(Dhi4SubsystemResponse, actualResponseLength) == 12);

// Mailbox completion queue entry: in the bootstrap region, or on the MQ's completion queue.
struct Dhi4Mcqe {
    ULONG word0;  // low 16 bits: completion status
    ULONG tagLow;
    ULONG tagHigh;
    ULONG flags;  // consumed, completed, asynchronous event, valid
};
static_assert(sizeof(Dhi4Mcqe) == DHI4_MCQE_SIZE);
static_assert(FIELD_OFFSET(Dhi4Mcqe, flags) == 12);

// The bootstrap mailbox region (physically contiguous, 16-byte aligned).
struct Dhi4BootstrapRegion {
    Dhi4Mqe mqe;
    Dhi4Mcqe mcqe;
};
static_assert(sizeof(Dhi4BootstrapRegion) == DHI4_BOOTSTRAP_REGION_SIZE);
static_assert(FIELD_OFFSET(Dhi4BootstrapRegion, mcqe) == 256);

// Receive queue entry: the physical address of one header or data buffer.
struct Dhi4Rqe {
    ULONG addressLow;
    ULONG addressHigh;
};
static_assert(sizeof(Dhi4Rqe) == 8);

// Event queue entry.
struct Dhi4Eqe {
    ULONG word;  // valid, major code, resource id
};
static_assert(sizeof(Dhi4Eqe) == 4);

// Completion queue entry; the meaning of words 0-2 depends on the CQ kind and the CQE code.
struct Dhi4Cqe {
    ULONG word[4];  // word 3: valid bit 31, CQE code in bits 16-23
};
static_assert(sizeof(Dhi4Cqe) == 16);

// Scatter-gather entry in an exchange's SGL page.
struct Dhi4Sge {
    ULONG addressHigh;  // buffer address bits 32-63
    ULONG addressLow;   // buffer address bits 0-31
    ULONG offsetType;   // relative offset, entry type, last entry
    ULONG length;       // bits 0-16
};
static_assert(sizeof(Dhi4Sge) == 16);
static_assert(FIELD_OFFSET(Dhi4Sge, addressLow) == 4);
static_assert(FIELD_OFFSET(Dhi4Sge, offsetType) == 8);
static_assert(FIELD_OFFSET(Dhi4Sge, length) == 12);

#pragma pack(pop)
