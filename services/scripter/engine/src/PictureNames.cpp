/*
 * Fills pictureNumbers, which maps a picture name to its number, from a file in the project's
 * RorEdur folder. The text loader cuts the picture list out of config.js and scans it line by line
 * with nextPicture; the JSON loader parses config.json and hands its "pictures" element to
 * setPictures. Both clear the map before they look for the file, so a list that is absent or
 * refused leaves no names of an earlier load. Both store with insert_or_assign, so a name that
 * comes twice keeps its last number.
 */
#include "ostrel/script-engine/PictureNames.hpp"

#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/NumberFit.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <filesystem>
#include <system_error>
#include <string_view>

namespace OstrelIot {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The next match of \{name: '(.+?)',.*?number: (\d+).*?\} in one line, from
// `from`. Hand-written: the file is the project's, and a recursive regular
// expression over a long line overflows the stack. When the rest of the
// pattern cannot follow the first place that fits, no later start of the
// line fits either.
bool nextPicture(std::string_view line, std::size_t& from, std::string_view& name, std::string_view& digits) {
    static constexpr std::string_view open = "{name: '";
    static constexpr std::string_view numberKey = "number: ";
    auto const start = line.find(open, from);
    if (start == std::string_view::npos) return false;
    auto const nameBegin = start + open.size();
    // Starts one character into the name because the pattern wants at least one: "{name: '',x',"
    // gives the name ',x and not an empty one.
    auto const nameEnd = line.find("',", nameBegin + 1);
    if (nameEnd == std::string_view::npos) return false;
    auto key = line.find(numberKey, nameEnd + 2);
    // Passes over a key with no digit right behind it: "number: x, number: 7" gives 7. The length
    // is compared first, so the index stays inside the line.
    while (key != std::string_view::npos &&
           !(key + numberKey.size() < line.size() && isDigit(line[key + numberKey.size()]))) {
        key = line.find(numberKey, key + 1);
    }
    if (key == std::string_view::npos) return false;
    auto const digitsBegin = key + numberKey.size();
    auto digitsEnd = digitsBegin;
    while (digitsEnd < line.size() && isDigit(line[digitsEnd])) ++digitsEnd;
    auto const close = line.find('}', digitsEnd);
    if (close == std::string_view::npos) return false;
    // The out values are written only once the whole entry matched. The next call then starts
    // behind the closing brace.
    name = line.substr(nameBegin, nameEnd - nameBegin);
    digits = line.substr(digitsBegin, digitsEnd - digitsBegin);
    from = close + 1;
    return true;
}

}  // namespace

void PictureNames::loadPictureNames(std::shared_ptr<IProjectHelper> projectHelper,
                                    std::shared_ptr<IFileHandling> fileHandling) {
    pictureNumbers.clear();
    auto const path = projectHelper->getCurrentProjectDirectory() / "RorEdur" / "config.js";
    if (!fileHandling->exists(path)) return;
    std::string text;
    try {
        // Only the std::length_error is handled here; another exception from the read goes on to
        // the caller.
        text = readStringWithin(*fileHandling, path, ProjectFileBounds::MAX_PICTURE_LIST_BYTES);
    } catch (std::length_error const& refused) {
        spdlog::error("scripter: the picture list {} cannot be read, scripts run without picture names: {}",
                      quotedForLog(path.string()), refused.what());
        return;
    }
    if (text.empty()) return;
    auto const list = getPicturesArray(text);
    if (list.empty()) return;
    createPictureNameMap(list);
}

// Walks the whole map, since it is keyed by name. When two names share a number the first in the
// map's order is returned, and an unknown number gives an empty string.
std::string PictureNames::getPictureName(std::int32_t number) const {
    for (auto const& [name, pictureNumber] : pictureNumbers) {
        if (pictureNumber == number) return name;
    }
    return {};
}

