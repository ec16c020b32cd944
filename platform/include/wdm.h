// Kernel services a driver imports from ntoskrnl: pool, interlocked operations and lists, spin
// locks, time, strings, the registry, register mapping, version and debug output. Declarations
// only (and the inline helpers Windows defines in this header); the Storport interface lives in
// storport.h and the types both share in miniport.h. IRPs, device objects and PnP come later.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <miniport.h>

// ---- interrupt request level -------------------------------------------------------------

extern "C" KIRQL KeGetCurrentIrql(void);

// ---- pool --------------------------------------------------------------------------------

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolBase = 0,
    NonPagedPoolBaseMustSucceed = 2,
    NonPagedPoolBaseCacheAligned = 4,
    NonPagedPoolBaseCacheAlignedMustS = 6,
    NonPagedPoolSession = 32,
    PagedPoolSession = 33,
    NonPagedPoolMustSucceedSession = 34,
    DontUseThisTypeSession = 35,
    NonPagedPoolCacheAlignedSession = 36,
    PagedPoolCacheAlignedSession = 37,
    NonPagedPoolCacheAlignedMustSSession = 38,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
    NonPagedPoolSessionNx = 544
} POOL_TYPE;

#define POOL_QUOTA_FAIL_INSTEAD_OF_RAISE 8
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16
#define POOL_COLD_ALLOCATION 256
#define POOL_NX_ALLOCATION 512

// NonPaged types may be used up to DISPATCH_LEVEL, paged types only below it. Blocks of a page
// or more are page aligned, smaller ones 16-byte aligned; new memory is not zeroed.
extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
extern "C" void ExFreePoolWithTag(PVOID P, ULONG Tag);
extern "C" void ExFreePool(PVOID P);

// ---- interlocked operations --------------------------------------------------------------
// Full barriers, as the x64 locked instructions are. Each returns what Windows returns: the
// new value for Increment, Decrement and Add, the original value for the others.

FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG ExChange,
                                            LONG Comperand) {
    return __sync_val_compare_and_swap(Destination, Comperand, ExChange);
}
FORCEINLINE LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE SHORT InterlockedAnd16(SHORT volatile* Destination, SHORT Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE SHORT InterlockedOr16(SHORT volatile* Destination, SHORT Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}

FORCEINLINE LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 ExChange,
                                                LONG64 Comperand) {
    return __sync_val_compare_and_swap(Destination, Comperand, ExChange);
}
FORCEINLINE LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedXor64(LONG64 volatile* Destination, LONG64 Value) {
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}

FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID ExChange,
                                                    PVOID Comperand) {
    return __sync_val_compare_and_swap(Destination, Comperand, ExChange);
}

