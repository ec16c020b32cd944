// Firmware parameters and the initialization control block: additional options, the RDP and
// FC-SP block, the driver version, the control block built in queue 0's request ring (names,
// NVRAM options with the driver's changes, queue geometry, virtual ports), SerDes parameters
// and INITIALIZE_FIRMWARE. Runs inside the adapter start, polling; touches no other queue.
#include "tvport/core/init_fw.h"

#include "tvport/core/queues.h"
#include "tvport/core/textlib.h"
#include "tvport/core/tv2xver.h"

// Byte offsets into the adapter's NVRAM copy. The 0x012 and 0x028 words are read as little-endian
// 16-bit values through TvNvram16, while the SerDes offsets each address a single byte.
#define TV_NVR_WORD_12 0x012
#define TV_NVR_WORD_28 0x028
#define TV_NVR_SERDES_ENABLE 0x038
#define TV_NVR_SERDES_1 0x03B
#define TV_NVR_SERDES_2 0x03D
#define TV_NVR_SERDES_3 0x03F
#define TV_REG_REQUEST_IN 0x1C
#define TV_REG_RESPONSE_OUT 0x28
#define TV_REG_PTRUPD_PRODUCER_0 0x2C
#define TV_XF4_SKIP_4G 0x0080
#define TV_XF5_DPORT 0x00000020
#define TV_XF5_RECEIVE_FLOGI_ACC 0x00004000
#define TV_MSIX_CONTROL_ENABLE 0x8000
#define TV_VPF_FCSP_AUTH 0x40000000
// These three are indexes of 32-bit words in the parameter area, so the code multiplies them by 4:
// word 3 lies at byte 12, word 15 at byte 60 and word 18 at byte 72.
#define TV_RDP_WORD_PASS_ELS 3
#define TV_RDP_WORD_MODE 15
#define TV_RDP_WORD_FCSP 18
#define TV_RDP_MODE 2
#define TV_RDP_MODE_FCSP 130
#define TV_ADDTL_OPTIONS_1 0x0400
#define TV_ADDTL_RETRY_FLOGI 0x0008
#define TV_ICB_VP_ACTIVE 0x38
#define TV_ICB_VP_ENABLE_PENDING 0x30
#define TV_ICB_VP_WORD 2
#define TV_ICB_INTERRUPT_MODE 5
#define TV_ICB_VERSION_PER_QUEUE 0x0101
#define TV_UNLIMITED_THROTTLE 0xFFFF

namespace {

// The answer steers several places that must agree with each other: the block's Version,
// InterruptMode and Vp0Queue, the firmware options 2 bits, the choice of opcode and whether queue
// 0's indexes go through the register window.
BOOLEAN TvPerQueueFirmware(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->FirmwareAttributes & TV_FWA_PER_QUEUE_INTERRUPTS) != 0);
}

// A FALSE here is treated as a 24xx part: TvFillControlBlock then fills the PtrUpd fields and
// TvSendDriverVersion sends nothing.
BOOLEAN TvIs25xxOrLater(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) != 0);
}

BOOLEAN TvIs26xxClass(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) != 0);
}

