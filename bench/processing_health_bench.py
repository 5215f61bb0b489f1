#!/usr/bin/python3
"""/health of the processing server while four long jobs run at once, against
a bare uvicorn application (one FastAPI route answering /health) probed in the
same run, on the same machine, the same way.

Both servers run as uvicorn processes on loopback ports of their own. Each is
probed every 20 ms on a new connection, the way the desktop application checks
on its servers, for as long as the jobs run. Two sets of four jobs: the raster
tools on a 4000 x 4000 elevation model (reproject, hillshade, normalized
difference, Cloud Optimized GeoTIFF), then a GeoPackage to FlatGeobuf
conversion with its preview, a segmentation and two buffers of 6,000 points.
Each row gives the probes' median, 99th percentile and worst time for both
servers; the last line is the server's 99th percentile against the goal
(100 ms) and the bare application's."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy
import rasterio
import rasterio.windows
from osgeo import gdal
from rasterio.transform import from_origin

SERVER = Path(__file__).resolve().parents[1] / "backend" / "quillmor_server"
TOKEN = "bench-token-0123456789"
SIZE = 4000
INTERVAL = 0.02
BARE = '''from fastapi import FastAPI

app = FastAPI()


@app.get("/health")
async def health() -> dict:
    return {"status": "ok"}
'''


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(module: str, folder: str, port: int, env: dict) -> subprocess.Popen:
    process = subprocess.Popen([sys.executable, "-m", "uvicorn", module, "--host", "127.0.0.1", "--port", str(port),
                                "--log-level", "warning"], cwd=folder, env={**os.environ, **env})
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if probe(port) is not None:
                return process
        except OSError:
            time.sleep(0.1)
    process.kill()
    raise SystemExit(f"{module} did not start")


def probe(port: int):
    started = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/health")
        answer = connection.getresponse()
        answer.read()
        return time.perf_counter() - started if answer.status == 200 else None
    finally:
        connection.close()


def call(port: int, method: str, path: str, body=None) -> dict:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
        connection.request(method, path, body=data, headers={"x-quillmor-token": TOKEN,
                                                             "content-type": "application/json"})
        answer = connection.getresponse()
        text = answer.read()
        if answer.status != 200:
            raise SystemExit(f"{path}: HTTP {answer.status} {text[:300]!r}")
        return json.loads(text)
    finally:
        connection.close()


def job(port: int, family: str, path: str, body: dict) -> None:
    answer = call(port, "POST", path, body)
    while answer["status"] in ("pending", "running"):
        time.sleep(0.2)
        answer = call(port, "GET", f"/{family}/jobs/{answer['id']}")
    if answer["status"] != "succeeded":
        raise SystemExit(f"{path}: {answer['error']}")


def make_inputs(folder: Path) -> dict:
    dem = folder / "dem.tif"
    with rasterio.open(dem, "w", driver="GTiff", width=SIZE, height=SIZE, count=2, dtype="float32",
                       crs="EPSG:32632", transform=from_origin(500000, 5000000, 10, 10), tiled=True) as out:
        for top in range(0, SIZE, 500):
            rows, columns = numpy.mgrid[top:top + 500, 0:SIZE]
            hills = (100 * numpy.sin(rows / 50.0) + columns * 0.1).astype("float32")
            window = rasterio.windows.Window(0, top, SIZE, 500)
            out.write(hills, 1, window=window)
            out.write(hills + 200, 2, window=window)
    image = folder / "image.tif"
    with rasterio.open(image, "w", driver="GTiff", width=1000, height=1000, count=3, dtype="uint8",
                       crs="EPSG:32632", transform=from_origin(500000, 5000000, 10, 10)) as out:
        out.write(numpy.random.default_rng(3).integers(0, 255, (3, 1000, 1000), dtype="uint8"))
    points = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"n": i},
         "geometry": {"type": "Point", "coordinates": [-9.5 + (i % 100) * 0.012, 38.5 + (i // 100) * 0.009]}}
        for i in range(6000)]}
    (folder / "points.geojson").write_text(json.dumps(points))
    gdal.VectorTranslate(str(folder / "points.gpkg"), str(folder / "points.geojson"), format="GPKG")
    buffer = json.dumps({"tool": "buffer", "geojson": points, "params": {"distance": 500}}).encode()
    return {"dem": str(dem), "image": str(image), "package": str(folder / "points.gpkg"), "buffer": buffer}


def raster_set(port: int, given: dict) -> list:
    def tool(name, params):
        return lambda: job(port, "conversion", "/raster/run", {"tool": name, "input_path": given["dem"],
                                                               "params": params})
    return [tool("reproject", {"target_srs": "EPSG:4326"}), tool("hillshade", {}),
            tool("normalized_difference", {"band_a": 1, "band_b": 2}),
            lambda: job(port, "conversion", "/conversion/raster-to-cog", {"input_path": given["dem"]})]


def mixed_set(port: int, given: dict) -> list:
    return [lambda: job(port, "conversion", "/conversion/vector-to-flatgeobuf", {"input_path": given["package"]}),
            lambda: job(port, "obia", "/obia/segment", {"input_path": given["image"], "method": "slic",
                                                         "params": {"n_segments": 500}}),
            lambda: call(port, "POST", "/vector/run", given["buffer"]),
            lambda: call(port, "POST", "/vector/run", given["buffer"])]


def percentiles(delays: list) -> tuple:
    delays = sorted(delays)
    return (delays[len(delays) // 2], delays[min(len(delays) - 1, int(len(delays) * 0.99))], delays[-1])


def measure(server_port: int, bare_port: int, works: list) -> tuple:
    runners = [threading.Thread(target=work) for work in works]
    delays = {server_port: [], bare_port: []}

    def prober(port):
        while any(runner.is_alive() for runner in runners):
            took = probe(port)
            delays[port].append(took if took is not None else 10.0)
            time.sleep(INTERVAL)

    started = time.perf_counter()
    for runner in runners:
        runner.start()
    probers = [threading.Thread(target=prober, args=(port,)) for port in delays]
    for thread in probers:
        thread.start()
    for thread in runners + probers:
        thread.join()
    return time.perf_counter() - started, delays[server_port], delays[bare_port]


def main() -> None:
    folder = Path(tempfile.mkdtemp(prefix="quillmor-health-bench-"))
    given = make_inputs(folder)
    (folder / "bare_health.py").write_text(BARE)
    runtime = folder / "runtime"
    runtime.mkdir()
    env = {"QUILLMOR_SIDECAR_TOKEN": TOKEN, "QUILLMOR_RUNTIME_DIR": str(runtime),
           "PYTHONPATH": str(SERVER), "PYTHONDONTWRITEBYTECODE": "1"}
    server_port, bare_port = free_port(), free_port()
    server = start("quillmor_server.app.main:app", str(folder), server_port, env)
    bare = start("bare_health:app", str(folder), bare_port, {"PYTHONPATH": str(folder)})
    rows, everything = [], {"server": [], "bare": []}
    try:
        mixed_set(server_port, given)[0]()  # the workers start before timing
        for name, works in (("raster tools on 4000 x 4000", raster_set(server_port, given)),
                            ("conversion, segmentation, two buffers", mixed_set(server_port, given))):
            seconds, ours, theirs = measure(server_port, bare_port, works)
            everything["server"] += ours
            everything["bare"] += theirs
            rows.append((name, seconds, len(ours), percentiles(ours), percentiles(theirs)))
    finally:
        for process in (server, bare):
            process.terminate()
            process.wait(30)
        shutil.rmtree(folder, ignore_errors=True)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    for name, seconds, count, (p50, p99, worst), (b50, b99, bworst) in rows:
        print(f"{name}: {seconds:.1f} s, {count} probes; server median {p50 * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
              f"worst {worst * 1000:.1f} ms; bare uvicorn median {b50 * 1000:.1f} ms, p99 {b99 * 1000:.1f} ms, "
              f"worst {bworst * 1000:.1f} ms")
    _, p99, _ = percentiles(everything["server"])
    _, b99, _ = percentiles(everything["bare"])
    print(f"processing_health: /health p99 {p99 * 1000:.1f} ms with four jobs running (goal 100 ms), "
          f"bare uvicorn p99 {b99 * 1000:.1f} ms, ratio {p99 / b99:.2f}")


if __name__ == "__main__":
    main()
