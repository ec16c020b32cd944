// The DriverParameter string: the lookup's syntax and results, the keyword table's narrowing,
// ranges and defaults, the flag effects, and the readers of transfer size, command scheme and
// the MSI-X message range.
#include <string>

#include <gtest/gtest.h>

#include "tvport/core/params.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

LONG Lookup(const std::string& text, const char* keyword) {
    std::string copy = text;
    return TvParseRegistryString(copy.data(), keyword);
}

TEST_F(TvTest, ParseRegistryStringResultsOfTheLookupRules) {
    struct Case {
        const char* string;
        const char* keyword;
        LONG result;
    } cases[] = {
        {"DbgLevel=3", "dbglevel", 3},              // lower-cased first
        {"dbglevel = 0x2 ;dump=1", "dbglevel", 2},  // blanks around '=' and before ';'
        {"dbglevel = 0x2 ;dump=1", "dump", 1},
        {"dump;dbglevel=3", "dump", -1},  // no '=': the next item is no number
        {"dbglevel=3;dump", "dump", 0},   // no '=' and no next item
        {"ts=0x1g", "ts", -1},            // a letter beyond f
        {"ts=12a", "ts", -1},
        {"ts=", "ts", 0},                       // empty value at the end
        {"ts=0x", "ts", 0},                     // "0x" alone
        {"fwdumpmq=1;fwdump=2", "fwdump", -1},  // prefix match shadows the item
        {"fwdumpmq=1;fwdump=2", "fwdumpmq", 1},
        {"a=1", "dbglevel", -1},     // keyword longer than the string
        {"qd=4294967296", "qd", 0},  // wraps at 2^32
        {"qd=4294967297", "qd", 1},
        {"  12;ts\t=\t0x10", "ts", 16},  // bytes outside letters skipped
        {"xts=1", "ts", -1},             // an item must begin with the keyword
        {"nq=5 6", "nq", 5},             // a blank ends the value
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Lookup(c.string, c.keyword), c.result) << c.string << " / " << c.keyword;
    }
}

TEST_F(TvTest, ParseRegistryStringLowerCasesTheStringInPlace) {
    char text[] = "DbgLevel=3;DUMP=1";
    EXPECT_EQ(TvParseRegistryString(text, "dump"), 1);
    EXPECT_STREQ(text, "dbglevel=3;dump=1");
    EXPECT_EQ(TvParseRegistryString(nullptr, "dump"), -1);
}

ULONG Read(const std::string& text, TvParameterId id) {
    std::string copy = text;
    return TvReadParameter(copy.empty() ? nullptr : copy.data(), id);
}

TEST_F(TvTest, ReadParameterNarrowsToTheStoredWidthBeforeTheRange) {
    EXPECT_EQ(Read("snsget=512", TV_PARAM_SNSGET), 0u);  // a byte: 512 is 0
    EXPECT_EQ(Read("snsget=6", TV_PARAM_SNSGET), 3u);    // above 5: 3
    EXPECT_EQ(Read("", TV_PARAM_SNSGET), 3u);
    EXPECT_EQ(Read("qd=65537", TV_PARAM_QD), 1u);  // 16 bits
    EXPECT_EQ(Read("qd=300", TV_PARAM_QD), 0u);    // outside 1-254: the default
    EXPECT_EQ(Read("fabricdevicecount=15", TV_PARAM_FABRICDEVICECOUNT), 130u);
    EXPECT_EQ(Read("fabricdevicecount=2048", TV_PARAM_FABRICDEVICECOUNT), 2048u);
    EXPECT_EQ(Read("fabricdevicecount=67584", TV_PARAM_FABRICDEVICECOUNT),
              130u);  // checked at full width
    EXPECT_EQ(Read("numnpiv=128", TV_PARAM_NUMNPIV), 128u);
    EXPECT_EQ(Read("numnpiv=129", TV_PARAM_NUMNPIV), 0u);
    EXPECT_EQ(Read("resetdelay=0", TV_PARAM_RESETDELAY), 4u);
    EXPECT_EQ(Read("resetdelay=300", TV_PARAM_RESETDELAY), 44u);  // a byte
}

struct SchemeCase {
    const char* string;
    ULONG transfer;
    ULONG breaks;
    UCHAR scheme;
    ULONG srb_extension;
};

TEST_F(TvTest, ApplyCommandSchemeTransferSizeAndSchemeTogether) {
    const SchemeCase cases[] = {
        {"", 0x80000, 0x81, 12, 6820},
        {"ts=1", 0x10000, 17, 12, 6820},
        {"ts=5;bs=10", 0x100000, 257, 12, 6820},  // 10 is raised above 129 breaks
        {"ts=4;bs=10", 0x80000, 129, 10, 6820},
        {"bs=11", 0x80000, 129, 11, 6748},
        {"bs=13", 0x80000, 129, 10, 6820},        // any other value becomes 10
        {"ts=6;bs=20", 0x100000, 257, 20, 6384},  // 513 breaks do not fit scheme 20: capped
        {"ts=5;bs=20", 0x100000, 257, 20, 6384},
        {"ts=7", 0x80000, 0x81, 12, 6820},  // outside 1-6: the default
    };
    for (const SchemeCase& c : cases) {
        BareRecord record;
        std::string text = c.string;
        PCHAR string = text.empty() ? nullptr : text.data();
        TvApplyTransferSize(record.get(), string);
        const ULONG size = TvApplyCommandScheme(record.get(), string);
        EXPECT_EQ(record->MaxTransferLength, c.transfer) << c.string;
        EXPECT_EQ(record->NumPhysicalBreaks, c.breaks) << c.string;
        EXPECT_EQ(record->CommandScheme, c.scheme) << c.string;
        EXPECT_EQ(size, c.srb_extension) << c.string;
    }
}

