#pragma once

#include "ostrel/core/LoggerDefinition.hpp"
#include "ostrel/core/Tag.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::DataLogger {

// The writer of one logger definition: collects the newest value of each
// logged element and stores, once per scan, those that moved far enough.
class ILoggerWriter {
public:
    virtual ~ILoggerWriter() = default;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void setValue(std::string const& uniqueTagId, TagFieldValue const& value) = 0;
    virtual void update() = 0;
};

class ILoggerWriterFactory {
public:
    virtual ~ILoggerWriterFactory() = default;
    virtual std::unique_ptr<ILoggerWriter> create(std::vector<LoggerTag> tags, std::uint32_t loggerId,
                                                  std::uint64_t scanRate, bool hasChecksum, bool enabled) = 0;
};

}  // namespace OstrelIot::DataLogger
