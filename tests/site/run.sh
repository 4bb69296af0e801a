#!/usr/bin/env bash
# The relay status page as an operator runs it, in a real browser:
#
#   headless Chromium ──HTTPS──▶ nginx (packaging/nginx-velkaro.conf) ──/admin/──▶ velkaro relay -admin
#                                        │ access log ◀───────────── -access-log ──┘
#   velkaro car (vehicle simulator) ──▶ velkaro relay ◀── velkaro diag
#
# Everything runs in a network namespace made for this run that holds only its loopback, so no
# packet leaves it and fixed ports cannot collide with anything else on the machine. The nginx
# configuration is the sample of packaging/ with only its addresses, paths and ports replaced.
#
# Usage: tests/site/run.sh BUILD_DIR     (BUILD_DIR holds velkaro and tests/support/velkaro_vehicle_sim)
# Exit status: 0 passed or skipped (the reason is printed), 1 failed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)"
velkaro="$build/velkaro"
sim="$build/tests/support/velkaro_vehicle_sim"
screens="$build/site-screens"

skip() {
  echo "site-browser: SKIPPED: $*"
  exit 0
}
fail() {
  echo "site-browser: FAILED: $*" >&2
  exit 1
}

[[ $(id -u) == 0 ]] || skip "needs root (network namespace, nginx on its own ports)"
for prog in nginx openssl ip node npm /usr/bin/chromium; do
  command -v "$prog" >/dev/null || skip "$prog is not installed"
done
[[ -x $velkaro ]] || fail "no $velkaro"
[[ -x $sim ]] || fail "no $sim"

started=$(date +%s%3N)
tmp="$(mktemp -d /tmp/velkaro-site.XXXXXX)"
chmod 755 "$tmp" # nginx's workers run as an unprivileged user and read www/ below it
ns="vlksite$$"
pids=()

