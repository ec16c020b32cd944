// Flash layout: the built-in layout tables, reading, validating and caching the flash layout
// table, region lookups, the attribute query, the function/port configuration map and the
// flash descriptor table. Flash contents are outside input: every length read from flash is
// checked against the cache it describes. Touches only the adapter's flash-layout fields.
#include "tvport/core/errorlog.h"
#include "tvport/mgmt/flash.h"

// Built-in table A (24xx family): ten regions and the all-zero row.
const TvFltRegion TvBuiltInTableA[11] = {
    {0x07, 0, 0, 0x40000, 0x00000, 0x3FFFF},
    {0x87, 0, 0, 0x8000, 0x40000, 0x47FFF},
    {0x88, 0, 0, 0x8000, 0x48000, 0x4FFFF},
    {0x21, 0, 0, 0x8000, 0x50000, 0x57FFF},
    {0x29, 0, 0, 0x4000, 0x58000, 0x5BFFF},
    {0x2A, 0, 0, 0x4000, 0x5C000, 0x5FFFF},
    {0x23, 0, 0, 0x20000, 0x60000, 0x7FFFF},
    {0x01, 0, 0, 0x40000, 0x80000, 0xBFFFF},
    {0x24, 0, 0, 0x40000, 0xC0000, 0xFFFFF},
    {0xFF, 0, 0, 0x100000, 0x00000, 0xFFFFF},
    {0, 0, 0, 0, 0, 0},
};

// Built-in table B (25xx family): thirty-nine regions and the all-zero row.
const TvFltRegion TvBuiltInTableB[40] = {
    {0x07, 0, 0, 0x40000, 0x000000, 0x03FFFF},  {0x11, 0, 0, 0x40000, 0x040000, 0x07FFFF},
    {0x01, 0, 0, 0x40000, 0x080000, 0x0BFFFF},  {0x12, 0, 0, 0x30000, 0x0C0000, 0x0EFFFF},
    {0x87, 0, 0, 0x8000, 0x0F0000, 0x0F7FFF},   {0x88, 0, 0, 0x8000, 0x0F8000, 0x0FFFFF},
    {0x13, 0, 0, 0x10000, 0x100000, 0x10FFFF},  {0x50, 0, 0, 0x200, 0x110000, 0x1101FF},
    {0x51, 0, 0, 0x200, 0x110200, 0x1103FF},    {0x52, 0, 0, 0x200, 0x110400, 0x1105FF},
    {0x53, 0, 0, 0x200, 0x110600, 0x1107FF},    {0x58, 0, 0, 0xF800, 0x110800, 0x11FFFF},
    {0x14, 0, 0, 0x200, 0x120000, 0x1201FF},    {0x15, 0, 0, 0x200, 0x120200, 0x1203FF},
    {0x16, 0, 0, 0x200, 0x120400, 0x1205FF},    {0x17, 0, 0, 0x200, 0x120600, 0x1207FF},
    {0x18, 0, 0, 0xF800, 0x120800, 0x12FFFF},   {0x19, 0, 0, 0x10000, 0x130000, 0x13FFFF},
    {0x1A, 0, 0, 0x80, 0x140000, 0x14007F},     {0x1B, 0, 0, 0xF80, 0x140080, 0x140FFF},
    {0x1C, 0, 0, 0x1000, 0x141000, 0x141FFF},   {0x26, 0, 0, 0x1000, 0x142000, 0x142FFF},
    {0x08, 0, 0, 0x5000, 0x143000, 0x147FFF},   {0x2B, 0, 0, 0x8000, 0x148000, 0x14FFFF},
    {0x1D, 0, 0, 0x800, 0x150000, 0x1507FF},    {0x1E, 0, 0, 0x800, 0x150800, 0x150FFF},
    {0x1F, 0, 0, 0x800, 0x151000, 0x1517FF},    {0x20, 0, 0, 0x800, 0x151800, 0x151FFF},
    {0x27, 0, 0, 0xE000, 0x152000, 0x15FFFF},   {0x21, 0, 0, 0x8000, 0x160000, 0x167FFF},
    {0x22, 0, 0, 0x8000, 0x168000, 0x16FFFF},   {0x29, 0, 0, 0x4000, 0x170000, 0x173FFF},
    {0x2A, 0, 0, 0x4000, 0x174000, 0x177FFF},   {0x28, 0, 0, 0x8000, 0x178000, 0x17FFFF},
    {0x23, 0, 0, 0x40000, 0x180000, 0x1BFFFF},  {0x24, 0, 0, 0x40000, 0x1C0000, 0x1FFFFF},
    {0x30, 0, 0, 0x10000, 0x120000, 0x12FFFF},  {0x31, 0, 0, 0x10000, 0x150000, 0x15FFFF},
    {0xFF, 0, 0, 0x200000, 0x000000, 0x1FFFFF}, {0, 0, 0, 0, 0, 0},
};
// Lookups read the rows as raw bytes at offsets 0, 4, 8 and 12 with a step of 16, just like rows
// from flash. 11 rows of 16 make 176 bytes and 40 make 640, so padding or a changed field would
// stop the build here.
static_assert(sizeof(TvBuiltInTableA) == 176 && sizeof(TvBuiltInTableB) == 640);

