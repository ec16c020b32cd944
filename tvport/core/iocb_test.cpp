// Command entries: the builders over a request made in test memory, with the scatter-gather list
// given. Expected images are read at the documented offsets, not through the driver's records.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/dma.h"
#include "tvport/core/iocb.h"
#include "tvport/core/srbext.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using tv::testing::FlashTest;

using sim::le16;
using sim::le32;
using sim::le64;

constexpr uint64_t kSegmentBase = 0x1'2340'0000ULL;  // above 4 GiB: truncation shows

// A classic request with its extension and device entry in test memory, and a list of
// `segments` elements of 4,096 bytes each at kSegmentBase + n × 0x10000.
class Request {
  public:
    explicit Request(size_t extension_offset = 0)
        : memory_(3 * 4096 + extension_offset + sizeof(TvSrbExtension) + 4096) {
        uint8_t* base = memory_.data();
        uint8_t* aligned = base + (4096 - reinterpret_cast<uintptr_t>(base) % 4096) % 4096;
        extension_ = reinterpret_cast<TvSrbExtension*>(aligned + extension_offset);
        std::memset(&srb, 0, sizeof srb);
        std::memset(&device, 0, sizeof device);
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.SrbExtension = extension_;
        srb.TimeOutValue = 10;
        device.DeviceFlags = TV_DF_IN_USE;
        device.LoopId = 0x81;
        device.PortId[0] = 0x01;  // domain, area, AL_PA
        device.PortId[1] = 0x02;
        device.PortId[2] = 0xEF;
        device.VpIndex = 0;
        device.DeviceState = TV_DS_ONLINE;
        extension_->Device = &device;
    }
    TvSrbExtension* extension() { return extension_; }
    uint8_t* entries() { return extension_->Entries; }
    uint8_t* extension_bytes() { return reinterpret_cast<uint8_t*>(extension_); }

    void Read10(uint32_t lba, uint32_t bytes, uint32_t segments) {
        const uint8_t cdb[10] = {0x28,
                                 0,
                                 uint8_t(lba >> 24),
                                 uint8_t(lba >> 16),
                                 uint8_t(lba >> 8),
                                 uint8_t(lba),
                                 0,
                                 0,
                                 uint8_t(bytes / 512 >> 8),
                                 uint8_t(bytes / 512)};
        Cdb(cdb, sizeof cdb);
        Data(SRB_FLAGS_DATA_IN, bytes, segments);
    }
    void Cdb(const uint8_t* cdb, size_t length) {
        std::memcpy(srb.Cdb, cdb, length);
        srb.CdbLength = uint8_t(length);
    }
    void Data(ULONG direction, uint32_t bytes, uint32_t segments) {
        srb.SrbFlags = direction;
        srb.DataTransferLength = bytes;
        list_.assign(16 + 24 * size_t(segments), 0);
        auto* sgl = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(list_.data());
        sgl->NumberOfElements = segments;
        for (uint32_t i = 0; i < segments; i++) {
            sgl->List[i].PhysicalAddress.QuadPart = LONGLONG(kSegmentBase + i * 0x10000ULL);
            sgl->List[i].Length = bytes / segments;
        }
    }
    PSTOR_SCATTER_GATHER_LIST list() {
        return list_.empty() ? nullptr : reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(list_.data());
    }

    SCSI_REQUEST_BLOCK srb;
    TvDeviceDataEntry device;

  private:
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> list_;
    TvSrbExtension* extension_;
};

class IocbTest : public FlashTest {
  protected:
    void SetUp() override {
        ASSERT_NE(StartModel(0x2532), nullptr);
        ShareTracing();
        a_->ExtendedFlags &= ~TV_EF_ULPTO;
    }
    BOOLEAN Build(Request& r, UCHAR scheme, BOOLEAN protect = FALSE) {
        return Run([&] { return TvPrepareIocbWithList(a_, &r.srb, r.list(), scheme, protect); });
    }
};

