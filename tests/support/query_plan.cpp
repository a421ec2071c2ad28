#include "support/query_plan.h"

#include "storage/sqlite.h"

namespace bv::test {

std::vector<std::string> query_plan(sqlite::Connection& conn, std::string_view sql,
                                    std::span<const SqlValue> params) {
  auto st = conn.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::visit([&](const auto& value) { st.bind(static_cast<int>(i + 1), value); }, params[i]);
  }
  std::vector<std::string> steps;
  while (st.step()) steps.push_back(st.text(3));
  return steps;
}

}  // namespace bv::test
