// Small helpers of the management code: 32-byte copy, UTF-16 to byte text, and the check of an
// OEM QoS table. Pure functions over caller buffers; any IRQL.
#include "tvport/mgmt/flash.h"

#define TV_ZQOS_HEADER_BYTES 16
#define TV_ZQOS_ENTRY_BYTES 32
#define TV_ZQOS_MAX_ENTRIES 64
#define TV_ZQOS_INVALID 3

VOID TvCopyBytes32(PVOID Destination, const VOID* Source) {
    PUCHAR d = (PUCHAR)Destination;
    const UCHAR* s = (const UCHAR*)Source;
    for (ULONG i = 0; i < 32; i++) {
        d[i] = s[i];
    }
}

// Zeroes Size bytes, then copies the low byte of each character until a zero character or Size
// characters; the text is terminated only when fewer than Size characters were copied.
VOID TvCopyWideToAnsi(PCWSTR Text, PUCHAR Buffer, ULONG Size) {
    TvZeroMemory(Buffer, Size);
    for (ULONG i = 0; i < Size && Text != nullptr && Text[i] != 0; i++) {
        Buffer[i] = (UCHAR)Text[i];
    }
}

// Zeroes Size bytes, then widens each byte to one UTF-16 unit until the text's zero byte or
// Size / 2 units; the text is terminated only when fewer units than that were copied.
VOID TvCopyAnsiToWide(const UCHAR* Text, PWCHAR Buffer, ULONG Size) {
    TvZeroMemory(Buffer, Size);
    for (ULONG i = 0; i < Size / 2 && Text != nullptr && Text[i] != 0; i++) {
        Buffer[i] = (WCHAR)Text[i];
    }
}

// 0 when the table is a valid "ZQOS" table of at most MaxLength bytes, else 3 with a message
// naming the fault.
ULONG TvZcsmiCheckValidQoSData(TvDeviceExtension* Adapter, const UCHAR* Table, ULONG MaxLength) {
    if (MaxLength < TV_ZQOS_HEADER_BYTES || Table[0] != 'Z' || Table[1] != 'Q' || Table[2] != 'O' ||
        Table[3] != 'S') {
        TvDebug(TV_DBG_ERROR, Adapter, "TvZcsmiCheckValidQoSData: invalid signature\n");
        return TV_ZQOS_INVALID;
    }
    if (FcReadLe16(Table + 4) != 1) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvZcsmiCheckValidQoSData: invalid version %x\n",
                FcReadLe16(Table + 4));
        return TV_ZQOS_INVALID;
    }
    const ULONG length = FcReadLe16(Table + 6);
    const ULONG entries = FcReadLe16(Table + 10);
    if (entries > TV_ZQOS_MAX_ENTRIES || length > MaxLength ||
        length != TV_ZQOS_HEADER_BYTES + TV_ZQOS_ENTRY_BYTES * entries) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvZcsmiCheckValidQoSData: invalid length %x entries %x\n",
                length, entries);
        return TV_ZQOS_INVALID;
    }
    if (FcReadLe16(Table + 12) != TV_ZQOS_ENTRY_BYTES) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvZcsmiCheckValidQoSData: invalid entry size %x\n",
                FcReadLe16(Table + 12));
        return TV_ZQOS_INVALID;
    }
    USHORT sum = 0;
    for (ULONG w = 0; w < length / 2; w++) {
        if (w != 4) {
            sum = (USHORT)(sum + FcReadLe16(Table + 2 * w));
        }
    }
    if ((USHORT)(0U - sum) != FcReadLe16(Table + 8)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvZcsmiCheckValidQoSData: invalid checksum %x\n",
                FcReadLe16(Table + 8));
        return TV_ZQOS_INVALID;
    }
    return 0;
}
