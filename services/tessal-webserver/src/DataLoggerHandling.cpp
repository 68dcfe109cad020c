/*
 * Answers trend requests from the data logger and exports trends as CSV files for download. Each
 * handler checks its JSON first and then queues the slow reading on a worker, with its own copies
 * of what it needs. An export is written slice by slice through TrendExportText into an
 * ExportFile, then handed back to the server's loop, where storeExport holds it by session and
 * name. The download takes it out of that store, and a timer removes it if no download comes. The
 * worker keeps only a weak reference to the store and leaves all access to the loop.
 */
#include "DataLoggerHandling.hpp"

#include "ostrel/core/LogText.hpp"

#include "AnswerText.hpp"
#include "ExportFile.hpp"

#include "GridHandling.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/NumberFit.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

namespace OstrelIot::TessalWebserver {

namespace {

// What one session may make the server hold: a browser asks for a handful
// of traces and names its files itself.
constexpr std::size_t MAX_TRACES = 1024;
constexpr std::size_t MAX_FILE_NAME = 255;
constexpr std::size_t MAX_FILES_PER_SESSION = 32;

// Milliseconds since 1970 as an unsigned number; beyond the clock's range
// they mean "as late as can be", a fraction of a millisecond is dropped.
TimePoint readTime(nlohmann::json const& value) {
    // Must be tested first, because the last line takes the narrowed value without looking at its
    // fit.
    if (!value.is_number()) throw std::invalid_argument("time is not a number");
    // JSON numbers come as floating, signed or unsigned. An unsigned value is kept away from the
    // int64 read, where 18446744073709551615 would turn into -1 and look negative. A value of -0.5
    // is refused as well, although dropping its fraction would give 0.
    bool const negative = value.is_number_float() ? value.get<double>() < 0
                                                  : value.is_number_integer() && !value.is_number_unsigned() &&
                                                        value.get<std::int64_t>() < 0;
    if (negative) throw std::out_of_range("negative time");
    return TimePoint{std::chrono::milliseconds{narrowNumber<std::int64_t>(value).held}};
}

// A count the client asks for: 4294967297 values are not 1, nor 2.9 two.
std::uint32_t readCount(nlohmann::json const& value, char const* key) {
    auto const narrowed = narrowNumber<std::uint32_t>(value);
    if (narrowed.fit == Fit::NotANumber) throw std::invalid_argument(std::string(key) + " is not a number");
    // The inner parentheses make a std::string first; key + " " alone would try to add two
    // pointers.
    if (!narrowed.exact()) throw std::out_of_range(key + (" " + fitFault<std::uint32_t>(narrowed.fit, value)));
    return narrowed.held;
}

std::string const& readText(nlohmann::json const& body, char const* key) {
    return body.at(key).get_ref<std::string const&>();
}

std::string cell(TagValue const& value) { return GridCSVExporter::field(value.exactText(), value.isText()); }

}  // namespace

// Each member but "interpolateBoundaries" is required, and a missing or wrongly typed one throws,
// which the handler answers as an unreadable request.
LoggerRequest TessalWebLoggerRequestConverter::fromJson(nlohmann::json const& json) {
    LoggerRequest request;
    request.loggerId = readText(json, "loggerId");
    request.tagId = readText(json, "tagId");
    request.duplicatePoints = json.at("duplicatePoints").get<bool>();
    request.valueCount = readCount(json.at("valueCount"), "valueCount");
    request.from = readTime(json.at("from"));
    request.to = readTime(json.at("to"));
    // No other compression is known here, so a different name is refused; the client would
    // otherwise get uncompressed points and take them for compressed ones.
    if (readText(json, "compr") != "None") throw std::invalid_argument("unknown compression");
    request.compr = LoggerCompression::None;
    auto const interpolate = json.find("interpolateBoundaries");
    // Left out means true. A null is not the same as left out: it throws, as it is no bool.
    request.interpolateBoundaries = interpolate == json.end() || interpolate->get<bool>();
    return request;
}

DataLoggerHandling::DataLoggerHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                                       std::shared_ptr<SessionManagement> sessionManagement,
                                       std::shared_ptr<ServiceAsioHandler> serviceAsioHandler)
    : HandlingBase(std::move(broker), std::move(sessionManagement)), serviceAsioHandler(std::move(serviceAsioHandler)) {
    // As the handlers are stored and run later, they keep the member pointer by value and need
    // this object to outlive them. The download is a GET and carries its file name in the query,
    // while the other two read a JSON body.
    auto route = [this, &router](char const* path, char const* method, auto member) {
        addSessionCheckedJsonHandler(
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
    LoggerRequest loggerRequest;
    try {
        loggerRequest = TessalWebLoggerRequestConverter::fromJson(jsonBody(request));
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
        return;
    }
    // The job captures the broker and the request but not this, so it does not depend on the
    // handler object while it reads. Whatever it calls of this class must therefore be static.
    worker.queue(response, [broker = broker, loggerRequest = std::move(loggerRequest)](
                               Web::Response::Later const& later, AnswerWorker::Stopping const&) {
        Web::Response answer;
        try {
            std::vector<LoggerPoint> points;
            // Without a data logger the points stay empty and the answer is an empty trend,
            // {"d":[]}.
            if (auto const dataLogger = broker->getDataLoggerService()) points = dataLogger->readPoints(loggerRequest);
            // A cut trend would draw as if the tag had stopped changing: the
            // front end gets a failure it can tell from a trend.
            if (points.size() > MAX_TREND_POINTS) {
                throw std::length_error(
                    fmt::format("it has more than {} points, ask for a shorter time", MAX_TREND_POINTS));
            }
            // Text values make a trend of the most points long: a page's cap.
            AnswerText text(MAX_PAGE_BYTES);
            text += "{\"d\":[";
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (i > 0) text += ',';
                text += LoggerPointToJson(points[i]).dump();
            }
            text += "]}";
            answerJson(answer, text.take());
        } catch (std::exception const& error) {
            answerFailure(answer, "trend not read: " + cutForLog(error.what()));
        }
        // Outside the try block, so that a trend and a failure both leave through this one call.
        later(std::move(answer));
    });
}

void DataLoggerHandling::onExportLoggerData(Web::Request const& request, Web::Response& response,
                                            std::shared_ptr<Session> const& session) {
    std::string filename;
    TimePoint from;
    TimePoint to;
    std::vector<std::string> tagIds;
    try {
        auto const body = jsonBody(request);
        filename = readText(body, "filename");
        if (filename.size() > MAX_FILE_NAME) throw std::length_error("file name too long");
        from = readTime(body.at("from"));
        to = readTime(body.at("to"));
        auto const& traces = body.at("traceTagIds");
        if (!traces.is_array()) throw std::invalid_argument("traceTagIds is not an array");
        // The size is checked on the parsed array before its texts are copied. The conversion
        // below throws if an element is not a string.
        if (traces.size() > MAX_TRACES) throw std::length_error("too many traces");
        tagIds = traces.get<std::vector<std::string>>();
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
        return;
    }
    // The definitions are captured with the job, so an update during the export does not change
    // its column titles. The store is held weakly: a running export does not keep it alive after
    // the handler is gone.
    worker.queue(response, [broker = broker, files = std::weak_ptr<HeldExports>(exportedFiles),
                            loop = serviceAsioHandler, definitions = tagDefinitions, session, lines = exportLines,
                            filename = std::move(filename), from, to, tagIds = std::move(tagIds)](
                               Web::Response::Later const& later, AnswerWorker::Stopping const& stopping) {
        std::shared_ptr<Web::FileBody> content;
        try {
            auto const dataLogger = broker->getDataLoggerService();
            // Onto disk as it is made, off the loop.
            ExportFile file;
            // False means the worker is stopping. The job then ends without an answer and nothing
            // is stored.
            if (!writeExport(dataLogger.get(), from, to, tagIds, TagDefinitionIndex(definitions), file, stopping)) {
                return;
            }
            content = file.finish();
        } catch (ExportFile::NoRoom const& error) {
            // A note comes back only when this refusal may be logged, which keeps repeated
            // refusals from filling the log. The client is answered either way, with a 503 because
            // room can come back.
            if (auto const note = lines->admit("trend export without room")) {
                spdlog::warn("tessal-webserver: A trend export was refused: {}{}", error.what(), *note);
            }
            Web::Response refused;
            refused.refuse(503, "trend not exported: " + cutForLog(error.what()));
            later(std::move(refused));
            return;
        } catch (std::length_error const& error) {
            // Too many rows end up here. Handlers are tried from the top, so this one has to stand
            // before the one for std::exception, the base of length_error, or it would never be
            // reached.
            if (auto const note = lines->admit("trend export refused")) {
                spdlog::warn("tessal-webserver: A trend export of {} elements was refused: {}{}", tagIds.size(),
                             error.what(), *note);
            }
            Web::Response refused;
            answerFailure(refused, "trend not exported: " + cutForLog(error.what()));
            later(std::move(refused));
            return;
        } catch (std::exception const& error) {
            Web::Response failed;
            answerFailure(failed, "trend not exported: " + cutForLog(error.what()));
            later(std::move(failed));
            return;
        }
        // Storing happens in the loop's context, where the download also uses the store. The
        // lambda is mutable because it moves the file on; if the store is gone by then, the file
        // is dropped.
        loop->callInContext([files, loop, session, filename, content = std::move(content), later]() mutable {
            if (auto const held = files.lock()) storeExport(held, *loop, session, filename, std::move(content), later);
        });
    });
}

// Reads the range in slices of at most EXPORT_SLICE_ROWS, so that memory holds one slice and not
// the whole export. Both ends of the range are included. Returns false when stopped midway, with
// the file incomplete.
bool DataLoggerHandling::writeExport(IDataLoggerService* dataLogger, TimePoint from, TimePoint to,
                                     std::vector<std::string> const& tagIds, TagDefinitionIndex const& definitions,
                                     ExportFile& file, AnswerWorker::Stopping const& stopping) {
    // Without a data logger there are no columns. The loop below is then not entered, so the null
    // pointer is not used, and the file holds just a header.
    auto const columns = dataLogger ? dataLogger->getTrendExportTagIds(from, to, tagIds) : std::vector<std::string>{};
    TrendExportText text(columns, definitions, [&file](std::string_view piece) { file += piece; });
    for (auto cursor = from; !columns.empty() && cursor <= to;) {
        // Looked at between slices, so a stop waits for one slice at most.
        if (stopping) return false;
        auto const slice = dataLogger->getGroupedTrendExportSlice(cursor, to, columns, EXPORT_SLICE_ROWS);
        if (slice.empty()) break;
        // Tested before the slice is written; exactly MAX_EXPORT_ROWS rows still pass.
        if (text.rows() + slice.size() > MAX_EXPORT_ROWS) {
            throw std::length_error(fmt::format("more than {} rows", MAX_EXPORT_ROWS));
        }
        text.add(slice);
        auto const last = slice.rbegin()->first;
        // Also keeps the step below from overflowing: the end may be the latest time the clock can
        // hold, and a row at that time has no next millisecond.
        if (last >= to) break;
        // A slice ending at 5000 ms makes the next one start at 5001, so its last row is not read
        // twice. This relies on a slice holding its rows in ascending time, with all values of one
        // time in one row.
        cursor = last + std::chrono::milliseconds{1};
    }
    text.finish();
    return true;
}

void DataLoggerHandling::storeExport(std::shared_ptr<HeldExports> const& files, ServiceAsioHandler& loop,
                                     std::shared_ptr<Session> const& session, std::string const& filename,
                                     std::shared_ptr<Web::FileBody> content, Web::Response::Later const& later) {
    Web::Response answer;
    auto const sessionId = session->id();
    // Storing under a name already held does not add to the count, so a session with 32 exports
    // can still replace one of them but not add a 33rd.
    if (!files->holds(sessionId, filename) && files->count(sessionId) >= MAX_FILES_PER_SESSION) {
        answerFailure(answer, fmt::format("trend not exported: a screen holds at most {} exports until they are "
                                          "downloaded or a second has passed",
                                          MAX_FILES_PER_SESSION));
    } else if (!files->store(sessionId, filename, std::move(content), session->addressGroup())) {
        answer.refuse(503, "trend not exported: the exports held now leave no room for it, try again");
    } else {
        std::weak_ptr<HeldExports> weakFiles = files;
        // Started only once the store has taken the file. The weak reference lets the store go
        // before the timer fires, and the timer then does nothing.
        loop.callInContextTimer(HeldExports::LIFETIME.count(), [weakFiles, sessionId, filename, session] {
            if (auto const all = weakFiles.lock()) all->erase(sessionId, filename);
        });
        answerJson(answer, nlohmann::json{{"d", filename}}.dump());
    }
    later(std::move(answer));
}

void DataLoggerHandling::onDownloadLoggerData(Web::Request const& request, Web::Response& response,
                                              std::shared_ptr<Session> const& session) {
    auto const filename = extractParameterFromQuery(request.query, "filename");
    // Taking removes the file from the store, so a second request for the same name fails. The
    // lookup includes the session id: a session reaches its own exports only. A missing parameter
    // is answered like an unknown name.
    auto file = filename ? exportedFiles->take(session->id(), *filename) : nullptr;
    if (!file) {
        answerFailure(response,
                      "no export of that name is held for this screen: it is kept for a second and "
                      "downloaded once");
        return;
    }
    response.status = 200;
    // The name stands unquoted in the header, so characters that would end or split the value have
    // to be removed first.
    response.headers.add("Content-Disposition", fmt::format("attachment; filename={}.csv", safeFileName(*filename)));
    // Read from disk as the client takes it (GridHandling's downloads).
    response.file = std::move(file);
}

void DataLoggerHandling::onTagDefinitionsUpdated(TagDefinitionList definitions) {
    // Exports already queued go on with the list they captured; the new one serves those that
    // follow.
    tagDefinitions = std::move(definitions);
}

nlohmann::json DataLoggerHandling::LoggerPointToJson(LoggerPoint const& point) {
    return nlohmann::json{
        {"Value", TagValueConverter::toJson(point.value)},
        // Signed: a value logged with a time before 1970 keeps it.
        {"ValueTime", BasicTimePointHelper::convertDate(point.time, DateConvertType::JsonDate).get<std::string>()}};
}

std::string DataLoggerHandling::safeFileName(std::string const& name) {
    std::string safe;
    // Characters are dropped, not replaced: a;b/c becomes abc, and a name with nothing left
    // becomes Export. The unsigned type matters, because as negative chars the bytes of UTF-8
    // letters would fall below 0x20 and be lost.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == ';' || c == ',' || c == '/' || c == '\\') continue;
        safe += static_cast<char>(c);
    }
    return safe.empty() ? "Export" : safe;
}

