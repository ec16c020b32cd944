// Registry-persisted adapter settings: reads what a management tool persisted for the adapter
// into the record. Runs at PASSIVE in find-adapter (the device database also at Restart); reads
// only, through Storport's registry buffers, each released before its reader returns.
#include "tvport/core/registry_settings.h"

#include "tvport/core/textlib.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/mgmt/flash.h"

// The longest name built here is 23 dashed characters, a backslash, the 17 of TargetLinkSpeedDB
// and a terminator: 42 bytes, which fits.
#define TV_REG_VALUE_NAME_BYTES 64  // a dashed name, a backslash and the longest sub-name
// Size of the opening read of a virtual-port database; a longer value is read again at the length
// Storport reports.
#define TV_REG_VP_FIRST_READ 128
#define TV_REG_DWORD_BYTES 4
#define TV_REG_LUN_DATA_ROOM 8  // LunData is read with LunLength + 8 bytes
// The NVRAM word whose bit 14 disables the device database lies at 0x200, past the end of the
// 512-byte image the adapter keeps: no image can carry it, so it is never read.
#define TV_NVR_DEVICE_DB_CONTROL 0x200
#define TV_NVR_DEVICE_DB_DISABLED 0x4000

namespace {

// Indexed by one nibble, so an index must stay within 0 to 15: byte 0xA5 gives 'a' (0xA5 >> 4) and
// then '5' (0xA5 & 0xF).
const CHAR TvHexDigits[] = "0123456789abcdef";

// Results of TvReadRegistryValue.
#define TV_REG_READ 0
// Kept apart from a failed read because callers act differently: a failed read may be retried or
// logged as a missing value, while a missing buffer has already been logged by
// TvReadRegistryValue.
#define TV_REG_NO_BUFFER 1
#define TV_REG_READ_FAILED 2

// What a reader does with the bytes of a value read from scope Scope.
typedef VOID TvRegistryUse(TvDeviceExtension* Adapter, const UCHAR* Data, ULONG Length, ULONG Scope,
                           PVOID Context);

// Reads value Name of Type with a registry buffer of Size bytes, from the adapter's key and then
// the global one when AdapterFirst, else from the global key alone, and hands the bytes read to
// Use. A refused or short buffer writes Reader's buffer-failure message (always) and gives
// TV_REG_NO_BUFFER. *Reported (when given) receives the length Storport reported for the last
// failed read. The buffer is released on every path. PASSIVE.
ULONG TvReadRegistryValue(TvDeviceExtension* Adapter, PCSTR Reader, PCSTR Name, ULONG Type,
                          ULONG Size, BOOLEAN AdapterFirst, TvRegistryUse* Use, PVOID Context,
                          PULONG Reported) {
    // In and out: it goes in as the size wanted and comes back as the size granted, which is why a
    // non-null buffer is still checked against Size.
    ULONG length = Size;
    PUCHAR buffer = StorPortAllocateRegistryBuffer(Adapter, &length);
    if (buffer == nullptr || length < Size) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "%s: StorPortAllocateRegistryBuffer failed, len=%d\n",
                Reader, Size);
        // A buffer that is too short is still owned by this function and has to go back before the
        // early return.
        if (buffer != nullptr) {
            StorPortFreeRegistryBuffer(Adapter, buffer);
        }
        return TV_REG_NO_BUFFER;
    }
    ULONG result = TV_REG_READ_FAILED;
    // The loop below counts upward to the global scope, so it relies on the adapter scope's number
    // being the lower one. Without AdapterFirst it starts at the global scope and makes a single
    // pass.
    ULONG scope = AdapterFirst ? TV_REG_SCOPE_ADAPTER : TV_REG_SCOPE_GLOBAL;
    for (; scope <= TV_REG_SCOPE_GLOBAL && result != TV_REG_READ; scope++) {
        // Cleared on every pass, so nothing a failed adapter read left behind can show through in
        // the global one.
        TvZeroMemory(buffer, Size);
        // Reset on every pass, because the call overwrites it with the length it reports, and a
        // failed read can report more than the buffer holds.
        ULONG read = Size;
        if (StorPortRegistryRead(Adapter, (PUCHAR)Name, scope, Type, buffer, &read)) {
            // The length is capped at Size so that Use cannot be told to look past the buffer. Use
            // runs while the buffer is still held, so it must copy whatever it wants to keep.
            Use(Adapter, buffer, read < Size ? read : Size, scope, Context);
            result = TV_REG_READ;
        } else if (Reported != nullptr) {
            *Reported = read;
        }
    }
    // Data pointers handed to Use end here; no caller may hold one after this function returns.
    StorPortFreeRegistryBuffer(Adapter, buffer);
    return result;
}

// A small value copied out: the bytes, how many were read and from which scope.
struct TvRegistryCopy {
    // Memory of the caller, not owned by this record; it must hold Size bytes.
    PUCHAR Bytes;
    ULONG Size;
    // Bytes really copied, which can be fewer than Size; callers that need a complete value
    // compare the two.
    ULONG Length;
    // Meaningful only after a successful read; until then it holds the global scope as a preset.
    ULONG Scope;
};

