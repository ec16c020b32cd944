// The registry as a driver reads it: Zw* calls by handle and RtlQueryRegistryValues(Ex) table
// walks, end to end against the host's registry store.
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "pool.h"
#include "registry.h"
#include "testing.h"

#include <wdm.h>

namespace {

// The table queries with RTL_REGISTRY_SERVICES start from the key kServices names, which is why
// their paths begin with crvstor: crvstor\Parameters there is the same key as kDriverKey plus
// \Parameters.
const char kServices[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services";
const char kDriverKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\crvstor";

// Copies each char into one char16_t without decoding, so the result is right for ASCII only. Key
// names passed through here must stay ASCII.
std::u16string w(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Tests write keys straight into the store through reg() and read them back through the Zw and Rtl
// calls, so the setup does not rely on the calls under test.
class RegistryTest : public sim::testing::HostTest {
  protected:
    sim::Registry& reg() { return host.registry(); }

    // With a root handle the path is relative to it and must not start with a backslash; without
    // one it must be a full \Registry path. The caller owns the handle and closes it.
    NTSTATUS open(const std::string& path, HANDLE* handle, ACCESS_MASK access = KEY_READ,
                  HANDLE root = nullptr) {
        std::u16string name = w(path);
        // Both lengths are byte counts, hence the factor of two, and neither includes the
        // terminator. A USHORT limits the path to 32767 characters.
        UNICODE_STRING u{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                         name.data()};
        OBJECT_ATTRIBUTES attributes;
        // The attributes keep a pointer to u, and u points into name, so both locals must stay
        // alive until ZwOpenKey returns.
        InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                                   nullptr);
        return ZwOpenKey(handle, access, &attributes);
    }

    // The subkey names ZwEnumerateKey gives, until it reports the end.
    std::vector<std::string> enumerate(HANDLE key, NTSTATUS* end_status) {
        std::vector<std::string> names;
        // The record begins with a 64-bit time, hence the alignment. Its fixed part takes 16
        // bytes, which leaves 240 for the name, or 120 characters.
        alignas(8) UCHAR buffer[256];
        for (ULONG index = 0;; ++index) {
            ULONG result = 0;
            NTSTATUS status =
                ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof(buffer), &result);
            // Any status but success ends the walk, including an overflow from a long name. A
            // caller must check end_status for STATUS_NO_MORE_ENTRIES to know that the list is
            // complete.
            if (status != STATUS_SUCCESS) {
                *end_status = status;
                return names;
            }
            auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
            std::string name;
            // NameLength counts bytes and Name has no terminator, so the loop runs over NameLength
            // / 2 characters. The cast keeps the low byte, which is enough for ASCII names.
            for (ULONG i = 0; i < info->NameLength / 2; ++i)
                name += static_cast<char>(info->Name[i]);
            names.push_back(name);
        }
    }
};

// ---- keys by handle --------------------------------------------------------------------

TEST_F(RegistryTest, EnumerateKeyListsSubkeysInCreationOrderThenReportsNoMoreEntries) {
    // The names are created out of sorted order: sorting would put 03 before 10, so the expected
    // list can only come from creation order.
    for (const char* sub : {"\\10", "\\03", "\\Zz"})
        reg().create_key(std::string(kDriverKey) + sub);
    HANDLE key = nullptr;
    ASSERT_EQ(open(kDriverKey, &key), STATUS_SUCCESS);
    NTSTATUS end = STATUS_SUCCESS;
    EXPECT_EQ(enumerate(key, &end), (std::vector<std::string>{"10", "03", "Zz"}));
    EXPECT_EQ(end, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, EnumerateKeyReportsSizesForShortBuffers) {
    reg().create_key(std::string(kDriverKey) + "\\ScsiMap");  // name of 7 characters, 14 bytes
    HANDLE key = nullptr;
    ASSERT_EQ(open(kDriverKey, &key), STATUS_SUCCESS);
    // The name starts at offset 16, after the 8-byte time, the 4-byte title index and the 4-byte
    // name length. Seven characters add 14 bytes, giving 30.
    const ULONG full = 16 + 14;
    // Below 16 bytes the fixed part does not fit and the call fails outright. From 16 on the fixed
    // part is filled and the name is cut to the room left: a length of 20 leaves 4 bytes, which
    // hold "Sc".
    struct Case {
        ULONG length;
        NTSTATUS status;
        ULONG name_bytes_copied;
    } cases[] = {
        {15, STATUS_BUFFER_TOO_SMALL, 0},
        {16, STATUS_BUFFER_OVERFLOW, 0},
        {20, STATUS_BUFFER_OVERFLOW, 4},
        {full, STATUS_SUCCESS, 14},
    };
    for (const Case& c : cases) {
        alignas(8) UCHAR buffer[64];
        // The fill pattern makes a write beyond the allowed length visible, since the buffer is
        // larger than the length passed in each case.
        std::memset(buffer, 0xEE, sizeof(buffer));
        ULONG result = 0;
        EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, c.length, &result), c.status)
            << c.length;
        // The size needed is reported as 30 whatever the length passed, so a caller can allocate
        // that much and try again.
        EXPECT_EQ(result, full) << c.length;
        if (c.status != STATUS_BUFFER_TOO_SMALL) {
            auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
            // NameLength describes the whole name even when less was copied. After an overflow it
            // must not be used as the count of valid bytes in the buffer.
            EXPECT_EQ(info->NameLength, 14u);
            // This is the first byte after the copied part of the name: buffer[20] for a length of
            // 20, buffer[30] for the full record.
            EXPECT_EQ(buffer[16 + c.name_bytes_copied], 0xEE)
                << "wrote past what fits: " << c.length;
            if (c.name_bytes_copied >= 2) {
                EXPECT_EQ(info->Name[0], u'S');
            }
        }
    }
    ZwClose(key);
}

