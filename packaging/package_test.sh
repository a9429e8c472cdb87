#!/usr/bin/env bash
# Builds the Debian package of a build tree into a temporary folder and checks it as a user's machine
# would see it, then checks the plain install tree:
#   package_test.sh BUILD_DIR IDENTIFIER PACKAGE PREFIX VERSION [CMAKE CPACK]
# The package: its contents (the three programs, the libraries, desktop entry, metainfo, icons and the
# links to them under /usr/share; /opt itself not among them), its dependencies, lintian without
# errors, an install and a purge that leave /opt to the system, the desktop entry and the
# metainfo validated, and, extracted into a folder, each program answering --version with the
# speech libraries loaded from that folder, every library's symbols resolved, no build-tree path in
# any RPATH.
# The install tree (cmake --install --prefix): the same layout, nothing outside the prefix, and the
# desktop entry naming that prefix's shell.
set -euo pipefail
build=$1 id=$2 name=$3 prefix=$4 version=$5 cmake=${6:-cmake} cpack=${7:-cpack}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

echo "== building the package"
"$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  exit 1
}
debs=("$tmp"/out/*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || { echo "expected one .deb, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

echo "== contents"
# Each line: the path, and for a link " -> " and its target.
dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' >"$tmp/contents"
has() {
  grep -qxF "$1" "$tmp/contents" || fail "the package lacks $1"
}
for program in quillon-shell quillon-engine quillon-capture; do
  has "./opt/$name/bin/$program"
done
for lib in libbrindle_capture.so libwhisper.so.1 libggml.so.0 libggml-base.so.0 libggml-cpu-x64.so \
           libsherpa-onnx-c-api.so libonnxruntime.so; do
  grep -qE "^\./opt/$name/lib/quillon/$lib( |$)" "$tmp/contents" || fail "the package lacks lib/quillon/$lib"
done
share="./opt/$name/share"
for f in "applications/$id.desktop" "metainfo/$id.metainfo.xml" "icons/hicolor/scalable/apps/$id.svg" \
         icons/hicolor/scalable/status/quillon-idle.svg icons/hicolor/scalable/status/quillon-recording.svg; do
  has "$share/$f"
  has "./usr/share/$f -> $prefix/share/$f"
done
has "$share/icons/hicolor/scalable/apps/quillon.svg -> $id.svg"
has "./usr/share/doc/$name/copyright"
has "./usr/share/doc/$name/changelog.gz"
outside=$(grep -vE "^\./(usr/|opt/$name(/.*)?|usr/share(/.*)?)$" "$tmp/contents" || true)
[ -z "$outside" ] || fail "files outside /opt/$name and /usr/share: $outside"

echo "== control"
dpkg-deb -f "$deb" Package Version Architecture Section Maintainer Depends | tee "$tmp/control"
grep -qx "Version: $version" "$tmp/control" || fail "the package's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
# libc6 and libpulse0 come from dpkg-shlibdeps (the programs and the capture library); the other
# three are opened at run time and must be named by hand.
for dep in libc6 libpulse0 libcurl4 libssl3 libarchive13; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] || fail "Depends lacks $dep: $depends"
done

echo "== lintian"
rc=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || rc=$?
grep -v 'running with root privileges' "$tmp/lintian" || true
[ "$rc" = 0 ] || fail "lintian reports errors (exit status $rc)"

echo "== installed and purged"
# dpkg into a system folder of its own (maintainer scripts run outside a chroot). /opt is the
# system's: the purge leaves it, and what other programs keep there, without a word about it; where
# /opt is missing the package makes it.
for system in with-opt without-opt; do
  sys=$tmp/system-$system
  mkdir -p "$sys/var/lib/dpkg/info" "$sys/var/lib/dpkg/updates"
  : >"$sys/var/lib/dpkg/status"
  if [ "$system" = with-opt ]; then
    mkdir -p "$sys/opt/other"
    echo kept >"$sys/opt/other/file"
  fi
  dpkg=(dpkg "--root=$sys" --force-not-root --force-script-chrootless --force-bad-path)
  "${dpkg[@]}" --force-depends -i "$deb" >"$tmp/install-$system.log" 2>&1 ||
    fail "dpkg -i ($system): $(tail -n3 "$tmp/install-$system.log")"
  [ -x "$sys$prefix/bin/quillon-shell" ] || fail "dpkg -i ($system) did not install $prefix"
  "${dpkg[@]}" -P "$name" >"$tmp/purge-$system.log" 2>&1 ||
    fail "dpkg -P ($system): $(tail -n3 "$tmp/purge-$system.log")"
  ! grep -i "warning\|'/opt'" "$tmp/purge-$system.log" || fail "the purge ($system) warns"
  [ -d "$sys/opt" ] || fail "the purge ($system) removed /opt"
  [ ! -e "$sys$prefix" ] || fail "the purge ($system) left $prefix"
done
[ "$(cat "$tmp/system-with-opt/opt/other/file")" = kept ] || fail "the purge took another program's file in /opt"

echo "== extracted"
root=$tmp/root
dpkg-deb -x "$deb" "$root"
tree=$root$prefix
desktop-file-validate "$tree/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$tree/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
grep -qx "Exec=$prefix/bin/quillon-shell" "$tree/share/applications/$id.desktop" ||
  fail "the desktop entry does not start $prefix/bin/quillon-shell: $(grep ^Exec "$tree/share/applications/$id.desktop")"
grep -qx "Icon=$id" "$tree/share/applications/$id.desktop" || fail "the desktop entry's icon is not $id"
# The shell's notifications name the application icon by the identifier, and the notification server
# looks it up in the system's icon theme: the name must be there, leading to a picture.
icon=$root/usr/share/icons/hicolor/scalable/apps/$id.svg
if [ ! -L "$icon" ]; then
  fail "the system's icon theme has no $id.svg for the notifications"
elif ! grep -q "<svg" "$root$(readlink "$icon")"; then
  fail "$id.svg in the system's icon theme leads to no picture: $(readlink "$icon")"
fi

for program in quillon-shell quillon-engine quillon-capture; do
  if ! out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$tree/bin/$program" --version 2>&1); then
    fail "$program --version failed: $out"
  elif [ "$(head -n1 <<<"$out")" != "$program $version" ]; then
    fail "$program --version printed: $out"
  fi
  echo "$program --version: $(tr '\n' ' ' <<<"$out")"
done
# The engine names the speech libraries' versions only when it has loaded them, from the tree's own
# lib/quillon.
engine=$("$tree/bin/quillon-engine" --version 2>&1 || true)
[[ $engine == *"sherpa-onnx 2."* && $engine == *"whisper.cpp 1."* ]] ||
  fail "the extracted engine did not load its speech libraries: $engine"

# Every library and program of the tree resolves all its symbols with what it names (a module that
# counts on symbols of the program that opens it fails to load: the programs export none).
for f in "$tree"/lib/quillon/*.so* "$tree"/bin/*; do
  [ -L "$f" ] && continue
  missing=$(ldd -r "$f" 2>&1 | grep -E 'undefined symbol|not found' || true)
  [ -z "$missing" ] || fail "$(basename "$f") does not load: $(head -n3 <<<"$missing")"
done
# Every RPATH or RUNPATH is relative to the file itself.
while IFS= read -r -d '' f; do
  if head -c4 "$f" | grep -q $'\x7fELF'; then
    paths=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    for p in ${paths//:/ }; do
      [[ $p == '$ORIGIN'* ]] || fail "$f has the search path $p"
    done
  fi
done < <(find "$root" -type f -print0)
if grep -rlF "$build" "$root" >"$tmp/leaks"; then
  fail "files naming the build tree $build: $(cat "$tmp/leaks")"
fi

echo "== install tree"
inst="$tmp/install tree"
"$cmake" --install "$build" --prefix "$inst" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; exit 1; }
(cd "$inst" && find . -mindepth 1 | sort) >"$tmp/tree"
(cd "$tree" && find . -mindepth 1 | sort) >"$tmp/packaged"
# The tree is the package's /opt part, file for file (stripping aside).
diff "$tmp/packaged" "$tmp/tree" || fail "the install tree differs from the package's"
exec_line=$(grep ^Exec= "$inst/share/applications/$id.desktop")
[ "$exec_line" = "Exec=\"$inst/bin/quillon-shell\"" ] || fail "install tree's desktop entry: $exec_line"
desktop-file-validate "$inst/share/applications/$id.desktop" || fail "desktop-file-validate (install tree)"
"$inst/bin/quillon-capture" --version >/dev/null || fail "the install tree's capture program"

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package and install tree: all checks passed"
