/*
 * Takes the updates meant for the operator web server and answers its queries from fixed defaults.
 * Notifications go straight to the inherited calls member with their arguments, while queries go
 * through calls.answer, which gives the default unless a test has set another answer. No session
 * list is kept, so removing or closing a session does not change what getCurrentSessionInformation
 * returns.
 */
#pragma once

#include "ostrel/broker/IAlertUpdateHandler.hpp"
#include "ostrel/broker/IAlertsInitializedHandler.hpp"
#include "ostrel/broker/IDataManagementInitializedHandler.hpp"
#include "ostrel/broker/IDataManagementUpdateHandler.hpp"
#include "ostrel/broker/IScripterUpdateHandler.hpp"
#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/broker/ITessalWebserverService.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the operator web server: serves nothing, has no sessions.
class TessalWebserverStandin : public StandinService,
                               public ITagUpdatedHandler,
                               public IAlertUpdateHandler,
                               public ITessalWebserverService,
                               public ITagDefinitionUpdatedHandler,
                               public IAlertsInitializedHandler,
                               public ISessionClosedHandler,
                               public IScripterUpdateHandler,
                               public IDataManagementUpdateHandler,
                               public IDataManagementInitializedHandler {
public:
    static std::shared_ptr<IService> create() {
        return std::shared_ptr<TessalWebserverStandin>(new TessalWebserverStandin);
    }

    void tagsUpdated(TagUpdateBatch const& updates) override { calls.call("tagsUpdated", updates); }
    void onAlertUpdated(AlertUpdate const& update) override { calls.call("onAlertUpdated", update); }
    void onActiveAlertsUpdated(std::vector<Alert> const& activeAlerts) override {
        calls.call("onActiveAlertsUpdated", activeAlerts);
    }
    void onAlertsDeleted(std::vector<std::uint64_t> const& alertIds) override {
        calls.call("onAlertsDeleted", alertIds);
    }
    std::vector<TessalWebserverSessionInformation> getCurrentSessionInformation() override {
        return calls.answer("getCurrentSessionInformation", std::vector<TessalWebserverSessionInformation>{});
    }
    // Closed unless the test's answer says otherwise.
    void removeSession(std::uint32_t sessionId, SessionRemoved done = {}) override {
        // The default is true for any id, although the session list is empty: removeSession(7)
        // with no answer set reports true. A test that needs a failed removal has to set the
        // answer to false.
        bool const removed = calls.answer("removeSession", true, sessionId);
        // The callback may be left out, so it is tested before the call. It runs on the caller's
        // thread before removeSession returns, so a caller must not hold a non-recursive lock that
        // the callback also takes.
        if (done) done(removed);
    }
    // The start configuration is not consulted: a service started with httpPort 16700 still
    // reports port 0 here until a test sets the answer.
    std::uint16_t getHttpPort() override { return calls.answer("getHttpPort", std::uint16_t{0}); }
    std::uint16_t getHttpsPort() override { return calls.answer("getHttpsPort", std::uint16_t{0}); }
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        calls.call("tagDefinitionsUpdated", definitions);
    }
    void alertsInitialized(std::vector<Alert> const& alerts) override { calls.call("alertsInitialized", alerts); }
    void onSessionClosed(std::uint32_t sessionId) override { calls.call("onSessionClosed", sessionId); }
    // The lists are the receiver's own: recording moves them away.
    void sendBroadcastScriptNotification(std::vector<nlohmann::json> messages) override {
        calls.call("sendBroadcastScriptNotification", std::move(messages));
    }
    // The session ids are recorded first and the messages second, as two separate arguments. The
    // ids are not matched against known sessions, so a message to a session that does not exist is
    // recorded like any other.
    void sendMulticastScriptNotification(std::vector<std::uint32_t> sessionIds,
                                         std::vector<nlohmann::json> messages) override {
        calls.call("sendMulticastScriptNotification", std::move(sessionIds), std::move(messages));
    }
    void onDataManagementUpdated(DmItem const& item) override { calls.call("onDataManagementUpdated", item); }
    // Items and definitions arrive together and are recorded as one call, however many entries the
    // two lists hold.
    void dataManagementInitialized(std::vector<DmItem> const& items,
                                   std::vector<DataManagementDefinition> const& definitions) override {
        calls.call("dataManagementInitialized", items, definitions);
    }
    void dataViewsInitialized(std::vector<DataViewDefinition> const& views) override {
        calls.call("dataViewsInitialized", views);
    }

private:
    TessalWebserverStandin() : StandinService("tessal-webserver", "tessal-webserver", "SCADA Management") {}
};

}  // namespace OstrelIot::Standins
