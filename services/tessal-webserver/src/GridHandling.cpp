#include "GridHandling.hpp"

#include "AnswerText.hpp"
#include "ExportFile.hpp"
#include "GridColumnValues.hpp"

#include "ostrel/core/DmHeaderColumns.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/NumberFit.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

namespace OstrelIot::TessalWebserver {

namespace {

constexpr std::uint64_t ALL = std::numeric_limits<std::uint64_t>::max();
// What one page or one export may convert: a request for every row of a big
// table in thousands of columns is refused instead of filling the memory.
// An export counts the cells of its file, its export columns times its rows.
constexpr std::size_t MAX_COLUMNS = 1024;
constexpr std::uint64_t MAX_CELLS = 10'000'000;

// "Offset" and "Count": any JSON number that names an unsigned 64-bit value
// (a fraction is cut off); a negative, NaN or too large one is refused
// instead of wrapping around.
std::uint64_t readUnsigned(nlohmann::json const& value) {
    auto const narrowed = narrowNumber<std::uint64_t>(value);
    if (narrowed.fit == Fit::NotANumber) throw std::invalid_argument("not a number");
    if (!narrowed.wholePartFits()) throw std::out_of_range(fitFault<std::uint64_t>(narrowed.fit, value));
    return narrowed.held;
}

// Every text of a grid request is a name, an id or a word a screen shows,
// none longer than a filter value; the largest requests hold a few thousand
// of them. A body with a far longer text is refused before it is parsed.
constexpr std::size_t MAX_TEXT_BYTES = FilterParser::MAX_FILTER_VALUE_BYTES;

std::string const& checkedText(std::string const& text) {
    if (text.size() > MAX_TEXT_BYTES) throw std::length_error("text too long");
    return text;
}

std::string const& readText(nlohmann::json const& body, char const* key) {
    return checkedText(body.at(key).get_ref<std::string const&>());
}

nlohmann::json parseGridBody(std::string_view body) { return parseJsonBody(body, MAX_TEXT_BYTES); }

std::vector<std::string> readColumns(nlohmann::json const& value) {
    std::vector<std::string> columns;
    if (!value.is_array()) throw std::invalid_argument("Columns is not an array");
    if (value.size() > MAX_COLUMNS) throw std::length_error("too many columns");
    columns.reserve(value.size());
    for (auto const& column : value) columns.push_back(checkedText(column.get_ref<std::string const&>()));
    return columns;
}

// Takes the rows of a window of the view, nearest first (backwards for the
// rows above a window), to be converted later by convert(item, language).
// The cell limit refuses the largest requests before anything is taken.
template <class T, class Cell>
GridHandling::Rows takeRows(View<T> const& view, std::uint64_t offset, std::uint64_t count, std::size_t cellsPerRow,
                            bool backwards, std::size_t columnCount, Cell cell) {
    auto const& items = *view.items;
    std::uint64_t const size = items.size();
    std::uint64_t const start = std::min(offset, size);
    std::uint64_t const length = std::min(size - start, count);
    if (length * std::max<std::uint64_t>(cellsPerRow, 1) > MAX_CELLS) throw std::length_error("page too large");
    std::vector<std::shared_ptr<T const>> taken;
    taken.reserve(length);
    for (std::uint64_t i = 0; i < length; ++i) taken.push_back(items[backwards ? start + length - 1 - i : start + i]);
    return GridHandling::Rows{size, length,
                              [taken = std::move(taken), cell = std::move(cell), language = view.language, columnCount](
                                  GridHandling::RowSink const& sink, AnswerWorker::Stopping const& stopping) {
                                  for (auto const& item : taken) {
                                      if (stopping) return false;
                                      sink(columnCount,
                                           [&](std::size_t column) { return cell(column, *item, language); });
                                  }
                                  return true;
                              }};
}

// The rows of a page as the JSON array's elements, separated by commas.
GridHandling::RowSink jsonRows(AnswerText& text) {
    return [&text, first = true](std::size_t cells, GridHandling::CellOf const& cell) mutable {
        if (!first) text += ',';
        first = false;
        text += '[';
        for (std::size_t i = 0; i < cells; ++i) {
            if (i > 0) text += ',';
            text += TagValueConverter::toJson(cell(i)).dump();
        }
        text += ']';
    };
}

// A page that failed: the grid gets back the window it had before, as if
// the page had not been asked for, unless it was opened again since.
void putBackWindow(Session& session, GridCaches& caches, std::string const& requestControlId,
                   std::optional<GridStoredData> const& replaced, std::uint64_t opening) {
    auto const open = session.gridData.find(requestControlId);
    if (open == session.gridData.end() || open->second.opening != opening) return;
    if (replaced) {
        open->second = *replaced;
        return;
    }
    session.gridData.erase(open);
    caches.alerts->removeDataSession(session.id(), requestControlId);
    caches.records->removeDataSession(session.id(), requestControlId);
}

}  // namespace

void GridCaches::setUp(std::shared_ptr<IBroker> const& broker) {
    alerts->defaultSorts = {Sort{"RegTime", SortType::Descending}};
    alerts->setValueSupplier(GridNotificationValueHelper::valueOf);
    alerts->viewFilter = [](ViewType type, std::string const&, Alert const& alert) {
        return type == ViewType::AlertList && alert.state == AlertState::Ended;
    };
    alerts->byteBudget = ALERT_CACHE_BYTES;
    alerts->evictable = GridItemTraits<Alert>::mayLeave;
    records->byteBudget = RECORD_CACHE_BYTES;
    records->setValueSupplier(DmGridNotificationValueHelper::valueOf);
    records->viewFilter = [](ViewType, std::string const& name, DmItem const& item) { return item.dmId != name; };
    if (!broker) return;
    if (auto const alertService = broker->getAlertService()) alerts->addItems(alertService->getAllAlarms());
    if (auto const dataManagement = broker->getDataManagementService()) {
        // With the tables' header kinds: the event that carries them may have
        // come before this server was there to take it. At a normal start
        // data management has none yet, and the tables and views come with
        // the events.
        if (auto const definitions = dataManagement->getDataManagementDefinitions(); !definitions.empty()) {
            onDataManagementInitialized(dataManagement->getVeryAllDmItems(), definitions);
            onDataViewsInitialized(dataManagement->getDataViewDefinitions());
        }
    }
}

void GridCaches::onDataManagementInitialized(std::vector<DmItem> items,
                                             std::vector<DataManagementDefinition> const& definitions) {
    auto const before = records->evictedCount;
    records->addItems(std::move(items));
    noteEvictions(before);
    std::unordered_map<std::string, DataHeaderType> headers;
    for (auto const& definition : definitions) headers.try_emplace(definition.id, definition.headerType);
    dataManagementHeaders = std::move(headers);
    recordTableColumns.clear();
    for (auto const& definition : definitions) {
        RecordColumns columns;
        for (auto const& column : dmHeaderColumns(definition.headerType)) {
            columns.emplace(column.name, column.colType == "datetime");
        }
        for (auto const& tag : definition.tags) columns.emplace(tag.dbColumName, false);
        recordTableColumns.try_emplace(definition.id, std::make_shared<RecordColumns const>(std::move(columns)));
    }
    recordTablesArrived = true;
    joinViewColumns();
}

void GridCaches::joinViewColumns() {
    auto views = std::make_shared<RecordViewColumns>();
    for (auto const& [view, table] : dataManagementViews) {
        if (auto const columns = recordTableColumns.find(table); columns != recordTableColumns.end()) {
            views->try_emplace(view, columns->second);
        }
    }
    recordViewColumns = std::move(views);
}

void GridCaches::onDataViewsInitialized(std::vector<DataViewDefinition> const& views) {
    std::unordered_map<std::string, std::string> viewTables;
    for (auto const& view : views) viewTables.try_emplace(view.id, view.dataManagementId);
    dataManagementViews = std::move(viewTables);
    joinViewColumns();
    if (!recordTablesArrived) return;
    std::unordered_map<std::string, DataHeaderType> viewHeaders;
    for (auto const& view : views) {
        if (auto it = dataManagementHeaders.find(view.dataManagementId); it != dataManagementHeaders.end()) {
            viewHeaders.try_emplace(view.id, it->second);
        }
    }
    dataManagementViewHeaders = std::move(viewHeaders);
    recordViewsArrived = true;
}

std::vector<UpdateResult<DmItem>> GridCaches::onRecordChanged(DmItem item) {
    if (item.changeType == 2) return records->removeItems({item});
    auto const before = records->evictedCount;
    auto results = records->updateItem(std::move(item));
    noteEvictions(before);
    return results;
}

void GridCaches::noteEvictions(std::uint64_t before) {
    if (records->evictedCount == before) return;
    if (auto const note = recordLines.admit("evicted")) {
        spdlog::warn("tessal-webserver: {} record(s) left the record grids, which hold at most {} bytes{}",
                     records->evictedCount - before, RECORD_CACHE_BYTES, *note);
    }
}

void GridCaches::onSessionClosed(std::uint32_t sessionId) {
    alerts->removeAllDataSessionsForSessionId(sessionId);
    records->removeAllDataSessionsForSessionId(sessionId);
}

GridHandling::GridHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                           std::shared_ptr<SessionManagement> sessionManagement,
                           std::shared_ptr<ServiceAsioHandler> serviceAsioHandler, std::shared_ptr<GridCaches> caches,
                           GridLimits limits)
    : HandlingBase(std::move(broker), std::move(sessionManagement)),
      serviceAsioHandler(std::move(serviceAsioHandler)),
      caches(std::move(caches)),
      limits(limits) {
    auto route = [this, &router](char const* path, char const* method, auto member) {
        addSessionCheckedJsonHandler(
            router, path, method,
            [this, member](Web::Request const& request, Web::Response& response,
                           std::shared_ptr<Session> const& session) { (this->*member)(request, response, session); },
            &parseGridBody);
    };
    route("/GetGridData", "POST", &GridHandling::onGetGridData);
    route("/FetchNextGridData", "POST", &GridHandling::onFetchNextGridData);
    route("/CloseDataSession", "POST", &GridHandling::onCloseDataSession);
    route("/ExportGridData", "POST", &GridHandling::onExportGridData);
    route("/DownloadCachedFile", "GET", &GridHandling::onDownloadCachedFile);
}

