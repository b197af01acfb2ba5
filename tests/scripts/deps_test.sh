#!/usr/bin/env bash
# install_missing of scripts/deps.sh against stand-in apt-get, dpkg-query, systemctl, id and sudo that log
# what they are asked: services of packages that were there before are never touched, the policy-rc.d that
# keeps new daemons from starting exists only while apt-get runs, and a host's own policy-rc.d stays as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export STAND_IN=$work VYN_POLICY_RC_D=$work/policy-rc.d
mkdir "$work/bin" "$work/files"
PATH=$work/bin:$PATH

stand_in() {
  printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
stand_in dpkg-query '
for a; do pkg=$a; done
case $1 in
  -W) if grep -qx "$pkg" "$STAND_IN/installed"; then echo installed; else echo not-installed; exit 1; fi ;;
  -L) cat "$STAND_IN/files/$pkg" ;;
esac'
# A maintainer script asks the policy before it starts a daemon: log its answer.
stand_in apt-get '
echo "apt-get $*" >>"$STAND_IN/log"
[ "$1" = install ] || exit 0
if [ -e "$VYN_POLICY_RC_D" ]; then "$VYN_POLICY_RC_D" ssh start; echo "policy says $?" >>"$STAND_IN/log"; fi
case ${APT_OUTCOME:-} in
  fail) exit 100 ;;
  interrupt) kill -INT "$PPID"; kill -INT $$ ;; # Ctrl+C
esac
for a; do case $a in install | -*) ;; *) echo "$a" >>"$STAND_IN/installed" ;; esac; done'
stand_in systemctl '
echo "systemctl $*" >>"$STAND_IN/log"
[ "$1" = is-system-running ] && echo "${SYSTEMD_STATE:-running}"
exit 0'
stand_in id '[ "$1" = -u ] && echo "${UID_STAND_IN:-0}"'
stand_in sudo 'printf "sudo %s\n" "$*" >>"$STAND_IN/log"; exec "$@"'

printf '%s\n' /lib/systemd/system/ssh.service /lib/systemd/system/ssh.socket /usr/sbin/sshd >"$work/files/openssh-server"
printf '%s\n' /lib/systemd/system/vsftpd.service /usr/sbin/vsftpd >"$work/files/vsftpd"
printf '%s\n' /lib/systemd/system/dropbear.service /usr/share/doc/dropbear/examples/x.service >"$work/files/dropbear"
: >"$work/files/python3"

# shellcheck source=../../scripts/deps.sh
source "$root/scripts/deps.sh"

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
logged() { grep -qE "$1" "$work/log"; }
not_logged() { ! logged "$1"; }
fresh() {
  : >"$work/log"
  printf '%s\n' openssh-server vsftpd >"$work/installed"
}

echo "-- not root: ssh and vsftpd were there, dropbear and python3 are new"
fresh
traps_before=$(trap -p)
UID_STAND_IN=1000 install_missing openssh-server vsftpd dropbear python3
check "only the missing packages are installed" logged '^apt-get install .*--no-install-recommends dropbear python3$'
check "the policy refused the start during the install" logged '^policy says 101$'
check "the policy is gone afterwards" test ! -e "$VYN_POLICY_RC_D"
check "ssh and vsftpd never reach systemctl" not_logged '^systemctl .*(ssh|vsftpd)'
check "the new unit is disabled, not stopped" logged '^systemctl disable --quiet dropbear.service$'
check "nothing is stopped" not_logged '^systemctl .*(--now|stop|mask|restart)'
through_sudo() {
  logged '^sudo sh -c .*policy-rc.d$' && logged '^sudo env .*apt-get install' && logged '^sudo rm' &&
    logged '^sudo systemctl disable'
}
check "the policy, the install and the disable run through sudo" through_sudo
check "the caller's traps are unchanged" test "$(trap -p)" = "$traps_before"
: >"$work/log"
install_missing openssh-server vsftpd dropbear python3
check "nothing missing: no apt-get, no systemctl" test ! -s "$work/log"

for outcome in fail interrupt; do
  echo "-- root: the install ends with $outcome"
  fresh
  status=0
  APT_OUTCOME=$outcome install_missing openssh-server dropbear || status=$?
  check "install_missing fails" test "$status" -ne 0
  check "the policy was there during the install" logged '^policy says 101$'
  check "the policy is gone afterwards" test ! -e "$VYN_POLICY_RC_D"
  check "nothing reaches systemctl" not_logged '^systemctl'
done

echo "-- root: the host has a policy-rc.d of its own; systemd does not run"
fresh
printf '#!/bin/sh\n# the host allows starts\nexit 0\n' >"$VYN_POLICY_RC_D"
chmod 0700 "$VYN_POLICY_RC_D"
cp -p "$VYN_POLICY_RC_D" "$work/policy-before"
SYSTEMD_STATE=offline install_missing dropbear
check "the install saw the host's policy" logged '^policy says 0$'
check "the host's policy is byte-identical" cmp -s "$VYN_POLICY_RC_D" "$work/policy-before"
check "its mode and time are unchanged" \
  test "$(stat -c '%a %Y' "$VYN_POLICY_RC_D")" = "$(stat -c '%a %Y' "$work/policy-before")"
check "without systemd nothing is disabled" not_logged '^systemctl disable'

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
