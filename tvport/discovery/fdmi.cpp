// FDMI registration: the login of a port to the management server, RHBA (with DHBA after an
// "already registered" reject), RPA of the physical port, RPRT per virtual port, and the hand-over
// to the name-server registrations. One step is outstanding at a time; the steps run from the
// response-queue processing and the retry timer (start-I/O lock held by the DPC or the timer).
// The request and response share the adapter's 2048-byte FDMI buffer; nothing else is touched.
#include "tvport/discovery/fdmi.h"

#include "tvport/core/io.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/response.h"
#include "tvport/core/textlib.h"
#include "tvport/core/tv2xver.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"

// FDMI commands (FdmiCmd).
#define TV_FDMI_CMD_MS_LOGIN 0x0001
#define TV_FDMI_CMD_RHBA 0x0200
#define TV_FDMI_CMD_RPRT 0x0210
#define TV_FDMI_CMD_RPA 0x0211
#define TV_FDMI_CMD_DHBA 0x0300

#define TV_FDMI_BUFFER_BYTES 2048
// This is the size of a bare CT header. A reply carries its response code at byte 8, the reason at
// byte 13 and the explanation at byte 14, and TvProcIFFdmiStatus reads nothing beyond them.
#define TV_FDMI_RESPONSE_BYTES 16
// Counts sends rather than repeats: the first failed completion lowers the count from 2 to 1 and
// the step goes out again, the second lowers it to 0 and the sequence quits.
#define TV_FDMI_RETRIES 2
#define TV_FDMI_RUNNING 0x0001
// The number of "already registered" rejects in one sequence that are answered with a DHBA. With
// 2, a third such reject is treated like any other refusal of RHBA.
#define TV_FDMI_REJECTS 2
#define TV_FDMI_HBA_RESERVE 300  // room kept before each HBA attribute
#define TV_FDMI_PORT_RESERVE 297
#define TV_FDMI_MS_LOGIN_FLAGS 0x0020
#define TV_MBC_LOGIN_FABRIC_PORT 0x006F

#define TV_GS_TYPE_MANAGEMENT 0xFA
#define TV_GS_SUBTYPE_FDMI 0x10
#define TV_CT_REASON_UNABLE 0x09
#define TV_CT_EXPLANATION_HBA_REGISTERED 0x10

#define TV_FDMI_XF_NS_AFTER 0x04000000   // ExtraFlags bit 26: name-server chain after FDMI
#define TV_FDMI_XF5_FDMI1 0x00000001     // ExtraFlags5 bit 0: FDMI-1 attribute sets
#define TV_FDMI_XF5_HBA_DONE 0x00000002  // ExtraFlags5 bit 1: HBA attributes registered
#define TV_FDMI_XF5_PRIORITY 0x00010000  // ExtraFlags5 bit 16: fabric priority supported
#define TV_FDMI_XF5_GFO_DUE 0x00020000   // ExtraFlags5 bit 17: fabric-priority query due
#define TV_FDMI_VPS_REGISTER 0x0008      // VpSlotFlags bit 3: FDMI registration needed
#define TV_FDMI_VP_ACTIVE 2
#define TV_FDMI_FABRIC_PORT_HANDLE 0x07FE
#define TV_MBC_GET_PORT_DATABASE 0x0064
#define TV_FC4F_FCP 0x01
#define TV_FC4F_TYPE5 0x02

#define TV_CS_COMPLETE 0x00
#define TV_CS_DATA_UNDERRUN 0x15
#define TV_STATUS_CS_24XX 8
#define TV_STATUS_CS_OLD 10

namespace {

// One debug point with the routine's name in front of the text.
template <typename... A>
VOID TvFdmiTrace(TvDeviceExtension* Adapter, USHORT Level, PCSTR Routine, PCSTR Text, A... Args) {
    CHAR format[TV_DBGPRINT_LINE_BYTES];
    // Text is itself a format string. This pass only joins it to the routine name; its percent
    // directives survive because it is passed as an argument, and TvDebug then expands them with
    // Args. Routine must therefore contain no percent sign.
    TvFormat(format, sizeof(format), "%s: %s", Routine, Text);
    TvDebug(Level, Adapter, format, Args...);
}

PUCHAR TvFdmiBuffer(TvDeviceExtension* Adapter) {
    return Adapter->UncachedRegion[TV_UR_SHARED];
}

// Stops at Max, so a fixed-size field without a terminating zero can be measured too; a completely
// filled field yields Max itself.
ULONG TvBoundedLength(PCSTR Text, ULONG Max) {
    ULONG n = 0;
    while (n < Max && Text[n] != 0) {
        n++;
    }
    return n;
}

// The names and identifier of the port being registered.
struct TvFdmiPort {
    // The pointers lead into the adapter extension or its virtual-port table and nothing is
    // copied, so the struct is good only while those stay in place.
    const UCHAR* PortName;
    const UCHAR* NodeName;
    const UCHAR* PortId;
    PCSTR SymbolicName;
    ULONG SymbolicLength;
};

// A nonzero FdmiPortIndex selects the virtual port's entry; index 0, a missing table or an index
// at or above MaxVp falls back to the physical port. Because the choice is made here,
// TvFdmiGatherPortInfo can serve both RPA and RPRT.
TvFdmiPort TvFdmiPortOf(TvDeviceExtension* Adapter) {
    const USHORT i = Adapter->FdmiPortIndex;
    if (i != 0 && Adapter->VpTable != nullptr && i < Adapter->MaxVp) {
        const TvVpTableEntry* vp = &Adapter->VpTable[i];
        return {vp->PortName, vp->NodeName, vp->PortId, vp->VirtualName,
                TvBoundedLength(vp->VirtualName, sizeof(vp->VirtualName))};
    }
    return {Adapter->PortName, Adapter->NodeName, Adapter->AdapterPortId, Adapter->SymbolicNodeName,
            TvBoundedLength(Adapter->SymbolicNodeName, Adapter->SymbolicNodeNameLength)};
}

// The node name of the fabric port seen by the FDMI port (port database of handle 0x7FE,
// bytes 32-39); FALSE when the database cannot be read.
BOOLEAN TvFdmiFabricName(TvDeviceExtension* Adapter, PCSTR Routine, UCHAR Name[8]) {
    // The database is read into its own region, not the FDMI buffer. The gather routines call this
    // with a request half built in that buffer, which must survive the mailbox command.
    const PUCHAR db = Adapter->UncachedRegion[TV_UR_PORT_DB];
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_PORT_DB];
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_GET_PORT_DATABASE;
    in[1] = TV_FDMI_FABRIC_PORT_HANDLE;
    // The address is split over four words, low half in 2 and 3, high half in 6 and 7. For
    // 0x0000001234567000 they are in[2] = 0x3456, in[3] = 0x7000, in[6] = 0x0000 and in[7] =
    // 0x0012.
    in[2] = (USHORT)(physical >> 16);
    in[3] = (USHORT)physical;
    in[6] = (USHORT)(physical >> 48);
    in[7] = (USHORT)(physical >> 32);
    in[9] = Adapter->FdmiPortIndex;
    // The null test comes first, so no command is issued without a region to receive the data. A
    // failure costs only the fabric-name attribute; the callers carry on with the rest of their
    // list.
    if (db == nullptr || !TvMailboxCommandEx(Adapter, out, 10, 2, in)) {
        TvFdmiTrace(Adapter, TV_DBG_ERROR, Routine,
                    "MBOX_CMD_GET_PORT_DATABASE cmd failed, AS 0x%x, FS 0x%x\n",
                    Adapter->AdapterState, Adapter->NameServerRetryState);
        return FALSE;
    }
    RtlCopyMemory(Name, db + 32, 8);
    return TRUE;
}

