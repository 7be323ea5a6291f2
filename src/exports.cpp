// Registration of the .Call routines and their wrappers: each converts its arguments,
// calls one native function and converts the result; Rcpp turns exceptions into R
// errors and interrupts. The fits run on R's thread unless Quorvane_fit is asked
// for more.
#include "intake.h"
#include "standard_errors.h"
#include "bootstrap.h"
#include "contests.h"
#include "plackett_luce.h"
#include "part_format.h"

#include <R_ext/Rdynload.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <chrono>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

using quorvane::Fit;
using quorvane::Host;

// Prints a fit's progress, at most about four lines a second after the first few.
class TracePrinter {
 public:
  // Calls up to iteration 5 print without a wait. Later ones are dropped until 0.25 s have passed
  // since the last printed line, and a dropped call leaves `printed_` alone, so it does not push
  // the next line back: after a line at 1.00 s, a call at 1.10 s is silent and one at 1.26 s
  // prints.
  void operator()(int iteration, double criterion, long cg_steps) {
    const double elapsed = std::chrono::duration<double>(clock::now() - started_).count();
    if (iteration > 5 && elapsed - printed_ < 0.25) return;
    printed_ = elapsed;
    // The CG count is a running total, and a fit that takes no such steps reports 0 and gets the
    // shorter line.
    if (cg_steps > 0)
      Rprintf("iteration %d: criterion %.3g, %ld CG steps in all, %.2f s\n", iteration, criterion, cg_steps, elapsed);
    else
      Rprintf("iteration %d: criterion %.3g, %.2f s\n", iteration, criterion, elapsed);
    // Some R consoles buffer output; without the flush the lines could appear together at the end
    // of a long fit.
    R_FlushConsole();
  }

 private:
  using clock = std::chrono::steady_clock;
  // Time runs from the construction of the printer, which `r_host` does just before the fit. The
  // steady clock does not jump when the system time is changed.
  clock::time_point started_ = clock::now();
  // Starting at -1 makes the first call pass the 0.25 s test whatever its iteration number, as
  // elapsed time is at least 0.
  double printed_ = -1;
};

// libgomp's pool of threads does not survive fork(): a child of a process that
// has run a parallel region hangs in its first team of two or more. Fits in a
// forked child (parallel::mclapply) therefore run on one thread; their results
// are the same for any thread count. This is the one piece of state the library
// keeps, and it describes the process, not a call.
volatile sig_atomic_t in_forked_child = 0;
// Runs in the child right after fork(), where little may be called, so it does no more than set a
// flag. Nothing resets the flag, and a child forked from that child inherits it.
void note_forked_child() { in_forked_child = 1; }

// The upper bound on any thread count handed to a fit: the processors OpenMP sees, cut to its
// thread limit and never below 1. A build without OpenMP gets 1, so the callers need no case of
// their own.
int available_threads() {
#ifdef _OPENMP
  return std::max(1, std::min(omp_get_num_procs(), omp_get_thread_limit()));
#else
  return 1;
#endif
}

// Runnable threads on the whole machine, this one included, from Linux's
// /proc/stat; 0 where that cannot be read.
int running_threads() {
  // Where the file does not exist the stream starts out failed, the loop below is not entered and
  // the function returns 0.
  std::ifstream stat("/proc/stat");
  std::string key;
  long value = 0;
  // Each pass reads the first word of a line and then skips the rest of it, so a number within a
  // line is not taken for a key.
  while (stat >> key) {
    // The cap, 1048576, keeps the conversion from long to int in range. If the number cannot be
    // read the stream is left failed, which ends the loop and gives 0.
    if (key == "procs_running" && stat >> value) return int(std::min<long>(value, 1 << 20));
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// The default on a machine that may be shared: half the cores available to the
// process, and no more than the cores other work leaves idle, so that a fit
// never waits on its own threads descheduled behind other processes. The
// runnable count is the least of three readings 0.2 ms apart, so that a
// moment's burst of other work does not leave a fit on one thread.
int default_threads() {
  const int cores = available_threads();
  // Half of one core is 0 in integer division, hence the floor of 1.
  int threads = std::max(1, cores / 2);
  int running = running_threads();
  // A first reading of 1 (this thread alone) cannot be improved on and 0 means there is no count
  // to be had; both skip the waiting. Otherwise the two further readings cost about 0.4 ms.
  for (int reading = 1; reading < 3 && running > 1; ++reading) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const int now = running_threads();
    // A failed reading is 0 and would win the minimum, which would switch off the limit below, so
    // it is passed over.
    if (now > 0) running = std::min(running, now);
  }
  // The count includes this thread, so the others are `running - 1`. With 8 cores and 6 runnable
  // threads, 5 cores are busy and the fit gets min(4, 8 - 5) = 3.
  if (running > 0) threads = std::min(threads, cores - (running - 1));
  // On an overloaded machine the difference above is zero or negative: 8 cores with 16 runnable
  // threads give -7, and the fit then runs on 1.
  return std::max(1, threads);
}

// threads < 1 asks for the default.
Host r_host(int threads, bool trace) {
  Host host;
  // The fork flag is tested first, so it overrides even an explicit request. Outside a forked
  // child a request is cut to the available threads: 64 asked for on 8 gives 8. Code that needs
  // the count should read it from the host, not from the argument.
  host.threads = in_forked_child ? 1 : threads < 1 ? default_threads() : std::min(threads, available_threads());
  // Rcpp reports a pending interrupt by throwing, so the native code unwinds and its destructors
  // run. It calls into R and therefore belongs on R's own thread, outside parallel regions.
  host.check_interrupt = [] { Rcpp::checkUserInterrupt(); };
  if (trace) host.trace = TracePrinter();
  return host;
}

// N as a new "dgCMatrix" straight from the comparison structure: its rows are its
// columns, as N is symmetric. The copies run on the fit's threads.
Rcpp::S4 totals_matrix(const quorvane::Comparisons& c, int threads) {
  const std::size_t n = c.entries();
  // The slots i and p of a dgCMatrix are 32-bit integers. Testing the entry count before
  // allocating also covers the narrowing of the column offsets further down, as none of them
  // exceeds it.
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::length_error("the comparison totals have more entries than a sparse matrix of R can hold");
  // The vectors are allocated without being zeroed, so each element has to be written before R
  // sees them: i and x in the chunks below, p from the K + 1 offsets in `c.start`.
  Rcpp::IntegerVector i(Rcpp::no_init(n)), p(Rcpp::no_init(c.K + 1));
  Rcpp::NumericVector x(Rcpp::no_init(n));
  // Plain pointers are taken before the parallel region because R's API must not be used from
  // other threads; inside it there are just array reads and writes.
  int* ip = i.begin();
  double* xp = x.begin();
  // Blocks of 65536 entries, the last one short or empty: 100000 entries give 2 chunks, the second
  // from 65536 to 99999. Exactly 65536 entries also give 2, the second with nothing to do, and 0
  // entries give one empty chunk.
  const long chunks = static_cast<long>(n / 65536 + 1);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long chunk = 0; chunk < chunks; ++chunk) {
    // The chunks cover disjoint ranges of i and x, so the threads need no locking and the result
    // does not depend on their number.
    const std::size_t first = std::size_t(chunk) * 65536, end = std::min(n, first + 65536);
    for (std::size_t k = first; k < end; ++k) {
      ip[k] = int(c.partner[k]);
      xp[k] = c.total[k];
    }
  }
  std::copy(c.start.begin(), c.start.end(), p.begin());
  // The class is defined by the Matrix package, which has to be loaded for this to succeed.
  // Setting the slots below does not run the class's validity check, so the lengths and offsets
  // have to be right as written.
  Rcpp::S4 N("dgCMatrix");
  N.slot("i") = i;
  N.slot("p") = p;
  N.slot("x") = x;
  N.slot("Dim") = Rcpp::IntegerVector::create(int(c.K), int(c.K));
  return N;
}