std::vector<std::string> DataLoggerCSVExporter::extractTagIds(GroupedTrendExportData const& data) {
    // The set removes duplicates and sorts, so a tag that has a value in just one row still gets
    // its column.
    std::set<std::string> ids;
    for (auto const& [time, values] : data) {
        for (auto const& [id, value] : values) ids.insert(id);
    }
    return {ids.begin(), ids.end()};
}

std::string DataLoggerCSVExporter::buildExportHeader(TagDefinitionIndex const& definitions,
                                                     std::vector<std::string> const& ids) {
    std::string header = "Time";
    for (auto const& id : ids) {
        auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(id);
        auto const* definition = definitions.lookup(tagId);
        std::string title = id;
        if (definition != nullptr) {
            // A tag with fewer than two elements is titled by its name, an array element as
            // name[index]. An id without a definition keeps the id itself as title, so the column
            // is not lost.
            title = definition->arraySize < 2 ? definition->name : fmt::format("{}[{}]", definition->name, index);
        }
        header += ';';
        header += GridCSVExporter::field(std::move(title), true);
    }
    // Without columns the header is "Time;", which keeps the separator in the line.
    if (ids.empty()) header += ';';
    return header;
}

// Runs the same writer as the sliced export, with the whole data as one slice, so both give the
// same format. The columns come from the data here, not from the data logger.
std::string DataLoggerCSVExporter::exportData(GroupedTrendExportData const& data,
                                              TagDefinitionIndex const& definitions) {
    std::string whole;
    TrendExportText text(extractTagIds(data), definitions, [&whole](std::string_view piece) { whole += piece; });
    text.add(data);
    text.finish();
    return whole;
}

