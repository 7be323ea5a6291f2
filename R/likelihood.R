# Estimates and likelihood of "bradley_terry" fits. The log-likelihood and the
# deviance are those of the outcomes given the comparison totals; the deviance
# treats each observed pair as one binomial observation of N_ij contests (a glm
# of the pairs' win counts). Parameters are counted by logLik()'s df, so that
# extra coefficients of a fit enter AIC, BIC, df.residual() and anova().

#' Estimates, likelihood and deviance of a Bradley-Terry fit
#'
#' \code{coef()} gives the log-strengths \eqn{\theta_i = \log \pi_i}{theta_i = log pi_i},
#' centred to mean 0 over the items of positive strength (an item of strength 0
#' has \code{-Inf}); they are computed on the log scale, so they stay finite where
#' the strengths themselves overflow or underflow. \code{logLik()} is the
#' log-likelihood of the observed outcomes, \eqn{\sum W_{ij} \log p_{ij}}{sum W_ij log p_ij}
#' (a tie counts half to each side), on as many degrees of freedom as free
#' parameters (one less than the number of items); \code{nobs()} is the number of
#' contests, the sum of the comparison totals over the pairs, so that \code{BIC()}
#' penalises by the log of the number of games, as for a game-by-game fit.
#'
#' \code{deviance()} and \code{df.residual()} treat each observed pair of items as
#' one binomial observation of its \eqn{N_{ij}}{N_ij} contests, as a
#' \code{\link{glm}} of the pairs' win counts does: the deviance is twice the
#' distance of the log-likelihood from that of the saturated model, which gives
#' each pair its observed proportion of wins, and \code{df.residual()} is the
#' number of observed pairs less the number of free parameters. (A fit of
#' game-by-game data with ties has a different saturated model and so a different
#' deviance; differences of deviances between fits are the same.) A fit with a
#' home advantage or Davidson's ties has one group of contests for each pair at
#' each venue: its saturated model gives each group its observed shares of wins
#' and losses (a tie half of each) or, under Davidson's model, of wins, ties and
#' losses, and \code{df.residual()} counts one free share a group, or two.
#'
#' @param object a fit from \code{\link{bradley_terry}}.
#' @param ... unused.
#' @return \code{coef()}: a named numeric vector. \code{logLik()}: an object of
#'   class \code{"logLik"} with attributes \code{df} and \code{nobs}.
#'   \code{nobs()}, \code{deviance()}, \code{df.residual()}: a number.
#' @seealso \code{\link{anova.bradley_terry}} for likelihood-ratio tests,
#'   \code{\link{residuals.bradley_terry}}.
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' head(coef(fit))
#' logLik(fit)
#' nobs(fit)
#' BIC(fit)
#' deviance(fit)
#' df.residual(fit)
#' @export
coef.bradley_terry <- function(object, ...) {
  theta <- log_strengths(object)
  strengths <- if (is.null(object$ref)) centred_log(theta) else theta - theta[[object$ref]]
  global <- global_coef(object)
  # (c() rebuilds the names of every item, a tenth of a second at 10^6 items)
  if (length(global)) c(strengths, global) else strengths
}

#' @rdname coef.bradley_terry
#' @export
logLik.bradley_terry <- function(object, ...)
  structure(cached(object, "log-likelihood", function() log_likelihood(object)), df = model_df(object),
            nobs = nobs(object), class = "logLik")

#' @rdname coef.bradley_terry
#' @export
nobs.bradley_terry <- function(object, ...) {
  # N is symmetric with an empty diagonal (an item's contests with itself are
  # dropped when a fit is made): each pair's count is stored twice
  sum(object$N@x) / 2
}

#' @rdname coef.bradley_terry
#' @export
deviance.bradley_terry <- function(object, ...)
  2 * (saturated_model(object)$logLik - as.numeric(logLik(object)))

#' @rdname coef.bradley_terry
#' @export
df.residual.bradley_terry <- function(object, ...) saturated_model(object)$free - attr(logLik(object), "df")

