// Power requests: PoCallDriver (IoCallDriver for IRP_MJ_POWER), PoStartNextPowerIrp and the
// device power state a driver records with PoSetPowerState.
#include "io_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

// Power requests are told from others by their major function: a mismatch is reported to the host
// as a violation, and the code then carries on. PoStartNextPowerIrp does no more than check, while
// PoCallDriver hands the IRP to the ordinary IoCallDriver path. The device power state lives in
// the device's record, where PoSetPowerState swaps it and device_power_state reads it.
extern "C" void PoStartNextPowerIrp(PIRP Irp) {
    irql_at_most("PoStartNextPowerIrp", DISPATCH_LEVEL);
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        host().violation("PoStartNextPowerIrp", "power", "the IRP is not a power request");
}

extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The next stack location is tested, not the current one, because IoCallDriver makes it
    // current for the driver below.
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        host().violation("PoCallDriver", "power", "the IRP is not a power request");
    return IoCallDriver(DeviceObject, Irp);
}

// Returns the previous state of that type.
extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                       POWER_STATE State) {
    irql_at_most("PoSetPowerState", DISPATCH_LEVEL);
    POWER_STATE previous;
    previous.DeviceState = PowerDeviceUnspecified;
    DeviceRecord* d = device_of(DeviceObject);
    if (d == nullptr) {
        host().violation("PoSetPowerState", "object", "not a live device object");
        return previous;
    }
    if (Type == DevicePowerState) {
        previous.DeviceState = d->power;
        d->power = State.DeviceState;
    } else {
        // No system state is recorded: State is dropped and the answer is fixed.
        previous.SystemState = PowerSystemWorking;
    }
    return previous;
}

namespace sim::kernel {

int device_power_state(Host&, _DEVICE_OBJECT* device) {
    DeviceRecord* d = device_of(device);
    return d != nullptr ? d->power : PowerDeviceUnspecified;
}

}  // namespace sim::kernel
