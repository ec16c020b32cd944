// Layout of the uncached extension shared with the firmware: the fixed regions back to back from
// the aligned start, then the variable regions (name-server list overflow, the buffers of later
// work, the crash-dump databases, the queue ring area, the firmware trace buffers, the MCTP
// buffer). Offsets only; find-adapter sizes, acquires and records the regions.
#pragma once

#include <fcbytes.h>

// ---- fixed area: room of each region, then its offset from the aligned start -------------------
#define TV_UNC_PTRUPD_RING_BYTES 2048  // pointer-update ring of the 24xx parts (512 × 4)
#define TV_UNC_FLASH_QOS_BYTES 2064    // flash QoS configuration table
#define TV_UNC_DUMP_LIST_BYTES 4384    // firmware-dump record list
#define TV_UNC_NS_CT_BYTES 512         // name-server CT, link-status, SFP, port statistics
#define TV_UNC_RDP_SFP_BYTES 256       // SFP and link data of the RDP response
#define TV_UNC_PORT_LIST_BYTES 10280   // caching-family requests; GET_PORT_LIST, GET_PORT_DATABASE
#define TV_UNC_PORT_DB_BYTES 1088      // port database and login entries
#define TV_UNC_EVFP_BYTES 512
#define TV_UNC_WMI_EVENT_BYTES 256
#define TV_UNC_SHARED_BYTES 2048  // driver-version text, FDMI and FC-SP payloads
#define TV_UNC_GFO_BYTES 512
#define TV_UNC_RDP_LS_ACC_BYTES 512
#define TV_UNC_EXT_IOCTL_BYTES 512
#define TV_UNC_NS_REG_BYTES 256
#define TV_UNC_DUMP_WORK_BYTES 512
#define TV_UNC_FLASH_ACCESS_BYTES 256  // 25xx parts and later
#define TV_UNC_LOOPBACK_BYTES 1024     // each of transmit and receive
#define TV_UNC_LINK_SPEED_BYTES 3092
#define TV_UNC_NS_LIST_BYTES 612  // the name-server list's first 0x260 bytes

#define TV_UNC_PTRUPD_RING 0
#define TV_UNC_FLASH_QOS (TV_UNC_PTRUPD_RING + TV_UNC_PTRUPD_RING_BYTES)
#define TV_UNC_DUMP_LIST (TV_UNC_FLASH_QOS + TV_UNC_FLASH_QOS_BYTES)
#define TV_UNC_NS_CT (TV_UNC_DUMP_LIST + TV_UNC_DUMP_LIST_BYTES)
#define TV_UNC_RDP_SFP (TV_UNC_NS_CT + TV_UNC_NS_CT_BYTES)
#define TV_UNC_PORT_LIST (TV_UNC_RDP_SFP + TV_UNC_RDP_SFP_BYTES)
#define TV_UNC_PORT_DB (TV_UNC_PORT_LIST + TV_UNC_PORT_LIST_BYTES)
#define TV_UNC_EVFP (TV_UNC_PORT_DB + TV_UNC_PORT_DB_BYTES)
#define TV_UNC_WMI_EVENT (TV_UNC_EVFP + TV_UNC_EVFP_BYTES)
#define TV_UNC_SHARED (TV_UNC_WMI_EVENT + TV_UNC_WMI_EVENT_BYTES)
#define TV_UNC_GFO (TV_UNC_SHARED + TV_UNC_SHARED_BYTES)
#define TV_UNC_RDP_LS_ACC (TV_UNC_GFO + TV_UNC_GFO_BYTES)
#define TV_UNC_EXT_IOCTL (TV_UNC_RDP_LS_ACC + TV_UNC_RDP_LS_ACC_BYTES)
#define TV_UNC_NS_REG (TV_UNC_EXT_IOCTL + TV_UNC_EXT_IOCTL_BYTES)
#define TV_UNC_DUMP_WORK (TV_UNC_NS_REG + TV_UNC_NS_REG_BYTES)
#define TV_UNC_FLASH_ACCESS (TV_UNC_DUMP_WORK + TV_UNC_DUMP_WORK_BYTES)
#define TV_UNC_LOOPBACK_TX (TV_UNC_FLASH_ACCESS + TV_UNC_FLASH_ACCESS_BYTES)
#define TV_UNC_LOOPBACK_RX (TV_UNC_LOOPBACK_TX + TV_UNC_LOOPBACK_BYTES)
#define TV_UNC_LINK_SPEED (TV_UNC_LOOPBACK_RX + TV_UNC_LOOPBACK_BYTES)
#define TV_UNC_NS_LIST (TV_UNC_LINK_SPEED + TV_UNC_LINK_SPEED_BYTES)
#define TV_UNC_FIXED_BYTES (TV_UNC_NS_LIST + TV_UNC_NS_LIST_BYTES)

static_assert(TV_UNC_FIXED_BYTES == 31760, "the fixed uncached area is 31,760 bytes");
static_assert(TV_UNC_PORT_LIST == 9264 && TV_UNC_SHARED == 21400 && TV_UNC_LINK_SPEED == 28056);
static_assert(TV_UNC_NS_LIST == 31148);