// The TvRegistryUse callback behind TvReadRegistryCopy. It moves the value out of the registry
// buffer before that buffer is released, and cuts it to the room the caller offered.
VOID TvUseCopy(TvDeviceExtension* Adapter, const UCHAR* Data, ULONG Length, ULONG Scope,
               PVOID Context) {
    UNREFERENCED_PARAMETER(Adapter);
    TvRegistryCopy* copy = (TvRegistryCopy*)Context;
    copy->Length = Length < copy->Size ? Length : copy->Size;
    copy->Scope = Scope;
    RtlCopyMemory(copy->Bytes, Data, copy->Length);
}

// Reads a value of at most Size bytes into Bytes (zeroed first). TV_REG_READ and *Copy filled,
// or the failure.
ULONG TvReadRegistryCopy(TvDeviceExtension* Adapter, PCSTR Reader, PCSTR Name, ULONG Type,
                         BOOLEAN AdapterFirst, PUCHAR Bytes, ULONG Size, TvRegistryCopy* Copy) {
    // A short value therefore ends in zeros and a failed read leaves Bytes all zero. It also means
    // that what the destination held before is lost even when nothing is found.
    TvZeroMemory(Bytes, Size);
    Copy->Bytes = Bytes;
    Copy->Size = Size;
    Copy->Length = 0;
    Copy->Scope = TV_REG_SCOPE_GLOBAL;
    return TvReadRegistryValue(Adapter, Reader, Name, Type, Size, AdapterFirst, TvUseCopy, Copy,
                               nullptr);
}

// A 32-bit value (REG_DWORD) read completely, or FALSE.
BOOLEAN TvReadRegistryDword(TvDeviceExtension* Adapter, PCSTR Reader, PCSTR Name,
                            BOOLEAN AdapterFirst, PULONG Value, TvRegistryCopy* Copy) {
    // Read as bytes and assembled as little-endian, so 10 02 00 00 gives 0x210. On failure *Value
    // is left alone, which is why callers that look at it preset it to 0.
    UCHAR bytes[TV_REG_DWORD_BYTES];
    if (TvReadRegistryCopy(Adapter, Reader, Name, MINIPORT_REG_DWORD, AdapterFirst, bytes,
                           sizeof(bytes), Copy) != TV_REG_READ ||
        Copy->Length < sizeof(bytes)) {
        return FALSE;
    }
    *Value = FcReadLe32(bytes);
    return TRUE;
}

// Text for the log lines only; any scope other than the adapter's is shown as the global key.
PCSTR TvScopeName(ULONG Scope) {
    return Scope == TV_REG_SCOPE_ADAPTER ? "Device0" : "Device";
}

// Collects the differences of all eight byte pairs, so one differing bit anywhere leaves diff
// non-zero. Working by bytes, it needs no alignment of names that lie inside registry data.
BOOLEAN TvSameName(const UCHAR* A, const UCHAR* B) {
    UCHAR diff = 0;
    for (ULONG i = 0; i < 8; i++) {
        diff |= (UCHAR)(A[i] ^ B[i]);
    }
    return diff == 0;
}

// An all-zero name marks an entry without a port or node; the loaders skip such entries instead of
// storing them.
BOOLEAN TvIsZeroName(const UCHAR* Name) {
    UCHAR any = 0;
    for (ULONG i = 0; i < 8; i++) {
        any |= Name[i];
    }
    return any == 0;
}

// "<dashed port name>\<Sub>" for the adapter's registry port name.
VOID TvSubValueName(TvDeviceExtension* Adapter, PCSTR Sub, PCHAR Text) {
    // Writes 23 characters and a terminator at index 23, which the backslash then replaces. The
    // append is bounded by TV_REG_VALUE_NAME_BYTES, so Text must be an array of that size. With
    // sub-name LunData a result looks like 00-11-22-33-44-55-66-77\LunData.
    TvFormatWwnDashed(Adapter->RegistryPortName, Text);
    Text[23] = '\\';
    Text[24] = 0;
    TvStrNCat(Text, TV_REG_VALUE_NAME_BYTES, Sub);
}

// The in-use device entry of the physical port with PortName, or TV_DB_NONE.
USHORT TvFindPhysicalPortDevice(TvDeviceExtension* Adapter, const UCHAR* PortName) {
    // Either table may be absent, and then no device can match. Callers treat that the same as an
    // unknown name.
    if (Adapter->VpTable == nullptr || Adapter->DeviceDatabase == nullptr) {
        return TV_DB_NONE;
    }
    // Entry 0 is the physical port; devices that belong to virtual ports are not searched.
    const TvVpTableEntry* vp = &Adapter->VpTable[0];
    // The port's own range is also capped by NumDb, so the index cannot leave the device database
    // whatever the range says.
    for (ULONG d = vp->Beg; d < vp->NextDeviceSlot && d < Adapter->NumDb; d++) {
        const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[d];
        // A matching name in a slot that is not in use does not count.
        if ((e->DeviceFlags & TV_DF_IN_USE) && TvSameName(e->PortName, PortName)) {
            return (USHORT)d;
        }
    }
    return TV_DB_NONE;
}

// ---- virtual-port databases ---------------------------------------------------------------------

struct TvVpLoad {
    // Name of the public loader, used as the prefix of log lines. The structure travels through
    // TvReadRegistryValue as Context, so one callback serves both databases.
    PCSTR Reader;
    BOOLEAN HexNamed;  // the hex-named value: half the slots, QoS and fabric settings
};

