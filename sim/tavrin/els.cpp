// Extended link services of the Tavrin firmware that the driver takes part in: the pass-through
// entries (CT, login, ELS, ABTS response, VP, EVFP) shared by the ring and EXECUTE_COMMAND_IOCB,
// received ELS passed up as PURE entries, received ABTS, EVFP, and the FLOGI accept hand-over.
#include <algorithm>
#include <cstring>
#include <string>

#include "sim/tavrin/impl.h"

namespace sim::tavrin {

// The fabric's FLOGI accept for the driver: a port-ID report of the physical port announcing
// the payload size, then continuation entries with the payload as little-endian dwords.
void TavrinAdapter::Impl::report_flogi_accept(const std::vector<uint8_t>& payload) {
    // The report is posted before the payload entries that belong to it. A 116-byte accept gives
    // one report with 116 at offset 38, then two continuation entries carrying 60 and 56 bytes.
    std::vector<uint8_t> r(kEntrySize, 0);
    r[entry::kType] = entry::kReportIdAcquisition;
    r[entry::kCount] = 1;
    r[10] = 0;  // physical port
    r[11] = 0;
    wr_port_id(&r[12], s.port_id);
    r[15] = 1;
    // Only the low nine bits of the length are reported, and the value is the unpadded payload
    // size.
    put_le16(&r[38], static_cast<uint16_t>(payload.size() & 0x1FF));
    post_response(0, std::move(r));
    std::vector<uint8_t> padded = payload;
    // Rounded up to whole dwords, 117 bytes becoming 120, because swap_dwords reads each group of
    // four from its far end and would run past the end of a partial group.
    padded.resize((padded.size() + 3) / 4 * 4, 0);
    // The swap needs its own output buffer: done in place, it would overwrite bytes it has yet to
    // read.
    std::vector<uint8_t> stored(padded.size());
    swap_dwords(padded.data(), stored.data(), padded.size());
    for (size_t at = 0; at < stored.size(); at += 60) {
        std::vector<uint8_t> c2(kEntrySize, 0);
        c2[entry::kType] = entry::kFlogiAcceptContinuation;
        c2[entry::kCount] = 1;
        // The last entry takes only what is left, and the rest of its data area stays zero.
        std::memcpy(&c2[4], &stored[at], std::min<size_t>(60, stored.size() - at));
        post_response(0, std::move(c2));
    }
}

// EVFP operations: the VSAN parameters into the driver's buffer, an EVFP exchange with the
// switch, or the answer to the switch's EVFP held as a received exchange.
void TavrinAdapter::Impl::execute_evfp(const uint8_t* e,
                                       std::function<void(std::vector<uint8_t>)> done) {
    std::vector<uint8_t> st = status_header(entry::kEvfp, e);
    uint16_t op = le16(e + 18);
    st[18] = static_cast<uint8_t>(op);
    uint64_t buffer = le64(e + 52);
    // The length comes from the driver and sizes the bitmap below, so it is capped at 512 bytes.
    uint32_t length = std::min<uint32_t>(le32(e + 60), 512);
    // The status entry is captured by value, so the lambda stays usable after this method has
    // returned, when the switch's reply or the timeout comes in. Every path that reports a result
    // goes through it, with the two detail words at offsets 32 and 36 defaulting to zero.
    auto status = [st, done](uint16_t cs, uint32_t p0 = 0, uint32_t p1 = 0) mutable {
        put_le16(&st[8], cs);
        put_le32(&st[32], p0);
        put_le32(&st[36], p1);
        done(st);
    };
    // The link is checked before the operation is looked at, so with the link down even the
    // parameter query, which sends nothing, is refused.
    if (!link_up) {
        status(entry::kCsPortUnavailable, 0x31, 0x32);
        return;
    }
    // The operation bits are tested in a fixed order and the first match wins: 0x10, then 0x40 or
    // 0x80, then 0x20.
    if (op & 0x10) {  // GET_VSAN_PARAMETERS: the allowed VF_ID bitmap (VF_ID 1)
        // VF_IDs count from the top bit of the first byte: 0x80 would be VF_ID 0, so 0x40 is VF_ID
        // 1. A zero length leaves the vector empty, hence the check before the first byte is set.
        std::vector<uint8_t> bitmap(length, 0);
        if (length > 0)
            bitmap[0] = 0x40;
        if (!dma_write(buffer, bitmap.data(), bitmap.size()))
            return;
        status(entry::kCsComplete);
        return;
    }
    if (op & (0x40 | 0x80)) {  // answer a received EVFP
        uint32_t address = le32(e + 24);
        // The address is the one pass_up_els handed out with the request. An unknown address, such
        // as one already answered, completes as incomplete and sends nothing.
        auto it = received_exchanges.find(address);
        if (it == received_exchanges.end()) {
            status(entry::kCsIncomplete);
            return;
        }
        // Copied out first, because erasing the table entry ends the life of the object the
        // iterator points to.
        Sequence request = it->second;
        received_exchanges.erase(it);
        std::vector<uint8_t> payload(std::min<uint32_t>(le32(e + 48), 512));  // the transmit buffer
        if (!dma_read(le64(e + 40), payload.data(), payload.size()))
            return;
        // Bit 0x40 decides the kind of answer. With 0x80 alone the flag is false, and with both
        // bits set 0x40 wins.
        answer_els(request, (op & 0x40) != 0, payload);
        status(entry::kCsComplete);
        return;
    }
    if (op & 0x20) {  // START_INITIATE_EVFP
        Sequence req = request_sequence(rctl::kElsRequest, fctype::kEls, fabric::kFabricLoginServer,
                                        own_id(e[14]));
        // The request is 32 bytes, all zero but for the command code in the first.
        req.payload.assign(32, 0);
        req.payload[0] = els::kEvfp;
        originate(
            req,
            [this, status](const Sequence& reply) mutable {
                end_exchange(reply.ox_id);
                // Only an LS_ACC counts as success. Anything else is reported as a login error
                // with 0x18 in the first detail word, the same value as kLoginErrElsReject.
                bool ok = reply.is_els_reply() && reply.command() == els::kLsAcc;
                status(ok ? entry::kCsComplete : entry::kCsLoginError, ok ? 0 : 0x18, 0);
            },
            2 * kSecond, [status]() mutable { status(entry::kCsTimeout); });
        return;
    }
    status(entry::kCsIncomplete);
}

// Dispatches on the entry type. CT and login entries are handled here and the other known types go
// to their own methods. The done callback may run before this returns, as for injected faults and
// unknown types, or later when a reply arrives, so callers must cope with both. The callbacks
// created here keep copies of the fields they need and never the entry pointer, which need not
// outlive the call.
void TavrinAdapter::Impl::execute_passthrough(const uint8_t* e,
                                              std::function<void(std::vector<uint8_t>)> done) {
    std::vector<uint8_t> st = status_header(e[entry::kType], e);
    switch (e[entry::kType]) {
        case entry::kCtPassThrough: {
            uint16_t h = le16(e + entry::kCtHandle);
            uint16_t vp = e[entry::kCtVpIndex];
            uint32_t command_bytes = le32(e + entry::kCtCommandBytes);
            uint32_t response_bytes = le32(e + entry::kCtResponseBytes);
            uint64_t response_address = le64(e + entry::kCtResponseAddress);
            std::memcpy(&st[entry::kCtHandle], e + entry::kCtHandle, 2);
            st[entry::kCtVpIndex] = e[entry::kCtVpIndex];
            std::vector<uint8_t> payload(command_bytes);
            if (!dma_read(le64(e + entry::kCtCommandAddress), payload.data(), payload.size()))
                return;
            // An injected completion status is used up by one CT entry. The command payload has
            // been read by then, but nothing is sent and the response buffer is left alone.
            if (!f.ct_completions.empty()) {
                put_le16(&st[entry::kCtCompletion], f.ct_completions.front());
                f.ct_completions.pop_front();
                done(st);
                return;
            }
            // A timeout of zero in the entry is taken as one second.
            Nanoseconds timeout =
                Nanoseconds(std::max<uint16_t>(le16(e + entry::kCtTimeout), 1)) * kSecond;
            send_ct(h, vp, std::move(payload), timeout,
                    [this, st, done, response_bytes, response_address](
                        uint16_t cs, std::vector<uint8_t> reply) mutable {
                        if (cs == entry::kCsComplete) {
                            // The copy is limited to the driver's buffer before the sizes are
                            // compared. With room for 1024 bytes, a 300-byte reply is written
                            // whole and ends as an underrun with residual 724, while a 1500-byte
                            // reply has its first 1024 bytes written and ends as an overrun with
                            // no residual set here. Equal sizes stay complete.
                            size_t n = std::min<size_t>(reply.size(), response_bytes);
                            if (!dma_write(response_address, reply.data(), n))
                                return;
                            if (reply.size() > response_bytes)
                                cs = entry::kCsDataOverrun;
                            else if (reply.size() < response_bytes) {
                                cs = entry::kCsDataUnderrun;
                                put_le32(&st[entry::kCtResidual],
                                         static_cast<uint32_t>(response_bytes - reply.size()));
                            }
                        }
                        put_le16(&st[entry::kCtCompletion], cs);
                        done(st);
                    });
            return;
        }
        case entry::kLogin: {
            uint16_t h = le16(e + entry::kLoginHandle);
            uint16_t control = le16(e + entry::kLoginControl);
            uint16_t vp = e[entry::kLoginVpIndex];
            uint32_t port_id = rd_port_id(e + entry::kLoginPortId);
            std::memcpy(&st[entry::kLoginHandle], e + entry::kLoginHandle, 2);
            st[entry::kLoginVpIndex] = e[entry::kLoginVpIndex];
            std::memcpy(&st[entry::kLoginPortId], e + entry::kLoginPortId, 3);
            // The low four bits select the operation and the higher ones are options, so a control
            // word of 0x1010 is still a login.
            uint16_t op = control & entry::kLoginOpMask;
            // Injected failures are consumed one per login. ADISC and logout entries pass by
            // without using them up.
            if (op == entry::kLoginOpLogin && !f.login_failures.empty()) {
                TavrinFaults::LoginFailure failure = f.login_failures.front();
                f.login_failures.pop_front();
                put_le16(&st[entry::kLoginCompletion], failure.completion_status);
                put_le16(&st[entry::kLoginControl], control);
                put_le32(&st[entry::kLoginIoParam0], failure.io_param0);
                put_le32(&st[entry::kLoginIoParam1], failure.io_param1);
                done(st);
                return;
            }
            if (op == entry::kLoginOpLogin) {
                login(h, port_id, control, vp,
                      [st, done, control](uint16_t cs, uint32_t p0, uint32_t p1,
                                          uint32_t p2) mutable {
                          put_le16(&st[entry::kLoginCompletion], cs);
                          put_le16(&st[entry::kLoginControl],
                                   control);  // priority (bit 12) accepted as asked
                          // The response size is nonzero only on success.
                          st[entry::kLoginResponseSize] = cs == entry::kCsComplete ? 116 : 0;
                          put_le32(&st[entry::kLoginIoParam0], p0);
                          // When the handle is already in use, the second parameter is a port ID
                          // in its three-byte form: 0x010203 is stored as 03 02 01 and the fourth
                          // byte is left as the header set it. Other results fill all four bytes.
                          if (p0 == entry::kLoginErrHandleUsed)
                              wr_port_id(&st[entry::kLoginIoParam1], p1);
                          else
                              put_le32(&st[entry::kLoginIoParam1], p1);
                          put_le32(&st[entry::kLoginIoParam2], p2);
                          done(st);
                      });
            } else if (op == entry::kLoginOpAdisc) {
                adisc(h, vp, [st, done](uint16_t cs, uint32_t p0) mutable {
                    put_le16(&st[entry::kLoginCompletion], cs);
                    put_le32(&st[entry::kLoginIoParam0], p0);
                    done(st);
                });
            } else {  // logout and its variants
                // Reached by every operation code other than 0 and 3, not just kLoginOpLogout. The
                // whole control word is echoed, but logout itself is not given it.
                put_le16(&st[entry::kLoginControl], control);
                logout(h, vp, [st, done](uint16_t cs, uint32_t p0) mutable {
                    put_le16(&st[entry::kLoginCompletion], cs);
                    put_le32(&st[entry::kLoginIoParam0], p0);
                    done(st);
                });
            }
            return;
        }
        case entry::kTaskManagement:
            execute_task_management(0, e, done);
            return;
        case entry::kElsPassThrough:
            execute_els_passthrough(e, done);
            return;
        case entry::kVpControl:
            execute_vp_control(e, done);
            return;
        case entry::kVpModify:
            execute_vp_modify(e, done);
            return;
        case entry::kEvfp:
            execute_evfp(e, done);
            return;
        case entry::kAbtsResponse:
            execute_abts_response(e, done);
            return;
        case entry::kMailboxIocb:
            execute_mailbox_iocb(0, e, done);
            return;
        default:
            // The same value as kEntryStatusInvalid. The entry is still answered through done, so
            // an unknown type does not leave its sender waiting.
            st[entry::kStatus] = 0x04;  // not executed by this firmware
            done(st);
            return;
    }
}

// Finds the N_Port handle to show the driver for a sender's port ID. The fabric login server has a
// fixed handle and is matched before the port table is searched. An unknown port gives 0xFFFF,
// which lies above the valid range ending below kMaxHandles.
uint16_t TavrinAdapter::Impl::handle_of(uint32_t port_id) {
    if (port_id == fabric::kFabricLoginServer)
        return handle::kFabricPort;
    if (RemotePort* p = port_by_id(port_id))
        return p->handle;
    return 0xFFFF;
}

// Stores the request under a new exchange address and posts it as a first entry plus
// continuations. The driver names that address when it answers through execute_els_passthrough or
// execute_evfp, which remove the request from the table; abts_received searches the same table for
// the exchange being aborted.
void TavrinAdapter::Impl::pass_up_els(const Sequence& request) {
    // The receive path takes one frame: a request longer than a frame's largest data field is
    // refused (LS_RJT, protocol error), not passed up. Its entry set would be larger than the
    // response ring and, waiting for room that never comes, would block the ring for good.
    if (request.payload.size() > kMaxFramePayload) {
        if (a.port_) {
            Sequence r = fabric::make_reply(request, request.ox_id);
            r.r_ctl = rctl::kElsReply;
            r.type = fctype::kEls;
            r.payload = {els::kLsRjt, 0, 0, 0, 0, fabric::lsrjt::kProtocolError, 0, 0};
            a.port_->send(r);
        }
        return;
    }
    // Taken only after the size check, so a refused request uses no address and leaves nothing in
    // the table.
    uint32_t address = next_exchange_address++;
    received_exchanges[address] = request;
    // The frame as the chip stores it: header words and payload as little-endian dwords.
    std::vector<uint8_t> frame(24, 0);
    // The header is laid out in wire order, high byte first. The dword swap below then turns
    // header and payload together into the stored form.
    frame[0] = request.r_ctl;
    frame[1] = static_cast<uint8_t>(request.d_id >> 16);
    frame[2] = static_cast<uint8_t>(request.d_id >> 8);
    frame[3] = static_cast<uint8_t>(request.d_id);
    frame[4] = request.cs_ctl;
    frame[5] = static_cast<uint8_t>(request.s_id >> 16);
    frame[6] = static_cast<uint8_t>(request.s_id >> 8);
    frame[7] = static_cast<uint8_t>(request.s_id);
    frame[8] = request.type;
    frame[9] = static_cast<uint8_t>(request.f_ctl >> 16);
    frame[10] = static_cast<uint8_t>(request.f_ctl >> 8);
    frame[11] = static_cast<uint8_t>(request.f_ctl);
    frame[12] = request.seq_id;
    frame[13] = request.df_ctl;
    put_be16(&frame[14], request.seq_cnt);
    put_be16(&frame[16], request.ox_id);
    put_be16(&frame[18], request.rx_id);
    put_be32(&frame[20], request.parameter);
    frame.insert(frame.end(), request.payload.begin(), request.payload.end());
    size_t padded = (frame.size() + 3) / 4 * 4;
    std::vector<uint8_t> stored(padded, 0);
    // The frame must be grown to the padded length before the swap, which reads whole groups of
    // four.
    frame.resize(padded, 0);
    swap_dwords(frame.data(), stored.data(), padded);
    // The comparison keeps the unsigned subtraction from wrapping when the frame fits the first
    // entry, as with an 8-byte payload and its 32-byte frame.
    size_t rest =
        stored.size() > entry::kPureFrameBytes ? stored.size() - entry::kPureFrameBytes : 0;
    // Rounded up. A 116-byte payload makes a 140-byte frame: 44 bytes go in the first entry and 96
    // remain, so two continuations carry 60 and 36.
    size_t continuations = (rest + 59) / 60;
    std::vector<uint8_t> set(kEntrySize * (1 + continuations), 0);
    uint8_t* e = set.data();
    e[entry::kType] = entry::kPureElsFirst;
    e[entry::kCount] = static_cast<uint8_t>(1 + continuations);
    e[entry::kPureVpIndex] = 0;
    put_le16(e + entry::kPureHandle, handle_of(request.s_id));
    // The size covers header and payload without the padding, so the driver can tell real bytes
    // from fill.
    put_le16(e + entry::kPureFrameSize, static_cast<uint16_t>(24 + request.payload.size()));
    put_le16(e + entry::kPureSof, 0x3000);  // SOF type: class 3 initiate
    put_le32(e + entry::kPureExchange, address);
    std::memcpy(e + entry::kPureFrame, stored.data(),
                std::min(stored.size(), entry::kPureFrameBytes));
    for (size_t i = 0; i < continuations; ++i) {
        uint8_t* c2 = &set[kEntrySize * (1 + i)];
        c2[entry::kType] = entry::kStatusContinuation;
        c2[entry::kCount] = 1;
        size_t n = std::min<size_t>(60, rest - 60 * i);
        std::memcpy(c2 + 4, &stored[entry::kPureFrameBytes + 60 * i], n);
    }
    // All entries are posted in one call, so the first entry's count matches what is handed over.
    post_response(0, std::move(set));
}

// Looks for the aborted exchange among the requests held for the driver. If none matches, the
// model accepts the ABTS itself; otherwise the ABTS is stored and passed up, and the driver
// replies through execute_abts_response.
void TavrinAdapter::Impl::abts_received(const Sequence& abts) {
    uint32_t victim = 0xFFFFFFFF;
    // Both OX_ID and S_ID must match, because each originator picks its own OX_IDs and two senders
    // may use the same one.
    for (const auto& [address, req] : received_exchanges)
        if (req.ox_id == abts.ox_id && req.s_id == abts.s_id)
            victim = address;
    if (victim == 0xFFFFFFFF) {
        // Not an exchange the driver holds: answered here.
        if (!a.port_)
            return;
        Sequence acc = fabric::make_reply(abts, abts.rx_id);
        acc.r_ctl = rctl::kBlsBaAcc;
        acc.type = fctype::kBls;
        acc.payload.assign(12, 0);
        put_be16(&acc.payload[4], abts.ox_id);
        put_be16(&acc.payload[6], abts.rx_id);
        // The low sequence count stays 0 and the high one is 0xFFFF, so the accept covers the
        // whole range of the exchange.
        put_be16(&acc.payload[10], 0xFFFF);
        a.port_->send(acc);
        return;
    }
    // The ABTS gets an address of its own, and the aborted request keeps its entry until the
    // driver's response ends both.
    uint32_t address = next_exchange_address++;
    received_exchanges[address] = abts;
    std::vector<uint8_t> e(kEntrySize, 0);
    e[entry::kType] = entry::kAbtsReceived;
    e[entry::kCount] = 1;
    put_le16(&e[10], handle_of(abts.s_id));
    e[15] = 0x30;
    put_le32(&e[16], address);
    // From here the entry mirrors the frame header with the low byte of each word first, so each
    // three-byte field is followed by the single byte that leads its word on the wire. F_CTL is 24
    // bits wide and can use the port-ID helper. execute_abts_response reads its header fields at
    // these same offsets.
    wr_port_id(&e[20], abts.d_id);
    e[23] = abts.r_ctl;
    wr_port_id(&e[24], abts.s_id);
    e[27] = abts.cs_ctl;
    wr_port_id(&e[28], abts.f_ctl);
    e[31] = abts.type;
    put_le16(&e[36], abts.rx_id);
    put_le16(&e[38], abts.ox_id);
    // The address of the aborted exchange; execute_abts_response takes the value at this offset of
    // the driver's answer as the second exchange to remove.
    put_le32(&e[60], victim);
    post_response(0, std::move(e));
}

// Serves two jobs: answering an ELS that pass_up_els stored, or sending a new one for the driver.
// The transmit buffer is read before the operation is decoded, so this happens for a terminate
// too.
void TavrinAdapter::Impl::execute_els_passthrough(const uint8_t* e,
                                                  std::function<void(std::vector<uint8_t>)> done) {
    std::vector<uint8_t> st = status_header(entry::kElsPassThrough, e);
    uint16_t control = le16(e + entry::kElsControl);
    uint32_t address = le32(e + entry::kElsExchange);
    std::vector<uint8_t> payload(le32(e + entry::kElsTransmitBytes));
    if (!dma_read(le64(e + entry::kElsTransmitAddress), payload.data(), payload.size()))
        return;
    auto status = [st, done](uint16_t cs) mutable {
        put_le16(&st[entry::kElsCompletion], cs);
        done(st);
    };
    // These two bits form one field: 0x2000 accepts, 0x4000 rejects and both together terminate.
    // They must be compared as a whole, since testing single bits would take a terminate for an
    // accept. Zero leaves the originate bit to be checked further down.
    uint16_t op = control & 0x6000;
    if (op == entry::kElsAccept || op == entry::kElsReject || op == entry::kElsTerminate) {
        auto it = received_exchanges.find(address);
        if (it == received_exchanges.end()) {
            status(entry::kCsIncomplete);
            return;
        }
        Sequence request = it->second;
        // Removed before anything is sent, so each stored request can be answered once; a second
        // answer finds no entry and ends as incomplete.
        received_exchanges.erase(it);
        // A terminate just drops the exchange. An accept or reject without a port or link also
        // sends nothing, yet the entry still completes because the exchange is gone.
        if (op != entry::kElsTerminate && a.port_ && link_up) {
            Sequence r = fabric::make_reply(request, request.ox_id);
            r.r_ctl = rctl::kElsReply;
            r.type = fctype::kEls;
            r.payload = std::move(payload);
            // An empty buffer is widened to four bytes, as the next step writes to the first one.
            if (r.payload.empty())
                r.payload.assign(4, 0);
            // The command code follows from the control field and replaces whatever the driver's
            // buffer held in that byte.
            r.payload[0] = op == entry::kElsAccept ? els::kLsAcc : els::kLsRjt;
            a.port_->send(r);
        }
        status(entry::kCsComplete);
        return;
    }
    if (control & entry::kElsOriginate) {
        Sequence req =
            request_sequence(rctl::kElsRequest, fctype::kEls,
                             rd_port_id(e + entry::kElsDestination), own_id(e[entry::kElsVpIndex]));
        req.payload = std::move(payload);
        uint64_t receive = le64(e + entry::kElsReceiveAddress);
        // The receive length is the dword straight after the 8-byte address, at offset 60.
        uint32_t receive_bytes = le32(e + entry::kElsReceiveAddress + 8);
        if (!link_up) {
            status(entry::kCsPortUnavailable);
            return;
        }
        // The buffer address and length are captured by value for the reply, which arrives after
        // this method has returned. Without a reply within two seconds, the entry completes with a
        // timeout.
        originate(
            req,
            [this, status, receive, receive_bytes](const Sequence& reply) mutable {
                end_exchange(reply.ox_id);
                // A reply longer than the driver's buffer is cut to fit with no overrun reported,
                // and an empty one skips the DMA.
                size_t n = std::min<size_t>(reply.payload.size(), receive_bytes);
                if (n && !dma_write(receive, reply.payload.data(), n))
                    return;
                // Accept and reject are not told apart here: any ELS reply completes the entry,
                // and the driver finds the outcome in the payload.
                status(reply.is_els_reply() ? entry::kCsComplete : entry::kCsPortUnavailable);
            },
            2 * kSecond, [status]() mutable { status(entry::kCsTimeout); });
        return;
    }
    status(entry::kCsIncomplete);
}

// Sends the driver's answer to an ABTS that abts_received passed up. The entry supplies the
// reply's header fields, so they are checked against the stored ABTS before anything leaves the
// port.
void TavrinAdapter::Impl::execute_abts_response(const uint8_t* e,
                                                std::function<void(std::vector<uint8_t>)> done) {
    std::vector<uint8_t> st(kEntrySize, 0);
    st[entry::kType] = entry::kAbtsResponse;
    st[entry::kCount] = 1;
    std::memcpy(&st[entry::kHandle], e + entry::kHandle, 4);
    uint32_t address = le32(e + 16);
    auto it = received_exchanges.find(address);
    if (it == received_exchanges.end()) {
        put_le16(&st[8], entry::kCsIncomplete);
        done(st);
        return;
    }
    // A copy, because the table entry is erased before the reply is built.
    const Sequence abts = it->second;
    // The answer goes out as the entry's frame header says; only a basic-link reply from this
    // port to the ABTS's sender, on the ABTS's exchange, is sent.
    std::string wrong;
    // The first mismatch ends the chain, so one entry records at most one protocol error.
    if (e[23] != rctl::kBlsBaAcc && e[23] != rctl::kBlsBaRjt)
        wrong = "R_CTL " + std::to_string(e[23]) + " is no BA_ACC or BA_RJT";
    else if (e[31] != fctype::kBls)
        wrong = "TYPE " + std::to_string(e[31]) + " is not basic link service";
    else if (rd_port_id(e + 20) != abts.s_id || rd_port_id(e + 24) != abts.d_id)
        wrong = "D_ID/S_ID are not the ABTS's S_ID/D_ID";
    else if (le16(e + 38) != abts.ox_id)
        wrong = "OX_ID is not the ABTS's";
    // A refused entry leaves both exchanges in the table, so the driver can still answer the same
    // ABTS with a correct one.
    if (!wrong.empty()) {
        s.protocol_errors.push_back("ABTS response entry: " + wrong);
        put_le16(&st[8], entry::kCsIncomplete);
        done(st);
        return;
    }
    received_exchanges.erase(it);
    // Erasing by key does nothing if the request has already been answered and removed.
    received_exchanges.erase(le32(e + 60));  // the aborted exchange ends with it
    if (a.port_ && link_up) {
        Sequence acc;
        acc.d_id = rd_port_id(e + 20);
        acc.r_ctl = e[23];
        acc.s_id = rd_port_id(e + 24);
        acc.cs_ctl = e[27];
        acc.f_ctl = rd_port_id(e + 28);  // F_CTL bits 0-7 first, as the port IDs
        acc.type = e[31];
        acc.rx_id = le16(e + 36);
        acc.ox_id = le16(e + 38);
        // The entry has no field for this, so it comes from the stored ABTS.
        acc.fcf_index = abts.fcf_index;
        acc.payload.assign(12, 0);
        // The entry holds the payload as little-endian dwords, so the two halves of each dword
        // trade places. Bytes 34 12 78 56 at offset 48 go out as 56 78 12 34.
        put_be16(&acc.payload[4], le16(e + 50));
        put_be16(&acc.payload[6], le16(e + 48));
        put_be16(&acc.payload[8], le16(e + 54));
        put_be16(&acc.payload[10], le16(e + 52));
        a.port_->send(acc);
    }
    // Also reported when the link is down and nothing was sent, since the exchanges have been
    // released either way.
    put_le16(&st[8], entry::kCsComplete);
    done(st);
}

}  // namespace sim::tavrin
