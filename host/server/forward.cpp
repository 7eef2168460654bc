// The relay's forwarding client: HTTPS POSTs with Boost.Beast over OpenSSL.
//
// Each exchange runs on the strand of its connection. Exchanges share only the TLS context, which
// OpenSSL lets many connections use at once, and the pool of kept-alive connections, which takes
// a lock. An exchange sends one request and reads at most kRelayAnswerLimit body bytes, handing
// each piece on before it reads the next; a connection whose answer was cut is closed, one whose
// answer was read whole may be reused. A reused connection that fails before any byte of the
// answer came (the destination closed it as we reused it) has the call sent once more on a new
// connection, as browsers and curl do; a new connection's failure is the exchange's.
#include <utility>  // before any Boost header under C++20

#ifndef BOOST_BEAST_USE_STD_STRING_VIEW
#define BOOST_BEAST_USE_STD_STRING_VIEW
#endif

#include "forward.hpp"

#include "answer.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace lanjian::server {

const char* to_string(ForwardError error) {
  switch (error) {
    case ForwardError::ok:
      return "ok";
    case ForwardError::bad_address:
      return "bad address";
    case ForwardError::unreachable:
      return "destination unreachable";
    case ForwardError::timed_out:
      return "timed out";
    case ForwardError::abandoned:
      return "abandoned";
    case ForwardError::broken:
      return "broken off";
  }
  return "unknown";
}

// ---- ForwardCancel ----

struct ForwardCancel::State {
  std::mutex mutex;
  bool cancelled = false;
  std::function<void()> handler;
};

ForwardCancel::ForwardCancel() : state_(std::make_shared<State>()) {}

void ForwardCancel::cancel() const {
  std::function<void()> handler;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    handler = std::move(state_->handler);
  }
  if (handler) handler();
}

bool ForwardCancel::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void ForwardCancel::on_cancel(std::function<void()> handler) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      state_->handler = std::move(handler);
      return;
    }
  }
  handler();
}

namespace detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct Destination {
  std::string host;  // a name (lower case) or an IP literal without brackets
  bool is_ip = false;
  std::string port;         // decimal
  std::string target;       // path and query, starting with "/"
  std::string host_header;  // host[:port] as the Host header carries it
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// https://host[:port][/path][?query]; host is an IPv4 literal, a bracketed IPv6 literal or a
// DNS name. User info, fragments, spaces and control bytes are refused.
std::optional<Destination> parse_url(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '#') return std::nullopt;
  constexpr std::string_view kScheme = "https://";
  if (!beast::iequals(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());

  const std::size_t authority_end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, authority_end);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view{} : url.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  Destination d;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto v6 = net::ip::make_address_v6(std::string(authority.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    d.host = v6.to_string();
    d.is_ip = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    boost::system::error_code ec;
    auto v4 = net::ip::make_address_v4(std::string(host), ec);
    if (!ec) {
      d.host = v4.to_string();
      d.is_ip = true;
    } else {
      bool numeric = true;
      std::string name;
      for (char c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!is_name_char(c)) return std::nullopt;
        if (c != '.' && (c < '0' || c > '9')) numeric = false;
        name.push_back(c);
      }
      // Digits and dots that are no IPv4 literal ("127.1") would still be read as an address
      // by the resolver while the certificate check took them as a name.
      if (numeric) return std::nullopt;
      if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
        return std::nullopt;
      d.host = std::move(name);
    }
  }

  unsigned port = kHttpsPort;
  if (!port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
  }
  d.port = std::to_string(port);

  if (rest.empty())
    d.target = "/";
  else if (rest.front() == '?')
    d.target = "/" + std::string(rest);
  else
    d.target = std::string(rest);

  d.host_header = d.is_ip && d.host.find(':') != std::string::npos ? "[" + d.host + "]" : d.host;
  if (port != kHttpsPort) d.host_header += ":" + d.port;
  return d;
}

// One TLS connection to a destination, with the strand that every operation on it runs on.
// A kept-alive connection carries its strand along when the next exchange takes it over.
struct Connection {
  explicit Connection(net::any_io_executor executor, ssl::context& tls)
      : strand(net::make_strand(executor)), stream(strand, tls) {}
  net::strand<net::any_io_executor> strand;
  beast::ssl_stream<beast::tcp_stream> stream;
  std::chrono::steady_clock::time_point idle_since;
};

