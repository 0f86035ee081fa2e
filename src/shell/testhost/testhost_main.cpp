// The `quorvane` program around a stand-in application, for the browser and
// window tests: it knows a few commands of its own, records the links it
// would open instead of opening them, and can add a test script to the page.
//
//   echo                 answers with its arguments
//   get_vault_status     answers a fixed, locked status
//   emit_test_event      {name, payload}: pushes the event, answers null
//   report               prints "REPORT <arguments>" on standard output
//
// Its attachments: "att_photo" (a 40×30 PNG), "att_voice" (half a second of
// sound as WAV); "att_locked" is refused as a locked vault would refuse it,
// every other id as not found.
//
// QUORVANE_TEST_SCRIPT names a script file added to the window's page.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>

#include "app/application.hpp"
#include "common/base64.hpp"
#include "common/json/codec.hpp"
#include "shell/program/program.hpp"

namespace {

using namespace quorvane;

// A 40×30 PNG of one colour.
constexpr std::string_view kPhotoBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAACgAAAAeCAIAAADRv8uKAAAAK0lEQVR42u3NMQ0AAAgDsClBJxKRhQw4mvRvqudExGKxWCwWi8VisVj8N15hL2j7tvpYcAAAAABJRU5ErkJggg==";

// Half a second of a 440 Hz tone: 8 kHz, 16-bit mono PCM in a WAV file.
std::vector<std::uint8_t> voice_note() {
  constexpr std::uint32_t kRate = 8000;
  constexpr std::uint32_t kSamples = kRate / 2;
  std::vector<std::uint8_t> out;
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  const auto tag = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
  tag("RIFF");
  put(36 + kSamples * 2, 4);
  tag("WAVEfmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(kRate, 4);
  put(kRate * 2, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(kSamples * 2, 4);
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / kRate));
    put(static_cast<std::uint16_t>(sample), 2);
  }
  return out;
}

struct TestEvent {
  std::string name;
  json::Json payload;
};

class StandInApplication final : public app::Application {
 public:
  explicit StandInApplication(std::shared_ptr<app::EventEmitter> events) : events_(std::move(events)) {}

  bool dispatch(std::string_view name, app::CommandPayload payload, app::Responder& responder) override {
    const auto* args = std::get_if<std::string>(&payload);
    if (!args) return false;
    if (name == "echo") {
      responder.answer(*args);
    } else if (name == "get_vault_status") {
      responder.answer(R"({"initialized":false,"unlocked":false})");
    } else if (name == "emit_test_event") {
      auto parsed = json::Json::parse(*args, nullptr, false);
      if (parsed.is_discarded() || !parsed.contains("name") || !parsed["name"].is_string()) {
        responder.answer(std::unexpected(std::string("emit_test_event needs a name")));
      } else {
        events_->emit(parsed["name"].get<std::string>(), json::dump_compact(parsed.value("payload", json::Json())));
        responder.answer("null");
      }
    } else if (name == "report") {
      std::printf("REPORT %s\n", args->c_str());
      std::fflush(stdout);
      responder.answer("null");
    } else {
      return false;
    }
    return true;
  }
  void read_attachment(std::string attachment_id, app::AttachmentResponder responder) override {
    using Reason = app::AttachmentRefusal::Reason;
    if (attachment_id == "att_photo") {
      responder.answer(app::AttachmentContent{"image/png", base64::decode(kPhotoBase64).value()});
    } else if (attachment_id == "att_voice") {
      responder.answer(app::AttachmentContent{"audio/wav", voice_note()});
    } else if (attachment_id == "att_locked") {
      responder.answer(std::unexpected(app::AttachmentRefusal{Reason::Locked, "vault is locked"}));
    } else {
      responder.answer(
          std::unexpected(app::AttachmentRefusal{Reason::NotFound, "Attachment " + attachment_id + " not found"}));
    }
  }
  void shutdown() override {
    std::printf("SHUTDOWN\n");
    std::fflush(stdout);
  }

 private:
  std::shared_ptr<app::EventEmitter> events_;
};

std::string test_script() {
  const char* path = std::getenv("QUORVANE_TEST_SCRIPT");
  if (!path) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  shell::WindowHooks hooks;
  hooks.open_external = [](const std::string& url) {
    std::printf("EXTERNAL %s\n", url.c_str());
    std::fflush(stdout);
  };
  hooks.test_script = test_script();
  hooks.console_to_stdout = true;
  return shell::run_program(argc, argv, [](std::shared_ptr<app::EventEmitter> events) {
    return std::expected<std::unique_ptr<app::Application>, std::string>(
        std::make_unique<StandInApplication>(std::move(events)));
  }, std::move(hooks));
}
