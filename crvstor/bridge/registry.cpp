// Registry readers. Each builds its key path in a pool buffer (second pool tag, released
// before it returns), enumerates subkeys whose names are hexadecimal world-wide names, and
// reads the values of the matching keys through one query routine per reader. Input is
// bounded where it is read: strings keep a byte for their NUL, every value's length is
// checked against its type, names that do not fit the enumeration buffer are skipped, and
// addresses that would index past the driver's tables are dropped. PASSIVE only.
#include "crvstor/bridge/registry.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/auth/config.h"

namespace {

// In UTF-16 this is 256 units: CrvRegPathInit sets MaximumLength to 510, so a path holds at most
// 255 characters and the last unit stays free for the NUL.
#define CRV_REG_PATH_BYTES 512
// The buffer also holds the fixed head of KEY_BASIC_INFORMATION. Name starts at offset 16, which
// leaves 240 bytes, or 120 characters, for a subkey name.
#define CRV_REG_ENUM_BYTES 256
#define CRV_WWN_DIGITS 16

// Ends in a backslash, so a service name is appended directly, without CrvRegAppendSubkey.
const WCHAR kServicesRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Signature shared by RtlQueryRegistryValues and its Ex variant, so CrvRegQueryRoutine can return
// either one and the caller need not know which.
typedef NTSTATUS CRV_QUERY_VALUES(ULONG RelativeTo, PCWSTR Path,
                                  PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                  PVOID Environment);

// ---- paths ----

struct CrvRegPath {
    UNICODE_STRING string;  // always NUL-terminated behind Length
};

// After TRUE the caller owns a pool buffer and must pass Path to CrvRegPathFree on each way out.
// After FALSE nothing was allocated and Path is not initialised, so it must not be freed.
BOOLEAN CrvRegPathInit(CrvRegPath* Path) {
    PWCHAR buffer =
        (PWCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, CRV_REG_PATH_BYTES, CRV_POOL_TAG_REGISTRY);
    if (buffer == nullptr) {
        return FALSE;
    }
    buffer[0] = 0;
    Path->string.Buffer = buffer;
    Path->string.Length = 0;
    Path->string.MaximumLength = CRV_REG_PATH_BYTES - sizeof(WCHAR);  // room for the NUL
    return TRUE;
}

// Valid only after a successful CrvRegPathInit. Pointers taken from string.Buffer, such as a
// KeyPath argument, end here too.
void CrvRegPathFree(CrvRegPath* Path) {
    ExFreePoolWithTag(Path->string.Buffer, CRV_POOL_TAG_REGISTRY);
    Path->string.Buffer = nullptr;
}

// Appends Count characters; FALSE (path unchanged) when they do not fit.
BOOLEAN CrvRegAppendChars(CrvRegPath* Path, PCWSTR Chars, ULONG Count) {
    // Length counts bytes while Count and the buffer index count characters, hence the division
    // here and the multiplication below.
    ULONG length = Path->string.Length / sizeof(WCHAR);
    // With 254 characters present (508 bytes) one more gives 510 and fits; two more give 512 and
    // are refused before anything is written.
    if ((length + Count) * sizeof(WCHAR) > Path->string.MaximumLength) {
        return FALSE;
    }
    for (ULONG i = 0; i < Count; i++) {
        Path->string.Buffer[length + i] = Chars[i];
    }
    Path->string.Length = (USHORT)((length + Count) * sizeof(WCHAR));
    // The index is at most 255, the last unit of the buffer. The NUL matters because the query
    // routines take Buffer as a plain string, while CrvRegOpen relies on Length.
    Path->string.Buffer[length + Count] = 0;
    return TRUE;
}

BOOLEAN CrvRegAppendWide(CrvRegPath* Path, PCWSTR Text) {
    ULONG count = 0;
    while (Text[count] != 0) {
        count++;
    }
    return CrvRegAppendChars(Path, Text, count);
}

// Copies up to the first of MaxChars, 64 characters or a NUL, so Text needs no NUL if MaxChars
// bounds it. A longer text is cut there rather than refused.
BOOLEAN CrvRegAppendAnsi(CrvRegPath* Path, PCSTR Text, ULONG MaxChars) {
    WCHAR wide[64];
    ULONG count = 0;
    while (count < MaxChars && count < RTL_NUMBER_OF(wide) && Text[count] != '\0') {
        // The step through UCHAR prevents sign extension: a byte 0xE9 becomes 0x00E9 and not
        // 0xFFE9.
        wide[count] = (WCHAR)(UCHAR)Text[count];
        count++;
    }
    return CrvRegAppendChars(Path, wide, count);
}

// The adapter's WWPN as 16 lower-case digits (the halves in order, most significant first).
BOOLEAN CrvRegAppendWwpn(CrvRegPath* Path, const ULONG* Wwpn) {
    WCHAR digits[CRV_WWN_DIGITS];
    for (ULONG i = 0; i < CRV_WWN_DIGITS; i++) {
        ULONG half = Wwpn[i / 8];
        // The shift runs from 28 down to 0 within each half, so the halves 0x20010203 and
        // 0x04A5B6C7 give "2001020304a5b6c7".
        ULONG nibble = (half >> (28 - 4 * (i % 8))) & 0xF;
        digits[i] = (WCHAR)(nibble < 10 ? u'0' + nibble : u'a' + nibble - 10);
    }
    return CrvRegAppendChars(Path, digits, CRV_WWN_DIGITS);
}

// Taken before a subkey is appended and handed back to CrvRegRestore afterwards; this pairing lets
// one path buffer serve a whole nested walk.
USHORT CrvRegMark(CrvRegPath* Path) {
    return Path->string.Length;
}

// Shortens the path to an earlier mark. Mark must come from the same path and must not exceed its
// present length, as nothing is checked here. Restoring an unchanged path has no effect.
void CrvRegRestore(CrvRegPath* Path, USHORT Mark) {
    Path->string.Length = Mark;
    Path->string.Buffer[Mark / sizeof(WCHAR)] = 0;
}

// Appends "\" and a subkey name.
BOOLEAN CrvRegAppendSubkey(CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    USHORT mark = CrvRegMark(Path);
    // The backslash may fit while the name does not, so the restore removes a lone trailing
    // backslash and the path is as it was on entry.
    if (!CrvRegAppendWide(Path, u"\\") || !CrvRegAppendChars(Path, Name, Chars)) {
        CrvRegRestore(Path, mark);
        return FALSE;
    }
    return TRUE;
}

// ---- names ----

WCHAR CrvRegFold(WCHAR c) {
    // Folds ASCII letters and leaves other characters alone, which is enough because the names
    // compared against are ASCII literals.
    return (c >= u'A' && c <= u'Z') ? (WCHAR)(c - u'A' + u'a') : c;
}

// The Count characters equal Ascii (ignoring case) and Ascii has exactly Count characters.
BOOLEAN CrvRegCharsAre(PCWSTR Chars, ULONG Count, PCSTR Ascii) {
    ULONG i = 0;
    for (; i < Count; i++) {
        // The NUL test comes first so that Ascii is not read past its end when Chars is longer.
        if (Ascii[i] == '\0' || CrvRegFold(Chars[i]) != CrvRegFold((WCHAR)(UCHAR)Ascii[i])) {
            return FALSE;
        }
    }
    // Rejects a mere prefix: for the three characters "WWP" against "WWPN" the loop ends at index
    // 3, where 'N' is not the NUL.
    return Ascii[i] == '\0';
}

// Chars comes from a counted subkey name without a NUL, so Count is tested before each character
// is read. An exact length has to be checked by the caller.
BOOLEAN CrvRegCharsStartWith(PCWSTR Chars, ULONG Count, PCSTR Prefix) {
    for (ULONG i = 0; Prefix[i] != '\0'; i++) {
        if (i >= Count || CrvRegFold(Chars[i]) != CrvRegFold((WCHAR)(UCHAR)Prefix[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

// Name must be a non-null, NUL-terminated string, as the value callbacks receive it; its length is
// measured first and then the whole name has to match.
BOOLEAN CrvRegValueNameIs(PCWSTR Name, PCSTR Ascii) {
    ULONG count = 0;
    while (Name[count] != 0) {
        count++;
    }
    return CrvRegCharsAre(Name, count, Ascii);
}

// Accepts both letter cases; -1 marks a character that is no hexadecimal digit, which is why the
// result is signed.
LONG CrvRegHexDigit(WCHAR c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    c = CrvRegFold(c);
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    return -1;
}

// An empty range counts as hexadecimal, so callers test the number of characters separately.
BOOLEAN CrvRegIsHex(PCWSTR Chars, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        if (CrvRegHexDigit(Chars[i]) < 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Digits (an even count) to bytes, most significant byte first.
BOOLEAN CrvRegParseHexBytes(PCWSTR Chars, ULONG Digits, PUCHAR Bytes) {
    // Checks the whole text before the first write, so Bytes is untouched on failure and the loop
    // below cannot meet a -1 digit.
    if (!CrvRegIsHex(Chars, Digits)) {
        return FALSE;
    }
    for (ULONG i = 0; i < Digits / 2; i++) {
        // Two characters make one byte: "1f" gives (1 << 4) | 15, or 0x1F.
        Bytes[i] = (UCHAR)((CrvRegHexDigit(Chars[2 * i]) << 4) | CrvRegHexDigit(Chars[2 * i + 1]));
    }
    return TRUE;
}

// Up to 8 digits to a number.
BOOLEAN CrvRegParseHexNumber(PCWSTR Chars, ULONG Digits, PULONG Value) {
    // More than 8 digits would push the leading ones out of the 32-bit result. Value is left alone
    // on failure.
    if (Digits > 8 || !CrvRegIsHex(Chars, Digits)) {
        return FALSE;
    }
    ULONG value = 0;
    for (ULONG i = 0; i < Digits; i++) {
        // Each digit moves the earlier ones up by four bits: "001f" runs through 0, 0, 1 and ends
        // at 0x1F.
        value = (value << 4) | (ULONG)CrvRegHexDigit(Chars[i]);
    }
    *Value = value;
    return TRUE;
}

// A TRUE result guarantees 16 readable hexadecimal digits, so a following CrvRegParseHexBytes call
// on the same name cannot fail.
BOOLEAN CrvRegIsWwn(PCWSTR Chars, ULONG Count) {
    return Count == CRV_WWN_DIGITS && CrvRegIsHex(Chars, Count);
}

void CrvRegWwpnBytes(const ULONG* Wwpn, PUCHAR Bytes) {
    for (ULONG i = 0; i < 8; i++) {
        // Shifting fixes the byte order whatever the CPU uses: 0x20010203 gives 20 01 02 03. That
        // is the order CrvRegParseHexBytes produces, so the two results can be compared byte by
        // byte.
        Bytes[i] = (UCHAR)(Wwpn[i / 4] >> (24 - 8 * (i % 4)));
    }
}

// ---- values ----

BOOLEAN CrvRegDword(ULONG Type, PVOID Data, ULONG Length, PULONG Value) {
    // The length must be exactly four bytes; on any mismatch Value is not written, so callers may
    // use it only after TRUE.
    if (Type != REG_DWORD || Data == nullptr || Length != sizeof(ULONG)) {
        return FALSE;
    }
    // A byte copy makes no demand on the alignment of Data.
    RtlCopyMemory(Value, Data, sizeof(ULONG));
    return TRUE;
}

// Requires room for at least one character but does not promise a NUL, so readers of the text must
// stay within Length as CrvRegNarrow does.
BOOLEAN CrvRegIsString(ULONG Type, PVOID Data, ULONG Length) {
    return Type == REG_SZ && Data != nullptr && Length >= sizeof(WCHAR);
}

// Narrows a REG_SZ into Destination: at most Size - 1 characters, never past the value's
// length, always NUL-terminated.
void CrvRegNarrow(PVOID Data, ULONG Length, PCHAR Destination, ULONG Size) {
    const WCHAR* text = (const WCHAR*)Data;
    ULONG chars = Length / sizeof(WCHAR);
    ULONG i = 0;
    // Size must be at least 1. With Size 4, "ABCDE" becomes "ABC" and a NUL, since i + 1 < Size
    // stops the copy at index 3.
    for (; i < chars && i + 1 < Size && text[i] != 0; i++) {
        // Keeps the low byte of each character, so text outside the 8-bit range does not survive
        // the conversion.
        Destination[i] = (CHAR)text[i];
    }
    Destination[i] = '\0';
}

// A REG_SZ of exactly 16 hexadecimal digits and a NUL.
BOOLEAN CrvRegWwnString(ULONG Type, PVOID Data, ULONG Length, PUCHAR Bytes) {
    // Asks for 17 characters, 34 bytes, so that reading index 16 below stays inside the value. A
    // string stored without its NUL is refused.
    if (!CrvRegIsString(Type, Data, Length) || Length < (CRV_WWN_DIGITS + 1) * sizeof(WCHAR)) {
        return FALSE;
    }
    const WCHAR* text = (const WCHAR*)Data;
    if (text[CRV_WWN_DIGITS] != 0) {
        return FALSE;
    }
    return CrvRegParseHexBytes(text, CRV_WWN_DIGITS, Bytes);
}

// Looks the Ex routine up by name at run time, so the driver has no load-time dependency on it,
// and falls back to the base routine when the kernel does not export it.
CRV_QUERY_VALUES* CrvRegQueryRoutine() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"RtlQueryRegistryValuesEx");
    PVOID routine = MmGetSystemRoutineAddress(&name);
    return routine != nullptr ? (CRV_QUERY_VALUES*)routine : &RtlQueryRegistryValues;
}

// Calls Routine once for every value of the key.
NTSTATUS CrvRegQueryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_ROUTINE Routine,
                           PVOID Context) {
    RTL_QUERY_REGISTRY_TABLE table[2];
    // The zeroed second element ends the table. In the first, a null Name with zero Flags is what
    // makes the routine call back for each value of the key, not for one named value.
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = Routine;
    // A callback that returned a failure would end the query early. The callbacks in this file
    // return STATUS_SUCCESS even for values they reject, so one bad value does not hide the rest.
    return CrvRegQueryRoutine()(RelativeTo, Path, table, Context, nullptr);
}

// ---- keys ----

BOOLEAN CrvRegOpen(CrvRegPath* Path, PHANDLE Key) {
    OBJECT_ATTRIBUTES attributes;
    // No root directory is given, so Path must be absolute. OBJ_KERNEL_HANDLE keeps the handle out
    // of the handle table of whichever process is current; the caller closes it with ZwClose.
    InitializeObjectAttributes(&attributes, &Path->string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    return NT_SUCCESS(ZwOpenKey(Key, KEY_READ, &attributes));
}

// Visits one subkey; Path is the parent's. Returns FALSE to end the enumeration.
typedef BOOLEAN CRV_SUBKEY_VISITOR(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars);

// Visitors may extend Path and start a nested walk, but must restore it before returning, since
// the next visitor appends to the same string. A key that cannot be opened is treated like one
// without subkeys. Nothing is reported either way.
void CrvRegForEachSubkey(CrvRegPath* Path, CRV_SUBKEY_VISITOR* Visitor, PVOID Context) {
    HANDLE key = nullptr;
    if (!CrvRegOpen(Path, &key)) {
        return;
    }
    // Each nesting level has its own buffer, so the Name a visitor holds stays valid while it
    // walks deeper keys.
    PKEY_BASIC_INFORMATION info = (PKEY_BASIC_INFORMATION)ExAllocatePoolWithTag(
        NonPagedPoolNx, CRV_REG_ENUM_BYTES, CRV_POOL_TAG_REGISTRY);
    if (info != nullptr) {
        for (ULONG index = 0;; index++) {
            ULONG resultLength = 0;
            NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, info,
                                             CRV_REG_ENUM_BYTES, &resultLength);
            if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
                continue;  // a name too long for the buffer: skipped, the walk goes on
            }
            if (!NT_SUCCESS(status)) {
                break;  // STATUS_NO_MORE_ENTRIES or a failure
            }
            // NameLength is in bytes and is checked against the buffer before a visitor reads that
            // many.
            if (FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) + info->NameLength > CRV_REG_ENUM_BYTES) {
                continue;
            }
            // The name has no NUL, so it travels with its length in characters.
            if (!Visitor(Context, Path, info->Name, info->NameLength / sizeof(WCHAR))) {
                break;
            }
        }
        ExFreePoolWithTag(info, CRV_POOL_TAG_REGISTRY);
    }
    // Reached when the buffer allocation failed as well, so the handle is closed on each path
    // after a successful open.
    ZwClose(key);
}

// Path of <services>\<service>\Parameters\<wwpn>.
BOOLEAN CrvRegAdapterKey(CrvRegPath* Path, const ULONG* Wwpn, PCSTR ServiceName, ULONG NameLength) {
    // The chain stops at the first part that does not fit and does not undo the earlier ones.
    // After FALSE the path is incomplete and good only for CrvRegPathFree.
    return CrvRegAppendWide(Path, kServicesRoot) &&
           CrvRegAppendAnsi(Path, ServiceName, NameLength) &&
           CrvRegAppendWide(Path, u"\\Parameters\\") && CrvRegAppendWwpn(Path, Wwpn);
}

// ---- reader contexts ----

struct CrvStringQuery {
    PCSTR name;
    PCHAR destination;
    // Capacity of destination in bytes, the NUL included.
    ULONG size;
    BOOLEAN found;
};

struct CrvWwpnQuery {
    UCHAR wwpn[8];
    BOOLEAN valid;
};

struct CrvScsiMapHeaderQuery {
    ULONG numOfPorts;
    ULONG flag;
};

struct CrvScsiMapValueQuery {
    PortObject* port;
    CrvBindingEntry* entry;
    // Set by the value callback or by CrvScsiMapReadEntry itself; the whole entry is then thrown
    // away, not just the offending value.
    BOOLEAN dropped;
};

struct CrvScsiMapScan {
    PortObject* port;
    const ULONG* wwpn;
    // The two digits of the matching subkey, without a NUL, so they are appended with an explicit
    // length of 2.
    WCHAR match[2];
    BOOLEAN found;
    CrvBindingEntry* entries;
    ULONG limit;
    // Doubles as the index of the next free slot, and moves on only once an entry is accepted.
    ULONG filled;
};

struct CrvAuthScan {
    CrvAuthExtension* context;
    const ULONG* localWwpn;
    // Carries an allocation failure from the peer walk out to CrvAuthReadLocal, which then ends
    // the outer walk too.
    BOOLEAN stop;
};

struct CrvNvmeScan {
    CrvNvmeSubsystemEntry* table;
    ULONG count;
    CrvNvmeSubsystemEntry* entry;
};

struct CrvVfaScan {
    PortObject* port;
    CrvVfaEntry* table;
    ULONG count;
    // Set by CrvVfaReadPort before it walks the targets below that port; CrvVfaReadTarget copies
    // it into each entry.
    UCHAR portWwpn[8];
};

struct CrvVfaFlagQuery {
    ULONG flag;
    BOOLEAN found;
};

struct CrvVfaLunScan {
    CrvVfaEntry* entry;
};

// A null port gives a null adapter, which the callers here use solely as the trace argument.
CrvDeviceExtension* CrvRegAdapterOf(PortObject* Port) {
    return Port != nullptr ? Port->upperContext : nullptr;
}

}  // namespace

// ---- value callbacks ----

// The string value Name, narrowed into the caller's buffer of Context (a CrvStringQuery).
static NTSTATUS CrvRegTakeNamedString(PCSTR Name, PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                      ULONG ValueLength, PVOID Context) {
    CrvStringQuery* query = (CrvStringQuery*)Context;
    // When name or type does not match, neither destination nor found is touched, so a default
    // placed there by the caller survives.
    if (CrvRegValueNameIs(ValueName, Name) && CrvRegIsString(ValueType, ValueData, ValueLength)) {
        CrvRegNarrow(ValueData, ValueLength, query->destination, query->size);
        query->found = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CrvSanityQueryParameterString(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                       ULONG ValueLength, PVOID Context, PVOID EntryContext) {
    UNREFERENCED_PARAMETER(EntryContext);
    return CrvRegTakeNamedString("Parameters", ValueName, ValueType, ValueData, ValueLength,
                                 Context);
}

NTSTATUS CrvSanityQueryComputerName(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                    ULONG ValueLength, PVOID Context, PVOID EntryContext) {
    UNREFERENCED_PARAMETER(EntryContext);
    return CrvRegTakeNamedString("ComputerName", ValueName, ValueType, ValueData, ValueLength,
                                 Context);
}

NTSTATUS CrvSanityQueryWwpnValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                 ULONG ValueLength, PVOID Context, PVOID EntryContext) {
    UNREFERENCED_PARAMETER(EntryContext);
    CrvWwpnQuery* query = (CrvWwpnQuery*)Context;
    // valid is set only after all 16 digits have been parsed, so wwpn must not be used without it.
    if (CrvRegValueNameIs(ValueName, "WWPN") &&
        CrvRegWwnString(ValueType, ValueData, ValueLength, query->wwpn)) {
        query->valid = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CrvSanityQueryScsiMapHeader(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                     ULONG ValueLength, PVOID Context, PVOID EntryContext) {
    UNREFERENCED_PARAMETER(EntryContext);
    CrvScsiMapHeaderQuery* query = (CrvScsiMapHeaderQuery*)Context;
    ULONG value;
    // Both header values are DWORDs, so one check at the top discards other types; absent values
    // keep the zeros of the caller's initialiser.
    if (!CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
        return STATUS_SUCCESS;
    }
    if (CrvRegValueNameIs(ValueName, "NumOfPorts")) {
        // Limited to 16 bits to match the USHORT count of the table: 0x00010002 yields 2.
        query->numOfPorts = value & 0xFFFF;
    } else if (CrvRegValueNameIs(ValueName, "Flag")) {
        query->flag = value & 0xFF;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CrvSanityQueryScsiMapValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                    ULONG ValueLength, PVOID Context, PVOID EntryContext) {
    UNREFERENCED_PARAMETER(EntryContext);
    CrvScsiMapValueQuery* query = (CrvScsiMapValueQuery*)Context;
    CrvBindingEntry* entry = query->entry;
    CrvDeviceExtension* adapter = CrvRegAdapterOf(query->port);
    ULONG value;
    if (CrvRegValueNameIs(ValueName, "ScsiID")) {
        if (!CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
            return STATUS_SUCCESS;
        }
        // ScsiID carries the target in bits 0-7 and the path in bits 16-23, the rest being
        // ignored: 0x00010005 is path 1, target 5.
        ULONG target = value & 0xFF;
        ULONG path = (value >> 16) & 0xFF;
        if (path >= CRV_SCSI_PATHS || target >= CRV_SCSI_TARGETS) {
            CrvDebugTraceAdapter(
                adapter,
                "CrvSanityReadScsiMap: Binding dropped: ScsiID: %X: path %d target %d out of range...\n",
                value, path, target);
            // The entry cannot be released from inside a value callback, as further values may
            // still arrive for it; CrvScsiMapReadEntry does it once the query is over.
            query->dropped = TRUE;
            return STATUS_SUCCESS;
        }
        entry->target = (USHORT)target;
        entry->path = (USHORT)path;
        entry->flags |= CRV_BIND_SCSI_ID;
    } else if (CrvRegValueNameIs(ValueName, "Flag")) {
        if (CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
            // The mask keeps the registry from setting flags outside CRV_BIND_KEY_FLAGS, and the
            // OR preserves those already set by the reader.
            entry->flags |= (USHORT)(value & CRV_BIND_KEY_FLAGS);
        }
    } else if (CrvRegValueNameIs(ValueName, "LunMapping")) {
        // An entry that already has a map is left alone, because replacing the pointer would lose
        // the first allocation.
        if (ValueType != REG_BINARY || ValueData == nullptr || entry->lunMap != nullptr) {
            return STATUS_SUCCESS;
        }
        // Integer division drops an incomplete record at the end of the value.
        ULONG records = ValueLength / sizeof(CrvLunMapEntry);
        if (records > CRV_BIND_MAX_LUN_RECORDS) {
            records = CRV_BIND_MAX_LUN_RECORDS;
        }
        if (records == 0) {
            return STATUS_SUCCESS;
        }
        // Until it is stored in the entry the map belongs to this function, so each exit after
        // this point has to store it or free it.
        CrvLunMapEntry* map =
            (CrvLunMapEntry*)DhiCommonAllocDynRes(query->port, records * sizeof(CrvLunMapEntry));
        if (map == nullptr) {
            return STATUS_SUCCESS;  // LUN map left out
        }
        const UCHAR* source = (const UCHAR*)ValueData;
        ULONG kept = 0;
        for (ULONG i = 0; i < records; i++, source += sizeof(CrvLunMapEntry)) {
            CrvLunMapEntry record;
            // Works on a local copy because the registry data need not be aligned for
            // CrvLunMapEntry, and so that it can be edited without changing the source.
            RtlCopyMemory(&record, source, sizeof(record));
            record.vfaPriority = 0;  // the fourth byte of a registry record is not kept
            if (record.osLun >= CRV_LUNS_PER_TARGET) {
                CrvDebugTraceAdapter(
                    adapter,
                    "CrvSanityReadScsiMap: LUN record dropped: OS LUN %d out of range...\n",
                    record.osLun);
                continue;
            }
            // Accepted records are packed together: if the second of three is out of range, the
            // first and third land in slots 0 and 1 and kept ends at 2.
            map[kept++] = record;
        }
        // Frees an empty map so that a non-null lunMap always comes with at least one record.
        if (kept == 0) {
            DhiCommonFreeDynRes(query->port, map);
            return STATUS_SUCCESS;
        }
        entry->lunMap = map;
        entry->lunCount = (USHORT)kept;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CrvSanityQueryAuthValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                 ULONG ValueLength, PVOID Context, PVOID EntryContext) {
    UNREFERENCED_PARAMETER(EntryContext);
    CrvAuthEntry* entry = (CrvAuthEntry*)Context;
    ULONG value;
    if (CrvRegValueNameIs(ValueName, "AuthFlag")) {
        if (CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
            // AuthFlag packs three settings: timeout in bits 0-15, mode in bits 16-23 and the
            // bidirectional switch in bit 24. For 0x0102003C the normalising helpers receive
            // timeout 60 and mode 2, and the switch is on.
            entry->policy.timeout = CrvAuthNormalizeTimeout(value & 0xFFFF);
            entry->policy.mode = CrvAuthNormalizeMode((value >> 16) & 0xFF);
            if (value & (1U << 24)) {
                entry->policy.flags |= CRV_AUTH_POLICY_BIDIRECTIONAL;
            } else {
                // The bit is cleared explicitly because the entry may already hold a default or
                // earlier setting that has it on.
                entry->policy.flags &= (UCHAR)~CRV_AUTH_POLICY_BIDIRECTIONAL;
            }
            entry->flags |= CRV_AUTH_POLICY_CONFIGURED;
        }
    } else if (CrvRegValueNameIs(ValueName, "ReauthTimer")) {
        if (CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
            entry->policy.reauthInterval = CrvAuthIntervalSeconds(value);
            entry->flags |= CRV_AUTH_POLICY_CONFIGURED;
        }
    } else if (CrvRegValueNameIs(ValueName, "AuthTypePriority") ||
               CrvRegValueNameIs(ValueName, "HashPriority") ||
               CrvRegValueNameIs(ValueName, "DHGrpPriority")) {
        if (ValueType != REG_BINARY || ValueData == nullptr || ValueLength == 0) {
            return STATUS_SUCCESS;
        }
        PUCHAR list;
        ULONG size;
        UCHAR highest;
        if (CrvRegValueNameIs(ValueName, "AuthTypePriority")) {
            list = entry->policy.typePriority;
            size = sizeof(entry->policy.typePriority);
            // Highest value accepted in a byte of this list. Each of the three lists has its own
            // limit, and 0 is reserved for unused positions.
            highest = 4;
        } else if (CrvRegValueNameIs(ValueName, "HashPriority")) {
            list = entry->policy.hashPriority;
            size = sizeof(entry->policy.hashPriority);
            highest = 2;
        } else {
            list = entry->policy.dhGroupPriority;
            size = sizeof(entry->policy.dhGroupPriority);
            highest = 5;
        }
        const UCHAR* source = (const UCHAR*)ValueData;
        // Tested before the first write, so a value with a bad first byte leaves the present list
        // intact.
        if (source[0] < 1 || source[0] > highest) {
            return STATUS_SUCCESS;  // no valid first byte: ignored
        }
        ULONG count = ValueLength < size ? ValueLength : size;
        ULONG i = 0;
        // Copying ends at the first byte out of range: with a highest value of 2, the bytes 2, 1,
        // 7, 1 keep 2 and 1, and the final 1 is not reached.
        for (; i < count && source[i] >= 1 && source[i] <= highest; i++) {
            list[i] = source[i];
        }
        // Clears the remaining positions, so old or default choices do not linger behind a shorter
        // list.
        for (; i < size; i++) {
            list[i] = 0;
        }
        entry->flags |= CRV_AUTH_POLICY_CONFIGURED;
    } else if (CrvRegValueNameIs(ValueName, "LocalPswd") ||
               CrvRegValueNameIs(ValueName, "RemotePswd")) {
        if (ValueType != REG_BINARY || ValueData == nullptr) {
            return STATUS_SUCCESS;
        }
        BOOLEAN local = CrvRegValueNameIs(ValueName, "LocalPswd");
        CrvAuthSecret* secret = local ? &entry->localSecret : &entry->remoteSecret;
        // A longer value is cut to CRV_AUTH_SECRET_MAX bytes, and the stored length is the cut
        // one.
        ULONG length = ValueLength < CRV_AUTH_SECRET_MAX ? ValueLength : CRV_AUTH_SECRET_MAX;
        // Clearing first removes the tail of a longer earlier secret. The type field is not
        // touched, so the secret and its type may arrive in either order.
        RtlZeroMemory(secret->data, sizeof(secret->data));
        RtlCopyMemory(secret->data, ValueData, length);
        secret->length = (USHORT)length;
        entry->flags |= local ? CRV_AUTH_LOCAL_SECRET_SET : CRV_AUTH_REMOTE_SECRET_SET;
    } else if (CrvRegValueNameIs(ValueName, "LocalPswdType")) {
        if (CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
            entry->localSecret.type = (USHORT)value;
        }
    } else if (CrvRegValueNameIs(ValueName, "RemotePswdType")) {
        if (CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
            entry->remoteSecret.type = (USHORT)value;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CrvSanityQueryNvmeSubsystemValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                          ULONG ValueLength, PVOID Context, PVOID EntryContext) {
    UNREFERENCED_PARAMETER(EntryContext);
    CrvNvmeSubsystemEntry* entry = (CrvNvmeSubsystemEntry*)Context;
    ULONG value;
    if (CrvRegValueNameIs(ValueName, "WWNN")) {
        UCHAR wwnn[8];
        if (CrvRegWwnString(ValueType, ValueData, ValueLength, wwnn)) {
            RtlCopyMemory(entry->wwnn, wwnn, sizeof(wwnn));
        }
    } else if (CrvRegValueNameIs(ValueName, "SubNQN")) {
        if (CrvRegIsString(ValueType, ValueData, ValueLength)) {
            // The size passed is that of the field itself, so an overlong name is cut and still
            // ends in a NUL.
            CrvRegNarrow(ValueData, ValueLength, entry->subNqn, sizeof(entry->subNqn));
        }
    } else if (CrvRegValueNameIs(ValueName, "SQSize")) {
        if (CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
            // Stored as read, in 16 bits; CrvNvmeReadTarget applies the range check after all
            // values have been seen.
            entry->sqSize = (USHORT)value;
        }
    } else if (CrvRegValueNameIs(ValueName, "CntlId")) {
        if (CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
            entry->controllerId = (USHORT)value;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CrvSanityQueryVfaFlag(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                               PVOID Context, PVOID EntryContext) {
    UNREFERENCED_PARAMETER(EntryContext);
    CrvVfaFlagQuery* query = (CrvVfaFlagQuery*)Context;
    ULONG value;
    if (CrvRegValueNameIs(ValueName, "Flag") &&
        CrvRegDword(ValueType, ValueData, ValueLength, &value)) {
        // Keeps bit 0, which selects the LUN, and bits 8-15, its priority: 0x0301 means selected
        // with priority 3. CrvVfaReadLun takes them apart.
        query->flag = value & 0xFF01;
        query->found = TRUE;
    }
    return STATUS_SUCCESS;
}

// ---- readers ----

BOOLEAN CrvSanityReadParameterString(const ULONG* Wwpn, PCHAR Destination, PCSTR ServiceName,
                                     ULONG NameLength) {
    CrvRegPath path;
    if (!CrvRegPathInit(&path)) {
        return FALSE;
    }
    BOOLEAN found = FALSE;
    // The path begins with the service name because RTL_REGISTRY_SERVICES already makes it
    // relative to the Services key.
    if (CrvRegAppendAnsi(&path, ServiceName, NameLength) &&
        CrvRegAppendWide(&path, u"\\Parameters\\") && CrvRegAppendWwpn(&path, Wwpn)) {
        // Destination must therefore offer at least CRV_PARAMETER_STRING_LENGTH bytes.
        CrvStringQuery query = {"Parameters", Destination, CRV_PARAMETER_STRING_LENGTH, FALSE};
        NTSTATUS status = CrvRegQueryValues(RTL_REGISTRY_SERVICES, path.string.Buffer,
                                            CrvSanityQueryParameterString, &query);
        // Both tests are needed: the query can succeed on a key that has no suitable "Parameters"
        // value.
        found = NT_SUCCESS(status) && query.found;
    }
    CrvRegPathFree(&path);
    return found;
}

// Destination must hold CRV_HOST_NAME_LENGTH bytes. It is left unchanged when the value is missing
// or not a string, and the caller is not told.
void CrvSanityReadComputerName(PCHAR Destination) {
    CrvStringQuery query = {"ComputerName", Destination, CRV_HOST_NAME_LENGTH, FALSE};
    CrvRegQueryValues(RTL_REGISTRY_CONTROL, u"ComputerName\\ComputerName",
                      CrvSanityQueryComputerName, &query);
}

namespace {

// First pass of the SCSI map read: among the two-digit subkeys it seeks the one whose WWPN value
// equals the adapter's, remembers its name in match and ends the walk there.
BOOLEAN CrvScsiMapFindPort(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    CrvScsiMapScan* scan = (CrvScsiMapScan*)Context;
    if (Chars != 2 || !CrvRegIsHex(Name, 2)) {
        return TRUE;
    }
    USHORT mark = CrvRegMark(Path);
    if (CrvRegAppendSubkey(Path, Name, Chars)) {
        CrvWwpnQuery query = {};
        CrvRegQueryValues(RTL_REGISTRY_ABSOLUTE, Path->string.Buffer, CrvSanityQueryWwpnValue,
                          &query);
        UCHAR own[8];
        CrvRegWwpnBytes(scan->wwpn, own);
        // valid is tested first, since without it wwpn holds just the zeros of the initialiser.
        if (query.valid && CrvSanityMemCompare(query.wwpn, own, 8) == 0) {
            scan->match[0] = Name[0];
            scan->match[1] = Name[1];
            scan->found = TRUE;
        }
    }
    CrvRegRestore(Path, mark);
    return !scan->found;
}

BOOLEAN CrvScsiMapReadEntry(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    CrvScsiMapScan* scan = (CrvScsiMapScan*)Context;
    // Protects the array access below; limit is the number of entries allocated.
    if (scan->filled >= scan->limit) {
        return FALSE;
    }
    // The shortest accepted name is "D_ID" plus six digits, 10 characters. This also makes Name +
    // 4 a valid position.
    if (Chars < 10) {
        return TRUE;
    }
    CrvBindingEntry* entry = &scan->entries[scan->filled];
    // The slot may hold remains of a name rejected earlier, because filled does not advance for
    // those.
    RtlZeroMemory(entry, sizeof(*entry));
    if ((CrvRegCharsStartWith(Name, Chars, "WWPN") || CrvRegCharsStartWith(Name, Chars, "WWNN")) &&
        Chars == 4 + CRV_WWN_DIGITS &&
        CrvRegParseHexBytes(Name + 4, CRV_WWN_DIGITS, entry->identity)) {
        entry->flags =
            CrvRegCharsStartWith(Name, Chars, "WWPN") ? CRV_BIND_BY_WWPN : CRV_BIND_BY_WWNN;
    } else if (CrvRegCharsStartWith(Name, Chars, "D_ID") && Chars == 10) {
        ULONG did;
        if (!CrvRegParseHexNumber(Name + 4, 6, &did)) {
            return TRUE;
        }
        // Stored as a number in host byte order, unlike the name bytes above: "D_ID0a0b0c" becomes
        // 0x000A0B0C, which a little-endian CPU lays out as 0C 0B 0A 00.
        RtlCopyMemory(entry->identity, &did, sizeof(did));
    } else {
        return TRUE;
    }
    entry->flags |= CRV_BIND_VALID;
    USHORT mark = CrvRegMark(Path);
    CrvScsiMapValueQuery query = {scan->port, entry, FALSE};
    if (CrvRegAppendSubkey(Path, Name, Chars)) {
        CrvRegQueryValues(RTL_REGISTRY_ABSOLUTE, Path->string.Buffer, CrvSanityQueryScsiMapValue,
                          &query);
    } else {
        // Without the full path the values cannot be read, and an entry lacking them is not kept.
        query.dropped = TRUE;
    }
    CrvRegRestore(Path, mark);
    if (query.dropped) {
        // The LUN map may have been read before the out-of-range ScsiID, so it has to be freed
        // before the slot is cleared and its pointer lost.
        if (entry->lunMap != nullptr) {
            DhiCommonFreeDynRes(scan->port, entry->lunMap);
        }
        RtlZeroMemory(entry, sizeof(*entry));
        return TRUE;
    }
    scan->filled++;
    return scan->filled < scan->limit;
}

}  // namespace

// Works in two walks over one path: the first finds the adapter's port key, the second reads the
// bindings under its ScsiMap key. If no port key matches, Table is not touched. The entries and
// their LUN maps come from DhiCommonAllocDynRes on Port and pass to Table.
void CrvSanityReadScsiMap(PortObject* Port, const ULONG* Wwpn, CrvBindingTable* Table) {
    CrvRegPath path;
    if (!CrvRegPathInit(&path)) {
        return;
    }
    CrvScsiMapScan scan = {};
    scan.port = Port;
    scan.wwpn = Wwpn;
    if (CrvRegAppendWide(&path, kServicesRoot) && CrvRegAppendWide(&path, u"ktxftr")) {
        CrvRegForEachSubkey(&path, CrvScsiMapFindPort, &scan);
    }
    // The first walk left the path at the parent key, so the remembered digits can be appended to
    // it directly.
    if (scan.found && CrvRegAppendSubkey(&path, scan.match, 2) &&
        CrvRegAppendWide(&path, u"\\ScsiMap")) {
        CrvScsiMapHeaderQuery header = {};
        CrvRegQueryValues(RTL_REGISTRY_ABSOLUTE, path.string.Buffer, CrvSanityQueryScsiMapHeader,
                          &header);
        Table->flags = (USHORT)header.flag;
        Table->count = 0;
        if (header.numOfPorts > 0) {
            // NumOfPorts sets the capacity, not the final count: with 4 announced, 6 usable
            // subkeys yield 4 entries and 3 usable ones yield 3.
            scan.entries = (CrvBindingEntry*)DhiCommonAllocDynRes(
                Port, header.numOfPorts * (ULONG)sizeof(CrvBindingEntry));
        }
        // After a failed allocation, or with zero ports, the count stays 0 and Table->entries
        // keeps its former value.
        if (scan.entries != nullptr) {
            RtlZeroMemory(scan.entries, header.numOfPorts * sizeof(CrvBindingEntry));
            scan.limit = header.numOfPorts;
            CrvRegForEachSubkey(&path, CrvScsiMapReadEntry, &scan);
            Table->entries = scan.entries;
            Table->count = (USHORT)scan.filled;
        }
    }
    CrvRegPathFree(&path);
}

namespace {

BOOLEAN CrvAuthReadPeer(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    CrvAuthScan* scan = (CrvAuthScan*)Context;
    CrvAuthExtension* context = scan->context;
    if (!CrvRegIsWwn(Name, Chars)) {
        return TRUE;
    }
    CrvAuthEntry* entry;
    // The name of sixteen f digits stands for the fabric; its values go into the entry embedded in
    // the context, so nothing is allocated or linked for it.
    if (CrvRegCharsAre(Name, Chars, "ffffffffffffffff")) {
        entry = &context->fabricEntry;
    } else {
        if ((context->flags & CRV_AUTH_EXT_PER_REMOTE_ALLOWED) == 0) {
            return TRUE;
        }
        entry = (CrvAuthEntry*)DhiCommonAllocDynRes(context->port, sizeof(CrvAuthEntry));
        if (entry == nullptr) {
            // Returning FALSE ends this walk only; stop makes CrvAuthReadLocal end its own as
            // well. Entries linked so far remain.
            scan->stop = TRUE;
            return FALSE;
        }
        RtlZeroMemory(entry, sizeof(*entry));
        // Defaults go in before the registry is read, so values that are absent or rejected keep
        // them.
        initAuthDefaults(entry);
        entry->flags |= CRV_AUTH_PER_REMOTE_ENTRY;
        CrvRegParseHexBytes(Name, CRV_WWN_DIGITS, entry->remoteWwpn);
        CrvRegWwpnBytes(scan->localWwpn, entry->localWwpn);
        InitializeListHead(&entry->activeLink);
        // The hash needs remoteWwpn, so the name is parsed first. From here the context's bucket
        // list holds the entry, and it stays there with its defaults even if its values cannot be
        // read.
        InsertTailList(&context->buckets[CrvAuthHashWwn(entry->remoteWwpn)], &entry->bucketLink);
    }
    USHORT mark = CrvRegMark(Path);
    if (CrvRegAppendSubkey(Path, Name, Chars)) {
        CrvRegQueryValues(RTL_REGISTRY_ABSOLUTE, Path->string.Buffer, CrvSanityQueryAuthValue,
                          entry);
    }
    CrvRegRestore(Path, mark);
    return TRUE;
}

BOOLEAN CrvAuthReadLocal(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    CrvAuthScan* scan = (CrvAuthScan*)Context;
    UCHAR own[8];
    UCHAR named[8];
    CrvRegWwpnBytes(scan->localWwpn, own);
    // CrvRegIsWwn must come first: it ensures the 16 characters that the parser reads.
    if (!CrvRegIsWwn(Name, Chars) || !CrvRegParseHexBytes(Name, CRV_WWN_DIGITS, named) ||
        CrvSanityMemCompare(own, named, 8) != 0) {
        return TRUE;
    }
    USHORT mark = CrvRegMark(Path);
    if (CrvRegAppendSubkey(Path, Name, Chars)) {
        CrvRegForEachSubkey(Path, CrvAuthReadPeer, scan);
    }
    CrvRegRestore(Path, mark);
    return !scan->stop;
}

}  // namespace

void CrvSanityReadAuthParameters(const ULONG* LocalWwpn, CrvAuthExtension* Context) {
    CrvRegPath path;
    // The null test precedes the allocation, so this early return has no buffer to release.
    if (Context == nullptr || !CrvRegPathInit(&path)) {
        return;
    }
    CrvAuthScan scan = {Context, LocalWwpn, FALSE};
    // The adapter's WWPN occurs twice in the key layout: once appended here, and again as the
    // subkey that CrvAuthReadLocal looks for. The peer keys lie below the second one.
    if (CrvRegAppendWide(&path, kServicesRoot) &&
        CrvRegAppendWide(&path, u"crvstor\\Parameters\\AUTH\\") &&
        CrvRegAppendWwpn(&path, LocalWwpn)) {
        CrvRegForEachSubkey(&path, CrvAuthReadLocal, &scan);
    }
    CrvRegPathFree(&path);
}

namespace {

BOOLEAN CrvNvmeReadTarget(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    CrvNvmeScan* scan = (CrvNvmeScan*)Context;
    CrvNvmeSubsystemEntry* entry = scan->entry;
    if (CrvRegIsWwn(Name, Chars)) {
        // Clears the slot so that values absent from this key read as zero, including anything
        // left by an earlier attempt.
        RtlZeroMemory(entry, sizeof(*entry));
        CrvRegParseHexBytes(Name, CRV_WWN_DIGITS, entry->targetWwpn);
        USHORT mark = CrvRegMark(Path);
        if (CrvRegAppendSubkey(Path, Name, Chars)) {
            CrvRegQueryValues(RTL_REGISTRY_ABSOLUTE, Path->string.Buffer,
                              CrvSanityQueryNvmeSubsystemValue, entry);
            // Runs after the query, so it covers a missing SQSize (0) as well as a bad one: 0, 1
            // and 4097 become 32, while 2 and 4096 are kept.
            if (entry->sqSize < 2 || entry->sqSize > 4096) {
                entry->sqSize = 32;
            }
            // Advancing the count is what commits the slot; without it the next subkey reuses the
            // same element.
            scan->count++;
        }
        CrvRegRestore(Path, mark);
    }
    return FALSE;  // the first subkey only
}

BOOLEAN CrvNvmeReadSlot(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    CrvNvmeScan* scan = (CrvNvmeScan*)Context;
    // Checked before the address of the next element is formed, so a full table ends the walk.
    if (scan->count >= CRV_NVME_SUBSYSTEM_ENTRIES) {
        return FALSE;
    }
    if (Chars != 2 || !CrvRegIsHex(Name, 2)) {
        return TRUE;
    }
    // Entries are packed in enumeration order, not placed by the number in the key name: if "00"
    // has no usable target, "01" fills element 0.
    scan->entry = &scan->table[scan->count];
    USHORT mark = CrvRegMark(Path);
    if (CrvRegAppendSubkey(Path, Name, Chars)) {
        CrvRegForEachSubkey(Path, CrvNvmeReadTarget, scan);
    }
    CrvRegRestore(Path, mark);
    return scan->count < CRV_NVME_SUBSYSTEM_ENTRIES;
}

}  // namespace

void CrvSanityReadNvmeSubsystems(CrvDeviceExtension* Adapter, CrvNvmeSubsystemEntry* Table,
                                 PULONG Count, const ULONG* Wwpn, PCSTR ServiceName,
                                 ULONG NameLength) {
    UNREFERENCED_PARAMETER(Adapter);
    CrvRegPath path;
    if (!CrvRegPathInit(&path)) {
        return;
    }
    CrvNvmeScan scan = {Table, 0, nullptr};
    // Table must have room for CRV_NVME_SUBSYSTEM_ENTRIES elements, the limit the visitors
    // enforce.
    if (CrvRegAdapterKey(&path, Wwpn, ServiceName, NameLength) &&
        CrvRegAppendWide(&path, u"\\NVME")) {
        CrvRegForEachSubkey(&path, CrvNvmeReadSlot, &scan);
    }
    *Count = scan.count;
    CrvRegPathFree(&path);
}

namespace {

BOOLEAN CrvVfaReadLun(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    CrvVfaLunScan* scan = (CrvVfaLunScan*)Context;
    ULONG lun;
    // Takes "LUN" plus exactly four hexadecimal digits up to 255: "LUN001f" is LUN 31, while
    // "LUN0100" is 256 and is skipped.
    if (Chars != 7 || !CrvRegCharsStartWith(Name, Chars, "LUN") ||
        !CrvRegParseHexNumber(Name + 3, 4, &lun) || lun > 255) {
        return TRUE;
    }
    CrvVfaFlagQuery query = {0, FALSE};
    USHORT mark = CrvRegMark(Path);
    if (CrvRegAppendSubkey(Path, Name, Chars)) {
        CrvRegQueryValues(RTL_REGISTRY_ABSOLUTE, Path->string.Buffer, CrvSanityQueryVfaFlag,
                          &query);
    }
    CrvRegRestore(Path, mark);
    if (query.found) {
        if (query.flag & 0x1) {
            // One bit per LUN in 32-bit words: LUN 37 is bit 5 of word 1.
            scan->entry->lunBitmap[lun / 32] |= 1U << (lun % 32);
        }
        // A priority of 0 means none was given, so the present value stays. The priority is stored
        // even when bit 0 is clear.
        if ((query.flag >> 8) & 0xFF) {
            scan->entry->priority[lun] = (UCHAR)(query.flag >> 8);
        }
    }
    return TRUE;
}

BOOLEAN CrvVfaReadTarget(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    CrvVfaScan* scan = (CrvVfaScan*)Context;
    if (scan->count >= CRV_VFA_ENTRIES) {
        return FALSE;
    }
    if (Chars != 4 + CRV_WWN_DIGITS || !CrvRegCharsStartWith(Name, Chars, "WWPN") ||
        !CrvRegIsHex(Name + 4, CRV_WWN_DIGITS)) {
        return TRUE;
    }
    // The slot is taken before its LUNs are read, so a target without a VFA key still counts as an
    // entry. Its fields start at zero because CrvSanityReadVfaTable cleared the table.
    CrvVfaEntry* entry = &scan->table[scan->count++];
    RtlCopyMemory(entry->portWwpn, scan->portWwpn, 8);
    CrvRegParseHexBytes(Name + 4, CRV_WWN_DIGITS, entry->targetWwpn);
    USHORT mark = CrvRegMark(Path);
    if (CrvRegAppendSubkey(Path, Name, Chars)) {
        // Path->string.Buffer is only read there; the callee copies it into a path of its own, so
        // the restore below still fits.
        CrvSanityReadVfaConfig(scan->port, Path->string.Buffer, entry);
    }
    CrvRegRestore(Path, mark);
    return scan->count < CRV_VFA_ENTRIES;
}

BOOLEAN CrvVfaReadPort(PVOID Context, CrvRegPath* Path, PCWSTR Name, ULONG Chars) {
    CrvVfaScan* scan = (CrvVfaScan*)Context;
    // Other subkeys of the adapter key, such as NVME, fail this test and are passed over.
    if (!CrvRegIsWwn(Name, Chars)) {
        return TRUE;
    }
    CrvRegParseHexBytes(Name, CRV_WWN_DIGITS, scan->portWwpn);
    USHORT mark = CrvRegMark(Path);
    if (CrvRegAppendSubkey(Path, Name, Chars)) {
        CrvRegForEachSubkey(Path, CrvVfaReadTarget, scan);
    }
    CrvRegRestore(Path, mark);
    return scan->count < CRV_VFA_ENTRIES;
}

}  // namespace

// KeyPath must be an absolute, NUL-terminated path. Bits are ORed into Entry and priorities are
// written selectively, so Entry must come in cleared or with values meant to be kept.
void CrvSanityReadVfaConfig(PortObject* Port, PCWSTR KeyPath, CrvVfaEntry* Entry) {
    UNREFERENCED_PARAMETER(Port);
    CrvRegPath path;
    if (!CrvRegPathInit(&path)) {
        return;
    }
    CrvVfaLunScan scan = {Entry};
    if (CrvRegAppendWide(&path, KeyPath) && CrvRegAppendWide(&path, u"\\VFA")) {
        CrvRegForEachSubkey(&path, CrvVfaReadLun, &scan);
    }
    CrvRegPathFree(&path);
}

void CrvSanityReadVfaTable(PortObject* Port, CrvVfaEntry** Table, PULONG Count, const ULONG* Wwpn,
                           PCSTR ServiceName, ULONG NameLength) {
    *Table = nullptr;
    *Count = 0;
    // Allocates for the full number of entries up front, as the number of targets is not known
    // before the walk.
    const ULONG bytes = CRV_VFA_ENTRIES * (ULONG)sizeof(CrvVfaEntry);
    CrvVfaEntry* table = (CrvVfaEntry*)DhiCommonAllocDynRes(Port, bytes);
    if (table == nullptr) {
        return;
    }
    RtlZeroMemory(table, bytes);
    *Table = table;
    CrvRegPath path;
    // The table has already been handed over at this point, so on failure the caller still
    // receives a cleared table with a count of 0 and has to release it.
    if (!CrvRegPathInit(&path)) {
        return;
    }
    CrvVfaScan scan = {};
    scan.port = Port;
    scan.table = table;
    if (CrvRegAdapterKey(&path, Wwpn, ServiceName, NameLength)) {
        // Three walks nest from here: ports, then their targets, then the LUNs of each target
        // through CrvSanityReadVfaConfig.
        CrvRegForEachSubkey(&path, CrvVfaReadPort, &scan);
    }
    *Count = scan.count;
    CrvRegPathFree(&path);
}
