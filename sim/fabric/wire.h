// Big-endian field access on growing FC payloads (FC encodings are big-endian on the wire): put*
// grows the payload to hold the field; get* on a short buffer reads zeros so that a malformed
// request is answered, never read past. Raw buffers use platform/host/byte_order.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/byte_order.h"

namespace sim::fabric::wire {

using Bytes = std::vector<uint8_t>;

// Grows b to hold n bytes at `at`.
inline void reserve_field(Bytes& b, size_t at, size_t n) {
    if (b.size() < at + n)
        b.resize(at + n);
}
inline void put8(Bytes& b, size_t at, uint8_t v) {
    reserve_field(b, at, 1);
    b[at] = v;
}
inline void put16(Bytes& b, size_t at, uint16_t v) {
    reserve_field(b, at, 2);
    put_be16(b.data(), at, v);
}
inline void put24(Bytes& b, size_t at, uint32_t v) {
    reserve_field(b, at, 3);
    put_be24(b.data(), at, v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    reserve_field(b, at, 4);
    put_be32(b.data(), at, v);
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
    reserve_field(b, at, 8);
    put_be64(b.data(), at, v);
}
inline void put_bytes(Bytes& b, size_t at, const void* data, size_t n) {
    reserve_field(b, at, n);
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i)
        b[at + i] = p[i];
}
// Text in a fixed field, space padded (SCSI identification strings).
inline void put_text(Bytes& b, size_t at, const std::string& text, size_t width, char pad = ' ') {
    reserve_field(b, at, width);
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

}  // namespace sim::fabric::wire
