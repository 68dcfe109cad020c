/*
 * An error with one fixed text; catch it before std::runtime_error to tell it apart.
 */
#pragma once

#include <stdexcept>

namespace OstrelIot {

class NoProjectException : public std::runtime_error {
public:
    NoProjectException() : std::runtime_error("No project loaded") {}
};

}  // namespace OstrelIot
