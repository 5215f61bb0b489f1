#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need.
# Only what `dpkg -s` reports missing is installed, and the package lists are
# refreshed at most once, so repeat runs cost a second or two.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  cmake ninja-build g++ pkg-config make lld
  nlohmann-json3-dev libboost-dev libssl-dev libbrotli-dev
  libsqlite3-dev zlib1g-dev
  # AWS STS and IAM answers (XML)
  libexpat1-dev
  # plugin archives
  libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # outgoing HTTP with international host names, and the loopback
  # HTTP/HTTPS fixture servers of its tests
  libcurl4-openssl-dev libidn2-dev libcpp-httplib-dev openssl
  # PostGIS tiles: the PostgreSQL client library, and the database with
  # PostGIS for the `pg` tests and the benchmark (tools/pg-test-cluster.sh)
  libpq-dev postgresql-15-postgis-3
  # the window and its web view; a virtual display where there is none
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus
  # a pointer driven through the display (files dragged onto the window)
  xdotool
  # the keyring behind the secure store (Secret Service), and a keyring
  # daemon on a private session bus for its tests
  libsecret-1-dev gnome-keyring
  # front-end end-to-end test browser
  chromium
  # the Martin release archive (tar over gzip)
  libarchive-dev
  # the processing and notebook servers' stand-in runtime: Debian's python3
  # with the packages the servers use (tests run them through a stand-in uv)
  python3 python3-fastapi python3-uvicorn python3-jupyter-server python3-notebook python3-ipykernel
  # the processing server's tools (GDAL, GeoPandas with its spatial index,
  # Shapely, pyproj, rasterio, psycopg for PostGIS tables, scikit-image for
  # segmentation) and its pytest suite (FastAPI's test client needs httpx)
  python3-gdal python3-geopandas python3-shapely python3-pyproj python3-rtree python3-pytest python3-httpx
  python3-rasterio python3-psycopg python3-skimage
  # HDF5 as the processing server reads a netCDF-4 file's links and storage
  python3-h5py
  # GDAL's command-line tools: the reference the page's vector readers are
  # tested against (ogr2ogr writes each format, ogr2ogr reads it back)
  gdal-bin
  # the OGC services of the web-service tests (WMS, WFS, WCS, OGC API -
  # Features): MapServer's CGI program behind tools/ogc-test-server.py
  cgi-mapserver
)
# The front-end build needs Node; Debian's is used only where none is present.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The AWS tests run their own moto_server (STS, IAM and S3 as AWS answers
# them). It comes with the machine image; where it is missing it is
# installed from the Python package index.
if ! command -v moto_server >/dev/null 2>&1; then
  echo "installing: moto[server] 5.2.1"
  python3 -m pip install --quiet 'moto[server]==5.2.1' ||
    python3 -m pip install --quiet --break-system-packages 'moto[server]==5.2.1'
fi
