#pragma once
// The open-loop point runner: requests sent at the instants of a schedule,
// whatever is still in flight, under a cap on requests in flight. Its
// requests come from the generator's request source and end in its sample
// sink, as the closed loop's do; only their dispatch is its own.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corpus.hpp"
#include "generator.hpp"
#include "records.hpp"

namespace bench::open_loop {

// Request i (conversation i, from the first again when the corpus runs out,
// as the closed loop builds them) is sent `offsets[i]` after the point's
// start, whatever is still in flight, with at most max(max_in_flight, 1) in
// flight: a request due at the cap waits for a free slot, and the waits are
// counted. Latencies are taken from each request's scheduled instant; the
// sample also keeps them from the actual send, and the send's lag behind the
// schedule. `offsets` ascend and stay valid for the call. The summary (over
// offsets.size() prompts; the duration runs from the point's start to the end
// of its last request), why requests failed, and the rate figures. Ends
// early, with what it measured, when the client is cancelled.
boost::asio::awaitable<records::PointResult> run_rate_point(generator::HttpClient& client, const corpus::Corpus& corpus,
                                                            std::string base_url, std::string model,
                                                            std::span<const std::chrono::nanoseconds> offsets,
                                                            std::uint32_t max_in_flight,
                                                            records::PointObserver* observer = nullptr);

}  // namespace bench::open_loop