// R gets a one-column matrix with its own copy of the values, not a bare vector; an empty vector
// becomes a 0 x 1 matrix.
Rcpp::NumericMatrix column(const arma::vec& v) {
  Rcpp::NumericMatrix m(v.n_elem, 1);
  std::copy(v.begin(), v.end(), m.begin());
  return m;
}

// N comes from the comparison structure the fit hands back, so W is not read a second time.
// `threads` affects the copying of N and not its contents.
Rcpp::List em_result(const Fit& fit, int threads) {
  return Rcpp::List::create(Rcpp::Named("pi") = column(fit.pi), Rcpp::Named("iters") = fit.iterations,
                            Rcpp::Named("converged") = fit.converged,
                            Rcpp::Named("N") = totals_matrix(fit.comparisons, threads));
}

// Unlike the other two results this one has no N, so a caller cannot count on finding it whatever
// the method.
Rcpp::List ilsr_result(const Fit& fit) {
  return Rcpp::List::create(Rcpp::Named("pi") = column(fit.pi), Rcpp::Named("iters") = fit.iterations,
                            Rcpp::Named("converged") = fit.converged);
}

// Adds the log-strengths, the CG total and the objective to what `em_result` gives. The CG total
// goes out as a double because an R integer has 32 bits.
Rcpp::List newton_result(const Fit& fit, int threads) {
  return Rcpp::List::create(Rcpp::Named("pi") = column(fit.pi), Rcpp::Named("iters") = fit.iterations,
                            Rcpp::Named("converged") = fit.converged,
                            Rcpp::Named("N") = totals_matrix(fit.comparisons, threads),
                            Rcpp::Named("theta") = column(fit.theta),
                            Rcpp::Named("cg_steps") = double(fit.cg_steps), Rcpp::Named("objective") = fit.objective);
}

}  // namespace

// The native functions behind the routines: the intake reads W, the core fits.
Rcpp::List BT_EM(Rcpp::S4 W, double a, double b, int maxit, double epsilon) {
  // One thread and no progress lines, as in the two functions below; `fit` is the way to ask for
  // either. The second 1 is the thread count for copying N.
  return em_result(quorvane::em_fit(read_comparison_matrix(W), a, b, maxit, epsilon, r_host(1, false)), 1);
}

Rcpp::List ILSR(Rcpp::S4 W, int maxit, double epsilon) {
  return ilsr_result(quorvane::ilsr_fit(read_comparison_matrix(W), maxit, epsilon, r_host(1, false)));
}

Rcpp::List BT_newton(Rcpp::S4 W, double a, double b, int maxit, double epsilon) {
  // `copy` is storage the intake may fill while reading W. It is declared here, outside the call,
  // so that it lives until the fit is over.
  WinsCopy copy;
  return newton_result(quorvane::newton_fit(read_wins_columns(W, copy), a, b, maxit, epsilon, r_host(1, false)), 1);
}

// The fits meet strongly connected graphs nearly always: a search forward and
// one back on the threads say so, and Tarjan's sequential search numbers the
// components only when there are several.
arma::uvec strong_components(Rcpp::S4 W, int threads) {
  WinsCopy copy;
  const quorvane::WinsColumns wins = read_wins_columns(W, copy);
  // Rows and columns have to stand for the same items before W can be read as a graph; this comes
  // before either search touches it.
  if (wins.n_rows != wins.n_cols) throw std::invalid_argument("W must be square");
  // The host is built just to turn the request into a thread count. A connected graph has one
  // component, so every item gets label 1 and the sequential search is skipped.
  if (quorvane::is_strongly_connected(wins, r_host(threads, false).threads))
    return arma::uvec(wins.n_rows, arma::fill::ones);
  return quorvane::component_labels(wins);
}

