# Shared steps of the Wine test scripts, sourced after `set -uo pipefail`: a private prefix,
# simulators on pseudo-terminals given to Wine as COM ports, and pass/fail counting that ends
# with "N passed, N failed".
#
# harness_init RUN: logs go to RUN/logs, the prefix is RUN/prefix; $sim is the simulator.
#
# Steps. Each records one result under NAME, with its output in $logs/NAME.log:
#   check NAME COMMAND...                passes when COMMAND exits 0
#   step NAME SECONDS COMMAND...         the same within a time limit
#   script_step NAME SECONDS COMMAND...  also wants "OK" as the last line (a script engine's
#                                        runtime error ends it silently with exit code 0)
#   given SETUP RUNNER NAME ARGS...      RUNNER (one of the three) once SETUP (one word: a
#                                        function such as restart_sim) succeeded, e.g.
#                                        `given restart_sim step client 60 wine client.exe`;
#                                        when SETUP fails, NAME fails with SETUP's output
#   prepare NAME COMMAND...              a step that every later step needs (the prefix, the
#                                        ports): when it fails, every later step fails unrun
# No step is ever skipped: one that cannot run is counted as failed. finish prints the counts
# and its status is the suite's.
harness_init() {
  run=$1
  logs=$run/logs
  export WINEPREFIX=$run/prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  passed=0
  failed=0
  unready=
  sim_pids=()
  trap harness_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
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

# run_step NAME COMMAND...: the one runner under every step; COMMAND's output is the log.
run_step() {
  local name=$1
  shift
  if [ -n "$unready" ]; then
    echo "not run: $unready" >"$logs/$name.log"
    record "$name" 1
    return 1
  fi
  "$@" >"$logs/$name.log" 2>&1
  local status=$?
  record "$name" $status
  return $status
}

check() { run_step "$@"; }

step() {
  local name=$1 limit=$2
  shift 2
  run_step "$name" timeout "$limit" "$@"
}

script_step() {
  local name=$1 limit=$2
  shift 2
  run_step "$name" ends_ok timeout "$limit" "$@"
}

# ends_ok COMMAND...: COMMAND exits 0 and prints "OK" last.
ends_ok() {
  local out
  out=$("$@")
  local status=$?
  printf '%s\n' "$out"
  [ $status -eq 0 ] && [ "$(tr -d '\r' <<<"$out" | tail -n 1)" = "OK" ]
}

given() {
  local setup=$1 name=$3
  shift
  if [ -z "$unready" ] && ! $setup >"$logs/$name.log" 2>&1; then
    echo "not run: $setup failed" >>"$logs/$name.log"
    record "$name" 1
    return 1
  fi
  "$@"
}

prepare() {
  run_step "$@" && return 0
  [ -n "$unready" ] || unready="$1 failed"
  return 1
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# boot_wine: makes $WINEPREFIX.
boot_wine() {
  timeout 180 wineboot -i
}

# map_ports N PATH [N PATH]...: COMn of the prefix is PATH, for each pair. The wine server is
# restarted (quietly) to read the ports, and each link Wine makes is checked.
map_ports() {
  local pairs=("$@") i at
  for ((i = 0; i + 1 < ${#pairs[@]}; i += 2)); do
    timeout 60 wine reg add 'HKLM\Software\Wine\Ports' /v "COM${pairs[i]}" /d "${pairs[i + 1]}" \
      /f || return 1
  done
  restart_wineserver
  quiet_wineserver
  timeout 60 wine cmd /c exit
  for ((i = 0; i + 1 < ${#pairs[@]}; i += 2)); do
    at=$(readlink "$WINEPREFIX/dosdevices/com${pairs[i]}")
    [ "$at" = "${pairs[i + 1]}" ] || { echo "COM${pairs[i]} is '$at', not ${pairs[i + 1]}"; return 1; }
    echo "COM${pairs[i]}: $at"
  done
}

# restart_wineserver: ends the prefix's server, so that the next start reads the ports.
restart_wineserver() {
  timeout 30 wineserver -k >/dev/null 2>&1
  timeout 30 wineserver -w >/dev/null 2>&1
  return 0
}

# quiet_wineserver: one server for the rest, its output sent nowhere: a server that a test's
# wine started would write its state dump into that test's log when it is killed at the end.
quiet_wineserver() {
  wineserver -p >/dev/null 2>&1
  return 0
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
  echo "no simulator at $1"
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
  wait_link "$link" || { sed 's/^/vxsim: /' "$logs/vxsim.log"; return 1; }
}
