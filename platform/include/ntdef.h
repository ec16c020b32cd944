// Base types of the Windows x64 kernel environment (LLP64: LONG and ULONG are 32 bits, pointers
// and the *_PTR types 64). Every driver header starts here. Nothing in this file or in any other
// platform header includes a host (Linux) header: the freestanding compiler headers are all
// that driver code sees.
#pragma once

#include <sal.h>
#include <stdarg.h>  // the compiler's own freestanding header
#include <stddef.h>

#ifndef __cplusplus
#error "The drivers are C++ sources"
#endif

#define NTAPI
#define WINAPI
#define STDCALL
#define __stdcall
#define __cdecl
#define FASTCALL
#define NTSYSAPI
#define NTKERNELAPI
#define FORCEINLINE inline __attribute__((always_inline))
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
#define DECLSPEC_NORETURN __attribute__((noreturn))
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define UNALIGNED
#define CONST const
#define VOID void
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef void* PVOID;
typedef PVOID* PPVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* PCCHAR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef signed char SCHAR;
typedef short SHORT;
typedef SHORT* PSHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
// LONG is int because long is 64 bits on LP64 targets such as Linux, which would change the
// structure layouts below. The size assertions after the typedefs catch such a change.
typedef int LONG;
typedef LONG* PLONG;
typedef unsigned int ULONG;
typedef ULONG* PULONG;
typedef int INT;
typedef unsigned int UINT;
typedef long long LONGLONG;
typedef LONGLONG* PLONGLONG;
typedef unsigned long long ULONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef long long LONG64;
typedef LONG64* PLONG64;
typedef unsigned long long ULONG64;
typedef ULONG64* PULONG64;
typedef unsigned long long DWORD64;
typedef int LONG32;
typedef unsigned int ULONG32;
typedef ULONG32* PULONG32;
typedef unsigned char BYTE;
typedef BYTE* PBYTE;
typedef unsigned short WORD;
typedef unsigned int DWORD;
typedef DWORD* PDWORD;
typedef int BOOL;
// One byte wide, unlike the four-byte BOOL, so the two cannot stand in for each other in a
// structure. A cast keeps only the low byte: 0x100 becomes 0.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef long long LONG_PTR;
typedef unsigned long long ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef long long INT_PTR;
typedef unsigned long long UINT_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR KAFFINITY;
typedef KAFFINITY* PKAFFINITY;
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef LONG KPRIORITY;
typedef ULONG LOGICAL;
typedef ULONG* PLOGICAL;
typedef ULONG CLONG;
#if defined(FC_USER_MODE) && __SIZEOF_WCHAR_T__ == 2
// A program built by fc_add_program has Windows' 16-bit wchar_t: WCHAR, OLECHAR and BSTR are
// wchar_t, so L"..." literals and the C runtime's wcs* calls take them as on Windows.
typedef wchar_t WCHAR;
#else
typedef char16_t WCHAR;  // UTF-16 code unit on every compiler; literals are written u"..."
#endif
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* PCWCH;

static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "LLP64: LONG is 32 bits");
static_assert(sizeof(ULONG_PTR) == 8 && sizeof(PVOID) == 8, "x64 pointers");
static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 code unit");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// True only when both top bits are set. 0xC0000001 gives 3 and is an error; the warning 0x80000005
// gives 2, so it fails NT_SUCCESS and NT_ERROR alike. The ULONG cast makes the shift bring in
// zeros instead of copies of the sign bit.
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define FIELD_OFFSET(type, field) ((LONG) __builtin_offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Bytes from the start of the type to the end of the field, without later padding: for
// MaximumLength in UNICODE_STRING, 2 + 2 = 4.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) \
    (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
// Needs a real array. ULONG a[4] gives 16 / 4 = 4, but a ULONG pointer would give 8 / 4 = 2
// whatever it points to.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define C_ASSERT(e) static_assert(e, #e)
// Steps back from a field's address to the structure that holds it. ObjectName lies at offset 16
// of OBJECT_ATTRIBUTES, so a field address of 0x1010 gives 0x1000. The PCHAR cast makes the
// subtraction count bytes. Nothing checks that the address really belongs to such a structure.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)(&((type*)0)->field)))
// The alignment must be a power of two, since the mask clears its low bits: 0x1234 by 0x1000 gives
// 0x1000. Widening before the complement keeps the upper 32 bits of the mask set.
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment)-1))
// 0x1234 by 0x1000 becomes 0x2233 and then 0x2000; an aligned value stays as it is. A length
// within alignment - 1 of the 64-bit maximum wraps to 0.
#define ALIGN_UP_BY(length, alignment) \
    (ALIGN_DOWN_BY(((ULONG_PTR)(length) + (alignment)-1), alignment))
#define MAXULONG 0xffffffffU
#define MAXUSHORT 0xffff
#define MAXUCHAR 0xff
#define MAXLONG 0x7fffffff

