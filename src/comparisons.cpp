// The comparison structure and the pieces every fit shares.
#include "quorvane.h"

#include <algorithm>
#include <cmath>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quorvane {

namespace {

// Offsets from per-item counts.
template <class Counts, class Offsets>
void prefix_offsets(const Counts& count, Offsets& start) {
  start.resize(count.size() + 1);
  start[0] = 0;
  for (std::size_t i = 0; i < count.size(); ++i) start[i + 1] = start[i] + count[i];
}

// f(q, list) for every q in [0, n) on threads, in chunks of `chunk`, each
// thread appending what it finds to its own list of `found` (cleared first:
// a team may have fewer threads than asked).
template <class F>
void find_on_threads(long n, int threads, int chunk, std::vector<std::vector<item_t>>& found, F&& f) {
  for (auto& mine : found) mine.clear();
  RegionErrors errors;  // a push_back may fail to allocate
#pragma omp parallel num_threads(threads)
  {
#ifdef _OPENMP
    std::vector<item_t>& mine = found[omp_get_thread_num()];
#else
    std::vector<item_t>& mine = found[0];
#endif
#pragma omp for schedule(dynamic, chunk)
    for (long q = 0; q < n; ++q) errors.run([&] { f(q, mine); });
  }
  errors.rethrow();
}

// Breadth-first search from `root` along the lists next[start[j] .. start[j + 1])
// of each item j reached, level by level, appending each level to `order`. A
// large level is split among threads (each item claimed once, by an atomic
// exchange) and, when `sorted`, put in increasing order, so that the order is
// the same for any number of threads; a small one is walked on this thread, so
// that long chains cost no more than a plain search.
template <class Offset, class Index>
void search_levels(item_t root, const Offset* start, const Index* next, int threads, bool sorted,
                   std::vector<char>& seen, std::vector<item_t>& order, std::vector<std::vector<item_t>>& found) {
  seen[root] = 1;
  std::size_t level_begin = order.size();
  order.push_back(root);
  while (level_begin < order.size()) {
    const std::size_t level_end = order.size();
    const std::size_t size = level_end - level_begin;
    if (threads <= 1 || size < 4096) {
      for (std::size_t q = level_begin; q < level_end; ++q) {
        const item_t j = order[q];
        for (Offset k = start[j]; k < start[j + 1]; ++k) {
          const item_t i = item_t(next[k]);
          if (!seen[i]) {
            seen[i] = 1;
            order.push_back(i);
          }
        }
      }
      if (sorted) std::sort(order.begin() + level_end, order.end());
    } else {
      find_on_threads(long(size), threads, 256, found, [&](long q, std::vector<item_t>& mine) {
        const item_t j = order[level_begin + std::size_t(q)];
        for (Offset k = start[j]; k < start[j + 1]; ++k) {
          const item_t i = item_t(next[k]);
          if (!seen[i] && __atomic_exchange_n(&seen[i], char(1), __ATOMIC_RELAXED) == 0) mine.push_back(i);
        }
      });
      for (const auto& mine : found) order.insert(order.end(), mine.begin(), mine.end());
      if (sorted) std::sort(order.begin() + level_end, order.end());
    }
    level_begin = level_end;
  }
}

// True when every item is reached from item 0 along the lists
// next[start[j] .. start[j + 1]), level by level. A level whose frontier holds
// a good share of the items is searched bottom-up, from the reverse lists
// prev[prev_start[i] ..]: each item not yet reached looks for one of the
// frontier among the items that lead to it and stops at the first, so that
// the large middle levels of a well-connected graph cost a short look per
// item and write no mark that other threads read (Beamer's
// direction-optimising search). Other levels go top-down as search_levels()
// does. Which items a level reaches does not depend on the threads.
template <class Offset, class Index, class ReverseOffset, class ReverseIndex>
bool reaches_all(item_t K, const Offset* start, const Index* next, const ReverseOffset* prev_start,
                 const ReverseIndex* prev, int threads) {
  if (K == 0) return true;
  // the level at which each item was reached, from 1 at item 0; 0 for none
  std::vector<std::uint32_t> level(K, 0);
  const auto level_of = [&](std::size_t i) { return __atomic_load_n(&level[i], __ATOMIC_RELAXED); };
  level[0] = 1;
  std::vector<item_t> frontier{0};
  std::vector<std::vector<item_t>> found(std::size_t(std::max(threads, 1)));
  std::size_t reached = 1;
  constexpr item_t items_a_block = 2048;  // the bottom-up steps' share of work: degrees vary
  const long blocks = long((std::size_t(K) + items_a_block - 1) / items_a_block);
  for (std::uint32_t depth = 1; !frontier.empty(); ++depth) {
    const std::size_t size = frontier.size();
    const std::uint32_t here = depth + 1;
    if (threads > 1 && size >= K / 16 && size >= 4096) {
      find_on_threads(blocks, threads, 1, found, [&](long b, std::vector<item_t>& mine) {
        for (item_t i = item_t(b) * items_a_block, end = std::min(K, i + items_a_block); i < end; ++i) {
          if (level[i] != 0) continue;
          for (ReverseOffset k = prev_start[i]; k < prev_start[i + 1]; ++k)
            if (level_of(std::size_t(prev[k])) == depth) {
              __atomic_store_n(&level[i], here, __ATOMIC_RELAXED);
              mine.push_back(i);
              break;
            }
        }
      });
    } else if (threads <= 1 || size < 4096) {
      for (auto& mine : found) mine.clear();
      for (item_t j : frontier)
        for (Offset k = start[j]; k < start[j + 1]; ++k) {
          const item_t i = item_t(next[k]);
          if (level[i] == 0) {
            level[i] = here;
            found[0].push_back(i);
          }
        }
    } else {
      find_on_threads(long(size), threads, 256, found, [&](long q, std::vector<item_t>& mine) {
        const item_t j = frontier[std::size_t(q)];
        for (Offset k = start[j]; k < start[j + 1]; ++k) {
          const item_t i = item_t(next[k]);
          if (level_of(i) == 0 && __atomic_exchange_n(&level[i], here, __ATOMIC_RELAXED) == 0) mine.push_back(i);
        }
      });
    }
    frontier.clear();
    for (const auto& mine : found) frontier.insert(frontier.end(), mine.begin(), mine.end());
    reached += frontier.size();
  }
  return reached == K;
}

// W' in compressed columns (row r of W, columns ascending), with 32-bit
// indices; self-comparisons left out.
struct Transposed {
  std::vector<std::size_t> start;
  buffer<item_t> col;
  buffer<double> value;
};

// The columns are cut into one run per thread; each run counts its entries in
// every row, so each row's entries from earlier runs come first and every run
// writes its own positions: the rows come out sorted, with no atomics, and the
// same for any number of threads. Values only when asked for.
template <class Offset, class Index>
Transposed transpose(item_t K, const Offset* col_ptrs, const Index* rows, const double* values, int threads) {
  Transposed t;
  const std::size_t entries = K ? std::size_t(col_ptrs[K]) : 0;
  const int runs = std::max(1, std::min(threads, int(K / 4096) + 1));
  std::vector<std::size_t> run_first(runs + 1);
  for (int r = 0; r <= runs; ++r) {  // runs of about equal entries
    const std::size_t target = entries * std::size_t(r) / std::size_t(runs);
    run_first[r] = r == runs ? K : std::size_t(std::lower_bound(col_ptrs, col_ptrs + K, Offset(target)) - col_ptrs);
  }
  std::vector<std::vector<item_t>> in_run(runs, std::vector<item_t>(K, 0));
#pragma omp parallel for schedule(static, 1) num_threads(runs) if (runs > 1)
  for (int r = 0; r < runs; ++r) {
    item_t* count = in_run[r].data();
    for (std::size_t j = run_first[r]; j < run_first[r + 1]; ++j)
      for (Offset k = col_ptrs[j]; k < col_ptrs[j + 1]; ++k) count[rows[k]] += (std::size_t(rows[k]) != j);
  }
  std::vector<std::size_t> t_count(K);
  const long n_items = static_cast<long>(K);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long i = 0; i < n_items; ++i) {
    std::size_t n = 0;
    for (int r = 0; r < runs; ++r) n += in_run[r][i];
    t_count[i] = n;
  }
  prefix_offsets(t_count, t.start);
  // in_run[r][i] becomes run r's next position in row i (less t.start[i])
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long i = 0; i < n_items; ++i) {
    item_t before = 0;
    for (int r = 0; r < runs; ++r) {
      const item_t n = in_run[r][i];
      in_run[r][i] = before;
      before += n;
    }
  }
  t.col.resize(t.start[K]);
  if (values) t.value.resize(t.start[K]);