// Kept-alive connections per destination (host and port). A connection is reused only while it
// has been idle for less than kReuseIdleLimit and the destination has sent nothing on it since
// (no close, no stray bytes). A close still on its way as the request goes out is the one case
// left: the exchange then sends its call again on a new connection.
class Pool {
 public:
  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& list = found->second;
    std::unique_ptr<Connection> usable;
    while (!list.empty() && !usable) {
      std::unique_ptr<Connection> candidate = std::move(list.back());
      list.pop_back();
      if (still_usable(*candidate)) usable = std::move(candidate);
    }
    if (list.empty()) idle_.erase(found);
    return usable;
  }

  void put(const std::string& key, std::unique_ptr<Connection> connection) {
    connection->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto& list = idle_[key];
    std::erase_if(list, [](const auto& idle) { return !still_usable(*idle); });
    if (list.size() >= kIdlePerDestination) list.erase(list.begin());  // the oldest goes
    list.push_back(std::move(connection));
  }

 private:
  static bool still_usable(Connection& connection) {
    if (std::chrono::steady_clock::now() - connection.idle_since >= kReuseIdleLimit) return false;
    pollfd watch{beast::get_lowest_layer(connection.stream).socket().native_handle(), POLLIN, 0};
    // Readable while idle means the destination closed it, or sent what nobody asked for.
    return ::poll(&watch, 1, 0) == 0;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>, std::less<>> idle_;
};

// Has the TLS handshake check that the peer's certificate names the destination, and sends the
// name (SNI) when it is one.
bool expect_peer(SSL* ssl, const Destination& dest) {
  if (dest.is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), dest.host.c_str()) == 1;
  // SNI for names only: IP literals are not allowed in server_name.
  return SSL_set_tlsext_host_name(ssl, dest.host.c_str()) == 1 &&
         SSL_set1_host(ssl, dest.host.c_str()) == 1;
}

// The forwarded request. Only Host, User-Agent and Content-Length besides our two headers: in
// particular no Accept-Encoding, so the answer comes uncompressed and is passed on as it is.
void build_request(http::request<http::string_body>& request, const Destination& dest,
                   const std::string& authorization, std::string body) {
  request.method(http::verb::post);
  request.target(dest.target);
  request.version(11);
  request.set(http::field::host, dest.host_header);
  request.set(http::field::user_agent, kUserAgent);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::authorization, authorization);
  request.body() = std::move(body);
  request.prepare_payload();
}

// One forwarded exchange, in steps on its connection's strand: resolve, connect, handshake (all
// three skipped on a reused connection), write the request while reading the answer's header,
// then read the body piece by piece as the sink takes each on. One deadline covers the whole
// exchange; `end` finishes it once, whichever step it is in.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Clock = std::chrono::steady_clock;
  Exchange(std::unique_ptr<Connection> connection, bool reused, net::any_io_executor executor,
           std::shared_ptr<Pool> pool, std::shared_ptr<ssl::context> tls, Destination dest,
           std::string authorization, std::string body, Clock::time_point give_up,
           ForwardCancel cancel, ForwardSink sink);

  // Starts the exchange and ties it to its ForwardCancel.
  void start();

 private:
  // What the caller's ForwardCancel runs, on any thread: it only hops onto our strand, and does
  // nothing once the exchange is gone.
  std::function<void()> abandoner();
  void begin();
  void on_resolve(boost::system::error_code ec, tcp::resolver::results_type results);
  void on_connect(boost::system::error_code ec, const tcp::endpoint&);
  void on_handshake(boost::system::error_code ec);
  void send();
  void on_write(boost::system::error_code ec, std::size_t);
  void read_header();
  void on_header(boost::system::error_code ec, std::size_t);
  void read_body();
  void on_body(boost::system::error_code ec, std::size_t);
  void end(ForwardError reason);
  void send_again();

  std::unique_ptr<Connection> connection_;    // handed to the pool when it may carry another
  bool reused_;                               // taken from the pool: already connected
  net::any_io_executor executor_;             // the client's, for a connection of our own
  net::strand<net::any_io_executor> strand_;  // the connection's: every handler runs on it
  beast::ssl_stream<beast::tcp_stream>& stream_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<ssl::context> tls_;  // shared by every connection; outlives them
  tcp::resolver resolver_;             // name lookup of the destination
  net::steady_timer deadline_;         // the limit of the whole exchange
  Destination dest_;
  std::string authorization_;
  std::string body_;
  Clock::time_point give_up_;  // when the limit runs out, a second sending included
  ForwardCancel cancel_;
  ForwardSink sink_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_{kAnswerBufferLimit};  // read and not yet parsed
  boost::optional<AnswerParser> parser_;
  std::array<char, kAnswerChunk> chunk_{};  // the body arrives here, then goes to the sink
  std::size_t passed_ = 0;                  // body bytes handed to the sink
  bool writing_ = false;                    // the request is still being written
  bool answer_whole_ = false;               // the answer has been read to its end
  bool write_failed_ = false;               // the destination stopped reading it
  bool got_header_ = false;
  bool answer_began_ = false;  // a byte of an answer came (an interim one included)
  bool send_again_ = false;    // the reused connection failed before any answer: try a new one
  bool finished_ = false;
};

