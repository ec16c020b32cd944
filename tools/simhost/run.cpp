// Running a lab: build the machine and its network, cable the adapters, load the drivers,
// start the adapters, let their discovery settle, print what a person wants to see (network,
// drivers, adapters, links, the LUN table), run the workload with its scheduled events, then
// stop and unload with the host's checks, and report.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>

#include "lab.h"
#include "platform/host/dma.h"
#include "platform/host/event_log.h"
#include "platform/host/pool.h"
#include "platform/host/registry.h"
#include "platform/host/topology.h"
#include "platform/host/wmi/service.h"
#include "platform/win32/program.h"
#include "sim/fabric/fabric.h"
#include "sim/fabric/lab.h"
#include "sim/fabric/nvme/nvme.h"
#include "sim/tavrin/regs.h"
#include "sim/tavrin/tavrin.h"

namespace lab {
namespace {

using nlohmann::json;
using sim::storport::Adapter;
using sim::storport::Miniport;
using sim::storport::Port;

// The settle phase: virtual time runs in steps until no rescan is pending and nothing (bus
// changes, state changes, scans, link events of the lab's host ports) has happened for the
// quiet span, or until the limit. The quiet span leaves room for a discovery that waits for a
// few timer ticks or a login time-out before it reports; virtual time costs little.
constexpr sim::Nanoseconds kSettleStep = 100 * sim::kMillisecond;
// With steps of 100 ms this takes at least 50 quiet steps in a row, so even a lab in which nothing
// happens spends 5 s of virtual time settling. A single counted change starts the span again.
constexpr sim::Nanoseconds kSettleQuiet = 5 * sim::kSecond;
// The limit is tested before each step, so 600 steps of 100 ms reach it. Running into it only
// changes the wording of the settle line and does not by itself fail the run.
constexpr sim::Nanoseconds kSettleLimit = 60 * sim::kSecond;

// A driver's boot messages shown without --verbose: the first lines, then how many are left.
constexpr size_t kBootMessageLines = 40;

// Scales by 1024 and picks the unit to match: 512 gives "512 B", 1536 gives "1.50 KiB". Plain
// bytes are printed without decimals, since they cannot be fractional.
std::string capacity_text(uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = double(bytes);
    int unit = 0;
    // The bound on unit keeps the index inside the six names. A value beyond the last unit stays
    // in PiB and simply grows, so 2048 PiB prints as "2048.00 PiB".
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.2f %s", value, units[unit]);
    return text;
}

// Maps the peripheral device type of SCSI inquiry data to a short word for the LUN table. Types
// without a case share "other", so the table cannot tell them apart.
const char* device_type_text(uint8_t type) {
    switch (type) {
        case 0x00:
            return "disk";
        case 0x01:
            return "tape";
        case 0x03:
            return "processor";
        case 0x05:
            return "cd/dvd";
        case 0x08:
            return "changer";
        case 0x0C:
            return "raid";
        case 0x0D:
            return "enclosure";
        default:
            return "other";
    }
}

// The digits are a minimum width, not a limit: hex(0x5a, 4) gives "005a", while a value that needs
// more digits is printed whole. The stream is local, so its hex base and zero fill do not leak
// into the report's stream.
std::string hex(uint32_t value, int digits) {
    std::ostringstream s;
    s << std::hex << std::setfill('0') << std::setw(digits) << value;
    return s.str();
}

// Prints the 64-bit name with its most significant byte first. Eight two-digit bytes and seven
// colons make 23 characters, which with the terminator fill the buffer exactly.
std::string wwn_text(sim::fabric::Wwn w) {
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x",
                  unsigned(w >> 56 & 0xFF), unsigned(w >> 48 & 0xFF), unsigned(w >> 40 & 0xFF),
                  unsigned(w >> 32 & 0xFF), unsigned(w >> 24 & 0xFF), unsigned(w >> 16 & 0xFF),
                  unsigned(w >> 8 & 0xFF), unsigned(w & 0xFF));
    return text;
}

// Where an element of the network description is cabled ("switch sw1 port 0", "loop l1").
std::string attach_text(const json& entry) {
    if (!entry.is_object() || !entry.contains("attach"))
        return "not cabled";
    // The keys below are tried in a fixed order and the first one present decides the text. An
    // "attach" with none of them, or one that is not an object, ends as "?".
    const json& a = entry.at("attach");
    // A string is taken without the quotes that dump() would put around it; a number or other
    // value is dumped as JSON. The lookup with at() throws on an absent key, so each caller tests
    // contains() first.
    auto name = [&](const char* key) {
        return a.at(key).is_string() ? a.at(key).get<std::string>() : a.at(key).dump();
    };
    if (a.contains("switch"))
        return "switch " + name("switch") +
               (a.contains("port") ? " port " + a.at("port").dump() : std::string());
    if (a.contains("loop"))
        return "loop " + name("loop");
    if (a.contains("peer"))
        return "point-to-point with " + name("peer");
    if (a.contains("fcoe"))
        return "FCoE network " + name("fcoe");
    return "?";
}

// Lets callers loop without testing first: an absent key, or one whose value is not an array,
// reads as an empty list. Both branches are lvalues of the same type, so the result is a reference
// to the caller's JSON or to the static array, not to a temporary. The network passed in must
// outlive its use.
const json& list_of(const json& network, const char* key) {
    static const json empty = json::array();
    return network.contains(key) && network.at(key).is_array() ? network.at(key) : empty;
}

// The network as built: switches, loops, FCoE networks, host ports with the adapters cabled
// to them, and targets with their LUNs.
void print_network(std::ostream& out, sim::fabric::Fabric& fabric, const LabSpec& setup,
                   const std::vector<LabModel>& models) {
    out << "Network\n";
    const json& n = setup.network;
    // The description gives the order and the names, while the values printed come from the object
    // found in the fabric. An entry whose name the fabric does not find is left out of the
    // listing. Loops, FCoE networks and host ports below work the same way.
    for (const json& s : list_of(n, "switches")) {
        sim::fabric::Switch* sw = fabric.find_switch(s.value("name", std::string()));
        if (!sw)
            continue;
        out << "  switch " << std::left << std::setw(10) << sw->name() << " domain "
            << unsigned(sw->domain()) << ", " << sw->config().port_count << " F_Ports at "
            << sw->config().port_speed_gbps << " Gb/s, name " << wwn_text(sw->switch_name())
            << ", fabric " << wwn_text(sw->fabric_name()) << "\n";
    }
    for (const json& isl : list_of(n, "isls"))
        if (isl.is_array() && isl.size() == 2)
            out << "  ISL " << isl[0].get<std::string>() << " - " << isl[1].get<std::string>()
                << "\n";
    for (const json& l : list_of(n, "loops")) {
        sim::fabric::Loop* loop = fabric.find_loop(l.value("name", std::string()));
        if (!loop)
            continue;
        // Whether the loop is public is asked of the built loop, and only then is "fl_port" read
        // from the description. The entry of a public loop must therefore have that key, because
        // at() throws without it.
        out << "  loop " << std::left << std::setw(12) << loop->name()
            << (loop->is_public()
                    ? "public, FL_Port on switch " + l.at("fl_port").value("switch", std::string())
                    : std::string("private"))
            << "\n";
    }
    for (const json& f : list_of(n, "fcoe")) {
        sim::fabric::FcoeNetwork* net = fabric.find_fcoe_network(f.value("name", std::string()));
        if (!net)
            continue;
        out << "  FCoE network " << net->name() << ":";
        for (sim::fabric::Fcf* fcf : net->fcfs())
            out << " FCF " << fcf->record().index << " on switch " << fcf->owner().name()
                << " (priority " << unsigned(fcf->record().priority) << ", FC-MAP "
                << hex(fcf->record().fc_map, 6) << ")";
        out << "\n";
    }
    for (const json& h : list_of(n, "host_ports")) {
        auto port = fabric.find_host_port(h.value("name", std::string()));
        if (!port)
            continue;
        std::string adapter = "no adapter";
        // The cabling is searched backwards, from the host port to the model that holds it. Index
        // i means the same adapter in models and in setup.adapters, so both must keep the same
        // length and order, and the models must be filled before this is called.
        for (size_t i = 0; i < models.size(); ++i) {
            if (models[i].port == port)
                adapter = "adapter " + std::to_string(i) + " (" + setup.adapters[i].model + ", " +
                          models[i].function->name() + ", " + setup.adapters[i].driver + ")";
        }
        // A port whose partner names it ({"peer": ...}) is cabled by the partner's entry.
        std::string where = attach_text(h);
        for (const json& t : list_of(n, "targets")) {
            if (!h.contains("attach") && t.contains("attach") && t.at("attach").is_object() &&
                t.at("attach").value("peer", std::string()) == port->name())
                where = "point-to-point with " + t.value("name", std::string());
        }
        out << "  host port " << std::left << std::setw(8) << port->name() << " "
            << wwn_text(port->wwpn()) << "  " << where << "  cable to " << adapter << "\n";
    }
    // Targets in the order the description made them; an entry with "count" made several.
    std::vector<sim::fabric::Target*> targets = fabric.targets();
    // Index into the fabric's targets that runs on across the description's entries. With a first
    // entry of count 3 and a second without count, the first prints targets 0 to 2 and the second
    // target 3. This depends on the fabric listing its targets in the order of the description.
    size_t next = 0;
    for (const json& t : list_of(n, "targets")) {
        // Only an unsigned number is used as a count; a negative or non-numeric value is read as
        // 1. A count of 0 prints nothing and leaves the index where it was.
        size_t count = t.contains("count") && t.at("count").is_number_unsigned()
                           ? t.at("count").get<size_t>()
                           : 1;
        // k counts within the entry and next over the whole list. The second bound stops the loop
        // when the description asks for more targets than the fabric holds.
        for (size_t k = 0; k < count && next < targets.size(); ++k, ++next) {
            sim::fabric::Target* target = targets[next];
            out << "  target " << std::left << std::setw(10) << target->name() << " "
                << wwn_text(target->wwpn()) << "  " << attach_text(t) << ", "
                << target->luns().size() << " LUN(s)";
            for (const sim::fabric::Lun* lun : target->luns())
                out << "; LUN " << lun->lun() << " "
                    << capacity_text(lun->blocks() * lun->block_size()) << " (" << lun->block_size()
                    << "-byte blocks)";
            out << "\n";
            // An NVMe port's subsystems and their namespaces, which are not FCP LUNs.
            if (sim::fabric::nvme::NvmePort* nvme = sim::fabric::nvme::nvme_port(*target)) {
                for (sim::fabric::nvme::Subsystem* sub : nvme->subsystems()) {
                    out << "    NVMe subsystem " << sub->nqn();
                    if (sub->discovery())
                        out << " (discovery)";
                    for (sim::fabric::nvme::Namespace* ns : sub->namespaces())
                        out << "; namespace " << ns->nsid() << " "
                            << capacity_text(ns->blocks() * ns->block_size()) << " ("
                            << ns->block_size() << "-byte blocks)";
                    out << "\n";
                }
            }
        }
    }
}

// The DH-CHAP state of a port whose switch requires it.
std::string auth_text(sim::fabric::Fabric& fabric, const sim::fabric::HostPort& port) {
    // The authentication state is looked up by the port's address, and a port with ID 0 has none
    // yet. The empty result lets the caller append it to the link text unconditionally.
    if (port.port_id() == 0)
        return "";
    switch (fabric.auth_state(port.port_id())) {
        case sim::fabric::Fabric::AuthState::kAuthenticated:
            return ", DH-CHAP authenticated";
        case sim::fabric::Fabric::AuthState::kNotAuthenticated:
            return ", DH-CHAP not authenticated";
        default:
            return "";
    }
}

// A cabled adapter's link as its host port sees it.
// What a Tavrin adapter's firmware was told and does, as the model saw it: the version it runs
// (major.minor.subminor, minor and subminor of two digits), whether it was initialised and
// reports ready, the chip's interrupt enable, and the queues the driver registered with it,
// each response queue with its MSI-X vector.
std::string tavrin_text(const sim::tavrin::TavrinState& s) {
    const char* risc = "reset";
    // The switch has no default, so a state without a case would keep the text set above it.
    switch (s.risc) {
        case sim::tavrin::RiscState::kReset:
            risc = "reset";
            break;
        case sim::tavrin::RiscState::kRom:
            risc = "ROM";
            break;
        case sim::tavrin::RiscState::kRunning:
            risc = "running, not initialised";
            break;
        case sim::tavrin::RiscState::kReady:
            // The running state alone is not enough for "ready" here: the firmware state must also
            // be 3, otherwise the adapter is shown as initialised but not ready.
            risc = s.fw_state == 3 ? "initialised, ready" : "initialised, not ready";
            break;
        case sim::tavrin::RiscState::kStopped:
            risc = "stopped";
            break;
    }
    char version[32];
    // Minor and subminor are padded to two digits, so the numbers 9, 8 and 1 give "9.08.01".
    std::snprintf(version, sizeof version, "%u.%02u.%02u", s.firmware_version[0],
                  s.firmware_version[1], s.firmware_version[2]);
    size_t requests = 0;
    // The maps can hold queues that are not active. Only active ones are counted here and listed
    // below, so the numbers describe the queues in use when the report is printed.
    for (const auto& [id, q] : s.request_queues)
        requests += q.active ? 1 : 0;
    std::string responses;
    size_t response_count = 0;
    for (const auto& [id, q] : s.response_queues) {
        if (!q.active)
            continue;
        ++response_count;
        // Builds pairs separated by blanks: active queues 0 and 1 with vectors 0 and 2 give "0:0
        // 1:2". Without an active response queue the caller's text shows "-" instead.
        responses +=
            (responses.empty() ? "" : " ") + std::to_string(id) + ":" + std::to_string(q.vector);
    }
    return std::string("firmware ") + version + " " + risc + ", interrupts " +
           ((s.interrupt_control & sim::tavrin::reg::kIcrEnable) ? "enabled" : "disabled") + ", " +
           std::to_string(requests) + " request and " + std::to_string(response_count) +
           " response queue(s) (queue:vector " + (responses.empty() ? "-" : responses) + ")";
}

// Virtual time as seconds with three decimals ("5.523 s").
std::string seconds_text(sim::Nanoseconds span) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", double(span) / 1e9);
    return text;
}

