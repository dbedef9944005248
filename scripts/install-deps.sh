#!/usr/bin/env bash
# Installs what building and testing zemlo needs, skipping what is there.
set -euo pipefail

debian_packages=(g++ make cmake ninja-build ccache libboost1.81-dev nlohmann-json3-dev libssl-dev
                 libgtest-dev libgmock-dev libbenchmark-dev openssl ca-certificates
                 chromium chromium-driver python3-selenium)
# The browser tests of the try page run where Chromium, ChromeDriver and
# Selenium are installed as above; on macOS they are skipped.
brew_packages=(cmake ninja ccache boost openssl@3 nlohmann-json googletest google-benchmark)

if [[ "$(uname -s)" == Darwin ]]; then
  command -v brew >/dev/null || { echo "Homebrew is needed: https://brew.sh" >&2; exit 1; }
  missing=()
  for p in "${brew_packages[@]}"; do brew list --versions "$p" >/dev/null || missing+=("$p"); done
  if ((${#missing[@]})); then brew install "${missing[@]}"; fi
  exit 0
fi

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ "$(id -u)" == 0 ]] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
