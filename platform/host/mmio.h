// Register windows. StorPortGetDeviceBase and MmMapIoSpace return addresses inside one reserved,
// inaccessible range of the process: a driver that dereferences one crashes, as it would on a
// bus error; the register read and write calls look the address up here and route the access to
// the device model by BAR and offset. An access outside any mapped window is a violation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Host;
class PciFunction;

struct MmioWindow {
    uintptr_t base;  // virtual address handed to the driver
    uint64_t length;
    PciFunction* function;
    int bar;
    uint64_t bar_offset;  // offset of the window's start within the BAR
    bool io_space;
    std::string driver;
};

class MmioSpace {
  public:
    explicit MmioSpace(Host& host);
    ~MmioSpace();

    // Maps `length` bytes of BAR `bar` from `offset`; returns the driver-visible address
    // (with the page offset of `offset`, as MmMapIoSpace keeps it), nullptr when the BAR is
    // not declared or the range overruns it. Windows are page aligned with a guard gap.
    void* map(PciFunction& fn, int bar, uint64_t offset, uint64_t length, bool io_space,
              std::string driver);
    // Maps by bus address (the access range Storport reported); nullptr when the address
    // belongs to no BAR or the range overruns it.
    void* map_bus_address(uint64_t bus_address, uint64_t length, bool io_space, std::string driver);
    bool unmap(const void* base);
    void unmap_all(const std::string& driver);
    const MmioWindow* find(const volatile void* address) const;
    const std::vector<MmioWindow>& windows() const { return windows_; }

    // Register accesses from drivers. `call` names the platform routine for messages. An
    // access outside every window, straddling a window's end, unaligned, or of a width other
    // than 1, 2, 4 or 8 is a violation; it does not reach the model and reads return all
    // ones of the width.
    uint64_t read(const char* call, const volatile void* address, unsigned width);
    void write(const char* call, volatile void* address, unsigned width, uint64_t value);
    bool is_register_address(const volatile void* address) const;

  private:
    Host& host_;
    uintptr_t reserve_base_ = 0;
    uint64_t reserve_size_ = 0;
    uint64_t next_offset_ = 0;
    std::vector<MmioWindow> windows_;
    size_t last_hit_ = 0;  // index of the window the last access used
    const MmioWindow* lookup(uintptr_t address, unsigned width);
    bool check(const char* call, const char* what, const volatile void* address, unsigned width,
               const MmioWindow** window);
};

}  // namespace sim
