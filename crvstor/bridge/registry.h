// Registry readers: the per-adapter parameter string, the computer name, the persistent SCSI
// bindings, the FC-SP entries, the configured NVMe subsystems and the per-LUN VFA settings,
// all keyed by the adapter's WWPN. Read-only; PASSIVE only. Every reader gives up quietly on
// a missing key, a malformed name or an exhausted pool and leaves that part out.
#pragma once

#include "crvstor/bridge/adapter.h"

struct CrvAuthExtension;

// WWPN arguments are the adapter record's two host-order halves (WWPN[0], WWPN[1]). Service
// names are NameLength characters including the NUL.

// TRUE when the query succeeded and "Parameters" was found; at most 255 characters and a NUL
// land in Destination (256 bytes).
BOOLEAN CrvSanityReadParameterString(const ULONG* Wwpn, PCHAR Destination, PCSTR ServiceName,
                                     ULONG NameLength);
// At most 31 characters and a NUL into Destination (CRV_HOST_NAME_LENGTH bytes).
void CrvSanityReadComputerName(PCHAR Destination);
void CrvSanityReadScsiMap(PortObject* Port, const ULONG* Wwpn, CrvBindingTable* Table);
void CrvSanityReadAuthParameters(const ULONG* LocalWwpn, CrvAuthExtension* Context);
void CrvSanityReadNvmeSubsystems(CrvDeviceExtension* Adapter, CrvNvmeSubsystemEntry* Table,
                                 PULONG Count, const ULONG* Wwpn, PCSTR ServiceName,
                                 ULONG NameLength);
void CrvSanityReadVfaTable(PortObject* Port, CrvVfaEntry** Table, PULONG Count, const ULONG* Wwpn,
                           PCSTR ServiceName, ULONG NameLength);
void CrvSanityReadVfaConfig(PortObject* Port, PCWSTR KeyPath, CrvVfaEntry* Entry);

// Value callbacks (RTL_QUERY_REGISTRY_ROUTINE), one per reader; each matches the value's name
// ignoring case and its type and length, and ignores anything else.
NTSTATUS CrvSanityQueryParameterString(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                       ULONG ValueLength, PVOID Context, PVOID EntryContext);
NTSTATUS CrvSanityQueryComputerName(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                    ULONG ValueLength, PVOID Context, PVOID EntryContext);
NTSTATUS CrvSanityQueryWwpnValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                 ULONG ValueLength, PVOID Context, PVOID EntryContext);
NTSTATUS CrvSanityQueryScsiMapHeader(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                     ULONG ValueLength, PVOID Context, PVOID EntryContext);
NTSTATUS CrvSanityQueryScsiMapValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                    ULONG ValueLength, PVOID Context, PVOID EntryContext);
NTSTATUS CrvSanityQueryAuthValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                 ULONG ValueLength, PVOID Context, PVOID EntryContext);
NTSTATUS CrvSanityQueryNvmeSubsystemValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                          ULONG ValueLength, PVOID Context, PVOID EntryContext);
NTSTATUS CrvSanityQueryVfaFlag(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                               PVOID Context, PVOID EntryContext);
