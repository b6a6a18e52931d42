/*
 * Checks the policy that decides where files may be written, on real folders and symlinks in a
 * temporary directory. A policy is built from absolute roots and holds them resolved; its require
 * methods either give back the resolved path or throw an error with a code, a message and the
 * operation's name, while permits only answers yes or no. The fixture makes the folders and turns
 * a thrown error into its code, so that a test can check refusals one after another.
 */
#include "corvane/safety/paths.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "corvane/errors.hpp"
#include "helpers/failures.hpp"
#include "platform/os/path_rules.hpp"

using corvane::CorvaneError;
using corvane::safety::PathPolicy;
namespace fs = std::filesystem;

namespace {

class PathPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The temporary directory may itself lie behind a symlink. The policy gives back resolved
    // paths, so the expected ones have to start from a resolved folder too.
    root_ = os::resolve_path(dir_.path().toStdString());
    fs::create_directories(root_ / "out" / "sub");
    fs::create_directories(root_ / "outside");
    fs::create_directories(root_ / "ab");
  }

  // Gives "ok" or the code of the error, and keeps its message and operation for the checks that
  // follow. A call that succeeds leaves both as they were, so they tell something only right after
  // a refusal.
  std::string code_of(const std::function<void()>& call) {
    auto error = test_helpers::failure_of<CorvaneError>(call);
    if (!error) return "ok";
    last_message_ = error->message();
    last_operation_ = error->details() ? error->details()->operation : "";
    return error->code();
  }

  QTemporaryDir dir_;
  fs::path root_;
  std::string last_message_;
  std::string last_operation_;
};

}  // namespace

TEST_F(PathPolicyTest, ConstructionRefusesNoRootsAndRelativeRoots) {
  try {
    PathPolicy policy({});
    FAIL();
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Нужен хотя бы один разрешённый каталог записи.");
  }
  try {
    PathPolicy policy({"rel/dir"});
    FAIL();
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Разрешённый каталог должен быть абсолютным: rel/dir");
  }
}

TEST_F(PathPolicyTest, RootsAreStoredResolved) {
  fs::create_directory_symlink(root_ / "out", root_ / "link");
  // The first root goes through the link to out/sub/.. and so to out. The second does not exist,
  // which is no reason to refuse it: it is kept as given.
  PathPolicy policy({root_ / "link" / "sub" / "..", root_ / "missing" / "x"});
  EXPECT_EQ(policy.roots()[0], root_ / "out");
  EXPECT_EQ(policy.roots()[1], root_ / "missing" / "x");
}

TEST_F(PathPolicyTest, RequireWriteTargetChecksInOrder) {
  PathPolicy policy({root_ / "out"});
  EXPECT_EQ(code_of([&] { policy.require_write_target("out/file.cdw", false, "document_save_as"); }),
            "path_not_absolute");
  EXPECT_EQ(last_message_, "Требуется абсолютный путь.");
  EXPECT_EQ(last_operation_, "document_save_as");

  // This path lies inside the root but in a missing folder, and the next one in an existing folder
  // outside it, so each refusal has one possible cause.
  EXPECT_EQ(code_of([&] { policy.require_write_target(root_ / "out" / "nowhere" / "f.cdw", false, "op"); }),
            "directory_not_found");
  EXPECT_EQ(last_message_, "Каталог не найден: " + os::path_text(root_ / "out" / "nowhere"));

  EXPECT_EQ(code_of([&] { policy.require_write_target(root_ / "outside" / "f.cdw", false, "op"); }),
            "write_path_denied");
  EXPECT_EQ(last_message_, "Запись разрешена только в: " + os::path_text(root_ / "out"));

  // "ab" is not inside "a"-like prefixes: root .../out does not contain .../outside.
  EXPECT_EQ(policy.require_write_target(root_ / "out" / "sub" / ".." / "f.cdw", false, "op"), root_ / "out" / "f.cdw");
  EXPECT_EQ(policy.require_write_target(root_ / "out" / "sub" / "f.cdw", false, "op"), root_ / "out" / "sub" / "f.cdw");
}

