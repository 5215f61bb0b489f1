"""A CSV table's features written back in the table's own shape, line by line.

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
without coordinate columns) is refused, never written in part.

Only the lines of changed, added and removed features change: the page
names, for each feature it read from the table, the raw text of its line
and which of its values differ from that line's reading. A named line
found in the file now keeps every byte but the changed cells; a feature
whose line is not there (the file changed since) is written as a new line;
a line no feature names goes. Blank lines stay where they are."""
import codecs
import collections
import csv
import decimal
import io
import json
import math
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


def _line_pattern(separator: str):
    """A line of the table: cells apart by the separator, a cell quoted only
    from its first character (a quote inside a cell is a character of it, as
    the page reads it), and its line end, any of CR LF, LF or CR."""
    cell = _cell_pattern(separator).pattern
    return re.compile(f"({cell}(?:{re.escape(separator)}{cell})*)(\r\n|\n|\r|\\Z)")


def _cell_pattern(separator: str):
    other = "[^" + re.escape(separator) + "\r\n]*"
    # The quoted part unrolled, so a long cell costs no backtracking.
    return re.compile('(?:"[^"]*(?:""[^"]*)*"' + other + "|" + other + ")")


def _lines(text: str, separator: str) -> list:
    """Each line of the text as (its raw text, its line end), a quoted line end inside its cell."""
    pattern, lines, at = _line_pattern(separator), [], 0
    while at < len(text):
        found = pattern.match(text, at)
        lines.append((found.group(1), found.group(2)))
        at = found.end()
    return lines


def _raw_cells(line: str, separator: str) -> list:
    """The cells of a line as the file spells them, quotes kept."""
    pattern, cells, at = _cell_pattern(separator), [], 0
    while True:
        found = pattern.match(line, at)
        cells.append(found.group())
        at = found.end()
        if at >= len(line):
            return cells
        at += 1  # the separator


def _value(raw: str) -> str:
    quoted = re.fullmatch('"([^"]*(?:""[^"]*)*)"(.*)', raw, re.S)
    return quoted.group(1).replace('""', '"') + quoted.group(2) if quoted else raw


DECIMAL_COMMA = re.compile(r"\s*[-+]?\d*,\d+(?:[eE][-+]?\d+)?\s*")


def _wkt_cell(geometry, wkt_of, number: int) -> str:
    try:
        return wkt_of(geometry)
    except ValueError as error:
        raise TableError(f"Feature {number} has a geometry that cannot be written as well-known text ({error}); the "
                         "edits were not saved.") from error


def _geometry_cells(shape: Shape, geometry, wkt_of, number: int, decimal_comma: bool) -> dict:
    """The cells that hold the feature's geometry, coordinates with a decimal
    comma where the cells they replace have one. Well-known text is written
    plain, without an "SRID=" prefix, which GDAL does not read."""
    if shape.longitude is not None:
        if geometry is None:
            return {shape.longitude: "", shape.latitude: ""}
        if geometry.get("type") != "Point":
            raise TableError(f'The CSV file keeps positions in its "{shape.longitude}" and "{shape.latitude}" '
                             f"columns, which hold points only, and feature {number} is a {geometry.get('type')}; "
                             "the edits were not saved.")
        position = geometry.get("coordinates")
        if not isinstance(position, list) or len(position) < 2 or not all(
                isinstance(c, (int, float)) and not isinstance(c, bool) and math.isfinite(c) for c in position[:2]):
            raise TableError(f"Feature {number} has a point without a position; the edits were not saved.")
        x, y = (_number(c).replace(".", ",") if decimal_comma else _number(c) for c in position[:2])
        return {shape.longitude: x, shape.latitude: y}
    if shape.wkt is not None:
        return {shape.wkt: "" if geometry is None else _wkt_cell(geometry, wkt_of, number)}
    if geometry is not None:
        raise TableError("The CSV file has no columns for the features' positions (longitude and latitude, or "
                         "well-known text); the edits were not saved.")
    return {}


def _feature_parts(feature, number: int, known: set) -> tuple:
    if not isinstance(feature, dict) or not isinstance(feature.get("properties") or {}, dict) \
            or not isinstance(feature.get("geometry"), (dict, type(None))):
        raise TableError(f"Feature {number} is not a GeoJSON feature; the edits were not saved.")
    properties = feature.get("properties") or {}
    missing = [name for name in properties if name not in known]
    if missing:
        raise TableError(f'The CSV file has no column "{missing[0]}", which the edited features have; the edits '
                         "were not saved.")
    return properties, feature.get("geometry")


