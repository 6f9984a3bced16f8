#!/usr/bin/env bash
# Installs whatever a fresh Debian 12 machine lacks for building and testing.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail
# The Linux build and its tests: compilers, test and benchmark libraries,
# clang with its fuzzing runtime, FUSE for the read-fault file system, the
# file systems' tools that the disk image test makes its images with, what
# the package test needs (dpkg-shlibdeps, a clean Debian 12 to install on,
# and the manual page reader), strace for counting what a scan reads
# (bench/zipreads.sh), and the command line's libraries for tags,
# Exif, zip parts and thumbnails.
pkgs=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev python3 xxd openssl
  clang libclang-rt-14-dev pkg-config libfuse3-dev fuse3
  e2fsprogs dosfstools mtools exfatprogs exfat-fuse ntfs-3g dpkg-dev debootstrap man-db bsdextrautils strace
  libtag1-dev libexif-dev zlib1g-dev libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
