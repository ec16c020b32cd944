// Operating-system services of the driver: checked lists, memory and string helpers, I/O
// space mapping, version query, platform probes and the symbolic port name. Thin wrappers
// over the kernel; the list checks and comparison rules here are what callers rely on.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include <ntstrsafe.h>

// ---- lists ----

void CrvSanityInitializeListHead(PLIST_ENTRY Head) {
    // Points both links of the head at itself, the form of an empty list. The other list routines
    // depend on it, so this must run first.
    InitializeListHead(Head);
}

void CrvSanityInsertTailList(PLIST_ENTRY Head, PLIST_ENTRY Entry) {
    InsertTailList(Head, Entry);  // fast-fails when the last entry does not point at the head
}

void CrvSanityRemoveEntryList(PLIST_ENTRY Entry) {
    RemoveEntryList(Entry);  // fast-fails on a broken neighbour link
}

PLIST_ENTRY CrvSanityRemoveHeadList(PLIST_ENTRY Head) {
    // On an empty list this returns the head itself, not null, so callers must check for emptiness
    // beforehand.
    return RemoveHeadList(Head);
}

BOOLEAN CrvSanityIsListEmpty(PLIST_ENTRY Head) {
    return IsListEmpty(Head);
}

void CrvSanityInterlockedInsertTailList(PLIST_ENTRY Head, PLIST_ENTRY Entry, PKSPIN_LOCK Lock) {
    // Takes Lock itself, so a caller already holding it would deadlock. The insertion is protected
    // only against code that uses the same lock.
    ExInterlockedInsertTailList(Head, Entry, Lock);
}

// ---- memory ----

void CrvSanityMemCopy(PVOID Destination, const void* Source, LONG Count) {
    if (Count <= 0) {
        return;
    }
    PUCHAR d = (PUCHAR)Destination;
    const UCHAR* s = (const UCHAR*)Source;
    // Copies upwards one byte at a time, so overlapping buffers with the destination above the
    // source repeat data: moving "ABC" up by one byte leaves "AAAA". CrvSanityMemMove handles
    // overlap.
    for (LONG i = 0; i < Count; i++) {
        d[i] = s[i];
    }
}

void CrvSanityMemMove(PVOID Destination, const void* Source, LONG Count) {
    // Needed before the cast below: a negative count would turn into an enormous SIZE_T.
    if (Count <= 0) {
        return;
    }
    RtlMoveMemory(Destination, Source, (SIZE_T)Count);
}

LONG CrvSanityMemCompare(const void* A, const void* B, ULONG Count) {
    const UCHAR* a = (const UCHAR*)A;
    const UCHAR* b = (const UCHAR*)B;
    for (ULONG i = 0; i < Count; i++) {
        if (a[i] != b[i]) {
            // Bytes are compared unsigned, so 0x80 sorts after 0x7F. Only the sign is an ordering;
            // the size is the difference of the first unequal bytes.
            return (LONG)a[i] - (LONG)b[i];
        }
    }
    return 0;
}

void CrvSanityZeroMemory(PVOID Buffer, ULONG Count) {
    RtlZeroMemory(Buffer, Count);
}

