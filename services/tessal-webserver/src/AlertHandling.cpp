/*
 * Turns the web client's alert commands into calls on the broker's alert service and pushes the
 * message box to the sessions. A command runs from its route through changeAlerts and
 * buildRequests to the service, whose callback sends the answer later, possibly after the handler
 * has returned. For the box, the active list is condensed once into a MessageBoxAlerts, from which
 * each session's first alert and count follow by the time it last closed its box. The session's
 * language and closing time steer both paths, so a handler must set them before it builds a
 * message. The cached language tag points into the definition list, so the two are replaced
 * together.
 */
#include "AlertHandling.hpp"

#include "GridColumnValues.hpp"

#include "ostrel/broker/TagWriteCheck.hpp"
#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/NumberFit.hpp"
#include "ostrel/core/TagTypeConversion.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

namespace OstrelIot::TessalWebserver {

namespace {

constexpr char const* EMPTY_REPLY = R"({"d":null})";

// An alert id from a request: a whole JSON number within 32 bits. The alert
// grid hands its numbers on as the doubles it shows (2001.0), so a double
// counts when it is such a whole number. Anything else is refused rather
// than rounded or wrapped onto another alert.
std::uint32_t readAlertNumber(nlohmann::json const& item, char const* key) {
    auto const number = narrowNumber<std::uint32_t>(item.at(key));
    if (!number.exact()) throw std::out_of_range(fmt::format("{} is not an alert number", key));
    return number.held;
}

// The returned reference points into the body, which must outlive it. A missing key or a value
// that is not a string throws, and the handlers turn that into an answer for an unreadable
// request.
std::string const& readText(nlohmann::json const& body, char const* key) {
    return body.at(key).get_ref<std::string const&>();
}

AlertRequest requestOf(Alert const& alert) {
    return AlertRequest{static_cast<std::uint32_t>(alert.definitionNumber), static_cast<std::uint32_t>(alert.id)};
}

// Without an alert service the list is empty, so the box is pushed as empty and the request still
// succeeds.
std::vector<Alert> activeAlerts(IBroker& broker) {
    auto const service = broker.getAlertService();
    return service ? service->getActiveAlarms() : std::vector<Alert>{};
}

}  // namespace

AlertHandling::AlertHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                             std::shared_ptr<SessionManagement> sessionManagement,
                             std::shared_ptr<GridEntryCache<Alert>> alertCache)
    : HandlingBase(std::move(broker), std::move(sessionManagement)), alertCache(std::move(alertCache)) {
    // The router is used during construction only and can be captured by reference. The inner
    // handler runs later, so it holds the member pointer by value, and through this it needs the
    // AlertHandling to live as long as the router may call it.
    auto route = [this, &router](char const* path, auto member) {
        addSessionCheckedJsonHandler(
            router, path, "POST",
            [this, member](Web::Request const& request, Web::Response& response,
                           std::shared_ptr<Session> const& session) { (this->*member)(request, response, session); });
    };
    route("/SetLanguage", &AlertHandling::onSetLanguage);
    route("/MessageBoxCreated", &AlertHandling::onMessageBoxCreated);
    route("/MessageBoxClosed", &AlertHandling::onMessageBoxClosed);
    route("/AcknowledgeMessages", &AlertHandling::onAcknowledgeMessages);
    route("/CommentMessages", &AlertHandling::onCommentMessages);
    route("/ResetMessages", &AlertHandling::onResetMessages);
}

