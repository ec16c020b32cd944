// Crash-dump miniport: the builders of every mailbox command (both generations, in the one
// mailbox area) and of the DHI_CONFIG requests, embedded and external. Each builder clears its
// generation's whole mailbox first, so no command inherits bytes of the one before. Builders only
// write memory; they touch no register. Any IRQL.
#include "crvstor/dump/dump_records.h"

// Turns values from the device extension into little-endian command images in a caller-supplied
// mailbox and, for some commands, also fills the separate buffer the command points to. A builder
// first has the mailbox zeroed and its command byte set, directly or through the embedded or
// external DHI_CONFIG envelope, and then stores its own fields on top. Buffers are named by bus
// address, worked out from their place in the uncached area. Nothing here sends a command or
// reports an error, so the extension's ids, flags and ring descriptors must be filled in before
// the matching builder runs.
#define CRV_CDP_MB_DHI4_SIZE 256
#define CRV_CDP_MB_DHI23_SIZE 128

// DHI_CONFIG envelope
#define CRV_CDP_CFG_EMBEDDED 0x1
#define CRV_CDP_CFG_ONE_SGE (1u << 3)
#define CRV_CDP_CFG_HEADER 24  // embedded request header, or the external buffer's scatter entry
// The request header takes 16 bytes, 24 to 39, so an embedded request's own fields start at 24 +
// 16 = 40.
#define CRV_CDP_CFG_FIELDS 40

static BOOLEAN CrvCdpIsDhi4(const CrvCdpDeviceExtension* Ext) {
    return (Ext->genFlags & CRV_CDP_GEN_DHI4) != 0;
}

// The caller's buffer must hold 256 bytes for DHI-4 and 128 otherwise. This has to run before any
// field is stored, since it wipes them, and genFlags must already be right, because it alone
// selects the size.
static VOID CrvCdpClearMailbox(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, UCHAR Command) {
    RtlZeroMemory(Mailbox, CrvCdpIsDhi4(Ext) ? CRV_CDP_MB_DHI4_SIZE : CRV_CDP_MB_DHI23_SIZE);
    Mailbox[1] = Command;
}

// A buffer descriptor: the length in bits 0-23, then the address's low and high dwords.
static VOID CrvCdpWriteMailboxBde(PUCHAR Mailbox, ULONG Offset, ULONG Length, ULONG64 Address) {
    FcWriteLe32(Mailbox, Offset, Length & 0xFFFFFF);
    FcWriteLe32(Mailbox, Offset + 4, (ULONG)Address);
    FcWriteLe32(Mailbox, Offset + 8, (ULONG)(Address >> 32));
}

static VOID CrvCdpWriteAddress(PUCHAR Buffer, ULONG Offset, ULONG64 Address) {
    FcWriteLe32(Buffer, Offset, (ULONG)Address);
    FcWriteLe32(Buffer, Offset + 4, (ULONG)(Address >> 32));
}

// Offset counts from the start of the uncached area; the result is the bus address the adapter
// needs, not a pointer.
static ULONG64 CrvCdpUc(const CrvCdpDeviceExtension* Ext, ULONG Offset) {
    return CrvCdpUncachedPhysical(Ext, Ext->uncached + Offset);
}

// The embedded DHI_CONFIG envelope and request header; the request's fields follow at 40.
static VOID CrvCdpFormatEmbedded(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, UCHAR Subsystem,
                                 UCHAR Opcode, ULONG PayloadLength, ULONG RequestLength,
                                 UCHAR Version) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_DHI_CONFIG);
    FcWriteLe32(Mailbox, 4, CRV_CDP_CFG_EMBEDDED);
    // PayloadLength counts the 16-byte request header and RequestLength does not, so callers pass
    // pairs 16 apart, such as 100 and 84. Change both together.
    FcWriteLe32(Mailbox, 8, PayloadLength);
    FcWriteLe16(Mailbox, CRV_CDP_CFG_HEADER, (USHORT)(Opcode | (Subsystem << 8)));
    FcWriteLe32(Mailbox, CRV_CDP_CFG_HEADER + 8, RequestLength);
    Mailbox[CRV_CDP_CFG_HEADER + 12] = Version;
}

