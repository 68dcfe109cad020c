#include "ostrel/web/StaticFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace OstrelIot::Web {

namespace {

// The open file with its size, or nothing when it is no regular file.
// Opened without blocking and checked on the open descriptor: a FIFO or a
// device placed among the front-end files would otherwise hold the server's
// event loop in open() or read() until some writer appeared.
std::shared_ptr<FileBody> openRegularFile(std::filesystem::path const& file) {
    int const fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto body = std::make_shared<FileBody>(fd, 0);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    return std::make_shared<FileBody>(body->release(), static_cast<std::uint64_t>(status.st_size));
}

}  // namespace

FileBody::~FileBody() {
    if (fd >= 0) ::close(fd);
}

ContentTypes const& frontEndContentTypes() {
    static ContentTypes const types{
        {".htm", "text/html"},         {".html", "text/html"}, {".js", "application/javascript"},
        {".json", "application/json"}, {".css", "text/css"},   {".png", "image/png"},
        {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"}, {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
    };
    return types;
}

void answerFile(std::filesystem::path const& file, Response& response, ContentTypes const& types) {
    auto body = openRegularFile(file);
    if (!body) return response.answer(404);
    if (auto const type = types.find(file.extension().string()); type != types.end())
        response.headers.add("Content-Type", type->second);
    response.answer(200);
    response.file = std::move(body);
}

}  // namespace OstrelIot::Web
