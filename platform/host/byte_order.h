// Byte-order field access on byte images, for the device models, the stand-ins, the fixtures and
// the tests: little-endian (firmware entries, queue entries, NVRAM) and big-endian (FC and SCSI
// payloads), at byte offset `o` of `p`. The pointer forms trust the caller with the bounds; the
// vector forms are bounded: a read past the end yields 0 and a write past the end does nothing.
// Driver code has its own header, platform/include/fcbytes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// ---- little-endian ----

inline uint16_t le16(const uint8_t* p, size_t o = 0) {
    return uint16_t(p[o] | (p[o + 1] << 8));
}
inline uint32_t le32(const uint8_t* p, size_t o = 0) {
    return le16(p, o) | (uint32_t(le16(p, o + 2)) << 16);
}
inline uint64_t le64(const uint8_t* p, size_t o = 0) {
    return le32(p, o) | (uint64_t(le32(p, o + 4)) << 32);
}
inline void put_le16(uint8_t* p, size_t o, uint16_t v) {
    p[o] = uint8_t(v);
    p[o + 1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, size_t o, uint32_t v) {
    put_le16(p, o, uint16_t(v));
    put_le16(p, o + 2, uint16_t(v >> 16));
}
inline void put_le64(uint8_t* p, size_t o, uint64_t v) {
    put_le32(p, o, uint32_t(v));
    put_le32(p, o + 4, uint32_t(v >> 32));
}

// ---- big-endian ----

inline uint16_t be16(const uint8_t* p, size_t o = 0) {
    return uint16_t((p[o] << 8) | p[o + 1]);
}
inline uint32_t be24(const uint8_t* p, size_t o = 0) {
    return (uint32_t(p[o]) << 16) | be16(p, o + 1);
}
inline uint32_t be32(const uint8_t* p, size_t o = 0) {
    return (uint32_t(be16(p, o)) << 16) | be16(p, o + 2);
}
inline uint64_t be64(const uint8_t* p, size_t o = 0) {
    return (uint64_t(be32(p, o)) << 32) | be32(p, o + 4);
}
inline void put_be16(uint8_t* p, size_t o, uint16_t v) {
    p[o] = uint8_t(v >> 8);
    p[o + 1] = uint8_t(v);
}
inline void put_be24(uint8_t* p, size_t o, uint32_t v) {
    p[o] = uint8_t(v >> 16);
    put_be16(p, o + 1, uint16_t(v));
}
inline void put_be32(uint8_t* p, size_t o, uint32_t v) {
    put_be16(p, o, uint16_t(v >> 16));
    put_be16(p, o + 2, uint16_t(v));
}
inline void put_be64(uint8_t* p, size_t o, uint64_t v) {
    put_be32(p, o, uint32_t(v >> 32));
    put_be32(p, o + 4, uint32_t(v));
}

// The writers at the start of p.
inline void put_le16(uint8_t* p, uint16_t v) {
    put_le16(p, 0, v);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    put_le32(p, 0, v);
}
inline void put_le64(uint8_t* p, uint64_t v) {
    put_le64(p, 0, v);
}
inline void put_be16(uint8_t* p, uint16_t v) {
    put_be16(p, 0, v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    put_be32(p, 0, v);
}
inline void put_be64(uint8_t* p, uint64_t v) {
    put_be64(p, 0, v);
}

// ---- bounded, on a byte vector ----

inline bool fits_at(const std::vector<uint8_t>& v, size_t o, size_t n) {
    return o <= v.size() && n <= v.size() - o;
}
inline uint16_t le16(const std::vector<uint8_t>& v, size_t o) {
    return fits_at(v, o, 2) ? le16(v.data(), o) : 0;
}
inline uint32_t le32(const std::vector<uint8_t>& v, size_t o) {
    return fits_at(v, o, 4) ? le32(v.data(), o) : 0;
}
inline uint64_t le64(const std::vector<uint8_t>& v, size_t o) {
    return fits_at(v, o, 8) ? le64(v.data(), o) : 0;
}
inline uint32_t be24(const std::vector<uint8_t>& v, size_t o) {
    return fits_at(v, o, 3) ? be24(v.data(), o) : 0;
}
inline uint32_t be32(const std::vector<uint8_t>& v, size_t o) {
    return fits_at(v, o, 4) ? be32(v.data(), o) : 0;
}
inline uint64_t be64(const std::vector<uint8_t>& v, size_t o) {
    return fits_at(v, o, 8) ? be64(v.data(), o) : 0;
}
inline void put_le16(std::vector<uint8_t>& v, size_t o, uint16_t x) {
    if (fits_at(v, o, 2))
        put_le16(v.data(), o, x);
}
inline void put_le32(std::vector<uint8_t>& v, size_t o, uint32_t x) {
    if (fits_at(v, o, 4))
        put_le32(v.data(), o, x);
}
inline void put_le64(std::vector<uint8_t>& v, size_t o, uint64_t x) {
    if (fits_at(v, o, 8))
        put_le64(v.data(), o, x);
}

}  // namespace sim
