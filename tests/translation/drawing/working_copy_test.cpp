// The drawing working copy refuses every unsafe start before it creates
// anything, never replaces a file, and leaves nothing behind.
#include "translation/drawing/working_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "corvane/errors.hpp"
#include "helpers/temp_dir.hpp"
#include "translation/drawing/internal.hpp"
#include "translation/sessions/owned_path.hpp"

namespace {

namespace fs = std::filesystem;
using translation::CdwWorkingCopy;
using translation::drawing_detail::copy_source_exclusive;

// Reads in binary mode so that line ends are compared as stored. A file that cannot be opened
// reads as an empty string, so callers check for existence separately.
std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// content can be read or hashed on the next line. Missing parent folders are not created.
void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Every file below a folder, by its path relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  // The iterator yields folders as well as files, so an output folder created too early shows up
  // in a comparison, as "out" does in the expected lists below.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out.push_back(entry.path().lexically_relative(folder).string());
  // Directory order is unspecified; sorting makes two listings comparable with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// The members are public because the case lambdas reach them through a WorkingCopy&, which
// protected access would forbid from a derived test class.
class WorkingCopy : public ::testing::Test {
 public:
  // Runs before each test and is called again by the table tests once they have emptied the
  // folder. It creates the source alone, so the output's parent folders are still missing when a
  // test starts.
  void SetUp() override {
    write(source, "исходный чертёж");
    hash = translation::file_sha256(source);
  }

