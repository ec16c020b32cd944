// EXT_CC_QUERY: the adapter's node, its port, the discovered ports and targets, the driver, the
// firmware and the chip, each as a fixed-size reply cut to the request's room; and the node and
// port records the internal WMI method TvGetData shares. Start-I/O context, start-I/O lock held;
// the firmware-state and flash-access commands are polled in the caller's context.
#include "tvport/core/init_fw.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/textlib.h"
#include "tvport/core/tv2xver.h"
#include "tvport/diag/led.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/fdmi.h"
#include "tvport/mgmt/flash.h"
#include "tvport/mgmt/ioctl.h"

// These values arrive in the caller's SubCode, so they are part of the interface and cannot be
// renumbered. 5 has no case in TvEXTIQuery and is answered as unsupported.
#define EXT_SC_QUERY_HBA_NODE 1
#define EXT_SC_QUERY_HBA_PORT 2
#define EXT_SC_QUERY_DISC_PORT 3
#define EXT_SC_QUERY_DISC_TGT 4
#define EXT_SC_QUERY_DRIVER 6
#define EXT_SC_QUERY_FW 7
#define EXT_SC_QUERY_CHIP 8

// A node request carrying this value at the beacon offset asks for the LED state; TvQueryBuildNode
// then reports on or off instead of the constant 1.
#define TV_BEACON_QUERY 0x01ED0000
#define TV_QUERY_TEXT 128
#define TV_BI_VALID_SERIAL 0x10         // boot-image valid mask: VPD serial number
#define TV_EF_FAMILY_QUENNA 0x00000001  // family flag bit 0
// Either bit marks a part on which TvQuerySectorSize tries the flash-access command.
#define TV_EF_FAMILY_BITS_0_1 0x00000003
#define TV_DF_NOT_PRESENT 0x00000080    // bit 7 of the entry's flag byte
#define TV_QUERY_DEVICE_FLAG_BIT1 0x02  // deviceFlags bit 1: a public port
#define TV_FLASH_SECTOR_SIZE_SUB 5      // flash-access sub-command: sector size