#' Likelihood-ratio tests of nested Bradley-Terry fits
#'
#' Compares fits of the same contests, each with more parameters than the one
#' before (for example a fit with an extra parameter against one without), by
#' likelihood-ratio tests, in a table like that of \code{\link{anova.glm}}: for
#' each fit its residual degrees of freedom and deviance, and from the second on
#' the difference in parameters (\code{Df}), the likelihood-ratio statistic
#' (\code{Deviance}, twice the difference in log-likelihood) and its chi-squared
#' p-value. Only maximum-likelihood fits are compared: the log-likelihood of a
#' fit with a prior is not at its maximum. The fits must treat ties alike: under
#' Davidson's model a tie is an outcome of its own, otherwise half a win to each
#' side, and the two likelihoods are not nested. The residual deviances of the
#' table are all taken from the finest saturated model among the fits' (a fit
#' with a home column groups its contests by pair and venue), so that they
#' differ by the likelihood-ratio statistics.
#'
#' @param object a fit from \code{\link{bradley_terry}}.
#' @param ... further fits, of the same contests.
#' @return An object of class \code{"anova"} (a data frame).
#' @examples
#' fit <- bradley_terry(icehockey_wins())
#' ilsr <- bradley_terry(icehockey_wins(), method = "ilsr")
#' anova(fit, ilsr)
#' # the home-ice advantage, tested by its likelihood ratio
#' hockey <- transform(icehockey, at_home = ifelse(home.ice, -1, 0))
#' season <- function(...)
#'   bradley_terry(hockey, item1 = "visitor", item2 = "opponent", outcome = "result", ...)
#' anova(season(ties = "davidson"), season(home = "at_home", ties = "davidson"))
#' @export
anova.bradley_terry <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2)
    stop("anova() compares two or more nested fits of the same contests: give the fits to compare", call. = FALSE)
  for (k in seq_along(fits)) {
    f <- fits[[k]]
    if (!inherits(f, "bradley_terry"))
      stop(sprintf("fit %d is not a Bradley-Terry fit: give fits from bradley_terry()", k), call. = FALSE)
    if (f$prior[["b"]] != 0 || isTRUE(f$ridge > 0))
      stop(sprintf("fit %d has a %s: likelihood-ratio tests compare maximum-likelihood fits only", k,
                   if (f$prior[["b"]] != 0) "Gamma prior" else "ridge"), call. = FALSE)
    if (!same_data(object, f))
      stop(sprintf("fit %d is a fit of other contests than fit 1: compare fits of the same data", k), call. = FALSE)
    # a tie is half a win in one likelihood and an outcome of its own in the other
    davidson <- tie_treatment(f) == "davidson"
    if (davidson != (tie_treatment(object) == "davidson"))
      stop(sprintf(paste("fit %d and fit 1 treat ties differently (Davidson's model against half wins), so their",
                         "likelihoods cannot be compared: fit both with the same 'ties'"), k), call. = FALSE)
    # under Davidson's model the same half wins can come from other ties
    if (davidson && !isTRUE(all.equal(tie_totals(f), tie_totals(object), check.attributes = FALSE)))
      stop(sprintf("fit %d is a fit of other contests than fit 1 (its ties differ): compare fits of the same data", k),
           call. = FALSE)
  }
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), 0)
  df <- vapply(fits, function(f) as.numeric(attr(logLik(f), "df")), 0)
  # One saturated model for the table, the finest of the fits' (a fit that saw
  # the venues groups the contests by pair and venue), so that differences of
  # residual deviances are the likelihood-ratio statistics.
  saturated <- lapply(fits, saturated_model)
  finest <- saturated[[which.max(vapply(saturated, function(m) m$free, 0))]]
  resid_df <- finest$free - df
  dev <- 2 * (finest$logLik - ll)
  extra <- c(NA, diff(df))
  lr <- c(NA, 2 * diff(ll))
  p <- ifelse(is.na(extra) | extra <= 0, NA, stats::pchisq(lr, pmax(extra, 1), lower.tail = FALSE))
  table <- data.frame(resid_df, dev, extra, lr, p)
  names(table) <- c("Resid. Df", "Resid. Dev", "Df", "Deviance", "Pr(>Chi)")
  calls <- vapply(fits, function(f) paste(deparse(f$call), collapse = " "), "")
  heading <- c(sprintf("Analysis of Deviance Table (%s fits)\n", model_name(object)),
               paste0("Model ", seq_along(fits), ": ", calls, collapse = "\n"))
  structure(table, heading = heading, class = c("anova", "data.frame"))
}
