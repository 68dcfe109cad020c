#pragma once

#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/StaticFilePathHelper.hpp"
#include "ostrel/system-state/Reply.hpp"

#include <map>
#include <memory>
#include <string>

namespace OstrelIot::SystemService {

// The management front end's files, below the shared data folder's
// "system/frontend", for every GET outside "/api".
class StaticFileHandling {
public:
    // By file name extension, compared with its letter case.
    static std::map<std::string, std::string, std::less<>> const contentTypes;

    StaticFileHandling(std::unique_ptr<IDirectoryHelper> directoryHelper, StaticFilePathHelper staticFilePathHelper);

    // decodedPath: the request path without query, percent-decoded.
    Reply deliverStaticFile(std::string const& decodedPath) const;

    IDirectoryHelper& getDirectoryHelper() { return *directoryHelper; }
    StaticFilePathHelper& getStaticFilePathHelper() { return staticFilePathHelper; }

private:
    std::unique_ptr<IDirectoryHelper> directoryHelper;
    StaticFilePathHelper staticFilePathHelper;
};

}  // namespace OstrelIot::SystemService
