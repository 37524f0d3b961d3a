// Fuzz target: the reader of browser control messages. Any text up to the
// connection loop's 14000-byte limit must either be refused or give a command;
// texts a command carries back out (chat, voice signals) must make events that are
// valid JSON again, whatever bytes they held.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/command.hpp"
#include "wire/events.hpp"

namespace {

void expect_json(const std::string& text) {
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  if (ec) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 14000) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = qv::wire::read_command(text);
  if (!command) return 0;
  if (auto* chat = std::get_if<qv::wire::cmd::Chat>(&*command)) {
    expect_json(qv::wire::event_chat("name", 1, chat->text));
  } else if (auto* mission = std::get_if<qv::wire::cmd::MissionChat>(&*command)) {
    expect_json(qv::wire::event_mission_chat(std::nullopt, "mission", mission->name, mission->text));
  } else if (auto* voice = std::get_if<qv::wire::cmd::Voice>(&*command)) {
    expect_json(qv::wire::event_voice(1, voice->signal));
  }
  return 0;
}
