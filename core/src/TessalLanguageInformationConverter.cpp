/*
 * Reads a language's two codes from JSON; a missing key or a value that is no string throws.
 */
#include "ostrel/core/TessalLanguageInformationConverter.hpp"

namespace OstrelIot {

LanguageInformation TessalLanguageInformationConverter::fromJson(nlohmann::json const& element) {
    LanguageInformation language;
    language.CountryNumber = element.at("CountryNumber").get<std::string>();
    language.CultureCode = element.at("CultureCode").get<std::string>();
    return language;
}

}  // namespace OstrelIot
