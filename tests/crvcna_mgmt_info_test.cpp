// A management tool reads crvcna's identity, parameters and information from user mode on a
// DHI-4 and a DHI-2/3 port, imports a parameter string and switches the debug behaviours.
// Layouts and values are the documented ones; every request is also sent one byte short and
// with hostile counts and indexes, which must end in INVALID_REQUEST without touching memory
// beyond the request (the host's checks and the sanitizers watch).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/byte_order.h"
#include "platform/storport/port.h"
#include "tests/crvcna_scenario.h"

namespace {

using Bytes = std::vector<uint8_t>;
using crv::testing::AdapterCase;

constexpr uint8_t kSuccess = 0x01;
constexpr uint8_t kInvalidRequest = 0x06;
// A request's bytes ahead of the payload in the 32-bit layout. Sizes quoted for a whole request
// subtract it, so 108 leaves 80 payload bytes.
constexpr size_t kHeader = 28;

uint32_t Le32(const Bytes& b, size_t at) {
    return sim::le32(b.data(), at);
}
uint16_t Le16(const Bytes& b, size_t at) {
    return sim::le16(b.data(), at);
}
void PutLe32(Bytes& b, size_t at, uint32_t v) {
    sim::put_le32(b.data(), at, v);
}
// Reads a fixed field of n bytes and cuts it at the first NUL. A field without one comes back
// whole, because find then returns npos. The buffer must hold at + n bytes.
std::string Text(const Bytes& b, size_t at, size_t n) {
    std::string s(reinterpret_cast<const char*>(b.data() + at), n);
    return s.substr(0, s.find('\0'));
}

// Compared byte for byte with what the driver returns, so no byte order is applied. The two names
// differ only in their first byte, which catches a reply that swaps them.
const Bytes kPortName = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
const Bytes kNodeName = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};

class CrvcnaMgmtInfo : public crv::testing::CrvcnaScenario,
                       public ::testing::WithParamInterface<AdapterCase> {
  protected:
    // The registry values go in before Start, so that the driver finds them when it loads. The
    // tests later expect both of them back: the queue depth in the parameter rows and SIMHOST7 as
    // the host name.
    void Boot() {
        AddAdapter(GetParam());
        // 8 is within the parameter's range of 1 to 254 but differs from its default of 32, so a
        // row showing 8 proves that the registry was read.
        SetParameters("QueueDepth=8");
        host.registry().set_sz(
            "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
            "ComputerName", "SIMHOST7");
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        host.run_for(5 * sim::kSecond);
    }
    void TearDown() override {
        // The pointer is still null when the adapter failed to start. The adapter is stopped
        // before the base class tears down the host it runs on.
        if (adapter_ != nullptr)
            adapter_->stop();
        crv::testing::CrvcnaScenario::TearDown();
    }
    // `payload` goes after the header; in the 64-bit layout four pad bytes come first, so
    // `payload` starts at byte 32 either way.
    sim::storport::IoctlMiniportResult Send(uint32_t code, Bytes payload, bool layout64 = false,
                                            int8_t mode = UserMode) {
        // The tests index the returned data from the payload's start in both layouts, so one set
        // of offsets serves the 32-bit and the 64-bit form.
        return crv::testing::SendKt6000(adapter_, code, std::move(payload), layout64, mode);
    }
    bool Dhi4() const { return !GetParam().dhi23; }
    sim::storport::Adapter* adapter_ = nullptr;
};

