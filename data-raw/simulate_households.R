# Builds the example household study shipped in inst/extdata.
# Run from the repository root: Rscript data-raw/simulate_households.R

source("R/simulate.R")

truth <- list(eh = 0.01, ih = 0.06, gamma = 0.12,
              init_probs = c(0.95, 0.04, 0.01),
              beta_ih = 0.5, beta_eh = c(-0.3, 0.7))
seed <- 20240611L

dir.create("inst/extdata", recursive = TRUE, showWarnings = FALSE)

save_example <- function(covariates, file) {
  d <- simulate_households(12L, truth, seed = seed, covariates = covariates)
  tr <- attr(d, "truth")
  stopifnot(tr$n_hh_infected >= 3L, all(d$obs_per_hh > 0L))
  attr(d, "truth") <- NULL
  saveRDS(d, file, version = 2)
  cat(sprintf("%s: %d households, %d members, %d rows, %d infected (%d households)\n",
              file, d$n_hh, sum(d$hh_size), d$n_obs, tr$n_infected,
              tr$n_hh_infected))
}

save_example(FALSE, "inst/extdata/household_sir.rds")
save_example(TRUE, "inst/extdata/household_sir_cov.rds")
