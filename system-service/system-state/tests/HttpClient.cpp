/*
 * Runs one HTTP request by starting curl in a shell and collects what it leaves behind. curl
 * writes the headers and the body to files in a temporary folder and prints only the status code,
 * so the three never mix. readHeaders() then turns the header file into a map with lower-case
 * names.
 */
#include "HttpClient.hpp"

#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace OstrelIot::SystemService::Testing {

namespace {

using OstrelIot::Testing::shellQuote;

void readHeaders(std::string const& text, HttpAnswer& answer) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // getline() stops at '\n', so the '\r' of HTTP's line ending is still there and would end
        // up in every value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("HTTP/")) {
            answer.headers.clear();  // the answer after an interim one counts
            continue;
        }
        auto const colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto value = line.substr(colon + 1);
        // "Content-Type: text/html" gives "content-type" and "text/html"; a value of blanks alone
        // becomes empty.
        value.erase(0, value.find_first_not_of(' '));
        answer.headers[name] = value;
    }
}

}  // namespace

HttpAnswer httpCall(std::string const& scheme, std::uint16_t port, HttpRequest const& request) {
    OstrelIot::Testing::TempDirectory folder;
    auto const headerFile = folder / "headers";
    auto const bodyFile = folder / "body";
    // --path-as-is keeps curl from resolving "/../" itself, and -k accepts a self-signed
    // certificate.
    std::string command = "curl -sS -k --path-as-is --max-time 20 -o " + shellQuote(bodyFile.string()) + " -D " +
                          shellQuote(headerFile.string()) + " -w '%{http_code}' -X " + shellQuote(request.method);
    for (auto const& header : request.headers) command += " -H " + shellQuote(header);
    if (!request.body.empty()) {
        auto const requestFile = folder / "request";
        OstrelIot::Testing::writeTextFile(requestFile, request.body);
        command += " --data-binary @" + shellQuote(requestFile.string());
    }
    command += " " + shellQuote(scheme + "://127.0.0.1:" + std::to_string(port) + request.path) + " 2>/dev/null";

    auto const result = OstrelIot::Testing::runCommand(command);
    HttpAnswer answer;
    answer.curlExit = result.exitCode;
    // curl prints 000 when no answer came, which gives status 0.
    answer.status = static_cast<unsigned>(std::atoi(result.output.c_str()));
    if (std::filesystem::exists(headerFile)) readHeaders(OstrelIot::Testing::readTextFile(headerFile), answer);
    if (std::filesystem::exists(bodyFile)) answer.body = OstrelIot::Testing::readTextFile(bodyFile);
    return answer;
}

}  // namespace OstrelIot::SystemService::Testing
