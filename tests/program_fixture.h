// Fixture for tests that run a user-mode program (a module built by fc_add_program) on the
// Storport fixture's host: each test has its own empty working directory.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "program.h"
#include "storport_fixture.h"

namespace sim::storport::testing {

class ProgramTest : public StorportTest {
  protected:
    explicit ProgramTest(std::string module) : module_(std::move(module)) {}
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = ::testing::TempDir() + "/" + test->test_suite_name() + "_" + test->name();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    sim::win32::ProgramResult run(std::vector<std::string> args,
                                  sim::win32::ProgramOptions options = {}) {
        options.args = std::move(args);
        options.working_directory = dir_;
        sim::win32::ProgramResult r = sim::win32::run_program(host, module_, options);
        EXPECT_TRUE(r.ran) << r.error;
        return r;
    }
    std::string dir_;

  private:
    std::string module_;
};

}  // namespace sim::storport::testing