  // Must stay ahead of source and output: members are initialised in declaration order, and both
  // paths are built from it.
  test_helpers::TempDir folder{"verlinde-working-copy-"};
  fs::path source = folder / "Вал.cdw";
  fs::path output = folder / "out" / "new" / "Вал_eng.cdw";
  std::string hash;
};

// One bad start for prepare. The setup changes the loop's own copies of output, working path and
// expected hash, but a change to the source goes through the fixture and has to be undone after
// the case. "{source}" in the message is replaced as well.
struct Refusal {
  std::string name;
  std::function<void(WorkingCopy&, fs::path& output, std::optional<fs::path>& working, std::string& expected)> setup;
  std::string type;     // the failure's type name
  std::string message;  // the whole message; "{output}" and "{working}" stand for those paths
};

TEST_F(WorkingCopy, EveryRefusalOfPrepareComesBeforeAnythingIsCreated) {
  const std::vector<Refusal> cases = {
      {"a source edited after the analysis",
       [](WorkingCopy&, fs::path&, std::optional<fs::path>&, std::string& expected) {
         // As long as a SHA-256 in hex, 64 digits, but not the source's hash, so the mismatch
         // itself is what gets refused.
         expected = std::string(64, 'a');
       },
       "RuntimeError", "Исходный CDW не совпадает с активным отчётом анализа; выполните частичный повторный анализ."},
      {"a missing source",
       [](WorkingCopy& t, fs::path&, std::optional<fs::path>&, std::string&) { fs::remove(t.source); }, "ArgumentError",
       "Требуется существующий исходный CDW: {source}"},
      {"a source that is no drawing",
       [](WorkingCopy& t, fs::path&, std::optional<fs::path>&, std::string&) {
         // The renamed file still exists, so the extension is the one thing wrong with it. The
         // fixture's source follows the rename and is set back at the end of the loop.
         fs::rename(t.source, t.folder / "Вал.spw");
         t.source = t.folder / "Вал.spw";
       },
       "ArgumentError", "Требуется существующий исходный CDW: {source}"},
      {"a specification output",
       [](WorkingCopy& t, fs::path& output, std::optional<fs::path>&, std::string&) {
         output = t.folder / "out" / "new" / "Вал_eng.spw";
       },
       "ArgumentError", "Выход должен быть отдельным файлом CDW."},
      {"the output is the source",
       [](WorkingCopy& t, fs::path& output, std::optional<fs::path>&, std::string&) {
         // The extra "." makes the path differ as text while it names the same file, so comparing
         // strings would not be enough. The expected message also fixes the order of checks: this
         // output exists, yet the refusal is not the one for an existing output.
         output = t.folder / "." / "Вал.cdw";
       },
       "ArgumentError", "Выход должен быть отдельным файлом CDW."},
      {"an existing output",
       [](WorkingCopy& t, fs::path& output, std::optional<fs::path>&, std::string&) {
         output = t.folder / "Вал_eng.cdw";
         write(output, "чужой результат");
       },
       "FileError", "Выходной файл уже существует: {output}"},
      {"the working path is the source",
       [](WorkingCopy& t, fs::path&, std::optional<fs::path>& working, std::string&) { working = t.source; },
       "ArgumentError", "Рабочий CDW должен отличаться от исходника и результата."},
      {"the working path is the output",
       [](WorkingCopy&, fs::path& output, std::optional<fs::path>& working, std::string&) { working = output; },
       "ArgumentError", "Рабочий CDW должен отличаться от исходника и результата."},
      {"a working file already present",
       [](WorkingCopy&, fs::path& output, std::optional<fs::path>& working, std::string&) {
         // The folder has to exist before the foreign copy can be written. The name has the owned
         // form with 32 digits, so the refusal can come only from the file being there, not from
         // the form of its name.
         fs::create_directories(output.parent_path());
         working = output.parent_path() / ".Вал_eng.0123456789abcdef0123456789abcdef.working.cdw";
         write(*working, "чужая копия");
       },
       "FileError", "Рабочий CDW уже существует: {working}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round emptied the folder, so the source and its hash are made afresh.
    WorkingCopy::SetUp();
    fs::path out = output;
    std::optional<fs::path> working;
    // Starts as the right hash, and the working path starts unset, so a case is wrong only in what
    // its setup changes.
    std::string expected = hash;
    c.setup(*this, out, working, expected);
    // Taken after the setup, so files that the case itself planted count as already there.
    const auto before = files_below(folder.path());
    const std::string source_bytes = fs::exists(source) ? bytes(source) : "";
    std::string message = c.message;
    // Filled in after the setup, so the paths are those that prepare receives, such as the renamed
    // "Вал.spw". Only the first occurrence of each placeholder is replaced.
    for (const auto& [name, path] :
         {std::pair{std::string("{source}"), source}, std::pair{std::string("{output}"), out},
          std::pair{std::string("{working}"), working.value_or(fs::path())}})
      if (auto at = message.find(name); at != std::string::npos) message.replace(at, name.size(), path.string());
    try {
      CdwWorkingCopy::prepare(source, out, expected, working);
      // Records the failure and goes on, so the checks below still show what the unexpected
      // success left behind.
      ADD_FAILURE() << "prepared";
    } catch (const std::exception& error) {
      EXPECT_EQ(corvane::error_type_name(error), c.type);
      EXPECT_EQ(error.what(), message);
    }
    EXPECT_EQ(files_below(folder.path()), before) << "something was created or removed";
    // The listing compares names only; an overwritten source would pass it, so the content is
    // compared too.
    if (fs::exists(source)) {
      EXPECT_EQ(bytes(source), source_bytes);
    }
    // In the case where the working path is the source, the file holds the drawing's text and not
    // the foreign copy's, so it is skipped here.
    if (working && fs::exists(*working) && *working != source) {
      EXPECT_EQ(bytes(*working), "чужая копия");
    }
    if (fs::exists(folder / "Вал_eng.cdw")) {
      EXPECT_EQ(bytes(folder / "Вал_eng.cdw"), "чужой результат");
    }
    // Empties the folder but keeps it, since the fixture's TempDir is used again in the next
    // round.
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    source = folder / "Вал.cdw";
  }
}

TEST_F(WorkingCopy, APreparedCopyIsAHiddenExactCopyWithTheSourcesBitsAndModificationTime) {
  // Three days back, so a copy that merely got the time of its creation would differ clearly from
  // the source.
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(72);
  fs::last_write_time(source, stamp);
  // Read and write for the owner, read for the group, nothing for others: a mode that a newly
  // created file would not usually have, so equal permissions show that the bits were carried
  // over.
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto copy = CdwWorkingCopy::prepare(source, output, hash);
  EXPECT_EQ(copy.source, source);
  EXPECT_EQ(copy.output, output);
  EXPECT_EQ(copy.source_hash_before, hash);
  EXPECT_EQ(copy.working.parent_path(), output.parent_path());
  const std::string name = copy.working.filename().string();
  // In UTF-8 the prefix takes 12 bytes, the digits 32 and the ending 12, so the name has 56. This
  // is an ASSERT because the substr calls below rely on that length.
  ASSERT_EQ(name.size(), std::string(".Вал_eng.").size() + 32 + std::string(".working.cdw").size()) << name;
  EXPECT_EQ(name.rfind(".Вал_eng.", 0), 0u) << name;
  const std::string drawn = name.substr(std::string(".Вал_eng.").size(), 32);
  EXPECT_TRUE(std::all_of(drawn.begin(), drawn.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << name;
  EXPECT_EQ(name.substr(name.size() - 12), ".working.cdw") << name;
  // Ties the drawn name to the rule that prepare applies to a given path: a name it makes up must
  // itself count as owned by this output.
  EXPECT_TRUE(translation::is_owned_working_path(copy.working, copy.working, output, "drawing")) << name;
  EXPECT_EQ(bytes(copy.working), bytes(source));
  EXPECT_EQ(fs::last_write_time(copy.working), fs::last_write_time(source));
  // Equality alone would also hold if both files had been given a new time. The hour of leeway
  // absorbs timestamp rounding, while a fresh time would lie 72 hours later.
  EXPECT_LT(fs::last_write_time(copy.working), stamp + std::chrono::hours(1));
  EXPECT_EQ(fs::status(copy.working).permissions(), fs::status(source).permissions());
  // The access time is the platform copy's (its own test); reading the source moves it here.
  EXPECT_EQ(copy.verify_source_unchanged(), hash);

  // The same copy object accepted the source just before, so the check has to read the file again
  // at each call and not rely on the hash from the preparation.
  write(source, "изменённый исходник");
  try {
    copy.verify_source_unchanged();
    ADD_FAILURE() << "an edited source passed";
  } catch (const corvane::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Контрольная сумма исходного CDW изменилась.");
  }
  // A failed verification does not remove the working copy; that is left to cleanup.
  copy.cleanup();
  EXPECT_FALSE(fs::exists(copy.working));
}

// The steps behind the checks of `prepare` and `commit`, met by what appeared
// after the check (a file at the path, a source edited during the copy) or by
// a failing copy: each refuses and leaves every file that is not its own.
struct StepCase {
  std::string name;
  // Arranges the files and runs the step.
  std::function<void(WorkingCopy&, const fs::path& working)> run;
  std::string type;
  std::string message;            // "{output}" and "{working}" stand for those paths
  // In the sorted order of files_below and with folders included: "out" precedes "out/...", and
  // the Cyrillic name comes last because its UTF-8 bytes are above ASCII.
  std::vector<std::string> left;  // the files below the test folder afterwards
};

// Calls the inner steps directly, because prepare and commit would run their own checks first and
// leave no moment at which to plant a file between check and step.
TEST_F(WorkingCopy, TheExclusiveCopyAndThePublicationRefuseWhatAppearedAfterTheirCheck) {
  const std::vector<StepCase> cases = {
      {"a file appears at the working path after the check",
       [](WorkingCopy& t, const fs::path& working) {
         // The foreign file must survive: the expected listing still has it, and its bytes are
         // compared after the step.
         write(working, "чужая копия");
         copy_source_exclusive(t.source, working, t.hash);
       },
       "FileError",
       "Рабочий CDW уже существует: {working}",
       {"out", "out/.Вал_eng.working.cdw", "Вал.cdw"}},
      {"the source is edited during the copy",
       [](WorkingCopy& t, const fs::path& working) {
         // The hash passed on is that of the old text, so the copied content no longer matches it.
         // The expected listing has no working file, which means that the step removes the copy it
         // made itself.
         write(t.source, "исходный чертёж, изменённый во время копирования");
         copy_source_exclusive(t.source, working, t.hash);
       },
       "RuntimeError",
       "Контрольная сумма исходного CDW изменилась.",
       {"out", "Вал.cdw"}},
      {"the copy fails: its folder is missing",
       [](WorkingCopy& t, const fs::path&) {
         // Ignores the prepared working path and aims at a folder that was not created; the step
         // must report this and not create the folder.
         copy_source_exclusive(t.source, t.folder / "out" / "нет" / ".Вал_eng.working.cdw", t.hash);
       },
       "FileError",
       "Не удалось создать рабочий CDW {folder}/out/нет/.Вал_eng.working.cdw: путь не найден",
       {"out", "Вал.cdw"}},
      {"the output appears after the pre-check of commit",
       [](WorkingCopy& t, const fs::path& working) {
         // Both files are in place before the publication, and both must remain: the foreign
         // output untouched, and the translated copy for a later cleanup.
         write(working, "переведённый чертёж");
         write(t.folder / "out" / "Вал_eng.cdw", "чужой результат");
         translation::drawing_detail::publish_no_replace(working, t.folder / "out" / "Вал_eng.cdw");
       },
       "FileError",
       "Выходной файл уже существует: {output}",
       {"out", "out/.Вал_eng.working.cdw", "out/Вал_eng.cdw", "Вал.cdw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    WorkingCopy::SetUp();
    fs::create_directories(folder / "out");
    // Has no digits between stem and ending. prepare refuses such a path, but these steps are
    // expected to get past the name and fail for the case's own reason.
    const fs::path working = folder / "out" / ".Вал_eng.working.cdw";
    std::string message = c.message;
    for (const auto& [name, text] : {std::pair{std::string("{output}"), (folder / "out" / "Вал_eng.cdw").string()},
                                     std::pair{std::string("{working}"), working.string()},
                                     std::pair{std::string("{folder}"), folder.path().string()}})
      if (auto at = message.find(name); at != std::string::npos) message.replace(at, name.size(), text);
    try {
      c.run(*this, working);
      ADD_FAILURE() << "the step went through";
    } catch (const std::exception& error) {
      EXPECT_EQ(corvane::error_type_name(error), c.type);
      EXPECT_EQ(error.what(), message);
      // The missing folder also gives a FileError, but for another cause, so the file_exists code
      // is required only where the message says that the file already exists.
      if (const auto* file_error = dynamic_cast<const corvane::FileError*>(&error);
          file_error && c.message.find("уже существует") != std::string::npos) {
        EXPECT_EQ(file_error->code(), std::errc::file_exists);
      }
    }
    EXPECT_EQ(files_below(folder.path()), c.left);
    // What was not the step's own is as it was.
    if (fs::exists(working) && c.name.find("working path") != std::string::npos) {
      EXPECT_EQ(bytes(working), "чужая копия");
    }
    // True only for the publication case, the one that plants an output.
    if (fs::exists(folder / "out" / "Вал_eng.cdw")) {
      EXPECT_EQ(bytes(folder / "out" / "Вал_eng.cdw"), "чужой результат");
      EXPECT_EQ(bytes(working), "переведённый чертёж") << "the working copy stays for cleanup";
    }
  }
}

TEST_F(WorkingCopy, AnOutputMadeBeforeCommitIsKeptAndCleanupRemovesTheCopy) {
  // The parent folder does not exist yet, and the writes below succeed only because prepare has
  // created it.
  const auto copy = CdwWorkingCopy::prepare(
      source, output, "", output.parent_path() / ".Вал_eng.0123456789abcdef0123456789abcdef.working.cdw");
  // Written after the preparation, so it counts as this run's backup and cleanup has to remove it.
  // A backup that was there earlier would be kept.
  write(translation::backup_sibling(copy.working), "резерв КОМПАС");
  // Planted once prepare has found the output free, so commit has to notice it by itself.
  write(output, "чужой результат");
  try {
    copy.commit();
    ADD_FAILURE() << "an existing output was replaced";
  } catch (const corvane::FileError& error) {
    EXPECT_EQ(error.what(), "Выходной файл уже существует: " + output.string());
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  EXPECT_EQ(bytes(output), "чужой результат");
  // A refused commit leaves the working copy in place; removing it takes the explicit cleanup
  // below.
  EXPECT_TRUE(fs::exists(copy.working));
  copy.cleanup();
  EXPECT_FALSE(fs::exists(copy.working));
  EXPECT_FALSE(fs::exists(translation::backup_sibling(copy.working)));
  EXPECT_EQ(bytes(output), "чужой результат");
  EXPECT_EQ(bytes(source), "исходный чертёж");
}

TEST_F(WorkingCopy, AfterCommitCleanupRemovesOnlyTheBackup) {
  const auto copy = CdwWorkingCopy::prepare(source, output);
  // Stands in for the translation: commit publishes what the working file holds by then, and need
  // not find the source's bytes in it.
  write(copy.working, "переведённый чертёж");
  write(translation::backup_sibling(copy.working), "резерв КОМПАС");
  // The returned hash is that of the published file, so it differs from the source's hash once the
  // copy has been edited.
  const std::string published = copy.commit();
  EXPECT_EQ(published, translation::file_sha256(output));
  EXPECT_EQ(bytes(output), "переведённый чертёж");
  EXPECT_FALSE(fs::exists(copy.working));
  copy.cleanup();
  // After the commit the working path is gone, so cleanup must cope with that, still remove the
  // backup and leave the published output alone.
  EXPECT_EQ(files_below(output.parent_path()), std::vector<std::string>{"Вал_eng.cdw"});
  EXPECT_EQ(bytes(source), "исходный чертёж");
  copy.cleanup();  // nothing left to remove: no failure
}

// The working copy is the one file the writer deletes or renames: a given path must be the owned form of the
// output, as the specification writer requires of its own.
TEST_F(WorkingCopy, AGivenWorkingPathThatIsNotTheOwnedFormIsRefusedBeforeAnythingIsCreated) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    fs::path working;
  };
  // The owned form is a dot, the output's stem, 32 digits and ".working.cdw", in the output's
  // folder. The first four paths each break one part of it; the last is an ordinary file name.
  const std::vector<Case> cases = {
      {"no digits", output.parent_path() / ".Вал_eng.working.cdw"},
      {"the owned name in another folder", folder / (".Вал_eng." + digits + ".working.cdw")},
      {"the owned name of another output", output.parent_path() / (".Корпус_eng." + digits + ".working.cdw")},
      {"a specification's working name", output.parent_path() / (".Вал_eng." + digits + ".working.spw")},
      {"a user's drawing beside the output", output.parent_path() / "Вал_eng_черновик.cdw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is cleared between the rounds: each refusal must leave the folder as it was, so the
    // next one starts from the same state.
    const auto before = files_below(folder.path());
    try {
      CdwWorkingCopy::prepare(source, output, hash, c.working);
      ADD_FAILURE() << "prepared over a path that is not owned";
    } catch (const std::exception& error) {
      EXPECT_EQ(corvane::error_type_name(error), "ArgumentError");
      EXPECT_EQ(error.what(), "Рабочий путь CDW не является служебным путём выхода: " + c.working.string());
    }
    EXPECT_EQ(files_below(folder.path()), before) << "something was created or removed";
  }
  // The same source and output are accepted once the form is right, so the refusals above came
  // from the path alone. Both Cyrillic and Latin letters differ in case here.
  const auto owned =
      CdwWorkingCopy::prepare(source, output, hash, output.parent_path() / (".вал_ENG." + digits + ".WORKING.CDW"));
  EXPECT_EQ(bytes(owned.working), bytes(source)) << "the owned form compares letters without case";
  owned.cleanup();
}

// A ".bak" beside the working path before the run is not the run's: the clean-up leaves it, after a failure and
// after a commit alike.
TEST_F(WorkingCopy, CleanupKeepsABackupThatExistedBeforeThePreparation) {
  // Given explicitly, because a drawn name would not be known in time to place a backup beside it
  // before prepare runs.
  const fs::path working = output.parent_path() / ".Вал_eng.0123456789abcdef0123456789abcdef.working.cdw";
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after a commit" : "after a failure");
    fs::create_directories(output.parent_path());
    // Has to come before prepare: whether the backup already exists at that point decides if
    // cleanup may delete it.
    write(translation::backup_sibling(working), "резерв, бывший до перевода");
    const auto copy = CdwWorkingCopy::prepare(source, output, hash, working);
    if (committed) copy.commit();
    copy.cleanup();
    EXPECT_FALSE(fs::exists(working));
    EXPECT_EQ(bytes(translation::backup_sibling(working)), "резерв, бывший до перевода");
    // Clears the backup and any output, so that the second round starts without leftovers from the
    // first.
    fs::remove_all(output.parent_path());
  }
}

TEST_F(WorkingCopy, CleanupAfterAFailureNeverThrows) {
  const auto copy = CdwWorkingCopy::prepare(source, output);
  // With the working file gone, the backup is the only thing left on which the clean-up can fail.
  fs::remove(copy.working);
  // A folder in the backup's place cannot be removed as a file.
  fs::create_directories(translation::backup_sibling(copy.working) / "inside");
  // The folder is not empty, so even a removal that accepts empty folders fails. The obstacle is
  // still there for the next call, which meets the same failure and must swallow it, so it can run
  // while another error is handled without replacing that error.
  EXPECT_THROW(copy.cleanup(), corvane::FileError);
  EXPECT_NO_THROW(copy.cleanup_after_failure());
}

}  // namespace
