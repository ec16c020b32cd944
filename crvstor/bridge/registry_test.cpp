// Registry readers on small registry trees: the parameter string and computer name, the
// persistent bindings, the FC-SP entries, the NVMe subsystems and the VFA settings, with
// wrong types and lengths, out-of-range addresses, missing keys, pool exhaustion and the
// fallback query routine.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/registry.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/pool.h"
#include "platform/host/registry.h"
#include "platform/kernel/kernel.h"

namespace {

using crv::testing::CrvAdapterTest;

// Builds a small registry tree in a simulated host, runs one reader on it and checks the structure
// that comes back. The base fixture gives each case an adapter with a fixed WWPN and a port tied
// to it; the derived fixtures add a matching binding key or an authentication context with its
// defaults. Tables the readers hang on the port live until its resource chain is released.
// Tear-down therefore releases the chain first and then checks that no pool block or registry
// handle is left, so each case is a leak test as well.
const std::string kServices = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
const std::string kWwpn = "1000005e90123456";
// The adapter's subkey is its WWPN as 16 hex digits, high half first: 0x1000005E and 0x90123456
// give 1000005e90123456. The string is built from the two constants above at start-up, so it has
// to stay below them.
const std::string kAdapterKey = kServices + "crvfc\\Parameters\\" + kWwpn;

class RegistryTest : public CrvAdapterTest {
  protected:
    RegistryTest() {
        adapter()->WWPN[0] = 0x1000005E;
        adapter()->WWPN[1] = 0x90123456;
        port.upperContext = adapter();
        // The chain starts empty because tear-down hands this port to the release routine even in
        // cases where no reader has used it.
        port.dynResChain = nullptr;
    }
    // The order matters: the chain is released before the pool is counted, or tables still owned
    // by the port would be reported as leaks. The base tear-down comes last because the checks
    // still need the host.
    void TearDown() override {
        DhiCommonReleaseDynRes(&port);
        EXPECT_TRUE(host.pool().outstanding(crv::testing::kDriverName).empty())
            << "pool blocks left behind";
        EXPECT_TRUE(sim::kernel::open_handles(host, crv::testing::kDriverName).empty())
            << "registry handles left open";
        CrvAdapterTest::TearDown();
    }
    sim::Registry& reg() { return host.registry(); }
    void SetBinary(const std::string& key, const std::string& name, std::vector<uint8_t> bytes) {
        reg().set_binary(key, name, std::move(bytes));
    }
    PortObject port;
};

// ---- parameter string and computer name ----

TEST_F(RegistryTest, ParameterStringOfTheAdaptersWwpnKey) {
    reg().set_sz(kAdapterKey, "Parameters", "QueueDepth=8;EnableNPIV=0");
    char destination[256];
    // The length counts the NUL, so the five characters of crvfc are passed as 6.
    EXPECT_TRUE(CrvSanityReadParameterString(adapter()->WWPN, destination, "crvfc", 6));
    EXPECT_STREQ(destination, "QueueDepth=8;EnableNPIV=0");
}

TEST_F(RegistryTest, OlderKernelWithoutQueryRegistryValuesExIsReadThroughTheFallback) {
    // With the export hidden the reader has to take its other query path, which must give the same
    // result for the same tree.
    sim::kernel::set_routine_exported(host, "RtlQueryRegistryValuesEx", false);
    reg().set_sz(kAdapterKey, "Parameters", "QueueDepth=8");
    char destination[256];
    EXPECT_TRUE(CrvSanityReadParameterString(adapter()->WWPN, destination, "crvfc", 6));
    EXPECT_STREQ(destination, "QueueDepth=8");
}

TEST_F(RegistryTest, ParameterStringKeepsRoomForItsNul) {
    reg().set_sz(kAdapterKey, "Parameters", std::string(300, 'p'));
    // One byte more than the reader may use. The 300 characters are cut to 255, the NUL goes to
    // index 255, and the mark at index 256 must survive.
    char destination[257];
    std::memset(destination, '#', sizeof(destination));
    EXPECT_TRUE(CrvSanityReadParameterString(adapter()->WWPN, destination, "crvfc", 6));
    EXPECT_EQ(std::strlen(destination), 255u);
    EXPECT_EQ(destination[256], '#');
}

TEST_F(RegistryTest, ParameterStringOfWrongTypeOrMissingKeyIsNotFound) {
    // The preset text shows that a failed read leaves the caller's buffer as it was.
    char destination[256] = "untouched";
    EXPECT_FALSE(CrvSanityReadParameterString(adapter()->WWPN, destination, "crvfc", 6));
    // These bytes spell Q= in UTF-16, so the refusal comes from the value's type and not from
    // unreadable content.
    SetBinary(kAdapterKey, "Parameters", {'Q', 0, '=', 0});
    EXPECT_FALSE(CrvSanityReadParameterString(adapter()->WWPN, destination, "crvfc", 6));
    EXPECT_STREQ(destination, "untouched");
    // The same WWPN under another service holds a good string; finding it would mean the service
    // name was left out of the key path.
    reg().set_sz(kServices + "crvcna\\Parameters\\" + kWwpn, "Parameters", "x=1");
    EXPECT_FALSE(
        CrvSanityReadParameterString(adapter()->WWPN, destination, "crvfc", 6));  // other service
}

TEST_F(RegistryTest, ComputerNameIsCutTo31Characters) {
    reg().set_sz(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
        "ComputerName", std::string(40, 'H'));
    char name[CRV_HOST_NAME_LENGTH + 1];
    // Marks the byte just past the documented buffer size, to catch a NUL written one place too
    // far.
    name[CRV_HOST_NAME_LENGTH] = '#';
    CrvSanityReadComputerName(name);
    EXPECT_EQ(std::string(name), std::string(31, 'H'));
    EXPECT_EQ(name[CRV_HOST_NAME_LENGTH], '#');
}

// ---- persistent bindings ----

const std::string kFilter = kServices + "ktxftr";
// The map belongs to subkey 01, the one whose WWPN value names this fixture's adapter.
const std::string kScsiMap = kFilter + "\\01\\ScsiMap";

// Builds one 12-byte LunMapping record: the OS LUN in bytes 0 and 1, low byte first, the flags in
// byte 2, a filler in byte 3 and two words in host order at 4 and 8. OS LUN 256 becomes 00 01, so
// a reader that looked at one byte would take it for LUN 0.
std::vector<uint8_t> LunRecord(uint16_t osLun, uint8_t flags, uint32_t word1, uint32_t word2) {
    std::vector<uint8_t> r(12, 0);
    r[0] = uint8_t(osLun);
    r[1] = uint8_t(osLun >> 8);
    r[2] = flags;
    r[3] = 0xEE;  // not kept
    std::memcpy(&r[4], &word1, 4);
    std::memcpy(&r[8], &word2, 4);
    return r;
}

// Sets up two adapter subkeys of which the second matches, so the reader has to compare WWPN
// values and cannot just take the first subkey. Cases add binding subkeys below the map and may
// override its header values.
class ScsiMapTest : public RegistryTest {
  protected:
    ScsiMapTest() {
        reg().set_sz(kFilter + "\\00", "WWPN", "2000000000000001");  // another adapter
        // The hex letters are in upper case here, while other cases use lower case; both have to
        // match the adapter.
        reg().set_sz(kFilter + "\\01", "WWPN", "1000005E90123456");
        reg().set_dword(kScsiMap, "NumOfPorts", 8);
        // Bit 8 is set on purpose: the table is expected to hold 0x06, without it.
        reg().set_dword(kScsiMap, "Flag", 0x106);
    }
    // Returns the first entry whose two name-kind bits equal the wanted kind exactly, or null.
    // Looking entries up this way keeps the checks free of the order in which the WWPN and WWNN
    // subkeys are enumerated.
    const CrvBindingEntry* Find(const CrvBindingTable& table, USHORT kind) {
        for (USHORT i = 0; i < table.count; i++) {
            if ((table.entries[i].flags & (CRV_BIND_BY_WWPN | CRV_BIND_BY_WWNN)) == kind)
                return &table.entries[i];
        }
        return nullptr;
    }
    CrvBindingTable table = {};
};

TEST_F(ScsiMapTest, EntriesByDidWwpnAndWwnn) {
    reg().set_dword(kScsiMap + "\\D_ID010203", "ScsiID", 0x00020005);  // target 5, path 2
    // Just the 0x01 of this value may reach the entry's flags; the higher bits must not spill into
    // the valid and SCSI-ID bits that the reader sets itself.
    reg().set_dword(kScsiMap + "\\D_ID010203", "Flag", 0x1FF01);
    reg().set_dword(kScsiMap + "\\D_ID01020", "ScsiID", 1);  // five digits: skipped
    reg().set_dword(kScsiMap + "\\WWPN2100001122334455", "ScsiID", 0x00000007);
    SetBinary(kScsiMap + "\\WWPN2100001122334455", "LunMapping", LunRecord(3, 2, 0x300, 0));
    // The prefix is in lower case to show that the kind is matched without regard to case. The
    // value splits into path 7 (high word) and target 9 (low word).
    reg().set_dword(kScsiMap + "\\wwnn2000001122334455", "ScsiID", 0x00070009);
    reg().set_dword(kScsiMap + "\\XXXX2000001122334455", "ScsiID", 1);  // unknown kind
    CrvSanityReadScsiMap(&port, adapter()->WWPN, &table);

    EXPECT_EQ(table.flags, 0x06);
    // Five subkeys were made; the one with five digits and the one of unknown kind take no entry.
    ASSERT_EQ(table.count, 3);
    const CrvBindingEntry& did = table.entries[0];
    EXPECT_EQ(did.flags, CRV_BIND_VALID | CRV_BIND_SCSI_ID | 0x01);
    EXPECT_EQ(did.target, 5);
    EXPECT_EQ(did.path, 2);
    ULONG didValue;
    // A D_ID is kept as a host-order ULONG in the first four identity bytes with the other four
    // zero, unlike a WWPN, whose eight bytes are stored in the order of its digits.
    std::memcpy(&didValue, did.identity, 4);
    EXPECT_EQ(didValue, 0x010203u);
    EXPECT_EQ(std::vector<uint8_t>(did.identity + 4, did.identity + 8), std::vector<uint8_t>(4, 0));

    const CrvBindingEntry* wwpn = Find(table, CRV_BIND_BY_WWPN);
    ASSERT_NE(wwpn, nullptr);
    const UCHAR expected[8] = {0x21, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(wwpn->identity, expected, 8), 0);
    ASSERT_EQ(wwpn->lunCount, 1);
    EXPECT_EQ(wwpn->lunMap[0].osLun, 3);
    EXPECT_EQ(wwpn->lunMap[0].flags, 2);
    // The record's filler byte was 0xEE, so zero here shows that it did not leak into the
    // priority.
    EXPECT_EQ(wwpn->lunMap[0].vfaPriority, 0);
    EXPECT_EQ(wwpn->lunMap[0].FcLun0, 0x300u);  // the first registry word, as stored
    const CrvBindingEntry* wwnn = Find(table, CRV_BIND_BY_WWNN);
    ASSERT_NE(wwnn, nullptr);
    EXPECT_EQ(wwnn->path, 7);
    EXPECT_EQ(wwnn->target, 9);
}

TEST_F(ScsiMapTest, NumOfPortsLimitsTheEntries) {
    // Replaces the fixture's 8. Of the three bindings below, the first two are kept and the third
    // is left out, without an error.
    reg().set_dword(kScsiMap, "NumOfPorts", 2);
    reg().set_dword(kScsiMap + "\\D_ID000001", "ScsiID", 1);
    reg().set_dword(kScsiMap + "\\D_ID000002", "ScsiID", 2);
    reg().set_dword(kScsiMap + "\\D_ID000003", "ScsiID", 3);
    CrvSanityReadScsiMap(&port, adapter()->WWPN, &table);
    EXPECT_EQ(table.count, 2);
    EXPECT_EQ(table.entries[1].target, 2);
}

TEST_F(ScsiMapTest, LunMappingOf3100BytesYields255Records) {
    std::vector<uint8_t> map;
    // 258 records take 3096 bytes, and the resize to 3100 adds four bytes that make no whole
    // record. The map stops at 255 entries, so records 0 to 254 stay with OS LUNs 0 to 254, and
    // the last three (OS LUNs 255, 0 and 1) are dropped.
    for (int i = 0; i < 258; i++) {
        auto r = LunRecord(uint16_t(i % 256), 2, uint32_t(i) << 8, 0);
        map.insert(map.end(), r.begin(), r.end());
    }
    map.resize(3100);
    SetBinary(kScsiMap + "\\D_ID000001", "LunMapping", map);
    CrvSanityReadScsiMap(&port, adapter()->WWPN, &table);
    ASSERT_EQ(table.count, 1);
    EXPECT_EQ(table.entries[0].lunCount, 255);
    EXPECT_EQ(table.entries[0].lunMap[254].osLun, 254);
}

TEST_F(ScsiMapTest, OutOfRangeAddressesAreDropped) {
    reg().set_dword(kScsiMap + "\\D_ID000001", "ScsiID", 0x00080001);  // path 8
    reg().set_dword(kScsiMap + "\\D_ID000002", "ScsiID", 0x00000080);  // target 128
    reg().set_dword(kScsiMap + "\\D_ID000003", "ScsiID", 0x0007007F);  // path 7, target 127: kept
    std::vector<uint8_t> map = LunRecord(256, 2, 0, 0);                // OS LUN 256: dropped
    auto keep = LunRecord(255, 2, 0xFF00, 0);
    map.insert(map.end(), keep.begin(), keep.end());
    SetBinary(kScsiMap + "\\D_ID000003", "LunMapping", map);
    // The mapping itself is valid, but the subkey's path 8 is out of range, so the whole binding
    // goes and its LUN map with it.
    SetBinary(kScsiMap + "\\D_ID000001", "LunMapping", LunRecord(1, 2, 0, 0));
    CrvSanityReadScsiMap(&port, adapter()->WWPN, &table);
    ASSERT_EQ(table.count, 1);
    EXPECT_EQ(table.entries[0].path, 7);
    EXPECT_EQ(table.entries[0].target, 127);
    ASSERT_EQ(table.entries[0].lunCount, 1);
    EXPECT_EQ(table.entries[0].lunMap[0].osLun, 255);
}

TEST_F(ScsiMapTest, WrongTypesAndLengthsAreIgnored) {
    // Read as a DWORD these bytes would be 0x00020005, a valid address, so the type alone must
    // cause the refusal.
    SetBinary(kScsiMap + "\\D_ID000001", "ScsiID", {5, 0, 2, 0});  // binary, not a DWORD
    reg().set(kScsiMap + "\\D_ID000002", "ScsiID",
              sim::RegValue{sim::RegType::Dword, {5, 0}});  // short DWORD
    reg().set_sz(kScsiMap + "\\D_ID000003", "LunMapping", "not binary");
    CrvSanityReadScsiMap(&port, adapter()->WWPN, &table);
    // A well-formed subkey name is enough for an entry. A bad value costs just that value: the
    // SCSI-ID flag stays clear and the LUN map stays empty, unlike an out-of-range address, which
    // drops the entry.
    ASSERT_EQ(table.count, 3);
    for (USHORT i = 0; i < 3; i++) {
        EXPECT_EQ(table.entries[i].flags & CRV_BIND_SCSI_ID, 0);
        EXPECT_EQ(table.entries[i].lunCount, 0);
    }
}

TEST_F(ScsiMapTest, NoMatchingAdapterReadsNothing) {
    reg().set_sz(kFilter + "\\01", "WWPN", "1000005e9012345");  // 15 digits
    reg().set_dword(kScsiMap + "\\D_ID000001", "ScsiID", 1);
    CrvSanityReadScsiMap(&port, adapter()->WWPN, &table);
    EXPECT_EQ(table.count, 0);
    // Without a matching WWPN the reader must not even allocate the table.
    EXPECT_EQ(table.entries, nullptr);
}

TEST_F(ScsiMapTest, OverlongKeyNameIsSkippedAndTheWalkGoesOn) {
    reg().delete_key(kFilter + "\\00");
    reg().create_key(kFilter + "\\" +
                     std::string(130, 'a'));  // does not fit the enumeration buffer
    // The matching subkey is made again after the overlong one, so that an enumeration in creation
    // order meets the overlong name first. The walk has to pass over it and still reach this key.
    reg().delete_key(kFilter + "\\01");
    reg().set_sz(kFilter + "\\01", "WWPN", "1000005e90123456");
    reg().set_dword(kScsiMap, "NumOfPorts", 1);
    reg().set_dword(kScsiMap + "\\D_ID000001", "ScsiID", 1);
    CrvSanityReadScsiMap(&port, adapter()->WWPN, &table);
    EXPECT_EQ(table.count, 1);
}

TEST_F(ScsiMapTest, PoolExhaustionMidScanLeavesPartsOutAndLeaksNothing) {
    for (int i = 1; i <= 4; i++) {
        char name[32];  // room for any int, as the optimiser checks
        std::snprintf(name, sizeof(name), "D_ID00000%d", i);
        reg().set_dword(kScsiMap + "\\" + name, "ScsiID", uint32_t(i));
        SetBinary(kScsiMap + "\\" + name, "LunMapping", LunRecord(1, 2, 0, 0));
    }
    // Makes sure the loop really reaches the case of interest; without it the rounds could pass
    // while failing too early or too late to tell anything.
    bool sawEntriesWithoutLunMaps = false;
    for (unsigned skip = 0; skip < 16; skip++) {
        // Each round lets one more allocation through before the failures begin, so the shortage
        // moves step by step through the scan.
        host.faults().arm("ExAllocatePoolWithTag", 1000, skip);
        CrvBindingTable partial = {};
        CrvSanityReadScsiMap(&port, adapter()->WWPN, &partial);
        EXPECT_LE(partial.count, 4);
        int maps = 0;
        for (USHORT i = 0; i < partial.count; i++)
            maps += partial.entries[i].lunMap != nullptr;
        // Looks for a round with all four entries present and at least one LUN map missing: a map
        // that cannot be allocated must cost the map and not its binding.
        sawEntriesWithoutLunMaps = sawEntriesWithoutLunMaps || (partial.count == 4 && maps < 4);
        host.faults().clear();
        // Gives back what this round's table holds before the pool is counted, and leaves the next
        // round a port with nothing on it.
        DhiCommonReleaseDynRes(&port);
        EXPECT_TRUE(host.pool().outstanding(crv::testing::kDriverName).empty()) << "skip " << skip;
    }
    EXPECT_TRUE(sawEntriesWithoutLunMaps);
    CrvSanityReadScsiMap(&port, adapter()->WWPN, &table);  // with the pool back: everything
    ASSERT_EQ(table.count, 4);
    EXPECT_NE(table.entries[3].lunMap, nullptr);
}

// ---- authentication ----

const std::string kAuth = kServices + "crvstor\\Parameters\\AUTH\\" + kWwpn + "\\" + kWwpn;

// Prepares the context a reader expects: cleared, tied to adapter and port, with empty buckets and
// a default fabric entry. The cases then tell registry values from defaults by what has changed.
class AuthRegistryTest : public RegistryTest {
  protected:
    AuthRegistryTest() {
        // Has to come first, since it would wipe the links and defaults set below.
        std::memset(&context, 0, sizeof(context));
        context.adapter = adapter();
        context.port = &port;
        // A zeroed list head does not count as empty, because an empty head points to itself; each
        // bucket therefore needs its own initialisation.
        for (LIST_ENTRY& bucket : context.buckets)
            InitializeListHead(&bucket);
        initAuthDefaults(&context.fabricEntry);
    }
    CrvAuthExtension context;
};

TEST_F(AuthRegistryTest, FabricEntryValuesAreRangeChecked) {
    const std::string fabric = kAuth + "\\ffffffffffffffff";
    // Bit 24 asks for bidirectional authentication, the mode sits from bit 16 up and the time-out
    // in the low word. Time-out 10 and mode 7 are both refused and end as 45 and 1, while the
    // bidirectional bit is still taken.
    reg().set_dword(fabric, "AuthFlag", (1u << 24) | (7u << 16) | 10);  // time-out 10, mode 7
    // Out of range, so the interval ends as the default 18000.
    reg().set_dword(fabric, "ReauthTimer", 5);
    // Expected back as 2, 1, 0, 0: neither the 3 nor the 1 after it is kept.
    SetBinary(fabric, "HashPriority", {2, 1, 3, 1});
    // Nine bytes for eight places: the first eight are kept, repeats included, and the ninth is
    // dropped.
    SetBinary(fabric, "DHGrpPriority", {5, 4, 3, 2, 1, 5, 4, 3, 2});
    SetBinary(fabric, "AuthTypePriority", {9, 1});  // no valid first byte: ignored
    // 200 bytes are cut to the 128 the secret can hold, and the length says 128.
    SetBinary(fabric, "LocalPswd", std::vector<uint8_t>(200, 0x5A));
    // The type comes back as 2, without bit 16.
    reg().set_dword(fabric, "LocalPswdType", 0x10002);
    CrvSanityReadAuthParameters(adapter()->WWPN, &context);
    const CrvAuthEntry& e = context.fabricEntry;
    EXPECT_EQ(e.policy.timeout, 45);
    EXPECT_EQ(e.policy.mode, 1);
    EXPECT_EQ(e.policy.flags & CRV_AUTH_POLICY_BIDIRECTIONAL, CRV_AUTH_POLICY_BIDIRECTIONAL);
    EXPECT_EQ(e.policy.reauthInterval, 18000u);
    EXPECT_EQ(std::vector<uint8_t>(e.policy.hashPriority, e.policy.hashPriority + 4),
              (std::vector<uint8_t>{2, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(e.policy.dhGroupPriority, e.policy.dhGroupPriority + 8),
              (std::vector<uint8_t>{5, 4, 3, 2, 1, 5, 4, 3}));
    EXPECT_EQ(e.policy.typePriority[0], 1);  // ignored: the default list stays
    EXPECT_EQ(e.localSecret.length, 128);
    EXPECT_EQ(e.localSecret.data[127], 0x5A);
    EXPECT_EQ(e.localSecret.type, 2);
    EXPECT_EQ(e.flags, CRV_AUTH_POLICY_CONFIGURED | CRV_AUTH_LOCAL_SECRET_SET);
}

TEST_F(AuthRegistryTest, ReauthTimerZeroStaysZeroAndGoodValuesAreKept) {
    // The same fabric key as above in upper case; it must still fill the fabric entry.
    const std::string fabric = kAuth + "\\FFFFFFFFFFFFFFFF";
    // Zero is a valid setting of its own and must not be replaced by the default, as the
    // out-of-range 5 is.
    reg().set_dword(fabric, "ReauthTimer", 0);
    reg().set_dword(fabric, "AuthFlag", (3u << 16) | 999);
    CrvSanityReadAuthParameters(adapter()->WWPN, &context);
    EXPECT_EQ(context.fabricEntry.policy.reauthInterval, 0u);
    EXPECT_EQ(context.fabricEntry.policy.timeout, 999);
    EXPECT_EQ(context.fabricEntry.policy.mode, 3);
    EXPECT_EQ(context.fabricEntry.policy.flags & CRV_AUTH_POLICY_BIDIRECTIONAL, 0);
}

TEST_F(AuthRegistryTest, RemotePortEntriesOnlyWithThePerPortCapability) {
    const std::string remote = kAuth + "\\2100001122334455";
    reg().set_dword(remote, "AuthFlag", 30);
    SetBinary(remote, "RemotePswd", {1, 2, 3});
    CrvSanityReadAuthParameters(adapter()->WWPN, &context);
    EXPECT_TRUE(IsListEmpty(&context.buckets[5]));  // capability absent: default entry only

    // The registry is unchanged between the two reads, so the new entry can come from this flag
    // alone.
    context.flags |= CRV_AUTH_EXT_PER_REMOTE_ALLOWED;
    CrvSanityReadAuthParameters(adapter()->WWPN, &context);
    ASSERT_FALSE(IsListEmpty(&context.buckets[5]));
    const CrvAuthEntry* entry =
        CONTAINING_RECORD(context.buckets[5].Flink, CrvAuthEntry, bucketLink);
    const UCHAR remoteWwpn[8] = {0x21, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The adapter's two host-order halves written high byte first: 0x1000005E becomes 10 00 00 5E.
    const UCHAR localWwpn[8] = {0x10, 0x00, 0x00, 0x5E, 0x90, 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(entry->remoteWwpn, remoteWwpn, 8), 0);
    EXPECT_EQ(std::memcmp(entry->localWwpn, localWwpn, 8), 0);
    // Compared as a whole, so a local-secret flag set without a LocalPswd value would fail here.
    EXPECT_EQ(entry->flags,
              CRV_AUTH_PER_REMOTE_ENTRY | CRV_AUTH_POLICY_CONFIGURED | CRV_AUTH_REMOTE_SECRET_SET);
    EXPECT_EQ(entry->policy.timeout, 30);
    EXPECT_EQ(entry->policy.reauthInterval, 18000u);  // default
    EXPECT_EQ(entry->remoteSecret.length, 3);
}

TEST_F(AuthRegistryTest, SecretsNeverReachTheTrace) {
    crv::testing::TraceRing& common = CommonRing();
    const std::string fabric = kAuth + "\\ffffffffffffffff";
    SetBinary(fabric, "LocalPswd", {'s', 'e', 'c', 'r', 'e', 't', '4', '2'});
    // Needed for the remote secret to be read at all; without the capability the reader skips
    // per-port entries.
    context.flags |= CRV_AUTH_EXT_PER_REMOTE_ALLOWED;
    SetBinary(kAuth + "\\2100001122334455", "RemotePswd", {'h', 'u', 's', 'h', '7', '7'});
    CrvSanityReadAuthParameters(adapter()->WWPN, &context);
    // Shows that the secret was really read; otherwise its absence from the trace would prove
    // nothing.
    ASSERT_EQ(context.fabricEntry.localSecret.length, 8);
    EXPECT_FALSE(common.contains("secret42"));
    EXPECT_FALSE(common.contains("hush77"));
}

// ---- NVMe subsystems ----

TEST_F(RegistryTest, NvmeSubsystemsFromTheFirstSubkeyOfEachSlot) {
    // Below NVME come slots named by two hex digits, and below each slot a subkey named by the
    // target's WWPN.
    const std::string nvme = kAdapterKey + "\\NVME";
    reg().set_sz(nvme + "\\00\\2100001122334455", "WWNN", "2000001122334455");
    reg().set_dword(nvme + "\\00\\2100001122334455", "SQSize", 1);  // below 2: 32
    // The controller ID keeps the low 16 bits, so 0x10005 is read as 5.
    reg().set_dword(nvme + "\\00\\2100001122334455", "CntlId", 0x10005);
    reg().set_sz(nvme + "\\00\\2100001122334455", "SubNQN", std::string(300, 'q'));
    reg().set_dword(nvme + "\\00\\2100001122334466", "SQSize", 64);  // second subkey: ignored
    reg().set_dword(nvme + "\\01\\2100001122334477", "SQSize", 4096);
    reg().set_dword(nvme + "\\zz\\2100001122334488", "SQSize", 64);  // not two hex digits
    CrvNvmeSubsystemEntry table[CRV_NVME_SUBSYSTEM_ENTRIES] = {};
    // A stale count: the reader has to set it, not add to it.
    ULONG count = 99;
    CrvSanityReadNvmeSubsystems(adapter(), table, &count, adapter()->WWPN, "crvfc", 6);
    ASSERT_EQ(count, 2u);
    const UCHAR wwnn[8] = {0x20, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(table[0].wwnn, wwnn, 8), 0);
    EXPECT_EQ(table[0].targetWwpn[7], 0x55);
    EXPECT_EQ(table[0].sqSize, 32);
    EXPECT_EQ(table[0].controllerId, 5);
    EXPECT_EQ(std::strlen(table[0].subNqn), 255u);
    EXPECT_EQ(table[1].targetWwpn[7], 0x77);
    EXPECT_EQ(table[1].sqSize, 4096);
}

TEST_F(RegistryTest, NvmeSubsystemsStopAtSixteen) {
    // Slots 00 to 13 in hex, one target each. The slot digits complete the 14 fixed ones to a
    // 16-digit WWPN, so every name is well formed and just the table's size can stop the walk at
    // 16.
    for (int i = 0; i < 20; i++) {
        char slot[8];
        std::snprintf(slot, sizeof(slot), "%02x", i);
        reg().set_dword(kAdapterKey + "\\NVME\\" + slot + "\\21000011223344" + slot, "SQSize", 8);
    }
    CrvNvmeSubsystemEntry table[CRV_NVME_SUBSYSTEM_ENTRIES] = {};
    ULONG count = 0;
    CrvSanityReadNvmeSubsystems(adapter(), table, &count, adapter()->WWPN, "crvfc", 6);
    EXPECT_EQ(count, 16u);
}

// ---- VFA ----

TEST_F(RegistryTest, VfaLunKeysSetBitmapAndPriority) {
    const std::string pair = kAdapterKey + "\\1000005e90123456\\WWPN2100001122334455\\VFA";
    // LUN 255 is bit 31 of bitmap word 7 (255 / 32 = 7, remainder 31), hence 0x80000000, and the
    // flag's second byte gives priority 5.
    reg().set_dword(pair + "\\LUN00FF", "Flag", 0x0501);
    // LUN 3 is bit 3 of word 0, hence 0x8. Priority 0 still sets the bitmap bit, and the
    // lower-case prefix is accepted.
    reg().set_dword(pair + "\\lun0003", "Flag", 0x0001);
    reg().set_dword(pair + "\\LUN0100", "Flag", 0x0101);  // LUN 256: ignored
    reg().set_dword(pair + "\\LUN000", "Flag", 0x0101);   // six characters: ignored
    reg().create_key(kAdapterKey +
                     "\\1000005e90123456\\WWPN21000011223344");  // 18 characters: ignored
    CrvVfaEntry* table = nullptr;
    ULONG count = 0;
    CrvSanityReadVfaTable(&port, &table, &count, adapter()->WWPN, "crvfc", 6);
    ASSERT_NE(table, nullptr);
    // One entry stands for one pair of port and target, however many LUN keys it has; the target
    // name that is too short adds none.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(table[0].portWwpn[7], 0x56);
    EXPECT_EQ(table[0].targetWwpn[0], 0x21);
    EXPECT_EQ(table[0].lunBitmap[7], 0x80000000u);
    EXPECT_EQ(table[0].lunBitmap[0], 0x8u);
    EXPECT_EQ(table[0].priority[255], 5);
    EXPECT_EQ(table[0].priority[3], 0);
    for (int w = 1; w < 7; w++)
        EXPECT_EQ(table[0].lunBitmap[w], 0u);
}

TEST_F(RegistryTest, VfaWithoutPoolReadsNothing) {
    host.faults().arm("ExAllocatePoolWithTag", 1);
    // Both outputs start with wrong values, so the reader must reset them even when its first
    // allocation fails; a caller may then rely on a null table and a zero count.
    CrvVfaEntry* table = reinterpret_cast<CrvVfaEntry*>(1);
    ULONG count = 7;
    CrvSanityReadVfaTable(&port, &table, &count, adapter()->WWPN, "crvfc", 6);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(count, 0u);
}

}  // namespace