TEST_P(CrvcnaMgmtInfo, BuildTextAndRevisionNameTheDriverAndThePort) {
    Boot();
    EXPECT_EQ(Send(0x80000003, Bytes(108 - kHeader - 1, 0)).srb_status, kInvalidRequest);
    auto text = Send(0x80000003, Bytes(108 - kHeader, 0xCC));
    ASSERT_EQ(text.srb_status, kSuccess);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the date after it open.
    EXPECT_EQ(Text(text.data, 0, 70).rfind("Storport Miniport SW_DATE: ", 0), 0u);
    // The text field takes 70 of the 80 bytes. The last ten must still hold the fill pattern.
    EXPECT_EQ(Bytes(text.data.begin() + 70, text.data.end()), Bytes(10, 0xCC));

    for (bool layout64 : {false, true}) {
        SCOPED_TRACE(layout64);
        EXPECT_EQ(Send(0x8000010C, Bytes(11, 0), layout64).srb_status, kInvalidRequest);
        // Twelve bytes are the exact minimum: a four-byte revision followed by the eight-byte port
        // name.
        auto rev = Send(0x8000010C, Bytes(12, 0), layout64);
        ASSERT_EQ(rev.srb_status, kSuccess);
        EXPECT_EQ(Le32(rev.data, 0), 47u);
        EXPECT_EQ(Bytes(rev.data.begin() + 4, rev.data.begin() + 12), kPortName);
    }
}

TEST_P(CrvcnaMgmtInfo, DriverInformationFillsTheRecordOfTheAskedVersion) {
    Boot();
    struct Case {
        uint8_t version;
        size_t size;
        uint32_t returnCode;
    };
    // Each version has its own record length. Version 7 is unknown and answers return code 1, yet
    // it is still filled at version 5's length of 152; version 0 gets the same length with return
    // code 0.
    const Case cases[] = {{1, 100, 0}, {2, 132, 0}, {3, 136, 0}, {4, 148, 0},
                          {5, 152, 0}, {7, 152, 1}, {0, 152, 0}};
    for (const Case& c : cases) {
        for (bool layout64 : {false, true}) {
            SCOPED_TRACE(std::to_string(c.version) + (layout64 ? " 64" : " 32"));
            // The version byte has to be set here too, because it decides the length required: 99
            // bytes are too few for version 1, and 151 for version 5.
            Bytes shortRecord(c.size - 1, 0);
            shortRecord[0] = c.version;
            EXPECT_EQ(Send(0x80000135, shortRecord, layout64).srb_status, kInvalidRequest);
            Bytes record(160, 0xCC);
            record[0] = c.version;
            auto r = Send(0x80000135, record, layout64);
            ASSERT_EQ(r.srb_status, kSuccess);
            EXPECT_EQ(r.return_code, c.returnCode);
            const Bytes& d = r.data;
            // Byte 0 comes back as 5 whichever version was asked for, so it does not echo the
            // request.
            EXPECT_EQ(d[0], 5);
            EXPECT_EQ(d[1], 3);
            EXPECT_EQ(d[4], 2);
            EXPECT_EQ(d[6], 2);
            EXPECT_EQ(d[7], 2);  // an FC adapter
            EXPECT_EQ(Text(d, 24, 8), "crvfc");
            EXPECT_FALSE(Text(d, 8, 12).empty());
            // The shift drops the area and port bytes: an ID such as 0x020100 leaves 2, the
            // domain.
            EXPECT_EQ(Le32(d, 80) >> 16, 2u);  // an N_Port ID in the switch's domain
            EXPECT_EQ(Bytes(d.begin() + 84, d.begin() + 92), kPortName);
            EXPECT_EQ(Bytes(d.begin() + 92, d.begin() + 100), kNodeName);
            // Nothing past the asked version's length may be written. For version 1 that leaves 60
            // of the 160 bytes with their fill.
            EXPECT_EQ(Bytes(d.begin() + c.size, d.begin() + 160), Bytes(160 - c.size, 0xCC));
            // Version 3 ends at byte 136 exactly, so these words exist from version 4 on. The next
            // check excludes version 4 in the same way, as its record ends at 148.
            if (c.size > 136) {
                EXPECT_EQ(Le32(d, 136), Dhi4() ? 4u : 3u);
                EXPECT_NE(Le32(d, 140), 0u);
            }
            if (c.size > 148 && Dhi4()) {
                // Only the top three bits are compared, and they must read 110; the lower 29 may
                // hold anything.
                EXPECT_EQ(Le32(d, 148) & 0xE0000000u, 0xC0000000u);
            }
        }
    }
}

