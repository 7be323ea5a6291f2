// The owned rows of N (or of the contests) as compressed rows, the partners'
// local indices, the order of the items by strength across the ranks, and
// the distributed test of strong connectivity.
#ifndef QUORVANE_MPI_ROWS_H
#define QUORVANE_MPI_ROWS_H

#include "parts.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace quorvane_mpi {

// The owned rows of N: item begin + i's partners (global ids, ascending) at
// [start[i], start[i + 1]), its wins against each (won) and losses (lost).
// `partner` is released once the partners' local indices are made. Rows of
// contests hold one entry per partner and venue (code: 1 at home, -1 away, 0
// neutral) with its ties; rows of wins leave code and tied empty.
struct Rows {
  u64 n = 0;
  std::vector<u64> start, partner;
  std::vector<double> won, lost, total, tied;
  std::vector<signed char> code;
  std::vector<double> wins, losses;
  bool contests = false;
};

// A record of a row as the rows are built, ordered within the row so that a
// group's records are summed in an order that does not depend on how they
// arrived: a win or loss (count > 0 won, < 0 lost), or a group of contests.
struct WinRecord {
  u64 col;
  double count;
  static WinRecord of(const Entry& e) { return {e.col, e.count}; }
  int venue() const { return 0; }
  void add_to(double& won, double& lost, double&) const { (count > 0 ? won : lost) += std::abs(count); }
  bool operator<(const WinRecord& o) const { return col != o.col ? col < o.col : count < o.count; }
};
struct ContestRecord {
  u64 col;
  double won, lost, tied;
  int code;
  static ContestRecord of(const ContestEntry& e) { return {e.col, e.won, e.lost, e.tied, e.code}; }
  int venue() const { return code; }
  void add_to(double& w, double& l, double& t) const {
    w += won;
    l += lost;
    t += tied;
  }
  bool operator<(const ContestRecord& o) const {
    if (col != o.col) return col < o.col;
    if (code != o.code) return code < o.code;
    if (won != o.won) return won < o.won;
    return lost != o.lost ? lost < o.lost : tied < o.tied;
  }
};

template <class Record, class E>
inline Rows build_rows(std::vector<E>& in, const Layout& layout) {
  constexpr bool contests = std::is_same<Record, ContestRecord>::value;
  Rows r;
  r.n = layout.end - layout.begin;
  r.contests = contests;
  // grouped by row (a counting sort), then each row by partner (and venue)
  std::vector<u64> at(r.n + 1, 0);
  for (const E& e : in) ++at[e.row - layout.begin + 1];
  for (u64 i = 0; i < r.n; ++i) at[i + 1] += at[i];
  std::vector<Record> by_row(in.size());
  {
    std::vector<u64> next(at.begin(), at.end() - 1);
    for (const E& e : in) by_row[next[e.row - layout.begin]++] = Record::of(e);
  }
  std::vector<E>().swap(in);
  const auto same_group = [&](u64 q) { return by_row[q].col == by_row[q - 1].col && by_row[q].venue() == by_row[q - 1].venue(); };
  r.start.assign(r.n + 1, 0);
  for (u64 i = 0; i < r.n; ++i) {
    std::sort(by_row.begin() + std::ptrdiff_t(at[i]), by_row.begin() + std::ptrdiff_t(at[i + 1]));
    for (u64 q = at[i]; q < at[i + 1]; ++q) r.start[i + 1] += q == at[i] || !same_group(q);
  }
  for (u64 i = 0; i < r.n; ++i) r.start[i + 1] += r.start[i];
  const u64 pairs = r.start[r.n];
  r.partner.resize(pairs);
  r.won.assign(pairs, 0);
  r.lost.assign(pairs, 0);
  r.total.resize(pairs);
  if (contests) {
    r.tied.assign(pairs, 0);
    r.code.assign(pairs, 0);
  }
  r.wins.assign(r.n, 0);
  r.losses.assign(r.n, 0);
  double no_tie = 0;
  for (u64 i = 0; i < r.n; ++i) {
    u64 k = r.start[i];
    for (u64 q = at[i]; q < at[i + 1]; ++q) {
      if (q > at[i] && !same_group(q)) ++k;
      r.partner[k] = by_row[q].col;
      if (contests) r.code[k] = static_cast<signed char>(by_row[q].venue());
      by_row[q].add_to(r.won[k], r.lost[k], contests ? r.tied[k] : no_tie);
    }
    for (k = r.start[i]; k < r.start[i + 1]; ++k) {
      r.total[k] = r.won[k] + r.lost[k] + (contests ? r.tied[k] : 0);
      r.wins[i] += r.won[k];
      r.losses[i] += r.lost[k];
    }
  }
  return r;
}

// Partners owned by other ranks, sorted, and each entry's partner as a local
// index: owned items first (0 .. n - 1), then these (n ..). The global ids
// are released: a rank's largest array after the rows' own.
inline void local_partners(Rows& r, const Layout& layout, std::vector<u64>& ghosts, std::vector<u64>& local) {
  for (u64 j : r.partner)
    if (j < layout.begin || j >= layout.end) ghosts.push_back(j);
  std::sort(ghosts.begin(), ghosts.end());
  ghosts.erase(std::unique(ghosts.begin(), ghosts.end()), ghosts.end());
  local.resize(r.partner.size());
  for (size_t k = 0; k < r.partner.size(); ++k) {
    const u64 j = r.partner[k];
    local[k] = j >= layout.begin && j < layout.end
                   ? j - layout.begin
                   : r.n + u64(std::lower_bound(ghosts.begin(), ghosts.end(), j) - ghosts.begin());
  }
  std::vector<u64>().swap(r.partner);
}

