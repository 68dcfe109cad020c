#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/standins/DataLoggerStandin.hpp"
#include "ostrel/standins/DriverStandin.hpp"
#include "ostrel/standins/Standins.hpp"
#include "ostrel/testing/CallRecorder.hpp"
#include "ostrel/standins/TagDefinitionStoreStandin.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using OstrelIot::Testing::exampleProjectFolder;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;

namespace {

std::filesystem::path const EXAMPLE = exampleProjectFolder();

struct TagDefinitionLoading : ::testing::Test {
    HostFolders folders;
    std::shared_ptr<IService> store = Standins::TagDefinitionStoreStandin::create();
    Standins::CallRecorder& calls = Standins::recorderOf(*store);

    std::filesystem::path tags() const { return folders.project() / "Tags.json"; }
    std::filesystem::path runtimeTags() const { return folders.project() / "TagsRuntime.json"; }

    void configure() {
        newServiceConfigurator().configureTagDefinitions("tag-definition-store",
                                                         dynamic_cast<ITagDefinitionService&>(*store));
    }
    std::vector<TagDefinition> received() const {
        return std::get<0>(calls.lastArguments<std::vector<TagDefinition>>("setTagDefinitions"));
    }
    // One definition in the runtime file's own form.
    std::string oneRuntimeDefinition() const {
        auto const designer = nlohmann::json::parse(readTextFile(EXAMPLE / "Tags.json"));
        auto definition = TessalWebTagDefinitionConverter::fromJson(designer.at("Tags").at(5));
        definition.name = "FromRuntime";
        return nlohmann::json::array({TagDefinitionConverter::toJson(definition)}).dump(4);
    }
};

}  // namespace

TEST_F(TagDefinitionLoading, RuntimeFileWinsWhenItHoldsDefinitions) {
    std::filesystem::copy_file(EXAMPLE / "Tags.json", tags());
    writeTextFile(runtimeTags(), oneRuntimeDefinition());
    configure();
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].name, "FromRuntime");

    writeTextFile(runtimeTags(), "[]");
    configure();
    auto const designerCount = nlohmann::json::parse(readTextFile(tags())).at("Tags").size();
    EXPECT_EQ(received().size(), designerCount);
}

