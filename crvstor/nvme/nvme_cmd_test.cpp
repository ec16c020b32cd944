// The images of an NVMe I/O command: the timer byte, the CMD IU header and the work queue entry
// in its embedded, by-reference and PBDE forms, each against an image written from the layout.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/nvme/nvme_cmd.h"

namespace {

TEST(NvmeCmdTest, TimerIsTwoSecondsShortOfTheTimeoutAndNoneFrom258) {
    struct Case {
        ULONG seconds;
        UCHAR timer;
    } cases[] = {{0, 0},     {1, 1},   {5, 5},   {6, 4},         {30, 28},
                 {257, 255}, {258, 0}, {300, 0}, {0xFFFFFFFF, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(NvmTimerByte(c.seconds), c.timer) << c.seconds;
}

TEST(NvmeCmdTest, IuHeaderStartsWithTheFcNvmeWordAndCarriesTheLength) {
    UCHAR iu[96];
    std::memset(iu, 0xA5, sizeof(iu));
    NvmFillCmdIuHeader(iu, CRV_NVME_IU_DATA_IN, 0x00012000);
    ULONG word0;
    std::memcpy(&word0, iu, 4);
    EXPECT_EQ(word0, 0x180028FDu);
    const UCHAR head[8] = {0xFD, 0x28, 0x00, 0x18, 0, 0, 0, 2};
    EXPECT_EQ(std::memcmp(iu, head, 8), 0);
    const UCHAR length[4] = {0x00, 0x01, 0x20, 0x00};
    EXPECT_EQ(std::memcmp(iu + 20, length, 4), 0);
    EXPECT_EQ(iu[8], 0xA5);  // the connection stamp is written at issue
    NvmFillCmdIuHeader(iu, CRV_NVME_IU_DATA_OUT, 0);
    EXPECT_EQ(iu[7], 1);
}

class NvmeWqeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 96; i++)
            iu_[i] = UCHAR(i + 1);
        std::memset(wqe_, 0xA5, sizeof(wqe_));
    }
    std::vector<ULONG> Words() { return std::vector<ULONG>(wqe_, wqe_ + 32); }
    UCHAR iu_[96];
    ULONG wqe_[32];
};

TEST_F(NvmeWqeTest, EmbeddedReadCarriesFiftySixIuBytes) {
    NvmeIoWqeInputs in = {FALSE, 0, CRV_NVME_IU_DATA_IN, 8192, 2, 28, nullptr};
    NvmBuildIoWqe(wqe_, iu_, &in);
    std::vector<ULONG> expected(32, 0);
    expected[0] = 0x01000038;
    expected[1] = 64;
    expected[3] = 128;
    expected[4] = 8192;
    expected[7] = 0x1C229A00;   // timer 28, bit 21, class 2, command 0x9A
    expected[10] = 0x0000A190;  // bits 4, 7, 8, 13 and 15
    auto* bytes = reinterpret_cast<UCHAR*>(expected.data());
    std::memcpy(bytes + 64, iu_ + 4, 4);
    std::memcpy(bytes + 80, iu_ + 24, 8);
    std::memcpy(bytes + 88, iu_ + 64, 32);
    EXPECT_EQ(Words(), expected);
}

TEST_F(NvmeWqeTest, ByReferenceWriteWithItsFirstSegmentInTheEntry) {
    NvmeSglEntry first = {0x1, 0x2000, 0, 4096};
    NvmeIoWqeInputs in = {TRUE, 0x0000000234567800ull, CRV_NVME_IU_DATA_OUT, 4096, 2, 5, &first};
    NvmBuildIoWqe(wqe_, iu_, &in);
    std::vector<ULONG> expected(32, 0);
    expected[0] = 96;
    expected[1] = 0x34567800;
    expected[2] = 0x2;
    expected[3] = 128;
    expected[4] = 4096;
    expected[7] = 0x05229800;   // timer 5, bit 21, class 2, command 0x98
    expected[10] = 0x00004190;  // bits 4, 7, 8 and 14
    expected[11] = 0x21;        // write, first segment in the entry
    expected[13] = 4096;
    expected[14] = 0x2000;
    expected[15] = 0x1;
    EXPECT_EQ(Words(), expected);
}

TEST_F(NvmeWqeTest, CommandWithoutDataHasNoDirectionBits) {
    NvmeIoWqeInputs in = {FALSE, 0, CRV_NVME_IU_NO_DATA, 0, 2, NvmTimerByte(300), nullptr};
    NvmBuildIoWqe(wqe_, iu_, &in);
    EXPECT_EQ(wqe_[7], 0x00029C00u);
    EXPECT_EQ(wqe_[10], 0x00008010u);
    EXPECT_EQ(wqe_[11], 0u);
    EXPECT_EQ(wqe_[4], 0u);
}

}  // namespace
