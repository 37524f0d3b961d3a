// Files of the state directory: replaced whole and private, also when they
// existed before with looser permissions.
#include "lan/state_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lan/address_choice.hpp"
#include "temp_dir.hpp"

namespace qv::lan {
namespace {

// Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits of
// st_mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The old content is longer than the new, so a write that kept old bytes would leave a tail. The
// result must be exactly the new text, mode 0600 despite the earlier 0644, with no .tmp file left.
TEST(StateFiles, ExistingLooseFileIsReplacedAndRestricted) {
  testing::TempDir dir;
  const auto file = dir.path / "address.txt";
  std::ofstream(file) << "a much longer old content\n";
  ::chmod(file.c_str(), 0644);
  ASSERT_FALSE(write_private_file(file, "10.0.0.5"));
  EXPECT_EQ(*read_text_file(file), "10.0.0.5");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "address.txt.tmp"));
}

// prepare_state_dir creates the missing parents and sets 0700 on every call, so a later chmod to
// 0755 is undone.
TEST(StateFiles, DirectoryCreatedWithParentsAndRestrictedEveryTime) {
  testing::TempDir dir;
  const auto state = dir.path / "a" / "b" / "quorvantis-relay";
  ASSERT_FALSE(prepare_state_dir(state));
  EXPECT_EQ(mode_of(state), 0700u);
  ::chmod(state.c_str(), 0755);
  ASSERT_FALSE(prepare_state_dir(state));
  EXPECT_EQ(mode_of(state), 0700u);
}

// A truthy result is the error. A regular file as parent blocks the directory and the write.
// read_text_file names the path in its out parameter. entry_exists is false for a symlink whose
// target is missing.
TEST(StateFiles, FailuresAreErrorTexts) {
  testing::TempDir dir;
  const auto blocker = dir.path / "file";
  std::ofstream(blocker) << "x";
  EXPECT_TRUE(prepare_state_dir(blocker / "sub"));
  EXPECT_TRUE(write_private_file(dir.path / "missing" / "x", "y"));
  std::string error;
  EXPECT_FALSE(read_text_file(dir.path / "absent", &error));
  EXPECT_NE(error.find("absent"), std::string::npos);
  EXPECT_FALSE(entry_exists(dir.path / "absent"));
  std::filesystem::create_symlink(dir.path / "absent", dir.path / "dangling");
  EXPECT_FALSE(entry_exists(dir.path / "dangling"));
}

TEST(MachineInterfaces, ListsTheLoopbackAddress) {
  auto list = machine_interfaces();
  ASSERT_TRUE(list) << list.error;
  bool loopback = false;
  for (const auto& i : *list) loopback |= i.address == *parse_ipv4("127.0.0.1");
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace qv::lan
