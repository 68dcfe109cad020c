#pragma once

#include <string>
#include <vector>

namespace OstrelIot::SystemService {

// The process's arguments, the program name first.
class ICommandLineArgumentProvider {
public:
    virtual ~ICommandLineArgumentProvider() = default;
    virtual std::vector<std::string> getArguments() const = 0;
};

}  // namespace OstrelIot::SystemService
