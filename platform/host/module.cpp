// Loading driver modules with their own globals: plain dlopen with local binding, and a private
// copy of the file when the same file is already resident, so that two loads never share
// state. Nothing here knows what a driver exports beyond symbol lookup.
#include "module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

namespace sim {

namespace {

// Live loads per canonical file name.
std::map<std::string, int>& live_loads() {
    static std::map<std::string, int> loads;
    return loads;
}

unsigned g_copy_serial = 0;

}  // namespace

// A second load of a file that is still resident (loaded by a live module, or kept by the
// dynamic loader after its last dlclose) is made from a copy in a fresh private directory, so
// the loader sees a new object with new globals.
std::unique_ptr<LoadedModule> LoadedModule::load(const std::string& path, std::string instance,
                                                 std::string* error) {
    return load(path, std::move(instance), error, ImportResolver{});
}

std::unique_ptr<LoadedModule> LoadedModule::open(const std::string& path, std::string instance,
                                                 std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) {
        if (error)
            *error = "cannot load " + path + ": " + ec.message();
        return nullptr;
    }
    std::string original = canonical.string();

    bool resident = live_loads()[original] > 0;
    if (!resident) {
        if (void* probe = dlopen(original.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
            dlclose(probe);
            resident = true;
        }
    }

    std::string opened = original;
    std::string directory;
    if (resident) {
        std::string pattern = (fs::temp_directory_path(ec) / "fcmodule-XXXXXX").string();
        if (ec || mkdtemp(pattern.data()) == nullptr) {
            if (error)
                *error = "cannot load " + path + ": no private directory for a second instance";
            return nullptr;
        }
        directory = pattern;
        fs::path copy = fs::path(directory) /
                        (canonical.stem().string() + "-" + std::to_string(getpid()) + "-" +
                         std::to_string(++g_copy_serial) + canonical.extension().string());
        fs::copy_file(canonical, copy, ec);
        if (ec) {
            if (error)
                *error = "cannot load " + path +
                         ": cannot copy it for a second instance: " + ec.message();
            fs::remove_all(directory, ec);
            return nullptr;
        }
        opened = copy.string();
    }

    void* handle = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        if (error)
            *error = "cannot load " + path + ": " + (why ? why : "unknown error");
        if (!directory.empty())
            fs::remove_all(directory, ec);
        return nullptr;
    }
    std::unique_ptr<LoadedModule> module(new LoadedModule());
    module->handle_ = handle;
    module->instance_ = std::move(instance);
    module->path_ = opened;
    module->original_ = original;
    module->private_copy_ = resident;
    ++live_loads()[original];
    return module;
}

std::unique_ptr<LoadedModule> LoadedModule::load(const std::string& path, std::string instance,
                                                 std::string* error,
                                                 const ImportResolver& resolve) {
    std::unique_ptr<LoadedModule> module = open(path, std::move(instance), error);
    if (module == nullptr)
        return nullptr;
    auto* imports = static_cast<const ModuleImport*>(module->symbol("FcModuleImports"));
    if (imports == nullptr)
        return module;
    for (const ModuleImport* i = imports; i->name != nullptr; ++i) {
        void* address = resolve && i->module != nullptr ? resolve(i->module, i->name) : nullptr;
        if (address == nullptr || i->slot == nullptr) {
            if (error)
                *error = "cannot load " + path + ": unresolved import " +
                         (i->module != nullptr ? i->module : "?") + "!" + i->name;
            return nullptr;
        }
        *i->slot = address;
    }
    return module;
}

LoadedModule::~LoadedModule() {
    if (handle_ != nullptr)
        dlclose(handle_);
    auto it = live_loads().find(original_);
    if (it != live_loads().end() && --it->second <= 0)
        live_loads().erase(it);
    if (private_copy_) {
        std::error_code ec;
        std::filesystem::path copy(path_);
        std::filesystem::remove(copy, ec);
        std::filesystem::remove(copy.parent_path(), ec);
    }
}

void* LoadedModule::symbol(const char* name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

std::string module_path(const std::string& name) {
    if (const char* dir = std::getenv("FC_MODULE_DIR"); dir != nullptr && *dir != '\0') {
        return std::string(dir) + "/" + name + ".so";
    }
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "../lib/" + name + ".so";
    return (exe.parent_path() / ".." / "lib" / (name + ".so")).lexically_normal().string();
}

}  // namespace sim
