// The PCI bus of the simulated machine: functions with a 256-byte configuration space, BARs
// backed by a device model, a line interrupt, a single MSI message and an MSI-X table. Device
// models implement PciDevice; they reach the host only through their PciFunction (config space,
// interrupts, DMA by physical address, scheduling of their own work).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Host;
class DmaSpace;
class PciFunction;

// Standard configuration-space offsets and capability ids.
namespace pcicfg {
constexpr unsigned kVendorId = 0x00;
constexpr unsigned kDeviceId = 0x02;
constexpr unsigned kCommand = 0x04;
constexpr unsigned kStatus = 0x06;
constexpr unsigned kRevision = 0x08;
constexpr unsigned kClassCode = 0x09;  // 3 bytes: prog-if, subclass, base class
constexpr unsigned kHeaderType = 0x0E;
constexpr unsigned kBar0 = 0x10;
constexpr unsigned kSubsystemVendorId = 0x2C;
constexpr unsigned kSubsystemId = 0x2E;
constexpr unsigned kCapabilitiesPointer = 0x34;
constexpr unsigned kInterruptLine = 0x3C;
constexpr unsigned kInterruptPin = 0x3D;
constexpr uint16_t kCommandIo = 0x0001;
constexpr uint16_t kCommandMemory = 0x0002;
constexpr uint16_t kCommandBusMaster = 0x0004;
constexpr uint16_t kCommandIntxDisable = 0x0400;
constexpr uint16_t kStatusCapabilities = 0x0010;
constexpr uint8_t kCapMsi = 0x05;
constexpr uint8_t kCapPcie = 0x10;
constexpr uint8_t kCapMsix = 0x11;
constexpr uint16_t kMsiEnable = 0x0001;  // in the MSI message control word
constexpr uint16_t kMsiMultipleEnableMask = 0x0070;
constexpr uint16_t kMsixEnable = 0x8000;  // in the MSI-X message control word
constexpr uint16_t kMsixFunctionMask = 0x4000;
}  // namespace pcicfg

enum class BarKind { Memory32, Memory64, Io };

// What a device model implements. Widths are 1, 2, 4 or 8 bytes; offsets are relative to the
// BAR. Called at any IRQL, from driver register accesses.
class PciDevice {
  public:
    virtual ~PciDevice() = default;
    virtual uint64_t bar_read(int bar, uint64_t offset, unsigned width) = 0;
    virtual void bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) = 0;
    // After the driver wrote configuration space (the function's bytes already updated).
    virtual void config_written(unsigned offset, unsigned width) {
        (void)offset;
        (void)width;
    }
    // The function was attached to the bus (host services are reachable from here on).
    virtual void attached(PciFunction& fn) { (void)fn; }
};

// The driver-side receiver of a function's interrupts: Storport connects one when it starts
// the adapter. Called by the host at kDirql with the message number (0 for the line
// interrupt); returns whether the interrupt was the miniport's.
using InterruptServiceRoutine = std::function<bool(uint32_t message_id)>;

struct PciAddress {
    uint32_t bus = 0;
    uint32_t slot = 0;  // device number
    uint32_t function = 0;
};

class PciFunction {
  public:
    PciFunction(Host& host, PciAddress address, std::shared_ptr<PciDevice> device);

    // ---- identity and configuration space (filled by the model or the lab) -------------
    const PciAddress& address() const { return address_; }
    std::string name() const;  // "pci 0:3.0"
    void set_ids(uint16_t vendor, uint16_t device, uint16_t subsystem_vendor, uint16_t subsystem_id,
                 uint8_t revision = 0, uint32_t class_code = 0x0C0400);
    uint16_t vendor_id() const;
    uint16_t device_id() const;
    // The NUMA node of the slot the function sits in (what the firmware reports for its root
    // port); node 0 unless set.
    uint32_t numa_node() const { return numa_node_; }
    void set_numa_node(uint32_t node) { numa_node_ = node; }
    // Declares BAR `index` of `size` bytes (a power of two of at least 16; 4 KiB minimum
    // for memory) and assigns its bus address. A 64-bit BAR takes two slots; the upper slot
    // reports size 0. Invalid arguments throw std::invalid_argument (a model's mistake).
    void add_bar(int index, uint64_t size, BarKind kind);
    uint64_t bar_address(int index) const;
    uint64_t bar_size(int index) const;
    BarKind bar_kind(int index) const;
    int bar_count() const;  // highest declared index + 1
    // Capabilities, chained from the capabilities pointer in the order added.
    unsigned add_msi_capability(unsigned vectors);      // returns the capability offset
    unsigned add_msix_capability(unsigned table_size);  // table and PBA are host-internal
    unsigned add_pcie_capability(uint16_t device_control = 0x2810);
    // Places the next capability added at `offset` (dword aligned, 0x40 or above), for device
    // models whose drivers read capabilities at fixed configuration-space offsets.
    void set_next_capability_offset(unsigned offset);
    // Makes bits of one configuration byte writable by drivers (a model's device-specific
    // registers, or capability fields beyond those the host makes writable).
    void set_config_writable(unsigned offset, uint8_t mask);
    // The expansion-ROM base address register (offset 0x30): `value` as the model presents it;
    // drivers may write the enable bit (bit 0) and the address bits (11-31).
    void set_expansion_rom(uint32_t value);
    unsigned find_capability(uint8_t id) const;  // 0 when absent
    std::array<uint8_t, 256>& config() { return config_; }
    const std::array<uint8_t, 256>& config() const { return config_; }
    uint32_t config_read(unsigned offset, unsigned width) const;
    // A driver's configuration write: read-only fields (ids, BAR sizes, capability
    // structure) keep their values; the model is told afterwards.
    void config_write(unsigned offset, unsigned width, uint32_t value);

