// The KV cache's blocks as the step loop hands them out, and the prefix cache
// that keeps full prompt blocks by the hash of their content.
#pragma once

#include <cstdint>
#include <list>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine_sim {

// A stretch of the prompt as the prefix cache reads it: real text, or a
// stand-in of `standin_bytes` bytes for tokens without text (a chat
// template's tokens, an image's), identified by `standin`.
struct PromptPiece {
  std::string_view text;
  std::uint64_t standin = 0;
  std::uint64_t standin_bytes = 0;
};

// The keys of the first `full_blocks` blocks of the prompt made of `pieces`.
// Block j is bytes [j * block_bytes, (j + 1) * block_bytes) of the pieces
// laid end to end (the last one cut at their end). Keys are chained: block
// j's key covers every byte up to the end of block j, so two prompts share
// key j exactly when they share all of their first j + 1 blocks.
std::vector<std::uint64_t> block_hashes(std::span<const PromptPiece> pieces, std::uint64_t block_bytes,
                                        std::uint32_t full_blocks);

// Every block is free (empty, or cached and idle) or held by running
// sequences. Without the prefix cache this is a count of free blocks. With
// it, a block filled with a full prompt block is published under its key;
// sequences whose prompt starts with the same blocks share it (reference
// counted), and when the last one lets go it stays cached but idle, in an
// LRU. Allocation takes empty blocks first and then evicts idle cached
// blocks, least recently used first. A held block is never evicted.
class KvCache {
 public:
  explicit KvCache(std::uint32_t blocks) : free_(blocks) {}

  std::uint32_t free_blocks() const { return free_; }
  std::uint32_t cached_blocks() const { return static_cast<std::uint32_t>(entries_.size()); }
  std::uint32_t idle_cached_blocks() const { return static_cast<std::uint32_t>(lru_.size()); }

  // How many leading keys are cached, at most `cap`.
  std::uint32_t match(std::span<const std::uint64_t> keys, std::uint32_t cap) const;
  // Of these cached keys, how many are idle: acquiring them uses as many free blocks.
  std::uint32_t idle(std::span<const std::uint64_t> keys) const;
  // A sequence takes a reference on each of these cached keys.
  void acquire(std::span<const std::uint64_t> keys);
  // Takes n blocks for a sequence's own use (n <= free_blocks()).
  void take(std::uint32_t n);
  // A sequence lets go of the cached blocks it held (in block order) and of
  // `own` blocks of its own. Idle blocks join the LRU deepest first, so a
  // chain loses its tail before its head.
  void release(std::span<const std::uint64_t> held, std::uint32_t own);
  // One of a sequence's own blocks now holds the block with this key: it
  // becomes a cached block the sequence holds. False (the block stays the
  // sequence's own) when the key is cached already.
  bool publish(std::uint64_t key);

 private:
  struct Entry {
    std::uint32_t refs = 0;
    std::list<std::uint64_t>::iterator lru;  // valid while refs == 0
  };
  std::uint32_t free_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::list<std::uint64_t> lru_;  // idle cached blocks, least recently used first
};

}  // namespace engine_sim