// Each owned item's place in the order of theta (ties by id), by a sample
// sort: every rank's samples give the splitters, each item goes to the rank
// of its interval, which numbers its items after those of the ranks before.
inline std::vector<u64> strength_order(const PetscScalar* theta, const Layout& layout) {
  struct Keyed {
    double theta;
    u64 id;
  };
  const auto before = [](const Keyed& a, const Keyed& b) { return a.theta != b.theta ? a.theta < b.theta : a.id < b.id; };
  const u64 n = layout.end - layout.begin;
  std::vector<Keyed> mine(n);
  for (u64 i = 0; i < n; ++i) mine[i] = {theta[i], layout.begin + i};
  std::sort(mine.begin(), mine.end(), before);
  // a rank without items sends samples that sort after every item's
  constexpr int per_rank = 64;
  std::vector<Keyed> samples(per_rank, Keyed{std::numeric_limits<double>::infinity(), ~u64(0)});
  for (int s = 0; s < per_rank && n > 0; ++s) samples[s] = mine[u64((2 * s + 1) * (unsigned __int128)n / (2 * per_rank))];
  std::vector<Keyed> all(std::size_t(per_rank) * size_);
  MPI_Allgather(samples.data(), int(per_rank * sizeof(Keyed)), MPI_BYTE, all.data(), int(per_rank * sizeof(Keyed)),
                MPI_BYTE, MPI_COMM_WORLD);
  std::sort(all.begin(), all.end(), before);
  std::vector<Keyed> splitters;
  for (int r = 1; r < size_; ++r) splitters.push_back(all[std::size_t(r) * per_rank]);
  std::vector<std::vector<Keyed>> out(size_);
  for (const Keyed& k : mine) out[std::upper_bound(splitters.begin(), splitters.end(), k, before) - splitters.begin()].push_back(k);
  std::vector<Keyed>().swap(mine);
  std::vector<Keyed> bucket = exchange_records(out);
  std::sort(bucket.begin(), bucket.end(), before);
  u64 count = bucket.size(), offset = 0;
  MPI_Exscan(&count, &offset, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
  if (rank_ == 0) offset = 0;
  // each item's new id, back to the rank that owns its old one
  struct Renamed {
    u64 id, place;
  };
  std::vector<std::vector<Renamed>> back(size_);
  for (u64 j = 0; j < count; ++j) back[layout.owner(bucket[j].id)].push_back({bucket[j].id, offset + j});
  std::vector<Keyed>().swap(bucket);
  const std::vector<Renamed> renamed = exchange_records(back);
  std::vector<u64> place(n);
  for (const Renamed& k : renamed) place[k.id - layout.begin] = k.place;
  return place;
}

// Whether the directed graph of wins is strongly connected (a tie an edge each
// way): every item reached from item 0 along "beat" edges and along "beaten
// by" edges, by breadth-first
// search closed within each rank's block before the frontier crosses ranks.
// Returns the items not reached each way.
inline void unreached(const Rows& r, const Layout& layout, const std::vector<u64>& ghosts, const std::vector<u64>& local,
               u64 missing[2]) {
  std::vector<char> mark[2] = {std::vector<char>(r.n, 0), std::vector<char>(r.n, 0)};
  std::vector<char> sent[2] = {std::vector<char>(ghosts.size(), 0), std::vector<char>(ghosts.size(), 0)};
  std::vector<u64> queue[2];
  if (layout.begin == 0 && r.n > 0)
    for (int d = 0; d < 2; ++d) {
      mark[d][0] = 1;
      queue[d].push_back(0);
    }
  std::vector<std::vector<u64>> out(size_);
  for (;;) {
    u64 moved = 0;
    for (int d = 0; d < 2; ++d) {
      const std::vector<double>& edge = d == 0 ? r.won : r.lost;
      while (!queue[d].empty()) {
        const u64 i = queue[d].back();
        queue[d].pop_back();
        for (u64 k = r.start[i]; k < r.start[i + 1]; ++k) {
          if (!(edge[k] > 0) && !(r.contests && r.tied[k] > 0)) continue;
          const u64 j = local[k];
          if (j < r.n) {
            if (!mark[d][j]) {
              mark[d][j] = 1;
              queue[d].push_back(j);
            }
          } else if (!sent[d][j - r.n]) {
            sent[d][j - r.n] = 1;
            const u64 g = ghosts[j - r.n];
            out[layout.owner(g)].push_back(g << 1 | u64(d));
            ++moved;
          }
        }
      }
    }
    u64 any = 0;
    MPI_Allreduce(&moved, &any, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (any == 0) break;
    for (u64 x : exchange(out, MPI_UINT64_T)) {
      const int d = int(x & 1);
      const u64 i = (x >> 1) - layout.begin;
      if (!mark[d][i]) {
        mark[d][i] = 1;
        queue[d].push_back(i);
      }
    }
    out.assign(size_, {});
  }
  u64 local_missing[2] = {0, 0};
  for (int d = 0; d < 2; ++d)
    for (u64 i = 0; i < r.n; ++i) local_missing[d] += !mark[d][i];
  MPI_Allreduce(local_missing, missing, 2, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
}

}  // namespace quorvane_mpi

#endif