void AlertHandling::onSetLanguage(Web::Request const& request, Web::Response& response,
                                  std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request);
        auto const& language = readText(body, "id");
        // Counts bytes, not characters: 64 pass, 65 are refused. The check stands before the tag
        // write and the session change, so a refused text leaves both as they were.
        if (language.size() > MAX_LANGUAGE_SIZE) throw std::length_error("language text too long");
        // The language tag is written first: a language its tag refuses, or
        // that the tag cache has no room for now, is answered so and changes
        // nothing, instead of an answer of done for a tag that never changed.
        if (auto const* tag = languageTag()) {
            std::vector<WriteTagRequest> order;
            order.push_back({tag->id, TagValue(language), 0, session->id(), TagWriter::System});
            if (auto const reason = refusedClientWrite(*broker->getTagService(), tag, order.front())) {
                answerFailure(response, "language not set: the language tag " + *reason);
                return;
            }
            // A full write queue is a passing state and gets a 503, while a refusal by the tag
            // itself is answered as a failure with its reason.
            if (!broker->getTagService()->writeTags(order)) {
                response.refuse(503, std::string(WriteOrderBounds::NO_ROOM_NOW));
                return;
            }
        }
        // Must come before the push below, which reads the session's language to choose the alert
        // text.
        session->language = language;
        sendActiveAlertsChangedMessage(session, MessageBoxAlerts::of(activeAlerts(*broker)));
        answerJson(response, EMPTY_REPLY);
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

void AlertHandling::onMessageBoxCreated(Web::Request const&, Web::Response& response,
                                        std::shared_ptr<Session> const& session) {
    // A newly created box gets its content at once; otherwise it would stay empty until the active
    // alerts next change.
    sendActiveAlertsChangedMessage(session, MessageBoxAlerts::of(activeAlerts(*broker)));
    answerJson(response, EMPTY_REPLY);
}

void AlertHandling::onMessageBoxClosed(Web::Request const&, Web::Response& response,
                                       std::shared_ptr<Session> const& session) {
    // Taken from the server's clock, so the browser's clock has no influence, and cut to
    // milliseconds. Alerts are compared with a strict "later than": after a close at .123 an alert
    // created at .123 counts as seen, one at .124 shows again.
    session->messageBoxClosed =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    answerJson(response, EMPTY_REPLY);
}

// The common path of the three alert commands. The kind chooses the service call and also
// completes the failure text, as in "Couldn't reset the alerts: ...". Acknowledging and commenting
// share one call and differ in whether a comment is passed.
void AlertHandling::changeAlerts(Web::Request const& request, Web::Response& response,
                                 std::shared_ptr<Session> const& session, char const* kind) {
    // As a string_view the kind is compared by its characters; comparing the char pointers would
    // compare addresses.
    std::string_view const what(kind);
    std::vector<AlertRequest> requests;
    std::optional<std::string> comment;
    try {
        auto const body = jsonBody(request);
        requests = buildRequests(body, session);
        if (what == "comment") {
            auto const& text = readText(body, "comment");
            if (text.size() > MAX_ALERT_COMMENT_BYTES)
                throw std::length_error(fmt::format("the comment is longer than {} bytes", MAX_ALERT_COMMENT_BYTES));
            if (text.empty()) throw std::invalid_argument("the comment is empty");
            // A copy, because the text refers into the body, which ends with this try block. For
            // the other kinds the optional stays empty, which tells the service that there is no
            // comment.
            comment = text;
        }
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
        return;
    }
    // The screen shows the alerts as acknowledged, commented or reset on
    // this answer: it waits until the notifier has stored the change.
    auto const answer = answerOnceChanged(response);
    try {
        // From here on each outcome goes through the callback, including a missing service and a
        // throw, so the request is not left without an answer.
        auto const service = broker->getAlertService();
        if (!service) {
            answer(IAlertService::Outcome{"The alert notifier is not running"});
        } else if (what == "reset") {
            service->setGone(requests, answer);
        } else {
            service->acknowledge(requests, comment, answer);
        }
    } catch (std::exception const& error) {
        answer(IAlertService::Outcome{fmt::format("Couldn't {} the alerts: {}", what, error.what())});
    }
}

