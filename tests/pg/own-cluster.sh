#!/usr/bin/env bash
# A throw-away PostgreSQL + PostGIS cluster for the tests that restart their
# database or need roles of their own: the shared test cluster is never
# restarted. Local TCP connections are trusted; its superuser is "postgres".
#
#   own-cluster.sh start DIR PORT          create DIR/data, start it on PORT, database "gis" with PostGIS
#   own-cluster.sh restart DIR fast|immediate
#   own-cluster.sh stop DIR                stop it and remove DIR
set -euo pipefail

BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

command=$1
dir=$2
case $command in
  start)
    port=$3
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_owner "$BIN/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
    as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start \
      -o "-p $port -k $dir -c listen_addresses=localhost -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
      >/dev/null
    as_owner "$BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres -d postgres \
      -c "CREATE DATABASE gis" >/dev/null
    as_owner "$BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres -d gis \
      -c "SET client_min_messages = warning" -c "CREATE EXTENSION postgis" >/dev/null
    ;;
  restart)
    as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m "$3" restart >/dev/null
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$BIN/pg_ctl" -D "$dir/data" -w -t 60 -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: own-cluster.sh start DIR PORT | restart DIR fast|immediate | stop DIR" >&2
    exit 2
    ;;
esac
