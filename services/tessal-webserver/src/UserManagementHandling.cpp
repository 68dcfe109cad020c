#include "UserManagementHandling.hpp"

#include "UserWebRuntimeConverters.hpp"

#include "ostrel/broker/IUserManagementService.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/web/LoginCookie.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace OstrelIot::TessalWebserver {

namespace {
// The lists name every account with its contacts.
constexpr std::string_view LOGIN_FIRST = "only a user logged in on this screen sees the users and groups";
}  // namespace

namespace {

using Member = void (UserManagementHandling::*)(Web::Request const&, Web::Response&, std::shared_ptr<Session> const&);

// The reply whose "d" holds the value as a JSON text.
std::string answerAsText(nlohmann::json const& value) { return nlohmann::json{{"d", value.dump()}}.dump(); }

std::string answerCode(UserServerError code) { return nlohmann::json{{"d", static_cast<int>(code)}}.dump(); }

// A name from the client as a log line shows it: cut short and quoted with
// its control characters escaped, so that it cannot forge lines of its own.
std::string quotedName(std::string_view name) { return quotedForLog(name); }

constexpr std::string_view LOGIN_COOKIE = Web::OPERATOR_LOGIN_COOKIE;

std::string_view deviceToken(Web::Request const& request) { return Web::cookieValue(request.headers, LOGIN_COOKIE); }

bool isFailedLogin(UserServerError code) {
    return code == UserServerError::WrongNameOrPassword || code == UserServerError::AccountDisabledNow ||
           code == UserServerError::AccountDisabled || code == UserServerError::PasswordExpired;
}

}  // namespace

UserManagementHandling::UserManagementHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                                               std::shared_ptr<SessionManagement> sessionManagement,
                                               std::shared_ptr<LoginThrottle> loginThrottle)
    : HandlingBase(std::move(broker), std::move(sessionManagement)), loginThrottle(std::move(loginThrottle)) {
    for (auto const& [path, member] : std::initializer_list<std::pair<char const*, Member>>{
             {"/GetUserData", &UserManagementHandling::onGetUserData},
             {"/SaveUserData", &UserManagementHandling::onSaveUserData},
             {"/UserLogin", &UserManagementHandling::onUserLogin},
             {"/UserLogout", &UserManagementHandling::onUserLogout},
             {"/ChangeUserPassword", &UserManagementHandling::onChangeUserPassword},
             {"/GetUserList", &UserManagementHandling::onGetUserList},
             {"/CreateOrModifyUser", &UserManagementHandling::onCreateOrModifyUser},
             {"/GetUserGroupList", &UserManagementHandling::onGetUserGroupList},
             {"/DeleteUser", &UserManagementHandling::onDeleteUser},
         }) {
        addSessionCheckedJsonHandler(router, path, "POST",
                                     [this, member = member](Web::Request const& request, Web::Response& response,
                                                             std::shared_ptr<Session> const& session) {
                                         (this->*member)(request, response, session);
                                     });
    }
}

// A login whose user has to change his password first holds no more than
// the change (and the logout) until he has.
bool UserManagementHandling::hasLoggedInUser(Session const& session) const {
    auto const current = broker->getUserManagementService()->getCurrentUserSession(session.id());
    return !current.userSessionId.empty() && !current.changePassword;
}

// Before the password is looked at: while shut out, no password of the
// address (or of the name, on its slow rate) is judged at all, so guessing
// gains nothing during the wait. An admitted check counts as a failure from
// here until its answer clears it, so that checks sent at once, whose
// answers come later, are held to the limit one by one.
bool UserManagementHandling::refusedWhileThrottled(Web::Request const& request, std::string const& name,
                                                   Web::Response& response) const {
    auto const wait = loginThrottle->admit(request.remoteAddress, name, deviceToken(request));
    if (wait.count() == 0) return false;
    answerThrottled(response, wait, "too many failed logins from this address or for this user");
    return true;
}

