#!/usr/bin/env bash
# The PostgreSQL + PostGIS cluster of the `pg` tests and the PostGIS benchmark.
#
#   pg-test-cluster.sh start   create (first time) and start it; idempotent
#   pg-test-cluster.sh stop    stop and drop it, and remove its folder
#
# A cluster of its own (Debian's pg_createcluster / pg_ctlcluster, run as root)
# on its own port, its data in a temporary folder, TLS on with a throw-away CA
# whose server certificate names "localhost" only (so verify-full works by name
# and verify-ca by address). Databases and roles:
#   quillmor_gis    PostGIS enabled, owned by quillmor_test
#   quillmor_plain  no PostGIS, owned by quillmor_test
#   quillmor_test   login with a SCRAM-SHA-256 password
#   quillmor_reader login with a SCRAM-SHA-256 password and no rights of its own
#                   (tests grant it what they need and withhold SELECT on one table)
#   quillmor_viewer the same, used only by the end-to-end test, which counts
#                   the program's connections by this role
#   quillmor_intruder login, a role unrelated to the program: the tests have it
#                   make functions that must never run with the program's rights
#   quillmor_legacy PostGIS enabled, owned by quillmor_test, as databases made
#                   before PostgreSQL 15 are: everyone may create in `public`
#                   (where PostGIS is); and TEMP only for quillmor_test, so
#                   that the other roles can make no session function there
# Both PostGIS databases know SRID 990001, a projection without an inverse
# (+proj=airy), which PostGIS can bring no coordinate of back to the map.
# The tests find it through the file named by $QUILLMOR_PG_TEST_ENV (default
# below), which this script writes: KEY=VALUE lines.
set -euo pipefail

VERSION=15
NAME=quillmor_test
PORT=${QUILLMOR_PG_TEST_PORT:-55432}
ROOT=${QUILLMOR_PG_TEST_ROOT:-/tmp/quillmor-pg-test}
ENV_FILE=${QUILLMOR_PG_TEST_ENV:-$ROOT/cluster.env}
PASSWORD=quillmor-test-only
READER_PASSWORD=quillmor-reader-only
VIEWER_PASSWORD=quillmor-viewer-only
INTRUDER_PASSWORD=quillmor-intruder-only

as_postgres() { runuser -u postgres -- "$@"; }
psql_admin() { as_postgres psql -X -q -v ON_ERROR_STOP=1 -p "$PORT" "$@"; }

cluster_exists() { pg_lsclusters -h 2>/dev/null | awk '{print $1" "$2}' | grep -qx "$VERSION $NAME"; }
cluster_running() { pg_lsclusters -h 2>/dev/null | awk '$1=="'$VERSION'" && $2=="'$NAME'" {print $4}' | grep -qx online; }

