// Plug and Play: the properties of physical device objects (IoGetDeviceProperty), PDOs the host's
// bus drivers make, device-interface notifications (IoRegisterPlugPlayNotification; arrivals
// and removals delivered at PASSIVE_LEVEL as the host runs, waits included), and the PnP
// manager: a root device started through AddDevice and IRP_MN_START_DEVICE, bus relations
// queried (after IoInvalidateDeviceRelations) with the child sequence for every new child, the
// removal of children no longer reported, and orderly and surprise removal of a device with its
// children. PnP requests start with STATUS_NOT_SUPPORTED, as the PnP manager sends them.
#include <algorithm>
#include <cstring>

#include <wdmguid.h>

#include "io_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

// Plays the parts of the PnP manager and of the host's bus drivers for WDM drivers under test.
// Requests to a device funnel through send_pnp, which sends one IRP to the top of the stack and
// waits, so each step of a start, enumeration or removal sees the result of the step before.
// PnpState holds what must last between calls: registrations, interfaces, known children and root
// PDOs. Notifications and relation changes are not handled inside the call that raises them; they
// are scheduled on the host and look up their target again when they run, because it may have gone
// by then.
constexpr ULONG kPnpTag = 0x4D706E50;  // "PnpM"

// One registered callback. Unregistering clears active but leaves the record in the list, so a
// notification already scheduled still finds the id and sees that it must not call the driver.
struct Registration {
    uint64_t id = 0;
    GUID guid{};
    DriverRecord* driver = nullptr;
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback = nullptr;
    PVOID context = nullptr;
    bool active = true;
};

// The last known state of one interface, identified by guid and link together. Disabled interfaces
// stay listed, which lets set_device_interface tell a real change from a repeated call.
struct Interface {
    GUID guid{};
    std::u16string link;
    bool enabled = false;
};

struct Child {
    PDEVICE_OBJECT pdo = nullptr;
    kernel::ChildDevice info;
};

// What the manager last learned about the children of one device. Having a node is also what marks
// a device as enumerated: IoInvalidateDeviceRelations ignores devices without one.
struct Node {
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<Child> children;
};

struct PnpState {
    // Held by pointer, so a Registration keeps its address when a callback registers another
    // notification and the vector grows.
    std::vector<std::unique_ptr<Registration>> registrations;
    std::vector<Interface> interfaces;
    std::vector<std::unique_ptr<Node>> nodes;  // devices whose bus relations the manager knows
    // Starts at 1 because the id itself, cast to a pointer, is the NotificationEntry the driver
    // gets; the first entry is therefore not null.
    uint64_t next_id = 1;
    std::vector<PDEVICE_OBJECT> root_pdos;  // made by start_root_device, deleted at their removal
};

PnpState& pnp() {
    return host().service_state<PnpState>();
}

// A PDO of a host bus driver (the root enumerator, the PCI bus): it answers PnP requests as a
// raw PDO does, succeeding the state changes, naming itself as the target relation and passing
// on what the stack above put into the IRP.
NTSTATUS raw_pdo_pnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // Starts from the status already in the IRP, so a request this PDO does not handle completes
    // with whatever the drivers above left there, or with the STATUS_NOT_SUPPORTED that send_pnp
    // put in.
    NTSTATUS status = irp->IoStatus.Status;
    switch (sl->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (sl->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                // DEVICE_RELATIONS has room for one object pointer, which is all a target relation
                // needs. The list and the reference taken on the device pass to the requester, who
                // must free the one and drop the other.
                auto* relations = static_cast<PDEVICE_RELATIONS>(
                    ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPnpTag));
                if (relations == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
                relations->Count = 1;
                relations->Objects[0] = device;
                ObReferenceObject(device);
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
                status = STATUS_SUCCESS;
            }
            break;
        default:
            break;
    }
    // The status goes into the IRP before completion, and the local copy is returned, because the
    // IRP may no longer be touched after IoCompleteRequest.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS raw_pdo_power(PDEVICE_OBJECT, PIRP irp) {
    // Must come before completion, while the IRP still belongs to this routine.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Finds or makes the host driver of that name, so PDOs of one bus share a driver object. Drivers
