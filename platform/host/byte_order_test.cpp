// The bounded vector forms of the byte-order header: fields inside the vector are read and
// written in their byte order, fields that run past its end read as 0 and are not written.
#include <gtest/gtest.h>

#include "platform/host/byte_order.h"

namespace sim {
namespace {

TEST(ByteOrderTest, SixtyFourBitLittleEndianFieldsStayInsideTheVector) {
    std::vector<uint8_t> v = {0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xAA};
    struct Case {
        size_t at;
        uint64_t value;
    } reads[] = {{1, 0x0102030405060708ull}, {2, 0xAA01020304050607ull}, {3, 0}, {11, 0}};
    for (const Case& c : reads)
        EXPECT_EQ(le64(v, c.at), c.value) << c.at;
    put_le64(v, 2, 0x1122334455667788ull);
    EXPECT_EQ(v,
              (std::vector<uint8_t>{0x00, 0x08, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    std::vector<uint8_t> before = v;
    put_le64(v, 3, ~0ull);  // would end one byte past the vector
    EXPECT_EQ(v, before);
}

}  // namespace
}  // namespace sim
