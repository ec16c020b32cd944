// Compile-only check: a driver translation unit that includes every platform header together,
// built with the driver options (no host headers, freestanding). Nothing here runs.
#include <bcrypt.h>
#include <ntddk.h>
#include <ntstrsafe.h>
#include <wdm.h>
#include <wdmguid.h>
#if __has_include(<storport.h>)
#include <storport.h>
#endif
#if __has_include(<srb.h>)
#include <srb.h>
#endif
#if __has_include(<scsi.h>)
#include <scsi.h>
#endif
#if __has_include(<ntddscsi.h>)
#include <ntddscsi.h>
#endif

namespace {

// Uses a few declarations of each kind so that a missing or mistyped one fails the build.
[[maybe_unused]] NTSTATUS KernelHeadersUse(PSLIST_HEADER Head, PSLIST_ENTRY Entry,
                                           PKSPIN_LOCK Lock) {
    LONG volatile counter = 0;
    InterlockedIncrement(&counter);
    InterlockedPushEntrySList(Head, Entry);
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    KeReleaseSpinLock(Lock, old);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"RtlQueryRegistryValuesEx");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    char text[32];
    return RtlStringCbPrintfA(text, sizeof(text), "%I64x %wZ", (ULONG64)QueryDepthSList(Head),
                              &name);
}

}  // namespace
