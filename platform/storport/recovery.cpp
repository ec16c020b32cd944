// Request time-outs as Storport recovers from them: the System event-log entry for the reset,
// then the escalation logical unit -> device -> bus, each tier holding the requests of its
// scope, HwResetBus at DISPATCH_LEVEL under the start-I/O lock with every device queue held,
// and the hold after it. A request the miniport still has when that hold ends is the broken
// rule "never completed". One recovery at a time per adapter; README.md gives the rules.
#include "port_internal.h"

namespace sim::storport::detail {

namespace {

using Tier = AdapterRecord::ResetTier;

constexpr uint32_t kIrpMjScsi = 0x0F;  // the port driver's requests travel as IRP_MJ_SCSI

void send_reset(AdapterRecord& a, Tier tier);

bool in_scope(Tier tier, LunAddress scope, LunAddress address) {
    switch (tier) {
        case Tier::LogicalUnit:
            return address == scope;
        case Tier::Device:
            return address.path == scope.path && address.target == scope.target;
        default:
            return address.path == scope.path;
    }
}

// Timed-out requests of the tier's scope that the miniport still has.
bool victims_remain(const AdapterRecord& a, Tier tier) {
    for (const auto& [srb, r] : a.by_srb) {
        if (!r->timed_out)
            continue;
        if (r->adapter_request || in_scope(tier, a.reset_address, r->address))
            return true;
    }
    return false;
}

// "Reset to device, \Device\RaidPortN, was issued." as the port driver logs it.
void log_reset_issued(AdapterRecord& a, const RequestRecord& r) {
    Host& host = Host::current();
    EventRecord e;
    e.source = EventSource::IoErrorLogEntry;
    e.driver = a.instance;
    e.time = host.now();
    e.error_code = kEventResetIssued;
    e.path_id = r.address.path;
    e.target_id = r.address.target;
    e.lun = r.address.lun;
    e.major_function = kIrpMjScsi;
    e.strings = {"\\Device\\RaidPort" + std::to_string(a.port_number)};
    host.event_log().add(std::move(e));
}

void end_recovery(AdapterRecord& a) {
    cancel_recovery(a);
    for (auto& [key, u] : a.units)
        u->recovery_hold = false;
    recover_timed_out(a);  // a request of another unit may have timed out meanwhile
    if (a.reset_tier == Tier::None)
        schedule_delivery(a);
}

// The hold after HwResetBus ended: whatever the miniport still has for the bus was never
// completed. Such requests are left with it, out of the time-out clock.
void end_reset_hold(AdapterRecord& a) {
    Host& host = Host::current();
    a.reset_event = 0;
    uint8_t path = a.reset_address.path;
    std::vector<RequestRecord*> left;
    for (auto& [srb, r] : a.by_srb) {
        if (r->abandoned)
            continue;
        bool of_bus = r->adapter_request ? r->timed_out : r->address.path == path;
        if (of_bus)
            left.push_back(r);
    }
    for (RequestRecord* r : left) {
        r->abandoned = true;
        PCDB cdb =
            r->function == SRB_FUNCTION_EXECUTE_SCSI && !r->plan.raw ? SrbGetCdb(r->srb) : nullptr;
        DriverScope scope(host, instance_of(a));
        host.violation(
            "HwResetBus", "SRB never completed",
            "SRB function " + hex(r->function) +
                (cdb ? " (CDB " + hex(cdb->AsByte[0]) + ")" : std::string()) + " to " +
                (r->adapter_request ? std::string("the adapter") : address_text(r->address)) +
                " was still outstanding when the hold after HwResetBus of bus " +
                std::to_string(path) + " ended");
    }
    log_call(a, CallKind::ResetHoldEnd, std::nullopt, path);
    end_recovery(a);
}

// DISPATCH_LEVEL: HwResetBus under the start-I/O lock, every request held meanwhile.
void run_reset_bus(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.phase == Phase::Stopped || a.reset_tier != Tier::Bus)
        return;
    uint8_t path = a.reset_address.path;
    ++a.counters.bus_resets;
    BOOLEAN reset = FALSE;
    if (a.hw.HwResetBus != nullptr) {
        with_start_io_lock(a, "HwResetBus", [&a, path, &reset] {
            reset = a.hw.HwResetBus(a.extension.data(), path);
        });
    }
    log_call(a, CallKind::ResetBus, std::nullopt, path, reset ? 1u : 0u);
    a.reset_event = host.schedule(
        kResetHold, while_alive(a, [](AdapterRecord& adapter) { end_reset_hold(adapter); }),
        "Storport reset hold");
}

void reset_bus(AdapterRecord& a) {
    a.reset_tier = Tier::Bus;
    a.reset_hold = true;
    for (auto& [key, u] : a.units)
        u->recovery_hold = true;
    if (!a.reset_dpc.routine) {
        AdapterRecord* record = &a;
        a.reset_dpc.routine = [record] { run_reset_bus(*record); };
    }
    Host::current().queue_dpc(&a.reset_dpc);
}

void escalate(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.reset_event != 0)
        host.cancel(a.reset_event);
    a.reset_event = 0;
    a.reset_request = 0;
    if (a.reset_tier == Tier::LogicalUnit) {
        send_reset(a, Tier::Device);
    } else {
        reset_bus(a);
    }
}

