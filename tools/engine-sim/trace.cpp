#include "trace.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace engine_sim {

std::expected<std::unique_ptr<TraceWriter>, std::string> TraceWriter::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return std::unexpected("cannot open trace file '" + path + "': " + std::strerror(errno));
  return std::unique_ptr<TraceWriter>(new TraceWriter(f));
}

TraceWriter::~TraceWriter() { std::fclose(file_); }

void TraceWriter::write(const TraceRecord& r) {
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json j = {
      {"admitted_ns", opt(r.admitted_ns)},
      {"arrival_ns", r.arrival_ns},
      {"endpoint", r.endpoint},
      {"first_token_ns", opt(r.first_token_ns)},
      {"id", r.id},
      {"last_token_ns", opt(r.last_token_ns)},
      {"outcome", r.outcome},
      {"output_tokens", r.output_tokens},
      {"preemptions", r.preemptions},
      {"prompt_tokens", r.prompt_tokens},
      {"status", r.status},
      {"stream", r.stream},
  };
  if (r.prefix_cache) j["cached_tokens"] = r.cached_tokens ? nlohmann::json(*r.cached_tokens) : nlohmann::json(nullptr);
  std::string line = j.dump();
  line += '\n';
  std::lock_guard lk(mu_);
  // Flushed per line so the file is complete whenever the process ends.
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace engine_sim