// ---- attribute lists ------------------------------------------------------------------------

// An attribute list being built: entries after the count word, the room rule of its block.
struct TvAttrList {
    TvDeviceExtension* Adapter;
    PCSTR Routine;  // "TvFdmiGatherHbaInfo" or "TvFdmiGatherPortInfo"
    PCSTR Block;    // "HbaAttributeBlock" or "PortAttributeBlock"
    PUCHAR Entries;
    // Bytes used by the entries alone, so it is also the offset of the next entry. The headers in
    // front of the list are not counted; Reserve has to cover them.
    ULONG Bytes;
    ULONG Count;
    ULONG Reserve;       // room kept before each attribute after the first
    // 4 for the HBA list and 1 for the port list. An empty text is thus dropped from both, while a
    // three-character text is dropped from the HBA list only.
    ULONG ShortestText;  // texts cut below this length are left out
    // Once set it stays set, and the gather routine then returns FALSE without writing the
    // attribute count.
    BOOLEAN OutOfRoom;
};

// The space rule: FALSE (the list fails) when the next attribute may not fit.
BOOLEAN TvAttrRoom(TvAttrList* L, PCSTR Name) {
    // Later attributes are refused even if they are small enough to fit, so a list is either
    // complete or not sent at all.
    if (L->OutOfRoom) {
        return FALSE;
    }
    // Reserve covers the headers plus the largest text entry. For RHBA that is 40 header bytes and
    // an entry of 4 + 256, together 300: with Bytes at 1748 the entry is still allowed and ends at
    // 40 + 1748 + 260 = 2048 at the latest. For RPRT, the longer of the two port requests, 36 +
    // 260 = 296 stays within 297.
    if (L->Count != 0 && L->Bytes + L->Reserve > TV_FDMI_BUFFER_BYTES) {
        TvFdmiTrace(L->Adapter, TV_DBG_ERROR, L->Routine,
                    "%s.%s No resource, Avail %d ReqBufLength %d\n", L->Block, Name,
                    TV_FDMI_BUFFER_BYTES - L->Bytes, L->Bytes + L->Reserve);
        L->OutOfRoom = TRUE;
        return FALSE;
    }
    return TRUE;
}

// Appends type, length (the whole entry) and Value of Area bytes (Value may be shorter; the
// rest stays zero).
VOID TvAttrPut(TvAttrList* L, USHORT Type, PCSTR Name, const VOID* Value, ULONG ValueBytes,
               ULONG Area) {
    PUCHAR at = L->Entries + L->Bytes;
    // The length field includes the 4 bytes of type and length, so a 4-byte value is announced as
    // 8. Area must be a multiple of 4 to keep the next entry aligned, and not less than
    // ValueBytes.
    const ULONG length = 4 + Area;
    FcWriteBe16(at, 0, Type);
    FcWriteBe16(at, 2, (USHORT)length);
    TvZeroMemory(at + 4, Area);
    if (ValueBytes != 0) {
        RtlCopyMemory(at + 4, Value, ValueBytes);
    }
    L->Bytes += length;
    L->Count++;
    TvFdmiTrace(L->Adapter, TV_DBG_FLOW, L->Routine, "%s.%s : type 0x%x length %d\n", L->Block,
                Name, Type, length);
}

VOID TvAttrName(TvAttrList* L, USHORT Type, PCSTR Name, const UCHAR* Wwn) {
    if (TvAttrRoom(L, Name)) {
        TvAttrPut(L, Type, Name, Wwn, 8, 8);
    }
}

VOID TvAttrU32(TvAttrList* L, USHORT Type, PCSTR Name, ULONG Value) {
    if (!TvAttrRoom(L, Name)) {
        return;
    }
    UCHAR be[4];
    // The value is put into a byte array in big-endian order first, since TvAttrPut copies bytes
    // as they are.
    FcWriteBe32(be, 0, Value);
    TvAttrPut(L, Type, Name, be, 4, 4);
}

// A text cut to Cap in a zero-filled area rounded up to 4 bytes (a cut length that is a multiple
// of 4 carries no terminating zero); left out when cut below the list's shortest text.
VOID TvAttrText(TvAttrList* L, USHORT Type, PCSTR Name, PCSTR Text, ULONG Length, ULONG Cap) {
    // Room is tested before the length, so a text that would have been skipped anyway can still
    // mark the list as out of room.
    if (!TvAttrRoom(L, Name)) {
        return;
    }
    const ULONG cut = Length < Cap ? Length : Cap;
    // Skipping is not a failure: Bytes and Count stay as they were and the list continues with the
    // next attribute.
    if (cut < L->ShortestText) {
        TvFdmiTrace(L->Adapter, TV_DBG_FLOW, L->Routine,
                    "%s.%s length is too small curValueLen %d, skip this field\n", L->Block, Name,
                    cut);
        return;
    }
    // Example: the 14 characters of "Tavrin Adapter" take an area of (14 + 3) & ~3 = 16 bytes, two
    // of them zero padding, and the entry length becomes 20.
    TvAttrPut(L, Type, Name, Text, cut, (cut + 3) & ~3u);
}

