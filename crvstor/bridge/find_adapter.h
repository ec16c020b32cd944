// Adapter start-up helpers other files and tests call (find_adapter.cpp). PASSIVE.
#pragma once

#include "crvstor/bridge/crvstor.h"

// Decodes the scratch-pad register of the copied configuration space into DHILevel, chipType,
// IFType and the flag; TRUE for a DHI-4 adapter (also for a valid register with an unknown
// level), FALSE for DHI-2/3 or an invalid register.
BOOLEAN CrvStorIsDHI4Port(CrvDeviceExtension* Adapter);
// FC or FCoE personality and the service name, from the PCI identity.
void CrvStorSetPersonality(CrvDeviceExtension* Adapter);

// Find-adapter of a DHI-4 adapter (steps after the identification): SP_RETURN_FOUND, or a
// failure code with everything it took released.
ULONG CrvStorFindAdapterDHI4(CrvDeviceExtension* Adapter, PCHAR ArgumentString,
                             PPORT_CONFIGURATION_INFORMATION ConfigInfo);
// The 4 GB check of the uncached memory, computed in 64 bits: TRUE when the low 32 bits of its
// physical address plus its size do not exceed 0xFFFFFFFF (so memory whose last byte would be
// at 0xFFFFFFFF is refused).
BOOLEAN CrvStorUncachedFitsBelow4GB(ULONG64 Physical, ULONG Size);
// The adapter's names (DHI-4: byte-swapped per 32-bit half as pre-initialisation read them;
// DHI-2/3: READ_NV and the region-22 signature through the polled management mailbox, FALSE
// at once when READ_NV fails), then the per-adapter parameter string into parameterString
// (TRUE when found) and the computer name.
BOOLEAN CrvStorGetParameterString(CrvDeviceExtension* Adapter);
// Prepares the discovery and deferred-free DPCs.
BOOLEAN CrvStorPassiveInitialization(CrvDeviceExtension* Adapter);
// A discovery DPC (DISPATCH): starts discovery for the identifier SystemArgument1 points at.
void CrvStorDPC(PSTOR_DPC Dpc, PVOID DeviceExtension, PVOID SystemArgument1, PVOID SystemArgument2);
void CrvStorDeferredFreeDpc(PSTOR_DPC Dpc, PVOID DeviceExtension, PVOID Block, PVOID Unused);
// DHI-2/3: the boot settings of the BIOS block at byte 0xC00 of the adapter memory window
// (topology override into the option word and the value table, boot device, saved dwords).
// FALSE without the signature. PASSIVE.
BOOLEAN CrvStorGetBiosData(CrvDeviceExtension* Adapter);
