// The SCSI miniport WMI library against testmini's wmi=lib contexts: registration with
// event-only and removed rows, all-data and single-instance queries with their alignment and
// buffer-too-small answers, block and item changes, methods (pended ones too), function
// control, LUN-context requests, events, and the checks on what a miniport posts. Every request
// runs in both request-block kinds.
#include <cstring>

#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

// An entry is two ULONGs, offset then length, so entry i starts at 60 + 8 * i.
constexpr ULONG kAllDataArray = 60;  // OffsetInstanceDataAndLength in WNODE_ALL_DATA
constexpr ULONG kSingleData = 64;    // VariableData of WNODE_SINGLE_INSTANCE
// The last field, the data size at 64, ends at 68, which rounds up to 72.
constexpr ULONG kMethodData = 72;    // the first 8-byte boundary after WNODE_METHOD_ITEM's fields

// Copies the value out, so the offset need not be aligned for T. A read past the end records a
// failure and returns a zero value instead of touching memory outside the buffer. It uses EXPECT
// because googletest's ASSERT macros cannot be used in a function that returns a value.
template <class T>
T read_at(const std::vector<uint8_t>& buffer, size_t offset) {
    T value{};
    EXPECT_LE(offset + sizeof(T), buffer.size());
    if (offset + sizeof(T) <= buffer.size())
        std::memcpy(&value, buffer.data() + offset, sizeof(T));
    return value;
}

// There is no bounds check: the caller must keep offset + sizeof(T) within the buffer. Calls that
// write a plain number name ULONG explicitly, so that four bytes are written whatever the
// argument's type.
template <class T>
void write_at(std::vector<uint8_t>& buffer, size_t offset, T value) {
    std::memcpy(buffer.data() + offset, &value, sizeof(T));
}

// Builds the part the nodes share: total size at 0 and GUID at 24, the rest zero. The size is also
// the room for the answer, so a test provokes a too-small answer just by passing a smaller one. It
// must be at least 40 for the GUID to fit.
std::vector<uint8_t> header_only(const GUID& guid, size_t size) {
    std::vector<uint8_t> b(size, 0);
    write_at<ULONG>(b, 0, static_cast<ULONG>(size));
    write_at(b, 24, guid);
    return b;
}

std::vector<uint8_t> all_data(const GUID& guid, size_t size) {
    std::vector<uint8_t> b = header_only(guid, size);
    write_at<ULONG>(b, 44, WNODE_FLAG_ALL_DATA);
    return b;
}

// A single-instance WNODE: data (for a change) at `data_offset`.
std::vector<uint8_t> single(const GUID& guid, size_t size, ULONG instance, ULONG data_offset,
                            const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> b = header_only(guid, size);
    write_at<ULONG>(b, 44, WNODE_FLAG_SINGLE_INSTANCE | WNODE_FLAG_STATIC_INSTANCE_NAMES);
    // The instance index is at 52, the data offset at 56 and the data length at 60.
    write_at<ULONG>(b, 52, instance);
    write_at<ULONG>(b, 56, data_offset);
    write_at<ULONG>(b, 60, static_cast<ULONG>(data.size()));
    // A query passes no data, and its offset is then stored without being used here, which lets a
    // test plant one such as 0xFFFFFFF0. When there is data, data_offset + data.size() must fit in
    // size.
    if (!data.empty())
        std::memcpy(b.data() + data_offset, data.data(), data.size());
    return b;
}

// Builds a method call on instance 0, as the index at 52 stays zero. Method id, data offset and
// input length go to 56, 60 and 64. Input that does not fit is left out of the buffer while the
// length field still claims it.
std::vector<uint8_t> method(ULONG id, size_t size, const std::vector<uint8_t>& input,
                            ULONG data_offset = kMethodData) {
    std::vector<uint8_t> b = header_only(TmWmiMethodsGuid, size);
    write_at<ULONG>(b, 44, WNODE_FLAG_METHOD_ITEM | WNODE_FLAG_STATIC_INSTANCE_NAMES);
    write_at<ULONG>(b, 56, id);
    write_at<ULONG>(b, 60, data_offset);
    write_at<ULONG>(b, 64, static_cast<ULONG>(input.size()));
    if (!input.empty() && data_offset + input.size() <= size)
        std::memcpy(b.data() + data_offset, input.data(), input.size());
    return b;
}