namespace {

auto alertCells(std::vector<std::string> columns, DateConvertType dateForm) {
    return [columns = std::move(columns), dateForm](std::size_t column, Alert const& alert, std::string const& lang) {
        return GridNotificationValueHelper::cellConvert(columns[column], alert, dateForm, lang);
    };
}

auto recordCells(std::vector<std::string> columns, DateConvertType dateForm, DataHeaderType headerType) {
    return [columns = std::move(columns), dateForm, headerType](std::size_t column, DmItem const& item,
                                                                std::string const&) {
        return DmGridNotificationValueHelper::getDataManagementValueFromColumnName(columns[column], item, dateForm,
                                                                                   headerType);
    };
}

}  // namespace

void GridHandling::answerFailureLater(Web::Response::Later const& later, std::string reason) {
    Web::Response failed;
    answerFailure(failed, std::move(reason));
    later(std::move(failed));
}

namespace {

std::string notRead(std::exception const& error) { return "grid not read: " + cutForLog(error.what()); }

// A page asked again before the one before it was answered: the later
// request is the screen's.
constexpr auto OVERTAKEN = "grid not read: a later request of the same grid came first";

}  // namespace

struct GridHandling::Query {
    std::string requestControlId;
    std::vector<std::string> columns;
    std::vector<Filter> filters;
    std::vector<Sort> sorts;
    std::string language;
    std::string view;
    DateConvertType dateForm = DateConvertType::JsonDate;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    // At least the columns: an export counts its export columns.
    std::size_t cellsPerRow = 0;
    // Which opening of the grid asked (openings).
    std::uint64_t opening = 0;
    // A page opens the grid's data session on the view; an export only
    // takes the view's rows.
    bool forGrid = true;
};

