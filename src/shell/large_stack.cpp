/*
 * Runs work on a joinable pthread with the requested stack size and blocks until it ends.
 */
#include "shell/large_stack.hpp"

#include <pthread.h>

#include <memory>

namespace quorvane::shell {
namespace {

void* run_work(void* work) {
  (*static_cast<std::function<void()>*>(work))();
  return nullptr;
}

struct ThreadAttributes {
  pthread_attr_t value{};
  // Remembers whether init succeeded, so the destructor destroys only initialised attributes.
  bool ready = pthread_attr_init(&value) == 0;
  ~ThreadAttributes() {
    if (ready) pthread_attr_destroy(&value);
  }
};

}  // namespace

bool run_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  ThreadAttributes attributes;
  if (!attributes.ready || pthread_attr_setstacksize(&attributes.value, stack_bytes) != 0) return false;
  pthread_t thread{};
  if (pthread_create(&thread, &attributes.value, &run_work, &work) != 0) return false;
  // The thread uses work through a pointer to this parameter, so it must end before the return.
  return pthread_join(thread, nullptr) == 0;
}

}  // namespace quorvane::shell