BOOLEAN CrvSanityIsZeroBuffer(const void* Buffer, ULONG Count) {
    const UCHAR* b = (const UCHAR*)Buffer;
    for (ULONG i = 0; i < Count; i++) {
        if (b[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Count64 counts 8-byte words, not bytes: 8 copies 64 bytes. The volatile destination keeps the
// stores separate and in order, and the barrier keeps them ahead of the caller's later memory
// accesses.
void CrvSanityCopyWithBarrier(PVOID Destination, const void* Source, ULONG Count64) {
    volatile ULONG64* d = (volatile ULONG64*)Destination;
    const ULONG64* s = (const ULONG64*)Source;
    for (ULONG i = 0; i < Count64; i++) {
        d[i] = s[i];
    }
    KeMemoryBarrier();
}

// ---- strings ----

void CrvSanityStrCopy(PCHAR Destination, PCSTR Source) {
    // Copies the terminator too and has no bound, so the destination needs the source's length
    // plus one byte.
    while ((*Destination++ = *Source++) != '\0') {
    }
}

ULONG CrvSanityStrLen(PCSTR String) {
    ULONG length = 0;
    while (String[length] != '\0') {
        length++;
    }
    return length;
}

namespace {

BOOLEAN CrvIsPrintable(CHAR c) {
    // Without the unsigned cast, characters from 0x80 up would be negative where CHAR is signed.
    return (UCHAR)c >= 32 && (UCHAR)c <= 126;
}

CHAR CrvFold(CHAR c) {
    return (c >= 'A' && c <= 'Z') ? (CHAR)(c - 'A' + 'a') : c;
}

}  // namespace

// Any character outside 32 to 126 ends a string here, not just NUL, so "port" equals "port"
// followed by a line feed. Both strings must end at the same index. Case folding covers only A to
// Z.
BOOLEAN CrvSanityStringsEqual(PCSTR A, PCSTR B, BOOLEAN IgnoreCase) {
    ULONG i = 0;
    for (;; i++) {
        BOOLEAN endA = !CrvIsPrintable(A[i]);
        BOOLEAN endB = !CrvIsPrintable(B[i]);
        if (endA || endB) {
            return endA && endB;
        }
        CHAR a = IgnoreCase ? CrvFold(A[i]) : A[i];
        CHAR b = IgnoreCase ? CrvFold(B[i]) : B[i];
        if (a != b) {
            return FALSE;
        }
    }
}

void CrvSanityAnsiToWide(PWCHAR Destination, PCSTR Source, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        // Going through UCHAR prevents sign extension: 0xE9 becomes 0x00E9, not 0xFFE9. Exactly
        // Count characters are converted, even past a NUL, and no terminator is added.
        Destination[i] = (WCHAR)(UCHAR)Source[i];
    }
}

void CrvSanityWideToAnsi(PCHAR Destination, PCWSTR Source, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        // Keeps only the low byte, so 0x0141 becomes 0x41. If the first Count characters hold no
        // NUL, the result is not terminated.
        Destination[i] = (CHAR)Source[i];
        if (Source[i] == 0) {
            break;
        }
    }
}

// ---- mapping, version, probes ----

PVOID CrvSanityMapIoSpace(PHYSICAL_ADDRESS Address, SIZE_T Length) {
    // Write combining lets the processor merge and delay stores to this range, so code that
    // depends on their order needs a barrier. The result is null when the mapping fails.
    return MmMapIoSpace(Address, Length, MmWriteCombined);
}

void CrvSanityUnmapIoSpace(PVOID Address, SIZE_T Length) {
    MmUnmapIoSpace(Address, Length);
}

BOOLEAN CrvSanityGetOsVersion(PVOID VersionBuffer, PULONG Major, PULONG Minor, PBOOLEAN Server) {
    // The caller's buffer must be large enough for this whole structure, which is cleared and
    // filled here.
    RTL_OSVERSIONINFOEXW* version = (RTL_OSVERSIONINFOEXW*)VersionBuffer;
    RtlZeroMemory(version, sizeof(*version));
    // The size tells RtlGetVersion that this is the extended form; wProductType, read below,
    // exists only there.
    version->dwOSVersionInfoSize = sizeof(*version);
    if (!NT_SUCCESS(RtlGetVersion((PRTL_OSVERSIONINFOW)version))) {
        *Major = 0;
        *Minor = 0;
        *Server = FALSE;
        return FALSE;
    }
    *Major = version->dwMajorVersion;
    *Minor = version->dwMinorVersion;
    *Server = version->wProductType != VER_NT_WORKSTATION;
    return TRUE;
}

BOOLEAN CrvSanityIsAmd8131Present() {
    static const WCHAR kKey[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1022&DEV_7450&SUBSYS_"
        u"00000000&REV_13";
    // Size in bytes, as UNICODE_STRING counts. The key path has 92 characters, or 184 bytes, so it
    // fits.
    const USHORT size = 256;
    PWCHAR buffer = (PWCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, CRV_POOL_TAG_REGISTRY);
    if (buffer == nullptr) {
        return FALSE;
    }
    UNICODE_STRING name;
    name.Buffer = buffer;
    // Length 0 makes the append start at the beginning of the buffer. MaximumLength bounds it, so
    // a path that is too long fails and the probe answers FALSE.
    name.Length = 0;
    name.MaximumLength = size;
    BOOLEAN present = FALSE;
    if (NT_SUCCESS(RtlAppendUnicodeToString(&name, kKey))) {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   nullptr, nullptr);
        HANDLE key = nullptr;
        if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
            present = TRUE;
            ZwClose(key);
        }
    }
    // The name in the object attributes points into this buffer, so it can be freed only after the
    // open attempt.
    ExFreePoolWithTag(buffer, CRV_POOL_TAG_REGISTRY);
    return present;
}

ULONG CrvSanityQueryTimeIncrement() {
    // The kernel reports the clock tick in units of 100 ns, so this yields nanoseconds: 156250
    // becomes 15,625,000.
    return KeQueryTimeIncrement() * 100;
}

void CrvSanityMakeSymbolicName(ULONG WwpnLow, ULONG WwpnHigh, ULONG VportNumber, PCSTR VportName,
                               PCHAR Destination) {
    union {
        ULONG words[2];
        UCHAR bytes[8];
    } wwpn;
    // The name is printed in memory order. On a little-endian processor a WwpnLow of 0x44332211
    // comes out as 11:22:33:44, ahead of the bytes of WwpnHigh.
    wwpn.words[0] = WwpnLow;
    wwpn.words[1] = WwpnHigh;
    const UCHAR* b = wwpn.bytes;
    if (VportNumber == 0) {
        RtlStringCbPrintfA(Destination, CRV_SYMBOLIC_NAME_SIZE,
                           "Corvane PPN-%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2],
                           b[3], b[4], b[5], b[6], b[7]);
    } else {
        // The result is cut at 127 characters and still terminated. With a one-digit port number
        // the fixed text takes 50, leaving 77 for the name.
        RtlStringCbPrintfA(Destination, CRV_SYMBOLIC_NAME_SIZE,
                           "Corvane PPN-%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X Vport-%d VName-%s",
                           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], (int)VportNumber,
                           VportName != nullptr ? VportName : "");
    }
}
