#pragma once

#include "ostrel/core/Tag.hpp"

#include <string>
#include <vector>

namespace OstrelIot::gRPCConnector {

// One tag's elements in a time series, where they are kept (the
// application layer's current values, or an update): a series of large
// texts is serialised from them, never copied first. A view: the tag or
// update it is made of must outlive it.
struct TagRecord {
    // Implicit, so that a list of tags or of updates is a list of records.
    TagRecord(Tag const& tag) : id(tag.id), name(tag.name), values(tag.values) {}
    TagRecord(TagUpdate const& update) : id(update.id), name(update.name), values(update.values) {}

    std::string const& id;
    std::string const& name;
    std::vector<TagFieldValue> const& values;
};

// The records of one time series: lists of them, serialised as one.
using RecordLists = std::vector<std::vector<TagRecord>>;

// What the message layer asks the application layer about a tag.
class ITagDefInfo {
public:
    virtual ~ITagDefInfo() = default;
    // True for a cloud tag with more than one element.
    virtual bool isArray(std::string const& tagId) const = 0;
};

// The property name of one element, as the serializer asks for it.
class IFormatTagInfo {
public:
    virtual ~IFormatTagInfo() = default;
    virtual std::string formatTagName(std::string const& name, TagFieldValue const& element,
                                      std::string const& tagId) const = 0;
};

}  // namespace OstrelIot::gRPCConnector
