// HostTest: routes the host's violations into the running test and, at its end, reports the
// pool the drivers left behind.
#include "testing.h"

#include "pool.h"

namespace sim::testing {

HostTest::HostTest() {
    host.set_violation_handler([this](const sim::Violation& v) { on_violation(v); });
}

void HostTest::on_violation(const sim::Violation& v) {
    // An announcement not yet matched is preferred, so that announcing one text twice
    // expects it twice.
    std::string text = v.text();
    Expectation* match = nullptr;
    for (Expectation& e : expected_violations_) {
        if (text.find(e.substring) == std::string::npos)
            continue;
        if (match == nullptr || (match->matched > 0 && e.matched == 0))
            match = &e;
    }
    if (match != nullptr) {
        ++match->matched;
        return;
    }
    ADD_FAILURE() << "host rule broken: " << text;
}

void HostTest::ExpectViolation(std::string substring) {
    expected_violations_.push_back(Expectation{std::move(substring), 0});
}

void HostTest::ExpectWarning(std::string substring) {
    expected_warnings_.push_back(std::move(substring));
}

void HostTest::TearDown() {
    // What the drivers left behind when the test did not unload them: damaged guard bytes and
    // freed blocks written, then every block still held, in its driver's name.
    host.pool().check("", "test end");
    for (const std::string& driver : host.pool().holders())
        host.pool().report_leaks(driver, "test end");
    for (const Expectation& e : expected_violations_) {
        if (e.matched == 0)
            ADD_FAILURE() << "expected a violation containing \"" << e.substring
                          << "\"; none happened";
    }
    for (const std::string& w : expected_warnings_) {
        bool found = false;
        for (const sim::Warning& given : host.warnings()) {
            found = found || given.driver.find(w) != std::string::npos ||
                    given.call.find(w) != std::string::npos ||
                    given.message.find(w) != std::string::npos;
        }
        if (!found)
            ADD_FAILURE() << "expected a warning containing \"" << w << "\"; none was given";
    }
}

std::string CaseName(std::string_view text) {
    std::string name;
    bool gap = false;
    for (char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!keep) {
            gap = true;
            continue;
        }
        if (gap && !name.empty())
            name += '_';
        gap = false;
        name += c;
    }
    return name;
}

}  // namespace sim::testing