// The runtime file is read one definition at a time: one of 40,000 small
// definitions (16 MB, whose tree read whole would pass the bound of a file's
// tree) is taken whole, not refused for the designer's.
TEST_F(TagDefinitionLoading, ARuntimeFileOfManySmallDefinitionsIsTakenWhole) {
    std::filesystem::copy_file(EXAMPLE / "Tags.json", tags());
    auto const one = nlohmann::json::parse(oneRuntimeDefinition()).at(0).dump(4);
    std::string text = "[";
    for (int i = 0; i < 40'000; ++i) text += (i == 0 ? "\n" : ",\n") + one;
    writeTextFile(runtimeTags(), text + "\n]\n");
    ASSERT_THROW(readJsonWithin(FileHandling(), runtimeTags(), ProjectFileBounds::MAX_DEFINITION_FILE_BYTES),
                 FileTooLarge);
    LogCapture log;
    configure();
    ASSERT_EQ(received().size(), 40'000u);
    EXPECT_EQ(received().back().name, "FromRuntime");
    EXPECT_FALSE(log.contains("Couldn't")) << log.dump();
}

TEST_F(TagDefinitionLoading, NoFileGivesAnEmptyListAndATraceLine) {
    LogCapture log;
    configure();
    EXPECT_EQ(calls.count("setTagDefinitions"), 1u);
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(log.containsExactly(
        "system: Couldn't configure tag definitions for tag-definition-store. Tags.json and TagsRuntime.json in " +
        folders.project().string() + " do not contain tag definitions"))
        << log.dump();
}

// A broken file must never cost the definitions changed at run time: the tag
// store rewrites "TagsRuntime.json" with whatever list it is handed.
TEST_F(TagDefinitionLoading, BrokenFileLeavesTheRuntimeFileAlone) {
    auto const runtime = oneRuntimeDefinition();
    for (std::string const broken : {"{ not json", R"({"NoTags": []})", R"({"Tags": [{"Type": "Boolean"}]})"}) {
        calls.clear();
        writeTextFile(tags(), broken);
        writeTextFile(runtimeTags(), runtime);
        LogCapture log;
        configure();
        ASSERT_EQ(calls.count("setTagDefinitions"), 1u) << broken;
        EXPECT_EQ(received().size(), 1u) << "the runtime file stays in force";
        EXPECT_TRUE(log.contains("system: Couldn't read Tags.json for tag-definition-store")) << log.dump();
        EXPECT_EQ(readTextFile(runtimeTags()), runtime);

        // Nothing to fall back on: the store keeps what it has.
        calls.clear();
        std::filesystem::remove(runtimeTags());
        configure();
        EXPECT_EQ(calls.count("setTagDefinitions"), 0u) << broken;
        EXPECT_TRUE(log.contains("system: Couldn't configure tag definitions for tag-definition-store. Error:"));
    }

    // With both files broken the runtime file stays where it is.
    writeTextFile(runtimeTags(), "[ broken");
    calls.clear();
    configure();
    EXPECT_EQ(calls.count("setTagDefinitions"), 0u);
    EXPECT_EQ(readTextFile(runtimeTags()), "[ broken");
}

// A project's designer file is read whole, and its tree takes several times
// its bytes; a runtime file one definition at a time, each taking several
// times its bytes: one past its bound is refused, with a line naming it, and
// the other file of its kind is used as for a file that cannot be read. Past
// its bound of text (valid JSON padded with blanks, refused unread), or
// within it but of so many small values that its tree (the runtime file's:
// that of one definition) would pass the bound of a file's tree (refused once
// that much of it is built).
TEST_F(TagDefinitionLoading, AFilePastItsBoundIsRefusedWithALineNamingIt) {
    auto const padded = [](std::string text) {
        text.resize(ProjectFileBounds::MAX_DEFINITION_FILE_BYTES + 1, ' ');
        return text;
    };
    // 8 MiB of small objects, some 170 MB of tree, in a member of their own
    // in the last object: the designer file's, the runtime file's definition.
    auto const smallObjects = [](std::string text) {
        std::string objects;
        for (int i = 0; i < 8 * 1024 * 1024 / 16; ++i) objects += R"(,{"a":1,"b":[0]})";
        return text.insert(text.find_last_of('}'), R"(,"pad":[0)" + objects + "]");
    };
    auto const designer = readTextFile(EXAMPLE / "Tags.json");
    auto const designerCount = nlohmann::json::parse(designer).at("Tags").size();
    struct Past {
        char const* what;
        std::function<std::string(std::string)> make;
        // What the line says of a file of that name and size.
        std::function<std::string(std::string const& file, std::size_t bytes)> line;
    } const ways[] = {
        {"past its bound of text", padded,
         [](std::string const& file, std::size_t bytes) {
             return fmt::format(R"("{}" takes {} bytes, at most {})", file, bytes,
                                ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
         }},
        {"past its bound of tree", smallObjects,
         [](std::string const& file, std::size_t bytes) {
             return fmt::format(R"("{}" of {} bytes would take more than {} bytes of memory {}once read)", file, bytes,
                                MAX_JSON_FILE_TREE_BYTES, file == "TagsRuntime.json" ? "for one of its elements " : "");
         }},
    };
    for (auto const& way : ways) {
        SCOPED_TRACE(way.what);
        auto const designerPast = way.make(designer);
        auto const runtimePast = way.make(oneRuntimeDefinition());
        struct Case {
            std::string what;
            std::string tags, runtime;
            std::size_t received;
            std::string line;
            std::string past;
        } const cases[] = {
            {"runtime file", designer, runtimePast, designerCount,
             "system: Couldn't read TagsRuntime.json for tag-definition-store, Tags.json is used; the unreadable file "
             "is kept as TagsRuntime.json.broken-",
             way.line("TagsRuntime.json", runtimePast.size())},
            {"designer file", designerPast, oneRuntimeDefinition(), 1,
             "system: Couldn't read Tags.json for tag-definition-store, TagsRuntime.json is used. Error: " +
                 way.line("Tags.json", designerPast.size()),
             way.line("Tags.json", designerPast.size())},
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            calls.clear();
            writeTextFile(tags(), c.tags);
            writeTextFile(runtimeTags(), c.runtime);
            LogCapture log;
            configure();
            ASSERT_EQ(calls.count("setTagDefinitions"), 1u);
            EXPECT_EQ(received().size(), c.received);
            EXPECT_TRUE(log.contains(c.line)) << log.dump();
            EXPECT_TRUE(log.contains(c.past)) << log.dump();
        }

        // Nothing to fall back on: the store keeps what it has.
        std::filesystem::remove(runtimeTags());
        writeTextFile(tags(), designerPast);
        calls.clear();
        LogCapture log;
        configure();
        EXPECT_EQ(calls.count("setTagDefinitions"), 0u);
        EXPECT_TRUE(log.contains("system: Couldn't configure tag definitions for tag-definition-store. Error: " +
                                 way.line("Tags.json", designerPast.size())))
            << log.dump();
    }
}

// An unreadable runtime file must not leave the store without definitions
// (the drivers would wait for the next switch), nor be lost: the designer's
// file takes over and the broken file is kept beside it under a new name.
TEST_F(TagDefinitionLoading, UnreadableRuntimeFileFallsBackToTheDesignerFileAndIsKept) {
    std::filesystem::copy_file(EXAMPLE / "Tags.json", tags());
    auto const designerCount = nlohmann::json::parse(readTextFile(tags())).at("Tags").size();
    auto const keptFiles = [&] {
        std::map<std::string, std::string> kept;
        for (auto const& entry : std::filesystem::directory_iterator(folders.project())) {
            auto const name = entry.path().filename().string();
            if (name.starts_with("TagsRuntime.json.broken-")) kept[name] = readTextFile(entry.path());
        }
        return kept;
    };
    std::vector<std::string> const broken = {"[ broken", R"({"not": "a list"})", R"([{"id": "2_1"}])", ""};
    for (std::size_t i = 0; i < broken.size(); ++i) {
        calls.clear();
        writeTextFile(runtimeTags(), broken[i]);
        LogCapture log;
        configure();
        ASSERT_EQ(calls.count("setTagDefinitions"), 1u) << broken[i];
        EXPECT_EQ(received().size(), designerCount) << broken[i];
        EXPECT_FALSE(std::filesystem::exists(runtimeTags())) << broken[i];
        // Every earlier kept file is still there, each with its own content.
        auto const kept = keptFiles();
        ASSERT_EQ(kept.size(), i + 1) << broken[i];
        std::vector<std::string> contents;
        for (auto const& [name, content] : kept) contents.push_back(content);
        std::sort(contents.begin(), contents.end());
        auto expected = std::vector<std::string>(broken.begin(), broken.begin() + static_cast<std::ptrdiff_t>(i + 1));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(contents, expected);
        EXPECT_TRUE(
            log.contains("system: Couldn't read TagsRuntime.json for tag-definition-store, Tags.json is "
                         "used; the unreadable file is kept as TagsRuntime.json.broken-"))
            << log.dump();
    }
}

TEST_F(TagDefinitionLoading, FailingSetOperationIsLoggedOnce) {
    std::filesystem::copy_file(EXAMPLE / "Tags.json", tags());
    calls.setFailure("setTagDefinitions", "Service not started");
    LogCapture log;
    configure();
    EXPECT_EQ(calls.count("setTagDefinitions"), 1u);
    EXPECT_TRUE(log.containsExactly(
        "system: Couldn't configure tag definitions for tag-definition-store. Error: Service not started"));
}

// One element of a designer's file that does not convert (a unit the
// loggers do not know, a missing key, a value of the wrong kind) is left out
// with a line naming it; the others are configured.
TEST(DesignerFileElements, AnElementThatDoesNotConvertIsLeftOutAndTheOthersStay) {
    HostFolders folders;
    auto const logger = Standins::DataLoggerStandin::create();
    auto& calls = Standins::recorderOf(*logger);
    auto const file = folders.project() / "DataLoggerConfig.json";
    auto const example = nlohmann::json::parse(readTextFile(EXAMPLE / "DataLoggerConfig.json"));
    auto const good = example.at("dataLoggers").at(0);
    struct Case {
        char const* what;
        nlohmann::json bad;
        char const* line;
    };
    auto changed = [&good](char const* key, nlohmann::json value) {
        auto bad = good;
        bad["guid"] = "0bad0000-1111-2222-3333-444455556666";
        if (value.is_null()) {
            bad.erase(key);
        } else {
            bad[key] = std::move(value);
        }
        return bad;
    };
    for (auto const& c : std::vector<Case>{
             {"an unknown scan unit", changed("scanUnit", "Millisecond"),
              "system: logger definition \"0bad0000-1111-2222-3333-444455556666\" in DataLoggerConfig.json is left "
              "out: scanUnit \"Millisecond\" is none of \"Second\", \"Minute\", \"Hour\""},
             {"a missing scan rate", changed("scanRate", nullptr),
              "system: logger definition \"0bad0000-1111-2222-3333-444455556666\" in DataLoggerConfig.json is left "
              "out: "},
             {"no object", nlohmann::json(7),
              "system: logger definition number 1 in DataLoggerConfig.json is left out: "},
         }) {
        calls.clear();
        writeTextFile(file, nlohmann::json{{"dataLoggers", {c.bad, good}}}.dump());
        LogCapture log;
        newServiceConfigurator().configureLoggerDefinitions("data-logger", dynamic_cast<IDataLoggerService&>(*logger));
        ASSERT_EQ(calls.count("setLoggerDefinitions"), 1u) << c.what << log.dump();
        auto const received = std::get<0>(calls.lastArguments<std::vector<LoggerDefinition>>("setLoggerDefinitions"));
        ASSERT_EQ(received.size(), 1u) << c.what;
        EXPECT_EQ(received[0].id, good.at("guid").get<std::string>()) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what << log.dump();
    }

    // A thousand broken ones: a few lines and a count.
    auto many = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) many.push_back(changed("scanUnit", "Day"));
    many.push_back(good);
    writeTextFile(file, nlohmann::json{{"dataLoggers", many}}.dump());
    LogCapture log;
    newServiceConfigurator().configureLoggerDefinitions("data-logger", dynamic_cast<IDataLoggerService&>(*logger));
    EXPECT_EQ(log.count("is left out"), 10u) << log.dump().substr(0, 2000);
    EXPECT_TRUE(log.contains("system: 990 more logger definition elements in DataLoggerConfig.json are left out"));
}

namespace {

struct ConnectionConfiguration : ::testing::Test {
    HostFolders folders;
    std::shared_ptr<IService> driver = Standins::DriverStandin::create("driver-modbus");
    Standins::CallRecorder& calls = Standins::recorderOf(*driver);
    ServiceConfigurator configurator = newServiceConfigurator();

    std::filesystem::path file() const { return folders.project() / "driver-modbus" / "configuration.json"; }
    void configure() {
        configurator.configureConnections("driver-modbus", dynamic_cast<IConnectionConfigurable&>(*driver));
    }
    Connections received() const { return std::get<0>(calls.lastArguments<Connections>("setConnections")); }
};

}  // namespace

TEST_F(ConnectionConfiguration, FirstOfANameWinsAndOnlyScalarParametersCount) {
    folders.writeJson(file(), nlohmann::json::parse(R"({"serviceParameter": {"connections": [
        {"name": "Plant", "parameters": {"HostAddress": "10.0.0.1", "PortNumber": 502, "Swap": true,
                                          "Nested": {"a": 1}, "List": [1, 2], "Nothing": null}},
        {"name": "Plant", "parameters": {"HostAddress": "10.0.0.2"}},
        {"name": "Dosing", "parameters": {}}
    ]}})"));
    configure();
    EXPECT_EQ(received(), (Connections{{"Dosing", {}},
                                       {"Plant", {{"HostAddress", "10.0.0.1"}, {"PortNumber", 502}, {"Swap", true}}}}));
}

