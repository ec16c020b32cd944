// The Win32 calls of a user-mode program: errors, files in the run's working directory, the
// SCSI port devices of the host's device namespace through DeviceIoControl (always as a
// user-mode request), the host's registry (HKLM\... is \Registry\Machine\...), console control
// handlers, time in the host's time zone, and Sleep, which lets the drivers run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "devices.h"
#include "names.h"
#include "registry.h"
#include "run.h"

namespace {

using sim::win32::detail::Handle;
using sim::win32::detail::run;

using DWORD = uint32_t;
using BOOL = int;
using LONG = int32_t;
using HANDLE = void*;
using HKEY = void*;

// These codes reach the program in two ways. File, device and time calls store them in the run's
// last_error and return a failure value, while the registry calls return them directly and leave
// last_error alone.
constexpr DWORD kErrorSuccess = 0;
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorPathNotFound = 3;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kErrorInvalidFunction = 1;
constexpr DWORD kErrorGenFailure = 31;
constexpr DWORD kErrorNotSupported = 50;
constexpr DWORD kErrorFileExists = 80;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorSemTimeout = 121;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorBusy = 170;
constexpr DWORD kErrorMoreData = 234;
constexpr DWORD kErrorIoDevice = 1117;

constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                kTruncateExisting = 5;
constexpr DWORD kWriteThrough = 0x80000000u;
constexpr uintptr_t kHkeyLocalMachine = 0xFFFFFFFF80000002ull;
// All bits set, the value of INVALID_HANDLE_VALUE. CreateFileA fails with this and not with null,
// so callers must compare against it.
const HANDLE kInvalidHandle = reinterpret_cast<HANDLE>(~uintptr_t{0});
constexpr DWORD kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7,
                kRegQword = 11;

void set_error(DWORD e) {
    run().last_error = e;
}

// A handle is the address of an entry in the run's list. The value is only compared with the live
// entries and not dereferenced, so a closed or invented handle normally yields null. The kind must
// match too: a registry key passed to WriteFile is refused as an invalid handle.
Handle* find_handle(HANDLE h, Handle::Kind kind) {
    for (auto& x : run().handles) {
        if (x.get() == h && x->kind == kind)
            return x.get();
    }
    return nullptr;
}

// NTSTATUS of a device request as the Win32 error the caller sees.
DWORD win32_error_of(int32_t status) {
    switch (static_cast<uint32_t>(status)) {
        case 0x00000000:
            return kErrorSuccess;
        case 0xC0000034:
            return kErrorFileNotFound;  // STATUS_OBJECT_NAME_NOT_FOUND
        case 0xC000000E:
            return kErrorFileNotFound;  // STATUS_NO_SUCH_DEVICE
        case 0xC00000C0:
            return kErrorFileNotFound;  // STATUS_DEVICE_DOES_NOT_EXIST
        case 0xC0000010:
            return kErrorInvalidFunction;  // STATUS_INVALID_DEVICE_REQUEST
        case 0xC000000D:
            return kErrorInvalidParameter;  // STATUS_INVALID_PARAMETER
        case 0xC0000023:
            return kErrorInsufficientBuffer;  // STATUS_BUFFER_TOO_SMALL
        case 0x80000005:
            return kErrorMoreData;  // STATUS_BUFFER_OVERFLOW
        case 0xC0000022:
            return kErrorAccessDenied;  // STATUS_ACCESS_DENIED
        case 0xC00000B5:
            return kErrorSemTimeout;  // STATUS_IO_TIMEOUT
        case 0xC00000BB:
            return kErrorNotSupported;  // STATUS_NOT_SUPPORTED
        case 0xC0000017:
            return kErrorNotEnoughMemory;  // STATUS_NO_MEMORY
        case 0xC000009A:
            return kErrorNotEnoughMemory;  // STATUS_INSUFFICIENT_RESOURCES
        case 0x80000011:
            return kErrorBusy;  // STATUS_DEVICE_BUSY
        case 0xC0000185:
            return kErrorIoDevice;  // STATUS_IO_DEVICE_ERROR
        case 0xC0000001:
            return kErrorGenFailure;  // STATUS_UNSUCCESSFUL
        default:
            return kErrorIoDevice;
    }
}

bool is_device_name(const std::string& name) {
    return name.rfind("\\\\.\\", 0) == 0;
}

// A subkey under `base` (HKLM is "\Registry\Machine" in the registry store).
std::string joined(const std::string& base, const char* sub) {
    std::string s = sub != nullptr ? sub : "";
    while (!s.empty() && s.front() == '\\')
        s.erase(s.begin());
    while (!s.empty() && s.back() == '\\')
        s.pop_back();
    return s.empty() ? base : base + "\\" + s;
}

// The key path of a registry handle (HKLM or one the program opened).
bool key_path(HKEY key, std::string& path) {
    if (reinterpret_cast<uintptr_t>(key) == kHkeyLocalMachine) {
        path = "\\Registry\\Machine";
        return true;
    }
    Handle* h = find_handle(key, Handle::Kind::Key);
    if (h == nullptr)
        return false;
    path = h->name;
    return true;
}

// The list owns the entry and the program gets its address. Entries are held through unique_ptr,
// so that address stays valid when the vector grows, until the handle is closed.
HANDLE add_handle(std::unique_ptr<Handle> h) {
    run().handles.push_back(std::move(h));
    return run().handles.back().get();
}

// Civil date of a day count since 1601-01-01.
void civil(int64_t hundred_ns, uint16_t* out) {
    int64_t ms_total = hundred_ns / 10000;
    int64_t days = ms_total / 86400000;
    int64_t ms = ms_total % 86400000;
    // Days since 1970-01-01 for the civil-from-days conversion.
    int64_t z = days - 134774 + 719468;
    // An era is 400 years, or 146097 days. Continuing with z = 719468: era 4, day of era 135080,
    // year of era 369, so y is 1969 in years that start in March.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0. With doy 306, mp is 10, d is 1 and m is 1. January and February
    // belong to the next calendar year, so the line that stores the year adds 1 and gives 1970.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    out[0] = static_cast<uint16_t>(y + (m <= 2));
    out[1] = static_cast<uint16_t>(m);
    out[2] = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
    out[3] = static_cast<uint16_t>(d);
    out[4] = static_cast<uint16_t>(ms / 3600000);
    out[5] = static_cast<uint16_t>(ms / 60000 % 60);
    out[6] = static_cast<uint16_t>(ms / 1000 % 60);
    out[7] = static_cast<uint16_t>(ms % 1000);
}

// The bias is the number of minutes to subtract from UTC, at 600,000,000 ticks a minute. A bias of
// 300 gives a local time five hours behind, and -60 one hour ahead.
int64_t local_of(int64_t system) {
    return system - int64_t{run().host->timezone_bias_minutes} * 60 * 10000000;
}

}  // namespace

