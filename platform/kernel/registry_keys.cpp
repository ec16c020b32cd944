// Registry keys by handle: ZwOpenKey, ZwEnumerateKey, ZwQueryValueKey, ZwEnumerateValueKey and
// ZwClose on the host's registry store, with the handle table of this machine. Every call runs
// at PASSIVE_LEVEL; the information records are filled exactly as Windows fills them
// (STATUS_BUFFER_TOO_SMALL below the fixed part, STATUS_BUFFER_OVERFLOW with the fixed part and
// what fits of the name, and always the full size in ResultLength). Reads only; never writes keys.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_internal.h"
#include "registry.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

// Serves registry reads through handles that live in this machine's own table. ZwOpenKey turns a
// name into a checked absolute path and stores it with the granted access; the query and enumerate
// calls go through enter_key_call to get that entry back and read the store by its path. They
// build the complete information record in a byte vector first, and deliver alone decides how much
// reaches the caller and which status goes with it. ZwClose removes the table entry, after which
// the handle no longer resolves. The path helpers near the end are also used by the table-driven
// queries.
constexpr uint64_t kKernelHandleBit = 0xFFFFFFFF80000000ULL;

// Puts the counter above the two low bits and under a fixed run of high bits: n = 1 gives
// 0xFFFFFFFF80000004, n = 2 gives 0xFFFFFFFF80000008. Values of n below 2^29 stay clear of the
// fixed bits, so their handles are distinct.
HANDLE handle_of(uint64_t n) {
    return reinterpret_cast<HANDLE>(kKernelHandleBit | (n << 2));
}
uint64_t value_of(HANDLE h) {
    return reinterpret_cast<uint64_t>(h);
}

// Swaps the generic bits for the key rights they imply and keeps specific rights as asked.
// GENERIC_READ becomes KEY_READ, which holds both KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS; a
// handle opened with only KEY_SET_VALUE is later refused by the query calls. Nothing is denied
// here.
ACCESS_MASK granted_access(ACCESS_MASK desired) {
    ACCESS_MASK granted = desired & ~ACCESS_MASK(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE |
                                                 GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & (GENERIC_READ | GENERIC_EXECUTE))
        granted |= KEY_READ;
    if (desired & GENERIC_WRITE)
        granted |= KEY_WRITE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        granted |= KEY_ALL_ACCESS;
    return granted;
}

// The open handle `h` with `access`; a status other than success when it cannot be used.
NTSTATUS use_handle(HANDLE h, ACCESS_MASK access, KeyHandleEntry** entry) {
    auto& handles = state().handles;
    auto it = handles.find(value_of(h));
    if (it == handles.end())
        return STATUS_INVALID_HANDLE;
    // Every requested bit must be present; a partial match is a denial.
    if ((it->second.access & access) != access)
        return STATUS_ACCESS_DENIED;
    // The entry holds a path, not a reference to the key, so the key can leave the store while the
    // handle stays open. Each use therefore checks again.
    if (!host().registry().key_exists(it->second.path))
        return STATUS_KEY_DELETED;
    *entry = &it->second;
    return STATUS_SUCCESS;
}

// The common opening of a call on an open key: checks PASSIVE_LEVEL, lets an armed fault fail
// the call with STATUS_INSUFFICIENT_RESOURCES, then resolves `h` with `access` into `entry`.
NTSTATUS enter_key_call(const char* call, HANDLE h, ACCESS_MASK access, KeyHandleEntry** entry) {
    irql_at_most(call, PASSIVE_LEVEL);
    // Tested before the handle is looked up, so an armed fault decides the status even when the
    // handle is bad.
    if (host().faults().fire(call))
        return STATUS_INSUFFICIENT_RESOURCES;
    return use_handle(h, access, entry);
}

// The caller must already have sized the record to hold offset + 4 bytes; nothing is checked here.
// The copy goes through memcpy because the vector holds plain bytes.
void put_u32(std::vector<uint8_t>& record, size_t offset, uint32_t v) {
    std::memcpy(record.data() + offset, &v, 4);
}

// Writes no terminator: the information records give the name's length in bytes instead. The
// record must already have room for the whole name.
void put_utf16(std::vector<uint8_t>& record, size_t offset, const std::u16string& s) {
    std::memcpy(record.data() + offset, s.data(), s.size() * sizeof(char16_t));
}

