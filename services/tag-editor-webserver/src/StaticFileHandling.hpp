#pragma once

#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/StaticFilePathHelper.hpp"
#include "ostrel/web/Request.hpp"
#include "ostrel/web/Response.hpp"

#include <memory>
#include <string>

namespace OstrelIot::TagEditorWebserver {

// The tag editor's front end: the files below the shared data folder's
// "tag-editor-webserver/frontend", for every GET outside "/api".
class StaticFileHandling {
public:
    StaticFileHandling(std::unique_ptr<IDirectoryHelper> directoryHelper, StaticFilePathHelper staticFilePathHelper);

    void deliverStaticFile(Web::Request const& request, Web::Response& response) const;

    IDirectoryHelper& getDirectoryHelper() { return *directoryHelper; }
    StaticFilePathHelper& getStaticFilePathHelper() { return staticFilePathHelper; }

private:
    std::unique_ptr<IDirectoryHelper> directoryHelper;
    StaticFilePathHelper staticFilePathHelper;
};

}  // namespace OstrelIot::TagEditorWebserver
