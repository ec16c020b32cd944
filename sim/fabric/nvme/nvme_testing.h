// Test support for the NVMe-over-FC model: a scripted NVMe host on a ScriptedNport that
// builds the FC-NVMe PRLI, link services, CMD IUs and SQEs by hand from the standards'
// layouts and reads the replies, and a fixture with one switch. Test code only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/nvme/nvme.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::nvme::testing {

using sim::fabric::testing::Bytes;
using sim::fabric::testing::hex;

// Copies the characters alone, with no terminator and no padding. The buffer must already reach
// past at + s.size(), and its zero fill supplies the NUL padding that the port's get_text stops
// at.
inline void wr_text(Bytes& b, size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i)
        b[at + i] = uint8_t(s[i]);
}

// An LS reply as the host reads it.
struct LsReply {
    // Set when a sequence with the LS reply R_CTL came back, so a dropped request (false) can be
    // told from a rejected one (true, but not accepted).
    bool answered = false;
    Bytes payload;
    bool accepted() const { return answered && !payload.empty() && payload[0] == 0x02; }
    // Bytes 33 and 34 are where the port's ls_reject stores the two codes. In an accept the same
    // offsets can fall inside an association or connection ID, so read them after a reject.
    uint8_t reason() const { return payload.size() > 33 ? payload[33] : 0; }
    uint8_t explanation() const { return payload.size() > 34 ? payload[34] : 0; }
};

// A completion as the host reads it: the ERSP's fields, or the short all-zero RSP.
struct Completion {
    bool answered = false;  // RSP or ERSP arrived
    bool aborted = false;   // the controller aborted the exchange (ABTS)
    // True when the response had at least 32 bytes. With the 12-byte RSP the fields from rsn to
    // status_field keep their zeros, which say nothing about the command.
    bool ersp = false;
    uint32_t rsn = 0;
    uint32_t transferred = 0;
    uint64_t result = 0;
    uint16_t sq_head = 0;
    uint16_t sqid = 0;
    uint16_t cid = 0;
    uint16_t status_field = 0;  // CQE bytes 14-15 (phase in bit 0)
    Bytes data;                 // read data
    // The accessors undo the port's shift by one for the phase bit. Status 0x4002 (DNR, SC 02h)
    // with phase 1 arrives as 0x8005: sc() gives 0x02, sct() 0, dnr() true and phase() true.
    uint8_t sc() const { return uint8_t(status_field >> 1); }
    uint8_t sct() const { return (status_field >> 9) & 0x7; }
    bool dnr() const { return status_field & 0x8000; }
    bool phase() const { return status_field & 1; }
    // A short RSP counts as success because the port sends it for status 0 only. For an ERSP the
    // shift drops the phase bit, which may be 1 on a successful completion.
    bool success() const { return answered && (!ersp || (status_field >> 1) == 0); }
};

// One command: the 64-byte SQE and its data.
struct Command {
    Bytes sqe = Bytes(64, 0);
    uint32_t data_length = 0;
    bool write = false;
    Bytes write_data;
};

// Fills what the commands share. The CID in bytes 2-3 stays zero until command_iu assigns one, and
// the SGL length in bytes 32-35 stays zero until with_read or with_write sets it.
inline Command sqe(uint8_t opcode, uint32_t nsid = 0) {
    Command c;
    c.sqe[0] = opcode;
    c.sqe[1] = 0x40;  // data described by SGLs
    put_le32(c.sqe, 4, nsid);
    c.sqe[39] = 0x5A;  // transport SGL data block
    return c;
}
// Changes the command in place and returns the same object. Dword n starts at byte 4 * n, so CDW10
// is byte 40.
inline Command& cdw(Command& c, unsigned n, uint32_t v) {
    put_le32(c.sqe, 4 * n, v);
    return c;
}
// Takes a copy, so a test can derive a variant and leave its base command unchanged.
inline Command with_cdw(Command c, unsigned n, uint32_t v) {
    cdw(c, n, v);
    return c;
}
// The length goes both into the CMD IU (through data_length) and into the SGL descriptor. The port
// compares the two and fails the command with an SGL length error when they differ.
inline Command with_read(Command c, uint32_t length) {
    c.data_length = length;
    put_le32(c.sqe, 32, length);
    return c;
}
// The size is read before the data is moved away; after the move data.size() could no longer be
// relied on.
inline Command with_write(Command c, Bytes data) {
    c.write = true;
    c.data_length = uint32_t(data.size());
    put_le32(c.sqe, 32, c.data_length);
    c.write_data = std::move(data);
    return c;
}

