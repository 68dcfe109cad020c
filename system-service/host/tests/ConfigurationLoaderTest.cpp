/*
 * Checks how the configuration loader combines defaults, the device's own files and the project's
 * files, and what it writes back. Each test sets up HostFolders first, lays out JSON files beneath
 * it, calls a loader and then compares both the returned map and the files on disk. For a service
 * the device's file comes first, and the defaults and the project's parameters fill in keys it
 * lacks. Files that are too large, of the wrong shape or broken must raise an error, and the
 * refused or broken file must stay as it was.
 */
#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/testing/HostTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;

namespace {

// The member names of a JSON object in the order the file lists them.
std::vector<std::string> memberOrder(std::filesystem::path const& file) {
    std::vector<std::string> names;
    // ordered_json keeps members as they are read; plain nlohmann::json sorts its keys and would
    // hide a wrong order in the file.
    auto const json = nlohmann::ordered_json::parse(readTextFile(file));
    for (auto const& [key, value] : json.items()) {
        names.push_back(key);
    }
    return names;
}

}  // namespace

TEST(ConfigurationLoader, MissingGlobalFileIsWrittenWithTheDefaultsInKeyOrder) {
    HostFolders folders;
    auto const configuration = newConfigurationLoader()->getGlobalConfiguration();

    EXPECT_EQ(configuration, ConfigurationLoader::DEFAULT_GLOBAL_CONFIG);
    // Two general keys and 17 service keys. A new default service changes this number and needs a
    // place in the list below.
    EXPECT_EQ(configuration.size(), 19u);
    auto const file = folders.configuration() / "global-configuration.json";
    // Key order is alphabetical, so logLevel and passwordHash come before every "service_" key,
    // and the names below must stay sorted.
    std::vector<std::string> expected{"logLevel", "passwordHash"};
    for (auto const* name : {"alert-notifier", "data-logger", "data-management", "driver-brimset-studio",
                             "driver-brimset-web", "driver-cp8050", "driver-modbus", "driver-opcua", "grpc-connector",
                             "project-streamer", "scripter", "system-webserver", "tag-cache", "tag-definition-store",
                             "tag-editor-webserver", "tessal-webserver", "user-management"}) {
        expected.push_back(std::string("service_") + name);
    }
    EXPECT_EQ(memberOrder(file), expected);
    auto const json = folders.readJson(file);
    EXPECT_EQ(json["service_tag-cache"], "0x110001");
    EXPECT_EQ(json["service_grpc-connector"], "0x000005");
    // The digest of the factory password "admin", as the system-state web server computes it.
    EXPECT_EQ(json["passwordHash"], Base64Hasher::saltAndHashPassword("admin"));
    // The raw text is read because parsing drops the layout. The six characters compared are the
    // brace, the line break and four spaces.
    auto const text = readTextFile(file);
    EXPECT_EQ(text.substr(0, 6), "{\n    ") << "indented by 4";
    EXPECT_EQ(text.back(), '\n');
}

TEST(ConfigurationLoader, GlobalFileKeepsItsOwnValuesAndLacksNothing) {
    HostFolders folders;
    auto const file = folders.configuration() / "global-configuration.json";
    folders.writeJson(file, {{"logLevel", "error"}, {"extra", 5}});
    auto const loader = newConfigurationLoader();

    auto configuration = loader->getGlobalConfiguration();
    // The 19 defaults plus "extra"; logLevel replaces a default and adds no key.
    EXPECT_EQ(configuration.size(), 20u);
    EXPECT_EQ(configuration.at("logLevel"), TagValue("error"));
    EXPECT_EQ(configuration.at("extra"), TagValue(5));
    EXPECT_EQ(configuration.at("passwordHash"), ConfigurationLoader::DEFAULT_GLOBAL_CONFIG.at("passwordHash"));
    EXPECT_EQ(configuration.at("service_scripter"), TagValue("0x010006"));
    // The defaults are merged into the returned map only. Unlike a missing file, an incomplete one
    // still holds just its two keys after the read.
    EXPECT_EQ(folders.readJson(file), (nlohmann::json{{"logLevel", "error"}, {"extra", 5}})) << "not rewritten";

    // Written back (as a password change does), the file holds every key.
    configuration["passwordHash"] = "changed";
    loader->writeGlobalConfig(configuration);
    EXPECT_EQ(folders.readJson(file).size(), 20u);
    EXPECT_EQ(loader->getGlobalConfiguration().at("passwordHash"), TagValue("changed"));

    // An array is valid JSON but has no keys to merge. The parser's own exceptions derive from
    // std::exception and not from std::runtime_error, so one of those would not satisfy this
    // check.
    folders.writeJson(file, nlohmann::json::array());
    EXPECT_THROW(loader->getGlobalConfiguration(), std::runtime_error);
}