// Where the queues the firmware registered keep their rings, for an adapter whose driver
// allocated rings itself (contiguous blocks on a node it names, besides its uncached extension):
// one line per response queue with its MSI-X vector, the processor and node that message is
// delivered to and its ring's node, then the request queues with their rings' nodes. Empty when
// no ring lies in such a block.
std::string placement_text(const sim::tavrin::TavrinState& s, const Adapter& adapter,
                           const sim::ProcessorTopology& topology) {
    const std::vector<sim::storport::ContiguousAllocation> blocks =
        adapter.contiguous_allocations();
    bool placed = false;
    // Looks for the contiguous block that holds a ring and names the node the driver preferred for
    // it. Besides returning text it sets placed, which decides at the end whether the collected
    // lines are used at all.
    auto node_of = [&](uint64_t ring) -> std::string {
        for (const sim::storport::ContiguousAllocation& b : blocks) {
            // The end is exclusive: a block at 0x10000 of 0x1000 bytes holds rings from 0x10000 to
            // 0x10FFF, and a ring at 0x11000 belongs to another block or to none.
            if (ring >= b.physical && ring < b.physical + b.bytes) {
                placed = true;
                return b.preferred_node == MM_ANY_NODE_OK
                           ? std::string("on any node")
                           : "on node " + std::to_string(b.preferred_node);
            }
        }
        return "in the uncached extension";
    };
    std::string text;
    for (const auto& [id, q] : s.response_queues) {
        if (!q.active)
            continue;
        text += "              response queue " + std::to_string(id) + ": vector " +
                std::to_string(q.vector);
        // The target processor depends on the number of messages granted, so it is worked out only
        // with MSI-X and for a vector below that number. Otherwise the line names the vector and
        // leaves the processor out.
        if (adapter.msix() && q.vector < adapter.message_count()) {
            const uint32_t cpu = sim::message_target(topology, q.vector, adapter.message_count());
            text += " to processor " + std::to_string(cpu) + " (node " +
                    std::to_string(sim::place_of(topology, cpu).node) + ")";
        }
        text += ", ring " + node_of(q.ring) + "\n";
    }
    for (const auto& [id, q] : s.request_queues) {
        if (!q.active)
            continue;
        text += "              request queue " + std::to_string(id) + ": completes on " +
                std::to_string(q.response_queue) + ", ring " + node_of(q.ring) + "\n";
    }
    // The lines are built before it is known whether one of the rings lies in a contiguous block.
    // If none does, they would all say "in the uncached extension", so the whole text is dropped.
    return placed ? text : std::string();
}