// A project's driver has at most 256 connections of at most 256 parameters
// each: those past the bounds are left out with one line.
TEST_F(ConnectionConfiguration, ConnectionsPastTheirBoundsAreLeftOutWithALine) {
    auto list = nlohmann::json::array();
    nlohmann::json wide = nlohmann::json::object();
    for (int i = 0; i <= 256; ++i) wide[std::to_string(i)] = i;
    list.push_back({{"name", "Wide"}, {"parameters", wide}});
    for (int i = 0; i <= 256; ++i) list.push_back({{"name", fmt::format("c{:03}", i)}, {"parameters", {{"Port", i}}}});
    folders.writeJson(file(), {{"serviceParameter", {{"connections", list}}}});
    LogCapture log;
    configure();
    auto const connections = received();
    EXPECT_EQ(connections.size(), 256u);
    EXPECT_FALSE(connections.contains("Wide"));
    EXPECT_FALSE(connections.contains("c256"));
    EXPECT_TRUE(
        log.contains("system: 2 connection(s) of driver-modbus are left out: a driver has at most 256 "
                     "connections of at most 256 parameters each, and at most 1048576 bytes of settings"))
        << log.dump();

    // 1 MiB of settings: ten connections of 200 KiB take five.
    list = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) {
        list.push_back({{"name", fmt::format("w{}", i)}, {"parameters", {{"Note", std::string(200 * 1024, 'n')}}}});
    }
    folders.writeJson(file(), {{"serviceParameter", {{"connections", list}}}});
    configure();
    EXPECT_EQ(received().size(), 5u);
    EXPECT_TRUE(log.contains("system: 5 connection(s) of driver-modbus are left out")) << log.dump();
}