VOID TvAttrFc4Types(TvAttrList* L, USHORT Type, PCSTR Name, UCHAR Flags) {
    if (!TvAttrRoom(L, Name)) {
        return;
    }
    // FC-4 TYPEs bitmap: word n covers types 32n..32n+31, type t is bit t % 32 of its word.
    UCHAR map[32] = {};
    // Each word is big-endian, so bits 8 to 15 of word 0 lie in byte 2 and bits 0 to 7 in byte 3.
    // Type 0x08 is therefore bit 0 of map[2], and type 0x05 is bit 5 of map[3]. With neither flag
    // set the attribute is still written, as 32 zero bytes.
    if (Flags & TV_FC4F_FCP) {
        map[2] = 0x01;  // type 0x08
    }
    if (Flags & TV_FC4F_TYPE5) {
        map[3] |= 0x20;  // type 0x05
    }
    TvAttrPut(L, Type, Name, map, sizeof(map), sizeof(map));
}

// The current link speed in the FDMI encoding; 0 for 10 Gb/s and unknown codes.
ULONG TvFdmiCurrentSpeed(UCHAR LinkSpeed) {
    static const struct {
        UCHAR Code;
        UCHAR Bits;
    } kSpeeds[] = {{0x01, 0x01}, {0x02, 0x02}, {0x04, 0x08}, {0x08, 0x10},
                   {0x16, 0x20}, {0x32, 0x40}, {0x64, 0x80}};
    for (const auto& s : kSpeeds) {
        if (s.Code == LinkSpeed) {
            return s.Bits;
        }
    }
    return 0;
}

// Topologies 2 and 3 share one port type. A value outside 0 to 3 is reported as 0; the attribute
// is not left out.
ULONG TvFdmiPortType(UCHAR Topology) {
    switch (Topology) {
        case 0:
            return 2;
        case 1:
            return 3;
        case 2:
        case 3:
            return 1;
        default:
            return 0;
    }
}

// Online devices with a name that are not the driver's own entries.
ULONG TvFdmiDiscoveredPorts(TvDeviceExtension* Adapter) {
    if (Adapter->DeviceDatabase == nullptr) {
        return 0;
    }
    // The scan ends at the next free slot recorded in entry 0 of the virtual-port table and is
    // also held below NumDb, so it cannot run past the database. Without that table the count is
    // 0.
    const USHORT next = Adapter->VpTable != nullptr ? Adapter->VpTable[0].NextDeviceSlot : 0;
    ULONG count = 0;
    for (ULONG i = 0; i < next && i < Adapter->NumDb; i++) {
        const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[i];
        // ORing the bytes together leaves zero only if the whole node name is zero, which marks an
        // entry without a name.
        ULONG named = 0;
        for (ULONG b = 0; b < sizeof(e->NodeName); b++) {
            named |= e->NodeName[b];
        }
        if (e->DeviceState == TV_DS_ONLINE && (e->QueueSelector & 0x80) == 0 && named != 0) {
            count++;
        }
    }
    return count;
}

// The serial number: the adapter's text, else six characters from the port name.
ULONG TvFdmiSerialNumber(TvDeviceExtension* Adapter, PCHAR Out, ULONG Size) {
    // The length field decides whether the adapter has a text; the number of characters copied is
    // then measured in the text itself. Neither path writes a terminating zero, so the caller has
    // to use the returned length.
    if (Adapter->SerialNumberLength != 0) {
        const ULONG n = TvBoundedLength(Adapter->SerialNumber, sizeof(Adapter->SerialNumber));
        RtlCopyMemory(Out, Adapter->SerialNumber, n < Size ? n : Size);
        return n < Size ? n : Size;
    }
    const UCHAR* p = Adapter->PortName;
    // The value is at most 31 * 65536 + 65535 = 2097151, so the leading letter runs from A to U
    // and five digits follow, with leading zeros. Example: p[5] = 0x01, p[7] = 0x02 and p[6] =
    // 0x03 give 65536 + 512 + 3 = 66051, hence "A66051".
    const ULONG v = (ULONG)(p[5] & 0x1F) * 65536 + (ULONG)p[7] * 256 + p[6];
    Out[0] = (CHAR)('A' + v / 100000);
    ULONG rest = v % 100000;
    for (ULONG i = 5; i >= 1; i--) {
        Out[i] = (CHAR)('0' + rest % 10);
        rest /= 10;
    }
    return 6;
}

}  // namespace

// ---- the attribute blocks -------------------------------------------------------------------