// with a module are passed over: a loaded driver that happens to be called "pci" is not taken for
// the bus. One that was unloaded is replaced by a new one.
PDRIVER_OBJECT bus_driver(const std::string& name) {
    for (auto& d : io().drivers) {
        if (d->name == name && !d->module && !d->unloaded)
            return d->object;
    }
    PDRIVER_OBJECT driver = kernel::create_host_driver(host(), name);
    driver->MajorFunction[IRP_MJ_PNP] = raw_pdo_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = raw_pdo_power;
    return driver;
}

// Runs as a scheduled event and calls one registration's callback. It takes an id instead of a
// pointer and checks active at this moment, so a driver that unregistered after the event was
// scheduled is not called.
void deliver(uint64_t id, GUID event, GUID guid, std::u16string link) {
    Host& h = host();
    Registration* r = nullptr;
    for (auto& reg : pnp().registrations) {
        if (reg->id == id && reg->active)
            r = reg.get();
    }
    if (r == nullptr)
        return;
    // The callback is owed PASSIVE_LEVEL. The retry one microsecond later goes through the whole
    // function again, so an unregistration in the meantime still counts.
    if (h.irql() != kPassiveLevel) {  // a device event inside a stall above PASSIVE: later
        h.schedule(
            kMicrosecond, [=] { deliver(id, event, guid, link); }, "PnP notification");
        return;
    }
    UNICODE_STRING name;
    name.Buffer = link.data();
    // Lengths are in bytes and leave out the terminator: a link of 10 UTF-16 units gives 20. The
    // buffer is this call's own copy of the link, so the driver may use it only until its callback
    // returns.
    name.Length = static_cast<USHORT>(link.size() * 2);
    name.MaximumLength = name.Length;
    DEVICE_INTERFACE_CHANGE_NOTIFICATION n{};
    n.Version = 1;
    n.Size = sizeof n;
    n.Event = event;
    n.InterfaceClassGuid = guid;
    n.SymbolicLinkName = &name;
    call_driver(r->driver, "PnP notification callback",
                [&] { return r->callback(&n, r->context); });
}

// Schedules one delivery for each active registration of the interface's class.
void announce(const GUID& event, const Interface& i) {
    for (auto& r : pnp().registrations) {
        if (r->active && IsEqualGUID(r->guid, i.guid)) {
            // Everything is copied into the event. The Interface lives in a vector that may grow,
            // and its state may change, before the event runs.
            uint64_t id = r->id;
            GUID e = event, g = i.guid;
            std::u16string link = i.link;
            host().schedule(
                0, [=] { deliver(id, e, g, link); }, "PnP notification");
        }
    }
}

