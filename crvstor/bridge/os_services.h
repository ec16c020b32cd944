// Adapter lock (message locks or Storport's interrupt synchronisation) and the small
// operating-system services the whole driver calls instead of the kernel. The lock routines
// may be called at any IRQL up to device level; the registry, pool and version services at
// PASSIVE only.
#pragma once

#include "crvstor/bridge/crvstor.h"

// Mask -1: every message (adapter-wide work).
#define CRV_ALL_MESSAGES 0xFFFFFFFFU
// Callers outside the host interface take the split lock with InterruptLock.
#define CRV_LOCK_TYPE_NONE 0

// A routine run under the adapter lock: (lock argument, context) → result byte. The lock
// argument is the adapter record.
typedef BOOLEAN CRV_SYNCH_ROUTINE(PVOID LockArgument, PVOID Context);
typedef CRV_SYNCH_ROUTINE* PCRV_SYNCH_ROUTINE;

// Runs Routine(Adapter, Context) under the adapter lock and returns its result: with
// UseMessageLocks the message locks of Mask (ascending, released descending), otherwise
// through StorPortSynchronizeAccess.
UCHAR CrvSanityRunSynchronized(CrvDeviceExtension* Adapter, PCRV_SYNCH_ROUTINE Routine,
                               PVOID Context, UCHAR UseMessageLocks, ULONG Mask);
// The form for more than 32 messages (mask bit 31 selects messages 31-127).
UCHAR CrvSanitySynchronizeAccess(CrvDeviceExtension* Adapter, PCRV_SYNCH_ROUTINE Routine,
                                 PVOID Context, UCHAR UseMessageLocks, ULONG Mask);

// Split form. Acquire stores in LockHandle what Release needs (lock type, the IRQL saved for
// the lowest message taken); Release must be given the same UseMessageLocks and Mask.
void CrvSanityAcquireStorSpinLock(CrvDeviceExtension* Adapter, ULONG LockType,
                                  PSTOR_LOCK_HANDLE LockHandle, UCHAR UseMessageLocks, ULONG Mask);
void CrvSanityReleaseStorSpinLock(CrvDeviceExtension* Adapter, PSTOR_LOCK_HANDLE LockHandle,
                                  UCHAR UseMessageLocks, ULONG Mask);
void CrvSanityAcquireStorSpinLock128(CrvDeviceExtension* Adapter, ULONG LockType,
                                     PSTOR_LOCK_HANDLE LockHandle, UCHAR UseMessageLocks,
                                     ULONG Mask);
void CrvSanityReleaseStorSpinLock128(CrvDeviceExtension* Adapter, PSTOR_LOCK_HANDLE LockHandle,
                                     UCHAR UseMessageLocks, ULONG Mask);

// Lists. The checked forms fast-fail on a corrupt neighbour link.
void CrvSanityInitializeListHead(PLIST_ENTRY Head);
void CrvSanityInsertTailList(PLIST_ENTRY Head, PLIST_ENTRY Entry);
void CrvSanityRemoveEntryList(PLIST_ENTRY Entry);
PLIST_ENTRY CrvSanityRemoveHeadList(PLIST_ENTRY Head);
BOOLEAN CrvSanityIsListEmpty(PLIST_ENTRY Head);
void CrvSanityInterlockedInsertTailList(PLIST_ENTRY Head, PLIST_ENTRY Entry, PKSPIN_LOCK Lock);

// Memory and strings.
void CrvSanityMemCopy(PVOID Destination, const void* Source, LONG Count);
void CrvSanityMemMove(PVOID Destination, const void* Source, LONG Count);
LONG CrvSanityMemCompare(const void* A, const void* B, ULONG Count);
void CrvSanityZeroMemory(PVOID Buffer, ULONG Count);
BOOLEAN CrvSanityIsZeroBuffer(const void* Buffer, ULONG Count);
void CrvSanityCopyWithBarrier(PVOID Destination, const void* Source, ULONG Count64);
void CrvSanityStrCopy(PCHAR Destination, PCSTR Source);
ULONG CrvSanityStrLen(PCSTR String);
BOOLEAN CrvSanityStringsEqual(PCSTR A, PCSTR B, BOOLEAN IgnoreCase);
void CrvSanityAnsiToWide(PWCHAR Destination, PCSTR Source, ULONG Count);
void CrvSanityWideToAnsi(PCHAR Destination, PCWSTR Source, ULONG Count);

// Mapping, version, platform probes.
PVOID CrvSanityMapIoSpace(PHYSICAL_ADDRESS Address, SIZE_T Length);
void CrvSanityUnmapIoSpace(PVOID Address, SIZE_T Length);
BOOLEAN CrvSanityGetOsVersion(PVOID VersionBuffer, PULONG Major, PULONG Minor, PBOOLEAN Server);
BOOLEAN CrvSanityIsAmd8131Present();
ULONG CrvSanityQueryTimeIncrement();

// Symbolic port name, at most 127 characters and a NUL in Destination (128 bytes).
#define CRV_SYMBOLIC_NAME_SIZE 128
void CrvSanityMakeSymbolicName(ULONG WwpnLow, ULONG WwpnHigh, ULONG VportNumber, PCSTR VportName,
                               PCHAR Destination);
