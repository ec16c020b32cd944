// Records of the system event log and of the drivers' debug output. Formatting of the texts is
// done by the stand-ins that capture them; this file only keeps and selects the records.
#include "event_log.h"

#include <cstddef>
#include <cstdio>

namespace sim {

std::vector<const EventRecord*> EventLog::of_driver(std::string_view driver) const {
    std::vector<const EventRecord*> result;
    for (const EventRecord& r : records_) {
        if (r.driver == driver)
            result.push_back(&r);
    }
    return result;
}

// Keeps at most `limit` lines: beyond it the oldest tenth is dropped at once, so that a chatty
// driver costs no copy per line.
void DebugOutput::add(DebugLine line) {
    while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r'))
        line.text.pop_back();
    if (echo) {
        std::fprintf(stderr, "[%s] %s\n", line.driver.c_str(), line.text.c_str());
    }
    if (limit == 0)
        return;
    if (lines_.size() >= limit) {
        size_t drop = lines_.size() - limit + 1 + limit / 10;
        if (drop > lines_.size())
            drop = lines_.size();
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    lines_.push_back(std::move(line));
}

std::vector<const DebugLine*> DebugOutput::of_driver(std::string_view driver) const {
    std::vector<const DebugLine*> result;
    for (const DebugLine& l : lines_) {
        if (l.driver == driver)
            result.push_back(&l);
    }
    return result;
}

size_t DebugOutput::count_containing(std::string_view driver, std::string_view text) const {
    size_t n = 0;
    for (const DebugLine& l : lines_) {
        if (l.driver == driver && l.text.find(text) != std::string::npos)
            ++n;
    }
    return n;
}

}  // namespace sim
