#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need; packages
# already present are skipped, so a prepared machine installs nothing.
# Usage: scripts/deps.sh [more packages]
set -euo pipefail
. "$(dirname "$0")/help.sh"
# More packages are Debian package names (an architecture may follow a
# colon); anything else, an option above all, would reach apt-get.
for a in "$@"; do
  [[ "$a" =~ ^[a-z0-9][a-z0-9+.-]+(:[a-z0-9-]+)?$ ]] || qh_refuse "'$a' is not a package name"
done
pkgs=(cmake ninja-build g++ g++-multilib qemu-user libgtest-dev libbenchmark-dev
      qt6-base-dev zlib1g-dev locales xvfb xauth libxtst-dev libusb-1.0-0-dev pkgconf
      # sanitizer builds and fuzz targets: clang with its sanitizer and
      # libFuzzer runtimes, llvm-symbolizer for readable reports
      clang libclang-rt-dev llvm
      "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
