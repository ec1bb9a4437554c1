#!/usr/bin/env bash
# The shipped alerts caused for real, on loopback: a private PostgreSQL, three
# qovi-server on it and a fourth on SQLite under a limit of 128 descriptors;
# Prometheus (scrape and evaluation every 15 s) with the shipped rules, and
# Alertmanager with the shipped configuration, its receivers sent to a
# webhook here that notes each notification. Then, about 11 minutes:
#
#   0 s     PostgreSQL paused (SIGSTOP) for 150 s, and a crowd of idle
#           connections holds the SQLite server at its descriptor ceiling;
#   +150 s  PostgreSQL goes on; nothing is done for 5 minutes;
#   +450 s  the PostgreSQL servers' sessions are ended 4 times, 20 s apart.
#
# Expected, and checked at the end (exit 1 if not): one page (receiver
# qovi-pager) for the pause, QoviDatabaseDown naming the three servers,
# 1 to 2.5 minutes in, and no page after it; QoviDescriptorsNearLimit told
# (qovi-operators) 5 to 7 minutes after the crowd came; QoviDatabaseFlapping
# told once the fourth loss is counted; nothing else.
#
# Needs root (PostgreSQL runs as its own user), the Debian packages
# prometheus, prometheus-alertmanager and postgresql, python3, prlimit, and
# build/qovi-server (scripts/build.sh). Leaves nothing running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server=${QOVI_SERVER:-$root/build/qovi-server}
[ "$(id -u)" -eq 0 ] || { echo "alertes-reelles.sh needs root (PostgreSQL runs as the postgres user)" >&2; exit 1; }
for program in prometheus prometheus-alertmanager python3 prlimit; do
    command -v "$program" >/dev/null || { echo "alertes-reelles.sh needs $program" >&2; exit 1; }
done
[ -x "$server" ] || { echo "no $server: run scripts/build.sh first" >&2; exit 1; }

