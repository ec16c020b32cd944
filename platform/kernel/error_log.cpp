// Error-log entries: IoAllocateErrorLogEntry within ERROR_LOG_MAXIMUM_SIZE, and
// IoWriteErrorLogEntry into the host's system event log with the insertion strings read at
// StringOffset (never past the entry) and the driver's message text filled in.
#include <cstring>
#include <new>
#include <string>

#include "event_log.h"
#include "io_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

// The message with %1 the object's name and %2... the insertion strings ("%%" stays "%").
std::string fill_message(const std::string& message, const std::string& name,
                         const std::vector<std::string>& strings) {
    std::string text;
    for (size_t i = 0; i < message.size(); ++i) {
        // A percent sign that ends the message or precedes anything but 1 to 9 is ordinary text,
        // so "100%" and "%0" are copied as they are.
        if (message[i] != '%' || i + 1 >= message.size() || message[i + 1] < '1' ||
            message[i + 1] > '9') {
            text += message[i];
            continue;
        }
        size_t j = i + 1;
        size_t n = 0;
        // Stops once n reaches 100, which keeps it from overflowing: "%1234" is read as 123 and
        // the 4 stays as text.
        while (j < message.size() && message[j] >= '0' && message[j] <= '9' && n < 100)
            n = n * 10 + size_t(message[j++] - '0');
        // Insertion strings start at %2, so %2 is strings[0] and %12 is strings[10]. A number with
        // no string behind it is dropped from the text.
        if (n == 1)
            text += name;
        else if (n >= 2 && n - 2 < strings.size())
            text += strings[n - 2];
        // Steps back one because the loop's own increment then lands on the first character after
        // the number.
        i = j - 1;
    }
    return text;
}

// Accepts either a device or a driver object and tries the device first. A device without a name
// goes by its driver's name; when null is returned, *name is left untouched.
DriverRecord* driver_of_object(const void* object, std::string* name) {
    if (DeviceRecord* d = device_of(object)) {
        *name = d->name.empty() ? d->driver->name : d->name;
        return d->driver;
    }
    DriverRecord* driver = driver_of(static_cast<const DRIVER_OBJECT*>(object));
    if (driver != nullptr)
        *name = driver->name;
    return driver;
}

// Ends an entry's life, so callers must have finished reading the packet. The alignment has to
// match the one used in IoAllocateErrorLogEntry.
void free_entry(PVOID entry) {
    io().error_log_entries.erase(entry);
    ::operator delete (entry, std::align_val_t{16});
}

}  // namespace

extern "C" PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    const char* call = "IoAllocateErrorLogEntry";
    irql_at_most(call, DISPATCH_LEVEL);
    std::string name;
    if (driver_of_object(IoObject, &name) == nullptr) {
        host().violation(call, "object", "not a device or driver object");
        return nullptr;
    }
    // A size outside the limits gives null without a violation, so callers have to check the
    // result.
    if (EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE)
        return nullptr;
    if (host().faults().fire(call))
        return nullptr;
    void* entry = ::operator new (EntrySize, std::align_val_t{16});
    // Zeroing means that a driver which leaves the counts unset logs no strings and no dump data.
    std::memset(entry, 0, EntrySize);
    // The packet does not carry its own allocated size, so it is kept here for the bounds checks
    // when the entry is written.
    io().error_log_entries[entry] = ErrorLogRecord{EntrySize, IoObject};
    return entry;
}

// For entries that are given up unwritten; IoWriteErrorLogEntry frees the entry itself, and
// calling this afterwards is a violation.
extern "C" void IoFreeErrorLogEntry(PVOID ElEntry) {
    if (io().error_log_entries.count(ElEntry) == 0) {
        host().violation("IoFreeErrorLogEntry", "error log",
                         "not an entry of IoAllocateErrorLogEntry");
        return;
    }
    free_entry(ElEntry);
}

extern "C" void IoWriteErrorLogEntry(PVOID ElEntry) {
    const char* call = "IoWriteErrorLogEntry";
    Host& h = host();
    irql_at_most(call, DISPATCH_LEVEL);
    auto it = io().error_log_entries.find(ElEntry);
    if (it == io().error_log_entries.end()) {
        h.violation(call, "error log", "not an entry of IoAllocateErrorLogEntry (written twice?)");
        return;
    }
    const ErrorLogRecord entry = it->second;
    const auto* packet = static_cast<const IO_ERROR_LOG_PACKET*>(ElEntry);
    const auto* bytes = static_cast<const uint8_t*>(ElEntry);
    std::string name;
    DriverRecord* driver = driver_of_object(entry.object, &name);

    EventRecord record;
    record.source = EventSource::IoErrorLogEntry;
    // If the object can no longer be resolved, the event is credited to the current driver and
    // gets no message text.
    record.driver = driver != nullptr ? driver->name : h.current_driver();
    record.time = h.now();
    record.error_code = static_cast<uint32_t>(packet->ErrorCode);
    record.unique_id = packet->UniqueErrorValue;
    record.major_function = packet->MajorFunctionCode;
    record.final_status = static_cast<uint32_t>(packet->FinalStatus);
    size_t dump_end = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) + size_t{packet->DumpDataSize};
    if (dump_end > entry.size) {
        h.violation(call, "error log",
                    "DumpDataSize " + std::to_string(packet->DumpDataSize) +
                        " runs past the entry of " + std::to_string(entry.size) + " bytes");
        dump_end = entry.size;
    }
    // Takes whole 32-bit words only: a DumpDataSize of 6 gives one word and leaves out the last
    // two bytes.
    for (size_t at = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData); at + 4 <= dump_end; at += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + at, 4);
        record.dump_data.push_back(word);
    }
    // Strings are read only within the entry: one that runs into its end is cut there.
    size_t at = packet->StringOffset;
    // The offset carries over from string to string, so each one starts right after the previous
    // terminator. A StringOffset beyond the entry gives no strings, and a count that is too high
    // stops at the entry's end.
    for (USHORT i = 0; i < packet->NumberOfStrings && at + 2 <= entry.size; ++i) {
        std::u16string text;
        while (at + 2 <= entry.size) {
            char16_t c;
            std::memcpy(&c, bytes + at, 2);
            at += 2;
            if (c == 0)
                break;
            text += c;
        }
        // Empty strings are kept too, since dropping one would shift the numbers of those after
        // it.
        record.strings.push_back(utf8(text));
    }
    if (driver != nullptr) {
        // Needs the strings gathered above. Without a message for this error code, the record
        // keeps its codes and strings but no filled text.
        auto message = driver->messages.find(record.error_code);
        if (message != driver->messages.end())
            record.text = fill_message(message->second, name, record.strings);
    }
    h.event_log().add(std::move(record));
    // Comes last because packet and bytes point into the entry; the event record holds its own
    // copies.
    free_entry(ElEntry);
}