// The family decides the width of region codes, where the layout table is read from and whether a
// built-in table exists. A device id has to be added here first: TvGetOptionRomTable refuses an
// unlisted one, and the region lookups then find nothing.
TvFlashFamily TvGetFlashFamily(USHORT DeviceId) {
    switch (DeviceId) {
        case 0x2422:
        case 0x2432:
        case 0x5432:
            return TV_FLASH_24XX;
        case 0x2532:
        case 0x2533:
            return TV_FLASH_25XX;
        case 0x8031:
            return TV_FLASH_QUENNA_FCOE;
        case 0x2031:
            return TV_FLASH_QUENNA_FC;
        case 0x2071:
        case 0x2171:
        case 0x2261:
        case 0x2271:
        case 0x2371:
            return TV_FLASH_TOLLIS;
        case 0x2081:
        case 0x2089:
        case 0x2281:
        case 0x2289:
            return TV_FLASH_DRAVO;
        default:
            return TV_FLASH_UNSUPPORTED;
    }
}

namespace {

// The 16-bit sum of Words little-endian words, word Skip left out, negated.
USHORT TvNegatedSum16(const UCHAR* Bytes, ULONG Words, ULONG Skip) {
    USHORT sum = 0;
    for (ULONG w = 0; w < Words; w++) {
        // The skipped word is where the block stores its own checksum, so the result can be
        // compared with that word directly.
        if (w != Skip) {
            sum = (USHORT)(sum + FcReadLe16(Bytes + 2 * w));
        }
    }
    // The subtraction wraps at 16 bits: words 0x0001 and 0x0100 add up to 0x0101 and give 0xFEFF,
    // which brings the total back to 0 when added.
    return (USHORT)(0U - sum);
}

// A layout table in the cache is valid when its version is not 0, its header and region
// entries lie inside the 4,096-byte cache, and its checksum adds up.
BOOLEAN TvFltValid(const UCHAR* Flt) {
    const USHORT version = FcReadLe16(Flt);
    const ULONG length = FcReadLe16(Flt + 2);
    // Version 0 has to be refused by itself, because a cache full of zeros has a matching checksum
    // of 0. Erased flash gives a length of 0xFFFF and fails the size test, which also keeps the
    // sum below inside the cache.
    if (version == 0 || length + TV_FLT_HEADER_BYTES > TV_FLT_CACHE_BYTES) {
        return FALSE;
    }
    // The length counts the entries without the header, so the header is added; word 2, at byte 4,
    // is the stored checksum.
    return TvNegatedSum16(Flt, (length + TV_FLT_HEADER_BYTES) / 2, 2) == FcReadLe16(Flt + 4);
}

// Fills the layout-table cache from flash unless it is filled already.
VOID TvFillFltCache(TvDeviceExtension* Adapter, TvFlashFamily Family, PCSTR ReadMessage,
                    PCSTR CacheMessage) {
    // The table is read from flash once and then served from memory, so a layout rewritten in
    // flash is not seen until this flag is cleared.
    if (Adapter->FltCached) {
        TvDebug(TV_DBG_STARTUP, Adapter, CacheMessage);
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, ReadMessage);
    if (Family == TV_FLASH_24XX) {
        TvFlashReadRegion24(Adapter, Adapter->FltCacheDwords, TV_FLT_24XX_FIRST_DWORD,
                            TV_FLT_24XX_LAST_DWORD);
    } else {
        // The last dword is included: for a table at 0x141000 the read runs from dword 0x50400 to
        // 0x507FF, which is 1,024 dwords or 4,096 bytes.
        TvFlashReadRegion24(Adapter, Adapter->FltCacheDwords, Adapter->FltAddress / 4,
                            (Adapter->FltAddress + TV_FLT_CACHE_BYTES) / 4 - 1);
    }
    // Set whatever was read. Validity is tested by the callers on each use, so a bad table stays
    // cached and is refused each time without another read.
    Adapter->FltCached = 1;
}

// The two older families use the first four bytes of a row as the code. On the others only the low
// two bytes are the code, and byte 2 holds the attributes.
BOOLEAN TvHas32BitCodes(TvFlashFamily Family) {
    return Family == TV_FLASH_24XX || Family == TV_FLASH_25XX;
}

// A newer row with code 0x87 and attribute 0x01 starts with the dword 0x00010087; comparing 32
// bits would miss it, while the 16-bit compare sees 0x0087.
BOOLEAN TvCodeMatches(const UCHAR* Entry, ULONG Region, BOOLEAN Wide) {
    return Wide ? FcReadLe32(Entry) == Region : FcReadLe16(Entry) == (USHORT)Region;
}

// First entry of the current table whose code matches; NULL when none (or no table).
const UCHAR* TvFindRegionEntry(TvDeviceExtension* Adapter, ULONG Region, PCSTR FailedMessage,
                               PCSTR MissingMessage) {
    const UCHAR* entries = nullptr;
    ULONG size = 0;
    if (!TvGetOptionRomTable(Adapter, Adapter->DeviceId, &entries, &size)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, FailedMessage);
        return nullptr;
    }
    // The width follows the adapter's family, not the source of the table. The built-in rows have
    // zeros after the code, so they match at 32 bits as well.
    const BOOLEAN wide = TvHas32BitCodes(TvGetFlashFamily(Adapter->DeviceId));
    // A flash table reports its length + 16, so this gives length / 16 rows; table B gives 640 /
    // 16 - 1 = 39. The size is at least 16, so an empty table gives 0 and no wrap below zero.
    const ULONG count = size / 16 - 1;  // never reaches the zero row of a built-in table
    for (ULONG i = 0; i < count; i++) {
        const UCHAR* entry = entries + 16 * i;
        if (TvCodeMatches(entry, Region, wide)) {
            return entry;
        }
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, MissingMessage, Region);
    return nullptr;
}

}  // namespace

