#include "StaticFileHandling.hpp"

#include "ostrel/web/Percent.hpp"

#include <fstream>
#include <iterator>

namespace OstrelIot::TagEditorWebserver {

std::map<std::string, std::string, std::less<>> const StaticFileHandling::contentTypes = {
    {".htm", "text/html"},   {".html", "text/html"},        {".js", "application/javascript"},
    {".json", "application/json"}, {".css", "text/css"},    {".png", "image/png"},
    {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},        {".svg", "image/svg+xml"},
};

StaticFileHandling::StaticFileHandling(std::unique_ptr<IDirectoryHelper> directoryHelper,
                                       StaticFilePathHelper staticFilePathHelper)
    : directoryHelper(std::move(directoryHelper)), staticFilePathHelper(std::move(staticFilePathHelper)) {}

void StaticFileHandling::deliverStaticFile(Web::Request const& request, Web::Response& response) const {
    auto const root =
        directoryHelper->getFolderLocation(OstrelIotDirectory::Share) / "tag-editor-webserver" / "frontend";
    auto const file = staticFilePathHelper.getPath(root, Web::Percent::decode(request.path));
    if (!file) {
        response.answer(404);
        return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::string body;
    if (in) body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (auto const type = contentTypes.find(file->extension().string()); type != contentTypes.end())
        response.headers.add("Content-Type", type->second);
    response.answer(200, std::move(body));
}

}  // namespace OstrelIot::TagEditorWebserver