// Any of the three fits on `threads` threads, with progress printed when `trace`.
Rcpp::List fit(Rcpp::S4 W, const std::string& method, double a, double b, int maxit, double epsilon, int threads,
               bool trace) {
  // One host serves the fit and the conversion of its result, so `host.threads` below is the
  // resolved count and not the request, which may be 0.
  const Host host = r_host(threads, trace);
  if (method == "newton") {
    // Has to outlive both the fit and the reading of W, so it is a local of this branch and not a
    // temporary.
    WinsCopy copy;
    return newton_result(quorvane::newton_fit(read_wins_columns(W, copy), a, b, maxit, epsilon, host), host.threads);
  }
  if (method == "em")
    return em_result(quorvane::em_fit(read_comparison_matrix(W), a, b, maxit, epsilon, host), host.threads);
  if (method == "ilsr") return ilsr_result(quorvane::ilsr_fit(read_comparison_matrix(W), maxit, epsilon, host));
  // The method name is looked at after the arguments are converted but before W is read; Rcpp
  // turns the exception into an R error with this message.
  throw std::invalid_argument("unknown method \"" + method + "\": use \"newton\", \"em\" or \"ilsr\"");
}

// The fit of contests with covariates and/or Davidson's ties on `threads` threads.
Rcpp::List contests_fit(const quorvane::ContestData& contests, quorvane::item_t K,
                        const quorvane::ContestSettings& settings, int threads, bool trace) {
  const Host host = r_host(threads, trace);
  // `contests` points at data the caller keeps, and the hook in `settings`, when set, runs inside
  // this call. Both must stay alive until it returns.
  const quorvane::ContestFit fit = quorvane::fit_contests(contests, K, settings, host);
  // Parameters a model lacks are still listed, as empty columns, so the names in the list are the
  // same for every contest fit. The information, when asked for, is added by the caller.
  return Rcpp::List::create(
      Rcpp::Named("pi") = column(fit.pi), Rcpp::Named("iters") = fit.iterations,
      Rcpp::Named("converged") = fit.converged, Rcpp::Named("N") = totals_matrix(fit.totals, host.threads),
      Rcpp::Named("theta") = column(fit.theta), Rcpp::Named("cg_steps") = double(fit.cg_steps),
      Rcpp::Named("beta") = column(fit.beta), Rcpp::Named("log_tie") = fit.log_tie,
      Rcpp::Named("global_covariance") = fit.global_covariance, Rcpp::Named("boundary") = fit.boundary,
      Rcpp::Named("loglik") = fit.log_likelihood, Rcpp::Named("theta_fitted") = column(fit.theta_fitted),
      Rcpp::Named("gamma") = column(fit.gamma), Rcpp::Named("sigma") = fit.variance.sigma,
      Rcpp::Named("sigma_se") = fit.variance.sigma_se, Rcpp::Named("variance_iterations") = fit.variance.iterations,
      Rcpp::Named("variance_boundary") = fit.variance.boundary, Rcpp::Named("variance_exact") = fit.variance.exact,
      Rcpp::Named("solution") = column(fit.solution));
}

// The answer to an information request as R gets it.
Rcpp::List information_result(const quorvane::InformationAnswer& answer, const quorvane::InformationRequest& request) {
  using Kind = quorvane::InformationRequest::Kind;
  // Which fields of the answer are meaningful depends on the kind of the request, so the kind is
  // tested and the fields are not inspected.
  if (request.kind == Kind::columns)
    return Rcpp::List::create(Rcpp::Named("covariance") = answer.columns, Rcpp::Named("cg_steps") = answer.cg_steps);
  if (request.kind == Kind::contrasts)
    return Rcpp::List::create(Rcpp::Named("variance") = column(answer.contrasts),
                              Rcpp::Named("cg_steps") = answer.cg_steps);
  // What remains is the request for variances, which come as estimates with their standard errors
  // and the probes spent on them. `cg_steps` is taken from the answer, as in the two cases above.
  const quorvane::VarianceEstimate& estimate = answer.variances;
  return Rcpp::List::create(Rcpp::Named("variance") = column(estimate.variance),
                            Rcpp::Named("standard_error") = column(estimate.standard_error),
                            Rcpp::Named("probes") = estimate.probes, Rcpp::Named("total_probes") = estimate.total_probes,
                            Rcpp::Named("deflation") = estimate.deflation, Rcpp::Named("cg_steps") = answer.cg_steps,
                            Rcpp::Named("exact") = estimate.exact, Rcpp::Named("exact_items") = estimate.exact_items);
}

extern "C" {

SEXP Quorvane_BT_EM(SEXP W, SEXP a, SEXP b, SEXP maxit, SEXP epsilon) {
  // Opens the try block that END_RCPP closes. Conversions belong between the two: a C++ exception
  // that left this C function would not be caught by R.
  BEGIN_RCPP
  Rcpp::RObject result;
  // Loads R's random number state and stores it again on leaving. It is declared after `result`
  // and so destroyed before it, which keeps the result protected from R's garbage collector while
  // the state is written back.
  Rcpp::RNGScope rng_scope;
  Rcpp::S4 W_(W);
  const double a_ = Rcpp::as<double>(a);
  const double b_ = Rcpp::as<double>(b);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double epsilon_ = Rcpp::as<double>(epsilon);
  result = BT_EM(W_, a_, b_, maxit_, epsilon_);
  return result;
  END_RCPP
}

SEXP Quorvane_btprob_vec(SEXP pi) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  // The conversion copies the R vector, so the native function may overwrite its argument without
  // changing the caller's object.
  arma::vec pi_ = Rcpp::as<arma::vec>(pi);
  result = Rcpp::wrap(quorvane::btprob_vec(std::move(pi_)));
  return result;
  END_RCPP
}

