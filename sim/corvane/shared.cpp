// The parts both Corvane adapter models share: NVRAM names and service parameters, the mailbox
// fault plan, interrupt signalling, the fabric attachment and the initiator frame engine.
#include "sim/corvane/shared.h"

#include <algorithm>
#include <cstring>

#include "platform/host/byte_order.h"
#include "sim/fabric/fabric.h"
#include "sim/fabric/sequence.h"

namespace sim::corvane {

namespace fc = sim::fabric;

// Lays out the 112 bytes that follow the command word in a login payload: common parameters at 0,
// port name at 16, node name at 24, class 3 at 64. What is not written stays zero, so the class
// blocks at 32 and 48 lack their valid bit.
std::array<uint8_t, 112> port_service_parameters(const NvramNames& names) {
    std::array<uint8_t, 112> sp{};
    const uint8_t common[16] = {0x20, 0x20, 0x00, 0x10,   // FC-PH versions, BB credit 16
                                0x88, 0x00, 0x08, 0x00,   // CIRO, BB credit management; 2048
                                0x00, 0xFF, 0x00, 0x02,   // concurrent sequences, offset
                                0x00, 0x00, 0x07, 0xD0};  // E_D_TOV 2000 ms
    std::memcpy(sp.data(), common, sizeof common);
    std::memcpy(sp.data() + 16, names.wwpn.data(), 8);
    std::memcpy(sp.data() + 24, names.wwnn.data(), 8);
    // Class 3: valid, receive data field 2048, 255 concurrent sequences, 1 open sequence.
    const uint8_t class3[16] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
                                0x00, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    std::memcpy(sp.data() + 64, class3, sizeof class3);
    return sp;
}

// Only the first live entry that matches is consulted, so one command uses up one skip or one
// firing, even when several entries name it. With skip 2 and count 1, two commands pass, the third
// fires and the entry is erased. The copy in fired holds the count from before this firing.
bool take_mailbox_fault(std::vector<MailboxFault>& plan, bool subsystem, uint16_t command,
                        MailboxFault* fired) {
    for (auto it = plan.begin(); it != plan.end(); ++it) {
        if (it->subsystem != subsystem || it->command != command || it->count == 0)
            continue;
        if (it->skip) {
            --it->skip;
            return false;
        }
        *fired = *it;
        if (--it->count == 0)
            plan.erase(it);
        return true;
    }
    return false;
}

bool InterruptSignal::messages() const {
    return fn_ && (fn_->msix_enabled() || fn_->msi_enabled());
}

// Returns false, counting nothing, when neither message mode is on. MSI wins if both are enabled,
// and then the number is dropped. For MSI-X the number wraps to the table size, with max keeping
// the divisor from being zero.
bool InterruptSignal::message(unsigned number) {
    if (!messages())
        return false;
    ++count_;
    if (fn_->msi_enabled())
        fn_->signal_msi();
    else
        fn_->signal_msix(number % std::max(1u, fn_->msix_table_size()));
    return true;
}

// Does nothing while a message mode is on. Only a change from low to high counts as an interrupt,
// so asserting a line that is already high leaves the count alone.
void InterruptSignal::line(bool asserted) {
    if (!fn_ || messages())
        return;
    if (asserted && !fn_->line_asserted())
        ++count_;
    fn_->set_line(asserted);
}

namespace {
// The first byte ends up most significant, which is the order in which names travel on the wire.
fc::Wwn to_wwn(const std::array<uint8_t, 8>& name) {
    fc::Wwn w = 0;
    for (uint8_t b : name)
        w = (w << 8) | b;
    return w;
}
}  // namespace

fc::HostPortConfig FabricAttachment::port_config(const std::string& name, const NvramNames& names,
                                                 uint8_t max_speed_gbps) {
    fc::HostPortConfig c;
    c.name = name;
    c.wwpn = to_wwn(names.wwpn);
    c.wwnn = to_wwn(names.wwnn);
    c.max_speed_gbps = max_speed_gbps;
    return c;
}

void FabricAttachment::attach(std::shared_ptr<fc::HostPort> port, Receiver receiver,
                              LinkHandler link, bool enable_now) {
    // The old port is shared and may outlive this attachment, so its callbacks are cleared first;
    // otherwise it could still call into the previous owner. It is not disabled here.
    if (port_) {
        port_->set_receiver({});
        port_->set_link_handler({});
    }
    port_ = std::move(port);
    if (!port_)
        return;
    // Both handlers go in before the port is enabled, so nothing that enabling sets off can miss
    // them.
    port_->set_receiver(std::move(receiver));
    port_->set_link_handler(std::move(link));
    if (enable_now)
        port_->enable();
}

void FabricAttachment::enable() {
    if (port_)
        port_->enable();
}

void FabricAttachment::disable() {
    if (port_)
        port_->disable();
}

bool FabricAttachment::send(fc::Sequence s) {
    return port_ && port_->send(std::move(s));
}

// Reads up to length bytes from entries first to last - 1. Segments of 8 and 16 bytes with length
// 12 give 8 + 4. A failed read drops that segment's bytes and ends the loop, so a short result is
// the only sign of failure.
std::vector<uint8_t> gather_segments(DmaAccess& dma, const std::vector<DmaSegment>& segments,
                                     size_t first, size_t last, uint32_t length) {
    std::vector<uint8_t> out;
    for (size_t i = first; i < last && i < segments.size() && out.size() < length; ++i) {
        if (segments[i].skip)
            continue;
        uint32_t n = std::min<uint32_t>(segments[i].length, uint32_t(length - out.size()));
        size_t at = out.size();
        out.resize(at + n);
        if (n && !dma.dma_read(segments[i].address, out.data() + at, n)) {
            out.resize(at);
            break;
        }
    }
    return out;
}

// The offset counts bytes across the unskipped segments from first on. With two 512-byte segments,
// offset 600 and length 100, the first is passed over and the data lands 88 bytes into the second.
// The return value falls short of length if the segments run out or a write fails.
uint32_t scatter_segments(DmaAccess& dma, const std::vector<DmaSegment>& segments, size_t first,
                          uint64_t offset, const uint8_t* data, size_t length) {
    uint32_t written = 0;
    uint64_t position = 0;
    for (size_t i = first; i < segments.size() && written < length; ++i) {
        if (segments[i].skip)
            continue;
        uint64_t begin = position, end = position + segments[i].length;
        position = end;
        uint64_t at = offset + written;
        if (at >= end)
            continue;
        uint64_t skip = at > begin ? at - begin : 0;
        uint32_t n = uint32_t(std::min<uint64_t>(segments[i].length - skip, length - written));
        if (!dma.dma_write(segments[i].address + skip, data + written, n))
            break;
        written += n;
    }
    return written;
}

// Finds the first entry after those that cover the request. A partly used entry counts as used:
// lengths 16 and 32 with a request of 20 give 2, the list size, and scattering from there writes
// nothing.
size_t response_segment(const std::vector<DmaSegment>& segments, uint32_t request) {
    uint64_t seen = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (seen >= request)
            return i;
        seen += segments[i].length;
    }
    return segments.size();
}

