/*
 * Drives the project routes over HTTP against a running server and checks both the answers and
 * what they cause: the current project, the project folders, projects.json and the recorded
 * restarts. The fixture adds two projects to "default" and makes "plant" the current one. Work
 * that a route hands to the system loop may still be pending when the answer arrives, so most
 * tests call drainSystemLoop() before they look at the effects. The first test uses the plain
 * server fixture and covers access to the protected routes as a whole.
 */
#include "SystemStateServerFixture.hpp"

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using nlohmann::json;

namespace {

// Starts each test with "plant" (6.4.4) running and "line2" (6.5.0) installed but not yet used,
// one older and one newer than the runtime's 6.4.5.0.
class ProjectRoutesTest : public SystemStateServerTest {
protected:
    void SetUp() override {
        SystemStateServerTest::SetUp();
        installProject("plant", "6.4.4");
        installProject("line2", "6.5.0");
        newProjectHelper()->setCurrentProject("plant");
        token = accessToken();
    }

    // A folder with this one file is enough to count as an installed project; buildVersion is
    // where its version is read from.
    static void installProject(std::string const& name, std::string const& version) {
        OstrelIot::Testing::writeTextFile(folder(OstrelIotDirectory::Projects) / name / "RorEdur" / "config.js",
                                          "var config = { buildVersion: '" + version + "' };\n");
    }
    static std::string currentProject() { return newProjectHelper()->getCurrentProjectName(); }

    std::string token;
};

// An arraySize of 0 stands for a plain tag, which counts as one.
TagDefinition definition(std::string name, std::string driver, std::uint32_t arraySize = 0) {
    TagDefinition made;
    made.name = std::move(name);
    made.driver = std::move(driver);
    made.arraySize = arraySize;
    return made;
}

}  // namespace

TEST_F(SystemStateServerTest, ProtectedRoutesRunOnlyWithAValidAccessToken) {
    struct Route {
        char const* method;
        char const* path;
        char const* body;
    };
    // The order matters for the second pass below: switchProject has made "default" the running
    // project by the time its deletion is tried.
    Route const routes[] = {
        {"GET", "/api/project", ""},
        {"GET", "/api/projects", ""},
        {"POST", "/api/switchProject", R"({"name":"default"})"},
        {"POST", "/api/project/getdata", ""},
        {"POST", "/api/project/delete", R"({"name":"default"})"},
        {"POST", "/api/project/unload", ""},
        {"GET", "/api/sessions", ""},
        {"POST", "/api/closeSession", R"({"sessionId":1})"},
        {"GET", "/api/services", ""},
        {"GET", "/api/rorEdurConfig/", ""},
    };
    auto const valid = accessToken();
    for (auto const& route : routes) {
        // No header at all, a token with one character too many, and a good token without the word
        // and blank that must come before it.
        for (std::vector<std::string> const& headers :
             {std::vector<std::string>{}, {"authorization: Bearer " + valid + "x"}, {"authorization: " + valid}}) {
            auto const refused = call({route.method, route.path, route.body, headers});
            EXPECT_EQ(refused.status, 401u) << route.path;
            // Comparing the whole map shows that a refusal carries no body and no further header.
            EXPECT_EQ(refused.headers, (std::map<std::string, std::string>{{"content-length", "0"}})) << route.path;
        }
    }
    // A refused request that had still queued its work would show up only after the loop has run,
    // so the checks for no effect come after this.
    drainSystemLoop();
    EXPECT_EQ(calls(operatorServer).count("removeSession"), 0u);
    EXPECT_TRUE(store->steps().empty());
    // With the token every route runs; the deletion of the running
    // "default" is then refused for itself (no other project would run).
    for (auto const& route : routes) {
        auto const expected = std::string(route.path) == "/api/project/delete" ? 409u : 200u;
        EXPECT_EQ(call({route.method, route.path, route.body, withToken(valid)}).status, expected) << route.path;
    }
}

TEST_F(ProjectRoutesTest, ProjectStateCountsTagElementsAndDriversAndComparesTheVersions) {
    // Level counts 10 and Pump, Valve and Flag one each, 13 in all, while DefaultNumericVariable
    // is left out. The drivers are modbus and opcua, 2, since "Merker" is not counted as one.
    calls(tagDefinitions)
        .setAnswer(
            "getTagDefinitions",
            std::vector<TagDefinition>{definition("Level", "driver-modbus", 10), definition("Pump", "driver-modbus"),
                                       definition("Valve", "driver-opcua"), definition("Flag", "Merker"),
                                       definition("DefaultNumericVariable", "Merker")});
    // State 1 means the project is older than the runtime, here 6.4.4 against 6.4.5. The answer
    // can be compared as text because the JSON library writes keys in alphabetical order.
    auto const expected = R"({"drivers":2,"minProjectVersion":"6.4.5.0","minRuntimeVersion":"6.4.4","name":"plant",)"
                          R"("projectVersion":"6.4.4","runtimeVersion":"6.4.5.0","state":1,"tags":13})";
    auto const answer = get("/api/project", token);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, expected);
    EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8");
    // This route takes no input, so a body that is not JSON must not disturb it.
    EXPECT_EQ(post("/api/project/getdata", "not json at all", token).body, expected);

    auto names = json::parse(get("/api/projects", token).body).get<std::vector<std::string>>();
    // Sorted because the order of the answer is not what is tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"default", "line2", "plant"}));

    // Every element of an array counts; the default variables do not.
    calls(tagDefinitions)
        .setAnswer("getTagDefinitions",
                   std::vector<TagDefinition>{definition("History", "Merker", 10), definition("Pump", "driver-modbus"),
                                              definition("DefaultNumericVariable", "Merker"),
                                              definition("StaticBooleanOn", "Merker", 3)});
    // History gives 10 and Pump 1; StaticBooleanOn is left out with all three of its elements.
    EXPECT_EQ(json::parse(get("/api/project", token).body).at("tags"), 11);

    // A failing tag definition store is answered, not left hanging.
    calls(tagDefinitions).setFailure("getTagDefinitions", "Service not started");
    EXPECT_EQ(get("/api/project", token).status, 500u);
    EXPECT_TRUE(log.contains("system: Request GET ^/api/project/?$ failed: Service not started"));
}