// The host's view of one association.
struct Session {
    PortId port = 0;
    std::string subnqn;
    uint64_t association = 0;
    // Indexing a queue that has no connection yields ID 0. The port sets bit 15 in the IDs it
    // hands out, so such a command matches no queue and is aborted.
    std::map<uint16_t, uint64_t> connection;  // qid -> connection id
    std::map<uint16_t, uint16_t> sqsize;      // qid -> SQ size (0-based)
    // Next command sequence number of each queue. It starts at 0 and is not reset by a new
    // connection, so a fresh association calls for a fresh Session.
    std::map<uint16_t, uint32_t> csn;
    uint16_t cntlid = 0;
    // One counter for all queues of the session, so CIDs do not repeat across queues until it
    // wraps after 65535.
    uint16_t next_cid = 1;
};

// Keeps references to the simulation host and the scripted port, which must both outlive it. The
// order of use is prli, create_association, the admin connect and then controller commands; each
// I/O queue needs create_connection before its own connect.
class NvmeHost {
  public:
    NvmeHost(Host& host, ScriptedNport& n, std::string host_nqn, std::array<uint8_t, 16> host_id)
        : host_(host), n_(n), host_nqn_(std::move(host_nqn)), host_id_(host_id) {}

    ScriptedNport& nport() { return n_; }
    const std::string& host_nqn() const { return host_nqn_; }

    // FC-NVMe PRLI; the accept's service parameter byte (payload byte 19), nullopt on reject.
    std::optional<uint8_t> prli(PortId to) {
        // Payload length 0x18 is the 4-byte header plus one 20-byte page (0x14) of type 28h. The
        // page starts at payload byte 4, so payload byte 19 is page byte 15.
        Bytes p = hex("20 14 00 18 28 00 00 00");
        p.resize(24, 0);
        p[19] = 0x20;  // initiator function
        auto r = n_.els(to, p);
        // The low four bits of payload byte 6 hold the response code, where 1 means request
        // executed. The size test comes first because byte 19 is read afterwards.
        if (!r || r->command() != 0x02 || r->payload.size() < 24 || (r->payload[6] & 0x0F) != 1)
            return std::nullopt;
        return r->payload[19];
    }

    LsReply ls(PortId to, Bytes payload) {
        Sequence s;
        s.r_ctl = 0x32;
        s.type = fctype::kNvme;
        s.d_id = to;
        s.s_id = n_.id();
        s.f_ctl = fctl::kRequest;
        s.payload = std::move(payload);
        LsReply r;
        auto reply = n_.exchange(std::move(s));
        // No reply, or a reply with another R_CTL, leaves the result unanswered with an empty
        // payload.
        if (reply && reply->r_ctl == 0x33) {
            r.answered = true;
            r.payload = reply->payload;
        }
        return r;
    }

    // Builds the request without sending it, so a test can alter single fields and pass the bytes
    // to ls().
    Bytes create_association_payload(const std::string& subnqn, uint16_t sqsize = 31,
                                     uint16_t ratio = 3, uint16_t cntlid = 0xFFFF) const {
        Bytes p(1024, 0);
        p[0] = 0x03;
        // Lengths leave out the words before them: 1024 bytes less the 8-byte header give 1016,
        // and the one descriptor without its own tag and length gives 1008.
        wire::put32(p, 4, 1016);
        wire::put32(p, 8, 3);
        wire::put32(p, 12, 1008);
        wire::put16(p, 16, ratio);
        wire::put16(p, 56, cntlid);
        wire::put16(p, 58, sqsize);
        std::copy(host_id_.begin(), host_id_.end(), p.begin() + 64);
        wr_text(p, 80, host_nqn_);
        wr_text(p, 336, subnqn);
        return p;
    }