std::vector<uint8_t> ulong_bytes(ULONG v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// The parameter is the request-block kind, which send() passes on, so each test body runs once per
// kind. Tests call start_lib() first, since send() works on the started adapter.
class WmiLibrary : public StorportTest, public ::testing::WithParamInterface<SrbKind> {
  protected:
    // Two units: 0:0:0 and 0:1:2.
    Adapter* start_lib(const std::string& more = "") {
        sim::fixtures::RamdiskConfig config;
        sim::fixtures::RamLunSpec second;
        second.target = 1;
        second.lun = 2;
        config.luns.push_back(second);
        add_model(config);
        // The separator is added here, so callers pass a bare option: break=wmi_twice becomes
        // wmi=lib;break=wmi_twice.
        return start("wmi=lib" + (more.empty() ? "" : ";" + more));
    }
    WmiResult send(uint8_t minor, std::vector<uint8_t> buffer,
                   std::optional<LunAddress> lun = std::nullopt, uint32_t timeout = 10) {
        return adapter_->wmi(minor, nullptr, std::move(buffer), lun, GetParam(), timeout);
    }
    // The data block's Controls word as instance 0 reports it.
    ULONG controls() {
        // The block starts with three ULONGs: Instance at 0, Value at 4 and Controls at 8, so
        // Controls is read at 64 + 8 = 72 of the answer.
        WmiResult r =
            send(IRP_MN_QUERY_SINGLE_INSTANCE, single(TmWmiBlockGuid, 128, 0, kSingleData));
        return read_at<ULONG>(r.buffer, kSingleData + 8);
    }
};

TEST_P(WmiLibrary, ReginfoListsTheRegisteredRowsWithoutTheRemovedOne) {
    ASSERT_NE(start_lib(), nullptr);
    // The 0xCC fill makes a field the library leaves unwritten show up, where a zeroed buffer
    // would pass for an absent registry path.
    WmiResult r = send(IRP_MN_REGINFO, std::vector<uint8_t>(512, 0xCC));
    ASSERT_TRUE(r.completed);
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    // 24-byte fixed part, three 32-byte rows, then the counted MOF name u"TestMiniWmi".
    ASSERT_EQ(r.transferred, 144u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 0), 144u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 8), 0u);  // no registry path
    ASSERT_EQ(read_at<ULONG>(r.buffer, 16), 3u);
    const GUID expected[] = {TmWmiBlockGuid, TmWmiMethodsGuid, TmWmiEventGuid};
    const ULONG counts[] = {2, 1, 1};
    const ULONG flags[] = {0x20, 0x20, 0x40 | 0x20};  // instance names from the device, event only
    for (int i = 0; i < 3; ++i) {
        // A row is the GUID at 0, flags at 16 and instance count at 20, with a stride of 32 bytes.
        size_t row = 24 + 32 * i;
        EXPECT_EQ(std::memcmp(r.buffer.data() + row, &expected[i], 16), 0) << "row " << i;
        EXPECT_EQ(read_at<ULONG>(r.buffer, row + 16), flags[i]) << "row " << i;
        EXPECT_EQ(read_at<ULONG>(r.buffer, row + 20), counts[i]) << "row " << i;
    }
    // The name follows the last row, at 24 + 3 * 32 = 120. Its count is in bytes, 11 characters *
    // 2 = 22, with no terminator, and 120 + 2 + 22 gives the 144 in all.
    ULONG mof = read_at<ULONG>(r.buffer, 12);
    ASSERT_EQ(mof, 120u);
    ASSERT_EQ(read_at<USHORT>(r.buffer, mof), 22u);
    std::u16string name(11, u'\0');
    std::memcpy(name.data(), r.buffer.data() + mof + 2, 22);
    EXPECT_EQ(name, u"TestMiniWmi");
}

