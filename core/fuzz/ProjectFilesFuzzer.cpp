// The readers of a project's files under libFuzzer: the first byte picks the
// file (ProjectFiles.hpp), the rest is its content, parsed as the host reads
// a project file and converted element by element with the converter the
// host uses for it. A file may be refused with an exception (the host then
// keeps what it has); it must not crash, and the tags, loggers and record
// tables it yields must be what the services can take.
#include "ProjectFiles.hpp"

#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalLanguageInformationConverter.hpp"
#include "ostrel/core/TessalWebAlertDefinitionConverter.hpp"
#include "ostrel/core/TessalWebDataManagementDefinitionConverter.hpp"
#include "ostrel/core/TessalWebDataViewDefinitionConverter.hpp"
#include "ostrel/core/TessalWebLoggerDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTaskDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserAccountPolicyDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserGroupDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserPasswordPolicyDefinitionConverter.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <sstream>
#include <string>

using namespace OstrelIot;
using namespace OstrelIot::Fuzzing;

namespace {

// Each element of a file's list, as the host's reader goes over it.
template <class Convert>
void eachElement(nlohmann::json const& elements, Convert convert) {
    for (auto const& element : elements) convert(element);
}

void readFile(unsigned file, nlohmann::json const& json) {
    static std::vector<LanguageInformation> const languages = {{"1", "en-US"}, {"49", "de-DE"}};
    switch (file) {
        case TAGS:
            eachElement(json.at("Tags"),
                        [](auto const& e) { DefinitionBounds::fault(TessalWebTagDefinitionConverter::fromJson(e)); });
            break;
        case TAGS_RUNTIME:
            eachElement(json, [](auto const& e) { DefinitionBounds::fault(TagDefinitionConverter::fromJson(e)); });
            break;
        case MESSAGES:
            eachElement(json.at("messages"),
                        [](auto const& e) { TessalWebAlertDefinitionConverter::fromJson(e, languages); });
            break;
        case LANGUAGES:
            eachElement(json.at("Languages"), [](auto const& e) { TessalLanguageInformationConverter::fromJson(e); });
            break;
        case LOGGERS:
            eachElement(json.at("dataLoggers"), [](auto const& e) {
                DefinitionBounds::fault(TessalWebLoggerDefinitionConverter::fromJson(e));
            });
            break;
        case LOGGERS_RUNTIME:
            eachElement(json, [](auto const& e) { DefinitionBounds::fault(LoggerDefinitionConverter::fromJson(e)); });
            break;
        case USERS:
            // One file, four readers, each on its own member.
            try {
                eachElement(json.at("Users"), [](auto const& e) { TessalWebUserDefinitionConverter::fromJson(e); });
            } catch (std::exception const&) {
            }
            try {
                eachElement(json.at("Groups"),
                            [](auto const& e) { TessalWebUserGroupDefinitionConverter::fromJson(e); });
            } catch (std::exception const&) {
            }
            try {
                eachElement(json.at("AccountPolicies"),
                            [](auto const& e) { TessalWebUserAccountPolicyDefinitionConverter::fromJson(e); });
            } catch (std::exception const&) {
            }
            eachElement(json.at("PasswordPolicies"),
                        [](auto const& e) { TessalWebUserPasswordPolicyDefinitionConverter::fromJson(e); });
            break;
        case RECORD_TABLES:
            eachElement(json.at("dataManagements"),
                        [](auto const& e) { TessalWebDataManagementDefinitionConverter::fromJson(e); });
            break;
        case RECORD_VIEWS:
            eachElement(json.at("dataViews"), [](auto const& e) { TessalWebDataViewDefinitionConverter::fromJson(e); });
            break;
        default: TessalWebTaskDefinitionConverter::fromJson(json); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    unsigned const file = static_cast<unsigned char>(data[0] - '0') % PROJECT_FILE_COUNT;
    try {
        std::istringstream in(std::string(reinterpret_cast<char const*>(data) + 1, size - 1));
        readFile(file, parseJsonStream(in));
    } catch (std::exception const&) {
    }
    return 0;
}
