// The accounts of the running ostrel-iot program, through its operator
// server: a change answered as done survives a SIGKILL right after the
// answer, no client forges who is logged in, and what interrupted writes and
// uploads left is gone at the next start.
#include "AccountsProgramFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <functional>

using namespace OstrelIot::Testing::Program;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;

namespace {

// The operator front end's form of a new operator for "/CreateOrModifyUser".
nlohmann::json newUser(std::string const& name, std::string const& password, std::string const& description = {}) {
    return userChangeBody(nullptr, name, password, {OPERATORS_GROUP}, description);
}

class AccountsProgram : public AccountsProgramFixture {
protected:
    // A per-user text for every user and session, as a screen saves and
    // reads it.
    static std::optional<HttpAnswer> saveUserData(OperatorSession const& session, std::string const& key,
                                                  std::string const& value) {
        return session.post("/SaveUserData",
                            {{"key", key}, {"value", value}, {"respectUser", false}, {"respectDevice", false}});
    }
    static std::optional<HttpAnswer> readUserData(OperatorSession const& session, std::string const& key) {
        return session.post("/GetUserData", {{"key", key}, {"respectUser", false}, {"respectDevice", false}});
    }
};

// Each change is answered 0 and the program is killed at once: after the
// next start the change holds.
TEST_F(AccountsProgram, AChangeAnsweredDoneSurvivesASigkillRightAfterTheAnswer) {
    struct Case {
        char const* what;
        std::function<std::optional<HttpAnswer>(OperatorSession const&)> change;
        char const* answer;
        std::function<bool(OperatorSession const&)> holds;
    };
    std::vector<Case> const cases{
        {"a new password",
         [](auto const& session) {
             return session.post("/ChangeUserPassword",
                                 {{"name", "operator"}, {"oldPassword", "operator"}, {"newPassword", "Operator-7"}});
         },
         R"({"d":0})",
         [](auto const& session) {
             return loginCode(session, "operator", "Operator-7") == 0 &&
                    loginCode(session, "operator", "operator") == 2;
         }},
        {"a new user",
         [](auto const& session) { return session.post("/CreateOrModifyUser", newUser("carl", "Carl-1234")); },
         R"({"d":"{\"errorCode\":0,\"userId\":\"\"}"})",
         [](auto const& session) {
             // The password stored at run time is the digest of the text sent.
             return loginCode(session, "carl", "Carl-1234") == 0;
         }},
        {"a deleted user",
         [](auto const& session) {
             return session.post("/DeleteUser", {{"id", GUEST_ID}});
         },
         R"({"d":0})",
         [](auto const& session) {
             auto const list = session.post("/GetUserList", nlohmann::json::object());
             return list && list->status == 200 && list->body.find("guest") == std::string::npos &&
                    list->body.find("operator") != std::string::npos;
         }},
    };
    for (auto const& c : cases) {
        program = installation.start({}, c.what);
        auto session = adminSession();
        ASSERT_TRUE(session) << c.what << ": no admin login\n" << program->logTail();
        auto const answer = c.change(*session);
        program->signal(SIGKILL);
        ASSERT_TRUE(answer && answer->body == c.answer) << c.what << ": " << describe(answer);
        ASSERT_TRUE(program->waitForExit());

        program = installation.start({}, std::string(c.what) + " again");
        session = adminSession();
        ASSERT_TRUE(session) << c.what << ": no admin login after the restart\n" << program->logTail();
        EXPECT_TRUE(c.holds(*session)) << c.what << " was lost with the kill";
        EXPECT_EQ(program->stop(), 0) << program->logTail();
        program.reset();
    }
}