// Format must take a string, a number and eight bytes, in that order, since the arguments are
// fixed here.
VOID TvPrintName(TvDeviceExtension* Adapter, PCSTR Format, PCSTR Reader, ULONG Slot,
                 const UCHAR* n) {
    TvDebug(TV_DBG_STARTUP, Adapter, Format, Reader, Slot, n[0], n[1], n[2], n[3], n[4], n[5], n[6],
            n[7]);
}

// The slot-side settings of a hex-named record: virtual fabric, SAN priority, port QoS.
VOID TvApplyVpRecordSettings(TvDeviceExtension* Adapter, PCSTR Reader, USHORT Slot,
                             const TvRegVpRecord* r) {
    TvVpTableEntry* vp = &Adapter->VpTable[Slot];
    // Multi-byte fields of the record are decoded as little-endian from its bytes, not used as
    // stored.
    const USHORT flags = FcReadLe16((const UCHAR*)&r->Flags);
    const USHORT vfid = FcReadLe16((const UCHAR*)&r->VfId);
    TvDebug(TV_DBG_STARTUP, Adapter, "%s: Signature %d, Version %d, Size %d, Flags %x\n", Reader,
            r->Signature, r->Version, r->Size, flags);
    TvDebug(TV_DBG_STARTUP, Adapter, "%s: PortPriority %d, VFID %d, SanPriority %d\n", Reader,
            r->PortPriority, vfid, r->SanPriority);
    // A setting is taken over only if its flag is set in the record. Otherwise the slot keeps the
    // value and the valid bit it already had.
    if (flags & TV_REG_VPF_VFID) {
        vp->VsanFlags |= TV_VSAN_VFID_VALID;
        vp->VfId = vfid;
    }
    if (flags & TV_REG_VPF_SAN_PRIORITY) {
        vp->VsanFlags |= TV_VSAN_PRIORITY_VALID;
        vp->Priority = r->SanPriority;
    }
    // Unlike the two settings above, QoS is set up for each hex-named record; without the flag it
    // is requested with priority 0.
    const UCHAR qos = (flags & TV_REG_VPF_PORT_PRIORITY) ? r->PortPriority : 0;
    if (TvSetupVpPortQoS(Adapter, Slot, qos)) {
        // The index is checked before it reaches QosLevels, so a slot without a valid level logs 0
        // instead of reading outside the array.
        TvDebug(TV_DBG_STARTUP, Adapter, "%s: VP %02x using QosGrp %d QosValue %02xh\n", Reader,
                Slot, vp->QosIndex,
                vp->QosIndex < TV_QOS_LEVELS ? Adapter->QosLevels[vp->QosIndex] : 0);
    } else {
        TvDebug(TV_DBG_STARTUP, Adapter, "%s: Port QoS not set (%d)\n", Reader, Slot);
    }
}

VOID TvUseVpRecords(TvDeviceExtension* Adapter, const UCHAR* Data, ULONG Length, ULONG Scope,
                    PVOID Context) {
    UNREFERENCED_PARAMETER(Scope);
    const TvVpLoad* load = (const TvVpLoad*)Context;
    // Whole records only; a partial record at the end of the value is dropped by the division.
    const ULONG count = Length / sizeof(TvRegVpRecord);
    TvDebug(TV_DBG_STARTUP, Adapter,
            "%s: StorPortRegistryRead(TRUE) passed (Len %x returned, numVps %d)\n", load->Reader,
            Length, count);
    if (Adapter->VpTable == nullptr) {
        return;
    }
    // The hex-named database may fill only the lower half of the table. With MaxVp 64 it can use
    // slots 1 to 31, while the other database can use 1 to 63.
    const USHORT limit = load->HexNamed ? (USHORT)(Adapter->MaxVp / 2) : Adapter->MaxVp;
    for (ULONG i = 0; i < count; i++) {
        const TvRegVpRecord* r = (const TvRegVpRecord*)(Data + i * sizeof(TvRegVpRecord));
        USHORT slot = 0;
        // Starts at 1 because slot 0 is the physical port, which also lets 0 stand for "none
        // found" below. The first unused or deleted slot wins.
        for (USHORT v = 1; v < limit; v++) {
            const USHORT state = Adapter->VpTable[v].State;
            if (state == VP_STATE_UNUSED || state == VP_STATE_DELETED) {
                slot = v;
                break;
            }
        }
        if (slot == 0) {
            continue;  // no free slot: the record is skipped
        }
        TvVpTableEntry* vp = &Adapter->VpTable[slot];
        // Marks the slot as taken before the next record searches. With slots 1 and 2 free, the
        // first record gets 1 and the second gets 2; without this line both would land in 1.
        vp->State = VP_STATE_ENABLE_PENDING;
        Adapter->VpCount++;
        if (load->HexNamed) {
            TvApplyVpRecordSettings(Adapter, load->Reader, slot, r);
        }
        WCHAR name[48];
        // Copied to a local array first, so the conversion works on aligned wide characters
        // instead of on bytes inside the registry buffer.
        RtlCopyMemory(name, r->Name, sizeof(name));
        TvCopyWideToAnsi(name, (PUCHAR)vp->VirtualName, 48);
        // The stored name may fill all 48 characters without a terminator, and the log line below
        // prints the result as a string.
        vp->VirtualName[47] = 0;
        RtlCopyMemory(vp->Tag, r->Tag, sizeof(vp->Tag));
        RtlCopyMemory(vp->PortName, r->PortName, 8);
        RtlCopyMemory(vp->NodeName, r->NodeName, 8);
        TvDebug(TV_DBG_STARTUP, Adapter, "%s: dbd(%d)VirtualName      = %s \n", load->Reader, slot,
                vp->VirtualName);
        const UCHAR* t = vp->Tag;
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "%s: dbd(%d)Tag              = %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x\n",
            load->Reader, slot, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10],
            t[11], t[12], t[13], t[14], t[15]);
        TvPrintName(Adapter, "%s: dbd(%d)VirtualPortName  = %02x%02x%02x%02x%02x%02x%02x%02x\n",
                    load->Reader, slot, vp->PortName);
        TvPrintName(Adapter, "%s: dbd(%d)VirtualNodeName  = %02x%02x%02x%02x%02x%02x%02x%02x\n",
                    load->Reader, slot, vp->NodeName);
    }
}

