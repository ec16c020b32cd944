// The I/O manager's objects: driver objects of loaded WDM drivers, device objects with their
// names in the host's device namespace, their security and their stacks, symbolic links, file
// objects of opens, and the references drivers hold on all of them (checked at unload). IRPs
// are irp.cpp's; this file only sends the create, cleanup and close requests of an open.
#include <algorithm>
#include <cstring>
#include <new>

#include "devices.h"
#include "io_internal.h"
#include "names.h"
#include "pool.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace sim::kernel::detail {

namespace {

constexpr CSHORT kTypeDriver = 4;
constexpr CSHORT kTypeDevice = 3;
constexpr CSHORT kTypeFile = 5;

// Objects of the object manager live in host memory, 16-byte aligned, zero-filled.
void* allocate_object(size_t bytes) {
    // This form of operator new throws when memory runs out instead of returning null, so the
    // callers use the result unchecked. The zero fill is what gives fields such as AttachedDevice
    // and DriverUnload their null start.
    void* p = ::operator new (bytes, std::align_val_t{16});
    std::memset(p, 0, bytes);
    return p;
}

// Memory got with an explicit alignment has to be released with the same alignment, so objects
// from allocate_object must come back through here and not through a plain delete. No destructor
// runs.
void free_object(void* p) {
    ::operator delete (p, std::align_val_t{16});
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The default dispatch routine for major functions a driver leaves unset. It returns the constant
// and does not read the status back from the IRP, because the IRP may be gone once it has been
// completed.
NTSTATUS invalid_request(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Builds the driver's record and its DRIVER_OBJECT and wires the two together. The object's
// strings and extension point into the record, so the record must outlive the object's use. Moving
// the unique_ptr into the list leaves the record at the same address, which keeps those pointers
// valid.
DriverRecord* make_driver(const std::string& name, std::u16string service) {
    IoState& state = io();
    auto record = std::make_unique<DriverRecord>();
    record->name = name;
    // Unload compares this value with the owner noted on a DPC to find the driver's DPCs.
    record->kept = host().driver_name(name);
    record->service = std::move(service);
    record->driver_name = u"\\Driver\\" + record->service;
    record->registry_path =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + record->service;
    auto* object = static_cast<DRIVER_OBJECT*>(allocate_object(sizeof(DRIVER_OBJECT)));
    object->Type = kTypeDriver;
    object->Size = sizeof(DRIVER_OBJECT);
    record->extension.DriverObject = object;
    object->DriverExtension = &record->extension;
    object->DriverName.Buffer = record->driver_name.data();
    // UNICODE_STRING lengths count bytes, not characters, and leave out the terminator. For the
    // service "serial" the name has 8 + 6 = 14 characters, so Length is 28.
    object->DriverName.Length = static_cast<USHORT>(record->driver_name.size() * 2);
    object->DriverName.MaximumLength = object->DriverName.Length;
    record->extension.ServiceKeyName.Buffer = record->service.data();
    record->extension.ServiceKeyName.Length = static_cast<USHORT>(record->service.size() * 2);
    record->extension.ServiceKeyName.MaximumLength = record->extension.ServiceKeyName.Length;
    // With each slot filled before DriverEntry runs, a request the driver has no handler for is
    // completed with an error and does not jump through a null pointer.
    for (PDRIVER_DISPATCH& d : object->MajorFunction)
        d = invalid_request;
    record->object = object;
    state.drivers.push_back(std::move(record));
    return state.drivers.back().get();
}

// The rights an SDDL right string grants ("GA", "GRGW", "FA", "0x1f01ff").
ACCESS_MASK rights_of(std::string_view text) {
    // The copy into a std::string supplies the terminator strtoul needs, since a string_view need
    // not have one.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return static_cast<ACCESS_MASK>(std::strtoul(std::string(text).c_str(), nullptr, 16));
    ACCESS_MASK mask = 0;
    // Reads the letters in pairs: "GRGW" gives GENERIC_READ at i = 0 and adds GENERIC_WRITE at i =
    // 2. A pair not listed below adds no right, and a single letter left at the end is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        std::string_view r = text.substr(i, 2);
        if (r == "GA" || r == "FA")
            mask |= GENERIC_ALL;
        else if (r == "GR" || r == "FR")
            mask |= GENERIC_READ;
        else if (r == "GW" || r == "FW")
            mask |= GENERIC_WRITE;
        else if (r == "GX" || r == "FX")
            mask |= GENERIC_EXECUTE;
    }
    return mask;
}

// "D:P(A;;GA;;;SY)(A;;GA;;;BA)": the allow rules of the DACL; false for text that is not one.
bool parse_sddl(std::string_view sddl, std::vector<AccessRule>* rules) {
    size_t at = sddl.find("D:");
    if (at == std::string_view::npos)
        return false;
    std::string_view rest = sddl.substr(at + 2);
    while (!rest.empty() && rest.front() != '(')
        rest.remove_prefix(1);  // the DACL's flags (P, AI, ...)
    while (!rest.empty()) {
        // After the flags the entries must follow one another directly; text between or behind
        // them, such as a further section, makes the whole string invalid.
        if (rest.front() != '(')
            return false;
        size_t close = rest.find(')');
        if (close == std::string_view::npos)
            return false;
        std::string_view ace = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        std::vector<std::string_view> fields;
        size_t start = 0;
        // The loop runs one step past the last character so that the final field is stored too.
        // "A;;GA;;;SY" splits into "A", "", "GA", "", "", "SY": six fields, with the rights at
        // index 2 and the SID at index 5.
        for (size_t i = 0; i <= ace.size(); ++i) {
            if (i == ace.size() || ace[i] == ';') {
                fields.push_back(ace.substr(start, i - start));
                start = i + 1;
            }
        }
        if (fields.size() != 6)
            return false;
        if (fields[0] != "A")
            continue;  // only allow rules grant anything
        // The SID is copied into an owned string because the fields are views into the caller's
        // text, which may be a temporary.
        rules->push_back(AccessRule{std::string(fields[5]), rights_of(fields[2])});
    }
    return true;
}

// Tells whether a process token carries a SID given by its two-letter SDDL alias. WD and AU match
// whichever token is asked about; the others depend on the token, so a rule for BA reaches System
// and Administrator but not User. An alias not listed matches no token.
bool token_has(ProcessToken token, std::string_view sid) {
    if (sid == "WD" || sid == "AU")
        return true;
    switch (token) {
        case ProcessToken::System:
            return sid == "SY" || sid == "BA";
        case ProcessToken::Administrator:
            return sid == "BA" || sid == "BU" || sid == "IU";
        case ProcessToken::User:
            return sid == "BU" || sid == "IU";
    }
    return false;
}

// Adds up the rights of the rules that match the token and compares them with the request. A
// device without a security string lets everyone in, while a secured one with no matching rule
// refuses any generic right.
bool access_allowed(const DeviceRecord& d, ProcessToken token, ACCESS_MASK wanted) {
    if (!d.secure)
        return true;
    ACCESS_MASK granted = 0;
    for (const AccessRule& r : d.rules) {
        if (token_has(token, r.sid))
            granted |= r.rights;
    }
    if (granted & GENERIC_ALL)
        return true;
    // What remains after removing the granted bits is what the caller lacks. Wanting GENERIC_READ
    // and GENERIC_WRITE with a grant of GENERIC_READ leaves GENERIC_WRITE, so the result is false.
    return (wanted & ~granted & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE)) == 0;
}

// Finds the live device behind a name, which the host's namespace first turns into its target; an
// empty target means there is no such device.
DeviceRecord* device_named(std::string_view name) {
    std::string target = host().devices().target(name);
    if (target.empty())
        return nullptr;
    for (auto& [object, d] : io().devices) {
        // A deleted device stays in the map while references hold it, so it has to be skipped
        // here; its old name may already belong to a newer device. Unnamed devices cannot be found
        // this way.
        if (!d->deleted && !d->name.empty() && same_name(d->name, target))
            return d.get();
    }
    return nullptr;
}

PDEVICE_OBJECT top_of(PDEVICE_OBJECT device) {
    while (device->AttachedDevice != nullptr)
        device = device->AttachedDevice;
    return device;
}

// Releases the object and then the record. The map owns the record, so d dangles once the entry is
// erased, and callers must be done with it. The iterator is looked up first because d->object is
// needed for it.
void free_device(DeviceRecord* d) {
    IoState& state = io();
    auto it = state.devices.find(d->object);
    free_object(d->object);
    state.devices.erase(it);
}

// The map entry owns the record, so f is invalid on return. No request is sent to the device;
// close_file does that first where it is due.
void free_file(FileRecord* f) {
    IoState& state = io();
    auto it = state.files.find(f->object);
    free_object(f->object);
    state.files.erase(it);
}

// Sends one of an open's requests (create, cleanup, close) to the top of the device's stack.
NTSTATUS send_file_request(DeviceRecord* d, FILE_OBJECT* file, UCHAR major, int8_t mode) {
    PDEVICE_OBJECT top = top_of(d->object);
    // The IRP gets as many stack locations as the top device's StackSize, one for each layer it
    // may pass on its way down. The request starts at the top even when the open named a lower
    // device, so filters see it.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.Thread = &current_process();
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Flags |= IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->FileObject = file;
    // The event lives in this stack frame, and the IRP is freed right after the wait, so the
    // request has to be finished when send_and_wait returns.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS status = send_and_wait(top, irp, &event, "open");
    IoFreeIrp(irp);
    return status;
}

// The last reference to an open file went: cleanup and close reach the device, and the open's
// reference on the device goes.
void close_file(FileRecord* f) {
    // The device is read out now because free_file destroys f before the device's counts are
    // adjusted.
    DeviceRecord* d = f->device;
    FILE_OBJECT* file = f->object;
    // Once the device's driver is unloaded, driver_of no longer finds it and its dispatch code is
    // gone with its module. The requests are then skipped and the bookkeeping alone is done.
    if (driver_of(d->object->DriverObject) != nullptr) {
        send_file_request(d, file, IRP_MJ_CLEANUP, f->mode);
        send_file_request(d, file, IRP_MJ_CLOSE, f->mode);
    }
    free_file(f);
    if (d->opens > 0)
        --d->opens;
    // This comes last because it can free d, when the device was deleted while this file was still
    // open.
    release_device_reference(d);
}

// Checks whether the device may be opened, registers a file object and sends the create request.
// On success *out points to a record owned by the map; on failure *out is left as it was and
// everything done here is undone.
NTSTATUS open_file(DeviceRecord* d, int8_t mode, ACCESS_MASK access, FileRecord** out) {
    if (d->object->Flags & DO_DEVICE_INITIALIZING)
        return STATUS_NO_SUCH_DEVICE;
    // Access rules bind user-mode callers alone; a kernel-mode open passes them but still meets
    // the exclusive check below.
    if (mode == UserMode && !access_allowed(*d, current_process().token, access))
        return STATUS_ACCESS_DENIED;
    if (d->exclusive && d->opens > 0)
        return STATUS_ACCESS_DENIED;
    IoState& state = io();
    auto* file = static_cast<FILE_OBJECT*>(allocate_object(sizeof(FILE_OBJECT)));
    file->Type = kTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = d->object;
    file->ReadAccess = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    file->WriteAccess = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    auto record = std::make_unique<FileRecord>();
    record->object = file;
    record->device = d;
    record->mode = mode;
    FileRecord* f = record.get();
    // The file is registered before the create request goes out, so that a dispatch routine can
    // already reference it. The raw pointer f stays valid because the move hands over ownership
    // without moving the record.
    state.files.emplace(file, std::move(record));
    // Both counts go up before the driver runs. A second open made during create already finds an
    // exclusive device taken, and a device deleted during create is not freed under the request.
    ++d->opens;
    ++d->references;
    NTSTATUS status = send_file_request(d, file, IRP_MJ_CREATE, mode);
    // A refused create was never an open from the driver's view, so no cleanup or close follows.
    // The file goes first and the device reference last, since that release may free d.
    if (!NT_SUCCESS(status)) {
        free_file(f);
        --d->opens;
        release_device_reference(d);
        return status;
    }
    *out = f;
    return STATUS_SUCCESS;
}

// The device namespace's route into a named device object: one open, one request, one close,
// as a tool's CreateFile, DeviceIoControl and CloseHandle.
IoctlResult namespace_request(const DEVICE_OBJECT* object, const IoctlRequest& request) {
    // The namespace keeps the object's address and not its record, so the device is looked up anew
    // for each request and may turn out to be gone.
    DeviceRecord* d = device_of(object);
    if (d == nullptr || d->deleted)
        return IoctlResult{STATUS_OBJECT_NAME_NOT_FOUND, 0};
    kernel::ProcessScope scope(host(), requesting_process(request.requestor_mode));
    FileRecord* f = nullptr;
    NTSTATUS status = open_file(d, request.requestor_mode, GENERIC_READ | GENERIC_WRITE, &f);
    if (!NT_SUCCESS(status))
        return IoctlResult{status, 0};
    // A handle is the address of the file object, which file_of maps back to its record.
    uint64_t handle = reinterpret_cast<uint64_t>(f->object);
    IoctlResult result = kernel::device_control(host(), handle, request);
    kernel::close_device(host(), handle);
    return result;
}

// Does the work of both create routines. Null rules mean a device without access checks, whereas
// an empty list means a secured device that grants nothing. The checks come before the first
// allocation, so a refusal leaves nothing to undo. The call name goes into violations and selects
// the fault to inject.
NTSTATUS create_device(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                       PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                       ULONG DeviceCharacteristics, BOOLEAN Exclusive, const char* call,
                       const std::vector<AccessRule>* rules, PDEVICE_OBJECT* DeviceObject) {
    Host& h = host();
    irql_at_most(call, PASSIVE_LEVEL);
    DriverRecord* driver = driver_of(DriverObject);
    if (driver == nullptr) {
        h.violation(call, "object", "a driver object the I/O manager did not create");
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceObject = nullptr;
    std::string name;
    // A missing or empty name makes an unnamed device, which is not entered in the namespace. The
    // length test also protects name.front(), which needs at least one character.
    if (DeviceName != nullptr && DeviceName->Length != 0) {
        name = utf8(view(DeviceName));
        if (name.front() != '\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (h.devices().exists(name))
            return STATUS_OBJECT_NAME_COLLISION;
    }
    if (h.faults().fire(call))
        return STATUS_INSUFFICIENT_RESOURCES;
    // The extension is placed directly behind the device object in one block, so both are freed
    // together. Its size is rounded up to a multiple of 16: 20 bytes take 32.
    size_t extension = ALIGN_UP_BY(DeviceExtensionSize, 16);
    auto* object = static_cast<DEVICE_OBJECT*>(allocate_object(sizeof(DEVICE_OBJECT) + extension));
    object->Type = kTypeDevice;
    object->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    object->DriverObject = DriverObject;
    object->DeviceExtension = DeviceExtensionSize != 0 ? object + 1 : nullptr;
    object->DeviceType = DeviceType;
    object->Characteristics = DeviceCharacteristics;
    object->StackSize = 1;
    // The initializing flag makes open_file refuse the device until it is cleared, by load_driver
    // for devices made in DriverEntry and by the driver itself for later ones.
    object->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    object->AlignmentRequirement = 0;
    object->SectorSize = 512;
    // Starts signaled, so the first waiter gets the lock without anyone having to release it
    // first.
    KeInitializeEvent(&object->DeviceLock, SynchronizationEvent, TRUE);
    // New devices go to the front of the driver's list. After creating A and then B the list reads
    // B, A.
    object->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = object;

    auto record = std::make_unique<DeviceRecord>();
    record->object = object;
    record->driver = driver;
    record->name = name;
    record->exclusive = Exclusive != FALSE;
    if (rules != nullptr) {
        record->secure = true;
        record->rules = *rules;
    }
    io().devices.emplace(object, std::move(record));
    if (!name.empty()) {
        // The callback captures the object's address as a plain key; namespace_request checks it
        // against the device map before using it.
        const DEVICE_OBJECT* key = object;
        h.devices().add(name, driver->name,
                        [key](const IoctlRequest& r) { return namespace_request(key, r); });
    }
    *DeviceObject = object;
    return STATUS_SUCCESS;
}

void unlink_from_driver(DEVICE_OBJECT* object) {
    PDRIVER_OBJECT driver = object->DriverObject;
    if (driver == nullptr)
        return;
    // Walks the pointers that lead to the devices instead of the devices themselves, so removing
    // the head needs no special case. With the list B, A, removing A changes B's NextDevice and
    // removing B changes the driver's DeviceObject.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr;
         link = &(*link)->NextDevice) {
        if (*link == object) {
            *link = object->NextDevice;
            break;
        }
    }
    object->NextDevice = nullptr;
}

// Remembers which driver made a symbolic link, so that unload can report and remove the links it
// left behind.
struct LinkRecord {
    std::string link;
    std::string driver;
};

std::vector<LinkRecord>& links() {
    return host().service_state<std::vector<LinkRecord>>();
}

}  // namespace

IoState::IoState() = default;

// The maps hold records, but the kernel objects are raw memory that no record frees, so they are
// released here before the members go. No cleanup or close requests are sent. Unloaded drivers are
// still in the list, and their objects are freed here too.
IoState::~IoState() {
    for (auto& [object, f] : files)
        free_object(f->object);
    for (auto& [object, d] : devices)
        free_object(d->object);
    for (auto& [object, irp] : irps) {
        // An IRP already marked freed must be left out, or its memory would be released twice.
        if (!irp->freed)
            free_object(irp->irp);
    }
    for (auto& d : drivers)
        free_object(d->object);
}

IoState& io() {
    return host().service_state<IoState>();
}

// Compares addresses without reading through the pointer, so it can be asked about an arbitrary
// value. An unloaded driver counts as unknown, although its record remains.
DriverRecord* driver_of(const DRIVER_OBJECT* object) {
    for (auto& d : io().drivers) {
        if (d->object == object && !d->unloaded)
            return d.get();
    }
    return nullptr;
}

// Also returns devices that are deleted but still referenced. Callers that need a live device have
// to check the deleted flag themselves.
DeviceRecord* device_of(const void* object) {
    auto& devices = io().devices;
    auto it = devices.find(object);
    return it == devices.end() ? nullptr : it->second.get();
}

FileRecord* file_of(const void* object) {
    auto& files = io().files;
    auto it = files.find(object);
    return it == files.end() ? nullptr : it->second.get();
}

// Returns null when no driver is current, as when host code runs, and also when the current one is
// already unloaded.
DriverRecord* current_driver_record() {
    const std::string& name = host().current_driver();
    if (name.empty())
        return nullptr;
    for (auto& d : io().drivers) {
        if (d->name == name && !d->unloaded)
            return d.get();
    }
    return nullptr;
}

// Compares the innermost registered frame with the one noted before the driver was called. A
// difference means a frame outlived the function it belongs to.
void check_seh_frames(const char* what, PKERNEL_SEH_FRAME before) {
    IoState& state = io();
    if (state.seh == before)
        return;
    host().violation(what, "structured exception handling",
                     "returned with a __try block still registered (left by return, break or "
                     "goto instead of running to its end)");
    // Drops the stale frames after the report, so they are not reported again for the next call
    // and no later exception is led to a dead stack frame.
    state.seh = before;
}

// References change hands (a relations list carries the ones its maker took to whoever frees
// it): a release by a driver holding none, or by host code, releases another holder's.
void note_reference(const void* object, const std::string& driver, long delta) {
    // Counts are kept per pair of object and driver. References taken by host code, which has an
    // empty driver name, are not recorded, because unload checks drivers alone.
    auto& held = io().held;
    auto key = std::make_pair(object, driver);
    if (delta > 0) {
        if (!driver.empty())
            held[key] += delta;
        return;
    }
    auto it = held.find(key);
    if (it == held.end()) {
        // The empty string sorts before any driver name, so this finds the object's first holder.
        // If A holds two references and B, holding none, releases one, A's count drops to one.
        // With no holder at all the release is ignored.
        it = held.lower_bound(std::make_pair(object, std::string()));
        if (it == held.end() || it->first.first != object)
            return;
    }
    if ((it->second += delta) <= 0)
        held.erase(it);
}

// A device is freed when it is both deleted and unreferenced, whichever happens last. A count of
// zero on a live device means nothing, as a device without opens is in that state. The pointer d
// may be invalid on return.
void release_device_reference(DeviceRecord* d) {
    if (--d->references <= 0 && d->deleted)
        free_device(d);
}

}  // namespace sim::kernel::detail

