#!/usr/bin/env bash
# Builds the Debian package, then installs, checks, removes and purges it in
# a throw-away copy of this machine's root (an overlay in a private mount
# namespace), so the machine itself is never touched. Needs root.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
work_build="${1:?usage: install_test.sh BUILD_DIR}"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 0
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
deb="$(bash "$src/packaging/build-deb.sh" "$work_build/pkg" "$out" | tail -1)"
echo "built $deb"

run_in_copy() {
  unshare --mount --propagation private bash -euo pipefail -c '
    root="$1"; deb="$2"
    mount -t tmpfs tmpfs "$root"
    mkdir "$root/upper" "$root/work" "$root/merged"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$root/upper,workdir=$root/work" "$root/merged"
    for d in proc sys dev; do mount --rbind "/$d" "$root/merged/$d"; done
    mount -t tmpfs tmpfs "$root/merged/run"
    cp "$deb" "$root/merged/tmp/tamarin.deb"
    chroot "$root/merged" bash -euo pipefail -s
  ' sh "$1" "$deb"
}

scratch="$(mktemp -d)"
trap 'rm -rf "$out"; rmdir "$scratch" 2>/dev/null || true' EXIT
run_in_copy "$scratch" <<'IN_COPY'
fail() { echo "FAIL: $*"; exit 1; }
leftovers() {
  local found=0
  for p in /usr/bin/tamarin /etc/tamarin /var/lib/tamarin /lib/systemd/system/tamarin.service \
           /usr/share/doc/tamarin /usr/share/man/man1/tamarin.1.gz /usr/share/lintian/overrides/tamarin; do
    [ -e "$p" ] && { echo "left behind: $p"; found=1; }
  done
  ls /etc/systemd/system/*/tamarin.service /etc/systemd/system/tamarin.service >/dev/null 2>&1 && {
    echo "left behind: a unit link"; found=1; }
  grep -q '^tamarin:' /etc/passwd /etc/group /etc/shadow /etc/gshadow 2>/dev/null && {
    echo "left behind: the tamarin user or group"; found=1; }
  return $found
}

dpkg -i /tmp/tamarin.deb >/dev/null || fail "dpkg -i"
[ "$(/usr/bin/tamarin -version)" = "tamarin $(dpkg-query -W -f='v${Version}' tamarin)" ] || fail "version"
getent passwd tamarin >/dev/null || fail "no tamarin user"
[ "$(stat -c '%a %U %G' /etc/tamarin/.env)" = "640 root tamarin" ] || fail "settings file mode: $(stat -c '%a %U %G' /etc/tamarin/.env)"
systemd-analyze verify /lib/systemd/system/tamarin.service || fail "systemd-analyze verify"
echo "security: $(systemd-analyze security --offline=true /lib/systemd/system/tamarin.service | tail -1)"

dpkg -r tamarin >/dev/null || fail "dpkg -r"
[ -e /usr/bin/tamarin ] && fail "program left after remove"
[ -e /etc/tamarin/.env ] || fail "remove must keep the settings file"
dpkg -i /tmp/tamarin.deb >/dev/null || fail "dpkg -i after remove"
[ "$(readlink /etc/systemd/system/tamarin.service 2>/dev/null)" = /dev/null ] && fail "unit still masked after installing again"
dpkg -r tamarin >/dev/null || fail "dpkg -r"
dpkg -P tamarin >/dev/null || fail "dpkg -P"
leftovers || fail "purge left files behind"
dpkg-query -W tamarin >/dev/null 2>&1 && fail "still known to dpkg"
echo "OK: installed, verified, removed and purged cleanly"
IN_COPY
