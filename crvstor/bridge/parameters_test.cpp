// Parameter table: scanning, full parse with defaults, import of present values only, bit
// fields of the option word, the value table, and the NPIV import guard.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/testing/crv_fixture.h"

namespace {

using crv::testing::CrvAdapterTest;

class ParameterTest : public CrvAdapterTest {
  protected:
    ParameterTest() {
        CrvStorUtilInitParamTable(adapter()->parameterValues);
        CrvStorUtilInitParamSlots(adapter());
    }
    ULONG Value(ULONG row) { return CrvStorUtilGetParamValue(adapter()->parameterValues, row); }
    void Parse(const char* text, bool onlyPresent = false) {
        CrvStorUtilParseParameters(adapter(), text, onlyPresent ? TRUE : FALSE);
    }
};

// Defaults of rows 0-50 as the table documents them.
constexpr ULONG kDefaults[CRV_PARAM_ROW_COUNT] = {
    2,  2,  3,       0,  8,   1,    0,  30, 0, 3, 30, 32, 0, 1,   2, 2, 0,
    0,  16, 2000000, 64, 512, 256,  14, 15, 0, 4, 1,  1,  0, 0,   0, 0, 0,
    16, 8,  16,      3,  0,   2048, 0,  0,  0, 0, 4,  1,  0, 256, 0, 0, 1};

TEST_F(ParameterTest, TableHas51RowsAndAnEndRow) {
    EXPECT_EQ(CrvDriver.parameterRowCount, 51u);
    EXPECT_EQ(CrvParameterTable[51].type, (ULONG)CRV_PARAM_TYPE_END);
    EXPECT_EQ(CrvParameterTable[51].name[0], '\0');
    EXPECT_STREQ(CrvParameterTable[0].name, "AbortStatus");
    EXPECT_STREQ(CrvParameterTable[50].name, "BBCRecovery");
}

TEST_F(ParameterTest, EmptyStringGivesEveryDefault) {
    Parse("");
    for (ULONG row = 0; row < CRV_PARAM_ROW_COUNT; row++) {
        EXPECT_EQ(Value(row), kDefaults[row]) << CrvParameterTable[row].name;
    }
    // The option word as its five defaults lay it out: Class 3, EnableAck0, ScanDown,
    // Topology 2, ExternalDIF.
    EXPECT_EQ(adapter()->optionWord, 0x3u | 0x4u | 0x80u | (2u << 8) | (1u << 20));
}

struct ScanCase {
    const char* text;
    ULONG row;
    ULONG expected;
};

// Case names keep the '=' and ';' of a parameter string, which tell several cases apart.
std::string SpelledOut(const char* text) {
    std::string spelled;
    for (const char* p = text; *p; ++p) {
        spelled += *p == '='   ? std::string(" is ")
                   : *p == ';' ? std::string(" then ")
                               : std::string(1, *p);
    }
    return spelled;
}

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParameterScanTest : public ParameterTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ParameterScanTest, FullParseYieldsValueOrDefault) {
    const ScanCase& c = GetParam();
    // The string in memory of exactly its size: reading past its end is caught.
    size_t size = std::strlen(c.text) + 1;
    std::unique_ptr<char[]> text(new char[size]);
    std::memcpy(text.get(), c.text, size);
    Parse(text.get());
    EXPECT_EQ(Value(c.row), c.expected) << "\"" << c.text << "\"";
    EXPECT_EQ(std::string(text.get()), std::string(c.text)) << "the string was modified";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterScanTest,
    ::testing::Values(
        ScanCase{"AbortStatus=;AbortStatus=6", CRV_ROW_ABORT_STATUS,
                 6},  // empty value, later entry decides
        ScanCase{"AbortStatus=6;AbortStatus=7", CRV_ROW_ABORT_STATUS, 6},  // first value decides
        ScanCase{" ABORTSTATUS = 0x1F ;", CRV_ROW_ABORT_STATUS, 31},  // case, blanks, hexadecimal
        ScanCase{"\tQueueDepth\t=\t64\t;", CRV_ROW_QUEUE_DEPTH, 64},  // tabs
        ScanCase{"QueueDepth=0X40", CRV_ROW_QUEUE_DEPTH, 64},  // upper-case prefix and digits
        ScanCase{"AbortStatusX=6", CRV_ROW_ABORT_STATUS, 2},   // longer keyword: no match
        ScanCase{"XAbortStatus=6;AbortStatus=9", CRV_ROW_ABORT_STATUS, 9},  // other entries skipped
        ScanCase{"QueueDepth=255", CRV_ROW_QUEUE_DEPTH, 32},                // above maximum
        ScanCase{"QueueDepth=0", CRV_ROW_QUEUE_DEPTH, 32},                  // below minimum
        ScanCase{"TraceBufSiz=300000k", CRV_ROW_TRACE_BUF_SIZ, 2000000},    // trailing letter
        ScanCase{"TraceBufSiz=0x3D090", CRV_ROW_TRACE_BUF_SIZ, 250000},
        ScanCase{"QueueDepth=6x;QueueDepth=7", CRV_ROW_QUEUE_DEPTH, 32},  // malformed ends the scan
        ScanCase{"QueueDepth=0x", CRV_ROW_QUEUE_DEPTH, 32},               // prefix without digits
        ScanCase{"QueueDepth=", CRV_ROW_QUEUE_DEPTH, 32},                 // ends after '='
        ScanCase{"QueueDepth 64", CRV_ROW_QUEUE_DEPTH, 32},               // no '='
        ScanCase{"AbortSt", CRV_ROW_ABORT_STATUS, 2},                     // ends inside the name
        ScanCase{"QueueDepth=4294967306", CRV_ROW_QUEUE_DEPTH,
                 32},  // 2^32 + 10 does not wrap to 10
        ScanCase{"QueueDepth=0x10000000A", CRV_ROW_QUEUE_DEPTH, 32},  // nine hex digits
        ScanCase{"DriverTraceMask=4294967295", CRV_ROW_DRIVER_TRACE_MASK, 0},
        ScanCase{"LinkTimeOut=200", CRV_ROW_LINK_TIME_OUT, 200},
        ScanCase{"LinkTimeOut=300", CRV_ROW_LINK_TIME_OUT, 30},
        ScanCase{"AbortStatus=1", CRV_ROW_ABORT_STATUS, 2},        // success: refused
        ScanCase{"AbortStatus=0", CRV_ROW_ABORT_STATUS, 2},        // pending: refused
        ScanCase{"AbortStatus=0x41", CRV_ROW_ABORT_STATUS, 2},     // status part 1 with flags
        ScanCase{"AbortStatus=0x42", CRV_ROW_ABORT_STATUS, 0x42},  // status part 2 with flags
        ScanCase{"UnavailStatus=0x80", CRV_ROW_UNAVAIL_STATUS, 14},
        ScanCase{"UnavailStatus=4", CRV_ROW_UNAVAIL_STATUS, 4},
        ScanCase{"NumNVMENode=512", CRV_ROW_NUM_NVME_NODE, 512}),
    [](const ::testing::TestParamInfo<ScanCase>& info) {
        return sim::testing::CaseName(SpelledOut(info.param.text));
    });

