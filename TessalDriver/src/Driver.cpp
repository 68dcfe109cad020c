/*
 * Keeps a driver's tag definitions, registered tag ids and connections, and reports lost
 * connections to the tag listener. A loss is turned into the list of tags it affects, and each of
 * these is sent out with a placeholder value and a communication error. Definitions have to be
 * stored before ids are registered, because registration is resolved against them and storing a
 * new set empties the registration.
 */
#include "ostrel/driver/Driver.hpp"
#include "ostrel/driver/ErrorPlaceholder.hpp"

#include "ostrel/core/LogText.hpp"

// The listener starts as one that does nothing, so a notification sent before
// setTagUpdatedListener still has something to call.
Driver::Driver(std::shared_ptr<IDriverLogger> logger) : logger(std::move(logger)), listener([](TagUpdatedMessage) {}) {}

void Driver::stop() {
    // Must come before the clearing: the tags to mark with an error are read from tagDefinitions.
    handleLostAllConnections();
    tagDefinitions.clear();
    registeredTagDefinitions.clear();
    connections.clear();
}

void Driver::setParameters(DriverParameters newParameters) { parameters = std::move(newParameters); }

void Driver::addTagDefinitions(DriverTagDefinitionList definitions) { storeTagDefinitions(std::move(definitions)); }

void Driver::storeTagDefinitions(DriverTagDefinitionList definitions) {
    // The registered ids were resolved against the old definitions, so they go first; the caller
    // registers again after each new set.
    registeredTagDefinitions.clear();
    tagDefinitions = DriverTagDefinitionIndex(std::move(definitions));
}

void Driver::addConnections(DriverConnections const& newConnections) {
    // Assigned before the erase, whose test looks names up in the new set. A connection that stays
    // configured keeps the budget it has already used.
    connections = newConnections;
    // Only the connections configured now keep a budget of log lines.
    std::erase_if(connectionLines, [this](auto const& entry) { return !connections.contains(entry.first); });
}

std::optional<std::string> Driver::admitConnectionLine(std::string const& connectionName, std::string_view cause) {
    // An unconfigured name gets an empty note, so its line is logged without a limit and no budget
    // entry is created for it. For a configured name, an empty optional means the line is to be
    // left out.
    if (!connections.contains(connectionName)) return std::string();
    return connectionLines.try_emplace(connectionName).first->second.admit(cause);
}

void Driver::registerTagDefinitions(std::vector<std::string> const& tagIds) {
    registeredTagDefinitions = RegisteredTagIds(tagIds, tagDefinitions);
}

void Driver::setTagUpdatedListener(TagUpdatedListener newListener) { listener = std::move(newListener); }

void Driver::setDataDirectory(std::filesystem::path const& directory) { dataDirectory = directory; }

void Driver::notifyTagUpdatedListeners(TagUpdatedMessage message) { listener(std::move(message)); }

void Driver::onConnectionLost(std::string const& connectionName) {
    // The budget limits only the log line; the tags below are marked on every loss.
    if (auto const note = admitConnectionLine(connectionName, "lost connection")) {
        logger->error("lost connection " + OstrelIot::cutForLog(connectionName) + *note);
    }
    auto const key = connectionParameterName();
    std::vector<DriverTagDefinition const*> affected;
    for (auto* definition : tagDefinitionsToPtrVector()) {
        auto const found = definition->parameters.find(key);
        // A tag without the connection parameter belongs to no connection here and is left as it
        // is.
        if (found != definition->parameters.end() && found->second == connectionName) {
            affected.push_back(definition);
        }
    }
    handleLostConnection(affected);
}

void Driver::onAllConnectionsLost() { handleLostAllConnections(); }

std::vector<DriverTagDefinition> Driver::getRegisteredTagDefinitions() const {
    std::vector<DriverTagDefinition> result;
    result.reserve(registeredTagDefinitions.size());
    for (auto const& id : registeredTagDefinitions) {
        // The definitions are copied, so the result stays usable after the stored set is replaced.
        result.push_back(tagDefinitions.at(id));
    }
    return result;
}

std::vector<DriverTagDefinition> Driver::getRegisteredReadTagDefinitions() const {
    std::vector<DriverTagDefinition> result;
    for (auto const& id : registeredTagDefinitions) {
        auto const& definition = tagDefinitions.at(id);
        if (definition.ioType != IOType::Output) result.push_back(definition);
    }
    return result;
}

// The pointers lead into tagDefinitions and must not be kept past the next storeTagDefinitions or
// stop.
std::vector<DriverTagDefinition const*> Driver::tagDefinitionsToPtrVector() const {
    std::vector<DriverTagDefinition const*> result;
    result.reserve(tagDefinitions.size());
    for (auto const& [id, definition] : tagDefinitions) {
        result.push_back(&definition);
    }
    return result;
}

TagValue errorPlaceholder(DriverTagDefinition const& definition, bool wholeTag) {
    // With wholeTag, a Numeric tag of arraySize 4 gets four zeros, one of arraySize 1 a plain 0.0,
    // and one of arraySize 0 an empty array. Without wholeTag the size counts as 1, which gives a
    // single value.
    auto const size = wholeTag ? definition.arraySize : 1;
    switch (definition.type) {
        case TagType::Numeric:
            return size == 1 ? TagValue(0.0) : TagValue(std::vector<double>(size > 0 ? size : 0, 0.0));
        case TagType::Boolean:
            return size == 1 ? TagValue(false) : TagValue(std::vector<bool>(size > 0 ? size : 0, false));
        case TagType::String:
            // A text tag shows no text, not a value of another kind.
            return TagValue(std::string());
    }
    return TagValue();
}

// One placeholder for the whole tag: an array tag gets the whole array in
// each of its messages, so every element shows the error whichever message
// gets through the change filters.
void Driver::invalidateDriverTagDefinition(DriverTagDefinition const& definition) {
    auto const placeholder = errorPlaceholder(definition, true);
    // A Numeric tag of arraySize 3 sends indexes 0, 1 and 2, each with all three zeros. A String
    // placeholder is a single text whatever the arraySize, so one message is enough.
    auto const messages = definition.type == TagType::String ? 1 : definition.arraySize;
    for (std::int32_t index = 0; index < messages; ++index) {
        notifyTagUpdatedListeners(
            TagUpdatedMessage{definition.id, placeholder, index, TagState::COMMUNICATION_ERROR, std::nullopt, false});
    }
}

void Driver::handleLostConnection(std::vector<DriverTagDefinition const*> const& definitions) {
    for (auto const* definition : definitions) {
        invalidateDriverTagDefinition(*definition);
    }
}

void Driver::handleLostAllConnections() { handleLostConnection(tagDefinitionsToPtrVector()); }
