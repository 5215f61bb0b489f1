"""PostGIS tables read and written as GeoJSON layers, with psycopg.

Table, schema and column names reach SQL only as `psycopg.sql.Identifier`,
after the table and its geometry column were found in the database's own
`geometry_columns`; every value travels as a query parameter.

Every connection first sets its path to the system catalogue alone, as
pg_dump does: a name written bare never resolves in a schema another role
may create in (a `public` open to all, as before PostgreSQL 15), where that
role's function or operator fitting a call better would run with the
user's rights. PostGIS's functions and views are named with the
extension's own schema, their arguments cast to its parameter types.

A write is one transaction. The page sends the layer's features and the
feature ids it read last (`baseline_keys`): a feature whose id is in the
baseline updates that row, a feature without an id (or with one the
baseline does not know) is inserted, and a baseline id no feature carries
any more deletes its row. When a row the layer read has since gone from
the table, nothing is written: the layer must be read again. An update
writes only the columns (and the geometry) whose values differ from the
row's, and a feature that is the same as its row writes nothing: saving
features as they were read changes no row and moves no geometry."""
import datetime
import decimal
import json
import math
import os
import pwd
import stat
import uuid
from typing import ClassVar, Optional

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse
from pydantic import StrictStr

from .requests import (Body, Check, Features, Name, Options, RequestError, off_loop_with_body, refuse_unless, refused,
                       requires)

try:
    import psycopg
    from psycopg import sql
    from psycopg.conninfo import conninfo_to_dict

    _MISSING = None
except ImportError as error:
    _MISSING = str(error)

router = APIRouter()

CONNECT_TIMEOUT = 10
# Service files hold a few entries of a few lines.
SERVICE_FILE_LIMIT = 1 << 20
PG_SYSCONFDIR = "/etc/postgresql-common"
MAX_FEATURES = 500_000
UNREADABLE = "The PostgreSQL connection string cannot be read."
PINNED_PATH = "SET search_path = pg_catalog, pg_temp"
POSTGIS_SCHEMA = ("SELECT n.nspname FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n"
                  " ON n.oid = e.extnamespace WHERE e.extname = 'postgis'")


class TableError(ValueError):
    """A request refused with a reason shown to the user; `status` is the HTTP status."""

    def __init__(self, text: str, status: int = 400, **extra):
        super().__init__(text)
        self.status = status
        self.extra = extra


def status() -> dict:
    if _MISSING:
        return {"available": False,
                "message": "The processing server does not have the PostGIS runtime (psycopg) installed."}
    return {"available": True, "message": "PostGIS tables are ready."}


def allowed_hosts() -> set | None:
    """The hosts this server may connect to, from QUILLMOR_POSTGIS_HOSTS; None for any ("*")."""
    value = os.environ.get("QUILLMOR_POSTGIS_HOSTS", "*").strip()
    if value in ("", "*"):
        return None
    return {host.strip().lower() for host in value.split(",") if host.strip()}


def _connect(connection):
    if not isinstance(connection, str) or not connection.strip():
        raise TableError("Enter a PostgreSQL connection string.")
    try:
        params = conninfo_to_dict(connection.strip())
    except psycopg.ProgrammingError as error:
        raise TableError(UNREADABLE) from error
    hosts = allowed_hosts()
    if hosts is not None:
        _refuse_services(params)
        params.update(_destinations(params))
        refused = [h for h in _targets(params) if h.lower() not in hosts]
        if refused:
            raise TableError(f"Connections to {refused[0]} are not allowed by QUILLMOR_POSTGIS_HOSTS.", 403)
    params.setdefault("connect_timeout", CONNECT_TIMEOUT)
    _check_service_files(params)
    try:
        conn = psycopg.connect(**params)
    except psycopg.Error as error:
        # The driver's text names the host and the reason, never the password.
        raise TableError(f"Could not connect to PostgreSQL: {str(error).strip()}", 502) from error
    except ValueError as error:  # a setting psycopg reads itself before libpq does (connect_timeout=zz)
        raise TableError(UNREADABLE) from error
    try:
        conn.execute(PINNED_PATH)
        conn.commit()
    except BaseException:
        conn.close()
        raise
    return conn


