#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine, or the
# Debian packages named as arguments; skips what is there already.
#   scripts/install-deps.sh [PACKAGE...]
set -euo pipefail

# clang and libclang-rt-dev: the fuzz target's FuzzedDataProvider.h, found
# through clang, which the native tests' corpus replay compiles with g++;
# gnuplot-nox: the demo's plot; binutils-mingw-w64-x86-64: windres and windmc
# (the message table); msitools and wixl: the Windows Installer package;
# python3: the check of the Group Policy templates (its XML parser);
# prometheus: its promtool, which checks the metrics file in the Wine tests.
packages=(cmake make g++ googletest libgtest-dev clang libclang-rt-dev
          g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
          wine64 gnuplot-nox msitools wixl python3 prometheus)
(($#)) && packages=("$@")

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done

if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
fi
