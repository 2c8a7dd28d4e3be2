#!/usr/bin/env bash
# Loads the local web server over loopback and compares it, in the same run, with
#  - nginx (one worker) answering a 19-byte body, with wrk at 1, 8 and 64 keep-alive connections;
#  - itself: the first request on a new connection (caller lookup) against the second, with
#    no extra processes, 1000 extra idle processes of the client's own uid, and 1000 of another;
#  - openssl s_server with the same certificate bundle, in full TLS handshakes per second.
# Usage: bench/http/run.sh <build-dir> [seconds-per-run]   (needs wrk, nginx, openssl, python3;
# the other-uid case needs root for setpriv)
set -euo pipefail

BUILD=$(realpath "$1")
RUN_SECONDS=${2:-5}
PARTS=${PARTS:-"wrk road first tls"}  # any of: wrk road first tls
# BASE_BUILD=<build dir of an earlier revision> adds that revision's road server to the road runs.
BASE_BUILD=${BASE_BUILD:-}
WORK=$(mktemp -d)
SERVICE_PIDS=()
EXTRA_PIDS=()

stop_extra() {
    for pid in "${EXTRA_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${EXTRA_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    EXTRA_PIDS=()
}
cleanup() {
    stop_extra
    for pid in "${SERVICE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${SERVICE_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port_line() {  # file -> port
    for _ in $(seq 500); do
        if grep -q '^PORT ' "$1" 2>/dev/null; then
            awk '/^PORT /{print $2}' "$1"
            return
        fi
        sleep 0.02
    done
    echo "server did not start" >&2
    exit 1
}

wait_for_listener() {  # port
    for _ in $(seq 500); do
        if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1)).close()" 2>/dev/null; then
            return
        fi
        sleep 0.02
    done
    echo "nothing listens on $1" >&2
    exit 1
}

# --- servers -------------------------------------------------------------------------
"$BUILD/http_bench_server" > "$WORK/plain.out" 2>/dev/null &
SERVICE_PIDS+=($!)
"$BUILD/http_bench_server" --tls > "$WORK/tls.out" 2>/dev/null &
SERVICE_PIDS+=($!)
IVY_PORT=$(wait_for_port_line "$WORK/plain.out")
IVY_TLS_PORT=$(wait_for_port_line "$WORK/tls.out")
if [[ " $PARTS " == *" road "* ]]; then
    mkdir -p "$WORK/root"  # the road's state root: no system folder is read or written
    IVYCLIENTHOST_ROOT="$WORK/root" "$BUILD/http_bench_server" --road > "$WORK/road.out" 2>/dev/null &
    SERVICE_PIDS+=($!)
    ROAD_PORT=$(wait_for_port_line "$WORK/road.out")
    if [ -n "$BASE_BUILD" ]; then
        IVYCLIENTHOST_ROOT="$WORK/root" "$(realpath "$BASE_BUILD")/http_bench_server" --road \
            > "$WORK/base-road.out" 2>/dev/null &
        SERVICE_PIDS+=($!)
        BASE_ROAD_PORT=$(wait_for_port_line "$WORK/base-road.out")
    fi
fi

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / { default_type "text/html;charset=UTF-8"; return 200 "Oak Test HttpServer"; }
    }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" &
SERVICE_PIDS+=($!)
wait_for_listener "$NGINX_PORT"

"$BUILD/http_bench_server" --identity > "$WORK/bundle.pem"
S_SERVER_PORT=$(free_port)
openssl s_server -accept "127.0.0.1:$S_SERVER_PORT" -cert "$WORK/bundle.pem" -key "$WORK/bundle.pem" \
    -www -quiet < /dev/null > /dev/null 2>&1 &
SERVICE_PIDS+=($!)
wait_for_listener "$S_SERVER_PORT"

body_of() { curl -s "http://127.0.0.1:$1/" 2>/dev/null || python3 -c "import urllib.request;print(urllib.request.urlopen('http://127.0.0.1:$1/').read().decode(),end='')"; }
echo "answers: ivy='$(body_of "$IVY_PORT")' nginx='$(body_of "$NGINX_PORT")'"
echo "machine: $(nproc) cores, $(ls -d /proc/[0-9]* | wc -l) processes, load $(cut -d' ' -f1-3 /proc/loadavg)"

# --- plain HTTP: wrk -------------------------------------------------------------------
rps() {  # connections port
    local threads=$(( $1 < 2 ? 1 : 2 ))
    wrk -t "$threads" -c "$1" -d "${RUN_SECONDS}s" "http://127.0.0.1:$2/" | awk '/^Requests\/sec:/{print $2}'
}
if [[ " $PARTS " == *" wrk "* ]]; then
echo
echo "== plain HTTP, keep-alive, requests/s (wrk, ${RUN_SECONDS}s per run, runs interleaved) =="
printf "%-12s %12s %12s %12s %12s %8s\n" connections ivy-run1 nginx-run1 ivy-run2 nginx-run2 ratio
for connections in 1 8 64; do
    a1=$(rps "$connections" "$IVY_PORT"); b1=$(rps "$connections" "$NGINX_PORT")
    a2=$(rps "$connections" "$IVY_PORT"); b2=$(rps "$connections" "$NGINX_PORT")
    ratio=$(python3 -c "print(f'{($a1+$a2)/($b1+$b2):.2f}')")
    printf "%-12s %12s %12s %12s %12s %8s\n" "$connections" "$a1" "$b1" "$a2" "$b2" "${ratio}x"
