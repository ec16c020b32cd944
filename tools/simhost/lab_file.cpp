// Reading a lab file into a LabSpec. Unknown keys are errors, so a misspelt setting is not
// silently ignored. The "network" object is kept as it is and read only by the fabric's own
// builder: on a scratch machine here, to find what it refuses before boot, and again when the
// lab is built.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "lab.h"
#include "platform/host/topology.h"
#include "sim/fabric/fabric.h"
#include "sim/fabric/lab.h"

namespace lab {
namespace {

using nlohmann::json;

// The type test comes first, so a caller that gets true may treat the value as an object from then
// on. The first key not in `allowed` ends the check and is named in the error.
bool only_keys(const json& object, const std::set<std::string>& allowed, const std::string& where,
               std::string* error) {
    if (!object.is_object()) {
        *error = where + ": expected an object";
        return false;
    }
    for (const auto& item : object.items()) {
        if (!allowed.count(item.key())) {
            *error = where + ": unknown key \"" + item.key() + "\"";
            return false;
        }
    }
    return true;
}

// An absent key succeeds and leaves *value alone, so the default the caller put there (usually a
// struct's member initializer) stays in force. That holds for a value that is not an object too,
// since contains() is false for it; callers that need an object must test that themselves.
template <class T>
bool read_number(const json& object, const char* key, T* value, const std::string& where,
                 std::string* error) {
    if (!object.contains(key))
        return true;
    const json& v = object.at(key);
    // True only for integers the parser read without a sign, so -1 and 8.0 are both refused. The
    // get<T>() below converts without a range check; ranges are the business of check_lab_schema,
    // which parse_lab runs before any of these readers.
    if (!v.is_number_unsigned()) {
        *error = where + ": \"" + key + "\" must be a non-negative integer";
        return false;
    }
    *value = v.get<T>();
    return true;
}

// Same contract as read_number: an absent key is no error and keeps the caller's value. A caller
// for which the string is required starts from an empty one and tests for empty afterwards, which
// refuses "" as well as a missing key.
bool read_string(const json& object, const char* key, std::string* value, const std::string& where,
                 std::string* error) {
    if (!object.contains(key))
        return true;
    if (!object.at(key).is_string()) {
        *error = where + ": \"" + key + "\" must be a string";
        return false;
    }
    *value = object.at(key).get<std::string>();
    return true;
}

bool read_bool(const json& object, const char* key, bool* value, const std::string& where,
               std::string* error) {
    if (!object.contains(key))
        return true;
    if (!object.at(key).is_boolean()) {
        *error = where + ": \"" + key + "\" must be true or false";
        return false;
    }
    *value = object.at(key).get<bool>();
    return true;
}

// The entry of the network's host port `name`, or nullptr.
const json* host_port_entry(const json& network, const std::string& name) {
    // The network may be null (a lab without one), and this runs before the fabric's builder has
    // looked at the object, so its shape is tested step by step instead of being assumed.
    if (!network.is_object() || !network.contains("host_ports") ||
        !network.at("host_ports").is_array())
        return nullptr;
    for (const json& h : network.at("host_ports"))
        if (h.is_object() && h.value("name", std::string()) == name)
            return &h;
    return nullptr;
}

// An adapter's cable: a host port of the network, used by no other adapter; a Corvane adapter
// set up for FCoE needs a port on an FCoE network and one set up for FC a port that is not.
bool check_cable(const LabSpec& setup, const AdapterSpec& adapter, const std::string& where,
                 std::string* error) {
    // An empty port means no cable, which is fine for every model; the rules below apply only once
    // a port is named.
    if (adapter.port.empty())
        return true;
    if (adapter.model != "tavrin" && adapter.model != "corvane" && adapter.model != "caching") {
        *error = where + ": a " + adapter.model + " adapter has no Fibre Channel port";
        return false;
    }
    const json* entry = host_port_entry(setup.network, adapter.port);
    if (!entry) {
        *error = where + ": \"port\" " + adapter.port + " is not a host port of the network";
        return false;
    }
    // setup.adapters holds only the adapters already accepted, because parse_lab appends this one
    // after the check. So the adapter never meets itself here, and of two that share a port the
    // later one is reported.
    for (const AdapterSpec& other : setup.adapters) {
        if (other.port == adapter.port) {
            *error =
                where + ": host port " + adapter.port + " is already the cable of another adapter";
            return false;
        }
    }
    if (adapter.model == "corvane") {
        // A missing "fcoe" setting counts as false. One arm of the conditional is a temporary, so
        // the result is a copy whose lifetime the reference extends.
        const json& fcoe =
            adapter.settings.contains("fcoe") ? adapter.settings.at("fcoe") : json(false);
        bool on_fcoe = entry->contains("attach") && entry->at("attach").is_object() &&
                       entry->at("attach").contains("fcoe");
        // Both directions are refused: "fcoe": true on a port whose "attach" has no "fcoe" gives
        // true != false, and an adapter without the setting on an FCoE port gives false != true. A
        // setting that is not a boolean is passed over here.
        if (fcoe.is_boolean() && fcoe.get<bool>() != on_fcoe) {
            *error = where +
                     ": an FCoE adapter needs a host port on an FCoE network, an FC adapter one "
                     "that is not";
            return false;
        }
    }
    return true;
}

// "events": [{"at_ms" or "at_us", "do", ...}]; with "adapter" (an index into "adapters") the
// event is the adapter model's, otherwise the network's (left to the fabric's builder).
bool parse_events(const json& list, LabSpec* setup, std::string* error) {
    if (!list.is_array()) {
        *error = "lab: \"events\" must be a list";
        return false;
    }
    // Event times count from the start of the workload, so without one they have no origin. An
    // empty list is still accepted. The test needs the workload section to have been read already.
    if (!setup->workload.enabled && !list.empty()) {
        *error = "lab: \"events\" happen during the workload; the lab has none";
        return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const json& e = list[i];
        std::string where = "events[" + std::to_string(i) + "]";
        LabEvent event;
        uint64_t at_ms = 0, at_us = 0, adapter = 0;
        if (!e.is_object() || !read_number(e, "at_ms", &at_ms, where, error) ||
            !read_number(e, "at_us", &at_us, where, error) ||
            !read_string(e, "do", &event.what, where, error) ||
            !read_number(e, "adapter", &adapter, where, error))
            return false;
        if (event.what.empty()) {
            *error = where + ": an event needs \"do\"";
            return false;
        }
        // The two keys add up, they do not exclude each other: at_ms 2 with at_us 500 is 2500
        // microseconds after the start. With neither given the event falls on the start itself.
        event.at = at_ms * sim::kMillisecond + at_us * sim::kMicrosecond;
        // The end is exclusive: with duration_ms 100, an event at 100 ms is refused and one at 99
        // ms plus 999 us is accepted.
        if (event.at >= setup->workload.duration_ms * sim::kMillisecond) {
            *error = where + ": the event must fall within the workload's duration_ms";
            return false;
        }
        // The whole entry is kept, since the keys beyond the time, "do" and "adapter" belong to
        // whoever runs the event; fabric_events later passes them on to the builder.
        event.entry = e;
        // Presence of the key decides, not its value, because 0 is a valid index. The index refers
        // to the order of "adapters", which must therefore be complete before the events are read.
        if (e.contains("adapter")) {
            if (adapter >= setup->adapters.size()) {
                *error = where + ": \"adapter\" must be the index of a listed adapter";
                return false;
            }
            event.adapter = size_t(adapter);
            // The adapter's model judges its own events now, because try_lab runs only the
            // network's. Its error text gets the entry's position put in front.
            if (!check_adapter_event(setup->adapters[adapter], event, error)) {
                *error = where + ": " + *error;
                return false;
            }
        } else if (setup->network.is_null()) {
            *error =
                where + ": a network event needs a network (or \"adapter\" for an adapter's event)";
            return false;
        }
        setup->events.push_back(std::move(event));
    }
    return true;
}

// The network, the adapters' models and the lab's events on a scratch machine: the fabric's
// builder makes the network, each model takes its settings and its cable, the builder schedules
// the events, and virtual time runs until every event has run (names are only resolved then).
// Nothing of it is kept.
bool try_lab(const LabSpec& setup, std::string* error) {
    // Virtual time, not real time. It bounds the trial when something on the scratch machine keeps
    // scheduling work, so that the queue never runs empty.
    constexpr sim::Nanoseconds kTrialLimit = 600 * sim::kSecond;
    sim::Host scratch;
    // Declared after the machine it is built on and therefore destroyed before it; the models,
    // local to the try block, are gone before either.
    sim::fabric::Fabric fabric(scratch);
    try {
        if (!setup.network.is_null())
            sim::fabric::build_network(fabric, setup.network);
        bool models_built = true;
        // Sized in advance, so that each model has its slot by index and the detach loop below can
        // walk all of them even when building stopped early.
        std::vector<LabModel> models(setup.adapters.size());
        // Stops at the first model that fails, which keeps that model's error from being
        // overwritten by a later one.
        for (size_t i = 0; i < setup.adapters.size() && models_built; ++i) {
            models_built = add_model(scratch, setup.network.is_null() ? nullptr : &fabric,
                                     setup.adapters[i], i, &models[i], error);
            if (!models_built)
                *error = "adapters[" + std::to_string(i) + "]: " + *error;
        }
        // Runs on success and on failure alike, because a model must be off its host port before
        // the network is destroyed. It also means that the events below run on a network with no
        // adapter cabled to it.
        for (LabModel& model : models)
            detach_model(model);
        if (!models_built)
            return false;
        // Nothing is left to try without a network: parse_events has already refused every event
        // that is not an adapter's in that case.
        if (setup.network.is_null())
            return true;
        json events = fabric_events(setup);
        // A second call on the same fabric, with an object that holds nothing but "events": it
        // schedules them on the network built above. Keeping it apart from the first call lets the
        // models be tried and unplugged in between.
        if (!events.empty())
            sim::fabric::build_network(fabric, json{{"events", events}});
        // UINT64_MAX as the next event time means nothing is pending. A wrong name in an event
        // surfaces as an exception from inside this call and becomes the error below. Reaching
        // kTrialLimit is not treated as a failure.
        scratch.run_until([&] { return scratch.next_event_time() == UINT64_MAX; }, kTrialLimit);
    } catch (const std::exception& e) {
        *error = std::string("network: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace

// Used by the trial in try_lab and meant for the real build as well, so both see the same list.
// Entries keep the order of the lab file; adapter events are left out because the fabric's builder
// does not handle them.
json fabric_events(const LabSpec& setup) {
    json events = json::array();
    for (const LabEvent& e : setup.events) {
        if (e.adapter)
            continue;
        json entry = e.entry;
        // The time is folded into a single key: at_ms 2 with at_us 500 becomes at_us 2500. Leaving
        // at_ms in place would state part of the time twice. The division below is exact, since
        // `at` was summed from whole milliseconds and microseconds.
        entry.erase("at_ms");
        entry["at_us"] = e.at / sim::kMicrosecond;
        events.push_back(std::move(entry));
    }
    return events;
}

// Hex digits in pairs ("0a1B"), or false.
bool parse_hex(const std::string& text, std::vector<uint8_t>* bytes) {
    // An odd count can't be split into pairs. Empty text passes and adds no bytes. Bytes are
    // appended to what the vector holds, and those before a bad digit stay in it, so the result is
    // of use only when the function returns true.
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t b = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = text[i + k];
            const int v = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (v < 0)
                return false;
            // The high digit comes first: for "1B" the first round leaves 1, the second computes 1
            // << 4 | 11, which is 0x1B.
            b = static_cast<uint8_t>(b << 4 | v);
        }
        bytes->push_back(b);
    }
    return true;
}

// One "registry" entry: a key below Parameters, a value name and exactly one typed value:
// "sz" text, "dword" number, "hex" the whole value, or "binary" {"size", "at": {offset: hex}}.
bool parse_registry_entry(const json& e, const std::string& where, RegistryEntry* entry,
                          std::string* error) {
    if (!e.is_object()) {
        *error = where + ": must be an object";
        return false;
    }
    // Set before the key is read, so an entry without "key" lands in the "Device" subkey.
    entry->key = "Device";
    if (!only_keys(e, {"key", "name", "sz", "dword", "hex", "binary"}, where, error) ||
        !read_string(e, "key", &entry->key, where, error) ||
        !read_string(e, "name", &entry->name, where, error))
        return false;
    if (entry->name.empty()) {
        *error = where + ": \"name\" is required";
        return false;
    }
    // Counting the kinds up front lets the chain below test them one after another and take
    // "binary" in its last branch without looking: exactly one is present by then.
    int kinds = 0;
    for (const char* k : {"sz", "dword", "hex", "binary"})
        kinds += e.contains(k) ? 1 : 0;
    if (kinds != 1) {
        *error = where + ": give exactly one of \"sz\", \"dword\", \"hex\", \"binary\"";
        return false;
    }
    if (e.contains("sz")) {
        std::string text;
        if (!read_string(e, "sz", &text, where, error))
            return false;
        entry->value = {sim::RegType::Sz, sim::Registry::utf16_of(text)};
    } else if (e.contains("dword")) {
        uint32_t v = 0;
        if (!read_number(e, "dword", &v, where, error))
            return false;
        // Registry DWORDs are stored least significant byte first: 0x12345678 becomes 78 56 34 12.
        // Spelling the shifts out keeps this independent of the host's byte order.
        entry->value = {sim::RegType::Dword,
                        {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
    } else if (e.contains("hex")) {
        std::string text;
        std::vector<uint8_t> bytes;
        if (!read_string(e, "hex", &text, where, error))
            return false;
        if (!parse_hex(text, &bytes)) {
            *error = where + ": \"hex\" must be pairs of hex digits";
            return false;
        }
        entry->value = {sim::RegType::Binary, bytes};
    } else {
        const json& b = e.at("binary");
        size_t size = 0;
        if (!b.is_object() || !only_keys(b, {"size", "at"}, where + ".binary", error) ||
            !read_number(b, "size", &size, where + ".binary", error))
            return false;
        // Tested before the buffer is allocated, so a mistyped size can't ask for an enormous one.
        // Exactly 1 MiB (1048576) is still allowed.
        if (size > (1u << 20)) {
            *error = where + ".binary: \"size\" above 1 MiB";
            return false;
        }
        // Bytes that no patch covers stay zero, so a large, mostly empty value needs only its size
        // and the few places that differ.
        std::vector<uint8_t> bytes(size, 0);
        if (b.contains("at")) {
            if (!b.at("at").is_object()) {
                *error = where + ".binary: \"at\" must map offsets to hex bytes";
                return false;
            }
            // The object is walked in the order of its keys as text, not as numbers: "10" comes
            // before "8". Where patches overlap, the one whose key sorts later wins.
            for (const auto& [offset, hex] : b.at("at").items()) {
                std::vector<uint8_t> patch;
                char* end = nullptr;
                // Base 0 takes the usual C prefixes: "16" and "0x10" are both offset 16, while
                // "010" is octal and means 8.
                const unsigned long at = std::strtoul(offset.c_str(), &end, 0);
                // The order of the tests matters: `at > size` must fail before `size - at` is
                // computed, or the unsigned difference would wrap and let a patch through. With
                // size 8, a patch at 6 may have two bytes (2 > 2 is false) but not three. *end
                // catches trailing text such as "4x".
                if (offset.empty() || *end != 0 || !hex.is_string() ||
                    !parse_hex(hex.get<std::string>(), &patch) || at > size ||
                    patch.size() > size - at) {
                    *error = where + ".binary: bad patch at \"" + offset + "\" (offset within " +
                             "size, pairs of hex digits)";
                    return false;
                }
                std::copy(patch.begin(), patch.end(), bytes.begin() + at);
            }
        }
        entry->value = {sim::RegType::Binary, bytes};
    }
    return true;
}

// Every item is tested before the first is appended, so `out` is unchanged on failure. An absent
// key leaves it unchanged too and counts as success.
static bool read_strings(const json& object, const char* key, std::vector<std::string>* out,
                         const std::string& where, std::string* error) {
    if (!object.contains(key))
        return true;
    const json& list = object.at(key);
    bool ok = list.is_array();
    for (size_t i = 0; ok && i < list.size(); ++i)
        ok = list[i].is_string();
    if (!ok) {
        *error = where + ": \"" + key + "\" must be a list of strings";
        return false;
    }
    for (const json& item : list)
        out->push_back(item.get<std::string>());
    return true;
}

// "programs": [{"module", "args", "keys": [{"key", "at_ms" or "after_polls"}],
//               "interrupts": [{"signal" or "console_event", "at_ms"}], "wmi_hosts",
//               "withdrawn_classes"}]
static bool parse_programs(const json& list, LabSpec* setup, std::string* error) {
    // Reads each entry into a local ProgramSpec and appends it only when complete, so
    // setup->programs never holds a half-read program.
    if (!list.is_array()) {
        *error = "lab: \"programs\" must be a list";
        return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const json& p = list[i];
        const std::string where = "programs[" + std::to_string(i) + "]";
        ProgramSpec program;
        if (!only_keys(p,
                       {"module", "args", "keys", "interrupts", "wmi_hosts", "withdrawn_classes"},
                       where, error) ||
            !read_string(p, "module", &program.module, where, error) ||
            !read_strings(p, "args", &program.args, where, error) ||
            !read_strings(p, "wmi_hosts", &program.wmi_hosts, where, error) ||
            !read_strings(p, "withdrawn_classes", &program.withdrawn_classes, where, error))
            return false;
        if (program.module.empty()) {
            *error = where + ": \"module\" is required";
            return false;
        }
        // Both shapes are settled here because the loops below index the values as arrays.
        for (const char* list_key : {"keys", "interrupts"}) {
            if (p.contains(list_key) && !p.at(list_key).is_array()) {
                *error = where + ": \"" + list_key + "\" must be a list";
                return false;
            }
        }
        // Stands in for an absent list, so the loops simply run zero times. Being a const json
        // like the result of at(), it lets the conditionals below bind references without copying,
        // and it must outlive both of them.
        const json none = json::array();
        const json& keys = p.contains("keys") ? p.at("keys") : none;
        for (size_t k = 0; k < keys.size(); ++k) {
            const std::string at = where + ".keys[" + std::to_string(k) + "]";
            ProgramSpec::Key key;
            std::string text;
            if (!only_keys(keys[k], {"key", "at_ms", "after_polls"}, at, error) ||
                !read_string(keys[k], "key", &text, at, error) ||
                !read_number(keys[k], "at_ms", &key.at_ms, at, error) ||
                !read_number(keys[k], "after_polls", &key.after_polls, at, error))
                return false;
            // Size counts bytes, so a character that takes two or more bytes in UTF-8 is refused
            // along with an empty or missing "key".
            if (text.size() != 1) {
                *error = at + ": \"key\" must be one character";
                return false;
            }
            key.key = text[0];
            program.keys.push_back(key);
        }
        const json& interrupts = p.contains("interrupts") ? p.at("interrupts") : none;
        for (size_t k = 0; k < interrupts.size(); ++k) {
            const std::string at = where + ".interrupts[" + std::to_string(k) + "]";
            const json& e = interrupts[k];
            ProgramSpec::Interrupt interrupt;
            if (!only_keys(e, {"signal", "console_event", "at_ms"}, at, error) ||
                !read_number(e, "at_ms", &interrupt.at_ms, at, error))
                return false;
            // Equal means both or neither is present; either way the kind of interrupt would be
            // undecided.
            if (e.contains("signal") == e.contains("console_event")) {
                *error = at + ": give either \"signal\" or \"console_event\"";
                return false;
            }
            interrupt.console_event = e.contains("console_event");
            unsigned number = 0;
            if (!read_number(e, interrupt.console_event ? "console_event" : "signal", &number, at,
                             error))
                return false;
            // Checked while the number is still unsigned, so the cast to int below can't change
            // it.
            if (number > 31) {
                *error = at + ": a signal or console event number is at most 31";
                return false;
            }
            interrupt.number = static_cast<int>(number);
            program.interrupts.push_back(interrupt);
        }
        setup->programs.push_back(std::move(program));
    }
    return true;
}

// The sections are read in the order in which they depend on each other, whatever their order in
// the file: adapters are checked against the network, the processors and the drivers, events
// against the adapters and the workload, and try_lab needs them all. Lists are appended to and
// absent keys keep their defaults, so `setup` should come in freshly made; after a failure it is
// partly filled.
bool parse_lab(const json& j, LabSpec* setup, std::string* error) {
    if (!check_lab_schema(j, error))
        return false;
    if (!only_keys(j,
                   {"name", "processors", "discontiguous_dma", "network", "drivers", "adapters",
                    "workload", "events", "programs"},
                   "lab", error))
        return false;
    // Only copied at this point. check_cable looks up host ports in it, and its full examination
    // waits for the builder in try_lab.
    if (j.contains("network")) {
        if (!j.at("network").is_object()) {
            *error = "lab: \"network\" must be an object";
            return false;
        }
        setup->network = j.at("network");
    }
    if (!read_string(j, "name", &setup->name, "lab", error))
        return false;
    if (!read_bool(j, "discontiguous_dma", &setup->discontiguous_dma, "lab", error))
        return false;
    if (j.contains("processors")) {
        const json& p = j.at("processors");
        if (!only_keys(p, {"groups", "per_group", "numa_nodes", "threads_per_core"}, "processors",
                       error))
            return false;
        if (!read_number(p, "groups", &setup->topology.groups, "processors", error) ||
            !read_number(p, "per_group", &setup->topology.processors_per_group, "processors",
                         error) ||
            !read_number(p, "numa_nodes", &setup->topology.numa_nodes, "processors", error) ||
            !read_number(p, "threads_per_core", &setup->topology.threads_per_core, "processors",
                         error))
            return false;
        // Zeros are refused before topology_problem sees the numbers, and numa_nodes being at
        // least 1 is also what keeps `numa_nodes - 1` in the adapters' error message from
        // wrapping.
        if (setup->topology.groups == 0 || setup->topology.processors_per_group == 0 ||
            setup->topology.processors_per_group > 64 || setup->topology.numa_nodes == 0 ||
            setup->topology.threads_per_core == 0) {
            *error =
                "processors: groups, per_group (1-64), numa_nodes and threads_per_core must be at "
                "least 1";
            return false;
        }
        if (std::string problem = sim::topology_problem(setup->topology); !problem.empty()) {
            *error = "processors: " + problem;
            return false;
        }
    }
    if (!j.contains("drivers") || !j.at("drivers").is_array() || j.at("drivers").empty()) {
        *error = "lab: \"drivers\" must list at least one driver";
        return false;
    }
    for (size_t i = 0; i < j.at("drivers").size(); ++i) {
        const json& d = j.at("drivers")[i];
        std::string where = "drivers[" + std::to_string(i) + "]";
        DriverSpec driver;
        if (!only_keys(d, {"module", "service", "parameters", "show_messages", "registry"}, where,
                       error) ||
            !read_bool(d, "show_messages", &driver.show_messages, where, error) ||
            !read_string(d, "module", &driver.module, where, error) ||
            !read_string(d, "service", &driver.service, where, error) ||
            !read_string(d, "parameters", &driver.parameters, where, error))
            return false;
        if (driver.module.empty()) {
            *error = where + ": \"module\" is required";
            return false;
        }
        // Adapters refer to a driver by its service, so the name is settled here, before any
        // adapter is matched against it.
        if (driver.service.empty())
            driver.service = driver.module;
        if (d.contains("registry")) {
            if (!d.at("registry").is_array()) {
                *error = where + ": \"registry\" must be a list";
                return false;
            }
            for (size_t r = 0; r < d.at("registry").size(); ++r) {
                RegistryEntry entry;
                if (!parse_registry_entry(d.at("registry")[r],
                                          where + ".registry[" + std::to_string(r) + "]", &entry,
                                          error))
                    return false;
                driver.registry.push_back(std::move(entry));
            }
        }
        setup->drivers.push_back(driver);
    }
    if (j.contains("adapters")) {
        if (!j.at("adapters").is_array()) {
            *error = "lab: \"adapters\" must be a list";
            return false;
        }
        for (size_t i = 0; i < j.at("adapters").size(); ++i) {
            const json& a = j.at("adapters")[i];
            std::string where = "adapters[" + std::to_string(i) + "]";
            AdapterSpec adapter;
            if (!a.is_object()) {
                *error = where + ": expected an object";
                return false;
            }
            if (!read_string(a, "driver", &adapter.driver, where, error) ||
                !read_string(a, "model", &adapter.model, where, error) ||
                !read_string(a, "port", &adapter.port, where, error) ||
                !read_bool(a, "msix", &adapter.msix, where, error) ||
                !read_number(a, "device_node", &adapter.device_node, where, error))
                return false;
            // Read directly instead of through read_number because the target is an optional: it
            // must stay empty when the key is absent, which means that all LUNs are expected. The
            // schema check has already run by then.
            if (a.contains("expected_luns"))
                adapter.expected_luns = a.at("expected_luns").get<uint64_t>();
            // What remains after the lab's own keys are removed is the model's. That is why
            // adapters do not go through only_keys: which settings are valid depends on the model,
            // and add_model judges them during the trial. A new key for the lab itself has to be
            // erased here as well, or the model will be handed it.
            adapter.settings = a;
            adapter.settings.erase("expected_luns");
            adapter.settings.erase("driver");
            adapter.settings.erase("model");
            adapter.settings.erase("port");
            adapter.settings.erase("msix");
            adapter.settings.erase("device_node");
            // With two NUMA nodes, 0 and 1 pass and 2 is refused. Without a "processors" section
            // the comparison uses the topology's defaults.
            if (adapter.device_node >= setup->topology.numa_nodes) {
                *error = where + ": \"device_node\" must be a NUMA node of the machine (0-" +
                         std::to_string(setup->topology.numa_nodes - 1) + ")";
                return false;
            }
            // Compared with the service, not the module: a driver listed with both can be named
            // only by its service.
            bool known = false;
            for (const DriverSpec& d : setup->drivers)
                known = known || d.service == adapter.driver;
            if (!known) {
                *error = where + ": \"driver\" must name the service of a listed driver";
                return false;
            }
            if (adapter.model.empty()) {
                *error = where + ": \"model\" is required";
                return false;
            }
            if (!check_cable(*setup, adapter, where, error))
                return false;
            setup->adapters.push_back(adapter);
        }
    }
    if (j.contains("workload")) {
        const json& w = j.at("workload");
        WorkloadSpec& wl = setup->workload;
        // The presence of the section switches the workload on, so an empty "workload" object runs
        // one with all the defaults.
        wl.enabled = true;
        if (!only_keys(w,
                       {"duration_ms", "start_after_ms", "transfer_blocks", "read_percent",
                        "queue_depth", "region_blocks", "interval_us", "seed", "verify"},
                       "workload", error) ||
            !read_number(w, "duration_ms", &wl.duration_ms, "workload", error) ||
            !read_number(w, "start_after_ms", &wl.start_after_ms, "workload", error) ||
            !read_number(w, "transfer_blocks", &wl.transfer_blocks, "workload", error) ||
            !read_number(w, "read_percent", &wl.read_percent, "workload", error) ||
            !read_number(w, "queue_depth", &wl.queue_depth, "workload", error) ||
            !read_number(w, "region_blocks", &wl.region_blocks, "workload", error) ||
            !read_number(w, "interval_us", &wl.interval_us, "workload", error) ||
            !read_number(w, "seed", &wl.seed, "workload", error) ||
            !read_bool(w, "verify", &wl.verify, "workload", error))
            return false;
        if (wl.transfer_blocks == 0 || wl.queue_depth == 0 || wl.queue_depth > 256 ||
            wl.read_percent > 100 || wl.region_blocks == 0) {
            *error =
                "workload: transfer_blocks, queue_depth (1-256) and region_blocks must be at least "
                "1, "
                "read_percent at most 100";
            return false;
        }
    }
    if (j.contains("events") && !parse_events(j.at("events"), setup, error))
        return false;
    if (j.contains("programs") && !parse_programs(j.at("programs"), setup, error))
        return false;
    // Comes last because it builds what the sections above describe, the events included; success
    // here is what makes the whole parse succeed.
    return try_lab(*setup, error);
}

// Puts the path in front of every error, so the message can be shown as it is.
bool load_lab_file(const std::string& path, LabSpec* setup, std::string* error) {
    std::ifstream in(path);
    std::string content;
    try {
        // The iterators read the stream's buffer directly and don't set the end-of-file or fail
        // bits. So the test below sees only a failed open or the bad bit set here, and an empty
        // but readable file goes on to the parser, which refuses it.
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        in.setstate(std::ios_base::badbit);  // a directory, say
    }
    if (!in || in.bad()) {
        *error = path + ": cannot be read";
        return false;
    }
    json j;
    try {
        j = json::parse(content, nullptr, true, true);
    } catch (const json::parse_error& e) {
        // The byte the parser stopped at (1-based) as a line and a column, and its reason
        // without the library's prefix.
        const size_t at = std::min<size_t>(e.byte == 0 ? 0 : e.byte - 1, content.size());
        const size_t line = size_t(std::count(content.begin(), content.begin() + at, '\n')) + 1;
        // At offset 0 there is nothing before the error, and `at - 1` would wrap and search the
        // whole file. No newline found means the first line, whose columns count from the start of
        // the content.
        const size_t newline = at == 0 ? std::string::npos : content.rfind('\n', at - 1);
        const size_t column = at - (newline == std::string::npos ? 0 : newline + 1) + 1;
        const std::string what = e.what();
        // Searching from "parse error" skips the bracketed exception name, which spells it with an
        // underscore; the first ": " after it ends the library's own position. If either is not
        // found the result is npos and the whole text is shown.
        const size_t reason = what.find(": ", what.find("parse error"));
        *error =
            path + ":" + std::to_string(line) + ":" + std::to_string(column) +
            ": not valid JSON: " + (reason == std::string::npos ? what : what.substr(reason + 2));
        return false;
    }
    if (!parse_lab(j, setup, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace lab
