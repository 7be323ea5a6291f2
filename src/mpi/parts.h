// The comparison parts as quorvane-mpi reads them (see ?write_comparisons):
// meta.txt, each rank's part files checked and their records sent to the
// owners of their rows, and the all-to-all exchange in rounds below MPI's
// 2^31-element limits.
#ifndef QUORVANE_MPI_PARTS_H
#define QUORVANE_MPI_PARTS_H

#include "common.h"
#include "../part_format.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quorvane_mpi {

inline std::string read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Failure(path + ": cannot open (" + std::strerror(errno) + ")");
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline std::string trim(const std::string& s) {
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

inline u64 parse_count(const std::string& path, const std::string& key, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || *end || errno || v[0] == '-') throw Failure(path + ": '" + key + "' is not a count: '" + v + "'");
  return x;
}

inline Meta read_meta(const std::string& dir) {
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

inline std::string part_path(const std::string& dir, int p) {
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

inline Layout make_layout(u64 K) {
  Layout l;
  for (int r = 0; r <= size_; ++r) l.first.push_back(u64((unsigned __int128)K * r / size_));
  l.begin = l.first[rank_];
  l.end = l.first[rank_ + 1];
  return l;
}

// Records of this rank's parts, checked against meta.txt, each as two entries
// addressed to the owners of its rows: into `out` (wins) or `contests`.
inline void read_parts(const std::string& dir, const Meta& m, const Layout& layout, std::vector<std::vector<Entry>>& out,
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
inline u64 exchange_chunk() {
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

}  // namespace quorvane_mpi

#endif
