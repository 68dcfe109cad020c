#pragma once

#include "ostrel/core/LogText.hpp"

#include "AnswerText.hpp"
#include "HandlingBase.hpp"
#include "HeldExports.hpp"

#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/LoggerRequest.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/AnswerWorker.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::TessalWebserver {

using Web::AnswerWorker;

// The trend routes of one server: "/GetLoggerValues" reads the logged
// points of one tag, "/ExportLoggerData" exports the values of several tags
// as a ";"-separated text that "/DownloadLoggerData" then hands out once,
// within 1000 ms, to the session that made it.
//
// A trend or an export can take the data logger seconds to read and the
// text hundreds of thousands of lines to build: both run on the server's
// trend worker and answer later. The event loop only queues them and stores
// the finished file.
class DataLoggerHandling : public HandlingBase {
public:
    // Rows (time stamps) an export may have; its text has at most
    // MAX_EXPORT_BYTES, as a grid's export.
    static constexpr std::size_t MAX_EXPORT_ROWS = 1'000'000;
    // Time stamps the worker asks the data logger for at once.
    static constexpr std::size_t EXPORT_SLICE_ROWS = 10'000;

    DataLoggerHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                       std::shared_ptr<SessionManagement> sessionManagement,
                       std::shared_ptr<ServiceAsioHandler> serviceAsioHandler);
    DataLoggerHandling(DataLoggerHandling const&) = delete;
    DataLoggerHandling& operator=(DataLoggerHandling const&) = delete;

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
    static void storeExport(std::shared_ptr<HeldExports> const& files, ServiceAsioHandler& loop,
                            std::shared_ptr<Session> const& session, std::string const& filename,
                            std::shared_ptr<Web::FileBody> content, Web::Response::Later const& later);

    std::shared_ptr<ServiceAsioHandler> const serviceAsioHandler;
    // Only an export looks names up: it makes the index then, so that every
    // server keeps no more than a share of the list.
    TagDefinitionList tagDefinitions = makeTagDefinitionList({});
    // Shared with the expiry timers and the worker's answers, which must not
    // outlive the server.
    std::shared_ptr<HeldExports> const exportedFiles = std::make_shared<HeldExports>();
    // Refused exports are asked for by clients, as often as they like.
    std::shared_ptr<LogRepeatLimiter> const exportLines = std::make_shared<LogRepeatLimiter>();
    AnswerWorker worker{ServiceName{"tessal-trends"}};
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
    static std::string exportData(GroupedTrendExportData const& data, TagDefinitionIndex const& definitions);
    static std::vector<std::string> extractTagIds(GroupedTrendExportData const& data);
    static std::string buildExportHeader(TagDefinitionIndex const& definitions, std::vector<std::string> const& ids);
};

// The export text made slice by slice, in time order: the columns are known
// before the first slice, the last value of each column carries over into
// the next slice. The text is counted as it grows: add throws AnswerTooLarge
// as soon as it would pass the cap, in the middle of a slice if need be.
class TrendExportText {
public:
    // Raises for an id that is not a tag element.
    TrendExportText(std::vector<std::string> columnIds, TagDefinitionIndex const& definitions,
                    std::size_t cap = MAX_EXPORT_BYTES);

    void add(GroupedTrendExportData const& slice);
    std::size_t rows() const { return rowCount; }
    std::size_t bytes() const { return text.size(); }
    std::string finish();

private:
    std::vector<std::string> columnIds;
    std::vector<TagValue> lastValues;
    AnswerText text;
    std::size_t rowCount = 0;
};

}  // namespace OstrelIot::TessalWebserver
