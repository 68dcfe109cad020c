#pragma once

#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/Tag.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The text of a "tagUpdate" websocket message:
//   {"options":{"tagValues":[{"Error":1,"UniqueId":"2_5_0","Value":12.5},...]},"type":"tagUpdate"}
// written straight into one buffer, since every batch of tag changes becomes
// such a message for every session.
namespace TagUpdateMessage {

constexpr std::string_view BEGIN = R"({"options":{"tagValues":[)";
constexpr std::string_view END = R"(]},"type":"tagUpdate"})";

// One value object: state, element id and value. Numbers are written in
// their shortest exact form (with ".0" when whole, as the JSON library
// writes doubles); a text that is not valid UTF-8, NaN and infinities are null.
void appendValue(std::string& out, std::string_view tagId, std::uint32_t index, TagState state, TagValue const& value);

}  // namespace TagUpdateMessage

// The value objects of one batch, each written once however many sessions
// show that element: a push to many sessions copies bytes instead of
// formatting every number again per session. Reused from batch to batch.
class TagValueFragments {
public:
    void reset(std::vector<TagUpdate> const& batch);
    // The value object of element `field` of update `update`, written on the
    // first request.
    std::string_view get(std::size_t update, std::size_t field);
    // Bytes of the value objects written so far for this batch.
    std::size_t written() const { return text.size(); }

private:
    std::vector<TagUpdate> const* batch = nullptr;
    std::vector<std::uint32_t> firstField;                       // per update
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // per element: begin, end in text
    std::string text;
};

}  // namespace OstrelIot::TessalWebserver
