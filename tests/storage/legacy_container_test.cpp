#include <gtest/gtest.h>

#include "storage/legacy_container.h"
#include "support/error_message.h"
#include "support/legacy_container_fixture.h"

namespace bv {
namespace {

constexpr std::string_view kPassword = "Legacy-Passwort 1";

TEST(LegacyContainerTest, OpensWithThePasswordAndKeepsTheContainersParameters) {
  const std::vector<std::uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto container = test::seal_legacy_container(kPassword, image, {4096, 2, 1});
  const LegacyDatabase opened = open_legacy_container(container, kPassword);
  EXPECT_EQ(std::vector<std::uint8_t>(opened.image.span().begin(), opened.image.span().end()), image);
  EXPECT_EQ(opened.key.m, 4096u);
  EXPECT_EQ(opened.key.t, 2u);
  EXPECT_EQ(opened.key.p, 1u);
  EXPECT_TRUE(std::equal(opened.key.salt.begin(), opened.key.salt.end(), container.begin() + 20));

  // 80 bytes is the smallest container: an empty image.
  const auto empty = test::seal_legacy_container(kPassword, {});
  ASSERT_EQ(empty.size(), kLegacyContainerMinLen);
  EXPECT_TRUE(open_legacy_container(empty, kPassword).image.empty());
}

TEST(LegacyContainerTest, RefusesDamagedContainersWithTheirOwnTexts) {
  const std::vector<std::uint8_t> image(100, 0x42);
  const auto good = test::seal_legacy_container(kPassword, image);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string_view password;
    std::string_view expected;
  };
  const Case cases[] = {
      {"79 bytes", [](auto& c) { c.resize(79); }, kPassword, "Verschlüsselte Datenbankdatei ist beschädigt."},
      {"another magic", [](auto& c) { c[6] = '2'; }, kPassword, "Ungültiges Datenbank-Containerformat."},
      {"m below 4096", [](auto& c) { c[8] = 0xff; c[9] = 0x0f; }, kPassword,
       "Ungültige oder beschädigte Argon2id-Header-Parameter."},
      {"p of 17", [](auto& c) { c[16] = 17; }, kPassword, "Ungültige oder beschädigte Argon2id-Header-Parameter."},
      {"wrong password", [](auto&) {}, "Legacy-Passwort 2", kLegacyWrongPasswordText},
      {"salt changed", [](auto& c) { c[30] ^= 1; }, kPassword, kLegacyWrongPasswordText},
      {"nonce changed", [](auto& c) { c[60] ^= 1; }, kPassword, kLegacyWrongPasswordText},
      {"ciphertext changed", [](auto& c) { c[100] ^= 1; }, kPassword, kLegacyWrongPasswordText},
      {"tag changed", [](auto& c) { c.back() ^= 1; }, kPassword, kLegacyWrongPasswordText},
  };
  for (const auto& c : cases) {
    auto container = good;
    c.damage(container);
    EXPECT_EQ(test::error_message_of([&] { (void)open_legacy_container(container, c.password); }), c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace bv
