#!/usr/bin/env bash
# Load run of a live agent's psyche: MESSAGES messages are sent into the
# psyche of agent "alice" while its client (the stand-in of tests/scripts,
# answering after CLIENT_SLEEP seconds) works through them one at a time; the
# psyche wrapper is killed with SIGKILL and brought back with
# `kiv live revive alice` KILLS times during the run. Every message must reach
# the client; a message may reach it twice only when it was the one in hand
# at a kill. Prints
#   sent N, reached the client N, duplicates D, lost L
# on standard output (details on standard error) and exits 1 when a message
# was lost, reached the client twice without a kill to explain it, could not
# be sent, or when a process of the run outlived it.
#
# usage: bench/psyche_load.sh [path/to/kiv]   (default: build/kiv)
#        MESSAGES=200 KILLS=10 CLIENT_SLEEP=0.2 bench/psyche_load.sh build/kiv
#        KEEP_WORK=1 keeps the run's directory (logs, client calls) for a look.
set -u

KIV=$(realpath "${1:-build/kiv}")
MESSAGES=${MESSAGES:-200}
KILLS=${KILLS:-10}
CLIENT_SLEEP=${CLIENT_SLEEP:-0.2}
SEND_GAP=${SEND_GAP:-0.05}
SCRIPTS=$(realpath "$(dirname "$0")/../tests/scripts")
AGENT=alice

if [ ! -x "$KIV" ]; then
  echo "psyche_load: no kiv executable at $KIV" >&2
  exit 2
fi

WORK=$(mktemp -d /tmp/kiv-psyche-load.XXXXXX)
export ZEM_HOME="$WORK/zem" HOME="$WORK/home" USERPROFILE="$WORK/home"
export LOCALAPPDATA="$WORK/home/AppData/Local" CLAUDE_CONFIG_DIR="$WORK/home/.claude"
export KIV_STANDIN_DIR="$WORK/standin" PATH="$SCRIPTS:$PATH"
unset KIV_SESSION_ID CLAUDE_CODE_SESSION_ID KIV_CLIENT_TIMEOUT KIV_ECHO_WINDOW
mkdir -p "$HOME" "$KIV_STANDIN_DIR/answers"
printf '%s\n' "$CLIENT_SLEEP" >"$KIV_STANDIN_DIR/answers/sleep"
cd "$WORK" || exit 2

PID_FILE="$ZEM_HOME/kivery/.psyche-wrapper-$AGENT.pid"
SENDER_PID=

# The fields of /proc/PID/stat after the command name: state, parent,
# process group, session.
stat_of() { sed -e 's/^.*) //' "/proc/$1/stat" 2>/dev/null; }
OUR_SESSION=$(stat_of $$ | cut -d' ' -f4)