SEXP Quorvane_fitted_vec(SEXP pi, SEXP N) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  arma::vec pi_ = Rcpp::as<arma::vec>(pi);
  // N goes through the intake's own reader instead of a plain Rcpp conversion. Both arguments are
  // then moved, since neither is needed after the call.
  arma::sp_mat N_ = as_count_matrix(N);
  result = Rcpp::wrap(quorvane::fitted_vec(std::move(pi_), std::move(N_)));
  return result;
  END_RCPP
}

SEXP Quorvane_ILSR(SEXP W, SEXP maxit, SEXP epsilon) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::S4 W_(W);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double epsilon_ = Rcpp::as<double>(epsilon);
  result = ILSR(W_, maxit_, epsilon_);
  return result;
  END_RCPP
}

SEXP Quorvane_components(SEXP W, SEXP threads) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::S4 W_(W);
  const int threads_ = Rcpp::as<int>(threads);
  // Going through a standard vector gives R a plain numeric vector; an Armadillo vector would
  // arrive as a one-column matrix.
  result = Rcpp::wrap(arma::conv_to<std::vector<double> >::from(strong_components(W_, threads_)));
  return result;
  END_RCPP
}

SEXP Quorvane_BT_newton(SEXP W, SEXP a, SEXP b, SEXP maxit, SEXP epsilon) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::S4 W_(W);
  const double a_ = Rcpp::as<double>(a);
  const double b_ = Rcpp::as<double>(b);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double epsilon_ = Rcpp::as<double>(epsilon);
  result = BT_newton(W_, a_, b_, maxit_, epsilon_);
  return result;
  END_RCPP
}

SEXP Quorvane_fit(SEXP W, SEXP method, SEXP a, SEXP b, SEXP maxit, SEXP epsilon, SEXP threads, SEXP trace) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::S4 W_(W);
  const std::string method_ = Rcpp::as<std::string>(method);
  const double a_ = Rcpp::as<double>(a);
  const double b_ = Rcpp::as<double>(b);
  const int maxit_ = Rcpp::as<int>(maxit);
  const double epsilon_ = Rcpp::as<double>(epsilon);
  // A value below 1 asks for the default, and a larger one is cut to what is available; both
  // happen in `r_host`.
  const int threads_ = Rcpp::as<int>(threads);
  const bool trace_ = Rcpp::as<bool>(trace);
  result = fit(W_, method_, a_, b_, maxit_, epsilon_, threads_, trace_);
  return result;
  END_RCPP
}

// The thread count comes from the host and not from the R argument, so a default request, the
// upper limit and the forked-child rule have been applied by the time a solver sees it.
static quorvane::SolveSettings as_solve_settings(SEXP tolerance, const Host& host) {
  quorvane::SolveSettings settings;
  settings.tolerance = read_positive(tolerance, "tolerance");
  settings.threads = host.threads;
  return settings;
}

SEXP Quorvane_centred_covariance(SEXP N, SEXP theta, SEXP extra_diagonal, SEXP items, SEXP tolerance, SEXP threads) {
  BEGIN_RCPP
  quorvane::ComparisonTotals N_ = read_comparison_totals(N);
  // K columns have K + 1 start offsets. K is taken here because the checks of the arguments below
  // depend on it and `N_` is moved away later.
  const std::size_t K = N_.column_start.size() - 1;
  const arma::vec theta_ = read_log_strengths(theta, K);
  const arma::vec extra_ = read_extra_diagonal(extra_diagonal, K);
  const std::vector<std::uint32_t> items_ = read_item_positions(items, K);
  const Host host = r_host(read_count(threads, "threads", 0), false);
  // The solver reports its work to this meter through the callback below. The meter was given the
  // host, and with it the way to ask R about an interrupt.
  quorvane::InterruptMeter interrupt(host);
  // Filled in by the call that follows, so it has to be read after that call and not in the same
  // expression.
  int cg_steps = 0;
  // `N_` is given up here so that the totals need not be copied; it must not be used afterwards.
  arma::mat covariance = quorvane::centred_covariance_columns(std::move(N_), theta_, extra_, items_,
                                                             as_solve_settings(tolerance, host),
                                                             [&](double work) { interrupt.add(work); }, cg_steps);
  return Rcpp::List::create(Rcpp::Named("covariance") = covariance, Rcpp::Named("cg_steps") = cg_steps);
  END_RCPP
}

SEXP Quorvane_centred_variances(SEXP N, SEXP theta, SEXP extra_diagonal, SEXP relative_error, SEXP min_probes,
                                SEXP max_probes, SEXP seed, SEXP tolerance, SEXP threads) {
  BEGIN_RCPP
  quorvane::ComparisonTotals N_ = read_comparison_totals(N);
  const std::size_t K = N_.column_start.size() - 1;
  const arma::vec theta_ = read_log_strengths(theta, K);
  const arma::vec extra_ = read_extra_diagonal(extra_diagonal, K);
  const double relative_error_ = read_positive(relative_error, "relative_error");
  // Each of the two counts has to be at least 1; the intake names the offending argument in its
  // error.
  const int min_probes_ = read_count(min_probes, "min_probes", 1), max_probes_ = read_count(max_probes, "max_probes", 1);
  // The random draws are set by this argument, so there is no RNGScope here and R's own random
  // number state is neither loaded nor stored. The count is read as an int and widened to the type
  // the estimator takes.
  const std::uint64_t seed_ = std::uint64_t(read_count(seed, "seed", 0));
  const Host host = r_host(read_count(threads, "threads", 0), false);
  quorvane::InterruptMeter interrupt(host);
  const quorvane::VarianceEstimate estimate = quorvane::estimate_centred_variances(
      std::move(N_), theta_, extra_, relative_error_, min_probes_, max_probes_, seed_, as_solve_settings(tolerance, host),
      [&](double work) { interrupt.add(work); });
  // The two estimates go out as plain vectors, whereas `information_result` returns the same
  // quantities as one-column matrices.
  return Rcpp::List::create(Rcpp::Named("variance") = Rcpp::NumericVector(estimate.variance.begin(), estimate.variance.end()),
                            Rcpp::Named("standard_error") = Rcpp::NumericVector(estimate.standard_error.begin(),
                                                                                 estimate.standard_error.end()),
                            Rcpp::Named("probes") = estimate.probes,
                            Rcpp::Named("total_probes") = estimate.total_probes,
                            Rcpp::Named("deflation") = estimate.deflation, Rcpp::Named("cg_steps") = estimate.cg_steps,
                            Rcpp::Named("exact") = estimate.exact, Rcpp::Named("exact_items") = estimate.exact_items);
  END_RCPP
}