// Hands out the layout table of the family: the cached flash table when it is valid (and the
// built-in override is off), else table A (24xx) or table B (25xx); the newer families then
// have none and log 0xF0260000 once. Size is the table length + 16.
BOOLEAN TvGetOptionRomTable(TvDeviceExtension* Adapter, USHORT DeviceId, const UCHAR** Entries,
                            PULONG Size) {
    // The family comes from the DeviceId argument, while the cache and the flags belong to the
    // adapter, so the two have to describe the same device. The callers here pass the adapter's
    // own id.
    const TvFlashFamily family = TvGetFlashFamily(DeviceId);
    if (family == TV_FLASH_UNSUPPORTED) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetOptionRomTable: DeviceId %x is not supported\n",
                DeviceId);
        return FALSE;
    }
    TvFillFltCache(
        Adapter, family,
        "TvGetOptionRomTable: Reading FLT from flash and save to cache (no validation yet)\n",
        "TvGetOptionRomTable: Reading FLT from cache\n");
    // The override is tested first, so once it is set even a valid flash table is passed over. The
    // entries handed out point into the adapter's cache and are not a copy; they change if the
    // cache is filled again.
    if (!Adapter->UseBuiltInTable && TvFltValid(Adapter->FltCache)) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvGetOptionRomTable: Found valid option rom table in flash\n");
        *Entries = Adapter->FltCache + TV_FLT_HEADER_BYTES;
        *Size = FcReadLe16(Adapter->FltCache + 2) + 16;
        return TRUE;
    }
    // Reached with a bad flash table or with the override on; both end in the same built-in table.
    if (family == TV_FLASH_24XX) {
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvGetOptionRomTable: Invalid option rom table in flash, using hardcoded table now\n");
        *Entries = (const UCHAR*)TvBuiltInTableA;
        *Size = sizeof(TvBuiltInTableA);
        return TRUE;
    }
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "TvGetOptionRomTable: Invalid option rom table in flash, using hardcoded table now if applicable\n");
    if (family == TV_FLASH_25XX) {
        *Entries = (const UCHAR*)TvBuiltInTableB;
        *Size = sizeof(TvBuiltInTableB);
        return TRUE;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetOptionRomTable: no valid FLT in flash, return error\n");
    // A lookup is made for each region wanted, so without this flag one bad table would fill the
    // system log with the same error. The debug line above still comes out each time.
    if (!Adapter->FltErrorLogged) {
        TvLogError(Adapter, nullptr, TV_ERR_NO_FW_REGION, TV_ERR_NO_FW_REGION);
        Adapter->FltErrorLogged = 1;
    }
    return FALSE;
}

