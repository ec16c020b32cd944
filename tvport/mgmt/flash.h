// Flash, NVRAM and VPD services: the flash layout table (FLT) and its built-in fallbacks, the
// function/port configuration map and the flash descriptor table, the flash dword and region
// primitives (flash commands or the firmware's flash access), NVRAM and VPD, the boot-image
// versions, and the QoS and NPIV configuration blocks. No lock of their own: callers are
// find-adapter, Storport's start-I/O serialisation or the one-second timer.
#pragma once

#include "tvport/core/devext.h"

// ---- families as the flash code tells them apart (by PCI device ID) -----------------------------
enum TvFlashFamily {
    TV_FLASH_UNSUPPORTED,
    TV_FLASH_24XX,
    TV_FLASH_25XX,
    TV_FLASH_QUENNA_FCOE,  // 0x8031
    TV_FLASH_QUENNA_FC,    // 0x2031
    TV_FLASH_TOLLIS,
    TV_FLASH_DRAVO,
};
TvFlashFamily TvGetFlashFamily(USHORT DeviceId);

// ---- layout formats ----------------------------------------------------------------------------
struct TvFltRegion {
    USHORT Code;
    UCHAR Attributes;  // bit 0 read-only, bit 1 firmware to restart after a write, bit 2
    UCHAR Reserved;
    ULONG Size;
    ULONG Begin;  // flash byte address
    ULONG End;    // flash byte address of the last byte
};
static_assert(sizeof(TvFltRegion) == 16);
static_assert(FIELD_OFFSET(TvFltRegion, Size) == 4);
static_assert(FIELD_OFFSET(TvFltRegion, Begin) == 8);
static_assert(FIELD_OFFSET(TvFltRegion, End) == 12);

#define TV_FLT_HEADER_BYTES 8
#define TV_FLT_24XX_FIRST_DWORD 0x11400
#define TV_FLT_24XX_LAST_DWORD 0x117FF
#define TV_FDT_24XX_DWORD 0x11000
#define TV_FDT_SIGNATURE 0x44495654          // "TVID"
#define TV_FLT_LOCATOR_SIGNATURE 0x544C4654  // "TFLT"
#define TV_FPCM_SIGNATURE 0x4D435046         // "FPCM"
#define TV_REGION_NOT_FOUND 0xFFFFFFFF

// FDT byte offsets.
#define TV_FDT_FLAGS 0x20
#define TV_FDT_ERASE 0x21
#define TV_FDT_WRITE_ENABLE 0x23
#define TV_FDT_UNPROTECT_VALUE 0x24
#define TV_FDT_WRITE_STATUS 0x25
#define TV_FDT_SECTOR_UNPROTECT 0x26
#define TV_FDT_READ_ID 0x27
#define TV_FDT_BLOCK_SIZE 0x28
#define TV_FDT_FLASH_KB 0x30
#define TV_FDT_READ_ID_PARAMETER 0x38
#define TV_FDT_PROTECT_VALUE 0x39
#define TV_FDT_READ_TIMEOUT 0x3C
#define TV_FDT_SECTOR_PROTECT 0x3E

// Region codes used at start-up.
#define TV_REGION_FW_26XX 0x01
#define TV_REGION_FW_SECONDARY 0x02
#define TV_REGION_BOOT 0x07
#define TV_REGION_BOOT_SECONDARY 0x09
#define TV_REGION_FW_25XX 0x12
#define TV_REGION_FDT 0x1A
#define TV_REGION_OPTION_ROM 0x24
#define TV_REGION_TCA 0xA6
#define TV_REGION_FLASH 0xFF

// ---- flash address spaces and registers ---------------------------------------------------------
#define TV_REG_FLASH_ADDRESS 0x00
#define TV_REG_FLASH_DATA 0x04
#define TV_REG_CONTROL_STATUS 0x08
#define TV_CS_FLASH_WRITE_ENABLE 0x00000002
#define TV_FLASH_HANDSHAKE 0x80000000
#define TV_FLASH_CONFIG_SPACE 0x7FFD0000
#define TV_NVRAM_SPACE 0x7FFE0000
#define TV_NVRAM_CONFIG_SPACE 0x7FFF0000
#define TV_SPI_BASE_24XX 0x7FF00000
#define TV_SPI_BASE_26XX 0x7F800000
#define TV_SPI_BASE_28XX 0x7F7D0000
#define TV_FLASH_BLOCK_DWORDS 64  // one transfer-buffer chunk

// Region-write statuses.
#define TV_FLASH_OK 0
#define TV_FLASH_ERASE_FAILED 5
#define TV_FLASH_WRITE_FAILED 6
#define TV_FAC_OPEN_FAILED 8
#define TV_FAC_RECOVERY_FAILED 9
#define TV_FAC_PREPARE_FAILED 11
#define TV_FAC_CLOSE_FAILED 12

// ---- layout (flash_layout.cpp) -----------------------------------------------------------------
BOOLEAN TvGetOptionRomTable(TvDeviceExtension* Adapter, USHORT DeviceId, const UCHAR** Entries,
                            PULONG Size);