TEST_F(PathPolicyTest, ExistingFileRefusedOnlyAfterFolderAndRootChecks) {
  std::ofstream(root_ / "out" / "f.cdw") << "x";
  std::ofstream(root_ / "outside" / "f.cdw") << "x";
  PathPolicy policy({root_ / "out", root_ / "other"});
  // The outside file exists as well, yet the answer is the denial and not file_exists. The message
  // lists the roots joined by "; ", the missing one included.
  EXPECT_EQ(code_of([&] { policy.require_write_target(root_ / "outside" / "f.cdw", false, "op"); }),
            "write_path_denied");
  EXPECT_EQ(last_message_,
            "Запись разрешена только в: " + os::path_text(root_ / "out") + "; " + os::path_text(root_ / "other"));
  EXPECT_EQ(code_of([&] { policy.require_write_target(root_ / "out" / "f.cdw", false, "op"); }), "file_exists");
  EXPECT_EQ(last_message_,
            "Файл уже существует: " + os::path_text(root_ / "out" / "f.cdw") + ". Укажите overwrite=true.");
  // The overwrite flag lifts the refusal of an existing file; the path still has to lie inside a
  // root.
  EXPECT_EQ(policy.require_write_target(root_ / "out" / "f.cdw", true, "op"), root_ / "out" / "f.cdw");
}

TEST_F(PathPolicyTest, SymlinkOutOfARootIsDenied) {
  fs::create_directory_symlink(root_ / "outside", root_ / "out" / "escape");
  PathPolicy policy({root_ / "out"});
  // As text the path lies under out, so comparing names alone would let it pass. The link has to
  // be followed before the roots are compared.
  EXPECT_EQ(code_of([&] { policy.require_write_target(root_ / "out" / "escape" / "f.cdw", false, "op"); }),
            "write_path_denied");
  EXPECT_FALSE(policy.permits(root_ / "out" / "escape" / "f.cdw"));
  EXPECT_FALSE(policy.permits(root_ / "out" / ".." / "outside" / "f.cdw"));
}

TEST_F(PathPolicyTest, RequireExistingWritePath) {
  PathPolicy policy({root_ / "out"});
  // The code is the same as for a write target, but the message speaks of the active document,
  // whose path the caller did not choose.
  EXPECT_EQ(code_of([&] { policy.require_existing_write_path("f.cdw", "document_save"); }), "path_not_absolute");
  EXPECT_EQ(last_message_, "Активный документ не имеет абсолютного пути.");
  EXPECT_EQ(code_of([&] { policy.require_existing_write_path(root_ / "outside" / "f.cdw", "document_save"); }),
            "write_path_denied");
  EXPECT_EQ(last_message_,
            "Сохранение документа вне разрешённых каталогов запрещено: " + os::path_text(root_ / "outside" / "f.cdw"));
  // The file need not exist.
  EXPECT_EQ(policy.require_existing_write_path(root_ / "out" / "missing.cdw", "x"), root_ / "out" / "missing.cdw");
}

TEST_F(PathPolicyTest, PermitsAndContainment) {
  PathPolicy policy({root_ / "out"});
  // A relative path is a plain no here, where the require methods throw.
  EXPECT_FALSE(policy.permits("out/f.cdw"));
  EXPECT_TRUE(policy.permits(root_ / "out"));
  EXPECT_TRUE(policy.permits(root_ / "out" / "a" / "b.cdw"));
  EXPECT_FALSE(policy.permits(root_ / "outside"));
  // The root comes first and the candidate second. A trailing slash makes no difference, /x/ab
  // merely begins with the same letters as /x/a, and a parent is not inside its child.
  EXPECT_TRUE(PathPolicy::contains("/x/a", "/x/a/"));
  EXPECT_FALSE(PathPolicy::contains("/x/a", "/x/ab"));
  EXPECT_FALSE(PathPolicy::contains("/x/a/b", "/x/a"));
}

TEST_F(PathPolicyTest, CaseRuleFollowsThePlatform) {
  PathPolicy policy({root_ / "out"});
  if (os::paths_fold_case()) {
    EXPECT_TRUE(policy.permits(root_ / "OUT" / "file.cdw"));
  } else {
    // Linux compares names exactly: .../OUT is another folder.
    EXPECT_FALSE(policy.permits(root_ / "OUT" / "file.cdw"));
    // With the folder in place, a missing folder can't be the cause of the refusal below.
    fs::create_directories(root_ / "OUT");
    EXPECT_EQ(code_of([&] { policy.require_write_target(root_ / "OUT" / "file.cdw", false, "op"); }),
              "write_path_denied");
  }
}
