// Test helpers of the lab's tests: what a shell command prints (tshark over a capture), and a
// lab's report followed by every message its drivers traced (the report shows a driver's first
// boot messages only).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lab.h"

namespace lab {

inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The options of a test run: its capture (none when empty) with each frame cut to `snaplen`
// bytes and the file bounded to `limit_mb`, its registry file (none when empty).
inline RunOptions test_options(const std::string& capture, uint32_t snaplen = 65535,
                               uint64_t limit_mb = 1024, const std::string& registry = "") {
    RunOptions options;
    options.capture_file = capture;
    options.snaplen = snaplen;
    options.capture_limit_mb = limit_mb;
    options.registry_file = registry;
    return options;
}

inline std::string run_lab_with_messages(const LabSpec& setup, RunOptions options, int* code) {
    options.messages_file =
        ::testing::TempDir() + "/lab_messages." + std::to_string(getpid()) + ".txt";
    std::ostringstream out;
    *code = run_lab(setup, options, out);
    std::ifstream file(options.messages_file);
    out << "\nEvery message\n" << file.rdbuf();
    file.close();
    std::remove(options.messages_file.c_str());
    return out.str();
}

}  // namespace lab