// The halves and QuadPart share the same eight bytes, low half first. 0x100000002 reads as
// HighPart 1 and LowPart 2. Arithmetic belongs on QuadPart, because adding to LowPart carries
// nothing into HighPart, which also holds the sign.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
static_assert(sizeof(LARGE_INTEGER) == 8);

// Lengths count bytes, not characters: u"abc" with its terminator has Length 6 and MaximumLength
// 8. The text need not be terminated, so readers must stop at Length. Four bytes of padding before
// Buffer bring the size to 16.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
static_assert(sizeof(UNICODE_STRING) == 16);

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
static_assert(sizeof(GUID) == 16);

typedef struct _GROUP_AFFINITY {
    KAFFINITY Mask;
    USHORT Group;
    USHORT Reserved[3];
} GROUP_AFFINITY, *PGROUP_AFFINITY;
static_assert(sizeof(GROUP_AFFINITY) == 16);

typedef struct _PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
} PROCESSOR_NUMBER, *PPROCESSOR_NUMBER;
static_assert(sizeof(PROCESSOR_NUMBER) == 4);

// Doubly linked lists. The inline helpers check the neighbours' links as Windows does and
// fast-fail on a corrupt list instead of writing through it.
typedef struct _LIST_ENTRY {
    // The list is a ring through its head: the last entry's Flink and the first entry's Blink
    // point to the head, so no link is null. Entries are embedded in larger structures, which
    // CONTAINING_RECORD recovers.
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

#define FAST_FAIL_CORRUPT_LIST_ENTRY 3

extern "C" DECLSPEC_NORETURN void __fastfail(unsigned int Code);

// Must run before any other list helper. An empty list is a head that points to itself; a zeroed
// head would not count as empty and its null links would be followed.
FORCEINLINE void InitializeListHead(PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
    return (BOOLEAN)(ListHead->Flink == ListHead);
}

// Follows both links, so they must point to readable memory. An empty head passes, being its own
// neighbour on both sides.
FORCEINLINE void RtlpCheckListEntry(PLIST_ENTRY Entry) {
    if (Entry->Flink->Blink != Entry || Entry->Blink->Flink != Entry) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
}

// Returns TRUE when the list is now empty: if A was the only entry, both its links are the head
// and so are equal. With B after A, they are B and the head, giving FALSE. The entry's own links
// stay unchanged, so removing it again normally fails the check, as its old neighbours no longer
// point to it.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Flink->Blink != Entry || Blink->Flink != Entry) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}

// On an empty list the checks pass and the head itself is returned, not null. Callers must test
// IsListEmpty first or compare the result with the head; CONTAINING_RECORD on the head would yield
// a structure that does not exist.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    if (Entry->Blink != ListHead || Flink->Blink != Entry) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

// Mirror of RemoveHeadList, with the same result on an empty list: the head is returned.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Entry->Flink != ListHead || Blink->Flink != Entry) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

// Paired with RemoveHeadList this gives first-in, first-out order. The entry's old links are
// overwritten unread, so it needs no initialisation, but it must not still be on a list. The
// helpers take no lock; callers serialise access.
FORCEINLINE void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    if (Blink->Flink != ListHead) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    if (Flink->Blink != ListHead) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// ListToAppend is the first entry of a ring without a head, not a list head, which would itself be
// linked in as an entry. Appending ring X, Y to a head holding A gives A, X, Y.
FORCEINLINE void AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend) {
    PLIST_ENTRY ListEnd = ListHead->Blink;
    RtlpCheckListEntry(ListHead);
    RtlpCheckListEntry(ListToAppend);
    ListHead->Blink->Flink = ListToAppend;
    // ListToAppend->Blink is still the old last entry here and on the next line; it may be
    // replaced only after both uses. The head's old tail was saved in ListEnd for that last store.
    ListHead->Blink = ListToAppend->Blink;
    ListToAppend->Blink->Flink = ListHead;
    ListToAppend->Blink = ListEnd;
}

FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != nullptr) {
        ListHead->Next = FirstEntry->Next;
    }
    return FirstEntry;
}

// The entry takes over the old first link before the head changes; the other order would lose the
// rest of the list. The links are plain, not interlocked, writes.
FORCEINLINE void PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// Interlocked singly linked list header (16 bytes on x64, 16-byte aligned).
typedef union DECLSPEC_ALIGN(16) _SLIST_HEADER {
    struct {
        ULONGLONG Alignment;
        ULONGLONG Region;
    };
    struct {
        ULONGLONG Depth : 16;
        ULONGLONG Sequence : 48;
        // A list entry is 16-byte aligned, so the low four bits of its address are zero and 60
        // bits are enough to hold it: 0x1230 is stored as 0x123.
        ULONGLONG Reserved : 4;
        ULONGLONG NextEntry : 60;
    } HeaderX64;
} SLIST_HEADER, *PSLIST_HEADER;
static_assert(sizeof(SLIST_HEADER) == 16);