class _Writer:
    """The table's lines with the features' changes."""

    def __init__(self, shape: Shape, lines: list, header: int, wkt_of):
        self.shape, self.wkt_of = shape, wkt_of
        self.geometry_columns = {shape.longitude, shape.latitude, shape.wkt} - {None}
        self.needs_quotes = re.compile('["\\r\\n' + re.escape(shape.separator) + "]")
        # New lines spell coordinates as the table's first line with one does.
        self.decimal_comma = False
        for raw, _ in lines[header + 1:] if shape.longitude is not None else ():
            cells = _raw_cells(raw, shape.separator) if raw else []
            at = shape.columns.index(shape.longitude)
            if at < len(cells) and _value(cells[at]).strip():
                self.decimal_comma = bool(DECIMAL_COMMA.fullmatch(_value(cells[at])))
                break

    def quoted(self, text: str, quote: bool) -> str:
        return '"' + text.replace('"', '""') + '"' if (text and quote) or self.needs_quotes.search(text) else text

    def new_line(self, properties: dict, geometry, number: int) -> str:
        cells = {name: _cell(value) for name, value in properties.items() if name not in self.geometry_columns}
        cells.update(_geometry_cells(self.shape, geometry, self.wkt_of, number, self.decimal_comma))
        return self.shape.separator.join(self.quoted(cells.get(column, ""), index in self.shape.quoted_cells)
                                         for index, column in enumerate(self.shape.columns))

    def changed_line(self, raw: str, properties: dict, geometry, link: dict, number: int):
        """The line with the feature's changed cells; None when nothing changed."""
        names = [name for name in link["changed"] if name not in self.geometry_columns]
        unknown = [name for name in names if name not in self.shape.columns]
        if unknown:
            raise TableError(f'The CSV file has no column "{unknown[0]}", which the edited features have; the edits '
                             "were not saved.")
        if not names and not link["geometry"]:
            return None
        cells = _raw_cells(raw, self.shape.separator)
        column = self.shape.columns.index
        values = {name: _cell(properties.get(name)) for name in names}
        if link["geometry"]:
            old = [_value(cells[column(name)]) if column(name) < len(cells) else "" for name in self.geometry_columns]
            values.update(_geometry_cells(self.shape, geometry, self.wkt_of, number,
                                          any(DECIMAL_COMMA.fullmatch(text) for text in old)))
        for name, text in values.items():
            at = column(name)
            # A short line gains empty cells only up to the one that changed.
            cells += [""] * (at + 1 - len(cells))
            cells[at] = self.quoted(text, cells[at].startswith('"') or (not cells[at] and at in self.shape.quoted_cells))
        return self.shape.separator.join(cells)


def _link(given, number: int):
    """A feature's line as the page names it: {"record": text, "changed": [names], "geometry": bool}, or
    None (null) for a feature read from no line; anything else is refused."""
    if given is None:
        return None
    if not isinstance(given, dict) or not isinstance(given.get("record"), str) \
            or not isinstance(given.get("changed", []), list) or not isinstance(given.get("geometry", False), bool) \
            or not all(isinstance(name, str) for name in given.get("changed", [])):
        raise TableError(f"The line named for feature {number} is not a line and its changes; the edits were not "
                         "saved.")
    return {"record": given["record"], "changed": given.get("changed", []), "geometry": given.get("geometry", False)}


def write_table(shape: Shape, text: str, features: list, links, target: str, wkt_of) -> list:
    """Writes the table `text` (its byte-order mark removed) with the
    features at `target`; answers the line written for each feature. `links[i]`, when given,
    is {"record", "changed", "geometry"}: the raw line feature i was read
    from, the names of its values that differ from that line's reading and
    whether its geometry does; None for a feature not read from the table.
    `wkt_of` gives a GeoJSON geometry's well-known text."""
    known = set(shape.columns)
    if links is not None and len(links) != len(features):
        raise TableError(f"The edits name lines for {len(links)} features but hold {len(features)}; the edits were "
                         "not saved.")
    lines = _lines(text, shape.separator)
    header = next(index for index, (raw, _) in enumerate(lines) if raw)
    writer = _Writer(shape, lines, header, wkt_of)
    waiting = collections.defaultdict(collections.deque)
    for index in range(header + 1, len(lines)):
        if lines[index][0]:
            waiting[lines[index][0]].append(index)
    kept, added, place, written = {}, collections.defaultdict(list), header, []
    for number, feature in enumerate(features, start=1):
        properties, geometry = _feature_parts(feature, number, known)
        link = _link(links[number - 1], number) if links else None
        if link and waiting.get(link["record"]):
            place = waiting[link["record"]].popleft()
            kept[place] = writer.changed_line(lines[place][0], properties, geometry, link, number)
            written.append(lines[place][0] if kept[place] is None else kept[place])
        else:
            # After the line of the feature before it, as the features are ordered.
            added[place].append(writer.new_line(properties, geometry, number))
            written.append(added[place][-1])
    pieces = []

    def put(raw: str, end: str) -> None:
        if pieces and not pieces[-1][1]:
            pieces[-1] = (pieces[-1][0], shape.line_end)
        pieces.append((raw, end))

    for index, (raw, end) in enumerate(lines):
        if index <= header or not raw:
            put(raw, end)
        elif index in kept:
            put(raw if kept[index] is None else kept[index], end)
        for line in added.get(index, ()):
            put(line, shape.line_end)
    if lines and not lines[-1][1] and pieces:
        # The table ended without a line end, and still does.
        pieces[-1] = (pieces[-1][0], "")
    with open(target, "w", encoding="utf-8", newline="") as out:
        if shape.marked:
            out.write(BYTE_ORDER_MARK.decode("utf-8"))
        out.write("".join(raw + end for raw, end in pieces))
    return written


def read_text(path: str) -> str:
    """The whole table as text, its byte-order mark removed."""
    with open(path, "rb") as given:
        data = given.read()
    try:
        return data.decode("utf-8").removeprefix("\ufeff")
    except UnicodeDecodeError as error:
        raise TableError("The CSV file is not UTF-8 text, so the edits were not saved to it.") from error
