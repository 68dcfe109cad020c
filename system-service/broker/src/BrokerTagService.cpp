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

std::optional<std::string> BrokerTagService::refusedWrite(WriteTagRequest const& request) {
    std::optional<std::string> reason;
    callAll([&](ITagService& target) {
        if (auto* const check = dynamic_cast<ITagWriteCheck*>(&target); check && !reason) {
            reason = check->refusedWrite(request);
        }
    });
    return reason;
}

std::optional<HeldWrite> BrokerTagService::heldWrite(WriteTagRequest const& request) {
    std::optional<HeldWrite> held;
    callAll([&](ITagService& target) {
        if (auto* const check = dynamic_cast<ITagWriteCheck*>(&target); check && !held) {
            held = check->heldWrite(request);
        }
    });
    return held;
}

bool BrokerTagService::hasImport() { return false; }

std::vector<TagDefinition> BrokerTagService::import(std::string const&) { return {}; }

}  // namespace OstrelIot::SystemService
