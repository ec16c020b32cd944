// Crash-dump miniport entry. Until the crash-dump miniport is built this entry refuses the
// load, so a crash-dump or hibernation load fails visibly instead of registering nothing.
// Touches nothing of the normal miniport.
#include "crvstor/dump/dump_entry.h"

NTSTATUS CrvCdpDriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    return STATUS_NOT_SUPPORTED;
}
