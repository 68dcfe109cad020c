#pragma once

#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace OstrelIot {

// The pictures (screens) of the project's visualisation by number: scripts
// name pictures by number, the operator front end switches them by name.
class IPictureNames {
public:
    virtual ~IPictureNames() = default;
    virtual void loadPictureNames(std::shared_ptr<IProjectHelper> projectHelper,
                                  std::shared_ptr<IFileHandling> fileHandling) = 0;
    // Empty when no picture has that number.
    virtual std::string getPictureName(std::int32_t number) const = 0;
    virtual std::string getPicturesArray(std::string const& text) = 0;
};

// Reads the picture list of "RorEdur"/"config.js".
class PictureNames : public IPictureNames {
public:
    void loadPictureNames(std::shared_ptr<IProjectHelper> projectHelper,
                          std::shared_ptr<IFileHandling> fileHandling) override;
    std::string getPictureName(std::int32_t number) const override;
    // From the first "pictures:" up to and including the next "]".
    std::string getPicturesArray(std::string const& text) override;
    // Adds every one-line {name: '<name>', ... number: <digits> ...} object.
    void createPictureNameMap(std::string const& list);

protected:
    std::unordered_map<std::string, std::int32_t> pictureNumbers;
};

// Reads the "pictures" array of "RorEdur"/"config.json" instead. A file that
// cannot be read or is no JSON gives no pictures and one error line.
class PictureNamesJson : public PictureNames {
public:
    void loadPictureNames(std::shared_ptr<IProjectHelper> projectHelper,
                          std::shared_ptr<IFileHandling> fileHandling) override;
    void setPictures(nlohmann::json const& pictures);
};

}  // namespace OstrelIot
