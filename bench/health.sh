#!/usr/bin/env bash
# /health served by the helper beside nginx answering the same fixed body with the same number of
# workers: wrk over HTTP/1.1 keep-alive and h2load over HTTP/2 prior knowledge, several rounds each.
# For every run it reports the requests per second and the CPU time per request of the serving
# process (utime+stime from /proc/<pid>/stat before and after, over the requests answered); at the
# end the medians and the ratios helper/nginx. Loopback only; every run is bounded in time.
#   bench/health.sh [workers] [rounds] [seconds]
# Loads: h1-wait (wrk, each connection waits for its answer), h1-one (the same on one connection:
# nothing is shared between requests; only in the counting passes), h1-pipelined (wrk sending 16
# requests at a time; only in the counting passes) and h2 (h2load, 10 streams per connection).
# Environment:
#   OVARO_BINARY   the helper to measure (default build/ovaro-gateway-helper, built first)
#   LOAD_THREADS   threads of wrk and h2load (default 2: the servers, not the load, are the limit)
#   SERVER_CPUS    processors both servers are bound to, one after the other (default 1 with four
#                  processors or more: the two servers then run on the same processor)
#   LOAD_CPUS      processors wrk and h2load are bound to (default 2,3 likewise)
#                  Set both empty to bind nothing.
#   SYSCALLS=1     after the rounds, counts the syscalls per request of each server for the four
#                  loads with `perf stat -e 'syscalls:sys_enter_*'` (strace -c when perf cannot)
#   ALLOCATIONS=1  after the rounds, counts the helper's heap allocations per request for the four
#                  loads, in a second helper with build/liballoc_count.so preloaded: a first run
#                  warms it, the second is counted (its connection set-up included)
# Rounds 0 runs only the counting passes.
set -euo pipefail
cd "$(dirname "$0")/.."
workers=${1:-1}
rounds=${2:-3}
secs=${3:-5}
conns=64
threads=${LOAD_THREADS:-2}
binary=${OVARO_BINARY:-build/ovaro-gateway-helper}
if (($(nproc) >= 4)); then
  server_cpus=${SERVER_CPUS-1}
  load_cpus=${LOAD_CPUS-2,3}
else
  server_cpus=${SERVER_CPUS-}
  load_cpus=${LOAD_CPUS-}
fi
# Command prefixes that bind to those processors (taskset runs the command in its own process).
server_pin=() load_pin=()
[[ -n $server_cpus ]] && server_pin=(taskset -c "$server_cpus")
[[ -n $load_cpus ]] && load_pin=(taskset -c "$load_cpus")

bash scripts/install-deps.sh >/dev/null
if ! command -v nginx >/dev/null || ! command -v h2load >/dev/null; then
  apt-get install -y -qq nginx-light nghttp2-client >/dev/null
fi
if [[ -z ${OVARO_BINARY:-} ]]; then
  bash scripts/build.sh >/dev/null
