// The operating-system name, the symbolic node name of both families (VPD model or built-in,
// host name and OS parts) and its load into the base, and the queries: node
// lookups and their bounds, read-and-clear statistics, the receive frame size.
#include "crvstor/bridge/names_queries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/scsi_path_fixture.h"

namespace {

// The tests run the port's name builder and node queries against the adapter, port and node
// objects that the base fixture supplies. The setters write the fields the name is made from: VPD
// model, host name and firmware text, the last in the byte layout of each family. A test fills
// those fields, calls the routine on the adapter and compares the result by value. The symbolic
// name lives in the adapter record and is rebuilt there by each build call, so a case must set
// every input again or inherit the previous one's.
class NamesQueriesTest : public crv::testing::ScsiTargetTest {
  protected:
    void SetUp() override {
        ScsiTargetTest::SetUp();
        // Done after the base SetUp, which provides the port. Routines that are handed only the
        // adapter have no other argument that leads to it.
        adapter()->portObject = port();
    }
    // A null model clears both the present flag and the text, so a model from an earlier case
    // cannot linger. The copy brings no terminator; the zero fill supplies it, which holds only
    // while the model is shorter than the field.
    void SetVpdModel(const char* model) {
        port()->vpdV2Present = model != nullptr;
        std::memset(port()->vpdModelName, 0, sizeof(port()->vpdModelName));
        if (model != nullptr)
            std::memcpy(port()->vpdModelName, model, std::strlen(model));
    }
    // The buffer and the pointer are separate inputs: a null name empties the buffer and also sets
    // hostName to null. Copying at most size - 1 characters leaves the last zero byte in place, so
    // a long name is cut but still terminated.
    void SetHostName(const char* name) {
        std::memset(adapter()->HostNameString, 0, sizeof(adapter()->HostNameString));
        if (name != nullptr)
            std::strncpy(adapter()->HostNameString, name, sizeof(adapter()->HostNameString) - 1);
        adapter()->hostName = name != nullptr ? adapter()->HostNameString : nullptr;
    }
    // The firmware name as a DHI-2/3 port keeps it: each 4-byte group in the adapter's order.
    void SetDhi23Firmware(const char* text) {
        // Text is limited to 16 characters; a longer one would run past this array. Shorter text
        // is padded with zeros, which are swapped along with the rest.
        char padded[16] = {};
        std::memcpy(padded, text, std::strlen(text));
        // The index mirrors each byte within its group of four: i = 0 reads 3, i = 5 reads 6.
        // "B2.1" is therefore stored as "1.2B", and "0A3" with its zero as a zero followed by
        // "3A0".
        for (int i = 0; i < 16; ++i)
            port()->firmwareName[i] = padded[(i & ~3) + 3 - (i & 3)];
    }
    void SetDhi4Firmware(const char* text) {
        std::memset(port()->firmwareName, 0, sizeof(port()->firmwareName));
        std::memcpy(port()->firmwareName, text, std::strlen(text));
    }
    std::string Name() { return adapter()->symbolicNodeName; }
};

TEST_F(NamesQueriesTest, OsNameTableWithLengths) {
    // For major 10 the minor number does not matter (10.7 still gives "Windows 2016"), while 6.4
    // is unknown. The longest names have 15 characters, which with the terminator exactly fill
    // CRV_OS_NAME_SIZE.
    struct Case {
        ULONG major, minor;
        UCHAR server;
        const char* name;
        ULONG length;
    } cases[] = {
        {10, 0, 0, "Windows 10", 10},     {10, 0, 1, "Windows 2016", 12},
        {10, 7, 1, "Windows 2016", 12},   {6, 0, 0, "Windows Vista", 13},
        {6, 0, 1, "Windows 2008", 12},    {6, 1, 0, "Windows 7", 9},
        {6, 1, 1, "Windows 2008 R2", 15}, {6, 2, 0, "Windows 8", 9},
        {6, 2, 1, "Windows 2012", 12},    {6, 3, 0, "Windows 8.1", 11},
        {6, 3, 1, "Windows 2012 R2", 15}, {6, 4, 1, "Unknown", 7},
        {5, 2, 0, "Unknown", 7},          {11, 0, 1, "Unknown", 7},
    };
    for (const Case& c : cases) {
        adapter()->osMajor = c.major;
        adapter()->osMinor = c.minor;
        adapter()->osIsServer = c.server;
        char out[CRV_OS_NAME_SIZE];
        // A nonzero fill makes a missing terminator visible; a buffer that happened to hold zeros
        // would hide it.
        std::memset(out, 0x7F, sizeof(out));
        EXPECT_EQ(CrvBridgeBuildOsName(adapter(), out), c.length) << c.name;
        EXPECT_STREQ(out, c.name);
    }
}

TEST_F(NamesQueriesTest, SymbolicNameOfBothFamilies) {
    // The DHI-2/3 rows expect the firmware text without its first two characters: "B2.10A3"
    // becomes ".10A3" and "@1.22" becomes ".22". The DHI-4 rows keep "12.4.1" whole. A null host
    // or an osMajor of 0 drops that part together with its label.
    struct Case {
        const char* what;
        UCHAR level;
        const char* vpd;
        const char* firmware;
        const char* host;
        ULONG osMajor;
        const char* expected;
    } cases[] = {
        {"DHI-2/3, VPD model, host and OS", DHI_LEVEL_3, "CVX-8002", "B2.10A3", "alpha", 6,
         "Corvane CVX-8002 FV.10A3 DVcrvcna 1.0.0.0 HN:alpha OS:Windows 2012 R2"},
        {"DHI-2/3, no host, OS 0", DHI_LEVEL_3, "CVX-8002", "B2.10A3", nullptr, 0,
         "Corvane CVX-8002 FV.10A3 DVcrvcna 1.0.0.0"},
        {"DHI-2/3, unknown key", DHI_LEVEL_3, nullptr, "@1.22", nullptr, 0,
         "Corvane Unknown FV.22 DVcrvcna 1.0.0.0"},
        {"DHI-4, name kept unchanged", DHI_LEVEL_4, "CVQ-16", "12.4.1", "beta", 0,
         "Corvane CVQ-16 FV12.4.1 DVcrvcna 1.0.0.0 HN:beta"},
        {"DHI-4, unknown device", DHI_LEVEL_4, nullptr, "12.4.1", nullptr, 6,
         "Corvane Unknown FV12.4.1 DVcrvcna 1.0.0.0 OS:Windows 2012 R2"},
    };
    // Minor 3 and the server flag stay set for all rows, so osMajor alone decides: 6 gives
    // "Windows 2012 R2", 0 gives no OS part.
    adapter()->osMinor = 3;
    adapter()->osIsServer = 1;
    adapter()->pciDeviceId = 0x1234;  // not a DHI-4 table entry
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        port()->dhiLevel = c.level;
        SetVpdModel(c.vpd);
        // The layout has to match dhiLevel, because the level decides whether the builder undoes
        // the swap in each 4-byte group.
        if (c.level == DHI_LEVEL_4)
            SetDhi4Firmware(c.firmware);
        else
            SetDhi23Firmware(c.firmware);
        SetHostName(c.host);
        adapter()->osMajor = c.osMajor;
        // Each case builds over the previous name. The second expected name is shorter than the
        // first, so leftover text would fail the comparison.
        CrvBridgeBuildSymbolicName(adapter());
        EXPECT_EQ(Name(), c.expected);
    }
}

