// Kernel services a driver imports from ntoskrnl: pool, interlocked operations and lists, spin
// locks, time, strings, the registry, register mapping, version and debug output. Declarations
// only (and the inline helpers Windows defines in this header); the Storport interface lives in
// storport.h and the types both share in miniport.h. The I/O manager, PnP, power, waits and DPCs
// follow at the end of this file.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <devioctl.h>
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
    CHAR StackCount;
    CHAR CurrentLocation;  // StackCount + 1 before the first IoCallDriver
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    struct _KEVENT* UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    void (*volatile CancelRoutine)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
    PVOID UserBuffer;
    union {
        struct {
            PVOID DriverContext[4];
            PVOID Thread;  // the sender's thread: its process answers IoIs32bitProcess
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;
            struct _IO_STACK_LOCATION* CurrentStackLocation;
            struct _FILE_OBJECT* OriginalFileObject;
        } Overlay;
        UCHAR Apc[88];
    } Tail;
};
static_assert(FIELD_OFFSET(struct _IRP, MdlAddress) == 8);
static_assert(FIELD_OFFSET(struct _IRP, AssociatedIrp) == 24);
static_assert(FIELD_OFFSET(struct _IRP, IoStatus) == 48);
static_assert(FIELD_OFFSET(struct _IRP, RequestorMode) == 64);
static_assert(FIELD_OFFSET(struct _IRP, UserIosb) == 72);
static_assert(FIELD_OFFSET(struct _IRP, CancelRoutine) == 104);
static_assert(FIELD_OFFSET(struct _IRP, Tail.Overlay.CurrentStackLocation) == 184);
static_assert(sizeof(IRP) == 208);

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

// ---- dispatcher objects and waits --------------------------------------------------------
// Events and semaphores are signalled objects a PASSIVE_LEVEL caller waits on. The host is
// single-threaded: a wait runs the machine (devices, timers, DPCs, other drivers' callbacks) in
// virtual time until the object is signalled or the time-out passes.

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Reserved1;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;
static_assert(sizeof(DISPATCHER_HEADER) == 24);

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;
static_assert(sizeof(KSEMAPHORE) == 32);

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6, Suspended = 5 } KWAIT_REASON;
typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

extern "C" void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Both return the previous state. KeSetEvent's Wait argument is accepted and has no effect.
extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
extern "C" LONG KeResetEvent(PRKEVENT Event);
extern "C" void KeClearEvent(PRKEVENT Event);
extern "C" LONG KeReadStateEvent(PRKEVENT Event);
extern "C" void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Raises STATUS_SEMAPHORE_LIMIT_EXCEEDED (a broken rule here) past the limit; returns the
// previous count.
extern "C" LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                   BOOLEAN Wait);
extern "C" LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);
// Timeout: NULL waits without limit, negative is relative, positive absolute system time (100 ns
// units). A wait with a non-zero time-out requires APC_LEVEL or below, a zero one DISPATCH_LEVEL.
// STATUS_SUCCESS when the object was signalled (a synchronization event is reset, a semaphore
// taken), STATUS_TIMEOUT otherwise.
extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                          KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                          PLARGE_INTEGER Timeout);

// ---- deferred procedure calls ------------------------------------------------------------

typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;
typedef void KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;
};
static_assert(sizeof(KDPC) == 64);
static_assert(FIELD_OFFSET(KDPC, DeferredRoutine) == 24);

// The routine runs at DISPATCH_LEVEL, in the context of the driver that initialised the DPC.
extern "C" void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                PVOID DeferredContext);
// FALSE (and nothing changes) while the DPC is queued and has not started.
extern "C" BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
extern "C" BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);

// ---- objects of the I/O manager ----------------------------------------------------------

typedef ULONG DEVICE_TYPE;

#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

#define DO_EXCLUSIVE 0x00000008
#define DO_BUFFERED_IO 0x00000004
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject,
                                   PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef void DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef void DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef void DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first through NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};
static_assert(FIELD_OFFSET(DRIVER_OBJECT, DriverExtension) == 48);
static_assert(FIELD_OFFSET(DRIVER_OBJECT, DriverUnload) == 104);
static_assert(FIELD_OFFSET(DRIVER_OBJECT, MajorFunction) == 112);
static_assert(sizeof(DRIVER_OBJECT) == 336);