// An administrator deletes a user while the project's user file cannot be
// replaced (the test runs as root, whom no mode stops: a link that leads out
// of the project, which the program never writes through, or a folder in
// the file's place). The deletion answers 99, both user files and the list
// of users stay as they were, and the log says which file and why. Once the
// file is back the same deletion answers 0.
TEST_F(AccountsProgram, ADeletionTheProjectsUserFileCannotTakeAnswers99AndChangesNothing) {
    auto const projectFile = installation.projects / "ExamplePlant" / "UserManagementConfig.json";
    auto const runtimeFile = installation.databases / "ExamplePlant" / "UserManagementConfigRuntime.json";
    auto const projectText = readTextFile(projectFile);
    auto const outside = installation.root / "UserManagementConfig.json";
    writeTextFile(outside, projectText);
    struct Case {
        char const* what;
        std::function<void()> spoil;
        char const* reason;
    };
    std::vector<Case> const cases{
        {"a link out of the project", [&] { std::filesystem::create_symlink(outside, projectFile); },
         "refuses to replace a link that leads out of the project folder"},
        {"a folder in the file's place", [&] { writeTextFile(projectFile / "inside", ""); }, "it is no file"},
    };
    program = installation.start();
    auto session = adminSession();
    ASSERT_TRUE(session) << program->logTail();
    auto const listsGuest = [&] {
        auto const list = session->post("/GetUserList", nlohmann::json::object());
        return list && list->status == 200 && list->body.find("guest") != std::string::npos;
    };
    auto const runtimeHoldsGuest = [&] {
        return std::filesystem::exists(runtimeFile) && readTextFile(runtimeFile).find(GUEST_ID) != std::string::npos;
    };
    // A failed login is written to the runtime file behind the loop, with
    // every user (a login alone writes nothing).
    {
        OperatorSession other(*program);
        ASSERT_TRUE(other) << program->logTail();
        EXPECT_EQ(loginCode(other, "operator", "not the password"), 2);
    }
    ASSERT_TRUE(eventually(runtimeHoldsGuest, 20s)) << program->logTail();
    for (auto const& c : cases) {
        std::filesystem::remove(projectFile);
        c.spoil();
        auto const answer = session->post("/DeleteUser", {{"id", GUEST_ID}});
        EXPECT_TRUE(answer && answer->body == R"({"d":99})") << c.what << ": " << describe(answer);
        EXPECT_TRUE(
            program->waitForNext("user-management: Couldn't write user definitions to " + projectFile.string() + ": "))
            << c.what;
        EXPECT_NE(program->log().find(c.reason), std::string::npos) << c.what << "\n" << program->logTail();
        EXPECT_EQ(readTextFile(outside), projectText) << c.what;
        EXPECT_TRUE(runtimeHoldsGuest()) << c.what << ": the runtime file dropped the user";
        EXPECT_TRUE(listsGuest()) << c.what;
        std::filesystem::remove_all(projectFile);
    }

    writeTextFile(projectFile, projectText);
    auto const answer = session->post("/DeleteUser", {{"id", GUEST_ID}});
    EXPECT_TRUE(answer && answer->body == R"({"d":0})") << describe(answer);
    EXPECT_FALSE(listsGuest());
    EXPECT_EQ(readTextFile(projectFile).find(GUEST_ID), std::string::npos);
    EXPECT_FALSE(runtimeHoldsGuest());
}

// An anonymous screen writes who is logged in, a group's flag, an alert
// count and the version: none of it is taken; a tag of the project is.
TEST_F(AccountsProgram, AScreenCannotForgeTheLoginStateNorOtherValuesOfTheSystem) {
    program = installation.start();
    OperatorSession session(*program);
    ASSERT_TRUE(session);
    OperatorScreen screen(session);
    // Element ids: the type, the file index and the element.
    struct Case {
        char const* what;
        char const* element;
        nlohmann::json forged;
    };
    std::vector<Case> const cases{
        {"the online flag", "1_3_0", true},
        {"the user's full name", "3_2_0", "Forged Admin"},
        {"the administrators' flag", "1_9_0", true},
        {"the operators' flag", "1_10_0", true},
        {"the alert count", "2_3_0", 99},
        {"the runtime version", "3_1_0", "0.0.0.0"},
    };
    nlohmann::json ids = nlohmann::json::array({"2_13_0"});
    for (auto const& c : cases) ids.push_back(c.element);
    auto const known = [](OperatorScreen::Elements const& elements) {
        auto const found = elements.find("2_13_0");
        return found != elements.end() && found->second["Error"] != -15;
    };
    bool registered = false;
    for (auto const until = std::chrono::steady_clock::now() + 60s;
         !registered && std::chrono::steady_clock::now() < until;) {
        auto const answer = session.post("/RegisterTags", {{"tagIds", ids}});
        ASSERT_TRUE(answer && answer->status == 200) << describe(answer);
        registered = screen.shows(known, 2s);
    }
    ASSERT_TRUE(registered) << screen.describe();
    // Wait until user management has claimed its tags: it does so when the
    // definitions reach it, which a first login shows.
    ASSERT_TRUE(eventually([&] { return loginCode(session, "nobody", "x") == 2; }, 20s));
    session.post("/UserLogout", nlohmann::json::object());

    for (auto const& c : cases) {
        auto const answer = session.post("/WriteTag", {{"tagId", c.element}, {"value", c.forged}});
        EXPECT_TRUE(answer && answer->status == 200) << c.what << ": " << describe(answer);
    }
    // The session's own tag, written last: once it shows, every write
    // before it has been pushed or dropped.
    ASSERT_TRUE(session.post("/WriteTag", {{"tagId", "2_13_0"}, {"value", 4242}}));
    ASSERT_TRUE(screen.shows([](auto const& elements) { return OperatorScreen::is(elements, "2_13_0", 4242); }))
        << screen.describe();
    for (auto const& c : cases) {
        bool forged = false;
        screen.shows([&](auto const& elements) {
            forged = OperatorScreen::is(elements, c.element, c.forged);
            return true;
        });
        EXPECT_FALSE(forged) << c.what << " took the forged value; pushed:\n" << screen.describe();
    }
}

