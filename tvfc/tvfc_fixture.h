// Test support for tvfc: a host with tvport and Tavrin adapter models (tvport's own fixture), a
// fresh working directory per test, and runs of tvfc (or tvfc_unit) as a user runs them.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/program.h"
#include "tvport/testing/tv_fixture.h"

namespace tvfc::testing {

// 2026-03-04 05:06:07.089 UTC as a FILETIME (100-ns units since 1601).
constexpr int64_t kFixedTime = 134170743670890000;
constexpr char kFixedStamp[] = "2026/03/04-05:06:07.089  ";

class TvfcTest : public tv::testing::TvTest {
  protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = ::testing::TempDir() + "/tvfc_" + test->test_suite_name() + "_" + test->name();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    // The clock reads kFixedStamp from now on (until the host runs on).
    void FixClock() { host.set_system_time_base(kFixedTime - int64_t(host.now() / 100)); }
    sim::win32::ProgramResult Run(std::vector<std::string> args,
                                  sim::win32::ProgramOptions options = {},
                                  const std::string& module = "tvfc") {
        options.args = std::move(args);
        options.working_directory = dir_;
        sim::win32::ProgramResult r = sim::win32::run_program(host, module, options);
        EXPECT_TRUE(r.ran) << r.error;
        return r;
    }
    sim::win32::ProgramResult Unit(std::vector<std::string> args) {
        return Run(std::move(args), {}, "tvfc_unit");
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& name) const {
        return std::filesystem::exists(dir_ + "/" + name);
    }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
    // The log without its time stamps: each line's text after the prefix's two blanks.
    std::string LogText() const {
        std::string log = Read("tvfc.log"), out;
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find("\r\n", at);
            if (end == std::string::npos)
                end = log.size();
            std::string line = log.substr(at, end - at);
            size_t text = line.find("  ");
            out += (text == std::string::npos ? line : line.substr(text + 2)) + "\n";
            at = end + 2;
        }
        return out;
    }
    std::string dir_;
};

}  // namespace tvfc::testing
