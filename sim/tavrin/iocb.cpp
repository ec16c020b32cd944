// Request entries the Tavrin firmware executes: SCSI commands (0x18 with continuation entries,
// 0x48 with a host-memory command IU and segment list, and their T10 protection forms 0x68 and
// 0x6A), markers, task management, aborts and mailbox IOCBs, and their status entries with sense
// data and continuation entries. Entries that talk to other ports (CT, login, ELS) go to
// fc_port.cpp and els.cpp; the wire work of a command is fcp.cpp's, protection.cpp's the tuples.
#include <algorithm>
#include <cstring>

#include "sim/tavrin/impl.h"
#include "sim/tavrin/mailbox_codes.h"

namespace sim::tavrin {

std::vector<uint8_t> status_header(uint8_t type, const uint8_t* request) {
    std::vector<uint8_t> st(kEntrySize, 0);
    st[entry::kType] = type;
    st[entry::kCount] = 1;
    st[entry::kSystem] = request[entry::kSystem];
    std::memcpy(&st[entry::kHandle], request + entry::kHandle, 4);
    return st;
}

void TavrinAdapter::Impl::execute_entry(uint16_t request_queue, const std::vector<uint8_t>& set) {
    const uint8_t* e = set.data();
    const uint16_t rsp = response_queue_of(request_queue, e);
    auto post = [this, rsp](std::vector<uint8_t> status) {
        post_response(rsp, std::move(status), true);
    };
    if (std::string wrong = check_entry(set); !wrong.empty()) {
        s.protocol_errors.push_back(wrong);
        host().warn("Tavrin " + a.fn_->name(), wrong);
        refuse_entry(rsp, e);
        return;
    }
    switch (e[entry::kType]) {
        case entry::kCommand:
        case entry::kCommandHostIu:
        case entry::kCommandCrc:
        case entry::kCommandHostIuCrc:
            execute_command(request_queue, set);
            return;
        case entry::kMarker:
            execute_marker(e);
            return;
        case entry::kTaskManagement:
            execute_task_management(request_queue, e, post);
            return;
        case entry::kAbort:
            execute_abort(request_queue, e);
            return;
        case entry::kMailboxIocb:
            execute_mailbox_iocb(request_queue, e, post);
            return;
        case entry::kCtPassThrough:
        case entry::kLogin:
        case entry::kElsPassThrough:
        case entry::kAbtsResponse:
        case entry::kVpControl:
        case entry::kVpModify:
        case entry::kEvfp:
            execute_passthrough(e, post);
            return;
        default:
            refuse_entry(rsp, e);
            return;
    }
}

// An entry this firmware does not execute comes back as it was, with a non-zero entry status.
void TavrinAdapter::Impl::refuse_entry(uint16_t response_queue, const uint8_t* e) {
    std::array<uint8_t, 64> copy{};
    std::memcpy(copy.data(), e, kEntrySize);
    s.unhandled_entries.push_back(copy);
    std::vector<uint8_t> st(e, e + kEntrySize);
    st[entry::kCount] = 1;
    st[entry::kStatus] = entry::kEntryStatusInvalid;
    post_response(response_queue, std::move(st));
}

// ---- SCSI commands ---------------------------------------------------------------------------

bool TavrinAdapter::Impl::gather_dsds(uint16_t request_queue, const std::vector<uint8_t>& set,
                                      FcpCommand& cmd) {
    (void)request_queue;
    const uint8_t* e = set.data();
    const uint16_t count = le16(e + entry::kCmdDsdCount);
    auto add = [&](const uint8_t* d) {
        Dsd dsd{le64(d), le32(d + 8)};
        if (cmd.dsds.size() < count)
            cmd.dsds.push_back(dsd);
    };
    // Continuation entries (0x0A) from `at`: five segments each.
    auto continuations = [&](size_t at) {
        for (; at + kEntrySize <= set.size(); at += kEntrySize) {
            if (set[at] != entry::kContinuation)
                return false;
            for (size_t d = 4; d + 12 <= kEntrySize; d += 12)
                add(&set[at + d]);
        }
        return true;
    };
    switch (e[entry::kType]) {
        case entry::kCommand:
            if (count > 0)
                add(e + entry::kCmdDsd0);
            return continuations(kEntrySize) && cmd.dsds.size() == count;
        case entry::kCommandCrc:
            // The second slot carries the protection fields and four segments.
            if (count == 0)
                return true;
            if (set.size() < 2 * kEntrySize)
                return false;
            for (size_t d = 0; d < 4; ++d)
                add(&set[entry::kCrcDsd0 + 12 * d]);
            return continuations(2 * kEntrySize) && cmd.dsds.size() == count;
        default:
            break;
    }
    // 0x48 and 0x6A: a segment list in host memory, or one segment; 0x6A names them in its
    // protection context, 0x48 in the entry.
    uint16_t control = le16(e + entry::kCmdControl);
    uint64_t address = le64(e + entry::kCmdDsd0);
    uint32_t bytes = le32(e + entry::kCmdDsd0 + 8);
    if (cmd.pi && e[entry::kType] == entry::kCommandHostIuCrc) {
        address = cmd.pi->segments;
        bytes = cmd.pi->segments_bytes;
    }
    if (count == 0)
        return true;
    if (!(control & entry::kControlDsdList)) {
        cmd.dsds.push_back(Dsd{address, bytes});
        return count == 1;
    }
    return gather_list(address, bytes, count, cmd);
}

bool TavrinAdapter::Impl::gather_list(uint64_t piece, uint32_t bytes, uint16_t count,
                                      FcpCommand& cmd) {
    for (int guard = 0; guard < 4096 && cmd.dsds.size() < count; ++guard) {
        std::vector<uint8_t> list(bytes);
        if (bytes == 0 || bytes % 12 != 0 || !dma_read(piece, list.data(), bytes))
            return false;
        size_t n = bytes / 12;
        bool chained = false;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* d = &list[i * 12];
            uint64_t address = le64(d);
            uint32_t length = le32(d + 8);
            if (address == 0 && length == 0)
                return cmd.dsds.size() == count;  // terminator
            if (i + 1 == n && cmd.dsds.size() < count) {
                // The last descriptor of a piece that does not finish the list is a chain.
                piece = address;
                bytes = length;
                chained = true;
                break;
            }
            if (cmd.dsds.size() < count)
                cmd.dsds.push_back(Dsd{address, length});
        }
        if (!chained)
            break;
    }
    return cmd.dsds.size() == count;
}

