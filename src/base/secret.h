// Holders for secret bytes and texts (passwords, keys, decrypted content) that zero
// their whole buffer when they are replaced or dropped. They never print, log or
// compare their contents in a way that could leak them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv {

// Zeroes memory in a way the compiler may not remove (OPENSSL_cleanse).
void wipe_bytes(void* data, std::size_t size) noexcept;
inline void wipe_bytes(std::span<std::uint8_t> bytes) noexcept { wipe_bytes(bytes.data(), bytes.size()); }
// Zeroes the string's whole allocation (not only its current length) and empties it.
void wipe_string(std::string& text) noexcept;
// Zeroes the vector's whole allocation and empties it.
void wipe_vector(std::vector<std::uint8_t>& bytes) noexcept;

// A secret text, zeroed when replaced or dropped.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) noexcept : text_(std::move(text)) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe_string(other.text_); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe_string(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe_string(text_);
      text_ = std::move(other.text_);
      wipe_string(other.text_);
    }
    return *this;
  }
  ~SecretString() { wipe_string(text_); }

  std::string_view view() const noexcept { return text_; }
  const std::string& str() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.text_ == b; }

 private:
  std::string text_;
};

// One secret text of several parts, built in a buffer of its final size so that no
// reallocation leaves a partial copy behind.
SecretString joined_secret(std::initializer_list<std::string_view> parts);

// Secret bytes, zeroed when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { wipe_vector(other.bytes_); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe_vector(bytes_);
      bytes_ = std::move(other.bytes_);
      wipe_vector(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe_vector(bytes_); }

  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  void resize(std::size_t size) { bytes_.resize(size); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace bv
