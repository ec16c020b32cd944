// Fabrics commands (Connect, Property Get and Set with CAP, VS, CC and CSTS) and the admin
// commands of NVM and discovery controllers: Identify (controller, namespace, active list),
// Set and Get Features, Get Log Page (health and the discovery log) and Keep Alive. Transport
// and timers are port.cpp's; the NVM command set is io.cpp's.
#include <algorithm>

#include "sim/fabric/nvme/nvme_impl.h"

namespace sim::fabric::nvme {

using namespace wire;

namespace {

// Fabrics command types.
constexpr uint8_t kPropertySet = 0x00;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kPropertyGet = 0x04;
// Admin opcodes.
constexpr uint8_t kGetLogPage = 0x02;
constexpr uint8_t kIdentify = 0x06;
constexpr uint8_t kSetFeatures = 0x09;
constexpr uint8_t kGetFeatures = 0x0A;
constexpr uint8_t kKeepAlive = 0x18;
// Properties.
constexpr uint32_t kCap = 0x00;
constexpr uint32_t kVs = 0x08;
constexpr uint32_t kCc = 0x14;
constexpr uint32_t kCsts = 0x1C;
constexpr uint32_t kCcEnable = 0x1;
constexpr uint32_t kCcShutdown = 0xC000;
constexpr uint32_t kCstsReady = 0x1;
constexpr uint32_t kCstsShutdownComplete = 0x8;
// Features.
constexpr uint8_t kFeaturePowerManagement = 0x02;
constexpr uint8_t kFeatureTemperature = 0x04;
constexpr uint8_t kFeatureWriteCache = 0x06;
constexpr uint8_t kFeatureQueues = 0x07;
constexpr uint8_t kFeatureKeepAlive = 0x0F;
constexpr uint8_t kFeatureReservationPersistence = 0x83;
// Log pages.
constexpr uint8_t kLogHealth = 0x02;
constexpr uint8_t kLogDiscovery = 0x70;
constexpr uint16_t kOncsReservations = 0x20;
// Connect treats this id and the one below it alike on the admin queue: either asks the controller
// side to pick a free id. On an I/O queue neither has a special meaning, since the id must equal
// the one already assigned.
constexpr uint16_t kDynamicController = 0xFFFF;
constexpr uint16_t kAnyController = 0xFFFE;

// Builds a completion with no data. Status code type 0 is generic and 1 is command specific, which
// is how the callers below choose between generic() and fail(1, ...). Do Not Retry is set unless
// the caller passes false.
Outcome fail(uint8_t sct, uint8_t sc, bool dnr = true) {
    Outcome o;
    o.status = status(sct, sc, dnr);
    return o;
}
Outcome generic(uint8_t sc) {
    return fail(0, sc);
}
// A default Outcome stands for success, so just the result value is filled in; it is what the host
// reads for properties, features and the Connect controller id.
Outcome ok(uint64_t result = 0) {
    Outcome o;
    o.result = result;
    return o;
}

// Connect Invalid Parameters: the offset of the field and whether it is in the data (1) or
// the SQE (0).
Outcome invalid_connect_parameter(bool in_data, uint16_t offset) {
    // Example: a wrong SUBNQN sits at data offset 256, giving 0x0100 | 1 << 16 = 0x10100, while a
    // wrong queue id at SQE offset 42 gives plain 42.
    Outcome o = fail(1, sc::kConnectInvalidParameters);
    o.result = uint64_t(offset) | uint64_t(in_data ? 1 : 0) << 16;
    return o;
}

// Fallback serial for a subsystem configured without one. The low 32 bits of the port name make it
// stable for a given port; the text is 3 letters plus 8 hex digits, so 11 characters that put_text
// later fits into the 20-byte field.
std::string derived_serial(const Target& t) {
    char s[21];
    std::snprintf(s, sizeof s, "SIM%08llX", static_cast<unsigned long long>(t.wwpn() & 0xFFFFFFFF));
    return s;
}

}  // namespace

struct AdminLogic {
    // Dereferences without a check, so it is for paths where an admin Connect has already created
    // the controller: admin() requires the admin queue to be connected, and property_set tests for
    // the controller itself.
    static Controller& controller(Association& a) { return *a.info.controller; }

