/*
 * Maps alert types to one-letter codes; the map is const, so lookups go through find() or at(),
 * not operator[].
 */
#include "ostrel/core/AlertType.hpp"

namespace OstrelIot {

std::unordered_map<AlertType, std::string> const AlertTypLetters{
    {AlertType::Info, "I"},    {AlertType::Alert, "A"},   {AlertType::Warning, "W"},
    {AlertType::Message, "M"}, {AlertType::Logging, "L"}, {AlertType::MachineTime, "Z"},
    {AlertType::State, "S"},   {AlertType::Times, "T"},   {AlertType::Availabilty, "V"},
};

}  // namespace OstrelIot
