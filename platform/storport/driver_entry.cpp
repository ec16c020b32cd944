// Driver load and unload: loading a miniport module, calling its DriverEntry as the I/O
// manager does (or as the crash-dump stack does, without arguments), StorPortInitialize
// keeping each HW_INITIALIZATION_DATA, the software-tracing cleanup and the leak reports at
// unload. Adapters are started elsewhere (adapter_start.cpp).
#include <cstring>

#include "kernel.h"
#include "pool.h"
#include "port_internal.h"

namespace sim::storport {

using namespace detail;

namespace {

constexpr const char* kServicesRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr size_t kDriverObjectSize = 0x150;  // what a DRIVER_OBJECT occupies on x64

using DriverEntryRoutine = NTSTATUS (*)(PVOID DriverObject, PVOID RegistryPath);

std::string base_name(const std::string& module) {
    std::string name = module;
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
        name.resize(name.size() - 3);
    return name;
}

}  // namespace

Miniport* Port::load(const std::string& module, LoadOptions options, std::string* error) {
    Host& host = *record_->host;
    std::string name = base_name(module);
    std::string path = module.find('/') != std::string::npos ? module : module_path(name);

    // Instance names: the first load is the module's name; later loads (a crash-dump
    // instance, a second driver from the same file) get a suffix.
    std::string instance = name;
    if (options.crash_dump)
        instance += "#dump";
    for (unsigned n = 2;; ++n) {
        bool taken = false;
        for (auto& m : record_->miniports) {
            if (m->record().instance == instance && m->record().loaded)
                taken = true;
        }
        if (!taken)
            break;
        instance = name + (options.crash_dump ? "#dump" : "#") + std::to_string(n);
    }

    std::string load_error;
    std::unique_ptr<LoadedModule> loaded = LoadedModule::load(path, instance, &load_error);
    if (!loaded) {
        if (error)
            *error = "cannot load " + path + ": " + load_error;
        return nullptr;
    }
    auto entry = reinterpret_cast<DriverEntryRoutine>(loaded->symbol("DriverEntry"));
    if (entry == nullptr) {
        if (error)
            *error = path + " exports no DriverEntry";
        return nullptr;
    }

    auto record = std::make_unique<DriverRecord>();
    record->port = record_.get();
    record->module_file = loaded->path();
    record->module = std::move(loaded);
    record->instance = instance;
    record->service = options.service.empty() ? name : options.service;
    record->registry_path = kServicesRoot + record->service;
    record->crash_dump = options.crash_dump;
    record->port_version_flags = options.port_version_flags;
    record->loaded = true;
    record->driver_object = AlignedBuffer(kDriverObjectSize, 16);
    for (char c : record->registry_path)
        record->registry_path_text.push_back(static_cast<char16_t>(c));
    record->registry_path_string.Length =
        static_cast<USHORT>(record->registry_path_text.size() * sizeof(WCHAR));
    record->registry_path_string.MaximumLength =
        static_cast<USHORT>(record->registry_path_string.Length + sizeof(WCHAR));
    record->registry_path_string.Buffer = record->registry_path_text.data();

    auto miniport = std::make_unique<Miniport>(std::move(record));
    DriverRecord& d = miniport->record();
    record_->miniports.push_back(std::move(miniport));

    // DriverEntry runs at PASSIVE_LEVEL; a crash-dump load passes no driver object and no path.
    d.in_driver_entry = true;
    {
        MiniportCall call(d.instance);
        if (d.crash_dump) {
            d.entry_status = entry(nullptr, nullptr);
        } else {
            d.entry_status = entry(d.driver_object.data(), &d.registry_path_string);
        }
    }
    d.in_driver_entry = false;
    if (host.irql() != kPassiveLevel) {
        host.violation(
            "DriverEntry", "IRQL",
            "returned at IRQL " + std::to_string(host.irql()) + ", entered at PASSIVE_LEVEL (0)");
    }
    if (!NT_SUCCESS(d.entry_status)) {
        if (error)
            *error = "DriverEntry of " + d.instance + " failed with " +
                     hex(static_cast<uint32_t>(d.entry_status));
        unload_driver(d);
        return nullptr;
    }
    return d.face;
}

namespace detail {

// Stops the driver's adapters, runs the tracing cleanup, reports what the driver still holds
// and closes the module. PASSIVE_LEVEL, outside any callback.
void unload_driver(DriverRecord& d) {
    if (!d.loaded)
        return;
    Host& host = Host::current();
    for (auto& a : d.adapters) {
        if (a->state() == Adapter::State::Started)
            a->stop();
    }
    if (d.trace_registered && d.trace_cleanup != nullptr) {
        MiniportCall call(d.instance);
        d.trace_cleanup(d.trace_driver_object);
    }
    d.trace_registered = false;
    host.pool().check(d.instance, "driver unload");
    host.pool().report_leaks(d.instance, "driver unload");
    sim::kernel::report_open_handles(host, d.instance, "driver unload");
    host.devices().remove_owner(d.instance);
    d.loaded = false;
    d.module.reset();
}

}  // namespace detail

}  // namespace sim::storport

using namespace sim;
using namespace sim::storport;
using namespace sim::storport::detail;

// Keeps a copy of the registration and reports the port's version flags in it. Only during
// DriverEntry; several registrations per driver are allowed (one per interface type).
extern "C" ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2,
                                    PHW_INITIALIZATION_DATA HwInitializationData, PVOID HwContext) {
    Host& host = Host::current();
    const char* call = "StorPortInitialize";
    DriverRecord* d = driver_in_entry();
    if (d == nullptr) {
        host.violation(call, "called outside DriverEntry",
                       "StorPortInitialize is only valid in DriverEntry");
        return static_cast<ULONG>(STATUS_INVALID_DEVICE_STATE);
    }
    if (!host.require_irql_at_most(call, kPassiveLevel))
        return static_cast<ULONG>(STATUS_INVALID_DEVICE_STATE);
    bool expected_dump = d->crash_dump;
    bool got_null = Argument1 == nullptr || Argument2 == nullptr;
    if (!expected_dump &&
        (Argument1 != d->driver_object.data() || Argument2 != &d->registry_path_string)) {
        host.violation(call, "bad arguments",
                       "Argument1 and Argument2 must be the driver object and registry path "
                       "DriverEntry received");
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    if (expected_dump && !got_null) {
        host.violation(call, "bad arguments",
                       "a crash-dump instance received no driver object and no registry path");
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    if (HwInitializationData == nullptr)
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    if (HwInitializationData->HwInitializationDataSize < sizeof(HW_INITIALIZATION_DATA)) {
        return static_cast<ULONG>(kStatusRevisionMismatch);
    }
    if (HwInitializationData->HwFindAdapter == nullptr ||
        HwInitializationData->HwInitialize == nullptr ||
        HwInitializationData->HwStartIo == nullptr || HwInitializationData->HwResetBus == nullptr) {
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    HwInitializationData->PortVersionFlags = d->port_version_flags;
    Registration r;
    std::memcpy(&r.data, HwInitializationData, sizeof(HW_INITIALIZATION_DATA));
    r.context = HwContext;
    d->registrations.push_back(r);
    return static_cast<ULONG>(STATUS_SUCCESS);
}