uint8_t link_speed_code(uint8_t gbps) {
    switch (gbps) {
        case 2:
            return 0x08;
        case 4:
            return 0x10;
        case 8:
            return 0x20;
        case 16:
            return 0x80;
        case 32:
            return 0x90;
        case 64:
            return 0xA0;
        case 128:
            return 0xB0;
        case 0:
            return 0x00;
        // Speeds above 128 share one code; any other unlisted value, such as 1 or 10, gets 0x04.
        default:
            return gbps > 128 ? 0xC0 : 0x04;
    }
}

fc::Sequence solicited_data(const FcExchange& x, const fc::Sequence& xfer_rdy, uint32_t offset,
                            std::vector<uint8_t> payload) {
    fc::Sequence d;
    d.payload = std::move(payload);
    d.r_ctl = fc::rctl::kSolicitedData;
    d.type = fc::fctype::kFcp;
    d.d_id = x.d_id;
    d.s_id = x.s_id;
    d.ox_id = x.ox_id;
    // The responder's exchange id comes from the transfer-ready frame being answered, and the
    // parameter field carries the offset that the relative-offset flag announces.
    d.rx_id = xfer_rdy.rx_id;
    d.f_ctl = fc::fctl::kEndSequence | fc::fctl::kSequenceInitiative | fc::fctl::kRelativeOffset;
    d.parameter = offset;
    return d;
}