// Copies a built record into the caller's buffer: nothing below `minimum` bytes, the fixed part
// and what fits of the name (which ends at `name_end`) when the whole does not fit.
NTSTATUS deliver(const std::vector<uint8_t>& record, size_t minimum, size_t name_end, PVOID buffer,
                 ULONG length, PULONG result_length) {
    // ResultLength is written before the size checks that follow, so a caller can pass Length 0
    // with no buffer, read the needed size from it and call again.
    if (result_length == nullptr)
        return STATUS_INVALID_PARAMETER;
    *result_length = static_cast<ULONG>(record.size());
    // Comes before the null check on the buffer, so a size probe without a buffer gets
    // STATUS_BUFFER_TOO_SMALL and not STATUS_INVALID_PARAMETER.
    if (length < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (length < record.size()) {
        // Stopping at name_end keeps value data out of a short copy. For a basic key record the
        // name starts at 16, so "Parameters" makes 36 bytes; with Length 20 the caller gets the
        // fixed part, the first two characters and a ResultLength of 36.
        std::memcpy(buffer, record.data(), length < name_end ? length : name_end);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, record.data(), record.size());
    return STATUS_SUCCESS;
}

// `key` is the path of the parent and `name` the subkey described. The basic and node classes need
// only the name; the full class has to look inside the subkey.
NTSTATUS key_information(const std::string& key, const std::string& name, KEY_INFORMATION_CLASS cls,
                         PVOID buffer, ULONG length, PULONG result_length) {
    const std::u16string wide = utf16(name);
    const size_t name_bytes = wide.size() * sizeof(char16_t);
    std::vector<uint8_t> record;
    size_t minimum = 0;
    switch (cls) {
        case KeyBasicInformation:
            minimum = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
            // Zero-filling gives the fields not set below, such as the last write time and title
            // index, a defined value of 0.
            record.assign(minimum + name_bytes, 0);
            put_u32(record, FIELD_OFFSET(KEY_BASIC_INFORMATION, NameLength),
                    static_cast<uint32_t>(name_bytes));
            put_utf16(record, minimum, wide);
            break;
        case KeyNodeInformation:
            minimum = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
            record.assign(minimum + name_bytes, 0);
            // No class string is ever appended; the offset is all ones and ClassLength keeps its
            // zero.
            put_u32(record, FIELD_OFFSET(KEY_NODE_INFORMATION, ClassOffset), 0xFFFFFFFF);
            put_u32(record, FIELD_OFFSET(KEY_NODE_INFORMATION, NameLength),
                    static_cast<uint32_t>(name_bytes));
            put_utf16(record, minimum, wide);
            break;
        case KeyFullInformation: {
            Registry& reg = host().registry();
            // The counts and maxima describe the subkey's own children, so its path is rebuilt
            // from the parent's.
            const std::string path = key + "\\" + name;
            // All three maxima are in bytes and stay 0 for an empty key. Names are converted to
            // UTF-16 before measuring, so "Parameters" counts as 20.
            uint32_t max_name = 0, max_value_name = 0, max_data = 0;
            const std::vector<std::string> subkeys = reg.subkeys(path);
            const std::vector<std::string> values = reg.value_names(path);
            for (const std::string& s : subkeys)
                max_name = std::max<uint32_t>(max_name, uint32_t(utf16(s).size() * 2));
            for (const std::string& v : values) {
                max_value_name = std::max<uint32_t>(max_value_name, uint32_t(utf16(v).size() * 2));
                if (const RegValue* value = reg.get(path, v))
                    max_data = std::max<uint32_t>(max_data, uint32_t(value->data.size()));
            }
            // With no class text the record is just its fixed part, so deliver either finds the
            // buffer too small or copies everything; STATUS_BUFFER_OVERFLOW cannot occur for this
            // class.
            minimum = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
            record.assign(minimum, 0);
            put_u32(record, FIELD_OFFSET(KEY_FULL_INFORMATION, ClassOffset), 0xFFFFFFFF);
            put_u32(record, FIELD_OFFSET(KEY_FULL_INFORMATION, SubKeys),
                    static_cast<uint32_t>(subkeys.size()));
            put_u32(record, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxNameLen), max_name);
            put_u32(record, FIELD_OFFSET(KEY_FULL_INFORMATION, Values),
                    static_cast<uint32_t>(values.size()));
            put_u32(record, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueNameLen), max_value_name);
            put_u32(record, FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueDataLen), max_data);
            break;
        }
        // Returns before deliver, so ResultLength is left untouched for a class that is not
        // handled.
        default:
            return STATUS_INVALID_PARAMETER;
    }
    // The name, where there is one, is the last thing in the record, so its end is the record's
    // end.
    return deliver(record, minimum, record.size(), buffer, length, result_length);
}

// The two partial-information records (natural and 64-bit aligned data) differ only in where
// the data starts; returns that offset, the record's minimum size.
template <class Record>
size_t put_partial_record(std::vector<uint8_t>& record, ULONG type,
                          const std::vector<uint8_t>& data) {
    // Data starts at 12 in the natural record and at 8 in the aligned one, which has no title
    // index. A four-byte REG_DWORD thus needs 16 or 12 bytes.
    const size_t minimum = FIELD_OFFSET(Record, Data);
    record.assign(minimum + data.size(), 0);
    put_u32(record, FIELD_OFFSET(Record, Type), type);
    put_u32(record, FIELD_OFFSET(Record, DataLength), static_cast<uint32_t>(data.size()));
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        std::memcpy(record.data() + minimum, data.data(), data.size());
    return minimum;
}

