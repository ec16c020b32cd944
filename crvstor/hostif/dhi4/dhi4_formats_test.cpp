// The DHI-4 mailbox formats against byte images written from their documented layout: the
// DHI_CONFIG MQE in both forms, the subsystem header's command word, the bootstrap region and
// the queue entries (EQE, CQE, SGE).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "crvstor/hostif/dhi4/dhi4_formats.h"
#include "platform/host/byte_order.h"

namespace {

// Pins the mailbox and queue-entry structures to fixed byte offsets. The tests work in two
// directions: some fill structure fields and compare the resulting bytes, others copy a hand-built
// byte image into a structure and read its fields and masks. The images are written by numeric
// offset, so a field that moves in the header shows up as a mismatch. Multi-byte fields are read
// natively, so the expectations hold only on a little-endian host. The tests share no state and
// can run in any order.
TEST(Dhi4Formats, NonEmbeddedConfigMqeMatchesItsWireImage) {
    Dhi4ConfigMqe mqe;
    // The final comparison spans all 256 bytes, so bytes that no field assignment touches must be
    // zero here as well.
    std::memset(&mqe, 0, sizeof(mqe));
    mqe.flags = DHI4_MQE_FLAG_SUBSYSTEM;
    mqe.command = DHI4_MBX_DHI_CONFIG;
    mqe.embedding = 1U << DHI4_CONFIG_SGE_COUNT_SHIFT;
    mqe.payloadLength = 580;
    mqe.tagLow = DHI4_CONFIG_TAG_MQ;
    mqe.tagHigh = DHI4_CONFIG_TAG_MQ;
    // The scatter entry starts at MQE byte 24 with the low address half first. The queue SGE
    // tested at the end puts the high half first.
    mqe.u.sge.addressLow = 0x89ABC000;
    mqe.u.sge.addressHigh = 0x00000001;
    mqe.u.sge.length = DHI4_NON_EMBEDDED_BUFFER_SIZE;

    uint8_t expected[256] = {};
    expected[0] = 0x01;
    expected[1] = 0x9B;
    sim::put_le32(expected, 4, 0x00000008);  // not embedded, one scatter entry
    sim::put_le32(expected, 8, 580);
    sim::put_le32(expected, 12, 0xFFFFFFFF);
    sim::put_le32(expected, 16, 0xFFFFFFFF);
    sim::put_le32(expected, 24, 0x89ABC000);
    sim::put_le32(expected, 28, 0x00000001);
    sim::put_le32(expected, 32, 65536);
    EXPECT_EQ(std::memcmp(&mqe, expected, sizeof(expected)), 0);
}

// The payload area must fill the MQE exactly: 24 + 232 = 256. Bytes 23 and 24 check its start and
// byte 255 its end. Byte 8 alone can check the length because 232 fits in one byte.
TEST(Dhi4Formats, EmbeddedPayloadStartsAtByte24AndEndsAtTheMqeEnd) {
    Dhi4ConfigMqe mqe;
    std::memset(&mqe, 0, sizeof(mqe));
    mqe.embedding = DHI4_CONFIG_EMBEDDED;
    mqe.payloadLength = DHI4_MQE_EMBEDDED_PAYLOAD_MAX;
    std::memset(mqe.u.payload, 0x5A, sizeof(mqe.u.payload));

    const uint8_t* bytes = (const uint8_t*)&mqe;
    EXPECT_EQ(bytes[4], 0x01);
    EXPECT_EQ(bytes[8], 232);
    EXPECT_EQ(bytes[23], 0x00);
    EXPECT_EQ(bytes[24], 0x5A);
    EXPECT_EQ(bytes[255], 0x5A);
    EXPECT_EQ(sizeof(mqe.u.payload), 232u);
}

TEST(Dhi4Formats, SubsystemHeaderCarriesTheCommandWordSubsystemHigh) {
    struct Case {
        uint8_t subsystem;
        uint8_t opcode;
        uint16_t word;
    } cases[] = {
        {0x01, 0x0C, 0x010C},
        {0x01, 0xB5, 0x01B5},
        {0x0C, 0x0B, 0x0C0B},
    };
    for (const Case& c : cases) {
        // The opcode comes first in memory, so a little-endian load puts the subsystem in the high
        // byte. Swapping the two would turn 0x010C into 0x0C01, which is DHI4_SUB_CREATE_WQ, a
        // different valid command.
        uint8_t payload[16] = {c.opcode, c.subsystem};
        sim::put_le32(payload, 8, 156);
        sim::put_le32(payload, 12, 1);
        Dhi4SubsystemRequest request;
        std::memcpy(&request, payload, sizeof(request));
        uint16_t word;
        std::memcpy(&word, payload, sizeof(word));
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(DHI4_COMMAND_WORD(request.subsystem, request.opcode), c.word);
        EXPECT_EQ(request.requestLength, 156u);
        EXPECT_EQ(request.version, 1u);
    }
}

TEST(Dhi4Formats, ResponseHeaderAndMcqeReadFromTheirDocumentedBytes) {
    uint8_t region[DHI4_BOOTSTRAP_REGION_SIZE] = {};
    region[24 + 4] = 0x03;  // response header at MQE byte 24: status, additional status
    region[24 + 5] = 0x42;
    sim::put_le32(region, 24 + 12, 84);  // actual response length
    sim::put_le32(region, 256, 0x00000017);
    sim::put_le32(region, 256 + 12, DHI4_MCQE_VALID | DHI4_MCQE_COMPLETED);

    Dhi4BootstrapRegion bootstrap;
    std::memcpy(&bootstrap, region, sizeof(bootstrap));
    Dhi4ConfigMqe config;
    // The bootstrap region holds the MQE as its own type, so its bytes are copied into the config
    // form to reach the payload, where the response header begins.
    std::memcpy(&config, &bootstrap.mqe, sizeof(config));
    Dhi4SubsystemResponse response;
    std::memcpy(&response, config.u.payload, sizeof(response));
    EXPECT_EQ(response.status, 0x03);
    EXPECT_EQ(response.additionalStatus, 0x42);
    EXPECT_EQ(response.actualResponseLength, 84u);
    EXPECT_EQ(bootstrap.mcqe.word0 & DHI4_MCQE_STATUS_MASK, 0x17u);
    EXPECT_EQ(bootstrap.mcqe.flags & DHI4_MCQE_VALID, DHI4_MCQE_VALID);
    // Only the valid and completed bits were set, so this fails if the async-event bit overlaps
    // either of them.
    EXPECT_EQ(bootstrap.mcqe.flags & DHI4_MCQE_ASYNC_EVENT, 0u);
}

TEST(Dhi4Formats, QueueEntriesDecodeFromTheirDocumentedBits) {
    // EQE naming CQ 0x0123, valid, major code 0; and the same entry with an overflow code.
    uint8_t eqeImage[4] = {0x01, 0x00, 0x23, 0x01};
    Dhi4Eqe eqe;
    std::memcpy(&eqe, eqeImage, sizeof(eqe));
    EXPECT_EQ(eqe.word & DHI4_EQE_VALID, DHI4_EQE_VALID);
    EXPECT_EQ(eqe.word & DHI4_EQE_MAJOR_CODE_MASK, 0u);
    // The image loads as 0x01230001. The id is the topmost field, so the shift needs no mask.
    EXPECT_EQ(eqe.word >> DHI4_EQE_RESOURCE_ID_SHIFT, 0x0123u);
    // The word becomes 0x01230003: bit 0 still marks it valid, and the major code starts at bit 1.
    eqeImage[0] = 0x03;  // major code 1
    std::memcpy(&eqe, eqeImage, sizeof(eqe));
    EXPECT_NE(eqe.word & DHI4_EQE_MAJOR_CODE_MASK, 0u);

    // CQE code in byte 14, valid in bit 7 of byte 15.
    uint8_t cqeImage[16] = {};
    // Bytes 12-15 form word 3, here 0x80050000, so byte 14 supplies bits 16-23.
    cqeImage[14] = 0x05;
    cqeImage[15] = 0x80;
    Dhi4Cqe cqe;
    std::memcpy(&cqe, cqeImage, sizeof(cqe));
    EXPECT_EQ((cqe.word[3] & DHI4_CQE_CODE_MASK) >> DHI4_CQE_CODE_SHIFT, 5u);
    EXPECT_EQ(cqe.word[3] & DHI4_CQE_VALID, DHI4_CQE_VALID);

    // Last skip entry of 0x10000 bytes at offset 0x12345 of buffer 0x1_2345_6000.
    Dhi4Sge sge = {};
    sge.addressHigh = 0x00000001;
    sge.addressLow = 0x23456000;
    // 0xC shifted to bit 27 is 0x60000000; with bit 31 and the offset this gives 0xE0012345.
    sge.offsetType = 0x12345 | (DHI4_SGE_TYPE_SKIP << DHI4_SGE_TYPE_SHIFT) | DHI4_SGE_LAST;
    sge.length = DHI4_SGE_LENGTH_MAX;
    uint8_t expected[16] = {};
    sim::put_le32(expected, 0, 0x00000001);
    sim::put_le32(expected, 4, 0x23456000);
    sim::put_le32(expected, 8, 0xE0012345);  // bit 31 last, bits 27-30 = 0xC
    sim::put_le32(expected, 12, 0x00010000);
    EXPECT_EQ(std::memcmp(&sge, expected, sizeof(expected)), 0);
    // The maximum length needs 17 bits; a 16-bit mask would reduce 0x10000 to 0.
    EXPECT_EQ(sge.length & DHI4_SGE_LENGTH_MASK, 0x10000u);
}

}  // namespace
