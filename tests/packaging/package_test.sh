#!/usr/bin/env bash
# Builds the Debian package from the build directory with CPack, unpacks it
# with dpkg -x into a throw-away root, and checks what a desktop needs of it:
# the entry and the metainfo validate, the icon is in the hicolor theme at
# every size, names match the application id, the package declares the
# libraries it links, and the installed program starts (it refuses a bad
# runtime setting with its own message, no display needed).
# Usage: package_test.sh <build-dir> <source-dir>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
id=app.korvel.desktop
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

for tool in cpack dpkg-deb desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh installs it)"
done
[ -x "$build/src/korvelin" ] || fail "$build/src/korvelin is missing; build it first"

# The same packaging `make package` runs, written into the throw-away folder.
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/korvelin_*_amd64.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "cpack made no korvelin_*_amd64.deb"
root=$work/root
dpkg-deb -x "$deb" "$root"

# Package fields: the real library dependencies, read from the program.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libssl3 libc6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = korvelin ] || fail "package name"
version=$(tr -d '[:space:]' <"$source/src/startup/embed/version")
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not the program's $version"

# The desktop entry and the metainfo validate, and name what is installed.
entry=$root/usr/share/applications/$id.desktop
meta=$root/usr/share/metainfo/$id.metainfo.xml
[ -f "$entry" ] || fail "no desktop entry at ${entry#$root}"
[ -f "$meta" ] || fail "no metainfo at ${meta#$root}"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
appstreamcli validate --no-net --pedantic "$meta" || fail "appstreamcli refused the metainfo"
grep -qx "Exec=korvelin" "$entry" || fail "Exec is not the installed program"
grep -qx "Icon=$id" "$entry" || fail "Icon is not $id"
grep -qx "StartupWMClass=$id" "$entry" || fail "StartupWMClass is not the window's class $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$meta" || fail "metainfo launches another entry"
grep -q "<id>$id</id>" "$meta" || fail "metainfo id is not $id"

# The icon: the SVG and a PNG of the right size at every size.
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"
for size in 16 24 32 48 64 128 256 512; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  # PNG signature, then the IHDR width and height as big-endian 32-bit numbers.
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "${size}x${size} icon is not a PNG"
  w=$(od -An -tu1 -j16 -N4 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
  h=$(od -An -tu1 -j20 -N4 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "${size}x${size} icon is ${w}x${h}"
done

# The installed program runs from the package's tree: its own refusal of a
# bad setting, on standard error, without a display.
prog=$root/usr/bin/korvelin
[ -x "$prog" ] || fail "no executable /usr/bin/korvelin"
set +e
out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  KORVEL_FIXTURE=2 timeout 60 "$prog" 2>&1 </dev/null)
code=$?
set -e
[ "$code" = 1 ] || fail "the installed program exited with $code: $out"
grep -q "KORVEL_FIXTURE must be 0 or 1" <<<"$out" || fail "the installed program did not say why: $out"
echo "package_test: $(basename "$deb") unpacks, validates and starts"
