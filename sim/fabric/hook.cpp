// The sequence hooks of a host port: frame classes, and the exchange bookkeeping that names the
// command a reply or an FCP frame belongs to.
#include <utility>

#include "sim/fabric/fabric.h"

namespace sim::fabric {

namespace {

// Gives each sequence passing a host port a class, a direction and a command, then lets the hook
// for that direction rewrite or drop it. Replies and FCP data do not say which command they serve,
// so requests that pass are remembered by both addresses and the OX_ID, and later frames look
// their command up there. The table is shared by both directions and is kept only while at least
// one hook is set.
bool fcp_frame(FrameClass c) {
    return c == FrameClass::kFcpCmnd || c == FrameClass::kFcpXferRdy || c == FrameClass::kFcpData ||
           c == FrameClass::kFcpRsp;
}

// A request opens an exchange the port follows: the FCP_CMND, an ELS or CT request.
bool opens_exchange(const FrameInfo& info) {
    if (info.reply)
        return false;
    return info.frame_class == FrameClass::kFcpCmnd ||
           info.frame_class == FrameClass::kElsRequest ||
           info.frame_class == FrameClass::kAuthEls || info.frame_class == FrameClass::kCtRequest;
}

// Packs the originator into bits 40-63, the responder into 16-39 and the OX_ID into 0-15:
// 0x010000, 0x010100 and 5 give 0x0100000101000005. Swapping the addresses gives another key, so
// the order matters.
uint64_t exchange_key(PortId originator, PortId responder, uint16_t ox_id) {
    return uint64_t(originator & 0xFFFFFF) << 40 | uint64_t(responder & 0xFFFFFF) << 16 | ox_id;
}

}  // namespace

FrameInfo classify_frame(const Sequence& seq, bool to_host) {
    FrameInfo info;
    info.to_host = to_host;
    const auto& p = seq.payload;
    // The high half of R_CTL settles link control and basic link services first; TYPE is looked at
    // only for the rest.
    uint8_t routing = seq.r_ctl & 0xF0;
    if (routing == 0xC0) {
        info.frame_class = FrameClass::kLinkControl;
        info.reply = true;
        return info;
    }
    if (routing == 0x80) {
        info.frame_class = FrameClass::kBls;
        info.reply = seq.r_ctl != rctl::kBlsAbts && seq.r_ctl != rctl::kBlsNop;
        info.command = seq.r_ctl;
        return info;
    }
    switch (seq.type) {
        case fctype::kFcp:
            switch (seq.r_ctl) {
                case rctl::kUnsolicitedCmd:
                    info.frame_class = FrameClass::kFcpCmnd;
                    // Byte 12 of an FCP_CMND payload is the first CDB byte, after the LUN and four
                    // control bytes. A shorter payload gives command 0.
                    info.command = p.size() >= 13 ? p[12] : 0;
                    return info;
                case rctl::kDataDescriptor:
                    info.frame_class = FrameClass::kFcpXferRdy;
                    info.reply = true;
                    return info;
                case rctl::kSolicitedData:
                    info.frame_class = FrameClass::kFcpData;
                    // Data from the responder is read data and a reply; write data comes from the
                    // originator and is not.
                    info.reply = seq.from_responder();
                    return info;
                case rctl::kCommandStatus:
                    info.frame_class = FrameClass::kFcpRsp;
                    info.reply = true;
                    return info;
                default:
                    return info;
            }
        case fctype::kEls:
            if (seq.r_ctl == rctl::kElsRequest) {
                info.command = seq.command();
                info.frame_class =
                    info.command == els::kAuth ? FrameClass::kAuthEls : FrameClass::kElsRequest;
            } else if (seq.r_ctl == rctl::kElsReply) {
                info.frame_class = FrameClass::kElsReply;
                info.reply = true;
            }
            return info;
        case fctype::kCt:
            if (seq.r_ctl == rctl::kUnsolicitedCtl) {
                info.frame_class = FrameClass::kCtRequest;
                info.command = seq.ct_code();
            } else if (seq.r_ctl == rctl::kSolicitedCtl) {
                info.frame_class = FrameClass::kCtReply;
                info.reply = true;
            }
            return info;
        default:
            return info;
    }
}

void HostPort::set_inbound_hook(SequenceHook hook) {
    inbound_hook_ = std::move(hook);
    // With the last hook gone nothing is tracked, and entries left over could give a later frame
    // with the same key the wrong command.
    if (!inbound_hook_ && !outbound_hook_)
        open_exchanges_.clear();
}

void HostPort::set_outbound_hook(SequenceHook hook) {
    outbound_hook_ = std::move(hook);
    if (!inbound_hook_ && !outbound_hook_)
        open_exchanges_.clear();
}

bool HostPort::run_hook(Sequence& seq, bool to_host) {
    if (!inbound_hook_ && !outbound_hook_)
        return true;
    FrameInfo info = classify_frame(seq, to_host);
    bool ends_exchange = false;
    if (info.reply || info.frame_class == FrameClass::kFcpData) {
        // A frame of an exchange already open: from its responder (D_ID = originator) or,
        // for write data, from its originator.
        auto it = open_exchanges_.find(exchange_key(seq.d_id, seq.s_id, seq.ox_id));
        if (it == open_exchanges_.end())
            it = open_exchanges_.find(exchange_key(seq.s_id, seq.d_id, seq.ox_id));
        // An FCP frame may match only an exchange opened by an FCP_CMND, and other frames only one
        // opened by an ELS or CT request.
        bool same_kind = it != open_exchanges_.end() &&
                         (fcp_frame(info.frame_class) == fcp_frame(it->second.frame_class));
        if (same_kind) {
            info.command = it->second.command;
            // An answer to AUTH_ELS is first classed as a plain ELS reply; only the open exchange
            // shows what it answers.
            if (it->second.frame_class == FrameClass::kAuthEls)
                info.frame_class = FrameClass::kAuthEls;
            ends_exchange = info.frame_class == FrameClass::kFcpRsp ||
                            info.frame_class == FrameClass::kElsReply ||
                            info.frame_class == FrameClass::kCtReply ||
                            (info.frame_class == FrameClass::kAuthEls && info.reply);
            // The exchange closes before the hook runs, so it is closed even when the hook drops
            // the reply.
            if (ends_exchange)
                open_exchanges_.erase(it);
        }
    }
    SequenceHook& hook = to_host ? inbound_hook_ : outbound_hook_;
    if (hook && hook(seq, info) == HookVerdict::kDrop)
        return false;
    // What goes on opens the exchange (as rewritten: the answer follows what was received).
    FrameInfo opened = classify_frame(seq, to_host);
    // A dropped request has already returned, so it opens nothing. A reused key overwrites the
    // older entry.
    if (opens_exchange(opened))
        open_exchanges_[exchange_key(seq.s_id, seq.d_id, seq.ox_id)] = opened;
    return true;
}

}  // namespace sim::fabric
