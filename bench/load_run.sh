#!/usr/bin/env bash
# Load run of the messaging road: SENDERS parallel senders send PER messages
# each (`kiv send`, one process per message) into one stream poll, which is
# killed with SIGKILL and restarted while they send. At each of KILLS evenly
# spaced points the poll is killed three times: first while it serves the
# senders; then, once BACKLOG more messages have been spooled meanwhile, in
# the middle of the drain of that backlog (as soon as its first lines are
# out); then right after a restart. Every message must be printed, and a
# kill may double at most the one line in flight, and each sender's messages
# must first be printed in the order it sent them. Prints
#   sent N, printed N, duplicates D, lost L, out of order O, kills K
# on standard output (details on standard error) and exits 1 when a message
# was lost, could not be sent or came out of order, or when there are more
# duplicate lines than kills.
#
# With RESTARTS=1 the poll is instead stopped with SIGTERM and started again
# every 100-300 ms while the senders run (each stop counts as a kill).
#
# usage: bench/load_run.sh [path/to/kiv]   (default: build/kiv)
#        SENDERS=20 PER=250 KILLS=20 BACKLOG=300 bench/load_run.sh build/kiv
#        SENDERS=8 PER=120 RESTARTS=1 bench/load_run.sh build/kiv
set -u

KIV=$(realpath "${1:-build/kiv}")
SENDERS=${SENDERS:-20}
PER=${PER:-250}
KILLS=${KILLS:-20}
BACKLOG=${BACKLOG:-300}
PERCH=load
TOTAL=$((SENDERS * PER))

if [ ! -x "$KIV" ]; then
  echo "load_run: no kiv executable at $KIV" >&2
  exit 2
fi

WORK=$(mktemp -d /tmp/kiv-load.XXXXXX)
export ZEM_HOME="$WORK/zem" HOME="$WORK/home" USERPROFILE="$WORK/home"
export LOCALAPPDATA="$WORK/home/AppData/Local" CLAUDE_CONFIG_DIR="$WORK/home/.claude"
unset KIV_SESSION_ID CLAUDE_CODE_SESSION_ID
mkdir -p "$HOME"
cd "$WORK" || exit 2

PRINTED="$WORK/printed.txt"
: >"$PRINTED"
POLL_PID=
SENDER_PIDS=()

# Ends every process this script started, each by its own pid.
cleanup() {
  if [ -n "$POLL_PID" ]; then
    kill -KILL "$POLL_PID" 2>/dev/null
    wait "$POLL_PID" 2>/dev/null
  fi
  for pid in "${SENDER_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_poll() {
  "$KIV" poll "$PERCH" >>"$PRINTED" 2>>"$WORK/poll.err" &
  POLL_PID=$!
}

# How many sends have ended so far (each sender logs one line per message).
progress() {
  cat "$WORK"/sender-*.log 2>/dev/null | wc -l
}

start_poll

# Sender s logs "<token> <exit status> <outcome line>" per message.
for s in $(seq 1 "$SENDERS"); do
  (
    for m in $(seq 1 "$PER"); do
      token="m-$s-$m"
      outcome=$(printf '%s' "$token" | "$KIV" send "$PERCH" 2>>"$WORK/sender-$s.err")
      echo "$token $? $outcome" >>"$WORK/sender-$s.log"
    done
  ) &
  SENDER_PIDS+=($!)
done

