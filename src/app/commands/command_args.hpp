#pragma once
// The page's command arguments as typed values, and their reading from a
// call's payload with the shell's own error texts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "app/page_link.hpp"
#include "common/json/codec.hpp"
#include "common/json/content_source.hpp"

namespace quorvane::app {

// An attachment uploaded by the page; unlike argument keys, its keys are snake_case.
struct AttachmentUploadInput {
  std::string filename;
  std::string mime_type;
  std::string data_b64;  // standard Base64 with padding

  bool operator==(const AttachmentUploadInput&) const = default;
  static constexpr std::string_view json_name = "AttachmentUploadInput";
  static constexpr auto json_fields() {
    return std::tuple{json::field("filename", &AttachmentUploadInput::filename),
                      json::field("mime_type", &AttachmentUploadInput::mime_type),
                      json::field("data_b64", &AttachmentUploadInput::data_b64)};
  }
};

// The arguments of a command that takes none.
struct NoArgs {
  bool operator==(const NoArgs&) const = default;
  static constexpr std::string_view json_name = "NoArgs";
  static constexpr auto json_fields() { return std::tuple<>{}; }
};

// A call's payload, parsed once. Text that is not JSON counts as a payload
// that is not an object.
class ArgumentPayload {
 public:
  explicit ArgumentPayload(const CommandPayload& payload);

  bool is_bytes() const { return bytes_; }
  // The value under `key` (the last one when the key repeats); none when
  // the key is absent or the payload is not an object.
  const json::Content* find(std::string_view key) const;

 private:
  bool bytes_ = false;
  json::Content root_;
};

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// Reads every argument of `Args` in declaration order; the first that fails
// gives the whole answer's error text.
template <class Args>
std::expected<Args, std::string> read_arguments(std::string_view command, const CommandPayload& payload) {
  Args out{};
  constexpr auto fields = Args::json_fields();
  if constexpr (std::tuple_size_v<decltype(fields)> == 0) {
    return out;
  } else {
    const ArgumentPayload parsed(payload);
    std::optional<std::string> failure;
    std::apply(
        [&](const auto&... field) {
          auto read_one = [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if (failure) {
              return;
            }
            if (parsed.is_bytes()) {
              failure = invalid_args(
                  command, f.name,
                  fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              command, f.name));
              return;
            }
            const json::Content* value = parsed.find(f.name);
            if (value == nullptr) {
              if (f.presence == json::Presence::Required) {
                failure = invalid_args(command, f.name,
                                       fmt::format("command {} missing required key {}", command, f.name));
              }
              return;
            }
            json::ContentSource source(*value, json::Origin::Value);
            auto read = F::codec::read(source);
            if (!read) {
              failure = invalid_args(command, f.name, read.error().to_string());
              return;
            }
            out.*(f.member) = std::move(*read);
          };
          (read_one(field), ...);
        },
        fields);
    if (failure) {
      return std::unexpected(std::move(*failure));
    }
    return out;
  }
}

}  // namespace quorvane::app
