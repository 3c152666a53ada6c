#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages, and nothing else.
# apt-get update runs only when something is missing.
set -euo pipefail

# locales: the sources from which the tests make a comma-decimal locale with localedef;
# python3 and curl: clients no one here wrote, for the stand-in's test.
packages=(g++ cmake ninja-build libgtest-dev libboost1.81-dev libboost-json1.81-dev locales python3 curl)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