    // Looks at CSTS.RDY and not CC.EN. Between a CC write and the delayed event of follow_enable
    // the two differ, so a controller just enabled still counts as not ready and one just disabled
    // still counts as ready.
    static bool ready(const Association& a) {
        return a.info.controller && (a.info.controller->csts & kCstsReady);
    }

    // ---- Connect ----------------------------------------------------------------------------

    static Outcome connect(NvmePort& p, Association& a, Exchange& x, QueueState& q) {
        const Bytes& sqe = x.sqe;
        const Bytes& d = x.data_out;
        if (q.connected)
            return generic(sc::kCommandSequenceError);
        // The data block is 1024 bytes: host id at 0, controller id at 16, SUBNQN at 256 and host
        // NQN at 512. Checking the size here is what lets the reads further down use fixed
        // offsets.
        if (d.size() < 1024)
            return generic(sc::kSglLengthInvalid);
        if (le16(sqe, 40) != 0)
            return fail(1, sc::kConnectIncompatibleFormat);
        // The queue id, queue size and both NQNs were already fixed when the association and its
        // connection were created. Connect has to repeat them exactly, and the first mismatch is
        // reported by its offset.
        if (le16(sqe, 42) != q.qid)
            return invalid_connect_parameter(false, 42);
        if (le16(sqe, 44) != q.sqsize)
            return invalid_connect_parameter(false, 44);
        if (get_text(d, 256, 256) != a.info.subnqn)
            return invalid_connect_parameter(true, 256);
        if (get_text(d, 512, 256) != a.info.host_nqn)
            return invalid_connect_parameter(true, 512);
        uint16_t cntlid = le16(d, 16);
        std::array<uint8_t, 16> host_id;
        std::copy(d.begin(), d.begin() + 16, host_id.begin());
        Subsystem& s = *a.subsystem;
        if (q.qid == 0) {
            // An explicit id is accepted between 1 and 0xFFEF if no other association of this
            // subsystem holds it. Id 7 is granted to the first host asking for it, and a second
            // association asking for 7 gets offset 16 in the data as the error.
            if (cntlid == kDynamicController || cntlid == kAnyController) {
                cntlid = next_cntlid(p, s);
            } else if (cntlid == 0 || cntlid > 0xFFEF || cntlid_in_use(p, s, cntlid)) {
                return invalid_connect_parameter(true, 16);
            }
            Controller c;
            c.cntlid = cntlid;
            c.host_id = host_id;
            c.host_nqn = a.info.host_nqn;
            c.write_cache = s.config().write_cache;
            c.kato_ms = granted_kato(s, le32(sqe, 48));
            // The controller has to be stored before the keep-alive is armed: arm_keep_alive is
            // handed just the port and the association, so the granted time can reach it only
            // through them.
            a.info.controller = c;
            a.info.host_id = host_id;
            q.connected = true;
            NvmeLogic::arm_keep_alive(p, a);
            // The id goes back in the result because a host that asked for a dynamic one learns it
            // here and must name it in the Connect of every I/O queue.
            return ok(cntlid);
        }
        // The order of these three checks decides what the host sees: a wrong controller id is
        // reported even while the controller is not ready, and a correct id on a controller that
        // is not ready yields a sequence error.
        if (!a.info.controller || cntlid != a.info.controller->cntlid)
            return invalid_connect_parameter(true, 16);
        if (host_id != a.info.controller->host_id)
            return fail(1, sc::kConnectInvalidHost);
        if (!ready(a))
            return generic(sc::kCommandSequenceError);
        q.connected = true;
        return ok();
    }

