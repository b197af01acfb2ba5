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
# to take the parenthesized aggregate initialisation (Ok(...), Err(...)) that the sources use. llvm-19 for
# its symbolizer (a finding's stack by function name); httplib for the stand-in dashboard of one target.
FUZZ_PACKAGES=(
  clang-19 libclang-rt-19-dev llvm-19 libcpp-httplib-dev
)

# Where invoke-rc.d looks for the local policy on starting services (tests point it elsewhere).
VYN_POLICY_RC_D=${VYN_POLICY_RC_D:-/usr/sbin/policy-rc.d}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# True for a package that is there, held or not. A Multi-Arch: same package prints one status per
# architecture. Read whole first: a reader that stops early would fail the pipe (pipefail), and a package
# taken for new would have its units disabled.
package_installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null) || true
  grep -qx installed <<<"$status"
}

# The systemd units a package ships (ssh.service, ssh.socket, ...).
package_units() {
  dpkg-query -L "$1" 2>/dev/null | sed -n -E 's#^(/usr)?/lib/systemd/system/([^/]+\.(service|socket))$#\2#p'
}

install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    package_installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # The packaged servers (sshd, vsftpd) must not start: the tests run their own. A policy-rc.d refuses
  # every start while apt-get runs; one that is already there is the host's and stays as it is. The
  # subshell's EXIT trap removes ours on every way out, a signal included (bash runs it then too), and
  # leaves the caller's traps as they were.
  (
    own=0
    trap '[ "$own" -eq 0 ] || as_root rm -f -- "$VYN_POLICY_RC_D"' EXIT
    # noclobber: created only where no file (or link) is, so a policy of the host is never replaced.
    if as_root sh -c 'set -C && printf "#!/bin/sh\nexit 101\n" >"$1"' sh "$VYN_POLICY_RC_D" 2>/dev/null; then
      own=1
      as_root chmod 0755 "$VYN_POLICY_RC_D" || exit 1
    elif [ ! -e "$VYN_POLICY_RC_D" ]; then
      echo "Could not write $VYN_POLICY_RC_D, which keeps the installed servers from starting" >&2
      exit 1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
      >/dev/null
  ) || return
  disable_units_of "${missing[@]}"
}

# Installing a package enables its units, so a test server would start at the next boot. Called only
# with the packages this run installed: their units are disabled, none is stopped.
disable_units_of() {
  command -v systemctl >/dev/null || return 0
  case "$(systemctl is-system-running 2>/dev/null || true)" in
    '' | offline | unknown) return 0 ;; # no systemd here: nothing starts at boot
  esac
  local units=() p u
  for p in "$@"; do
    while read -r u; do units+=("$u"); done < <(package_units "$p")
  done
  [ ${#units[@]} -eq 0 ] && return 0
  as_root systemctl disable --quiet "${units[@]}" ||
    echo "Could not disable the units of the newly installed packages: ${units[*]}" >&2
}
