// Running a lab: build the machine, load the drivers, start the adapters, print what a person
// wants to see (drivers, adapters, the LUN table), run the workload, then stop and unload with
// the host's checks, and report.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "lab.h"
#include "platform/host/dma.h"
#include "platform/host/event_log.h"
#include "platform/host/pool.h"
#include "platform/host/registry.h"

namespace lab {
namespace {

using sim::storport::Adapter;
using sim::storport::Miniport;
using sim::storport::Port;

std::string capacity_text(uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.2f %s", value, units[unit]);
    return text;
}

const char* device_type_text(uint8_t type) {
    switch (type) {
    case 0x00: return "disk";
    case 0x01: return "tape";
    case 0x03: return "processor";
    case 0x05: return "cd/dvd";
    case 0x08: return "changer";
    case 0x0C: return "raid";
    case 0x0D: return "enclosure";
    default: return "other";
    }
}

std::string hex(uint32_t value, int digits) {
    std::ostringstream s;
    s << std::hex << std::setfill('0') << std::setw(digits) << value;
    return s.str();
}

}  // namespace

int run_lab(const LabSpec& setup, const std::string& registry_file, bool verbose, std::ostream& out) {
    auto real_start = std::chrono::steady_clock::now();
    sim::Host host;
    host.topology = setup.topology;
    host.debug().echo = host.debug().echo || verbose;
    host.dma().set_discontiguous(setup.discontiguous_dma);
    int violations = 0;
    host.set_violation_handler([&](const sim::Violation& v) {
        ++violations;
        out << "RULE BROKEN: " << v.text() << "\n";
    });

    std::string error;
    if (!registry_file.empty() && std::ifstream(registry_file).good() && !host.registry().load(registry_file, &error)) {
        out << "registry: " << error << "\n";
        return 2;
    }

    out << "Lab: " << (setup.name.empty() ? "(unnamed)" : setup.name) << "\n";
    out << "Machine: " << setup.topology.groups << " processor group(s) of " << setup.topology.processors_per_group
        << ", " << setup.topology.numa_nodes << " NUMA node(s), " << setup.topology.threads_per_core
        << " thread(s) per core" << (setup.discontiguous_dma ? ", discontiguous DMA pages" : "") << "\n\n";

    // Driver parameters go where Storport reads them: the service's Parameters\Device key.
    for (const DriverSpec& d : setup.drivers) {
        if (!d.parameters.empty())
            host.registry().set_sz("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + d.service +
                                       "\\Parameters\\Device",
                                   "DriverParameter", d.parameters);
    }

    std::vector<sim::PciFunction*> functions;
    for (const AdapterSpec& a : setup.adapters) {
        sim::PciFunction* fn = add_model(host, a, &error);
        if (!fn) {
            out << "adapter: " << error << "\n";
            return 2;
        }
        fn->set_numa_node(a.device_node);
        functions.push_back(fn);
    }

    Port& port = Port::of(host);
    std::vector<Miniport*> miniports;
    out << "Drivers\n";
    for (const DriverSpec& d : setup.drivers) {
        sim::storport::LoadOptions options;
        options.service = d.service;
        Miniport* m = port.load(d.module, options, &error);
        if (!m) {
            out << "  " << d.module << ": not loaded: " << error << "\n";
            return 2;
        }
        miniports.push_back(m);
        out << "  " << std::left << std::setw(12) << m->name() << " service " << std::setw(10) << m->service()
            << " DriverEntry 0x" << hex(uint32_t(m->entry_status()), 8) << ", " << m->registrations().size()
            << " registration(s)" << (m->tracing_registered() ? ", software tracing" : "") << "\n";
    }

    std::vector<Adapter*> adapters;
    out << "\nAdapters\n";
    int failures = 0;
    for (size_t i = 0; i < setup.adapters.size(); ++i) {
        Miniport* m = nullptr;
        for (Miniport* candidate : miniports)
            if (candidate->service() == setup.adapters[i].driver) m = candidate;
        sim::storport::StartOptions options;
        options.allow_msix = setup.adapters[i].msix;
        sim::PciFunction& fn = *functions[i];
        Adapter* adapter = m->start(fn, options, &error);
        if (!adapter) {
            ++failures;
            out << "  " << fn.name() << " " << hex(fn.vendor_id(), 4) << ":" << hex(fn.device_id(), 4) << "  "
                << m->name() << ": not started: " << error << "\n";
            continue;
        }
        adapters.push_back(adapter);
        const PORT_CONFIGURATION_INFORMATION& config = adapter->config();
        out << "  " << std::left << std::setw(11) << adapter->device_name() << " " << std::setw(10) << m->name() << " "
            << fn.name() << " " << hex(fn.vendor_id(), 4) << ":" << hex(fn.device_id(), 4) << "  "
            << (adapter->msix() ? "MSI-X " + std::to_string(adapter->message_count()) + " message(s)"
                                : std::string("line interrupt"))
            << (setup.topology.numa_nodes > 1 ? ", NUMA node " + std::to_string(fn.numa_node())
                                              : "")
            << ", " << unsigned(config.NumberOfBuses) << " bus(es), " << unsigned(config.MaximumNumberOfTargets)
            << " target(s) per bus, max transfer " << capacity_text(config.MaximumTransferLength) << ", "
            << config.NumberOfPhysicalBreaks << " SG elements\n";
    }

    // What the drivers that asked for it said while they booted (software tracing, debug print).
    for (const DriverSpec& d : setup.drivers) {
        if (!d.show_messages) continue;
        out << "\nMessages of " << d.service << " at boot\n";
        for (const sim::DebugLine& line : host.debug().lines())
            if (line.driver == d.service) out << "  " << line.text << "\n";
    }

    out << "\nLUNs\n";
    out << "  Adapter     Path Target  Lun  Type   Vendor    Product           Rev    Capacity     Block\n";
    size_t lun_count = 0;
    for (Adapter* adapter : adapters) {
        for (const sim::storport::Lun& lun : adapter->luns()) {
            ++lun_count;
            char line[200];
            std::snprintf(line, sizeof line, "  %-11s %4u %6u %4u  %-6s %-9s %-17s %-6s %-12s %5u\n",
                          adapter->device_name().c_str(), lun.address.path, lun.address.target, lun.address.lun,
                          device_type_text(lun.device_type), lun.vendor.c_str(), lun.product.c_str(),
                          lun.revision.c_str(), capacity_text(lun.blocks * lun.block_size).c_str(), lun.block_size);
            out << line;
        }
    }
    if (lun_count == 0) out << "  (none)\n";

    WorkloadResult workload;
    if (setup.workload.enabled) {
        const WorkloadSpec& w = setup.workload;
        out << "\nWorkload: " << w.duration_ms << " ms of virtual time, " << w.queue_depth << " outstanding per LUN, "
            << w.transfer_blocks << " blocks per request, " << w.read_percent << "% reads"
            << (w.verify ? ", data verified" : "") << "\n";
        workload = run_workload(host, adapters, w);
        double seconds = double(workload.virtual_ns) / 1e9;
        uint64_t ios = workload.reads + workload.writes;
        char line[200];
        std::snprintf(line, sizeof line, "  I/Os %llu (reads %llu, writes %llu), errors %llu, data mismatches %llu\n",
                      (unsigned long long)ios, (unsigned long long)workload.reads,
                      (unsigned long long)workload.writes, (unsigned long long)workload.errors,
                      (unsigned long long)workload.mismatches);
        out << line;
        if (seconds > 0) {
            std::snprintf(line, sizeof line, "  %.1f MB/s, %.0f I/Os per second of virtual time\n",
                          double(workload.bytes) / seconds / 1e6, double(ios) / seconds);
            out << line;
        }
        std::snprintf(line, sizeof line, "  virtual time %.3f ms, real time %.3f s\n", double(workload.virtual_ns) / 1e6,
                      workload.real_seconds);
        out << line;
        for (const std::string& e : workload.first_errors) out << "  " << e << "\n";
    }

    out << "\nShutdown\n";
    for (Adapter* adapter : adapters) adapter->stop();
    for (Miniport* m : miniports) m->unload();
    if (!registry_file.empty() && !host.registry().save(registry_file, &error)) {
        out << "  registry: " << error << "\n";
        ++failures;
    }
    size_t events = host.event_log().records().size();
    out << "  adapters stopped, drivers unloaded; " << events << " event-log entr" << (events == 1 ? "y" : "ies")
        << ", " << host.warnings().size() << " warning(s), " << violations << " rule(s) broken\n";
    for (const sim::Warning& w : host.warnings()) out << "  warning: " << w.driver << ": " << w.call << ": " << w.message << "\n";
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
    char line[120];
    std::snprintf(line, sizeof line, "  virtual time %.3f s, real time %.3f s\n", double(host.now()) / 1e9, real);
    out << line;

    bool ok = failures == 0 && violations == 0 && workload.errors == 0 && workload.mismatches == 0;
    return ok ? 0 : 1;
}

}  // namespace lab
