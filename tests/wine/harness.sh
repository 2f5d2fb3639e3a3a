# Shared steps of the Wine test scripts, sourced after `set -uo pipefail`: a private prefix,
# simulators on pseudo-terminals given to Wine as COM ports, and pass/fail counting that ends
# with "N passed, N failed".
#
# harness_init RUN: logs go to RUN/logs, the prefix is RUN/prefix; $sim is the simulator.
harness_init() {
  run=$1
  logs=$run/logs
  export WINEPREFIX=$run/prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  passed=0
  failed=0
  sim_pids=()
  trap harness_cleanup EXIT
}

harness_cleanup() {
  local p
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; done
  timeout 30 wineserver -k >/dev/null 2>&1
}

# fresh_run: an empty RUN with its logs folder.
fresh_run() {
  rm -rf "$run"
  mkdir -p "$logs"
}

winpath() { echo "Z:${1//\//\\}"; }

# log_tail FILE: the last lines of a failed check's log, indented. A script may redefine it.
log_tail() {
  sed 's/^/    /' "$1" | grep -v '^    $' | tail -15
}

# after_record NAME: called after every check; a script may redefine it to show more.
after_record() { :; }

record() {  # NAME STATUS
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "pass: $1"
  else
    failed=$((failed + 1))
    echo "FAIL: $1 (log: $logs/$1.log)"
    log_tail "$logs/$1.log"
  fi
  after_record "$1"
}

# check NAME COMMAND...: passes when the command exits 0; its output is the log.
check() {
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1
  record "$name" $?
}

# step NAME TIMEOUT COMMAND...: check with a time limit.
step() {
  local name=$1 limit=$2
  shift 2
  check "$name" timeout "$limit" "$@"
}

# script_step NAME TIMEOUT COMMAND...: passes when the command exits 0 and its last line is
# "OK": a script engine's runtime error ends it silently with exit code 0.
script_step() {
  local name=$1 limit=$2
  shift 2
  timeout "$limit" "$@" >"$logs/$name.log" 2>&1
  local rc=$?
  [ $rc -eq 0 ] && [ "$(tr -d '\r' <"$logs/$name.log" | tail -n 1)" = "OK" ]
  record "$name" $?
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# boot_wine LOG: makes $WINEPREFIX.
boot_wine() {
  timeout 180 wineboot -i >"$1" 2>&1 || { echo "wineboot failed"; return 1; }
}

# give_port N PATH LOG: COMn of the prefix is PATH once the wine server restarts.
give_port() {
  timeout 60 wine reg add 'HKLM\Software\Wine\Ports' /v "COM$1" /d "$2" /f >>"$3" 2>&1
}

# restart_wineserver: ends the prefix's server, so that the next start reads the ports.
restart_wineserver() {
  timeout 30 wineserver -k >/dev/null 2>&1
  timeout 30 wineserver -w >/dev/null 2>&1
}

# quiet_wineserver: one server for the rest, its output sent nowhere: a server that a test's
# wine started would write its state dump into that test's log when it is killed at the end.
quiet_wineserver() {
  wineserver -p >/dev/null 2>&1
}

# start_sim LINK LOG ARGS...: a simulator in the background, its pty linked at LINK.
start_sim() {
  local at=$1 log=$2
  shift 2
  "$sim" --link "$at" "$@" >"$log" 2>&1 &
  sim_pids+=($!)
}

# wait_link LINK: up to five seconds for a simulator's link to appear.
wait_link() {
  for _ in $(seq 50); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}

# fresh_sim ARGS...: ends the simulators and starts one with ARGS on $link, logging to
# $logs/vxsim.log, so that no test sees another's state.
fresh_sim() {
  local p
  for p in "${sim_pids[@]}"; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  sim_pids=()
  rm -f "$link"
  start_sim "$link" "$logs/vxsim.log" "$@"
  wait_link "$link" && return 0
  echo "vxsim did not start"
  return 1
}