// The external DHI_CONFIG envelope: one scatter entry naming `Buffer`, whose header is written
// and whose request fields (from byte 16) are cleared.
static VOID CrvCdpFormatExternal(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, PUCHAR Buffer,
                                 UCHAR Subsystem, UCHAR Opcode, ULONG PayloadLength,
                                 ULONG RequestLength) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_DHI_CONFIG);
    FcWriteLe32(Mailbox, 4, CRV_CDP_CFG_ONE_SGE);
    FcWriteLe32(Mailbox, 8, PayloadLength);
    // Buffer is translated as a part of the uncached area, so memory from elsewhere must not be
    // passed.
    CrvCdpWriteAddress(Mailbox, CRV_CDP_CFG_HEADER, CrvCdpUncachedPhysical(Ext, Buffer));
    FcWriteLe32(Mailbox, CRV_CDP_CFG_HEADER + 8, PayloadLength);
    // This clears the header bytes as well, so it must come before the two header writes below,
    // and callers may add their request fields only after this function returns. Buffer must have
    // room for PayloadLength bytes.
    RtlZeroMemory(Buffer, PayloadLength);
    FcWriteLe16(Buffer, 0, (USHORT)(Opcode | (Subsystem << 8)));
    FcWriteLe32(Buffer, 8, RequestLength);
}

// ---- mailbox commands ------------------------------------------------------------------------
VOID CrvCdpFormatConfigLink(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_CONFIG_LINK);
    FcWriteLe32(Mailbox, 8, Ext->ownId);
    FcWriteLe32(Mailbox, 16, Ext->edTov);
    FcWriteLe32(Mailbox, 20, 1500);
    FcWriteLe32(Mailbox, 24, Ext->raTov);
    FcWriteLe32(Mailbox, 28, 100);
    FcWriteLe32(Mailbox, 32, 15);
}

VOID CrvCdpFormatInitLink(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_INIT_LINK);
    // On a DHI-4 FCoE port the command goes out with nothing but its command byte; the topology
    // preference is ignored.
    if (CrvCdpIsDhi4(Ext) && (Ext->discFlags & CRV_CDP_DISC_FCOE)) {
        return;
    }
    // Indexed by the topology preference, which must therefore lie in 0 to 3. Entry 3 is the OR of
    // entries 1 and 2.
    static const USHORT kTopologyFlags[4] = {0, 0x0002, 0x0400, 0x0402};
    USHORT flags = kTopologyFlags[CrvCdpTopologyPreference(Ext)];
    // DHI-2/3 adds one more flag bit to the table value, so preference 2 gives 0x4400 there and
    // 0x0400 on DHI-4.
    if (!CrvCdpIsDhi4(Ext)) {
        flags |= 0x4000;
    }
    FcWriteLe16(Mailbox, 8, flags);
}

VOID CrvCdpFormatReadTopology(PUCHAR Mailbox, CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_READ_TOPOLOGY);
    // Only the first byte of the result buffer is reset, so that a value left by an earlier
    // READ_TOPOLOGY is not found there if this one writes nothing.
    Ext->uncached[CRV_CDP_UC_TOPOLOGY] = 0;
    CrvCdpWriteMailboxBde(Mailbox, 16, CRV_CDP_TOPOLOGY_SIZE, CrvCdpUc(Ext, CRV_CDP_UC_TOPOLOGY));
}

VOID CrvCdpFormatReadSparm(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_READ_SPARM64);
    CrvCdpWriteMailboxBde(Mailbox, 12, CRV_CDP_SPARM_SIZE, CrvCdpUc(Ext, CRV_CDP_UC_SPARM));
}

