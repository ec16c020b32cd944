// Running a user-mode program (a module built by fc_add_program) on the simulated host: the
// program's main runs as a task of the host, so the drivers run whenever it sleeps, polls the
// keyboard or waits for a device. A run has its own working directory, standard output,
// scripted keys, signals and console control events, a time zone, and its exit code. Host code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace sim::win32 {

struct ScriptedKey {
    char key = ' ';
    Nanoseconds at = 0;        // arrives at this virtual time (since the run began) ...
    unsigned after_polls = 0;  // ... or, when not 0, at this _kbhit poll
};

// A signal (Windows number: SIGINT 2, SIGTERM 15, ...) or a console control event (CTRL_C_EVENT
// 0, CTRL_BREAK_EVENT 1, CTRL_CLOSE_EVENT 2) raised into the run at a virtual time.
struct Interruption {
    enum class Kind { Signal, ConsoleEvent };
    Kind kind = Kind::Signal;
    int number = 0;
    Nanoseconds at = 0;
};

struct ProgramOptions {
    std::vector<std::string> args;  // after the program name
    std::string program_name;       // argv[0]; the module's name when empty
    std::string working_directory;  // must exist; the run's files live here
    std::vector<ScriptedKey> keys;
    std::vector<Interruption> interruptions;
    // Computers whose WMI namespace (\\name\root\wmi) the local service answers for;
    // a connection to any other remote computer fails with WBEM_E_TRANSPORT_FAILURE.
    std::vector<std::string> wmi_hosts;
};
// Local time is the host's: Host::timezone_bias_minutes (0, UTC, by default).

struct ProgramResult {
    bool ran = false;  // false: the module could not be loaded (see error)
    std::string error;
    int exit_code = 0;
    std::string output;        // standard output (and standard error) of the run
    size_t leaked_blocks = 0;  // malloc blocks not freed at the end
    size_t open_handles = 0;   // handles and streams left open (closed by the layer)
    // What COM recorded: "CoInitializeSecurity ...", "ConnectServer <namespace> <hr>",
    // "CoSetProxyBlanket ...", in call order.
    std::vector<std::string> com_record;
    // COM objects, strings and arrays still held at the end (released by the layer): a leak,
    // reported as a host violation, unless an interruption ended the program.
    std::vector<std::string> com_left;
};

// Loads `module` (a name found through module_path, or a path), calls its main and returns when
// main returns or the program exits. COM objects still referenced at the end fail the test (a
// host violation, except after an interruption ended the program), as do any other rule the
// layer checks.
ProgramResult run_program(Host& host, const std::string& module, const ProgramOptions& options);

}  // namespace sim::win32
