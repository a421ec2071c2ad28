// Runs brivant-headless as a separate process over a list of request lines and
// returns every output line parsed as JSON.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace bv::test {

std::filesystem::path headless_binary();

// Feeds `requests` (one JSON text each) on standard input and collects standard
// output after the process ends. `env` adds or replaces environment variables; the
// session bus is switched off unless `env` names one.
std::vector<Json> run_headless(const std::vector<std::string>& requests, const std::map<std::string, std::string>& env);

// The reply line with this id (fails the test when missing).
Json reply_with_id(const std::vector<Json>& lines, int id);

}  // namespace bv::test