// A grid's data session lives in one cache: opened in one, it leaves the
// other, so that a grid opened with an alert view and then a record view
// (or none) is no longer an alert grid, which "/AcknowledgeMessages" could
// name.
void GridHandling::openData(std::shared_ptr<Session> const& session, Query query, Web::Response& response,
                            Opened opened) {
    if (query.view == "AlertList" || query.view == "AlertProtocol") {
        auto const type = query.view == "AlertList" ? ViewType::AlertList : ViewType::AlertProtocol;
        auto cells = alertCells(query.columns, query.dateForm);
        openView(caches->alerts, caches->records, type, "Alert", session, std::move(query), std::move(cells), response,
                 std::move(opened));
        return;
    }
    // Until the record tables and then their views have come, no view is
    // known to be unknown: the grid is refused, as one of a table whose
    // kind is not known yet, and asked for again. Answered empty, it would
    // stay without the data session its changes come through.
    if (!caches->recordViewsArrived) throw std::runtime_error("the record views have not arrived yet");
    auto const table = caches->dataManagementViews.find(query.view);
    if (table == caches->dataManagementViews.end()) {
        caches->alerts->removeDataSession(session->id(), query.requestControlId);
        caches->records->removeDataSession(session->id(), query.requestControlId);
        opened(Rows{0, 0, [](RowSink const&, AnswerWorker::Stopping const&) { return true; }},
               [&response](AnswerWorker& worker, AnswerWorker::Job job) { worker.queue(response, std::move(job)); });
        return;
    }
    auto cells = recordCells(query.columns, query.dateForm, caches->dataManagementViewHeaders.at(query.view));
    openView(caches->records, caches->alerts, ViewType::DataManagement, table->second, session, std::move(query),
             std::move(cells), response, std::move(opened));
}

