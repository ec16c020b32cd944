// The port's device objects in the kernel's I/O manager: \Device\ScsiPort<N> (counted in
// IoGetConfigurationInformation()->ScsiPortCount) attached to the PDO the bus driver made for the
// adapter's PCI function, and its dispatch: create and close, IRP_MJ_DEVICE_CONTROL with
// IOCTL_SCSI_MINIPORT (the IRP itself is the SRB's OriginalRequest and stays pending until the
// SRB completes, or is cancelled) and IOCTL_SCSI_RESCAN_BUS, and the PnP query for the target
// device relation (the PDO). Host code: the routines below are the port driver's dispatch table.
#include <algorithm>
#include <cstring>
#include <string>

#include <ntddk.h>
#include <wdmguid.h>

#include "kernel.h"
#include "port_internal.h"

namespace sim::storport::detail {

namespace {

constexpr ULONG kPortTag = 0x74725053;  // "SPrt"

// What the port device's extension holds: its adapter while it runs, null once it stopped (a
// driver may still hold the device open).
struct PortDeviceExtension {
    AdapterRecord* adapter;
};

AdapterRecord* adapter_of_device(PDEVICE_OBJECT device) {
    return static_cast<PortDeviceExtension*>(device->DeviceExtension)->adapter;
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool take_waiting(PIRP irp) {
    std::vector<PIRP>& waiting = port().waiting_irps;
    auto it = std::find(waiting.begin(), waiting.end(), irp);
    if (it == waiting.end())
        return false;
    waiting.erase(it);
    return true;
}

// The SRB stays with the adapter; its completion later finds the IRP gone and drops the result.
void cancel_miniport_request(PDEVICE_OBJECT, PIRP irp) {
    bool waiting = take_waiting(irp);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (waiting)
        complete(irp, STATUS_CANCELLED);
}

NTSTATUS dispatch_open_close(PDEVICE_OBJECT, PIRP irp) {
    return complete(irp, STATUS_SUCCESS);
}

NTSTATUS miniport_request(AdapterRecord& a, PIRP irp, PIO_STACK_LOCATION sl) {
    ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
    RequestPlan plan;
    NTSTATUS status = plan_miniport_request(a, irp->AssociatedIrp.SystemBuffer, in,
                                            std::max(in, out), irp->RequestorMode, &plan);
    if (!NT_SUCCESS(status))
        return complete(irp, status);
    plan.irp = irp;
    plan.keep_result = false;
    plan.on_done = [irp, out](AdapterRecord& adapter, RequestRecord& r) {
        if (!take_waiting(irp))
            return;  // cancelled
        IoSetCancelRoutine(irp, nullptr);
        adapter.last_ioctl_srb_status = r.result.srb_status;
        NTSTATUS done = miniport_request_status(r.result);
        size_t n = 0;
        if (NT_SUCCESS(done)) {
            n = std::min<size_t>(out, r.result.data.size());
            std::memcpy(irp->AssociatedIrp.SystemBuffer, r.result.data.data(), n);
        }
        complete(irp, done, n);
    };
    IoMarkIrpPending(irp);
    port().waiting_irps.push_back(irp);
    IoSetCancelRoutine(irp, cancel_miniport_request);
    submit_request(a, std::move(plan));
    return STATUS_PENDING;
}

NTSTATUS dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
    AdapterRecord* a = adapter_of_device(device);
    if (a == nullptr)
        return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_SCSI_MINIPORT:
            return miniport_request(*a, irp, sl);
        case IOCTL_SCSI_RESCAN_BUS: {
            NTSTATUS state = port_state_status(*a);
            if (NT_SUCCESS(state))
                scan_buses(*a);
            return complete(irp, state);
        }
        default:
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The target device relation is the PDO; everything else keeps the status the IRP carries.
NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
    AdapterRecord* a = adapter_of_device(device);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (a == nullptr || sl->MinorFunction != IRP_MN_QUERY_DEVICE_RELATIONS ||
        sl->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPortTag));
    if (relations == nullptr)
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    relations->Count = 1;
    relations->Objects[0] = a->pdo;
    ObReferenceObject(a->pdo);
    return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

std::u16string port_name(uint32_t n) {
    std::string text = "\\Device\\ScsiPort" + std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

// The interface's symbolic link names the port and its instance, so that a port that comes back
// under the same number is a new arrival.
std::u16string interface_link(const AdapterRecord& a) {
    std::string text = "\\??\\ScsiPort" + std::to_string(a.port_number) + "#" +
                       std::to_string(reinterpret_cast<uintptr_t>(a.port_device)) +
                       "#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
    return std::u16string(text.begin(), text.end());
}

}  // namespace

void create_port_device(AdapterRecord& a) {
    Host& host = Host::current();
    PortRecord& p = port();
    if (p.port_driver == nullptr) {
        p.port_driver = kernel::create_host_driver(host, "storport");
        p.port_driver->MajorFunction[IRP_MJ_CREATE] = dispatch_open_close;
        p.port_driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_open_close;
        p.port_driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_open_close;
        p.port_driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
        p.port_driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    }
    DriverScope scope(host, "storport");
    PDEVICE_OBJECT pdo = kernel::create_physical_device(host, "pci");
    if (pdo == nullptr)
        return;
    kernel::set_device_property(host, pdo, DevicePropertyManufacturer,
                                std::u16string(a.manufacturer.begin(), a.manufacturer.end()));
    std::u16string name = port_name(a.port_number);
    UNICODE_STRING text;
    text.Buffer = name.data();
    text.Length = static_cast<USHORT>(name.size() * sizeof(char16_t));
    text.MaximumLength = text.Length;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(p.port_driver, sizeof(PortDeviceExtension), &text,
                                   FILE_DEVICE_CONTROLLER, 0, FALSE, &device))) {
        IoDeleteDevice(pdo);
        return;
    }
    static_cast<PortDeviceExtension*>(device->DeviceExtension)->adapter = &a;
    device->Flags |= DO_BUFFERED_IO;
    IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    a.port_device = device;
    a.pdo = pdo;
    PCONFIGURATION_INFORMATION counts = IoGetConfigurationInformation();
    counts->ScsiPortCount = std::max<ULONG>(counts->ScsiPortCount, a.port_number + 1);
    kernel::set_device_interface(host, GUID_DEVINTERFACE_STORAGEPORT, interface_link(a), true);
}

void delete_port_device(AdapterRecord& a) {
    if (a.port_device == nullptr)
        return;
    Host& host = Host::current();
    DriverScope scope(host, "storport");
    kernel::set_device_interface(host, GUID_DEVINTERFACE_STORAGEPORT, interface_link(a), false);
    static_cast<PortDeviceExtension*>(a.port_device->DeviceExtension)->adapter = nullptr;
    IoDetachDevice(a.pdo);
    IoDeleteDevice(a.port_device);
    IoDeleteDevice(a.pdo);
    a.port_device = nullptr;
    a.pdo = nullptr;
}

}  // namespace sim::storport::detail