stop_all() {
  local status=$?
  set +e
  # Newest first: the sides before the relay, the relay before nginx.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null
  done
  ip netns delete "$ns" 2>/dev/null
  if ((status != 0)) && [[ -d $tmp ]]; then
    for f in "$tmp"/*.log; do
      [[ -f $f ]] && { echo "--- $(basename "$f")"; tail -n 40 "$f"; }
    done >&2
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap stop_all EXIT
trap 'exit 1' INT TERM

ip netns add "$ns" || skip "cannot create a network namespace"
ip -n "$ns" link set lo up

# Ports inside the namespace: nothing else listens there.
https_port=8443 http_port=8080 admin_port=13580 relay_port=13500
token="site-test-token-0123456789"
password="первый пароль 1"  # non-ASCII on purpose
new_password="second-password-2"

# A certificate for 127.0.0.1 that the browser trusts by its key alone (no CA, no warning page).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>"$tmp/openssl.log"
spki="$(openssl x509 -in "$tmp/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)"

# The published files of the site: what the usage figures count.
mkdir -p "$tmp/www" "$tmp/state" "$screens"
chmod 755 "$tmp/www"
printf '<!doctype html><title>Velkaro</title><p>Velkaro</p>\n' >"$tmp/www/index.html"
printf '{"version":"1.6.0","notes":"Исправления для страницы статуса","url":"velkaro-1.6.0.exe"}\n' >"$tmp/www/latest.json"
head -c 4096 /dev/zero >"$tmp/www/velkaro-1.6.0.exe"
chmod 644 "$tmp/www"/*

# The sample configuration with its host paths and ports replaced; nothing else is changed.
sed -e "s|server 127.0.0.1:13580;|server 127.0.0.1:$admin_port;|" \
  -e "/listen \[::\]:/d" \
  -e "s|listen 80;|listen 127.0.0.1:$http_port;|" \
  -e "s|listen 443 ssl http2;|listen 127.0.0.1:$https_port ssl http2;|" \
  -e "s|/etc/letsencrypt/live/relay.example/fullchain.pem|$tmp/cert.pem|" \
  -e "s|/etc/letsencrypt/live/relay.example/privkey.pem|$tmp/key.pem|" \
  -e "s|/var/log/nginx/velkaro.access.log|$tmp/access.log|" \
  -e "s|root /var/www/velkaro;|root $tmp/www;|" \
  "$root/packaging/nginx-velkaro.conf" >"$tmp/velkaro.conf"
for want in "127.0.0.1:$admin_port" "127.0.0.1:$https_port ssl" "$tmp/cert.pem" "$tmp/access.log" "root $tmp/www"; do
  grep -qF "$want" "$tmp/velkaro.conf" || fail "the sample nginx configuration changed: no place for $want"
done
cat >"$tmp/nginx.conf" <<EOF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log notice;
events { worker_connections 512; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    client_body_temp_path $tmp/nginx-body;
    proxy_temp_path $tmp/nginx-proxy;
    fastcgi_temp_path $tmp/nginx-fastcgi;
    uwsgi_temp_path $tmp/nginx-uwsgi;
    scgi_temp_path $tmp/nginx-scgi;
    access_log off;
    include $tmp/velkaro.conf;
}
EOF
ip netns exec "$ns" nginx -t -p "$tmp" -c "$tmp/nginx.conf" >"$tmp/nginx-t.log" 2>&1 || {
  cat "$tmp/nginx-t.log" >&2
  fail "nginx -t refused the configuration made from packaging/nginx-velkaro.conf"
}

# An operator's first step: the page's password, read from standard input.
printf '%s\n' "$password" | "$velkaro" admin-password -state-dir "$tmp/state" >"$tmp/admin-password.log" 2>&1 ||
  fail "admin-password: $(cat "$tmp/admin-password.log")"
grep -q "Пароль страницы статуса сохранён для пользователя admin" "$tmp/admin-password.log" ||
  fail "admin-password said: $(cat "$tmp/admin-password.log")"

# start NAME CMD...: runs CMD in the namespace in the background, output to NAME.log. `ip netns
# exec` becomes CMD, so the recorded pid is the program's own.
start() {
  local name=$1
  shift
  ip netns exec "$ns" "$@" >"$tmp/$name.log" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
}
# forget PID: a child this script has already stopped and waited for.
forget() {
  local i
  for i in "${!pids[@]}"; do [[ ${pids[i]} == "$1" ]] && unset "pids[i]"; done
  pids=("${pids[@]}")
}
# stop_child NAME: stops a child started with `start`. Every program of ours ends normally on
# SIGTERM; any other end (a sanitizer's report among them) is a fault.
stop_child() {
  local pid="pid_$1" status=0
  kill -TERM "${!pid}"
  wait "${!pid}" || status=$?
  forget "${!pid}"
  ((status == 0)) || fail "$1 ended with status $status after SIGTERM"
}
# wait_log NAME TEXT: waits (at most 60 s) until NAME.log holds TEXT.
wait_log() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qF -- "$2" "$tmp/$1.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1 did not log: $2"
}

start nginx nginx -p "$tmp" -c "$tmp/nginx.conf" -g "daemon off;"
start relay "$velkaro" relay -listen "127.0.0.1:$relay_port" -token "$token" \
  -admin "127.0.0.1:$admin_port" -access-log "$tmp/access.log" -www "$tmp/www" -state-dir "$tmp/state"
wait_log relay "Страница статуса: http://127.0.0.1:$admin_port/"
wait_log relay "Relay-сервер слушает 127.0.0.1:$relay_port"
for ((i = 0; i < 200; i++)); do
  [[ -s $tmp/nginx.pid ]] && break
  sleep 0.1
done
[[ -s $tmp/nginx.pid ]] || fail "nginx did not start"

# A vehicle and the two sides of one session, paired through the relay.
start vehicle "$sim" -addr 127.0.0.3
wait_log vehicle "ready "
session="site-browser-session"
start car "$velkaro" car -server "127.0.0.1:$relay_port" -token "$token" -session "$session" \
  -key "site-key-0123456789" -vehicle 127.0.0.3
start diag "$velkaro" diag -server "127.0.0.1:$relay_port" -token "$token" -session "$session" \
  -key "site-key-0123456789" -addr 127.0.0.2
wait_log diag "=== Туннель установлен ==="
wait_log relay "стороны соединены"

# The browser; it asks for the sides to stop by creating stop-sides and waits for sides-stopped.
# The locked playwright-core, installed again when node_modules does not hold that version.
locked="$(node -p 'require(process.argv[1]).packages["node_modules/playwright-core"].version' "$here/package-lock.json")"
installed="$(node -p 'require(process.argv[1]).version' "$here/node_modules/playwright-core/package.json" 2>/dev/null || true)"
if [[ $installed != "$locked" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --ignore-scripts >"$tmp/npm.log" 2>&1) ||
    { cat "$tmp/npm.log" >&2; fail "npm ci in tests/site"; }
fi
browser_start=$(date +%s%3N)
SITE_URL="https://127.0.0.1:$https_port" SITE_HTTP_URL="http://127.0.0.1:$http_port" SITE_VELKARO="$velkaro" SITE_SPKI="$spki" SITE_TMP="$tmp" SITE_SCREENS="$screens" \
  SITE_PASSWORD="$password" SITE_NEW_PASSWORD="$new_password" SITE_SESSION="$session" \
  ip netns exec "$ns" node "$here/site.mjs" &
node_pid=$!
pids+=("$node_pid")
for ((i = 0; i < 3000; i++)); do
  [[ -e $tmp/stop-sides ]] && break
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -e $tmp/stop-sides ]]; then
  stop_child diag
  stop_child car
  touch "$tmp/sides-stopped"
fi
node_status=0
wait "$node_pid" || node_status=$?
forget "$node_pid"
((node_status == 0)) || fail "the browser test failed (status $node_status)"

stop_child relay

# The oversized report refused with 413 is the one error nginx logs on purpose.
if grep -E '\[(alert|crit|emerg|error)\]' "$tmp/nginx-error.log" | grep -v 'client intended to send too large'; then
  fail "nginx logged errors"
fi
ended=$(date +%s%3N)
printf 'site-browser: passed in %d ms (browser part %d ms); screenshots in %s\n' \
  $((ended - started)) $((ended - browser_start)) "$screens"