TEST_F(ConnectionConfiguration, NothingToReadLeavesTheDriverAlone) {
    configure();  // no file
    folders.writeJson(file(), {{"serviceParameter", {{"x", 1}}}});
    configure();
    folders.writeJson(file(), {{"other", 1}});
    configure();
    LogCapture log;
    folders.writeJson(file(), nlohmann::json::parse(R"({"serviceParameter": {"connections": [{"name": 5}]}})"));
    configure();
    EXPECT_EQ(calls.count("setConnections"), 0u);
    EXPECT_TRUE(log.contains("system: Couldn't configure connections for driver-modbus. Error:")) << log.dump();
}

// The file is read at a start within 32 MiB: connections that would make it
// larger (a text within a driver's bounds, written six bytes a control
// character) are refused, before and when they are written, and the file
// stays as it was; the next start reads the connections saved before.
TEST_F(ConnectionConfiguration, ConnectionsWhoseFileTheStartWouldRefuseAreNotWritten) {
    configurator.writeConnections("driver-modbus", {{"Kept", {{"PortNumber", 502}}}});
    auto const before = readTextFile(file());
    Connections const wide{{"Wide", {{"Note", std::string(6 * 1024 * 1024, '\x01')}}}};
    EXPECT_THROW(configurator.checkConnections("driver-modbus", wide), FileTooLarge);
    EXPECT_THROW(configurator.writeConnections("driver-modbus", wide), FileTooLarge);
    EXPECT_EQ(readTextFile(file()), before);
    configure();
    EXPECT_EQ(received(), (Connections{{"Kept", {{"PortNumber", 502}}}}));
}

