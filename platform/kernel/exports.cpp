// MmGetSystemRoutineAddress: the table of routines this kernel exports by name, as a driver finds
// them at run time (RtlQueryRegistryValuesEx first among them). Names compare exactly, as export
// names do. PASSIVE_LEVEL.
#include <cstring>

#include "kernel_internal.h"

using namespace sim::kernel::detail;

namespace {

// Gives drivers a run-time lookup from a routine's name to its address, and lets the host make
// single routines look absent. The lookup converts the requested name, tries it against the list
// of hidden names, and then searches a constant table built at compile time. The host changes only
// the hidden list and never the table, so a routine can be hidden and exported again at will. An
// address handed out earlier is not affected by later hiding.
struct Export {
    const char* name;
    PVOID address;
};

// Builds the name from the same token as the address, so the two cannot drift apart. The cast is
// needed because a function pointer does not convert implicitly to PVOID.
#define KERNEL_EXPORT(routine) \
    { #routine, reinterpret_cast < PVOID>(&routine) }

const Export kExports[] = {
    KERNEL_EXPORT(DbgPrint),
    KERNEL_EXPORT(DbgPrintEx),
    KERNEL_EXPORT(ExAllocatePoolWithTag),
    KERNEL_EXPORT(ExFreePool),
    KERNEL_EXPORT(ExFreePoolWithTag),
    KERNEL_EXPORT(ExInterlockedInsertTailList),
    KERNEL_EXPORT(ExInterlockedRemoveHeadList),
    KERNEL_EXPORT(ExSystemTimeToLocalTime),
    KERNEL_EXPORT(InitializeSListHead),
    KERNEL_EXPORT(InterlockedFlushSList),
    KERNEL_EXPORT(InterlockedPopEntrySList),
    KERNEL_EXPORT(InterlockedPushEntrySList),
    KERNEL_EXPORT(KeAcquireSpinLockAtDpcLevel),
    KERNEL_EXPORT(KeAcquireSpinLockRaiseToDpc),
    KERNEL_EXPORT(KeBugCheck),
    KERNEL_EXPORT(KeBugCheckEx),
    KERNEL_EXPORT(KeGetCurrentIrql),
    KERNEL_EXPORT(KeGetCurrentNodeNumber),
    KERNEL_EXPORT(KeGetCurrentProcessorNumberEx),
    KERNEL_EXPORT(KeGetProcessorIndexFromNumber),
    KERNEL_EXPORT(KeGetProcessorNumberFromIndex),
    KERNEL_EXPORT(KeQueryActiveGroupCount),
    KERNEL_EXPORT(KeQueryActiveProcessorCountEx),
    KERNEL_EXPORT(KeQueryHighestNodeNumber),
    KERNEL_EXPORT(KeQueryInterruptTime),
    KERNEL_EXPORT(KeQueryNodeActiveAffinity),
    KERNEL_EXPORT(KeQuerySystemTime),
    KERNEL_EXPORT(KeQuerySystemTimePrecise),
    KERNEL_EXPORT(KeQueryTimeIncrement),
    KERNEL_EXPORT(KeReleaseSpinLock),
    KERNEL_EXPORT(KeReleaseSpinLockFromDpcLevel),
    KERNEL_EXPORT(MmGetSystemRoutineAddress),
    KERNEL_EXPORT(MmMapIoSpace),
    KERNEL_EXPORT(MmMapIoSpaceEx),
    KERNEL_EXPORT(MmUnmapIoSpace),
    KERNEL_EXPORT(RtlAnsiStringToUnicodeString),
    KERNEL_EXPORT(RtlAppendUnicodeStringToString),
    KERNEL_EXPORT(RtlAppendUnicodeToString),
    KERNEL_EXPORT(RtlAssert),
    KERNEL_EXPORT(RtlCharToInteger),
    KERNEL_EXPORT(RtlCompareMemory),
    KERNEL_EXPORT(RtlCompareUnicodeString),
    KERNEL_EXPORT(RtlCopyUnicodeString),
    KERNEL_EXPORT(RtlEqualUnicodeString),
    KERNEL_EXPORT(RtlFreeAnsiString),
    KERNEL_EXPORT(RtlFreeUnicodeString),
    KERNEL_EXPORT(RtlGetVersion),
    KERNEL_EXPORT(RtlInitAnsiString),
    KERNEL_EXPORT(RtlInitString),
    KERNEL_EXPORT(RtlInitUnicodeString),
    KERNEL_EXPORT(RtlIntegerToUnicodeString),
    KERNEL_EXPORT(RtlQueryRegistryValues),
    KERNEL_EXPORT(RtlQueryRegistryValuesEx),
    KERNEL_EXPORT(RtlTimeToTimeFields),
    KERNEL_EXPORT(RtlUnicodeStringToAnsiString),
    KERNEL_EXPORT(RtlUpcaseUnicodeChar),
    KERNEL_EXPORT(ZwClose),
    KERNEL_EXPORT(ZwEnumerateKey),
    KERNEL_EXPORT(ZwEnumerateValueKey),
    KERNEL_EXPORT(ZwOpenKey),
    KERNEL_EXPORT(ZwQueryValueKey),
    KERNEL_EXPORT(vDbgPrintEx),
};

#undef KERNEL_EXPORT

}  // namespace

extern "C" PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    irql_at_most("MmGetSystemRoutineAddress", PASSIVE_LEVEL);
    // The counted UTF-16 name becomes UTF-8 so that it can be compared with the narrow names
    // below.
    const std::string name = utf8(view(SystemRoutineName));
    // Hidden names are tried before the table, since a hidden routine still has its entry there.
    // The caller gets the same nullptr as for a name the table lacks.
    for (const std::string& hidden : state().hidden_exports) {
        if (name == hidden)
            return nullptr;
    }
    for (const Export& e : kExports) {
        if (name == e.name)
            return e.address;
    }
    return nullptr;
}

namespace sim::kernel {

// The name is not checked against kExports: hiding an unknown name is accepted and changes no
// lookup result.
void set_routine_exported(Host& host, std::string_view name, bool exported) {
    std::vector<std::string>& hidden = host.service_state<detail::State>().hidden_exports;
    for (auto it = hidden.begin(); it != hidden.end(); ++it) {
        // Each call removes the name before it may add it again, so the list holds a name at most
        // once and one erase is enough. The loop must stop here because erase invalidates the
        // iterator.
        if (*it == name) {
            hidden.erase(it);
            break;
        }
    }
    // Hiding a routine twice leaves one entry, and exporting one that was not hidden changes
    // nothing.
    if (!exported)
        hidden.emplace_back(name);
}

}  // namespace sim::kernel