#pragma omp parallel for schedule(static, 1) num_threads(runs) if (runs > 1)
  for (int r = 0; r < runs; ++r) {
    item_t* next = in_run[r].data();
    for (std::size_t j = run_first[r]; j < run_first[r + 1]; ++j)
      for (Offset k = col_ptrs[j]; k < col_ptrs[j + 1]; ++k) {
        if (std::size_t(rows[k]) == j) continue;
        const std::size_t at = t.start[rows[k]] + next[rows[k]]++;
        t.col[at] = item_t(j);
        if (values) t.value[at] = values[k];
      }
  }
  return t;
}

// Strongly connected when item 0 reaches every item along the edges j -> i
// (i beat j: column j of W) and along the reversed edges (column j of W').
template <class Offset, class Index>
bool strongly_connected_columns(item_t K, const Offset* col_ptrs, const Index* rows, const Transposed& t,
                                int threads) {
  return reaches_all(K, col_ptrs, rows, t.start.data(), t.col.data(), threads) &&
         reaches_all(K, t.start.data(), t.col.data(), col_ptrs, rows, threads);
}

// N's row i is the merge of W's column i (the items that beat i) and W's row i
// (the items i beat), read from a transposed copy of W. Two passes by item, one
// counting and one filling, so every row is written in place into storage of
// its exact size.
template <class Offset, class Index>
Comparisons build(item_t K, const Offset* col_ptrs, const Index* rows, const double* values, int threads,
                  bool* strongly_connected) {
  Comparisons c;
  c.K = K;
  const Transposed transposed = transpose(K, col_ptrs, rows, values, threads);
  const std::size_t* t_start = transposed.start.data();
  const item_t* t_col = transposed.col.data();
  const double* t_val = transposed.value.data();
  if (strongly_connected) *strongly_connected = strongly_connected_columns(K, col_ptrs, rows, transposed, threads);

  // Walks the union of column i of W and of W', calling emit(partner, total)
  // for every total unequal to 0 (NaN included, as a sparse sum keeps it).
  const auto merge = [&](item_t i, auto&& emit) {
    Offset a = col_ptrs[i];
    const Offset a_end = col_ptrs[i + 1];
    std::size_t t = t_start[i];
    const std::size_t t_end = t_start[i + 1];
    while (a < a_end || t < t_end) {
      if (a < a_end && item_t(rows[a]) == i) {  // a self-comparison
        ++a;
        continue;
      }
      item_t j;
      double n;
      if (t == t_end || (a < a_end && item_t(rows[a]) < t_col[t])) {
        j = item_t(rows[a]);
        n = values[a++];
      } else if (a == a_end || t_col[t] < item_t(rows[a])) {
        j = t_col[t];
        n = t_val[t++];
      } else {
        j = t_col[t];
        n = t_val[t++] + values[a++];
      }
      if (n != 0) emit(j, n);
    }
  };

  std::vector<std::size_t> degree(K, 0);
  Blocks by_items;
  {
    // both inputs' entries before each item, as offsets for the blocks
    std::vector<std::size_t> work(K + 1);
    for (item_t i = 0; i <= K; ++i) work[i] = std::size_t(col_ptrs[i]) + t_start[i];
    by_items = make_blocks(work.data(), K);
  }
  for_each_block(by_items, threads, [&](item_t first, item_t end) {
    for (item_t i = first; i < end; ++i) {
      std::size_t count = 0;
      merge(i, [&](item_t, double) { ++count; });
      degree[i] = count;
    }
  });
  prefix_offsets(degree, c.start);
  c.partner.resize(c.start[K]);
  c.total.resize(c.start[K]);
  c.wins.set_size(K);
  c.losses.set_size(K);
  for_each_block(by_items, threads, [&](item_t first, item_t end) {
    for (item_t i = first; i < end; ++i) {
      std::size_t at = c.start[i];
      merge(i, [&](item_t j, double n) {
        c.partner[at] = j;
        c.total[at] = n;
        ++at;
      });
      double won = 0, lost = 0;
      for (std::size_t t = t_start[i]; t < t_start[i + 1]; ++t) won += t_val[t];
      for (Offset k = col_ptrs[i]; k < col_ptrs[i + 1]; ++k)
        if (item_t(rows[k]) != i) lost += values[k];
      c.wins[i] = won;
      c.losses[i] = lost;
    }
  });
  c.blocks = make_blocks(c.start.data(), K);
  return c;
}

}  // namespace

