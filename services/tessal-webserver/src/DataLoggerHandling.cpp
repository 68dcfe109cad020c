#include "DataLoggerHandling.hpp"

#include "GridHandling.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

namespace OstrelIot::TessalWebserver {

namespace {

constexpr std::chrono::milliseconds FILE_LIFETIME{1000};
// What one session may make the server hold: a browser asks for a handful
// of traces and names its files itself.
constexpr std::size_t MAX_TRACES = 1024;
constexpr std::size_t MAX_FILE_NAME = 255;
constexpr std::size_t MAX_FILES_PER_SESSION = 32;

// Milliseconds since 1970 as an unsigned number; beyond the clock's range
// they mean "as late as can be".
TimePoint readTime(nlohmann::json const& value) {
    constexpr auto latest = std::numeric_limits<std::int64_t>::max();
    std::uint64_t milliseconds = 0;
    if (value.is_number_unsigned()) {
        milliseconds = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        if (value.get<std::int64_t>() < 0) throw std::out_of_range("negative time");
        milliseconds = value.get<std::uint64_t>();
    } else if (value.is_number_float()) {
        double const number = value.get<double>();
        if (!(number >= 0)) throw std::out_of_range("negative time");
        milliseconds = number >= 9.2e18 ? static_cast<std::uint64_t>(latest) : static_cast<std::uint64_t>(number);
    } else {
        throw std::invalid_argument("time is not a number");
    }
    return TimePoint{std::chrono::milliseconds{
        static_cast<std::int64_t>(std::min<std::uint64_t>(milliseconds, static_cast<std::uint64_t>(latest)))}};
}

std::string const& readText(nlohmann::json const& body, char const* key) {
    return body.at(key).get_ref<std::string const&>();
}

std::string cell(TagValue const& value) { return GridCSVExporter::field(value.toString(), value.isText()); }

}  // namespace

LoggerRequest TessalWebLoggerRequestConverter::fromJson(nlohmann::json const& json) {
    LoggerRequest request;
    request.loggerId = readText(json, "loggerId");
    request.tagId = readText(json, "tagId");
    request.duplicatePoints = json.at("duplicatePoints").get<bool>();
    request.valueCount = json.at("valueCount").get<std::uint32_t>();
    request.from = readTime(json.at("from"));
    request.to = readTime(json.at("to"));
    if (readText(json, "compr") != "None") throw std::invalid_argument("unknown compression");
    request.compr = LoggerCompression::None;
    auto const interpolate = json.find("interpolateBoundaries");
    request.interpolateBoundaries = interpolate == json.end() || interpolate->get<bool>();
    return request;
}

DataLoggerHandling::DataLoggerHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                                       std::shared_ptr<SessionManagement> sessionManagement,
                                       std::shared_ptr<ServiceAsioHandler> serviceAsioHandler)
    : HandlingBase(std::move(broker), std::move(sessionManagement)), serviceAsioHandler(std::move(serviceAsioHandler)) {
    auto route = [this, &router](char const* path, char const* method, auto member) {
        addSessionCheckedHandler(
            router, path, method,
            [this, member](Web::Request const& request, Web::Response& response,
                           std::shared_ptr<Session> const& session) { (this->*member)(request, response, session); });
    };
    route("/GetLoggerValues", "POST", &DataLoggerHandling::onGetLoggerValues);
    route("/ExportLoggerData", "POST", &DataLoggerHandling::onExportLoggerData);
    route("/DownloadLoggerData", "GET", &DataLoggerHandling::onDownloadLoggerData);
}

void DataLoggerHandling::onGetLoggerValues(Web::Request const& request, Web::Response& response,
                                           std::shared_ptr<Session> const&) {
    try {
        auto const loggerRequest = TessalWebLoggerRequestConverter::fromJson(parseJsonBody(request.body));
        std::vector<LoggerPoint> points;
        if (auto const dataLogger = broker->getDataLoggerService()) points = dataLogger->readPoints(loggerRequest);
        auto d = nlohmann::json::array();
        for (auto const& point : points) d.push_back(LoggerPointToJson(point));
        answerJson(response, nlohmann::json{{"d", std::move(d)}}.dump());
    } catch (std::exception const&) {
        answerFailure(response);
    }
}

