// Reading the "network" object of a lab file into a Fabric (schema in README.md). Only the
// public Fabric API is used, so a lab built from a file and one built in code are the same.
#include "sim/fabric/lab.h"
#include "sim/fabric/lab_fields.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

namespace sim::fabric {

using nlohmann::json;

namespace labfile {

// Turns the JSON description of a network into calls on a Fabric. Text is parsed and handed to
// build_network, which works through the sections in a fixed order, because later ones look up
// switches, networks and ports made by earlier ones. Small readers take an object, a key and a
// location string, so that a bad value ends in a LabError naming its place. Events are checked in
// part at load, then scheduled as closures that look up their names when they run. An error
// partway leaves in the fabric what was added before it.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw LabError(where + ": " + what);
}

// A count, address or code: a JSON integer of zero or more, or a string holding one (decimal, or
// 0x hex). A negative value is refused rather than wrapped into a huge one.
uint64_t parse_number(const json& v, const std::string& where) {
    if (v.is_number_unsigned())
        return v.get<uint64_t>();
    // The library may hold a whole number as signed, for example one set from code, so a signed
    // value of zero or more is taken too.
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return uint64_t(v.get<int64_t>());
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // std::stoull itself accepts leading spaces and a sign, and would wrap "-1" into a huge
        // value. Asking for a digit first keeps those strings out.
        if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
            try {
                size_t used = 0;
                // Base 0 lets the prefix decide: "16" and "0x10" both give 16, while a leading
                // zero means octal, so "010" gives 8.
                uint64_t n = std::stoull(s, &used, 0);
                // Text left over after the number, as in "12ab", leads to the failure below. So
                // does a value too large for 64 bits, whose exception is swallowed here.
                if (used == s.size())
                    return n;
            } catch (const std::exception&) {
            }
        }
    }
    fail(where, "expected a number, got " + v.dump());
}

// The fallback is used only when the key is absent. A key present with null or another wrong type
// fails, and the message names the key after the object's own place.
uint64_t number(const json& obj, const char* key, uint64_t fallback, const std::string& where) {
    auto it = obj.find(key);
    return it == obj.end() ? fallback : parse_number(*it, where + "." + key);
}

bool flag(const json& obj, const char* key, bool fallback, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end())
        return fallback;
    // Only JSON true and false count; 0, 1 and "true" are refused rather than converted.
    if (!it->is_boolean())
        fail(where + "." + key, "expected true or false");
    return it->get<bool>();
}

std::string text(const json& obj, const char* key, const std::string& fallback,
                 const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end())
        return fallback;
    // A number is not turned into text, so a name such as 12 has to be written in quotes.
    if (!it->is_string())
        fail(where + "." + key, "expected a string");
    return it->get<std::string>();
}

}  // namespace labfile