VOID CrvCdpFormatRegLogin(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, const CrvCdpNode* Node,
                          const VOID* ServiceParameters) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_REG_LOGIN);
    FcWriteLe32(Mailbox, 8, Node->nportId & 0xFFFFFF);
    // On DHI-4 the RPI comes from the node and is sent with the command; on DHI-2/3 both words
    // stay zero. The VPI at 24 does not collide with the descriptor below, which covers bytes 12
    // to 23.
    if (CrvCdpIsDhi4(Ext)) {
        FcWriteLe16(Mailbox, 4, Node->rpi);
        FcWriteLe16(Mailbox, 24, Ext->gen.q.vpi);
    }
    CrvCdpWriteMailboxBde(Mailbox, 12, CRV_CDP_SPARM_SIZE,
                          CrvCdpUncachedPhysical(Ext, ServiceParameters));
}

// A node unregisters that one login by its RPI; a null Node asks for every login instead.
VOID CrvCdpFormatUnregLogin(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext,
                            const CrvCdpNode* Node) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_UNREG_LOGIN);
    if (Node != nullptr) {
        FcWriteLe16(Mailbox, 4, Node->rpi);
        return;
    }
    FcWriteLe16(Mailbox, 4, 0xFFFF);
    if (CrvCdpIsDhi4(Ext)) {
        // The dword overlaps the 16-bit 0xFFFF just stored, so it is read back and OR-ed rather
        // than overwritten; the result is 0xC000FFFF.
        FcWriteLe32(Mailbox, 4, FcReadLe32(Mailbox, 4) | 0xC0000000);
    }
}

// The caller picks the command as well as the id. The id goes to byte 8 here, unlike UNREG_LOGIN,
// which carries its RPI at byte 4.
VOID CrvCdpFormatUnregId(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, UCHAR Command,
                         USHORT Id) {
    CrvCdpClearMailbox(Mailbox, Ext, Command);
    FcWriteLe16(Mailbox, 8, Id);
}

VOID CrvCdpFormatClearLa(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_CLEAR_LA);
    FcWriteLe32(Mailbox, 4, Ext->lastLinkEventTag);
}

// For commands that need no fields beyond the command byte. READ_REV on DHI-2/3 is the one
// exception and gets two flag bits.
VOID CrvCdpFormatPlain(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, UCHAR Command) {
    CrvCdpClearMailbox(Mailbox, Ext, Command);
    if (Command == CRV_CDP_MBX_READ_REV && !CrvCdpIsDhi4(Ext)) {
        FcWriteLe32(Mailbox, 4, 0x88000000);  // bits 31 and 27
    }
}

VOID CrvCdpFormatDumpRegion23(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_DUMP);
    FcWriteLe32(Mailbox, 4, 2);
    FcWriteLe16(Mailbox, 8, 23);
    FcWriteLe32(Mailbox, 12, CRV_CDP_REGION23_SIZE);
    // The region is delivered to the very start of the uncached area, which CrvCdpFormatConfigPort
    // and the event queue also use, so its contents must be taken out before either of those. The
    // length sits apart from the address, at 12, so this is not a buffer descriptor.
    CrvCdpWriteAddress(Mailbox, 16, CrvCdpUc(Ext, 0));
}

VOID CrvCdpFormatRequestFeatures(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_REQUEST_FEATURES);
    // The feature flag adds bit 11 (0x800) to the 0x10 that is requested in both cases.
    FcWriteLe32(Mailbox, 8, (Ext->featureFlags & CRV_CDP_FEATURE_PHON) ? 0x810 : 0x10);
}

// Fills bytes 4 to 11, the part INIT_VFI and REG_VFI have in common. It does not clear anything,
// so the mailbox must be cleared first.
static VOID CrvCdpFormatVfiFields(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    FcWriteLe16(Mailbox, 4, Ext->gen.q.vfi);
    FcWriteLe16(Mailbox, 6, 1u << 12);
    FcWriteLe16(Mailbox, 8, Ext->gen.q.fcfi);
    FcWriteLe16(Mailbox, 10, Ext->gen.q.vpi);
}

VOID CrvCdpFormatInitVfi(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_INIT_VFI);
    CrvCdpFormatVfiFields(Mailbox, Ext);
}

