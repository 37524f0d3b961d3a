#include "front/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

namespace qv::front {

namespace {

// Bytes of a refused request body taken in after the refusal before the client is
// told to stop. Some clients (curl among them) report a reset that arrives while
// they still upload as a failure instead of reading the answer, so a small rest is
// read and dropped; a large one costs more than that failure.
constexpr std::size_t kDiscardAfterRefusal = 256 * 1024;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fields that belong to one HTTP/1.1 connection and are malformed in HTTP/2.
bool connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// nghttp2 calls back into the session through these, with the session as user data.
struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static int begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& s = self(user_data);
    if (s.running_ >= s.limits_.max_running_handlers) {
      // Handlers of streams the client already reset are still busy: take no more
      // work from it until they are done.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_unique<Stream>();
    stream->request.peer = s.peer_;
    stream->request.local = s.local_;
    s.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    Http2Session& s = self(user_data);
    Stream* stream = s.find(frame->hd.stream_id);
    if (!stream || stream->answered) return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > s.limits_.header_list_limit) stream->headers_too_large = true;
    // Trailers are counted against the limit but not kept, as in HTTP/1.1.
    if (stream->headers_too_large || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;

    const std::string_view n = as_text(name, namelen);
    std::string v(as_text(value, valuelen));
    Request& req = stream->request;
    if (n == ":method") {
      req.method = std::move(v);
      stream->head = req.method == "HEAD";
    } else if (n == ":path") {
      const std::size_t question = v.find('?');
      req.path = v.substr(0, question);
      if (question != std::string::npos) req.query = v.substr(question + 1);
    } else if (n == ":authority") {
      if (!req.headers.find("host")) req.headers.add("host", std::move(v));
    } else if (n.starts_with(':')) {
      // :scheme, and pseudo-fields nghttp2 has already checked.
    } else if (n == "cookie" && req.headers.find("cookie")) {
      // HTTP/2 may split the cookie header into one field per cookie; handlers
      // see the single field an HTTP/1.1 client sends.
      std::string joined(*req.headers.find("cookie"));
      joined += "; ";
      joined += v;
      req.headers.set("cookie", std::move(joined));
    } else if (n == "host") {
      req.headers.set("host", std::move(v));
    } else {
      req.headers.add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                        std::size_t len, void* user_data) {
    Http2Session& s = self(user_data);
    Stream* stream = s.find(stream_id);
    if (!stream) return 0;
    if (stream->answered) {
      // A refused body still arriving: let a reasonable rest of it through, so
      // that the client reads the answer before it stops sending.
      stream->discarded += len;
      if (stream->discarded > kDiscardAfterRefusal) {
        stream->stop_client = true;
        s.maybe_stop_client(stream_id, *stream);
      }
      return 0;
    }
    std::string& body = stream->request.body;
    if (body.size() + len > s.limits_.body_limit) {
      std::string().swap(body);
      s.refuse(stream_id, *stream, 413, "Request body too large\n", stream->request.path);
      return 0;
    }
    if (!s.hold(*stream, len)) {
      s.refuse_for_memory(stream_id, *stream);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& s = self(user_data);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) s.ping_acked_ = true;
        return 0;
      case NGHTTP2_WINDOW_UPDATE:
        // A client reading a long answer opens its stream's window; a window
        // update of the whole connection alone moves nothing.
        if (frame->hd.stream_id != 0 && s.find(frame->hd.stream_id)) ++s.progress_;
        return 0;
      case NGHTTP2_HEADERS: {
        ++s.progress_;
        Stream* stream = s.find(frame->hd.stream_id);
        if (!stream) return 0;
        if (end_stream) stream->request_done = true;
        if (stream->answered) return 0;
        if (stream->headers_too_large) {
          s.refuse(frame->hd.stream_id, *stream, 431, "Request header fields too large\n", "");
          return 0;
        }
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          if (auto length = stream->request.headers.find("content-length")) {
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
            // nghttp2 has checked that it is a number; a larger one overflows here.
            if (ec != std::errc() || value > s.limits_.body_limit) {
              s.refuse(frame->hd.stream_id, *stream, 413, "Request body too large\n", stream->request.path);
              return 0;
            }
            // Nothing is reserved from the declared length: memory follows the
            // bytes that actually arrive.
          }
        }
        if (end_stream) s.on_request_complete(frame->hd.stream_id, *stream);
        return 0;
      }
      case NGHTTP2_DATA: {
        if (frame->hd.length > 0 || end_stream) ++s.progress_;
        if (!end_stream) return 0;
        Stream* stream = s.find(frame->hd.stream_id);
        if (!stream) return 0;
        stream->request_done = true;
        if (!stream->answered) s.on_request_complete(frame->hd.stream_id, *stream);
        return 0;
      }
      default:
        return 0;
    }
  }

