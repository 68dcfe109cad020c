#pragma once

#include "HandlingBase.hpp"

#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/LoggerRequest.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The trend routes of one server: "/GetLoggerValues" reads the logged
// points of one tag, "/ExportLoggerData" exports the values of several tags
// as a ";"-separated text that "/DownloadLoggerData" then hands out once,
// within 1000 ms, to the session that made it.
class DataLoggerHandling : public HandlingBase {
public:
    DataLoggerHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                       std::shared_ptr<SessionManagement> sessionManagement,
                       std::shared_ptr<ServiceAsioHandler> serviceAsioHandler);

    void onGetLoggerValues(Web::Request const& request, Web::Response& response,
                           std::shared_ptr<Session> const& session);
    void onExportLoggerData(Web::Request const& request, Web::Response& response,
                            std::shared_ptr<Session> const& session);
    void onDownloadLoggerData(Web::Request const& request, Web::Response& response,
                              std::shared_ptr<Session> const& session);
    // The column titles of later exports take the names of these definitions.
    void onTagDefinitionsUpdated(TagDefinitionList definitions);

    static nlohmann::json LoggerPointToJson(LoggerPoint const& point);
    // The file name as it may stand in "Content-Disposition": without quotes,
    // separators or control characters; "Export" when nothing is left.
    static std::string safeFileName(std::string const& name);

private:
    struct ExportedFile {
        std::string content;
        std::chrono::steady_clock::time_point created;
    };
    using ExportedFiles = std::unordered_map<std::uint32_t, std::unordered_map<std::string, ExportedFile>>;

    std::shared_ptr<ServiceAsioHandler> const serviceAsioHandler;
    // Only an export looks names up: it makes the index then, so that every
    // server keeps no more than a share of the list.
    TagDefinitionList tagDefinitions = makeTagDefinitionList({});
    // Shared with the expiry timers, which must not outlive the server.
    std::shared_ptr<ExportedFiles> const exportedFiles = std::make_shared<ExportedFiles>();
};

// A trend query of the operator front end.
class TessalWebLoggerRequestConverter {
public:
    static LoggerRequest fromJson(nlohmann::json const& json);
};

// The trend export: "Time;" and one column per tag element (byte order of
// the ids), then one line per time stamp; a cell without a value at that
// time repeats the element's last earlier value. Fields follow the grid
// export's quoting and formula rules.
class DataLoggerCSVExporter {
public:
    static std::string exportData(GroupedTrendExportData const& data,
                                  TagDefinitionIndex const& definitions);
    static std::vector<std::string> extractTagIds(GroupedTrendExportData const& data);
    static void fillDataGaps(GroupedTrendExportData& data, std::vector<std::string> const& ids);
    static std::string buildExportHeader(TagDefinitionIndex const& definitions,
                                         std::vector<std::string> const& ids);
    static std::string buildExportLine(std::vector<std::string> const& ids, TimePoint time,
                                       std::map<std::string, TagValue> const& values);
};

}  // namespace OstrelIot::TessalWebserver
