#!/usr/bin/env bash
# FTP, FTPS and SFTP figures of the agent beside the reference tools (OpenSSH's sftp -b, curl -T), measured
# in one run against the same local servers (sshd and vsftpd on 127.0.0.1) on a 1 GiB file. Needs root:
# the servers log in as the local account vynbench, created for the run and removed at its end (one that
# was already there is kept, its password locked again). The account's password is random for the run
# and never on a command line. The agent's figure is a whole job run: a job of the
# transfer's protocol through the executor (queue record, byte counts, no retries, no hooks), as the agent
# runs a due job; the SFTP job trusts the known_hosts of a private agent folder (XDG_CONFIG_HOME).
#   BENCH_DIR   folder for the source file (default build/bench/data)
#   BENCH_SIZE  file size in bytes (default 1073741824)
#   BENCH_RUNS  timed runs per tool, best taken (default 2)
#   BENCH_TMP   folder for the servers' and the downloads' files (default /dev/shm, so that disk writeback
#               does not blur the network figures)
#   BENCH_FTP_SIZE  size for the plain-FTP upload (default 104857600): it opens one data connection per
#                   8,192 bytes, and on a 1 GiB file vsftpd runs out of passive ports part-way
#   BENCH_FTP_RUNS  runs of the plain-FTP upload (default 1)
#   BENCH_CPU_SIZE  size of the SFTP upload whose CPU time (user + sys) per MiB is printed, the agent's split
#                   upload beside OpenSSH's client with its ssh process (default 268435456)
#   BENCH_CPU_RUNS  runs of it per tool, lowest taken (default 3)
#   BENCH_LIMIT     bandwidth limit of the throttled SFTP download (the SFTP handler alone, not a job), bytes
#                   per second (default 1000000); the bytes the server's SFTP process reads in each second are
#                   printed beside it
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "bench/network.sh needs root (it creates a local account)" >&2; exit 1; }

build=build/bench
data=${BENCH_DIR:-$build/data}
size=${BENCH_SIZE:-1073741824}
runs=${BENCH_RUNS:-2}
ftp_runs=${BENCH_FTP_RUNS:-1}
ftp_size=${BENCH_FTP_SIZE:-104857600}
cpu_size=${BENCH_CPU_SIZE:-268435456}
cpu_runs=${BENCH_CPU_RUNS:-3}
limit=${BENCH_LIMIT:-1000000}
user=vynbench

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized \
    -DVYN_BUILD_BENCH=ON -DVYN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vyn_bench_network >"$build/network-build.log" 2>&1 ||
    { cat "$build/network-build.log" >&2; exit 1; }
bench="$(pwd)/$build/bench/vyn_bench_network"

mkdir -p "$data"
src="$(cd "$data" && pwd)/source-$size.bin"
if [[ ! -f $src || $(stat -c %s "$src") -ne $size ]]; then
    echo "Writing $src ..."
    head -c "$size" /dev/urandom >"$src"
fi
ftp_src="$(cd "$data" && pwd)/source-$ftp_size.bin"
if [[ ! -f $ftp_src || $(stat -c %s "$ftp_src") -ne $ftp_size ]]; then
    head -c "$ftp_size" /dev/urandom >"$ftp_src"
fi
cpu_src="$(cd "$data" && pwd)/source-$cpu_size.bin"
if [[ ! -f $cpu_src || $(stat -c %s "$cpu_src") -ne $cpu_size ]]; then
    head -c "$cpu_size" /dev/urandom >"$cpu_src"
fi

