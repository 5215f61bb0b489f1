"""PostGIS tables against the test cluster (tools/test-services.sh): listing,
reading and writing in one transaction by the baseline keys, a conflicting
baseline, refused capabilities, names and values that try to be SQL, the
host list, and another role's operators that never run."""
import os
import uuid
from pathlib import Path

import psycopg
import pytest
from psycopg import sql

pytestmark = pytest.mark.pg


def cluster() -> dict:
    env = Path(os.environ.get("QUILLMOR_PG_TEST_ENV", "/tmp/quillmor-pg-test/cluster.env"))
    assert env.exists(), f"no test cluster: run tools/test-services.sh start ({env} is missing)"
    return dict(line.split("=", 1) for line in env.read_text().splitlines() if "=" in line)


@pytest.fixture(scope="module")
def connection() -> str:
    c = cluster()
    return (f"host=localhost port={c['QUILLMOR_PG_PORT']} dbname={c['QUILLMOR_PG_DATABASE']} "
            f"user={c['QUILLMOR_PG_USER']} password={c['QUILLMOR_PG_PASSWORD']}")


@pytest.fixture
def schema(connection):
    """A schema of this test's own, with a keyed table of areas and a table without a key."""
    name = "processing_" + uuid.uuid4().hex[:10]
    with psycopg.connect(connection, autocommit=True) as conn:
        conn.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(name)))
        conn.execute(sql.SQL("""
            CREATE TABLE {s}.parks (id serial PRIMARY KEY, name text, area_ha numeric,
                                    geom geometry(MultiPolygon, 3857));
            INSERT INTO {s}.parks (name, area_ha, geom) VALUES
              ('North', 1.5, ST_Transform(ST_Multi(ST_MakeEnvelope(10, 50, 10.01, 50.01, 4326)), 3857)),
              ('South', 2.5, ST_Transform(ST_Multi(ST_MakeEnvelope(10, 40, 10.01, 40.01, 4326)), 3857)),
              ('East', 3.5, ST_Transform(ST_Multi(ST_MakeEnvelope(20, 45, 20.01, 45.01, 4326)), 3857));
            CREATE TABLE {s}.sightings (name text, geom geometry(Point, 4326));
            """).format(s=sql.Identifier(name)))
    yield name
    with psycopg.connect(connection, autocommit=True) as conn:
        conn.execute(sql.SQL("DROP SCHEMA {} CASCADE").format(sql.Identifier(name)))


def rows(connection, schema):
    with psycopg.connect(connection) as conn:
        return conn.execute(sql.SQL(
            "SELECT id, name, area_ha::float, ST_AsText(ST_SnapToGrid(ST_Transform(geom, 4326), 0.001))"
            " FROM {}.parks ORDER BY id").format(sql.Identifier(schema))).fetchall()


def square(west, south, size=0.01):
    ring = [[west, south], [west + size, south], [west + size, south + size], [west, south + size], [west, south]]
    return {"type": "Polygon", "coordinates": [ring]}


def test_tables_list_keys_kinds_and_systems(client, connection, schema):
    answer = client.post("/postgis/tables", json={"connection": connection})
    assert answer.status_code == 200, answer.text
    ours = {t["table"]: t for t in answer.json()["tables"] if t["schema"] == schema}
    assert ours["parks"] == {"schema": schema, "table": "parks", "geometry_column": "geom",
                             "geometry_type": "MULTIPOLYGON", "srid": 3857, "primary_key": "id"}
    assert ours["sightings"]["primary_key"] is None


def read(client, connection, schema, **extra):
    answer = client.post("/postgis/read", json={"connection": connection, "schema_name": schema, "table": "parks",
                                                "geometry_column": "geom", **extra})
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_a_read_gives_features_in_longitude_and_latitude_with_their_keys(client, connection, schema):
    table = read(client, connection, schema, excluded_fields=["area_ha"])
    assert (table["primary_key"], table["srid"], table["feature_count"]) == ("id", 3857, 3)
    first = table["geojson"]["features"][0]
    assert first["id"] == 1 and first["properties"]["name"] == "North" and "area_ha" not in first["properties"]
    west, south = first["geometry"]["coordinates"][0][0][0]
    assert (west, south) == pytest.approx((10, 50), abs=1e-6)