    // Create Association; fills the session's association and admin connection.
    LsReply create_association(Session& s, PortId to, const std::string& subnqn,
                               uint16_t sqsize = 31, uint16_t ratio = 3) {
        // The port and the subsystem NQN are stored even after a reject, while the IDs and the
        // queue size change only on an accept.
        LsReply r = ls(to, create_association_payload(subnqn, sqsize, ratio));
        s.port = to;
        s.subnqn = subnqn;
        if (r.accepted()) {
            // In the 56-byte accept the association ID value is at byte 32 and the admin queue's
            // connection ID at byte 48.
            s.association = wire::get64(r.payload, 32);
            s.connection[0] = wire::get64(r.payload, 48);
            s.sqsize[0] = sqsize;
        }
        return r;
    }

    // Two descriptors follow the header: the association ID at byte 8 (8 bytes of value) and the
    // connection parameters at byte 24 (48 bytes), ending at 24 + 8 + 48 = 80. The port refuses
    // the request until the admin Connect has created a controller.
    LsReply create_connection(Session& s, uint16_t qid, uint16_t sqsize, uint16_t ratio = 1) {
        Bytes p(80, 0);
        p[0] = 0x04;
        wire::put32(p, 4, 72);
        wire::put32(p, 8, 7);
        wire::put32(p, 12, 8);
        wire::put64(p, 16, s.association);
        wire::put32(p, 24, 4);
        wire::put32(p, 28, 48);
        wire::put16(p, 32, ratio);
        wire::put16(p, 72, qid);
        wire::put16(p, 74, sqsize);
        LsReply r = ls(s.port, p);
        if (r.accepted()) {
            s.connection[qid] = wire::get64(r.payload, 32);
            s.sqsize[qid] = sqsize;
        }
        return r;
    }

    // The session keeps its IDs afterwards, so a test can go on to send commands on the ended
    // association and watch them being aborted.
    LsReply disconnect(Session& s) {
        Bytes p(48, 0);
        p[0] = 0x05;
        wire::put32(p, 4, 40);
        wire::put32(p, 8, 7);
        wire::put32(p, 12, 8);
        wire::put64(p, 16, s.association);
        wire::put32(p, 24, 5);
        wire::put32(p, 28, 16);
        return ls(s.port, p);
    }

    // The CMD IU sequence of a command on queue `qid` (a new CID and sequence number).
    Sequence command_iu(Session& s, uint16_t qid, Command& c) {
        // Writes the new CID into the caller's command, so sending one Command object twice still
        // uses two CIDs.
        put_le16(c.sqe, 2, s.next_cid++);
        Bytes iu(96, 0);
        iu[0] = 0xFD;
        iu[1] = 0x28;
        // The IU length is counted in 4-byte words: 96 / 4 = 24.
        wire::put16(iu, 2, 24);
        iu[7] = c.write ? 0x01 : (c.data_length ? 0x02 : 0x00);
        wire::put64(iu, 8, s.connection[qid]);
        // The number is used up when the IU is built, so an IU that is built and never sent leaves
        // a gap in the sequence.
        wire::put32(iu, 16, s.csn[qid]++);
        wire::put32(iu, 20, c.data_length);
        std::copy(c.sqe.begin(), c.sqe.end(), iu.begin() + 24);
        Sequence cmd;
        cmd.r_ctl = rctl::kUnsolicitedCmd;
        cmd.type = fctype::kNvme;
        cmd.d_id = s.port;
        cmd.s_id = n_.id();
        cmd.f_ctl = fctl::kRequest;
        // The port finds an open exchange by S_ID and OX_ID, and ignores a command that reuses the
        // OX_ID of one still open.
        cmd.ox_id = n_.new_ox_id();
        cmd.payload = iu;
        return cmd;
    }

    // Sends a command without data (or with read data) and returns at once: its OX_ID.
    uint16_t post(Session& s, uint16_t qid, Command c) {
        // Write data is not sent from here: a write command with data would stay waiting for it
        // after the port's transfer-ready.
        Sequence cmd = command_iu(s, qid, c);
        n_.port().send(cmd);
        return cmd.ox_id;
    }

