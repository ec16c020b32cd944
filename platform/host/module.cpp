// Loading driver modules with their own globals: plain dlopen with local binding, and a private
// copy of the file when the same file is already resident, so that two loads never share
// state. Nothing here knows what a driver exports beyond symbol lookup.
#include "module.h"

#include "names.h"

#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

namespace sim {

namespace {

// Live loads per canonical file name.
std::map<std::string, int>& live_loads() {
    // Built on first use, so it is ready even for a load made while other static objects are being
    // constructed.
    static std::map<std::string, int> loads;
    return loads;
}

// Together with the process id it gives each copied file a name of its own.
unsigned g_copy_serial = 0;

}  // namespace

// A second load of a file that is still resident (loaded by a live module, or kept by the
// dynamic loader after its last dlclose) is made from a copy in a fresh private directory, so
// the loader sees a new object with new globals.
std::unique_ptr<LoadedModule> LoadedModule::load(const std::string& path, std::string instance,
                                                 std::string* error) {
    // Passes an empty resolver, with which the first entry of an import table counts as
    // unresolved. This overload therefore suits modules that import nothing through that table.
    return load(path, std::move(instance), error, ImportResolver{});
}

// Opens the file without binding its imports, which load does afterwards. A failure returns
// nullptr, fills in error when one was given and removes the directory made for a copy.
std::unique_ptr<LoadedModule> LoadedModule::open(const std::string& path, std::string instance,
                                                 std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Resolves links and relative parts, so that two spellings of one path share a count. It also
    // fails if the file does not exist.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) {
        if (error)
            *error = "cannot load " + path + ": " + ec.message();
        return nullptr;
    }
    std::string original = canonical.string();

