// Writes the upload stream fuzz target's seeds into a folder: a small project
// as the engineering tool sends it (a file record: the name in 260 bytes, the
// length as 8 bytes little-endian, the last-file flag and a spare byte, then
// the content), behind the fuzz entry's chunk-size byte; run by the build.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string fileRecord(std::string const& name, std::string const& content, bool last) {
    std::string record = name;
    record.resize(260, '\0');
    std::uint64_t length = content.size();
    for (int i = 0; i < 8; ++i) record.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    record.push_back(last ? '\1' : '\0');
    record.push_back('\0');
    return record + content;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: upload-stream-fuzz-seeds <folder>\n";
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    std::filesystem::create_directories(folder);
    std::string const stream = fileRecord("RorEdur\\config.js", "projectName: 'P',\n", false) +
                               fileRecord("a/b.txt", std::string(300, 'b'), false) + fileRecord("", "dropped", false) +
                               fileRecord("empty", "", true);
    for (int cut : {0, 1, 100, 7}) {
        std::ofstream out(folder / ("project-" + std::to_string(cut)), std::ios::binary);
        out << static_cast<char>(cut) << stream;
        if (!out) {
            std::cerr << "cannot write the seeds into " << folder << "\n";
            return 1;
        }
    }
    return 0;
}