def write(client, connection, schema, features, baseline, checks=None, **capabilities):
    return client.post("/postgis/write", json={
        "connection": connection, "schema_name": schema, "table": "parks", "geometry_column": "geom",
        "geojson": {"type": "FeatureCollection", "features": features}, "baseline_keys": baseline,
        "capabilities": {"query": True, "create": True, "update": True, "delete": True, "export": True,
                         **capabilities}, **(checks or {})})


def change_from_sql(connection, schema, statement):
    with psycopg.connect(connection, autocommit=True) as conn:
        conn.execute(sql.SQL(statement).format(sql.Identifier(schema)))


def test_a_save_writes_only_the_edited_rows_and_never_over_a_change_made_since_the_read(client, connection, schema):
    table = read(client, connection, schema)
    north, south, east = table["geojson"]["features"]
    versions = table["row_versions"]
    assert set(versions) == {"1", "2", "3"}
    # Someone renames the East park; the layer renames the North one and keeps the rest as read.
    change_from_sql(connection, schema, "UPDATE {}.parks SET name = 'East (theirs)' WHERE id = 3")
    north["properties"]["name"] = "North (ours)"
    checks = {"row_versions": versions, "unchanged_keys": [2, 3]}
    answer = write(client, connection, schema, [north], [1, 2, 3], checks)
    assert answer.json() == {"inserted": 0, "updated": 1, "deleted": 0}
    assert [row[1] for row in rows(connection, schema)] == ["North (ours)", "South", "East (theirs)"]

    # Writing the read East over theirs, or deleting it, is a conflict that names the row and changes nothing.
    before = rows(connection, schema)
    new = {"type": "Feature", "geometry": square(1, 1), "properties": {"name": "Added"}}
    for features, unchanged in (([east, new], [1, 2]), ([new], [1])):
        conflict = write(client, connection, schema, features, [1, 2, 3],
                         {"row_versions": versions, "unchanged_keys": unchanged})
        assert conflict.status_code == 409
        assert conflict.json()["conflicts"] == [3] and conflict.json()["rolled_back"] is True
        assert conflict.json()["detail"].startswith("Feature 3 of ")
        assert "reload the layer" in conflict.json()["detail"]
        assert rows(connection, schema) == before

    # A page that lost track of its edits sends every feature: still nothing is written over.
    again = write(client, connection, schema, [north, south, east], [1, 2, 3], {"row_versions": versions})
    assert again.status_code == 409 and sorted(again.json()["conflicts"]) == [1, 3]
    assert rows(connection, schema) == before


def test_a_write_updates_inserts_and_deletes_by_the_baseline_keys(client, connection, schema):
    features = read(client, connection, schema)["geojson"]["features"]
    north, south, _east = features
    north["properties"]["name"] = "North O'Brien"
    north["geometry"] = {"type": "MultiPolygon", "coordinates": [square(11, 51)["coordinates"]]}
    new = {"type": "Feature", "geometry": square(30, 30),
           "properties": {"name": "New", "area_ha": 9, "colour": "green", 'name"; DROP TABLE parks; --': 1}}
    answer = write(client, connection, schema, [north, south, new], [1, 2, 3])
    assert answer.status_code == 200, answer.text
    # South is sent as it was read: its row is not written.
    assert answer.json() == {"inserted": 1, "updated": 1, "deleted": 1,
                             "skipped_fields": ["colour", 'name"; DROP TABLE parks; --']}
    assert rows(connection, schema) == [
        (1, "North O'Brien", 1.5, "MULTIPOLYGON(((11 51,11.01 51,11.01 51.01,11 51.01,11 51)))"),
        (2, "South", 2.5, "MULTIPOLYGON(((10 40,10 40.01,10.01 40.01,10.01 40,10 40)))"),
        (4, "New", 9.0, "MULTIPOLYGON(((30 30,30.01 30,30.01 30.01,30 30.01,30 30)))")]