// At points to the number of attributes; the entries follow it. Bytes receives the entries'
// bytes. FALSE when the space rule stopped the list.
BOOLEAN TvFdmiGatherHbaInfo(TvDeviceExtension* Adapter, PUCHAR At, PULONG Bytes) {
    PCSTR routine = "TvFdmiGatherHbaInfo";
    // The entries start behind the 4-byte count, which is filled in only after the whole list has
    // fitted. Until then it holds the zero left by TvFdmiBegin.
    TvAttrList l = {Adapter, routine, "HbaAttributeBlock", At + 4, 0, 0, TV_FDMI_HBA_RESERVE,
                    4,       FALSE};
    const TvFdmiPort port = TvFdmiPortOf(Adapter);
    CHAR text[TV_NAME_TEXT_BYTES];
    const ULONG model = TvBoundedLength(Adapter->ModelText, sizeof(Adapter->ModelText));
    PCSTR manufacturer = "ORLENTIS, INC.";
    TvAttrName(&l, 0x0001, "NodeWWN", port.NodeName);
    TvAttrText(&l, 0x0002, "Manufacturer", manufacturer, TvStrLen(manufacturer), 64);
    ULONG n = TvFdmiSerialNumber(Adapter, text, 64);
    TvAttrText(&l, 0x0003, "SerialNumber", text, n, 64);
    TvAttrText(&l, 0x0004, "Model", Adapter->ModelText, model, 256);
    // "Tavrin " and the model cut to 128 characters, then the fixed tail.
    PCSTR prefix = "Tavrin ";
    PCSTR tail = " Fibre Channel Adapter";
    // The buffer that held the serial number can be reused here, because TvAttrText has already
    // copied that text into the list.
    n = TvStrLen(prefix);
    RtlCopyMemory(text, prefix, n);
    // The cap applies to prefix and model together, and the tail comes on top. The prefix has 7
    // characters, so at most 121 of the model are kept, and with the 22 of the tail the buffer
    // must hold 150 bytes.
    const ULONG kept = n + model > 128 ? 128 - n : model;
    RtlCopyMemory(text + n, Adapter->ModelText, kept);
    n += kept;
    RtlCopyMemory(text + n, tail, TvStrLen(tail));
    n += TvStrLen(tail);
    TvAttrText(&l, 0x0005, "ModelDescription", text, n, 256);
    TvAttrText(&l, 0x0006, "HardwareVersion", Adapter->EcText,
               TvBoundedLength(Adapter->EcText, Adapter->EcLength), 256);
    TvAttrText(&l, 0x0007, "DriverVersion", TV_DRIVER_VERSION, sizeof(TV_DRIVER_VERSION) - 1, 256);
    // At most four characters are taken, and this list drops texts shorter than four. Both
    // attributes built from the boot version therefore appear only when it has at least four
    // characters.
    const ULONG boot = TvBoundedLength(Adapter->BiosVersionText, 4);
    TvAttrText(&l, 0x0008, "OptionROMVersion", Adapter->BiosVersionText, boot, 256);
    TvAttrText(&l, 0x0009, "FirmwareVersion", Adapter->FwVersionText,
               TvBoundedLength(Adapter->FwVersionText, sizeof(Adapter->FwVersionText)), 256);
    TvAttrText(&l, 0x000A, "OSNameAndVersion", Adapter->OsName,
               TvBoundedLength(Adapter->OsName, sizeof(Adapter->OsName)), 256);
    TvAttrU32(&l, 0x000B, "MaximumCTPayloadLength", FcReadLe16(Adapter->Nvram, 0x00C));
    // An FDMI-1 list ends with type 0x000B. The attributes below are added only while the FDMI-1
    // bit is clear, so TvFdmiChooseSet must have run before this routine.
    if ((Adapter->ExtraFlags5 & TV_FDMI_XF5_FDMI1) == 0) {
        TvAttrText(&l, 0x000C, "NodeSymbolicName", Adapter->SymbolicNodeName,
                   TvBoundedLength(Adapter->SymbolicNodeName, Adapter->SymbolicNodeNameLength),
                   256);
        // TvAttrPut does no space check of its own, so a direct call needs TvAttrRoom in front of
        // it.
        if (TvAttrRoom(&l, "VendorId")) {
            const CHAR vendor[8] = {'T', 'A', 'V', 'R', 'I', 'N', 0, 0};
            TvAttrPut(&l, 0x00E0, "VendorId", vendor, sizeof(vendor), sizeof(vendor));
        }
        TvAttrU32(&l, 0x000E, "NumberOfPorts", 1);
        UCHAR fabric[8];
        // Testing the room flag first avoids a mailbox command for a list that has already failed.
        if (!l.OutOfRoom && TvFdmiFabricName(Adapter, routine, fabric)) {
            TvAttrName(&l, 0x000F, "FabricName", fabric);
        }
        TvAttrText(&l, 0x0010, "BootBIOSVersion", Adapter->BiosVersionText, boot, 256);
    }
    if (l.OutOfRoom) {
        return FALSE;
    }
    FcWriteBe32(At, 0, l.Count);
    TvDebug(TV_DBG_FLOW, Adapter, "TvFdmiGatherHbaInfo: NumberOfHBAAtributeEntries : %d\n",
            l.Count);
    *Bytes = l.Bytes;
    return TRUE;
}