TEST_P(CrvcnaMgmtInfo, TheParameterListingReturnsTheRowCountAndOnlyTheRowsThatFit) {
    Boot();
    EXPECT_EQ(Send(0x80000117, Bytes(3, 0)).srb_status, kInvalidRequest);
    struct Case {
        bool layout64;
        size_t payload;  // bytes from byte 28
        size_t rows;
    };
    // Rows start 4 bytes into the payload: room for three in the 32-bit layout is room for
    // two in the 64-bit one, whose payload begins 4 bytes later.
    const Case cases[] = {{false, 4, 0},
                          {false, 4 + 3 * 116, 3},
                          {true, 4 + 3 * 116, 2},
                          {false, 4 + 3 * 116 - 1, 2},
                          {false, 4 + 60 * 116, 51}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.payload) + (c.layout64 ? " 64" : " 32"));
        // Send adds the four pad bytes itself. The 352-byte case therefore sends 348 in the 64-bit
        // layout, and after the count word 344 bytes hold two whole rows of 116.
        size_t sent = c.layout64 ? c.payload - 4 : c.payload;
        auto r = Send(0x80000117, Bytes(sent, 0xCC), c.layout64);
        ASSERT_EQ(r.srb_status, kSuccess);
        const Bytes& d = r.data;
        // The count is the full table's even when no row fits, so a caller can ask with four bytes
        // first and then size its buffer.
        EXPECT_EQ(Le32(d, 0), 51u);
        size_t end = 4 + c.rows * 116;
        // A row that fits only in part is not begun: with one byte missing from the third row,
        // everything after the second keeps its fill.
        EXPECT_EQ(Bytes(d.begin() + end, d.end()), Bytes(d.size() - end, 0xCC));
        if (c.rows >= 3) {
            EXPECT_EQ(Text(d, 4, 16), "AbortStatus");
            EXPECT_EQ(Le32(d, 4 + 20), 255u);
            EXPECT_EQ(Text(d, 4 + 116, 16), "AutoMap");
            EXPECT_EQ(Text(d, 4 + 232, 16), "Class");
        }
        if (c.rows == 51) {
            // QueueDepth is row 11, the same index the single-parameter request uses. Offset 24 in
            // the row holds the default and offset 28 the current value.
            const size_t queueDepth = 4 + 11 * 116;
            EXPECT_EQ(Text(d, queueDepth, 16), "QueueDepth");
            EXPECT_EQ(Le32(d, queueDepth + 28), 8u);  // the registry's value
            EXPECT_EQ(Le32(d, queueDepth + 24), 32u);
        }
    }
}

TEST_P(CrvcnaMgmtInfo, OneParameterIsReadAtItsOwnPlaceUpToTheEndRow) {
    Boot();
    struct Case {
        uint32_t index;
        size_t payload;
        uint8_t status;
    };
    // The request must reach to the end of the asked row, 8 + (index + 1) x 32 bytes: 392 for row
    // 11 and 1,672 for the end row 51. An index past 51 is refused even when the buffer would hold
    // its row.
    const Case cases[] = {
        {11, 8 + 12 * 32, kSuccess},
        {11, 8 + 12 * 32 - 1, kInvalidRequest},
        {51, 8 + 52 * 32, kSuccess},  // the end row
        {52, 8 + 53 * 32, kInvalidRequest},
        {0x7FFFFFFF, 8 + 52 * 32, kInvalidRequest},
        {0xFFFFFFFF, 8 + 52 * 32, kInvalidRequest},
        {0x08000000, 8 + 52 * 32, kInvalidRequest},  // 32 x index wraps to 0 in 32 bits
        {0, 7, kInvalidRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " " + std::to_string(c.payload));
        Bytes p(c.payload, 0xCC);
        if (p.size() >= 4)
            PutLe32(p, 0, c.index);
        auto r = Send(0x80000115, p);
        ASSERT_EQ(r.srb_status, c.status);
        if (c.status != kSuccess)
            continue;
        const Bytes& d = r.data;
        EXPECT_EQ(Le32(d, 4), 51u);
        // The row is written at its place in a full table, not at the front of the payload: row 11
        // starts at byte 360.
        size_t at = 8 + size_t(c.index) * 32;
        if (c.index == 11) {
            EXPECT_EQ(Text(d, at, 16), "QueueDepth");
            EXPECT_EQ(Le32(d, at + 16), 1u);
            EXPECT_EQ(Le32(d, at + 20), 254u);
            EXPECT_EQ(Le32(d, at + 24), 32u);
            EXPECT_EQ(Le32(d, at + 28), 8u);
        } else {
            // The end row is all zeros, which overwrites the 0xCC fill.
            EXPECT_EQ(Bytes(d.begin() + at, d.begin() + at + 32), Bytes(32, 0));
        }
    }
}

