// The kernel stand-in's per-host state and the helpers every routine shares (IRQL rule, text
// conversions, pool blocks made on a driver's behalf), and the host-side API of kernel.h.
// Touches the host only through its public services.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_internal.h"
#include "pool.h"
#include "registry.h"

namespace sim::kernel {
namespace detail {

namespace {

// Folds A-Z alone, so the result does not depend on the locale and the bytes of multi-byte UTF-8
// characters pass unchanged.
char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Code page 1252 characters 0x80-0x9F; 0 marks the five that the code page leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

// Names that differ in ASCII case alone are equivalent keys under this order, and a name that is a
// prefix of another sorts first. It must fold the same way as iequals, or lookup and comparison
// would disagree.
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return lower_ascii(x) < lower_ascii(y);
    });
}

// The sizes are compared first because std::equal takes no end for b and would read past a shorter
// one.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_ascii(x) == lower_ascii(y);
           });
}

State::State() {
    environment["SystemRoot"] = "C:\\Windows";
    environment["SystemDrive"] = "C:";
}

Host& host() {
    return Host::current();
}

State& state() {
    return host().service_state<State>();
}

bool irql_at_most(const char* call, uint8_t max_level) {
    return host().require_irql_at_most(call, max_level);
}

// Length counts bytes, so it is halved, and an odd last byte is dropped: 7 gives 3 characters. No
// terminator is needed. The view borrows the string's buffer and must not outlive it.
std::u16string_view view(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

// Borrows the text as well, but finds its end by scanning, so the text must be terminated.
std::u16string_view view(PCWSTR s) {
    if (s == nullptr)
        return {};
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return std::u16string_view(s, n);
}

std::string utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            // Each half carries ten bits. For 0xD83D 0xDE00, 0x3D << 10 is 0xF400, plus 0x200 and
            // 0x10000 gives 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            // Steps over the low half, which would otherwise come up next as a lone surrogate.
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string utf16(std::string_view s) {
    std::vector<uint8_t> bytes = Registry::utf16_of(s, false);
    // The bytes come in pairs, low byte first: 0xAC, 0x20 make 0x20AC.
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// ASCII and 0xA0-0xFF have the same value in both sets; the rest is searched in the table.
// Characters U+0080-U+009F are not in it and give '?', so the five undefined bytes that wide_of
// passes through do not convert back.
char ansi_of(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return char(c);
    for (unsigned i = 0; i < 32; ++i) {
        if (kCp1252High[i] != 0 && kCp1252High[i] == c)
            return char(0x80 + i);
    }
    return '?';
}

char16_t wide_of(char c) {
    // char may be signed; without the cast, byte 0x80 could be negative and miss the table range.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b < 0xA0)
        return kCp1252High[b - 0x80] != 0 ? kCp1252High[b - 0x80] : char16_t(b);
    return char16_t(b);
}

// Returns null when a fault is armed, so callers must check before they touch their output. The
// block is allocated in the name of the current driver.
void* allocate_for_driver(POOL_TYPE type, size_t bytes, ULONG tag) {
    Host& h = host();
    // Uses the name of the public pool routine, so a test that arms that name also makes the
    // string conversions fail.
    if (h.faults().fire("ExAllocatePoolWithTag"))
        return nullptr;
    // The low bit of the pool type tells paged from nonpaged: PagedPool is 1, NonPagedPool is 0.
    PoolKind kind = (type & 1) ? PoolKind::Paged : PoolKind::NonPaged;
    // Blocks of 4096 bytes or more are asked for on a page boundary, smaller ones on 16 bytes.
    return h.pool().allocate(bytes, tag, kind, h.current_driver(), bytes >= 4096 ? 4096 : 16);
}

}  // namespace detail

void set_os_version(Host& host, const OsVersion& version) {
    host.service_state<detail::State>().version = version;
}

// The reference points into the host's state, so a later set_os_version shows through it.
const OsVersion& os_version(Host& host) {
    return host.service_state<detail::State>().version;
}

void set_environment_variable(Host& host, std::string_view name, std::string_view value) {
    host.service_state<detail::State>().environment[std::string(name)] = std::string(value);
}

std::vector<OpenKeyHandle> open_handles(Host& host, std::string_view driver) {
    std::vector<OpenKeyHandle> out;
    for (const auto& [handle, entry] : host.service_state<detail::State>().handles) {
        if (entry.driver == driver)
            out.push_back({handle, entry.path, entry.driver});
    }
    return out;
}

// Returns how many handles were open, even when it has closed them. With none open it reports
// nothing.
size_t report_open_handles(Host& host, std::string_view driver, const char* when, bool close) {
    std::vector<OpenKeyHandle> open = open_handles(host, driver);
    if (open.empty())
        return 0;
    std::string message = std::to_string(open.size()) + " registry handle" +
                          (open.size() == 1 ? "" : "s") + " still open:";
    // The longest text is a blank, 0x, 16 hex digits and the terminator: 20 bytes.
    char text[32];
    for (const OpenKeyHandle& h : open) {
        std::snprintf(text, sizeof(text), " 0x%llx", static_cast<unsigned long long>(h.handle));
        message += text;
        message += " (" + h.path + ")";
    }
    // The loop walks the copied list, so erasing from the map does not disturb it. The message is
    // already built, and the handles are gone before the violation is raised.
    if (close) {
        auto& handles = host.service_state<detail::State>().handles;
        for (const OpenKeyHandle& h : open)
            handles.erase(h.handle);
    }
    host.violation(when, "registry handle leak", message);
    return open.size();
}

}  // namespace sim::kernel