def _postgis(conn):
    """The PostGIS extension's schema, as an identifier to name its objects with."""
    found = conn.execute(POSTGIS_SCHEMA).fetchone()
    if found is None:
        raise TableError("This database does not have the PostGIS extension enabled.", 422)
    return sql.Identifier(found[0])


# A row's version: a digest of all its values. A save compares it with the
# version the layer read, so a row someone else changed since is never
# written over.
ROW_VERSION = sql.SQL("md5(CAST(row AS text))") if _MISSING is None else None

def _refuse_services(params: dict) -> None:
    """Under a host list, no connection service is used. A service (named by
    the string or by PGSERVICE, read from PGSERVICEFILE or the system's
    service files, which may even point to an LDAP directory) fills in every
    setting the string leaves out, hostaddr included, when libpq connects:
    only libpq's own reading could tell where that goes, and it connects as
    it reads."""
    if params.get("service") or os.environ.get("PGSERVICE"):
        raise TableError("Name the host in the connection string: a connection service cannot be used while "
                         "QUILLMOR_POSTGIS_HOSTS limits the hosts.", 403)


def _service_files(params: dict) -> list:
    """The service files libpq reads when it connects with `params`: none
    unless a service is named, by the string (even empty) or by PGSERVICE;
    then PGSERVICEFILE or ~/.pg_service.conf, and pg_service.conf in
    PGSYSCONFDIR or the folder Debian's libpq is built with."""
    if params.get("service") is None and os.environ.get("PGSERVICE") is None:
        return []
    if os.environ.get("PGSERVICEFILE") is not None:
        files = [os.environ["PGSERVICEFILE"]]
    else:
        # libpq versions differ in taking HOME or the password database's home.
        homes = {os.environ.get("HOME")}
        try:
            homes.add(pwd.getpwuid(os.geteuid()).pw_dir)
        except KeyError:
            pass
        files = [os.path.join(home, ".pg_service.conf") for home in sorted(h for h in homes if h)]
    return files + [os.path.join(os.environ.get("PGSYSCONFDIR", PG_SYSCONFDIR), "pg_service.conf")]


def _check_service_files(params: dict) -> None:
    """libpq reads the service files with blocking reads inside its connect
    call, beyond connect_timeout: a FIFO there would hold the worker thread,
    and with it the server's shutdown, for ever, and /dev/zero keep it
    spinning. Each must be missing or a regular file of a bounded size."""
    for path in _service_files(params):
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue  # missing or unreadable: libpq says so without waiting
        try:
            info = os.fstat(descriptor)
        finally:
            os.close(descriptor)
        problem = ("not a regular file" if not stat.S_ISREG(info.st_mode) else
                   "the file is larger than 1 MiB" if info.st_size > SERVICE_FILE_LIMIT else None)
        if problem:
            raise TableError(f'Could not connect to PostgreSQL: service file "{path}": {problem}', 502)


def _destinations(params: dict) -> dict:
    """host and hostaddr as libpq will use them, made explicit so that the
    environment (PGHOST, PGHOSTADDR) cannot change them after the check."""
    found = {}
    for name, variable in (("host", "PGHOST"), ("hostaddr", "PGHOSTADDR")):
        value = params.get(name) or os.environ.get(variable)
        if value:
            found[name] = value
    return found


def _targets(params: dict) -> list:
    """Where libpq connects, one per host: the hostaddr (an address) where one
    is given, else the host; a socket folder, or no host at all (the local
    socket), is this machine: "localhost"."""
    hosts = str(params.get("host") or "").split(",")
    addresses = str(params.get("hostaddr") or "").split(",")
    targets = []
    for index in range(max(len(hosts), len(addresses))):
        address = addresses[index].strip() if index < len(addresses) else ""
        host = hosts[index].strip() if index < len(hosts) else ""
        target = address or host
        targets.append("localhost" if not target or target.startswith(("/", "@")) else target)
    return targets


