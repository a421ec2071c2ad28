#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/time.h"
#include "base/uuid.h"

namespace bv {
namespace {

TEST(ErrorTest, RendersOutermostMessageOnly) {
  Error inner("disk full");
  Error outer = inner.with_context("Speichern fehlgeschlagen");
  EXPECT_EQ(error_to_text(outer), "Speichern fehlgeschlagen");
  EXPECT_EQ(outer.causes(), std::vector<std::string>{"disk full"});
  EXPECT_EQ(error_chain_text(outer), "Speichern fehlgeschlagen: disk full");
  try {
    with_context("outer", [] { fail("inner {}", 7); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "outer");
    EXPECT_EQ(e.causes().at(0), "inner 7");
  }
}

TEST(JsonTest, KeepsKeyOrder) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = nullptr;
  j["mid"] = "x";
  EXPECT_EQ(json_to_text(j), R"({"zeta":1,"alpha":null,"mid":"x"})");
}

TEST(UuidTest, VersionFourForms) {
  const std::regex hyphenated("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::regex hex("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto a = new_uuid_v4();
    auto b = new_uuid_v4_hex();
    EXPECT_TRUE(std::regex_match(a, hyphenated)) << a;
    EXPECT_TRUE(std::regex_match(b, hex)) << b;
    EXPECT_TRUE(seen.insert(a).second);
  }
}

TEST(TimeTest, Rfc3339FractionDigits) {
  using namespace std::chrono;
  const UtcTime base = sys_days{year{2026} / 12 / 16} + hours{21} + minutes{5} + seconds{9};
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2026-12-16T21:05:09+00:00"},
      {milliseconds{120}, "2026-12-16T21:05:09.120+00:00"},
      {microseconds{1}, "2026-12-16T21:05:09.000001+00:00"},
      {nanoseconds{5}, "2026-12-16T21:05:09.000000005+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_rfc3339(base + c.extra), c.text);
  EXPECT_EQ(to_rfc3339(UtcTime{}), "1970-01-01T00:00:00+00:00");
  EXPECT_GT(unix_now_secs(), 1'700'000'000u);
}

TEST(PoisonMutexTest, PoisonedByUnwindingHolder) {
  PoisonMutex<int> m("db lock poisoned", 1);
  {
    auto g = m.lock();
    *g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    auto g = m.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  try {
    m.lock();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "db lock poisoned");
  }
}

TEST(PoisonMutexTest, TryLockFailsWhileHeld) {
  PoisonMutex<int> m("vault lock poisoned", 0);
  auto g = m.lock();
  std::thread([&] { EXPECT_FALSE(m.try_lock().has_value()); }).join();
}

}  // namespace
}  // namespace bv
