#include "ostrel/system-state/StaticFileHandling.hpp"

#include <fstream>
#include <iterator>

namespace OstrelIot::SystemService {

std::map<std::string, std::string, std::less<>> const StaticFileHandling::contentTypes = {
    {".htm", "text/html"},   {".html", "text/html"}, {".js", "application/javascript"},
    {".json", "application/json"}, {".css", "text/css"},   {".png", "image/png"},
    {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"}, {".svg", "image/svg+xml"},
};

StaticFileHandling::StaticFileHandling(std::unique_ptr<IDirectoryHelper> directoryHelper,
                                       StaticFilePathHelper staticFilePathHelper)
    : directoryHelper(std::move(directoryHelper)), staticFilePathHelper(std::move(staticFilePathHelper)) {}

Reply StaticFileHandling::deliverStaticFile(std::string const& decodedPath) const {
    auto const root = directoryHelper->getFolderLocation(OstrelIotDirectory::Share) / "system" / "frontend";
    auto const file = staticFilePathHelper.getPath(root, decodedPath);
    if (!file) return Reply::empty(404);
    // A file that cannot be opened is not delivered as an empty success.
    std::ifstream in(*file, std::ios::binary);
    if (!in) return Reply::empty(404);
    Reply reply;
    reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (auto const type = contentTypes.find(file->extension().string()); type != contentTypes.end())
        reply.contentType = type->second;
    return reply;
}

}  // namespace OstrelIot::SystemService