// One PnP request to the top of `pdo`'s stack, waited for; its Information comes back in `info`.
NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR* info = nullptr,
                  void (*fill)(PIO_STACK_LOCATION, void*) = nullptr, void* arg = nullptr) {
    // Starts at the highest attached device, so filter and function drivers see the request before
    // the PDO does.
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    // The top device's StackSize covers one stack location for each driver down to the PDO.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A PnP request nobody handles must come back with this status; enumerate_device relies on it
    // to tell "no answer" from "no children".
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_PNP;
    sl->MinorFunction = minor;
    // Fills the parameters of the minor function once the location is set up. arg may point at the
    // caller's locals, since this function does not return before the request is finished.
    if (fill != nullptr)
        fill(sl, arg);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS status = send_and_wait(top, irp, &event, "PnP manager");
    // Read before the IRP is freed. It is written for failed requests too, so callers check the
    // status before they use it as a pointer.
    if (info != nullptr)
        *info = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// Takes over a string a driver returned in Information: copies it and frees the pool block. Null
// gives an empty string, so a driver may succeed without supplying text.
std::u16string take_string(ULONG_PTR info) {
    auto* text = reinterpret_cast<PWSTR>(info);
    if (text == nullptr)
        return {};
    std::u16string s(text);
    ExFreePool(text);
    return s;
}

// Splits a double-terminated list and frees it. For "A", "BC" the units are A 0 B C 0 0: p moves 2
// units to B, then 3 to the final 0, which ends the loop with two strings. A block that begins
// with 0 gives an empty list.
std::vector<std::u16string> take_multi_string(ULONG_PTR info) {
    std::vector<std::u16string> list;
    auto* text = reinterpret_cast<PWSTR>(info);
    if (text == nullptr)
        return list;
    for (PWSTR p = text; *p != 0; p += std::char_traits<char16_t>::length(p) + 1)
        list.emplace_back(p);
    ExFreePool(text);
    return list;
}

NTSTATUS query_id(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, ULONG_PTR* info) {
    return send_pnp(
        pdo, IRP_MN_QUERY_ID, info,
        [](PIO_STACK_LOCATION sl, void* arg) {
            sl->Parameters.QueryId.IdType = *static_cast<BUS_QUERY_ID_TYPE*>(arg);
        },
        &type);
}

// What a new child answers, then its start.
void child_sequence(Child& c) {
    // A query that fails leaves its field at the default and the sequence goes on, so a child with
    // few answers is still started and listed.
    PDEVICE_OBJECT pdo = c.pdo;
    ULONG_PTR info = 0;
    if (NT_SUCCESS(query_id(pdo, BusQueryDeviceID, &info)))
        c.info.device_id = take_string(info);
    if (NT_SUCCESS(query_id(pdo, BusQueryHardwareIDs, &info)))
        c.info.hardware_ids = take_multi_string(info);
    if (NT_SUCCESS(query_id(pdo, BusQueryCompatibleIDs, &info)))
        c.info.compatible_ids = take_multi_string(info);
    if (NT_SUCCESS(query_id(pdo, BusQueryInstanceID, &info)))
        c.info.instance_id = take_string(info);
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    // All ones means "not known" for Address and UINumber, so a driver that leaves them alone does
    // not seem to report address 0.
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    c.info.capabilities_status = send_pnp(
        pdo, IRP_MN_QUERY_CAPABILITIES, nullptr,
        [](PIO_STACK_LOCATION sl, void* arg) {
            sl->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(arg);
        },
        &caps);
    // Read whatever the status was: the structure began zeroed, so both flags are false unless a
    // driver set them.
    c.info.silent_install = caps.SilentInstall != 0;
    c.info.raw_device_ok = caps.RawDeviceOK != 0;
    for (DEVICE_TEXT_TYPE type : {DeviceTextDescription, DeviceTextLocationInformation}) {
        NTSTATUS status = send_pnp(
            pdo, IRP_MN_QUERY_DEVICE_TEXT, &info,
            [](PIO_STACK_LOCATION sl, void* arg) {
                sl->Parameters.QueryDeviceText.DeviceTextType =
                    *static_cast<DEVICE_TEXT_TYPE*>(arg);
                // Locale 0x409 is US English.
                sl->Parameters.QueryDeviceText.LocaleId = 0x409;
            },
            &type);
        if (NT_SUCCESS(status)) {
            (type == DeviceTextDescription ? c.info.description : c.info.location) =
                take_string(info);
        }
    }
    // A request can succeed without returning a structure, hence the check of info before it is
    // read and freed.
    if (NT_SUCCESS(send_pnp(pdo, IRP_MN_QUERY_BUS_INFORMATION, &info)) && info != 0) {
        auto* bus = reinterpret_cast<PPNP_BUS_INFORMATION>(info);
        c.info.legacy_bus_type = bus->LegacyBusType;
        c.info.bus_number = bus->BusNumber;
        ExFreePool(bus);
    }
    // Comes last, after the queries. A failed start only leaves started false; the child stays in
    // its parent's list and is not taken for new at the next enumeration.
    c.info.started = NT_SUCCESS(send_pnp(pdo, IRP_MN_START_DEVICE));
}

// Finds the node of a device, or with create adds an empty one. Nodes are held by pointer, so the
// result survives growth of the list, but not the removal of that device.
Node* node_of(PDEVICE_OBJECT pdo, bool create) {
    for (auto& n : pnp().nodes) {
        if (n->pdo == pdo)
            return n.get();
    }
    if (!create)
        return nullptr;
    pnp().nodes.push_back(std::make_unique<Node>());
    pnp().nodes.back()->pdo = pdo;
    return pnp().nodes.back().get();
}

void remove_tree(PDEVICE_OBJECT pdo, bool surprise);

void remove_children(Node* node, bool surprise) {
    // The list is moved out first, so the loop runs over a vector that remove_tree and the drivers
    // it calls cannot reach.
    std::vector<Child> children = std::move(node->children);
    node->children.clear();
    for (Child& c : children)
        remove_tree(c.pdo, surprise);
}

// Children first; the device's stack gets QUERY_REMOVE and REMOVE (or SURPRISE_REMOVAL and
// REMOVE). A refused query leaves the device where it is.
void remove_tree(PDEVICE_OBJECT pdo, bool surprise) {
    // A device that is already gone is skipped, as when removing another device took it away.
    if (device_of(pdo) == nullptr)
        return;
    if (!surprise && !NT_SUCCESS(send_pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE))) {
        // Tells the drivers that had already agreed to the query to go back to normal operation.
        send_pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        return;
    }
    if (surprise)
        send_pnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    // Looked up after the requests above, since drivers ran during them and the nodes may have
    // changed.
    if (Node* node = node_of(pdo, false))
        remove_children(node, surprise);
    send_pnp(pdo, IRP_MN_REMOVE_DEVICE);
    auto& nodes = pnp().nodes;
    std::erase_if(nodes, [pdo](const std::unique_ptr<Node>& n) { return n->pdo == pdo; });
    auto& roots = pnp().root_pdos;
    // Root PDOs were made by start_root_device, so they are deleted here. For other devices,
    // deletion is left to the bus driver that handles REMOVE.
    auto root = std::find(roots.begin(), roots.end(), pdo);
    if (root != roots.end()) {
        roots.erase(root);
        IoDeleteDevice(pdo);
    }
}

}  // namespace

