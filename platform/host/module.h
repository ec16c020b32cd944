// Loading driver modules as Windows loads a .sys: each load gets its own copy of the module's
// globals. The module is opened with local symbol binding; a second load of a file that is
// already loaded (a crash-dump instance) is made from a private copy under another name, so that
// the two loads share nothing. Works under AddressSanitizer (plain dlopen, no link-map
// namespaces).
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_imports.h"

namespace sim {

// A module that imports another module's named exports lists them in its "FcModuleImports"
// table (module_imports.h); the loader fills every slot before the module runs, and a load with
// an import it cannot resolve fails.
// Answers the address of `name` among the named exports of the loaded module `module`, or null.
using ImportResolver = std::function<void*(const std::string& module, const std::string& name)>;

class LoadedModule {
  public:
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // Loads `path`; `instance` names this load in messages ("tvport", "tvport#dump").
    // nullptr with `error` set on failure.
    // A module with an import table fails this form (nothing resolves its imports).
    static std::unique_ptr<LoadedModule> load(const std::string& path, std::string instance,
                                              std::string* error = nullptr);
    // The same for a module with imports: each is bound through `resolve` before the load
    // returns; the first one it cannot resolve fails the load (error names module!export).
    static std::unique_ptr<LoadedModule> load(const std::string& path, std::string instance,
                                              std::string* error, const ImportResolver& resolve);
    void* symbol(const char* name) const;
    const std::string& instance() const { return instance_; }
    const std::string& path() const { return path_; }          // the file actually opened
    const std::string& original() const { return original_; }  // the file asked for

  private:
    LoadedModule() = default;
    static std::unique_ptr<LoadedModule> open(const std::string& path, std::string instance,
                                              std::string* error);
    void* handle_ = nullptr;
    std::string instance_;
    std::string path_;
    std::string original_;
    bool private_copy_ = false;
};

// The bytes of resource `type`/`name` of a module file (the ELF section ".rsrc.<type>.<name>",
// names compared without case); nullopt when the file has no such resource or is no module.
std::optional<std::vector<uint8_t>> read_resource(const std::string& file, std::string_view type,
                                                  std::string_view name,
                                                  std::string* error = nullptr);

// Where the build put the modules: $FC_MODULE_DIR, else <executable dir>/../lib.
std::string module_path(const std::string& name);  // "testmini" -> ".../lib/testmini.so"

}  // namespace sim