// Builds the record for one value, shared by the query by name and the enumeration. Besides the
// minimum it tracks name_end, because here data can follow the name and the two are cut
// differently.
NTSTATUS value_information(const std::string& name, ULONG type, const std::vector<uint8_t>& data,
                           KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                           PULONG result_length) {
    const std::u16string wide = utf16(name);
    const size_t name_bytes = wide.size() * sizeof(char16_t);
    std::vector<uint8_t> record;
    size_t minimum = 0;
    size_t name_end = 0;
    switch (cls) {
        case KeyValueBasicInformation:
            minimum = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
            name_end = minimum + name_bytes;
            record.assign(name_end, 0);
            put_u32(record, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Type), type);
            put_u32(record, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength),
                    static_cast<uint32_t>(name_bytes));
            put_utf16(record, minimum, wide);
            break;
        case KeyValueFullInformation:
        case KeyValueFullInformationAlign64: {
            // The data follows the name at the next ULONG boundary (8-byte boundary for Align64).
            minimum = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
            name_end = minimum + name_bytes;
            const size_t align = cls == KeyValueFullInformation ? 4 : 8;
            // Rounds name_end up to a multiple of align. The name starts at 20, so "Type" (8
            // bytes) ends at 28: the data then starts at 28 with align 4 and at 32 with align 8.
            const size_t data_offset = (name_end + align - 1) / align * align;
            // The padding between name and data is zero and counts towards the size, even when the
            // value has no data.
            record.assign(data_offset + data.size(), 0);
            put_u32(record, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Type), type);
            put_u32(record, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset),
                    static_cast<uint32_t>(data_offset));
            put_u32(record, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength),
                    static_cast<uint32_t>(data.size()));
            put_u32(record, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength),
                    static_cast<uint32_t>(name_bytes));
            put_utf16(record, minimum, wide);
            if (!data.empty())
                std::memcpy(record.data() + data_offset, data.data(), data.size());
            break;
        }
        case KeyValuePartialInformation:
            minimum = put_partial_record<KEY_VALUE_PARTIAL_INFORMATION>(record, type, data);
            // There is no name, so a buffer that holds the fixed part but not all the data
            // receives the fixed part alone.
            name_end = minimum;
            break;
        case KeyValuePartialInformationAlign64:
            minimum = put_partial_record<KEY_VALUE_PARTIAL_INFORMATION_ALIGN64>(record, type, data);
            name_end = minimum;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    if (record.size() < minimum)
        record.resize(minimum);
    return deliver(record, minimum, name_end, buffer, length, result_length);
}

}  // namespace

namespace sim::kernel::detail {

// Shared by ZwOpenKey and the table-driven queries. It looks only at the form of the path; whether
// the key exists is for the caller to check.
NTSTATUS check_absolute_key_path(std::string_view path) {
    if (path.empty() || path.front() != '\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const std::string_view root = "\\Registry";
    // The second test demands a component boundary: "\RegistryX" matches the first nine characters
    // but has 'X' where a backslash must follow. "\Registry" alone passes.
    if (!iequals(path.substr(0, root.size()), root) ||
        (path.size() > root.size() && path[root.size()] != '\\')) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Empty components are refused, whether inside the path or as a trailing backslash.
    if (path.find("\\\\") != std::string_view::npos || path.back() == '\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return STATUS_SUCCESS;
}

// Checks neither access nor that the key still exists, unlike use_handle. On failure `path` is
// left as it was.
bool key_path_of(HANDLE handle, std::string* path) {
    auto& handles = state().handles;
    auto it = handles.find(value_of(handle));
    if (it == handles.end())
        return false;
    *path = it->second.path;
    return true;
}

// Returns a copy of the data. `found` tells a missing value from one that exists with no data,
// since both return an empty vector; `type` is set only when the value is found.
std::vector<uint8_t> value_bytes(std::string_view path, std::string_view name, ULONG* type,
                                 bool* found) {
    const RegValue* value = host().registry().get(path, name);
    *found = value != nullptr;
    if (value == nullptr)
        return {};
    *type = static_cast<ULONG>(value->type);
    return value->data;
}

}  // namespace sim::kernel::detail

// Opens an existing key by full path ("\Registry\...") or relative to RootDirectory.
extern "C" NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes) {
    const char* call = "ZwOpenKey";
    Host& h = host();
    irql_at_most(call, PASSIVE_LEVEL);
    // The pointers are checked before the output handle is cleared; from then on each failure
    // leaves the caller with a null handle.
    if (KeyHandle == nullptr || ObjectAttributes == nullptr ||
        ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES)) {
        return STATUS_INVALID_PARAMETER;
    }
    *KeyHandle = nullptr;
    if (h.faults().fire(call))
        return STATUS_INSUFFICIENT_RESOURCES;