extern "C" NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                        DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                        PVOID PropertyBuffer, PULONG ResultLength) {
    const char* call = "IoGetDeviceProperty";
    irql_at_most(call, PASSIVE_LEVEL);
    DeviceRecord* d = device_of(DeviceObject);
    if (d == nullptr || d->deleted) {
        host().violation(call, "object", "not a live device object");
        return STATUS_INVALID_PARAMETER;
    }
    // Only a PDO has properties. create_physical_device, set_device_property and enumerate_device
    // set this mark.
    if (!d->physical)
        return STATUS_INVALID_DEVICE_REQUEST;
    auto it = d->properties.find(DeviceProperty);
    if (it == d->properties.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Size in bytes with the terminator: "PCI" needs (3 + 1) * 2 = 8. It is stored before the
    // buffer is checked, so a caller can ask with length 0, allocate, and ask again.
    ULONG needed = static_cast<ULONG>((it->second.size() + 1) * sizeof(WCHAR));
    *ResultLength = needed;
    if (BufferLength < needed || PropertyBuffer == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, it->second.c_str(), needed);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoRegisterPlugPlayNotification(
    IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags, PVOID EventCategoryData,
    PDRIVER_OBJECT DriverObject, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine,
    PVOID Context, PVOID* NotificationEntry) {
    const char* call = "IoRegisterPlugPlayNotification";
    irql_at_most(call, PASSIVE_LEVEL);
    *NotificationEntry = nullptr;
    DriverRecord* driver = driver_of(DriverObject);
    if (driver == nullptr || CallbackRoutine == nullptr || EventCategoryData == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Interface changes are the one category this host delivers, so EventCategoryData can be read
    // as a GUID below.
    if (EventCategory != EventCategoryDeviceInterfaceChange)
        return STATUS_NOT_SUPPORTED;
    PnpState& state = pnp();
    auto r = std::make_unique<Registration>();
    r->id = state.next_id++;
    r->guid = *static_cast<const GUID*>(EventCategoryData);
    r->driver = driver;
    r->callback = CallbackRoutine;
    r->context = Context;
    *NotificationEntry = reinterpret_cast<PVOID>(r->id);
    uint64_t id = r->id;
    state.registrations.push_back(std::move(r));
    // Interfaces that are already enabled are announced as arrivals through scheduled events, like
    // later ones, so the driver has its NotificationEntry before its callback sees them.
    if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
        for (const Interface& i : state.interfaces) {
            if (i.enabled && IsEqualGUID(i.guid, state.registrations.back()->guid)) {
                GUID g = i.guid;
                std::u16string link = i.link;
                host().schedule(
                    0, [=] { deliver(id, GUID_DEVICE_INTERFACE_ARRIVAL, g, link); },
                    "PnP notification");
            }
        }
    }
    return STATUS_SUCCESS;
}

// Matches active entries only, so unregistering the same entry twice is reported as a violation
// the second time.
extern "C" NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
    for (auto& r : pnp().registrations) {
        if (reinterpret_cast<PVOID>(r->id) == NotificationEntry && r->active) {
            r->active = false;
            return STATUS_SUCCESS;
        }
    }
    host().violation("IoUnregisterPlugPlayNotification", "PnP notification",
                     "not a registered notification entry");
    return STATUS_INVALID_PARAMETER;
}

extern "C" NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry) {
    return IoUnregisterPlugPlayNotification(NotificationEntry);
}