struct DECLSPEC_ALIGN(16) _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;      // the next device of the same driver
    PDEVICE_OBJECT AttachedDevice;  // the device attached on top of this one
    PIRP CurrentIrp;
    PVOID Timer;
    ULONG Flags;  // DO_*
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CHAR StackSize;  // stack locations an IRP sent to this device needs
    UCHAR Queue[72];
    ULONG AlignmentRequirement;
    UCHAR DeviceQueue[40];
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PVOID DeviceObjectExtension;
    PVOID Reserved;
};
static_assert(FIELD_OFFSET(DEVICE_OBJECT, DeviceExtension) == 64);
static_assert(FIELD_OFFSET(DEVICE_OBJECT, StackSize) == 76);
static_assert(FIELD_OFFSET(DEVICE_OBJECT, AlignmentRequirement) == 152);
static_assert(sizeof(DEVICE_OBJECT) == 336);

struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    UCHAR Remainder[112];  // the fields no driver here reads
};
static_assert(FIELD_OFFSET(FILE_OBJECT, FsContext) == 24);
static_assert(FIELD_OFFSET(FILE_OBJECT, FileName) == 88);
static_assert(sizeof(FILE_OBJECT) == 216);

// ---- Plug and Play and power request parameters ------------------------------------------

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE;

// Allocated from paged pool by whoever answers; the receiver frees it.
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE {
    DeviceTextDescription = 0,
    DeviceTextLocationInformation = 1
} DEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile,
    DeviceUsageTypeBoot,
    DeviceUsageTypePostDisplay
} DEVICE_USAGE_NOTIFICATION_TYPE;

// SYSTEM_POWER_STATE, DEVICE_POWER_STATE and POWER_ACTION are miniport.h's.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef struct _DEVICE_CAPABILITIES DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// ---- I/O stack locations -----------------------------------------------------------------

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG DECLSPEC_ALIGN(8) OutputBufferLength;
            ULONG DECLSPEC_ALIGN(8) InputBufferLength;
            ULONG DECLSPEC_ALIGN(8) IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            ULONG DECLSPEC_ALIGN(8) LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE DECLSPEC_ALIGN(8) Type;
        } UsageNotification;
        struct {
            ULONG DECLSPEC_ALIGN(8) SystemContext;
            POWER_STATE_TYPE DECLSPEC_ALIGN(8) Type;
            POWER_STATE DECLSPEC_ALIGN(8) State;
            POWER_ACTION DECLSPEC_ALIGN(8) ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters) == 8);
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24);
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.Power.State) == 24);
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, DeviceObject) == 40);
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine) == 56);
static_assert(sizeof(IO_STACK_LOCATION) == 72);

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
FORCEINLINE void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// Everything but the completion routine, its context and its control bits.
FORCEINLINE void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    __builtin_memcpy(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
FORCEINLINE void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        PVOID Context, BOOLEAN InvokeOnSuccess,
                                        BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}
FORCEINLINE void IoMarkIrpPending(PIRP Irp) {
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
// The previous routine. Callers change it under the cancel spin lock or through this exchange.
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return (PDRIVER_CANCEL)__atomic_exchange_n((PVOID volatile*)&Irp->CancelRoutine,
                                               (PVOID)CancelRoutine, __ATOMIC_SEQ_CST);
}

// ---- I/O manager routines ----------------------------------------------------------------
// Device names live in the host's device namespace (\Device\..., links in \DosDevices\...);
// names compare case-insensitively and a name already taken fails the creation.

extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                   PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                   ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject);
// As IoCreateDevice; opens of the device are checked against the SDDL string (the SIDs SY, BA,
// BU, WD and AU with GA/GR/GW/GX or FA/FR/FW rights) for the opener's token.
extern "C" NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PCUNICODE_STRING DefaultSDDLString,
                                         LPCGUID DeviceClassGuid, PDEVICE_OBJECT* DeviceObject);
// The object goes when its last reference does; its name at once.
extern "C" void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches to the top of TargetDevice's stack; returns the device attached to (NULL: none).
extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                      PDEVICE_OBJECT TargetDevice);
extern "C" void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
extern "C" NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                         PUNICODE_STRING DeviceName);
extern "C" NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Opens the named device for a kernel-mode caller: a referenced file object (released with
// ObDereferenceObject, which closes it) and the top of the device's stack.
extern "C" NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                             PFILE_OBJECT* FileObject,
                                             PDEVICE_OBJECT* DeviceObject);

