// Little-endian and big-endian field access on byte images (MQEs, payloads, queue entries).
// Model-internal helpers; they touch only the buffer they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::corvane::bytes {

// Reads and writes 16-, 24- and 32-bit fields one byte at a time, so results depend on neither the
// host's byte order nor the buffer's alignment. The pointer versions check no bounds; their
// callers must guarantee offset plus field width. The vector versions test the size first and then
// call them.
inline uint16_t le16(const uint8_t* p, size_t o) {
    return uint16_t(p[o] | (p[o + 1] << 8));
}
inline uint32_t le32(const uint8_t* p, size_t o) {
    // Each byte is widened before shifting, since a promoted int shifted by 24 could reach the
    // sign bit.
    return uint32_t(p[o]) | (uint32_t(p[o + 1]) << 8) | (uint32_t(p[o + 2]) << 16) |
           (uint32_t(p[o + 3]) << 24);
}
inline void put16(uint8_t* p, size_t o, uint16_t v) {
    p[o] = uint8_t(v);
    p[o + 1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[o + i] = uint8_t(v >> (8 * i));
}
inline uint32_t be32(const uint8_t* p, size_t o) {
    return (uint32_t(p[o]) << 24) | (uint32_t(p[o + 1]) << 16) | (uint32_t(p[o + 2]) << 8) |
           uint32_t(p[o + 3]);
}
inline uint32_t be24(const uint8_t* p, size_t o) {
    return (uint32_t(p[o]) << 16) | (uint32_t(p[o + 1]) << 8) | uint32_t(p[o + 2]);
}
inline uint16_t be16(const uint8_t* p, size_t o) {
    return uint16_t((p[o] << 8) | p[o + 1]);
}
inline void putbe32(uint8_t* p, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[o + i] = uint8_t(v >> (24 - 8 * i));
}
inline void putbe24(uint8_t* p, size_t o, uint32_t v) {
    // Bits 24-31 are dropped: 0x12345678 is stored as 34 56 78.
    p[o] = uint8_t(v >> 16);
    p[o + 1] = uint8_t(v >> 8);
    p[o + 2] = uint8_t(v);
}
inline void putbe16(uint8_t* p, size_t o, uint16_t v) {
    p[o] = uint8_t(v >> 8);
    p[o + 1] = uint8_t(v);
}

// Bounded access to a payload vector: reads past the end yield 0, writes grow nothing.
inline uint32_t le32(const std::vector<uint8_t>& v, size_t o) {
    // In a 20-byte vector, offset 16 is the last one that reads; 17 yields 0.
    return o + 4 <= v.size() ? le32(v.data(), o) : 0;
}
inline uint16_t le16(const std::vector<uint8_t>& v, size_t o) {
    return o + 2 <= v.size() ? le16(v.data(), o) : 0;
}
inline void put32(std::vector<uint8_t>& v, size_t o, uint32_t x) {
    // A field that straddles the end is dropped whole, never written in part.
    if (o + 4 <= v.size())
        put32(v.data(), o, x);
}
inline void put16(std::vector<uint8_t>& v, size_t o, uint16_t x) {
    if (o + 2 <= v.size())
        put16(v.data(), o, x);
}

}  // namespace sim::corvane::bytes