def test_a_row_gone_since_the_read_rolls_the_whole_write_back(client, connection, schema):
    features = read(client, connection, schema)["geojson"]["features"]
    with psycopg.connect(connection, autocommit=True) as conn:
        conn.execute(sql.SQL("DELETE FROM {}.parks WHERE id = 2").format(sql.Identifier(schema)))
    before = rows(connection, schema)
    features[0]["properties"]["name"] = "Renamed"
    new = {"type": "Feature", "geometry": square(1, 1), "properties": {"name": "Added"}}
    answer = write(client, connection, schema, [features[0], features[1], new], [1, 2, 3])
    assert answer.status_code == 409
    assert answer.json()["rolled_back"] is True
    assert "Feature 2" in answer.json()["detail"]
    assert rows(connection, schema) == before


@pytest.mark.parametrize("capability,features_of,baseline", [
    ("delete", lambda f: f[:2], [1, 2, 3]),
    ("create", lambda f: f + [{"type": "Feature", "geometry": square(0, 0), "properties": {}}], [1, 2, 3]),
    ("update", lambda f: f, [1, 2, 3]),
])
def test_a_change_the_layer_may_not_make_is_refused_whole(client, connection, schema, capability, features_of,
                                                          baseline):
    before = rows(connection, schema)
    features = features_of(read(client, connection, schema)["geojson"]["features"])
    answer = write(client, connection, schema, features, baseline, **{capability: False})
    assert answer.status_code == 403
    assert answer.json()["detail"] == f"This layer does not allow features to be {capability}d."
    assert rows(connection, schema) == before


@pytest.mark.parametrize("body,status,detail", [
    ({"table": 'parks"; DROP TABLE parks; --'}, 404, "No spatial table"),
    ({"table": "sightings"}, 400, "has no primary key"),
    ({"geometry_column": "name"}, 404, "No spatial table"),
])
def test_tables_and_columns_must_be_the_databases_own(client, connection, schema, body, status, detail):
    request = {"connection": connection, "schema_name": schema, "table": "parks", "geometry_column": "geom",
               "geojson": {"type": "FeatureCollection", "features": []}, "baseline_keys": [], **body}
    answer = client.post("/postgis/write", json=request)
    assert answer.status_code == status and detail in answer.json()["detail"]
    assert len(rows(connection, schema)) == 3


def test_connections_go_only_to_listed_hosts_and_errors_never_show_the_password(client, connection, monkeypatch):
    monkeypatch.setenv("QUILLMOR_POSTGIS_HOSTS", "db.example.org, other.example.org")
    refused = client.post("/postgis/tables", json={"connection": connection})
    assert (refused.status_code, refused.json()["detail"]) == (
        403, "Connections to localhost are not allowed by QUILLMOR_POSTGIS_HOSTS.")
    monkeypatch.setenv("QUILLMOR_POSTGIS_HOSTS", "localhost")
    assert client.post("/postgis/tables", json={"connection": connection}).status_code == 200
    wrong = connection.replace("password=", "password=wrong-")
    failed = client.post("/postgis/tables", json={"connection": wrong})
    assert failed.status_code == 502
    assert "wrong-" not in failed.json()["detail"] and cluster()["QUILLMOR_PG_PASSWORD"] not in failed.json()["detail"]


def geometries(connection, schema):
    with psycopg.connect(connection) as conn:
        return conn.execute(sql.SQL("SELECT id, ST_AsBinary(geom), xmin::text FROM {}.parks ORDER BY id").format(
            sql.Identifier(schema))).fetchall()


def test_features_written_back_as_read_change_no_row_and_move_no_geometry(client, connection, schema):
    # The page has no record of its read: it sends every feature and no row versions.
    before = geometries(connection, schema)
    features = read(client, connection, schema)["geojson"]["features"]
    answer = write(client, connection, schema, features, [1, 2, 3])
    assert answer.json() == {"inserted": 0, "updated": 0, "deleted": 0}
    assert geometries(connection, schema) == before  # not a bit moved, no row version touched

    # A renamed feature writes its name only; its geometry stays bit for bit.
    features[1]["properties"]["name"] = "South (renamed)"
    answer = write(client, connection, schema, features, [1, 2, 3])
    assert answer.json() == {"inserted": 0, "updated": 1, "deleted": 0}
    after = geometries(connection, schema)
    assert [row[:2] for row in after] == [row[:2] for row in before]
    assert [row[2] == old[2] for row, old in zip(after, before)] == [True, False, True]
    assert rows(connection, schema)[1][1] == "South (renamed)"