SEXP Quorvane_contrast_variances(SEXP N, SEXP theta, SEXP extra_diagonal, SEXP first, SEXP second, SEXP tolerance,
                                  SEXP threads) {
  BEGIN_RCPP
  quorvane::ComparisonTotals N_ = read_comparison_totals(N);
  const std::size_t K = N_.column_start.size() - 1;
  const arma::vec theta_ = read_log_strengths(theta, K);
  const arma::vec extra_ = read_extra_diagonal(extra_diagonal, K);
  const std::vector<std::uint32_t> first_ = read_item_positions(first, K), second_ = read_item_positions(second, K);
  // The contrasts are formed by position, item first[k] against second[k], so the two lists have
  // to run in step.
  if (first_.size() != second_.size()) throw std::invalid_argument("first and second must have the same length");
  const Host host = r_host(read_count(threads, "threads", 0), false);
  quorvane::InterruptMeter interrupt(host);
  int cg_steps = 0;
  // Kept in a variable because both the building of the matrix and the solves below use it.
  const quorvane::SolveSettings settings = as_solve_settings(tolerance, host);
  // The information matrix is built from `N_`, which is consumed, and handed over as a temporary
  // that lasts for the whole call.
  const arma::vec variance = quorvane::contrast_variances(
      quorvane::information_matrix(std::move(N_), theta_, extra_, settings.threads), first_, second_, arma::mat(), settings,
      [&](double work) { interrupt.add(work); }, cg_steps);
  return Rcpp::List::create(Rcpp::Named("variance") = column(variance), Rcpp::Named("cg_steps") = cg_steps);
  END_RCPP
}

SEXP Quorvane_contests(SEXP first, SEXP second, SEXP pattern, SEXP covariates, SEXP first_wins, SEXP second_wins,
                       SEXP ties, SEXP K, SEXP davidson, SEXP ridge, SEXP ridge_coefficients, SEXP Z, SEXP sigma,
                       SEXP maxit, SEXP epsilon, SEXP threads, SEXP trace, SEXP start, SEXP information) {
  BEGIN_RCPP
  ContestArguments contests;
  // Fills the object in place. Its `data` part holds pointers into arrays kept elsewhere, so
  // `contests` and the R arguments have to stay alive until the fit has returned.
  read_contest_arguments(contests, first, second, pattern, covariates, first_wins, second_wins, ties, K, davidson,
                         ridge, ridge_coefficients, Z, sigma, maxit, epsilon);
  // A reference, so that the start and the hook set below reach the settings the arguments object
  // holds.
  quorvane::ContestSettings& settings = contests.settings;
  // NULL leaves `settings.start` empty, and the model then uses its own start. An integer vector
  // is refused, not converted.
  if (!Rf_isNull(start)) {
    if (!Rf_isReal(start)) throw std::invalid_argument("start: a numeric vector, the solution of an earlier fit");
    const Rcpp::NumericVector start_(start);
    // R's missing value is a NaN in a numeric vector, so this test refuses NA together with NaN
    // and the infinities.
    for (double v : start_)
      if (!std::isfinite(v)) throw std::invalid_argument("start: must be finite");
    settings.start = arma::vec(start_.begin(), start_.size());
  }
  const int threads_ = Rcpp::as<int>(threads);
  // the fit's information at its solution, when asked
  quorvane::InformationRequest request;
  // The hook writes here while the fit runs and the result is read after it, so the answer is
  // declared outside the hook.
  quorvane::InformationAnswer answer;
  const bool asked = !Rf_isNull(information);
  if (asked) {
    // Read before the fit, so that a malformed request is reported at once and not after a long
    // computation.
    request = read_information_request(information, std::size_t(contests.K), threads_);
    // The solved model exists just inside the fit, so the question is answered from there. The
    // hook holds references to locals of this function, which is sound because the fit calls it
    // before returning. `scale` is passed on because the model's counts may be multiplied: with a
    // factor of 2 the information doubles and its inverse halves.
    settings.at_optimum = [&](quorvane::NewtonModel& model, double scale) {
      // A host of its own, without trace, so that no progress lines of the fit's kind come from
      // the solves for the information.
      const Host host = r_host(threads_, false);
      quorvane::InterruptMeter interrupt(host);
      // The request was read with the raw thread argument, which may be 0; here it gets the
      // resolved count.
      request.settings.threads = host.threads;
      answer = quorvane::answer_information(model, scale, request, [&](double work) { interrupt.add(work); });
    };
  }
  Rcpp::List fit = contests_fit(contests.data, contests.K, settings, threads_, Rcpp::as<bool>(trace));
  // Adds an element to the list. Without a request the name is absent altogether, not NULL.
  if (asked) fit["information"] = information_result(answer, request);
  return fit;
  END_RCPP
}

