// FC-NVMe link-service images: request payloads written from the documented layout, the host's
// accept and reject, both work queue entries, the time-out byte, and the transport address and
// virtual-port texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/nvme/nvme_fixture.h"
#include "crvstor/nvme/nvme_ls.h"

namespace crv::testing {
namespace {

// Gives each test a node pool with four I/O queues, a known WWPN and a dirty request buffer.
class NvmeLsTest : public NvmePoolTest {
  protected:
    void SetUp() override {
        NvmePoolTest::SetUp();
        BuildPool("EnableNVME=1;NumNVMEIOQ=4");
        const UCHAR wwpn[8] = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xA1, 0xB2, 0xC3};
        std::memcpy(discovery_->shared.wwpn, wwpn, 8);
        // ID 0 stands for the physical port, so the host NQN carries no WWPN suffix unless a test
        // changes this.
        discovery_->discoveryId = 0;
        // The non-zero fill makes whole-buffer comparisons fail if the builder leaves a byte
        // uncleared.
        buffer_.assign(CRV_NVME_LS_BUFFER_BYTES, 0xA5);
    }
    // Writes the low bytes of value, most significant first, without using the driver's own
    // big-endian helpers, so an error there cannot cancel out in the expected image.
    static void PutBe(std::vector<UCHAR>& image, size_t at, ULONG value, int bytes) {
        for (int i = 0; i < bytes; i++)
            image[at + i] = UCHAR(value >> (8 * (bytes - 1 - i)));
    }
    // Copies no terminator. The zeroed image around the text supplies it.
    static void PutText(std::vector<UCHAR>& image, size_t at, const std::string& text) {
        std::memcpy(image.data() + at, text.data(), text.size());
    }
    std::string HostNqn() { return CrvNvmeGetHostNqnBuffer(adapter()); }

    std::vector<UCHAR> buffer_;
};

std::vector<UCHAR> Zeros(size_t n) {
    return std::vector<UCHAR>(n, 0);
}

TEST_F(NvmeLsTest, CreateAssociationCarriesTheAdminQueueTheHostAndTheSubsystem) {
    struct Case {
        // The sizes cover plain division (32 gives 3), the ratio's floor of 1 (5), a large queue
        // (4096 gives 409) and size 0, whose zero-based field must stay 0.
        USHORT size, ratio, sqSize;
    } cases[] = {{32, 3, 31}, {5, 1, 4}, {4096, 409, 4095}, {0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        NvmeNodeObjectBody* node = AddNode("nqn.2026-01.test:subsystem", 0xFFFF);
        node->adminQueue.size = c.size;  // the admin size as the procedures leave it
        ASSERT_EQ(NvmBuildLsRequest(discovery_, node, 3, 0, buffer_.data()), 1024u);
        std::vector<UCHAR> expected = Zeros(1024);
        expected[0] = 0x03;
        // 1016 is the 1024-byte payload less its first 8 bytes, and 1008 below also leaves out the
        // descriptor's header.
        PutBe(expected, 4, 1016, 4);
        PutBe(expected, 8, 3, 4);
        PutBe(expected, 12, 1008, 4);
        PutBe(expected, 16, c.ratio, 2);
        PutBe(expected, 56, 0xFFFF, 2);
        PutBe(expected, 58, c.sqSize, 2);
        const UCHAR wwpn[8] = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xA1, 0xB2, 0xC3};
        std::memcpy(expected.data() + 64, wwpn, 8);
        PutText(expected, 80, HostNqn());
        PutText(expected, 336, "nqn.2026-01.test:subsystem");
        // Comparing all 1024 bytes also proves that reserved areas and name tails are zero.
        EXPECT_EQ(buffer_, expected);
    }
}

// A non-zero discovery ID must change both the host identifier and the NQN suffix.
TEST_F(NvmeLsTest, VirtualPortSpeaksWithItsOwnWwpnAndHostNqn) {
    discovery_->discoveryId = 3;
    const UCHAR vport[8] = {0x2F, 0x01, 0x00, 0x00, 0xAB, 0xCD, 0xEF, 0x99};
    std::memcpy(discovery_->shared.wwpn, vport, 8);
    NvmeNodeObjectBody* node = AddNode("nqn.v", 7);
    ASSERT_EQ(NvmBuildLsRequest(discovery_, node, 3, 0, buffer_.data()), 1024u);
    EXPECT_EQ(std::memcmp(buffer_.data() + 64, vport, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_.data()) + 80),
              HostNqn() + ":2f010000abcdef99");
    // Controller ID 7 is sent big-endian, high byte first.
    EXPECT_EQ(buffer_[56], 0);
    EXPECT_EQ(buffer_[57], 7);
    // One byte longer than the name, so a stray terminator would overwrite the last '#'.
    char name[17];
    std::memset(name, '#', sizeof(name));
    FcPortNvmeGetVportName(discovery_, name);
    EXPECT_EQ(std::string(name, 16), "2f010000abcdef99");
    EXPECT_EQ(name[16], '#');  // no terminator
}

