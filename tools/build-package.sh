#!/usr/bin/env bash
# Builds tavrin's source tarball and installs the package from it, as R users
# install it.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/build-env.sh
tarball=$(build_tarball)
R CMD INSTALL --no-docs --no-html --no-test-load "$tarball" 2>&1 \
  | grep -v -E "warning: ignoring attributes|^\s+[0-9]+ \||^\s+\||required from|In instantiation of|In file included from|^\s+from " || true
Rscript -e 'library(tavrin)' || { echo "build-package: tavrin does not load" >&2; exit 1; }
