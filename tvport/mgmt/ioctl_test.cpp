// The management dispatch: every documented NRVT code reaches its row (a row not built yet
// answers Status 20, a first-level code SRB_STATUS_INVALID_REQUEST), codes no dispatcher serves
// are refused with Status 20 and SRB_STATUS_INVALID_REQUEST, the extended codes pass the internal
// dispatcher first, start-I/O's admission rules, the signature routing, and requests whose
// lengths lie about the buffer (classic and SRB_EX).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tvport/mgmt/ioctl.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using tv::testing::IoTest;

constexpr size_t kStatusInData = 16;  // Status: buffer offset 44, data offset 16

uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

class IoctlTableTest : public IoTest {
  protected:
    void Begin() {
        ASSERT_NE(Boot(0x2532, "dbglevel=3"), nullptr);
        ShareTracing();
        a_->AdapterState = TV_AS_READY;
    }
    // An extended request of `data` bytes after the SRB_IO_CONTROL, Status preset to 0x55.
    sim::storport::IoctlMiniportResult Send(uint32_t code, size_t data = 128,
                                            const char* signature = "NRVT") {
        std::vector<uint8_t> bytes(data, 0);
        if (data >= kStatusInData + 4) {
            bytes[kStatusInData] = 0x55;
        }
        return adapter_->ioctl_miniport(std::string(signature, std::strlen(signature)), code,
                                        bytes);
    }
};

struct Row {
    uint32_t code;
    const char* name;
    bool extended;  // carries the extended header
};

// The documented NRVT codes and the routine (or, for work done in the dispatcher, the code's
// name) each one goes to.
const Row kNotBuilt[] = {
    {0xF000000B, "TvStartIoctlMaGetData", false},
    {0xF0006054, "TvStartIoctlLunReset", false},
    {0xF000A1C4, "TvStartIoctDiagMailbox", false},
    {0xF0001002, "TvINTLoopback", true},
    {0xF000100B, "TvProcMbxIocbGetLinkStatus", true},
    {0xF000100C, "TvINTLoopback", true},
    {0xF000100D, "TvINTUpdateOptionRom", true},
    {0xF000100E, "TvINTAddTargetDevice", true},
    {0xF000100F, "TvINTReadNvram", true},
    {0xF0001010, "TvINTWriteNvram", true},
    {0xF0001011, "TvINTSwapTargetDevice", true},
    {0xF0001012, "TvINTReadOptionRom", true},
    {0xF0001015, "TvINTGetOptionRomLayout", true},
    {0xF0001016, "TvINTGetVpd24", true},
    {0xF0001017, "TvINTUpdateVpd24", true},
    {0xF0001018, "TvINTGetLinkSpeedOfTarget", true},
    {0xF0001019, "TvINTSetLinkSpeedOfTarget", true},
    {0xF000101A, "TvINTGetSFPData", true},
    {0xF000101B, "TvINTGetExtFwTracing", true},
    {0xF000101E, "INT_CC_SAVE_SYSTEM_INFO", true},
    {0xF0001020, "TvProcMbxIocb", true},
    {0xF0001021, "INT_CC_MULTI_QUEUE_STATISTICS", true},
    {0xF0001022, "TvINTReadSFPData", true},
    {0xF0001023, "TvINTWriteSFPData", true},
    {0xF0001024, "TvINTGetFwDumpBuffer", true},
    {0xF0001041, "TvINTReloadFwAndVersions", true},
    {0xF0001042, "INT_CC_COEX_RESET", true},
    {0xF0001043, "TvINTMbxCmdPassThru", true},
    {0xF0001047, "TvINTGetFwDumpBinaryBuffer", true},
    {0xF0001048, "TvINTGetFcMctpDump", true},
    {0xF0001049, "TvINTForceFcMctpDump", true},
    {0xF000104A, "TvINTMaiboxPassThru", true},
    {0xF000104B, "TvGetTpDump", true},
    {0xF0006C9C, "TvPrintDeviceTable", true},
    {0xF0006CA0, "TvStartIoctlGetAdapterCopy", true},
    {0xF0006CA8, "IOCTL_PQM_CC_LOG_ERROR", true},
    {0xF0006CC4, "IOCTL_PQM_CC_GET_MSI_INFO", true},
    {0xF0006CC8, "IOCTL_PQM_CC_LOAD_QUENNA_FW_FILE", true},
    {0xF0001003, "TvEXTIRegisterRSCN", true},
    {0xF0001004, "TvEXTIGetRSCN", true},
    {0xF0001005, "TvEXTISendRNID", true},
    {0xF0001007, "TvEXTIDataGet", true},
    {0xF0001008, "TvEXTIDataSet", true},
    {0xF0001009, "TvEXTIScsiPassThrough", true},
    {0xF000100A, "TvEXTICTPassThrough", true},
    {0xF0001040, "TvExtElsPt", true},
};