// The firmware's QoS request queues (queue: QoS group or VP of its registration, and its value
// as a priority or a bandwidth share) and the CS_CTL mapping it was given last; empty: neither.
std::string tavrin_qos_text(const sim::tavrin::TavrinState& s) {
    std::string queues;
    for (const auto& [id, q] : s.request_queues) {
        if (!q.active || q.qos == 0)
            continue;
        // One option bit decides how the QoS value is read. Queue 2 of group 1 with value 30
        // prints as "2: group 1 bandwidth 30 %" with the bit set and as "2: group 1 priority 30"
        // without it.
        const bool share = (q.options & 0x0100) != 0;
        queues += (queues.empty() ? "" : ", ") + std::to_string(id) + ": group " +
                  std::to_string(q.vp) + (share ? " bandwidth " : " priority ") +
                  std::to_string(q.qos) + (share ? " %" : "");
    }
    std::string mapping;
    // Goes through all recorded parameter commands and overwrites the text on each match, so the
    // last mapping wins. The first two words select the command; the next three are printed in
    // hex.
    for (const auto& in : s.set_parameters) {
        if (in[0] != 0x0059 || in[1] != 0x0E00)
            continue;
        char text[64];
        std::snprintf(text, sizeof text, "CS_CTL mapping %02x %02x %02x", in[2], in[3], in[4]);
        mapping = text;
    }
    std::string text = queues.empty() ? "" : "QoS queues " + queues;
    if (!mapping.empty())
        text += (text.empty() ? "" : "; ") + mapping;
    return text;
}

// FDMI command codes, as the management server logs them.
const char* fdmi_command_text(uint16_t command) {
    // Codes without a case are shown as "other", so a request of a kind not listed here still gets
    // its line in the report.
    switch (command) {
        case 0x0200:
            return "RHBA";
        case 0x0210:
            return "RPRT";
        case 0x0211:
            return "RPA";
        case 0x0300:
            return "DHBA";
        case 0x0310:
            return "DPRT";
        default:
            return "other";
    }
}

// What the fabric's management server holds of FDMI: every request it answered, in order, with
// the attributes it keeps for the HBA or port it registered.
void print_fdmi(std::ostream& out, const sim::fabric::Fabric& network) {
    const std::vector<sim::fabric::FdmiRequest>& requests = network.fdmi_requests();
    if (requests.empty())
        return;
    out << "\nManagement server (FDMI)\n";
    for (const sim::fabric::FdmiRequest& r : requests) {
        out << "  " << std::left << std::setw(5) << fdmi_command_text(r.command) << " "
            << wwn_text(r.port_name) << "  ";
        // 0x8002 is the accept code of a common transport response. Everything else is shown as a
        // rejection with its reason and explanation, and the text in the buffer already ends the
        // line.
        if (r.answer != 0x8002) {
            char reject[64];
            std::snprintf(reject, sizeof reject, "rejected, reason %02x explanation %02x\n",
                          r.reason, r.explanation);
            out << reject;
            continue;
        }
        out << "accepted";
        // The registration is looked up now, not as it stood when the request was answered. If a
        // port registered its attributes twice, both lines show what the server holds at report
        // time.
        const sim::fabric::FdmiHba* hba =
            r.command == 0x0200 ? network.fdmi_hba(r.port_name) : nullptr;
        // Only the port registrations have port attributes to show. Other accepted requests, such
        // as deregistrations, leave both pointers null and print just "accepted".
        const sim::fabric::FdmiPort* port =
            r.command == 0x0211 || r.command == 0x0210 ? network.fdmi_port(r.port_name) : nullptr;
        if (hba != nullptr)
            out << ", " << hba->order.size() << " HBA attribute(s)";
        if (port != nullptr)
            out << ", " << port->order.size() << " port attribute(s), HBA "
                << wwn_text(port->hba_id);
        out << "\n";
    }
}

// The per-target speeds the driver set in a Tavrin firmware (PORT_PARAMS), by virtual port and
// loop ID, with the remote port the firmware holds at that handle.
void print_target_speeds(std::ostream& out, const std::string& device,
                         const sim::tavrin::TavrinState& s) {
    // Indexed by the firmware's speed code, so code 4 is 8 Gb/s and code 5 is 16 Gb/s. Code 2 has
    // no speed here, and codes of 8 and above are caught before the table is read; both print "?"
    // next to the raw code.
    static const char* const kSpeeds[] = {"1", "2", "?", "4", "8", "16", "32", "64"};
    for (const auto& [key, code] : s.target_speeds) {
        // The key packs the virtual port into the upper 16 bits and the loop ID into the lower:
        // 0x00010081 is virtual port 1, loop ID 0x0081.
        const uint16_t vp = uint16_t(key >> 16), loop_id = uint16_t(key);
        auto port = s.ports.find(key);
        if (port == s.ports.end())
            port = s.ports.find(loop_id);
        // Before this point an entry not found under its full key has been looked up again by loop
        // ID alone, which is the same handle with virtual port 0. Only if both lookups fail does
        // this text remain.
        std::string name = "no remote port";
        if (port != s.ports.end()) {
            sim::fabric::Wwn w = 0;
            // Folds the name's bytes into one number with the first byte ending up most
            // significant, which is the order wwn_text prints.
            for (uint8_t b : port->second.port_name)
                w = w << 8 | b;
            name = wwn_text(w);
        }
        char line[160];
        std::snprintf(line, sizeof line, "  %-11s VP %u loop ID 0x%04x  %s  %s Gb/s (code %u)\n",
                      device.c_str(), vp, loop_id, name.c_str(), code < 8 ? kSpeeds[code] : "?",
                      code);
        out << line;
    }
}

// LUNs of the network's targets that carry T10 protection information, with the protected
// transfers they checked.
void print_protected_luns(std::ostream& out, sim::fabric::Fabric& network) {
    // The heading waits for the first protected LUN, so a network without one adds nothing to the
    // report.
    bool any = false;
    for (sim::fabric::Target* target : network.targets()) {
        for (const sim::fabric::Lun* lun : target->luns()) {
            if (lun->config().protection_type == 0)
                continue;
            if (!any)
                out << "\nProtected LUNs (T10 PI checked by the target)\n";
            any = true;
            char line[160];
            std::snprintf(line, sizeof line,
                          "  %-10s LUN %llu  type %u, %llu protected read(s), %llu protected "
                          "write(s)\n",
                          target->name().c_str(), (unsigned long long)lun->lun(),
                          unsigned(lun->config().protection_type),
                          (unsigned long long)lun->protected_reads(),
                          (unsigned long long)lun->protected_writes());
            out << line;
        }
    }
}

// Requests that the fabric's well-known addresses sent to a host port on their own (RDP, RLIR,
// RSCN, AUTH_ELS, any other link service, ABTS), each with the port's answer, in order.
struct FabricRequest {
    // Virtual time at which the tap in run_lab saw the request.
    sim::Nanoseconds time;
    std::string port;
    // Kept whole because its addresses and exchange ID are needed later to recognise the answer.
    sim::fabric::Sequence request;
    // Set by the tap together with answer. Until then answer is an empty sequence and must not be
    // read, which is why answer_text tests this first.
    bool answered = false;
    sim::fabric::Sequence answer;
};

