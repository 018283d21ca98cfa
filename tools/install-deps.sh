#!/usr/bin/env bash
# Installs everything tavrin needs to build and test, and nothing that is
# already there. Safe to run again: with every dependency present it only
# checks versions and returns within a few seconds.
set -euo pipefail

need_apt=()
command -v cmake >/dev/null 2>&1 || need_apt+=(cmake)
command -v ccache >/dev/null 2>&1 || need_apt+=(ccache)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
command -v R >/dev/null 2>&1 || need_apt+=(r-base-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "install-deps: apt packages ${need_apt[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need_apt[@]}" >/dev/null
fi

# R packages: each with the lowest version the build accepts. Stan 2.32 is the
# first with the model interface the models implement; rstan's headers need
# RcppEigen 0.3.4 and BH 1.75.
Rscript - <<'RS'
req <- c(Rcpp = "1.0.7", RcppEigen = "0.3.4.0.0", BH = "1.75.0-0",
         RcppParallel = "5.1.4", StanHeaders = "2.32.0", rstan = "2.32.0",
         testthat = "3.0.0")
ok <- function(p) {
  v <- tryCatch(utils::packageVersion(p), error = function(e) NULL)
  !is.null(v) && v >= req[[p]]
}
missing <- names(req)[!vapply(names(req), ok, logical(1))]
if (length(missing)) {
  message("install-deps: R packages ", paste(missing, collapse = ", "))
  options(Ncpus = max(1L, parallel::detectCores()))
  # The machine's R profile names the CRAN mirror; without one, take the first.
  if (is.null(getOption("repos")) || identical(unname(getOption("repos")["CRAN"]), "@CRAN@"))
    utils::chooseCRANmirror(graphics = FALSE, ind = 1)
  utils::install.packages(missing, dependencies = c("Depends", "Imports", "LinkingTo"),
                          quiet = TRUE)
  still <- names(req)[!vapply(names(req), ok, logical(1))]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
RS
