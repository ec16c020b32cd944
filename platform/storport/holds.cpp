// Holds on request delivery and request time-outs: adapter and unit pauses (ended by a resume
// or by Storport when their time-out passes; a new pause while paused replaces the time-out),
// busy states (StorPortBusy, StorPortDeviceBusy: until that many requests complete), and the
// one-second tick that times out requests and resets their bus under the start-I/O lock.
#include <algorithm>
#include <set>

#include "port_internal.h"

namespace sim::storport::detail {

namespace {

void reset_buses(AdapterRecord& a) {
    std::vector<uint8_t> paths;
    paths.swap(a.reset_paths);
    for (uint8_t path : paths) {
        if (a.phase == Phase::Stopped) return;
        ++a.counters.bus_resets;
        with_start_io_lock(a, "HwResetBus", [&a, path] { a.hw.HwResetBus(a.extension.data(), path); });
    }
}

// Storport's one-second tick while requests are outstanding. A request's time-out counts only
// while neither its adapter nor its unit is paused.
void tick(AdapterRecord& a) {
    Host& host = Host::current();
    a.tick_event = 0;
    std::set<uint8_t> paths;
    std::vector<RequestRecord*> expired;
    for (auto& [srb, r] : a.by_srb) {
        if (r->timeout_seconds == 0) continue;
        if (!r->bypass_hold && (a.paused || (r->unit != nullptr && r->unit->paused))) continue;
        if (r->timeout_left > 0) --r->timeout_left;
        if (r->timeout_left == 0) expired.push_back(r);
    }
    for (RequestRecord* r : expired) {
        ++a.counters.timeouts;
        r->timeout_left = r->timeout_seconds;
        paths.insert(r->address.path);
        PCDB cdb = r->function == SRB_FUNCTION_EXECUTE_SCSI ? SrbGetCdb(r->srb) : nullptr;
        DriverScope scope(host, a.instance);
        host.violation("Storport request time-out", "SRB never completed by its time-out",
                       "SRB function " + hex(r->function) + (cdb ? " (CDB " + hex(cdb->AsByte[0]) + ")" : std::string()) +
                           " to " + address_text(r->address) + " not completed within its TimeOutValue of " +
                           std::to_string(r->timeout_seconds) + " s; Storport resets bus " +
                           std::to_string(r->address.path));
    }
    if (!paths.empty()) {
        a.reset_paths.insert(a.reset_paths.end(), paths.begin(), paths.end());
        if (!a.reset_dpc.routine) {
            AdapterRecord* record = &a;
            a.reset_dpc.routine = [record] { reset_buses(*record); };
        }
        host.queue_dpc(&a.reset_dpc);
    }
    if (!a.by_srb.empty()) start_tick(a);
}

}  // namespace

void start_tick(AdapterRecord& a) {
    if (a.tick_event != 0 || a.phase == Phase::Stopped) return;
    a.tick_event = Host::current().schedule(kSecond, while_alive(a, [](AdapterRecord& adapter) { tick(adapter); }),
                                            "Storport request timer");
}

bool adapter_held(const AdapterRecord& a) { return a.paused || a.busy_remaining > 0; }

bool unit_held(const Unit& u) { return u.paused || u.busy_remaining > 0; }

void pause_adapter(AdapterRecord& a, ULONG seconds) {
    Host& host = Host::current();
    if (a.pause_event != 0) host.cancel(a.pause_event);
    a.paused = true;
    a.pause_end = host.now() + static_cast<Nanoseconds>(seconds) * kSecond;
    a.pause_event = host.schedule_at(a.pause_end, while_alive(a, [](AdapterRecord& adapter) {
        adapter.pause_event = 0;
        resume_adapter(adapter);
    }), "Storport pause time-out");
}

void resume_adapter(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.pause_event != 0) host.cancel(a.pause_event);
    a.pause_event = 0;
    bool was = a.paused;
    a.paused = false;
    if (was) schedule_delivery(a);
}

bool pause_unit(AdapterRecord& a, LunAddress address, ULONG seconds) {
    Host& host = Host::current();
    Unit* u = unit_of(a, address, false);
    if (u == nullptr) return false;
    if (u->pause_event != 0) host.cancel(u->pause_event);
    u->paused = true;
    u->pause_end = host.now() + static_cast<Nanoseconds>(seconds) * kSecond;
    u->pause_event = host.schedule_at(u->pause_end, while_alive(a, [address](AdapterRecord& adapter) {
        Unit* unit = unit_of(adapter, address, false);
        if (unit == nullptr) return;
        unit->pause_event = 0;
        resume_unit(adapter, address);
    }), "Storport device pause time-out");
    return true;
}

bool resume_unit(AdapterRecord& a, LunAddress address) {
    Host& host = Host::current();
    Unit* u = unit_of(a, address, false);
    if (u == nullptr) return false;
    if (u->pause_event != 0) host.cancel(u->pause_event);
    u->pause_event = 0;
    bool was = u->paused;
    u->paused = false;
    if (was) schedule_delivery(a);
    return true;
}

// A request finished: busy states count it down; a busy state with nothing left outstanding
// to wait for ends at once.
void note_completion_for_holds(AdapterRecord& a, Unit* unit) {
    bool released = false;
    if (a.busy_remaining > 0) {
        --a.busy_remaining;
        if (a.outstanding == 0) a.busy_remaining = 0;
        released = a.busy_remaining == 0;
    }
    if (unit != nullptr && unit->busy_remaining > 0) {
        --unit->busy_remaining;
        if (unit->outstanding == 0) unit->busy_remaining = 0;
        released = released || unit->busy_remaining == 0;
    }
    (void)released;  // the completion DPC delivers next in any case
}

void cancel_holds(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.pause_event != 0) host.cancel(a.pause_event);
    a.pause_event = 0;
    if (a.tick_event != 0) host.cancel(a.tick_event);
    a.tick_event = 0;
    for (auto& [key, u] : a.units) {
        if (u->pause_event != 0) host.cancel(u->pause_event);
        u->pause_event = 0;
    }
}

}  // namespace sim::storport::detail
