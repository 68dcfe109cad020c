#pragma once

#include "ostrel/broker/DefinitionChange.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace OstrelIot {

using TagDefinitionEdit = DefinitionEdit<TagDefinition>;
using TagDefinitionChangeResult = DefinitionChangeResult<TagDefinition>;
using TagDefinitionChangeAnswer = DefinitionChangeAnswer<TagDefinition>;

// Reading and editing the tag definitions of the project.
class ITagDefinitionService {
public:
    virtual ~ITagDefinitionService() = default;
    virtual std::vector<TagDefinition> getTagDefinitions() = 0;
    // The definitions as a share of the store's own list where the store has
    // one, instead of a copy for each caller: the list the services were
    // last given, which may hold an id twice and need not be in id order.
    virtual TagDefinitionList getTagDefinitionList() { return makeTagDefinitionList(getTagDefinitions()); }
    virtual std::optional<TagDefinition> getTagDefinitionById(std::string const& id) = 0;
    virtual void setTagDefinitions(std::vector<TagDefinition> const& definitions) = 0;
    // The changes below return once made; one not made raises
    // (std::invalid_argument for a refusal), so that no caller takes it for
    // done. An update or removal of an unknown id changes nothing.
    virtual void updateTagDefinition(TagDefinition const& definition) = 0;
    virtual TagDefinition createTagDefinition(TagDefinition const& definition) = 0;
    virtual std::vector<TagDefinition> createTagDefinitions(std::vector<TagDefinition> const& definitions) = 0;
    virtual void removeTagDefinition(std::string const& id) = 0;
    // Makes the change and answers once the file of the definitions holds
    // it (or it failed, which changes nothing), on a thread of the store's:
    // the caller never waits for the disk. Changes are made in the order
    // they arrive. Where the store has no such path the change is made by
    // the operations above, before this returns.
    virtual void changeTagDefinitions(TagDefinitionEdit edit, TagDefinitionChangeAnswer done) {
        TagDefinitionChangeResult result;
        try {
            switch (edit.kind) {
                case TagDefinitionEdit::Kind::Create:
                    result.definitions.push_back(createTagDefinition(edit.definitions.at(0)));
                    break;
                case TagDefinitionEdit::Kind::CreateSeveral:
                    result.definitions = createTagDefinitions(edit.definitions);
                    break;
                case TagDefinitionEdit::Kind::Update: updateTagDefinition(edit.definitions.at(0)); break;
                case TagDefinitionEdit::Kind::Remove: removeTagDefinition(edit.id); break;
            }
            result.outcome = TagDefinitionChangeResult::Outcome::Done;
        } catch (std::invalid_argument const&) {
            result.outcome = TagDefinitionChangeResult::Outcome::Refused;
        } catch (std::exception const&) {
            result.outcome = TagDefinitionChangeResult::Outcome::NotSaved;
        }
        done(std::move(result));
    }
    // Calls `ready` once a change (create, update, remove) would not wait:
    // at once, or later on a thread of the store's when it first has to take
    // the project's definitions (see the store). A caller on an event loop
    // thus answers later instead of holding its loop; `ready` only moves the
    // work onto the caller's own thread. A store that stops first drops it.
    virtual void whenReadyForChanges(std::function<void()> ready) { ready(); }
};

}  // namespace OstrelIot