// A live view of the query serves at once. A new one filters and sorts
// every item of its table, which for long texts and many filters takes far
// longer than the loop may be held: it is built on the pages' worker, and
// opened back on the loop, where the items changed meanwhile are looked at
// again. The grid's window moves only then, so a change is sent relative to
// the rows the page holds, and before the answer of any page asked later.
template <class T, class Other, class Cell>
void GridHandling::openView(std::shared_ptr<GridEntryCache<T>> const& cache,
                            std::shared_ptr<GridEntryCache<Other>> const& other, ViewType type,
                            std::string const& viewName, std::shared_ptr<Session> const& session, Query query,
                            Cell cells, Web::Response& response, Opened opened) {
    auto const rowsOf = [](View<T> const& view, Query const& q, Cell const& c) {
        return takeRows(view, q.offset, q.count, std::max(q.cellsPerRow, q.columns.size()), false, q.columns.size(), c);
    };
    auto const onResponse = [&response](AnswerWorker& worker, AnswerWorker::Job job) {
        worker.queue(response, std::move(job));
    };
    if (query.forGrid) {
        if (auto const live = cache->openLive(session->id(), query.requestControlId, query.filters, query.sorts,
                                              query.language, type, viewName)) {
            other->removeDataSession(session->id(), query.requestControlId);
            opened(rowsOf(*live, query, cells), onResponse);
            return;
        }
    } else if (auto const live = cache->live(query.filters, query.sorts, query.language, type, viewName)) {
        opened(rowsOf(*live, query, cells), onResponse);
        return;
    }
    // A grid's query of its own makes a view that stays while the grid is
    // open: counted before it is built.
    std::shared_ptr<void const> charge;
    if (query.forGrid) {
        charge = openViews.take(session->addressGroup(), 1);
        if (!charge) {
            throw std::length_error(openViews.heldBy(session->addressGroup()) + 1 > openViews.share
                                        ? "the grids of the address's sessions hold too many views"
                                        : "the server's grids hold too many views");
        }
    }
    auto build = cache->startBuild(query.filters, query.sorts, query.language, type, viewName, query.forGrid);
    auto& worker = query.forGrid ? pages : exports;
    worker.queue(response, [this, build = std::move(build), cache, other, weakSession = std::weak_ptr<Session>(session),
                            query = std::move(query), cells = std::move(cells), opened = std::move(opened), rowsOf,
                            charge](Web::Response::Later const& later, AnswerWorker::Stopping const& stopping) {
        if (!cache->runBuild(*build, stopping)) return;
        if (!query.forGrid) {
            // An export's rows: the view it built, which nothing else sees,
            // written by this same job.
            Rows rows;
            try {
                rows = rowsOf(build->view, query, cells);
            } catch (std::exception const& error) {
                return answerFailureLater(later, notRead(error));
            }
            opened(std::move(rows), [&](AnswerWorker&, AnswerWorker::Job job) { job(later, stopping); });
            return;
        }
        // The loop is stopped and joined before the server goes, so a call
        // that runs there finds it.
        serviceAsioHandler->callInContext(
            [this, build, cache, other, weakSession, query, cells, opened, rowsOf, later, charge] {
                auto const session = weakSession.lock();
                if (!session) return answerFailureLater(later, std::string(ILLEGAL_SESSION));
                auto const open = session->gridData.find(query.requestControlId);
                // A page of the grid asked later came first: its view stays.
                if (open != session->gridData.end() && open->second.opening > query.opening) {
                    return answerFailureLater(later, OVERTAKEN);
                }
                auto const view = cache->openBuilt(build, session->id(), query.requestControlId, charge);
                other->removeDataSession(session->id(), query.requestControlId);
                try {
                    opened(rowsOf(view, query, cells), [&later](AnswerWorker& worker, AnswerWorker::Job job) {
                        worker.post([job = std::move(job), later](AnswerWorker::Stopping const& stopping) {
                            job(later, stopping);
                        });
                    });
                } catch (std::exception const& error) {
                    forgetDataSessionWithoutGrid(*session, query.requestControlId);
                    answerFailureLater(later, notRead(error));
                }
            });
    });
}

void GridHandling::onGetGridData(Web::Request const& request, Web::Response& response,
                                 std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request, &parseGridBody);
        auto const& language = readText(body, "language");
        auto const& query = body.at("query");
        auto const& requestControlId = readText(query, "RequestControlId");
        auto columns = readColumns(query.at("Columns"));
        auto const& view = readText(body, "view");
        auto filters = FilterParser::parse(query.at("Filter"));
        auto sorts = SortParser::parse(query.at("Sort"));
        auto const offset = readUnsigned(query.at("Offset"));
        auto const count = readUnsigned(query.at("Count"));
        if (!session->gridData.contains(requestControlId) && session->gridData.size() >= limits.maxGridsPerSession) {
            throw std::length_error("too many grids");
        }
        // The filters and columns stay with the grid (and its view) as long
        // as it is open: a session's grids together hold a bounded share.
        std::size_t held = FilterParser::bytesOf(filters);
        for (auto const& column : columns) held += sizeof column + column.size();
        // The grid's id is kept four times (the session's grids, its window,
        // the view's and the cache's lists of grids), its language twice.
        held += 4 * requestControlId.size() + 2 * language.size();
        std::size_t othersHeld = 0;
        std::size_t filterCount = FilterParser::countOf(filters);
        for (auto const& [id, grid] : session->gridData) {
            if (id == requestControlId) continue;
            othersHeld += grid.queryBytes;
            filterCount += FilterParser::countOf(grid.filters);
        }
        if (held > limits.maxQueryBytesPerSession - std::min(othersHeld, limits.maxQueryBytesPerSession)) {
            throw std::length_error("the queries of the session's grids are too large");
        }
        if (filterCount > limits.maxFiltersPerSession) {
            throw std::length_error("the session's grids have too many filters");
        }
        auto queryTicket = allQueries.take(session->addressGroup(), held);
        if (!queryTicket) {
            throw std::length_error(allQueries.heldBy(session->addressGroup()) + held > allQueries.share
                                        ? "the queries of the grids of the address's sessions are too large"
                                        : "the queries of the server's grids are too large");
        }

        Query asked{requestControlId,
                    std::move(columns),
                    std::move(filters),
                    std::move(sorts),
                    language,
                    view,
                    DateConvertType::JsonDate,
                    offset,
                    count,
                    0,
                    ++openings};
        try {
            openData(session, asked, response,
                     [this, asked, held, queryTicket = std::move(queryTicket),
                      weakSession = std::weak_ptr<Session>(session)](Rows rows, Queue const& queue) mutable {
                         if (auto const open = weakSession.lock()) {
                             showPage(open, std::move(asked), held, std::move(queryTicket), std::move(rows), queue);
                         }
                     });
        } catch (...) {
            forgetDataSessionWithoutGrid(*session, requestControlId);
            throw;
        }
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