senders_alive() {
  local pid
  for pid in "${SENDER_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}

kill_poll() {
  kill -KILL "$POLL_PID"
  wait "$POLL_PID" 2>/dev/null
  kills=$((kills + 1))
}

# Starts a poll whose output the script reads itself through a FIFO, waits
# for its first line (the drain of the backlog has begun) and kills it right
# then; what it wrote before the kill is kept. Sets LINES_OUT.
kill_in_drain() {
  local fifo="$WORK/drain.fifo" line
  rm -f "$fifo"
  mkfifo "$fifo"
  "$KIV" poll "$PERCH" >"$fifo" 2>>"$WORK/poll.err" &
  POLL_PID=$!
  exec 3<"$fifo"
  LINES_OUT=0
  if IFS= read -r -t 5 -u 3 line; then
    kill_poll
    printf '%s\n' "$line" >>"$PRINTED"
    LINES_OUT=$((1 + $(tee -a "$PRINTED" <&3 | grep -c '<EVENT')))
  else
    kill_poll
  fi
  exec 3<&-
  rm -f "$fifo"
}

# At KILLS evenly spaced points: kill the poll, let a backlog of BACKLOG
# messages build up, kill the next poll in the middle of its drain, kill the
# one after right after its start, and start one more.
kills=0
mid_drain=0
points=0
if [ -n "${RESTARTS:-}" ]; then
  while senders_alive; do
    sleep "0.$(printf '%03d' $((100 + RANDOM % 201)))"
    kill -TERM "$POLL_PID"
    wait "$POLL_PID" 2>/dev/null
    kills=$((kills + 1))
    start_poll
  done
  points=$KILLS
fi
while [ "$points" -lt "$KILLS" ]; do
  next=$(((points + 1) * TOTAL / (KILLS + 1)))
  while [ "$(progress)" -lt "$next" ]; do
    sleep 0.05
    # Senders that ended early (a fault) must not stall the run.
    senders_alive || break 2
  done
  points=$((points + 1))
  kill_poll
  backlog_until=$(($(progress) + BACKLOG))
  while [ "$(progress)" -lt "$backlog_until" ] && senders_alive; do sleep 0.01; done
  waiting=$("$KIV" list | awk -v p="$PERCH" '$1 == p { print $(NF - 1) }')
  kill_in_drain
  [ -n "${LOAD_DEBUG:-}" ] && echo "killed in the drain after $LINES_OUT of ${waiting:-?} lines" >&2
  [ "$LINES_OUT" -gt 0 ] && [ "$LINES_OUT" -lt "${waiting:-0}" ] && mid_drain=$((mid_drain + 1))
  start_poll
  kill_poll
  start_poll
done

for pid in "${SENDER_PIDS[@]}"; do wait "$pid"; done
SENDER_PIDS=()

sent_tokens="$WORK/sent.txt"
failed_tokens="$WORK/failed.txt"
cat "$WORK"/sender-*.log | awk '$2 == 0 { print $1 }' | sort >"$sent_tokens"
cat "$WORK"/sender-*.log | awk '$2 != 0 { print $1 }' | sort >"$failed_tokens"
sent=$(wc -l <"$sent_tokens")

# The last poll prints what waits in the spool; wait until every message is
# out, or until nothing more has come for 15 s.
count_printed() { grep -c '<EVENT type="msg"' "$PRINTED"; }
last=-1
quiet_since=$(date +%s)
while :; do
  now_printed=$(count_printed)
  [ "$now_printed" -ge "$sent" ] && break
  if [ "$now_printed" != "$last" ]; then
    last=$now_printed
    quiet_since=$(date +%s)
  elif [ $(($(date +%s) - quiet_since)) -ge 15 ]; then
    break
  fi
  sleep 0.2
done
kill -TERM "$POLL_PID"
wait "$POLL_PID" 2>/dev/null
POLL_PID=

printed_tokens="$WORK/printed-tokens.txt"
grep -o '<EVENT type="msg" from="">m-[0-9]*-[0-9]*</EVENT>' "$PRINTED" |
  sed -e 's/^<EVENT type="msg" from="">//' -e 's/<\/EVENT>$//' | sort >"$printed_tokens"
printed=$(count_printed)
unique=$(sort -u "$printed_tokens" | wc -l)
duplicates=$((printed - unique))
lost=$(comm -23 "$sent_tokens" <(sort -u "$printed_tokens") | wc -l)
failed=$(wc -l <"$failed_tokens")
delivered=$(cat "$WORK"/sender-*.log | grep -c ' DELIVERED:')
spooled=$(cat "$WORK"/sender-*.log | grep -c ' SPOOLED:')

echo "poll killed $kills times ($mid_drain of them in the middle of a drain); sends: $delivered delivered, $spooled spooled, $failed failed" >&2
if [ "$duplicates" -gt "$kills" ]; then
  echo "printed more than once:" >&2
  sort "$printed_tokens" | uniq -d | head -20 >&2
fi
if [ "$lost" -gt 0 ]; then
  echo "sent but never printed:" >&2
  comm -23 "$sent_tokens" <(sort -u "$printed_tokens") | head -20 >&2
fi
if [ "$failed" -gt 0 ]; then
  echo "sends that failed:" >&2
  head -20 "$failed_tokens" >&2
fi
# Each sender's messages in the order of their first printing: a message
# printed first after a later one of the same sender is out of order.
out_of_order_list="$WORK/out-of-order.txt"
grep -o '<EVENT type="msg" from="">m-[0-9]*-[0-9]*</EVENT>' "$PRINTED" |
  sed -e 's/^<EVENT type="msg" from="">m-//' -e 's/<\/EVENT>$//' |
  awk -F- '!seen[$0]++ { if ($2 < last[$1]) print "m-" $1 "-" $2 " after m-" $1 "-" last[$1]; else last[$1] = $2 }' \
    >"$out_of_order_list"
out_of_order=$(wc -l <"$out_of_order_list")
if [ "$out_of_order" -gt 0 ]; then
  echo "printed after a later message of the same sender:" >&2
  head -20 "$out_of_order_list" >&2
fi
strays=$((printed - $(sort "$printed_tokens" | wc -l)))
[ "$strays" -gt 0 ] && echo "$strays event lines that are no message of this run" >&2

echo "sent $sent, printed $printed, duplicates $duplicates, lost $lost, out of order $out_of_order, kills $kills"
[ "$duplicates" -le "$kills" ] && [ "$lost" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$sent" -eq "$TOTAL" ] &&
  [ "$strays" -eq 0 ] && [ "$out_of_order" -eq 0 ]
