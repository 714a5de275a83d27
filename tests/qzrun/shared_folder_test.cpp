// qzrun writing into a folder other users share (sticky and world-writable,
// like /tmp): a symbolic link at the output is followed only when the
// kernel's protected-symlinks rule would follow it, so a link another user
// planted never makes qzrun replace what it points to. Real sticky folders
// and links of other owners, so these tests need root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::Outcome;
using qzruntest::slurp;

namespace fs = std::filesystem;

// Some uid that is neither root nor, surely, the folder's owner.
constexpr uid_t stranger = 54321;
constexpr uid_t folderOwner = 54322;

struct LinkCase {
  const char* name;
  mode_t folderMode;
  uid_t folderUid;  // the shared folder's owner
  uid_t linkUid;    // the link's owner
  bool followed;
};

class SharedFolderTest : public qzruntest::QzrunTest,
                         public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SharedFolderTest, FollowsALinkOnlyWhereTheKernelWould) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root to make";
  const LinkCase& row = GetParam();
  // The link points out of the shared folder at a file of the caller's.
  write("precious.npy", "the caller's own file");
  fs::create_directories(folder_ / "shared");
  const fs::path shared = folder_ / "shared";
  ASSERT_EQ(chown(shared.c_str(), row.folderUid, 0), 0);
  ASSERT_EQ(chmod(shared.c_str(), row.folderMode), 0);
  fs::create_symlink(folder_ / "precious.npy", shared / "out.npy");
  ASSERT_EQ(lchown((shared / "out.npy").c_str(), row.linkUid, 0), 0);

  const Outcome outcome = run({"{echo}", "[1 2]", "-o", "shared/out.npy"});
  if (row.followed) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(slurp(folder_ / "precious.npy"), "the caller's own file");
    EXPECT_TRUE(fs::is_symlink(shared / "out.npy")) << "the link stays, its target is replaced";
  } else {
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(contains(outcome.err, "is a symbolic link in the shared folder")) << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "owned by another user (uid " + std::to_string(row.linkUid)))
        << outcome.err;
    EXPECT_EQ(slurp(folder_ / "precious.npy"), "the caller's own file");
  }
}

// The same rule for a link to a folder on the way to the output
// (shared/planted/out.npy): the folder it leads to keeps its file.
TEST_P(SharedFolderTest, FollowsALinkToAFolderOnlyWhereTheKernelWould) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root to make";
  const LinkCase& row = GetParam();
  fs::create_directories(folder_ / "victim");
  write("victim/out.npy", "the caller's own file");
  fs::create_directories(folder_ / "shared");
  const fs::path shared = folder_ / "shared";
  ASSERT_EQ(chown(shared.c_str(), row.folderUid, 0), 0);
  ASSERT_EQ(chmod(shared.c_str(), row.folderMode), 0);
  fs::create_symlink(folder_ / "victim", shared / "planted");
  ASSERT_EQ(lchown((shared / "planted").c_str(), row.linkUid, 0), 0);

  for (const std::string output :
       {"shared/planted/out.npy", "shared/../shared/planted/./out.npy"}) {
    const Outcome outcome = run({"{echo}", "[1 2]", "-o", output});
    if (row.followed) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_NE(slurp(folder_ / "victim" / "out.npy"), "the caller's own file");
      write("victim/out.npy", "the caller's own file");
    } else {
      EXPECT_EQ(outcome.status, 2) << output;
      EXPECT_TRUE(contains(outcome.err, "planted' is a symbolic link in the shared folder"))
          << outcome.err;
      EXPECT_EQ(slurp(folder_ / "victim" / "out.npy"), "the caller's own file") << output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Qzrun, SharedFolderTest,
    ::testing::Values(LinkCase{"PlantedInAStickyWorldWritableFolder", 01777, 0, stranger, false},
                      LinkCase{"PlantedInAFolderOfAnotherUser", 01777, folderOwner, stranger,
                               false},
                      LinkCase{"TheFolderOwnersOwnLink", 01777, folderOwner, folderOwner, true},
                      LinkCase{"TheCallersOwnLink", 01777, folderOwner, 0, true},
                      LinkCase{"NotStickyFollowsAnyLink", 0777, 0, stranger, true},
                      LinkCase{"StickyButNotWorldWritable", 01775, 0, stranger, true}),
    qzruntest::RowName());

}  // namespace