// Only a success clears the admitted check's failure, and only the
// failures at the name that succeeded: a login to one's own account must
// not wipe the guesses at another. An answer of a user management that does
// not run stays counted: nothing tells it was no guess. A success answers
// the device token for the name.
std::string UserManagementHandling::passwordChecked(LoginThrottle& loginThrottle, std::string const& address,
                                                    std::string const& name, std::string_view deviceToken,
                                                    UserServerError code) {
    if (code == UserServerError::Ok) return loginThrottle.succeeded(address, name, deviceToken);
    if (auto const shutOut = loginThrottle.shutOutFor(address); shutOut.count() > 0) {
        if (auto const note = loginThrottle.admitLine("too many failed logins")) {
            spdlog::warn("tessal-webserver: Too many failed logins from {}; its next password check waits {} s{}",
                         address, LoginThrottle::retryAfterSeconds(shutOut), *note);
        }
    }
    return {};
}

void UserManagementHandling::onUserLogin(Web::Request const& request, Web::Response& response,
                                         std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request);
        auto const name = body.at("name").get<std::string>();
        auto password = body.at("password").get<std::string>();
        if (refusedWhileThrottled(request, name, response)) return;
        auto const result = broker->getUserManagementService()->login({name, std::move(password), session->id()});
        auto const code = static_cast<UserServerError>(result.errorCode);
        auto const token = passwordChecked(*loginThrottle, request.remoteAddress, name, deviceToken(request), code);
        if (isFailedLogin(code)) {
            if (auto const note = loginThrottle->admitLine("failed login")) {
                spdlog::warn("tessal-webserver: Failed login of user {} from {} (code {}){}", quotedName(name),
                             request.remoteAddress, result.errorCode, *note);
            }
        }
        answerJson(response, answerAsText(UserSessionWebRuntimeConverter::toJson(result)));
        if (!token.empty()) {
            response.headers.add("Set-Cookie",
                                 Web::loginCookie(request, LOGIN_COOKIE, token, loginThrottle->deviceTokenLifetime()));
        }
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

// The answer leaves once user management has logged the session's user out
// and the tag service has taken the writes of its current-user tags.
void UserManagementHandling::onUserLogout(Web::Request const&, Web::Response& response,
                                          std::shared_ptr<Session> const& session) {
    auto const later = response.later();
    broker->getUserManagementService()->logout(session->id(), [later](UserServerError code) {
        Web::Response answer;
        if (code == UserServerError::Ok) {
            answerJson(answer, R"({"d":null})");
        } else {
            answer.refuse(503,
                          "Couldn't log out: user management is not running or refused the current-user tags' writes");
        }
        later(std::move(answer));
    });
}

// The answer leaves once user management has the new password on disk;
// the loop serves other requests meanwhile.
void UserManagementHandling::onChangeUserPassword(Web::Request const& request, Web::Response& response,
                                                  std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request);
        auto name = body.at("name").get<std::string>();
        auto oldPassword = body.at("oldPassword").get<std::string>();
        auto newPassword = body.at("newPassword").get<std::string>();
        if (refusedWhileThrottled(request, name, response)) return;
        broker->getUserManagementService()->changeUserPassword(
            name, oldPassword, newPassword, session->id(),
            [throttle = loginThrottle, later = response.later(), name, address = request.remoteAddress,
             token = std::string(deviceToken(request))](UserServerError code) {
                // A new password that the policies refuse counts as a failure
                // too: the old one may have been right, but an answer that
                // tells so without counting would be a free guess. The
                // device token stays the one of the login.
                passwordChecked(*throttle, address, name, token, code);
                if (isFailedLogin(code)) {
                    if (auto const note = throttle->admitLine("failed password change")) {
                        spdlog::warn("tessal-webserver: Failed password change of user {} from {} (code {}){}",
                                     quotedName(name), address, static_cast<int>(code), *note);
                    }
                }
                Web::Response answer;
                if (code == UserServerError::InvalidData) {
                    answerFailure(answer, "password not changed: user management refused the request's values");
                } else {
                    answerJson(answer, answerCode(code));
                }
                later(std::move(answer));
            });
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