ULONG TvGetLayoutRegionBeg(TvDeviceExtension* Adapter, ULONG Region);
ULONG TvGetLayoutRegionSize(TvDeviceExtension* Adapter, ULONG Region);
ULONG TvFlashGetFlashDescTableOffset(TvDeviceExtension* Adapter);
ULONG TvGetAttributeOfRange(TvDeviceExtension* Adapter, ULONG Begin, ULONG Length);
BOOLEAN TvGetFPCM(TvDeviceExtension* Adapter);
BOOLEAN TvFlashGetFlashDescTable(TvDeviceExtension* Adapter);
// The built-in tables A (24xx) and B (25xx) as constant data, with their zero rows.
extern const TvFltRegion TvBuiltInTableA[11];
extern const TvFltRegion TvBuiltInTableB[40];

// ---- access (flash_access.cpp) -----------------------------------------------------------------
ULONG TvReadFlashDword24(TvDeviceExtension* Adapter, ULONG DwordAddress);
ULONG TvReadFlashDwordCfg24(TvDeviceExtension* Adapter, USHORT ConfigAddress);
ULONG TvReadNvramDword24(TvDeviceExtension* Adapter, ULONG DwordAddress);
BOOLEAN TvWriteFlashNvramDword24(TvDeviceExtension* Adapter, ULONG Address, ULONG Data);
VOID TvWaitFlashReady(TvDeviceExtension* Adapter);
VOID TvProbeFlashId(TvDeviceExtension* Adapter, PUCHAR Manufacturer, PUCHAR Device);
VOID TvProbeFlashJedecId(TvDeviceExtension* Adapter, PUCHAR Manufacturer, PUCHAR Device);
VOID TvFlashReadRegion24(TvDeviceExtension* Adapter, PULONG Destination, ULONG Begin, ULONG End);
USHORT TvFlashWriteRegion24(TvDeviceExtension* Adapter, const ULONG* Source, ULONG Begin,
                            ULONG End);
VOID TvFlashWriteDword24(TvDeviceExtension* Adapter, ULONG DwordAddress, ULONG Value);
USHORT TvFACFlashWriteRegion(TvDeviceExtension* Adapter, const ULONG* Source, ULONG Begin,
                             ULONG End);
USHORT TvFACExecuteOperation(TvDeviceExtension* Adapter, ULONG Operation);

// ---- NVRAM and VPD (nvram.cpp)
// -------------------------------------------------------------------
#define TV_EVT_NVRAM_ERROR 0x2005
#define TV_EVT_FLASH_ERROR 0x2006

BOOLEAN TvGetNvramParameters24(TvDeviceExtension* Adapter);
BOOLEAN TvReadNvram24(TvDeviceExtension* Adapter, PUCHAR Destination);
BOOLEAN TvReadNvram25(TvDeviceExtension* Adapter, PUCHAR Destination);
BOOLEAN TvReadVpd24(TvDeviceExtension* Adapter, PUCHAR Destination);
BOOLEAN TvReadVpd25(TvDeviceExtension* Adapter, PUCHAR Destination);
BOOLEAN TvWriteNvram24(TvDeviceExtension* Adapter, PUCHAR Image);
BOOLEAN TvWriteVpdToNvram(TvDeviceExtension* Adapter, PUCHAR Image);
VOID TvPrintNvramParameters(TvDeviceExtension* Adapter, PCHAR ParameterString);
BOOLEAN TvInitNvramHwver(TvDeviceExtension* Adapter);
BOOLEAN TvGetVersionsFromVpd(TvDeviceExtension* Adapter, const UCHAR* Vpd, ULONG Length);
VOID TvGenerateAsyncEvents(TvDeviceExtension* Adapter, USHORT Code);
BOOLEAN TvNvramBlockValid(const UCHAR* Block);  // signature, version and checksum

// ---- boot images (boot_image.cpp) ---------------------------------------------------------------
#define TV_IMAGE_STATUS_SIGNATURE 0xFACEFADE
#define TV_BIVALID_FW 0x01
#define TV_BIVALID_EFI 0x02
#define TV_BIVALID_FCODE 0x04
#define TV_BIVALID_BIOS 0x08
#define TV_BIVALID_SERIAL 0x10
#define TV_BIVALID_MPI 0x20
#define TV_BIVALID_PEP 0x40

ULONG TvGetBootImageVersions(TvDeviceExtension* Adapter);
UCHAR TvFindActiveImage(TvDeviceExtension* Adapter);
VOID TvValidateImageStatusRegion(TvDeviceExtension* Adapter, const UCHAR* Region, PUCHAR Valid);

// ---- QoS and NPIV configuration (flash_config.cpp)
// ------------------------------------------------
#define TV_NPIV_SIGNATURE 0x7654
#define TV_NPIV_CHECKSUM_BYTES 6160
#define TV_NPIV_ENTRIES 256
#define TV_NPIV_ENTRY_BYTES 24

BOOLEAN TvGetFlashZTQosConfig(TvDeviceExtension* Adapter, PUCHAR Destination);
BOOLEAN TvPutFlashZTQosConfig(TvDeviceExtension* Adapter, const UCHAR* Source);
BOOLEAN TvGetFlashNPIVConfig(TvDeviceExtension* Adapter);

// ---- helpers (mgmt_helpers.cpp)
// -------------------------------------------------------------------
VOID TvCopyBytes32(PVOID Destination, const VOID* Source);
VOID TvCopyWideToAnsi(PCWSTR Text, PUCHAR Buffer, ULONG Size);
VOID TvCopyAnsiToWide(const UCHAR* Text, PWCHAR Buffer, ULONG Size);
ULONG TvZcsmiCheckValidQoSData(TvDeviceExtension* Adapter, const UCHAR* Table, ULONG MaxLength);