Blocks make_blocks(const std::size_t* start, item_t K) {
  Blocks blocks;
  blocks.first.push_back(0);
  std::size_t work = 0;
  for (item_t i = 0; i < K; ++i) {
    work += 1 + (start[i + 1] - start[i]);
    if (work >= block_work) {
      blocks.first.push_back(i + 1);
      work = 0;
    }
  }
  if (blocks.first.back() != K) blocks.first.push_back(K);
  return blocks;
}

Comparisons build_comparisons(const arma::sp_mat& W, int threads, bool* strongly_connected) {
  return build(item_t(W.n_rows), W.col_ptrs, W.row_indices, W.values, threads, strongly_connected);
}

Comparisons build_comparisons(const WinsColumns& W, int threads, bool* strongly_connected) {
  return build(item_t(W.n_rows), W.col_start, W.row, W.value, threads, strongly_connected);
}

namespace {

template <class Offset, class Index>
bool columns_strongly_connected(item_t K, const Offset* col_start, const Index* row, int threads) {
  // threads only where the graph is worth them, as for the passes over blocks
  const std::size_t entries = K ? std::size_t(col_start[K]) : 0;
  const int team = team_size(threads, long((K + entries) / block_work));
  return strongly_connected_columns(K, col_start, row, transpose(K, col_start, row, (const double*)nullptr, team), team);
}

}  // namespace