    // Uniqueness is per subsystem on this port: the scan covers the port's associations, and the
    // same id under another subsystem does not clash. Associations without a controller yet are
    // skipped.
    static bool cntlid_in_use(NvmePort& p, Subsystem& s, uint16_t id) {
        for (const auto& [aid, as] : p.state_->associations)
            if (as.subsystem == &s && as.info.controller && as.info.controller->cntlid == id)
                return true;
        return false;
    }

    // Searches upward from the subsystem's cursor, wrapping from 0xFFEF to 1 so that 0 and the
    // reserved range are not handed out. The cursor then moves past the chosen id, so a host that
    // reconnects after controller 1 ended gets 2 and not the id just freed.
    static uint16_t next_cntlid(NvmePort& p, Subsystem& s) {
        while (cntlid_in_use(p, s, s.next_cntlid_) || s.next_cntlid_ == 0 ||
               s.next_cntlid_ > 0xFFEF)
            s.next_cntlid_ = uint16_t(s.next_cntlid_ >= 0xFFEF ? 1 : s.next_cntlid_ + 1);
        uint16_t id = s.next_cntlid_;
        s.next_cntlid_ = uint16_t(id >= 0xFFEF ? 1 : id + 1);
        return id;
    }

    // KATO rounded up to the keep-alive granularity (KAS, 100 ms units).
    static uint32_t granted_kato(const Subsystem& s, uint32_t kato_ms) {
        // With kas 10 the unit is 1000 ms, so 1500 becomes (1500 + 999) / 1000 * 1000 = 2000. A
        // kas of 0 counts as 1, which keeps the divisor nonzero, and a request of 0 stays 0 and is
        // not raised to one unit.
        uint32_t unit = std::max<uint32_t>(1, s.config().kas) * 100;
        return kato_ms == 0 ? 0 : (kato_ms + unit - 1) / unit * unit;
    }

    // ---- properties --------------------------------------------------------------------------

    static uint64_t cap(const Subsystem& s) {
        const SubsystemConfig& c = s.config();
        return uint64_t(c.mqes) | 1ull << 16 /* contiguous queues */ |
               uint64_t(c.cap_timeout) << 24 | 1ull << 37 /* NVM command set */ |
               uint64_t(c.mpsmin & 0xF) << 48 | uint64_t(c.mpsmin & 0xF) << 52;
    }

    static Outcome property_get(Association& a, const Bytes& sqe) {
        // The low three bits of the attribute byte give the access size, 1 meaning eight bytes.
        // CAP is the one 64-bit property; a size that does not fit the property is an invalid
        // field, not a truncated read.
        bool eight = (sqe[40] & 0x7) == 1;
        uint32_t offset = le32(sqe, 44);
        const Controller* c = a.info.controller ? &*a.info.controller : nullptr;
        switch (offset) {
            case kCap:
                return eight ? ok(cap(*a.subsystem)) : generic(sc::kInvalidField);
            case kVs:
                // Version 1.4 in the major, minor, tertiary layout; Identify Controller reports
                // the same number, so change both together.
                return eight ? generic(sc::kInvalidField) : ok(0x00010400);
            case kCc:
                return eight ? generic(sc::kInvalidField) : ok(c ? c->cc : 0);
            case kCsts:
                return eight ? generic(sc::kInvalidField) : ok(c ? c->csts : 0);
            default:
                return generic(sc::kInvalidField);
        }
    }

    // Stores CC and turns its changes into state. The whole value is kept, so a later Property Get
    // returns what was written, but only the enable bit and the shutdown bits have an effect here.
    static Outcome property_set(NvmePort& p, Association& a, const Bytes& sqe) {
        if ((sqe[40] & 0x7) != 0 || le32(sqe, 44) != kCc)
            return generic(sc::kInvalidField);  // CC is the only writable property here
        if (!a.info.controller)
            return generic(sc::kCommandSequenceError);
        Controller& c = controller(a);
        uint32_t value = le32(sqe, 48);
        // Only a change of the enable bit starts a transition. Writing 0x00460001 twice therefore
        // does not restart the ready delay, and changing other fields leaves the I/O queues alone.
        bool was = c.cc & kCcEnable, now = value & kCcEnable;
        c.cc = value;
        // Either shutdown bit reports completion within the same command; unlike readiness,
        // shutdown has no delay.
        if (value & kCcShutdown)
            c.csts |= kCstsShutdownComplete;
        if (was != now)
            follow_enable(p, a, now);
        return ok();
    }

