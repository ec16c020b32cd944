// Table-driven registry queries: RtlQueryRegistryValues and RtlQueryRegistryValuesEx. Walks the
// caller's RTL_QUERY_REGISTRY_TABLE against the host's store and calls each entry's routine once
// per value with its type (once per string of a REG_MULTI_SZ, and REG_EXPAND_SZ expanded,
// unless NOEXPAND), or stores the value into EntryContext for DIRECT entries. PASSIVE_LEVEL.
// Reads only; never writes keys.
#include <cstring>
#include <string>
#include <vector>

#include "kernel_internal.h"
#include "registry.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

const char kServicesRoot[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services";
const char kControlRoot[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Control";

struct Query {
    const RTL_QUERY_REGISTRY_TABLE* entry;
    PVOID context;
    PVOID environment;
};

bool is_string_type(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::u16string units_of(const std::vector<uint8_t>& bytes) {
    std::u16string s(bytes.size() / 2, u'\0');
    if (!s.empty())
        std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

std::vector<uint8_t> bytes_of(const std::u16string& s) {
    std::vector<uint8_t> bytes(s.size() * 2);
    if (!s.empty())
        std::memcpy(bytes.data(), s.data(), bytes.size());
    return bytes;
}

// A string value's text up to its first terminator.
std::u16string text_of(const std::vector<uint8_t>& bytes) {
    std::u16string s = units_of(bytes);
    size_t end = s.find(u'\0');
    return end == std::u16string::npos ? s : s.substr(0, end);
}

std::u16string terminated(std::u16string s) {
    s.push_back(u'\0');
    return s;
}

// The value of %name% in the caller's environment block, else in the machine's environment.
bool lookup_variable(const Query& q, const std::string& name, std::u16string* value) {
    if (q.environment != nullptr) {
        for (const WCHAR* p = static_cast<const WCHAR*>(q.environment); *p != 0;) {
            std::u16string_view pair = view(p);
            size_t eq = pair.find(u'=', 1);
            if (eq != std::u16string_view::npos && iequals(utf8(pair.substr(0, eq)), name)) {
                *value = std::u16string(pair.substr(eq + 1));
                return true;
            }
            p += pair.size() + 1;
        }
        return false;
    }
    auto& env = state().environment;
    auto it = env.find(name);
    if (it == env.end())
        return false;
    *value = utf16(it->second);
    return true;
}

// %name% references are replaced; unknown names and a lone % stay as they are.
std::u16string expand(const Query& q, const std::u16string& text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find(u'%', i);
        if (open == std::u16string::npos)
            break;
        size_t close = text.find(u'%', open + 1);
        if (close == std::u16string::npos)
            break;
        out += text.substr(i, open - i);
        std::u16string value;
        if (close > open + 1 &&
            lookup_variable(q, utf8(text.substr(open + 1, close - open - 1)), &value)) {
            out += value;
            i = close + 1;
        } else {
            out += text.substr(open, close - open);
            i = close;
        }
    }
    out += text.substr(i);
    return out;
}

// Stores one value into EntryContext as a DIRECT entry asks: strings into the UNICODE_STRING
// there (allocated from paged pool when its Buffer is NULL), data of up to four bytes in place,
// longer data into a buffer whose first LONG gives its size (negative: data only; positive:
// length and type first).
NTSTATUS store_direct(const Query& q, ULONG type, const uint8_t* data, ULONG length) {
    PVOID target = q.entry->EntryContext;
    if (target == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (is_string_type(type)) {
        auto* s = static_cast<PUNICODE_STRING>(target);
        if (length > MAXUSHORT)
            return STATUS_BUFFER_TOO_SMALL;
        if (s->Buffer == nullptr) {
            auto* buffer = static_cast<PWSTR>(allocate_for_driver(PagedPool, length, kStringTag));
            if (buffer == nullptr)
                return STATUS_NO_MEMORY;
            s->Buffer = buffer;
            s->MaximumLength = static_cast<USHORT>(length);
        } else if (length > s->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(s->Buffer, data, length);
        s->Length = static_cast<USHORT>(length >= sizeof(WCHAR) ? length - sizeof(WCHAR) : 0);
        return STATUS_SUCCESS;
    }
    if (length <= sizeof(ULONG)) {
        if (length != 0)
            std::memcpy(target, data, length);
        return STATUS_SUCCESS;
    }
    LONG size;
    std::memcpy(&size, target, sizeof(size));
    if (size < 0) {
        if (length > ULONG(-int64_t(size)))
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(target, data, length);
        return STATUS_SUCCESS;
    }
    if (uint64_t(length) + 2 * sizeof(ULONG) > ULONG(size))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG header[2] = {length, type};
    std::memcpy(target, header, sizeof(header));
    std::memcpy(static_cast<UCHAR*>(target) + sizeof(header), data, length);
    return STATUS_SUCCESS;
}

NTSTATUS call_one(const Query& q, const std::u16string& name, ULONG type, const uint8_t* data,
                  ULONG length) {
    if (q.entry->Flags & RTL_QUERY_REGISTRY_DIRECT)
        return store_direct(q, type, data, length);
    std::u16string value_name = terminated(name);
    std::vector<uint8_t> copy(data, data + length);
    return q.entry->QueryRoutine(value_name.data(), type, copy.empty() ? nullptr : copy.data(),
                                 length, q.context, q.entry->EntryContext);
}

// One value as the entry sees it: split, expanded or whole.
NTSTATUS deliver(const Query& q, const std::u16string& name, ULONG type,
                 const std::vector<uint8_t>& data) {
    const bool noexpand = (q.entry->Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
    if (type == REG_MULTI_SZ && !noexpand) {
        const std::u16string units = units_of(data);
        size_t i = 0;
        while (i < units.size() && units[i] != 0) {
            size_t end = units.find(u'\0', i);
            if (end == std::u16string::npos)
                end = units.size();
            std::vector<uint8_t> one = bytes_of(terminated(units.substr(i, end - i)));
            NTSTATUS status = call_one(q, name, REG_SZ, one.data(), static_cast<ULONG>(one.size()));
            if (!NT_SUCCESS(status))
                return status;
            i = end + 1;
        }
        return STATUS_SUCCESS;
    }
    if (type == REG_EXPAND_SZ && !noexpand) {
        std::vector<uint8_t> expanded = bytes_of(terminated(expand(q, text_of(data))));
        return call_one(q, name, REG_SZ, expanded.data(), static_cast<ULONG>(expanded.size()));
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::vector<uint8_t> text = bytes_of(terminated(text_of(data)));
        return call_one(q, name, type, text.data(), static_cast<ULONG>(text.size()));
    }
    return call_one(q, name, type, data.data(), static_cast<ULONG>(data.size()));
}

// The entry's default, when it has one. A zero DefaultLength of a string type means the
// string's own length (for REG_MULTI_SZ up to and with its double terminator).
NTSTATUS deliver_default(const Query& q, const std::u16string& name) {
    const ULONG type = q.entry->DefaultType & ~ULONG(RTL_QUERY_REGISTRY_TYPECHECK_MASK);
    if (type == REG_NONE)
        return STATUS_SUCCESS;
    ULONG length = q.entry->DefaultLength;
    const auto* data = static_cast<const uint8_t*>(q.entry->DefaultData);
    if (length == 0 && data != nullptr && is_string_type(type)) {
        const auto* w = static_cast<const WCHAR*>(q.entry->DefaultData);
        size_t n = 0;
        if (type == REG_MULTI_SZ) {
            while (w[n] != 0 || w[n + 1] != 0)
                ++n;
            n += 2;
        } else {
            n = view(w).size() + 1;
        }
        length = static_cast<ULONG>(n * sizeof(WCHAR));
    }
    std::vector<uint8_t> bytes =
        data != nullptr ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
    return deliver(q, name, type, bytes);
}

NTSTATUS query_entry(const Query& q, const std::string& key, bool all_values) {
    const RTL_QUERY_REGISTRY_TABLE& e = *q.entry;
    Registry& reg = host().registry();
    if (e.Flags & RTL_QUERY_REGISTRY_NOVALUE) {
        if (e.Flags & RTL_QUERY_REGISTRY_DIRECT)
            return STATUS_INVALID_PARAMETER;
        return e.QueryRoutine(e.Name, REG_NONE, nullptr, 0, q.context, e.EntryContext);
    }
    if (all_values) {
        if (e.Flags & RTL_QUERY_REGISTRY_DIRECT)
            return STATUS_INVALID_PARAMETER;
        for (const std::string& value_name : reg.value_names(key)) {
            const RegValue* value = reg.get(key, value_name);
            if (value == nullptr)
                continue;
            NTSTATUS status =
                deliver(q, utf16(value_name), static_cast<ULONG>(value->type), value->data);
            if (!NT_SUCCESS(status))
                return status;
        }
        return STATUS_SUCCESS;
    }
    const std::u16string name(view(e.Name));
    const RegValue* value = reg.get(key, utf8(name));
    if (value == nullptr) {
        if (e.Flags & RTL_QUERY_REGISTRY_REQUIRED)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return deliver_default(q, name);
    }
    if ((e.Flags & RTL_QUERY_REGISTRY_DIRECT) && (e.Flags & RTL_QUERY_REGISTRY_TYPECHECK)) {
        const ULONG expected = e.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
        if (static_cast<ULONG>(value->type) != expected)
            return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return deliver(q, name, static_cast<ULONG>(value->type), value->data);
}

// The key a RelativeTo/Path pair names; STATUS_SUCCESS with an empty path when an optional key
// is missing.
NTSTATUS resolve(ULONG relative_to, PCWSTR path, std::string* key) {
    const ULONG relative = relative_to & ~ULONG(RTL_REGISTRY_OPTIONAL);
    if (relative & RTL_REGISTRY_HANDLE) {
        if (!key_path_of(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), key))
            return STATUS_INVALID_HANDLE;
        return STATUS_SUCCESS;
    }
    const std::string tail = utf8(view(path));
    switch (relative) {
        case RTL_REGISTRY_ABSOLUTE:
            if (tail.empty())
                return STATUS_INVALID_PARAMETER;
            *key = tail;
            break;
        case RTL_REGISTRY_SERVICES:
            *key = tail.empty() ? kServicesRoot : std::string(kServicesRoot) + "\\" + tail;
            break;
        case RTL_REGISTRY_CONTROL:
            *key = tail.empty() ? kControlRoot : std::string(kControlRoot) + "\\" + tail;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS well_formed = check_absolute_key_path(*key);
    if (!NT_SUCCESS(well_formed))
        return well_formed;
    if (!host().registry().key_exists(*key)) {
        if (relative_to & RTL_REGISTRY_OPTIONAL) {
            key->clear();
            return STATUS_SUCCESS;
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

// A table ends at an entry without a routine that is neither a SUBKEY nor a DIRECT entry. A
// SUBKEY entry moves the following entries to that subkey (and, with a routine of its own, is
// itself called for every value there); TOPKEY moves them back.
NTSTATUS query_table(const char* call, ULONG relative_to, PCWSTR path,
                     PRTL_QUERY_REGISTRY_TABLE table, PVOID context, PVOID environment) {
    Host& h = host();
    irql_at_most(call, PASSIVE_LEVEL);
    if (table == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (h.faults().fire(call))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::string base;
    NTSTATUS status = resolve(relative_to, path, &base);
    if (!NT_SUCCESS(status) || base.empty())
        return status;

    std::string key = base;
    for (PRTL_QUERY_REGISTRY_TABLE e = table;
         e->QueryRoutine != nullptr ||
         (e->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)) != 0;
         ++e) {
        bool all_values = e->Name == nullptr;
        if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (e->Name == nullptr)
                return STATUS_INVALID_PARAMETER;
            key = base + "\\" + utf8(view(e->Name));
            if (!h.registry().key_exists(key))
                return STATUS_OBJECT_NAME_NOT_FOUND;
            if (e->QueryRoutine == nullptr)
                continue;
            all_values = true;
        } else if (e->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            key = base;
        }
        if ((e->Flags & RTL_QUERY_REGISTRY_DIRECT) && e->Name == nullptr)
            return STATUS_INVALID_PARAMETER;
        status = query_entry(Query{e, context, environment}, key, all_values);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                           PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                           PVOID Environment) {
    return query_table("RtlQueryRegistryValues", RelativeTo, Path, QueryTable, Context,
                       Environment);
}

// The same walk; on this machine every key lies in a trusted hive, where the two routines agree.
extern "C" NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path,
                                             PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                             PVOID Environment) {
    return query_table("RtlQueryRegistryValuesEx", RelativeTo, Path, QueryTable, Context,
                       Environment);
}