work=$(mktemp -d /tmp/qovi-alertes.XXXXXX)
pids=()
paused=()
# shellcheck source=scripts/postgres-test.sh
source "$root/scripts/postgres-test.sh"
stop_all() {
    trap - EXIT INT TERM HUP
    local pid
    for pid in "${paused[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    qovi_pg_stop
    rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() { ss -Hltn "sport = :$1" | grep -q .; }
wait_listening() {
    local _
    for _ in $(seq 300); do listening "$1" && return 0; sleep 0.1; done
    echo "nothing listens on 127.0.0.1:$1 ($2)" >&2
    exit 1
}

qovi_pg_start
url=${QOVI_TEST_PG_URL:-}
[ -n "$url" ] || { echo "alertes-reelles.sh: PostgreSQL did not start (see above)" >&2; exit 1; }
credentials=${url#postgresql://}
credentials=${credentials%%@*}
export PGPASSWORD=${credentials#*:}
url="postgresql://${credentials%%:*}@${url#*@}"
pg_port=${url##*:}
pg_port=${pg_port%%/*}

# start_server NAME DATABASE [WRAPPER...]: its monitor port goes to targets.
targets=()
start_server() {
    local name=$1 database=$2
    shift 2
    "$@" "$server" --port 0 --database "$database" --monitor-port 0 --idle-timeout 600 \
        >"$work/$name.out" 2>"$work/$name.log" &
    pids+=($!)
    local _ monitor=
    for _ in $(seq 300); do
        monitor=$(sed -n 's/^monitoring on \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/$name.out")
        [ -n "$monitor" ] && break
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$monitor" ] || { echo "qovi-server $name did not start:" >&2; tail -n 20 "$work/$name.log" >&2; exit 1; }
    targets+=("$monitor")
}
for i in 1 2 3; do start_server "pg$i" "$url"; done
start_server sqlite "$work/server.sqlite" prlimit --nofile=128:128 --
sqlite_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sqlite.out")

# The webhook: one JSON line per notification, with the second it came.
hook_port=$(free_port)
python3 - "$hook_port" "$work/notifications" <<'PYTHON' &
import http.server, json, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with open(path, "a") as out:
            out.write(json.dumps({"at": time.time(), "receiver": body["receiver"], "status": body["status"],
                                  "alerts": [[a["labels"]["alertname"], a["labels"].get("instance", ""), a["status"]]
                                             for a in body["alerts"]]}) + "\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Hook).serve_forever()
PYTHON
pids+=($!)
wait_listening "$hook_port" webhook
touch "$work/notifications"

am_port=$(free_port)
{
    sed '/^receivers:/,$d' "$root/packaging/prometheus/alertmanager.yml"
    echo "receivers:"
    for receiver in default qovi-operators qovi-pager; do
        printf '  - name: %s\n    webhook_configs: [{url: "http://127.0.0.1:%s/%s", send_resolved: true}]\n' \
            "$receiver" "$hook_port" "$receiver"
    done
} >"$work/alertmanager.yml"
prometheus-alertmanager --config.file="$work/alertmanager.yml" --storage.path="$work/alertmanager" \
    --web.listen-address="127.0.0.1:$am_port" --cluster.listen-address= >"$work/alertmanager.log" 2>&1 &
pids+=($!)
wait_listening "$am_port" Alertmanager

prom_port=$(free_port)
cat >"$work/prometheus.yml" <<CONFIG
global: {scrape_interval: 15s, evaluation_interval: 15s}
rule_files: ["$root/packaging/prometheus/qovi-server-alerts.yml"]
alerting:
  alertmanagers: [{static_configs: [{targets: ["127.0.0.1:$am_port"]}]}]
scrape_configs:
  - job_name: qovi-server
    static_configs: [{targets: [$(printf '"%s", ' "${targets[@]}" | sed 's/, $//')]}]
CONFIG
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus" \
    --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)
wait_listening "$prom_port" Prometheus

query() {
    python3 - "$prom_port" "$1" <<'PYTHON'
import json, sys, urllib.parse, urllib.request
url = "http://127.0.0.1:%s/api/v1/query?query=%s" % (sys.argv[1], urllib.parse.quote(sys.argv[2]))
result = json.load(urllib.request.urlopen(url))["data"]["result"]
print(result[0]["value"][1] if result else "")
PYTHON
}
echo "waiting for Prometheus to scrape the four servers..."
for _ in $(seq 120); do
    [ "$(query 'sum(up{job="qovi-server"})')" = 4 ] && break
    sleep 1
done
[ "$(query 'sum(up{job="qovi-server"})')" = 4 ] || { echo "Prometheus does not scrape the servers" >&2; exit 1; }
# A minute of samples before anything happens.
sleep 60

start=$(date +%s)
echo "$(date -u +%T) PostgreSQL paused, the SQLite server flooded with idle connections"
# Idle connections from four addresses, opened again as soon as they are closed.
python3 - "$sqlite_port" <<'PYTHON' &
import selectors, socket, sys
port, selector = int(sys.argv[1]), selectors.DefaultSelector()
def open_one(source):
    s = socket.socket()
    s.setblocking(False)
    s.bind((source, 0))
    s.connect_ex(("127.0.0.1", port))
    selector.register(s, selectors.EVENT_READ, source)
for i in range(256):
    open_one("127.0.0.%d" % (2 + i % 4))
while True:
    for key, _ in selector.select():
        try:
            gone = not key.fileobj.recv(4096)
        except OSError:
            gone = True
        if gone:
            selector.unregister(key.fileobj)
            key.fileobj.close()
            open_one(key.data)
PYTHON
pids+=($!)
mapfile -t paused < <(echo "$qovi_pg_pid"; pgrep -P "$qovi_pg_pid" || true)
kill -STOP "${paused[@]}"
# When the servers tell the database lost, when Prometheus has QoviDatabaseDown
# firing, and when no more.
down_firing() { query 'count(ALERTS{alertname="QoviDatabaseDown", alertstate="firing"})'; }
lost='' fired=''
while [ $(($(date +%s) - start)) -lt 150 ]; do
    [ -z "$lost" ] && [ -n "$(query 'count(qovi_database_up == 0)')" ] && lost=$(date +%s)
    [ -z "$fired" ] && [ -n "$(down_firing)" ] && fired=$(date +%s)
    sleep 5
done
kill -CONT "${paused[@]}"
paused=()
recovered=$(date +%s)
echo "$(date -u +%T) PostgreSQL goes on; 5 minutes without a cause"
ended=
while [ $(($(date +%s) - recovered)) -lt 300 ]; do
    [ -z "$ended" ] && [ -z "$(down_firing)" ] && ended=$(date +%s)
    sleep 5
done
since() { if [ -n "$1" ]; then echo "$(($1 - $2)) s $3"; else echo "$4"; fi; }
echo "qovi_database_up at 0 $(since "$lost" "$start" "after the pause" never);" \
    "QoviDatabaseDown firing in Prometheus $(since "$fired" "$start" "after the pause" never)," \
    "over $(since "$ended" "$recovered" "after PostgreSQL was back" "only after 5 minutes")"
[ -n "$fired" ] && [ -n "$ended" ] && [ $((ended - recovered)) -le 60 ] || prometheus_fault=1

flapping=$(date +%s)
for round in 1 2 3 4; do
    echo "$(date -u +%T) the servers' database sessions ended ($round of 4)"
    qovi_pg_en_postgres psql -h "$qovi_pg_dir" -p "$pg_port" -U postgres -d postgres -qAt -c \
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = 'qovi'" >/dev/null || true
    sleep 20
done
echo "$(date -u +%T) waiting 90 s for the last notifications"
sleep 90

python3 - "$work/notifications" "$start" "$recovered" "$flapping" "${prometheus_fault:-0}" <<'PYTHON'
import json, sys
path, start, recovered, flapping, prometheus_fault = sys.argv[1], *map(float, sys.argv[2:])
notes = [json.loads(line) for line in open(path)]
print("notifications (seconds after the pause):")
for n in notes:
    names = sorted({a[0] for a in n["alerts"]})
    print("  %6.0f s  %-14s %-8s %s on %d" % (n["at"] - start, n["receiver"], n["status"], ",".join(names), len(n["alerts"])))
firing = [n for n in notes if n["status"] == "firing"]
def named(name, receiver):
    return [n for n in firing if n["receiver"] == receiver and any(a[0] == name for a in n["alerts"])]
faults = ["QoviDatabaseDown did not fire, or fired on for over a minute after PostgreSQL was back"] if prometheus_fault else []
pages = [n for n in firing if n["receiver"] == "qovi-pager"]
down = named("QoviDatabaseDown", "qovi-pager")
if len(pages) != 1 or len(down) != 1:
    faults.append("%d pages, %d for QoviDatabaseDown: one was expected" % (len(pages), len(down)))
else:
    after = down[0]["at"] - start
    servers = {a[1] for a in down[0]["alerts"]}
    if not 60 <= after <= 150:
        faults.append("QoviDatabaseDown paged %.0f s after the pause" % after)
    if len(servers) != 3:
        faults.append("the page names %d servers" % len(servers))
late = [n for n in pages if n["at"] > recovered]
if late:
    faults.append("%d pages after PostgreSQL was back" % len(late))
fds = named("QoviDescriptorsNearLimit", "qovi-operators")
if not fds or not 300 <= fds[0]["at"] - start <= 420:
    faults.append("QoviDescriptorsNearLimit: %s" % ("%.0f s after the crowd came" % (fds[0]["at"] - start) if fds else "never told"))
flaps = named("QoviDatabaseFlapping", "qovi-operators")
if not flaps or flaps[0]["at"] < flapping + 60:
    faults.append("QoviDatabaseFlapping: %s" % ("%.0f s after the first loss" % (flaps[0]["at"] - flapping) if flaps else "never told"))
expected = {"QoviDatabaseDown", "QoviDescriptorsNearLimit", "QoviDatabaseFlapping"}
others = sorted({a[0] for n in firing for a in n["alerts"]} - expected)
if others:
    faults.append("also fired: " + ", ".join(others))
for fault in faults:
    print("FAULT: " + fault)
print("one page per cause, on time, none after recovery" if not faults else "%d faults" % len(faults))
sys.exit(1 if faults else 0)
PYTHON
