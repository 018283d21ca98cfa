library(testthat)
library(tavrin)

test_check("tavrin")
