#pragma once
// The single error type of the program. Every fallible operation returns
// std::expected<T, BenchError>; the entry point prints the message and exits 1.

#include <expected>
#include <string>
#include <string_view>

namespace bench::error {

enum class Kind {
  Usage,
  JobRead,
  JobJson,
  JobInvalid,
  Corpus,
  UnsupportedSuite,
  Engine,
};

struct BenchError {
  Kind kind;
  std::string payload;

  // The kind's fixed template with the payload in place of "{}".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const BenchError&, const BenchError&) = default;
};

inline BenchError usage(std::string p) { return {Kind::Usage, std::move(p)}; }
inline BenchError job_read(std::string p) { return {Kind::JobRead, std::move(p)}; }
inline BenchError job_json(std::string p) { return {Kind::JobJson, std::move(p)}; }
inline BenchError job_invalid(std::string p) { return {Kind::JobInvalid, std::move(p)}; }
inline BenchError corpus(std::string p) { return {Kind::Corpus, std::move(p)}; }
inline BenchError unsupported_suite(std::string p) { return {Kind::UnsupportedSuite, std::move(p)}; }
inline BenchError engine(std::string p) { return {Kind::Engine, std::move(p)}; }

}  // namespace bench::error

namespace bench {
using error::BenchError;
template <class T>
using Result = std::expected<T, BenchError>;
}  // namespace bench
