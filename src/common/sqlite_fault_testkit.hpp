#pragma once
// Test helpers for a database whose disk fails: a file layer under SQLite
// that fails one chosen read, write, sync or truncation (or every one from
// then on, as a full disk does), and the table of such faults to run a
// piece of database work under.
//
// The layer makes itself SQLite's default while it lives, so connections
// opened the ordinary way (`Database::open`) run through it. One at a time.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"

namespace quorvane::sqlite::testing {

enum class FileCall : std::size_t { Read, Write, Sync, Truncate, Count };

inline std::string_view to_string(FileCall call) {
  constexpr std::array<std::string_view, 4> kNames = {"read", "write", "sync", "truncate"};
  return kNames.at(static_cast<std::size_t>(call));
}

struct Fault {
  FileCall call = FileCall::Write;
  int nth = 1;               // counted from 1 from when the fault is set
  int code = SQLITE_IOERR;   // what the call answers instead of doing its work
  bool lasting = false;      // every call of that kind after the nth fails too
  bool log_only = false;     // only the write-ahead log's calls count

  std::string describe() const {
    return std::string(to_string(call)) + " #" + std::to_string(nth) + (log_only ? " of the log" : "") +
           " fails with " + sqlite3_errstr(code) + (lasting ? ", and every one after it" : "");
  }
};

// How many calls of each kind reached the files.
using CallCounts = std::array<int, static_cast<std::size_t>(FileCall::Count)>;

class FailingFileLayer {
 public:
  FailingFileLayer() {
    below_ = sqlite3_vfs_find(nullptr);
    // Version 3 only adds system-call overrides, which nothing here needs.
    vfs_.iVersion = std::min(below_->iVersion, 2);
    vfs_.szOsFile = static_cast<int>(sizeof(WrappedFile)) + below_->szOsFile;
    vfs_.mxPathname = below_->mxPathname;
    vfs_.zName = "quorvane-failing-files";
    vfs_.pAppData = this;
    vfs_.xOpen = &open_file;
    vfs_.xDelete = [](sqlite3_vfs* vfs, const char* name, int sync_dir) {
      return below(vfs)->xDelete(below(vfs), name, sync_dir);
    };
    vfs_.xAccess = [](sqlite3_vfs* vfs, const char* name, int flags, int* out) {
      return below(vfs)->xAccess(below(vfs), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* vfs, const char* name, int size, char* out) {
      return below(vfs)->xFullPathname(below(vfs), name, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* vfs, const char* name) { return below(vfs)->xDlOpen(below(vfs), name); };
    vfs_.xDlError = [](sqlite3_vfs* vfs, int size, char* out) { below(vfs)->xDlError(below(vfs), size, out); };
    vfs_.xDlSym = [](sqlite3_vfs* vfs, void* library, const char* symbol) {
      return below(vfs)->xDlSym(below(vfs), library, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* vfs, void* library) { below(vfs)->xDlClose(below(vfs), library); };
    vfs_.xRandomness = [](sqlite3_vfs* vfs, int size, char* out) {
      return below(vfs)->xRandomness(below(vfs), size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* vfs, int micros) { return below(vfs)->xSleep(below(vfs), micros); };
    vfs_.xCurrentTime = [](sqlite3_vfs* vfs, double* out) { return below(vfs)->xCurrentTime(below(vfs), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* vfs, int size, char* out) {
      return below(vfs)->xGetLastError(below(vfs), size, out);
    };
    if (vfs_.iVersion >= 2) {
      vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* out) {
        return below(vfs)->xCurrentTimeInt64(below(vfs), out);
      };
    }
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, /*makeDflt=*/1), SQLITE_OK);
  }

  // Connections opened through the layer must be closed before it goes.
  ~FailingFileLayer() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(below_, /*makeDflt=*/1);
  }
  FailingFileLayer(const FailingFileLayer&) = delete;
  FailingFileLayer& operator=(const FailingFileLayer&) = delete;

  // Sets the fault and starts counting calls afresh.
  void set(const Fault& fault) {
    const std::scoped_lock lock(mutex_);
    fault_ = fault;
    counts_ = {};
    counted_for_fault_ = 0;
    fired_ = false;
  }
  // From now on every call does its work.
  void clear() {
    const std::scoped_lock lock(mutex_);
    fault_.reset();
  }
  bool fired() const {
    const std::scoped_lock lock(mutex_);
    return fired_;
  }
  CallCounts counts() const {
    const std::scoped_lock lock(mutex_);
    return counts_;
  }

 private:
  // What SQLite sees as a file; the file of the layer below follows it.
  struct WrappedFile {
    sqlite3_file base;
    FailingFileLayer* layer;
    sqlite3_file* real;
    bool is_log;
  };
  static_assert(sizeof(WrappedFile) % 8 == 0, "the real file follows at an aligned offset");

  static sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<FailingFileLayer*>(vfs->pAppData)->below_; }
  static WrappedFile& wrapped(sqlite3_file* file) { return *reinterpret_cast<WrappedFile*>(file); }
  static sqlite3_file* real(sqlite3_file* file) { return wrapped(file).real; }
  static const sqlite3_io_methods& real_methods(sqlite3_file* file) { return *real(file)->pMethods; }