// Gives a byte address; the flash readers take dword addresses, so callers divide by 4. A missing
// region has its own value instead of 0 because 0 is a real begin: region 0x07 starts there in
// both built-in tables.
ULONG TvGetLayoutRegionBeg(TvDeviceExtension* Adapter, ULONG Region) {
    const UCHAR* entry =
        TvFindRegionEntry(Adapter, Region, "TvGetLayoutRegionBeg: TvGetOptionRomTable failed\n",
                          "TvGetLayoutRegionBeg: cannot find region=%x\n");
    return entry != nullptr ? FcReadLe32(entry + 8) : TV_REGION_NOT_FOUND;
}

// Begin and size come from two separate searches. Both stop at the first row with the code, so
// they belong to the same row as long as the table in use does not change in between.
ULONG TvGetLayoutRegionSize(TvDeviceExtension* Adapter, ULONG Region) {
    const UCHAR* entry =
        TvFindRegionEntry(Adapter, Region, "TvGetLayoutRegionSize: TvGetOptionRomTable failed\n",
                          "TvGetLayoutRegionSize: cannot find region=%x\n");
    return entry != nullptr ? FcReadLe32(entry + 4) : TV_REGION_NOT_FOUND;
}

// Begin of region 1A by a plain scan of every row, the zero row included; 0 when none.
ULONG TvFlashGetFlashDescTableOffset(TvDeviceExtension* Adapter) {
    const UCHAR* entries = nullptr;
    ULONG size = 0;
    if (!TvGetOptionRomTable(Adapter, Adapter->DeviceId, &entries, &size)) {
        return 0;
    }
    for (ULONG i = 0; i < size / 16; i++) {
        // Compares 32 bits for every family, so a newer row with attribute bits set does not match
        // here. TvFlashGetFlashDescTable takes the resulting 0 as not found and looks the region
        // up again by its 16-bit code.
        if (FcReadLe32(entries + 16 * i) == TV_REGION_FDT) {
            return FcReadLe32(entries + 16 * i + 8);
        }
    }
    return 0;
}