  static int frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Session& s = self(user_data);
    ++s.progress_;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    Stream* stream = s.find(frame->hd.stream_id);
    if (!stream) return 0;
    stream->response_done = true;
    s.maybe_stop_client(frame->hd.stream_id, *stream);
    (void)session;
    return 0;
  }

  static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Http2Session& s = self(user_data);
    if (Stream* stream = s.find(stream_id)) s.release(*stream);
    s.streams_.erase(stream_id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::string& body = stream->response.body;
    const std::size_t n = std::min(length, body.size() - stream->body_sent);
    std::memcpy(buf, body.data() + stream->body_sent, n);
    stream->body_sent += n;
    if (stream->body_sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session(const Router& router, const Http2Limits& limits, boost::asio::ip::tcp::endpoint peer,
                           boost::asio::ip::tcp::endpoint local)
    : router_(router), limits_(limits), peer_(peer), local_(local) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::stream_close);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  nghttp2_option_set_stream_reset_rate_limit(option, limits_.reset_burst, limits_.reset_rate);
  // Library defaults, stated here because the protection depends on them: a
  // header block spread over more CONTINUATION frames, more SETTINGS entries, or
  // more unanswered PING/SETTINGS acknowledgements than these end the connection.
  nghttp2_option_set_max_continuations(option, 8);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_outbound_ack(option, 1000);

  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::bad_alloc();

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.header_list_limit},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Session::~Http2Session() {
  // Whatever this connection still holds goes back to the process at once; the
  // releases of the streams nghttp2 may close below then find nothing left.
  release(held_);
  nghttp2_session_del(session_);
}

BodyBudget& BodyBudget::process() {
  static BodyBudget budget(kProcessBodyBudget);
  return budget;
}

bool BodyBudget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel));
  return true;
}

bool Http2Session::hold(Stream& stream, std::size_t bytes) {
  if (held_ + bytes > limits_.connection_body_limit) return false;
  if (!limits_.process_body_budget->take(bytes)) return false;
  held_ += bytes;
  stream.held += bytes;
  return true;
}

void Http2Session::release(std::size_t bytes) {
  bytes = std::min(bytes, held_);
  if (bytes == 0) return;
  held_ -= bytes;
  limits_.process_body_budget->give_back(bytes);
}

void Http2Session::refuse_for_memory(std::int32_t stream_id, Stream& stream) {
  // Not this request's fault alone: its handler never runs, and REFUSED_STREAM
  // tells the client so, leaving a later retry to it.
  std::string().swap(stream.request.body);
  release(stream);
  stream.answered = true;
  stream.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
}

void Http2Session::maybe_stop_client(std::int32_t stream_id, Stream& stream) {
  // Only once the whole answer is out: RST_STREAM with NO_ERROR tells the client
  // to stop sending and keeps the answer valid.
  if (!stream.stop_client || !stream.response_done || stream.request_done || stream.reset_sent) return;
  stream.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
}