elif [[ ${ALLOCATIONS:-0} == 1 && ! -e build/liballoc_count.so ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build --target alloc_count >/dev/null
fi
ulimit -n 65536 2>/dev/null || true  # perf opens one event per thread and syscall

tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; nginx -p "$tmp" -c "$tmp/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$tmp"' EXIT

hport=18080; n1port=18081; n2port=18082; aport=18083
cat > "$tmp/config.toml" <<TOML
[server]
bind = "127.0.0.1:@PORT@"
max_upload_mb = 100
max_folder_mb = 100
request_timeout_seconds = 60
body_receive_timeout_seconds = 60
[cgp]
base_url = "http://127.0.0.1:9"
username = "bench"
password = "bench"
[policy]
upload_denylist = []
collision = "reject"
[rate_limit]
per_ip_per_minute = 60
per_ip_per_day = 1000
global_per_minute = 600
[logging]
dir = "$tmp/logs"
level = "info"
[sweeper]
enabled = false
state_path = "$tmp/state.txt"
TOML

body='{"service":"ovaro-gateway-helper","status":"ok"}'
cat > "$tmp/nginx.conf" <<NGINX
worker_processes $workers;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/body;
  server {
    listen 127.0.0.1:$n1port;
    location = /health { default_type application/json; return 200 '$body'; }
  }
  server {
    listen 127.0.0.1:$n2port http2;
    location = /health { default_type application/json; return 200 '$body'; }
  }
}
NGINX
"${server_pin[@]}" nginx -p "$tmp" -c "$tmp/nginx.conf"

# Starts a helper on port $1 with the environment settings that follow; sets started_pid. A helper
# ends when its standard input ends: this script holds a pipe open to each until it exits.
next_fd=9
start_helper() {
  local port=$1
  shift
  sed "s/@PORT@/$port/" "$tmp/config.toml" >"$tmp/config-$port.toml"
  mkfifo "$tmp/stdin-$port"
  "${server_pin[@]}" env OVARO_GATEWAY_CONFIG="$tmp/config-$port.toml" OVARO_GATEWAY_WORKER_THREADS="$workers" "$@" \
    "$binary" <"$tmp/stdin-$port" >/dev/null 2>"$tmp/helper-$port.err" &
  started_pid=$!
  eval "exec $next_fd>\"$tmp/stdin-$port\""
  next_fd=$((next_fd + 1))
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
}
start_helper $hport
helper_pid=$started_pid
for _ in $(seq 50); do [[ -s $tmp/nginx.pid ]] && break; sleep 0.1; done
# nginx serves in its worker processes: they are what is measured (a comma-separated list).
nginx_pid=$(pgrep -d, -P "$(cat "$tmp/nginx.pid")")
declare -A pid_of=([helper]=$helper_pid [nginx]=$nginx_pid)
# The port a server answers a load on.
port_of() {
  case $1-$2 in
    helper-*) echo $hport ;;
    nginx-h2) echo $n2port ;;
    nginx-*) echo $n1port ;;
  esac
}

cat > "$tmp/pipeline.lua" <<'LUA'
init = function(args)
  local r = {}
  for i = 1, 16 do r[i] = wrk.format(nil, "/health") end
  req = table.concat(r)
end
request = function() return req end
LUA

# Runs load $1 against port $2 for $3 seconds; prints "requests rps".
load_of() {
  local url="http://127.0.0.1:$2/health"
  case $1 in
    h1-*)
      local script=() shape=(-t"$threads" -c$conns)
      if [[ $1 == h1-pipelined ]]; then
        script=(-s "$tmp/pipeline.lua")
      elif [[ $1 == h1-one ]]; then
        shape=(-t1 -c1)
      fi
      "${load_pin[@]}" wrk "${shape[@]}" -d"$3s" "${script[@]}" "$url" |
        awk '/ requests in / {n = $1} /Requests\/sec/ {r = $2} END {print n, r}'
      ;;
    h2)
      "${load_pin[@]}" h2load -t"$threads" -c$conns -m10 -D"$3" "$url" 2>/dev/null |
        awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) r = $(i-1)}
             /^requests:/ {for (i = 1; i <= NF; i++) if ($i ~ /^succeeded/) n = $(i-1)} END {print n, r}'
      ;;
  esac
}

