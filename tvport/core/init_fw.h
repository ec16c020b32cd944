// Firmware start-up formats and steps shared by the adapter start: the initialization control
// block as the firmware reads it, the parameter-area blocks, and the firmware-parameter step
// (init_fw_params.cpp) that tells a running firmware how to run.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/core/mailbox.h"

#define TV_MBC_EXECUTE_FIRMWARE 0x0002
#define TV_MBC_VERIFY_CHECKSUM 0x0007
#define TV_MBC_SERDES_TRANSMIT_PARAMETERS 0x0010
#define TV_MBC_TRACE_CONTROL 0x0027
#define TV_MBC_SET_ADDTL_FW_OPTIONS 0x0038
#define TV_MBC_GET_RESOURCE_COUNTS 0x0042
#define TV_MBC_INITIALIZE_FIRMWARE 0x0048
#define TV_MBC_INITIALIZE_FIRMWARE_OLD 0x0060
#define TV_MBC_GET_FW_STATE 0x0069

#define TV_SETPARAM_RDP_FCSP 0x0500
#define TV_SETPARAM_DRIVER_VERSION 0x0907
#define TV_DRIVER_VERSION_TAG 0x00110307
#define TV_DRIVER_VERSION_MAX 24  // characters the firmware keeps
#define TV_PARAMETER_AREA_BYTES 2048

// Firmware attribute bits the start reads.
#define TV_FWA_ALT_INITIALIZE 0x0004        // INITIALIZE_FIRMWARE 0x48 instead of 0x60
#define TV_FWA_PER_QUEUE_INTERRUPTS 0x0040  // multi-queue: per-queue interrupts

// Firmware options words of the control block.
#define TV_FO1_FABRIC_PORT_NAME 0x00000040
#define TV_FO1_DPORT 0x00000080
#define TV_FO1_HARD_ADDRESS 0x00000010  // cleared for the firmware
#define TV_FO1_NODE_NAME 0x00004000     // the node name is the NVRAM's
#define TV_FO2_CONNECTION_MASK 0x0000000F
#define TV_FO2_VSAN 0x00000400
#define TV_FO2_FCSP 0x00000800
#define TV_FO2_MQ_CLEAR 0x003C0000  // bits 18-21
#define TV_FO2_MQ_BIT21 0x00200000
#define TV_FO2_MQ_BIT22 0x00400000
#define TV_FO2_MQ_BIT23 0x00800000
#define TV_FO2_MQ_CLEAR2 0x03000000  // bits 24-25
#define TV_FO2_MQ_BIT30 0x40000000
#define TV_FO3_RECEIVE_FLOGI_ACC 0x00000004
#define TV_FO3_SKIP_4G 0x00010000
#define TV_FO3_IOCB_PRIORITY 0x10000000
#define TV_FO3_CS_CTL 0x18000000

