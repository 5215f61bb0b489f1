"""A CSV table's features written back in the table's own shape.

The page reads a CSV table itself: a point's position from longitude and
latitude columns (found by name), or else a geometry from a well-known-text
column, the other columns as attributes, typed by a ".csvt" beside the file
when there is one. Written back, the table keeps what it had: its columns,
in their order, with the same separator, line ends and byte-order mark, so
the ".csvt" beside it still types each column. The coordinate columns take
each feature's geometry, whatever the feature's attributes of those names
say. A column whose cells the file quotes is written quoted; any other cell
only where a separator, quote or line end needs it, so numbers the file
left unquoted stay so. A table the features do not fit (an attribute
without a column, a line where the columns hold only points, a geometry
without coordinate columns) is refused, never written in part."""
import codecs
import csv
import decimal
import io
import json
import re

# Column names, compared trimmed and in lower case, in the order of preference.
LONGITUDE_NAMES = ("longitude", "lon", "lng", "long", "x")
LATITUDE_NAMES = ("latitude", "lat", "y")
WKT_NAMES = ("wkt", "geometry", "geom", "the_geom", "wkt_geometry")
SEPARATORS = (",", "\t", "|", ";")
BYTE_ORDER_MARK = codecs.BOM_UTF8
# The start of the table read to learn its shape: the header and a few rows.
HEAD_BYTES = 1 << 20
SAMPLE_ROWS = 10


class TableError(ValueError):
    """A table the features cannot be written to; its text is shown to the user."""


class Shape:
    """How the table is written: its columns, separator, line end and byte-order mark."""

    def __init__(self, columns: list, separator: str, line_end: str, marked: bool, quoted: tuple):
        self.columns, self.separator, self.line_end, self.marked = columns, separator, line_end, marked
        # The positions of the header's quoted names, and of the columns whose cells are quoted.
        self.quoted_names, self.quoted_cells = quoted
        self.longitude = _column_named(columns, LONGITUDE_NAMES)
        self.latitude = _column_named(columns, LATITUDE_NAMES)
        points = self.longitude is not None and self.latitude is not None
        self.wkt = None if points else _column_named(columns, WKT_NAMES)
        if not points:
            self.longitude = self.latitude = None


def _column_named(columns: list, names: tuple):
    for name in names:
        for column in columns:
            if column.strip().lower() == name:
                return column
    return None


def _rows(text: str, separator: str, whole: bool) -> list:
    """The header and the first rows below it; csv.Error when not even the header can be read."""
    rows, reader = [], csv.reader(io.StringIO(text, newline=""), delimiter=separator)
    while len(rows) <= SAMPLE_ROWS:
        try:
            row = next(reader)
        except StopIteration:
            break
        except csv.Error:
            if not rows:
                raise
            break  # a cell too long to sample: the rows before it tell enough
        if row:
            rows.append(row)
    # A head cut short ends in a row that may be cut too.
    return rows if whole or len(rows) <= 1 else rows[:-1]


def _separator(text: str, whole: bool) -> str:
    """The separator that splits the header in most columns and the rows below it most evenly."""
    best, best_score = ",", None
    for separator in SEPARATORS:
        try:
            rows = _rows(text, separator, whole)
        except csv.Error:
            continue
        if not rows or len(rows[0]) < 2:
            continue
        score = (sum(abs(len(row) - len(rows[0])) for row in rows[1:]), -len(rows[0]))
        if best_score is None or score < best_score:
            best, best_score = separator, score
    return best


def _quoted(text: str, separator: str) -> tuple:
    """The positions of the quoted cells of the header, and of the columns
    whose first non-empty cell in the sampled rows is quoted."""
    cell = re.compile('("(?:[^"]|"")*")?[^' + re.escape(separator) + '\\r\\n]*(' + re.escape(separator) +
                      '|\\r\\n|\\n|\\r|$)')
    names, cells, decided = set(), set(), set()
    at, row, column = 0, 0, 0
    while at < len(text) and row <= SAMPLE_ROWS:
        found = cell.match(text, at)
        if found is None:  # a quote left open where the head was cut
            break
        quoted, filled = found.group(1) is not None, found.start(2) > at
        if row == 0 and quoted:
            names.add(column)
        elif row > 0 and filled and column not in decided:
            decided.add(column)
            if quoted:
                cells.add(column)
        if found.group(2) == separator:
            column += 1
        else:
            row, column = row + 1, 0
        if found.group(2) == "":
            break
        at = found.end()
    return names, cells