// An abort is a basic link service and is told by its routing control, so it is handled before the
// ELS command code is looked at.
std::string request_text(const sim::fabric::Sequence& q) {
    if (q.r_ctl == sim::fabric::rctl::kBlsAbts)
        return "ABTS (OX_ID " + hex(q.ox_id, 4) + ")";
    static const char* const auth_messages[] = {
        "AUTH_Reject",      "AUTH_Negotiate", "AUTH_Done",     "", "", "",
        "DHCHAP_Challenge", "DHCHAP_Reply",   "DHCHAP_Success"};
    // The message code of an AUTH_ELS is the third byte of its payload. A shorter payload gives 0,
    // which lies outside the table's range and prints as "message 00".
    const uint8_t code = q.payload.size() > 2 ? q.payload[2] : 0;
    switch (q.command()) {
        case 0x18:
            return "RDP";
        case 0x61:
            return "RSCN";
        case 0x79:
            return "RLIR";
        case 0x7F:
            return "EVFP";
        case 0x90:
            // The table starts at code 0x0A: 0x0A is entry 0 and 0x10 is entry 6,
            // "DHCHAP_Challenge". Codes 0x0D to 0x0F are empty strings in the middle of the table;
            // the test for a non-empty string sends them to the numeric form, such as "message
            // 0d".
            return std::string("AUTH_ELS ") +
                   (code >= 0x0A && code <= 0x12 && *auth_messages[code - 0x0A]
                        ? auth_messages[code - 0x0A]
                        : "message " + hex(code, 2));
        default:
            return "ELS " + hex(q.command(), 2);
    }
}

// The two basic link replies are recognised by routing control first, because they are not ELS
// replies and have no command code to go by.
std::string answer_text(const FabricRequest& r) {
    if (!r.answered)
        return "no answer";
    const sim::fabric::Sequence& a = r.answer;
    if (a.r_ctl == sim::fabric::rctl::kBlsBaAcc)
        return "BA_ACC";
    if (a.r_ctl == sim::fabric::rctl::kBlsBaRjt)
        return "BA_RJT";
    if (a.command() == 0x02)
        return "LS_ACC, " + std::to_string(a.payload.size()) + " bytes";
    if (a.command() == 0x01 && a.payload.size() >= 4)
        return "LS_RJT " + hex(a.payload[1], 2) + "/" + hex(a.payload[2], 2);
    return "answer " + hex(a.command(), 2);
}

// Tests three stages in order: the driver has not enabled the port, the port is enabled but has no
// link, and the link is up. Only the last gives topology and speed, and the address is added once
// one is assigned, as in "up: fabric, 16 Gb/s, N_Port ID 010200".
std::string link_text(const sim::fabric::HostPort& port) {
    if (!port.enabled())
        return "down: waiting for the driver (transmitter off)";
    sim::fabric::LinkInfo link = port.link();
    if (!link.up)
        return "down: transmitter on, no link";
    const char* topology = "?";
    switch (link.topology) {
        case sim::fabric::Topology::kNone:
            topology = "none";
            break;
        case sim::fabric::Topology::kPointToPoint:
            topology = "point-to-point";
            break;
        case sim::fabric::Topology::kFabric:
            topology = "fabric";
            break;
        case sim::fabric::Topology::kPrivateLoop:
            topology = "private loop";
            break;
        case sim::fabric::Topology::kPublicLoop:
            topology = "public loop";
            break;
        case sim::fabric::Topology::kFcoe:
            topology = "FCoE";
            break;
    }
    std::string text =
        std::string("up: ") + topology + ", " + std::to_string(link.speed_gbps) + " Gb/s";
    if (port.port_id() != 0)
        text += ", N_Port ID " + hex(port.port_id(), 6);
    return text;
}

// The first byte of the pair is the SRB status and the second the SCSI status, so the pair 0x04
// and 0x02 gives "SRB 0x04/SCSI 0x02".
std::string status_text(std::pair<uint8_t, uint8_t> status) {
    return "SRB 0x" + hex(status.first, 2) + "/SCSI 0x" + hex(status.second, 2);
}

// Unplugs every model from the network when the run ends, before the network goes away.
// Every driver's messages, each with its virtual time and the driver's service.
bool write_messages(const std::string& path, const std::vector<sim::DebugLine>& lines) {
    std::ofstream file(path);
    for (const sim::DebugLine& line : lines) {
        char when[32];
        std::snprintf(when, sizeof when, "%12.6f", double(line.time) / 1e9);
        file << when << "  " << line.driver << "  " << line.text << "\n";
    }
    // Closing flushes what is still buffered and sets the stream's error state if that fails.
    // Testing the stream before the close could report success for a file that was cut short. A
    // file that could not be opened ends here as false too.
    file.close();
    return bool(file);
}

// Does its work in the destructor so that the early returns of run_lab unplug the models as well.
// It holds a reference, so the vector must be declared before it and outlive it. It goes over all
// entries, including those an early return left unfilled.
struct Unplug {
    std::vector<LabModel>& models;
    ~Unplug() {
        for (LabModel& m : models)
            detach_model(m);
    }
};

}  // namespace

// Prints one "all" row per adapter followed by a row for each of its LUNs. An adapter's LUNs are
// expected next to each other in the result: the totals row is written whenever the name differs
// from that of the row before.
void print_workload_report(std::ostream& out, const WorkloadResult& workload) {
    out << "  Adapter     Path Target  Lun        I/Os  Retried  Retries   Errors  First status of "
           "the retried\n";
    std::string adapter;
    for (size_t i = 0; i < workload.luns.size(); ++i) {
        const LunReport& l = workload.luns[i];
        if (l.adapter != adapter) {
            adapter = l.adapter;
            LunReport total;
            // The total is summed over the whole list by adapter name before the first LUN row
            // appears, so that it can stand above the rows it adds up. The fields of a new
            // LunReport serve as the starting values.
            for (const LunReport& other : workload.luns) {
                if (other.adapter != adapter)
                    continue;
                total.ios += other.ios;
                total.retried += other.retried;
                total.retries += other.retries;
                total.errors += other.errors;
            }
            char line[160];
            std::snprintf(line, sizeof line, "  %-11s %4s %6s %4s  %10llu %8llu %8llu %8llu\n",
                          adapter.c_str(), "all", "", "", (unsigned long long)total.ios,
                          (unsigned long long)total.retried, (unsigned long long)total.retries,
                          (unsigned long long)total.errors);
            out << line;
        }
        std::string first;
        // Joins each status with its count, such as "SRB 0x04/SCSI 0x02 x3", separated by commas.
        // A LUN without retried requests has nothing to join and shows "-".
        for (const auto& [status, count] : l.first_statuses)
            first +=
                (first.empty() ? "" : ", ") + status_text(status) + " x" + std::to_string(count);
        char line[200];
        std::snprintf(line, sizeof line, "  %-11s %4u %6u %4u  %10llu %8llu %8llu %8llu  %s\n", "",
                      l.address.path, l.address.target, l.address.lun, (unsigned long long)l.ios,
                      (unsigned long long)l.retried, (unsigned long long)l.retries,
                      (unsigned long long)l.errors, first.empty() ? "-" : first.c_str());
        out << line;
    }
}

// Accepts null, which the caller passes for a port without an address and which stands for a port
// the name server does not list. Null and a pair of empty names both give an empty text, and the
// caller then prints no line.
std::string symbolic_names_text(const sim::fabric::NameServerEntry* entry) {
    if (entry == nullptr ||
        (entry->symbolic_node_name.empty() && entry->symbolic_port_name.empty()))
        return "";
    return "name server: symbolic node name \"" + entry->symbolic_node_name +
           "\", symbolic port name \"" + entry->symbolic_port_name + "\"";
}