extern "C" LONG_PTR ObfReferenceObject(PVOID Object);
extern "C" LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// ---- I/O request packets: allocation, sending and completion -----------------------------

#define IRP_NOCACHE 0x00000001
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_API 0x00000004

// An IRP with StackSize locations, owned by the caller: it frees it with IoFreeIrp, after its
// completion routine returned STATUS_MORE_PROCESSING_REQUIRED. <= DISPATCH_LEVEL.
extern "C" PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota);
extern "C" void IoFreeIrp(PIRP Irp);
extern "C" void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// Synchronous requests: the I/O manager owns and frees them at completion, copies the
// METHOD_BUFFERED output (at most OutputBufferLength bytes), fills IoStatusBlock and sets Event.
extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                              PVOID InputBuffer, ULONG InputBufferLength,
                                              PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock);
extern "C" PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                             PVOID Buffer, ULONG Length,
                                             PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                             PIO_STATUS_BLOCK IoStatusBlock);
extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
extern "C" void IofCompleteRequest(PIRP Irp, CHAR PriorityBoost);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver(DeviceObject, Irp)
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest(Irp, PriorityBoost)
// Sets Cancel and calls the cancel routine (with the cancel spin lock held) when one is set.
extern "C" BOOLEAN IoCancelIrp(PIRP Irp);
extern "C" void IoAcquireCancelSpinLock(PKIRQL Irql);
extern "C" void IoReleaseCancelSpinLock(KIRQL Irql);
// Whether the request comes from a 32-bit process (the current process when Irp is NULL).
extern "C" BOOLEAN IoIs32bitProcess(PIRP Irp);

// ---- user buffers and structured exception handling --------------------------------------
// A driver checks the user addresses of a user-mode request before touching them: the probes
// raise STATUS_ACCESS_VIOLATION for a range outside the requesting process's user range and
// STATUS_DATATYPE_MISALIGNMENT for a misaligned start. A raised status ends in the innermost
// __except whose filter accepts it. Leaving a __try block by return, break or goto is a broken
// rule here (the frame would stay registered); the code inside must run to the block's end.

extern "C" void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
extern "C" void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);
extern "C" DECLSPEC_NORETURN void ExRaiseStatus(NTSTATUS Status);

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

// One registered __try block: the jump buffer of __builtin_setjmp and the raised status.
typedef struct _KERNEL_SEH_FRAME {
    PVOID Buffer[5];
    struct _KERNEL_SEH_FRAME* Next;
    NTSTATUS Code;
    BOOLEAN Linked;
} KERNEL_SEH_FRAME, *PKERNEL_SEH_FRAME;

extern "C" void KeSehPushFrame(PKERNEL_SEH_FRAME Frame);
extern "C" void KeSehPopFrame(PKERNEL_SEH_FRAME Frame);
// The filter's verdict: EXCEPTION_CONTINUE_SEARCH raises the status again to the next frame.
extern "C" BOOLEAN KeSehFilter(PKERNEL_SEH_FRAME Frame, LONG Verdict);

// Driver translation units only: the hosted C++ library has names of its own for these.
// clang-format off
#if !__STDC_HOSTED__
#define __try                                                                                      \
    for (KERNEL_SEH_FRAME KeSehFrame_, *KeSehOnce_ = (KeSehPushFrame(&KeSehFrame_), &KeSehFrame_); \
         KeSehOnce_ != nullptr; KeSehOnce_ = nullptr, KeSehPopFrame(&KeSehFrame_))                 \
        if (__builtin_setjmp(KeSehFrame_.Buffer) == 0)
#define __except(filter) else if (KeSehFilter(&KeSehFrame_, (LONG)(filter)))
#define GetExceptionCode() (KeSehFrame_.Code)
#endif
// clang-format on

// ---- device properties -------------------------------------------------------------------
// Properties of a physical device object, as its bus driver and the PnP manager record them.

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
} DEVICE_REGISTRY_PROPERTY;

