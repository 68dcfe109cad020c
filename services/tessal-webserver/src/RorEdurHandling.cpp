#include "RorEdurHandling.hpp"

#include "ostrel/core/StaticFilePathHelper.hpp"
#include "ostrel/web/Percent.hpp"
#include "ostrel/web/StaticFile.hpp"

namespace OstrelIot::TessalWebserver {

namespace fs = std::filesystem;

// ".ico": a browser asks every server for "/favicon.ico" by itself.
Web::ContentTypes const RorEdurHandling::contentTypes{
    {".htm", "text/html"},  {".html", "text/html"},   {".js", "application/javascript"},
    {".css", "text/css"},   {".png", "image/png"},    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"}, {".ico", "image/x-icon"},
};

RorEdurHandling::RorEdurHandling(std::shared_ptr<IFileHandling> fileHandling,
                                 std::shared_ptr<IDirectoryHandling> directoryHandling)
    : fileHandling(std::move(fileHandling)), directoryHandling(std::move(directoryHandling)) {}

void RorEdurHandling::initRorEdur(fs::path const& folder, Web::Router& router) {
    router.setDefault("GET", [this, folder](Web::Request const& request, Web::Response& response) {
        answerFile(folder, request, response);
    });
}

// A file system error other than a missing file (a denied access) is not
// caught: the request then gets no answer. A folder without "index.htm", like
// any file that cannot be read, answers 404 rather than an empty page.
void RorEdurHandling::answerFile(fs::path const& folder, Web::Request const& request, Web::Response& response) const {
    fs::path const requested = Web::Percent::decode(request.path);
    auto path = StaticFilePathHelper::resolveInside(folder, requested);
    if (!path || !fileHandling->exists(*path)) return response.answer(404);
    if (directoryHandling->existDir(*path)) {
        // Checked like the request itself: "index.htm" may be a link out.
        path = StaticFilePathHelper::resolveInside(folder, requested / "index.htm");
        if (!path) return response.answer(404);
    }
    Web::answerFile(*path, response, contentTypes);
}

}  // namespace OstrelIot::TessalWebserver
