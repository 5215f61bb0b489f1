"""The tool families this installation cannot run: their status says so and
why, and each of their run routes answers 503 with the same reason."""
from fastapi import APIRouter
from fastapi.responses import JSONResponse

router = APIRouter()

UNAVAILABLE = {
    "whitebox": "Whitebox tools are not installed with this processing server.",
    "pointcloud": "Point cloud tools need PDAL, which this processing server does not have.",
    "mssql": "The processing server does not have a SQL Server driver installed.",
    "ml": "The segmentation model is not installed with this processing server.",
    "sql": "Spatial SQL needs Apache Sedona, which this processing server does not have.",
}


def _status(family: str) -> dict:
    return {"available": False, "message": UNAVAILABLE[family]}


@router.get("/{family}/status")
def status(family: str):
    if family not in UNAVAILABLE:
        return JSONResponse({"detail": "Not Found"}, status_code=404)
    answer = _status(family)
    if family == "mssql":
        answer["auth_methods"] = []
    return answer


@router.api_route("/{family}/{rest:path}", methods=["GET", "POST"])
def unavailable(family: str, rest: str):
    if family not in UNAVAILABLE:
        return JSONResponse({"detail": "Not Found"}, status_code=404)
    return JSONResponse({"detail": UNAVAILABLE[family]}, status_code=503)
