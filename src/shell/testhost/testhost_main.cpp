// The `quorvane` program around a stand-in application, for the browser and
// window tests: it knows a few commands of its own, records the links it
// would open instead of opening them, and can add a test script to the page.
//
//   echo                 answers with its arguments
//   get_vault_status     answers a fixed, locked status
//   emit_test_event      {name, payload}: pushes the event, answers null
//   report               prints "REPORT <arguments>" on standard output
//
// QUORVANE_TEST_SCRIPT names a script file added to the window's page.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>

#include "app/application.hpp"
#include "common/json/codec.hpp"
#include "shell/program/program.hpp"

namespace {

using namespace quorvane;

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