TEST_F(TvTest, ApplyParameterFlagEffectsFollowTheTable) {
    BareRecord record;
    std::string text = "tgls=0;nvflash=1;fcdmp=0;configrequired=2;vfconly=1;dpc=0";
    TvApplyParameter(record.get(), text.data(), TV_PARAM_TGLS);
    TvApplyParameter(record.get(), text.data(), TV_PARAM_NVFLASH);
    TvApplyParameter(record.get(), text.data(), TV_PARAM_FCDMP);
    TvApplyParameter(record.get(), text.data(), TV_PARAM_CONFIGREQUIRED);
    TvApplyParameter(record.get(), text.data(), TV_PARAM_VFCONLY);
    record->DpcWord = TV_DPC_RESPONSES_IN_DPC;
    TvApplyParameter(record.get(), text.data(), TV_PARAM_DPC);
    EXPECT_EQ(record->ExtraFlags & TV_XF_TGLS, 0u);
    EXPECT_NE(record->ExtraFlags & TV_XF_NVFLASH, 0u);
    EXPECT_NE(record->FwDumpFlag & TV_FWD_DISABLED, 0);
    EXPECT_EQ(record->AdapterFlags & TV_AF_CONFIG_REQUIRED, 0u);  // any value but 1 clears
    EXPECT_NE(record->VPFlags & TV_VPF_VFCONLY, 0u);
    EXPECT_EQ(record->DpcWord & TV_DPC_RESPONSES_IN_DPC, 0);

    std::string other = "tgls=1";  // absent or any other value sets it
    TvApplyParameter(record.get(), other.data(), TV_PARAM_TGLS);
    EXPECT_NE(record->ExtraFlags & TV_XF_TGLS, 0u);
}

TEST_F(TvTest, ApplyDefaultSwitchesFourSwitchesAreOffWithoutAString) {
    BareRecord without;
    TvApplyDefaultSwitches(without.get(), nullptr);
    TvApplyParameter(without.get(), nullptr, TV_PARAM_TGLS);
    EXPECT_EQ(without->ExtraFlags & TV_XF_TGLS, 0u);
    EXPECT_EQ(without->AdditionalFlags & TV_ADF_FULL_DUMP, 0);
    EXPECT_EQ(without->ExtraFlags2 & TV_XF2_FWDUMPMQ, 0u);
    EXPECT_EQ(without->ExtraFlags3 & TV_XF3_NEWBUSYRETRY, 0u);
    EXPECT_NE(without->ExtendedFlags & TV_EF_ULPTO, 0u);  // the other default-on switches stay on
    EXPECT_NE(without->ExtendedFlags & TV_EF_REGNS, 0u);

    BareRecord with;
    std::string text = "dump=0";
    TvApplyDefaultSwitches(with.get(), text.data());
    TvApplyParameter(with.get(), text.data(), TV_PARAM_TGLS);
    EXPECT_NE(with->ExtraFlags & TV_XF_TGLS, 0u);
    EXPECT_NE(with->AdditionalFlags & TV_ADF_FULL_DUMP, 0);
    EXPECT_NE(with->ExtraFlags2 & TV_XF2_FWDUMPMQ, 0u);
    EXPECT_NE(with->ExtraFlags3 & TV_XF3_NEWBUSYRETRY, 0u);
}

TEST_F(TvTest, GetRegpMsgRangeTakesARangeInsideTheTable) {
    struct Case {
        const char* string;
        USHORT first;
        USHORT last;
    } cases[] = {
        {"firstmsg=2;lastmsg=5", 2, 5},
        {"firstmsg=2;lastmsg=1", 0, 0},  // last below first: no range
        {"firstmsg=2;lastmsg=9", 0, 0},  // beyond the 8-entry table
        {"firstmsg=0;lastmsg=3", 0, 3},
    };
    for (const Case& c : cases) {
        BareRecord record;
        record->MsixControl = 7;  // table size 8
        std::string text = c.string;
        TvGetRegpMsgRange(record.get(), text.data());
        EXPECT_EQ(record->MsixTableSize, 8) << c.string;
        EXPECT_EQ(record->FirstMsg, c.first) << c.string;
        if (c.first != 0) {
            EXPECT_EQ(record->LastMsg, c.last) << c.string;
        }
    }
    BareRecord limited;
    limited->FirstMsg = 3;
    std::string text = "limitmsg=0";
    TvGetRegpLimitMsg(limited.get(), text.data());
    EXPECT_EQ(limited->FirstMsg, 0);
}

TEST_F(TvTest, GetRegpNumaPerfNumaOnlyWhenAsked) {
    BareRecord record;
    record->Qom = TV_QOM_NUMA_PERF;
    TvGetRegpNumaPerf(record.get(), nullptr);
    EXPECT_EQ(record->Qom, 0u);
    std::string text = "numa=1;testnuma=1;poolcont=1";
    TvGetRegpNumaPerf(record.get(), text.data());
    TvGetRegpPoolCont(record.get(), text.data());
    EXPECT_EQ(record->Qom, TV_QOM_NUMA_PERF | TV_QOM_TEST_NUMA | TV_QOM_POOL_CONTIGUOUS);
}

}  // namespace
}  // namespace tv::testing
