// The system event log and the driver debug output, as records that tests and the lab read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class EventSource {
    StorPortLogError,        // StorPortLogError: error code, unique id, address
    StorPortLogSystemEvent,  // StorPortExtendedFunction(LogSystemEvent)
    IoErrorLogEntry,         // the kernel's error-log entries (IoWriteErrorLogEntry)
};

struct EventRecord {
    EventSource source = EventSource::StorPortLogError;
    std::string driver;
    uint64_t time = 0;        // virtual nanoseconds
    uint32_t error_code = 0;  // StorPortLogError's ErrorCode, or the event's NTSTATUS
    uint32_t unique_id = 0;
    uint32_t path_id = 0, target_id = 0, lun = 0;  // address, when the call names one
    uint32_t major_function = 0;
    uint32_t final_status = 0;
    std::vector<std::string> strings;  // insertion strings (UTF-8)
    std::vector<uint32_t> dump_data;   // dump data words
    std::string text;  // the driver's message for the error code, filled in (error-log entries)
};

class EventLog {
  public:
    void add(EventRecord record) { records_.push_back(std::move(record)); }
    const std::vector<EventRecord>& records() const { return records_; }
    std::vector<const EventRecord*> of_driver(std::string_view driver) const;
    void clear() { records_.clear(); }

  private:
    std::vector<EventRecord> records_;
};

enum class DebugChannel {
    DbgPrint,            // DbgPrint / DbgPrintEx / KdPrint
    StorPortDebugPrint,  // StorPortDebugPrint
    Trace,               // software tracing through StorPortNotification(TraceNotification)
};

struct DebugLine {
    DebugChannel channel = DebugChannel::DbgPrint;
    std::string driver;
    uint32_t level = 0;
    uint64_t time = 0;
    std::string text;  // as formatted, trailing newline removed
};

// Captured per driver; quiet unless echo is set (the lab's --verbose, FC_ECHO_DEBUG=1 in tests).
class DebugOutput {
  public:
    void add(DebugLine line);
    const std::vector<DebugLine>& lines() const { return lines_; }
    std::vector<const DebugLine*> of_driver(std::string_view driver) const;
    // Lines of a driver (any channel) that contain `text`.
    size_t count_containing(std::string_view driver, std::string_view text) const;
    void clear() { lines_.clear(); }
    bool echo = false;
    size_t limit = 1000000;  // oldest lines are dropped beyond this many

  private:
    std::vector<DebugLine> lines_;
};

}  // namespace sim