// Joins the attributes of each region that the range touches into one mask, so a range over two
// regions carries the bits of both. The older families get 0 because their rows have no attribute
// byte; 0 also comes back when no table is available.
ULONG TvGetAttributeOfRange(TvDeviceExtension* Adapter, ULONG Begin, ULONG Length) {
    const TvFlashFamily family = TvGetFlashFamily(Adapter->DeviceId);
    if (family == TV_FLASH_24XX || family == TV_FLASH_25XX || family == TV_FLASH_UNSUPPORTED) {
        return 0;
    }
    const UCHAR* entries = nullptr;
    ULONG size = 0;
    if (!TvGetOptionRomTable(Adapter, Adapter->DeviceId, &entries, &size)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetAttributeOfRange: TvGetOptionRomTable failed\n");
        return 0;
    }
    // Code 0x02 counts as FC firmware only on these two families; elsewhere its restart bit adds
    // nothing to the result.
    const BOOLEAN twoImages = family == TV_FLASH_TOLLIS || family == TV_FLASH_DRAVO;
    // The last byte is included, so Length has to be at least 1. Begin 0x1000 with Length 0x1000
    // ends at 0x1FFF.
    const ULONG last = Begin + Length - 1;
    ULONG result = 0;
    for (ULONG i = 0; i < size / 16 - 1; i++) {
        const UCHAR* entry = entries + 16 * i;
        const USHORT code = FcReadLe16(entry);
        const UCHAR attributes = entry[2];
        // Both ends of a row are inclusive too. For the range 0x1000 to 0x1FFF a region ending at
        // 0x0FFF is left out, and one starting at 0x1FFF still counts.
        if (FcReadLe32(entry + 8) > last || FcReadLe32(entry + 12) < Begin) {
            continue;
        }
        if (attributes & 0x01) {
            result |= 0x01;  // read-only
        }
        // The restart attribute does not tell what to restart; that follows from the region code,
        // and a code not listed here adds no bit.
        if (attributes & 0x02) {
            if (code == 0x01 || (twoImages && code == 0x02)) {
                result |= 0x02;  // restart the FC firmware
            } else if (code == 0xA4) {
                result |= 0x10;  // restart the FCoE firmware
            } else if (code == 0x40) {
                result |= 0x04;  // restart the MPI firmware
            }
        }
        // Unlike the restart attribute, this one is passed on for every region code, as a
        // different bit.
        if (attributes & 0x04) {
            result |= 0x08;
        }
    }
    return result;
}