// Both databases: a first read of 128 bytes, then one with the length Storport reported.
BOOLEAN TvLoadVpValue(TvDeviceExtension* Adapter, PCSTR Reader, PCSTR ValueName, BOOLEAN HexNamed) {
    TvDebug(TV_DBG_STARTUP, Adapter, "%s: Look up RegValueName %s\n", Reader, ValueName);
    TvVpLoad load = {Reader, HexNamed};
    // Filled by a failed read with the length Storport reports, and that length decides whether a
    // second read makes sense.
    ULONG reported = TV_REG_VP_FIRST_READ;
    ULONG result =
        TvReadRegistryValue(Adapter, Reader, ValueName, MINIPORT_REG_BINARY, TV_REG_VP_FIRST_READ,
                            FALSE, TvUseVpRecords, &load, &reported);
    if (result == TV_REG_READ_FAILED) {
        // A failure with a reported length under 128 was not caused by the buffer size, so a
        // bigger buffer would not help. A report of 400, by contrast, leads to a second read with
        // 400 bytes.
        if (reported < TV_REG_VP_FIRST_READ) {
            return FALSE;
        }
        // This read follows only a failed one, so the records are stored at most once per call.
        result = TvReadRegistryValue(Adapter, Reader, ValueName, MINIPORT_REG_BINARY, reported,
                                     FALSE, TvUseVpRecords, &load, nullptr);
    }
    // TRUE says that a buffer was obtained, not that records were stored: it is also the result
    // when the second read fails.
    return result != TV_REG_NO_BUFFER;
}

// ---- target link speeds -------------------------------------------------------------------------

VOID TvUseLinkSpeeds(TvDeviceExtension* Adapter, const UCHAR* Data, ULONG Length, ULONG Scope,
                     PVOID Context) {
    UNREFERENCED_PARAMETER(Scope);
    // Context is the adapter's uncached link speed table, whose count the loader has already set
    // to 0. Returning early here therefore leaves an empty table.
    PUCHAR table = (PUCHAR)Context;
    const TvRegLinkSpeedDb* db = (const TvRegLinkSpeedDb*)Data;
    // The count is the value's own claim; it is checked below against the table's limit and
    // against the bytes that were read.
    const ULONG count = Length >= 4 ? FcReadLe16((const UCHAR*)&db->Count) : 0;
    TvDebug(TV_DBG_ERROR, Adapter, "TvLoadTargetLinkSpeedFromRegistry: entryCount=%d\n", count);
    if (count >= 0xFFFF) {
        return;
    }
    // Only entries the value holds (through their speed) are taken.
    const ULONG end =
        FIELD_OFFSET(TvRegLinkSpeedDb, Entries) + FIELD_OFFSET(TvRegLinkSpeedEntry, Speed) + 4;
    // Here end is the offset just past the first entry's speed. A length one byte below end gives
    // 0 entries, exactly end gives 1, and end plus one entry size gives 2, so trailing padding of
    // the last entry may be missing.
    const ULONG present = Length >= end ? (Length - end) / sizeof(TvRegLinkSpeedEntry) + 1 : 0;
    // The smallest of three numbers is used: the count claimed, the records allowed and the
    // entries present. A value that claims 5 entries but holds 3 stores no more than 3.
    ULONG stored = count < TV_REG_RECORDS ? count : TV_REG_RECORDS;
    stored = stored < present ? stored : present;
    for (ULONG i = 0; i < stored; i++) {
        // Each table entry holds the port name in its first 8 bytes and the speed as a
        // little-endian 32-bit number at offset 8.
        PUCHAR entry = table + TV_LINK_SPEED_TABLE_HEADER + i * TV_LINK_SPEED_TABLE_ENTRY;
        RtlCopyMemory(entry, db->Entries[i].PortName, 8);
        FcWriteLe32(entry, 8, FcReadLe32((const UCHAR*)&db->Entries[i].Speed));
    }
    // Written after the entries and with the number really stored, so the count does not cover an
    // entry that was not filled.
    FcWriteLe16(table, 0, (USHORT)stored);
}

// ---- device database and LUN masks --------------------------------------------------------------