TEST_P(WmiLibrary, ReginfoInASmallBufferAnswersTheSizeNeeded) {
    ASSERT_NE(start_lib(), nullptr);
    // One byte less than the 144 needed. Registration reports this by the SRB status and a single
    // ULONG holding the size, unlike the queries, which succeed with a too-small node.
    WmiResult r = send(IRP_MN_REGINFO, std::vector<uint8_t>(143, 0));
    EXPECT_EQ(r.srb_status, SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(r.transferred, 4u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 0), 144u);
    // The LUN context registers its two rows and names no MOF resource.
    WmiResult lun = send(IRP_MN_REGINFO, std::vector<uint8_t>(512, 0), LunAddress{0, 0, 0});
    ASSERT_EQ(lun.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(read_at<ULONG>(lun.buffer, 16), 2u);
    EXPECT_EQ(read_at<ULONG>(lun.buffer, 12), 0u);
    EXPECT_EQ(lun.transferred, 24u + 2 * 32);
}

TEST_P(WmiLibrary, AllDataPlacesEachInstanceOnAnEightByteBoundary) {
    ASSERT_NE(start_lib(), nullptr);
    WmiResult r = send(IRP_MN_QUERY_ALL_DATA, all_data(TmWmiBlockGuid, 256));
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    // Two offset/length pairs after the fixed part end at 76: the data starts at 80. Instance 0
    // is 12 bytes at 80, instance 1 is 20 bytes at the next boundary, 96; 116 bytes in all.
    EXPECT_EQ(r.transferred, 116u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 0), 116u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 48), 80u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 52), 2u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, kAllDataArray), 80u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, kAllDataArray + 4), 12u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, kAllDataArray + 8), 96u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, kAllDataArray + 12), 20u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 80), 0u);  // Instance
    EXPECT_EQ(read_at<ULONG>(r.buffer, 96), 1u);
    // Instance 1 has eight more bytes than instance 0, at 12 to 19 of its data; the first and last
    // of them are checked.
    EXPECT_EQ(r.buffer[96 + 12], 0xA1);
    EXPECT_EQ(r.buffer[96 + 19], 0xA1);
    EXPECT_TRUE(read_at<ULONG>(r.buffer, 44) & WNODE_FLAG_ALL_DATA);
    // The instances are 12 and 20 bytes long, so no single size describes them and a reader has to
    // use the offset and length pairs.
    EXPECT_FALSE(read_at<ULONG>(r.buffer, 44) & WNODE_FLAG_FIXED_INSTANCE_SIZE);
}

// buffer is the size offered to the query, and needed the size the answer must ask for.
struct TooSmallCase {
    const char* name;
    size_t buffer;
    ULONG needed;
};
// googletest finds this overload through the type's namespace and prints the case by its name
// instead of its raw bytes.
void PrintTo(const TooSmallCase& c, std::ostream* os) {
    *os << c.name;
}

// A separate fixture because its parameter pairs a size case with a request-block kind, while
// WmiLibrary's is the kind alone.
class AllDataTooSmall : public StorportTest,
                        public ::testing::WithParamInterface<std::tuple<TooSmallCase, SrbKind>> {};