#pragma pack(push, 1)
// Reply layout for the node query, packed so that the offsets noted at the fields are exact.
// Callers read by offset: a new field has to take reserved space, not shift what follows.
struct TvQueryNode {
    UCHAR NodeName[8];           // 0
    CHAR Manufacturer[128];      // 8
    CHAR Model[16];              // 136
    UCHAR Reserved0[112];        // 152
    // Normally bytes 5 to 7 of the port name with a zero fourth byte; for two subsystem vendors it
    // is derived from the serial number instead.
    UCHAR PortNameTail[4];       // 264
    CHAR DriverVersion[128];     // 268
    CHAR FwVersion[128];         // 396
    // Four characters with no room for a terminator: a text such as "3.87" fills the field
    // completely.
    CHAR BiosVersion[4];         // 524
    UCHAR Reserved1[124];        // 528
    ULONG Signature;             // 652: 0x10001
    ULONG Beacon;                // 656
    ULONG LoadedFwVersion;       // 660
    // Copy of the adapter's BIValid mask, which tells the reader which of the flash versions below
    // were found.
    ULONG BootImageValid;        // 664
    UCHAR FlashFwVersion[4];     // 668
    // Only the first two bytes of the EFI and FCode versions are filled; the other two stay zero.
    UCHAR FlashEfiVersion[4];    // 672
    UCHAR FlashFCodeVersion[4];  // 676
    UCHAR RunningMpiVersion[4];  // 680
    UCHAR RunningPepVersion[4];  // 684
    UCHAR FlashMpiVersion[4];    // 688
    UCHAR FlashPepVersion[4];    // 692
};
// Reply layout for the port query. TvQueryBuildPort fills it both for this control code and for
// the WMI method.
struct TvQueryPort {
    UCHAR PortName[8];   // 0
    UCHAR PortId[3];     // 8
    UCHAR Reserved0;     // 11
    USHORT One;          // 12: 1
    USHORT PortState;    // 14
    USHORT Topology;     // 16
    USHORT Targets;      // 18
    USHORT Two;          // 20: 2
    USHORT Targets2;     // 22
    UCHAR Reserved1[6];  // 24
    UCHAR One30;         // 30: 1
    UCHAR Byte31;        // 31
    UCHAR Reserved2[8];  // 32
    UCHAR Speeds;        // 40
    UCHAR LinkSpeed;     // 41
    // The number in each FwState name is the mailbox word it comes from, and the fields are not in
    // that order: words 2 and 3 come before 1 and 6.
    USHORT FwState2;     // 42
    USHORT FwState3;     // 44
    USHORT Reserved3;    // 46
    USHORT FwState1;     // 48
    USHORT FwState6;     // 50
    UCHAR Reserved4[4];  // 52
};
// One layout serves both discovery sub-codes; they differ only in how Words is filled.
struct TvQueryDisc {
    UCHAR NodeName[8];    // 0
    UCHAR PortName[8];    // 8
    UCHAR PortId[3];      // 16
    UCHAR Reserved0;      // 19
    USHORT Reserved1;     // 20
    USHORT State;         // 22
    USHORT Bus;           // 24
    USHORT Target;        // 26
    // For a port: flag byte, zero byte, loop ID, zero word. For a target: the word 1, flag byte,
    // zero byte, loop ID.
    UCHAR Words[6];       // 28: the sub-code's private/loop-ID words
    UCHAR Reserved2[26];  // 34
};
struct TvQueryDriver {
    CHAR Version[128];    // 0
    USHORT Buses;         // 128
    USHORT Targets;       // 130: 128
    USHORT Luns;          // 132: 255
    USHORT Reserved0;     // 134
    ULONG MaxTransfer;    // 136: 0x2000000
    ULONG Reserved1;      // 140
    USHORT DmaBits;       // 144
    USHORT Reserved2;     // 146
    ULONG Attributes;     // 148: 0x52FFDB
    UCHAR Reserved3[48];  // 152
};
struct TvQueryFw {
    CHAR Version[128];    // 0
    ULONG ImageVersion;   // 128
    // Stays 0xFFFF when the firmware-state command fails, so a caller can tell that from a real
    // state.
    USHORT State;         // 132
    USHORT Reserved0;     // 134
    ULONG ImageVersion2;  // 136
    UCHAR Reserved1[60];  // 140
};
// Reply layout for the chip query: mostly values recorded in the adapter extension, plus the
// sector size, which may need a mailbox command or a flash probe.
struct TvQueryChip {
    USHORT VendorId;        // 0
    USHORT DeviceId;        // 2
    USHORT SubVendorId;     // 4
    USHORT SubSystemId;     // 6
    USHORT Bus;             // 8
    USHORT Slot;            // 10
    UCHAR Reserved0[8];     // 12
    ULONG RegisterBase;     // 20
    ULONG RegisterLength;   // 24
    USHORT Revision;        // 28
    USHORT InterruptLevel;  // 30
    USHORT Mailbox[8];      // 32
    USHORT Reserved1;       // 48
    USHORT LinkCapability;  // 50
    USHORT LinkStatus;      // 52
    USHORT Reserved2;       // 54
    ULONG SectorSize;       // 56
    UCHAR PortMap[3];       // 60
    UCHAR Reserved3[17];    // 63
};
#pragma pack(pop)
// These checks stop the build when a changed field size would move an offset that callers rely on.
static_assert(sizeof(TvQueryNode) == TV_QUERY_NODE_BYTES);
static_assert(FIELD_OFFSET(TvQueryNode, Model) == 136);
static_assert(FIELD_OFFSET(TvQueryNode, PortNameTail) == 264);
static_assert(FIELD_OFFSET(TvQueryNode, DriverVersion) == 268);
static_assert(FIELD_OFFSET(TvQueryNode, FwVersion) == 396);
static_assert(FIELD_OFFSET(TvQueryNode, BiosVersion) == 524);
static_assert(FIELD_OFFSET(TvQueryNode, Signature) == 652);
// The request carries its LED command at the same offset where the reply carries the state, so
// both sides have to use one constant.
static_assert(FIELD_OFFSET(TvQueryNode, Beacon) == TV_QUERY_BEACON_OFFSET);
static_assert(FIELD_OFFSET(TvQueryNode, BootImageValid) == 664);
static_assert(FIELD_OFFSET(TvQueryNode, RunningMpiVersion) == 680);
static_assert(FIELD_OFFSET(TvQueryNode, FlashPepVersion) == 692);
static_assert(sizeof(TvQueryPort) == TV_QUERY_PORT_BYTES);
static_assert(FIELD_OFFSET(TvQueryPort, Topology) == 16);
static_assert(FIELD_OFFSET(TvQueryPort, Targets2) == 22);
static_assert(FIELD_OFFSET(TvQueryPort, One30) == 30);
static_assert(FIELD_OFFSET(TvQueryPort, Speeds) == 40);
static_assert(FIELD_OFFSET(TvQueryPort, FwState2) == 42);
static_assert(FIELD_OFFSET(TvQueryPort, FwState1) == 48);
static_assert(FIELD_OFFSET(TvQueryPort, FwState6) == 50);
static_assert(sizeof(TvQueryDisc) == 60);
static_assert(FIELD_OFFSET(TvQueryDisc, State) == 22);
static_assert(FIELD_OFFSET(TvQueryDisc, Words) == 28);
static_assert(sizeof(TvQueryDriver) == 200);
static_assert(FIELD_OFFSET(TvQueryDriver, Buses) == 128);
static_assert(FIELD_OFFSET(TvQueryDriver, MaxTransfer) == 136);
static_assert(FIELD_OFFSET(TvQueryDriver, DmaBits) == 144);
static_assert(FIELD_OFFSET(TvQueryDriver, Attributes) == 148);
static_assert(sizeof(TvQueryFw) == 200);
static_assert(FIELD_OFFSET(TvQueryFw, ImageVersion) == 128);
static_assert(FIELD_OFFSET(TvQueryFw, State) == 132);
static_assert(FIELD_OFFSET(TvQueryFw, ImageVersion2) == 136);
static_assert(sizeof(TvQueryChip) == 80);
static_assert(FIELD_OFFSET(TvQueryChip, RegisterBase) == 20);
static_assert(FIELD_OFFSET(TvQueryChip, Revision) == 28);
static_assert(FIELD_OFFSET(TvQueryChip, Mailbox) == 32);
static_assert(FIELD_OFFSET(TvQueryChip, LinkCapability) == 50);
static_assert(FIELD_OFFSET(TvQueryChip, SectorSize) == 56);
static_assert(FIELD_OFFSET(TvQueryChip, PortMap) == 60);

