#pragma once

#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/StaticFilePathHelper.hpp"
#include "ostrel/web/Response.hpp"

#include <memory>
#include <string>

namespace OstrelIot::SystemService {

// The management front end's files, below the shared data folder's
// "system/frontend", for every GET outside "/api".
class StaticFileHandling {
public:
    StaticFileHandling(std::unique_ptr<IDirectoryHelper> directoryHelper, StaticFilePathHelper staticFilePathHelper);

    // decodedPath: the request path without query, percent-decoded.
    void deliverStaticFile(std::string const& decodedPath, Web::Response& response) const;

    IDirectoryHelper& getDirectoryHelper() { return *directoryHelper; }
    StaticFilePathHelper& getStaticFilePathHelper() { return staticFilePathHelper; }

private:
    std::unique_ptr<IDirectoryHelper> directoryHelper;
    StaticFilePathHelper staticFilePathHelper;
};

}  // namespace OstrelIot::SystemService
