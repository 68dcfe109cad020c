// Writes the fuzz target's seeds into a folder, one file per seed; run by
// the build.
#include "DecodeAll.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: opcua-fuzz-seeds <folder>\n";
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    std::filesystem::create_directories(folder);
    for (auto const& seed : OstrelIot::OpcUa::Fuzzing::makeSeeds()) {
        std::ofstream out(folder / seed.name, std::ios::binary);
        out << seed.bytes;
        if (!out) {
            std::cerr << "cannot write " << (folder / seed.name) << "\n";
            return 1;
        }
    }
    return 0;
}
