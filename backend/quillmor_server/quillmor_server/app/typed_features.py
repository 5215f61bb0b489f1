"""Edited GeoJSON features put into a layer as the layer declares its
fields: each value takes its field's type, so a save keeps the file's
schema (a Real column holding whole numbers stays Real; an Integer64 that
the page holds as its decimal digits, beyond 2^53, stays that integer).
A property the layer has no field for gets a field of the type its values
show."""
import datetime
import json
import math
import re

from osgeo import ogr

INTEGER = re.compile(r"[+-]?[0-9]+")
INTEGERS = (ogr.OFTInteger, ogr.OFTInteger64)
DATES = (ogr.OFTDate, ogr.OFTDateTime, ogr.OFTTime)
# The whole numbers each integer field holds, by type and subtype; GDAL clamps
# a value beyond them to the nearest end without a word.
WHOLE_RANGES = {(ogr.OFTInteger, ogr.OFSTBoolean): (0, 1),
                (ogr.OFTInteger, ogr.OFSTInt16): (-(1 << 15), (1 << 15) - 1),
                (ogr.OFTInteger, ogr.OFSTNone): (-(1 << 31), (1 << 31) - 1),
                (ogr.OFTInteger64, ogr.OFSTNone): (-(1 << 63), (1 << 63) - 1)}
FLOAT32_MAX = 3.4028234663852886e38
# Dates and times as the page and GDAL spell them; anything else GDAL stores as empty.
DAY = r"(?P<year>\d{4})[-/](?P<month>\d{1,2})[-/](?P<day>\d{1,2})"
CLOCK = r"(?P<hour>\d{1,2}):(?P<minute>\d{2})(?::(?P<second>\d{2})(?:\.(?P<fraction>\d+))?)?"
ZONE = r"(?P<zone>Z|[+-]\d{2}(?::?\d{2})?)?"
DATE_FORMS = {ogr.OFTDate: re.compile(DAY + f"(?:[T ]{CLOCK}{ZONE})?"),
              ogr.OFTDateTime: re.compile(DAY + f"(?:[T ]{CLOCK}{ZONE})?"),
              ogr.OFTTime: re.compile(CLOCK)}


class FieldError(ValueError):
    """A value its field cannot hold; the text says which."""


def refusal(number: int, value, name: str, holds: str) -> FieldError:
    return FieldError(f'Feature {number} holds {_shown(value)} in the field "{name}", which holds {holds}; '
                      "the edits were not saved.")


def _in_range(whole: int, field, value, name: str, number: int) -> int:
    low, high = WHOLE_RANGES.get((field.GetType(), field.GetSubType()), WHOLE_RANGES[(field.GetType(), ogr.OFSTNone)])
    if not low <= whole <= high:
        holds = "true or false (1 or 0)" if (low, high) == (0, 1) else f"whole numbers from {low} to {high}"
        raise refusal(number, value, name, holds)
    return whole


def _finite(real: float, field, value, name: str, number: int) -> float:
    if not math.isfinite(real):
        raise refusal(number, value, name, "finite numbers only")
    if field.GetSubType() == ogr.OFSTFloat32 and abs(real) > FLOAT32_MAX:
        raise refusal(number, value, name, f"numbers up to {FLOAT32_MAX:g} in size")
    return real


def _date_text(kind: int, value, name: str, number: int) -> str:
    """The date, date-time or time text, checked against the calendar and the
    clock; a date field refuses a time of day it would drop."""
    form = DATE_FORMS[kind].fullmatch(value.strip()) if isinstance(value, str) else None
    try:
        parts = form.groupdict() if form else {}
        if "year" in parts:
            datetime.date(int(parts["year"]), int(parts["month"]), int(parts["day"]))
        if parts.get("hour") is not None:
            # A leap second is a time GDAL keeps.
            datetime.time(int(parts["hour"]), int(parts["minute"]), min(int(parts["second"] or 0), 59))
        valid = bool(form)
    except ValueError:
        valid = False
    holds = {ogr.OFTDate: "dates (year-month-day)", ogr.OFTDateTime: "dates and times",
             ogr.OFTTime: "times of day (hours:minutes:seconds)"}[kind]
    if not valid:
        raise refusal(number, value, name, holds)
    if kind == ogr.OFTDate and parts.get("hour") is not None and (
            int(parts["hour"]) or int(parts["minute"]) or int(parts["second"] or 0) or int(parts["fraction"] or 0)):
        raise refusal(number, value, name, "dates without a time of day")
    return value.strip()


def _whole(value, name: str, number: int):
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float) and math.isfinite(value) and value == int(value):
        return int(value)
    if isinstance(value, str) and INTEGER.fullmatch(value.strip()):
        return int(value.strip())
    raise FieldError(f'Feature {number} holds {_shown(value)} in the whole-number field "{name}"; '
                      "the edits were not saved.")