    // CSTS.RDY follows CC.EN after the subsystem's delay, unless a fault holds it. Disabling
    // the controller deletes its I/O queues.
    static void follow_enable(NvmePort& p, Association& a, bool enable) {
        Subsystem& s = *a.subsystem;
        Host& host = p.target_.fabric().host();
        if (a.ready_event)
            host.cancel(a.ready_event);
        a.ready_event = 0;
        // The queues go at once while RDY drops later, so a host can find its I/O commands aborted
        // before it sees CSTS.RDY clear.
        if (!enable)
            NvmeLogic::delete_io_queues(p, a);
        // A configured fault stops here, after the cancel and the queue deletion: RDY just keeps
        // its present value and no event is scheduled.
        if ((enable && s.never_ready_) || (!enable && s.ready_never_clears_))
            return;
        // The event may outlive both the port and the association. The weak pointer tells whether
        // the port still lives, and the association is looked up again by id because a captured
        // reference could dangle after a disconnect.
        std::weak_ptr<bool> alive = p.alive_;
        NvmePort* pp = &p;
        uint64_t id = a.info.id;
        a.ready_event = host.schedule(
            s.config().ready_delay,
            [alive, pp, id, enable] {
                auto live = alive.lock();
                if (!live || !*live)
                    return;
                auto it = pp->state_->associations.find(id);
                if (it == pp->state_->associations.end() || !it->second.info.controller)
                    return;
                // Cleared as the event runs, so that the next CC change does not cancel a handle
                // that has already fired.
                it->second.ready_event = 0;
                Controller& c = *it->second.info.controller;
                c.csts = enable ? (c.csts | kCstsReady) : (c.csts & ~kCstsReady);
            },
            "nvme ready");
    }

    // ---- Identify -----------------------------------------------------------------------------

    static Bytes identify_controller(NvmePort& p, Association& a) {
        const Subsystem& s = *a.subsystem;
        const SubsystemConfig& c = s.config();
        Bytes b(4096, 0);
        put_le16(b, 0, c.vid);
        put_le16(b, 2, c.ssvid);
        put_text(b, 4, c.serial.empty() ? derived_serial(p.target_) : c.serial, 20);
        put_text(b, 24, c.model, 40);
        put_text(b, 64, c.firmware, 8);
        b[73] = uint8_t(c.oui);  // IEEE OUI, least significant byte first
        b[74] = uint8_t(c.oui >> 8);
        b[75] = uint8_t(c.oui >> 16);
        b[77] = c.mdts;
        put_le16(b, 78, controller(a).cntlid);
        put_le32(b, 80, 0x00010400);     // version 1.4
        b[111] = s.discovery() ? 2 : 1;  // controller type: discovery or I/O
        b[258] = 3;                      // abort command limit
        b[259] = 3;                      // asynchronous event request limit
        b[261] = c.lpa;
        b[262] = 63;  // error log entries (0-based)
        b[263] = c.npss;
        put_le16(b, 266, 343);  // warning composite temperature threshold
        put_le16(b, 268, 353);  // critical composite temperature threshold
        put_le16(b, 320, c.kas);
        b[512] = 0x66;  // SQ entry size 64 bytes
        b[513] = 0x44;  // CQ entry size 16 bytes
        // MQES is zero-based while this field is a count: 127 is reported as 128 outstanding
        // commands.
        put_le16(b, 514, uint32_t(c.mqes) + 1);
        put_le32(b, 516, s.discovery() ? 0 : s.nn());
        put_le16(b, 520, s.discovery() ? 0 : c.oncs);
        b[525] = c.write_cache && !s.discovery() ? 0x01 : 0x00;
        put_le32(b, 536, 0x00200001);  // SGLs with the transport SGL data block
        // The NQN is padded with zero bytes, unlike the serial, model and firmware texts, which
        // use the default padding of put_text.
        put_text(b, 768, s.nqn(), 256, '\0');
        put_le32(b, 1792, 4);  // I/O command capsule: the 64-byte SQE
        put_le32(b, 1796, 1);  // I/O response capsule: the 16-byte CQE
        b[1803] = 1;           // SGL descriptors per command
        // npss is zero-based, so npss 0 still yields one descriptor of 32 bytes. Power falls from
        // 2500 by 500 per state and stays at 500 from state 4 on: 25 W, 20 W, 15 W, 10 W, 5 W, 5
        // W. The bound of 32 keeps the table inside its area.
        for (unsigned ps = 0; ps <= c.npss && ps < 32; ++ps)
            put_le16(b, 2048 + 32 * ps, 2500 - std::min(ps, 4u) * 500);  // centiwatts
        return b;
    }