namespace {

// Decides whether the MPI and PEP fields are filled, and also lets TvQuerySectorSize use the
// flash-access command.
BOOLEAN TvHasMpiFirmware(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) != 0);
}

// Text into a zero-padded field of Size bytes, always terminated.
VOID TvPutText(PCHAR Field, ULONG Size, PCSTR Text, ULONG Length) {
    // Copying stops at Length, at a zero in the text, or one byte before the end of the field; a
    // 16-byte field takes 15 characters. Size must be at least 1, and the bytes after the
    // terminator are zero only because callers clear the record first.
    ULONG n = 0;
    while (n < Length && n + 1 < Size && Text[n] != 0) {
        Field[n] = Text[n];
        n++;
    }
    Field[n] = 0;
}

// FwMinorSub packs two numbers, high byte first: major 8 with 0x0801 gives "8.08.01". Field must
// have room for TV_QUERY_TEXT bytes.
VOID TvFwVersionText(TvDeviceExtension* Adapter, PCHAR Field) {
    TvFormat(Field, TV_QUERY_TEXT, "%d.%02d.%02d", Adapter->FwMajor & 0xFF,
             (Adapter->FwMinorSub >> 8) & 0xFF, Adapter->FwMinorSub & 0xFF);
}

// The version words of the image the driver loaded: its four version bytes, and dword 7.
ULONG TvLoadedImageVersion(TvDeviceExtension* Adapter) {
    return FcReadLe32(Adapter->LoadedFwVersion);
}

// The decimal value of the serial-number text from its third character on (saturating).
ULONG64 TvSerialValue(TvDeviceExtension* Adapter) {
    // "AB1234" gives 1234, and a text with no digit in third place gives 0.
    ULONG64 n = 0;
    // The recorded length is capped so that the loop never indexes past TV_VPD_TEXT_BYTES.
    const ULONG length = Adapter->SerialNumberLength < TV_VPD_TEXT_BYTES
                             ? Adapter->SerialNumberLength
                             : TV_VPD_TEXT_BYTES;
    for (ULONG i = 2; i < length; i++) {
        const CHAR c = Adapter->SerialNumber[i];
        if (c < '0' || c > '9') {
            break;
        }
        // Once n exceeds 0xFFFFFFFFFF further digits are ignored, which keeps the multiplication
        // far from 64-bit overflow. The caller compares with 0xFFFFFF at most, so the exact large
        // value does not matter.
        n = n > 0xFFFFFFFFFFull ? n : n * 10 + (ULONG64)(c - '0');
    }
    return n;
}

}  // namespace

// Number of leading database slots that the discovery walks may visit. With NumDb 512 and a first
// VpTable entry ending at 127 the answer is 128, because End is inclusive.
ULONG TvPhysicalSlots(TvDeviceExtension* Adapter) {
    ULONG slots = Adapter->NumDb;
    if (Adapter->VpTable != nullptr && (ULONG)Adapter->VpTable[0].End + 1 < slots) {
        slots = (ULONG)Adapter->VpTable[0].End + 1;
    }
    // Zero without a database means that loops bounded by this count never touch the null pointer.
    return Adapter->DeviceDatabase != nullptr ? slots : 0;
}

