// Entry of the crash-dump miniport, the self-contained second miniport that DriverEntry hands
// a crash-dump or hibernation load to. Nothing else of the dump path is visible here.
#pragma once

#include <ntddk.h>
#include <storport.h>

// Registers the crash-dump miniport; returns the status of its StorPortInitialize, which
// DriverEntry returns unchanged. PASSIVE.
NTSTATUS CrvCdpDriverEntry(PVOID DriverObject, PVOID RegistryPath);
