// The readers of the tag editor's JSON request bodies under libFuzzer: the
// first byte picks the route's reader (EditorBodies.hpp), the rest is the
// body, parsed with the bounded parser the routes use and read the way they
// read it, bounds included. A reader may refuse a body with an exception; it
// must not crash, and a definition it accepts must read back from its JSON
// form as itself, within its bounds.
#include "EditorBodies.hpp"
#include "TagConverter.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/PEMCertificateInformationConverter.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

using namespace OstrelIot;
using namespace OstrelIot::TagEditorWebserver;
using namespace OstrelIot::TagEditorWebserver::Fuzzing;

namespace {

// What a route takes is written to a runtime file that the next start
// reads with the same reader: reading the written form back must neither
// fail (the start would refuse the whole file) nor give another definition.
template <typename Converter, typename Definition>
void requireReadBack(Definition const& definition) {
    try {
        auto const again = Converter::fromJson(nlohmann::json::parse(Converter::toJson(definition).dump()));
        if (!(again == definition) || !DefinitionBounds::fault(again).empty()) std::abort();
    } catch (std::exception const&) {
        std::abort();
    }
}

void readTagDefinition(nlohmann::json const& element) {
    auto const definition = TagDefinitionConverter::fromJson(element);
    DefinitionBounds::require(definition);
    requireReadBack<TagDefinitionConverter>(definition);
}

void readBody(unsigned body, nlohmann::json const& json) {
    switch (body) {
        case TAG_WRITE: TagConverter::fromJson(json); break;
        case TAG_DEFINITIONS:
            if (!json.is_array()) {
                readTagDefinition(json);
            } else {
                for (auto const& element : json) readTagDefinition(element);
            }
            break;
        case LOGGER_DEFINITION: {
            if (!json.is_object()) return;
            auto const definition = LoggerDefinitionConverter::fromJson(json);
            DefinitionBounds::require(definition);
            requireReadBack<LoggerDefinitionConverter>(definition);
            break;
        }
        case CERTIFICATE: PEMCertificateInformationConverter::fromJson(json); break;
        default: {
            if (!json.is_object()) return;
            auto const connections = json.find("connections");
            if (connections == json.end() || !connections->is_object()) return;
            for (auto const& [name, value] : connections->items()) {
                if (value.is_object()) ConfigurationHelper::jsonToConfig(value);
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    unsigned const body = static_cast<unsigned char>(data[0] - '0') % EDITOR_BODY_COUNT;
    try {
        readBody(body, parseJsonBody(std::string_view(reinterpret_cast<char const*>(data) + 1, size - 1)));
    } catch (std::exception const&) {
    }
    return 0;
}