// Entry counts, and where each segment lands: the command entry's DSD at 52, five per 0x0A
// continuation at 4 + 12k; the protected form's second slot with four DSDs at 80.
TEST_F(IocbTest, SegmentsFillTheCommandAndItsContinuations) {
    struct Case {
        bool protect;
        uint32_t segments;
        uint32_t entries;
    };
    const Case cases[] = {{false, 1, 1}, {false, 6, 2}, {false, 7, 3},
                          {true, 4, 2},  {true, 5, 3},  {true, 9, 3}};
    for (const Case& c : cases) {
        Request r;
        r.Read10(0x100, 4096 * c.segments, c.segments);
        ASSERT_TRUE(Build(r, 10, c.protect)) << c.segments;
        const uint8_t* e = r.entries();
        EXPECT_EQ(r.extension()->EntryCount, c.entries) << c.segments;
        EXPECT_EQ(r.extension()->RingSlot, c.entries) << c.segments;
        EXPECT_EQ(e[0], c.protect ? 0x68 : 0x18);
        EXPECT_EQ(e[1], c.entries) << c.segments;
        EXPECT_EQ(le16(e + 12), c.segments);
        std::vector<uint64_t> placed;
        if (c.protect) {
            for (uint32_t d = 0; d < 4 && d < c.segments; d++)
                placed.push_back(le64(e + 80 + 12 * d));
        } else {
            placed.push_back(le64(e + 52));
        }
        const uint32_t first_continuation = c.protect ? 2 : 1;
        for (uint32_t slot = first_continuation; slot < c.entries; slot++) {
            const uint8_t* k = e + 64 * slot;
            EXPECT_EQ(k[0], 0x0A);
            EXPECT_EQ(k[1] | k[2] | k[3], 0);
            for (uint32_t d = 0; d < 5 && placed.size() < c.segments; d++)
                placed.push_back(le64(k + 4 + 12 * d));
        }
        ASSERT_EQ(placed.size(), c.segments);
        for (uint32_t i = 0; i < c.segments; i++)
            EXPECT_EQ(placed[i], kSegmentBase + i * 0x10000ULL) << c.segments << " seg " << i;
    }
}

TEST_F(IocbTest, FirmwareTimeoutFollowsTheRequestTimeoutAndTheWait) {
    struct Case {
        bool ulpto;
        uint16_t t;
        uint16_t w;
        uint16_t sent;
    };
    const Case cases[] = {
        {false, 6558, 0, 6553}, {false, 6559, 0, 0}, {false, 25, 0, 25}, {false, 26, 0, 21},
        {true, 6, 0, 3},        {true, 5, 0, 5},     {false, 30, 4, 21}, {false, 30, 26, 30},
        {true, 30, 4, 23},      {true, 20, 18, 20},  {true, 20, 16, 1},
    };
    for (const Case& c : cases) {
        if (c.ulpto)
            a_->ExtendedFlags |= TV_EF_ULPTO;
        else
            a_->ExtendedFlags &= ~TV_EF_ULPTO;
        Request r;
        r.Read10(0, 4096, 1);
        r.srb.TimeOutValue = c.t;
        r.extension()->WaitSeconds = c.w;
        ASSERT_TRUE(Build(r, 10));
        EXPECT_EQ(le16(r.entries() + 10), c.sent) << c.t << " waited " << c.w;
    }
}

TEST_F(IocbTest, LunAbove255WithoutFlatAddressingIsRefusedAndLoggedOnce) {
    a_->DeviceDatabase[3] = {};
    for (int i = 0; i < 2; i++) {
        Request r;
        r.Read10(0, 512, 1);
        r.device = a_->DeviceDatabase[3];
        r.device.BaseLun = 290;
        r.srb.Lun = 10;
        // The device entry must be the database's own: the once-per-device note is by index.
        a_->DeviceDatabase[3].BaseLun = 290;
        r.extension()->Device = &a_->DeviceDatabase[3];
        EXPECT_FALSE(Build(r, 10));
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    }
    EXPECT_EQ(CountLines("TvPrepareIocb: LUN 12c of device 3 needs flat addressing, refused"), 1u);
}

