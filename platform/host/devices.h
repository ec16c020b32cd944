// The device namespace: named devices ("\\.\Scsi0:", "\Device\ScsiPort0", later mrbtplus's
// management devices) that user-mode tools and other drivers open to send IOCTLs. Whoever
// creates a device registers a handler; the host routes DeviceIoControl-style requests to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct IoctlRequest {
    uint32_t code = 0;
    const void* input = nullptr;
    size_t input_length = 0;
    void* output = nullptr;
    size_t output_length = 0;
    // The sender's processor mode as its IRP records it: 1 UserMode (a tool's DeviceIoControl),
    // 0 KernelMode (another driver's request).
    int8_t requestor_mode = 1;
};

struct IoctlResult {
    int32_t status = 0;   // NTSTATUS
    size_t returned = 0;  // bytes written to the output buffer
};

using IoctlHandler = std::function<IoctlResult(const IoctlRequest&)>;

class DeviceNamespace {
  public:
    // Names compare case-insensitively. Returns false when the name is taken.
    bool add(std::string name, std::string owner, IoctlHandler handler);
    bool remove(std::string_view name);
    void remove_owner(std::string_view owner);
    bool exists(std::string_view name) const;
    // The device a name (or a link) leads to, as the device was named; empty when none.
    std::string target(std::string_view name) const;
    std::vector<std::string> names() const;
    // STATUS_OBJECT_NAME_NOT_FOUND when there is no such device.
    IoctlResult ioctl(std::string_view name, const IoctlRequest& request);
    // Symbolic links ("\DosDevices\Scsi0:" -> "\Device\ScsiPort0"); ioctl and exists follow them.
    bool add_link(std::string link, std::string target);
    bool remove_link(std::string_view link);

  private:
    struct Device {
        std::string name;
        std::string owner;
        IoctlHandler handler;
    };
    struct Link {
        std::string link;
        std::string target;
    };
    const Device* resolve(std::string_view name) const;
    std::vector<Device> devices_;
    std::vector<Link> links_;
};

}  // namespace sim