// Eight zero bytes mean that no name was configured, so TvChooseNames keeps the name it already
// has.
BOOLEAN TvIsZeroName(const UCHAR* Name) {
    for (ULONG i = 0; i < 8; i++) {
        if (Name[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

USHORT TvNvram16(TvDeviceExtension* Adapter, ULONG Offset) {
    return FcReadLe16(&Adapter->Nvram[Offset]);
}

// Splits a 64-bit physical address over four mailbox registers, which are not in ascending order:
// the low half goes to 2 and 3, the high half to 6 and 7, with the upper word first in each pair.
// For 0x0123456789ABCDEF, In[2] is 0x89AB, In[3] is 0xCDEF, In[6] is 0x0123 and In[7] is 0x4567.
// Registers 4 and 5 are left alone.
VOID TvPutAddress(TvMailboxWords In, ULONG64 Physical) {
    In[2] = (USHORT)(Physical >> 16);
    In[3] = (USHORT)Physical;
    In[6] = (USHORT)(Physical >> 48);
    In[7] = (USHORT)(Physical >> 32);
}

// One shared area serves both SET_PARAMETERS steps. Each step zeroes and fills it anew, so a block
// is valid only until the next step begins.
PUCHAR TvParameterArea(TvDeviceExtension* Adapter) {
    return Adapter->UncachedRegion[TV_UR_SHARED];
}

// A failure is only logged and the start goes on, since the caller gets no result from this step.
VOID TvSetAdditionalOptions(TvDeviceExtension* Adapter) {
    TvMailboxWords in;
    TvMailboxWords out;
    RtlZeroMemory(in, sizeof(in));
    in[0] = TV_MBC_SET_ADDTL_FW_OPTIONS;
    in[1] = TV_ADDTL_OPTIONS_1;
    in[2] = TV_ADDTL_RETRY_FLOGI;
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: Retry FLOGI enabled, mb2AddFwOpt %04x\n",
            in[2]);
    if (!TvMailboxCommandEx(Adapter, out, 12, 1, in)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: MBOX_CMD_SET_ADDTL_FW_OPTIONS cmd failed %x\n", out[0]);
    }
}

// The caller must have filled the shared area before this call, because only its physical address
// travels in the mailbox. TRUE needs both a finished mailbox command and a complete status in
// Out[0]. Two registers are read back, enough for the status and mailbox 1 that the driver-version
// step logs.
BOOLEAN TvSetParameters(TvDeviceExtension* Adapter, USHORT Which, TvMailboxWords Out) {
    TvMailboxWords in;
    RtlZeroMemory(in, sizeof(in));
    in[0] = TV_MBC_SET_PARAMETERS;
    in[1] = Which;
    TvPutAddress(in, Adapter->UncachedRegionPhysical[TV_UR_SHARED]);
    return (BOOLEAN)(TvMailboxCommandEx(Adapter, Out, 8, 2, in) && Out[0] == TV_MBS_COMPLETE);
}

VOID TvSendRdpFcspParameters(TvDeviceExtension* Adapter) {
    PUCHAR area = TvParameterArea(Adapter);
    TvZeroMemory(area, TV_PARAMETER_AREA_BYTES);
    const BOOLEAN fcsp = (BOOLEAN)((Adapter->FcspWord & TV_FCSP_ENABLED) != 0);
    FcWriteLe32(area + 4 * TV_RDP_WORD_PASS_ELS, 1);
    // The FC-SP mode needs all three conditions: a 25xx or later chip, FC-SP enabled on the
    // adapter and the authentication flag. If one is missing, the mode word stays at 2 instead of
    // 130, although the FC-SP word below can still be 1.
    const BOOLEAN authMode =
        (BOOLEAN)(TvIs25xxOrLater(Adapter) && fcsp && (Adapter->VPFlags & TV_VPF_FCSP_AUTH));
    FcWriteLe32(area + 4 * TV_RDP_WORD_MODE, authMode ? TV_RDP_MODE_FCSP : TV_RDP_MODE);
    FcWriteLe32(area + 4 * TV_RDP_WORD_FCSP, fcsp ? 1 : 0);
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: MBOX_CMD_SET_PARAMETERS enable RDP_ELS cmd\n");
    TvMailboxWords out;
    if (!TvSetParameters(Adapter, TV_SETPARAM_RDP_FCSP, out)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: MBOX_CMD_SET_PARAMETERS for ELS/FC_SP failed %x\n", out[0]);
    }
}

VOID TvSendDriverVersion(TvDeviceExtension* Adapter) {
    if (!TvIs25xxOrLater(Adapter)) {
        return;  // 24xx parts take no driver version
    }
    Adapter->AdapterFlags |= TV_AF_DRIVER_VERSION_ACCEPTED;
    TvFillDriverVersionBlock(TvParameterArea(Adapter), TV_DRIVER_VERSION);
    TvMailboxWords out;
    if (TvSetParameters(Adapter, TV_SETPARAM_DRIVER_VERSION, out)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: MBOX_CMD_SET_PARAMETERS for driver version succeeded\n");
    } else {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: MBOX_CMD_SET_PARAMETERS for driver version failed, mbx0 %x mbx1 %x\n",
            out[0], out[1]);
    }
}

// The free exchange count the firmware reports, for the execution throttle.
USHORT TvExecutionThrottle(TvDeviceExtension* Adapter) {
    // Only these four device IDs are asked for their exchange count. Other devices, and a failed
    // query, get 0xFFFF, so the control block always receives a usable throttle value.
    const USHORT device = Adapter->DeviceId;
    if (device != 0x2432 && device != 0x5432 && device != 0x2532 && device != 0x2533) {
        return TV_UNLIMITED_THROTTLE;
    }
    TvMailboxWords in;
    TvMailboxWords out;
    RtlZeroMemory(in, sizeof(in));
    in[0] = TV_MBC_GET_RESOURCE_COUNTS;
    // Mailbox 6 of the answer carries the count, so seven registers are read back.
    if (!TvMailboxCommandEx(Adapter, out, 11, 7, in)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: MBOX_CMD_GET_RESOURCE_COUNTS cmd failed %x\n", out[0]);
        return TV_UNLIMITED_THROTTLE;
    }
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvInitializeAdapter: MBOX_CMD_GET_RESOURCE_COUNTS Original free exchange control blockbuffer cnt %x set as ET\n",
        out[6]);
    return out[6];
}

// Port and node names for the control block and the adapter.
VOID TvChooseNames(TvDeviceExtension* Adapter, TvInitControlBlock* Icb) {
    UCHAR port[8];
    UCHAR node[8];
    RtlCopyMemory(port, Adapter->Nvram + TV_NVR_PORT_NAME, 8);
    if (FcReadLe32(Adapter->Nvram + TV_NVR_FW_OPTIONS1) & TV_FO1_NODE_NAME) {
        RtlCopyMemory(node, Adapter->Nvram + TV_NVR_NODE_NAME, 8);
    } else {
        // Without a node name of its own in NVRAM, the node name is the NVRAM port name with the
        // low four bits of its first byte cleared. A port name starting 21 00 gives a node name
        // starting 20 00.
        Icb->FwOptions1 |= TV_FO1_NODE_NAME;
        RtlCopyMemory(node, port, 8);
        node[0] &= 0xF0;
    }
    if (TvNvram16(Adapter, TV_NVR_HOST_PARAMS) & TV_NVR_HOST_ALT_NAMES) {
        RtlCopyMemory(port, Adapter->PortNameOverride, 8);
        if (!TvIsZeroName(Adapter->NodeNameOverride)) {
            RtlCopyMemory(node, Adapter->NodeNameOverride, 8);
            Icb->FwOptions1 |= TV_FO1_NODE_NAME;
        }
    }
    if (!TvIsZeroName(Adapter->ReplacementPortName)) {
        RtlCopyMemory(port, Adapter->ReplacementPortName, 8);
    }
    // The adapter and the control block get the same final pair, so what the driver keeps matches
    // what the firmware is given. TvFillControlBlock later copies Adapter->PortName as the
    // original name and relies on this having run.
    RtlCopyMemory(Adapter->PortName, port, 8);
    RtlCopyMemory(Adapter->NodeName, node, 8);
    RtlCopyMemory(Icb->PortName, port, 8);
    RtlCopyMemory(Icb->NodeName, node, 8);
}

// Firmware options 2 as the driver changes it.
ULONG TvFirmwareOptions2(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue0) {
    ULONG options = FcReadLe32(Adapter->Nvram + TV_NVR_FW_OPTIONS2);
    // FC-SP may be switched on by NVRAM or by the adapter's own word. The NVRAM bit is first
    // merged into the adapter word, which then alone decides the option bit, so the two agree
    // afterwards. A clear NVRAM bit does not switch off an adapter word that was already set.
    if (options & TV_FO2_FCSP) {
        Adapter->FcspWord |= TV_FCSP_ENABLED;
    }
    if (Adapter->FcspWord & TV_FCSP_ENABLED) {
        options |= TV_FO2_FCSP;
    } else {
        options &= ~TV_FO2_FCSP;
    }
    if (TvIs25xxOrLater(Adapter) && (Adapter->VPFlags & TV_VPF_VSAN)) {
        options |= TV_FO2_VSAN;
    }
    if (TvPerQueueFirmware(Adapter) && TvIs25xxOrLater(Adapter)) {
        // Bits 18-21 and 23-25 from NVRAM are dropped before the driver sets its own choice. An
        // NVRAM value of 0x03FC0000 leaves 0x00400000, becomes 0x40400000 with bits 22 and 30, and
        // 0x40C00000 when a chip outside the 26xx class has a doorbell window.
        options &= ~(TV_FO2_MQ_CLEAR | TV_FO2_MQ_CLEAR2 | TV_FO2_MQ_BIT23);
        options |= TV_FO2_MQ_BIT22 | TV_FO2_MQ_BIT30;
        if (!TvIs26xxClass(Adapter) && Adapter->DoorbellWindow != nullptr) {
            options |= TV_FO2_MQ_BIT23;
        }
        if (TvIs26xxClass(Adapter) && (Adapter->ExtraFlags & TV_XF_MSIX)) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: IHS Disable\n");
            Adapter->ExtraFlags |= TV_XF_MQ_RESPONSE_INTERRUPTS;
        }
        // The out-index word behind the last request entry, where the ring keeps room for it
        // (27xx-class rings and the NUMA layout's rings carry one spare entry).
        const BOOLEAN spare = (BOOLEAN)((Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) ||
                                        (Adapter->Qom & TV_QOM_NUMA_PERF));
        // The word starts right after RequestRingDepth entries, so it needs the spare entry;
        // without one the write would land outside the ring. It also lies just past the range that
        // TvInitFirmwareParameters zeroes. The full 32 bits are cleared first, then the
        // lower-addressed 16 get the current out index.
        if (spare && Queue0->RequestRing != nullptr) {
            volatile ULONG* word =
                (volatile ULONG*)(Queue0->RequestRing +
                                  (ULONG)Adapter->RequestRingDepth * TV_RING_ENTRY_BYTES);
            *word = 0;
            *(volatile USHORT*)word = Queue0->RequestOut;
        }
    } else if (TvPerQueueFirmware(Adapter)) {
        // On 24xx parts with per-queue firmware, the NVRAM value of bit 21 is ignored. The bit is
        // set only when the driver uses MSI-X and the enable bit of the MSI-X control word is on
        // as well.
        options &= ~TV_FO2_MQ_BIT21;
        if ((Adapter->ExtraFlags & TV_XF_MSIX) && (Adapter->MsixControl & TV_MSIX_CONTROL_ENABLE)) {
            options |= TV_FO2_MQ_BIT21;
        }
    }
    // The low four bits are a number, not separate flags, so they are masked and compared as a
    // whole. Values 5 and 6 are remembered in the adapter flags.
    const ULONG connection = options & TV_FO2_CONNECTION_MASK;
    if (connection == 5 || connection == 6) {
        Adapter->AdapterFlags |= TV_AF_CONNECTION_5_6;
    }
    return options;
}