    static Bytes identify_namespace(const Namespace& n) {
        const NamespaceConfig& c = n.config();
        Bytes b(4096, 0);
        // Size, capacity and utilization are all the full block count, so the namespace is
        // reported as entirely allocated, however much was written.
        put_le64(b, 0, c.blocks);
        put_le64(b, 8, c.blocks);
        put_le64(b, 16, c.blocks);
        b[24] = 0x04;  // deallocated blocks read as zeros, reported through DLFEAT
        b[25] = 1;     // two LBA formats (0-based)
        // Index of the format in use: 0 selects the 512-byte entry below and 1 the 4096-byte one.
        // Block sizes other than 4096 fall to format 0.
        b[26] = c.block_size == 4096 ? 1 : 0;
        b[29] = c.dps;
        b[30] = 0x01;  // may be attached to several controllers
        b[31] = c.rescap;
        b[33] = 0x01;  // deallocated blocks read as zeros
        std::copy(c.nguid.begin(), c.nguid.end(), b.begin() + 104);
        put64(b, 120, c.eui64);  // EUI-64 in big-endian byte order
        // Format entries are 4 bytes each from offset 128, and byte 2 holds the block size as a
        // power of two: 128 + 2 = 130 with 9 for 512, and 132 + 2 = 134 with 12 for 4096.
        b[130] = 9;              // LBA format 0: 512-byte data
        b[134] = 12;             // LBA format 1: 4096-byte data
        return b;
    }

    static Outcome identify(NvmePort& p, Association& a, const Bytes& sqe) {
        uint8_t cns = uint8_t(cdw(sqe, 10));
        uint32_t nsid = nsid_of(sqe);
        Subsystem& s = *a.subsystem;
        Outcome o;
        switch (cns) {
            case 0x01:
                o.data_in = identify_controller(p, a);
                return o;
            case 0x00: {
                if (s.discovery())
                    return generic(sc::kInvalidField);
                // An NSID outside 1 to nn() is an error, but one inside that range with no
                // namespace behind it succeeds with a zeroed structure, which is how a host
                // recognizes an inactive NSID.
                if (nsid == 0 || nsid > s.nn())
                    return generic(sc::kInvalidNamespace);
                Namespace* n = s.find_namespace(nsid);
                o.data_in = n ? identify_namespace(*n) : Bytes(4096, 0);
                return o;
            }
            case 0x02: {
                if (s.discovery())
                    return generic(sc::kInvalidField);
                // The list starts after the given NSID, so 0 asks for the whole list. The two
                // highest values are refused because no NSID can follow them usefully.
                if (nsid >= 0xFFFFFFFE)
                    return generic(sc::kInvalidNamespace);
                o.data_in.assign(4096, 0);
                size_t k = 0;
                // Takes up to 1024 ids of 4 bytes, filling the 4096-byte page; the zeros left over
                // end the list. With namespaces 1 and 2, starting at 0 gives 1, 2, 0 and starting
                // at 1 gives 2, 0. Order is that of namespaces(), nothing is sorted here.
                for (Namespace* n : s.namespaces())
                    if (n->nsid() > nsid && n->nsid() <= s.nn() && k < 1024)
                        put_le32(o.data_in, 4 * k++, n->nsid());
                return o;
            }
            default:
                return generic(sc::kInvalidField);
        }
    }

