// The comparison parts on disk (see ?write_comparisons): records of a winner
// id, a loser id (little-endian, of 4 or 8 bytes) and a count (float64), or
// of contests with their venue and ties, and the 64-bit FNV-1a checksum of each part file's bytes. Shared by the package
// and the distributed program; plain C++.
#ifndef QUORVANE_PART_FORMAT_H
#define QUORVANE_PART_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace quorvane {

constexpr std::uint64_t fnv1a64_offset = 14695981039346656037ULL;
constexpr std::uint64_t fnv1a64_prime = 1099511628211ULL;

// The hash continued over n more bytes from `hash` (fnv1a64_offset to start).
inline std::uint64_t fnv1a64(const unsigned char* bytes, std::size_t n, std::uint64_t hash = fnv1a64_offset) {
  for (std::size_t k = 0; k < n; ++k) {
    hash ^= bytes[k];
    hash *= fnv1a64_prime;
  }
  return hash;
}

// A record's size for ids of `id_bytes` bytes each.
inline std::size_t record_bytes(int id_bytes) { return 2 * std::size_t(id_bytes) + 8; }

// A contest record (format quorvane-contests): the first and second item's
// ids, the first's wins, the second's wins and the ties (float64 each), and
// the venue, a signed byte (1: the first item at home, -1: the second, 0:
// neutral).
inline std::size_t contest_record_bytes(int id_bytes) { return 2 * std::size_t(id_bytes) + 25; }

}  // namespace quorvane

#endif