VOID CrvCdpFormatRegVfi(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_REG_VFI);
    CrvCdpFormatVfiFields(Mailbox, Ext);
    if (CrvCdpInterfaceType(Ext) == 2 || CrvCdpInterfaceType(Ext) == 6) {
        // Reading big-endian and writing little-endian reverses the bytes in each half: name bytes
        // 10 00 00 00 are stored as 00 00 00 10, which the adapter reads as 0x10000000.
        FcWriteLe32(Mailbox, 12, FcReadBe32(Ext->portName, 0));  // as the firmware's name words
        FcWriteLe32(Mailbox, 16, FcReadBe32(Ext->portName, 4));
    }
    // This is the buffer READ_SPARM64 is told to fill, so that command must have completed first
    // or the port registers with whatever the buffer holds.
    CrvCdpWriteMailboxBde(Mailbox, 20, CRV_CDP_SPARM_SIZE, CrvCdpUc(Ext, CRV_CDP_UC_SPARM));
    FcWriteLe32(Mailbox, 32, Ext->edTov);
    FcWriteLe32(Mailbox, 36, Ext->raTov);
    FcWriteLe32(Mailbox, 40, Ext->ownId & 0xFFFFFF);
}

VOID CrvCdpFormatRegFcfi(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_REG_FCFI);
    FcWriteLe16(Mailbox, 4, Ext->fcfIndex);
    // Of the four 16-bit queue ids at 8 to 14 only the one at 10 names a real receive queue; the
    // other three are set to 0xFFFF, since a zero would read as queue id 0.
    FcWriteLe16(Mailbox, 8, 0xFFFF);
    FcWriteLe16(Mailbox, 10, Ext->gen.q.rqId);
    FcWriteLe16(Mailbox, 12, 0xFFFF);
    FcWriteLe16(Mailbox, 14, 0xFFFF);
    // CONFIG_RING and CONFIG_HBQ carry the same four bytes from their own copies of this table, so
    // a change must be made in all three.
    static const UCHAR kUnsolicitedEls[4] = {0xFF, 0x22, 0xFF, 0x01};
    RtlCopyMemory(Mailbox + 16, kUnsolicitedEls, sizeof(kUnsolicitedEls));
    if ((Ext->discFlags & CRV_CDP_DISC_FCOE) == 0) {
        return;
    }
    ULONG word = 1u << 14;
    // With FIP in use only the FCF's VLAN counts, and the non-volatile VLAN is not a fallback for
    // it. Bit 12 marks the low 12 bits as a VLAN id: VLAN 0x123 gives 0x5123, and no VLAN leaves
    // 0x4000.
    if (Ext->fcoeFlags & CRV_CDP_FCOE_FIP) {
        if (Ext->fcoeFlags & CRV_CDP_FCOE_FCF_VLAN_VALID) {
            word |= (1u << 12) | (Ext->fcfVlan & 0xFFF);
        }
    } else if (Ext->fcoeFlags & CRV_CDP_FCOE_NV_VLAN_VALID) {
        word |= (1u << 12) | (Ext->nvVlan & 0xFFF);
    }
    FcWriteLe32(Mailbox, 32, word);
}

// The family's constant of the port-initialisation key; the normal miniport's DHI-2/3 bring-up
// uses the same rule and constant.
#define CRV_CDP_PORT_INIT_MULTIPLIER 0x9E3779B1u

// PCB and CONFIG_PORT
#define CRV_CDP_PCB_VALID 0x1          // dword 0 bit 0; bits 1-3 stay clear
// Stored over the upper half of dword 0, which then reads 0x01010001 together with the valid bit.
#define CRV_CDP_PCB_DHI2_MODE 0x0101   // bytes 2-3 in DHI-2
#define CRV_CDP_PCB_MAILBOX_BYTES 320  // dword 1
#define CRV_CDP_PCB_FIRST_RING 32      // byte offset of ring 0's six dwords
#define CRV_CDP_PCB_RING_BYTES 24
// The group follows the ring-pointer index in dwords: (47 + 1) * 4 = 192 here and (31 + 1) * 4 =
// 128 below.
#define CRV_CDP_DHIM_RING_POINTERS_DHI2 192  // host ring-pointer group: ringPointerIndex 47 + 1
#define CRV_CDP_DHIM_RING_POINTERS_DHI3 128  // ringPointerIndex 31 + 1
#define CRV_CDP_CONFIG_PORT_WORD9 0x80000000u
#define CRV_CDP_CONFIG_PORT_DHI3_WORD1 0x03000000u
#define CRV_CDP_CONFIG_PORT_DHI3_WORD10 4

