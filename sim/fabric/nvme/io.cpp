// The NVM command set on RAM-backed namespaces (Read, Write, Flush, Dataset Management) with
// reservations (Register, Acquire, Release, Report and the access rules of each reservation
// type), the namespace inventory of a subsystem, and the discovery log page. Transport is
// port.cpp's; admin commands are admin.cpp's.
#include <algorithm>
#include <stdexcept>

#include "sim/fabric/nvme/nvme_impl.h"

namespace sim::fabric::nvme {

using namespace wire;

namespace {

constexpr uint8_t kFlush = 0x00;
constexpr uint8_t kWrite = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kDatasetManagement = 0x09;
constexpr uint8_t kReservationRegister = 0x0D;
constexpr uint8_t kReservationReport = 0x0E;
constexpr uint8_t kReservationAcquire = 0x11;
constexpr uint8_t kReservationRelease = 0x15;
// ONCS bit 2 announces Dataset Management and bit 5 reservations. io() answers those opcodes with
// Invalid Opcode while the bit is clear in the subsystem's configuration.
constexpr uint16_t kOncsDsm = 0x04;
constexpr uint16_t kOncsReservations = 0x20;
// io() accepts this for Flush alone. No namespace can have this NSID, since add_namespace refuses
// 0xFFFFFFFE and above.
constexpr uint32_t kBroadcastNsid = 0xFFFFFFFF;
constexpr uint32_t kDsmDeallocate = 0x04;
// Reservation types.
constexpr uint8_t kWriteExclusive = 1;
// The registrants-only types 3 (write exclusive) and 4 (exclusive access) have no constant;
// conflicts() uses their numbers.
constexpr uint8_t kExclusiveAccess = 2;
constexpr uint8_t kWriteExclusiveAllRegistrants = 5;
constexpr uint8_t kExclusiveAccessAllRegistrants = 6;

// Builds an outcome without data whose status code type is 0, generic command status. The failures
// below leave through it.
Outcome generic(uint8_t code) {
    Outcome o;
    o.status = status(0, code, code != sc::kSuccess);
    return o;
}

LunConfig store_config(const NamespaceConfig& c) {
    LunConfig l;
    l.lun = c.nsid;
    l.blocks = c.blocks;
    l.block_size = c.block_size;
    return l;
}

// Under these two types the reservation belongs to the registrants as a group, so holder_ does not
// decide who holds it.
bool all_registrants(uint8_t type) {
    return type == kWriteExclusiveAllRegistrants || type == kExclusiveAccessAllRegistrants;
}

void put_field(Bytes& b, size_t at, const std::string& text, size_t width) {
    put_text(b, at, text, width, '\0');
}

}  // namespace

// ---- namespaces and subsystems --------------------------------------------------------------

Namespace::Namespace(const NamespaceConfig& config)
    : config_(config), store_(std::make_unique<Lun>(store_config(config))) {
    if (config_.block_size != 4096)
        config_.block_size = 512;
}

void Namespace::read_blocks(uint64_t lba, uint32_t count, uint8_t* out) const {
    store_->read_blocks(lba, count, out);
}

void Namespace::write_blocks(uint64_t lba, uint32_t count, const uint8_t* data) {
    store_->write_blocks(lba, count, data);
}

// Namespaces go through add_namespace, so a zero, reserved or duplicate NSID in the configuration
// makes the constructor throw. The list in config_ is then cleared because namespaces_ is the
// inventory from here on, and a leftover copy would go stale.
Subsystem::Subsystem(const SubsystemConfig& config) : config_(config) {
    for (const NamespaceConfig& n : config.namespaces)
        add_namespace(n);
    config_.namespaces.clear();
}

// Returns null for an absent NSID. The pointer survives the adding of other namespaces, because
// the vector holds unique_ptrs, but not the removal of its own.
Namespace* Subsystem::find_namespace(uint32_t nsid) {
    for (auto& n : namespaces_)
        if (n->nsid() == nsid)
            return n.get();
    return nullptr;
}

// Sorted here because namespaces_ keeps the order of adding: after adding 3 and then 1, this gives
// 1, 3.
std::vector<Namespace*> Subsystem::namespaces() {
    std::vector<Namespace*> all;
    for (auto& n : namespaces_)
        all.push_back(n.get());
    std::sort(all.begin(), all.end(),
              [](const Namespace* a, const Namespace* b) { return a->nsid() < b->nsid(); });
    return all;
}

Namespace& Subsystem::add_namespace(const NamespaceConfig& config) {
    if (config.nsid == 0 || config.nsid >= 0xFFFFFFFE || find_namespace(config.nsid))
        throw std::invalid_argument("NSID " + std::to_string(config.nsid) + " cannot be added");
    namespaces_.push_back(std::make_unique<Namespace>(config));
    // Never lowered, so without a configured NN the removal of the highest namespace leaves nn()
    // alone. With 1 and 2 added and 2 removed, nn() stays 2, and NSID 2 is inactive but still in
    // range.
    highest_nsid_ = std::max(highest_nsid_, config.nsid);
    return *namespaces_.back();
}

bool Subsystem::remove_namespace(uint32_t nsid) {
    auto it = std::find_if(namespaces_.begin(), namespaces_.end(),
                           [&](const auto& n) { return n->nsid() == nsid; });
    if (it == namespaces_.end())
        return false;
    // Destroys the namespace with its data, registrants and reservation, so pointers to it are
    // dead afterwards.
    namespaces_.erase(it);
    return true;
}

// A configured NN of 0 means follow the inventory. A nonzero NN may be lower than an existing
// NSID, and io() then refuses that namespace.
uint32_t Subsystem::nn() const {
    return config_.nn ? config_.nn : highest_nsid_;
}

// ---- I/O ----------------------------------------------------------------------------------

struct IoLogic {
    // Finds the host by its 128-bit identifier, so it is the same registrant on whichever
    // association it uses. key is written only when the host is found, so callers that pass it set
    // it to 0 beforehand.
    static bool registered(const Namespace& n, const std::array<uint8_t, 16>& host,
                           uint64_t* key = nullptr) {
        for (const Registrant& r : n.registrants_)
            if (r.host_id == host) {
                if (key)
                    *key = r.key;
                return true;
            }
        return false;
    }

