// Mailbox commands: the 576-byte image, the READ_NV and DUMP formats several layers share, the
// results of entry 14 (IssueMbCommand), the DHI-2/3 register bits the mailbox uses, and the
// polled management mailbox (mailbox.cpp) with its time-out table. The DHI-2/3 engine behind
// entry 14 is dhi23/mailbox23.cpp; the DHI-4 mailbox belongs to dhi4/.
#pragma once

#include "crvstor/bridge/crvstor.h"

// ---- the image ----

#define DHI_MBX_IMAGE_SIZE 576
#define DHI_MBX_WORDS (DHI_MBX_IMAGE_SIZE / 4)
#define DHI_MBX_SUBMIT_WORDS 32       // words 0 to 31 go to the adapter
#define DHI_MBX_POLLED_COPY_WORDS 64  // a polled completion copies 256 bytes back
#define DHI_MBX_SUBMIT_BYTES (DHI_MBX_SUBMIT_WORDS * 4)

union DhiMailbox {
    ULONG words[DHI_MBX_WORDS];
    UCHAR bytes[DHI_MBX_IMAGE_SIZE];
    struct {
        UCHAR owner;    // bit 0 the adapter owns the mailbox; bit 1 set with it on submission
        UCHAR command;  // byte 1
        USHORT status;  // bytes 2-3 on completion, 0 success
    } header;
};
static_assert(sizeof(DhiMailbox) == DHI_MBX_IMAGE_SIZE);
static_assert(FIELD_OFFSET(DhiMailbox, header.owner) == 0);
static_assert(FIELD_OFFSET(DhiMailbox, header.command) == 1);
static_assert(FIELD_OFFSET(DhiMailbox, header.status) == 2);

#define DHI_MBX_OWNER_ADAPTER 0x01
#define DHI_MBX_OWNER_HOST_SET 0x02
#define DHI_MBX_OWNER_BITS 0x03

// Results of IssueMbCommand besides a polled command's own status.
#define MBX_SUCCESS 0
#define MBX_TEMPERATURE_CRITICAL 250  // management pass-through refused
#define MBX_BUSY 253                  // a polled command found the mailbox busy
#define MBX_TIMEOUT 254
#define MBX_ACCEPTED 255  // interrupt-driven: started or queued
#define MBX_FAILED 255    // management: error attention, bad request or no context

// Command codes the host interface names itself.
#define MBX_READ_NV 0x02
#define MBX_DOWN_LINK 0x06
#define MBX_DUMP_MEMORY 0x17
#define MBX_HEARTBEAT 0x31
#define MBX_CONFIG_HBQ 0x7C
#define MBX_CONFIG_PORT 0x88

// ---- shared formats ----

// READ_NV reply: names in transmission order.
struct DhiMbxReadNv {
    UCHAR owner;
    UCHAR command;
    USHORT status;
    ULONG words1To4[4];
    UCHAR portName[8];  // words 5-6 (WWPN)
    UCHAR nodeName[8];  // words 7-8 (WWNN)
};
static_assert(FIELD_OFFSET(DhiMbxReadNv, portName) == 20);
static_assert(FIELD_OFFSET(DhiMbxReadNv, nodeName) == 28);

// DUMP request and reply.
struct DhiMbxDump {
    UCHAR owner;
    UCHAR command;
    USHORT status;
    ULONG type;           // word 1: DHI_DUMP_TO_EXTENSION or DHI_DUMP_IN_MAILBOX
    USHORT regionId;      // bytes 8-9
    USHORT regionOffset;  // bytes 10-11
    ULONG word3;
    ULONG wordCount;   // word 4: requested; in the reply the words returned (0: no more)
    ULONG dataOffset;  // word 5: byte offset in the extension area (DHI_DUMP_TO_EXTENSION)
};
static_assert(FIELD_OFFSET(DhiMbxDump, type) == 4);
static_assert(FIELD_OFFSET(DhiMbxDump, regionId) == 8);
static_assert(FIELD_OFFSET(DhiMbxDump, regionOffset) == 10);
static_assert(FIELD_OFFSET(DhiMbxDump, wordCount) == 16);
static_assert(FIELD_OFFSET(DhiMbxDump, dataOffset) == 20);

#define DHI_DUMP_TO_EXTENSION 0x32  // data written into the extension area at word 5's offset
#define DHI_DUMP_IN_MAILBOX 0x12    // data returned in the mailbox from word 5 on
#define DHI_DUMP_REGION_OPTION_ROM 4
#define DHI_DUMP_REGION_VPD 14
#define DHI_DUMP_REGION_CONFIG22 22

// ---- DHI-2/3 mailbox locations and registers ----