Http2Session::Stream* Http2Session::find(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

bool Http2Session::receive(std::span<const std::uint8_t> bytes) {
  if (failed_) return false;
  const ssize_t n = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (n < 0) {
    failed_ = true;
    // A client that sent no preface or floods us gets nothing more; other
    // failures are ours to report with a GOAWAY.
    if (n != NGHTTP2_ERR_BAD_CLIENT_MAGIC && n != NGHTTP2_ERR_FLOODED) {
      nghttp2_session_terminate_session(session_, NGHTTP2_INTERNAL_ERROR);
    } else {
      close_now_ = true;
    }
    return false;
  }
  return true;
}

std::vector<Http2Session::Exchange> Http2Session::take_requests() { return std::exchange(ready_, {}); }

void Http2Session::on_request_complete(std::int32_t stream_id, Stream& stream) {
  if (stream.dispatched) return;
  stream.dispatched = true;
  ++running_;
  // The body goes to the handler and stays counted until its answer comes back.
  if (stream.held > 0) handler_held_[stream_id] = std::exchange(stream.held, 0);
  ready_.push_back(Exchange{stream_id, std::move(stream.request)});
}

void Http2Session::refuse(std::int32_t stream_id, Stream& stream, unsigned status, std::string text,
                          std::string_view path) {
  release(stream);
  Response res = Response::text(status, std::move(text));
  router_.apply_layers(path, res);
  submit(stream_id, stream, std::move(res));
}

void Http2Session::respond(std::int32_t stream_id, Response response) {
  if (running_ > 0) --running_;
  if (auto it = handler_held_.find(stream_id); it != handler_held_.end()) {
    release(it->second);
    handler_held_.erase(it);
  }
  Stream* stream = find(stream_id);
  if (!stream || stream->answered) return;  // reset by the client meanwhile
  submit(stream_id, *stream, std::move(response));
}

void Http2Session::submit(std::int32_t stream_id, Stream& stream, Response res) {
  stream.answered = true;
  // HTTP/2 has no final 1xx answer; like the HTTP/1.1 server, an impossible
  // status becomes a bare 500.
  if (res.status < 200 || res.status > 999) res = Response::empty(500);
  const bool bodiless = res.status == 204 || res.status == 304;

  // nghttp2 copies names and values while submitting; these only need to live
  // until then.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(res.headers.size() + 2);
  fields.emplace_back(":status", std::to_string(res.status));
  bool has_length = false;
  for (const auto& [name, value] : res.headers) {
    std::string n = lower(name);
    if (connection_specific(n)) continue;
    if (n == "content-length") {
      // A HEAD answer keeps the length a GET would get; otherwise it is the body's.
      if (!stream.head || bodiless) continue;
      has_length = true;
    }
    fields.emplace_back(std::move(n), value);
  }
  if (!bodiless && !(stream.head && has_length)) fields.emplace_back("content-length", std::to_string(res.body.size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) nva.push_back(field(n, v));

  const bool send_body = !stream.head && !bodiless && !res.body.empty();
  stream.response = std::move(res);
  stream.body_sent = 0;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Callbacks::read_body;
  if (nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), send_body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  }
}

bool Http2Session::take_output(std::string& out, std::size_t max_bytes) {
  if (close_now_) return false;
  while (out.size() < max_bytes) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      failed_ = true;
      close_now_ = true;
      return false;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

void Http2Session::announce_shutdown() {
  if (ping_sent_ || goaway_sent_) return;
  ping_sent_ = true;
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
}

void Http2Session::goaway(std::uint32_t error_code) {
  if (goaway_sent_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), error_code,
                        nullptr, 0);
}

bool Http2Session::finished() const {
  if (close_now_) return true;
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

std::size_t Http2Session::cut_overdue(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::duration limit) {
  std::size_t cut = 0;
  for (auto& [id, stream] : streams_) {
    if (stream->request_done || stream->reset_sent || now - stream->began < limit) continue;
    stream->reset_sent = true;
    if (!stream->answered) {
      stream->answered = true;
      std::string().swap(stream->request.body);
      release(*stream);
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    ++cut;
  }
  return cut;
}

std::size_t Http2Session::receiving_streams() const {
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return !s.second->request_done; }));
}

}  // namespace qv::front
