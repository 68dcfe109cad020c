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
    using JsonPreprocessor = std::function<nlohmann::json(nlohmann::json const&)>;

    std::string designerFile{};
    std::string runtimeFile{};  // empty: the kind has no runtime file
    JsonConverter designerConverter{};
    JsonPreprocessor designerPreprocessor{};
    JsonConverter runtimeConverter{};
    JsonPreprocessor runtimePreprocessor{};
    std::string name{};
    std::function<void(std::vector<T> const&)> apply{};
};

}  // namespace OstrelIot::SystemService