TEST_P(AllDataTooSmall, AnswersTheStandardTooSmallNodeWithTheWholeSize) {
    auto [c, kind] = GetParam();
    Adapter* a = start("wmi=lib");
    ASSERT_NE(a, nullptr);
    WmiResult r = a->wmi(IRP_MN_QUERY_ALL_DATA, nullptr, all_data(TmWmiBlockGuid, c.buffer),
                         std::nullopt, kind);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    // The 48-byte header and the 4-byte size end at 52, and the structure is padded to 56. Only
    // this much comes back, with a success status.
    EXPECT_EQ(r.transferred, 56u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 0), 56u);
    // Compared for equality, so the all-data flag of the request must be gone from the answer.
    EXPECT_EQ(read_at<ULONG>(r.buffer, 44), static_cast<ULONG>(WNODE_FLAG_TOO_SMALL));
    EXPECT_EQ(read_at<ULONG>(r.buffer, 48), c.needed);
    EXPECT_EQ(std::memcmp(r.buffer.data() + 24, &TmWmiBlockGuid, 16), 0);
}

// A caller may have to grow twice. With 64 bytes the two pairs, ending at 60 + 2 * 8 = 76, do not
// fit, so the answer is 80, where data would start; with 80 it is 116, the whole size.
INSTANTIATE_TEST_SUITE_P(
    WmiLibrary, AllDataTooSmall,
    ::testing::Combine(::testing::Values(TooSmallCase{"one byte short", 115, 116},
                                         TooSmallCase{"data room zero", 80, 116},
                                         // no room for the offsets: the offsets' end first
                                         TooSmallCase{"no room for the offsets", 64, 80}),
                       ::testing::Values(SrbKind::Classic, SrbKind::Extended)),
    sim::testing::PrintedName());

TEST_P(WmiLibrary, SingleInstanceAnswersOneInstanceAndRefusesHostileNodes) {
    ASSERT_NE(start_lib(), nullptr);
    WmiResult r = send(IRP_MN_QUERY_SINGLE_INSTANCE, single(TmWmiBlockGuid, 128, 1, kSingleData));
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.transferred, kSingleData + 20);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 60), 20u);
    EXPECT_EQ(read_at<ULONG>(r.buffer, kSingleData), 1u);

    // Instance 1 needs 64 + 20 = 84 bytes, so 83 is one short.
    WmiResult small =
        send(IRP_MN_QUERY_SINGLE_INSTANCE, single(TmWmiBlockGuid, 83, 1, kSingleData));
    EXPECT_EQ(read_at<ULONG>(small.buffer, 44), static_cast<ULONG>(WNODE_FLAG_TOO_SMALL));
    EXPECT_EQ(read_at<ULONG>(small.buffer, 48), kSingleData + 20);

    // The valid indexes are 0 and 1, so 2 is the first bad one, and 129 lies just past a 128-byte
    // buffer. Offset 8 would put data over the header's own fields. 0xFFFFFFF0 is close enough to
    // the 32-bit limit that adding 16 wraps to 0. A 40-byte node ends before its flags at 44. The
    // LUN block's GUID belongs to the units' context, not the adapter's.
    struct Hostile {
        const char* what;
        std::vector<uint8_t> node;
    } hostile[] = {
        {"instance beyond the count", single(TmWmiBlockGuid, 128, 2, kSingleData)},
        {"data offset past the buffer", single(TmWmiBlockGuid, 128, 0, 129)},
        {"data offset inside the header", single(TmWmiBlockGuid, 128, 0, 8)},
        {"data offset near 4 GiB", single(TmWmiBlockGuid, 128, 0, 0xFFFFFFF0u)},
        {"shorter than its header", std::vector<uint8_t>(40, 0)},
        {"the removed row", single(TmWmiRemovedGuid, 128, 0, kSingleData)},
        {"an unknown GUID", single(TmWmiLunBlockGuid, 128, 0, kSingleData)},
    };
    for (auto& h : hostile) {
        WmiResult bad = send(IRP_MN_QUERY_SINGLE_INSTANCE, h.node);
        EXPECT_EQ(bad.srb_status, SRB_STATUS_ERROR) << h.what;
        EXPECT_EQ(bad.transferred, 0u) << h.what;
    }
}