#define TV_UNC_ALIGN_SLACK 64        // the start is aligned strictly above Storport's address
#define TV_UNC_NS_LIST_INLINE 0x260  // list bytes that the fixed area holds

// ---- buffers of later work, each of its own, after the name-server list overflow
// ------------------
#define TV_UNC_RDP_READ_BYTES 512    // RDP: SFP pages and link statistics read for an answer
#define TV_UNC_FCSP_MSG_BYTES 384    // FC-SP messages (248 bytes), the LS_ACC word, the entry
#define TV_UNC_FCSP_LS_ACC_WORD 248  // offset of the LS_ACC word in the FC-SP buffer
#define TV_UNC_FCSP_IOCB 256      // the 64-byte entry EXECUTE_COMMAND_IOCB sends, then its status
#define TV_UNC_RDP_TERMINATE 256  // RDP buffer: the terminate entry and its status
#define TV_UNC_RDP_ANSWER_WORDS 384     // RDP buffer: the generic answers' LS_ACC and LS_RJT words
#define TV_UNC_VP_DATABASE_BYTES 3072   // GET_VP_DATABASE answers: 128 entries of 24 bytes
#define TV_UNC_VP_MAILBOX_BYTES 256     // VP control/modify by mailbox: request and answer entries
#define TV_UNC_VP_MAILBOX_DB_ENTRY 128  // then the 24-byte GET_VP_DATABASE_ENTRY answer
#define TV_UNC_EXTRA_BYTES                                                      \
    (TV_UNC_RDP_READ_BYTES + TV_UNC_FCSP_MSG_BYTES + TV_UNC_VP_DATABASE_BYTES + \
     TV_UNC_VP_MAILBOX_BYTES)

// ---- variable regions ---------------------------------------------------------------------------
#define TV_UNC_MCTP_BYTES 0x86064  // management (MCTP) buffer, 26xx-class parts

// The regions the adapter record keeps (virtual and physical address, room).
enum TvUncachedRegionId {
    TV_UR_PTRUPD_RING,
    TV_UR_FLASH_QOS,
    TV_UR_DUMP_LIST,
    TV_UR_NS_CT,
    TV_UR_RDP_SFP,
    TV_UR_PORT_LIST,
    TV_UR_PORT_DB,
    TV_UR_EVFP,
    TV_UR_WMI_EVENT,
    TV_UR_SHARED,
    TV_UR_GFO,
    TV_UR_RDP_LS_ACC,
    TV_UR_EXT_IOCTL,
    TV_UR_NS_REG,
    TV_UR_DUMP_WORK,
    TV_UR_FLASH_ACCESS,
    TV_UR_LOOPBACK_TX,
    TV_UR_LOOPBACK_RX,
    TV_UR_LINK_SPEED,
    TV_UR_NS_LIST,  // the inline 612 bytes and the overflow after the fixed area
    TV_UR_RDP_READ,
    TV_UR_FCSP_MSG,
    TV_UR_VP_DATABASE,
    TV_UR_VP_MAILBOX,
    TV_UR_DUMP_DEVICE_DB,  // crash-dump instance: the device database
    TV_UR_DUMP_HOST_DB,    // crash-dump instance: the host table
    TV_UR_QUEUE_RINGS,
    TV_UR_FW_TRACE,
    TV_UR_FC_TRACE,
    TV_UR_MCTP,
    TV_UR_COUNT
};

// ---- crash-dump instance ------------------------------------------------------------------------
// Its record (31,744 bytes) holds one queue descriptor and virtual-port entry 0; its databases lie
// in the uncached extension, which must stay within the 64-KB common buffer of the dump pointers.
#define TV_DUMP_COMMON_BUFFER_BYTES 0x10000
#define TV_DUMP_DEVICE_ENTRIES 128
#define TV_DUMP_HOST_ENTRIES 64
#define TV_DUMP_FABRIC_DEVICES 130  // the fabric device count of a crash-dump load
#define TV_DUMP_RING_AREA_BYTES (0x1000 + 0x40 + 0x2040 + 0x40)
#define TV_DUMP_NS_OVERFLOW_BYTES ((TV_DUMP_FABRIC_DEVICES + 1) * 16 - TV_UNC_NS_LIST_INLINE)
#define TV_DUMP_UNCACHED_BYTES                                                       \
    (TV_UNC_FIXED_BYTES + TV_DUMP_NS_OVERFLOW_BYTES + TV_DUMP_DEVICE_ENTRIES * 132 + \
     TV_DUMP_HOST_ENTRIES * 32 + TV_DUMP_RING_AREA_BYTES + TV_UNC_ALIGN_SLACK)
static_assert(TV_DUMP_UNCACHED_BYTES <= TV_DUMP_COMMON_BUFFER_BYTES,
              "the crash-dump uncached extension fits the dump common buffer");
