// The Win32 and C runtime layer with a program built against the platform headers only: the
// log file truncated on a second run, unique temporary files, a registry value the program
// writes and the miniport reads at its next start, ERROR_MORE_DATA, DeviceIoControl to a
// missing port, to a request the miniport fails and to one it pends, scripted keys, and a
// signal and a console event ending the program with their exit codes.
#include <filesystem>
#include <fstream>

#include "program_fixture.h"

namespace sim::storport::testing {
namespace {

using sim::win32::Interruption;
using sim::win32::ProgramOptions;
using sim::win32::ProgramResult;

class Win32Program : public ProgramTest {
  protected:
    Win32Program() : ProgramTest("win32_test_program") {}
    std::string file(const std::string& name) {
        std::ifstream in(dir_ + "/" + name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(Win32Program, CreateAlwaysTruncatesTheLogOfAnEarlierRun) {
    ProgramResult first = run({"log", "a longer first text"});
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.output, "wrote 19 1\n");
    ProgramResult second = run({"log", "short"});
    EXPECT_EQ(second.output, "wrote 5 1\n");
    EXPECT_EQ(file("tvfc.log"), "short");
    EXPECT_EQ(second.open_handles, 0u);
}

TEST_F(Win32Program, TempFileNamesAreUniqueAndCreated) {
    ProgramResult r = run({"temp"});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_NE(r.output.find(" 1\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.rfind("raw", 0), 0u) << r.output;
    EXPECT_TRUE(std::filesystem::is_empty(dir_));  // the program deleted both again
}

TEST_F(Win32Program, AStreamThatDoesNotOpenLeavesTheWin32ErrorOfItsFile) {
    std::ofstream(dir_ + "/here.txt") << "x";
    std::filesystem::create_directories(dir_ + "/adir");
    ProgramResult r = run({"fopen", "here.txt", "missing.txt", "..\\up.txt", "adir"});
    EXPECT_EQ(r.output,
              "here.txt open 0\nmissing.txt failed 2\n..\\up.txt failed 3\nadir failed 5\n");
}

TEST_F(Win32Program, RegistryValueWrittenByTheProgramIsWhatTheMiniportReadsAtItsNextStart) {
    ProgramResult set = run({"regset", "timer=250000;slots=7"});
    EXPECT_EQ(set.exit_code, 0);
    const RegValue* v = host.registry().get(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testmini\\Parameters\\Device",
        "DriverParameter");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_string(), "timer=250000;slots=7");
    // The next start reads it: slots=7 makes the eighth outstanding command wait in Storport.
    miniport_ = load();
    ASSERT_NE(miniport_, nullptr);
    add_model();
    adapter_ = miniport_->start(function());
    ASSERT_NE(adapter_, nullptr);
    EXPECT_EQ(adapter_->extension<TM_DEVICE_EXTENSION>()->SlotCount, 7u);
    EXPECT_EQ(adapter_->extension<TM_DEVICE_EXTENSION>()->TimerInterval, 250000u);

    // A buffer one byte short of the value and its terminator: ERROR_MORE_DATA with the size.
    ProgramResult small = run({"regquery", "20"});
    EXPECT_EQ(small.output, "query 234 type 1 size 21 ''\n");
    ProgramResult whole = run({"regquery", "21"});
    EXPECT_EQ(whole.output, "query 0 type 1 size 21 'timer=250000;slots=7'\n");
}

TEST_F(Win32Program, DeviceIoControlReachesTheMiniportAsAUserModeRequest) {
    ASSERT_NE(start(), nullptr);
    int port = static_cast<int>(adapter_->port_number());
    ProgramResult mode =
        run({"ioctl", std::to_string(port), std::to_string(TM_IOCTL_REQUESTOR), "0"});
    EXPECT_EQ(mode.output, "ioctl 1 error 0 returned 44 data 01\n");  // UserMode
    ProgramResult missing = run({"ioctl", std::to_string(port + 1), "1", "0"});
    EXPECT_EQ(missing.output, "open \\\\.\\scsi" + std::to_string(port + 1) + ": failed 2\n");
    ProgramResult failed = run({"ioctl", std::to_string(port), "77", "0"});  // unknown code
    EXPECT_EQ(failed.output, "ioctl 0 error 1 returned 0 data 00\n");
    Nanoseconds before = host.now();
    ProgramResult pended =
        run({"ioctl", std::to_string(port), std::to_string(TM_IOCTL_PEND), "3000"});
    EXPECT_EQ(pended.output, "ioctl 1 error 0 returned 44 data b8\n");
    EXPECT_GE(host.now() - before, 3 * kSecond);
}

TEST_F(Win32Program, KbhitSeesAScriptedKeyAtItsTimeOrPoll) {
    ProgramOptions at;
    at.keys.push_back({'q', 2500 * kMillisecond, 0});
    Nanoseconds before = host.now();
    ProgramResult r = run({"kbhit"}, at);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "key q after 25 sleeps\n");
    EXPECT_GE(host.now() - before, 2500 * kMillisecond);
    ProgramOptions polls;
    polls.keys.push_back({'x', 0, 4});
    EXPECT_EQ(run({"kbhit"}, polls).output, "key x after 3 sleeps\n");
}

struct InterruptCase {
    const char* name;
    Interruption::Kind kind;
    int number;
    const char* output;
    int exit_code;
};
void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

class Win32Interrupted : public Win32Program,
                         public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(Win32Interrupted, EndsTheProgramThroughItsHandlerWithTheExpectedCode) {
    const InterruptCase& c = GetParam();
    ProgramOptions options;
    options.interruptions.push_back({c.kind, c.number, 1500 * kMillisecond});
    Nanoseconds before = host.now();
    ProgramResult r = run({"interrupt"}, options);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_GE(host.now() - before, 1500 * kMillisecond);
    EXPECT_LT(host.now() - before, 2 * kSecond);
    if (c.exit_code != 3) {
        EXPECT_EQ(r.open_handles, 0u);  // the handler closed its stream
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Win32Interrupted,
    ::testing::Values(
        InterruptCase{"SIGTERM", Interruption::Kind::Signal, 15, "signal 15\n", 15},
        InterruptCase{"SIGINT", Interruption::Kind::Signal, 2, "signal 2\n", 2},
        InterruptCase{"SIGABRT", Interruption::Kind::Signal, 22, "signal 22\n", 22},
        InterruptCase{"CtrlC", Interruption::Kind::ConsoleEvent, 0, "console 0\n", 1},
        InterruptCase{"CtrlBreak", Interruption::Kind::ConsoleEvent, 1, "console 1\n", 1},
        // No handler installed for SIGFPE: the runtime's default ends the program with 3.
        InterruptCase{"SIGFPE", Interruption::Kind::Signal, 8, "", 3}),
    sim::testing::PrintedName());

TEST_F(Win32Program, MemoryAProgramKeepsIsCountedAtItsEnd) {
    EXPECT_EQ(run({"leak"}).leaked_blocks, 1u);
    EXPECT_EQ(run({"temp"}).leaked_blocks, 0u);
}

}  // namespace
}  // namespace sim::storport::testing
