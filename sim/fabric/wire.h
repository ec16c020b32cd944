// Big-endian field access on FC payloads (FC encodings are big-endian on the wire). Bounds are
// the caller's duty for put*; get* on a short buffer reads zeros so that a malformed request
// is answered, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::fabric::wire {

using Bytes = std::vector<uint8_t>;

inline void put8(Bytes& b, size_t at, uint8_t v) {
    if (b.size() < at + 1)
        b.resize(at + 1);
    b[at] = v;
}
inline void put16(Bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2)
        b.resize(at + 2);
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void put24(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 3)
        b.resize(at + 3);
    b[at] = uint8_t(v >> 16);
    b[at + 1] = uint8_t(v >> 8);
    b[at + 2] = uint8_t(v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4)
        b.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
    if (b.size() < at + 8)
        b.resize(at + 8);
    for (int i = 0; i < 8; ++i)
        b[at + i] = uint8_t(v >> (56 - 8 * i));
}
inline void put_bytes(Bytes& b, size_t at, const void* data, size_t n) {
    if (b.size() < at + n)
        b.resize(at + n);
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i)
        b[at + i] = p[i];
}
// Text in a fixed field, space padded (SCSI identification strings).
inline void put_text(Bytes& b, size_t at, const std::string& text, size_t width, char pad = ' ') {
    if (b.size() < at + width)
        b.resize(at + width);
    for (size_t i = 0; i < width; ++i)
        b[at + i] = uint8_t(i < text.size() ? text[i] : pad);
}

inline uint8_t get8(const Bytes& b, size_t at) {
    return at < b.size() ? b[at] : 0;
}
inline uint16_t get16(const Bytes& b, size_t at) {
    return uint16_t(get8(b, at) << 8 | get8(b, at + 1));
}
inline uint32_t get24(const Bytes& b, size_t at) {
    return uint32_t(get8(b, at)) << 16 | uint32_t(get8(b, at + 1)) << 8 | get8(b, at + 2);
}
inline uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}
inline uint64_t get64(const Bytes& b, size_t at) {
    return uint64_t(get32(b, at)) << 32 | get32(b, at + 4);
}

// Raw-pointer forms for SCSI buffers.
inline uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) {
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

}  // namespace sim::fabric::wire
