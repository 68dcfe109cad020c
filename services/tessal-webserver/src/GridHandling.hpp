#pragma once

#include "GridEntryCache.hpp"
#include "HandlingBase.hpp"
#include "HeldExports.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/ByteBudget.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/AnswerWorker.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OstrelIot::TessalWebserver {

using Web::AnswerWorker;

struct GridLimits {
    std::size_t maxGridsPerSession = 100;
    std::size_t maxExportFilesPerSession = 32;
    // The filters and column names of a session's open grids together,
    // which the session and the grids' views keep while the grids are open.
    std::size_t maxQueryBytesPerSession = 1024 * 1024;
    // The same for all sessions of a server: a thousand sessions of a MiB
    // each would not fit a small board.
    std::size_t maxQueryBytesPerServer = 32 * 1024 * 1024;
    // The same for the sessions opened from one remote address, within the
    // server's: one client's sessions leave three quarters of it to the
    // other screens' grids, and the last quarter takes only an address that
    // then holds little (ByteBudget's reserve), so that a few clients leave
    // a newcomer's grids room.
    std::size_t maxQueryBytesPerAddress = 8 * 1024 * 1024;
    // The filters of a session's open grids together, nested ones included.
    // Every change of an alert or a record runs the filters of every open
    // view on the loop, and a text filter reads the whole text of the item
    // (a record's can be hundreds of KiB): what one change costs a session's
    // grids is bounded by this count, not only by the filters' bytes.
    std::size_t maxFiltersPerSession = 256;
    // The views a server's grids open, each query of its own (its filters,
    // sorts, language): a view lists every item its query admits, 16 bytes
    // each, however small the query, and a grid cache's 32 MiB may hold
    // some 100,000 small items: 1.6 MB a view. Grids of the same query
    // share one view, which counts for the address that opened it first
    // until its last grid closes.
    std::size_t maxViewsPerServer = 64;
    std::size_t maxViewsPerAddress = 16;
};

// The two grid caches of one start and what the record grids need to know
// about the record tables and their views. Shared by both servers; every
// event changes them once, and both servers send the results to their own
// sessions.
struct GridCaches {
    std::shared_ptr<GridEntryCache<Alert>> alerts = std::make_shared<GridEntryCache<Alert>>();
    std::shared_ptr<GridEntryCache<DmItem>> records = std::make_shared<GridEntryCache<DmItem>>();
    // View id to the id of its record table, record table id to its header
    // kind, and view id to the header kind of its table.
    std::unordered_map<std::string, std::string> dataManagementViews;
    std::unordered_map<std::string, DataHeaderType> dataManagementHeaders;
    std::unordered_map<std::string, DataHeaderType> dataManagementViewHeaders;
    // Whether data management has handed over its record tables, and then
    // their views: only from then on does a record grid open on a view.
    bool recordTablesArrived = false;
    bool recordViewsArrived = false;
    // The columns an edit in a record grid may name, of each view's table:
    // column name to whether it holds a date. Each arrival of the tables or
    // the views replaces the whole map, never changes it, so that a request
    // read off the loop (RequestWorker) keeps the one it took as it came; the
    // record routes thus never ask data management, whose loop may be busy
    // with another client's edit for a long while.
    using RecordColumns = std::unordered_map<std::string, bool>;
    using RecordViewColumns = std::unordered_map<std::string, std::shared_ptr<RecordColumns const>>;
    std::shared_ptr<RecordViewColumns const> recordViewColumns = std::make_shared<RecordViewColumns const>();

    // Suppliers, view filters and default sorts; then the full lists from
    // the alert notifier and data management (through the broker, when the
    // service has one).
    void setUp(std::shared_ptr<IBroker> const& broker);
    void onDataManagementInitialized(std::vector<DmItem> items,
                                     std::vector<DataManagementDefinition> const& definitions);
    void onDataViewsInitialized(std::vector<DataViewDefinition> const& views);
    void onSessionClosed(std::uint32_t sessionId);
    // A record stored, changed or deleted; the changes of the grids.
    std::vector<UpdateResult<DmItem>> onRecordChanged(DmItem item);