// PortName must supply eight bytes. For name 10 00 00 00 C9 AA BB CC and dword 0x00123400, high is
// 0x00000010, low is 0xCCBBAAC9, folded is 0xAAC9CCAB, the factor is 0x1234 and the key comes out
// as 0xA31AE55F.
ULONG CrvCdpPortInitKey(const UCHAR* PortName, ULONG ReadRevDword124) {
    ULONG high = FcReadLe32(PortName, 0);
    ULONG low = FcReadLe32(PortName, 4);
    // Equals high XOR low with low's 16-bit halves swapped, so each bit of the name affects
    // exactly one bit of the result.
    ULONG folded = ((high & 0xFFFF) ^ (low >> 16)) | (((high >> 16) ^ (low & 0xFFFF)) << 16);
    ULONG factor = (ReadRevDword124 >> 8) & 0xFFFF;
    // The product is meant to wrap at 32 bits; ULONG arithmetic is unsigned, so the wrap is well
    // defined.
    return folded ^ (factor * CRV_CDP_PORT_INIT_MULTIPLIER);
}

// Writes two things: the mailbox, and the port control block in the uncached area that the mailbox
// points to. Both ring descriptors must be complete beforehand, and Mailbox must not lie inside
// the control block, which is cleared after the mailbox fields are stored.
VOID CrvCdpFormatConfigPort(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Key) {
    BOOLEAN dhi3 = Ext->dhiMode == CRV_CDP_DHI3;
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_CONFIG_PORT);
    CrvCdpWriteAddress(Mailbox, 8, CrvCdpUc(Ext, CRV_CDP_UC_PCB));
    FcWriteLe32(Mailbox, 16, Key);
    FcWriteLe32(Mailbox, 36, CRV_CDP_CONFIG_PORT_WORD9);
    if (dhi3) {
        FcWriteLe32(Mailbox, 4, CRV_CDP_CONFIG_PORT_DHI3_WORD1);
        FcWriteLe32(Mailbox, 40, CRV_CDP_CONFIG_PORT_DHI3_WORD10);
        FcWriteLe16(Mailbox, 54, 1);
    }

    PUCHAR pcb = Ext->uncached + CRV_CDP_UC_PCB;
    RtlZeroMemory(pcb, CRV_CDP_UC_HOST_MAILBOX - CRV_CDP_UC_PCB);
    // The whole dword goes first; written after the mode bytes, it would erase them.
    FcWriteLe32(pcb, 0, CRV_CDP_PCB_VALID);
    if (!dhi3) {
        FcWriteLe16(pcb, 2, CRV_CDP_PCB_DHI2_MODE);
    }
    FcWriteLe32(pcb, 4, CRV_CDP_PCB_MAILBOX_BYTES);
    CrvCdpWriteAddress(pcb, 8, CrvCdpUc(Ext, CRV_CDP_UC_HOST_MAILBOX));
    // Unlike the other addresses in the block, the host ring pointers lie in the adapter's first
    // address range, at an offset that depends on the mode.
    CrvCdpWriteAddress(pcb, 16,
                       Ext->rangeAddress[0] + (dhi3 ? CRV_CDP_DHIM_RING_POINTERS_DHI3
                                                    : CRV_CDP_DHIM_RING_POINTERS_DHI2));
    CrvCdpWriteAddress(pcb, 24, CrvCdpUc(Ext, CRV_CDP_UC_ADAPTER_RING_POINTERS));
    // Each ring takes six dwords: command entry count, command address, response entry count,
    // response address. Ring 0 starts at 32 and ring 1 at 56. The counts are entries, not bytes.
    for (ULONG r = 0; r < 2; r++) {
        const CrvCdpRingDescriptor* ring = &Ext->gen.rings[r];
        ULONG at = CRV_CDP_PCB_FIRST_RING + r * CRV_CDP_PCB_RING_BYTES;
        FcWriteLe32(pcb, at, ring->commandEntries);
        CrvCdpWriteAddress(pcb, at + 4, CrvCdpUncachedPhysical(Ext, ring->commandRing));
        FcWriteLe32(pcb, at + 12, ring->responseEntries);
        CrvCdpWriteAddress(pcb, at + 16, CrvCdpUncachedPhysical(Ext, ring->responseRing));
    }
}