// Returns 0 for a clean run, 1 when the run finished but something in it failed, and 2 when the
// lab could not be set up or a driver did not load. The order of the local variables matters, as
// they are destroyed in reverse: the tap guard closes first, then the models are unplugged, then
// the network goes and the host last.
int run_lab(const LabSpec& setup, const RunOptions& options, std::ostream& out) {
    auto real_start = std::chrono::steady_clock::now();
    sim::Host host;
    host.topology = setup.topology;
    // Verbose can only switch the echo on; an echo that is already on stays on without it.
    host.debug().echo = host.debug().echo || options.verbose;
    host.dma().set_discontiguous(setup.discontiguous_dma);
    int violations = 0;
    // A broken rule is printed where it happens and the run goes on. The count is read at the end,
    // where one violation is enough to make the result 1.
    host.set_violation_handler([&](const sim::Violation& v) {
        ++violations;
        out << "RULE BROKEN: " << v.text() << "\n";
    });

    std::string error;
    // A registry file that cannot be opened for reading is not an error: the run starts without it
    // and tries to write it at the end. One that opens but does not load ends the run. Loading
    // comes before the lab's own values are set, so those replace what an earlier run saved.
    if (!options.registry_file.empty() && std::ifstream(options.registry_file).good() &&
        !host.registry().load(options.registry_file, &error)) {
        out << "registry: " << error << "\n";
        return 2;
    }

    out << "Lab: " << (setup.name.empty() ? "(unnamed)" : setup.name) << "\n";
    out << "Machine: " << setup.topology.groups << " processor group(s) of "
        << setup.topology.processors_per_group << ", " << setup.topology.numa_nodes
        << " NUMA node(s), " << setup.topology.threads_per_core << " thread(s) per core"
        << (setup.discontiguous_dma ? ", discontiguous DMA pages" : "") << "\n\n";

    // Driver parameters go where Storport reads them: the service's Parameters\Device key.
    // The lab's own registry values go below the same Parameters key.
    for (const DriverSpec& d : setup.drivers) {
        const std::string parameters =
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + d.service +
            "\\Parameters\\";
        if (!d.parameters.empty())
            host.registry().set_sz(parameters + "Device", "DriverParameter", d.parameters);
        for (const RegistryEntry& r : d.registry)
            host.registry().set(parameters + r.key, r.name, r.value);
    }

    // The network exists before the adapters are cabled to it; Unplug (declared after it, so
    // run first) takes the cables out again before it is destroyed.
    std::unique_ptr<sim::fabric::Fabric> network;
    // A lab without a network leaves this pointer null. The code below tests it, or relies on a
    // model having a host port, which only exists in a network.
    if (!setup.network.is_null()) {
        network = std::make_unique<sim::fabric::Fabric>(host);
        try {
            sim::fabric::build_network(*network, setup.network);
        } catch (const sim::fabric::LabError& e) {
            out << "network: " << e.what() << "\n";
            return 2;
        }
    }
    // The capture starts before the adapters are cabled, so it covers the traffic from their first
    // login on. Asking for one in a lab without a network is an error, not an empty file.
    if (!options.capture_file.empty()) {
        if (!network) {
            out << "capture: the lab has no network\n";
            return 2;
        }
        // The option counts in units of 1024 * 1024 bytes: 10 becomes 10485760.
        const sim::fabric::CaptureLimits limits{.snaplen = options.snaplen,
                                                .limit_bytes = options.capture_limit_mb << 20};
        if (!network->start_capture(options.capture_file, limits)) {
            out << "capture: " << options.capture_file << " cannot be written\n";
            return 2;
        }
    }
    // Sized once and not resized later. The scheduled events keep pointers to its elements, and a
    // reallocation would leave those dangling.
    std::vector<LabModel> models(setup.adapters.size());
    Unplug unplug{models};
    std::vector<FabricRequest> fabric_requests;
    // The tap outlives this run's records in the network: it stops looking when they go.
    struct TapGuard {
        // The flag is shared because the tap lives in the network, which is destroyed after the
        // guard, the request list and the models. The tap's copy of the pointer keeps the flag
        // readable. Once it is false the tap returns before touching its references, so traffic
        // caused by the unplugging cannot reach a list that is gone.
        std::shared_ptr<bool> open = std::make_shared<bool>(true);
        ~TapGuard() { *open = false; }
    } tap_guard;
    if (network) {
        network->add_tap([&host, &models, &fabric_requests,
                          open = tap_guard.open](const sim::fabric::Sequence& s) {
            if (!*open)
                return;
            // Addresses from 0xFFFFF0 up are the fabric's well-known ones, such as the fabric
            // controller 0xFFFFFD. The tap records what such an address asks of a host port and
            // ignores traffic between ordinary ports.
            const bool from_service = s.s_id >= 0xFFFFF0;
            const bool request = s.is_els_request() || s.r_ctl == sim::fabric::rctl::kBlsAbts;
            // Ports are recognised by the address they have at that moment. One without an address
            // is skipped, since ID 0 would match nothing meaningful.
            for (const LabModel& m : models) {
                if (!m.port || m.port->port_id() == 0)
                    continue;
                if (from_service && request && s.d_id == m.port->port_id()) {
                    fabric_requests.push_back({host.now(), m.port->name(), s, false, {}});
                    return;
                }
                // A candidate answer travels the other way, from the host port to a well-known
                // address, and is not itself a request. The port's own logins and queries are
                // filtered out by that last test.
                if (!from_service && s.s_id == m.port->port_id() && s.d_id >= 0xFFFFF0 &&
                    !request) {
                    // A basic link service answers an ABTS, an ELS reply an ELS request.
                    const bool basic = s.type == sim::fabric::fctype::kBls;
                    // An answer belongs to the oldest open request with the same exchange ID and
                    // swapped addresses. The kind must match too, because an ABTS carries the
                    // exchange ID of the exchange it aborts: without that test its BA_ACC could be
                    // booked as the reply to the aborted ELS. Skipping answered entries lets an
                    // exchange ID be used again later.
                    for (FabricRequest& r : fabric_requests)
                        if (!r.answered && r.request.ox_id == s.ox_id && r.request.s_id == s.d_id &&
                            r.request.d_id == s.s_id &&
                            (r.request.r_ctl == sim::fabric::rctl::kBlsAbts) == basic) {
                            r.answered = true;
                            r.answer = s;
                            return;
                        }
                }
            }
        });
    }
    // All adapters are added before a driver is loaded. One that cannot be added ends the run with
    // 2, whereas an adapter that later fails to start only counts as a failure.
    for (size_t i = 0; i < setup.adapters.size(); ++i) {
        if (!add_model(host, network.get(), setup.adapters[i], i, &models[i], &error)) {
            out << "adapter: " << error << "\n";
            return 2;
        }
        // The node has to be set before the adapter is started further down, and it can only be
        // set here because add_model creates the function.
        models[i].function->set_numa_node(setup.adapters[i].device_node);
    }
    if (network) {
        print_network(out, *network, setup, models);
        out << "\n";
    }

    Port& port = Port::of(host);
    std::vector<Miniport*> miniports;
    out << "Drivers\n";
    for (const DriverSpec& d : setup.drivers) {
        sim::storport::LoadOptions load;
        // The service name ties things together later: adapters find their driver by it, and debug
        // lines are filtered by it.
        load.service = d.service;
        Miniport* m = port.load(d.module, load, &error);
        if (!m) {
            out << "  " << d.module << ": not loaded: " << error << "\n";
            return 2;
        }
        miniports.push_back(m);
        out << "  " << std::left << std::setw(12) << m->name() << " service " << std::setw(10)
            << m->service() << " DriverEntry 0x" << hex(uint32_t(m->entry_status()), 8) << ", "
            << m->registrations().size() << " registration(s)"
            << (m->tracing_registered() ? ", software tracing" : "") << "\n";
    }

    std::vector<Adapter*> adapters;
    // Two views of the same adapters. The first list holds only those that started, in order; this
    // one keeps the index of setup.adapters and models and is null where the start failed. Code
    // that pairs an adapter with its model must use this one and test for null.
    std::vector<Adapter*> adapter_of(setup.adapters.size(), nullptr);
    out << "\nAdapters\n";
    int failures = 0;
    for (size_t i = 0; i < setup.adapters.size(); ++i) {
        // Finds the loaded driver whose service the adapter names. The lab description must name a
        // loaded service for each adapter, since m is used right after the search.
        Miniport* m = nullptr;
        for (Miniport* candidate : miniports)
            if (candidate->service() == setup.adapters[i].driver)
                m = candidate;
        sim::storport::StartOptions start;
        start.allow_msix = setup.adapters[i].msix;
        sim::PciFunction& fn = *models[i].function;
        // The host's clock is read on both sides of the start, so the figure is the virtual time
        // the driver's initialisation took, not the time it took on the real machine.
        const sim::Nanoseconds start_began = host.now();
        Adapter* adapter = m->start(fn, start, &error);
        const sim::Nanoseconds start_took = host.now() - start_began;
        if (!adapter) {
            // The run continues with the other adapters. The slot in adapter_of stays null, and
            // the failure alone makes the final result 1.
            ++failures;
            out << "  " << fn.name() << " " << hex(fn.vendor_id(), 4) << ":"
                << hex(fn.device_id(), 4) << "  " << m->name() << ": not started: " << error
                << "\n";
            continue;
        }
        adapters.push_back(adapter);
        adapter_of[i] = adapter;
        const PORT_CONFIGURATION_INFORMATION& config = adapter->config();
        out << "  " << std::left << std::setw(11) << adapter->device_name() << " " << std::setw(10)
            << m->name() << " " << fn.name() << " " << hex(fn.vendor_id(), 4) << ":"
            << hex(fn.device_id(), 4) << "  "
            << (adapter->msix()
                    ? "MSI-X " + std::to_string(adapter->message_count()) + " message(s)"
                    : std::string("line interrupt"))
            << (setup.topology.numa_nodes > 1 ? ", NUMA node " + std::to_string(fn.numa_node())
                                              : "")
            << ", " << unsigned(config.NumberOfBuses) << " bus(es), "
            << unsigned(config.MaximumNumberOfTargets) << " target(s) per bus, max transfer "
            << capacity_text(config.MaximumTransferLength) << ", " << config.NumberOfPhysicalBreaks
            << " SG elements; started in " << seconds_text(start_took) << " of virtual time\n";
    }

    // Reference point for the workload's start_after_ms, which therefore includes the time spent
    // settling.
    const sim::Nanoseconds started = host.now();

    // What the drivers that asked for it said while they booted (software tracing, debug print).
    for (const DriverSpec& d : setup.drivers) {
        if (!d.show_messages)
            continue;
        out << "\nMessages of " << d.service << " at boot\n";
        size_t shown = 0, more = 0;
        for (const sim::DebugLine& line : host.debug().lines()) {
            if (line.driver != d.service)
                continue;
            // Without verbose the first 40 lines of each service are shown and the rest only
            // counted. 45 lines thus give 40 and a note of 5 more.
            if (options.verbose || shown < kBootMessageLines) {
                out << "  " << line.text << "\n";
                ++shown;
            } else {
                ++more;
            }
        }
        if (more != 0)
            out << "  … " << more << " more lines (--verbose shows all)\n";
    }
    // Divides the messages in two: those printed above, and those with a later time, which the
    // second listing near the end shows.
    const sim::Nanoseconds boot_end = host.now();

    // Settle: the drivers' discovery raises its bus changes and Storport rescans; the LUN
    // table is printed only when that has stopped.
    auto activity = [&] {
        // One sum over all counters is enough because settle only asks whether it differs from the
        // last reading, not which part moved.
        uint64_t n = 0;
        for (Adapter* a : adapters)
            n += a->counters().bus_changes + a->counters().state_changes + a->counters().scans;
        for (const LabModel& m : models)
            if (m.port)
                n += m.port->counters().link_events;
        return n;
    };
    auto rescanning = [&] {
        for (Adapter* a : adapters)
            if (a->rescan_pending())
                return true;
        return false;
    };
    // Virtual time until the drivers' discovery has raised its bus changes and Storport's
    // rescans are done: no rescan pending and nothing changed for kSettleQuiet.
    // The bus changes and scans it counts are those of the run so far for the first, those of
    // the settle itself for a later one.
    auto settle = [&](const char* title, bool first) {
        uint64_t bus_changes = 0, scans = 0;
        for (Adapter* a : adapters) {
            // For a later settle the starting counts are subtracted first and the final ones added
            // after the loop. The subtraction wraps around in unsigned arithmetic and the addition
            // undoes it: 7 at the start and 9 at the end give 0 - 7 + 9 = 2.
            bus_changes -= first ? 0 : a->counters().bus_changes;
            scans -= first ? 0 : a->counters().scans;
        }
        const sim::Nanoseconds begin = host.now();
        uint64_t seen = activity();
        sim::Nanoseconds last_change = begin;
        bool settled = false;
        while (!settled && host.now() - begin < kSettleLimit) {
            host.run_for(kSettleStep);
            // A change is dated to the end of the step in which it was seen, so the quiet span is
            // measured from there and not from the exact moment of the event.
            if (activity() != seen) {
                seen = activity();
                last_change = host.now();
            }
            // Both conditions are needed. A rescan can be pending while the counters stand still,
            // and a quiet moment without a pending rescan can fall between two stages of
            // discovery.
            settled = !rescanning() && host.now() - last_change >= kSettleQuiet;
        }
        for (Adapter* a : adapters) {
            bus_changes += a->counters().bus_changes;
            scans += a->counters().scans;
        }
        char line[200];
        std::snprintf(line, sizeof line,
                      "\n%s: %s %.3f s of virtual time; %llu bus change(s), %llu scan(s)\n", title,
                      settled ? "settled in" : "not settled within",
                      double(host.now() - begin) / 1e9, (unsigned long long)bus_changes,
                      (unsigned long long)scans);
        out << line;
    };
    // Without a started adapter there is nothing to wait for, and the settle would only use up the
    // quiet span.
    if (!adapters.empty())
        settle("Settle", true);
    // Per cabled adapter, the LUNs the network presents to its host port against those
    // Storport's scans found; a run that misses one fails unless the lab expects fewer.
    auto compare = [&](const char* title) {
        bool any = false;
        for (size_t i = 0; i < models.size(); ++i) {
            // Needs both a cable and a started adapter. A model with a port also implies that the
            // network exists, which the call below dereferences.
            if (!models[i].port || !adapter_of[i])
                continue;
            if (!any)
                out << "\n" << title << "\n";
            any = true;
            const LunComparison c = compare_luns(*network, *models[i].port, *adapter_of[i]);
            // Counts the offered LUNs that were found, which is not the same as the size of the
            // LUN table. With 8 offered and 2 missing it is 6, whatever else the table holds.
            const size_t reached = c.offered.size() - c.missing.size();
            const std::optional<uint64_t>& expected = setup.adapters[i].expected_luns;
            out << "  " << std::left << std::setw(11) << adapter_of[i]->device_name() << " "
                << std::setw(8) << models[i].port->name() << " offered " << c.offered.size()
                << ", found " << reached << " of them (" << c.found << " in its LUN table)";
            if (expected)
                out << ", " << *expected << " expected";
            out << "\n";
            if (!c.missing.empty()) {
                constexpr size_t kNamed = 12;
                out << "    missing " << c.missing.size() << ":";
                for (size_t k = 0; k < c.missing.size() && k < kNamed; ++k)
                    out << (k == 0 ? " " : ", ") << c.missing[k];
                if (c.missing.size() > kNamed)
                    out << " … " << c.missing.size() - kNamed << " more";
                out << "\n";
            }
            // An expected count replaces the strict rule. With 8 offered and 6 reached the adapter
            // fails by default, passes when the lab expects 6 or fewer, and fails when it expects
            // 7. Finding more than expected is not a failure.
            if (expected ? reached < *expected : !c.missing.empty())
                ++failures;
        }
    };

    bool cabled = false;
    for (const LabModel& m : models)
        cabled = cabled || m.port;
    if (cabled) {
        out << "\nLinks\n";
        for (size_t i = 0; i < models.size(); ++i) {
            if (!models[i].port)
                continue;
            out << "  " << std::left << std::setw(8) << models[i].port->name() << " "
                << std::setw(11)
                << (adapter_of[i] ? adapter_of[i]->device_name() : std::string("not started"))
                << " " << std::setw(10) << setup.adapters[i].driver << " "
                << link_text(*models[i].port) << auth_text(*network, *models[i].port) << "\n";
            // Inside this loop the name means the host port and hides the Storport port declared
            // further up.
            const sim::fabric::HostPort& port = *models[i].port;
            std::string names = symbolic_names_text(
                port.port_id() != 0 ? network->name_server_entry(port.port_id()) : nullptr);
            // The indent repeats the widths of the three columns above and their blanks, 32 in
            // all, so the line starts under the link text. Changing a column means changing these
            // sums.
            if (!names.empty())
                out << "  " << std::string(8 + 1 + 11 + 1 + 10 + 1, ' ') << names << "\n";
            // The virtual ports (NPIV) logged in over this link, as the name server knows them.
            const std::vector<sim::fabric::PortId> ids = port.assigned_ids();
            // Starts at 1 because the first address is the port's own, which the link line has
            // already shown. An address the name server has no entry for is still listed, with "-"
            // for its name.
            for (size_t k = 1; k < ids.size(); ++k) {
                const sim::fabric::NameServerEntry* vp = network->name_server_entry(ids[k]);
                char id[16];
                std::snprintf(id, sizeof id, "%06x", ids[k]);
                out << "  " << std::string(8 + 1 + 11 + 1 + 10 + 1, ' ') << "virtual port " << id
                    << " " << (vp != nullptr ? wwn_text(vp->port_name) : std::string("-"))
                    << (vp != nullptr && vp->is_fc4_type(0x08) ? ", FCP registered" : "")
                    << (vp != nullptr && vp->registered_for_rscn ? ", RSCN registered" : "")
                    << "\n";
            }
        }
    }

    // Per Tavrin adapter, what its firmware saw of the driver's start, and Storport's timer.
    bool tavrins = false;
    for (size_t i = 0; i < models.size(); ++i) {
        if (!models[i].tavrin)
            continue;
        if (!tavrins)
            out << "\nAdapter firmware\n";
        tavrins = true;
        // May be null: the firmware state is shown for an adapter that did not start as well,
        // since that is where it helps to see how far the driver got. The timer and the ring
        // placement need the adapter and are guarded.
        Adapter* a = adapter_of[i];
        out << "  " << std::left << std::setw(11)
            << (a != nullptr ? a->device_name() : std::string("not started")) << " "
            << std::setw(10) << setup.adapters[i].driver << " "
            << tavrin_text(models[i].tavrin->state())
            << (a != nullptr && a->timer_armed() ? ", timer armed" : ", no timer") << "\n";
        if (a != nullptr)
            out << placement_text(models[i].tavrin->state(), *a, setup.topology);
        const std::string qos = tavrin_qos_text(models[i].tavrin->state());
        if (!qos.empty())
            out << "  " << std::string(11 + 1 + 10 + 1, ' ') << qos << "\n";
    }

    out << "\nLUNs\n";
    out << "  Adapter     Path Target  Lun  Type   Vendor    Product           Rev    Capacity     "
           "Block\n";
    size_t lun_count = 0;
    for (Adapter* adapter : adapters) {
        for (const sim::storport::Lun& lun : adapter->luns()) {
            ++lun_count;
            char line[200];
            std::snprintf(line, sizeof line,
                          "  %-11s %4u %6u %4u  %-6s %-9s %-17s %-6s %-12s %5u\n",
                          adapter->device_name().c_str(), lun.address.path, lun.address.target,
                          lun.address.lun, device_type_text(lun.device_type), lun.vendor.c_str(),
                          lun.product.c_str(), lun.revision.c_str(),
                          capacity_text(lun.blocks * lun.block_size).c_str(), lun.block_size);
            out << line;
        }
    }
    if (lun_count == 0)
        out << "  (none)\n";
    // Done after the table so that the missing LUNs can be read against it. It is called again
    // after the workload, and each call can add its own failures.
    compare("LUNs offered and found");

    // The drivers' delayed timer work (FDMI, per-target speeds) before the workload, when the
    // lab asks for it.
    if (setup.workload.enabled && setup.workload.start_after_ms > 0 && !adapters.empty()) {
        // The wait is counted from the adapters' start, not from now. With a start at 2 s, a delay
        // of 30000 ms and a settle that ended at 9 s, it runs 23 s more, to 32 s. If that moment
        // has passed there is no wait, and the line below reports the time really elapsed.
        const sim::Nanoseconds at = started + setup.workload.start_after_ms * sim::kMillisecond;
        if (host.now() < at)
            host.run_for(at - host.now());
        char line[120];
        std::snprintf(line, sizeof line, "\nWaited until %.3f s after the adapters started\n",
                      double(host.now() - started) / 1e9);
        out << line;
    }

    // Declared outside the block because the final result reads its errors and mismatches even
    // when the lab has no workload.
    WorkloadResult workload;
    if (setup.workload.enabled) {
        const WorkloadSpec& w = setup.workload;
        out << "\nWorkload: " << w.duration_ms << " ms of virtual time, " << w.queue_depth
            << " outstanding per LUN, ";
        if (w.interval_us != 0)
            out << "one issued every " << w.interval_us << " us per LUN, ";
        out << w.transfer_blocks << " blocks per request, " << w.read_percent << "% reads"
            << (w.verify ? ", data verified" : "") << "\n";
        const std::vector<WorkloadLun> luns = find_workload_luns(adapters, w);
        // Scheduled events count from here: the network's through the fabric's own builder,
        // the adapters' on their models.
        for (const LabEvent& e : setup.events) {
            // Events that name no adapter are the network's and go through fabric_events below.
            if (!e.adapter)
                continue;
            LabModel* model = &models[*e.adapter];
            // The callback keeps a pointer into models and a reference to the event in the lab
            // description, not copies. Both must stay in place until the event has run.
            host.schedule(
                e.at, [model, &e] { run_adapter_event(*model, e); }, "lab event " + e.what);
        }
        const json network_events = fabric_events(setup);
        // If adding the events throws, run_workload is not reached and the result keeps its
        // initial values. The report below is then still printed, and the counted failure makes
        // the run return 1.
        try {
            // Passes a description holding only the events to the builder that made the network,
            // which adds them to the existing one. It is skipped when there are none, which also
            // covers a lab without a network.
            if (!network_events.empty())
                sim::fabric::build_network(*network, json{{"events", network_events}});
            workload = run_workload(host, luns, w);
        } catch (const std::exception& e) {
            // Not expected: parse_lab ran the events on a trial network.
            out << "  events: " << e.what() << "\n";
            ++failures;
        }
        if (!setup.events.empty())
            out << "  " << setup.events.size() << " scheduled event(s)\n";
        double seconds = double(workload.virtual_ns) / 1e9;
        uint64_t ios = workload.reads + workload.writes;
        char line[200];
        std::snprintf(line, sizeof line,
                      "  I/Os %llu (reads %llu, writes %llu) from %u processor(s), errors %llu, "
                      "data mismatches %llu\n",
                      (unsigned long long)ios, (unsigned long long)workload.reads,
                      (unsigned long long)workload.writes, workload.processors_used,
                      (unsigned long long)workload.errors, (unsigned long long)workload.mismatches);
        out << line;
        // A workload that took no virtual time has no rate, and the test avoids a division by
        // zero. The MB here are 1000000 bytes, unlike the units of 1024 in capacity_text.
        if (seconds > 0) {
            std::snprintf(line, sizeof line, "  %.1f MB/s, %.0f I/Os per second of virtual time\n",
                          double(workload.bytes) / seconds / 1e6, double(ios) / seconds);
            out << line;
        }
        std::snprintf(line, sizeof line, "  virtual time %.3f ms, real time %.3f s\n",
                      double(workload.virtual_ns) / 1e6, workload.real_seconds);
        out << line;
        if (!workload.luns.empty())
            print_workload_report(out, workload);
        for (const std::string& e : workload.first_errors)
            out << "  " << e << "\n";
    }

    // The workload's events may have disturbed links or adapters, so discovery gets a second
    // chance to finish before the LUNs are compared again. With false the settle line counts only
    // the bus changes and scans of this phase.
    if (setup.workload.enabled && !adapters.empty()) {
        settle("Settle after the workload", false);
        compare("LUNs offered and found after the workload");
    }

    // The lab's user-mode programs, one after the other, in the current directory.
    for (const ProgramSpec& p : setup.programs) {
        sim::win32::ProgramOptions program;
        program.args = p.args;
        program.working_directory = options.program_directory;
        program.wmi_hosts = p.wmi_hosts;
        // Times in the description are milliseconds and the program options take virtual
        // nanoseconds, so 250 becomes 250000000. The conversion to Nanoseconds comes before the
        // multiplication so that it is done in that type.
        for (const ProgramSpec::Key& k : p.keys)
            program.keys.push_back(
                {k.key, sim::Nanoseconds(k.at_ms) * sim::kMillisecond, k.after_polls});
        for (const ProgramSpec::Interrupt& i : p.interrupts) {
            program.interruptions.push_back(
                {i.console_event ? sim::win32::Interruption::Kind::ConsoleEvent
                                 : sim::win32::Interruption::Kind::Signal,
                 i.number, sim::Nanoseconds(i.at_ms) * sim::kMillisecond});
        }
        out << "\nProgram " << p.module;
        for (const std::string& a : p.args)
            out << " " << a;
        out << "\n";
        for (const std::string& c : p.withdrawn_classes) {
            out << "  WMI class " << c << " withdrawn\n";
            // The classes are withdrawn only for this program. They are restored directly after it
            // returns, before its result is looked at, so a program that did not run leaves
            // nothing withdrawn for the next one.
            sim::wmi::Service::of(host).withdraw_class(c);
        }
        const sim::Nanoseconds began = host.now();
        const sim::win32::ProgramResult r = sim::win32::run_program(host, p.module, program);
        for (const std::string& c : p.withdrawn_classes)
            sim::wmi::Service::of(host).restore_class(c);
        // Only a program that could not be run counts as a failure. The exit code, the blocks and
        // the handles left open are printed but do not affect the result of the lab.
        if (!r.ran) {
            out << "  not run: " << r.error << "\n";
            ++failures;
            continue;
        }
        // The output is split again to indent it. A last line without a newline is still printed.
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);)
            out << "  " << line << "\n";
        out << "  exit code " << r.exit_code << " after " << seconds_text(host.now() - began)
            << " of virtual time; " << r.leaked_blocks << " block(s) and " << r.open_handles
            << " handle(s) left open\n";
    }

    // These reports come after the workload and the programs, so they cover what the drivers
    // registered or set over the whole run up to here.
    if (network)
        print_fdmi(out, *network);
    bool speeds = false;
    for (size_t i = 0; i < models.size(); ++i) {
        if (!models[i].tavrin || models[i].tavrin->state().target_speeds.empty())
            continue;
        if (!speeds)
            out << "\nPer-target link speeds set in the firmware\n";
        speeds = true;
        print_target_speeds(out,
                            adapter_of[i] != nullptr ? adapter_of[i]->device_name() : "not started",
                            models[i].tavrin->state());
    }
    if (network)
        print_protected_luns(out, *network);

    // Printed while the adapters still exist and before they are stopped, so the calls made during
    // the stop are not part of it.
    if (options.verbose) {
        out << "\nStorport call log\n";
        for (Adapter* adapter : adapters) {
            out << "  " << adapter->device_name() << "\n";
            for (const sim::storport::CallLogEntry& entry : adapter->call_log())
                out << "    " << sim::storport::describe(entry) << "\n";
        }
    }

    // And what they said from then on (the settle and the workload with its events).
    for (const DriverSpec& d : setup.drivers) {
        if (!d.show_messages)
            continue;
        out << "\nMessages of " << d.service << " after boot\n";
        // Takes lines strictly later than the end of the boot. Messages from stopping and
        // unloading come after this point and appear only in the messages file, if one was asked
        // for.
        for (const sim::DebugLine& line : host.debug().lines())
            if (line.driver == d.service && line.time > uint64_t(boot_end))
                out << "  " << line.text << "\n";
    }

    // Entries stand in the order the tap saw the requests. One still open when the run gets here
    // is shown with "no answer".
    if (!fabric_requests.empty()) {
        out << "\nFabric requests to the host ports\n";
        for (const FabricRequest& r : fabric_requests) {
            char when[32];
            std::snprintf(when, sizeof when, "%10.3f ms", double(r.time) / 1e6);
            out << "  " << when << "  " << std::left << std::setw(8) << r.port << " "
                << request_text(r.request) << " from " << hex(r.request.s_id, 6) << ": "
                << answer_text(r) << "\n";
        }
    }

    out << "\nShutdown\n";
    // All adapters are stopped before a driver is unloaded, because several adapters can share one
    // driver and stopping still calls into it.
    for (Adapter* adapter : adapters)
        adapter->stop();
    for (Miniport* m : miniports)
        m->unload();
    // The capture is closed only after the stop, so the frames the drivers send while shutting
    // down are still in it, as far as the size limit allows.
    if (network && !options.capture_file.empty()) {
        const sim::fabric::CaptureStats stats = network->stop_capture();
        out << "  capture written to " << options.capture_file << "\n";
        if (stats.frames_not_written != 0) {
            char line[200];
            std::snprintf(line, sizeof line,
                          "  capture stopped at its limit of %llu MB at %.3f s of virtual time: "
                          "%llu later frame(s) not written\n",
                          (unsigned long long)options.capture_limit_mb,
                          double(stats.limit_reached_at) / 1e9,
                          (unsigned long long)stats.frames_not_written);
            out << line;
        }
    }
    // Written after the unload so that the file holds the messages of the shutdown too. A file
    // that cannot be written fails the run but does not cut the remaining report short.
    if (!options.messages_file.empty()) {
        if (write_messages(options.messages_file, host.debug().lines()))
            out << "  messages written to " << options.messages_file << "\n";
        else {
            out << "  messages: " << options.messages_file << " cannot be written\n";
            ++failures;
        }
    }
    // Saved after the unload, so values the drivers wrote on their way out are kept for the next
    // run that names the same file. The parameters set from the lab description are saved along
    // with them.
    if (!options.registry_file.empty() && !host.registry().save(options.registry_file, &error)) {
        out << "  registry: " << error << "\n";
        ++failures;
    }
    size_t events = host.event_log().records().size();
    out << "  adapters stopped, drivers unloaded; " << events << " event-log entr"
        << (events == 1 ? "y" : "ies") << ", " << host.warnings().size() << " warning(s), "
        << violations << " rule(s) broken\n";
    // Warnings are listed for the reader and do not change the result, unlike broken rules.
    for (const sim::Warning& w : host.warnings())
        out << "  warning: " << w.driver << ": " << w.call << ": " << w.message << "\n";
    double real =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
    char line[120];
    std::snprintf(line, sizeof line, "  virtual time %.3f s, real time %.3f s\n",
                  double(host.now()) / 1e9, real);
    out << line;

    // Four things decide the result: counted failures, broken rules, I/O errors and data
    // mismatches. Retried requests, a settle that ran into its limit and a program's exit code are
    // visible only in the text.
    bool ok = failures == 0 && violations == 0 && workload.errors == 0 && workload.mismatches == 0;
    return ok ? 0 : 1;
}

}  // namespace lab
