// The "nvme" object of a lab file's target entry: the port's PRLI functions, its subsystems
// with namespaces and discovery records, and a schedule of NVMe faults and changes (schema in
// sim/fabric/README.md). Builds through the public NVMe API only.
#include <nlohmann/json.hpp>

#include <set>

#include "sim/fabric/lab.h"
#include "sim/fabric/lab_fields.h"
#include "sim/fabric/nvme/nvme.h"

namespace sim::fabric {

using nlohmann::json;
using namespace labfile;

namespace {

// Turns the JSON of one NVMe port into the config structs of nvme.h, creates the port and queues
// its timed events on the fabric's host. nvme_lab_port drives the steps: subsystems are parsed
// first, along with their namespaces and extra discovery records, then the port is made, and
// events come last because checking one may look up a subsystem on the finished port. A path
// string grows with each level down, as in w.subsystems[0].namespaces[1], so that an error can
// name the element it concerns.
std::string at(const std::string& where, const char* list, size_t i) {
    return where + "." + list + "[" + std::to_string(i) + "]";
}

// Serves both the namespaces listed in a subsystem and the one an add_namespace event brings, so a
// new key or check here applies to both.
nvme::NamespaceConfig parse_namespace(const json& n, const std::string& where) {
    nvme::NamespaceConfig c;
    c.nsid = uint32_t(number(n, "nsid", c.nsid, where));
    c.block_size = uint32_t(number(n, "block_size", c.block_size, where));
    // Has to precede the size_gib conversion, which divides by block_size; this check rules out a
    // zero divisor.
    if (c.block_size != 512 && c.block_size != 4096)
        fail(where + ".block_size", "512 or 4096");
    c.blocks = number(n, "blocks", c.blocks, where);
    // size_gib wins over blocks when both are given. Example: size_gib 2 with 4096-byte blocks is
    // 2 << 30 = 2147483648 bytes, so 524288 blocks.
    if (n.contains("size_gib"))
        c.blocks = (number(n, "size_gib", 0, where) << 30) / c.block_size;
    c.dps = uint8_t(number(n, "dps", c.dps, where));
    c.rescap = uint8_t(number(n, "rescap", c.rescap, where));
    // An EUI-64 is 64 bits wide like a WWN, so the WWN parser is reused; 0 stands for none.
    c.eui64 = n.contains("eui64") ? parse_wwn(n["eui64"]) : 0;
    std::string nguid = text(n, "nguid", "", where);
    if (!nguid.empty() && nguid.size() != 32)
        fail(where + ".nguid", "32 hex digits");
    // Two hex digits make one byte, in the order written: i = 0 fills nguid[0] and i = 30 fills
    // nguid[15]. The length check above keeps the index inside the 16-byte array.
    for (size_t i = 0; i + 1 < nguid.size(); i += 2)
        c.nguid[i / 2] = uint8_t(std::stoi(nguid.substr(i, 2), nullptr, 16));
    return c;
}

nvme::SubsystemConfig parse_subsystem(const json& s, const std::string& where) {
    nvme::SubsystemConfig c;
    // Read before the nqn, because the flag decides that key's fallback: a discovery subsystem may
    // omit its nqn and gets the well-known one.
    c.discovery = flag(s, "discovery", false, where);
    c.nqn = text(s, "nqn", c.discovery ? nvme::kDiscoveryNqn : "", where);
    if (c.nqn.empty())
        fail(where, "a subsystem needs an nqn");
    c.vid = uint16_t(number(s, "vid", c.vid, where));
    c.ssvid = uint16_t(number(s, "ssvid", c.ssvid, where));
    c.serial = text(s, "serial", c.serial, where);
    c.model = text(s, "model", c.model, where);
    c.firmware = text(s, "firmware", c.firmware, where);
    c.oui = uint32_t(number(s, "oui", c.oui, where));
    c.mdts = uint8_t(number(s, "mdts", c.mdts, where));
    c.oncs = uint16_t(number(s, "oncs", c.oncs, where));
    c.write_cache = flag(s, "write_cache", c.write_cache, where);
    c.lpa = uint8_t(number(s, "lpa", c.lpa, where));
    c.npss = uint8_t(number(s, "npss", c.npss, where));
    c.nn = uint32_t(number(s, "nn", c.nn, where));
    c.kas = uint16_t(number(s, "kas", c.kas, where));
    c.mqes = uint16_t(number(s, "mqes", c.mqes, where));
    c.cap_timeout = uint8_t(number(s, "cap_timeout", c.cap_timeout, where));
    c.mpsmin = uint8_t(number(s, "mpsmin", c.mpsmin, where));
    // The file gives microseconds while the config holds Nanoseconds, so the default is divided
    // down and the result multiplied back: the 1 ms default goes in as 1000 and comes out as 1 ms.
    c.ready_delay = Nanoseconds(number(s, "ready_delay_us", c.ready_delay / kMicrosecond, where)) *
                    kMicrosecond;
    c.max_io_queues = uint16_t(number(s, "max_io_queues", c.max_io_queues, where));
    c.max_controllers = uint16_t(number(s, "max_controllers", c.max_controllers, where));
    c.composite_temperature = uint16_t(number(s, "temperature", c.composite_temperature, where));
    c.percentage_used = uint8_t(number(s, "percentage_used", c.percentage_used, where));
    c.list_fabric_subsystems = flag(s, "list_fabric_subsystems", true, where);
    // contains() is tested first because operator[] on a const json must not be given a missing
    // key; without the list the loop ends at once.
    for (size_t i = 0; s.contains("namespaces") && i < s["namespaces"].size(); ++i)
        c.namespaces.push_back(parse_namespace(s["namespaces"][i], at(where, "namespaces", i)));
    for (size_t i = 0; s.contains("extra_entries") && i < s["extra_entries"].size(); ++i) {
        const json& e = s["extra_entries"][i];
        std::string w = at(where, "extra_entries", i);
        nvme::DiscoveryEntry d;
        d.trtype = uint8_t(number(e, "trtype", d.trtype, w));
        d.adrfam = uint8_t(number(e, "adrfam", d.adrfam, w));
        d.subtype = uint8_t(number(e, "subtype", d.subtype, w));
        d.portid = uint16_t(number(e, "portid", d.portid, w));
        d.cntlid = uint16_t(number(e, "cntlid", d.cntlid, w));
        d.asqsz = uint16_t(number(e, "asqsz", d.asqsz, w));
        d.trsvcid = text(e, "trsvcid", d.trsvcid, w);
        d.subnqn = text(e, "subnqn", "", w);
        d.traddr = text(e, "traddr", "", w);
        // "count": n records, the NQNs numbered ".0", ".1", ...
        unsigned count = unsigned(number(e, "count", 1, w));
        // With count 40, subnqn "x" becomes x.0 to x.39. A count of 1 keeps the name without a
        // suffix, and 0 adds no record.
        for (unsigned k = 0; k < count; ++k) {
            nvme::DiscoveryEntry copy = d;
            if (count > 1)
                copy.subnqn += "." + std::to_string(k);
            c.extra_entries.push_back(copy);
        }
    }
    return c;
}

// Builds the key that says which commands a fault hits. The admin queue is the default, so a fault
// on I/O commands needs "admin": false; fctype matters for Fabrics commands, opcode 0x7F.
nvme::CommandKind parse_kind(const json& e, const std::string& where) {
    nvme::CommandKind k;
    k.admin = flag(e, "admin", true, where);
    k.opcode = uint8_t(number(e, "opcode", 0, where));
    k.fctype = uint8_t(number(e, "fctype", 0, where));
    return k;
}

// Called twice for an event that names a subsystem: at load, to reject an unknown name, and again
// when the event fires, to get the object to change.
nvme::Subsystem& subsystem_named(nvme::NvmePort& port, const json& e, const std::string& where) {
    nvme::Subsystem* s = port.subsystem(text(e, "subsystem", "", where));
    if (!s)
        fail(where, "unknown subsystem");
    return *s;
}

// Checks the event now, runs it at its time.
void schedule_nvme_event(Fabric& f, nvme::NvmePort& port, const json& e, const std::string& w) {
    // Each name here needs its own branch in the callback below. The final else there stands for
    // "command", so a name added only here would run as a command fault.
    static const std::set<std::string> known = {
        "remove_namespace", "add_namespace",     "set_nn",  "disconnect",
        "reject_ls",        "fail_ls",           "command", "keep_alive_silent",
        "never_ready",      "ready_never_clears"};
    std::string what = text(e, "do", "", w);
    if (!known.count(what))
        fail(w, "unknown NVMe event " + what);
    // The five events excluded here act on the port as a whole. For the others the lookup is made
    // just for its check, so a wrong name stops the load and not the running simulation.
    if (what != "disconnect" && what != "reject_ls" && what != "fail_ls" && what != "command" &&
        what != "keep_alive_silent")
        subsystem_named(port, e, w);
    if (what == "add_namespace" && !e.contains("namespace"))
        fail(w, "add_namespace needs a namespace");
    if (what == "command") {
        // Checked here because the callback maps whatever is neither drop nor short_transfer to a
        // status fault, which would hide a misspelt action.
        std::string action = text(e, "action", "status", w);
        if (action != "status" && action != "drop" && action != "short_transfer")
            fail(w + ".action", "status, drop or short_transfer");
    }
    // The two keys add up: at_ms 1 with at_us 500 means 1500 microseconds. With neither, the time
    // is 0.
    Nanoseconds when = Nanoseconds(number(e, "at_ms", 0, w)) * kMillisecond +
                       Nanoseconds(number(e, "at_us", 0, w)) * kMicrosecond;
    nvme::NvmePort* p = &port;
    // The callback runs after this function has returned, so it owns copies of the event, its path
    // and its name. The port is held by address and must still exist when the event fires.
    json event = e;
    f.host().schedule(
        when,
        [p, event, w, what] {
            // Arguments are read from the copied event at firing time. The disconnect branch walks
            // the vector that associations() returns by value, so ending an association does not
            // disturb the loop.
            if (what == "remove_namespace")
                subsystem_named(*p, event, w)
                    .remove_namespace(uint32_t(number(event, "nsid", 0, w)));
            else if (what == "add_namespace")
                subsystem_named(*p, event, w)
                    .add_namespace(parse_namespace(event["namespace"], w + ".namespace"));
            else if (what == "set_nn")
                subsystem_named(*p, event, w).set_nn(uint32_t(number(event, "nn", 0, w)));
            else if (what == "never_ready")
                subsystem_named(*p, event, w).set_never_ready(flag(event, "on", true, w));
            else if (what == "ready_never_clears")
                subsystem_named(*p, event, w).set_ready_never_clears(flag(event, "on", true, w));
            else if (what == "keep_alive_silent")
                p->set_keep_alive_silent(flag(event, "on", true, w));
            else if (what == "disconnect")
                for (const nvme::AssociationState& a : p->associations())
                    p->disconnect(a.id);
            else if (what == "fail_ls")
                p->fail_next_ls(uint8_t(number(event, "ls", 0, w)),
                                unsigned(number(event, "count", 1, w)));
            else if (what == "reject_ls")
                p->reject_next_ls(uint8_t(number(event, "ls", 0, w)),
                                  uint8_t(number(event, "reason", lsrjt::kUnableToPerform, w)),
                                  uint8_t(number(event, "explanation", 0, w)),
                                  unsigned(number(event, "count", 1, w)));
            else {
                nvme::CommandFault fault;
                std::string action = text(event, "action", "status", w);
                fault.action = action == "drop" ? nvme::CommandFault::Action::kDrop
                               : action == "short_transfer"
                                   ? nvme::CommandFault::Action::kShortTransfer
                                   : nvme::CommandFault::Action::kStatus;
                fault.sct = uint8_t(number(event, "sct", 0, w));
                // Falls back to the struct's own 0x06, internal error, so a command event with
                // neither sct nor sc still completes with an error and not with success.
                fault.sc = uint8_t(number(event, "sc", fault.sc, w));
                fault.dnr = flag(event, "dnr", false, w);
                // Has a meaning for short_transfer alone, as the byte count the ERSP reports.
                fault.transferred = uint32_t(number(event, "bytes", 0, w));
                fault.count = unsigned(number(event, "count", 1, w));
                p->fault_next_command(parse_kind(event, w), fault);
            }
        },
        "lab nvme event");
}

}  // namespace

// Expects port to hold the target's general settings already and adds the NVMe part to a copy.
// Returns the Target beneath the new service, which is the object the Fabric attaches.
Target& nvme_lab_port(Fabric& f, const TargetConfig& port, const json& n, const std::string& w) {
    nvme::NvmePortConfig c;
    c.port = port;
    c.target = flag(n, "target", true, w);
    c.initiator = flag(n, "initiator", false, w);
    // Assigned only if the key exists. An unset optional lets the port derive the discovery
    // function from its subsystems, whereas an explicit false overrides that.
    if (n.contains("discovery"))
        c.discovery = flag(n, "discovery", false, w);
    c.portid = uint16_t(number(n, "portid", c.portid, w));
    for (size_t i = 0; n.contains("subsystems") && i < n["subsystems"].size(); ++i)
        c.subsystems.push_back(parse_subsystem(n["subsystems"][i], at(w, "subsystems", i)));
    // Subsystems must be complete in c by now, since the port is built from it; the events below
    // then resolve their names against this port.
    nvme::NvmePort& p = nvme::add_nvme_port(f, c);
    for (size_t i = 0; n.contains("events") && i < n["events"].size(); ++i)
        schedule_nvme_event(f, p, n["events"][i], at(w, "events", i));
    return p.target();
}

}  // namespace sim::fabric