// The Plackett-Luce fit of rankings, and the information at its solution
// when asked (as Quorvane_contests answers it).
SEXP Quorvane_rankings(SEXP item, SEXP size, SEXP ranked, SEXP weight, SEXP K, SEXP a, SEXP b, SEXP ridge,
                       SEXP maxit, SEXP epsilon, SEXP threads, SEXP trace, SEXP start, SEXP information) {
  BEGIN_RCPP
  const int threads_ = read_count(threads, "threads", 0);
  const quorvane::Rankings rankings = read_rankings(item, size, ranked, weight, K, r_host(threads_, false).threads);
  quorvane::RankingSettings settings;
  settings.a = read_positive(a, "a");
  settings.b = read_non_negative(b, "b");
  settings.ridge = read_non_negative(ridge, "ridge");
  settings.maxit = read_count(maxit, "maxit", 0);
  settings.epsilon = read_non_negative(epsilon, "epsilon");
  if (!Rf_isNull(start)) settings.start = read_log_strengths(start, rankings.K);
  quorvane::InformationRequest request;
  quorvane::InformationAnswer answer;
  const bool asked = !Rf_isNull(information);
  if (asked) {
    request = read_information_request(information, std::size_t(rankings.K), threads_);
    settings.at_optimum = [&](quorvane::NewtonModel& model) {
      const Host host = r_host(threads_, false);
      quorvane::InterruptMeter interrupt(host);
      request.settings.threads = host.threads;
      answer = quorvane::answer_information(model, 1, request, [&](double work) { interrupt.add(work); });
    };
  }
  const quorvane::RankingFit fit = quorvane::plackett_luce_fit(rankings, settings, r_host(threads_, read_flag(trace, "trace")));
  Rcpp::List result = Rcpp::List::create(
      Rcpp::Named("theta") = column(fit.theta), Rcpp::Named("loglik") = fit.loglik,
      Rcpp::Named("objective") = fit.objective, Rcpp::Named("iters") = fit.iterations,
      Rcpp::Named("converged") = fit.converged, Rcpp::Named("cg_steps") = double(fit.cg_steps));
  if (asked) result["information"] = information_result(answer, request);
  return result;
  END_RCPP
}

// The Plackett-Luce model's derivatives at theta, and its Hessian's product with v.
SEXP Quorvane_ranking_derivatives(SEXP item, SEXP size, SEXP ranked, SEXP weight, SEXP K, SEXP theta, SEXP v,
                                  SEXP threads) {
  BEGIN_RCPP
  const quorvane::Rankings rankings = read_rankings(item, size, ranked, weight, K);
  // `v` goes through the same reader as `theta`, with the same K, so the Hessian is multiplied by
  // a vector of matching length.
  const arma::vec theta_ = read_log_strengths(theta, rankings.K), v_ = read_log_strengths(v, rankings.K);
  const Host host = r_host(read_count(threads, "threads", 0), false);
  const quorvane::RankingDerivatives d = quorvane::ranking_derivatives(rankings, 1, 0, theta_, v_, host.threads);
  return Rcpp::List::create(Rcpp::Named("objective") = d.objective, Rcpp::Named("gradient") = column(d.gradient),
                            Rcpp::Named("diagonal") = column(d.diagonal), Rcpp::Named("product") = column(d.product));
  END_RCPP
}

// The intake's checks of rankings position by position: each ranking's size
// and number ranked, the positions (1-based) of repeated items and of ties,
// and whether the positions are in the order the fits read.
SEXP Quorvane_ranking_checks(SEXP ranking, SEXP item, SEXP place, SEXP K, SEXP count, SEXP threads) {
  BEGIN_RCPP
  const Host host = r_host(read_count(threads, "threads", 0), false);
  const RankingPositions p = read_ranking_positions(ranking, item, place, K, count, host.threads);
  const quorvane::RankingCheck c =
      p.int_place ? quorvane::check_rankings(p.ranking, p.item, p.int_place, p.positions, p.K, p.count, 1, host.threads)
                  : quorvane::check_rankings(p.ranking, p.item, p.double_place, p.positions, p.K, p.count, 1,
                                             host.threads);
  const auto one_based = [](const std::vector<std::size_t>& at) {
    Rcpp::NumericVector out(at.size());
    for (std::size_t q = 0; q < at.size(); ++q) out[R_xlen_t(q)] = double(at[q] + 1);
    return out;
  };
  return Rcpp::List::create(Rcpp::Named("size") = Rcpp::wrap(c.size), Rcpp::Named("ranked") = Rcpp::wrap(c.ranked),
                            Rcpp::Named("repeated") = one_based(c.repeated), Rcpp::Named("tied") = one_based(c.tied),
                            Rcpp::Named("ordered") = c.ordered);
  END_RCPP
}

// The rankings of a column of ids that come in runs, ids non-decreasing: each
// row's ranking and each ranking's first row (both 1-based); NULL when the ids
// decrease somewhere.
SEXP Quorvane_ranking_runs(SEXP id, SEXP threads) {
  BEGIN_RCPP
  const Host host = r_host(read_count(threads, "threads", 0), false);
  const RankingIds ids = read_ranking_ids(id, host.threads);
  Rcpp::IntegerVector run(Rcpp::no_init(R_xlen_t(ids.m)));
  std::vector<std::size_t> first;
  const bool in_runs = ids.ints ? quorvane::ranking_runs(ids.ints, ids.m, run.begin(), first, host.threads)
                                : quorvane::ranking_runs(ids.reals, ids.m, run.begin(), first, host.threads);
  if (!in_runs) return R_NilValue;
  Rcpp::IntegerVector starts(R_xlen_t(first.size()));
  for (std::size_t k = 0; k < first.size(); ++k) starts[R_xlen_t(k)] = int(first[k] + 1);
  return Rcpp::List::create(Rcpp::Named("run") = run, Rcpp::Named("first") = starts);
  END_RCPP
}

