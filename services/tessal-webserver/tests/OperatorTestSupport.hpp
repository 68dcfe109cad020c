#pragma once

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/HttpClient.hpp"
#include "ostrel/testing/OperatorWebsocket.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::TessalWebserver::Testing {

// The shared clients, and the shell quoting, under the names these tests use.
using HttpReply = OstrelIot::Testing::HttpAnswer;
using OstrelIot::Testing::request;
inline std::string shellQuoted(std::string const& text) { return OstrelIot::Testing::shellQuote(text); }

using OstrelIot::Testing::OperatorWebsocket;

}  // namespace OstrelIot::TessalWebserver::Testing
