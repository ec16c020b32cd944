/*
 * Chooses and applies the mutations of the fuzz campaigns, all from a small deterministic
 * generator so that a seed reproduces them. PickMutation needs just the payload size and returns a
 * description of the change; Apply then carries it out on the bytes, and its result tells the
 * caller whether to deliver the frame. The text functions render a mutation and a payload for the
 * report.
 */
#include "tests/fuzz/mutator.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace fuzz {

// The splitmix64 step: the state advances by a fixed odd constant and the output is a mixed copy
// of it, so any seed works, 0 included.
uint64_t Rng::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A bound of 0 returns 0 without a draw, which avoids a division by zero.
uint64_t Rng::below(uint64_t bound) {
    return bound == 0 ? 0 : next() % bound;
}

namespace {

// Favours values at which length and count checks tend to break. For width 2 and size 100 these
// include 99, 100, 101, 0x7FFF, 0x8000 and 0xFFFF. The size must not be 0, or size - 1 would wrap.
uint64_t FieldValue(Rng& rng, unsigned width, size_t size) {
    const uint64_t all = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
    const uint64_t values[] = {0,
                               1,
                               size,
                               size + 1,
                               (size - 1) & all,
                               size + 4,
                               all >> 1,
                               (all >> 1) ^ all,
                               all - 1,
                               all,
                               all - 3,
                               all - 23,
                               all / 4,
                               rng.next() & all};
    // Masked again because the size may exceed the field: 300 in one byte becomes 44.
    return values[rng.below(std::size(values))] & all;
}

}  // namespace

Mutation PickMutation(Rng& rng, size_t size) {
    Mutation m;
    // The roll gives 5 percent drops, 50 field writes, 15 truncations, 10 extensions, 13 bit flips
    // and 7 command bytes. An empty payload has nothing to change, so it is dropped or extended by
    // 1 to 64 bytes.
    const uint64_t roll = rng.below(100);
    if (size == 0 || roll < 5) {
        m.kind = size == 0 && roll >= 5 ? MutationKind::kExtend : MutationKind::kDrop;
        m.value = m.kind == MutationKind::kExtend ? 1 + rng.below(64) : 0;
        return m;
    }
    if (roll < 55) {
        static const unsigned widths[] = {1, 2, 4};
        m.kind = MutationKind::kSetField;
        m.width = widths[rng.below(3)];
        // Halves the width until it fits: for a payload of 3 bytes a width of 4 becomes 2.
        while (m.width > size)
            m.width /= 2;
        // Aligned as the frame's own fields are; most lengths and counts lie in the first words.
        const size_t span = rng.chance(2) ? std::min<size_t>(size, 64) : size;
        // Rounding down to a multiple of the width keeps the field inside: span 10 and width 4
        // give 0 to 6, hence offset 0 or 4.
        m.offset = rng.below(span - m.width + 1) / m.width * m.width;
        m.value = FieldValue(rng, m.width, size);
    } else if (roll < 70) {
        m.kind = MutationKind::kTruncate;
        // The second form cuts at least one byte; the first may exceed a short payload, which
        // Apply then leaves alone.
        m.value = rng.chance(3) ? rng.below(8) : rng.below(size);
    } else if (roll < 80) {
        m.kind = MutationKind::kExtend;
        static const uint64_t lengths[] = {1, 3, 4, 64, 2048, 4096};
        m.value = lengths[rng.below(std::size(lengths))];
    } else if (roll < 93) {
        m.kind = MutationKind::kFlipBits;
        m.offset = rng.below(size);
        m.value = 1u << rng.below(8);
        // Starts at 1, as an XOR with 0 would change nothing.
        if (rng.chance(4))
            m.value = 1 + rng.below(255);
    } else {
        m.kind = MutationKind::kCommandByte;
        m.value = rng.below(256);
    }
    return m;
}

// False means drop the frame, and the payload is then untouched. Positions are checked against the
// actual payload, so a mutation that does not fit changes nothing and the frame is still
// delivered.
bool Apply(const Mutation& m, std::vector<uint8_t>& payload) {
    switch (m.kind) {
        case MutationKind::kSetField:
            // Stored big-endian, as Fibre Channel fields are: 0x1234 in two bytes becomes 12 34.
            if (m.offset + m.width <= payload.size())
                for (unsigned i = 0; i < m.width; i++)
                    payload[m.offset + i] = uint8_t(m.value >> (8 * (m.width - 1 - i)));
            return true;
        case MutationKind::kTruncate:
            // Guards against growth, since resize with a larger value would append zeros.
            if (m.value < payload.size())
                payload.resize(m.value);
            return true;
        case MutationKind::kExtend:
            payload.insert(payload.end(), m.value, 0xA5);
            return true;
        case MutationKind::kFlipBits:
            if (m.offset < payload.size())
                payload[m.offset] ^= uint8_t(m.value);
            return true;
        case MutationKind::kCommandByte:
            if (!payload.empty())
                payload[0] = uint8_t(m.value);
            return true;
        case MutationKind::kDrop:
            return false;
    }
    return true;
}

std::string Mutation::describe() const {
    char text[96];
    switch (kind) {
        case MutationKind::kSetField:
            std::snprintf(text, sizeof text, "set %u byte(s) at %zu to 0x%llx", width, offset,
                          (unsigned long long)value);
            break;
        case MutationKind::kTruncate:
            std::snprintf(text, sizeof text, "truncate to %llu bytes", (unsigned long long)value);
            break;
        case MutationKind::kExtend:
            std::snprintf(text, sizeof text, "extend by %llu bytes", (unsigned long long)value);
            break;
        case MutationKind::kFlipBits:
            std::snprintf(text, sizeof text, "flip 0x%02llx at %zu", (unsigned long long)value,
                          offset);
            break;
        case MutationKind::kCommandByte:
            std::snprintf(text, sizeof text, "byte 0 set to 0x%02llx", (unsigned long long)value);
            break;
        case MutationKind::kDrop:
            std::snprintf(text, sizeof text, "drop");
            break;
    }
    return text;
}

// Prints at most `max` bytes in groups of four, 32 to a line, and marks a cut with dots. The line
// break is tested first because 32 is also a multiple of 4.
std::string Hex(const std::vector<uint8_t>& bytes, size_t max) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < max; i++) {
        if (i != 0 && i % 32 == 0)
            out += '\n';
        else if (i != 0 && i % 4 == 0)
            out += ' ';
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    if (bytes.size() > max)
        out += " ...";
    return out;
}

}  // namespace fuzz
