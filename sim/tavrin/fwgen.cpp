// Generates a C++ source holding a firmware image for the simulated Tavrin firmware, in the
// format tvport's loader reads: tavrin_fwgen --family 24xx|25xx --name ARRAY --out FILE.
// Used by tvport/firmware/ at build time; the image is the builder's stand-in (sizes of the
// descriptors the driver carries), never a vendor's firmware.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "sim/tavrin/image_builder.h"

int main(int argc, char** argv) {
    std::string family, name, out;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--family")
            family = argv[i + 1];
        else if (key == "--name")
            name = argv[i + 1];
        else if (key == "--out")
            out = argv[i + 1];
        else {
            std::cerr << "tavrin_fwgen: unknown option " << key << "\n";
            return 2;
        }
    }
    if ((family != "24xx" && family != "25xx") || name.empty() || out.empty()) {
        std::cerr << "usage: tavrin_fwgen --family 24xx|25xx --name ARRAY --out FILE\n";
        return 2;
    }
    sim::tavrin::FirmwareSpec recipe =
        family == "24xx" ? sim::tavrin::firmware_spec_24xx() : sim::tavrin::firmware_spec_25xx();
    auto words = sim::tavrin::build_firmware(recipe);
    std::string text = sim::tavrin::firmware_cpp_source(
        words, name, "Firmware image for the simulated Tavrin " + family + " firmware.");
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file) {
        std::cerr << "tavrin_fwgen: cannot write " << out << "\n";
        return 1;
    }
    file << text;
    return file.good() ? 0 : 1;
}