TEST_F(RegistryTest, EnumerateKeyNodeAndFullInformationDescribeTheSubkey) {
    const std::string sub = std::string(kDriverKey) + "\\Parameters";
    // No create_key comes first: setting a value also creates the key that holds it.
    reg().set_dword(sub, "Flag", 1);
    reg().set_sz(sub, "LongerName", "abc");  // 8 bytes of data with the terminator
    reg().create_key(sub + "\\Device");
    HANDLE key = nullptr;
    ASSERT_EQ(open(kDriverKey, &key), STATUS_SUCCESS);
    alignas(8) UCHAR buffer[128];
    ULONG result = 0;
    ASSERT_EQ(ZwEnumerateKey(key, 0, KeyNodeInformation, buffer, sizeof(buffer), &result),
              STATUS_SUCCESS);
    auto* node = reinterpret_cast<KEY_NODE_INFORMATION*>(buffer);
    // The fixed part of the node record is 24 bytes, and "Parameters" has 10 characters, or 20
    // bytes.
    EXPECT_EQ(result, 24u + 20u);
    // A key without a class has an offset of all ones and a length of zero, so a reader must test
    // the length before following the offset.
    EXPECT_EQ(node->ClassOffset, 0xFFFFFFFFu);
    EXPECT_EQ(node->ClassLength, 0u);
    EXPECT_EQ(node->NameLength, 20u);
    ASSERT_EQ(ZwEnumerateKey(key, 0, KeyFullInformation, buffer, sizeof(buffer), &result),
              STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    // The size is where the class name would start, at 44, and not sizeof the structure, which
    // alignment pads to 48.
    EXPECT_EQ(result, 44u);
    // The counts belong to the enumerated subkey, Parameters, and not to the open key: its one
    // subkey is Device. The maximum lengths are in bytes: "Device" gives 12, "LongerName" gives
    // 20, and "abc" with its terminator gives 8.
    EXPECT_EQ(full->SubKeys, 1u);
    EXPECT_EQ(full->MaxNameLen, 12u);
    EXPECT_EQ(full->Values, 2u);
    EXPECT_EQ(full->MaxValueNameLen, 20u);
    EXPECT_EQ(full->MaxValueDataLen, 8u);
    ZwClose(key);
}

TEST_F(RegistryTest, OpenKeyResolvesPathsAndRejectsMalformedOnes) {
    reg().create_key(std::string(kDriverKey) + "\\Parameters\\Device");
    HANDLE root = nullptr;
    ASSERT_EQ(open(kServices, &root), STATUS_SUCCESS);
    // The status tells the kinds of bad path apart. A leading backslash with a root, or none
    // without a root, is a syntax error. A doubled or trailing backslash leaves an empty
    // component, which is an invalid name. A well-formed path that leads nowhere is not found,
    // even outside \Registry. An empty relative path opens the root key again.
    struct Case {
        const char* path;
        bool relative;
        NTSTATUS status;
    } cases[] = {
        {"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\CRVSTOR", false,
         STATUS_SUCCESS},
        {"crvstor\\Parameters\\Device", true, STATUS_SUCCESS},
        {"", true, STATUS_SUCCESS},
        {"crvstor\\Missing", true, STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\Registry\\Machine\\Nowhere\\Key", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\crvstor", true, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"\\Device\\ScsiPort0", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\Registry\\Machine\\System\\\\CurrentControlSet", false, STATUS_OBJECT_NAME_INVALID},
        {"crvstor\\", true, STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        // Starting from a value that is not null shows that a failed open clears the handle. With
        // nullptr here the check below would pass even if ZwOpenKey left it alone.
        HANDLE key = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(open(c.path, &key, KEY_READ, c.relative ? root : nullptr), c.status) << c.path;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_NE(key, nullptr);
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(key, nullptr) << c.path;
        }
    }
    ZwClose(root);
}

TEST_F(RegistryTest, HandlesAreUsableOnlyForTheAccessGranted) {
    reg().set_dword(kDriverKey, "NumOfPorts", 2);
    // With a subkey present, index 0 is valid, so a refusal below can only come from the handle's
    // access and not from an empty key.
    reg().create_key(std::string(kDriverKey) + "\\00");
    HANDLE query_only = nullptr;
    ASSERT_EQ(open(kDriverKey, &query_only, KEY_QUERY_VALUE), STATUS_SUCCESS);
    alignas(8) UCHAR buffer[64];
    ULONG result = 0;
    // The access given at open time is checked by each later call. KEY_QUERY_VALUE covers reading
    // values, while listing subkeys needs KEY_ENUMERATE_SUB_KEYS.
    EXPECT_EQ(ZwEnumerateKey(query_only, 0, KeyBasicInformation, buffer, sizeof(buffer), &result),
              STATUS_ACCESS_DENIED);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"NumOfPorts");
    EXPECT_EQ(ZwQueryValueKey(query_only, &name, KeyValuePartialInformation, buffer, sizeof(buffer),
                              &result),
              STATUS_SUCCESS);
    ZwClose(query_only);
    HANDLE generic = nullptr;
    // GENERIC_READ is mapped to the key's own read rights, which include listing subkeys. Without
    // that mapping the enumeration below would be denied.
    ASSERT_EQ(open(kDriverKey, &generic, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(ZwEnumerateKey(generic, 0, KeyBasicInformation, buffer, sizeof(buffer), &result),
              STATUS_SUCCESS);
    ZwClose(generic);
}

TEST_F(RegistryTest, QueryValueKeyFillsEachInformationClassFromItsLayout) {
    // The name lengths are chosen for alignment. The full record has 20 fixed bytes, so "Ab" ends
    // at 24, a multiple of both 4 and 8, while "Abcd" ends at 28, a multiple of 4 only. Only the
    // longer name can tell the two full classes apart.
    reg().set_dword(kDriverKey, "Ab", 0x11223344);
    reg().set_dword(kDriverKey, "Abcd", 0x55667788);
    HANDLE key = nullptr;
    ASSERT_EQ(open(kDriverKey, &key), STATUS_SUCCESS);
    // The partial record has 12 bytes before its data. The Align64 form drops the title index and
    // has 8. The basic record has 12 bytes and the name but no data, and a data_offset of 0 marks
    // that.
    struct Case {
        const char16_t* name;
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG size;         // full record
        ULONG data_offset;  // where the DWORD sits
    } cases[] = {
        {u"Ab", KeyValuePartialInformation, 12 + 4, 12},
        {u"Ab", KeyValuePartialInformationAlign64, 8 + 4, 8},
        {u"Ab", KeyValueFullInformation, 24 + 4, 24},           // name ends at 24
        {u"Abcd", KeyValueFullInformation, 28 + 4, 28},         // 28 is a ULONG boundary
        {u"Abcd", KeyValueFullInformationAlign64, 32 + 4, 32},  // next 8-byte boundary
        {u"Abcd", KeyValueBasicInformation, 12 + 8, 0},
    };
    for (const Case& c : cases) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, c.name);
        alignas(8) UCHAR buffer[64] = {};
        ULONG result = 0;
        ASSERT_EQ(ZwQueryValueKey(key, &name, c.cls, buffer, sizeof(buffer), &result),
                  STATUS_SUCCESS);
        EXPECT_EQ(result, c.size);
        // Both full classes use the same structure and differ only in how DataOffset is rounded. A
        // reader must therefore follow DataOffset and not compute the position from the name
        // length.
        if (c.cls == KeyValueFullInformation || c.cls == KeyValueFullInformationAlign64) {
            auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
            EXPECT_EQ(full->Type, ULONG(REG_DWORD));
            EXPECT_EQ(full->DataOffset, c.data_offset);
            EXPECT_EQ(full->DataLength, 4u);
        }
        if (c.data_offset != 0) {
            ULONG data;
            std::memcpy(&data, buffer + c.data_offset, 4);
            // Index 2 holds the terminator in "Ab" and a letter in "Abcd", which picks the number
            // stored under that name.
            EXPECT_EQ(data, c.name[2] == 0 ? 0x11223344u : 0x55667788u);
        }
    }
    ZwClose(key);
}

TEST_F(RegistryTest, QueryValueKeyWithShortBufferReportsSizeAndCopiesNoData) {
    // With 24 bytes of data the partial record needs 12 + 24 = 36 bytes, the size both short calls
    // report.
    reg().set_binary(kDriverKey, "LunMapping", std::vector<uint8_t>(24, 0x5A));
    HANDLE key = nullptr;
    ASSERT_EQ(open(kDriverKey, &key), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"LunMapping");
    alignas(8) UCHAR buffer[64];
    std::memset(buffer, 0, sizeof(buffer));
    ULONG result = 0;
    // Eleven bytes is one less than the fixed part, so not even the type and length can be
    // returned.
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 11, &result),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 36u);
    // Twenty bytes would leave room for 8 bytes of data, yet none is copied: Data[0] keeps the
    // zero from memset instead of 0x5A. This differs from ZwEnumerateKey, which copies as much of
    // the name as fits.
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 20, &result),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 36u);
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(partial->Type, ULONG(REG_BINARY));
    EXPECT_EQ(partial->DataLength, 24u);
    EXPECT_EQ(partial->Data[0], 0);
    RtlInitUnicodeString(&name, u"Missing");
    EXPECT_EQ(
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
        STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_F(RegistryTest, EnumerateValueKeyListsValuesInCreationOrderThenReportsNoMoreEntries) {
    reg().set_dword(kDriverKey, "ScsiID", 3);
    reg().set_sz(kDriverKey, "WWPN", "100000005d000001");
    HANDLE key = nullptr;
    ASSERT_EQ(open(kDriverKey, &key), STATUS_SUCCESS);
    alignas(8) UCHAR buffer[128];
    ULONG result = 0;
    std::vector<std::pair<std::u16string, ULONG>> seen;
    ULONG index = 0;
    NTSTATUS status;
    // The index moves on with each call, and the status that ends the loop is kept so that the
    // check below can tell the end of the list from a failure.
    while ((status = ZwEnumerateValueKey(key, index++, KeyValueBasicInformation, buffer,
                                         sizeof(buffer), &result)) == STATUS_SUCCESS) {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        // The name has no terminator, so the string is built from its byte length divided by two.
        seen.emplace_back(std::u16string(info->Name, info->NameLength / 2), info->Type);
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, ULONG>>{{u"ScsiID", REG_DWORD},
                                                                   {u"WWPN", REG_SZ}}));
    ZwClose(key);
}