// Virtual-port entries from the table (entry 0 is the physical port); returns the block's size.
ULONG TvFillVpEntries(TvDeviceExtension* Adapter, TvInitControlBlock* Icb, ULONG Room) {
    const ULONG tableEntries = Adapter->VpTable != nullptr ? Adapter->MaxVp : 0;
    ULONG entries = tableEntries > 1 ? tableEntries - 1 : 0;
    // The entries share the request ring with the fixed part, so the table is cut to what fits.
    // With a Room of 8192 bytes, (8192 - 132) / 20 allows 403 entries.
    const ULONG fit = (Room - sizeof(TvInitControlBlock)) / sizeof(TvIcbVpEntry);
    if (entries > fit) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: vp entries %d cut to %d\n", entries,
                fit);
        entries = fit;
    }
    // Table entries in one of the three listed states are counted, including entry 0, and one is
    // then taken off for the physical port. With five table entries of which three are in such a
    // state, VpCount becomes 2, while slots for four ports are still laid out.
    ULONG counted = 0;
    for (ULONG i = 0; i < tableEntries; i++) {
        const USHORT state = Adapter->VpTable[i].State;
        counted += (state == VP_STATE_INACTIVE || state == VP_STATE_ACTIVE ||
                    state == VP_STATE_ENABLE_PENDING)
                       ? 1
                       : 0;
    }
    ULONG count = counted > 0 ? counted - 1 : 0;
    Icb->VpCount = (USHORT)(count < entries ? count : entries);
    Icb->VpWord = TV_ICB_VP_WORD;
    // Table entry i always belongs to slot i - 1. The pointer advances in the loop header, so even
    // a skipped port uses up its slot and later ports keep their positions.
    TvIcbVpEntry* entry = (TvIcbVpEntry*)(Icb + 1);
    for (ULONG i = 1; i <= entries; i++, entry++) {
        const TvVpTableEntry* vp = &Adapter->VpTable[i];
        if (vp->State == VP_STATE_ACTIVE) {
            entry->Options = TV_ICB_VP_ACTIVE;
        } else if (vp->State == VP_STATE_ENABLE_PENDING) {
            entry->Options = TV_ICB_VP_ENABLE_PENDING;
            TvDebug(TV_DBG_FLOW, Adapter, "TvInitializeAdapter: Found vp in NPS_ACTIVATE state \n");
        } else {
            continue;
        }
        RtlCopyMemory(entry->PortName, vp->PortName, 8);
        RtlCopyMemory(entry->NodeName, vp->NodeName, 8);
    }
    // The minimum of 1412 equals 132 + 64 * 20, so the size grows only beyond 64 entries: 65
    // entries give 1432.
    const ULONG bytes = (ULONG)sizeof(TvInitControlBlock) + entries * (ULONG)sizeof(TvIcbVpEntry);
    return bytes > TV_ICB_MIN_BYTES ? bytes : TV_ICB_MIN_BYTES;
}