IAlertService::Changed AlertHandling::answerOnceChanged(Web::Response& response) {
    // Captures the handle for the late answer and not the response, whose reference may no longer
    // be valid when the service calls back. The callback therefore fills a response of its own and
    // moves it into the handle.
    return [later = response.later()](IAlertService::Outcome const& outcome) {
        Web::Response answer;
        if (outcome.done()) {
            answerJson(answer, EMPTY_REPLY);
        } else {
            answerFailure(answer, outcome.refusal);
        }
        later(std::move(answer));
    };
}

void AlertHandling::onAcknowledgeMessages(Web::Request const& request, Web::Response& response,
                                          std::shared_ptr<Session> const& session) {
    changeAlerts(request, response, session, "acknowledge");
}

void AlertHandling::onCommentMessages(Web::Request const& request, Web::Response& response,
                                      std::shared_ptr<Session> const& session) {
    changeAlerts(request, response, session, "comment");
}

void AlertHandling::onResetMessages(Web::Request const& request, Web::Response& response,
                                    std::shared_ptr<Session> const& session) {
    changeAlerts(request, response, session, "reset");
}

std::vector<AlertRequest> AlertHandling::buildRequests(nlohmann::json const& body,
                                                       std::shared_ptr<Session> const& session) {
    std::vector<AlertRequest> requests;
    // A non-empty "keys" array wins even when a "requestControlId" is present; a missing or empty
    // one falls through to it. The contains test must precede the index, since indexing a const
    // JSON object with an absent key is undefined. One bad key throws for the whole request, so no
    // part of the list is sent on.
    if (body.is_object() && body.contains("keys") && body["keys"].is_array() && !body["keys"].empty()) {
        for (auto const& key : body["keys"]) {
            requests.push_back(AlertRequest{readAlertNumber(key, "Number"), readAlertNumber(key, "Instance")});
        }
        return requests;
    }
    auto const& control = body.at("requestControlId");
    // The type test keeps a non-string from throwing in the comparison; it throws at the get_ref
    // further down instead. For "box" the active list is read anew and filtered by the closing
    // time, so alerts the user has closed away are not touched.
    if (control.is_string() && control.get_ref<std::string const&>() == "box") {
        for (auto const& alert : filterAlerts(session, activeAlerts(*broker))) requests.push_back(requestOf(alert));
        return requests;
    }
    auto const view = alertCache->getView(session->id(), control.get_ref<std::string const&>());
    if (!view) throw std::runtime_error("Not a valid request control id!");
    // The whole filtered and sorted list, not only the page on the screen.
    for (auto const& alert : *view->items) requests.push_back(requestOf(*alert));
    return requests;
}

// Uses the same strict comparison as MessageBoxAlerts::after. If the two differed, a command on
// the box would reach other alerts than the box counts.
std::vector<Alert> AlertHandling::filterAlerts(std::shared_ptr<Session> const& session,
                                               std::vector<Alert> const& alerts) {
    if (!session->messageBoxClosed) return alerts;
    std::vector<Alert> counted;
    for (auto const& alert : alerts) {
        if (alert.creationTime > *session->messageBoxClosed) counted.push_back(alert);
    }
    return counted;
}

// Creation times 5, 3, 8, 8, 6 in list order give firsts 5, 8 and times 3, 5, 6, 8, 8. The 3 can
// be left out of firsts: whenever it is newer than a closing time, the 5 before it is too. An
// equal time is left out for the same reason.
MessageBoxAlerts MessageBoxAlerts::of(std::vector<Alert> const& active) {
    MessageBoxAlerts result;
    result.times.reserve(active.size());
    for (auto const& alert : active) {
        if (result.firsts.empty() || alert.creationTime > result.firsts.back().creationTime) {
            result.firsts.push_back(alert);
        }
        result.times.push_back(alert.creationTime);
    }
    // The binary search in after needs ascending times, and the active list has no such order.
    std::sort(result.times.begin(), result.times.end());
    return result;
}

