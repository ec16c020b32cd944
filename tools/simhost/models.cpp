// The device models a lab file can name, how each reads its settings, how it is cabled to its
// host port of the network, and the events a lab can schedule on it. New models (the adapters
// of the drivers as they land) are added here.
#include <cstdio>
#include <stdexcept>

#include "lab.h"
#include "ramdisk_model.h"
#include "sim/corvane/dhi23_adapter.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"
#include "sim/fabric/lab.h"
#include "sim/tavrin/caching.h"
#include "sim/tavrin/families.h"
#include "sim/tavrin/tavrin.h"

namespace lab {
namespace {

using nlohmann::json;

// Builds the adapter a lab file asks for, and later checks and fires the events scheduled on it.
// The small readers at the top share one contract: an absent key succeeds and leaves the caller's
// default, and a bad value fills the error text and returns false. add_model picks a builder,
// which checks the settings, finds the host port, puts the adapter in the host and records it in
// the LabModel. detach_model and run_adapter_event then work from the pointers in that LabModel.
// An event must pass check_adapter_event before run_adapter_event, which reads its values without
// checking them.
bool number(const json& object, const char* key, uint64_t* value, const std::string& where,
            std::string* error) {
    if (!object.contains(key))
        return true;
    // The JSON parser stores 5 as unsigned, -1 as signed and 5.0 as floating point, so this one
    // test refuses negatives and fractions, even a whole 5.0.
    if (!object.at(key).is_number_unsigned()) {
        *error = where + ": \"" + key + "\" must be a non-negative integer";
        return false;
    }
    *value = object.at(key).get<uint64_t>();
    return true;
}

bool flag(const json& object, const char* key, bool* value, const std::string& where,
          std::string* error) {
    if (!object.contains(key))
        return true;
    // No conversion is made: 0, 1 and "true" are refused, and the caller's value stays as it was.
    if (!object.at(key).is_boolean()) {
        *error = where + ": \"" + key + "\" must be true or false";
        return false;
    }
    *value = object.at(key).get<bool>();
    return true;
}

bool text(const json& object, const char* key, std::string* value, const std::string& where,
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

// The readers treat an absent key as success, so a misspelt name would silently leave the default
// in force. Each builder calls this first to turn such a name into an error, which means that a
// new setting must be added to the builder's list as well as read.
bool only_settings(const json& settings, std::initializer_list<const char*> known,
                   const std::string& model, std::string* error) {
    for (const auto& item : settings.items()) {
        bool found = false;
        for (const char* k : known)
            found = found || item.key() == k;
        if (!found) {
            *error = model + ": unknown setting \"" + item.key() + "\"";
            return false;
        }
    }
    return true;
}

// A world-wide name written as the network's lab-file schema writes it ("21:00:..", "0x..").
bool wwn(const json& object, const char* key, sim::fabric::Wwn* value, const std::string& where,
         std::string* error) {
    if (!object.contains(key))
        return true;
    // parse_wwn reports bad input by throwing, while the code here passes errors as text and
    // false. Only LabError is converted; an exception of another type goes on to the caller.
    try {
        *value = sim::fabric::parse_wwn(object.at(key));
    } catch (const sim::fabric::LabError& e) {
        *error = where + ": \"" + key + "\": " + e.what();
        return false;
    }
    return true;
}

// Most significant byte first: 0x2100001122334455 gives n[0] = 0x21 (shifted by 56) and n[7] =
// 0x55 (shifted by 0).
sim::tavrin::Name name_bytes(sim::fabric::Wwn w) {
    sim::tavrin::Name n{};
    for (size_t i = 0; i < 8; ++i)
        n[i] = uint8_t(w >> (56 - 8 * i));
    return n;
}

// The cable of a model: the host port the lab file names, which the network must have.
bool find_port(sim::fabric::Fabric* network, const AdapterSpec& adapter,
               std::shared_ptr<sim::fabric::HostPort>* port, std::string* error) {
    // No cable is a valid choice. The caller's pointer is left alone, and since add_model has
    // cleared the LabModel, the builders can test it for null to tell the two cases apart.
    if (adapter.port.empty())
        return true;
    *port = network ? network->find_host_port(adapter.port) : nullptr;
    // A lab without a network ends here too, because a named port can't be found in it.
    if (!*port) {
        *error =
            adapter.model + ": \"port\" " + adapter.port + " is not a host port of the network";
        return false;
    }
    return true;
}

// "ramdisk": the test miniport's adapter. Settings: "targets", "msix_vectors", "latency_us",
// and "luns": [{"target", "lun", "blocks", "block_size", "vendor", "product", "revision"}].
sim::PciFunction* add_ramdisk(sim::Host& host, const json& settings, std::string* error) {
    sim::fixtures::RamdiskConfig config;
    if (!only_settings(settings, {"targets", "msix_vectors", "latency_us", "luns"}, "ramdisk",
                       error))
        return nullptr;
    // The values are read into 64-bit locals, checked, and only then narrowed into the config, so
    // a large number can't wrap into the valid range. The latency default is turned into
    // microseconds here and back below, to be in the unit of the setting.
    uint64_t targets = config.targets, vectors = config.msix_vectors,
             latency_us = config.latency / sim::kMicrosecond;
    if (!number(settings, "targets", &targets, "ramdisk", error) ||
        !number(settings, "msix_vectors", &vectors, "ramdisk", error) ||
        !number(settings, "latency_us", &latency_us, "ramdisk", error))
        return nullptr;
    // With at most 255 targets the highest target number is 254, which fits the one-byte field of
    // a LUN. Zero vectors are accepted.
    if (targets == 0 || targets > 255 || vectors > 2048) {
        *error = "ramdisk: \"targets\" must be 1-255 and \"msix_vectors\" at most 2048";
        return nullptr;
    }
    config.targets = uint32_t(targets);
    config.msix_vectors = unsigned(vectors);
    config.latency = latency_us * sim::kMicrosecond;
    if (settings.contains("luns")) {
        if (!settings.at("luns").is_array()) {
            *error = "ramdisk: \"luns\" must be a list";
            return nullptr;
        }
        // A list in the lab file replaces the default LUNs instead of adding to them, so an empty
        // list leaves none. Without the key the defaults stay.
        config.luns.clear();
        for (size_t i = 0; i < settings.at("luns").size(); ++i) {
            const json& l = settings.at("luns")[i];
            std::string where = "ramdisk luns[" + std::to_string(i) + "]";
            if (!l.is_object()) {
                *error = where + ": expected an object";
                return nullptr;
            }
            sim::fixtures::RamLunSpec lun;
            // The defaults of a fresh RamLunSpec stand in for the keys an entry leaves out.
            uint64_t target = lun.target, number_ = lun.lun, blocks = lun.blocks,
                     block_size = lun.block_size;
            if (!number(l, "target", &target, where, error) ||
                !number(l, "lun", &number_, where, error) ||
                !number(l, "blocks", &blocks, where, error) ||
                !number(l, "block_size", &block_size, where, error) ||
                !text(l, "vendor", &lun.vendor, where, error) ||
                !text(l, "product", &lun.product, where, error) ||
                !text(l, "revision", &lun.revision, where, error))
                return nullptr;
            // The target is compared with the checked number from this lab file: with "targets" 4,
            // target 3 passes and 4 is refused. The limits also make the casts below lossless,
            // where 256 would become 0.
            if (target >= targets || number_ > 255 || blocks == 0 ||
                (block_size != 512 && block_size != 4096)) {
                *error = where +
                         ": target must be below \"targets\", lun at most 255, blocks at least 1, "
                         "block_size 512 or 4096";
                return nullptr;
            }
            lun.target = uint8_t(target);
            lun.lun = uint8_t(number_);
            lun.blocks = blocks;
            lun.block_size = uint32_t(block_size);
            config.luns.push_back(lun);
        }
    }
    auto model = std::make_shared<sim::fixtures::RamdiskModel>(config);
    // The qualified name calls the fixture's function, not this one. The address of its reference
    // is never null, so add_model can take a null result as failure.
    return &sim::fixtures::add_ramdisk(host, model);
}

// The flash NPIV configuration of function 0: one used entry per item, names required.
bool npiv_entries(const json& list, sim::tavrin::FlashSpec* flash, std::string* error) {
    if (!list.is_array()) {
        *error = "tavrin: \"npiv\" must be a list of virtual ports";
        return false;
    }
    // This refers to the caller's flash directly, so a bad item leaves the earlier ones in it.
    // add_tavrin gives up its local FlashSpec in that case.
    std::vector<sim::tavrin::NpivEntrySpec>& entries = flash->npiv_blocks[0];
    for (const json& vp : list) {
        // Each accepted item adds one entry, so for a block that starts empty the size is the
        // position of the item being read.
        const std::string where = "tavrin npiv[" + std::to_string(entries.size()) + "]";
        // Both names must be tested for here, because wwn() accepts an absent key and would leave
        // the name at 0.
        if (!vp.is_object() || !vp.contains("wwpn") || !vp.contains("wwnn")) {
            *error = where + ": an object with \"wwpn\" and \"wwnn\"";
            return false;
        }
        sim::fabric::Wwn wwpn = 0, wwnn = 0;
        uint64_t qos = 0;
        if (!only_settings(vp, {"wwpn", "wwnn", "qos"}, where, error) ||
            !wwn(vp, "wwpn", &wwpn, where, error) || !wwn(vp, "wwnn", &wwnn, where, error) ||
            !number(vp, "qos", &qos, where, error))
            return false;
        // Checked before the cast to one byte, where 256 would turn into 0.
        if (qos > 0xFF) {
            *error = where + ": \"qos\" is one byte";
            return false;
        }
        sim::tavrin::NpivEntrySpec e;
        e.port_name = name_bytes(wwpn);
        e.node_name = name_bytes(wwnn);
        e.qos = uint8_t(qos);
        entries.push_back(e);
    }
    return true;
}

// The flash QoS target records of function 0: one per item, every LUN at the item's priority.
bool lun_priorities(const json& list, sim::tavrin::FlashSpec* flash, std::string* error) {
    if (!list.is_array()) {
        *error = "tavrin: \"lun_priorities\" must be a list of targets";
        return false;
    }
    // The records are collected apart from the flash, because they are encoded together as one
    // block once the whole list has passed.
    std::vector<sim::tavrin::QosTargetSpec> records;
    for (const json& t : list) {
        const std::string where = "tavrin lun_priorities[" + std::to_string(records.size()) + "]";
        // As with the virtual ports, the readers would accept missing keys: the record would get
        // name 0 or priority 0.
        if (!t.is_object() || !t.contains("wwpn") || !t.contains("priority")) {
            *error = where + ": an object with \"wwpn\" and \"priority\"";
            return false;
        }
        sim::fabric::Wwn wwpn = 0;
        uint64_t priority = 0;
        if (!only_settings(t, {"wwpn", "priority"}, where, error) ||
            !wwn(t, "wwpn", &wwpn, where, error) || !number(t, "priority", &priority, where, error))
            return false;
        if (priority > 0xFF) {
            *error = where + ": \"priority\" is one byte";
            return false;
        }
        sim::tavrin::QosTargetSpec r;
        r.port_name = name_bytes(wwpn);
        // The record holds a priority for each LUN, while the lab file gives one for the target,
        // so the same byte is copied to every place.
        r.lun_priority.fill(uint8_t(priority));
        records.push_back(r);
    }
    // Reached only when no item was refused, so a failure leaves the flash untouched. An empty
    // list still builds a block, from no records.
    flash->qos_blocks[0] = sim::tavrin::qos_target_block(records);
    return true;
}

// "tavrin": a Tavrin adapter with its firmware and a flash image built for its family.
// Settings: "device_id" (the family, 0x2532 by default), "subsystem_vendor_id", "subsystem_id",
// "fast_post", "msix_table_size", "nvram": {"options1", "options2", "options3"}, "npiv": the used
// entries of the flash NPIV configuration, [{"wwpn", "wwnn", "qos"}], "lun_priorities": the flash
// QoS target records, [{"wwpn", "priority"}] (every LUN of the target at that priority). The
// NVRAM port and node names are those of the host port that is its cable; without one they are made
// from the adapter's place in the lab, so that no two adapters share a WWPN.
bool add_tavrin(sim::Host& host, sim::fabric::Fabric* network, const AdapterSpec& adapter,
                size_t index, LabModel* model, std::string* error) {
    const json& settings = adapter.settings;
    if (!only_settings(settings,
                       {"device_id", "subsystem_vendor_id", "subsystem_id", "fast_post",
                        "msix_table_size", "nvram", "npiv", "lun_priorities"},
                       "tavrin", error))
        return false;
    sim::tavrin::TavrinConfig config;
    // Defaults are widened to 64 bits, and the range checks below come before the casts back to
    // the config's fields.
    uint64_t device = config.device_id, subvendor = config.subsystem_vendor_id,
             subsystem = config.subsystem_id;
    // Starts at 0, not at the config's own value. Without the key, 0 is what reaches the config
    // below.
    uint64_t table = 0;
    if (!number(settings, "device_id", &device, "tavrin", error) ||
        !number(settings, "subsystem_vendor_id", &subvendor, "tavrin", error) ||
        !number(settings, "subsystem_id", &subsystem, "tavrin", error) ||
        !flag(settings, "fast_post", &config.fast_post, "tavrin", error) ||
        !number(settings, "msix_table_size", &table, "tavrin", error))
        return false;
    // The width is tested before the cast: 0x12532 would otherwise be cut to 0x2532 and pass as a
    // valid device. A value that is too wide and an unknown device both end as an empty family.
    std::optional<sim::tavrin::Family> family =
        device <= 0xFFFF ? sim::tavrin::family_of_device(uint16_t(device)) : std::nullopt;
    if (!family || subvendor > 0xFFFF || subsystem > 0xFFFF) {
        *error =
            "tavrin: \"device_id\" must be a Tavrin device ID, the subsystem IDs 16-bit values";
        return false;
    }
    // Only a 0 written in the lab file is an error; the 0 that stands for an absent key must pass,
    // hence the test for the key.
    if (settings.contains("msix_table_size") && (table == 0 || table > 2048)) {
        *error = "tavrin: \"msix_table_size\" must be 1-2048";
        return false;
    }
    config.device_id = uint16_t(device);
    config.subsystem_vendor_id = uint16_t(subvendor);
    config.subsystem_id = uint16_t(subsystem);
    config.msix_table_size = unsigned(table);

    sim::tavrin::NvramSpec nvram;
    // The NVRAM's model text is the card's own: the maker's prefix and its device ID.
    char model_text[8];
    // The text fills the buffer exactly: three letters, four hex digits and the terminating zero.
    // Device 0x2532 gives "TVN2532". The ID was limited to 16 bits above, so there are never more
    // than four digits.
    std::snprintf(model_text, sizeof model_text, "TVN%04X", unsigned(config.device_id));
    nvram.model = model_text;
    if (settings.contains("nvram")) {
        const json& n = settings.at("nvram");
        if (!n.is_object()) {
            *error = "tavrin: \"nvram\" must be an object";
            return false;
        }
        // The three words start from the NVRAM defaults, so a lab file can change one and keep the
        // other two.
        uint64_t options[3] = {nvram.options1, nvram.options2, nvram.options3};
        if (!only_settings(n, {"options1", "options2", "options3"}, "tavrin nvram", error) ||
            !number(n, "options1", &options[0], "tavrin nvram", error) ||
            !number(n, "options2", &options[1], "tavrin nvram", error) ||
            !number(n, "options3", &options[2], "tavrin nvram", error))
            return false;
        // All three are checked before the first is stored, and the casts below then lose nothing.
        for (uint64_t o : options) {
            if (o > 0xFFFFFFFF) {
                *error = "tavrin nvram: the option words are 32-bit values";
                return false;
            }
        }
        nvram.options1 = uint32_t(options[0]);
        nvram.options2 = uint32_t(options[1]);
        nvram.options3 = uint32_t(options[2]);
    }
    if (!find_port(network, adapter, &model->port, error))
        return false;
    // The NVRAM must carry the same names as the port the adapter is cabled to, so they are copied
    // from the port rather than read from the settings.
    if (model->port) {
        nvram.port_name = name_bytes(model->port->wwpn());
        nvram.node_name = name_bytes(model->port->wwnn());
    } else {
        // The place in the lab goes into the last two bytes, high byte first: index 258 gives 0x01
        // and 0x02. The other bytes keep their defaults, and names stay distinct for indexes up to
        // 65535.
        nvram.port_name[6] = nvram.node_name[6] = uint8_t(index >> 8);
        nvram.port_name[7] = nvram.node_name[7] = uint8_t(index);
    }
    sim::tavrin::FlashSpec flash;
    flash.family = *family;
    flash.nvram = {nvram};
    // This must come before the flash is copied into the config, since later changes to the local
    // FlashSpec would not reach the adapter.
    if (settings.contains("npiv") && !npiv_entries(settings.at("npiv"), &flash, error))
        return false;
    if (settings.contains("lun_priorities") &&
        !lun_priorities(settings.at("lun_priorities"), &flash, error))
        return false;
    config.flash_spec = flash;
    // Whatever can be refused has been checked by now, so a bad setting never leaves a
    // half-configured adapter on the host's PCI bus. The config is moved from and must not be read
    // after this line.
    model->tavrin = std::make_shared<sim::tavrin::TavrinAdapter>(std::move(config));
    model->function = &host.pci().add(model->tavrin);
    // detach_model undoes this connection.
    if (model->port)
        model->tavrin->connect(model->port);
    return true;
}

// "caching": a caching adapter (PCI device 0xF001) whose firmware runs on the card. Settings:
// "request_depth", "response_depth" (1-65535 ring entries; 128 by default), "heartbeat_period_ms",
// "start_time_ms" (power-on "starting" time), "restart_time_ms" (warm-reset recovery time),
// "version" (About Firmware text, 16 characters at most), and the start-up and ring faults
// "stuck_starting", "deregistration_needed", "init_failure", "ring_stalled" and
// "recovery_outcome" (0x8060, 0x85FD or 0x86xx). Its port and node names are its host port's.
bool add_caching(sim::Host& host, sim::fabric::Fabric* network, const AdapterSpec& adapter,
                 size_t index, LabModel* model, std::string* error) {
    const json& settings = adapter.settings;
    const char* where = "caching";
    if (!only_settings(settings,
                       {"request_depth", "response_depth", "heartbeat_period_ms", "start_time_ms",
                        "restart_time_ms", "version", "stuck_starting", "deregistration_needed",
                        "init_failure", "ring_stalled", "recovery_outcome"},
                       where, error))
        return false;
    sim::tavrin::CachingConfig config;
    // Kept apart from the config because faults are not a constructor argument: they are set on
    // the finished adapter below.
    sim::tavrin::CachingFaults faults;
    uint64_t request = config.request_depth, response = config.response_depth;
    // The config's times are divided down to milliseconds, the unit of the settings, and
    // multiplied back below. A default that is not a whole number of milliseconds would be rounded
    // down on the way.
    uint64_t heartbeat = config.heartbeat_period / sim::kMillisecond;
    uint64_t start = config.start_time / sim::kMillisecond;
    uint64_t restart = config.restart_time / sim::kMillisecond;
    uint64_t outcome = faults.recovery_outcome;
    if (!number(settings, "request_depth", &request, where, error) ||
        !number(settings, "response_depth", &response, where, error) ||
        !number(settings, "heartbeat_period_ms", &heartbeat, where, error) ||
        !number(settings, "start_time_ms", &start, where, error) ||
        !number(settings, "restart_time_ms", &restart, where, error) ||
        !number(settings, "recovery_outcome", &outcome, where, error) ||
        !text(settings, "version", &config.version, where, error) ||
        !flag(settings, "stuck_starting", &faults.stuck_starting, where, error) ||
        !flag(settings, "deregistration_needed", &faults.deregistration_needed, where, error) ||
        !flag(settings, "init_failure", &faults.init_failure, where, error) ||
        !flag(settings, "ring_stalled", &faults.ring_stalled, where, error))
        return false;
    // Both depths end in 16-bit fields, so 65536 would become 0 if it got past this check.
    if (request == 0 || request > 0xFFFF || response == 0 || response > 0xFFFF) {
        *error = "caching: \"request_depth\" and \"response_depth\" must be 1-65535";
        return false;
    }
    // The check covers the default as well as a written value. For the last range, 0x8600 and
    // 0x86FF pass and 0x8700 does not.
    if (outcome != 0x8060 && outcome != 0x85FD && (outcome < 0x8600 || outcome > 0x86FF)) {
        *error = "caching: \"recovery_outcome\" must be 0x8060, 0x85FD or 0x8600-0x86FF";
        return false;
    }
    // An hour is 3600000 ms. A time of 0 is accepted, and so is an empty version.
    if (config.version.size() > 16 || heartbeat > 3600000 || start > 3600000 || restart > 3600000) {
        *error = "caching: \"version\" is 16 characters at most, the times an hour at most";
        return false;
    }
    config.request_depth = uint16_t(request);
    config.response_depth = uint16_t(response);
    config.heartbeat_period = heartbeat * sim::kMillisecond;
    config.start_time = start * sim::kMillisecond;
    config.restart_time = restart * sim::kMillisecond;
    faults.recovery_outcome = uint16_t(outcome);
    if (!find_port(network, adapter, &model->port, error))
        return false;
    if (model->port) {
        config.port_name[0] = model->port->wwpn();
        config.node_name = model->port->wwnn();
    } else {
        // Names are plain numbers in this config, not byte arrays as in the Tavrin NVRAM, so the
        // place in the lab is simply added. The adapter at index 0 keeps the default names.
        config.port_name[0] += index;
        config.node_name += index;
    }
    model->caching = std::make_shared<sim::tavrin::CachingAdapter>(std::move(config));
    // Set before the adapter joins the PCI bus, so that the start-up faults are in place first.
    // The "recovery_outcome" event later changes the same structure.
    model->caching->faults() = faults;
    model->function = &host.pci().add(model->caching);
    if (model->port)
        model->caching->connect(model->port);
    return true;
}

// Bytes of a setting: "hex:0011..." or text.
bool bytes(const json& object, const char* key, std::vector<uint8_t>* value,
           const std::string& where, std::string* error) {
    if (!object.contains(key))
        return true;
    std::string s;
    if (!text(object, key, &s, where, error))
        return false;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with "hex:". Without the prefix the characters themselves are the bytes: "0011"
    // gives four bytes, not two.
    if (s.rfind("hex:", 0) != 0) {
        value->assign(s.begin(), s.end());
        return true;
    }
    const std::string digits = s.substr(4);
    // These tests are what keep std::stoul below from throwing or from reading part of a pair.
    // "hex:" with nothing after it passes and gives no bytes.
    if (digits.size() % 2 != 0 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        *error = where + ": \"" + key + "\" must be text, or hex: followed by pairs of hex digits";
        return false;
    }
    value->clear();
    // Two digits make one byte: "hex:0a1F" gives 0x0A and then 0x1F.
    for (size_t i = 0; i < digits.size(); i += 2)
        value->push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// The Corvane family a "corvane" adapter's "family" setting names: "dhi4" (the default) or
// "dhi23"; false with `error` for anything else.
bool corvane_family(const json& settings, bool* dhi23, std::string* error) {
    *dhi23 = false;
    if (!settings.contains("family"))
        return true;
    const json& f = settings.at("family");
    // The type is tested first, because reading a number or a list as a string would throw instead
    // of giving the error below.
    if (f.is_string() && (f.get<std::string>() == "dhi4" || f.get<std::string>() == "dhi23")) {
        *dhi23 = f.get<std::string>() == "dhi23";
        return true;
    }
    *error = "corvane: \"family\" must be \"dhi4\" or \"dhi23\"";
    return false;
}

// The names an adapter answers with: its host port's when it has a cable, else its own
// "wwpn"/"wwnn" settings (0: the model's default).
bool corvane_names(sim::fabric::Fabric* network, const AdapterSpec& adapter, LabModel* model,
                   sim::fabric::Wwn* wwpn, sim::fabric::Wwn* wwnn, std::string* error) {
    const json& settings = adapter.settings;
    *wwpn = *wwnn = 0;
    // Both names are parsed even when the adapter has a cable, so a malformed name is reported
    // ahead of the conflict with "port".
    if (!wwn(settings, "wwpn", wwpn, "corvane", error) ||
        !wwn(settings, "wwnn", wwnn, "corvane", error))
        return false;
    // Refused instead of letting the port's names win silently, as the lab file would then state
    // names the adapter doesn't use.
    if (!adapter.port.empty() && (settings.contains("wwpn") || settings.contains("wwnn"))) {
        *error = "corvane: an adapter with a \"port\" has that host port's names";
        return false;
    }
    if (!find_port(network, adapter, &model->port, error))
        return false;
    // Without a cable the names stay as the settings gave them, and 0 tells the callers to keep
    // the model's default.
    if (model->port) {
        *wwpn = model->port->wwpn();
        *wwnn = model->port->wwnn();
    }
    return true;
}

// "corvane" with "family": "dhi23": a Corvane DHI-2/3 adapter. Settings: "msix_vectors" and
// "wwpn"/"wwnn" as for DHI-4; the driver's DhiMode parameter picks DHI-2 or DHI-3 mode.
bool add_corvane_dhi23(sim::Host& host, sim::fabric::Fabric* network, const AdapterSpec& adapter,
                       LabModel* model, std::string* error) {
    const json& settings = adapter.settings;
    // This list is shorter than the DHI-4 one, so "if_type", "fcoe", "nvme" and "vendor_data" are
    // refused here as unknown.
    if (!only_settings(settings, {"family", "msix_vectors", "wwpn", "wwnn"}, "corvane", error))
        return false;
    sim::corvane::Dhi23Config config;
    uint64_t vectors = config.msix_vectors;
    if (!number(settings, "msix_vectors", &vectors, "corvane", error))
        return false;
    if (vectors > 2048) {
        *error = "corvane: \"msix_vectors\" must be at most 2048";
        return false;
    }
    config.msix_vectors = unsigned(vectors);
    sim::fabric::Wwn wwpn = 0, wwnn = 0;
    if (!corvane_names(network, adapter, model, &wwpn, &wwnn, error))
        return false;
    // Each name is tested separately, so a lab can set one and leave the other at its default.
    // Both must be in the config before it is moved into the adapter.
    if (wwpn != 0)
        config.names.wwpn = name_bytes(wwpn);
    if (wwnn != 0)
        config.names.wwnn = name_bytes(wwnn);
    model->corvane23 = sim::corvane::add_dhi23_adapter(host, std::move(config));
    // The adapter was given the host when it was made, so its PCI function is asked from it and
    // not added here, unlike in add_tavrin.
    model->function = model->corvane23->function();
    if (model->port)
        model->corvane23->attach_port(model->port);
    return true;
}

// "corvane": a Corvane DHI-4 adapter (or, with "family": "dhi23", a DHI-2/3 one). Settings:
// "family", "if_type" (0, 2 or 6), "fcoe", "nvme" (the adapter carries NVMe over FC),
// "msix_vectors", "vendor_data" (what READ_VENDOR_DATA returns: text or hex:...), and
// "wwpn"/"wwnn" when it has no cable (with one, its names are those of its host port).
bool add_corvane(sim::Host& host, sim::fabric::Fabric* network, const AdapterSpec& adapter,
                 LabModel* model, std::string* error) {
    const json& settings = adapter.settings;
    bool dhi23 = false;
    // The family is settled before the setting names are checked, because each family has its own
    // list of them.
    if (!corvane_family(settings, &dhi23, error))
        return false;
    if (dhi23)
        return add_corvane_dhi23(host, network, adapter, model, error);
    if (!only_settings(
            settings,
            {"family", "if_type", "fcoe", "nvme", "msix_vectors", "vendor_data", "wwpn", "wwnn"},
            "corvane", error))
        return false;
    sim::corvane::Dhi4Config config;
    uint64_t if_type = config.if_type, vectors = config.msix_vectors;
    if (!number(settings, "if_type", &if_type, "corvane", error) ||
        !flag(settings, "fcoe", &config.fcoe, "corvane", error) ||
        !flag(settings, "nvme", &config.nvme, "corvane", error) ||
        !number(settings, "msix_vectors", &vectors, "corvane", error) ||
        !bytes(settings, "vendor_data", &config.vendor_data, "corvane", error))
        return false;
    // The interface type is one of three separate values, not a range: 1 and 3 to 5 are refused.
    // Zero vectors pass.
    if ((if_type != 0 && if_type != 2 && if_type != 6) || vectors > 2048) {
        *error = "corvane: \"if_type\" must be 0, 2 or 6 and \"msix_vectors\" at most 2048";
        return false;
    }
    config.if_type = uint8_t(if_type);
    config.msix_vectors = unsigned(vectors);
    sim::fabric::Wwn wwpn = 0, wwnn = 0;
    if (!corvane_names(network, adapter, model, &wwpn, &wwnn, error))
        return false;
    if (wwpn != 0)
        config.wwpn = name_bytes(wwpn);
    if (wwnn != 0)
        config.wwnn = name_bytes(wwnn);
    // As in the other builders, the adapter is made only after every check, and the cable is
    // attached last.
    model->corvane = sim::corvane::add_dhi4_adapter(host, std::move(config));
    model->function = model->corvane->function();
    if (model->port)
        model->corvane->attach_port(model->port);
    return true;
}

// The events each adapter model takes, with the settings each reads (all numbers except the
// two port-status flags).
struct AdapterEventKind {
    // Compared with the name check_adapter_event makes up, which for a DHI-2/3 adapter is "corvane
    // (dhi23)" and so matches no row.
    const char* model;
    const char* what;
    // An initializer_list only refers to its strings. The rows below are static, so theirs last as
    // long as the program, but a copy of the list would not keep them alive.
    std::initializer_list<const char*> settings;
};

// A new event needs a row here and a branch in run_adapter_event, which does nothing for a name it
// doesn't know. An empty settings list means that the event takes only the keys common to all
// events.
const AdapterEventKind kAdapterEvents[] = {
    {"tavrin", "link_down", {}},
    {"tavrin", "link_up", {}},
    {"tavrin", "system_error", {"code"}},
    {"tavrin", "register_window_gone", {}},
    {"caching", "link_down", {}},
    {"caching", "link_up", {}},
    {"caching", "heartbeat_freeze", {}},
    {"caching", "heartbeat_resume", {}},
    {"caching", "recovery_outcome", {"code"}},
    {"caching", "temperature", {"code"}},
    {"caching", "removal", {}},
    {"corvane", "port_error", {"error1", "error2", "reset_needed", "ready"}},
    {"corvane", "surprise_removal", {}},
};

// check_adapter_event demands a number for any setting not named here, so a new boolean setting
// must be added.
bool is_flag_setting(const std::string& key) {
    return key == "reset_needed" || key == "ready";
}

// The value is fetched without a type check, and a string would throw, so the event must have
// passed check_adapter_event.
uint64_t event_number(const LabEvent& e, const char* key, uint64_t fallback) {
    return e.entry.contains(key) ? e.entry.at(key).get<uint64_t>() : fallback;
}

bool event_flag(const LabEvent& e, const char* key, bool fallback) {
    return e.entry.contains(key) ? e.entry.at(key).get<bool>() : fallback;
}

}  // namespace

// The LabModel is cleared first, so afterwards at most one adapter pointer is set, the one of the
// model built. The index matters only to "tavrin" and "caching", which derive names from it when
// they have no cable.
bool add_model(sim::Host& host, sim::fabric::Fabric* network, const AdapterSpec& adapter,
               size_t index, LabModel* model, std::string* error) {
    *model = {};
    if (adapter.model == "ramdisk") {
        if (!adapter.port.empty()) {
            *error = "ramdisk: the adapter has no Fibre Channel port";
            return false;
        }
        // Only the PCI function is recorded for a RAM disk, so detach_model and run_adapter_event
        // find no adapter to act on.
        model->function = add_ramdisk(host, adapter.settings, error);
        return model->function != nullptr;
    }
    if (adapter.model == "tavrin")
        return add_tavrin(host, network, adapter, index, model, error);
    if (adapter.model == "corvane")
        return add_corvane(host, network, adapter, model, error);
    if (adapter.model == "caching")
        return add_caching(host, network, adapter, index, model, error);
    *error =
        "unknown device model \"" + adapter.model + "\" (known: ramdisk, tavrin, corvane, caching)";
    return false;
}

// At most one of the four pointers is set, so at most one branch runs. The Corvane models have no
// disconnect call here; attaching a null port takes its place.
void detach_model(LabModel& model) {
    if (model.tavrin)
        model.tavrin->disconnect();
    if (model.caching)
        model.caching->disconnect();
    if (model.corvane)
        model.corvane->attach_port(nullptr);
    if (model.corvane23)
        model.corvane23->attach_port(nullptr);
    // Released last, after the adapter has been told to let go of the port.
    model.port.reset();
}

bool check_adapter_event(const AdapterSpec& adapter, const LabEvent& event, std::string* error) {
    // The DHI-2/3 model takes none of the DHI-4 model's events.
    bool dhi23 = false;
    // The family is read from the settings again because this check has only the lab file's
    // description, not a built model.
    if (adapter.model == "corvane" && !corvane_family(adapter.settings, &dhi23, error))
        return false;
    const std::string model = dhi23 ? "corvane (dhi23)" : adapter.model;
    for (const AdapterEventKind& kind : kAdapterEvents) {
        if (model != kind.model || event.what != kind.what)
            continue;
        for (const auto& item : event.entry.items()) {
            const std::string& key = item.key();
            // These keys belong to every scheduled event, so they are not looked up in the row's
            // settings.
            if (key == "at_ms" || key == "at_us" || key == "do" || key == "adapter")
                continue;
            bool known = false;
            for (const char* k : kind.settings)
                known = known || key == k;
            if (!known) {
                *error = event.what + ": unknown setting \"" + key + "\"";
                return false;
            }
            // run_adapter_event casts "code" to 16 bits and the error words to 32. Without the
            // limit a code of 0x18002 would be fired as 0x8002.
            const uint64_t limit = key == "code" ? 0xFFFF : 0xFFFFFFFF;
            // The order matters for numbers: the type is tested before get, so a string gives the
            // error text and not an exception.
            if (is_flag_setting(key)
                    ? !item.value().is_boolean()
                    : !item.value().is_number_unsigned() || item.value().get<uint64_t>() > limit) {
                *error = event.what + ": \"" + key + "\" must be " +
                         (is_flag_setting(key) ? "true or false"
                                               : "a non-negative integer of its width");
                return false;
            }
        }
        // The first row with this model and event decides, and the settings it lists have all
        // passed. Settings left out are fine, as run_adapter_event has a fallback for each.
        return true;
    }
    // No row matched, so the message lists what the model does take: for "corvane" that is
    // "port_error, surprise_removal". A model without rows, such as "ramdisk", gets the message
    // without a list.
    std::string known;
    for (const AdapterEventKind& kind : kAdapterEvents)
        if (model == kind.model)
            known += std::string(known.empty() ? "" : ", ") + kind.what;
    *error = "a " + model + " adapter has no event \"" + event.what + "\"" +
             (known.empty() ? std::string() : " (it has: " + known + ")");
    return false;
}

// The adapter pointer that is set selects the group of events. A RAM disk or a DHI-2/3 adapter has
// none of the three, so nothing happens for it.
void run_adapter_event(LabModel& model, const LabEvent& e) {
    if (model.tavrin) {
        if (e.what == "link_down")
            model.tavrin->link_down();
        else if (e.what == "link_up")
            model.tavrin->link_up();
        else if (e.what == "system_error")
            model.tavrin->system_error(uint16_t(event_number(e, "code", 0x8002)));
        else if (e.what == "register_window_gone")
            model.tavrin->vanish();
    } else if (model.caching) {
        // Freeze and resume share one call whose argument tells them apart. "recovery_outcome"
        // only stores a value in the faults, while "temperature" posts an event at once.
        if (e.what == "link_down")
            model.caching->link_down();
        else if (e.what == "link_up")
            model.caching->link_up();
        else if (e.what == "heartbeat_freeze" || e.what == "heartbeat_resume")
            model.caching->freeze_heartbeat(e.what == "heartbeat_freeze");
        else if (e.what == "recovery_outcome")
            model.caching->faults().recovery_outcome = uint16_t(event_number(e, "code", 0x8060));
        else if (e.what == "temperature")
            model.caching->post_event(uint16_t(event_number(e, "code", 0x8005)));
        else if (e.what == "removal")
            model.caching->remove();
    } else if (model.corvane) {
        // Each left-out setting takes its own fallback: an event with only "error1" 5 raises the
        // error with 5, 0, reset needed and not ready.
        if (e.what == "port_error")
            model.corvane->raise_port_error(
                uint32_t(event_number(e, "error1", 2)), uint32_t(event_number(e, "error2", 0)),
                event_flag(e, "reset_needed", true), event_flag(e, "ready", false));
        else if (e.what == "surprise_removal")
            model.corvane->surprise_remove();
    }
}

}  // namespace lab