// What a crash left in the folders the program writes: the new files of
// writes it interrupted (one of them a copy of the users with their
// password digests), in the databases folder too, wherever "-d" puts it,
// and the part of an upload. Only the names the program itself gives go.
TEST_F(AccountsProgram, WhatInterruptedWritesAndUploadsLeftIsRemovedAtTheStart) {
    struct Case {
        std::filesystem::path path;
        bool removed;
    };
    std::vector<Case> const cases{
        {installation.databases / "ExamplePlant" / ".UserManagementConfigRuntime.json.4711-3.tmp", true},
        {installation.databases / "ExamplePlant" / ".alert-logger.db.4711-4.tmp", true},
        {installation.userData / "projectTransfer" / "RorEdur" / "config.js", true},
        {installation.projects / ".incoming" / "ExamplePlant" / "Tags.json", true},
        {installation.databases / "ExamplePlant" / "notes.tmp", false},
        {installation.databases / "ExamplePlant" / ".notes.tmp", false},
        {installation.userData / "projectTransferNotes" / "keep.txt", false},
    };
    for (auto const& c : cases) writeTextFile(c.path, "left by a crash");
    program = installation.start();
    ASSERT_TRUE(program->operatorPort()) << program->logTail();
    for (auto const& c : cases) {
        EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
    }
    EXPECT_FALSE(std::filesystem::exists(installation.userData / "projectTransfer"));
    EXPECT_FALSE(std::filesystem::exists(installation.projects / ".incoming"));
}

// A user record beyond its bounds is refused as a request the server cannot
// read, and nothing of it is kept.
TEST_F(AccountsProgram, AUserRecordBeyondItsBoundsIsRefusedWith400) {
    program = installation.start();
    auto session = adminSession();
    ASSERT_TRUE(session) << program->logTail();
    auto const refused =
        session->post("/CreateOrModifyUser", newUser("dora", "Dora-1234", std::string(200 * 1024, 'x')));
    EXPECT_TRUE(refused && refused->status == 400) << describe(refused);
    auto const list = session->post("/GetUserList", nlohmann::json::object());
    ASSERT_TRUE(list && list->status == 200);
    EXPECT_EQ(list->body.find("dora"), std::string::npos);
}

