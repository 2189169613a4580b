// Ground-truth trace: one JSON line per request, flushed as it is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace engine_sim {

struct TraceRecord {
  std::string id;
  std::string endpoint;  // "completions" or "chat"
  bool stream = false;
  unsigned status = 200;
  // "ok", "refused", "dropped" (fault), "client_gone", "aborted" (shutdown)
  std::string outcome = "ok";
  std::uint32_t prompt_tokens = 0;
  std::uint32_t output_tokens = 0;  // tokens written to the client
  std::int64_t arrival_ns = 0;
  std::optional<std::int64_t> admitted_ns;
  std::optional<std::int64_t> first_token_ns;
  std::optional<std::int64_t> last_token_ns;
  // Times the lazy KV policy preempted the request (each time it was
  // recomputed from its prompt and the tokens already sent).
  std::uint32_t preemptions = 0;
  // With the prefix cache (only then is the field written): prompt tokens
  // found cached at the first admission; null when never admitted.
  bool prefix_cache = false;
  std::optional<std::uint32_t> cached_tokens;
};

class TraceWriter {
 public:
  static std::expected<std::unique_ptr<TraceWriter>, std::string> open(const std::string& path);
  ~TraceWriter();
  void write(const TraceRecord& r);

 private:
  explicit TraceWriter(std::FILE* f) : file_(f) {}
  std::mutex mu_;
  std::FILE* file_;
};

}  // namespace engine_sim
