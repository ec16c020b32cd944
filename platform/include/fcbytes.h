// Byte-order field access for driver code: little-endian fields of firmware records, NVRAM and
// flash images, big-endian words of FC payloads and firmware files, at byte Offset of Buffer and
// at any alignment. Not a Windows header: the project's own, kept here because this is the one
// folder the code of both drivers includes. Touches only the bytes it is given; any IRQL.
#pragma once

#include <ntdef.h>

FORCEINLINE USHORT FcReadLe16(const UCHAR* Buffer, ULONG Offset = 0) {
    return (USHORT)(Buffer[Offset] | (Buffer[Offset + 1] << 8));
}
FORCEINLINE ULONG FcReadLe32(const UCHAR* Buffer, ULONG Offset = 0) {
    return FcReadLe16(Buffer, Offset) | ((ULONG)FcReadLe16(Buffer, Offset + 2) << 16);
}
FORCEINLINE USHORT FcReadBe16(const UCHAR* Buffer, ULONG Offset = 0) {
    return (USHORT)((Buffer[Offset] << 8) | Buffer[Offset + 1]);
}
FORCEINLINE ULONG FcReadBe32(const UCHAR* Buffer, ULONG Offset = 0) {
    return ((ULONG)Buffer[Offset] << 24) | ((ULONG)Buffer[Offset + 1] << 16) |
           ((ULONG)Buffer[Offset + 2] << 8) | Buffer[Offset + 3];
}
FORCEINLINE VOID FcWriteLe16(UCHAR* Buffer, ULONG Offset, USHORT Value) {
    Buffer[Offset] = (UCHAR)Value;
    Buffer[Offset + 1] = (UCHAR)(Value >> 8);
}
FORCEINLINE VOID FcWriteLe32(UCHAR* Buffer, ULONG Offset, ULONG Value) {
    FcWriteLe16(Buffer, Offset, (USHORT)Value);
    FcWriteLe16(Buffer, Offset + 2, (USHORT)(Value >> 16));
}
FORCEINLINE VOID FcWriteBe16(UCHAR* Buffer, ULONG Offset, USHORT Value) {
    Buffer[Offset] = (UCHAR)(Value >> 8);
    Buffer[Offset + 1] = (UCHAR)Value;
}
FORCEINLINE VOID FcWriteBe32(UCHAR* Buffer, ULONG Offset, ULONG Value) {
    for (ULONG i = 0; i < 4; i++) {
        Buffer[Offset + i] = (UCHAR)(Value >> (24 - 8 * i));
    }
}
// The writers at the start of Buffer.
FORCEINLINE VOID FcWriteLe16(UCHAR* Buffer, USHORT Value) {
    FcWriteLe16(Buffer, 0, Value);
}
FORCEINLINE VOID FcWriteLe32(UCHAR* Buffer, ULONG Value) {
    FcWriteLe32(Buffer, 0, Value);
}
// The four bytes of Value in reverse order.
FORCEINLINE ULONG FcByteSwap32(ULONG Value) {
    return (Value >> 24) | ((Value >> 8) & 0xFF00) | ((Value << 8) & 0xFF0000) | (Value << 24);
}