def read_shape(path: str) -> Shape:
    """The shape of the table at `path`, from its first bytes."""
    with open(path, "rb") as given:
        head = given.read(HEAD_BYTES + 1)
    whole = len(head) <= HEAD_BYTES
    head = head[:HEAD_BYTES]
    marked = head.startswith(BYTE_ORDER_MARK)
    try:
        text = codecs.getincrementaldecoder("utf-8")().decode(head[len(BYTE_ORDER_MARK) if marked else 0:], final=whole)
    except UnicodeDecodeError as error:
        raise TableError("The CSV file is not UTF-8 text, so the edits were not saved to it.") from error
    first_end = text.find("\n")
    line_end = "\r\n" if first_end > 0 and text[first_end - 1] == "\r" else "\n"
    separator = _separator(text, whole)
    try:
        rows = _rows(text, separator, whole)
    except csv.Error as error:
        raise TableError(f"The CSV file's header cannot be read ({error}), so the edits were not saved to it.") from error
    if not rows or (not whole and first_end < 0):
        raise TableError("The CSV file has no header line that can be read, so the edits were not saved to it.")
    columns = rows[0]
    repeated = sorted({column for column in columns if columns.count(column) > 1})
    if repeated:
        raise TableError(f'The CSV file has more than one column named "{repeated[0]}", so the edits were not saved '
                         "to it.")
    return Shape(columns, separator, line_end, marked, _quoted(text, separator))


def _number(value) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    # The shortest digits that give the number back, without an exponent.
    return format(decimal.Decimal(repr(value)), "f")


def _cell(value) -> str:
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, int, float)):
        return _number(value)
    return json.dumps(value, ensure_ascii=False)


def _geometry_cells(shape: Shape, geometry, wkt_of, number: int) -> dict:
    if shape.longitude is not None:
        if geometry is None:
            return {shape.longitude: "", shape.latitude: ""}
        if geometry.get("type") != "Point":
            raise TableError(f'The CSV file keeps positions in its "{shape.longitude}" and "{shape.latitude}" '
                             f"columns, which hold points only, and feature {number} is a {geometry.get('type')}; "
                             "the edits were not saved.")
        position = geometry.get("coordinates")
        if not isinstance(position, list) or len(position) < 2 or not all(
                isinstance(c, (int, float)) and not isinstance(c, bool) for c in position[:2]):
            raise TableError(f"Feature {number} has a point without a position; the edits were not saved.")
        x, y = position[:2]
        return {shape.longitude: _number(x), shape.latitude: _number(y)}
    if shape.wkt is not None:
        return {shape.wkt: "" if geometry is None else wkt_of(geometry)}
    if geometry is not None:
        raise TableError("The CSV file has no columns for the features' positions (longitude and latitude, or "
                         "well-known text); the edits were not saved.")
    return {}


def write_table(shape: Shape, features: list, target: str, wkt_of) -> int:
    """Writes the features at `target` in the table's shape; answers the rows written.
    `wkt_of` gives a GeoJSON geometry's well-known text."""
    geometry_columns = {shape.longitude, shape.latitude, shape.wkt} - {None}
    known = set(shape.columns)
    rows = []
    for number, feature in enumerate(features, start=1):
        if not isinstance(feature, dict) or not isinstance(feature.get("properties") or {}, dict) \
                or not isinstance(feature.get("geometry"), (dict, type(None))):
            raise TableError(f"Feature {number} is not a GeoJSON feature; the edits were not saved.")
        properties = feature.get("properties") or {}
        missing = [name for name in properties if name not in known]
        if missing:
            raise TableError(f'The CSV file has no column "{missing[0]}", which the edited features have; the edits '
                             "were not saved.")
        cells = {name: _cell(value) for name, value in properties.items() if name not in geometry_columns}
        cells.update(_geometry_cells(shape, feature.get("geometry"), wkt_of, number))
        rows.append([cells.get(column, "") for column in shape.columns])
    needs_quotes = re.compile('["\\r\\n' + re.escape(shape.separator) + "]")

    def line(cells: list, quoted: set) -> str:
        return shape.separator.join(
            '"' + text.replace('"', '""') + '"' if (text and index in quoted) or needs_quotes.search(text) else text
            for index, text in enumerate(cells)) + shape.line_end

    with open(target, "w", encoding="utf-8", newline="") as out:
        if shape.marked:
            out.write(BYTE_ORDER_MARK.decode("utf-8"))
        out.write(line(shape.columns, shape.quoted_names))
        for row in rows:
            out.write(line(row, shape.quoted_cells))
    return len(rows)
