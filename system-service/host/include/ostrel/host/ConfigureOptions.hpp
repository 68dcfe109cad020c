#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace OstrelIot::SystemService {

// One kind of project definition: where its designer and runtime files are,
// how their elements are found and converted, and which set operation of
// the service receives the list.
template <class T>
struct ConfigureOptions {
    using JsonConverter = std::function<T(nlohmann::json const&)>;
    // Takes the file's tree over: the part it returns is moved out of it,
    // not copied (a project's tag file is tens of megabytes of tree).
    using JsonPreprocessor = std::function<nlohmann::json(nlohmann::json)>;

    std::string designerFile{};
    // Empty: the kind has no runtime file. The runtime file is the list of
    // definitions itself, read one element at a time.
    std::string runtimeFile{};
    JsonConverter designerConverter{};
    JsonPreprocessor designerPreprocessor{};
    JsonConverter runtimeConverter{};
    std::string name{};
    std::function<void(std::vector<T> const&)> apply{};
};

}  // namespace OstrelIot::SystemService