// A tool's destination address is never written through; a kernel-mode caller's is.
TEST_P(CrvcnaMgmtInfo, StringParametersCopyTheHostNameOnlyForAKernelCaller) {
    Boot();
    EXPECT_EQ(Send(0x80000119, Bytes(3, 0)).srb_status, kInvalidRequest);
    // Four bytes hold just the count, and the request still succeeds without a row.
    auto none = Send(0x80000119, Bytes(4, 0));
    ASSERT_EQ(none.srb_status, kSuccess);
    EXPECT_EQ(Le32(none.data, 0), 1u);

    // One row of 112 bytes after an eight-byte head: the name at 0, the size at 16, the
    // destination address at 24 and an 80-byte description at 32.
    Bytes row(8 + 112, 0);
    const uint64_t hostile = 0x0000DEAD0000BEEFULL;
    std::memcpy(row.data() + 8 + 24, &hostile, 8);
    auto user = Send(0x80000119, row);
    ASSERT_EQ(user.srb_status, kSuccess);
    EXPECT_EQ(Text(user.data, 8, 16), "HostName");
    EXPECT_EQ(Le32(user.data, 8 + 16), 32u);
    EXPECT_EQ(Le16(user.data, 8 + 20), 1);
    EXPECT_EQ(Le16(user.data, 8 + 22), 2);
    EXPECT_EQ(Text(user.data, 8 + 32, 80), "HostName used as part of register symbolic name");

    char destination[32];
    // The fill has no NUL in it, so the terminator found below must have been copied along with
    // the name.
    std::memset(destination, 0x5A, sizeof destination);
    uint64_t address = reinterpret_cast<uintptr_t>(destination);
    std::memcpy(row.data() + 8 + 24, &address, 8);
    ASSERT_EQ(Send(0x80000119, row, false, KernelMode).srb_status, kSuccess);
    Bytes info(160, 0);
    // Version 2 is the first whose record reaches the host name: 32 bytes from offset 100, where
    // version 1 ends.
    info[0] = 2;
    auto record = Send(0x80000135, info);
    EXPECT_EQ(std::string(destination, strnlen(destination, 32)), "SIMHOST7");
    EXPECT_EQ(Text(record.data, 100, 32), "SIMHOST7");
}

TEST_P(CrvcnaMgmtInfo, AnImportedStringChangesOnlyTheRowsItNames) {
    Boot();
    EXPECT_EQ(Send(0x80000116, {}).srb_status, kInvalidRequest);
    EXPECT_EQ(Send(0x80010116, Bytes(4, 0)).srb_status, kInvalidRequest);  // 64-bit: byte 32
    // Reads a row's current value back through the single-parameter request. The buffer has room
    // for every row, so the index alone decides what is read.
    auto row = [&](uint32_t index) {
        Bytes p(8 + 52 * 32, 0);
        PutLe32(p, 0, index);
        return Le32(Send(0x80000115, p).data, 8 + index * 32 + 28);
    };
    ASSERT_EQ(row(11), 8u);
    ASSERT_EQ(row(7), 30u);
    // One value is in range and one is not. 999 exceeds the maximum of 254 and must yield the
    // default 32, neither the nearest limit nor the earlier 8.
    std::string text = "LinkTimeOut=45;QueueDepth=999";
    Bytes p(text.begin(), text.end());
    p.push_back(0);
    auto r = Send(0x80000116, p);
    EXPECT_EQ(r.srb_status, kSuccess);
    EXPECT_EQ(r.return_code, 0u);
    EXPECT_EQ(row(7), 45u);
    EXPECT_EQ(row(11), 32u);  // out of range: the default
    EXPECT_EQ(row(13), 1u);   // ScanDown, not named, keeps its value
    // Without a terminating NUL the string still ends inside the request.
    std::string bare = "LinkTimeOut=50;";
    EXPECT_EQ(Send(0x80000116, Bytes(bare.begin(), bare.end())).srb_status, kSuccess);
    EXPECT_EQ(row(7), 50u);
}

