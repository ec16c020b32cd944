// FC-NVMe on the WQ engine: FCP command WQEs (0x98, 0x9A, 0x9C) whose word 10 bit 4 marks the
// IU as an FC-NVMe CMD IU, carried by reference (words 0-2) or embedded in a 128-byte WQE, with
// the ERSP buffer in SGE 1 and data from SGE 2 (the first data segment may repeat in words
// 13-15); and the FC-NVMe link-service requests sent with GEN_REQUEST (R_CTL 0x32, TYPE 0x28).
// A good ERSP (status 0, SC and SCT 0, every byte moved) completes as an optimised good entry
// (code 13: result in words 0-1, response sequence number in word 2, SQ head in word 3); any
// other ERSP is written into SGE 1 and completes with status 1, the bytes moved in word 1 and
// the ERSP length in word 2; the short all-zero response completes with status 0.
#include <algorithm>
#include <cstring>

#include "platform/host/byte_order.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/sequence.h"

namespace sim::corvane {

using namespace dhi4;
namespace fc = sim::fabric;

namespace {

constexpr uint8_t kIuFormat = 0xFD;
constexpr uint32_t kIuBytes = 96;
constexpr uint32_t kIuWords = kIuBytes / 4;
constexpr uint32_t kErspBytes = 32;
constexpr uint32_t kShortRspBytes = 12;
constexpr uint32_t kEmbeddedDescriptor = 0x01000038;  // immediate, 56 bytes
constexpr uint32_t kEmbeddedOffset = 64;
constexpr uint8_t kTransportSglDataBlock = 0x5A;
constexpr uint8_t kLsRequestRctl = 0x32;
constexpr uint8_t kLsReplyRctl = 0x33;

// The CMD IU of an embedded WQE: the adapter supplies the IU header word, the data length and
// the transport SGL descriptor; the WQE carries the rest (words 16-29).
std::vector<uint8_t> embedded_iu(const std::array<uint32_t, 32>& w) {
    std::vector<uint8_t> iu(kIuBytes, 0);
    iu[0] = kIuFormat;
    iu[1] = fc::fctype::kNvme;
    put_be16(iu.data(), 2, uint16_t(kIuWords));
    put_le32(iu.data(), 4, w[16]);
    for (unsigned i = 0; i < 3; ++i)
        put_le32(iu.data(), 8 + 4 * i, w[17 + i]);
    put_be32(iu.data(), 20, w[4]);
    put_le32(iu.data(), 24, w[20]);
    put_le32(iu.data(), 28, w[21]);
    if (w[4]) {
        put_le32(iu.data(), 24 + 32, w[4]);
        iu[24 + 39] = kTransportSglDataBlock;
    }
    for (unsigned i = 0; i < 8; ++i)
        put_le32(iu.data(), 64 + 4 * i, w[22 + i]);
    return iu;
}

}  // namespace

// Checks the WQE and its IU as the firmware reads them; every wrong field is a protocol error
// and the command ends with local reject 0x06 before anything goes on the wire.
bool Dhi4Adapter::wqe_nvme(const std::array<uint32_t, 32>& w, Dhi4Exchange& x, fc::Sequence& s) {
    auto refuse = [&](const std::string& why) {
        protocol_error("FC-NVMe WQE " + std::to_string(x.command) + ": " + why);
        post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrIllegalCommand, false);
        return false;
    };
    if (!config_.nvme)
        return refuse("the adapter does not carry NVMe over FC");
    if (x.command != kWqeFcpRead && x.command != kWqeFcpWrite && x.command != kWqeFcpCommand)
        return refuse("not an FCP read, write or no-data command");
    uint16_t context = uint16_t(w[6] >> 16);
    auto rpi = state_.rpis.find(context);
    if (rpi == state_.rpis.end()) {
        post_work_completion(x.cq_id, x.request_tag, kWcLocalReject, 0, kLrInvalidRpi, false);
        return false;
    }
    if (x.sges.size() < 2 || x.sges[1].length < kErspBytes)
        return refuse("SGL without the CMD IU and a 32-byte ERSP entry");
    bool data = x.command != kWqeFcpCommand;
    if (data != (w[4] != 0))
        return refuse("transfer length " + std::to_string(w[4]) + " for this command");
    uint64_t total = 0;
    for (size_t i = 2; i < x.sges.size(); ++i) {
        if (x.sges[i].offset != total)
            return refuse("data SGE " + std::to_string(i) + " at offset " +
                          std::to_string(x.sges[i].offset) + ", expected " + std::to_string(total));
        total += x.sges[i].length;
    }
    if (total != w[4])
        return refuse("data SGEs of " + std::to_string(total) + " bytes for a transfer of " +
                      std::to_string(w[4]));
    if (((w[11] >> 4) & 7) == 2) {
        // The first data segment repeated in the WQE must be the SGL's.
        uint64_t address = uint64_t(w[14]) | (uint64_t(w[15]) << 32);
        if (x.sges.size() < 3 || (w[13] & 0xFFFFFF) != x.sges[2].length ||
            address != x.sges[2].address)
            return refuse("first data segment in words 13-15 is not SGE 2");
    }