// The device's configuration files are read whole into a tree: one past its
// bound in bytes is refused unread, naming it, and is not written over (a
// password change leaves it as it is).
TEST(ConfigurationLoader, ADeviceFilePastItsBoundIsRefusedUnreadAndKept) {
    HostFolders folders;
    auto const loader = newConfigurationLoader();
    auto const global = folders.configuration() / "global-configuration.json";
    // Still valid JSON, as the spaces stand before the closing brace, so size is the only ground
    // for refusal. The 20 characters in front and the brace make it 21 bytes longer than the
    // bound.
    auto const padded =
        R"({"logLevel": "error")" + std::string(ProjectFileBounds::MAX_CONFIGURATION_FILE_BYTES, ' ') + "}";
    writeTextFile(global, padded);
    writeTextFile(folders.configuration() / "scripter-configuration.json", padded);
    // Returns the message of a std::length_error, or "not refused" when the call succeeds. Another
    // kind of exception passes through and fails the test.
    auto const refused = [](std::function<void()> const& call) -> std::string {
        try {
            call();
        } catch (std::length_error const& error) {
            return error.what();
        }
        return "not refused";
    };
    auto const past = " takes " + std::to_string(padded.size()) + " bytes, at most " +
                      std::to_string(ProjectFileBounds::MAX_CONFIGURATION_FILE_BYTES);
    EXPECT_EQ(refused([&] { loader->getGlobalConfiguration(); }), "\"global-configuration.json\"" + past);
    // Writing is refused because of the file already on disk, even though the map handed over is
    // just the defaults.
    EXPECT_EQ(refused([&] { loader->writeGlobalConfig(ConfigurationLoader::DEFAULT_GLOBAL_CONFIG); }),
              "\"global-configuration.json\"" + past);
    EXPECT_EQ(refused([&] { loader->getServiceConfigWithoutDefaults("scripter"); }),
              "\"scripter-configuration.json\"" + past);
    EXPECT_EQ(std::filesystem::file_size(global), padded.size()) << "kept as it was";
}

TEST(ConfigurationLoader, ServiceFileIsCreatedWithTheDefaultsAndTheProjectOnlyAdds) {
    HostFolders folders;
    // An integer, a fraction and a text that looks like a number: each must keep its type through
    // the file, so "16701" stays quoted.
    NamedService const service("driver-modbus", {{"writeBufferTime", 3000}, {"fraction", 0.5}, {"port", "16701"}});
    folders.writeJson(folders.project() / "driver-modbus" / "configuration.json",
                      {{"serviceParameter",
                        {{"writeBufferTime", 1}, {"projectOnly", "yes"}, {"connections", nlohmann::json::array()}}}});
    auto const loader = newConfigurationLoader();

    auto const configuration = loader->getConfiguration(service);
    // The project's writeBufferTime of 1 loses to 3000, projectOnly is added because no other
    // source has it, and connections does not appear among the parameters.
    EXPECT_EQ(
        configuration,
        (ConfigurationMap{{"writeBufferTime", 3000}, {"fraction", 0.5}, {"port", "16701"}, {"projectOnly", "yes"}}));
    auto const serviceFile = folders.configuration() / "driver-modbus-configuration.json";
    // Only the defaults are stored, in key order; projectOnly stays out of the device's file.
    EXPECT_EQ(readTextFile(serviceFile),
              "{\n    \"fraction\": 0.5,\n    \"port\": \"16701\",\n    \"writeBufferTime\": 3000\n}\n");

    // The device's file wins over the defaults; missing keys come from them.
    folders.writeJson(serviceFile, {{"writeBufferTime", 10}});
    // The same loader sees the edited file, so the file is read again on each call. Its 10 wins
    // over the default 3000 and the project's 1.
    EXPECT_EQ(loader->getConfiguration(service).at("writeBufferTime"), TagValue(10));
    EXPECT_EQ(loader->getConfiguration(service).at("fraction"), TagValue(0.5));
    // One key comes back, which also shows that the two reads before did not fill the defaults
    // into an existing file.
    EXPECT_EQ(loader->getServiceConfigWithoutDefaults("driver-modbus"), (ConfigurationMap{{"writeBufferTime", 10}}));

    // A project file without parameters is an error of that service only.
    folders.writeJson(folders.project() / "driver-modbus" / "configuration.json", {{"other", 1}});
    // nlohmann's at() throws this type for a missing key, here serviceParameter.
    EXPECT_THROW(loader->getConfiguration(service), nlohmann::json::out_of_range);
}

