/*
 * Sends HTTP requests by running curl and turns what it leaves behind into an HttpAnswer.
 * request() has curl write head and body into separate files of a temporary folder, picks the
 * final head and gives both to httpAnswer(), which parses status and header fields. Field names
 * are stored in lower case, and header() lowers the name it is asked for in the same way.
 */
#include "ostrel/testing/HttpClient.hpp"

#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace OstrelIot::Testing {

namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(std::string const& text) {
    auto const begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    // The carriage return is dropped at the end only.
    return text.substr(begin, text.find_last_not_of(" \t\r") + 1 - begin);
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string const& name) const {
    auto const found = headers.find(lowerCase(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

bool HttpAnswer::hasHeader(std::string const& field) const {
    auto const colon = field.find(':');
    // The name matches in any case, the value must be equal after trimming. A missing field gives
    // nullopt, which equals no string.
    return colon != std::string::npos && header(field.substr(0, colon)) == trimmed(field.substr(colon + 1));
}

HttpAnswer httpAnswer(std::string head, std::string body) {
    HttpAnswer answer;
    // In "HTTP/1.1 200" the status starts at offset 9, and 12 characters are the least that hold
    // it.
    if (head.size() >= 12 && head.starts_with("HTTP/")) answer.status = std::atoi(head.c_str() + 9);
    // Starting at the first line end skips the status line. The last field may come without a line
    // end, then at is npos and the rest is taken. Of a repeated field the last value stays.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
        auto const begin = at + 2;
        at = head.find("\r\n", begin);
        auto const line = head.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
        auto const colon = line.find(':');
        if (colon != std::string::npos)
            answer.headers[lowerCase(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    answer.head = std::move(head);
    answer.body = std::move(body);
    return answer;
}

HttpAnswer request(std::string const& method, std::string const& url, std::optional<std::string> const& body,
                   std::vector<std::string> const& options, std::chrono::seconds limit) {
    // Must live until both files have been read below.
    TempDirectory folder;
    auto const headFile = folder / "head";
    auto const bodyFile = folder / "body";
    // "-X HEAD" would make curl wait for a body that never comes.
    std::string command = "curl -sS -k --path-as-is --max-time " + std::to_string(limit.count()) +
                          (method == "HEAD" ? std::string(" -I") : " -X " + shellQuote(method)) + " -o " +
                          shellQuote(bodyFile.string()) + " -D " + shellQuote(headFile.string());
    if (body) {
        auto const requestFile = folder / "request";
        writeTextFile(requestFile, *body);
        // Read from a file, the body needs no quoting and arrives byte for byte, line ends
        // included.
        command += " --data-binary @" + shellQuote(requestFile.string());
    }
    // A tool declares what it sends, as the servers ask of every request
    // that changes something and comes from no page; a test that sends
    // another type says so, and its own field wins.
    bool const typed = std::any_of(options.begin(), options.end(), [](std::string const& option) {
        // Finds the field only as an element of its own, as in "-H" followed by "Content-Type:
        // text/plain".
        return lowerCase(option).starts_with("content-type:");
    });
    if (!typed && (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE")) {
        command += " -H " + shellQuote("Content-Type: application/json");
    }
    for (auto const& option : options) command += " " + shellQuote(option);
    command += " " + shellQuote(url) + " 2>/dev/null";
    auto const result = runCommand(command);

    // The file holds every head that came: the final answer's is the last,
    // after any interim one ("100 Continue").
    auto const heads = std::filesystem::exists(headFile) ? readTextFile(headFile) : std::string();
    std::string head;
    for (std::size_t at = 0; at < heads.size();) {
        // A head without its closing empty line runs to the end of the file. Blocks that do not
        // begin with "HTTP/", such as trailers, are passed over.
        auto const end = std::min(heads.find("\r\n\r\n", at), heads.size());
        if (heads.compare(at, 5, "HTTP/") == 0) head = heads.substr(at, end - at);
        at = end + 4;
    }
    auto answer =
        httpAnswer(std::move(head), std::filesystem::exists(bodyFile) ? readTextFile(bodyFile) : std::string());
    // Tells a request that got no answer from one that did: curl ends with 7 when it cannot
    // connect and with 28 when the time limit is reached.
    answer.clientExit = result.exitCode;
    return answer;
}

}  // namespace OstrelIot::Testing