// A numeric column's NA, range and wholeness, for the intake's checks.
SEXP Quorvane_value_summary(SEXP x, SEXP threads) {
  BEGIN_RCPP
  const NumericColumn column = read_numeric_column(x, "x");
  const Host host = r_host(read_count(threads, "threads", 0), false);
  const quorvane::ValueSummary v = column.ints ? quorvane::value_summary(column.ints, column.m, host.threads)
                                               : quorvane::value_summary(column.reals, column.m, host.threads);
  return Rcpp::List::create(Rcpp::Named("na") = v.na, Rcpp::Named("min") = v.least, Rcpp::Named("max") = v.greatest,
                            Rcpp::Named("whole") = v.whole);
  END_RCPP
}

// The strong components of the rankings' "ranked above" graph.
SEXP Quorvane_ranking_components(SEXP item, SEXP size, SEXP ranked, SEXP weight, SEXP K, SEXP threads) {
  BEGIN_RCPP
  const Host host = r_host(read_count(threads, "threads", 0), false);
  const quorvane::Rankings rankings = read_rankings(item, size, ranked, weight, K, host.threads);
  return Rcpp::wrap(arma::conv_to<std::vector<double>>::from(quorvane::ranking_components(rankings, host.threads)));
  END_RCPP
}

// The log-likelihood of each ranking at the log-strengths theta.
SEXP Quorvane_ranking_loglik(SEXP item, SEXP size, SEXP ranked, SEXP K, SEXP theta, SEXP threads) {
  BEGIN_RCPP
  const quorvane::Rankings rankings = read_rankings(item, size, ranked, R_NilValue, K);
  const arma::vec theta_ = read_log_strengths(theta, rankings.K);
  const Host host = r_host(read_count(threads, "threads", 0), false);
  // One value per ranking, in a one-column matrix. No weights were passed when the rankings were
  // read, so a caller who has weights must apply them.
  return column(quorvane::ranking_log_likelihoods(rankings, theta_, host.threads));
  END_RCPP
}

// The bootstrap of a fit. `data` holds the plain model's W, a, b, maxit and
// epsilon, or the arguments of Quorvane_contests by name, or only the cells'
// multiplicities m (the draws are then the replicates); `start` the fit's
// log-strengths (plain) or its solution (contests).
SEXP Quorvane_bootstrap(SEXP data, SEXP start, SEXP by_row, SEXP replicates, SEXP type, SEXP seed, SEXP reference,
                        SEXP summary, SEXP probabilities, SEXP top, SEXP threads) {
  BEGIN_RCPP
  quorvane::BootstrapSettings settings;
  // The name given to the reader is the one that appears in the error message, hence "R" and not
  // the name used here.
  settings.replicates = read_count(replicates, "R", 0);
  settings.seed = std::uint64_t(read_count(seed, "seed", 0));
  // The word "contests" selects multinomial resampling, and it is independent of which model
  // `data` describes. Any other word than the three is an error.
  const std::string kind = Rcpp::as<std::string>(type);
  if (kind == "contests") settings.type = quorvane::Resampling::multinomial;
  else if (kind == "poisson") settings.type = quorvane::Resampling::poisson;
  else if (kind == "none") settings.type = quorvane::Resampling::none;
  else throw std::invalid_argument("type: \"contests\", \"poisson\" or \"none\"");
  // Items count from 1 in R, so 3 becomes 2; 0 becomes -1, which is no item's position.
  settings.reference = long(read_count(reference, "reference", 0)) - 1;
  settings.summary = read_flag(summary, "summary");
  if (TYPEOF(probabilities) != REALSXP) throw std::invalid_argument("probabilities: a numeric vector is needed");
  settings.probabilities = Rcpp::as<std::vector<double>>(probabilities);
  // Written as a negated conjunction so that a NaN, for which both comparisons are false, is
  // refused too.
  for (double p : settings.probabilities)
    if (!(p >= 0 && p <= 1)) throw std::invalid_argument("probabilities: each from 0 to 1");
  settings.top = read_count(top, "top", 1);
  // Read and checked for every model, but passed on in the contests branch alone.
  const bool rows = read_flag(by_row, "by_row");
  if (TYPEOF(start) != REALSXP) throw std::invalid_argument("start: a numeric vector is needed");
  const arma::vec start_ = Rcpp::as<arma::vec>(start);
  const Host host = r_host(read_count(threads, "threads", 0), false);
  quorvane::BootstrapResult result;
  SEXP names = Rf_getAttrib(data, R_NamesSymbol);
  // The name of the first element decides which model `data` holds, so the order of the list
  // matters there: W, m or item has to come first for its branch. A list without names gives an
  // empty string and ends in the contests branch, where the elements are looked up by name.
  const std::string model = TYPEOF(data) == VECSXP && TYPEOF(names) == STRSXP && Rf_xlength(data) > 0
                                ? std::string(CHAR(STRING_ELT(names, 0))) : std::string();
  if (model == "m") {
    SEXP m = list_element(data, "m");
    if (TYPEOF(m) != REALSXP) throw std::invalid_argument("m: a numeric vector is needed");
    // Overrides the caller's choice, because here the draws are the result; with the summary left
    // on, the list below would return NULL in their place.
    settings.summary = false;
    result.replicates = quorvane::bootstrap_counts(Rcpp::as<std::vector<double>>(m), settings, host);
  } else if (model == "W") {
    // Lives to the end of this branch, and so through all the refits made from `W`.
    WinsCopy copy;
    const quorvane::WinsColumns W = read_wins_columns(Rcpp::S4(list_element(data, "W")), copy);
    result = quorvane::bootstrap_pairs(W, read_positive(list_element(data, "a"), "a"),
                                       read_non_negative(list_element(data, "b"), "b"),
                                       read_count(list_element(data, "maxit"), "maxit", 0),
                                       read_non_negative(list_element(data, "epsilon"), "epsilon"), start_, settings,
                                       host);
  } else if (model == "item") {
    // Shortens the lookup of elements by name; after the first element their order in the list is
    // free.
    const auto at = [&](const char* name) { return list_element(data, name); };
    const quorvane::Rankings rankings = read_rankings(at("item"), at("size"), at("ranked"), at("weight"), at("K"));
    quorvane::RankingSettings fit;
    fit.a = read_positive(at("a"), "a");
    fit.b = read_non_negative(at("b"), "b");
    fit.ridge = read_non_negative(at("ridge"), "ridge");
    fit.maxit = read_count(at("maxit"), "maxit", 0);
    fit.epsilon = read_non_negative(at("epsilon"), "epsilon");
    // An empty start is left out instead of being read, since the reader expects one value per
    // item.
    if (start_.n_elem) fit.start = read_log_strengths(start, rankings.K);
    result = quorvane::bootstrap_rankings(rankings, fit, settings, host);
  } else {
    // Has to stay in scope until the bootstrap is done, as the contests are read through the
    // pointers in its `data` part.
    ContestArguments contests;
    const auto at = [&](const char* name) { return list_element(data, name); };
    read_contest_arguments(contests, at("first"), at("second"), at("pattern"), at("covariates"), at("first_wins"),
                           at("second_wins"), at("ties"), at("K"), at("davidson"), at("ridge"),
                           at("ridge_coefficients"), at("Z"), at("sigma"), at("maxit"), at("epsilon"));
    // Assigned without a test for length: an empty vector means the model's own start, as in a
    // single fit.
    contests.settings.start = start_;
    result = quorvane::bootstrap_contests(contests.data, contests.K, contests.settings, rows, settings, host);
  }
  Rcpp::IntegerVector failed(result.failed.begin(), result.failed.end());
  // Replicates are numbered from 0 in the native result and from 1 in R, so failures at 0 and 7
  // are reported as 1 and 8. With no failures the vector stays empty.
  failed = failed + 1;
  // The replicates are returned when no summary was asked for and are NULL otherwise. The other
  // elements are present for every model, empty where the branch taken did not fill them.
  return Rcpp::List::create(
      Rcpp::Named("replicates") = settings.summary ? R_NilValue : Rcpp::wrap(result.replicates),
      Rcpp::Named("quantiles") = result.quantiles, Rcpp::Named("mean") = column(result.mean),
      Rcpp::Named("sd") = column(result.sd), Rcpp::Named("rank_quantiles") = result.rank_quantiles,
      Rcpp::Named("first") = column(result.first), Rcpp::Named("top") = column(result.top),
      Rcpp::Named("failed") = failed, Rcpp::Named("failure") = result.failure);
  END_RCPP
}