TABLES = """
SELECT g.f_table_schema, g.f_table_name, g.f_geometry_column, g.type, g.srid,
       (SELECT a.attname FROM pg_index i
          JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0]
         WHERE i.indrelid = c.oid AND i.indisprimary AND i.indnatts = 1)
  FROM {postgis}.geometry_columns g
  JOIN pg_namespace n ON n.nspname = g.f_table_schema
  JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = g.f_table_name
 WHERE has_table_privilege(c.oid, 'SELECT')
 ORDER BY 1, 2, 3
"""


def _tables(conn, postgis) -> list:
    return conn.execute(sql.SQL(TABLES).format(postgis=postgis)).fetchall()


class Listed(Check):
    """A JSON list; an empty value ("", 0, false, {}) stands for none."""

    @classmethod
    def check(cls, value):
        value = value or []
        refuse_unless(isinstance(value, list))
        return value


class FeatureIds(Listed):
    """Feature ids (texts or whole numbers) as the page holds them."""

    @classmethod
    def check(cls, value):
        value = super().check(value)
        refuse_unless(all(isinstance(k, (str, int)) and not isinstance(k, bool) for k in value))
        return value


class RowVersions(Check):
    """Feature ids mapped to the version of the row the layer read."""

    @classmethod
    def check(cls, value):
        refuse_unless(isinstance(value, dict) and all(isinstance(v, str) for v in value.values()))
        return value


class SchemaName(Check):
    """A schema's name; an empty value stands for "public"."""

    @classmethod
    def check(cls, value):
        value = value or "public"
        refuse_unless(isinstance(value, str))
        return value


# The parts of a request, each read when the route comes to it: the table
# is checked once connected, against what the database lists.
class Connection(Body):
    connection: Optional[StrictStr] = None

    refusals: ClassVar[dict] = {"connection": "Enter a PostgreSQL connection string."}


class TableName(Body):
    schema_name: Optional[SchemaName] = None
    table: Name
    geometry_column: Name

    refusals: ClassVar[dict] = {name: f'"{name}" must be a text.' for name in ("schema_name", "table",
                                                                               "geometry_column")}


class Reading(Body):
    excluded_fields: Optional[Listed] = None

    refusals: ClassVar[dict] = {"excluded_fields": '"excluded_fields" must be a list of field names.'}


class Edits(Body):
    geojson: Features

    refusals: ClassVar[dict] = {"geojson": "The edits must be a GeoJSON FeatureCollection."}


class Baseline(Body):
    baseline_keys: Optional[FeatureIds] = None
    unchanged_keys: Optional[FeatureIds] = None
    row_versions: Optional[RowVersions] = None
    capabilities: Optional[Options] = None

    refusals: ClassVar[dict] = {
        "baseline_keys": '"baseline_keys" must be a list of feature ids.',
        "unchanged_keys": '"unchanged_keys" must be a list of feature ids.',
        "row_versions": '"row_versions" must map feature ids to the versions the layer read.',
        "capabilities": '"capabilities" must be an object.'}


def _connected(body: dict):
    return _connect(Connection.read(body).connection)


def list_tables(body: dict) -> list:
    with _connected(body) as conn:
        rows = _tables(conn, _postgis(conn))
    return [{"schema": s, "table": t, "geometry_column": g, "geometry_type": kind, "srid": srid,
             "primary_key": key} for s, t, g, kind, srid, key in rows]


