#pragma once

#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagEnums.hpp"
#include "ostrel/core/TagValue.hpp"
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
// A write that is taken but changed on its way to the device: held to the
// tag's range (a Setpoint of 0 to 100 written 99999 goes as 100), or
// rounded to the whole number its device type holds (12.7 to an Int16
// register goes as 13), or both. The value the tag will show, in the tag's
// units, and the state: the end that held it (2 below the range, 3 above),
// as a read value past the range is marked; OK for a value only rounded.
struct HeldWrite {
    TagValue value;
    TagState state = TagState::OK;
};

// What the owner of a tag will do with a write, told by one check: refuse
// it (with the reason its refusal logs), or take it, held to the tag's
// range or rounded, or as written (neither set).
struct WriteVerdict {
    std::optional<std::string> refused;
    std::optional<HeldWrite> held;
};

class ITagWriteCheck {
public:
    virtual ~ITagWriteCheck() = default;
    virtual WriteVerdict checkWrite(WriteTagRequest const& request) = 0;
    // The refusal alone.
    std::optional<std::string> refusedWrite(WriteTagRequest const& request) { return checkWrite(request).refused; }
};

// What becomes of a client's write, asked once before it is queued and
// answered: the tag's own rules (refusedWriteReason; `definition` is the
// tag's, null for an unknown id), then its owner's, when `tags` can tell
// (ITagWriteCheck). A writer that answers a client answers a refusal's
// reason rather than a write that never comes, and says when the value is
// held to the tag's range, what the tag will show.
inline WriteVerdict clientWriteVerdict(ITagService& tags, TagDefinition const* definition,
                                       WriteTagRequest const& request) {
    if (auto reason = refusedWriteReason(definition, request.index, request.value, request.sessionId)) {
        return {std::move(reason), std::nullopt};
    }
    if (auto* const check = dynamic_cast<ITagWriteCheck*>(&tags)) return check->checkWrite(request);
    return {};
}

// Why a client's write will be refused: for writers whose answer tells
// nothing else.
inline std::optional<std::string> refusedClientWrite(ITagService& tags, TagDefinition const* definition,
                                                     WriteTagRequest const& request) {
    return clientWriteVerdict(tags, definition, request).refused;
}

// A refused write as the one who asked reads it: "tag", the tag's name in
// quotes (with the element of an array; the id it was asked by when no tag
// has that id) and the reason, after a colon unless the reason goes on
// from the name ("is read-only", "takes Numeric values, not ..."). The ids
// are this program's own: a screen's user knows "RecipeSpeed", not "2_14".
inline std::string tagRefusal(TagDefinition const* definition, WriteTagRequest const& request,
                              std::string const& reason) {
    auto text = "tag " + quotedForLog(definition != nullptr ? std::string_view(definition->name) : request.id);
    if (definition != nullptr && definition->arraySize > 1) text += "[" + std::to_string(request.index) + "]";
    bool const goesOn = reason.starts_with("is ") || reason.starts_with("has ") || reason.starts_with("takes ") ||
                        reason.starts_with("cannot ");
    return text + (goesOn ? " " : ": ") + reason;
}

}  // namespace OstrelIot
