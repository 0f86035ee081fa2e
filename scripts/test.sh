#!/usr/bin/env bash
# Sets everything up and runs every test: unit tests in the default build, the
# page's unit tests, the browser tests against the loopback bridge and the real
# program, the window under Xvfb (the stand-in host and the real program), the
# unit tests in the sanitizer build, then a short run of each fuzz target.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

jobs=$(nproc)
# The fuzz stage shares this many seconds among its targets (one runs at a
# time); QUORVANE_FUZZ_SECONDS sets the time of each target instead.
fuzz_budget_seconds=${QUORVANE_FUZZ_BUDGET_SECONDS:-240}
passed=0
failed=0
log_dir=build/test-logs
mkdir -p "$log_dir"

# count_ctest <log>: adds the log's ctest totals to the counters.
count_ctest() {
  local line total fails
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  fails=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
}

# unit_tests <preset>: builds the preset and runs its ctest suite.
unit_tests() {
  local preset=$1
  echo "== unit tests ($preset)"
  if ! scripts/build.sh "$preset"; then
    echo "build failed: $preset"
    failed=$((failed + 1))
    return 1
  fi
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log_dir/ctest-$preset.log" | grep -Ev '^ *([0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|Start +[0-9]+: )'
  count_ctest "$log_dir/ctest-$preset.log"
}

# prune_build <preset>: CI machines can be short of disk, so only one build is kept at a time there.
prune_build() {
  if [ "${QUORVANE_PRUNE_BUILDS:-0}" = 1 ]; then
    rm -rf "build/$1"
  fi
}

unit_tests default

# count_node_tests <log>: adds the totals of node's test runner ("# pass N", "# fail N").
count_node_tests() {
  local pass fail
  pass=$(grep -E '^# pass [0-9]+' "$1" | tail -n 1 | awk '{print $3}')
  fail=$(grep -E '^# fail [0-9]+' "$1" | tail -n 1 | awk '{print $3}')
  if [ -z "$pass" ] || [ -z "$fail" ]; then
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + pass))
  failed=$((failed + fail))
}

# count_vitest <log>: adds Vitest's totals (" Tests  2 failed | 40 passed (42)").
count_vitest() {
  local line pass fail
  line=$(sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -E '^ *Tests +' | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  pass=$(grep -oE '[0-9]+ passed' <<<"$line" | awk '{print $1}')
  fail=$(grep -oE '[0-9]+ failed' <<<"$line" | awk '{print $1}')
  passed=$((passed + ${pass:-0}))
  failed=$((failed + ${fail:-0}))
}

if [ -f ui/package.json ]; then
  echo "== page unit tests (ui/)"
  (cd ui && npm test 2>&1) | tee "$log_dir/ui-unit.log" | tail -n 15
  count_vitest "$log_dir/ui-unit.log"
fi

# The browser and window tests use the default build of the program.
echo "== browser tests (Chromium against quorvane --bridge)"
(cd tests/e2e && node --test --test-concurrency=1 bridge.test.mjs bridge-session.test.mjs hidden.test.mjs 2>&1) | tee "$log_dir/e2e-bridge.log" | grep -E '^(not )?ok|^# (pass|fail)'
count_node_tests "$log_dir/e2e-bridge.log"
if [ -x build/default/src/quorvane ]; then
  echo "== browser tests against the real program"
  (cd tests/e2e && QUORVANE_BIN="$PWD/../../build/default/src/quorvane" node --test --test-concurrency=1 bridge.test.mjs bridge-session.test.mjs 2>&1) \
    | tee "$log_dir/e2e-bridge-real.log" | grep -E '^(not )?ok|^# (pass|fail)'
  count_node_tests "$log_dir/e2e-bridge-real.log"
  echo "== first start in the browser: create, lock, unlock, language, contrast; no draft in the browser's profile"
  (cd tests/e2e && QUORVANE_BIN="$PWD/../../build/default/src/quorvane" QUORVANE_E2E_ARTEFACTS="$PWD/../../$log_dir/screens" \
    node --test --test-concurrency=1 onboarding.test.mjs drafts.test.mjs 2>&1) | tee "$log_dir/e2e-onboarding.log" | grep -E '^(not )?ok|^# (pass|fail)'
  count_node_tests "$log_dir/e2e-onboarding.log"
  echo "== journeys: two real programs, one running the relay, used in Chromium"
  # In a network namespace of its own where the host allows one: loopback is all there is, so the
  # calls, the huddle and the device transfer run too, and nothing can leave the machine.
  alone=()
  if unshare -rn true 2>/dev/null && command -v ip >/dev/null; then
    alone=(unshare -rn sh -c 'ip link set lo up && exec "$@"' alone)
  fi
  (cd tests/e2e && "${alone[@]}" node --test --test-concurrency=1 journeys.test.mjs calls.test.mjs cutOff.test.mjs 2>&1) | tee "$log_dir/e2e-journeys.log" | grep -E '^(not )?ok|^# (pass|fail)'
  count_node_tests "$log_dir/e2e-journeys.log"
  echo "== layout in Chromium: window sizes, languages, an older photo, reopening after a restart, a conversation of photos"
  (cd tests/e2e && node --test --test-concurrency=1 layout.test.mjs photos.test.mjs history.test.mjs 2>&1) | tee "$log_dir/e2e-layout.log" | grep -E '^(not )?ok|^# (pass|fail)'
  count_node_tests "$log_dir/e2e-layout.log"
fi
echo "== the window under Xvfb (WebKitGTK): the stand-in host, then the real program"
(cd tests/e2e && xvfb-run -a -s "-screen 0 1600x1000x24" node --test --test-concurrency=1 window.test.mjs window-real.test.mjs 2>&1) \
  | tee "$log_dir/e2e-window.log" | grep -E '^(not )?ok|^# (pass|fail)'
count_node_tests "$log_dir/e2e-window.log"
prune_build default

unit_tests asan
prune_build asan

if scripts/build.sh fuzz; then
  fuzz_targets=()
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] && fuzz_targets+=("$target")
  done
  fuzz_seconds=${QUORVANE_FUZZ_SECONDS:-$((fuzz_budget_seconds / (${#fuzz_targets[@]} > 0 ? ${#fuzz_targets[@]} : 1)))}
  [ "$fuzz_seconds" -ge 1 ] || fuzz_seconds=1
  echo "== fuzz smoke runs (${fuzz_seconds}s each)"
  for target in "${fuzz_targets[@]}"; do
    name=$(basename "$target")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    if "$target" "$corpus" fuzz/seeds/"$name" -max_total_time="$fuzz_seconds" -max_len=4096 \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 >"$log_dir/$name.log" 2>&1; then
      echo "$name: clean"
      passed=$((passed + 1))
    else
      echo "$name: FAILED"
      tail -n 40 "$log_dir/$name.log"
      failed=$((failed + 1))
    fi
  done
else
  echo "build failed: fuzz"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
