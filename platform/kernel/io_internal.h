// The I/O manager's records, shared by its files (io_manager.cpp, irp.cpp, waits.cpp,
// process.cpp): loaded WDM drivers and their driver objects, device objects with their names,
// security and stacks, file objects, the references drivers hold, live IRPs, kernel DPCs and the
// simulated processes. One IoState per host, destroyed with it. Host code; drivers never see it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_internal.h"
#include "module.h"

#include <ntddk.h>

namespace sim::kernel::detail {

struct DriverRecord {
    std::string name;  // the instance, as messages and the pool tracker name it
    const std::string* kept = nullptr;
    std::unique_ptr<LoadedModule> module;  // none for a host-side driver (Storport's ports)
    DRIVER_OBJECT* object = nullptr;
    DRIVER_EXTENSION extension{};
    std::u16string driver_name;  // "\Driver\<service>"
    std::u16string service;
    std::u16string registry_path;
    bool unloaded = false;
    std::map<uint32_t, std::string> messages;  // its message table, by id
};

struct ErrorLogRecord {
    size_t size = 0;
    const void* object = nullptr;  // the device or driver object it was allocated for
};

struct DmaAdapterRecord {
    DMA_ADAPTER adapter{};
    DMA_OPERATIONS operations{};
    std::string owner;
    bool dma64 = false;
    ULONG map_registers = 0;
    std::map<const void*, size_t> common_buffers;  // by address: length
};

// One access rule of a device's SDDL string: SIDs by their two-letter names.
struct AccessRule {
    std::string sid;
    ACCESS_MASK rights = 0;
};

struct DeviceRecord {
    DEVICE_OBJECT* object = nullptr;
    DriverRecord* driver = nullptr;
    std::string name;  // empty for an unnamed device
    bool secure = false;
    std::vector<AccessRule> rules;  // with `secure`: who may open it
    bool exclusive = false;
    bool deleted = false;            // IoDeleteDevice called; freed with its last reference
    long references = 0;             // ObReference and open files
    unsigned opens = 0;              // file objects open on it
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    bool physical = false;           // a PDO: its bus driver gave it properties
    std::map<int, std::u16string> properties;  // text properties, by DEVICE_REGISTRY_PROPERTY
    DEVICE_POWER_STATE power = PowerDeviceD0;  // as PoSetPowerState recorded it
};

struct FileRecord {
    FILE_OBJECT* object = nullptr;
    DeviceRecord* device = nullptr;  // the device named at the open
    long references = 1;
    int8_t mode = KernelMode;  // the opener's
};

// A live IRP. A record outlives IoFreeIrp while IoCallDriver frames of it are still open, so
// that the pending rule can be judged on return.
struct IrpRecord {
    IRP* irp = nullptr;
    std::string owner;       // the driver that allocated or built it
    bool built = false;      // by IoBuild*Request: the I/O manager frees it at completion
    bool completed = false;  // completion walk finished or under way
    bool freed = false;
    int calls = 0;               // IoCallDriver frames in progress
    uint64_t pending_marks = 0;  // SL_PENDING_RETURNED per location, seen by the completion
    PKEVENT event = nullptr;
    PIO_STATUS_BLOCK iosb = nullptr;
    void* user_output = nullptr;  // METHOD_BUFFERED: where the output is copied back
    ULONG output_length = 0;
};

struct DpcRecord {
    PKDPC dpc = nullptr;
    HostDpc host;
};

struct ProcessRecord {
    uint32_t id = 0;
    std::string name;
    bool wow64 = false;  // a 32-bit process
    ProcessToken token = ProcessToken::User;
    // Its user address range: memory the host reserved for the process.
    std::unique_ptr<uint8_t[]> memory;
    size_t size = 0;
    size_t used = 0;
};

struct IoState {
    IoState();
    ~IoState();
    std::vector<std::unique_ptr<DriverRecord>> drivers;
    std::map<const void*, std::unique_ptr<DeviceRecord>> devices;  // by DEVICE_OBJECT
    std::map<const void*, std::unique_ptr<FileRecord>> files;      // by FILE_OBJECT
    // References taken through ObReferenceObject (and the ones the I/O manager handed out on a
    // driver's behalf), per object and driver, reported at the driver's unload.
    std::map<std::pair<const void*, std::string>, long> held;
    std::map<const void*, std::unique_ptr<IrpRecord>> irps;
    std::map<const void*, std::unique_ptr<DpcRecord>> dpcs;
    std::map<uint32_t, std::unique_ptr<ProcessRecord>> processes;
    std::map<const void*, ErrorLogRecord> error_log_entries;
    std::map<const void*, std::unique_ptr<DmaAdapterRecord>> dma_adapters;
    std::map<const void*, size_t> dma_pool;  // non-paged pool blocks mapped for devices
    ULONG map_register_limit = 256;
    uint32_t next_process = 8;
    uint32_t current_process = kSystemProcess;
    KSPIN_LOCK cancel_lock = 0;
    CONFIGURATION_INFORMATION configuration{};
    PKERNEL_SEH_FRAME seh = nullptr;  // innermost registered __try block
    static constexpr uint32_t kSystemProcess = 4;
    static constexpr uint32_t kDefaultUserProcess = 0x7FFFFFFC;
};

IoState& io();

DriverRecord* driver_of(const DRIVER_OBJECT* object);
DeviceRecord* device_of(const void* object);
FileRecord* file_of(const void* object);
// The driver whose code runs now (its record), or nullptr for host code.
DriverRecord* current_driver_record();
// Calls a driver routine in the driver's context and checks on return that it left no __try
// block registered. `what` names the routine in messages.
template <class Fn>
auto call_driver(DriverRecord* driver, const char* what, Fn&& fn) -> decltype(fn());
void check_seh_frames(const char* what, PKERNEL_SEH_FRAME before);

// Takes or drops a driver's reference on an object the I/O manager knows.
void note_reference(const void* object, const std::string& driver, long delta);
void release_device_reference(DeviceRecord* device);

ProcessRecord* process(uint32_t id);
ProcessRecord& current_process();
// The process a request of `mode` comes from: the current one, or for a user-mode request sent
// outside any ProcessScope, the default user process (64-bit, an ordinary user).
uint32_t requesting_process(int8_t mode);

// Sends a request to the top of `device`'s stack as the host does for a user-mode or kernel
// opener (create, device control, cleanup, close) and waits for it when it pends.
// Reports and frees the DMA adapters `driver` did not put back (dma_adapter.cpp).
void release_dma_adapters(const std::string& driver, const char* when);
// Reports and ends the PnP notifications `driver` left registered (pnp.cpp).
void release_notifications(DriverRecord* driver, const char* when);
// A pool block is freed: out of the DMA space when MmGetPhysicalAddress mapped it.
void unmap_pool_block(const void* block);

// Frees the IRPs `driver` allocated and never freed (after they were reported).
void free_leaked_irps(std::string_view driver);

NTSTATUS send_and_wait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, const char* what);

template <class Fn>
auto call_driver(DriverRecord* driver, const char* what, Fn&& fn) -> decltype(fn()) {
    IoState& state = io();
    PKERNEL_SEH_FRAME before = state.seh;
    struct Restore {
        const char* what;
        PKERNEL_SEH_FRAME before;
        ~Restore() { check_seh_frames(what, before); }
    } restore{what, before};
    if (driver == nullptr || driver->kept == nullptr)
        return fn();
    DriverScope scope(host(), driver->kept);
    return fn();
}

}  // namespace sim::kernel::detail