TEST_P(CrvcnaMgmtInfo, DebugSwitchesAnswerWhichSelectedBitsTheyKnow) {
    Boot();
    struct Case {
        uint32_t control;
        uint32_t returnCode;
        uint32_t written;
    };
    // Bits 0 to 4 (31) are the known ones. With bit 31 set, known bits alone answer 0 and the word
    // returns unchanged; 0x80000021 mixes bit 0 with an unknown bit and answers 2 with 1 written;
    // 0xFFFFFFE0 selects unknown bits only and answers 1 with 31. With bit 31 clear, the word
    // written is 31 in each case here.
    const Case cases[] = {
        {0x80000000, 0, 0x80000000}, {0x20, 1, 31}, {0x80000021, 2, 1},
        {0x8000001F, 0, 0x8000001F}, {0, 2, 31},    {0x7FFFFFFF, 2, 31},
        {0xFFFFFFE0, 1, 31},
    };
    for (bool layout64 : {false, true}) {
        EXPECT_EQ(Send(0x8000013C, Bytes(3, 0), layout64).srb_status, kInvalidRequest);
        // The cases run in sequence on one adapter and again in the other layout, so an answer
        // must not depend on switches an earlier case has set.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.control) + (layout64 ? " 64" : " 32"));
            Bytes p(4, 0);
            PutLe32(p, 0, c.control);
            auto r = Send(0x8000013C, p, layout64);
            ASSERT_EQ(r.srb_status, kSuccess);
            EXPECT_EQ(r.return_code, c.returnCode);
            EXPECT_EQ(Le32(r.data, 0), c.written);
        }
    }
}

TEST_P(CrvcnaMgmtInfo, VpdStringsAnswerOnlyVersionOne) {
    Boot();
    EXPECT_EQ(Send(0x80000136, Bytes(616 - 1, 0)).srb_status, kInvalidRequest);
    // The pad does not count towards the record: 612 bytes plus four of pad reach the 32-bit
    // minimum but are still refused in the 64-bit layout.
    EXPECT_EQ(Send(0x80000136, Bytes(616 - 4, 0), true).srb_status, kInvalidRequest);
    Bytes p(616 + 8, 0xCC);
    PutLe32(p, 0, 2);
    auto wrong = Send(0x80000136, p);
    ASSERT_EQ(wrong.srb_status, kSuccess);
    EXPECT_EQ(wrong.return_code, 1u);
    // For another version the driver writes back the one it supports and zeroes the remaining 612
    // bytes, leaving no fill inside the record.
    EXPECT_EQ(Le32(wrong.data, 0), 1u);
    EXPECT_EQ(Bytes(wrong.data.begin() + 4, wrong.data.begin() + 616), Bytes(612, 0));
    EXPECT_EQ(Bytes(wrong.data.begin() + 616, wrong.data.end()), Bytes(8, 0xCC));
    PutLe32(p, 0, 1);
    auto vpd = Send(0x80000136, p);
    ASSERT_EQ(vpd.srb_status, kSuccess);
    // Both codes are accepted for version 1; what matters is that it is not 1, the answer to a
    // wrong version.
    EXPECT_TRUE(vpd.return_code == 0 || vpd.return_code == 2);
    EXPECT_EQ(Bytes(vpd.data.begin() + 616, vpd.data.end()), Bytes(8, 0xCC));
}

// Each test runs once on a DHI-4 port and once on a DHI-2/3 port. The adapter's name becomes the
// test's suffix, so the names must be distinct and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Adapters, CrvcnaMgmtInfo,
                         ::testing::Values(crv::testing::kDhi4Adapter,
                                           crv::testing::kEveryAdapter[5]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