TEST_F(IoctlTableTest, EveryDocumentedCodeReachesItsRowAndAnUnbuiltRowAnswersStatus20) {
    Begin();
    for (const Row& row : kNotBuilt) {
        const std::string line = std::string(row.name) + ": not built";
        const size_t before = CountLines(line);
        auto r = Send(row.code);
        EXPECT_EQ(CountLines(line) - before, 1u) << std::hex << row.code;
        if (!row.extended) {
            EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST) << std::hex << row.code;
            continue;
        }
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS) << std::hex << row.code;
        ASSERT_GE(r.data.size(), kStatusInData + 4) << std::hex << row.code;
        EXPECT_EQ(Le32(r.data, kStatusInData), 20u) << std::hex << row.code;
    }
}

// Inside the internal byte table, above it and outside both ranges.
TEST_F(IoctlTableTest, CodeNoDispatcherServesIsRefusedWithoutANotBuiltLine) {
    Begin();
    const size_t before = CountLines(": not built");
    const size_t unsupported = CountLines("TvStartIoctl: Unsupported IOCTL code");
    const uint32_t codes[] = {0xF0001006, 0xF0001013, 0xF0001014, 0xF000101C, 0xF000101D,
                              0xF000101F, 0xF0001000, 0xF0001025, 0xF0001044, 0xF0001046,
                              0xF0006CA4, 0xF0006CBC, 0x12345678};
    for (uint32_t code : codes) {
        auto r = Send(code);
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST) << std::hex << code;
    }
    EXPECT_EQ(CountLines(": not built"), before);
    EXPECT_EQ(CountLines("TvStartIoctl: Unsupported IOCTL code") - unsupported, std::size(codes));
}

TEST_F(IoctlTableTest, NopSucceedsWithStatus0AndNpivRequestKeepsItsHandler) {
    Begin();
    const size_t before = CountLines(": not built");
    auto nop = Send(0xF0001045);
    EXPECT_EQ(SRB_STATUS(nop.srb_status), SRB_STATUS_SUCCESS);
    ASSERT_GE(nop.data.size(), kStatusInData + 4);
    EXPECT_EQ(Le32(nop.data, kStatusInData), 0u);
    auto vp = Send(0xF0006CC0);
    EXPECT_EQ(SRB_STATUS(vp.srb_status), SRB_STATUS_SUCCESS);  // its Status is in the buffer
    EXPECT_EQ(CountLines(": not built"), before);
}

// Admission: during a dump only the three trace codes, during an option-ROM update only the
// three option-ROM codes, while disabled only the query, NVRAM and option-ROM codes go on.
TEST_F(IoctlTableTest, AdmissionRulesRefuseWithSrbStatusError) {
    Begin();
    struct Case {
        const char* state;
        uint32_t code;
        bool admitted;
    };
    const Case cases[] = {
        {"dump", 0xF0006C88, true},      {"dump", 0xF0006C8C, true},
        {"dump", 0xF0006C94, true},      {"dump", 0xF0006C90, false},
        {"dump", 0xF0001001, false},     {"dump", 0xF0001045, false},
        {"flash", 0xF000100D, true},     {"flash", 0xF0001012, true},
        {"flash", 0xF0001015, true},     {"flash", 0xF000100F, false},
        {"flash", 0xF0006C88, false},    {"disabled", 0xF0001001, true},
        {"disabled", 0xF000100D, true},  {"disabled", 0xF000100F, true},
        {"disabled", 0xF0001010, true},  {"disabled", 0xF0001012, true},
        {"disabled", 0xF0001015, true},  {"disabled", 0xF0001007, false},
        {"disabled", 0xF0006C88, false},
    };
    for (const Case& c : cases) {
        const std::string state = c.state;
        // The states are the adapter's own flag words; set for one request and put back.
        const auto dump = a_->FwDumpFlag;
        const auto flash = a_->AdditionalFlags;
        const auto flags = a_->AdapterFlags;
        if (state == "dump")
            a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
        if (state == "flash")
            a_->AdditionalFlags |= TV_ADF_FLASH_ACCESS;
        if (state == "disabled")
            a_->AdapterFlags |= TV_AF_DISABLED;
        auto r = Send(c.code);
        a_->FwDumpFlag = dump;
        a_->AdditionalFlags = flash;
        a_->AdapterFlags = flags;
        if (c.admitted) {
            EXPECT_NE(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR) << c.state << std::hex << c.code;
        } else {
            EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR) << c.state << std::hex << c.code;
        }
    }
}