extern "C" {

DWORD GetLastError(void) {
    return run().last_error;
}
void SetLastError(DWORD e) {
    set_error(e);
}

HANDLE CreateFileA(const char* name, DWORD access, DWORD /*share*/, void* /*security*/,
                   DWORD disposition, DWORD flags, HANDLE /*template_file*/) {
    // Due interruptions come first, so one that ends the program leaves this call before any file
    // or handle has been made.
    sim::win32::detail::interruptions();
    if (name == nullptr) {
        set_error(kErrorInvalidParameter);
        return kInvalidHandle;
    }
    std::string text = name;
    if (is_device_name(text)) {
        // "\\.\scsiN:" is the SCSI port device of port N; names compare without case.
        if (!run().host->devices().exists(text)) {
            set_error(kErrorFileNotFound);
            return kInvalidHandle;
        }
        // Only the name is kept: DeviceIoControl looks the device up by it on every request.
        // Access and disposition play no part for a device.
        auto h = std::make_unique<Handle>();
        h->kind = Handle::Kind::Device;
        h->name = text;
        set_error(kErrorSuccess);
        return add_handle(std::move(h));
    }
    std::string path;
    if (!sim::win32::detail::local_path(text, path)) {
        set_error(kErrorPathNotFound);
        return kInvalidHandle;
    }
    std::error_code ec;
    // The error_code form reports a failed check as "does not exist" instead of throwing. The
    // answer is needed before fopen, because the "w+b" modes below create or empty the file and
    // would hide whether it was there.
    bool exists = std::filesystem::exists(path, ec);
    const char* mode = nullptr;
    switch (disposition) {
        case kCreateNew:
            if (exists) {
                set_error(kErrorFileExists);
                return kInvalidHandle;
            }
            mode = "w+b";
            break;
        case kCreateAlways:
            mode = "w+b";
            break;
        case kOpenExisting:
            if (!exists) {
                set_error(kErrorFileNotFound);
                return kInvalidHandle;
            }
            // Both modes need an existing file and keep its contents; "r+b" also allows writing.
            // Without GENERIC_WRITE the stream is read-only, so a later WriteFile on it fails.
            mode = (access & kGenericWrite) ? "r+b" : "rb";
            break;
        case kOpenAlways:
            mode = exists ? ((access & kGenericWrite) ? "r+b" : "rb") : "w+b";
            break;
        case kTruncateExisting:
            if (!exists) {
                set_error(kErrorFileNotFound);
                return kInvalidHandle;
            }
            mode = "w+b";
            break;
        default:
            set_error(kErrorInvalidParameter);
            return kInvalidHandle;
    }
    // Whatever the reason fopen fails, the program sees access denied.
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr) {
        set_error(kErrorAccessDenied);
        return kInvalidHandle;
    }
    auto h = std::make_unique<Handle>();
    h->kind = Handle::Kind::File;
    h->name = path;
    h->file = f;
    h->write_through = (flags & kWriteThrough) != 0;
    // CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with ERROR_ALREADY_EXISTS.
    set_error(exists && (disposition == kCreateAlways || disposition == kOpenAlways) ? 183 : 0);
    return add_handle(std::move(h));
}

