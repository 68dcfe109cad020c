// Writes the seeds of the IEC runtime reply fuzz targets: the runtime's
// lists of applications and variables as MessagePack bodies, alone (for
// plc-connector-reply) and inside whole Majordomo replies (for
// iec-runtime-reply), behind the byte that picks the list; run by the build.
#include "RuntimeReplies.hpp"

#include <msgpack.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Record = std::map<std::string, std::string>;

// An array of maps from string to string. std::map keeps its keys sorted, so the same records give
// the same bytes on each run.
std::string pack(std::vector<Record> const& records) {
    std::stringstream buffer;
    msgpack::pack(buffer, records);
    return buffer.str();
}

}  // namespace

// Returns 2 for wrong arguments and 1 when a seed could not be written, so that the build step
// calling it can fail.
int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[2]) != "bodies" && std::string(argv[2]) != "replies")) {
        std::cerr << "usage: <seeds program> <folder> bodies|replies\n";
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    bool const whole = std::string(argv[2]) == "replies";
    std::filesystem::create_directories(folder);
    std::vector<Record> const applications = {
        {{"id", "app1"}, {"type", "IEC"}, {"pluginType", "codesys"}},
        {{"id", "app2"}, {"type", "IEC"}, {"pluginType", "other"}, {"extra", "x"}}};
    std::vector<Record> const variables = {{{"id", "1"},
                                            {"type", "var"},
                                            {"name", "Main.Level"},
                                            {"value", "12.5"},
                                            {"datatype", "REAL"},
                                            {"section", "VAR_GLOBAL"}},
                                           {{"id", "2"},
                                            {"type", "var"},
                                            {"name", "Main.Run"},
                                            {"value", "TRUE"},
                                            {"datatype", "BOOL"},
                                            {"section", "VAR"}}};
    bool ok = true;
    // The selector goes first, as the fuzz targets take it off before reading the rest. Binary
    // mode keeps the packed bytes from newline translation. One failure leaves ok false, though
    // the remaining files are still tried.
    auto const write = [&](std::filesystem::path const& file, char selector, std::string const& bytes) {
        std::ofstream out(file, std::ios::binary);
        out << selector << bytes;
        ok = ok && static_cast<bool>(out);
    };
    // The targets test the selector's lowest bit: 0 reads applications, 1 reads variables.
    for (auto const& [selector, name, body] :
         {std::tuple{'\0', "applications", pack(applications)}, std::tuple{'\1', "variables", pack(variables)}}) {
        // The target for bare bodies adds the status frame itself, so it gets no 404 seed.
        if (!whole) {
            write(folder / name, selector, body);
            continue;
        }
        // Each frame is preceded by its length in two bytes: "MDPC01" becomes 06 00 and its six
        // characters, an empty frame just 00 00. The 404 reply ends after the empty frame and has
        // no body.
        write(folder / name, selector, Connector::Fuzzing::messageToFrames({"", "MDPC01", "rte", "200", "", body}));
        write(folder / (std::string(name) + "-404"), selector,
              Connector::Fuzzing::messageToFrames({"", "MDPC01", "rte", "404", ""}));
    }
    if (!ok) {
        std::cerr << "cannot write the seeds\n";
        return 1;
    }
    return 0;
}