done
fi

# --- the whole web road: keep-alive getclientversion through every check ---------------------
cat > "$WORK/command.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "getclientversion:{}"
wrk.headers["Content-Type"] = "text/plain"
LUA
road_rps() {  # connections port
    local threads=$(( $1 < 2 ? 1 : 2 ))
    wrk -t "$threads" -c "$1" -d "${RUN_SECONDS}s" -s "$WORK/command.lua" "http://127.0.0.1:$2/" |
        awk '/^Requests\/sec:/{print $2}'
}
if [[ " $PARTS " == *" road "* ]]; then
echo
echo "answer of the road: $(curl -s --data-binary 'getclientversion:{}' "http://127.0.0.1:$ROAD_PORT/" | tr -d '\n')"
echo "== whole web road: keep-alive getclientversion, requests/s (wrk, ${RUN_SECONDS}s per run, runs interleaved) =="
if [ -n "$BASE_BUILD" ]; then
    printf "%-12s %12s %12s %12s %12s %12s %12s %8s %8s\n" connections road-run1 base-run1 nginx-run1 \
        road-run2 base-run2 nginx-run2 road/ngx base/ngx
else
    printf "%-12s %12s %12s %12s %12s %8s\n" connections road-run1 nginx-run1 road-run2 nginx-run2 ratio
fi
for connections in 8 64; do
    a1=$(road_rps "$connections" "$ROAD_PORT"); n1=$(rps "$connections" "$NGINX_PORT")
    if [ -n "$BASE_BUILD" ]; then c1=$(road_rps "$connections" "$BASE_ROAD_PORT"); fi
    a2=$(road_rps "$connections" "$ROAD_PORT"); n2=$(rps "$connections" "$NGINX_PORT")
    if [ -n "$BASE_BUILD" ]; then
        c2=$(road_rps "$connections" "$BASE_ROAD_PORT")
        printf "%-12s %12s %12s %12s %12s %12s %12s %8s %8s\n" "$connections" "$a1" "$c1" "$n1" "$a2" "$c2" "$n2" \
            "$(python3 -c "print(f'{($a1+$a2)/($n1+$n2):.2f}x')")" "$(python3 -c "print(f'{($c1+$c2)/($n1+$n2):.2f}x')")"
    else
        printf "%-12s %12s %12s %12s %12s %8s\n" "$connections" "$a1" "$n1" "$a2" "$n2" \
            "$(python3 -c "print(f'{($a1+$a2)/($n1+$n2):.2f}x')")"
    fi
done
fi

# --- first request on a new connection: caller lookup -------------------------------------
summarise() {  # file label
    python3 - "$1" "$2" <<'PY'
import statistics, sys
rows = [tuple(map(int, line.split())) for line in open(sys.argv[1]) if line.strip()]
first = sorted(r[0] for r in rows); second = sorted(r[1] for r in rows)
p90 = lambda v: v[min(len(v) - 1, int(len(v) * 0.9))]
print(f"{sys.argv[2]:<44} n={len(rows):<4} first median {statistics.median(first):>7.0f} us  p90 {p90(first):>7} us"
      f"   second median {statistics.median(second):>5.0f} us   lookup ~ {statistics.median(first) - statistics.median(second):>7.0f} us")
PY
}
first_requests() {  # label
    # One client process for 200 connections (the server's recent-owner hint applies after the
    # first), then 40 client processes with one connection each (no hint: a full search).
    "$BUILD/http_first_request" "$IVY_PORT" 200 > "$WORK/same.txt"
    : > "$WORK/fresh.txt"
    for _ in $(seq 40); do
        "$BUILD/http_first_request" "$IVY_PORT" 1 >> "$WORK/fresh.txt"
    done
    summarise "$WORK/same.txt" "$1, one client process"
    summarise "$WORK/fresh.txt" "$1, new client process each"
}
start_idle() {  # count [setpriv arguments...]
    local count=$1; shift
    for _ in $(seq "$count"); do
        "$@" sleep 3600 < /dev/null > /dev/null 2>&1 &
        EXTRA_PIDS+=($!)
    done
    sleep 1
}
if [[ " $PARTS " == *" first "* ]]; then
echo
echo "== first request on a new connection (includes the caller lookup) =="
first_requests "no extra processes"
start_idle 1000 env
first_requests "1000 extra idle processes, same uid"
stop_extra
if [ "$(id -u)" = 0 ]; then
    start_idle 1000 setpriv --reuid=65534 --regid=65534 --clear-groups
    first_requests "1000 extra idle processes, other uid"
    stop_extra
fi
fi

# --- TLS handshakes ------------------------------------------------------------------------
if [[ " $PARTS " == *" tls "* ]]; then
echo
echo "== full TLS handshakes per second (${RUN_SECONDS}s per run) =="
printf "%-16s %16s %16s %8s\n" client-threads ivy openssl-s_server ratio
for threads in 1 4; do
    a=$("$BUILD/tls_handshake_client" "$IVY_TLS_PORT" "$RUN_SECONDS" "$threads" | awk '{print $2}')
    b=$("$BUILD/tls_handshake_client" "$S_SERVER_PORT" "$RUN_SECONDS" "$threads" | awk '{print $2}')
    ratio=$(python3 -c "print(f'{$a/$b:.2f}')")
    printf "%-16s %16s %16s %8s\n" "$threads" "$a" "$b" "${ratio}x"
done
fi
