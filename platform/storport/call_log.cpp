// The per-adapter call log: what the miniport asked of Storport (holds, notifications, timer
// requests) and the steps of Storport's own recovery, with their virtual times, and the one-line
// text the lab prints for each entry. Written by the files that handle each call.
#include <cstdio>

#include "port_internal.h"

namespace sim::storport {

namespace detail {

// A full log drops its older half: the first entry then says how many entries went, at the time
// of the last one dropped, and the latest kCallLogLimit / 2 entries or more follow it.
void log_call(AdapterRecord& a, CallKind kind, std::optional<LunAddress> address, uint64_t value,
              uint32_t result, bool by_storport) {
    std::vector<CallLogEntry>& log = a.call_log;
    // Trimming comes before the append, so a full log shrinks first and the new entry is always
    // kept.
    if (log.size() >= kCallLogLimit) {
        bool marked = log.front().kind == CallKind::EntriesDropped;
        uint64_t dropped = marked ? log.front().value : 0;
        // An existing marker is skipped here because it stands for entries already counted in its
        // value. With a limit of 8, the first trim drops 4 entries and leaves a marker plus 4; the
        // next one drops the 3 entries behind the marker, so the count becomes 4 + 3 = 7.
        auto first = log.begin() + (marked ? 1 : 0);
        auto last = log.begin() + static_cast<std::ptrdiff_t>(kCallLogLimit / 2);
        dropped += static_cast<uint64_t>(last - first);
        // The marker is built before the erase, which invalidates both iterators and destroys the
        // entry whose time it takes. Using that time keeps the marker from being dated later than
        // the entries that follow it.
        CallLogEntry marker{(last - 1)->time, CallKind::EntriesDropped, std::nullopt, dropped};
        log.erase(first, last);
        // An old marker lies in front of the erased range and is still there, so it is
        // overwritten; otherwise a new one goes in front. Either way the log has at most one
        // marker, at index 0, where the next trim looks for it.
        if (marked)
            log.front() = marker;
        else
            log.insert(log.begin(), marker);
    }
    // The entry is stamped with the virtual time of this call, so callers must log when the event
    // happens and not afterwards.
    log.push_back(CallLogEntry{Host::current().now(), kind, address, value, result, by_storport});
}

}  // namespace detail

namespace {

const char* name_of(CallKind kind) {
    switch (kind) {
        case CallKind::Pause:
            return "Pause";
        case CallKind::Resume:
            return "Resume";
        case CallKind::PauseDevice:
            return "PauseDevice";
        case CallKind::ResumeDevice:
            return "ResumeDevice";
        case CallKind::Busy:
            return "Busy";
        case CallKind::Ready:
            return "Ready";
        case CallKind::DeviceBusy:
            return "DeviceBusy";
        case CallKind::DeviceReady:
            return "DeviceReady";
        case CallKind::BusChangeDetected:
            return "BusChangeDetected";
        case CallKind::StateChangeDetected:
            return "StateChangeDetected";
        case CallKind::TimerRequest:
            return "RequestTimerCall";
        case CallKind::RequestTimeout:
            return "request time-out";
        case CallKind::ResetLogicalUnit:
            return "RESET_LOGICAL_UNIT sent";
        case CallKind::ResetDevice:
            return "RESET_DEVICE sent";
        case CallKind::ResetBus:
            return "HwResetBus";
        case CallKind::ResetComplete:
            return "reset request ended";
        case CallKind::ResetHoldEnd:
            return "reset hold ended";
        case CallKind::UnitRemoved:
            return "unit removed";
        case CallKind::EntriesDropped:
            return "call log full, earlier entries dropped:";
    }
    // Reached only by a value that matches no case above. A new kind needs its own case there, or
    // its line prints a question mark.
    return "?";
}

}  // namespace

std::string describe(const CallLogEntry& e) {
    char head[48];
    // The division is done in double to keep the fraction: one and a half seconds prints as
    // 1.500000, padded to twelve columns so that the lines align.
    std::snprintf(head, sizeof head, "%12.6f s  ", static_cast<double>(e.time) / kSecond);
    std::string text = std::string(head) + name_of(e.kind);
    if (e.address)
        text += " " + detail::address_text(*e.address);
    // The meaning of value and result depends on the kind: value can be seconds, a request count,
    // a bus number, microseconds or a number of dropped entries. The units here must match what
    // the caller of log_call passed.
    switch (e.kind) {
        case CallKind::Pause:
        case CallKind::PauseDevice:
        case CallKind::RequestTimeout:
            text += " " + std::to_string(e.value) + " s";
            break;
        case CallKind::Busy:
        case CallKind::DeviceBusy:
            text += " " + std::to_string(e.value) + " requests";
            break;
        case CallKind::BusChangeDetected:
        case CallKind::ResetHoldEnd:
            text += " bus " + std::to_string(e.value);
            break;
        case CallKind::StateChangeDetected:
            text += " entity " + detail::hex(e.value) + " status " + detail::hex(e.result);
            break;
        case CallKind::TimerRequest:
            // A timer request of zero microseconds is shown as a cancel, not as a delay.
            text += e.value == 0 ? " cancel" : " " + std::to_string(e.value) + " us";
            break;
        case CallKind::ResetBus:
            text += " bus " + std::to_string(e.value) +
                    (e.result ? " returned TRUE" : " returned FALSE");
            break;
        case CallKind::ResetComplete:
            text += " SRB status " + detail::hex(e.result);
            break;
        case CallKind::EntriesDropped:
            text += " " + std::to_string(e.value);
            break;
        default:
            break;
    }
    if (e.by_storport)
        text += " (by Storport)";
    return text;
}

}  // namespace sim::storport