// The rx_id is whatever take_reply last stored from a reply on this exchange.
fc::Sequence abts_for(const FcExchange& x) {
    fc::Sequence abts;
    abts.r_ctl = fc::rctl::kBlsAbts;
    abts.type = fc::fctype::kBls;
    abts.d_id = x.d_id;
    abts.s_id = x.s_id;
    abts.ox_id = x.ox_id;
    abts.rx_id = x.rx_id;
    abts.f_ctl = fc::fctl::kRequest;
    return abts;
}

// Reject and busy are merged: the result tells only whether the fabric or the remote port turned
// the frame away.
LinkControl link_control(const fc::Sequence& s) {
    constexpr uint8_t kRctlPrjt = 0xC2, kRctlFrjt = 0xC3, kRctlPbsy = 0xC4, kRctlFbsy = 0xC5;
    if (s.r_ctl == kRctlFrjt || s.r_ctl == kRctlFbsy)
        return LinkControl::Fabric;
    if (s.r_ctl == kRctlPrjt || s.r_ctl == kRctlPbsy)
        return LinkControl::Port;
    return LinkControl::None;
}

bool is_reply(const fc::Sequence& s) {
    return s.from_responder() || s.r_ctl == fc::rctl::kSolicitedData ||
           s.r_ctl == fc::rctl::kDataDescriptor || s.r_ctl == fc::rctl::kCommandStatus;
}

// Write data starts at entry 2, because entry 1 is the buffer for the FCP response. The result is
// cut to the bytes really read, so it can be shorter than n.
std::vector<uint8_t> read_write_data(DmaAccess& dma, const FcExchange& x, uint32_t offset,
                                     uint32_t n) {
    std::vector<uint8_t> data(n);
    uint32_t got = 0;
    uint64_t position = 0;
    for (size_t i = 2; i < x.sges.size() && got < n; ++i) {
        const DmaSegment& e = x.sges[i];
        if (e.skip)
            continue;
        uint64_t begin = position, end = position + e.length;
        position = end;
        uint64_t at = uint64_t(offset) + got;
        if (at >= end)
            continue;
        // Cannot underflow: every earlier segment was either passed over or read to its end, so at
        // is never below begin.
        uint64_t skip = at - begin;
        uint32_t k = uint32_t(std::min<uint64_t>(e.length - skip, n - got));
        if (!dma.dma_read(e.address + skip, data.data() + got, k))
            break;
        got += k;
    }
    data.resize(got);
    return data;
}

