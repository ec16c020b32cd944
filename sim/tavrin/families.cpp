// The family table of the Tavrin chips. Capability offsets and flash spaces are those the driver
// reads; flash sizes and layout table addresses are the model's (the image builder lays the
// regions out inside them).
#include "sim/tavrin/families.h"

namespace sim::tavrin {

namespace {

constexpr FamilyInfo kFamilies[] = {
    {Family::k24xx, "24xx", 0x2432, 0, 0x4C, 0x64, 0x7C, 2, false, false, false, false, false,
     false, 0x7FF00000, 0x100000, 0x45000, true, 2},
    {Family::k25xx, "25xx", 0x2532, 0, 0x4C, 0x88, 0xA0, 32, true, false, true, true, false, false,
     0x7FF00000, 0x200000, 0x141000, false, 2},
    {Family::kQuennaFc, "Quenna FC", 0x2031, 0, 0x4C, 0, 0x90, 32, true, false, true, true, true,
     false, 0x7F800000, 0x1000000, 0x3F1000, false, 2},
    {Family::kTollis, "Tollis", 0x2261, 0, 0x4C, 0, 0x90, 32, true, false, true, true, true, true,
     0x7F800000, 0x1000000, 0x3F1000, false, 4},
    {Family::kDravo, "Dravo", 0x2281, 0, 0x4C, 0, 0x90, 32, true, true, true, true, true, true,
     0x7F7D0000, 0x1000000, 0x11000, false, 4},
};

}  // namespace

const FamilyInfo& family_info(Family family) {
    return kFamilies[static_cast<int>(family)];
}

std::string_view family_name(Family family) {
    return family_info(family).name;
}

std::optional<Family> family_of_device(uint16_t device_id) {
    switch (device_id) {
        case 0x2422:
        case 0x2432:
        case 0x5432:
            return Family::k24xx;
        case 0x2532:
        case 0x2533:
            return Family::k25xx;
        case 0x2031:
            return Family::kQuennaFc;
        case 0x2071:
        case 0x2171:
        case 0x2261:
        case 0x2271:
        case 0x2371:
            return Family::kTollis;
        case 0x2081:
        case 0x2089:
        case 0x2281:
        case 0x2289:
            return Family::kDravo;
        default:
            return std::nullopt;
    }
}

}  // namespace sim::tavrin
