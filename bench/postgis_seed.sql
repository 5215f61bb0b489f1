-- The benchmark's data: fixed, pseudo-random positions from modular
-- arithmetic over lon -10..30, lat 35..60 (EPSG:4326), and over Switzerland
-- in its national grid (EPSG:2056); the counts scale by quillmor.bench_scale
-- (postgis_seed.sh sets it from QUILLMOR_BENCH_SCALE).
SET client_min_messages = warning;
CREATE SCHEMA IF NOT EXISTS quillmor_bench;

DO $$
DECLARE
  scale float8 := coalesce(nullif(current_setting('quillmor.bench_scale', true), ''), '1')::float8;
BEGIN
  -- A complete earlier seed stays (its tables are filled in one transaction).
  IF to_regclass('quillmor_bench.points') IS NOT NULL AND to_regclass('quillmor_bench.polygons') IS NOT NULL
     AND to_regclass('quillmor_bench.lines') IS NOT NULL THEN
    RETURN;
  END IF;
  DROP TABLE IF EXISTS quillmor_bench.points, quillmor_bench.polygons, quillmor_bench.lines;

  CREATE TABLE quillmor_bench.points (id int8 PRIMARY KEY, name text, rank int4, geom geometry(Point, 4326));
  INSERT INTO quillmor_bench.points
  SELECT i, 'point ' || i, (i % 100)::int4,
         ST_SetSRID(ST_MakePoint(-10 + 40 * ((i * 7919) % 1000003) / 1000003.0,
                                 35 + 25 * ((i * 104729) % 999983) / 999983.0), 4326)
  FROM generate_series(1::int8, (1000000 * scale)::int8) AS i;

  CREATE TABLE quillmor_bench.polygons (id int4 PRIMARY KEY, kind text, geom geometry(Polygon, 4326));
  INSERT INTO quillmor_bench.polygons
  SELECT i::int4, 'kind ' || (i % 7),
         ST_MakeEnvelope(x, y, x + 0.01 + (i % 5) * 0.004, y + 0.01 + (i % 3) * 0.004, 4326)
  FROM (SELECT i, -10 + 40 * ((i * 6007) % 100003) / 100003.0 AS x,
               35 + 25 * ((i * 3001) % 99991) / 99991.0 AS y
        FROM generate_series(1::int8, (100000 * scale)::int8) AS i) AS corners;

  CREATE TABLE quillmor_bench.lines (id int4 PRIMARY KEY, road text, geom geometry(LineString, 4326));
  INSERT INTO quillmor_bench.lines
  SELECT i::int4, 'road ' || (i % 50),
         ST_SetSRID(ST_MakeLine(ARRAY[ST_MakePoint(x, y), ST_MakePoint(x + 0.03, y + 0.01),
                                      ST_MakePoint(x + 0.05, y - 0.02)]), 4326)
  FROM (SELECT i, -10 + 40 * ((i * 4507) % 200003) / 200003.0 AS x,
               35 + 25 * ((i * 2503) % 199999) / 199999.0 AS y
        FROM generate_series(1::int8, (200000 * scale)::int8) AS i) AS starts;

  CREATE INDEX ON quillmor_bench.points USING gist (geom);
  CREATE INDEX ON quillmor_bench.polygons USING gist (geom);
  CREATE INDEX ON quillmor_bench.lines USING gist (geom);
END
$$;
DO $$
DECLARE
  scale float8 := coalesce(nullif(current_setting('quillmor.bench_scale', true), ''), '1')::float8;
BEGIN
  IF to_regclass('quillmor_bench.points_2056') IS NOT NULL THEN
    RETURN;
  END IF;
  CREATE TABLE quillmor_bench.points_2056 (id int8 PRIMARY KEY, name text, rank int4, geom geometry(Point, 2056));
  INSERT INTO quillmor_bench.points_2056
  SELECT i, 'point ' || i, (i % 100)::int4,
         ST_SetSRID(ST_MakePoint(2485000 + 349000 * ((i * 7919) % 1000003) / 1000003.0,
                                 1075000 + 221000 * ((i * 104729) % 999983) / 999983.0), 2056)
  FROM generate_series(1::int8, (1000000 * scale)::int8) AS i;
  CREATE INDEX ON quillmor_bench.points_2056 USING gist (geom);
END
$$;
DO $$
DECLARE
  scale float8 := coalesce(nullif(current_setting('quillmor.bench_scale', true), ''), '1')::float8;
BEGIN
  IF to_regclass('quillmor_bench.lines_2056') IS NOT NULL THEN
    RETURN;
  END IF;
  -- Short lines over Switzerland, as roads are, and one straight line of
  -- 340 km (id 0): the longest edge sets how far the program grows a
  -- tile's box in the grid.
  CREATE TABLE quillmor_bench.lines_2056 (id int4 PRIMARY KEY, road text, geom geometry(LineString, 2056));
  INSERT INTO quillmor_bench.lines_2056
  SELECT i::int4, 'road ' || (i % 50),
         ST_SetSRID(ST_MakeLine(ARRAY[ST_MakePoint(x, y), ST_MakePoint(x + 300, y + 100),
                                      ST_MakePoint(x + 500, y - 200)]), 2056)
  FROM (SELECT i, 2485000 + 349000 * ((i * 4507) % 200003) / 200003.0 AS x,
               1075000 + 221000 * ((i * 2503) % 199999) / 199999.0 AS y
        FROM generate_series(1::int8, (200000 * scale)::int8) AS i) AS starts;
  INSERT INTO quillmor_bench.lines_2056 VALUES (0, 'long', 'SRID=2056;LINESTRING(2490000 1290000, 2830000 1290000)');
  CREATE INDEX ON quillmor_bench.lines_2056 USING gist (geom);
END
$$;
DO $$
DECLARE
  scale float8 := coalesce(nullif(current_setting('quillmor.bench_scale', true), ''), '1')::float8;
BEGIN
  IF to_regclass('quillmor_bench.polygons_2056') IS NOT NULL THEN
    RETURN;
  END IF;
  -- Polygons over Switzerland, as parcels are: 300,000 of 17 vertices,
  -- about 200 m across.
  CREATE TABLE quillmor_bench.polygons_2056 (id int4 PRIMARY KEY, kind text, geom geometry(Polygon, 2056));
  INSERT INTO quillmor_bench.polygons_2056
  SELECT i::int4, 'parcel ' || (i % 20), ST_Buffer(ST_SetSRID(ST_MakePoint(x, y), 2056), 100, 4)
  FROM (SELECT i, 2485000 + 349000 * ((i * 7919) % 300007) / 300007.0 AS x,
               1075000 + 221000 * ((i * 3571) % 299993) / 299993.0 AS y
        FROM generate_series(1::int8, (300000 * scale)::int8) AS i) AS centres;
  CREATE INDEX ON quillmor_bench.polygons_2056 USING gist (geom);
END
$$;
ANALYZE quillmor_bench.polygons_2056;
ANALYZE quillmor_bench.points;
ANALYZE quillmor_bench.lines_2056;
ANALYZE quillmor_bench.polygons;
ANALYZE quillmor_bench.lines;
ANALYZE quillmor_bench.points_2056;
