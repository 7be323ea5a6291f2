# The main job: rank the shipped ice hockey season, plot it, bootstrap it, then fit a generated
# league of 100 000 players and 1 000 000 games with each method.
library(Quorvane)

cat("== 2009-10 US college men's ice hockey (shipped data)\n")
W <- icehockey_wins()
t <- system.time(fit <- bradley_terry(W, epsilon = 1e-10))[["elapsed"]]
print(fit)
cat(sprintf("fitted in %.3f s\n\n", t))
print(summary(fit), n = 10)
png_file <- "icehockey-ranking.png"
png(png_file, width = 800, height = 800)
plot(fit)
invisible(dev.off())
cat(sprintf("\nranking plot written to %s\n", normalizePath(png_file)))

cat("\n== Bootstrap: the season's contests resampled, 500 replicates\n")
t <- system.time(boot <- bootstrap(fit, R = 500, seed = 2010))[["elapsed"]]
cat(sprintf("500 replicates refitted in %.2f s\n", t))
print(boot, n = 8)
cat("95% percentile and basic intervals of the three strongest teams' log-strengths (centred):\n")
strongest <- rank_intervals(boot)$item[1:3]
print(round(cbind(confint(boot, strongest), confint(boot, strongest, type = "basic")), 3))
boot_file <- "icehockey-bootstrap.png"
png(boot_file, width = 800, height = 800)
plot(boot, top = 25)
invisible(dev.off())
cat(sprintf("bootstrap leaderboard (top 25) written to %s\n", normalizePath(boot_file)))

cat("\n== The same season with home-ice advantage and Davidson's model of ties\n")
# The opponent is at home when home.ice is TRUE; the visitor is the first item.
hockey <- transform(icehockey, at_home = ifelse(home.ice, -1, 0))
season <- function(...) bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result",
                                      epsilon = 1e-10, ...)
models <- list("ties as half wins" = season(), "home advantage" = season(home = "at_home"),
               "Davidson ties" = season(ties = "davidson"),
               "home advantage and Davidson ties" = season(home = "at_home", ties = "davidson"))
for (name in names(models)[-1]) {
  m <- models[[name]]
  se <- sqrt(diag(m$global_vcov))
  cat(sprintf("%-33s %s\n", name, paste(sprintf("%s %.3f (SE %.3f)", c(home = "log alpha", tie = "log nu")[names(m$global)],
                                                  m$global, se), collapse = ", ")))
}
both <- models[["home advantage and Davidson ties"]]
cat(sprintf("home-ice advantage alpha = %.3f (95%% interval %.3f to %.3f); tie parameter nu = %.3f\n",
            exp(both$global[["home"]]), exp(both$global[["home"]] - 1.96 * sqrt(both$global_vcov[["home", "home"]])),
            exp(both$global[["home"]] + 1.96 * sqrt(both$global_vcov[["home", "home"]])), exp(both$global[["tie"]])))
lr <- 2 * (as.numeric(logLik(models[["home advantage"]])) - as.numeric(logLik(models[["ties as half wins"]])))
cat(sprintf("likelihood-ratio test of home advantage (ties as half wins): %.2f on 1 df, p = %.2g\n",
            lr, stats::pchisq(lr, 1, lower.tail = FALSE)))
ranks <- sapply(models, function(m) rank(-m$pi)[names(models[[1]]$pi)])
colnames(ranks) <- c("half wins", "home", "ties", "home + ties")
top <- order(ranks[, 1])[1:10]
cat("Top 10 ranks under each model:\n")
print(data.frame(team = rownames(ranks)[top], ranks[top, ], check.names = FALSE, row.names = NULL))
cat("Probabilities of a Denver home game against Minnesota under the last model:\n")
print(round(predict(both, data.frame(item1 = "Denver", item2 = "Minnesota", at_home = 1)), 3))

cat("\n== Contest covariates: the home advantage as a covariate, beside the month of the game\n")
# Log-odds of the visitor beating the opponent = theta_visitor - theta_opponent + beta'x;
# a contest covariate seen from the visitor: -1 when the opponent is at home.
hockey$month <- factor(hockey$date %/% 100 %% 100)
home_only <- season(contest = ~ at_home, ties = "davidson")
cat(sprintf("home as the covariate at_home: %.6f; the home shorthand's log alpha: %.6f\n",
            home_only$global[["at_home"]], both$global[["home"]]))
