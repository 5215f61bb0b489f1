#!/usr/bin/env bash
# Seeds the PostGIS tile benchmark's tables in the test cluster (start it with
# tools/test-services.sh first): schema quillmor_bench of quillmor_gis with
# 1,000,000 points, 100,000 polygons and 200,000 lines spread over Europe and
# 1,000,000 points over Switzerland in EPSG:2056, by
# fixed arithmetic, so every run and every machine gets the same data, and
# 200,000 short lines and one of 340 km there, and 300,000 polygons there. QUILLMOR_BENCH_SCALE (default
# 1) scales every count, for a modest seed (0.1: a tenth). Runs outside the
# test suite; a second run keeps tables that are already complete.
set -euo pipefail
ENV_FILE=${QUILLMOR_PG_TEST_ENV:-/tmp/quillmor-pg-test/cluster.env}
[ -s "$ENV_FILE" ] || { echo "postgis_seed: no test cluster ($ENV_FILE); run tools/test-services.sh start" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$ENV_FILE"; }
export PGPASSWORD; PGPASSWORD=$(value QUILLMOR_PG_PASSWORD)
export PGOPTIONS="-c quillmor.bench_scale=${QUILLMOR_BENCH_SCALE:-1}"
psql -X -q -v ON_ERROR_STOP=1 "host=localhost port=$(value QUILLMOR_PG_PORT) dbname=$(value QUILLMOR_PG_DATABASE) user=$(value QUILLMOR_PG_USER)" \
  -f "$(dirname "$0")/postgis_seed.sql"
echo "postgis_seed: quillmor_bench is ready"
