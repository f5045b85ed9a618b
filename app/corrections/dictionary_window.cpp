#include "app/corrections/dictionary_window.h"

#include <utf8proc.h>

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <memory>

namespace app {
namespace {

QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string case_folded(std::string_view text) {
  if (text.empty()) return {};
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(folded, &std::free);
  if (length < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
}

std::vector<CorrectionDictionary::Entry> sorted_for_display(
    std::vector<CorrectionDictionary::Entry> entries) {
  std::vector<std::pair<std::string, CorrectionDictionary::Entry>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) keyed.emplace_back(case_folded(entry.first), std::move(entry));
  // Byte order of UTF-8 is code point order, and std::string compares bytes as unsigned.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  for (auto& item : keyed) entries.push_back(std::move(item.second));
  return entries;
}

DictionaryWindow::DictionaryWindow(std::vector<CorrectionDictionary::Entry> entries, QWidget* owner,
                                   const Styler& style)
    : QDialog(owner) {
  setWindowTitle(QStringLiteral("Мой словарь"));
  setModal(false);
  setAttribute(Qt::WA_DeleteOnClose);
  resize(620, 420);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new QFrame(this);
  style(card, "Card");
  outer->addWidget(card);

  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(0);
  auto* heading = new QLabel(QStringLiteral("Сохранённые исправления"), card);
  style(heading, "Section");
  layout->addWidget(heading, 0, Qt::AlignLeft);
  layout->addSpacing(4);
  auto* note =
      new QLabel(QStringLiteral("Они автоматически применяются к следующим расшифровкам."), card);
  style(note, "Body");
  layout->addWidget(note, 0, Qt::AlignLeft);
  layout->addSpacing(10);

  list_ = new QListWidget(card);
  list_->setObjectName(QStringLiteral("dictionaryList"));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setFont(QFont(QStringLiteral("Arial"), 11));
  // The row under the keyboard focus gets no frame of its own; only the selection is drawn.
  list_->setStyleSheet(QStringLiteral("QListWidget#dictionaryList { outline: none; }"));
  for (auto& [key, value] : sorted_for_display(std::move(entries))) {
    list_->addItem(qt_text(key) + QStringLiteral("  →  ") + qt_text(value));
    keys_.push_back(std::move(key));
  }
  layout->addWidget(list_, 1);
  layout->addSpacing(10);

  delete_button_ = new QPushButton(QStringLiteral("УДАЛИТЬ ВЫБРАННОЕ"), card);
  style(delete_button_, "Secondary");
  // A dialog's buttons answer the Enter key by default; a deletion must be a deliberate click.
  delete_button_->setAutoDefault(false);
  layout->addWidget(delete_button_, 0, Qt::AlignRight);
}

std::optional<std::string> DictionaryWindow::selected_key() const {
  const QList<QListWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  const int row = list_->row(selected.front());
  if (row < 0 || static_cast<std::size_t>(row) >= keys_.size()) return std::nullopt;
  return keys_[static_cast<std::size_t>(row)];
}

}  // namespace app
