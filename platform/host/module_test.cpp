// Module loading: each load has its own globals, a second load of a resident file runs from a
// private copy that goes away with it, the search path for modules, and resources read from a
// module file.
#include "module.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "testing.h"

namespace sim {
namespace {

using Increment = int (*)();

// Checks module loading through the public calls of LoadedModule, together with read_resource and
// module_path. Most tests load one small test module and call its exported counter function, whose
// return value shows which copy of the globals a load runs on. The import test chains two loads:
// an importer's slot is filled from an exporter that has to stay loaded while the importer calls
// through it. The remaining tests feed in damaged or absent files and change an environment
// variable, which is put back at the end.
std::string test_module() {
    return module_path("simhost_test_module");
}

TEST(Module, TwoLoadsOfOneFileHaveSeparateGlobals) {
    std::string error;
    auto first = LoadedModule::load(test_module(), "testmod", &error);
    ASSERT_NE(first, nullptr) << error;
    // The first load is still held here, which is what makes this one a second load of a resident
    // file.
    auto second = LoadedModule::load(test_module(), "testmod#dump", &error);
    ASSERT_NE(second, nullptr) << error;
    auto inc1 = reinterpret_cast<Increment>(first->symbol("TestModuleIncrement"));
    auto inc2 = reinterpret_cast<Increment>(second->symbol("TestModuleIncrement"));
    ASSERT_NE(inc1, nullptr);
    ASSERT_NE(inc2, nullptr);
    EXPECT_EQ(inc1(), 1);
    EXPECT_EQ(inc1(), 2);
    EXPECT_EQ(inc2(), 1);  // its own counter
    // Distinct addresses show that the data is separate, and not merely that the counts happened
    // to differ.
    EXPECT_NE(first->symbol("TestModuleCounter"), second->symbol("TestModuleCounter"));
    EXPECT_EQ(first->instance(), "testmod");
    EXPECT_EQ(second->instance(), "testmod#dump");
}

TEST(Module, SecondLoadRunsFromAPrivateCopyThatIsRemovedOnUnload) {
    auto first = LoadedModule::load(test_module(), "testmod");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path(), first->original());
    auto second = LoadedModule::load(test_module(), "testmod#dump");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->original(), first->original());
    EXPECT_NE(second->path(), first->path());
    // Taken as a copy because path() returns a reference into the object that reset() is about to
    // destroy.
    std::filesystem::path copy = second->path();
    EXPECT_TRUE(std::filesystem::exists(copy));
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(copy));
    // The directory holding the copy has to go as well, so it must belong to this load alone.
    EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));
    EXPECT_TRUE(std::filesystem::exists(first->path()));  // the original is never touched
}

// The module goes out of scope at the end of each round. If its globals outlived the unload, the
// second round would see 2 instead of 1.
TEST(Module, LoadAfterUnloadStartsWithFreshGlobals) {
    for (int round = 0; round < 2; ++round) {
        auto module = LoadedModule::load(test_module(), "testmod");
        ASSERT_NE(module, nullptr);
        auto inc = reinterpret_cast<Increment>(module->symbol("TestModuleIncrement"));
        EXPECT_EQ(inc(), 1) << "round " << round;
    }
}

