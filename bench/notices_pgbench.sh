#!/usr/bin/env bash
# What PostgreSQL's notices cost the commits, without the server around them:
# pgbench runs the transfer transaction (debit with the balance check, credit,
# journal row, commit) with 1, 10 and 100 clients on a private cluster (fsync
# on), with the notices off (no other server registered: the triggers send
# nothing) and on (one more server registered: every journal row notifies),
# in alternation, twice. As root, with the postgresql package.
#
#   bash bench/notices_pgbench.sh SERVER [SECONDS]    (SERVER makes the schema; default 5 s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server=$(realpath "$1")
secondes=${2:-5}
# shellcheck source=/dev/null
source "$root/scripts/postgres-test.sh"
unset QOVI_TEST_PG_URL
export QOVI_PG_OPTIONS="-c max_connections=300"
# shellcheck disable=SC2034  # read by qovi_pg_start
qovi_pg_fsync=on
work=$(mktemp -d)
trap 'qovi_pg_stop; rm -rf "$work"' EXIT
qovi_pg_start
[ -n "${QOVI_TEST_PG_URL:-}" ] || { echo "notices_pgbench: no PostgreSQL cluster (root and the postgresql package)" >&2; exit 1; }
bin=$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d | sort -V | tail -n 1)
sql() { "$bin/psql" -qAt "$QOVI_TEST_PG_URL" -c "$1"; }

# The schema, from the server itself; it deregisters when it stops.
"$server" --port 0 --database "$QOVI_TEST_PG_URL" >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 300); do grep -q "^listening on" "$work/server.log" && break; sleep 0.1; done
kill "$pid"; wait "$pid" || true
sql "INSERT INTO accounts (account, key_hash, balance, created_at)
     SELECT upper(lpad(to_hex(g), 12, '0')), 'x', 1000000000, 'now' FROM generate_series(48056, 48156) AS g
     ON CONFLICT DO NOTHING"
cat >"$work/transfer.sql" <<'SQL'
\set s random(48056, 48155)
BEGIN;
UPDATE accounts SET balance = balance - 1 WHERE account = upper(lpad(to_hex(CAST(:s AS BIGINT)), 12, '0')) AND balance >= 1;
UPDATE accounts SET balance = balance + 1 WHERE account = upper(lpad(to_hex(CAST(:s AS BIGINT) + 1), 12, '0'));
INSERT INTO transfers (sender, recipient, amount, created_at) VALUES (upper(lpad(to_hex(CAST(:s AS BIGINT)), 12, '0')), upper(lpad(to_hex(CAST(:s AS BIGINT) + 1), 12, '0')), 1, CAST(now() AS TEXT));
COMMIT;
SQL
taux() {
    "$bin/pgbench" -n -M extended -f "$work/transfer.sql" -c "$1" -j 1 -T "$secondes" "$QOVI_TEST_PG_URL" 2>&1 \
        | sed -n 's/^tps = \([0-9]*\).*/\1/p'
}
echo "| clients | notices off (runs 1 / 2) | notices on (runs 1 / 2) |"
echo "|---|---|---|"
for clients in 1 10 100; do
    off=() on=()
    for _ in 1 2; do
        sql "DELETE FROM servers"
        off+=("$(taux "$clients")")
        sql "INSERT INTO servers (id) VALUES ('another server')"
        on+=("$(taux "$clients")")
    done
    echo "| $clients | ${off[0]} / ${off[1]} /s | ${on[0]} / ${on[1]} /s |"
done
