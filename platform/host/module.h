// Loading driver modules as Windows loads a .sys: each load gets its own copy of the module's
// globals. The module is opened with local symbol binding; a second load of a file that is
// already loaded (a crash-dump instance) is made from a private copy under another name, so that
// the two loads share nothing. Works under AddressSanitizer (plain dlopen, no link-map
// namespaces).
#pragma once

#include <memory>
#include <string>

namespace sim {

class LoadedModule {
  public:
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // Loads `path`; `instance` names this load in messages ("tvport", "tvport#dump").
    // nullptr with `error` set on failure.
    static std::unique_ptr<LoadedModule> load(const std::string& path, std::string instance,
                                              std::string* error = nullptr);
    void* symbol(const char* name) const;
    const std::string& instance() const { return instance_; }
    const std::string& path() const { return path_; }          // the file actually opened
    const std::string& original() const { return original_; }  // the file asked for

  private:
    LoadedModule() = default;
    void* handle_ = nullptr;
    std::string instance_;
    std::string path_;
    std::string original_;
    bool private_copy_ = false;
};

// Where the build put the modules: $FC_MODULE_DIR, else <executable dir>/../lib.
std::string module_path(const std::string& name);  // "testmini" -> ".../lib/testmini.so"

}  // namespace sim