VOID TvUseDeviceDatabase(TvDeviceExtension* Adapter, const UCHAR* Data, ULONG Length, ULONG Scope,
                         PVOID Context) {
    // Tells the loader that a full-length value arrived. It stays FALSE for a short value,
    // although TvReadRegistryValue still reports success for that read.
    BOOLEAN* read = (BOOLEAN*)Context;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvLoadDeviceDatabaseFromRegistry: Read 'Data' from '%s', Len %x\n", TvScopeName(Scope),
            Length);
    // The loop walks all TV_REG_RECORDS entries without looking at Length again, so a short value
    // is refused as a whole.
    if (Length < TV_REG_DATABASE_BYTES) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvLoadDeviceDatabaseFromRegistry: Length %08lx does not match buffer size\n",
                Length);
        return;
    }
    *read = TRUE;
    const TvRegDeviceDb* db = (const TvRegDeviceDb*)Data;
    for (ULONG i = 0; i < TV_REG_RECORDS; i++) {
        const TvRegDeviceEntry* r = &db->Entries[i];
        // Both names are needed; an entry that lacks either one is skipped and uses up no device
        // slot.
        if (TvIsZeroName(r->NodeName) || TvIsZeroName(r->PortName)) {
            continue;
        }
        if (TvFindPhysicalPortDevice(Adapter, r->PortName) != TV_DB_NONE) {
            continue;  // already there (a Restart reads the database again)
        }
        const USHORT index = TvGetAvailDeviceData(Adapter, nullptr);
        if (index == TV_DB_NONE) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvLoadDeviceDatabaseFromRegistry: Out of device slots in database\n");
            // Ends the loop, since the remaining entries need a slot just as this one did. Devices
            // added before this point stay.
            break;
        }
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[index];
        // Added to the flags the slot already has, not assigned over them.
        d->DeviceFlags |= TV_DF_PERSISTENT;
        d->BaseLun = 0;
        d->QueueSelector = 0;
        RtlCopyMemory(d->NodeName, r->NodeName, 8);
        RtlCopyMemory(d->PortName, r->PortName, 8);
        RtlCopyMemory(d->PortId, r->PortId, 3);
        // Replaces the 0 set above with the driver-wide base LUN. It has to happen before the LUN
        // masks are loaded, because TvLoadLunDataHelper builds each mask from this value.
        TvGetBaseLunNumber(Adapter, d, d->PortName);
        const UCHAR* nn = d->NodeName;
        const UCHAR* pn = d->PortName;
        TvDebug(TV_DBG_FLOW, Adapter, "TvLoadDeviceDatabaseFromRegistry: Adding device\n");
        TvDebug(TV_DBG_FLOW, Adapter, "  NN %02x%02x%02x%02x%02x%02x%02x%02x\n", nn[0], nn[1],
                nn[2], nn[3], nn[4], nn[5], nn[6], nn[7]);
        TvDebug(TV_DBG_FLOW, Adapter, "  PN %02x%02x%02x%02x%02x%02x%02x%02x\n", pn[0], pn[1],
                pn[2], pn[3], pn[4], pn[5], pn[6], pn[7]);
    }
}

// Passes on the length really read, not LunLength, so the helper can limit its walk to entries
// that are present.
VOID TvUseLunData(TvDeviceExtension* Adapter, const UCHAR* Data, ULONG Length, ULONG Scope,
                  PVOID Context) {
    UNREFERENCED_PARAMETER(Context);
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvLoadLunBitmaskFromRegistry: Read 'LunData' from '%s', Len %x\n", TvScopeName(Scope),
            Length);
    TvLoadLunDataHelper(Adapter, Data, Length);
}

// ---- replacement port name ----------------------------------------------------------------------

VOID TvPrintDashed(TvDeviceExtension* Adapter, PCSTR Format, const UCHAR* n) {
    // Format must take exactly eight bytes, one for each byte of the name.
    TvDebug(TV_DBG_ERROR, Adapter, Format, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
}

}  // namespace

// ---- value names --------------------------------------------------------------------------------

VOID TvFormatWwnHex(const UCHAR* Name, PCHAR Text) {
    // High nibble first, 16 digits and a terminator, so Text needs 17 bytes. A name starting with
    // 50 0A becomes text starting with "500a".
    for (ULONG i = 0; i < 8; i++) {
        Text[2 * i] = TvHexDigits[Name[i] >> 4];
        Text[2 * i + 1] = TvHexDigits[Name[i] & 0xF];
    }
    Text[16] = 0;
}

// Each byte takes three characters, two digits and a dash. For the last byte, i = 7, the dash
// becomes the terminator at index 23, so Text needs 24 bytes.
VOID TvFormatWwnDashed(const UCHAR* Name, PCHAR Text) {
    for (ULONG i = 0; i < 8; i++) {
        Text[3 * i] = TvHexDigits[Name[i] >> 4];
        Text[3 * i + 1] = TvHexDigits[Name[i] & 0xF];
        Text[3 * i + 2] = i < 7 ? '-' : 0;
    }
}

// Five prefix characters, 16 digits and a terminator, so Text needs 22 bytes.
VOID TvFormatWwnTvppName(const UCHAR* Name, PCHAR Text) {
    Text[0] = 'T';
    Text[1] = 'V';
    Text[2] = 'P';
    Text[3] = 'P';
    Text[4] = '-';
    TvFormatWwnHex(Name, Text + 5);
}

