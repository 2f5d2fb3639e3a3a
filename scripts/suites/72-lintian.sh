#!/usr/bin/env bash
# The Linux package as Debian's own tools judge it: scripts/package.sh deb builds it, lintian
# must report no error and no warning on it, and its stripped programs still run.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
run=$PWD/build/lintian-test
out=$run/packages
logs=$run/logs
unpacked=$run/unpacked
passed=0
failed=0
rm -rf "$run"
mkdir -p "$logs"
trap 'rm -rf "$unpacked"' EXIT

record() {  # NAME STATUS
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "pass: $1"
  else
    failed=$((failed + 1))
    echo "FAIL: $1 (log: $logs/$1.log)"
    sed 's/^/    /' "$logs/$1.log" | tail -20
  fi
}

timeout 600 bash scripts/package.sh deb "$out" >"$logs/package.log" 2>&1
record package $?
deb=$(ls "$out"/out/*.deb 2>/dev/null | head -n 1)

# Every tag of severity error or warning fails; the informational ones are shown in the log.
lintian_clean() {
  [ -n "$deb" ] || { echo "no .deb was built"; return 1; }
  command -v lintian >/dev/null || { echo "lintian is not installed"; return 1; }
  lintian --tag-display-limit 0 --info --display-info "$deb" >"$run/lintian.txt" 2>&1
  cat "$run/lintian.txt"
  ! grep -E '^[EW]: ' "$run/lintian.txt"
}
lintian_clean >"$logs/lintian.log" 2>&1
record lintian $?

# The programs as installed: stripped, they still start, and their manual pages are there.
installed_runs() {
  [ -n "$deb" ] || { echo "no .deb was built"; return 1; }
  dpkg-deb -x "$deb" "$unpacked" || return 1
  local tool
  for tool in vxctl vxsim; do
    "$unpacked/usr/bin/$tool" --help | head -n 1 | grep -q "^usage: $tool" ||
      { echo "$tool --help did not start with its usage"; return 1; }
    zcat "$unpacked/usr/share/man/man1/$tool.1.gz" | grep -q "^\.TH ${tool^^} 1" ||
      { echo "no manual page for $tool"; return 1; }
  done
  # Every command that vxctl --help lists has its section in the page, made from its own help.
  local page word
  page=$(zcat "$unpacked/usr/share/man/man1/vxctl.1.gz")
  for word in $("$unpacked/usr/bin/vxctl" --help | sed -n '/^Commands:/,/^$/p' |
    awk '/^  [a-z]/ { print $1 }' | sort -u); do
    grep -qx "\.SS $word" <<<"$page" || { echo "vxctl.1 has no section for $word"; return 1; }
    grep -qF "$("$unpacked/usr/bin/vxctl" "$word" --help |
      awk '!/^usage: / && !/^ / { print; exit }' | sed 's/-/\\-/g')" \
      <<<"$page" || { echo "vxctl.1 does not say what $word --help says"; return 1; }
  done
}
installed_runs >"$logs/installed-programs.log" 2>&1
record installed-programs $?

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