    // ---- interrupts (device side) ------------------------------------------------------
    // Level-triggered line interrupt (INTx): pending while asserted and not disabled in the
    // command register.
    // While MSI or MSI-X is enabled the line is not used (as on PCI): sources are messages only.
    void set_line(bool asserted);
    bool line_asserted() const { return line_; }
    // Edge-triggered message: remembered once until delivered; held while masked or while
    // MSI-X is not enabled in config space (then the message is lost, as on hardware with
    // MSI-X disabled: the device should not signal).
    void signal_msix(uint32_t message);
    unsigned msix_table_size() const { return msix_table_size_; }
    bool msix_enabled() const;
    void set_msix_masked(uint32_t message, bool masked);
    // MSI with one message granted (multiple message enable 0) and MSI-X off: the function's
    // only message, number 0. Edge-triggered like an MSI-X message: remembered once until
    // delivered; lost while MSI is disabled (a pending one too). More than one message granted
    // is not modelled: such a function signals nothing.
    void signal_msi();
    bool msi_enabled() const;

    // ---- interrupts (host side) --------------------------------------------------------
    void connect_interrupt(InterruptServiceRoutine isr, std::string driver);
    void disconnect_interrupt();
    bool interrupt_connected() const { return isr_ != nullptr; }
    // One pending source, or false. Line first, then messages in ascending order.
    bool take_pending(uint32_t* message_id);
    bool has_pending() const;
    // Delivers one interrupt through the connected routine (host use only).
    bool service(uint32_t message_id);
    // Consecutive unclaimed line interrupts that make an interrupt storm (a violation).
    static constexpr unsigned kStormLimit = 1000;
    // Consecutive claimed deliveries while the line never drops: the machine would hang.
    static constexpr uint64_t kStuckLineLimit = 100000;
    uint64_t interrupts_delivered() const { return delivered_; }
    uint64_t unclaimed_interrupts() const { return unclaimed_; }

    // ---- services for the model --------------------------------------------------------
    Host& host() { return host_; }
    DmaSpace& dma();
    PciDevice& device() { return *device_; }
    bool bus_master_enabled() const;

  private:
    // Chains the capability just written at `off` (`size` bytes) after the last one.
    void link_capability(unsigned off, unsigned size);

    Host& host_;
    PciAddress address_;
    std::shared_ptr<PciDevice> device_;
    uint32_t numa_node_ = 0;
    std::array<uint8_t, 256> config_{};
    std::array<uint8_t, 256> writable_{};  // write mask per config byte
    struct Bar {
        uint64_t size = 0;
        uint64_t address = 0;
        BarKind kind = BarKind::Memory32;
        bool upper_half = false;
    };
    std::array<Bar, 6> bars_{};
    unsigned last_cap_ = 0;
    unsigned next_cap_ = 0x40;
    unsigned msi_cap_ = 0;
    bool msi_pending_ = false;
    unsigned msix_cap_ = 0;
    unsigned msix_table_size_ = 0;
    // Per message: pending, masked (a byte each, read on every interrupt delivery).
    std::vector<uint8_t> msix_pending_;
    std::vector<uint8_t> msix_masked_;
    bool line_ = false;
    // Interrupt-storm detection on the line: deliveries since the line last changed, and
    // how many of them in a row the routine did not claim. A storming line is no longer
    // delivered until it changes.
    unsigned line_unclaimed_in_row_ = 0;
    uint64_t line_serviced_in_row_ = 0;
    bool line_suppressed_ = false;
    void write_bar_register(int index);  // puts the BAR's visible value into config_
    // The MSI-X Message Control word (the capability must exist).
    uint16_t msix_control() const {
        return static_cast<uint16_t>(config_[msix_cap_ + 2] | (config_[msix_cap_ + 3] << 8));
    }
    uint16_t msi_control() const {
        return static_cast<uint16_t>(config_[msi_cap_ + 2] | (config_[msi_cap_ + 3] << 8));
    }
    bool line_deliverable() const;
    // Held by pointer so that a routine disconnected (or replaced) while it runs stays where it
    // is, in running_isr_, until it returns.
    std::unique_ptr<InterruptServiceRoutine> isr_;
    const std::string* isr_driver_ = nullptr;  // from Host::driver_name
    std::unique_ptr<InterruptServiceRoutine> running_isr_;
    unsigned isr_running_ = 0;
    void drop_isr();
    uint64_t delivered_ = 0;
    uint64_t unclaimed_ = 0;
};

class PciBus {
  public:
    explicit PciBus(Host& host);
    // Adds a function at the next free slot of bus 0 (or at `address`), attaches the model.
    PciFunction& add(std::shared_ptr<PciDevice> device);
    PciFunction& add_at(PciAddress address, std::shared_ptr<PciDevice> device);
    PciFunction* find(PciAddress address);
    const std::vector<std::unique_ptr<PciFunction>>& functions() const { return functions_; }
    // Bus-address allocation for BARs: memory above 4 GiB for 64-bit BARs, below for 32-bit.
    uint64_t allocate_bar_address(uint64_t size, BarKind kind);

  private:
    Host& host_;
    std::vector<std::unique_ptr<PciFunction>> functions_;
    uint32_t next_slot_ = 1;
    uint64_t next_mem32_ = 0xE0000000ull;
    uint64_t next_mem64_ = 0x0000008000000000ull;
    uint64_t next_io_ = 0x3000;
};

}  // namespace sim
