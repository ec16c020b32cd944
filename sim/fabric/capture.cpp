// Capture of the sequences the fabric carries into a pcap file of FC-2 frames with frame
// delimiters (link type 225): each sequence is cut into frames of at most 2,112 payload
// bytes, each framed by SOF, its 24-byte header, the payload padded to a word, CRC and EOF.
#include <array>
#include <cstring>

#include "sim/fabric/fabric_impl.h"

namespace sim::fabric {

namespace {

constexpr uint32_t kLinkTypeFc2WithDelimiters = 225;
constexpr size_t kMaxFramePayload = 2112;
constexpr uint64_t kFileHeaderBytes = 24;
constexpr uint64_t kRecordHeaderBytes = 16;

// Ordered sets: K28.5 as 0xBC, then the D symbols' byte values.
constexpr uint32_t kSofI3 = 0xBCB55656;  // first frame of a class-3 sequence
constexpr uint32_t kSofN3 = 0xBCB53636;  // further frames
constexpr uint32_t kEofN = 0xBC95D5D5;   // frame that is not the last of its sequence
constexpr uint32_t kEofT = 0xBC957575;   // last frame of the sequence

uint32_t crc32(const uint8_t* data, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void le32(std::FILE* f, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void be32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (24 - 8 * i)));
}

}  // namespace

std::unique_ptr<Capture> Capture::open(const std::string& path, const CaptureLimits& limits) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return nullptr;
    le32(f, 0xA1B23C4D);  // nanosecond-resolution pcap
    uint8_t version[4] = {2, 0, 4, 0};
    std::fwrite(version, 1, 4, f);
    le32(f, 0);  // time zone
    le32(f, 0);  // accuracy
    le32(f, limits.snaplen);
    le32(f, kLinkTypeFc2WithDelimiters);
    std::unique_ptr<Capture> capture(new Capture(f, limits));
    capture->stats_.bytes = kFileHeaderBytes;
    return capture;
}

Capture::~Capture() {
    if (file_)
        std::fclose(file_);
}

void Capture::write(const Sequence& seq, Nanoseconds time) {
    if (stats_.frames_not_written != 0) {
        // Full: nothing more is written, so that the file ends with whole records.
        size_t total = seq.payload.size();
        stats_.frames_not_written +=
            total == 0 ? 1 : (total + kMaxFramePayload - 1) / kMaxFramePayload;
        return;
    }
    size_t total = seq.payload.size();
    size_t frames = total == 0 ? 1 : (total + kMaxFramePayload - 1) / kMaxFramePayload;
    for (size_t i = 0; i < frames; ++i) {
        size_t offset = i * kMaxFramePayload;
        size_t n = std::min(kMaxFramePayload, total - std::min(total, offset));
        bool last = i + 1 == frames;
        size_t fill = (4 - n % 4) % 4;
        uint32_t f_ctl = seq.f_ctl & 0xFFFFFC;
        if (!last)
            f_ctl &= ~(fctl::kEndSequence | fctl::kSequenceInitiative | fctl::kLastSequence);
        else
            f_ctl |= uint32_t(fill);
        if (i > 0)
            f_ctl &= ~fctl::kFirstSequence;
        uint32_t parameter = seq.parameter;
        if (seq.f_ctl & fctl::kRelativeOffset)
            parameter += uint32_t(offset);

        std::vector<uint8_t> frame;
        be32(frame, i == 0 ? kSofI3 : kSofN3);
        size_t header_at = frame.size();
        frame.push_back(seq.r_ctl);
        frame.push_back(uint8_t(seq.d_id >> 16));
        frame.push_back(uint8_t(seq.d_id >> 8));
        frame.push_back(uint8_t(seq.d_id));
        frame.push_back(seq.cs_ctl);
        frame.push_back(uint8_t(seq.s_id >> 16));
        frame.push_back(uint8_t(seq.s_id >> 8));
        frame.push_back(uint8_t(seq.s_id));
        frame.push_back(seq.type);
        frame.push_back(uint8_t(f_ctl >> 16));
        frame.push_back(uint8_t(f_ctl >> 8));
        frame.push_back(uint8_t(f_ctl));
        frame.push_back(seq.seq_id);
        frame.push_back(seq.df_ctl);
        uint16_t seq_cnt = uint16_t(seq.seq_cnt + i);
        frame.push_back(uint8_t(seq_cnt >> 8));
        frame.push_back(uint8_t(seq_cnt));
        frame.push_back(uint8_t(seq.ox_id >> 8));
        frame.push_back(uint8_t(seq.ox_id));
        frame.push_back(uint8_t(seq.rx_id >> 8));
        frame.push_back(uint8_t(seq.rx_id));
        be32(frame, parameter);
        frame.insert(frame.end(), seq.payload.begin() + offset, seq.payload.begin() + offset + n);
        frame.insert(frame.end(), fill, 0);
        // The CRC goes out least significant byte first, as FC transmits it.
        uint32_t crc = crc32(frame.data() + header_at, frame.size() - header_at);
        for (int k = 0; k < 4; ++k)
            frame.push_back(uint8_t(crc >> (8 * k)));
        be32(frame, last ? kEofT : kEofN);

        // As pcap writers cut a frame: the first `snaplen` bytes kept, its whole length noted.
        const uint32_t kept = uint32_t(std::min<size_t>(frame.size(), limits_.snaplen));
        if (limits_.limit_bytes != 0 &&
            stats_.bytes + kRecordHeaderBytes + kept > limits_.limit_bytes) {
            stats_.frames_not_written = frames - i;
            stats_.limit_reached_at = time;
            break;
        }
        le32(file_, uint32_t(time / kSecond));
        le32(file_, uint32_t(time % kSecond));
        le32(file_, kept);
        le32(file_, uint32_t(frame.size()));
        std::fwrite(frame.data(), 1, kept, file_);
        ++stats_.frames;
        stats_.bytes += kRecordHeaderBytes + kept;
    }
    std::fflush(file_);
}

}  // namespace sim::fabric