// The window is the browser's from now on: a change that comes while the
// page is built is sent relative to it, and the page holds the rows as they
// were when taken.
void GridHandling::showPage(std::shared_ptr<Session> const& open, Query asked, std::size_t held,
                            std::shared_ptr<void const> queryTicket, Rows rows, Queue const& queue) {
    auto& session = *open;
    auto const& requestControlId = asked.requestControlId;
    std::optional<GridStoredData> replaced;
    if (auto const open = session.gridData.find(requestControlId); open != session.gridData.end()) {
        replaced = std::move(open->second);
    }
    auto columnsJson = nlohmann::json(asked.columns).dump();
    session.gridData[requestControlId] = GridStoredData{requestControlId,
                                                        std::move(asked.columns),
                                                        std::move(asked.filters),
                                                        asked.offset,
                                                        asked.offset + rows.taken,
                                                        asked.count,
                                                        rows.total,
                                                        held,
                                                        std::move(queryTicket),
                                                        asked.opening};
    queue(pages, [rows = std::move(rows), columnsJson = std::move(columnsJson), loop = serviceAsioHandler,
                  caches = std::weak_ptr<GridCaches>(caches), weakSession = std::weak_ptr<Session>(open),
                  requestControlId, replaced = std::move(replaced),
                  opening = asked.opening](Web::Response::Later const& later, AnswerWorker::Stopping const& stopping) {
        try {
            AnswerText text(MAX_PAGE_BYTES);
            text += R"({"d":{"Columns":)";
            text += columnsJson;
            text += R"(,"Data":[)";
            if (!rows.convert(jsonRows(text), stopping)) return;
            text +=
                fmt::format(R"(],"IsFiltered":true,"IsPaged":true,"IsSorted":true,"SupportsUpdateNotifications":true,)"
                            R"("TotalCount":{}}}}})",
                            rows.total);
            Web::Response answer;
            answerJson(answer, text.take());
            later(std::move(answer));
            return;
        } catch (std::exception const& error) {
            // Refused: the grid keeps the window it had before, as if this
            // page had not been asked for, unless it was opened again since.
            loop->callInContext(
                [caches, weakSession, requestControlId, replaced, opening, later, reason = notRead(error)] {
                    auto const session = weakSession.lock();
                    auto const all = caches.lock();
                    if (session && all) putBackWindow(*session, *all, requestControlId, replaced, opening);
                    answerFailureLater(later, reason);
                });
        }
    });
}

// A data session whose grid has no window would never be closed by the
// browser: it goes at once, so that failed or export-only queries cannot
// pile up views.
void GridHandling::forgetDataSessionWithoutGrid(Session const& session, std::string const& requestControlId) {
    if (session.gridData.contains(requestControlId)) return;
    caches->alerts->removeDataSession(session.id(), requestControlId);
    caches->records->removeDataSession(session.id(), requestControlId);
}

void GridHandling::onFetchNextGridData(Web::Request const& request, Web::Response& response,
                                       std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request, &parseGridBody);
        bool const onTop = body.at("onTop").get<bool>();
        auto const& requestControlId = readText(body, "requestControlId");
        auto const& view = readText(body, "view");
        auto& window = session->gridData.at(requestControlId);

        // Above: the rows just before the first one held, nearest first.
        std::uint64_t const above = std::min(window.offset, window.count);
        std::uint64_t const start = onTop ? window.offset - above : window.endOffset;
        std::uint64_t const count = onTop ? above : window.count;
        Rows rows;
        if (isAlertView(view)) {
            auto const opened = caches->alerts->getView(session->id(), requestControlId).value();
            rows = takeRows(
                opened, start, count, window.columns.size(), onTop, window.columns.size(),
                [columns = window.columns](std::size_t column, Alert const& alert, std::string const& language) {
                    return GridNotificationValueHelper::cellConvert(columns[column], alert, DateConvertType::JsonDate,
                                                                    language);
                });
        } else {
            auto const opened = caches->records->getView(session->id(), requestControlId).value();
            rows = takeRows(opened, start, count, window.columns.size(), onTop, window.columns.size(),
                            [columns = window.columns](std::size_t column, DmItem const& item, std::string const&) {
                                return DmGridNotificationValueHelper::getDataManagementValueFromColumnName(
                                    columns[column], item, DateConvertType::JsonDate, DataHeaderType::Default);
                            });
        }
        // The window moves now, as the rows were taken: a change that comes
        // while the page is built is sent relative to the rows it holds.
        if (onTop) {
            // By k, not by the rows found: in a view that has shrunk below
            // the window fewer rows come, and a window moved by them would
            // return the same rows again.
            window.offset -= above;
        } else {
            window.endOffset = start + rows.taken;
        }
        pages.queue(response,
                    [rows = std::move(rows), loop = serviceAsioHandler, weakSession = std::weak_ptr<Session>(session),
                     requestControlId, opening = window.opening, onTop,
                     above](Web::Response::Later const& later, AnswerWorker::Stopping const& stopping) {
                        std::string reason;
                        try {
                            AnswerText text(MAX_PAGE_BYTES);
                            text += R"({"d":[)";
                            if (!rows.convert(jsonRows(text), stopping)) return;
                            text += "]}";
                            Web::Response answer;
                            answerJson(answer, text.take());
                            later(std::move(answer));
                            return;
                        } catch (std::exception const& error) {
                            reason = notRead(error);
                        }
                        // Refused: the window moves back by what it moved, keeping what
                        // the changes sent meanwhile did to it.
                        loop->callInContext(
                            [weakSession, requestControlId, opening, onTop, above, taken = rows.taken, later, reason] {
                                if (auto const session = weakSession.lock()) {
                                    auto const open = session->gridData.find(requestControlId);
                                    if (open != session->gridData.end() && open->second.opening == opening) {
                                        auto& window = open->second;
                                        if (onTop) {
                                            window.offset = std::min(window.offset + above, window.endOffset);
                                        } else {
                                            window.endOffset -= std::min(window.endOffset - window.offset, taken);
                                        }
                                    }
                                }
                                answerFailureLater(later, reason);
                            });
                    });
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

