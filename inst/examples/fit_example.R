# Fits the base household transmission model to the bundled example study:
# 4 chains of NUTS, each summing the households of every log-density
# evaluation on oneTBB's worker threads.
library(tavrin)

data <- example_data()
fit <- rstan::sampling(stanmodels$hmm, data = data, chains = 4, iter = 1000,
                       seed = 20261214, cores = 4, refresh = 0)

families <- c("ih_prob", "eh_prob", "params", "mult_params")
sizes <- vapply(fit@par_dims[families], prod, numeric(1))
print(fit, pars = families[sizes > 0], probs = c(0.05, 0.5, 0.95), digits_summary = 4)
for (f in families[sizes == 0]) cat(f, ": no elements in this data set\n", sep = "")