// The count is cleared before the handle is checked, so it is 0 on an invalid handle. A partial
// write returns 0 but still reports the bytes that went out.
BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* /*overlapped*/) {
    Handle* h = find_handle(file, Handle::Kind::File);
    if (written != nullptr)
        *written = 0;
    if (h == nullptr) {
        set_error(kErrorInvalidHandle);
        return 0;
    }
    size_t n = std::fwrite(data, 1, size, h->file);
    // Hands the bytes from the C library's buffer to the system after each write. Otherwise they
    // may stay in the buffer until it fills or the handle is closed.
    if (h->write_through)
        std::fflush(h->file);
    if (written != nullptr)
        *written = static_cast<DWORD>(n);
    return n == size ? 1 : 0;
}

BOOL ReadFile(HANDLE file, void* data, DWORD size, DWORD* read, void* /*overlapped*/) {
    Handle* h = find_handle(file, Handle::Kind::File);
    if (read != nullptr)
        *read = 0;
    if (h == nullptr) {
        set_error(kErrorInvalidHandle);
        return 0;
    }
    // The stream may have just been written to, and C requires a flush or a reposition between
    // output and input on the same stream.
    std::fflush(h->file);
    size_t n = std::fread(data, 1, size, h->file);
    if (read != nullptr)
        *read = static_cast<DWORD>(n);
    // Reaching the end of the file is success too, so a caller detects it by a count of 0 and not
    // by the result.
    return 1;
}