// Moves `length` bytes at relative offset `offset` between `data` and the command's segments.
bool TavrinAdapter::Impl::dsd_transfer(FcpCommand& cmd, uint32_t offset, uint8_t* data,
                                       uint32_t length, bool to_host) {
    uint32_t base = 0;
    for (const Dsd& d : cmd.dsds) {
        if (length == 0)
            break;
        if (offset < base + d.length) {
            uint32_t within = offset - base;
            uint32_t n = std::min(length, d.length - within);
            bool ok = to_host ? dma_write(d.address + within, data, n)
                              : dma_read(d.address + within, data, n);
            if (!ok)
                return false;
            data += n;
            offset += n;
            length -= n;
        }
        base += d.length;
    }
    return length == 0;
}

// A SCSI command entry: protection fields read (0x68, 0x6A), segments gathered, the FCP_CMND
// built (0x18, 0x68) or read (0x48, 0x6A), then a forced completion, a refusal for a link or
// port that is not there, or the exchange.
void TavrinAdapter::Impl::execute_command(uint16_t request_queue, const std::vector<uint8_t>& set) {
    const uint8_t* e = set.data();
    auto cmd = std::make_unique<FcpCommand>();
    cmd->request_queue = request_queue;
    cmd->response_queue = response_queue_of(request_queue, e);
    cmd->handle = le32(e + entry::kHandle);
    cmd->system = e[entry::kSystem];
    cmd->type = e[entry::kType];
    cmd->nport_handle = le16(e + entry::kCmdLoopId);
    cmd->vp = e[entry::kCmdVpIndex];
    uint16_t control = le16(e + entry::kCmdControl);
    cmd->read = (control & entry::kControlRead) != 0;
    cmd->write = (control & entry::kControlWrite) != 0;
    cmd->byte_count = le32(e + entry::kCmdByteCount);
    const bool from_entry = cmd->type == entry::kCommand || cmd->type == entry::kCommandCrc;
    if ((cmd->type == entry::kCommandCrc || cmd->type == entry::kCommandHostIuCrc) &&
        !read_protection(set, *cmd)) {
        refuse_entry(cmd->response_queue, e);
        return;
    }
    ++s.fcp_commands;

    if (!gather_dsds(request_queue, set, *cmd)) {
        complete_fcp(*cmd, entry::kCsDma, 0, 0, 0, {}, {}, 0);
        return;
    }
    // The FCP_CMND IU: built from the entry (0x18, 0x68) or read from host memory (0x48, 0x6A).
    std::vector<uint8_t> iu(32, 0);
    if (from_entry) {
        swap_dwords(e + entry::kCmdLun, &iu[0], 8);
        iu[9] = e[entry::kCmdTaskAttribute] & 0x07;
        iu[11] = static_cast<uint8_t>((cmd->read ? 0x02 : 0) | (cmd->write ? 0x01 : 0));
        swap_dwords(e + entry::kCmdCdb, &iu[12], 16);
        put_be32(&iu[28], cmd->byte_count);
    } else {
        uint16_t length = le16(e + entry::kCmdIuLength);
        if (length < 32)
            length = 32;
        iu.resize(length);
        if (!dma_read(le64(e + entry::kCmdIuAddress), iu.data(), iu.size())) {
            complete_fcp(*cmd, entry::kCsDma, 0, 0, 0, {}, {}, 0);
            return;
        }
        cmd->read = (iu[11] & 0x02) != 0;
        cmd->write = (iu[11] & 0x01) != 0;
    }
    cmd->fcp_cmnd = iu;

    if (!f.queue_full_returns.empty()) {
        // The firmware hands the command back: the request's header with the return type.
        std::vector<uint8_t> back = status_header(f.queue_full_returns.front(), e);
        f.queue_full_returns.pop_front();
        post_response(cmd->response_queue, std::move(back));
        return;
    }
    if (!f.completions.empty()) {
        ForcedCompletion fc = f.completions.front();
        f.completions.pop_front();
        uint8_t flags = 0;
        if (fc.completion_status == entry::kCsDataUnderrun && fc.residual)
            flags |= 0x08;
        if (!fc.sense.empty())
            flags |= 0x02;
        cmd->transferred = cmd->byte_count - std::min(cmd->byte_count, fc.residual);
        complete_fcp(*cmd, fc.completion_status, fc.scsi_status, flags, fc.residual, {}, fc.sense,
                     fc.status_qualifier);
        return;
    }
    RemotePort* p = port_by_handle(cmd->nport_handle);
    if (!link_up) {
        complete_fcp(*cmd, entry::kCsPortUnavailable, 0, 0, 0, {}, {}, 0);
        return;
    }
    if (!p || p->login_state != 6) {
        complete_fcp(*cmd, entry::kCsPortLoggedOut, 0, 0, 0, {}, {}, 0);
        return;
    }
    cmd->d_id = p->port_id;
    Nanoseconds timeout = Nanoseconds(le16(e + entry::kCmdTimeout)) * kSecond;
    start_fcp(std::move(cmd), timeout);
}

