#pragma once
// The window that lists the stored corrections so that one at a time can be deleted. It shows the
// entries as they were when it opened; what its delete button does to the dictionary is the
// owner's business.

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/corrections/correction_dictionary.h"

class QListWidget;
class QPushButton;

namespace app {

// The Unicode full case folding of UTF-8 text (invalid UTF-8 comes back unchanged).
std::string case_folded(std::string_view text);

// The entries ordered by the case folding of their keys, compared code point by code point;
// keys that fold alike keep their dictionary order.
std::vector<CorrectionDictionary::Entry> sorted_for_display(
    std::vector<CorrectionDictionary::Entry> entries);

class DictionaryWindow : public QDialog {
 public:
  // Gives a widget one of the program's named looks ("Card", "Section", "Body", "Secondary").
  using Styler = std::function<void(QWidget* widget, const char* style)>;

  // `entries` in dictionary order; the window sorts them for display. `style` is the owner's way
  // of giving widgets the program's named looks.
  DictionaryWindow(std::vector<CorrectionDictionary::Entry> entries, QWidget* owner,
                   const Styler& style);

  // The key of the selected row, from the list frozen at opening; nothing without a selection.
  std::optional<std::string> selected_key() const;

  QPushButton* delete_button() const { return delete_button_; }

 private:
  std::vector<std::string> keys_;
  QListWidget* list_ = nullptr;
  QPushButton* delete_button_ = nullptr;
};

}  // namespace app