// At points to the port name; the number of attributes and the entries follow it. Bytes receives
// the entries' bytes. FALSE when the space rule stopped the list.
BOOLEAN TvFdmiGatherPortInfo(TvDeviceExtension* Adapter, PUCHAR At, PULONG Bytes) {
    PCSTR routine = "TvFdmiGatherPortInfo";
    // The entries begin 12 bytes in, after the 8-byte port name and the 4-byte count. RPA and RPRT
    // use the same block and differ only in where it starts, byte 16 or byte 24 of the request.
    TvAttrList l = {Adapter, routine, "PortAttributeBlock", At + 12, 0, 0, TV_FDMI_PORT_RESERVE,
                    1,       FALSE};
    const TvFdmiPort port = TvFdmiPortOf(Adapter);
    RtlCopyMemory(At, port.PortName, 8);
    TvAttrFc4Types(&l, 0x0001, "SupportedFC4Type", TV_FC4F_FCP);
    const ULONG supported = TvGetPortSpeedBits(Adapter, TV_SPEED_BITS_FDMI);
    TvDebug(
        TV_DBG_FLOW, Adapter,
        "TvFdmiGatherPortInfo: PortAttributeBlock.SupportedSpeed : 0x%x (bit0:1G 1:2G 2:10G 3:4G 4:8G 5:16G 6:32G 7:64G)\n",
        supported);
    TvAttrU32(&l, 0x0002, "SupportedSpeed", supported);
    TvAttrU32(&l, 0x0003, "CurrentPortSpeed", TvFdmiCurrentSpeed(Adapter->LinkSpeed));
    TvAttrU32(&l, 0x0004, "MaximumFrameSize", 2048);
    PCSTR device = "Tavrin Adapter";
    TvAttrText(&l, 0x0005, "OSDeviceName", device, TvStrLen(device), 256);
    TvAttrText(&l, 0x0006, "HostName", Adapter->HostName,
               TvBoundedLength(Adapter->HostName, sizeof(Adapter->HostName)), 256);
    // An FDMI-1 list ends with type 0x0006. Everything below, including the group that depends on
    // ExtraFlags3, disappears after the fall-back to FDMI-1.
    if ((Adapter->ExtraFlags5 & TV_FDMI_XF5_FDMI1) == 0) {
        TvAttrName(&l, 0x0007, "NodeName", port.NodeName);
        TvAttrName(&l, 0x0008, "PortName", port.PortName);
        TvAttrText(&l, 0x0009, "PortSymbolicName", port.SymbolicName, port.SymbolicLength, 256);
        TvAttrU32(&l, 0x000A, "PortType", TvFdmiPortType(Adapter->CurrRcpConfig));
        TvAttrU32(&l, 0x000B, "SupportedCOS", 8);
        UCHAR fabric[8];
        if (!l.OutOfRoom && TvFdmiFabricName(Adapter, routine, fabric)) {
            TvAttrName(&l, 0x000C, "PortFabricName", fabric);
        }
        TvAttrFc4Types(&l, 0x000D, "PortActiveFC4Type", Adapter->ActiveFc4Types);
        TvAttrU32(&l, 0x0101, "PortState", Adapter->AdapterState != TV_AS_LINK_DOWN ? 2 : 6);
        TvAttrU32(&l, 0x0102, "NumberOfDiscoveredPorts", TvFdmiDiscoveredPorts(Adapter));
        const UCHAR* id = port.PortId;
        // The three identifier bytes are stored most significant first: 01 02 03 becomes
        // 0x00010203, with the top byte zero.
        TvAttrU32(&l, 0x0103, "PortIdentifier", ((ULONG)id[0] << 16) | ((ULONG)id[1] << 8) | id[2]);
        if (Adapter->ExtraFlags3 & TV_XF3_KEEN_SAN) {
            PCSTR category = "Keen SAN Initiator";
            TvAttrText(&l, 0xF100, "KeenSANServiceCategory", category, TvStrLen(category), 265);
            if (TvAttrRoom(&l, "KeenSANGuid")) {
                UCHAR guid[16];
                // The 16 bytes are the node name followed by the port name of the port being
                // registered, so each virtual port reports a value built from its own names.
                RtlCopyMemory(guid, port.NodeName, 8);
                RtlCopyMemory(guid + 8, port.PortName, 8);
                TvAttrPut(&l, 0xF101, "KeenSANGuid", guid, sizeof(guid), sizeof(guid));
            }
            PCSTR version = "Keen SAN Version 2.0";
            TvAttrText(&l, 0xF102, "KeenSANVersion", version, TvStrLen(version), 256);
            TvAttrText(&l, 0xF103, "KeenSANProductName", Adapter->ModelText,
                       TvBoundedLength(Adapter->ModelText, sizeof(Adapter->ModelText)), 256);
            // 1 for the physical port, 2 for a virtual port.
            TvAttrU32(&l, 0xF104, "KeenSANPortInfo", Adapter->FdmiPortIndex == 0 ? 1 : 2);
            TvAttrU32(&l, 0xF105, "KeenSANQoSSupport", 0);
            TvAttrU32(&l, 0xF106, "KeenSANSecuritySupport", 1);
        }
    }
    if (l.OutOfRoom) {
        return FALSE;
    }
    FcWriteBe32(At, 8, l.Count);
    TvDebug(TV_DBG_FLOW, Adapter, "TvFdmiGatherPortInfo: NumberOfPortAttributeEntries : %d\n",
            l.Count);
    *Bytes = l.Bytes;
    return TRUE;
}

// ---- senders --------------------------------------------------------------------------------

namespace {

// Prepares a step: command, attempts, elapsed count, the buffer zeroed and the CT_IU header.
PUCHAR TvFdmiBegin(TvDeviceExtension* Adapter, PCSTR Routine, USHORT Command, USHORT Retry) {
    TvFdmiTrace(Adapter, TV_DBG_FLOW, Routine, "VP %02x\n", Adapter->FdmiPortIndex);
    TvFdmiTrace(Adapter, TV_DBG_FLOW, Routine, "[BEG] [FdmiState %d]\n", Adapter->FdmiState);
    // The step is remembered in the adapter because the reply overwrites the command code in the
    // buffer. TvProcIFFdmiStatus and TvFdmiResend both go by this field.
    Adapter->FdmiCmd = Command;
    Adapter->FdmiRetryCnt = Retry;
    Adapter->FdmiTimeoutCnt = 0;
    PUCHAR ct = TvFdmiBuffer(Adapter);
    // The previous reply has overwritten the first 16 bytes and the previous request may have been
    // longer, so every send, repeats included, builds its request from a cleared buffer. This must
    // come before anything is gathered into it.
    TvZeroMemory(ct, TV_FDMI_BUFFER_BYTES);
    ct[0] = 0x01;
    ct[4] = TV_GS_TYPE_MANAGEMENT;
    ct[5] = TV_GS_SUBTYPE_FDMI;
    // The payload of each command starts at byte 16, right behind this header.
    FcWriteBe16(ct, 8, Command);
    return ct;
}

// The FDMI-1 sets once FDMI-2 has been rejected.
VOID TvFdmiChooseSet(TvDeviceExtension* Adapter, PCSTR Routine) {
    // Neither TvFdmiStartSequence nor TvFdmiQuit clears Fdmi2Rejected or the flag bit, so the
    // fall-back outlasts the sequence in which the rejection came. The senders call this before
    // gathering, since the gather routines read the bit.
    if (Adapter->Fdmi2Rejected) {
        Adapter->ExtraFlags5 |= TV_FDMI_XF5_FDMI1;
        TvFdmiTrace(Adapter, TV_DBG_ERROR, Routine,
                    "use FDMI-1 structure because FDMI-2 has been rejected\n");
    }
}

// Sends the request of Length bytes in the FDMI buffer to the FDMI port's management server.
VOID TvFdmiSend(TvDeviceExtension* Adapter, PCSTR Routine, ULONG Length) {
    // Length counts the CT header and the fixed fields as well as the entries.
    if (Length > TV_FDMI_BUFFER_BYTES) {
        TvFdmiTrace(Adapter, TV_DBG_ERROR, Routine, "No resource, Avail %d ReqBufLength %d\n",
                    TV_FDMI_BUFFER_BYTES, Length);
        return;
    }
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_SHARED];
    // Request and reply use the same physical address, so the reply lands on the start of the
    // request. That works because only one step is in flight and a repeat rebuilds the request.
    const ULONG result = TvSendSrblessCtCommandToRcp(
        Adapter, TV_CT_SERVER_MANAGEMENT, physical, Length, physical, TV_FDMI_RESPONSE_BYTES,
        Adapter->FdmiTimeoutLmt, (UCHAR)Adapter->FdmiPortIndex);
    // Returning here leaves the running bit set, just as a failed gather does; the sequence is not
    // ended from this point.
    if (result != TV_POST_SENT) {
        TvFdmiTrace(Adapter, TV_DBG_ERROR, Routine, "TvSendSrblessCtCommandToRcp failed\n");
        return;
    }
    TvFdmiTrace(Adapter, TV_DBG_FLOW, Routine,
                "TvSendSrblessCtCommandToRcp succeeded, FdmiCmd %x\n", Adapter->FdmiCmd);
}

