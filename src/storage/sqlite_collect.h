// Reading one column of a statement's rows whole, for deletions that must know every
// file their rows point to before the rows go.
#pragma once

#include <string>
#include <vector>

#include "storage/sqlite.h"

namespace bv::sqlite {

// Column 0 of each row of a bound statement, as text; a value stored as anything but
// text is skipped. A failing step fails the call: a list cut short would let a
// deletion keep files of rows it removed.
std::vector<std::string> collect_string_column(Statement& statement);

}  // namespace bv::sqlite
