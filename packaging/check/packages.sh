# Sourced by the package suites after tests/wine/harness.sh, from the repository root.

# packages_built OUT: the .zip and the .deb made by scripts/package.sh in OUT, as $zip and $deb.
# packages_built OUT deb: the .deb alone (scripts/package.sh deb), and no .zip beside it.
packages_built() {
  if [ "${2:-}" = deb ]; then
    timeout 280 bash scripts/package.sh deb "$1" || return 1
    ! ls "$1"/out/*.zip 2>/dev/null || { echo "package.sh deb made a .zip too"; return 1; }
  else
    timeout 280 bash scripts/package.sh "$1" || return 1
    zip=$(ls "$1"/out/*.zip 2>/dev/null | head -n 1)
    [ -n "$zip" ] || { echo "no .zip in $1/out"; return 1; }
  fi
  deb=$(ls "$1"/out/*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "no .deb in $1/out"; return 1; }
}

# unpacked ARCHIVE DIR: the .zip (into DIR, as its one folder Vm4825X7_RS232-*-windows) or the
# .deb (its files under DIR); $pkg names the folder of the .zip.
unpacked() {
  mkdir -p "$2"
  case $1 in
    *.zip) unzip -q "$1" -d "$2" && pkg=$(ls -d "$2"/Vm4825X7_RS232-*-windows) ;;
    *.deb) dpkg-deb -x "$1" "$2" ;;
  esac
}

# A fresh simulator on $link for the steps that talk to the line: weight +0001250 kg, stable and
# gross on, the other flags off.
restart_sim() { fresh_sim --status 0x3B --weight "+0001250 kg"; }