// Only marks the query as due; nothing is sent from here. It runs for each RHBA, repeats included,
// and setting the bit again changes nothing.
VOID TvFdmiFabricPriorityDue(TvDeviceExtension* Adapter) {
    if (Adapter->ExtraFlags5 & TV_FDMI_XF5_PRIORITY) {
        Adapter->ExtraFlags5 |= TV_FDMI_XF5_GFO_DUE;
    }
}

}  // namespace

VOID TvFdmiLoginToMSIntr(TvDeviceExtension* Adapter, USHORT Retry) {
    PCSTR routine = "TvFdmiLoginToMSIntr";
    // The login is posted as a mailbox entry and needs no CT request, so TvFdmiBegin is not used
    // and its three bookkeeping fields are set here. They must be in place before the post, as the
    // completion is matched to the step through FdmiCmd.
    Adapter->FdmiCmd = TV_FDMI_CMD_MS_LOGIN;
    Adapter->FdmiRetryCnt = Retry;
    Adapter->FdmiTimeoutCnt = 0;
    const USHORT handle = TvGetVpMsLoopId(Adapter, Adapter->FdmiPortIndex);
    TvFdmiTrace(Adapter, TV_DBG_ERROR, routine, "VP %02x\n", Adapter->FdmiPortIndex);
    TvFdmiTrace(Adapter, TV_DBG_ERROR, routine, "Login to MS using LID %04x\n", handle);
    // A pending marker has to go out ahead of the login; if it cannot be sent, the login is not
    // posted either.
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        return;
    }
    TvMailboxWords words = {};
    words[0] = TV_MBC_LOGIN_FABRIC_PORT;
    words[1] = handle;
    words[2] = 0x00FF;  // FFFFFA: domain, then area and AL_PA
    words[3] = 0xFFFA;
    words[4] = TV_FDMI_MS_LOGIN_FLAGS >> 4;  // the login entry's control flags 0x0020
    (VOID) TvPostSrblessMbxEntry(Adapter, words, (UCHAR)Adapter->FdmiPortIndex, AQ_IOCB_SIG_FDMI);
}

VOID TvFdmiRegisterHbaIntr(TvDeviceExtension* Adapter, USHORT Retry) {
    PCSTR routine = "TvFdmiRegisterHbaIntr";
    TvFdmiChooseSet(Adapter, routine);
    TvFdmiFabricPriorityDue(Adapter);
    PUCHAR ct = TvFdmiBegin(Adapter, routine, TV_FDMI_CMD_RHBA, Retry);
    RtlCopyMemory(ct + 16, Adapter->PortName, 8);  // HBA identifier
    // A port list with one entry: the count at byte 24 and the port name at byte 28. The attribute
    // count follows at byte 36 and the entries at byte 40, hence the length of 40 + bytes below.
    FcWriteBe32(ct, 24, 1);
    RtlCopyMemory(ct + 28, Adapter->PortName, 8);
    ULONG bytes = 0;
    if (!TvFdmiGatherHbaInfo(Adapter, ct + 36, &bytes)) {
        return;  // nothing sent: the watchdog ends the sequence
    }
    TvFdmiSend(Adapter, routine, 40 + bytes);
}

VOID TvFdmiRegisterPortAttribIntr(TvDeviceExtension* Adapter, USHORT Retry) {
    PCSTR routine = "TvFdmiRegisterPortAttribIntr";
    TvFdmiChooseSet(Adapter, routine);
    PUCHAR ct = TvFdmiBegin(Adapter, routine, TV_FDMI_CMD_RPA, Retry);
    ULONG bytes = 0;
    if (!TvFdmiGatherPortInfo(Adapter, ct + 16, &bytes)) {
        return;
    }
    // 28 is the 16-byte CT header, the 8-byte port name and the 4-byte attribute count.
    TvFdmiSend(Adapter, routine, 28 + bytes);
}

VOID TvFdmiRegisterPortIntr(TvDeviceExtension* Adapter, USHORT Retry) {
    PCSTR routine = "TvFdmiRegisterPortIntr";
    TvFdmiChooseSet(Adapter, routine);
    PUCHAR ct = TvFdmiBegin(Adapter, routine, TV_FDMI_CMD_RPRT, Retry);
    RtlCopyMemory(ct + 16, Adapter->PortName, 8);  // HBA identifier
    ULONG bytes = 0;
    if (!TvFdmiGatherPortInfo(Adapter, ct + 24, &bytes)) {
        return;
    }
    // 36 is the RPA layout plus the 8-byte HBA identifier in front of the port name.
    TvFdmiSend(Adapter, routine, 36 + bytes);
}

// Carries only the HBA identifier, 16 + 8 = 24 bytes. With no attributes in it, there is no
// attribute set to choose.
VOID TvFdmiDeRegisterHbaIntr(TvDeviceExtension* Adapter, USHORT Retry) {
    PCSTR routine = "TvFdmiDeRegisterHbaIntr";
    PUCHAR ct = TvFdmiBegin(Adapter, routine, TV_FDMI_CMD_DHBA, Retry);
    RtlCopyMemory(ct + 16, Adapter->PortName, 8);
    TvFdmiSend(Adapter, routine, 24);
}

// ---- the sequence ---------------------------------------------------------------------------

