"""Edited GeoJSON features put into a layer as the layer declares its
fields: each value takes its field's type, so a save keeps the file's
schema (a Real column holding whole numbers stays Real; an Integer64 that
the page holds as its decimal digits, beyond 2^53, stays that integer).
A property the layer has no field for gets a field of the type its values
show."""
import json
import math
import re

from osgeo import ogr

INTEGER = re.compile(r"[+-]?[0-9]+")
INTEGERS = (ogr.OFTInteger, ogr.OFTInteger64)


class FieldError(ValueError):
    """A value its field cannot hold; the text says which."""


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


def _set(feature, index: int, kind: int, value, name: str, number: int) -> None:
    if value is None:
        feature.SetFieldNull(index)
    elif kind in INTEGERS:
        feature.SetFieldInteger64(index, _whole(value, name, number))
    elif kind == ogr.OFTReal:
        feature.SetField(index, _real(value, name, number))
    elif kind in (ogr.OFTIntegerList, ogr.OFTInteger64List) and isinstance(value, list):
        feature.SetFieldInteger64List(index, [_whole(item, name, number) for item in value])
    elif kind == ogr.OFTRealList and isinstance(value, list):
        feature.SetFieldDoubleList(index, [_real(item, name, number) for item in value])
    elif kind == ogr.OFTStringList and isinstance(value, list):
        feature.SetFieldStringList(index, [_text(item) for item in value])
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


def fitted(field, features: list):
    """A copy of the field definition `field`, its width widened where an
    edited value needs more room than the file's widest value had (a
    reader may give the width it found): a value is never cut to fit."""
    copy = ogr.FieldDefn(field.GetName(), field.GetType())
    copy.SetSubType(field.GetSubType())
    copy.SetPrecision(field.GetPrecision())
    copy.SetNullable(field.IsNullable())
    width = field.GetWidth()
    if width > 0:
        kind, name = field.GetType(), field.GetName()
        for number, feature in enumerate(features, start=1):
            value = (feature.get("properties") or {}).get(name)
            if value is None:
                continue
            if kind in INTEGERS:
                needed = len(str(_whole(value, name, number)))
            elif kind == ogr.OFTReal:
                real = _real(value, name, number)
                needed = len(f"{real:.{field.GetPrecision()}f}" if field.GetPrecision() else repr(real))
            else:
                needed = len(_text(value).encode("utf-8"))
            width = max(width, needed)
    copy.SetWidth(width)
    return copy


def add_missing_fields(layer, features: list) -> None:
    """Gives the layer a field for each property it has none for."""
    definition = layer.GetLayerDefn()
    known = {definition.GetFieldDefn(i).GetName() for i in range(definition.GetFieldCount())}
    missing = {}
    for feature in features:
        for key, value in (feature.get("properties") or {}).items():
            if key not in known:
                missing.setdefault(key, []).append(value)
    for key, values in missing.items():
        if layer.CreateField(ogr.FieldDefn(key, _kind_of(values))) != 0:
            raise FieldError(f'The field "{key}" could not be added; the edits were not saved.')


def fill(layer, features: list, transform=None, keep_ids: bool = False) -> None:
    """Adds the GeoJSON `features` to `layer`, their geometries (longitude
    and latitude) put through `transform` when given; with `keep_ids` an
    integer id becomes the feature's number."""
    add_missing_fields(layer, features)
    definition = layer.GetLayerDefn()
    fields = {definition.GetFieldDefn(i).GetName(): (i, definition.GetFieldDefn(i).GetType())
              for i in range(definition.GetFieldCount())}
    for number, given in enumerate(features, start=1):
        feature = ogr.Feature(definition)
        for key, value in (given.get("properties") or {}).items():
            index, kind = fields[key]
            _set(feature, index, kind, value, key, number)
        if given.get("geometry"):
            geometry = ogr.CreateGeometryFromJson(json.dumps(given["geometry"]))
            if geometry is None:
                raise FieldError(f"Feature {number} has a geometry GDAL cannot read; the edits were not saved.")
            if transform is not None:
                geometry.Transform(transform)
            feature.SetGeometryDirectly(geometry)
        identifier = given.get("id")
        if keep_ids and isinstance(identifier, int) and not isinstance(identifier, bool):
            feature.SetFID(identifier)
        if layer.CreateFeature(feature) != 0:
            raise FieldError(f"Feature {number} could not be written; the edits were not saved.")