namespace {

// An entry whose node name is all zeros is not reported even when it is online.
BOOLEAN TvIsDiscovered(const TvDeviceDataEntry* Entry) {
    if (Entry->DeviceState != TV_DS_ONLINE) {
        return FALSE;
    }
    for (ULONG i = 0; i < 8; i++) {
        if (Entry->NodeName[i] != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Discovered targets: online, present, with a node name. Counting and the walk by ordinal use
// this same test, so an ordinal below the count always names an entry.
ULONG TvCountDiscovered(TvDeviceExtension* Adapter) {
    ULONG count = 0;
    const ULONG slots = TvPhysicalSlots(Adapter);
    for (ULONG i = 0; i < slots; i++) {
        const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[i];
        if (TvIsDiscovered(e) && (e->DeviceFlags & TV_DF_NOT_PRESENT) == 0) {
            count++;
        }
    }
    return count;
}

// Ordinals count from 0 over the matching entries only: with matches in slots 0, 3 and 7, ordinal
// 1 returns slot 3. The filter has to change together with the one in TvCountDiscovered.
ULONG TvFindDiscovered(TvDeviceExtension* Adapter, ULONG Ordinal) {
    ULONG seen = 0;
    const ULONG slots = TvPhysicalSlots(Adapter);
    for (ULONG i = 0; i < slots; i++) {
        const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[i];
        if (!TvIsDiscovered(e) || (e->DeviceFlags & TV_DF_NOT_PRESENT) != 0) {
            continue;
        }
        if (seen++ == Ordinal) {
            return i;
        }
    }
    return TV_DB_NONE;
}

// The common tail: the reply cut to Length - 88, Status 7 when cut (ReturnCode 7 too for the
// port reply), else 0.
VOID TvQueryAnswer(TvMgmtRequest* Request, EXT_IOCTL* Ext, const VOID* Reply, ULONG Bytes,
                   BOOLEAN CutReturnCode) {
    // For example, the 696-byte node record with room for 200 bytes is cut to 200: ResponseLen is
    // 200, Status reports the overrun, and the transfer length is the payload offset plus 200.
    TvMgmtRoom room;
    TvMgmtGetRoom(Request, &room);
    const ULONG n = room.Data < Bytes ? room.Data : Bytes;
    PUCHAR out = (PUCHAR)TvMgmtOut(Request, TV_MGMT_EXT_PAYLOAD, n);
    // A null pointer skips the copy only; the status and length fields are still written.
    if (out != nullptr) {
        RtlCopyMemory(out, Reply, n);
    }
    Ext->ResponseLen = n;
    // Status is overwritten here, so a caller that wants to report a different one must set it
    // after this call.
    Ext->Status = n < Bytes ? EXT_STATUS_DATA_OVERRUN : EXT_STATUS_OK;
    Ext->DetailStatus = 0;
    TvMgmtSetReturnCode(Request, (n < Bytes && CutReturnCode) ? EXT_STATUS_DATA_OVERRUN : 0);
    TvMgmtSetTransferLength(Request, (ULONG64)TV_MGMT_EXT_PAYLOAD + n);
}

// The failure is reported in the header's Status alone: the return code is 0, and the response and
// transfer lengths are left as they were.
VOID TvQueryFail(TvMgmtRequest* Request, EXT_IOCTL* Ext, ULONG Status) {
    Ext->Status = Status;
    Ext->DetailStatus = 0;
    TvMgmtSetReturnCode(Request, 0);
}

VOID TvQueryDiscovered(TvDeviceExtension* Adapter, TvMgmtRequest* Request, EXT_IOCTL* Ext,
                       USHORT SubCode) {
    TvMgmtRoom room;
    TvMgmtGetRoom(Request, &room);
    // The payload is input as well as output here: its bytes 2-3 carry the ordinal, so at least
    // four bytes are needed before anything can be read.
    PUCHAR data = (PUCHAR)TvMgmtOut(Request, TV_MGMT_EXT_PAYLOAD, 4);
    if (data == nullptr || room.Data < 4) {
        TvQueryFail(Request, Ext, EXT_STATUS_INVALID_PARAM);
        return;
    }
    const ULONG ordinal = FcReadLe16(data, 2);
    // An ordinal at or beyond the count skips the second walk and ends in the same
    // invalid-parameter answer as a search without a match.
    const ULONG index =
        ordinal < TvCountDiscovered(Adapter) ? TvFindDiscovered(Adapter, ordinal) : TV_DB_NONE;
    if (index == TV_DB_NONE) {
        TvQueryFail(Request, Ext, EXT_STATUS_INVALID_PARAM);
        return;
    }
    FcWriteLe16(data, 2, (USHORT)index);
    const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[index];
    // Zero initialisation makes the reserved bytes reach the caller as zeros instead of stack
    // contents.
    TvQueryDisc r = {};
    RtlCopyMemory(r.NodeName, e->NodeName, 8);
    RtlCopyMemory(r.PortName, e->PortName, 8);
    RtlCopyMemory(r.PortId, e->PortId, 3);
    r.State = e->DeviceState;
    // The slot index doubles as the SCSI address: with 128 IDs per bus, slot 130 is bus 1, target
    // 2.
    r.Bus = (USHORT)(index / TV_SCSI_IDS_PER_BUS);
    r.Target = (USHORT)(index % TV_SCSI_IDS_PER_BUS);
    // The flag is inverted: the entry's bit means public, while the reply carries 1 for private.
    const UCHAR priv = (e->DeviceFlags & TV_QUERY_DEVICE_FLAG_BIT1) == 0 ? 1 : 0;
    if (SubCode == EXT_SC_QUERY_DISC_PORT) {
        r.Words[0] = priv;
        FcWriteLe16(r.Words, 2, e->LoopId);
    } else {
        FcWriteLe16(r.Words, 0, 1);
        r.Words[2] = priv;
        FcWriteLe16(r.Words, 4, e->LoopId);
    }
    TvQueryAnswer(Request, Ext, &r, sizeof(r), FALSE);
}

// The flash sector size from the flash description table, else from the part's identification
// (the JEDEC read on parts that answer the flash-access command): 32 KiB for manufacturer 0xBF
// with a device other than 0x8E, otherwise 64 KiB.
ULONG TvSectorSizeFromFlash(TvDeviceExtension* Adapter, BOOLEAN Jedec) {
    // The description table wins when it is valid, but a block size of zero counts as no answer
    // and falls through to the chip identification.
    if (Adapter->FdtValid) {
        const ULONG block = FcReadLe32(Adapter->Fdt + TV_FDT_BLOCK_SIZE);
        if (block != 0) {
            return block;
        }
    }
    // Both start at zero, which selects the 64 KiB default if the probe leaves them unset.
    UCHAR manufacturer = 0;
    UCHAR device = 0;
    if (Jedec) {
        TvProbeFlashJedecId(Adapter, &manufacturer, &device);
    } else {
        TvProbeFlashId(Adapter, &manufacturer, &device);
    }
    return (manufacturer == 0xBF && device != 0x8E) ? 0x8000 : 0x10000;
}

// The flash sector size: on parts that answer the flash-access command, the cached value or the
// command's answer (KiB in mailbox 1), cached; a failed command falls back to the flash itself.
ULONG TvQuerySectorSize(TvDeviceExtension* Adapter) {
    // Parts with neither family bit nor the 27xx class flag go straight to the flash, and their
    // result is not cached.
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_BITS_0_1) == 0 && !TvHasMpiFirmware(Adapter)) {
        return TvSectorSizeFromFlash(Adapter, FALSE);
    }
    // Zero means not asked yet, so the command runs only until it has succeeded once.
    if (Adapter->FlashSectorBytes != 0) {
        return Adapter->FlashSectorBytes;
    }
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_FLASH_ACCESS;
    in[1] = TV_FLASH_SECTOR_SIZE_SUB;
    // A size of zero is treated like a failed command; otherwise it would be reported and would
    // also look like an empty cache. The fallback result is not cached, so the next query tries
    // the command again.
    if (!TvMailboxCommandEx(Adapter, out, 2, 2, in) || out[1] == 0) {
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvEXTIQuery: MBOX_CMD_FLASH_ACCESS cmd to get sector size failed, MbxSts [0 1] 0x%x 0x%x\n",
            out[0], out[1]);
        return TvSectorSizeFromFlash(Adapter, TRUE);
    }
    // The answer is in KiB: 64 in mailbox 1 becomes 65536 bytes.
    Adapter->FlashSectorBytes = (ULONG)out[1] * 1024;
    TvDebug(TV_DBG_STARTUP, Adapter, "TvEXTIQuery: FACSectorSize %d\n", Adapter->FlashSectorBytes);
    return Adapter->FlashSectorBytes;
}

}  // namespace

