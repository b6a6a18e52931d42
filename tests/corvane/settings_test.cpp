/*
 * Checks how Settings gets its values: the built-in defaults, the parsing of CORVANE_ variables
 * and the errors for bad ones. Most tests pass a map through from(), which hands
 * Settings::from_environment a lookup function, so they neither read nor change the real
 * environment. message_of() runs the same path and returns the error text for comparison. Only the
 * last test sets a real process variable and goes through Settings::from_env().
 */
#include "corvane/settings.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <map>

#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/os/process.hpp"

using corvane::Settings;

namespace {
// A name that is not in the map yields nullopt, which means unset. A name mapped to "" is set but
// empty, and the two can differ: an unset poll interval gives 25, an empty one is an error.
Settings from(std::map<std::string, std::string> variables) {
  return Settings::from_environment([variables](const std::string& name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

// Returns the text of an ArgumentError, or "no error" when the values are accepted, so an
// unexpected success shows up as a mismatch. Any other exception type passes through and fails the
// test.
std::string message_of(std::map<std::string, std::string> variables) {
  try {
    from(std::move(variables));
  } catch (const corvane::ArgumentError& error) {
    return error.what();
  }
  return "no error";
}
}  // namespace

TEST(Settings, DefaultsAndDerivedValues) {
  const Settings settings;
  EXPECT_TRUE(settings.allow_launch);
  EXPECT_TRUE(settings.visible_on_connect);
  EXPECT_EQ(settings.log_level, "INFO");
  EXPECT_EQ(settings.com_poll_ms, 25);
  EXPECT_EQ(settings.controller_lock_name, "Local\\Corvane.v21.Controller");
  EXPECT_FALSE(settings.sdk_root);
  EXPECT_EQ(settings.artifacts_dir.filename(), "artifacts");
  EXPECT_TRUE(settings.artifacts_dir.is_absolute());
  // Beside the executable's folder.
  EXPECT_EQ(settings.artifacts_dir.parent_path(), os::resolve_path(os::executable_path()->parent_path().parent_path()));
  // With no write roots listed, the artifacts folder is the single root. Once roots are listed, as
  // in custom below, they replace it and the artifacts folder is not added.
  EXPECT_EQ(settings.effective_write_roots(), std::vector<std::filesystem::path>{settings.artifacts_dir});
  EXPECT_EQ(settings.audit_log_path(), settings.artifacts_dir / "logs" / "operations.jsonl");

  const Settings custom{.com_poll_ms = 50, .allowed_write_roots = {"/a", "/b"}};
  EXPECT_EQ(custom.com_poll_ms, 50);
  EXPECT_EQ(custom.effective_write_roots(), (std::vector<std::filesystem::path>{"/a", "/b"}));
}

TEST(SettingsFromEnv, EmptyEnvironmentGivesDefaults) {
  const auto settings = from({});
  EXPECT_EQ(settings.com_poll_ms, 25);
  EXPECT_TRUE(settings.allow_launch);
  EXPECT_EQ(settings.artifacts_dir, corvane::default_artifacts_dir());
  // Settings read from the environment store this fallback in allowed_write_roots itself, not just
  // in the effective_write_roots() answer.
  EXPECT_EQ(settings.allowed_write_roots, std::vector<std::filesystem::path>{settings.artifacts_dir});
  EXPECT_EQ(settings.controller_lock_name, "Local\\Corvane.v21.Controller");
}

TEST(SettingsFromEnv, PollIntervalRange) {
  // Both ends of the range are accepted, and blanks around the number are ignored. Text that is
  // not a whole number, such as "10ms", gets the same range message as 4 or 1001.
  EXPECT_EQ(from({{"CORVANE_COM_POLL_MS", "5"}}).com_poll_ms, 5);
  EXPECT_EQ(from({{"CORVANE_COM_POLL_MS", " 1000 "}}).com_poll_ms, 1000);
  for (const char* bad : {"4", "1001", "abc", "", "10ms"}) {
    EXPECT_EQ(message_of({{"CORVANE_COM_POLL_MS", bad}}), "CORVANE_COM_POLL_MS должен быть в диапазоне 5..1000") << bad;
  }
}

TEST(SettingsFromEnv, Flags) {
  // Flags ignore case, for Cyrillic words too, and surrounding blanks. A number other than 1 or 0
  // is refused, as "2" shows below, and the message quotes the value given.
  for (const char* yes : {"да", "ДА", "1", "on", " Yes ", "TRUE"}) {
    EXPECT_TRUE(from({{"CORVANE_ALLOW_LAUNCH", yes}, {"CORVANE_VISIBLE", yes}}).allow_launch) << yes;
  }
  for (const char* no : {"нет", "Нет", "0", "no", "off", "False"}) {
    const auto settings = from({{"CORVANE_ALLOW_LAUNCH", no}, {"CORVANE_VISIBLE", no}});
    EXPECT_FALSE(settings.allow_launch) << no;
    EXPECT_FALSE(settings.visible_on_connect) << no;
  }
  EXPECT_EQ(message_of({{"CORVANE_VISIBLE", "может"}}),
            "CORVANE_VISIBLE: ожидалось 1/0 или true/false, получено 'может'");
  EXPECT_EQ(message_of({{"CORVANE_ALLOW_LAUNCH", "2"}}),
            "CORVANE_ALLOW_LAUNCH: ожидалось 1/0 или true/false, получено '2'");
}

TEST(SettingsFromEnv, PathsAndTexts) {
  QTemporaryDir dir;
  // The temporary folder is resolved first because it may be reached through a symbolic link;
  // otherwise the resolved settings would not equal paths built from root.
  const std::filesystem::path root = os::resolve_path(dir.path().toStdString());
  std::filesystem::create_directories(root / "a" / "b");
  // The folder a/b exists, so a/b/../art resolves to a/art. The art folder itself is not there,
  // which shows that a path need not exist to be accepted.
  const auto settings = from({{"CORVANE_ARTIFACTS_DIR", os::path_text(root / "a" / "b" / ".." / "art")},
                              {"CORVANE_LOG_LEVEL", "debug"},
                              {"CORVANE_CONTROLLER_LOCK", "Local\\Other"},
                              {"CORVANE_SDK_ROOT", os::path_text(root / "sdk")}});
  EXPECT_EQ(settings.artifacts_dir, root / "a" / "art");
  EXPECT_EQ(settings.allowed_write_roots, std::vector<std::filesystem::path>{root / "a" / "art"});
  EXPECT_EQ(settings.log_level, "DEBUG");
  EXPECT_EQ(settings.controller_lock_name, "Local\\Other");
  EXPECT_EQ(settings.sdk_root, root / "sdk");

  const std::string sep(1, os::path_list_separator());
  // With ":" as the separator this reads "  /t/x: :/t/a/./y ". Entries are trimmed, the blank one
  // in the middle is dropped and "." is removed, leaving /t/x and /t/a/y.
  const auto listed = from({{"CORVANE_WRITE_ROOTS", "  " + os::path_text(root / "x") + sep + " " + sep +
                                                        os::path_text(root / "a" / "." / "y") + " "}});
  EXPECT_EQ(listed.allowed_write_roots, (std::vector<std::filesystem::path>{root / "x", root / "a" / "y"}));
  EXPECT_EQ(message_of({{"CORVANE_WRITE_ROOTS", sep + " " + sep}}), "CORVANE_WRITE_ROOTS не содержит каталогов.");
  // Blanks alone count as unset and give the default root, whereas separators with nothing between
  // them are an error.
  EXPECT_EQ(from({{"CORVANE_WRITE_ROOTS", "   "}}).allowed_write_roots.size(), 1u);

  if (const auto home = os::home_folder()) {
    const auto expanded = from({{"CORVANE_ARTIFACTS_DIR", "~/verlinde-art"}});
    EXPECT_EQ(expanded.artifacts_dir, os::resolve_path(*home / "verlinde-art"));
  }
}

TEST(SettingsFromEnv, ReadsTheProcessEnvironment) {
  ::setenv("CORVANE_COM_POLL_MS", "77", 1);
  // The settings keep the value read here, so the variable can be removed before the check and
  // does not reach later tests in this process. Other variables may be set on the machine, so only
  // the poll interval is compared.
  const auto settings = Settings::from_env();
  ::unsetenv("CORVANE_COM_POLL_MS");
  EXPECT_EQ(settings.com_poll_ms, 77);
}