// Expects a zeroed block, as reserved fields are not written here. Apart from filling the block,
// it copies several settings into the adapter. The order matters in the second half: options 1
// must be set before TvChooseNames adds to it, and TvFirmwareOptions2 must run before the FC-SP
// word is tested.
VOID TvFillControlBlock(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue0,
                        TvInitControlBlock* Icb) {
    const BOOLEAN perQueue = TvPerQueueFirmware(Adapter);
    const BOOLEAN is24xx = (BOOLEAN)!TvIs25xxOrLater(Adapter);
    Icb->Version =
        (USHORT)(TvNvram16(Adapter, TV_NVR_VERSION) | (perQueue ? TV_ICB_VERSION_PER_QUEUE : 0));
    Icb->FrameSize = TvNvram16(Adapter, TV_NVR_FRAME_SIZE);
    Icb->ExecutionThrottle = TvExecutionThrottle(Adapter);
    Icb->Word10 = TvNvram16(Adapter, TV_NVR_WORD_12);
    Icb->ResponseOut = Queue0->ResponseOut;
    Icb->RequestIn = Queue0->RequestIn;
    Icb->LoginRetryCount = TvNvram16(Adapter, TV_NVR_RETRY_COUNT);
    // The same count bounds the timer's name-server retries, in seconds.
    Adapter->NameServerRetryLimit = Icb->LoginRetryCount;
    // The PtrUpd index, entry count and ring address are given together for 24xx parts and are all
    // zero for later chips.
    Icb->PtrUpdIndex = is24xx ? Adapter->PtrUpdIndex : 0;
    Icb->ResponseEntries = TV_RESPONSE_RING_ENTRIES;
    Icb->RequestEntries = Adapter->RequestRingDepth;
    Icb->PtrUpdEntries = is24xx ? TV_PTRUPD_ENTRIES : 0;
    Icb->RequestRing = Queue0->RequestRingPhysical;
    Icb->ResponseRing = Queue0->ResponseRingPhysical;
    Icb->PtrUpdRing = is24xx ? Adapter->PtrUpdRingPhysical : 0;
    // Virtual port 0 uses the queue in MqVp0Queue only with per-queue firmware and without the
    // MSI-X multi-queue flag; otherwise it is queue 0.
    Icb->Vp0Queue =
        perQueue ? (USHORT)((Adapter->ExtraFlags & TV_XF_MSIX_MQ) ? 0 : Adapter->MqVp0Queue) : 0;
    Icb->Word88 = TvNvram16(Adapter, TV_NVR_WORD_28);
    Icb->LoginTimeout = TvNvram16(Adapter, TV_NVR_LOGIN_TIMEOUT);
    Adapter->LoginTimeout = Icb->LoginTimeout;
    // The hard-address bit is removed and the node-name bit always set, so the firmware takes the
    // node name from the block even when TvChooseNames derived it from the port name.
    Icb->FwOptions1 =
        (FcReadLe32(Adapter->Nvram + TV_NVR_FW_OPTIONS1) & ~TV_FO1_HARD_ADDRESS) | TV_FO1_NODE_NAME;
    Icb->FwOptions3 = FcReadLe32(Adapter->Nvram + TV_NVR_FW_OPTIONS3) | TV_FO3_RECEIVE_FLOGI_ACC;
    Icb->InterruptMode = perQueue ? TV_ICB_INTERRUPT_MODE : 0;

    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) &&
        (Adapter->ExtraFlags5 & TV_XF5_IOCB_PRIORITY)) {
        Icb->FwOptions3 |= TV_FO3_IOCB_PRIORITY;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: Bit 28 - Support for IOCB based Fabric Priority \n");
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvInitializeAdapter: Skip4gFC %08x\n",
            Icb->FwOptions3 & TV_FO3_SKIP_4G);
    // This option comes straight from NVRAM and is mirrored into the adapter flags so that the
    // driver can test it without the block, whose memory is the request ring.
    if (Icb->FwOptions3 & TV_FO3_SKIP_4G) {
        Adapter->ExtraFlags4 |= TV_XF4_SKIP_4G;
    }
    Adapter->ExtraFlags5 |= TV_XF5_RECEIVE_FLOGI_ACC;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: Setting fw option 3 bOpt3ReceiveFlogiAcc %d\n", 1);
    Icb->FwOptions2 = TvFirmwareOptions2(Adapter, Queue0);
    TvChooseNames(Adapter, Icb);
    if (Adapter->FcspWord & TV_FCSP_ENABLED) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: FC-SP is enabled\n");
    }
    if (Icb->FwOptions1 & TV_FO1_DPORT) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: D-Port is enabled in nvram\n");
        Adapter->ExtraFlags5 |= TV_XF5_DPORT;
    }
    const ULONG fabricName =
        FcReadLe32(Adapter->Nvram + TV_NVR_FW_OPTIONS1) & TV_FO1_FABRIC_PORT_NAME;
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: FA_WWPN Nvram %d \n", fabricName ? 1 : 0);
    if (fabricName && ((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) ||
                       (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX))) {
        Icb->FwOptions1 |= TV_FO1_FABRIC_PORT_NAME;
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: FA_WWPN is enabled\n");
        // The name is saved after TvChooseNames, so it is the final configured one, including any
        // override or replacement.
        RtlCopyMemory(Adapter->OriginalPortName, Adapter->PortName, 8);
        const UCHAR* n = Adapter->OriginalPortName;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: Original WWPN : %02x %02x %02x %02x %02x %02x %02x %02x\n",
                n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        Adapter->ExtraFlags3 |= TV_XF3_FABRIC_PORT_NAME;
    }
}