typedef struct DECLSPEC_ALIGN(16) _SLIST_ENTRY {
    struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;

// Memory helpers: the compiler's builtins, which the kernel also exports.
#define RtlCopyMemory(Destination, Source, Length) \
    __builtin_memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) \
    __builtin_memmove((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
// Non-zero means equal, the opposite sense of memcmp. A Length of 0 compares as equal.
#define RtlEqualMemory(Destination, Source, Length) \
    (!__builtin_memcmp((Destination), (Source), (Length)))
// Zeroes memory with writes the compiler may not drop (for secrets about to go out of scope).
FORCEINLINE PVOID RtlSecureZeroMemory(PVOID Pointer, SIZE_T Length) {
    // Volatile accesses count as observable behaviour, which is why the compiler must keep them
    // even when the buffer is never read again.
    volatile UCHAR* p = (volatile UCHAR*)Pointer;
    while (Length-- != 0) {
        *p++ = 0;
    }
    return Pointer;
}

// Processor relationships (GetLogicalProcessorInformationEx and Storport's
// GetLogicalProcessorRelationship).
typedef enum _LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore,
    RelationNumaNode,
    RelationCache,
    RelationProcessorPackage,
    RelationGroup,
    RelationProcessorDie,
    RelationNumaNodeEx,
    RelationProcessorModule,
    RelationAll = 0xffff
} LOGICAL_PROCESSOR_RELATIONSHIP;

#define LTP_PC_SMT 0x1

typedef struct _PROCESSOR_RELATIONSHIP {
    UCHAR Flags;
    UCHAR EfficiencyClass;
    UCHAR Reserved[20];
    // Number of elements really present in GroupMask, which is declared with one. The fixed part
    // is 24 bytes, so two groups take 24 + 2 * 16 = 56 bytes, more than sizeof reports.
    USHORT GroupCount;
    GROUP_AFFINITY GroupMask[1];
} PROCESSOR_RELATIONSHIP, *PPROCESSOR_RELATIONSHIP;

typedef struct _NUMA_NODE_RELATIONSHIP {
    ULONG NodeNumber;
    UCHAR Reserved[18];
    USHORT GroupCount;
    union {
        GROUP_AFFINITY GroupMask;
        GROUP_AFFINITY GroupMasks[1];
    };
} NUMA_NODE_RELATIONSHIP, *PNUMA_NODE_RELATIONSHIP;

typedef enum _PROCESSOR_CACHE_TYPE {
    CacheUnified,
    CacheInstruction,
    CacheData,
    CacheTrace
} PROCESSOR_CACHE_TYPE;

typedef struct _CACHE_RELATIONSHIP {
    UCHAR Level;
    UCHAR Associativity;
    USHORT LineSize;
    ULONG CacheSize;
    PROCESSOR_CACHE_TYPE Type;
    UCHAR Reserved[18];
    USHORT GroupCount;
    union {
        GROUP_AFFINITY GroupMask;
        GROUP_AFFINITY GroupMasks[1];
    };
} CACHE_RELATIONSHIP, *PCACHE_RELATIONSHIP;

typedef struct _PROCESSOR_GROUP_INFO {
    UCHAR MaximumProcessorCount;
    UCHAR ActiveProcessorCount;
    UCHAR Reserved[38];
    KAFFINITY ActiveProcessorMask;
} PROCESSOR_GROUP_INFO, *PPROCESSOR_GROUP_INFO;

typedef struct _GROUP_RELATIONSHIP {
    USHORT MaximumGroupCount;
    USHORT ActiveGroupCount;
    UCHAR Reserved[20];
    PROCESSOR_GROUP_INFO GroupInfo[1];
} GROUP_RELATIONSHIP, *PGROUP_RELATIONSHIP;

typedef struct _SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    // Length of this whole record, header included. Records vary in length, so step to the next by
    // adding Size to the address, not by sizeof: a core record with one group takes 8 + 40 = 48
    // bytes, while this type is 80. Relationship tells which union member is valid.
    ULONG Size;
    union {
        PROCESSOR_RELATIONSHIP Processor;
        NUMA_NODE_RELATIONSHIP NumaNode;
        CACHE_RELATIONSHIP Cache;
        GROUP_RELATIONSHIP Group;
    };
} SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, *PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;

static_assert(sizeof(PROCESSOR_RELATIONSHIP) == 40);
static_assert(sizeof(GROUP_RELATIONSHIP) == 72);

// Counted-string and object-name types the kernel interfaces (wdm.h) take.
typedef short CSHORT;
typedef const CHAR* PCSZ;
typedef const CHAR* PCCH;
typedef const STRING* PCSTRING;
typedef const ANSI_STRING* PCANSI_STRING;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
static_assert(FIELD_OFFSET(OBJECT_ATTRIBUTES, ObjectName) == 16);

// Stores the name and descriptor pointers without copying, so what they point to must outlive the
// use of the structure. The do/while makes the macro one statement, usable in an unbraced if. The
// argument p is evaluated once per field and should have no side effects.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = nullptr;  \
    } while (0)
