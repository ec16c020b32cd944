// The NRVT code-to-handler table of the management dispatch: every documented code reaches
// its row, a row whose handler is not built answers INVALID_REQUEST with "Name: not built", an
// unknown code is refused without one, and the NPIV request keeps its handler.
#include <gtest/gtest.h>

#include <string>

#include "tvport/mgmt/ioctl.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using tv::testing::IoTest;

class IoctlTableTest : public IoTest {
  protected:
    void Begin() {
        ASSERT_NE(Boot(0x2532, "dbglevel=3"), nullptr);
        ShareTracing();
        a_->AdapterState = TV_AS_READY;
    }
};

struct Row {
    uint32_t code;
    const char* name;
};

// The documented NRVT codes and the routine (or, for work done in the dispatcher, the code's
// name) each one goes to.
const Row kNotBuilt[] = {
    {0xF000000B, "TvStartIoctlMaGetData"},
    {0xF0006054, "TvStartIoctlLunReset"},
    {0xF000A144, "TvStartIoctlForceRcpDump"},
    {0xF000A1C4, "TvStartIoctDiagMailbox"},
    {0xF0001002, "TvINTLoopback"},
    {0xF000100B, "TvProcMbxIocbGetLinkStatus"},
    {0xF000100C, "TvINTLoopback"},
    {0xF000100D, "TvINTUpdateOptionRom"},
    {0xF000100E, "TvINTAddTargetDevice"},
    {0xF000100F, "TvINTReadNvram"},
    {0xF0001010, "TvINTWriteNvram"},
    {0xF0001011, "TvINTSwapTargetDevice"},
    {0xF0001012, "TvINTReadOptionRom"},
    {0xF0001015, "TvINTGetOptionRomLayout"},
    {0xF0001016, "TvINTGetVpd24"},
    {0xF0001017, "TvINTUpdateVpd24"},
    {0xF0001018, "TvINTGetLinkSpeedOfTarget"},
    {0xF0001019, "TvINTSetLinkSpeedOfTarget"},
    {0xF000101A, "TvINTGetSFPData"},
    {0xF000101B, "TvINTGetExtFwTracing"},
    {0xF000101E, "INT_CC_SAVE_SYSTEM_INFO"},
    {0xF0001020, "TvProcMbxIocb"},
    {0xF0001021, "INT_CC_MULTI_QUEUE_STATISTICS"},
    {0xF0001022, "TvINTReadSFPData"},
    {0xF0001023, "TvINTWriteSFPData"},
    {0xF0001024, "TvINTGetFwDumpBuffer"},
    {0xF0001041, "TvINTReloadFwAndVersions"},
    {0xF0001042, "INT_CC_COEX_RESET"},
    {0xF0001043, "TvINTMbxCmdPassThru"},
    {0xF0001045, "INT_CC_NOP"},
    {0xF0001047, "TvINTGetFwDumpBinaryBuffer"},
    {0xF0001048, "TvINTGetFcMctpDump"},
    {0xF0001049, "TvINTForceFcMctpDump"},
    {0xF000104A, "TvINTMaiboxPassThru"},
    {0xF000104B, "TvGetTpDump"},
    {0xF0006C88, "TvStartIoctlGetTraceBuffer"},
    {0xF0006C8C, "TvStartIoctlSetTraceLevel"},
    {0xF0006C90, "TvStartIoctlDumpRcp"},
    {0xF0006C94, "TvStartIoctlGetTraceInitParams"},
    {0xF0006C98, "TvStartIoctlSetTimeStampLog"},
    {0xF0006C9C, "TvPrintDeviceTable"},
    {0xF0006CA0, "TvStartIoctlGetAdapterCopy"},
    {0xF0006CA8, "IOCTL_PQM_CC_LOG_ERROR"},
    {0xF0006CC4, "IOCTL_PQM_CC_GET_MSI_INFO"},
    {0xF0006CC8, "IOCTL_PQM_CC_LOAD_QUENNA_FW_FILE"},
    {0xF0001001, "TvEXTIQuery"},
    {0xF0001003, "TvEXTIRegisterRSCN"},
    {0xF0001004, "TvEXTIGetRSCN"},
    {0xF0001005, "TvEXTISendRNID"},
    {0xF0001007, "TvEXTIDataGet"},
    {0xF0001008, "TvEXTIDataSet"},
    {0xF0001009, "TvEXTIScsiPassThrough"},
    {0xF000100A, "TvEXTICTPassThrough"},
    {0xF0001040, "TvExtElsPt"},
};

TEST_F(IoctlTableTest, EveryDocumentedCodeReachesItsNotBuiltRow) {
    Begin();
    for (const Row& row : kNotBuilt) {
        const std::string line = std::string(row.name) + ": not built";
        const size_t before = CountLines(line);
        auto r = adapter_->ioctl_miniport("NRVT", row.code, std::vector<uint8_t>(64));
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST) << std::hex << row.code;
        EXPECT_EQ(CountLines(line) - before, 1u) << std::hex << row.code;
    }
}

TEST_F(IoctlTableTest, UnknownCodeIsRefusedWithoutANotBuiltLine) {
    Begin();
    const size_t before = CountLines(": not built");
    for (uint32_t code : {0xF0001006u, 0xF0001013u, 0xF0001044u, 0xF0006CA4u, 0x12345678u}) {
        auto r = adapter_->ioctl_miniport("NRVT", code, std::vector<uint8_t>(64));
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST) << std::hex << code;
    }
    EXPECT_EQ(CountLines(": not built"), before);
}

TEST_F(IoctlTableTest, NpivRequestKeepsItsHandler) {
    Begin();
    const size_t before = CountLines(": not built");
    auto r = adapter_->ioctl_miniport("NRVT", 0xF0006CC0, std::vector<uint8_t>(64));
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);  // its Status is in the buffer
    EXPECT_EQ(CountLines(": not built"), before);
}

}  // namespace