// ---- the loaders --------------------------------------------------------------------------------

BOOLEAN TvLoadHostNameOSNameFromRegistry(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoadHostNameOSNameFromRegistry: [BEG]\n");
    static const PCSTR names[2] = {"OSName", "HostName"};
    // Runs parallel to names: the two arrays must keep the same order, or the texts would be
    // swapped.
    PCHAR texts[2] = {Adapter->OsName, Adapter->HostName};
    // Turns FALSE only if a registry buffer could not be obtained. A missing value still gives
    // TRUE and leaves its text empty.
    BOOLEAN obtained = TRUE;
    for (ULONG i = 0; i < 2; i++) {
        TvRegistryCopy copy;
        const ULONG result =
            TvReadRegistryCopy(Adapter, "TvLoadHostNameOSNameFromRegistry", names[i],
                               MINIPORT_REG_SZ, FALSE, (PUCHAR)texts[i], TV_NAME_TEXT_BYTES, &copy);
        if (result == TV_REG_NO_BUFFER) {
            obtained = FALSE;
        } else if (result == TV_REG_READ_FAILED) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvLoadHostNameOSNameFromRegistry: Read %s failed len=%d\n", names[i],
                    TV_NAME_TEXT_BYTES);
        }
        // A value that fills the whole field may lack a terminator, and the log line below prints
        // both texts as strings.
        texts[i][TV_NAME_TEXT_BYTES - 1] = 0;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvLoadHostNameOSNameFromRegistry: OSName=%s HostName=%s\n",
            Adapter->OsName, Adapter->HostName);
    return obtained;
}

VOID TvLoadSpiAddrParamFromRegistry(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoadSpiAddrParamFromRegistry: [BEG]\n");
    TvRegistryCopy copy;
    ULONG value = 0;
    if (!TvReadRegistryDword(Adapter, "TvLoadSpiAddrParamFromRegistry", "SPIAddr", FALSE, &value,
                             &copy)) {
        // The address is left as it was; clearing the flag records that it did not come from the
        // registry.
        Adapter->ExtraFlags &= ~TV_XF_SPI_FROM_REGISTRY;
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvLoadSpiAddrParamFromRegistry: Read failed, use default=%x\n",
                Adapter->SPIFlashDataAddr);
        return;
    }
    // All ones is a stored way to ask for the default, so it is treated like a missing value and
    // not used as an address.
    if (value == 0xFFFFFFFF) {
        Adapter->ExtraFlags &= ~TV_XF_SPI_FROM_REGISTRY;
        TvDebug(TV_DBG_FLOW, Adapter, "TvLoadSpiAddrParamFromRegistry: use default=%x\n",
                Adapter->SPIFlashDataAddr);
        return;
    }
    // The address and its flag change together, so the flag is set only while the address is the
    // one read here.
    Adapter->SPIFlashDataAddr = value;
    Adapter->ExtraFlags |= TV_XF_SPI_FROM_REGISTRY;
    TvDebug(TV_DBG_ERROR, Adapter, "TvLoadSpiAddrParamFromRegistry: SPIAddr=%x\n", value);
}

VOID TvLoadNpParamFromRegistry(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoadNpParamFromRegistry: [BEG]\n");
    // This value is stored as binary and not as a DWORD, so it goes through TvReadRegistryCopy and
    // has its length checked here.
    UCHAR bytes[TV_REG_DWORD_BYTES];
    TvRegistryCopy copy;
    // 0 counts as missing: the count divides queue placement and sizes the trace ring.
    if (TvReadRegistryCopy(Adapter, "TvLoadNpParamFromRegistry", "np", MINIPORT_REG_BINARY, FALSE,
                           bytes, sizeof(bytes), &copy) != TV_REG_READ ||
        copy.Length < sizeof(bytes) || FcReadLe32(bytes) == 0) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvLoadNpParamFromRegistry: Read failed\n");
        return;
    }
    // Reached only with a complete, non-zero value; in the other cases the count set earlier stays
    // in force.
    Adapter->ProcessorCount = FcReadLe32(bytes);
    TvDebug(TV_DBG_ERROR, Adapter, "TvLoadNpParamFromRegistry: np=%d\n", Adapter->ProcessorCount);
}

BOOLEAN TvLoadVPDatabaseFromRegistry(TvDeviceExtension* Adapter) {
    // 16 digits and the terminator.
    CHAR name[17];
    TvFormatWwnHex(Adapter->RegistryPortName, name);
    return TvLoadVpValue(Adapter, "TvLoadVPDatabaseFromRegistry", name, TRUE);
}

BOOLEAN TvLoadTvVPDatabaseFromRegistry(TvDeviceExtension* Adapter) {
    // The prefix of 5, 16 digits and the terminator.
    CHAR name[22];
    TvFormatWwnTvppName(Adapter->RegistryPortName, name);
    return TvLoadVpValue(Adapter, "TvLoadTvVPDatabaseFromRegistry", name, FALSE);
}

