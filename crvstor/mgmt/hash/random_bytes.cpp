// Random bytes for the FCF selection's tie-break among equal records: the SHA-1 digest of the
// tick count mixed with the seed's own address and a driver-wide call counter. Issues no adapter
// command; any IRQL; touches nothing but the caller's buffer.
#include "crvstor/bridge/adapter.h"
#include "crvstor/mgmt/hash/hash.h"
#include "crvstor/mgmt/mgmt_services.h"

// Plain increments: two callers at once may share a value, which leaves their seeds to the
// tick count and the address.
static ULONG CrvRandomCalls;

void CrvRandomTickSeed(ULONG Counter, ULONG LowMix, UCHAR* Seed) {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    ULONG64 seed = (ULONG64)ticks.QuadPart;
    ULONG low = (ULONG)seed ^ (ULONG)(ULONG_PTR)&seed ^ LowMix;
    ULONG high = (ULONG)(seed >> 32) ^ Counter;
    seed = ((ULONG64)high << 32) | low;
    RtlCopyMemory(Seed, &seed, CRV_RANDOM_SEED_LENGTH);
}

// Output: 20 bytes.
void makeRandomBytes(CrvDeviceExtension* Adapter, PUCHAR Output) {
    UNREFERENCED_PARAMETER(Adapter);
    CrvRandomCalls++;
    UCHAR seed[CRV_RANDOM_SEED_LENGTH];
    CrvRandomTickSeed(CrvRandomCalls, 0, seed);
    SHA1Hash(seed, sizeof(seed), Output);
}
