#!/usr/bin/env bash
# A private PostgreSQL cluster for the server's tests: initialised in a
# temporary directory, listening on a free port of 127.0.0.1 only, with a role
# (password login) and a database of its own; QOVI_TEST_PG_URL names it.
#
#   bash scripts/postgres-test.sh COMMAND [ARGS...]   runs COMMAND with the cluster up, then stops it
#   source scripts/postgres-test.sh                   defines qovi_pg_start and qovi_pg_stop
#
# QOVI_PG_OPTIONS: more server settings ("-c max_connections=300"), for the benchmarks.
#
# Without root, without the postgresql package, or with QOVI_TEST_PG_URL
# already set, it starts nothing (the PostgreSQL test rows then skip or use
# that URL).
#
# The tests' cluster runs with fsync=off; set qovi_pg_fsync=on before
# qovi_pg_start for one that keeps its commits across a crash (scripts/cluster.sh).

qovi_pg_dir=
qovi_pg_pid=
qovi_pg_fsync=${qovi_pg_fsync:-off}

# PostgreSQL's tools as postgres, from the cluster's folder: the checkout may be
# one that postgres cannot enter (under /root), and they would say so.
qovi_pg_en_postgres() {
    (cd "$qovi_pg_dir" && runuser -u postgres -- "$@")
}

qovi_pg_start() {
    if [ -n "${QOVI_TEST_PG_URL:-}" ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "postgres-test: not root, the PostgreSQL tests are skipped" >&2
        return 0
    fi
    local bin
    bin=$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -z "$bin" ] || [ ! -x "$bin/initdb" ] || ! id postgres >/dev/null 2>&1; then
        echo "postgres-test: PostgreSQL is not installed, the PostgreSQL tests are skipped" >&2
        return 0
    fi

    qovi_pg_dir=$(mktemp -d /tmp/qovi-pg.XXXXXX)
    chown postgres: "$qovi_pg_dir"
    chmod 700 "$qovi_pg_dir"
    local password
    password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    if ! qovi_pg_en_postgres "$bin/initdb" -D "$qovi_pg_dir/data" -U postgres -E UTF8 \
        --auth-local=peer --auth-host=scram-sha-256 >"$qovi_pg_dir/initdb.log" 2>&1; then
        echo "postgres-test: initdb failed, the PostgreSQL tests are skipped:" >&2
        cat "$qovi_pg_dir/initdb.log" >&2 || true
        qovi_pg_stop
        return 0
    fi

    # A port that looks free; pg_ctl fails if someone takes it first, so try a few.
    local port attempt
    for attempt in 1 2 3 4 5; do
        port=$((30000 + RANDOM % 20000))
        if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
            continue
        fi
        # fsync=off for the tests: they kill the server program, never PostgreSQL itself.
        if qovi_pg_en_postgres "$bin/pg_ctl" -D "$qovi_pg_dir/data" -l "$qovi_pg_dir/server.log" -w -t 60 \
            -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$qovi_pg_dir -c fsync=$qovi_pg_fsync ${QOVI_PG_OPTIONS:-}" \
            start >/dev/null; then
            qovi_pg_pid=$(head -n 1 "$qovi_pg_dir/data/postmaster.pid")
            break
        fi
    done
    if [ -z "$qovi_pg_pid" ]; then
        echo "postgres-test: the cluster did not start, the PostgreSQL tests are skipped:" >&2
        tail -n 20 "$qovi_pg_dir/server.log" >&2 2>/dev/null || true
        qovi_pg_stop
        return 0
    fi

    if ! qovi_pg_en_postgres "$bin/psql" -h "$qovi_pg_dir" -p "$port" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
        -c "CREATE ROLE qovi LOGIN CREATEDB PASSWORD '$password'" -c "CREATE DATABASE qovi OWNER qovi"; then
        echo "postgres-test: cannot create the test role, the PostgreSQL tests are skipped" >&2
        qovi_pg_stop
        return 0
    fi
    export QOVI_TEST_PG_URL="postgresql://qovi:$password@127.0.0.1:$port/qovi"
    echo "postgres-test: PostgreSQL test cluster on 127.0.0.1:$port (pid $qovi_pg_pid)" >&2
}

qovi_pg_stop() {
    if [ -n "$qovi_pg_pid" ]; then
        # SIGINT: PostgreSQL's fast shutdown.
        kill -INT "$qovi_pg_pid" 2>/dev/null || true
        local waited=0
        while kill -0 "$qovi_pg_pid" 2>/dev/null && [ "$waited" -lt 600 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        qovi_pg_pid=
        unset QOVI_TEST_PG_URL
    fi
    if [ -n "$qovi_pg_dir" ]; then
        rm -rf "$qovi_pg_dir"
        qovi_pg_dir=
    fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    if [ $# -eq 0 ]; then
        echo "usage: $0 COMMAND [ARGS...]" >&2
        exit 2
    fi
    trap qovi_pg_stop EXIT
    qovi_pg_start
    "$@"
fi