TrendExportText::TrendExportText(std::vector<std::string> columnIds, TagDefinitionIndex const& definitions, Out out)
    : columnIds(std::move(columnIds)), lastValues(this->columnIds.size()), out(std::move(out)) {
    // The parameter has the member's name and is already moved from, hence this->. Sorting comes
    // first because unique removes neighbours only: b, a, b becomes a, b. The walk in add needs
    // this order, and lastValues is resized to match the columns that remain.
    std::sort(this->columnIds.begin(), this->columnIds.end());
    this->columnIds.erase(std::unique(this->columnIds.begin(), this->columnIds.end()), this->columnIds.end());
    lastValues.resize(this->columnIds.size());
    put(DataLoggerCSVExporter::buildExportHeader(definitions, this->columnIds));
}

// All output passes through here, which keeps the written byte count in step with what was handed
// out.
void TrendExportText::put(std::string_view piece) {
    out(piece);
    written += piece.size();
}

// A tag without a value in a row repeats its last one: after a=1, b=7, a row with only a=2 is
// written as 2;7. The last values carry over between calls too, so slices must be added in time
// order.
void TrendExportText::add(GroupedTrendExportData const& slice) {
    for (auto const& [time, values] : slice) {
        // The line end goes before each row, since the header is written without one. The last row
        // therefore ends without a line end.
        put("\r\n");
        put(BasicTimePointHelper::toIsoText(time));
        // Both sorted by id: one walk through the values of the line.
        auto value = values.begin();
        for (std::size_t column = 0; column < columnIds.size(); ++column) {
            while (value != values.end() && value->first < columnIds[column]) ++value;
            // An id that is no column has been skipped by the loop above. The iterator stays on a
            // match, and the next column's walk moves past it.
            if (value != values.end() && value->first == columnIds[column]) lastValues[column] = value->second;
            put(";");
            put(cell(lastValues[column]));
        }
        ++rowCount;
    }
}

void TrendExportText::finish() {
    // Without a line the header still ends with a line end.
    if (rowCount == 0) put("\r\n");
}

}  // namespace OstrelIot::TessalWebserver
