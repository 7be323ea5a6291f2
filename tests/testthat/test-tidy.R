test_that("tidy and glance give broom-style tables of the fit", {
  skip_if_not_installed("generics")
  fit <- bradley_terry(icehockey_wins())
  tidied <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(names(tidied), c("term", "estimate", "strength", "std.error", "conf.low", "conf.high"))
  expect_identical(tidied$term, names(fit$pi))
  expect_equal(tidied$estimate, unname(coef(fit)))
  ranking <- as.data.frame(fit)
  expect_equal(tidied$std.error, ranking$se[match(tidied$term, ranking$item)])
  expect_equal(tidied$conf.high - tidied$estimate, qnorm(0.95) * tidied$std.error)
  expect_identical(names(generics::tidy(fit)), c("term", "estimate", "strength", "std.error"))
  glanced <- generics::glance(fit)
  expect_identical(nrow(glanced), 1L)
  expect_equal(unlist(glanced[c("items", "nobs", "logLik", "df", "AIC", "BIC", "deviance", "df.residual")]),
               c(items = 58, nobs = 1083, logLik = as.numeric(logLik(fit)), df = 57, AIC = AIC(fit), BIC = BIC(fit),
                 deviance = deviance(fit), df.residual = 384))
})
