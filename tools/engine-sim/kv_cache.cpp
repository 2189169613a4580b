#include "kv_cache.hpp"

#include "model.hpp"

#include <algorithm>
#include <cassert>

namespace engine_sim {

std::vector<std::uint64_t> block_hashes(std::span<const PromptPiece> pieces, std::uint64_t block_bytes,
                                        std::uint32_t full_blocks) {
  std::vector<std::uint64_t> keys;
  keys.reserve(full_blocks);
  std::size_t p = 0;      // the piece under the cursor
  std::uint64_t off = 0;  // and the offset in it
  std::uint64_t key = 0xcbf29ce484222325ull;
  for (std::uint32_t j = 0; j < full_blocks; ++j) {
    // FNV-1a over the block's bytes, started from the previous block's key:
    // the chain. Text split over pieces hashes as if it were one piece.
    std::uint64_t h = key;
    std::uint64_t left = block_bytes;
    while (left > 0 && p < pieces.size()) {
      const PromptPiece& piece = pieces[p];
      const bool text = !piece.text.empty();
      const std::uint64_t size = text ? piece.text.size() : piece.standin_bytes;
      const std::uint64_t n = std::min(size - off, left);
      if (text) {
        for (unsigned char c : piece.text.substr(off, n)) {
          h ^= c;
          h *= 0x100000001b3ull;
        }
      } else if (n > 0) {
        // A stand-in has no bytes: the block holds "bytes off..off+n of stand-in X".
        h = mix64(h ^ piece.standin);
        h = mix64(h ^ off);
        h = mix64(h ^ n);
      }
      off += n;
      left -= n;
      if (off == size) {
        ++p;
        off = 0;
      }
    }
    key = mix64(h);
    keys.push_back(key);
  }
  return keys;
}

std::uint32_t KvCache::match(std::span<const std::uint64_t> keys, std::uint32_t cap) const {
  std::uint32_t n = 0;
  while (n < cap && n < keys.size() && entries_.contains(keys[n])) ++n;
  return n;
}

std::uint32_t KvCache::idle(std::span<const std::uint64_t> keys) const {
  return static_cast<std::uint32_t>(
      std::count_if(keys.begin(), keys.end(), [&](std::uint64_t k) { return entries_.at(k).refs == 0; }));
}

void KvCache::acquire(std::span<const std::uint64_t> keys) {
  for (std::uint64_t k : keys) {
    Entry& e = entries_.at(k);
    if (e.refs++ == 0) {
      lru_.erase(e.lru);
      --free_;
    }
  }
}

void KvCache::take(std::uint32_t n) {
  assert(n <= free_);
  // Empty blocks first; past them, the least recently used cached blocks lose their content.
  const std::uint32_t empty = free_ - idle_cached_blocks();
  for (std::uint32_t evict = n > empty ? n - empty : 0; evict > 0; --evict) {
    entries_.erase(lru_.front());
    lru_.pop_front();
  }
  free_ -= n;
}

void KvCache::release(std::span<const std::uint64_t> held, std::uint32_t own) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    Entry& e = entries_.at(*it);
    if (--e.refs == 0) {
      e.lru = lru_.insert(lru_.end(), *it);
      ++free_;
    }
  }
  free_ += own;
}

bool KvCache::publish(std::uint64_t key) {
  auto [it, added] = entries_.try_emplace(key);
  if (!added) return false;
  it->second.refs = 1;
  return true;
}

}  // namespace engine_sim
