// A text that holds a password, a one-time code or a token. Its whole buffer is
// overwritten with zeros when the value goes (destroyed, moved from or replaced),
// so no copy of the secret is left behind in freed memory. It never prints itself.
#pragma once

#include <string>
#include <string_view>

namespace bv {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.text_ == b.text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

}  // namespace bv
