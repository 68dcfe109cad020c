#pragma once

#include "ostrel/web/Response.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace OstrelIot::Web {

// Content types of front-end files by file name extension (with its leading
// "."), compared with its letter case.
using ContentTypes = std::map<std::string, std::string, std::less<>>;

// The types the management and tag editor front ends ship.
ContentTypes const& frontEndContentTypes();

// The one answer of a web server with a file it has already mapped from the
// request path (StaticFilePathHelper): 200 with the file as body and its
// content type when the extension has one in `types`; 404 without body when
// it is no regular file or cannot be opened (missing, a folder, a FIFO,
// access denied), so that a browser never takes an unreadable file for an
// empty one. The file is opened and measured here and read in pieces while
// the answer is written: a project's picture of hundreds of MB costs the
// server a buffer per connection, not its size. A read that fails on the way
// ends the connection short of the "Content-Length", never as a complete
// answer.
void answerFile(std::filesystem::path const& file, Response& response,
                ContentTypes const& types = frontEndContentTypes());

}  // namespace OstrelIot::Web