# utime+stime in clock ticks of the processes $1 (a comma-separated list).
cpu_ticks() {
  local files=()
  for p in ${1//,/ }; do files+=("/proc/$p/stat"); done
  awk '{sub(/^.*\) /, ""); t += $12 + $13} END {print t}' "${files[@]}"
}
tck=$(getconf CLK_TCK)
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $workers worker(s) each," \
  "wrk/h2load -t$threads -c$conns, ${secs}s per run;" \
  "servers on processors ${server_cpus:-any}, load on ${load_cpus:-any}"
if ((rounds > 0)); then
  printf '%-5s %-8s %-6s %12s %12s %12s\n' round load server rps requests cpu_us_req
  declare -A rps cpu
  for r in $(seq "$rounds"); do
    for mode in h1-wait h2; do
      for s in helper nginx; do
        before=$(cpu_ticks "${pid_of[$s]}")
        read -r n rate < <(load_of $mode "$(port_of $s $mode)" "$secs")
        after=$(cpu_ticks "${pid_of[$s]}")
        us=$(awk -v d=$((after - before)) -v t="$tck" -v n="$n" 'BEGIN {printf "%.3f", d / t * 1e6 / n}')
        rps[$mode-$s]+="$rate "
        cpu[$mode-$s]+="$us "
        printf '%-5s %-8s %-6s %12.0f %12s %12s\n' "$r" $mode $s "$rate" "$n" "$us"
      done
    done
  done
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "medians of $rounds rounds; ratio = helper/nginx requests per second, cpu_ratio = helper/nginx" \
    "requests per CPU-second"
  printf '%-8s %12s %12s %7s %12s %12s %10s\n' load helper_rps nginx_rps ratio helper_us nginx_us cpu_ratio
  for mode in h1-wait h2; do
    hr=$(median <<<"${rps[$mode-helper]}"); nr=$(median <<<"${rps[$mode-nginx]}")
    hc=$(median <<<"${cpu[$mode-helper]}"); nc=$(median <<<"${cpu[$mode-nginx]}")
    printf '%-8s %12.0f %12.0f %7.2f %12.3f %12.3f %10.2f\n' $mode "$hr" "$nr" \
      "$(awk -v a="$hr" -v b="$nr" 'BEGIN {print a / b}')" "$hc" "$nc" \
      "$(awk -v a="$hc" -v b="$nc" 'BEGIN {print b / a}')"
  done
fi

if [[ ${ALLOCATIONS:-0} == 1 ]]; then
  start_helper $aport LD_PRELOAD="$PWD/build/liballoc_count.so" ALLOC_COUNT_FILE="$tmp/allocations"
  alloc_pid=$started_pid
  allocations_so_far() {
    : >"$tmp/allocations"
    kill -USR2 "$alloc_pid"
    for _ in $(seq 50); do [[ -s $tmp/allocations ]] && break; sleep 0.02; done
    awk '{print $2}' "$tmp/allocations"
  }
  echo
  echo "heap allocations per request of the helper"
  printf '%-13s %9s %12s %9s\n' load requests allocations per_req
  for mode in h1-wait h1-one h1-pipelined h2; do
    load_of $mode $aport 1 >/dev/null
    before=$(allocations_so_far)
    read -r n _ < <(load_of $mode $aport "$secs")
    after=$(allocations_so_far)
    printf '%-13s %9d %12d %9.3f\n' $mode "$n" $((after - before)) \
      "$(awk -v a=$((after - before)) -v n="$n" 'BEGIN {print a / n}')"
  done
fi

[[ ${SYSCALLS:-0} == 1 ]] || exit 0

if perf stat -e 'syscalls:sys_enter_recvfrom' true >/dev/null 2>&1; then
  counter=perf
else
  counter=strace
fi
# Counts the syscalls of process $1 while the command that follows runs; prints "name count"
# lines. The command's output goes to $tmp/load.out.
count_syscalls() {
  local pid=$1
  shift
  local out=$tmp/syscalls.out
  if [[ $counter == perf ]]; then
    perf stat -x, -e 'syscalls:sys_enter_*' -p "$pid" -o "$out" &
  else
    local targets=()
    for p in ${pid//,/ }; do targets+=(-p "$p"); done
    strace -c -f -q "${targets[@]}" -o "$out" &
  fi
  local cpid=$!
  sleep 1  # attached before the load starts
  "$@" >"$tmp/load.out"
  kill -INT $cpid
  wait $cpid 2>/dev/null || true
  if [[ $counter == perf ]]; then
    awk -F, '$3 ~ /sys_enter_/ && $1 ~ /^[0-9]+$/ && $1 > 0 {sub(/.*sys_enter_/, "", $3); print $3, $1}' "$out"
  else
    awk '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {print $NF, $4}' "$out"
  fi
}

echo
echo "syscalls per request (counted with $counter; ${secs}s of load each)"
printf '%-13s %-6s %9s %9s %9s %9s %9s %9s\n' load server requests recv send epoll_wait epoll_ctl other
for mode in h1-wait h1-one h1-pipelined h2; do
  for s in helper nginx; do
    counts=$(count_syscalls "${pid_of[$s]}" load_of $mode "$(port_of $s $mode)" "$secs")
    read -r n _ <"$tmp/load.out"
    awk -v n="$n" -v mode=$mode -v s=$s '
      $1 ~ /^(read|readv|recvfrom|recvmsg|recvmmsg)$/ {recv += $2; next}
      $1 ~ /^(write|writev|sendto|sendmsg|sendmmsg)$/ {send += $2; next}
      $1 ~ /^epoll_(p)?wait$/ {ew += $2; next}
      $1 == "epoll_ctl" {ec += $2; next}
      {other += $2}
      END {printf "%-13s %-6s %9d %9.3f %9.3f %9.3f %9.3f %9.3f\n", mode, s, n, recv / n, send / n, ew / n, ec / n, other / n}
    ' <<<"$counts"
  done
done
