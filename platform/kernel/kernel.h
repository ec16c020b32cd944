// What the host side (tests, the lab, the Storport stand-in) may ask of the kernel stand-in:
// the OS version it reports, the environment it expands REG_EXPAND_SZ values with, the
// registry handles drivers hold, WDM drivers and their devices, and the simulated processes
// that send user-mode requests. The state belongs to the Host it was set on. Host code only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices.h"

struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _IRP;
struct _GUID;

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

// The seed of BCryptGenRandom's generator on this machine (each host starts from
// kDefaultRandomSeed): the same seed gives the same bytes in the same order.
constexpr uint64_t kDefaultRandomSeed = 0x43727653696D5247ULL;
void set_random_seed(Host& host, uint64_t seed);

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

// ---- simulated processes (process.cpp) ---------------------------------------------------
// A process has a bitness, a token and its own user address range; user-mode requests sent while
// a ProcessScope is active come from it (IoIs32bitProcess, the probes, secure opens). Without a
// scope, user-mode requests come from a default 64-bit process of an ordinary user.

enum class ProcessToken { System, Administrator, User };

struct ProcessOptions {
    std::string name = "tool.exe";
    bool wow64 = false;  // a 32-bit process
    ProcessToken token = ProcessToken::User;
    size_t user_bytes = 1 << 20;  // the size of its user address range
};

uint32_t create_process(Host& host, const ProcessOptions& options);
void end_process(Host& host, uint32_t process);
// Zeroed, 16-byte aligned memory inside the process's user range; null when it is used up.
void* user_memory(Host& host, uint32_t process, size_t bytes);

class ProcessScope {
  public:
    ProcessScope(Host& host, uint32_t process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

  private:
    Host& host_;
    uint32_t previous_;
};

// ---- WDM drivers and their devices (io_manager.cpp) --------------------------------------

struct DriverLoad {
    _DRIVER_OBJECT* driver = nullptr;  // null when the module did not load or DriverEntry failed
    int32_t status = 0;                // what DriverEntry returned
    std::string error;
};

// Loads a WDM driver module (a name found through module_path, or a path) as Windows loads a
// .sys and calls DriverEntry at PASSIVE_LEVEL with its driver object and the registry path
// "\Registry\Machine\System\CurrentControlSet\Services\<service>" (the module's name when
// `service` is empty).
DriverLoad load_driver(Host& host, const std::string& module, std::string service = {});
// Calls DriverUnload and reports, as violations of the call "driver unload", every device
// object, symbolic link, IRP, object reference, DPC, pool block and registry handle the driver
// still holds, then unloads the module.
void unload_driver(Host& host, _DRIVER_OBJECT* driver);
// A driver object for host code (the Storport stand-in's port devices): no module; the caller
// fills its MajorFunction table. Gone with the host or through unload_driver.
_DRIVER_OBJECT* create_host_driver(Host& host, const std::string& name);

// Opens a named device (links followed) as the current process would (UserMode: the device's
// security is checked against its token) or as a kernel caller; the handle is its file object.
struct DeviceOpen {
    int32_t status = 0;
    uint64_t handle = 0;
};
DeviceOpen open_device(Host& host, std::string_view name, int8_t requestor_mode = 1);
int32_t close_device(Host& host, uint64_t handle);

// IRP_MJ_DEVICE_CONTROL on an open handle, METHOD_BUFFERED, with the request's requestor mode.
// The output is copied back (at most OutputBufferLength bytes) when the IRP completes.
class DeviceRequest {
  public:
    ~DeviceRequest();
    bool done() const;
    IoctlResult result() const;  // valid once done
    _IRP* irp() const;           // the IRP while it is outstanding, else null
    struct State;

  private:
    friend std::unique_ptr<DeviceRequest> start_device_control(Host&, uint64_t,
                                                               const IoctlRequest&);
    std::shared_ptr<State> state_;
};
std::unique_ptr<DeviceRequest> start_device_control(Host& host, uint64_t handle,
                                                    const IoctlRequest& request);
// The same, waited for: the host runs until the request completes.
IoctlResult device_control(Host& host, uint64_t handle, const IoctlRequest& request);

// ---- Plug and Play (pnp.cpp) -------------------------------------------------------------

// Makes `device` a physical device object with a text property (DEVICE_REGISTRY_PROPERTY
// number), as its bus driver reports it; IoGetDeviceProperty answers it.
void set_device_property(Host& host, _DEVICE_OBJECT* device, int property, std::u16string value);
// A PDO of the host bus driver `bus` ("pci", "root"): it answers PnP and power requests as a raw
// PDO does. Deleted with IoDeleteDevice.
_DEVICE_OBJECT* create_physical_device(Host& host, const std::string& bus);
// A device interface of `guid` (its symbolic link) coming or going: registered notifications
// hear of it at PASSIVE_LEVEL as the host runs.
void set_device_interface(Host& host, const struct _GUID& guid, std::u16string link, bool enabled);

// The PnP manager. A root-enumerated device of a WDM driver: its PDO is made, AddDevice called,
// IRP_MN_START_DEVICE sent and the bus relations queried. Returns the PDO, null on failure.
_DEVICE_OBJECT* start_root_device(Host& host, _DRIVER_OBJECT* driver, std::u16string hardware_id);
// Queries the BusRelations of the device's stack now: new children get the child sequence
// (QUERY_ID for the four IDs, QUERY_CAPABILITIES, QUERY_DEVICE_TEXT, QUERY_BUS_INFORMATION,
// START), children no longer reported get SURPRISE_REMOVAL and REMOVE. IoInvalidateDeviceRelations
// runs this as soon as the host runs.
void enumerate_device(Host& host, _DEVICE_OBJECT* pdo);
struct ChildDevice {
    _DEVICE_OBJECT* pdo = nullptr;
    std::u16string device_id, instance_id, description, location;
    std::vector<std::u16string> hardware_ids, compatible_ids;
    int32_t capabilities_status = 0;
    bool silent_install = false, raw_device_ok = false;
    int legacy_bus_type = -1;
    uint32_t bus_number = 0;
    bool started = false;
};
std::vector<ChildDevice> children(Host& host, _DEVICE_OBJECT* pdo);
// Orderly removal (QUERY_REMOVE, then REMOVE; a refused query leaves the device, with
// CANCEL_REMOVE) or surprise removal (SURPRISE_REMOVAL, then REMOVE) of the device, children
// first.
void remove_device(Host& host, _DEVICE_OBJECT* pdo, bool surprise);
// QUERY_REMOVE (followed by CANCEL_REMOVE) and DEVICE_USAGE_NOTIFICATION, as the system sends
// them; the status the stack answered.
int32_t query_remove(Host& host, _DEVICE_OBJECT* pdo);
int32_t usage_notification(Host& host, _DEVICE_OBJECT* pdo, int type, bool in_path);

// The device power state the device's driver last recorded (PoSetPowerState); D0 at creation.
int device_power_state(Host& host, _DEVICE_OBJECT* device);

// IRPs the I/O manager knows that `driver` allocated or built and that are not yet freed.
size_t live_irps(Host& host, std::string_view driver);

}  // namespace sim::kernel