bool is_strongly_connected(const WinsColumns& W, int threads) {
  return columns_strongly_connected(item_t(W.n_rows), W.col_start, W.row, threads);
}

bool is_strongly_connected(item_t K, const std::size_t* col_start, const item_t* row, int threads) {
  return columns_strongly_connected(K, col_start, row, threads);
}

Comparisons restrict_comparisons(const Comparisons& c, const std::vector<bool>& keep, arma::vec& outside,
                                 int threads) {
  std::vector<item_t> local(c.K, 0), members;
  for (item_t i = 0; i < c.K; ++i)
    if (keep[i]) {
      local[i] = item_t(members.size());
      members.push_back(i);
    }
  Comparisons r;
  const item_t m = item_t(members.size());
  r.K = m;
  std::vector<std::size_t> degree(m);
  outside.zeros(m);
  const bool counts = c.wins.n_elem == c.K && c.losses.n_elem == c.K;  // a fit may have let them go
  if (counts) {
    r.wins.set_size(m);
    r.losses.set_size(m);
  }
  for (item_t l = 0; l < m; ++l) {
    const item_t i = members[l];
    std::size_t count = 0;
    double out = 0;
    for (std::size_t k = c.start[i]; k < c.start[i + 1]; ++k) {
      if (keep[c.partner[k]])
        ++count;
      else
        out += c.total[k];
    }
    degree[l] = count;
    outside[l] = out;
    if (counts) {
      r.wins[l] = c.wins[i];
      r.losses[l] = c.losses[i];
    }
  }
  prefix_offsets(degree, r.start);
  r.partner.resize(r.start[m]);
  r.total.resize(r.start[m]);
  r.blocks = make_blocks(r.start.data(), r.K);
  for_each_block(r.blocks, threads, [&](item_t first, item_t end) {
    for (item_t l = first; l < end; ++l) {
      std::size_t at = r.start[l];
      const item_t i = members[l];
      for (std::size_t k = c.start[i]; k < c.start[i + 1]; ++k)
        if (keep[c.partner[k]]) {
          r.partner[at] = local[c.partner[k]];
          r.total[at] = c.total[k];
          ++at;
        }
    }
  });
  return r;
}

std::vector<item_t> breadth_first_order(const Comparisons& c, int threads) {
  std::vector<item_t> order;
  order.reserve(c.K);
  std::vector<char> seen(c.K, 0);
  std::vector<std::vector<item_t>> found(threads);
  for (item_t root = 0; root < c.K; ++root)
    if (!seen[root]) search_levels(root, c.start.data(), c.partner.data(), threads, true, seen, order, found);
  return order;
}

double locality(const Comparisons& c, const item_t* position, std::size_t window, int threads) {
  std::vector<double> partial;
  const double near = block_sum(c.blocks, threads, partial, [&](item_t first, item_t end) {
    double n = 0;
    for (item_t i = first; i < end; ++i) {
      const double p = position ? position[i] : i;
      for (std::size_t k = c.start[i]; k < c.start[i + 1]; ++k) {
        const double q = position ? position[c.partner[k]] : c.partner[k];
        n += std::abs(p - q) <= double(window);
      }
    }
    return n;
  });
  return c.entries() ? near / double(c.entries()) : 1.0;
}

