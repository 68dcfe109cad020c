/*
 * Serves the frontend's files from system/frontend below the share folder. The path helper decides
 * which file, if any, a decoded request path stands for; without one the request ends in a 404 and
 * no file is delivered.
 */
#include "ostrel/system-state/StaticFileHandling.hpp"

#include "ostrel/web/StaticFile.hpp"

namespace OstrelIot::SystemService {

StaticFileHandling::StaticFileHandling(std::unique_ptr<IDirectoryHelper> directoryHelper,
                                       StaticFilePathHelper staticFilePathHelper)
    : directoryHelper(std::move(directoryHelper)), staticFilePathHelper(std::move(staticFilePathHelper)) {}

void StaticFileHandling::deliverStaticFile(std::string const& decodedPath, Web::Response& response) const {
    auto const root = directoryHelper->getFolderLocation(OstrelIotDirectory::Share) / "system" / "frontend";
    auto const file = staticFilePathHelper.getPath(root, decodedPath);
    if (!file) return response.answer(404);
    Web::answerFile(*file, response);
}

}  // namespace OstrelIot::SystemService