// Chips without per-queue doorbells learn queue 0's indexes through the register window.
VOID TvPublishQueue0Indexes(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue0) {
    // Register offset and value pairs, written in this order before INITIALIZE_FIRMWARE is sent.
    // The request and response indexes repeat those in the control block, and the third register
    // starts at zero.
    const ULONG values[3][2] = {{TV_REG_REQUEST_IN, Queue0->RequestIn},
                                {TV_REG_RESPONSE_OUT, Queue0->ResponseOut},
                                {TV_REG_PTRUPD_PRODUCER_0, 0}};
    for (ULONG i = 0; i < 3; i++) {
        TvWriteRegister24(Adapter, values[i][0], values[i][1]);
        // Without MSI-X, each write is followed by a read of the same register, which forces a
        // posted PCI write out to the device before the next step.
        if (!(Adapter->ExtraFlags & TV_XF_MSIX)) {
            TvReadRegister24(Adapter, values[i][0]);
        }
    }
}

// Optional step: bit 0 of the enable byte in NVRAM decides whether it runs. A failed command is
// only logged and does not stop the start.
VOID TvSendSerdesParameters(TvDeviceExtension* Adapter) {
    if (!(Adapter->Nvram[TV_NVR_SERDES_ENABLE] & 1)) {
        return;
    }
    TvMailboxWords in;
    TvMailboxWords out;
    RtlZeroMemory(in, sizeof(in));
    in[0] = TV_MBC_SERDES_TRANSMIT_PARAMETERS;
    in[1] = 1;
    const ULONG bytes[3] = {TV_NVR_SERDES_1, TV_NVR_SERDES_2, TV_NVR_SERDES_3};
    for (ULONG i = 0; i < 3; i++) {
        // Each byte keeps its low six bits, gets bit 7 set and moves to the upper half of its
        // register. An NVRAM byte of 0x45 becomes 0x05, then 0x85, and is sent as 0x8500.
        in[2 + i] = (USHORT)(((Adapter->Nvram[bytes[i]] & 0x3F) | 0x80) << 8);
    }
    if (!TvMailboxCommandEx(Adapter, out, 5, 1, in)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: MBOX_CMD_SERDES_TRANSMIT_PARAMETERS cmd failed %x\n", out[0]);
    }
}

}  // namespace