TEST_F(RegistryTest, KeyDeletedWhileOpenReportsKeyDeleted) {
    reg().create_key(std::string(kDriverKey) + "\\NVME");
    HANDLE key = nullptr;
    ASSERT_EQ(open(std::string(kDriverKey) + "\\NVME", &key), STATUS_SUCCESS);
    // The handle outlives its key. Calls that need the key then fail with STATUS_KEY_DELETED, but
    // the handle still counts as open and has to be closed.
    reg().delete_key(std::string(kDriverKey) + "\\NVME");
    alignas(8) UCHAR buffer[64];
    ULONG result = 0;
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof(buffer), &result),
              STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, ClosingAHandleThatIsNotOpenIsAViolation) {
    reg().create_key(kDriverKey);
    HANDLE key = nullptr;
    ASSERT_EQ(open(kDriverKey, &key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // The expectation is set before the call that raises the violation. ZwClose both reports the
    // violation and returns a failure status, and the test checks both.
    ExpectViolation("ZwClose: invalid handle");
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, HandlesLeftOpenAreReportedPerDriverAndClosed) {
    reg().create_key(kDriverKey);
    HANDLE key = nullptr;
    {
        // Handles opened while the scope lives are charged to crvcna. The handle stays charged to
        // it after the scope ends, as the checks below rely on.
        sim::DriverScope scope(host, "crvcna");
        ASSERT_EQ(open(kDriverKey, &key), STATUS_SUCCESS);
    }
    EXPECT_TRUE(sim::kernel::open_handles(host, "tvport").empty());
    ASSERT_EQ(sim::kernel::open_handles(host, "crvcna").size(), 1u);
    EXPECT_EQ(sim::kernel::open_handles(host, "crvcna")[0].path, kDriverKey);
    ExpectViolation("registry handle leak: 1 registry handle still open");
    // Reporting returns the number of leaked handles and also closes them, so the list is empty
    // afterwards and the test must not call ZwClose on key.
    EXPECT_EQ(sim::kernel::report_open_handles(host, "crvcna", "driver unload"), 1u);
    EXPECT_TRUE(sim::kernel::open_handles(host, "crvcna").empty());
}

TEST_F(RegistryTest, FailureInjectionMakesOpenFail) {
    reg().create_key(kDriverKey);
    // Armed without counts, the fault hits the next call and is then used up, so the second open
    // succeeds.
    host.faults().arm("ZwOpenKey");
    HANDLE key = nullptr;
    EXPECT_EQ(open(kDriverKey, &key), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(open(kDriverKey, &key), STATUS_SUCCESS);
    ZwClose(key);
}

TEST_F(RegistryTest, RegistryCallsAbovePassiveLevelAreViolations) {
    reg().create_key(kDriverKey);
    ExpectViolation("ZwOpenKey: IRQL");
    ExpectViolation("RtlQueryRegistryValuesEx: IRQL");
    // raise_irql returns the level before it, which lower_irql needs to restore. The level goes
    // down before ZwClose, which must run at passive level.
    uint8_t old = host.raise_irql(sim::kDispatchLevel);
    HANDLE key = nullptr;
    open(kDriverKey, &key);
    // An all-zero entry ends a table, so this one has nothing to query and the call is made for
    // its level check alone.
    RTL_QUERY_REGISTRY_TABLE table[1] = {};
    RtlQueryRegistryValuesEx(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\System", table, nullptr,
                             nullptr);
    host.lower_irql(old);
    // The test does not depend on whether the open still succeeds at the raised level. If it did,
    // the handle is closed here so that it does not leak.
    if (key != nullptr)
        ZwClose(key);
}

// ---- table-driven queries ----------------------------------------------------------------

struct Call {
    // Holds "(none)" when the routine was given a null name, so such a call can be compared like
    // the others.
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
    // Comparing all the fields lets a test check a whole vector at once: the number of calls,
    // their order, types and bytes.
    bool operator==(const Call&) const = default;
};

// Gives the bytes of a REG_SZ value. The buffer starts zeroed and is one character longer than the
// text, which supplies the terminator: "3" becomes 4 bytes.
std::vector<uint8_t> wide_bytes(const std::u16string& s) {
    std::vector<uint8_t> b((s.size() + 1) * 2, 0);
    std::memcpy(b.data(), s.data(), s.size() * 2);
    return b;
}

std::vector<uint8_t> dword_bytes(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Expects the context to be a vector of Call, as query() passes it. The bytes are copied because
// the data pointer is good only during the callback. A null data pointer is recorded as an empty
// vector.
NTSTATUS Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
    auto* calls = static_cast<std::vector<Call>*>(context);
    auto* bytes = static_cast<uint8_t*>(data);
    calls->push_back(
        {name != nullptr ? std::u16string(name) : u"(none)", type,
         bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>()});
    return STATUS_SUCCESS;
}

// Counts its calls in the int behind context and fails each one. It cannot be used through
// query(), which passes a vector as the context.
NTSTATUS Refuse(PWSTR, ULONG, PVOID, ULONG, PVOID context, PVOID) {
    ++*static_cast<int*>(context);
    return STATUS_INVALID_DEVICE_REQUEST;
}

class QueryTest : public RegistryTest {
  protected:
    // Passes calls as the context for Record and no environment of its own, so strings expand from
    // the system's. Results add up over several queries until a test clears calls.
    NTSTATUS query(ULONG relative, const char16_t* path, RTL_QUERY_REGISTRY_TABLE* table) {
        return RtlQueryRegistryValuesEx(relative, path, table, &calls, nullptr);
    }
    std::vector<Call> calls;
    // kPath and kKey name the same key: tests write through the full path and query relative to
    // the services key. kPath therefore works only with RTL_REGISTRY_SERVICES.
    const char16_t* kPath = u"crvstor\\Parameters\\100000005d000001";
    const std::string kKey = std::string(kDriverKey) + "\\Parameters\\100000005d000001";
};

TEST_F(QueryTest, RoutineWithoutNameIsCalledForEveryValueWithItsType) {
    reg().set_sz(kKey, "Parameters", "QueueDepth=64;");
    reg().set_dword(kKey, "Flag", 7);
    reg().set_binary(kKey, "LunMapping", {1, 2, 3});
    // The spare zeroed entry ends the table. Each table here is one entry longer than its queries,
    // and the walk would run off the array without it.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = Record;
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    // The entry has no name, so it matches each value of the key, and the calls come in creation
    // order with the stored type.
    EXPECT_EQ(calls, (std::vector<Call>{{u"Parameters", REG_SZ, wide_bytes(u"QueueDepth=64;")},
                                        {u"Flag", REG_DWORD, dword_bytes(7)},
                                        {u"LunMapping", REG_BINARY, {1, 2, 3}}}));
}

TEST_F(QueryTest, MultiStringIsSplitInOrderUnlessNoExpand) {
    reg().set_multi_sz(kKey, "Targets", {"first", "second", "3"});
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = Record;
    table[0].Name = const_cast<PWSTR>(u"Targets");
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    // Each string arrives in its own call as REG_SZ, terminator included and under the same value
    // name. The empty string that closes the list is not delivered.
    EXPECT_EQ(calls, (std::vector<Call>{{u"Targets", REG_SZ, wide_bytes(u"first")},
                                        {u"Targets", REG_SZ, wide_bytes(u"second")},
                                        {u"Targets", REG_SZ, wide_bytes(u"3")}}));
    calls.clear();
    // With this flag the routine is called once with the stored bytes unchanged, and it has to
    // split the list itself.
    table[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, ULONG(REG_MULTI_SZ));
    EXPECT_EQ(calls[0].data, reg().get(kKey, "Targets")->data);
}

TEST_F(QueryTest, ExpandStringIsExpandedFromTheEnvironmentUnlessNoExpand) {
    reg().set_expand_sz(kKey, "Image", "%SystemRoot%\\System32\\%Unknown%\\x");
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = Record;
    table[0].Name = const_cast<PWSTR>(u"Image");
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    // A variable missing from the environment stays in the text with its percent signs. The type
    // changes to REG_SZ, since the string has been expanded.
    EXPECT_EQ(calls, (std::vector<Call>{
                         {u"Image", REG_SZ, wide_bytes(u"C:\\Windows\\System32\\%Unknown%\\x")}}));
    calls.clear();
    table[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    EXPECT_EQ(calls, (std::vector<Call>{{u"Image", REG_EXPAND_SZ,
                                         wide_bytes(u"%SystemRoot%\\System32\\%Unknown%\\x")}}));
}

TEST_F(QueryTest, SubkeyEntryMovesLaterEntriesAndTopkeyMovesThemBack) {
    // The same value name is stored as 1 in crvstor and as 2 in its Parameters subkey, so each
    // recorded number shows which key was current.
    reg().set_dword(kDriverKey, "Where", 1);
    reg().set_dword(std::string(kDriverKey) + "\\Parameters", "Where", 2);
    RTL_QUERY_REGISTRY_TABLE table[5] = {};
    table[0].QueryRoutine = Record;
    table[0].Name = const_cast<PWSTR>(u"Where");
    // This entry has no routine and delivers nothing; it only makes the subkey current for the
    // entries after it.
    table[1].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[1].Name = const_cast<PWSTR>(u"Parameters");
    table[2].QueryRoutine = Record;
    table[2].Name = const_cast<PWSTR>(u"Where");
    table[3].QueryRoutine = Record;
    // The move back to crvstor happens before this entry's own lookup, so it reads 1 and not 2.
    table[3].Flags = RTL_QUERY_REGISTRY_TOPKEY;
    table[3].Name = const_cast<PWSTR>(u"Where");
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, u"crvstor", table), STATUS_SUCCESS);
    EXPECT_EQ(calls, (std::vector<Call>{{u"Where", REG_DWORD, dword_bytes(1)},
                                        {u"Where", REG_DWORD, dword_bytes(2)},
                                        {u"Where", REG_DWORD, dword_bytes(1)}}));
}

TEST_F(QueryTest, MissingSubkeyOrRequiredValueFailsWithNameNotFound) {
    reg().set_dword(kKey, "Present", 1);
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].QueryRoutine = Record;
    table[0].Name = const_cast<PWSTR>(u"Present");
    table[1].QueryRoutine = Record;
    // This flag turns a missing value into a failure of the whole walk. Calls already made for
    // earlier entries are not undone, so a caller may be left with part of its settings.
    table[1].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[1].Name = const_cast<PWSTR>(u"Absent");
    EXPECT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(calls.size(), 1u);  // the entry before the missing one ran

    RTL_QUERY_REGISTRY_TABLE subkey[3] = {};
    // A missing subkey fails the walk even without the REQUIRED flag, so the entry after it never
    // reads from the wrong key.
    subkey[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    subkey[0].Name = const_cast<PWSTR>(u"NVME");
    subkey[1].QueryRoutine = Record;
    EXPECT_EQ(query(RTL_REGISTRY_SERVICES, kPath, subkey), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(QueryTest, RelativeToSelectsTheKeyAndOptionalToleratesAMissingOne) {
    reg().set_sz(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
        "ComputerName", "HOST1");
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = Record;
    table[0].Name = const_cast<PWSTR>(u"ComputerName");
    EXPECT_EQ(query(RTL_REGISTRY_CONTROL, u"ComputerName\\ComputerName", table), STATUS_SUCCESS);
    EXPECT_EQ(
        query(
            RTL_REGISTRY_ABSOLUTE,
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
            table),
        STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_EQ(
        open("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
             &key),
        STATUS_SUCCESS);
    // For this kind of query the path argument carries the handle itself, hence the cast. The
    // query does not close the handle, so the caller still has to.
    EXPECT_EQ(query(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(key), table), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(query(RTL_REGISTRY_SERVICES, u"ktxftr", table), STATUS_OBJECT_NAME_NOT_FOUND);
    // OPTIONAL turns a missing key into success without calling the routine, so the status alone
    // does not show whether anything was read.
    EXPECT_EQ(query(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"ktxftr", table),
              STATUS_SUCCESS);
    EXPECT_EQ(query(3, u"anything", table), STATUS_INVALID_PARAMETER);
    // Kernel paths only: the host store's HKLM alias is not a kernel name.
    EXPECT_EQ(query(RTL_REGISTRY_ABSOLUTE,
                    u"HKLM\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", table),
              STATUS_OBJECT_PATH_SYNTAX_BAD);
    // Still three: neither the tolerated missing key nor the refused queries reached the routine.
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(QueryTest, DefaultIsDeliveredForAMissingValueAndNoValueCallsOnce) {
    reg().create_key(kKey);
    ULONG fallback = 30;
    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    table[0].QueryRoutine = Record;
    table[0].Name = const_cast<PWSTR>(u"NodeTimeOut");
    // A default type other than REG_NONE makes the walk deliver the default when the value is
    // missing. The table holds only the address of fallback, which must live until the query
    // returns.
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &fallback;
    table[0].DefaultLength = sizeof(fallback);
    table[1].QueryRoutine = Record;
    table[1].Name = const_cast<PWSTR>(u"Name");
    table[1].DefaultType = REG_SZ;
    // DefaultLength stays 0 here, and the routine still gets 10 bytes: four characters and the
    // terminator.
    table[1].DefaultData = const_cast<char16_t*>(u"none");  // length from the string
    table[2].QueryRoutine = Record;
    // The routine is called once without any lookup, with a null name, type REG_NONE and no data.
    table[2].Flags = RTL_QUERY_REGISTRY_NOVALUE;
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    EXPECT_EQ(calls, (std::vector<Call>{{u"NodeTimeOut", REG_DWORD, dword_bytes(30)},
                                        {u"Name", REG_SZ, wide_bytes(u"none")},
                                        {u"(none)", REG_NONE, {}}}));
}

TEST_F(QueryTest, RoutineFailureStopsTheWalkWithItsStatus) {
    reg().set_dword(kKey, "A", 1);
    reg().set_dword(kKey, "B", 2);
    int count = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // Without a name the entry would visit both A and B. The failure at A stops it, so the count
    // is 1 and the routine's status becomes the result.
    table[0].QueryRoutine = Refuse;
    // Called directly because Refuse needs an int as its context, while query() would pass the
    // calls vector.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kPath, table, &count, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(count, 1);
}

TEST_F(QueryTest, DirectStoresNumbersAndSizedBuffers) {
    reg().set_dword(kKey, "QueueDepth", 64);
    reg().set_binary(kKey, "Blob", {1, 2, 3, 4, 5, 6});
    ULONG depth = 0;
    UCHAR data_only[8] = {};
    // For data that is neither a string nor a small number, the first LONG of the target gives its
    // size. A negative value, here -8, means that many bytes are available and only the data is to
    // be stored.
    LONG data_only_size = -static_cast<LONG>(sizeof(data_only));
    std::memcpy(data_only, &data_only_size, sizeof(LONG));
    // A positive size counts the whole buffer, with a header for length and type. Of these 16
    // bytes 8 are left for data. Afterwards the first word holds the data length, 6, and the
    // second the type.
    ULONG with_header[4] = {sizeof(with_header), 0, 0, 0};
    UCHAR too_small[8] = {};
    // Declares 5 bytes for a 6-byte value. The array has 8, so the refusal comes from the declared
    // size.
    LONG too_small_size = -5;
    std::memcpy(too_small, &too_small_size, sizeof(LONG));

    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"QueueDepth");
    table[0].EntryContext = &depth;
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = const_cast<PWSTR>(u"Blob");
    table[1].EntryContext = data_only;
    table[2].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[2].Name = const_cast<PWSTR>(u"Blob");
    table[2].EntryContext = with_header;
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    EXPECT_EQ(depth, 64u);
    // The data overwrites the size that stood in the first four bytes, so the size must be written
    // again before such a buffer is used for another query.
    EXPECT_EQ(std::vector<UCHAR>(data_only, data_only + 6), (std::vector<UCHAR>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(with_header[0], 6u);
    EXPECT_EQ(with_header[1], ULONG(REG_BINARY));
    EXPECT_EQ(std::memcmp(&with_header[2], "\x01\x02\x03\x04\x05\x06", 6), 0);

    table[0].EntryContext = too_small;
    table[0].Name = const_cast<PWSTR>(u"Blob");
    // Clearing the second entry makes it the end of the table, so the third entry is not reached.
    table[1] = {};
    EXPECT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(QueryTest, DirectStringGoesIntoTheCallersBufferOrANewPoolBlock) {
    reg().set_sz(kKey, "Parameters",
                 "EnableNPIV=1;");  // 13 characters, 28 bytes with the terminator
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"Parameters");

    // Room for 13 characters and the terminator, 28 bytes in all. Length then reports 26, as it
    // leaves out the terminator.
    WCHAR room[14];
    UNICODE_STRING fits{0, sizeof(room), room};
    table[0].EntryContext = &fits;
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    EXPECT_EQ(fits.Length, 26);
    EXPECT_EQ(std::u16string(fits.Buffer, 13), u"EnableNPIV=1;");
    EXPECT_EQ(fits.Buffer[13], 0);

    // 26 bytes would hold the characters but not the terminator, so the call fails instead of
    // storing an unterminated string.
    UNICODE_STRING small{0, 26, room};
    table[0].EntryContext = &small;
    EXPECT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_BUFFER_TOO_SMALL);

    // The scope starts here so that the block allocated below is charged to crvcna and can be
    // counted.
    sim::DriverScope scope(host, "crvcna");
    // A null Buffer asks the query to allocate the string from pool. The caller then owns the
    // block and releases it with RtlFreeUnicodeString, which also resets Buffer to null.
    UNICODE_STRING allocated{0, 0, nullptr};
    table[0].EntryContext = &allocated;
    ASSERT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    ASSERT_NE(allocated.Buffer, nullptr);
    EXPECT_EQ(allocated.Length, 26);
    EXPECT_EQ(allocated.MaximumLength, 28);
    EXPECT_EQ(std::u16string(allocated.Buffer, 13), u"EnableNPIV=1;");
    EXPECT_EQ(host.pool().outstanding("crvcna").size(), 1u);
    RtlFreeUnicodeString(&allocated);
    EXPECT_EQ(allocated.Buffer, nullptr);
    EXPECT_TRUE(host.pool().outstanding("crvcna").empty());
}

TEST_F(QueryTest, TypeCheckRejectsAValueOfAnotherType) {
    reg().set_sz(kKey, "QueueDepth", "64");
    ULONG depth = 5;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(u"QueueDepth");
    table[0].EntryContext = &depth;
    // The shifted bits carry the type the value must have, and the low part is the default type.
    // REG_NONE there means that there is no default.
    table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    EXPECT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_OBJECT_TYPE_MISMATCH);
    // A mismatch leaves the target untouched. Without the check a string would be stored as if
    // &depth pointed to a UNICODE_STRING, which is larger than a ULONG.
    EXPECT_EQ(depth, 5u);
    // Setting the value again replaces its type as well as its data, so the same table now
    // succeeds.
    reg().set_dword(kKey, "QueueDepth", 64);
    EXPECT_EQ(query(RTL_REGISTRY_SERVICES, kPath, table), STATUS_SUCCESS);
    EXPECT_EQ(depth, 64u);
}

}  // namespace
