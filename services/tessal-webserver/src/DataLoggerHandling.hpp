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
#include <string_view>
#include <unordered_map>
#include <vector>

namespace OstrelIot::TessalWebserver {

using Web::AnswerWorker;

class ExportFile;

// The trend routes of one server: "/GetLoggerValues" reads the logged
// points of one tag, "/ExportLoggerData" exports the values of several tags
// as a ";"-separated text that "/DownloadLoggerData" then hands out once,
// within 1000 ms, to the session that made it.
//
// A trend or an export can take the data logger seconds to read and the
// text hundreds of thousands of lines to build: both run on the server's
// trend worker and answer later. An export is written into its file as it
// is made, slice by slice. The event loop only queues them and stores the
// finished file.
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

    // The export of the values of the ids from `from` to `to` (none without
    // a data logger), written into the file slice by slice as the data
    // logger reads them: what the worker holds meanwhile is a slice and the
    // file's write buffer, never the text. False when stopping was set
    // before the end. Raises std::length_error past MAX_EXPORT_ROWS or the
    // file's cap (AnswerTooLarge), ExportFile::NoRoom when the disk takes
    // no more.
    static bool writeExport(IDataLoggerService* dataLogger, TimePoint from, TimePoint to,
                            std::vector<std::string> const& tagIds, TagDefinitionIndex const& definitions,
                            ExportFile& file, AnswerWorker::Stopping const& stopping);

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

// The export text made slice by slice, in time order, and handed piece by
// piece to its output as it is made (the export's file, which bounds it):
// it keeps no text itself. The columns are known before the first slice,
// the last value of each column carries over into the next slice. What the
// output raises leaves add or finish, in the middle of a slice if need be.
class TrendExportText {
public:
    using Out = std::function<void(std::string_view)>;

    // Writes the header; raises for an id that is not a tag element.
    TrendExportText(std::vector<std::string> columnIds, TagDefinitionIndex const& definitions, Out out);

    void add(GroupedTrendExportData const& slice);
    std::size_t rows() const { return rowCount; }
    std::size_t bytes() const { return written; }
    // The text's end; called once, last.
    void finish();

private:
    void put(std::string_view piece);

    std::vector<std::string> columnIds;
    std::vector<TagValue> lastValues;
    Out out;
    std::size_t written = 0;
    std::size_t rowCount = 0;
};

}  // namespace OstrelIot::TessalWebserver