    // An empty holder_ compares unequal to any host, so the comparison needs no test of its own.
    static bool holds(const Namespace& n, const std::array<uint8_t, 16>& host) {
        if (!n.rtype_)
            return false;
        return all_registrants(n.rtype_) ? registered(n, host) : n.holder_ == host;
    }

    // The access rules of the reservation types: holders may do everything; registrants
    // everything under the registrants-only and all-registrants types; others may read
    // under the write-exclusive types.
    static bool conflicts(const Namespace& n, const std::array<uint8_t, 16>& host, bool write) {
        if (!n.rtype_ || holds(n, host))
            return false;
        // Types 3 to 6 give registrants the holder's access. Under types 1 and 2 registration
        // alone gives none.
        bool registrant_access = n.rtype_ >= 3;
        if (registrant_access && registered(n, host))
            return false;
        bool write_exclusive_kind = n.rtype_ == kWriteExclusive || n.rtype_ == 3 ||
                                    n.rtype_ == kWriteExclusiveAllRegistrants;
        // Reached by hosts that have no special access. Under type 1 a read gives false and passes
        // while a write gives true; under type 2 both give true.
        return write || !write_exclusive_kind;
    }

    // MDTS is a power of two in units of the minimum page size, itself 4 KiB shifted by MPSMIN.
    // With mpsmin 0 and mdts 1 the limit is 4096 << 1 = 8,192 bytes. A result of 0 means no limit,
    // and the caller tests for it.
    static uint64_t max_transfer(const SubsystemConfig& c) {
        if (c.mdts == 0)
            return 0;
        return (uint64_t(4096) << c.mpsmin) << c.mdts;
    }

