#!/usr/bin/env bash
# Times `linefunnel -mode apicall` against the curl tool posting the same
# 5,000 lines one after another over one connection, over HTTP/1.1 (nginx)
# and HTTP/2 (nghttpd), and measures linefunnel's peak memory while a slow
# server holds back 1,000,000 lines. The servers listen on 127.0.0.1:443 as
# httpbin.org, the program's fixed endpoint, with a certificate from a test
# authority made here. Needs root; called by bench/run.sh (BENCH_CORPORA
# with API, or `make bench-api`). Results go to bench/results/api-*.
#
#   LINEFUNNEL=path  the binary (default build/release/linefunnel)
#   BENCH_RUNS=N     timed runs per command (default 5)
#
# Exits non-zero when a client did not post every line over one connection,
# got other replies than expected, or linefunnel did not stay up.
set -euo pipefail

# Point httpbin.org at 127.0.0.1 for this script and all it starts only: run
# it again in a private mount namespace, where its own hosts file covers
# /etc/hosts. The machine's file stays as it is.
if [ -z "${LINEFUNNEL_API_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "apicall benchmark: needs root (a mount namespace, port 443)" >&2
    exit 2
  fi
  exec unshare --mount --propagation private env LINEFUNNEL_API_NAMESPACE=1 bash "$0" "$@"
fi
cd "$(dirname "$0")/.."

bin=${LINEFUNNEL:-build/release/linefunnel}
runs=${BENCH_RUNS:-5}
results=bench/results
export LC_ALL=C

for tool in nginx nghttpd curl hyperfine openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh --bench)" >&2; exit 2; }
done
if [ ! -x "$bin" ]; then
  echo "no linefunnel binary at $bin: build it first or set LINEFUNNEL" >&2
  exit 2
fi
bin=$(realpath "$bin")

listening() { (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; }
if listening; then
  echo "apicall benchmark: 127.0.0.1:443 is already in use; stop what listens there" >&2
  exit 2
fi

# Run alone, this replaces only its own results.
mkdir -p "$results"
rm -f "$results"/api-*
[ ! -f "$results/checks.txt" ] || sed -i '/^API /d' "$results/checks.txt"
tmp=$(mktemp -d)
server_pid=
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
trap 'stop_server; rm -rf "$tmp"' EXIT

printf '127.0.0.1 localhost httpbin.org\n' >"$tmp/hosts"
mount --bind "$tmp/hosts" /etc/hosts

# A test authority and its certificate for httpbin.org; clients trust only
# it: SSL_CERT_FILE for linefunnel, cacert for curl.
ca=$tmp/ca.pem cert=$tmp/server.pem key=$tmp/server.key
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$tmp/ca.key" -out "$ca" -days 2 \
  -subj "/CN=linefunnel bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new "${ec[@]}" -keyout "$key" -out "$tmp/server.csr" -subj /CN=httpbin.org 2>/dev/null
printf 'subjectAltName=DNS:httpbin.org\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/server.csr" -CA "$ca" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 2 -extfile "$tmp/ext.cnf" -out "$cert" 2>/dev/null

python3 bench/gen_api.py "$tmp" "$ca"
lines=$tmp/lines/lines.txt
total=$(wc -l <"$lines")

# nginx in the foreground (so stopping it is a kill of one known process),
# everything it writes kept in $tmp. No http2 on the listener: HTTP/1.1 only.
# `return` discards the request body and keeps the connection.
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 64; }
http {
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  log_format requests '\$connection \$request_method \$status';
  access_log $tmp/nginx/access.log requests;
  server {
    listen 127.0.0.1:443 ssl;
    server_name httpbin.org;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    keepalive_requests 100000;
    location = /post { return 200 "ok"; }
  }
}
EOF

