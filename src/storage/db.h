// TEMPORARY local stand-in until the database branch merges (not committed to main).
#pragma once
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include "base/error.h"
namespace bv {
namespace sqlite { struct Statement { void bind(int, std::string_view) {} bool step() { return false; } std::string text(int) { return {}; } };
struct Connection { Statement prepare_cached(std::string_view) { return {}; } }; }
struct DatabaseState { explicit DatabaseState(std::filesystem::path) {} std::atomic<bool> locked{false}; };
template <typename F> auto with_connection(DatabaseState&, F&&) -> std::invoke_result_t<F, sqlite::Connection&> { fail_text("database layer not merged yet"); }
}
