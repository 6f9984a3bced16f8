#!/usr/bin/env bash
# Builds the installable program and proves it installs and runs:
# `cmake --install` puts the program and its manual page in place; `cpack`
# makes the Debian package; the package is installed on a clean Debian 12
# made with debootstrap (kept as a tarball in build-pkg/ so that later runs
# start from the same clean system without downloading it again), where
# `quillmarsh --version`, `man quillmarsh` and a scan of the sample image
# must work. Where no such system can be made (no debootstrap, no network,
# not root), the package is installed on this machine with dpkg instead, and
# removed again afterwards; the script says which it did. QM_PACKAGE_ON_HOST=1
# asks for the second way.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=build-pkg
jobs=${QM_JOBS:-$(nproc)}
say() { echo "test-package: $*" >&2; }
fail() { echo "test-package: FAILED: $*" >&2; exit 1; }

cmake -S . -B "$out/build" -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$out/build" -j"$jobs" >/dev/null
version=$("$out/build/cli/quillmarsh" --version)
[[ $version =~ ^quillmarsh\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed '$version'"

# The manual page: no roff warnings, and every command and option that
# --help names is documented.
man=cli/quillmarsh.1
warnings=$(groff -man -ww -z "$out/build/cli/quillmarsh.1" 2>&1 || true)
[ -z "$warnings" ] || fail "roff warnings in $man: $warnings"
page=$(MANWIDTH=200 man -l "$out/build/cli/quillmarsh.1" 2>/dev/null | col -b)
help=$("$out/build/cli/quillmarsh" --help)
for word in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u) \
  $(sed -n 's/^  quillmarsh \([a-z][a-z]*\) .*/\1/p' <<<"$help" | sort -u); do
  grep -q -- "$word" <<<"$page" || fail "$man does not document $word (named by --help)"
done

# cmake --install, into a folder of the build.
rm -rf "$out/stage"
cmake --install "$out/build" --prefix "$root/$out/stage" >/dev/null
for f in bin/quillmarsh share/man/man1/quillmarsh.1.gz; do
  [ -f "$out/stage/$f" ] || fail "cmake --install did not put $f in place"
done

# The Debian package.
rm -f "$out"/build/quillmarsh_*.deb
(cd "$out/build" && cpack -G DEB >/dev/null)
deb=$(echo "$root/$out"/build/quillmarsh_*.deb)
[ -f "$deb" ] || fail "cpack made no Debian package"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || fail "the package declares no C library dependency: '$depends'"
say "$(basename "$deb"): Depends: $depends"

# What a check on the installed system runs; $1 runs a command there.
check() {
  local run=$1 v listed
  v=$($run quillmarsh --version) || fail "the installed quillmarsh --version failed"
  [ "$v" = "$version" ] || fail "installed --version printed '$v', the build '$version'"
  $run sh -c 'MANPAGER=cat MANWIDTH=80 man quillmarsh' | grep -Eq 'quillmarsh +- +find +lost' ||
    fail "man quillmarsh shows no manual page"
  listed=$($run dpkg -L quillmarsh)
  for f in /usr/bin/quillmarsh /usr/share/man/man1/quillmarsh.1.gz; do
    grep -qx "$f" <<<"$listed" || fail "dpkg -L quillmarsh does not list $f"
  done
}

mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 ~ /^bookworm/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
base=$out/debian12-minbase.tar
system=$out/debian12
if [ "${QM_PACKAGE_ON_HOST:-0}" = 1 ]; then
  base=/nonexistent
elif [ "$(id -u)" -eq 0 ] && command -v debootstrap >/dev/null; then
  if [ ! -f "$base" ]; then
    say "making a clean Debian 12 (debootstrap --variant=minbase bookworm, $mirror)"
    rm -rf "$out/debootstrap"
    if timeout 1200 debootstrap --variant=minbase --include=man-db bookworm "$out/debootstrap" "$mirror" \
      >"$out/debootstrap.log" 2>&1; then
      tar -C "$out/debootstrap" -cf "$base" .
    else
      say "debootstrap failed (see $out/debootstrap.log)"
    fi
    rm -rf "$out/debootstrap"
  fi
fi

if [ -f "$base" ]; then
  say "installing the package on a clean Debian 12 (chroot $system)"
  rm -rf "$system"
  mkdir -p "$system"
  tar -C "$system" -xf "$base"
  cp "$deb" "$system/tmp/quillmarsh.deb"
  cp sample/sample.img "$system/tmp/sample.img"
  inside() { chroot "$root/$system" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C "$@"; }
  if ! inside dpkg -i /tmp/quillmarsh.deb >"$out/dpkg.log" 2>&1; then
    # Dependencies beyond the minimal system come from the archive.
    cp /etc/resolv.conf "$system/etc/resolv.conf"
    inside apt-get update -q >>"$out/dpkg.log" 2>&1
    inside apt-get install -f -y -q >>"$out/dpkg.log" 2>&1 || fail "the package's dependencies cannot be installed (see $out/dpkg.log)"
  fi
  [ "$(inside dpkg-query -W -f='${Status}' quillmarsh)" = "install ok installed" ] || fail "the package is not installed"
  check inside
  inside quillmarsh scan /tmp/sample.img /tmp/out >"$out/scan.log" 2>&1 || fail "a scan with the installed program failed (see $out/scan.log)"
  finds=$(inside quillmarsh list /tmp/sample.img /tmp/out | wc -l)
  [ "$(wc -l < sample/manifest.tsv)" -ge "$finds" ] && [ "$finds" -gt 0 ] || fail "the installed program found $finds files in the sample"
  rm -rf "$system"
  say "ok: installed on a clean Debian 12, --version, man quillmarsh, dpkg -L and a scan ($finds finds) work"
else
  [ "$(id -u)" -eq 0 ] || fail "neither a clean Debian 12 (debootstrap) nor dpkg -i here is possible without root"
  say "no clean Debian 12 (asked for, or none could be made); installing the package on this machine with dpkg -i"
  if dpkg-query -W -f='${Status}' quillmarsh 2>/dev/null | grep -q 'install ok installed'; then
    fail "a quillmarsh package is already installed here; not replacing it"
  fi
  trap 'dpkg -r quillmarsh >/dev/null 2>&1 || true' EXIT
  dpkg -i "$deb" >"$out/dpkg.log" 2>&1 || fail "dpkg -i failed (see $out/dpkg.log)"
  check ""
  dpkg -r quillmarsh >/dev/null
  trap - EXIT
  say "ok: installed here with dpkg -i, --version, man quillmarsh and dpkg -L work; removed again"
fi