// ---- the driver-facing routines -------------------------------------------------------------

extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                   PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                   ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject) {
    return create_device(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                         DeviceCharacteristics, Exclusive, "IoCreateDevice", nullptr, DeviceObject);
}

extern "C" NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PCUNICODE_STRING DefaultSDDLString, LPCGUID,
                                         PDEVICE_OBJECT* DeviceObject) {
    // The rules own their strings, so they stay valid after the converted SDDL text, a temporary
    // in the condition below, is gone.
    std::vector<AccessRule> rules;
    if (DefaultSDDLString == nullptr || !parse_sddl(utf8(view(DefaultSDDLString)), &rules)) {
        *DeviceObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    return create_device(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                         DeviceCharacteristics, Exclusive, "IoCreateDeviceSecure", &rules,
                         DeviceObject);
}

extern "C" void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    const char* call = "IoDeleteDevice";
    Host& h = host();
    irql_at_most(call, PASSIVE_LEVEL);
    DeviceRecord* d = device_of(DeviceObject);
    if (d == nullptr || d->deleted) {
        h.violation(call, "object",
                    "device object " + hex(reinterpret_cast<uintptr_t>(DeviceObject)) +
                        " is not a live device");
        return;
    }
    // Reported as the driver's mistake, yet the deletion goes on, so the device does not turn up a
    // second time as a leak at unload.
    if (d->lower != nullptr) {
        h.violation(
            call, "device stack",
            "device " +
                (d->name.empty() ? hex(reinterpret_cast<uintptr_t>(DeviceObject)) : d->name) +
                " deleted while still attached to a lower device (IoDetachDevice first)");
    }
    // The name goes first, so no new open can reach the device while it is taken apart.
    if (!d->name.empty())
        h.devices().remove(d->name);
    unlink_from_driver(DeviceObject);
    d->deleted = true;
    // The count is raised and released again so that one path decides about freeing. With no
    // references it goes 0, 1, 0 and the device is freed at once; with one open file it goes 1, 2,
    // 1 and close_file frees it later.
    ++d->references;
    release_device_reference(d);
}

extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                      PDEVICE_OBJECT TargetDevice) {
    const char* call = "IoAttachDeviceToDeviceStack";
    irql_at_most(call, PASSIVE_LEVEL);
    DeviceRecord* source = device_of(SourceDevice);
    DeviceRecord* target = device_of(TargetDevice);
    if (source == nullptr || target == nullptr || source->deleted) {
        host().violation(call, "object", "a device object that is not a live device");
        return nullptr;
    }
    // A target deleted in the meantime is an ordinary failure the driver must handle, so null is
    // returned without a violation.
    if (target->deleted)
        return nullptr;
    // The source goes on top of the whole stack, not directly on the target. The returned device
    // is the one right below it, where the driver sends requests on. Over a top with StackSize 1
    // the new device gets 2, so IRPs sent to it have a location for both layers.
    PDEVICE_OBJECT top = top_of(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
    source->lower = top;
    return top;
}

// Takes the lower device, the one the attach returned, and not the caller's own. Both directions
// of the link are cleared; clearing lower is what lets IoDeleteDevice pass without a stack
// violation.
extern "C" void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above == nullptr) {
        host().violation("IoDetachDevice", "device stack", "no device is attached to this one");
        return;
    }
    if (DeviceRecord* d = device_of(above))
        d->lower = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top = top_of(DeviceObject);
    // The reference is recorded for the current driver, which has to drop it with
    // ObfDereferenceObject or unload reports it as a leak.
    ObfReferenceObject(top);
    return top;
}

