// Writes the seeds of the tag editor's body fuzz target into a folder, in
// the forms the editor's front end sends, behind the byte that picks the
// reader (EditorBodies.hpp); run by the build.
#include "EditorBodies.hpp"
#include "TagConverter.hpp"

#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/PEMCertificateInformationConverter.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using namespace OstrelIot;
using namespace OstrelIot::TagEditorWebserver::Fuzzing;

// Each seed is built as a typed object and turned into JSON by its converter where there is one,
// so a changed JSON form reaches the seeds on the next run; only the driver connections are
// spelled out by hand.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tag-editor-bodies-fuzz-seeds <folder>\n";
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    // A folder that already exists is accepted, and a rerun overwrites the seeds of the same
    // names.
    std::filesystem::create_directories(folder);
    int written = 0;
    auto const write = [&](EditorBody body, nlohmann::json const& json) {
        // The running number keeps two seeds for one reader apart: the two tag definition bodies
        // become body-1-2 and body-1-3.
        std::ofstream out(folder / ("body-" + std::to_string(body) + "-" + std::to_string(++written)));
        // The digit must match how the fuzz target picks its reader, which subtracts '0' and takes
        // the rest modulo EDITOR_BODY_COUNT: DRIVER_CONFIG is written as '4' and read back as 4.
        out << static_cast<char>('0' + body) << json.dump();
        if (!out) {
            std::cerr << "cannot write the seeds into " << folder << "\n";
            std::exit(1);
        }
    };

    Tag tag{.id = "Tank.Level", .name = "Level", .values = {}};
    tag.values.push_back({.index = 0, .value = TagValue(12.5)});
    tag.values.push_back({.index = 3, .value = TagValue("text")});
    write(TAG_WRITE, TagConverter::toJson(tag));

    // Keep the definitions within DefinitionBounds: one that is refused ends in a swallowed
    // exception and never gets to the read-back check.
    TagDefinition numeric{.id = "Tank.Level", .name = "Level", .arraySize = 4, .type = TagType::Numeric};
    numeric.driver = "driver-modbus";
    numeric.driverParameters = {{"address", "40001"}, {"connection", "plc1"}};
    numeric.numericValue = TagDefinitionNumericValues{
        .minInternal = 0, .maxInternal = 100, .minExternal = 0, .maxExternal = 1000, .decimalCount = 1};
    TagDefinition text{.id = "Recipe", .name = "Recipe", .type = TagType::String, .defaultValue = TagValue("")};
    text.stringValue = TagDefinitionStringValues{.minLength = 0, .maxLength = 80};
    text.local = true;
    write(TAG_DEFINITIONS, TagDefinitionConverter::toJson(numeric));
    // The single object above and this array take the two different branches of the definition
    // reader.
    write(TAG_DEFINITIONS,
          nlohmann::json::array({TagDefinitionConverter::toJson(numeric), TagDefinitionConverter::toJson(text)}));

    LoggerDefinition logger{.id = "Logger1", .tags = {{"Tank.Level_0", 0.5}, {"Tank.Level_3", 0}}, .scanRate = 1000};
    logger.deleteInterval = 30;
    logger.manualTagId = "Trigger";
    write(LOGGER_DEFINITION, LoggerDefinitionConverter::toJson(logger));

    write(CERTIFICATE, PEMCertificateInformationConverter::toJson(PEMCertificateInformation{
                           .name = "server.pem",
                           .pemCertificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}));

    // The reader passes over connections that are not objects, so both must stay objects to reach
    // jsonToConfig.
    write(DRIVER_CONFIG, nlohmann::json{{"connections",
                                         {{"plc1", {{"ipAddress", "127.0.0.1"}, {"port", 502}, {"unitId", 1}}},
                                          {"plc2", {{"endpoint", "opc.tcp://host:4840"}, {"secure", true}}}}}});
    return 0;
}