TEST_P(WmiLibrary, BlockAndItemChangesReachTheMiniport) {
    ASSERT_NE(start_lib(), nullptr);
    std::vector<uint8_t> block(12, 0);
    write_at<ULONG>(block, 4, 0x1234);
    EXPECT_EQ(
        send(IRP_MN_CHANGE_SINGLE_INSTANCE, single(TmWmiBlockGuid, 96, 1, 64, block)).srb_status,
        SRB_STATUS_SUCCESS);
    WmiResult r = send(IRP_MN_QUERY_SINGLE_INSTANCE, single(TmWmiBlockGuid, 128, 1, kSingleData));
    EXPECT_EQ(read_at<ULONG>(r.buffer, kSingleData + 4), 0x1234u);

    // Builds a change of one item, with the item id at 56 and data at 72. size_field is separate
    // from the data so that the node can claim more than it carries; the data itself must fit in
    // the remaining 24 bytes.
    auto item = [](ULONG id, ULONG instance, std::vector<uint8_t> data, ULONG size_field) {
        std::vector<uint8_t> b = header_only(TmWmiBlockGuid, 96);
        write_at<ULONG>(b, 44, WNODE_FLAG_SINGLE_ITEM);
        write_at<ULONG>(b, 52, instance);
        write_at<ULONG>(b, 56, id);
        write_at<ULONG>(b, 60, 72);
        write_at<ULONG>(b, 64, size_field);
        std::memcpy(b.data() + 72, data.data(), data.size());
        return b;
    };
    EXPECT_EQ(
        send(IRP_MN_CHANGE_SINGLE_ITEM, item(TM_WMI_VALUE_ITEM, 0, ulong_bytes(77), 4)).srb_status,
        SRB_STATUS_SUCCESS);
    r = send(IRP_MN_QUERY_SINGLE_INSTANCE, single(TmWmiBlockGuid, 128, 0, kSingleData));
    EXPECT_EQ(read_at<ULONG>(r.buffer, kSingleData + 4), 77u);
    // Another item is refused by the miniport; an item running past the buffer never reaches it.
    EXPECT_EQ(send(IRP_MN_CHANGE_SINGLE_ITEM, item(3, 0, ulong_bytes(1), 4)).srb_status,
              SRB_STATUS_ERROR);
    // The item would end at 72 + 25 = 97, one byte past the 96-byte node.
    EXPECT_EQ(
        send(IRP_MN_CHANGE_SINGLE_ITEM, item(TM_WMI_VALUE_ITEM, 0, ulong_bytes(5), 25)).srb_status,
        SRB_STATUS_ERROR);
    r = send(IRP_MN_QUERY_SINGLE_INSTANCE, single(TmWmiBlockGuid, 128, 0, kSingleData));
    // Still 77: neither refused change altered the value.
    EXPECT_EQ(read_at<ULONG>(r.buffer, kSingleData + 4), 77u);
}

TEST_P(WmiLibrary, MethodsTakeTheirInputAndReturnTheirOutput) {
    ASSERT_NE(start_lib(), nullptr);
    WmiResult r = send(IRP_MN_EXECUTE_METHOD, method(TM_WMI_METHOD_INVERT, 96, {1, 2, 0xF0}));
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    // The output replaces the input at the same offset, 72, so three bytes end at 75. Inverting
    // turns 1 into 0xFE and 0xF0 into 0x0F.
    EXPECT_EQ(r.transferred, kMethodData + 3);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 64), 3u);
    EXPECT_EQ(r.buffer[kMethodData], 0xFE);
    EXPECT_EQ(r.buffer[kMethodData + 2], 0x0F);
    // Output room short of what the method needs: the size of the whole answer.
    WmiResult small =
        send(IRP_MN_EXECUTE_METHOD, method(TM_WMI_METHOD_LARGE, kMethodData + 63, {}));
    // The method returns 64 bytes and the buffer leaves room for 63. The request still succeeds,
    // and the node asks for 72 + 64 = 136.
    EXPECT_EQ(small.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(read_at<ULONG>(small.buffer, 44), static_cast<ULONG>(WNODE_FLAG_TOO_SMALL));
    EXPECT_EQ(read_at<ULONG>(small.buffer, 48), kMethodData + 64);
    // Input that runs past the buffer never reaches the miniport.
    std::vector<uint8_t> past = method(TM_WMI_METHOD_INVERT, 96, {});
    // With the data at 72, a length of 25 ends at 97, one past the buffer.
    write_at<ULONG>(past, 64, 25);
    EXPECT_EQ(send(IRP_MN_EXECUTE_METHOD, past).srb_status, SRB_STATUS_ERROR);
    // In 32 bits, 72 + 0xFFFFFFFF wraps to 71, which would look as if it fitted in 96 bytes.
    write_at<ULONG>(past, 64, 0xFFFFFFFFu);
    EXPECT_EQ(send(IRP_MN_EXECUTE_METHOD, past).srb_status, SRB_STATUS_ERROR);
}