// Area must hold the full 2048 bytes, since all of them are cleared. The tag takes bytes 0-3 and
// the text starts at byte 4. A text of 30 characters is cut to 24 and ends at byte 27.
VOID TvFillDriverVersionBlock(PUCHAR Area, PCSTR Text) {
    TvZeroMemory(Area, TV_PARAMETER_AREA_BYTES);
    FcWriteLe32(Area, TV_DRIVER_VERSION_TAG);
    ULONG length = TvStrLen(Text);
    if (length > TV_DRIVER_VERSION_MAX) {
        length = TV_DRIVER_VERSION_MAX;
    }
    TvStrCopyN((PCHAR)Area + 4, Text, length);
}

// The parameter steps and the SerDes step may fail without stopping the start. FALSE comes only
// from missing queue 0 memory or parameter area, or from a failed INITIALIZE_FIRMWARE. On the
// early exit *Options2 is not written.
BOOLEAN TvInitFirmwareParameters(TvDeviceExtension* Adapter, ULONG Attempt, ULONG* Options2,
                                 TvMailboxWords Out) {
    // The size is taken from the type because an array parameter is really a pointer, and
    // sizeof(Out) would clear only the size of a pointer.
    RtlZeroMemory(Out, sizeof(TvMailboxWords));
    TvQueueDescriptor* queue0 = TvGetQueueDescriptor(Adapter, 0);
    if (queue0 == nullptr || queue0->RequestRing == nullptr ||
        TvParameterArea(Adapter) == nullptr) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvInitializeAdapter: no queue 0 for the control block\n");
        // No command has run yet, so an error status is put in by hand; otherwise the caller would
        // find a zero status in Out.
        Out[0] = TV_MBS_COMMAND_ERROR;
        return FALSE;
    }
    TvSetAdditionalOptions(Adapter);
    TvSendRdpFcspParameters(Adapter);
    TvSendDriverVersion(Adapter);
    // The bit is cleared in the NVRAM copy in memory too, so later readers of that copy see the
    // same setting as the firmware.
    FcWriteLe32(Adapter->Nvram + TV_NVR_FW_OPTIONS1,
                FcReadLe32(Adapter->Nvram + TV_NVR_FW_OPTIONS1) & ~TV_FO1_HARD_ADDRESS);

    // The whole block with every virtual-port entry is zeroed first: nothing of the ring's
    // earlier contents reaches the firmware.
    const ULONG room = (ULONG)Adapter->RequestRingDepth * TV_RING_ENTRY_BYTES;
    // The block must sit at the very start of the ring, because the ring's physical address is
    // what INITIALIZE_FIRMWARE receives. Ring entries present before this point are lost.
    TvInitControlBlock* icb = (TvInitControlBlock*)queue0->RequestRing;
    TvZeroMemory(icb, room);
    TvFillControlBlock(Adapter, queue0, icb);
    const ULONG bytes = TvFillVpEntries(Adapter, icb, room);
    UNREFERENCED_PARAMETER(bytes);
    *Options2 = icb->FwOptions2;

    // All three conditions are needed before the register window can be skipped: a 25xx or later
    // chip, a mapped doorbell window and per-queue firmware.
    const BOOLEAN perQueueDoorbell =
        (BOOLEAN)(TvIs25xxOrLater(Adapter) && Adapter->DoorbellWindow != nullptr &&
                  TvPerQueueFirmware(Adapter));
    if (!perQueueDoorbell) {
        TvPublishQueue0Indexes(Adapter, queue0);
    }
    TvSendSerdesParameters(Adapter);
    if (Adapter->ExtraFlags5 & TV_XF5_LUN_QOS_DB) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvInitializeAdapter: enable CS_CTL, IOCB Based in fw option 3\n");
        // This edits the block in ring memory, so it has to come before the command that makes the
        // firmware read it. The mask covers bits 27 and 28, and so includes the IOCB priority bit.
        icb->FwOptions3 |= TV_FO3_CS_CTL;
    }

    TvMailboxWords in;
    RtlZeroMemory(in, sizeof(in));
    // Either attribute bit is enough to select opcode 0x48; 0x60 is used only when both are clear.
    in[0] = (Adapter->FirmwareAttributes & (TV_FWA_ALT_INITIALIZE | TV_FWA_PER_QUEUE_INTERRUPTS))
                ? (USHORT)TV_MBC_INITIALIZE_FIRMWARE
                : (USHORT)TV_MBC_INITIALIZE_FIRMWARE_OLD;
    TvPutAddress(in, queue0->RequestRingPhysical);
    if (TvMailboxCommandEx(Adapter, Out, 8, 6, in)) {
        return TRUE;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvInitializeAdapter: INIT FIRMWARE cmd %x failed\n", in[0]);
    // The first attempt logs just the opcode; the status and mailboxes 1-3 are added from the
    // second attempt on.
    if (Attempt > 1) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvInitializeAdapter: MBOX_CMD_INITIALIZE_FIRMWARE cmd failed with Status %x MB1-3 %04x %04x %04x\n",
            Out[0], Out[1], Out[2], Out[3]);
    }
    return FALSE;
}
