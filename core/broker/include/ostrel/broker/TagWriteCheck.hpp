#pragma once

#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagTypeConversion.hpp"
#include "ostrel/core/WriteTagRequest.hpp"

#include <optional>
#include <string>

namespace OstrelIot {

// A target of tag writes that can tell, before it is given a write, that it
// will refuse it, for a reason it knows now and without its device: a
// driver's tag that it never writes ("is read-only"), a value its device
// type cannot hold ("70000 is outside -32768 to 32767"). The reason is the
// one its refusal logs. Nothing when it would queue the write, or when the
// tag is not its own. The broker's tag service asks every target that is
// one.
class ITagWriteCheck {
public:
    virtual ~ITagWriteCheck() = default;
    virtual std::optional<std::string> refusedWrite(WriteTagRequest const& request) = 0;
};

// Why a client's write will be refused, asked before it is queued and
// answered: the tag's own rules (refusedWriteReason; `definition` is the
// tag's, null for an unknown id), then its owner's, when `tags` can tell
// (ITagWriteCheck). A writer that answers a client answers this reason
// rather than a write that never comes.
inline std::optional<std::string> refusedClientWrite(ITagService& tags, TagDefinition const* definition,
                                                     WriteTagRequest const& request) {
    if (auto reason = refusedWriteReason(definition, request.index, request.value, request.sessionId)) return reason;
    if (auto* const check = dynamic_cast<ITagWriteCheck*>(&tags)) return check->refusedWrite(request);
    return std::nullopt;
}

}  // namespace OstrelIot