// Only the NRVT four bytes, then the OEM prefixes with their own lengths, are served.
TEST_F(IoctlTableTest, SignatureRouting) {
    Begin();
    struct Case {
        const char* signature;
        bool nrvt;
        bool foreign;
    };
    const Case cases[] = {
        {"NRVT", true, false},     {"NRVTxyzw", true, false}, {"ZQVP1234", false, false},
        {"ZQOS", false, false},    {"ZEVCSMI", false, false}, {"MXTOOL", false, false},
        {"ZEVFCab", false, false}, {"ZEVCSM", false, true},   {"NRV", false, true},
        {"nrvt", false, true},     {"XYZ", false, true},
    };
    for (const Case& c : cases) {
        const size_t foreign = CountLines("TvStartIo: Not Tavrin signature");
        auto r = Send(0xF0001045, 128, c.signature);  // INT_CC_NOP succeeds only under NRVT
        EXPECT_EQ(SRB_STATUS(r.srb_status),
                  c.nrvt ? SRB_STATUS_SUCCESS : SRB_STATUS_INVALID_REQUEST)
            << c.signature;
        EXPECT_EQ(CountLines("TvStartIo: Not Tavrin signature") - foreign, c.foreign ? 1u : 0u)
            << c.signature;
    }
}

// Requests shorter than the extended header: a code with the header and no room for Status is
// refused, one with room for Status but not the whole header answers from Status alone; a
// first-level code with no data is still refused.
TEST_F(IoctlTableTest, ShortRequestsNeverReachPastTheBuffer) {
    Begin();
    for (size_t data :
         {size_t{0}, size_t{1}, size_t{15}, size_t{19}, size_t{20}, size_t{87}, size_t{88}}) {
        for (uint32_t code : {0xF0001001u, 0xF0001045u, 0xF0006C88u, 0xF000000Bu, 0xF0001006u}) {
            auto r = Send(code, data);
            const uint8_t s = SRB_STATUS(r.srb_status);
            EXPECT_TRUE(s == SRB_STATUS_SUCCESS || s == SRB_STATUS_INVALID_REQUEST)
                << std::hex << code << " " << data;
            if (s == SRB_STATUS_SUCCESS && code != 0xF0001045) {  // INT_CC_NOP writes nothing
                EXPECT_GE(data, kStatusInData + 4) << std::hex << code;
            }
        }
    }
}