void DataLoggerHandling::onExportLoggerData(Web::Request const& request, Web::Response& response,
                                            std::shared_ptr<Session> const& session) {
    try {
        auto const body = parseJsonBody(request.body);
        auto const& filename = readText(body, "filename");
        if (filename.size() > MAX_FILE_NAME) throw std::length_error("file name too long");
        auto const from = readTime(body.at("from"));
        auto const to = readTime(body.at("to"));
        auto const& traces = body.at("traceTagIds");
        if (!traces.is_array()) throw std::invalid_argument("traceTagIds is not an array");
        if (traces.size() > MAX_TRACES) throw std::length_error("too many traces");
        auto const tagIds = traces.get<std::vector<std::string>>();

        GroupedTrendExportData data;
        if (auto const dataLogger = broker->getDataLoggerService()) {
            data = dataLogger->getGroupedTrendExportData(from, to, tagIds);
        }
        auto content = DataLoggerCSVExporter::exportData(data, TagDefinitionIndex(tagDefinitions));

        auto& files = (*exportedFiles)[session->id()];
        if (!files.contains(filename) && files.size() >= MAX_FILES_PER_SESSION) {
            throw std::length_error("too many exported files");
        }
        files.insert_or_assign(filename, ExportedFile{std::move(content), std::chrono::steady_clock::now()});
        std::weak_ptr<ExportedFiles> weakFiles = exportedFiles;
        serviceAsioHandler->callInContextTimer(
            FILE_LIFETIME.count(), [weakFiles, sessionId = session->id(), filename, session] {
                auto const all = weakFiles.lock();
                if (!all) return;
                auto const entry = all->find(sessionId);
                if (entry == all->end()) return;
                entry->second.erase(filename);
                if (entry->second.empty()) all->erase(entry);
            });
        answerJson(response, nlohmann::json{{"d", filename}}.dump());
    } catch (std::exception const&) {
        answerFailure(response);
    }
}

void DataLoggerHandling::onDownloadLoggerData(Web::Request const& request, Web::Response& response,
                                              std::shared_ptr<Session> const& session) {
    auto const filename = extractParameterFromQuery(request.query, "filename");
    auto const entry = exportedFiles->find(session->id());
    if (!filename || entry == exportedFiles->end()) {
        answerFailure(response);
        return;
    }
    auto const file = entry->second.find(*filename);
    if (file == entry->second.end()) {
        answerFailure(response);
        return;
    }
    // The timer may be late on a busy loop; the file's age decides.
    bool const fresh = std::chrono::steady_clock::now() - file->second.created < FILE_LIFETIME;
    std::string content = std::move(file->second.content);
    entry->second.erase(file);
    if (entry->second.empty()) exportedFiles->erase(entry);
    if (!fresh) {
        answerFailure(response);
        return;
    }
    response.status = 200;
    response.headers.add("Content-Disposition", fmt::format("attachment; filename={}.csv", safeFileName(*filename)));
    response.body = std::move(content);
}

void DataLoggerHandling::onTagDefinitionsUpdated(TagDefinitionList definitions) {
    tagDefinitions = std::move(definitions);
}

nlohmann::json DataLoggerHandling::LoggerPointToJson(LoggerPoint const& point) {
    return nlohmann::json{
        {"Value", TagValueConverter::toJson(point.value)},
        {"ValueTime", fmt::format("/Date({})/", static_cast<std::uint64_t>(point.time.time_since_epoch().count()))}};
}

std::string DataLoggerHandling::safeFileName(std::string const& name) {
    std::string safe;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == ';' || c == ',' || c == '/' || c == '\\') continue;
        safe += static_cast<char>(c);
    }
    return safe.empty() ? "Export" : safe;
}

std::vector<std::string> DataLoggerCSVExporter::extractTagIds(GroupedTrendExportData const& data) {
    std::set<std::string> ids;
    for (auto const& [time, values] : data) {
        for (auto const& [id, value] : values) ids.insert(id);
    }
    return {ids.begin(), ids.end()};
}

void DataLoggerCSVExporter::fillDataGaps(GroupedTrendExportData& data, std::vector<std::string> const& ids) {
    std::unordered_map<std::string, TagValue> last;
    for (auto& [time, values] : data) {
        for (auto const& id : ids) {
            auto [entry, inserted] = values.try_emplace(id);
            if (inserted) entry->second = last[id];
            last[id] = entry->second;
        }
    }
}

std::string DataLoggerCSVExporter::buildExportHeader(TagDefinitionIndex const& definitions,
                                                     std::vector<std::string> const& ids) {
    std::string header = "Time";
    for (auto const& id : ids) {
        auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(id);
        auto const* definition = definitions.find(tagId);
        std::string title = id;
        if (definition != nullptr) {
            title = definition->arraySize < 2 ? definition->name : fmt::format("{}[{}]", definition->name, index);
        }
        header += ';';
        header += GridCSVExporter::field(std::move(title), true);
    }
    if (ids.empty()) header += ';';
    return header;
}

std::string DataLoggerCSVExporter::buildExportLine(std::vector<std::string> const& ids, TimePoint time,
                                                   std::map<std::string, TagValue> const& values) {
    std::string line = BasicTimePointHelper::toIsoText(time);
    for (auto const& id : ids) {
        line += ';';
        if (auto const value = values.find(id); value != values.end()) line += cell(value->second);
    }
    return line;
}

std::string DataLoggerCSVExporter::exportData(GroupedTrendExportData const& data,
                                              TagDefinitionIndex const& definitions) {
    auto const ids = extractTagIds(data);
    auto filled = data;
    fillDataGaps(filled, ids);
    std::string text = buildExportHeader(definitions, ids);
    text += "\r\n";
    bool first = true;
    for (auto const& [time, values] : filled) {
        if (!first) text += "\r\n";
        first = false;
        text += buildExportLine(ids, time, values);
    }
    return text;
}

}  // namespace OstrelIot::TessalWebserver