// A module's imports are bound to the exporting module's own functions (and so its globals)
// before the load returns; one that cannot be resolved, or no resolver at all, fails the load.
TEST(Module, ImportsAreBoundToTheExportingModuleOrTheLoadFails) {
    std::string error;
    auto exporter = LoadedModule::load(test_module(), "testmod", &error);
    ASSERT_NE(exporter, nullptr) << error;
    // Records each request as module!export, so the test can check that the resolver was asked
    // exactly once and for what.
    std::vector<std::string> asked;
    ImportResolver resolve = [&](const std::string& module, const std::string& name) -> void* {
        asked.push_back(module + "!" + name);
        return module == "testmod" ? exporter->symbol(name.c_str()) : nullptr;
    };
    std::string importer = module_path("simhost_test_importer");
    auto client = LoadedModule::load(importer, "importer", &error, resolve);
    ASSERT_NE(client, nullptr) << error;
    EXPECT_EQ(asked, std::vector<std::string>{"testmod!TestModuleIncrement"});
    auto through = reinterpret_cast<Increment>(client->symbol("TestImporterIncrement"));
    auto own = reinterpret_cast<Increment>(exporter->symbol("TestModuleIncrement"));
    ASSERT_NE(through, nullptr);
    // The importer's call takes the counter to 1, and the direct call below then gets 2. A
    // separate copy of the globals would have given 1 twice.
    EXPECT_EQ(through(), 1);
    EXPECT_EQ(own(), 2);  // one counter: the exporter's
    client.reset();

    ImportResolver nothing = [](const std::string&, const std::string&) -> void* {
        return nullptr;
    };
    // Cleared so that the text searched for below can only come from this load.
    error.clear();
    EXPECT_EQ(LoadedModule::load(importer, "importer", &error, nothing), nullptr);
    EXPECT_NE(error.find("unresolved import testmod!TestModuleIncrement"), std::string::npos)
        << error;
    error.clear();
    EXPECT_EQ(LoadedModule::load(importer, "importer", &error), nullptr);
    EXPECT_NE(error.find("unresolved import"), std::string::npos) << error;
}

TEST(Module, ResourcesAreReadFromTheModuleFileByTypeAndName) {
    std::string file = module_path("simhost_test_module");
    std::string error;
    auto bytes = read_resource(file, "mofdata", "TESTRESOURCE", &error);
    ASSERT_TRUE(bytes.has_value()) << error;
    // The text has 11 characters, so the explicit length of 12 takes in the terminating null that
    // the resource also stores.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), std::string("class R {};", 12));
    // The message repeats the type and name as the caller spelled them, although the lookup
    // ignores case.
    EXPECT_FALSE(read_resource(file, "MOFDATA", "Other", &error).has_value());
    EXPECT_NE(error.find("no resource .rsrc.MOFDATA.Other"), std::string::npos) << error;
    // A file that is no module, and one whose section table lies past its end.
    std::string junk = ::testing::TempDir() + "/not_a_module.so";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // read_resource opens the file.
    std::ofstream(junk) << "not an ELF file at all, but long enough to hold a header..........";
    EXPECT_FALSE(read_resource(junk, "MOFDATA", "TestResource", &error).has_value());
    std::ifstream in(file, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string cut = ::testing::TempDir() + "/cut_module.so";
    // The first 4096 bytes keep the ELF header intact, while the section table it points to is cut
    // off.
    std::ofstream(cut, std::ios::binary) << image.substr(0, 4096);
    EXPECT_FALSE(read_resource(cut, "MOFDATA", "TestResource", &error).has_value());
    EXPECT_NE(error.find("outside the file"), std::string::npos) << error;
}

TEST(Module, MissingFileOrSymbolIsReported) {
    std::string error;
    EXPECT_EQ(LoadedModule::load("/nonexistent/driver.so", "driver", &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/driver.so"), std::string::npos) << error;
    auto module = LoadedModule::load(test_module(), "testmod");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->symbol("NoSuchExport"), nullptr);
}

TEST(Module, ModulePathUsesTheModuleDirectoryOrTheLibFolderBesideTheExecutable) {
    const char* saved = std::getenv("FC_MODULE_DIR");
    // Copied into a string because the pointer from getenv may not survive the setenv call that
    // follows.
    std::string keep = saved ? saved : "";
    setenv("FC_MODULE_DIR", "/opt/fc/lib", 1);
    EXPECT_EQ(module_path("tvport"), "/opt/fc/lib/tvport.so");
    unsetenv("FC_MODULE_DIR");
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(module_path("tvport"),
              (exe.parent_path().parent_path() / "lib" / "tvport.so").string());
    // With no earlier value there is nothing to restore, since the variable was already unset
    // above.
    if (saved)
        setenv("FC_MODULE_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace sim