VOID TvLoadTargetLinkSpeedFromRegistry(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoadTargetLinkSpeedFromRegistry: [BEG]\n");
    const PUCHAR table = Adapter->UncachedRegion[TV_UR_LINK_SPEED];
    if (table == nullptr) {
        return;
    }
    // Emptied before the read, so entries of an earlier load do not stay valid when the value is
    // missing or malformed. The result of the read can then be ignored.
    FcWriteLe16(table, 0, 0);
    CHAR name[TV_REG_VALUE_NAME_BYTES];
    TvSubValueName(Adapter, "TargetLinkSpeedDB", name);
    TvReadRegistryValue(Adapter, "TvLoadTargetLinkSpeedFromRegistry", name, MINIPORT_REG_BINARY,
                        TV_REG_DATABASE_BYTES, FALSE, TvUseLinkSpeeds, table, nullptr);
}

BOOLEAN TvLoadDeviceDatabaseFromRegistry(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoadDeviceDatabaseFromRegistry: [BEG]\n");
    // With a 512-byte image the first test compares 0x204 with 0x200 and fails, and && then skips
    // the read beyond the image.
    if (TV_NVR_DEVICE_DB_CONTROL + 4 <= TV_NVRAM_BYTES &&
        (FcReadLe32(Adapter->Nvram, TV_NVR_DEVICE_DB_CONTROL) & TV_NVR_DEVICE_DB_DISABLED)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvLoadDeviceDatabaseFromRegistry: Disabled through NVRAM\n");
        return FALSE;
    }
    // Checked before any registry read, because TvUseDeviceDatabase writes straight into this
    // table.
    if (Adapter->DeviceDatabase == nullptr) {
        return FALSE;
    }
    CHAR name[TV_REG_VALUE_NAME_BYTES];
    TvSubValueName(Adapter, "Length", name);
    TvRegistryCopy copy;
    ULONG length = 0;
    // The Length value is a gate: Data is read only if this one exists, is complete and names
    // exactly the expected size.
    if (!TvReadRegistryDword(Adapter, "TvLoadDeviceDatabaseFromRegistry", name, TRUE, &length,
                             &copy)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvLoadDeviceDatabaseFromRegistry: Read 'Length' failed\n");
        return FALSE;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvLoadDeviceDatabaseFromRegistry: Read 'Length' from '%s', Length %x Len %x\n",
            TvScopeName(copy.Scope), length, copy.Length);
    if (length != TV_REG_DATABASE_BYTES) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvLoadDeviceDatabaseFromRegistry: Length %08lx does not match buffer size\n",
                length);
        return FALSE;
    }
    TvSubValueName(Adapter, "Data", name);
    // Set by the callback. It is needed besides the result code because a read can succeed and
    // still deliver too few bytes.
    BOOLEAN read = FALSE;
    if (TvReadRegistryValue(Adapter, "TvLoadDeviceDatabaseFromRegistry", name, MINIPORT_REG_BINARY,
                            TV_REG_DATABASE_BYTES, TRUE, TvUseDeviceDatabase, &read,
                            nullptr) == TV_REG_READ_FAILED) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadDeviceDatabaseFromRegistry: Read 'Data' failed\n");
    }
    if (!read) {
        return FALSE;
    }
    // Has to follow the device load, since masks are attached only to devices already in the
    // database. Its outcome does not change the return value, which speaks for the devices alone.
    if (!(Adapter->ExtendedFlags & TV_EF_BIND_PID)) {
        TvLoadLunBitmaskFromRegistry(Adapter);
    }
    return TRUE;
}

VOID TvLoadLunBitmaskFromRegistry(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoadLunBitmaskFromRegistry: [BEG]\n");
    CHAR name[TV_REG_VALUE_NAME_BYTES];
    TvSubValueName(Adapter, "LunLength", name);
    TvRegistryCopy copy;
    ULONG lunLength = 0;
    // Beyond 256 entries (or so large that the room would wrap) the value is malformed.
    if (!TvReadRegistryDword(Adapter, "TvLoadLunBitmaskFromRegistry", name, TRUE, &lunLength,
                             &copy) ||
        lunLength == 0xFFFFFFFF || lunLength > TV_REG_LUN_MAX_ENTRIES * sizeof(TvRegLunEntry)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadLunBitmaskFromRegistry: Read 'LunLength' failed\n");
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvLoadLunBitmaskFromRegistry: Read 'LunLength' from '%s', LunLength %x Len %x\n",
            TvScopeName(copy.Scope), lunLength, copy.Length);
    TvSubValueName(Adapter, "LunData", name);
    // The limit checked above keeps this sum from wrapping. At the excluded 0xFFFFFFFF, adding 8
    // would give a buffer of 7 bytes.
    if (TvReadRegistryValue(Adapter, "TvLoadLunBitmaskFromRegistry", name, MINIPORT_REG_BINARY,
                            lunLength + TV_REG_LUN_DATA_ROOM, TRUE, TvUseLunData, nullptr,
                            nullptr) == TV_REG_READ_FAILED) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadLunBitmaskFromRegistry: Read 'LunData' failed\n");
    }
}