    // The response sequence of a posted command, if it has arrived.
    const Sequence* response_of(uint16_t ox) const {
        // Returns the earliest match. The pointer leads into n_.received and lasts only as long as
        // that element does.
        for (const Sequence& r : n_.received)
            if (r.ox_id == ox && r.r_ctl == rctl::kCommandStatus && r.from_responder())
                return &r;
        return nullptr;
    }

    // Sends a command on queue `qid` of the session and collects its data and response.
    Completion run(Session& s, uint16_t qid, Command c, Nanoseconds timeout = 100 * kMillisecond) {
        Sequence cmd = command_iu(s, qid, c);
        uint16_t ox = cmd.ox_id;
        Completion out;
        // Counted before the command goes out, because earlier aborts stay in n_.unsolicited and
        // an OX_ID may come round again.
        size_t aborts_before = count_aborts(ox);
        n_.converse(
            cmd,
            [&](const Sequence& r) {
                // Data-phase sequences are handled here: write data is taken from c.write_data and
                // read data collected in out.data. The callback returns true once the response has
                // been read.
                if (n_.data_phase(r, s.port, fctype::kNvme, c.write_data, out.data))
                    return false;
                if (r.r_ctl != rctl::kCommandStatus)
                    return false;
                out.answered = true;
                out.ersp = r.payload.size() >= 32;
                if (out.ersp) {
                    // The IU's own fields are big-endian FC fields. The completion entry starts at
                    // byte 16 and is little-endian, hence the change of reader.
                    out.rsn = wire::get32(r.payload, 4);
                    out.transferred = wire::get32(r.payload, 8);
                    out.result = le64(r.payload, 16);
                    out.sq_head = uint16_t(le16(r.payload, 24));
                    out.sqid = uint16_t(le16(r.payload, 26));
                    out.cid = uint16_t(le16(r.payload, 28));
                    out.status_field = uint16_t(le16(r.payload, 30));
                }
                return true;
            },
            timeout);
        out.aborted = count_aborts(ox) > aborts_before;
        return out;
    }

    size_t count_aborts(uint16_t ox) const {
        size_t k = 0;
        for (const Sequence& u : n_.unsolicited)
            if (u.r_ctl == rctl::kBlsAbts && u.ox_id == ox)
                ++k;
        return k;
    }

    // Answers every Disconnect LS a controller sent since the last call: LS_ACC, or LS_RJT
    // with `reject_reason`. Returns the requests answered.
    std::vector<Sequence> answer_disconnects(std::optional<uint8_t> reject_reason = {}) {
        std::vector<Sequence> answered;
        // seen_ persists between calls, so a Disconnect is answered once however often this is
        // called.
        for (; seen_ < n_.received.size(); ++seen_) {
            const Sequence& r = n_.received[seen_];
            if (r.r_ctl != 0x32 || r.from_responder())
                continue;
            Sequence a = make_reply(r, n_.new_ox_id());
            a.r_ctl = 0x33;
            a.type = fctype::kNvme;
            // A 24-byte accept: length 0x10 is 24 - 8, followed by the request descriptor (tag 1,
            // length 8) whose value repeats the first word of the request.
            a.payload = hex("02000000 00000010 00000001 00000008");
            a.payload.insert(a.payload.end(), r.payload.begin(), r.payload.begin() + 4);
            a.payload.resize(24, 0);
            // Turns the accept into a 40-byte reject: length 32, plus a reject descriptor at byte
            // 24 whose reason lands in byte 33, where the port reads it.
            if (reject_reason) {
                a.payload[0] = 0x01;
                a.payload[7] = 32;
                a.payload.resize(40, 0);
                wire::put32(a.payload, 24, 2);
                wire::put32(a.payload, 28, 8);
                a.payload[33] = *reject_reason;
            }
            n_.port().send(a);
            answered.push_back(r);
        }
        // Gives the answers time to reach the port, so that its disconnect records are up to date
        // when the caller looks.
        host_.run_for(kMillisecond);
        return answered;
    }

    // ---- commands ------------------------------------------------------------------------------