start_server() {  # name command...
  local name=$1
  shift
  "$@" >>"$tmp/$name.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    listening && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$name did not come up on 127.0.0.1:443:" >&2
  tail -5 "$tmp/$name.log" >&2
  exit 2
}
start_nginx() { start_server nginx nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"; }
# nghttpd speaks HTTP/2 only, so every request it serves was one. -v logs
# each frame: on for the checks, off for the timings.
start_nghttpd() { start_server nghttpd nghttpd "$@" -a 127.0.0.1 --echo-upload 443 "$key" "$cert"; }

failed=0
check() {  # name PASS|FAIL message
  echo "$2  apicall $1: $3"
  echo "API $1 $2" >>"$results/checks.txt"
  [ "$2" = PASS ] || failed=1
}

# POST requests and distinct connections in the server's log since it was
# last emptied.
served() {  # protocol
  sleep 0.2  # let the server write its last lines
  if [ "$1" = http1.1 ]; then
    awk '$2 == "POST" { n++; c[$1] } END { print n + 0, length(c) }' "$tmp/nginx/access.log"
  else
    awk '/ recv \(stream_id=[0-9]+\) :method: POST$/ { n++; c[$1] } END { print n + 0, length(c) }' "$tmp/nghttpd.log"
  fi
}
empty_server_log() { : >"$tmp/nginx/access.log"; : >"$tmp/nghttpd.log"; }

lf_cmd() { echo "SSL_CERT_FILE=$(printf %q "$ca") $(printf %q "$bin") -dir $(printf %q "$tmp/lines") -mode apicall"; }
curl_cmd() { echo "curl -s -K $(printf %q "$tmp/curl-$1.conf")"; }

# Runs a client once, checks its output against the expected replies and
# that the server saw one request per line on a single connection.
verify() {  # protocol client command expected-output-file
  local out=$results/api-$1-$2.out counts status=0
  empty_server_log
  bash -c "$3" >"$out" 2>"$out.err" || status=$?
  if [ "$status" -ne 0 ]; then
    check "$1-$2" FAIL "exited with status $status: $(head -c 300 "$out.err")"
    return
  fi
  read -ra counts <<<"$(served "$1")"
  if ! cmp -s "$out" "$4"; then
    check "$1-$2" FAIL "output differs from the expected replies at: $(cmp "$out" "$4" 2>&1 | head -1); server saw ${counts[0]} requests"
  elif [ "${counts[0]}" -ne "$total" ] || [ "${counts[1]}" -ne 1 ]; then
    check "$1-$2" FAIL "server saw ${counts[0]} requests on ${counts[1]} connections, expected $total on 1"
  else
    check "$1-$2" PASS "$total replies as expected; server saw $total requests on 1 connection"
    rm -f "$out" "$out.err"
  fi
}

echo "=== apicall: $total lines, one request per line over one connection"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for protocol in http1.1 http2; do
  if [ "$protocol" = http1.1 ]; then
    # nginx answers "ok" to every line.
    start_nginx
    sed "s/.*/ok/" "$lines" >"$tmp/expected-curl"
  else
    # nghttpd echoes each line back.
    start_nghttpd -v
    cp "$lines" "$tmp/expected-curl"
  fi
  sed 's/^/API Response: /' "$tmp/expected-curl" >"$tmp/expected-lf"
  verify "$protocol" linefunnel "$(lf_cmd)" "$tmp/expected-lf"
  verify "$protocol" curl "$(curl_cmd "$protocol")" "$tmp/expected-curl"
  if [ "$protocol" = http2 ]; then
    stop_server
    start_nghttpd
  fi
  hyperfine --warmup 1 --runs "$runs" --export-json "$results/api-$protocol.json" \
    --output "$tmp/hyperfine.out" \
    -n linefunnel "$(lf_cmd)" -n curl "$(curl_cmd "$protocol")" ||
    check "$protocol-timing" FAIL "hyperfine stopped: a command failed"
  stop_server
done

# Peak memory: a server answering every half second leaves almost all of the
# 1,000,000 lines unsent; what linefunnel reads ahead must stay bounded.
echo
echo "=== apicall memory: 1,000,000 lines, replies after 0.5 s each, 5 s"
start_server slow python3 bench/slow_server.py "$cert" "$key" 0.5
SSL_CERT_FILE=$ca "$bin" -dir "$tmp/million" -mode apicall >"$results/api-memory.out" 2>&1 &
lf_pid=$!
sleep 5
if hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$lf_pid/status" 2>/dev/null) && [ -n "$hwm" ]; then
  echo "$hwm" >"$results/api-memory.rss"
  answered=$(grep -c '^API Response: ok$' "$results/api-memory.out" || true)
  kill "$lf_pid"
  wait "$lf_pid" 2>/dev/null || true
  if [ "$answered" -gt 0 ]; then
    check memory PASS "peak RSS $((hwm / 1024)) MiB after $answered replies"
  else
    check memory FAIL "no reply in 5 s: $(head -c 300 "$results/api-memory.out")"
  fi
else
  wait "$lf_pid" && status=0 || status=$?
  check memory FAIL "linefunnel ended within 5 s with status $status: $(head -c 300 "$results/api-memory.out")"
fi
stop_server
exit "$failed"