void GridHandling::onCloseDataSession(Web::Request const& request, Web::Response& response,
                                      std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request, &parseGridBody);
        auto const& requestControlId = readText(body, "requestControlId");
        readText(body, "view");
        session->gridData.erase(requestControlId);
        // Wherever it is: a grid closed under another view's name must not
        // leave its data session behind.
        caches->alerts->removeDataSession(session->id(), requestControlId);
        caches->records->removeDataSession(session->id(), requestControlId);
        answerJson(response, R"({"d":null})");
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

void GridHandling::onExportGridData(Web::Request const& request, Web::Response& response,
                                    std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request, &parseGridBody);
        auto const& info = body.at("info");
        auto const& format = readText(info, "ExportFormat");
        auto const& query = info.at("Query");
        auto const& requestControlId = readText(query, "RequestControlId");
        auto const columns = readColumns(query.at("Columns"));
        auto const& view = readText(body, "view");
        auto const filters = FilterParser::parse(query.at("Filter"));
        auto const sorts = SortParser::parse(query.at("Sort"));
        if (auto const note = exportLines->admit("export")) {
            spdlog::info("tessal-webserver: ExportGridData, Format: {}, View {}{}", quotedForLog(format),
                         quotedForLog(view), *note);
        }

        std::vector<GridCSVExporter::Column> exportColumns;
        auto addColumn = [&](nlohmann::json const& element) {
            auto const& dataField = readText(element, "DataField");
            auto const found = std::find(columns.begin(), columns.end(), dataField);
            exportColumns.emplace_back(readText(element, "Caption"),
                                       found == columns.end() ? -1 : static_cast<int>(found - columns.begin()));
        };
        auto const& wanted = info.at("ExportColumns");
        if ((wanted.is_array() || wanted.is_object()) && wanted.size() > MAX_COLUMNS) {
            throw std::length_error("too many export columns");
        }
        if (wanted.is_array() || wanted.is_object()) {
            for (auto const& element : wanted) addColumn(element);
        } else if (!wanted.is_null()) {
            addColumn(wanted);
        }

        // Only the spreadsheet export writes the rows; the others convert
        // them all the same, so that a query is refused alike whatever the
        // format.
        bool const spreadsheet = format == "Excel" || isAlertView(view);
        Query asked{requestControlId,     columns,    filters, sorts, "default", view, DateConvertType::IsoText, 0, ALL,
                    exportColumns.size(), ++openings, false};
        // The rows of the export are taken on the loop from a live view, or
        // on the exports' worker from one built there for the export alone.
        openData(session, std::move(asked), response,
                 [this, exportColumns = std::move(exportColumns), spreadsheet, format,
                  files = std::weak_ptr<HeldExports>(cachedFiles), loop = serviceAsioHandler, sessionId = session->id(),
                  client = session->addressGroup(), maxFiles = limits.maxExportFilesPerSession,
                  lines = exportLines](Rows rows, Queue const& queue) {
                     queue(exports, [rows = std::move(rows), exportColumns, spreadsheet, format, files, loop, sessionId,
                                     client, maxFiles,
                                     lines](Web::Response::Later const& later, AnswerWorker::Stopping const& stopping) {
                         std::string fileId;
                         std::shared_ptr<Web::FileBody> content;
                         try {
                             // The file is measured before it is written: one past the cap
                             // is refused having held one line at a time, and one within it
                             // is written to disk as it is made.
                             auto const header = GridCSVExporter::headerLine(exportColumns);
                             std::size_t size = header.size();
                             bool const measured = rows.convert(
                                 [&, first = true](std::size_t cells, CellOf const& cell) mutable {
                                     if (!spreadsheet) {
                                         for (std::size_t i = 0; i < cells; ++i) cell(i);
                                         return;
                                     }
                                     size += first ? 0 : 2;
                                     first = false;
                                     GridCSVExporter::writeRow(exportColumns, cells, cell, [&](std::string_view piece) {
                                         size += piece.size();
                                         if (size > MAX_EXPORT_BYTES) throw AnswerTooLarge(MAX_EXPORT_BYTES);
                                     });
                                 },
                                 stopping);
                             if (!measured) return;
                             ExportFile file;
                             if (format == "Recipe") {
                                 file += "Not implemented in embedded systems: export in XML";
                             } else if (spreadsheet) {
                                 file += header;
                                 bool const converted = rows.convert(
                                     [&, first = true](std::size_t cells, CellOf const& cell) mutable {
                                         if (!first) file += "\r\n";
                                         first = false;
                                         GridCSVExporter::writeRow(exportColumns, cells, cell,
                                                                   [&](std::string_view piece) { file += piece; });
                                     },
                                     stopping);
                                 if (!converted) return;
                             } else if (format == "Data") {
                                 file += "Not implemented in embedded systems: export in Data";
                             } else {
                                 file += "Not implemented in embedded systems: export in Pdf";
                             }
                             content = file.finish();
                             fileId = boost::uuids::to_string(boost::uuids::random_generator()());
                         } catch (ExportFile::NoRoom const& error) {
                             if (auto const note = lines->admit("export without room")) {
                                 spdlog::warn("tessal-webserver: A grid export was refused: {}{}", error.what(), *note);
                             }
                             Web::Response refused;
                             refused.refuse(503, "grid not exported: " + cutForLog(error.what()));
                             later(std::move(refused));
                             return;
                         } catch (std::exception const& error) {
                             answerFailureLater(later, "grid not exported: " + cutForLog(error.what()));
                             return;
                         }
                         loop->callInContext([files, loop, sessionId, client, maxFiles, fileId = std::move(fileId),
                                              content = std::move(content), later]() mutable {
                             auto const held = files.lock();
                             if (!held) return;
                             Web::Response answer;
                             while (held->count(sessionId) >= maxFiles) held->eraseOldest(sessionId);
                             if (!held->store(sessionId, fileId, std::move(content), client)) {
                                 answer.refuse(503,
                                               "grid not exported: the exports held now leave no room for it, "
                                               "try again");
                             } else {
                                 loop->callInContextTimer(HeldExports::LIFETIME.count(), [files, sessionId, fileId] {
                                     if (auto const all = files.lock()) all->erase(sessionId, fileId);
                                 });
                                 answerJson(answer, nlohmann::json{{"d", fileId}}.dump());
                             }
                             later(std::move(answer));
                         });
                     });
                 });
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