void TavrinAdapter::Impl::complete_fcp(FcpCommand& cmd, uint16_t cs, uint8_t scsi_status,
                                       uint8_t flags, uint32_t fcp_residual,
                                       const std::vector<uint8_t>& rsp_info,
                                       const std::vector<uint8_t>& sense, uint16_t qualifier) {
    ++s.fcp_completed;
    // A clean completion on a fast-post ring is its 4-byte entry alone.
    if (cs == entry::kCsComplete && scsi_status == 0 && flags == 0 && rsp_info.empty() &&
        sense.empty() &&
        (post_fast(cmd.response_queue, cmd.handle) ||
         post_handle_list(cmd.response_queue, cmd.handle)))
        return;
    std::vector<uint8_t> data = rsp_info;
    data.insert(data.end(), sense.begin(), sense.end());
    size_t first = std::min(data.size(), entry::kStsDataBytes);
    size_t rest = data.size() - first;
    size_t continuations = (rest + 59) / 60;
    std::vector<uint8_t> set(kEntrySize * (1 + continuations), 0);
    uint8_t* st = set.data();
    st[entry::kType] = entry::kStatusEntry;
    st[entry::kCount] = static_cast<uint8_t>(1 + continuations);
    st[entry::kSystem] = cmd.system;
    put_le32(st + entry::kHandle, cmd.handle);
    put_le16(st + entry::kStsCompletion, cs);
    put_le16(st + entry::kStsOxId, cmd.ox_id);
    uint32_t fw_residual = cmd.byte_count > cmd.transferred ? cmd.byte_count - cmd.transferred : 0;
    put_le32(st + entry::kStsResidual, fw_residual);
    put_le16(st + entry::kStsQualifier, qualifier);
    uint16_t ss = scsi_status;
    if (flags & 0x01)
        ss |= entry::kSsResponseValid;
    if (flags & 0x02)
        ss |= entry::kSsSenseValid;
    if (flags & 0x04)
        ss |= entry::kSsResidualOver;
    if (flags & 0x08)
        ss |= entry::kSsResidualUnder;
    put_le16(st + entry::kStsScsiStatus, ss);
    put_le32(st + entry::kStsFcpResidual, fcp_residual);
    put_le32(st + entry::kStsSenseLength, static_cast<uint32_t>(sense.size()));
    put_le32(st + entry::kStsResponseLength, static_cast<uint32_t>(rsp_info.size()));
    // Response information and sense travel as big-endian dwords in the entry.
    uint8_t area[entry::kStsDataBytes] = {};
    if (first)
        std::memcpy(area, data.data(), first);
    swap_dwords(area, st + entry::kStsData, entry::kStsDataBytes);
    for (size_t i = 0; i < continuations; ++i) {
        uint8_t* c2 = &set[kEntrySize * (1 + i)];
        c2[entry::kType] = entry::kStatusContinuation;
        c2[entry::kCount] = 1;
        size_t n = std::min<size_t>(60, rest - 60 * i);
        std::memcpy(c2 + 4, &data[first + 60 * i], n);
    }
    post_response(cmd.response_queue, std::move(set), true);
}