TEST_F(IocbTest, CdbTravelsAsWordsOfItsBigEndianValue) {
    Request r;
    const uint8_t cdb[16] = {0x88, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                             0x77, 0x88, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00};
    r.Cdb(cdb, 16);
    r.Data(SRB_FLAGS_DATA_IN, 4096, 1);
    ASSERT_TRUE(Build(r, 10));
    const uint8_t expected[16] = {0x22, 0x11, 0x00, 0x88, 0x66, 0x55, 0x44, 0x33,
                                  0x00, 0x00, 0x88, 0x77, 0x00, 0x00, 0x08, 0x00};
    EXPECT_EQ(0, std::memcmp(r.entries() + 28, expected, 16));
    // Direction, byte count, port ID AL_PA first, loop ID.
    EXPECT_EQ(le16(r.entries() + 24) & 3, 2);
    EXPECT_EQ(le32(r.entries() + 44), 4096u);
    EXPECT_EQ(r.entries()[48], 0xEF);
    EXPECT_EQ(r.entries()[49], 0x02);
    EXPECT_EQ(r.entries()[50], 0x01);
    EXPECT_EQ(le16(r.entries() + 8), 0x81);
}

// A protected READ or WRITE: the wire length has 8 bytes per 512-byte block, the protect field
// of CDB byte 1 is 001, and the reference tag is the LBA's low 32 bits.
TEST_F(IocbTest, ProtectedCommandsCarryTheTupleLengthAndReferenceTag) {
    struct Case {
        uint8_t cdb[16];
        size_t length;
        ULONG direction;
        uint32_t tag;
    };
    const Case cases[] = {
        {{0x28, 0x00, 0x00, 0x01, 0x02, 0x03}, 10, SRB_FLAGS_DATA_IN, 0x00010203},
        {{0xAA, 0x00, 0xA0, 0xB0, 0xC0, 0xD0}, 12, SRB_FLAGS_DATA_OUT, 0xA0B0C0D0},
        {{0x88, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78},
         16,
         SRB_FLAGS_DATA_IN,
         0x12345678},
    };
    for (const Case& c : cases) {
        Request r;
        r.Cdb(c.cdb, c.length);
        r.Data(c.direction, 4096, 1);
        r.srb.Lun = 2;
        r.device.DifLunMap[0] = 1 << 2;  // LUN 2 uses T10 DIF: the plain builder diverts
        ASSERT_TRUE(Build(r, 10));
        const uint8_t* e = r.entries();
        EXPECT_EQ(e[0], 0x68);
        EXPECT_EQ(le32(e + 44), 4160u);
        EXPECT_EQ(le32(e + 76), 4096u);
        EXPECT_EQ(le32(e + 52), c.tag);
        EXPECT_EQ(le32(e + 58), 0xFFFFFFFFu);
        EXPECT_EQ(le32(e + 64), 0x14Au);
        EXPECT_EQ(le16(e + 70), c.direction == SRB_FLAGS_DATA_IN ? 1 : 0);
        EXPECT_EQ(le16(e + 72), 512);
        EXPECT_EQ(e[28 + 2], 0x20) << "CDB byte 1 (word 0 reversed) protect field";
    }
    // The same LUN without DIF, or a command other than READ/WRITE, stays plain.
    Request plain;
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    plain.Cdb(inquiry, 6);
    plain.Data(SRB_FLAGS_DATA_IN, 96, 1);
    plain.srb.Lun = 2;
    plain.device.DifLunMap[0] = 1 << 2;
    ASSERT_TRUE(Build(plain, 10));
    EXPECT_EQ(plain.entries()[0], 0x18);
}

TEST_F(IocbTest, DataRequestWithoutAListIsRefusedAndCounted) {
    Request r;
    r.Read10(0, 4096, 1);
    const ULONG before = a_->SgListFailures;
    const BOOLEAN built =
        Run([&] { return TvPrepareIocbWithList(a_, &r.srb, nullptr, 10, FALSE); });
    EXPECT_FALSE(built);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(a_->SgListFailures, before + 1);
}