covariates <- season(contest = ~ at_home + month, ties = "davidson", ref = "Yale")
print(summary(covariates), n = 5)
cat("does the month matter, given home ice and ties?\n")
print(anova(home_only, covariates))

cat("\n== Rankings: a simulated race series, 400 competitors, 300 races of fields of 20 to 40\n")
# Each race's finishing order drawn from the Plackett-Luce model (Gumbel's
# trick); half the races report their full order, half only their top 10.
set.seed(7)
riders <- sprintf("rider%03d", 1:400)
talent <- setNames(rnorm(400), riders)
races <- lapply(1:300, function(r) {
  field <- sample(riders, sample(20:40, 1))
  order <- field[order(talent[field] + -log(rexp(length(field))), decreasing = TRUE)]
  if (r %% 2) list(ranked = order, unranked = character(0)) else list(ranked = order[1:10], unranked = order[-(1:10)])
})
series <- rankings(lapply(races, `[[`, "ranked"), unranked = lapply(races, `[[`, "unranked"))
print(series)
t <- system.time(pl <- plackett_luce(series))[["elapsed"]]
cat(sprintf("Plackett-Luce fit in %.3f s, %d iterations\n", t, pl$iterations))
print(summary(pl), n = 5)
cat(sprintf("correlation of fitted and true log-strengths: %.3f\n", cor(coef(pl), talent[names(coef(pl))])))
# the same races broken into pairs (each finisher beat everyone behind) and
# fitted as Bradley-Terry: standard errors far too small, as the pairs of a
# race are not independent
pairs <- do.call(rbind, lapply(races, function(r) {
  all <- c(r$ranked, r$unranked)
  k <- length(r$ranked)
  ij <- which(upper.tri(diag(length(all))), arr.ind = TRUE)
  ij <- ij[ij[, 1] <= k, , drop = FALSE]
  data.frame(winner = all[ij[, 1]], loser = all[ij[, 2]])
}))
broken <- bradley_terry(pairs)
se_pl <- as.data.frame(pl)$se
se_bt <- as.data.frame(broken)$se
cat(sprintf("median standard error: Plackett-Luce %.3f, the broken pairs' Bradley-Terry fit %.3f\n",
            median(se_pl), median(se_bt)))
winner <- names(which.max(coef(pl)))
cat(sprintf("chance that %s wins a race against the next four in the ranking: %.3f\n", winner,
            predict(pl, list(names(sort(coef(pl), decreasing = TRUE))[1:5]), type = "first")$probability[1]))

cat("\n== A generated league: 100 000 players, 1 000 000 games\n")
set.seed(2026)
K <- 1e5
games <- 1e6
strength <- exp(rnorm(K))
p1 <- sample.int(K, games, TRUE)
p2 <- (p1 + sample.int(K - 1, games, TRUE) - 1) %% K + 1
won <- runif(games) < strength[p1] / (strength[p1] + strength[p2])
league <- data.frame(winner = ifelse(won, p1, p2), loser = ifelse(won, p2, p1))
t <- system.time(Wl <- wins_matrix(league, items = seq_len(K)))[["elapsed"]]
comp <- strong_components(Wl)
sizes <- attr(comp, "sizes")
cat(sprintf("wins matrix built in %.2f s; %d strongly connected components, the largest holds %d players\n",
            t, length(sizes), max(sizes)))
fits <- list()
for (method in c("newton", "em", "ilsr")) {
  t <- system.time(fits[[method]] <- bradley_terry(Wl, method = method, component = "largest"))[["elapsed"]]
  cat(sprintf("%-9s %4d iterations, %6.2f s, converged: %s\n", Quorvane:::method_label(method),
              fits[[method]]$iterations, t, fits[[method]]$converged))
}
cat(sprintf("largest |difference| of centred log-strengths from the Newton fit: EM %.2e, ILSR %.2e\n",
            max(abs(coef(fits$em) - coef(fits$newton))), max(abs(coef(fits$ilsr) - coef(fits$newton)))))
keep <- as.integer(names(fits$em$pi))
cat(sprintf("correlation of fitted and true log-strengths: %.3f\n", cor(coef(fits$em), log(strength[keep]))))
