#include "DataManagementHandling.hpp"

#include "ostrel/broker/IDataManagementService.hpp"
#include "ostrel/broker/IUserManagementService.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <cstdint>
#include <string_view>

namespace OstrelIot::TessalWebserver {

namespace {

constexpr auto NULL_ANSWER = R"({"d":null})";

struct NameAndTable {
    std::string name;
    std::string table;
};

// Both members are read before anything is handed on.
NameAndTable nameAndTable(nlohmann::json const& body) {
    return {body.at("name").get<std::string>(), body.at("type").get<std::string>()};
}

// A JSON container's entries: the elements of an array, the member values of
// an object, a single other value as one entry, null as none.
std::vector<nlohmann::json const*> entriesOf(nlohmann::json const& container) {
    std::vector<nlohmann::json const*> entries;
    if (container.is_null()) return entries;
    if (container.is_array() || container.is_object()) {
        for (auto const& entry : container) entries.push_back(&entry);
    } else {
        entries.push_back(&container);
    }
    return entries;
}

// A cell's value. A record column holds one value, so an array or an object
// is refused rather than stored as NULL. An integer that a double cannot
// hold (a 64-bit id) goes on as its digits: an integer column stores the
// digits as that integer, a text column keeps them as sent. A date column
// takes milliseconds and refuses what no date can be, so it keeps the
// number.
TagValue cellValue(nlohmann::json const& value, bool dateColumn) {
    if (value.is_structured()) throw std::invalid_argument("a record cell holds a text, a number or a Boolean");
    if (!dateColumn) return TagValueConverter::fromWrittenJson(value);
    return TagValueConverter::fromJson(value);
}

// The rows of "/UpdateRecords", each a map from column to value; throws
// std::invalid_argument for a view not known, a row without text "Name" or
// with a column the view's record table does not have, or a value its
// column refuses.
std::vector<std::map<std::string, TagValue>> editedRows(GridCaches::RecordViewColumns const& views,
                                                        std::string const& viewId, nlohmann::json const& rows) {
    auto const view = views.find(viewId);
    if (view == views.end()) throw std::invalid_argument("unknown view");
    auto const& columns = *view->second;
    std::vector<std::map<std::string, TagValue>> edited;
    for (auto const* row : entriesOf(rows)) {
        std::map<std::string, TagValue> values;
        for (auto const* entry : entriesOf(*row)) {
            auto const& cell = entry->at("Value");
            auto key = entry->at("Key").get<std::string>();
            auto const column = columns.find(key);
            if (column == columns.end()) throw std::invalid_argument("not a column of the record table");
            values.insert_or_assign(std::move(key), cellValue(cell, column->second));
        }
        auto const name = values.find("Name");
        if (name == values.end() || !name->second.isText()) throw std::invalid_argument("row without record name");
        edited.push_back(std::move(values));
    }
    return edited;
}

}  // namespace

IDataManagementService::RecordSaved DataManagementHandling::answerOnceStored(Web::Response& response) {
    return [later = response.later()](IDataManagementService::Outcome const& outcome) {
        Web::Response answer;
        if (outcome.done()) {
            answerJson(answer, NULL_ANSWER);
        } else {
            answerFailure(answer, outcome.refusal);
        }
        later(std::move(answer));
    };
}

DataManagementHandling::DataManagementHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                                               std::shared_ptr<SessionManagement> sessionManagement,
                                               std::shared_ptr<GridCaches> caches)
    : HandlingBase(std::move(broker), std::move(sessionManagement)), caches(std::move(caches)) {
    auto const route = [this, &router](std::string const& path, auto member) {
        addSessionCheckedJsonHandler(
            router, path, "POST",
            [this, member](Web::Request const& request, Web::Response& response,
                           std::shared_ptr<Session> const& session) { (this->*member)(request, response, session); });
    };
    route("/ReceiveRecord", &DataManagementHandling::onWriteToDatabase);
    route("/SendRecord", &DataManagementHandling::onReadFromDatabase);
    route("/DeleteRecord", &DataManagementHandling::onDeleteRecord);
    // Its body is read by the route itself, checked with the rows.
    addSessionCheckedHandler(
        router, "/UpdateRecords", "POST",
        [this](Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session) {
            onUpdateRecords(request, response, session);
        });
}

std::string DataManagementHandling::userOf(Session const& session) const {
    return broker->getUserManagementService()->getCurrentUserSession(session.id()).name;
}