TEST(ConfigurationLoader, WritingProjectParametersKeepsConnectionsAndTasks) {
    HostFolders folders;
    auto const file = folders.project() / "scripter" / "configuration.json";
    // In nlohmann's brace syntax a list of pairs that each begin with a text becomes an object.
    // The extra braces around the task and the connection therefore make arrays of one object
    // each.
    folders.writeJson(file, {{"cycleTime", 500},
                             {"tasks", {{{"name", "Counter"}}}},
                             {"serviceParameter",
                              {{"old", "gone"},
                               {"keep", 1},
                               {"connections", {{{"name", "Plant"}, {"parameters", {{"ip", "1.2.3.4"}}}}}}}}});

    // The parameters are replaced as a set, not merged: keep goes from 1 to 2, new is added and
    // old disappears. Only connections survives inside serviceParameter, and cycleTime and tasks
    // beside it.
    newConfigurationLoader()->writeProjectConfiguration("scripter", {{"keep", 2}, {"new", true}}, std::nullopt);

    EXPECT_EQ(folders.readJson(file),
              (nlohmann::json{{"cycleTime", 500},
                              {"tasks", {{{"name", "Counter"}}}},
                              {"serviceParameter",
                               {{"keep", 2},
                                {"new", true},
                                {"connections", {{{"name", "Plant"}, {"parameters", {{"ip", "1.2.3.4"}}}}}}}}}));

    // A service without a project file gets one holding only its parameters.
    newConfigurationLoader()->writeProjectConfiguration("data-logger", {{"a", "b"}}, std::nullopt);
    EXPECT_EQ(folders.readJson(folders.project() / "data-logger" / "configuration.json"),
              (nlohmann::json{{"serviceParameter", {{"a", "b"}}}}));

    // A broken file is reported, not replaced.
    auto const scripterFile = folders.configuration() / "scripter-configuration.json";
    // Taken after the successful write above, so that the failing call can be shown to leave the
    // device's file alone as well as the project's.
    auto const before = readTextFile(scripterFile);
    writeTextFile(file, "{ broken");
    // Even an empty parameter map needs the existing file parsed, because its connections and
    // other members have to be carried over.
    EXPECT_THROW(newConfigurationLoader()->writeProjectConfiguration("scripter", {}, std::nullopt),
                 nlohmann::json::parse_error);
    EXPECT_EQ(readTextFile(file), "{ broken");
    EXPECT_EQ(readTextFile(scripterFile), before);
}

// A driver's settings changed at run time hold at every later start, also
// where the key has a default: the service file, written with the defaults,
// comes first.
TEST(ConfigurationLoader, AReconfigurationWinsAtTheNextStart) {
    HostFolders folders;
    NamedService const service("driver-modbus", {{"bufferTime", 100}, {"timeout", 1000}});
    auto const loader = newConfigurationLoader();
    // This first read also creates the service file with bufferTime 100, the value that would
    // otherwise hide the project's later change.
    ASSERT_EQ(loader->getConfiguration(service).at("bufferTime"), TagValue(100));
    auto const serviceFile = folders.configuration() / "driver-modbus-configuration.json";
    // deviceOnly is in neither the defaults nor the project, so it can survive only if the
    // reconfiguration keeps the file's other keys.
    folders.writeJson(serviceFile, {{"bufferTime", 100}, {"timeout", 1000}, {"deviceOnly", "kept"}});

    loader->writeProjectConfiguration("driver-modbus", {{"bufferTime", 250}}, std::nullopt);

    // bufferTime goes from 100 to 250 although the device's file comes first; timeout and
    // deviceOnly stay as they were.
    EXPECT_EQ(loader->getConfiguration(service),
              (ConfigurationMap{{"bufferTime", 250}, {"timeout", 1000}, {"deviceOnly", "kept"}}));
    // A new loader stands for the next start: it has nothing from the first one, so 250 must come
    // from the files.
    EXPECT_EQ(newConfigurationLoader()->getConfiguration(service).at("bufferTime"), TagValue(250));
}
