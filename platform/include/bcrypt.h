// The kernel's random-number source: BCryptGenRandom with the system-preferred generator, the
// only form drivers here use. Callable at IRQL <= DISPATCH_LEVEL.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

typedef PVOID BCRYPT_ALG_HANDLE;

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002

extern "C" NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
                                    ULONG dwFlags);
