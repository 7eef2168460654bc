#include "relay.hpp"

#include <algorithm>

#include "limits.hpp"

namespace lanjian::server::detail {

void relay_checks(const Site& site, const RequestHeader& request, std::string_view path,
                  Decision& decision) {
  Response& response = decision.response;
  if (request[http::field::origin] != site.local_origin ||
      request[http::field::content_type] != "application/json")
    return plain_error(response, http::status::forbidden, kForbidden);
  if (path == kAiPath) {
    decision.forward_url = site.ai_url;
  } else {
    for (std::string_view listed : kCloudPaths)
      if (path == listed) decision.forward_url = site.cloud_origin + std::string(path);
  }
  if (decision.forward_url.empty())
    return plain_error(response, http::status::not_found, kNotFound);
  decision.authorization = std::string(request[http::field::authorization]);
}

PageFraming page_framing(unsigned status, std::optional<std::uint64_t> length,
                         unsigned page_version) {
  PageFraming framing;
  if (status < 200 || status > 999) {
    framing.answerable = false;
  } else if (status == 204 || status == 304) {  // no body in HTTP/1.1
    framing.bodiless = true;
  } else if (length) {
    framing.length = std::min<std::uint64_t>(*length, kRelayAnswerLimit);
  } else if (page_version >= 11) {
    framing.chunked = true;
  } else {
    framing.close = true;
  }
  return framing;
}

}  // namespace lanjian::server::detail

#ifdef BOOST_ASIO_HAS_CO_AWAIT

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>

#include "forward.hpp"
#include "wire.hpp"