// The lists name every account with its contacts: for logged-in users only.
void UserManagementHandling::onGetUserList(Web::Request const&, Web::Response& response,
                                           std::shared_ptr<Session> const& session) {
    if (!hasLoggedInUser(*session)) return response.refuse(403, std::string(LOGIN_FIRST));
    lists.queue(response, [broker = broker](Web::Response::Later const& later, Web::AnswerWorker::Stopping const&) {
        Web::Response answer;
        try {
            auto const userManagement = broker->getUserManagementService();
            auto list = nlohmann::json::array();
            for (auto const& user : userManagement->getUserDefinitions()) {
                list.push_back(TessalWebUserDefinitionWebRuntimeConverter::toJson(
                    user, userManagement->getUserGroupsByUserId(user.ID)));
            }
            answerJson(answer, answerAsText(list));
        } catch (std::exception const& error) {
            answerFailure(answer, "users not listed: " + cutForLog(error.what()));
        }
        later(std::move(answer));
    });
}

void UserManagementHandling::onGetUserGroupList(Web::Request const&, Web::Response& response,
                                                std::shared_ptr<Session> const& session) {
    if (!hasLoggedInUser(*session)) return response.refuse(403, std::string(LOGIN_FIRST));
    auto list = nlohmann::json::array();
    for (auto const& group : broker->getUserManagementService()->getUserGroups()) {
        list.push_back(TessalWebUserGroupDefinitionWebRuntimeConverter::toJson(group));
    }
    answerJson(response, answerAsText(list));
}

// User management decides whether the session's user may make the change;
// a refusal is 403 with the reason and changes nothing. The answer
// leaves once the change is on disk; the loop serves other requests
// meanwhile.
void UserManagementHandling::onCreateOrModifyUser(Web::Request const& request, Web::Response& response,
                                                  std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request);
        auto user =
            TessalWebUserDefinitionWebRuntimeConverter::fromJson(parseJsonBody(body.at("userJson").get<std::string>()));
        auto userId = user.ID;
        broker->getUserManagementService()->addOrUpdateUserDefinition(
            std::move(user), session->id(), answerChange(response, [userId = std::move(userId)](UserServerError code) {
                return answerAsText({{"errorCode", static_cast<int>(code)}, {"userId", userId}});
            }));
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

void UserManagementHandling::onDeleteUser(Web::Request const& request, Web::Response& response,
                                          std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request);
        auto const id = body.at("id").get<std::string>();
        broker->getUserManagementService()->deleteUserDefinitionById(id, session->id(),
                                                                     answerChange(response, answerCode));
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

IUserManagementService::UserChangeAnswer UserManagementHandling::answerChange(
    Web::Response& response, std::function<std::string(UserServerError)> reply) {
    return [later = response.later(), reply = std::move(reply)](UserServerError code) {
        Web::Response answer;
        if (code == UserServerError::NotPermitted) {
            answer.refuse(403, "not changed: the user logged in on this screen may not change users");
        } else if (code == UserServerError::InvalidData) {
            answerFailure(answer, "not changed: user management refused the request's values");
        } else {
            answerJson(answer, reply(code));
        }
        later(std::move(answer));
    };
}

void UserManagementHandling::onGetUserData(Web::Request const& request, Web::Response& response,
                                           std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request);
        auto const value = broker->getUserManagementService()->getUserData(
            session->id(), body.at("key").get<std::string>(), body.at("respectUser").get<bool>(),
            body.at("respectDevice").get<bool>());
        answerJson(response, value.empty() ? R"({"d":null})" : nlohmann::json{{"d", value}}.dump());
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

// The answer leaves once user management has the value on disk; the loop
// serves other requests meanwhile. A value that user management refuses is
// 400 with the reason and changes nothing; one it could not write is 503.
void UserManagementHandling::onSaveUserData(Web::Request const& request, Web::Response& response,
                                            std::shared_ptr<Session> const& session) {
    try {
        auto const body = jsonBody(request);
        broker->getUserManagementService()->setUserData(
            session->id(), body.at("key").get<std::string>(), body.at("value").get<std::string>(),
            body.at("respectUser").get<bool>(), body.at("respectDevice").get<bool>(),
            [later = response.later()](UserServerError code) {
                Web::Response answer;
                if (code == UserServerError::Ok) {
                    answerJson(answer, R"({"d":null})");
                } else if (code == UserServerError::InvalidData) {
                    answerFailure(answer, "user data not stored: it would pass the bound of the user data");
                } else {
                    answer.refuse(503, "user data not stored: user management could not store it");
                }
                later(std::move(answer));
            });
    } catch (std::exception const& error) {
        answerUnreadable(response, error);
    }
}

}  // namespace OstrelIot::TessalWebserver
