test_that("every input form gives the hand-counted wins, ties as halves", {
  # a beat b twice, b beat c, a and c tied once: a-b 2:0, b-c 1:0, a-c 0.5:0.5.
  expected <- matrix(c(0, 0, 0.5, 2, 0, 0, 0.5, 1, 0), 3, dimnames = list(c("a", "b", "c"), c("a", "b", "c")))
  forms <- list(
    winner_loser = wins_matrix(rbind(data.frame(winner = c("a", "a", "b"), loser = c("b", "b", "c")),
                                     data.frame(winner = c("a", "c"), loser = c("c", "a")))[c(1:3), ]) +
      wins_matrix(data.frame(home = "a", away = "c", r = 0.5), item1 = "home", item2 = "away", outcome = "r",
                  items = c("a", "b", "c")),
    outcome = wins_matrix(data.frame(p1 = c("a", "b", "c", "a"), p2 = c("b", "c", "a", "b"), res = c(1, 1, 0.5, 1)),
                          item1 = "p1", item2 = "p2", outcome = "res"),
    counted = wins_matrix(data.frame(winner = c("a", "b"), loser = c("b", "c"), n = c(2, 1)), count = "n") +
      wins_matrix(data.frame(item1 = "a", item2 = "c", outcome = 0.5), items = c("a", "b", "c")),
    dense = wins_matrix(expected),
    table = wins_matrix(as.table(expected)),
    sparse = wins_matrix(Matrix(expected, sparse = TRUE))
  )
  for (name in names(forms)) {
    expect_equal(as.matrix(forms[[name]]), expected, info = name)
    expect_s4_class(forms[[name]], "dgCMatrix")
  }
  expect_identical(rownames(wins_matrix(data.frame(winner = "x", loser = "y"), items = c("y", "x", "z"))),
                   c("y", "x", "z"))
})

test_that("numeric item ids sort as numbers and are named without exponents", {
  W <- wins_matrix(data.frame(winner = c(10, 2, 100000), loser = c(2, 1, 10)))
  expect_identical(rownames(W), c("1", "2", "10", "100000"))
  expect_equal(W["100000", "10"], 1)
  # ids given as numbers in one column and text in the other still meet
  W2 <- wins_matrix(data.frame(winner = c(100000, 2), loser = c("2", "100000")))
  expect_equal(as.matrix(W2), matrix(c(0, 1, 1, 0), 2, dimnames = list(c("100000", "2"), c("100000", "2"))))
  # a numeric items vector matches numeric ids directly
  expect_equal(W, wins_matrix(data.frame(winner = c(10, 2, 100000), loser = c(2, 1, 10)), items = c(1, 2, 10, 100000)))
})

test_that("bad input is refused with the argument and the rows", {
  cases <- list(
    list(quote(wins_matrix(data.frame(winner = c("a", NA), loser = c("b", "a")))), "'x' has missing items in rows 2"),
    list(quote(wins_matrix(data.frame(winner = "a", loser = "b", n = -1), count = "n")), "'count' must be non-negative and finite; rows 1"),
    list(quote(wins_matrix(data.frame(winner = "a", loser = "b", n = Inf), count = "n")), "'count' must be non-negative and finite; rows 1"),
    list(quote(wins_matrix(data.frame(winner = "a", loser = "b"), count = "n")), "'count': no column"),
    list(quote(wins_matrix(data.frame(item1 = "a", item2 = "b", outcome = 2))), "'outcome' must be 1, 0 or 0.5 \\(a tie\\); rows 1"),
    list(quote(wins_matrix(data.frame(a = 1, b = 2))), "'x' needs columns"),
    list(quote(wins_matrix(data.frame(winner = "a", loser = "q"), items = "a")), "'items' lacks the items of rows 1"),
    list(quote(wins_matrix(matrix(1, 2, 3))), "'x' must be square: it has 2 rows and 3 columns"),
    list(quote(wins_matrix(matrix(-1, 2, 2))), "'x' holds negative or non-finite wins"),
    list(quote(wins_matrix(matrix(1, 2, 2, dimnames = list(c("a", "b"), c("b", "a"))))), "row names and column names that differ"),
    list(quote(wins_matrix("a")), "'x' must be a data frame of contests or a square matrix")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("columns are read by value, self-play and ids handled without silent changes", {
  abc <- c("a", "b", "c")
  ring <- function(x) matrix(c(0, 0, x[3], x[1], 0, 0, 0, x[2], 0), 3, dimnames = list(abc, abc))
  cases <- list(
    # factor counts by their labels (codes would give 2, 3, 1)
    factor_count = list(wins_matrix(data.frame(winner = abc, loser = c("b", "c", "a"), n = factor(c(10, 20, 5))),
                                    count = "n"), ring(c(10, 20, 5))),
    # a factor outcome of 0 is a loss of the first item (codes would make it a win)
    factor_outcome = list(wins_matrix(data.frame(item1 = c("a", "b"), item2 = c("b", "c"), outcome = factor(c(0, 0)))),
                          matrix(c(0, 1, 0, 0, 0, 1, 0, 0, 0), 3, dimnames = list(abc, abc))),
    # contests of an item with itself are dropped, the item kept
    self_rows = list(warned(wins_matrix(data.frame(winner = c("a", "b", "c", "c"), loser = c("b", "c", "a", "c"))),
                                    "item with itself in rows 4; they are dropped"), ring(c(1, 1, 1))),
    self_diagonal = list(warned(wins_matrix(ring(c(1, 1, 1)) + diag(c(2, 0, 3))),
                                        "over itself on its diagonal \\(items 1, 3\\); they are dropped"), ring(c(1, 1, 1))),
    self_sparse = list(warned(wins_matrix(Matrix(ring(c(1, 1, 1)) + diag(3), sparse = TRUE)), "dropped"),
                       ring(c(1, 1, 1)))
  )
  for (name in names(cases)) expect_equal(as.matrix(cases[[name]][[1]]), cases[[name]][[2]], info = name)
  expect_error(wins_matrix(data.frame(winner = "a", loser = "b", n = factor("many")), count = "n"),
               "'count' must hold numbers; rows 1 do not")
  expect_error(wins_matrix(data.frame(item1 = "a", item2 = "b", outcome = "won")), "'outcome' must hold numbers")

  # Numeric ids get names that read back as the same number: distinct ids never
  # share one, and round ones have no exponent.
  ids <- c(0.1 + 0.2, 0.3, 1e5, 2^53, 1 / 3)
  W <- wins_matrix(data.frame(winner = ids, loser = c(ids[-1], ids[1])))
  expect_identical(nrow(W), 5L)
  expect_identical(sort(as.numeric(rownames(W))), sort(ids))
  expect_true(all(c("0.3", "100000", "9007199254740992") %in% rownames(W)))

  # No contests at all: an empty matrix, and no fit.
  expect_identical(dim(wins_matrix(data.frame(winner = numeric(0), loser = numeric(0)))), c(0L, 0L))
  expect_identical(dim(wins_matrix(data.frame(winner = character(0), loser = character(0)), items = c("a", "b"))),
                   c(2L, 2L))
  expect_error(bradley_terry(data.frame(winner = numeric(0), loser = numeric(0))), "'x' holds 0 items")
})