    std::vector<uint8_t> iu;
    bool embedded = (w[10] & kWqeW10Form128) != 0;
    if (embedded) {
        const Dhi4Wq* wq = find_wq(x.wq_id);
        if (!wq || wq->ring.entry_size < 128)
            return refuse("embedded CMD IU in a 64-byte work queue entry");
        if (w[0] != kEmbeddedDescriptor || w[1] != kEmbeddedOffset || w[2] != 0)
            return refuse("embedded CMD IU descriptor " + std::to_string(w[0]) + " at " +
                          std::to_string(w[1]));
        iu = embedded_iu(w);
    } else {
        if (w[0] != kIuBytes)
            return refuse("CMD IU descriptor word 0 " + std::to_string(w[0]) + ", expected 96");
        iu.resize(kIuBytes);
        if (!dma_read(uint64_t(w[1]) | (uint64_t(w[2]) << 32), iu.data(), kIuBytes))
            return refuse("CMD IU not readable");
    }
    if ((w[3] & 0xFFFFFF) != kIuBytes + kErspBytes)
        return refuse("word 3 " + std::to_string(w[3]) + ", expected 128");
    if (iu[0] != kIuFormat || iu[1] != fc::fctype::kNvme || be16(iu.data(), 2) != kIuWords)
        return refuse("CMD IU header is not FD 28 00 18");
    uint8_t flags = iu[7];
    uint8_t expected = x.command == kWqeFcpRead ? 2 : x.command == kWqeFcpWrite ? 1 : 0;
    if (flags != expected)
        return refuse("CMD IU flags " + std::to_string(flags) + " for this command");
    if (be32(iu.data(), 20) != w[4])
        return refuse("CMD IU data length " + std::to_string(be32(iu.data(), 20)) +
                      " differs from the transfer length " + std::to_string(w[4]));

    x.kind = Dhi4ExchangeKind::Nvme;
    x.rpi = context;
    x.d_id = rpi->second.did;
    x.s_id = local_id_for(context, 0, 0);
    x.fcp_dl = w[4];
    x.write = x.command == kWqeFcpWrite;
    s.payload = std::move(iu);
    s.r_ctl = fc::rctl::kUnsolicitedCmd;
    s.type = fc::fctype::kNvme;
    ++state_.stats.nvme_commands;
    return true;
}

void Dhi4Adapter::nvme_reply(Dhi4Exchange& x, const fc::Sequence& s) {
    if (s.type != fc::fctype::kNvme) {
        ++state_.stats.frames_dropped;
        return;
    }
    if (s.r_ctl == fc::rctl::kDataDescriptor && s.payload.size() >= 8 && x.write) {
        uint32_t offset = be32(s.payload.data(), 0);
        uint32_t burst = be32(s.payload.data(), 4);
        uint32_t n = offset < x.fcp_dl ? std::min(burst, x.fcp_dl - offset) : 0;
        fc::Sequence d = solicited_data(x, s, offset, read_write_data(*this, x, offset, n));
        d.type = fc::fctype::kNvme;
        x.transferred += uint32_t(d.payload.size());
        send_sequence(std::move(d));
        return;
    }
    if (s.r_ctl == fc::rctl::kSolicitedData && !x.write) {
        uint64_t end = uint64_t(s.parameter) + s.payload.size();
        size_t n = end > x.fcp_dl ? (s.parameter < x.fcp_dl ? x.fcp_dl - s.parameter : 0)
                                  : s.payload.size();
        x.transferred += scatter_segments(*this, x.sges, 2, s.parameter, s.payload.data(), n);
        return;
    }
    if (s.r_ctl != fc::rctl::kCommandStatus)
        return;
    const std::vector<uint8_t>& r = s.payload;
    uint16_t xri = x.xri;
    bool all_moved = x.transferred == x.fcp_dl;
    if (r.size() == kShortRspBytes &&
        std::all_of(r.begin(), r.end(), [](uint8_t b) { return b == 0; }) && all_moved) {
        complete_exchange(xri, kWcSuccess, x.transferred, 0, false);
        return;
    }
    bool ersp = r.size() == kErspBytes && be16(r.data(), 2) == kErspBytes / 4;
    uint16_t status = ersp ? le16(r.data(), 30) : 0;
    if (ersp && r[0] == 0 && ((status >> 1) & 0x7FF) == 0 && be32(r.data(), 8) == x.fcp_dl &&
        all_moved) {
        uint16_t tag = x.request_tag, cq = x.cq_id;
        auto it = state_.exchanges.find(xri);
        if (it->second.timer)
            fn_->host().cancel(it->second.timer);
        state_.exchanges.erase(it);
        ++state_.stats.nvme_optimised;
        ++state_.stats.work_completions;
        std::array<uint32_t, 4> cqe{uint32_t(le16(r.data(), 20)) | (uint32_t(tag) << 16),
                                    le32(r.data(), 16), be32(r.data(), 4),
                                    le16(r.data(), 24) | (uint32_t(kCqeOptimisedGood) << 16)};
        post_cqe(cq, cqe);
        return;
    }
    uint32_t n = std::min<uint32_t>(uint32_t(r.size()), x.sges[1].length);
    if (n)
        dma_write(x.sges[1].address, r.data(), n);
    complete_exchange(xri, kWcFcpRspError, x.transferred, n, false);
}

// The accept or reject of an LS request (both are LS replies, told apart by their first byte)
// goes into the response entries of the SGL.
void Dhi4Adapter::nvme_ls_reply(Dhi4Exchange& x, const fc::Sequence& s) {
    if (s.r_ctl != kLsReplyRctl || s.type != fc::fctype::kNvme) {
        ++state_.stats.frames_dropped;
        return;
    }
    x.rx_id = s.rx_id;
    uint32_t n =
        scatter_segments(*this, x.sges, x.response_sge, 0, s.payload.data(), s.payload.size());
    complete_exchange(x.xri, kWcSuccess, n, 0, false);
}

}  // namespace sim::corvane
