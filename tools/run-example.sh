#!/usr/bin/env bash
# Fits the base household model to the bundled example data with NUTS and
# prints the posterior summary, installing everything that is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build-package.sh
Rscript inst/examples/fit_example.R
