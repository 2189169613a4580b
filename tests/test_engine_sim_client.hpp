// Test support for engine-sim: start the real binary on a free loopback port
// and talk HTTP/1.1 to it with a small blocking Beast client that timestamps
// every streamed token as it arrives.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace sim_test {

using Clock = std::chrono::steady_clock;

inline std::int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The engine-sim process; stopped with SIGTERM when the object goes away.
class SimProcess {
public:
    // `api_key`: given to the engine through ENGINE_SIM_API_KEY, which no
    // process listing shows; otherwise that variable is left out.
    explicit SimProcess(std::vector<std::string> args, std::optional<std::string> api_key = std::nullopt) {
        args.insert(args.begin(), {ENGINE_SIM_PATH, "--host", "127.0.0.1", "--port", "0"});
        const std::string key_prefix = "ENGINE_SIM_API_KEY=";
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with(key_prefix)) env_text.emplace_back(*e);
        }
        if (api_key) env_text.push_back(key_prefix + *api_key);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
            throw std::runtime_error("cannot start engine-sim");
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        stdout_fd_ = out[0];
        first_line_ = read_line(std::chrono::seconds(10));
        const std::string prefix = "listening on http://127.0.0.1:";
        if (first_line_.rfind(prefix, 0) != 0) {
            stop();
            throw std::runtime_error("unexpected first line: '" + first_line_ + "'");
        }
        port_ = static_cast<std::uint16_t>(std::stoi(first_line_.substr(prefix.size())));
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& first_line() const { return first_line_; }

    // Sends SIGTERM and waits for the exit; returns the wait status.
    int stop() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {  // did not stop by itself within 5 s
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = 0;
            status_ = -1;
        }
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        stdout_fd_ = -1;
        return status_;
    }

private:
    std::string read_line(std::chrono::milliseconds limit) {
        std::string line;
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            pollfd p{stdout_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(stdout_fd_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    pid_t pid_ = 0;
    int status_ = 0;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string first_line_;
};

struct Reply {
    unsigned status = 0;
    std::string content_type;
    std::string body;  // for streams: the raw SSE text
    bool complete = false;  // the body ended properly (terminating chunk seen)
    Clock::time_point start, headers_at;
    std::vector<Clock::time_point> token_at;  // one per non-empty text piece
    std::vector<nlohmann::json> events;       // parsed data lines (without [DONE])
    bool done_marker = false;
};

// Text piece of one SSE event, as the harness reads it.
inline std::optional<std::string> piece(const nlohmann::json& ev) {
    if (!ev.contains("choices") || !ev["choices"].is_array() || ev["choices"].empty()) return std::nullopt;
    const auto& c = ev["choices"][0];
    if (c.contains("text")) {
        if (c["text"].is_string() && !c["text"].get<std::string>().empty()) return c["text"].get<std::string>();
        return std::nullopt;
    }
    if (c.contains("delta") && c["delta"].contains("content") && c["delta"]["content"].is_string() &&
        !c["delta"]["content"].get<std::string>().empty()) {
        return c["delta"]["content"].get<std::string>();
    }
    return std::nullopt;
}

// One request on a fresh connection. Streamed bodies are read incrementally
// and every token is timestamped when its bytes arrive.
inline Reply request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(30));
    Reply reply;
    reply.start = Clock::now();
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) req.insert(name, value);
    if (!body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
    }
    beast::error_code ec;
    http::write(stream, req, ec);  // a refusal may come before the whole body is sent

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::string pending;
    auto on_bytes = [&](std::string_view data) {
        auto now = Clock::now();
        reply.body.append(data);
        pending.append(data);
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("data:", 0) != 0) continue;
            std::string payload = line.substr(5);
            if (!payload.empty() && payload[0] == ' ') payload.erase(0, 1);
            if (payload == "[DONE]") {
                reply.done_marker = true;
                continue;
            }
            auto ev = nlohmann::json::parse(payload, nullptr, false);
            if (ev.is_discarded()) continue;
            if (piece(ev)) reply.token_at.push_back(now);
            reply.events.push_back(std::move(ev));
        }
    };
    auto chunk_cb = [&](std::uint64_t, std::string_view data, beast::error_code&) -> std::size_t {
        on_bytes(data);
        return data.size();
    };
    parser.on_chunk_body(chunk_cb);
    http::read_header(stream, buffer, parser, ec);
    if (ec) return reply;
    reply.headers_at = Clock::now();
    reply.status = parser.get().result_int();
    reply.content_type = std::string(parser.get()[http::field::content_type]);
    if (!parser.chunked()) {
        // A sized body: read it whole.
        http::response_parser<http::string_body> sized(std::move(parser));
        if (!sized.is_done()) http::read(stream, buffer, sized, ec);
        if (!ec) {
            reply.complete = true;
            on_bytes(sized.get().body());
        }
        return reply;
    }
    while (!parser.is_done()) {
        http::read_some(stream, buffer, parser, ec);
        if (ec) return reply;
    }
    reply.complete = true;
    return reply;
}

inline std::string completion_body(const std::string& prompt, unsigned n, bool stream = true) {
    return nlohmann::json{{"ignore_eos", true}, {"max_tokens", n}, {"min_tokens", n}, {"model", "m"},
                          {"prompt", prompt},   {"stream", stream}, {"temperature", 0}}
        .dump();
}

inline std::string chat_body(const nlohmann::json& content, unsigned n, bool stream = true) {
    return nlohmann::json{{"ignore_eos", true},
                          {"max_tokens", n},
                          {"messages", {{{"content", content}, {"role", "user"}}}},
                          {"min_tokens", n},
                          {"model", "m"},
                          {"stream", stream},
                          {"temperature", 0}}
        .dump();
}

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace sim_test
