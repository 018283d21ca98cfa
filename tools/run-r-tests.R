# Runs the package's testthat tests against the installed package and prints
# the counts on the last line as "R tests: N passed, N failed".
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "tavrin", load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("R tests: %d passed, %d failed\n", passed, failed))
