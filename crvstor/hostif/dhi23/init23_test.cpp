// DHI-2/3 bring-up against the DHI-2/3 Corvane model: the adapter type table, CONFIG_PORT's
// DHI-3 refusal and the granted features, SET_VAR's read codes, the link-speed and topology
// choices of READ_CONFIG and INIT_LINK, PersistLnkDn, the CONFIG_MSI message map, VPD keyword
// limits and the last status of failed steps.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crvstor/hostif/dhi23/dhi23_model_fixture.h"

namespace {

using crv::testing::Dhi23ModelTest;

constexpr NTSTATUS kDeviceError = static_cast<NTSTATUS>(0xC0000185L);
constexpr NTSTATUS kNoResources = static_cast<NTSTATUS>(0xC000009AL);
constexpr uint8_t kConfigPort = 0x88;
constexpr uint8_t kSetVar = 0x21;
constexpr uint8_t kInitLink = 0x05;

// An event logged with its first argument (the port is prepared with DriverTraceMask=15, so that
// every event reaches the adapter's event ring).
bool EventLogged(const CrvDeviceExtension* Adapter, unsigned Code, ULONG Argument) {
    for (const CrvEventLogEntry& e : Adapter->eventRing)
        if ((e.messageId & 0xFFFF) == Code && e.arguments[0] == Argument)
            return true;
    return false;
}

// ---- the adapter type table ----

struct TypeCase {
    unsigned family, sub;
    ULONG type;
    USHORT mask;
};

TEST(Dhi23AdapterType, FamilyAndSubCodesGiveTheTypeAndMask) {
    const TypeCase cases[] = {
        {0x0, 0, 0, 0},
        {0x0, 1, 18, 0xA000},
        {0x1, 0, 2, 0xA000},
        {0x1, 8, 17, 0xA000},
        {0x2, 8, 21, 0xA000},
        {0x3, 8, 19, 0xA000},
        {0x4, 1, 18, 0xA000},
        {0x4, 8, 23, 0xA000},
        {0x4, 0, 5, 0xA000},
        {0x5, 8, 24, 0x6000},
        {0x5, 0, 6, 0xA000},
        {0x6, 8, 7, 0xA000},
        {0x7, 8, 20, 0xA000},
        {0x8, 0, 9, 0xA000},
        {0x9, 0, 10, 0xA000},
        {0xA, 0, 25, 0xA000},
        {0xA, 1, 14, 0xA000},
        {0xB, 0, 11, 0xA000},
        {0xC, 0, 12, 0xA000},
        {0xD, 0, 13, 0xA000},
        {0xE, 0, 15, 0xA000},
        {0xF, 0, 16, 0xA000},
        // Sub codes without a row of their own give the family's type.
        {0x1, 1, 2, 0xA000},
        {0x2, 0, 3, 0xA000},
        {0x3, 0, 4, 0xA000},
        {0x6, 0, 7, 0xA000},
        {0x7, 0, 8, 0xA000},
        {0xA, 8, 14, 0xA000},
        {0x5, 1, 6, 0xA000},
        {0xF, 8, 16, 0xA000},
    };
    for (const TypeCase& c : cases) {
        USHORT mask = 0xFFFF;
        ULONG word7 = (c.family << 20) | (c.sub << 16);
        EXPECT_EQ(Dhi23AbGetAdapterType(word7, &mask), c.type) << std::hex << word7;
        EXPECT_EQ(mask, c.mask) << std::hex << word7;
    }
}

class Dhi23Init : public Dhi23ModelTest {};

TEST_F(Dhi23Init, UnrecognisedTypeFailsWithCodeThree) {
    sim::corvane::Dhi23Config config;
    config.family_code = 0;
    AttachModel(config);
    ASSERT_NO_FATAL_FAILURE(Prepare());
    EXPECT_EQ(Construct(), kNoResources);
    EXPECT_EQ(constructed(), nullptr);
    EXPECT_EQ(port()->lastStatus, kDeviceError);
    EXPECT_TRUE(HasEvent(3));
    EXPECT_FALSE(model().state().port_configured);
}

TEST_F(Dhi23Init, DhiThreeRefusedOnceIsRetriedInDhiTwoMode) {
    sim::corvane::Dhi23Config config;
    config.refuse_dhi3 = sim::corvane::Dhi23Config::Dhi3Refusal::Once;
    AttachModel(config);
    ASSERT_NO_FATAL_FAILURE(Prepare("DhiMode=3"));
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    EXPECT_TRUE(model().state().port_configured);
    EXPECT_FALSE(model().state().dhi3);
    EXPECT_EQ(LastMailboxWord(kConfigPort, 1), 0u);  // the retry asks for DHI-2 mode
    EXPECT_FALSE(port()->dhi3Mode);
    EXPECT_EQ(port23()->commandEntrySize, 32);
    EXPECT_EQ(port23()->responseEntrySize, 32);
}

TEST_F(Dhi23Init, DhiThreeRefusedTwiceFailsTheBringUp) {
    sim::corvane::Dhi23Config config;
    config.refuse_dhi3 = sim::corvane::Dhi23Config::Dhi3Refusal::Always;
    AttachModel(config);
    // The second CONFIG_PORT asks for DHI-2 mode; the firmware answers it with 0xFFFF too.
    model().faults().fail_mailbox(kConfigPort, 0xFFFF, 1, 1);
    ASSERT_NO_FATAL_FAILURE(Prepare("DhiMode=3"));
    EXPECT_EQ(Construct(), kNoResources);
    EXPECT_EQ(port()->lastStatus, kDeviceError);
    EXPECT_TRUE(HasEvent(4));
    EXPECT_EQ(port()->hostMailbox, nullptr);
}

// ---- granted features ----

struct FeatureCase {
    const char* name;
    const char* parameters;
    uint32_t supported;
    bool askRedirection;  // bit 31 of the configuration record's flags word
    UCHAR dhi3, inb, crp, erbm, npiv, vsan, redirection;
};

class Dhi23Features : public Dhi23ModelTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(Dhi23Features, GrantedWordSetsThePortFlags) {
    const FeatureCase& c = GetParam();
    sim::corvane::Dhi23Config config;
    config.supported_features = c.supported;
    AttachModel(config);
    ASSERT_NO_FATAL_FAILURE(Prepare(c.parameters));
    if (c.askRedirection)
        resources().flags |= 0x80000000u;
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    EXPECT_EQ(port()->dhi3Mode, c.dhi3);
    EXPECT_EQ(port23()->inbActive, c.inb);
    EXPECT_EQ(port23()->crpActive, c.crp);
    EXPECT_EQ(port23()->erbmActive, c.erbm);
    EXPECT_EQ(port()->npivGranted, c.npiv);
    EXPECT_EQ(port()->vsanGranted, c.vsan);
    EXPECT_EQ(port()->redirectionEnabled, c.redirection);
    // Redirection (0x400) is asked for only in DHI-3 mode and only when the flags word says so.
    EXPECT_EQ((LastMailboxWord(kConfigPort, 10) & 0x400) != 0, c.askRedirection && c.dhi3);
    EXPECT_EQ(port23()->commandEntrySize, c.dhi3 ? 128 : 32);
    EXPECT_EQ(port23()->responseEntrySize, c.dhi3 ? 64 : 32);
    // ERBM asked for in DHI-3 mode moves the host group to adapter-memory word 32.
    EXPECT_EQ(port23()->hostGroupOffset, c.dhi3 ? 32u : 48u);
}

const FeatureCase kFeatureCases[] = {
    {"Dhi3AllGranted", "DhiMode=3;EnableNPIV=1", 0xEEC, true, 1, 1, 1, 1, 1, 1, 1},
    {"Dhi3NoInbNoErbm", "DhiMode=3;EnableNPIV=1", 0xEE0, false, 1, 0, 1, 0, 1, 1, 0},
    {"Dhi3NpivNotSupported", "DhiMode=3;EnableNPIV=1", 0xC4C, false, 1, 1, 1, 1, 0, 0, 0},
    {"Dhi3NpivNotAsked", "DhiMode=3;EnableNPIV=0", 0xEEC, false, 1, 1, 1, 1, 0, 0, 0},
    {"Dhi3RedirectionNotSupported", "DhiMode=3;EnableNPIV=0", 0xAEC, true, 1, 1, 1, 1, 0, 0, 0},
    {"Dhi3RedirectionNotAsked", "DhiMode=3;EnableNPIV=0", 0xEEC, false, 1, 1, 1, 1, 0, 0, 0},
    // DHI-2 mode: no DHI-3 resources are asked for, and NPIV is switched off.
    {"Dhi2", "DhiMode=2;EnableNPIV=1", 0xEEC, true, 0, 0, 0, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Granted, Dhi23Features, ::testing::ValuesIn(kFeatureCases),
                         [](const ::testing::TestParamInfo<FeatureCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- SET_VAR ----

TEST_F(Dhi23Init, PciMaxReadSendsItsCode) {
    struct Case {
        const char* value;
        uint32_t code;
        ULONG kept;
    };
    const Case cases[] = {{"512", 0, 512},
                          {"1024", 1, 1024},
                          {"2048", 2, 2048},
                          {"4096", 3, 4096},
                          {"3000", 2, 2048}};
    AttachModel();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        DhiMailbox image;
        port()->pciMaxRead = std::stoul(c.value);
        Dhi23AbFormatSetVar(&image, port(), port()->pciMaxRead);
        EXPECT_EQ(image.header.command, kSetVar);
        EXPECT_EQ(image.words[1], 0x100506u);
        EXPECT_EQ(image.words[2], c.code) << c.value;
        EXPECT_EQ(port()->pciMaxRead, c.kept) << c.value;
    }
}

// The bring-up sends SET_VAR with the code of the parameter (2,048 when it is not given).
struct SetVarCase {
    const char* name;
    const char* parameters;
    uint32_t code;
};

class Dhi23SetVar : public Dhi23ModelTest, public ::testing::WithParamInterface<SetVarCase> {};

TEST_P(Dhi23SetVar, BringUpSendsTheCodeOfPciMaxRead) {
    const SetVarCase& c = GetParam();
    AttachModel();
    ASSERT_NO_FATAL_FAILURE(Prepare(c.parameters));
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    ASSERT_EQ(model().state().last_mailbox.count(kSetVar), 1u);
    EXPECT_EQ(LastMailboxWord(kSetVar, 1), 0x100506u);
    EXPECT_EQ(LastMailboxWord(kSetVar, 2), c.code);
}

const SetVarCase kSetVarCases[] = {
    {"Max512", "PciMaxRead=512", 0},
    {"Max3000", "PciMaxRead=3000", 2},
    {"Max4096", "PciMaxRead=4096", 3},
    {"Default", "", 2},
};

INSTANTIATE_TEST_SUITE_P(Values, Dhi23SetVar, ::testing::ValuesIn(kSetVarCases),
                         [](const ::testing::TestParamInfo<SetVarCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- link speed, topology and INIT_LINK ----

TEST_F(Dhi23Init, LinkSpeedAboveTheMaximumFallsBackToAutomatic) {
    sim::corvane::Dhi23Config config;
    config.link_capability = 0x48;  // bits 3 and 6: 4 Gb/s at most
    AttachModel(config);
    ASSERT_NO_FATAL_FAILURE(Prepare("Topology=3;LinkSpeed=8;DriverTraceMask=15"));
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    EXPECT_EQ(port()->linkSpeed, 0);
    bool found = false;
    for (const auto& e : events())
        found |= e.code == 0 && e.severity == 3 && e.data == (8u << 8);
    EXPECT_TRUE(found);
    EXPECT_TRUE(EventLogged(adapter(), 1302, 8));  // with the refused LinkSpeed
    ASSERT_EQ(Enable(1), 1u);
    EXPECT_EQ(model().state().init_link_flags, 0x402 | 0x4000);
    EXPECT_EQ(LastMailboxWord(kInitLink, 3), 0u);
    EXPECT_EQ(model().state().init_link_speed, 0u);
}

TEST_F(Dhi23Init, TopologySelectsTheLinkFlags) {
    struct Case {
        const char* topology;
        uint16_t flags;
    };
    const Case cases[] = {
        {"0", 0x4004}, {"1", 0x4002}, {"2", 0x4404}, {"3", 0x4402}, {"7", 0x4404}};
    AttachModel();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        port()->topology = static_cast<USHORT>(std::stoul(c.topology));
        ASSERT_EQ(Enable(1), 1u);
        EXPECT_EQ(model().state().init_link_flags, c.flags) << c.topology;
    }
}

struct PersistCase {
    const char* name;
    uint32_t family;
    bool sent;
};

class Dhi23PersistentLinkDown : public Dhi23ModelTest,
                                public ::testing::WithParamInterface<PersistCase> {};

TEST_P(Dhi23PersistentLinkDown, InitLinkOnlyOnTypeTwentyFive) {
    const PersistCase& c = GetParam();
    sim::corvane::Dhi23Config config;
    config.family_code = c.family;
    AttachModel(config);
    ASSERT_NO_FATAL_FAILURE(Prepare("PersistLnkDn=1"));
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    EXPECT_EQ(Enable(1), 1u);
    EXPECT_EQ(model().state().last_mailbox.count(kInitLink), c.sent ? 1u : 0u);
    EXPECT_EQ(port()->persistentLinkDown, c.sent ? 0 : 1);
    // Interrupts are enabled either way.
    EXPECT_EQ(model().state().hc, 0x2000001Fu);
}

const PersistCase kPersistCases[] = {{"Type8", 0x00700000, false}, {"Type25", 0x00A00000, true}};

INSTANTIATE_TEST_SUITE_P(Types, Dhi23PersistentLinkDown, ::testing::ValuesIn(kPersistCases),
                         [](const ::testing::TestParamInfo<PersistCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- CONFIG_MSI ----

TEST_F(Dhi23Init, ConfigMsiGivesEachSourceTheNextMessage) {
    AttachModel();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    EXPECT_EQ(Enable(8), 8u);
    // Rings 0-3, link and mailbox attention in ascending HA bit order.
    const std::map<unsigned, uint8_t> expected = {{3, 0},  {7, 1},  {11, 2},
                                                  {15, 3}, {29, 4}, {30, 5}};
    EXPECT_EQ(model().state().msi_map, expected);
    DhiMailbox image;
    Dhi23AbFormatConfigMSI(&image, port());
    EXPECT_EQ(image.words[2], 0x60008888u);
    EXPECT_EQ(image.bytes[32 + (3 ^ 3)], 0);
    EXPECT_EQ(image.bytes[32 + (30 ^ 3)], 5);
}

TEST_F(Dhi23Init, OneMessageNeedsNoConfigMsi) {
    AttachModel();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    EXPECT_EQ(Enable(1), 1u);
    EXPECT_FALSE(model().state().msi_configured);
}

// ---- VPD ----

TEST_F(Dhi23Init, VpdKeywordsAreCutToTheirFields) {
    sim::corvane::Dhi23Config config;
    std::vector<uint8_t> vpd = {0x82, 4, 0, 'N', 'A', 'M', 'E'};
    std::vector<uint8_t> ro;
    auto keyword = [&](const char* k, const std::string& text) {
        ro.push_back(uint8_t(k[0]));
        ro.push_back(uint8_t(k[1]));
        ro.push_back(uint8_t(text.size()));
        ro.insert(ro.end(), text.begin(), text.end());
    };
    keyword("PN", "PART");
    keyword("SN", std::string(100, 'S'));
    keyword("V2", "MODEL-X");
    vpd.push_back(0x90);
    vpd.push_back(uint8_t(ro.size()));
    vpd.push_back(uint8_t(ro.size() >> 8));
    vpd.insert(vpd.end(), ro.begin(), ro.end());
    vpd.push_back(0x78);  // end tag
    config.vpd = vpd;
    AttachModel(config);
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    EXPECT_TRUE(port()->vpdPresent);
    ASSERT_TRUE(port()->vpdSnPresent);
    CHAR serial[128] = {};
    ASSERT_TRUE(DhiCommonGetSerialNumber(port(), serial, sizeof(serial)));
    EXPECT_EQ(std::string(serial), std::string(64, 'S'));
    ASSERT_TRUE(port()->vpdV2Present);
    EXPECT_EQ(std::string(port()->vpdModelName), "MODEL-X");
    EXPECT_FALSE(port()->vpdV1Present);
}

TEST_F(Dhi23Init, KeywordRunningPastTheImageIsCutAtItsEnd) {
    AttachModel();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_EQ(Construct(), STATUS_SUCCESS);
    std::memset(port()->vpdImage, 'Z', sizeof(port()->vpdImage));
    UCHAR* image = port()->vpdImage;
    // A read-only resource whose SN starts 5 bytes before the image ends and claims 60.
    image[0] = 0x90;
    image[1] = 0xFF;
    image[2] = 0x03;
    // Filler keywords (a length byte holds at most 255) up to byte 1016.
    const unsigned fillers[] = {255, 255, 255, 236};
    unsigned at = 3;
    for (unsigned n : fillers) {
        image[at] = 'V';
        image[at + 1] = '9';
        image[at + 2] = static_cast<UCHAR>(n);
        at += 3 + n;
    }
    ASSERT_EQ(at, 1024u - 8);
    image[1024 - 8] = 'S';
    image[1024 - 7] = 'N';
    image[1024 - 6] = 60;
    port()->vpdSnPresent = 0;
    Dhi23AbParseVpd(port());
    ASSERT_TRUE(port()->vpdSnPresent);
    EXPECT_EQ(std::string(port()->vpdSerialNumber, 5), "ZZZZZ");
    EXPECT_EQ(port()->vpdSerialNumber[5], 0);
}

// ---- failure statuses ----

TEST_F(Dhi23Init, ReadRevFailureIsAnAdapterError) {
    AttachModel();
    model().faults().fail_mailbox(0x11, 1, 1);
    ASSERT_NO_FATAL_FAILURE(Prepare());
    EXPECT_EQ(Construct(), kNoResources);
    EXPECT_EQ(port()->lastStatus, kDeviceError);
    EXPECT_TRUE(HasEvent(1));
}

// A refused bring-up command either stops the bring-up with an adapter error (last status
// 0xC0000185 and, where the text names one, a logged event with the status) or is reported and
// passed over.
struct StepFailure {
    const char* name;
    uint8_t command;
    unsigned skip;  // matching commands answered before the refused one
    UCHAR severity, code;
    bool stops;
    unsigned logged;  // event logged with the status, 0 for none
};

class Dhi23StepFailure : public Dhi23ModelTest,
                         public ::testing::WithParamInterface<StepFailure> {};

TEST_P(Dhi23StepFailure, StopsOrContinuesAsTheStepSays) {
    const StepFailure& c = GetParam();
    constexpr uint16_t kStatus = 0x0001;
    AttachModel();
    model().faults().fail_mailbox(c.command, kStatus, 1, c.skip);
    ASSERT_NO_FATAL_FAILURE(Prepare("DhiMode=2;DriverTraceMask=15"));
    EXPECT_EQ(Construct(), c.stops ? kNoResources : STATUS_SUCCESS);
    EXPECT_EQ(port()->lastStatus, c.stops ? kDeviceError : STATUS_SUCCESS);
    bool reported = false;
    for (const auto& e : events())
        reported |= e.code == c.code && e.severity == c.severity;
    EXPECT_TRUE(reported);
    if (c.logged != 0) {
        EXPECT_TRUE(EventLogged(adapter(), c.logged, kStatus));
    }
}

const StepFailure kStepFailures[] = {
    {"ConfigPort", 0x88, 0, 3, 4, true, 442},  {"SetVar", 0x21, 0, 2, 5, false, 0},
    {"ReadConfig", 0x0B, 0, 3, 6, false, 0},   {"ConfigRing0", 0x09, 0, 3, 7, true, 446},
    {"ConfigRing2", 0x09, 2, 3, 9, true, 446},
};

INSTANTIATE_TEST_SUITE_P(Commands, Dhi23StepFailure, ::testing::ValuesIn(kStepFailures),
                         [](const ::testing::TestParamInfo<StepFailure>& info) {
                             return std::string(info.param.name);
                         });

// A READ_NV the adapter refuses leaves HBAInitParm as it was before the bring-up (zero, as the
// constructor left it), not READ_REV's factor alone; the bring-up goes on.
TEST_F(Dhi23Init, AFailedReadNvLeavesHbaInitParmAsItWas) {
    AttachModel();
    model().faults().fail_mailbox(0x02, 0x0001);
    ASSERT_NO_FATAL_FAILURE(Prepare("DhiMode=2"));
    EXPECT_EQ(Construct(), STATUS_SUCCESS);
    EXPECT_EQ(Dhi23AbGetPort(port())->hbaInitParm, 0u);
}

TEST_F(Dhi23Init, ExhaustedUncachedPoolIsAMemoryError) {
    AttachModel();
    // Room for the pool header, the PCB and the ring memories, not for the FC layer's area.
    ASSERT_NO_FATAL_FAILURE(Prepare("", 4096 + 4096 + 65536 + 32768 + 2048));
    EXPECT_EQ(Construct(), kNoResources);
    EXPECT_EQ(port()->lastStatus, kNoResources);
}

}  // namespace