TEST_F(IocbTest, CommandLongerThanTheRingIsRefused) {
    const USHORT depth = a_->RequestRingDepth;
    a_->RequestRingDepth = 8;
    Request too_long, fits;
    too_long.Read10(0, 36 * 512, 36);  // 1 + 7 entries: 8 leave no free slot
    fits.Read10(0, 31 * 512, 31);      // 1 + 6 entries
    EXPECT_FALSE(Build(too_long, 10));
    EXPECT_EQ(too_long.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(Build(fits, 10));
    a_->RequestRingDepth = depth;
}

// Scheme 11 with discontiguous pages: a segment list that crosses a page closes its first piece
// with a chain descriptor naming the next piece and its descriptor bytes.
class Scheme11Test : public IocbTest {
  protected:
    // Maps the request's extension with every page on its own physical page (the mapping of
    // the request before is dropped).
    void Map(Request& r) {
        if (mapped_ != nullptr)
            host.dma().unmap(mapped_, sizeof(TvSrbExtension));
        host.dma().set_discontiguous(true);
        ASSERT_TRUE(host.dma().map(r.extension_bytes(), sizeof(TvSrbExtension), "SRB extension"));
        mapped_ = r.extension_bytes();
    }
    void TearDown() override {
        if (mapped_ != nullptr)
            host.dma().unmap(mapped_, sizeof(TvSrbExtension));
        IocbTest::TearDown();
    }
    uint64_t Physical(const void* va) {
        uint64_t physical = 0;
        uint32_t contiguous = 0;
        EXPECT_TRUE(host.dma().translate(va, &physical, &contiguous));
        return physical;
    }
    const uint8_t* mapped_ = nullptr;
};

// The FCP LUN field holds the SAM LUN as two little-endian words: LUN number in byte 2 and the
// addressing byte in byte 3; the command IU carries the SAM bytes in network order.
TEST_F(Scheme11Test, LunFieldByAddressingAndBaseLun) {
    struct Case {
        bool flat;
        uint16_t base;
        uint8_t lun;
        uint8_t opcode;
        uint8_t byte2, byte3;
    };
    const Case cases[] = {
        {false, 0, 5, 0x28, 0x05, 0x00},        {true, 0, 5, 0x28, 0x05, 0x40},
        {false, 0x10, 5, 0x28, 0x15, 0x00},     {false, 0x10, 5, 0xA0, 0x05, 0x00},
        {true, 290, 10, 0x28, 0x2C, 0x41},  // LUN 300, 14-bit flat form
        {true, 0x3F00, 0xFF, 0x28, 0xFF, 0x7F},
    };
    for (UCHAR scheme : {UCHAR(10), UCHAR(11)}) {
        for (const Case& c : cases) {
            Request r;
            Map(r);
            const uint8_t cdb[12] = {c.opcode};
            r.Cdb(cdb, c.opcode == 0xA0 ? 12 : 10);
            r.Data(SRB_FLAGS_DATA_IN, 512, 1);
            r.srb.Lun = c.lun;
            r.device.BaseLun = c.base;
            if (c.flat)
                r.device.DeviceFlags |= TV_DF_FLAT_LUN;
            ASSERT_TRUE(Build(r, scheme)) << c.base + c.lun;
            const uint8_t* e = r.entries();
            const uint8_t expected[8] = {0, 0, c.byte2, c.byte3, 0, 0, 0, 0};
            EXPECT_EQ(0, std::memcmp(e + 16, expected, 8))
                << "scheme " << int(scheme) << " LUN " << c.base + c.lun;
            if (scheme == 11) {
                const uint8_t* iu = r.entries() + 64;
                EXPECT_EQ(iu[0], c.byte3);
                EXPECT_EQ(iu[1], c.byte2);
            }
        }
    }
}

TEST_F(Scheme11Test, SegmentListAcrossAPageIsChained) {
    // Entries at +120, IU at +184, response area at +220, list at +460: 44 bytes before the page
    // end, room for three descriptors.
    Request r(4096 - 504);
    Map(r);
    r.Read10(0x40, 6 * 4096, 6);
    ASSERT_TRUE(Build(r, 11));
    const uint8_t* e = r.entries();
    EXPECT_EQ(e[0], 0x48);
    EXPECT_EQ(e[1], 1);
    EXPECT_EQ(r.extension()->EntryCount, 1u);
    EXPECT_EQ(le16(e + 24) & 7, 2 | 4) << "read, with a segment list";
    EXPECT_EQ(le16(e + 26), 32);
    EXPECT_EQ(le64(e + 28), Physical(e + 64));
    EXPECT_EQ(le64(e + 36), 0u);
    const uint8_t* list = e + 64 + 36 + 240;
    EXPECT_EQ(le64(e + 52), Physical(list));
    EXPECT_EQ(le32(e + 60), 36u) << "first piece: two segments and the chain descriptor";
    EXPECT_EQ(le64(list), kSegmentBase);
    EXPECT_EQ(le64(list + 12), kSegmentBase + 0x10000);
    const uint8_t* next_page = r.extension_bytes() + 504;
    EXPECT_EQ(le64(list + 24), Physical(next_page));
    EXPECT_EQ(le32(list + 32), 60u) << "second piece: four segments and the terminator";
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(le64(next_page + 12 * i), kSegmentBase + (2 + i) * 0x10000ULL);
    const uint8_t zero[12] = {};
    EXPECT_EQ(0, std::memcmp(next_page + 48, zero, 12));
    // The IU: LUN, read bit, CDB unchanged, FCP_DL big-endian.
    const uint8_t* iu = e + 64;
    EXPECT_EQ(iu[11], 0x02);
    EXPECT_EQ(iu[12], 0x28);
    EXPECT_EQ(iu[17], 0x40);
    EXPECT_EQ(sim::be32(iu, 28), 6u * 4096);
}

TEST_F(Scheme11Test, ListInOnePieceNeedsNoChain) {
    Request r;
    Map(r);
    r.Read10(0, 3 * 4096, 3);
    ASSERT_TRUE(Build(r, 11));
    const uint8_t* e = r.entries();
    EXPECT_EQ(le32(e + 60), 4u * 12);
}

// The IU moves to the next physical piece when fewer than 36 bytes remain on its page; the
// protected form may not move, so it falls back to scheme 10 (0x68).
TEST_F(Scheme11Test, MemoryRulesMoveThePlainIuAndSendTheProtectedFormAsScheme10) {
    Request moved(4096 - 200);  // IU at +184: 16 bytes before the page end
    Map(moved);
    moved.Read10(0, 4096, 1);
    ASSERT_TRUE(Build(moved, 11));
    EXPECT_EQ(moved.entries()[0], 0x48);
    EXPECT_EQ(le64(moved.entries() + 28), Physical(moved.extension_bytes() + 200));

    Request fallback(4096 - 200);
    Map(fallback);
    fallback.Read10(0, 5 * 4096, 5);
    fallback.device.DifLunMap[0] = 1;
    ASSERT_TRUE(Build(fallback, 11));
    EXPECT_EQ(fallback.entries()[0], 0x68);
    EXPECT_EQ(fallback.extension()->EntryCount, 3u);
}

TEST_F(Scheme11Test, ProtectedFormThatFitsNowhereIsRefused) {
    Request r(4096 - 200);
    Map(r);
    const USHORT depth = a_->RequestRingDepth;
    a_->RequestRingDepth = 4;
    r.Read10(0, 9 * 512, 9);  // as scheme 10: 2 + 1 entries, within a ring of 4
    r.device.DifLunMap[0] = 1;
    EXPECT_TRUE(Build(r, 11));
    Request big(4096 - 200);
    Map(big);
    big.Read10(0, 10 * 512, 10);  // 2 + 2 = 4 entries: no free slot in a ring of 4
    big.device.DifLunMap[0] = 1;
    EXPECT_FALSE(Build(big, 11));
    EXPECT_EQ(big.srb.SrbStatus, SRB_STATUS_ERROR);
    a_->RequestRingDepth = depth;
}

}  // namespace