    const std::string name = utf8(view(ObjectAttributes->ObjectName));
    std::string path;
    if (ObjectAttributes->RootDirectory != nullptr) {
        if (!key_path_of(ObjectAttributes->RootDirectory, &path))
            return STATUS_INVALID_HANDLE;
        // A name under a RootDirectory must be relative, so a leading backslash is an error and
        // does not restart from the root.
        if (!name.empty() && name.front() == '\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        // An empty name opens the root key itself again, with its own handle and access.
        if (!name.empty())
            path += "\\" + name;
    } else {
        path = name;
    }
    // Runs on the joined path, so a relative name such as "System\" is caught too. An absolute
    // open with an empty name fails here as well.
    NTSTATUS status = check_absolute_key_path(path);
    if (!NT_SUCCESS(status))
        return status;
    if (!h.registry().key_exists(path))
        return STATUS_OBJECT_NAME_NOT_FOUND;

    State& s = state();
    // The counter only moves forward here, so closing a handle does not free its number for the
    // next open.
    const uint64_t n = s.next_handle++;
    // The key is the full handle value, not n, so later calls can look up what the caller passes
    // without decoding it.
    s.handles[value_of(handle_of(n))] =
        KeyHandleEntry{path, granted_access(DesiredAccess), h.current_driver()};
    *KeyHandle = handle_of(n);
    return STATUS_SUCCESS;
}

// Subkeys in the order they were created; STATUS_NO_MORE_ENTRIES past the last.
extern "C" NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                   KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                   ULONG Length, PULONG ResultLength) {
    KeyHandleEntry* entry = nullptr;
    NTSTATUS status = enter_key_call("ZwEnumerateKey", KeyHandle, KEY_ENUMERATE_SUB_KEYS, &entry);
    if (!NT_SUCCESS(status))
        return status;
    // The list is fetched anew on each call, so Index is a position in the present list and can
    // mean another subkey once keys are added or removed.
    const std::vector<std::string> subkeys = host().registry().subkeys(entry->path);
    if (Index >= subkeys.size())
        return STATUS_NO_MORE_ENTRIES;
    return key_information(entry->path, subkeys[Index], KeyInformationClass, KeyInformation, Length,
                           ResultLength);
}

// Looks the value up by name in the key's stored path. The handle is checked before ValueName, so
// a bad handle wins over a missing name.
extern "C" NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                    PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    KeyHandleEntry* entry = nullptr;
    NTSTATUS status = enter_key_call("ZwQueryValueKey", KeyHandle, KEY_QUERY_VALUE, &entry);
    if (!NT_SUCCESS(status))
        return status;
    if (ValueName == nullptr)
        return STATUS_INVALID_PARAMETER;
    const std::string name = utf8(view(ValueName));
    const RegValue* value = host().registry().get(entry->path, name);
    if (value == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // The name in the record is the caller's own, converted back to UTF-16, not one read from the
    // store.
    return value_information(name, static_cast<ULONG>(value->type), value->data,
                             KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// Values in the order they were created; STATUS_NO_MORE_ENTRIES past the last.
extern "C" NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length,
                                        PULONG ResultLength) {
    KeyHandleEntry* entry = nullptr;
    // Listing values needs the same right as reading one, not KEY_ENUMERATE_SUB_KEYS.
    NTSTATUS status = enter_key_call("ZwEnumerateValueKey", KeyHandle, KEY_QUERY_VALUE, &entry);
    if (!NT_SUCCESS(status))
        return status;
    const std::vector<std::string> names = host().registry().value_names(entry->path);
    if (Index >= names.size())
        return STATUS_NO_MORE_ENTRIES;
    const RegValue* value = host().registry().get(entry->path, names[Index]);
    return value_information(names[Index], static_cast<ULONG>(value->type), value->data,
                             KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

extern "C" NTSTATUS ZwClose(HANDLE Handle) {
    const char* call = "ZwClose";
    Host& h = host();
    irql_at_most(call, PASSIVE_LEVEL);
    // Lookup and removal are one step, and a count of 0 covers both a handle that was never opened
    // and one already closed. Access and the key's existence are not checked, so a handle to a
    // deleted key can still be closed.
    if (state().handles.erase(value_of(Handle)) == 0) {
        // The longest text is 37 characters with all 16 hex digits, so it fits with its
        // terminator.
        char text[64];
        std::snprintf(text, sizeof(text), "handle 0x%llx is not open",
                      static_cast<unsigned long long>(value_of(Handle)));
        h.violation(call, "invalid handle", text);
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}