VOID TvLoadLunDataHelper(TvDeviceExtension* Adapter, const UCHAR* Data, ULONG Length) {
    // The count comes from inside the value; only whole entries that were read are walked.
    const ULONG count = Length >= 4 ? FcReadLe16(Data, FIELD_OFFSET(TvRegLunEntry, Count)) : 0;
    // Rounds down, so an entry that was cut off at the end is not walked.
    const ULONG present = Length / sizeof(TvRegLunEntry);
    const ULONG walk = count < present ? count : present;
    for (ULONG i = 0; i < walk; i++) {
        const TvRegLunEntry* e = (const TvRegLunEntry*)(Data + i * sizeof(TvRegLunEntry));
        if (TvIsZeroName(e->PortName)) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadLunDataHelper: Index %04x has null node name\n",
                    i);
            continue;
        }
        // The mask goes to a device that is already known; an entry for an unknown port is logged
        // and skipped, and no device is created for it.
        const USHORT index = TvFindPhysicalPortDevice(Adapter, e->PortName);
        if (index == TV_DB_NONE) {
            TvDebug(TV_DBG_FLOW, Adapter,
                    "TvLoadLunDataHelper: Index %04x no matching name found\n", i);
            continue;
        }
        const UCHAR* pn = e->PortName;
        TvDebug(TV_DBG_FLOW, Adapter, "TvLoadLunDataHelper: PN %02x%02x%02x%02x%02x%02x%02x%02x\n",
                pn[0], pn[1], pn[2], pn[3], pn[4], pn[5], pn[6], pn[7]);
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[index];
        // Starts at the device's own base LUN, so bit 0 of its mask stands for that LUN and not
        // necessarily for LUN 0.
        TvBuildInternalLunBitmaskFromData(Adapter, d, e->Lun, d->BaseLun, TV_REG_RECORDS);
    }
}

// Turns one byte per LUN into one bit per LUN, relative to BaseLun. If LunData[10] is marked
// hidden, base 0 gives i = 10 and sets bit 0x04 of LunMask[1], while base 4 gives i = 6 and sets
// bit 0x40 of LunMask[0].
VOID TvBuildInternalLunBitmaskFromData(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device,
                                       const UCHAR* LunData, USHORT BaseLun, USHORT Count) {
    // LunMask keeps the request path's meaning: a set bit masks the LUN. LUNs the entry does
    // not cover stay visible.
    TvZeroMemory(Device->LunMask, sizeof(Device->LunMask));
    for (ULONG i = 0; i < Count && i < TV_REG_RECORDS; i++) {
        // Added in 32 bits, so a high base LUN cannot wrap around to the start of the data.
        const ULONG lun = (ULONG)BaseLun + i;
        // The range test must come first; it keeps the index inside the entry's LUN bytes.
        if (lun < TV_REG_LUN_BYTES_PER_ENTRY && (LunData[lun] & TV_REG_LUN_HIDDEN)) {
            Device->LunMask[i / 8] |= (UCHAR)(1 << (i % 8));
        }
    }
    // Set even if no LUN is hidden: the flag says that the mask has been filled in, not that it
    // hides something.
    Device->DeviceFlags |= TV_DF_LUN_MASKING;
    Adapter->AdapterFlags |= TV_AF_LUN_MASKING;
}

VOID TvRetrieveRegistryVirtualPN(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvRetrieveRegistryVirtualPN: [BEG]\n");
    CHAR name[TV_REG_VALUE_NAME_BYTES];
    TvSubValueName(Adapter, "Norvik", name);
    TvRegReplacementName record;
    TvRegistryCopy copy;
    // The record is zeroed before the read, so in a short value the part that is missing reads as
    // 0.
    if (TvReadRegistryCopy(Adapter, "TvRetrieveRegistryVirtualPN", name, MINIPORT_REG_BINARY, FALSE,
                           (PUCHAR)&record, sizeof(record), &copy) != TV_REG_READ) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvRetrieveRegistryVirtualPN: Read 'Norvik' failed\n");
        return;
    }
    const ULONG version = FcReadLe32((const UCHAR*)&record.Version);
    const ULONG size = FcReadLe32((const UCHAR*)&record.Size);
    // The record must carry a non-zero version, state its own size correctly and have been read in
    // full. Only then is a name taken from it.
    if (version == 0 || size != sizeof(record) || copy.Length < sizeof(record)) {
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvRetrieveRegistryVirtualPN: Registry Version (%d) or Size (%d) is wrong\n",
                version, size);
        return;
    }
    // The one field kept from the record; the boot target name is only logged. On each earlier
    // return the adapter's replacement name stays unchanged.
    RtlCopyMemory(Adapter->ReplacementPortName, record.VirtualPortName, 8);
    TvDebug(TV_DBG_ERROR, Adapter, "       NorvikWWPN.Version = %08x\n", version);
    TvDebug(TV_DBG_ERROR, Adapter, "          NorvikWWPN.Size = %08x\n", size);
    TvPrintDashed(Adapter, "     NorvikWWPN.VirtWWPNN = %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
                  record.VirtualPortName);
    TvPrintDashed(Adapter, "NorvikWWPN.BootTargetWWPN = %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
                  record.BootTargetPortName);
}

// Gives a device the driver-wide base LUN, cut to 16 bits. PortName serves only the log line,
// which is written when the base is not 0.
VOID TvGetBaseLunNumber(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device,
                        const UCHAR* PortName) {
    Device->BaseLun = (USHORT)TvDriver.BaseLunNumber;
    if (Device->BaseLun != 0) {
        const UCHAR* n = PortName;
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvGetBaseLunNumber: Base lun number %d assigned to PN %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
            Device->BaseLun, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
    }
}