namespace {

using namespace labfile;

// A missing name and an empty one fail alike, since the fallback is itself the empty string.
std::string required_name(const json& obj, const std::string& where) {
    std::string n = text(obj, "name", "", where);
    if (n.empty())
        fail(where, "needs a name");
    return n;
}

// A secret: "hex:00112233..." for bytes, anything else as text.
std::string secret(const json& obj, const char* key, const std::string& where) {
    std::string s = text(obj, key, "", where);
    if (s.rfind("hex:", 0) != 0)
        return s;
    // The four characters of the prefix must be followed by at least one digit pair. The total
    // length is even exactly when the digits are, so it can be tested without removing the prefix.
    if (s.size() == 4 || s.size() % 2 != 0 ||
        s.find_first_not_of("0123456789abcdefABCDEF", 4) != std::string::npos)
        fail(where + "." + key, "expected text, or hex: followed by pairs of hex digits");
    std::string out;
    // Each pair becomes one byte, so "hex:0a1b" gives the two bytes 0x0A and 0x1B. The result may
    // hold zero bytes, which std::string keeps.
    for (size_t i = 4; i + 1 < s.size(); i += 2)
        out.push_back(char(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

uint8_t els_code(const json& v, const std::string& where) {
    static const std::map<std::string, uint8_t> names = {
        {"PLOGI", els::kPlogi}, {"FLOGI", els::kFlogi}, {"LOGO", els::kLogo},
        {"PRLI", els::kPrli},   {"PRLO", els::kPrlo},   {"FDISC", els::kFdisc},
        {"ADISC", els::kAdisc}, {"PDISC", els::kPdisc}, {"SCR", els::kScr},
        {"RSCN", els::kRscn},   {"RNID", els::kRnid},   {"RLS", els::kRls},
        {"ECHO", els::kEcho},   {"REC", els::kRec},     {"RTV", els::kRtv},
        {"RDP", els::kRdp},     {"RLIR", els::kRlir},   {"AUTH_ELS", els::kAuth},
        {"FAN", els::kFan},     {"EVFP", els::kEvfp}};
    // Names are matched exactly, capitals included. A string that is not in the table falls
    // through to parse_number, so "0x03" works as well as "PLOGI", and a misspelt name fails there
    // as not being a number.
    if (v.is_string())
        if (auto it = names.find(v.get<std::string>()); it != names.end())
            return it->second;
    return uint8_t(parse_number(v, where));
}

// Works like els_code but with 16-bit codes: "GID_FT", "0x0171" and 369 all give the same command.
uint16_t ct_code(const json& v, const std::string& where) {
    static const std::map<std::string, uint16_t> names = {
        {"GA_NXT", 0x0100},  {"GPN_ID", 0x0112}, {"GNN_ID", 0x0113},  {"GFT_ID", 0x0117},
        {"GFPN_ID", 0x011C}, {"GFF_ID", 0x011F}, {"GID_PN", 0x0121},  {"GID_FT", 0x0171},
        {"GPN_FT", 0x0172},  {"GNN_FT", 0x0173}, {"RNN_ID", 0x0213},  {"RFT_ID", 0x0217},
        {"RSPN_ID", 0x0218}, {"RFF_ID", 0x021F}, {"RSNN_NN", 0x0239}, {"RHBA", 0x0200},
        {"RPRT", 0x0210},    {"RPA", 0x0211},    {"DHBA", 0x0300},    {"DPRT", 0x0310},
        {"GPSC", 0x0127},    {"GFO", 0x0103}};
    if (v.is_string())
        if (auto it = names.find(v.get<std::string>()); it != names.end())
            return it->second;
    return uint16_t(parse_number(v, where));
}

// Host ports are searched before targets, so if both have the same name the host port is returned.
// The reference is never to a missing port, as fail() throws.
Port& port_named(Fabric& f, const std::string& name, const std::string& where) {
    if (auto hp = f.find_host_port(name))
        return *hp;
    if (Target* t = f.find_target(name))
        return *t;
    fail(where, "no port named " + name);
}

// Joins a port to what the object names. The keys are tried in the order switch, loop, peer, fcoe,
// and the first one present decides; the others are then not read.
void attach(Fabric& f, Port& port, const json& a, const std::string& where) {
    if (!a.is_object())
        fail(where, "expected an attach object");
    try {
        if (a.contains("switch")) {
            Switch* sw = f.find_switch(text(a, "switch", "", where));
            if (!sw)
                fail(where, "no switch " + a["switch"].dump());
            // -1 stands for a switch port number that was not given.
            f.attach(port, *sw, a.contains("port") ? int(number(a, "port", 0, where)) : -1);
        } else if (a.contains("loop")) {
            Loop* l = f.find_loop(text(a, "loop", "", where));
            if (!l)
                fail(where, "no loop " + a["loop"].dump());
            f.attach(port, *l);
        } else if (a.contains("peer")) {
            f.connect_point_to_point(port, port_named(f, text(a, "peer", "", where), where));
        } else if (a.contains("fcoe")) {
            FcoeNetwork* n = f.find_fcoe_network(text(a, "fcoe", "", where));
            // The cast gives null for a target, and that is how the restriction to host ports
            // below is checked.
            auto* hp = dynamic_cast<HostPort*>(&port);
            if (!n)
                fail(where, "no FCoE network " + a["fcoe"].dump());
            if (!hp)
                fail(where, "only host ports attach to FCoE networks");
            f.attach(*hp, *n);
        } else {
            fail(where, "attach needs switch, loop, peer or fcoe");
        }
    } catch (const std::invalid_argument& e) {
        // The Fabric reports a refused attachment with std::invalid_argument, which knows nothing
        // of the lab file. Failing again here adds the place.
        fail(where, e.what());
    }
}

// Reads the settings a switch uses for authentication. Fields not given keep the defaults of
// AuthConfig, or the fallback written here.
AuthConfig parse_auth(const json& a, const std::string& where) {
    AuthConfig c;
    c.required = flag(a, "required", false, where);
    c.host_secret = secret(a, "host_secret", where);
    c.switch_secret = secret(a, "switch_secret", where);
    c.switch_auth_name = a.contains("name") ? parse_wwn(a["name"]) : 0;
    if (a.contains("hashes")) {
        // A list in the file replaces the default hashes instead of adding to them, and its order
        // is kept. The DH groups below are treated the same way.
        c.hashes.clear();
        for (const json& h : a["hashes"]) {
            std::string s = h.is_string() ? h.get<std::string>() : "";
            if (s == "md5")
                c.hashes.push_back(dhchap::kHashMd5);
            else if (s == "sha1")
                c.hashes.push_back(dhchap::kHashSha1);
            else
                c.hashes.push_back(uint32_t(parse_number(h, where + ".hashes")));
        }
    }
    if (a.contains("dh_groups")) {
        c.dh_groups.clear();
        for (const json& g : a["dh_groups"])
            c.dh_groups.push_back(uint32_t(parse_number(g, where + ".dh_groups")));
    }
    if (a.contains("challenge_group")) {
        c.challenge_group = int(number(a, "challenge_group", 0, where));
        // The range is tested only when the key is present, so the default of AuthConfig is not
        // held to 1-4.
        if (c.challenge_group < 1 || c.challenge_group > 4)
            fail(where, "challenge_group is a DH group of 1-4");
    }
    static const std::map<std::string, AuthBehaviour> behaviours = {
        {"normal", AuthBehaviour::kNormal},
        {"wrong_response", AuthBehaviour::kWrongResponse},
        {"reject", AuthBehaviour::kReject},
        {"reject_reply", AuthBehaviour::kRejectReply},
        {"collide", AuthBehaviour::kCollide},
        {"silent", AuthBehaviour::kSilent},
        {"zero_dh_value", AuthBehaviour::kZeroDhValue},
        {"repeat_message", AuthBehaviour::kRepeatMessage}};
    std::string b = text(a, "behaviour", "normal", where);
    auto it = behaviours.find(b);
    // An unknown word is an error and does not fall back to normal, so a misspelt behaviour cannot
    // pass unnoticed.
    if (it == behaviours.end())
        fail(where, "unknown behaviour " + b);
    c.behaviour = it->second;
    c.reject_reason = uint8_t(number(a, "reject_reason", c.reject_reason, where));
    c.reject_explanation = uint8_t(number(a, "reject_explanation", c.reject_explanation, where));
    return c;
}

// Bytes given as {"size": N, "at": {"offset": "hex bytes", ...}}: N zero bytes with the
// patches written at their offsets (decimal or 0x-prefixed), each inside the N bytes.
std::vector<uint8_t> parse_patched_bytes(const json& b, const std::string& where) {
    if (!b.is_object())
        fail(where, "expected {\"size\": N, \"at\": {offset: hex bytes}}");
    std::vector<uint8_t> out(number(b, "size", 0, where), 0);
    auto at = b.find("at");
    // Without patches the result is simply the zero bytes.
    if (at == b.end())
        return out;
    if (!at->is_object())
        fail(where + ".at", "expected an object of offsets");
    for (const auto& [offset, bytes] : at->items()) {
        const std::string w = where + ".at." + offset;
        // JSON object keys are strings, so the offset is wrapped as a JSON value again to go
        // through parse_number, which lets "16" and "0x10" name the same place.
        const uint64_t first = parse_number(json(offset), w);
        if (!bytes.is_string())
            fail(w, "expected hex bytes");
        const std::string hex = bytes.get<std::string>();
        if (hex.empty() || hex.size() % 2 != 0 ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            fail(w, "expected an even number of hex digits");
        // The length is compared with the room left, because first plus the length could overflow
        // for a huge offset. With size 8 and offset 6 there is room for 2 bytes, so a patch of 3
        // is refused.
        if (first > out.size() || hex.size() / 2 > out.size() - first)
            fail(w, "the bytes end beyond the size");
        // Two digits make one byte, so the digit index is halved: at offset 6, the digits at index
        // 2 and 3 go to out[7].
        for (size_t i = 0; i < hex.size(); i += 2)
            out[first + i / 2] = uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Reads one LUN entry. Its "count" is not handled here; build_network repeats the result for that.
LunConfig parse_lun(const json& l, const std::string& where) {
    LunConfig c;
    c.lun = number(l, "lun", 0, where);
    c.block_size = uint32_t(number(l, "block_size", c.block_size, where));
    c.blocks = number(l, "blocks", c.blocks, where);
    // A size in GiB replaces "blocks" when both are given. It needs the block size read above: 1
    // GiB in blocks of 512 bytes is 2097152 blocks.
    if (l.contains("size_gib"))
        c.blocks = number(l, "size_gib", 1, where) * (1ull << 30) / c.block_size;
    c.peripheral_type = uint8_t(number(l, "peripheral_type", c.peripheral_type, where));
    c.protection_type = uint8_t(number(l, "protection", 0, where));
    if (c.protection_type > 3)
        fail(where, "protection type is 0 to 3");
    std::string addressing = text(l, "addressing", "peripheral", where);
    if (addressing == "peripheral")
        c.addressing = LunAddressing::kPeripheral;
    else if (addressing == "flat")
        c.addressing = LunAddressing::kFlat;
    else if (addressing == "extended")
        c.addressing = LunAddressing::kExtended;
    else
        fail(where, "unknown addressing " + addressing);
    c.vendor = text(l, "vendor", c.vendor, where);
    c.product = text(l, "product", c.product, where);
    c.revision = text(l, "revision", c.revision, where);
    c.serial = text(l, "serial", "", where);
    c.removable = flag(l, "removable", false, where);
    if (auto it = l.find("inquiry_vendor_specific"); it != l.end())
        c.inquiry_vendor_specific = parse_patched_bytes(*it, where + ".inquiry_vendor_specific");
    // Tested after both ways of giving the size, so it also catches a size_gib of 0.
    if (c.blocks == 0)
        fail(where, "a LUN needs blocks");
    return c;
}

// A zone set: [{"name", "members": [port names]}]; an empty list turns zoning off.
std::vector<Zone> parse_zones(const json& list, const std::string& where) {
    if (!list.is_array())
        fail(where, "expected a list of zones");
    std::vector<Zone> zones;
    for (const json& z : list) {
        Zone zone;
        zone.name = z.value("name", std::string());
        // Members are read as world-wide names by parse_wwn, so names of ports in the lab are not
        // accepted here. A zone without "members" makes at() throw, while the zone's name may be
        // left out.
        for (const json& m : z.at("members"))
            zone.members.push_back(parse_wwn(m));
        zones.push_back(std::move(zone));
    }
    return zones;
}

// RSCN pages as the fabric controller sends them: format << 24 | affected address.
std::vector<uint32_t> parse_rscn_pages(const json& e, const std::string& where) {
    if (!e.contains("pages") || !e["pages"].is_array() || e["pages"].empty())
        fail(where, "an RSCN needs a list of pages");
    std::vector<uint32_t> pages;
    for (const json& p : e["pages"]) {
        uint64_t page = parse_number(p, where + ".pages");
        // The limit leaves two bits of format above a 24-bit address. Format 1 with address
        // 0x010200 is written 0x01010200.
        if (page > 0x03FFFFFF)
            fail(where, "an RSCN page is format (0-3) << 24 | address");
        pages.push_back(uint32_t(page));
    }
    return pages;
}

// Checks an event as far as it can at load, then hands the host a closure that carries it out at
// the given time. What is not checked here, such as a mode name or a missing switch, fails with a
// LabError only when the event runs.
void schedule_event(Fabric& f, const json& e, const std::string& where) {
    // The two times are added, so at_ms 2 with at_us 500 means 2.5 ms. With neither, the time is
    // 0.
    Nanoseconds at = Nanoseconds(number(e, "at_ms", 0, where)) * kMillisecond +
                     Nanoseconds(number(e, "at_us", 0, where)) * kMicrosecond;
    std::string what = text(e, "do", "", where);
    // This list has to stay in step with the branches of the closure below. A name missing here is
    // refused at load even if a branch exists; one missing there fails only when its event is due.
    static const std::set<std::string> known = {"detach",
                                                "attach",
                                                "disappear",
                                                "reappear",
                                                "lip",
                                                "mode",
                                                "power_on_reset",
                                                "fault",
                                                "clear_faults",
                                                "isl_down",
                                                "isl_up",
                                                "name_server_silent",
                                                "fcf",
                                                "fabric_logo",
                                                "name_server_logo",
                                                "rdp",
                                                "rlir",
                                                "els",
                                                "abts",
                                                "authenticate",
                                                "rscn",
                                                "zones"};
    if (what.empty())
        fail(where, "an event needs \"do\"");
    if (!known.count(what))
        fail(where, "unknown event " + what);
    // Parsing a rule also looks up the ports under "from" and "to", so for a fault those must
    // exist at load already. The result is thrown away.
    if (what == "fault")
        parse_fault_rule(f, e.at("rule"));  // checked now, built when due
    if (what == "rscn")
        parse_rscn_pages(e, where);
    // Checked before the value is cut to one byte when the event runs, where 0x100 would turn into
    // 0.
    if (what == "els" && (!e.contains("command") || number(e, "command", 0, where) == 0 ||
                          number(e, "command", 0, where) > 0xFF))
        fail(where, "\"els\" needs a \"command\" of 1-255");
    if (what == "zones")
        parse_zones(e.at("zones"), where + ".zones");
    // The closure holds the fabric by pointer, so the fabric must outlive its scheduled events.
    // The JSON is copied, because the caller's object may be gone by the time the event runs.
    Fabric* fp = &f;
    json ev = e;
    // Names are resolved when the event runs, so events may refer to ports added later.
    auto run = [fp, ev, what, where]() {
        Fabric& fab = *fp;
        // Called only by the branches that act on a target, so other events need no "target" key.
        auto target = [&]() -> Target& {
            Target* t = fab.find_target(text(ev, "target", "", where));
            if (!t)
                fail(where, "no target " + ev.value("target", std::string()));
            return *t;
        };
        auto port_id = [&]() {
            // The address is read when the event runs, so it is the one the port holds at that
            // moment and not the one it had at load.
            return port_named(fab, text(ev, "port", "", where), where).port_id();
        };
        if (what == "detach")
            fab.detach(port_named(fab, text(ev, "port", "", where), where));
        else if (what == "attach")
            attach(fab, port_named(fab, text(ev, "port", "", where), where), ev.at("attach"),
                   where);
        else if (what == "disappear")
            fab.disappear(target());
        else if (what == "reappear")
            fab.reappear(target(), flag(ev, "new_port", false, where));
        else if (what == "lip") {
            Loop* l = fab.find_loop(text(ev, "loop", "", where));
            if (!l)
                fail(where, "no loop");
            l->lip();
        } else if (what == "mode") {
            static const std::map<std::string, TargetMode> modes = {
                {"normal", TargetMode::kNormal},
                {"busy", TargetMode::kBusy},
                {"queue_full", TargetMode::kQueueFull},
                {"silent", TargetMode::kSilent}};
            // The mode is looked up before the target, so an unknown mode is reported first and
            // leaves the target unchanged.
            auto m = modes.find(text(ev, "mode", "", where));
            if (m == modes.end())
                fail(where, "unknown mode");
            target().set_mode(m->second);
        } else if (what == "power_on_reset")
            target().power_on_reset();
        else if (what == "fault")
            fab.add_fault(parse_fault_rule(fab, ev.at("rule")));
        else if (what == "clear_faults")
            fab.clear_faults();
        else if (what == "isl_down" || what == "isl_up") {
            // Both ISL events need the same two switches, so the lookup is shared and only the
            // last step differs.
            Switch* a = fab.find_switch(text(ev, "a", "", where));
            Switch* b = fab.find_switch(text(ev, "b", "", where));
            if (!a || !b)
                fail(where, "unknown switch");
            if (what == "isl_up")
                fab.connect_switches(*a, *b);
            else
                fab.disconnect_switches(*a, *b);
        } else if (what == "name_server_silent") {
            Switch* s = fab.find_switch(text(ev, "switch", "", where));
            if (!s)
                fail(where, "unknown switch");
            s->set_name_server_silent(flag(ev, "value", true, where));
        } else if (what == "fcf") {
            FcoeNetwork* n = fab.find_fcoe_network(text(ev, "network", "", where));
            // A missing network and a missing index both end as a null pointer, so one check
            // covers the two.
            Fcf* fcf = n ? n->fcf(uint16_t(number(ev, "index", 0, where))) : nullptr;
            if (!fcf)
                fail(where, "unknown FCF");
            // The three settings are independent and are applied in this order. One event may
            // carry several, and each can raise its own link event on the attached ports.
            if (ev.contains("available"))
                fcf->set_available(flag(ev, "available", true, where));
            if (ev.contains("valid"))
                fcf->set_valid(flag(ev, "valid", true, where));
            if (ev.contains("priority"))
                fcf->set_priority(uint8_t(number(ev, "priority", 0, where)));
        } else if (what == "fabric_logo")
            fab.send_fabric_logo(port_id());
        else if (what == "name_server_logo")
            fab.send_name_server_logo(port_id());
        else if (what == "rdp")
            fab.send_rdp(port_id());
        else if (what == "rlir")
            fab.send_rlir(port_id());
        else if (what == "els")
            fab.send_els(port_id(), uint8_t(number(ev, "command", 0, where)));
        else if (what == "abts")
            fab.abort_last_request(port_id());  // nothing when the fabric sent the port nothing
        else if (what == "authenticate")
            fab.start_authentication(port_id());
        else if (what == "rscn" && ev.contains("port"))
            fab.send_rscn(parse_rscn_pages(ev, where), port_id());
        else if (what == "rscn")
            fab.send_rscn_to_registered(parse_rscn_pages(ev, where));
        else if (what == "zones")
            fab.set_zones(parse_zones(ev.at("zones"), where + ".zones"));
        else
            fail(where, "unknown event " + what);
    };
    // From here the event belongs to the host's scheduler. The text after the closure labels it
    // with the kind of event.
    f.host().schedule(
        at, [run] { run(); }, "lab event " + what);
}

}  // namespace

// Accepts a number or 16 hex digits with optional separators. It is given no location, so its
// errors quote the value instead.
Wwn parse_wwn(const json& v) {
    if (v.is_number_unsigned() || v.is_number_integer())
        return v.get<uint64_t>();
    if (!v.is_string())
        throw LabError("expected a world-wide name, got " + v.dump());
    std::string s = v.get<std::string>(), hex;
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0)
        s = s.substr(2);
    // Colons and dashes are dropped wherever they stand, so 50:00:00:00:00:00:00:01 and
    // 5000000000000001 give the same name.
    for (char c : s)
        if (c != ':' && c != '-')
            hex.push_back(c);
    if (hex.size() != 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw LabError("not a world-wide name: " + v.get<std::string>());
    // Exactly 16 hex digits fill 64 bits, so the conversion cannot overflow.
    return std::stoull(hex, nullptr, 16);
}

// Builds a rule from its JSON form without adding it to the fabric, so schedule_event can use it
// both to check a rule and to make one.
FaultRule parse_fault_rule(Fabric& f, const json& r) {
    const std::string where = "fault";
    FaultRule rule;
    static const std::map<std::string, FaultAction> actions = {
        {"drop", FaultAction::kDrop},           {"delay", FaultAction::kDelay},
        {"duplicate", FaultAction::kDuplicate}, {"corrupt", FaultAction::kCorrupt},
        {"reject", FaultAction::kReject},       {"busy", FaultAction::kBusy}};
    // A rule that names no action drops.
    auto a = actions.find(text(r, "action", "drop", where));
    if (a == actions.end())
        fail(where, "unknown action " + r.value("action", std::string()));
    rule.action = a->second;
    rule.count = unsigned(number(r, "count", 1, where));
    rule.skip = unsigned(number(r, "skip", 0, where));
    // The two delays are added, so delay_ms 1 with delay_us 250 gives 1.25 ms.
    rule.delay = Nanoseconds(number(r, "delay_us", 0, where)) * kMicrosecond +
                 Nanoseconds(number(r, "delay_ms", 0, where)) * kMillisecond;
    rule.reason = uint8_t(number(r, "reason", rule.reason, where));
    rule.explanation = uint8_t(number(r, "explanation", rule.explanation, where));
    rule.corrupt_offset = size_t(number(r, "offset", 0, where));
    rule.corrupt_xor = uint8_t(number(r, "xor", 0xFF, where));
    // Only the keys present are written to the match; the other fields keep the defaults of
    // FaultRule.
    if (r.contains("match")) {
        const json& m = r["match"];
        const std::string mw = where + ".match";
        if (m.contains("s_id"))
            rule.match.s_id = PortId(parse_number(m["s_id"], mw));
        if (m.contains("d_id"))
            rule.match.d_id = PortId(parse_number(m["d_id"], mw));
        // A port name is turned into the address the port has now, and a later change of address
        // is not followed. Since this comes after the numeric keys, "from" wins over "s_id" and
        // "to" over "d_id".
        if (m.contains("from"))
            rule.match.s_id = port_named(f, text(m, "from", "", mw), mw).port_id();
        if (m.contains("to"))
            rule.match.d_id = port_named(f, text(m, "to", "", mw), mw).port_id();
        if (m.contains("r_ctl"))
            rule.match.r_ctl = uint8_t(parse_number(m["r_ctl"], mw));
        if (m.contains("type"))
            rule.match.type = uint8_t(parse_number(m["type"], mw));
        // A name or a number is accepted here and for "ct", whereas "scsi" takes only a number.
        if (m.contains("els"))
            rule.match.els_command = els_code(m["els"], mw);
        if (m.contains("ct"))
            rule.match.ct_command = ct_code(m["ct"], mw);
        if (m.contains("scsi"))
            rule.match.scsi_opcode = uint8_t(parse_number(m["scsi"], mw));
        if (m.contains("reply"))
            rule.match.reply = flag(m, "reply", false, mw);
    }
    return rule;
}

// Adds the sections in order of dependence: switches, then ISLs, loops and FCoE networks that
// refer to them, then the ports that attach to these, and at the end zones and events. Moving a
// section ahead of what it names makes its lookups fail.
void build_network(Fabric& f, const json& n) {
    if (!n.is_object())
        throw LabError("network: expected an object");
    try {
        // The test for the key comes first in each loop condition, because indexing a const JSON
        // object with a missing key is undefined. An absent section is thus skipped.
        for (size_t i = 0; n.contains("switches") && i < n["switches"].size(); ++i) {
            const json& s = n["switches"][i];
            std::string w = "switches[" + std::to_string(i) + "]";
            SwitchConfig c;
            c.name = required_name(s, w);
            // The domain defaults to the place in the list counted from 1, so the first switch
            // gets domain 1 and the third domain 3.
            c.domain = uint8_t(number(s, "domain", i + 1, w));
            if (s.contains("switch_name"))
                c.switch_name = parse_wwn(s["switch_name"]);
            // Passing the field itself as the fallback keeps the default of SwitchConfig when the
            // key is absent.
            c.port_count = unsigned(number(s, "ports", c.port_count, w));
            c.port_speed_gbps = unsigned(number(s, "speed", c.port_speed_gbps, w));
            c.npiv_ids_per_port = unsigned(number(s, "npiv", c.npiv_ids_per_port, w));
            c.r_a_tov_ms = uint32_t(number(s, "r_a_tov_ms", c.r_a_tov_ms, w));
            c.e_d_tov_ms = uint32_t(number(s, "e_d_tov_ms", c.e_d_tov_ms, w));
            c.bb_credit = uint16_t(number(s, "bb_credit", c.bb_credit, w));
            c.bb_sc_n = uint8_t(number(s, "bb_sc_n", c.bb_sc_n, w));
            c.priority = uint8_t(number(s, "priority", c.priority, w));
            c.oui = uint32_t(number(s, "oui", c.oui, w));
            c.fdmi2 = flag(s, "fdmi2", true, w);
            c.priority_supported = flag(s, "priority_supported", true, w);
            c.symbolic_name = text(s, "symbolic_name", "", w);
            Switch& sw = f.add_switch(c);
            // Authentication is set on the switch itself, so it has to wait until add_switch has
            // returned it.
            if (s.contains("auth"))
                sw.set_auth(parse_auth(s["auth"], w + ".auth"));
        }
        for (size_t i = 0; n.contains("isls") && i < n["isls"].size(); ++i) {
            const json& l = n["isls"][i];
            std::string w = "isls[" + std::to_string(i) + "]";
            if (!l.is_array() || l.size() != 2)
                fail(w, "an ISL names two switches");
            // An entry that is not a string makes get() throw a library exception, which the
            // handler at the end turns into a LabError.
            Switch* a = f.find_switch(l[0].get<std::string>());
            Switch* b = f.find_switch(l[1].get<std::string>());
            if (!a || !b)
                fail(w, "unknown switch");
            f.connect_switches(*a, *b);
        }
        for (size_t i = 0; n.contains("loops") && i < n["loops"].size(); ++i) {
            const json& l = n["loops"][i];
            std::string w = "loops[" + std::to_string(i) + "]";
            LoopConfig c;
            c.name = required_name(l, w);
            c.speed_gbps = unsigned(number(l, "speed", c.speed_gbps, w));
            Loop& loop = f.add_loop(c);
            // The FL_Port is optional; without it the loop is not joined to a switch.
            if (l.contains("fl_port")) {
                const json& fl = l["fl_port"];
                Switch* sw = f.find_switch(text(fl, "switch", "", w));
                if (!sw)
                    fail(w, "unknown switch for the FL_Port");
                f.attach_loop(loop, *sw, fl.contains("port") ? int(number(fl, "port", 0, w)) : -1);
            }
        }
        for (size_t i = 0; n.contains("fcoe") && i < n["fcoe"].size(); ++i) {
            const json& e = n["fcoe"][i];
            std::string w = "fcoe[" + std::to_string(i) + "]";
            FcoeNetwork& net = f.add_fcoe_network(required_name(e, w));
            for (size_t k = 0; e.contains("fcfs") && k < e["fcfs"].size(); ++k) {
                const json& x = e["fcfs"][k];
                std::string xw = w + ".fcfs[" + std::to_string(k) + "]";
                Switch* sw = f.find_switch(text(x, "switch", "", xw));
                if (!sw)
                    fail(xw, "unknown switch");
                FcfConfig c;
                // The index defaults to the place in the list, counted from 0. If an explicit
                // index repeats one already used, add_fcf throws and the handler at the end
                // reports it.
                c.index = uint16_t(number(x, "index", k, xw));
                c.priority = uint8_t(number(x, "priority", c.priority, xw));
                c.fc_map = uint32_t(number(x, "fc_map", c.fc_map, xw));
                if (x.contains("vlans")) {
                    // A list in the file replaces the default VLANs, so they must be cleared
                    // before the loop adds to them.
                    c.vlans.clear();
                    for (const json& v : x["vlans"])
                        c.vlans.push_back(uint16_t(parse_number(v, xw)));
                }
                // The last byte of the MAC follows the index, so index 0 ends in 1 and index 1 in
                // 2. This keeps the addresses of a network's forwarders apart while their indexes
                // differ in the low byte.
                c.mac[5] = uint8_t(c.index + 1);
                c.available = flag(x, "available", true, xw);
                c.valid = flag(x, "valid", true, xw);
                net.add_fcf(*sw, c);
            }
        }
        for (size_t i = 0; n.contains("host_ports") && i < n["host_ports"].size(); ++i) {
            const json& h = n["host_ports"][i];
            std::string w = "host_ports[" + std::to_string(i) + "]";
            HostPortConfig c;
            c.name = required_name(h, w);
            c.wwpn = parse_wwn(h.at("wwpn"));
            // Without a node name, one is derived by flipping bit 56, the lowest bit of the top
            // byte: 0x2100000000000001 gives 0x2000000000000001.
            c.wwnn = h.contains("wwnn") ? parse_wwn(h["wwnn"]) : c.wwpn ^ (1ull << 56);
            c.max_speed_gbps = unsigned(number(h, "speed", c.max_speed_gbps, w));
            c.hard_al_pa = uint8_t(number(h, "hard_al_pa", 0, w));
            auto port = f.add_host_port(c);
            // A port without "attach" is still added, and an "attach" event can join it to
            // something later.
            if (h.contains("attach"))
                attach(f, *port, h["attach"], w);
        }
        for (size_t i = 0; n.contains("targets") && i < n["targets"].size(); ++i) {
            const json& t = n["targets"][i];
            std::string w = "targets[" + std::to_string(i) + "]";
            // One entry can stand for several targets that differ in name and world-wide names and
            // share the other settings. A count of 0 adds none.
            unsigned count = unsigned(number(t, "count", 1, w));
            std::string base = required_name(t, w);
            Wwn wwpn = parse_wwn(t.at("wwpn"));
            Wwn wwnn = t.contains("wwnn") ? parse_wwn(t["wwnn"]) : wwpn ^ (1ull << 56);
            for (unsigned k = 0; k < count; ++k) {
                TargetConfig c;
                char suffix[16];
                std::snprintf(suffix, sizeof suffix, "%02u", k);
                // A single target keeps the plain name. With count 3, "disk" becomes disk00,
                // disk01 and disk02, and these are the names that events and fault rules must use.
                c.name = count == 1 ? base : base + suffix;
                // Both names rise by one per target, so the ranges of separate entries must not
                // overlap if the names are to stay unique.
                c.wwpn = wwpn + k;
                c.wwnn = wwnn + k;
                std::string role = text(t, "role", "target", w);
                if (role == "target")
                    c.role = PortRole::kTarget;
                else if (role == "initiator")
                    c.role = PortRole::kInitiator;
                else if (role == "both")
                    c.role = PortRole::kTargetAndInitiator;
                else
                    fail(w, "unknown role " + role);
                c.retry = flag(t, "retry", false, w);
                c.confirmed_completion = flag(t, "confirmed_completion", false, w);
                c.max_burst = uint32_t(number(t, "max_burst", 0, w));
                c.max_speed_gbps = unsigned(number(t, "speed", c.max_speed_gbps, w));
                c.hard_al_pa = uint8_t(number(t, "hard_al_pa", 0, w));
                c.queue_depth = unsigned(number(t, "queue_depth", c.queue_depth, w));
                c.symbolic_node_name = text(t, "symbolic_node_name", "", w);
                c.symbolic_port_name = text(t, "symbolic_port_name", "", w);
                c.register_with_name_server = flag(t, "register", true, w);
                c.register_for_rscn = flag(t, "scr", false, w);
                for (size_t j = 0; t.contains("luns") && j < t["luns"].size(); ++j) {
                    const json& l = t["luns"][j];
                    std::string lw = w + ".luns[" + std::to_string(j) + "]";
                    unsigned lun_count = unsigned(number(l, "count", 1, lw));
                    // The entry is parsed once and copied for each repeat with only the number
                    // raised: lun 4 with count 3 gives LUNs 4, 5 and 6, with the same serial and
                    // size.
                    LunConfig lc = parse_lun(l, lw);
                    for (unsigned q = 0; q < lun_count; ++q) {
                        c.luns.push_back(lc);
                        ++lc.lun;
                    }
                }
                // The LUNs must already be in the configuration at this point, since it is handed
                // over whole. An "nvme" object sends it through nvme_lab_port, which also gives
                // back a Target to attach.
                Target& target = t.contains("nvme") ? nvme_lab_port(f, c, t["nvme"], w + ".nvme")
                                                    : f.add_target(c);
                if (t.contains("attach"))
                    attach(f, target, t["attach"], w);
            }
        }
        // Without the key set_zones is not called at all, which differs from giving an empty list.
        if (n.contains("zones"))
            f.set_zones(parse_zones(n["zones"], "zones"));
        // Events come last because checking a fault rule looks up its ports by name, and those
        // have to be there by now.
        for (size_t i = 0; n.contains("events") && i < n["events"].size(); ++i)
            schedule_event(f, n["events"][i], "events[" + std::to_string(i) + "]");
    } catch (const json::exception& e) {
        throw LabError(std::string("network: ") + e.what());
    } catch (const std::invalid_argument& e) {
        // Refusals by the Fabric itself, such as a duplicate FCF index, reach the caller as
        // LabError like the errors in the JSON.
        throw LabError(std::string("network: ") + e.what());
    }
}

// Parse errors are turned into LabError here, because the parsing happens before build_network and
// its own handlers.
void build_network_from_text(Fabric& fabric, const std::string& json_text) {
    json n;
    try {
        n = json::parse(json_text);
    } catch (const json::exception& e) {
        throw LabError(std::string("network: ") + e.what());
    }
    // Takes either a whole lab file with a "network" key or the network object alone. Text that is
    // valid JSON but no object is passed on and refused by build_network.
    build_network(fabric, n.contains("network") ? n["network"] : n);
}

void build_network_from_file(Fabric& fabric, const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened is reported by its path; otherwise it would look like empty
    // text and fail as bad JSON.
    if (!in)
        throw LabError(path + ": cannot be read");
    std::stringstream ss;
    ss << in.rdbuf();
    build_network_from_text(fabric, ss.str());
}

}  // namespace sim::fabric