    // What the record cache may hold. Every record saved is also kept here,
    // for the grids, and records are as large as the texts of their tags:
    // past the budget the least recently stored or changed leave the grids
    // (they stay in the database).
    // Data management hands no more than that at a start (RecordGridBytes.hpp).
    static constexpr std::size_t RECORD_CACHE_BYTES = RECORD_GRID_BYTES;
    // The same for the alert cache, which keeps "Alert.LogDepth" alerts:
    // their texts come from the project and tag values, their comments from
    // clients (4 KiB each). Only ended alerts leave the grids (the oldest
    // first; they stay in the alert database): an active one is always
    // listed, and the project bounds how many can be active.
    static constexpr std::size_t ALERT_CACHE_BYTES = 32 * 1024 * 1024;

private:
    void noteEvictions(std::uint64_t before);
    // recordViewColumns from the tables' columns and the views last handed.
    void joinViewColumns();
    LogRepeatLimiter recordLines;
    std::unordered_map<std::string, std::shared_ptr<RecordColumns const>> recordTableColumns;
};

// The grid routes of one server: "/GetGridData", "/FetchNextGridData",
// "/CloseDataSession", "/ExportGridData" and "/DownloadCachedFile", and the
// "dataChanged" messages of every change that concerns an open grid.
class GridHandling : public HandlingBase {
public:
    GridHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                 std::shared_ptr<SessionManagement> sessionManagement,
                 std::shared_ptr<ServiceAsioHandler> serviceAsioHandler, std::shared_ptr<GridCaches> caches,
                 GridLimits limits);

    void onGetGridData(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onFetchNextGridData(Web::Request const& request, Web::Response& response,
                             std::shared_ptr<Session> const& session);
    void onCloseDataSession(Web::Request const& request, Web::Response& response,
                            std::shared_ptr<Session> const& session);
    void onExportGridData(Web::Request const& request, Web::Response& response,
                          std::shared_ptr<Session> const& session);
    void onDownloadCachedFile(Web::Request const& request, Web::Response& response,
                              std::shared_ptr<Session> const& session);

    // Sends the changes of one event to the grids of this server's sessions.
    void handleUpdateResults(std::vector<UpdateResult<Alert>> const& results);
    void handleUpdateResults(std::vector<UpdateResult<DmItem>> const& results);

    static bool isAlertView(std::string const& view) { return view.starts_with("Alert"); }

    // Takes the rows of a page or an export one at a time, and each row's
    // cells one at a time as it writes them (cell(i), i below the count):
    // a row of a thousand long texts is measured as it grows, and only what
    // the rows become is held, counted in bytes.
    using CellOf = std::function<TagValue(std::size_t column)>;
    using RowSink = std::function<void(std::size_t cells, CellOf const& cell)>;

    // The rows of a page or an export as the view held them when they were
    // taken, to convert off the loop: the stored items never change.
    struct Rows {
        // The view's row count, and how many rows were taken.
        std::uint64_t total = 0;
        std::uint64_t taken = 0;
        // Hands each row taken, converted, to the sink in order; false when
        // it stopped because the server goes.
        std::function<bool(RowSink const&, AnswerWorker::Stopping const&)> convert;
    };

    std::size_t cachedFileCount(std::uint32_t sessionId) const;

private:
    struct Query;
    // Puts a page's or an export's job on a worker: for the request itself
    // (refused when the worker is full), or for its later answer once its
    // view was built.
    using Queue = std::function<void(AnswerWorker&, AnswerWorker::Job)>;
    // What a page or an export does with the rows of its view, on the loop
    // (an export's built off the loop: on the exports' worker).
    using Opened = std::function<void(Rows, Queue const&)>;

    // The rows of the query's view, which is live or built for it; refused
    // when its rows times the cells per row pass the cell limit.
    void openData(std::shared_ptr<Session> const& session, Query query, Web::Response& response, Opened opened);
    template <class T, class Other, class Cell>
    void openView(std::shared_ptr<GridEntryCache<T>> const& cache, std::shared_ptr<GridEntryCache<Other>> const& other,
                  ViewType type, std::string const& viewName, std::shared_ptr<Session> const& session, Query query,
                  Cell cells, Web::Response& response, Opened opened);
    static void answerFailureLater(Web::Response::Later const& later, std::string reason);
    void showPage(std::shared_ptr<Session> const& session, Query asked, std::size_t held,
                  std::shared_ptr<void const> queryTicket, Rows rows, Queue const& queue);
    void forgetDataSessionWithoutGrid(Session const& session, std::string const& requestControlId);
    template <class T, class Cell>
    void sendResults(std::vector<UpdateResult<T>> const& results, Cell const& cell);

    std::shared_ptr<ServiceAsioHandler> const serviceAsioHandler;
    std::shared_ptr<GridCaches> const caches;
    GridLimits const limits;
    // Each open grid keeps a ticket for its query's bytes, within the budget
    // the server's holders share, if any.
    ByteBudget allQueries{limits.maxQueryBytesPerServer, limits.maxQueryBytesPerAddress,
                          sessionManagement->sharedBudget()};
    // Counted in views, not bytes (GridLimits::maxViewsPerServer).
    ByteBudget openViews{limits.maxViewsPerServer, limits.maxViewsPerAddress};
    // Shared with the expiry timers, which must not outlive the server.
    std::shared_ptr<HeldExports> const cachedFiles = std::make_shared<HeldExports>();
    // Every opening of a grid's window gets a number: a page that fails
    // puts back the window it replaced only while its own still stands.
    std::uint64_t openings = 0;
    // A page of long texts takes tens of milliseconds to build and an
    // export seconds, and so does a new view, which tests every item of its
    // table against its filters: all are built here, off the loop, and
    // exports have their own worker, so that a screen's page never waits
    // for a file.
    //
    // A change of an item shown in a grid of a thousand long columns takes
    // as long to build as a page, so its messages are built on the pages'
    // worker too, in the order of the changes. Sharing it keeps the order
    // the loop gave: a change is sent before the answer of any page or
    // fetch asked for after it, whose rows already hold the change.
    AnswerWorker pages{ServiceName{"tessal-pages"}};
    AnswerWorker exports{ServiceName{"tessal-exports"}};
    // Every export writes a line, as often as clients ask, and so does one
    // refused on the exports' worker for want of room on the disk: the
    // worker's jobs hold it too, as they hold nothing else of the server.
    // So may a change that cannot be sent.
    std::shared_ptr<LogRepeatLimiter> const exportLines = std::make_shared<LogRepeatLimiter>();
    // Used on the loop only, also by the sending of built changes.
    std::shared_ptr<LogRepeatLimiter> const changeLines = std::make_shared<LogRepeatLimiter>();
};

// The ";"-separated export of a grid: a line of captions, then one line per
// row, "\r\n" between lines.
class GridCSVExporter {
public:
    // Caption and position among the query's columns (-1: not among them).
    using Column = std::pair<std::string, int>;

    static std::string exportData(std::vector<std::vector<TagValue>> const& rows, std::vector<Column> const& columns);
    // The captions' line, with its line end.
    static std::string headerLine(std::vector<Column> const& columns);
    // Throws std::out_of_range for a column that is not in the row.
    static std::string rowToString(std::vector<Column> const& columns, std::vector<TagValue> const& row);
    // The same, field by field and separators between them into out, each
    // cell converted only when its field is written.
    static void writeRow(std::vector<Column> const& columns, std::size_t cells, GridHandling::CellOf const& cell,
                         std::function<void(std::string_view)> const& out);
    // A text that a spreadsheet would take for a formula gets a leading "'";
    // a field with ";", a double quote or a line break is quoted.
    static std::string field(std::string text, bool isText);
};

}  // namespace OstrelIot::TessalWebserver
