#!/usr/bin/env bash
# Prepares a Wine environment for running the Windows build headless.
# Source it:   . scripts/wine-setup.sh     (then call qm_wine_stop at the end)
#
# - WINEPREFIX: $QM_WINEPREFIX, else build-win/wineprefix; made once (about 10 s)
# - "Segoe UI" (the window's font, absent under Wine) and "Tahoma" (Wine's
#   caption font) are mapped to a font with Hebrew letters, or every Hebrew
#   label and the caption would be drawn as boxes; the condensed face comes
#   closest to the width of the real one
# - a virtual X display (Xvfb) of its own, unless QM_NO_XVFB=1 (then $DISPLAY is used)
# - a persistent wineserver with its services started outside any pipe of the
#   caller: a service that inherits a test runner's pipe keeps it open forever
qm_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${QM_WINEPREFIX:-$qm_root/build-win/wineprefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
qm_hebrew_font="${QM_HEBREW_FONT:-DejaVu Sans Condensed}"
qm_xvfb_pid=""

if [ ! -f "$WINEPREFIX/.qm-ready-2" ]; then
  # Made, or brought up to date when it exists (never removed: it may be
  # someone's own prefix named through QM_WINEPREFIX).
  echo "wine-setup: preparing the Wine prefix $WINEPREFIX" >&2
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >/dev/null 2>&1 </dev/null
  wineserver -w
  for face in 'Segoe UI' 'Tahoma'; do
    wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ /d "$qm_hebrew_font" /f \
      >/dev/null 2>&1 </dev/null
  done
  # Marlett draws the caption buttons of the frame; Wine's other fonts lack Hebrew.
  if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
    cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  fi
  wineserver -w
  touch "$WINEPREFIX/.qm-ready-2"
fi

# Drive Q: of the prefix leads to a copy of the window tests' card image, as
# a raw device; its root is an ordinary folder. Under Wine such a drive opens
# and reads, but it cannot tell its length.
qm_drive="$WINEPREFIX/drive_c/qm-drive"
mkdir -p "$qm_drive"
cp -f "$qm_root/tests/fixtures/window/card.img" "$qm_drive/card.img"
ln -sfn "$qm_drive" "$WINEPREFIX/dosdevices/q:"
ln -sfn "$qm_drive/card.img" "$WINEPREFIX/dosdevices/q::"

if [ "${QM_NO_XVFB:-0}" != 1 ]; then
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 </dev/null &
      qm_xvfb_pid=$!
      export DISPLAY=":$n"
      for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      break
    fi
  done
fi

# A server left running for this prefix by an earlier run would keep the
# display of an Xvfb that is gone: end it before starting ours.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p
wine wineboot >/dev/null 2>&1 </dev/null

qm_wine_stop() {
  wineserver -k 2>/dev/null || true
  if [ -n "$qm_xvfb_pid" ]; then
    kill "$qm_xvfb_pid" 2>/dev/null || true
    wait "$qm_xvfb_pid" 2>/dev/null || true
    qm_xvfb_pid=""
  fi
}

