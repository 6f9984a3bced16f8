#!/usr/bin/env bash
# Cross-builds the Windows targets (build-win/) with mingw-w64 and runs the
# engine's tests, the window's tests and the shipped program's test under
# Wine, on a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 xvfb xauth \
  fonts-dejavu-core fonts-dejavu-extra fonts-wine googletest
jobs=${QM_JOBS:-$(nproc)}
root=$PWD

# GoogleTest for Windows, built once from Debian's own sources.
gtest=build-win/googletest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B build-win/googletest-build -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$root/$gtest" >/dev/null
  cmake --build build-win/googletest-build -j"$jobs" >/dev/null
  cmake --install build-win/googletest-build >/dev/null
fi

# Wine first: the test discovery of the build runs the test programs, and
# Wine's services must never be started from inside a pipe of the build or
# of CTest (they would hold it open and CTest would wait forever).
. scripts/wine-setup.sh
trap qm_wine_stop EXIT

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DGTest_DIR="$root/$gtest/lib/cmake/GTest" >/dev/null
cmake --build build-win -j"$jobs"

# The shipped program must run on a bare Windows: it may import only the
# system's own DLLs, never the compiler's runtime.
dlls=$(x86_64-w64-mingw32-objdump -p build-win/ui/quillmarsh.exe | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
for dll in $dlls; do
  case "$dll" in
    kernel32.dll | user32.dll | gdi32.dll | comctl32.dll | comdlg32.dll | shell32.dll | ole32.dll | msvcrt.dll) ;;
    *) echo "test-windows: quillmarsh.exe needs $dll, which Windows does not ship" >&2; exit 1 ;;
  esac
done
ctest --test-dir build-win --output-on-failure -j"$jobs" --timeout 300 </dev/null

# The Windows zip: the program and its Hebrew and English read-me files.
rm -f build-win/quillmarsh-*-windows-x64.zip
(cd build-win && cpack -G ZIP >/dev/null)
zip=$(echo build-win/quillmarsh-*-windows-x64.zip)
python3 - "$zip" <<'PY'
import sys, zipfile
names = sorted(n.split("/", 1)[1] for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))
want = ["README-en.txt", "README-he.txt", "quillmarsh.exe"]
if names != want:
    sys.exit(f"test-windows: {sys.argv[1]} holds {names}, not {want}")
print(f"test-windows: {sys.argv[1]}: {', '.join(names)}", file=sys.stderr)
PY