TEST_F(ConnectionConfiguration, WrittenConnectionsReplaceOnlyTheirMember) {
    folders.writeJson(file(), nlohmann::json::parse(R"({"top": 1, "serviceParameter": {"pollTime": 100,
        "connections": [{"name": "Old", "parameters": {}}]}})"));
    configurator.writeConnections("driver-modbus",
                                  {{"B", {{"PortNumber", 502}, {"Rate", 0.5}}}, {"A", {{"HostAddress", "h"}}}});
    EXPECT_EQ(folders.readJson(file()), nlohmann::json::parse(R"({"top": 1, "serviceParameter": {"pollTime": 100,
        "connections": [{"name": "A", "parameters": {"HostAddress": "h"}},
                        {"name": "B", "parameters": {"PortNumber": 502, "Rate": 0.5}}]}})"));
    EXPECT_NE(readTextFile(file()).find("\"PortNumber\": 502,"), std::string::npos) << "whole numbers stay integers";

    configurator.writeConnections("driver-modbus", {});
    EXPECT_TRUE(folders.readJson(file())["serviceParameter"]["connections"].is_null());
    configure();
    EXPECT_EQ(received(), Connections{});

    // A driver without a project folder gets one.
    configurator.writeConnections("driver-opcua", {{"S", {}}});
    EXPECT_EQ(folders.readJson(folders.project() / "driver-opcua" / "configuration.json"),
              nlohmann::json::parse(R"({"serviceParameter": {"connections": [{"name": "S", "parameters": {}}]}})"));

    // A file of the wrong shape is left as it is.
    writeTextFile(file(), R"({"serviceParameter": [1]})");
    EXPECT_ANY_THROW(configurator.writeConnections("driver-modbus", {{"A", {}}}));
    EXPECT_EQ(readTextFile(file()), R"({"serviceParameter": [1]})");
}