// Registry keys are passed over and reported as invalid, since RegCloseKey closes those. The
// Handle does not close its stream when destroyed, so fclose must come before the erase; a device
// has no stream.
BOOL CloseHandle(HANDLE object) {
    auto& handles = run().handles;
    for (auto it = handles.begin(); it != handles.end(); ++it) {
        if (it->get() != object || (*it)->kind == Handle::Kind::Key)
            continue;
        if ((*it)->file != nullptr)
            std::fclose((*it)->file);
        handles.erase(it);
        return 1;
    }
    set_error(kErrorInvalidHandle);
    return 0;
}

BOOL DeleteFileA(const char* name) {
    std::string path;
    if (name == nullptr || !sim::win32::detail::local_path(name, path)) {
        set_error(kErrorPathNotFound);
        return 0;
    }
    // Any failure to remove the file is reported as file not found.
    if (std::remove(path.c_str()) != 0) {
        set_error(kErrorFileNotFound);
        return 0;
    }
    return 1;
}

// With a nonzero `unique` the name is only formatted. With 0 a free number is searched for and its
// file is created empty, which reserves the name until the caller deletes it. The prefix is cut to
// three characters, and `out` must have room for 260.
unsigned GetTempFileNameA(const char* directory, const char* prefix, unsigned unique, char* out) {
    if (directory == nullptr || std::strcmp(directory, ".") != 0 || out == nullptr) {
        set_error(kErrorPathNotFound);  // the run's working directory is the only one
        return 0;
    }
    std::string pre = prefix != nullptr ? std::string(prefix).substr(0, 3) : "";
    auto name_of = [&](unsigned n) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%X.tmp", pre.c_str(), n & 0xFFFF);
        return std::string(text);
    };
    if (unique != 0) {  // only names it, as Windows does
        std::snprintf(out, 260, ".\\%s", name_of(unique).c_str());
        return unique & 0xFFFF;
    }
    // The counter is static, so it carries on from one call to the next, and from one run to the
    // next in the same process. Names therefore depend on earlier calls: prefix "raw" gives
    // raw1.tmp, then raw2.tmp, unless a file of that name exists.
    static unsigned next = 1;
    for (unsigned tries = 0; tries < 0xFFFF; ++tries) {
        unsigned n = next;
        next = next % 0xFFFF + 1;  // 1 .. 0xFFFF
        std::string path;
        sim::win32::detail::local_path(name_of(n), path);
        std::FILE* f = std::fopen(path.c_str(), "wbx");  // created only when it is new
        // Any failed open counts as a name already taken. The loop gives up after 65535 tries,
        // once for each number, and then reports that the file exists.
        if (f == nullptr)
            continue;
        std::fclose(f);
        std::snprintf(out, 260, "%s", name_of(n).c_str());
        return n;
    }
    set_error(kErrorFileExists);
    return 0;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, void* /*overlapped*/) {
    sim::win32::detail::interruptions();
    Handle* h = find_handle(device, Handle::Kind::Device);
    if (returned != nullptr)
        *returned = 0;
    if (h == nullptr) {
        set_error(kErrorInvalidHandle);
        return 0;
    }
    sim::IoctlRequest request;
    request.code = code;
    request.input = in;
    // A null buffer is passed with length 0 whatever size the program gave, so the request does
    // not claim memory that is not there.
    request.input_length = in != nullptr ? in_size : 0;
    request.output = out;
    request.output_length = out != nullptr ? out_size : 0;
    request.requestor_mode = 1;  // UserMode, always: a program cannot claim KernelMode
    sim::IoctlResult r = run().host->devices().ioctl(h->name, request);
    // Virtual time can pass during the request, so interruptions that fell due meanwhile are
    // delivered before the result is seen. A handler may close the device, and h is not used after
    // this point.
    sim::win32::detail::interruptions();
    // Warnings are negative as well: 0x80000005 fails with error 234 and leaves *returned at 0.
    if (r.status < 0) {
        set_error(win32_error_of(r.status));
        return 0;
    }
    // The count is capped at the output buffer: a driver that reports 40 bytes for a 24-byte
    // buffer shows the program 24.
    if (returned != nullptr)
        *returned = static_cast<DWORD>(std::min<size_t>(r.returned, request.output_length));
    set_error(kErrorSuccess);
    return 1;
}

