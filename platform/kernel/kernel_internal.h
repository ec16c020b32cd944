// Helpers shared by the kernel stand-in's source files: the per-host state (handle table,
// version, environment), text conversions between the kernel's UTF-16 and the host's UTF-8, and
// the IRQL and fault checks every exported routine makes. Host code; drivers never see it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "kernel.h"

#include <wdm.h>

namespace sim::kernel::detail {

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct KeyHandleEntry {
    std::string path;
    ACCESS_MASK access = 0;
    std::string driver;
};

struct State {
    State();
    OsVersion version;
    std::map<std::string, std::string, NoCaseLess> environment;
    std::map<uint64_t, KeyHandleEntry> handles;
    uint64_t next_handle = 1;
    std::vector<std::string> hidden_exports;  // not found by MmGetSystemRoutineAddress
    uint64_t random_state = kDefaultRandomSeed;  // BCryptGenRandom's generator
};

Host& host();
State& state();

// The IRQL rule of `call`: the current level must be at most `max_level`.
bool irql_at_most(const char* call, uint8_t max_level);

// UTF-16 code units of a counted string (Length / 2 of them), and conversions.
std::u16string_view view(PCUNICODE_STRING s);
std::u16string_view view(PCWSTR s);  // up to the terminator; empty for NULL
std::string utf8(std::u16string_view s);
std::u16string utf16(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// ANSI code page 1252 conversions, one unit each way ('?' for what 1252 cannot hold).
char ansi_of(char16_t c);
char16_t wide_of(char c);

// Pool blocks the kernel allocates for a driver (strings, direct registry results): owned by
// the current driver, freed by the driver through RtlFree*String or ExFreePool. The
// "ExAllocatePoolWithTag" fault point applies.
void* allocate_for_driver(POOL_TYPE type, size_t bytes, ULONG tag);
// The full path of an open registry handle; false when the handle is not open.
bool key_path_of(HANDLE handle, std::string* path);
// Whether a full key path is well formed: "\Registry" and its subkeys, no empty component.
NTSTATUS check_absolute_key_path(std::string_view path);
// The raw bytes of a registry value, as the host's store keeps them.
std::vector<uint8_t> value_bytes(std::string_view path, std::string_view name, ULONG* type,
                                 bool* found);

// Frees a pool block with the level rule of its kind; a tag of 0 is not checked.
void free_pool(const char* call, PVOID p, ULONG tag);
constexpr ULONG kStringTag = 0x67727453;  // 'Strg'

}  // namespace sim::kernel::detail
