// The device namespace: named devices with their IOCTL handlers and the symbolic links to
// them. What a device does with a request is its owner's business.
#include "devices.h"

#include <algorithm>

#include "names.h"

namespace sim {

namespace {

// Keeps two flat lists, devices and links, and turns a name into a device by following links until
// a device's own name matches. Adding a device or a link checks the new name against both lists,
// so a name stands for one thing. Lookups for existence, target and IOCTLs share one resolver,
// which searches the lists afresh on each call. Links hold their target as text, so a link may be
// made before its device and outlives it.
constexpr int32_t kStatusObjectNameNotFound = static_cast<int32_t>(0xC0000034u);

}  // namespace

bool DeviceNamespace::add(std::string name, std::string owner, IoctlHandler handler) {
    if (name.empty() || !handler)
        return false;
    for (const Device& d : devices_) {
        if (same_name(d.name, name))
            return false;
    }
    for (const Link& l : links_) {
        if (same_name(l.link, name))
            return false;
    }
    devices_.push_back(Device{std::move(name), std::move(owner), std::move(handler)});
    return true;
}

bool DeviceNamespace::remove(std::string_view name) {
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (same_name(it->name, name)) {
            devices_.erase(it);
            return true;
        }
    }
    return false;
}

void DeviceNamespace::remove_owner(std::string_view owner) {
    // Owners are compared exactly, unlike names, which go through same_name. Links to the removed
    // devices stay and lead nowhere until such a device is added again.
    std::erase_if(devices_, [&](const Device& d) { return d.owner == owner; });
}

bool DeviceNamespace::exists(std::string_view name) const {
    return resolve(name) != nullptr;
}

std::string DeviceNamespace::target(std::string_view name) const {
    const Device* device = resolve(name);
    return device == nullptr ? std::string() : device->name;
}

std::vector<std::string> DeviceNamespace::names() const {
    std::vector<std::string> result;
    for (const Device& d : devices_)
        result.push_back(d.name);
    return result;
}

IoctlResult DeviceNamespace::ioctl(std::string_view name, const IoctlRequest& request) {
    const Device* device = resolve(name);
    if (device == nullptr)
        return IoctlResult{kStatusObjectNameNotFound, 0};
    IoctlHandler handler = device->handler;  // the handler may remove its own device
    return handler(request);
}

// A link may point at a device or at another link; one that would close a loop is refused.
bool DeviceNamespace::add_link(std::string link, std::string target) {
    if (link.empty() || target.empty())
        return false;
    for (const Link& l : links_) {
        if (same_name(l.link, link))
            return false;
    }
    for (const Device& d : devices_) {
        if (same_name(d.name, link))
            return false;
    }
    std::string_view cursor = target;
    // The walk starts at the new target and fails if it reaches the new link's own name. With A ->
    // B stored, adding B -> A goes from A to B and is refused. The stored links form no loop, so
    // size + 1 rounds cover the longest chain.
    for (size_t hops = 0; hops <= links_.size(); ++hops) {
        if (same_name(cursor, link))
            return false;
        const Link* next = nullptr;
        for (const Link& l : links_) {
            if (same_name(l.link, cursor))
                next = &l;
        }
        if (next == nullptr)
            break;
        cursor = next->target;
    }
    links_.push_back(Link{std::move(link), std::move(target)});
    return true;
}

bool DeviceNamespace::remove_link(std::string_view link) {
    for (auto it = links_.begin(); it != links_.end(); ++it) {
        if (same_name(it->link, link)) {
            links_.erase(it);
            return true;
        }
    }
    return false;
}

const DeviceNamespace::Device* DeviceNamespace::resolve(std::string_view name) const {
    std::string_view cursor = name;
    // A chain of n links needs n + 1 rounds, the last one to match the device. A name that is
    // neither a device nor a link ends the search with nullptr.
    for (size_t hops = 0; hops <= links_.size(); ++hops) {
        for (const Device& d : devices_) {
            if (same_name(d.name, cursor))
                return &d;
        }
        const Link* next = nullptr;
        for (const Link& l : links_) {
            if (same_name(l.link, cursor))
                next = &l;
        }
        if (next == nullptr)
            return nullptr;
        cursor = next->target;
    }
    return nullptr;
}

}  // namespace sim