    Command connect(const Session& s, uint16_t qid, uint32_t kato_ms, uint16_t cntlid) const {
        Command c = sqe(0x7F);
        c.sqe[4] = 0x01;
        put_le16(c.sqe, 42, qid);
        auto it = s.sqsize.find(qid);
        // Repeats the queue size agreed in the link service. A queue unknown to the session gets
        // 0, which lets a test send a Connect that does not fit.
        put_le16(c.sqe, 44, it == s.sqsize.end() ? 0 : it->second);
        put_le32(c.sqe, 48, kato_ms);
        Bytes d(1024, 0);
        std::copy(host_id_.begin(), host_id_.end(), d.begin());
        put_le16(d, 16, cntlid);
        wr_text(d, 256, s.subnqn);
        wr_text(d, 512, host_nqn_);
        return with_write(c, d);
    }
    // No data phase is involved: the value comes back in the completion's result. Byte 40 selects
    // an 8-byte property such as CAP, or a 4-byte one such as CSTS.
    static Command property_get(uint32_t offset, bool eight) {
        Command c = sqe(0x7F);
        c.sqe[4] = 0x04;
        c.sqe[40] = eight ? 1 : 0;
        put_le32(c.sqe, 44, offset);
        return c;
    }
    static Command property_set(uint32_t offset, uint64_t value) {
        Command c = sqe(0x7F);
        c.sqe[4] = 0x00;
        put_le32(c.sqe, 44, offset);
        put_le64(c.sqe, 48, value);
        return c;
    }
    static Command identify(uint8_t cns, uint32_t nsid = 0) {
        Command c = with_read(sqe(0x06, nsid), 4096);
        return cdw(c, 10, cns);
    }
    static Command get_log(uint8_t lid, uint32_t bytes, uint64_t offset = 0, uint32_t nsid = 0) {
        Command c = with_read(sqe(0x02, nsid), bytes);
        // The dword count is 0-based and split over two dwords: 4096 bytes give 1023, so CDW10
        // carries 0x3FF in its upper half. bytes must be a multiple of 4 and not 0, which would
        // wrap.
        uint32_t numd = bytes / 4 - 1;
        cdw(c, 10, lid | (numd & 0xFFFF) << 16);
        cdw(c, 11, numd >> 16);
        cdw(c, 12, uint32_t(offset));
        return cdw(c, 13, uint32_t(offset >> 32));
    }
    static Command set_features(uint8_t fid, uint32_t dw11, uint32_t nsid = 0) {
        Command c = sqe(0x09, nsid);
        cdw(c, 10, fid);
        return cdw(c, 11, dw11);
    }
    static Command get_features(uint8_t fid, uint8_t sel = 0, uint32_t dw11 = 0,
                                uint32_t nsid = 0) {
        Command c = sqe(0x0A, nsid);
        cdw(c, 10, fid | uint32_t(sel) << 8);
        return cdw(c, 11, dw11);
    }
    static Command keep_alive() { return sqe(0x18); }
    // The block count on the wire is 0-based, so 8 blocks are sent as 7 and blocks must be at
    // least 1. bytes is passed separately, so a test can make the two disagree.
    static Command read(uint32_t nsid, uint64_t slba, uint32_t blocks, uint32_t bytes) {
        Command c = with_read(sqe(0x02, nsid), bytes);
        put_le64(c.sqe, 40, slba);
        return cdw(c, 12, blocks - 1);
    }
    static Command write(uint32_t nsid, uint64_t slba, uint32_t blocks, Bytes data,
                         bool fua = false) {
        Command c = with_write(sqe(0x01, nsid), std::move(data));
        put_le64(c.sqe, 40, slba);
        return cdw(c, 12, (blocks - 1) | (fua ? 1u << 30 : 0));
    }

