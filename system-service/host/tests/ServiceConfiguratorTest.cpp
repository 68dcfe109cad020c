#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/standins/DriverStandin.hpp"
#include "ostrel/standins/Standins.hpp"
#include "ostrel/testing/CallRecorder.hpp"
#include "ostrel/standins/TagDefinitionStoreStandin.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
