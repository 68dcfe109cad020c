/*
 * Accepts tag, tag definition and logger definition updates through four handler interfaces and
 * only passes each one, under its method name, to the inherited calls member. The handlers return
 * nothing and the class adds no state of its own, so a test sees what arrived by looking at the
 * recorded calls.
 */
#pragma once

#include "ostrel/broker/ILoggerDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the tag editor web server: serves nothing.
class TagEditorWebserverStandin : public StandinService,
                                  public ITagDefinitionUpdatedDetailHandler,
                                  public ITagUpdatedHandler,
                                  public ITagDefinitionUpdatedHandler,
                                  public ILoggerDefinitionUpdatedDetailHandler {
public:
    static std::shared_ptr<IService> create() {
        return std::shared_ptr<TagEditorWebserverStandin>(new TagEditorWebserverStandin);
    }

    // The update type is recorded first and the definition second; a test that reads the arguments
    // back has to use the same order.
    void tagDefinitionUpdatedDetail(TagDefinitionUpdateType type, TagDefinition const& definition) override {
        calls.call("tagDefinitionUpdatedDetail", type, definition);
    }
    void tagsUpdated(TagUpdateBatch const& updates) override { calls.call("tagsUpdated", updates); }
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        calls.call("tagDefinitionsUpdated", definitions);
    }
    void loggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType type, LoggerDefinition const& definition) override {
        calls.call("loggerDefinitionUpdatedDetail", type, definition);
    }

private:
    TagEditorWebserverStandin() : StandinService("tag-editor-webserver", "telemetry-web-interface", "Telemetry") {}
};

}  // namespace OstrelIot::Standins