VOID TvFdmiQuit(TvDeviceExtension* Adapter) {
    // The state is reset before the name-server registration is started. From here on a late FDMI
    // completion is ignored, and a new sequence may begin.
    Adapter->FdmiPortIndex = 0;
    Adapter->FdmiState = 0;
    if ((Adapter->ExtraFlags & TV_FDMI_XF_NS_AFTER) == 0) {
        return;
    }
    // The request is used up once, even if the index check below then returns without a
    // registration.
    Adapter->ExtraFlags &= ~TV_FDMI_XF_NS_AFTER;
    const UCHAR* portId = Adapter->AdapterPortId;
    // The identifier is taken from CurrentVpIndex, not FdmiPortIndex: the latter moves from port
    // to port during the sequence and has just been set to 0.
    if (Adapter->CurrentVpIndex != 0) {
        if (Adapter->VpTable == nullptr || Adapter->CurrentVpIndex >= Adapter->MaxVp) {
            return;
        }
        portId = Adapter->VpTable[Adapter->CurrentVpIndex].PortId;
    }
    (VOID) TvRegisterRcpDeviceIntr(Adapter, portId, 1, TvSnsRfc4ScsiCB);
}

namespace {

// After RPA or RPRT: the next active virtual port that still needs its registration is logged
// in to the management server; with none left the sequence ends.
VOID TvFdmiNextPort(TvDeviceExtension* Adapter, PCSTR Routine) {
    // The scan only moves upwards from the port just handled, so it must come to an end. After the
    // physical port, index 0, it starts at 1. Both VpCount and MaxVp limit it.
    for (USHORT i = (USHORT)(Adapter->FdmiPortIndex + 1);
         Adapter->VpTable != nullptr && i < Adapter->VpCount && i < Adapter->MaxVp; i++) {
        TvVpTableEntry* vp = &Adapter->VpTable[i];
        if (vp->State != TV_FDMI_VP_ACTIVE || (vp->VpSlotFlags & TV_FDMI_VPS_REGISTER) == 0) {
            continue;
        }
        // Cleared before the login goes out, so a port whose registration then fails is not picked
        // again on account of this request.
        vp->VpSlotFlags &= (USHORT)~TV_FDMI_VPS_REGISTER;
        TvFdmiTrace(Adapter, TV_DBG_ERROR, Routine, "VP %02x\n", i);
        Adapter->FdmiPortIndex = i;
        TvFdmiLoginToMSIntr(Adapter, TV_FDMI_RETRIES);
        return;
    }
    TvFdmiQuit(Adapter);
}

// Sends the step in flight again with the attempts left.
VOID TvFdmiResend(TvDeviceExtension* Adapter) {
    // The sender stores this value back into FdmiRetryCnt, so the count keeps falling over repeats
    // instead of starting again at TV_FDMI_RETRIES.
    const USHORT retry = Adapter->FdmiRetryCnt;
    switch (Adapter->FdmiCmd) {
        case TV_FDMI_CMD_MS_LOGIN:
            TvFdmiLoginToMSIntr(Adapter, retry);
            break;
        case TV_FDMI_CMD_RHBA:
            TvFdmiRegisterHbaIntr(Adapter, retry);
            break;
        case TV_FDMI_CMD_RPA:
            TvFdmiRegisterPortAttribIntr(Adapter, retry);
            break;
        case TV_FDMI_CMD_RPRT:
            TvFdmiRegisterPortIntr(Adapter, retry);
            break;
        case TV_FDMI_CMD_DHBA:
            TvFdmiDeRegisterHbaIntr(Adapter, retry);
            break;
        default:
            TvFdmiQuit(Adapter);
            break;
    }
}

}  // namespace

VOID TvFdmiRegisterHbaIntrCB(TvDeviceExtension* Adapter) {
    TvFdmiRegisterPortAttribIntr(Adapter, TV_FDMI_RETRIES);
}

VOID TvFdmiRegisterPortAttribIntrCB(TvDeviceExtension* Adapter) {
    // RPA is reached only through an accepted RHBA, so the bit holds even if RPA itself was
    // refused. TvFdmiStartSequence uses it to send a virtual port straight to RPRT.
    Adapter->ExtraFlags5 |= TV_FDMI_XF5_HBA_DONE;
    TvFdmiNextPort(Adapter, "TvFdmiRegisterPortAttribIntrCB");
}

VOID TvFdmiRegisterPortIntrCB(TvDeviceExtension* Adapter) {
    TvFdmiNextPort(Adapter, "TvFdmiRegisterPortIntrCB");
}

// Runs whatever the reply to DHBA was. The DHBA and RHBA pair cannot go round endlessly, because
// FdmiRejectCnt is lowered before each DHBA.
VOID TvFdmiDeRegisterHbaIntrCB(TvDeviceExtension* Adapter) {
    TvFdmiRegisterHbaIntr(Adapter, TV_FDMI_RETRIES);
}