// Issues the firmware-state command with one outgoing word and InCount returned words. InCount
// must exceed the highest index the caller reads: 7 for word 6, 2 for word 1.
BOOLEAN TvGetFwStateWords(TvDeviceExtension* Adapter, UCHAR InCount, TvMailboxWords Out) {
    TvMailboxWords in = {};
    in[0] = TV_MBC_GET_FW_STATE;
    // The size is taken from the type, since the parameter Out is only a pointer. Clearing first
    // keeps the caller's uninitialised array from being read as an answer.
    RtlZeroMemory(Out, sizeof(TvMailboxWords));
    return TvMailboxCommandEx(Adapter, Out, 1, InCount, in);
}

// Builds the whole node record in Out, which must hold TV_QUERY_NODE_BYTES. RequestData may be
// null when RequestBytes is 0, because the length is tested before the data is read.
VOID TvQueryBuildNode(TvDeviceExtension* Adapter, const UCHAR* RequestData, ULONG RequestBytes,
                      PUCHAR Out) {
    TvQueryNode* r = (TvQueryNode*)Out;
    RtlZeroMemory(r, sizeof(*r));
    RtlCopyMemory(r->NodeName, Adapter->NodeName, 8);
    CHAR maker[TV_QUERY_TEXT] = "ORLENTIS, INC.";
    if (Adapter->BIValid & TV_BI_VALID_SERIAL) {
        const ULONG length = Adapter->SerialNumberLength < TV_VPD_TEXT_BYTES
                                 ? Adapter->SerialNumberLength
                                 : TV_VPD_TEXT_BYTES;
        // 14 is the length of the maker text, so the dash replaces its terminator and the serial
        // number follows directly.
        ULONG at = 14;
        maker[at++] = '-';
        // The bound keeps one byte free for the terminator written after the loop.
        for (ULONG i = 0; i < length && at + 1 < TV_QUERY_TEXT && Adapter->SerialNumber[i]; i++) {
            maker[at++] = Adapter->SerialNumber[i];
        }
        maker[at] = 0;
    }
    TvPutText(r->Manufacturer, sizeof(r->Manufacturer), maker, TV_QUERY_TEXT);
    TvPutText(r->Model, sizeof(r->Model), Adapter->ModelText, sizeof(Adapter->ModelText));
    if (Adapter->SubVendorId == 0x0E11 || Adapter->SubVendorId == 0x103C) {
        if (Adapter->BIValid & TV_BI_VALID_SERIAL) {
            const ULONG64 n = TvSerialValue(Adapter);
            r->PortNameTail[0] = n > 0xFFFF ? 1 : 0;
            r->PortNameTail[1] = n > 0xFFFFFF ? 1 : 0;
            r->PortNameTail[2] = n > 0xFF ? 1 : 0;
            r->PortNameTail[3] = n != 0 ? 1 : 0;
        }
    } else {
        // Three bytes are copied into a four-byte field; the last stays zero from the clearing
        // above.
        RtlCopyMemory(r->PortNameTail, &Adapter->PortName[5], 3);
    }
    TvPutText(r->DriverVersion, sizeof(r->DriverVersion), TV_DRIVER_VERSION, TV_QUERY_TEXT);
    TvFwVersionText(Adapter, r->FwVersion);
    RtlCopyMemory(r->BiosVersion, Adapter->BiosVersionText, 4);
    r->Signature = 0x10001;
    // 1 is the answer when the request did not ask for the LED state, and also when LedBeacon is
    // neither 0 nor 1.
    r->Beacon = 1;
    // The length test must come first: a shorter request does not reach the beacon dword.
    if (RequestBytes >= TV_QUERY_BEACON_OFFSET + 4 &&
        FcReadLe32(RequestData, TV_QUERY_BEACON_OFFSET) == TV_BEACON_QUERY) {
        r->Beacon = Adapter->LedBeacon == 1   ? TV_BEACON_ON
                    : Adapter->LedBeacon == 0 ? TV_BEACON_OFF
                                              : 1;
    }
    r->LoadedFwVersion = TvLoadedImageVersion(Adapter);
    r->BootImageValid = Adapter->BIValid;
    RtlCopyMemory(r->FlashFwVersion, Adapter->FwVersion, 4);
    RtlCopyMemory(r->FlashEfiVersion, Adapter->EfiVersion, 2);
    RtlCopyMemory(r->FlashFCodeVersion, Adapter->FCodeVersion, 2);
    // On other parts these four fields stay zero. The running versions are three bytes long, so
    // their fourth byte is zero as well.
    if (TvHasMpiFirmware(Adapter)) {
        RtlCopyMemory(r->RunningMpiVersion, Adapter->RunningMpiVersion, 3);
        RtlCopyMemory(r->RunningPepVersion, Adapter->RunningPepVersion, 3);
        RtlCopyMemory(r->FlashMpiVersion, Adapter->MpiVersion, 4);
        RtlCopyMemory(r->FlashPepVersion, Adapter->PepVersion, 4);
    }
}

