// FCP exchanges of the Tavrin firmware: FCP_CMND, transfer ready and data bursts moved between
// the fabric and the command's data segments (through the protected wire data of protection.cpp
// for 0x68 and 0x6A), FCP_RSP turned into a status entry, time-outs with ABTS, and the ends of
// every command at link loss or reset. Entry parsing is iocb.cpp's.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "sim/tavrin/impl.h"

namespace sim::tavrin {

// Aborts the command's exchange on the wire: an ABTS under its OX_ID and RX_ID, sent only
// while the link is up and the port connected. The caller ends the command itself.
void TavrinAdapter::Impl::send_abts(const FcpCommand& cmd) {
    if (!link_up || !a.port_)
        return;
    Sequence abts = request_sequence(rctl::kBlsAbts, fctype::kBls, cmd.d_id, own_id(cmd.vp));
    abts.ox_id = cmd.ox_id;
    abts.rx_id = cmd.rx_id;
    a.port_->send(abts);
}

void TavrinAdapter::Impl::start_fcp(std::unique_ptr<FcpCommand> cmd, Nanoseconds timeout) {
    uint32_t key = cmd->handle;
    if (fcp_by_handle.count(key)) {
        // A second command under a handle still in flight: the firmware refuses the new one.
        complete_fcp(*cmd, entry::kCsDma, 0, 0, 0, {}, {}, 0);
        return;
    }
    Sequence seq =
        request_sequence(rctl::kUnsolicitedCmd, fctype::kFcp, cmd->d_id, own_id(cmd->vp));
    seq.payload = cmd->fcp_cmnd;
    FcpCommand* raw = cmd.get();
    fcp_by_handle[key] = std::move(cmd);
    raw->ox_id = originate(
        seq, [this, key](const Sequence& reply) { fcp_sequence(key, reply); }, timeout,
        [this, key] {
            auto it = fcp_by_handle.find(key);
            if (it == fcp_by_handle.end())
                return;
            std::unique_ptr<FcpCommand> cmd2 = std::move(it->second);
            fcp_by_handle.erase(it);
            send_abts(*cmd2);
            complete_fcp(*cmd2, link_up ? entry::kCsTimeout : entry::kCsPortUnavailable, 0, 0, 0,
                         {}, {}, 0);
        });
}

// One sequence of a command's exchange: transfer ready (send the burst), read data (into the
// segments), FCP_RSP (status entry), ABTS from the target or a fabric reject (end).
void TavrinAdapter::Impl::fcp_sequence(uint32_t key, const Sequence& seq) {
    auto it = fcp_by_handle.find(key);
    if (it == fcp_by_handle.end()) {
        end_exchange(seq.ox_id);
        return;
    }
    FcpCommand& cmd = *it->second;
    if (seq.rx_id != fabric::kUnassignedXid)
        cmd.rx_id = seq.rx_id;
    auto finish = [this, key](uint16_t cs, uint8_t scsi, uint8_t flags, uint32_t resid,
                              std::vector<uint8_t> rsp, std::vector<uint8_t> sense,
                              uint16_t qualifier) {
        auto it2 = fcp_by_handle.find(key);
        if (it2 == fcp_by_handle.end())
            return;
        std::unique_ptr<FcpCommand> done = std::move(it2->second);
        fcp_by_handle.erase(it2);
        end_exchange(done->ox_id);
        complete_fcp(*done, cs, scsi, flags, resid, rsp, sense, qualifier);
    };
    if (is_link_control(seq.r_ctl)) {
        finish(seq.r_ctl == kFBsy ? entry::kCsQueueFull : entry::kCsPortUnavailable, 0, 0, 0, {},
               {}, 0);
        return;
    }
    switch (seq.r_ctl) {
        case rctl::kDataDescriptor: {  // transfer ready: send the burst
            if (seq.payload.size() < 8 || !cmd.write)
                return;
            uint32_t offset = be32(&seq.payload[0]);
            uint32_t length = be32(&seq.payload[4]);
            if (offset + uint64_t(length) > cmd.byte_count)
                length = offset < cmd.byte_count ? cmd.byte_count - offset : 0;
            Sequence data;
            data.r_ctl = rctl::kSolicitedData;
            data.type = fctype::kFcp;
            data.f_ctl = fctl::kEndSequence | fctl::kSequenceInitiative | fctl::kRelativeOffset;
            data.d_id = cmd.d_id;
            data.s_id = own_id(cmd.vp);
            data.ox_id = cmd.ox_id;
            data.rx_id = cmd.rx_id;
            data.parameter = offset;
            if (cmd.pi) {
                if (!build_protected_data(cmd)) {
                    finish(entry::kCsDma, 0, 0, 0, {}, {}, 0);
                    return;
                }
                data.payload.assign(cmd.pi->wire.begin() + offset,
                                    cmd.pi->wire.begin() + offset + length);
            } else {
                data.payload.resize(length);
                if (!dsd_transfer(cmd, offset, data.payload.data(), length, false)) {
                    finish(entry::kCsDma, 0, 0, 0, {}, {}, 0);
                    return;
                }
            }
            cmd.transferred += length;
            if (a.port_)
                a.port_->send(std::move(data));
            return;
        }
        case rctl::kSolicitedData: {  // read data
            if (!cmd.read)
                return;
            uint32_t offset = seq.parameter;
            uint32_t length = static_cast<uint32_t>(seq.payload.size());
            if (offset >= cmd.byte_count) {
                cmd.overrun = true;
                return;
            }
            if (offset + uint64_t(length) > cmd.byte_count) {
                cmd.overrun = true;
                length = cmd.byte_count - offset;
            }
            if (cmd.pi) {
                // Protected data waits for the check at FCP_RSP before it reaches the host.
                cmd.pi->wire.resize(cmd.byte_count);
                std::copy(seq.payload.begin(), seq.payload.begin() + length,
                          cmd.pi->wire.begin() + offset);
                cmd.transferred += length;
                return;
            }
            std::vector<uint8_t> copy(seq.payload.begin(), seq.payload.begin() + length);
            if (!dsd_transfer(cmd, offset, copy.data(), length, true)) {
                finish(entry::kCsDma, 0, 0, 0, {}, {}, 0);
                return;
            }
            cmd.transferred += length;
            return;
        }
        case rctl::kCommandStatus: {
            const auto& p = seq.payload;
            uint16_t qualifier = p.size() >= 10 ? be16(&p[8]) : 0;
            uint8_t flags = p.size() >= 11 ? p[10] : 0;
            uint8_t scsi = p.size() >= 12 ? p[11] : 0;
            uint32_t resid = p.size() >= 16 ? be32(&p[12]) : 0;
            uint32_t sense_len = (flags & 0x02) && p.size() >= 20 ? be32(&p[16]) : 0;
            uint32_t rsp_len = (flags & 0x01) && p.size() >= 24 ? be32(&p[20]) : 0;
            std::vector<uint8_t> rsp, sense;
            // Lengths from the wire, in 64 bits: their sum never wraps back into the payload.
            uint64_t sense_at = 24 + uint64_t(rsp_len);
            uint64_t sense_end = sense_at + sense_len;
            if (sense_at <= p.size())
                rsp.assign(p.begin() + 24, p.begin() + ptrdiff_t(sense_at));
            if (sense_end <= p.size())
                sense.assign(p.begin() + ptrdiff_t(sense_at), p.begin() + ptrdiff_t(sense_end));
            if (cmd.pi && cmd.read) {
                uint8_t failed = strip_protected_data(cmd);
                if (failed == 0xFF) {
                    finish(entry::kCsDma, 0, 0, 0, {}, {}, 0);
                    return;
                }
                if (failed && scsi == 0) {
                    // A check the target did not make: the firmware reports it as the target
                    // would have, CHECK CONDITION with ABORTED COMMAND 10/01 or 10/03.
                    scsi = 0x02;
                    flags = static_cast<uint8_t>((flags & ~0x01) | 0x02);
                    rsp.clear();
                    sense = protection_check_sense(failed);
                }
            }
            uint16_t cs = entry::kCsComplete;
            if (cmd.overrun || (flags & 0x04)) {
                cs = entry::kCsDataOverrun;
            } else if (flags & 0x08) {
                cs = entry::kCsDataUnderrun;
            } else if ((cmd.read || cmd.write) && cmd.transferred < cmd.byte_count && scsi == 0) {
                cs = entry::kCsDataUnderrun;  // frames lost: the firmware counted short
            }
            if (!(flags & 0x08))
                resid = 0;
            finish(cs, scsi, flags & 0x0F, resid, rsp, sense, qualifier);
            return;
        }
        case rctl::kBlsAbts: {  // the target aborted the exchange
            finish(entry::kCsAborted, 0, 0, 0, {}, {}, 0);
            return;
        }
        default:
            return;
    }
}

void TavrinAdapter::Impl::fail_outstanding(uint16_t cs) {
    std::vector<uint32_t> keys;
    for (auto& [k, cmd] : fcp_by_handle)
        keys.push_back(k);
    for (uint32_t k : keys) {
        auto it = fcp_by_handle.find(k);
        // Task management ends through its exchange (time-out), which owns its status entry.
        if (it == fcp_by_handle.end() || it->second->is_task_management)
            continue;
        std::unique_ptr<FcpCommand> cmd = std::move(it->second);
        fcp_by_handle.erase(it);
        end_exchange(cmd->ox_id);
        complete_fcp(*cmd, cs, 0, 0, 0, {}, {}, 0);
    }
}

void TavrinAdapter::Impl::abandon_exchanges() {
    for (auto& [ox, ex] : exchanges)
        if (ex.timer)
            host().cancel(ex.timer);
    exchanges.clear();
    fcp_by_handle.clear();
}

}  // namespace sim::tavrin