# Account, folders and keys.
pids=() work= home= remote_dir= account=
cleanup() {
    exec 2>/dev/null   # no "Killed" notices for the servers
    for p in "${pids[@]}"; do pkill -KILL -P "$p" 2>/dev/null || true; kill -KILL "$p" 2>/dev/null || true; done
    [[ -n $work ]] && rm -rf "$work"
    [[ -n $home && -n $remote_dir ]] && rm -f "$home/$remote_dir"
    case $account in
    created)
        pkill -KILL -u "$user" 2>/dev/null || true
        for _ in $(seq 50); do pgrep -u "$user" >/dev/null || break; sleep 0.1; done
        userdel -r "$user" 2>/dev/null || true ;;
    existing) usermod -L "$user" 2>/dev/null || true ;;
    esac
}
trap cleanup EXIT
if id "$user" >/dev/null 2>&1; then account=existing; else useradd -m -s /bin/sh "$user"; account=created; fi
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
echo "$user:$password" | chpasswd
home=$(getent passwd "$user" | cut -d: -f6)
work=$(mktemp -d "${BENCH_TMP:-/dev/shm}/vyn-bench.XXXXXX")
chmod 755 "$work"
# The password reaches curl through a config file only root reads, and the agent through its environment.
(umask 077 && printf 'user = "%s:%s"\n' "$user" "$password" >"$work/curl-user")
# Remote paths are relative to the account's home on both servers, so they do not exist on the local side
# (the agent downloads a source that is not a local file); the folder itself lives in $work.
remote_dir=vyn-bench-$(basename "$work")
mkdir -p "$work/remote" "$work/empty"
chown "$user:" "$work/remote"
ln -s "$work/remote" "$home/$remote_dir"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
best() { sort -g | head -1; }
mbps() { awk -v b="$2" -v s="$1" 'BEGIN { if (s + 0 > 0) printf "%.0f", b / s / 1e6; else print "-" }'; }
ratio() { awk -v ref="$1" -v agent="$2" 'BEGIN { if (agent + 0 > 0) printf "%.2f", ref / agent; else print "-" }'; }
same() { cmp -s "$2" "$1" || { echo "$1 differs from the source" >&2; exit 1; }; }

# sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/id"
cp "$work/id.pub" "$work/authorized_keys"; chmod 644 "$work/authorized_keys"
mkdir -p /run/sshd
ssh_port=$(free_port)
cat >"$work/sshd_config" <<CFG
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
UsePAM no
PasswordAuthentication no
PubkeyAuthentication yes
StrictModes no
Subsystem sftp internal-sftp
AllowUsers $user
CFG
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" & pids+=($!)
wait_port "$ssh_port"
echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
# The agent's own folder and home: its jobs read known_hosts from there, not from the caller's.
mkdir -p "$work/agent-config/vyn-agent" "$work/agent-home"
cp "$work/known_hosts" "$work/agent-config/vyn-agent/known_hosts"
agent() { XDG_CONFIG_HOME="$work/agent-config" HOME="$work/agent-home" "$bench" "$@"; }

# vsftpd, plain and explicit TLS with a certificate from a throw-away CA
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.crt" -days 2 \
    -subj "/CN=Vyn Bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null
start_vsftpd() { # name port extra-config
    cat >"$work/$1.conf" <<CFG
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$2
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
pasv_enable=YES
pasv_address=127.0.0.1
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
pam_service_name=vsftpd
max_clients=0
max_per_ip=0
xferlog_enable=NO
$3
CFG
    /usr/sbin/vsftpd "$work/$1.conf" & pids+=($!)
    wait_port "$2"
}
ftp_port=$(free_port)
start_vsftpd ftp "$ftp_port" "ssl_enable=NO"
ftps_port=$(free_port)
start_vsftpd ftps "$ftps_port" "ssl_enable=YES
force_local_logins_ssl=YES
force_local_data_ssl=YES
ssl_ciphers=HIGH
rsa_cert_file=$work/server.crt
rsa_private_key_file=$work/server.key"

cp "$src" "$work/remote/remote-source.bin"
chown "$user:" "$work/remote/remote-source.bin"
cat "$src" "$cpu_src" >/dev/null   # every tool reads from the page cache
R=$work/remote

sftp_ref() { sftp -q -b - -i "$work/id" -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=yes \
    -P "$ssh_port" "$user@127.0.0.1" >/dev/null; }