def _real(value, name: str, number: int):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, str):
        try:
            return float(value.strip())
        except ValueError:
            pass
    raise FieldError(f'Feature {number} holds {_shown(value)} in the number field "{name}"; '
                      "the edits were not saved.")


def _shown(value) -> str:
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 60 else text[:57] + "..."


def _text(value) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    return json.dumps(value, ensure_ascii=False)


def _set(feature, index: int, value, name: str, number: int) -> None:
    """Sets the field `index` of `feature` to `value`, or refuses a value
    the field cannot hold as it is."""
    field = feature.GetFieldDefnRef(index)
    kind = field.GetType()
    if value is None:
        feature.SetFieldNull(index)
    elif kind in INTEGERS:
        feature.SetFieldInteger64(index, _in_range(_whole(value, name, number), field, value, name, number))
    elif kind == ogr.OFTReal:
        feature.SetField(index, _finite(_real(value, name, number), field, value, name, number))
    elif kind in (ogr.OFTIntegerList, ogr.OFTInteger64List) and isinstance(value, list):
        scalar = ogr.OFTInteger if kind == ogr.OFTIntegerList else ogr.OFTInteger64
        low, high = WHOLE_RANGES[(scalar, ogr.OFSTNone)]
        wholes = [_whole(item, name, number) for item in value]
        if any(not low <= whole <= high for whole in wholes):
            raise refusal(number, value, name, f"whole numbers from {low} to {high}")
        feature.SetFieldInteger64List(index, wholes)
    elif kind == ogr.OFTRealList and isinstance(value, list):
        feature.SetFieldDoubleList(index, [_finite(_real(item, name, number), field, value, name, number)
                                           for item in value])
    elif kind == ogr.OFTStringList and isinstance(value, list):
        feature.SetFieldStringList(index, [_text(item) for item in value])
    elif kind in DATES:
        feature.SetField(index, _date_text(kind, value, name, number))
        if not feature.IsFieldSetAndNotNull(index):
            raise refusal(number, value, name, "dates and times GDAL reads")
    else:
        feature.SetField(index, _text(value))


def _kind_of(values: list) -> int:
    """The field type a new property's values show, as GDAL reads GeoJSON."""
    present = [value for value in values if value is not None]
    if present and all(isinstance(v, int) and not isinstance(v, bool) for v in present):
        return ogr.OFTInteger64 if any(abs(v) >= 1 << 31 for v in present) else ogr.OFTInteger
    if present and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
        return ogr.OFTReal
    return ogr.OFTString


# The widest value a Shapefile field takes and still reads as its type: GDAL
# reads an integer field of 10 characters as Integer64 and one of 19 as Real,
# and cuts text and numbers at 254.
SHAPEFILE_WIDTHS = {ogr.OFTInteger: 9, ogr.OFTInteger64: 18, ogr.OFTReal: 254, ogr.OFTString: 254}


def fitted(field, features: list, widest: dict | None = None):
    """A copy of the field definition `field`, its width widened where an
    edited value needs more room than the file's widest value had (a
    reader may give the width it found): a value is never cut to fit.
    `widest`, by field type, is how wide the format lets such a field grow
    (SHAPEFILE_WIDTHS); a value that needs more is refused."""
    copy = ogr.FieldDefn(field.GetName(), field.GetType())
    copy.SetSubType(field.GetSubType())
    copy.SetPrecision(field.GetPrecision())
    copy.SetNullable(field.IsNullable())
    width = field.GetWidth()
    if width > 0:
        kind, name, precision = field.GetType(), field.GetName(), field.GetPrecision()
        for number, feature in enumerate(features, start=1):
            value = properties_of(feature, number).get(name)
            if value is None:
                continue
            if kind in INTEGERS:
                text = str(_in_range(_whole(value, name, number), field, value, name, number))
            elif kind == ogr.OFTReal:
                real = _finite(_real(value, name, number), field, value, name, number)
                if widest and not precision and real != int(real):
                    raise refusal(number, value, name, "whole numbers in this file")
                text = f"{real:.{precision}f}" if precision or widest else repr(real)
            else:
                text = _text(value)
            needed = len(text.encode("utf-8"))
            most = (widest or {}).get(kind)
            if most is not None and needed > most:
                holds = f"text of up to {most} bytes" if kind == ogr.OFTString else \
                    f"numbers of up to {most} characters without changing its type"
                raise refusal(number, value, name, holds)
            width = max(width, needed)
    copy.SetWidth(width)
    return copy


