#!/usr/bin/env bash
# Builds and installs the tavrin R package from this checkout. Compiles with
# every core, without debug information, and through ccache when it is there,
# so that a rebuild of unchanged code takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

makevars=$(mktemp)
trap 'rm -f "$makevars"' EXIT
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="ccache "
cat > "$makevars" <<MK
CXX17 = ${launcher}g++ -std=gnu++17
CXX17FLAGS = -O2 -Wno-ignored-attributes -Wno-deprecated-declarations
MK
export R_MAKEVARS_USER="$makevars"
export MAKEFLAGS="-j$(nproc)"
# Objects from an earlier build of another checkout would be reused by make.
find src -name '*.o' -delete
find src -name '*.so' -delete
R CMD INSTALL --no-docs --no-html --no-test-load . 2>&1 | grep -v -E "warning: ignoring attributes|^\s+[0-9]+ \||^\s+\||required from|In instantiation of|In file included from|^\s+from " || true
Rscript -e 'library(tavrin)' || { echo "build-package: tavrin does not load" >&2; exit 1; }