// The unsigned forms C++ callers get, so that a ULONG counter needs no cast.
FORCEINLINE ULONG InterlockedIncrement(ULONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1U, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG InterlockedDecrement(ULONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1U, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG InterlockedExchangeAdd(ULONG volatile* Addend, ULONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG InterlockedExchange(ULONG volatile* Target, ULONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG InterlockedCompareExchange(ULONG volatile* Destination, ULONG ExChange,
                                             ULONG Comperand) {
    return __sync_val_compare_and_swap(Destination, Comperand, ExChange);
}
FORCEINLINE ULONG InterlockedOr(ULONG volatile* Destination, ULONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG InterlockedAnd(ULONG volatile* Destination, ULONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG64 InterlockedIncrement64(ULONG64 volatile* Addend) {
    return __atomic_add_fetch(Addend, 1ULL, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG64 InterlockedDecrement64(ULONG64 volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1ULL, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG64 InterlockedExchangeAdd64(ULONG64 volatile* Addend, ULONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG64 InterlockedExchange64(ULONG64 volatile* Target, ULONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG64 InterlockedCompareExchange64(ULONG64 volatile* Destination, ULONG64 ExChange,
                                                 ULONG64 Comperand) {
    return __sync_val_compare_and_swap(Destination, Comperand, ExChange);
}

// A full memory barrier (loads and stores on both sides stay on their side), and the
// compiler-only form.
FORCEINLINE void KeMemoryBarrier(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
FORCEINLINE void KeMemoryBarrierWithoutFence(void) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// ---- interlocked singly linked lists -----------------------------------------------------
// The 16-byte SLIST_HEADER of ntdef.h: depth in bits 0-15 and a sequence in bits 16-63 of the
// first word, the first entry's address in the second. Push increments depth and sequence, pop
// decrements depth; every change is one 16-byte compare-exchange, so a header that was popped
// and pushed back in between never matches a stale snapshot. Headers and entries must be 16-byte
// aligned. Callable at any IRQL.

extern "C" void InitializeSListHead(PSLIST_HEADER SListHead);
extern "C" PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry);
extern "C" PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead);
extern "C" PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead);

FORCEINLINE USHORT QueryDepthSList(PSLIST_HEADER SListHead) {
    return (USHORT)(__atomic_load_n(&SListHead->Alignment, __ATOMIC_RELAXED) & 0xFFFF);
}
#define ExQueryDepthSList(ListHead) QueryDepthSList(ListHead)

// ---- spin locks --------------------------------------------------------------------------

FORCEINLINE void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

// Raises to DISPATCH_LEVEL (callers at or below it) and returns the previous level.
extern "C" KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))
extern "C" void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL or above: the level is left as it is.
extern "C" void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
extern "C" void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// Doubly linked lists guarded by a spin lock, usable up to device level (the lock is held with
// interrupts off). Insert returns the entry that was last before the insertion (NULL when the
// list was empty); RemoveHead returns NULL on an empty list.
extern "C" PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                   PKSPIN_LOCK Lock);
extern "C" PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// ---- I/O request packets -----------------------------------------------------------------
// The processor mode of a request's originator, and the leading fields of the packet that
// drivers read (RequestorMode: who sent it; a kernel-mode sender may pass kernel addresses).

typedef struct _IRP IRP, *PIRP;
typedef CHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

struct _IRP {
    SHORT Type;
    USHORT Size;
    USHORT AllocationProcessorNumber;
    USHORT Reserved;
    PVOID MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    UCHAR Remainder[110];  // the fields no driver here reads
};
static_assert(FIELD_OFFSET(struct _IRP, MdlAddress) == 8);
static_assert(FIELD_OFFSET(struct _IRP, AssociatedIrp) == 24);
static_assert(FIELD_OFFSET(struct _IRP, IoStatus) == 48);
static_assert(FIELD_OFFSET(struct _IRP, RequestorMode) == 64);

// ---- DMA adapter objects -----------------------------------------------------------------
// A DMA adapter is obtained from the I/O manager (IoGetDmaAdapter) by whoever owns the device
// object; drivers call its operations through the table. Only the leading operations are
// declared, in their Windows order; the rest join as drivers come to need them.

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef enum _IO_ALLOCATION_ACTION {
    KeepObject = 1,
    DeallocateObject,
    DeallocateObjectKeepRegisters
} IO_ALLOCATION_ACTION,
    *PIO_ALLOCATION_ACTION;

// The execution routine of an adapter-channel request; runs at DISPATCH_LEVEL.
typedef IO_ALLOCATION_ACTION DRIVER_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                            PVOID MapRegisterBase, PVOID Context);
typedef DRIVER_CONTROL* PDRIVER_CONTROL;

typedef struct _DMA_ADAPTER DMA_ADAPTER, *PDMA_ADAPTER;

typedef VOID (*PPUT_DMA_ADAPTER)(PDMA_ADAPTER DmaAdapter);
typedef PVOID (*PALLOCATE_COMMON_BUFFER)(PDMA_ADAPTER DmaAdapter, ULONG Length,
                                         PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled);
typedef VOID (*PFREE_COMMON_BUFFER)(PDMA_ADAPTER DmaAdapter, ULONG Length,
                                    PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress,
                                    BOOLEAN CacheEnabled);
// Queues ExecutionRoutine for when NumberOfMapRegisters are available; DISPATCH_LEVEL.
typedef NTSTATUS (*PALLOCATE_ADAPTER_CHANNEL)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                              ULONG NumberOfMapRegisters,
                                              PDRIVER_CONTROL ExecutionRoutine, PVOID Context);

typedef struct _DMA_OPERATIONS {
    ULONG Size;
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
    PALLOCATE_ADAPTER_CHANNEL AllocateAdapterChannel;
} DMA_OPERATIONS, *PDMA_OPERATIONS;
static_assert(FIELD_OFFSET(DMA_OPERATIONS, AllocateAdapterChannel) == 32);

struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
};
static_assert(FIELD_OFFSET(DMA_ADAPTER, DmaOperations) == 8);

// ---- time --------------------------------------------------------------------------------
// System time counts 100-ns units since 1601-01-01 UTC; interrupt time 100-ns units since boot.

typedef struct _TIME_FIELDS {
    CSHORT Year;          // 1601...
    CSHORT Month;         // 1-12
    CSHORT Day;           // 1-31
    CSHORT Hour;          // 0-23
    CSHORT Minute;        // 0-59
    CSHORT Second;        // 0-59
    CSHORT Milliseconds;  // 0-999
    CSHORT Weekday;       // 0 = Sunday
} TIME_FIELDS, *PTIME_FIELDS;
static_assert(sizeof(TIME_FIELDS) == 16);

extern "C" ULONG KeQueryTimeIncrement(void);  // the clock tick in 100-ns units
extern "C" void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
extern "C" void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
extern "C" ULONGLONG KeQueryInterruptTime(void);
extern "C" void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
extern "C" void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
// Clock ticks (of KeQueryTimeIncrement 100-ns units each) since boot.
extern "C" void KeQueryTickCount(PLARGE_INTEGER CurrentCount);

// ---- processors --------------------------------------------------------------------------
// Processors are numbered globally (group-major index) and within their group (PROCESSOR_NUMBER).

#define ALL_PROCESSOR_GROUPS 0xFFFF
#define INVALID_PROCESSOR_INDEX 0xFFFFFFFF

// The current processor's global index; its group and number too when ProcNumber is not NULL.
extern "C" ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber);
extern "C" USHORT KeGetCurrentNodeNumber(void);
// Active processors of one group, or of all with ALL_PROCESSOR_GROUPS (0 for no such group).
extern "C" ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber);
extern "C" USHORT KeQueryActiveGroupCount(void);
extern "C" USHORT KeQueryHighestNodeNumber(void);
// The node's processors in its primary group, and how many are active (Count may be NULL).
extern "C" void KeQueryNodeActiveAffinity(USHORT NodeNumber, PGROUP_AFFINITY Affinity,
                                          PUSHORT Count);
extern "C" NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PPROCESSOR_NUMBER ProcNumber);
// INVALID_PROCESSOR_INDEX for a number that names no active processor.
extern "C" ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER ProcNumber);