void GridHandling::onDownloadCachedFile(Web::Request const& request, Web::Response& response,
                                        std::shared_ptr<Session> const& session) {
    auto const fileId = extractParameterFromQuery(request.query, "fileId");
    auto file = fileId ? cachedFiles->take(session->id(), *fileId) : nullptr;
    if (!file) {
        answerFailure(response,
                      "no export of that id is held for this screen: it is kept for a second and "
                      "downloaded once");
        return;
    }
    response.status = 200;
    response.headers.add("Content-Disposition", "attachment; filename=Export.csv");
    // Read from disk as the client takes it: a client that never reads
    // holds a buffer, not the export.
    response.file = std::move(file);
}

std::size_t GridHandling::cachedFileCount(std::uint32_t sessionId) const { return cachedFiles->count(sessionId); }

namespace {

// One "dataChanged" message of one change, shared by the screens that show
// its grid the same way, and built on the pages' worker from the stored
// item, which never changes once stored.
template <class T>
struct ChangeMessage {
    std::string requestControlId;
    std::vector<std::string> columns;
    std::uint64_t totalCount = 0;
    // Relative to the receivers' window; unused outside it.
    std::uint64_t index = 0;
    DataChangedType type = DataChangedType::New;
    std::shared_ptr<T const> item;
    std::string language;
    std::vector<std::weak_ptr<Session>> receivers;
};

// Cell by cell into a capped text: a row of a thousand long columns is
// refused after at most a page's bytes, never converted whole first.
template <class T, class Cell>
std::string buildChange(ChangeMessage<T> const& change, Cell const& cell) {
    AnswerText text(MAX_PAGE_BYTES);
    text += R"({"options":{)";
    if (change.type != DataChangedType::OutsideWindow) {
        text += R"("Data":[)";
        bool first = true;
        for (auto const& column : change.columns) {
            if (!first) text += ',';
            first = false;
            text += TagValueConverter::toJson(cell(column, *change.item, change.language)).dump();
        }
        text += fmt::format(R"(],"Index":{},)", change.index);
    }
    text += R"("RequestControlId":)";
    text += nlohmann::json(change.requestControlId).dump();
    text += fmt::format(R"(,"TotalCount":{},"Type":{}}},"type":"dataChanged"}})", change.totalCount,
                        static_cast<std::int32_t>(change.type));
    return text.take();
}

}  // namespace