// ---- markers, task management, aborts
// ------------------------------------------------------------

void TavrinAdapter::Impl::execute_marker(const uint8_t* e) {
    s.markers.push_back(e[entry::kMarkerModifier]);
}

// Target or LUN reset: an FCP_CMND with task-management flags; on success the commands of that
// target (or LUN) end with status 0x05. Bit 31 (link down) only clears them.
void TavrinAdapter::Impl::execute_task_management(uint16_t request_queue, const uint8_t* e,
                                                  std::function<void(std::vector<uint8_t>)> done) {
    (void)request_queue;
    std::vector<uint8_t> st = status_header(entry::kStatusEntry, e);
    uint16_t nport = le16(e + entry::kTmLoopId);
    uint32_t control = le32(e + entry::kTmControl);
    uint8_t lun = e[entry::kTmLun + 2];
    // Commands of the target (or LUN) end with a reset status once the function is done.
    auto clear = [this, nport, control, lun] {
        std::vector<uint32_t> victims;
        for (auto& [h, cmd] : fcp_by_handle) {
            bool same_lun = cmd->fcp_cmnd.size() > 1 && cmd->fcp_cmnd[1] == lun;
            if (cmd->nport_handle == nport && !cmd->is_task_management &&
                ((control & entry::kTmTargetReset) || same_lun))
                victims.push_back(h);
        }
        for (uint32_t h : victims) {
            auto it = fcp_by_handle.find(h);
            if (it == fcp_by_handle.end())
                continue;
            std::unique_ptr<FcpCommand> cmd = std::move(it->second);
            fcp_by_handle.erase(it);
            end_exchange(cmd->ox_id);
            complete_fcp(*cmd, entry::kCsReset, 0, 0, 0, {}, {}, 0);
        }
    };
    RemotePort* p = port_by_handle(nport);
    if ((control & 0x80000000u) || !link_up || !p || p->login_state != 6) {
        clear();
        put_le16(&st[entry::kStsCompletion],
                 (control & 0x80000000u) ? entry::kCsComplete : entry::kCsPortLoggedOut);
        done(st);
        return;
    }
    auto cmd = std::make_unique<FcpCommand>();
    cmd->is_task_management = true;
    cmd->handle = le32(e + entry::kHandle);
    cmd->system = e[entry::kSystem];
    cmd->nport_handle = nport;
    cmd->d_id = p->port_id;
    cmd->vp = e[entry::kTmVpIndex];
    cmd->fcp_cmnd.assign(32, 0);
    cmd->fcp_cmnd[1] = lun;
    cmd->fcp_cmnd[10] = (control & entry::kTmTargetReset) ? 0x20 : 0x10;
    cmd->response_queue = 0;
    uint32_t key = cmd->handle | 0x80000000u;
    Nanoseconds timeout = Nanoseconds(std::max<uint16_t>(le16(e + entry::kTmTimeout), 1)) * kSecond;
    Sequence seq =
        request_sequence(rctl::kUnsolicitedCmd, fctype::kFcp, cmd->d_id, own_id(cmd->vp));
    seq.payload = cmd->fcp_cmnd;
    auto finish = [this, key, st, done, clear](uint16_t cs) mutable {
        auto it = fcp_by_handle.find(key);
        if (it == fcp_by_handle.end())
            return;
        fcp_by_handle.erase(it);
        if (cs == entry::kCsComplete)
            clear();
        put_le16(&st[entry::kStsCompletion], cs);
        done(st);
    };
    cmd->ox_id = originate(
        seq,
        [this, key, finish](const fabric::Sequence& reply) mutable {
            if (reply.r_ctl != fabric::rctl::kCommandStatus)
                return;
            end_exchange(reply.ox_id);
            uint16_t cs = entry::kCsComplete;
            const auto& p2 = reply.payload;
            if (p2.size() >= 24 && (p2[10] & 0x01) && p2.size() >= 28 && p2[24 + 3] != 0)
                cs = entry::kCsTransport;
            if (p2.size() >= 12 && p2[11] != 0)
                cs = entry::kCsTransport;
            (void)key;
            finish(cs);
        },
        timeout, [finish]() mutable { finish(entry::kCsTimeout); });
    fcp_by_handle[key] = std::move(cmd);
}