    // Checks range, transfer limit, length and then reservation, and the first failure decides the
    // status. No block is read or written before all four have passed.
    static Outcome read_write(Subsystem& s, Namespace& n, Association& a, Exchange& x) {
        const Bytes& sqe = x.sqe;
        bool write = sqe[0] == kWrite;
        uint64_t slba = le64(sqe, 40);
        // NLB is zero-based, so 0 means one block and 0xFFFF means 65,536, which no longer fits in
        // 16 bits.
        uint32_t nlb = (cdw(sqe, 12) & 0xFFFF) + 1;
        // Comparing against the blocks left avoids slba + nlb, which could wrap for a huge slba,
        // and the first test keeps the subtraction from going below zero. With 1,000 blocks, slba
        // 998 and nlb 3 fail because 3 > 2.
        if (slba >= n.blocks() || nlb > n.blocks() - slba)
            return generic(sc::kLbaOutOfRange);
        uint64_t bytes = uint64_t(nlb) * n.block_size();
        uint64_t limit = max_transfer(s.config());
        if (limit && bytes > limit)
            return generic(sc::kInvalidField);
        if (bytes != x.data_length)
            return generic(sc::kSglLengthInvalid);
        if (conflicts(n, a.info.host_id, write))
            return generic(sc::kReservationConflict);
        Outcome o;
        if (write) {
            n.write_blocks(slba, nlb, x.data_out.data());
        } else {
            o.data_in.resize(size_t(bytes));
            n.read_blocks(slba, nlb, o.data_in.data());
        }
        return o;
    }

    static Outcome dataset_management(Namespace& n, Association& a, Exchange& x) {
        // The range count is zero-based in 8 bits, giving 1 to 256 ranges of 16 bytes.
        uint32_t ranges = (cdw(x.sqe, 10) & 0xFF) + 1;
        uint32_t attributes = cdw(x.sqe, 11);
        // Extra data is tolerated but missing data is not, which keeps the descriptor reads below
        // inside the buffer.
        if (x.data_out.size() < size_t(ranges) * 16)
            return generic(sc::kSglLengthInvalid);
        if (conflicts(n, a.info.host_id, true))
            return generic(sc::kReservationConflict);
        // All ranges are checked before the first is deallocated, so a bad one anywhere leaves the
        // namespace untouched. A range of 0 blocks passes, even at slba equal to the namespace
        // size.
        std::vector<DsmRange> list;
        for (uint32_t i = 0; i < ranges; ++i) {
            DsmRange r;
            r.attributes = le32(x.data_out, 16 * i);
            r.blocks = le32(x.data_out, 16 * i + 4);
            r.slba = le64(x.data_out, 16 * i + 8);
            if (r.slba > n.blocks() || r.blocks > n.blocks() - r.slba)
                return generic(sc::kLbaOutOfRange);
            list.push_back(r);
        }
        // Without the deallocate bit the command succeeds with no effect.
        if (attributes & kDsmDeallocate)
            for (const DsmRange& r : list) {
                n.store_->deallocate_blocks(r.slba, r.blocks);
                n.deallocated_.push_back(r);
            }
        return Outcome{};
    }

    // ---- reservations -------------------------------------------------------------------------

    static Outcome conflict() { return generic(sc::kReservationConflict); }

    // Removes one registration, and the reservation with it when nobody is left to hold it: after
    // the last registrant under the all-registrants types, after the holder under the others. The
    // erase comes first so that empty() sees the list without this host.
    static void drop_registrant(Namespace& n, const std::array<uint8_t, 16>& host) {
        n.registrants_.erase(std::remove_if(n.registrants_.begin(), n.registrants_.end(),
                                            [&](const Registrant& r) { return r.host_id == host; }),
                             n.registrants_.end());
        if (!n.rtype_)
            return;
        bool gone = all_registrants(n.rtype_) ? n.registrants_.empty() : n.holder_ == host;
        if (gone) {
            n.rtype_ = 0;
            n.holder_.reset();
        }
    }

