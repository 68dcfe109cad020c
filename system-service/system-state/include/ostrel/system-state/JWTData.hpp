#pragma once

#include <string>

namespace OstrelIot::SystemService::JWTData {

// The signing secrets of access and refresh tokens: random texts made when
// the program starts, never stored, logged or sent. A restart therefore ends
// every token. Both server instances share them.
extern std::string const ACCESS_TOKEN_SECRET;
extern std::string const REFRESH_TOKEN_SECRET;

// The canonical text of a new random UUID (36 characters), drawn from the
// operating system's random source.
std::string randomUuidText();

}  // namespace OstrelIot::SystemService::JWTData