TEST_P(WmiLibrary, FunctionControlSwitchesEventsAndCollectionPerRow) {
    ASSERT_NE(start_lib(), nullptr);
    EXPECT_EQ(controls(), 0u);
    EXPECT_EQ(send(IRP_MN_ENABLE_EVENTS, header_only(TmWmiEventGuid, 48)).srb_status,
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(send(IRP_MN_ENABLE_COLLECTION, header_only(TmWmiBlockGuid, 48)).srb_status,
              SRB_STATUS_SUCCESS);
    // Events use the bit at the row's number and collection the one 16 higher, so the two switches
    // of a row are independent.
    EXPECT_EQ(controls(), (1u << TM_WMI_EVENT_ROW) | (1u << (16 + TM_WMI_BLOCK_ROW)));
    send(IRP_MN_DISABLE_EVENTS, header_only(TmWmiEventGuid, 48));
    EXPECT_EQ(controls(), 1u << (16 + TM_WMI_BLOCK_ROW));
    // The removed row is not there to switch; the LUN context has no function control.
    EXPECT_EQ(send(IRP_MN_ENABLE_EVENTS, header_only(TmWmiRemovedGuid, 48)).srb_status,
              SRB_STATUS_ERROR);
    // A context without function control answers with success, whereas a GUID it does not have, as
    // above, is an error.
    EXPECT_EQ(send(IRP_MN_ENABLE_EVENTS, header_only(TmWmiLunEventGuid, 48), LunAddress{0, 0, 0})
                  .srb_status,
              SRB_STATUS_SUCCESS);
}

TEST_P(WmiLibrary, LunContextAnswersForTheAddressedUnit) {
    ASSERT_NE(start_lib(), nullptr);
    WmiResult r =
        send(IRP_MN_QUERY_ALL_DATA, all_data(TmWmiLunBlockGuid, 128), LunAddress{0, 1, 2});
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(read_at<ULONG>(r.buffer, 52), 1u);
    ULONG at = read_at<ULONG>(r.buffer, kAllDataArray);
    EXPECT_EQ(at, 72u);  // one pair after the fixed part ends at 68
    EXPECT_EQ(read_at<ULONG>(r.buffer, kAllDataArray + 4), 4u);
    // Bytes 1 and 2 of the unit's block are its target and LUN, which shows that the answer came
    // from 0:1:2 and not from 0:0:0.
    EXPECT_EQ(r.buffer[at + 1], 1);
    EXPECT_EQ(r.buffer[at + 2], 2);
    // The adapter's rows are not the unit's, and the unit has no methods.
    EXPECT_EQ(
        send(IRP_MN_QUERY_ALL_DATA, all_data(TmWmiBlockGuid, 256), LunAddress{0, 1, 2}).srb_status,
        SRB_STATUS_ERROR);
    std::vector<uint8_t> m = method(TM_WMI_METHOD_INVERT, 96, {1});
    // The unit's own GUID replaces the methods one, so the request gets past the GUID lookup. The
    // status then differs from the unknown-GUID error above and tells of the missing methods.
    write_at(m, 24, TmWmiLunBlockGuid);
    EXPECT_EQ(send(IRP_MN_EXECUTE_METHOD, m, LunAddress{0, 1, 2}).srb_status,
              SRB_STATUS_INVALID_REQUEST);
}

TEST_P(WmiLibrary, PendedMethodCompletesLaterThroughPostProcess) {
    ASSERT_NE(start_lib(), nullptr);
    Nanoseconds before = host.now();
    // The input is the delay in milliseconds. send() returns after the completion, so the clock
    // has moved by at least 2.5 s.
    WmiResult r = send(IRP_MN_EXECUTE_METHOD, method(TM_WMI_METHOD_PEND, 96, ulong_bytes(2500)));
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_GE(host.now() - before, 2500 * kMillisecond);
    EXPECT_EQ(r.transferred, kMethodData + 4);
    EXPECT_EQ(read_at<ULONG>(r.buffer, kMethodData), static_cast<ULONG>(TM_WMI_PENDED_ANSWER));
}

TEST_P(WmiLibrary, PendedMethodCompletedTwiceFailsTheTest) {
    // The expectation is set before the start, ahead of the call that provokes it. The reported
    // violation is the outcome under test, so the result of send() is not looked at.
    ExpectViolation("SRB completed twice");
    ASSERT_NE(start_lib("break=wmi_twice"), nullptr);
    send(IRP_MN_EXECUTE_METHOD, method(TM_WMI_METHOD_PEND, 96, ulong_bytes(300)));
}

TEST_P(WmiLibrary, PostingMoreThanTheRoomFailsTheTestNamingTheDriver) {
    // The 96-byte node leaves 96 - 72 = 24 bytes for output, so posting 25 is one too many. The
    // message must name the driver and the routine.
    ExpectViolation("testmini: ScsiPortWmiPostProcess: WMI answer: posted 25 bytes");
    ASSERT_NE(start_lib(), nullptr);
    WmiResult r = send(IRP_MN_EXECUTE_METHOD, method(TM_WMI_METHOD_OVERSIZE, 96, {}));
    EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(r.transferred, 0u);
}

TEST_P(WmiLibrary, AnswerWithoutPostingFailsTheTest) {
    // Besides the reported violation, the request must still complete, with an error status.
    ExpectViolation("without posting an answer");
    ASSERT_NE(start_lib(), nullptr);
    EXPECT_EQ(send(IRP_MN_EXECUTE_METHOD, method(TM_WMI_METHOD_UNPOSTED, 96, {})).srb_status,
              SRB_STATUS_ERROR);
}

// An event as the port reported it: the address it was fired for and a copy of its node, so the
// test can examine it after the callback has returned.
struct Event {
    uint8_t path, target, lun;
    std::vector<uint8_t> node;
};

TEST_P(WmiLibrary, EventsCarryTheirDataAsSingleInstanceNodes) {
    ASSERT_NE(start_lib(), nullptr);
    std::vector<Event> events;
    port().on_wmi_event = [&](Adapter&, uint8_t path, uint8_t target, uint8_t lun,
                              const void* item) {
        // The callback gets no length, so it is taken from the node's first ULONG, its total size.
        ULONG size;
        std::memcpy(&size, item, 4);
        const auto* p = static_cast<const uint8_t*>(item);
        events.push_back({path, target, lun, std::vector<uint8_t>(p, p + size)});
    };
    // Disabled: nothing fired.
    send(IRP_MN_EXECUTE_METHOD, method(TM_WMI_METHOD_FIRE, 96, {9, 8, 7}));
    EXPECT_TRUE(events.empty());
    send(IRP_MN_ENABLE_EVENTS, header_only(TmWmiEventGuid, 48));
    WmiResult r = send(IRP_MN_EXECUTE_METHOD, method(TM_WMI_METHOD_FIRE, 96, {9, 8, 7}));
    // The method's output is a ULONG that is 1 when the event was fired.
    EXPECT_EQ(read_at<ULONG>(r.buffer, kMethodData), 1u);
    // The input is target 1, LUN 2, two zero bytes and then the event data, here the single byte
    // 0x55. No enable was sent for the unit's event, and it still arrives.
    send(IRP_MN_EXECUTE_METHOD, method(TM_WMI_METHOD_FIRE_LUN, 96, {1, 2, 0, 0, 0x55}));
    ASSERT_EQ(events.size(), 2u);
    const Event& adapter_event = events[0];
    // A path of 0xFF marks an event of the adapter as a whole; the unit's event below carries its
    // real address.
    EXPECT_EQ(adapter_event.path, 0xFF);
    ASSERT_EQ(adapter_event.node.size(), 64u + 3);
    EXPECT_EQ(std::memcmp(adapter_event.node.data() + 24, &TmWmiEventGuid, 16), 0);
    EXPECT_EQ(read_at<ULONG>(adapter_event.node, 44),
              static_cast<ULONG>(WNODE_FLAG_EVENT_ITEM | WNODE_FLAG_SINGLE_INSTANCE |
                                 WNODE_FLAG_STATIC_INSTANCE_NAMES));
    EXPECT_EQ(read_at<ULONG>(adapter_event.node, 56), 64u);
    EXPECT_EQ(read_at<ULONG>(adapter_event.node, 60), 3u);
    EXPECT_EQ(adapter_event.node[64], 9);
    EXPECT_EQ(adapter_event.node[66], 7);
    const Event& lun_event = events[1];
    EXPECT_EQ(lun_event.path, 0);
    EXPECT_EQ(lun_event.target, 1);
    EXPECT_EQ(lun_event.lun, 2);
    EXPECT_EQ(std::memcmp(lun_event.node.data() + 24, &TmWmiLunEventGuid, 16), 0);
    ASSERT_EQ(read_at<ULONG>(lun_event.node, 60), 1u);
    EXPECT_EQ(lun_event.node[64], 0x55);
}

TEST_P(WmiLibrary, FiringReadsTheCallersBufferOnly) {
    Adapter* a = start_lib();
    ASSERT_NE(a, nullptr);
    // A caller that keeps a 64-byte header area in front of its data passes the data's address.
    std::vector<uint8_t> staging(64 + 12, 0xEE);
    // The data counts up from 0 while the 64 bytes in front stay 0xEE, so a header written into
    // the caller's memory would show in the comparison with the copy.
    for (int i = 0; i < 12; ++i)
        staging[64 + i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> before = staging;
    std::vector<uint8_t> seen;
    port().on_wmi_event = [&](Adapter&, uint8_t, uint8_t, uint8_t, const void* item) {
        const auto* p = static_cast<const uint8_t*>(item);
        seen.assign(p, p + 64 + 12);
    };
    as_miniport(*a, 2, [&] {
        // The library routine is called directly, without enabling the event first, and the event
        // is still delivered: the check for enabled events is on the miniport's side.
        ScsiPortWmiFireAdapterEvent(a->device_extension(), &TmWmiEventGuid, 0, 12,
                                    staging.data() + 64);
    });
    EXPECT_EQ(staging, before);
    // The size is asserted first because the iterators below start 64 bytes in, which an empty
    // vector does not have.
    ASSERT_EQ(seen.size(), 76u);
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 64, seen.end()),
              std::vector<uint8_t>(before.begin() + 64, before.end()));
}

// The last argument puts the kind's name in the test name in place of an index, so a failure reads
// as Classic or Extended.
INSTANTIATE_TEST_SUITE_P(Kinds, WmiLibrary, ::testing::Values(SrbKind::Classic, SrbKind::Extended),
                         [](const ::testing::TestParamInfo<SrbKind>& info) {
                             return std::string(info.param == SrbKind::Classic ? "Classic"
                                                                               : "Extended");
                         });

}  // namespace
}  // namespace sim::storport::testing
