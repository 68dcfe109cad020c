/*
 * Keeps the argument count and array pointer from construction until getArguments is called.
 */
#pragma once

#include "ostrel/host/ICommandLineArgumentProvider.hpp"

namespace OstrelIot::SystemService {

// The arguments handed to main.
class LinuxCommandLineArgumentProvider : public ICommandLineArgumentProvider {
public:
    // Copies no text: the array and its strings must outlive this object, as those of main do.
    LinuxCommandLineArgumentProvider(int argumentCount, char const* const* arguments)
        : argumentCount(argumentCount), arguments(arguments) {}

    std::vector<std::string> getArguments() const override;

private:
    int argumentCount;
    char const* const* arguments;
};

}  // namespace OstrelIot::SystemService
