// quorvane-mpi: the maximum-likelihood Bradley-Terry fit of comparisons
// stored in parts (see ?write_comparisons), distributed over MPI ranks on
// PETSc. Items are split among the ranks in contiguous blocks; each rank reads
// its own part files and one all-to-all exchange sends every record to the
// owners of its two rows, where duplicates are summed into the symmetric
// totals N = W + W'. The fit is the package's Newton driver on theta = log pi
// (src/newton.cpp, src/bt_model.cpp): the same step, inexact tolerance, step
// test and change test, each Newton system H d = g (H the weighted
// Laplacian, off-diagonal -N_ij p_ij p_ji) solved by PETSc's CG: with Jacobi
// on the model's own product of H, and, from the first solve that needs more
// than jacobi_steps, with GAMG on a MatMPIAIJ whose structure is built once
// and whose values are rewritten each step.
//
//   mpirun -np N quorvane-mpi --input DIR --output DIR [--resume]
//          [--maxit N] [--epsilon E] [--renumber-after N] [--trace]
//
// On more than one rank the items are renumbered in the order of their
// strengths once the estimate has settled (the change criterion at 0.1, and
// not before --renumber-after Newton steps, 2 by default, 0 never), where that
// cuts the entries between ranks by a quarter: where items meet opponents of
// like strength, each rank's rows then reach mostly its own items and its
// neighbours', and every product exchanges far fewer partners' theta. Results,
// checkpoints and --resume keep the input's ids.
#include <petscksp.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "../pair_terms.h"
#include "../part_format.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the part files are read as little-endian in place"
#endif