class _Table:
    """A table and geometry column the database lists, with its key and columns."""

    def __init__(self, conn, body: dict):
        named = TableName.read(body)
        schema, table, geometry = named.schema_name or "public", named.table, named.geometry_column
        self.postgis = _postgis(conn)
        found = [t for t in _tables(conn, self.postgis) if t[:3] == (schema, table, geometry)]
        if not found:
            raise TableError(f'No spatial table {schema}.{table} with the geometry column "{geometry}".', 404)
        self.schema, self.table, self.geometry, self.kind, self.srid, self.key = found[0]
        self.srid = self.srid or 4326
        self.name = sql.Identifier(schema, table)
        rows = conn.execute(
            "SELECT column_name, column_default IS NOT NULL OR is_identity = 'YES' FROM information_schema.columns"
            " WHERE table_schema = %s AND table_name = %s ORDER BY ordinal_position", (schema, table)).fetchall()
        self.columns = [name for name, _ in rows if name != geometry]
        self.key_has_default = any(name == self.key and generated for name, generated in rows)
        # The key's type as the database names it, so that ids compare with the
        # key's own index.
        self.key_type = None
        if self.key:
            self.key_type = conn.execute(
                "SELECT format_type(a.atttypid, a.atttypmod) FROM pg_attribute a"
                " JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace"
                " WHERE n.nspname = %s AND c.relname = %s AND a.attname = %s", (schema, table, self.key)).fetchone()[0]

    def key_is(self):
        """`key = the parameter`, the parameter cast to the key's type."""
        return sql.SQL("{} = CAST(%s AS {})").format(sql.Identifier(self.key), sql.SQL(self.key_type))

    def geometry_out(self):
        """The SQL that gives the column's geometry as GeoJSON in longitude and
        latitude, with as many digits as a double holds (the default nine
        decimals move a point by up to a tenth of a millimetre)."""
        return sql.SQL("{p}.ST_AsGeoJSON({p}.ST_Transform(CAST({g} AS {p}.geometry), 4326), 15)").format(
            p=self.postgis, g=sql.Identifier(self.geometry))

    def geometry_in(self):
        """The SQL that turns a GeoJSON geometry parameter into the column's system and kind."""
        value = sql.SQL("{p}.ST_Transform({p}.ST_SetSRID({p}.ST_GeomFromGeoJSON(CAST(%s AS text)), 4326),"
                        " CAST({srid} AS integer))").format(p=self.postgis, srid=sql.Literal(self.srid))
        if (self.kind or "").upper().startswith("MULTI"):
            value = sql.SQL("{p}.ST_Multi({v})").format(p=self.postgis, v=value)
        return value


def _plain(value):
    """A column value as JSON can carry it: a number JSON has none for (NaN,
    an infinity) as null."""
    if isinstance(value, decimal.Decimal):
        value = float(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, list):
        return [_plain(item) for item in value]
    if isinstance(value, (datetime.date, datetime.time, datetime.datetime)):
        return value.isoformat()
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, (bytes, memoryview)):
        return bytes(value).hex()
    return value


def read_table(body: dict) -> dict:
    excluded = Reading.read(body).excluded_fields or []
    with _connected(body) as conn:
        table = _Table(conn, body)
        columns = [c for c in table.columns if c not in excluded or c == table.key]
        query = sql.SQL("SELECT {version}, {geojson}{cols} FROM {t} AS row{order}").format(
            version=ROW_VERSION,
            geojson=table.geometry_out(),
            cols=sql.SQL("").join(sql.SQL(", ") + sql.Identifier(c) for c in columns),
            t=table.name,
            order=sql.SQL(" ORDER BY {}").format(sql.Identifier(table.key)) if table.key else sql.SQL(""))
        features = []
        versions = {}
        for row in conn.execute(query):
            values = {c: _plain(v) for c, v in zip(columns, row[2:])}
            feature = {"type": "Feature", "geometry": _geometry_read(row[1]),
                       "properties": {c: v for c, v in values.items() if c != table.key or c not in excluded}}
            if table.key:
                feature["id"] = values[table.key]
                versions[str(values[table.key])] = row[0]
            features.append(feature)
    return {"schema": table.schema, "table": table.table, "primary_key": table.key,
            "geometry_column": table.geometry, "srid": table.srid, "feature_count": len(features),
            "geojson": {"type": "FeatureCollection", "features": features}, "row_versions": versions}


def _capabilities(given: dict) -> dict:
    return {name: given.get(name, True) is not False for name in ("query", "create", "update", "delete", "export")}


def _same_key(a, b) -> bool:
    """Keys as the page holds them (texts or numbers) against the table's."""
    return a == b or str(a) == str(b)


