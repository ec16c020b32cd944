// The kernel interface of drivers that are not pure WDM drivers: everything of wdm.h, plus the
// declarations Windows keeps in ntddk.h alone (the I/O manager's configuration counts); others
// join this file as the drivers come to need them.
#pragma once

#include <wdm.h>

// ---- the I/O manager's configuration counts ----------------------------------------------
// SCSI ports are counted by the port driver as it creates them: a driver that tries every port
// number below ScsiPortCount finds them all.

typedef struct _CONFIGURATION_INFORMATION {
    ULONG DiskCount;
    ULONG FloppyCount;
    ULONG CdRomCount;
    ULONG TapeCount;
    ULONG ScsiPortCount;
    ULONG SerialCount;
    ULONG ParallelCount;
    BOOLEAN AtDiskPrimaryAddressClaimed;
    BOOLEAN AtDiskSecondaryAddressClaimed;
    ULONG Version;
    ULONG MediumChangerCount;
} CONFIGURATION_INFORMATION, *PCONFIGURATION_INFORMATION;
static_assert(FIELD_OFFSET(CONFIGURATION_INFORMATION, ScsiPortCount) == 16);
static_assert(sizeof(CONFIGURATION_INFORMATION) == 40);

extern "C" PCONFIGURATION_INFORMATION IoGetConfigurationInformation(void);
