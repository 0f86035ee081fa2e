#pragma once
// Reader over a value held in memory: a buffered part of a text, or an
// already-parsed value such as command arguments. Errors carry no position.

#include <vector>

#include "common/json/source.hpp"

namespace quorvane::json {

class ContentSource final : public Source {
 public:
  // `root` must outlive the source. `origin` is Buffered or Value.
  ContentSource(const Content& root, Origin origin) : origin_(origin) { pending_.push_back(&root); }

  Origin origin() const override { return origin_; }
  ReadResult<Kind> peek() override;
  ReadResult<std::string> read_string(std::string_view expected) override;
  ReadResult<bool> read_bool(std::string_view expected) override;
  ReadResult<Number> read_number(std::string_view expected) override;
  ReadResult<bool> take_null() override;
  ReadResult<void> begin_object(std::string_view expected) override;
  ReadResult<std::optional<std::string>> next_key() override;
  ReadResult<void> begin_array(std::string_view expected) override;
  ReadResult<bool> has_next() override;
  ReadResult<void> end_array(std::size_t elements_read) override;
  ReadResult<void> skip() override;
  ReadResult<Content> buffer() override;
  std::optional<Position> position() const override { return std::nullopt; }

 private:
  struct Frame {
    const Content* container;
    std::size_t next = 0;
  };
  ReadResult<const Content*> take_value();
  const Content* next_value() const;

  Origin origin_;
  std::vector<const Content*> pending_;  // the value to be read next, if any
  std::vector<Frame> frames_;
};

}  // namespace quorvane::json
