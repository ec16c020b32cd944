// BCryptGenRandom with the system-preferred generator: on the simulated host a generator of the
// machine's own, seeded from the run's seed (kernel.h set_random_seed), so every run of a test
// draws the same bytes. The "BCryptGenRandom" fault point makes the next call fail.
#include <bcrypt.h>

#include "kernel_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

// splitmix64: one 64-bit state word, every output a full mix of it.
uint64_t next_random(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

extern "C" NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
                                    ULONG dwFlags) {
    const char* call = "BCryptGenRandom";
    irql_at_most(call, DISPATCH_LEVEL);
    if ((dwFlags & ~ULONG(BCRYPT_USE_SYSTEM_PREFERRED_RNG)) != 0)
        return STATUS_INVALID_PARAMETER;
    // Only the system-preferred generator exists here: no algorithm provider is ever opened.
    if (hAlgorithm != nullptr || (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return STATUS_INVALID_HANDLE;
    if (pbBuffer == nullptr && cbBuffer != 0)
        return STATUS_INVALID_PARAMETER;
    if (host().faults().fire(call))
        return STATUS_UNSUCCESSFUL;
    State& s = state();
    for (ULONG i = 0; i < cbBuffer; i += 8) {
        uint64_t word = next_random(&s.random_state);
        for (ULONG b = 0; b < 8 && i + b < cbBuffer; ++b)
            pbBuffer[i + b] = UCHAR(word >> (8 * b));
    }
    return STATUS_SUCCESS;
}

namespace sim::kernel {

void set_random_seed(Host& host, uint64_t seed) {
    host.service_state<detail::State>().random_state = seed;
}

}  // namespace sim::kernel
