// Random bytes for the FCF selection's tie-break among equal records: the SHA-1 digest of the
// tick count mixed with the seed's own address and a driver-wide call counter. Issues no adapter
// command; any IRQL; touches nothing but the caller's buffer.
#include "crvstor/bridge/adapter.h"
#include "crvstor/mgmt/hash/hash.h"
#include "crvstor/mgmt/mgmt_services.h"

// Plain increments: two callers at once may share a value, which leaves their seeds to the
// tick count and the address.
static ULONG CrvRandomCalls;

// Output: 20 bytes.
void makeRandomBytes(CrvDeviceExtension* Adapter, PUCHAR Output) {
    UNREFERENCED_PARAMETER(Adapter);
    CrvRandomCalls++;
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    ULONG64 seed = (ULONG64)ticks.QuadPart;
    ULONG low = (ULONG)seed ^ (ULONG)(ULONG_PTR)&seed;
    ULONG high = (ULONG)(seed >> 32) ^ CrvRandomCalls;
    seed = ((ULONG64)high << 32) | low;
    UCHAR bytes[8];
    RtlCopyMemory(bytes, &seed, sizeof(bytes));
    SHA1Hash(bytes, sizeof(bytes), Output);
}