TEST_F(ParameterTest, ScannerReturnsNotFoundForAbsentAndMalformed) {
    EXPECT_EQ(CrvStorUtilScanParameter(nullptr, "QueueDepth"), CRV_PARAM_NOT_FOUND);
    EXPECT_EQ(CrvStorUtilScanParameter("QueueDepth=12", "QueueDepth"), 12u);
    EXPECT_EQ(CrvStorUtilScanParameter("Queue", "QueueDepth"),
              CRV_PARAM_NOT_FOUND);  // name longer than string
    EXPECT_EQ(CrvStorUtilScanParameter("QueueDepth=-1", "QueueDepth"), CRV_PARAM_NOT_FOUND);
    EXPECT_EQ(CrvStorUtilScanParameter("QueueDepth=4294967295", "QueueDepth"), CRV_PARAM_NOT_FOUND);
}

TEST_F(ParameterTest, FieldsReceiveTheirWidth) {
    adapter()->NodeTimeOut = 0xAABBCC00;  // u32 field of an 8-bit row: only the low byte changes
    adapter()->NumNVMEIOQ = 0;
    Parse("NodeTimeOut=0x7F;NumNVMENode=0x1FF;PerfMode=65535");
    EXPECT_EQ(adapter()->NodeTimeOut, 0xAABBCC7Fu);
    EXPECT_EQ(adapter()->NumNVMENode, 0x1FF);
    EXPECT_EQ(adapter()->PerfMode, 65535);
    EXPECT_EQ(adapter()->NumNVMEIOQ, 16);  // neighbour field got its own default
}

TEST_F(ParameterTest, TopologyWritesOnlyBits8And9) {
    const ULONG others = ~(0x3u | 0x4u | 0x80u | 0x300u | 0x100000u);
    adapter()->optionWord = 0xA5A5A5A5u;
    Parse("Topology=1");
    EXPECT_EQ(adapter()->optionWord,
              (0xA5A5A5A5u & others) | 0x3u | 0x4u | 0x80u | 0x100u | 0x100000u);
    EXPECT_EQ(Value(CRV_ROW_TOPOLOGY), 1u);

    // Import: only Topology's bits change.
    ULONG before = adapter()->optionWord;
    Parse("Topology=3", true);
    EXPECT_EQ(adapter()->optionWord, (before & ~0x300u) | 0x300u);
    Parse("Class=2", true);
    EXPECT_EQ(adapter()->optionWord & 0x3u, 2u);
    EXPECT_EQ(adapter()->optionWord & 0x300u, 0x300u);
}