TEST_F(ProjectRoutesTest, SwitchUnloadAndDeleteReachTheHostOnlyForInstalledProjects) {
    EXPECT_EQ(post("/api/switchProject", R"({"name":"line2"})", token).status, 200u);
    drainSystemLoop();
    EXPECT_EQ(currentProject(), "line2");
    EXPECT_EQ(store->steps(), std::vector<std::string>{"restart"});

    auto const projectsFile = folder(OstrelIotDirectory::Projects) / "projects.json";
    auto const listBefore = OstrelIot::Testing::readTextFile(projectsFile);
    // Empty and dot names, names with a slash, an unknown project, a number as name, a missing
    // "name" and a body that is not JSON. Names such as "../plant" matter most: joined to the
    // projects folder unchecked, they would lead a deletion outside it.
    for (std::string body :
         {R"({"name":""})", R"({"name":"."})", R"({"name":".."})", R"({"name":"a/b"})", R"({"name":"../plant"})",
          R"({"name":"plant/"})", R"({"name":"nope"})", R"({"name":5})", R"({"project":"plant"})", "plant"}) {
        EXPECT_EQ(post("/api/switchProject", body, token).status, 400u) << body;
        EXPECT_EQ(post("/api/project/delete", body, token).status, 400u) << body;
    }
    drainSystemLoop();
    // Still the one restart from the switch above, so none of the refused requests caused another.
    EXPECT_EQ(store->steps(), std::vector<std::string>{"restart"});
    EXPECT_EQ(OstrelIot::Testing::readTextFile(projectsFile), listBefore);
    EXPECT_TRUE(std::filesystem::exists(folder(OstrelIotDirectory::Projects) / "plant"));

    // "plant" is no longer the running project since the switch to "line2", so it can go without a
    // restart.
    EXPECT_EQ(post("/api/project/delete", R"({"name":"plant"})", token).status, 200u);
    drainSystemLoop();
    EXPECT_FALSE(std::filesystem::exists(folder(OstrelIotDirectory::Projects) / "plant"));
    EXPECT_EQ(currentProject(), "line2");
    // A deleted project leaves the list on disk too.
    EXPECT_EQ(json::parse(OstrelIot::Testing::readTextFile(projectsFile)), json::array({"line2"}));

    EXPECT_EQ(post("/api/project/unload", "", token).status, 200u);
    drainSystemLoop();
    EXPECT_EQ(currentProject(), "default");
    // One restart for the switch and one for the unload; the deletion in between added none.
    EXPECT_EQ(store->steps(), (std::vector<std::string>{"restart", "restart"}));
}

// The answer comes once the change is on disk: a client that reads the
// project list the moment it has its 200 finds the change there.
TEST_F(ProjectRoutesTest, SwitchAndDeleteAnswerOnlyOnceTheChangeIsOnDisk) {
    auto const projectsFile = folder(OstrelIotDirectory::Projects) / "projects.json";
    // Installed while the server is already running, so the switch has to find it without a
    // restart.
    installProject("line3", "6.4.5");
    EXPECT_EQ(post("/api/switchProject", R"({"name":"line3"})", token).status, 200u);
    // Read without drainSystemLoop() first, as draining would let a late write finish and hide it.
    // "line2" is absent because the list holds projects that have been current, not all that are
    // installed.
    EXPECT_EQ(json::parse(OstrelIot::Testing::readTextFile(projectsFile)), json::array({"line3", "plant"}));
    EXPECT_EQ(post("/api/project/delete", R"({"name":"plant"})", token).status, 200u);
    EXPECT_EQ(json::parse(OstrelIot::Testing::readTextFile(projectsFile)), json::array({"line3"}));
    EXPECT_FALSE(std::filesystem::exists(folder(OstrelIotDirectory::Projects) / "plant"));
    EXPECT_EQ(post("/api/project/unload", "", token).status, 200u);
    EXPECT_EQ(json::parse(OstrelIot::Testing::readTextFile(projectsFile)), json::array({"default", "line3"}));
}

// A switch the project list cannot record (here a folder stands in its
// place) answers 500 with the reason, and the services keep running.
TEST_F(ProjectRoutesTest, ASwitchThatCannotBeWrittenAnswersAnErrorAndRestartsNothing) {
    auto const projectsFile = folder(OstrelIotDirectory::Projects) / "projects.json";
    std::filesystem::remove(projectsFile);
    // The folder inside keeps projects.json from being empty, so neither a rename over it nor a
    // plain remove can clear the way.
    std::filesystem::create_directories(projectsFile / "in-the-way");

    auto const answer = post("/api/switchProject", R"({"name":"line2"})", token);
    EXPECT_EQ(answer.status, 500u);
    // With exceptions off, a body that is not JSON gives a discarded value, which the next line
    // reports together with the body.
    auto const reason = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(reason.is_object()) << answer.body;
    // rfind() from position 0 tests for a prefix; the text after it is the system's own reason and
    // is left open.
    EXPECT_EQ(reason.value("error", "").rfind("Couldn't switch to project \"line2\": ", 0), 0u) << answer.body;
    drainSystemLoop();
    EXPECT_TRUE(store->steps().empty());
    EXPECT_TRUE(std::filesystem::is_directory(projectsFile / "in-the-way"));
}
