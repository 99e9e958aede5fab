// Reads every piece of a series through to its last byte in 1 MiB steps, as the download
// reads it (bytes a piece lends in place are copied once, as the transfer copies them;
// others are read), releasing each before the next is made.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "image/piece.h"

struct SeriesTotals {
  std::uint64_t pieces = 0;
  std::uint64_t piece_bytes = 0;
  std::uint64_t raw_bytes = 0;
};

// With `read_bytes` false the pieces are only made and released, their bytes left unread.
// Throws std::runtime_error when a piece yields fewer bytes than its size.
inline SeriesTotals read_through(orvek::image::PieceSeries& series, bool read_bytes = true) {
  SeriesTotals totals;
  std::vector<std::uint8_t> buffer(1 << 20);
  while (auto piece = series.next()) {
    if (!read_bytes) totals.piece_bytes += piece->data->size();
    for (std::uint64_t left = read_bytes ? piece->data->size() : 0; left > 0;) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (auto bytes = piece->data->view(step)) {
        std::memcpy(buffer.data(), bytes->data(), step);
      } else if (piece->data->read(std::span(buffer).first(step)) != step) {
        throw std::runtime_error("piece shorter than its size");
      }
      left -= step;
      totals.piece_bytes += step;
    }
    totals.raw_bytes += piece->raw_size;
    ++totals.pieces;
  }
  return totals;
}

// Prints "seconds=S pieces=N piece_bytes=B raw_bytes=R", the seconds since `start`.
inline void print_totals(std::chrono::steady_clock::time_point start, const SeriesTotals& totals) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.6f pieces=%llu piece_bytes=%llu raw_bytes=%llu\n", seconds,
              static_cast<unsigned long long>(totals.pieces), static_cast<unsigned long long>(totals.piece_bytes),
              static_cast<unsigned long long>(totals.raw_bytes));
}
