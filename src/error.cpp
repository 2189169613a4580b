#include "error.hpp"

namespace bench::error {

std::string BenchError::message() const {
  switch (kind) {
    case Kind::Usage: return "usage error: " + payload;
    case Kind::JobRead: return "job file could not be read: " + payload;
    case Kind::JobJson: return "job file is not valid JSON: " + payload;
    case Kind::JobInvalid: return "job is invalid: " + payload;
    case Kind::Corpus: return "corpus error: " + payload;
    case Kind::UnsupportedSuite: return "suite version " + payload + " is not supported by this binary";
    case Kind::Engine: return "engine produced no measurable response: " + payload;
  }
  return payload;
}

}  // namespace bench::error
