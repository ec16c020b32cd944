// What COM (com.cpp) asks of the host's WMI service, kept apart so that the program's
// declarations COM is built from never meet the kernel's. Host code, internal to win32; each
// call runs the host until the service's requests complete.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "wmi/schema.h"

namespace sim::win32::detail {

// The classes the service knows, after registering the providers started since the last call.
const sim::wmi::SchemaSet& wmi_schemas();
uint32_t wmi_enumerate(std::string_view class_name, std::vector<sim::wmi::Instance>& out);
uint32_t wmi_get(std::string_view class_name, std::string_view instance_name,
                 sim::wmi::Instance& out);
uint32_t wmi_exec_method(std::string_view class_name, std::string_view instance_name,
                         std::string_view method, const sim::wmi::Instance* in,
                         sim::wmi::Instance& out);

}  // namespace sim::win32::detail
