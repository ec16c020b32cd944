// The state of the program run in progress, shared by the C runtime, the Win32 calls and COM.
// Only one program runs at a time. Host code, internal to the win32 library.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "program.h"

namespace sim::win32::detail {

// Thrown by exit() and by an interruption that ends the program; caught by run_program.
struct ProgramExit {
    int code;
};

struct Stream {
    std::FILE* file = nullptr;  // null for the standard streams
    int standard = -1;          // 0, 1, 2 for stdin, stdout, stderr
};

struct Handle {
    enum class Kind { File, Device, Key };
    Kind kind = Kind::File;
    std::string name;  // file path, device name, or registry key path
    std::FILE* file = nullptr;
    bool write_through = false;
};

struct Run {
    Host* host = nullptr;
    ProgramOptions options;
    Nanoseconds started = 0;
    std::string output;
    uint32_t last_error = 0;
    unsigned polls = 0;
    std::vector<bool> key_taken;
    std::vector<bool> interruption_done;
    std::map<void*, size_t> blocks;
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<std::unique_ptr<Handle>> handles;
    std::vector<int (*)(unsigned)> console_handlers;  // PHANDLER_ROUTINE, last added first
    void (*signal_handlers[32])(int) = {};
    bool in_interruption = false;
    bool ended_by_interruption = false;  // a signal or console event (or its handler) ended it
};

Run& run();  // the run in progress; a call outside a run is a host violation
bool running();

// Maps a file name of the program onto its working directory; false for names that would leave
// it (absolute paths, drive letters, "..", separators).
bool local_path(const std::string& name, std::string& path);

// Lets the host run until `until` (virtual time), delivering due interruptions on the way.
void advance_to(Nanoseconds until);
// Delivers the interruptions that are due now (at a call into the layer).
void interruptions();

// Ends the run's COM: the objects, strings and arrays still held are described in `leaks` and
// released; the calls COM records (security, connections, proxy blankets) go to `record`.
void com_end_of_run(std::vector<std::string>& leaks, std::vector<std::string>& record);

}  // namespace sim::win32::detail