namespace lanjian::server::detail {

namespace {

using Clock = std::chrono::steady_clock;

// What the forwarding client reported, handed over to the session's own executor in order.
struct Relayed {
  struct Event {
    enum Kind { head, piece, end } kind;
    unsigned status = 0;
    std::optional<std::uint64_t> length;
    std::string bytes;
    std::function<void()> more;
    ForwardError error = ForwardError::ok;
  };
  explicit Relayed(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;
  std::deque<Event> events;
};
using Event = Relayed::Event;

asio::awaitable<Event> next_event(Relayed& relayed) {
  while (relayed.events.empty()) {
    beast::error_code ec;
    relayed.wake.expires_at(Clock::time_point::max());
    co_await relayed.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  Event event = std::move(relayed.events.front());
  relayed.events.pop_front();
  co_return event;
}

// A sink that hands every report of the exchange over to `executor`, into `relayed`.
ForwardSink sink_into(std::shared_ptr<Relayed> relayed, asio::any_io_executor executor) {
  auto hand_over = [relayed, executor](Event event) {
    asio::post(executor, [relayed, event = std::move(event)]() mutable {
      relayed->events.push_back(std::move(event));
      relayed->wake.cancel();
    });
  };
  ForwardSink sink;
  sink.head = [hand_over](unsigned status, std::optional<std::uint64_t> length) {
    hand_over(Event{.kind = Event::head, .status = status, .length = length});
  };
  sink.body = [hand_over](std::string bytes, std::function<void()> more) {
    hand_over(Event{.kind = Event::piece, .bytes = std::move(bytes), .more = std::move(more)});
  };
  sink.end = [hand_over](ForwardError error) {
    hand_over(Event{.kind = Event::end, .error = error});
  };
  return sink;
}

// Waits on the page's connection while its request is forwarded: when the connection breaks
// (reset, error), the forwarded exchange is abandoned. Pipelined bytes just end the watch, and so
// does the end of the page's stream: a page that has half-closed its side still waits for its
// answer (a page that closed entirely is found out when the answer is written to it).
void watch_page(tcp::socket& socket, ForwardCancel cancel, std::shared_ptr<bool> answered) {
  socket.async_wait(
      tcp::socket::wait_read, [&socket, cancel, answered](const beast::error_code& ec) {
        if (*answered) return;  // the session has moved on; the socket may be gone
        if (!ec) {
          char byte;
          beast::error_code peek_error;
          socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
          if (!peek_error || peek_error == asio::error::eof) return;
        }
        cancel.cancel();
      });
}

// The destination's status, or nothing when no answer the page can be given came.
asio::awaitable<std::optional<Event>> await_status(Relayed& relayed, const ForwardCancel& cancel) {
  Event event = co_await next_event(relayed);
  if (event.kind == Event::head && !page_framing(event.status, event.length, 11).answerable) {
    cancel.cancel();
    while (event.kind != Event::end) event = co_await next_event(relayed);
  }
  if (event.kind != Event::head) co_return std::nullopt;
  co_return event;
}

// The page's answer head: the destination's status, the relay's type and the framing.
void set_page_head(Response& response, unsigned status, const PageFraming& framing) {
  response.result(status);
  response.set(http::field::content_type, "application/json");
  response.body().clear();
  if (framing.length) response.content_length(*framing.length);
  if (framing.chunked) response.chunked(true);
}

// Copies the body pieces to the page until the exchange ends; the piece after one is asked for
// only once the page has taken it. The page's write failing abandons the exchange.
asio::awaitable<RelayEnd> copy_body(tcp::socket& socket, WriteWatch& watch, Relayed& relayed,
                                    const ForwardCancel& cancel, const PageFraming& framing,
                                    std::vector<asio::const_buffer>& buffers) {
  char frame[24];  // a chunk's size line
  for (;;) {
    Event event = co_await next_event(relayed);
    if (event.kind == Event::end) {
      // Broken, timed out or abandoned after the status: the answer ends where it stands.
      if (event.error != ForwardError::ok) co_return RelayEnd::cut;
      break;
    }
    if (framing.bodiless) {  // nothing to copy (the client reads no body for these statuses)
      event.more();
      continue;
    }
    buffers.clear();
    if (framing.chunked) {
      const int n = std::snprintf(frame, sizeof frame, "%zx\r\n", event.bytes.size());
      buffers.push_back(asio::buffer(frame, static_cast<std::size_t>(n)));
    }
    buffers.push_back(asio::buffer(event.bytes));
    if (framing.chunked) buffers.push_back(asio::buffer("\r\n", 2));
    if (co_await write_all(socket, buffers, watch)) {
      cancel.cancel();  // the page went away: so does the exchange
      co_return RelayEnd::cut;
    }
    event.more();
  }
  if (framing.chunked) {
    buffers.assign({asio::buffer("0\r\n\r\n", 5)});
    if (co_await write_all(socket, buffers, watch)) co_return RelayEnd::cut;
  }
  co_return RelayEnd::whole;
}

}  // namespace

asio::awaitable<RelayEnd> relay(ForwardClient& client, tcp::socket& socket, WriteWatch& watch,
                                Response& response, unsigned version, bool& close_after,
                                std::string url, std::string authorization, std::string body,
                                std::string& head, std::vector<asio::const_buffer>& buffers) {
  auto relayed = std::make_shared<Relayed>(co_await asio::this_coro::executor);
  auto answered = std::make_shared<bool>(false);
  ForwardCancel cancel;
  client.stream(std::move(url), std::move(authorization), std::move(body), cancel,
                sink_into(relayed, relayed->wake.get_executor()));
  watch_page(socket, cancel, answered);
  // Ends the watch. It cancels every operation on the socket, so only while no write is pending.
  auto unwatch = [&] {
    *answered = true;
    beast::error_code ignored;
    socket.cancel(ignored);
  };

  std::optional<Event> status = co_await await_status(*relayed, cancel);
  if (!status) {
    unwatch();
    co_return RelayEnd::no_answer;
  }
  const PageFraming framing = page_framing(status->status, status->length, version);
  set_page_head(response, status->status, framing);
  if (framing.close) close_after = true;
  if (close_after) mark_close(response);
  wire_head(response, head);
  buffers.assign({asio::buffer(head)});
  RelayEnd end = RelayEnd::cut;
  if (co_await write_all(socket, buffers, watch))
    cancel.cancel();  // the page went away: so does the exchange
  else
    end = co_await copy_body(socket, watch, *relayed, cancel, framing, buffers);
  unwatch();
  co_return end;
}

}  // namespace lanjian::server::detail

#endif  // BOOST_ASIO_HAS_CO_AWAIT
