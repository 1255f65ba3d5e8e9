#!/usr/bin/env bash
# Builds the two Debian packages with cpack and checks them: names, control fields (the
# service package needs no Qt, the tray package needs the service package of the same
# version), file lists, lintian without errors or warnings, and that the unpacked agent
# answers /v1/health on a private port and HOME.
#
# With PLOVEX_PACKAGE_INSTALL=1 (scripts/test sets it) and as root (or with sudo without a
# password) it also installs them on this machine: both together over a stand-in for the
# single package of earlier versions, then the service package alone; after each round
# it removes them and checks that nothing is left. A trap removes whatever it installed
# however the script ends. Skipped when the packages are installed already (not ours
# to touch).
#
# Skips (77) without dpkg-deb/apt-get/cpack/lintian. Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
for tool in dpkg-deb dpkg apt-get cpack curl lintian gzip; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
service_pkg=plovex-print-agent-service
tray_pkg=plovex-print-agent
version=$(grep -oP 'set\(PLOVEX_VERSION "\K[^"]+' "$PLOVEX_SOURCE_DIR/CMakeLists.txt")
tmp=$(mktemp -d)
agent_pid=
installed=0
SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo -n); fi

remove_ours() {
  # Only what this script installed; errors do not stop the clean-up.
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive dpkg --purge "$tray_pkg" "$service_pkg" \
    >>"$tmp/remove.log" 2>&1 || true
}
cleanup() {
  if [[ -n $agent_pid ]]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  if ((installed)); then remove_ours; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -G DEB >cpack.log 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
service_deb=$(ls "$tmp/${service_pkg}_${version}_"*.deb 2>/dev/null) || fail "no $service_pkg package: $(ls "$tmp")"
tray_deb=$(ls "$tmp/${tray_pkg}_${version}_"*.deb 2>/dev/null) || fail "no $tray_pkg package: $(ls "$tmp")"
for deb in "$service_deb" "$tray_deb"; do
  echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
done

field() { dpkg-deb -f "$1" "$2"; }
has_dep() { [[ ", $1," == *", $2"[\ ,]* ]]; }
[[ $(field "$service_deb" Package) == "$service_pkg" ]] || fail "Package $(field "$service_deb" Package)"
[[ $(field "$tray_deb" Package) == "$tray_pkg" ]] || fail "Package $(field "$tray_deb" Package)"
for deb in "$service_deb" "$tray_deb"; do
  [[ $(field "$deb" Version) == "$version" ]] || fail "Version $(field "$deb" Version) of $deb"
  [[ -z $(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm') ]] ||
    fail "maintainer scripts in $deb"
done
service_depends=$(field "$service_deb" Depends)
for dep in cups-client libc6 libssl3; do
  has_dep "$service_depends" "$dep" || fail "$service_pkg Depends lacks $dep: $service_depends"
done
[[ $service_depends != *qt* && $service_depends != *Qt* ]] || fail "$service_pkg depends on Qt: $service_depends"
[[ $(field "$service_deb" Breaks) == "$tray_pkg (<< $version)" ]] || fail "Breaks: $(field "$service_deb" Breaks)"
[[ $(field "$service_deb" Replaces) == "$tray_pkg (<< $version)" ]] || fail "Replaces: $(field "$service_deb" Replaces)"
tray_depends=$(field "$tray_deb" Depends)
has_dep "$tray_depends" "$service_pkg (= $version)" || fail "$tray_pkg Depends lacks $service_pkg (= $version): $tray_depends"
for dep in libqt6widgets6 libqt6webenginewidgets6 libqt6svg6; do
  has_dep "$tray_depends" "$dep" || fail "$tray_pkg Depends lacks $dep: $tray_depends"
done

service_files=(/usr/bin/plovex-print-agent-service /usr/lib/systemd/user/PlovexPrintAgent.service
               /usr/share/man/man1/plovex-print-agent-service.1.gz
               /usr/share/doc/plovex-print-agent-service/copyright
               /usr/share/doc/plovex-print-agent-service/changelog.gz)
tray_files=(/usr/bin/plovex-print-agent /usr/bin/plovex-print-agent-window /usr/share/applications/plovex-print-agent.desktop
            /usr/share/icons/hicolor/scalable/apps/plovex-print-agent.svg
            /usr/share/man/man1/plovex-print-agent.1.gz
            /usr/share/man/man1/plovex-print-agent-window.1.gz
            /usr/share/doc/plovex-print-agent/copyright /usr/share/doc/plovex-print-agent/changelog.gz)
listed() { dpkg-deb -c "$1" | awk '{print substr($6, 2)}'; }
for f in "${service_files[@]}"; do grep -qxF "$f" <(listed "$service_deb") || fail "$service_pkg lacks $f"; done
for f in "${tray_files[@]}"; do grep -qxF "$f" <(listed "$tray_deb") || fail "$tray_pkg lacks $f"; done
# Launch at login is each user's choice: no autostart entry for everybody.
! listed "$tray_deb" | grep -q '^/etc/xdg/autostart' || fail "system-wide autostart entry"

# lintian: no errors and no warnings; from a hardened build (PLOVEX_HARDENED=ON) not even
# the informational hardening tags (bind-now, fortified functions).
for deb in "$service_deb" "$tray_deb"; do
  lintian -I --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || true
  if grep -E '^[EW]: ' "$tmp/lintian.log"; then fail "lintian $(basename "$deb")"; fi
  if [[ ${PLOVEX_HARDENED:-} == ON ]] && grep -E '^I: .* hardening-' "$tmp/lintian.log"; then
    fail "lintian $(basename "$deb"): not hardened"
  fi
  echo "lintian $(basename "$deb"): $(grep -c '^I: ' "$tmp/lintian.log" || true) informational tags"
done

dpkg-deb -x "$service_deb" "$tmp/root"
dpkg-deb -x "$tray_deb" "$tmp/root"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$tmp/root/usr/share/applications/plovex-print-agent.desktop"
fi
[[ $("$tmp/root/usr/bin/plovex-print-agent-service" --version) == "plovex-print-agent-service $version" ]] ||
  fail "--version"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/home"
HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config PLOVEX_AGENT_LISTEN=127.0.0.1:$port \
  CUPS_SERVER=$tmp/no-cups.sock "$tmp/root/usr/bin/plovex-print-agent-service" >"$tmp/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 100); do
  if body=$(curl -sf "http://127.0.0.1:$port/v1/health"); then break; fi
  sleep 0.1
done
[[ ${body:-} == *'"status":"ok"'* ]] || { cat "$tmp/agent.log"; fail "health: ${body:-no answer}"; }
echo "unpacked agent answered: $body"
kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true; agent_pid=

if [[ ${PLOVEX_PACKAGE_INSTALL:-} != 1 ]]; then
  echo "PASS (not installed: PLOVEX_PACKAGE_INSTALL=1 installs and removes them)"
  exit 0
fi
if [[ $(id -u) -ne 0 ]] && ! sudo -n true 2>/dev/null; then
  echo "PASS (not installed: needs root or sudo without a password)"
  exit 0
fi
for pkg in "$service_pkg" "$tray_pkg"; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed'; then
    echo "PASS (not installed: $pkg is installed on this machine already)"
    exit 0
  fi
done
# One package run at a time on this machine (other build trees run the same test).
exec 9>/tmp/plovex-deb-test.lock
flock -w 600 9 || fail "another package test holds /tmp/plovex-deb-test.lock"

apt_install() {
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "$@" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get install $*"; }
}
check_gone() {
  for pkg in "$service_pkg" "$tray_pkg"; do
    [[ -z $(dpkg -L "$pkg" 2>/dev/null) ]] || fail "$pkg still lists files after removal"
  done
  for f in "${service_files[@]}" "${tray_files[@]}"; do
    [[ ! -e $f ]] || fail "$f left after removal"
  done
  for d in /usr/share/doc/$service_pkg /usr/share/doc/$tray_pkg; do
    [[ ! -e $d ]] || fail "$d left after removal"
  done
}
check_present() {
  for f in "$@"; do [[ -e $f ]] || fail "$f not installed"; done
}

# Round 1: the single package of earlier versions, then both new packages over it.
old=$tmp/old
mkdir -p "$old/DEBIAN" "$old/usr/bin" "$old/usr/lib/systemd/user"
printf '#!/bin/sh\necho old\n' >"$old/usr/bin/plovex-print-agent-service"
printf '#!/bin/sh\necho old\n' >"$old/usr/bin/plovex-print-agent"
chmod 755 "$old/usr/bin/"*
cp "$PLOVEX_SOURCE_DIR/packaging/linux/PlovexPrintAgent.service" "$old/usr/lib/systemd/user/"
cat >"$old/DEBIAN/control" <<EOF
Package: $tray_pkg
Version: 0.0.1
Architecture: all
Maintainer: Plovex <support@plovex.com>
Description: stand-in for the single package of earlier versions
EOF
dpkg-deb --root-owner-group -b "$old" "$tmp/old.deb" >/dev/null
installed=1
"${SUDO[@]}" dpkg -i "$tmp/old.deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i old package"; }
apt_install "$service_deb" "$tray_deb"
check_present "${service_files[@]}" "${tray_files[@]}"
[[ $(/usr/bin/plovex-print-agent-service --version) == "plovex-print-agent-service $version" ]] ||
  fail "installed agent is not $version"
for pkg in "$service_pkg" "$tray_pkg"; do
  [[ $(dpkg-query -W -f='${Version}' "$pkg") == "$version" ]] || fail "$pkg not at $version"
done
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q "$tray_pkg" "$service_pkg" \
  >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get remove"; }
check_gone
echo "installed both over the single package, removed them: nothing left"

# Round 2: the service package alone (a computer without a desktop).
apt_install "$service_deb"
check_present "${service_files[@]}"
for f in "${tray_files[@]}"; do [[ ! -e $f ]] || fail "$f installed with the service package alone"; done
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q "$service_pkg" \
  >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get remove $service_pkg"; }
check_gone
installed=0
echo "installed the service package alone, removed it: nothing left"
echo PASS
