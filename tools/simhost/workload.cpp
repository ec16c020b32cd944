// The lab's workload: random reads and writes against every LUN of the started adapters,
// `queue_depth` outstanding per LUN (with an interval, at most one issued per interval), for a
// span of virtual time. Every block written carries a pattern derived from its LUN, address and
// write generation, so a read can be checked byte for byte against what the last completed write
// left there. Requests in flight never overlap, so the expected contents are always known.
// Requests are issued from the machine's processors in turn; the report counts, per LUN, what
// ended good, what the class-driver layer retried (with the first status each retried request
// had) and what ended in error.
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "lab.h"

namespace lab {
namespace {

using sim::storport::Adapter;
using sim::storport::DataDirection;
using sim::storport::Lun;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

struct InFlight {
    uint64_t id;
    uint64_t lba;
    uint32_t blocks;
    bool write;
    uint32_t generation;
};

// One logical unit behind every path that reaches it: the image the workload checks against.
struct BackingLun {
    uint64_t key;                      // the data pattern's seed
    uint64_t region;                   // blocks in use, from LBA 0
    std::vector<uint32_t> generation;  // per block: 0 never written, else the write that did
    uint32_t next_generation = 1;
    std::vector<size_t> paths;  // indices of its LunStates
};

// A copy of the LUN's address and block size: a rescan during the workload replaces the
// adapter's LUN table, so nothing here points into it.
struct LunState {
    Adapter* adapter;
    sim::storport::LunAddress address;
    uint32_t block_size;
    size_t report;   // index into WorkloadResult::luns
    size_t backing;  // index of its BackingLun
    std::vector<InFlight> in_flight;
    sim::Nanoseconds next_issue = 0;  // with an interval: the earliest time of the next issue
};

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

void fill_block(uint8_t* block, uint32_t size, uint64_t lun_key, uint64_t lba,
                uint32_t generation) {
    for (uint32_t off = 0; off < size; off += 8) {
        uint64_t word = mix(lun_key ^ (lba << 20) ^ (uint64_t(generation) << 44) ^ off);
        std::memcpy(block + off, &word, std::min<uint32_t>(8, size - off));
    }
}

std::vector<uint8_t> cdb_for(bool write, uint64_t lba, uint32_t blocks) {
    if (lba + blocks <= 0xFFFFFFFFull && blocks <= 0xFFFF) {
        std::vector<uint8_t> cdb(10, 0);
        cdb[0] = write ? 0x2A : 0x28;
        for (int i = 0; i < 4; ++i)
            cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
        cdb[7] = uint8_t(blocks >> 8);
        cdb[8] = uint8_t(blocks);
        return cdb;
    }
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = write ? 0x8A : 0x88;
    for (int i = 0; i < 8; ++i)
        cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    return cdb;
}

bool overlaps(const std::vector<LunState>& luns, const BackingLun& backing, uint64_t lba,
              uint32_t blocks) {
    for (size_t path : backing.paths) {
        for (const InFlight& f : luns[path].in_flight) {
            if (lba < f.lba + f.blocks && f.lba < lba + blocks)
                return true;
        }
    }
    return false;
}

// The logical unit's designator as text (its descriptor from the designator type on); empty
// when the LUN has none (or does not answer).
std::string logical_unit_identifier(Adapter& adapter, const sim::storport::LunAddress& address) {
    std::string text;
    char hex[4];
    for (uint8_t b : logical_unit_designator(adapter, address)) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

uint64_t text_key(const std::string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text)
        h = (h ^ c) * 0x100000001b3ull;
    return mix(h);
}

}  // namespace

std::vector<uint8_t> logical_unit_designator(Adapter& adapter,
                                             const sim::storport::LunAddress& address) {
    ScsiRequest request;
    request.address = address;
    request.cdb = {0x12, 0x01, 0x83, 0x00, 0xFF, 0x00};
    request.direction = DataDirection::In;
    request.data.assign(0xFF, 0);
    ScsiResult r = adapter.execute_class(std::move(request));
    // A page shorter than the allocation length ends in a data underrun, which is its success.
    const bool underrun = r.completed && SRB_STATUS(r.srb_status) == SRB_STATUS_DATA_OVERRUN &&
                          r.scsi_status == SCSISTAT_GOOD;
    if (!(r.ok() || underrun) || r.data.size() < 4 || r.data[1] != 0x83)
        return {};
    const size_t end = std::min<size_t>(r.data.size(), 4 + (size_t(r.data[2]) << 8 | r.data[3]));
    for (size_t at = 4; at + 4 <= end;) {
        const size_t length = r.data[at + 3];
        if (at + 4 + length > end)
            break;
        if ((r.data[at + 1] & 0x30) == 0 && length != 0)
            return {r.data.begin() + long(at) + 1, r.data.begin() + long(at + 4 + length)};
        at += 4 + length;
    }
    return {};
}

std::vector<WorkloadLun> find_workload_luns(const std::vector<Adapter*>& adapters,
                                            const WorkloadSpec& setup) {
    std::vector<WorkloadLun> found;
    for (Adapter* adapter : adapters) {
        // Copied first: a rescan while the identifiers are asked for replaces the table.
        const std::vector<Lun> table = adapter->luns();
        for (const Lun& lun : table) {
            if (lun.device_type != 0 || lun.blocks < setup.transfer_blocks || lun.block_size == 0)
                continue;
            std::string backing = logical_unit_identifier(*adapter, lun.address);
            if (backing.empty())
                backing = "path " + std::to_string(adapter->port_number()) + ":" +
                          std::to_string(lun.address.path) + ":" +
                          std::to_string(lun.address.target) + ":" +
                          std::to_string(lun.address.lun);
            found.push_back({adapter, lun, backing + "/" + std::to_string(lun.block_size)});
        }
    }
    return found;
}

WorkloadResult run_workload(sim::Host& host, const std::vector<WorkloadLun>& targets,
                            const WorkloadSpec& setup) {
    WorkloadResult result;
    auto real_start = std::chrono::steady_clock::now();
    std::mt19937_64 random(setup.seed);

    std::vector<LunState> luns;
    std::vector<BackingLun> backings;
    std::map<std::string, size_t> backing_of;
    for (const WorkloadLun& target : targets) {
        const Lun& lun = target.lun;
        auto [it, added] = backing_of.emplace(target.backing, backings.size());
        if (added)
            backings.push_back({text_key(target.backing), setup.region_blocks, {}, 1, {}});
        BackingLun& backing = backings[it->second];
        backing.region = std::min<uint64_t>(backing.region, lun.blocks);
        backing.paths.push_back(luns.size());
        luns.push_back(
            {target.adapter, lun.address, lun.block_size, result.luns.size(), it->second, {}, 0});
        LunReport report;
        report.adapter = target.adapter->device_name();
        report.address = lun.address;
        result.luns.push_back(report);
    }
    for (BackingLun& backing : backings)
        backing.generation.assign(backing.region, 0);
    const uint32_t processors =
        std::max<uint32_t>(1, uint32_t(host.topology.groups) * host.topology.processors_per_group);
    uint32_t next_processor = 0;
    std::set<uint32_t> issuing;
    const sim::Nanoseconds start = host.now();
    const sim::Nanoseconds end = start + setup.duration_ms * sim::kMillisecond;
    auto note_error = [&](const std::string& text) {
        ++result.errors;
        if (result.first_errors.size() < 5)
            result.first_errors.push_back(text);
    };

    auto issue = [&](LunState& s) {
        BackingLun& backing = backings[s.backing];
        const uint32_t blocks = setup.transfer_blocks;
        if (backing.region < blocks)
            return false;
        uint64_t lba = 0;
        bool found = false;
        for (int attempt = 0; attempt < 8 && !found; ++attempt) {
            lba = random() % (backing.region - blocks + 1);
            found = !overlaps(luns, backing, lba, blocks);
        }
        if (!found)
            return false;
        const bool write = (random() % 100) >= setup.read_percent;
        const uint32_t bs = s.block_size;
        ScsiRequest request;
        request.address = s.address;
        request.cdb = cdb_for(write, lba, blocks);
        request.direction = write ? DataDirection::Out : DataDirection::In;
        request.data.assign(size_t(blocks) * bs, 0);
        request.processor = next_processor;
        issuing.insert(next_processor);
        next_processor = (next_processor + 1) % processors;
        uint32_t generation = 0;
        if (write) {
            generation = backing.next_generation++;
            for (uint32_t b = 0; b < blocks; ++b)
                fill_block(&request.data[size_t(b) * bs], bs, backing.key, lba + b, generation);
        }
        // Sent as the disk class driver sends it, and retried as it retries.
        uint64_t id = s.adapter->submit_class(std::move(request));
        s.in_flight.push_back({id, lba, blocks, write, generation});
        return true;
    };

    auto reap = [&](LunState& s) {
        bool any = false;
        for (size_t i = 0; i < s.in_flight.size();) {
            InFlight f = s.in_flight[i];
            BackingLun& backing = backings[s.backing];
            if (!s.adapter->done(f.id)) {
                ++i;
                continue;
            }
            any = true;
            s.in_flight.erase(s.in_flight.begin() + long(i));
            ScsiResult r = s.adapter->take_result(f.id);
            const uint32_t bs = s.block_size;
            LunReport& report = result.luns[s.report];
            if (r.class_retries > 0) {
                ++report.retried;
                report.retries += r.class_retries;
                ++report.first_statuses[{r.first_srb_status, r.first_scsi_status}];
            }
            if (!r.ok()) {
                ++report.errors;
                char text[160];
                std::snprintf(text, sizeof text,
                              "%s %u:%u:%u LBA %llu: SRB status 0x%02x, SCSI status 0x%02x%s%s",
                              f.write ? "WRITE" : "READ", s.address.path, s.address.target,
                              s.address.lun, static_cast<unsigned long long>(f.lba), r.srb_status,
                              r.scsi_status, r.port_error.empty() ? "" : ", ",
                              r.port_error.c_str());
                note_error(text);
                if (f.write) {
                    // What a failed write left behind is unknown: stop checking those blocks.
                    for (uint32_t b = 0; b < f.blocks; ++b)
                        backing.generation[f.lba + b] = UINT32_MAX;
                }
                continue;
            }
            result.bytes += uint64_t(f.blocks) * bs;
            ++report.ios;
            if (f.write) {
                ++result.writes;
                for (uint32_t b = 0; b < f.blocks; ++b)
                    backing.generation[f.lba + b] = f.generation;
                continue;
            }
            ++result.reads;
            if (!setup.verify)
                continue;
            std::vector<uint8_t> expected(bs);
            for (uint32_t b = 0; b < f.blocks; ++b) {
                uint32_t g = backing.generation[f.lba + b];
                if (g == UINT32_MAX)
                    continue;
                if (g == 0)
                    std::fill(expected.begin(), expected.end(), 0);
                else
                    fill_block(expected.data(), bs, backing.key, f.lba + b, g);
                if (r.data.size() < size_t(b + 1) * bs ||
                    std::memcmp(&r.data[size_t(b) * bs], expected.data(), bs) != 0) {
                    ++result.mismatches;
                    if (result.first_errors.size() < 5)
                        result.first_errors.push_back("READ " + std::to_string(s.address.target) +
                                                      ":" + std::to_string(s.address.lun) +
                                                      " LBA " + std::to_string(f.lba + b) +
                                                      ": data differs from what was written");
                    break;
                }
            }
        }
        return any;
    };

    auto any_done = [&] {
        for (LunState& s : luns)
            for (const InFlight& f : s.in_flight)
                if (s.adapter->done(f.id))
                    return true;
        return false;
    };

    // With an interval each LUN issues at most one request per interval, so that a long span
    // of virtual time (a lab whose faults take seconds to recover) costs few requests.
    const sim::Nanoseconds interval = sim::Nanoseconds(setup.interval_us) * sim::kMicrosecond;
    constexpr sim::Nanoseconds kNever = UINT64_MAX;
    for (;;) {
        const bool running = host.now() < end;
        size_t outstanding = 0;
        sim::Nanoseconds next_due = kNever;
        for (LunState& s : luns) {
            reap(s);
            if (running) {
                while (s.in_flight.size() < setup.queue_depth && host.now() >= s.next_issue &&
                       issue(s)) {
                    if (interval != 0)
                        s.next_issue = host.now() + interval;
                }
                if (s.in_flight.size() < setup.queue_depth && s.next_issue > host.now())
                    next_due = std::min(next_due, std::min(s.next_issue, end));
            }
            outstanding += s.in_flight.size();
        }
        if (outstanding == 0 && next_due == kNever)
            break;
        if (next_due != kNever) {
            host.run_until(any_done, next_due);
            continue;
        }
        // Requests that never complete are Storport's to time out; give them a bounded wait.
        if (!host.run_until(any_done, std::max(end, host.now()) + 120 * sim::kSecond)) {
            note_error("requests still outstanding two minutes after the workload ended");
            break;
        }
    }

    // The whole span passes even when the requests ran out early, so that every event happens.
    if (host.now() < end)
        host.run_for(end - host.now());
    result.processors_used = uint32_t(issuing.size());
    result.virtual_ns = host.now() - start;
    result.real_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
    return result;
}

}  // namespace lab