// The pointer refers into firsts and holds only while this object lives unchanged. With firsts 5,
// 8 and times 3, 5, 6, 8, 8, a close at 5 gives the alert of 8 and a count of 3. The upper bound
// skips times equal to the close, in step with the comparison for the first alert.
std::pair<Alert const*, std::size_t> MessageBoxAlerts::after(std::optional<TimePoint> const& closed) const {
    if (!closed) return {firsts.empty() ? nullptr : &firsts.front(), times.size()};
    auto const first =
        std::find_if(firsts.begin(), firsts.end(), [&](Alert const& alert) { return alert.creationTime > *closed; });
    auto const count = static_cast<std::size_t>(times.end() - std::upper_bound(times.begin(), times.end(), *closed));
    return {first == firsts.end() ? nullptr : &*first, count};
}

void AlertHandling::sendActiveAlertsChangedMessage(std::shared_ptr<Session> const& session,
                                                   MessageBoxAlerts const& alerts) {
    auto const [first, count] = alerts.after(session->messageBoxClosed);
    auto const language = session->language.value_or("default");
    session->sendMessageToClient(createActiveAlertsChangedMessage(first ? std::optional<Alert>(*first) : std::nullopt,
                                                                  static_cast<unsigned>(count), language));
}

std::string AlertHandling::createActiveAlertsChangedMessage(std::optional<Alert> const& first, unsigned totalCount,
                                                            std::string const& language) {
    nlohmann::json options = nlohmann::json::object();
    // With no alert to show, the options stay an empty object and the message is still sent, so
    // the client learns that the box has nothing left.
    if (first) {
        options["instance"] = first->id;
        options["number"] = first->definitionNumber;
        options["text"] = GridNotificationValueHelper::textInLanguage(*first, language);
        options["time"] = fmt::format("/Date({})/", first->creationTime.time_since_epoch().count());
        options["totalCount"] = totalCount;
        options["type"] = static_cast<std::int32_t>(first->alertType);
    }
    nlohmann::json const message{{"options", std::move(options)}, {"type", "pushMessageBox"}};
    // A project text that is not valid UTF-8 shows with replacement
    // characters rather than failing the push on the server's loop.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An alert's text can be long (a project's text, a tag's text put into it),
// and every session gets the box: the sessions that see the same alert first
// with the same count in the same language (most never closed their box)
// share one message, built once.
void AlertHandling::onActiveAlertsUpdated(MessageBoxAlerts const& alerts) {
    // The pointers in the key refer into the given alerts, which outlive this map. Null is a key
    // as well, so sessions with nothing to show share a message per language.
    std::map<std::tuple<Alert const*, std::size_t, std::string>, Session::Message> built;
    for (auto const& session : sessionManagement->allSession()) {
        auto const [first, count] = alerts.after(session->messageBoxClosed);
        auto language = session->language.value_or("default");
        // The index inserts a null message for a new key, and null therefore means not built yet.
        auto& message = built[{first, count, language}];
        if (!message) {
            message = std::make_shared<std::string const>(createActiveAlertsChangedMessage(
                first ? std::optional<Alert>(*first) : std::nullopt, static_cast<unsigned>(count), language));
        }
        session->sendMessageToClient(message);
    }
}

void AlertHandling::onTagDefinitionsUpdated(TagDefinitionList newDefinitions) {
    definitions = std::move(newDefinitions);
    // The cached pointer refers into the list just replaced and would dangle if it were kept.
    currentLanguageTag.reset();
}

// The optional tells three states apart: empty means not searched, null means searched without a
// find, and otherwise it holds the tag. Null is stored before the loop so that a miss is
// remembered too and the list is not walked at each call.
TagDefinition const* AlertHandling::languageTag() {
    if (currentLanguageTag) return *currentLanguageTag;
    currentLanguageTag = nullptr;
    for (auto const& definition : *definitions) {
        if (definition.name == "__CurrentLanguage") {
            // The loop variable is a reference, so this is the address of the element in the list
            // and not of a copy that ends with the loop.
            currentLanguageTag = &definition;
            break;
        }
    }
    return *currentLanguageTag;
}

}  // namespace OstrelIot::TessalWebserver
