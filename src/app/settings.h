// TEMPORARY local stand-in until the settings branch merges (not committed to main).
#pragma once
#include <string>
namespace bv {
struct DatabaseState;
struct AppSettings { std::string language = "de"; };
AppSettings load_app_settings(DatabaseState& db);
}