VOID CrvCdpFormatConfigRing(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Ring) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_CONFIG_RING);
    // Must precede the write to byte 6, which lies inside this dword and would be cleared again.
    FcWriteLe32(Mailbox, 4, Ring & 0xF);
    if (Ring == 1) {
        Mailbox[6] = 1;
    }
    FcWriteLe32(Mailbox, 8, 0x08000800);
    if (Ring == 1) {
        static const UCHAR kUnsolicitedEls[4] = {0xFF, 0x22, 0xFF, 0x01};
        RtlCopyMemory(Mailbox + 12, kUnsolicitedEls, sizeof(kUnsolicitedEls));
    }
}

VOID CrvCdpFormatConfigHbq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpClearMailbox(Mailbox, Ext, CRV_CDP_MBX_CONFIG_HBQ);
    Mailbox[5] = 1;
    Mailbox[6] = 1;
    FcWriteLe16(Mailbox, 8, 0x0002);
    FcWriteLe16(Mailbox, 10, 0);
    FcWriteLe16(Mailbox, 14, 9);
    CrvCdpWriteAddress(Mailbox, 16, CrvCdpUc(Ext, CRV_CDP_UC_HBQ_ENTRIES));
    static const UCHAR kUnsolicitedEls[4] = {0xFF, 0x22, 0xFF, 0x01};
    RtlCopyMemory(Mailbox + 40, kUnsolicitedEls, sizeof(kUnsolicitedEls));
}

// ---- DHI_CONFIG requests ---------------------------------------------------------------------
VOID CrvCdpFormatNop(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    // Payload 24 is the 16-byte header plus the 8 request bytes, which the next line sets to 0xFF.
    CrvCdpFormatEmbedded(Mailbox, Ext, 1, 0x21, 24, 8, 0);
    RtlFillMemory(Mailbox + CRV_CDP_CFG_FIELDS, 8, 0xFF);
}

VOID CrvCdpFormatFunctionReset(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatEmbedded(Mailbox, Ext, 1, 0x3D, 16, 0, 0);
}

VOID CrvCdpFormatGetDhi4Param(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatEmbedded(Mailbox, Ext, 1, 0xB5, 100, 84, 0);
}

VOID CrvCdpFormatCreateEq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatEmbedded(Mailbox, Ext, 1, 0x0D, 100, 84, 0);
    FcWriteLe16(Mailbox, 40, 1);
    FcWriteLe32(Mailbox, 44, 1u << 29);
    FcWriteLe32(Mailbox, 48, 2u << 26);
    FcWriteLe32(Mailbox, 52, 0x40u << 13);
    CrvCdpWriteAddress(Mailbox, 60, CrvCdpUc(Ext, CRV_CDP_UC_EQ));
}

// Holds what both versions share. Dword 48 is left zero for the two callers below, because the
// event queue id is laid out differently in each version.
static VOID CrvCdpFormatCreateCqCommon(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Cq,
                                       UCHAR Version) {
    CrvCdpFormatEmbedded(Mailbox, Ext, 1, 0x0C, 68, 52, Version);
    FcWriteLe16(Mailbox, 40, 1);
    FcWriteLe32(Mailbox, 44, (1u << 29) | (1u << 31));
    // The completion queues lie one 4 KiB page apart, so queue 2 is 0x2000 past queue 0.
    CrvCdpWriteAddress(Mailbox, 60, CrvCdpUc(Ext, CRV_CDP_UC_CQ0 + Cq * 0x1000));
}

