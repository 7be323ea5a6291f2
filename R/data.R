#' US college men's ice hockey, 2009-10
#'
#' Results of the 1083 games of the 2009-10 NCAA Division I men's ice hockey
#' season among 58 teams, including ties.
#'
#' @format A data frame with one row per game:
#' \describe{
#'   \item{date}{date of the game, as a number yyyymmdd.}
#'   \item{visitor, opponent}{the visiting team and the home (or listed second) team.}
#'   \item{v_goals, o_goals}{goals of the visitor and of the opponent.}
#'   \item{conference}{the conference of the game, "NC" for non-conference.}
#'   \item{result}{1 when the visitor won, 0 when it lost, 0.5 for a tie.}
#'   \item{home.ice}{whether the opponent played at home.}
#' }
#' @source Game results of the season as compiled by College Hockey Stats
#'   (collegehockeystats.net) and distributed as \code{icehockey} in the R
#'   package BradleyTerry2 (Turner and Firth).
#' @examples
#' head(icehockey)
#' fit <- bradley_terry(icehockey_wins())
"icehockey"

#' Wins matrix of the shipped ice hockey season
#'
#' @return The 58 x 58 wins matrix of \code{\link{icehockey}}, a tie counting as
#'   half a win for each team.
#' @examples
#' W <- icehockey_wins()
#' sum(W)
#' @export
icehockey_wins <- function() {
  env <- new.env()
  utils::data("icehockey", package = "Quorvane", envir = env)
  wins_matrix(env$icehockey, item1 = "visitor", item2 = "opponent", outcome = "result")
}
