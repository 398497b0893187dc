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
  return $found
}
# A systemd that only notes what the maintainer scripts ask of it.
mkdir -p /run/systemd/system /usr/local/sbin
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>/run/asked\n' "$tool" >"/usr/local/sbin/$tool"
  chmod 755 "/usr/local/sbin/$tool"
done
export PATH="/usr/local/sbin:$PATH"

dpkg -i /tmp/tamarin.deb >/dev/null || fail "dpkg -i"
[ "$(/usr/bin/tamarin -version)" = "tamarin $(dpkg-query -W -f='v${Version}' tamarin)" ] || fail "version"
getent passwd tamarin >/dev/null || fail "no tamarin user"
[ "$(stat -c '%a %U %G' /etc/tamarin/.env)" = "640 root tamarin" ] || fail "settings file mode: $(stat -c '%a %U %G' /etc/tamarin/.env)"
systemd-analyze verify /lib/systemd/system/tamarin.service || fail "systemd-analyze verify"
echo "security: $(systemd-analyze security --offline=true /lib/systemd/system/tamarin.service | tail -1)"

grep -q 'deb-systemd-invoke' /run/asked && fail "a first install must not start or restart the service"
# An upgrade (here: the same version again) restarts a running service.
dpkg -i /tmp/tamarin.deb >/dev/null || fail "dpkg -i over itself"
grep -qx 'deb-systemd-invoke try-restart tamarin.service' /run/asked || fail "no try-restart after an upgrade: $(cat /run/asked)"

dpkg -r tamarin >/dev/null || fail "dpkg -r"
[ -e /usr/bin/tamarin ] && fail "program left after remove"
[ -e /etc/tamarin/.env ] || fail "remove must keep the settings file"
dpkg -i /tmp/tamarin.deb >/dev/null || fail "dpkg -i after remove"
[ "$(readlink /etc/systemd/system/tamarin.service 2>/dev/null)" = /dev/null ] && fail "unit still masked after installing again"
dpkg -r tamarin >/dev/null || fail "dpkg -r"
dpkg -P tamarin >/dev/null || fail "dpkg -P"
leftovers || fail "purge left files behind"
getent passwd tamarin >/dev/null && getent group tamarin >/dev/null || fail "purge removed the system user or group"
dpkg-query -W tamarin >/dev/null 2>&1 && fail "still known to dpkg"
echo "OK: installed, verified, removed and purged cleanly"
IN_COPY
