#include "ostrel/web/StaticFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace OstrelIot::Web {

namespace {

// The whole content of a regular file, or nothing. Opened without blocking
// and checked on the open descriptor: a FIFO or a device placed among the
// front-end files would otherwise hold the server's event loop in open() or
// read() until some writer appeared.
std::optional<std::string> readRegularFile(std::filesystem::path const& file) {
    int const fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string content;
    content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[64 * 1024];
    for (;;) {
        auto const count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) return content;
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

ContentTypes const& frontEndContentTypes() {
    static ContentTypes const types{
        {".htm", "text/html"},         {".html", "text/html"}, {".js", "application/javascript"},
        {".json", "application/json"}, {".css", "text/css"},   {".png", "image/png"},
        {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"}, {".svg", "image/svg+xml"},
    };
    return types;
}

void answerFile(std::filesystem::path const& file, Response& response, ContentTypes const& types) {
    auto content = readRegularFile(file);
    if (!content) return response.answer(404);
    if (auto const type = types.find(file.extension().string()); type != types.end())
        response.headers.add("Content-Type", type->second);
    response.answer(200, std::move(*content));
}

}  // namespace OstrelIot::Web