// The map lies behind the layout table in the same cache, so no further flash read is needed. It
// gives the adapter its port number and the places of its NVRAM and VPD data; on FALSE those
// fields are left as they were.
BOOLEAN TvGetFPCM(TvDeviceExtension* Adapter) {
    const TvFlashFamily family = TvGetFlashFamily(Adapter->DeviceId);
    if (family != TV_FLASH_QUENNA_FCOE) {
        return FALSE;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvGetFPCM: Entering\n");
    TvFillFltCache(Adapter, family, "TvGetFPCM: Reading FLT from flash and save to cache\n",
                   "TvGetFPCM: Reading FLT from cache\n");
    const UCHAR* flt = Adapter->FltCache;
    // The place of the map is worked out from the table's length, so that length has to pass the
    // check before it is used.
    if (TvFltValid(flt)) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvGetFPCM: Found valid FLT\n");
        const ULONG at = 24 + FcReadLe16(flt + 2);
        // The 16 header bytes must lie in the cache before they are read. With a table length of
        // 0x200 the map starts at 536 and its header ends at 552.
        if (at + 16 <= TV_FLT_CACHE_BYTES) {
            const UCHAR* fpcm = flt + at;
            const USHORT version = FcReadLe16(fpcm);
            const ULONG length = FcReadLe16(fpcm + 2);
            const USHORT count = FcReadLe16(fpcm + 6);
            const ULONG signature = FcReadLe32(fpcm + 12);
            // The length in the header is checked before it drives the sum: at least the header
            // itself, and not past the end of the cache. A map at 536 may be 3,560 bytes long at
            // most.
            const BOOLEAN inCache = length >= 16 && at + length <= TV_FLT_CACHE_BYTES;
            // The 0 only fills the debug line for a length that was refused; the test below looks
            // at inCache first, so it cannot pass as a matching checksum.
            const USHORT computed = inCache ? TvNegatedSum16(fpcm, length / 2, 2) : 0;
            TvDebug(TV_DBG_FLOW, Adapter, "TvGetFPCM: Version       = %x\n", version);
            TvDebug(TV_DBG_FLOW, Adapter, "TvGetFPCM: Length        = %x\n", length);
            TvDebug(TV_DBG_FLOW, Adapter, "TvGetFPCM: Checksum      = %x vs checkSum = %x\n",
                    FcReadLe16(fpcm + 4), computed);
            TvDebug(TV_DBG_FLOW, Adapter, "TvGetFPCM: NumberEntries = %d\n", count);
            TvDebug(TV_DBG_FLOW, Adapter, "TvGetFPCM: SizeEntry     = %d\n", FcReadLe16(fpcm + 8));
            TvDebug(TV_DBG_FLOW, Adapter, "TvGetFPCM: Signature     = %x\n", signature);
            // The last condition keeps the entries within the part the checksum covers: a length
            // of 48 allows (48 - 16) / 8 = 4 entries. The count is widened to ULONG before it is
            // multiplied.
            if (inCache && version != 0 && computed == FcReadLe16(fpcm + 4) &&
                signature == TV_FPCM_SIGNATURE && 16 + 8 * (ULONG)count <= length) {
                TvDebug(TV_DBG_STARTUP, Adapter, "TvGetFPCM: Found valid FPCM\n");
                for (ULONG i = 0; i < count; i++) {
                    const UCHAR* entry = fpcm + 16 + 8 * i;
                    // Bytes 0 and 1 of an entry are the PCI function; port number and the NVRAM
                    // and VPD region codes are at bytes 3, 4 and 5. The first entry for the
                    // function is used.
                    if (FcReadLe16(entry) != Adapter->FunctionNumber) {
                        continue;
                    }
                    Adapter->FpcmPortNumber = entry[3];
                    Adapter->FpcmNvramRegion = entry[4];
                    Adapter->FpcmVpdRegion = entry[5];
                    // The map holds region codes, not addresses, so each goes through the layout
                    // table. A code that the table lacks stores TV_REGION_NOT_FOUND, and the
                    // function still returns TRUE.
                    Adapter->NvramFlashOffset = TvGetLayoutRegionBeg(Adapter, entry[4]);
                    Adapter->VpdFlashOffset = TvGetLayoutRegionBeg(Adapter, entry[5]);
                    TvDebug(
                        TV_DBG_STARTUP, Adapter,
                        "TvGetFPCM: Found functionNumber=%d PortNumber=%d NvramRegion=%x VpdRegion=%x\n",
                        Adapter->FunctionNumber, entry[3], entry[4], entry[5]);
                    return TRUE;
                }
            }
        }
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetFPCM: FPCM not found in flash\n");
    return FALSE;
}

// Reads and checks the flash descriptor table: the stored (or found) address, one retry at
// region 1A (or dword 0x11000 on the 24xx family), 31 dwords after the signature, none of them
// all ones, and a 16-bit word sum of 0.
BOOLEAN TvFlashGetFlashDescTable(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_STARTUP, Adapter, "TvFlashGetFlashDescTable: enter\n");
    // True for every family but the 24xx, not just the 25xx: these take the address from the
    // layout table, while the 24xx has a fixed dword.
    const BOOLEAN class25 = TvGetFlashFamily(Adapter->DeviceId) != TV_FLASH_24XX;
    // Holds a dword address, with 0 for not known yet, so the layout search is skipped on later
    // calls.
    ULONG address = Adapter->FdtDwordAddress;
    if (address == 0) {
        // From bytes to dwords: region 1A of table B begins at 0x140000, which is dword 0x50000.
        // Table A has no such region, so with it the result is 0 and the fixed dword below is
        // used.
        address = TvFlashGetFlashDescTableOffset(Adapter) / 4;
    }
    if (address == 0) {
        if (class25) {
            const ULONG begin = TvGetLayoutRegionBeg(Adapter, TV_REGION_FDT);
            if (begin == TV_REGION_NOT_FOUND) {
                TvDebug(
                    TV_DBG_ALWAYS, Adapter,
                    "TvFlashGetFlashDescTable: cannot find fdt offset in flash, return error\n");
                return FALSE;
            }
            address = begin / 4;
        } else {
            address = TV_FDT_24XX_DWORD;
        }
    }
    // Stored before the signature is looked at. The retry below changes only the local address, so
    // a later call starts again from this one.
    Adapter->FdtDwordAddress = address;

    ULONG signature = TvReadFlashDword24(Adapter, address);
    // A stored address may not point at the table, so the place given by the layout is tried once
    // before giving up.
    if (signature != TV_FDT_SIGNATURE) {
        if (class25) {
            const ULONG begin = TvGetLayoutRegionBeg(Adapter, TV_REGION_FDT);
            if (begin == TV_REGION_NOT_FOUND) {
                TvDebug(
                    TV_DBG_ALWAYS, Adapter,
                    "TvFlashGetFlashDescTable: Cannot find fdt offset in flash for Tarquel, return error\n");
                return FALSE;
            }
            address = begin / 4;
        } else {
            address = TV_FDT_24XX_DWORD;
        }
        signature = TvReadFlashDword24(Adapter, address);
    }
    if (signature != TV_FDT_SIGNATURE) {
        // All ones is what erased flash reads as, so it is logged as an absent table and not as a
        // damaged one. Both cases end the same way.
        if (signature == 0xFFFFFFFF) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFlashGetFlashDescTable:  FlashDescTable not present %x\n", signature);
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFlashGetFlashDescTable: Invalid FlashDescTable Sig %x\n", signature);
        }
        // Marks that the table was looked for, so a reader of these fields must test FdtValid as
        // well. The two returns above for a missing region leave both fields as they were.
        Adapter->FdtRead = 1;
        Adapter->FdtValid = 0;
        return FALSE;
    }

    BOOLEAN valid = TRUE;
    Adapter->FdtDwords[0] = signature;
    for (ULONG i = 1; i < TV_FDT_BYTES / 4; i++) {
        ULONG value = TvReadFlashDword24(Adapter, address + i);
        // An all-ones dword makes the table invalid, yet the loop goes on, so the remaining dwords
        // are replaced too and none are left over from an earlier read.
        if (value == 0xFFFFFFFF) {
            value = 0;
            valid = FALSE;
        }
        Adapter->FdtDwords[i] = value;
    }
    USHORT sum = 0;
    // The sum runs over the dwords just stored, with the table's own checksum among them, so a
    // good table adds up to 0. It is also taken when an erased dword has already failed the table,
    // which only adds the debug line.
    for (ULONG w = 0; w < TV_FDT_BYTES / 2; w++) {
        sum = (USHORT)(sum + FcReadLe16(Adapter->Fdt + 2 * w));
    }
    if (sum != 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvFlashGetFlashDescTable: Bad CheckSum %x\n", sum);
        valid = FALSE;
    }
    // Both fields are set after the last check, so FdtValid stands for the whole table: signature,
    // no erased dwords and the sum.
    Adapter->FdtRead = 1;
    Adapter->FdtValid = valid ? 1 : 0;
    return valid;
}