Comparisons renumber(const Comparisons& c, const std::vector<item_t>& order, int threads) {
  Comparisons r;
  r.K = c.K;
  std::vector<item_t> position(c.K);
  for (item_t p = 0; p < c.K; ++p) position[order[p]] = p;
  r.start.resize(c.K + 1);
  r.start[0] = 0;
  for (item_t p = 0; p < c.K; ++p) r.start[p + 1] = r.start[p] + (c.start[order[p] + 1] - c.start[order[p]]);
  r.partner.resize(c.entries());
  r.total.resize(c.entries());
  r.blocks = make_blocks(r.start.data(), r.K);
  for_each_block(r.blocks, threads, [&](item_t first, item_t end) {
    std::vector<std::pair<item_t, double>> row;
    for (item_t p = first; p < end; ++p) {
      const item_t i = order[p];
      row.clear();
      for (std::size_t k = c.start[i]; k < c.start[i + 1]; ++k) row.emplace_back(position[c.partner[k]], c.total[k]);
      std::sort(row.begin(), row.end(),
                [](const std::pair<item_t, double>& x, const std::pair<item_t, double>& y) { return x.first < y.first; });
      for (std::size_t t = 0; t < row.size(); ++t) {
        r.partner[r.start[p] + t] = row[t].first;
        r.total[r.start[p] + t] = row[t].second;
      }
    }
  });
  return r;
}

// Every term in ascending order of partner, as a walk over the stored entries of
// N column by column adds them, so the sums do not depend on the threads.
void expected_wins(const Comparisons& c, const arma::vec& pi, double b, arma::vec& e, arma::vec& d, int threads) {
  const std::size_t* start = c.start.data();
  const item_t* partner = c.partner.data();
  const double* total = c.total.data();
  const double* p = pi.memptr();
  double* ep = e.memptr();
  double* dp = d.memptr();
  for_each_block(c.blocks, threads, [&](item_t first, item_t end) {
    for (item_t i = first; i < end; ++i) {
      const double pi_i = p[i];
      double ei = 0, di = 0;
      for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
        const double r = total[k] / (pi_i + p[partner[k]]);
        if (r == 0) continue;
        ei += pi_i * r;
        di += r;
      }
      ep[i] = ei + b * pi_i;
      dp[i] = di + b;
    }
  });
}

bool change_test(const arma::vec& observed, const arma::vec& expected, double epsilon, double& criterion) {
  bool passed = true;
  criterion = 0;
  for (arma::uword i = 0; i < observed.n_elem; ++i) {
    const double change = std::abs(observed[i] / expected[i] - 1.0);
    if (change > epsilon) passed = false;
    if (change > criterion) criterion = change;
  }
  return passed;
}

bool next_iteration(int& k, int maxit, bool converged, const Host& host) {
  if (k == maxit || converged) return false;
  ++k;
  if (k % 10 == 0) host.check_interrupt();
  return true;
}

void drop_diagonal(arma::sp_mat& W) {
  const arma::uword K = W.n_rows;
  arma::arma_assert_same_size(K, K, W.n_rows, W.n_cols, "element-wise multiplication");
  W.sync();
  arma::uword on_diagonal = 0;
  for (arma::uword j = 0; j < K; ++j)
    for (arma::uword k = W.col_ptrs[j]; k < W.col_ptrs[j + 1]; ++k) on_diagonal += (W.row_indices[k] == j);
  if (on_diagonal == 0) return;

  // compacted in place, each entry moving to or before its own position
  double* values = arma::access::rwp(W.values);
  arma::uword* rows = arma::access::rwp(W.row_indices);
  arma::uword* col_ptrs = arma::access::rwp(W.col_ptrs);
  arma::uword n = 0, begin = 0;
  for (arma::uword j = 0; j < K; ++j) {
    const arma::uword end = col_ptrs[j + 1];
    col_ptrs[j] = n;
    for (arma::uword k = begin; k < end; ++k) {
      if (rows[k] == j) continue;
      values[n] = values[k];
      rows[n] = rows[k];
      ++n;
    }
    begin = end;
  }
  col_ptrs[K] = n;
  W.mem_resize(n);
}

bool leading_eigenvector(const arma::sp_mat& M, arma::vec& pi) {
  arma::cx_vec values;
  arma::cx_mat vectors;
  arma::eigs_opts opts;
  opts.tol = 0.0;
  const bool solved = arma::eigs_gen(values, vectors, M, 1, "lm", opts);
  if (!solved || vectors.n_rows != M.n_rows || vectors.n_cols < 1) {
    arma::get_cerr_stream() << "\nwarning: eigs_gen(): decomposition failed\n";
    return false;
  }
  pi = arma::abs(vectors.col(0));
  return true;
}

}  // namespace quorvane
