/*
 * Drives an nghttp2 client session entirely through memory buffers. request() and reset() only
 * queue frames; nothing leaves until output() drains the session, and the first drain also carries
 * the client preface and the empty SETTINGS queued by the constructor. input() hands the server's
 * bytes to nghttp2, which calls the static callbacks, and these fill per-stream H2Response entries
 * keyed by stream id, plus the GOAWAY record. The caller must alternate output() and input()
 * itself. The session's user data is `this`, so copying is disabled to keep those callbacks
 * pointed at a live client.
 */
#pragma once
// A small HTTP/2 client on nghttp2's client session, for tests: it produces the
// bytes a client sends and reads the server's, without sockets. Pair it with an
// Http2Session in memory, or with a blocking socket to a running server.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

struct H2Response {
  // Each header name keeps only its last value, and trailers land in the same map.
  std::map<std::string, std::string> headers;  // ":status" included
  std::string body;
  // Counts only DATA frames with a payload; an empty END_STREAM frame adds nothing.
  int data_frames = 0;
  bool complete = false;                // END_STREAM received
  // Also set, to 0, when a stream closes with NO_ERROR before END_STREAM arrived.
  std::optional<std::uint32_t> reset;   // RST_STREAM error code, sent or received
  // Gives 0 when no ":status" was received; std::stoul throws on a non-numeric value.
  unsigned status() const { return headers.count(":status") ? std::stoul(headers.at(":status")) : 0; }
};

class H2Client {
 public:
  H2Client() {
    // The callback set is needed only to build the session and is freed right after
    // nghttp2_session_client_new has taken it.
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    // With no entries this sends default settings, which the server must see before anything else
    // the client sends.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens a stream; returns its id. `body` (when given) is sent as DATA.
  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<std::string> body = std::nullopt, bool end_stream = true) {
    // Pseudo-headers go first, as HTTP/2 requires, and the caller's extra headers follow them.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "relay.test"}, {":path", path}};
    for (auto& h : headers) fields.push_back(std::move(h));
    // The name/value pairs point into the strings held by `fields`, which stay alive through the
    // submit call below.
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    Upload* upload = nullptr;
    nghttp2_data_provider provider{};
    if (body) {
      // Each Upload sits behind a unique_ptr, so its address survives growth of `uploads_`; the
      // provider's source pointer needs it for the life of the stream.
      uploads_.push_back(std::make_unique<Upload>(Upload{std::move(*body), 0, end_stream}));
      upload = uploads_.back().get();
      provider.source.ptr = upload;
      provider.read_callback = read_upload;
    }
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), upload ? &provider : nullptr, nullptr);
    // Creates an empty entry, so response(id) exists before any reply arrives.
    responses_[id];
    return id;
  }

  // Only queues RST_STREAM; it goes out with the next output().
  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }

  // Bytes to send to the server now.
  std::string output() {
    std::string out;
    // Each call to nghttp2_session_mem_send yields the next ready chunk; the loop stops at zero
    // (nothing pending) or a negative result.
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out;
  }

  // Feeds the server's bytes; false on a protocol error.
  bool input(std::string_view bytes) {
    // nghttp2_session_mem_recv returns a negative code on error, otherwise the number of bytes it
    // consumed.
    return nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) >= 0;
  }

  // operator[] adds an empty response for an id the client never saw.
  H2Response& response(std::int32_t id) { return responses_[id]; }
  // Keeps only the latest GOAWAY's last stream id and error code; goaways() counts every GOAWAY
  // received.
  std::optional<std::pair<std::int32_t, std::uint32_t>> goaway() const { return goaway_; }
  int goaways() const { return goaways_; }
  // Reads the server's values once its SETTINGS frame has been received.
  std::uint32_t server_max_streams() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  std::uint32_t server_max_header_list() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  }
  nghttp2_session* native() { return session_; }

 private:
  struct Upload {
    std::string data;
    std::size_t sent = 0;
    bool end_stream = true;
  };

  static H2Client& self(void* p) { return *static_cast<H2Client*>(p); }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* u = static_cast<Upload*>(source->ptr);
    // Copies at most `length` bytes, resuming from `sent`.
    const std::size_t n = std::min(length, u->data.size() - u->sent);
    std::copy_n(u->data.data() + u->sent, n, buf);
    u->sent += n;
    if (u->sent == u->data.size()) {
      // For an open-ended upload such as body "a" with end_stream false, the first call returns 1
      // with no EOF flag. The next call finds nothing left and returns NGHTTP2_ERR_DEFERRED, which
      // keeps the stream open and sends no more DATA.
      if (!u->end_stream) return n == 0 ? static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED) : static_cast<ssize_t>(n);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    self(p).responses_[frame->hd.stream_id].headers[std::string(reinterpret_cast<const char*>(name), namelen)] =
        std::string(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* p) {
    self(p).responses_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    auto& c = self(p);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      ++c.goaways_;
      c.goaway_ = std::make_pair(frame->goaway.last_stream_id, frame->goaway.error_code);
    }
    // The END_STREAM flag can come on DATA, or on HEADERS for a reply without a body or with
    // trailers.
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) ++c.responses_[frame->hd.stream_id].data_frames;
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c.responses_[frame->hd.stream_id].complete = true;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* p) {
    auto& r = self(p).responses_[id];
    // Any error code, or a close before END_STREAM, is recorded as a reset.
    if (code != NGHTTP2_NO_ERROR || !r.complete) r.reset = code;
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Response> responses_;
  // Uploads are freed only when the client is destroyed, so a deferred stream's source pointer
  // never dangles.
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::optional<std::pair<std::int32_t, std::uint32_t>> goaway_;
  int goaways_ = 0;
};

}  // namespace qv::test