VOID CrvCdpFormatCreateCq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Cq) {
    CrvCdpFormatCreateCqCommon(Mailbox, Ext, Cq, 0);
    // Version 0 has eight bits for the event queue id, at bits 22 to 29, so id 0x1A5 is sent as
    // 0xA5. Version 2 carries the id as a full 16-bit field.
    FcWriteLe32(Mailbox, 48, (ULONG)(Ext->gen.q.eqId & 0xFF) << 22);
}

VOID CrvCdpFormatCreateCqV2(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Cq) {
    CrvCdpFormatCreateCqCommon(Mailbox, Ext, Cq, 2);
    Mailbox[42] = 1;
    FcWriteLe16(Mailbox, 48, Ext->gen.q.eqId);
}

VOID CrvCdpFormatCreateMq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatEmbedded(Mailbox, Ext, 1, 0x15, 100, 84, 0);
    FcWriteLe16(Mailbox, 40, 1);
    // The id of completion queue 0 fills bits 22 to 31, so that queue must already exist.
    FcWriteLe32(Mailbox, 44, (5u << 16) | ((ULONG)(Ext->gen.q.cqId[0] & 0x3FF) << 22));
    CrvCdpWriteAddress(Mailbox, 60, CrvCdpUc(Ext, CRV_CDP_UC_EQ));
}

VOID CrvCdpFormatCreateMqExt(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatEmbedded(Mailbox, Ext, 1, 0x5A, 104, 88, 1);
    FcWriteLe16(Mailbox, 40, 1);
    // Here the completion queue id has a 16-bit field of its own. The extra dword at 44 pushes the
    // later fields on by four bytes, hence payload 104 and the address at 64 instead of 60.
    FcWriteLe16(Mailbox, 42, Ext->gen.q.cqId[0]);
    FcWriteLe32(Mailbox, 44, 0x10006);
    FcWriteLe32(Mailbox, 48, 5u << 16);
    CrvCdpWriteAddress(Mailbox, 64, CrvCdpUc(Ext, CRV_CDP_UC_EQ));
}

VOID CrvCdpFormatCreateWq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatEmbedded(Mailbox, Ext, 0x0C, 0x01, 52, 36, 0);
    FcWriteLe16(Mailbox, 40, 1);
    FcWriteLe16(Mailbox, 42, Ext->gen.q.cqId[1]);
    CrvCdpWriteAddress(Mailbox, 44, CrvCdpUc(Ext, CRV_CDP_UC_WQ));
}

VOID CrvCdpFormatCreateRq(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG Rq) {
    CrvCdpFormatEmbedded(Mailbox, Ext, 0x0C, 0x05, 100, 84, 0);
    FcWriteLe16(Mailbox, 40, 1);
    FcWriteLe32(Mailbox, 44, 9u << 16);
    // Both receive queues report to completion queue 2; its 10-bit id sits above the constant 128
    // in the low half.
    FcWriteLe32(Mailbox, 52, 128 | ((ULONG)(Ext->gen.q.cqId[2] & 0x3FF) << 16));
    CrvCdpWriteAddress(Mailbox, 60, CrvCdpUc(Ext, CRV_CDP_UC_HEADER_RQ + Rq * 0x1000));
}

// The scatter-list page of exchange XRI base + Index.
static ULONG CrvCdpSglPageOffset(ULONG Index) {
    // Three runs of different page sizes follow one another: index 0 is discovery, 1 to
    // CRV_CDP_RECEIVE_SLOTS are the responses, and the rest are SCSI. With 8 receive slots, index
    // 9 is the first SCSI page and 10 the second.
    if (Index == 0) {
        return CRV_CDP_UC_DISCOVERY_SGL;
    }
    if (Index <= CRV_CDP_RECEIVE_SLOTS) {
        return CRV_CDP_UC_RESPONSE_SGLS + (Index - 1) * CRV_CDP_RESPONSE_SGL_SIZE;
    }
    return CRV_CDP_UC_SCSI_SGLS + (Index - 1 - CRV_CDP_RECEIVE_SLOTS) * CRV_CDP_SCSI_SGL_SIZE;
}