// The dispatchers called as start-I/O calls them, on request blocks whose buffer is exactly as
// large as DataTransferLength says while the header's Length, RequestLen and ResponseLen claim
// more; classic and SRB_EX.
class DirectDispatchTest : public IoTest {
  protected:
    void SetUp() override {
        IoTest::SetUp();
        ASSERT_NE(Boot(0x2532), nullptr);
        a_->AdapterState = TV_AS_READY;
    }
    struct Hand {
        SCSI_REQUEST_BLOCK srb{};
        std::vector<uint64_t> ex;
        std::vector<uint8_t>* buffer;
        PVOID p() { return ex.empty() ? (PVOID)&srb : (PVOID)ex.data(); }
    };
    Hand Make(std::vector<uint8_t>& buffer, bool extended) {
        Hand h;
        h.buffer = &buffer;
        if (!extended) {
            h.srb.Length = sizeof(h.srb);
            h.srb.Function = SRB_FUNCTION_IO_CONTROL;
            h.srb.DataBuffer = buffer.empty() ? nullptr : buffer.data();
            h.srb.DataTransferLength = ULONG(buffer.size());
            return h;
        }
        h.ex.assign(32, 0);
        auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(h.ex.data());
        ex->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
        ex->SrbFunction = SRB_FUNCTION_IO_CONTROL;
        ex->SrbLength = ULONG(h.ex.size() * 8);
        ex->DataBuffer = buffer.empty() ? nullptr : buffer.data();
        ex->DataTransferLength = ULONG(buffer.size());
        return h;
    }
    static std::vector<uint8_t> Request(uint32_t code, size_t bytes, uint32_t length,
                                        uint32_t request_len, uint32_t response_len) {
        std::vector<uint8_t> b(bytes, 0);
        uint8_t header[116] = {};
        auto put = [&](size_t at, uint32_t v) { std::memcpy(header + at, &v, 4); };
        put(0, 28);
        std::memcpy(header + 4, "NRVT", 4);
        put(16, code);
        put(24, length);
        put(56, request_len);
        put(60, response_len);
        if (bytes != 0) {
            std::memcpy(b.data(), header, std::min(bytes, sizeof header));
        }
        return b;
    }
};

TEST_F(DirectDispatchTest, InternalRefusalWritesStatus20AndExtendedCodesPassItFirst) {
    for (bool extended : {false, true}) {
        auto unknown = Request(0xF0001006, 116, 88, 0, 0);
        auto h = Make(unknown, extended);
        BOOLEAN in = TRUE;
        BOOLEAN ex = TRUE;
        AsDriver(sim::kDispatchLevel, [&] {
            in = TvInIoctl(a_, h.p());
            ex = TvStartExIoctl(a_, h.p());
        });
        EXPECT_FALSE(in);
        EXPECT_FALSE(ex);
        EXPECT_EQ(Le32(unknown, 44), 20u);
        EXPECT_EQ(SrbGetSrbStatus(h.p()), SRB_STATUS_SUCCESS);  // the caller refuses the SRB

        // EXT_CC_QUERY is not the internal dispatcher's: Status 20 on the way, then its own row.
        auto query = Request(0xF0001001, 116, 88, 0, 0);
        auto q = Make(query, extended);
        AsDriver(sim::kDispatchLevel, [&] {
            in = TvInIoctl(a_, q.p());
            EXPECT_EQ(Le32(query, 44), 20u);
            query[44] = 0x77;
            ex = TvStartExIoctl(a_, q.p());
        });
        EXPECT_FALSE(in);
        EXPECT_TRUE(ex);
        EXPECT_EQ(Le32(query, 44), 12u);  // its row answers: sub-code 0 asks nothing
    }
}

TEST_F(DirectDispatchTest, LengthsLargerThanTheBufferStayInsideIt) {
    const uint32_t codes[] = {0xF0001001, 0xF0001006, 0xF0001045, 0xF0001009,
                              0xF0006C88, 0xF0006C94, 0xF0001024, 0xF0006CC0};
    for (bool extended : {false, true}) {
        for (size_t bytes : {size_t{0}, size_t{27}, size_t{28}, size_t{47}, size_t{48}, size_t{115},
                             size_t{116}, size_t{120}}) {
            for (uint32_t code : codes) {
                auto buffer = Request(code, bytes, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0);
                auto h = Make(buffer, extended);
                AsDriver(sim::kDispatchLevel, [&] {
                    if (!TvInIoctl(a_, h.p())) {
                        TvStartExIoctl(a_, h.p());
                    }
                });
                EXPECT_LE(SrbGetDataTransferLength(h.p()), bytes) << std::hex << code;
                const UCHAR s = SrbGetSrbStatus(h.p());
                EXPECT_TRUE(s == SRB_STATUS_SUCCESS || s == SRB_STATUS_INVALID_REQUEST)
                    << std::hex << code << " " << bytes;
                if (bytes < 48 && bytes >= 28 && s == SRB_STATUS_SUCCESS) {
                    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()),
                              Request(code, bytes, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0))
                        << "a buffer without room for Status is left as it was";
                }
            }
        }
    }
}

}  // namespace