LONG RegOpenKeyExA(HKEY key, const char* sub, DWORD /*options*/, DWORD /*access*/, HKEY* result) {
    std::string base;
    if (result == nullptr || !key_path(key, base))
        return static_cast<LONG>(kErrorInvalidHandle);
    // A null or empty subkey opens the same key again under a new handle, which needs its own
    // RegCloseKey.
    std::string path = joined(base, sub);
    if (!run().host->registry().key_exists(path))
        return static_cast<LONG>(kErrorFileNotFound);
    auto h = std::make_unique<Handle>();
    h->kind = Handle::Kind::Key;
    h->name = path;
    *result = add_handle(std::move(h));
    return 0;
}

LONG RegCreateKeyExA(HKEY key, const char* sub, DWORD /*reserved*/, char* /*cls*/,
                     DWORD /*options*/, DWORD /*access*/, void* /*security*/, HKEY* result,
                     DWORD* disposition) {
    std::string base;
    if (result == nullptr || !key_path(key, base) || sub == nullptr)
        return static_cast<LONG>(kErrorInvalidHandle);
    std::string path = joined(base, sub);
    // Must be asked before create_key, after which the key would be found either way. The
    // disposition tells the two cases apart: 2 for an opened key, 1 for a new one.
    bool existed = run().host->registry().key_exists(path);
    run().host->registry().create_key(path);
    if (disposition != nullptr)
        *disposition = existed ? 2 : 1;
    auto h = std::make_unique<Handle>();
    h->kind = Handle::Kind::Key;
    h->name = path;
    *result = add_handle(std::move(h));
    return 0;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* /*reserved*/, DWORD* type, uint8_t* data,
                      DWORD* size) {
    std::string path;
    if (!key_path(key, path))
        return static_cast<LONG>(kErrorInvalidHandle);
    const sim::RegValue* v = run().host->registry().get(path, name != nullptr ? name : "");
    if (v == nullptr)
        return static_cast<LONG>(kErrorFileNotFound);
    if (type != nullptr)
        *type = static_cast<DWORD>(v->type);
    // The A form answers strings in the program's code page: one byte per character.
    std::vector<uint8_t> bytes = v->data;
    if (v->type == sim::RegType::Sz || v->type == sim::RegType::ExpandSz ||
        v->type == sim::RegType::MultiSz) {
        std::vector<uint8_t> narrow;
        // Stored strings are 16-bit units, low byte first. Units below 0x100 keep their low byte
        // and others become '?': 41 00 gives 41, while AC 20 gives '?'. An odd last byte is
        // dropped.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            uint16_t unit = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
            narrow.push_back(unit < 0x100 ? static_cast<uint8_t>(unit) : '?');
        }
        bytes = narrow;
    }
    if (size == nullptr)
        return data == nullptr ? 0 : static_cast<LONG>(kErrorInvalidParameter);
    // The caller's room is read before *size is overwritten with the size needed. That size is set
    // even when the value does not fit, so the caller can retry with a larger buffer, and passing
    // null data just asks for it. It counts narrowed bytes: "abc" with its terminator is stored as
    // 8 and reported as 4.
    DWORD room = *size;
    *size = static_cast<DWORD>(bytes.size());
    if (data == nullptr)
        return 0;
    if (bytes.size() > room)
        return static_cast<LONG>(kErrorMoreData);
    std::memcpy(data, bytes.data(), bytes.size());
    return 0;
}

