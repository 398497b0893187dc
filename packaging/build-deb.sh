#!/usr/bin/env bash
# Builds tamarin_<version>_<arch>.deb into OUT (default: the build folder).
# The program is built on its own (release flags, hardened, stripped), so the
# package never carries a test or debug build.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-pkg}"
out="${2:-$src/build}"

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection" \
  -DCMAKE_C_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" >/dev/null
cmake --build "$build" --target tamarin -j "$(nproc)"

version_text="$("$build/bin/tamarin" -version)"   # "tamarin v1.2.3"
version="${version_text#tamarin }"
version="${version#v}"
arch="$(dpkg --print-architecture)"

stage="$(mktemp -d)"
trap 'rm -rf "$stage" "$stage.src"' EXIT
chmod 0755 "$stage"
install -d -m 0755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" \
  "$stage/usr/share/doc/tamarin" "$stage/etc/tamarin" "$stage/usr/share/man/man1" \
  "$stage/usr/share/lintian/overrides"
install -m 0755 "$build/bin/tamarin" "$stage/usr/bin/tamarin"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$stage/usr/bin/tamarin"
install -m 0644 "$src/packaging/tamarin.service" "$stage/lib/systemd/system/tamarin.service"
install -m 0640 "$src/packaging/tamarin.env" "$stage/etc/tamarin/.env"
install -m 0644 "$src/README.md" "$stage/usr/share/doc/tamarin/README.md"
install -m 0644 "$src/packaging/debian/copyright" "$stage/usr/share/doc/tamarin/copyright"
gzip -9n <"$src/packaging/tamarin.1" >"$stage/usr/share/man/man1/tamarin.1.gz"
chmod 0644 "$stage/usr/share/man/man1/tamarin.1.gz"
install -m 0644 "$src/packaging/debian/lintian-overrides" "$stage/usr/share/lintian/overrides/tamarin"
{
  echo "tamarin ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- tamarin developers <tamarin@quorvane.com>  $(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n >"$stage/usr/share/doc/tamarin/changelog.gz"
chmod 0644 "$stage/usr/share/doc/tamarin/changelog.gz"
for f in postinst prerm postrm conffiles; do
  install -m "$([ "$f" = conffiles ] && echo 0644 || echo 0755)" "$src/packaging/debian/$f" "$stage/DEBIAN/$f"
done

(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"

# The libraries the program links, as package dependencies (from their
# symbols files, as Debian's own packages do).
mkdir -p "$stage.src/debian"
printf 'Source: tamarin\n\nPackage: tamarin\nArchitecture: any\n' >"$stage.src/debian/control"
depends="$(cd "$stage.src" && dpkg-shlibdeps -O "$stage/usr/bin/tamarin" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
rm -rf "$stage.src"
size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$src/packaging/debian/control.in" >"$stage/DEBIAN/control"

mkdir -p "$out"
deb="$out/tamarin_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