namespace {

using quorvane::DifferencePair;
using quorvane::StrengthPair;
using u64 = std::uint64_t;

#define CHECK(call) PetscCallAbort(PETSC_COMM_WORLD, (call))

// An error of this rank's, reported with the file or check it names.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every rank's local errors gathered at a point all ranks reach: each failing
// rank prints its own message and every rank then stops, so no rank is left
// waiting in a collective call.
struct Collective : std::runtime_error {
  Collective() : std::runtime_error("stopped: another rank failed") {}
};

int rank_ = 0, size_ = 1;

void agree(const std::string& error) {
  int bad = error.empty() ? 0 : 1, any = 0;
  MPI_Allreduce(&bad, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (bad) std::fprintf(stderr, "quorvane-mpi: rank %d: %s\n", rank_, error.c_str());
  if (any) throw Collective();
}

template <class F>
void run_agreed(F&& f) {
  std::string error;
  try {
    f();
  } catch (const Failure& e) {
    error = e.what();
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  agree(error);
}

struct Options {
  std::string input, output;
  bool resume = false, trace = false;
  bool home = false, davidson = false;  // a home advantage; Davidson's tie parameter
  int maxit = 10000, renumber_after = 2;
  double epsilon = 1e-8;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    const auto value = [&]() -> std::string {
      if (k + 1 >= argc) throw Failure("option " + a + " needs a value");
      return argv[++k];
    };
    if (a == "--input") o.input = value();
    else if (a == "--output") o.output = value();
    else if (a == "--resume") o.resume = true;
    else if (a == "--trace") o.trace = true;
    else if (a == "--home") o.home = true;
    else if (a == "--ties") {
      const std::string v = value();
      if (v != "half" && v != "davidson") throw Failure("--ties must be 'half' or 'davidson', not '" + v + "'");
      o.davidson = v == "davidson";
    }
    else if (a == "--maxit") o.maxit = std::atoi(value().c_str());
    else if (a == "--epsilon") o.epsilon = std::atof(value().c_str());
    else if (a == "--renumber-after") o.renumber_after = std::atoi(value().c_str());
    else if (a.rfind("-", 0) == 0 && (a.rfind("-pc_", 0) == 0 || a.rfind("-ksp_", 0) == 0 || a.rfind("-mg_", 0) == 0 ||
                                       a.rfind("-log", 0) == 0)) {
      if (k + 1 < argc && argv[k + 1][0] != '-') ++k;  // PETSc's own options
    } else {
      throw Failure("unknown argument '" + a + "' (usage: quorvane-mpi --input DIR --output DIR [--resume] [--home] [--ties half|davidson] [--maxit N] [--epsilon E] [--renumber-after N] [--trace])");
    }
  }
  if (o.input.empty() || o.output.empty()) throw Failure("usage: quorvane-mpi --input DIR --output DIR [--resume]");
  if (o.maxit < 1) throw Failure("--maxit must be at least 1");
  if (!(o.epsilon >= 0)) throw Failure("--epsilon must be at least 0");
  if (o.renumber_after < 0) throw Failure("--renumber-after must be at least 0");
  return o;
}

std::string read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Failure(path + ": cannot open (" + std::strerror(errno) + ")");
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// meta.txt: key = value lines.
struct Meta {
  bool contests = false;  // contest records (venue, ties) rather than wins
  u64 K = 0;
  int parts = 0, id_bytes = 0;
  std::vector<u64> records, checksum;
  u64 hash = 0;  // of meta.txt's bytes, compared across ranks
};

u64 parse_count(const std::string& path, const std::string& key, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || *end || errno || v[0] == '-') throw Failure(path + ": '" + key + "' is not a count: '" + v + "'");
  return x;
}

Meta read_meta(const std::string& dir) {
  const std::string path = dir + "/meta.txt";
  const std::string text = read_file(path);
  Meta m;
  m.hash = quorvane::fnv1a64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::map<std::string, std::string> kv;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trim(text.substr(at, nl - at));
    at = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) throw Failure(path + ": a line without '=': '" + line + "'");
    kv[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  const auto need = [&](const std::string& key) {
    auto it = kv.find(key);
    if (it == kv.end()) throw Failure(path + ": no '" + key + "'");
    return it->second;
  };
  const std::string format = need("format");
  if (format != "quorvane-comparisons 1" && format != "quorvane-contests 1")
    throw Failure(path + ": format '" + format + "' is neither 'quorvane-comparisons 1' nor 'quorvane-contests 1'");
  m.contests = format == "quorvane-contests 1";
  m.K = parse_count(path, "K", need("K"));
  const u64 parts = parse_count(path, "parts", need("parts"));
  if (parts < 1 || parts > 99999) throw Failure(path + ": 'parts' must be 1 to 99999");
  m.parts = int(parts);
  m.id_bytes = int(parse_count(path, "id_bytes", need("id_bytes")));
  if (m.id_bytes != 4 && m.id_bytes != 8) throw Failure(path + ": 'id_bytes' must be 4 or 8");
  for (int p = 0; p < m.parts; ++p) {
    const std::string records = "records." + std::to_string(p), sum = "fnv1a64." + std::to_string(p);
    m.records.push_back(parse_count(path, records, need(records)));
    const std::string hex = need(sum);
    char* end = nullptr;
    const u64 h = std::strtoull(hex.c_str(), &end, 16);
    if (hex.size() != 16 || *end) throw Failure(path + ": '" + sum + "' is not 16 hexadecimal digits");
    m.checksum.push_back(h);
  }
  return m;
}

std::string part_path(const std::string& dir, int p) {
  char name[32];
  std::snprintf(name, sizeof name, "/part-%05d.bin", p);
  return dir + name;
}

// A record as it travels to the owner of `row`: count > 0 when row beat col,
// count < 0 when col beat row.
struct Entry {
  u64 row, col;
  double count;
};

// A group of contests as it travels to the owner of `row`, seen from row:
// its wins, losses and ties against col, at the venue `code` (1: row at
// home, -1: col at home, 0: neutral).
struct ContestEntry {
  u64 row, col;
  double won, lost, tied;
  int code;
};

// Contiguous blocks of items: rank r owns [first[r], first[r + 1]).
struct Layout {
  std::vector<u64> first;
  u64 begin = 0, end = 0;
  int owner(u64 i) const { return int(std::upper_bound(first.begin(), first.end(), i) - first.begin()) - 1; }
};

Layout make_layout(u64 K) {
  Layout l;
  for (int r = 0; r <= size_; ++r) l.first.push_back(u64((unsigned __int128)K * r / size_));
  l.begin = l.first[rank_];
  l.end = l.first[rank_ + 1];
  return l;
}

// Records of this rank's parts, checked against meta.txt, each as two entries
// addressed to the owners of its rows: into `out` (wins) or `contests`.
void read_parts(const std::string& dir, const Meta& m, const Layout& layout, std::vector<std::vector<Entry>>& out,
                std::vector<std::vector<ContestEntry>>& contests) {
  const size_t rec = m.contests ? quorvane::contest_record_bytes(m.id_bytes) : quorvane::record_bytes(m.id_bytes);
  // two entries a record, spread over the owners' blocks
  u64 records = 0;
  for (int p = rank_; p < m.parts; p += size_) records += m.records[p];
  const std::size_t expected = std::size_t(2 * records / u64(size_) + records / 16 / u64(size_) + 16);
  if (m.contests)
    for (auto& o : contests) o.reserve(expected);
  else
    for (auto& o : out) o.reserve(expected);
  std::vector<unsigned char> buf;
  for (int p = rank_; p < m.parts; p += size_) {
    const std::string path = part_path(dir, p);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw Failure("part file " + path + ": cannot open (" + std::strerror(errno) + ")");
    const u64 bytes = u64(st.st_size);
    if (bytes % rec != 0)
      throw Failure("part file " + path + ": its size, " + std::to_string(bytes) + " bytes, is not a multiple of the " +
                    std::to_string(rec) + "-byte record (truncated or damaged)");
    if (bytes / rec != m.records[p])
      throw Failure("part file " + path + ": holds " + std::to_string(bytes / rec) + " records, meta.txt says " +
                    std::to_string(m.records[p]));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw Failure("part file " + path + ": cannot open (" + std::strerror(errno) + ")");
    u64 hash = quorvane::fnv1a64_offset, left = m.records[p], at = 0;
    std::string bad;
    const u64 batch = 1 << 16;
    buf.resize(batch * rec);
    const auto count_ok = [](double c) { return c >= 0 && std::isfinite(c); };
    while (left > 0) {
      const u64 n = std::min(left, batch);
      if (std::fread(buf.data(), rec, n, f) != n) {
        std::fclose(f);
        throw Failure("part file " + path + ": read failed");
      }
      hash = quorvane::fnv1a64(buf.data(), n * rec, hash);
      for (u64 k = 0; k < n; ++k) {
        const unsigned char* r = buf.data() + k * rec;
        u64 w = 0, l = 0;
        if (m.id_bytes == 4) {
          std::uint32_t a, b;
          std::memcpy(&a, r, 4);
          std::memcpy(&b, r + 4, 4);
          w = a;
          l = b;
        } else {
          std::memcpy(&w, r, 8);
          std::memcpy(&l, r + 8, 8);
        }
        // a bad record is reported once the whole file is read: a damaged
        // file is first of all one whose checksum differs
        if (bad.empty() && (w >= m.K || l >= m.K))
          bad = "record " + std::to_string(at + k) + " has id " + std::to_string(std::max(w, l)) +
                ", not below K = " + std::to_string(m.K);
        if (m.contests) {
          double c[3];
          std::memcpy(c, r + 2 * m.id_bytes, 24);
          const signed char venue = static_cast<signed char>(r[2 * m.id_bytes + 24]);
          if (bad.empty() && !(count_ok(c[0]) && count_ok(c[1]) && count_ok(c[2])))
            bad = "record " + std::to_string(at + k) + " has a count that is not a finite number >= 0";
          if (bad.empty() && (venue < -1 || venue > 1))
            bad = "record " + std::to_string(at + k) + " has venue " + std::to_string(int(venue)) +
                  ", not 1, -1 or 0";
          if (!bad.empty() || w == l || c[0] + c[1] + c[2] == 0) continue;
          contests[layout.owner(w)].push_back({w, l, c[0], c[1], c[2], venue});
          contests[layout.owner(l)].push_back({l, w, c[1], c[0], c[2], -venue});
        } else {
          double c;
          std::memcpy(&c, r + 2 * m.id_bytes, 8);
          if (bad.empty() && !count_ok(c))
            bad = "record " + std::to_string(at + k) + " has a count that is not a finite number >= 0";
          if (!bad.empty() || w == l || c == 0) continue;  // the diagonal does not enter the model
          out[layout.owner(w)].push_back({w, l, c});
          out[layout.owner(l)].push_back({l, w, -c});
        }
      }
      left -= n;
      at += n;
    }
    std::fclose(f);
    if (hash != m.checksum[p]) {
      char got[17];
      std::snprintf(got, sizeof got, "%016" PRIx64, hash);
      throw Failure("part file " + path + ": checksum " + got + " does not match meta.txt's");
    }
    if (!bad.empty()) throw Failure("part file " + path + ": " + bad);
  }
}

// Elements of one exchange between two ranks in one round: counts and
// displacements stay below 2^31 (QUORVANE_MPI_CHUNK lowers it, to exercise the rounds).
u64 exchange_chunk() {
  u64 chunk = u64(INT_MAX) / u64(size_);
  if (const char* s = std::getenv("QUORVANE_MPI_CHUNK")) chunk = std::max<u64>(1, std::min<u64>(chunk, std::strtoull(s, nullptr, 10)));
  return chunk;
}

// All-to-all of variable lengths in rounds of at most exchange_chunk()
// elements a pair of ranks; `out` is released as it is sent.
template <class T>
std::vector<T> exchange(std::vector<std::vector<T>>& out, MPI_Datatype type) {
  std::vector<u64> send_n(size_), recv_n(size_);
  for (int r = 0; r < size_; ++r) send_n[r] = out[r].size();
  MPI_Alltoall(send_n.data(), 1, MPI_UINT64_T, recv_n.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD);
  const u64 chunk = exchange_chunk();
  u64 most = 0, total = 0;
  for (int r = 0; r < size_; ++r) {
    most = std::max({most, send_n[r], recv_n[r]});
    total += recv_n[r];
  }
  u64 rounds_local = (most + chunk - 1) / chunk, rounds = 0;
  MPI_Allreduce(&rounds_local, &rounds, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
  std::vector<T> in;
  if (rounds > 1) in.reserve(total);
  std::vector<int> sc(size_), sd(size_), rc(size_), rd(size_);
  std::vector<T> staged, landed;
  for (u64 round = 0; round < rounds; ++round) {
    int s_total = 0, r_total = 0;
    for (int r = 0; r < size_; ++r) {
      const u64 from = round * chunk;
      sc[r] = int(send_n[r] > from ? std::min(chunk, send_n[r] - from) : 0);
      rc[r] = int(recv_n[r] > from ? std::min(chunk, recv_n[r] - from) : 0);
      sd[r] = s_total;
      rd[r] = r_total;
      s_total += sc[r];
      r_total += rc[r];
    }
    staged.resize(s_total);
    for (int r = 0; r < size_; ++r)
      std::copy(out[r].begin() + round * chunk, out[r].begin() + round * chunk + sc[r], staged.begin() + sd[r]);
    // at most two copies of the records at once: out is staged whole by the last round
    if (round + 1 == rounds)
      for (auto& v : out) std::vector<T>().swap(v);
    landed.resize(r_total);
    MPI_Alltoallv(staged.data(), sc.data(), sd.data(), type, landed.data(), rc.data(), rd.data(), type,
                  MPI_COMM_WORLD);
    std::vector<T>().swap(staged);
    if (rounds == 1) return landed;
    in.insert(in.end(), landed.begin(), landed.end());
  }
  for (auto& v : out) std::vector<T>().swap(v);
  return in;
}

// exchange() of records of a plain type, sent as their bytes.
template <class T>
std::vector<T> exchange_records(std::vector<std::vector<T>>& out) {
  MPI_Datatype type;
  MPI_Type_contiguous(int(sizeof(T)), MPI_BYTE, &type);
  MPI_Type_commit(&type);
  std::vector<T> in = exchange(out, type);
  MPI_Type_free(&type);
  return in;
}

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
Rows build_rows(std::vector<E>& in, const Layout& layout) {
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
void local_partners(Rows& r, const Layout& layout, std::vector<u64>& ghosts, std::vector<u64>& local) {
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
std::vector<u64> strength_order(const PetscScalar* theta, const Layout& layout) {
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
void unreached(const Rows& r, const Layout& layout, const std::vector<u64>& ghosts, const std::vector<u64>& local,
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

double all_max(double x) {
  double y;
  MPI_Allreduce(&x, &y, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return y;
}
double all_sum(double x) {
  double y;
  MPI_Allreduce(&x, &y, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return y;
}

// the carried sums and the span of direct arithmetic as the package's fit has them
using quorvane::add_to;
using quorvane::carry_ratio;
using quorvane::direct_span;
constexpr int jacobi_steps = 100;
// how many entries ahead a pass asks for its partners' values, as the
// package's passes do: beyond the cache the reads must overlap
constexpr u64 gather_ahead = 16;

// The distributed model: owned rows, the counts scaled by 2^shift, and what an
// evaluation leaves (expected wins, the Hessian's weights and diagonal). Of
// contests, p global parameters too, the same on every rank: log alpha of a
// home advantage (`home`), then log nu of Davidson's ties (`tie`). With
// y = (theta_i - theta_j + log alpha h) / 2, h the venue from i's side, a
// group of n contests of i and j with net wins a and t ties adds
// a y + t log nu - n log D to the log-likelihood (see contest_pair()); the
// negative Hessian is L, the Laplacian of weights n (P_i + P_j - (P_i - P_j)^2) / 4,
// bordered by B (n x p here, the owned rows) and the corner C.
struct Model {
  const Rows& r;
  std::vector<u64> local;  // partners as local indices
  u64 ghosts_below = 0;     // ghosts of lower ids than the owned items'
  std::vector<double> u, balance;  // scaled wins (of contests, points: a tie half); (w - l) / 2 scaled
  bool carried = false;
  double scale = 1;
  std::vector<double> expected, weight, curvature, theta_ext, scaled;
  VecScatter scatter = nullptr;
  Vec ghost = nullptr;
  // contests: the entries' scaled net wins and ties, and the global parameters
  bool home = false, tie = false;
  int p = 0;
  std::vector<double> net, tied;
  std::vector<double> border;  // column a of B at a * n
  double corner[4] = {0, 0, 0, 0};  // C, p x p
  double observed_global[2] = {0, 0}, expected_global[2] = {0, 0};
  explicit Model(const Rows& rows) : r(rows) {}

  // f at (theta, the global parameters), the gradient into g and g_global;
  // theta's ghosts scattered first.
  double evaluate(Vec theta, const double* global, Vec g, double* g_global) {
    CHECK(VecScatterBegin(scatter, theta, ghost, INSERT_VALUES, SCATTER_FORWARD));
    CHECK(VecScatterEnd(scatter, theta, ghost, INSERT_VALUES, SCATTER_FORWARD));
    const PetscScalar *t, *gh;
    CHECK(VecGetArrayRead(theta, &t));
    CHECK(VecGetArrayRead(ghost, &gh));
    PetscInt ng;
    CHECK(VecGetLocalSize(ghost, &ng));
    std::copy(t, t + r.n, theta_ext.begin());
    std::copy(gh, gh + ng, theta_ext.begin() + r.n);
    CHECK(VecRestoreArrayRead(ghost, &gh));
    CHECK(VecRestoreArrayRead(theta, &t));
    if (r.contests) {
      PetscScalar* gp;
      CHECK(VecGetArray(g, &gp));
      const double f = contest_pass(global, gp, g_global);
      CHECK(VecRestoreArray(g, &gp));
      return f;
    }
    PetscReal top, bottom;
    CHECK(VecMax(theta, nullptr, &top));
    CHECK(VecMin(theta, nullptr, &bottom));
    const bool direct = top - bottom < direct_span;
    const double centre = direct ? (top + bottom) / 2 : 0;
    if (direct)
      for (size_t i = 0; i < theta_ext.size(); ++i) scaled[i] = std::exp(theta_ext[i] - centre);
    PetscScalar* gp;
    CHECK(VecGetArray(g, &gp));
    const double f = carried ? pass<true>(direct, centre, gp) : pass<false>(direct, centre, gp);
    CHECK(VecRestoreArray(g, &gp));
    return all_sum(f);
  }

  template <bool carried_sum>
  double pass(bool direct, double centre, PetscScalar* g) {
    double f = 0;
    const u64 entries = local.size();
    for (u64 i = 0; i < r.n; ++i) {
      const double theta_i = theta_ext[i];
      double won = 0, curv = 0, log_sums = 0, gradient = balance[i], carry = 0;
      for (u64 k = r.start[i]; k < r.start[i + 1]; ++k) {
        // the partners' values lie all over memory: asked for ahead
        if (k + gather_ahead < entries)
          __builtin_prefetch(direct ? &scaled[local[k + gather_ahead]] : &theta_ext[local[k + gather_ahead]]);
        const u64 j = local[k];
        const double n = r.total[k];
        const bool once = j < r.n ? j > i : j - r.n >= ghosts_below;  // each pair's log term at its lower item
        if (direct) {
          const StrengthPair pair = quorvane::pair_from_strengths(scaled[i], scaled[j]);
          won += n * pair.p;
          add_to<carried_sum>(gradient, carry, -0.5 * (n * pair.d));
          weight[k] = n * pair.p * pair.q;
          if (once) log_sums += n * (centre + std::log(pair.sum));
        } else {
          const DifferencePair pair = quorvane::pair_from_difference(theta_i - theta_ext[j]);
          won += n * pair.p;
          add_to<carried_sum>(gradient, carry, -0.5 * (n * pair.d));
          weight[k] = n * pair.p * pair.q;
          if (once) log_sums += n * (std::max(theta_i, theta_ext[j]) + std::log1p(pair.t));
        }
        curv += weight[k];
      }
      expected[i] = won;
      g[i] = gradient + carry;
      curvature[i] = curv;
      f += u[i] * theta_i - log_sums;
    }
    return f;
  }

  // The pass over contests: every entry's probabilities from its own y, by
  // contest_pair(); each group's log-likelihood and its global terms at the
  // lower item of its pair.
  double contest_pass(const double* global, PetscScalar* g, double* g_global) {
    const double log_alpha = home ? global[0] : 0, log_nu = tie ? global[p - 1] : -INFINITY;
    const int h = 0, v = p - 1;  // positions of the home and tie parameters
    // f, then the gradient of the globals, then C, summed over all ranks at once
    double sums[1 + 2 + 4] = {0, 0, 0, 0, 0, 0, 0};
    double* gs = sums + 1;
    double* cs = sums + 1 + p;
    const u64 entries = local.size();
    for (u64 i = 0; i < r.n; ++i) {
      const double theta_i = theta_ext[i];
      double gradient = balance[i], points = 0, curv = 0, b_home = 0, b_tie = 0;
      for (u64 k = r.start[i]; k < r.start[i + 1]; ++k) {
        if (k + gather_ahead < entries) __builtin_prefetch(&theta_ext[local[k + gather_ahead]]);
        const u64 j = local[k];
        const double n = r.total[k], a = net[k], code = r.code[k];
        const double y = 0.5 * (theta_i - theta_ext[j] + log_alpha * code);
        const quorvane::ContestPair P = quorvane::contest_pair(y, log_nu);
        const double d = P.first - P.second;
        gradient -= 0.5 * n * d;
        points += n * (P.first + 0.5 * P.tie);
        const double w = 0.25 * n * (P.first + P.second - d * d), w_tie = -0.5 * n * d * P.tie;
        weight[k] = w;
        curv += w;
        b_home += code * w;
        b_tie += w_tie;
        if (j < r.n ? j > i : j - r.n >= ghosts_below) {  // the group's own terms, once
          sums[0] += a * y - n * P.log_D + (tie ? tied[k] * log_nu : 0);
          if (home) {
            gs[h] += 0.5 * code * (a - n * d);
            cs[h * p + h] += code * code * w;
          }
          if (tie) {
            gs[v] += tied[k] - n * P.tie;
            cs[v * p + v] += n * P.tie * (1 - P.tie);
          }
          if (home && tie) cs[h * p + v] += code * w_tie;
        }
      }
      g[i] = gradient;
      expected[i] = points;
      curvature[i] = curv;
      if (home) border[std::size_t(h) * r.n + i] = b_home;
      if (tie) border[std::size_t(v) * r.n + i] = b_tie;
    }
    double all[1 + 2 + 4];
    const int width = 1 + p + p * p;
    MPI_Allreduce(sums, all, width, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    for (int a = 0; a < p; ++a) {
      g_global[a] = all[1 + a];
      expected_global[a] = observed_global[a] - g_global[a];
    }
    for (int a = 0; a < p * p; ++a) corner[a] = all[1 + p + a];
    if (home && tie) corner[v * p + h] = corner[h * p + v];
    return all[0];
  }

  // y = H v, H the weighted Laplacian of the last evaluation (diagonal
  // curvature, off-diagonal -weight), from the rows as they stand: v's ghosts
  // scattered first, the partners' values fetched ahead.
  std::vector<double> v_ext;
  void multiply(Vec v, Vec y) {
    CHECK(VecScatterBegin(scatter, v, ghost, INSERT_VALUES, SCATTER_FORWARD));
    CHECK(VecScatterEnd(scatter, v, ghost, INSERT_VALUES, SCATTER_FORWARD));
    const PetscScalar *vp, *gh;
    PetscInt ng;
    CHECK(VecGetArrayRead(v, &vp));
    CHECK(VecGetArrayRead(ghost, &gh));
    CHECK(VecGetLocalSize(ghost, &ng));
    v_ext.resize(r.n + u64(ng));
    std::copy(vp, vp + r.n, v_ext.begin());
    std::copy(gh, gh + ng, v_ext.begin() + r.n);
    CHECK(VecRestoreArrayRead(ghost, &gh));
    CHECK(VecRestoreArrayRead(v, &vp));
    PetscScalar* yp;
    CHECK(VecGetArray(y, &yp));
    const u64 entries = local.size();
    for (u64 i = 0; i < r.n; ++i) {
      double sum = curvature[i] * v_ext[i];
      for (u64 k = r.start[i]; k < r.start[i + 1]; ++k) {
        if (k + gather_ahead < entries) __builtin_prefetch(&v_ext[local[k + gather_ahead]]);
        sum -= weight[k] * v_ext[local[k]];
      }
      yp[i] = sum;
    }
    CHECK(VecRestoreArray(y, &yp));
  }

  // The change test: no |observed / expected - 1| beyond epsilon (NaN
  // passes), of each item and each global parameter's statistic.
  bool converged(double epsilon, double& criterion) const {
    int passed = 1;
    double largest = 0;
    const auto test = [&](double observed, double expected_) {
      const double change = std::abs(observed / expected_ - 1.0);
      if (change > epsilon) passed = 0;
      if (change > largest) largest = change;
    };
    for (u64 i = 0; i < r.n; ++i) test(u[i], expected[i]);
    for (int a = 0; a < p; ++a) test(observed_global[a], expected_global[a]);
    int all = 0;
    MPI_Allreduce(&passed, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    criterion = all_max(largest);
    return all == 1;
  }
};

// The Hessian as a shell matrix whose product is the model's, for the solves
// under Jacobi: PETSc's assembled product gathers the partners' values one by
// one, and the assembly itself rewrites every entry each Newton step.
PetscErrorCode shell_multiply(Mat A, Vec v, Vec y) {
  Model* model;
  PetscFunctionBeginUser;
  PetscCall(MatShellGetContext(A, &model));
  model->multiply(v, y);
  PetscFunctionReturn(0);
}

PetscErrorCode shell_diagonal(Mat A, Vec d) {
  Model* model;
  PetscFunctionBeginUser;
  PetscCall(MatShellGetContext(A, &model));
  PetscScalar* dp;
  PetscCall(VecGetArray(d, &dp));
  std::copy(model->curvature.begin(), model->curvature.end(), dp);
  PetscCall(VecRestoreArray(d, &dp));
  PetscFunctionReturn(0);
}

// transfer(from, count) over n elements in pieces below 2^31, as many
// pieces on every rank (the file calls are collective).
template <class Transfer>
void in_pieces(u64 n, Transfer&& transfer) {
  const u64 piece = u64(1) << 27;
  u64 rounds_local = (n + piece - 1) / piece, rounds = 0;
  MPI_Allreduce(&rounds_local, &rounds, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
  for (u64 k = 0; k < rounds; ++k) {
    const u64 from = std::min(n, k * piece);
    transfer(from, std::min(piece, n - from));
  }
}

// Writes `n` doubles at element offset `at` past `base` bytes of an open file, collectively.
void write_doubles(MPI_File fh, MPI_Offset base, u64 at, const double* x, u64 n) {
  in_pieces(n, [&](u64 from, u64 count) {
    MPI_File_write_at_all(fh, base + MPI_Offset((at + from) * 8), x + from, int(count), MPI_DOUBLE, MPI_STATUS_IGNORE);
  });
}

void read_doubles(MPI_File fh, MPI_Offset base, u64 at, double* x, u64 n) {
  in_pieces(n, [&](u64 from, u64 count) {
    MPI_File_read_at_all(fh, base + MPI_Offset((at + from) * 8), x + from, int(count), MPI_DOUBLE, MPI_STATUS_IGNORE);
  });
}

// checkpoint.bin: a header (steps taken, K, CG steps so far, the first
// gradient norm, whether the multilevel preconditioner was on, the global
// parameters) and theta; written to a temporary name and renamed, so a
// checkpoint is whole or absent.
struct Checkpoint {
  double step = 0, K = 0, cg_steps = 0, initial_norm = 0, multilevel = 0;
  double global[2] = {0, 0};
};
constexpr int checkpoint_header = 7;

void mpi_file_open(const std::string& path, int mode, MPI_File* fh) {
  if (MPI_File_open(MPI_COMM_WORLD, path.c_str(), mode, MPI_INFO_NULL, fh) != MPI_SUCCESS)
    throw Failure(path + ": cannot open");
}

void write_theta_file(const std::string& path, const Checkpoint* header, Vec theta, u64 first, u64 K) {
  MPI_File fh;
  run_agreed([&] { mpi_file_open(path, MPI_MODE_CREATE | MPI_MODE_WRONLY, &fh); });
  const MPI_Offset base = header ? checkpoint_header * 8 : 0;
  MPI_File_set_size(fh, base + MPI_Offset(K * 8));
  if (header && rank_ == 0) MPI_File_write_at(fh, 0, header, checkpoint_header, MPI_DOUBLE, MPI_STATUS_IGNORE);
  const PetscScalar* t;
  PetscInt n;
  CHECK(VecGetLocalSize(theta, &n));
  CHECK(VecGetArrayRead(theta, &t));
  write_doubles(fh, base, first, t, u64(n));
  CHECK(VecRestoreArrayRead(theta, &t));
  MPI_File_close(&fh);
}

void rename_on_rank0(const std::string& from, const std::string& to) {
  MPI_Barrier(MPI_COMM_WORLD);
  std::string error;
  if (rank_ == 0 && std::rename(from.c_str(), to.c_str()) != 0)
    error = "cannot rename " + from + " to " + to + " (" + std::strerror(errno) + ")";
  agree(error);
}

// QUORVANE_MPI_TEST_ABORT=R:S: rank R is killed once the checkpoint of step S
// is complete, as a rank that dies mid-fit (the package's tests use it).
void maybe_die(int step) {
  const char* s = std::getenv("QUORVANE_MPI_TEST_ABORT");
  int r = -1, k = -1;
  if (s && std::sscanf(s, "%d:%d", &r, &k) == 2 && r == rank_ && k == step) std::raise(SIGKILL);
}

int fit(const Options& o) {
  const double started = MPI_Wtime();
  const std::string out_dir = o.output;
  const std::string result_path = out_dir + "/result.txt", theta_path = out_dir + "/theta.bin",
                    checkpoint_path = out_dir + "/checkpoint.bin";
  {
    std::string error;
    if (rank_ == 0) {
      if (mkdir(out_dir.c_str(), 0777) != 0 && errno != EEXIST)
        error = out_dir + ": cannot create the output directory (" + std::strerror(errno) + ")";
      // an earlier run's result must not pass for this one's
      std::remove(result_path.c_str());
      std::remove(theta_path.c_str());
      if (!o.resume) std::remove(checkpoint_path.c_str());
    }
    agree(error);
  }

  // meta.txt, the same on every rank, before anything is allocated
  Meta meta;
  run_agreed([&] { meta = read_meta(o.input); });
  {
    u64 mine[2] = {meta.hash, meta.K}, low[2], high[2];
    MPI_Allreduce(mine, low, 2, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(mine, high, 2, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
    if (low[0] != high[0] || low[1] != high[1])
      agree("meta.txt differs between ranks (K from " + std::to_string(low[1]) + " to " + std::to_string(high[1]) +
            "): every rank must read the same " + o.input);
  }
  const u64 K = meta.K;
  if (K < 2) agree("meta.txt: K = " + std::to_string(K) + ": a fit needs at least two items");
  if (K > u64(std::numeric_limits<PetscInt>::max() / 2))
    agree("K = " + std::to_string(K) + " is beyond this PETSc build's index range");

  // each phase's time, printed with --trace
  double mark = MPI_Wtime();
  const auto phase = [&](const char* name) {
    const double now = MPI_Wtime();
    if (o.trace && rank_ == 0) std::printf("%s: %.2f s\n", name, now - mark);
    mark = now;
  };
  if ((o.home || o.davidson) && !meta.contests)
    agree(o.input + " holds wins (format quorvane-comparisons 1), without venues or ties: a home advantage or "
          "Davidson's ties need contests (format quorvane-contests 1; see ?write_comparisons)");
  const Layout layout = make_layout(K);
  Rows rows;
  {
    std::vector<std::vector<Entry>> out(size_);
    std::vector<std::vector<ContestEntry>> contests(meta.contests ? size_ : 0);
    run_agreed([&] { read_parts(o.input, meta, layout, out, contests); });
    phase("read parts");
    if (meta.contests) {
      std::vector<ContestEntry> in = exchange_records(contests);
      phase("exchange");
      run_agreed([&] { rows = build_rows<ContestRecord>(in, layout); });
    } else {
      std::vector<Entry> in = exchange_records(out);
      phase("exchange");
      run_agreed([&] { rows = build_rows<WinRecord>(in, layout); });
    }
  }
  phase("rows of N");

  // PETSc's local matrix counts its entries in PetscInt
  const auto check_index_range = [&] {
    const u64 entries = rows.partner.size() + rows.n;
    agree(entries > u64(std::numeric_limits<PetscInt>::max())
              ? "this rank holds " + std::to_string(entries) + " entries of N, beyond the " +
                    std::to_string(8 * sizeof(PetscInt)) +
                    "-bit indices of this PETSc build: use more ranks, or PETSc with 64-bit indices (petsc64-dev)"
              : std::string());
  };
  check_index_range();
  Model model(rows);
  std::vector<u64> ghosts;
  local_partners(rows, layout, ghosts, model.local);
  const auto count_ghosts_below = [&] {
    model.ghosts_below = u64(std::lower_bound(ghosts.begin(), ghosts.end(), layout.begin) - ghosts.begin());
  };
  count_ghosts_below();
  {
    u64 missing[2];
    unreached(rows, layout, ghosts, model.local, missing);
    if (missing[0] || missing[1]) {
      char msg[512];
      std::snprintf(msg, sizeof msg,
                    "maximum-likelihood strengths do not exist: the comparison graph is not strongly connected "
                    "(%" PRIu64 " items are not reached from item 0 through the items it beat, %" PRIu64
                    " do not reach it)",
                    missing[0], missing[1]);
      if (rank_ == 0) std::fprintf(stderr, "quorvane-mpi: %s\n", msg);
      throw Collective();
    }
  }
  phase("strong connectivity");

  // the counts scaled by a power of two that brings the largest near 1
  double largest = 0, smallest = std::numeric_limits<double>::infinity();
  for (double n : rows.total) {
    largest = std::max(largest, n);
    if (n > 0) smallest = std::min(smallest, n);
  }
  largest = all_max(largest);
  smallest = -all_max(-smallest);
  int shift = 0;
  if (largest > 0 && std::isfinite(largest)) {
    shift = -std::ilogb(largest);
    if (smallest > 0 && std::isfinite(smallest))
      shift = std::max(shift, std::numeric_limits<double>::min_exponent - 1 - std::ilogb(smallest));
    shift = std::min(shift, std::numeric_limits<double>::max_exponent - 64 - std::ilogb(largest));
  }
  const double ratio = smallest > 0 && std::isfinite(smallest) ? largest / smallest : 1;
  model.carried = !(ratio <= carry_ratio);
  model.scale = std::ldexp(1.0, shift);
  // the model's arrays for the rows as they are numbered now
  const auto lay_out_model = [&] {
    for (double& n : rows.total) n *= model.scale;
    model.u.resize(rows.n);
    model.balance.resize(rows.n);
    for (u64 i = 0; i < rows.n; ++i) {
      model.u[i] = rows.wins[i] * model.scale;
      model.balance[i] = 0.5 * (rows.wins[i] - rows.losses[i]) * model.scale;
    }
    model.expected.assign(rows.n, 0);
    model.curvature.assign(rows.n, 0);
    model.weight.assign(model.local.size(), 0);
    model.theta_ext.assign(rows.n + ghosts.size(), 0);
    if (!rows.contests) {
      model.scaled.assign(rows.n + ghosts.size(), 0);
      return;
    }
    // contests: each item's points (a tie half a win), the entries' net wins and ties
    const u64 entries = model.local.size();
    model.net.resize(entries);
    model.tied.resize(entries);
    for (u64 i = 0; i < rows.n; ++i)
      for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k) {
        model.net[k] = (rows.won[k] - rows.lost[k]) * model.scale;
        model.tied[k] = rows.tied[k] * model.scale;
        model.u[i] += 0.5 * model.tied[k];
      }
    model.border.assign(std::size_t(model.p) * rows.n, 0);
  };
  // Of contests, the global parameters, and the statistics of their change
  // test: the home sides' points and the ties.
  std::string boundary;
  bool only_ties = false;
  if (rows.contests) {
    double local[3] = {0, 0, 0}, all[3];  // home sides' points, ties (each seen twice), contests (twice)
    for (u64 k = 0; k < rows.total.size(); ++k) {
      if (rows.code[k] == 1) local[0] += rows.won[k] + 0.5 * rows.tied[k];
      local[1] += rows.tied[k];
      local[2] += rows.total[k];
    }
    MPI_Allreduce(local, all, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    u64 at_home = 0, any_home = 0;
    for (signed char c : rows.code) at_home += c != 0;
    MPI_Allreduce(&at_home, &any_home, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (o.home && any_home == 0)
      agree("--home: no contest is marked as played at home (venue 1 or -1); drop --home to fit without a home advantage");
    model.home = o.home;
    model.tie = o.davidson && all[1] > 0;
    if (o.davidson && !(all[1] > 0)) boundary = "no ties: nu is fixed at 0";
    only_ties = o.davidson && all[1] > 0 && all[1] >= all[2];
    if (only_ties) boundary = "only ties: nu is infinite";
    model.p = int(model.home) + int(model.tie);
    if (model.home) model.observed_global[0] = all[0] * model.scale;
    if (model.tie) model.observed_global[model.p - 1] = 0.5 * all[1] * model.scale;
  }
  lay_out_model();
  const int p = model.p;
  // the global parameters' start: no home advantage, and P(tie) = nu / (2 + nu)
  // at equal strengths as the observed share of ties
  std::vector<double> x_global(p, 0), trial_global(p, 0), g_global(p, 0), g_trial_global(p, 0), step_global(p, 0);
  if (model.tie) {
    double local[2] = {0, 0}, all[2];
    for (u64 k = 0; k < rows.total.size(); ++k) {
      local[0] += rows.tied[k];
      local[1] += rows.won[k] + rows.lost[k] + rows.tied[k];
    }
    MPI_Allreduce(local, all, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    const double share = all[0] / all[1];
    x_global[p - 1] = std::log(2 * share / (1 - share));
  }

  // PETSc's vectors
  const PetscInt n_local = PetscInt(rows.n);
  Vec x, trial, g, g_trial, step, rhs;
  CHECK(VecCreateMPI(PETSC_COMM_WORLD, n_local, PetscInt(K), &x));
  CHECK(VecDuplicate(x, &trial));
  CHECK(VecDuplicate(x, &g));
  CHECK(VecDuplicate(x, &g_trial));
  CHECK(VecDuplicate(x, &step));
  CHECK(VecDuplicate(x, &rhs));
  MatNullSpace constants;
  CHECK(MatNullSpaceCreate(PETSC_COMM_WORLD, PETSC_TRUE, 0, nullptr, &constants));
  // theta's ghosts, for the rows as they are numbered now
  const auto build_scatter = [&] {
    if (model.scatter) CHECK(VecScatterDestroy(&model.scatter));
    if (model.ghost) CHECK(VecDestroy(&model.ghost));
    std::vector<PetscInt> idx(ghosts.begin(), ghosts.end());
    IS from;
    CHECK(ISCreateGeneral(PETSC_COMM_SELF, PetscInt(idx.size()), idx.data(), PETSC_COPY_VALUES, &from));
    CHECK(VecCreateSeq(PETSC_COMM_SELF, PetscInt(idx.size()), &model.ghost));
    CHECK(VecScatterCreate(x, from, model.ghost, nullptr, &model.scatter));
    CHECK(ISDestroy(&from));
  };
  build_scatter();
  Mat H_shell;
  CHECK(MatCreateShell(PETSC_COMM_WORLD, n_local, n_local, PetscInt(K), PetscInt(K), &model, &H_shell));
  CHECK(MatShellSetOperation(H_shell, MATOP_MULT, (void (*)(void))shell_multiply));
  CHECK(MatShellSetOperation(H_shell, MATOP_GET_DIAGONAL, (void (*)(void))shell_diagonal));
  CHECK(MatSetOption(H_shell, MAT_SYMMETRIC, PETSC_TRUE));
  CHECK(MatSetNullSpace(H_shell, constants));
  // The assembled H, for the multilevel preconditioner only: made at its
  // first assembly (each row its diagonal, then its partners), its structure
  // kept and its values rewritten after. A row's columns and values go
  // through one row's buffer, so H is the only copy of the entries beside
  // the rows'. Of contests a partner's entries (one a venue) sit side by
  // side, and are summed into its one column.
  Mat H = nullptr;
  std::vector<PetscInt> columns;
  std::vector<PetscScalar> values;
  const auto assemble = [&] {
    const bool first = H == nullptr;
    const auto global = [&](u64 j) { return PetscInt(j < rows.n ? layout.begin + j : ghosts[j - rows.n]); };
    if (first) {
      std::vector<PetscInt> d_nnz(rows.n, 1), o_nnz(rows.n, 0);
      u64 longest = 0;
      for (u64 i = 0; i < rows.n; ++i) {
        for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k)
          if (k == rows.start[i] || model.local[k] != model.local[k - 1])
            (model.local[k] < rows.n ? d_nnz[i] : o_nnz[i])++;
        longest = std::max(longest, rows.start[i + 1] - rows.start[i]);
      }
      CHECK(MatCreateAIJ(PETSC_COMM_WORLD, n_local, n_local, PetscInt(K), PetscInt(K), 0, d_nnz.data(), 0,
                         o_nnz.data(), &H));
      CHECK(MatSetOption(H, MAT_NO_OFF_PROC_ENTRIES, PETSC_TRUE));
      CHECK(MatSetOption(H, MAT_SYMMETRIC, PETSC_TRUE));
      CHECK(MatSetOption(H, MAT_SYMMETRY_ETERNAL, PETSC_TRUE));
      CHECK(MatSetNullSpace(H, constants));
      CHECK(MatSetNearNullSpace(H, constants));
      columns.resize(longest + 1);
      values.resize(longest + 1);
    }
    for (u64 i = 0; i < rows.n; ++i) {
      const PetscInt row = PetscInt(layout.begin + i);
      columns[0] = row;
      values[0] = model.curvature[i];
      PetscInt at = 0;
      for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k) {
        if (k == rows.start[i] || model.local[k] != model.local[k - 1]) {
          columns[++at] = global(model.local[k]);
          values[at] = 0;
        }
        values[at] -= model.weight[k];
      }
      ++at;
      CHECK(MatSetValues(H, 1, &row, at, columns.data(), values.data(), INSERT_VALUES));
    }
    CHECK(MatAssemblyBegin(H, MAT_FINAL_ASSEMBLY));
    CHECK(MatAssemblyEnd(H, MAT_FINAL_ASSEMBLY));
    if (first) CHECK(MatSetOption(H, MAT_NEW_NONZERO_LOCATION_ERR, PETSC_TRUE));
  };
  // the coarsest level of a singular Laplacian is singular too
  CHECK(PetscOptionsSetValue(nullptr, "-mg_coarse_pc_type", "svd"));
  CHECK(PetscOptionsSetValue(nullptr, "-mg_coarse_ksp_type", "preonly"));
  KSP ksp = nullptr;
  PC pc;
  bool multilevel = false;
  const auto use_multilevel = [&] {
    CHECK(PCSetType(pc, PCGAMG));
    CHECK(PCGAMGSetReuseInterpolation(pc, PETSC_TRUE));
    CHECK(KSPSetFromOptions(ksp));
  };
  // CG, with Jacobi or (once a solve has needed it) the multilevel preconditioner
  const auto build_solver = [&] {
    if (ksp) CHECK(KSPDestroy(&ksp));
    CHECK(KSPCreate(PETSC_COMM_WORLD, &ksp));
    CHECK(KSPSetType(ksp, KSPCG));
    CHECK(KSPGetPC(ksp, &pc));
    CHECK(PCSetType(pc, PCJACOBI));
    CHECK(KSPSetFromOptions(ksp));
    if (multilevel) use_multilevel();
  };

  // start: zeros, or the checkpoint
  Checkpoint state;
  if (o.resume) {
    std::string error;
    struct stat st;
    if (rank_ == 0 && stat(checkpoint_path.c_str(), &st) != 0)
      error = checkpoint_path + ": no checkpoint to resume from";
    else if (rank_ == 0 && u64(st.st_size) != (checkpoint_header + K) * 8)
      error = checkpoint_path + ": its size does not match K = " + std::to_string(K);
    agree(error);
    MPI_File fh;
    run_agreed([&] { mpi_file_open(checkpoint_path, MPI_MODE_RDONLY, &fh); });
    MPI_File_read_at_all(fh, 0, &state, checkpoint_header, MPI_DOUBLE, MPI_STATUS_IGNORE);
    if (state.K != double(K)) agree(checkpoint_path + ": written for another K");
    PetscScalar* t;
    CHECK(VecGetArray(x, &t));
    read_doubles(fh, checkpoint_header * 8, layout.begin, t, rows.n);
    CHECK(VecRestoreArray(x, &t));
    MPI_File_close(&fh);
    multilevel = state.multilevel != 0;
    for (int a = 0; a < p; ++a) x_global[a] = state.global[a];
  } else {
    CHECK(VecSet(x, 0.0));
  }
  build_solver();

  // The renumbering by strength: each item's new id, its rows moved to the
  // new id's owner, theta carried along; `order` maps theta back to the
  // input's ids for the checkpoints and the result.
  VecScatter order = nullptr;
  Vec input_order = nullptr;
  const auto renumber = [&] {
    const PetscScalar* t;
    CHECK(VecGetArrayRead(x, &t));
    std::vector<u64> place;
    run_agreed([&] { place = strength_order(t, layout); });
    CHECK(VecRestoreArrayRead(x, &t));
    // the partners' new ids through theta's ghost scatter (exact as doubles below 2^53)
    PetscScalar* p;
    CHECK(VecGetArray(rhs, &p));
    for (u64 i = 0; i < rows.n; ++i) p[i] = double(place[i]);
    CHECK(VecRestoreArray(rhs, &p));
    CHECK(VecScatterBegin(model.scatter, rhs, model.ghost, INSERT_VALUES, SCATTER_FORWARD));
    CHECK(VecScatterEnd(model.scatter, rhs, model.ghost, INSERT_VALUES, SCATTER_FORWARD));
    std::vector<u64> ghost_place(ghosts.size());
    CHECK(VecGetArrayRead(model.ghost, &t));
    for (std::size_t q = 0; q < ghosts.size(); ++q) ghost_place[q] = u64(t[q]);
    CHECK(VecRestoreArrayRead(model.ghost, &t));
    // worth it only where it cuts the entries whose two items sit on
    // different ranks (a product's exchange) by a quarter at least
    u64 crossing[2] = {0, 0}, all[2];
    for (u64 i = 0; i < rows.n; ++i) {
      const int owner = layout.owner(place[i]);
      for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k) {
        const u64 j = model.local[k];
        crossing[0] += j >= rows.n;
        crossing[1] += layout.owner(j < rows.n ? place[j] : ghost_place[j - rows.n]) != owner;
      }
    }
    MPI_Allreduce(crossing, all, 2, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (!(4 * all[1] <= 3 * all[0])) {
      if (o.trace && rank_ == 0)
        std::printf("not renumbered by strength: entries between ranks %" PRIu64 " as numbered, %" PRIu64
                    " in strength order\n", all[0], all[1]);
      return false;
    }
    // the solver and the assembled H (with a multilevel hierarchy, the larger
    // part of a rank's memory) go first, so as not to be held beside both
    // numberings' rows
    CHECK(KSPDestroy(&ksp));
    CHECK(MatDestroy(&H));
    // each entry as it stands, under its items' new ids
    const auto move_rows = [&](auto push, auto& moved, auto record) {
      using Record = decltype(record);
      run_agreed([&] {
        for (u64 i = 0; i < rows.n; ++i) {
          const u64 row = place[i];
          auto& to = moved[layout.owner(row)];
          for (u64 k = rows.start[i]; k < rows.start[i + 1]; ++k) {
            const u64 j = model.local[k];
            push(to, row, j < rows.n ? place[j] : ghost_place[j - rows.n], k);
          }
        }
        rows = Rows();
      });
      auto in = exchange_records(moved);
      run_agreed([&] { rows = build_rows<Record>(in, layout); });
    };
    if (rows.contests) {
      std::vector<std::vector<ContestEntry>> moved(size_);
      move_rows([&](std::vector<ContestEntry>& to, u64 row, u64 col, u64 k) {
        to.push_back({row, col, rows.won[k], rows.lost[k], rows.tied[k], rows.code[k]});
      }, moved, ContestRecord());
    } else {
      std::vector<std::vector<Entry>> moved(size_);
      move_rows([&](std::vector<Entry>& to, u64 row, u64 col, u64 k) {
        if (rows.won[k] > 0) to.push_back({row, col, rows.won[k]});
        if (rows.lost[k] > 0) to.push_back({row, col, -rows.lost[k]});
      }, moved, WinRecord());
    }
    check_index_range();
    {
      std::vector<PetscInt> to(place.begin(), place.end());
      IS from_is, to_is;
      CHECK(ISCreateStride(PETSC_COMM_SELF, PetscInt(rows.n), PetscInt(layout.begin), 1, &from_is));
      CHECK(ISCreateGeneral(PETSC_COMM_SELF, PetscInt(to.size()), to.data(), PETSC_COPY_VALUES, &to_is));
      CHECK(VecDuplicate(x, &input_order));
      CHECK(VecScatterCreate(x, from_is, input_order, to_is, &order));
      CHECK(ISDestroy(&from_is));
      CHECK(ISDestroy(&to_is));
      CHECK(VecScatterBegin(order, x, input_order, INSERT_VALUES, SCATTER_FORWARD));
      CHECK(VecScatterEnd(order, x, input_order, INSERT_VALUES, SCATTER_FORWARD));
      CHECK(VecCopy(input_order, x));
    }
    ghosts.clear();
    run_agreed([&] {
      local_partners(rows, layout, ghosts, model.local);
      lay_out_model();
    });
    count_ghosts_below();
    build_scatter();
    build_solver();
    crossing[1] = 0;
    for (u64 j : model.local) crossing[1] += j >= rows.n;
    MPI_Allreduce(crossing, all, 2, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    if (o.trace && rank_ == 0)
      std::printf("renumbered by strength: entries between ranks %" PRIu64 " before, %" PRIu64 " after\n", all[0],
                  all[1]);
    return true;
  };
  // theta in the input's ids (x itself until the renumbering)
  const auto in_input_order = [&](Vec v) {
    if (!order) return v;
    CHECK(VecScatterBegin(order, v, input_order, INSERT_VALUES, SCATTER_REVERSE));
    CHECK(VecScatterEnd(order, v, input_order, INSERT_VALUES, SCATTER_REVERSE));
    return input_order;
  };

  phase("set-up");
  // Of contests, the Newton system [L B; B' C] (d, d_global) = (g, g_global)
  // by its Schur complement S = C - B'Z, Z = L^+ B: one solve of L for the
  // items' part of g and one for each column of B (from the last step's Z:
  // it changes little from step to step), then S's p x p system.
  std::vector<Vec> Z(p), LZ(p), B(p);
  for (int a = 0; a < p; ++a) {
    CHECK(VecDuplicate(x, &Z[a]));
    CHECK(VecDuplicate(x, &LZ[a]));
    CHECK(VecDuplicate(x, &B[a]));
    CHECK(VecSet(Z[a], 0.0));
  }
  const auto evaluate = [&](Vec at, const std::vector<double>& at_global, Vec gradient, std::vector<double>& g_at) {
    return model.evaluate(at, at_global.data(), gradient, g_at.data());
  };
  double f = only_ties ? 0 : evaluate(x, x_global, g, g_global), f_trial = 0;
  const auto dot = [](Vec a, Vec b) {
    PetscScalar s;
    CHECK(VecDot(a, b, &s));
    return double(s);
  };
  // g'd over the items and the global parameters
  const auto full_dot = [&](Vec a, const std::vector<double>& a_global, Vec b, const std::vector<double>& b_global) {
    double s = dot(a, b);
    for (int c = 0; c < p; ++c) s += a_global[c] * b_global[c];
    return s;
  };
  long cg_steps = o.resume ? long(state.cg_steps) : 0;
  int k = 1;
  double criterion = 0;
  const double initial_norm =
      o.resume ? state.initial_norm : only_ties ? 0 : std::sqrt(full_dot(g, g_global, g, g_global));
  bool converged = only_ties || model.converged(o.epsilon, criterion);
  bool evaluated_at_x = true;
  bool more = !converged;
  if (o.resume) {  // steps taken so far, the next one numbered after them
    k = std::max(1, int(state.step));
    more = more && k < o.maxit;
    if (more) ++k;
  }
  const int cap = int(std::min<u64>(K + 10, 10000));
  bool renumbering_tried = false;
  // the systems are consistent: the items' part of the right-hand side centred
  const auto centre = [&](Vec v) {
    PetscScalar total;
    CHECK(VecSum(v, &total));
    CHECK(VecShift(v, -total / double(K)));
  };
  // H assembled only for the multilevel preconditioner
  const auto use_assembled = [&] {
    assemble();
    CHECK(KSPSetOperators(ksp, H, H));
  };
  // The stop: under Jacobi on the natural norm r' D^-1 r, each row on the
  // scale of its own counts, as the package's fit of wins stops; under GAMG
  // (and of contests, as the package's fit of them) the natural norm r' B r
  // would weigh the slow directions of a graph of poor expansion by B's
  // large eigenvalues, and the residual's own norm is taken, solved again on
  // the natural norm when its step does not ascend (counts that differ by
  // orders of magnitude).
  const auto solve_once = [&](Vec b, Vec solution, double tolerance, int max_steps, bool natural, bool warm) {
    CHECK(KSPSetNormType(ksp, natural ? KSP_NORM_NATURAL : KSP_NORM_UNPRECONDITIONED));
    CHECK(KSPSetTolerances(ksp, tolerance, 1e-300, PETSC_DEFAULT, max_steps));
    CHECK(KSPSetInitialGuessNonzero(ksp, warm ? PETSC_TRUE : PETSC_FALSE));
    CHECK(KSPSolve(ksp, b, solution));
    PetscInt its;
    KSPConvergedReason reason;
    CHECK(KSPGetIterationNumber(ksp, &its));
    CHECK(KSPGetConvergedReason(ksp, &reason));
    cg_steps += its;
    return reason;
  };
  // L solution = b, b centred: under Jacobi first, and from the first solve
  // that Jacobi does not finish in jacobi_steps, the multilevel
  // preconditioner, its interpolation kept across the Newton steps
  const auto solve = [&](Vec b, Vec solution, double tolerance, bool natural, bool warm) {
    centre(b);
    KSPConvergedReason reason = multilevel ? solve_once(b, solution, tolerance, cap, natural, warm)
                                           : solve_once(b, solution, tolerance, std::min(jacobi_steps, cap),
                                                        natural || !rows.contests, warm);
    if (!multilevel && reason == KSP_DIVERGED_ITS && cap > jacobi_steps) {
      // a graph of poor expansion
      multilevel = true;
      use_multilevel();
      use_assembled();
      solve_once(b, solution, tolerance, cap, natural, warm);
    }
    centre(solution);
  };
  // Z = L^+ B for the current B, and S = C - (B'Z + Z'B - Z'LZ), whose error
  // is the product of the solves' errors; false where S is not positive
  // definite (the global parameters not identified given the strengths)
  double S[4], S_inverse[4];
  const auto schur = [&](double tolerance) {
    for (int a = 0; a < p; ++a) {
      PetscScalar* bp;
      CHECK(VecGetArray(B[a], &bp));
      std::copy(model.border.begin() + std::ptrdiff_t(a * rows.n), model.border.begin() + std::ptrdiff_t((a + 1) * rows.n), bp);
      CHECK(VecRestoreArray(B[a], &bp));
      solve(B[a], Z[a], tolerance, false, true);
      model.multiply(Z[a], LZ[a]);
    }
    for (int a = 0; a < p; ++a)
      for (int c = 0; c < p; ++c) S[a * p + c] = model.corner[a * p + c] - (dot(B[a], Z[c]) + dot(Z[a], B[c]) - dot(Z[a], LZ[c]));
    if (p == 1) {
      S_inverse[0] = 1 / S[0];
      return S[0] > 0;
    }
    const double det = S[0] * S[3] - S[1] * S[2];
    S_inverse[0] = S[3] / det;
    S_inverse[3] = S[0] / det;
    S_inverse[1] = S_inverse[2] = -0.5 * (S[1] + S[2]) / det;
    return S[0] > 0 && det > 0;
  };
  while (more) {
    // tried once, when the estimate has settled: the order of a first
    // step's theta is mostly noise
    if (!renumbering_tried && size_ > 1 && o.renumber_after > 0 && k > o.renumber_after && criterion <= 0.1) {
      renumbering_tried = true;
      mark = MPI_Wtime();
      if (renumber()) {
        f = evaluate(x, x_global, g, g_global);
        for (int a = 0; a < p; ++a) CHECK(VecSet(Z[a], 0.0));  // its items are numbered anew
      }
      phase("renumbering");
    }
    const double norm = std::sqrt(full_dot(g, g_global, g, g_global));
    const double tolerance = std::min(0.1, std::sqrt(norm / (initial_norm > 0 ? initial_norm : 1)));
    if (multilevel) {
      use_assembled();
    } else {
      // the shell's values changed with the evaluation: its assembly tells
      // the preconditioner so, and Jacobi takes the diagonal anew
      CHECK(MatAssemblyBegin(H_shell, MAT_FINAL_ASSEMBLY));
      CHECK(MatAssemblyEnd(H_shell, MAT_FINAL_ASSEMBLY));
      CHECK(KSPSetOperators(ksp, H_shell, H_shell));
    }
    // the Newton step: of contests, d = y - Z d_global, d_global = S^-1 (g_global - B'y), L y = g
    const auto newton_step = [&](bool natural) {
      CHECK(VecCopy(g, rhs));
      solve(rhs, step, tolerance, natural, false);
      if (p == 0) return;
      const bool identified = schur(tolerance);
      double r[2];
      for (int a = 0; a < p; ++a) r[a] = g_global[a] - dot(B[a], step);
      for (int a = 0; a < p; ++a) {
        step_global[a] = 0;
        if (identified)
          for (int c = 0; c < p; ++c) step_global[a] += S_inverse[a * p + c] * r[c];
        CHECK(VecAXPY(step, -step_global[a], Z[a]));
      }
    };
    newton_step(false);
    if ((multilevel || rows.contests) && !(full_dot(g, g_global, step, step_global) > 0)) newton_step(true);

    const double slope = full_dot(g, g_global, step, step_global);
    bool accepted = false;
    for (double t = 1; t > 1e-10 && slope > 0; t /= 2) {
      CHECK(VecWAXPY(trial, t, step, x));
      for (int a = 0; a < p; ++a) trial_global[a] = x_global[a] + t * step_global[a];
      f_trial = evaluate(trial, trial_global, g_trial, g_trial_global);
      evaluated_at_x = false;
      if (!std::isfinite(f_trial)) continue;
      const double slope_at_t = full_dot(g_trial, g_trial_global, step, step_global);
      const double rounding = 1e-10 * (std::abs(f) + std::abs(f_trial));
      if (slope_at_t >= -0.5 * slope && f_trial >= f + 1e-4 * t * slope - rounding) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    // the largest change relative to the parameters' size
    double change = 0, size = 1;
    {
      const PetscScalar *a, *b;
      CHECK(VecGetArrayRead(x, &a));
      CHECK(VecGetArrayRead(trial, &b));
      for (u64 i = 0; i < rows.n; ++i) {
        change = std::max(change, std::abs(b[i] - a[i]));
        size = std::max(size, std::abs(b[i]));
      }
      CHECK(VecRestoreArrayRead(trial, &b));
      CHECK(VecRestoreArrayRead(x, &a));
      for (int c = 0; c < p; ++c) {
        change = std::max(change, std::abs(trial_global[c] - x_global[c]));
        size = std::max(size, std::abs(trial_global[c]));
      }
    }
    const bool still_moving = all_max(change) / all_max(size) > 1e-15;
    std::swap(x, trial);
    std::swap(g, g_trial);
    std::swap(x_global, trial_global);
    std::swap(g_global, g_trial_global);
    f = f_trial;
    evaluated_at_x = true;
    if (!still_moving) break;
    converged = model.converged(o.epsilon, criterion);
    if (o.trace && rank_ == 0)
      std::printf("iteration %d: criterion %.3g, %ld CG steps, %.2f s\n", k, criterion, cg_steps, MPI_Wtime() - started);
    Checkpoint c{double(k), double(K), double(cg_steps), initial_norm, multilevel ? 1.0 : 0.0, {0, 0}};
    for (int a = 0; a < p; ++a) c.global[a] = x_global[a];
    write_theta_file(checkpoint_path + ".tmp", &c, in_input_order(x), layout.begin, K);
    rename_on_rank0(checkpoint_path + ".tmp", checkpoint_path);
    MPI_Barrier(MPI_COMM_WORLD);
    maybe_die(k);
    if (k == o.maxit || converged) break;
    ++k;
  }
  if (!evaluated_at_x) f = evaluate(x, x_global, g, g_global);
  // the covariance of the global parameters at the estimate, S^-1 of the
  // counts as given (the information of the scaled counts is S), from solves
  // to 1e-8
  std::vector<double> covariance;
  if (p > 0 && !only_ties) {
    if (!multilevel) {
      CHECK(MatAssemblyBegin(H_shell, MAT_FINAL_ASSEMBLY));
      CHECK(MatAssemblyEnd(H_shell, MAT_FINAL_ASSEMBLY));
      CHECK(KSPSetOperators(ksp, H_shell, H_shell));
    } else {
      use_assembled();
    }
    const bool identified = schur(1e-8);
    for (int a = 0; a < p * p; ++a) covariance.push_back(identified ? S_inverse[a] * model.scale : NAN);
  }

  // theta shifted so that exp(theta) has mean 1
  {
    PetscReal top;
    CHECK(VecMax(x, nullptr, &top));
    const PetscScalar* t;
    CHECK(VecGetArrayRead(x, &t));
    double sum = 0;
    for (u64 i = 0; i < rows.n; ++i) sum += std::exp(t[i] - top);
    CHECK(VecRestoreArrayRead(x, &t));
    CHECK(VecShift(x, -(top + std::log(all_sum(sum) / double(K)))));
  }
  write_theta_file(theta_path + ".tmp", nullptr, in_input_order(x), layout.begin, K);
  const double seconds = MPI_Wtime() - started;
  // the largest resident set of any rank so far (Linux reports kilobytes)
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double peak_mb = all_max(double(usage.ru_maxrss) / 1024);
  {
    std::string error;
    if (rank_ == 0) {
      FILE* r = std::fopen((result_path + ".tmp").c_str(), "w");
      if (!r) {
        error = result_path + ".tmp: cannot write (" + std::strerror(errno) + ")";
      } else {
        std::fprintf(r, "format = quorvane-result 1\nK = %" PRIu64 "\nranks = %d\niterations = %d\nconverged = %d\n"
                        "loglik = %.17g\ncriterion = %.17g\ncg_steps = %ld\nmultilevel = %d\nseconds = %.6f\n"
                        "peak_rank_mb = %.1f\nindex_bytes = %d\n",
                     K, size_, k, converged ? 1 : 0, f / model.scale, criterion, cg_steps, multilevel ? 1 : 0, seconds,
                     peak_mb, int(sizeof(PetscInt)));
        // of contests: log alpha, log nu (-Inf: no ties, Inf: only ties), the
        // covariance of those estimated, row by row, and a boundary met
        if (rows.contests) {
          if (o.home) std::fprintf(r, "home = %.17g\n", only_ties ? 0.0 : x_global[0]);
          if (o.davidson)
            std::fprintf(r, "tie = %.17g\n", only_ties ? INFINITY : model.tie ? x_global[p - 1] : -INFINITY);
          std::fprintf(r, "globals = %d\n", int(covariance.size() == std::size_t(p * p) ? p : 0));
          for (std::size_t a = 0; a < covariance.size(); ++a) std::fprintf(r, "vcov.%zu = %.17g\n", a, covariance[a]);
          if (!boundary.empty()) std::fprintf(r, "boundary = %s\n", boundary.c_str());
        }
        if (std::fclose(r) != 0) error = result_path + ".tmp: write failed";
      }
    }
    agree(error);
  }
  // result.txt last: its presence says the output is complete
  rename_on_rank0(theta_path + ".tmp", theta_path);
  rename_on_rank0(result_path + ".tmp", result_path);
  if (rank_ == 0 && o.trace) std::printf("done: %d iterations, %s, %.2f s\n", k, converged ? "converged" : "not converged", seconds);

  CHECK(KSPDestroy(&ksp));
  CHECK(MatNullSpaceDestroy(&constants));
  CHECK(MatDestroy(&H));
  CHECK(MatDestroy(&H_shell));
  CHECK(VecScatterDestroy(&model.scatter));
  CHECK(VecDestroy(&model.ghost));
  if (order) {
    CHECK(VecScatterDestroy(&order));
    CHECK(VecDestroy(&input_order));
  }
  for (Vec* v : {&x, &trial, &g, &g_trial, &step, &rhs}) CHECK(VecDestroy(v));
  for (int a = 0; a < p; ++a)
    for (Vec* v : {&Z[a], &LZ[a], &B[a]}) CHECK(VecDestroy(v));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PetscCall(PetscInitialize(&argc, &argv, nullptr, nullptr));
  MPI_Comm_rank(PETSC_COMM_WORLD, &rank_);
  MPI_Comm_size(PETSC_COMM_WORLD, &size_);
  int status = 1;
  try {
    Options o;
    run_agreed([&] { o = parse(argc, argv); });
    status = fit(o);
  } catch (const Collective&) {
    status = 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane-mpi: rank %d: %s\n", rank_, e.what());
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  PetscCall(PetscFinalize());
  return status;
}
