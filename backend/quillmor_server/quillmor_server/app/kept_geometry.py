"""A feature's stored geometry against the one the page sends back: the
page's readers drop M values, so an unmoved geometry is kept as stored, and a
moved one keeps its M values where its parts are the same."""
from osgeo import ogr


def _close(one: float, other: float) -> bool:
    # The page's own reprojection and GDAL's differ in the last digits.
    return abs(one - other) <= 1e-9 * max(1.0, abs(one), abs(other))


def _same_shape(old, new) -> bool:
    return (ogr.GT_Flatten(old.GetGeometryType()) == ogr.GT_Flatten(new.GetGeometryType())
            and old.GetGeometryCount() == new.GetGeometryCount() and old.GetPointCount() == new.GetPointCount()
            and all(_same_shape(old.GetGeometryRef(i), new.GetGeometryRef(i)) for i in range(old.GetGeometryCount())))


def _vertices(geometry):
    """Each simple part of the geometry with its points, depth first."""
    if geometry.GetGeometryCount():
        for index in range(geometry.GetGeometryCount()):
            yield from _vertices(geometry.GetGeometryRef(index))
    else:
        yield geometry


def same(old, new) -> bool:
    """Whether `new`, as the page holds it (no M; None for none or an empty
    one), is `old`: the same parts and the same positions (and heights
    where both have them)."""
    if old is None or old.IsEmpty() or new is None:
        return (old is None or old.IsEmpty()) and (new is None or new.IsEmpty())
    if not _same_shape(old, new):
        return False
    heights = old.Is3D() and new.Is3D()
    for before, after in zip(_vertices(old), _vertices(new)):
        for index in range(before.GetPointCount()):
            if not (_close(before.GetX(index), after.GetX(index)) and _close(before.GetY(index), after.GetY(index))
                    and (not heights or _close(before.GetZ(index), after.GetZ(index)))):
                return False
    return True


def moved(old, new):
    """`new`, keeping the M values (and heights `new` lacks) of `old` where
    it has the same parts and points: a moved vertex keeps its measure. A
    geometry of other parts is `new` as it is."""
    carries = old is not None and (old.IsMeasured() or (old.Is3D() and new is not None and not new.Is3D()))
    if not carries or new is None or not _same_shape(old, new):
        return new
    kept = old.Clone()
    for before, after in zip(_vertices(kept), _vertices(new)):
        for index in range(before.GetPointCount()):
            x, y = after.GetX(index), after.GetY(index)
            z = after.GetZ(index) if new.Is3D() else before.GetZ(index)
            if before.IsMeasured() and before.Is3D():
                before.SetPointZM(index, x, y, z, before.GetM(index))
            elif before.IsMeasured():
                before.SetPointM(index, x, y, before.GetM(index))
            else:
                before.SetPoint(index, x, y, z)
    return kept
