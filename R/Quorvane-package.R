#' Quorvane: Bradley-Terry models for large sparse paired comparisons
#'
#' Start from \code{\link{wins_matrix}} (contests to a sparse wins matrix), check
#' \code{\link{strong_components}}, and fit with \code{\link{bradley_terry}}.
#'
#' @useDynLib Quorvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @import methods Matrix
#' @importFrom stats coef vcov fitted predict logLik nobs simulate AIC anova deviance df.residual residuals
#' @keywords internal
"_PACKAGE"