// A change at the row just after the browser's last one is inside for a new
// row (it extends the rows the browser holds) but outside for a changed or
// removed one, which the browser does not hold.
//
// The windows move here, on the loop, in the order of the changes; the
// messages are built on the pages' worker, one event after the other, and
// come back to the loop to be sent in that same order.
template <class T, class Cell>
void GridHandling::sendResults(std::vector<UpdateResult<T>> const& results, Cell const& cell) {
    if (results.empty()) return;
    auto const sessions = sessionManagement->allSession();
    std::vector<ChangeMessage<T>> messages;
    for (auto const& result : results) {
        if (result.index < 0) continue;
        auto const index = static_cast<std::uint64_t>(result.index);
        std::size_t const firstOfResult = messages.size();
        for (auto const& session : sessions) {
            for (auto const& identifier : result.identifiers) {
                if (identifier.sessionId != session->id()) continue;
                auto found = session->gridData.find(identifier.requestControlId);
                if (found == session->gridData.end()) continue;
                auto& window = found->second;
                bool const inside =
                    index >= window.offset &&
                    (result.type == DataChangedType::New ? index <= window.endOffset : index < window.endOffset);
                if (!inside && result.type == DataChangedType::Updated) continue;
                auto const type = inside ? result.type : DataChangedType::OutsideWindow;
                auto const relative = inside ? index - window.offset : 0;
                auto const same = std::find_if(messages.begin() + static_cast<std::ptrdiff_t>(firstOfResult),
                                               messages.end(), [&](ChangeMessage<T> const& m) {
                                                   return m.type == type && m.index == relative &&
                                                          m.requestControlId == window.requestControlId &&
                                                          m.columns == window.columns;
                                               });
                if (same != messages.end()) {
                    same->receivers.push_back(session);
                } else {
                    messages.push_back(ChangeMessage<T>{window.requestControlId,
                                                        window.columns,
                                                        result.totalCount,
                                                        relative,
                                                        type,
                                                        type == DataChangedType::OutsideWindow ? nullptr : result.item,
                                                        result.language,
                                                        {session}});
                }
                if (type == DataChangedType::New && window.endOffset != ALL) ++window.endOffset;
                if (type == DataChangedType::Removed && window.endOffset > window.offset) --window.endOffset;
            }
        }
    }
    if (messages.empty()) return;
    pages.post([messages = std::move(messages), cell, loop = serviceAsioHandler,
                lines = changeLines](AnswerWorker::Stopping const& stopping) mutable {
        // One message that cannot be built, or would pass a page's size,
        // costs only itself, not the other grids' messages.
        std::vector<std::variant<Session::Message, std::string>> built;
        built.reserve(messages.size());
        for (auto const& message : messages) {
            if (stopping) return;
            try {
                built.emplace_back(std::make_shared<std::string const>(buildChange(message, cell)));
            } catch (std::exception const& error) {
                built.emplace_back(std::string(error.what()));
            }
        }
        loop->callInContext([messages = std::move(messages), built = std::move(built), lines] {
            for (std::size_t i = 0; i < messages.size(); ++i) {
                if (auto const* error = std::get_if<std::string>(&built[i])) {
                    if (auto const note = lines->admit("change")) {
                        spdlog::warn("tessal-webserver: Couldn't send a change of grid {}: {}{}",
                                     quotedForLog(messages[i].requestControlId), cutForLog(*error), *note);
                    }
                    continue;
                }
                auto const& message = std::get<Session::Message>(built[i]);
                for (auto const& receiver : messages[i].receivers) {
                    if (auto const session = receiver.lock()) session->sendMessageToClient(message);
                }
            }
        });
    });
}

void GridHandling::handleUpdateResults(std::vector<UpdateResult<Alert>> const& results) {
    sendResults(results, [](std::string const& column, Alert const& alert, std::string const& language) {
        return GridNotificationValueHelper::cellConvert(column, alert, DateConvertType::JsonDate, language);
    });
}

void GridHandling::handleUpdateResults(std::vector<UpdateResult<DmItem>> const& results) {
    sendResults(results, [](std::string const& column, DmItem const& item, std::string const&) {
        return DmGridNotificationValueHelper::getDataManagementValueFromColumnName(
            column, item, DateConvertType::JsonDate, DataHeaderType::Default);
    });
}

std::string GridCSVExporter::field(std::string text, bool isText) {
    if (isText && !text.empty() &&
        (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' || text[0] == '\r')) {
        text.insert(text.begin(), '\'');
    }
    if (text.find_first_of(";\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string GridCSVExporter::rowToString(std::vector<Column> const& columns, std::vector<TagValue> const& row) {
    std::string line;
    writeRow(
        columns, row.size(), [&row](std::size_t position) { return row[position]; },
        [&line](std::string_view piece) { line += piece; });
    return line;
}

void GridCSVExporter::writeRow(std::vector<Column> const& columns, std::size_t cells, GridHandling::CellOf const& cell,
                               std::function<void(std::string_view)> const& out) {
    bool first = true;
    for (auto const& [caption, position] : columns) {
        if (position < 0 || static_cast<std::size_t>(position) >= cells) {
            throw std::out_of_range("export column not among the columns");
        }
        auto const value = cell(static_cast<std::size_t>(position));
        if (!first) out(";");
        first = false;
        out(field(value.exactText(), value.isText()));
    }
}

std::string GridCSVExporter::headerLine(std::vector<Column> const& columns) {
    std::string text;
    bool first = true;
    for (auto const& [caption, position] : columns) {
        if (!first) text += ';';
        first = false;
        text += field(caption, true);
    }
    text += "\r\n";
    return text;
}

std::string GridCSVExporter::exportData(std::vector<std::vector<TagValue>> const& rows,
                                        std::vector<Column> const& columns) {
    std::string text = headerLine(columns);
    bool first = true;
    for (auto const& row : rows) {
        if (!first) text += "\r\n";
        first = false;
        text += rowToString(columns, row);
    }
    return text;
}

}  // namespace OstrelIot::TessalWebserver