    bool resident = live_loads()[original] > 0;
    if (!resident) {
        // RTLD_NOLOAD asks whether the object is resident without loading it. A handle returned
        // here adds a reference, so it must be closed again. This catches files the loader has
        // kept although no live module counts them.
        if (void* probe = dlopen(original.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
            dlclose(probe);
            resident = true;
        }
    }

    std::string opened = original;
    std::string directory;
    if (resident) {
        std::string pattern = (fs::temp_directory_path(ec) / "fcmodule-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the string holds the real directory
        // name afterwards. It is not called when the temporary directory could not be determined.
        if (ec || mkdtemp(pattern.data()) == nullptr) {
            if (error)
                *error = "cannot load " + path + ": no private directory for a second instance";
            return nullptr;
        }
        directory = pattern;
        // With process id 100 and serial 3, drv.so is copied as drv-100-3.so.
        fs::path copy = fs::path(directory) /
                        (canonical.stem().string() + "-" + std::to_string(getpid()) + "-" +
                         std::to_string(++g_copy_serial) + canonical.extension().string());
        fs::copy_file(canonical, copy, ec);
        if (ec) {
            if (error)
                *error = "cannot load " + path +
                         ": cannot copy it for a second instance: " + ec.message();
            // Comes after the message is built, because it overwrites ec.
            fs::remove_all(directory, ec);
            return nullptr;
        }
        opened = copy.string();
    }

    // RTLD_NOW binds undefined functions here, so a missing one fails the load instead of a later
    // call. RTLD_LOCAL keeps the module's symbols out of the lookup for modules loaded later.
    void* handle = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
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
    // Counted under the original file even when a copy was opened, so a third load also finds it
    // resident and the destructor lowers the same entry.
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
    // The import table is optional; a module without one is complete as soon as it is open.
    if (imports == nullptr)
        return module;
    for (const ModuleImport* i = imports; i->name != nullptr; ++i) {
        // An entry without a module name skips the resolver and is reported as unresolved, with a
        // question mark in place of the name.
        void* address = resolve && i->module != nullptr ? resolve(i->module, i->name) : nullptr;
        if (address == nullptr || i->slot == nullptr) {
            if (error)
                *error = "cannot load " + path + ": unresolved import " +
                         (i->module != nullptr ? i->module : "?") + "!" + i->name;
            // Dropping the module here closes it and deletes any copy, so the caller never gets
            // one whose slots are only partly filled.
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
    // Erases the entry when the last load of the file goes, so the map lists no file that is no
    // longer in use here.
    if (it != live_loads().end() && --it->second <= 0)
        live_loads().erase(it);
    if (private_copy_) {
        std::error_code ec;
        std::filesystem::path copy(path_);
        // The file goes first, since remove deletes a directory only when it is empty. The forms
        // that take an error code are used because an exception leaving a destructor would end the
        // process.
        std::filesystem::remove(copy, ec);
        std::filesystem::remove(copy.parent_path(), ec);
    }
}

void* LoadedModule::symbol(const char* name) const {
    // A null handle can mean the default search scope to dlsym, which would find symbols of the
    // whole process instead of none.
    return handle_ ? dlsym(handle_, name) : nullptr;
}

std::string module_path(const std::string& name) {
    if (const char* dir = std::getenv("FC_MODULE_DIR"); dir != nullptr && *dir != '\0') {
        return std::string(dir) + "/" + name + ".so";
    }
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without the path of the executable, the result is relative to the current directory.
    if (ec)
        return "../lib/" + name + ".so";
    // An executable in /opt/x/bin leads to /opt/x/lib, once the bin/.. part has been folded away.
    return (exe.parent_path() / ".." / "lib" / (name + ".so")).lexically_normal().string();
}

// Reads the section table of a 64-bit little-endian ELF file and returns the section named
// ".rsrc.<type>.<name>". Every offset and size read from the file is checked against it.
std::optional<std::vector<uint8_t>> read_resource(const std::string& file, std::string_view type,
                                                  std::string_view name, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<std::vector<uint8_t>> {
        if (error != nullptr)
            *error = file + ": " + why;
        return std::nullopt;
    };
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail("cannot be opened");
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    Elf64_Ehdr eh;
    if (image.size() < sizeof eh)
        return fail("not an ELF module");
    // Copied out rather than cast, because the bytes in the vector need not be aligned for the
    // header.
    std::memcpy(&eh, image.data(), sizeof eh);
    // The entry size must equal the structure's, since the section lambda steps through the table
    // by sizeof.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr)) {
        return fail("not a 64-bit little-endian ELF module");
    }
    auto inside = [&](uint64_t offset, uint64_t size) {
        // The first comparison keeps the subtraction from underflowing, and no sum is formed that
        // could wrap.
        return offset <= image.size() && size <= image.size() - offset;
    };
    // Requiring the name table's index to be below the count also rejects a file with no sections,
    // so the first read of a header stays inside the table.
    if (!inside(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)) ||
        eh.e_shstrndx >= eh.e_shnum) {
        return fail("section table outside the file");
    }
    auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
        return sh;
    };
    Elf64_Shdr names = section(eh.e_shstrndx);
    if (!inside(names.sh_offset, names.sh_size))
        return fail("section names outside the file");
    std::string wanted = ".rsrc." + std::string(type) + "." + std::string(name);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        // A name that starts outside the name table cannot be compared, so that section alone is
        // skipped.
        if (sh.sh_name >= names.sh_size)
            continue;
        const char* text =
            reinterpret_cast<const char*>(image.data() + names.sh_offset + sh.sh_name);
        // Bounded by the end of the name table, so a name without a terminator cannot run past it.
        size_t length = strnlen(text, names.sh_size - sh.sh_name);
        if (!same_name(std::string_view(text, length), wanted))
            continue;
        // A NOBITS section occupies no bytes in the file, so there is nothing to copy for it.
        if (sh.sh_type == SHT_NOBITS || !inside(sh.sh_offset, sh.sh_size))
            return fail("resource " + wanted + " outside the file");
        return std::vector<uint8_t>(image.begin() + static_cast<long>(sh.sh_offset),
                                    image.begin() + static_cast<long>(sh.sh_offset + sh.sh_size));
    }
    return fail("no resource " + wanted);
}

}  // namespace sim
