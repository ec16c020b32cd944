// Every value a lab file may hold, checked in one place before anything reads it: the keys each
// object takes (any other key is an error, inside the network object too), the type and range of
// each value, world-wide port names used once across the network and the adapters, LUN numbers
// Storport can address and times that fit the virtual clock. The readers (lab_file.cpp, the
// fabric's builder, the models) then see only values of the schema; what depends on the built
// network (a name that must exist, a free F_Port) is still theirs to refuse.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lab.h"
#include "sim/fabric/lab.h"

namespace lab {
namespace {

using nlohmann::json;

// The first value that breaks the schema: its JSON path and what was expected there.
struct Invalid {
    // Complete text for the user, path included. check_lab_schema copies it out unchanged, so
    // whoever throws this must name the place in it.
    std::string message;
};

// Caps a value at 40 characters, 37 of its JSON text plus three dots, so that a whole object in
// the wrong place does not flood the message.
std::string shown(const json& v) {
    std::string text = v.dump();
    return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

// Ends the check by throwing, so callers need no return after it and may rely on the tested
// condition from then on. An empty path is the top-level object and is written as "lab". Pass
// `got` to quote the offending value; leave it out where a key is missing or the value says
// nothing more.
[[noreturn]] void invalid(const std::string& path, const std::string& expected,
                          const json* got = nullptr) {
    throw Invalid{(path.empty() ? "lab" : path) + ": expected " + expected +
                  (got ? ", got " + shown(*got) : "")};
}

// The top-level object has an empty path, so its keys stand bare ("adapters") and deeper ones are
// joined by dots ("network.targets").
std::string member(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

// Counts from 0 as JSON arrays do: the third entry of "luns" is "luns[2]".
std::string element(const std::string& path, size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

// Inclusive upper bounds for fields of one to four bytes, passed as `hi` to Obj::number().
constexpr uint64_t kU8 = 0xFF, kU16 = 0xFFFF, kU24 = 0xFFFFFF, kU32 = 0xFFFFFFFF;
// Times in milliseconds (and the same span in microseconds): about 11.6 days of virtual time,
// so that every sum of them the lab forms stays far inside the nanosecond clock.
constexpr uint64_t kMaxMs = 1000000000, kMaxUs = kMaxMs * 1000;
// The highest LUN number Storport addresses (one byte; 255 logical units per target).
constexpr uint64_t kMaxLun = 254;
// 2^48 blocks, the limit for every "blocks" key as well as for the workload's region.
constexpr uint64_t kMaxBlocks = uint64_t{1} << 48;
constexpr size_t kMaxSymbolicName = 255;

// A number as the schema writes it: a JSON integer, or (in the network object, whose readers
// take them) a string of decimal or 0x-prefixed hexadecimal digits.
bool number_value(const json& v, bool text_numbers, uint64_t* n) {
    // The JSON parser stores non-negative integers as unsigned. A negative number, a fraction or
    // an integer too large for 64 bits has another type, falls through to the string test and is
    // refused there.
    if (v.is_number_unsigned()) {
        *n = v.get<uint64_t>();
        return true;
    }
    if (!text_numbers || !v.is_string())
        return false;
    // The length test keeps a bare "0x" from counting as hex. It is then taken as decimal digits,
    // where the x is refused.
    const std::string s = v.get<std::string>();
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    // Must come before std::stoull, which would skip leading blanks and accept a sign: "-1" would
    // wrap round to the largest 64-bit value instead of failing.
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                              std::string::npos)
        return false;
    // Digits alone do not prove that the value fits. std::stoull throws when it exceeds 64 bits,
    // and that becomes an ordinary refusal here, so the caller can report it with the path.
    try {
        size_t used = 0;
        *n = std::stoull(s, &used, 0);
        return used == s.size();
    } catch (const std::exception&) {
        return false;
    }
}

// Both bounds are inclusive, as in Obj::number(), whose message this is. List items that are bare
// numbers use the same wording.
std::string range_text(uint64_t lo, uint64_t hi) {
    return "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// An empty string passes, as zero pairs. Callers that need at least one byte test for that
// themselves, as patched_bytes() and dh_chap() do.
bool hex_pairs(const std::string& s) {
    return s.size() % 2 == 0 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// One object of the schema. Each accessor names a key the object takes, whether the file has it
// or not; done() then refuses every other key.
class Obj {
  public:
    // Keeps a reference to the JSON, which must outlive this object. Refusing anything but an
    // object here lets the accessors look up keys without testing the type again.
    Obj(const json& j, std::string path, bool text_numbers = false)
        : j_(j), path_(std::move(path)), text_numbers_(text_numbers) {
        if (!j.is_object())
            invalid(path_, "an object", &j);
    }

    const std::string& path() const { return path_; }
    std::string at(const std::string& key) const { return member(path_, key); }
    // The network's own readers take numbers written as strings; from here on, so does this.
    void take_text_numbers() { text_numbers_ = true; }

    // Returns a pointer into the checked JSON, or null when an optional key is absent. With
    // `required` it never returns null, because absence throws, so callers may dereference the
    // result directly. A key present with the JSON value null does give a pointer, and the type
    // checks then refuse it.
    const json* get(const std::string& key, bool required = false) {
        // Recorded before the lookup, so that done() can list a key the object takes even when the
        // file leaves it out.
        known_.insert(key);
        auto it = j_.find(key);
        if (it == j_.end()) {
            if (required)
                invalid(path_, "a key \"" + key + "\"");
            return nullptr;
        }
        return &*it;
    }
    // Looks without recording the key. A key tested only here is still unknown to done() until an
    // accessor names it.
    bool has(const std::string& key) const { return j_.contains(key); }

    // Checks type and range together, both bounds included. An absent key gives nullopt, and a
    // caller that needs the value supplies the default itself, such as value_or(1) for a count.
    std::optional<uint64_t> number(const std::string& key, uint64_t lo, uint64_t hi,
                                   bool required = false) {
        const json* v = get(key, required);
        if (!v)
            return std::nullopt;
        uint64_t n = 0;
        if (!number_value(*v, text_numbers_, &n) || n < lo || n > hi)
            invalid(at(key), range_text(lo, hi), v);
        return n;
    }
    // Checks only and returns nothing. An absent key passes; there is no `required` here, so
    // network_event_key() calls get() first for that.
    void boolean(const std::string& key) {
        if (const json* v = get(key); v && !v->is_boolean())
            invalid(at(key), "true or false", v);
    }
    // An absent key and an empty string both return "", so callers cannot tell them apart by the
    // result. `required` refuses both. The length is counted in bytes.
    std::string text(const std::string& key, size_t max_length = 4096, bool required = false) {
        const json* v = get(key, required);
        if (!v)
            return {};
        // The type test has to come first, since get<std::string>() throws the JSON library's own
        // exception on another type, which check_lab_schema does not catch.
        if (!v->is_string() || v->get<std::string>().size() > max_length ||
            (required && v->get<std::string>().empty()))
            invalid(at(key),
                    std::string(required ? "a non-empty" : "a") + " string of at most " +
                        std::to_string(max_length) + " characters",
                    v);
        return v->get<std::string>();
    }
    // Returns the matching choice, or "" when an optional key is absent. Callers that branch on
    // the result must treat "" as the default case.
    std::string choice(const std::string& key, const std::vector<std::string>& choices,
                       bool required = false) {
        const json* v = get(key, required);
        if (!v)
            return {};
        // A value that is not a string matches nothing, so it ends in the same message as an
        // unknown word.
        for (const std::string& c : choices)
            if (v->is_string() && v->get<std::string>() == c)
                return c;
        std::string list;
        for (const std::string& c : choices)
            list += (list.empty() ? "\"" : ", \"") + c + "\"";
        // Does not return, which is why the function may end without a return statement.
        invalid(at(key), "one of " + list, v);
    }
    std::optional<uint64_t> wwn(const std::string& key, bool required = false) {
        const json* v = get(key, required);
        if (!v)
            return std::nullopt;
        return wwn_value(*v, at(key));
    }
    // A list of at most `max_items` entries; each is checked by `item`.
    template <class F>
    void list(const std::string& key, size_t min_items, size_t max_items, F item,
              bool required = false) {
        // Absence is accepted even when min_items is above 0; the minimum applies to a list that
        // is present. Use `required` to demand the key itself.
        const json* v = get(key, required);
        if (!v)
            return;
        if (!v->is_array() || v->size() < min_items || v->size() > max_items)
            invalid(at(key),
                    "a list of " + std::to_string(min_items) + " to " + std::to_string(max_items) +
                        " entries",
                    v);
        // `item` gets the entry and its full path, such as "network.targets[3]", and reports a bad
        // entry by throwing. The first bad entry therefore ends the loop.
        for (size_t i = 0; i < v->size(); ++i)
            item((*v)[i], element(at(key), i));
    }
    // Accepts every key of the object not named so far (their owner checks them).
    void rest() {
        // Switches off the unknown-key test for this object, so call it only once something else
        // has checked the remaining keys.
        for (const auto& item : j_.items())
            known_.insert(item.key());
    }
    // Has to be the last call on the object: a key whose accessor has not run yet would be refused
    // as unknown. A key named only in one branch, as in adapter_entry(), is refused in the others.
    void done() const {
        for (const auto& item : j_.items()) {
            if (known_.count(item.key()))
                continue;
            // known_ is a sorted set, so the keys appear in alphabetical order, not in the order
            // they were checked.
            std::string list;
            for (const std::string& k : known_)
                list += (list.empty() ? "" : ", ") + k;
            throw Invalid{at(item.key()) + ": unknown key (this object takes " +
                          (list.empty() ? "none" : list) + ")"};
        }
    }

    // Static, so that values which are not keys of an Obj, such as the members of a zone, go
    // through the same check.
    static uint64_t wwn_value(const json& v, const std::string& path) {
        uint64_t name = 0;
        try {
            // Uses the fabric's own parser, so the forms accepted here are the ones it accepts.
            // Its LabError is turned into Invalid, which carries the path.
            name = sim::fabric::parse_wwn(v);
        } catch (const sim::fabric::LabError&) {
            invalid(path, "a world-wide name (\"21:00:00:00:5e:00:00:01\" or \"0x...\")", &v);
        }
        // Negative and fractional JSON numbers are refused here whatever the parser made of them,
        // and so is the name 0.
        if ((v.is_number() && !v.is_number_unsigned()) || name == 0)
            invalid(path, "a world-wide name other than 0", &v);
        return name;
    }

  private:
    const json& j_;
    std::string path_;
    bool text_numbers_;
    std::set<std::string> known_;
};

// What the checks across the file collect: every port name, so that none is used twice.
struct Names {
    std::map<uint64_t, std::string> wwpns;  // name -> the path that gave it first
    void port_name(uint64_t wwpn, const std::string& path) {
        // emplace leaves an existing entry alone, so the message names the place that claimed the
        // port name first, and the error stands at the later one.
        auto [it, fresh] = wwpns.emplace(wwpn, path);
        if (!fresh)
            invalid(path, "a port name not used elsewhere (" + it->second + " has it)");
    }
};

// {"size": N, "at": {"offset": "hex bytes", ...}}: every patch inside the N bytes.
void patched_bytes(const json& j, const std::string& path, uint64_t max_size, bool text_numbers) {
    // `text_numbers` affects only "size". Without "size" the limit is 0, and as a patch holds at
    // least one byte, no patch can then fit.
    Obj o(j, path, text_numbers);
    const uint64_t size = o.number("size", 0, max_size).value_or(0);
    if (const json* at = o.get("at")) {
        if (!at->is_object())
            invalid(o.at("at"), "an object of offsets and hex bytes", at);
        for (const auto& [offset, bytes] : at->items()) {
            const std::string w = member(o.at("at"), offset);
            uint64_t first = 0;
            // JSON keys are strings, so the offset is read as a text number even where the object
            // itself takes only JSON integers.
            if (!number_value(json(offset), true, &first))
                invalid(w, "an offset in decimal or 0x-prefixed hex as the key");
            if (!bytes.is_string() || bytes.get<std::string>().empty() ||
                !hex_pairs(bytes.get<std::string>()))
                invalid(w, "pairs of hex digits", &bytes);
            // Compares with the room left instead of adding, so a huge offset cannot overflow. The
            // first test keeps size - first from wrapping. With size 16 and offset 14, two bytes
            // fit (2 > 2 is false) and three are refused.
            if (first > size || bytes.get<std::string>().size() / 2 > size - first)
                invalid(w, "bytes that end within \"size\" (" + std::to_string(size) + ")");
        }
    }
    o.done();
}

// ---- The network object -------------------------------------------------------------------

void attach_object(const json& j, const std::string& path) {
    // Only the kinds that are present get named, so done() accepts just the one chosen. Both no
    // kind and two kinds are refused by the count.
    Obj o(j, path, true);
    int kinds = 0;
    for (const char* k : {"switch", "loop", "peer", "fcoe"})
        if (o.has(k)) {
            ++kinds;
            o.text(k, 255, true);
        }
    if (kinds != 1)
        invalid(path, "exactly one of \"switch\", \"loop\", \"peer\", \"fcoe\"");
    // "port" is named only beside "switch". With a loop, peer or fcoe attachment it stays unknown,
    // and done() refuses it.
    if (o.has("switch"))
        o.number("port", 0, 255);
    o.done();
}

// Takes the bare array because zones come from two places: the network object and the "zones"
// event.
void zone_list(const json& j, const std::string& path) {
    if (!j.is_array() || j.size() > 4096)
        invalid(path, "a list of at most 4096 zones", &j);
    for (size_t i = 0; i < j.size(); ++i) {
        Obj z(j[i], element(path, i), true);
        z.text("name", 255);
        // The key must be there, but the list may be empty. Members are checked for form alone and
        // are not entered in Names, since a zone refers to names that belong to ports.
        z.list(
            "members", 0, 4096, [](const json& m, const std::string& w) { Obj::wwn_value(m, w); },
            true);
        z.done();
    }
}

// Every key is optional here, so an empty rule passes. Rules reach this check only through the
// "fault" network event.
void fault_rule(const json& j, const std::string& path) {
    Obj r(j, path, true);
    r.choice("action", {"drop", "delay", "duplicate", "corrupt", "reject", "busy"});
    r.number("count", 0, kU32);
    r.number("skip", 0, kU32);
    r.number("delay_us", 0, kMaxUs);
    r.number("delay_ms", 0, kMaxMs);
    r.number("reason", 0, kU8);
    r.number("explanation", 0, kU8);
    r.number("offset", 0, kU16);
    r.number("xor", 0, kU8);
    if (const json* m = r.get("match")) {
        // The nested object needs its own Obj and its own done(); the outer done() sees just the
        // key "match" and not what is inside it.
        Obj match(*m, r.at("match"), true);
        match.number("s_id", 0, kU24);
        match.number("d_id", 0, kU24);
        match.text("from", 255);
        match.text("to", 255);
        match.number("r_ctl", 0, kU8);
        match.number("type", 0, kU8);
        // A command by name (the fabric's builder knows the names) or by its code.
        for (auto [key, width] : {std::pair{"els", kU8}, std::pair{"ct", kU16}})
            if (const json* c = match.get(key); c && !c->is_string())
                match.number(key, 0, width);
        match.number("scsi", 0, kU8);
        match.boolean("reply");
        match.done();
    }
    r.done();
}

// A network event: "do" names the kind, which takes these keys besides "at_ms", "at_us".
struct NetworkEventKind {
    // The value of "do" that selects this row.
    const char* what;
    // Keys that must be present; network_event_key() decides the type of each by its name.
    std::vector<const char*> required;
    std::vector<const char*> optional;
};

// A new event needs a row here. A new key also needs a branch in network_event_key(), unless it is
// a plain string of at most 255 characters, which is what unlisted keys are taken for.
const NetworkEventKind kNetworkEvents[] = {
    {"detach", {"port"}, {}},
    {"attach", {"port", "attach"}, {}},
    {"disappear", {"target"}, {}},
    {"reappear", {"target"}, {"new_port"}},
    {"lip", {"loop"}, {}},
    {"mode", {"target", "mode"}, {}},
    {"power_on_reset", {"target"}, {}},
    {"fault", {"rule"}, {}},
    {"clear_faults", {}, {}},
    {"isl_down", {"a", "b"}, {}},
    {"isl_up", {"a", "b"}, {}},
    {"name_server_silent", {"switch"}, {"value"}},
    {"fcf", {"network"}, {"index", "available", "valid", "priority"}},
    {"fabric_logo", {"port"}, {}},
    {"name_server_logo", {"port"}, {}},
    {"rdp", {"port"}, {}},
    {"rlir", {"port"}, {}},
    {"els", {"port", "command"}, {}},
    {"abts", {"port"}, {}},
    {"authenticate", {"port"}, {}},
    {"rscn", {"pages"}, {"port"}},
    {"zones", {"zones"}, {}},
};

// One key of a network event, by its name.
void network_event_key(Obj& e, const std::string& key, bool required) {
    if (key == "new_port" || key == "value" || key == "available" || key == "valid") {
        // boolean() cannot demand a key, so get() is called first to refuse a missing one.
        e.get(key, required);
        e.boolean(key);
    } else if (key == "index") {
        e.number(key, 0, kU16, required);
    } else if (key == "priority") {
        e.number(key, 0, kU8, required);
    } else if (key == "command") {
        e.number(key, 1, kU8, required);
    } else if (key == "mode") {
        e.choice(key, {"normal", "busy", "queue_full", "silent"}, required);
    } else if (key == "attach") {
        // The pointer is dereferenced untested. That holds because kNetworkEvents lists "attach",
        // "rule" and "zones" only as required keys, so get() throws when they are absent. Making
        // one of them optional needs a null test here.
        attach_object(*e.get(key, required), e.at(key));
    } else if (key == "rule") {
        fault_rule(*e.get(key, required), e.at(key));
    } else if (key == "zones") {
        zone_list(*e.get(key, required), e.at(key));
    } else if (key == "pages") {
        e.list(
            key, 1, 127,
            [&](const json& p, const std::string& w) {
                uint64_t page = 0;
                // The limit is two format bits above a 24-bit address. For example 0x02010000 is
                // format 2 with address 0x010000, while 0x04000000 would need a third format bit
                // and is refused.
                if (!number_value(p, true, &page) || page > 0x03FFFFFF)
                    invalid(w, "an RSCN page, format (0-3) << 24 | address", &p);
            },
            required);
    } else {
        // What is left are names of ports, targets, loops, switches and networks. When required
        // they must not be empty.
        e.text(key, 255, required);
    }
}

// The event's kind and keys; the time keys are the caller's.
void network_event(Obj& e) {
    // Names "do" and the keys of the one matching kind on the caller's object. The caller's done()
    // then refuses keys that belong to other kinds of event.
    const std::string what = e.text("do", 64, true);
    for (const NetworkEventKind& kind : kNetworkEvents) {
        if (what != kind.what)
            continue;
        for (const char* k : kind.required)
            network_event_key(e, k, true);
        for (const char* k : kind.optional)
            network_event_key(e, k, false);
        return;
    }
    // Reached only when no row matched, so the message can list every kind in the table.
    std::string list;
    for (const NetworkEventKind& kind : kNetworkEvents)
        list += std::string(list.empty() ? "" : ", ") + kind.what;
    invalid(e.at("do"), "a network event (" + list + ")", e.get("do"));
}

void dh_chap(const json& j, const std::string& path) {
    Obj a(j, path, true);
    a.boolean("required");
    for (const char* k : {"host_secret", "switch_secret"}) {
        const std::string s = a.text(k, 512);
        // A bare "hex:" is refused by the size test, because hex_pairs() accepts the empty rest.
        // "hex:0a1b" passes and "hex:0a1" fails for its odd digit. The message leaves the value
        // out.
        if (s.rfind("hex:", 0) == 0 && (s.size() == 4 || !hex_pairs(s.substr(4))))
            invalid(a.at(k), "text, or hex: followed by pairs of hex digits");
    }
    a.wwn("name");
    a.list("hashes", 1, 2, [](const json& h, const std::string& w) {
        uint64_t n = 0;
        // A hash may be given by name or by number, and the number also as text: "md5", 5 and "5"
        // all pass.
        if (!(h.is_string() && (h == "md5" || h == "sha1")) &&
            !(number_value(h, true, &n) && (n == 5 || n == 6)))
            invalid(w, "\"md5\", \"sha1\", 5 or 6", &h);
    });
    a.list("dh_groups", 1, 5, [](const json& g, const std::string& w) {
        uint64_t n = 0;
        if (!number_value(g, true, &n) || n > 4)
            invalid(w, range_text(0, 4), &g);
    });
    // Starts at 1, although "dh_groups" also accepts group 0.
    a.number("challenge_group", 1, 4);
    a.choice("behaviour", {"normal", "wrong_response", "reject", "reject_reply", "collide",
                           "silent", "zero_dh_value", "repeat_message"});
    a.number("reject_reason", 0, kU8);
    a.number("reject_explanation", 0, kU8);
    a.done();
}

void network_switch(const json& j, const std::string& path) {
    Obj s(j, path, true);
    s.text("name", 255, true);
    // Fibre Channel switch domains run from 1 to 239, which is also the most switches
    // network_object() accepts.
    s.number("domain", 1, 239);
    s.wwn("switch_name");
    s.number("ports", 1, 256);
    s.number("speed", 1, 128);
    s.number("npiv", 0, 255);
    // The time-outs start at 1 ms, so the fabric never gets a zero one from a file.
    s.number("r_a_tov_ms", 1, kMaxMs);
    s.number("e_d_tov_ms", 1, kMaxMs);
    s.number("bb_credit", 0, kU16);
    s.number("bb_sc_n", 0, 15);
    s.number("priority", 0, kU8);
    s.number("oui", 0, kU24);
    s.boolean("fdmi2");
    s.boolean("priority_supported");
    s.text("symbolic_name", kMaxSymbolicName);
    if (const json* a = s.get("auth"))
        dh_chap(*a, s.at("auth"));
    s.done();
}

void lun_entry(const json& j, const std::string& path) {
    Obj l(j, path, true);
    // The defaults are those used for the sum below: LUN 0 and one unit.
    const uint64_t lun = l.number("lun", 0, kMaxLun).value_or(0);
    const uint64_t count = l.number("count", 1, kMaxLun + 1).value_or(1);
    // count is at least 1, so the subtraction cannot wrap. LUN 250 with count 5 ends at 254 and
    // passes; count 6 would reach 255 and is refused, with "at most 5" in the message.
    if (lun + count - 1 > kMaxLun)
        invalid(l.at("count"), "LUNs " + std::to_string(lun) + " and up that end at " +
                                   std::to_string(kMaxLun) +
                                   ", the last LUN number Storport addresses (at most " +
                                   std::to_string(kMaxLun - lun + 1) + ")");
    const uint64_t block_size = l.number("block_size", 512, 65536).value_or(512);
    // The range check alone would let 1000 through. An absent key has become 512 and passes.
    if (block_size % 512 != 0)
        invalid(l.at("block_size"), "a multiple of 512", l.get("block_size"));
    l.number("blocks", 1, kMaxBlocks);
    l.number("size_gib", 1, uint64_t{1} << 20);
    l.number("peripheral_type", 0, 0x1F);
    l.number("protection", 0, 3);
    l.choice("addressing", {"peripheral", "flat", "extended"});
    // The lengths of vendor, product and revision are the widths of those fields in standard
    // INQUIRY data.
    l.text("vendor", 8);
    l.text("product", 16);
    l.text("revision", 4);
    l.text("serial", 250);
    l.boolean("removable");
    // Standard INQUIRY data ends at byte 255 (its additional length is one byte).
    if (const json* v = l.get("inquiry_vendor_specific"))
        patched_bytes(*v, l.at("inquiry_vendor_specific"), 256 - 96, true);
    l.done();
}

void nvme_namespace(const json& j, const std::string& path) {
    Obj n(j, path, true);
    // Leaves out 0 and 0xFFFFFFFF, which in NVMe do not name a single namespace.
    n.number("nsid", 1, 0xFFFFFFFE);
    n.number("blocks", 1, kMaxBlocks);
    n.number("size_gib", 1, uint64_t{1} << 20);
    if (const json* b = n.get("block_size")) {
        uint64_t size = 0;
        // Two separate values do not fit number() and its single range, so the value is read
        // directly. get() has already made the key known to done().
        if (!number_value(*b, true, &size) || (size != 512 && size != 4096))
            invalid(n.at("block_size"), "512 or 4096", b);
    }
    n.number("dps", 0, kU8);
    n.number("rescap", 0, kU8);
    // text() caps the length at 32 and the second test refuses anything shorter, so a non-empty
    // identifier has exactly 16 bytes.
    if (const std::string nguid = n.text("nguid", 32);
        !nguid.empty() && (nguid.size() != 32 || !hex_pairs(nguid)))
        invalid(n.at("nguid"), "32 hex digits", n.get("nguid"));
    if (const json* e = n.get("eui64"))
        Obj::wwn_value(*e, n.at("eui64"));
    n.done();
}

void nvme_subsystem(const json& j, const std::string& path) {
    Obj s(j, path, true);
    // 223 bytes is the longest NVMe qualified name. The limits on serial, model and firmware below
    // are the widths of those fields in the Identify Controller data.
    s.text("nqn", 223);
    s.boolean("discovery");
    s.number("vid", 0, kU16);
    s.number("ssvid", 0, kU16);
    s.text("serial", 20);
    s.text("model", 40);
    s.text("firmware", 8);
    s.number("oui", 0, kU24);
    for (const char* k : {"mdts", "lpa", "npss", "cap_timeout", "percentage_used"})
        s.number(k, 0, kU8);
    s.number("mpsmin", 0, 15);
    for (const char* k : {"oncs", "kas", "mqes", "max_io_queues", "max_controllers", "temperature"})
        s.number(k, 0, kU16);
    s.number("nn", 0, kU32);
    s.boolean("write_cache");
    s.boolean("list_fabric_subsystems");
    s.number("ready_delay_us", 0, kMaxUs);
    s.list("namespaces", 0, 1024, nvme_namespace);
    // Each object may stand for several entries through "count", so the limit of 1024 applies to
    // the objects and not to the entries they stand for.
    s.list("extra_entries", 0, 1024, [](const json& e, const std::string& w) {
        Obj x(e, w, true);
        x.number("count", 1, 1024);
        for (const char* k : {"trtype", "adrfam", "subtype"})
            x.number(k, 0, kU8);
        for (const char* k : {"portid", "cntlid", "asqsz"})
            x.number(k, 0, kU16);
        x.text("trsvcid", 32);
        x.text("subnqn", 223);
        x.text("traddr", 256);
        x.done();
    });
    s.done();
}

void nvme_event(const json& j, const std::string& path) {
    // Unlike network_event(), this takes one set of keys for every value of "do". A key that the
    // chosen event does not use is checked for type and range but not refused.
    Obj e(j, path, true);
    e.number("at_ms", 0, kMaxMs);
    e.number("at_us", 0, kMaxUs);
    e.choice("do",
             {"remove_namespace", "add_namespace", "set_nn", "disconnect", "reject_ls", "fail_ls",
              "command", "keep_alive_silent", "never_ready", "ready_never_clears"},
             true);
    e.text("subsystem", 223);
    e.number("nsid", 0, kU32);
    if (const json* n = e.get("namespace"))
        nvme_namespace(*n, e.at("namespace"));
    e.number("nn", 0, kU32);
    for (const char* k : {"on", "admin", "dnr"})
        e.boolean(k);
    for (const char* k : {"ls", "reason", "explanation", "opcode", "fctype", "sct", "sc"})
        e.number(k, 0, kU8);
    e.number("count", 0, kU32);
    e.number("bytes", 0, kU32);
    e.choice("action", {"status", "drop", "short_transfer"});
    e.done();
}

void nvme_port(const json& j, const std::string& path) {
    Obj n(j, path, true);
    n.boolean("target");
    n.boolean("initiator");
    n.boolean("discovery");
    n.number("portid", 0, kU16);
    n.list("subsystems", 0, 256, nvme_subsystem);
    n.list("events", 0, 4096, nvme_event);
    n.done();
}

void host_port(const json& j, const std::string& path, Names* names) {
    Obj h(j, path, true);
    h.text("name", 255, true);
    // Dereferencing is sound because a required wwn() throws when the key is absent. The port name
    // goes into the shared Names; "wwnn" below does not, so several ports may share a node name.
    names->port_name(*h.wwn("wwpn", true), h.at("wwpn"));
    h.wwn("wwnn");
    h.number("speed", 1, 128);
    // 0xEF is the highest arbitrated loop physical address.
    h.number("hard_al_pa", 0, 0xEF);
    if (const json* a = h.get("attach"))
        attach_object(*a, h.at("attach"));
    h.done();
}

void target_entry(const json& j, const std::string& path, Names* names) {
    Obj t(j, path, true);
    t.text("name", 64, true);
    // Never below 1, so count - 1 in the overflow test and the loop below cannot wrap.
    const uint64_t count = t.number("count", 1, 4096).value_or(1);
    const uint64_t wwpn = *t.wwn("wwpn", true);
    t.wwn("wwnn");
    // A target entry of count n takes the port names wwpn .. wwpn + n - 1.
    if (wwpn > UINT64_MAX - (count - 1))
        invalid(t.at("wwpn"), "a port name that leaves room for \"count\" names after it");
    // Claims each name of the range, so a clash in the middle is found as well. With count 3 the
    // paths end in "wwpn", "wwpn + 1" and "wwpn + 2", which shows which of the derived names
    // collided.
    for (uint64_t k = 0; k < count; ++k)
        names->port_name(wwpn + k,
                         k == 0 ? t.at("wwpn") : t.at("wwpn") + " + " + std::to_string(k));
    t.choice("role", {"target", "initiator", "both"});
    for (const char* k : {"retry", "confirmed_completion", "register", "scr"})
        t.boolean(k);
    t.number("max_burst", 0, kU32);
    t.number("speed", 1, 128);
    t.number("hard_al_pa", 0, 0xEF);
    t.number("queue_depth", 1, kU16);
    t.text("symbolic_node_name", kMaxSymbolicName);
    t.text("symbolic_port_name", kMaxSymbolicName);
    if (const json* a = t.get("attach"))
        attach_object(*a, t.at("attach"));
    t.list("luns", 0, kMaxLun + 1, lun_entry);
    if (const json* n = t.get("nvme"))
        nvme_port(*n, t.at("nvme"));
    t.done();
}

void network_object(const json& j, const std::string& path, Names* names) {
    // Text numbers are on here and in the Obj of every object nested below, since the flag is not
    // inherited: each new Obj has to be given it.
    Obj n(j, path, true);
    n.list("switches", 0, 239, network_switch);
    n.list("isls", 0, 4096, [](const json& l, const std::string& w) {
        // The size is tested before l[0] and l[1] are touched, because indexing a const JSON array
        // past its end is undefined.
        if (!l.is_array() || l.size() != 2 || !l[0].is_string() || !l[1].is_string())
            invalid(w, "a pair of switch names", &l);
    });
    n.list("loops", 0, 4096, [](const json& l, const std::string& w) {
        Obj loop(l, w, true);
        loop.text("name", 255, true);
        loop.number("speed", 1, 128);
        if (const json* fl = loop.get("fl_port")) {
            Obj f(*fl, loop.at("fl_port"), true);
            f.text("switch", 255, true);
            f.number("port", 0, 255);
            f.done();
        }
        loop.done();
    });
    n.list("fcoe", 0, 256, [](const json& e, const std::string& w) {
        Obj net(e, w, true);
        net.text("name", 255, true);
        net.list("fcfs", 0, 256, [](const json& x, const std::string& xw) {
            Obj fcf(x, xw, true);
            fcf.text("switch", 255, true);
            fcf.number("index", 0, kU16);
            fcf.number("priority", 0, kU8);
            fcf.number("fc_map", 0, kU24);
            fcf.list("vlans", 0, 4096, [](const json& v, const std::string& vw) {
                uint64_t id = 0;
                // VLAN identifiers have 12 bits, hence 4095.
                if (!number_value(v, true, &id) || id > 4095)
                    invalid(vw, range_text(0, 4095), &v);
            });
            fcf.boolean("available");
            fcf.boolean("valid");
            fcf.done();
        });
        net.done();
    });
    // Host ports and targets fill the same Names, so a target that repeats a host port's name is
    // refused too.
    n.list("host_ports", 0, 4096,
           [&](const json& h, const std::string& w) { host_port(h, w, names); });
    n.list("targets", 0, 4096,
           [&](const json& t, const std::string& w) { target_entry(t, w, names); });
    if (const json* z = n.get("zones"))
        zone_list(*z, n.at("zones"));
    n.list("events", 0, 65536, [](const json& e, const std::string& w) {
        Obj ev(e, w, true);
        // The time keys are named here because network_event() leaves them to its caller; without
        // these lines done() would refuse them.
        ev.number("at_ms", 0, kMaxMs);
        ev.number("at_us", 0, kMaxUs);
        network_event(ev);
        ev.done();
    });
    n.done();
}

// ---- The lab's own parts ------------------------------------------------------------------

void registry_entry(const json& j, const std::string& path) {
    // No text numbers from here on: a "dword" of "0x10" is an error, and hexadecimal goes in
    // "hex".
    Obj e(j, path);
    e.text("key", 255);
    e.text("name", 255, true);
    int kinds = 0;
    // has() only counts the kinds. The accessors after the test name all four, so that done() can
    // list them.
    for (const char* k : {"sz", "dword", "hex", "binary"})
        kinds += e.has(k) ? 1 : 0;
    if (kinds != 1)
        invalid(path, "exactly one of \"sz\", \"dword\", \"hex\", \"binary\"");
    e.text("sz", 65536);
    e.number("dword", 0, kU32);
    // An empty string is accepted and stands for a value of no bytes.
    if (const json* h = e.get("hex"); h && (!h->is_string() || !hex_pairs(h->get<std::string>())))
        invalid(e.at("hex"), "pairs of hex digits", h);
    // "size" has to be a JSON integer, at most 1 MiB, while the offsets inside "at" remain text
    // because they are keys.
    if (const json* b = e.get("binary"))
        patched_bytes(*b, e.at("binary"), uint64_t{1} << 20, false);
    e.done();
}

void driver_entry(const json& j, const std::string& path) {
    Obj d(j, path);
    d.text("module", 4096, true);
    d.text("service", 255);
    d.text("parameters", 65536);
    d.boolean("show_messages");
    d.list("registry", 0, 4096, registry_entry);
    d.done();
}

// The flash's NPIV entries (virtual ports: port names of their own) and QoS target records
// (the port name of a target, with the priority byte of its LUNs).
void flash_lists(Obj& a, Names* names) {
    // Works on the adapter's own Obj, so both lists count as its keys. It must therefore run
    // before adapter_entry() calls done().
    a.list("npiv", 0, 254, [&](const json& e, const std::string& w) {
        Obj entry(e, w);
        names->port_name(*entry.wwn("wwpn", true), entry.at("wwpn"));
        entry.wwn("wwnn", true);
        entry.number("qos", 0, kU8);
        entry.done();
    });
    a.list("lun_priorities", 0, 1024, [&](const json& e, const std::string& w) {
        Obj entry(e, w);
        // Checked for form but not claimed in Names: it refers to a target's port name, and
        // claiming it again would be refused as a duplicate.
        entry.wwn("wwpn", true);
        entry.number("priority", 0, kU8, true);
        entry.done();
    });
}

// An adapter: the keys every adapter takes and its model's settings.
void adapter_entry(const json& j, const std::string& path, Names* names) {
    Obj a(j, path);
    a.text("driver", 255, true);
    // Selects which further keys are named below. A setting of another model stays unknown and is
    // refused by done().
    const std::string model = a.choice("model", {"ramdisk", "tavrin", "corvane", "caching"}, true);
    a.text("port", 255);
    a.boolean("msix");
    a.number("device_node", 0, 63);
    a.number("expected_luns", 0, kU32);
    if (model == "ramdisk") {
        a.number("targets", 1, 255);
        a.number("msix_vectors", 0, 2048);
        a.number("latency_us", 0, kMaxUs);
        a.list("luns", 0, 4096, [&](const json& l, const std::string& w) {
            Obj lun(l, w);
            lun.number("target", 0, 254);  // below "targets": the model's check
            lun.number("lun", 0, kMaxLun);
            lun.number("blocks", 1, kMaxBlocks);
            // Compares the JSON value with the two numbers directly, so a string such as "512" is
            // unequal to both and is refused.
            if (const json* b = lun.get("block_size"); b && *b != 512 && *b != 4096)
                invalid(lun.at("block_size"), "512 or 4096", b);
            lun.text("vendor", 8);
            lun.text("product", 16);
            lun.text("revision", 4);
            lun.done();
        });
    } else if (model == "tavrin") {
        a.number("device_id", 0, kU16);  // the family's device ID: the model knows them
        a.number("subsystem_vendor_id", 0, kU16);
        a.number("subsystem_id", 0, kU16);
        a.boolean("fast_post");
        a.number("msix_table_size", 1, 2048);
        if (const json* n = a.get("nvram")) {
            Obj nvram(*n, a.at("nvram"));
            for (const char* k : {"options1", "options2", "options3"})
                nvram.number(k, 0, kU32);
            nvram.done();
        }
        flash_lists(a, names);
    } else if (model == "caching") {
        a.number("request_depth", 1, kU16);
        a.number("response_depth", 1, kU16);
        // The times go up to one hour in milliseconds.
        for (const char* k : {"heartbeat_period_ms", "start_time_ms", "restart_time_ms"})
            a.number(k, 0, 3600000);
        a.text("version", 16);
        for (const char* k :
             {"stuck_starting", "deregistration_needed", "init_failure", "ring_stalled"})
            a.boolean(k);
        // number() only bounds the value to 16 bits; this narrows it to two single codes and one
        // block of 256. Adapters take no text numbers, so the file gives the code in decimal,
        // 32864 for 0x8060.
        if (auto o = a.number("recovery_outcome", 0, kU16);
            o && *o != 0x8060 && *o != 0x85FD && (*o < 0x8600 || *o > 0x86FF))
            invalid(a.at("recovery_outcome"), "0x8060, 0x85FD or 0x8600-0x86FF",
                    a.get("recovery_outcome"));
    } else {
        // Only "corvane" is left for this branch. An absent family gives "", which is not "dhi23",
        // so the adapter is checked as "dhi4".
        const bool dhi23 = a.choice("family", {"dhi4", "dhi23"}) == "dhi23";
        a.number("msix_vectors", 0, 2048);
        // These keys are named for this family alone, so on a "dhi23" adapter done() refuses them
        // as unknown.
        if (!dhi23) {
            // The range lets 1, 3, 4 and 5 through, so the second test picks out the three values.
            if (auto t = a.number("if_type", 0, 6); t && *t != 0 && *t != 2 && *t != 6)
                invalid(a.at("if_type"), "0, 2 or 6", a.get("if_type"));
            a.boolean("fcoe");
            a.boolean("nvme");
            const std::string data = a.text("vendor_data", 4096);
            if (data.rfind("hex:", 0) == 0 && !hex_pairs(data.substr(4)))
                invalid(a.at("vendor_data"), "text, or hex: followed by pairs of hex digits");
        }
        // With a cable the adapter has its host port's names.
        if (a.has("port")) {
            // Naming both keys puts them in the list that done() prints. If either is present, the
            // test below throws first with a message that gives the actual rule.
            a.get("wwpn");
            a.get("wwnn");
            if (a.has("wwpn") || a.has("wwnn"))
                invalid(path, "no \"wwpn\" or \"wwnn\" on an adapter with a \"port\"");
        } else {
            // Without a cable the adapter may bring its own port name, which then must not clash
            // with one from the network or another adapter.
            if (auto wwpn = a.wwn("wwpn"))
                names->port_name(*wwpn, a.at("wwpn"));
            a.wwn("wwnn");
        }
    }
    a.done();
}

// Relies on lab_object() having checked the adapters first: the chosen entry is then known to be
// an object with a valid model.
void lab_event(const json& j, const std::string& path, const json& adapters) {
    Obj e(j, path);
    e.number("at_ms", 0, kMaxMs);
    e.number("at_us", 0, kMaxUs);
    // The upper bound is the list's size, one past the last index. That index, or 0 with an empty
    // list, gets through here and is refused below with a clearer message.
    const auto adapter = e.number("adapter", 0, adapters.is_array() ? adapters.size() : 0);
    if (!adapter) {
        // The times and the adapter index were read before this call and had to be JSON integers;
        // only the keys network_event() reads may be text.
        e.take_text_numbers();  // the event goes to the fabric's builder
        network_event(e);
        e.done();
        return;
    }
    if (*adapter >= adapters.size())
        invalid(e.at("adapter"), "the index of a listed adapter", e.get("adapter"));
    // The adapter's model checks the event it takes and its settings.
    AdapterSpec target;
    const json& a = adapters[*adapter];
    target.model = a.value("model", std::string());
    target.settings = a;
    LabEvent event;
    event.what = e.text("do", 64, true);
    event.entry = j;
    std::string error;
    // The model words its own error, so only the path is put in front instead of going through
    // invalid().
    if (!check_adapter_event(target, event, &error))
        throw Invalid{path + ": " + error};
    e.rest();
    e.done();
}

// A user-mode program the lab runs after the workload: its module, arguments, scripted key
// presses and interruptions, and the host names its WMI connections may name.
void program_entry(const json& j, const std::string& path) {
    Obj p(j, path);
    p.text("module", 4096, true);
    // Shared by the three lists below. Empty strings are allowed, as an argument may be empty.
    const auto text_item = [](const json& v, const std::string& w) {
        if (!v.is_string() || v.get<std::string>().size() > 4096)
            invalid(w, "a string of at most 4096 characters", &v);
    };
    p.list("args", 0, 256, text_item);
    p.list("wmi_hosts", 0, 64, text_item);
    p.list("withdrawn_classes", 0, 64, text_item);
    p.list("keys", 0, 4096, [](const json& k, const std::string& w) {
        Obj key(k, w);
        // Required and at most one byte long, so exactly one character of plain ASCII.
        key.text("key", 1, true);
        key.number("at_ms", 0, kMaxMs);
        key.number("after_polls", 0, kU32);
        key.done();
    });
    p.list("interrupts", 0, 256, [](const json& e, const std::string& w) {
        Obj interrupt(e, w);
        // The two results are equal when both keys are present or neither is, and both cases are
        // refused.
        if (interrupt.has("signal") == interrupt.has("console_event"))
            invalid(w, "exactly one of \"signal\", \"console_event\"");
        interrupt.number("signal", 0, 31);
        interrupt.number("console_event", 0, 31);
        interrupt.number("at_ms", 0, kMaxMs);
        interrupt.done();
    });
    p.done();
}

// The order matters: the network claims its port names before the adapters add theirs, and events
// come after the adapters because lab_event() reads the adapter list.
void lab_object(const json& j) {
    Obj lab(j, "");
    Names names;
    lab.text("name", 255);
    lab.boolean("discontiguous_dma");
    if (const json* p = lab.get("processors")) {
        Obj cpu(*p, "processors");
        cpu.number("groups", 1, 32);
        cpu.number("per_group", 1, 64);
        cpu.number("numa_nodes", 1, 64);
        cpu.number("threads_per_core", 1, 8);
        cpu.done();
    }
    if (const json* n = lab.get("network"))
        network_object(*n, "network", &names);
    // The one key a lab must have, with at least one driver in it.
    lab.list("drivers", 1, 64, driver_entry, true);
    lab.list("adapters", 0, 64,
             [&](const json& a, const std::string& w) { adapter_entry(a, w, &names); });
    if (const json* w = lab.get("workload")) {
        Obj wl(*w, "workload");
        wl.number("duration_ms", 0, kMaxMs);
        wl.number("start_after_ms", 0, kMaxMs);
        wl.number("transfer_blocks", 1, 2048);
        wl.number("read_percent", 0, 100);
        wl.number("queue_depth", 1, 256);
        wl.number("region_blocks", 1, kMaxBlocks);
        wl.number("interval_us", 0, kMaxUs);
        wl.number("seed", 0, kU32);
        wl.boolean("verify");
        wl.done();
    }
    // Stands in for a missing "adapters" list. It is a local of this function so that the pointer
    // stays valid while the events are checked, and an event that names an adapter is then
    // refused.
    const json empty = json::array();
    const json* adapters = lab.has("adapters") ? lab.get("adapters") : &empty;
    lab.list("events", 0, 65536,
             [&](const json& e, const std::string& w) { lab_event(e, w, *adapters); });
    lab.list("programs", 0, 64, program_entry);
    lab.done();
}

}  // namespace

// Stops at the first violation, so *error holds a single message and a file with several mistakes
// shows them one run at a time. On success *error is left as it was. Only Invalid is caught; any
// other exception passes to the caller.
bool check_lab_schema(const json& lab, std::string* error) {
    try {
        lab_object(lab);
    } catch (const Invalid& e) {
        *error = e.message;
        return false;
    }
    return true;
}

}  // namespace lab
