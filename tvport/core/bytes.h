// Little-endian field access in byte images (NVRAM, flash tables, configuration space), safe at
// any alignment. Flash and NVRAM formats are little-endian unless said otherwise.
#pragma once

#include <ntdef.h>

FORCEINLINE USHORT TvGet16(const UCHAR* P) {
    return (USHORT)(P[0] | (P[1] << 8));
}
FORCEINLINE ULONG TvGet32(const UCHAR* P) {
    return (ULONG)P[0] | ((ULONG)P[1] << 8) | ((ULONG)P[2] << 16) | ((ULONG)P[3] << 24);
}
FORCEINLINE VOID TvPut16(UCHAR* P, USHORT V) {
    P[0] = (UCHAR)V;
    P[1] = (UCHAR)(V >> 8);
}
FORCEINLINE VOID TvPut32(UCHAR* P, ULONG V) {
    P[0] = (UCHAR)V;
    P[1] = (UCHAR)(V >> 8);
    P[2] = (UCHAR)(V >> 16);
    P[3] = (UCHAR)(V >> 24);
}
FORCEINLINE ULONG TvSwap32(ULONG V) {
    return (V >> 24) | ((V >> 8) & 0xFF00) | ((V << 8) & 0xFF0000) | (V << 24);
}