TEST_F(NvmeLsTest, CreateConnectionNamesTheAssociationAndTheQueue) {
    NvmeNodeObjectBody* node = AddNode("nqn.c", 1);
    NvmeQueueEntry* q = NvmIoQueue(node, 2);
    // The first and last bytes differ, so a byte swap of the ID would show.
    const UCHAR association[8] = {0x80, 1, 2, 3, 4, 5, 6, 0xFE};
    std::memcpy(q->associationId, association, 8);
    // Size 128 gives a ratio of 12 and a zero-based size of 127, both expected below.
    q->size = 128;
    ASSERT_EQ(NvmBuildLsRequest(discovery_, node, 4, 2, buffer_.data()), 80u);
    // Only 80 bytes are sent, but the builder clears the whole buffer, so the image covers all
    // 1024.
    std::vector<UCHAR> expected = Zeros(1024);
    expected[0] = 0x04;
    PutBe(expected, 4, 72, 4);
    PutBe(expected, 8, 7, 4);
    PutBe(expected, 12, 8, 4);
    std::memcpy(expected.data() + 16, association, 8);
    PutBe(expected, 24, 4, 4);
    PutBe(expected, 28, 48, 4);
    PutBe(expected, 32, 12, 2);
    PutBe(expected, 72, 3, 2);  // the third record is queue 3
    PutBe(expected, 74, 127, 2);
    EXPECT_EQ(buffer_, expected);
    // A queue index from beyond the node's records builds nothing.
    for (ULONG index : {4u, 255u, 0xFFFFFFFFu})
        EXPECT_EQ(NvmBuildLsRequest(discovery_, node, 4, index, buffer_.data()), 0u) << index;
    // Command 6 is not one the builder knows, so it takes the default branch and gives length 0.
    EXPECT_EQ(NvmBuildLsRequest(discovery_, node, 0x06, 0, buffer_.data()), 0u);
}

