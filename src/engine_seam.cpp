#include "engine_seam.hpp"

namespace bench::engine_seam {

boost::asio::awaitable<std::optional<engine_watch::Page>> Runner::metrics_page(std::chrono::milliseconds) {
  co_return std::nullopt;
}

}  // namespace bench::engine_seam