TEST_F(NamesQueriesTest, BuiltInModelsAndTheSerialNumber) {
    port()->dhiLevel = DHI_LEVEL_4;
    SetVpdModel(nullptr);
    SetDhi4Firmware("1.0");
    SetHostName(nullptr);
    adapter()->osMajor = 0;
    // With no VPD model the name has to come from the device ID, so each of these IDs must yield
    // something other than "Unknown".
    for (USHORT id : {0xE200, 0xE260, 0x0704, 0x0714, 0x0724, 0x0734}) {
        adapter()->pciDeviceId = id;
        CrvBridgeBuildSymbolicName(adapter());
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(Name().rfind("Corvane ", 0), 0u);
        EXPECT_EQ(Name().find("Unknown"), std::string::npos) << std::hex << id;
    }
    port()->vpdSnPresent = 1;
    std::memset(port()->vpdSerialNumber, 0, sizeof(port()->vpdSerialNumber));
    // Six characters without a terminator; the zero fill above ends the string. The serial number
    // is delivered by the same build call as the name.
    std::memcpy(port()->vpdSerialNumber, "SN0042", 6);
    CrvBridgeBuildSymbolicName(adapter());
    EXPECT_STREQ(adapter()->serialNumber, "SN0042");
}

TEST_F(NamesQueriesTest, LoadCopiesNameAndHostIntoTheBase) {
    port()->dhiLevel = DHI_LEVEL_4;
    SetVpdModel("CVQ-16");
    SetDhi4Firmware("2.0");
    SetHostName("gamma");
    adapter()->osMajor = 0;
    // Build has to come before load, which copies the name that build left in the adapter record.
    CrvBridgeBuildSymbolicName(adapter());
    CrvBridgeLoadSymbolicName(adapter());
    EXPECT_STREQ(baseDiscovery()->shared.nodeSymbolicName,
                 "Corvane CVQ-16 FV2.0 DVcrvcna 1.0.0.0 HN:gamma");
    EXPECT_STREQ(baseDiscovery()->hostName, "gamma");
}