    static Outcome reservation_register(Namespace& n, Association& a, Exchange& x) {
        uint32_t dw10 = cdw(x.sqe, 10);
        // Dword 10 holds the action in bits 0-2, ignore-key in bit 3 and CPTPL in bits 30-31.
        // CPTPL 0 changes nothing, 1 is reserved, 2 turns persistence through power loss off and 3
        // turns it on, which needs RESCAP bit 0.
        uint8_t action = dw10 & 0x7, cptpl = uint8_t(dw10 >> 30);
        bool ignore_key = dw10 & 0x8;
        if (x.data_out.size() < 16 || action > 2 || cptpl == 1 ||
            (cptpl == 3 && !(n.config().rescap & 1)))
            return generic(x.data_out.size() < 16 ? sc::kSglLengthInvalid : sc::kInvalidField);
        uint64_t crkey = le64(x.data_out, 0), nrkey = le64(x.data_out, 8), key = 0;
        const auto& host = a.info.host_id;
        bool is_registered = registered(n, host, &key);
        switch (action) {
            case 0:  // register
                // Repeating a registration with the same key succeeds and leaves the generation
                // alone. A different key is a conflict, since changing a key takes action 2.
                if (is_registered)
                    return key == nrkey ? Outcome{} : conflict();
                n.registrants_.push_back({host, a.info.controller->cntlid, nrkey});
                ++n.generation_;
                break;
            case 1:  // unregister
                // A host without a registration fails even with ignore-key, which waives only the
                // key comparison. Action 2 is guarded the same way.
                if (!is_registered || (!ignore_key && key != crkey))
                    return conflict();
                drop_registrant(n, host);
                ++n.generation_;
                break;
            case 2:  // replace
                if (!is_registered || (!ignore_key && key != crkey))
                    return conflict();
                for (Registrant& r : n.registrants_)
                    if (r.host_id == host)
                        r.key = nrkey;
                break;
        }
        if (cptpl >= 2)
            n.ptpl_ = cptpl == 3;
        return Outcome{};
    }

    // Action 0 acquires a free reservation, and the other actions go on to preemption. Either way
    // the host must be registered and quote its own key.
    static Outcome reservation_acquire(Namespace& n, Association& a, Exchange& x) {
        uint32_t dw10 = cdw(x.sqe, 10);
        uint8_t action = dw10 & 0x7, type = uint8_t(dw10 >> 8);
        if (x.data_out.size() < 16)
            return generic(sc::kSglLengthInvalid);
        // RESCAP has one support bit per type, at the position of the type number, so type 6 is
        // tested with 0x40. The bounds on type come first and keep the shift in range.
        if (action > 2 || type < 1 || type > 6 || !(n.config().rescap & (1u << type)))
            return generic(sc::kInvalidField);
        uint64_t crkey = le64(x.data_out, 0), prkey = le64(x.data_out, 8), key = 0;
        const auto& host = a.info.host_id;
        if (!registered(n, host, &key) || key != crkey)
            return conflict();
        if (action == 0) {
            if (!n.rtype_) {
                n.rtype_ = type;
                n.holder_ = host;
                return Outcome{};
            }
            // Acquiring again with the same type succeeds without change for a holder, which under
            // an all-registrants type means any registrant.
            return holds(n, host) && n.rtype_ == type ? Outcome{} : conflict();
        }
        // Preempt (and abort): the registrants holding PRKEY lose their registration; when
        // they held the reservation (or PRKEY is 0 under an all-registrants type, which
        // removes every other registrant) the reservation passes to this host.
        bool take_over = false;
        // Hosts are collected first and erased afterwards, because erasing inside the loops over
        // registrants_ would invalidate their iterators.
        std::vector<std::array<uint8_t, 16>> removed;
        if (n.rtype_ && all_registrants(n.rtype_) && prkey == 0) {
            for (const Registrant& r : n.registrants_)
                if (r.host_id != host)
                    removed.push_back(r.host_id);
            take_over = true;
        } else {
            if (prkey == 0 && !n.rtype_)
                return generic(sc::kInvalidField);
            uint64_t holder_key = 0;
            // All-registrants types have no single holder key, so take_over ends up false for them
            // here: a nonzero PRKEY removes the matching registrants and the reservation stands.
            if (n.rtype_ && !all_registrants(n.rtype_) && n.holder_)
                registered(n, *n.holder_, &holder_key);
            // If A holds type 1 with key ka and B preempts with PRKEY ka and type 2, holder_key
            // equals prkey. A is removed and the reservation becomes type 2, held by B.
            take_over = n.rtype_ && !all_registrants(n.rtype_) && holder_key == prkey;
            for (const Registrant& r : n.registrants_)
                if (r.key == prkey && !(r.host_id == host && !take_over))
                    removed.push_back(r.host_id);
            // A PRKEY that matches nobody changes nothing, and the generation does not move.
            if (removed.empty() && !take_over)
                return conflict();
        }
        for (const auto& h : removed)
            n.registrants_.erase(
                std::remove_if(n.registrants_.begin(), n.registrants_.end(),
                               [&](const Registrant& r) { return r.host_id == h; }),
                n.registrants_.end());
        if (take_over) {
            n.rtype_ = type;
            n.holder_ = host;
        }
        ++n.generation_;
        return Outcome{};
    }