namespace {

FcReplyOutcome take_fcp_reply(DmaAccess& dma, FcExchange& x, const fc::Sequence& s,
                              const std::function<void(fc::Sequence)>& send) {
    FcReplyOutcome out;
    if (s.r_ctl == fc::rctl::kDataDescriptor && s.payload.size() >= 8 && x.write) {
        uint32_t offset = be32(s.payload.data(), 0);
        uint32_t burst = be32(s.payload.data(), 4);
        // Keeps the burst inside the command: with fcp_dl 4096, offset 3072 and burst 2048, n is
        // 1024. An offset at or past the end gives 0, and the test also stops the subtraction from
        // wrapping.
        uint32_t n = offset < x.fcp_dl ? std::min(burst, x.fcp_dl - offset) : 0;
        fc::Sequence d = solicited_data(x, s, offset, read_write_data(dma, x, offset, n));
        // Must run before the move empties the payload. It counts bytes really read, so a failed
        // DMA read leaves the total short.
        x.transferred += uint32_t(d.payload.size());
        send(std::move(d));
    } else if (s.r_ctl == fc::rctl::kSolicitedData && !x.write) {
        // The sum is 64-bit so that a large offset cannot wrap past the check. With fcp_dl 1000,
        // offset 900 and 200 bytes, only 100 are stored.
        uint64_t end = uint64_t(s.parameter) + s.payload.size();
        size_t n = end > x.fcp_dl ? (s.parameter < x.fcp_dl ? x.fcp_dl - s.parameter : 0)
                                  : s.payload.size();
        x.transferred += scatter_segments(dma, x.sges, 2, s.parameter, s.payload.data(), n);
    } else if (s.r_ctl == fc::rctl::kCommandStatus) {
        const std::vector<uint8_t>& r = s.payload;
        uint8_t flags = r.size() > 10 ? r[10] : 0;
        uint8_t scsi_status = r.size() > 11 ? r[11] : 0;
        out.length = x.transferred;
        // The low four flag bits mark response info, sense data, overrun and underrun. Good needs
        // all of them clear, zero status and a full transfer count; otherwise the response itself
        // goes to the host for it to interpret.
        if ((flags & 0x0F) == 0 && scsi_status == 0 && x.transferred == x.fcp_dl) {
            out.result = FcReplyOutcome::Result::Good;
        } else {
            uint32_t n =
                x.sges.size() > 1 ? std::min<uint32_t>(uint32_t(r.size()), x.sges[1].length) : 0;
            if (n)
                dma.dma_write(x.sges[1].address, r.data(), n);
            out.result = FcReplyOutcome::Result::FcpResponse;
            out.rsp_length = n;
        }
    }
    return out;
}

}  // namespace

FcReplyOutcome take_reply(DmaAccess& dma, FcRequestKind kind, FcExchange& x, const fc::Sequence& s,
                          const std::function<void(fc::Sequence)>& send) {
    x.rx_id = s.rx_id;
    if (kind == FcRequestKind::Fcp)
        return take_fcp_reply(dma, x, s, send);
    FcReplyOutcome out;
    bool els = kind == FcRequestKind::Els;
    if ((els && s.r_ctl != fc::rctl::kElsReply) || (!els && s.r_ctl != fc::rctl::kSolicitedCtl))
        return out;
    // A max_response of zero means no limit beyond the payload size.
    size_t limit =
        x.max_response ? std::min<size_t>(x.max_response, s.payload.size()) : s.payload.size();
    // Runs before the reject check, so a rejection's payload also reaches the host buffer and is
    // counted in length.
    out.length = scatter_segments(dma, x.sges, x.response_sge, 0, s.payload.data(), limit);
    if (els && s.command() == fc::els::kLsRjt) {
        out.result = FcReplyOutcome::Result::LsRjt;
        // Packs reason, explanation and vendor bytes into 24 bits: 0x09, 0x1E, 0x00 become
        // 0x091E00. A payload under 8 bytes gives 0.
        out.reason = s.payload.size() >= 8
                         ? uint32_t(s.payload[7]) | (uint32_t(s.payload[6]) << 8) |
                               (uint32_t(s.payload[5]) << 16)
                         : 0;
        return out;
    }
    out.result = FcReplyOutcome::Result::Good;
    // The address the reply was sent to; in a fabric login accept this is the one the fabric has
    // assigned to the port.
    out.accept_d_id = s.d_id;
    return out;
}

}  // namespace sim::corvane