TEST_F(NamesQueriesTest, NodeLookups) {
    UCHAR wwpn[8] = {0x21, 0, 0, 0, 0, 0, 0, 3}, wwnn[8] = {0x20, 0, 0, 0, 0, 0, 0, 3};
    // The other address differs from the node's WWPN in the last byte only, so a comparison that
    // stopped early would wrongly match.
    UCHAR zero[8] = {}, other[8] = {0x21, 0, 0, 0, 0, 0, 0, 4};
    EXPECT_EQ(CrvBridgeGetNodeByDid(adapter(), 0x010300), node_);
    EXPECT_EQ(CrvBridgeGetNodeByDid(adapter(), 0), nullptr);
    EXPECT_EQ(CrvBridgeGetNodeByDid(adapter(), 0x010400), nullptr);
    EXPECT_EQ(CrvBridgeGetNodeByWwpn(adapter(), wwpn), node_);
    EXPECT_EQ(CrvBridgeGetNodeByWwnn(adapter(), wwnn), node_);
    EXPECT_EQ(CrvBridgeGetNodeByWwpn(adapter(), other), nullptr);
    EXPECT_EQ(CrvBridgeGetNodeByWwpn(adapter(), zero), nullptr);
    EXPECT_EQ(CrvBridgeGetNodeByWwnn(adapter(), zero), nullptr);
    EXPECT_EQ(CrvBridgeGetNodeByPathAndTarget(adapter(), 0, 3), node_);
    // An address holds the target in its high byte and the path in its low byte: 0x7F07 is path 7,
    // target 127. The rows step just past each of those values.
    struct Case {
        USHORT address;  // where the node sits
        ULONG path, target;
        bool found;
    } cases[] = {
        {0x7F07, 7, 127, true},
        {0x7F07, 8, 127, false},
        {0x7F07, 7, 128, false},
        {0x0300, 0, 4, false},
    };
    for (const Case& c : cases) {
        node_->scsiAddress = c.address;
        EXPECT_EQ(CrvBridgeGetNodeByPathAndTarget(adapter(), c.path, c.target),
                  c.found ? node_ : nullptr)
            << c.path << "/" << c.target;
    }
    // Only FCP targets are found by address; a node logged out keeps its DID for the lookup.
    node_->scsiAddress = 0x0300;
    node_->TypeMask = 0;
    EXPECT_EQ(CrvBridgeGetNodeByPathAndTarget(adapter(), 0, 3), nullptr);
    // Logged out, the node is still found by DID, yet asking the node for its DID gives 0 until
    // PortLogin is set again.
    node_->PortLogin = 0;
    EXPECT_EQ(CrvBridgeGetNodeByDid(adapter(), 0x010300), node_);
    EXPECT_EQ(CrvBridgeGetNodeDid(node_), 0u);
    EXPECT_FALSE(CrvBridgeIsNodeLoggedIn(node_));
    node_->PortLogin = 1;
    EXPECT_EQ(CrvBridgeGetNodeDid(node_), 0x010300u);
}

TEST_F(NamesQueriesTest, StatisticsReadTwiceAreZeroTheSecondTime) {
    // Room for 1024 blocks of 80 bytes; being static keeps these 81,920 bytes off the stack.
    static UCHAR counters[1024 * 80];
    std::memset(counters, 0, sizeof(counters));
    UCHAR* block = counters + 3 * 80;  // path 0, target 3
    // Values 1 to 80 are all different and nonzero, so a shifted copy or a byte not cleared shows
    // up.
    for (int i = 0; i < 80; ++i)
        block[i] = UCHAR(i + 1);
    adapter()->ioStats.counters = counters;
    UCHAR out[88];
    CrvBridgeGetNodeStatistics(adapter(), node_, out);
    EXPECT_EQ(std::memcmp(out, node_->wwpn, 8), 0);
    for (int i = 0; i < 80; ++i)
        EXPECT_EQ(out[8 + i], UCHAR(i + 1));
    // The first read cleared the block, so only the statistics part after the 8-byte WWPN is
    // expected to be zero.
    CrvBridgeGetNodeStatistics(adapter(), node_, out);
    for (int i = 0; i < 80; ++i)
        EXPECT_EQ(out[8 + i], 0);
    // Detaches the test's buffer so that the adapter does not keep pointing at it after the test.
    adapter()->ioStats.counters = nullptr;
}

TEST_F(NamesQueriesTest, ReceiveFrameSizeFromTheLoginTemplate) {
    // Codes 1 to 8 stand for multiples of 256 bytes, so 5 gives 1280. Codes 0 and 0xFF fall back
    // to 2048.
    struct Case {
        UCHAR code;
        ULONG size;
    } cases[] = {{0, 2048}, {1, 256},  {2, 512},  {3, 768},  {4, 1024},
                 {5, 1280}, {6, 1536}, {7, 1792}, {8, 2048}, {0xFF, 2048}};
    for (const Case& c : cases) {
        base()->f.loginTemplate.virtualAddress[74] = c.code;
        EXPECT_EQ(CrvBridgeGetRxFrameSize(port()), c.size) << int(c.code);
    }
    // A port without a base object has no login template and must report 2048 too. The pointer is
    // put back so teardown sees the object again.
    BaseObject* saved = port()->baseObject;
    port()->baseObject = nullptr;
    EXPECT_EQ(CrvBridgeGetRxFrameSize(port()), 2048u);
    port()->baseObject = saved;
}

}  // namespace
