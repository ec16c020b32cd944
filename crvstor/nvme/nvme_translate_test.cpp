// SCSI-to-NVMe translation: CDB refusal, dispatch by node and namespace state, the READ and
// WRITE forms into SQE bytes, fixed-format sense, and the ERSP's mapping to SRB status and sense.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/nvme/nvme_node.h"
#include "crvstor/nvme/nvme_translate.h"
#include "crvstor/testing/crv_fixture.h"

namespace crv::testing {
namespace {

// Runs SCSI requests through the NVMe translator and checks what it leaves in three buffers the
// test owns: the SRB, the sense buffer and the 64-byte SQE. SetUp builds a node with two ready
// namespaces; Request then refills the three buffers and Translate works on them, so Request has
// to come first in each pass. The tests loop over tables of cases, and a change to the node lasts
// from one row to the next, while the fixture starts afresh for each test. The sense and response
// tests skip Translate and call the driver's helpers on the same SRB.
constexpr ULONG kQueues = 4;
// Larger than the two namespaces SetUp marks as present, so LUN 2 still falls inside the zeroed
// array and is refused by state, not by reading past the memory.
constexpr ULONG kNamespaces = 8;

class NvmeTranslateTest : public CrvAdapterTest {
  protected:
    void SetUp() override {
        CrvAdapterTest::SetUp();
        CommonRing();  // installed before the first trace
        // An associated node with two ready namespaces, laid out as a pool entry is.
        storage_.assign(FC_NVME_NODE_IOQ_OFFSET + 64 * kQueues + 32 * kNamespaces + 16, 0);
        // The vector promises no 16-byte alignment of its own choosing, so the entry starts at the
        // next multiple of 16. An address ending in 8 moves up by 8; the 16 spare bytes in
        // storage_ cover the largest shift, 15.
        auto* entry = reinterpret_cast<UCHAR*>((reinterpret_cast<uintptr_t>(storage_.data()) + 15) &
                                               ~uintptr_t(15));
        node_ = reinterpret_cast<NvmeNodeObjectBody*>(entry);
        node_->ioQueues = entry + FC_NVME_NODE_IOQ_OFFSET;
        // The namespace entries follow the queues directly: 4 queues of 64 bytes put them 256
        // bytes after ioQueues, and 8 entries of 32 bytes take another 256. These sizes must match
        // the ones used to size storage_.
        node_->namespaces = entry + FC_NVME_NODE_IOQ_OFFSET + 64 * kQueues;
        node_->flags = NVM_NODE_IN_USE | NVM_NODE_NVME;
        node_->assocFlags = NVM_ASSOC_IO_CONTROLLER | NVM_ASSOC_READY | NVM_ASSOC_STATE_ASSOCIATED;
        node_->nsCapacity = kNamespaces;
        node_->nsCount = 2;
        for (UCHAR i = 0; i < 2; i++) {
            NvmeNamespaceEntry* ns = FcPortNvmeGetNSEntry(node_, i);
            ns->index = i;
            // The NSID differs from the LUN and from the index, so a translator that copied the
            // LUN into the SQE would be caught: LUN 0 is 0x11 and LUN 1 is 0x12.
            ns->nsid = 0x11 + i;
            ns->flags = NVM_NS_IN_USE | NVM_NS_LISTED | NVM_NS_READY;
        }
    }
    // A classic request for LUN Lun carrying Cdb.
    PSCSI_REQUEST_BLOCK Request(std::vector<UCHAR> cdb, ULONG length, UCHAR lun = 0) {
        std::memset(&srb_, 0, sizeof(srb_));
        // 0xEE marks untouched sense. Tests that expect no sense check that byte 0 still holds it.
        std::memset(sense_, 0xEE, sizeof(sense_));
        srb_.Length = sizeof(srb_);
        srb_.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb_.Lun = lun;
        srb_.CdbLength = UCHAR(cdb.size());
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes. A CDB longer than srb_.Cdb would overrun it, so the cases stay within 16 bytes.
        if (!cdb.empty())
            std::memcpy(srb_.Cdb, cdb.data(), cdb.size());
        srb_.DataTransferLength = length;
        srb_.SenseInfoBuffer = sense_;
        // Exactly the size of the fixed-format sense the driver writes; with one byte less it
        // writes none.
        srb_.SenseInfoBufferLength = 18;
        // A non-zero fill, so that a zero found in the SQE later was written by the translator and
        // not left over.
        std::memset(sqe_, 0xCC, sizeof(sqe_));
        return &srb_;
    }
    // True means the SQE is ready to send. False means the request is finished and its outcome is
    // in SrbStatus, which may be success, as for TEST UNIT READY.
    bool Translate() { return CrvNvmeTranslate(adapter(), &srb_, node_, sqe_) != FALSE; }
    ULONG Le32(ULONG offset) {
        // Assembles the bytes lowest first. The top byte is widened to ULONG before the shift,
        // since a byte of 0x80 or more shifted by 24 would not fit a signed int.
        return sqe_[offset] | sqe_[offset + 1] << 8 | sqe_[offset + 2] << 16 |
               ULONG(sqe_[offset + 3]) << 24;
    }