TEST_F(NvmeLsTest, DisconnectEndsTheWholeAssociation) {
    NvmeNodeObjectBody* node = AddNode("nqn.d", 1);
    const UCHAR association[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Only the admin queue's record gets this ID, so finding it in the payload shows where the
    // disconnect reads it from.
    std::memcpy(node->adminQueue.associationId, association, 8);
    ASSERT_EQ(NvmBuildLsRequest(discovery_, node, 5, 0, buffer_.data()), 48u);
    std::vector<UCHAR> expected = Zeros(1024);
    expected[0] = 0x05;
    PutBe(expected, 4, 40, 4);
    PutBe(expected, 8, 7, 4);
    PutBe(expected, 12, 8, 4);
    std::memcpy(expected.data() + 16, association, 8);
    PutBe(expected, 24, 5, 4);
    PutBe(expected, 28, 16, 4);
    EXPECT_EQ(buffer_, expected);
}

TEST_F(NvmeLsTest, AcceptAndRejectEchoTheRequestsFirstWord) {
    const UCHAR word0[4] = {0x05, 0x00, 0x00, 0x00};
    // As long as the reply buffer, and dirty, to prove that the bytes after the 24 sent are
    // cleared too.
    std::vector<UCHAR> reply(56, 0xA5);
    ASSERT_EQ(NvmBuildLsAccept(reply.data(), word0), 24u);
    std::vector<UCHAR> accept = Zeros(56);
    accept[0] = 0x02;
    PutBe(accept, 4, 16, 4);
    PutBe(accept, 8, 1, 4);
    PutBe(accept, 12, 8, 4);
    accept[16] = 0x05;
    EXPECT_EQ(reply, accept);

    ASSERT_EQ(NvmBuildLsReject(reply.data(), word0, 0x0B, 0x00), 40u);
    // A reject is the accept image with another code, a length of 32 (40 less 8) and the
    // descriptor at 24. The request descriptor stays the same.
    std::vector<UCHAR> reject = accept;
    reject[0] = 0x01;
    PutBe(reject, 4, 32, 4);
    PutBe(reject, 24, 2, 4);
    PutBe(reject, 28, 8, 4);
    reject[33] = 0x0B;
    EXPECT_EQ(reply, reject);
    // A non-zero explanation checks byte 34, which the earlier reject left at 0.
    NvmBuildLsReject(reply.data(), word0, 0x40, 0x11);
    EXPECT_EQ(reply[33], 0x40);
    EXPECT_EQ(reply[34], 0x11);
}

TEST_F(NvmeLsTest, RequestAndReplyWorkQueueEntries) {
    NvmeRequestDescriptor request;
    // The address needs more than 32 bits, so it must split into 0x23456780 and 0x1.
    NvmMakeDescriptor(&request, 1024, 0, 0x123456780ull);
    ULONG wqe[16];
    std::memset(wqe, 0xA5, sizeof(wqe));
    NvmBuildLsRequestWqe(wqe, &request, 0x0123, 4);
    // Word 6 holds the Rpi in its upper half, and 0x6200 in word 10 is bits 9, 13 and 14. The
    // length 1024 appears in words 0, 3 and 15.
    const ULONG expected[16] = {1024,       0x23456780, 0x1, 1024, 0,      0x32280000,
                                0x01230000, 0x0402C200, 0,   0,    0x6200, 8,
                                0,          0,          0,   1024};
    EXPECT_EQ(std::memcmp(wqe, expected, sizeof(wqe)), 0);

    NvmeRequestDescriptor reply;
    NvmMakeDescriptor(&reply, 40, 0, 0xFFFFFFFF00000040ull);
    // The entry still holds the request, so stale words such as 3 and 15 must come back as zero.
    NvmBuildLsReplyWqe(wqe, &reply, 0xBEEF, 20, 0x4321);
    // The time-out 20 shows as 0x14 at the top of word 7, the exchange ID sits in the upper half
    // of word 9, and the length 40 is in words 0 and 12.
    const ULONG expectedReply[16] = {
        40, 0x40,       0xFFFFFFFF, 0, 0,  0x33280000, 0xBEEF0000, 0x14028200,
        0,  0x43210000, 0x4100,     8, 40, 0,          0,          0};
    EXPECT_EQ(std::memcmp(wqe, expectedReply, sizeof(wqe)), 0);
    // A response descriptor keeps its type in the top byte.
    NvmeRequestDescriptor response;
    NvmMakeDescriptor(&response, 56, 8, 0);
    EXPECT_EQ(response.lengthType, 0x08000038u);
}

TEST_F(NvmeLsTest, TimeoutIsTheObjectsOwnOrTwiceRaTov) {
    struct Case {
        UCHAR own;
        ULONG raTov;
        // The object's own 7 wins over R_A_TOV. In the other cases 2999 rounds down to 4, 999
        // falls to 0, and 200000 stops at 255.
        UCHAR seconds;
    } cases[] = {{0, 2000, 4}, {0, 2999, 4}, {0, 10000, 20},
                 {7, 2000, 7}, {0, 999, 0},  {0, 200000, 255}};
    for (const Case& c : cases) {
        discovery_->shared.elsTimeout = c.own;
        port()->raTov = c.raTov;
        EXPECT_EQ(NvmLsTimeout(discovery_), c.seconds) << c.raTov;
    }
}

TEST_F(NvmeLsTest, TransportAddressNamesNodeAndPortInLowercase) {
    const UCHAR wwnn[8] = {0x20, 0x00, 0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    // The two names differ in their first and last bytes, so swapping them would fail the
    // comparison.
    const UCHAR wwpn[8] = {0x21, 0x00, 0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCD};
    std::memcpy(fcNode_.wwnn, wwnn, 8);
    std::memcpy(fcNode_.wwpn, wwpn, 8);
    // With no zero bytes beforehand, the string can end at the right place only if the function
    // writes the terminator.
    std::memset(fcNode_.nvmeTransportAddress, '#', sizeof(fcNode_.nvmeTransportAddress));
    FcPortNvmeBuildTrAddr(&fcNode_);
    EXPECT_EQ(std::string(fcNode_.nvmeTransportAddress),
              "nn-0x2000001122aabbcc:pn-0x2100001122aabbcd");
    // The length must equal CRV_NVME_TRADDR_CHARS, which the builder's size assertion relies on.
    EXPECT_EQ(std::strlen(fcNode_.nvmeTransportAddress), 43u);
}

}  // namespace
}  // namespace crv::testing
