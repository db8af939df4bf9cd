# Sourced by demo.sh and test.sh: runs a stage quietly, its output kept in a
# log file, and shows the end of that log only when the stage fails.

# run_stage LOG COMMAND...
run_stage() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" >"$log" 2>&1; then
    echo "failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
