// A loadable module for the module-loading tests that imports another module's exports through
// the loader's import table, as a driver imports an export driver.
#include "module_imports.h"

namespace {
using Increment = int (*)();
void* g_increment = nullptr;
}  // namespace

extern "C" {
__attribute__((visibility("default"))) sim::ModuleImport FcModuleImports[] = {
    {"testmod", "TestModuleIncrement", &g_increment},
    {nullptr, nullptr, nullptr},
};
}

extern "C" __attribute__((visibility("default"))) int TestImporterIncrement() {
    return reinterpret_cast<Increment>(g_increment)();
}