extern "C" void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject,
                                            DEVICE_RELATION_TYPE Type) {
    irql_at_most("IoInvalidateDeviceRelations", DISPATCH_LEVEL);
    if (Type != BusRelations)
        return;
    // Enumeration sends requests and waits for them, which a caller at DISPATCH_LEVEL could not
    // do, so it is left to an event.
    host().schedule(
        0,
        [DeviceObject] {
            // Checked when the event runs: the device may have been removed since. A device
            // without a node was not started or enumerated here and is left alone.
            if (device_of(DeviceObject) != nullptr && node_of(DeviceObject, false) != nullptr)
                kernel::enumerate_device(host(), DeviceObject);
        },
        "PnP bus relations");
}

namespace sim::kernel::detail {

// Reports each notification the driver still holds, with when naming the occasion, and deactivates
// it so that events still scheduled do not call back into the driver.
void release_notifications(DriverRecord* driver, const char* when) {
    for (auto& r : pnp().registrations) {
        if (r->driver == driver && r->active) {
            host().violation(when, "PnP notification", "a notification is still registered");
            r->active = false;
        }
    }
}

}  // namespace sim::kernel::detail

// ---- the host-side API ----------------------------------------------------------------------

namespace sim::kernel {

void set_device_property(Host&, _DEVICE_OBJECT* device, int property, std::u16string value) {
    DeviceRecord* d = device_of(device);
    if (d == nullptr)
        return;
    // Having a property makes any device count as a PDO, which IoGetDeviceProperty requires.
    d->physical = true;
    d->properties[property] = std::move(value);
}

_DEVICE_OBJECT* create_physical_device(Host&, const std::string& bus) {
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(
            IoCreateDevice(bus_driver(bus), 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &pdo)))
        return nullptr;
    // IoCreateDevice sets this flag, and the creator must clear it before others can attach to or
    // open the device.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    device_of(pdo)->physical = true;
    return pdo;
}

void set_device_interface(Host&, const GUID& guid, std::u16string link, bool enabled) {
    PnpState& state = pnp();
    auto it = std::find_if(
        state.interfaces.begin(), state.interfaces.end(),
        [&](const Interface& i) { return IsEqualGUID(i.guid, guid) && i.link == link; });
    if (it == state.interfaces.end()) {
        // A new record starts disabled, so a first call with enabled true counts as a change and
        // is announced, while a first call with false is recorded silently.
        state.interfaces.push_back(Interface{guid, link, false});
        it = state.interfaces.end() - 1;
    }
    if (it->enabled == enabled)
        return;
    it->enabled = enabled;
    announce(enabled ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL, *it);
}

// Builds the stack in the order a driver expects: PDO, AddDevice, START, then its children. Each
// failure removes what was built so far and returns null.
_DEVICE_OBJECT* start_root_device(Host& h, _DRIVER_OBJECT* driver, std::u16string hardware_id) {
    DriverRecord* d = driver_of(driver);
    if (d == nullptr || driver->DriverExtension->AddDevice == nullptr)
        return nullptr;
    PDEVICE_OBJECT pdo = create_physical_device(h, "root");
    if (pdo == nullptr)
        return nullptr;
    pnp().root_pdos.push_back(pdo);
    // Set before AddDevice, so the driver can already read its hardware ID there.
    device_of(pdo)->properties[DevicePropertyHardwareID] = std::move(hardware_id);
    NTSTATUS status = call_driver(d, "AddDevice",
                                  [&] { return driver->DriverExtension->AddDevice(driver, pdo); });
    // AddDevice must also attach a device to the PDO. Success without one counts as failure, since
    // there would be no function driver to start.
    if (!NT_SUCCESS(status) || pdo->AttachedDevice == nullptr) {
        std::erase(pnp().root_pdos, pdo);
        IoDeleteDevice(pdo);
        return nullptr;
    }
    if (pdo->AttachedDevice->Flags & DO_DEVICE_INITIALIZING)
        h.violation("AddDevice", "device object",
                    "the function device is still DO_DEVICE_INITIALIZING after AddDevice");
    if (!NT_SUCCESS(send_pnp(pdo, IRP_MN_START_DEVICE))) {
        // The driver has attached its device by now, so the stack has to be told to let go. The
        // surprise path is used because it asks no query that could be refused; it also deletes
        // the PDO.
        remove_tree(pdo, true);
        return nullptr;
    }
    node_of(pdo, true);
    enumerate_device(h, pdo);
    return pdo;
}

