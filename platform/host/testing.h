// The test fixture for everything built on the simulated host: a live Host whose broken rules
// fail the running test at once, unless the test announced them. Tests derive from HostTest
// (or use it with TEST_F) and reach the machine through `host`.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "module.h"

namespace sim::testing {

class HostTest : public ::testing::Test {
  protected:
    HostTest();
    void TearDown() override;

    // Announces that a violation whose text ("driver: call: rule: message") contains
    // `substring` will happen: it is then recorded instead of failing the test, and the
    // test fails at TearDown if no such violation happened. One announcement covers every
    // matching violation; announcing a text n times expects it at least n times.
    void ExpectViolation(std::string substring);
    // Announces a warning whose driver, call or message contains `substring`; the test fails
    // at TearDown if none was given. Unannounced warnings never fail a test.
    void ExpectWarning(std::string substring);

    sim::Host host;

  private:
    struct Expectation {
        std::string substring;
        unsigned matched = 0;
    };
    void on_violation(const sim::Violation& v);
    std::vector<Expectation> expected_violations_;
    std::vector<std::string> expected_warnings_;
};

// A name for one case of a parameterised test made of `text`: letters and digits are kept, every
// run of other characters becomes one '_' (none at either end), so that CTest lists
// "Cases/Suite.Test/QueueDepth_64" rather than the case's bytes.
std::string CaseName(std::string_view text);

// Name generator for INSTANTIATE_TEST_SUITE_P: the case as PrintTo prints it, through CaseName.
struct PrintedName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return CaseName(::testing::PrintToString(info.param));
    }
};

}  // namespace sim::testing