make_certificates() {
  local tls=$ROOT/tls
  mkdir -p "$tls"
  [ -s "$tls/server.crt" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Quillmor test CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 3650 -extfile "$tls/server.ext" -out "$tls/server.crt" 2>/dev/null
  # A second CA that signed nothing the server has: "unknown CA" cases.
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Quillmor other CA" \
    -keyout "$tls/other-ca.key" -out "$tls/other-ca.crt" 2>/dev/null
  chown postgres:postgres "$tls/server.key" "$tls/server.crt"
  chmod 600 "$tls/server.key"
  chmod 644 "$tls/ca.crt" "$tls/other-ca.crt"
}

create_cluster() {
  # A cluster left registered whose folder was cleared (a reboot empties /tmp).
  if cluster_exists && [ ! -s "$ROOT/data/PG_VERSION" ]; then
    pg_dropcluster --stop "$VERSION" "$NAME" || true
  fi
  cluster_exists && return 0
  rm -rf "$ROOT/data"
  mkdir -p "$ROOT"
  chmod 755 "$ROOT"
  make_certificates
  pg_createcluster "$VERSION" "$NAME" -p "$PORT" -d "$ROOT/data" \
    -- --auth-local=peer --auth-host=scram-sha-256 >/dev/null
  # conf.d is read last, so these settings win over the generated ones.
  cat >"/etc/postgresql/$VERSION/$NAME/conf.d/quillmor.conf" <<CONF
ssl = on
ssl_cert_file = '$ROOT/tls/server.crt'
ssl_key_file = '$ROOT/tls/server.key'
listen_addresses = 'localhost'
max_connections = 200
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
}

provision() {
  psql_admin -d postgres <<SQL
SELECT 'CREATE ROLE quillmor_test LOGIN' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quillmor_test') \gexec
SELECT 'CREATE ROLE quillmor_reader LOGIN' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quillmor_reader') \gexec
SELECT 'CREATE ROLE quillmor_viewer LOGIN' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quillmor_viewer') \gexec
SELECT 'CREATE ROLE quillmor_intruder LOGIN' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quillmor_intruder') \gexec
SET password_encryption = 'scram-sha-256';
ALTER ROLE quillmor_test PASSWORD '$PASSWORD';
ALTER ROLE quillmor_reader PASSWORD '$READER_PASSWORD';
ALTER ROLE quillmor_viewer PASSWORD '$VIEWER_PASSWORD';
ALTER ROLE quillmor_intruder PASSWORD '$INTRUDER_PASSWORD';
SELECT 'CREATE DATABASE quillmor_gis OWNER quillmor_test' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'quillmor_gis') \gexec
SELECT 'CREATE DATABASE quillmor_plain OWNER quillmor_test' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'quillmor_plain') \gexec
SELECT 'CREATE DATABASE quillmor_legacy OWNER quillmor_test' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'quillmor_legacy') \gexec
REVOKE TEMPORARY ON DATABASE quillmor_legacy FROM PUBLIC;
GRANT TEMPORARY ON DATABASE quillmor_legacy TO quillmor_test;
SQL
  local airy="INSERT INTO public.spatial_ref_sys (srid, auth_name, auth_srid, proj4text, srtext) VALUES (990001, 'quillmor', 990001, '+proj=airy +lat_0=45 +lon_0=10 +ellps=WGS84 +units=m +no_defs', NULL) ON CONFLICT (srid) DO NOTHING"
  for database in quillmor_gis quillmor_legacy; do
    psql_admin -d "$database" -c "SET client_min_messages = warning" -c "CREATE EXTENSION IF NOT EXISTS postgis" -c "$airy"
  done
  psql_admin -d quillmor_legacy -c "GRANT CREATE ON SCHEMA public TO PUBLIC"
}

write_env() {
  local tmp=$ENV_FILE.tmp
  cat >"$tmp" <<ENV
QUILLMOR_PG_PORT=$PORT
QUILLMOR_PG_USER=quillmor_test
QUILLMOR_PG_PASSWORD=$PASSWORD
QUILLMOR_PG_READER=quillmor_reader
QUILLMOR_PG_READER_PASSWORD=$READER_PASSWORD
QUILLMOR_PG_VIEWER=quillmor_viewer
QUILLMOR_PG_VIEWER_PASSWORD=$VIEWER_PASSWORD
QUILLMOR_PG_DATABASE=quillmor_gis
QUILLMOR_PG_PLAIN_DATABASE=quillmor_plain
QUILLMOR_PG_LEGACY_DATABASE=quillmor_legacy
QUILLMOR_PG_INTRUDER=quillmor_intruder
QUILLMOR_PG_INTRUDER_PASSWORD=$INTRUDER_PASSWORD
QUILLMOR_PG_CA=$ROOT/tls/ca.crt
QUILLMOR_PG_OTHER_CA=$ROOT/tls/other-ca.crt
ENV
  mv "$tmp" "$ENV_FILE"
}

start() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "pg-test-cluster: run as root (pg_createcluster, pg_ctlcluster)" >&2
    exit 1
  fi
  command -v pg_createcluster >/dev/null || { echo "pg-test-cluster: postgresql-common is missing" >&2; exit 1; }
  create_cluster
  cluster_running || pg_ctlcluster "$VERSION" "$NAME" start
  for _ in $(seq 1 50); do
    as_postgres pg_isready -q -p "$PORT" && break
    sleep 0.2
  done
  provision
  write_env
  echo "PostgreSQL test cluster on port $PORT ($ENV_FILE)"
}

stop() {
  if cluster_exists; then pg_dropcluster --stop "$VERSION" "$NAME"; fi
  rm -rf "$ROOT"
}

case "${1:-start}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