  // The code this call answers instead of running, if it is to fail.
  std::optional<int> failure_for(FileCall call, bool is_log) {
    const std::scoped_lock lock(mutex_);
    ++counts_[static_cast<std::size_t>(call)];
    if (!fault_ || fault_->call != call || (fault_->log_only && !is_log)) {
      return std::nullopt;
    }
    const int count = ++counted_for_fault_;
    if (count < fault_->nth || (count > fault_->nth && !fault_->lasting)) {
      return std::nullopt;
    }
    fired_ = true;
    return fault_->code;
  }
  static std::optional<int> failure_for(sqlite3_file* file, FileCall call) {
    return wrapped(file).layer->failure_for(call, wrapped(file).is_log);
  }

  static constexpr sqlite3_io_methods kMethods = {
      .iVersion = 3,
      .xClose = [](sqlite3_file* file) { return real_methods(file).xClose(real(file)); },
      .xRead =
          [](sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
            if (auto failed = failure_for(file, FileCall::Read)) return *failed;
            return real_methods(file).xRead(real(file), out, amount, offset);
          },
      .xWrite =
          [](sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
            if (auto failed = failure_for(file, FileCall::Write)) return *failed;
            return real_methods(file).xWrite(real(file), data, amount, offset);
          },
      .xTruncate =
          [](sqlite3_file* file, sqlite3_int64 size) {
            if (auto failed = failure_for(file, FileCall::Truncate)) return *failed;
            return real_methods(file).xTruncate(real(file), size);
          },
      .xSync =
          [](sqlite3_file* file, int flags) {
            if (auto failed = failure_for(file, FileCall::Sync)) return *failed;
            return real_methods(file).xSync(real(file), flags);
          },
      .xFileSize = [](sqlite3_file* file, sqlite3_int64* size) { return real_methods(file).xFileSize(real(file), size); },
      .xLock = [](sqlite3_file* file, int level) { return real_methods(file).xLock(real(file), level); },
      .xUnlock = [](sqlite3_file* file, int level) { return real_methods(file).xUnlock(real(file), level); },
      .xCheckReservedLock = [](sqlite3_file* file,
                               int* out) { return real_methods(file).xCheckReservedLock(real(file), out); },
      .xFileControl = [](sqlite3_file* file, int op,
                         void* argument) { return real_methods(file).xFileControl(real(file), op, argument); },
      .xSectorSize = [](sqlite3_file* file) { return real_methods(file).xSectorSize(real(file)); },
      .xDeviceCharacteristics = [](sqlite3_file* file) { return real_methods(file).xDeviceCharacteristics(real(file)); },
      .xShmMap = [](sqlite3_file* file, int region, int size, int extend,
                    void volatile** out) { return real_methods(file).xShmMap(real(file), region, size, extend, out); },
      .xShmLock = [](sqlite3_file* file, int offset, int count,
                     int flags) { return real_methods(file).xShmLock(real(file), offset, count, flags); },
      .xShmBarrier = [](sqlite3_file* file) { real_methods(file).xShmBarrier(real(file)); },
      .xShmUnmap = [](sqlite3_file* file, int delete_flag) { return real_methods(file).xShmUnmap(real(file), delete_flag); },
      .xFetch = [](sqlite3_file* file, sqlite3_int64 offset, int amount,
                   void** out) { return real_methods(file).xFetch(real(file), offset, amount, out); },
      .xUnfetch = [](sqlite3_file* file, sqlite3_int64 offset,
                     void* mapped) { return real_methods(file).xUnfetch(real(file), offset, mapped); },
  };

  static int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    WrappedFile& opened = wrapped(file);
    opened.base.pMethods = nullptr;
    opened.layer = static_cast<FailingFileLayer*>(vfs->pAppData);
    opened.real = reinterpret_cast<sqlite3_file*>(&opened + 1);
    opened.is_log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = below(vfs)->xOpen(below(vfs), name, opened.real, flags, out_flags);
    if (rc != SQLITE_OK) {
      // SQLite closes only files whose methods are set, and ours are not.
      if (opened.real->pMethods != nullptr) {
        opened.real->pMethods->xClose(opened.real);
      }
      return rc;
    }
    // The unix layer's files offer memory mapping (version 3) and shared memory.
    opened.base.pMethods = &kMethods;
    return SQLITE_OK;
  }

  sqlite3_vfs* below_ = nullptr;
  sqlite3_vfs vfs_{};
  mutable std::mutex mutex_;
  std::optional<Fault> fault_;  // guarded by mutex_
  CallCounts counts_{};         // guarded by mutex_
  int counted_for_fault_ = 0;   // guarded by mutex_: the calls the fault counts
  bool fired_ = false;          // guarded by mutex_
};

