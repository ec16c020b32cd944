// What the host side (tests, the lab, the Storport stand-in) may ask of the kernel stand-in:
// the OS version it reports, the environment it expands REG_EXPAND_SZ values with, and the
// registry handles drivers hold. The state belongs to the Host it was set on. Host code only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
class Host;
}

namespace sim::kernel {

// What RtlGetVersion reports. The default is a 64-bit server of version 10.0, build 20348.
struct OsVersion {
    uint32_t major = 10;
    uint32_t minor = 0;
    uint32_t build = 20348;
    uint8_t product_type = 3;  // VER_NT_WORKSTATION 1, VER_NT_DOMAIN_CONTROLLER 2, VER_NT_SERVER 3
    uint16_t suite_mask = 0x0110;  // VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS
    uint16_t service_pack_major = 0;
    uint16_t service_pack_minor = 0;
    std::string csd_version;  // service-pack text, empty when none
};

void set_os_version(Host& host, const OsVersion& version);
const OsVersion& os_version(Host& host);

// System environment used when a query expands REG_EXPAND_SZ data without an environment block
// of its own. Starts with SystemRoot=C:\Windows and SystemDrive=C:. Names ignore case.
void set_environment_variable(Host& host, std::string_view name, std::string_view value);

// Routines MmGetSystemRoutineAddress does not find on this machine, as on an older kernel
// (for example "RtlQueryRegistryValuesEx"). Names compare exactly, as export names do.
void set_routine_exported(Host& host, std::string_view name, bool exported);

// A registry handle a driver opened with ZwOpenKey and has not closed.
struct OpenKeyHandle {
    uint64_t handle;
    std::string path;    // the key's full path
    std::string driver;  // the driver that opened it
};

std::vector<OpenKeyHandle> open_handles(Host& host, std::string_view driver);
// Reports every handle `driver` still holds as one violation (call = `when`, e.g. "driver
// unload", rule "registry handle leak") and, with `close`, closes them. Returns how many.
size_t report_open_handles(Host& host, std::string_view driver, const char* when,
                           bool close = true);

}  // namespace sim::kernel