extern "C" NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                         PUNICODE_STRING DeviceName) {
    const char* call = "IoCreateSymbolicLink";
    irql_at_most(call, PASSIVE_LEVEL);
    std::string link = utf8(view(SymbolicLinkName));
    std::string target = utf8(view(DeviceName));
    if (link.empty() || target.empty())
        return STATUS_OBJECT_NAME_INVALID;
    if (!host().devices().add_link(link, target))
        return STATUS_OBJECT_NAME_COLLISION;
    // Recorded after the namespace has accepted the link, so a rejected duplicate does not count
    // as belonging to this driver.
    links().push_back(LinkRecord{link, host().current_driver()});
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    const char* call = "IoDeleteSymbolicLink";
    irql_at_most(call, PASSIVE_LEVEL);
    std::string link = utf8(view(SymbolicLinkName));
    if (!host().devices().remove_link(link))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Without this, unload would report a link the driver did delete. Names are matched with
    // same_name, as spelling may differ from the one used at creation.
    std::erase_if(links(), [&](const LinkRecord& l) { return same_name(l.link, link); });
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                             PFILE_OBJECT* FileObject,
                                             PDEVICE_OBJECT* DeviceObject) {
    const char* call = "IoGetDeviceObjectPointer";
    irql_at_most(call, PASSIVE_LEVEL);
    *FileObject = nullptr;
    *DeviceObject = nullptr;
    DeviceRecord* d = device_named(utf8(view(ObjectName)));
    if (d == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    FileRecord* f = nullptr;
    // Opened in kernel mode, so the device's access rules do not apply.
    NTSTATUS status = open_file(d, KernelMode, DesiredAccess, &f);
    if (!NT_SUCCESS(status))
        return status;
    // The open's own reference is handed to the driver, so it is entered in the held list without
    // raising the file's count. When the driver dereferences the file object and no other
    // reference remains, close_file runs.
    note_reference(f->object, host().current_driver(), 1);
    *FileObject = f->object;
    *DeviceObject = top_of(d->object);
    return STATUS_SUCCESS;
}

extern "C" PCONFIGURATION_INFORMATION IoGetConfigurationInformation(void) {
    return &io().configuration;
}

extern "C" LONG_PTR ObfReferenceObject(PVOID Object) {
    const char* call = "ObfReferenceObject";
    long count = 0;
    if (DeviceRecord* d = device_of(Object)) {
        count = ++d->references;
    } else if (FileRecord* f = file_of(Object)) {
        count = ++f->references;
    } else if (driver_of(static_cast<DRIVER_OBJECT*>(Object)) != nullptr) {
        // Driver objects are not counted here, so the result is a fixed 1. The reference is still
        // noted below and must be released before the driver unloads.
        count = 1;
    } else {
        host().violation(call, "object",
                         "object " + hex(reinterpret_cast<uintptr_t>(Object)) +
                             " is not one the object manager knows");
        return 0;
    }
    note_reference(Object, host().current_driver(), 1);
    return count;
}

extern "C" LONG_PTR ObfDereferenceObject(PVOID Object) {
    const char* call = "ObfDereferenceObject";
    // Noted before the object is touched, because the release below may free it and may run other
    // dispatch routines.
    note_reference(Object, host().current_driver(), -1);
    if (DeviceRecord* d = device_of(Object)) {
        if (d->references <= 0) {
            host().violation(call, "object reference", "device object dereferenced below zero");
            return 0;
        }
        // Computed beforehand, since the release may free the record.
        long left = d->references - 1;
        release_device_reference(d);
        return left;
    }
    if (FileRecord* f = file_of(Object)) {
        // The last reference leads to cleanup and close requests, after which f is gone; the
        // result is therefore kept in a local.
        long left = --f->references;
        if (left == 0)
            close_file(f);
        return left;
    }
    if (driver_of(static_cast<DRIVER_OBJECT*>(Object)) != nullptr)
        return 1;
    host().violation(call, "object",
                     "object " + hex(reinterpret_cast<uintptr_t>(Object)) +
                         " is not one the object manager knows");
    return 0;
}

// ---- the host-side API ----------------------------------------------------------------------

namespace sim::kernel {

// Loads a module, calls its DriverEntry and returns the driver object, or an error text. Failures
// before make_driver leave no record behind; a failing DriverEntry is undone through
// unload_driver.
DriverLoad load_driver(Host& h, const std::string& module, std::string service) {
    DriverLoad result;
    std::string path = module.find('/') != std::string::npos ? module : module_path(module);
    // For "out/serial.so" the path is used as given and the instance becomes "serial". Without a
    // slash find_last_of gives npos, and adding 1 wraps to 0, so the whole name is taken.
    std::string instance = module.substr(module.find_last_of('/') + 1);
    if (instance.size() > 3 && instance.compare(instance.size() - 3, 3, ".so") == 0)
        instance.resize(instance.size() - 3);
    if (service.empty())
        service = instance;
    std::unique_ptr<LoadedModule> loaded = LoadedModule::load(path, instance, &result.error);
    if (!loaded)
        return result;
    using Entry = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);
    auto entry = reinterpret_cast<Entry>(loaded->symbol("DriverEntry"));
    if (entry == nullptr) {
        result.error = instance + " exports no DriverEntry";
        return result;
    }
    DriverRecord* d = make_driver(instance, utf16(service));
    // The message table is optional and ends at the entry whose Text is null.
    if (auto* table = static_cast<const MESSAGE_TABLE_ENTRY*>(loaded->symbol("FcMessageTable"))) {
        for (; table->Text != nullptr; ++table)
            d->messages[table->Id] = table->Text;
    }
    // The record takes over the module before the entry is called, so the code stays loaded for as
    // long as the driver is.
    d->module = std::move(loaded);
    d->object->DriverInit = entry;
    // This structure lives on the stack, so a driver may not keep the pointer after DriverEntry;
    // the characters it points to belong to the record.
    UNICODE_STRING registry_path;
    registry_path.Buffer = d->registry_path.data();
    registry_path.Length = static_cast<USHORT>(d->registry_path.size() * 2);
    registry_path.MaximumLength = registry_path.Length;
    result.status = call_driver(d, "DriverEntry", [&] { return entry(d->object, &registry_path); });
    if (!NT_SUCCESS(result.status)) {
        result.error = instance + ": DriverEntry returned " + hex(uint32_t(result.status));
        d->object->DriverUnload = nullptr;  // a failed entry is not unloaded through it
        // Still run after a failure, so that devices, links and pool memory the entry left behind
        // are reported and removed.
        unload_driver(h, d->object);
        return result;
    }
    // Devices made in DriverEntry are ready when it returns; later ones the driver readies.
    for (PDEVICE_OBJECT dev = d->object->DeviceObject; dev != nullptr; dev = dev->NextDevice)
        dev->Flags &= ~DO_DEVICE_INITIALIZING;
    result.driver = d->object;
    return result;
}

// Makes a driver object for host code, with no module and no DriverEntry. Its dispatch slots stay
// at invalid_request until the caller fills them.
_DRIVER_OBJECT* create_host_driver(Host&, const std::string& name) {
    return make_driver(name, utf16(name))->object;
}

// Lets the driver clean up first, then reports whatever it still owns and removes it, so that
// later runs start without leftovers. An unknown or already unloaded driver is ignored.
void unload_driver(Host& h, _DRIVER_OBJECT* object) {
    const char* when = "driver unload";
    DriverRecord* d = driver_of(object);
    if (d == nullptr)
        return;
    if (object->DriverUnload != nullptr)
        call_driver(d, "DriverUnload", [&] { object->DriverUnload(object); });
    IoState& state = io();
    DriverScope scope(h, d->kept);
    for (PDEVICE_OBJECT dev = object->DeviceObject; dev != nullptr;) {
        // Read before the deletion, which clears NextDevice and may free the device.
        PDEVICE_OBJECT next = dev->NextDevice;
        DeviceRecord* rec = device_of(dev);
        h.violation(when, "device object leak",
                    "device " +
                        (rec->name.empty() ? hex(reinterpret_cast<uintptr_t>(dev)) : rec->name) +
                        " was not deleted");
        // Cleared so that IoDeleteDevice does not add a stack violation to the leak just reported.
        rec->lower = nullptr;
        IoDeleteDevice(dev);
        dev = next;
    }
    std::vector<LinkRecord>& all = links();
    for (auto it = all.begin(); it != all.end();) {
        if (it->driver == d->name) {
            h.violation(when, "symbolic link leak", "link " + it->link + " was not deleted");
            h.devices().remove_link(it->link);
            it = all.erase(it);
        } else {
            ++it;
        }
    }
    size_t irps = live_irps(h, d->name);
    if (irps != 0) {
        h.violation(when, "IRP leak", std::to_string(irps) + " IRP(s) allocated and not freed");
        free_leaked_irps(d->name);
    }
    for (auto it = state.held.begin(); it != state.held.end();) {
        if (it->first.second == d->name) {
            h.violation(when, "object reference leak",
                        std::to_string(it->second) + " reference(s) on object " +
                            hex(reinterpret_cast<uintptr_t>(it->first.first)) + " not released");
            it = state.held.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = state.dpcs.begin(); it != state.dpcs.end();) {
        if (it->second->host.kept_driver == d->kept) {
            if (it->second->host.queued)
                h.violation(when, "DPC", "a DPC of the driver is still queued");
            // The host's DPC entry is part of the record, so it is taken out of the host before
            // the erase destroys it.
            h.remove_dpc(&it->second->host);
            it = state.dpcs.erase(it);
        } else {
            ++it;
        }
    }
    release_dma_adapters(d->name, when);
    release_notifications(d, when);
    h.pool().report_leaks(d->name, when);
    report_open_handles(h, d->name, when);
    h.devices().remove_owner(d->name);
    // Marked before the module goes, so that a file closed later finds no driver to send requests
    // to. The module is dropped last, when the driver's devices, DPCs and notifications have been
    // removed. The record stays, as its object is freed with the I/O state.
    d->unloaded = true;
    d->module.reset();
}

DeviceOpen open_device(Host& h, std::string_view name, int8_t requestor_mode) {
    DeviceOpen result;
    // The requesting process has to be in place before the open, because open_file checks the
    // current process's token.
    ProcessScope scope(h, requesting_process(requestor_mode));
    DeviceRecord* d = device_named(name);
    if (d == nullptr) {
        result.status = STATUS_OBJECT_NAME_NOT_FOUND;
        return result;
    }
    FileRecord* f = nullptr;
    result.status = open_file(d, requestor_mode, GENERIC_READ | GENERIC_WRITE, &f);
    if (NT_SUCCESS(result.status))
        result.handle = reinterpret_cast<uint64_t>(f->object);
    return result;
}

int32_t close_device(Host&, uint64_t handle) {
    FileRecord* f = file_of(reinterpret_cast<const void*>(handle));
    if (f == nullptr)
        return STATUS_INVALID_HANDLE;
    // A driver that has referenced the file object keeps it open past this call; cleanup and close
    // then reach the device with the last dereference. Once the file is freed, the same handle is
    // no longer found and gives STATUS_INVALID_HANDLE.
    if (--f->references == 0)
        close_file(f);
    return STATUS_SUCCESS;
}

}  // namespace sim::kernel
