#pragma once
// A text shown by one or more controls: setting it updates every control bound to it.

#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace app {

class BoundText {
 public:
  explicit BoundText(QString initial = {}) : value_(std::move(initial)) {}

  const QString& get() const { return value_; }

  void set(const QString& value) {
    value_ = value;
    for (const auto& view : views_) view(value_);
  }

  // `view` is called now with the current value and again after every change.
  void bind(std::function<void(const QString&)> view) {
    view(value_);
    views_.push_back(std::move(view));
  }

 private:
  QString value_;
  std::vector<std::function<void(const QString&)>> views_;
};

}  // namespace app
