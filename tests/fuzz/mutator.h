// The seeded mutator of the network fuzz campaigns: one mutation of one frame's payload, chosen
// from a deterministic generator so that a seed replays a run exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// splitmix64: small, fast and the same on every machine (std::uniform_*_distribution is not).
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    uint64_t below(uint64_t bound);  // 0 .. bound-1; 0 when bound is 0
    bool chance(unsigned one_in) { return below(one_in) == 0; }

  private:
    uint64_t state_;
};

enum class MutationKind : uint8_t {
    kSetField,     // a big-endian field of `width` bytes at `offset` set to `value`
    kTruncate,     // the payload cut to `value` bytes
    kExtend,       // `value` bytes of 0xA5 appended
    kFlipBits,     // the byte at `offset` XORed with `value`
    kCommandByte,  // byte 0 (the ELS command, the CT revision) set to `value`
    kDrop,         // the frame lost on the wire
};

struct Mutation {
    MutationKind kind = MutationKind::kDrop;
    size_t offset = 0;
    unsigned width = 0;
    uint64_t value = 0;
    std::string describe() const;
};

// A mutation for a payload of `size` bytes. Fields are set to 0, 1, the payload's own size and
// its neighbours, and the boundary and wrapping values of their width (0x7F.., 0x80.., 0xFF..FE,
// 0xFF..FF), so that lengths and counts read from the frame get their hostile values.
Mutation PickMutation(Rng& rng, size_t size);

// Applies `m` to `payload`; false when the frame is to be dropped.
bool Apply(const Mutation& m, std::vector<uint8_t>& payload);

// The bytes in hex, 32 to a line group, at most `max` bytes ("..." after).
std::string Hex(const std::vector<uint8_t>& bytes, size_t max = 4096);

}  // namespace fuzz