declare -A ref agent
measure() { # name runs ref-command agent-command check-after-ref check-after-agent
    local name=$1 n=$2 r=() a=() t0 t1
    for ((i = 0; i < n; i++)); do
        sync
        t0=$(now); eval "$3"; t1=$(now); r+=("$(elapsed "$t0" "$t1")")
        eval "$5"
        sync
        a+=("$(eval "$4" || echo failed)")
        eval "$6"
    done
    ref[$name]=$(printf '%s\n' "${r[@]}" | best)
    agent[$name]=$(printf '%s\n' "${a[@]}" | grep -v failed | best)
    [[ -n ${agent[$name]} ]] || agent[$name]=failed
}

measure sftp-up "$runs" \
    'echo "put $src $remote_dir/ref-up.bin" | sftp_ref' \
    'agent sftp-up 127.0.0.1 "$ssh_port" "$user" "$work/id" "$src" "$remote_dir/agent-up.bin"' \
    'same "$R/ref-up.bin" "$src"; rm -f "$R/ref-up.bin"' 'same "$R/agent-up.bin" "$src"; rm -f "$R/agent-up.bin"'
measure sftp-down "$runs" \
    'echo "get $remote_dir/remote-source.bin $work/ref-down.bin" | sftp_ref' \
    'agent sftp-down 127.0.0.1 "$ssh_port" "$user" "$work/id" "$remote_dir/remote-source.bin" "$work/agent-down.bin"' \
    'same "$work/ref-down.bin" "$src"; rm -f "$work/ref-down.bin"' 'same "$work/agent-down.bin" "$src"; rm -f "$work/agent-down.bin"'
measure ftps-up "$runs" \
    'curl -sS --ssl-reqd --cacert "$work/ca.crt" -K "$work/curl-user" -T "$src" "ftp://127.0.0.1:$ftps_port/$remote_dir/ref-ftps.bin"' \
    'VYN_BENCH_PASSWORD=$password agent ftps-up 127.0.0.1 "$ftps_port" "$user" "$work/ca.crt" "$src" "$remote_dir/agent-ftps.bin"' \
    'same "$R/ref-ftps.bin" "$src"; rm -f "$R/ref-ftps.bin"' 'same "$R/agent-ftps.bin" "$src"; rm -f "$R/agent-ftps.bin"'
measure ftp-up "$ftp_runs" \
    'curl -sS -K "$work/curl-user" -T "$ftp_src" "ftp://127.0.0.1:$ftp_port/$remote_dir/ref-ftp.bin"' \
    'VYN_BENCH_PASSWORD=$password agent ftp-up 127.0.0.1 "$ftp_port" "$user" - "$ftp_src" "$remote_dir/agent-ftp.bin"' \
    'same "$R/ref-ftp.bin" "$ftp_src"; rm -f "$R/ref-ftp.bin"' \
    '[[ ${a[-1]} == failed ]] || same "$R/agent-ftp.bin" "$ftp_src"; rm -f "$R/agent-ftp.bin"'

# CPU time of an SFTP upload: user + sys seconds of the command and every process it waited for (sftp's
# ssh), lowest of the runs, in milliseconds per MiB.
cpu_of() { # command
    local TIMEFORMAT='%U %S' t
    t=$({ time eval "$1" >/dev/null 2>>"$work/cpu.log"; } 2>&1) || { echo failed; return; }
    awk -v u="${t% *}" -v s="${t#* }" 'BEGIN { print u + s }'
}
per_mib() { awk -v c="$1" -v b="$2" 'BEGIN { if (c + 0 > 0) printf "%.2f", c * 1000 / (b / 1048576); else print "-" }'; }
ref_cpu=() agent_cpu=()
for ((i = 0; i < cpu_runs; i++)); do
    sync
    ref_cpu+=("$(cpu_of 'echo "put $cpu_src $remote_dir/ref-cpu.bin" | sftp_ref')")
    same "$R/ref-cpu.bin" "$cpu_src"; rm -f "$R/ref-cpu.bin"
    sync
    agent_cpu+=("$(cpu_of 'agent sftp-up 127.0.0.1 "$ssh_port" "$user" "$work/id" "$cpu_src" "$remote_dir/agent-cpu.bin"')")
    [[ ${agent_cpu[-1]} == failed ]] || same "$R/agent-cpu.bin" "$cpu_src"; rm -f "$R/agent-cpu.bin"
