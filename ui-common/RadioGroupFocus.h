// Keyboard entry into groups of radio buttons.
// Threads: GUI thread only.
#pragma once

class QWidget;

namespace uicommon {

// Tab enters each group of choices below `root` at its checked button (the
// first when none is checked) and leaves it from there; the arrow keys move
// among the group's buttons. Entering moves the focus only: no button is
// pressed or checked by it. A group is the auto-exclusive radio buttons of
// one parent widget, or those of one button group. Call it once the
// buttons exist; it follows later changes of the checked button.
void EnterRadioGroupsAtChecked(QWidget* root);

}  // namespace uicommon
