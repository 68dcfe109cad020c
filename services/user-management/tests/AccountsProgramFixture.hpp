#pragma once

// The running ostrel-iot program with the example project, driven through
// its operator server as the operator front end drives it: sessions logged
// in as a user, the answers of a login and of a user change, and new users.
// Shared by the tests of the accounts and of the logins.
#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::Testing::Program {

// The example project's groups and users.
inline constexpr char const* ADMINISTRATORS_GROUP = "737d261a-ad75-417b-a2b7-52918726e03e";
inline constexpr char const* OPERATORS_GROUP = "f8cfbf3b-a717-4147-853b-4b3b192d239f";
inline constexpr char const* OPERATOR_ID = "9df6ff91-e90b-4f4d-86f2-0c4a4728bccd";
inline constexpr char const* GUEST_ID = "c821ba7e-c132-465f-a162-0d2b236d46c4";
inline constexpr char const* SERVICE_ID = "e91c3a57-2d8b-4b60-a7f4-3c5e9d02b1a6";

class AccountsProgramFixture : public ::testing::Test {
protected:
    Installation installation;
    std::unique_ptr<RunningProgram> program;

    void TearDown() override {
        if (program && program->alive()) {
            EXPECT_EQ(program->stop(), 0) << program->logTail();
        }
    }

    // The text the operator front end sends as the password at a login.
    static std::string loginText(std::string const& password) {
        return Base64Hasher::hash(password, Base64HasherType::Sha1);
    }

    // A session of the running program, logged in as the admin once user
    // management holds the project's users and groups: the host hands them
    // over one after the other, and a user change that names a group user
    // management does not hold yet is refused.
    std::optional<OperatorSession> adminSession() const {
        OperatorSession session(*program);
        if (!session) return std::nullopt;
        if (!eventually([&] { return loginCode(session, "admin", "admin") == 0; }, 20s)) return std::nullopt;
        auto const holdsGroups = [&] {
            auto const groups = session.post("/GetUserGroupList", nlohmann::json::object());
            return groups && groups->status == 200 && groups->body.find(ADMINISTRATORS_GROUP) != std::string::npos &&
                   groups->body.find(OPERATORS_GROUP) != std::string::npos;
        };
        if (!eventually(holdsGroups, 20s)) return std::nullopt;
        return session;
    }
    // A new session logged in as the user.
    std::optional<OperatorSession> loggedIn(std::string const& name, std::string const& password) const {
        OperatorSession session(*program);
        if (!session || loginCode(session, name, password) != 0) return std::nullopt;
        return session;
    }
    // The "errorCode" of a login's answer (or of a user change's, in the same
    // envelope); none when the answer is no such answer.
    static std::optional<int> loginCode(OperatorSession const& session, std::string const& name,
                                        std::string const& password) {
        return loginCodeOf(session.post("/UserLogin", {{"name", name}, {"password", loginText(password)}}));
    }
    static std::optional<int> loginCodeOf(std::optional<HttpAnswer> const& answer) {
        if (!answer || answer->status != 200) return std::nullopt;
        auto const envelope = nlohmann::json::parse(answer->body, nullptr, false);
        if (!envelope.contains("d") || !envelope["d"].is_string()) return std::nullopt;
        auto const inner = nlohmann::json::parse(envelope["d"].get<std::string>(), nullptr, false);
        if (!inner.contains("errorCode") || !inner["errorCode"].is_number_integer()) return std::nullopt;
        return inner["errorCode"].get<int>();
    }

    static std::optional<HttpAnswer> change(OperatorSession const& session, nlohmann::json const& form) {
        return session.post("/CreateOrModifyUser", userChangeBody(form));
    }
    // The "errorCode" of a user change's answer, or its HTTP status when
    // that is not 200 (-1: no answer).
    static int changeCode(std::optional<HttpAnswer> const& answer) {
        if (!answer) return -1;
        if (answer->status != 200) return answer->status;
        return loginCodeOf(answer).value_or(-1);
    }
    // The new user's ID, once the session has created him.
    static std::optional<std::string> create(OperatorSession const& session, std::string const& name,
                                             std::string const& password, std::vector<std::string> const& groups) {
        if (changeCode(change(session, userForm(nullptr, name, password, groups))) != 0) return std::nullopt;
        auto const list = session.post("/GetUserList", nlohmann::json::object());
        if (!list || list->status != 200) return std::nullopt;
        for (auto const& user : nlohmann::json::parse(nlohmann::json::parse(list->body)["d"].get<std::string>())) {
            if (user["name"] == name) return user["id"].get<std::string>();
        }
        return std::nullopt;
    }
};

}  // namespace OstrelIot::Testing::Program
