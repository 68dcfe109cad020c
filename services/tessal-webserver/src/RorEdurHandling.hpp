#pragma once

#include "ostrel/core/IDirectoryHandling.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/web/Router.hpp"
#include "ostrel/web/StaticFile.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace OstrelIot::TessalWebserver {

// Serves the project's visualisation folder "RorEdur": every GET request
// that no route takes is answered with the file it names there; a folder
// answers its "index.htm". Nothing outside the folder is ever served.
class RorEdurHandling {
public:
    RorEdurHandling(std::shared_ptr<IFileHandling> fileHandling, std::shared_ptr<IDirectoryHandling> directoryHandling);

    // Makes the file answer the server's answer to unrouted GET requests.
    void initRorEdur(std::filesystem::path const& folder, Web::Router& router);
    void answerFile(std::filesystem::path const& folder, Web::Request const& request, Web::Response& response) const;

    // The visualisation's own types: fewer than the front ends' (no ".json",
    // no ".svg"), which the visualisations in the field are used to.
    static Web::ContentTypes const contentTypes;

private:
    std::shared_ptr<IFileHandling> const fileHandling;
    std::shared_ptr<IDirectoryHandling> const directoryHandling;
};

}  // namespace OstrelIot::TessalWebserver
