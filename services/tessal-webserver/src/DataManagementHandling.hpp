#pragma once

#include "HandlingBase.hpp"

#include "ostrel/core/TagValue.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The record routes of one server: "/ReceiveRecord" saves the current values
// of a record table's tags under a name (the record receives the values),
// "/SendRecord" loads a record back into its tags (the record sends its
// values out), "/DeleteRecord" deletes one and "/UpdateRecords" stores the
// cells edited in a record grid. They hand the request to data management
// and answer at once; the changed records reach the grids as "dataChanged"
// messages, loaded values reach the screens through the tag push.
class DataManagementHandling : public HandlingBase {
public:
    DataManagementHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                           std::shared_ptr<SessionManagement> sessionManagement);

    void onWriteToDatabase(Web::Request const& request, Web::Response& response,
                           std::shared_ptr<Session> const& session);
    void onReadFromDatabase(Web::Request const& request, Web::Response& response,
                            std::shared_ptr<Session> const& session);
    void onDeleteRecord(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onUpdateRecords(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);

private:
    // Answers once the data management has stored the change, not when it
    // is queued: a screen told "saved" may rely on it after a power cut or a
    // kill.
    static std::function<void(bool stored)> answerOnceStored(Web::Response& response);
    std::string userOf(Session const& session) const;
    // The rows of "/UpdateRecords", each a map from column to value; throws
    // for a row without text "Name" or with a column the view's record table
    // does not have.
    std::vector<std::map<std::string, TagValue>> editedRows(std::string const& viewId,
                                                            nlohmann::json const& rows) const;
};

}  // namespace OstrelIot::TessalWebserver