// Fills the port record and returns FALSE only when the firmware-state command fails, in which
// case Out is partly filled and should not be sent. AlwaysTopology makes the topology appear even
// while the link is down.
BOOLEAN TvQueryBuildPort(TvDeviceExtension* Adapter, BOOLEAN AlwaysTopology, PUCHAR Out) {
    TvQueryPort* r = (TvQueryPort*)Out;
    RtlZeroMemory(r, sizeof(*r));
    RtlCopyMemory(r->PortName, Adapter->PortName, 8);
    RtlCopyMemory(r->PortId, Adapter->AdapterPortId, 3);
    // Without an assigned port ID the loop ID goes into the last byte, so loop ID 5 is reported as
    // 00 00 05.
    if (r->PortId[0] == 0 && r->PortId[1] == 0 && r->PortId[2] == 0) {
        r->PortId[2] = (UCHAR)Adapter->AdapterLoopId;
    }
    const BOOLEAN down = Adapter->AdapterState == TV_AS_LINK_DOWN;
    r->One = 1;
    r->PortState = down ? 2 : 0;
    // With the link down and AlwaysTopology FALSE the topology stays 0, the same value as for an
    // unknown configuration.
    if (!down || AlwaysTopology) {
        switch (Adapter->CurrRcpConfig) {
            case 0:  // private loop
                r->Topology = 2;
                break;
            case 1:  // loop with a fabric (FL port)
                r->Topology = 3;
                break;
            case 2:  // point-to-point
                r->Topology = 4;
                break;
            case 3:  // fabric (F port)
                r->Topology = 1;
                break;
            default:
                r->Topology = 0;
                break;
        }
    }
    // Counted once so that both target fields agree even though they sit apart in the record.
    const USHORT targets = (USHORT)TvCountDiscovered(Adapter);
    r->Targets = targets;
    r->Two = 2;
    r->Targets2 = targets;
    r->One30 = 1;
    r->Byte31 = 0;  // carries nothing here
    r->Speeds = (UCHAR)TvGetPortSpeedBits(Adapter, TV_SPEED_BITS_FDMI);
    r->LinkSpeed = down ? 0 : Adapter->LinkSpeed;
    // On families without this flag no command is sent and the four firmware-state fields stay
    // zero.
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) != 0) {
        TvMailboxWords out;
        if (!TvGetFwStateWords(Adapter, 7, out)) {
            // A failure on a disabled adapter is not logged, but the function still returns FALSE.
            if ((Adapter->AdapterFlags & TV_AF_DISABLED) == 0) {
                TvDebug(
                    TV_DBG_STARTUP, Adapter,
                    "TvEXTIQuery: GET_FW_STATE cmd failed, LinkState2, LinkState3 will not be updated\n");
            }
            return FALSE;
        }
        // Building the record also refreshes the adapter's stored words 2 and 3; after a failed
        // command they keep their earlier values.
        Adapter->FwState[1] = out[2];
        Adapter->FwState[2] = out[3];
        r->FwState1 = out[1];
        r->FwState2 = out[2];
        r->FwState3 = out[3];
        r->FwState6 = out[6];
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvEXTIQuery: GET_FW_STATE cmd LinkState1 %04x, LinkState2 %04x, LinkState3 %04x, LinkState6 %04x \n",
            out[1], out[2], out[3], out[6]);
    }
    return TRUE;
}