// Handles the completion of the step in FdmiCmd and starts the next one. Transport failures are
// repeated within the retry count, while a CT reject is an answer and is judged separately for
// each command.
VOID TvProcIFFdmiStatus(TvDeviceExtension* Adapter, PUCHAR Entry) {
    if (Adapter->AdapterFlags & TV_AF_STOPPED) {
        return;
    }
    const PUCHAR ct = TvFdmiBuffer(Adapter);
    const USHORT cs = FcReadLe16(
        Entry, (Adapter->AdapterFlags & TV_AF_LAYOUT_24XX) ? TV_STATUS_CS_24XX : TV_STATUS_CS_OLD);
    // After a management-server login these bytes are just what the buffer last held, since that
    // step has no CT reply. The login case therefore relies on the completion status alone.
    const USHORT response = FcReadBe16(ct, 8);
    const UCHAR reason = ct[13];
    const UCHAR explanation = ct[14];
    TvDebug(
        TV_DBG_FLOW, Adapter,
        "TvProcIFFdmiStatus: FdmiCmd %x FdmiState %d IOCS %04x wResponse %04x cReasonCode %04x cExplanationCode %04x\n",
        Adapter->FdmiCmd, Adapter->FdmiState, cs, response, reason, explanation);
    if ((Adapter->FdmiState & TV_FDMI_RUNNING) == 0) {
        // A late answer after the watchdog ended the sequence: nothing follows from it.
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcIFFdmiStatus: FdmiCmd %x FdmiState 0, no sequence running, IOCS %04x\n",
                Adapter->FdmiCmd, cs);
        return;
    }
    // An underrun means fewer bytes arrived than were allowed for. It counts as delivered, and the
    // CT response code decides.
    if (cs != TV_CS_COMPLETE && cs != TV_CS_DATA_UNDERRUN) {
        if (Adapter->FdmiRetryCnt != 0) {
            Adapter->FdmiRetryCnt--;
        }
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvProcIFFdmiStatus: FdmiCmd %x FdmiState %d IOCS %04x wResponse %04x cReasonCode %04x cExplanationCode %04x FdmiRetryCnt %d\n",
            Adapter->FdmiCmd, Adapter->FdmiState, cs, response, reason, explanation,
            Adapter->FdmiRetryCnt);
        if (Adapter->FdmiRetryCnt == 0) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvProcIFFdmiStatus: FdmiCmd %x retries exhausted, FdmiRetryCnt %d, quit FDMI registration\n",
                Adapter->FdmiCmd, Adapter->FdmiRetryCnt);
            TvFdmiQuit(Adapter);
            return;
        }
        TvDebug(TV_DBG_FLOW, Adapter, "TvProcIFFdmiStatus: FdmiCmd %x retries FdmiRetryCnt %d\n",
                Adapter->FdmiCmd, Adapter->FdmiRetryCnt);
        TvFdmiResend(Adapter);
        return;
    }
    const BOOLEAN accepted = response == TV_CT_RESPONSE_ACCEPT;
    switch (Adapter->FdmiCmd) {
        case TV_FDMI_CMD_MS_LOGIN:
            if (Adapter->FdmiPortIndex == 0) {
                // Recorded for the physical port only; later starts then skip the login.
                Adapter->MsLoginByte = 1;
                TvFdmiRegisterHbaIntr(Adapter, TV_FDMI_RETRIES);
            } else {
                TvFdmiRegisterPortIntr(Adapter, TV_FDMI_RETRIES);
            }
            return;
        case TV_FDMI_CMD_RHBA:
            if (accepted) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcIFFdmiStatus: FdmiCmd FDMI_CMD_RHBA is successful\n");
                TvFdmiRegisterHbaIntrCB(Adapter);
                return;
            }
            // The identifier is still registered from before, so it is removed and RHBA is sent
            // again with a fresh retry count. Once FdmiRejectCnt is 0, this reject falls through
            // to the handling below.
            if (reason == TV_CT_REASON_UNABLE && explanation == TV_CT_EXPLANATION_HBA_REGISTERED &&
                Adapter->FdmiRejectCnt != 0) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcIFFdmiStatus: FdmiCmd %x HBA already registered FdmiRejectCnt %d\n",
                        Adapter->FdmiCmd, Adapter->FdmiRejectCnt);
                Adapter->FdmiRejectCnt--;
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcIFFdmiStatus: calling TvFdmiDeRegisterHbaIntr\n");
                TvFdmiDeRegisterHbaIntr(Adapter, TV_FDMI_RETRIES);
                return;
            }
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvProcIFFdmiStatus: FdmiCmd %x is not accepted, cReasonCode %x cExplanationCode %x quit FDMI registration\n",
                Adapter->FdmiCmd, reason, explanation);
            // The first final refusal switches to the smaller attribute set and tries again. A
            // refusal with Fdmi2Rejected already set ends the sequence, so the switch happens
            // once.
            if (!Adapter->Fdmi2Rejected) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcIFFdmiStatus: FDMI-2 fails, retry with FDMI-1\n");
                Adapter->Fdmi2Rejected = 1;
                TvFdmiRegisterHbaIntr(Adapter, TV_FDMI_RETRIES);
                return;
            }
            TvFdmiQuit(Adapter);
            return;
        case TV_FDMI_CMD_RPA:
            if (accepted) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcIFFdmiStatus: FdmiCmd FDMI_CMD_RPA is successful\n");
            } else {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvProcIFFdmiStatus: FdmiCmd FDMI_CMD_RPA is not accepted, cReasonCode %x cExplanationCode %x\n",
                    reason, explanation);
            }
            // A refused RPA is only traced. The sequence still moves on, so the virtual ports get
            // their turn and the name-server registration is reached.
            TvFdmiRegisterPortAttribIntrCB(Adapter);
            return;
        case TV_FDMI_CMD_RPRT:
            if (accepted) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcIFFdmiStatus: FdmiCmd FDMI_CMD_RPRT is successful\n");
            } else {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvProcIFFdmiStatus: FdmiCmd FDMI_CMD_RPRT is not accepted, cReasonCode %x cExplanationCode %x\n",
                    reason, explanation);
            }
            TvFdmiRegisterPortIntrCB(Adapter);
            return;
        case TV_FDMI_CMD_DHBA:
            TvFdmiDeRegisterHbaIntrCB(Adapter);
            return;
        default:
            TvFdmiQuit(Adapter);
            return;
    }
}

// FdmiPortIndex must already select the port to register; it is read here, not set. TRUE means
// that a sequence was started, not that its first request was sent. FALSE means that FDMI is
// disabled or that a sequence is already running.
BOOLEAN TvFdmiStartSequence(TvDeviceExtension* Adapter, PCSTR Caller) {
    // Set ahead of the checks, so if a sequence is already running, its TvFdmiQuit carries out the
    // name-server registration wanted by this call too.
    Adapter->ExtraFlags |= TV_FDMI_XF_NS_AFTER;
    if (Adapter->FdmiEnabled == 0 || (Adapter->FdmiState & TV_FDMI_RUNNING)) {
        return FALSE;
    }
    TvFdmiTrace(Adapter, TV_DBG_ERROR, Caller, "Start FDMI sequence\n");
    Adapter->FdmiState = TV_FDMI_RUNNING;
    Adapter->FdmiRejectCnt = TV_FDMI_REJECTS;
    if (Adapter->MsLoginByte == 0) {
        TvFdmiTrace(Adapter, TV_DBG_ERROR, Caller, "calling TvFdmiLoginToMSIntr %x\n",
                    Adapter->FdmiPortIndex);
        TvFdmiLoginToMSIntr(Adapter, TV_FDMI_RETRIES);
    } else if ((Adapter->ExtraFlags5 & TV_FDMI_XF5_HBA_DONE) && Adapter->FdmiPortIndex >= 1) {
        TvFdmiTrace(Adapter, TV_DBG_ERROR, Caller, "calling TvFdmiRegisterPortIntr %x\n",
                    Adapter->FdmiPortIndex);
        TvFdmiRegisterPortIntr(Adapter, TV_FDMI_RETRIES);
    } else {
        TvFdmiRegisterHbaIntr(Adapter, TV_FDMI_RETRIES);
    }
    return TRUE;
}
