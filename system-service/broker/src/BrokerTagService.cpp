#include "ostrel/host/broker/BrokerTagService.hpp"

namespace OstrelIot::SystemService {

void BrokerTagService::writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                                std::optional<std::uint64_t> sessionId) {
    callAll([&](ITagService& target) { target.writeTag(tagId, value, index, sessionId); });
}

// Every target gets the order, also after one refused it: each owns other
// tags, and the order is taken or refused by each on its own.
bool BrokerTagService::writeTags(std::vector<WriteTagRequest> const& requests) {
    bool taken = true;
    callAll([&](ITagService& target) { taken = target.writeTags(requests) && taken; });
    return taken;
}

WriteVerdict BrokerTagService::checkWrite(WriteTagRequest const& request) {
    WriteVerdict verdict;
    callAll([&](ITagService& target) {
        if (verdict.refused || verdict.held) return;
        if (auto* const check = dynamic_cast<ITagWriteCheck*>(&target)) verdict = check->checkWrite(request);
    });
    return verdict;
}

std::optional<std::string> BrokerTagService::refusedDefinition(TagDefinition const& definition) {
    std::optional<std::string> refusal;
    callAll([&](ITagService& target) {
        if (refusal) return;
        if (auto* const check = dynamic_cast<ITagDefinitionCheck*>(&target)) refusal = check->refusedDefinition(definition);
    });
    return refusal;
}

bool BrokerTagService::hasImport() { return false; }

std::vector<TagDefinition> BrokerTagService::import(std::string const&) { return {}; }

}  // namespace OstrelIot::SystemService