// The 64-bit FNV-1a checksum of a raw vector, as 16 hexadecimal digits.
SEXP Quorvane_fnv1a64(SEXP bytes) {
  BEGIN_RCPP
  Rcpp::RawVector bytes_(bytes);
  // Sixteen digits and the terminating zero byte. The format pads with zeros, so a checksum of
  // 0x1f still gives 16 characters, 14 zeros and then 1f.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(quorvane::fnv1a64(RAW(bytes_), std::size_t(bytes_.size()))));
  // A string, because R has no 64-bit integer and a double holds integers exactly up to 53 bits.
  return Rcpp::wrap(std::string(hex));
  END_RCPP
}

static const R_CallMethodDef call_routines[] = {
    {"Quorvane_BT_EM", (DL_FUNC)&Quorvane_BT_EM, 5},
    {"Quorvane_btprob_vec", (DL_FUNC)&Quorvane_btprob_vec, 1},
    {"Quorvane_fitted_vec", (DL_FUNC)&Quorvane_fitted_vec, 2},
    {"Quorvane_ILSR", (DL_FUNC)&Quorvane_ILSR, 3},
    {"Quorvane_components", (DL_FUNC)&Quorvane_components, 2},
    {"Quorvane_BT_newton", (DL_FUNC)&Quorvane_BT_newton, 5},
    {"Quorvane_fit", (DL_FUNC)&Quorvane_fit, 8},
    {"Quorvane_centred_covariance", (DL_FUNC)&Quorvane_centred_covariance, 6},
    {"Quorvane_centred_variances", (DL_FUNC)&Quorvane_centred_variances, 9},
    {"Quorvane_contests", (DL_FUNC)&Quorvane_contests, 19},
    {"Quorvane_contrast_variances", (DL_FUNC)&Quorvane_contrast_variances, 7},
    {"Quorvane_bootstrap", (DL_FUNC)&Quorvane_bootstrap, 11},
    {"Quorvane_rankings", (DL_FUNC)&Quorvane_rankings, 14},
    {"Quorvane_ranking_loglik", (DL_FUNC)&Quorvane_ranking_loglik, 6},
    {"Quorvane_ranking_derivatives", (DL_FUNC)&Quorvane_ranking_derivatives, 8},
    {"Quorvane_ranking_components", (DL_FUNC)&Quorvane_ranking_components, 6},
    {"Quorvane_fnv1a64", (DL_FUNC)&Quorvane_fnv1a64, 1},
    {"Quorvane_ranking_checks", (DL_FUNC)&Quorvane_ranking_checks, 6},
    {"Quorvane_ranking_runs", (DL_FUNC)&Quorvane_ranking_runs, 2},
    {"Quorvane_value_summary", (DL_FUNC)&Quorvane_value_summary, 2},
    {NULL, NULL, 0}};

// R finds this function by its name, R_init_ followed by the library's name, and runs it once when
// the library is loaded.
void R_init_Quorvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  // Turns off the search for symbols by name in this library, so a routine that is missing from
  // the table cannot be reached from R.
  R_useDynamicSymbols(dll, FALSE);
#ifndef _WIN32
  // The handler goes in the third place, the one run in the child; nothing is needed before the
  // fork or in the parent. Registering it at load time covers each later fork, and Windows is left
  // out as it has no fork().
  pthread_atfork(nullptr, nullptr, note_forked_child);
#endif
}

}  // extern "C"
