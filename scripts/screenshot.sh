#!/usr/bin/env bash
# Takes a screenshot of the real window under Wine's virtual desktop (which
# draws the frame and the caption): as it first shows, or with --scan after
# a scan of the window tests' card image that the script runs through the
# window with real mouse clicks and keys.
# Usage: scripts/screenshot.sh [--scan] [out.png]   (default: build-win/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."
scan=0
if [ "${1:-}" = --scan ]; then
  scan=1
  shift
fi
out="$(realpath -m "${1:-build-win/screenshot.png}")"
bash scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 xvfb xauth \
  fonts-dejavu-core fonts-dejavu-extra fonts-wine imagemagick x11-utils xdotool
root=$PWD
if [ ! -f build-win/CMakeCache.txt ]; then
  cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
fi
. scripts/wine-setup.sh
trap qm_wine_stop EXIT
cmake --build build-win --target quillmarsh_window -j"$(nproc)" >/dev/null
wine explorer /desktop=quillmarsh,1000x780 "$root/build-win/ui/quillmarsh.exe" >/dev/null 2>&1 </dev/null &
app=$!
# The window is up once its class is registered and it is drawn; give the
# first paint a moment after the desktop appears.
for _ in $(seq 100); do
  if xwininfo -root -tree 2>/dev/null | grep -q 'Quillmarsh 2.0'; then break; fi
  sleep 0.2
done
sleep 2
if [ "$scan" = 1 ]; then
  # The window sits at the desktop's corner; its client area starts below
  # the caption. Coordinates are the controls' own plus that offset.
  shot="$WINEPREFIX/drive_c/qm-shot"
  rm -rf "$shot"
  mkdir -p "$shot/out"
  cp tests/fixtures/window/card.img "$shot/card.img"
  desk=$(xdotool search --name 'Wine desktop' | head -1)
  at() { xdotool mousemove --window "$desk" $(($1 + 3)) $(($2 + 22)) click 1; sleep 0.3; }
  at 400 142; xdotool type --delay 20 'C:\qm-shot\card.img'
  at 400 215; xdotool type --delay 20 'C:\qm-shot\out'
  at 812 364; sleep 1
  xdotool key Return   # Yes, the default answer of the question before a scan
  sleep 3
fi
mkdir -p "$(dirname "$out")"
import -display "$DISPLAY" -window root -crop 1000x780+0+0 +repage "$out"
kill "$app" 2>/dev/null || true
echo "$out"