    // Needs only the 8-byte current key. A release leaves the registrations and generation_ alone,
    // while a clear wipes registrations and reservation and counts as a new generation.
    static Outcome reservation_release(Namespace& n, Association& a, Exchange& x) {
        uint32_t dw10 = cdw(x.sqe, 10);
        uint8_t action = dw10 & 0x7, type = uint8_t(dw10 >> 8);
        bool ignore_key = dw10 & 0x8;
        if (x.data_out.size() < 8)
            return generic(sc::kSglLengthInvalid);
        if (action > 1)
            return generic(sc::kInvalidField);
        uint64_t crkey = le64(x.data_out, 0), key = 0;
        const auto& host = a.info.host_id;
        if (!registered(n, host, &key) || (!ignore_key && key != crkey))
            return conflict();
        // Any registrant may clear, holder or not, and the type field is not looked at.
        if (action == 1) {  // clear
            n.registrants_.clear();
            n.rtype_ = 0;
            n.holder_.reset();
            ++n.generation_;
            return Outcome{};
        }
        // A registrant that holds nothing gets success with no change. This comes before the type
        // test, so only a holder can fail on the type.
        if (!n.rtype_ || !holds(n, host))
            return Outcome{};
        if (type != n.rtype_)
            return generic(sc::kInvalidField);
        // Under an all-registrants type, one registrant's release ends the reservation for the
        // whole group.
        n.rtype_ = 0;
        n.holder_.reset();
        return Outcome{};
    }

