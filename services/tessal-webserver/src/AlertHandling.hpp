#pragma once

#include "GridEntryCache.hpp"
#include "HandlingBase.hpp"

#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/core/Alert.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::TessalWebserver {

// What the message box shows of the active alerts, whatever time a session
// last closed it: the alerts that can come first and the creation times to
// count. A few alerts and a list of times cross to the server's loop for
// every change of the active list, not a copy of every active alert.
struct MessageBoxAlerts {
    // In list order, each alert newer than every alert before it: the first
    // alert created after any time is one of them.
    std::vector<Alert> firsts;
    // The creation times of all active alerts, ascending.
    std::vector<TimePoint> times;

    static MessageBoxAlerts of(std::vector<Alert> const& active);
    // The first alert of the list created after the time (without one: the
    // first alert), or null; and how many were created after it.
    std::pair<Alert const*, std::size_t> after(std::optional<TimePoint> const& closed) const;
};

// The alert routes of one server: "/SetLanguage", "/MessageBoxCreated",
// "/MessageBoxClosed", "/AcknowledgeMessages", "/CommentMessages" and
// "/ResetMessages", and the "pushMessageBox" message that every session
// gets when the active alerts change. The alerts belong to the alert
// notifier; each session keeps its language and the time its box was last
// closed.
class AlertHandling : public HandlingBase {
public:
    AlertHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                  std::shared_ptr<SessionManagement> sessionManagement,
                  std::shared_ptr<GridEntryCache<Alert>> alertCache);

    void onSetLanguage(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);
    void onMessageBoxCreated(Web::Request const& request, Web::Response& response,
                             std::shared_ptr<Session> const& session);
    void onMessageBoxClosed(Web::Request const& request, Web::Response& response,
                            std::shared_ptr<Session> const& session);
    void onAcknowledgeMessages(Web::Request const& request, Web::Response& response,
                               std::shared_ptr<Session> const& session);
    void onCommentMessages(Web::Request const& request, Web::Response& response,
                           std::shared_ptr<Session> const& session);
    void onResetMessages(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);

    // Pushes the box to every session of this server, in ascending id order.
    void onActiveAlertsUpdated(MessageBoxAlerts const& alerts);
    // Kept as it is: the language variable is looked for by the first
    // "/SetLanguage" that needs it, not at every change of the tag editor.
    void onTagDefinitionsUpdated(TagDefinitionList definitions);

    // The alerts a request names: its "keys", else its "requestControlId"
    // ("box" or an open alert grid). Throws for anything else.
    std::vector<AlertRequest> buildRequests(nlohmann::json const& body, std::shared_ptr<Session> const& session);
    // The alerts the session's box counts: those created after it was last closed.
    std::vector<Alert> filterAlerts(std::shared_ptr<Session> const& session, std::vector<Alert> const& alerts);
    void sendActiveAlertsChangedMessage(std::shared_ptr<Session> const& session, MessageBoxAlerts const& alerts);
    static std::string createActiveAlertsChangedMessage(std::optional<Alert> const& first, unsigned totalCount,
                                                        std::string const& language);

    // The longest language text "/SetLanguage" takes: a language is a
    // number, and a session keeps its text as long as it lives.
    static constexpr std::size_t MAX_LANGUAGE_SIZE = 64;

private:
    void changeAlerts(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session,
                      char const* kind);
    // Answers the request once the notifier has told what it did: 200 when
    // every named alert was changed, else 400 with the notifier's refusal.
    static IAlertService::Changed answerOnceChanged(Web::Response& response);

    // The first definition named "__CurrentLanguage" (in `definitions`),
    // null when there is none; none until looked for.
    TagDefinition const* languageTag();
    TagDefinitionList definitions = makeTagDefinitionList({});
    std::optional<TagDefinition const*> currentLanguageTag;
    std::shared_ptr<GridEntryCache<Alert>> alertCache;
};

}  // namespace OstrelIot::TessalWebserver