// Entry point for the query control code. The header is checked first, then the sub-code selects a
// record, which is built in a local buffer and handed to TvQueryAnswer; that function cuts it to
// the room and sets the status fields.
VOID TvEXTIQuery(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    EXT_IOCTL* ext = TvMgmtExtHeader(Request);
    if (ext == nullptr) {
        // Without a header there is no Status field to write, so the error goes into the request's
        // own status, or into the SRB status if that cannot be set either.
        if (!TvMgmtSetStatusDetail(Request, EXT_STATUS_BUFFER_TOO_SMALL, TV_MGMT_EXT_PAYLOAD)) {
            SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        }
        return;
    }
    TvMgmtRoom room;
    TvMgmtGetRoom(Request, &room);
    switch (ext->SubCode) {
        case EXT_SC_QUERY_HBA_NODE: {
            const UCHAR* data = nullptr;
            // Request data is optional here: data stays null and dataBytes 0 when there is none,
            // and TvQueryBuildNode then skips the beacon check.
            if (room.Request != 0) {
                data = (const UCHAR*)TvMgmtIn(Request, TV_MGMT_EXT_PAYLOAD, room.Request);
            }
            const ULONG dataBytes = data != nullptr ? room.Request : 0;
            // The LED command is handled before the record is built, so the beacon state in the
            // reply is the one after the command.
            if (dataBytes >= TV_QUERY_BEACON_OFFSET + 4) {
                TvProcessLED(Adapter, FcReadLe32(data, TV_QUERY_BEACON_OFFSET));
            }
            UCHAR node[TV_QUERY_NODE_BYTES];
            // Option 1 asks for fresh flash versions. The cached-layout flag is cleared before the
            // reload, and the result is not tested because the BIValid mask in the reply shows
            // what was found.
            if (ext->QueryOption == 1) {
                Adapter->FltCached = 0;
                if (Adapter->ExtendedFlags & TV_EF_FAMILY_QUENNA) {
                    TvDebug(TV_DBG_STARTUP, Adapter,
                            "TvEXTIQuery: Reloading boot image versions from flash\n");
                    TvGetBootImageVersions(Adapter);
                }
            }
            TvQueryBuildNode(Adapter, data, dataBytes, node);
            TvQueryAnswer(Request, ext, node, sizeof(node), FALSE);
            return;
        }
        case EXT_SC_QUERY_HBA_PORT: {
            TvDebug(TV_DBG_STARTUP, Adapter, "TvEXTIQuery: EXT_SC_QUERY_HBA_PORT\n");
            UCHAR port[TV_QUERY_PORT_BYTES];
            if (!TvQueryBuildPort(Adapter, FALSE, port)) {
                ext->Status = EXT_STATUS_MAILBOX;
                return;
            }
            // The port reply is the one that passes TRUE, so a cut shows in the return code as
            // well as in Status.
            TvQueryAnswer(Request, ext, port, sizeof(port), TRUE);
            return;
        }
        case EXT_SC_QUERY_DISC_PORT:
        case EXT_SC_QUERY_DISC_TGT:
            TvQueryDiscovered(Adapter, Request, ext, ext->SubCode);
            return;
        case EXT_SC_QUERY_DRIVER: {
            TvQueryDriver r = {};
            TvPutText(r.Version, sizeof(r.Version), TV_DRIVER_VERSION, TV_QUERY_TEXT);
            r.Buses = Adapter->NBus;
            // Targets, Luns, MaxTransfer and Attributes are fixed values of the driver; only the
            // bus count and the DMA width depend on the adapter.
            r.Targets = TV_SCSI_IDS_PER_BUS;
            r.Luns = 255;
            r.MaxTransfer = 0x2000000;
            r.DmaBits = (Adapter->AdapterFlags & TV_AF_DMA64) ? 64 : 32;
            r.Attributes = 0x52FFDB;
            TvQueryAnswer(Request, ext, &r, sizeof(r), FALSE);
            return;
        }
        case EXT_SC_QUERY_FW: {
            TvQueryFw r = {};
            TvFwVersionText(Adapter, r.Version);
            r.ImageVersion = TvLoadedImageVersion(Adapter);
            r.ImageVersion2 = Adapter->FwAttributes;
            // Preset before the command, so that a failure leaves a recognisable value in the
            // reply.
            r.State = 0xFFFF;
            TvMailboxWords out;
            const BOOLEAN ok = TvGetFwStateWords(Adapter, 2, out);
            if (ok) {
                r.State = out[1];
            }
            TvQueryAnswer(Request, ext, &r, sizeof(r), FALSE);
            // This has to follow TvQueryAnswer, which sets Status itself. The record is still
            // delivered, and out[1] is examined only when the command succeeded.
            if (!ok || out[1] > 7) {
                ext->Status = EXT_STATUS_ERROR;
            }
            return;
        }
        case EXT_SC_QUERY_CHIP: {
            TvQueryChip r = {};
            r.VendorId = 0x1077;
            r.DeviceId = Adapter->DeviceId;
            r.SubVendorId = Adapter->SubVendorId;
            r.SubSystemId = Adapter->SubSystemId;
            r.Bus = (USHORT)Adapter->BusNumber;
            r.Slot = (USHORT)Adapter->SlotNumber;
            r.RegisterBase = Adapter->RegisterRangeStart;
            r.RegisterLength = Adapter->RegisterRangeLength;
            r.Revision = Adapter->Revision;
            r.InterruptLevel = (USHORT)Adapter->InterruptLevel;
            // The mailbox values come from the stored snapshot; this query does not read the
            // registers.
            for (ULONG i = 0; i < 8; i++) {
                r.Mailbox[i] = Adapter->MailboxSnapshot[i];
            }
            r.LinkCapability = Adapter->LinkCapability;
            r.LinkStatus = Adapter->LinkStatus;
            // The first query on a part with the flash-access command may send a mailbox command
            // here; later ones use the cached size.
            r.SectorSize = TvQuerySectorSize(Adapter);
            r.PortMap[0] = Adapter->FpcmPortNumber;
            r.PortMap[1] = Adapter->FpcmNvramRegion;
            r.PortMap[2] = Adapter->FpcmVpdRegion;
            TvQueryAnswer(Request, ext, &r, sizeof(r), FALSE);
            return;
        }
        default:
            TvDebug(TV_DBG_STARTUP, Adapter, "TvEXTIQuery: Unsupported subcode 0x%04x\n",
                    ext->SubCode);
            // The rejected sub-code is returned in DetailStatus. The return code stays 0, so the
            // caller has to look at Status to see the refusal.
            ext->DetailStatus = ext->SubCode;
            ext->ResponseLen = 0;
            ext->Status = EXT_STATUS_UNSUPPORTED_SUBCODE;
            TvMgmtSetReturnCode(Request, 0);
            return;
    }
}