Exchange::Exchange(std::unique_ptr<Connection> connection, bool reused,
                   net::any_io_executor executor, std::shared_ptr<Pool> pool,
                   std::shared_ptr<ssl::context> tls, Destination dest, std::string authorization,
                   std::string body, Clock::time_point give_up, ForwardCancel cancel,
                   ForwardSink sink)
    : connection_(std::move(connection)),
      reused_(reused),
      executor_(std::move(executor)),
      strand_(connection_->strand),
      stream_(connection_->stream),
      pool_(std::move(pool)),
      tls_(std::move(tls)),
      resolver_(strand_),
      deadline_(strand_),
      dest_(std::move(dest)),
      authorization_(std::move(authorization)),
      body_(std::move(body)),
      give_up_(give_up),
      cancel_(std::move(cancel)),
      sink_(std::move(sink)) {}

void Exchange::start() {
  net::post(strand_, [self = shared_from_this()] { self->begin(); });
  cancel_.on_cancel(abandoner());
}

std::function<void()> Exchange::abandoner() {
  return [weak = weak_from_this(), strand = strand_] {
    net::post(strand, [weak] {
      if (auto self = weak.lock()) self->end(ForwardError::abandoned);
    });
  };
}

void Exchange::begin() {
  if (finished_) return;  // abandoned before it started
  deadline_.expires_at(give_up_);
  deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->end(ForwardError::timed_out);
  });
  if (reused_) return send();
  if (!expect_peer(stream_.native_handle(), dest_)) return end(ForwardError::unreachable);
  auto flags = tcp::resolver::numeric_service;
  if (dest_.is_ip) flags |= tcp::resolver::numeric_host;
  resolver_.async_resolve(dest_.host, dest_.port, flags,
                          beast::bind_front_handler(&Exchange::on_resolve, shared_from_this()));
}

void Exchange::on_resolve(boost::system::error_code ec, tcp::resolver::results_type results) {
  if (finished_) return;
  if (ec) return end(ForwardError::unreachable);
  beast::get_lowest_layer(stream_).async_connect(
      results, beast::bind_front_handler(&Exchange::on_connect, shared_from_this()));
}

void Exchange::on_connect(boost::system::error_code ec, const tcp::endpoint&) {
  if (finished_) return;
  if (ec) return end(ForwardError::unreachable);
  beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), ec);
  stream_.async_handshake(ssl::stream_base::client,
                          beast::bind_front_handler(&Exchange::on_handshake, shared_from_this()));
}

void Exchange::on_handshake(boost::system::error_code ec) {
  if (finished_) return;
  if (ec) return end(ForwardError::unreachable);
  send();
}

void Exchange::send() {
  build_request(request_, dest_, authorization_, std::move(body_));
  // The answer is read while the request is still being written: a destination may answer
  // (413, 401) before it has read the whole body, and then stop reading it.
  writing_ = true;
  http::async_write(stream_, request_,
                    beast::bind_front_handler(&Exchange::on_write, shared_from_this()));
  read_header();
}

void Exchange::on_write(boost::system::error_code ec, std::size_t) {
  writing_ = false;
  // A failed write breaks the connection, so the pending read ends as well: with the answer
  // the destination sent before it stopped reading, or with an error.
  if (ec) write_failed_ = true;
  if (answer_whole_) end(ForwardError::ok);
}

void Exchange::read_header() {
  parser_.emplace();
  prepare_answer_parser(*parser_);
  http::async_read_header(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Exchange::on_header, shared_from_this()));
}

void Exchange::on_header(boost::system::error_code ec, std::size_t) {
  if (finished_) return;
  if (ec) {
    if (parser_->got_some() || buffer_.size() > 0) answer_began_ = true;
    send_again_ = reused_ && !answer_began_;
    return end(ForwardError::unreachable);
  }
  // An interim answer (103 Early Hints, a stray 100 Continue) comes before the real one.
  answer_began_ = true;
  if (is_interim(*parser_)) return read_header();
  got_header_ = true;
  sink_.head(parser_->get().result_int(), declared_length(*parser_));
  read_body();
}

