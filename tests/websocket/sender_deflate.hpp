#pragma once
// What other senders put on the wire, compressed with zlib directly rather than
// with the relay's own deflate: the tests check that the relay reads them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace qv::websocket::testing {

// `text` through a fresh raw-deflate stream (32 KiB window, memory level 8),
// flushed with `flush`; returns every byte the stream wrote.
inline std::string zlib_deflate(const std::string& text, int flush) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// What a sender that ends each message with a final block (BFINAL set) sends: the
// whole message compressed with Z_FINISH.
inline std::string final_block(const std::string& text) { return zlib_deflate(text, Z_FINISH); }

}  // namespace qv::websocket::testing
