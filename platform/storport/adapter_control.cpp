// The adapter's PnP and power life after start: HwAdapterControl stop and restart, the
// adapter stop that releases Storport's resources and reports leaked pool, and the power, PnP,
// WMI and dump-pointer requests Storport sends to the adapter or to a single LUN.
#include <cstring>

#include "port_internal.h"

namespace sim::storport::detail {

namespace {

constexpr Nanoseconds kDrainDeadline = 120 * kSecond;

SCSI_ADAPTER_CONTROL_STATUS adapter_control(AdapterRecord& a, SCSI_ADAPTER_CONTROL_TYPE type,
                                            PVOID parameters) {
    Host& host = Host::current();
    if (a.hw.HwAdapterControl == nullptr)
        return ScsiAdapterControlUnsuccessful;
    size_t locks = host.locks().held_locks().size();
    SCSI_ADAPTER_CONTROL_STATUS status;
    {
        MiniportCall call(a);
        status = a.hw.HwAdapterControl(a.extension.data(), type, parameters);
    }
    if (host.irql() != kPassiveLevel) {
        host.violation(
            "HwAdapterControl", "IRQL",
            "returned at IRQL " + std::to_string(host.irql()) + ", entered at PASSIVE_LEVEL (0)");
    }
    const auto& held = host.locks().held_locks();
    if (held.size() > locks)
        host.violation("HwAdapterControl", "spin lock held on return",
                       "returned holding '" + held.back().name + "'");
    return status;
}

bool supported(const AdapterRecord& a, SCSI_ADAPTER_CONTROL_TYPE type) {
    return static_cast<size_t>(type) < a.control_supported.size() && a.control_supported[type];
}

// Holds new requests and runs the host until the miniport has completed what it holds.
void drain(AdapterRecord& a) {
    Host& host = Host::current();
    a.phase = Phase::Stopping;
    host.run_until([&a] { return a.outstanding == 0 && a.completing.empty(); },
                   host.now() + kDrainDeadline);
}

// Whatever the miniport still holds once its stop has returned can never be completed: each is
// a broken rule of its own. Storport then ends them for their callers (release_requests).
void report_outstanding_at_stop(AdapterRecord& a) {
    Host& host = Host::current();
    DriverScope scope(host, instance_of(a));
    for (const auto& [srb, r] : a.by_srb) {
        host.violation(
            "HwAdapterControl(ScsiStopAdapter)", "request outstanding at stop",
            "the " + request_text(*r) + " was still outstanding when the adapter was stopped");
    }
}

}  // namespace

}  // namespace sim::storport::detail

namespace sim::storport {

using namespace detail;

namespace {

// A request for `function` addressed to the adapter itself (no `lun`) or to one LUN.
RequestPlan addressed_plan(uint8_t function, std::optional<LunAddress> lun) {
    RequestPlan plan;
    plan.function = function;
    plan.adapter_request = !lun.has_value();
    plan.address = lun.value_or(LunAddress{});
    return plan;
}

}  // namespace

bool Adapter::restart() {
    AdapterRecord& a = *record_;
    if (a.state != State::Started)
        return false;
    if (!supported(a, ScsiStopAdapter) || !supported(a, ScsiRestartAdapter))
        return false;
    drain(a);
    SCSI_ADAPTER_CONTROL_STATUS stop = adapter_control(a, ScsiStopAdapter, nullptr);
    // Powered down and up again as Windows does it: the boot configuration after the stop and
    // the running configuration before the restart, each when the miniport supports it.
    if (supported(a, ScsiSetBootConfig))
        adapter_control(a, ScsiSetBootConfig, nullptr);
    if (supported(a, ScsiSetRunningConfig))
        adapter_control(a, ScsiSetRunningConfig, nullptr);
    SCSI_ADAPTER_CONTROL_STATUS start = adapter_control(a, ScsiRestartAdapter, nullptr);
    a.phase = Phase::Running;
    schedule_delivery(a);
    return stop == ScsiAdapterControlSuccess && start == ScsiAdapterControlSuccess;
}

void Adapter::stop() {
    AdapterRecord& a = *record_;
    if (a.state != State::Started)
        return;
    if (a.frozen) {
        a.frozen = false;
        thaw_interrupts(a);
        thaw_timer_and_dpcs(a);
        schedule_delivery(a);
    }
    drain(a);
    // Removal: the adapter's own PnP request (SRB_PNP_FLAGS_ADAPTER_REQUEST) comes before
    // HwAdapterControl(ScsiStopAdapter).
    pnp(StorRemoveDevice);
    drain(a);
    if (supported(a, ScsiStopAdapter))
        adapter_control(a, ScsiStopAdapter, nullptr);
    report_outstanding_at_stop(a);
    a.state = State::Stopped;
    release_adapter(a, "adapter stop");
}

uint8_t Adapter::power(STOR_DEVICE_POWER_STATE state, STOR_POWER_ACTION action,
                       std::optional<LunAddress> lun) {
    RequestPlan plan = addressed_plan(SRB_FUNCTION_POWER, lun);
    plan.bypass_hold = true;
    plan.power_state = state;
    plan.power_action = action;
    return execute_request(*record_, std::move(plan)).srb_status;
}

uint8_t Adapter::pnp(STOR_PNP_ACTION action, std::optional<LunAddress> lun) {
    RequestPlan plan = addressed_plan(SRB_FUNCTION_PNP, lun);
    plan.bypass_hold = true;
    plan.pnp_action = action;
    return execute_request(*record_, std::move(plan)).srb_status;
}

WmiResult Adapter::wmi(uint8_t sub_function, void* data_path, std::vector<uint8_t> buffer,
                       std::optional<LunAddress> lun, SrbKind kind, uint32_t timeout_seconds) {
    RequestPlan plan = addressed_plan(SRB_FUNCTION_WMI, lun);
    plan.kind = kind;
    plan.timeout_seconds = timeout_seconds;
    plan.both_ways = true;
    plan.data = std::move(buffer);
    plan.wmi_sub_function = sub_function;
    plan.wmi_data_path = data_path;
    ScsiResult r = execute_request(*record_, std::move(plan));
    WmiResult out;
    out.completed = r.completed;
    out.port_error = std::move(r.port_error);
    out.srb_status = r.srb_status;
    out.transferred = r.transferred;
    out.buffer = std::move(r.data);
    return out;
}

std::optional<MINIPORT_DUMP_POINTERS> Adapter::dump_pointers(LunAddress lun) {
    RequestPlan plan;
    plan.function = SRB_FUNCTION_DUMP_POINTERS;
    plan.address = lun;
    plan.direction = DataDirection::In;
    plan.both_ways = true;
    plan.data.assign(sizeof(MINIPORT_DUMP_POINTERS), 0);
    ScsiResult r = execute_request(*record_, std::move(plan));
    if (!r.completed || SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS ||
        r.data.size() < sizeof(MINIPORT_DUMP_POINTERS)) {
        return std::nullopt;
    }
    MINIPORT_DUMP_POINTERS pointers;
    std::memcpy(&pointers, r.data.data(), sizeof pointers);
    return pointers;
}

}  // namespace sim::storport
