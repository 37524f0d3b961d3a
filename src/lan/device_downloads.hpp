#pragma once
// What a device downloads to trust the home relay: the QR code of the setup page
// and the Apple configuration profile carrying the CA certificate.
#include <string>
#include <string_view>

#include "base/random.hpp"

namespace qv::lan {

// QR code (level M, smallest version, automatic segments) of `text` as SVG with a
// quiet zone of 4 modules and the smallest whole module size giving >= 256 px.
std::string qr_svg(std::string_view text);

// The unsigned configuration profile; two fresh UUIDs per call.
std::string mobileconfig(std::string_view ca_der, RandomSource& random);

}  // namespace qv::lan