void TavrinAdapter::Impl::execute_abort(uint16_t request_queue, const uint8_t* e) {
    uint16_t rsp = s.request_queues[request_queue].response_queue;
    uint32_t own = le32(e + entry::kHandle);
    uint32_t victim = le32(e + entry::kAbortVictim);
    auto it = fcp_by_handle.find(victim);
    uint16_t cs = entry::kCsComplete;
    if (it == fcp_by_handle.end()) {
        cs = entry::kCsIncomplete;
    } else {
        std::unique_ptr<FcpCommand> cmd = std::move(it->second);
        fcp_by_handle.erase(it);
        send_abts(*cmd);
        end_exchange(cmd->ox_id);
        complete_fcp(*cmd, entry::kCsAborted, 0, 0, 0, {}, {}, 0);
    }
    if (own == 0)
        return;  // an abort without a request of its own gets no status
    std::vector<uint8_t> st = status_header(entry::kStatusEntry, e);
    put_le16(&st[entry::kStsCompletion], cs);
    post_response(rsp, std::move(st), true);
}

// ---- mailbox IOCB -------------------------------------------------------------------------------

// PORT_PARAMS: register 1 the remote port's loop ID, 2 the operation (1 set), 3 the firmware
// speed code (0 1G, 1 2G, 3 4G, 4 8G, 5 16G, 6 32G, 7 64G), 9 the VP index. A set speed is
// kept per VP and loop ID; the remote port must be logged in.
uint16_t TavrinAdapter::Impl::port_params(const Mailboxes& in) {
    constexpr uint16_t kSet = 1;
    const uint16_t code = in[3];
    if (in[2] != kSet || code > 7 || code == 2)
        return st::kParameterError;
    RemotePort* p = port_by_handle(in[1], in[9]);
    if (!p || p->login_state == 0 || p->vp != in[9])
        return st::kCommandError;  // not logged in through that VP
    s.target_speeds[uint32_t(in[9]) << 16 | in[1]] = code;
    return st::kComplete;
}

void TavrinAdapter::Impl::execute_mailbox_iocb(uint16_t request_queue, const uint8_t* e,
                                               std::function<void(std::vector<uint8_t>)> done) {
    (void)request_queue;
    Mailboxes in{};
    in[0] = le16(e + 8);
    in[1] = le16(e + 10);
    in[2] = le16(e + 12);
    in[3] = le16(e + 14);
    in[6] = le16(e + 20);
    in[7] = le16(e + 22);
    in[9] = le16(e + 26);
    in[10] = le16(e + 28);
    std::vector<uint8_t> status = status_header(entry::kMailboxIocb, e);
    auto answer = [status, done](uint16_t mb0, uint16_t mb1) mutable {
        put_le16(&status[8], mb0);
        put_le16(&status[10], mb1);
        done(status);
    };
    switch (in[0]) {
        case mbx::kScr:
            send_scr(in[9], static_cast<uint8_t>(in[1]), [answer](bool ok) mutable {
                answer(ok ? st::kComplete : st::kCommandError, 0);
            });
            return;
        case mbx::kSetParameters:
            s.set_parameters.push_back(in);
            answer(st::kComplete, in[1]);
            return;
        case mbx::kPortParams:
            answer(port_params(in), 0);
            return;
        default:
            answer(st::kInvalidCommand, 0);
            return;
    }
}

}  // namespace sim::tavrin
