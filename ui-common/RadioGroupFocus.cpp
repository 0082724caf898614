// Threads: GUI thread only.
#include "RadioGroupFocus.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <algorithm>
#include <map>
#include <vector>

namespace uicommon {

void EnterRadioGroupsAtChecked(QWidget* root) {
  // Groups in the order their first buttons were made, each in its own.
  std::vector<std::vector<QRadioButton*>> groups;
  std::map<const QObject*, std::size_t> byOwner;
  for (QRadioButton* b : root->findChildren<QRadioButton*>()) {
    const QObject* owner = b->group() ? static_cast<const QObject*>(b->group())
                           : b->autoExclusive() ? static_cast<const QObject*>(b->parentWidget())
                                                : nullptr;
    if (!owner) continue;  // a button on its own is a tab stop as it is
    const auto [at, added] = byOwner.emplace(owner, groups.size());
    if (added) groups.emplace_back();
    groups[at->second].push_back(b);
  }
  for (const std::vector<QRadioButton*>& list : groups) {
    // Only the checked button is a tab stop; the others take the focus by
    // a click or an arrow key.
    const auto tabStop = [list] {
      const bool anyChecked = std::any_of(list.begin(), list.end(), [](QRadioButton* b) { return b->isChecked(); });
      for (QRadioButton* b : list)
        b->setFocusPolicy(b->isChecked() || (!anyChecked && b == list.front()) ? Qt::StrongFocus : Qt::ClickFocus);
    };
    for (QRadioButton* b : list) QObject::connect(b, &QRadioButton::toggled, list.front(), tabStop);
    tabStop();
  }
}

}  // namespace uicommon