// Compares the reported children with the known ones. With A and B known and B and C reported, B
// is kept as it is, A is removed by surprise, and C goes through child_sequence and joins the
// list.
void enumerate_device(Host&, _DEVICE_OBJECT* pdo) {
    Node* node = node_of(pdo, true);
    ULONG_PTR info = 0;
    NTSTATUS status =
        send_pnp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS, &info, [](PIO_STACK_LOCATION sl, void*) {
            sl->Parameters.QueryDeviceRelations.Type = BusRelations;
        });
    std::vector<PDEVICE_OBJECT> reported;
    if (NT_SUCCESS(status) && info != 0) {
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
        for (ULONG i = 0; i < relations->Count; ++i)
            reported.push_back(relations->Objects[i]);
        // The list belongs to the requester, so it is freed here; the references on its objects
        // are kept until the loop below has dealt with them.
        ExFreePool(relations);
    } else if (status == STATUS_NOT_SUPPORTED) {
        return;  // nobody answered: the relations stay as they were
    }
    // Children no longer reported go (surprise removal: the bus says they are gone).
    std::vector<Child> kept;
    for (Child& c : node->children) {
        if (std::find(reported.begin(), reported.end(), c.pdo) != reported.end())
            kept.push_back(c);
        else
            remove_tree(c.pdo, true);
    }
    // Looked up again because the removals above ran driver code that may have changed the nodes.
    node = node_of(pdo, true);
    node->children = std::move(kept);
    for (PDEVICE_OBJECT child : reported) {
        bool known = std::any_of(node->children.begin(), node->children.end(),
                                 [child](const Child& c) { return c.pdo == child; });
        if (!known) {
            DeviceRecord* rec = device_of(child);
            if (rec != nullptr) {
                // Marked before the sequence, so a driver can already call IoGetDeviceProperty on
                // the child while answering.
                rec->physical = true;
                Child c;
                c.pdo = child;
                c.info.pdo = child;
                child_sequence(c);
                // Child_sequence waits for requests while the host runs, so the node is fetched
                // again before the child is added.
                node = node_of(pdo, true);
                node->children.push_back(c);
            }
        }
        // Applies to known and new children alike, since each report carries a fresh reference. It
        // comes last so that the object stays valid throughout the sequence.
        ObDereferenceObject(child);  // the reference the relations list carried
    }
}

// Returns copies of what child_sequence recorded, so the result stays usable after a removal,
// though its pdo pointers may not. A device without a node gives an empty list.
std::vector<ChildDevice> children(Host&, _DEVICE_OBJECT* pdo) {
    std::vector<ChildDevice> list;
    if (Node* node = node_of(pdo, false)) {
        for (const Child& c : node->children)
            list.push_back(c.info);
    }
    return list;
}

void remove_device(Host&, _DEVICE_OBJECT* pdo, bool surprise) {
    remove_tree(pdo, surprise);
}

// CANCEL follows whether the query was accepted or refused, so the device is left running; the
// result is the status of the query alone.
int32_t query_remove(Host&, _DEVICE_OBJECT* pdo) {
    NTSTATUS status = send_pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    send_pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
    return status;
}

int32_t usage_notification(Host&, _DEVICE_OBJECT* pdo, int type, bool in_path) {
    // Carries both values through the single void pointer that fill takes. It can live on this
    // stack frame because send_pnp waits for the request.
    struct Args {
        int type;
        bool in_path;
    } args{type, in_path};
    return send_pnp(
        pdo, IRP_MN_DEVICE_USAGE_NOTIFICATION, nullptr,
        [](PIO_STACK_LOCATION sl, void* arg) {
            auto* a = static_cast<Args*>(arg);
            sl->Parameters.UsageNotification.InPath = a->in_path;
            sl->Parameters.UsageNotification.Type =
                static_cast<DEVICE_USAGE_NOTIFICATION_TYPE>(a->type);
        },
        &args);
}

}  // namespace sim::kernel
