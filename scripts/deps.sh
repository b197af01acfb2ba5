#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the agent need.
# Sourced by scripts/agent, scripts/test and scripts/fuzz; installs only what is missing.
set -euo pipefail

BUILD_PACKAGES=(
  g++ cmake make pkg-config
  libsqlite3-dev libcurl4-openssl-dev libssh2-1-dev libssl-dev zlib1g-dev
  libarchive-dev liblzma-dev libzstd-dev libbz2-dev nettle-dev
  libtomlplusplus-dev nlohmann-json3-dev libhowardhinnant-date-dev libfmt-dev uuid-dev
  libcurl4  # opened at run time (dlopen): nothing links it, so name it
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libcpp-httplib-dev
  openssh-server openssh-client openssh-sftp-server dropbear-bin vsftpd python3 python3-pyftpdlib
  openssl zip unzip bzip2 xz-utils zstd sqlite3 curl procps psmisc
)
# The fuzz targets: clang and its libFuzzer runtime (with the sanitizers' runtimes); clang 16 is the first
# to take the parenthesized aggregate initialisation (Ok(...), Err(...)) that the sources use.
FUZZ_PACKAGES=(
  clang-19 libclang-rt-19-dev
)

install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The packaged SSH and FTP daemons start system-wide services; the tests run their own.
  if [ "$(id -u)" -eq 0 ]; then
    systemctl disable --now ssh vsftpd >/dev/null 2>&1 || true
  fi
}
