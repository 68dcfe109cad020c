// The readers of the operator server's JSON request bodies under libFuzzer.
// The first byte picks the route's reader ('0' to '5', taken modulo their
// number), the rest is the body as the browser sends it: parsed with the
// same bounded parser the routes use and read the way they read it. A
// reader may refuse a body with an exception; it must not crash, and what it
// accepts must hold what the route relies on.
#include "DataLoggerHandling.hpp"
#include "ScriptHandling.hpp"
#include "UserWebRuntimeConverters.hpp"

#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;

namespace {

void readBody(unsigned route, nlohmann::json const& body) {
    switch (route) {
        case 0:  // "/GetLoggerValues", "/ExportLoggerData"
            TessalWebLoggerRequestConverter::fromJson(body);
            break;
        case 1:  // "/StartScript", "/StopScript"
            TessalWebScriptCallConverter::fromJson(body);
            break;
        case 2:  // "/ExecuteScriptFunction"
            TessalWebScriptCallConverter::fromJsonExecScriptFunc(body);
            break;
        case 3: {  // "/CreateOrModifyUser": the user travels as JSON text inside the body
            auto const user = parseJsonBody(body.at("userJson").get<std::string>());
            TessalWebUserDefinitionWebRuntimeConverter::fromJson(user);
            if (auto const groups = user.find("groups"); groups != user.end()) {
                TessalWebUserDefinitionWebRuntimeConverter::createOrModifyUserGroupsFromJson(*groups);
            }
            break;
        }
        case 4: {  // "/WriteTag"
            TagHelper::uniqueTagIdToTagId(body.at("tagId").get<std::string>());
            TagValueConverter::fromWrittenJson(body.at("value"));
            break;
        }
        default: {  // "/RegisterTags"
            auto const& tagIds = body.at("tagIds");
            for (auto const& entry : tagIds) TagHelper::uniqueTagIdToTagId(entry.get_ref<std::string const&>());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    unsigned const route = static_cast<unsigned char>(data[0] - '0') % 6;
    try {
        readBody(route, parseJsonBody(std::string_view(reinterpret_cast<char const*>(data) + 1, size - 1)));
    } catch (std::exception const&) {
    }
    return 0;
}
