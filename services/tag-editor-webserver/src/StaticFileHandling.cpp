/*
 * Turns a request's path into a file of the front end: the percent-decoded path and the front
 * end's folder go to the path helper, and the file it returns is sent, or 404 when it returns
 * none.
 */
#include "StaticFileHandling.hpp"

#include "ostrel/web/Percent.hpp"
#include "ostrel/web/StaticFile.hpp"

namespace OstrelIot::TagEditorWebserver {

StaticFileHandling::StaticFileHandling(std::unique_ptr<IDirectoryHelper> directoryHelper,
                                       StaticFilePathHelper staticFilePathHelper)
    : directoryHelper(std::move(directoryHelper)), staticFilePathHelper(std::move(staticFilePathHelper)) {}

void StaticFileHandling::deliverStaticFile(Web::Request const& request, Web::Response& response) const {
    auto const root =
        directoryHelper->getFolderLocation(OstrelIotDirectory::Share) / "tag-editor-webserver" / "frontend";
    // Decoded before the lookup, so that the helper judges the real path: "%2e%2e" reaches it as
    // "..".
    auto const file = staticFilePathHelper.getPath(root, Web::Percent::decode(request.path));
    if (!file) {
        response.answer(404);
        return;
    }
    Web::answerFile(*file, response);
}

}  // namespace OstrelIot::TagEditorWebserver