TEST_F(ParameterTest, ImportChangesOnlyPresentValidValues) {
    Parse("QueueDepth=64;LinkSpeed=16");
    Parse("QueueDepth=255;AbortStatus=1;NodeTimeOut=45", true);
    EXPECT_EQ(Value(CRV_ROW_QUEUE_DEPTH), 64u);  // out of range: untouched
    EXPECT_EQ(Value(CRV_ROW_ABORT_STATUS), 2u);  // success status: untouched
    EXPECT_EQ(Value(CRV_ROW_NODE_TIME_OUT), 45u);
    EXPECT_EQ(Value(CRV_ROW_LINK_SPEED), 16u);  // absent: untouched
    EXPECT_EQ(adapter()->parameterSlots[CRV_ROW_NODE_TIME_OUT].value, 45u);
}

TEST_F(ParameterTest, LiteralStringIsParsedInPlace) {
    // A literal lives in read-only memory: a write to it would fault.
    static const char kForce[] = "EnableNPIV=1;";
    adapter()->EnableNPIV = 0;
    Parse(kForce, true);
    EXPECT_EQ(adapter()->EnableNPIV, 1);
}

TEST_F(ParameterTest, ValueTableMirrorsTheFields) {
    Parse("");
    adapter()->QueueDepth = 77;
    adapter()->NodeTimeOut = 0x1234;
    adapter()->optionWord = (adapter()->optionWord & ~0x300u) | 0x300u;
    CrvStorUtilUpdateParamValues(adapter());
    EXPECT_EQ(Value(CRV_ROW_QUEUE_DEPTH), 77u);
    EXPECT_EQ(Value(CRV_ROW_NODE_TIME_OUT), 0x34u);
    EXPECT_EQ(Value(CRV_ROW_TOPOLOGY), 3u);

    const CrvParameterValue& row = adapter()->parameterValues[CRV_ROW_UNAVAIL_STATUS];
    EXPECT_EQ(row.index, (ULONG)CRV_ROW_UNAVAIL_STATUS);
    EXPECT_EQ(row.minimum, 0u);
    EXPECT_EQ(row.maximum, 255u);
    EXPECT_EQ(row.defaultValue, 14u);
    EXPECT_EQ(row.attributesLow, 0xF008);
    EXPECT_EQ(row.attributesHigh, 0x1);
    EXPECT_STREQ(row.description,
                 "Sets NT SRB ERR status for unavailable device, def=SRB_STATUS_BUS_RESET (0x0E)");
    EXPECT_EQ(adapter()->parameterValues[51].index, 51u);
}

struct GuardCase {
    const char* text;
    UCHAR npiv;
    ULONG vportId;  // 0: no virtual port in use
    ULONG expected;
};

void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" npiv " << int(c.npiv) << " vport " << c.vportId;
}

class ParameterGuardTest : public ParameterTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(ParameterGuardTest, RefusesSwitchingNpivOffWhileVportsExist) {
    const GuardCase& c = GetParam();
    adapter()->EnableNPIV = c.npiv;
    if (c.vportId != 0) {
        adapter()->vportTable.inUseMap[c.vportId / 32] |= 1u << (c.vportId % 32);
    }
    adapter()->vportTable.inUseMap[0] |= 1;  // id 0, the physical port, never counts
    EXPECT_EQ(CrvStorUtilCheckParam(adapter(), c.text), c.expected) << "\"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterGuardTest,
    ::testing::Values(GuardCase{"EnableNPIV=0", 1, 0, 0}, GuardCase{"EnableNPIV=0", 1, 5, 2},
                      GuardCase{"EnableNPIV=0;", 1, 5, 2},
                      GuardCase{"enablenpiv = 0x0 ;", 1, 255, 2},
                      GuardCase{"QueueDepth=8;EnableNPIV=0;", 1, 40, 2},
                      GuardCase{"EnableNPIV=1", 1, 5, 0}, GuardCase{"QueueDepth=8", 1, 5, 0},
                      GuardCase{"EnableNPIV=0", 0, 5, 0}),
    [](const ::testing::TestParamInfo<GuardCase>& info) {
        const GuardCase& c = info.param;
        return sim::testing::CaseName(SpelledOut(c.text) + " npiv " + std::to_string(c.npiv) +
                                      " vport " + std::to_string(c.vportId));
    });

}  // namespace