void Exchange::read_body() {
  if (finished_) return;
  if (parser_->is_done()) {
    // The write's own completion may still be on its way; the connection can be kept only
    // once it is known that the whole request went out.
    answer_whole_ = true;
    if (!writing_) end(ForwardError::ok);
    return;
  }
  const std::size_t room = offer_room(*parser_, chunk_, passed_);
  if (room == 0) return end(ForwardError::ok);
  http::async_read_some(stream_, buffer_, *parser_,
                        beast::bind_front_handler(&Exchange::on_body, shared_from_this()));
}

void Exchange::on_body(boost::system::error_code ec, std::size_t) {
  if (finished_) return;
  const std::size_t got = taken(*parser_, chunk_, passed_);
  if (ec == http::error::need_buffer) ec = {};
  if (got > 0) {
    passed_ += got;
    // The next read waits until the piece has been taken on (whatever the thread).
    std::function<void()> more = [] {};
    if (!ec)
      more = [self = shared_from_this()] {
        net::post(self->strand_, [self] { self->read_body(); });
      };
    sink_.body(std::string(chunk_.data(), got), std::move(more));
  }
  // A broken connection after the headers ends the body where it stands.
  if (ec) return end(ForwardError::broken);
  if (got == 0) read_body();
}

// Finishes the exchange once: stops whatever is pending, keeps the connection for the next
// exchange or closes it, and reports.
void Exchange::end(ForwardError reason) {
  if (finished_) return;
  finished_ = true;
  deadline_.cancel();
  resolver_.cancel();
  // Reusable only after a whole request and a whole answer that leave the connection open and
  // nothing unread.
  const bool reusable = reason == ForwardError::ok && !writing_ && !write_failed_ && parser_ &&
                        parser_->is_done() && parser_->keep_alive() && buffer_.size() == 0;
  if (reusable)
    pool_->put(dest_.host + ":" + dest_.port, std::move(connection_));
  else
    beast::get_lowest_layer(stream_).close();
  if (send_again_ && reason == ForwardError::unreachable) return send_again();
  if (!got_header_ && reason == ForwardError::ok) reason = ForwardError::unreachable;
  auto end = std::move(sink_.end);
  sink_ = {};
  end(reason);
}

// The same call once more, on a new connection, within what is left of the time limit. The body
// is copied: a write that failed may still hold on to the request until its handler has run.
void Exchange::send_again() {
  auto again = std::make_shared<Exchange>(std::make_unique<Connection>(executor_, *tls_),
                                          /*reused=*/false, executor_, pool_, tls_,
                                          std::move(dest_), std::move(authorization_),
                                          request_.body(), give_up_, cancel_, std::move(sink_));
  again->start();
}

}  // namespace
}  // namespace detail

struct ForwardClient::Impl {
  boost::asio::any_io_executor executor;
  std::shared_ptr<detail::ssl::context> tls;
  std::shared_ptr<detail::Pool> pool = std::make_shared<detail::Pool>();
  ForwardOptions options;
};

ForwardClient::ForwardClient(boost::asio::any_io_executor executor, ForwardOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->options = options;
  impl_->tls = std::make_shared<detail::ssl::context>(detail::ssl::context::tls_client);
  boost::system::error_code ec;
  // Without a readable trust store nothing verifies and every exchange fails; that is the
  // safe outcome, so the error itself is not fatal here.
  impl_->tls->set_default_verify_paths(ec);
  impl_->tls->set_verify_mode(detail::ssl::verify_peer);
}

ForwardClient::~ForwardClient() = default;

void ForwardClient::stream(std::string url, std::string authorization, std::string body,
                           ForwardCancel cancel, ForwardSink sink) {
  auto dest = detail::parse_url(url);
  if (!dest) {
    boost::asio::post(impl_->executor,
                      [end = std::move(sink.end)] { end(ForwardError::bad_address); });
    return;
  }
  auto connection = impl_->pool->take(dest->host + ":" + dest->port);
  const bool reused = connection != nullptr;
  if (!reused) connection = std::make_unique<detail::Connection>(impl_->executor, *impl_->tls);
  auto exchange = std::make_shared<detail::Exchange>(
      std::move(connection), reused, impl_->executor, impl_->pool, impl_->tls, std::move(*dest),
      std::move(authorization), std::move(body),
      std::chrono::steady_clock::now() + impl_->options.timeout, std::move(cancel),
      std::move(sink));
  exchange->start();
}

}  // namespace lanjian::server