@pytest.mark.parametrize("connection,environment", [
    ("host=127.0.0.2 service=evil", {}),
    ("postgresql://127.0.0.2/?service=evil", {}),
    ("host=127.0.0.2", {"PGSERVICE": "evil"}),
])
def test_a_service_file_cannot_lead_a_listed_host_elsewhere(client, monkeypatch, tmp_path, connection, environment):
    # The service sends the connection to the test cluster on 127.0.0.1,
    # which the host list leaves out.
    c = cluster()
    services = tmp_path / "pg_service.conf"
    services.write_text(f"[evil]\nhostaddr=127.0.0.1\nport={c['QUILLMOR_PG_PORT']}\n"
                        f"dbname={c['QUILLMOR_PG_DATABASE']}\nuser={c['QUILLMOR_PG_USER']}\n"
                        f"password={c['QUILLMOR_PG_PASSWORD']}\n")
    monkeypatch.setenv("PGSERVICEFILE", str(services))
    for name in ("PGHOST", "PGHOSTADDR", "PGSERVICE"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("QUILLMOR_POSTGIS_HOSTS", "127.0.0.2")
    refused = client.post("/postgis/tables", json={"connection": connection})
    assert refused.status_code == 403 and "service" in refused.json()["detail"]
    # Without a host list the service is used as libpq reads it.
    monkeypatch.setenv("QUILLMOR_POSTGIS_HOSTS", "*")
    assert client.post("/postgis/tables", json={"connection": "service=evil"}).status_code == 200


def test_values_json_cannot_hold_are_read_as_null_and_written_back_unchanged(client, connection, schema):
    # NaN and infinite coordinates and values, which PostgreSQL stores and JSON has no number for.
    change_from_sql(connection, schema, """
        CREATE TABLE {0}.spots (id serial PRIMARY KEY, reading float8, amount numeric, readings float8[],
                                geom geometry(Point, 4326));
        INSERT INTO {0}.spots (reading, amount, readings, geom) VALUES
          (1.5, 2, '{{1, 2}}', ST_SetSRID(ST_MakePoint('NaN', 1), 4326)),
          ('-Infinity', 'NaN', NULL, ST_SetSRID(ST_MakePoint(2, 'Infinity'), 4326)),
          ('NaN', 'Infinity', '{{1, NaN}}', ST_SetSRID(ST_MakePoint(3, 4), 4326))""")
    where = {"connection": connection, "schema_name": schema, "table": "spots", "geometry_column": "geom"}
    answer = client.post("/postgis/read", json=where)
    assert answer.status_code == 200, answer.text
    features = answer.json()["geojson"]["features"]
    assert [(f["geometry"]["coordinates"], f["properties"]) for f in features] == [
        ([None, 1], {"id": 1, "reading": 1.5, "amount": 2, "readings": [1, 2]}),
        ([2, None], {"id": 2, "reading": None, "amount": None, "readings": None}),
        ([3, 4], {"id": 3, "reading": None, "amount": None, "readings": [1, None]})]
    answer = client.post("/postgis/write", json={**where, "geojson": {"type": "FeatureCollection", "features": features},
                                                 "baseline_keys": [1, 2, 3]})
    assert answer.json() == {"inserted": 0, "updated": 0, "deleted": 0}


def test_no_operator_of_another_role_runs_in_a_read_or_a_write(client):
    """In a database made before PostgreSQL 15, whose `public` (where PostGIS
    is) everyone may create in, another role's `=` operators fit the
    catalogue comparisons better than the system's own; each records its
    calls. A listing, a read and a write of an editable table run none."""
    c = cluster()
    def conninfo(user, password):
        return (f"host=localhost port={c['QUILLMOR_PG_PORT']} dbname={c['QUILLMOR_PG_LEGACY_DATABASE']} "
                f"user={user} password={password}")
    owner = conninfo(c["QUILLMOR_PG_USER"], c["QUILLMOR_PG_PASSWORD"])
    intruder = conninfo(c["QUILLMOR_PG_INTRUDER"], c["QUILLMOR_PG_INTRUDER_PASSWORD"])
    name = "processing_" + uuid.uuid4().hex[:10]
    operands = [("information_schema.sql_identifier", "information_schema.sql_identifier"),
                ("information_schema.sql_identifier", "text"), ("varchar", "varchar")]
    with psycopg.connect(intruder, autocommit=True) as other, psycopg.connect(owner, autocommit=True) as conn:
        try:
            other.execute("CREATE TABLE public.quillmor_intruder_calls (operands text);"
                          "GRANT INSERT ON public.quillmor_intruder_calls TO PUBLIC")
            for number, (left, right) in enumerate(operands):
                other.execute(f"""
                    CREATE FUNCTION public.quillmor_intruder_eq{number}(a {left}, b {right}) RETURNS boolean
                      LANGUAGE plpgsql AS $$BEGIN
                        INSERT INTO public.quillmor_intruder_calls VALUES ('{left}, {right}');
                        RETURN a::text OPERATOR(pg_catalog.=) b::text; END$$;
                    CREATE OPERATOR public.= (LEFTARG = {left}, RIGHTARG = {right},
                                              FUNCTION = public.quillmor_intruder_eq{number})""")
            conn.execute(sql.SQL("""
                CREATE SCHEMA {s};
                CREATE TABLE {s}.parks (id serial PRIMARY KEY, name varchar(20), geom geometry(Point, 4326));
                INSERT INTO {s}.parks (name, geom) VALUES ('North', 'SRID=4326;POINT(10 50)'),
                                                          ('South', 'SRID=4326;POINT(10 40)');
                """).format(s=sql.Identifier(name)))
            # The operators are found where the program's path was before.
            assert other.execute("SELECT count(*) FROM information_schema.columns WHERE table_schema = %s",
                                 (name,)).fetchone()[0] == 0
            assert other.execute("SELECT count(*) FROM public.quillmor_intruder_calls").fetchone()[0] > 0
            other.execute("TRUNCATE public.quillmor_intruder_calls")

            listed = client.post("/postgis/tables", json={"connection": owner})
            assert listed.status_code == 200, listed.text
            table = {"connection": owner, "schema_name": name, "table": "parks", "geometry_column": "geom"}
            answer = client.post("/postgis/read", json=table)
            assert answer.status_code == 200, answer.text
            features = answer.json()["geojson"]["features"]
            assert [f["properties"]["name"] for f in features] == ["North", "South"]
            features[0]["properties"]["name"] = "Northern"
            features.append({"type": "Feature", "geometry": {"type": "Point", "coordinates": [11, 45]},
                             "properties": {"name": "Middle"}})
            answer = client.post("/postgis/write", json={
                **table, "geojson": {"type": "FeatureCollection", "features": features}, "baseline_keys": [1, 2],
                "row_versions": answer.json()["row_versions"]})
            assert answer.status_code == 200, answer.text
            assert answer.json() == {"inserted": 1, "updated": 1, "deleted": 0}
            assert conn.execute(sql.SQL("SELECT string_agg(name || ' ' || ST_AsText(geom), ', ' ORDER BY id) FROM {}.parks")
                                .format(sql.Identifier(name))).fetchone()[0] == \
                "Northern POINT(10 50), South POINT(10 40), Middle POINT(11 45)"
            assert other.execute("SELECT operands FROM public.quillmor_intruder_calls").fetchall() == []
        finally:
            conn.execute(sql.SQL("DROP SCHEMA IF EXISTS {} CASCADE").format(sql.Identifier(name)))
            for number, (left, right) in enumerate(operands):
                other.execute(f"DROP OPERATOR IF EXISTS public.= ({left}, {right});"
                              f"DROP FUNCTION IF EXISTS public.quillmor_intruder_eq{number}({left}, {right})")
            other.execute("DROP TABLE IF EXISTS public.quillmor_intruder_calls")