// A saved value is in the user data file when the save is answered, and so
// survives a SIGKILL right after the answer. The second save comes within
// the second in which saves share a write: its answer waits for that write.
// A value past the bound of the user data is refused with 400 and changes
// nothing.
TEST_F(AccountsProgram, ASavedValueIsOnDiskWhenAnsweredAndARefusedOneChangesNothing) {
    program = installation.start({}, "saving");
    auto session = adminSession();
    ASSERT_TRUE(session) << program->logTail();
    auto const file = installation.projects / "ExamplePlant" / "UserData.json";
    auto const save = [&](std::string const& key, std::string const& value) {
        return session->post("/SaveUserData",
                             {{"key", key}, {"value", value}, {"respectUser", false}, {"respectDevice", false}});
    };
    auto const storedValue = [&](std::string const& key) -> nlohmann::json {
        if (!std::filesystem::exists(file)) return nullptr;
        auto const stored = nlohmann::json::parse(readTextFile(file), nullptr, false);
        if (!stored.is_object()) return nullptr;
        auto const values = stored.value("", nlohmann::json::array());
        for (auto const& slot : values) {
            if (slot.at(0) == 0 && slot.at(1).contains(key)) return slot.at(1).at(key);
        }
        return nullptr;
    };
    for (auto const& [key, value] : {std::pair{"first", "one"}, std::pair{"second", "two"}}) {
        auto const answer = save(key, value);
        auto const onDisk = storedValue(key);
        ASSERT_TRUE(answer && answer->status == 200 && answer->body == R"({"d":null})") << describe(answer);
        EXPECT_EQ(onDisk, value) << key << " not in the file when answered";
    }

    auto const before = readTextFile(file);
    auto const refused = save("big", std::string(70 * 1024, 'x'));
    EXPECT_TRUE(refused && refused->status == 400 && !refused->body.empty()) << describe(refused);
    EXPECT_EQ(readTextFile(file), before);
    auto const read = session->post("/GetUserData", {{"key", "big"}, {"respectUser", false}, {"respectDevice", false}});
    EXPECT_TRUE(read && read->status == 200 && read->body == R"({"d":null})") << describe(read);

    auto const last = save("third", "three");
    program->signal(SIGKILL);
    ASSERT_TRUE(last && last->status == 200) << describe(last);
    ASSERT_TRUE(program->waitForExit());
    program = installation.start({}, "saved");
    session = adminSession();
    ASSERT_TRUE(session) << program->logTail();
    for (auto const& [key, value] :
         {std::pair{"first", "one"}, std::pair{"second", "two"}, std::pair{"third", "three"}}) {
        auto const kept =
            session->post("/GetUserData", {{"key", key}, {"respectUser", false}, {"respectDevice", false}});
        EXPECT_TRUE(kept && kept->status == 200 && kept->body == (nlohmann::json{{"d", value}}.dump()))
            << key << " was lost with the kill: " << describe(kept);
    }
}

// A save whose file cannot be written (the test runs as root, whom no mode
// stops: a folder in the file's place) answers 503 and changes nothing: the
// value read back is still the one before it, and the next save that is
// written does not store it either.
TEST_F(AccountsProgram, ASaveThatCannotBeWrittenAnswers503AndChangesNothing) {
    program = installation.start();
    auto session = adminSession();
    ASSERT_TRUE(session) << program->logTail();
    auto const file = installation.projects / "ExamplePlant" / "UserData.json";
    auto const valueIs = [&](std::string const& key, std::string const& value) {
        auto const read = readUserData(*session, key);
        return read && read->status == 200 && read->body == nlohmann::json{{"d", value}}.dump();
    };
    auto const saved = saveUserData(*session, "layout", "first");
    ASSERT_TRUE(saved && saved->status == 200) << describe(saved);
    auto const before = readTextFile(file);

    std::filesystem::remove(file);
    writeTextFile(file / "inside", "");
    auto const failed = saveUserData(*session, "layout", "second");
    EXPECT_TRUE(failed && failed->status == 503) << describe(failed);
    EXPECT_TRUE(valueIs("layout", "first")) << describe(readUserData(*session, "layout"));

    std::filesystem::remove_all(file);
    writeTextFile(file, before);
    auto const next = saveUserData(*session, "other", "x");
    ASSERT_TRUE(next && next->status == 200) << describe(next);
    EXPECT_TRUE(valueIs("layout", "first")) << describe(readUserData(*session, "layout"));
    auto const stored = nlohmann::json::parse(readTextFile(file));
    ASSERT_TRUE(stored.contains("")) << stored.dump();
    auto const& slot = stored.at("").at(0);
    EXPECT_EQ(slot.at(0), 0) << stored.dump();
    EXPECT_EQ(slot.at(1).value("layout", ""), "first") << stored.dump();
    EXPECT_EQ(slot.at(1).value("other", ""), "x") << stored.dump();
}

}  // namespace
