// The program run: loading the program module, calling its main with its arguments, the
// working directory, interruptions raised at their virtual times, and the accounting at the
// end (memory, handles, COM objects). One run at a time.
#include "program.h"

#include <cstring>
#include <filesystem>

#include "module.h"
#include "run.h"

namespace sim::win32 {

namespace detail {

namespace {
Run* g_run = nullptr;
}

Run& run() {
    if (g_run == nullptr) {
        Host::current().violation("win32", "no program run",
                                  "a Win32 or C runtime call outside a program run");
        static Run none;
        return none;
    }
    return *g_run;
}

bool running() {
    return g_run != nullptr;
}

bool local_path(const std::string& name, std::string& path) {
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." ||
        name == "..") {
        return false;
    }
    path = run().options.working_directory + "/" + name;
    return true;
}

// Console events: the handlers, last added first, until one answers TRUE; unhandled, the
// program ends as Windows ends it (STATUS_CONTROL_C_EXIT). Signals: the installed handler, or
// the end of the program with exit code 3, as the runtime's default action.
static void deliver(const Interruption& i) {
    Run& r = run();
    if (i.kind == Interruption::Kind::ConsoleEvent) {
        for (auto it = r.console_handlers.rbegin(); it != r.console_handlers.rend(); ++it) {
            if ((*it)(static_cast<unsigned>(i.number)))
                return;
        }
        throw ProgramExit{static_cast<int>(0xC000013A)};
    }
    if (i.number <= 0 || i.number >= 32)
        return;
    void (*handler)(int) = r.signal_handlers[i.number];
    if (handler == reinterpret_cast<void (*)(int)>(1))  // SIG_IGN
        return;
    if (handler == nullptr)
        throw ProgramExit{3};
    r.signal_handlers[i.number] = nullptr;  // reset to the default before the handler runs
    handler(i.number);
}

void interruptions() {
    Run& r = run();
    if (r.in_interruption)
        return;
    Nanoseconds elapsed = r.host->now() - r.started;
    for (size_t k = 0; k < r.options.interruptions.size(); ++k) {
        const Interruption& i = r.options.interruptions[k];
        if (r.interruption_done[k] || i.at > elapsed)
            continue;
        r.interruption_done[k] = true;
        r.in_interruption = true;
        try {
            deliver(i);
        } catch (...) {
            r.in_interruption = false;
            r.ended_by_interruption = true;
            throw;
        }
        r.in_interruption = false;
    }
}

void advance_to(Nanoseconds until) {
    Run& r = run();
    for (;;) {
        interruptions();
        Nanoseconds next = until;
        for (size_t k = 0; k < r.options.interruptions.size(); ++k) {
            if (!r.interruption_done[k])
                next = std::min(next, r.started + r.options.interruptions[k].at);
        }
        if (next > r.host->now())
            r.host->run_until([] { return false; }, next);
        if (r.host->now() >= until) {
            interruptions();
            return;
        }
    }
}

}  // namespace detail

ProgramResult run_program(Host& host, const std::string& module, const ProgramOptions& options) {
    ProgramResult result;
    if (detail::running()) {
        result.error = "a program is already running";
        return result;
    }
    std::error_code ec;
    if (options.working_directory.empty() ||
        !std::filesystem::is_directory(options.working_directory, ec)) {
        result.error = "working directory '" + options.working_directory + "' does not exist";
        return result;
    }
    std::string path = module.find('/') != std::string::npos ? module : module_path(module);
    std::string name = std::filesystem::path(path).stem().string();
    std::string error;
    auto loaded = LoadedModule::load(path, name, &error);
    if (!loaded) {
        result.error = error;
        return result;
    }
    auto main = reinterpret_cast<int (*)(int, char**)>(loaded->symbol("main"));
    if (main == nullptr) {
        result.error = path + ": no main";
        return result;
    }
    detail::Run state;
    state.host = &host;
    state.options = options;
    state.started = host.now();
    state.key_taken.assign(options.keys.size(), false);
    state.interruption_done.assign(options.interruptions.size(), false);
    detail::g_run = &state;

    std::vector<std::string> words;
    words.push_back(options.program_name.empty() ? name : options.program_name);
    for (const auto& a : options.args)
        words.push_back(a);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    try {
        result.exit_code = main(static_cast<int>(words.size()), argv.data());
    } catch (const detail::ProgramExit& e) {
        result.exit_code = e.code;
    }
    result.ran = true;
    // What the program left behind is released for it, as the system does at process exit.
    for (auto& s : state.streams) {
        if (s->file != nullptr) {
            std::fclose(s->file);
            ++result.open_handles;
        }
    }
    for (auto& h : state.handles) {
        if (h->file != nullptr)
            std::fclose(h->file);
        ++result.open_handles;
    }
    result.leaked_blocks = state.blocks.size();
    for (auto& [block, size] : state.blocks)
        std::free(block);
    result.output = std::move(state.output);
    detail::com_end_of_run(result.com_left, result.com_record);
    detail::g_run = nullptr;
    // A program its interruption ended is torn down as the system ends a process: what it held
    // is released. Anything else still held when it ends is a leak.
    if (!state.ended_by_interruption) {
        for (const auto& leak : result.com_left)
            host.violation(name, "COM object leaked", leak + " still held at program end");
    }
    return result;
}

}  // namespace sim::win32
