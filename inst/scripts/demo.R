# The main job: rank the shipped ice hockey season, plot it, then fit a generated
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