done
ref_cpu_best=$(printf '%s\n' "${ref_cpu[@]}" | grep -v failed | best || true)
agent_cpu_best=$(printf '%s\n' "${agent_cpu[@]}" | grep -v failed | best || true)

# Throttled SFTP download of six seconds' worth: what the server's SFTP process (the session's last
# process) reads from the file in each second, sampled from /proc/PID/io.
head -c $((6 * limit)) "$src" >"$R/limited.bin"
chown "$user:" "$R/limited.bin"
leaves() { local kids; kids=$(pgrep -P "$1" || true); [[ -z $kids ]] && echo "$1"; for k in $kids; do leaves "$k"; done; }
rchar() { awk '/^rchar:/ { print $2 }' "/proc/$1/io" 2>/dev/null; }
"$bench" sftp-down-limited 127.0.0.1 "$ssh_port" "$user" "$work/id" "$work/known_hosts" "$remote_dir/limited.bin" \
    "$work/limited.bin" "$limit" >/dev/null & down=$!
sftp_pid=
for _ in $(seq 1000); do
    for p in $(leaves "${pids[0]}"); do
        read_so_far=$(rchar "$p" || true)
        if [[ $p != "${pids[0]}" ]] && ((${read_so_far:-0} > 100000)); then sftp_pid=$p; fi
    done
    [[ -n $sftp_pid ]] && break
    sleep 0.01
done
# Each sample is scaled to one second by the time it actually spanned, so a slow sampler does not inflate it.
per_second=()
if [[ -n $sftp_pid ]]; then
    last=$(rchar "$sftp_pid")
    last_t=$(now)
    for _ in 1 2 3 4 5; do
        sleep 1
        read_now=$(rchar "$sftp_pid") || true
        t=$(now)
        [[ -n $read_now ]] || break
        per_second+=("$(awk -v b=$((read_now - last)) -v s="$(elapsed "$last_t" "$t")" 'BEGIN { printf "%.0f", b / s }')")
        last=$read_now
        last_t=$t
    done
fi
wait "$down" || echo "throttled sftp-down failed" >&2
same "$work/limited.bin" "$R/limited.bin"
highest=$(printf '%s\n' "${per_second[@]:1}" | sort -n | tail -1)

row() { printf '%-10s %-16s %10s %10s %10s %10s %8s\n' "$1" "$2" "${ref[$1]}" "$(mbps "${ref[$1]}" "$3")" \
    "${agent[$1]}" "$(mbps "${agent[$1]}" "$3")" "$(ratio "${ref[$1]}" "${agent[$1]}")"; }
echo "$size bytes (plain FTP: $ftp_size), best of $runs runs (plain FTP: $ftp_runs); ratio = reference time / agent time"
printf '%-10s %-16s %10s %10s %10s %10s %8s\n' transfer reference "ref s" "ref MB/s" "agent s" "agent MB/s" ratio
row sftp-up "sftp -b put" "$size"
row sftp-down "sftp -b get" "$size"
row ftps-up "curl -T (FTPS)" "$size"
row ftp-up "curl -T (FTP)" "$ftp_size"
echo "sftp-up of $cpu_size bytes, CPU (user + sys) per MiB, lowest of $cpu_runs runs: sftp -b put" \
    "$(per_mib "$ref_cpu_best" "$cpu_size") ms, agent (split) $(per_mib "$agent_cpu_best" "$cpu_size") ms"
echo "sftp-down limited to $limit B/s: server reads, bytes per second ${per_second[*]:-none}; highest after the first" \
    "${highest:--} (limit + 65536 = $((limit + 65536)))"
