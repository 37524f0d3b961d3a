/*
 * Builds what a device downloads: qr_svg encodes text as a QR code and draws each dark module as a
 * unit square in one SVG path, and mobileconfig embeds certificate DER bytes, base64-encoded, in a
 * property-list profile. Both return whole documents as strings and keep no state between calls.
 */
#include "lan/device_downloads.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include "lan/setup_page.hpp"

namespace qv::lan {

std::string qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // makeSegments picks the segment modes for the text. The version range 1 to 40 lets
  // encodeSegments choose the smallest version that fits, and mask -1 lets it choose the mask.
  const auto segments = QrSegment::makeSegments(std::string(text).c_str());
  // No boosting of the error-correction level: scanners and tests expect level M.
  const QrCode qr = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  constexpr int kQuiet = 4;
  const int across = qr.getSize() + 2 * kQuiet;
  // Rounds up so the image is at least 256 px. A version 1 code is 21 modules, so across is 29,
  // module_px is (256 + 28) / 29 = 9 and px is 261.
  const int module_px = std::max(1, (256 + across - 1) / across);
  const int px = across * module_px;
  // Appended piece by piece: `"M" + std::to_string(...)` makes GCC 12 at -O3 report a
  // false -Wrestrict overlap inside std::string (GCC bug 105651), and it spares the
  // temporaries.
  std::string path;
  // Each dark module becomes a 1x1 square at its position plus the quiet zone. The viewBox of
  // across units scales these squares to px pixels.
  for (int y = 0; y < qr.getSize(); ++y)
    for (int x = 0; x < qr.getSize(); ++x)
      if (qr.getModule(x, y)) {
        path += 'M';
        path += std::to_string(x + kQuiet);
        path += ',';
        path += std::to_string(y + kQuiet);
        path += "h1v1h-1z";
      }
  const std::string size = std::to_string(px);
  const std::string box = std::to_string(across);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size +
         "\" height=\"" + size + "\" viewBox=\"0 0 " + box + " " + box +
         "\" shape-rendering=\"crispEdges\">"
         "<rect x=\"0\" y=\"0\" width=\"" + box + "\" height=\"" + box + "\" fill=\"#fff\"/>"
         "<path d=\"" + path + "\" fill=\"#000\"/></svg>\n";
}

std::string mobileconfig(std::string_view ca_der, RandomSource& random) {
  // Each call draws two version 4 UUIDs from random. u1 is the outer PayloadUUID and the stem of
  // both identifiers, and u2 is the certificate payload's UUID.
  const std::string u1 = uuid_hyphenated(uuid_v4(random));
  const std::string u2 = uuid_hyphenated(uuid_v4(random));
  auto str = [](std::string_view key, std::string_view value) {
    return "<key>" + std::string(key) + "</key><string>" + html_escape(value) + "</string>";
  };
  auto one = [](std::string_view key) { return "<key>" + std::string(key) + "</key><integer>1</integer>"; };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
         "<plist version=\"1.0\"><dict>" +
         str("PayloadType", "Configuration") + one("PayloadVersion") +
         str("PayloadIdentifier", "com.quorvantis.lan." + u1) + str("PayloadUUID", u1) +
         str("PayloadDisplayName", "Quorvantis Home Relay") +
         str("PayloadDescription",
             "Trust only for your own home relay. Remove this profile when no longer needed.") +
         "<key>PayloadContent</key><array><dict>" + str("PayloadType", "com.apple.security.root") +
         one("PayloadVersion") + str("PayloadIdentifier", "com.quorvantis.lan." + u1 + ".ca") +
         str("PayloadUUID", u2) + str("PayloadDisplayName", "Quorvantis Home Relay CA") +
         str("PayloadCertificateFileName", "quorvantis-home-relay.crt") +
         "<key>PayloadContent</key><data>" + base64(ca_der) + "</data></dict></array></dict></plist>";
}

}  // namespace qv::lan