# The processes of the run: every one carries KIV_STANDIN_DIR=$WORK/standin
# in its environment (the wrapper, its polls, the stand-in and its sleeps),
# and none of them is in this script's session (the wrapper starts a session
# of its own), which keeps out the script's own helpers.
run_pids() {
  local env_file pid fields
  for env_file in /proc/[0-9]*/environ; do
    pid=${env_file#/proc/}
    pid=${pid%/environ}
    grep -qzx "KIV_STANDIN_DIR=$KIV_STANDIN_DIR" "$env_file" 2>/dev/null || continue
    fields=$(stat_of "$pid") || continue
    set -- $fields
    # Zombies wait for their parent; they run nothing.
    [ "$1" = Z ] || [ "$4" = "$OUR_SESSION" ] && continue
    echo "$pid"
  done
}

cleanup() {
  if [ -n "$SENDER_PID" ]; then
    kill -KILL "$SENDER_PID" 2>/dev/null
    wait "$SENDER_PID" 2>/dev/null
  fi
  "$KIV" live stop "$AGENT" >/dev/null 2>&1
  for pid in $(run_pids); do kill -KILL "$pid" 2>/dev/null; done
  if [ -n "${KEEP_WORK:-}" ]; then
    echo "psyche_load: the run's files are kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wrapper_pid() {
  local pid
  pid=$(cat "$PID_FILE" 2>/dev/null) || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "_psyche-wrapper $AGENT " || return 1
  echo "$pid"
}

# The message tokens each client call saw, one "<call> <token>" per line.
seen() {
  local call
  for call in "$KIV_STANDIN_DIR"/call-*; do
    [ -f "$call/stdin" ] || continue
    grep -o 'm-[0-9][0-9][0-9][0-9]' "$call/stdin" | sed "s|^|${call##*/} |"
  done
}
reached() {
  grep -oh 'm-[0-9][0-9][0-9][0-9]' "$KIV_STANDIN_DIR"/call-*/stdin 2>/dev/null | sort -u | wc -l
}

# Waits until at least $1 messages have reached the client; fails once
# nothing new has reached it for $2 seconds.
wait_reached() {
  local target=$1 patience=$2 last=-1 since now_reached
  since=$(date +%s)
  while :; do
    now_reached=$(reached)
    [ "$now_reached" -ge "$target" ] && return 0
    if [ "$now_reached" != "$last" ]; then
      last=$now_reached
      since=$(date +%s)
    elif [ $(($(date +%s) - since)) -ge "$patience" ]; then
      return 1
    fi
    sleep 0.05
  done
}

if ! "$KIV" live start "$AGENT" --period 1200 >"$WORK/start.out" 2>&1; then
  echo "psyche_load: live start failed:" >&2
  cat "$WORK/start.out" >&2
  exit 2
fi

# One sender, one `kiv send` per message; logs "<token> <exit status>".
(
  for m in $(seq 1 "$MESSAGES"); do
    token=$(printf 'm-%04d' "$m")
    printf '%s' "$token" | "$KIV" send "$AGENT-psyche" bench >/dev/null 2>>"$WORK/send.err"
    echo "$token $?" >>"$WORK/sent.log"
    sleep "$SEND_GAP"
  done
) &
SENDER_PID=$!

# Kill the wrapper at KILLS evenly spaced points of the run and revive it.
kills=0
while [ "$kills" -lt "$KILLS" ]; do
  if ! wait_reached $(((kills + 1) * MESSAGES / (KILLS + 1))) 30; then
    echo "psyche_load: nothing reached the client for 30 s" >&2
    break
  fi
  # Somewhere in the run in progress, or in the poll after it.
  sleep "0.$(printf '%03d' $((RANDOM % 400)))"
  if pid=$(wrapper_pid); then
    kill -KILL "$pid"
    # Not our child: gone or a zombie of its reaper.
    while [ -d "/proc/$pid" ] && [ "$(stat_of "$pid" | cut -d' ' -f1)" != Z ]; do sleep 0.01; done
  fi
  kills=$((kills + 1))
  "$KIV" live revive "$AGENT" --period 1200 >>"$WORK/revive.out" 2>&1 ||
    echo "psyche_load: live revive failed: $(tail -1 "$WORK/revive.out")" >&2
done

wait "$SENDER_PID"
SENDER_PID=
sent=$(awk '$2 == 0' "$WORK/sent.log" | wc -l)
failed=$(awk '$2 != 0' "$WORK/sent.log" | wc -l)

# Wait until every message has reached the client, or nothing more came for 30 s.
wait_reached "$sent" 30
# Let the run in progress end before the stop.
sleep "$CLIENT_SLEEP"
"$KIV" live stop "$AGENT" >"$WORK/stop.out" 2>&1
strays=$(run_pids | wc -l)

seen >"$WORK/seen.txt"
sent_tokens=$(awk '$2 == 0 { print $1 }' "$WORK/sent.log" | sort)
reached_tokens=$(awk '{ print $2 }' "$WORK/seen.txt" | sort -u)
reached=$(printf '%s\n' "$reached_tokens" | grep -c .)
occurrences=$(wc -l <"$WORK/seen.txt")
duplicates=$((occurrences - reached))
lost=$(comm -23 <(printf '%s\n' "$sent_tokens") <(printf '%s\n' "$reached_tokens") | grep -c .)

# A message seen twice must have been in hand at a kill: every sighting but
# one is in the first run of a revived wrapper (a fresh launch).
unexplained=0
for token in $(awk '{ print $2 }' "$WORK/seen.txt" | sort | uniq -d); do
  resumed=0
  for call in $(awk -v t="$token" '$2 == t { print $1 }' "$WORK/seen.txt"); do
    grep -qx -- '--resume' "$KIV_STANDIN_DIR/$call/args" && resumed=$((resumed + 1))
  done
  if [ "$resumed" -gt 1 ]; then
    unexplained=$((unexplained + 1))
    echo "reached the client twice in resumed sessions: $token" >&2
  fi
done

calls=$(find "$KIV_STANDIN_DIR" -maxdepth 1 -name 'call-*' | wc -l)
echo "wrapper killed and revived $kills times; $calls client runs; $failed sends failed; $strays processes outlived the stop" >&2
if [ "$lost" -gt 0 ]; then
  echo "sent but never reached the client:" >&2
  comm -23 <(printf '%s\n' "$sent_tokens") <(printf '%s\n' "$reached_tokens") | head -20 >&2
fi
[ "$failed" -gt 0 ] && head -5 "$WORK/send.err" >&2

echo "sent $sent, reached the client $reached, duplicates $duplicates, lost $lost"
[ "$lost" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$sent" -eq "$MESSAGES" ] && [ "$unexplained" -eq 0 ] &&
  [ "$duplicates" -le "$kills" ] && [ "$strays" -eq 0 ]
