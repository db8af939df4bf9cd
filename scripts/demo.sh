#!/usr/bin/env bash
# Installs what is missing, builds kiv, then shows its main job end to end in a
# temporary data home: a listening perch receives a message over TCP, a
# message sent while it is away waits in its spool and is printed when it
# polls again, and an alarm fires into it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/stages.sh"
build="${KIV_BUILD_DIR:-$root/build}"
echo "installing packages..."
run_stage "$build/bootstrap.log" "$root/scripts/bootstrap.sh"
echo "building (a few minutes the first time)..."
run_stage "$build/build.log" "$root/scripts/build.sh"
echo "running the demo..."
kiv="$build/kiv"

demo_dir="$(mktemp -d /tmp/kiv-demo-XXXXXX)"
export ZEM_HOME="$demo_dir/zem"
export CLAUDE_CONFIG_DIR="$demo_dir/claude"
unset KIV_UNDER_WRAPPER KIV_HANDOFF_CHILD KIV_SESSION_ID CLAUDE_CODE_SESSION_ID ZEM_TRACE
poll_pid=""
cleanup() {
  if [[ -n "$poll_pid" ]] && kill -0 "$poll_pid" 2>/dev/null; then
    kill "$poll_pid" 2>/dev/null || true
    wait "$poll_pid" 2>/dev/null || true
  fi
  rm -rf "$demo_dir"
}
trap cleanup EXIT INT TERM

out="$demo_dir/alice.out"
show() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; }

# Starts alice's stream poll in the background and waits until its listener
# is registered: `list` says "online" only then (a perch whose poll has not
# bound yet, or has ended, shows "no listener").
start_poll() {
  : >"$out"
  "$kiv" poll alice listen --live --session-id demo-session >>"$out" 2>"$demo_dir/alice.err" &
  poll_pid=$!
  for _ in $(seq 200); do
    "$kiv" list --online 2>/dev/null | grep -Eq '^alice +[a-z]+ +online ' && return 0
    sleep 0.05
  done
  echo "alice's poll did not start:" >&2
  cat "$demo_dir/alice.err" >&2
  exit 1
}

# Waits until alice's output holds `count` lines, then prints the new ones.
seen=0
wait_lines() {
  local count=$1
  for _ in $(seq 200); do
    [[ $(wc -l <"$out") -ge $count ]] && break
    sleep 0.05
  done
  tail -n +"$((seen + 1))" "$out" | sed 's/^/  alice sees: /'
  seen=$(wc -l <"$out")
}

show "alice listens; bob sends over TCP"
run "kiv poll alice listen --live &"
start_poll
run "echo 'hello alice' | kiv send alice bob"
echo 'hello alice' | "$kiv" send alice bob
wait_lines 1

show "alice goes away; carol's message waits in the spool"
run "kiv stop alice"
"$kiv" stop alice
wait "$poll_pid" 2>/dev/null || true
poll_pid=""
run "echo 'are you there?' | kiv send alice carol"
echo 'are you there?' | "$kiv" send alice carol
run "kiv list"
"$kiv" list

show "alice polls again: the spooled message comes first"
run "kiv poll alice listen --live &"
seen=0
start_poll
wait_lines 1

show "an alarm fires into alice's own poll"
run "kiv new-alarm alice +0m -- stretch your legs"
"$kiv" new-alarm alice +0m -- stretch your legs
wait_lines 2

show "done"
run "kiv stop alice"
"$kiv" stop alice