void DataManagementHandling::onWriteToDatabase(Web::Request const& request, Web::Response& response,
                                               std::shared_ptr<Session> const& session) {
    NameAndTable record;
    std::string user;
    try {
        record = nameAndTable(jsonBody(request));
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
        return;
    }
    try {
        user = userOf(*session);
    } catch (std::exception const& error) {
        answerFailure(response, "record not saved: the user of the session is not known: " + cutForLog(error.what()));
        return;
    }
    // A save before the record tables arrived stores nothing.
    auto const answer = answerOnceStored(response);
    try {
        broker->getDataManagementService()->writeToDatabase(record.table, record.name, user, answer, session->id());
    } catch (std::exception const& error) {
        answer({"record not saved: " + cutForLog(error.what())});
    }
}

void DataManagementHandling::onReadFromDatabase(Web::Request const& request, Web::Response& response,
                                                std::shared_ptr<Session> const& session) {
    NameAndTable record;
    try {
        record = nameAndTable(jsonBody(request));
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
        return;
    }
    // The screen says "loaded" on this answer: it waits for the load.
    auto const answer = answerOnceStored(response);
    try {
        broker->getDataManagementService()->readFromDatabase(record.table, record.name, answer, session->id());
    } catch (std::exception const& error) {
        answer({"record not loaded: " + cutForLog(error.what())});
    }
}

void DataManagementHandling::onDeleteRecord(Web::Request const& request, Web::Response& response,
                                            std::shared_ptr<Session> const&) {
    NameAndTable record;
    try {
        record = nameAndTable(jsonBody(request));
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
        return;
    }
    auto const answer = answerOnceStored(response);
    try {
        broker->getDataManagementService()->deleteFromDatabase(record.table, record.name, answer);
    } catch (std::exception const& error) {
        answer({"record not deleted: " + cutForLog(error.what())});
    }
}

// An "/UpdateRecords" body read and checked where the server reads a body
// (RequestWorker): off the loop when it is large, since a body of half a
// MiB holds thousands of rows. The loop only hands the rows on.
struct DataManagementHandling::Edit {
    std::string viewId;
    std::vector<std::map<std::string, TagValue>> rows;
    // The row checks' own line, which names no input: the client learns
    // which rule its edit broke.
    std::optional<std::string> refused;
    // A body that is no edit at all: why it could not be read.
    std::optional<std::string> malformed;
};

DataManagementHandling::Edit DataManagementHandling::readEdit(std::string_view text,
                                                              GridCaches::RecordViewColumns const& views) {
    Edit edit;
    try {
        auto const body = parseBody(text);
        edit.viewId = body.at("viewId").get<std::string>();
        edit.rows = editedRows(views, edit.viewId, body.at("rows"));
    } catch (std::invalid_argument const& refused) {
        edit.refused = refused.what();
    } catch (std::exception const& error) {
        edit.malformed = unreadable(error);
    }
    return edit;
}

// Every row is checked before any is handed on, and the rows are stored
// together: a refused request changes nothing. The columns are those the
// record grids know as the request comes; data management checks the rows
// again against its own tables when it stores them.
void DataManagementHandling::onUpdateRecords(Web::Request const& request, Web::Response& response,
                                             std::shared_ptr<Session> const& session) {
    readOffLoop<Edit>(
        request, response, session,
        [views = caches->recordViewColumns](std::string_view body) { return readEdit(body, *views); },
        [this](Edit& edit, Web::Request const&, Web::Response& answer, std::shared_ptr<Session> const& open) {
            storeEdit(edit, answer, open);
        });
}

void DataManagementHandling::storeEdit(Edit& edit, Web::Response& response, std::shared_ptr<Session> const& session) {
    if (edit.refused) {
        answerFailure(response, "records not changed: " + *edit.refused);
        return;
    }
    if (edit.malformed) {
        answerFailure(response, *edit.malformed);
        return;
    }
    if (edit.rows.empty()) {
        answerJson(response, NULL_ANSWER);
        return;
    }
    std::string user;
    try {
        user = userOf(*session);
    } catch (std::exception const& error) {
        answerFailure(response,
                      "records not changed: the user of the session is not known: " + cutForLog(error.what()));
        return;
    }
    auto const answer = answerOnceStored(response);
    try {
        broker->getDataManagementService()->updateRecords(edit.viewId, edit.rows, user, answer);
    } catch (std::exception const& error) {
        answer({"records not changed: " + cutForLog(error.what())});
    }
}

}  // namespace OstrelIot::TessalWebserver
