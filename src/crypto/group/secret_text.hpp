#pragma once
// Text that carries key material (the Base64 of an epoch secret inside a
// commit or a welcome). It behaves like a string value but overwrites its
// characters with zeros when it is destroyed or replaced.

#include <string>
#include <string_view>
#include <utility>

#include "common/json/codec.hpp"
#include "common/secret.hpp"

namespace quorvane::crypto::group {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = default;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }

  friend bool operator==(const SecretText& a, const SecretText& b) noexcept { return a.text_ == b.text_; }

 private:
  // Covers the whole buffer, so short texts held inside the object are wiped too.
  void wipe() noexcept {
    secure_wipe(text_.data(), text_.capacity());
    text_.clear();
  }

  std::string text_;
};

}  // namespace quorvane::crypto::group

namespace quorvane::json {

template <>
struct Codec<crypto::group::SecretText> {
  static std::string expected() { return Codec<std::string>::expected(); }
  static ReadResult<crypto::group::SecretText> read(Source& src) {
    auto text = Codec<std::string>::read(src);
    if (!text) {
      return std::unexpected(text.error());
    }
    crypto::group::SecretText out(std::move(*text));
    return out;
  }
  static void write(Writer& out, const crypto::group::SecretText& value) { out.string(value.view()); }
};

}  // namespace quorvane::json