def add_missing_fields(layer, features: list) -> None:
    """Gives the layer a field for each property it has none for."""
    definition = layer.GetLayerDefn()
    known = {definition.GetFieldDefn(i).GetName() for i in range(definition.GetFieldCount())}
    missing = {}
    for number, feature in enumerate(features, start=1):
        for key, value in properties_of(feature, number).items():
            if key not in known:
                missing.setdefault(key, []).append(value)
    for key, values in missing.items():
        if layer.CreateField(ogr.FieldDefn(key, _kind_of(values))) != 0:
            raise FieldError(f'The field "{key}" could not be added; the edits were not saved.')


def field_indexes(layer) -> dict:
    """Each field's index in the layer, by name."""
    definition = layer.GetLayerDefn()
    return {definition.GetFieldDefn(i).GetName(): i for i in range(definition.GetFieldCount())}


def _same_value(one, other, index: int) -> bool:
    if one.IsFieldSetAndNotNull(index) != other.IsFieldSetAndNotNull(index):
        return False
    if not one.IsFieldSetAndNotNull(index):
        return True
    if one.GetFieldDefnRef(index).GetType() in DATES:
        return one.GetFieldAsDateTime(index) == other.GetFieldAsDateTime(index)
    return one.GetField(index) == other.GetField(index)


def properties_of(given, number: int) -> dict:
    """The feature's properties; a feature that is no GeoJSON feature is refused."""
    properties = given.get("properties") if isinstance(given, dict) else None
    if not isinstance(given, dict) or not isinstance(properties or {}, dict) \
            or not isinstance(given.get("geometry"), (dict, type(None))):
        raise FieldError(f"Feature {number} is not a GeoJSON feature; the edits were not saved.")
    return properties or {}


def set_values(feature, fields: dict, given: dict, number: int) -> bool:
    """Sets the fields of `feature` that the GeoJSON feature `given` holds a
    different value for; the others stay as they are, so a value the page
    never read (a BLOB) or read as it is stays untouched. Answers whether
    any value changed."""
    changed = False
    for key, value in properties_of(given, number).items():
        index = fields[key]
        wanted = ogr.Feature(feature.GetDefnRef())
        _set(wanted, index, value, key, number)
        if not _same_value(wanted, feature, index):
            _set(feature, index, value, key, number)
            changed = True
    return changed


def geometry_of(given: dict, number: int, transform=None):
    """The feature's geometry (longitude and latitude) as GDAL's, put
    through `transform` when given; None for none."""
    if not given.get("geometry"):
        return None
    try:
        # NaN and infinite coordinates are no position.
        text = json.dumps(given["geometry"], allow_nan=False)
    except ValueError:
        text = None
    geometry = ogr.CreateGeometryFromJson(text) if text else None
    if geometry is None:
        raise FieldError(f"Feature {number} has a geometry GDAL cannot read; the edits were not saved.")
    if transform is not None:
        geometry.Transform(transform)
    return geometry


def in_dimensions(geometry, kind: int):
    """The geometry with the Z and M its layer's type `kind` has (0 where
    the page gave none): a SpatiaLite column refuses other dimensions."""
    if geometry is not None and kind != ogr.wkbUnknown:
        if ogr.GT_HasZ(kind) and not geometry.Is3D():
            geometry.Set3D(True)
        if ogr.GT_HasM(kind) and not geometry.IsMeasured():
            geometry.SetMeasured(True)
    return geometry


def feature_id(given: dict):
    """The feature's integer id, None when it has none that a feature number holds."""
    identifier = given.get("id")
    whole = isinstance(identifier, int) and not isinstance(identifier, bool)
    return identifier if whole and -(1 << 63) <= identifier < (1 << 63) else None


def fill(layer, features: list, transform=None, keep_ids: bool = False) -> None:
    """Adds the GeoJSON `features` to `layer`, their geometries (longitude
    and latitude) put through `transform` when given; with `keep_ids` an
    integer id becomes the feature's number."""
    add_missing_fields(layer, features)
    fields = field_indexes(layer)
    for number, given in enumerate(features, start=1):
        add(layer, fields, given, number, transform, feature_id(given) if keep_ids else None)


def add(layer, fields: dict, given: dict, number: int, transform=None, identifier=None) -> None:
    """Adds one GeoJSON feature to `layer`, numbered `identifier` when given."""
    feature = ogr.Feature(layer.GetLayerDefn())
    for key, value in properties_of(given, number).items():
        _set(feature, fields[key], value, key, number)
    feature.SetGeometryDirectly(in_dimensions(geometry_of(given, number, transform), layer.GetGeomType()))
    if identifier is not None:
        feature.SetFID(identifier)
    if layer.CreateFeature(feature) != 0:
        raise FieldError(f"Feature {number} could not be written; the edits were not saved.")