// Initialization control block (1,412 bytes or more with virtual ports), little-endian, built in
// queue 0's request ring.
#pragma pack(push, 1)
struct TvIcbVpEntry {
    USHORT Reserved0;
    UCHAR Options;  // 0x38 active, 0x30 enable pending
    UCHAR Reserved3;
    UCHAR PortName[8];
    UCHAR NodeName[8];
};
struct TvInitControlBlock {
    USHORT Version;  // NVRAM 0x08 (| 0x0101 with per-queue interrupts)
    USHORT Reserved2;
    USHORT FrameSize;  // NVRAM 0x0C
    USHORT ExecutionThrottle;
    USHORT Reserved8;
    USHORT Word10;  // NVRAM 0x12
    UCHAR PortName[8];
    UCHAR NodeName[8];
    USHORT ResponseOut;
    USHORT RequestIn;
    USHORT LoginRetryCount;  // NVRAM 0x24
    USHORT PtrUpdIndex;      // 24xx parts
    USHORT ResponseEntries;
    USHORT RequestEntries;
    USHORT Reserved40;
    USHORT PtrUpdEntries;  // 24xx parts
    ULONG64 RequestRing;
    ULONG64 ResponseRing;
    ULONG64 PtrUpdRing;  // 24xx parts
    USHORT Vp0Queue;
    UCHAR Reserved70[10];
    ULONG Reserved80;
    ULONG Reserved84;
    USHORT Word88;        // NVRAM 0x28
    USHORT LoginTimeout;  // NVRAM 0x2A
    ULONG FwOptions1;
    ULONG FwOptions2;
    ULONG FwOptions3;
    USHORT InterruptMode;  // 5 with per-queue interrupts
    UCHAR Reserved106[22];
    USHORT VpCount;
    USHORT VpWord;  // 2
};
#pragma pack(pop)
static_assert(sizeof(TvIcbVpEntry) == 20);
static_assert(FIELD_OFFSET(TvIcbVpEntry, Options) == 2);
static_assert(FIELD_OFFSET(TvIcbVpEntry, PortName) == 4);
static_assert(FIELD_OFFSET(TvIcbVpEntry, NodeName) == 12);
static_assert(FIELD_OFFSET(TvInitControlBlock, FrameSize) == 4);
static_assert(FIELD_OFFSET(TvInitControlBlock, ExecutionThrottle) == 6);
static_assert(FIELD_OFFSET(TvInitControlBlock, Word10) == 10);
static_assert(FIELD_OFFSET(TvInitControlBlock, PortName) == 12);
static_assert(FIELD_OFFSET(TvInitControlBlock, NodeName) == 20);
static_assert(FIELD_OFFSET(TvInitControlBlock, ResponseOut) == 28);
static_assert(FIELD_OFFSET(TvInitControlBlock, RequestIn) == 30);
static_assert(FIELD_OFFSET(TvInitControlBlock, LoginRetryCount) == 32);
static_assert(FIELD_OFFSET(TvInitControlBlock, PtrUpdIndex) == 34);
static_assert(FIELD_OFFSET(TvInitControlBlock, ResponseEntries) == 36);
static_assert(FIELD_OFFSET(TvInitControlBlock, RequestEntries) == 38);
static_assert(FIELD_OFFSET(TvInitControlBlock, Reserved40) == 40);
static_assert(FIELD_OFFSET(TvInitControlBlock, PtrUpdEntries) == 42);
static_assert(FIELD_OFFSET(TvInitControlBlock, RequestRing) == 44);
static_assert(FIELD_OFFSET(TvInitControlBlock, ResponseRing) == 52);
static_assert(FIELD_OFFSET(TvInitControlBlock, PtrUpdRing) == 60);
static_assert(FIELD_OFFSET(TvInitControlBlock, Vp0Queue) == 68);
static_assert(FIELD_OFFSET(TvInitControlBlock, Reserved80) == 80);
static_assert(FIELD_OFFSET(TvInitControlBlock, Reserved84) == 84);
static_assert(FIELD_OFFSET(TvInitControlBlock, Word88) == 88);
static_assert(FIELD_OFFSET(TvInitControlBlock, LoginTimeout) == 90);
static_assert(FIELD_OFFSET(TvInitControlBlock, FwOptions1) == 92);
static_assert(FIELD_OFFSET(TvInitControlBlock, FwOptions2) == 96);
static_assert(FIELD_OFFSET(TvInitControlBlock, FwOptions3) == 100);
static_assert(FIELD_OFFSET(TvInitControlBlock, InterruptMode) == 104);
static_assert(FIELD_OFFSET(TvInitControlBlock, VpCount) == 128);
static_assert(FIELD_OFFSET(TvInitControlBlock, VpWord) == 130);
static_assert(sizeof(TvInitControlBlock) == 132, "virtual-port entries start at byte 132");
#define TV_ICB_MIN_BYTES 1412  // what the firmware reads at least

// The driver-version block for SET_PARAMETERS 0x0907 into Area (zeroed first): the tag, then at
// most 24 characters of Text, unterminated when 24 long. Any IRQL.
VOID TvFillDriverVersionBlock(PUCHAR Area, PCSTR Text);
// The firmware parameters and the control block, then INITIALIZE_FIRMWARE (the adapter start's
// step 14). TRUE when INITIALIZE_FIRMWARE completed; Out holds its answer. Attempt is the start's
// attempt counter (1 first). The control block's firmware options 2 goes to *Options2 for the
// queue registration. Polling, in the adapter start.
BOOLEAN TvInitFirmwareParameters(TvDeviceExtension* Adapter, ULONG Attempt, ULONG* Options2,
                                 TvMailboxWords Out);
