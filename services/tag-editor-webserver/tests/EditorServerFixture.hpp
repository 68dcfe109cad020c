/*
 * Runs the editor beside a cache, a store and a logger for each test. SetUp lays down the project
 * and front-end files, loads the services on the broker and then starts them, the editor last;
 * TearDown stops them in reverse. The editor's port is read back after its start, and the URL
 * helpers build on it, so they are of use only once startEditor has run.
 */
#pragma once

// The tag editor web server with the real tag cache, tag definition store
// and data logger on the real broker, in a temporary home with the project
// "Plant", reached over loopback.
#include "EditorTestSupport.hpp"

#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/data-logger/Service.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tag-definition-store/Service.hpp"
#include "ostrel/tag-editor-webserver/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace OstrelIot::TagEditorWebserver::Testing {

inline constexpr char const* UUID_PATTERN = "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

inline nlohmann::json numericDefinition(std::string const& name, std::string const& id = "") {
    // Name and id are pasted in unescaped, so they must hold no quote or backslash. Without an id
    // the body still carries an empty "id", not a missing one.
    return nlohmann::json::parse(
        R"({"id":")" + id + R"(","name":")" + name +
        R"(","arraySize":0,"type":"Numeric","ioType":"Merker","defaultValue":1.0,"driver":"Merker"})");
}

inline nlohmann::json loggerDefinition(std::string const& id, std::string const& tag) {
    return {{"id", id},
            {"tags", nlohmann::json::array({{{"id", tag}, {"threshold", 0.0}}})},
            {"scanRate", 1000},
            {"hasChecksum", false}};
}

class TagEditorTest : public SystemService::Testing::BrokerTest {
protected:
    void SetUp() override {
        selectProjectPlant();
        DirectoryHelper().setFolderLocations({{OstrelIotDirectory::Share, share.path()}});
        auto const frontEnd = share.path() / "tag-editor-webserver" / "frontend";
        OstrelIot::Testing::writeTextFile(frontEnd / "index.html", "<html>editor</html>");
        OstrelIot::Testing::writeTextFile(frontEnd / "js" / "app.js", "let x;");
        OstrelIot::Testing::writeTextFile(frontEnd / "logo.PNG", "png");
        OstrelIot::Testing::writeTextFile(frontEnd / "favicon.ico", "ico");
        OstrelIot::Testing::writeTextFile(frontEnd / "some page.html", "spaced");
        // Lies beside the frontend folder, not in it: a reply with this text means that a
        // request's path left that folder.
        OstrelIot::Testing::writeTextFile(share.path() / "tag-editor-webserver" / "secret", "secret");
        auto services = std::vector<std::shared_ptr<IService>>{cache, store, logger};
        // These are loaded but neither started nor stopped here.
        for (auto const& service : extraServices()) services.push_back(service);
        services.push_back(editor);
        load(services);
        cache->start({});
        store->start({});
        // The project's definitions, as the host hands them after the start:
        // until they come, the store holds back changes.
        broker->getTagDefinitionService()->setTagDefinitions({});
        logger->start({});
        startEditor();
    }
    // Services a test adds beside the editor and the three it needs.
    virtual std::vector<std::shared_ptr<IService>> extraServices() { return {}; }
    void TearDown() override {
        editor->stop();
        logger->stop();
        store->stop();
        cache->stop();
    }

    void startEditor(ConfigurationMap configuration = {}) {
        // A port the test passes is kept; otherwise 0 lets the system pick a free one, which is
        // read back below.
        configuration.try_emplace("httpPort", 0);
        editor->start(configuration);
        port = service().httpPort();
    }
    // The unchecked cast holds because Service::create() of this namespace made the editor.
    Service& service() { return static_cast<Service&>(*editor); }

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string feedUrl(std::string const& path) const { return "ws://127.0.0.1:" + std::to_string(port) + path; }
    HttpReply send(std::string const& method, std::string const& path, std::optional<std::string> body = {}) {
        return request(method, url(path), std::move(body));
    }
    std::vector<TagDefinition> stored() { return broker->getTagDefinitionService()->getTagDefinitions(); }

    // Declared ahead of the services, so the folders and the log capture are destroyed after them.
    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::TempDirectory share;
    OstrelIot::Testing::LogCapture log;
    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<IService> store = TagDefinitionStore::Service::create();
    std::shared_ptr<IService> logger = DataLogger::Service::create();
    std::shared_ptr<IService> editor = Service::create();
    std::uint16_t port = 0;
};

}  // namespace OstrelIot::TagEditorWebserver::Testing
