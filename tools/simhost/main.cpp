// simhost: the command-line lab.
// `simhost run LABFILE [--registry FILE] [--capture FILE] [--snaplen BYTES]
// [--capture-limit MB] [--verbose] [--messages FILE]`.
#include <iostream>

#include <CLI/CLI.hpp>

#include "lab.h"

// Turns the command line into a lab run: CLI11 fills the lab file name and the run options, the
// lab file is loaded, and both go to lab::run_lab, which reports to standard output. The options
// are bound by reference, so they hold their values only once the parse has succeeded. A lab file
// that can't be loaded ends the program with code 2 before anything is run, and otherwise the exit
// code is what run_lab returns.
int main(int argc, char** argv) {
    CLI::App app{"Boots the drivers on a simulated Windows server described by a lab file"};
    app.require_subcommand(1);
    CLI::App* run = app.add_subcommand("run", "build the lab's machine, boot it, run its workload");
    std::string lab_file;
    lab::RunOptions options;
    run->add_option("LABFILE", lab_file, "the lab file (JSON)")->required();
    run->add_option("--registry", options.registry_file,
                    "registry file loaded before boot and saved after shutdown");
    run->add_option("--capture", options.capture_file,
                    "write the network's Fibre Channel traffic as a pcap file");
    run->add_option("--snaplen", options.snaplen,
                    "cut each captured frame to this many bytes (its length on the wire kept)")
        ->check(CLI::Range(1, 262144));
    run->add_option("--capture-limit", options.capture_limit_mb,
                    "stop writing the capture when the file reaches this many MB (default 1024)")
        ->check(CLI::Range(uint64_t(1), uint64_t(1) << 20));
    run->add_flag("--verbose", options.verbose,
                  "echo the drivers' debug output and print the Storport call log");
    run->add_option("--messages", options.messages_file,
                    "write every message the drivers traced to this file");
    // This macro returns from main by itself on a bad command line or a help request, so the lines
    // below see checked options only.
    CLI11_PARSE(app, argc, argv);

    lab::LabSpec setup;
    std::string error;
    if (!lab::load_lab_file(lab_file, &setup, &error)) {
        std::cerr << "simhost: " << error << "\n";
        return 2;
    }
    return lab::run_lab(setup, options, std::cout);
}
