// Holds on request delivery and request time-outs: adapter and unit pauses (ended by a resume
// or by Storport when their time-out passes; a new pause while paused replaces the time-out),
// busy states (StorPortBusy, StorPortDeviceBusy: until that many requests complete), the holds
// of a time-out's recovery, and the one-second tick that finds requests past their time-out
// and hands them to the recovery (recovery.cpp). Each hold is written to the call log.
#include <algorithm>

#include "port_internal.h"

namespace sim::storport::detail {

namespace {

// Storport's one-second tick while requests are outstanding. A request's time-out counts only
// while neither its adapter nor its unit is paused; one already past it is being recovered.
void tick(AdapterRecord& a) {
    a.tick_event = 0;
    std::vector<RequestRecord*> expired;
    for (auto& [srb, r] : a.by_srb) {
        if (r->timeout_seconds == 0 || r->timed_out || r->abandoned)
            continue;
        if (!r->bypass_hold && (a.paused || (r->unit != nullptr && r->unit->paused)))
            continue;
        if (r->timeout_left > 0)
            --r->timeout_left;
        if (r->timeout_left == 0)
            expired.push_back(r);
    }
    for (RequestRecord* r : expired)
        request_timed_out(a, *r);
    if (!expired.empty())
        recover_timed_out(a);
    if (!a.by_srb.empty())
        start_tick(a);
}

}  // namespace

void start_tick(AdapterRecord& a) {
    if (a.tick_event != 0 || a.phase == Phase::Stopped)
        return;
    a.tick_event = Host::current().schedule(
        kSecond, while_alive(a, [](AdapterRecord& adapter) { tick(adapter); }),
        "Storport request timer");
}

bool adapter_held(const AdapterRecord& a) {
    return a.paused || a.busy_remaining > 0 || a.reset_hold;
}

bool unit_held(const Unit& u) {
    return u.paused || u.busy_remaining > 0 || u.recovery_hold;
}

void pause_adapter(AdapterRecord& a, ULONG seconds) {
    Host& host = Host::current();
    log_call(a, CallKind::Pause, std::nullopt, seconds);
    if (a.pause_event != 0)
        host.cancel(a.pause_event);
    a.paused = true;
    a.pause_end = host.now() + static_cast<Nanoseconds>(seconds) * kSecond;
    a.pause_event = host.schedule_at(a.pause_end,
                                     while_alive(a,
                                                 [](AdapterRecord& adapter) {
                                                     adapter.pause_event = 0;
                                                     resume_adapter(adapter, true);
                                                 }),
                                     "Storport pause time-out");
}

void resume_adapter(AdapterRecord& a, bool by_storport) {
    Host& host = Host::current();
    log_call(a, CallKind::Resume, std::nullopt, 0, 0, by_storport);
    if (a.pause_event != 0)
        host.cancel(a.pause_event);
    a.pause_event = 0;
    bool was = a.paused;
    a.paused = false;
    if (was)
        schedule_delivery(a);
}

bool pause_unit(AdapterRecord& a, LunAddress address, ULONG seconds) {
    Host& host = Host::current();
    Unit* u = unit_of(a, address, false);
    if (u == nullptr)
        return false;
    log_call(a, CallKind::PauseDevice, address, seconds);
    if (u->pause_event != 0)
        host.cancel(u->pause_event);
    u->paused = true;
    u->pause_end = host.now() + static_cast<Nanoseconds>(seconds) * kSecond;
    u->pause_event = host.schedule_at(u->pause_end,
                                      while_alive(a,
                                                  [address](AdapterRecord& adapter) {
                                                      Unit* unit = unit_of(adapter, address, false);
                                                      if (unit == nullptr)
                                                          return;
                                                      unit->pause_event = 0;
                                                      resume_unit(adapter, address, true);
                                                  }),
                                      "Storport device pause time-out");
    return true;
}

bool resume_unit(AdapterRecord& a, LunAddress address, bool by_storport) {
    Host& host = Host::current();
    Unit* u = unit_of(a, address, false);
    if (u == nullptr)
        return false;
    log_call(a, CallKind::ResumeDevice, address, 0, 0, by_storport);
    if (u->pause_event != 0)
        host.cancel(u->pause_event);
    u->pause_event = 0;
    bool was = u->paused;
    u->paused = false;
    if (was)
        schedule_delivery(a);
    return true;
}

// A request finished: busy states count it down; a busy state with nothing left outstanding
// to wait for ends at once.
// The completion DPC delivers next in any case; the end of a busy state is logged.
void note_completion_for_holds(AdapterRecord& a, Unit* unit) {
    if (a.busy_remaining > 0) {
        --a.busy_remaining;
        if (a.outstanding == 0)
            a.busy_remaining = 0;
        if (a.busy_remaining == 0)
            log_call(a, CallKind::Ready, std::nullopt, 0, 0, true);
    }
    if (unit != nullptr && unit->busy_remaining > 0) {
        --unit->busy_remaining;
        if (unit->outstanding == 0)
            unit->busy_remaining = 0;
        if (unit->busy_remaining == 0) {
            log_call(a, CallKind::DeviceReady, unit->address, 0, 0, true);
        }
    }
}

void cancel_holds(AdapterRecord& a) {
    Host& host = Host::current();
    if (a.pause_event != 0)
        host.cancel(a.pause_event);
    a.pause_event = 0;
    if (a.tick_event != 0)
        host.cancel(a.tick_event);
    a.tick_event = 0;
    cancel_recovery(a);
    for (auto& [key, u] : a.units) {
        if (u->pause_event != 0)
            host.cancel(u->pause_event);
        u->pause_event = 0;
    }
}

}  // namespace sim::storport::detail