    // The extended report: a 64-byte header, then 64-byte registrant entries (controller id,
    // reservation status, key and the 128-bit host identifier).
    static Outcome reservation_report(Namespace& n, Exchange& x) {
        // NUMD is a zero-based count of dwords, so 1023 asks for 4,096 bytes.
        uint32_t numd = cdw(x.sqe, 10);
        if (!(cdw(x.sqe, 11) & 1))
            return generic(sc::kHostIdInconsistentFormat);
        Bytes b(64 + 64 * n.registrants_.size(), 0);
        put_le32(b, 0, n.generation_);
        b[4] = n.rtype_;
        // The full registrant count, even when the report is cut short below, so a host can tell
        // that entries are missing.
        put_le16(b, 5, n.registrants_.size());
        b[9] = n.ptpl_ ? 1 : 0;
        for (size_t i = 0; i < n.registrants_.size(); ++i) {
            const Registrant& r = n.registrants_[i];
            size_t at = 64 + 64 * i;
            put_le16(b, at, r.cntlid);
            // Under an all-registrants type holds() is true for each entry, so all of them are
            // marked as holding.
            b[at + 2] = holds(n, r.host_id) ? 1 : 0;
            put_le64(b, at + 8, r.key);
            std::copy(r.host_id.begin(), r.host_id.end(), b.begin() + at + 16);
        }
        // Cuts the report to the requested length but does not pad it. With two registrants it is
        // 192 bytes: a request for 4,096 gets 192, and one for 64 gets the header alone.
        b.resize(std::min<size_t>(b.size(), (size_t(numd) + 1) * 4), 0);
        Outcome o;
        o.data_in = std::move(b);
        return o;
    }
};

Outcome NvmeLogic::io(NvmePort& p, Association& a, Exchange& x) {
    (void)p;
    QueueState* q = a.queue(x.qid);
    // I/O needs a connected queue and a controller with RDY (CSTS bit 0) set. The code after this
    // uses a.info.controller without testing it again, so this check must stay first.
    if (!q || !q->connected || !a.info.controller || !(a.info.controller->csts & 1))
        return generic(sc::kCommandSequenceError);
    Subsystem& s = *a.subsystem;
    uint8_t opcode = x.sqe[0];
    uint32_t nsid = nsid_of(x.sqe);
    uint16_t oncs = s.config().oncs;
    // The opcode is judged before the NSID, so an unsupported one gets Invalid Opcode even with a
    // bad NSID. A discovery subsystem serves none of these commands.
    bool known = opcode == kFlush || opcode == kWrite || opcode == kRead ||
                 (opcode == kDatasetManagement && (oncs & kOncsDsm)) ||
                 ((opcode == kReservationRegister || opcode == kReservationReport ||
                   opcode == kReservationAcquire || opcode == kReservationRelease) &&
                  (oncs & kOncsReservations));
    if (!known || s.discovery())
        return generic(sc::kInvalidOpcode);
    // Handled before the lookup, which would fail for the broadcast NSID.
    if (opcode == kFlush && nsid == kBroadcastNsid) {
        for (Namespace* n : s.namespaces())
            ++n->flushes_;
        return Outcome{};
    }
    Namespace* n = s.find_namespace(nsid);
    if (!n || nsid > s.nn())
        return generic(sc::kInvalidNamespace);
    switch (opcode) {
        case kFlush:
            // Flush counts as a write here, so a host that may only read gets a conflict.
            if (IoLogic::conflicts(*n, a.info.host_id, true))
                return generic(sc::kReservationConflict);
            ++n->flushes_;
            return Outcome{};
        case kWrite:
        case kRead:
            return IoLogic::read_write(s, *n, a, x);
        case kDatasetManagement:
            return IoLogic::dataset_management(*n, a, x);
        case kReservationRegister:
            return IoLogic::reservation_register(*n, a, x);
        case kReservationAcquire:
            return IoLogic::reservation_acquire(*n, a, x);
        case kReservationRelease:
            return IoLogic::reservation_release(*n, a, x);
        // Only Reservation Report is left once known has passed. It takes no association, because
        // the report is open to unregistered hosts as well.
        default:
            return IoLogic::reservation_report(*n, x);
    }
}

// ---- discovery log ----------------------------------------------------------------------------

// The discovery log of a discovery subsystem: every NVM subsystem of the fabric's NVMe ports
// that are up (when listed), then the configured extra records. GENCTR moves whenever the
// records differ from the previous read.
Bytes NvmeLogic::discovery_log(NvmePort& p, Subsystem& s) {
    std::vector<DiscoveryEntry> entries;
    if (s.config().list_fabric_subsystems)
        for (NvmePort* other : nvme_ports(p.target_.fabric())) {
            // A port whose link is down or that has no N_Port ID could not be reached, so its
            // subsystems are left out.
            if (!other->target().link_up() || !other->target().port_id())
                continue;
            for (Subsystem* sub : other->subsystems()) {
                if (sub->discovery())
                    continue;
                DiscoveryEntry e;
                e.portid = other->config().portid;
                e.subnqn = sub->nqn();
                e.traddr = other->traddr();
                entries.push_back(e);
            }
        }
    // Extra entries are added as configured, also when list_fabric_subsystems is off.
    for (const DiscoveryEntry& e : s.config().extra_entries)
        entries.push_back(e);
    Bytes records(1024 * entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const DiscoveryEntry& e = entries[i];
        size_t at = 1024 * i;
        records[at] = e.trtype;
        records[at + 1] = e.adrfam;
        records[at + 2] = e.subtype;
        put_le16(records, at + 4, e.portid);
        put_le16(records, at + 6, e.cntlid);
        put_le16(records, at + 8, e.asqsz);
        put_text(records, at + 32, e.trsvcid, 32);
        put_field(records, at + 256, e.subnqn, 256);
        put_field(records, at + 512, e.traddr, 256);
    }
    NvmePort::State& st = *p.state_;
    // The finished bytes are compared, so a change of content, order or number moves the
    // generation, and a second read without a change does not. Both values are kept in the port's
    // state.
    if (records != st.discovery_records) {
        ++st.discovery_generation;
        st.discovery_records = records;
    }
    // The 1,024-byte header, then the records.
    Bytes log(1024 + records.size(), 0);
    put_le64(log, 0, st.discovery_generation);
    put_le64(log, 8, entries.size());
    std::copy(records.begin(), records.end(), log.begin() + 1024);
    return log;
}

}  // namespace sim::fabric::nvme