// String types are widened to the 16-bit form that RegQueryValueExA narrows again, so "abc" with
// its NUL goes in as 4 bytes and is stored as 8. The binary and number types, and type 0, are
// stored byte for byte. Any other type is refused before the registry is touched. `data` must hold
// `size` bytes.
LONG RegSetValueExA(HKEY key, const char* name, DWORD /*reserved*/, DWORD type, const uint8_t* data,
                    DWORD size) {
    std::string path;
    if (!key_path(key, path))
        return static_cast<LONG>(kErrorInvalidHandle);
    sim::RegValue v;
    v.type = static_cast<sim::RegType>(type);
    if (type == kRegSz || type == kRegExpandSz || type == kRegMultiSz) {
        // Widened as Windows stores the A form: the size given includes the terminator.
        for (DWORD i = 0; i < size; ++i) {
            v.data.push_back(data[i]);
            v.data.push_back(0);
        }
    } else if (type == kRegBinary || type == kRegDword || type == kRegQword || type == 0) {
        v.data.assign(data, data + size);
    } else {
        return static_cast<LONG>(kErrorInvalidParameter);
    }
    run().host->registry().set(path, name != nullptr ? name : "", std::move(v));
    return 0;
}

LONG RegDeleteValueA(HKEY key, const char* name) {
    std::string path;
    if (!key_path(key, path))
        return static_cast<LONG>(kErrorInvalidHandle);
    return run().host->registry().delete_value(path, name != nullptr ? name : "")
               ? 0
               : static_cast<LONG>(kErrorFileNotFound);
}

// Closes key handles only, the counterpart of CloseHandle. This frees the program's handle; the
// key and its values stay in the registry.
LONG RegCloseKey(HKEY key) {
    auto& handles = run().handles;
    for (auto it = handles.begin(); it != handles.end(); ++it) {
        if (it->get() == key && (*it)->kind == Handle::Kind::Key) {
            handles.erase(it);
            return 0;
        }
    }
    return static_cast<LONG>(kErrorInvalidHandle);
}

// A null handler succeeds and changes nothing. A handler added twice is listed twice and takes two
// removals; removing one that is not listed returns 0.
BOOL SetConsoleCtrlHandler(int (*handler)(unsigned), BOOL add) {
    auto& list = run().console_handlers;
    if (handler == nullptr)
        return 1;
    if (add) {
        list.push_back(handler);
        return 1;
    }
    auto it = std::find(list.begin(), list.end(), handler);
    if (it == list.end())
        return 0;
    list.erase(it);
    return 1;
}

void GetSystemTime(uint16_t* st) {
    civil(run().host->system_time(), st);
}
void GetLocalTime(uint16_t* st) {
    civil(local_of(run().host->system_time()), st);
}

BOOL FileTimeToLocalFileTime(const uint32_t* ft, uint32_t* local) {
    // A FILETIME is two 32-bit halves, low first. Both are read before anything is written, so
    // `ft` and `local` may be the same.
    int64_t t = static_cast<int64_t>((uint64_t{ft[1]} << 32) | ft[0]);
    uint64_t l = static_cast<uint64_t>(local_of(t));
    local[0] = static_cast<uint32_t>(l);
    local[1] = static_cast<uint32_t>(l >> 32);
    return 1;
}

BOOL FileTimeToSystemTime(const uint32_t* ft, uint16_t* st) {
    uint64_t t = (uint64_t{ft[1]} << 32) | ft[0];
    // Times with the top bit set would turn negative in the signed conversion below, so they are
    // refused and `st` is left unwritten.
    if (t >= 0x8000000000000000ull) {
        set_error(kErrorInvalidParameter);
        return 0;
    }
    civil(static_cast<int64_t>(t), st);
    return 1;
}

void Sleep(DWORD milliseconds) {
    auto& r = run();
    // The target is an absolute virtual time, and the product is computed in Nanoseconds, not in
    // the 32 bits of the argument. Interruptions due before the target are delivered on the way;
    // if one ends the program, Sleep does not return.
    sim::win32::detail::advance_to(r.host->now() +
                                   sim::Nanoseconds{milliseconds} * sim::kMillisecond);
}

}  // extern "C"