    // ---- features ------------------------------------------------------------------------------

    static uint32_t queues_result(uint16_t n) { return uint32_t(n - 1) | uint32_t(n - 1) << 16; }

    static Outcome set_features(NvmePort& p, Association& a, const Bytes& sqe) {
        uint32_t dw10 = cdw(sqe, 10), dw11 = cdw(sqe, 11);
        // The save bit is refused before the feature id is looked at, so nothing here survives as
        // a saved value. This is why get_features answers a request for the saved value with the
        // default.
        if (dw10 & 0x80000000u)
            return fail(1, sc::kFeatureNotSaveable);
        Controller& c = controller(a);
        const SubsystemConfig& sc_ = a.subsystem->config();
        switch (uint8_t(dw10)) {
            case kFeatureQueues: {
                uint16_t nsqr = uint16_t(dw11), ncqr = uint16_t(dw11 >> 16);
                if (a.subsystem->discovery() || nsqr == 0xFFFF || ncqr == 0xFFFF)
                    return generic(sc::kInvalidField);
                if (a.info.queues.size() > 1)
                    return generic(sc::kCommandSequenceError);  // I/O queues exist already
                // One grant covers both kinds of queue: the smallest of the limit and the two
                // requests. Asking for 4 submission and 2 completion queues (dw11 0x00010003)
                // under a limit of 8 grants 2. The sum is done in 32 bits so that adding 1 cannot
                // wrap.
                uint16_t granted = uint16_t(std::min<uint32_t>(
                    {sc_.max_io_queues, uint32_t(nsqr) + 1, uint32_t(ncqr) + 1}));
                if (granted == 0)
                    return generic(sc::kInternalError);
                c.io_queues_granted = granted;
                return ok(queues_result(granted));
            }
            case kFeatureWriteCache:
                if (!sc_.write_cache)
                    return generic(sc::kInvalidField);
                c.write_cache = dw11 & 1;
                return ok();
            case kFeaturePowerManagement:
                if ((dw11 & 0x1F) > sc_.npss)
                    return generic(sc::kInvalidField);
                c.power_state = uint8_t(dw11 & 0x1F);
                return ok();
            case kFeatureTemperature: {
                uint8_t tmpsel = (dw11 >> 16) & 0xF, thsel = (dw11 >> 20) & 0x3;
                // Just the composite sensor is kept, with one threshold for over (0) and one for
                // under (1) temperature; other sensors and selectors are refused.
                if (tmpsel != 0 || thsel > 1)
                    return generic(sc::kInvalidField);
                c.temperature_thresholds[thsel] = uint16_t(dw11);
                return ok();
            }
            case kFeatureKeepAlive:
                // The time is rounded as in Connect, then the timer is armed again so the new
                // value takes effect from this command and not after the old period.
                c.kato_ms = granted_kato(*a.subsystem, dw11);
                NvmeLogic::arm_keep_alive(p, a);
                return ok();
            case kFeatureReservationPersistence: {
                // This setting lives in the namespace and not in the controller, so every
                // controller that reaches the namespace sees the change, unlike the other features
                // here.
                Namespace* n = a.subsystem->find_namespace(nsid_of(sqe));
                if (!n)
                    return generic(sc::kInvalidNamespace);
                // Turning persistence on needs bit 0 of the namespace's reservation capabilities;
                // turning it off is accepted without that bit.
                if (!(sc_.oncs & kOncsReservations) || ((dw11 & 1) && !(n->config().rescap & 1)))
                    return generic(sc::kInvalidField);
                n->ptpl_ = dw11 & 1;
                return ok();
            }
            default:
                return generic(sc::kInvalidField);
        }
    }

