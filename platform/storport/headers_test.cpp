// The Storport headers against the Windows x64 layouts (sizes and offsets written from the
// documented structures), and the request-block helpers on both block kinds, with blocks laid
// out by hand as the port driver lays them out.
#include <storport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(StorportLayout, RecordsHaveTheirWindowsX64Sizes) {
    EXPECT_EQ(sizeof(HW_INITIALIZATION_DATA), 208u);
    EXPECT_EQ(sizeof(PORT_CONFIGURATION_INFORMATION), 224u);
    EXPECT_EQ(sizeof(SCSI_REQUEST_BLOCK), 88u);
    EXPECT_EQ(sizeof(SCSI_POWER_REQUEST_BLOCK), 88u);
    EXPECT_EQ(sizeof(SCSI_PNP_REQUEST_BLOCK), 88u);
    EXPECT_EQ(sizeof(SCSI_WMI_REQUEST_BLOCK), 88u);
    EXPECT_EQ(sizeof(SRB_IO_CONTROL), 28u);
    EXPECT_EQ(sizeof(PERF_CONFIGURATION_DATA), 40u);
    EXPECT_EQ(sizeof(STARTIO_PERFORMANCE_PARAMETERS), 16u);
    EXPECT_EQ(sizeof(MESSAGE_INTERRUPT_INFORMATION), 32u);
    EXPECT_EQ(sizeof(MINIPORT_DUMP_POINTERS), 112u);
    EXPECT_EQ(sizeof(STOR_ADDR_BTL8), 16u);
    EXPECT_EQ(sizeof(STOR_SCATTER_GATHER_ELEMENT), 24u);
    EXPECT_EQ(sizeof(STOR_LOCK_HANDLE), 32u);
    EXPECT_EQ(sizeof(SENSE_DATA), 18u);
    EXPECT_EQ(sizeof(CDB), 16u);
}

TEST(StorportLayout, KeyOffsetsMatchTheAbi) {
    EXPECT_EQ(offsetof(HW_INITIALIZATION_DATA, HwFindAdapter), 32u);
    EXPECT_EQ(offsetof(HW_INITIALIZATION_DATA, PortVersionFlags), 104u);
    EXPECT_EQ(offsetof(HW_INITIALIZATION_DATA, HwBuildIo), 128u);
    EXPECT_EQ(offsetof(HW_INITIALIZATION_DATA, SrbTypeFlags), 188u);
    EXPECT_EQ(offsetof(PORT_CONFIGURATION_INFORMATION, AccessRanges), 56u);
    EXPECT_EQ(offsetof(PORT_CONFIGURATION_INFORMATION, HwMSInterruptRoutine), 152u);
    EXPECT_EQ(offsetof(PORT_CONFIGURATION_INFORMATION, FeatureSupport), 220u);
    EXPECT_EQ(offsetof(SCSI_REQUEST_BLOCK, SrbExtension), 56u);
    EXPECT_EQ(offsetof(SCSI_REQUEST_BLOCK, Cdb), 72u);
    EXPECT_EQ(offsetof(STORAGE_REQUEST_BLOCK, SrbFunction), 20u);
    EXPECT_EQ(offsetof(STORAGE_REQUEST_BLOCK, DataBuffer), 64u);
    EXPECT_EQ(offsetof(STORAGE_REQUEST_BLOCK, MiniportContext), 104u);
    EXPECT_EQ(offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset), 120u);
    EXPECT_EQ(offsetof(SRBEX_DATA_SCSI_CDB16, Cdb), 24u);
    EXPECT_EQ(offsetof(STOR_LOG_EVENT_DETAILS, StringList), 64u);
}

TEST(StorportLayout, CodesHaveTheirWindowsValues) {
    EXPECT_EQ(IOCTL_SCSI_MINIPORT, 0x0004D008u);
    EXPECT_EQ(SRB_FUNCTION_STORAGE_REQUEST_BLOCK, 0x28);
    EXPECT_EQ(SRB_SIGNATURE, 0x53524258u);
    EXPECT_EQ(static_cast<int>(ExtFunctionGetStartIoPerformanceParameters), 15);
    EXPECT_EQ(static_cast<int>(ExtFunctionGetSystemPortNumber), 41);
    EXPECT_EQ(static_cast<int>(StateChangeDetected), 0x1005);
    EXPECT_EQ(static_cast<int>(EnablePassiveInitialization), 0x1000);
    EXPECT_EQ(static_cast<int>(InterruptSynchronizePerMessage), 2);
    EXPECT_EQ(SP_VER_TRACE_SUPPORT, 0x10);
}

