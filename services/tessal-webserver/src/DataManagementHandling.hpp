#pragma once

#include "GridHandling.hpp"
#include "HandlingBase.hpp"

#include "ostrel/broker/IDataManagementService.hpp"
#include "ostrel/core/TagValue.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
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
    // The record tables' columns come from the grids' caches, as data
    // management hands them over.
    DataManagementHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                           std::shared_ptr<SessionManagement> sessionManagement, std::shared_ptr<GridCaches> caches);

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
    static IDataManagementService::RecordSaved answerOnceStored(Web::Response& response);
    std::string userOf(Session const& session) const;
    struct Edit;
    static Edit readEdit(std::string_view text, GridCaches::RecordViewColumns const& views);
    void storeEdit(Edit& edit, Web::Response& response, std::shared_ptr<Session> const& session);

    std::shared_ptr<GridCaches> const caches;
};

}  // namespace OstrelIot::TessalWebserver
