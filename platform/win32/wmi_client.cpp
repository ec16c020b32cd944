// COM's way into the host's WMI service: the service of the run's host.
#include "wmi_client.h"

#include "run.h"
#include "wmi/service.h"

namespace sim::win32::detail {

static sim::wmi::Service& service() {
    return sim::wmi::Service::of(*run().host);
}

// The classes known now: providers started since the last call register first, as they would
// have with the service running all along.
const sim::wmi::SchemaSet& wmi_schemas() {
    sim::wmi::Service& s = service();
    s.refresh();
    return s.schemas();
}

uint32_t wmi_enumerate(std::string_view class_name, std::vector<sim::wmi::Instance>& out) {
    return service().enumerate(class_name, out);
}

uint32_t wmi_get(std::string_view class_name, std::string_view instance_name,
                 sim::wmi::Instance& out) {
    return service().get(class_name, instance_name, out);
}

uint32_t wmi_exec_method(std::string_view class_name, std::string_view instance_name,
                         std::string_view method, const sim::wmi::Instance* in,
                         sim::wmi::Instance& out) {
    return service().exec_method(class_name, instance_name, method, in, out);
}

}  // namespace sim::win32::detail