// An extended block as Storport builds it: the block, a BTL8 address at 128, one CDB16 data
// block at 144.
struct ExtendedBlock {
    alignas(16) uint8_t bytes[184] = {};
    ExtendedBlock(uint8_t path, uint8_t target, uint8_t lun, std::vector<uint8_t> cdb) {
        auto put32 = [this](size_t at, uint32_t v) { std::memcpy(bytes + at, &v, 4); };
        auto put16 = [this](size_t at, uint16_t v) { std::memcpy(bytes + at, &v, 2); };
        put16(0, 88);
        bytes[2] = 0x28;          // Function
        put32(8, 0x53524258);     // Signature
        put32(12, 0x10);          // Version
        put32(16, sizeof bytes);  // SrbLength
        put32(20, 0x00);          // SrbFunction EXECUTE_SCSI
        put32(24, 0x40);          // SrbFlags DATA_IN
        put32(52, 128);           // AddressOffset
        put32(56, 1);             // NumSrbExData
        put32(60, 4096);          // DataTransferLength
        put32(120, 144);          // SrbExDataOffset[0]
        put16(128, 1);            // address type BTL8
        put32(132, 4);            // address length
        bytes[136] = path;
        bytes[137] = target;
        bytes[138] = lun;
        put32(144, 0x40);  // SrbExDataTypeScsiCdb16
        put32(148, 32);    // its Length
        bytes[154] = static_cast<uint8_t>(cdb.size());
        std::memcpy(bytes + 168, cdb.data(), cdb.size());
    }
    // Hidden from the optimiser, as a block Storport hands over would be: the checks under
    // test must hold at run time, not be folded away.
    PVOID srb() {
        PVOID p = bytes;
        asm volatile("" : "+r"(p));
        return p;
    }
};

TEST(SrbHelpers, ReadTheExtendedBlock) {
    ExtendedBlock block(1, 2, 3, {0x28, 0, 0, 0, 0, 9, 0, 0, 8, 0});
    EXPECT_TRUE(SrbIsExtended(block.srb()));
    EXPECT_EQ(SrbGetSrbFunction(block.srb()), static_cast<ULONG>(SRB_FUNCTION_EXECUTE_SCSI));
    EXPECT_EQ(SrbGetDataTransferLength(block.srb()), 4096u);
    EXPECT_EQ(SrbGetSrbFlags(block.srb()), static_cast<ULONG>(SRB_FLAGS_DATA_IN));
    UCHAR p, t, l;
    SrbGetPathTargetLun(block.srb(), &p, &t, &l);
    EXPECT_EQ(p, 1);
    EXPECT_EQ(t, 2);
    EXPECT_EQ(l, 3);
    ASSERT_NE(SrbGetCdb(block.srb()), nullptr);
    EXPECT_EQ(SrbGetCdb(block.srb())->AsByte[5], 9);
    EXPECT_EQ(SrbGetCdbLength(block.srb()), 10u);
    SrbSetScsiStatus(block.srb(), SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(block.bytes[152], SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(SrbGetScsiStatus(block.srb()), SCSISTAT_CHECK_CONDITION);
}

TEST(SrbHelpers, ReadTheClassicBlock) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = 0;
    srb.TargetId = 4;
    srb.Lun = 5;
    srb.CdbLength = 6;
    srb.Cdb[0] = SCSIOP_INQUIRY;
    srb.DataTransferLength = 36;
    EXPECT_FALSE(SrbIsExtended(&srb));
    EXPECT_EQ(SrbGetTargetId(&srb), 4);
    EXPECT_EQ(SrbGetLun(&srb), 5);
    EXPECT_EQ(SrbGetCdbLength(&srb), 6u);
    EXPECT_EQ(SrbGetCdb(&srb)->AsByte[0], SCSIOP_INQUIRY);
    SrbSetDataTransferLength(&srb, 20);
    EXPECT_EQ(srb.DataTransferLength, 20u);
}

// Blocks whose offsets point outside the block give no data rather than a wild pointer.
TEST(SrbHelpers, RefuseOffsetsOutsideTheBlock) {
    ExtendedBlock block(0, 0, 0, {0x00, 0, 0, 0, 0, 0});
    uint32_t beyond = 4000;
    std::memcpy(block.bytes + 120, &beyond, 4);
    EXPECT_EQ(SrbGetCdb(block.srb()), nullptr);
    EXPECT_EQ(SrbGetCdbLength(block.srb()), 0u);
    std::memcpy(block.bytes + 52, &beyond, 4);
    UCHAR t = 0;
    SrbGetPathTargetLun(block.srb(), nullptr, &t, nullptr);
    EXPECT_EQ(t, 0xFF);
    uint32_t many = 1000;
    std::memcpy(block.bytes + 56, &many, 4);  // NumSrbExData larger than the offsets array
    EXPECT_EQ(SrbGetSrbExDataByIndex(reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(block.srb()), 40),
              nullptr);
}

}  // namespace