// ---- version -----------------------------------------------------------------------------

typedef struct _OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);

typedef struct _OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);
static_assert(FIELD_OFFSET(RTL_OSVERSIONINFOEXW, wProductType) == 282);

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003
#define VER_SUITE_TERMINAL 0x00000010
#define VER_SUITE_SINGLEUSERTS 0x00000100

// Fills the basic or, when dwOSVersionInfoSize says so, the extended record. PASSIVE_LEVEL.
extern "C" NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);

// ---- counted strings ---------------------------------------------------------------------
// Lengths are in bytes and exclude any terminator. Routines that allocate take paged pool and
// are undone with RtlFreeUnicodeString / RtlFreeAnsiString. ANSI text is code page 1252.

extern "C" void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
extern "C" void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
extern "C" void RtlInitString(PSTRING DestinationString, PCSZ SourceString);
extern "C" NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
extern "C" NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                   PCUNICODE_STRING Source);
extern "C" void RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                     PCUNICODE_STRING SourceString);
extern "C" LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                        BOOLEAN CaseInSensitive);
extern "C" BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                         BOOLEAN CaseInSensitive);
extern "C" WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
extern "C" NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                 PCUNICODE_STRING SourceString,
                                                 BOOLEAN AllocateDestinationString);
extern "C" NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                 PCANSI_STRING SourceString,
                                                 BOOLEAN AllocateDestinationString);
extern "C" void RtlFreeAnsiString(PANSI_STRING AnsiString);
extern "C" void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
extern "C" NTSTATUS RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value);
extern "C" NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// The number of leading bytes that are equal.
extern "C" SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// ---- registry ----------------------------------------------------------------------------

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define MAXIMUM_ALLOWED 0x02000000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ                                                                      \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & \
     (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
#define KEY_ALL_ACCESS                                                             \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | \
      KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &                     \
     (~SYNCHRONIZE))

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
    KeyNameInformation,
    KeyCachedInformation,
    KeyFlagsInformation,
    KeyVirtualizationInformation,
    KeyHandleTagsInformation,
    KeyTrustInformation,
    KeyLayerInformation,
    MaxKeyInfoClass
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // not terminated
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;
static_assert(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) == 16);

typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // 0xFFFFFFFF without a class
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;
static_assert(FIELD_OFFSET(KEY_NODE_INFORMATION, Name) == 24);

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;
static_assert(FIELD_OFFSET(KEY_FULL_INFORMATION, Class) == 44);

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation,
    KeyValueFullInformationAlign64,
    KeyValuePartialInformationAlign64,
    KeyValueLayerInformation,
    MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;
static_assert(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name) == 12);

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of this record
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20);

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

typedef struct _KEY_VALUE_PARTIAL_INFORMATION_ALIGN64 {
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, *PKEY_VALUE_PARTIAL_INFORMATION_ALIGN64;
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data) == 8);

// Every Zw registry call runs at PASSIVE_LEVEL. Handles are kernel handles of this machine's
// handle table; ZwClose of a handle that is not open is a broken rule.
extern "C" NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes);
extern "C" NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                   KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                   ULONG Length, PULONG ResultLength);
extern "C" NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                    PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
extern "C" NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length,
                                        PULONG ResultLength);
extern "C" NTSTATUS ZwClose(HANDLE Handle);

// Table-driven queries. The table ends with an entry whose QueryRoutine is NULL and whose
// Flags have neither SUBKEY nor DIRECT.
typedef NTSTATUS (*PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                ULONG ValueLength, PVOID Context,
                                                PVOID EntryContext);

typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 56);
static_assert(FIELD_OFFSET(RTL_QUERY_REGISTRY_TABLE, DefaultType) == 32);

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001    // Name is a subkey; later entries query it
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002    // later entries query the key of Path again
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004  // a missing value fails the call
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008   // call the routine once, with no value
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010  // REG_EXPAND_SZ raw, REG_MULTI_SZ in one piece
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020    // store into EntryContext, no routine
#define RTL_QUERY_REGISTRY_TYPECHECK \
    0x00000100  // DIRECT: the value must have the type in DefaultType's top byte
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK (0xff << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)

#define RTL_REGISTRY_ABSOLUTE 0  // Path is a full path (\Registry\...)
#define RTL_REGISTRY_SERVICES 1  // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL 2   // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_MAXIMUM 6
#define RTL_REGISTRY_HANDLE 0x40000000    // Path is a key handle
#define RTL_REGISTRY_OPTIONAL 0x80000000  // a missing key is not an error

extern "C" NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                           PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                           PVOID Environment);
extern "C" NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path,
                                             PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                             PVOID Environment);

// ---- memory mapping and exported routines ------------------------------------------------

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_NOCACHE 0x200
#define PAGE_WRITECOMBINE 0x400

// Maps device registers by bus address; the result is a register window that only the
// register-access routines may touch. NULL when the range belongs to no device. <= DISPATCH.
extern "C" PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                              MEMORY_CACHING_TYPE CacheType);
extern "C" PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                                ULONG Protect);
extern "C" void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// The address of a routine this kernel exports, by its name; NULL for a name it does not export.
extern "C" PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// ---- debugging and fatal errors ----------------------------------------------------------

#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_MASK 0x80000000
#define DPFLTR_DEFAULT_ID 101
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_STORMINIPORT_ID 81

// Formatted debugger output (at most 512 characters per call), captured per driver. The format
// language is the kernel's (%I64x, %wZ, %ws, ...; see ntstrsafe.h), so no printf checking.
extern "C" ULONG DbgPrint(PCSTR Format, ...);
extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
extern "C" ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list arglist);

#if DBG
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#else
#define KdPrint(_x_)
#define KdPrintEx(_x_)
#endif

// Assertions are live in every build on this machine: a failed one is a broken rule.
extern "C" void RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                          PSTR MutableMessage);
#ifndef NT_ASSERT
#define NT_ASSERT(_exp) \
    ((!(_exp)) ? (RtlAssert((PVOID) #_exp, (PVOID)__FILE__, __LINE__, nullptr), FALSE) : TRUE)
#endif
#ifndef ASSERT
#define ASSERT(_exp) ((void)NT_ASSERT(_exp))
#endif

// Stops the machine: the test fails with the code and parameters, and the process ends.
extern "C" DECLSPEC_NORETURN void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                                               ULONG_PTR BugCheckParameter2,
                                               ULONG_PTR BugCheckParameter3,
                                               ULONG_PTR BugCheckParameter4);
extern "C" DECLSPEC_NORETURN void KeBugCheck(ULONG BugCheckCode);