// Before CONFIG_PORT the mailbox is the first 256 bytes of the adapter memory window, with its
// extension from byte 256; afterwards it lives in host memory with its extension from byte 320.
#define DHI_MBX_ADAPTER_EXTENSION_OFFSET 256
#define DHI_MBX_HOST_EXTENSION_OFFSET 320
#define DHI_MBX_EXTENSION_WORDS 512  // the most a request moves through the extension area

// The host-attention register block (byte offsets).
#define DHI_REG_HA 0x0
#define DHI_REG_CA 0x4
#define DHI_REG_HS 0x8
#define DHI_REG_HC 0xC
#define DHI_REG_BLOCK_SIZE 0x10

#define DHI_HA_MAILBOX 0x40000000U    // HA bit 30: mailbox attention (written back to clear)
#define DHI_HA_ERROR 0x80000000U      // HA bit 31: error attention
#define DHI_HA_CLEARABLE 0x7FFFFFFFU  // bits 0-30
#define DHI_CA_MAILBOX 0x40000000U    // CA bit 30: a mailbox command is ready
#define DHI_HC_MAILBOX_INTERRUPT 0x00000001U
#define DHI_HC_MAILBOX_TIMEOUT_ACK 0x04000000U  // HC bit 26, written after a polled time-out

// Polling: 50 µs steps for the engine (800,000: 40 seconds), 100 µs for management
// (10,000 per second of the command's time-out).
#define DHI_MBX_POLL_INTERVAL_US 50
#define DHI_MBX_POLL_LIMIT 800000
#define DHI_MBX_MGMT_POLL_INTERVAL_US 100
#define DHI_MBX_MGMT_POLLS_PER_SECOND 10000
#define DHI_MBX_DEADLINE_TICKS 30
#define DHI_MBX_DEFAULT_TIMEOUT 30
#define DHI_MBX_LONG_TIMEOUT 300

// ---- the management mailbox-with-extension request ----

#define CRV_MBX_EXT_HEADER_LENGTH 28              // SRB_IO_CONTROL
#define CRV_MBX_EXT_LONG_HEADER_FLAG 0x00010000U  // control-code bit 16: payload 4 bytes later
#define CRV_MBX_EXT_LONG_HEADER_EXTRA 4

struct CrvMbxExtRequest {
    UCHAR index;  // 1 to 31: the mailbox word that receives the extension offset
    UCHAR reserved[3];
    ULONG wordsIn;       // extension words to write (at most 512)
    ULONG wordsOut;      // extension words to read back (at most 512)
    UCHAR mailbox[256];  // words 0 to 31 sent; status returned in bytes 2-3
    UCHAR extension[DHI_MBX_EXTENSION_WORDS * 4];
};
static_assert(FIELD_OFFSET(CrvMbxExtRequest, index) == 0);
static_assert(FIELD_OFFSET(CrvMbxExtRequest, wordsIn) == 4);
static_assert(FIELD_OFFSET(CrvMbxExtRequest, wordsOut) == 8);
static_assert(FIELD_OFFSET(CrvMbxExtRequest, mailbox) == 12);
static_assert(FIELD_OFFSET(CrvMbxExtRequest, extension) == 268);
static_assert(sizeof(CrvMbxExtRequest) == 2316);

#define CRV_MBX_EXT_MIN_LENGTH (CRV_MBX_EXT_HEADER_LENGTH + sizeof(CrvMbxExtRequest))  // 2,344

// ---- management entries (mailbox.cpp) ----

// Seconds a management mailbox command may take: 300 for the long commands, 30 otherwise.
ULONG CrvStorIoctlGetMbxTimeout(UCHAR Command);

// Polled management mailbox: sends words 0 to Count-1 of Image (64 words) through the adapter
// memory window or the host copy and copies 64 words back; the status lands in Image bytes
// 2-3 (253 busy, 254 time-out, 255 error attention; 255 also for a Count outside 1 to 64,
// which never touches the adapter). Runs under the adapter lock at raised IRQL; waits up to
// the command's management time-out.
void CrvStorIssueMailBox(PULONG Image, ULONG Count, CrvDeviceExtension* Adapter);

// TRUE for the mailbox commands whose words carry the host physical addresses of the running
// port (CONFIG_PORT, CONFIG_HBQ): a management caller never issues them.
BOOLEAN CrvStorMailboxCarriesHostAddresses(UCHAR Command);

// TRUE when the driver's management-trace switch (trace topic DHI_TRACE_MANAGEMENT) is on.
BOOLEAN CrvStorIsManagementTraceOn();

// The mailbox pass-through with extension data of the management request in Srb (an
// SRB_IO_CONTROL). Sets the SRB status (0x06 for a malformed or refused request, 0x05 busy,
// success otherwise) and the mailbox status in the request; returns FALSE (complete now).
// Caller holds the adapter lock.
BOOLEAN CrvStorIoctlIssueMbWExtInSynch(CrvDeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb);