    static Outcome get_features(Association& a, const Bytes& sqe) {
        uint32_t dw10 = cdw(sqe, 10), dw11 = cdw(sqe, 11);
        // The select field picks current (0), default (1), saved (2) or capabilities (3). Only 0
        // looks at live state; 1 and 2 both give defaults, and 3 returns flag bits where 0x4 means
        // changeable.
        uint8_t fid = uint8_t(dw10), sel = (dw10 >> 8) & 0x7;
        if (sel > 3)
            return generic(sc::kInvalidField);
        const Controller& c = controller(a);
        const SubsystemConfig& cfg = a.subsystem->config();
        bool current = sel == 0;
        switch (fid) {
            case kFeatureQueues:
                if (a.subsystem->discovery())
                    return generic(sc::kInvalidField);
                if (sel == 3)
                    return ok(0x4);  // changeable
                // Before a Set Features has granted a number, the current value falls back to the
                // configured maximum, the same as the default.
                return ok(queues_result(current && c.io_queues_granted ? c.io_queues_granted
                                                                       : cfg.max_io_queues));
            case kFeatureWriteCache:
                if (!cfg.write_cache)
                    return generic(sc::kInvalidField);
                return ok(sel == 3 ? 0x4 : current ? c.write_cache : 1);
            case kFeaturePowerManagement:
                return ok(sel == 3 ? 0x4 : current ? c.power_state : 0);
            case kFeatureTemperature: {
                uint8_t tmpsel = (dw11 >> 16) & 0xF, thsel = (dw11 >> 20) & 0x3;
                if (tmpsel != 0 || thsel > 1)
                    return generic(sc::kInvalidField);
                if (sel == 3)
                    return ok(0x4);
                // Defaults are in kelvin: 343 for the over threshold, matching the warning
                // temperature in Identify, and 273 for the under threshold. They also answer for a
                // threshold the host has not set.
                uint16_t fallback = thsel == 0 ? 343 : 273;
                auto it = c.temperature_thresholds.find(thsel);
                return ok(current && it != c.temperature_thresholds.end() ? it->second : fallback);
            }
            case kFeatureKeepAlive:
                return ok(sel == 3 ? 0x4 : current ? c.kato_ms : 0);
            case kFeatureReservationPersistence: {
                Namespace* n = a.subsystem->find_namespace(nsid_of(sqe));
                if (!n)
                    return generic(sc::kInvalidNamespace);
                if (!(cfg.oncs & kOncsReservations))
                    return generic(sc::kInvalidField);
                return ok(sel == 3 ? 0x6 : current ? n->ptpl_ : 0);  // namespace specific
            }
            default:
                return generic(sc::kInvalidField);
        }
    }

    // ---- log pages -----------------------------------------------------------------------------

    static void put_le128(Bytes& b, size_t at, uint64_t v) { put_le64(b, at, v); }

    static Bytes health_log(const Subsystem& s) {
        Bytes b(512, 0);
        put_le16(b, 1, s.config().composite_temperature);
        b[3] = 100;  // available spare
        b[4] = 10;   // spare threshold
        b[5] = s.config().percentage_used;
        put_le128(b, 112, 1);  // power cycles
        return b;
    }

