#pragma once

#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/TagDefinition.hpp"

#include <optional>
#include <string>

namespace OstrelIot {

// An owner of tags (a driver) that can tell, from a definition alone, that
// it will never read or write the tag as defined: a parameter that is not a
// whole number in its range, an address its protocol has not, more than one
// request of its device carries. The reason is the one its refusal of the
// tag logs. Nothing when it would try, when the tag is not its own, or when
// only its device or its connections can tell. The broker's tag service
// asks every target that is one.
class ITagDefinitionCheck {
public:
    virtual ~ITagDefinitionCheck() = default;
    virtual std::optional<std::string> refusedDefinition(TagDefinition const& definition) = 0;
};

// Why the tag's owner will refuse the definition, when `tags` can tell.
inline std::optional<std::string> refusedByOwner(ITagService& tags, TagDefinition const& definition) {
    if (auto* const check = dynamic_cast<ITagDefinitionCheck*>(&tags)) return check->refusedDefinition(definition);
    return std::nullopt;
}

}  // namespace OstrelIot
