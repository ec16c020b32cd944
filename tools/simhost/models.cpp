// The device models a lab file can name, and how each reads its settings. New models (the
// adapters of the drivers as they land) are added here.
#include "lab.h"
#include "ramdisk_model.h"
#include "sim/tavrin/families.h"
#include "sim/tavrin/tavrin.h"

namespace lab {
namespace {

using nlohmann::json;

bool number(const json& object, const char* key, uint64_t* value, const std::string& where, std::string* error) {
    if (!object.contains(key)) return true;
    if (!object.at(key).is_number_unsigned()) {
        *error = where + ": \"" + key + "\" must be a non-negative integer";
        return false;
    }
    *value = object.at(key).get<uint64_t>();
    return true;
}

bool text(const json& object, const char* key, std::string* value, const std::string& where, std::string* error) {
    if (!object.contains(key)) return true;
    if (!object.at(key).is_string()) {
        *error = where + ": \"" + key + "\" must be a string";
        return false;
    }
    *value = object.at(key).get<std::string>();
    return true;
}

// "ramdisk": the test miniport's adapter. Settings: "targets", "msix_vectors", "latency_us",
// and "luns": [{"target", "lun", "blocks", "block_size", "vendor", "product", "revision"}].
sim::PciFunction* add_ramdisk(sim::Host& host, const json& settings, std::string* error) {
    sim::fixtures::RamdiskConfig config;
    for (const auto& item : settings.items()) {
        if (item.key() != "targets" && item.key() != "msix_vectors" && item.key() != "latency_us" &&
            item.key() != "luns") {
            *error = "ramdisk: unknown setting \"" + item.key() + "\"";
            return nullptr;
        }
    }
    uint64_t targets = config.targets, vectors = config.msix_vectors, latency_us = config.latency / sim::kMicrosecond;
    if (!number(settings, "targets", &targets, "ramdisk", error) ||
        !number(settings, "msix_vectors", &vectors, "ramdisk", error) ||
        !number(settings, "latency_us", &latency_us, "ramdisk", error))
        return nullptr;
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
        config.luns.clear();
        for (size_t i = 0; i < settings.at("luns").size(); ++i) {
            const json& l = settings.at("luns")[i];
            std::string where = "ramdisk luns[" + std::to_string(i) + "]";
            if (!l.is_object()) {
                *error = where + ": expected an object";
                return nullptr;
            }
            sim::fixtures::RamLunSpec lun;
            uint64_t target = lun.target, number_ = lun.lun, blocks = lun.blocks, block_size = lun.block_size;
            if (!number(l, "target", &target, where, error) || !number(l, "lun", &number_, where, error) ||
                !number(l, "blocks", &blocks, where, error) || !number(l, "block_size", &block_size, where, error) ||
                !text(l, "vendor", &lun.vendor, where, error) || !text(l, "product", &lun.product, where, error) ||
                !text(l, "revision", &lun.revision, where, error))
                return nullptr;
            if (target >= targets || number_ > 255 || blocks == 0 ||
                (block_size != 512 && block_size != 4096)) {
                *error = where + ": target must be below \"targets\", lun at most 255, blocks at least 1, "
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
    return &sim::fixtures::add_ramdisk(host, model);
}

// "tavrin": a Tavrin adapter with its firmware and a flash image built for its family.
// Settings: "device_id" (the family, 0x2532 by default), "subsystem_vendor_id", "subsystem_id".
// The port is not attached to a network (no fabric in the lab yet): its link stays down.
sim::PciFunction* add_tavrin(sim::Host& host, const json& settings, std::string* error) {
    for (const auto& item : settings.items()) {
        if (item.key() != "device_id" && item.key() != "subsystem_vendor_id" && item.key() != "subsystem_id") {
            *error = "tavrin: unknown setting \"" + item.key() + "\"";
            return nullptr;
        }
    }
    sim::tavrin::TavrinConfig config;
    uint64_t device = config.device_id, subvendor = config.subsystem_vendor_id, subsystem = config.subsystem_id;
    if (!number(settings, "device_id", &device, "tavrin", error) ||
        !number(settings, "subsystem_vendor_id", &subvendor, "tavrin", error) ||
        !number(settings, "subsystem_id", &subsystem, "tavrin", error))
        return nullptr;
    std::optional<sim::tavrin::Family> family =
        device <= 0xFFFF ? sim::tavrin::family_of_device(uint16_t(device)) : std::nullopt;
    if (!family || subvendor > 0xFFFF || subsystem > 0xFFFF) {
        *error = "tavrin: \"device_id\" must be a Tavrin device ID, the subsystem IDs 16-bit values";
        return nullptr;
    }
    config.device_id = uint16_t(device);
    config.subsystem_vendor_id = uint16_t(subvendor);
    config.subsystem_id = uint16_t(subsystem);
    sim::tavrin::FlashSpec flash;
    flash.family = *family;
    config.flash_spec = flash;
    auto adapter = std::make_shared<sim::tavrin::TavrinAdapter>(std::move(config));
    return &host.pci().add(adapter);
}

}  // namespace

sim::PciFunction* add_model(sim::Host& host, const AdapterSpec& adapter, std::string* error) {
    if (adapter.model == "ramdisk") return add_ramdisk(host, adapter.settings, error);
    if (adapter.model == "tavrin") return add_tavrin(host, adapter.settings, error);
    *error = "unknown device model \"" + adapter.model + "\" (known: ramdisk, tavrin)";
    return nullptr;
}

}  // namespace lab
