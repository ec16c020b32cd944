// T10 protection information in the Tavrin firmware: the protection fields of command entries
// 0x68 (second slot) and 0x6A (the CTX_CRC_2 context in host memory), the tuples inserted into
// protected write data and the checks made on protected read data before the tuples are
// stripped. The exchange itself is fcp.cpp's; entry parsing around it is iocb.cpp's.
#include <algorithm>
#include <cstring>

#include "sim/tavrin/impl.h"

namespace sim::tavrin {

namespace {

constexpr uint16_t kEscapeApplicationTag = 0xFFFF;  // a tuple that is not to be checked

// Guard of a protection interval: CRC-16 with polynomial 0x8BB7, initial value 0, MSB first.
uint16_t guard_crc(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (uint16_t(data[i]) << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8BB7 : crc << 1);
    }
    return crc;
}

}  // namespace

std::vector<uint8_t> protection_check_sense(uint8_t ascq) {
    std::vector<uint8_t> sense(18, 0);
    sense[0] = 0x70;   // current error, fixed format
    sense[2] = 0x0B;   // ABORTED COMMAND
    sense[7] = 10;     // additional sense length
    sense[12] = 0x10;  // ASC: protection information check failed
    sense[13] = ascq;
    return sense;
}

bool TavrinAdapter::Impl::read_protection(const std::vector<uint8_t>& set, FcpCommand& cmd) {
    const uint8_t* e = set.data();
    Protection pi;
    if (cmd.type == entry::kCommandCrc) {
        pi.reference_tag = le32(e + entry::kCrcReferenceTag);
        pi.application_tag = le16(e + entry::kCrcApplicationTag);
        if (set.size() < 2 * kEntrySize) {
            // Without data the command takes one slot: the tags alone.
            if (cmd.byte_count != 0 || le16(e + entry::kCmdDsdCount) != 0)
                return false;
            cmd.pi = pi;
            return true;
        }
        pi.options = le32(e + entry::kCrcOptions);
        pi.read = le16(e + entry::kCrcReadFlag) != 0;
        pi.interval = le16(e + entry::kCrcInterval);
        pi.host_bytes = le32(e + entry::kCrcHostBytes);
    } else {
        uint8_t ctx[entry::kCtxSize];
        if (le32(e + entry::kCmdDsd0 + 8) < entry::kCtxSize ||
            !dma_read(le64(e + entry::kCmdDsd0), ctx, sizeof ctx))
            return false;
        pi.reference_tag = le32(ctx + entry::kCtxReferenceTag);
        pi.application_tag = le16(ctx + entry::kCtxApplicationTag);
        pi.read = le16(ctx + entry::kCtxReadFlag) != 0;
        pi.interval = le32(ctx + entry::kCtxInterval);
        pi.host_bytes = le32(ctx + entry::kCtxHostBytes);
        pi.segments = le64(ctx + entry::kCtxSegments);
        pi.segments_bytes = le32(ctx + entry::kCtxSegmentsBytes);
    }
    // The wire carries whole intervals, each followed by its tuple.
    if (pi.interval == 0 || pi.interval % 512 != 0 || pi.host_bytes % pi.interval != 0)
        return false;
    uint64_t wire =
        uint64_t(pi.host_bytes) + uint64_t(pi.host_bytes / pi.interval) * entry::kTupleBytes;
    if (wire != cmd.byte_count)
        return false;
    cmd.pi = std::move(pi);
    return true;
}

// Each interval of host data followed by its tuple: guard, application tag, reference tag
// (big-endian), the reference tag counting up from the entry's.
bool TavrinAdapter::Impl::build_protected_data(FcpCommand& cmd) {
    Protection& pi = *cmd.pi;
    if (pi.wire_built)
        return true;
    std::vector<uint8_t> data(pi.host_bytes);
    if (!dsd_transfer(cmd, 0, data.data(), pi.host_bytes, false))
        return false;
    const size_t stride = size_t(pi.interval) + entry::kTupleBytes;
    const size_t intervals = pi.host_bytes / pi.interval;
    pi.wire.assign(intervals * stride, 0);
    for (size_t i = 0; i < intervals; ++i) {
        uint8_t* out = &pi.wire[i * stride];
        std::memcpy(out, &data[i * pi.interval], pi.interval);
        uint8_t* tuple = out + pi.interval;
        put_be16(tuple, guard_crc(out, pi.interval));
        put_be16(tuple + 2, pi.application_tag);
        put_be32(tuple + 4, static_cast<uint32_t>(pi.reference_tag + i));
    }
    pi.wire_built = true;
    return true;
}

uint8_t TavrinAdapter::Impl::strip_protected_data(FcpCommand& cmd) {
    Protection& pi = *cmd.pi;
    const size_t stride = size_t(pi.interval) + entry::kTupleBytes;
    const size_t received = std::min<size_t>(cmd.transferred, pi.wire.size());
    const size_t intervals = received / stride;
    uint8_t failed = 0;
    size_t good = 0;
    for (; good < intervals; ++good) {
        const uint8_t* in = &pi.wire[good * stride];
        const uint8_t* tuple = in + pi.interval;
        if (be16(tuple + 2) == kEscapeApplicationTag)
            continue;
        if (be16(tuple) != guard_crc(in, pi.interval)) {
            failed = 0x01;
            break;
        }
        if (be32(tuple + 4) != static_cast<uint32_t>(pi.reference_tag + good)) {
            failed = 0x03;
            break;
        }
    }
    for (size_t i = 0; i < good; ++i) {
        std::vector<uint8_t> block(pi.wire.begin() + i * stride,
                                   pi.wire.begin() + i * stride + pi.interval);
        if (!dsd_transfer(cmd, static_cast<uint32_t>(i * pi.interval), block.data(), pi.interval,
                          true))
            return 0xFF;
    }
    return failed;
}

}  // namespace sim::tavrin