// The reset request of the current tier ended: the tier worked when the miniport completed it
// with success and no timed-out request of its scope is left with the miniport.
void reset_request_done(AdapterRecord& a, RequestRecord& r) {
    if (r.id != a.reset_request)
        return;  // a reset Storport already gave up on
    uint8_t status = SRB_STATUS(r.result.srb_status);
    log_call(a, CallKind::ResetComplete, r.address, 0, status);
    if (status == SRB_STATUS_SUCCESS && !victims_remain(a, a.reset_tier)) {
        end_recovery(a);
    } else {
        escalate(a);
    }
}

// The miniport did not complete the reset request in time: Storport goes to the next tier.
void reset_request_timed_out(AdapterRecord& a) {
    a.reset_event = 0;
    log_call(a, CallKind::ResetComplete, a.reset_address, 0, SRB_STATUS_TIMEOUT, true);
    escalate(a);
}

void send_reset(AdapterRecord& a, Tier tier) {
    Host& host = Host::current();
    a.reset_tier = tier;
    bool unit = tier == Tier::LogicalUnit;
    LunAddress address = a.reset_address;
    if (!unit)
        address.lun = 0;
    for (auto& [key, u] : a.units) {
        if (in_scope(tier, a.reset_address, u->address))
            u->recovery_hold = true;
    }
    log_call(a, unit ? CallKind::ResetLogicalUnit : CallKind::ResetDevice, address);
    ++(unit ? a.counters.unit_resets : a.counters.device_resets);
    RequestPlan plan;
    plan.function =
        static_cast<uint8_t>(unit ? SRB_FUNCTION_RESET_LOGICAL_UNIT : SRB_FUNCTION_RESET_DEVICE);
    plan.address = address;
    plan.bypass_hold = true;
    plan.keep_result = false;
    plan.timeout_seconds = kResetRequestTimeoutSeconds;
    plan.on_done = reset_request_done;
    a.reset_request = a.next_request_id;
    a.reset_event =
        host.schedule(kResetRequestTimeoutSeconds * kSecond,
                      while_alive(a, reset_request_timed_out), "Storport reset request time-out");
    RequestRecord* r = submit_request(a, std::move(plan));
    r->timeout_seconds = 0;  // timed by the event above, not by the request clock
}

void start_recovery(AdapterRecord& a, RequestRecord& r) {
    a.reset_address = r.adapter_request ? LunAddress{} : r.address;
    log_reset_issued(a, r);
    if (r.adapter_request) {
        reset_bus(a);
    } else {
        send_reset(a, Tier::LogicalUnit);
    }
}

}  // namespace

void request_timed_out(AdapterRecord& a, RequestRecord& r) {
    ++a.counters.timeouts;
    r.timed_out = true;
    log_call(a, CallKind::RequestTimeout,
             r.adapter_request ? std::nullopt : std::optional<LunAddress>(r.address),
             r.timeout_seconds);
}

void recover_timed_out(AdapterRecord& a) {
    if (a.reset_tier != Tier::None || a.phase == Phase::Stopped)
        return;
    for (auto& [srb, r] : a.by_srb) {
        if (r->timed_out && !r->abandoned) {
            start_recovery(a, *r);
            return;
        }
    }
}

void cancel_recovery(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.reset_event != 0)
        host.cancel(a.reset_event);
    a.reset_event = 0;
    a.reset_tier = Tier::None;
    a.reset_request = 0;
    a.reset_hold = false;
}

}  // namespace sim::storport::detail

namespace sim::storport {

const std::vector<CallLogEntry>& Adapter::call_log() const {
    return record_->call_log;
}
bool Adapter::recovering() const {
    return record_->reset_tier != detail::AdapterRecord::ResetTier::None;
}

}  // namespace sim::storport
