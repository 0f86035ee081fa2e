#pragma once
// When a session's writer holds its socket's output back: for the frames
// that were already waiting when a run of writes began, so they leave
// together in few segments. Frames that arrive while the run is written
// start a run of their own. Were the hold kept for as long as anything
// waits, a steady stream would keep it for good and the kernel would let
// the data out only at its own ceiling, every 200 ms.

#include <cstddef>

namespace quorvane::relay {

class HeldWrites {
 public:
  // Called before each frame is written, with the number of frames still
  // waiting behind it: whether the socket holds its output for this one.
  bool hold_for_next(std::size_t waiting_behind) {
    if (left_in_run_ == 0) {
      left_in_run_ = waiting_behind;
    } else {
      --left_in_run_;
    }
    return left_in_run_ > 0;
  }

  // The writer found nothing to write: the next frame starts a new run.
  void idle() { left_in_run_ = 0; }

 private:
  std::size_t left_in_run_ = 0;  // frames of the current run still to come after this one
};

}  // namespace quorvane::relay
