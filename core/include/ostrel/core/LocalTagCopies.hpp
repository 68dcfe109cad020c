#pragma once

#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace OstrelIot {

// The values of session-local tags per operator session, as every holder of
// them keeps them: a session's copy of a tag holds only the elements the
// session wrote, over the tag's default, and the copies of all sessions
// together have a byte budget. A local array may have 65,536 elements and
// sessions come and go as browsers like: a whole copy per session would be
// megabytes each. Plain data for one thread.
class LocalTagCopies {
public:
    // A session's copy of a local tag. Its element count and default are
    // fixed when the session first writes it, as a global entry's are: a
    // later definition change must not move elements under the session.
    struct Copy {
        std::string name;
        TagValue defaultValue;
        TimePoint made{};
        std::uint32_t count = 0;
        std::map<std::uint32_t, TagFieldValue> written;

        // The element's value, written or default; the index is below count.
        TagValue const& valueAt(std::uint32_t index) const;
    };
    using Copies = std::unordered_map<std::string, Copy>;

    // What the sessions' copies may hold together by default. A client
    // fills it beside the operator server's own holders (its answers and
    // its sessions' messages, grids and registrations, 48 MiB together):
    // both within what one client may make the process grow by (64 MB).
    // A screen's own local values are a language and a few texts.
    static constexpr std::size_t BUDGET = 8 * 1024 * 1024;

    explicit LocalTagCopies(std::size_t budget = BUDGET) : budgetBytes(budget) {}

    // The copies of a session, or null when it wrote none.
    Copies const* copiesOf(std::uint32_t session) const;
    Copy const* find(std::uint32_t session, std::string const& id) const;
    // The elements a write of the tag meets in that session: its copy's
    // count, else the definition's (at least one).
    std::uint32_t countFor(std::uint32_t session, TagDefinition const& definition) const;

    // Takes the element (its index below countFor) into the session's copy
    // of the tag, making the copy from the definition at the first write.
    // False, leaving nothing behind, when what all sessions hold would pass
    // the budget; a write that holds no more than before always passes.
    bool write(std::uint32_t session, TagDefinition const& definition, TagFieldValue element, TimePoint now);

    // The most one write can add to what the copies hold, in two parts, so
    // that a queue of writes can take that room before the write is
    // answered: the element with a text of `textBytes` (a number written into
    // a text tag becomes a text of at most CONVERTED_TEXT_BYTES), and the
    // copy of the tag (and the session) that a first write makes.
    static constexpr std::size_t CONVERTED_TEXT_BYTES = 32;
    static std::size_t mostAddedByElement(std::size_t textBytes);
    static std::size_t mostAddedByCopy(TagDefinition const& definition);

    // The copy with all its elements, the unwritten ones at the default.
    static Tag expand(std::string const& id, Copy const& copy);

    void closeSession(std::uint32_t session);
    void clear();

    std::size_t bytes() const { return held; }
    std::size_t budget() const { return budgetBytes; }
    void setBudget(std::size_t bytes) { budgetBytes = bytes; }

private:
    struct SessionCopies {
        Copies tags;
        std::size_t bytes = 0;
    };
    std::map<std::uint32_t, SessionCopies> sessions;
    std::size_t held = 0;
    std::size_t budgetBytes;
};

}  // namespace OstrelIot
