/*
 * Each override records what it was asked in a PromptLog and takes its reply from that same log,
 * so code that would open dialogs runs unattended. The test owns the log: it fills the queues
 * before the code under test runs and reads the records afterwards. The path dialogs share one
 * private helper and differ in the queue they draw from.
 */
#pragma once

// Prompts with the test's answers: folder and file choices from queues (none
// left: cancelled), questions answered by a flag, every message recorded.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/prompts.hpp"

namespace test_helpers {

struct PromptLog {
  std::vector<std::string> titles;  // of every prompt shown, in order
  std::vector<std::string> messages;
  std::deque<std::filesystem::path> directories;
  std::deque<std::filesystem::path> save_names;
  std::deque<std::filesystem::path> open_names;
  bool answer_yes = false;
  std::deque<app::ui::Choice> choices;  // none left: the reject button
  std::vector<app::ui::ChoiceBox> choice_boxes;
  std::vector<std::string> default_suffixes;  // of every save dialog
};

class FakePrompts : public app::ui::Prompts {
 public:
  // Keeps a reference, not a copy, so the log must outlive this object; the test can queue more
  // answers between prompts.
  explicit FakePrompts(PromptLog& log) : log_(log) {}

  void message(QWidget*, app::ui::MessageLevel, const QString& title, const QString& text) override {
    log_.titles.push_back(title.toStdString());
    log_.messages.push_back(text.toStdString());
  }
  // The flag is not used up: the same answer goes to each question until the test changes it.
  bool question(QWidget*, const QString& title, const QString&) override {
    log_.titles.push_back(title.toStdString());
    return log_.answer_yes;
  }
  app::ui::Choice choose(QWidget*, const app::ui::ChoiceBox& box) override {
    log_.titles.push_back(box.title.toStdString());
    log_.choice_boxes.push_back(box);
    // The box is already logged here, so a choice rejected for want of an answer can still be
    // checked.
    if (log_.choices.empty()) return app::ui::Choice::reject;
    auto next = log_.choices.front();
    log_.choices.pop_front();
    return next;
  }
  std::optional<std::filesystem::path> existing_directory(QWidget*, const QString& title,
                                                          const std::filesystem::path&) override {
    return take(title, log_.directories);
  }
  std::optional<std::filesystem::path> open_file_name(QWidget*, const QString& title, const std::filesystem::path&,
                                                      const QString&) override {
    return take(title, log_.open_names);
  }
  std::optional<std::filesystem::path> save_file_name(QWidget*, const QString& title, const std::filesystem::path&,
                                                      const QString&, const QString& default_suffix) override {
    log_.default_suffixes.push_back(default_suffix.toStdString());
    return take(title, log_.save_names);
  }

 private:
  std::optional<std::filesystem::path> take(const QString& title, std::deque<std::filesystem::path>& queue) {
    log_.titles.push_back(title.toStdString());
    if (queue.empty()) return std::nullopt;
    // Copied by value because pop_front destroys the element that front refers to.
    auto next = queue.front();
    queue.pop_front();
    return next;
  }

  PromptLog& log_;
};

}  // namespace test_helpers