    // CA, admin Connect, CAP, CC.EN = 1 and CSTS polled until RDY (within CAP.TO).
    bool associate(Session& s, PortId to, const std::string& subnqn, uint32_t kato_ms = 0,
                   uint16_t cntlid = 0xFFFF) {
        if (!create_association(s, to, subnqn).accepted())
            return false;
        Completion c = run(s, 0, connect(s, 0, kato_ms, cntlid));
        if (!c.success())
            return false;
        // The admin Connect returns the controller ID in the low 16 bits of its result; the
        // Connects of the I/O queues must name that controller.
        s.cntlid = uint16_t(c.result);
        Completion cap = run(s, 0, property_get(0x00, true));
        if (!cap.success())
            return false;
        // 0x00460001 sets EN together with the entry sizes as powers of two: 6 for 64-byte
        // submission entries and 4 for 16-byte completion entries.
        if (!run(s, 0, property_set(0x14, 0x00460001)).success())
            return false;
        // CAP bits 24-31 count units of 500 ms, so a value of 2 allows one second of simulated
        // time. With 0 the loop below still polls at least once.
        Nanoseconds deadline =
            host_.now() + Nanoseconds((cap.result >> 24) & 0xFF) * 500 * kMillisecond;
        while (host_.now() <= deadline) {
            Completion csts = run(s, 0, property_get(0x1C, false));
            if (csts.success() && (csts.result & 1))
                return true;
            host_.run_for(kMillisecond);
        }
        return false;
    }

    // Number of Queues, then Create I/O Connection and Connect for queues 1..count.
    uint16_t open_io_queues(Session& s, uint16_t wanted, uint16_t sqsize) {
        // The multiplication puts the 0-based count into both halves, submission and completion
        // queues: 4 wanted queues give 0x00030003. wanted must be at least 1.
        Completion f = run(s, 0, set_features(0x07, uint32_t(wanted - 1) * 0x10001));
        if (!f.success())
            return 0;
        // The result is 0-based too, and the controller may grant fewer or more than asked; the
        // smaller number is opened.
        uint16_t granted = uint16_t(std::min<uint32_t>(wanted, (f.result & 0xFFFF) + 1));
        uint16_t opened = 0;
        for (uint16_t q = 1; q <= granted; ++q) {
            if (!create_connection(s, q, sqsize).accepted())
                break;
            if (!run(s, q, connect(s, q, 0, s.cntlid)).success())
                break;
            // Counts queues whose link service and Connect both succeeded. Since the loop stops at
            // the first failure, the open queues are 1 to opened.
            ++opened;
        }
        return opened;
    }

  private:
    Host& host_;
    ScriptedNport& n_;
    std::string host_nqn_;
    std::array<uint8_t, 16> host_id_;
    size_t seen_ = 0;  // received sequences answer_disconnects has looked at
};

// One switch, the scripted host "hba" (010000) logged in to the fabric.
class NvmeTest : public sim::fabric::testing::FabricTest {
  protected:
    // Members are initialised in this order, and each uses the one before: the port attaches to
    // the switch, and the scripted host drives the port.
    Switch& sw = add_switch("sw1", 1);
    std::unique_ptr<ScriptedNport> n = nport("hba", make_wwpn(1), &sw, 0);
    NvmeHost h{host, *n, "nqn.2026-01.test:host-a", host_id(0xA)};

    // Gives 16 consecutive byte values: seed 0xA yields A0 to AF. The product is cut to 8 bits, so
    // seeds that differ by 16 give the same ID.
    static std::array<uint8_t, 16> host_id(uint8_t seed) {
        std::array<uint8_t, 16> id{};
        for (size_t i = 0; i < id.size(); ++i)
            id[i] = uint8_t(seed * 16 + i);
        return id;
    }

    NvmePort& add_port(const std::string& name, uint32_t n_wwn, std::vector<SubsystemConfig> subs,
                       int f_port = -1) {
        NvmePortConfig c;
        c.port.name = name;
        c.port.wwpn = make_wwpn(n_wwn);
        c.port.wwnn = make_wwnn(n_wwn);
        c.subsystems = std::move(subs);
        NvmePort& p = add_nvme_port(fabric, c);
        fabric.attach(p.target(), sw, f_port);
        return p;
    }

    // PLOGI and the NVMe PRLI of a scripted port to `to`.
    static bool login(ScriptedNport& port, NvmeHost& host, PortId to) {
        // The PRLI is sent only after a successful PLOGI. The port answers link services and
        // commands of an initiator only once this PRLI has been recorded.
        return port.plogi(to) && host.prli(to).has_value();
    }

    void SetUp() override {
        ASSERT_TRUE(n->link_up());
        ASSERT_TRUE(n->flogi());
    }
};

}  // namespace sim::fabric::nvme::testing
