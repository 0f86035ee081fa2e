#pragma once
// What travels between the page and the application: calls with one answer
// each, and events pushed by name. The shell (a web view or the loopback
// bridge) carries both; the application knows nothing of how.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::app {

// A call's arguments: normally JSON text (one object); a shell may also
// deliver raw bytes, which every argument reader refuses.
using CommandPayload = std::variant<std::string, std::vector<std::uint8_t>>;

// A call's answer: the result as JSON text, or the error text (the shell
// sends it to the page as one JSON string).
using CommandAnswer = std::expected<std::string, std::string>;

// Takes exactly one answer from any thread. Move-only; dropped without an
// answer, it answers `Unanswered::answer()`, so nobody waits for ever.
template <class Answer, class Unanswered>
class AnswerOnce {
 public:
  using Sink = std::function<void(Answer)>;

  explicit AnswerOnce(Sink sink) : sink_(std::move(sink)) {}
  AnswerOnce(AnswerOnce&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() {
    if (sink_) answer(Unanswered::answer());
  }

  // Answers; a second answer is ignored.
  void answer(Answer value) {
    if (auto sink = std::exchange(sink_, nullptr)) sink(std::move(value));
  }
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

struct CommandUnanswered {
  static CommandAnswer answer() { return std::unexpected(std::string("command ended without an answer")); }
};

// Takes the one answer of one call.
using Responder = AnswerOnce<CommandAnswer, CommandUnanswered>;

// One stored attachment's content, for the page to show or play. The page
// fetches it by id when it needs it, so that no list carries file contents.
struct AttachmentContent {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

// Why an attachment's content was not given; `text` is for the page.
struct AttachmentRefusal {
  enum class Reason : std::uint8_t { NotFound, Locked, Failed };
  Reason reason = Reason::Failed;
  std::string text;
};

using AttachmentAnswer = std::expected<AttachmentContent, AttachmentRefusal>;

struct AttachmentUnanswered {
  static AttachmentAnswer answer() {
    return std::unexpected(AttachmentRefusal{AttachmentRefusal::Reason::Failed, "attachment read ended without an answer"});
  }
};

// Takes the one answer of one attachment read, and tells whether the page
// still waits for it: a read the page gave up need not be made.
class AttachmentResponder : public AnswerOnce<AttachmentAnswer, AttachmentUnanswered> {
 public:
  using Wanted = std::function<bool()>;

  explicit AttachmentResponder(Sink sink, Wanted wanted = {})
      : AnswerOnce(std::move(sink)), wanted_(std::move(wanted)) {}
  AttachmentResponder(AttachmentResponder&&) noexcept = default;

  bool wanted() const { return !wanted_ || wanted_(); }

 private:
  Wanted wanted_;
};

// Pushes a named event ("quorvane://…") with a JSON payload to every page
// the shell shows. Callable from any thread; never fails its caller.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view name, std::string payload_json) noexcept = 0;
};

}  // namespace quorvane::app