def write_table(body: dict) -> dict:
    features = [f for f in Edits.read(body).geojson["features"] if isinstance(f, dict)]
    if len(features) > MAX_FEATURES:
        raise TableError(f"A save holds at most {MAX_FEATURES} features.")
    read = Baseline.read(body)
    baseline, unchanged, versions = read.baseline_keys or [], read.unchanged_keys or [], read.row_versions
    allowed = _capabilities(read.capabilities or {})
    with _connected(body) as conn:
        table = _Table(conn, body)
        if table.key is None:
            raise TableError(f"{table.schema}.{table.table} has no primary key, so its rows cannot be edited.")
        known = {str(k) for k in baseline}
        updates = [f for f in features if f.get("id") is not None and str(f.get("id")) in known]
        inserts = [f for f in features if f.get("id") is None or str(f.get("id")) not in known]
        # Features the layer kept as read are neither written nor deleted.
        kept = {str(f["id"]) for f in updates} | {str(k) for k in unchanged}
        deletes = [k for k in baseline if str(k) not in kept]
        for kind, pending in (("create", inserts), ("update", updates), ("delete", deletes)):
            if pending and not allowed[kind]:
                raise TableError(f"This layer does not allow features to be {kind}d.", 403)
        fields = {name for f in features for name in (f.get("properties") or {}) if isinstance(name, str)}
        skipped = sorted(fields - set(table.columns) - {table.key})
        writable = [c for c in table.columns if c in fields and c != table.key]
        counts = {"inserted": 0, "updated": 0, "deleted": 0}
        with conn.transaction():
            if versions is not None:
                _check_versions(conn, table, [*deletes, *(f["id"] for f in updates)], versions)
            for k in deletes:
                found = conn.execute(sql.SQL("DELETE FROM {} WHERE {}").format(table.name, table.key_is()), (str(k),))
                if found.rowcount != 1:
                    raise _conflict(table, k)
                counts["deleted"] += 1
            current = _current_rows(conn, table, [f["id"] for f in updates], writable)
            for feature in updates:
                properties = feature.get("properties") or {}
                row = current.get(str(feature["id"]))
                if row is None:
                    raise _conflict(table, feature["id"])
                assignments, values = [], []
                # Only what differs from the row is written: a feature sent as
                # it was read leaves its row untouched, geometry included.
                if _geometry_of(feature) != row["geometry"]:
                    assignments.append(sql.SQL("{} = {}").format(sql.Identifier(table.geometry), table.geometry_in()))
                    values.append(_geometry_text(feature))
                for column in writable:
                    if column in properties and properties[column] != row[column]:
                        assignments.append(sql.SQL("{} = %s").format(sql.Identifier(column)))
                        values.append(_parameter(properties[column]))
                if not assignments:
                    continue
                found = conn.execute(sql.SQL("UPDATE {} SET {} WHERE {}").format(
                    table.name, sql.SQL(", ").join(assignments), table.key_is()), (*values, str(feature["id"])))
                if found.rowcount != 1:
                    raise _conflict(table, feature["id"])
                counts["updated"] += 1
            for feature in inserts:
                properties = feature.get("properties") or {}
                columns = [c for c in writable if c in properties]
                values = [_parameter(properties[c]) for c in columns]
                if not table.key_has_default:
                    # A key without a default comes from the feature's id or its own field.
                    given = feature.get("id", properties.get(table.key))
                    if given is None:
                        raise TableError(f"A new feature needs a value for the key {table.key}.")
                    columns.insert(0, table.key)
                    values.insert(0, given)
                conn.execute(sql.SQL("INSERT INTO {} ({}) VALUES ({})").format(
                    table.name, sql.SQL(", ").join(sql.Identifier(c) for c in [table.geometry, *columns]),
                    sql.SQL(", ").join([table.geometry_in(), *[sql.Placeholder()] * len(columns)])),
                    (_geometry_text(feature), *values))
                counts["inserted"] += 1
    if skipped:
        counts["skipped_fields"] = skipped
    return counts


