// The import table a loadable module exports as "FcModuleImports" when it calls another
// module's named exports, as a .sys imports an export driver: one entry per import, ended by an
// entry with a null name. The host's loader (module.h) fills every slot before the module runs.
// Plain C layout, so that driver-style modules can include it.
#pragma once

namespace sim {

struct ModuleImport {
    const char* module;  // the exporting module ("crvcna")
    const char* name;    // the export's name
    void** slot;         // where the loader writes its address
};

}  // namespace sim
