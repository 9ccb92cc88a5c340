#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Korvani needs.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh installs packages: run it as root" >&2
  exit 1
fi

packages=(
  build-essential cmake ninja-build lld pkg-config git ca-certificates procps iproute2 util-linux
  libcpp-httplib-dev libpqxx-dev libpq-dev nlohmann-json3-dev libargon2-dev
  libssl-dev libarchive-dev libspdlog-dev libboost-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-contrib
  chromium curl python3
  openssl
  zstd
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libxtst-dev xvfb xauth dbus-x11
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from another source than Debian (with its own npm); only add what is absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Debian package starts a cluster of its own; Korvani runs its own server and needs none.
if command -v pg_lsclusters >/dev/null 2>&1 && pg_lsclusters -h 2>/dev/null | grep -q online; then
  pg_ctlcluster 15 main stop 2>/dev/null || true
fi

# When Korvani runs as root, its database server runs as the system account "postgres", never
# with root's file access. The Debian package makes that account; without it, one is made here.
if ! getent passwd postgres >/dev/null 2>&1; then
  echo "Creating the system account postgres for the database server"
  useradd --system --user-group --home-dir /var/lib/postgresql --no-create-home --shell /usr/sbin/nologin postgres
fi