def _check_versions(conn, table, keys: list, versions: dict) -> None:
    """Locks the rows the save writes or deletes and refuses the save when any
    of them changed (or went) since the layer read it."""
    if not keys:
        return
    found = dict(conn.execute(sql.SQL("SELECT CAST({k} AS text), {version} FROM {t} AS row WHERE {k} = ANY(CAST(%s AS {type}[]))"
                                      " FOR UPDATE").format(k=sql.Identifier(table.key), version=ROW_VERSION,
                                                            t=table.name, type=sql.SQL(table.key_type)),
                              ([str(k) for k in keys],)).fetchall())
    changed = [k for k in keys if found.get(str(k)) is None or found[str(k)] != versions.get(str(k))]
    if changed:
        raise _conflict(table, *changed)


def _current_rows(conn, table, keys: list, columns: list) -> dict:
    """The rows of these keys as a read gives them ({"geometry", column: value}),
    by the key's text, locked until the save ends."""
    if not keys:
        return {}
    query = sql.SQL("SELECT CAST({k} AS text), {geojson}{cols} FROM {t} WHERE {k} = ANY(CAST(%s AS {type}[]))"
                    " FOR UPDATE").format(
        k=sql.Identifier(table.key), geojson=table.geometry_out(), t=table.name, type=sql.SQL(table.key_type),
        cols=sql.SQL("").join(sql.SQL(", ") + sql.Identifier(c) for c in columns))
    rows = {}
    for key, geometry, *values in conn.execute(query, ([str(k) for k in keys],)):
        rows[key] = {"geometry": _plain_geometry(_geometry_read(geometry)),
                     **{c: _plain(v) for c, v in zip(columns, values)}}
    return rows


def _geometry_read(text):
    """The geometry PostGIS wrote as GeoJSON, its NaN and infinite
    coordinates (which it writes as NaN and Infinity) as null."""
    return json.loads(text, parse_constant=lambda _: None) if text else None


def _plain_geometry(geometry):
    """A GeoJSON geometry as two geometries are compared: its kind and positions."""
    if not isinstance(geometry, dict):
        return None
    return {"type": geometry.get("type"), "coordinates": geometry.get("coordinates"),
            "geometries": geometry.get("geometries")}


def _geometry_of(feature: dict):
    return _plain_geometry(feature.get("geometry"))


def _conflict(table, *keys) -> TableError:
    named = ", ".join(str(k) for k in keys)
    subject = f"Feature {named} of {table.schema}.{table.table} was" if len(keys) == 1 else \
        f"Features {named} of {table.schema}.{table.table} were"
    return TableError(f"{subject} changed or removed in the database since the layer was read. Nothing was saved: "
                      "reload the layer and make the edits again.", 409, rolled_back=True,
                      conflicts=[k for k in keys])


def _geometry_text(feature: dict):
    geometry = feature.get("geometry")
    return json.dumps(geometry) if isinstance(geometry, dict) else None


def _parameter(value):
    # Lists and objects go to json or text columns as their JSON text.
    return json.dumps(value) if isinstance(value, (list, dict)) else value


async def _run(request: Request, action):
    return await off_loop_with_body(request, _answer, action)


def _answer(action, body: dict):
    try:
        # Encoded here, on the worker thread, like the work itself.
        return JSONResponse(action(body))
    except TableError as error:
        return JSONResponse({"detail": str(error), **error.extra}, status_code=error.status)
    except RequestError as error:
        return refused(error)
    except psycopg.Error as error:
        text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        return JSONResponse({"detail": f"PostgreSQL refused the request: {text}", "rolled_back": True},
                            status_code=422)


@router.get("/postgis/status")
def postgis_status() -> dict:
    return status()


@router.post("/postgis/tables", dependencies=requires(status))
async def tables(request: Request):
    return await _run(request, lambda body: {"tables": list_tables(body)})


@router.post("/postgis/read", dependencies=requires(status))
async def read(request: Request):
    return await _run(request, read_table)


@router.post("/postgis/write", dependencies=requires(status))
async def write(request: Request):
    return await _run(request, write_table)