std::string PictureNames::getPicturesArray(std::string const& text) {
    auto const start = text.find("pictures:");
    if (start == std::string::npos) return {};
    auto const end = text.find(']', start);
    if (end == std::string::npos) return {};
    // The + 1 keeps the closing bracket. An empty result means that one of the two ends was not
    // found.
    return text.substr(start, end - start + 1);
}

void PictureNames::createPictureNameMap(std::string const& list) {
    std::string_view rest = list;
    while (!rest.empty()) {
        // Either character ends a line, so "\r\n" yields an extra empty line, in which nothing
        // matches. An entry must lie within one line to be found.
        auto lineEnd = rest.find_first_of("\r\n");
        auto const line = rest.substr(0, lineEnd);
        std::size_t from = 0;
        std::string_view name;
        std::string_view digits;
        while (nextPicture(line, from, name, digits)) {
            std::int32_t number = 0;
            auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            // A number beyond 32 bits names no picture a script could ask for.
            if (error == std::errc() && end == digits.data() + digits.size()) {
                pictureNumbers.insert_or_assign(std::string(name), number);
            }
        }
        // The last line has no break behind it: npos + 1 would wrap to 0, nothing would be removed
        // and the loop would not end.
        if (lineEnd == std::string_view::npos) break;
        rest.remove_prefix(lineEnd + 1);
    }
}

void PictureNamesJson::loadPictureNames(std::shared_ptr<IProjectHelper> projectHelper,
                                        std::shared_ptr<IFileHandling> fileHandling) {
    pictureNumbers.clear();
    auto const path = projectHelper->getCurrentProjectDirectory() / "RorEdur" / "config.json";
    nlohmann::json json;
    // The visualisation's file is not the scripts': a file that cannot be
    // read or parsed costs the scripts their picture names, not their runs.
    try {
        // Asked inside the try, so an exception from the check is logged like one from the read.
        if (!fileHandling->exists(path)) return;
        json = readJsonWithin(*fileHandling, path, ProjectFileBounds::MAX_PICTURE_LIST_BYTES);
    } catch (std::exception const& error) {
        spdlog::error("scripter: the picture list {} cannot be read, scripts run without picture names: {}",
                      quotedForLog(path.string()), cutForLog(error.what()));
        return;
    }
    // A null or empty document counts as having no pictures and is not logged; one with other
    // content but no "pictures" throws below and is.
    if (json.is_null() || ((json.is_object() || json.is_array()) && json.empty())) return;
    // The first bad element ends the reading: those added before it stay in the map, those after
    // it are not looked at.
    try {
        setPictures(json.at("pictures"));
    } catch (std::exception const& error) {
        spdlog::error("global: config.json pictures array error {}", error.what());
    }
}

void PictureNamesJson::setPictures(nlohmann::json const& pictures) {
    auto const add = [this](nlohmann::json const& element) {
        auto name = element.at("name").get<std::string>();
        auto const& number = element.at("number");
        if (!number.is_number()) throw std::runtime_error("a picture's number is not a number");
        // A fraction is truncated (2.9 is picture 2); 4294967297 is no
        // picture 1 and 1e300 no picture at all: refused, not cut.
        auto const narrowed = narrowNumber<std::int32_t>(number);
        if (!narrowed.wholePartFits()) {
            throw std::runtime_error("picture " + quotedForLog(name) + ": number " +
                                     fitFault<std::int32_t>(narrowed.fit, number));
        }
        // The name is moved only here, after the error text above had its use of it.
        pictureNumbers.insert_or_assign(std::move(name), narrowed.held);
    };
    if (pictures.is_null()) return;
    if (pictures.is_array() || pictures.is_object()) {
        // For an object this visits the member values, so {"a": {"name": "x", "number": 3}} adds x
        // as 3 and the key a is ignored.
        for (auto const& element : pictures) add(element);
    } else {
        // A bare text, number or boolean lands here; at() throws on it, and the loader logs that.
        add(pictures);
    }
}

}  // namespace OstrelIot
