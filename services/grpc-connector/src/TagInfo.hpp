#pragma once

#include "ostrel/core/Tag.hpp"

#include <string>

namespace OstrelIot::gRPCConnector {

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