VOID CrvCdpFormatPostSglPages(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, ULONG First,
                              ULONG Count) {
    CrvCdpFormatEmbedded(Mailbox, Ext, 0x0C, 0x03, 228, 212, 0);
    // Thirteen entries of 16 bytes after byte 44 end at 252; a fourteenth address would run past
    // the 256-byte mailbox. The cut is silent, so a caller with more pages must send further
    // commands with a higher First.
    if (Count > CRV_CDP_SGL_PAGES_PER_COMMAND) {
        Count = CRV_CDP_SGL_PAGES_PER_COMMAND;
    }
    FcWriteLe16(Mailbox, 40, (USHORT)(Ext->gen.q.xriBase + First));
    FcWriteLe16(Mailbox, 42, (USHORT)Count);
    for (ULONG i = 0; i < Count; i++) {
        // The step is 16 bytes but only the first 8 are written; the second half of each entry
        // stays zero from the clear.
        CrvCdpWriteAddress(Mailbox, 44 + 16 * i, CrvCdpUc(Ext, CrvCdpSglPageOffset(First + i)));
    }
}

VOID CrvCdpFormatPostHdrTemplates(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext) {
    // One page: the RPI base, the count and one address after the header. (A length of 276
    // would send the adapter past the end of the 256-byte mailbox.)
    CrvCdpFormatEmbedded(Mailbox, Ext, 0x0C, 0x0B, 28, 12, 0);
    FcWriteLe16(Mailbox, 40, Ext->gen.q.rpiBase);
    FcWriteLe16(Mailbox, 42, 1);
    CrvCdpWriteAddress(Mailbox, 44, CrvCdpUc(Ext, CRV_CDP_UC_RPI_TEMPLATES));
}

VOID CrvCdpFormatReadFcf(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, PUCHAR Buffer,
                         USHORT FcfIndex) {
    // Buffer must offer CRV_CDP_READ_FCF_SIZE bytes inside the uncached area, and the index must
    // be stored after this call, which clears the buffer.
    CrvCdpFormatExternal(Mailbox, Ext, Buffer, 0x0C, 0x08, CRV_CDP_READ_FCF_SIZE, 564);
    FcWriteLe16(Buffer, 16, FcfIndex);
}

VOID CrvCdpFormatAddFcf(PUCHAR Mailbox, const CrvCdpDeviceExtension* Ext, PUCHAR Buffer) {
    CrvCdpFormatExternal(Mailbox, Ext, Buffer, 0x0C, 0x09, CRV_CDP_ADD_FCF_SIZE, 560);
    FcWriteLe16(Buffer, 16, 0);
    FcWriteLe32(Buffer, 20, 2048);
    FcWriteLe32(Buffer, 28, 128);
    // This and the two writes after it build one six-byte value at 32 to 37: map 0E FC 00 gives 0E
    // FC 00 FF FF FE.
    RtlCopyMemory(Buffer + 32, Ext->fcMap, 3);
    FcWriteLe16(Buffer, 35, 0xFFFF);
    Buffer[37] = 0xFE;
    RtlCopyMemory(Buffer + 48, Ext->fcMap, 3);
    Buffer[51] = 1;
    FcWriteLe16(Buffer, 52, 0);
    if (Ext->fcoeFlags & CRV_CDP_FCOE_NV_VLAN_VALID) {
        // The VLAN map is one bit per VLAN id, in dwords from byte 56. VLAN 100 is dword 100 / 32
        // = 3, at byte 68, bit 100 % 32 = 4. The mask keeps the id below 4096, so the last dword
        // is at 564, inside the request.
        ULONG vlan = Ext->nvVlan & 0xFFF;
        ULONG offset = 56 + 4 * (vlan / 32);
        FcWriteLe32(Buffer, offset, FcReadLe32(Buffer, offset) | (1u << (vlan % 32)));
    }
}
