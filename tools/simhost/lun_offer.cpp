// What the network offers an adapter against what the drivers found: the LUNs of the targets
// the fabric model presents to the adapter's host port, matched by their NAA designator to the
// LUNs in the adapter's Storport table. Asks each found LUN for its designator (runs the host).
#include <set>

#include "lab.h"
#include "sim/fabric/fabric.h"

namespace lab {

namespace {

// The NAA designator (type 3, eight bytes) of a designator descriptor, or 0.
sim::fabric::Wwn naa_of(const std::vector<uint8_t>& designator) {
    if (designator.size() != 3 + 8 || (designator[0] & 0x0F) != 3)
        return 0;
    sim::fabric::Wwn naa = 0;
    for (size_t i = 3; i < designator.size(); ++i)
        naa = naa << 8 | designator[i];
    return naa;
}

}  // namespace

LunComparison compare_luns(sim::fabric::Fabric& network, sim::fabric::HostPort& port,
                           sim::storport::Adapter& adapter) {
    LunComparison result;
    // Copied first: a rescan while the designators are asked for replaces the table.
    const std::vector<sim::storport::Lun> table = adapter.luns();
    result.found = table.size();
    std::set<sim::fabric::Wwn> found;
    for (const sim::storport::Lun& lun : table)
        found.insert(naa_of(logical_unit_designator(adapter, lun.address)));
    for (sim::fabric::Target* target : network.targets_presented_to(port)) {
        for (sim::fabric::Lun* lun : target->luns()) {
            const std::string name = target->name() + " LUN " + std::to_string(lun->lun());
            result.offered.push_back(name);
            if (!found.count(sim::fabric::lun_designator(*target, *lun)))
                result.missing.push_back(name);
        }
    }
    return result;
}

}  // namespace lab