    static Outcome get_log_page(NvmePort& p, Association& a, const Bytes& sqe) {
        uint32_t dw10 = cdw(sqe, 10);
        uint8_t lid = uint8_t(dw10);
        // The length is a zero-based dword count split over two command words. A low half of 127
        // with a high half of 0 means 128 dwords, or 512 bytes, the whole health log. The offset
        // is in bytes.
        uint64_t dwords = (uint64_t(cdw(sqe, 11) & 0xFFFF) << 16 | (dw10 >> 16)) + 1;
        uint64_t offset = uint64_t(cdw(sqe, 13)) << 32 | cdw(sqe, 12);
        Subsystem& s = *a.subsystem;
        Bytes log;
        if (s.discovery()) {
            if (lid != kLogDiscovery)
                return fail(1, sc::kInvalidLogPage);
            log = NvmeLogic::discovery_log(p, s);
        } else if (lid == kLogHealth) {
            uint32_t nsid = nsid_of(sqe);
            // NSID 0 and all ones ask for the controller-wide log. A single namespace is accepted
            // only if the log attributes announce it, and the data is then the same.
            if (nsid != 0 && nsid != 0xFFFFFFFF) {
                if (!(s.config().lpa & 0x01))
                    return generic(sc::kInvalidField);
                if (!s.find_namespace(nsid))
                    return generic(sc::kInvalidNamespace);
            }
            log = health_log(s);
        } else {
            return fail(1, sc::kInvalidLogPage);
        }
        if (offset % 4 || offset > log.size())
            return generic(sc::kInvalidField);
        Outcome o;
        // The host gets as many bytes as it asked for, with zeros past the end of the log. From a
        // 512-byte log, 512 bytes at offset 256 are 256 log bytes and 256 zeros; an offset of
        // exactly 512 gives zeros alone.
        o.data_in.assign(size_t(dwords * 4), 0);
        size_t n = std::min<size_t>(o.data_in.size(), log.size() - size_t(offset));
        std::copy(log.begin() + offset, log.begin() + offset + n, o.data_in.begin());
        return o;
    }
};

// Connect is dispatched before the connected check, since it is the command that sets that state.
// The queue pointer is used without a test, so the caller must pass an exchange whose queue exists
// in the association.
Outcome NvmeLogic::fabrics(NvmePort& p, Association& a, Exchange& x) {
    QueueState* q = a.queue(x.qid);
    uint8_t type = x.sqe[4];
    if (type == kConnect)
        return AdminLogic::connect(p, a, x, *q);
    if (!q->connected)
        return generic(sc::kCommandSequenceError);
    if (x.qid != 0)
        return generic(sc::kInvalidOpcode);  // properties live on the admin queue
    switch (type) {
        case kPropertyGet:
            return AdminLogic::property_get(a, x.sqe);
        case kPropertySet:
            return AdminLogic::property_set(p, a, x.sqe);
        default:
            return generic(sc::kInvalidOpcode);
    }
}

// Needs a connected admin queue and then CSTS.RDY. Fabrics commands go through fabrics() without
// the ready check, because Property Set is what makes the controller ready.
Outcome NvmeLogic::admin(NvmePort& p, Association& a, Exchange& x) {
    QueueState* q = a.queue(0);
    if (!q->connected)
        return generic(sc::kCommandSequenceError);
    // Keep Alive is exempt, so a host can hold its association while the controller is disabled or
    // still coming up.
    if (x.sqe[0] != kKeepAlive && !AdminLogic::ready(a))
        return generic(sc::kCommandSequenceError);
    switch (x.sqe[0]) {
        case kIdentify:
            return AdminLogic::identify(p, a, x.sqe);
        case kSetFeatures:
            return AdminLogic::set_features(p, a, x.sqe);
        case kGetFeatures:
            return AdminLogic::get_features(a, x.sqe);
        case kGetLogPage:
            return AdminLogic::get_log_page(p, a, x.sqe);
        case kKeepAlive: {
            ++a.info.controller->keep_alives;
            arm_keep_alive(p, a);
            Outcome o;
            // When the port is set silent, the command is counted and the timer restarted as
            // usual, but the answer is withheld and the exchange stays open.
            o.no_response = p.keep_alive_silent_;
            return o;
        }
        default:
            return generic(sc::kInvalidOpcode);
    }
}

}  // namespace sim::fabric::nvme