// The faults to run a piece of work under, given the calls it makes when
// nothing fails: each kind of call failing at its first few, at points
// spread over the rest and at its last, with a full disk and with an I/O
// error, once and from then on.
inline std::vector<Fault> faults_across(const CallCounts& clean_run, int points_per_call = 6) {
  constexpr std::array<std::pair<FileCall, int>, 4> kIoErrors = {
      std::pair{FileCall::Read, SQLITE_IOERR_READ}, std::pair{FileCall::Write, SQLITE_IOERR_WRITE},
      std::pair{FileCall::Sync, SQLITE_IOERR_FSYNC}, std::pair{FileCall::Truncate, SQLITE_IOERR_TRUNCATE}};
  std::vector<Fault> faults;
  for (const auto& [call, io_error] : kIoErrors) {
    const int total = clean_run[static_cast<std::size_t>(call)];
    std::vector<int> points;
    for (int nth = 1; nth <= std::min(total, 3); ++nth) points.push_back(nth);
    for (int step = 1; step <= points_per_call; ++step) points.push_back(total * step / (points_per_call + 1));
    points.push_back(total);
    std::ranges::sort(points);
    const auto [end, last] = std::ranges::unique(points);
    points.erase(end, last);
    for (const int nth : points) {
      if (nth < 1) continue;
      for (const int code : {SQLITE_FULL, io_error}) {
        for (const bool lasting : {false, true}) {
          faults.push_back({.call = call, .nth = nth, .code = code, .lasting = lasting});
        }
      }
    }
  }
  return faults;
}

// What a piece of work must have left behind, unit by unit (a unit is a
// row or a group of rows that one statement or operation wrote): a unit
// that was answered as done is kept, one answered as failed is gone, and
// the units of a commit that failed are all kept or all gone together.
class Ledger {
 public:
  enum class Expect { Kept, Gone, Together };

  void kept(std::string unit) { units_.push_back({std::move(unit), Expect::Kept, 0}); }
  void gone(std::string unit) { units_.push_back({std::move(unit), Expect::Gone, 0}); }
  // The units added with the same `commit` stand or fall together.
  void together(std::string unit, int commit) { units_.push_back({std::move(unit), Expect::Together, commit}); }

  // `presence(unit)` answers whether the unit is there: all of it (true),
  // none of it (false) or only a part (none).
  template <class Presence>
  void check(Presence presence) const {
    std::vector<std::pair<int, bool>> commits;  // a failed commit's units and what the first one found
    for (const Unit& unit : units_) {
      const std::optional<bool> present = presence(unit.name);
      ASSERT_TRUE(present.has_value()) << unit.name << " is there in part";
      switch (unit.expect) {
        case Expect::Kept:
          EXPECT_TRUE(*present) << unit.name << " was answered as kept and is gone";
          break;
        case Expect::Gone:
          EXPECT_FALSE(*present) << unit.name << " was answered as failed and is there";
          break;
        case Expect::Together: {
          const auto seen = std::ranges::find(commits, unit.commit, &std::pair<int, bool>::first);
          if (seen == commits.end()) {
            commits.emplace_back(unit.commit, *present);
          } else {
            EXPECT_EQ(seen->second, *present) << unit.name << " went another way than the rest of its commit";
          }
          break;
        }
      }
    }
  }

 private:
  struct Unit {
    std::string name;
    Expect expect;
    int commit;
  };
  std::vector<Unit> units_;
};

// Runs `attempt` once with nothing failing, to count its calls, then once
// under each fault of `faults_across` that count. An attempt starts on
// fresh files and calls `layer.clear()` before it checks what it left.
// Stops at the first fault that fails the test.
template <class Attempt>
void run_under_faults(FailingFileLayer& layer, Attempt attempt) {
  layer.set({.nth = std::numeric_limits<int>::max()});
  attempt();
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the work fails with nothing failing";
  int fired = 0;
  for (const Fault& fault : faults_across(layer.counts())) {
    SCOPED_TRACE(fault.describe());
    layer.set(fault);
    attempt();
    fired += layer.fired() ? 1 : 0;
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
  EXPECT_GT(fired, 0) << "no fault was reached";
}

// "ok" when the connection finds its database whole, else SQLite's findings.
inline std::string integrity_of(Database& db) {
  auto check = db.prepare("PRAGMA integrity_check");
  if (!check) return check.error().to_string();
  std::string findings;
  while (true) {
    auto stepped = check->step();
    if (!stepped) return findings + stepped.error().to_string();
    if (*stepped == StepResult::Done) return findings;
    if (!findings.empty()) findings += "; ";
    findings += check->column_text(0).value_or("?");
  }
}

}  // namespace quorvane::sqlite::testing