// A text property is a NUL-terminated UTF-16 string; ResultLength counts its bytes with the NUL.
// STATUS_BUFFER_TOO_SMALL (with ResultLength) when it does not fit, STATUS_INVALID_DEVICE_REQUEST
// for a device that is not a PDO, STATUS_OBJECT_NAME_NOT_FOUND for a property it lacks.
extern "C" NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                        DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                        PVOID PropertyBuffer, PULONG ResultLength);

// ---- Plug and Play ------------------------------------------------------------------------

struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;  // 1
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

// INTERFACE_TYPE is miniport.h's.
typedef struct _PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
} PNP_BUS_INFORMATION, *PPNP_BUS_INFORMATION;

// Asks the PnP manager to query the device's relations again; it does so at PASSIVE_LEVEL after
// the caller returns.
extern "C" void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);

typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
    EventCategoryReserved,
    EventCategoryHardwareProfileChange,
    EventCategoryDeviceInterfaceChange,
    EventCategoryTargetDeviceChange
} IO_NOTIFICATION_EVENT_CATEGORY;

#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001

typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;  // GUID_DEVICE_INTERFACE_ARRIVAL or GUID_DEVICE_INTERFACE_REMOVAL
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName;
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;

typedef NTSTATUS DRIVER_NOTIFICATION_CALLBACK_ROUTINE(PVOID NotificationStructure, PVOID Context);
typedef DRIVER_NOTIFICATION_CALLBACK_ROUTINE* PDRIVER_NOTIFICATION_CALLBACK_ROUTINE;

// Callbacks run at PASSIVE_LEVEL, never inside the registering call's caller's locks: existing
// interfaces (with the flag) and later arrivals are delivered as the host runs, waits included.
extern "C" NTSTATUS IoRegisterPlugPlayNotification(
    IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags, PVOID EventCategoryData,
    PDRIVER_OBJECT DriverObject, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine,
    PVOID Context, PVOID* NotificationEntry);
extern "C" NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry);
extern "C" NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry);

// ---- power --------------------------------------------------------------------------------

extern "C" void PoStartNextPowerIrp(PIRP Irp);
extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                       POWER_STATE State);

// ---- DMA adapters and physical addresses --------------------------------------------------

#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION1 1
#define DEVICE_DESCRIPTION_VERSION2 2

// DMA_WIDTH and DMA_SPEED are miniport.h's.
typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
    ULONG DmaAddressWidth;
    ULONG DmaControllerInstance;
    ULONG DmaRequestLine;
    PHYSICAL_ADDRESS DeviceAddress;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;
static_assert(FIELD_OFFSET(DEVICE_DESCRIPTION, BusNumber) == 12);
static_assert(FIELD_OFFSET(DEVICE_DESCRIPTION, MaximumLength) == 32);

// A DMA adapter for the PDO's device; NumberOfMapRegisters is in and out (what was granted).
// Its operations: PutDmaAdapter, AllocateCommonBuffer and FreeCommonBuffer (physically
// contiguous memory in the host's DMA space, reachable by the device).
extern "C" PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                        PDEVICE_DESCRIPTION DeviceDescription,
                                        PULONG NumberOfMapRegisters);
// The physical address of a byte of non-paged pool (which devices may then reach); 0 for an
// address that is not in non-paged pool.
extern "C" PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);

// ---- error-log entries --------------------------------------------------------------------

#define ERROR_LOG_MAXIMUM_SIZE 240

typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;  // bytes of DumpData
    USHORT NumberOfStrings;
    USHORT StringOffset;  // from the start of the packet: NUL-terminated UTF-16 strings
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;
static_assert(FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) == 40);
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);

// A zeroed entry of EntrySize bytes for a device or driver object; NULL when EntrySize is
// smaller than the packet or larger than ERROR_LOG_MAXIMUM_SIZE. <= DISPATCH_LEVEL.
extern "C" PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Writes the entry into the system event log (and frees it); the text is the driver's message
// for ErrorCode with %1 the device's name and %2... the insertion strings.
extern "C" void IoWriteErrorLogEntry(PVOID ElEntry);
extern "C" void IoFreeErrorLogEntry(PVOID ElEntry);

// A driver's message table as its image carries it: the module exports "FcMessageTable", an
// array of these ended by an entry whose Text is NULL; the kernel registers it at load.
typedef struct _MESSAGE_TABLE_ENTRY {
    ULONG Id;
    const char* Text;
} MESSAGE_TABLE_ENTRY;
