#include "storage/sqlite_collect.h"

namespace bv::sqlite {

std::vector<std::string> collect_string_column(Statement& statement) {
  std::vector<std::string> out;
  while (statement.step()) {
    if (statement.column_type(0) == ColumnType::text) out.push_back(statement.text(0));
  }
  return out;
}

}  // namespace bv::sqlite