    // node_ and its two array pointers point into this vector, so it must not be resized after
    // SetUp.
    std::vector<UCHAR> storage_;
    NvmeNodeObjectBody* node_ = nullptr;
    SCSI_REQUEST_BLOCK srb_;
    UCHAR sense_[32];
    UCHAR sqe_[64];
};

// ---- READ and WRITE ----

TEST_F(NvmeTranslateTest, ReadAndWriteFormsBecomeOneSqe) {
    // In the first row only the low five bits of byte 1 belong to the LBA, so 0xFF, 0x12, 0x34
    // give 0x1F1234, and a count of 0 means 256 blocks, hence 255 in CDW12. FUA is bit 0x08 of CDB
    // byte 1 in the longer forms and moves to bit 30. The 65,536-block row has only 1 MiB of data,
    // 16 bytes a block, so the length is not held to a 512-byte block.
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG length;
        UCHAR opcode;  // NVMe: 2 read, 1 write
        ULONG64 lba;
        ULONG cdw12;  // blocks - 1, bit 30 FUA
    } cases[] = {
        {"READ(6) count 0 is 256", {0x08, 0xFF, 0x12, 0x34, 0x00, 0x00}, 131072, 2, 0x1F1234, 255},
        {"WRITE(6)", {0x0A, 0x00, 0x00, 0x07, 0x08, 0x00}, 4096, 1, 7, 7},
        {"READ(10) FUA",
         {0x28, 0x08, 0x01, 0x02, 0x03, 0x04, 0, 0x00, 0x10, 0},
         8192,
         2,
         0x01020304,
         15 | 0x40000000},
        {"WRITE(10)", {0x2A, 0x00, 0, 0, 0, 9, 0, 0x01, 0x00, 0}, 131072, 1, 9, 255},
        {"READ(12)", {0xA8, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0}, 512, 2, 0xFFFFFFFF, 0},
        {"WRITE(12) FUA",
         {0xAA, 0x08, 0, 0, 0, 1, 0, 0, 0x01, 0x00, 0, 0},
         131072,
         1,
         1,
         255 | 0x40000000},
        {"READ(16) high LBA, 65,536 blocks",
         {0x88, 0, 0, 0, 0, 1, 2, 3, 4, 5, 0, 1, 0, 0, 0, 0},
         1048576,
         2,
         0x0102030405ull,
         0xFFFF},
        {"WRITE(16) FUA",
         {0x8A, 0x08, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0},
         2048,
         1,
         2,
         3 | 0x40000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // LUN 1 rather than 0, so that using the first namespace by mistake shows up in the NSID.
        Request(c.cdb, c.length, 1);
        ASSERT_TRUE(Translate());
        EXPECT_EQ(sqe_[0], c.opcode);
        EXPECT_EQ(sqe_[1], 0x40);                 // data described by an SGL
        EXPECT_EQ(Le32(4), 0x12u);                // NSID of LUN 1
        EXPECT_EQ(Le32(32), c.length);            // SGL data block length
        EXPECT_EQ(sqe_[39], 0x5A);                // transport SGL data block
        EXPECT_EQ(Le32(40), ULONG(c.lba));        // CDW10
        // The LBA is split across two dwords: 0x0102030405 gives 0x02030405 in CDW10 and 0x01
        // here.
        EXPECT_EQ(Le32(44), ULONG(c.lba >> 32));  // CDW11
        EXPECT_EQ(Le32(48), c.cdw12);             // CDW12
        // Samples bytes the translator has to clear itself, or the 0xCC fill would show. Bytes 2
        // and 3 are the command identifier, still zero at this stage.
        for (ULONG b : {2u, 3u, 8u, 16u, 24u, 28u, 36u, 52u, 60u})
            EXPECT_EQ(sqe_[b], 0) << b;
    }
}

TEST_F(NvmeTranslateTest, RequestsThatCannotBeSentCompleteAtOnce) {
    FcPortNvmeGetNSEntry(node_, 0)->maxBlocks = 32;  // 4 KB blocks and a 128 KB transfer limit
    // A length of 0 succeeds although the CDB asks for 8 blocks. A count of 0 with data attached
    // is an overrun with the length set to 0, but READ(6) is the exception: its 0 means 256, which
    // exceeds the limit of 32. The WRITE(10) row is one block over it, 33. Refusals for size keep
    // the length as it was.
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG length;
        UCHAR srbStatus;
        ULONG lengthAfter;
        bool sense;  // CHECK CONDITION, ILLEGAL REQUEST, invalid field in CDB
    } cases[] = {
        {"length 0", {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 0, SRB_STATUS_SUCCESS, 0, false},
        {"READ(10) count 0",
         {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         4096,
         SRB_STATUS_DATA_OVERRUN,
         0,
         false},
        {"READ(12) count 0",
         {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         512,
         SRB_STATUS_DATA_OVERRUN,
         0,
         false},
        {"WRITE(16) count 0",
         {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         512,
         SRB_STATUS_DATA_OVERRUN,
         0,
         false},
        {"above the namespace's maximum",
         {0x2A, 0, 0, 0, 0, 0, 0, 0, 33, 0},
         33 * 4096,
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID,
         33 * 4096,
         true},
        {"READ(6) 256 blocks above the maximum",
         {0x08, 0, 0, 0, 0, 0},
         1048576,
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID,
         1048576,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // LUN 0 is the namespace whose maxBlocks was lowered above.
        Request(c.cdb, c.length, 0);
        EXPECT_FALSE(Translate());
        EXPECT_EQ(srb_.SrbStatus, c.srbStatus);
        EXPECT_EQ(srb_.DataTransferLength, c.lengthAfter);
        if (c.sense) {
            EXPECT_EQ(srb_.ScsiStatus, SCSISTAT_CHECK_CONDITION);
            // In fixed-format sense, byte 2 holds the sense key and byte 12 the additional sense
            // code.
            EXPECT_EQ(sense_[2], 0x05);
            EXPECT_EQ(sense_[12], 0x24);
        }
    }
}

// CDW12 holds the block count less one in 16 bits. Cut to that width, 65,537 blocks would become
// 0x10000 and then 0, a one-block command reported as a full transfer. The third row is 0x0801, or
// 2,049 blocks of 512 bytes, one block above 1 MiB.
TEST_F(NvmeTranslateTest, TransfersBeyondWhatOneCommandCarriesAreRefusedNotCut) {
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG length;
    } cases[] = {
        {"65,537 blocks", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0}, 1048576},
        {"count 0xFFFFFFFF", {0xA8, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 1048576},
        {"1 MiB and one block", {0x28, 0, 0, 0, 0, 0, 0, 0x08, 0x01, 0}, 1048576 + 512},
        {"a length of 0xFFFFFFFF", {0x2A, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // maxBlocks is 0 here and sets no limit, as the accepted 65,536-block READ(16) shows, so
        // these refusals come from the command's own limits and carry a different status from the
        // namespace limit.
        Request(c.cdb, c.length, 0);
        EXPECT_FALSE(Translate());
        EXPECT_EQ(srb_.SrbStatus, SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(srb_.DataTransferLength, c.length);
    }
}

// ---- refusals and dispatch ----

TEST_F(NvmeTranslateTest, NacaCdbsAndShortCdbsAreRefusedWithoutSense) {
    // NACA is bit 0x04 of the control byte, the last byte of the CDB. Where that lies follows from
    // the opcode's top three bits: 0x08 gives group 0 and byte 5, 0x28 group 1 and byte 9, 0x88
    // group 4 and byte 15, 0xA8 group 5 and byte 11. The later rows fail on the opcode or on a
    // CdbLength shorter than the opcode needs.
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
    } cases[] = {
        {"6-byte, byte 5", {0x08, 0, 0, 0, 1, 0x04}},
        {"10-byte, byte 9", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0x04}},
        {"16-byte, byte 15", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x04}},
        {"12-byte, byte 11", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x04}},
        {"REPORT LUNS, byte 11", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0x04}},
        {"unknown opcode 0x01", {0x01, 0, 0, 0, 0, 0}},
        {"READ(16) in 10 bytes", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"READ(10) in 6 bytes", {0x28, 0, 0, 0, 0, 0}},
        {"no CDB bytes", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request(c.cdb, 512, 0);
        EXPECT_FALSE(Translate());
        EXPECT_EQ(srb_.SrbStatus, SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(srb_.ScsiStatus, 0);
        EXPECT_EQ(sense_[0], 0xEE);
    }
    // The same CDBs without NACA pass the check.
    const UCHAR plain[12] = {0xA8};
    EXPECT_FALSE(CrvNvmeIsInvalidCdb(plain));
}

// Validity and dispatch are separate stages: CrvNvmeIsInvalidCdb accepts these opcodes, and the
// translator refuses them afterwards with a trace.
TEST_F(NvmeTranslateTest, OpcodesThatPassTheCheckButHaveNoHandlerAreUnsupported) {
    for (UCHAR op : {0x04, 0x3B, 0xA2, 0xB5}) {
        SCOPED_TRACE(int(op));
        // Sixteen bytes suit the longest of these forms, so a short CDB cannot be the cause of the
        // refusal.
        std::vector<UCHAR> cdb(16, 0);
        cdb[0] = op;
        EXPECT_FALSE(CrvNvmeIsInvalidCdb(cdb.data()));
        // A zero length does not turn an unsupported opcode into a success, unlike a READ with
        // length 0.
        Request(cdb, 0, 0);
        EXPECT_FALSE(Translate());
        EXPECT_EQ(srb_.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    }
    // The ring keeps the records of all four passes; B5 is the last opcode and is traced in
    // hexadecimal.
    EXPECT_TRUE(CommonRing().contains("CrvNvmeTranslate: NvmeNode"));
    EXPECT_TRUE(CommonRing().contains("Unsupported OpCode B5..."));
}

TEST_F(NvmeTranslateTest, NodeAndNamespaceStateDecideBeforeTheOpcode) {
    const std::vector<UCHAR> read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    const std::vector<UCHAR> inquiry = {0x12, 0, 0, 0, 36, 0};
    const std::vector<UCHAR> reportLuns = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0};
    const std::vector<UCHAR> tur = {0x00, 0, 0, 0, 0, 0};
    // The READ(10) rows keep the CDB and vary the state or the LUN, so the status can only follow
    // from those. INQUIRY and REPORT LUNS get past the LUN check: LUNs 7 and 200 reach their
    // handlers and return sense, where TEST UNIT READY on LUN 255 gets INVALID_LUN.
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
        UCHAR lun;
        UCHAR nodeFlags, nsFlags;
        USHORT assoc;
        UCHAR srbStatus;
    } cases[] = {
        {"dead node", read10, 0, NVM_NODE_DEAD, NVM_NS_READY, NVM_ASSOC_READY,
         SRB_STATUS_SELECTION_TIMEOUT},
        {"node not ready", read10, 0, 0, NVM_NS_READY, 0, SRB_STATUS_INVALID_TARGET_ID},
        {"LUN beyond the namespaces", read10, 2, 0, NVM_NS_READY, NVM_ASSOC_READY,
         SRB_STATUS_INVALID_LUN},
        {"LUN 255", tur, 255, 0, NVM_NS_READY, NVM_ASSOC_READY, SRB_STATUS_INVALID_LUN},
        {"dead namespace", read10, 0, 0, NVM_NS_DEAD, NVM_ASSOC_READY,
         SRB_STATUS_SELECTION_TIMEOUT},
        {"namespace not ready", read10, 0, 0, 0, NVM_ASSOC_READY, SRB_STATUS_INVALID_LUN},
        {"TEST UNIT READY", tur, 0, 0, NVM_NS_READY, NVM_ASSOC_READY, SRB_STATUS_SUCCESS},
        {"INQUIRY beyond the namespaces", inquiry, 7, 0, NVM_NS_READY, NVM_ASSOC_READY,
         SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID},
        {"REPORT LUNS beyond the namespaces", reportLuns, 200, 0, NVM_NS_READY, NVM_ASSOC_READY,
         SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags are rebuilt in full on each pass, so a dead node or namespace from an earlier
        // row does not carry over.
        node_->flags = UCHAR(NVM_NODE_IN_USE | NVM_NODE_NVME | c.nodeFlags);
        node_->assocFlags = USHORT(NVM_ASSOC_IO_CONTROLLER | c.assoc);
        FcPortNvmeGetNSEntry(node_, 0)->flags = UCHAR(NVM_NS_IN_USE | c.nsFlags);
        Request(c.cdb, 512, c.lun);
        EXPECT_FALSE(Translate());
        EXPECT_EQ(srb_.SrbStatus, c.srbStatus);
    }
    // The handlers still to come answer with ILLEGAL REQUEST, invalid operation code.
    EXPECT_EQ(sense_[2], 0x05);
    // Request refills the sense buffer on each pass, so these two checks see the last row, REPORT
    // LUNS.
    EXPECT_EQ(sense_[12], 0x20);
}

// ---- sense ----

TEST_F(NvmeTranslateTest, SenseIsWrittenOnlyIntoABufferOfEighteenBytes) {
    // Sense is all or nothing: 17 bytes of room get none, not a shortened form. The last row has
    // room but a good status, so it gets none either.
    struct Case {
        UCHAR capacity;
        UCHAR status;
        bool written;
    } cases[] = {{18, 2, true}, {32, 2, true}, {17, 2, false}, {0, 2, false}, {18, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.capacity));
        Request({0x00, 0, 0, 0, 0, 0}, 0);
        srb_.SenseInfoBufferLength = c.capacity;
        // Set beforehand to show that the helper adds the autosense bit to the existing status and
        // does not replace it.
        srb_.SrbStatus = SRB_STATUS_ERROR;
        EXPECT_EQ(CrvNvmeSetSenseData(&srb_, c.status, 0x03, 0x11, 0x02) != FALSE, c.written);
        // The SCSI status is stored even when no sense could be written.
        EXPECT_EQ(srb_.ScsiStatus, c.status);
        if (c.written) {
            EXPECT_EQ(srb_.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
            // The length becomes the number of bytes written, so a capacity of 32 comes back as
            // 18.
            EXPECT_EQ(srb_.SenseInfoBufferLength, 18);
            // 0x70 is current, fixed-format sense, and byte 7 counts the bytes after it: 18 - 8 =
            // 10. The unlisted bytes are zero, so the 0xEE fill must be overwritten throughout.
            const UCHAR expected[18] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x02};
            EXPECT_EQ(std::memcmp(sense_, expected, 18), 0);
        } else {
            EXPECT_EQ(srb_.SrbStatus, SRB_STATUS_ERROR);
            EXPECT_EQ(sense_[0], 0xEE);
        }
    }
}

// ---- the extended response ----

TEST_F(NvmeTranslateTest, ExtendedResponsesMapToSrbStatusAndSense) {
    // 0x80 in the status column is the autosense bit, and SCSI status 2 is CHECK CONDITION. The
    // transferred count matters only once the command succeeded: 1024 of 4096 is an overrun with
    // the length lowered, 8192 is an error with the length kept, and failed commands keep 4096
    // despite a count of 0. Both SCT and SC must be 0 for success, as the SCT 2 row with SC 0
    // shows.
    struct Case {
        const char* name;
        UCHAR erspStatus;
        ULONG transferred;
        UCHAR sct, sc;
        UCHAR srbStatus;
        UCHAR scsiStatus;
        UCHAR key, asc, ascq;
        ULONG lengthAfter;
    } cases[] = {
        {"success", 0, 4096, 0, 0x00, SRB_STATUS_SUCCESS, 0, 0, 0, 0, 4096},
        {"short transfer", 0, 1024, 0, 0x00, SRB_STATUS_DATA_OVERRUN, 0, 0, 0, 0, 1024},
        {"over-long transfer", 0, 8192, 0, 0x00, SRB_STATUS_ERROR, 0, 0, 0, 0, 4096},
        {"ERSP code 1", 1, 0, 0, 0, SRB_STATUS_ERROR | 0x80, 2, 0x05, 0x24, 0, 4096},
        {"ERSP code 2", 2, 0, 0, 0, SRB_STATUS_ABORTED, 0, 0, 0, 0, 4096},
        {"invalid opcode", 0, 0, 0, 0x01, SRB_STATUS_ERROR | 0x80, 2, 0x05, 0x20, 0, 4096},
        {"invalid field", 0, 0, 0, 0x02, SRB_STATUS_ERROR | 0x80, 2, 0x05, 0x24, 0, 4096},
        {"command id conflict", 0, 0, 0, 0x03, SRB_STATUS_ERROR | 0x80, 2, 0x05, 0x24, 0, 4096},
        {"data transfer error", 0, 0, 0, 0x04, SRB_STATUS_ERROR | 0x80, 2, 0x03, 0, 0, 4096},
        {"internal error", 0, 0, 0, 0x06, SRB_STATUS_ERROR | 0x80, 2, 0x04, 0x44, 0, 4096},
        {"invalid namespace", 0, 0, 0, 0x0B, SRB_STATUS_ERROR | 0x80, 2, 0x05, 0x25, 0, 4096},
        {"LBA out of range", 0, 0, 0, 0x80, SRB_STATUS_ERROR | 0x80, 2, 0x05, 0x21, 0, 4096},
        {"capacity exceeded", 0, 0, 0, 0x81, SRB_STATUS_ERROR | 0x80, 2, 0x03, 0, 0, 4096},
        {"namespace not ready", 0, 0, 0, 0x82, SRB_STATUS_ERROR | 0x80, 2, 0x02, 0x04, 1, 4096},
        {"reservation conflict", 0, 0, 0, 0x83, SRB_STATUS_ERROR, 0x18, 0, 0, 0, 4096},
        {"other generic", 0, 0, 0, 0x05, SRB_STATUS_ABORTED, 0, 0, 0, 0, 4096},
        {"write fault", 0, 0, 2, 0x80, SRB_STATUS_ERROR | 0x80, 2, 0x03, 0x03, 0, 4096},
        {"unrecovered read error", 0, 0, 2, 0x81, SRB_STATUS_ERROR | 0x80, 2, 0x03, 0x11, 0, 4096},
        {"conflicting attributes", 0, 0, 1, 0x80, SRB_STATUS_ERROR | 0x80, 2, 0x05, 0x24, 0, 4096},
        {"SCT 1 with a generic SC", 0, 0, 1, 0x01, SRB_STATUS_ERROR | 0x80, 2, 0x04, 0x44, 0, 4096},
        {"SCT 2 with SC 0", 0, 4096, 2, 0x00, SRB_STATUS_ERROR | 0x80, 2, 0x04, 0x44, 0, 4096},
        {"vendor SCT", 0, 0, 7, 0x80, SRB_STATUS_ERROR | 0x80, 2, 0x04, 0x44, 0, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 4096 bytes requested here are what the response's transferred count is compared
        // with.
        Request({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096);
        UCHAR ersp[32] = {};
        ersp[0] = c.erspStatus;
        // The length of the response in four-byte words: 8 words are the 32 bytes of ersp.
        ersp[3] = 8;
        // The transferred count is big-endian: 1024 is 00 00 04 00.
        ersp[8] = UCHAR(c.transferred >> 24);
        ersp[9] = UCHAR(c.transferred >> 16);
        ersp[10] = UCHAR(c.transferred >> 8);
        ersp[11] = UCHAR(c.transferred);
        // SC sits in bits 1 to 8 and SCT from bit 9 up. SCT 2 with SC 0x81 gives 0x400 | 0x102 | 1
        // = 0x503, stored little-endian below as 03 05, unlike the big-endian count above.
        USHORT status = USHORT(1 | c.sc << 1 | c.sct << 9);  // phase bit set: ignored
        ersp[30] = UCHAR(status);
        ersp[31] = UCHAR(status >> 8);
        CrvBridgeHandleNvmeRsp(adapter(), &srb_, ersp);
        EXPECT_EQ(srb_.SrbStatus, c.srbStatus);
        EXPECT_EQ(srb_.ScsiStatus, c.scsiStatus);
        EXPECT_EQ(srb_.DataTransferLength, c.lengthAfter);
        if (c.srbStatus & SRB_STATUS_AUTOSENSE_VALID) {
            EXPECT_EQ(sense_[2], c.key);
            EXPECT_EQ(sense_[12], c.asc);
            EXPECT_EQ(sense_[13], c.ascq);
        } else {
            EXPECT_EQ(sense_[0], 0xEE);
        }
    }
}

}  // namespace
}  // namespace crv::testing
