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
};

class FakePrompts : public app::ui::Prompts {
 public:
  explicit FakePrompts(PromptLog& log) : log_(log) {}

  void message(QWidget*, app::ui::MessageLevel, const QString& title, const QString& text) override {
    log_.titles.push_back(title.toStdString());
    log_.messages.push_back(text.toStdString());
  }
  bool question(QWidget*, const QString& title, const QString&) override {
    log_.titles.push_back(title.toStdString());
    return log_.answer_yes;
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
                                                      const QString&) override {
    return take(title, log_.save_names);
  }

 private:
  std::optional<std::filesystem::path> take(const QString& title, std::deque<std::filesystem::path>& queue) {
    log_.titles.push_back(title.toStdString());
    if (queue.empty()) return std::nullopt;
    auto next = queue.front();
    queue.pop_front();
    return next;
  }

  PromptLog& log_;
};

}  // namespace test_helpers
